"""Partitioned databases on disk, catalogs and schemas."""
import datetime as dt
import os
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m

DATES = np.array([dt.date(2024, 1, 1), dt.date(2024, 1, 2), dt.date(2024, 1, 3)], dtype="datetime64[D]")


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


@pytest.fixture
def data_dir(tmp_path):
    s = m.Session()
    s.exec("setDynamicConfig('dataDir', '%s')" % tmp_path)
    yield tmp_path
    # later tests of this process must not write where this one did
    s.exec("setDynamicConfig('dataDir', '%s')" % (tmp_path / "gone"))


def trades(n, dates=DATES, seed=0):
    rng = np.random.default_rng(seed)
    return pd.DataFrame({"date": np.resize(dates, n), "sym": rng.choice(["a", "b", "c", "d"], n),
                         "price": rng.normal(100, 5, n), "qty": rng.integers(1, 1000, n)})


SCHEMA = "table(1:0, `date`sym`price`qty, [DATE, SYMBOL, DOUBLE, LONG])"


def schema_table():
    return m.Session().exec(SCHEMA)


def catalog(name="cq"):
    m.Session().exec("createCatalog('%s')" % name)
    return m.CatalogConnectionImpl.connect(name)


def new_schema(cc, url, engine="OLAP", ptype=None, scheme=None):
    return cc.create_schema(url=url, engine=engine, partition_type=m.VALUE if ptype is None else ptype,
                            partition_scheme=DATES if scheme is None else scheme, locations=None, atomic="TRANS")


def test_catalog_connection_and_schemas(data_dir):
    with pytest.raises(m.OperationalError, match=r"^The catalog \[cq\] does not exist.$"):
        m.CatalogConnectionImpl.connect("cq")
    cc = catalog()
    assert isinstance(cc, m.BaseConnectionImpl)
    assert cc.list_schema() == []
    sc = new_schema(cc, "s1")
    assert cc.list_schema() == ["s1"]
    assert cc.exists_schema("s1") is True and cc.exists_schema("S1") is False
    assert sc.get_engine_type() == m.StorageType.OLAP
    assert new_schema(cc, "s2", engine="TSDB").get_engine_type() == m.StorageType.TSDB
    assert new_schema(cc, "s3", engine="PKEY").get_engine_type() == m.StorageType.PKEY
    assert cc.list_schema() == ["s1", "s2", "s3"]
    databases = sorted(os.listdir(data_dir / "dfs"))
    assert len(databases) == 3 and databases[0].startswith("__cq_s1_") and databases[0].endswith("__")
    for call in (cc.get_schema, cc.drop_schema):
        with pytest.raises(m.OperationalError, match=r"^The schema \[zz\] does not exist in catalog \[cq\].$"):
            call("zz")
    assert cc.list_schema() == ["s1", "s2", "s3"]
    # a second schema of the same name is refused and leaves no database behind
    with pytest.raises(RuntimeError, match=r"The schema \[s1\] already exists in catalog \[cq\]."):
        new_schema(cc, "s1")
    assert sorted(os.listdir(data_dir / "dfs")) == databases
    cc.drop_schema("s2")
    assert cc.list_schema() == ["s1", "s3"]
    assert len(os.listdir(data_dir / "dfs")) == 2
    # dropping the database through a script removes the schema from the catalog too
    url = cc.sql("exec dbUrl from getSchemaByCatalog('cq') where schema = 's3'").to_list()[0]
    cc.sql("dropDatabase('%s')" % url)
    assert cc.list_schema() == ["s1"]
    assert cc.sql("existsDatabase('%s')" % url).to_python() is False


def test_partitioned_and_dimension_tables(data_dir):
    cc = catalog()
    sc = new_schema(cc, "s1")
    pt = sc.create_partitioned_table(schema_table(), "trades", "date")
    assert isinstance(pt, m.Table)
    frame = trades(300)
    m._tableInsert(pt, frame)
    got = sc.get_table("trades").to_pandas()
    assert len(got) == 300
    pd.testing.assert_frame_equal(got.sort_values(["date", "price"]).reset_index(drop=True),
                                  frame.sort_values(["date", "price"]).reset_index(drop=True), check_dtype=False)
    table_dir = data_dir / "dfs" / os.listdir(data_dir / "dfs")[0] / "trades"
    assert sorted(n for n in os.listdir(table_dir) if not n.startswith(".")) == ["c1", "c2", "c3", "manifest"]
    sc.create_dimension_table(schema_table(), "ref")
    assert sc.list_table() == ["trades", "ref"]
    assert sc.exists_table("ref") and not sc.exists_table("REF")
    sc.truncate_table("trades")
    assert len(sc.get_table("trades").to_pandas()) == 0
    sc.drop_table("ref")
    assert sc.list_table() == ["trades"]
    with pytest.raises(RuntimeError, match="The table ref does not exist"):
        sc.drop_table("ref")
    with pytest.raises(m.DatabaseError, match="The table trades already exists"):
        sc.create_partitioned_table(schema_table(), "trades", "date")
    handle = sc.get_handle()
    assert "DB[dfs://__cq_s1_" in str(handle)
    del cc
    assert sc.list_table() == ["trades"]


@pytest.mark.parametrize("ptype, scheme, column", [
    ("VALUE", "[2024.01.01, 2024.01.02, 2024.01.03]", "date"),
    ("RANGE", "[2024.01.01, 2024.01.02, 2024.01.04]", "date"),
    ("HASH", "[SYMBOL, 3]", "sym"),
    ("LIST", "[`a`b, `c, `d]", "sym"),
    ("COMPO", "[database('', VALUE, [2024.01.01, 2024.01.02, 2024.01.03]), database('', HASH, [SYMBOL, 2])]", "`date`sym"),
])
def test_partition_schemes_route_every_row_and_queries_agree(data_dir, ptype, scheme, column):
    s = m.Session()
    s.exec("VALUE = 1; RANGE = 2; LIST = 3; COMPO = 4; HASH = 5")
    s.exec("db = database('dfs://p', %s, %s)" % (ptype, scheme))
    s.exec("pt = createPartitionedTable(db, %s, 'pt', %s)" % (SCHEMA, column if column.startswith("`") else "'%s'" % column))
    frame = trades(2000, seed=1)
    m._tableInsert(s.exec("pt"), frame)
    s.exec("mem = select * from loadTable('dfs://p', 'pt')")
    for where in ["date = 2024.01.02", "date in [2024.01.01, 2024.01.03]", "date < 2024.01.02",
                  "date >= 2024.01.02", "date between 2024.01.02 : 2024.01.03", "sym = `b", "sym in `a`d",
                  "qty > 500, date <= 2024.01.02", "price > 100.0"]:
        stored = s.exec("select * from loadTable('dfs://p', 'pt') where %s order by date, sym, price" % where)
        copied = s.exec("select * from mem where %s order by date, sym, price" % where)
        pd.testing.assert_frame_equal(stored.to_pandas(), copied.to_pandas())
        total = s.exec("exec sum(qty) from loadTable('dfs://p', 'pt') where %s" % where).to_python()
        assert total == s.exec("exec sum(qty) from mem where %s" % where).to_python()
    assert s.exec("exec count(*) from loadTable('dfs://p', 'pt')").to_python() == 2000


def test_range_refuses_rows_outside_and_writes_nothing(data_dir):
    s = m.Session()
    s.exec("db = database('dfs://r', 2, [2024.01.01, 2024.01.03])")
    pt = s.exec("createPartitionedTable(db, %s, 'pt', 'date')" % SCHEMA)
    frame = trades(10, dates=np.array(["2024-01-01", "2024-01-05"], dtype="datetime64[D]"))
    with pytest.raises(RuntimeError, match="falls in no partition"):
        m._tableInsert(pt, frame)
    assert s.exec("exec count(*) from loadTable('dfs://r', 'pt')").to_python() == 0


@pytest.mark.parametrize("keep, expected", [("ALL", [1, 2, 3, 4]), ("FIRST", [1, 3, 4]), ("LAST", [2, 3, 4])])
def test_tsdb_sorts_and_keeps_duplicates_per_policy(data_dir, keep, expected):
    s = m.Session()
    s.exec("db = database('dfs://t', 1, [2024.01.01, 2024.01.02], NULL, 'TSDB')")
    s.exec("pt = createPartitionedTable(db, %s, 'pt', 'date', NULL, `sym`price, '%s')" % (SCHEMA, keep))
    s.exec("tableInsert(pt, table([2024.01.01, 2024.01.01] as date, symbol(`b`b) as sym, [1.0, 1.0] as price, [1, 2] as qty))")
    s.exec("tableInsert(pt, table([2024.01.01, 2024.01.02] as date, symbol(`a`a) as sym, [5.0, 1.0] as price, [3, 4] as qty))")
    got = s.exec("select * from loadTable('dfs://t', 'pt')").to_pandas()
    first_day = got[got["date"] == pd.Timestamp("2024-01-01")]
    assert first_day["sym"].tolist() == sorted(first_day["sym"].tolist())
    assert sorted(got["qty"].tolist()) == expected


def test_pkey_replaces_rows_whose_key_exists(data_dir):
    s = m.Session()
    s.exec("db = database('dfs://k', 1, [2024.01.01, 2024.01.02], NULL, 'PKEY')")
    s.exec("pt = createPartitionedTable(db, %s, 'pt', 'date', NULL, `date`sym)" % SCHEMA)
    s.exec("tableInsert(pt, table([2024.01.01, 2024.01.01] as date, symbol(`a`b) as sym, [1.0, 2.0] as price, [1, 2] as qty))")
    s.exec("tableInsert(pt, table([2024.01.01, 2024.01.02] as date, symbol(`b`b) as sym, [9.0, 3.0] as price, [9, 3] as qty))")
    got = s.exec("select * from loadTable('dfs://k', 'pt') order by date, sym").to_pandas()
    assert got["qty"].tolist() == [1, 9, 3]


@pytest.mark.parametrize("script, text", [
    ("database('dfs://nope')", "The database dfs://nope does not exist."),
    ("database('dfs://x', 1, 1 2 3); database('dfs://x', 1, 1 2 3)", "The database dfs://x already exists."),
    ("database('dfs://y', 1, 1 2 3, `node1)", "locations must be void"),
    ("database('dfs://z', 1, 1 2 3, NULL, 'ROW')", "OLAP, TSDB or PKEY"),
    ("database('dfs://w', 2, 3 2 1)", "strictly ascending"),
    ("database('dfs://../up', 1, 1 2 3)", "not a valid database name"),
    ("database('/tmp/x', 1, 1 2 3)", "must start with dfs://"),
    ("db = database('dfs://v', 1, 1 2 3, NULL, 'TSDB'); createPartitionedTable(db, table(1:0, `a, [INT]), 't', 'a')",
     "needs sortColumns"),
    ("loadTable('dfs://nope', 't')", "The database dfs://nope does not exist."),
    ("db = database('dfs://u', 1, 1 2 3); loadTable(db, 't')", "The table t does not exist in database dfs://u."),
])
def test_database_refusals(data_dir, script, text):
    with pytest.raises(RuntimeError, match=text.replace(".", r"\.").replace("(", r"\(")):
        m.Session().exec(script)


def test_catalog_functions(data_dir):
    s = m.Session()
    assert s.exec("getCurrentCatalog()").to_python() == ""
    s.exec("createCatalog('c1'); createCatalog('c2')")
    assert s.exec("getAllCatalogs()").to_list() == ["c1", "c2"]
    with pytest.raises(RuntimeError, match=r"The catalog \[c1\] already exists."):
        s.exec("createCatalog('c1')")
    s.exec("setDefaultCatalog('c2')")
    assert s.exec("getCurrentCatalog()").to_python() == "c2"
    assert m.Session().exec("getCurrentCatalog()").to_python() == ""
    s.exec("database('dfs://a', 1, 1 2 3); createSchema('c1', 'dfs://a', 'sa')")
    with pytest.raises(RuntimeError, match=r"The schema \[sa\] already exists in catalog \[c1\]."):
        s.exec("database('dfs://b', 1, 1 2 3); createSchema('c1', 'dfs://b', 'sa')")
    got = s.exec("getSchemaByCatalog('c1')").to_pandas()
    assert got.columns.tolist() == ["schema", "dbUrl"] and got.values.tolist() == [["sa", "dfs://a"]]
    s.exec("dropSchema('c1', 'sa')")
    assert len(s.exec("getSchemaByCatalog('c1')").to_pandas()) == 0
    assert s.exec("existsDatabase('dfs://a')").to_python() is True
    s.exec("dropCatalog('c2')")
    assert s.exec("existsCatalog('c2')").to_python() is False
    assert s.exec("existsCatalog('c1')").to_python() is True


SECOND_PROCESS = textwrap.dedent("""
    import sys
    import _ziraduzuz as m
    m.pn_init(["node", "-dataDir", sys.argv[1]])
    cc = m.CatalogConnectionImpl.connect("cq")
    assert cc.list_schema() == ["s1", "s2"], cc.list_schema()
    sc = cc.get_schema("s1")
    assert sorted(sc.list_table()) == ["ref", "trades"]
    assert len(sc.get_table("trades").to_pandas()) == 300
    sc.truncate_table("trades")
    assert len(sc.get_table("trades").to_pandas()) == 0
    sc.drop_table("ref")
    assert sc.list_table() == ["trades"]
    cc.drop_schema("s2")
    assert cc.list_schema() == ["s1"]
    del cc
    assert sc.list_table() == ["trades"]
    print("ok")
""")

FIRST_PROCESS = textwrap.dedent("""
    import sys, datetime as dt, numpy as np, pandas as pd
    import _ziraduzuz as m
    m.pn_init(["node", "-dataDir", sys.argv[1]])
    m.Session().exec("createCatalog('cq')")
    cc = m.CatalogConnectionImpl.connect("cq")
    dates = np.array([dt.date(2024, 1, 1), dt.date(2024, 1, 2), dt.date(2024, 1, 3)], dtype="datetime64[D]")
    sc = cc.create_schema(url="s1", engine="OLAP", partition_type=m.VALUE, partition_scheme=dates,
                          locations=None, atomic="TRANS")
    schema = m.Session().exec("table(1:0, `date`sym`price`qty, [DATE, SYMBOL, DOUBLE, LONG])")
    pt = sc.create_partitioned_table(schema, "trades", "date")
    m._tableInsert(pt, pd.DataFrame({"date": np.resize(dates, 300), "sym": ["a"] * 300,
                                     "price": np.arange(300.0), "qty": np.arange(300)}))
    sc.create_dimension_table(schema, "ref")
    cc.create_schema(url="s2", engine="TSDB", partition_type=m.VALUE, partition_scheme=dates,
                     locations=None, atomic="TRANS")
    print("ok")
""")


def test_a_second_process_finds_the_schemas_and_rows(tmp_path):
    for script in (FIRST_PROCESS, SECOND_PROCESS):
        done = subprocess.run([sys.executable, "-c", script, str(tmp_path)], capture_output=True, timeout=120)
        assert done.returncode == 0, done.stderr.decode()
        assert done.stdout.decode().strip() == "ok"


WRITER = textwrap.dedent("""
    import sys, numpy as np, pandas as pd
    import _ziraduzuz as m
    m.pn_init(["node", "-dataDir", sys.argv[1]])
    s = m.Session()
    s.exec("db = database('dfs://crash', 1, [2024.01.01, 2024.01.02, 2024.01.03, 2024.01.04, 2024.01.05, 2024.01.06, 2024.01.07, 2024.01.08, 2024.01.09, 2024.01.10], NULL, 'OLAP', '%(atomic)s')")
    pt = s.exec("createPartitionedTable(db, table(1:0, `date`qty, [DATE, LONG]), 'pt', 'date')")
    dates = np.arange(np.datetime64("2024-01-01"), np.datetime64("2024-01-11"))
    print("ready", flush=True)
    while True:
        m._tableInsert(pt, pd.DataFrame({"date": np.resize(dates, 1000), "qty": np.ones(1000, dtype=np.int64)}))
""")


def test_a_killed_writer_leaves_whole_writes(tmp_path):
    child = subprocess.Popen([sys.executable, "-c", WRITER % {"atomic": "TRANS"}, str(tmp_path)],
                             stdout=subprocess.PIPE)
    try:
        assert child.stdout.readline().strip() == b"ready"
        time.sleep(1.5)
        child.send_signal(signal.SIGKILL)
        child.wait(timeout=30)
    finally:
        if child.poll() is None:
            child.kill()
    s = m.Session()
    s.exec("setDynamicConfig('dataDir', '%s')" % tmp_path)
    rows = s.exec("exec count(*) from loadTable('dfs://crash', 'pt')").to_python()
    assert rows > 0 and rows % 1000 == 0
    per_date = s.exec("select count(*) from loadTable('dfs://crash', 'pt') group by date").to_pandas()
    assert per_date["count"].nunique() == 1
    # the next write removes what the killed one left unpublished
    m._tableInsert(s.exec("loadTable('dfs://crash', 'pt')"),
                   pd.DataFrame({"date": np.array(["2024-01-01"], dtype="datetime64[D]"), "qty": [1]}))
    assert s.exec("exec count(*) from loadTable('dfs://crash', 'pt')").to_python() == rows + 1


APPENDER = textwrap.dedent("""
    import sys, numpy as np, pandas as pd
    import _ziraduzuz as m
    m.pn_init(["node", "-dataDir", sys.argv[1]])
    pt = m.Session().exec("loadTable('dfs://shared', 'pt')")
    dates = np.arange(np.datetime64("2024-01-01"), np.datetime64("2024-01-04"))
    for i in range(20):
        m._tableInsert(pt, pd.DataFrame({"date": np.resize(dates, 100), "qty": np.full(100, int(sys.argv[2]))}))
    print("ok")
""")


def test_writers_in_two_processes_lose_no_rows(data_dir):
    s = m.Session()
    s.exec("db = database('dfs://shared', 1, [2024.01.01, 2024.01.02, 2024.01.03], NULL, 'OLAP', 'TRANS')")
    s.exec("createPartitionedTable(db, table(1:0, `date`qty, [DATE, LONG]), 'pt', 'date')")
    writers = [subprocess.Popen([sys.executable, "-c", APPENDER, str(data_dir), str(k)], stdout=subprocess.PIPE)
               for k in (1, 2)]
    for w in writers:
        out, _ = w.communicate(timeout=120)
        assert w.returncode == 0 and out.strip() == b"ok"
    got = s.exec("select count(*) from loadTable('dfs://shared', 'pt') group by qty").to_pandas()
    assert got["count"].tolist() == [2000, 2000]
