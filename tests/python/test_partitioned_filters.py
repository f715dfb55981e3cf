"""Filtered queries over a table of partitions, answered a partition at a time from the rows the where
keeps (and context by a partitioning column a partition at a time), against the same query over the
whole table in memory: random data with nulls, random row-wise filters; and under a memory limit, in a
child process, what the whole table would not fit."""
import random

import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m
from test_partitioned_queries import big, under_limit  # noqa: F401  (the fixture of large partitions)


@pytest.fixture(scope="module")
def s(tmp_path_factory):
    m.pn_init([])
    session = m.Session()
    data = tmp_path_factory.mktemp("filters") / "data"
    session.exec("setDynamicConfig('dataDir', '%s')" % data)
    rng = np.random.default_rng(102)
    n = 4000
    frame = pd.DataFrame({
        "date": pd.to_datetime("2024-01-02") + pd.to_timedelta(rng.integers(0, 5, n), unit="D"),
        "sym": rng.choice(["a", "b", "c", "d", "e"], n),
        "qty": rng.integers(-20, 40, n).astype(np.float64),
        "price": np.round(rng.standard_normal(n) * 10 + 100, 2),
        "v": rng.integers(0, 50, n).astype(np.float64),
        "id": np.arange(n),
    })
    for c in ["qty", "price", "v"]:
        frame.loc[rng.random(n) < 0.1, c] = np.nan
    session.exec("""
        mt = select date(date) as date, symbol(sym) as sym, int(qty) as qty, price, long(v) as v, id from frame;
        db = database('dfs://filters', 1, 2024.01.02 + til(5));
        pt = createPartitionedTable(db, (select * from mt where date < 2000.01.01), 'pt', 'date');
        pt.append!(select * from mt where id % 3 == 0); pt.append!(select * from mt where id % 3 != 0);
        pt = loadTable('dfs://filters', 'pt');
        mt = select * from pt; 1""", {"frame": frame})
    yield session
    session.exec("setDynamicConfig('dataDir', '%s')" % (data.parent / "gone"))


def condition(r):
    op = r.choice(["=", "<", "<=", ">", ">=", "!="])
    return r.choice([
        f"qty {op} {r.randint(-20, 40)}",
        f"price {op} {round(r.uniform(85, 115), 2)}",
        f"v between {r.randint(0, 25)} : {r.randint(25, 50)}",
        "sym in [%s]" % ", ".join("`" + x for x in r.sample("abcde", r.randint(1, 3))),
        f"sym = `{r.choice('abcdez')}",
        "isNull(qty)",
        "not isNull(price)",
        f"qty + v > {r.randint(0, 80)}",
        f"date >= 2024.01.0{r.randint(2, 6)}",
        f"price > {r.randint(95, 110)} or qty < {r.randint(-20, 10)}",
        f"iif(isNull(v), 0, v) % {r.randint(2, 5)} == 0",
        f"id > {r.randint(0, 4000)}",
    ])


def where_of(seed):
    r = random.Random(seed)
    return r.choice([" and ", ", "]).join(condition(r) for _ in range(r.randint(1, 3)))


SHAPES = [
    "select * from T where {w}",
    "select sym, price * 2 as p, qty from T where {w}",
    "exec price from T where {w}",
    "exec count(*) from T where {w}",
    "select sym, count(*) as n, max(price) as hi, sum(qty) as sq from T where {w} group by sym",
    "select date, sym, cumsum(qty) as c from T where {w} context by date",
    "select sym, v, deltas(v) as d from T where {w} context by sym",
    "select date, sym, price - avg(price) as dev from T where {w} context by date csort v",
    "select * from T where {w} order by price desc, id",
    "select distinct sym from T where {w}",
    "select nunique(sym) as u, med(price) as mp from T where {w}",
    "select top 3 id, price from T where {w} context by date",
]


def value(v):
    if hasattr(v, "to_pandas"):
        return v.to_pandas()
    if hasattr(v, "to_list"):
        return pd.DataFrame({"x": v.to_list()})
    return pd.DataFrame({"x": [v.to_python()]})


@pytest.mark.parametrize("seed", range(16))
def test_filtered_queries_over_partitions_equal_the_whole_table(s, seed):
    w = where_of(seed)
    differ = []
    # and without a where: context by a partitioning column, and by another
    for shape in SHAPES + ["select date, id, cumsum(price) as c from T context by date",
                           "select sym, cumsum(qty) as c from T context by sym csort v"]:
        query = shape.format(w=w)
        got = value(s.exec(query.replace("from T", "from pt")))
        want = value(s.exec(query.replace("from T", "from mt")))
        try:
            pd.testing.assert_frame_equal(got, want, check_exact=False, rtol=1e-9)
        except AssertionError as e:
            differ.append((query, str(e)[:300]))
    assert not differ, differ


def test_filtered_selects_and_context_by_a_partition_read_a_partition_at_a_time_under_a_memory_limit(big):
    # the whole table (k, x: 6M rows) is 96 MB; the limit leaves 50 MB
    got = under_limit(big, "eight", 50, [
        "exec x from pt where x = 4000001",
        "exec count(*) from (select k, x from pt where x < 20, k > 2)",
        "exec x from pt where x % 1000000 == 7",
        "exec count(*) from (select * from pt where x % 1000 == 0)",
        "exec sum(c) from (select cumsum(x) as c from pt where x % 100 == 0 context by k)",
        "exec tag from aj(table(3 5 9 as k, 100 4000000 7 as x, 1 2 3 as tag), pt, `k`x)",
        "select * from pt",
        "1 + 1",
    ])
    # one column read whole: 48 MB under a limit of 70 (the whole table is not)
    column = under_limit(big, "eight", 70, ["size(pt.x)", "sum(pt.x)", "size(pt.k)"])
    x = np.arange(6_000_000)
    cumsums = 0
    for k in range(8):
        a = x[(x % 8 == k) & (x % 100 == 0)]
        cumsums += int((a * (len(a) - np.arange(len(a)))).sum())
    assert got[:6] == [["ok", [4_000_001]], ["ok", 14], ["ok", [7, 1_000_007, 2_000_007, 3_000_007, 4_000_007,
                                                                 5_000_007]],
                       ["ok", 6000], ["ok", cumsums], ["ok", [1, 2, 3]]], got
    # what needs the whole table is still refused in words, and the session goes on
    assert got[6][0] == "err" and "Out of memory" in got[6][1], got[6]
    assert got[7] == ["ok", 2]
    assert column == [["ok", 6_000_000], ["ok", 6_000_000 * 5_999_999 // 2], ["ok", 6_000_000]], column


@pytest.mark.parametrize("query", [
    "aj(left, T, `sym`id)",
    "aj(left, T, `id)",
    "aj(early, T, `sym`id)",
    "aj(table([`zz, `a] as sym, [10, -1] as id), T, `sym`id)",
    "aj(left, (select * from T where date = 2024.01.09), `sym`id)",
    "p = pivot(sum, T.qty, T.date, T.sym); table(string(rowNames(p)) as date, rowSum(p) as s, rowMax(p) as hi)",
    "p = pivot(sum, T.price, T.sym, T.date); table(string(rowNames(p)) as sym, rowSum(p) as s, rowCount(p) as n)",
])
def test_as_of_joins_and_pivots_over_partitions_equal_the_whole_table(s, query):
    s.exec("left = table(symbol(take(`a`b`c`e`zz, 300)) as sym, sort(take(til(4100) - 5, 300) * 13 % 4100) as id, "
           "til(300) as tag); early = select * from left where id < 2000")
    got = s.exec(query.replace("T", "pt")).to_pandas()
    want = s.exec(query.replace("T", "mt")).to_pandas()
    pd.testing.assert_frame_equal(got, want)


@pytest.mark.parametrize("values", [
    "int(rand(100, 2000000))",
    "long(til(2000000) % 1500000) * 7919",
    "take(2024.01.01 + til(3000), 2100000)",
    "long(rand(2000000000, 3000000)) - 1000000000",
])
def test_nunique_of_long_integer_vectors_counts_the_distinct_non_null_values(s, values):
    s.exec(f"x = {values}; x[til(size(x)) % 11 == 3] = NULL")
    got = s.exec("nunique(x)").to_python()
    want = s.exec("x").to_numpy()
    want = len(np.unique(want[~np.isnan(want.astype(float))] if want.dtype.kind != "M" else want[~np.isnat(want)]))
    assert got == want


def test_nunique_of_a_column_of_partitions_fits_where_numbering_its_rows_does_not(big):
    # 6M distinct values: a set or a numbering of them is several times the column's 48 MB
    got = under_limit(big, "eight", 120, ["nunique(pt.x)", "nunique(pt.k)"])
    assert got == [["ok", 6_000_000], ["ok", 8]], got
