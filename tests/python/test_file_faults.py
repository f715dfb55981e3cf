"""A file read that fails (an I/O error after a good open, as a failing disk gives it) refuses the call in words
naming the file and the error, and nothing is written back from it; a flush that fails fails the call that needed
it. Each case runs in a child process with the project's I/O-error shim preloaded (scripts/iofault.c, built here),
which fails the one call chosen."""
import json
import os
import pathlib
import shutil
import subprocess
import sys
import textwrap

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
EIO = "Input/output error"


@pytest.fixture(scope="module")
def shim(tmp_path_factory):
    cc = shutil.which(os.environ.get("CC", "cc")) or shutil.which("gcc")
    if cc is None:
        pytest.skip("no C compiler to build the I/O-error shim")
    lib = tmp_path_factory.mktemp("iofault") / "libiofault.so"
    subprocess.run([cc, "-O1", "-shared", "-fPIC", "-o", str(lib), str(ROOT / "scripts" / "iofault.c"), "-ldl",
                    "-lpthread"], check=True)
    return lib


PRELUDE = textwrap.dedent('''
    import ctypes, json, os, sys, time
    import _ziraduzuz as m
    shim = ctypes.CDLL(None)
    HOME = os.environ["HOME"]
    def arm(op, path, nth=1):
        shim.iofault_arm(op.encode(), path.encode(), nth, 1, 0)
    def run(script):
        return m.Session().exec(script)
    def attempt(script):
        """The call's answer, or its refusal, and whether the shim failed a call meanwhile."""
        try:
            v = m.Session().exec(script)
            out = {"ok": True, "value": None if v is None else str(v)}
        except Exception as e:
            out = {"ok": False, "error": str(e)}
        out["failures"] = shim.iofault_failures()
        shim.iofault_disarm()
        return out
    def text(path):
        with open(path, "rb") as f:
            return f.read().decode("latin-1")
''')


@pytest.fixture
def child(shim, tmp_path, child_env):
    """Runs a script (its parts dedented one by one) in a child with the shim preloaded and HOME at tmp_path;
    answers its last line, as JSON."""
    def go(*parts, **env):
        preload = " ".join(p for p in (child_env.get("LD_PRELOAD", ""), str(shim)) if p)
        script = PRELUDE + "".join(textwrap.dedent(p) for p in parts)
        proc = subprocess.run([sys.executable, "-c", script], cwd=tmp_path, text=True,
                              capture_output=True, timeout=120,
                              env=dict(child_env, HOME=str(tmp_path), LD_PRELOAD=preload, **env))
        assert proc.returncode == 0, proc.stderr[-3000:]
        return json.loads(proc.stdout.strip().splitlines()[-1])
    return go


def refused_in_words(got, file):
    return got["failures"] >= 1 and not got["ok"] and file in got["error"] and EIO in got["error"]


# ---------------------------------------------------------------- catalogs

CATALOG_CALLS = ["createCatalog('c3')", "dropCatalog('c2')", "createSchema('c1', 'dfs://cdb2', 's2')",
                 "dropSchema('c1', 's1')", "getAllCatalogs()"]


def test_a_failed_read_of_the_catalog_list_refuses_each_call_and_keeps_the_list(child):
    got = child(f'''
        m.pn_init([])
        run("setDynamicConfig('dataDir', '" + HOME + "/data')")
        run("createCatalog('c1'); createCatalog('c2'); database('dfs://cdb1', 1, 1 2); "
            "database('dfs://cdb2', 1, 1 2); createSchema('c1', 'dfs://cdb1', 's1'); 0")
        file = HOME + "/data/catalogs.meta"
        before = text(file)
        outs = []
        for call in {CATALOG_CALLS!r}:
            arm("read", "catalogs.meta")
            out = attempt(call)
            out["kept"] = text(file) == before
            outs.append(out)
        print(json.dumps({{"outs": outs, "catalogs": run("getAllCatalogs()").to_list()}}))
    ''')
    wrong = [(call, out) for call, out in zip(CATALOG_CALLS, got["outs"])
             if not (refused_in_words(out, "catalogs.meta") and out["kept"])]
    assert wrong == [] and got["catalogs"] == ["c1", "c2"], (wrong, got["catalogs"])


# ---------------------------------------------------------------- the node's user store

def test_a_node_whose_user_store_cannot_be_read_refuses_to_start_and_keeps_the_store(child, tmp_path):
    start = '''
        import socket
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        try:
            m.pn_init(["node", "-port", str(port), "-adminPassword", "first-pw"])
            out = {"ok": True, "made": run('createUser("USER", "pw-of-user"); getUserList()').to_list()}
        except Exception as e:
            out = {"ok": False, "error": str(e)}
        out["failures"] = shim.iofault_failures()
        print(json.dumps(out))
    '''
    first = child(start.replace("USER", "carl"))
    assert first["ok"] and first["made"] == ["admin", "carl"], first
    before = (tmp_path / "node_users").read_bytes()
    got = child(start.replace("USER", "bob"), IOFAULT_OP="read", IOFAULT_PATH="/node_users$")
    assert refused_in_words(got, "node_users") and "The node cannot start" in got["error"], got
    assert (tmp_path / "node_users").read_bytes() == before


# ---------------------------------------------------------------- backups

BACKUP_SETUP = '''
    m.pn_init([])
    run("setDynamicConfig('dataDir', '" + HOME + "/data')")
    run("""db = database("dfs://v", 1, 2020.01.01 + til(3))
           t = table(take(2020.01.01 + til(3), 999) as d, 1 + til(999) as x)
           pt = createPartitionedTable(db, t, `pt, `d)
           pt.append!(t)
           0""")
    bk = HOME + "/bk"
    first = run(f"backupTable('{bk}', 'dfs://v', 'pt')").to_python()
    run("loadTable('dfs://v', 'pt').append!(table(take(2020.01.01 + til(3), 30) as d, 1000 + til(30) as x)); 0")
'''


BACKUP_FAULTS = [("read", "/v/database.meta.next$", 1), ("open", "/v/database.meta.next$", 1),
                 ("read", "/v/pt/manifest$", 2), ("fsync", "/bk/v$", 1)]


def test_a_backup_whose_read_of_its_own_files_fails_is_refused_and_the_previous_one_restores(child):
    got = child(BACKUP_SETUP, f'''
        outs = []
        for op, path, nth in {BACKUP_FAULTS!r}:
            arm(op, path, nth)
            outs.append(attempt(f"backupTable('{{bk}}', 'dfs://v', 'pt')"))
        # a table added to the backup whose copy fails leaves the backup's list as it was
        run("createPartitionedTable(database('dfs://v'), table(1:0, `d`y, [DATE, INT]), `qt, `d).append!("
            "table(2020.01.01 + til(3) as d, 1 2 3 as y)); 0")
        arm("read", "/v/qt/")
        outs.append(attempt(f"backupTable('{{bk}}', 'dfs://v', 'qt')"))
        run(f"restoreTable('{{bk}}', 'dfs://v', 'pt', 'dfs://c', 'pt2')")
        restored = run("exec count(*) from loadTable('dfs://c', 'pt2')").to_python()
        check = run(f"checkBackup('{{bk}}', 'dfs://v')").to_pandas().values.tolist()
        run(f"restoreDB('{{bk}}', 'dfs://v', 'dfs://r')")
        tables = sorted(run("getTables(database('dfs://r'))").to_list())
        print(json.dumps({{"first": first, "outs": outs, "restored": restored, "check": check, "tables": tables}}))
    ''')
    faults = BACKUP_FAULTS + [("read", "/v/qt/", 1)]
    wrong = [(fault, out) for fault, out in zip(faults, got["outs"])
             if not (out["failures"] == 1 and not out["ok"] and EIO in out["error"])]
    assert wrong == [] and len(got["outs"]) == len(faults), got["outs"]
    assert got["first"] == 3 and got["restored"] == 999 and got["check"] == [] and got["tables"] == ["pt"], got


# ---------------------------------------------------------------- persisted subscription offsets

OFFSETS = '''
    import numpy as np, pandas as pd
    m.pn_init(["node", "-persistenceDir", HOME + "/p"])
    st = m.create_stream_table({"seq": "LONG"}, 0, 10)
    st.share("offset_ticks")
    st.enable_persistence(asyn_write=False, flush_mode="sync")
    got = []
    ARM
    try:
        t = st.subscribe("keep", lambda msg: got.extend(msg[0].to_list())).persist_offset(True).submit()
        out = {"ok": True}
    except Exception as e:
        t, out = None, {"ok": False, "error": str(e)}
    out["failures"] = shim.iofault_failures()
    n = len(st)
    m._tableInsert(st, pd.DataFrame({"seq": np.arange(n, n + 5)}))
    if t is not None:
        deadline = time.time() + 20
        while len(got) < WANT and time.time() < deadline:
            time.sleep(0.01)
        time.sleep(0.05)
        t.unsubscribe(False)
    out["got"] = got
    print(json.dumps(out))
'''


def test_a_saved_offset_that_cannot_be_read_is_refused_and_kept(child, tmp_path):
    first = child(OFFSETS.replace("ARM", "").replace("WANT", "5"))
    assert first["ok"] and first["got"] == [0, 1, 2, 3, 4], first
    saved = tmp_path / "p" / "subscriptionOffsets" / "offset_ticks" / "keep"
    assert saved.read_text().strip() == "4"
    got = child(OFFSETS.replace("ARM", 'arm("read", "/subscriptionOffsets/offset_ticks/keep$")').replace("WANT", "5"))
    assert got["failures"] == 1 and not got["ok"], got
    assert "The saved offset of table 'offset_ticks' for action 'keep' cannot be read" in got["error"], got
    assert EIO in got["error"] and saved.read_text().strip() == "4", got
    # without the fault, the rows appended while it was away come first
    again = child(OFFSETS.replace("ARM", "").replace("WANT", "10"))
    assert again["ok"] and again["got"] == list(range(5, 15)), again


DAMAGED_OFFSETS = ["", "12x\n", "-7\n", "4 5\n"]


def test_a_damaged_saved_offset_is_refused_in_words(child, tmp_path):
    saved = tmp_path / "p" / "subscriptionOffsets" / "offset_ticks" / "keep"
    saved.parent.mkdir(parents=True)
    got = child(f'''
        m.pn_init(["node", "-persistenceDir", HOME + "/p"])
        st = m.create_stream_table({{"seq": "LONG"}}, 0, 10)
        st.share("offset_ticks")
        outs = []
        for content in {DAMAGED_OFFSETS!r}:
            with open({str(saved)!r}, "w") as f:
                f.write(content)
            try:
                st.subscribe("keep", lambda msg: None).persist_offset(True).submit().unsubscribe(False)
                outs.append({{"ok": True}})
            except Exception as e:
                outs.append({{"ok": False, "error": str(e), "kept": text({str(saved)!r}) == content}})
        print(json.dumps(outs))
    ''')
    wrong = [(content, out) for content, out in zip(DAMAGED_OFFSETS, got)
             if out["ok"] or "is damaged" not in out["error"] or "offset_ticks" not in out["error"] or not out["kept"]]
    assert wrong == [], wrong


# ---------------------------------------------------------------- the cold volume

COLD = '''
    m.pn_init([])
    run("setDynamicConfig('dataDir', '" + HOME + "/data'); setDynamicConfig('coldVolumes', '" + HOME + "/cold')")
    run("""db = database("dfs://cv", 1, 2020.01.01 + til(3))
           t = table(take(2020.01.01 + til(3), 999) as d, 1 + til(999) as c1, double(1 + til(999)) as c2, string(1 + til(999)) as c3)
           pt = createPartitionedTable(db, t, `pt, `d)
           pt.append!(t)
           setRetentionPolicy(db, 1000000, 0, 'UTC', 24)
           0""")
    SUM = "select count(*) as n, sum(c1) as a, sum(c2) as b, sum(int(c3)) as c from loadTable('dfs://cv', 'pt')"
    before = run(SUM).to_pandas().values.tolist()
'''


COLD_FAULTS = [("read", "/cv/pt/c1/2$"), ("read", "/cv/pt/c2/1$"), ("fsync", "/cold/cv/pt/")]


def test_a_cold_move_that_cannot_copy_a_file_whole_is_refused_and_the_partitions_stay(child):
    got = child(COLD, f'''
        outs = []
        for op, path in {COLD_FAULTS!r}:
            arm(op, path)
            out = attempt("moveHotDataToColdVolume()")
            out["same"] = run(SUM).to_pandas().values.tolist() == before
            outs.append(out)
        again = run("moveHotDataToColdVolume()").to_python()
        print(json.dumps({{"outs": outs, "again": again, "after": run(SUM).to_pandas().values.tolist() == before}}))
    ''')
    wrong = [(fault, out) for fault, out in zip(COLD_FAULTS, got["outs"])
             if not (out["failures"] == 1 and not out["ok"] and EIO in out["error"] and out["same"])]
    # nothing moved, nothing lost, and the move goes through once the disk reads again
    assert wrong == [] and got["again"] == 3 and got["after"], (wrong, got)


# ---------------------------------------------------------------- flushes

def test_an_append_to_a_synced_stream_log_whose_flush_fails_is_refused_and_not_reloaded(child):
    body = '''
        import numpy as np, pandas as pd
        m.pn_init(["node", "-persistenceDir", HOME + "/p"])
        st = m.create_stream_table({"seq": "LONG"}, 0, 10)
        st.share("synced")
        st.enable_persistence(asyn_write=False, flush_mode="sync")
        n = len(st)
        if n == 0:
            m._tableInsert(st, pd.DataFrame({"seq": np.arange(0, 5)}))
            arm("fsync", "/p/synced/")
            try:
                m._tableInsert(st, pd.DataFrame({"seq": np.arange(5, 8)}))
                out = {"ok": True}
            except Exception as e:
                out = {"ok": False, "error": str(e)}
            out["failures"] = shim.iofault_failures()
            out["rows"] = len(st)
        else:
            out = {"reloaded": st.to_pandas()["seq"].tolist()}
        print(json.dumps(out))
    '''
    got = child(body)
    assert got["failures"] == 1 and not got["ok"] and "Failed to sync the log" in got["error"], got
    assert EIO in got["error"] and got["rows"] == 5, got
    assert child(body)["reloaded"] == [0, 1, 2, 3, 4]


def test_a_cold_move_under_memory_pressure_copies_every_byte_or_nothing(child):
    # A 16 MB column moved with 8 MB of address space to spare: the copy goes a buffer at a time.
    moved = child('''
        import resource
        m.pn_init([])
        run("setDynamicConfig('dataDir', '" + HOME + "/data'); setDynamicConfig('coldVolumes', '" + HOME + "/cold')")
        run("""db = database("dfs://big", 1, 2020.01.01 + til(2))
               pt = createPartitionedTable(db, table(1:0, `d`v, [DATE, DOUBLE]), `pt, `d)
               pt.append!(table(take(2020.01.01, 2000000) as d, double(til(2000000)) as v))
               pt.append!(table(take(2020.01.02, 10) as d, double(til(10)) as v))
               setRetentionPolicy(db, 1000000, 0, 'UTC', 24)
               0""")
        size = int(next(l for l in open("/proc/self/status") if l.startswith("VmSize")).split()[1]) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (size + (8 << 20), resource.RLIM_INFINITY))
        out = attempt("moveHotDataToColdVolume()")
        print(json.dumps(out))
    ''')
    got = child('''
        m.pn_init([])
        run("setDynamicConfig('dataDir', '" + HOME + "/data')")
        print(json.dumps(run("select count(*) as n, sum(v) as s from loadTable('dfs://big', 'pt')")
                         .to_pandas().values.tolist()))
    ''')
    assert moved["ok"] and moved["value"] == "2", moved
    assert got == [[2000010, 2000000 * 1999999 / 2 + 45]], got


# ---------------------------------------------------------------- delimited text

TEXT = '''
    import numpy as np, pandas as pd
    m.pn_init([])
    run("setDynamicConfig('dataDir', '" + HOME + "/data')")
    f = HOME + "/rows.csv"
    n = 120000
    rows = pd.DataFrame({"k": np.arange(n) % 7, "v": np.arange(n), "s": ["t%d" % (i % 1000) for i in range(n)],
                         "x": np.arange(n) * 0.5})
    rows.to_csv(f, index=False)
    q = HOME + "/quoted.csv"  # quoted texts: the file is cut where records end
    rows.assign(s=rows.s + ", q").to_csv(q, index=False)
    WHOLE = "select count(*) as n, sum(v) as v, count(distinct s) as s from "
    run("db = database('dfs://txt', 1, til(7)); loadTextEx(db, `pt, `k, '" + f + "'); 0")
    PT = "loadTable('dfs://txt', `pt)"
'''

# Each call once per read it makes, that read failing (or answering the end of the file: it shrank).
TEXT_CALLS = [
    ("loadText", "loadText(F)", 0),
    ("ploadText", "ploadText(F)", 0),
    ("extractTextSchema", "extractTextSchema(F)", 0),
    ("textChunkDS", "mr(textChunkDS(F, 1), def(t){ return t.size() }, +)", 0),
    ("loadTextEx", "loadTextEx(db, `pt, `k, F)", 0),
    ("loadText, quoted", "loadText(Q)", 0),
    ("loadText, shrunk", "loadText(F)", -1),
]


def test_a_text_file_that_cannot_be_read_whole_is_refused_and_loads_nothing(child):
    got = child(TEXT, f'''
        outs = []
        for name, call, error in {TEXT_CALLS!r}:
            for nth in range(1, 60):
                before = run(WHOLE + PT).to_pandas().values.tolist()
                file = q if "Q" in call else f
                shim.iofault_arm(b"read,map", file.encode(), nth, 1, error)
                out = attempt("db = database('dfs://txt'); " + call.replace("Q", repr(q)).replace("F", repr(f)))
                if out["failures"] == 0:
                    break
                out.update(name=name, nth=nth, file=os.path.basename(file), kept=run(WHOLE + PT).to_pandas().values.tolist() == before)
                outs.append(out)
        # the last call of each kind ran with no fault: loadTextEx appended the file a second time
        print(json.dumps({{"outs": outs, "again": run(WHOLE + "loadText('" + f + "')").to_pandas().values.tolist(),
                          "pt": run(WHOLE + PT).to_pandas().values.tolist()}}))
    ''')
    whole = [120000, 120000 * 119999 // 2, 1000]
    # a disk error names the file and the error; a file shorter than when opened is refused too
    wrong = [out for out in got["outs"]
             if out["ok"] or out["failures"] != 1 or out["file"] not in out["error"] or not out["kept"]
             or not (EIO in out["error"] if "shrunk" not in out["name"] else "shrank" in out["error"])]
    tried = {out["name"] for out in got["outs"]}
    assert wrong == [] and tried == {name for name, _, _ in TEXT_CALLS}, (wrong, tried)
    # a call that reads the file in several steps is refused at each of them
    assert min(sum(out["name"] == name for out in got["outs"])
               for name in ("loadText", "textChunkDS", "loadText, quoted")) >= 3, got
    assert got["again"] == [whole] and got["pt"] == [[2 * whole[0], 2 * whole[1], 1000]], got


# ---------------------------------------------------------------- partitioned tables' column files

COLUMNS = '''
    m.pn_init([])
    run("setDynamicConfig('dataDir', '" + HOME + "/data')")
'''
COLUMN_QUERIES = [
    "select sum(x) as x from loadTable('dfs://v', 'pt')",
    "select count(*) as n, sum(x) as x from loadTable('dfs://v', 'pt') where d = 2020.01.02",
    "select s, sum(x) as x from loadTable('dfs://v', 'pt') group by s order by s",
]
# Each query once per column file read it makes, that read failing; the last, a file that shrank under its read.
COLUMN_CASES = [(query, 0) for query in COLUMN_QUERIES] + [(COLUMN_QUERIES[0], -1)]


def test_a_column_file_that_cannot_be_read_refuses_the_query_and_the_next_one_answers(child, tmp_path):
    made = child(COLUMNS, '''
        run("""db = database("dfs://v", 1, 2020.01.01 + til(3))
               t = table(take(2020.01.01 + til(3), 9000) as d, 1 + til(9000) as x, take(`a`b`c`d, 9000) as s)
               pt = createPartitionedTable(db, t, `pt, `d)
               pt.append!(t)
               pt.append!(t)
               0""")
        print(json.dumps([run(q).to_pandas().values.tolist() for q in QUERIES]))
    '''.replace("QUERIES", repr(COLUMN_QUERIES)))
    # a disk error on a column file, whether it is read or mapped: its pages then fault at the first touch
    got = child(COLUMNS, f'''
        outs = []
        for query, error in {COLUMN_CASES!r}:
            for nth in range(1, 40):
                shim.iofault_arm(b"read,map", b"/pt/c", nth, 1, error)
                out = attempt(query)
                if out["failures"] == 0:
                    break
                out.update(query=query, error_kind=error, nth=nth,
                           failed=open(os.environ["IOFAULT_LOG"]).read().split()[-1])
                outs.append(out)
        print(json.dumps({{"outs": outs, "after": [run(q).to_pandas().values.tolist() for q in {COLUMN_QUERIES!r}]}}))
    ''', IOFAULT_LOG=str(tmp_path / "failed.log"))
    wrong = [out for out in got["outs"] if out["ok"] or out["failures"] != 1 or "Cannot read " + out["failed"] + ": "
             + (EIO if out["error_kind"] == 0 else "read ") not in out["error"]]
    tried = {(out["query"], out["error_kind"]) for out in got["outs"]}
    assert wrong == [] and tried == set(COLUMN_CASES), (wrong, tried)
    # every file each query reads, 3 partitions of 2 chunks, and the second read of a file larger than a block
    assert sum(out["nth"] > 6 for out in got["outs"] if out["query"] == COLUMN_QUERIES[0]) >= 2, got["outs"]
    assert made[0] == [[2 * 9000 * 9001 // 2]] and got["after"] == made, (made, got["after"])


# ---------------------------------------------------------------- writes refused for room or rights

ENOSPC, EACCES = 28, 13
NO_SPACE, DENIED = "No space left on device", "Permission denied"

RENAME_SETUP = '''
    m.pn_init([])
    run("setDynamicConfig('dataDir', '" + HOME + "/data')")
    run("db = database('dfs://v', 1, 2020.01.01 + til(3)); "
        "t = table(take(2020.01.01 + til(3), 999) as d, 1 + til(999) as x); "
        "createPartitionedTable(db, t, `ref, `d).append!(t); 0")
    def rows(name):
        try:
            return run("exec count(*) from loadTable('dfs://v', '" + name + "')").to_python()
        except Exception as e:
            return None
'''


@pytest.mark.parametrize("op", ["write", "fsync", "open", "rename"])
def test_a_rename_whose_metadata_cannot_be_written_keeps_the_table_under_its_old_name(child, op):
    got = child(RENAME_SETUP, f'''
        shim.iofault_arm(b"{op}", b"/v/database.meta.tmp", 1, 1, {ENOSPC})
        out = attempt("renameTable(database('dfs://v'), 'ref', 'ref2')")
        out["rows"] = [rows("ref"), rows("ref2")]
        out["tables"] = sorted(run("getTables(database('dfs://v'))").to_list())
        # the new name is free: a table saved under it is a table of its own
        run("saveTable(database('dfs://v'), table(take(2020.01.01, 5) as d, 1 + til(5) as x), 'ref2')")
        out["saved"] = [rows("ref"), rows("ref2")]
        print(json.dumps(out))
    ''')
    assert got["failures"] == 1 and not got["ok"] and NO_SPACE in got["error"], got
    assert got["rows"] == [999, None] and got["tables"] == ["ref"] and got["saved"] == [999, 5], got


@pytest.mark.parametrize("call", [
    "saveTable(database('dfs://v'), table(take(2020.01.01, 5) as d, 1 + til(5) as x), 'ghost')",
    "renameTable(database('dfs://v'), 'ref', 'ghost')",
    "createPartitionedTable(database('dfs://v'), table(1:0, `d`x, [DATE, INT]), 'ghost', 'd')",
    "restoreTable('BK', 'dfs://v', 'ref', 'dfs://v', 'ghost')",
])
def test_a_folder_of_rows_the_metadata_does_not_list_is_never_taken_for_a_leftover(child, call):
    got = child(RENAME_SETUP, f'''
        import shutil
        run("backupTable('" + HOME + "/bk', 'dfs://v', 'ref')")
        shutil.copytree(HOME + "/data/dfs/v/ref", HOME + "/data/dfs/v/ghost")
        before = sorted(os.listdir(HOME + "/data/dfs/v/ghost"))
        out = attempt("{call}".replace("BK", HOME + "/bk"))
        out["kept"] = sorted(os.listdir(HOME + "/data/dfs/v/ghost")) == before
        out["rows"] = [rows("ref"), rows("ghost")]
        print(json.dumps(out))
    ''')
    assert not got["ok"] and "/data/dfs/v/ghost holds rows" in got["error"], got
    assert got["kept"] and got["rows"] == [999, None], got


# Enough text for several buffers, so a later one can fail.
SAVED = "table(1 + til(200000) as x, string(1 + til(200000)) as s)"


@pytest.mark.parametrize("op, nth, append", [("write", 1, False), ("write", 2, False), ("fsync", 1, False),
                                             ("rename", 1, False), ("write", 2, True)])
def test_a_save_text_refused_for_room_leaves_the_old_file_whole(child, op, nth, append):
    got = child(f'''
        m.pn_init([])
        file = HOME + "/out.csv"
        run("saveText(table(1 2 3 as x, `a`b`c as s), '" + file + "')")
        before = text(file)
        shim.iofault_arm(b"{op}", b"/out.csv", {nth}, 1, {ENOSPC})
        out = attempt("saveText({SAVED}, '" + file + "', ',', {str(append).lower()})")
        out["kept"] = text(file) == before
        out["files"] = sorted(os.listdir(HOME))
        print(json.dumps(out))
    ''')
    assert got["failures"] == 1 and not got["ok"] and "out.csv" in got["error"] and NO_SPACE in got["error"], got
    assert got["kept"] and [f for f in got["files"] if f.startswith("out.csv")] == ["out.csv"], got


# A login that may read a folder but not write it: the shim refuses opens for writing there. A fresh log
# is refused writing its schema, one with records opening its last segment.
@pytest.mark.parametrize("fresh", [True, False])
def test_a_persisted_log_whose_folder_cannot_be_written_is_refused_naming_the_file(child, fresh):
    body = f'''
        import numpy as np, pandas as pd
        m.pn_init(["node", "-persistenceDir", HOME + "/p"])
        os.makedirs(HOME + "/p/ticks", exist_ok=True)
        st = m.create_stream_table({{"seq": "LONG"}}, 0, 10)
        st.share("ticks")
        if ARMED:
            shim.iofault_arm(b"openw", b"/p/ticks/", 1, 0, {EACCES})
        try:
            st.enable_persistence(asyn_write=False, flush_mode="sync")
            m._tableInsert(st, pd.DataFrame({{"seq": np.arange(0, 5)}}))
            out = {{"ok": True}}
        except Exception as e:
            out = {{"ok": False, "error": str(e)}}
        out["failures"] = shim.iofault_failures()
        print(json.dumps(out))
    '''
    if not fresh:
        assert child(body.replace("ARMED", "False"))["ok"]
    got = child(body.replace("ARMED", "True"))
    assert got["failures"] >= 1 and not got["ok"], got
    assert "'ticks'" in got["error"] and "/p/ticks/" in got["error"] and DENIED in got["error"], got


CATALOG_READS = ["getAllCatalogs()", "existsCatalog('c1')", "getSchemaByCatalog('c1')", "setDefaultCatalog('c1')"]


def test_catalogs_are_read_by_a_login_that_cannot_open_their_lock_for_writing(child):
    got = child(f'''
        m.pn_init([])
        run("setDynamicConfig('dataDir', '" + HOME + "/data')")
        run("createCatalog('c1'); database('dfs://cdb1', 1, 1 2); createSchema('c1', 'dfs://cdb1', 's1'); 0")
        shim.iofault_arm(b"openw", b"/data/catalogs.lock", 1, 0, {EACCES})
        reads = []
        for call in {CATALOG_READS!r}:
            try:
                v = m.Session().exec(call)
                reads.append([call, True, None if v is None else str(v)])
            except Exception as e:
                reads.append([call, False, str(e)])
        write = attempt("createCatalog('c3')")
        print(json.dumps({{"reads": reads, "write": write}}))
    ''')
    refused = [r for r in got["reads"] if not r[1]]
    assert refused == [] and "c1" in got["reads"][0][2], got
    w = got["write"]
    assert not w["ok"] and "catalogs.lock" in w["error"] and DENIED in w["error"], w
