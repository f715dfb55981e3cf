"""Futures backtest on one-minute bars: the engine against backtrader on the same bars.

How to run (from the repository root, after building the Python module):

    PYTHONPATH=build/dev/python .venv/bin/python bench/bench_backtest_futures.py \
        [--symbols 20] [--days 250] [--bars 240] [--backtrader-python /path/to/venv/bin/python]

Data: `symbols` x `days` x `bars` one-minute bars (20 x 250 x 240 = 1,200,000 rows by
default), a seeded random walk, fed to the engine one trading day per append.
Contracts: multiplier 10, margin ratio 0.1, commission 2.5 per contract.
Strategy: a moving-average cross per contract, computed in the Python onBar from the step's
bars (a table per step, msgAsTable): buy 1 lot at market when MA(5) crosses above MA(20)
and nothing is held, sell it when it crosses below; matching mode 1, so orders rest in the
simulator's futures bar matcher and fill against the next bars.

Runs: (a) the futures engine; (s) the stock engine with the same Python strategy on the same
bars (lots of 100 shares, commission 0.0003), for the per-bar cost of the two engines;
(c) backtrader on the same bars with a futures commission scheme (per-lot commission,
margin, multiplier), in its own virtual environment given by --backtrader-python
(pip install backtrader pandas there); the bars go to it through a temporary CSV file and
its time excludes reading them. Each run prints bar events per second and its fill count,
then the ratios (target: (a) at least 20x (c), and (a) no slower per bar than (s)).
--save-trades DIR pickles the trade details of (a) and (s) (to compare fills across versions).
It never fails on timing.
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
from bench_backtest_common import (BT, MovingCross, bar_engine, futures_reference, minute_walks, rate_line,
                                   run_peer_script, timed_feed)

_names = (f"bench_backtest_futures_{i}" for i in itertools.count())


def make_days(symbols, days, bars, seed=7):
    rng = np.random.default_rng(seed)
    syms = np.array([f"rb{2405 + i}" for i in range(symbols)], dtype=object)
    frames = []
    for d, times, path in minute_walks(rng, np.full(symbols, 3500.0), days, bars):
        close = np.round(path.reshape(-1))
        frames.append(pd.DataFrame({
            "symbol": np.tile(syms, bars), "symbolSource": "SHFE", "tradeTime": times,
            "tradingDay": np.full(close.size, np.datetime64(d.date(), "D")), "open": close, "low": close - 1,
            "high": close + 1, "close": close, "volume": np.full(close.size, 100000, dtype=np.int64),
            "upLimitPrice": close * 1.1, "downLimitPrice": close * 0.9}))
    return frames, list(syms)


def futures_table(frame):
    return m.Table.from_pandas(frame, types={"tradingDay": "DATE"})


def stock_frame(frame):
    return frame.drop(columns=["symbolSource", "tradingDay"])


def lot_cross(lot, close_direction):
    """Buys `lot` at market when MA(5) crosses above MA(20) and nothing is held; closes it when it crosses below."""
    held = set()

    def orders(sym, above, close):
        if above and sym not in held:
            held.add(sym)
            return [(0, 0.0, lot, 1)]
        if not above and sym in held:
            held.discard(sym)
            return [(0, 0.0, lot, close_direction)]
        return []
    return MovingCross(orders)


def nine_fields(submit):
    """Futures orders carry symbolSource, stopPrice and timeInForce besides the six stock fields."""
    def submit_futures(engine, order):
        sym, t, kind, price, qty, direction = order
        submit(engine, (sym, "SHFE", t, kind, price, 0.0, qty, direction, m.Int(0)))
    return submit_futures


SAVE_DIR = None


def run_engine(frames, cfg, reference_table, lot, close_direction, to_table, submit=None):
    state = lot_cross(lot, close_direction)
    submit = submit or BT["submitOrder"]

    def on_bar(ctx, msg, ind):
        state.on_bar(submit, ctx["engine"], msg)

    engine = bar_engine(next(_names), dict(cfg, msgAsTable=True), reference_table, on_bar)
    elapsed, details = timed_feed(engine, [to_table(f) for f in frames])
    if SAVE_DIR:
        details.to_pickle(os.path.join(SAVE_DIR, f"bars_{cfg['strategyGroup']}.pkl"))
    return elapsed, int((details["orderStatus"] == 1).sum())


def run_futures(frames, symbols):
    cfg = {"startDate": dt.date(2023, 1, 1), "endDate": dt.date(2023, 12, 31), "strategyGroup": "futures",
           "cash": 1e8, "dataType": m.Int(3), "matchingMode": m.Int(1)}
    return run_engine(frames, cfg, futures_reference(symbols, 1.0), 1, 3, futures_table,
                      nine_fields(BT["submitOrder"]))


def run_stock(frames, symbols):
    cfg = {"startDate": dt.date(2023, 1, 1), "endDate": dt.date(2023, 12, 31), "strategyGroup": "stock",
           "cash": 1e9, "dataType": m.Int(3), "matchingMode": m.Int(1), "commission": 0.0003, "tax": 0.0}
    return run_engine(frames, cfg, None, 100, 3, stock_frame)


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
                    self.buy(data=d, size=1)
                elif c < 0 and held > 0:
                    self.sell(data=d, size=held)

    cerebro = bt.Cerebro(stdstats=False)
    cerebro.addstrategy(Cross)
    cerebro.broker.setcash(1e8)
    # futures: a fixed commission per lot, a margin per lot and the contract multiplier
    cerebro.broker.setcommission(commission=2.5, margin=3500.0, mult=10.0)
    for sym, part in data.groupby("symbol", sort=True):
        feed = bt.feeds.PandasData(dataname=part.set_index("tradeTime"), open="open", high="high", low="low",
                                   close="close", volume="volume", openinterest=None, timeframe=bt.TimeFrame.Minutes)
        cerebro.adddata(feed, name=sym)
    start = time.perf_counter()
    result = cerebro.run()
    elapsed = time.perf_counter() - start
    print(elapsed, result[0].fills)
""")


def run_backtrader(python, frames, source=BACKTRADER):
    bars = pd.concat(frames)[["symbol", "tradeTime", "open", "high", "low", "close", "volume"]]
    elapsed, trades = run_peer_script(python, source, bars)[-2:]
    return float(elapsed), int(trades)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--symbols", type=int, default=20)
    parser.add_argument("--days", type=int, default=250)
    parser.add_argument("--bars", type=int, default=240)
    parser.add_argument("--backtrader-python", default=None,
                        help="python of a virtual environment with backtrader installed")
    parser.add_argument("--save-trades", default=None, help="directory for pickles of each engine run's trade details")
    args = parser.parse_args()
    global SAVE_DIR
    SAVE_DIR = args.save_trades
    m.pn_init([])
    frames, symbols = make_days(args.symbols, args.days, args.bars)
    rows = sum(len(f) for f in frames)
    print(f"{rows:,} bar rows ({args.symbols} contracts x {args.days} days x {args.bars} bars)")
    rates = {}
    for label, fn in (("(a) futures engine, python callbacks", run_futures),
                      ("(s) stock engine, same strategy", run_stock)):
        elapsed, trades = fn(frames, symbols)
        rates[label] = rows / elapsed
        print(f"{rate_line(label, 40, elapsed, rows)}  fills {trades}")
    futures, stock = rates["(a) futures engine, python callbacks"], rates["(s) stock engine, same strategy"]
    print(f"ratio (a) / (s): {futures / stock:.2f}")
    if args.backtrader_python:
        elapsed, trades = run_backtrader(args.backtrader_python, frames)
        peer = rows / elapsed
        print(f"{rate_line('(c) backtrader, futures commission', 40, elapsed, rows)}  fills {trades}")
        print(f"ratio (a) / backtrader: {futures / peer:.2f}")
    else:
        print("backtrader not run: give --backtrader-python")
    m.pn_uninit()


if __name__ == "__main__":
    sys.exit(main())
