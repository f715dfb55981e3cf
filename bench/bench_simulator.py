"""The matching-engine simulator replaying a synthetic XSHE day, against an L3 FIFO backtester.

How to run (from the repository root, after building with -DZIRA_BUILD_BENCH=ON):

    PYTHONPATH=build/dev/python .venv/bin/python bench/bench_simulator.py \
        [--tool build/dev/bench/bench_simulator_data] [--per-symbol 40000] [--hft-python PATH]

The day (100 symbols, about 5 million order, cancel and trade records, a few thousand user orders
resting and crossing) comes from bench_simulator_data. Market data between two user orders is one
insert_market call, each user order one insert_order call, the way a strategy drives the engine.
Tables are converted from pandas before the clock starts; the conversion time is printed apart.
Rates are market records per CPU second of this process (one core: the engine runs on the calling
thread).

The same day as market-by-order events goes through hftbacktest's L3 FIFO queue model, with the
same user orders submitted at their times. hftbacktest is not a dependency of the product and
needs NumPy < 2.3, so it lives in an interpreter of its own:

    python3.11 -m venv /tmp/hftvenv && /tmp/hftvenv/bin/pip install hftbacktest
    ... bench/bench_simulator.py --hft-python /tmp/hftvenv/bin/python

Without it the script says why and prints only the engine's rate. It never fails on timing.
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

from bench_simulator_common import (STOCK_DETAIL_TYPES, STOCK_ORDER_TYPES, STOCK_TICK_TYPES, peer_replay, replay_steps,
                                    run_peer, symbol_slices)

MARKET_DTYPE = np.dtype([("time", "<i8"), ("qty", "<i8"), ("buyNo", "<i8"), ("sellNo", "<i8"),
                         ("seqNum", "<i8"), ("price", "<f8"), ("symbol", "<i4"), ("sourceType", "<i4"),
                         ("orderType", "<i4"), ("direction", "<i4")])
USER_DTYPE = np.dtype([("time", "<i8"), ("qty", "<i8"), ("marketBefore", "<i8"), ("price", "<f8"),
                       ("symbol", "<i4"), ("direction", "<i4")])
L3_DTYPE = np.dtype([("time", "<i8"), ("orderNo", "<i8"), ("price", "<f8"), ("qty", "<f8"), ("symbol", "<i4"),
                     ("kind", "<i4"), ("isBuy", "<i4"), ("pad", "<i4")])
L3_ADD, L3_MODIFY, L3_CANCEL, L3_FILL = range(4)
SYMBOLS = 100
USER_ID_BASE = 1 << 40  # user order ids never meet exchange order numbers


def load(directory):
    market = np.fromfile(os.path.join(directory, "market.bin"), dtype=MARKET_DTYPE)
    users = np.fromfile(os.path.join(directory, "user.bin"), dtype=USER_DTYPE)
    return market, users


# ---------------------------------------------------------------- the engine

TICK_TYPES, ORDER_TYPES, DETAIL_TYPES = STOCK_TICK_TYPES, STOCK_ORDER_TYPES, STOCK_DETAIL_TYPES


def run_engine(market, users):
    import pandas as pd

    import _ziraduzuz as m

    names = np.array([f"{600000 + s:06d}" for s in range(SYMBOLS)], dtype=object)

    def tick_frame(rows):
        return pd.DataFrame({
            "symbol": names[rows["symbol"]], "symbolSource": np.full(len(rows), "XSHE", dtype=object),
            "timestamp": rows["time"].astype("datetime64[ms]"), "sourceType": rows["sourceType"],
            "orderType": rows["orderType"], "price": rows["price"], "qty": rows["qty"], "buyNo": rows["buyNo"],
            "sellNo": rows["sellNo"], "direction": rows["direction"], "seqNum": rows["seqNum"]})

    def order_frame(rows):
        return pd.DataFrame({
            "symbol": names[rows["symbol"]], "timestamp": rows["time"].astype("datetime64[ms]"),
            "orderType": np.full(len(rows), 5, dtype=np.int32), "price": rows["price"], "orderQty": rows["qty"],
            "direction": rows["direction"], "orderId": np.zeros(len(rows), dtype=np.int64)})

    def table(frame, types):
        return m.Table.from_pandas(frame, types=types)

    # Market data between two user orders is one message; tables are built before the clock starts.
    t0 = time.perf_counter()
    steps, start = [], 0
    for u in range(len(users)):
        stop = int(users["marketBefore"][u])
        if stop > start:
            steps.append((1, table(tick_frame(market[start:stop]), TICK_TYPES)))
        steps.append((2, table(order_frame(users[u:u + 1]), ORDER_TYPES)))
        start = stop
    if start < len(market):
        steps.append((1, table(tick_frame(market[start:]), TICK_TYPES)))
    convert_s = time.perf_counter() - t0

    details = table(order_frame(users[:0]).reindex(columns=list(DETAIL_TYPES)), DETAIL_TYPES)
    empty_ticks, empty_orders = table(tick_frame(market[:0]), TICK_TYPES), table(order_frame(users[:0]), ORDER_TYPES)
    engine = m.createMatchingEngineSimulator(
        "bench_xshe_day", "XSHE", {"latency": 0.0}, empty_ticks, {n: n for n in TICK_TYPES}, empty_orders,
        {n: n for n in ORDER_TYPES}, details)
    cpu_s, wall_s, out, open_orders = replay_steps(engine, details, steps)
    statuses = out["orderStatus"].value_counts().to_dict()
    return {"cpu_s": cpu_s, "wall_s": wall_s, "convert_s": convert_s, "messages": len(steps),
            "rows": len(out), "filled_qty": int(out.loc[out.orderStatus.isin([0, 1]), "tradeQty"].sum()),
            "statuses": statuses, "open": open_orders}


# ---------------------------------------------------------------- the L3 backtester (own interpreter)

def hft_worker(directory):
    """Runs in the backtester's interpreter; prints one line: cpu seconds, filled user orders."""
    try:
        import hftbacktest as h
        from numba import njit
    except Exception as e:  # noqa: BLE001 - any import failure is reported, not raised
        print(f"ERROR cannot import hftbacktest: {type(e).__name__}: {e}")
        return
    _, users = load(directory)
    l3 = np.fromfile(os.path.join(directory, "l3.bin"), dtype=L3_DTYPE)
    base = h.EXCH_EVENT | h.LOCAL_EVENT
    kinds = np.array([h.ADD_ORDER_EVENT, h.MODIFY_ORDER_EVENT, h.CANCEL_ORDER_EVENT, h.FILL_EVENT], dtype=np.uint64)

    def events(rows):
        ev = np.zeros(len(rows), h.event_dtype)
        side = np.where(rows["isBuy"] == 1, h.BUY_EVENT, h.SELL_EVENT).astype(np.uint64)
        ev["ev"] = kinds[rows["kind"]] | side | np.uint64(base)
        ev["exch_ts"] = ev["local_ts"] = rows["time"] * 1_000_000
        ev["px"], ev["qty"], ev["order_id"] = rows["price"], rows["qty"], rows["orderNo"]
        return ev

    def backtest(per_symbol):
        assets = [h.BacktestAsset().data([ev]).linear_asset(1.0).constant_order_latency(0, 0)
                  .l3_fifo_queue_model().no_partial_fill_exchange().trading_value_fee_model(0.0, 0.0)
                  .tick_size(0.001).lot_size(100.0).last_trades_capacity(0) for ev in per_symbol]
        return h.HashMapMarketDepthBacktest(assets)

    replay = peer_replay(h, njit, USER_ID_BASE)

    per_symbol = [events(l3[rows]) for rows in symbol_slices(l3["symbol"], SYMBOLS)]
    end = int(l3["time"][-1]) * 1_000_000 + 1_000_000
    args = (users["time"] * 1_000_000, users["symbol"].astype(np.int64), users["price"],
            users["qty"].astype(np.float64), users["direction"] == 1, end)
    # Compile on a small day first: the clock sees only the replay.
    replay(backtest([ev[:1000] for ev in per_symbol]), *(a[:10] for a in args[:5]), args[5])
    hbt = backtest(per_symbol)
    c0 = time.process_time()
    filled = replay(hbt, *args)
    cpu_s = time.process_time() - c0
    hbt.close()
    print(f"OK {cpu_s} {filled} {len(l3)}")


def run_hft(python, directory):
    words, why = run_peer(__file__, python, "--hft-worker", directory, "--hft-python", "hftbacktest")
    if words is None:
        return None, why
    cpu_s, filled, events = words
    return {"cpu_s": float(cpu_s), "filled": int(filled), "events": int(events)}, None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", default="build/dev/bench/bench_simulator_data")
    parser.add_argument("--per-symbol", type=int, default=40000)
    parser.add_argument("--hft-python", default=os.environ.get("ZIRA_HFT_PYTHON", ""))
    parser.add_argument("--hft-worker", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.hft_worker:
        hft_worker(args.hft_worker)
        return

    with tempfile.TemporaryDirectory(prefix="zira_sim_day_") as directory:
        subprocess.run([args.tool, directory, str(args.per_symbol)], check=True, stdout=subprocess.DEVNULL)
        market, users = load(directory)
        kinds = np.bincount(market["sourceType"] * 2 + (market["orderType"] == 1), minlength=4)
        print(f"synthetic XSHE day: {SYMBOLS} symbols, {len(market)} market records "
              f"({kinds[0]} orders, {kinds[2]} trades, {kinds[3]} cancels), {len(users)} user orders")

        ours = run_engine(market, users)
        rate = len(market) / ours["cpu_s"]
        print(f"engine:       {rate / 1e6:6.2f} M records/s per core  ({ours['cpu_s']:.2f} s CPU, "
              f"{ours['wall_s']:.2f} s wall, {ours['messages']} messages; pandas conversion "
              f"{ours['convert_s']:.2f} s apart)")
        print(f"              {ours['rows']} result rows, {ours['filled_qty']} shares filled, "
              f"statuses {dict(sorted(ours['statuses'].items()))}, {ours['open']} user orders open at the close")

        theirs, why = run_hft(args.hft_python, directory)
        if theirs is None:
            print(f"hftbacktest:  {why}")
            return
        hft_rate = len(market) / theirs["cpu_s"]
        print(f"hftbacktest:  {hft_rate / 1e6:6.2f} M records/s per core  ({theirs['cpu_s']:.2f} s CPU for the "
              f"same day as {theirs['events']} market-by-order events, L3 FIFO queue model; "
              f"{theirs['filled']} user orders filled)")
        print(f"ratio:        engine / hftbacktest = {rate / hft_rate:.2f}")


if __name__ == "__main__":
    sys.exit(main())
