"""Children of a warm parent, by every start method: each subscribes to a table of its own and gets all its rows, and
ends by itself; a child made by fork runs none of the parent's threads (the engine's timer starts again in it, the
parent's persisted log is refused to it) and the parent's own threads go on."""
import json
import pathlib
import subprocess
import sys

import pytest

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
