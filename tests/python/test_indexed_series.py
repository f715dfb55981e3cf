"""Indexed series and matrices: the mark is set only over strictly increasing
row labels, survives copies, and is dropped when the row labels change."""
import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m


@pytest.fixture(scope="module")
def s():
    m.pn_init([])
    return m.Session()


def test_indexed_series_holds_its_values_by_label(s):
    idx = pd.date_range("2024-01-01", periods=6, freq="D").to_numpy()
    values = np.array([1.5, np.nan, -2.0, 1e300, 0.0, 3.0])
    s.exec("ser = indexedSeries(idx, v)", {"idx": idx, "v": values})
    assert s.exec("isIndexedSeries(ser)") and not s.exec("isIndexedMatrix(ser)")
    assert s.exec("shape(ser)").to_list() == [6, 1]
    np.testing.assert_array_equal(np.array(s.exec("flatten(ser)").to_list(), dtype=float).ravel(), values)
    # a copy keeps the mark
    assert s.exec("ser2 = ser; isIndexedSeries(ser2)")


@pytest.mark.parametrize("script, want", [
    ("isIndexedSeries(1 2 3)", False),
    ("isIndexedMatrix(matrix(1 2, 3 4))", False),
    ("m = matrix(1 2, 3 4); m.rename!(2 5, `a`b); setIndexedMatrix!(m); isIndexedMatrix(m)", True),
    ("m = matrix(1 2, 3 4); m.rename!(2 5, `a`b); setIndexedMatrix!(m); isIndexedSeries(m)", False),
    ("m = matrix(1 2 3); m.rename!(`a`b`c, `v); setIndexedSeries!(m); isIndexedSeries(m)", True),
    # new row labels drop the mark: they have not been checked
    ("m = matrix(1 2 3); m.rename!(`a`b`c, `v); setIndexedSeries!(m); m.rename!(`c`b`a, `v); isIndexedSeries(m)",
     False),
    ("isIndexedSeries(indexedSeries(`a`b`c, 1 2 3))", True),
])
def test_marks(s, script, want):
    assert s.exec(script) == want


@pytest.mark.parametrize("script, message", [
    ("indexedSeries(3 2 1, 1 2 3)", "index must be strictly increasing"),
    ("indexedSeries(1 1 2, 1 2 3)", "index must be strictly increasing"),
    ("indexedSeries(1 NULL 2, 1 2 3)", "index must not hold nulls"),
    ("indexedSeries(1 2, 1 2 3)", "index and value must have the same length"),
    ("indexedSeries(1 2, matrix(1 2, 3 4))", "value must be a vector"),
    ("setIndexedSeries!(1 2 3)", "X must be a matrix"),
    ("setIndexedSeries!(matrix(1 2, 3 4))", "X must have one column"),
    ("setIndexedSeries!(matrix(1 2))", "the row labels of X must be a vector"),
    ("m = matrix(1 2, 3 4); m.rename!(5 2, `a`b); setIndexedMatrix!(m)",
     "the row labels of X must be strictly increasing"),
    ("m = matrix(1 2, 3 4); m.rename!(1 2, `b`a); setIndexedMatrix!(m)",
     "the column labels of X must be strictly increasing"),
])
def test_errors(s, script, message):
    with pytest.raises(Exception, match=message.replace("!", "\\!")):
        s.exec(script)


@pytest.mark.parametrize("seed", range(3))
@pytest.mark.parametrize("op, pandas_op", [("+", "add"), ("-", "sub"), ("*", "mul"), ("/", "truediv")])
def test_series_arithmetic_aligns_by_label_like_pandas(s, seed, op, pandas_op):
    rng = np.random.default_rng(seed)
    ia = np.sort(rng.choice(np.arange(40), 25, replace=False)).astype(np.int64)
    ib = np.sort(rng.choice(np.arange(40), 18, replace=False)).astype(np.int64)
    va, vb = rng.normal(0, 1e6, 25), rng.normal(0, 1, 18)
    va[rng.random(25) < 0.2] = np.nan
    got = s.exec(f"r = indexedSeries(ia, va) {op} indexedSeries(ib, vb); r", {"ia": ia, "va": va, "ib": ib, "vb": vb})
    want = getattr(pd.Series(va, index=ia), pandas_op)(pd.Series(vb, index=ib))
    assert s.exec("isIndexedSeries(r)")
    assert s.exec("shape(r)").to_list() == [len(want), 1]
    np.testing.assert_allclose(np.array(s.exec("flatten(r)").to_list(), dtype=float).ravel(), want.to_numpy(), rtol=1e-15,
                               equal_nan=True)


def test_matrix_arithmetic_aligns_rows_and_columns_like_pandas(s):
    a = pd.DataFrame([[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]], index=[1, 3, 5], columns=["x", "z"])
    b = pd.DataFrame([[10.0, 20.0], [30.0, 40.0]], index=[3, 4], columns=["x", "y"])
    s.exec("A = matrix(1.0 3.0 5.0, 2.0 4.0 6.0); A.rename!(1 3 5, `x`z); setIndexedMatrix!(A)")
    s.exec("B = matrix(10.0 30.0, 20.0 40.0); B.rename!(3 4, `x`y); setIndexedMatrix!(B)")
    want = a.add(b)
    assert s.exec("isIndexedMatrix(A + B)")
    assert s.exec("shape(A + B)").to_list() == list(want.shape)
    got = np.array(s.exec("flatten(A + B)").to_list(), dtype=float).ravel()
    np.testing.assert_array_equal(got, want.to_numpy().flatten())
    # an operand that is not indexed keeps the plain rule: same shape, the indexed one's labels
    assert s.exec("isIndexedMatrix(A + matrix(1 1 1, 2 2 2))")
    with pytest.raises(Exception, match="same dimensions"):
        s.exec("A + matrix(1 1, 2 2)")
