"""What feeding the matching simulator costs a backtest per snapshot row, stock against futures.

How to run (from the repository root, after building the Python module):

    PYTHONPATH=build/dev/python .venv/bin/python bench/bench_backtest_feed.py \
        [--symbols 20] [--rounds 4800] [--repeat 3]

Data: `symbols` x `rounds` level-2 snapshots with 10 price levels a side (20 x 4,800 = 96,000 rows,
one trading day), every symbol once per 3-second round; the stock and the futures engine get the same
prices and quantities (the futures rows add their trade date and the day's high and low).
Runs: an onSnapshot that does nothing and sends no order, in matching mode 1 (rows go to the
simulator) and mode 3 (they do not), for each engine. The simulator feed's cost per row is the mode 1
time less the mode 3 time; the futures/stock ratio of those costs is printed (target: at most 1.5).
The check of the market rows (a null time or trading day, a price or limit out of range, refused
before any row is walked) is timed alone: an append refused at the table's last row less one refused
at row 0 (a null time), the rate in bytes of the columns it reads as NumPy holds them. Its peer is
NumPy testing the same columns in this process (prices >= 0 and <= 1e10 or NaN, times not null);
target: the check's time at most 1.5 times NumPy's.
Each figure is the median of `repeat` runs. It never fails on timing.
"""
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import argparse
import datetime as dt
import itertools
import statistics
import time

import numpy as np
import pandas as pd
import pyarrow as pa

import _ziraduzuz as m
from bench_backtest_common import BT, futures_reference, timed_feed
from bench_backtest_snapshot import LEVELS, SNAP_TYPES, TICK, lists

_names = (f"bench_backtest_feed_{i}" for i in itertools.count())
DAY = pd.Timestamp("2024-01-02")


def make_frame(symbols, rounds, seed=7):
    rng = np.random.default_rng(seed)
    walk = rng.integers(-1, 2, size=(rounds, symbols)).cumsum(axis=0) + (1000 + 10 * np.arange(symbols))[None, :]
    n = rounds * symbols
    times = (DAY + pd.Timedelta(hours=9, minutes=30)).value // 1_000_000 + 3000 * np.arange(1, rounds + 1)
    best_bid = walk.reshape(-1)
    bid_px = np.round((best_bid[:, None] - np.arange(LEVELS)[None, :]) * TICK, 2)
    offer_px = np.round((best_bid[:, None] + 1 + np.arange(LEVELS)[None, :]) * TICK, 2)
    bid_qty = rng.integers(1, 50, size=(n, LEVELS)).astype(np.int64)
    offer_qty = rng.integers(1, 50, size=(n, LEVELS)).astype(np.int64)
    return pd.DataFrame({
        "index": np.tile(np.arange(symbols), rounds),
        "timestamp": np.repeat(times, symbols).astype("datetime64[ms]"), "lastPrice": bid_px[:, 0],
        "upLimitPrice": bid_px[:, 0] * 1.1, "downLimitPrice": bid_px[:, 0] * 0.9,
        "totalBidQty": bid_qty.sum(axis=1), "totalOfferQty": offer_qty.sum(axis=1),
        "bidPrice": lists(bid_px), "bidQty": lists(bid_qty), "offerPrice": lists(offer_px),
        "offerQty": lists(offer_qty)})


def stock_frame(frame):
    names = np.array([f"{600000 + i}.XSHG" for i in range(frame["index"].max() + 1)], dtype=object)
    out = frame.drop(columns=["index"])
    out.insert(0, "symbolSource", "XSHG")
    out.insert(0, "symbol", names[frame["index"].to_numpy()])
    return out, SNAP_TYPES


def futures_symbols(count):
    return [f"rb{2405 + i}" for i in range(count)]


def futures_frame(frame):
    names = np.array(futures_symbols(frame["index"].max() + 1), dtype=object)
    out = frame.drop(columns=["index"])
    out.insert(0, "symbol", names[frame["index"].to_numpy()])
    out.insert(1, "symbolSource", "SHFE")
    out.insert(3, "tradingDay", np.full(len(out), np.datetime64(DAY.date(), "D")))
    out["highPrice"] = out["lastPrice"] + 1
    out["lowPrice"] = out["lastPrice"] - 1
    types = dict(SNAP_TYPES, tradingDay="DATE", highPrice="DOUBLE", lowPrice="DOUBLE")
    return out, types


# What the market-row check reads of these layouts: the time, the trading day, the prices and limits.
TIME_COLUMNS = ("timestamp", "tradingDay")
PRICE_COLUMNS = ("lastPrice", "upLimitPrice", "downLimitPrice", "highPrice", "lowPrice", "bidPrice", "offerPrice")


def checked_arrays(out):
    """The columns of the frame `out` the check reads, as NumPy arrays (arrays of levels flattened)."""
    times = [out[c].to_numpy() for c in TIME_COLUMNS if c in out]
    prices = [pa.Array.from_pandas(out[c]).flatten().to_numpy() if isinstance(out[c].dtype, pd.ArrowDtype)
              else out[c].to_numpy() for c in PRICE_COLUMNS if c in out]
    return times, prices


def numpy_check(times, prices):
    """NumPy's form of the check: no time is null and every price is in [0, 1e10] or NaN."""
    fine = all(not np.isnat(t).any() for t in times)
    for p in prices:
        fine &= bool((((p >= 0) & (p <= 1e10)) | np.isnan(p)).all())
    return fine


def faulty(out, types, row):
    """The table of `out` refused at `row`: its last row by a negative price, row 0 by a null time."""
    out = out.copy()
    if row == 0:
        out.loc[0, "timestamp"] = pd.NaT
    else:
        out.loc[row, "lastPrice"] = -1.0
    return m.Table.from_pandas(out, types=types)


def run(group, mode, table, reference):
    cfg = {"startDate": dt.date(2024, 1, 1), "endDate": dt.date(2024, 12, 31), "strategyGroup": group,
           "cash": 1e9, "dataType": m.Int(1), "matchingMode": m.Int(mode), "msgAsTable": True}
    if group == "stock":
        cfg.update(commission=0.0003, tax=0.0)
    nothing = m.FunctionDef(lambda ctx, x: None)
    idle = m.FunctionDef(lambda ctx, msg, ind: None)
    engine = BT["createBacktestEngine"](next(_names), cfg, reference, m.FunctionDef(lambda ctx: None),
                                        m.FunctionDef(lambda ctx: None), None, idle, nothing, nothing,
                                        m.FunctionDef(lambda ctx: None), m.FunctionDef(lambda ctx: None))
    elapsed, details = timed_feed(engine, [table])
    assert len(details) == 0
    return elapsed


def refused(group, table, reference):
    """Seconds an append of `table` takes to be refused in matching mode 3."""
    cfg = {"startDate": dt.date(2024, 1, 1), "endDate": dt.date(2024, 12, 31), "strategyGroup": group,
           "cash": 1e9, "dataType": m.Int(1), "matchingMode": m.Int(3), "msgAsTable": True}
    nothing = m.FunctionDef(lambda ctx, x: None)
    idle = m.FunctionDef(lambda ctx, msg, ind: None)
    engine = BT["createBacktestEngine"](next(_names), cfg, reference, m.FunctionDef(lambda ctx: None),
                                        m.FunctionDef(lambda ctx: None), None, idle, nothing, nothing,
                                        m.FunctionDef(lambda ctx: None), m.FunctionDef(lambda ctx: None))
    start = time.perf_counter()
    try:
        BT["appendQuotationMsg"](engine, table)
        raise AssertionError("the faulty table was taken")
    except RuntimeError as e:
        elapsed = time.perf_counter() - start
        assert str(e).startswith("[PLUGIN::BACKTEST] row "), e
    BT["dropBacktestEngine"](engine)
    return elapsed


def scan_rates(group, out, types, reference, repeat):
    """The check's seconds over the whole table and NumPy's over the same columns, medians of `repeat`."""
    last, first = faulty(out, types, len(out) - 1), faulty(out, types, 0)
    times, prices = checked_arrays(out)
    check, peer = [], []
    refused(group, last, reference), numpy_check(times, prices)  # the first touch of either is not timed
    for _ in range(repeat):
        check.append(refused(group, last, reference) - refused(group, first, reference))
        start = time.perf_counter()
        assert numpy_check(times, prices)
        peer.append(time.perf_counter() - start)
    size = sum(a.nbytes for a in times + prices)
    return size, statistics.median(check), statistics.median(peer)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--symbols", type=int, default=20)
    parser.add_argument("--rounds", type=int, default=4800)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    m.pn_init([])
    frame = make_frame(args.symbols, args.rounds)
    rows = len(frame)
    frames = {"stock": (*stock_frame(frame), None),
              "futures": (*futures_frame(frame), futures_reference(futures_symbols(args.symbols), 0.01))}
    cost = {}
    for group, (out, types, reference) in frames.items():
        size, check, peer = scan_rates(group, out, types, reference, args.repeat)
        print(f"{group:8s} row check {size / check / 1e9:6.2f} GB/s  NumPy {size / peer / 1e9:6.2f} GB/s  "
              f"({size / rows:.0f} bytes/row)  check/NumPy time {check / peer:.2f} (target <= 1.5)")
    for group, (out, types, reference) in frames.items():
        table = m.Table.from_pandas(out, types=types)
        times = {mode: [] for mode in (1, 3)}
        for _ in range(args.repeat):
            for mode in (1, 3):
                times[mode].append(run(group, mode, table, reference))
        mode1, mode3 = statistics.median(times[1]), statistics.median(times[3])
        cost[group] = (mode1 - mode3) / rows
        print(f"{group:8s} mode 1 {rows / mode1:12,.0f} rows/s  mode 3 {rows / mode3:12,.0f} rows/s  "
              f"feed {cost[group] * 1e6:7.3f} us/row")
    ratio = cost["futures"] / cost["stock"] if cost["stock"] > 0 else float("inf")
    print(f"futures/stock feed cost per row: {ratio:.2f} (target <= 1.5)")


if __name__ == "__main__":
    main()
