"""Storage against its peers, measured in the same run on the same disk.

How to run (from the repository root, after building the module; DuckDB comes with
requirements-dev.txt and is a peer only):

    PYTHONPATH=build/dev/python .venv/bin/python bench/bench_storage.py [--dir /tmp/bench_storage]
        [--txns 20000] [--rows 1000000] [--reads 50000] [--dfs-rows 10000000] [--vector 10000000]

Prints each rate and its ratio (ours / peer, above 1 is faster than the peer):
- (a) single-row transactions (begin, one insert, commit) on the OLTP store against Python's sqlite3
  on a store file with WAL and synchronous=NORMAL (target: 0.5x or better);
- (b) --rows rows in 10,000-row transactions from pandas frames against sqlite3's executemany of
  the same rows as tuples (target: 1.0x or better);
- (c) point reads by primary key through a script function against execute(...).fetchone()
  (target: 0.3x or better);
- (d) a partitioned database against a DuckDB file: write --dfs-rows rows (date, sym, price, qty)
  over 100 VALUE date partitions, then `select sum(qty) ... where date = d` for each date
  (target: 0.5x or better, each);
- (e) dumps and loads of a --vector DOUBLE vector against pickle protocol 5 of the NumPy array
  (target: 0.8x or better, each).
It never fails on timing.
"""
import argparse
import os
import pickle
import shutil
import sqlite3
import time

import numpy as np
import pandas as pd

import _ziraduzuz as m

OPTS = {"readOnly": False, "enableWAL": True, "syncOnTxnCommit": False, "enableCheckpoint": True,
        "checkpointThreshold": 100, "checkpointInterval": 60}


def report(name, unit, ours_count, ours_s, peer, peer_count, peer_s):
    ours_rate, peer_rate = ours_count / ours_s, peer_count / peer_s
    print(f"{name:46s} {ours_rate:14,.0f} {unit}   {peer:22s} {peer_rate:14,.0f} {unit}   ratio {ours_rate / peer_rate:5.2f}")


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def fresh(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


def peer_sqlite(path):
    conn = sqlite3.connect(os.path.join(path, "peer.db"), isolation_level=None)
    conn.execute("PRAGMA journal_mode=WAL")
    conn.execute("PRAGMA synchronous=NORMAL")
    conn.execute("CREATE TABLE t (id INT NOT NULL, v REAL, s TEXT, PRIMARY KEY (id))")
    return conn


def store(path):
    c = m.OLTPConnectionImpl.connect(os.path.join(path, "store"), OPTS)
    t = c.create_table("t", types={"id": "LONG", "v": "DOUBLE", "s": "STRING"}, primary="id", secondary=[])
    return c, t


def bench_single_row_transactions(base, n):
    c, _ = store(fresh(os.path.join(base, "a")))
    insert = c.sql("def (k) { tableInsert(t, k, 1.5, 'x') }")

    def ours():
        with c:
            for k in range(n):
                c.begin_transaction()
                insert(k)
                c.commit()

    peer = peer_sqlite(fresh(os.path.join(base, "a_peer")))

    def theirs():
        for k in range(n):
            peer.execute("BEGIN")
            peer.execute("INSERT INTO t VALUES (?, ?, ?)", (k, 1.5, "x"))
            peer.execute("COMMIT")

    report("(a) single-row transactions", "txn/s", n, timed(ours), "sqlite3", n, timed(theirs))


def bench_bulk_transactions(base, rows, batch=10_000):
    rng = np.random.default_rng(1)
    frames = [pd.DataFrame({"id": np.arange(i, i + batch, dtype=np.int64), "v": rng.normal(size=batch),
                            "s": np.array(["row"] * batch, dtype=object)}) for i in range(0, rows, batch)]
    tuples = [list(f.itertuples(index=False, name=None)) for f in frames]
    c, t = store(fresh(os.path.join(base, "b")))

    def ours():
        for f in frames:
            c.begin_transaction()
            m._tableInsert(t, f)
            c.commit()

    peer = peer_sqlite(fresh(os.path.join(base, "b_peer")))

    def theirs():
        for rowsOf in tuples:
            peer.execute("BEGIN")
            peer.executemany("INSERT INTO t VALUES (?, ?, ?)", rowsOf)
            peer.execute("COMMIT")

    report("(b) rows in 10,000-row transactions", "rows/s", rows, timed(ours), "sqlite3 executemany", rows,
           timed(theirs))
    return c, peer


def bench_point_reads(c, peer, rows, n):
    keys = np.random.default_rng(2).integers(0, rows, n).tolist()
    get = c.sql("def (k) { return exec v from t where id = k }")

    def ours():
        with c:
            for k in keys:
                get(k)

    def theirs():
        for k in keys:
            peer.execute("SELECT v FROM t WHERE id = ?", (k,)).fetchone()

    report("(c) point reads by primary key", "reads/s", n, timed(ours), "sqlite3 fetchone", n, timed(theirs))


def bench_partitioned(base, rows):
    import duckdb
    data = fresh(os.path.join(base, "d"))
    s = m.Session()
    s.exec("setDynamicConfig('dataDir', '%s')" % data)
    days = np.arange(np.datetime64("2024-01-01"), np.datetime64("2024-01-01") + 100)
    rng = np.random.default_rng(3)
    frame = pd.DataFrame({"date": np.repeat(days, rows // 100), "sym": rng.choice(["A", "B", "C", "D"], rows),
                          "price": rng.normal(100, 5, rows), "qty": rng.integers(1, 1000, rows)})
    scheme = "[" + ", ".join(str(d).replace("-", ".") for d in days) + "]"
    s.exec("db = database('dfs://bench', 1, %s)" % scheme)
    pt = s.exec("pt = createPartitionedTable(db, table(1:0, `date`sym`price`qty, [DATE, SYMBOL, DOUBLE, LONG]), "
                "'pt', 'date'); pt")
    write_ours = timed(lambda: m._tableInsert(pt, frame))
    duck = duckdb.connect(os.path.join(data, "peer.duckdb"))
    duck.execute("CREATE TABLE pt (date DATE, sym VARCHAR, price DOUBLE, qty BIGINT)")

    duck.register("frame_view", frame)

    def duck_write():
        duck.execute("INSERT INTO pt SELECT * FROM frame_view")
        duck.execute("CHECKPOINT")

    write_peer = timed(duck_write)
    report("(d) partitioned write", "rows/s", rows, write_ours, "DuckDB file", rows, write_peer)
    query = s.exec("def (d) { return exec sum(qty) from loadTable('dfs://bench', 'pt') where date = d }")
    dates = [d.astype(object) for d in days]

    def ours():
        for d in dates:
            query(d)

    def theirs():
        for d in dates:
            duck.execute("SELECT sum(qty) FROM pt WHERE date = ?", [d]).fetchone()

    report("(d) sum(qty) of one date, each date", "queries/s", len(dates), timed(ours), "DuckDB file",
           len(dates), timed(theirs))
    s.exec("setDynamicConfig('dataDir', '%s')" % os.path.join(base, "unused"))


def bench_dumps_loads(n):
    arr = np.random.default_rng(4).normal(size=n)
    vec = m.Vector.from_numpy(arr) if hasattr(m.Vector, "from_numpy") else m.Session().exec("x", {"x": arr})
    best = lambda fn: min(timed(fn) for _ in range(5))  # noqa: E731
    blob = m.dumps(vec)
    pickled = pickle.dumps(arr, protocol=5)
    report("(e) dumps of a DOUBLE vector", "values/s", n, best(lambda: m.dumps(vec)), "pickle protocol 5", n,
           best(lambda: pickle.dumps(arr, protocol=5)))
    report("(e) loads of a DOUBLE vector", "values/s", n, best(lambda: m.loads(blob)), "pickle protocol 5", n,
           best(lambda: pickle.loads(pickled)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", default="/tmp/bench_storage")
    parser.add_argument("--txns", type=int, default=20_000)
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--reads", type=int, default=50_000)
    parser.add_argument("--dfs-rows", type=int, default=10_000_000)
    parser.add_argument("--vector", type=int, default=10_000_000)
    args = parser.parse_args()
    m.pn_init([])
    fresh(args.dir)
    bench_single_row_transactions(args.dir, args.txns)
    c, peer = bench_bulk_transactions(args.dir, args.rows)
    bench_point_reads(c, peer, args.rows, args.reads)
    bench_partitioned(args.dir, args.dfs_rows)
    bench_dumps_loads(args.vector)
    shutil.rmtree(args.dir, ignore_errors=True)


if __name__ == "__main__":
    main()
