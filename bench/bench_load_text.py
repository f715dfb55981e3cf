"""loadText of a CSV against pandas.read_csv and pyarrow.csv.read_csv in the same run.

How to run (from the repository root, after building the Python module):

    PYTHONPATH=build/dev/python .venv/bin/python bench/bench_load_text.py [--rows 10000000] [--runs 2]

Data: `rows` rows of 8 columns (INT id, LONG volume, two DOUBLE prices, a SYMBOL of
500 tickers, a STRING note, a DATE and a TIMESTAMP with milliseconds), seeded, about
10% empty fields, written once by pandas to a temporary file. Each reader loads the
whole file into a table or frame with typed columns (pandas told which columns are
dates, which loadText and PyArrow infer themselves); the best of `runs` is kept. Prints rows per second of each and the ratios of loadText to the others
(targets: faster than pandas, within 2x of PyArrow). It never fails on timing.
"""
import argparse
import os
import tempfile

import numpy as np
import pandas as pd
import pyarrow.csv as pacsv

import _ziraduzuz as m
from bench_common import best_ms


def write_csv(path, rows, seed=1):
    rng = np.random.default_rng(seed)
    block = 1_000_000
    first = True
    for start in range(0, rows, block):
        n = min(block, rows - start)
        frame = pd.DataFrame({
            "id": rng.integers(0, 2**31 - 1, n),
            "volume": rng.integers(0, 2**40, n),
            "bid": np.round(rng.normal(100, 5, n), 4),
            "ask": np.round(rng.normal(100, 5, n), 4),
            "sym": rng.choice([f"S{i:04d}" for i in range(500)], n),
            "note": [f"n{i}" for i in rng.integers(0, 10**9, n)],
            "day": pd.to_datetime(rng.integers(18000, 20000, n), unit="D").strftime("%Y-%m-%d"),
            "ts": pd.to_datetime(rng.integers(1.6e12, 1.7e12, n), unit="ms").strftime("%Y-%m-%d %H:%M:%S.%f").str[:-3],
        })
        frame["bid"] = frame["bid"].astype(object)
        frame.loc[rng.random(n) < 0.1, "bid"] = None
        frame.loc[rng.random(n) < 0.1, "note"] = None
        frame.to_csv(path, index=False, header=first, mode="w" if first else "a")
        first = False


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=10_000_000)
    ap.add_argument("--runs", type=int, default=2)
    args = ap.parse_args()
    m.pn_init([])
    s = m.Session()
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "bench.csv")
        write_csv(path, args.rows)
        size = os.path.getsize(path) / 2**20
        print(f"file: {args.rows} rows, 8 columns, {size:.0f} MiB")
        ours = best_ms(args.runs, lambda: s.exec(f"t = loadText('{path}'); size(t)"))
        assert s.exec("size(t)") == args.rows
        s.undef("t")
        pandas_ms = best_ms(args.runs, lambda: pd.read_csv(path, parse_dates=["day", "ts"]))
        arrow_ms = best_ms(args.runs, lambda: pacsv.read_csv(path))
    for name, ms in [("loadText", ours), ("pandas.read_csv", pandas_ms), ("pyarrow.csv.read_csv", arrow_ms)]:
        print(f"{name:22s} {ms:9.1f} ms  {args.rows / ms * 1e3:14,.0f} rows/s")
    print(f"loadText speed vs pandas.read_csv:      {pandas_ms / ours:.2f}x (target > 1)")
    print(f"loadText speed vs pyarrow.csv.read_csv: {arrow_ms / ours:.2f}x (target >= 0.5)")


if __name__ == "__main__":
    main()
