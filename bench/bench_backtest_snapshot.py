"""Level-2 snapshots through a stock backtest (data type 1, matching mode 1), against the same rows
through the simulator alone: the backtest's own cost per row.

How to run (from the repository root, after building the Python module):

    PYTHONPATH=build/dev/python .venv/bin/python bench/bench_backtest_snapshot.py \
        [--symbols 50] [--rounds 20000] [--save-trades DIR]

Data: `symbols` x `rounds` snapshots (50 x 20,000 = 1,000,000 rows by default) with 10 price levels
a side, every symbol once per 3-second round and all rounds' rows at the round's time, 4,800 rounds
a day; one appended table per day. Runs, each with its rows per second and fill count:
(a) an onSnapshot that does nothing; (b) a Python strategy that reads the step's best bid and best
offer of every row (table messages, msgAsTable) and sends an order every 100 rows, alternately a buy
at the best offer and a sell at the best bid of one symbol; (b2) the same strategy with each order a
tick inside the book (a buy under the best bid, a sell over the best offer), so that orders rest and
rows meet them one by one; (c) the matching simulator alone on the same rows, one insert per
appended table, without orders. The ratio of each backtest run's rate to
(c)'s is printed (targets: (a) at least 1,000,000 rows/s, (b) at least 500,000). --save-trades
pickles each run's trade details. It never fails on timing.
"""
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import argparse
import datetime as dt
import itertools
import sys
import time

import numpy as np
import pandas as pd
import pyarrow as pa

import _ziraduzuz as m
from bench_backtest_common import BT, empty_table_simulator, rate_line, timed_feed

_names = (f"bench_backtest_snapshot_{i}" for i in itertools.count())
LEVELS = 10
TICK = 0.01
ROUNDS_PER_DAY = 4800
ORDER_EVERY = 100
SNAP_TYPES = {"symbol": "STRING", "symbolSource": "STRING", "timestamp": "TIMESTAMP", "lastPrice": "DOUBLE",
              "upLimitPrice": "DOUBLE", "downLimitPrice": "DOUBLE", "totalBidQty": "LONG", "totalOfferQty": "LONG",
              "bidPrice": "DOUBLE[]", "bidQty": "LONG[]", "offerPrice": "DOUBLE[]", "offerQty": "LONG[]"}


def lists(values):
    """Rows of a 2-D array as an Arrow list column."""
    flat = pa.array(values.reshape(-1))
    offsets = pa.array(np.arange(0, values.shape[0] * values.shape[1] + 1, values.shape[1], dtype=np.int32))
    return pd.Series(pa.ListArray.from_arrays(offsets, flat), dtype=pd.ArrowDtype(pa.list_(flat.type)))


def make_days(symbols, rounds, seed=7):
    """One table per day; all symbols of a round share its time."""
    rng = np.random.default_rng(seed)
    names = np.array([f"{600000 + i}.XSHG" for i in range(symbols)], dtype=object)
    walk = rng.integers(-1, 2, size=(rounds, symbols)).cumsum(axis=0) + (1000 + 10 * np.arange(symbols))[None, :]
    dates = pd.bdate_range("2024-01-02", periods=(rounds + ROUNDS_PER_DAY - 1) // ROUNDS_PER_DAY)
    tables = []
    for d, day in enumerate(dates):
        first, last = d * ROUNDS_PER_DAY, min(rounds, (d + 1) * ROUNDS_PER_DAY)
        k = last - first
        n = k * symbols
        times = (day + pd.Timedelta(hours=9, minutes=30)).value // 1_000_000 + 3000 * np.arange(1, k + 1)
        best_bid = walk[first:last].reshape(-1)
        bid_px = np.round((best_bid[:, None] - np.arange(LEVELS)[None, :]) * TICK, 2)
        offer_px = np.round((best_bid[:, None] + 1 + np.arange(LEVELS)[None, :]) * TICK, 2)
        bid_qty = rng.integers(1, 50, size=(n, LEVELS)).astype(np.int64) * 100
        offer_qty = rng.integers(1, 50, size=(n, LEVELS)).astype(np.int64) * 100
        frame = pd.DataFrame({
            "symbol": np.tile(names, k), "symbolSource": np.full(n, "XSHG", dtype=object),
            "timestamp": np.repeat(times, symbols).astype("datetime64[ms]"), "lastPrice": bid_px[:, 0],
            "upLimitPrice": bid_px[:, 0] * 1.1, "downLimitPrice": bid_px[:, 0] * 0.9,
            "totalBidQty": bid_qty.sum(axis=1), "totalOfferQty": offer_qty.sum(axis=1),
            "bidPrice": lists(bid_px), "bidQty": lists(bid_qty), "offerPrice": lists(offer_px),
            "offerQty": lists(offer_qty)})
        tables.append(m.Table.from_pandas(frame, types=SNAP_TYPES))
    return tables


def config():
    return {"startDate": dt.date(2024, 1, 1), "endDate": dt.date(2024, 12, 31), "strategyGroup": "stock",
            "cash": 1e9, "dataType": m.Int(1), "matchingMode": m.Int(1), "commission": 0.0003, "tax": 0.0,
            "msgAsTable": True}


class Alternator:
    """An order every ORDER_EVERY rows: a buy at the best offer, then a sell at the best bid, of
    symbols in turn; with `inside` ticks, a buy that many ticks under the best bid and a sell that many
    over the best offer, which rest until the book moves to them."""

    def __init__(self, inside=0):
        self.rows, self.sent, self.inside = 0, 0, inside

    def due(self, rows):
        self.rows += rows
        count = self.rows // ORDER_EVERY
        self.rows -= count * ORDER_EVERY
        return count

    def order(self, symbols, times, bid, offer):
        k = self.sent
        self.sent += 1
        i = (k // 2) % len(symbols)
        if k % 2 == 0:
            price = float(offer[i]) if not self.inside else round(float(bid[i]) - self.inside * TICK, 2)
            return symbols[i], times[i], 5, price, 100, 1
        price = float(bid[i]) if not self.inside else round(float(offer[i]) + self.inside * TICK, 2)
        return symbols[i], times[i], 5, price, 100, 3


def run_idle(tables, save):
    nothing = m.FunctionDef(lambda ctx, x: None)
    idle = m.FunctionDef(lambda ctx, msg, ind: None)
    engine = BT["createBacktestEngine"](next(_names), config(), None, m.FunctionDef(lambda ctx: None),
                                        m.FunctionDef(lambda ctx: None), None, idle, nothing, nothing,
                                        m.FunctionDef(lambda ctx: None), m.FunctionDef(lambda ctx: None))
    return feed(engine, tables, save, "idle")


def run_strategy(tables, save, inside=0, label="strategy"):
    submit, alt = BT["submitOrder"], Alternator(inside)

    def on_snapshot(ctx, msg, ind):
        count = alt.due(len(msg))
        if not count:
            return
        bid, offer = best_levels(msg)
        symbols, times = msg["symbol"].to_list(), msg["timestamp"].to_numpy()
        engine = ctx["engine"]
        for _ in range(count):
            symbol, stamp, kind, price, qty, side = alt.order(symbols, times, bid, offer)
            submit(engine, (symbol, stamp, m.Int(kind), price, qty, m.Int(side)))

    nothing = m.FunctionDef(lambda ctx, x: None)
    engine = BT["createBacktestEngine"](next(_names), config(), None, m.FunctionDef(lambda ctx: None),
                                        m.FunctionDef(lambda ctx: None), None, m.FunctionDef(on_snapshot), nothing,
                                        nothing, m.FunctionDef(lambda ctx: None), m.FunctionDef(lambda ctx: None))
    return feed(engine, tables, save, label)


def run_resting(tables, save):
    return run_strategy(tables, save, inside=1, label="resting")


def best_levels(msg):
    """The best bid and offer of each row of a step's table (array columns: a NumPy array per row)."""
    return [row[0] for row in msg["bidPrice"].to_numpy()], [row[0] for row in msg["offerPrice"].to_numpy()]


def feed(engine, tables, save, label):
    elapsed, details = timed_feed(engine, tables)
    if save:
        details.to_pickle(os.path.join(save, f"snapshot_{label}.pkl"))
    return elapsed, int((details["orderStatus"].isin([0, 1])).sum())


def run_simulator(tables):
    order_types = {"symbol": "STRING", "timestamp": "TIMESTAMP", "orderType": "INT", "price": "DOUBLE",
                   "orderQty": "LONG", "direction": "INT", "orderId": "LONG"}
    detail_types = {"orderId": "LONG", "symbol": "STRING", "direction": "INT", "sendTime": "TIMESTAMP",
                    "orderPrice": "DOUBLE", "orderQty": "LONG", "tradeTime": "TIMESTAMP", "tradePrice": "DOUBLE",
                    "tradeQty": "LONG", "orderStatus": "INT", "sysReceiveTime": "NANOTIMESTAMP"}
    sim = empty_table_simulator(next(_names), "XSHG", 1.0, SNAP_TYPES, order_types, detail_types)
    start = time.perf_counter()
    for table in tables:
        sim.insert_market(table)
    elapsed = time.perf_counter() - start
    sim.drop()
    return elapsed


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--symbols", type=int, default=50)
    parser.add_argument("--rounds", type=int, default=20_000)
    parser.add_argument("--save-trades", default=None, help="directory for pickles of each run's trade details")
    args = parser.parse_args()
    m.pn_init([])
    tables = make_days(args.symbols, args.rounds)
    rows = args.symbols * args.rounds
    print(f"{rows:,} snapshot rows ({args.symbols} symbols x {args.rounds} rounds, {LEVELS} levels a side)")
    rates = {}
    for label, fn, target in (("(a) onSnapshot doing nothing", run_idle, 1_000_000),
                              ("(b) python strategy, best bid/offer", run_strategy, 500_000),
                              ("(b2) the same, orders resting", run_resting, None)):
        elapsed, fills = fn(tables, args.save_trades)
        rates[label] = rows / elapsed
        goal = f"  target {target:,} rows/s" if target else ""
        print(f"{rate_line(label, 38, elapsed, rows, 'rows/s')}  fills {fills}{goal}")
    elapsed = run_simulator(tables)
    peer = rows / elapsed
    print(rate_line("(c) simulator alone", 38, elapsed, rows, "rows/s"))
    for label, rate in rates.items():
        print(f"ratio {label} / simulator alone: {rate / peer:.2f}")
    m.pn_uninit()


if __name__ == "__main__":
    sys.exit(main())
