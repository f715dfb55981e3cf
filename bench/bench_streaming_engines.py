"""Reactive-state stream engine against pandas doing the same work frame by frame.

How to run (from the repository root, after building the Python module):

    PYTHONPATH=build/dev/python .venv/bin/python bench/bench_streaming_engines.py \
        [--rows 1000000] [--symbols 1000] [--frame 1000] [--runs 3]

Case (c): `mavg(price, 20)` over `rows` rows of `symbols` symbols, appended in
`frame`-row frames to a reactive-state engine keyed by symbol (each append
computes its rows before it returns). Peer: pandas computing the same
incrementally per frame: the kept last 19 rows of each symbol concatenated
with the frame, then groupby("sym").rolling(20).mean(). Also the rate with
three metrics (mavg, ema, mstd). It prints rows/s and the ratio engine / pandas
(target: at least 20). It never fails on timing.

Case (d): element-wise metrics (arithmetic, iif, math), which the engine runs
over each frame's rows at once; peer: pandas computing them per frame.

With --old OLD (another build's interpreter, its module installed), the engine cases of (c) and (d) and
the other kinds of keyed state (cumulative, lag, moving extremes, moving counts), a broadcast to two tables and
one to two engines, a filter of two routes and a cross-sectional engine run in turns in fresh
processes of this build and the other, pinned to the same processors (the order swapped every pair):
each figure is the fastest of `runs` feeds; it prints each build's median over the pairs, the ratio of
the medians and the median of the pairwise ratios (this build / the other; below 1 is faster):

    .venv/bin/python bench/bench_streaming_engines.py --old OLD [--pairs 8] [--cpus 0] [--rows 300000]
"""
import argparse
import itertools
import json
import os
import sys
import time

import numpy as np
import pandas as pd

import _ziraduzuz as m

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_common import print_pairs, run_pinned_worker  # noqa: E402

_names = (f"bench_rse_{i}" for i in itertools.count())


def frames(rows, symbols, frame, seed=1):
    rng = np.random.default_rng(seed)
    sym = np.array([f"S{i:04d}" for i in range(symbols)], dtype=object)[rng.integers(0, symbols, rows)]
    price = 100 + rng.standard_normal(rows).cumsum() * 0.01
    data = pd.DataFrame({"sym": sym, "price": price})
    return [data.iloc[i:i + frame].reset_index(drop=True) for i in range(0, rows, frame)]


def empty(types):
    cols = {n: (pd.Series([], dtype=object) if t == "SYMBOL" else np.array([], dtype=np.float64))
            for n, t in types.items()}
    return m.Table.from_pandas(pd.DataFrame(cols), types=types)


def engine_seconds(parts, metrics):
    ctx = m.MetaCodeContextImpl.create()
    out = empty({"sym": "SYMBOL"} | {f"m{i}": "DOUBLE" for i in range(len(metrics))})
    name = next(_names)
    engine = m._create_engine(m.EngineType.ReactiveStateEngine, name, [ctx.parse(x) for x in metrics],
                              empty({"sym": "SYMBOL", "price": "DOUBLE"}), out, "sym")
    t0 = time.perf_counter()
    for part in parts:
        m._tableInsert(engine, part)
    elapsed = time.perf_counter() - t0
    m.Session().exec(f"dropStreamEngine('{name}')")
    return elapsed


def pandas_seconds(parts, window=20):
    kept = pd.DataFrame({"sym": pd.Series([], dtype=object), "price": np.array([], dtype=np.float64)})
    t0 = time.perf_counter()
    for part in parts:
        both = pd.concat([kept, part], ignore_index=True)
        rolled = both.groupby("sym", sort=False)["price"].rolling(window).mean()
        # the frame's own rows, back in input order
        rolled.index = rolled.index.droplevel(0)
        _ = rolled.sort_index().iloc[len(kept):]
        kept = both.groupby("sym", sort=False).tail(window - 1)
    return time.perf_counter() - t0


ELEMENTWISE = ["price * 2 + 1", "iif(price > 100, price, 0.0)", "abs(log(price) - 4.6)"]


def pandas_elementwise_seconds(parts):
    t0 = time.perf_counter()
    for part in parts:
        p = part["price"]
        _ = pd.DataFrame({"sym": part["sym"], "m0": p * 2 + 1, "m1": p.where(p > 100, 0.0),
                          "m2": (np.log(p) - 4.6).abs()})
    return time.perf_counter() - t0


# The engine cases of the paired run: metric lists over the same frames.
PAIRED = {
    "mavg(price, 20)": ["mavg(price, 20)"],
    "mavg, ema, mstd": ["mavg(price, 20)", "ema(price, 20)", "mstd(price, 20)"],
    "cumsum, cumavg, cummax": ["cumsum(price)", "cumavg(price)", "cummax(price)"],
    "prev, mmax, mcount": ["prev(price)", "mmax(price, 20)", "mcount(price, 20)"],
    "element-wise": ELEMENTWISE,
}


# Engines of other kinds over the same frames, made by script (outputs of the input's layout).
OTHER_KINDS = {
    "broadcast to 2 tables": "createStreamBroadcastEngine('{name}', d, [table(1:0, `sym`price, [SYMBOL, DOUBLE]), "
                             "table(1:0, `sym`price, [SYMBOL, DOUBLE])])",
    "filter, 2 routes": "streamFilter('{name}', d, [dict(`condition`handler, [<gt(price, 100.0)>, "
                        "table(1:0, `sym`price, [SYMBOL, DOUBLE])]), dict(`condition`handler, [<le(price, 100.0)>, "
                        "table(1:0, `sym`price, [SYMBOL, DOUBLE])])])",
    "broadcast to 2 engines": "createStreamBroadcastEngine('{name}', d, ["
                              "createReactiveStateEngine('{name}_a', <cumsum(price)>, d, "
                              "table(1:0, `sym`c, [SYMBOL, DOUBLE]), `sym), "
                              "createReactiveStateEngine('{name}_b', <mavg(price, 5)>, d, "
                              "table(1:0, `sym`c, [SYMBOL, DOUBLE]), `sym)])",
    "cross-sectional perBatch": "createCrossSectionalEngine('{name}', [<sum(price)>, <count(price)>], d, "
                                "table(1:0, `t`s`n, [TIMESTAMP, DOUBLE, INT]), `sym, 'perBatch')",
}


def other_seconds(parts, maker):
    s = m.Session()
    name = next(_names)
    s.exec("d = table(1:0, `sym`price, [SYMBOL, DOUBLE]); e = %s; 0" % maker.format(name=name))
    engine = s.exec("e")
    t0 = time.perf_counter()
    for part in parts:
        m._tableInsert(engine, part)
    elapsed = time.perf_counter() - t0
    s.exec(f"dropStreamEngine('{name}')")
    for inner in (name + "_a", name + "_b"):
        if inner in maker.format(name=name):
            s.exec(f"dropStreamEngine('{inner}')")
    return elapsed


def worker(rows, symbols, frame, runs):
    m.pn_init([])
    # Frames converted before the clock starts: the figures are the engine's.
    parts = [m.Table.from_pandas(f, types={"sym": "SYMBOL", "price": "DOUBLE"}) for f in frames(rows, symbols, frame)]
    # The fastest feed of each case: the least disturbed by a busy machine.
    out = {name: min(engine_seconds(parts, metrics) * 1e3 for _ in range(runs)) for name, metrics in PAIRED.items()}
    out.update({name: min(other_seconds(parts, maker) * 1e3 for _ in range(runs)) for name, maker in OTHER_KINDS.items()})
    print(json.dumps(out))


def paired(a):
    print(f"load average {os.getloadavg()}, pinned to processors {a.cpus}, {a.pairs} pairs, {a.rows} rows, "
          f"{a.symbols} symbols, {a.frame}-row frames", flush=True)
    figures = {name: ([], []) for name in list(PAIRED) + list(OTHER_KINDS)}
    for pair in range(a.pairs):
        order = [(0, sys.executable), (1, a.old)]
        if pair % 2:
            order.reverse()
        for which, python in order:
            got = run_pinned_worker(python, a.cpus, __file__, "--rows", a.rows, "--symbols", a.symbols,
                                    "--frame", a.frame, "--runs", a.runs)
            for name, ms in got.items():
                figures[name][which].append(ms)
        print(f"pair {pair + 1} done, load average {os.getloadavg()}", flush=True)
    print_pairs("engine feed (ms)", figures, 28, 1)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--rows", type=int, default=None)
    p.add_argument("--symbols", type=int, default=1000)
    p.add_argument("--frame", type=int, default=1000)
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--old", help="the other build's Python interpreter: run the engine cases paired against it")
    p.add_argument("--pairs", type=int, default=8)
    p.add_argument("--cpus", default="0")
    p.add_argument("--worker", action="store_true")
    a = p.parse_args()
    if a.worker:
        return worker(a.rows, a.symbols, a.frame, a.runs)
    if a.old:
        a.rows = a.rows or 300_000
        return paired(a)
    a.rows = a.rows or 1_000_000
    m.pn_init([])
    parts = frames(a.rows, a.symbols, a.frame)
    one = min(engine_seconds(parts, ["mavg(price, 20)"]) for _ in range(a.runs))
    three = min(engine_seconds(parts, ["mavg(price, 20)", "ema(price, 20)", "mstd(price, 20)"]) for _ in range(a.runs))
    peer = min(pandas_seconds(parts) for _ in range(max(1, a.runs - 1)))
    rate = lambda s: a.rows / s
    print(f"(c) reactive mavg(price, 20), {a.rows} rows, {a.symbols} symbols, {a.frame}-row frames")
    print(f"    engine {rate(one):12,.0f} rows/s  |  pandas {rate(peer):12,.0f} rows/s  |  ratio {peer / one:6.1f}x"
          f"  (target >= 20x)")
    print(f"    engine, 3 metrics (mavg, ema, mstd) {rate(three):12,.0f} rows/s")
    own = min(engine_seconds(parts, ELEMENTWISE) for _ in range(a.runs))
    peer = min(pandas_elementwise_seconds(parts) for _ in range(max(1, a.runs - 1)))
    print(f"(d) reactive element-wise metrics {', '.join(ELEMENTWISE)}")
    print(f"    engine {rate(own):12,.0f} rows/s  |  pandas {rate(peer):12,.0f} rows/s  |  ratio {peer / own:6.1f}x")


if __name__ == "__main__":
    main()
