"""Built-in functions and a grouped query against NumPy / pandas, measured in the same run.

How to run (from the repository root, after building the Python module):

    PYTHONPATH=build/dev/python .venv/bin/python bench/bench_functions.py [--n 10000000] [--runs 5]

The vectors are uploaded into a session once; each timing is the best of --runs of one script
(sum(x), avg(x), mavg(x, 20), element-wise math over DOUBLE and LONG, a row-wise sum, select ... group
by / context by over an INT key, the same group by built as meta-code, like and ilike over at most
1,000,000 security codes) against the same operation in NumPy or pandas. It prints both times and the
ratio engine / peer (targets: aggregates below 1.5, mavg and group by at most 1). It never fails on timing.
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
    parser.add_argument("--groups", type=int, default=100)
    args = parser.parse_args()

    rng = np.random.default_rng(7)
    x = rng.random(args.n)
    k = rng.integers(0, args.groups, args.n).astype(np.int32)
    i = rng.integers(1, 1_000_000, args.n)
    series = pd.Series(x)
    columns = pd.DataFrame({"a": x, "b": x, "c": x})
    frame = pd.DataFrame({"k": k, "x": x})
    codes = np.array([f"{c:06d}.{'XSHG' if c % 2 else 'XSHE'}"
                      for c in rng.integers(0, 1_000_000, min(args.n, 1_000_000))], dtype=object)
    texts = pd.Series(codes)

    m.pn_init([])
    s = m.Session()
    s.exec("t = table(k, x); rename!(t, `k`x); 0", {"k": k, "x": x, "i": i, "codes": codes})

    cases = [
        ("sum", "sum(x)", lambda: x.sum(), "numpy"),
        ("avg", "avg(x)", lambda: x.mean(), "numpy"),
        ("mavg(x, 20)", "r = mavg(x, 20)", lambda: series.rolling(20).mean(), "pandas"),
        ("sqrt(x)", "r = sqrt(x)", lambda: np.sqrt(x), "numpy"),
        ("log(LONG)", "r = log(i)", lambda: np.log(i), "numpy"),
        ("rowSum(x,x,x)", "r = rowSum(x, x, x)", lambda: columns.sum(axis=1), "pandas"),
        ("group by", "r = select sum(x) from t group by k", lambda: frame.groupby("k")["x"].sum(), "pandas"),
        ("group by avg", "r = select avg(x), max(x) from t group by k",
         lambda: frame.groupby("k")["x"].agg(["mean", "max"]), "pandas"),
        ("sql() group by", "r = eval(sql([sqlCol(`k), sqlCol(`x, funcByName(`sum))], t, NULL, sqlCol(`k), 1))",
         lambda: frame.groupby("k")["x"].sum(), "pandas"),
        ("context by", "r = select k, cumsum(x) from t context by k",
         lambda: frame.groupby("k")["x"].cumsum(), "pandas"),
        ("like(s, 60%G)", 'r = like(codes, "60%G")', lambda: texts.str.match(r"60.*G\Z"), "pandas"),
        ("ilike(s, %_xshg)", 'r = ilike(codes, "%_xshg")', lambda: texts.str.lower().str.match(r".*.xshg\Z"), "pandas"),
    ]
    print(f"n = {args.n:,}, best of {args.runs}")
    print(f"{'operation':<16}{'engine ms':>12}{'peer ms':>12}{'ratio':>8}  peer")
    for name, script, peer, peer_name in cases:
        engine_ms = best_ms(args.runs, lambda: s.exec(script))
        peer_ms = best_ms(args.runs, peer)
        print(f"{name:<16}{engine_ms:>12.2f}{peer_ms:>12.2f}{engine_ms / peer_ms:>8.2f}  {peer_name}")


if __name__ == "__main__":
    main()
