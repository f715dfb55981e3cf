"""Nothing called in a query changes the queried table: a function, a `!` built-in written in the query,
a higher-order function or a partial application is handed the column's values as its own (sharing
the column's storage until it writes), on every clause, so the table keeps whole rows and later
queries read them."""
import pytest

import _ziraduzuz as m

TABLE = "t = table(1 2 3 as a, 4 5 6 as v, 7 8 9 as w)"
FUNCTIONS = """
def f(mutable x) { x.append!(7 8); return 0 }
def fs(mutable x) { x.sort!(false); return x }
def f0(mutable x) { x.clear!(); return 1 }
def fp(mutable x) { x.pop!(); return 1 }
"""


@pytest.fixture(scope="module")
def runtime():
    m.pn_init([])


@pytest.fixture
def s(runtime):
    session = m.Session()
    session.exec(FUNCTIONS)
    return session


def table_state(s, name="t"):
    """What later queries read of the table: its rows, sums grouped by key, and its size."""
    return {"rows": s.exec(f"select * from {name}").to_pandas().to_dict("list"),
            "sums": s.exec(f"select sum(v) as sv, sum(w) as sw from {name} group by a").to_pandas().to_dict("list"),
            "size": s.exec(f"size({name})")}


@pytest.fixture(scope="module")
def untouched(runtime):
    session = m.Session()
    session.exec(TABLE)
    return table_state(session)


@pytest.mark.parametrize("query", [
    # a user function on each clause
    "select f(v) as z from t",
    "exec f(v) from t",
    "select fs(v) as z from t",
    "select f0(v) as z from t",
    "select fp(v) as z from t",
    "select * from t where fs(v) > 0",
    "select * from t order by fs(w)",
    "select top 2 * from t where fs(v) > 0",
    "select count(*) from t group by fs(w)",
    "select a from t context by fs(w)",
    "select sum(v) from t group by a having f0(w) > 0",
    "delete from t where fs(v) > 100",
    "update t set a = a where fs(v) > 0",
    "update t set a = a + size(fs(w)) - 3",
    # built-ins that change their argument, written in the query
    "select sort!(v, false) as z from t",
    "select * from t where replace!(v, 4, 9) > 0",
    "select size(v.append!(1 2)) as z from t",
    "exec size(clear!(w)) from t",
    # higher-order functions, partial application, call
    "select sum(eachLeft(def(a, mutable y) { y.append!(a); return 0 }, 1 2, w)) as z from t",
    "select sum(each(def(mutable y) { y.clear!(); return 0 }, [v, w])) as z from t",
    "select size(reduce(def(mutable acc, x) { acc.append!(x); return acc }, 1 2, v)) as z from t",
    "select f0{w}() as z from t",
    "select call(fs, w) as z from t",
    "select call(f0, v) as z from t",
])
def test_a_function_called_in_a_query_leaves_the_tables_columns(s, untouched, query):
    s.exec(TABLE)
    s.exec(query)
    assert table_state(s) == untouched


@pytest.mark.parametrize("query", ["select f0(a) as z from kt", "select fs(a) as z from kt", "exec sort!(a, false) from kt"])
def test_a_function_called_in_a_query_leaves_a_keyed_tables_key_column(s, query):
    s.exec("kt = keyedTable(`a, table(1 2 3 as a, 4 5 6 as v))")
    s.exec(query)
    assert s.exec("exec v from kt where a = 2").to_list() == [5]
    assert s.exec("exec a from kt").to_list() == [1, 2, 3]
    s.exec("kt.append!(table(2 as a, 50 as v))")
    assert s.exec("exec v from kt").to_list() == [4, 50, 6]


@pytest.mark.parametrize("script", [
    "mr(sqlDS(<select f0(v) as z from t>), def(x) { return 0 })",
    "mr(sqlDS(<select * from t where fs(v) > 0>), def(x) { return 0 })",
    "mr(sqlDS(<select * from t>), def(mutable x) { x.v.clear!(); return 0 })",
    "eval(<select fs(v) as z from t>)",
])
def test_a_query_run_from_meta_code_leaves_the_table(s, untouched, script):
    s.exec(TABLE)
    s.exec(script)
    assert table_state(s) == untouched


def test_the_function_works_on_values_of_its_own(s):
    s.exec(TABLE)
    assert s.exec("exec fs(v) from t").to_list() == [6, 5, 4]
    assert s.exec("exec sort!(v, false) from t").to_list() == [6, 5, 4]
    assert s.exec("exec sum(last(eachLeft(def(a, mutable y) { y.append!(a); return y }, 1 2, w))) from t") == 26


def test_a_read_only_parameter_given_a_column_in_a_query_is_refused_and_the_table_kept(s, untouched):
    s.exec(TABLE)
    s.exec("def g(x) { x.append!(7 8); return 0 }")
    with pytest.raises(Exception, match="Cannot modify the read-only parameter 'x'; declare it mutable"):
        s.exec("select g(v) as z from t")
    assert table_state(s) == untouched
