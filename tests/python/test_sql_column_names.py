"""sqlCol names a column by its text. Meta-code is read back as script, so a name that does not read
back as that one name ("a-b" a subtraction, "px.last" a member of px) is refused with the name rather
than built into code that addresses something else; every builder over sqlCol then addresses the
column of exactly that name."""
import re

import pandas as pd
import pytest

import _ziraduzuz as m

FRAME = pd.DataFrame({"a": [10., 20.], "b": [1., 2.], "a-b": [555., 666.], "px.last": [7., 8.],
                      "x1": [3., 4.], "_y": [5., 6.]})
REFUSED = ["a-b", "px.last", "a b", " a", "a ", "价格", "café", "1x", "select", "true", "NULL", "a,b", "f(a)", ""]


@pytest.fixture
def s():
    m.pn_init([])
    s = m.Session()
    s.variable({"t": m.Table.from_pandas(FRAME)})
    s.exec("px = table(100.0 200.0 as last); a = 1000.0")
    return s


def rows(s):
    return s.exec("select * from t").to_pandas()


@pytest.mark.parametrize("name", ["a", "b", "x1", "_y"])
def test_an_ordinary_name_reads_and_writes_its_column_as_pandas_does(s, name):
    got = s.exec(f'eval(sql(sqlCol("{name}"), t))').to_pandas()
    pd.testing.assert_frame_equal(got, FRAME[[name]])
    got = s.exec(f'eval(sql(sqlColAlias(makeCall(neg, sqlCol("{name}")), "n"), t))').to_pandas()
    assert got["n"].tolist() == (-FRAME[name]).tolist()
    first = FRAME[name].iloc[0]
    s.exec(f'eval(sqlDelete(t, expr(sqlCol("{name}"), ==, {first})))')
    kept = FRAME[FRAME[name] != first].reset_index(drop=True)
    pd.testing.assert_frame_equal(rows(s), kept)
    s.exec(f'eval(sqlUpdate(t, sqlColAlias(makeCall(neg, sqlCol("{name}")), "x1")))')
    pd.testing.assert_frame_equal(rows(s), kept.assign(x1=-kept[name]))


@pytest.mark.parametrize("name", REFUSED)
def test_a_name_a_query_cannot_read_back_is_refused_with_the_name(s, name):
    message = re.escape(f"The column name '{name}' cannot be written in a query")
    with pytest.raises(RuntimeError, match="sqlCol: " + message):
        s.exec(f'sqlCol("{name}")')
    with pytest.raises(RuntimeError, match="sqlCol: " + message):
        s.exec(f'sqlCol(["a", "{name}"])')
    with pytest.raises(RuntimeError, match="sqlCol: " + message):
        s.exec(f'sqlCol("{name}", max, "m")')
    # a plain string names a column in sql's lists too
    with pytest.raises(RuntimeError, match="sql: " + message):
        s.exec(f'eval(sql(sqlCol("a"), t, NULL, NULL, NULL, NULL, NULL, NULL, "{name}"))')
    conn = m.DefaultSessionConnectionImpl.create()
    with conn:
        ctx = m.MetaCodeContextImpl.create()
    with pytest.raises(RuntimeError, match="sqlCol: " + message):
        ctx.col(name)
    pd.testing.assert_frame_equal(rows(s), FRAME)


@pytest.mark.parametrize("script", [
    'eval(sql(sqlCol("a-b"), t))',                                                     # was a minus b: 9, 18
    'eval(sql(sqlCol("px.last"), t))',                                                 # was px's 100, 200
    'eval(sqlDelete(t, expr(sqlCol("a-b"), ==, 9.0)))',                                # deleted the 555 row
    'eval(sqlUpdate(t, sqlColAlias(makeCall(neg, sqlCol("a-b")), "b")))',              # wrote -9, -18 into b
])
def test_the_builders_over_such_a_name_change_nothing(s, script):
    with pytest.raises(RuntimeError, match="cannot be written in a query"):
        s.exec(script)
    pd.testing.assert_frame_equal(rows(s), FRAME)


def test_names_stay_names_where_they_are_not_read_back_as_script(s):
    # an alias is kept as text, so any name is an output name (pandas keeps it as given)
    got = s.exec('eval(sql(sqlColAlias(sqlCol("a"), "a-b c"), t))').to_pandas()
    pd.testing.assert_frame_equal(got, FRAME[["a"]].rename(columns={"a": "a-b c"}))
    s.exec('eval(sqlUpdate(t, sqlColAlias(makeCall(neg, sqlCol("a")), "a-b")))')
    assert rows(s)["a-b"].tolist() == [-10., -20.]
    # the documented forms: a vector of names, aliases per name, a qualifier argument, a function
    got = s.exec('eval(sql(sqlCol(`a`b, NULL, `p`q), t))').to_pandas()
    assert list(got.columns) == ["p", "q"] and got["q"].tolist() == [1., 2.]
    assert s.exec('string(sqlCol("a", NULL, NULL, "t"))') == "< a >"
    assert s.exec('eval(sql(sqlCol("a", max, "m"), t))').to_pandas()["m"].tolist() == [20.]
    assert s.exec('string(sqlCol("*"))') == "< * >"
