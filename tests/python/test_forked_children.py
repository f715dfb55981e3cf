"""Children of a warm parent, by every start method: each subscribes to a table of its own and gets all its rows, and
ends by itself; a child made by fork runs none of the parent's threads (the engine's timer starts again in it, the
parent's persisted log is refused to it) and the parent's own threads go on."""
import json
import pathlib
import re
import subprocess
import sys
import textwrap

import pytest
from engine_threads import SPINNER

HERE = pathlib.Path(__file__).parent
FORKED = ("os.fork", "pool-fork", "executor-fork")
REFUSAL = "is written by the process this one was forked from"


@pytest.mark.parametrize("how", FORKED + ("executor-spawn", "executor-forkserver"))
def test_children_of_a_warm_parent(tmp_path, child_env, how):
    env = dict(child_env, FORK_RESULT=str(tmp_path / "child.json"))
    proc = subprocess.run([sys.executable, str(HERE / "forked_children.py"), how, str(tmp_path / "persist")],
                          capture_output=True, text=True, timeout=120, cwd=tmp_path, env=env)
    failures = []
    if proc.returncode != 0:
        failures.append(f"the parent ended with {proc.returncode}: {proc.stderr[-2000:]}")
    else:
        got = json.loads(proc.stdout.strip().splitlines()[-1])
        if got["exit"] != 0:
            failures.append(f"the child ended with {got['exit']}")
        for child in got["children"]:
            if child["delivered"] != 300:
                failures.append(f"child {child['pid']} was handed {child['delivered']} of 300 rows")
            if how in FORKED:
                if child.get("engine_ticks") is not True:
                    failures.append(f"the engine's timer did not run in child {child['pid']}")
                if REFUSAL not in child.get("log_append", ""):
                    failures.append(f"child {child['pid']} appended to the parent's log: {child.get('log_append')}")
        if got["parent"]["delivered"] != 80:
            failures.append(f"the parent's handler got {got['parent']['delivered']} of 80 rows after its children")
    assert failures == [], failures


# A parent whose threads hold a table's lock and the shared registry's most of the time: every child works and ends
# by itself, whichever lock a thread of the parent held when it forked.
@pytest.mark.parametrize("how", FORKED + ("pool-spawn", "pool-forkserver", "executor-spawn", "executor-forkserver"))
def test_children_of_a_parent_whose_threads_hold_locks(tmp_path, child_env, how):
    proc = subprocess.run([sys.executable, str(HERE / "forked_busy_parent.py"), how, "20"], capture_output=True,
                          text=True, timeout=120, cwd=tmp_path, env=child_env)
    assert proc.returncode == 0, proc.stderr[-2000:]
    got = json.loads(proc.stdout.strip().splitlines()[-1])
    assert (got["answered"], got["waiting"], got["parent_goes_on"]) == (got["children"], 0, True), got


# A Python function that an update calls forks: the forking thread holds its session's lock and the table's, which the
# child keeps as held by itself, so the update ends there and the child goes on to use both.
FORK_IN_A_CALLBACK = textwrap.dedent("""
    import os, sys, time
    import _ziraduzuz as m
    m.pn_init([])
    s = m.Session()
    s.exec("share table(1 2 3 as id, 1.0 2.0 3.0 as price) as sh; d = syncDict(STRING, ANY); share d as sd; 0")
    pid = []
    def f(x):
        if not pid:
            pid.append(os.fork())
        return x
    s.variable({"f": m.FunctionDef(f)})
    s.exec("update sh set price = each(f, price); sd[`k] = 1; 0")
    if pid[0] == 0:
        n = s.exec("exec count(*) from sh").to_python()
        s.exec("update sh set price = price + 1; sd[`j] = 2; 0")
        m.Session().exec("share table(1 2 as a) as childown; 0")
        os._exit(0 if n == 3 else 4)
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid[0], os.WNOHANG)
        if done:
            print(os.waitstatus_to_exitcode(status))
            sys.exit(0)
        time.sleep(0.01)
    os.kill(pid[0], 9)
    print("waiting")
""")


def test_child_forked_inside_a_script_keeps_the_locks_its_thread_held(child_env, tmp_path):
    proc = subprocess.run([sys.executable, "-c", FORK_IN_A_CALLBACK], capture_output=True, text=True, timeout=60,
                          cwd=tmp_path, env=child_env)
    assert (proc.returncode, proc.stdout.strip()) == (0, "0"), proc.stderr[-2000:]

# A parent with many libraries loaded (each with thread storage of its own) whose thread starts and ends an engine
# thread over and over, and forks: the child starts a thread of its own, reusing a stack of the parent's threads.
# A fork in the middle of a thread's creation or of its storage's set-up left the child a stack whose storage it
# freed twice ("double free or corruption"), or the loader's lock held for ever.
FORK_WHILE_THREADS_START = "import pandas\n" + SPINNER + textwrap.dedent("""
    import os, sys, time
    ended = {"exited": 0, "failed": 0, "waiting": 0}
    for k in range(int(sys.argv[1])):
        pid = os.fork()
        if pid == 0:
            try:
                m.Session().exec(ENGINE.format(name=f"child_{os.getpid()}"))
                os._exit(0)
            finally:
                os._exit(3)
        deadline = time.monotonic() + 10
        while True:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                ended["exited" if os.waitstatus_to_exitcode(status) == 0 else "failed"] += 1
                break
            if time.monotonic() > deadline:
                os.kill(pid, 9)
                os.waitpid(pid, 0)
                ended["waiting"] += 1
                break
            time.sleep(0.001)
    stop.set()
    spinner.join()
    print(ended)
""")


def test_children_forked_while_the_parent_starts_threads_start_their_own(child_env, tmp_path):
    proc = subprocess.run([sys.executable, "-c", FORK_WHILE_THREADS_START, "300"], capture_output=True, text=True,
                          timeout=240, cwd=tmp_path, env=child_env)
    assert (proc.returncode, proc.stdout.strip()) == (0, str({"exited": 300, "failed": 0, "waiting": 0})), \
        proc.stderr[-2000:]


ROOT = HERE.parent.parent


def engine_sources_matching(pattern):
    found = set()
    for folder in ("base/pellan/src", "base/pellan/include", "plugins", "binding"):
        for path in (ROOT / folder).rglob("*"):
            if path.suffix in (".h", ".cpp") and pattern.search(path.read_text(errors="replace")):
                found.add(path.relative_to(ROOT).as_posix())
    return found


# Every thread of the engine is started by parallel::startThread or qrn::Thread, which hold off a fork meanwhile.
THREAD_START = re.compile(r"\bstd::j?thread\s*(\w+\s*)?[({]\s*[\[&]|\bstd::async\b|\bpthread_create\b")


def test_every_engine_thread_starts_where_a_fork_waits_for_it():
    assert engine_sources_matching(THREAD_START) == {"base/pellan/src/concurrent/WorkerPool.cpp",
                                                     "base/pellan/src/concurrent/Thread.cpp"}


# Every lock of the engine is a Mutex, RWLock or ConditionalVariable of include/Concurrent.h, which a forked child
# remakes. The only others are those that threads wait on with a standard condition, each remade with its condition
# and its threads' records by the fork handler of the owner of those threads.
OWN_LOCKS_OF_THREAD_OWNERS = {
    "base/pellan/src/concurrent/WorkerPool.cpp", "base/pellan/src/streaming/EngineTimer.h",
    "base/pellan/src/streaming/EngineTimer.cpp",
    "base/pellan/src/streaming/Persistence.cpp", "base/pellan/src/streaming/StreamEngineBase.cpp",
    "base/pellan/src/streaming/Subscriptions.cpp", "base/pellan/src/storage/DataSources.cpp",
}
OTHER_LOCK = re.compile(r"\bstd::(recursive_|shared_|timed_|recursive_timed_)?mutex\b|\bpthread_(mutex|rwlock|cond)_t\b")


def test_every_engine_lock_is_remade_in_a_forked_child():
    found = engine_sources_matching(OTHER_LOCK)
    found -= {"base/pellan/include/Concurrent.h", "base/pellan/src/concurrent/Mutex.cpp",
              "base/pellan/src/concurrent/ConditionalVariable.cpp"}
    assert found - OWN_LOCKS_OF_THREAD_OWNERS == set()
