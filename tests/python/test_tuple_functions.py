"""member, memberModify!, appendTuple!, subtuple and asis on tuples,
dictionaries, tables and array vectors, and byRow / byColumn against
pandas DataFrame.apply by row and by column."""
import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m


@pytest.fixture(scope="module")
def s():
    m.pn_init([])
    return m.Session()


@pytest.mark.parametrize("script, want", [
    ("member(dict(`a`b, 1 2), `b)", 2),
    ("member(dict(`a`b, 1 2), `b`a`z)", [2, 1, None]),
    ("member([dict(`a`b, 1 2), dict(`a`b, 3 4)], `a)", [1, 3]),
    ("member(table(1 2 as x, 3 4 as y), `y)", [3, 4]),
    ("member([table(1 2 as x), table(5 6 as x)], `x)[1]", [5, 6]),
])
def test_member(s, script, want):
    got = s.exec(script)
    assert (got.to_list() if hasattr(got, "to_list") else got) == want


def test_member_modify_and_append_tuple(s):
    got = s.exec("t = [1 2, 3 4 5, 6]; memberModify!(t, append!, 0 1, 9); t")
    assert [v.to_list() if hasattr(v, "to_list") else v for v in got] == [[1, 2, 9], [3, 4, 5, 9], 6]
    got = s.exec("d = dict(`a`b, [1 2, 3 4]); memberModify!(d, add, `b, 10); d[`b]")
    assert got.to_list() == [13, 14]
    assert s.exec("t = (1, 2); appendTuple!(t, (3, 4 5)); size(t)") == 4
    assert s.exec("t = (1, 2); appendTuple!(t, (3, 4 5), true); size(t)") == 3
    assert s.exec("t = (1, 2); appendTuple!(t, (3, 4 5), true); size(t[2])") == 2


def test_subtuple_and_asis(s):
    got = s.exec("subtuple([1 2 3 4, 5 6, 7 8 9], 1:3)")
    assert [v.to_list() for v in got] == [[2, 3], [6], [8, 9]]
    got = s.exec("subtuple(arrayVector(4 6 9, 1 2 3 4 5 6 7 8 9), 0:2)")
    assert [list(v) for v in got.to_list()] == [[1, 2], [5, 6], [7, 8]]
    assert s.exec("x = 1 2 3; y = asis(x); y").to_list() == [1, 2, 3]


@pytest.mark.parametrize("func, oracle", [
    ("sum", lambda d, axis: d.sum(axis=axis, min_count=1)),
    ("max", lambda d, axis: d.max(axis=axis)),
    ("def (x) { return x - avg(x) }", lambda d, axis: d.sub(d.mean(axis=axis), axis=1 - axis)),
    # cumsum carries the sum over nulls
    ("cumsum", lambda d, axis: d.apply(lambda v: v.cumsum().ffill(), axis=axis)),
])
@pytest.mark.parametrize("by", ["byRow", "byColumn"])
def test_by_row_and_by_column_agree_with_apply(s, func, oracle, by):
    rng = np.random.default_rng(21)
    x = rng.normal(0, 1e3, (15, 6))
    x[rng.random(x.shape) < 0.15] = np.nan
    got = np.asarray(s.exec(f"{by}({func}, x)", {"x": x}).to_numpy(), dtype=float)
    want = oracle(pd.DataFrame(x), 1 if by == "byRow" else 0).to_numpy()
    np.testing.assert_allclose(got, want, rtol=1e-12, equal_nan=True)


def test_by_row_on_array_vectors_and_by_column_on_tables(s):
    assert s.exec("byRow(sum, arrayVector(2 5, 1 2 3 4 5))").to_list() == [3, 12]
    got = s.exec("byRow(cumsum, arrayVector(2 5, 1 2 3 4 5))")
    assert [list(v) for v in got.to_list()] == [[1, 3], [3, 7, 12]]
    assert s.exec("byColumn(sum, table(1 2 as a, 3 4 as b))").to_list() == [3, 7]
    assert s.exec("byColumn(reverse, table(1 2 as a, 3 4 as b))").to_pandas().b.tolist() == [4, 3]


@pytest.mark.parametrize("script, message", [
    ("member(1, `a)", "obj must be a dictionary, a table or a tuple"),
    ("member(table(1 as a), `b)", 'keys: the column "b" does not exist'),
    ("memberModify!(1 2, add, 0)", "obj must be a tuple or a dictionary"),
    ("memberModify!((1, 2), 1, 0)", "func must be a function"),
    ("memberModify!((1, 2), add, 5, 1)", "index must be positions within the tuple"),
    ("memberModify!(dict(`a`b, 1 2), add, `z, 1)", "index: the key z does not exist"),
    ("appendTuple!(1 2, [3])", "X must be a tuple"),
    ("appendTuple!((1, 2), 3)", "Y must be a tuple"),
    ("subtuple([1 2], 1)", "range must be a pair of integers"),
    ("subtuple([1 2], 2:1)", "range must be a:b"),
    ("subtuple(1 2, 0:1)", "X must be a tuple of vectors or an array vector"),
    ("byRow(1, matrix(1 2, 3 4))", "The first argument must be a function"),
    ("byRow(sum, 1 2)", "X must be a matrix or an array vector"),
    ("byRow(def (x) { return 1 2 3 }, matrix(1 2, 3 4))", "func must return a scalar, or a vector"),
    ("byColumn(sum, 1 2)", "X must be a matrix or a table"),
])
def test_tuple_and_by_errors(s, script, message):
    with pytest.raises(Exception, match=message):
        s.exec(script)
