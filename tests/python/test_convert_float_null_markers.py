"""The lowest finite float64 and float32 are the engine's DOUBLE and FLOAT null markers: sent from NumPy, a list or
pandas they arrive as nulls on every road, as the integer minimums do, and every function then agrees with pandas
reading the same element as NaN."""
import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m

LO64 = np.finfo(np.float64).min
LO32 = np.finfo(np.float32).min


@pytest.fixture(scope="module")
def s():
    m.pn_init([])
    return m.Session()


def values(lo, n=37):
    # Long enough for the vectorised copy and its tail; the marker in both.
    v = np.arange(n, dtype=float) + 0.5
    v[[1, 20, n - 1]] = lo
    return v


ROADS = {
    "numpy": lambda v, dt: v.astype(dt),
    "numpy strided": lambda v, dt: np.repeat(v.astype(dt), 2)[::2],
    "list": lambda v, dt: [float(x) for x in v.astype(dt)],
    "list of numpy scalars": lambda v, dt: list(v.astype(dt)),
    "pandas": lambda v, dt: pd.Series(v.astype(dt)),
}


@pytest.mark.parametrize("dtype,lo", [(np.float64, LO64), (np.float32, LO32)], ids=["float64", "float32"])
@pytest.mark.parametrize("road", sorted(ROADS))
def test_the_lowest_float_arrives_as_a_null(s, road, dtype, lo):
    if road == "list" and dtype is np.float32:
        pytest.skip("Python floats are float64: the float32 lowest is an ordinary DOUBLE there")
    v = values(lo)
    s.exec("x = x", {"x": ROADS[road](v, dtype)})
    expected = pd.Series(np.where(v == lo, np.nan, v.astype(dtype)))
    assert s.exec("isNull(x)").to_list() == expected.isna().tolist()
    assert s.exec("hasNull(x)").to_python() is True
    assert s.exec("count(x)").to_python() == expected.count()
    assert s.exec("avg(x)").to_python() == pytest.approx(expected.mean(), rel=1e-6)
    assert s.exec("min(x)").to_python() == pytest.approx(expected.min())
    assert s.exec("isNull(x[1])").to_python() is True
    assert s.exec("sum(nullFill(x, 0.0) == 0.0)").to_python() == 3


def test_a_frame_column_holding_the_marker_groups_and_counts_it_as_a_null(s):
    frame = pd.DataFrame({"k": [1, 1, 2, 2], "a": [1.0, LO64, 2.0, 4.0],
                          "b": np.array([LO32, 3.0, 2.0, LO32], dtype=np.float32)})
    got = s.exec("select count(a) as ca, avg(a) as aa, count(b) as cb from t group by k", {"t": frame}).to_pandas()
    expected = frame.assign(a=frame.a.where(frame.a != LO64), b=frame.b.where(frame.b != LO32)).groupby("k")
    assert got.ca.tolist() == expected.a.count().tolist()
    assert got.aa.tolist() == expected.a.mean().tolist()
    assert got.cb.tolist() == expected.b.count().tolist()


def test_a_matrix_holding_the_marker_has_a_null(s):
    x = np.array([[1.0, LO64], [2.0, 3.0]])
    assert s.exec("hasNull(x)", {"x": x}).to_python() is True
    assert s.exec("count(x)", {"x": x}).to_python() == 3
