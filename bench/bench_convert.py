"""Value conversion against its peers, measured in the same run.

How to run (from the repository root, after building the module; DuckDB is the
peer of the DataFrame round trip and is needed for the benchmark only):

    .venv/bin/pip install duckdb
    PYTHONPATH=build/dev/python .venv/bin/python bench/bench_convert.py [--n 10000000] [--rows 1000000] [--runs 5]

Prints, as times and ratios (ours / peer, below 1 is faster than the peer):
- a 10M float64 and a 10M int64 NumPy array to an engine vector and back, against numpy.copy of
  the same array (target: within 1.5x);
- a 10-column by 1M-row DataFrame (ints, floats, timestamps, strings, a symbol-like column) to an
  engine table and back, against DuckDB's round trip duckdb.from_df(df).df() (target: faster);
- a 1M-element Python list of ints and of strings to vectors, against numpy.array of the list.
It never fails on timing.
"""
import argparse

import numpy as np
import pandas as pd

import _ziraduzuz as m
from bench_common import best_ms


def row(name, ours, peer, theirs):
    print(f"{name:34s} {ours:9.2f} ms   {peer:24s} {theirs:9.2f} ms   ratio {ours / theirs:6.2f}")


def frame(rows):
    rng = np.random.default_rng(7)
    symbols = np.array([f"SYM{i:04d}" for i in range(500)], dtype=object)
    return pd.DataFrame({
        "id": np.arange(rows, dtype=np.int64),
        "qty": rng.integers(0, 10_000, rows, dtype=np.int32),
        "lots": rng.integers(0, 100, rows, dtype=np.int64),
        "price": rng.random(rows) * 100,
        "bid": rng.random(rows) * 100,
        "ask": rng.random(rows).astype(np.float32),
        "ts": pd.Timestamp("2024-01-02").to_datetime64() + np.arange(rows).astype("timedelta64[ms]"),
        "trade_ts": pd.Timestamp("2024-01-02").to_datetime64() + np.arange(rows).astype("timedelta64[ns]"),
        "venue": pd.Series(rng.choice(["XSHE", "XSHG", "XHKG"], rows)),
        "symbol": pd.Series(symbols[rng.integers(0, len(symbols), rows)], dtype=object),
    })


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--n", type=int, default=10_000_000)
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()

    floats = np.random.default_rng(1).random(args.n)
    ints = np.arange(args.n, dtype=np.int64)
    for name, arr in (("float64", floats), ("int64", ints)):
        ours = best_ms(args.runs, lambda: m.Vector.from_numpy(arr).to_numpy())
        theirs = best_ms(args.runs, lambda: np.copy(arr))
        row(f"{args.n} {name} -> vector -> numpy", ours, "numpy.copy", theirs)

    df = frame(args.rows)
    ours = best_ms(args.runs, lambda: m.convert_table(df, {}).to_pandas())
    try:
        import duckdb

        theirs = best_ms(args.runs, lambda: duckdb.from_df(df).df())
        row(f"{args.rows}x10 DataFrame -> table -> pandas", ours, "duckdb from_df().df()", theirs)
    except ImportError:
        print(f"{args.rows}x10 DataFrame -> table -> pandas {ours:9.2f} ms   (pip install duckdb for the peer)")

    int_list = list(range(args.rows))
    str_list = [f"s{i % 1000}" for i in range(args.rows)]
    for name, data in (("ints", int_list), ("strings", str_list)):
        ours = best_ms(args.runs, lambda: m.convert_vector(data, 0))
        theirs = best_ms(args.runs, lambda: np.array(data))
        row(f"{args.rows} list of {name} -> vector", ours, "numpy.array(list)", theirs)


if __name__ == "__main__":
    main()
