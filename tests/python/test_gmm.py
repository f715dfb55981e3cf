"""Gaussian mixtures against scikit-learn's expectation maximisation started from the same point."""
import numpy as np
import pytest
from sklearn.mixture import GaussianMixture

import _ziraduzuz as m


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


def fields(r):
    return {k: (v.to_numpy() if hasattr(v, "to_numpy") else v.to_python()) for k, v in r.to_dict().items()}


def blobs(seed, n, d, k, scale):
    rng = np.random.default_rng(seed)
    centres = rng.uniform(-6, 6, (k, d))
    x = np.vstack([c + rng.standard_normal((n, d)) @ rng.uniform(0.3, 1.2, (d, d)) for c in centres])
    return x[rng.permutation(len(x))] * scale


@pytest.mark.parametrize("seed,n,d,k,tol,scale,explicit", [
    (1, 150, 2, 3, 1e-3, 1.0, True),
    (2, 100, 3, 2, 1e-8, 1.0, True),
    (3, 80, 4, 4, 1e-6, 1e3, False),
    (4, 200, 1, 2, 1e-10, 1.0, False),
])
def test_gmm_matches_scikit_learn(seed, n, d, k, tol, scale, explicit):
    x = blobs(seed, n, d, k, scale)
    init = x[[i * (len(x) - 1) // (k - 1) for i in range(k)]]
    cov = np.cov(x.T, bias=True).reshape(d, d) + 1e-6 * np.eye(d)
    want = GaussianMixture(k, covariance_type="full", tol=tol, max_iter=500, weights_init=np.full(k, 1 / k),
                           means_init=init, precisions_init=np.array([np.linalg.inv(cov)] * k)).fit(x)
    result = m._gmm(x, k, 500, tol, init) if explicit else m._gmm(x, k, 500, tol)
    got = fields(result)
    assert got["converged"] and got["iterations"] == want.n_iter_
    np.testing.assert_allclose(got["weights"], want.weights_, rtol=1e-6)
    np.testing.assert_allclose(got["means"], want.means_, rtol=1e-6, atol=1e-9 * scale)
    covs = np.array([c.to_numpy() for c in result.to_dict()["covariances"]])
    np.testing.assert_allclose(covs, want.covariances_, rtol=1e-6, atol=1e-9 * scale ** 2)
    assert got["logLikelihood"] == pytest.approx(want.lower_bound_, rel=1e-9)


@pytest.mark.parametrize("args,message", [
    ((np.ones((5, 2)), 6), "k must be between 1"),
    ((np.ones((5, 2)), 2, 0), "maxIter must be a positive integer"),
    ((np.arange(10.0).reshape(5, 2), 2, 10, 1e-3, np.zeros((3, 2))), "initMeans must have k rows"),
])
def test_gmm_rejects_bad_input(args, message):
    with pytest.raises(Exception, match=message):
        m._gmm(*args)
