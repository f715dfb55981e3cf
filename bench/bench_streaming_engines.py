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
"""
import argparse
import itertools
import time

import numpy as np
import pandas as pd

import _ziraduzuz as m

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


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--rows", type=int, default=1_000_000)
    p.add_argument("--symbols", type=int, default=1000)
    p.add_argument("--frame", type=int, default=1000)
    p.add_argument("--runs", type=int, default=3)
    a = p.parse_args()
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
