"""The matching-engine simulator on level-2 snapshots and on minute bars, against two backtesters.

How to run (from the repository root, after building):

    PYTHONPATH=build/dev/python .venv/bin/python bench/bench_simulator_snapshot.py \
        [--symbols 100] [--snapshots 5000] [--bars 20000] [--hft-python PATH] [--bt-python PATH]

Snapshots: 100 symbols x 5,000 interleaved snapshots with 10 levels a side, and a few hundred user
limit orders, some crossing and some resting. Market data between two user orders is one
insert_market call, each user order one insert_order call. Bars: 100 symbols x 20,000 minute bars
with resting limit orders, fed the same way. Tables are converted from pandas before the clock
starts. Rates are rows of market data per CPU second of this process (one core: the engine runs
on the calling thread).

Peers, each in an interpreter of its own (neither is a dependency of the product):

    python3.11 -m venv /tmp/hftvenv && /tmp/hftvenv/bin/pip install hftbacktest
    python3.11 -m venv /tmp/btvenv && /tmp/btvenv/bin/pip install backtrader pandas
    ... --hft-python /tmp/hftvenv/bin/python --bt-python /tmp/btvenv/bin/python

- hftbacktest's L2 market-depth backtest (HashMapMarketDepthBacktest) on the same snapshots, each
  one depth clear plus one depth event per level and side, the same orders at the same times,
  its risk-averse queue model and no latency; its rate is snapshots per CPU second.
- backtrader on the same bars and orders, one run per symbol on a 10-symbol subset, with a
  strategy that only submits the orders; its rate is bars per CPU second.

Without a peer the script says why and prints the engine's rates only. It never fails on timing.
"""
import argparse
import os
import sys
import tempfile
import time

import numpy as np

import bench_simulator_common as common
from bench_simulator_common import peer_replay, replay_steps, symbol_slices

LEVELS = 10
TICK = 0.01
DAY0 = np.datetime64("2024-01-02", "ms").astype(np.int64)
MS_MIN = 60_000
OPEN_MS = (9 * 60 + 30) * MS_MIN
USER_ID_BASE = 1 << 40

SNAP_TYPES = {"symbol": "STRING", "timestamp": "TIMESTAMP", "lastPrice": "DOUBLE", "upLimitPrice": "DOUBLE",
              "downLimitPrice": "DOUBLE", "totalBidQty": "LONG", "totalOfferQty": "LONG", "bidPrice": "DOUBLE[]",
              "bidQty": "LONG[]", "offerPrice": "DOUBLE[]", "offerQty": "LONG[]"}
BAR_TYPES = {"symbol": "STRING", "tradeTime": "TIMESTAMP", "open": "DOUBLE", "low": "DOUBLE", "high": "DOUBLE",
             "close": "DOUBLE", "volume": "LONG", "upLimitPrice": "DOUBLE", "downLimitPrice": "DOUBLE"}
ORDER_TYPES = {"symbol": "STRING", "timestamp": "TIMESTAMP", "orderType": "INT", "price": "DOUBLE",
               "orderQty": "LONG", "direction": "INT", "orderId": "LONG"}
DETAIL_TYPES = {"orderId": "LONG", "symbol": "STRING", "direction": "INT", "sendTime": "TIMESTAMP",
                "orderPrice": "DOUBLE", "orderQty": "LONG", "tradeTime": "TIMESTAMP", "tradePrice": "DOUBLE",
                "tradeQty": "LONG", "orderStatus": "INT", "sysReceiveTime": "NANOTIMESTAMP"}


# ---------------------------------------------------------------- data

def make_snapshots(symbols, per_symbol, users, seed=7):
    """Rows in time order: symbol, time (ms), best bid in ticks, level quantities; user orders."""
    rng = np.random.default_rng(seed)
    n = symbols * per_symbol
    # Every 2.5 s each symbol gets one snapshot, symbols in a fresh order each round.
    step = np.repeat(np.arange(per_symbol), symbols)
    symbol = np.concatenate([rng.permutation(symbols) for _ in range(per_symbol)]).astype(np.int32)
    time_ms = DAY0 + OPEN_MS + step * 2500 + np.tile(np.arange(symbols), per_symbol)
    walk = rng.integers(-1, 2, size=(per_symbol, symbols)).cumsum(axis=0)
    base = 1000 + 10 * np.arange(symbols)
    best_bid = (base[None, :] + walk)[step, symbol]  # ticks
    bid_qty = rng.integers(1, 50, size=(n, LEVELS)) * 100
    offer_qty = rng.integers(1, 50, size=(n, LEVELS)) * 100
    snaps = {"symbol": symbol, "time": time_ms, "bestBid": best_bid, "bidQty": bid_qty, "offerQty": offer_qty}
    # User orders: own-side best give or take a few ticks, so some cross and some rest.
    u_time = np.sort(rng.integers(time_ms[0], time_ms[-1], size=users))
    u_symbol = rng.integers(0, symbols, size=users).astype(np.int32)
    u_buy = rng.integers(0, 2, size=users).astype(bool)
    at = np.minimum(np.searchsorted(time_ms, u_time), n - 1)
    ref = (base[u_symbol] + walk[step[at], u_symbol]).astype(np.int64)
    offset = rng.integers(-3, 3, size=users)
    u_price = np.where(u_buy, ref + offset, ref + 1 - offset) * TICK
    user = {"time": u_time, "symbol": u_symbol, "buy": u_buy, "price": np.round(u_price, 2),
            "qty": rng.integers(1, 10, size=users) * 100, "marketBefore": np.searchsorted(time_ms, u_time, "right")}
    return snaps, user


def make_bars(symbols, per_symbol, users, seed=11):
    rng = np.random.default_rng(seed)
    n = symbols * per_symbol
    step = np.repeat(np.arange(per_symbol), symbols)
    symbol = np.tile(np.arange(symbols), per_symbol).astype(np.int32)
    day, minute = np.divmod(step, 240)
    minute_of_day = np.where(minute < 120, 570 + minute, 780 + minute - 120)
    time_ms = DAY0 + day * 86_400_000 + minute_of_day * MS_MIN
    walk = rng.integers(-2, 3, size=(per_symbol, symbols)).cumsum(axis=0)
    close_t = (1000 + 10 * np.arange(symbols))[None, :] + walk
    open_t = np.vstack([close_t[:1], close_t[:-1]])
    close_t, open_t = close_t[step, symbol], open_t[step, symbol]
    low_t = np.minimum(open_t, close_t) - rng.integers(0, 3, size=n)
    high_t = np.maximum(open_t, close_t) + rng.integers(0, 3, size=n)
    bars = {"symbol": symbol, "time": time_ms, "open": open_t * TICK, "low": low_t * TICK, "high": high_t * TICK,
            "close": close_t * TICK, "volume": rng.integers(10, 1000, size=n) * 100}
    pick = np.sort(rng.choice(n, size=users, replace=False))
    u_buy = rng.integers(0, 2, size=users).astype(bool)
    offset = rng.integers(-4, 2, size=users)
    user = {"time": time_ms[pick] + 30_000, "symbol": symbol[pick], "buy": u_buy,
            "price": np.round(np.where(u_buy, close_t[pick] + offset, close_t[pick] - offset) * TICK, 2),
            "qty": rng.integers(1, 10, size=users) * 100, "marketBefore": pick + 1}
    # A user order comes after every bar of its minute.
    user["marketBefore"] = np.searchsorted(time_ms, user["time"], "right")
    return bars, user


def save(directory, name, arrays):
    np.savez(os.path.join(directory, name), **arrays)


def load(directory, name):
    with np.load(os.path.join(directory, name + ".npz")) as f:
        return {k: f[k] for k in f.files}


# ---------------------------------------------------------------- the engine

def run_engine(kind, market, user, symbols):
    import pandas as pd
    import pyarrow as pa

    import _ziraduzuz as m

    names = np.array([f"{600000 + s:06d}" for s in range(symbols)], dtype=object)

    def lists(values, dtype, start, stop):
        flat = pa.array(values[start:stop].reshape(-1).astype(dtype))
        offsets = pa.array(np.arange(0, (stop - start) * LEVELS + 1, LEVELS, dtype=np.int32))
        return pd.Series(pa.ListArray.from_arrays(offsets, flat), dtype=pd.ArrowDtype(pa.list_(flat.type)))

    def snap_frame(start, stop):
        bid = market["bestBid"][start:stop, None] - np.arange(LEVELS)[None, :]
        bid_px = np.round(bid * TICK, 2)
        offer_px = np.round((market["bestBid"][start:stop, None] + 1 + np.arange(LEVELS)[None, :]) * TICK, 2)
        return pd.DataFrame({
            "symbol": names[market["symbol"][start:stop]],
            "timestamp": market["time"][start:stop].astype("datetime64[ms]"),
            "lastPrice": bid_px[:, 0], "upLimitPrice": np.full(stop - start, np.nan),
            "downLimitPrice": np.full(stop - start, np.nan),
            "totalBidQty": market["bidQty"][start:stop].sum(axis=1),
            "totalOfferQty": market["offerQty"][start:stop].sum(axis=1),
            "bidPrice": lists(bid_px, np.float64, 0, stop - start),
            "bidQty": lists(market["bidQty"], np.int64, start, stop),
            "offerPrice": lists(offer_px, np.float64, 0, stop - start),
            "offerQty": lists(market["offerQty"], np.int64, start, stop)})

    def bar_frame(start, stop):
        return pd.DataFrame({
            "symbol": names[market["symbol"][start:stop]],
            "tradeTime": market["time"][start:stop].astype("datetime64[ms]"),
            "open": market["open"][start:stop], "low": market["low"][start:stop],
            "high": market["high"][start:stop], "close": market["close"][start:stop],
            "volume": market["volume"][start:stop], "upLimitPrice": np.full(stop - start, np.nan),
            "downLimitPrice": np.full(stop - start, np.nan)})

    def order_frame(u):
        return pd.DataFrame({
            "symbol": names[user["symbol"][u:u + 1]], "timestamp": user["time"][u:u + 1].astype("datetime64[ms]"),
            "orderType": np.full(1, 5, dtype=np.int32), "price": user["price"][u:u + 1],
            "orderQty": user["qty"][u:u + 1], "direction": np.where(user["buy"][u:u + 1], 1, 2).astype(np.int32),
            "orderId": np.zeros(1, dtype=np.int64)})

    quote_types, make_frame = (SNAP_TYPES, snap_frame) if kind == "snapshot" else (BAR_TYPES, bar_frame)
    rows = len(market["symbol"])

    def table(frame, types):
        return m.Table.from_pandas(frame, types=types)

    t0 = time.perf_counter()
    steps, start = [], 0
    for u in range(len(user["time"])):
        stop = int(user["marketBefore"][u])
        if stop > start:
            steps.append((1, table(make_frame(start, stop), quote_types)))
        steps.append((2, table(order_frame(u), ORDER_TYPES)))
        start = max(start, stop)
    if start < rows:
        steps.append((1, table(make_frame(start, rows), quote_types)))
    convert_s = time.perf_counter() - t0

    details = table(pd.DataFrame({k: pd.Series([], dtype=object if v == "STRING" else
                                              ("datetime64[ms]" if "TIME" in v else
                                               (np.float64 if v == "DOUBLE" else np.int64)))
                                  for k, v in DETAIL_TYPES.items()}), DETAIL_TYPES)
    config = {"dataType": 1.0 if kind == "snapshot" else 4.0, "latency": 0.0}
    engine = m.createMatchingEngineSimulator(
        f"bench_{kind}", "XSHG", config, table(make_frame(0, 0), quote_types), {n: n for n in quote_types},
        table(order_frame(0).iloc[:0], ORDER_TYPES), {n: n for n in ORDER_TYPES}, details)
    cpu_s, wall_s, out, open_orders = replay_steps(engine, details, steps)
    return {"cpu_s": cpu_s, "wall_s": wall_s, "convert_s": convert_s, "messages": len(steps), "rows": len(out),
            "filled_qty": int(out.loc[out.orderStatus.isin([0, 1]), "tradeQty"].sum()),
            "statuses": out["orderStatus"].value_counts().to_dict(), "open": open_orders}


# ---------------------------------------------------------------- hftbacktest (own interpreter)

def hft_worker(directory):
    """Runs in hftbacktest's interpreter; prints one line: cpu seconds, user orders with fills."""
    try:
        import hftbacktest as h
        from numba import njit
    except Exception as e:  # noqa: BLE001 - any import failure is reported, not raised
        print(f"ERROR cannot import hftbacktest: {type(e).__name__}: {e}")
        return
    snaps, user = load(directory, "snapshots"), load(directory, "snapshot_users")
    symbols = int(snaps["symbol"].max()) + 1
    # Levels a side as the data has them (other benches feed deeper books).
    levels = snaps["bidQty"].shape[1]
    base = np.uint64(h.EXCH_EVENT | h.LOCAL_EVENT)

    def events(rows):
        # Per snapshot: one clear, then every bid and offer level as a depth event.
        count = len(rows)
        per = 1 + 2 * levels
        ev = np.zeros(count * per, h.event_dtype)
        ts = np.repeat(snaps["time"][rows] * 1_000_000, per)
        ev["exch_ts"] = ev["local_ts"] = ts
        kinds = np.empty((count, per), np.uint64)
        kinds[:, 0] = h.DEPTH_CLEAR_EVENT | base
        kinds[:, 1:1 + levels] = h.DEPTH_EVENT | h.BUY_EVENT | base
        kinds[:, 1 + levels:] = h.DEPTH_EVENT | h.SELL_EVENT | base
        ev["ev"] = kinds.reshape(-1)
        best = snaps["bestBid"][rows]
        px = np.zeros((count, per))
        px[:, 1:1 + levels] = (best[:, None] - np.arange(levels)[None, :]) * TICK
        px[:, 1 + levels:] = (best[:, None] + 1 + np.arange(levels)[None, :]) * TICK
        qty = np.zeros((count, per))
        qty[:, 1:1 + levels] = snaps["bidQty"][rows]
        qty[:, 1 + levels:] = snaps["offerQty"][rows]
        ev["px"], ev["qty"] = px.reshape(-1), qty.reshape(-1)
        return ev

    def backtest(per_symbol):
        assets = [h.BacktestAsset().data([ev]).linear_asset(1.0).constant_order_latency(0, 0)
                  .risk_adverse_queue_model().no_partial_fill_exchange().trading_value_fee_model(0.0, 0.0)
                  .tick_size(TICK).lot_size(100.0).last_trades_capacity(0) for ev in per_symbol]
        return h.HashMapMarketDepthBacktest(assets)

    replay = peer_replay(h, njit, USER_ID_BASE)

    per_symbol = [events(rows) for rows in symbol_slices(snaps["symbol"], symbols)]
    end = int(snaps["time"][-1]) * 1_000_000 + 1_000_000
    args = (user["time"] * 1_000_000, user["symbol"].astype(np.int64), user["price"],
            user["qty"].astype(np.float64), user["buy"], end)
    # Compile on a small day first: the clock sees only the replay.
    replay(backtest([ev[:2100] for ev in per_symbol]), *(a[:5] for a in args[:5]), args[5])
    hbt = backtest(per_symbol)
    c0 = time.process_time()
    filled = replay(hbt, *args)
    cpu_s = time.process_time() - c0
    hbt.close()
    print(f"OK {cpu_s} {filled}")


# ---------------------------------------------------------------- backtrader (own interpreter)

def bt_worker(directory):
    """Runs in backtrader's interpreter; prints one line: cpu seconds, bars, orders with fills."""
    try:
        import backtrader as bt
        import pandas as pd
    except Exception as e:  # noqa: BLE001
        print(f"ERROR cannot import backtrader: {type(e).__name__}: {e}")
        return
    bars, user = load(directory, "bars"), load(directory, "bar_users")
    subset = range(10)

    class SubmitOnly(bt.Strategy):
        params = (("orders", None),)

        def __init__(self):
            self.next_order = 0
            self.filled = 0

        def next(self):
            now = self.datas[0].datetime.datetime(0)
            orders = self.p.orders
            while self.next_order < len(orders) and orders[self.next_order][0] <= now:
                _, buy, price, qty = orders[self.next_order]
                (self.buy if buy else self.sell)(exectype=bt.Order.Limit, price=price, size=qty)
                self.next_order += 1

        def notify_order(self, order):
            if order.status == order.Completed:
                self.filled += 1

    cpu_s, count, filled = 0.0, 0, 0
    for s in subset:
        rows = bars["symbol"] == s
        frame = pd.DataFrame({"open": bars["open"][rows], "high": bars["high"][rows], "low": bars["low"][rows],
                              "close": bars["close"][rows], "volume": bars["volume"][rows].astype(float)},
                             index=pd.to_datetime(bars["time"][rows], unit="ms"))
        mine = user["symbol"] == s
        # An order placed during a bar's minute reaches backtrader at the next bar.
        orders = list(zip(pd.to_datetime(user["time"][mine], unit="ms").to_pydatetime(), user["buy"][mine],
                          user["price"][mine].tolist(), user["qty"][mine].tolist()))
        cerebro = bt.Cerebro(stdstats=False)
        cerebro.adddata(bt.feeds.PandasData(dataname=frame))
        cerebro.addstrategy(SubmitOnly, orders=orders)
        cerebro.broker.setcash(1e12)
        c0 = time.process_time()
        strategy = cerebro.run()[0]
        cpu_s += time.process_time() - c0
        count += len(frame)
        filled += strategy.filled
    print(f"OK {cpu_s} {count} {filled}")


def run_peer(python, flag, directory, option):
    return common.run_peer(__file__, python, flag, directory, option)


def report_engine(rows, kind, ours):
    """Prints the engine's two lines and answers its rate in rows per CPU second."""
    rate = rows / ours["cpu_s"]
    print(f"  engine:       {rate / 1e6:6.2f} M {kind} rows/s per core  ({ours['cpu_s']:.2f} s CPU, "
          f"{ours['wall_s']:.2f} s wall, {ours['messages']} messages; conversion {ours['convert_s']:.2f} s apart)")
    print(f"                {ours['rows']} result rows, {ours['filled_qty']} shares filled, "
          f"statuses {dict(sorted(ours['statuses'].items()))}, {ours['open']} open at the end")
    return rate


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--symbols", type=int, default=100)
    parser.add_argument("--snapshots", type=int, default=5000)
    parser.add_argument("--bars", type=int, default=20000)
    parser.add_argument("--users", type=int, default=400)
    parser.add_argument("--hft-python", default=os.environ.get("ZIRA_HFT_PYTHON", ""))
    parser.add_argument("--bt-python", default=os.environ.get("ZIRA_BT_PYTHON", ""))
    parser.add_argument("--hft-worker", help=argparse.SUPPRESS)
    parser.add_argument("--bt-worker", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.hft_worker:
        hft_worker(args.hft_worker)
        return
    if args.bt_worker:
        bt_worker(args.bt_worker)
        return

    with tempfile.TemporaryDirectory(prefix="zira_sim_snap_") as directory:
        snaps, snap_users = make_snapshots(args.symbols, args.snapshots, args.users)
        bars, bar_users = make_bars(args.symbols, args.bars, args.users)
        for name, arrays in (("snapshots", snaps), ("snapshot_users", snap_users), ("bars", bars),
                             ("bar_users", bar_users)):
            save(directory, name, arrays)

        n_snaps = len(snaps["symbol"])
        ours = run_engine("snapshot", snaps, snap_users, args.symbols)
        print(f"snapshots: {args.symbols} symbols x {args.snapshots}, {LEVELS} levels a side, "
              f"{args.users} user limit orders")
        rate = report_engine(n_snaps, "snapshot", ours)
        theirs, why = run_peer(args.hft_python, "--hft-worker", directory, "--hft-python")
        if theirs is None:
            print(f"  hftbacktest:  {why}")
        else:
            hft_rate = n_snaps / float(theirs[0])
            print(f"  hftbacktest:  {hft_rate / 1e6:6.2f} M snapshots/s per core  ({float(theirs[0]):.2f} s CPU, "
                  f"L2 depth events, risk-averse queue model; {theirs[1]} user orders with fills)")
            print(f"  ratio:        engine / hftbacktest = {rate / hft_rate:.2f}  (target 2)")

        n_bars = len(bars["symbol"])
        ours = run_engine("bar", bars, bar_users, args.symbols)
        print(f"minute bars: {args.symbols} symbols x {args.bars}, {args.users} user limit orders")
        rate = report_engine(n_bars, "bar", ours)
        theirs, why = run_peer(args.bt_python, "--bt-worker", directory, "--bt-python")
        if theirs is None:
            print(f"  backtrader:   {why}")
        else:
            bt_rate = int(theirs[1]) / float(theirs[0])
            print(f"  backtrader:   {bt_rate / 1e6:6.4f} M bars/s per core  ({float(theirs[0]):.2f} s CPU for "
                  f"{theirs[1]} bars of 10 symbols, one run each; {theirs[2]} orders filled)")
            print(f"  ratio:        engine / backtrader = {rate / bt_rate:.1f}  (target 20)")


if __name__ == "__main__":
    sys.exit(main())
