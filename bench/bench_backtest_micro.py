"""Per-call costs of a Python strategy: submitOrder and a bar field read, against plain Python work of
the same shape measured in the same run.

How to run (from the repository root, after building the Python module):

    PYTHONPATH=build/dev/python .venv/bin/python bench/bench_backtest_micro.py [--calls 200000] [--reads 1000000]

submitOrder: a stock minute-bar backtest (matching mode 3: each order fills at once at its limit
price, with its trade-detail row, position and cash) whose onBar sends alternately a buy and a sell
of one symbol (a sell of shares bought the same day is refused: its trade-detail row is written all
the same); the order tuple's timestamp is a numpy.datetime64 (ms or ns), a pandas.Timestamp or a
datetime. The time of the calls is taken inside onBar, so the bar walk is outside it. Peer: the same
loop appending the tuple to a Python list and reading it back into a dict (what a Python backtester's
order intake does at the least).

cancelOrder: the same bars in matching mode 1; onBar sends a limit buy far below the market (it
rests in the simulator) and cancels it by its id, cancelOrder(engine, symbol, ids); only the
cancelOrder calls are timed. The orders carry the first bar's time, so that bar's cancels come at
their orders' own time and are refused (too early): one bar's orders stay uncancelled. Peer: the same loop removing the order's entry from a Python dict of
open orders (what a Python backtester's cancel does at the least).

bar["close"]: onBar of a createBacktester engine (dictionary messages) reads one bar's "close"
repeatedly; peer: the same reads of a Python dict.

It prints microseconds per call and the ratio to the peer (targets: submitOrder at most 2 us,
bar["close"] at most 0.3 us; cancelOrder is reported beside them). It never fails on timing.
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

import _ziraduzuz as m

BT = {name[16:]: getattr(m, name) for name in dir(m) if name.startswith("plugin_backtest_")}
_names = (f"bench_backtest_micro_{i}" for i in itertools.count())
SYMBOL = "600000.XSHG"


def bars(count):
    times = (pd.Timestamp("2023-01-03 09:31") + pd.to_timedelta(np.arange(count), unit="min")).values
    close = np.full(count, 10.0)
    return pd.DataFrame({"symbol": np.full(count, SYMBOL, dtype=object), "tradeTime": times.astype("datetime64[ms]"),
                         "open": close, "low": close * 0.999, "high": close * 1.001, "close": close,
                         "volume": np.full(count, 1000, dtype=np.int64), "upLimitPrice": close * 1.1,
                         "downLimitPrice": close * 0.9})


def config(matching=3):
    return {"startDate": dt.date(2023, 1, 1), "endDate": dt.date(2023, 12, 31), "strategyGroup": "stock",
            "cash": 1e12, "dataType": m.Int(3), "matchingMode": m.Int(matching), "commission": 0.0003, "tax": 0.0}


def time_kinds():
    base = pd.Timestamp("2023-01-03 09:31")
    return {"numpy.datetime64[ms]": np.datetime64(base.value // 1_000_000, "ms"),
            "numpy.datetime64[ns]": np.datetime64(base.value, "ns"), "pandas.Timestamp": base,
            "datetime": base.to_pydatetime()}


def submit_cost(stamp, calls, per_bar=1000):
    """Seconds of `calls` submitOrder calls from onBar, orders alternating buy and sell."""
    submit, spent, made = BT["submitOrder"], [0.0], [0]
    buy = (SYMBOL, stamp, m.Int(5), 10.0, 100, m.Int(1))
    sell = (SYMBOL, stamp, m.Int(5), 10.0, 100, m.Int(3))

    def on_bar(ctx, msg, ind):
        engine = ctx["engine"]
        start = time.perf_counter()
        for _ in range(per_bar // 2):
            submit(engine, buy)
            submit(engine, sell)
        spent[0] += time.perf_counter() - start
        made[0] += per_bar // 2 * 2

    engine = BT["createBacktester"](next(_names), config(), {"onBar": m.FunctionDef(on_bar)}, False)
    BT["appendQuotationMsg"](engine, bars(max(1, calls // per_bar)))
    BT["appendEndMarker"](engine)
    details = BT["getTradeDetails"](engine).to_pandas()
    fills = int((details["orderStatus"] == 1).sum())
    BT["dropBacktestEngine"](engine)
    return spent[0], made[0], fills


def submit_peer(stamp, calls):
    book = []
    buy = (SYMBOL, stamp, 5, 10.0, 100, 1)
    sell = (SYMBOL, stamp, 5, 10.0, 100, 3)
    keys = ("symbol", "timestamp", "orderType", "price", "qty", "direction")
    start = time.perf_counter()
    for _ in range(calls // 2):
        for order in (buy, sell):
            book.append(dict(zip(keys, order)))
    return time.perf_counter() - start


def cancel_cost(calls, per_bar=1000):
    """Seconds of `calls` cancelOrder calls from onBar, each of an order resting in the simulator; the
    order count cancelled in the trade details."""
    submit, cancel, spent, made = BT["submitOrder"], BT["cancelOrder"], [0.0], [0]
    stamp = time_kinds()["numpy.datetime64[ms]"]
    order = (SYMBOL, stamp, m.Int(5), 9.5, 100, m.Int(1))

    def on_bar(ctx, msg, ind):
        engine = ctx["engine"]
        for _ in range(per_bar):
            ids = submit(engine, order)
            start = time.perf_counter()
            cancel(engine, SYMBOL, ids)
            spent[0] += time.perf_counter() - start
        made[0] += per_bar

    engine = BT["createBacktester"](next(_names), config(1), {"onBar": m.FunctionDef(on_bar)}, False)
    BT["appendQuotationMsg"](engine, bars(max(1, calls // per_bar)))
    BT["appendEndMarker"](engine)
    details = BT["getTradeDetails"](engine).to_pandas()
    cancelled = int((details["orderStatus"] == 2).sum())
    BT["dropBacktestEngine"](engine)
    return spent[0], made[0], cancelled


def cancel_peer(calls):
    open_orders = {}
    spent = 0.0
    for i in range(calls):
        open_orders[i] = (SYMBOL, 5.0, 100, 1)
        start = time.perf_counter()
        open_orders.pop(i, None)
        spent += time.perf_counter() - start
    return spent


def read_cost(reads, per_bar=10000):
    spent = [0.0]

    def on_bar(ctx, msg, ind):
        bar = msg[SYMBOL]
        start = time.perf_counter()
        for _ in range(per_bar // 10):
            bar["close"]; bar["close"]; bar["close"]; bar["close"]; bar["close"]
            bar["close"]; bar["close"]; bar["close"]; bar["close"]; bar["close"]
        spent[0] += time.perf_counter() - start

    engine = BT["createBacktester"](next(_names), config(), {"onBar": m.FunctionDef(on_bar)}, False)
    BT["appendQuotationMsg"](engine, bars(max(1, reads // per_bar)))
    BT["appendEndMarker"](engine)
    BT["dropBacktestEngine"](engine)
    return spent[0]


def read_peer(reads):
    bar = {"symbol": SYMBOL, "close": 10.0, "open": 10.0}
    start = time.perf_counter()
    for _ in range(reads // 10):
        bar["close"]; bar["close"]; bar["close"]; bar["close"]; bar["close"]
        bar["close"]; bar["close"]; bar["close"]; bar["close"]; bar["close"]
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=200_000)
    parser.add_argument("--reads", type=int, default=1_000_000)
    args = parser.parse_args()
    m.pn_init([])
    for label, stamp in time_kinds().items():
        spent, calls, fills = submit_cost(stamp, args.calls)
        peer = submit_peer(stamp, calls)
        print(f"submitOrder, timestamp {label:20s} {spent / calls * 1e6:7.2f} us/call  ({fills} of {calls} filled)  "
              f"python peer {peer / calls * 1e6:6.2f} us  ratio {spent / peer:6.1f}  target <= 2 us")
    spent, calls, cancelled = cancel_cost(args.calls // 2)
    peer = cancel_peer(calls)
    print(f"cancelOrder, one resting order by id          {spent / calls * 1e6:7.2f} us/call  ({cancelled} of {calls} "
          f"cancelled)  python peer {peer / calls * 1e6:6.2f} us  ratio {spent / peer:6.1f}")
    spent, peer = read_cost(args.reads), read_peer(args.reads)
    print(f'bar["close"] {spent / args.reads * 1e6:7.3f} us/read  python dict {peer / args.reads * 1e6:6.3f} us  '
          f"ratio {spent / peer:6.1f}  target <= 0.3 us")
    m.pn_uninit()


if __name__ == "__main__":
    sys.exit(main())
