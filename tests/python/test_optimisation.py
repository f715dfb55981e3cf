"""Minimisers and root finding against scipy.optimize on fixed problems."""
import numpy as np
import pytest
import scipy.optimize as so

import _ziraduzuz as m


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


@pytest.fixture(scope="module")
def s():
    session = m.Session()
    session.exec("def rosen(p) { return 100.0 * square(p[1] - square(p[0])) + square(1.0 - p[0]) }")
    session.exec("def rosenGrad(p) { return [-400.0 * p[0] * (p[1] - square(p[0])) - 2.0 * (1.0 - p[0]), "
                 "200.0 * (p[1] - square(p[0]))] }")
    session.exec("def quad(p) { return square(p[0] - 3.0) + 10.0 * square(p[1] + 1.0) + p[0] * p[1] }")
    return session


def rosen(p):
    return 100.0 * (p[1] - p[0] ** 2) ** 2 + (1 - p[0]) ** 2


def quad(p):
    return (p[0] - 3) ** 2 + 10 * (p[1] + 1) ** 2 + p[0] * p[1]


def out(r):
    return {k: (v.to_numpy() if hasattr(v, "to_numpy") else v.to_python()) for k, v in r.to_dict().items()}


@pytest.mark.parametrize("script,peer,tol", [
    ("fminBFGS(rosen, [-1.2, 1.0])", lambda: np.ones(2), 1e-6),
    ("fminBFGS(rosen, [-1.2, 1.0], rosenGrad)", lambda: np.ones(2), 1e-6),
    ("fminBFGS(quad, [0.0, 0.0])", lambda: so.minimize(quad, [0, 0], method="BFGS", options={"gtol": 1e-10}).x, 1e-6),
    ("fminNCG(rosen, [-1.2, 1.0], rosenGrad)", lambda: np.ones(2), 1e-6),
    ("fminLBFGSB(rosen, [-1.2, 1.0])", lambda: np.ones(2), 1e-6),
    ("fminLBFGSB(rosen, [-1.2, 1.0], NULL, [0.0:0.5, -1.0:1.0])",
     lambda: so.minimize(rosen, [0, 0.5], method="L-BFGS-B", bounds=[(0, 0.5), (-1, 1)],
                         options={"ftol": 1e-15, "gtol": 1e-12}).x, 1e-6),
    ("fmin(rosen, [-1.2, 1.0])", lambda: np.ones(2), 1e-3),
    ("fminSLSQP(quad, [0.0, 0.0], def(p) { return p[0] + p[1] - 1.0 })",
     lambda: so.minimize(quad, [0, 0], method="SLSQP", constraints=[{"type": "eq", "fun": lambda p: p[0] + p[1] - 1}],
                         options={"ftol": 1e-14}).x, 1e-6),
    ("fminSLSQP(quad, [0.0, 0.0], NULL, def(p) { return -1.0 - p[0] - p[1] }, [-5.0:5.0, -5.0:5.0])",
     lambda: so.minimize(quad, [0, 0], method="SLSQP", bounds=[(-5, 5)] * 2,
                         constraints=[{"type": "ineq", "fun": lambda p: -1 - p[0] - p[1]}], options={"ftol": 1e-14}).x,
     1e-6),
])
def test_minimisers_reach_scipy_minimum(s, script, peer, tol):
    r = out(s.exec(script))
    np.testing.assert_allclose(r["xopt"], peer(), rtol=tol, atol=tol)
    assert r["warnFlag"] == 0 and r["fcalls"] > 0


def test_python_callable_objective_and_brute_and_brentq(s):
    f = m.FunctionDef(lambda p: float(((p.to_numpy() - np.array([3.0, -2.0])) ** 2).sum()) + 1.0)
    r = out(m._fminBFGS(f, np.zeros(2)))
    np.testing.assert_allclose(r["xopt"], [3, -2], atol=1e-6)
    assert r["fopt"] == pytest.approx(1.0)
    grid = s.exec("brute(quad, [-4.0:4.0, -4.0:4.0], 9, false)").to_numpy()
    want = so.brute(quad, [(-4, 4), (-4, 4)], Ns=9, finish=None)
    np.testing.assert_allclose(grid, want)
    np.testing.assert_allclose(s.exec("brute(quad, [-4.0:4.0, -4.0:4.0])").to_numpy(),
                               so.minimize(quad, [0, 0], method="BFGS").x, atol=1e-5)
    for script, fn, a, b in [("def(x) { return x * x - 2.0 }", lambda x: x * x - 2, 0, 2),
                             ("def(x) { return cos(x) - x }", lambda x: np.cos(x) - x, -1, 3),
                             ("def(x) { return exp(x) - 1e-8 }", lambda x: np.exp(x) - 1e-8, -30, 0)]:
        got = s.exec(f"brentq({script}, {a}, {b})").to_python()
        assert got == pytest.approx(so.brentq(fn, a, b), rel=1e-12, abs=1e-12)


@pytest.mark.parametrize("script,want", [
    # Rastrigin: many local minima around the global one at the origin
    ("differentialEvolution(def(p) { return 20.0 + sum(square(p) - 10.0 * cos(6.283185307179586 * p)) }, "
     "[-5.12:5.12, -5.12:5.12])", [0.0, 0.0]),
    ("differentialEvolution(quad, [-10.0:10.0, -10.0:10.0], 1000, 15, 0.01, 0.5:1.0, 0.7, 7)",
     so.minimize(quad, [0, 0], method="BFGS", options={"gtol": 1e-10}).x),
    ("differentialEvolution(rosen, [-2.0:2.0, -2.0:2.0], 2000, 15, 0.001, NULL, 0.9, 3)", [1.0, 1.0]),
])
def test_differential_evolution_finds_the_global_minimum(s, script, want):
    first, again = out(s.exec(script)), out(s.exec(script))
    np.testing.assert_allclose(first["xopt"], want, atol=1e-6)
    assert first["fcalls"] == again["fcalls"]  # a fixed seed repeats the run


@pytest.mark.parametrize("script,message", [
    ("fminBFGS(def(x) { return x }, [1.0, 2.0])", "fminBFGS: the objective must return a numeric scalar"),
    ("fminBFGS(1, [1.0])", "fminBFGS: func must be a function"),
    ("fmin(rosen, [])", "fmin: X0 must"),
    ("fminBFGS(rosen, [1.0, 2.0], def(x) { return 1.0 })", "fminBFGS: fprime must return a numeric vector of 2"),
    ("brentq(def(x) { return x * x + 1.0 }, 0, 2)", "brentq: f\\(a\\) and f\\(b\\) must have different signs"),
    ("fminLBFGSB(rosen, [0.0, 0.0], NULL, [1.0:0.0, 0.0:1.0])", "fminLBFGSB: a lower bound lies above its upper bound"),
    ("fminBFGS(def(x) { return undefinedThing(x) }, [1.0])", "undefinedThing"),
    ("differentialEvolution(rosen, [-1.0:1.0, NULL:1.0])", "differentialEvolution: each bound must be finite"),
    ("differentialEvolution(rosen, [-1.0:1.0, 0.0:1.0], 10, 15, 0.01, 0.5:3.0)",
     r"differentialEvolution: mutation must lie in \[0, 2\]"),
])
def test_bad_objectives_and_arguments_are_refused(s, script, message):
    with pytest.raises(Exception, match=message):
        s.exec(script)
