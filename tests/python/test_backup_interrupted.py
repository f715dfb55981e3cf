"""A backup or restore killed at any step leaves the old copy or the new one, whole and reachable.

A child process sets up a database and, for every step n of an operation, forks a copy of itself that
the engine kills at its n-th durable step (PELLAN_KILL_AT_STEP); after each kill it looks at what the
kill left, as a restarted process would, and reports it. The steps run out when a copy finishes."""
import json
import subprocess
import sys
import textwrap

import pytest

SCRIPT = textwrap.dedent("""
    import json, os, shutil, sys
    import _ziraduzuz as m

    work, op, earlier = sys.argv[1], sys.argv[2], sys.argv[3]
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

    out = []
    for n in range(1, 400):
        shutil.rmtree(bk, ignore_errors=True)
        shutil.copytree(bk0, bk)
        if op != "backupDB":
            shutil.rmtree(live)
            shutil.copytree(saved, live, symlinks=True)
        if op == "backupDB":
            how = attempt(n, "backupDB('%s', 'dfs://w2')" % bk)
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
        else:
            how = attempt(n, op.format(bk=bk))
            seen = {"rows": counts("dfs://w2")}
        out.append(dict(seen, step=n, how=how))
        if how != "killed":
            break
    # what the kills left aside goes with the next publish of the same place
    s.exec(op.format(bk=bk) if op != "backupDB" else "backupDB('%s', 'dfs://w2')" % bk)
    hidden = [name for place in (work + "/data/dfs", live, bk + "/w2")
              for name in os.listdir(place) if name.startswith(".") and name != ".lock"]
    print(json.dumps({"steps": out, "hidden": hidden}))
""")

OLD = {"pt": 10000, "qt": 200}
NEW = {"pt": 15000, "qt": 300}


def run(tmp_path, op, earlier="backupDB('%s', 'dfs://w2')"):
    proc = subprocess.run([sys.executable, "-c", SCRIPT, str(tmp_path), op, earlier], capture_output=True,
                          text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr[-3000:]
    return json.loads(proc.stdout.strip().splitlines()[-1])


def test_a_backup_killed_at_any_step_leaves_each_table_backed_up_old_or_new(tmp_path):
    got = run(tmp_path, "backupDB")
    steps = got["steps"]
    assert steps[-1]["how"] == "done" and len(steps) > 10
    assert all(s["how"] == "killed" for s in steps[:-1])
    for s in steps:
        # the backup checks whole, each table as the earlier backup held it or as now
        assert s["check"] == [], s
        assert all(s["rows"][t] in (OLD[t], NEW[t]) for t in OLD), s
    assert steps[0]["rows"] == OLD and steps[-1]["rows"] == NEW
    assert got["hidden"] == []


def test_a_backup_killed_while_adding_a_table_keeps_the_earlier_one_and_names_what_is_missing(tmp_path):
    got = run(tmp_path, "backupDB", "backupTable('%s', 'dfs://w2', 'pt')")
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
def test_a_restore_killed_at_any_step_leaves_the_database_as_it_was_or_restored(tmp_path, op, whole):
    got = run(tmp_path, op)
    steps = got["steps"]
    assert steps[-1]["how"] == "done" and len(steps) > 5
    assert all(s["how"] == "killed" for s in steps[:-1])
    restored = OLD if whole else {"pt": OLD["pt"], "qt": NEW["qt"]}
    for s in steps:
        assert s["rows"] in (NEW, restored), s
    assert steps[0]["rows"] == NEW and steps[-1]["rows"] == restored
    assert got["hidden"] == []
