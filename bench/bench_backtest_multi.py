"""Multi-asset backtest on one-minute bars: stocks and futures of one strategy against backtrader.

How to run (from the repository root, after building the Python module):

    PYTHONPATH=build/dev/python .venv/bin/python bench/bench_backtest_multi.py \\
        [--stocks 10] [--futures 10] [--days 250] [--bars 240] [--backtrader-python /path/to/venv/bin/python]

Data: (`stocks` + `futures`) x `days` x `bars` one-minute bars (20 x 250 x 240 = 1,200,000 rows by
default), a seeded random walk per instrument, fed to the engine one trading day per append as one
table of both accounts (assetType 0 stock, 1 futures).
Accounts: a stock account (commission 0.0003 of the value) and a futures account (multiplier 10,
margin ratio 0.1, commission 2.5 per contract), separate cash.
Strategy: a moving-average cross per instrument in the Python onBar, from the step's bars of both
accounts (a dictionary of bars by symbol, the form a multi-asset strategy gets): buy (100 shares or 1
lot) at market when MA(5) crosses above MA(20) and nothing is held, sell it when it crosses below;
matching mode 1, so orders rest in each account's simulator and fill against the next bars.

Runs: (a) the multi-asset engine; (c) backtrader on the same bars with a stock commission scheme
(a percentage) for the stocks and a futures commission scheme (per-lot commission, margin,
multiplier) for the contracts, in its own virtual environment given by --backtrader-python
(pip install backtrader pandas there); the bars go to it through a temporary CSV file and its time
excludes reading them. Each run prints bar events per second and its fill count, then the ratio
(target: (a) at least 15x (c)). It never fails on timing.
"""
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # idle BLAS threads would spin beside the runs

import argparse
import datetime as dt
import itertools
import sys
import textwrap

import numpy as np
import pandas as pd

import _ziraduzuz as m
from bench_backtest_common import BT, bar_engine, futures_reference, minute_walks, rate_line, timed_feed
from bench_backtest_futures import lot_cross, run_backtrader

_names = (f"bench_backtest_multi_{i}" for i in itertools.count())


def make_days(stocks, futures, days, bars, seed=11):
    rng = np.random.default_rng(seed)
    stock_syms = [f"{600000 + i:06d}.XSHG" for i in range(stocks)]
    futures_syms = [f"rb{2405 + i}" for i in range(futures)]
    syms = np.array(stock_syms + futures_syms, dtype=object)
    kinds = np.array([0] * stocks + [1] * futures, dtype=np.int32)
    price = np.array([10.0] * stocks + [3500.0] * futures)
    ticks = np.array([0.01] * stocks + [1.0] * futures)
    frames = []
    for d, times, path in minute_walks(rng, price, days, bars):
        close = (np.round(path / ticks) * ticks).reshape(-1)
        tick = np.tile(ticks, bars)
        frames.append(pd.DataFrame({
            "symbol": np.tile(syms, bars), "symbolSource": "X", "tradeTime": times,
            "tradingDay": np.full(close.size, np.datetime64(d.date(), "D")), "open": close, "low": close - tick,
            "high": close + tick, "close": close, "volume": np.full(close.size, 100000, dtype=np.int64),
            "upLimitPrice": close * 1.1, "downLimitPrice": close * 0.9, "assetType": np.tile(kinds, bars)}))
    return frames, stock_syms, futures_syms


def run_multi(frames, futures_syms):
    lots = {}
    cross = lot_cross(1, 3)

    def submit(engine, order):
        sym, t, kind, price, lot, direction = order
        qty = lots.get(sym, 100)
        engine_order = (sym, "X", t, kind, price, None, None, qty, direction, None, None, None)
        BT["submitOrder"](engine, engine_order)

    for s in futures_syms:
        lots[s] = 1

    def on_bar(ctx, msg, ind):
        cross.on_bar(submit, ctx["engine"], msg)

    cfg = {"startDate": dt.date(2023, 1, 1), "endDate": dt.date(2023, 12, 31), "strategyGroup": "multiAsset",
           "cash": {"stock": 1e9, "futures": 1e8}, "dataType": m.Int(3), "matchingMode": m.Int(1),
           "commission": 0.0003, "tax": 0.0}
    engine = bar_engine(next(_names), cfg, futures_reference(futures_syms, 1.0), on_bar)
    elapsed, details = timed_feed(engine, [{"multiAsset": m.Table.from_pandas(f, types={"tradingDay": "DATE"})}
                                           for f in frames])
    return elapsed, int((details["orderStatus"] == 1).sum())


BACKTRADER = textwrap.dedent("""
    import sys, time
    import backtrader as bt
    import pandas as pd
    data = pd.read_csv(sys.argv[1], parse_dates=["tradeTime"])

    class Cross(bt.Strategy):
        fills = 0

        def notify_order(self, order):
            if order.status == order.Completed:
                Cross.fills += 1

        def __init__(self):
            self.cross = {d._name: bt.ind.CrossOver(bt.ind.SMA(d.close, period=5), bt.ind.SMA(d.close, period=20))
                          for d in self.datas}

        def next(self):
            for d in self.datas:
                c = self.cross[d._name][0]
                held = self.getposition(d).size
                if c > 0 and held == 0:
                    self.buy(data=d, size=1 if d._name.startswith("rb") else 100)
                elif c < 0 and held > 0:
                    self.sell(data=d, size=held)

    cerebro = bt.Cerebro(stdstats=False)
    cerebro.addstrategy(Cross)
    cerebro.broker.setcash(1.1e9)
    for sym, part in data.groupby("symbol", sort=True):
        feed = bt.feeds.PandasData(dataname=part.set_index("tradeTime"), open="open", high="high", low="low",
                                   close="close", volume="volume", openinterest=None, timeframe=bt.TimeFrame.Minutes)
        cerebro.adddata(feed, name=sym)
        if sym.startswith("rb"):
            # futures: a fixed commission per lot, a margin per lot and the contract multiplier
            cerebro.broker.setcommission(commission=2.5, margin=3500.0, mult=10.0, name=sym)
        else:
            # stocks: a percentage of the traded value
            cerebro.broker.setcommission(commission=0.0003, stocklike=True, name=sym)
    start = time.perf_counter()
    result = cerebro.run()
    elapsed = time.perf_counter() - start
    print(elapsed, result[0].fills)
""")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--stocks", type=int, default=10)
    parser.add_argument("--futures", type=int, default=10)
    parser.add_argument("--days", type=int, default=250)
    parser.add_argument("--bars", type=int, default=240)
    parser.add_argument("--backtrader-python", default=None,
                        help="python of a virtual environment with backtrader installed")
    args = parser.parse_args()
    m.pn_init([])
    frames, stock_syms, futures_syms = make_days(args.stocks, args.futures, args.days, args.bars)
    rows = sum(len(f) for f in frames)
    print(f"{rows:,} bar rows ({args.stocks} stocks + {args.futures} contracts x {args.days} days x {args.bars} bars)")
    elapsed, trades = run_multi(frames, futures_syms)
    rate = rows / elapsed
    print(f"{rate_line('(a) multi-asset engine, python callbacks', 42, elapsed, rows)}  fills {trades}")
    if args.backtrader_python:
        elapsed, trades = run_backtrader(args.backtrader_python, frames, BACKTRADER)
        peer = rows / elapsed
        print(f"{rate_line('(c) backtrader, stock and futures schemes', 42, elapsed, rows)}  fills {trades}")
        print(f"ratio (a) / backtrader: {rate / peer:.2f}")
    else:
        print("backtrader not run: give --backtrader-python")
    m.pn_uninit()


if __name__ == "__main__":
    sys.exit(main())
