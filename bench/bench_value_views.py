"""Python views of engine values against the Python-side copies they replace, measured in the same run.

How to run (from the repository root, after building the module):

    PYTHONPATH=build/dev/python .venv/bin/python bench/bench_value_views.py \
        [--symbols 50] [--days 250] [--bars 240] [--rows 1000000] [--runs 5] [--sections dicts,backtest,pandas]

Prints, as times and ratios (ours / peer, below 1 is faster than the peer):
- dicts: walking a step's dictionary (`symbols` symbol -> bar dictionaries of nine fields, as the
  backtest hands its onBar) with `for sym, bar in msg.items()`, per entry, against
  `for sym, bar in msg.to_dict().items()` (target: within 1.5x); then keys(), values() and plain
  iteration, and a dictionary of DOUBLE values, for reference;
- backtest: the minute-bar moving-average strategy of bench_backtest.py on `symbols` x `days` x
  `bars` bars, its dictionary form written with `for sym, values in ind.items()` against its table
  form (msgAsTable, columns read into NumPy) on the same bars (target: the dictionary form at least
  as fast), and the dictionary form written with to_dict().items() beside them;
- pandas: Table.to_pandas of `rows` rows x 10 columns (int64, int32, two float64, datetime64[ns],
  bool, three STRING columns and a SYMBOL one) against pyarrow.Table.to_pandas of the same columns
  (target: within 1.5x); then the same rows as a table the engine made itself (its text columns held
  as engine strings, where the table read in from pandas keeps them packed), and each column alone.
The machine's load average is printed first: on a shared machine the ratios are the figures to read.
It never fails on timing.
"""
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # idle BLAS threads would spin beside the runs

import argparse
import time

import numpy as np
import pandas as pd
import pyarrow as pa

import _ziraduzuz as m
from bench_backtest import BT, config, feed, kline_metrics, make_days, run_python_dicts, run_python_tables, _names
from bench_common import best_ms


def row(name, ours, peer, theirs, unit="ms"):
    print(f"{name:48s} {ours:9.2f} {unit}   {peer:30s} {theirs:9.2f} {unit}   ratio {ours / theirs:6.2f}")


def per_entry_ns(runs, fn, entries, repeat):
    """Best time of `repeat` calls of fn per dictionary entry, in nanoseconds."""
    return best_ms(runs, lambda: [fn() for _ in range(repeat)]) * 1e6 / (entries * repeat)


STEP = """msg = dict(STRING, ANY)
for (i in 0:{symbols}) {{
    bar = dict(STRING, ANY)
    bar["symbol"] = string(600000 + i) + ".XSHG"; bar["tradeTime"] = 2023.01.03T09:31:00.000
    bar["open"] = 10.0 + i; bar["low"] = 9.9 + i; bar["high"] = 10.1 + i; bar["close"] = 10.0 + i
    bar["volume"] = 1000; bar["upLimitPrice"] = 11.0 + i; bar["downLimitPrice"] = 9.0 + i
    msg[bar["symbol"]] = bar
}}
prices = dict(STRING, DOUBLE)
for (i in 0:{symbols}) prices[string(600000 + i) + ".XSHG"] = 10.0 + i
"""


def dictionaries(args):
    session = m.Session()
    session.exec(STEP.format(symbols=args.symbols))
    msg, prices = session.exec("msg"), session.exec("prices")
    n, repeat = args.symbols, max(1, 200_000 // args.symbols)
    print(f"a step's dictionary of {n} symbol -> bar dictionaries, per entry:")

    def walk(view):
        def run():
            for _ in view():
                pass
        return run

    def pairs(view):
        def run():
            for _, _ in view():
                pass
        return run

    ours = per_entry_ns(args.runs, pairs(msg.items), n, repeat)
    theirs = per_entry_ns(args.runs, pairs(lambda: msg.to_dict().items()), n, repeat)
    row("  for sym, bar in msg.items()", ours, "msg.to_dict().items()", theirs, "ns")
    for label, view, peer_label, peer in (
            ("  for sym in msg", lambda: msg, "msg.to_dict()", msg.to_dict),
            ("  for sym in msg.keys()", msg.keys, "msg.to_dict().keys()", lambda: msg.to_dict().keys()),
            ("  for bar in msg.values()", msg.values, "msg.to_dict().values()", lambda: msg.to_dict().values())):
        row(label, per_entry_ns(args.runs, walk(view), n, repeat), peer_label,
            per_entry_ns(args.runs, walk(peer), n, repeat), "ns")
    ours = per_entry_ns(args.runs, pairs(prices.items), n, repeat)
    theirs = per_entry_ns(args.runs, pairs(lambda: prices.to_dict().items()), n, repeat)
    row("  STRING -> DOUBLE: for sym, price in .items()", ours, "to_dict().items()", theirs, "ns")


def run_python_items(frames):
    """The dictionary form read with items(), as the README writes a strategy: keys and values stay engine
    values, the symbol is read once per entry with to_python()."""
    metrics, state, held_qty = kline_metrics(), {}, {}
    submit = BT["submitOrder"]

    def initialize(ctx):
        BT["subscribeIndicator"](ctx["engine"], "kline", metrics)

    limit, buy, sell = m.Int(5), m.Int(1), m.Int(3)

    def on_bar(ctx, msg, ind):
        for sym, values in ind.items():
            fast, slow = values["ma5"].to_python(), values["ma20"].to_python()
            if fast is None or slow is None:
                continue
            above = fast > slow
            name = sym.to_python()
            was = state.get(name)
            state[name] = above
            if was is None or was == above:
                continue
            bar = msg[sym]
            held = held_qty.get(name, 0)
            if above and held == 0:
                submit(ctx["engine"], (name, bar["tradeTime"], limit, bar["close"], 100, buy))
                held_qty[name] = 100
            elif not above and held > 0:
                submit(ctx["engine"], (name, bar["tradeTime"], limit, bar["close"], held, sell))
                held_qty[name] = 0

    engine = BT["createBacktester"](next(_names), config(),
                                    {"initialize": m.FunctionDef(initialize), "onBar": m.FunctionDef(on_bar)}, False)
    return feed(engine, frames, "items")


def backtest(args):
    frames = make_days(args.symbols, args.days, args.bars)
    tables = [m.Table.from_pandas(f) for f in frames]
    rows = sum(len(f) for f in frames)
    print(f"minute-bar strategy on {rows:,} bars ({args.symbols} symbols x {args.days} days x {args.bars} bars), "
          "bars per second:")
    rates, fills = {}, {}
    for label, fn in (("dictionary form, items()", run_python_items), ("table form", run_python_tables),
                      ("dictionary form, to_dict().items()", run_python_dicts)):
        elapsed, trades = fn(tables)
        rates[label], fills[label] = rows / elapsed, trades
        print(f"  {label:46s} {rows / elapsed:12,.0f}  fills {trades}")
    print("  fill counts " + ("equal" if len(set(fills.values())) == 1 else f"DIFFER {fills}"))
    ours, theirs = rates["dictionary form, items()"], rates["table form"]
    print(f"  ratio dictionary form (items()) / table form: {ours / theirs:.2f} (target at least 1)")


def frame(rows):
    rng = np.random.default_rng(7)
    symbols = np.array([f"{600000 + i}.XSHG" for i in range(500)], dtype=object)
    notes = np.array([f"note number {i}" for i in range(rows)], dtype=object)
    return pd.DataFrame({
        "id": np.arange(rows, dtype=np.int64),
        "qty": rng.integers(0, 10_000, rows, dtype=np.int32),
        "price": rng.random(rows) * 100,
        "bid": rng.random(rows) * 100,
        "ts": pd.Timestamp("2024-01-02").to_datetime64() + np.arange(rows).astype("timedelta64[ns]"),
        "flag": rng.random(rows) < 0.5,
        "venue": pd.Series(rng.choice(["XSHE", "XSHG", "XHKG"], rows), dtype=object),
        "symbol": pd.Series(symbols[rng.integers(0, len(symbols), rows)], dtype=object),
        "comment": pd.Series(notes, dtype=object),
        "memo": pd.Series(np.array([f"a longer note past the inline length, number {i}" for i in range(rows)],
                                   dtype=object)),
    })


def to_pandas(args):
    df = frame(args.rows)
    types = {"symbol": "SYMBOL"}
    table = m.convert_table(df, types)
    arrow = pa.Table.from_pandas(df, preserve_index=False)
    kinds = ", ".join(f"{k} {v}" for k, v in table.types.items())
    print(f"{args.rows:,} rows x {df.shape[1]} columns ({kinds}) to pandas:")
    ours = best_ms(args.runs, table.to_pandas)
    theirs = best_ms(args.runs, arrow.to_pandas)
    row("  Table.to_pandas", ours, "pyarrow.Table.to_pandas", theirs)
    session = m.Session()
    made = session.call("call", session.exec("def (t) { u = select top 0 * from t; u.append!(t); return u }"), table)
    row("  the same rows in a table the engine made", best_ms(args.runs, made.to_pandas), "pyarrow.Table.to_pandas",
        best_ms(args.runs, arrow.to_pandas))
    for name in df.columns:
        one = m.convert_table(df[[name]], {k: v for k, v in types.items() if k == name})
        peer = arrow.select([name])
        row(f"    column {name} ({one.types[name]})", best_ms(args.runs, one.to_pandas), "the same column",
            best_ms(args.runs, peer.to_pandas))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--symbols", type=int, default=50)
    parser.add_argument("--days", type=int, default=250)
    parser.add_argument("--bars", type=int, default=240)
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--sections", default="dicts,backtest,pandas")
    args = parser.parse_args()
    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    m.pn_init([])
    sections = set(args.sections.split(","))
    if "dicts" in sections:
        dictionaries(args)
    if "backtest" in sections:
        backtest(args)
    if "pandas" in sections:
        to_pandas(args)
    m.pn_uninit()


if __name__ == "__main__":
    main()
