"""Random forests scored on held-out data against scikit-learn's forests grown on the same split."""
import numpy as np
import pytest
from sklearn.datasets import make_classification, make_regression
from sklearn.ensemble import RandomForestClassifier, RandomForestRegressor
from sklearn.metrics import accuracy_score, r2_score

import _ziraduzuz as m


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


def split(x, y):
    n = len(y) * 3 // 4
    return x[:n], y[:n], x[n:], y[n:]


@pytest.mark.parametrize("seed,n,features,classes,scale", [
    (1, 600, 6, 2, 1.0),
    (2, 800, 10, 3, 1e6),
    (3, 400, 4, 4, 1e-6),
])
def test_classifier_accuracy_is_close_to_scikit_learn(seed, n, features, classes, scale):
    x, y = make_classification(n, features, n_informative=min(features, 4), n_redundant=0, n_classes=classes,
                               n_clusters_per_class=1, random_state=seed)
    x = x * scale
    xt, yt, xv, yv = split(x, y.astype(float))
    ours = accuracy_score(yv, m._predict(m._randomForestClassifier(xt, yt, 100, 0, 1, None, seed), xv).to_numpy())
    theirs = accuracy_score(yv, RandomForestClassifier(100, random_state=seed).fit(xt, yt).predict(xv))
    assert ours >= theirs - 0.05
    assert ours > 1 / classes + 0.2


@pytest.mark.parametrize("seed,n,features,noise", [
    (4, 500, 5, 5.0),
    (5, 800, 8, 20.0),
])
def test_regressor_r2_is_close_to_scikit_learn(seed, n, features, noise):
    x, y = make_regression(n, features, n_informative=3, noise=noise, random_state=seed)
    y = y + 0.05 * y ** 2  # a non-linear target
    xt, yt, xv, yv = split(x, y)
    ours = r2_score(yv, m._predict(m._randomForestRegressor(xt, yt, 100, 0, 1, None, seed), xv).to_numpy())
    theirs = r2_score(yv, RandomForestRegressor(100, random_state=seed).fit(xt, yt).predict(xv))
    assert ours >= theirs - 0.05


def test_max_depth_limits_the_trees():
    rng = np.random.default_rng(0)
    x = rng.standard_normal((60, 3))
    y = (x[:, 0] + x[:, 1] > 0).astype(float)
    # Depth 1 trees are stumps: a root and two leaves.
    stump = m._randomForestClassifier(x, y, 5, 1, 1, 3, 1).to_dict()
    assert len(stump["feature"].to_numpy()) == 15


@pytest.mark.parametrize("args,message", [
    ((np.ones((5, 2)), np.ones(4)), "same number of rows"),
    ((np.ones((5, 2)), np.array([0, 1, 0.5, 1, 0])), "class labels"),
    ((np.ones((5, 2)), np.ones(5), 0), "numTrees must be a positive integer"),
    ((np.ones((5, 2)), np.ones(5), 10, 0, 1, 3), "maxFeatures must be between 1"),
])
def test_forest_rejects_bad_input(args, message):
    with pytest.raises(Exception, match=message):
        m._randomForestClassifier(*args)


@pytest.mark.parametrize("seed,n,features,classes", [(6, 600, 6, 2), (7, 900, 8, 3)])
def test_ada_boost_classifier_accuracy_is_close_to_scikit_learn(seed, n, features, classes):
    from sklearn.ensemble import AdaBoostClassifier
    x, y = make_classification(n, features, n_informative=4, n_redundant=0, n_classes=classes,
                               n_clusters_per_class=1, random_state=seed)
    xt, yt, xv, yv = split(x, y.astype(float))
    ours = accuracy_score(yv, m._predict(m._adaBoostClassifier(xt, yt, 50, 1, 1.0, seed), xv).to_numpy())
    theirs = accuracy_score(yv, AdaBoostClassifier(n_estimators=50, random_state=seed).fit(xt, yt).predict(xv))
    assert ours >= theirs - 0.05
    assert ours > 1 / classes + 0.2


@pytest.mark.parametrize("seed,n,features,noise", [(8, 600, 5, 5.0), (9, 800, 6, 15.0)])
def test_ada_boost_regressor_r2_is_close_to_scikit_learn(seed, n, features, noise):
    from sklearn.ensemble import AdaBoostRegressor
    x, y = make_regression(n, features, n_informative=3, noise=noise, random_state=seed)
    xt, yt, xv, yv = split(x, y)
    ours = r2_score(yv, m._predict(m._adaBoostRegressor(xt, yt, 50, 3, 1.0, seed), xv).to_numpy())
    theirs = r2_score(yv, AdaBoostRegressor(n_estimators=50, random_state=seed).fit(xt, yt).predict(xv))
    assert ours >= theirs - 0.05


@pytest.mark.parametrize("args,message", [
    ((np.ones((5, 2)), np.ones(5), 0), "numTrees must be a positive integer"),
    ((np.ones((5, 2)), np.ones(5), 10, 0), "maxDepth must be a positive integer"),
    ((np.ones((5, 2)), np.ones(5), 10, 1, 0.0), "learningRate must be positive"),
])
def test_ada_boost_rejects_bad_input(args, message):
    with pytest.raises(Exception, match=message):
        m._adaBoostRegressor(*args)


def test_ada_boost_stops_at_a_perfect_tree():
    x = np.arange(20.0).reshape(10, 2)
    for y in (np.zeros(10), (x[:, 0] > 9).astype(float)):
        model = m._adaBoostClassifier(x, y)
        assert len(model.to_dict()["roots"].to_numpy()) == 1
        np.testing.assert_array_equal(m._predict(model, x).to_numpy(), y)
