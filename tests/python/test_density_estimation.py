"""Kernel density, mutual information and multinomial naive Bayes against SciPy and scikit-learn."""
import numpy as np
import pytest
from scipy.stats import gaussian_kde
from sklearn.metrics import mutual_info_score
from sklearn.naive_bayes import MultinomialNB

import _ziraduzuz as m


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


RNG = np.random.default_rng(12)


def close(a, b, rtol=1e-9):
    np.testing.assert_allclose(np.asarray(a, float), np.asarray(b, float), rtol=rtol, atol=0)


@pytest.mark.parametrize("d,bandwidth", [(1, "scott"), (1, "silverman"), (2, "scott"), (3, 0.4)])
def test_gaussian_kde_matches_scipy(d, bandwidth):
    data = RNG.normal(size=(80, d)) * np.array([1.0, 1e2, 1e-2][:d])
    at = RNG.normal(size=(25, d)) * np.array([1.0, 1e2, 1e-2][:d])
    model = m._gaussianKde(data, bandwidth)
    peer = gaussian_kde(data.T, bw_method=bandwidth)
    close(model.to_dict()["covariance"].to_numpy(), peer.covariance)
    close(m._gaussianKdePredict(model, at).to_numpy(), peer(at.T))
    if d == 1:
        close(m._gaussianKdePredict(model, at[:, 0]).to_numpy(), peer(at[:, 0]))


@pytest.mark.parametrize("levels", [2, 5])
def test_mutual_information_matches_scikit_learn(levels):
    x = RNG.integers(0, levels, 200).astype(float)
    y = np.where(RNG.random(200) < 0.6, x, RNG.integers(0, 3, 200)).astype(float)
    assert m._mutualInfo(x, y).to_python() == pytest.approx(mutual_info_score(x, y), rel=1e-12)


def test_multinomial_naive_bayes_matches_scikit_learn():
    y = RNG.integers(0, 3, 150)
    x = RNG.poisson(lam=(np.arange(6) + 1) * (y[:, None] + 1) / 3).astype(float)
    for alpha in [1.0, 0.3]:
        model = m._multinomialNB(y.astype(float), x, alpha)
        peer = MultinomialNB(alpha=alpha).fit(x, y)
        close(model.to_dict()["featureLogProb"].to_numpy(), peer.feature_log_prob_)
        close(model.to_dict()["classLogPrior"].to_numpy(), peer.class_log_prior_)
        assert np.array_equal(m._predict(model, x).to_numpy(), peer.predict(x))


@pytest.mark.parametrize("name,args,message", [
    ("gaussianKde", (np.ones((5, 2)),), "gaussianKde: the points lie in a lower-dimensional subspace"),
    ("gaussianKde", (np.arange(5.0), "wide"), "gaussianKde: bandwidth must be"),
    ("gaussianKdePredict", (1, np.ones(2)), "gaussianKdePredict: model must be a model of gaussianKde"),
    ("mutualInfo", (np.ones(3), np.ones(2)), "mutualInfo: X and Y must have the same length"),
    ("multinomialNB", (np.ones(2), -np.ones((2, 2))), "multinomialNB: X must hold non-negative counts"),
])
def test_bad_input_is_refused(name, args, message):
    with pytest.raises(Exception, match=message):
        getattr(m, "_" + name)(*args)
