"""Python views of engine values against the Python-side copies they replace, measured in the same run.

How to run (from the repository root, after building the module):

    PYTHONPATH=build/dev/python .venv/bin/python bench/bench_value_views.py \
        [--symbols 50] [--days 250] [--bars 240] [--rows 1000000] [--runs 5] [--sections dicts,backtest,backtest-parts,pandas]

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
- backtest-parts: the same strategy's dictionary form built up a part at a time on the same bars (an empty
  onBar; the walk over ind.items(); unpacking each pair; the two field reads; their to_python(); the
  symbol's to_python(); the cross state; the crossing symbols' bar reads; the orders), each part's
  cost per bar beside the same part on plain Python objects (str keys, float values, tuples, the
  same steps converted once), and the table form's empty onBar, body and orders as the peer.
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
from bench_backtest import (BT, CrossState, config, feed, kline_metrics, make_days, run_python_dicts, run_python_tables,
                            table_form_engine, table_on_bar, _names)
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


def dictionary_engine(tables, on_bar):
    metrics = kline_metrics()

    def initialize(ctx):
        BT["subscribeIndicator"](ctx["engine"], "kline", metrics)

    engine = BT["createBacktester"](next(_names), config(),
                                    {"initialize": m.FunctionDef(initialize), "onBar": m.FunctionDef(on_bar)}, False)
    return feed(engine, tables, "parts")[0]


def table_engine(tables, on_bar):
    return feed(table_form_engine(on_bar), tables, "parts")[0]


# The dictionary form's onBar, a part per line group; part k runs groups 1..k. In the plain variant the
# values are already Python objects: the to_python() calls go.
STRATEGY_LINES = [
    (1, "for sym, values in ind.items():"),
    (3, "    fast, slow = values['ma5'], values['ma20']"),
    (4, "    fast, slow = fast.to_python(), slow.to_python()"),
    (5, "    name = sym.to_python()"),
    (6, "    if fast is None or slow is None:"),
    (6, "        continue"),
    (6, "    above = fast > slow"),
    (6, "    was = state.get(name)"),
    (6, "    state[name] = above"),
    (6, "    if was is None or was == above:"),
    (6, "        continue"),
    (7, "    bar = msg[sym]"),
    (7, "    held = held_qty.get(name, 0)"),
    (7, "    if above and held == 0:"),
    (7, "        order = (name, bar['tradeTime'], limit, bar['close'], 100, buy)"),
    (8, "        submit(ctx['engine'], order)"),
    (7, "        held_qty[name] = 100"),
    (7, "    elif not above and held > 0:"),
    (7, "        order = (name, bar['tradeTime'], limit, bar['close'], held, sell)"),
    (8, "        submit(ctx['engine'], order)"),
    (7, "        held_qty[name] = 0"),
]


def strategy_part(level, submit, plain):
    """The dictionary form's onBar up to part `level` (0: empty ... 8: with orders). `plain` reads plain
    Python objects: `ind` a list of (str, dict of Python values), `msg` a dict of dicts."""
    body = [line for part, line in STRATEGY_LINES if part <= level]
    if plain:
        body = [line.replace(".to_python()", "").replace("ind.items()", "ind") for line in body]
        body = [line for line in body if line.strip() != "fast, slow = fast, slow"]
    if level == 1:
        body = ["for pair in ind.items():" if not plain else "for pair in ind:", "    pair = None"]
    elif level == 2:
        body = body[:1] + ["    pass"]
    source = "def on_bar(ctx, msg, ind):\n" + "".join(f"    {line}\n" for line in body or ["pass"])
    scope = {"state": {}, "held_qty": {}, "submit": submit, "limit": m.Int(5), "buy": m.Int(1), "sell": m.Int(3)}
    exec(source, scope)
    return scope["on_bar"]


PARTS = ["empty onBar", "walk ind.items()", "unpack (sym, values)", "values[\"ma5\"], values[\"ma20\"]",
         "their to_python()", "sym.to_python()", "cross state (dict get/set)", "crossing bars: msg[sym], bar[...]",
         "submitOrder"]


def backtest_parts(args):
    frames = make_days(args.symbols, args.days, args.bars)
    tables = [m.Table.from_pandas(f) for f in frames]
    rows = sum(len(f) for f in frames)
    submit = BT["submitOrder"]
    ns = lambda seconds: seconds / rows * 1e9
    # The same steps as plain Python objects, converted once, for the plain peer of each part.
    steps = []

    def python(row):
        return {field: value.to_python() for field, value in row.to_dict().items()}

    def keep(ctx, msg, ind):
        steps.append(([(k, python(row)) for k, row in ind.to_dict().items()],
                      {k: python(bar) for k, bar in msg.to_dict().items()}))

    dictionary_engine(tables, keep)
    # A window of steps replayed as often as the run has steps: the engine's own objects are reused
    # step after step too, so the plain peer's working set stays a few steps' worth.
    window = steps[20:60] or steps
    replay = [window[k % len(window)] for k in range(len(steps))]
    held_ctx = {"engine": None}

    def plain_run(level):
        on_bar = strategy_part(level, lambda engine, order: None, plain=True)
        start = time.perf_counter()
        for ind, msg in replay:
            on_bar(held_ctx, msg, ind)
        return time.perf_counter() - start

    dictionary, plain = [float("inf")] * len(PARTS), [float("inf")] * len(PARTS)
    table = {"empty onBar": float("inf"), "body": float("inf"), "orders": float("inf")}
    for _ in range(args.runs):
        for level in range(len(PARTS)):
            dictionary[level] = min(dictionary[level], ns(dictionary_engine(tables, strategy_part(level, submit, False))))
            if 1 <= level <= 7:
                plain[level] = min(plain[level], ns(plain_run(level)))
        table["empty onBar"] = min(table["empty onBar"], ns(table_engine(tables, lambda ctx, msg, ind: None)))
        table["body"] = min(table["body"], ns(table_engine(tables, table_on_bar(CrossState(), lambda e, o: None))))
        table["orders"] = min(table["orders"], ns(table_engine(tables, table_on_bar(CrossState(), submit))))
    plain[0] = 0.0
    plain[8] = plain[7]
    print(f"the strategy's parts on {rows:,} bars, ns per bar (best of {args.runs}); each part adds to the one above:")
    print(f"  {'part':38s} {'dictionary form':>16s} {'added':>8s} {'plain objects, added':>21s}")
    for level, label in enumerate(PARTS):
        added = dictionary[level] - (dictionary[level - 1] if level else 0.0)
        plain_added = plain[level] - (plain[level - 1] if level else 0.0)
        print(f"  {label:38s} {dictionary[level]:16.1f} {added:8.1f} {plain_added:21.1f}")
    print(f"  table form: empty onBar {table['empty onBar']:.1f}, + body {table['body'] - table['empty onBar']:.1f}, "
          f"+ orders {table['orders'] - table['body']:.1f} = {table['orders']:.1f}")
    print(f"  ratio dictionary form / table form: {table['orders'] / dictionary[-1]:.2f} in rate (target at least 1)")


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
    if "backtest-parts" in sections:
        backtest_parts(args)
    if "pandas" in sections:
        to_pandas(args)
    m.pn_uninit()


if __name__ == "__main__":
    main()
