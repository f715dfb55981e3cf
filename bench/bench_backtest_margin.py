"""Securities-credit backtest on daily bars: margin buys and short sales from a Python strategy,
against the stock engine running the same signals on the same bars.

How to run (from the repository root, after building the Python module):

    PYTHONPATH=build/dev/python .venv/bin/python bench/bench_backtest_margin.py [--symbols 500] [--days 250]

Data: `symbols` x `days` daily bars (500 x 250 = 125,000 rows by default), a seeded random walk, fed
one trading day per append; the securities-credit reference holds a row per symbol and day.
Strategy: a moving-average cross per symbol (MA(5) against MA(20) of the daily closes), computed in
the Python onBar from the step's bars (a table per step, msgAsTable). In the securities-credit
engine a cross above repays a short sale by buying (direction 8) and buys 100 shares on margin
(direction 3); a cross below sells the margin-bought shares to repay (direction 6) and sells 100
borrowed shares short (direction 4, a limit order at the close). Every order is a limit order at
the close, filled at once (matching mode 3), so both engines trade on every signal.

Runs: (m) the securities-credit engine; (s) the stock engine on the same bars with the same
signals, buying (direction 1) and selling (direction 3) 100 shares; each prints bar events per
second, its fill count and the seconds its creation took (the securities-credit engine reads its
reference rows then), then the ratio (m) / (s): the cost of the credit account's books per
bar against the stock account's. It never fails on timing.
--save-trades DIR pickles the securities-credit run's trade details, daily portfolio rows and daily
positions (to compare results across versions).
"""
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # idle BLAS threads would spin beside the runs

import argparse
import datetime as dt
import itertools
import sys
import time

import numpy as np
import pandas as pd

import _ziraduzuz as m
from bench_backtest_common import BT, MovingCross, bar_engine, rate_line, timed_feed

_names = (f"bench_backtest_margin_{i}" for i in itertools.count())
LOT = 100


def make_days(symbols, days, seed=11):
    rng = np.random.default_rng(seed)
    syms = np.array([f"{600000 + i:06d}.XSHG" for i in range(symbols)], dtype=object)
    dates = pd.bdate_range("2023-01-03", periods=days)
    price = np.full(symbols, 10.0)
    frames = []
    for d in dates:
        price = np.round(price * np.exp(rng.normal(0, 0.02, symbols)), 2)
        frames.append(pd.DataFrame({
            "symbol": syms, "tradeTime": np.full(symbols, np.datetime64(d + pd.Timedelta(hours=15), "ms")),
            "open": price, "low": price, "high": price, "close": price,
            "volume": np.full(symbols, 10_000_000, dtype=np.int64),
            "upLimitPrice": np.round(price * 1.1, 2), "downLimitPrice": np.round(price * 0.9, 2)}))
    return frames, list(syms), [d.date() for d in dates]


def reference(symbols, dates):
    n = len(symbols) * len(dates)
    frame = pd.DataFrame({
        "symbol": pd.Series(np.repeat(np.array(symbols, dtype=object), len(dates)), dtype=object),
        "tradeDate": np.tile(np.array(dates, dtype="datetime64[D]"), len(symbols)),
        "symbolSource": pd.Series(["XSHG"] * n, dtype=object), "securityRating": pd.Series(["A"] * n, dtype=object),
        "marginable": np.ones(n, dtype=bool), "conversionRatio": np.full(n, 0.7), "tradingMargin": np.full(n, 0.5),
        "lendingMargin": np.full(n, 0.5), "eligibleForMarginTrading": np.ones(n, dtype=bool),
        "eligibleForLending": np.ones(n, dtype=bool)})
    return m.Table.from_pandas(frame, types={"tradeDate": "DATE"})


def limits(close, directions):
    """Limit orders of LOT shares at the close, one per direction."""
    return [(5, close, LOT, d) for d in directions]


def credit_orders():
    held = {}  # symbol -> "long" (bought on margin) or "short" (sold short)

    def orders(sym, above, close):
        side = held.get(sym)
        if above:
            held[sym] = "long"
            return limits(close, [8, 3] if side == "short" else [3])
        held[sym] = "short"
        return limits(close, [6, 4] if side == "long" else [4])
    return orders


def stock_orders():
    held = set()

    def orders(sym, above, close):
        if above and sym not in held:
            held.add(sym)
            return limits(close, [1])
        if not above and sym in held:
            held.discard(sym)
            return limits(close, [3])
        return []
    return orders


def save_results(engine, directory):
    for name, getter in (("trades", "getTradeDetails"), ("portfolios", "getDailyTotalPortfolios"),
                         ("positions", "getDailyPosition")):
        BT[getter](engine).to_pandas().to_pickle(os.path.join(directory, f"margin_{name}.pkl"))


def run_engine(frames, cfg, reference_table, orders, save_dir=None):
    state = MovingCross(orders)
    submit = BT["submitOrder"]

    def on_bar(ctx, msg, ind):
        state.on_bar(submit, ctx["engine"], msg)

    start = time.perf_counter()
    engine = bar_engine(next(_names), dict(cfg, msgAsTable=True), reference_table, on_bar)
    created = time.perf_counter() - start
    keep = (lambda e: save_results(e, save_dir)) if save_dir else None
    elapsed, details = timed_feed(engine, [m.Table.from_pandas(f) for f in frames], keep)
    fills = details[details["orderStatus"] == 1]
    by_direction = fills["direction"].value_counts().sort_index().to_dict()
    rejected = int((details["orderStatus"] == -1).sum())
    return elapsed, len(fills), by_direction, rejected, created


def run_margin(frames, symbols, dates, save_dir=None):
    cfg = {"startDate": dates[0], "endDate": dates[-1], "strategyGroup": "securityCreditAccount", "cash": 1e9,
           "dataType": m.Int(4), "matchingMode": m.Int(3), "lineOfCredit": 1e12, "marginTradingInterestRate": 0.0835,
           "secuLendingInterestRate": 0.1, "maintenanceMargin": np.array([1.5, 1.3, 1.1]),
           "commission": 0.0003, "tax": 0.0}
    return run_engine(frames, cfg, reference(symbols, dates), credit_orders(), save_dir)


def run_stock(frames, symbols, dates):
    cfg = {"startDate": dates[0], "endDate": dates[-1], "strategyGroup": "stock", "cash": 1e9,
           "dataType": m.Int(4), "matchingMode": m.Int(3), "commission": 0.0003, "tax": 0.0}
    return run_engine(frames, cfg, None, stock_orders())


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--symbols", type=int, default=500)
    parser.add_argument("--days", type=int, default=250)
    parser.add_argument("--save-trades", default=None, help="directory for pickles of the securities-credit results")
    args = parser.parse_args()
    m.pn_init([])
    frames, symbols, dates = make_days(args.symbols, args.days)
    rows = sum(len(f) for f in frames)
    print(f"{rows:,} daily bars ({args.symbols} symbols x {args.days} days)")
    rates = {}
    runs = (("(m) securities-credit engine", lambda: run_margin(frames, symbols, dates, args.save_trades)),
            ("(s) stock engine, same signals", lambda: run_stock(frames, symbols, dates)))
    for label, fn in runs:
        elapsed, fills, by_direction, rejected, created = fn()
        rates[label] = rows / elapsed
        print(f"{rate_line(label, 34, elapsed, rows)}  fills {fills} {by_direction}  rejected {rejected}  "
              f"(created in {created:.2f} s)")
    credit, stock = rates["(m) securities-credit engine"], rates["(s) stock engine, same signals"]
    print(f"ratio (m) / (s): {credit / stock:.2f}")
    m.pn_uninit()


if __name__ == "__main__":
    sys.exit(main())
