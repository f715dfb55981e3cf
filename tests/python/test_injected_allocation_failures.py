"""Allocations refused one at a time (scripts/alloc_faults_shim.c preloaded in a child process) where
a limit on the whole process cannot aim: the last allocations of a change, made after it is whole on
its way back to Python, and the allocations of the threads a step hands work to.

A step whose allocation is refused either raises and leaves what it writes as it was, or answers
and leaves what an unarmed run leaves; never raises after its change was made, and never ends the
process."""
import json
import os
import pathlib
import shutil
import subprocess
import sys
import textwrap

import pytest

SHIM_SOURCE = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "alloc_faults_shim.c"

pytestmark = pytest.mark.skipif(
    bool(os.environ.get("LD_PRELOAD")) or shutil.which("cc") is None,
    reason="needs a C compiler, and no other preloaded allocator (the sanitizer runs preload theirs)")


@pytest.fixture(scope="module")
def shim(tmp_path_factory):
    out = tmp_path_factory.mktemp("shim") / "alloc_faults_shim.so"
    subprocess.run(["cc", "-O2", "-shared", "-fPIC", "-o", str(out), str(SHIM_SOURCE)], check=True)
    return str(out)


def run_child(shim, code, *args):
    env = dict(os.environ, LD_PRELOAD=shim)
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code), shim, *args], capture_output=True,
                          text=True, timeout=120, env=env)
    rows = [json.loads(line) for line in proc.stdout.splitlines() if line.startswith("[")]
    return proc, rows


HANDED_BACK = r"""
import ctypes, json, sys
import _ziraduzuz as m

shim = ctypes.CDLL(sys.argv[1])
shim.allocfail_arm.argtypes = [ctypes.c_long, ctypes.c_int, ctypes.c_size_t]
shim.allocfail_disarm.restype = ctypes.c_long
spec = json.loads(sys.argv[2])
m.pn_init([])


def plain(v):
    if hasattr(v, "to_list"):
        return [plain(x) for x in v.to_list()]
    return v.to_python() if hasattr(v, "to_python") else v


def fresh():
    s = m.Session()
    s.exec(spec["setup"])
    return s


def step(s):
    if spec["road"] == "exec":
        return s.exec(spec["step"])
    if spec["road"] == "call":
        return s.call(spec["step"], s.exec("t"), s.exec("u"))
    return s.exec(spec["step"])()  # a function value called from Python


def finish(s):
    after = plain(s.exec(spec["probe"]))
    s.exec(spec.get("teardown", "0"))
    return after


counts = []
for _ in range(4):  # the first warms what is made once per process
    s = fresh()
    shim.allocfail_arm(1 << 60, 0, 0)
    step(s)
    counts.append(shim.allocfail_disarm())
    expected = finish(s)
# The last allocations of the step: those made once its change is whole (the fewest seen: now and
# then the interpreter allocates more on its own).
count = min(counts[1:])
for n in range(max(1, count - 15), count + 1):
    s = fresh()
    before = plain(s.exec(spec["probe"]))
    error = None
    shim.allocfail_arm(n, 0, 0)
    try:
        step(s)
    except BaseException as e:
        error = "%s: %s" % (type(e).__name__, e)
    shim.allocfail_disarm()
    hit = shim.allocfail_failed() > 0
    after = finish(s)
    if error is None:
        road = "done" if after == expected else "torn"
    elif after == before:
        road = "refused"
    else:
        road = "late" if after == expected else "torn"
    print(json.dumps([n, hit, road, error]), flush=True)
"""

ROWS = "t = table(1 + til(2000) as a, long(1 + til(2000)) as b, string(1 + til(2000)) as s); " \
       "u = table(9001 + til(300) as a, long(9001 + til(300)) as b, string(9001 + til(300)) as s)"
HANDED_BACK_CASES = {
    # the answer, a count, is made by the built-in itself
    "tableInsert": dict(road="exec", setup=ROWS, step="tableInsert(t, u)"),
    # the answer is the table: its lock, its share and its wrapper
    "append!": dict(road="exec", setup=ROWS, step="t.append!(u)"),
    "assignment": dict(road="exec", setup=ROWS + "; r = 0", step="r = cumsum(t.b)", probe="sum(r)"),
    "call": dict(road="call", setup=ROWS, step="tableInsert"),
    "function value": dict(road="function", setup=ROWS + "; share t as injected_sh; "
                                                           "def grow(){ return tableInsert(injected_sh, u) }",
                           step="grow", probe="size(injected_sh)", teardown="undef(`injected_sh, SHARED)"),
}


@pytest.mark.parametrize("name", list(HANDED_BACK_CASES))
def test_a_change_made_is_never_reported_refused(shim, name):
    spec = {"probe": "[size(t), sum(t.b)]", **HANDED_BACK_CASES[name]}
    proc, rows = run_child(shim, HANDED_BACK, json.dumps(spec))
    bad = [r for r in rows if r[2] not in ("refused", "done")]
    assert proc.returncode == 0 and len(rows) >= 10 and not bad, (proc.returncode, proc.stderr[-1500:], bad)
    # The runs reached the step's last allocations and refused some of them.
    assert any(r[1] for r in rows), rows


HELPERS = r"""
import ctypes, json, sys, tempfile
import _ziraduzuz as m

shim = ctypes.CDLL(sys.argv[1])
shim.allocfail_arm.argtypes = [ctypes.c_long, ctypes.c_int, ctypes.c_size_t]
m.pn_init(["node", "-dataDir", tempfile.mkdtemp()])
s = m.Session()
s.exec("db = database('dfs://injected', 1, 2024.01.01 + til(8)); "
       "pt = createPartitionedTable(db, table(1:0, `date`v, [DATE, DOUBLE]), 'pt', 'date'); "
       "tableInsert(pt, table(2024.01.01 + til(8000) % 8 as date, double(til(8000)) as v))")
step = "r = mr(sqlDS(<select sum(v) as v from pt>), def(t){ return t }, def(a, b){ return a + b }, NULL, true)"
s.exec(step)
expected = s.exec("r.v").to_list()
# Every allocation the helpers make from the n-th on is refused; the calling thread's are not.
shim.allocfail_other_threads(1)
for n, persistent in [(1, 1), (2, 1), (5, 1), (13, 1), (40, 1), (1, 0), (25, 0)]:
    s.exec("r = 0")
    shim.allocfail_arm(n, persistent, 0)
    try:
        s.exec(step)
        error = None
    except BaseException as e:
        error = "%s: %s" % (type(e).__name__, e)
    shim.allocfail_disarm()
    if error is None:
        road = "done" if s.exec("r.v").to_list() == expected else "wrong"
    else:
        named = "Out of memory" in error or error.startswith("MemoryError")
        road = "refused" if named and s.exec("r == 0") else "misnamed"
    print(json.dumps([n, persistent, shim.allocfail_failed(), road, error]), flush=True)
"""


def test_map_reduce_helpers_refused_memory_leave_the_process_running(shim):
    # The helpers used to be threads started for each call: one that could not set up its
    # thread-local storage ended the process.
    proc, rows = run_child(shim, HELPERS)
    bad = [r for r in rows if r[3] not in ("done", "refused")]
    assert proc.returncode == 0 and len(rows) == 7 and not bad, (proc.returncode, proc.stderr[-1500:], bad)
    assert any(r[2] > 0 for r in rows), rows


PARTITIONED_WRITE = r"""
import ctypes, json, sys, tempfile
import _ziraduzuz as m

shim = ctypes.CDLL(sys.argv[1])
shim.allocfail_arm.argtypes = [ctypes.c_long, ctypes.c_int, ctypes.c_size_t]
shim.allocfail_disarm.restype = ctypes.c_long
m.pn_init(["node", "-dataDir", tempfile.mkdtemp()])
s = m.Session()
s.exec("db = database('dfs://walked', 1, 2024.01.01 + til(2)); "
       "pt = createPartitionedTable(db, table(1:0, `date`v, [DATE, DOUBLE]), 'pt', 'date'); "
       "tableInsert(pt, table(2024.01.01 + til(10) % 2 as date, double(til(10)) as v))")
step, added = sys.argv[2], int(sys.argv[3])
probe = "exec count(*) from loadTable('dfs://walked', 'pt')"
for _ in range(2):  # the first warms what is made once per process
    shim.allocfail_arm(1 << 60, 0, 0)
    s.exec(step)
    count = shim.allocfail_disarm()
n = 1
while n <= count + 1:
    before = s.exec(probe)
    shim.allocfail_arm(n, 0, 0)
    try:
        s.exec(step)
        error = None
    except BaseException as e:
        error = "%s: %s" % (type(e).__name__, e)
    shim.allocfail_disarm()
    if shim.allocfail_failed() == 0:
        break
    after = s.exec(probe)
    if error is None:
        road = "done" if after == before + added else "torn"
    else:
        named = "Out of memory" in error or error.startswith("MemoryError")
        road = "refused" if after == before and named else "torn"
    print(json.dumps([n, road, error]), flush=True)
    n += 1
print(json.dumps(["end", count]), flush=True)
"""


@pytest.mark.parametrize("step, added", [
    ("tableInsert(pt, table(2024.01.01 + til(4) % 2 as date, double(til(4)) as v))", 4),
    # new partitions
    ("pt.append!(table(2024.02.01 + til(4) % 2 as date, double(til(4)) as v))", 4),
])
def test_a_partitioned_write_refused_memory_in_a_folder_walk_is_refused_in_words(shim, step, added):
    # Each allocation of the write refused in turn: the folder walks before and after it publish list
    # the table's folder, and a refusal there used to end the process.
    proc, rows = run_child(shim, PARTITIONED_WRITE, step, str(added))
    bad = [r for r in rows if r[0] != "end" and r[1] not in ("refused", "done")]
    assert proc.returncode == 0 and rows and rows[-1][0] == "end" and not bad, (
        proc.returncode, proc.stderr[-1500:], bad, rows[-1:])
    assert len(rows) > 50 and any(r[1] == "refused" for r in rows), rows[-3:]


SUBSCRIBER_THREADS = r"""
import ctypes, json, sys, time
import _ziraduzuz as m

shim = ctypes.CDLL(sys.argv[1])
shim.allocfail_arm.argtypes = [ctypes.c_long, ctypes.c_int, ctypes.c_size_t]
shim.allocfail_disarm.restype = ctypes.c_long
m.pn_init([])
s = m.Session()
s.exec("share streamTable(1000:0, `k`v`s, [INT, DOUBLE, STRING]) as inj_st; "
       "seen = table(1000:0, `k`v`s, [INT, DOUBLE, STRING]); "
       "subscribeTable('', `inj_st, `inj, 0, seen, true); "
       "def note(msg) { seen2.append!(msg) }; seen2 = table(1000:0, `k`v`s, [INT, DOUBLE, STRING]); "
       "subscribeTable('', `inj_st, `inj2, 0, note, true)")
counts = "exec processedMsgCount, failedMsgCount from getStreamingStat().subWorkers where topic like '%inj_st/inj%'"
total = 0
# Only the subscription workers' allocations fail, from the n-th on, while they deliver one batch.
shim.allocfail_other_threads(1)
for n in range(1, 40):
    shim.allocfail_arm(n, 1, 0)
    s.exec("inj_st.append!(table(%d + til(20) as k, double(til(20)) as v, string(til(20)) + 'a longer text value' as s))"
           % total)
    total += 20
    # Armed until an allocation was refused or both have handled the batch (a loaded machine may be late).
    deadline = time.time() + 2
    while (time.time() < deadline and shim.allocfail_failed() == 0
           and s.exec(counts)["processedMsgCount"].to_list() != [total, total]):
        time.sleep(0.002)
    shim.allocfail_disarm()
    # Every row is handed over or counted as failed; none is skipped in silence.
    deadline = time.time() + 10
    while time.time() < deadline:
        stat = s.exec(counts)
        if stat["processedMsgCount"].to_list() == [total, total]:
            break
        time.sleep(0.01)
    stat = s.exec(counts)
    print(json.dumps([n, shim.allocfail_failed(), stat["processedMsgCount"].to_list(),
                      stat["failedMsgCount"].to_list(), int(s.exec("size(seen)")), int(s.exec("size(seen2)"))]), flush=True)
s.exec("inj_st.append!(table(-1 as k, 0.0 as v, 'after' as s))")
time.sleep(0.3)
print(json.dumps(["after", str(s.exec("exec last(s) from seen")), str(s.exec("exec last(s) from seen2"))]), flush=True)
"""


def test_subscription_workers_refused_memory_count_rows_failed_and_serve_on(shim):
    # A worker's thread-local storage made inside a delivery, or a failure noted without memory, used to
    # end the process.
    proc, rows = run_child(shim, SUBSCRIBER_THREADS)
    steps = [r for r in rows if r[0] != "after"]
    # Each subscriber handed over or counted as failed every row so far, and what it handed over is
    # in its table.
    bad = [r for r in steps if r[2] != [20 * r[0]] * 2 or sorted([r[4], r[5]]) != sorted(
        [20 * r[0] - f for f in r[3]])]
    assert (proc.returncode, len(steps), bad, rows[-1] if rows else None) == (
        0, 39, [], ["after", "after", "after"]), proc.stderr[-1500:]
    assert any(r[1] > 0 for r in steps) and any(sum(r[3]) > 0 for r in steps), steps
