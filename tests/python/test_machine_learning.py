"""Clustering, neighbours, components and naive Bayes against scikit-learn on fixed-seed data."""
import numpy as np
import pytest
from sklearn.cluster import KMeans
from sklearn.decomposition import PCA
from sklearn.naive_bayes import GaussianNB
from sklearn.neighbors import KNeighborsClassifier

import _ziraduzuz as m


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


RNG = np.random.default_rng(9)
CENTRES = np.array([[0.0, 0, 0], [5, 5, 0], [0, 6, 3]])
LABELS = RNG.integers(0, 3, 150)
X = CENTRES[LABELS] + RNG.normal(size=(150, 3)) * np.array([1.0, 0.5, 2.0])


def out(r):
    return {k: (v.to_numpy() if hasattr(v, "to_numpy") else v.to_python()) for k, v in r.to_dict().items()}


def close(a, b, rtol=1e-9):
    b = np.asarray(b, float)
    np.testing.assert_allclose(np.asarray(a, float), b, rtol=rtol, atol=rtol * max(np.abs(b).max(), 1e-12))


@pytest.mark.parametrize("k", [2, 3, 5])
def test_kmeans_from_fixed_centres_matches_scikit_learn(k):
    init = X[:k]
    peer = KMeans(n_clusters=k, init=init, n_init=1, algorithm="lloyd", tol=1e-4).fit(X)
    r = out(m._kmeans(X, k, 300, 1e-4, init))
    close(r["centres"], peer.cluster_centers_)
    assert np.array_equal(r["labels"], peer.labels_)
    close(r["inertia"], peer.inertia_)
    seeded = out(m._kmeans(X, 3))
    assert seeded["inertia"] <= 1.05 * KMeans(3, n_init=10, random_state=0).fit(X).inertia_


@pytest.mark.parametrize("k", [1, 4, 9])
def test_knn_votes_like_scikit_learn(k):
    train, test = X[:100], X[100:]
    got = m._knn(train, LABELS[:100].astype(float), test, k).to_numpy()
    want = KNeighborsClassifier(n_neighbors=k).fit(train, LABELS[:100]).predict(test)
    assert np.mean(got == want) >= 0.98  # only exact-distance ties may break differently


@pytest.mark.parametrize("k", [1, 2, 3])
def test_pca_matches_scikit_learn(k):
    x = X * np.array([1e3, 1, 1e-3])
    r = out(m._pca(x, k))
    peer = PCA(n_components=k, svd_solver="full").fit(x)
    signs = np.sign(peer.components_[np.arange(k), np.abs(peer.components_).argmax(axis=1)])
    close(r["components"], peer.components_ * signs[:, None])
    close(r["explainedVariance"], peer.explained_variance_)
    close(r["explainedVarianceRatio"], peer.explained_variance_ratio_)
    close(r["mean"], peer.mean_)


def test_gaussian_naive_bayes_matches_scikit_learn():
    y = LABELS.astype(float)
    model = m._gaussianNB(y, X)
    peer = GaussianNB().fit(X, LABELS)
    r = out(model)
    close(r["theta"], peer.theta_)
    close(r["var"], peer.var_)
    close(r["prior"], peer.class_prior_)
    assert np.array_equal(m._predict(model, X).to_numpy(), peer.predict(X))


@pytest.mark.parametrize("name,args,message", [
    ("kmeans", (X, 0), "kmeans: k must be 1 to the number of rows of X"),
    ("kmeans", (X, 2, 300, 1e-4, X[:3]), r"kmeans: centres must be a k x \(columns of X\) matrix"),
    ("knn", (X, LABELS[:5].astype(float), X, 3), "knn: X and Y must have the same number of rows"),
    ("knn", (X, LABELS.astype(float), X[:, :2], 3), "knn: newX must have the columns of X"),
    ("pca", (X, 4), r"pca: k must be 1 to min\(rows, columns\) of X"),
    ("gaussianNB", (LABELS[:3].astype(float), X), "gaussianNB: X and Y must have the same number of rows"),
])
def test_bad_input_is_refused(name, args, message):
    with pytest.raises(Exception, match=message):
        getattr(m, "_" + name)(*args)


def test_one_hot_matches_pandas_get_dummies():
    import pandas as pd

    rng = np.random.default_rng(3)
    df = pd.DataFrame({
        "id": np.arange(40),
        "colour": rng.choice(["red", "green", "blue"], 40),
        "size": rng.choice([3, 1, 2, 10], 40).astype(np.int64),
        "price": rng.normal(size=40) * 1e6,
    })
    df.loc[[5, 9], "colour"] = None
    got = m._oneHot(df, ["colour", "size"]).to_pandas()
    want = pd.get_dummies(df, columns=["colour", "size"], dtype=np.int32)
    assert list(got.columns) == list(want.columns)
    for c in want.columns:
        np.testing.assert_array_equal(got[c].to_numpy(), want[c].to_numpy())
    single = m._oneHot(df, "colour").to_pandas()
    assert list(single.columns) == ["id", "size", "price", "colour_blue", "colour_green", "colour_red"]


@pytest.mark.parametrize("args,message", [
    ((np.arange(3.0), "x"), "oneHot: obj must be a table"),
    (("T", "nope"), "oneHot: obj has no column nope"),
    (("T", ["a", "a"]), "oneHot: encodingColumns names a twice"),
    (("T", 3), "oneHot: encodingColumns must be a column name"),
])
def test_one_hot_rejects_bad_input(args, message):
    import pandas as pd

    table = pd.DataFrame({"a": ["x", "y"], "a_x": [1, 2]})
    args = tuple(table if isinstance(a, str) and a == "T" else a for a in args)
    with pytest.raises(Exception, match=message):
        m._oneHot(*args)


def test_one_hot_refuses_a_repeated_column_name():
    import pandas as pd

    with pytest.raises(Exception, match="oneHot: the indicator column a_x would repeat a column name"):
        m._oneHot(pd.DataFrame({"a": ["x", "y"], "a_x": [1, 2]}), "a")
