"""Queries and meta-code queries run through a session."""
import re

import numpy as np
import pytest

import _ziraduzuz as m


@pytest.fixture
def session():
    m.pn_init([])
    s = m.Session()
    s.exec(
        "t = table(sym, qty, price); rename!(t, `sym`qty`price); 0",
        {"sym": np.array(["a", "b", "a", "c"], dtype=object), "qty": np.array([1, 2, 3, 4], dtype=np.int64),
         "price": np.array([10.0, 20.0, 30.0, 40.0])},
    )
    return s


@pytest.mark.parametrize(
    "script, expected",
    [
        ("exec qty from t where price > 15", [2, 3, 4]),
        ("exec sum(qty) from (select * from t where sym = `a)", 4),
        ("exec total from (select sum(qty) as total from t group by sym)", [4, 2, 4]),
        ("exec c from (select cumsum(qty) as c from t context by sym)", [1, 4, 2, 4]),
        ("exec qty from t order by price desc limit 2", [4, 3]),
        ("exec qty from eval(sql(sqlCol(`qty), t, parseExpr(\"price > 15\")))", [2, 3, 4]),
        ("exec total from eval(sql([sqlCol(`sym), sqlColAlias(parseExpr(\"sum(qty)\"), `total)], t, NULL, "
         "sqlCol(`sym), 1))", [4, 2, 4]),
    ],
)
def test_queries(session, script, expected):
    result = session.exec(script)
    assert (result.to_list() if isinstance(result, m.Vector) else result.to_python()) == expected


def test_update_and_delete_change_the_table(session):
    session.exec("update t set qty = qty * 10 where sym = `a")
    assert session.exec("exec qty from t").to_list() == [10, 2, 30, 4]
    session.exec("delete from t where qty > 5")
    assert session.exec("exec sym from t").to_list() == ["b", "c"]


def test_parameter_on_the_right_of_a_comparison(session):
    session.exec("def pick(sym) { return exec qty from t where sym = sym }")
    assert session.exec("pick(`a)").to_list() == [1, 3]
    assert session.exec("pick(`z)").to_list() == []


def test_meta_code_errors_reach_python(session):
    with pytest.raises(Exception, match="Expected|Syntax"):
        session.exec('parseExpr("qty >")')


@pytest.mark.parametrize("script, message", [
    ("select 1:2 as c from t", "The column c must be a scalar or a vector, but it is a PAIR."),
    ("select dict(`a`b, 1 2) as c from t", "The column c must be a scalar or a vector, but it is a DICTIONARY."),
    ("select table(1 2 3 4 as b) as c from t", "The column c must be a scalar or a vector, but it is a TABLE."),
    ("select matrix(1 2, 3 4) as c from t", "The column c must be a scalar or a vector, but it is a MATRIX."),
    ("select 1:2 as c from t context by sym", "The column c must be a scalar or a vector, but it is a PAIR."),
    ("select 1 2 3 as c from t", "The column c has 3 rows but the result has 4"),
])
def test_a_select_column_that_is_no_column_is_named_with_its_form(session, script, message):
    with pytest.raises(Exception, match=re.escape(message)):
        session.exec(script)
