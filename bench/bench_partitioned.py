"""Queries over a partitioned table larger than what they keep: time and peak memory against DuckDB over the
same rows as Parquet and Polars' streaming scan, each query of each system in a child process of its own.

How to run (from the repository root, after building the Python module):

    .venv/bin/python bench/bench_partitioned.py [--rows 20000000] [--partitions 250] [--symbols 1000]
        [--threads 1] [--dir /tmp/bench_partitioned] [--before /path/to/another/build/python] [--cap-mb 2500]
        [--repeat 3] [--queries "group by,mr"]

The database: --rows rows of 6 columns (date, sym, qty INT, price, v, id LONG) in --partitions VALUE partitions
by date, written once into --dir (ours, and the same rows as Parquet files for the peers) and kept for the next
run. 200M rows x 6 columns is 7.2 GB of columns; a shared machine measures at 20-50M rows.
Queries, on --threads threads (ours "queryWorkers" and mr's "workerNum", DuckDB `SET threads`, Polars
POLARS_MAX_THREADS):
- group by: `select sym, count(*), sum(qty), avg(price) from pt group by sym`
- top 10: `select top 10 * from pt order by v desc`
- top 10 by a name: `select top 10 sym, v * 2 as w from pt order by w desc`
- ej with a date: `select * from ej(pt, small, `sym) where date = d` (small: 100 symbols)
- mr: the group by as `mr(sqlDS(<select sym, qty, price from pt>), mapF, reduceF)`, a group by per partition
  whose tables the reduce folds (the peers run the group by)
- filter: `select * from pt where qty = 7 and v < 0.001` (about one row in 100,000)
- aj: `aj(left, pt, `sym`id)`, 1,000 left rows (the peers' as-of joins)
- pivot: `pivot(sum, pt.qty, pt.date, pt.sym)`, its row sums compared (DuckDB's PIVOT, Polars' group by of the
  same sums)
- cumsum by date: `select cumsum(v) as c from pt context by date` (a partition key; the peers' windows)
- csort: `select sym, cumsum(qty) as c from pt context by sym csort v`
- 1M keys: `select count(*) as n, sum(v) as sv from pt group by sym, qty`
- nunique: `exec nunique(id) from pt`
Each child reports the query's wall time and the child's peak resident memory (its whole life: the
module, the data it holds); the driver prints them with the ratios ours / peer (below 1: ours is
cheaper) and checks that the systems agree on the answers. With --before, the same queries run on
another build of the module (its directory put first on PYTHONPATH), for the change's own ratio. With --cap-mb,
ours runs once more with its address space capped at that many MB (RLIMIT_AS, set in the child once the module is
loaded), to show what completes under a memory limit.
It never fails on timing.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

import numpy as np

QUERIES = ["group by", "top 10", "top 10 by a name", "ej with a date", "mr", "filter", "aj", "pivot", "cumsum by date",
           "csort", "1M keys", "nunique"]
DAY0 = np.datetime64("2020-01-01")


def build(args):
    """Writes the database and the Parquet files, a batch of partitions at a time."""
    import pyarrow as pa
    import pyarrow.parquet as pq

    import _ziraduzuz as m

    os.makedirs(os.path.join(args.dir, "parquet"), exist_ok=True)
    m.pn_init([])
    s = m.Session()
    s.exec(f"setDynamicConfig('dataDir', '{args.dir}/data'); "
           f"db = database('dfs://bench', 1, 2020.01.01 + til({args.partitions}))")
    names = np.array([f"S{i:04d}" for i in range(args.symbols)], dtype=object)
    rng = np.random.default_rng(96)
    per = args.rows // args.partitions
    batch = max(1, args.partitions // 10)
    made = False
    for first in range(0, args.partitions, batch):
        days = np.arange(first, min(first + batch, args.partitions), dtype=np.int32)
        n = per * len(days)
        d = np.repeat(days, per)
        codes = rng.integers(0, args.symbols, n).astype(np.int32)
        qty = rng.integers(1, 1000, n).astype(np.int32)
        price = 100 + rng.standard_normal(n)
        v = rng.random(n)
        ids = np.arange(first * per, first * per + n, dtype=np.int64)
        s.exec("t = table(2020.01.01 + d as date, symbol(names)[codes] as sym, qty as qty, price as price, "
               "v as v, ids as id)", {"d": d, "names": names, "codes": codes, "qty": qty, "price": price, "v": v,
                                     "ids": ids})
        if not made:
            s.exec("pt = createPartitionedTable(db, t, 'pt', 'date')")
            made = True
        s.exec("pt.append!(t); t = NULL; 0")
        table = pa.table({"date": pa.array((DAY0 + d.astype("timedelta64[D]")).astype("datetime64[D]")),
                          "sym": pa.array(names[codes].tolist(), type=pa.string()), "qty": qty, "price": price,
                          "v": v, "id": ids})
        pq.write_table(table, os.path.join(args.dir, "parquet", f"part{first:05d}.parquet"), row_group_size=1 << 20)
    with open(os.path.join(args.dir, "made.json"), "w") as f:
        json.dump({"rows": per * args.partitions, "partitions": args.partitions, "symbols": args.symbols}, f)


def child(system, query, args):
    """Runs one query of one system; prints its time and answer digest as JSON."""
    day = str(DAY0 + np.timedelta64(args.partitions // 2, "D"))
    # aj's left rows: symbols and ids spread over the table
    lr = np.random.default_rng(7)
    left = ([f"S{i:04d}" for i in lr.integers(0, args.symbols, 1000)],
            np.sort(lr.integers(0, args.rows // args.partitions * args.partitions, 1000)).astype(np.int64))
    small = [f"S{i:04d}" for i in range(0, args.symbols, max(1, args.symbols // 100))][:100]
    if system in ("ours", "before", "capped"):
        import _ziraduzuz as m
        m.pn_init([])
        m.set_dynamic_config("queryWorkers", args.threads)
        m.set_dynamic_config("workerNum", args.threads)
        s = m.Session()
        s.exec(f"setDynamicConfig('dataDir', '{args.dir}/data'); pt = loadTable('dfs://bench', 'pt'); "
               "small = table(symbol(names) as sym, til(size(names)) + 1 as w); "
               "left = table(symbol(lsym) as sym, lid as id)",
               {"names": np.array(small, dtype=object), "lsym": np.array(left[0], dtype=object), "lid": left[1]})
        if system == "capped":
            import resource
            cap = args.cap_mb << 20
            resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
        text = {"group by": "select sym, count(*) as n, sum(qty) as sq, avg(price) as ap from pt group by sym",
                "top 10": "select top 10 * from pt order by v desc",
                "top 10 by a name": "select top 10 sym, v * 2 as w from pt order by w desc",
                "ej with a date": f"select * from ej(pt, small, `sym) where date = {day.replace('-', '.')}",
                "mr": "def mapF(t) { return select count(*) as n, sum(qty) as sq, sum(price) as sp from t group by sym }\n"
                      "def reduceF(a, b) { return select sum(n) as n, sum(sq) as sq, sum(sp) as sp "
                      "from unionAll(a, b) group by sym }\n"
                      "r = mr(sqlDS(<select sym, qty, price from pt>), mapF, reduceF)\n"
                      "select sym, n, sq, sp / n as ap from r",
                "filter": "select * from pt where qty = 7 and v < 0.001",
                "aj": "aj(left, pt, `sym`id)",
                "pivot": "p = pivot(sum, pt.qty, pt.date, pt.sym); table(rowNames(p) as date, rowSum(p) as s)",
                "cumsum by date": "select cumsum(v) as c from pt context by date",
                "csort": "select sym, cumsum(qty) as c from pt context by sym csort v",
                "1M keys": "select count(*) as n, sum(v) as sv from pt group by sym, qty",
                "nunique": "select nunique(id) as u from pt"}[query]
        t0 = time.perf_counter()
        r = s.exec(text).to_pandas()
        ms = (time.perf_counter() - t0) * 1e3
    elif system == "duckdb":
        import duckdb
        con = duckdb.connect()
        con.execute(f"SET threads = {args.threads}")
        src = f"read_parquet('{args.dir}/parquet/*.parquet')"
        con.execute("create table small as select unnest($1) as sym, unnest(range(1, $2)) as w",
                    [small, len(small) + 1])
        con.execute("create table lft as select unnest($1) as sym, unnest($2) as id", [left[0], left[1].tolist()])
        grouped = f"select sym, count(*) as n, sum(qty) as sq, avg(price) as ap from {src} group by sym order by sym"
        text = {"group by": grouped, "mr": grouped,
                "top 10": f"select * from {src} order by v desc limit 10",
                "top 10 by a name": f"select sym, v * 2 as w from {src} order by w desc limit 10",
                "ej with a date": f"select p.*, s.w from {src} p join small s using (sym) "
                                  f"where p.date = DATE '{day}'",
                "filter": f"select * from {src} where qty = 7 and v < 0.001",
                "aj": f"select l.sym, l.id, p.date, p.qty, p.price, p.v from lft l asof left join {src} p "
                      "on l.sym = p.sym and l.id >= p.id order by l.id",
                "pivot": f"select date, sum(qty) as s from {src} group by date order by date",
                "cumsum by date": f"select sum(v) over (partition by date order by id) as c from {src}",
                "csort": f"select sym, sum(qty) over (partition by sym order by v rows unbounded preceding) as c "
                         f"from {src}",
                "1M keys": f"select count(*) as n, sum(v) as sv from {src} group by sym, qty",
                "nunique": f"select count(distinct id) as u from {src}"}[query]
        if query == "pivot":
            text = f"pivot (select date, sym, qty from {src}) on sym using sum(qty) group by date order by date"
        t0 = time.perf_counter()
        r = con.execute(text).df()
        ms = (time.perf_counter() - t0) * 1e3
        if query == "pivot":
            # the pivot's row sums, as ours gives them
            r = r.assign(s=r.drop(columns=["date"]).sum(axis=1))[["date", "s"]]
    else:
        import polars as pl
        scan = pl.scan_parquet(f"{args.dir}/parquet/*.parquet")
        sm = pl.DataFrame({"sym": small, "w": list(range(1, len(small) + 1))}).lazy()
        grouped = lambda: scan.group_by("sym").agg(pl.len().alias("n"), pl.col("qty").sum().alias("sq"),
                                                   pl.col("price").mean().alias("ap")).sort("sym")
        plan = {"group by": grouped, "mr": grouped,
                "top 10": lambda: scan.sort("v", descending=True).head(10),
                "top 10 by a name": lambda: scan.select("sym", (pl.col("v") * 2).alias("w"))
                .sort("w", descending=True).head(10),
                "ej with a date": lambda: scan.filter(pl.col("date") == pl.lit(np.datetime64(day)).cast(pl.Date))
                .join(sm, on="sym"),
                "filter": lambda: scan.filter((pl.col("qty") == 7) & (pl.col("v") < 0.001)),
                "aj": lambda: pl.DataFrame({"sym": left[0], "id": left[1]}).lazy()
                .join_asof(scan.select("sym", "id", "date", "qty", "price", "v"), on="id", by="sym"),
                "pivot": lambda: scan.group_by("date", "sym").agg(pl.col("qty").sum()).group_by("date")
                .agg(pl.col("qty").sum().alias("s")).sort("date"),
                "cumsum by date": lambda: scan.select(pl.col("v").cum_sum().over("date").alias("c")),
                "csort": lambda: scan.sort("v").select("sym", pl.col("qty").cum_sum().over("sym").alias("c")),
                "1M keys": lambda: scan.group_by("sym", "qty").agg(pl.len().alias("n"), pl.col("v").sum().alias("sv")),
                "nunique": lambda: scan.select(pl.col("id").n_unique().alias("u"))}[query]()
        t0 = time.perf_counter()
        r = plan.collect(engine="streaming").to_pandas()
        ms = (time.perf_counter() - t0) * 1e3
    print(json.dumps({"ms": ms, "answer": digest(query, r)}))


def digest(query, r):
    """What the query computed, in one shape for every system."""
    if query in ("group by", "mr"):
        r = r.sort_values("sym", ignore_index=True)
        return [len(r), int(r.n.sum()), int(r.sq.astype("int64").sum()), round(float(r.ap.mean()), 9)]
    if query == "top 10":
        return [len(r), [round(float(x), 12) for x in r.v]]
    if query == "top 10 by a name":
        return [len(r), [round(float(x), 12) for x in r.w]]
    if query == "filter":
        return [len(r), int(r.id.sum())]
    if query == "aj":
        return [len(r), int(r.qty.fillna(0).astype("int64").sum())]
    if query == "pivot":
        return [len(r), int(r.s.astype("int64").sum())]
    if query in ("cumsum by date", "csort"):
        return [len(r), float(f"{float(r.c.astype(float).sum()):.6g}")]
    if query == "1M keys":
        return [len(r), int(r.n.sum()), float(f"{float(r.sv.sum()):.6g}")]
    if query == "nunique":
        return [int(r.u.iloc[0])]
    return [len(r), int(r.id.sum()), int(r.w.sum())]


def passed(args):
    return ["--rows", str(args.rows), "--partitions", str(args.partitions), "--symbols", str(args.symbols),
            "--threads", str(args.threads), "--dir", args.dir, "--cap-mb", str(args.cap_mb)]


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--rows", type=int, default=20_000_000)
    p.add_argument("--partitions", type=int, default=250)
    p.add_argument("--symbols", type=int, default=1000)
    p.add_argument("--threads", type=int, default=1)
    p.add_argument("--dir", default="/tmp/bench_partitioned")
    p.add_argument("--before", default=None)
    p.add_argument("--cap-mb", type=int, default=0)
    p.add_argument("--repeat", type=int, default=1, help="runs of each query by each system (the median is shown)")
    p.add_argument("--queries", default=",".join(QUERIES), help="a comma-separated subset of the queries")
    p.add_argument("--child", default=None)
    p.add_argument("--query", default=None)
    args = p.parse_args()
    if args.child:
        child(args.child, args.query, args)
        return
    made = os.path.join(args.dir, "made.json")
    want = {"rows": args.rows // args.partitions * args.partitions, "partitions": args.partitions,
            "symbols": args.symbols}
    if not os.path.exists(made) or json.load(open(made)) != want:
        subprocess.run(["rm", "-rf", args.dir], check=True)
        t0 = time.perf_counter()
        subprocess.run([sys.executable, __file__, "--child", "build", "--query", "-", *passed(args)], check=True,
                       env=dict(os.environ, OPENBLAS_NUM_THREADS="1"))
        print(f"made {want['rows']:,} rows in {args.partitions} partitions in {time.perf_counter() - t0:.0f} s")
    systems = ["ours"] + (["before"] if args.before else []) + (["capped"] if args.cap_mb else []) + ["duckdb", "polars"]
    print(f"{want['rows']:,} rows x 6 columns, {args.partitions} partitions, {args.threads} thread(s); "
          f"load {os.getloadavg()[0]:.1f}")
    print(f"{'query':16} {'system':8} {'ms':>9} {'peak MB':>9} {'ms/ours':>8} {'MB/ours':>8}")
    answers = {}
    for q in args.queries.split(","):
        # rounds of every system in turn, each round's order turned, so that no system always runs first
        # after another's reads: the median time and the largest peak of each
        runs = {system: [] for system in systems}
        for k in range(args.repeat):
            for system in systems[k % len(systems):] + systems[:k % len(systems)]:
                runs[system].append(measured(system, q, args))
        rows = {}
        for system, got in runs.items():
            failed = [r for r in got if "error" in r]
            if failed:
                rows[system] = failed[0]
                continue
            rows[system] = dict(got[0], ms=statistics.median(r["ms"] for r in got), mb=max(r["mb"] for r in got))
        base = rows["ours"]
        for system in systems:
            r = rows[system]
            if "error" in r:
                print(f"{q:16} {system:8} {'refused: ' + r['error']}")
                continue
            ratio = (lambda k: f"{r[k] / base[k]:8.2f}" if "error" not in base else f"{'-':>8}")
            print(f"{q:16} {system:8} {r['ms']:9.0f} {r['mb']:9.0f} {ratio('ms')} {ratio('mb')}")
            answers.setdefault(q, {})[system] = r["answer"]
    for q, by in answers.items():
        distinct = {json.dumps(a) for a in by.values()}
        print(f"{q}: answers {'agree' if len(distinct) == 1 else 'DIFFER: ' + str(by)}")
    print(f"load {os.getloadavg()[0]:.1f}")


def measured(system, query, args):
    """One child's time and its peak resident memory (from its own resource usage at exit)."""
    env = dict(os.environ, POLARS_MAX_THREADS=str(args.threads), OPENBLAS_NUM_THREADS="1")
    if system == "before":
        env["PYTHONPATH"] = args.before + os.pathsep + env.get("PYTHONPATH", "")
    proc = subprocess.Popen([sys.executable, __file__, "--child", system, "--query", query, *passed(args)], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    out = proc.stdout.read()
    err = proc.stderr.read()
    _, status, usage = os.wait4(proc.pid, 0)
    if status != 0:
        return {"error": ((err.strip().splitlines() or [f"status {status}"])[-1])[:90]}
    got = json.loads(out.strip().splitlines()[-1])
    got["mb"] = usage.ru_maxrss / 1024
    return got


if __name__ == "__main__":
    if "--child" in sys.argv and sys.argv[sys.argv.index("--child") + 1] == "build":
        a = argparse.ArgumentParser()
        for k, t in [("--rows", int), ("--partitions", int), ("--symbols", int), ("--threads", int), ("--dir", str),
                     ("--child", str), ("--query", str), ("--cap-mb", int)]:
            a.add_argument(k, type=t)
        build(a.parse_args())
    else:
        main()
