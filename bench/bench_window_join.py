"""Window join (wj) against pandas doing the same job with a rolling window and merge_asof.

How to run (from the repository root, after building the Python module):

    PYTHONPATH=build/dev/python .venv/bin/python bench/bench_window_join.py \
        [--left 1000000] [--right 10000000] [--symbols 1000] [--runs 2]

Data: `right` trades (symbol, time in ms, price, qty) sorted by time, spread over
`symbols` symbols, and `left` quotes (symbol, time) sorted by time; seeded.
Job: for each quote, the sum of qty and the average price of its symbol's trades in
the 10 seconds up to and including its time.
  engine: wj(quotes, trades, -10000:0, <[sum(qty), avg(price)]>, `sym`time)
  pandas: a per-symbol time-based rolling sum and mean over the trades ("10s" window
          on the trade times), then merge_asof of the quotes onto the last trade at or
          before their time by symbol.
The pandas answer is the window ending at the last trade rather than at the quote,
so the two agree wherever a trade sits on the quote's time; the timing covers the whole
job on both sides (tables already in memory). Prints left rows per second of each and
the ratio (target: faster than pandas). It never fails on timing.
"""
import argparse

import numpy as np
import pandas as pd

import _ziraduzuz as m
from bench_common import best_ms


def frames(n_left, n_right, symbols, seed=1):
    rng = np.random.default_rng(seed)
    names = np.array([f"S{i:05d}" for i in range(symbols)])
    span = 6 * 3600 * 1000
    trades = pd.DataFrame({
        "sym": names[rng.integers(0, symbols, n_right)],
        "time": np.sort(rng.integers(0, span, n_right)).astype(np.int64),
        "price": rng.normal(100, 1, n_right),
        "qty": rng.integers(1, 1000, n_right).astype(np.float64),
    })
    quotes = pd.DataFrame({
        "sym": names[rng.integers(0, symbols, n_left)],
        "time": np.sort(rng.integers(0, span, n_left)).astype(np.int64),
    })
    return quotes, trades


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--left", type=int, default=1_000_000)
    ap.add_argument("--right", type=int, default=10_000_000)
    ap.add_argument("--symbols", type=int, default=1000)
    ap.add_argument("--runs", type=int, default=2)
    args = ap.parse_args()
    quotes, trades = frames(args.left, args.right, args.symbols)
    m.pn_init([])
    s = m.Session()
    s.exec("x = 1", {"quotes": quotes, "trades": trades})
    s.exec("quotes = select symbol(sym) as sym, time from quotes; trades = select symbol(sym) as sym, time, price, qty from trades")

    def engine():
        s.exec("r = wj(quotes, trades, -10000:0, <[sum(qty), avg(price)]>, `sym`time); size(r)")

    def peer():
        t = trades.assign(ts=pd.to_datetime(trades.time, unit="ms"))
        t = t.sort_values(["sym", "ts"], kind="stable")
        g = t.groupby("sym", sort=False).rolling("10s", on="ts", closed="both")
        rolled = pd.DataFrame({"sum_qty": g.qty.sum().to_numpy(), "avg_price": g.price.mean().to_numpy(),
                               "sym": t.sym.to_numpy(), "time": t.time.to_numpy()})
        rolled = rolled.sort_values("time", kind="stable")
        return pd.merge_asof(quotes, rolled, on="time", by="sym", direction="backward")

    ours = best_ms(args.runs, engine)
    theirs = best_ms(args.runs, peer)
    print(f"left {args.left:,} rows, right {args.right:,} rows, {args.symbols} symbols")
    print(f"wj                        {ours:9.1f} ms  {args.left / ours * 1e3:14,.0f} left rows/s")
    print(f"pandas rolling+merge_asof {theirs:9.1f} ms  {args.left / theirs * 1e3:14,.0f} left rows/s")
    print(f"wj speed vs pandas: {theirs / ours:.2f}x (target > 1)")


if __name__ == "__main__":
    main()
