"""Value conversion against its peers, measured in the same run.

How to run (from the repository root, after building the module; PyArrow is a
dependency already, DuckDB comes with requirements-dev.txt and is a peer only):

    PYTHONPATH=build/dev/python .venv/bin/python bench/bench_convert.py [--n 10000000] [--rows 1000000] [--runs 5]

Prints, as times and ratios (ours / peer, below 1 is faster than the peer):
- a 10M float64 and a 10M int64 NumPy array to an engine vector and back, against numpy.copy of
  the same array (target: within 1.2x);
- a 10-column by 1M-row DataFrame (int64, int32, float64, datetime64[ns], bool, pandas str,
  object strings of few and of many distinct values, an Arrow string column) to an engine table
  and back, against PyArrow's pa.Table.from_pandas(df).to_pandas() (target: within 1.2x) and
  DuckDB's duckdb.from_df(df).df() (target: faster); then each direction and each column alone;
- Session.exec("sum(a)", {"a": arr}) on a 10M float64 array, upload included, against arr.sum()
  plus the upload (Vector.from_numpy) (target: within 1.2x); then the upload alone and the sum of
  the uploaded variable against their peers;
- a 1M-element Python list of ints and of strings to vectors, against numpy.array of the list.
It never fails on timing.
"""
import argparse

import numpy as np
import pandas as pd
import pyarrow as pa

import _ziraduzuz as m
from bench_common import best_ms


def row(name, ours, peer, theirs):
    print(f"{name:44s} {ours:9.2f} ms   {peer:28s} {theirs:9.2f} ms   ratio {ours / theirs:6.2f}")


def frame(rows):
    rng = np.random.default_rng(7)
    symbols = np.array([f"SYM{i:04d}" for i in range(500)], dtype=object)
    notes = np.array([f"note number {i}" for i in range(rows)], dtype=object)
    return pd.DataFrame({
        "id": np.arange(rows, dtype=np.int64),
        "qty": rng.integers(0, 10_000, rows, dtype=np.int32),
        "price": rng.random(rows) * 100,
        "bid": rng.random(rows) * 100,
        "ts": pd.Timestamp("2024-01-02").to_datetime64() + np.arange(rows).astype("timedelta64[ns]"),
        "flag": rng.random(rows) < 0.5,
        "venue": pd.Series(rng.choice(["XSHE", "XSHG", "XHKG"], rows)).astype("str"),
        "symbol": pd.Series(symbols[rng.integers(0, len(symbols), rows)], dtype=object),
        "comment": pd.Series(notes, dtype=object),
        "tag": pd.Series(notes, dtype=pd.ArrowDtype(pa.string())),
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
    theirs = best_ms(args.runs, lambda: pa.Table.from_pandas(df).to_pandas())
    label = f"{args.rows}x{df.shape[1]} DataFrame -> table -> pandas"
    row(label, ours, "pyarrow from_pandas.to_pandas", theirs)
    try:
        import duckdb

        theirs = best_ms(args.runs, lambda: duckdb.from_df(df).df())
        row(label, ours, "duckdb from_df().df()", theirs)
    except ImportError:
        print(f"{label} (pip install duckdb for the DuckDB peer)")
    ours = best_ms(args.runs, lambda: m.convert_table(df, {}))
    theirs = best_ms(args.runs, lambda: pa.Table.from_pandas(df))
    row("  DataFrame -> table", ours, "pa.Table.from_pandas", theirs)
    table, arrow = m.convert_table(df, {}), pa.Table.from_pandas(df)
    ours = best_ms(args.runs, lambda: table.to_pandas())
    theirs = best_ms(args.runs, lambda: arrow.to_pandas())
    row("  table -> pandas", ours, "pa.Table.to_pandas", theirs)
    for name in df.columns:
        one = df[[name]]
        ours = best_ms(args.runs, lambda: m.convert_table(one, {}).to_pandas())
        theirs = best_ms(args.runs, lambda: pa.Table.from_pandas(one).to_pandas())
        row(f"  column {name} ({one[name].dtype})", ours, "pyarrow round trip", theirs)

    session = m.Session()
    ours = best_ms(args.runs, lambda: session.exec("sum(a)", {"a": floats}))
    theirs = best_ms(args.runs, lambda: (m.Vector.from_numpy(floats), floats.sum()))
    row(f"exec sum(a), {args.n} float64 uploaded", ours, "arr.sum() plus the upload", theirs)
    ours = best_ms(args.runs, lambda: session.exec("1", {"a": floats}))
    theirs = best_ms(args.runs, lambda: m.Vector.from_numpy(floats))
    row("  upload alone", ours, "Vector.from_numpy", theirs)
    session.exec("1", {"b": floats})
    ours = best_ms(args.runs, lambda: session.exec("sum(b)"))
    theirs = best_ms(args.runs, lambda: floats.sum())
    row("  sum of the uploaded variable", ours, "arr.sum()", theirs)

    int_list = list(range(args.rows))
    str_list = [f"s{i % 1000}" for i in range(args.rows)]
    for name, data in (("ints", int_list), ("strings", str_list)):
        ours = best_ms(args.runs, lambda: m.convert_vector(data, 0))
        theirs = best_ms(args.runs, lambda: np.array(data))
        row(f"{args.rows} list of {name} -> vector", ours, "numpy.array(list)", theirs)


if __name__ == "__main__":
    main()
