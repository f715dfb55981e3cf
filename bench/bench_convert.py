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
- a 1M-element Python list of ints and of strings to vectors, against numpy.array of the list;
- decimal and array columns (--list-rows rows of 10 values, 1M by default; --sections lists to run only
  these): Arrow-backed list<decimal128(38, 8)> and list<double> columns to DECIMAL128(8)[] and DOUBLE[],
  against pa.Table.from_pandas of the same frame (targets: 30 ns per value at most, and no slower than
  the peer; the peer only wraps Arrow buffers it is given, so a copy of the value buffer is shown too).
  Values without nulls are read in place (one pass checks them for values the engine takes as nulls);
  value nulls need the engine's null in place of each, so the decimal column with 1% nulls is copied
  and the same column without nulls is shown beside it;
  the engine table back to pandas (object columns of per-row arrays), against pa.Table.to_pandas of a
  table of the same list array (target: within 1.5x); Python Decimal lists (--decimal-rows rows of 10) to DECIMAL128(8)[], against
  pa.array(rows, type=list<decimal128(38, 8)>) (target: no slower); an object column of NumPy float
  arrays (--decimal-rows rows of 10) to DOUBLE[], against pa.Table.from_pandas.
The machine's load average is printed first: on a shared machine the ratios are the figures to read.
It never fails on timing.
"""
import argparse
import decimal
import os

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


def decimal_lists(rows, width, seed, nulls=True):
    """list<decimal128(38, 8)> of rows x width raw values of up to 12 digits, some of them null (or none)."""
    rng = np.random.default_rng(seed)
    raw = rng.integers(-10**12, 10**12, rows * width, dtype=np.int64)
    words = np.empty((len(raw), 2), dtype=np.int64)
    words[:, 0], words[:, 1] = raw, raw >> 63
    valid = pa.py_buffer(np.packbits(rng.random(len(raw)) > 0.01, bitorder="little")) if nulls else None
    values = pa.Array.from_buffers(pa.decimal128(38, 8), len(raw), [valid, pa.py_buffer(words)])
    offsets = pa.array(np.arange(0, rows * width + 1, width, dtype=np.int32))
    return pa.ListArray.from_arrays(offsets, values)


def double_lists(rows, width, seed):
    rng = np.random.default_rng(seed)
    offsets = pa.array(np.arange(0, rows * width + 1, width, dtype=np.int32))
    return pa.ListArray.from_arrays(offsets, pa.array(rng.random(rows * width) * 100))


def per_value(name, ours, peer, theirs, values):
    row(name, ours, peer, theirs)
    print(f"{'':44s} {ours * 1e6 / values:9.1f} ns per value (ours), {theirs * 1e6 / values:.1f} (peer)")


def decimal_and_array_columns(args):
    width = 10
    lists = {"list<decimal>": (decimal_lists(args.list_rows, width, 3), "DECIMAL128(8)[]"),
             "list<decimal>, no nulls": (decimal_lists(args.list_rows, width, 3, nulls=False), "DECIMAL128(8)[]"),
             "list<double>": (double_lists(args.list_rows, width, 4), "DOUBLE[]")}
    values = args.list_rows * width
    for name, (arr, type_) in lists.items():
        df = pd.DataFrame({"a": pd.Series(arr, dtype=pd.ArrowDtype(arr.type))})
        types = {"a": type_}
        ours = best_ms(args.runs, lambda: m.convert_table(df, types))
        theirs = best_ms(args.runs, lambda: pa.Table.from_pandas(df))
        per_value(f"{args.list_rows}x{width} arrow {name} -> table", ours, "pa.Table.from_pandas", theirs,
                  values)
        # The peer wraps the Arrow buffers it is given; what a copy of them costs is the floor for a copy.
        data = arr.values.buffers()[1]
        theirs = best_ms(args.runs, lambda: np.frombuffer(data, dtype=np.uint8).copy())
        per_value("  (the same frame)", ours, "copy of the value buffer", theirs, values)
        # Without pandas metadata the peer makes the same object columns of per-row arrays.
        table, arrow = m.convert_table(df, types), pa.table({"a": arr})
        ours = best_ms(max(1, args.runs // 2), lambda: table.to_pandas())
        theirs = best_ms(max(1, args.runs // 2), lambda: arrow.to_pandas())
        per_value(f"  {type_} table -> pandas", ours, "pa.Table.to_pandas", theirs, values)
        del table, arrow, df

    rng = np.random.default_rng(5)
    raw = rng.integers(-10**12, 10**12, (args.decimal_rows, width))
    decimal_rows = [[decimal.Decimal(int(x)).scaleb(-8) for x in r] for r in raw]
    list_type = pa.list_(pa.decimal128(38, 8))
    ours = best_ms(args.runs, lambda: m.convert_vector(decimal_rows, 2, "DECIMAL128(8)[]"))
    theirs = best_ms(args.runs, lambda: pa.array(decimal_rows, type=list_type))
    per_value(f"{args.decimal_rows}x{width} Python Decimal lists -> vector", ours, "pa.array", theirs,
              args.decimal_rows * width)

    arrays = np.empty(args.decimal_rows, dtype=object)
    arrays[:] = list(rng.random((args.decimal_rows, width)))
    df = pd.DataFrame({"a": pd.Series(arrays, dtype=object)})
    ours = best_ms(args.runs, lambda: m.convert_table(df, {"a": "DOUBLE[]"}))
    theirs = best_ms(args.runs, lambda: pa.Table.from_pandas(df))
    per_value(f"{args.decimal_rows}x{width} object column of float arrays", ours, "pa.Table.from_pandas", theirs,
              args.decimal_rows * width)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--n", type=int, default=10_000_000)
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--list-rows", type=int, default=1_000_000)
    parser.add_argument("--decimal-rows", type=int, default=100_000)
    parser.add_argument("--sections", default="", help="'lists' to run the decimal and array columns only")
    args = parser.parse_args()
    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    if args.sections == "lists":
        decimal_and_array_columns(args)
        return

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

    decimal_and_array_columns(args)


if __name__ == "__main__":
    main()
