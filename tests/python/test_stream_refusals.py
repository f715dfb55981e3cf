"""A stream table or stream engine that refuses a batch (memory short at any step, a log record
refused, an output table whose columns don't take the values) leaves the table, its log, its
subscribers and the engine's state exactly as before: the next batches give what a twin that never
saw the refused one gives. Memory runs short in a child process under a soft address-space limit a
little above its size, tried at a few margins."""
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _ziraduzuz as m

CHILD = textwrap.dedent("""
    import os, resource, sys, time
    import numpy as np
    import _ziraduzuz as m
    directory, scenario = sys.argv[1], sys.argv[2]
    margins = [int(x) for x in sys.argv[3].split(",")]
    m.pn_init(["node", "-persistenceDir", directory])
    s = m.Session()
    failures, refused, done = [], [0], [0]


    def vm():
        return int(open("/proc/self/statm").read().split()[0]) * os.sysconf("SC_PAGE_SIZE")


    def limited(mb, script):
        # True when the step was done, False when refused for memory; anything else is a failure.
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        resource.setrlimit(resource.RLIMIT_AS, (vm() + mb * 2 ** 20, hard))
        try:
            s.exec(script)
            done[0] += 1
            return True
        except (RuntimeError, MemoryError) as e:
            if "Out of memory" not in str(e) and not isinstance(e, MemoryError):
                failures.append(("refusal", mb, str(e)[:200]))
            refused[0] += 1
            return False
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (soft, hard))


    def wait_for(script, want):
        deadline = time.time() + 30
        while time.time() < deadline and s.exec(script) != want:
            time.sleep(0.01)
        return s.exec(script)


    N = int(sys.argv[4])
    if scenario in ("persisted", "persisted-async", "plain"):
        s.exec("share streamTable(1000:0, `a`b, [INT, LONG]) as st; share table(1000:0, `a`b, [INT, LONG]) as seen")
        if scenario != "plain":
            s.exec("enableTablePersistence(st, %s, false)" % ("true" if scenario.endswith("async") else "false"))
        s.exec("subscribeTable('', `st, `sub, 0, seen, true)")
        s.exec("small = table(int(til(1000)) as a, long(til(1000)) as b); st.append!(small); "
               "u = table(int(til(%d)) as a, 2 * long(til(%d)) as b); 0" % (N, N))
        want = 1000
        for mb in margins:
            if limited(mb, "st.append!(u); 0"):
                want += N
            shape = [int(x) for x in s.exec("[size(st), size(st.a), size(st.b)]")]
            if shape != [want] * 3:
                failures.append(("shape", mb, shape, want))
            # The next append is taken, and every row kept is one the caller was told is in. A log
            # written by its own thread may still be retrying a record that ran short of memory
            # meanwhile: appends are refused until it is written.
            deadline = time.time() + 30
            while True:
                try:
                    s.exec("st.append!(small); 0")
                    break
                except RuntimeError:
                    if not scenario.endswith("async") or time.time() > deadline:
                        raise
                    time.sleep(0.05)
            want += 1000
            # The limit is the whole process's: the next step starts once the subscriber holds every
            # row, so that no delivery runs short of memory meanwhile.
            wait_for("size(seen)", want)
        got = wait_for("size(seen)", want)
        if got != want:
            failures.append(("delivered", got, want))
        same = s.exec("eqObj(st.a, seen.a) and eqObj(st.b, seen.b)")
        if not same:
            failures.append(("subscriber rows differ",))
        print("rows", want)
    elif scenario == "reactive":
        # Cumulative, moving and lag states, each kept aside its own way while a batch runs.
        s.exec("dummy = table(1:0, `sym`v, [SYMBOL, DOUBLE]); "
               "cols = `sym`total`n`avg`before`top`count; types = [SYMBOL, DOUBLE, INT, DOUBLE, DOUBLE, DOUBLE, INT]; "
               "out1 = streamTable(1000:0, cols, types); out2 = streamTable(1000:0, cols, types); "
               "metrics = [<cumsum(v)>, <cumcount(v)>, <mavg(v, 5)>, <prev(v)>, <mmax(v, 3)>, <mcount(v, 4)>]; "
               "e1 = createReactiveStateEngine('rse1', metrics, dummy, out1, `sym); "
               "e2 = createReactiveStateEngine('rse2', metrics, dummy, out2, `sym); "
               "small = table(symbol('s' + string(til(1000))) as sym, double(til(1000)) as v); "
               "big = table(symbol('s' + string(til(%d) %% 1000)) as sym, double(til(%d)) as v); "
               "e1.append!(small); e2.append!(small); 0" % (N, N))
        for mb in margins:
            if limited(mb, "e1.append!(big); 0"):
                s.exec("e2.append!(big); 0")
            s.exec("e1.append!(small); e2.append!(small); 0")
        if not s.exec("all(each(c -> eqObj(out1[c], out2[c]), cols))"):
            failures.append(("outputs differ", s.exec("size(out1)"), s.exec("size(out2)")))
        print("rows", s.exec("size(out1)"))
    elif scenario == "timeseries":
        s.exec("dummy = table(1:0, `t`sym`v, [TIMESTAMP, SYMBOL, DOUBLE]); "
               "out1 = table(1000:0, `t`sym`total`n, [TIMESTAMP, SYMBOL, DOUBLE, INT]); "
               "out2 = table(1000:0, `t`sym`total`n, [TIMESTAMP, SYMBOL, DOUBLE, INT]); "
               "e1 = createTimeSeriesEngine('tse1', 1000, 1000, [<sum(v)>, <count(v)>], dummy, out1, `t, false, `sym); "
               "e2 = createTimeSeriesEngine('tse2', 1000, 1000, [<sum(v)>, <count(v)>], dummy, out2, `t, false, `sym); "
               "t0 = 2024.01.02T09:30:00.000; "
               "def batchAt(start, n) { k = start + til(n); return table(t0 + k / 10 as t, symbol('s' + string(k % 100)) as sym, double(k) as v) }; "
               "e1.append!(batchAt(0, 1000)); e2.append!(batchAt(0, 1000)); 0")
        at = 1000
        for mb in margins:
            # The big batch reaches past the open windows: refused, none of its rows may be in a window.
            s.exec("big = batchAt(%d, %d); 0" % (at, N))
            if limited(mb, "e1.append!(big); 0"):
                s.exec("e2.append!(big); 0")
                at += N
            s.exec("big = 0; e1.append!(batchAt(%d, 1000)); e2.append!(batchAt(%d, 1000)); 0" % (at, at))
            at += 1000
        if not s.exec("eqObj(out1.t, out2.t) and eqObj(out1.sym, out2.sym) and eqObj(out1.total, out2.total) and eqObj(out1.n, out2.n)"):
            failures.append(("outputs differ", s.exec("size(out1)"), s.exec("size(out2)")))
        print("rows", s.exec("size(out1)"))
    elif scenario in ("broadcast", "filter"):
        # Two outputs: a batch refused for memory at the second must not stay in the first.
        s.exec("dummy = table(1:0, `a`b, [INT, LONG]); o1 = table(1000:0, `a`b, [INT, LONG]); "
               "o2 = table(1000:0, `a`b, [INT, LONG]); twin = table(1000:0, `a`b, [INT, LONG]); "
               "small = table(int(til(1000)) as a, long(til(1000)) as b); "
               "u = table(int(til(%d)) as a, 2 * long(til(%d)) as b); 0" % (N, N))
        if scenario == "broadcast":
            s.exec("e = createStreamBroadcastEngine('allBc', dummy, [o1, o2]); 0")
        else:
            s.exec("e = streamFilter('allSf', dummy, [dict(`condition`handler, [<ge(a, 0)>, o1]), "
                   "dict(`condition`handler, [<ge(b, 0)>, o2])]); 0")
        for mb in margins:
            if limited(mb, "e.append!(u); 0"):
                s.exec("twin.append!(u); 0")
            s.exec("e.append!(small); twin.append!(small); 0")
        if not s.exec("eqObj(o1.a, twin.a) and eqObj(o1.b, twin.b) and eqObj(o2.a, twin.a) and eqObj(o2.b, twin.b)"):
            failures.append(("outputs differ", s.exec("[size(o1), size(o2), size(twin)]").to_list()))
        print("rows", s.exec("size(o1)"))
    elif scenario == "crosssectional":
        # A batch of many new keys refused: the next cross-sections count the keys the twin counts.
        s.exec("dummy = table(1:0, `sym`v, [SYMBOL, DOUBLE]); "
               "out1 = table(1000:0, `t`total`n, [TIMESTAMP, DOUBLE, INT]); "
               "out2 = table(1000:0, `t`total`n, [TIMESTAMP, DOUBLE, INT]); "
               "e1 = createCrossSectionalEngine('cse1', [<sum(v)>, <count(v)>], dummy, out1, `sym, 'perBatch'); "
               "e2 = createCrossSectionalEngine('cse2', [<sum(v)>, <count(v)>], dummy, out2, `sym, 'perBatch'); "
               "small = table(symbol('s' + string(til(1000))) as sym, double(til(1000)) as v); "
               "big = table(symbol('n' + string(til(%d))) as sym, double(til(%d)) as v); "
               "e1.append!(small); e2.append!(small); 0" % (N, N))
        # The workers a large batch's metrics run on start here, not under the limit (a thread that
        # can't have its thread-local memory ends the process).
        s.exec("out0 = table(1000:0, `t`total`n, [TIMESTAMP, DOUBLE, INT]); "
               "e0 = createCrossSectionalEngine('cse0', [<sum(v)>, <count(v)>], dummy, out0, `sym, 'perBatch'); "
               "e0.append!(big); dropStreamEngine('cse0'); e0 = 0; 0")
        for mb in margins:
            if limited(mb, "e1.append!(big); 0"):
                s.exec("e2.append!(big); 0")
            s.exec("e1.append!(small); e2.append!(small); 0")
        if not s.exec("eqObj(out1.total, out2.total) and eqObj(out1.n, out2.n)"):
            failures.append(("outputs differ", s.exec("out1.n").to_list(), s.exec("out2.n").to_list()))
        print("rows", s.exec("size(out1)"))
    print("refused", refused[0], "done", done[0], "failures", failures[:3])
""")

RELOAD = textwrap.dedent("""
    import sys
    import _ziraduzuz as m
    m.pn_init(["node", "-persistenceDir", sys.argv[1]])
    s = m.Session()
    s.exec("share streamTable(1000:0, `a`b, [INT, LONG]) as st; enableTablePersistence(st, false, false)")
    print(s.exec("size(st)"))
""")


def run(code, *args):
    r = subprocess.run([sys.executable, "-c", code] + [str(a) for a in args], capture_output=True, text=True,
                       timeout=240)
    assert r.returncode == 0, (r.returncode, r.stdout[-1000:], r.stderr[-2000:])
    return r.stdout


# Margins in MB over the child's size when the batch arrives, and the batch's rows.
@pytest.mark.parametrize("scenario, margins, rows", [
    ("plain", "5,20,40,80", 4000000),
    ("persisted", "20,60,100,160", 4000000),
    ("persisted-async", "20,60,100,160", 4000000),
    ("reactive", "20,60,100,160", 4000000),
    ("timeseries", "5,20,40,80", 1000000),
    ("broadcast", "5,20,40,80", 4000000),
    ("filter", "5,20,40,80", 4000000),
    ("crosssectional", "5,20,40,80", 300000),
])
def test_a_batch_refused_for_memory_leaves_everything_as_before(tmp_path, scenario, margins, rows):
    out = run(CHILD, tmp_path, scenario, margins, rows)
    last = out.strip().splitlines()[-1]
    assert last.endswith("failures []"), out[-2000:]
    # A margin too small for the batch must be among those tried, or the test proves nothing.
    assert int(last.split()[1]) > 0, out
    if scenario.startswith("persisted"):
        rows = int(out.split()[1])
        # The log holds every acknowledged row, and a new process reads it back whole.
        assert int(run(RELOAD, tmp_path)) == rows


# ---- a batch refused by the output table (its columns reordered): every kind of state is put back

REACTIVE_METRICS = ["mavg(v, 5)", "ema(v, 4)", "prev(v)", "cumsum(q)", "mmax(v, 3)", "mmin(v, 3)", "mstd(v, 4)",
                    "v / prev(v) - 1", "mmed(v, 3)", "deltas(q)", "mcount(v, 6)", "cummin(q)", "mfirst(v, 3)",
                    "msum(q, 3)", "cumcount(v)", "cumavg(v)", "mlast(q, 2)", "cumstd(v)", "cummax(v)",
                    "cumprod(q)"]
KINDS = {
    "reactive": dict(
        dummy="table(1:0, `sym`v`q, [SYMBOL, DOUBLE, LONG])",
        out="table(1000:0, `sym%s, [SYMBOL%s])" % ("".join("`m%d" % i for i in range(len(REACTIVE_METRICS))),
                                                   ", DOUBLE" * len(REACTIVE_METRICS)),
        make="createReactiveStateEngine('{name}', [%s], dummy, {out}, `sym)" % ", ".join(
            "<%s>" % x for x in REACTIVE_METRICS),
        batch="table(symbol('k' + string((start + til(n)) % keys)) as sym, "
              "double((start + til(n)) * 7 % 11) as v, long((start + til(n)) % 5) as q)",
        reorder="reorderColumns!(out1, reverse(columnNames(out1)))",
        restore="reorderColumns!(out1, reverse(columnNames(out1)))",
        stat="ReactiveStreamEngine"),
    "timeseries": dict(
        dummy="table(1:0, `t`sym`v, [TIMESTAMP, SYMBOL, DOUBLE])",
        out="table(1000:0, `t`sym`total`n`top, [TIMESTAMP, SYMBOL, DOUBLE, INT, DOUBLE])",
        make="createTimeSeriesEngine('{name}', 1000, 1000, [<sum(v)>, <count(v)>, <max(v)>], dummy, {out}, `t, "
             "false, `sym)",
        batch="table(2024.01.02T09:30:00.000 + (start + til(n)) * 37 as t, "
              "symbol('k' + string((start + til(n)) % keys)) as sym, double(start + til(n)) as v)",
        reorder="reorderColumns!(out1, `sym`t`total`n`top)",
        restore="reorderColumns!(out1, `t`sym`total`n`top)",
        stat="TimeSeriesEngine"),
}


@pytest.mark.parametrize("kind", sorted(KINDS))
def test_a_batch_the_output_refuses_leaves_the_engine_as_its_twin(kind):
    k = KINDS[kind]
    s = m.Session()
    name = "refused_" + kind
    s.exec("dummy = %s; out1 = %s; out2 = %s; e1 = %s; e2 = %s; "
           "def batch(start, n, keys) { return %s }; 0"
           % (k["dummy"], k["out"], k["out"], k["make"].format(name=name + "1", out="out1"),
              k["make"].format(name=name + "2", out="out2"), k["batch"]))
    start = 0
    for step, (n, keys, refused) in enumerate([(40, 6, False), (30, 9, True), (25, 6, False), (50, 12, True),
                                               (60, 12, False), (35, 4, False)]):
        rows = "batch(%d, %d, %d)" % (start, n, keys)
        if refused:
            s.exec(k["reorder"])
            with pytest.raises(RuntimeError, match="Can't append a value of type"):
                s.exec("e1.append!(%s)" % rows)
            s.exec(k["restore"])
        else:
            s.exec("e1.append!(%s); e2.append!(%s); 0" % (rows, rows))
        # Rows numbered on after a refusal: a refused batch's rows must not reach a later window.
        start += n
    size1, size2 = s.exec("size(out1)"), s.exec("size(out2)")
    assert size1 == size2 > 0
    for c in s.exec("columnNames(out1)"):
        assert s.exec("eqObj(out1.%s, out2.%s)" % (c, c)), c
    stat = s.exec("select name, numGroups, lastErrMsg from getStreamEngineStat().%s where name like '%s%%'"
                  % (k["stat"], name)).to_pandas().sort_values("name")
    assert stat.numGroups.nunique() == 1
    assert "Can't append a value of type" in stat.lastErrMsg.iloc[0]
    s.exec("dropStreamEngine('%s1'); dropStreamEngine('%s2'); 0" % (name, name))
