"""Generalised linear models against statsmodels' GLM on fixed-seed data."""
import numpy as np
import pytest
import statsmodels.api as sm

import _ziraduzuz as m


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


RNG = np.random.default_rng(31)
N = 200
X = RNG.normal(size=(N, 3)) * np.array([1.0, 0.5, 2.0])
ETA = 0.3 + X @ np.array([0.4, -0.6, 0.1])
DATA = {
    "gaussian": (ETA + RNG.normal(size=N), sm.families.Gaussian()),
    "binomial": ((RNG.random(N) < 1 / (1 + np.exp(-ETA))).astype(float), sm.families.Binomial()),
    "poisson": (RNG.poisson(np.exp(ETA)).astype(float), sm.families.Poisson()),
    "gamma": (RNG.gamma(2.0, 1 / (2.0 * (2.0 + 0.1 * ETA))), sm.families.Gamma()),
}


def out(r):
    return {k: (v.to_numpy() if hasattr(v, "to_numpy") else v.to_python()) for k, v in r.to_dict().items()}


# Gamma through the origin with the inverse link leaves the family's domain (negative means).
@pytest.mark.parametrize("family,intercept", [(f, i) for f in DATA for i in (True, False) if (f, i) != ("gamma", False)])
def test_glm_matches_statsmodels(family, intercept):
    y, peer_family = DATA[family]
    exog = sm.add_constant(X) if intercept else X
    fit = sm.GLM(y, exog, family=peer_family).fit(tol=1e-12)
    r = out(m._glm(y, X, family, intercept))
    assert r["converged"]
    np.testing.assert_allclose(r["beta"], fit.params, rtol=1e-6, atol=1e-9)
    np.testing.assert_allclose(r["stdError"], fit.bse, rtol=1e-6)
    np.testing.assert_allclose(r["pValue"], fit.pvalues, rtol=1e-5, atol=1e-12)
    assert r["deviance"] == pytest.approx(fit.deviance, rel=1e-8)
    model = m._glm(y, X, family, intercept)
    np.testing.assert_allclose(m._predict(model, X).to_numpy(), fit.predict(exog), rtol=1e-6)


@pytest.mark.parametrize("args,message", [
    ((DATA["gaussian"][0], X, "cauchy"), 'glm: family must be "gaussian"'),
    ((DATA["gaussian"][0], X, "poisson"), "glm: Y must not be negative for the poisson family"),
    ((DATA["gaussian"][0], X, "binomial"), r"glm: Y must lie in \[0, 1\] for the binomial family"),
    ((DATA["gaussian"][0][:5], X), "glm: X and Y must have the same number of rows"),
    ((DATA["gaussian"][0], np.column_stack([X[:, 0], X[:, 0]])), "glm: the regressors are collinear"),
])
def test_bad_input_is_refused(args, message):
    with pytest.raises(Exception, match=message):
        m._glm(*args)
