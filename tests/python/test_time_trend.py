"""linearTimeTrend against numpy.polyfit over each moving window."""
import numpy as np
import pytest

import _ziraduzuz as m


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


def arr(v):
    return np.asarray(v.to_numpy() if hasattr(v, "to_numpy") else v.to_python(), float)


def peer(x, w):
    inter, slope = np.full(len(x), np.nan), np.full(len(x), np.nan)
    for end in range(w - 1, len(x)):
        y = x[end - w + 1:end + 1]
        ok = ~np.isnan(y)
        if ok.sum() >= 2:
            slope[end], inter[end] = np.polyfit(np.arange(w)[ok], y[ok], 1)
    return inter, slope


RNG = np.random.default_rng(5)
WALK = np.cumsum(RNG.normal(size=40)) * 1e4 + 1e7
HOLES = WALK.copy()
HOLES[[3, 4, 5, 6, 11, 30]] = np.nan


@pytest.mark.parametrize("x,w", [(WALK, 5), (WALK, 2), (HOLES, 3), (HOLES, 8), (WALK[:4], 6)])
def test_linear_time_trend_matches_polyfit(x, w):
    got = m._linearTimeTrend(x, w)
    want_i, want_s = peer(x, w)
    for key, want in (("intercept", want_i), ("slope", want_s)):
        v = arr(got[key])
        np.testing.assert_array_equal(np.isnan(v), np.isnan(want))
        ok = ~np.isnan(want)
        np.testing.assert_allclose(v[ok], want[ok], rtol=1e-9, atol=1e-9 * np.abs(x[~np.isnan(x)]).max())


def test_linear_time_trend_refuses_a_window_below_two():
    with pytest.raises(Exception, match="window must be at least 2"):
        m._linearTimeTrend([1.0, 2.0], 1)
