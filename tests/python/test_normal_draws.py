"""normal and randMultivariateNormal: seeded, with the moments they promise."""
import numpy as np
import pytest

import _ziraduzuz as m


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


def arr(v):
    return np.asarray(v.to_numpy() if hasattr(v, "to_numpy") else v.to_python(), float)


@pytest.mark.parametrize("mean,sd", [(0.0, 1.0), (-3e6, 2e5), (1e-9, 1e-12)])
def test_normal_has_its_moments_and_repeats_under_a_seed(mean, sd):
    m._setRandomSeed(7)
    x = arr(m._normal(mean, sd, 200000))
    m._setRandomSeed(7)
    np.testing.assert_array_equal(arr(m._normal(mean, sd, 200000)), x)
    assert x.shape == (200000,)
    # 6 standard errors: a fixed seed, so this never flickers.
    assert abs(x.mean() - mean) < 6 * sd / np.sqrt(len(x))
    assert abs(x.std() / sd - 1) < 6 * np.sqrt(0.5 / len(x))


COV = {
    "diagonal": (np.array([1.0, -2.0]), np.diag([4.0, 0.25])),
    "correlated": (np.array([0.0, 10.0, -5.0]), np.array([[2.0, 0.9, -0.4], [0.9, 1.0, 0.2], [-0.4, 0.2, 0.5]])),
    "singular": (np.array([3.0, 3.0]), np.array([[1.0, 1.0], [1.0, 1.0]])),
}


@pytest.mark.parametrize("case", sorted(COV))
def test_multivariate_normal_has_its_moments(case):
    mean, cov = COV[case]
    m._setRandomSeed(11)
    x = arr(m._randMultivariateNormal(mean, cov, 100000))
    m._setRandomSeed(11)
    cols = arr(m._randMultivariateNormal(mean, cov, 100000, False))
    np.testing.assert_array_equal(cols, x.T)
    assert x.shape == (100000, len(mean))
    se = np.sqrt(np.diag(cov) / len(x))
    assert np.all(np.abs(x.mean(axis=0) - mean) <= 6 * se + 1e-12)
    np.testing.assert_allclose(np.cov(x.T), cov, atol=6 * np.sqrt(2.0 / len(x)) * np.abs(cov).max())
    if case == "singular":
        np.testing.assert_allclose(x[:, 0], x[:, 1], rtol=1e-9)


@pytest.mark.parametrize("fn,args,message", [
    ("_normal", (0.0, 0.0, 3), "stdev must be positive"),
    ("_normal", (0.0, 1.0, -1), "count must not be negative"),
    ("_randMultivariateNormal", ([0.0, 0.0], np.eye(3), 5), "square matrix of the size of mean"),
    ("_randMultivariateNormal", ([0.0, 0.0], np.array([[1.0, 0.5], [0.0, 1.0]]), 5), "symmetric"),
    ("_randMultivariateNormal", ([0.0, 0.0], np.array([[1.0, 2.0], [2.0, 1.0]]), 5), "positive semi-definite"),
])
def test_normal_draws_refuse_bad_input(fn, args, message):
    with pytest.raises(Exception, match=message):
        getattr(m, fn)(*args)
