"""The embedded OLTP store: connections, tables, rows, transactions and durability."""
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m

OPTS = {"readOnly": False, "enableWAL": True, "syncOnTxnCommit": False, "enableCheckpoint": True,
        "checkpointThreshold": 100, "checkpointInterval": 60}


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


@pytest.fixture
def store(tmp_path):
    return str(tmp_path / "store")


def frame(ids, values=None, texts=None):
    ids = list(ids)
    return pd.DataFrame({"id": np.array(ids, dtype=np.int64),
                         "v": values if values is not None else [i + 0.5 for i in ids],
                         "s": texts if texts is not None else ["r%d" % i for i in ids]})


def make_table(c):
    return c.create_table("t", types={"id": "LONG", "v": "DOUBLE", "s": "STRING"}, primary="id",
                          secondary=[(False, "s")])


def test_connect_create_and_list(store):
    c = m.OLTPConnectionImpl.connect(store, OPTS)
    assert isinstance(c, m.BaseConnectionImpl)
    assert c.list_table() == []
    t = make_table(c)
    assert isinstance(t, m.Table)
    assert t.to_pandas().columns.tolist() == ["id", "v", "s"]
    assert len(t.to_pandas()) == 0
    assert c.list_table() == ["t"]
    assert c.exists_table("t") is True
    assert c.exists_table("T") is False
    with pytest.raises(m.OperationalError, match="^Table 'x' does not exist.$"):
        c.get_table("x")
    with pytest.raises(RuntimeError, match="Table 't' already exists."):
        make_table(c)
    c.create_table("u", types={"k": "INT"}, primary=[], secondary=[])
    assert c.list_table() == ["t", "u"]
    c.drop_table("t")
    assert c.list_table() == ["u"]
    with pytest.raises(RuntimeError, match="Table 't' does not exist."):
        c.drop_table("t")


@pytest.mark.parametrize("change, error, text", [
    (lambda o: o.pop("syncOnTxnCommit"), KeyError, "syncOnTxnCommit"),
    (lambda o: o.update(checkpointThreshold=100.0), RuntimeError, "^Unable to cast Python instance of type"),
    (lambda o: o.update(checkpointThreshold=-1), RuntimeError, "^Unable to cast Python instance of type"),
    (lambda o: o.update(checkpointInterval="60"), RuntimeError, "^Unable to cast Python instance of type"),
])
def test_connect_option_refusals(store, change, error, text):
    opts = dict(OPTS)
    change(opts)
    with pytest.raises(error, match=text):
        m.OLTPConnectionImpl.connect(store, opts)
    assert not os.path.exists(store)


def test_connect_ignores_extra_keys_and_refuses_a_missing_read_only_store(store):
    m.OLTPConnectionImpl.connect(store, dict(OPTS, extra=1))
    missing = store + "_none"
    with pytest.raises(RuntimeError, match="^The OLTP store at .*_none does not exist.$"):
        m.OLTPConnectionImpl.connect(missing, dict(OPTS, readOnly=True))


def test_storage_type():
    assert int(m.StorageType.PKEY) == 4
    assert [int(v) for v in m.StorageType.__members__.values()] == [0, 1, 2, 4]
    assert m.OLTP == m.StorageType.OLTP and int(m.OLAP) == 0 and int(m.TSDB) == 2


SHAPE = "secondary must be like \\[\\(True, 'a'\\), \\(False, \\['b', 'c'\\]\\)\\]."


@pytest.mark.parametrize("kwargs, error, text", [
    (dict(primary=("id",), secondary=[]), m.ProgrammingError, "^Param primary must be a str or a list of str$"),
    (dict(primary="id", secondary=[(False, "s", 1)]), m.ProgrammingError, SHAPE),
    (dict(primary="id", secondary="s"), m.ProgrammingError, SHAPE),
    (dict(primary="id", secondary=[(False, 3)]), m.ProgrammingError, SHAPE),
    (dict(primary="id", secondary=[(False, "zz")]), RuntimeError, "no column 'zz'"),
    (dict(primary="id"), KeyError, "secondary"),
    (dict(secondary=[]), KeyError, "primary"),
])
def test_create_table_refusals(store, kwargs, error, text):
    c = m.OLTPConnectionImpl.connect(store, OPTS)
    with pytest.raises(error, match=text):
        c.create_table("t", types={"id": "LONG", "v": "DOUBLE", "s": "STRING"}, **kwargs)
    assert c.list_table() == []


def test_create_table_secondary_forms_and_unsupported_types(store):
    c = m.OLTPConnectionImpl.connect(store, OPTS)
    c.create_table("t", types=[("id", "LONG"), ("v", "DOUBLE"), ("s", "STRING")], primary=["id"],
                   secondary=[[True, "s"], [False, ["v", "s"]]])
    assert c.list_table() == ["t"]
    with pytest.raises(RuntimeError, match="^Unsupported column type ANY for an OLTP table.$"):
        c.create_table("u", types={"a": "ANY"}, primary=[], secondary=[])
    # a unique secondary index refuses a second row with the same text, and the
    # whole append with it
    m._tableInsert(c.get_table("t"), frame([1, 2], texts=["a", "b"]))
    with pytest.raises(RuntimeError, match="unique index"):
        m._tableInsert(c.get_table("t"), frame([3, 4], texts=["c", "a"]))
    assert c.sql("exec id from t").to_list() == [1, 2]


def test_rows_through_scripts_and_tables(store):
    c = m.OLTPConnectionImpl.connect(store, OPTS)
    t = make_table(c)
    m._tableInsert(t, frame([1, 2, 3]))
    c.sql("tableInsert(objByName(`t), 4, 4.5, 'd')")
    assert c.sql("select v from t where id = 2").to_pandas()["v"].tolist() == [2.5]
    c.sql("update t set v = v * 10 where id >= 3")
    c.sql("delete from t where id = 1")
    got = c.sql("select * from t order by id").to_pandas()
    assert got["id"].tolist() == [2, 3, 4] and got["v"].tolist() == [2.5, 35.0, 45.0]
    assert got["s"].tolist() == ["r2", "r3", "d"]
    # one duplicate key refuses the whole append, naming the key
    with pytest.raises(RuntimeError, match=r"The primary key \(3\) already exists in table 't'."):
        m._tableInsert(t, frame([10, 3, 11]))
    assert c.sql("exec id from t").to_list() == [2, 3, 4]
    c.sql("upsert!(t, table(3 4 5 as id, 0.0 0.0 0.0 as v, `x`y`z as s))")
    got = c.sql("select * from t order by id").to_pandas()
    assert got["id"].tolist() == [2, 3, 4, 5] and got["v"].tolist() == [2.5, 0, 0, 0]
    with pytest.raises(RuntimeError, match="null"):
        c.sql("tableInsert(t, long(NULL), 1.0, 'n')")


@pytest.mark.parametrize("where", [
    "id = 7", "id < 5", "id <= 5", "id > 90", "id >= 90", "id in [3, 70, 1000]", "id between 10 : 20",
    "s = 'r12'", "s in ['r1', 'r2']", "v > 20.0", "v < 3", "id = 7.0", "id < 50, v > 30", "v = NULL",
])
def test_conditions_given_to_the_store_equal_the_engine_over_a_copy(store, where):
    c = m.OLTPConnectionImpl.connect(store, OPTS)
    t = make_table(c)
    rng = np.random.default_rng(3)
    ids = np.arange(100)
    v = rng.normal(25, 20, 100)
    v[::7] = np.nan
    m._tableInsert(t, frame(ids, values=v))
    stored = c.sql("select * from t where %s order by id" % where).to_pandas()
    copied = c.sql("tcopy = select * from t; select * from tcopy where %s order by id" % where).to_pandas()
    pd.testing.assert_frame_equal(stored, copied)


MIXED = """tableInsert(m, [2024.01.01, 2024.01.02, date(NULL), 2024.01.03],
    [2024.01.01T00:00:00.000, 2024.01.02T12:00:00.000, timestamp(NULL), 2024.01.03T00:00:00.001],
    symbol(['a', 'b', '', 'c']), [1.5f, float(NULL), 2.5f, -1f], [true, false, bool(NULL), true], [1, int(NULL), 3, 4],
    [decimal64(1.25, 2), decimal64(NULL, 2), decimal64(3.5, 2), decimal64(-1, 2)])"""


@pytest.mark.parametrize("where", [
    "d = 2024.01.02", "d < 2024.01.03", "d >= 2024.01.02", "d = 2024.01.02T00:00:00", "d in [2024.01.01, 2024.01.03]",
    "ts > 2024.01.02T00:00:00.000", "ts < 2024.01.02", "sym = 'b'", "sym = `c", "sym in ['a', 'c']", "sym < 'b'",
    "f > 2.0", "f < 2", "f = 1.5", "b = true", "i = 3", "i < 2", "i between 1 : 3", "i = 3.0", "i < 3.5",
    "dec > 1.0",
])
def test_conditions_on_every_kind_of_column_equal_the_engine_over_a_copy(store, where):
    c = m.OLTPConnectionImpl.connect(store, OPTS)
    c.create_table("m", types={"d": "DATE", "ts": "TIMESTAMP", "sym": "SYMBOL", "f": "FLOAT", "b": "BOOL", "i": "INT",
                               "dec": "DECIMAL64(2)"}, primary=[], secondary=[])
    c.sql(MIXED)
    c.sql("mcopy = select * from m")
    assert str(c.sql("select * from m where %s" % where)) == str(c.sql("select * from mcopy where %s" % where))


COLUMNS = [  # name, declared type, two values: one set, one null
    ("b", "BOOL", "[true, bool(NULL)]"), ("c", "CHAR", "[1c, char(NULL)]"), ("h", "SHORT", "[2h, short(NULL)]"),
    ("i", "INT", "[3, int(NULL)]"), ("l", "LONG", "[-4l, long(NULL)]"), ("d", "DATE", "[2024.01.02, date(NULL)]"),
    ("mo", "MONTH", "[2024.01M, month(NULL)]"), ("tm", "TIME", "[12:00:00.001, time(NULL)]"),
    ("mi", "MINUTE", "[12:01m, minute(NULL)]"), ("se", "SECOND", "[12:00:02, second(NULL)]"),
    ("dt", "DATETIME", "[2024.01.02T03:04:05, datetime(NULL)]"),
    ("ts", "TIMESTAMP", "[2024.01.02T03:04:05.006, timestamp(NULL)]"),
    ("nt", "NANOTIME", "[13:00:00.000000007, nanotime(NULL)]"),
    ("nts", "NANOTIMESTAMP", "[2024.01.02T03:04:05.000000008, nanotimestamp(NULL)]"),
    ("dh", "DATEHOUR", "[datehour(2024.01.02T03:00:00), datehour(NULL)]"), ("f", "FLOAT", "[1.5f, float(NULL)]"),
    ("x", "DOUBLE", "[-2.25, double(NULL)]"), ("sym", "SYMBOL", "symbol(['s', ''])"),
    ("str", "STRING", "['text', string(NULL)]"), ("blob", "BLOB", "blob(['raw bytes', ''])"),
    ("u", "UUID", "[uuid('5d212a78-cc48-e3b1-4235-b4d91473ee87'), uuid(NULL)]"),
    ("ip", "IPADDR", "[ipaddr('192.168.1.13'), ipaddr(NULL)]"),
    ("i128", "INT128", "[int128('e1671797c52e15f763380b45e841ec32'), int128(NULL)]"),
    ("d32", "DECIMAL32(3)", "[decimal32(1.234, 3), decimal32(NULL, 3)]"),
    ("d64", "DECIMAL64(8)", "[decimal64(-3.14159265, 8), decimal64(NULL, 8)]"),
    ("d128", "DECIMAL128(20)", "[decimal128('-12345678.12345678901234567890', 20), decimal128(NULL, 20)]"),
]


def test_column_types_round_trip_with_nulls(store):
    c = m.OLTPConnectionImpl.connect(store, OPTS)
    c.create_table("alltypes", types={n: t for n, t, _ in COLUMNS}, primary=[], secondary=[])
    c.sql("mem = table(%s)" % ", ".join("%s as %s" % (v, n) for n, _, v in COLUMNS))
    c.sql("tableInsert(alltypes, mem)")
    again = m.OLTPConnectionImpl.connect(store, OPTS)
    for conn in (c, again):
        stored = conn.sql("select * from alltypes")
        for n, _, v in COLUMNS:
            assert str(conn.sql("exec %s from alltypes" % n)) == str(conn.sql(v)), n
            assert conn.sql("typestr((select * from alltypes).%s) == typestr(%s)" % (n, v)), n
            assert conn.sql("isNull((exec %s from alltypes)[1])" % n), n
        assert stored.to_pandas().shape == (2, len(COLUMNS))


def test_transactions_and_a_second_connection(store):
    c = m.OLTPConnectionImpl.connect(store, OPTS)
    t = make_table(c)
    m._tableInsert(t, frame([1, 2]))
    other = m.OLTPConnectionImpl.connect(store, OPTS)
    assert c.check_transaction() is False
    c.begin_transaction()
    assert c.check_transaction() is True
    with pytest.raises(RuntimeError, match="^A transaction is already active.$"):
        c.begin_transaction()
    c.sql("tableInsert(t, 3, 3.5, 'c')")
    assert c.sql("exec id from t").to_list() == [1, 2, 3]
    assert other.sql("exec id from t").to_list() == [1, 2]
    c.rollback()
    assert c.check_transaction() is False
    assert c.sql("exec id from t").to_list() == [1, 2]
    for call in (c.commit, c.rollback):
        with pytest.raises(RuntimeError, match="^There is no active transaction.$"):
            call()
    c.begin_transaction()
    c.sql("tableInsert(t, 4, 4.5, 'd')")
    # a refused append inside a transaction leaves the transaction's earlier rows
    with pytest.raises(RuntimeError):
        c.sql("tableInsert(t, [5, 1], [0.0, 0.0], ['x', 'y'])")
    c.commit()
    assert other.sql("exec id from t").to_list() == [1, 2, 4]


CHILD = textwrap.dedent("""
    import os, sys, numpy as np, pandas as pd
    import _ziraduzuz as m
    m.pn_init([])
    opts = {"readOnly": False, "enableWAL": %(wal)s, "syncOnTxnCommit": False, "enableCheckpoint": True,
            "checkpointThreshold": 1, "checkpointInterval": 60}
    c = m.OLTPConnectionImpl.connect(sys.argv[1], opts)
    t = c.create_table("t", types={"id": "LONG", "v": "DOUBLE"}, primary="id", secondary=[])
    for start in range(0, 1000, 100):
        c.begin_transaction()
        m._tableInsert(t, pd.DataFrame({"id": np.arange(start, start + 100), "v": np.ones(100)}))
        c.commit()
    c.begin_transaction()
    m._tableInsert(t, pd.DataFrame({"id": np.arange(1000, 1500), "v": np.ones(500)}))
    print("ready", flush=True)
    sys.stdin.readline()
""")


@pytest.mark.parametrize("wal", [True, False])
def test_committed_rows_survive_a_killed_process(store, wal):
    child = subprocess.Popen([sys.executable, "-c", CHILD % {"wal": wal}, store], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, env=dict(os.environ))
    try:
        assert child.stdout.readline().strip() == b"ready"
        child.send_signal(signal.SIGKILL)
        child.wait(timeout=30)
    finally:
        if child.poll() is None:
            child.kill()
    c = m.OLTPConnectionImpl.connect(store, dict(OPTS, enableWAL=wal))
    ids = c.sql("exec id from t order by id").to_list()
    assert ids == list(range(1000))


def test_read_only_connection(store):
    c = m.OLTPConnectionImpl.connect(store, OPTS)
    m._tableInsert(make_table(c), frame([1, 2]))
    r = m.OLTPConnectionImpl.connect(store, dict(OPTS, readOnly=True))
    assert r.list_table() == ["t"]
    assert r.sql("exec id from t").to_list() == [1, 2]
    with pytest.raises(RuntimeError, match="read-only"):
        r.sql("tableInsert(t, 3, 1.0, 'c')")
    with pytest.raises(RuntimeError, match="read-only"):
        r.create_table("u", types={"a": "INT"}, primary=[], secondary=[])
    assert r.sql("exec id from t").to_list() == [1, 2]


def test_two_threads_on_two_connections_do_not_stall_each_other(store):
    first = m.OLTPConnectionImpl.connect(store, OPTS)
    second = m.OLTPConnectionImpl.connect(store, OPTS)
    t = make_table(first)
    errors = []
    began = threading.Event()

    def hold():
        try:
            first.begin_transaction()
            m._tableInsert(t, frame([1]))
            began.set()
            time.sleep(1)
            first.commit()
        except Exception as e:  # reported below
            errors.append(e)
            began.set()

    def insert():
        try:
            began.wait(10)
            second.sql("tableInsert(t, 2, 2.5, 'b')")
        except Exception as e:
            errors.append(e)

    threads = [threading.Thread(target=hold), threading.Thread(target=insert)]
    for th in threads:
        th.start()
    for th in threads:
        th.join(30)
    assert not errors
    assert sorted(second.sql("exec id from t").to_list()) == [1, 2]


def test_a_wait_beyond_the_busy_timeout_fails(store):
    first = m.OLTPConnectionImpl.connect(store, OPTS)
    make_table(first)
    first.begin_transaction()
    second = m.OLTPConnectionImpl.connect(store, OPTS)
    started = time.monotonic()
    with pytest.raises(RuntimeError, match="The OLTP store is busy."):
        second.sql("tableInsert(t, 2, 2.5, 'b')")
    assert time.monotonic() - started >= 9
    first.rollback()


@pytest.mark.parametrize("write, rows", [
    ("t[`v] = 1.0", [(1, 1.0, "r1"), (2, 1.0, "r2"), (3, 1.0, "r3")]),
    ("t[`v] = 7 8 9", [(1, 7.0, "r1"), (2, 8.0, "r2"), (3, 9.0, "r3")]),
    ("t[`v] = NULL", [(1, None, "r1"), (2, None, "r2"), (3, None, "r3")]),
    ("t[`s] = NULL", [(1, 1.5, ""), (2, 2.5, ""), (3, 3.5, "")]),
    ("t[`id] = 10 11 12", [(10, 1.5, "r1"), (11, 2.5, "r2"), (12, 3.5, "r3")]),
    ("t[1] = 0.5", [(1, 0.5, "r1"), (2, 0.5, "r2"), (3, 0.5, "r3")]),
])
def test_assigning_a_column_writes_the_store(store, write, rows):
    c = m.OLTPConnectionImpl.connect(store, OPTS)
    m._tableInsert(make_table(c), frame([1, 2, 3]))
    c.sql(write)
    again = m.OLTPConnectionImpl.connect(store, OPTS)
    got = again.sql("select * from t order by id").to_pandas()
    got = [(i, None if v != v else v, s) for i, v, s in got.itertuples(index=False)]
    assert got == rows


@pytest.mark.parametrize("write, text", [
    ("t[`v] = 7 8", "^The new values must be a scalar or have one element per position \\(2 and 3\\).$"),
    ("t[`v] = `x", "^Can't append a value of type SYMBOL to column v of type DOUBLE.$"),
    ("t[`id] = 1", "^Table 't' refuses the update: UNIQUE constraint failed: t.id.$"),
    ("t[`zz] = 1.0", "^The table has no column named zz.$"),
    ("t[9] = 1.0", "^Index out of range: 9 is not in \\[0, 3\\).$"),
])
def test_assigning_a_column_refusals_leave_the_store(store, write, text):
    c = m.OLTPConnectionImpl.connect(store, OPTS)
    m._tableInsert(make_table(c), frame([1, 2, 3]))
    with pytest.raises(RuntimeError, match=text):
        c.sql(write)
    again = m.OLTPConnectionImpl.connect(store, OPTS)
    pd.testing.assert_frame_equal(again.sql("select * from t order by id").to_pandas(), frame([1, 2, 3]))


ACTIONS = {
    "read": lambda t: t.to_pandas(),
    "insert": lambda t: m._tableInsert(t, frame([9])),
    "clear": lambda t: m._clear_(t),
}


@pytest.mark.parametrize("action", sorted(ACTIONS))
@pytest.mark.parametrize("other", [False, True])
@pytest.mark.parametrize("recreate, text", [
    (None, "^(tableInsert: |clear!: )?Table 't' does not exist.$"),
    ({"a": "STRING", "b": "INT"}, "^(tableInsert: |clear!: )?Table 't' was created again with other columns.$"),
    ({"id": "LONG", "v": "STRING", "s": "STRING"}, "^(tableInsert: |clear!: )?Table 't' was created again with other columns.$"),
])
def test_a_handle_to_a_dropped_table_refuses_its_replacement(store, action, other, recreate, text):
    c = m.OLTPConnectionImpl.connect(store, OPTS)
    t = make_table(c)
    m._tableInsert(t, frame([1, 2]))
    d = m.OLTPConnectionImpl.connect(store, OPTS) if other else c
    d.drop_table("t")
    if recreate is not None:
        d.create_table("t", types=recreate, primary=[], secondary=[])
        d.sql("tableInsert(t, %s)" % ("`x, 7" if "a" in recreate else "5, `y, `z"))
        before = d.sql("select * from t").to_pandas()
    with pytest.raises(RuntimeError, match=text):
        ACTIONS[action](t)
    if recreate is not None:
        pd.testing.assert_frame_equal(m.OLTPConnectionImpl.connect(store, OPTS).sql("select * from t").to_pandas(), before)


def test_a_handle_reads_a_table_created_again_with_the_same_columns(store):
    c = m.OLTPConnectionImpl.connect(store, OPTS)
    t = make_table(c)
    m._tableInsert(t, frame([1, 2]))
    c.drop_table("t")
    m._tableInsert(make_table(c), frame([3]))
    pd.testing.assert_frame_equal(t.to_pandas(), frame([3]))


@pytest.mark.parametrize("primary", ["id", []])
@pytest.mark.parametrize("how", ["create", "get"])
def test_fast_convert_of_a_store_table_is_a_frame_of_its_rows(store, primary, how):
    c = m.OLTPConnectionImpl.connect(store, OPTS)
    t = c.create_table("acc", types={"id": "LONG", "v": "LONG"}, primary=primary, secondary=[])
    m._tableInsert(t, pd.DataFrame({"id": np.array([1, 2, 3], dtype=np.int64),
                                    "v": np.array([10, 20, 30], dtype=np.int64)}))
    if how == "get":
        t = c.get_table("acc")
    df = m.fast_convert(t)
    pd.testing.assert_frame_equal(df, pd.DataFrame({"id": [1, 2, 3], "v": [10, 20, 30]}), check_dtype=False)


@pytest.mark.parametrize("primary", ["id", []])
@pytest.mark.parametrize("write", ["acc.v[0] = 99", "acc[`v][1] = 98", "acc.id[0] = 7"])
def test_an_element_write_into_a_store_table_is_refused_in_words(store, primary, write):
    c = m.OLTPConnectionImpl.connect(store, OPTS)
    t = c.create_table("acc", types={"id": "LONG", "v": "LONG"}, primary=primary, secondary=[])
    m._tableInsert(t, pd.DataFrame({"id": np.array([1, 2, 3], dtype=np.int64),
                                    "v": np.array([10, 20, 30], dtype=np.int64)}))
    with pytest.raises(RuntimeError, match="OLTP table 'acc' are kept in its store and can't be written element by "
                                           "element: use update"):
        c.sql(write)
    got = c.sql("select * from acc order by id").to_pandas()
    assert got["id"].tolist() == [1, 2, 3] and got["v"].tolist() == [10, 20, 30]
    # What the message points to lands.
    c.sql("update acc set v = 99 where id = 1")
    assert c.sql("exec v from acc order by id").to_list() == [99, 20, 30]
