"""nullFill, ifNull and nullFill! fill the nulls of a SYMBOL vector or column as they do a STRING one, and as
pandas' fillna fills the same column."""
import pandas as pd
import pytest

import _ziraduzuz as m


@pytest.fixture(scope="module")
def s():
    m.pn_init([])
    return m.Session()


VALUES = [["a", "", "b"], ["", "", ""], ["a", "b"], ["", "x", "", "", "y", ""]]


def frame(values):
    return pd.Series([v or None for v in values], dtype=object)


@pytest.mark.parametrize("values", VALUES, ids=str)
@pytest.mark.parametrize("kind", ["symbol", "string"])
@pytest.mark.parametrize("function", ["nullFill", "ifNull"])
def test_a_vector_with_a_scalar(s, values, kind, function):
    r = s.exec(f"r = {function}({kind}(x), 'NA'); [typestr(r), r]", {"x": values}).to_list()
    assert r[0] == f"{kind.upper()} VECTOR"
    assert r[1].to_list() == frame(values).fillna("NA").tolist()


@pytest.mark.parametrize("values", VALUES, ids=str)
def test_in_place_and_by_position(s, values):
    filled = s.exec("v = symbol(x); nullFill!(v, 'NA'); v", {"x": values}).to_list()
    assert filled == frame(values).fillna("NA").tolist()
    other = [f"o{i}" for i in range(len(values))]
    by_position = s.exec("nullFill(symbol(x), symbol(y))", {"x": values, "y": other}).to_list()
    assert by_position == frame(values).fillna(pd.Series(other)).tolist()
    assert s.exec("hasNull(v)").to_python() is False


def test_filling_with_a_null_leaves_the_nulls(s):
    assert s.exec("nullFill(symbol(['a', '', 'b']), '')").to_list() == ["a", "", "b"]
    assert s.exec("hasNull(nullFill(symbol(['a', '', 'b']), ''))").to_python() is True


def test_a_symbol_column_from_pandas_in_select_and_update(s):
    df = pd.DataFrame({"x": [1, 2, 3, 4, 5], "y": ["a", None, "b", None, "a"]})
    s.exec("t = x; 0", {"x": m.Table.from_pandas(df, types={"y": "SYMBOL"})})
    assert s.exec("exec typeString from schema(t).colDefs where name = `y").to_list() == ["SYMBOL"]
    expected = df["y"].fillna("NA").tolist()
    assert s.exec("select nullFill(y, 'NA') as y from t").to_pandas()["y"].tolist() == expected
    assert s.exec("select ifNull(y, 'NA') as y from t").to_pandas()["y"].tolist() == expected
    assert s.exec("select y from t").to_pandas()["y"].tolist()[1] in ("", None)
    s.exec("update t set y = nullFill(y, 'NA')")
    got = s.exec("select * from t").to_pandas()
    assert got["y"].tolist() == expected
    assert got["x"].tolist() == df["x"].tolist()
    assert s.exec("exec typeString from schema(t).colDefs where name = `y").to_list() == ["SYMBOL"]
