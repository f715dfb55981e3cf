"""Stream-table persistence: the append log survives a killed process, reloads
cut torn tails, and rows dropped from memory are read back from disk."""
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

WRITER = textwrap.dedent("""
    import sys
    import numpy as np, pandas as pd
    import _ziraduzuz as m
    directory, asyn, mode = sys.argv[1], sys.argv[2] == "1", sys.argv[3]
    m.pn_init(["node", "-persistenceDir", directory])
    st = m.create_stream_table({"seq": "LONG", "v": "DOUBLE", "s": "STRING"}, 0, 100)
    st.share("pticks")
    st.enable_persistence(asyn_write=asyn, flush_mode=mode)
    n = len(st)
    while True:
        seq = np.arange(n, n + 100)
        m._tableInsert(st, pd.DataFrame({"seq": seq, "v": seq * 0.25, "s": ["row %d" % k for k in seq]}))
        n += 100
        print(n, flush=True)
""")

READER = textwrap.dedent("""
    import sys, json, time
    import numpy as np, pandas as pd
    import _ziraduzuz as m
    directory = sys.argv[1]
    m.pn_init(["node", "-persistenceDir", directory])
    st = m.create_stream_table({"seq": "LONG", "v": "DOUBLE", "s": "STRING"}, 0, 100)
    st.share("pticks")
    st.enable_persistence(**json.loads(sys.argv[2]))
    df = st.to_pandas()
    n = st.info.total_rows
    first = st.persistence_meta.memory_offset
    expect = np.arange(first, n)
    ok = len(df) == n - first and (df["seq"].to_numpy() == expect).all() \\
        and (df["v"].to_numpy() == expect * 0.25).all() and df["s"].tolist() == ["row %d" % k for k in expect]
    got = []
    t = st.subscribe("all", lambda msg: got.append(msg.to_pandas()["seq"].to_numpy())).offset(0) \\
        .msg_as_table(True).submit()
    m._tableInsert(st, pd.DataFrame({"seq": [n], "v": [n * 0.25], "s": ["row %d" % n]}))
    deadline = time.time() + 30
    while sum(map(len, got)) < n + 1 and time.time() < deadline:
        time.sleep(0.01)
    seen = np.concatenate(got) if got else np.array([])
    meta = st.persistence_meta
    print(json.dumps({"rows": n, "first": int(first), "ok": bool(ok), "delivered": bool((seen == np.arange(n + 1)).all()),
                      "next_offset": int(t.processed_offset), "total": meta.total_size,
                      "in_memory": st.info.rows_in_memory}))
    if sys.argv[3] == "clear":
        t.unsubscribe()
        st.clear_persistence()
""")


def run_reader(directory, settings, then=""):
    import json
    proc = subprocess.run([sys.executable, "-c", READER, str(directory), json.dumps(settings), then],
                          capture_output=True, text=True, timeout=120, env=dict(os.environ))
    assert proc.returncode == 0, proc.stderr[-3000:]
    return json.loads(proc.stdout.strip().splitlines()[-1])


def kill_writer(directory, asyn, mode, at_least=20000):
    proc = subprocess.Popen([sys.executable, "-c", WRITER, str(directory), "1" if asyn else "0", mode],
                            stdout=subprocess.PIPE, text=True, env=dict(os.environ))
    last = 0
    deadline = time.time() + 120
    while last < at_least and time.time() < deadline:
        line = proc.stdout.readline()
        if not line:
            break
        last = int(line)
    proc.send_signal(signal.SIGKILL)
    proc.wait(timeout=30)
    assert last >= at_least
    return last


@pytest.mark.parametrize("asyn,mode,synced", [(False, "sync", True), (True, "async", False)])
def test_the_log_survives_sigkill(tmp_path, asyn, mode, synced):
    printed = kill_writer(tmp_path, asyn, mode)
    got = run_reader(tmp_path, {}, "clear")
    assert got["ok"] and got["delivered"]
    if synced:
        assert got["rows"] >= printed
    assert got["next_offset"] == got["rows"]
    assert got["total"] == got["rows"] + 1
    again = run_reader(tmp_path, {}, "")
    assert again["rows"] == 0 and again["delivered"]


def test_a_torn_tail_is_cut_at_the_last_whole_record(tmp_path):
    kill_writer(tmp_path, False, "sync", at_least=1000)
    log = sorted((tmp_path / "pticks").glob("*.log"))[-1]
    whole = run_reader(tmp_path, {}, "")["rows"] + 1
    size = log.stat().st_size
    with open(log, "r+b") as f:
        f.truncate(size - 7)          # a record cut short
    with open(log, "ab") as f:
        f.write(b"\x5aTRL garbage")   # and bytes that are no record
    got = run_reader(tmp_path, {}, "")
    assert got["ok"] and got["delivered"]
    assert got["rows"] == whole - 1


FIXED_WRITER = textwrap.dedent("""
    import sys
    import numpy as np, pandas as pd
    import _ziraduzuz as m
    m.pn_init(["node", "-persistenceDir", sys.argv[1]])
    st = m.create_stream_table({"seq": "LONG", "v": "DOUBLE", "s": "STRING"}, 0, 100)
    st.share("pticks")
    st.enable_persistence(asyn_write=False, flush_mode="sync")
    for n in range(0, 10000, 100):
        seq = np.arange(n, n + 100)
        m._tableInsert(st, pd.DataFrame({"seq": seq, "v": seq * 0.25, "s": ["row %d" % k for k in seq]}))
""")

RELOAD = textwrap.dedent("""
    import sys
    import _ziraduzuz as m
    m.pn_init(["node", "-persistenceDir", sys.argv[1]])
    st = m.create_stream_table({"seq": "LONG", "v": "DOUBLE", "s": "STRING"}, 0, 100)
    st.share("pticks")
    try:
        st.enable_persistence()
    except RuntimeError as e:
        print("refused:", e)
    print(st.is_persisted, len(st), flush=True)
""")


def record_starts(log):
    data = log.read_bytes()
    starts, pos = [], 0
    while pos < len(data):
        starts.append(pos)
        pos += 28 + int.from_bytes(data[pos + 4:pos + 8], "little")
    assert pos == len(data)
    return starts


@pytest.mark.parametrize("record, byte", [(49, 40), (49, 5), (0, 30), (98, 60)])
def test_damage_with_whole_records_after_it_is_refused_and_left_alone(tmp_path, record, byte):
    proc = subprocess.run([sys.executable, "-c", FIXED_WRITER, str(tmp_path)], capture_output=True, text=True,
                          timeout=60)
    assert proc.returncode == 0, proc.stderr[-2000:]
    log, = (tmp_path / "pticks").glob("*.log")
    starts = record_starts(log)
    assert len(starts) == 100
    at = starts[record]
    data = bytearray(log.read_bytes())
    data[at + byte] ^= 0x5A                      # one bad byte in a record, whole records after it
    log.write_bytes(bytes(data))
    before = {p.name: p.read_bytes() for p in (tmp_path / "pticks").iterdir()}
    proc = subprocess.run([sys.executable, "-c", RELOAD, str(tmp_path)], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert f"refused: The persisted log of table 'pticks' is damaged at byte {at} of {log}" in proc.stdout
    assert proc.stdout.strip().endswith("False 0")
    assert {p.name: p.read_bytes() for p in (tmp_path / "pticks").iterdir()} == before


def test_damage_in_the_last_record_is_cut_as_a_torn_tail(tmp_path):
    proc = subprocess.run([sys.executable, "-c", FIXED_WRITER, str(tmp_path)], capture_output=True, text=True,
                          timeout=60)
    assert proc.returncode == 0, proc.stderr[-2000:]
    log, = (tmp_path / "pticks").glob("*.log")
    at = record_starts(log)[-1]
    data = bytearray(log.read_bytes())
    data[at + 40] ^= 0x5A
    log.write_bytes(bytes(data))
    proc = subprocess.run([sys.executable, "-c", RELOAD, str(tmp_path)], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.strip() == "True 9900"
    assert log.stat().st_size == at


def test_rows_beyond_the_cache_are_read_back_from_disk(tmp_path):
    kill_writer(tmp_path, False, "sync", at_least=5000)
    got = run_reader(tmp_path, {"cache_size": 1000, "pre_cache": 500}, "")
    assert got["ok"] and got["delivered"]
    assert got["first"] == got["rows"] - 500
    assert got["in_memory"] <= 1000 and got["total"] == got["rows"] + 1 >= 5001


SCHEMA_CHANGE = textwrap.dedent("""
    import sys
    import _ziraduzuz as m
    m.pn_init(["node", "-persistenceDir", sys.argv[1]])
    st = m.create_stream_table({"seq": "INT"}, 0, 10)
    st.share("pticks")
    try:
        st.enable_persistence()
    except Exception as e:
        print("refused:", e)
    print(st.is_persisted)
""")


def test_a_log_of_another_schema_is_refused_and_left_alone(tmp_path):
    kill_writer(tmp_path, False, "sync", at_least=500)
    before = {p.name: p.stat().st_size for p in (tmp_path / "pticks").iterdir()}
    proc = subprocess.run([sys.executable, "-c", SCHEMA_CHANGE, str(tmp_path)], capture_output=True, text=True,
                          timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert "refused:" in proc.stdout and "another schema" in proc.stdout
    assert proc.stdout.strip().endswith("False")
    assert {p.name: p.stat().st_size for p in (tmp_path / "pticks").iterdir()} == before


def test_persistence_needs_a_directory():
    import _ziraduzuz as m
    m.pn_init([])
    st = m.create_stream_table({"a": "INT"}, 0, 10)
    st.share("no_directory_table")
    with pytest.raises(RuntimeError, match="The persistence directory is not set."):
        st.enable_persistence()


OFFSETS = textwrap.dedent("""
    import sys, time
    import numpy as np, pandas as pd
    import _ziraduzuz as m
    m.pn_init(["node", "-persistenceDir", sys.argv[1]])
    st = m.create_stream_table({"seq": "LONG"}, 0, 10)
    st.share("offset_ticks")
    st.enable_persistence(asyn_write=False, flush_mode="sync")
    start = len(st)
    got = []
    t = st.subscribe("keep", lambda msg: got.extend(msg[0].to_list())).persist_offset(True).submit()
    m._tableInsert(st, pd.DataFrame({"seq": np.arange(start, start + 5)}))
    want = int(sys.argv[3])
    deadline = time.time() + 20
    while len(got) < want and time.time() < deadline:
        time.sleep(0.01)
    time.sleep(0.05)
    print(got, t.processed_offset, flush=True)
    if sys.argv[2] == "keep":
        t.unsubscribe(False)
    else:
        t.unsubscribe()
    # Rows no subscriber sees in this run.
    n = len(st)
    m._tableInsert(st, pd.DataFrame({"seq": np.arange(n, n + 3)}))
""")


def test_persisted_offsets_resume_after_the_last_row_handled(tmp_path):
    def run(mode, want):
        proc = subprocess.run([sys.executable, "-c", OFFSETS, str(tmp_path), mode, str(want)], capture_output=True,
                              text=True, timeout=60)
        assert proc.returncode == 0, proc.stderr[-2000:]
        return proc.stdout.strip()

    assert run("keep", 5) == "[0, 1, 2, 3, 4] 4"
    # The kept offset is 4: the three rows appended after unsubscribing come first.
    assert run("drop", 8) == "[5, 6, 7, 8, 9, 10, 11, 12] 12"
    # With the offset removed, a new subscription starts at the end.
    assert run("keep", 5) == "[16, 17, 18, 19, 20] 20"


TOGGLE = textwrap.dedent("""
    import sys
    import numpy as np, pandas as pd
    import _ziraduzuz as m
    m.pn_init(["node", "-persistenceDir", sys.argv[1]])
    st = m.create_stream_table({"seq": "LONG"}, 0, 10)
    st.share("toggled")
    add = lambda k: m._tableInsert(st, pd.DataFrame({"seq": np.arange(len(st), len(st) + k)}))
    if sys.argv[2] == "write":
        add(3)                                   # rows from before persistence join the log
        st.enable_persistence(asyn_write=False, flush_mode="sync")
        add(2)
        st.disable_persistence()
        assert not st.is_persisted
        add(4)                                   # written when persistence comes back
        st.enable_persistence(asyn_write=True)
        add(1)
    else:
        st.enable_persistence()
    print(st.to_pandas()["seq"].tolist(), st.persistence_meta.total_size, flush=True)
""")


def test_disabling_and_enabling_again_keeps_the_log_whole(tmp_path):
    def run(mode):
        proc = subprocess.run([sys.executable, "-c", TOGGLE, str(tmp_path), mode], capture_output=True, text=True,
                              timeout=60)
        assert proc.returncode == 0, proc.stderr[-2000:]
        return proc.stdout.strip()

    assert run("write") == str(list(range(10))) + " 10"
    assert run("read") == str(list(range(10))) + " 10"


WRITERS = textwrap.dedent("""
    import sys
    import _ziraduzuz as m
    m.pn_init(["node", "-persistenceDir", sys.argv[1]])
    tables = []
    for name, asyn in (("w0", True), ("w1", False), ("w2", True)):
        st = m.create_stream_table({"seq": "LONG"}, 0, 10)
        st.share(name)
        st.enable_persistence(asyn_write=asyn)
        tables.append(st)
    print([t.persistence_meta.hash_value for t in tables], flush=True)
    tables[1].disable_persistence()
    st = m.create_stream_table({"seq": "LONG"}, 0, 10)
    st.share("w3")
    st.enable_persistence()
    plain = m.create_stream_table({"seq": "LONG"}, 0, 10)
    print(st.persistence_meta.hash_value, plain.persistence_meta.hash_value, flush=True)
""")


def test_each_log_writer_reports_its_own_index(tmp_path):
    proc = subprocess.run([sys.executable, "-c", WRITERS, str(tmp_path)], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr[-2000:]
    # Writers take the lowest free index; an unpersisted table answers 0.
    assert proc.stdout.split("\n")[:2] == ["[0, 1, 2]", "1 0"]


KEYED = textwrap.dedent("""
    import sys
    import numpy as np, pandas as pd
    import _ziraduzuz as m
    m.pn_init(["node", "-persistenceDir", sys.argv[1]])
    st = m.Session().exec("latestKeyedStreamTable(`k, `t, table(10:0, `k`t`v, [SYMBOL, LONG, DOUBLE]))")
    st.share("keyed_log")
    st.enable_persistence(asyn_write=False, flush_mode="sync")
    start = int(sys.argv[2])
    # Keys a..e at times start..start+4, then the same keys again at older and newer times.
    m._tableInsert(st, pd.DataFrame({"k": list("abcde"), "t": np.arange(start, start + 5), "v": np.arange(5.0)}))
    m._tableInsert(st, pd.DataFrame({"k": list("abcde"), "t": np.arange(start, start + 5) - 1 + np.array([0, 0, 0, 2, 2]),
                                     "v": np.arange(10.0, 15.0)}))
    print(st.to_pandas()["v"].tolist(), flush=True)
""")


def test_a_keyed_stream_table_reloaded_from_its_log_keeps_its_keys(tmp_path):
    def run(start):
        proc = subprocess.run([sys.executable, "-c", KEYED, str(tmp_path), str(start)], capture_output=True, text=True,
                              timeout=60)
        assert proc.returncode == 0, proc.stderr[-2000:]
        return proc.stdout.strip()

    first = [0.0, 1.0, 2.0, 3.0, 4.0, 13.0, 14.0]   # only d and e come again with newer times
    assert run(100) == str(first)
    # Reloaded from the log, the keys' newest times refuse the same rows again.
    assert run(100) == str(first)
    assert run(200) == str(first * 2)


TAGGED = textwrap.dedent("""
    import sys, json
    import numpy as np, pandas as pd
    import _ziraduzuz as m
    directory, tag, rows, asyn = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4] == "1"
    m.pn_init(["node", "-persistenceDir", directory])
    st = m.create_stream_table({"seq": "LONG", "tag": "STRING"}, 0, 100)
    st.share("sst")
    add = lambda n: m._tableInsert(st, pd.DataFrame({"seq": np.arange(len(st), len(st) + n), "tag": [tag] * n}))
    refused = ""
    if tag == "old":
        st.enable_persistence(asyn_write=asyn)
        if rows:
            add(rows)
    else:
        add(rows)                                 # rows of its own, then the old log under them
        try:
            st.enable_persistence(asyn_write=asyn)
        except RuntimeError as e:
            refused = str(e)
    df = st.to_pandas()
    print(json.dumps({"refused": refused, "persisted": st.is_persisted, "rows": list(zip(df.seq.tolist(), df.tag.tolist()))}))
""")


def tagged(tmp_path, tag, rows, asyn):
    import json
    proc = subprocess.run([sys.executable, "-c", TAGGED, str(tmp_path), tag, str(rows), "1" if asyn else "0"],
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr[-2000:]
    return json.loads(proc.stdout.strip().splitlines()[-1])


def files_of(directory):
    return {p.name: p.read_bytes() for p in directory.iterdir()}


@pytest.mark.parametrize("asyn", [True, False])
@pytest.mark.parametrize("rows", [50, 100, 150])
def test_a_table_with_rows_of_its_own_is_refused_a_log_it_did_not_write(tmp_path, rows, asyn):
    old = [[k, "old"] for k in range(100)]
    assert tagged(tmp_path, "old", 100, asyn)["rows"] == old
    log = files_of(tmp_path / "sst")
    got = tagged(tmp_path, "new", rows, asyn)
    assert "Table 'sst' has rows of its own that don't continue its persisted log." in got["refused"]
    assert not got["persisted"] and got["rows"] == [[k, "new"] for k in range(rows)]
    assert files_of(tmp_path / "sst") == log
    # a restart reads the old log as it was
    assert tagged(tmp_path, "old", 0, asyn)["rows"] == old


FULL_DISK = textwrap.dedent("""
    import sys, json, resource, signal, time
    import numpy as np, pandas as pd
    import _ziraduzuz as m
    directory, asyn, limit = sys.argv[1], sys.argv[2] == "1", int(sys.argv[3])
    m.pn_init(["node", "-persistenceDir", directory])
    st = m.create_stream_table({"seq": "LONG", "v": "DOUBLE", "s": "STRING"}, 0, 100)
    st.share("full")
    st.enable_persistence(asyn_write=asyn)
    acked, refusals, messages = [], 0, set()

    def append():
        global refusals
        seq = np.arange(acked[-1] + 1 if acked else 0, (acked[-1] + 1 if acked else 0) + 100)
        try:
            m._tableInsert(st, pd.DataFrame({"seq": seq, "v": seq * 0.25, "s": ["row %d" % k for k in seq]}))
        except RuntimeError as e:
            refusals += 1
            messages.add(str(e).split(" in ")[0])
            return False
        acked.extend(seq.tolist())
        return True

    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)     # a write past the limit fails with EFBIG instead
    hard = resource.getrlimit(resource.RLIMIT_FSIZE)[1]
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, hard))
    # appends until the disk is full, and then some more, all refused
    deadline = time.time() + 60
    while refusals < 5 and time.time() < deadline:
        if not append():
            time.sleep(0.05)
    full = len(acked)
    in_table_when_full = st.to_pandas().seq.tolist() == acked
    resource.setrlimit(resource.RLIMIT_FSIZE, (hard, hard))
    deadline = time.time() + 30
    while not append() and time.time() < deadline:
        time.sleep(0.05)
    taken_again = sum(append() for _ in range(5))
    print(json.dumps({"acked_when_full": full, "acked": len(acked), "in_table_when_full": in_table_when_full,
                      "in_table": st.to_pandas().seq.tolist() == acked, "taken_again": taken_again,
                      "messages": sorted(messages)}), flush=True)
""")

RELOAD_FULL = textwrap.dedent("""
    import sys, json
    import _ziraduzuz as m
    m.pn_init(["node", "-persistenceDir", sys.argv[1]])
    st = m.create_stream_table({"seq": "LONG", "v": "DOUBLE", "s": "STRING"}, 0, 100)
    st.share("full")
    st.enable_persistence()
    df = st.to_pandas()
    ok = df.seq.tolist() == list(range(len(df))) and (df.v == df.seq * 0.25).all() and \\
        df.s.tolist() == ["row %d" % k for k in df.seq]
    print(json.dumps({"rows": len(df), "ok": bool(ok)}))
""")


@pytest.mark.parametrize("asyn", [True, False])
def test_a_full_disk_refuses_appends_until_room_returns_and_loses_no_acknowledged_row(tmp_path, asyn):
    import json
    proc = subprocess.run([sys.executable, "-c", FULL_DISK, str(tmp_path), "1" if asyn else "0", str(200 * 1024)],
                          capture_output=True, text=True, timeout=180)
    assert proc.returncode == 0, proc.stderr[-3000:]
    got = json.loads(proc.stdout.strip().splitlines()[-1])
    assert got["acked_when_full"] > 0 and got["messages"] == [
        "tableInsert: Failed to persist the rows: Failed to write the log of a stream table"], got
    # a refused append is not in the table; once there is room the table takes appends again
    assert got["in_table_when_full"] and got["in_table"] and got["taken_again"] == 5, got
    proc = subprocess.run([sys.executable, "-c", RELOAD_FULL, str(tmp_path)], capture_output=True, text=True,
                          timeout=60)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert json.loads(proc.stdout.strip().splitlines()[-1]) == {"rows": got["acked"], "ok": True}


ROUTED = textwrap.dedent("""
    import sys, time
    import _ziraduzuz as m
    directory, asyn, phase, refused_first = sys.argv[1], sys.argv[2] == "1", sys.argv[3], sys.argv[4] == "1"
    m.pn_init(["node", "-persistenceDir", directory])
    logs = []
    for name in ("routed1", "routed2"):
        st = m.create_stream_table({"t": "TIMESTAMP", "sym": "SYMBOL", "v": "DOUBLE"}, 0, 100)
        st.share(name)
        st.enable_persistence(asyn_write=asyn)
        logs.append(st)
    s = m.Session()
    if phase == "read":
        print([s.exec("exec sym from %s" % n).to_list() for n in ("routed1", "routed2")], flush=True)
        sys.exit(0)
    heard = []
    logs[0].subscribe("heard", lambda msg: heard.extend(msg.to_pandas()["sym"])).offset(0).msg_as_table(True).submit()
    s.exec("d = table(1:0, `t`sym`v, [TIMESTAMP, SYMBOL, DOUBLE]); c = table(1:0, `sym`c, [SYMBOL, DOUBLE]); "
           "r = createReactiveStateEngine('routed_r', <cumsum(v)>, d, c, `sym); "
           "e = createStreamBroadcastEngine('routed', d, [routed1, routed2, r]); 0")
    batch = "table(2024.01.02T09:30:00.000 + [0, 1, 2] as t, symbol(%s) as sym, [1.0, 2.0, 3.0] as v)"
    if not refused_first:
        s.exec("e.append!(%s)" % (batch % "`a`b`a"))
    s.exec("reorderColumns!(c, `c`sym)")
    try:
        s.exec("e.append!(%s)" % (batch % "`x`y`z"))
        refused = False
    except RuntimeError:
        refused = True
    at_refusal = [len(logs[0]), len(logs[1])]
    s.exec("reorderColumns!(c, `sym`c); e.append!(%s)" % (batch % "`b`c`c"))
    deadline = time.time() + 30
    while len(heard) < (3 if refused_first else 6) and time.time() < deadline:
        time.sleep(0.01)
    time.sleep(0.1)
    print(refused, at_refusal, list(heard), s.exec("exec c from c").to_list(), flush=True)
""")


@pytest.mark.parametrize("refused_first", [False, True])
@pytest.mark.parametrize("asyn", [True, False])
def test_logged_outputs_of_a_router_keep_no_row_of_a_refused_batch(tmp_path, asyn, refused_first):
    # Two logged stream tables and an engine under one broadcast; the engine's output refuses a batch (the logs'
    # first, or a later one): neither table, its subscriber nor its log keeps any row of it, and a restart reads
    # each accepted row back once.
    def run(phase):
        proc = subprocess.run([sys.executable, "-c", ROUTED, str(tmp_path), "1" if asyn else "0", phase,
                               "1" if refused_first else "0"], capture_output=True, text=True, timeout=90)
        assert proc.returncode == 0, proc.stderr[-2000:]
        return proc.stdout.strip()

    rows = ["b", "c", "c"] if refused_first else ["a", "b", "a", "b", "c", "c"]
    sums = [1.0, 2.0, 5.0] if refused_first else [1.0, 2.0, 4.0, 3.0, 2.0, 5.0]
    kept = 0 if refused_first else 3
    assert (run("write"), run("read")) == ("True %s %s %s" % ([kept, kept], rows, sums), str([rows] * 2))
