"""distance against scipy.spatial.distance on random points of awkward magnitudes."""
import numpy as np
import pytest
import scipy.spatial.distance as sd

import _ziraduzuz as m


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


RNG = np.random.default_rng(23)
A = RNG.normal(size=(7, 4)) * np.array([1e-6, 1.0, 1e3, 1e6])
B = RNG.normal(size=(5, 4)) * np.array([1e-6, 1.0, 1e3, 1e6])
METRICS = [
    ("euclidean", {}), ("sqeuclidean", {}), ("cityblock", {}), ("chebyshev", {}),
    ("minkowski", {"p": 3.0}), ("cosine", {}), ("correlation", {}), ("canberra", {}), ("braycurtis", {}),
]


def arr(v):
    return v.to_numpy() if hasattr(v, "to_numpy") else v.to_python()


@pytest.mark.parametrize("metric,kw", METRICS)
def test_distance_matches_scipy(metric, kw):
    extra = (kw["p"],) if kw else ()
    # 1 - cos(angle) loses digits to cancellation near 0 in any implementation.
    atol = 1e-14 if metric in ("cosine", "correlation") else 1e-300
    for u, v in [(A[0], B[0]), (A[1], A[1] * -2), (np.array([1.0, 0, 3]), np.array([0.0, 2, 3]))]:
        want = sd.cdist(u[None], v[None], metric, **kw)[0, 0]
        np.testing.assert_allclose(arr(m._distance(u, v, metric, *extra)), want, rtol=1e-9, atol=atol)
    got = np.asarray(arr(m._distance(A, B, metric, *extra)), float)
    np.testing.assert_allclose(got, sd.cdist(A, B, metric, **kw), rtol=1e-9, atol=atol)


def test_distance_defaults_to_euclidean_and_has_no_direction_for_zero_vectors():
    assert arr(m._distance([0.0, 3.0], [4.0, 0.0])) == pytest.approx(5.0)
    assert arr(m._distance([0.0, 0.0], [1.0, 2.0], "cosine")) is None


@pytest.mark.parametrize("args,message", [
    (([1.0, 2.0], [1.0]), "same length"),
    ((np.ones((2, 3)), np.ones((2, 2))), "same number of columns"),
    (([1.0, 2.0], np.ones((2, 2))), "both be vectors or both be matrices"),
    (([1.0], [2.0], "hamming"), "metric must be"),
    (([1.0], [2.0], "minkowski", 0.5), "p must be at least 1"),
])
def test_distance_refuses_bad_input(args, message):
    with pytest.raises(Exception, match=message):
        m._distance(*args)
