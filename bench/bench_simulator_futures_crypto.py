"""Futures and crypto matching on level-2 snapshots and minute bars, against hftbacktest.

How to run (from the repository root, after building):

    PYTHONPATH=build/dev/python .venv/bin/python bench/bench_simulator_futures_crypto.py \
        [--symbols 100] [--snapshots 5000] [--bars 20000] [--hft-python PATH]

The market data and user orders come from bench_simulator_snapshot.py's generators: futures
snapshots are its 100 symbols x 5,000 snapshots with 10 levels a side and a few hundred limit
orders, some crossing and some resting; crypto snapshots are the same walk with 20 levels a side,
every price and quantity a DECIMAL128 of scale 8 (Arrow decimal128 and list<decimal128> columns);
bars are its 100 symbols x 20,000 minute bars with resting limit orders. Market data between two
user orders is one insert_market call, each user order one insert_order call; tables are converted
before the clock starts, and the time of those conversions (Table.from_pandas alone, not the
building of the frames) is printed beside the replay's. Rates are rows of market data per CPU
second of this process (the engine runs on the calling thread).

The peer, hftbacktest's L2 market-depth backtest, runs in an interpreter of its own on the same
snapshots (the crypto ones as floats, so that ratio shows the cost of exact decimals):

    python3.11 -m venv /tmp/hftvenv && /tmp/hftvenv/bin/pip install hftbacktest
    ... --hft-python /tmp/hftvenv/bin/python

Without it the script says why and prints the engine's rates only. It never fails on timing.
"""
import argparse
import os
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_simulator_snapshot as base  # noqa: E402
from bench_simulator_common import replay_steps  # noqa: E402

TICK_RAW = 10 ** 6  # one tick (0.01) at scale 8
LOT_RAW = 10 ** 8   # one unit of quantity at scale 8
DEC = "DECIMAL128(8)"

FUTURES_SNAP_TYPES = dict(base.SNAP_TYPES, highPrice="DOUBLE", lowPrice="DOUBLE")
FUTURES_ORDER_TYPES = dict(base.ORDER_TYPES, timeInForce="INT")
CRYPTO_SNAP_TYPES = {"symbol": "STRING", "symbolSource": "STRING", "timestamp": "TIMESTAMP", "lastPrice": DEC,
                     "upLimitPrice": DEC, "downLimitPrice": DEC, "totalBidQty": DEC, "totalOfferQty": DEC,
                     "bidPrice": DEC + "[]", "bidQty": DEC + "[]", "offerPrice": DEC + "[]",
                     "offerQty": DEC + "[]", "highPrice": DEC, "lowPrice": DEC}
CRYPTO_BAR_TYPES = {"symbol": "STRING", "symbolSource": "STRING", "tradeTime": "TIMESTAMP", "open": DEC,
                    "low": DEC, "high": DEC, "close": DEC, "volume": DEC, "upLimitPrice": DEC,
                    "downLimitPrice": DEC}
CRYPTO_ORDER_TYPES = {"symbol": "STRING", "symbolSource": "STRING", "timestamp": "TIMESTAMP", "orderType": "INT",
                      "price": DEC, "orderQty": DEC, "direction": "INT", "orderId": "LONG", "timeInForce": "INT"}


def detail_types(decimal):
    price, qty = (DEC, DEC) if decimal else ("DOUBLE", "LONG")
    return dict(base.DETAIL_TYPES, orderPrice=price, orderQty=qty, tradePrice=price, tradeQty=qty)


# ---------------------------------------------------------------- columns

def decimals(raw):
    """A pyarrow decimal128(38, 8) array over int64 raw values (16-byte two's complement)."""
    import pyarrow as pa
    raw = np.ascontiguousarray(raw, dtype=np.int64).reshape(-1)
    words = np.empty((len(raw), 2), dtype=np.int64)
    words[:, 0], words[:, 1] = raw, raw >> 63
    return pa.Array.from_buffers(pa.decimal128(38, 8), len(raw), [None, pa.py_buffer(words.tobytes())])


def series(values, decimal=False):
    import pandas as pd
    import pyarrow as pa
    if values.ndim == 1:
        if not decimal:
            return values
        flat = decimals(values)
        return pd.Series(flat, dtype=pd.ArrowDtype(flat.type))
    rows, levels = values.shape
    flat = decimals(values) if decimal else pa.array(values.reshape(-1))
    offsets = pa.array(np.arange(0, rows * levels + 1, levels, dtype=np.int32))
    lists = pa.ListArray.from_arrays(offsets, flat)
    return pd.Series(lists, dtype=pd.ArrowDtype(lists.type))


def snapshot_frame(market, names, start, stop, decimal):
    """Futures prices as doubles, crypto prices and quantities as raw decimals of scale 8."""
    import pandas as pd
    levels = market["bidQty"].shape[1]
    best = market["bestBid"][start:stop, None]
    bid_t = best - np.arange(levels)[None, :]
    offer_t = best + 1 + np.arange(levels)[None, :]
    bid_q, offer_q = market["bidQty"][start:stop], market["offerQty"][start:stop]
    n = stop - start
    if decimal:
        px, qty, none = (lambda t: t * TICK_RAW), (lambda q: q * LOT_RAW), np.zeros(n, dtype=np.int64)
    else:
        px, qty, none = (lambda t: np.round(t * base.TICK, 2)), (lambda q: q), np.full(n, np.nan)
    frame = {"symbol": names[market["symbol"][start:stop]],
             "timestamp": market["time"][start:stop].astype("datetime64[ms]"),
             "lastPrice": series(px(bid_t[:, 0]), decimal), "upLimitPrice": series(none, decimal),
             "downLimitPrice": series(none, decimal), "totalBidQty": series(qty(bid_q.sum(axis=1)), decimal),
             "totalOfferQty": series(qty(offer_q.sum(axis=1)), decimal), "bidPrice": series(px(bid_t), decimal),
             "bidQty": series(qty(bid_q), decimal), "offerPrice": series(px(offer_t), decimal),
             "offerQty": series(qty(offer_q), decimal), "highPrice": series(none, decimal),
             "lowPrice": series(none, decimal)}
    if decimal:
        frame["symbolSource"] = np.full(n, "X", dtype=object)
    return pd.DataFrame(frame)


def bar_frame(market, names, start, stop, decimal):
    import pandas as pd
    n = stop - start
    ticks = {k: np.round(market[k][start:stop] / base.TICK).astype(np.int64) for k in ("open", "low", "high", "close")}
    if decimal:
        frame = {k: series(v * TICK_RAW, True) for k, v in ticks.items()}
        frame.update(volume=series(market["volume"][start:stop] * LOT_RAW, True),
                     upLimitPrice=series(np.zeros(n, dtype=np.int64), True),
                     downLimitPrice=series(np.zeros(n, dtype=np.int64), True),
                     symbolSource=np.full(n, "X", dtype=object))
    else:
        frame = {k: market[k][start:stop] for k in ticks}
        frame.update(volume=market["volume"][start:stop], upLimitPrice=np.full(n, np.nan),
                     downLimitPrice=np.full(n, np.nan))
    frame.update(symbol=names[market["symbol"][start:stop]],
                 tradeTime=market["time"][start:stop].astype("datetime64[ms]"))
    return pd.DataFrame(frame)


def order_frame(user, names, u, decimal, tif):
    import pandas as pd
    price = user["price"][u:u + 1]
    frame = {"symbol": names[user["symbol"][u:u + 1]], "timestamp": user["time"][u:u + 1].astype("datetime64[ms]"),
             "orderType": np.full(1, 5, dtype=np.int32),
             "price": series(np.round(price / base.TICK).astype(np.int64) * TICK_RAW, True) if decimal else price,
             "orderQty": series(user["qty"][u:u + 1] * LOT_RAW, True) if decimal else user["qty"][u:u + 1],
             "direction": np.where(user["buy"][u:u + 1], 1, 2).astype(np.int32),
             "orderId": np.zeros(1, dtype=np.int64)}
    if tif:
        frame["timeInForce"] = np.zeros(1, dtype=np.int32)
    if decimal:
        frame["symbolSource"] = np.full(1, "X", dtype=object)
    return pd.DataFrame(frame)


# ---------------------------------------------------------------- the engine

def run_engine(name, exchange, data_type, market, user, symbols, quote_types, order_types, frame_of, decimal,
               tif):
    import _ziraduzuz as m

    names = np.array([f"S{s:05d}" for s in range(symbols)], dtype=object)
    rows = len(market["symbol"])

    convert = [0.0]

    def table(frame, types):
        frame = frame[list(types)]
        t = time.perf_counter()
        out = m.Table.from_pandas(frame, types=types)
        convert[0] += time.perf_counter() - t
        return out

    steps, start = [], 0
    for u in range(len(user["time"])):
        stop = int(user["marketBefore"][u])
        if stop > start:
            steps.append((True, table(frame_of(market, names, start, stop, decimal), quote_types)))
        steps.append((False, table(order_frame(user, names, u, decimal, tif), order_types)))
        start = max(start, stop)
    if start < rows:
        steps.append((True, table(frame_of(market, names, start, rows, decimal), quote_types)))
    convert_s = convert[0]

    details = m.Table.from_pandas(table_of_nothing(detail_types(decimal)), types=detail_types(decimal))
    config = {"dataType": float(data_type), "latency": 0.0}
    engine = m.createMatchingEngineSimulator(
        name, exchange, config, table(frame_of(market, names, 0, 0, decimal), quote_types),
        {n: n for n in quote_types}, table(order_frame(user, names, 0, decimal, tif).iloc[:0], order_types),
        {n: n for n in order_types}, details)
    cpu_s, wall_s, out, open_orders = replay_steps(engine, details, steps)
    filled = out.loc[out.orderStatus.isin([0, 1]), "tradeQty"]
    return {"cpu_s": cpu_s, "wall_s": wall_s, "convert_s": convert_s, "messages": len(steps), "rows": len(out),
            "filled": sum(filled) if decimal else int(filled.sum()),
            "statuses": out["orderStatus"].value_counts().to_dict(), "open": open_orders}


def table_of_nothing(types):
    import pandas as pd
    kinds = {"STRING": object, "DOUBLE": np.float64, "INT": np.int32, "LONG": np.int64}
    return pd.DataFrame({k: pd.Series([], dtype=object if v.startswith("DECIMAL") else
                                      ("datetime64[ms]" if "TIME" in v else kinds[v])) for k, v in types.items()})


def report(title, rows, ours, target, unit="rows"):
    rate = rows / ours["cpu_s"]
    print(title)
    print(f"  engine:       {rate / 1e6:6.2f} M {unit}/s per core  (target {target} M; {ours['cpu_s']:.2f} s CPU, "
          f"{ours['wall_s']:.2f} s wall, {ours['messages']} messages)")
    print(f"  conversion:   {ours['convert_s']:.2f} s wall for the frames to tables, beside {ours['wall_s']:.2f} s "
          f"wall of replay (conversion / replay = {ours['convert_s'] / ours['wall_s']:.2f}, target below 1)")
    print(f"                {ours['rows']} result rows, {ours['filled']} filled, "
          f"statuses {dict(sorted(ours['statuses'].items()))}, {ours['open']} open at the end")
    return rate


def peer(args, directory, rows, rate, target):
    theirs, why = base.run_peer(args.hft_python, "--hft-worker", directory, "--hft-python")
    if theirs is None:
        print(f"  hftbacktest:  {why}")
        return
    hft_rate = rows / float(theirs[0])
    print(f"  hftbacktest:  {hft_rate / 1e6:6.2f} M snapshots/s per core  ({float(theirs[0]):.2f} s CPU, "
          f"L2 depth events with float prices; {theirs[1]} user orders with fills)")
    print(f"  ratio:        engine / hftbacktest = {rate / hft_rate:.2f}  (target {target})")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--symbols", type=int, default=100)
    parser.add_argument("--snapshots", type=int, default=5000)
    parser.add_argument("--bars", type=int, default=20000)
    parser.add_argument("--users", type=int, default=400)
    parser.add_argument("--crypto-levels", type=int, default=20)
    parser.add_argument("--hft-python", default=os.environ.get("ZIRA_HFT_PYTHON", ""))
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="zira_sim_fut_") as futures_dir, \
            tempfile.TemporaryDirectory(prefix="zira_sim_cry_") as crypto_dir:
        snaps, users = base.make_snapshots(args.symbols, args.snapshots, args.users)
        base.save(futures_dir, "snapshots", snaps)
        base.save(futures_dir, "snapshot_users", users)
        n = len(snaps["symbol"])
        ours = run_engine("bench_futures_snapshot", "universal", 6, snaps, users, args.symbols,
                          FUTURES_SNAP_TYPES, FUTURES_ORDER_TYPES, snapshot_frame, False, True)
        rate = report(f"futures snapshots: {args.symbols} symbols x {args.snapshots}, {base.LEVELS} levels a side, "
                      f"{args.users} user limit orders", n, ours, 2)
        peer(args, futures_dir, n, rate, 2)

        levels, base.LEVELS = base.LEVELS, args.crypto_levels
        try:
            snaps, users = base.make_snapshots(args.symbols, args.snapshots, args.users)
        finally:
            base.LEVELS = levels
        base.save(crypto_dir, "snapshots", snaps)
        base.save(crypto_dir, "snapshot_users", users)
        ours = run_engine("bench_crypto_snapshot", "XCRY", 13, snaps, users, args.symbols, CRYPTO_SNAP_TYPES,
                          CRYPTO_ORDER_TYPES, snapshot_frame, True, True)
        rate = report(f"crypto snapshots: {args.symbols} symbols x {args.snapshots}, {args.crypto_levels} levels a "
                      f"side, DECIMAL128 of scale 8", n, ours, 1)
        peer(args, crypto_dir, n, rate, 1)

        bars, bar_users = base.make_bars(args.symbols, args.bars, args.users)
        n = len(bars["symbol"])
        ours = run_engine("bench_futures_bars", "universal", 7, bars, bar_users, args.symbols, base.BAR_TYPES,
                          base.ORDER_TYPES, bar_frame, False, False)
        report(f"futures minute bars: {args.symbols} symbols x {args.bars}, {args.users} user limit orders", n,
               ours, 3)
        ours = run_engine("bench_crypto_bars", "XCRY", 14, bars, bar_users, args.symbols, CRYPTO_BAR_TYPES,
                          CRYPTO_ORDER_TYPES, bar_frame, True, True)
        report(f"crypto minute bars: {args.symbols} symbols x {args.bars}, DECIMAL128 of scale 8", n, ours, 2)


if __name__ == "__main__":
    sys.exit(main())
