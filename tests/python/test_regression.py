"""Regressions against statsmodels and scikit-learn on fixed-seed data."""
import numpy as np
import pytest
import statsmodels.api as sm
from sklearn.linear_model import ElasticNet, Lasso, LogisticRegression, Ridge

import _ziraduzuz as m


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


RNG = np.random.default_rng(42)
N = 120
X = RNG.normal(size=(N, 4)) * np.array([1.0, 1e3, 1e-2, 5.0])
Y = 2.0 + X @ np.array([0.5, -1e-3, 30.0, 0.2]) + RNG.normal(size=N)
W = RNG.uniform(0.2, 3.0, N)
CLASS = (X[:, 0] + 0.5 * X[:, 3] + RNG.normal(size=N) > 0).astype(float)


def out(r):
    return {k: (v.to_numpy() if hasattr(v, "to_numpy") else v.to_python()) for k, v in r.to_dict().items()}


def close(a, b, rtol=1e-9):
    b = np.asarray(b, float)
    np.testing.assert_allclose(np.asarray(a, float), b, rtol=rtol, atol=rtol * max(np.abs(b).max(), 1e-12))


@pytest.mark.parametrize("weighted,intercept", [(False, True), (False, False), (True, True), (True, False)])
def test_ols_and_wls_match_statsmodels(weighted, intercept):
    exog = sm.add_constant(X) if intercept else X
    fit = (sm.WLS(Y, exog, weights=W) if weighted else sm.OLS(Y, exog)).fit()
    r = out(m._wls(Y, X, W, intercept) if weighted else m._olsEx(Y, X, intercept))
    close(r["beta"], fit.params)
    close(r["stdError"], fit.bse)
    close(r["tstat"], fit.tvalues)
    close(r["pValue"], fit.pvalues, rtol=1e-7)
    close(r["R2"], fit.rsquared)
    close(r["adjustedR2"], fit.rsquared_adj)
    close(r["fStat"], fit.fvalue)
    close(r["residuals"], Y - exog @ fit.params)
    close(m._predict(m._olsEx(Y, X, intercept), X).to_numpy(), exog @ m._olsEx(Y, X, intercept).to_dict()["beta"].to_numpy())
    close(m._residual(Y, X, fit.params, intercept).to_numpy(), Y - exog @ fit.params)


def sk_coef(model):
    return np.concatenate([np.ravel(model.intercept_), np.ravel(model.coef_)]) if model.fit_intercept else np.ravel(model.coef_)


@pytest.mark.parametrize("name,args,peer,rtol", [
    ("ridge", (3.0,), Ridge(alpha=3.0, solver="cholesky"), 1e-9),
    ("ridge", (0.5, False), Ridge(alpha=0.5, fit_intercept=False, solver="cholesky"), 1e-9),
    ("ridgeBasic", (0.5,), Ridge(alpha=0.5, fit_intercept=False, solver="cholesky"), 1e-9),
    ("lasso", (0.05, True, 100000, 1e-12), Lasso(alpha=0.05, tol=1e-12, max_iter=100000), 1e-6),
    ("lasso", (2.0, True, 100000, 1e-12), Lasso(alpha=2.0, tol=1e-12, max_iter=100000), 1e-6),
    ("lassoBasic", (0.05, 100000, 1e-12), Lasso(alpha=0.05, fit_intercept=False, tol=1e-12, max_iter=100000), 1e-6),
    ("elasticNet", (0.1, 0.3, True, 100000, 1e-12), ElasticNet(alpha=0.1, l1_ratio=0.3, tol=1e-12, max_iter=100000), 1e-6),
])
def test_penalised_regressions_match_scikit_learn(name, args, peer, rtol):
    # scale the large column so that coordinate descent is well conditioned, as one would
    x = X / X.std(axis=0)
    got = out(getattr(m, "_" + name)(Y, x, *args))["beta"]
    close(got, sk_coef(peer.fit(x, Y)), rtol=rtol)


@pytest.mark.parametrize("c,intercept", [(1.0, True), (0.05, True), (10.0, False)])
def test_logistic_regression_matches_scikit_learn(c, intercept):
    x = X / X.std(axis=0)
    peer = LogisticRegression(C=c, fit_intercept=intercept, tol=1e-12, max_iter=10000).fit(x, CLASS)
    model = m._logisticRegression(CLASS, x, intercept, c)
    close(out(model)["beta"], sk_coef(peer), rtol=1e-6)
    assert np.array_equal(m._predict(model, x).to_numpy(), peer.predict(x))


@pytest.mark.parametrize("name,args,message", [
    ("olsEx", (Y, X[:10]), "olsEx: X and Y must have the same number of rows"),
    ("olsEx", (Y, np.column_stack([X[:, 0], X[:, 0]])), "olsEx: the regressors are collinear"),
    ("olsEx", (np.array([1.0, np.nan, 2]), np.ones(3)), "olsEx: Y must not contain nulls"),
    ("wls", (Y, X, -W), "wls: W must hold positive weights"),
    ("ridge", (Y, X, -1.0), "ridge: alpha must not be negative"),
    ("elasticNet", (Y, X, 0.1, 1.5), r"elasticNet: l1Ratio must lie in \[0, 1\]"),
    ("logisticRegression", (Y, X), "logisticRegression: Y must hold the classes 0 and 1"),
    ("residual", (Y, X, np.ones(3)), "residual: params must hold 5 coefficients"),
])
def test_bad_input_is_refused(name, args, message):
    with pytest.raises(Exception, match=message):
        getattr(m, "_" + name)(*args)
