"""Vector autoregressions against statsmodels' VAR, GARCH(1,1) against the arch package's fit."""
import numpy as np
import pandas as pd
import pytest
from statsmodels.tsa.api import VAR

import _ziraduzuz as m


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


def fields(r):
    return {k: (v.to_numpy() if hasattr(v, "to_numpy") else v.to_python()) for k, v in r.to_dict().items()}


def simulate_var(seed, n, k, scale):
    rng = np.random.default_rng(seed)
    a = rng.uniform(-0.4, 0.4, (k, k)) / k
    y = np.zeros((n, k))
    for t in range(1, n):
        y[t] = 0.1 + a @ y[t - 1] + rng.standard_normal(k)
    return y * scale


@pytest.mark.parametrize("seed,n,k,lags,trend,scale", [
    (1, 300, 2, 1, "c", 1.0),
    (2, 500, 3, 2, "c", 1e-4),
    (3, 250, 4, 3, "n", 1e3),
    (4, 60, 2, 4, "c", 1.0),
])
def test_vector_ar_matches_statsmodels(seed, n, k, lags, trend, scale):
    y = simulate_var(seed, n, k, scale)
    want = VAR(y).fit(lags, trend=trend)
    got = fields(m._vectorAR(y, lags, trend))
    np.testing.assert_allclose(got["params"], want.params, rtol=1e-9, atol=1e-12 * scale)
    np.testing.assert_allclose(got["sigmaU"], want.sigma_u, rtol=1e-9)
    np.testing.assert_allclose(got["resid"], want.resid, rtol=1e-9, atol=1e-10 * scale)
    for key in ("llf", "aic", "bic"):
        assert got[key] == pytest.approx(getattr(want, key), rel=1e-9, abs=1e-9)
    assert got["nobs"] == want.nobs


def test_vector_ar_takes_a_table_of_columns():
    y = simulate_var(5, 200, 2, 1.0)
    frame = pd.DataFrame({"a": y[:, 0], "b": y[:, 1]})
    np.testing.assert_allclose(fields(m._vectorAR(frame, 2))["params"], VAR(y).fit(2).params, rtol=1e-9)


@pytest.mark.parametrize("args,message", [
    ((np.ones((5, 2)), 3), "too few rows"),
    ((np.ones((50, 2)), 0), "maxLag must be a positive integer"),
    ((np.ones((50, 2)), 1, "ct"), "trend must be"),
])
def test_vector_ar_rejects_bad_input(args, message):
    with pytest.raises(Exception, match=message):
        m._vectorAR(*args)


def simulate_varma(seed, n, const, ar, ma):
    rng = np.random.default_rng(seed)
    k = len(const)
    y, e = np.zeros((n + 200, k)), rng.standard_normal((n + 200, k))
    for t in range(1, n + 200):
        y[t] = const + ar @ y[t - 1] + e[t] + ma @ e[t - 1]
    return y[200:]


def test_varma_without_ma_terms_is_the_vector_ar():
    y = simulate_var(7, 400, 3, 1.0)
    got = fields(m._varma(y, 2, 0))
    np.testing.assert_allclose(got["params"], VAR(y).fit(2).params, rtol=1e-9)


@pytest.mark.parametrize("seed,ar,ma", [
    (21, [[0.5, 0.1], [-0.2, 0.3]], [[0.4, 0.0], [0.1, -0.3]]),
    (22, [[0.2, 0.0], [0.0, 0.6]], [[-0.5, 0.2], [0.0, 0.5]]),
])
def test_varma_recovers_a_known_process(seed, ar, ma):
    const, ar, ma = np.array([0.3, -0.1]), np.array(ar), np.array(ma)
    y = simulate_varma(seed, 60000, const, ar, ma)
    p = fields(m._varma(y, 1, 1))["params"]
    np.testing.assert_allclose(p[0], const, atol=0.05)
    np.testing.assert_allclose(p[1:3].T, ar, atol=0.05)
    np.testing.assert_allclose(p[3:5].T, ma, atol=0.05)


@pytest.mark.parametrize("args,message", [
    ((np.ones((50, 2)), 0, 0), "not both zero"),
    ((np.random.default_rng(0).standard_normal((12, 2)), 2, 2), "too few rows"),
])
def test_varma_rejects_bad_input(args, message):
    with pytest.raises(Exception, match=message):
        m._varma(*args)


def simulate_garch(seed, n, mu, omega, alpha, beta, scale):
    rng = np.random.default_rng(seed)
    y, s2, e = np.empty(n), omega / (1 - alpha - beta), 0.0
    for t in range(n):
        s2 = omega + alpha * e * e + beta * s2
        e = np.sqrt(s2) * rng.standard_normal()
        y[t] = mu + e
    return y * scale


@pytest.mark.parametrize("seed,n,params,scale", [
    (11, 2000, (0.05, 0.02, 0.08, 0.9), 1.0),
    (12, 1500, (0.0, 0.1, 0.15, 0.7), 1.0),
    (13, 3000, (0.02, 0.01, 0.05, 0.93), 10.0),
])
def test_garch_reaches_the_arch_maximum_likelihood(seed, n, params, scale):
    arch_model = pytest.importorskip("arch").arch_model
    y = simulate_garch(seed, n, *params, scale)
    want = arch_model(y, mean="Constant", vol="GARCH", p=1, q=1, dist="normal", rescale=False).fit(
        disp="off", options={"ftol": 1e-12, "maxiter": 2000})
    got = fields(m._garch(y))
    # Both maximise the same likelihood: ours is at least as high, and the optima agree.
    assert got["llf"] >= want.loglikelihood - 1e-6 * abs(want.loglikelihood)
    assert got["llf"] == pytest.approx(want.loglikelihood, rel=1e-6)
    np.testing.assert_allclose(got["params"], want.params.to_numpy(), rtol=2e-2, atol=2e-3 * scale ** 2)
    np.testing.assert_allclose(got["conditionalVolatility"], want.conditional_volatility, rtol=1e-2)
    assert got["aic"] == pytest.approx(-2 * got["llf"] + 8, rel=1e-12)


@pytest.mark.parametrize("data,message", [
    (np.ones(50), "must not be constant"),
    (np.arange(5.0), "at least 10 observations"),
])
def test_garch_rejects_bad_input(data, message):
    with pytest.raises(Exception, match=message):
        m._garch(data)
