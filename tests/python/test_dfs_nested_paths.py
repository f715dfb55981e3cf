"""A database's folder holds its tables' folders, so a database path inside another database's folder
(dfs://q/b beside dfs://q, whose table b is kept in q/b) would share a folder with that database or its
table: such a path is refused, naming both. Folders an older build let share are handled without losing
either side's rows: dropping the outer database keeps the inner one, and a table never takes the folder of
a database."""
import shutil

import pytest

import _ziraduzuz as m


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


@pytest.fixture
def s(tmp_path):
    s = m.Session()
    s.exec("setDynamicConfig('dataDir', '%s')" % tmp_path)
    yield s
    s.exec("setDynamicConfig('dataDir', '%s')" % (tmp_path / "gone"))


def make(s, url, table, values):
    s.exec(f"db = database('{url}', 1, 1 2 3); "
           f"pt = createPartitionedTable(db, table(1:0, `k`v, [INT, DOUBLE]), '{table}', `k); "
           f"pt.append!(table({values} as k, double({values}) as v))")


def values(s, url, table):
    return s.exec(f"exec v from loadTable('{url}', '{table}') order by v").to_list()


@pytest.mark.parametrize("first, second, message", [
    # table b of dfs://q lives in q/b
    (("dfs://q", "b"), "dfs://q/b", "The database dfs://q/b would be stored inside the folder of database dfs://q"),
    (("dfs://q", "t"), "dfs://q/other", "The database dfs://q/other would be stored inside the folder of database dfs://q"),
    (("dfs://q", "t"), "dfs://q/x/y", "The database dfs://q/x/y would be stored inside the folder of database dfs://q"),
    (("dfs://z/b", "c1"), "dfs://z", "The database dfs://z would hold the folder of database dfs://z/b"),
    (("dfs://z/x/y", "c1"), "dfs://z", "The database dfs://z would hold the folder of database dfs://z/x/y"),
])
def test_a_database_path_inside_or_around_another_database_is_refused_naming_both(s, first, second, message):
    make(s, first[0], first[1], "1 2")
    with pytest.raises(RuntimeError, match=message):
        s.exec(f"database('{second}', 1, 1 2 3)")
    assert not s.exec(f"existsDatabase('{second}')")
    assert values(s, *first) == [1.0, 2.0]
    s.exec(f"dropDatabase('{first[0]}')")
    s.exec(f"database('{second}', 1, 1 2 3)")   # free once the other is gone
    assert s.exec(f"existsDatabase('{second}')")


def test_databases_side_by_side_under_one_prefix_stay_apart(s):
    make(s, "dfs://p/a", "t", "1")
    make(s, "dfs://p/b", "t", "2 3")
    s.exec("dropDatabase('dfs://p/a')")
    assert values(s, "dfs://p/b", "t") == [2.0, 3.0]


def nest(tmp_path, inner, into):
    """The folder layout an older build made: database `inner` moved to stand inside `into`."""
    target = tmp_path / "dfs" / into
    target.parent.mkdir(parents=True, exist_ok=True)
    if target.exists():   # a table's folder: the inner database's files among the table's
        for entry in (tmp_path / "dfs" / inner).iterdir():
            shutil.move(str(entry), str(target / entry.name))
        (tmp_path / "dfs" / inner).rmdir()
    else:
        shutil.move(str(tmp_path / "dfs" / inner), str(target))


def test_dropping_a_database_keeps_a_database_an_older_build_stored_inside_it(s, tmp_path):
    make(s, "dfs://outer", "t", "1 2")
    make(s, "dfs://inner", "c1", "3")
    nest(tmp_path, "inner", "outer/inner")
    assert values(s, "dfs://outer/inner", "c1") == [3.0]
    # a table never takes that database's folder
    with pytest.raises(RuntimeError, match="The table inner of database dfs://outer would share its folder with "
                                           "database dfs://outer/inner"):
        s.exec("createPartitionedTable(database('dfs://outer'), table(1:0, `k`v, [INT, DOUBLE]), 'inner', `k)")
    with pytest.raises(RuntimeError, match="would share its folder with database dfs://outer/inner"):
        s.exec("renameTable(database('dfs://outer'), 't', 'inner')")
    assert s.exec("getTables(database('dfs://outer'))").to_list() == ["t"]
    s.exec("dropDatabase('dfs://outer')")
    assert not s.exec("existsDatabase('dfs://outer')")
    assert values(s, "dfs://outer/inner", "c1") == [3.0]
    assert sorted(p.name for p in (tmp_path / "dfs" / "outer").iterdir()) == ["inner"]


def test_a_database_sharing_a_tables_folder_is_dropped_without_the_tables_rows(s, tmp_path):
    make(s, "dfs://r", "b", "1 2")
    make(s, "dfs://tmp", "it", "3")
    nest(tmp_path, "tmp", "r/b")
    assert values(s, "dfs://r/b", "it") == [3.0]
    with pytest.raises(RuntimeError, match="The table b of database dfs://r shares its folder with database dfs://r/b: "
                                           "drop that database first."):
        s.exec("dropTable(database('dfs://r'), 'b')")
    assert s.exec("getTables(database('dfs://r'))").to_list() == ["b"]
    s.exec("dropDatabase('dfs://r/b')")
    assert not s.exec("existsDatabase('dfs://r/b')")
    assert values(s, "dfs://r", "b") == [1.0, 2.0]
    s.exec("dropTable(database('dfs://r'), 'b')")
    assert s.exec("getTables(database('dfs://r'))").to_list() == []


@pytest.mark.parametrize("call, message", [
    ("restoreDB('{bk}', 'dfs://src', 'dfs://q/b')",
     "The database dfs://q/b would be stored inside the folder of database dfs://q"),
    ("restoreTable('{bk}', 'dfs://src', 't', 'dfs://q/sub')",
     "The database dfs://q/sub would be stored inside the folder of database dfs://q"),
    ("restoreDB('{bk}', 'dfs://src', 'dfs://z')", "The database dfs://z would hold the folder of database dfs://z/b"),
])
def test_a_restore_into_a_new_database_inside_or_around_another_is_refused(s, tmp_path, call, message):
    make(s, "dfs://src", "t", "1 2")
    make(s, "dfs://q", "b", "3")
    make(s, "dfs://z/b", "c1", "4")
    bk = tmp_path / "bk"
    s.exec(f"backupDB('{bk}', 'dfs://src')")
    with pytest.raises(RuntimeError, match=message):
        s.exec(call.format(bk=bk))
    assert values(s, "dfs://q", "b") == [3.0] and values(s, "dfs://z/b", "c1") == [4.0]
    assert sorted(p.name for p in (tmp_path / "dfs" / "q").iterdir() if not p.name.startswith(".")) == [
        "b", "database.meta"]
