"""Database administration against plain peers, measured in the same run on the same disk.

How to run (from the repository root, after building the module):

    PYTHONPATH=build/dev/python .venv/bin/python bench/bench_dbadmin.py [--dir /tmp/bench_dbadmin]
        [--mb 1024] [--partitions 32] [--workers 1,2,4,8]

Prints each rate and its ratio against its peer:
- (a) backupDB of a --mb MB database of --partitions VALUE date partitions (four numeric columns) in
  MB/s, against shutil.copytree of the database's directory, both as it returns and followed by
  os.sync() (a backup is on disk when backupDB returns; the plain copy is not) (target: within 2x,
  ratio 0.5 or more);
- (b) restoreDB of that backup in MB/s against shutil.copytree of the backup directory (same peers
  and target);
- (c) mr(sqlDS(<select sum(...) from pt>), ...) over the partitions with workerNum 1, 2, 4, 8, as the
  speed-up over the same mr on one thread (parallel=false) (target: grows with the worker count);
- (d) the same sums computed by a script map function over sqlDS(<select * from pt>), the same way
  (--skip-backup runs (c) and (d) only).
It never fails on timing.
"""
import argparse
import os
import shutil
import time

import numpy as np
import pandas as pd

import _ziraduzuz as m


def tree_mb(path):
    total = 0
    for root, _, files in os.walk(path):
        for f in files:
            total += os.path.getsize(os.path.join(root, f))
    return total / 2**20


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", default="/tmp/bench_dbadmin")
    ap.add_argument("--mb", type=int, default=1024)
    ap.add_argument("--partitions", type=int, default=32)
    ap.add_argument("--workers", default="1,2,4,8")
    ap.add_argument("--skip-backup", action="store_true")
    a = ap.parse_args()
    shutil.rmtree(a.dir, ignore_errors=True)
    os.makedirs(a.dir)
    m.pn_init([])
    s = m.Session()
    s.exec("setDynamicConfig('dataDir', '%s/data')" % a.dir)
    days = np.datetime64("2024-01-01") + np.arange(a.partitions)
    s.exec("db = database('dfs://bench', 1, [%s])" % ", ".join(str(d).replace("-", ".") for d in days))
    s.exec("pt = createPartitionedTable(db, table(1:0, `date`k`v`w, [DATE, LONG, DOUBLE, DOUBLE]), 'pt', 'date')")
    rows = a.mb * 2**20 // 28 // a.partitions  # DATE, LONG and two DOUBLE columns: 28 bytes a row
    rng = np.random.default_rng(1)
    pt = s.exec("pt")
    for d in days:
        m._tableInsert(pt, pd.DataFrame({"date": np.full(rows, d), "k": rng.integers(0, 1 << 40, rows),
                                         "v": rng.normal(0, 1, rows), "w": rng.random(rows)}))
    db_dir = os.path.join(a.dir, "data", "dfs", "bench")
    size = tree_mb(db_dir)
    print(f"database: {size:.0f} MB in {a.partitions} partitions, {rows * a.partitions} rows")

    def report(label, ours, copy, synced):
        print(f"{label} {size / ours:8.0f} MB/s   copytree {size / copy:8.0f} MB/s (ratio {copy / ours:.2f})   "
              f"copytree+sync {size / synced:8.0f} MB/s (ratio {synced / ours:.2f}; target >= 0.5)")

    def copy_synced(src, dst):
        shutil.copytree(src, dst)
        os.sync()

    if not a.skip_backup:
        os.sync()
        t_copy = timed(lambda: shutil.copytree(db_dir, os.path.join(a.dir, "plain_copy")))
        os.sync()
        t_synced = timed(lambda: copy_synced(db_dir, os.path.join(a.dir, "plain_copy_synced")))
        t_backup = timed(lambda: s.exec("backupDB('%s/bk', 'dfs://bench')" % a.dir))
        report("(a) backupDB ", t_backup, t_copy, t_synced)
        want = s.exec("exec sum(v) from loadTable('dfs://bench', 'pt')").to_python()
        s.exec("dropDatabase('dfs://bench')")
        os.sync()
        t_copy = timed(lambda: shutil.copytree(os.path.join(a.dir, "bk"), os.path.join(a.dir, "plain_copy2")))
        os.sync()
        t_synced = timed(lambda: copy_synced(os.path.join(a.dir, "bk"), os.path.join(a.dir, "plain_copy2_synced")))
        t_restore = timed(lambda: s.exec("restoreDB('%s/bk', 'dfs://bench')" % a.dir))
        report("(b) restoreDB", t_restore, t_copy, t_synced)
        got = s.exec("exec sum(v) from loadTable('dfs://bench', 'pt')").to_python()
        assert abs(got - want) <= 1e-9 * max(1.0, abs(want)), (got, want)
        for d in ("plain_copy", "plain_copy_synced", "plain_copy2", "plain_copy2_synced"):
            shutil.rmtree(os.path.join(a.dir, d))

    reduce = "def(a, b){ return table(a.v + b.v as v, a.w + b.w as w, max(a.k, b.k) as k) }"
    jobs = [("(c) mr of a query", "sqlDS(<select sum(v) as v, sum(w) as w, max(k) as k from loadTable('dfs://bench', 'pt')>)",
             "def(t){ return t }"),
            ("(d) mr of a script map", "sqlDS(<select * from loadTable('dfs://bench', 'pt')>)",
             "def(t){ return table(sum(t.v) as v, sum(t.w) as w, max(t.k) as k) }")]
    for label, ds, fn in jobs:
        s.exec("ds = " + ds)
        job = "mr(ds, %s, %s, NULL, %%s)" % (fn, reduce)
        want = s.exec(job % "false").to_pandas()  # also warms the page cache for both sides
        t_one = min(timed(lambda: s.exec(job % "false")) for _ in range(3))
        print(f"{label} over {a.partitions} partitions on one thread: {t_one * 1e3:8.1f} ms")
        for w in [int(x) for x in a.workers.split(",")]:
            s.exec("setDynamicConfig('workerNum', '%d')" % w)
            t = min(timed(lambda: s.exec(job % "true")) for _ in range(3))
            got = s.exec(job % "true").to_pandas()
            assert np.allclose(got.v, want.v, rtol=1e-9) and (got.k == want.k).all(), (got, want)
            print(f"    workerNum {w}: {t * 1e3:8.1f} ms   speed-up {t_one / t:.2f}")
    shutil.rmtree(a.dir, ignore_errors=True)


if __name__ == "__main__":
    main()
