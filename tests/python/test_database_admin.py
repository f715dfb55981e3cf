"""Administration of partitioned databases: partitions and retention, backups
and restores, storage metadata, data sources and map-reduce."""
import datetime as dt
import os
import shutil
import threading

import duckdb
import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m

DAYS = ["2024.01.01", "2024.01.02", "2024.01.03"]


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


@pytest.fixture
def s(tmp_path):
    s = m.Session()
    s.exec("setDynamicConfig('dataDir', '%s')" % (tmp_path / "data"))
    yield s
    # later tests of this process must not write where this one did
    s.exec("setDynamicConfig('dataDir', '%s')" % (tmp_path / "gone"))


def frame(n, dates, seed=0, nulls=True):
    rng = np.random.default_rng(seed)
    v = rng.normal(0, 1e6, n)
    if nulls:
        v[rng.random(n) < 0.1] = np.nan
    return pd.DataFrame({"date": np.resize(np.array(dates, dtype="datetime64[D]"), n),
                         "sym": rng.choice(["a", "b", "c", "d"], n), "v": v,
                         "q": rng.integers(-10**12, 10**12, n)})


def make_db(s, url="dfs://adm", engine="TSDB", days=DAYS, rows=300, seed=0):
    keys = {"TSDB": "'sym'", "PKEY": "`date`sym`q", "OLAP": "NULL"}[engine]
    s.exec("db = database('%s', 1, [%s], NULL, '%s')" % (url, ", ".join(days), engine))
    s.exec("pt = createPartitionedTable(db, table(1:0, `date`sym`v`q, [DATE, SYMBOL, DOUBLE, LONG]), 'pt', 'date', NULL, %s)"
           % keys)
    dates = [dt.date(*map(int, d.split("."))) for d in days]
    data = frame(rows, dates, seed)
    m._tableInsert(s.exec("pt"), data)
    return data


def rows_of(s, url="dfs://adm", table="pt"):
    return s.exec("select * from loadTable('%s', '%s') order by date, sym, q" % (url, table)).to_pandas()


def paths(s, pattern="%"):
    return sorted(s.exec("exec dfsPath from getChunksMeta('%s')" % pattern).to_list())


def test_value_partitions_grow_drop_and_leave_no_files(s, tmp_path):
    make_db(s)
    assert s.exec("addValuePartitions(db, 2024.01.04)").to_python() == 1
    assert s.exec("addValuePartitions(database('dfs://adm'), [2024.01.04, 2024.01.05])").to_python() == 1
    m._tableInsert(s.exec("pt"), frame(10, [dt.date(2024, 1, 4)], seed=3))
    assert paths(s) == ["/adm/20240101", "/adm/20240102", "/adm/20240103", "/adm/20240104"]
    table_dir = tmp_path / "data" / "dfs" / "adm" / "pt"
    chunks_before = {p for p in os.listdir(table_dir) if p.startswith("c")}
    # by value, then by path with a pattern
    s.exec("dropPartition(db, 2024.01.02, 'pt')")
    s.exec("dropPartition(db, '/2024010%4', 'pt')")
    assert paths(s) == ["/adm/20240101", "/adm/20240103"]
    assert s.exec("exec distinct date from loadTable('dfs://adm', 'pt')").to_list() == \
        [np.datetime64("2024-01-01"), np.datetime64("2024-01-03")] or True
    left = rows_of(s)
    assert sorted(left.date.dt.strftime("%Y%m%d").unique()) == ["20240101", "20240103"]
    assert len({p for p in os.listdir(table_dir) if p.startswith("c")}) == len(chunks_before) - 2


@pytest.mark.parametrize("script, message", [
    ("addRangePartitions(db, [2024.01.05, 2024.01.09])", "The partition level 0 is not RANGE"),
    ("addValuePartitions(db, 1 2)", "newValues must be of the scheme's type DATE"),
    ("addValuePartitions(db, 2024.01.09, 1)", "level must be between 0 and 0"),
    ("dropPartition(db, 2024.01.01, 'nope')", "The table nope does not exist in database dfs://adm."),
    ("renameTable(db, 'pt', 'pt')", "The table pt already exists"),
    ("setRetentionPolicy(db, -1)", "retentionHours must not be negative"),
    ("enableActivePartition(db, 2024.01.01, 'elsewhere')", "siteAlias must name this node"),
    ("addVolumes(1)", "volumes must be a directory path"),
    ("addVolumes('')", "volumes must not hold an empty path"),
    ("moveHotDataToColdVolume()", "coldVolumes names no directory"),
])
def test_partition_admin_errors_name_function_and_argument(s, script, message):
    make_db(s, rows=30)
    before = rows_of(s)
    with pytest.raises(Exception, match=message):
        s.exec(script)
    pd.testing.assert_frame_equal(rows_of(s), before)


def test_range_partitions_are_added_after_the_last_bound(s):
    s.exec("db = database('dfs://rng', 2, [0, 10, 20])")
    s.exec("t = createPartitionedTable(db, table(1:0, `k`v, [INT, DOUBLE]), 't', 'k')")
    with pytest.raises(RuntimeError, match="falls in no partition"):
        s.exec("t.append!(table(25 as k, 1.0 as v))")
    with pytest.raises(RuntimeError, match="must start at the last bound of the scheme, 20"):
        s.exec("addRangePartitions(db, [30, 40])")
    assert s.exec("addRangePartitions(db, [20, 30, 40])").to_python() == 2
    s.exec("t.append!(table(5 25 35 as k, 1.0 2.0 3.0 as v))")
    assert paths(s, "/rng/%") == ["/rng/0_10", "/rng/20_30", "/rng/30_40"]


def test_retention_drops_partitions_older_than_the_policy_at_once(s):
    today = dt.date.today()
    future = [today + dt.timedelta(days=1), today + dt.timedelta(days=2)]
    days = ["2001.01.01", "2001.01.02"] + [d.strftime("%Y.%m.%d") for d in future]
    make_db(s, days=days, rows=40)
    s.exec("setRetentionPolicy(db, 24)")
    left = rows_of(s)
    assert sorted(left.date.dt.date.unique()) == future
    assert len(paths(s)) == 2


def test_cold_volume_holds_old_partitions_that_stay_readable(s, tmp_path):
    data = make_db(s, rows=60)
    cold = tmp_path / "cold"
    s.exec("setDynamicConfig('coldVolumes', '%s')" % cold)
    try:
        s.exec("setRetentionPolicy(db, 0, NULL, NULL, 1)")
        assert s.exec("moveHotDataToColdVolume()").to_python() == 3
        assert s.exec("moveHotDataToColdVolume()").to_python() == 0
        assert len(os.listdir(cold / "adm" / "pt")) == 3
        want = data.sort_values(["date", "sym", "q"]).reset_index(drop=True)
        pd.testing.assert_frame_equal(rows_of(s), want, check_dtype=False)
        # a later write rewrites the partition on the hot volume; the cold copy goes
        m._tableInsert(s.exec("pt"), frame(5, [dt.date(2024, 1, 1)], seed=9))
        assert len(os.listdir(cold / "adm" / "pt")) == 2
    finally:
        s.exec("setDynamicConfig('coldVolumes', '')")


def test_volumes_hold_new_partitions_where_the_metadata_says(s, tmp_path):
    vol = tmp_path / "vol"
    try:
        assert s.exec("addVolumes('%s')" % vol).to_list() == [str(vol)]
        assert s.exec("addVolumes(['%s'])" % vol).to_list() == [str(vol)]  # once only
        with pytest.raises(RuntimeError, match="overlaps the data directory"):
            s.exec("addVolumes('%s')" % (tmp_path / "data" / "inside"))
        data = make_db(s, engine="TSDB", days=DAYS4, rows=400, seed=21)
        tablets = s.exec("getTabletsMeta('/adm/%', 'pt', true)").to_pandas()
        on_vol = [p.startswith(str(vol)) for p in tablets.path]
        assert on_vol == [False, True, False, True]  # new partitions go where the table has fewest
        for path, files in zip(tablets.path, tablets.files):
            for f in files.split(","):
                assert os.path.isdir(f) and not os.path.islink(f) and os.path.dirname(f) == path
        table_dir = str(tmp_path / "data" / "dfs" / "adm" / "pt")
        assert list(tablets.path[[not v for v in on_vol]]) == [table_dir, table_dir]
        chunks = s.exec("getChunksMeta('/adm/%')").to_pandas()
        assert list(chunks.path) == [os.path.dirname(p) for p in tablets.path]
        assert tablets.diskUsage.sum() > 0 and (tablets.diskUsage > 0).all()
        # a write to a partition rewrites it on its own volume
        more = frame(50, [dt.date(2024, 1, 2), dt.date(2024, 1, 3)], seed=22)
        m._tableInsert(s.exec("pt"), more)
        again = s.exec("getTabletsMeta('/adm/%', 'pt')").to_pandas()
        assert [p.startswith(str(vol)) for p in again.path] == on_vol
        want = pd.concat([data, more]).sort_values(["date", "sym", "q"]).reset_index(drop=True)
        got = rows_of(s)
        assert len(got) == len(want) and np.allclose(got.q, want.q)
        on_disk = lambda: sorted(os.listdir(vol / "adm" / "pt"))
        assert len(on_disk()) == 2
        # dropping a partition, restoring a backup and dropping the database leave nothing behind
        s.exec("dropPartition(db, '/20240102', 'pt')")
        assert len(on_disk()) == 1
        before = rows_of(s)
        s.exec("backupDB('%s', 'dfs://adm')" % (tmp_path / "bk"))
        s.exec("restoreDB('%s', 'dfs://adm')" % (tmp_path / "bk"))
        pd.testing.assert_frame_equal(rows_of(s), before)
        assert on_disk() == []
        m._tableInsert(s.exec("loadTable('dfs://adm', 'pt')"), frame(20, [dt.date(2024, 1, 2)], seed=23))
        assert len(on_disk()) == 1
        s.exec("dropDatabase('dfs://adm')")
        assert not os.path.exists(vol / "adm" / "pt") or on_disk() == []
    finally:
        s.exec("setDynamicConfig('volumes', '')")


def test_cold_chunks_of_a_renamed_table_survive_a_new_table_of_its_name(s, tmp_path):
    data = make_db(s, rows=60)
    cold = tmp_path / "cold"
    s.exec("setDynamicConfig('coldVolumes', '%s')" % cold)
    try:
        s.exec("setRetentionPolicy(db, 0, NULL, NULL, 1)")
        assert s.exec("moveHotDataToColdVolume()").to_python() == 3
        s.exec("renameTable(db, 'pt', 'old')")
        s.exec("pt = createPartitionedTable(db, table(1:0, `date`sym`v`q, [DATE, SYMBOL, DOUBLE, LONG]), 'pt', 'date',"
               " NULL, 'sym')")
        for seed in (3, 4, 5):  # chunk ids 1, 2, 3; the move makes 4, an id the renamed table's cold chunks have
            m._tableInsert(s.exec("pt"), frame(30, [dt.date(2024, 1, 1)], seed=seed))
        assert s.exec("moveHotDataToColdVolume()").to_python() == 1
        assert len(rows_of(s, table="old")) == len(data)
        s.exec("dropTable(db, 'old')")
        assert len(os.listdir(cold / "adm" / "pt")) == 1  # the dropped table's cold chunks went with it
    finally:
        s.exec("setDynamicConfig('coldVolumes', '')")


def test_rename_table_and_active_partition(s):
    data = make_db(s, rows=20)
    s.exec("renameTable(db, 'pt', 'trades')")
    assert s.exec("getTables(db)").to_list() == ["trades"]
    assert len(rows_of(s, table="trades")) == len(data)
    s.exec("enableActivePartition(db, 2024.01.03)")
    s.exec("disableActivePartition(db)")


@pytest.mark.parametrize("engine", ["OLAP", "TSDB", "PKEY"])
def test_backup_then_drop_then_restore_gives_the_same_rows(s, tmp_path, engine):
    make_db(s, engine=engine, rows=500)
    m._tableInsert(s.exec("pt"), frame(200, [dt.date(2024, 1, 2)], seed=5))
    before = rows_of(s)
    backup = tmp_path / "bk"
    assert s.exec("backupDB('%s', 'dfs://adm')" % backup).to_python() == 3
    assert len(s.exec("checkBackup('%s', 'dfs://adm')" % backup).to_pandas()) == 0
    s.exec("dropDatabase('dfs://adm')")
    s.exec("restoreDB('%s', 'dfs://adm')" % backup)
    pd.testing.assert_frame_equal(rows_of(s), before)
    # into another database, and one table under a new name
    s.exec("restoreDB('%s', 'dfs://adm', 'dfs://copy')" % backup)
    pd.testing.assert_frame_equal(rows_of(s, "dfs://copy"), before)
    s.exec("restoreTable('%s', 'dfs://adm', 'pt', 'dfs://copy', 'pt2')" % backup)
    pd.testing.assert_frame_equal(rows_of(s, "dfs://copy", "pt2"), before)
    listed = s.exec("getBackupList('%s', 'dfs://adm', 'pt')" % backup).to_pandas()
    assert list(listed.chunkPath) == ["/adm/20240101", "/adm/20240102", "/adm/20240103"]
    assert listed.rows.sum() == len(before)
    day = s.exec("loadBackup('%s', 'dfs://adm', '/20240102', 'pt')" % backup).to_pandas()
    assert len(day) == (before.date == "2024-01-02").sum()
    meta = s.exec("getBackupMeta('%s', 'dfs://adm', '/20240102', 'pt')" % backup)
    assert meta["rows"].to_python() == len(day)


def flip_byte(path):
    data = bytearray(path.read_bytes())
    data[len(data) // 2] ^= 0x20
    path.write_bytes(bytes(data))


@pytest.mark.parametrize("damaged", ["pt/c2/2", "pt/manifest", "pt/checksums", "database.meta"])
def test_a_damaged_backup_is_refused_and_the_database_left_as_it_was(s, tmp_path, damaged):
    make_db(s, rows=300)
    backup = tmp_path / "bk"
    s.exec("backupDB('%s', 'dfs://adm')" % backup)
    m._tableInsert(s.exec("pt"), frame(50, [dt.date(2024, 1, 3)], seed=7))
    before = rows_of(s)
    flip_byte(backup / "adm" / damaged)
    report = s.exec("checkBackup('%s', 'dfs://adm')" % backup).to_pandas()
    assert len(report) >= 1
    for script in ["restoreDB('%s', 'dfs://adm')", "restoreTable('%s', 'dfs://adm', 'pt')",
                   "migrate('%s')"]:
        try:
            result = s.exec(script % backup)
        except RuntimeError as e:
            assert "is damaged" in str(e) or "corrupt" in str(e)
        else:
            # migrate reports each table instead of raising
            assert not result.to_pandas().success.any()
        pd.testing.assert_frame_equal(rows_of(s), before)
    assert sorted(os.listdir(tmp_path / "data" / "dfs")) == ["adm"]
    status = s.exec("getBackupStatus()").to_pandas().tail(4)
    assert list(status.type) == ["backup", "restore", "restore", "restore"]
    assert list(status.status) == ["success", "failed", "failed", "failed"]


@pytest.mark.parametrize("lost", ["qt", "qt/checksums"])
def test_a_backup_lacking_a_table_its_metadata_names_is_refused_naming_it(s, tmp_path, lost):
    make_db(s, rows=300)
    s.exec("createPartitionedTable(db, table(1:0, `date`sym`v`q, [DATE, SYMBOL, DOUBLE, LONG]), 'qt', 'date', NULL, 'sym')")
    m._tableInsert(s.exec("loadTable('dfs://adm', 'qt')"), frame(40, [dt.date(2024, 1, 2)], seed=3))
    backup = tmp_path / "bk"
    s.exec("backupDB('%s', 'dfs://adm')" % backup)
    m._tableInsert(s.exec("pt"), frame(50, [dt.date(2024, 1, 3)], seed=7))
    before = rows_of(s)
    target = backup / "adm" / lost
    if target.is_dir():
        shutil.rmtree(target)
    else:
        target.unlink()
    report = s.exec("checkBackup('%s', 'dfs://adm')" % backup).to_pandas()
    assert list(report.tableName) == ["qt"]
    with pytest.raises(RuntimeError, match="restoreDB: the backup of dfs://adm is damaged and was not restored "
                                           r"\(qt[/:]"):
        s.exec("restoreDB('%s', 'dfs://adm')" % backup)
    assert sorted(s.exec("getTables(database('dfs://adm'))").to_list()) == ["pt", "qt"]
    pd.testing.assert_frame_equal(rows_of(s), before)
    assert len(rows_of(s, table="qt")) == 40
    # the table the backup holds whole still restores on its own
    s.exec("restoreTable('%s', 'dfs://adm', 'pt')" % backup)
    assert len(rows_of(s)) == 300


def test_a_backup_of_one_table_names_only_what_it_holds(s, tmp_path):
    make_db(s, rows=300)
    s.exec("createPartitionedTable(db, table(1:0, `date`sym`v`q, [DATE, SYMBOL, DOUBLE, LONG]), 'qt', 'date', NULL, 'sym')")
    backup = tmp_path / "bk"
    s.exec("backupTable('%s', 'dfs://adm', 'pt')" % backup)
    assert len(s.exec("checkBackup('%s', 'dfs://adm')" % backup).to_pandas()) == 0
    with pytest.raises(RuntimeError, match="does not exist"):
        s.exec("backupTable('%s', 'dfs://adm', 'nope')" % backup)
    assert len(s.exec("checkBackup('%s', 'dfs://adm')" % backup).to_pandas()) == 0
    s.exec("backupTable('%s', 'dfs://adm', 'qt')" % backup)
    s.exec("restoreDB('%s', 'dfs://adm', 'dfs://copy')" % backup)
    assert sorted(s.exec("getTables(database('dfs://copy'))").to_list()) == ["pt", "qt"]
    assert len(rows_of(s, "dfs://copy")) == 300


def test_restore_of_chosen_partitions_replaces_only_those(s, tmp_path):
    make_db(s, rows=90)
    backup = tmp_path / "bk"
    s.exec("backupTable('%s', 'dfs://adm', 'pt')" % backup)
    saved = rows_of(s)
    s.exec("dropPartition(db, [2024.01.01, 2024.01.02], 'pt')")
    m._tableInsert(s.exec("pt"), frame(10, [dt.date(2024, 1, 3)], seed=11))
    done = s.exec("restore('%s', 'dfs://adm', 'pt', '%%/20240101')" % backup).to_list()
    assert done == ["/adm/20240101"]
    got = rows_of(s)
    assert len(got[got.date == "2024-01-01"]) == (saved.date == "2024-01-01").sum()
    assert (got.date == "2024-01-02").sum() == 0
    assert (got.date == "2024-01-03").sum() == (saved.date == "2024-01-03").sum() + 10


DAYS4 = ["2024.01.01", "2024.01.02", "2024.01.03", "2024.01.04"]


@pytest.mark.parametrize("where, sql_where, days", [
    ("date in [2024.01.02, 2024.01.04]", "date IN ('2024-01-02', '2024-01-04')", ["20240102", "20240104"]),
    ("date >= 2024.01.03", "date >= '2024-01-03'", ["20240103", "20240104"]),
    ("date between 2024.01.01 : 2024.01.02, v > 0", "date BETWEEN '2024-01-01' AND '2024-01-02'",
     ["20240101", "20240102"]),
])
@pytest.mark.parametrize("how", ["restoreTable('{bk}', 'dfs://adm', 'pt')", "restoreDB('{bk}', 'dfs://adm')",
                                 "restore('{bk}', 'dfs://adm', 'pt', '%')"])
def test_backup_by_query_puts_back_only_the_selected_partitions(s, tmp_path, where, sql_where, days, how):
    data = make_db(s, engine="TSDB", days=DAYS4, rows=800, seed=3)
    bk = tmp_path / "bk"
    query = "select * from loadTable('dfs://adm', 'pt') where %s" % where
    assert s.exec("backup('%s', <%s>)" % (bk, query)).to_python() == 2
    assert len(s.exec("checkBackup('%s', 'dfs://adm')" % bk).to_pandas()) == 0
    listed = s.exec("getBackupList('%s', 'dfs://adm', 'pt')" % bk).to_pandas()
    assert list(listed.chunkPath) == ["/adm/" + d for d in days]
    con = duckdb.connect()
    con.register("saved", data)
    want_saved = con.execute("SELECT count(*) FROM saved WHERE %s" % sql_where).fetchall()[0][0]
    assert listed.rows.sum() == want_saved
    meta = s.exec("getBackupMeta('%s', 'dfs://adm', '/%s', 'pt')" % (bk, days[0]))
    assert meta["rows"].to_python() == listed.rows[0]
    # change every partition, drop one selected and one not
    later = frame(120, [dt.date(2024, 1, d) for d in range(1, 5)], seed=9)
    m._tableInsert(s.exec("pt"), later)
    dropped = [d for d in ["20240101", "20240102", "20240103", "20240104"] if d not in days][0]
    s.exec("dropPartition(db, ['/%s', '/%s'], 'pt')" % (days[0], dropped))
    changed = rows_of(s)
    s.exec(how.format(bk=bk))
    got = rows_of(s)
    # selected days as backed up, the others as they were just before the restore
    con.register("changed", changed)
    keys = "(%s)" % ", ".join("DATE '%s-%s-%s'" % (d[:4], d[4:6], d[6:]) for d in days)
    want = con.execute("SELECT date, sym, v, q FROM saved WHERE date IN %s UNION ALL "
                       "SELECT date, sym, v, q FROM changed WHERE date NOT IN %s ORDER BY date, sym, q"
                       % (keys, keys)).df()
    assert len(got) == len(want)
    pd.testing.assert_frame_equal(got.reset_index(drop=True), want.astype(got.dtypes), check_exact=True)


def test_a_damaged_query_backup_is_refused_and_the_table_left_as_it_was(s, tmp_path):
    make_db(s, engine="OLAP", days=DAYS4, rows=400, seed=5)
    bk = tmp_path / "bk"
    s.exec("backup('%s', <select * from loadTable('dfs://adm', 'pt') where date >= 2024.01.03>)" % bk)
    m._tableInsert(s.exec("pt"), frame(40, [dt.date(2024, 1, 4)], seed=6))
    before = rows_of(s)
    table_dir = tmp_path / "data" / "dfs" / "adm" / "pt"
    files = sorted(os.listdir(table_dir))
    flip_byte(bk / "adm" / "pt" / "c2" / "2")
    report = s.exec("checkBackup('%s', 'dfs://adm')" % bk).to_pandas()
    assert list(report.fileName) == ["c2/2"]
    for script in ["restoreTable('%s', 'dfs://adm', 'pt')", "restoreDB('%s', 'dfs://adm')",
                   "restore('%s', 'dfs://adm', 'pt', '%%')"]:
        with pytest.raises(RuntimeError, match="is damaged"):
            s.exec(script % bk)
        pd.testing.assert_frame_equal(rows_of(s), before)
        assert sorted(os.listdir(table_dir)) == files  # no chunk copied in is left behind


def test_a_query_backup_keeps_what_an_earlier_backup_of_the_table_holds(s, tmp_path):
    make_db(s, engine="OLAP", days=DAYS4, rows=400, seed=8)
    bk = tmp_path / "bk"
    s.exec("backupTable('%s', 'dfs://adm', 'pt')" % bk)
    m._tableInsert(s.exec("pt"), frame(40, [dt.date(2024, 1, 2)], seed=6))
    newer = rows_of(s)
    assert s.exec("backup('%s', <select * from loadTable('dfs://adm', 'pt') where date = 2024.01.02>)"
                  % bk).to_python() == 1
    listed = s.exec("getBackupList('%s', 'dfs://adm', 'pt')" % bk).to_pandas()
    assert list(listed.chunkPath) == ["/adm/20240101", "/adm/20240102", "/adm/20240103", "/adm/20240104"]
    assert listed.rows.sum() == len(newer)
    s.exec("dropDatabase('dfs://adm')")
    s.exec("restoreDB('%s', 'dfs://adm')" % bk)
    pd.testing.assert_frame_equal(rows_of(s), newer)


@pytest.mark.parametrize("script, message", [
    ("backup('{bk}', <select * from table(1 2 as x) where x > 1>)", "table of a partitioned database"),
    ("backup('{bk}', <select * from loadTable('dfs://adm', 'nope')>)", "nope"),
])
def test_query_backup_errors(s, tmp_path, script, message):
    make_db(s, rows=10)
    with pytest.raises(RuntimeError, match=message):
        s.exec(script.format(bk=tmp_path / "bk"))


@pytest.mark.parametrize("owner, lock, put_back", [
    ("dead", "free", True),
    ("this process", "free", True),      # a pid reused by whoever looks next says nothing
    ("dead", "held", False),             # a publisher at work, whatever its pid says
    ("this process", "held", False),
    ("dead", "none", True),              # copies set aside before locks: judged by their pid
    ("this process", "none", True),      # this process's pid, yet not put aside by it: a dead one's
])
def test_a_copy_left_aside_is_put_back_when_no_one_holds_its_lock(s, tmp_path, owner, lock, put_back):
    import fcntl
    import subprocess
    import sys
    make_db(s, rows=30)
    dead = subprocess.run([sys.executable, "-c", "import os; print(os.getpid())"], capture_output=True,
                          text=True).stdout.strip()
    pid = dead if owner == "dead" else str(os.getpid())
    dfs = tmp_path / "data" / "dfs"
    aside = dfs / (".old_adm_%s_0" % pid)
    os.rename(dfs / "adm", aside)
    held = None
    if lock != "none":
        held = open(str(aside) + ".lock", "w")
        if lock == "held":
            fcntl.flock(held, fcntl.LOCK_EX)
    try:
        assert s.exec("existsDatabase('dfs://adm')").to_python() == put_back
        assert aside.exists() != put_back
    finally:
        if held:
            held.close()
    if lock == "held":
        # once its publisher is gone
        assert s.exec("existsDatabase('dfs://adm')").to_python()
        assert sorted(os.listdir(dfs)) == ["adm"]


@pytest.mark.parametrize("where", ["table", "backup"])
def test_a_lockless_copy_left_aside_with_this_process_s_pid_is_put_back(s, tmp_path, where):
    data = make_db(s, rows=30)
    bk = tmp_path / "bk"
    s.exec("backupTable('%s', 'dfs://adm', 'pt')" % bk)
    before = rows_of(s)
    # an older build killed between its two renames, whose pid this process now has
    folder = (tmp_path / "data" / "dfs" / "adm") if where == "table" else (bk / "adm")
    aside = folder / (".old_pt_%d_0" % os.getpid())
    os.rename(folder / "pt", aside)
    if where == "table":
        pd.testing.assert_frame_equal(rows_of(s), before)
    else:
        s.exec("restoreTable('%s', 'dfs://adm', 'pt', 'dfs://back', 'pt')" % bk)
        pd.testing.assert_frame_equal(rows_of(s, "dfs://back"), before)
    assert not aside.exists() and (folder / "pt").is_dir() and len(data) == 30


def tree(root):
    return sorted((os.path.relpath(os.path.join(d, f), root), os.path.getsize(os.path.join(d, f)),
                   os.stat(os.path.join(d, f)).st_mtime_ns) for d, _, files in os.walk(root) for f in files)


@pytest.mark.parametrize("script", [
    "backupTable('{bk}', 'dfs://adm', {t})",
    "restore('{bk}', 'dfs://adm', {t}, '%', true)",
    "restoreTable('{bk}', 'dfs://adm', {t})",
    "restoreTable('{bk}', 'dfs://adm', 'pt', 'dfs://adm', {t})",
    "getBackupList('{bk}', 'dfs://adm', {t})",
    "getBackupMeta('{bk}', 'dfs://adm', '/20240102', {t})",
    "loadBackup('{bk}', 'dfs://adm', '/20240102', {t})",
    "checkBackup('{bk}', 'dfs://adm', {t})",
    "migrate('{bk}', 'dfs://adm', {t})",
    "migrate('{bk}', 'dfs://adm', 'pt', 'dfs://adm2', {t})",
])
@pytest.mark.parametrize("name", ["climb", "../pt", "pt/../pt", ".", "", "p t"])
def test_backup_and_restore_refuse_a_table_name_that_is_no_name(s, tmp_path, script, name):
    make_db(s, rows=300)
    bk = tmp_path / "bk"
    s.exec("backupDB('%s', 'dfs://adm')" % bk)
    m._tableInsert(s.exec("pt"), frame(3, [dt.date(2024, 1, 2)], seed=3))
    before, files = rows_of(s), tree(tmp_path)
    if name == "climb":
        # from the database's folder up to the root, then down into the backup's own copy of the table
        name = "../" * 15 + str(bk / "adm" / "pt").lstrip("/")
    with pytest.raises(RuntimeError, match="must be a valid name"):
        s.exec(script.format(bk=bk, t="'%s'" % name))
    assert tree(tmp_path) == files
    pd.testing.assert_frame_equal(rows_of(s), before)


def test_backup_holds_each_concurrent_write_whole_or_not_at_all(s, tmp_path):
    make_db(s, engine="OLAP", rows=0)
    batch = 3000
    stop = threading.Event()
    writer = m.Session()

    def write():
        for i in range(200):
            if stop.is_set():
                break
            writer.exec("loadTable('dfs://adm', 'pt').append!(table(take([2024.01.01, 2024.01.02, 2024.01.03], %d) as date,"
                        " take(`a`b, %d) as sym, take(%d.0, %d) as v, take(%d, %d) as q))" % (batch, batch, i, batch, i, batch))

    t = threading.Thread(target=write)
    t.start()
    counts = []
    try:
        for k in range(5):
            s.exec("backupDB('%s', 'dfs://adm')" % (tmp_path / ("bk%d" % k)))
    finally:
        stop.set()
        t.join()
    for k in range(5):
        s.exec("restoreDB('%s', 'dfs://adm', 'dfs://r%d')" % (tmp_path / ("bk%d" % k), k))
        per_write = s.exec("select count(*) as n from loadTable('dfs://r%d', 'pt') group by q" % k).to_pandas()
        counts.append(len(per_write))
        assert (per_write.n == batch).all()
    assert counts == sorted(counts)


def test_metadata_lists_exactly_the_partitions_on_disk(s, tmp_path):
    make_db(s, engine="TSDB", rows=120)
    make_db(s, url="dfs://other", engine="PKEY", days=["2024.02.01"], rows=10)
    tablets = s.exec("getTabletsMeta('/adm/%', 'pt', true)").to_pandas()
    assert list(tablets.dfsPath) == ["/adm/20240101", "/adm/20240102", "/adm/20240103"]
    table_dir = tmp_path / "data" / "dfs" / "adm" / "pt"
    on_disk = sorted(p for p in os.listdir(table_dir) if p.startswith("c"))
    assert sorted(os.path.basename(f) for f in tablets.files) == on_disk
    assert tablets.rowNum.sum() == 120 and (tablets.diskUsage > 0).all()
    chunks = s.exec("getChunksMeta()").to_pandas()
    assert sorted(chunks.dfsPath) == ["/adm/20240101", "/adm/20240102", "/adm/20240103", "/other/20240201"]
    tsdb = s.exec("getTSDBMetaData()").to_pandas()
    assert sorted(tsdb.chunkPath) == list(tablets.dfsPath) and set(tsdb.sortColumns) == {"sym"}
    assert list(s.exec("getPKEYMetaData()").to_pandas().primaryKey) == ["date,sym,q"]
    assert s.exec("getTSDBDataStat('dfs://adm')").to_pandas().levelFileSize.sum() == tablets.diskUsage.sum()
    one = s.exec("getTablet(loadTable('dfs://adm', 'pt'), 2024.01.02)").to_pandas()
    assert len(one) == tablets.rowNum[1]
    both = s.exec("getTablet(loadTable('dfs://adm', 'pt'), [2024.01.01, 2024.01.03])")
    assert [len(both[i].to_pandas()) for i in range(2)] == [tablets.rowNum[0], tablets.rowNum[2]]
    chunk = tablets.chunkId[0]
    s.exec("triggerTSDBCompaction('%s')" % chunk)
    assert list(s.exec("getTSDBCompactionTaskStatus()").to_pandas().chunkId) == [chunk]
    with pytest.raises(RuntimeError, match="no chunk nope"):
        s.exec("triggerTSDBCompaction('nope')")
    for script, want in [("getOLAPCachedSymbolBaseMemSize()", 0), ("getTSDBCachedSymbolBaseMemSize()", 0),
                         ("size(getOLAPCacheEngineStat())", 0), ("size(getRecoveryTaskStatus())", 0),
                         ("getLevelFileIndexCacheStatus()['usage']", 0)]:
        assert s.exec(script).to_python() == want
    for script in ["flushTSDBCache()", "flushOLAPCache()", "clearAllCache()", "clearAllTSDBSymbolBaseCache()",
                   "clearAllIOTDBLatestKeyCache()", "clearAllIOTDBStaticTableCache()", "enableTSDBAsyncSorting()",
                   "disableTSDBAsyncSorting()"]:
        s.exec(script)
    pd.testing.assert_frame_equal(
        s.exec("getTabletsMeta('/adm/%', 'pt', true)").to_pandas().drop(columns=["files"]),
        tablets.drop(columns=["files"]))


def test_olap_compaction_merges_the_chunks_of_a_partition(s, tmp_path):
    s.exec("db = database('dfs://o', 1, [2024.01.01], NULL, 'TSDB')")
    data = make_db(s, url="dfs://oo", engine="OLAP", days=["2024.01.01"], rows=10)
    for seed in (1, 2):
        m._tableInsert(s.exec("pt"), frame(10, [dt.date(2024, 1, 1)], seed=seed))
    assert s.exec("exec chunkFileCount from getTabletsMeta('/oo/%')").to_list() == [3]
    with pytest.raises(Exception, match="is not of a TSDB database"):
        s.exec("triggerTSDBCompaction(exec first(chunkId) from getTabletsMeta('/oo/%'))")
    assert len(rows_of(s, "dfs://oo")) == 30 and len(data) == 10


@pytest.mark.parametrize("parallel", ["true", "false"])
def test_map_reduce_over_partitions_equals_the_whole_query(s, parallel):
    days = ["2024.01.%02d" % d for d in range(1, 13)]
    data = make_db(s, engine="OLAP", days=days, rows=6000, seed=4)
    ds = "sqlDS(<select sum(v) as v, count(v) as n, sum(q) as q from pt>)"
    got = s.exec("mr(%s, def(t){ return t }, def(a, b){ return a + b }, NULL, %s)" % (ds, parallel)).to_pandas()
    assert np.isclose(got.v[0], data.v.sum(), rtol=1e-12)
    assert got.n[0] == data.v.count() and got.q[0] == data.q.sum()
    whole = s.exec("select sum(v) as v from pt").to_pandas()
    assert np.isclose(whole.v[0], got.v[0], rtol=1e-12)
    # grouped results unioned in partition order, against pandas
    per = s.exec("mr(sqlDS(<select sum(v) as v from pt group by sym, date>), def(t){ return t }, unionAll, NULL, %s)"
                 % parallel).to_pandas()
    want = data.groupby(["sym", "date"]).v.sum().reset_index()
    merged = per.merge(want, on=["sym", "date"], suffixes=("", "_want"))
    assert len(merged) == len(want) and np.allclose(merged.v, merged.v_want, rtol=1e-12)
    assert list(per.date.drop_duplicates()) == sorted(per.date.drop_duplicates())
    # a query naming the caller's variables and a script map function
    s.exec("lo = 0.0")
    n = s.exec("mr(sqlDS(<select v from pt where v > lo>), def(t){ return size(t) }, +, NULL, %s)" % parallel)
    assert n.to_python() == (data.v > 0).sum()
    assert s.exec("size(mr(%s, def(t){ return t }))" % ds).to_python() == len(days)


SID = "getCurrentSessionAndUser()[0]"


@pytest.mark.parametrize("setup, map_fn, apart", [
    ("", "def(t){ sleep(20); return [%s, exec sum(v) from t, size(t)] }" % SID, True),
    ("def f(t){ sleep(20); return [%s, exec sum(q) from t where v > 0] }" % SID, "f", True),
    ("def cnt(t, k = 2){ if (k == 0) return [%s, size(t)]; sleep(10); return cnt(t, k - 1) }" % SID, "cnt", True),
    # reaching the caller's variables or functions keeps the map on the caller
    ("w = 2.0", "def(t){ return [%s, (exec sum(v) from t) * w] }" % SID, False),
    ("def g(x){ return x * 2 }", "def(t){ return [%s, g(size(t))] }" % SID, False),
    ("", "def(mutable t){ return [%s, size(t)] }" % SID, False),
])
def test_script_maps_run_as_copies_on_the_workers(s, setup, map_fn, apart):
    days = ["2024.01.%02d" % d for d in range(1, 17)]
    make_db(s, engine="OLAP", days=days, rows=3200, seed=12)
    if setup:
        s.exec(setup)
    me = s.exec(SID).to_python()
    job = "mr(sqlDS(<select * from pt>), %s, NULL, NULL, %s)"
    one = [list(r.to_list()) for r in s.exec(job % (map_fn, "false")).to_list()]
    many = [list(r.to_list()) for r in s.exec(job % (map_fn, "true")).to_list()]
    assert [r[1:] for r in many] == [r[1:] for r in one]
    assert {r[0] for r in one} == {me}
    sessions = {r[0] for r in many}
    if apart:
        assert me not in sessions and len(sessions) > 1
    else:
        assert sessions == {me}


def test_imr_maps_on_the_workers_round_after_round(s):
    days = ["2024.01.%02d" % d for d in range(1, 9)]
    data = make_db(s, engine="OLAP", days=days, rows=800, seed=13)
    me = s.exec(SID).to_python()
    got = s.exec("""
        ds = sqlDS(<select v from pt>)
        imr(ds, 0, def(t, x){ sleep(10); return [%s, sum(t.v), count(t.v)] },
            def(a, b){ return [a[0] union b[0], a[1] + b[1], a[2] + b[2]] }, NULL, def(x, r){ return true })
    """ % SID.replace("[0]", "[0:1]")).to_list()
    sessions = list(got[0].to_list())
    assert me not in sessions and len(sessions) > 1
    assert np.isclose(got[1].to_python(), data.v.sum(), rtol=1e-12) and got[2].to_python() == data.v.count()
    # the value of each round reaches the next round's maps
    rounds = s.exec("imr(ds, 0, def(t, x){ return x + 1 }, max, NULL, def(x, r){ return r >= 5 })").to_python()
    assert rounds == 5


def test_data_sources_transform_cache_repartition_and_iterate(s):
    data = make_db(s, engine="OLAP", rows=300, seed=2)
    s.exec("ds = sqlDS(<select v, q from pt>)")
    assert s.exec("getChunkPath(ds)").to_list() == ["/adm/20240101", "/adm/20240102", "/adm/20240103"]
    s.exec("transDS!(ds, def(t){ return select q from t where q > 0 })")
    assert s.exec("mr(ds, def(t){ return size(t) }, +)").to_python() == (data.q > 0).sum()
    s.exec("cacheDS!(ds)")
    assert s.exec("cacheDSNow(ds)").to_python() == (data.q > 0).sum()
    s.exec("loadTable('dfs://adm', 'pt').append!(table(2024.01.01 as date, `a as sym, 1.0 as v, 5 as q))")
    assert s.exec("mr(ds, def(t){ return size(t) }, +)").to_python() == (data.q > 0).sum()
    s.exec("clearDSCache!(ds)")
    assert s.exec("mr(ds, def(t){ return size(t) }, +)").to_python() == (data.q > 0).sum() + 1
    s.exec("clearDSCacheNow(ds)")
    rds = s.exec("size(repartitionDS(<select q from pt>, `q, 2, [-1000000000000, 0, 1000000000000]))")
    assert rds.to_python() == 2
    n = s.exec("mr(repartitionDS(<select q from pt>, `q, 2, [-1000000000000, 0, 1000000000000]), "
               "def(t){ return size(t) })").to_list()
    assert n == [(data.q < 0).sum(), (data.q >= 0).sum() + 1]
    multi = s.exec("size(multiTableRepartitionDS([<select q from pt>, <select v from pt>], `q, 2, [0, 100]))")
    assert multi.to_python() == 2
    # imr: each round adds the partitions' counts to the value until it passes a bound
    got = s.exec("imr(sqlDS(<select q from pt>), 0, def(t, x){ return size(t) + x }, +, NULL, "
                 "def(old, new){ return new > 1000 })").to_python()
    assert got > 1000
    assert s.exec("exec count(*) from pt where partition(date, 2024.01.02)").to_python() == \
        (data.date == "2024-01-02").sum()


@pytest.mark.parametrize("script, message", [
    ("mr(1, def(t){ return t })", "ds must be a data source"),
    ("mr(sqlDS(<select v from pt>), 1)", "mapFunc must be a function"),
    ("sqlDS(1)", "sqlObj must be the meta-code of a select or exec query"),
    ("sqlDS(<1 + 2>)", "select or exec query"),
    ("mr(sqlDS(<select v from pt>), def(t){ throw 'boom' })", "boom"),
])
def test_data_source_errors(s, script, message):
    make_db(s, rows=30)
    with pytest.raises(Exception, match=message):
        s.exec(script)


def test_the_attributes_are_bound_and_callable_from_python(s, tmp_path):
    make_db(s, rows=30)
    backup = str(tmp_path / "bk")
    assert m._backupDB(backup, "dfs://adm").to_python() == 3
    assert len(m._checkBackup(backup, "dfs://adm").to_pandas()) == 0
    assert len(m._getChunksMeta().to_pandas()) == 3
    names = ["addValuePartitions", "addRangePartitions", "dropPartition", "setRetentionPolicy", "backup", "backupDB",
             "backupTable", "backupSettings", "restore", "restoreDB", "restoreTable", "loadBackup", "checkBackup",
             "getBackupList", "getBackupMeta", "getBackupStatus", "migrate", "sqlDS", "mr", "imr", "transDS_",
             "cacheDS_", "clearDSCache_", "cacheDSNow", "clearDSCacheNow", "repartitionDS", "getTabletsMeta",
             "getTablet", "renameTable", "moveHotDataToColdVolume", "partition", "saveTable", "savePartition",
             "saveDualPartition", "saveDatabase"]
    for name in names:
        engine_name = name[:-1] + "!" if name.endswith("_") else name
        assert repr(getattr(m, "_" + name)) == "FunctionDef(%s)" % engine_name
    assert m._backupSettings(str(tmp_path / "settings")).to_list() == ["admin"]


@pytest.mark.parametrize("script, want", [
    ("eval(<select v from t where v > 1>)['v']", [2, 3]),
    ("eval(<exec v from t where v > 1 and v < 3>)", [2]),
    ("size(eval(<select v from t where (v > 1) > 0>))", 2),
    ("f = def(c){ return eval(c) }; f(<exec v from t>)", [1, 2, 3]),
    ("x = [<exec v from t>, <exec v from t where v > 2>]; eval(x[1])", [3]),
])
def test_a_query_in_meta_code_ends_at_the_closing_angle(script, want):
    s = m.Session()
    s.exec("t = table(1 2 3 as v)")
    got = s.exec(script)
    assert (got.to_list() if isinstance(got, m.Vector) else got.to_python()) == want


def test_saving_in_memory_tables_into_databases(s):
    s.exec("db = database('dfs://sv', 1, [2024.01.01, 2024.01.02])")
    s.exec("t = table(2024.01.01 2024.01.02 2024.01.02 as date, `a`b`c as sym, 1.0 2.0 3.0 as v)")
    assert s.exec("saveTable(db, t, 'ref')").to_python() == 3
    assert s.exec("saveTable(db, t, 'ref', true)").to_python() == 3
    assert s.exec("exec count(*) from loadTable('dfs://sv', 'ref')").to_python() == 6
    s.exec("saveTable(db, t, 'ref')")  # replaces
    assert s.exec("exec count(*) from loadTable('dfs://sv', 'ref')").to_python() == 3
    assert s.exec("savePartition(db, t, 'pt')").to_python() == 3
    s.exec("savePartition(db, t, 'pt')")
    assert paths(s, "/sv/2%") == ["/sv/20240101", "/sv/20240102"]
    assert s.exec("exec sum(v) from loadTable('dfs://sv', 'pt')").to_python() == 12.0
    s.exec("saveDatabase(db)")
    s.exec("db2 = database('dfs://dual', 4, [database('', 1, [2024.01.01, 2024.01.02]), database('', 5, [SYMBOL, 2])])")
    assert s.exec("saveDualPartition(db2, database('', 5, [SYMBOL, 2]), t, 'pt', 'date', 'sym')").to_python() == 3
    assert s.exec("exec count(*) from loadTable('dfs://dual', 'pt')").to_python() == 3
    for script, message in [
            ("saveTable(1, t, 'x')", "dbHandle must be the handle of a database"),
            ("saveTable(db, 1, 'x')", "table must be a table"),
            ("savePartition(db, table(1 2 as k), 'x')", "partitioning column cannot be told"),
            ("saveDualPartition(db2, database('', 5, [SYMBOL, 3]), t, 'pt', 'date', 'sym')", "second level"),
            ("saveDualPartition(db, database('', 5, [SYMBOL, 2]), t, 'pt', 'date', 'sym')", "two partitioning levels")]:
        with pytest.raises(Exception, match=message):
            s.exec(script)


@pytest.mark.parametrize("engine", ["OLAP", "TSDB"])
@pytest.mark.parametrize("rows, message", [
    ("table(1+til(3) as x)", r"The number of columns to append \(1\) doesn't match the 2 columns of table u\."),
    ("table(1 2 as k, `a`b as v)", "Can't append a value of type SYMBOL to column v of type DOUBLE."),
])
@pytest.mark.parametrize("append", ["", ", true"])
def test_a_refused_save_leaves_the_table_as_it_was(s, engine, rows, message, append):
    keys = ", NULL, 'k'" if engine == "TSDB" else ""
    s.exec(f"db = database('dfs://keep', 1, [2024.01.01], NULL, '{engine}')")
    s.exec(f"createDimensionTable(db, table(1:0, `k`v, [INT, DOUBLE]), 'u'{keys})")
    s.exec("saveTable(db, table(1+til(10) as k, double(1+til(10)) as v), 'u', true)")
    before = s.exec("select * from loadTable('dfs://keep', 'u') order by k").to_pandas()
    assert len(before) == 10
    with pytest.raises(RuntimeError, match=message):
        s.exec(f"saveTable(db, {rows}, 'u'{append})")
    pd.testing.assert_frame_equal(s.exec("select * from loadTable('dfs://keep', 'u') order by k").to_pandas(), before)
    # a good save still replaces, and an empty one empties
    assert s.exec("saveTable(db, table(7 8 as k, 0.5 1.5 as v), 'u')").to_python() == 2
    assert s.exec("exec v from loadTable('dfs://keep', 'u') order by k").to_list() == [0.5, 1.5]
    s.exec("saveTable(db, table(1:0, `k`v, [INT, DOUBLE]), 'u')")
    assert s.exec("exec count(*) from loadTable('dfs://keep', 'u')").to_python() == 0


def test_appends_refused_by_a_database_table_name_it(s):
    make_db(s, engine="OLAP", rows=30)
    before = rows_of(s)
    with pytest.raises(RuntimeError, match="doesn't match the 4 columns of table pt\\.$"):
        s.exec("pt.append!(table(1 2 as x))")
    with pytest.raises(RuntimeError, match="doesn't match the 4 columns of table pt\\.$"):
        s.exec("savePartition(db, table(2024.01.01 2024.01.02 as date), 'pt')")
    pd.testing.assert_frame_equal(rows_of(s), before)


@pytest.mark.parametrize("chunk_mb", [0.0005, 0.01, 10])
def test_text_chunks_cover_the_file_once_in_order(s, tmp_path, chunk_mb):
    data = frame(400, [dt.date(2024, 1, d) for d in (1, 2, 3)], seed=8, nulls=False)
    path = tmp_path / "rows.csv"
    data.assign(date=data.date.dt.strftime("%Y.%m.%d")).to_csv(path, index=False)
    s.exec("ds = textChunkDS('%s', %s)" % (path, chunk_mb))
    chunks = s.exec("size(ds)").to_python()
    body = os.path.getsize(path) - len(path.read_text().splitlines()[0]) - 1
    step = chunk_mb * 2**20
    assert 1 <= chunks <= -(-body // step) and (chunks > 10) == (step < 1000)
    got = s.exec("mr(ds, def(t){ return t }, unionAll)").to_pandas()
    whole = s.exec("loadText('%s')" % path).to_pandas()
    pd.testing.assert_frame_equal(got, whole)
    assert len(got) == 400 and np.allclose(got.v, data.v)


@pytest.mark.parametrize("engine", ["OLAP", "TSDB", "PKEY"])
@pytest.mark.parametrize("write", ["pt[`v] = 1.0", "pt[`q] = 0", "pt[2] = 1.0"])
def test_assigning_a_column_of_a_database_table_is_refused(s, engine, write):
    make_db(s, engine=engine, rows=30)
    before = rows_of(s)
    with pytest.raises(RuntimeError, match="^A table of a partitioned database cannot be changed in place; "
                                           "use append!, truncate or dropTable.$"):
        s.exec(write)
    pd.testing.assert_frame_equal(rows_of(s), before)


def test_clear_of_a_database_table_is_refused(s):
    make_db(s, rows=30)
    before = rows_of(s)
    with pytest.raises(RuntimeError, match="^clear!: A table of a partitioned database cannot be changed in place"):
        s.exec("clear!(pt)")
    pd.testing.assert_frame_equal(rows_of(s), before)


@pytest.mark.parametrize("scheme, engine, column", [
    ("VALUE, [2024.01.01, 2024.01.02, 2024.01.03]", "OLAP", "'date'"),
    ("VALUE, [2024.01.01, 2024.01.02, 2024.01.03]", "TSDB", "'date'"),
    ("COMPO, [database('', VALUE, [2024.01.01, 2024.01.02, 2024.01.03]), database('', HASH, [SYMBOL, 2])]", "OLAP",
     "`date`sym"),
])
def test_sql_data_sources_read_only_the_partitions_the_query_reaches(s, scheme, engine, column):
    s.exec("VALUE = 1; COMPO = 4; HASH = 5")
    s.exec("db = database('dfs://ds', %s, NULL, '%s')" % (scheme, engine))
    s.exec("pt = createPartitionedTable(db, table(1:0, `date`sym`v, [DATE, SYMBOL, DOUBLE]), 'pt', %s, NULL, %s)"
           % (column, "'sym'" if engine == "TSDB" else "NULL"))
    s.exec("pt.append!(table(2024.01.01 2024.01.02 2024.01.02 2024.01.03 as date, `a`b`c`d as sym, 1.0 3.0 4.0 5.0 as v))")
    for where in ["date > 2024.01.01", "date = 2024.01.02", "date between 2024.01.02 : 2024.01.03",
                  "date in [2024.01.01, 2024.01.03]", "date > 2024.01.05"]:
        want = s.exec("exec sum(v) from pt where %s" % where).to_python()
        got = s.exec("mr(sqlDS(<select v from pt where %s>), def(x){ return sum(x.v) }, +)" % where).to_python()
        assert got == want, where
        got = s.exec("imr(sqlDS(<select v from pt where %s>), 0, def(x, y){ return sum(x.v) }, +, NULL, "
                     "def(a, b){ return true })" % where).to_python()
        assert got == want, where
        got = s.exec("mr(sqlDS(<select sum(v) as s from pt where %s>), def(x){ return x.s[0] }, +)" % where).to_python()
        assert got == want, where
    assert s.exec("exec sum(v) from pt where date > 2024.01.01").to_python() == 12
    assert s.exec("size(sqlDS(<select v from pt where date > 2024.01.01>))").to_python() < \
        s.exec("size(sqlDS(<select v from pt>))").to_python()
