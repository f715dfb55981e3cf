"""A query's conditions reach the partitions of every level, HASH and LIST included: a backup taken by a
query holds only those, so its restore rolls back nothing the query did not select, and a query's data
sources are those partitions."""
import pytest

import _ziraduzuz as m


def bucket(text, buckets):
    # the routing of a text key to a HASH bucket: FNV-1a of its bytes
    h = 1469598103934665603
    for c in text.encode():
        h = ((h ^ c) * 1099511628211) % 2**64
    return h % buckets


@pytest.fixture()
def s(tmp_path):
    m.pn_init([])
    session = m.Session()
    session.exec("setDynamicConfig('dataDir', '%s'); VALUE = 1; COMPO = 4; HASH = 5; LIST = 3" % (tmp_path / "data"))
    yield session
    session.exec("setDynamicConfig('dataDir', '%s')" % (tmp_path / "gone"))


TABLES = {
    "hash sym": ("database('dfs://bh', HASH, [SYMBOL, 8])", "`sym",
                 "table(symbol('s' + string(til(400) % 40)) as sym, til(400) as k, take(2024.01.01 2024.01.02, 400) as date, double(til(400)) as v)"),
    "hash int": ("database('dfs://bh', HASH, [INT, 4])", "`k",
                 "table(symbol('s' + string(til(400) % 40)) as sym, int(til(400) % 40) as k, take(2024.01.01 2024.01.02, 400) as date, double(til(400)) as v)"),
    "date and hash": ("database('dfs://bh', COMPO, [database('', VALUE, 2024.01.01 2024.01.02), database('', HASH, [SYMBOL, 8])])",
                      "`date`sym",
                      "table(symbol('s' + string(til(400) % 40)) as sym, til(400) as k, take(2024.01.01 2024.01.02, 400) as date, double(til(400)) as v)"),
    "list sym": ("database('dfs://bh', LIST, [`s0`s1`s2, `s3`s4, 's' + string(5 + til(35))])", "`sym",
                 "table(symbol('s' + string(til(400) % 40)) as sym, til(400) as k, take(2024.01.01 2024.01.02, 400) as date, double(til(400)) as v)"),
}


def make(s, name):
    db, columns, table = TABLES[name]
    s.exec(f"db = {db}; t = {table}; pt = createPartitionedTable(db, t, `p, {columns}); pt.append!(t); "
           "pt = loadTable('dfs://bh', 'p'); mt = select * from pt; 1")


# (table, where, partitions the backup holds)
CASES = [
    ("hash sym", "sym = `s1", 1),
    ("hash sym", "sym in [`s1]", 1),
    ("hash sym", "sym in `s1`s2`s3", len({bucket(x, 8) for x in ["s1", "s2", "s3"]})),
    ("hash sym", "sym = 's1'", 1),
    ("hash sym", "sym > `s1", 8),
    ("hash int", "k = 7", 1),
    ("hash int", "k in 7 8 11", 2),
    ("date and hash", "date = 2024.01.02, sym = `s1", 1),
    ("date and hash", "sym = `s1", 2),
    ("list sym", "sym = `s1", 1),
    ("list sym", "sym in `s3`s30", 2),
    ("list sym", "sym < `s2", 2),
    ("list sym", "sym = `zz", 0),
]


@pytest.mark.parametrize("table, where, held", CASES)
def test_a_backup_by_a_query_holds_the_partitions_its_conditions_reach(s, tmp_path, table, where, held):
    make(s, table)
    copied = s.exec(f"backup('{tmp_path / 'bk'}', <select * from loadTable('dfs://bh', 'p') where {where}>, true)")
    sources = s.exec(f"size(sqlDS(<select * from pt where {where}>))").to_python()
    got = s.exec(f"select * from pt where {where}").to_pandas()
    want = s.exec(f"select * from mt where {where}").to_pandas()
    # a query that reaches no partition still has one source, of no rows
    assert (copied.to_python(), sources) == (held, max(held, 1))
    assert got.equals(want)


def test_a_restore_of_a_query_backup_rolls_back_only_the_bucket_the_query_reached(s, tmp_path):
    make(s, "hash sym")
    bk = tmp_path / "bk"
    assert s.exec(f"backup('{bk}', <select * from loadTable('dfs://bh', 'p') where sym = `s1>, true)").to_python() == 1
    s.exec("pt.append!(table(symbol('s' + string(til(40))) as sym, 1000 + til(40) as k, "
           "take(2024.01.03, 40) as date, double(1000 + til(40)) as v))")
    s.exec(f"restore('{bk}', 'dfs://bh', 'p', '%', true)")
    counts = s.exec("select count(*) as n from loadTable('dfs://bh', 'p') group by sym").to_pandas()
    rolled = {sym for sym, n in zip(counts.sym, counts.n) if n == 10}
    kept = {sym for sym, n in zip(counts.sym, counts.n) if n == 11}
    mates = {f"s{i}" for i in range(40) if bucket(f"s{i}", 8) == bucket("s1", 8)}
    assert (rolled, kept) == (mates, {f"s{i}" for i in range(40)} - mates)
