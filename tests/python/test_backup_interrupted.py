"""A backup or restore killed at any step leaves the old copy or the new one, whole and reachable.

A child process sets up a database and, for every step n of an operation, forks a copy of itself that
the engine kills at its n-th durable step (PELLAN_KILL_AT_STEP); after each kill it looks at what the
kill left, as a restarted process would, and reports it. The steps run out when a copy finishes.

On file systems that cannot exchange two folders in one rename (PELLAN_NO_RENAME_EXCHANGE takes that
path here), the old copy is moved aside first; "same pid" gives what a kill left aside the pid of the
process that looks next, as a container's main process has at every restart."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

SCRIPT = textwrap.dedent("""
    import json, os, re, shutil, sys
    import _ziraduzuz as m

    work, op, earlier, opts = sys.argv[1], sys.argv[2], sys.argv[3], json.loads(sys.argv[4])
    m.pn_init([])
    s = m.Session()
    s.exec("setDynamicConfig('dataDir', '%s/data')" % work)
    live, bk, bk0, saved = work + "/data/dfs/w2", work + "/bk", work + "/bk0", work + "/saved"

    def rows(n, first):
        return ("table(take([2024.01.01, 2024.01.02, 2024.01.03], %d) as date, long(%d + til(%d)) as id, "
                "double(%d + til(%d)) / 7 as v)" % (n, first, n, first, n))

    s.exec("db = database('dfs://w2', 1, [2024.01.01, 2024.01.02, 2024.01.03], NULL, 'TSDB')")
    s.exec("createPartitionedTable(db, table(1:0, `date`id`v, [DATE, LONG, DOUBLE]), 'pt', 'date', NULL, 'id')")
    s.exec("createPartitionedTable(db, table(1:0, `date`id`v, [DATE, LONG, DOUBLE]), 'qt', 'date', NULL, 'id')")
    s.exec("loadTable('dfs://w2', 'pt').append!(%s)" % rows(10000, 0))
    s.exec("loadTable('dfs://w2', 'qt').append!(%s)" % rows(200, 0))
    # the earlier backup: the whole database, or only pt
    s.exec(earlier % bk0)
    s.exec("loadTable('dfs://w2', 'pt').append!(%s)" % rows(5000, 10000))
    s.exec("loadTable('dfs://w2', 'qt').append!(%s)" % rows(100, 200))
    shutil.copytree(live, saved, symlinks=True)

    def counts(url):
        tables = sorted(s.exec("getTables(database('%s'))" % url).to_list())
        return {t: s.exec("exec count(*) from loadTable('%s', '%s')" % (url, t)).to_python() for t in tables}

    def attempt(n, script):
        pid = os.fork()
        if pid == 0:
            os.environ["PELLAN_KILL_AT_STEP"] = str(n)
            try:
                s.exec(script)
            except BaseException as e:
                print("child error", n, e, file=sys.stderr, flush=True)
                os._exit(3)
            os._exit(0)
        _, status = os.waitpid(pid, 0)
        if os.WIFSIGNALED(status):
            return "killed"
        return "done" if os.WEXITSTATUS(status) == 0 else "failed"

    def adopt_asides():
        # what the killed process left aside, named as if this process had its pid
        for place in (work + "/data/dfs", live, bk + "/w2"):
            for name in os.listdir(place) if os.path.isdir(place) else []:
                found = re.fullmatch("([.]old_.+_)[0-9]+(_[0-9]+(?:[.]lock)?)", name)
                if found:
                    os.rename(os.path.join(place, name),
                              os.path.join(place, found.group(1) + str(os.getpid()) + found.group(2)))

    out = []
    script = op.format(bk=bk) if op != "backupDB" else "backupDB('%s', 'dfs://w2')" % bk
    for n in range(1, 400):
        # what the last kill left beside the database goes, so that each attempt passes the same steps
        for name in os.listdir(work + "/data/dfs"):
            if name.startswith(".") and name != ".lock":
                place = os.path.join(work + "/data/dfs", name)
                shutil.rmtree(place) if os.path.isdir(place) else os.unlink(place)
        shutil.rmtree(bk, ignore_errors=True)
        shutil.copytree(bk0, bk)
        if op != "backupDB" or opts.get("restore"):
            shutil.rmtree(live)
            shutil.copytree(saved, live, symlinks=True)
        how = attempt(n, script)
        if opts.get("same_pid"):
            adopt_asides()
        if opts.get("then"):
            s.exec(opts["then"].format(bk=bk))
        if op.startswith("backup"):
            # what a restore would read: the tables the backup names, each checked whole, and their rows
            check = s.exec("checkBackup('%s', 'dfs://w2')" % bk).to_pandas()
            seen = {"check": [[t, p] for t, p in zip(check.tableName, check.problem)], "rows": {}}
            for t in ("pt", "qt"):
                try:
                    seen["rows"][t] = int(s.exec("exec sum(rows) from getBackupList('%s', 'dfs://w2', '%s')"
                                                 % (bk, t)).to_python())
                except RuntimeError as e:
                    assert "holds no table " + t in str(e), e
                    seen["rows"][t] = None
            if opts.get("restore"):
                s.exec("restoreDB('%s', 'dfs://w2')" % bk)
                seen["restored"] = counts("dfs://w2")
        else:
            seen = {"rows": counts("dfs://w2")}
        out.append(dict(seen, step=n, how=how))
        if how != "killed":
            break
    # what the kills left aside goes with the next publish of the same place
    s.exec(script)
    hidden = [name for place in (work + "/data/dfs", live, bk + "/w2")
              for name in os.listdir(place) if name.startswith(".") and name != ".lock"]
    print(json.dumps({"steps": out, "hidden": hidden}))
""")

OLD = {"pt": 10000, "qt": 200}
NEW = {"pt": 15000, "qt": 300}
EXCHANGE = pytest.param({}, id="exchange")
ASIDE = pytest.param({"fallback": True}, id="aside")
ASIDE_SAME_PID = pytest.param({"fallback": True, "same_pid": True}, id="aside-same-pid")


def run(tmp_path, op, earlier="backupDB('%s', 'dfs://w2')", fallback=False, **opts):
    env = dict(os.environ, PELLAN_NO_RENAME_EXCHANGE="1") if fallback else None
    proc = subprocess.run([sys.executable, "-c", SCRIPT, str(tmp_path), op, earlier, json.dumps(opts)],
                          capture_output=True, text=True, timeout=300, env=env)
    assert proc.returncode == 0, proc.stderr[-3000:]
    return json.loads(proc.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("mode", [EXCHANGE, ASIDE, ASIDE_SAME_PID])
def test_a_backup_killed_at_any_step_leaves_each_table_backed_up_old_or_new(tmp_path, mode):
    got = run(tmp_path, "backupDB", **mode)
    steps = got["steps"]
    assert steps[-1]["how"] == "done" and len(steps) > 10
    assert all(s["how"] == "killed" for s in steps[:-1])
    for s in steps:
        # the backup checks whole, each table as the earlier backup held it or as now
        assert s["check"] == [], s
        assert all(s["rows"][t] in (OLD[t], NEW[t]) for t in OLD), s
    assert steps[0]["rows"] == OLD and steps[-1]["rows"] == NEW
    assert got["hidden"] == []


@pytest.mark.parametrize("mode", [EXCHANGE, ASIDE])
def test_a_backup_killed_while_adding_a_table_keeps_the_earlier_one_and_names_what_is_missing(tmp_path, mode):
    got = run(tmp_path, "backupDB", "backupTable('%s', 'dfs://w2', 'pt')", **mode)
    steps = got["steps"]
    assert steps[-1]["how"] == "done" and all(s["how"] == "killed" for s in steps[:-1])
    states = set()
    for s in steps:
        assert s["rows"]["pt"] in (OLD["pt"], NEW["pt"]), s
        if s["rows"]["qt"] is None and s["check"]:
            # the metadata names qt before its copy is in: checked, the backup names what it lacks
            assert s["check"] == [["qt", "the backup holds no copy of the table"]], s
            states.add("named")
        else:
            assert s["check"] == [] and s["rows"]["qt"] in (None, NEW["qt"]), s
            states.add("absent" if s["rows"]["qt"] is None else "new")
    assert states == {"absent", "named", "new"}
    assert steps[0]["rows"] == {"pt": OLD["pt"], "qt": None} and steps[-1]["rows"] == NEW


@pytest.mark.parametrize("op, whole", [
    ("restoreDB('{bk}', 'dfs://w2')", True),
    ("restoreTable('{bk}', 'dfs://w2', 'pt')", False),
])
@pytest.mark.parametrize("mode", [EXCHANGE, ASIDE, ASIDE_SAME_PID])
def test_a_restore_killed_at_any_step_leaves_the_database_as_it_was_or_restored(tmp_path, op, whole, mode):
    got = run(tmp_path, op, **mode)
    steps = got["steps"]
    # a table restored into a database that names it already writes no metadata: four kill points
    assert steps[-1]["how"] == "done" and len(steps) >= 5
    assert all(s["how"] == "killed" for s in steps[:-1])
    restored = OLD if whole else {"pt": OLD["pt"], "qt": NEW["qt"]}
    for s in steps:
        assert s["rows"] in (NEW, restored), s
    assert steps[0]["rows"] == NEW and steps[-1]["rows"] == restored
    assert got["hidden"] == []


@pytest.mark.parametrize("then", [
    "backupTable('{bk}', 'dfs://w2', 'qt')",
    "backup('{bk}', <select * from loadTable('dfs://w2', 'qt') where date = 2024.01.02>)",
])
@pytest.mark.parametrize("mode", [ASIDE, ASIDE_SAME_PID])
def test_a_backup_after_a_killed_one_keeps_every_table_the_backup_named(tmp_path, then, mode):
    # a table's backup killed at each step, then another table's backup and a restore of the whole database
    got = run(tmp_path, "backupTable('{bk}', 'dfs://w2', 'pt')", then=then, restore=True, **mode)
    steps = got["steps"]
    assert steps[-1]["how"] == "done" and len(steps) > 5
    for s in steps:
        assert s["check"] == [], s
        assert s["rows"]["pt"] in (OLD["pt"], NEW["pt"]), s
        assert s["restored"] == s["rows"], s
    assert steps[0]["rows"]["pt"] == OLD["pt"] and steps[-1]["rows"]["pt"] == NEW["pt"]
    assert got["hidden"] == []
