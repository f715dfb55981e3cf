"""Queries over a table of partitions answered a partition at a time, against the same query over the
whole table in memory and against DuckDB; and reads of partitions under a memory limit, in a child process.

Aggregates merged from each partition's partials equal the whole table's (floating sums and spreads
within rounding); top n keeps n rows per partition and ties fall as over the whole table; a join's
condition on the partitioning column narrows the partitions read."""
import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m


@pytest.fixture(scope="module")
def s(tmp_path_factory):
    m.pn_init([])
    session = m.Session()
    data = tmp_path_factory.mktemp("parts") / "data"
    session.exec("setDynamicConfig('dataDir', '%s')" % data)
    rng = np.random.default_rng(96)
    n = 6000
    frame = pd.DataFrame({
        "date": pd.to_datetime("2024-01-02") + pd.to_timedelta(rng.integers(0, 6, n), unit="D"),
        "sym": rng.choice(["a", "b", "c", "d", "e", "f", "g"], n),
        "qty": rng.integers(-50, 100, n).astype(np.float64),
        "price": rng.standard_normal(n) * 10 + 100,
        "v": rng.integers(0, 40, n),  # many ties
    })
    frame.loc[rng.random(n) < 0.1, "qty"] = np.nan
    frame.loc[rng.random(n) < 0.1, "price"] = np.nan
    frame.loc[frame.sym == "g", "price"] = np.nan  # a group whose floats are all null
    # two appends: partitions held in two chunks each
    session.exec("""
        mt = select date(date) as date, symbol(sym) as sym, int(qty) as qty, price, long(v) as v, float(price) as f
             from frame;
        db = database('dfs://parts', 1, 2024.01.02 + til(6));
        pt = createPartitionedTable(db, (select * from mt where date < 2000.01.01), 'pt', 'date');
        pt.append!(select * from mt where v % 2 == 0); pt.append!(select * from mt where v % 2 == 1);
        pt = loadTable('dfs://parts', 'pt');
        mt = select * from pt;
        small = table(`a`b`c`zz as sym, 1 2 3 4 as w)""", {"frame": frame})
    yield session
    session.exec("setDynamicConfig('dataDir', '%s')" % (data.parent / "gone"))


def frames_equal(got, want, query):
    if not hasattr(want, "to_pandas"):
        # exec: a scalar or a vector
        value = lambda v: v.to_list() if hasattr(v, "to_list") else v.to_python()
        got, want = [value(got)], [value(want)]
        got = pd.DataFrame({"x": got[0] if isinstance(got[0], list) else got})
        want = pd.DataFrame({"x": want[0] if isinstance(want[0], list) else want})
    got = got.to_pandas() if hasattr(got, "to_pandas") else got
    want = want.to_pandas() if hasattr(want, "to_pandas") else want
    assert list(got.columns) == list(want.columns), query
    assert len(got) == len(want), query
    for c in got.columns:
        a, b = got[c], want[c]
        assert a.dtype == b.dtype, (query, c, a.dtype, b.dtype)
        if a.dtype.kind == "f":
            assert np.allclose(a.to_numpy(), b.to_numpy(), rtol=1e-9, atol=1e-9, equal_nan=True), (query, c)
        else:
            assert a.equals(b), (query, c)


AGGREGATES = ("count(*) as n, count(qty) as cq, sum(qty) as sq, sum(price) as sp, avg(qty) as aq, avg(price) as ap, "
              "min(qty) as lo, max(price) as hi, min(f) as flo, first(v) as fv, last(price) as lp, std(price) as sd, "
              "var(qty) as vq, stdp(price) as sdp, varp(f) as vpf")

QUERIES = [
    f"select {AGGREGATES} from T group by sym",
    f"select {AGGREGATES} from T group by sym, date",
    f"select {AGGREGATES} from T where price > 95 and qty < 60 group by date, sym",
    f"select {AGGREGATES} from T where date >= 2024.01.04 group by sym order by sq desc limit 3",
    "select sym, count(*) from T group by sym",
    "select sum(qty) as s, max(v) from T group by v % 3",
    f"select {AGGREGATES} from T",
    "exec sum(qty) from T",
    "exec avg(price) from T where sym in `a`c",
    "select sum(qty), std(price) from T where qty > 100000",
    "select sum(qty), count(*) from T where qty > 100000 group by sym",
    "select top 7 * from T order by v desc",
    "select date, sym, v, price from T where price > 90 order by v, sym limit 12",
    "select sym, v * 2 as w, qty from T order by w desc, qty limit 9",
    "select date, v from T order by v limit -5",
    "exec v from T where sym = `b order by v desc, date limit 4",
    "select top 3 * from T where date = 2024.01.03 order by price desc",
    "select top 3 * from T where price > 1000 order by v",
    "select top 120 * from T order by qty",
    "select top 40 sym, qty, v from T order by qty desc, v",
    "select top 30 * from T order by price desc",
    "select top 140 date, price from T order by price",
    # order by names of the select list, expressions, several keys, the last rows, no order
    "select top 10 sym, v * 2 as w from T order by w desc",
    "select top 10 sym, v as x, price from T order by x",
    "select top 12 sym, v as x, price as p from T order by x desc, p",
    "select sym, price * 2 as p2, qty from T order by p2 limit 8",
    "select sym, price * 2 as p2 from T order by p2 desc limit -6",
    "select top 9 *, v + qty as s from T order by s desc, date",
    "select top 9 *, price as v from T order by v desc",
    "select price as v, * from T order by v limit 5",
    "select top 5 date, v, v as x from T order by x desc, date desc",
    "select top 7 sym, v as x from T where price > 95 order by x + qty, x desc",
    "exec v * 3 as w from T order by w desc limit 5",
    "select date, v, qty from T order by v * 2 - qty desc limit 7",
    "select sym, v, price from T order by price desc, sym limit -7",
    "select top 6 sym, f from T order by f desc",
    "select top 8 sym, v from T where date >= 2024.01.04 order by date desc, v",
    "select top 10 sym, v from T order by sym desc, v",
    "select top 7 date, sym, price from T order by string(sym), price desc",
    "select sym, v, qty from T order by sym, qty desc limit -9",
    "select top 6 sym, v, price from T order by v > 20, price",
    "select top 5 * from T",
    "select top 5 sym, v from T where price > 101",
    "select * from T limit -3",
    "exec qty from T where qty < 0 limit 4",
    "select sym, price from T where qty between 10 : 20 order by sym desc, v limit 25",
    "select wavg(price, qty) as wa, wsum(price, qty) as ws, wavg(qty, f) from T group by sym",
    "select sum(qty) as s, count(*) as n from T group by sym having sum(qty) > 19000 and count(*) > 5",
    "select sym, avg(price) as ap from T group by sym having std(price) > 9.9 order by ap desc",
    # not row by row: read whole, same answer
    "select sym, max(price) from T group by sym having max(price) > avg(price) + size(price)",
    "select top 5 * from T order by v - avg(v) desc",
    "select sum(qty) from T where qty > avg(qty) group by sym",
]


@pytest.mark.parametrize("query", QUERIES)
def test_partitioned_answers_equal_the_whole_tables(s, query):
    frames_equal(s.exec(query.replace("from T", "from pt")), s.exec(query.replace("from T", "from mt")), query)


@pytest.mark.parametrize("query", [
    "select * from ej(T, small, `sym) where date = 2024.01.04",
    "select * from ej(T, small, `sym) where date in [2024.01.03, 2024.01.06], w >= 2",
    "select sym, date, w from lj(T, small, `sym) where date between 2024.01.05 : 2024.01.07 order by date, sym, v",
    "select * from ej(small, T, `sym) where date = 2024.01.05",
])
def test_joins_narrowed_by_the_partitioning_column_equal_the_whole_tables(s, query):
    frames_equal(s.exec(query.replace("T,", "pt,")), s.exec(query.replace("T,", "mt,")), query)


MAP = "def(t) { return select count(*) as n, sum(qty) as sq, max(price) as hi from t group by sym }"
REDUCE = "def(a, b) { return select sum(n) as n, sum(sq) as sq, max(hi) as hi from unionAll(a, b) group by sym }"


@pytest.mark.parametrize("ours, whole", [
    (f"mr(sqlDS(<select sym, qty, price from pt where v > 10>), {MAP}, {REDUCE})",
     "select count(*) as n, sum(qty) as sq, max(price) as hi from mt where v > 10 group by sym"),
    ("mr(sqlDS(<select * from pt where date >= 2024.01.05>), def(t) { return t }, unionAll)",
     "select * from mt where date >= 2024.01.05"),
    ("mr(sqlDS(<select v * 2 as w, sym from pt where price > 100>), def(t) { return t }, unionAll)",
     "select v * 2 as w, sym from mt where price > 100"),
    ("mr(sqlDS(<exec qty from pt where sym = `a>), def(x) { return sum(x) }, +)", "exec sum(qty) from mt where sym = `a"),
    # what the map writes into is its own
    ("mr(sqlDS(<select v, qty from pt>), def(mutable t) { t[`v] = 0; return sum(t.v) }, +); exec sum(v) from pt",
     "exec sum(v) from mt"),
])
def test_map_reduce_over_partitions_equals_the_whole_table(s, ours, whole):
    frames_equal(s.exec(ours), s.exec(whole), ours)


def test_grouped_aggregates_against_duckdb(s):
    duckdb = pytest.importorskip("duckdb")
    got = s.exec("select count(*) as n, sum(qty) as sq, avg(price) as ap, min(qty) as lo, max(price) as hi, "
                 "std(price) as sd, var(qty) as vq from pt where price > 90 group by sym").to_pandas()
    mt = s.exec("mt").to_pandas()
    want = duckdb.sql("select sym, count(*) as n, sum(qty) as sq, avg(price) as ap, min(qty) as lo, max(price) as hi, "
                      "stddev_samp(price) as sd, var_samp(qty) as vq from mt where price > 90 group by sym "
                      "order by sym").df()
    assert list(got.sym) == list(want.sym)
    assert (got.n.to_numpy() == want.n.to_numpy()).all()
    for c in ["sq", "ap", "lo", "hi", "sd", "vq"]:
        assert np.allclose(got[c].astype(float), want[c].astype(float), rtol=1e-9, equal_nan=True), c


def test_top_rows_against_duckdb(s):
    duckdb = pytest.importorskip("duckdb")
    got = s.exec("select v, price from pt where price > 0 order by v desc, price limit 10").to_pandas()
    mt = s.exec("mt").to_pandas()
    want = duckdb.sql("select v, price from mt where price > 0 order by v desc, price limit 10").df()
    assert got.v.tolist() == want.v.tolist()
    assert np.allclose(got.price, want.price)


# (ours, DuckDB's): nulls sort first ascending, last descending; rows tied on every key are equal in
# the columns compared
@pytest.mark.parametrize("ours, theirs", [
    ("select top 10 v * 2 as w, qty from pt order by w desc, qty",
     "select v * 2 as w, qty from mt order by w desc, qty nulls first limit 10"),
    ("select top 10 v as x, price as p from pt order by x, p desc",
     "select v as x, price as p from mt order by x, p desc nulls last limit 10"),
    ("select top 8 price * 2 as p2 from pt order by p2",
     "select price * 2 as p2 from mt order by p2 nulls first limit 8"),
    ("select top 8 price as p from pt order by p desc",
     "select price as p from mt order by p desc nulls last limit 8"),
    ("select top 6 date, v - qty as d from pt where sym in `a`b order by d desc, date",
     "select date, v - qty as d from mt where sym in ('a', 'b') order by d desc nulls last, date limit 6"),
])
def test_top_rows_by_select_names_against_duckdb(s, ours, theirs):
    duckdb = pytest.importorskip("duckdb")
    mt = s.exec("mt").to_pandas()
    got = s.exec(ours).to_pandas()
    want = duckdb.sql(theirs).df()
    assert list(got.columns) == list(want.columns)
    assert len(got) == len(want)
    for c in got.columns:
        a, b = got[c].to_numpy(), want[c].to_numpy()
        if a.dtype.kind in "fiu" or b.dtype.kind in "fiu":
            assert np.allclose(a.astype(float), b.astype(float), equal_nan=True), (c, a, b)
        else:
            assert (pd.to_datetime(a) == pd.to_datetime(b)).all(), (c, a, b)


CHILD = """
import json, resource, sys
import _ziraduzuz as m
m.pn_init([])
m.set_dynamic_config("queryWorkers", 1)
s = m.Session()
s.exec("setDynamicConfig('dataDir', '%s'); pt = loadTable('dfs://%s', 'pt'); 1" % (sys.argv[1], sys.argv[2]))
size = next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmSize:")) * 1024
extra = int(sys.argv[3]) << 20
resource.setrlimit(resource.RLIMIT_AS, (size + extra, resource.RLIM_INFINITY))
out = []
for q in json.loads(sys.argv[4]):
    if q == "unlimit":
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        continue
    try:
        v = s.exec(q)
        out.append(["ok", v.to_list() if hasattr(v, "to_list") else None if hasattr(v, "to_pandas") else v.to_python()])
    except Exception as e:
        out.append(["err", str(e)])
print(json.dumps(out))
"""


def under_limit(data, db, extra_mb, queries):
    # (a BLAS pool started under the limit spins at exit)
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    r = subprocess.run([sys.executable, "-c", CHILD, str(data), db, str(extra_mb), json.dumps(queries)],
                       env=env, capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, (r.returncode, r.stderr[-2000:])
    return json.loads(r.stdout.strip().splitlines()[-1])


@pytest.fixture(scope="module")
def big(tmp_path_factory):
    """Eight partitions of 750,000 LONG rows (6 MB a column each) and one of 3M, in a fresh process' data folder."""
    data = tmp_path_factory.mktemp("bigparts") / "data"
    script = textwrap.dedent(f"""
        import _ziraduzuz as m
        m.pn_init([])
        s = m.Session()
        s.exec('''setDynamicConfig('dataDir', '{data}');
            db = database('dfs://eight', 1, 1 2 3 4 5 6 7 8); n = 750000;
            t = table(take(1 2 3 4 5 6 7 8, 8 * n) as k, til(8 * n) as x);
            pt = createPartitionedTable(db, t, 'pt', 'k'); pt.append!(t);
            db2 = database('dfs://one', 1, 1 2);
            u = table(take(1, 3000000) as k, til(3000000) as x);
            pt2 = createPartitionedTable(db2, u, 'pt', 'k'); pt2.append!(u); 1''')
    """)
    r = subprocess.run([sys.executable, "-c", script], env=dict(os.environ), capture_output=True, text=True,
                       timeout=300)
    assert r.returncode == 0, r.stderr[-2000:]
    return data


def test_aggregates_and_top_rows_of_partitions_fit_where_the_whole_table_does_not(big):
    total = 6_000_000 * 5_999_999 // 2
    got = under_limit(big, "eight", 50, [
        "exec sum(x) from pt",
        "exec count(*) from pt",
        "exec x from pt order by x desc limit 3",
        "exec count(*) from ej(pt, table(2 3 as k, 5 6 as w), `k) where k = 2",
        "select * from pt",
        "select k, x from pt order by k, x",
        "1 + 1",
        "unlimit",
        "exec sum(x) from (select * from pt)",
    ])
    assert got[0] == ["ok", total], got[0]
    assert got[1] == ["ok", 6_000_000], got[1]
    assert got[2] == ["ok", [5_999_999, 5_999_998, 5_999_997]], got[2]
    assert got[3] == ["ok", 750_000], got[3]
    # what needs the whole table is refused for memory, and the session goes on
    for refused in got[4:6]:
        assert refused[0] == "err" and "Out of memory" in refused[1], refused
    assert got[6] == ["ok", 2]
    assert got[7] == ["ok", total]


def test_top_rows_by_select_names_several_keys_the_last_rows_and_no_order_keep_n_rows_a_partition(big):
    # a partition's 750,000 rows sorted whole do not fit in 20 MB
    got = under_limit(big, "eight", 20, [
        "exec w from (select top 3 k, x * 2 as w from pt order by w desc)",
        "exec x as y from pt order by y desc limit 3",
        "exec x from pt order by k desc, x limit 2",
        "exec x from pt order by x limit -3",
        "exec top 3 x from pt",
        "exec x from pt where x % 5 == 0 limit -2",
    ])
    assert got == [["ok", [11_999_998, 11_999_996, 11_999_994]], ["ok", [5_999_999, 5_999_998, 5_999_997]],
                   ["ok", [7, 15]], ["ok", [5_999_997, 5_999_998, 5_999_999]], ["ok", [0, 8, 16]],
                   ["ok", [5_999_935, 5_999_975]]], got


def test_a_column_file_refused_for_memory_is_out_of_memory_not_corrupt(big):
    got = under_limit(big, "one", 10, ["exec sum(x) from pt", "unlimit", "exec sum(x) from pt"])
    assert got[0][0] == "err" and "Out of memory" in got[0][1] and "corrupt" not in got[0][1], got[0]
    assert got[1] == ["ok", 3_000_000 * 2_999_999 // 2], got[1]


NODE = textwrap.dedent("""
    import resource, sys
    import _ziraduzuz as m
    m.pn_init(["node", "-port", sys.argv[1], "-adminPassword", "admin-pw", "-queryWorkers", "1"])
    size = next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmSize:")) * 1024
    resource.setrlimit(resource.RLIMIT_AS, (size + (int(sys.argv[2]) << 20), resource.RLIM_INFINITY))
    print("ready", flush=True)
    sys.stdin.read()
""")


def test_a_node_under_a_memory_limit_answers_a_group_by_refuses_what_does_not_fit_and_serves_on(big, tmp_path):
    from node_helpers import free_port

    port = free_port()
    node = subprocess.Popen([sys.executable, "-c", NODE, str(port), "50"], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, cwd=tmp_path,
                            # one malloc arena: a thread's own arena is 64 MB of address space the limit refuses,
                            # and without it every small allocation of that thread is an mmap
                            env=dict(os.environ, HOME=str(tmp_path), OPENBLAS_NUM_THREADS="1", MALLOC_ARENA_MAX="1"))
    try:
        assert node.stdout.readline().strip() == "ready"
        admin = m.RemoteConnectionImpl.connect("127.0.0.1", port, "admin", "admin-pw")
        admin.sql(f"setDynamicConfig('dataDir', '{big}'); createUser('bob', 'bob-pw'); 0")
        bob = m.RemoteConnectionImpl.connect("127.0.0.1", port, "bob", "bob-pw")
        grouped = admin.sql("select count(*) as n, sum(x) as s from loadTable('dfs://eight', 'pt') group by k")
        refused = None
        try:
            admin.sql("select k, x from loadTable('dfs://eight', 'pt') order by k, x")
        except Exception as e:
            refused = str(e)
        after = [c.sql("1 + 1").to_python() for c in (admin, bob)]
        again = m.RemoteConnectionImpl.connect("127.0.0.1", port, "bob", "bob-pw").sql("2 + 2").to_python()
    finally:
        node.stdin.close()
        code = node.wait(timeout=60)
    assert grouped.to_pandas().n.tolist() == [750_000] * 8
    assert refused is not None and "Out of memory" in refused, refused
    assert after == [2, 2] and again == 4
    assert code == 0
