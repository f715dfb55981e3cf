#!/usr/bin/env python3
"""Fails allocations one at a time inside table and dictionary changes, queries, built-ins and file
reads, and counts where each run ends up (outside CI: a few minutes).

For every case the step runs once unarmed to learn how many allocations it makes and what it leaves;
then, in a child process with scripts/alloc_faults_shim.c preloaded, once per n with the n-th of
those allocations refused (SQLite's harness fails its n-th malloc the same way; --persistent fails
every one from the n-th on). Each run ends on one road:

    refused  the step raised and everything it reads or writes is as before   (whole; "oom" of them
             said "Out of memory")
    done     the step answered, and what it left is what the unarmed run left
    late     the step raised after its change was made whole (handing its answer to Python failed)
    torn     anything else: a change in part, a table whose columns differ in length, a key index
             that lost keys, a wrong answer
    crashed  the process died (a signal, std::terminate) or hung

    scripts/alloc_faults.py                              every case, this interpreter's module
    scripts/alloc_faults.py --python ../other-tree/.venv/bin/python --only delete,update2
    scripts/alloc_faults.py --runs 150 --persistent     at most 150 n per case; fail from n on
    scripts/alloc_faults.py --only mr,loadText --other-threads   only the allocations of the
                                                        threads the step hands work to

Prints one line per case and the totals per road.
"""
import argparse
import collections
import ctypes
import json
import os
import pathlib
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
SHIM_SOURCE = HERE / "alloc_faults_shim.c"

ROWS = 2000
# A database of eight date partitions, made again for each run.
DFS = ("if (existsDatabase('dfs://allocfaults')) dropDatabase('dfs://allocfaults'); "
       "db = database('dfs://allocfaults', 1, 2024.01.01 + til(8)); "
       "pt = createPartitionedTable(db, table(1:0, `date`sym`v, [DATE, SYMBOL, DOUBLE]), 'pt', 'date'); "
       f"tableInsert(pt, table(2024.01.01 + til({ROWS}) % 8 as date, symbol(string(til({ROWS}) % 5)) as sym, "
       f"double(til({ROWS})) as v))")
DROP_DFS = "if (existsDatabase('dfs://allocfaults')) dropDatabase('dfs://allocfaults')"
# Each case: the group it belongs to, a setup script, the step, and what its state is made of:
# tables (their columns read one by one, so a table torn apart still reads), dictionaries, result
# variables, and keyed tables whose index is checked by putting their own rows back.
CASES = {
    "append": dict(group="table change", tables=["t"],
                   setup=f"t = table(1..{ROWS} as a, long(1..{ROWS}) as b, string(1..{ROWS}) as s, double(1..{ROWS}) as d); "
                         "u = table(9001..9600 as a, long(9001..9600) as b, string(9001..9600) as s, double(9001..9600) as d)",
                   step="t.append!(u)"),
    "append-shared": dict(group="table change", tables=["t"],
                          setup=f"t = table(1..{ROWS} as a, long(1..{ROWS}) as b, string(1..{ROWS}) as s); share t as sht; "
                                "u = table(9001..9600 as a, long(9001..9600) as b, string(9001..9600) as s)",
                          step="sht.append!(u)", teardown="undef(`sht, SHARED)"),
    "tableInsert": dict(group="table change", tables=["t"],
                        setup=f"t = table(1..{ROWS} as a, long(1..{ROWS}) as b, symbol(string(1..{ROWS} % 50)) as s)",
                        step="tableInsert(t, 9001..9600, long(9001..9600), symbol(string(9001..9600 % 70)))"),
    "keyed-upsert": dict(group="table change", tables=["t"], keyed=["t"],
                         setup=f"t = keyedTable(`k, table(1..{ROWS} as k, long(1..{ROWS}) as v, string(1..{ROWS}) as s)); "
                               f"u = table({ROWS - 299}..{ROWS + 300} as k, long(1..600) as v, string(1..600) as s)",
                         step="t.append!(u)"),
    "indexed-upsert": dict(group="table change", tables=["t"], keyed=["t"],
                           setup=f"t = indexedTable(`k, table(1..{ROWS} as k, long(1..{ROWS}) as v)); "
                                 f"u = table({ROWS - 299}..{ROWS + 300} as k, long(1..600) as v)",
                           step="tableUpsert(t, u)"),
    "delete": dict(group="table change", tables=["t"],
                   setup=f"t = table(1..{ROWS} as a, long(1..{ROWS}) as b, string(1..{ROWS}) as s)",
                   step="delete from t where a % 3 = 0"),
    "keyed-delete": dict(group="table change", tables=["t"], keyed=["t"],
                         setup=f"t = keyedTable(`k, table(1..{ROWS} as k, long(1..{ROWS}) as v))",
                         step="delete from t where k % 3 = 0"),
    "update2": dict(group="table change", tables=["t"],
                    setup=f"t = table(1..{ROWS} as a, long(1..{ROWS}) as b, double(1..{ROWS}) as c, string(1..{ROWS}) as s); "
                          "vb = t.b; vc = t.c",
                    step="update t set b = 0, c = 0.0, s = 'x' where a % 2 = 0"),
    "update-new-column": dict(group="table change", tables=["t"],
                              setup=f"t = table(1..{ROWS} as a, long(1..{ROWS}) as b)",
                              step="update t set b = b + 1, z = a + 1"),
    "update-context-by": dict(group="table change", tables=["t"],
                              setup=f"t = table(1..{ROWS} as a, long(1..{ROWS}) as b, string(1..{ROWS} % 7) as sym)",
                              step="update t set b = cumsum(b) context by sym"),
    "addColumn": dict(group="table change", tables=["t"],
                      setup=f"t = table(1..{ROWS} as a, long(1..{ROWS}) as b)",
                      step="addColumn(t, `z`y`w, [INT, DOUBLE, STRING])"),
    "sortBy": dict(group="table change", tables=["t"],
                   setup=f"t = table(1..{ROWS} as a, long({ROWS} - til({ROWS})) as b, string(1..{ROWS}) as s)",
                   step="sortBy!(t, `b)"),
    "dictUpdate": dict(group="dictionary change", dicts=["d"],
                       setup="d = dict(1..400, double(1..400))",
                       step="dictUpdate!(d, add, 201..600, double(201..600))"),
    "dictUpdate-text": dict(group="dictionary change", dicts=["d"],
                            setup="d = dict(string(1..400), double(1..400))",
                            step="dictUpdate!(d, add, string(201..600), double(201..600))"),
    # Keys given twice take the general road, each building on the value before.
    "dictUpdate-repeated": dict(group="dictionary change", dicts=["d"],
                                setup="d = dict(1..400, double(1..400))",
                                step="dictUpdate!(d, add, (201..600) join (301..400), double(1..500))"),
    # Values of any kind, a key given twice: prepared aside in a dictionary of their own, then handed over by key.
    "dictUpdate-any": dict(group="dictionary change", dicts=["d"],
                           setup="d = dict(STRING, ANY); d[string(til(200))] = til(200)",
                           step="dictUpdate!(d, add, string(150 + til(100)) join '160', til(101))"),
    "dict-set": dict(group="dictionary change", dicts=["d"],
                     setup="d = dict(string(1..400), 1..400)",
                     step="d[string(201..600)] = 201..600"),
    "group-by": dict(group="query", tables=["t"], results=["r"],
                     setup=f"t = table(1..{ROWS} as a, long(1..{ROWS}) as b, string(1..{ROWS} % 9) as s)",
                     step="r = select count(*), sum(b), avg(a) from t group by s"),
    "where-order": dict(group="query", tables=["t"], results=["r"],
                        setup=f"t = table(1..{ROWS} as a, long(1..{ROWS}) as b, string(1..{ROWS}) as s)",
                        step="r = select * from t where a % 5 = 1 order by b desc"),
    "join": dict(group="query", tables=["t", "q"], results=["r"],
                 setup=f"t = table(1..{ROWS} as k, long(1..{ROWS}) as b); q = table(1..500 * 3 as k, 1..500 as c)",
                 step="r = ej(t, q, `k)"),
    "cumsum": dict(group="built-in", results=["r"], setup=f"v = long(til({ROWS * 10}) % 1000)", step="r = cumsum(v)"),
    "msum": dict(group="built-in", results=["r"], setup=f"v = long(til({ROWS * 10}) % 1000)", step="r = msum(v, 5)"),
    "cumcount": dict(group="built-in", results=["r"], setup=f"v = double(til({ROWS * 10}) % 1000)", step="r = cumcount(v)"),
    "mcount": dict(group="built-in", results=["r"], setup=f"v = string(til({ROWS}) % 100)", step="r = mcount(v, 4)"),
    "bucket": dict(group="built-in", results=["r"], setup=f"v = double(til({ROWS * 10}) % 1000)",
                   step="r = bucket(v, 0.0 : 1000.0, 10)"),
    "mr": dict(group="query", results=["r"],
               setup=DFS, teardown=DROP_DFS, step="r = mr(sqlDS(<select sum(v) as v, count(v) as n from pt>), def(t){ return t }, "
                                     "def(a, b){ return a + b }, NULL, true)"),
    "dfs-group-by": dict(group="file read", results=["r"], setup=DFS, teardown=DROP_DFS,
                         step="r = select sum(v), count(*) from pt group by sym"),
    "loadText": dict(group="file read", results=["r"], csv=True,
                     setup="", step="r = loadText(CSV)"),
}


# Stream engines with several outputs, and one that keeps the latest row of each key: a batch refused
# anywhere reaches no output and leaves the engine as it was. `probe` runs after the step, unarmed (and
# on a fresh setup for the state before), so that what the engine kept shows in its output.
ENGINE_ROWS = ("u = table(symbol('n' + string(1..600 % 97)) as sym, 9001..9600 as a, string(9001..9600) as s, "
               "double(9001..9600) as d)")
ENGINE_LAYOUT = "(1:0, `sym`a`s`d, [SYMBOL, INT, STRING, DOUBLE])"
ENGINE_FILL = (f"table(symbol(string(1..{ROWS} % 50)) as sym, 1..{ROWS} as a, string(1..{ROWS}) as s, "
               f"double(1..{ROWS}) as d)")
CASES.update({
    "broadcast": dict(group="stream engine", tables=["o1", "o2"],
                      setup=f"d = table{ENGINE_LAYOUT}; o1 = table{ENGINE_LAYOUT}; o2 = table{ENGINE_LAYOUT}; "
                            f"o1.append!({ENGINE_FILL}); o2.append!({ENGINE_FILL}); "
                            f"e = createStreamBroadcastEngine('afBroadcast', d, [o1, o2]); {ENGINE_ROWS}",
                      step="e.append!(u)", teardown="dropStreamEngine('afBroadcast')"),
    "broadcast-stream": dict(group="stream engine", tables=["o1", "o2"],
                             setup=f"d = table{ENGINE_LAYOUT}; o1 = streamTable{ENGINE_LAYOUT}; "
                                   f"o2 = streamTable{ENGINE_LAYOUT}; o1.append!({ENGINE_FILL}); "
                                   f"o2.append!({ENGINE_FILL}); "
                                   f"e = createStreamBroadcastEngine('afBroadcastSt', d, [o1, o2]); {ENGINE_ROWS}",
                             step="e.append!(u)", teardown="dropStreamEngine('afBroadcastSt')"),
    # Outputs a subscriber hears of can't take rows back: room is made in both before either has them.
    "broadcast-subscribed": dict(group="stream engine", tables=["o1", "o2"],
                                 setup=f"d = table{ENGINE_LAYOUT}; share streamTable{ENGINE_LAYOUT} as afSt1; "
                                       f"share streamTable{ENGINE_LAYOUT} as afSt2; o1 = afSt1; o2 = afSt2; "
                                       f"seen1 = table{ENGINE_LAYOUT}; seen2 = table{ENGINE_LAYOUT}; "
                                       "subscribeTable('', `afSt1, `af, 0, seen1, true); "
                                       "subscribeTable('', `afSt2, `af, 0, seen2, true); "
                                       f"o1.append!({ENGINE_FILL}); o2.append!({ENGINE_FILL}); "
                                       f"e = createStreamBroadcastEngine('afBroadcastSub', d, [o1, o2]); {ENGINE_ROWS}",
                                 step="e.append!(u)",
                                 teardown="dropStreamEngine('afBroadcastSub'); unsubscribeTable('', `afSt1, `af); "
                                          "unsubscribeTable('', `afSt2, `af); undef(`afSt1, SHARED); "
                                          "undef(`afSt2, SHARED)"),
    "filter": dict(group="stream engine", tables=["o1", "o2"],
                   setup=f"d = table{ENGINE_LAYOUT}; o1 = table{ENGINE_LAYOUT}; o2 = table{ENGINE_LAYOUT}; "
                         f"o1.append!({ENGINE_FILL}); "
                         "e = streamFilter('afFilter', d, [dict(`condition`handler, [<gt(a, 9100)>, o1]), "
                         f"dict(`condition`handler, [<lt(d, 9500.0)>, o2])]); {ENGINE_ROWS}",
                   step="e.append!(u)", teardown="dropStreamEngine('afFilter')"),
    # Engines under a router: each one's state and what it wrote wait for the batch's end; the probe shows the
    # state they kept.
    "broadcast-engines": dict(group="stream engine", tables=["o1", "o2", "o3"],
                              setup="d = table(1:0, `t`sym`v, [TIMESTAMP, SYMBOL, DOUBLE]); "
                                    "o1 = table(1:0, `sym`c, [SYMBOL, DOUBLE]); "
                                    "o2 = table(1:0, `t`sym`s, [TIMESTAMP, SYMBOL, DOUBLE]); "
                                    "o3 = table(1:0, `t`total`n, [TIMESTAMP, DOUBLE, INT]); "
                                    "r = createReactiveStateEngine('afBcR', [<cumsum(v)>], d, o1, `sym); "
                                    "ts = createTimeSeriesEngine('afBcT', 100, 100, [<sum(v)>], d, o2, `t, false, `sym); "
                                    "cs = createCrossSectionalEngine('afBcC', [<sum(v)>, <count(v)>], d, o3, `sym, "
                                    "'perBatch', 1000, false, `t); "
                                    "e = createStreamBroadcastEngine('afBcEng', d, [r, ts, cs]); "
                                    "t0 = 2024.01.02T09:30:00.000; "
                                    "e.append!(table(t0 + (1..300) * 10 as t, symbol(string(1..300 % 40)) as sym, "
                                    "double(1..300) as v)); "
                                    "u = table(t0 + 3000 + (1..200) * 10 as t, symbol(string(1..200 % 70)) as sym, "
                                    "double(1001..1200) as v); "
                                    "p = table(t0 + [6000, 6001] as t, symbol(['1', 'new']) as sym, [0.5, 0.25] as v)",
                              step="e.append!(u)", probe="e.append!(p)",
                              teardown="dropStreamEngine('afBcEng'); dropStreamEngine('afBcR'); "
                                       "dropStreamEngine('afBcT'); dropStreamEngine('afBcC')"),
    "filter-engines": dict(group="stream engine", tables=["o1", "o2"],
                           setup="d = table(1:0, `t`sym`v, [TIMESTAMP, SYMBOL, DOUBLE]); "
                                 "o1 = table(1:0, `sym`c, [SYMBOL, DOUBLE]); share streamTable(1:0, `sym`c, [SYMBOL, DOUBLE]) as afFeSt; "
                                 "o2 = afFeSt; seen = table(1:0, `sym`c, [SYMBOL, DOUBLE]); "
                                 "subscribeTable('', `afFeSt, `af, 0, seen, true); "
                                 "r1 = createReactiveStateEngine('afFeR1', [<cumsum(v)>], d, o1, `sym); "
                                 "r2 = createReactiveStateEngine('afFeR2', [<mavg(v, 3)>], d, o2, `sym); "
                                 "e = streamFilter('afFe', d, [dict(`condition`handler, [<gt(v, 100.0)>, r1]), "
                                 "dict(`condition`handler, [<lt(v, 1100.0)>, r2])]); "
                                 "t0 = 2024.01.02T09:30:00.000; "
                                 "e.append!(table(t0 + (1..300) * 10 as t, symbol(string(1..300 % 40)) as sym, "
                                 "double(1..300) as v)); "
                                 "u = table(t0 + 3000 + (1..200) * 10 as t, symbol(string(1..200 % 70)) as sym, "
                                 "double(1001..1200) as v); "
                                 "p = table(t0 + [6000, 6001] as t, symbol(['1', 'new']) as sym, [500.5, 600.25] as v)",
                           step="e.append!(u)", probe="e.append!(p)",
                           teardown="dropStreamEngine('afFe'); dropStreamEngine('afFeR1'); dropStreamEngine('afFeR2'); "
                                    "unsubscribeTable('', `afFeSt, `af); undef(`afFeSt, SHARED)"),
    "cross-sectional": dict(group="stream engine", tables=["out"],
                            setup="d = table(1:0, `t`sym`v, [TIMESTAMP, SYMBOL, DOUBLE]); "
                                  "out = table(1:0, `t`total`n`top, [TIMESTAMP, DOUBLE, INT, DOUBLE]); "
                                  "e = createCrossSectionalEngine('afCross', [<sum(v)>, <count(v)>, <max(v)>], d, out, "
                                  "`sym, 'perRow', 1000, false, `t); t0 = 2024.01.02T09:30:00.000; "
                                  "e.append!(table(t0 + 1..300 as t, symbol(string(1..300 % 40)) as sym, "
                                  "double(1..300) as v)); "
                                  "u = table(t0 + 1001..1200 as t, symbol(string(1..200 % 70)) as sym, "
                                  "double(1001..1200) as v); "
                                  "p = table(t0 + [2000, 2001] as t, symbol(['1', 'new']) as sym, [0.5, 0.25] as v)",
                            step="e.append!(u)", probe="e.append!(p)", teardown="dropStreamEngine('afCross')"),
})


# Partitioned writes: a write lists the table's folder (the leftovers of writes that never published) before it
# takes chunk ids and after it publishes; a refused allocation there is refused in words like any other.
DFS_ROWS = "select date, count(*) as n, sum(v) as v from loadTable('dfs://allocfaults', 'pt') group by date order by date"
CASES.update({
    "dfs-tableInsert": dict(group="partitioned write", results=[DFS_ROWS], setup=DFS, teardown=DROP_DFS,
                            step="tableInsert(pt, table(2024.01.01 + til(600) % 8 as date, "
                                 "symbol(string(til(600) % 5)) as sym, double(til(600)) as v))"),
    "dfs-append-new-partitions": dict(group="partitioned write", results=[DFS_ROWS], setup=DFS, teardown=DROP_DFS,
                                      step="pt.append!(table(2024.01.05 + til(600) % 8 as date, "
                                           "symbol(string(til(600) % 5)) as sym, double(til(600)) as v))"),
})


# "a..b" in the cases reads as seq(a, b).
for _case in CASES.values():
    for _key in ("setup", "step", "probe"):
        if _key not in _case:
            continue
        _case[_key] = re.sub(r"(\d+)\.\.(\d+)", r"seq(\1, \2)", _case[_key])


def build_shim(directory):
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        sys.exit("needs a C compiler for the shim")
    out = pathlib.Path(directory) / "alloc_faults_shim.so"
    subprocess.run([cc, "-O2", "-shared", "-fPIC", "-o", str(out), str(SHIM_SOURCE)], check=True)
    return out


def write_csv(path, rows=300_000):
    # Large enough to be cut into chunks read by several threads.
    with open(path, "w") as f:
        f.write("a,b,c,d\n")
        for i in range(rows):
            f.write(f"{i},{i * 7},{i % 1000 * 0.25},{20200101 + i % 28}\n")


# ---- the child: runs one case for a range of n and prints one line per run ----

def child(args):
    import _ziraduzuz as m

    shim = ctypes.CDLL(args.shim)
    shim.allocfail_arm.argtypes = [ctypes.c_long, ctypes.c_int, ctypes.c_size_t]
    shim.allocfail_disarm.restype = ctypes.c_long
    shim.allocfail_failed.restype = ctypes.c_long
    shim.allocfail_other_threads(1 if args.other_threads else 0)
    case = CASES[args.child]
    # A data folder of its own: partitioned cases make their database there.
    m.pn_init(["node", "-dataDir", args.data] if args.data else [])
    setup = case["setup"]
    step = case["step"].replace("CSV", json.dumps(args.csv or ""))

    def column(s, table, name):
        return s.exec(f"{table}.{name}").to_list()

    def state(s):
        out = {}
        for t in case.get("tables", []):
            names = s.exec(f"columnNames({t})").to_list()
            out[t] = (s.exec(f"size({t})"), [(n, column(s, t, n)) for n in names])
        for d in case.get("dicts", []):
            out[d] = sorted(zip(s.exec(f"{d}.keys()").to_list(), s.exec(f"{d}.values()").to_list()))
        for r in case.get("results", []):
            try:
                v = s.exec(r)
            except Exception:
                out[r] = None
                continue
            if hasattr(v, "to_pandas"):
                frame = v.to_pandas()
                out[r] = (list(frame.columns), [list(map(str, frame[c].tolist())) for c in frame.columns])
            elif hasattr(v, "to_list"):
                out[r] = list(map(str, v.to_list()))
            else:
                out[r] = str(v.to_python() if hasattr(v, "to_python") else v)
        return out

    def index_whole(s):
        # A keyed table holds each key once: its own rows put back leave its size as it was.
        for t in case.get("keyed", []):
            before = s.exec(f"size({t})")
            s.exec(f"tableInsert({t}, select * from {t})")
            if s.exec(f"size({t})") != before:
                return False
        return True

    def fresh():
        s = m.Session()
        if setup:
            s.exec(setup)
        return s

    def probe(s):
        if case.get("probe"):
            s.exec(case["probe"])

    def teardown(s):
        if case.get("teardown"):
            try:
                s.exec(case["teardown"])
            except Exception:
                pass

    # The unarmed runs (the first warms what is made once per process): the allocations the step
    # makes and what it leaves.
    for _ in range(2):
        s = fresh()
        shim.allocfail_arm(1 << 60, 0, args.min_size)
        s.exec(step)
        count = shim.allocfail_disarm()
        probe(s)
        expected = state(s)
        teardown(s)
    print("count", count, flush=True)
    n = args.start
    while n <= count + 1:
        print("start", n, flush=True)
        s = fresh()
        if case.get("probe"):
            # What the engine shows without the step, from a setup of its own.
            probe(s)
            before = state(s)
            teardown(s)
            s = fresh()
        else:
            before = state(s)
        error = None
        shim.allocfail_arm(n, 1 if args.persistent else 0, args.min_size)
        try:
            s.exec(step)
        except BaseException as e:  # MemoryError, RuntimeError, the module's errors
            error = e
        shim.allocfail_disarm()
        hit = shim.allocfail_failed() > 0
        try:
            probe(s)
            after = state(s)
            whole = index_whole(s)
        except Exception as e:
            after, whole = ("unreadable", str(e)), False
        teardown(s)
        if not hit:
            print("end", n, flush=True)
            return
        if error is None:
            road = "done" if after == expected and whole else "torn"
        elif after == before and whole:
            road = "refused"
        else:
            # Raised once the change was whole: the answer's way back to Python was refused.
            road = "late" if after == expected and whole else "torn"
        text = "" if error is None else f"{type(error).__name__}: {error}"
        print("road", n, road, json.dumps(text[:200]), flush=True)
        n += args.stride
    print("end", n, flush=True)


# ---- the parent: one child per case, started again after a crash ----

def run_case(name, args, shim, csv, data):
    counts = collections.Counter()
    messages = collections.Counter()
    start, stride, total = 1, 1, None
    while True:
        cmd = [args.python, str(pathlib.Path(__file__).resolve()), "--child", name, "--shim", str(shim),
               "--start", str(start), "--stride", str(stride), "--min-size", str(args.min_size),
               "--csv", csv, "--data", data] + (["--persistent"] if args.persistent else []) + \
              (["--other-threads"] if args.other_threads else [])
        env = dict(os.environ, LD_PRELOAD=str(shim))
        proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
        current, ended, hung = None, False, False
        last = time.monotonic()
        while True:
            ready, _, _ = select.select([proc.stdout], [], [], 5)
            if not ready:
                if time.monotonic() - last > args.timeout:
                    hung = True
                    proc.kill()
                    break
                continue
            line = proc.stdout.readline()
            if not line:
                break
            last = time.monotonic()
            parts = line.split(" ", 3)
            if parts[0] == "count":
                total = int(parts[1])
                if stride == 1 and args.runs and total > args.runs:
                    stride = -(-total // args.runs)
                    proc.kill()
                    break
            elif parts[0] == "start":
                current = int(parts[1])
            elif parts[0] == "road":
                counts[parts[2]] += 1
                msg = json.loads(parts[3]) if len(parts) > 3 else ""
                if parts[2] == "refused" and ("Out of memory" in msg or "MemoryError" in msg):
                    counts["oom"] += 1
                if parts[2] == "torn":
                    messages[("torn", f"at n={parts[1]} {msg.splitlines()[0][:80] if msg else ''}")] += 1
                elif parts[2] != "done":
                    messages[(parts[2], msg.split("\n")[0][:90])] += 1
                current = None
            elif parts[0] == "end":
                ended = True
        proc.wait()
        err = proc.stderr.read()
        if ended:
            break
        if current is None:
            if total is not None and stride > 1 and not counts:
                continue  # started again with the stride
            sys.stderr.write(f"{name}: the child failed before any run\n{err[-2000:]}\n")
            counts["setup-failed"] += 1
            break
        counts["crashed"] += 1
        reason = "hung" if hung else f"exit {proc.returncode}"
        tail = err.strip().splitlines()[-1][:90] if err.strip() else ""
        messages[("crashed", f"{reason} at n={current} {tail}")] += 1
        start = current + stride
    return total, stride, counts, messages


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--python", default=sys.executable, help="interpreter whose _ziraduzuz is tested")
    ap.add_argument("--only", default="", help="comma-separated case names")
    ap.add_argument("--runs", type=int, default=400, help="at most this many n per case (0: every n)")
    ap.add_argument("--persistent", action="store_true", help="fail every allocation from the n-th on")
    ap.add_argument("--other-threads", action="store_true",
                    help="count and fail only allocations made on threads other than the caller's")
    ap.add_argument("--min-size", type=int, default=0, help="count only allocations of at least this many bytes")
    ap.add_argument("--timeout", type=float, default=60, help="seconds without a line before a child counts as hung")
    ap.add_argument("--verbose", action="store_true", help="list the refusals and tears of each case")
    ap.add_argument("--child", help=argparse.SUPPRESS)
    ap.add_argument("--shim", help=argparse.SUPPRESS)
    ap.add_argument("--start", type=int, default=1, help=argparse.SUPPRESS)
    ap.add_argument("--stride", type=int, default=1, help=argparse.SUPPRESS)
    ap.add_argument("--csv", default="", help=argparse.SUPPRESS)
    ap.add_argument("--data", default="", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        child(args)
        return
    names = [n for n in args.only.split(",") if n] or list(CASES)
    with tempfile.TemporaryDirectory() as tmp:
        shim = build_shim(tmp)
        csv = ""
        if any(CASES[n].get("csv") for n in names):
            csv = os.path.join(tmp, "rows.csv")
            write_csv(csv)
        totals = collections.Counter()
        by_group = collections.defaultdict(collections.Counter)
        print(f"{'case':20} {'allocs':>7} {'stride':>6} {'refused':>8} {'(oom)':>6} {'done':>6} {'late':>5} {'torn':>6} "
              f"{'crashed':>8}")
        for name in names:
            data = os.path.join(tmp, "data-" + name)
            os.makedirs(data, exist_ok=True)
            total, stride, counts, messages = run_case(name, args, shim, csv, data)
            totals.update(counts)
            by_group[CASES[name]["group"]].update(counts)
            print(f"{name:20} {str(total):>7} {stride:>6} {counts['refused']:>8} {counts['oom']:>6} {counts['done']:>6} "
                  f"{counts['late']:>5} {counts['torn']:>6} {counts['crashed']:>8}", flush=True)
            if args.verbose:
                shown = messages.most_common(6)
                for road in ("torn", "crashed"):
                    shown += [m for m in messages.items() if m[0][0] == road and m not in shown][:6]
                for (road, msg), k in shown:
                    print(f"    {k:5} {road:8} {msg}")
        print()
        for group, c in by_group.items():
            print(f"{group:20} refused {c['refused']} (oom {c['oom']}), done {c['done']}, late {c['late']}, "
                  f"torn {c['torn']}, crashed {c['crashed']}")
        print(f"{'all':20} refused {totals['refused']} (oom {totals['oom']}), done {totals['done']}, "
              f"late {totals['late']}, torn {totals['torn']}, crashed {totals['crashed']}")


if __name__ == "__main__":
    main()
