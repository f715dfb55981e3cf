"""Moving and cumulative statistics over LONG and DOUBLE vectors against pandas / NumPy,
measured in the same run.

How to run (from the repository root, after building the Python module):

    PYTHONPATH=build/dev/python .venv/bin/python bench/bench_moving_windows.py [--n 10000000] [--runs 5]
        [--context-rows 1000000] [--context-groups 1000,100000]

The vectors (int64 and float64, n values each) are uploaded into a session once; each timing
is the best of --runs of one script (mavg(x, 20), msum(x, 20), cumsum(x)) against pandas'
rolling(20).mean() / rolling(20).sum() and NumPy's cumsum on the same data. LONG inputs keep
exact integer results for msum and cumsum (pandas answers rolling sums of int64 as float64).

The context-by cases time `select sym, mavg(price, 20), cumsum(qty) from t context by sym`
over a table of --context-rows rows in each number of --context-groups (symbols shuffled over
the rows) against pandas groupby("sym") rolling(20).mean() plus cumsum on the same frame.
It prints both times and the ratio engine / peer. It never fails on timing.
"""
import argparse

import numpy as np
import pandas as pd

import _ziraduzuz as m
from bench_common import best_ms


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=10_000_000)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--window", type=int, default=20)
    parser.add_argument("--context-rows", type=int, default=1_000_000)
    parser.add_argument("--context-groups", default="1000,100000")
    args = parser.parse_args()

    rng = np.random.default_rng(11)
    data = {
        "LONG": rng.integers(-1_000_000, 1_000_000, args.n).astype(np.int64),
        "DOUBLE": rng.random(args.n),
    }
    m.pn_init([])
    s = m.Session()
    w = args.window
    print(f"n = {args.n:,}, window {w}, best of {args.runs}")
    print(f"{'operation':<22}{'engine ms':>12}{'peer ms':>12}{'ratio':>8}  peer")
    for kind, x in data.items():
        s.exec("0", {"x": x})
        series = pd.Series(x)
        cases = [
            (f"mavg(x, {w})", lambda: series.rolling(w).mean(), "pandas rolling mean"),
            (f"msum(x, {w})", lambda: series.rolling(w).sum(), "pandas rolling sum"),
            ("cumsum(x)", lambda: np.cumsum(x), "numpy cumsum"),
        ]
        for script, peer, peer_name in cases:
            engine_ms = best_ms(args.runs, lambda: s.exec(f"r = {script}; 0"))
            peer_ms = best_ms(args.runs, peer)
            name = f"{script} {kind}"
            print(f"{name:<22}{engine_ms:>12.2f}{peer_ms:>12.2f}{engine_ms / peer_ms:>8.2f}  {peer_name}")
    context_by(s, rng, args)


def context_by(s, rng, args):
    n, w = args.context_rows, args.window
    print(f"\ncontext by: {n:,} rows, mavg(price, {w}) and cumsum(qty) per symbol, best of {args.runs}")
    print(f"{'groups':<22}{'engine ms':>12}{'peer ms':>12}{'ratio':>8}  peer")
    for groups in (int(g) for g in args.context_groups.split(",")):
        frame = pd.DataFrame({
            "sym": rng.integers(0, groups, n).astype(np.int64),
            "price": rng.random(n) * 100,
            "qty": rng.integers(1, 1000, n).astype(np.int64),
        })
        s.exec("0", {"t": frame})
        script = f"r = select sym, mavg(price, {w}) as m, cumsum(qty) as c from t context by sym; 0"

        def peer():
            by = frame.groupby("sym", sort=False)
            return by["price"].rolling(w).mean(), by["qty"].cumsum()

        engine_ms = best_ms(args.runs, lambda: s.exec(script))
        peer_ms = best_ms(args.runs, peer)
        ratio = engine_ms / peer_ms
        print(f"{groups:<22,}{engine_ms:>12.2f}{peer_ms:>12.2f}{ratio:>8.2f}  pandas groupby rolling + cumsum")


if __name__ == "__main__":
    main()
