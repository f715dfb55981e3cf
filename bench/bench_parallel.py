"""Queries on 1, 2 and all cores against DuckDB and Polars at the same thread counts.

How to run (from the repository root, after building the Python module):

    PYTHONPATH=build/dev/python .venv/bin/python bench/bench_parallel.py \\
        [--n 10000000] [--join-n 1000000] [--symbols 1000] [--runs 3] [--threads 1,2,8]

Cases, each the best of --runs, at every thread count (ours through the
configuration value "queryWorkers", DuckDB through `SET threads`, Polars in a
child process started with POLARS_MAX_THREADS, as Polars reads it only once):
- group by: `select sum(x), avg(x), count(x) from t group by sym`, n rows, --symbols symbols;
- context by: `select mavg(price, 20) from t context by sym` (DuckDB: avg over a
  20-row window per symbol; Polars: rolling_mean(20).over("sym"));
- lj of join-n x join-n rows (unique right keys, about half the left keys match);
- order by: the n-row table sorted by x;
- sum of n doubles.
It prints each time and the ratios ours / peer (below 1: ours is faster), with
the load average before and after: on a shared machine the numbers are noisy.
It then checks that every system computed the same answers (group sums and
counts, the lj's rows and right sums, the ends of the order, the sum).
It never fails on timing.
"""
import argparse
import json
import os
import subprocess
import sys

import numpy as np

from bench_common import best_ms

CASES = ["group by", "context by mavg", "lj", "order by", "sum"]


def make_data(n, join_n, symbols):
    rng = np.random.default_rng(43)
    codes = rng.integers(0, symbols, n).astype(np.int32)
    names = np.array([f"S{i:04d}" for i in range(symbols)], dtype=object)
    x = rng.random(n)
    price = 100 + rng.standard_normal(n).cumsum() * 0.01
    left_keys = rng.integers(0, 2 * join_n, join_n).astype(np.int64)
    right_keys = rng.permutation(join_n).astype(np.int64) * 2
    left_v = rng.random(join_n)
    right_w = rng.random(join_n)
    return dict(codes=codes, names=names, x=x, price=price, left_keys=left_keys, right_keys=right_keys,
                left_v=left_v, right_w=right_w)


def ours(d, threads, runs):
    import _ziraduzuz as m
    m.pn_init([])
    s = m.Session()
    s.exec("t = table(symbol(names)[codes] as sym, x as x, price as price)",
           {"names": d["names"], "codes": d["codes"], "x": d["x"], "price": d["price"]})
    s.exec("a = table(lk as k, lv as v); b = table(rk as k, rw as w)",
           {"lk": d["left_keys"], "lv": d["left_v"], "rk": d["right_keys"], "rw": d["right_w"]})
    s.exec("xs = exec x from t")
    out = {}
    for k in threads:
        m.set_dynamic_config("queryWorkers", k)
        out[k] = {
            "group by": best_ms(runs, lambda: s.exec("r = select sum(x), avg(x), count(x) from t group by sym; 0")),
            "context by mavg": best_ms(runs, lambda: s.exec("r = select mavg(price, 20) as m from t context by sym; 0")),
            "lj": best_ms(runs, lambda: s.exec("r = lj(a, b, `k); 0")),
            "order by": best_ms(runs, lambda: s.exec("r = select * from t order by x; 0")),
            "sum": best_ms(runs, lambda: s.exec("sum(xs)")),
        }
    out["answers"] = answers_of(
        s.exec("select sum(x) as s, count(x) as c from t group by sym").to_pandas(),
        s.exec("select count(*) as n, sum(w) as sw from lj(a, b, `k)").to_pandas().iloc[0],
        np.asarray(s.exec("o = (select * from t order by x).x; o[0 1 2 join (size(o) - 3 2 1)]").to_list()),
        s.exec("sum(xs)").to_python())
    m.set_dynamic_config("queryWorkers", os.cpu_count() or 1)
    return out


def answers_of(grouped, joined, ordered, total):
    """What the runs computed, in one shape for every system."""
    grouped = grouped.sort_values("sym", ignore_index=True)
    return {"group sums": grouped["s"].to_numpy(dtype=float), "group counts": grouped["c"].to_numpy(dtype=float),
            "lj rows": float(joined["n"]), "lj sum": float(joined["sw"]),
            "order ends": np.concatenate([ordered[:3], ordered[-3:]]).astype(float), "sum": float(total)}


def check_answers(ours_answers, peer, peer_answers):
    """Prints whether a peer's answers agree with ours (sums to 1e-9 relative)."""
    bad = [k for k, v in ours_answers.items()
           if not np.allclose(np.asarray(v, dtype=float), np.asarray(peer_answers[k], dtype=float), rtol=1e-9)]
    print(f"answers of {peer}: " + ("agree" if not bad else "DIFFER in " + ", ".join(bad)), flush=True)


def duck(d, threads, runs):
    import duckdb
    import pandas as pd
    con = duckdb.connect()
    frame = pd.DataFrame({"sym": d["names"][d["codes"]], "x": d["x"], "price": d["price"]})
    frame["rn"] = np.arange(len(frame))
    con.register("tf", frame)
    con.execute("create table t as select * from tf")
    con.register("af", pd.DataFrame({"k": d["left_keys"], "v": d["left_v"]}))
    con.register("bf", pd.DataFrame({"k": d["right_keys"], "w": d["right_w"]}))
    con.execute("create table a as select * from af; create table b as select * from bf")
    queries = {
        "group by": "create or replace temp table r as select sym, sum(x), avg(x), count(x) from t group by sym",
        "context by mavg": "create or replace temp table r as select avg(price) over (partition by sym order by rn "
                           "rows between 19 preceding and current row) as m from t",
        "lj": "create or replace temp table r as select a.k, a.v, b.w from a left join b on a.k = b.k",
        "order by": "create or replace temp table r as select * from t order by x",
        "sum": "select sum(x) from t",
    }
    out = {}
    for k in threads:
        con.execute(f"SET threads TO {k}")
        out[k] = {name: best_ms(runs, lambda q=q: con.execute(q).fetchall()) for name, q in queries.items()}
    out["answers"] = answers_of(
        con.execute("select sym, sum(x) as s, count(x) as c from t group by sym").df(),
        con.execute("select count(*) as n, sum(b.w) as sw from a left join b on a.k = b.k").df().iloc[0],
        con.execute("select x from t order by x").df()["x"].to_numpy(),
        con.execute("select sum(x) from t").fetchone()[0])
    return out


def polars_child(args):
    """In a child process whose POLARS_MAX_THREADS is set: one thread count's times as JSON."""
    import pandas as pd
    import polars as pl
    d = make_data(args.n, args.join_n, args.symbols)
    t = pl.DataFrame({"sym": pl.Series(d["names"][d["codes"]].astype(str)).cast(pl.Categorical),
                      "x": d["x"], "price": d["price"]})
    a = pl.DataFrame({"k": d["left_keys"], "v": d["left_v"]})
    b = pl.DataFrame({"k": d["right_keys"], "w": d["right_w"]})
    runs = args.runs
    out = {
        "group by": best_ms(runs, lambda: t.group_by("sym").agg(pl.col("x").sum().alias("s"), pl.col("x").mean()
                                                                 .alias("a"), pl.col("x").count().alias("c"))),
        "context by mavg": best_ms(runs, lambda: t.select(pl.col("price").rolling_mean(20).over("sym"))),
        "lj": best_ms(runs, lambda: a.join(b, on="k", how="left")),
        "order by": best_ms(runs, lambda: t.sort("x")),
        "sum": best_ms(runs, lambda: t["x"].sum()),
        "threads": pl.thread_pool_size(),
    }
    grouped = t.group_by("sym").agg(pl.col("x").sum().alias("s"), pl.col("x").count().alias("c"))
    joined = a.join(b, on="k", how="left")
    answers = answers_of(pd.DataFrame({"sym": grouped["sym"].cast(pl.Utf8).to_list(), "s": grouped["s"].to_list(),
                                       "c": grouped["c"].to_list()}),
                         {"n": joined.height, "sw": joined["w"].sum()}, t.sort("x")["x"].to_numpy(), t["x"].sum())
    out["answers"] = {k: v.tolist() if isinstance(v, np.ndarray) else v for k, v in answers.items()}
    print(json.dumps(out))


def polars(args, threads):
    out = {}
    for k in threads:
        env = dict(os.environ, POLARS_MAX_THREADS=str(k))
        cmd = [sys.executable, os.path.abspath(__file__), "--polars-child", "--n", str(args.n), "--join-n",
               str(args.join_n), "--symbols", str(args.symbols), "--runs", str(args.runs)]
        try:
            res = subprocess.run(cmd, env=env, check=True, capture_output=True, text=True)
            got = json.loads(res.stdout.strip().splitlines()[-1])
            out["answers"] = got.pop("answers")
            out[k] = got
        except (subprocess.CalledProcessError, ValueError, IndexError) as e:
            print(f"polars with {k} threads failed: {e}", file=sys.stderr)
    return out


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--n", type=int, default=10_000_000)
    p.add_argument("--join-n", type=int, default=1_000_000)
    p.add_argument("--symbols", type=int, default=1000)
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--threads", default="")
    p.add_argument("--polars-child", action="store_true")
    args = p.parse_args()
    if args.polars_child:
        return polars_child(args)
    cores = os.cpu_count() or 1
    threads = [int(x) for x in args.threads.split(",")] if args.threads else sorted({1, min(2, cores), cores})
    print(f"rows {args.n}, join {args.join_n} x {args.join_n}, {args.symbols} symbols, best of {args.runs}; "
          f"cores {cores}; load average before {os.getloadavg()}", flush=True)
    d = make_data(args.n, args.join_n, args.symbols)
    ours_ms = ours(d, threads, args.runs)
    try:
        duck_ms = duck(d, threads, args.runs)
    except ImportError:
        duck_ms = {}
    del d
    polars_ms = polars(args, threads)
    for name in CASES:
        for k in threads:
            line = f"{name:<16} {k:>3} threads  ours {ours_ms[k][name]:9.1f} ms"
            for peer, res in (("duckdb", duck_ms), ("polars", polars_ms)):
                if k in res:
                    line += f"  |  {peer} {res[k][name]:9.1f} ms  ratio {ours_ms[k][name] / res[k][name]:5.2f}"
            print(line, flush=True)
        one = ours_ms[threads[0]][name]
        print(f"{name:<16} speed-up of ours from {threads[0]} to {threads[-1]} threads: "
              f"{one / ours_ms[threads[-1]][name]:.2f}x", flush=True)
    for peer, res in (("duckdb", duck_ms), ("polars", polars_ms)):
        if "answers" in res:
            check_answers(ours_ms["answers"], peer, res["answers"])
    print(f"load average after {os.getloadavg()}", flush=True)


if __name__ == "__main__":
    main()
