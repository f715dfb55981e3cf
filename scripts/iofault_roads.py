"""Drives every road that reads a file (and most write something back) through a failing disk, and counts how each
ends. A tool of the project, outside CI: the I/O-error shim (scripts/iofault.c, built by scripts/iofault.sh) fails
the Nth read, write, flush, rename, open or mapping (its pages then fault) on the road's files, for N = 1, 2, ...
until the call makes no more such calls; each case runs its call in a child process with the shim preloaded, then reads the outcome back in a fresh
process without it.

    .venv/bin/python scripts/iofault_roads.py [--python PY] [--roads catalogs,users,...] [--ops read,fsync]
                                              [--max-nth 40] [--jobs 2] [--show wrong] [--errno ENOSPC]

Per road and operation it prints how many cases were
  refused   the call raised and the files hold what they held before (words: how many named the error)
  done      the call answered and the files hold its result (never after a failed flush: that is wrong)
  late      the call raised for the flush of a folder after the rename that published its change
  wrong     anything else: an answer over lost or stale data, or a refusal that changed something
--python picks the interpreter (and so the build) to drive, e.g. another checkout's .venv/bin/python.
"""
import argparse
import concurrent.futures
import errno
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import textwrap

ROOT = pathlib.Path(__file__).resolve().parents[1]
OPS = ["read", "write", "fsync", "rename", "open", "map"]

PRELUDE = textwrap.dedent('''
    import ctypes, json, os, sys, time
    import numpy as np, pandas as pd
    import _ziraduzuz as m
    HOME = os.environ["HOME"]
    try:
        shim = ctypes.CDLL(None)
        shim.iofault_failures
    except (OSError, AttributeError):
        shim = None
    def run(script):
        return m.Session().exec(script)
    def arm():
        if shim is not None and os.environ.get("ROAD_OP"):
            shim.iofault_arm(os.environ["ROAD_OP"].encode(), os.environ["ROAD_PATH"].encode(),
                             int(os.environ["ROAD_NTH"]), 1, int(os.environ.get("ROAD_ERRNO", "0")))
    def call(fn):
        """Runs the road's call armed; prints its outcome."""
        arm()
        try:
            fn()
            out = {"ok": True}
        except BaseException as e:
            out = {"ok": False, "error": str(e)[:300]}
        out["failures"] = shim.iofault_failures() if shim is not None else 0
        if shim is not None:
            shim.iofault_disarm()
        return out
    def answer(value):
        print("ANSWER " + json.dumps(value), flush=True)
''')

# Each road: setup (no fault), call (its body defines act(); the fault is armed around it), verify (a fresh
# process printing the state: "old", "new" or anything else), and the path the fault is aimed at.
ROADS = {}


def road(name, path, setup, act, verify):
    ROADS[name] = {"path": path, "setup": textwrap.dedent(setup), "act": textwrap.dedent(act),
                   "verify": textwrap.dedent(verify)}


DATA = '''
    m.pn_init([])
    run("setDynamicConfig('dataDir', '" + HOME + "/data')")
'''

road("catalogs", "/data/catalogs.meta", DATA + '''
    run("createCatalog('c1'); createCatalog('c2'); database('dfs://cdb', 1, 1 2); createSchema('c1', 'dfs://cdb', 's1'); 0")
''', DATA + '''
    answer(call(lambda: run("createCatalog('c3')")))
''', DATA + '''
    names = run("getAllCatalogs()").to_list()
    schemas = run("getSchemaByCatalog('c1')").to_pandas().shape[0]
    answer("old" if names == ["c1", "c2"] and schemas == 1 else "new" if names == ["c1", "c2", "c3"] and schemas == 1
           else "catalogs %s, schemas %d" % (names, schemas))
''')

road("schemas", "/data/catalogs.meta", DATA + '''
    run("createCatalog('c1'); createCatalog('c2'); database('dfs://cdb', 1, 1 2); database('dfs://cdb2', 1, 1 2);"
        "createSchema('c1', 'dfs://cdb', 's1'); 0")
''', DATA + '''
    answer(call(lambda: run("createSchema('c1', 'dfs://cdb2', 's2')")))
''', DATA + '''
    names = run("getAllCatalogs()").to_list()
    schemas = sorted(run("getSchemaByCatalog('c1')").to_pandas().iloc[:, 0].tolist()) if "c1" in names else []
    answer("old" if names == ["c1", "c2"] and schemas == ["s1"] else
           "new" if names == ["c1", "c2"] and schemas == ["s1", "s2"] else "catalogs %s, schemas %s" % (names, schemas))
''')

NODE = '''
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
'''
USERS_VERIFY = '''
    names = sorted(line.split("\\t")[0] for line in open(HOME + "/node_users") if line.strip())
    answer("old" if names == ["admin", "carl"] else "new" if names == ["admin", "bob", "carl"] else "users %s" % names)
'''
road("users", "/node_users", NODE + '''
    m.pn_init(["node", "-port", str(port), "-adminPassword", "first-pw"])
    run('createUser("carl", "pw-of-carl")')
''', NODE + '''
    def act():
        m.pn_init(["node", "-port", str(port)])
        run('createUser("bob", "pw-of-bob")')
    answer(call(act))
''', USERS_VERIFY)

DB = DATA + '''
    run("""db = database("dfs://v", 1, 2020.01.01 + til(3))
           t = table(take(2020.01.01 + til(3), 999) as d, 1 + til(999) as x, string(1 + til(999)) as s)
           pt = createPartitionedTable(db, t, `pt, `d)
           pt.append!(t)
           0""")
'''
MORE = '''
    run("loadTable('dfs://v', 'pt').append!(table(take(2020.01.01 + til(3), 30) as d, 1000 + til(30) as x, "
        "string(1000 + til(30)) as s)); 0")
'''
COUNT = "exec count(*), sum(x) from loadTable('{db}', 'pt')"


def counted(db, old, new):
    return DATA + f'''
    try:
        got = run("select count(*) as n, sum(x) as x from loadTable('{db}', 'pt')").to_pandas().values.tolist()[0]
    except Exception as e:
        got = str(e)[:200]
    answer("old" if got == {old} else "new" if got == {new} else "rows %s" % (got,))
'''


ROWS_999 = [999, 499500]
ROWS_1029 = [1029, 499500 + sum(range(1000, 1030))]

road("backup", "/bk/", DB + '''
    run("backupTable('" + HOME + "/bk', 'dfs://v', 'pt')")
''' + MORE, DATA + '''
    answer(call(lambda: run("backupTable('" + HOME + "/bk', 'dfs://v', 'pt')")))
''', DATA + '''
    try:
        run("restoreTable('" + HOME + "/bk', 'dfs://v', 'pt', 'dfs://c', 'pt')")
    except Exception as e:
        pass
''' + counted("dfs://c", ROWS_999, ROWS_1029)[len(DATA):])

road("restore", "/data/", DB + '''
    run("backupTable('" + HOME + "/bk', 'dfs://v', 'pt')")
''' + MORE, DATA + '''
    answer(call(lambda: run("restoreTable('" + HOME + "/bk', 'dfs://v', 'pt')")))
''', counted("dfs://v", ROWS_1029, ROWS_999))

road("append", "/data/dfs/", DB, DATA + '''
    answer(call(lambda: run("loadTable('dfs://v', 'pt').append!(table(take(2020.01.01 + til(3), 30) as d, "
                            "1000 + til(30) as x, string(1000 + til(30)) as s)); 0")))
''', counted("dfs://v", ROWS_999, ROWS_1029))

road("admin", "/admin.meta", DB + '''
    run("setRetentionPolicy(database('dfs://v'), 1000000, 0, 'UTC', 24)")
''', DATA + '''
    answer(call(lambda: run("enableActivePartition(database('dfs://v'), 2020.01.02, 'local')")))
''', '''
    lines = sorted(open(HOME + "/data/dfs/v/admin.meta").read().split("\\n"))
    keys = [l.split("\\t")[0] for l in lines if l]
    answer("old" if keys == ["hoursToColdVolume", "retentionDimension", "retentionHours"] else
           "new" if keys == ["activeDate", "activeSite", "hoursToColdVolume", "retentionDimension", "retentionHours"]
           else "settings %s" % keys)
''')

COLD = DATA + '''
    run("setDynamicConfig('coldVolumes', '" + HOME + "/cold')")
'''
road("cold", "/cv/", COLD + '''
    run("""db = database("dfs://cv", 1, 2020.01.01 + til(3))
           t = table(take(2020.01.01 + til(3), 999) as d, 1 + til(999) as x, string(1 + til(999)) as s)
           pt = createPartitionedTable(db, t, `pt, `d)
           pt.append!(t)
           setRetentionPolicy(db, 1000000, 0, 'UTC', 24)
           0""")
''', COLD + '''
    answer(call(lambda: run("moveHotDataToColdVolume()")))
''', DATA + '''
    import glob
    links = [p for p in glob.glob(HOME + "/data/dfs/cv/pt/c*") if os.path.islink(p)]
    try:
        got = run("select count(*) as n, sum(x) as x, sum(int(s)) as y from loadTable('dfs://cv', 'pt')"
                  ).to_pandas().values.tolist()[0]
    except Exception as e:
        got = str(e)[:200]
    whole = got == [999, 499500, 499500]
    answer("old" if whole and not links else "new" if whole and len(links) == 3 else
           "rows %s, %d cold" % (got, len(links)))
''')

PERSISTED = '''
    m.pn_init(["node", "-persistenceDir", HOME + "/p"])
    st = m.create_stream_table({"seq": "LONG"}, 0, 10)
    st.share("ticks")
    st.enable_persistence(asyn_write=False, flush_mode="sync")
'''
road("stream-log", "/p/", PERSISTED + '''
    m._tableInsert(st, pd.DataFrame({"seq": np.arange(0, 10)}))
''', '''
    def act():
        global st
        m.pn_init(["node", "-persistenceDir", HOME + "/p"])
        st = m.create_stream_table({"seq": "LONG"}, 0, 10)
        st.share("ticks")
        st.enable_persistence(asyn_write=False, flush_mode="sync")
        n = len(st)
        if n != 10:
            raise SystemExit("reloaded %d rows" % n)
        m._tableInsert(st, pd.DataFrame({"seq": np.arange(10, 15)}))
    answer(call(act))
''', PERSISTED + '''
    got = st.to_pandas()["seq"].tolist()
    answer("old" if got == list(range(10)) else "new" if got == list(range(15)) else "rows %s" % got[:20])
''')

# One batch routed to two logged tables and an engine: both logs take it or neither does.
ROUTED_LOGS = '''
    m.pn_init(["node", "-persistenceDir", HOME + "/p"])
    logs = []
    for name in ("routed1", "routed2"):
        t = m.create_stream_table({"k": "SYMBOL", "seq": "LONG"}, 0, 10)
        t.share(name)
        t.enable_persistence(asyn_write=False, flush_mode="sync")
        logs.append(t)
    sess = m.Session()
    sess.exec("d = table(1:0, `k`seq, [SYMBOL, LONG]); c = table(1:0, `k`c, [SYMBOL, LONG]); "
        "r = createReactiveStateEngine('routedR', <cumsum(seq)>, d, c, `k); "
        "e = createStreamBroadcastEngine('routed', d, [routed1, r, routed2]); 0")
'''
road("routed-logs", "/p/", ROUTED_LOGS + '''
    sess.exec("e.append!(table(symbol(take(`a`b, 10)) as k, long(til(10)) as seq))")
''', ROUTED_LOGS + '''
    if [len(t) for t in logs] != [10, 10]:
        raise SystemExit("reloaded %s rows" % [len(t) for t in logs])
    answer(call(lambda: sess.exec("e.append!(table(symbol(take(`a`b, 5)) as k, long(10 + til(5)) as seq))")))
''', ROUTED_LOGS + '''
    got = [t.to_pandas()["seq"].tolist() for t in logs]
    answer("old" if got == [list(range(10))] * 2 else "new" if got == [list(range(15))] * 2 else "rows %s" % got)
''')

OFFSETS = PERSISTED + '''
    got = []
    def subscribe():
        return st.subscribe("keep", lambda msg: got.extend(msg[0].to_list())).persist_offset(True).submit()
    def handled(t, want):
        deadline = time.time() + 20
        while len(got) < want and time.time() < deadline:
            time.sleep(0.01)
        time.sleep(0.05)
        t.unsubscribe(False)
'''
road("offsets", "/subscriptionOffsets/", OFFSETS + '''
    t = subscribe()
    m._tableInsert(st, pd.DataFrame({"seq": np.arange(0, 5)}))
    handled(t, 5)
    m._tableInsert(st, pd.DataFrame({"seq": np.arange(5, 10)}))
''', OFFSETS + '''
    def act():
        t = subscribe()
        m._tableInsert(st, pd.DataFrame({"seq": np.arange(10, 15)}))
        handled(t, 10)
        if got != list(range(5, 15)):
            raise SystemExit("handled %s" % got)
    answer(call(act))
''', '''
    text = open(HOME + "/p/subscriptionOffsets/ticks/keep").read().strip()
    answer("old" if text == "4" else "new" if text == "14" else "offset %r" % text)
''')

OLTP = '''
    m.pn_init([])
    OPTS = {"readOnly": False, "enableWAL": True, "syncOnTxnCommit": True, "enableCheckpoint": True,
            "checkpointThreshold": 100, "checkpointInterval": 60}
    c = m.OLTPConnectionImpl.connect(HOME + "/store", OPTS)
    def rows(ids):
        return pd.DataFrame({"id": np.array(ids, dtype=np.int64), "v": [i + 0.5 for i in ids]})
'''
road("oltp", "/store/", OLTP + '''
    c.create_table("t", types={"id": "LONG", "v": "DOUBLE"}, primary="id", secondary=[])
    m._tableInsert(c.get_table("t"), rows(range(10)))
''', OLTP + '''
    answer(call(lambda: m._tableInsert(c.get_table("t"), rows(range(10, 15)))))
''', OLTP + '''
    got = sorted(c.get_table("t").to_pandas()["id"].tolist())
    answer("old" if got == list(range(10)) else "new" if got == list(range(15)) else "rows %s" % got)
''')


# A text file loaded into a database: the read fails (or the file is mapped and its pages fault) on the way.
road("loadtext", "/rows.csv", DATA + '''
    import numpy as np, pandas as pd
    n = 400000
    pd.DataFrame({"d": np.arange(n) % 3, "x": np.arange(n), "s": ["t%d" % (i % 1000) for i in range(n)]}).to_csv(
        HOME + "/rows.csv", index=False)
    run("db = database('dfs://txt', 1, 0 1 2); loadTextEx(db, `pt, `d, '" + HOME + "/rows.csv'); 0")
''', DATA + '''
    answer(call(lambda: run("loadTextEx(database('dfs://txt'), `pt, `d, '" + HOME + "/rows.csv')")))
''', counted("dfs://txt", [400000, 400000 * 399999 // 2], [800000, 400000 * 399999]))


# Queries over a partitioned table: a column file's read fails (or its mapping's pages fault) on the way. Nothing is
# written: a refusal leaves the table answering as before, an answer over a failed read is wrong.
QUERIES = ["select count(*) as n, sum(x) as x from loadTable('dfs://v', 'pt')",
           "select sum(x) as x from loadTable('dfs://v', 'pt') where d = 2020.01.02 group by s"]
road("dfs-read", "/pt/c", DB + MORE, DATA + f'''
    def act():
        for q in {QUERIES!r}:
            run(q)
    answer(call(act))
''', counted("dfs://v", ROWS_1029, None))


# A table renamed: its folder and the database's metadata change together or not at all, and the name the
# metadata lists reads the rows.
RENAMED = DB + '''
    run("""t = table(take(2020.01.01 + til(3), 999) as d, 1 + til(999) as x, string(1 + til(999)) as s)
           createPartitionedTable(database("dfs://v"), t, `ref, `d).append!(t)
           0""")
'''
road("rename", "/data/dfs/v/", RENAMED, DATA + '''
    answer(call(lambda: run("renameTable(database('dfs://v'), 'ref', 'ref2')")))
''', DATA + '''
    def rows(name):
        try:
            return run("exec count(*) from loadTable('dfs://v', '%s')" % name)
        except Exception:
            return None
    got = (rows("ref"), rows("ref2"))
    answer("old" if got == (999, None) else "new" if got == (None, 999) else "ref, ref2: %s" % (got,))
''')

# A text file written again, or appended to: a full disk leaves the old file whole.
TEXT = DATA + '''
    run("saveText(table(1 + til(999) as x, string(1 + til(999)) as s), '" + HOME + "/out.csv')")
'''
TEXT_VERIFY = '''
    lines = open(HOME + "/out.csv").read().splitlines()
    answer("old" if len(lines) == 1000 and lines[-1] == "999,999" else
           "new" if NEW(lines) else "%d lines, last %r" % (len(lines), lines[-1:]))
'''
road("savetext", "/out.csv", TEXT, DATA + '''
    answer(call(lambda: run("saveText(table(5000 + til(30000) as x, string(til(30000)) as s), '" + HOME + "/out.csv')")))
''', TEXT_VERIFY.replace("NEW(lines)", 'len(lines) == 30001 and lines[-1] == "34999,29999"'))
road("savetext-append", "/out.csv", TEXT, DATA + '''
    answer(call(lambda: run("saveText(table(5000 + til(30000) as x, string(til(30000)) as s), '" + HOME + "/out.csv', ',', true)")))
''', TEXT_VERIFY.replace("NEW(lines)", 'len(lines) == 31000 and lines[999] == "999,999" and lines[-1] == "34999,29999"'))


# The flush of a folder that must follow the rename publishing a change: when it fails, the call fails with the
# change already in place (the rename is not undone: the folder's state on disk is unknown either way).
LATE_FLUSH = ("Cannot sync", "Cannot open the directory", "Failed to sync")


def child(python, shim, home, script, env):
    full = dict(os.environ, HOME=str(home), **env)
    if shim:
        full["LD_PRELOAD"] = " ".join(p for p in (os.environ.get("LD_PRELOAD", ""), shim) if p)
    proc = subprocess.run([python, "-c", PRELUDE + script], cwd=home, env=full, capture_output=True, text=True,
                          timeout=180)
    for line in proc.stdout.splitlines():
        if line.startswith("ANSWER "):
            return json.loads(line[len("ANSWER "):])
    return {"crashed": proc.returncode, "stderr": proc.stderr[-400:]}


def one_case(python, shim, name, op, nth, error=0):
    r = ROADS[name]
    with tempfile.TemporaryDirectory(prefix="iofault-") as tmp:
        home = pathlib.Path(tmp)
        setup = child(python, shim, home, r["setup"] + "\nanswer('ready')\n", {})
        if setup != "ready":
            return {"setup": setup}
        out = child(python, shim, home, r["act"],
                    {"ROAD_OP": op, "ROAD_PATH": r["path"], "ROAD_NTH": str(nth), "ROAD_ERRNO": str(error)})
        if "crashed" in out:
            return {"case": "wrong", "why": "crashed", "out": out, "failures": 1}
        state = child(python, None, home, r["verify"], {})
        if out["failures"] == 0:
            case = "unfaulted"
        elif not out["ok"] and state == "old":
            case = "refused"
        elif out["ok"] and op == "fsync":
            case = "wrong"  # an answer after a flush that failed promises what the disk may not hold
        elif out["ok"] and state == "new":
            case = "done"
        elif not out["ok"] and state == "new" and any(w in out.get("error", "") for w in LATE_FLUSH):
            case = "late"
        else:
            case = "wrong"
        return {"case": case, "out": out, "state": state}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--python", default=sys.executable)
    ap.add_argument("--shim", default=None, help="the shim's library (default: built by scripts/iofault.sh)")
    ap.add_argument("--roads", default=",".join(ROADS))
    ap.add_argument("--ops", default=",".join(OPS))
    ap.add_argument("--max-nth", type=int, default=40)
    ap.add_argument("--jobs", type=int, default=2)
    ap.add_argument("--errno", default="EIO", help="the error the shim gives, by name (ENOSPC: a full disk)")
    ap.add_argument("--show", default="wrong", help="which cases to print one by one (wrong, refused, done, none)")
    args = ap.parse_args()
    shim = args.shim or subprocess.run([str(ROOT / "scripts" / "iofault.sh")], check=True, capture_output=True,
                                       text=True).stdout.strip()
    show = set(args.show.split(","))
    error = getattr(errno, args.errno)
    words = os.strerror(error)
    print(f"{'road':12} {'op':7} {'cases':>5} {'refused':>8} {'(words)':>8} {'done':>5} {'late':>5} {'wrong':>6}")
    totals = {"refused": 0, "words": 0, "done": 0, "late": 0, "wrong": 0}
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        for name in args.roads.split(","):
            for op in args.ops.split(","):
                counts = {"refused": 0, "words": 0, "done": 0, "late": 0, "wrong": 0}
                nth, batch = 1, max(1, args.jobs)
                finished = False
                while not finished and nth <= args.max_nth:
                    ns = list(range(nth, min(nth + batch, args.max_nth + 1)))
                    results = list(pool.map(lambda n: one_case(args.python, shim, name, op, n, error), ns))
                    for n, res in zip(ns, results):
                        if "setup" in res:
                            print(f"{name}: setup failed: {res['setup']}")
                            return 2
                        if res["case"] == "unfaulted":
                            finished = True
                            continue
                        if finished:
                            continue
                        counts[res["case"]] += 1
                        if res["case"] == "refused" and (words in res["out"].get("error", "")):
                            counts["words"] += 1
                        if res["case"] in show:
                            print(f"    {name} {op} #{n}: {res['case']}: {json.dumps(res['out'])[:300]} -> {res.get('state')}")
                    nth += batch
                cases = counts["refused"] + counts["done"] + counts["late"] + counts["wrong"]
                print(f"{name:12} {op:7} {cases:5} {counts['refused']:8} {counts['words']:8} {counts['done']:5} "
                      f"{counts['late']:5} {counts['wrong']:6}", flush=True)
                for k in totals:
                    totals[k] += counts[k]
    cases = totals["refused"] + totals["done"] + totals["late"] + totals["wrong"]
    print(f"{'all':12} {'':7} {cases:5} {totals['refused']:8} {totals['words']:8} {totals['done']:5} "
          f"{totals['late']:5} {totals['wrong']:6}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
