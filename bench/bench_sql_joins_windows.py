"""Grouping by SYMBOL/STRING/INT keys, moving std/corr and a left join against
pandas (and single-threaded DuckDB for the group by), measured in the same run.

How to run (from the repository root, after building the Python module):

    PYTHONPATH=build/dev/python .venv/bin/python bench/bench_sql_joins_windows.py \
        [--n 10000000] [--join-n 1000000] [--runs 3]

Cases, each the best of --runs:
- `select sum(x), avg(x), count(x) from t group by k` over n rows with 1,000 and
  1,000,000 groups, k a SYMBOL, STRING or INT column; peers: pandas groupby on a
  category / str / int32 column, and DuckDB with one thread;
- mstd(x, 20) and mcorr(x, y, 20) over n doubles; peer: pandas rolling std / corr;
- lj of join-n x join-n rows with repeated keys; peer: pandas merge(how="left").
It prints each time and the ratio engine / peer (target: at most 1). It never
fails on timing.
"""
import argparse

import numpy as np
import pandas as pd

import _ziraduzuz as m
from bench_common import best_ms

try:
    import duckdb
except ImportError:  # the DuckDB column is left out
    duckdb = None


def report(name, engine_ms, peers):
    parts = [f"{name:<34} engine {engine_ms:9.1f} ms"]
    for peer, ms in peers:
        parts.append(f"{peer} {ms:9.1f} ms  ratio {engine_ms / ms:5.2f}")
    print("  |  ".join(parts), flush=True)


def group_by_cases(s, n, groups, runs):
    rng = np.random.default_rng(groups)
    codes = rng.integers(0, groups, n).astype(np.int32)
    x = rng.random(n)
    names = np.array([f"k{i:07d}" for i in range(groups)], dtype=object)
    con = None
    if duckdb is not None:
        con = duckdb.connect()
        con.execute("SET threads TO 1")
    for key in ("SYMBOL", "STRING", "INT"):
        if key == "INT":
            s.exec("t = table(k as k, x as x)", {"k": codes, "x": x})
            frame = pd.DataFrame({"k": codes, "x": x})
        else:
            s.exec(f"t = table({key.lower()}(names)[codes] as k, x as x)", {"names": names, "codes": codes, "x": x})
            keys = pd.Categorical.from_codes(codes, names) if key == "SYMBOL" else names[codes]
            frame = pd.DataFrame({"k": keys, "x": x})
        query = "select sum(x), avg(x), count(x) from t group by k"
        engine = best_ms(runs, lambda: s.exec(query))
        peers = [("pandas", best_ms(runs, lambda: frame.groupby("k", observed=True, sort=True)["x"]
                                    .agg(["sum", "mean", "count"])))]
        if con is not None:
            con.register("f", frame if key != "SYMBOL" else frame.assign(k=frame["k"].astype(str)))
            peers.append(("duckdb-1t", best_ms(runs, lambda: con.execute(
                "SELECT k, sum(x), avg(x), count(x) FROM f GROUP BY k").fetchnumpy())))
        report(f"group by {key} ({groups} groups)", engine, peers)
    s.exec("undef(`t)")


def window_cases(s, n, runs):
    rng = np.random.default_rng(3)
    x = 1e9 + rng.normal(0, 1, n)
    y = 0.5 * x + rng.normal(0, 1, n)
    s.exec("wx = x; wy = y", {"x": x, "y": y})
    sx, sy = pd.Series(x), pd.Series(y)
    report("mstd(x, 20)", best_ms(runs, lambda: s.exec("mstd(wx, 20); 0")),
           [("pandas", best_ms(runs, lambda: sx.rolling(20).std()))])
    report("mcorr(x, y, 20)", best_ms(runs, lambda: s.exec("mcorr(wx, wy, 20); 0")),
           [("pandas", best_ms(runs, lambda: sx.rolling(20).corr(sy)))])
    s.exec("undef(`wx`wy)")


def join_cases(s, n, runs):
    rng = np.random.default_rng(5)
    left = pd.DataFrame({"id": rng.integers(0, n // 2, n).astype(np.int64), "v": rng.random(n)})
    right = pd.DataFrame({"id": rng.integers(0, n // 2, n).astype(np.int64), "w": rng.random(n)})
    s.exec("jl = l; jr = r", {"l": left, "r": right})
    report(f"lj {n} x {n} (repeated keys)", best_ms(runs, lambda: s.exec("lj(jl, jr, `id); 0")),
           [("pandas", best_ms(runs, lambda: left.merge(right, on="id", how="left")))])
    s.exec("undef(`jl`jr)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=10_000_000)
    parser.add_argument("--join-n", type=int, default=1_000_000)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    m.pn_init([])
    s = m.Session()
    for groups in (1_000, 1_000_000):
        group_by_cases(s, args.n, groups, args.runs)
    window_cases(s, args.n, args.runs)
    join_cases(s, args.join_n, args.runs)


if __name__ == "__main__":
    main()
