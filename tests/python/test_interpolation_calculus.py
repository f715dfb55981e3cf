"""Interpolation, polynomials, quadrature and differentiation against SciPy/NumPy."""
import numpy as np
import pytest
import scipy.integrate as si
import scipy.interpolate as sp

import _ziraduzuz as m


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


RNG = np.random.default_rng(8)
X = np.cumsum(RNG.uniform(0.1, 2.0, 12))
Y = np.sin(X) * 1e3 + RNG.normal(size=12)
AT = np.concatenate([np.linspace(X[0] - 1, X[-1] + 1, 57), X])


def arr(v):
    return v.to_numpy() if hasattr(v, "to_numpy") else v.to_python()


def close(a, b, rtol=1e-9):
    b = np.asarray(b, float)
    np.testing.assert_allclose(np.asarray(a, float), b, rtol=rtol, atol=rtol * max(np.abs(b).max(), 1))


@pytest.mark.parametrize("n,bc,extra,peer_bc", [
    (12, "not-a-knot", (), "not-a-knot"),
    (12, "natural", (), "natural"),
    (12, "clamped", (np.array([0.5, -2.0]),), ((1, 0.5), (1, -2.0))),
    (4, "not-a-knot", (), "not-a-knot"),
    (3, "not-a-knot", (), "not-a-knot"),
    (2, "natural", (), "natural"),
])
def test_cubic_spline_matches_scipy(n, bc, extra, peer_bc):
    model = m._cubicSpline(X[:n], Y[:n], bc, *extra)
    want = sp.CubicSpline(X[:n], Y[:n], bc_type=peer_bc)
    close(arr(m._cubicSplinePredict(model, AT)), want(AT))
    close(arr(m._predict(model, AT)), want(AT))
    if n > 3:
        close(arr(model.to_dict()["c"]), want.c)


def test_polynomial_interpolation_and_linear_fit():
    x, y = X[:7], Y[:7]
    close(arr(m._kroghInterpolate(x, y, AT[:20])), sp.krogh_interpolate(x, y, AT[:20]), rtol=1e-7)
    close(arr(m._predict(m._kroghInterpolateFit(x, y), AT[:20])), sp.krogh_interpolate(x, y, AT[:20]), rtol=1e-7)
    close(m._neville(x, y, 3.3).to_python(), sp.BarycentricInterpolator(x, y)(3.3), rtol=1e-7)
    dd = arr(m._dividedDifference(x[:3], y[:3]))
    close(dd, [y[0], (y[1] - y[0]) / (x[1] - x[0]),
               ((y[2] - y[1]) / (x[2] - x[1]) - (y[1] - y[0]) / (x[1] - x[0])) / (x[2] - x[0])])
    order = RNG.permutation(12)
    lin = m._linearInterpolateFit(X[order], Y[order])
    want = sp.interp1d(X, Y, bounds_error=False)(AT)
    got = arr(m._predict(lin, AT))
    close(got[~np.isnan(want)], want[~np.isnan(want)])
    assert np.array_equal(np.isnan(got), np.isnan(want))
    ext = m._linearInterpolateFit(X, Y, "extrapolate", True)
    close(arr(m._predict(ext, AT)), sp.interp1d(X, Y, fill_value="extrapolate")(AT))
    close(arr(m._predict(m._linearInterpolateFit(X, Y, -1.0), AT)),
          sp.interp1d(X, Y, bounds_error=False, fill_value=-1.0)(AT))
    c = np.array([1.5, -2.0, 0.25, 3.0])
    close(arr(m._polynomial(AT, c)), np.polynomial.polynomial.polyval(AT, c))
    close(arr(m._poly1d(c, AT)), np.poly1d(c)(AT))


def test_rdp_keeps_the_corners():
    pts = np.array([[0.0, 0], [1, 0.05], [2, -0.05], [3, 0], [3.02, 1], [3, 2], [4, 2]])
    kept = arr(m._rdp(pts, 0.1))
    close(kept, pts[[0, 3, 5, 6]])
    close(arr(m._rdp(pts, 0.0)), pts[[0, 1, 2, 3, 4, 5, 6]])


@pytest.mark.parametrize("script,peer", [
    ("integral(def(x) { return exp(-x * x) }, -1.0, 2.0)", si.quad(lambda x: np.exp(-x * x), -1, 2)[0]),
    ("integral(def(x) { return sin(x) * x }, 3.0, 0.0)", -si.quad(lambda x: np.sin(x) * x, 0, 3)[0]),
    ("integral(def(x) { return exp(-x * x) }, 0.0, \"inf\")", np.sqrt(np.pi) / 2),
    ("integral(def(x) { return 1.0 / (1.0 + x * x) }, \"-inf\", \"inf\")", np.pi),
    ("integral(def(x) { return exp(x) }, \"-inf\", 1.0)", np.e),
    ("derivative(def(x) { return sin(x) * 1000.0 }, 0.7)", np.cos(0.7) * 1000),
    ("derivative(def(x) { return pow(x, 3) }, 2.0, 2)", 12.0),
])
def test_quadrature_and_differentiation(script, peer):
    got = m.Session().exec(script).to_python()
    assert got == pytest.approx(peer, rel=1e-6 if "derivative" in script else 1e-10)


@pytest.mark.parametrize("name,args,message", [
    ("cubicSpline", (np.array([1.0, 1, 2]), np.ones(3)), "cubicSpline: X must be strictly increasing"),
    ("cubicSpline", (X, Y[:5]), "cubicSpline: X and Y must have the same length"),
    ("cubicSpline", (X, Y, "clamped"), "cubicSpline: derivatives must be given"),
    ("kroghInterpolate", (np.array([1.0, 1]), np.ones(2), 1.0), "kroghInterpolate: X must not repeat a value"),
    ("predict", (m.Dictionary.from_dict({"a": 1}) if hasattr(m.Dictionary, "from_dict") else 1, X),
     "predict: model must be a dictionary returned by a fit"),
    ("rdp", (X, 0.1), "rdp: points must be a matrix"),
])
def test_bad_input_is_refused(name, args, message):
    with pytest.raises(Exception, match=message):
        getattr(m, "_" + name)(*args)


def test_integrand_must_answer_a_scalar():
    with pytest.raises(Exception, match="integral: func must return a numeric scalar"):
        m.Session().exec("integral(def(x) { return [x, x] }, 0.0, 1.0)")
