"""B-splines against scipy.interpolate, and piecewise linear fits against a
global search over breakpoints with NumPy least squares."""
import numpy as np
import pytest
from scipy import interpolate, optimize

import _ziraduzuz as m


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


RNG = np.random.default_rng(5)


def tck_of(v):
    t, c, k = v.to_list()
    return np.asarray(t.to_numpy() if hasattr(t, "to_numpy") else t), \
        np.asarray(c.to_numpy() if hasattr(c, "to_numpy") else c), int(k)


def as_array(v):
    return np.asarray(v.to_numpy() if hasattr(v, "to_numpy") else v.to_python(), dtype=float)


@pytest.mark.parametrize("k", [1, 2, 3, 4, 5])
@pytest.mark.parametrize("scale", [1.0, 1e-6, 1e7])
def test_interpolating_spline_matches_scipy(k, scale):
    x = np.cumsum(RNG.uniform(0.1, 1.0, 30)) * scale
    y = np.sin(x / scale) * 1e3 + RNG.normal(size=30)
    t, c, kk = tck_of(m._splrep(x, y, None, k))
    want = interpolate.splrep(x, y, k=k, s=0)
    assert kk == k
    np.testing.assert_allclose(t, want[0], rtol=1e-14)
    np.testing.assert_allclose(c, want[1], rtol=1e-8, atol=1e-8 * np.abs(y).max())
    xs = np.linspace(x[0] - scale, x[-1] + scale, 101)
    for der in range(k):
        got = as_array(m._splev(xs, m._splrep(x, y, None, k), der))
        np.testing.assert_allclose(got, interpolate.splev(xs, want, der=der), rtol=1e-7,
                                   atol=1e-7 * np.abs(interpolate.splev(xs, want, der=der)).max())


def test_least_squares_spline_on_given_knots_matches_scipy():
    x = np.sort(RNG.uniform(0, 10, 200))
    y = np.cos(x) + RNG.normal(scale=0.1, size=200)
    w = RNG.uniform(0.5, 2.0, 200)
    knots = np.linspace(1, 9, 7)
    got = tck_of(m._splrep(x, y, w, 3, knots))
    want = interpolate.splrep(x, y, w=w, k=3, t=knots)
    np.testing.assert_allclose(got[0], want[0], rtol=1e-14)
    np.testing.assert_allclose(got[1], want[1], rtol=1e-8, atol=1e-10)


@pytest.mark.parametrize("ext", [0, 1, 3])
def test_extrapolation_modes_and_nulls(ext):
    x = np.arange(10.0)
    y = x ** 2
    tck = m._splrep(x, y)
    xs = np.array([-2.0, 0.5, np.nan, 12.0])
    got = as_array(m._splev(xs, tck, 0, ext))
    want = interpolate.splev(xs[[0, 1, 3]], interpolate.splrep(x, y), ext=ext)
    np.testing.assert_allclose(got[[0, 1, 3]], want, rtol=1e-10, atol=1e-12)
    assert np.isnan(got[2])
    with pytest.raises(Exception, match="splev: x holds a value outside the spline's interval"):
        m._splev(xs[[0]], tck, 0, 2)


def test_spline_is_splev_of_splrep():
    x = np.cumsum(RNG.uniform(0.5, 1.5, 20))
    y = RNG.normal(size=20)
    xs = np.linspace(x[0], x[-1], 50)
    np.testing.assert_allclose(as_array(m._spline(x, y, xs, 2)),
                               interpolate.splev(xs, interpolate.splrep(x, y, k=2)), rtol=1e-8, atol=1e-10)


@pytest.mark.parametrize("call,message", [
    (lambda: m._splrep(np.array([0.0, 2.0, 1.0, 3.0, 4.0]), np.ones(5)), "splrep: x must be strictly increasing"),
    (lambda: m._splrep(np.arange(3.0), np.ones(3)), "splrep: there must be more points than the degree k"),
    (lambda: m._splrep(np.arange(6.0), np.ones(5)), "splrep: x and y must have the same length"),
    (lambda: m._splrep(np.arange(6.0), np.ones(6), np.ones(6)),
     "splrep: weights apply to least-squares fits: give the interior knots t"),
    (lambda: m._splrep(np.arange(6.0), np.ones(6), None, 6), "splrep: k must be an integer from 1 to 5"),
    (lambda: m._splrep(np.arange(9.0), np.ones(9), None, 3, np.array([4.0, 20.0])),
     "splrep: interior knots must lie strictly inside the range of x"),
    (lambda: m._splev(np.ones(2), m._splrep(np.arange(6.0), np.ones(6)), 0, 7), "splev: ext must be 0, 1, 2 or 3"),
    (lambda: m._splev(np.ones(2), [1.0, 2.0]), "splev: tck must be a tuple"),
])
def test_spline_errors(call, message):
    with pytest.raises(Exception, match=message):
        call()


def pwl_ssr(inner, x, y, lo, hi):
    b = np.concatenate([[lo], np.sort(inner), [hi]])
    A = np.column_stack([np.ones_like(x), x - b[0]] + [np.maximum(x - bi, 0) for bi in b[1:-1]])
    beta, *_ = np.linalg.lstsq(A, y, rcond=None)
    return ((A @ beta - y) ** 2).sum()


@pytest.mark.parametrize("seed", [0, 1, 2])
@pytest.mark.parametrize("segments,true_breaks", [(2, [4.0]), (3, [3.0, 7.0]), (4, [2.0, 5.0, 8.0])])
def test_piecewise_linear_fit_finds_the_best_breaks(segments, true_breaks, seed):
    # Own generator per case: the data must not depend on which tests ran before in the process.
    rng = np.random.default_rng([seed, segments])
    x = np.sort(rng.uniform(0, 10, 300))
    # Slopes alternate in sign, so every true break is a clear kink the data can locate.
    slopes = np.where(np.arange(segments) % 2 == 0, 2.0, -2.0) * rng.choice([-1.0, 1.0]) * rng.uniform(0.5, 1.5, segments)
    y = np.zeros_like(x)
    edges = [0.0] + true_breaks + [10.0]
    level = 1.0
    for i in range(segments):
        mask = (x >= edges[i]) & (x <= edges[i + 1])
        y[mask] = level + slopes[i] * (x[mask] - edges[i])
        level += slopes[i] * (edges[i + 1] - edges[i])
    y += rng.normal(scale=0.05, size=x.size)
    model = m._piecewiseLinFit(x, y, segments)
    got = {k: (v.to_numpy() if hasattr(v, "to_numpy") else v.to_python()) for k, v in model.to_dict().items()}
    ref = optimize.differential_evolution(pwl_ssr, [(x[0], x[-1])] * (segments - 1), args=(x, y, x[0], x[-1]),
                                          seed=1, tol=1e-12, polish=True)
    assert got["ssr"] <= ref.fun * (1 + 1e-6) + 1e-12
    np.testing.assert_allclose(got["breaks"][1:-1], np.sort(ref.x), atol=1e-3)
    np.testing.assert_allclose(got["breaks"][1:-1], true_breaks, atol=0.1)
    xs = np.array([0.5, 5.0, np.nan, 9.5])
    pred = as_array(m._pwlfPredict(model, xs))
    b = got["breaks"]
    A = np.column_stack([np.ones(4), xs - b[0]] + [np.maximum(xs - bi, 0) for bi in b[1:-1]])
    np.testing.assert_allclose(pred[[0, 1, 3]], (A @ got["beta"])[[0, 1, 3]], rtol=1e-12)
    assert np.isnan(pred[2])
    np.testing.assert_allclose(as_array(m._predict(model, xs))[[0, 1, 3]], pred[[0, 1, 3]], rtol=1e-15)
    # slopes and intercepts describe the same lines
    for i in range(segments):
        mid = 0.5 * (b[i] + b[i + 1])
        line = got["intercepts"][i] + got["slopes"][i] * mid
        assert line == pytest.approx(float(as_array(m._pwlfPredict(model, np.array([mid])))[0]), rel=1e-9)


@pytest.mark.parametrize("call,message", [
    (lambda: m._piecewiseLinFit(np.ones(5), np.ones(5), 2), "piecewiseLinFit: X must hold more distinct values"),
    (lambda: m._piecewiseLinFit(np.arange(5.0), np.ones(4), 2), "piecewiseLinFit: X and Y must have the same length"),
    (lambda: m._piecewiseLinFit(np.arange(5.0), np.ones(5), 0), "piecewiseLinFit: numSegments must be an integer"),
    (lambda: m._pwlfPredict(m._dict(["modelName"], ["glm"]), np.ones(2)),
     "pwlfPredict: model must be a piecewiseLinFit model"),
])
def test_piecewise_linear_errors(call, message):
    with pytest.raises(Exception, match=message):
        call()
