"""The engine's built-in library reached from Python: module attributes and
queries over uploaded pandas frames."""
import math

import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


@pytest.fixture
def s():
    return m.Session()


def test_statistics_skip_nulls_and_use_sample_definitions():
    x = np.array([1.0, np.nan, 2.0, 3.0, 4.0])
    assert math.isclose(float(str(m._std(x))), pd.Series(x).std())
    assert math.isclose(float(str(m._skew(np.array([1.0, 2, 3, 10])))), 1.0182337649086284)


def test_moving_average_matches_pandas_where_the_window_is_full(s):
    x = np.random.default_rng(3).random(50)
    got = s.exec("mavg(x, 5)", {"x": x}).to_numpy()
    want = pd.Series(x).rolling(5).mean().to_numpy()
    assert np.allclose(got[4:], want[4:])


def test_group_by_over_an_uploaded_frame(s):
    frame = pd.DataFrame({"sym": ["A", "B", "A"], "qty": [1, 2, 3]})
    r = s.exec("select sum(qty) as total from t group by sym", {"t": frame})
    assert str(r).split() == ["sym", "total", "---", "-----", "A", "4", "B", "2"]


def test_bond_duration_through_the_attribute():
    d = m._bondDuration(np.datetime64("2024-01-01"), np.datetime64("2027-01-01"), 0.05, 0.05, 1)
    assert math.isclose(float(str(d)), 2.859410430839002)
