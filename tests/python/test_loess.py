"""loess against statsmodels' lowess on random data with outliers."""
import numpy as np
import pytest
from statsmodels.nonparametric.smoothers_lowess import lowess

import _ziraduzuz as m


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


@pytest.mark.parametrize("seed,n,frac,it,scale", [
    (1, 200, 2 / 3, 3, 1.0),
    (2, 500, 0.2, 0, 1e-6),
    (3, 300, 0.35, 2, 1e6),
    (4, 50, 0.1, 5, 1.0),
    (5, 120, 1.0, 1, 1.0),
])
def test_loess_matches_lowess(seed, n, frac, it, scale):
    rng = np.random.default_rng(seed)
    x = rng.uniform(-5, 5, n) * scale
    y = np.sin(x / scale) + 0.3 * rng.standard_normal(n)
    y[rng.choice(n, n // 20, replace=False)] += 8  # outliers for the robust passes
    want = lowess(y, x, frac=frac, it=it, delta=0.0, return_sorted=False)
    got = m._loess(x, y, frac, it).to_numpy()
    np.testing.assert_allclose(got, want, rtol=1e-9, atol=1e-12)


def test_loess_defaults_and_a_straight_line():
    x = np.linspace(0, 1, 40)[::-1]
    np.testing.assert_allclose(m._loess(x, 3 * x - 1).to_numpy(), 3 * x - 1, atol=1e-12)


@pytest.mark.parametrize("args,message", [
    ((np.arange(5.0), np.arange(4.0)), "same length"),
    ((np.arange(5.0), np.arange(5.0), 0.0), r"frac must be in \(0, 1\]"),
    ((np.arange(5.0), np.arange(5.0), 0.5, -1), "it must not be negative"),
])
def test_loess_rejects_bad_input(args, message):
    with pytest.raises(Exception, match=message):
        m._loess(*args)
