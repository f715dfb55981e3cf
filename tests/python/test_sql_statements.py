"""Updates and deletes as meta-code (sqlUpdate, sqlDelete) and as a function
(update!), checked against the same change made with pandas; column comments
(setColumnComment) shown by schema."""
import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m


@pytest.fixture(scope="module")
def s():
    m.pn_init([])
    return m.Session()


def frame(seed, n=200):
    rng = np.random.default_rng(seed)
    df = pd.DataFrame({
        "sym": rng.choice(["a", "b", "c"], n),
        "qty": rng.integers(-50, 50, n).astype(np.int64),
        "price": rng.normal(100, 1e6, n),
    })
    df.loc[rng.random(n) < 0.15, "price"] = np.nan
    return df


def same(got, want):
    got, want = got.reset_index(drop=True), want.reset_index(drop=True)
    assert list(got.columns) == list(want.columns)
    assert got["sym"].tolist() == want["sym"].tolist()
    assert got["qty"].tolist() == want["qty"].tolist()
    np.testing.assert_allclose(got["price"].to_numpy(float), want["price"].to_numpy(float), rtol=1e-15, equal_nan=True)


@pytest.mark.parametrize("seed", range(3))
def test_sql_update_runs_when_evaluated(s, seed):
    df = frame(seed)
    s.exec("t = select * from df", {"df": df})
    code = s.exec("u = sqlUpdate(t, sqlColAlias(parseExpr('price * 2'), `price), parseExpr('qty > 0')); u")
    assert str(code).startswith("< update")
    s.exec("eval(u)")
    want = df.copy()
    want.loc[want.qty > 0, "price"] *= 2
    same(s.exec("t").to_pandas(), want)


@pytest.mark.parametrize("seed", range(3))
def test_sql_update_by_context(s, seed):
    df = frame(seed)
    s.exec("t = select * from df", {"df": df})
    s.exec("eval(sqlUpdate(t, sqlColAlias(parseExpr('qty - max(qty)'), `qty), NULL, `sym))")
    want = df.copy()
    want["qty"] = want.qty - want.groupby("sym").qty.transform("max")
    same(s.exec("t").to_pandas(), want)


@pytest.mark.parametrize("seed", range(3))
def test_sql_delete_runs_when_evaluated(s, seed):
    df = frame(seed)
    s.exec("t = select * from df", {"df": df})
    s.exec("eval(sqlDelete(t, [parseExpr('sym == `a'), parseExpr('price > 100')]))")
    same(s.exec("t").to_pandas(), df[~((df.sym == "a") & (df.price > 100))])
    s.exec("eval(sqlDelete(t))")
    assert s.exec("rows(t)") == 0


@pytest.mark.parametrize("seed", range(3))
def test_update_in_place(s, seed):
    df = frame(seed)
    s.exec("t = select * from df", {"df": df})
    s.exec("update!(t, `price`qty, [parseExpr('price + qty'), parseExpr('qty * 3')], parseExpr('sym != `b'))")
    want = df.copy()
    rows = want.sym != "b"
    want.loc[rows, "price"] = want.price[rows] + want.qty[rows]
    want.loc[rows, "qty"] = want.qty[rows] * 3
    same(s.exec("t").to_pandas(), want)
    # plain values, without a filter
    s.exec("update!(t, `qty, 7)")
    assert set(s.exec("exec qty from t").to_list()) == {7}
    s.exec("update!(t, `qty`price, [seq(1, rows(t)), 0.5])")
    assert s.exec("exec qty from t").to_list() == list(range(1, len(df) + 1))


def test_update_adds_a_missing_column(s):
    s.exec("t = table(1 2 3 as a)")
    s.exec("update!(t, `b, parseExpr('a * 10'))")
    assert s.exec("exec b from t").to_list() == [10, 20, 30]


@pytest.mark.parametrize("script, message", [
    ("sqlUpdate(1, sqlColAlias(parseExpr('1'), `a))", "table must be a table or meta-code that names one"),
    ("sqlUpdate(table(1 as a), parseExpr('a + 1'))", "updates must be column aliases"),
    ("sqlDelete(table(1 as a), 1)", "where must be meta-code"),
    ("update!(1 2, `a, 1)", "table must be a table"),
    ("update!(table(1 2 as a), `a`b, [1])", "newValues must hold one value per column"),
    ("update!(table(1 2 as a), `a, 1 2 3)", "a new value must be meta-code, a scalar or a vector"),
    ("update!(table(1 2 as a), `z, 1)", "the table has no column z"),
    ("update!(table(1 2 as a), `a, 5, parseExpr('a > 1'))", "newValues must all be meta-code"),
])
def test_errors(s, script, message):
    with pytest.raises(Exception, match=message.replace("!", "\\!")):
        s.exec(script)


def test_column_comments_show_in_schema(s):
    s.exec("t = table(1 2 as id, 3.0 4.0 as px)")
    s.exec('setColumnComment(t, dict(["px"], ["price in USD"]))')
    assert s.exec("exec comment from schema(t)['colDefs']").to_list() == ["", "price in USD"]
    s.exec('setColumnComment(t, dict(`id`px, ["row id", ""]))')
    assert s.exec("exec comment from schema(t)['colDefs']").to_list() == ["row id", ""]
    with pytest.raises(Exception, match="the table has no column nope"):
        s.exec('setColumnComment(t, dict(["nope"], ["x"]))')
    with pytest.raises(Exception, match="colComments must be a dictionary"):
        s.exec('setColumnComment(t, "x")')
