"""Regressions against statsmodels and scikit-learn on fixed-seed data."""
import numpy as np
import pytest
import statsmodels.api as sm
from sklearn.linear_model import ElasticNet, ElasticNetCV, Lasso, LassoCV, LogisticRegression, Ridge
from sklearn.model_selection import KFold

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
    ("lassoCV", (Y, X, 100, 1), "lassoCV: folds must be 2 to the number of rows"),
    ("lassoCV", (Y, X, 0), "lassoCV: nAlphas must be 1 to 100000"),
    ("elasticNetCV", (Y, X, np.array([0.5, 0.0])), r"elasticNetCV: l1Ratio must lie in \(0, 1\]"),
    ("saveModel", (Y, "/tmp/never.model"), "saveModel: model must be a model"),
    ("loadModel", ("/nonexistent/dir/model.bin",), "loadModel: cannot open"),
])
def test_bad_input_is_refused(name, args, message):
    with pytest.raises(Exception, match=message):
        getattr(m, "_" + name)(*args)


@pytest.mark.parametrize("name,args,peer", [
    ("lassoCV", (30, 5, True), LassoCV(alphas=30, cv=KFold(5))),
    ("lassoCV", (20, 4, False), LassoCV(alphas=20, cv=KFold(4), fit_intercept=False)),
    ("elasticNetCV", (0.5, 25, 3, True), ElasticNetCV(l1_ratio=0.5, alphas=25, cv=KFold(3))),
    ("elasticNetCV", (np.array([0.2, 0.7, 1.0]), 15, 5, True),
     ElasticNetCV(l1_ratio=[0.2, 0.7, 1.0], alphas=15, cv=KFold(5))),
])
def test_cross_validated_penalties_match_scikit_learn(name, args, peer):
    x = X / X.std(axis=0)
    y = Y + 3 * RNG_CV.normal(size=N)  # noisier, so that the best penalty is inside the grid
    peer.set_params(tol=1e-12, max_iter=100000).fit(x, y)
    model = getattr(m, "_" + name)(y, x, *args, 100000, 1e-12)
    r = out(model)
    close(r["alphas"], peer.alphas_ if peer.alphas_.ndim == 1 else peer.alphas_[list(np.atleast_1d(peer.l1_ratio)).index(peer.l1_ratio_)])
    close(r["alpha"], peer.alpha_)
    mse = peer.mse_path_ if peer.mse_path_.ndim == 2 else peer.mse_path_[list(np.atleast_1d(peer.l1_ratio)).index(peer.l1_ratio_)]
    close(r["msePath"], mse, 1e-6)
    close(r["beta"], sk_coef(peer), 1e-6)
    if name == "elasticNetCV":
        assert r["l1Ratio"] == peer.l1_ratio_
    close(m._predict(model, x).to_numpy(), peer.predict(x), 1e-6)


RNG_CV = np.random.default_rng(7)


@pytest.mark.parametrize("fit", [
    lambda: m._olsEx(Y, X),
    lambda: m._ridge(Y, X, 2.0),
    lambda: m._lassoCV(Y, X / X.std(axis=0), 10, 3),
    lambda: m._logisticRegression(CLASS, X / X.std(axis=0)),
])
def test_saved_models_load_back_and_predict_alike(fit, tmp_path):
    model = fit()
    path = str(tmp_path / "model.bin")
    assert m._saveModel(model, path).to_python() is True
    loaded = m._loadModel(path)
    assert out(loaded).keys() == out(model).keys()
    x = X / X.std(axis=0) if out(model)["modelName"] in ("lasso", "logisticRegression") else X
    np.testing.assert_array_equal(m._predict(loaded, x).to_numpy(), m._predict(model, x).to_numpy())


def test_load_model_refuses_files_that_are_not_models(tmp_path):
    junk = tmp_path / "junk.bin"
    junk.write_bytes(b"\x07\x01\x01")
    with pytest.raises(Exception, match="loadModel: .* is not a saved model"):
        m._loadModel(str(junk))
    m._saveModel(m._ridge(Y, X, 1.0), str(tmp_path / "m.bin"))
    (tmp_path / "m2.bin").write_bytes((tmp_path / "m.bin").read_bytes()[:-3])
    with pytest.raises(Exception, match="loadModel: .* is not a saved model"):
        m._loadModel(str(tmp_path / "m2.bin"))
