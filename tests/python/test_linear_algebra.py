"""Linear algebra and matrix statistics against NumPy/SciPy on fixed-seed data."""
import numpy as np
import pandas as pd
import pytest
import scipy.linalg as sla

import _ziraduzuz as m


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


RNG = np.random.default_rng(20)
SQUARE = RNG.normal(size=(6, 6)) * np.array([1e-3, 1, 10, 1e3, 1, 5])
TALL = RNG.normal(size=(8, 5))
WIDE = RNG.normal(size=(3, 7))
SPD = TALL.T @ TALL + np.eye(5)
SYM = SQUARE + SQUARE.T


def py(v):
    if isinstance(v, m.Dictionary):
        return {k: py(x) for k, x in v.to_dict().items()}
    if hasattr(v, "to_numpy"):
        return v.to_numpy()
    return v.to_python()


def close(a, b, rtol=1e-9, scale=None):
    a, b = np.asarray(a, float), np.asarray(b, float)
    assert a.shape == b.shape
    if scale is None:
        scale = np.abs(b).max() if b.size else 1
    np.testing.assert_allclose(a, b, rtol=rtol, atol=rtol * max(scale, 1e-300))


@pytest.mark.parametrize("name,args,want", [
    ("inverse", (SQUARE,), np.linalg.inv(SQUARE)),
    ("solve", (SQUARE, TALL[:6, 0]), np.linalg.solve(SQUARE, TALL[:6, 0])),
    ("solve", (SQUARE, TALL[:6]), np.linalg.solve(SQUARE, TALL[:6])),
    ("det", (SQUARE,), np.linalg.det(SQUARE)),
    ("cholesky", (SPD,), np.linalg.cholesky(SPD)),
    ("cholesky", (SPD, False), np.linalg.cholesky(SPD).T),
    ("transpose", (WIDE,), WIDE.T),
    ("diag", (SQUARE,), np.diag(SQUARE)),
    ("diag", (np.array([1.0, 2, 3]),), np.diag([1.0, 2, 3])),
    ("eye", (3,), np.eye(3)),
    ("eye", (2, 4), np.eye(2, 4)),
    ("tril", (WIDE,), np.tril(WIDE)),
    ("tril", (WIDE, -1), np.tril(WIDE, -1)),
    ("triu", (WIDE, 2), np.triu(WIDE, 2)),
    ("repmat", (WIDE, 2, 3), np.tile(WIDE, (2, 3))),
    ("reshape", (WIDE, np.array([7, 3])), WIDE.reshape(7, 3, order="F")),
    ("reshape", (WIDE,), WIDE.ravel(order="F")),
    ("gram", (TALL,), TALL.T @ TALL),
    ("vectorNorm", (TALL[:, 0],), np.linalg.norm(TALL[:, 0])),
    ("vectorNorm", (TALL[:, 0], 1), np.linalg.norm(TALL[:, 0], 1)),
    ("vectorNorm", (TALL[:, 0], 3), np.linalg.norm(TALL[:, 0], 3)),
    ("vectorNorm", (TALL[:, 0], "-inf"), np.linalg.norm(TALL[:, 0], -np.inf)),
    ("vectorNorm", (TALL, 2, 0), np.linalg.norm(TALL, axis=0)),
    ("vectorNorm", (TALL, 1, 1), np.linalg.norm(TALL, 1, axis=1)),
    ("norm", (TALL,), np.linalg.norm(TALL)),
    ("norm", (TALL, "nuc"), np.linalg.norm(TALL, "nuc")),
    ("norm", (TALL, 1), np.linalg.norm(TALL, 1)),
    ("norm", (TALL, -2), np.linalg.norm(TALL, -2)),
    ("norm", (TALL, 2), np.linalg.norm(TALL, 2)),
    ("norm", (TALL, "inf"), np.linalg.norm(TALL, np.inf)),
])
def test_closed_forms_match_numpy(name, args, want):
    close(py(getattr(m, "_" + name)(*args)), want)


def test_concat_matrix_side_by_side_and_stacked():
    s = m.Session()
    a, b = TALL[:3, :2], TALL[:3, 2:]
    close(py(s.exec("concatMatrix([a, b])", {"a": a, "b": b})), np.hstack([a, b]))
    close(py(s.exec("concatMatrix([a, b], false)", {"a": a, "b": a})), np.vstack([a, a]))


@pytest.mark.parametrize("x", [SQUARE, TALL, WIDE])
def test_svd_and_qr_reconstruct_and_match_scipy(x):
    d = py(m._svd(x, False))
    close(d["S"], sla.svdvals(x))
    close(d["U"] @ np.diag(d["S"]) @ d["Vh"], x)
    full = py(m._svd(x))
    assert full["U"].shape == (x.shape[0],) * 2 and full["Vh"].shape == (x.shape[1],) * 2
    assert set(py(m._svd(x, True, False))) == {"S"}
    for mode in ["full", "economic"]:
        qr = py(m._qr(x, mode))
        q, r = sla.qr(x, mode=mode)
        # Householder factors agree with LAPACK's up to the sign of each column.
        sign = np.sign(np.diag(qr["R"])) * np.sign(np.diag(r))
        close(qr["Q"][:, : len(sign)] * sign, q[:, : len(sign)])
        close(qr["Q"] @ qr["R"], x)
    piv = py(m._qr(x, "economic", True))
    close(piv["Q"] @ piv["R"], x[:, piv["P"]])
    assert np.all(np.diff(np.abs(np.diag(piv["R"]))) <= 1e-12)


def test_lu_schur_eig_reconstruct():
    lu = py(m._lu(SQUARE))
    p, l, u = sla.lu(SQUARE)
    close(lu["P"], p)
    close(lu["L"], l)
    close(lu["U"], u)
    sch = py(m._schur(SQUARE))
    close(sch["Z"] @ sch["T"] @ sch["Z"].T, SQUARE)
    close(np.tril(sch["T"], -2), np.zeros_like(SQUARE), scale=1)
    e = py(m._eig(SYM))
    close(e["values"], np.linalg.eigvalsh(SYM))
    close(SYM @ e["vectors"], e["vectors"] * e["values"])
    upper = np.triu(SQUARE) + np.diag(np.arange(6.0))
    g = py(m._eig(upper))
    close(np.sort(g["values"]), np.sort(np.diag(upper)))
    close(upper @ g["vectors"], g["vectors"] * g["values"])


def test_gram_schmidt_orthogonalises_in_order():
    q = py(m._gramSchmidt(TALL))
    close(q.T @ q, np.eye(5))
    want, r = np.linalg.qr(TALL)
    close(q, want * np.sign(np.diag(r)))
    u = py(m._gramSchmidt(TALL, False))
    close(u[:, 0], TALL[:, 0])
    close(np.triu(u.T @ u, 1), np.zeros((5, 5)), scale=1)


def test_covariance_and_correlation_pairwise_like_pandas():
    x = RNG.normal(size=(40, 4)) * np.array([1e-6, 1, 1e6, 3])
    x[[3, 7], 0] = np.nan
    x[11, 2] = np.nan
    frame = pd.DataFrame(x)
    close(py(m._covarMatrix(x)), frame.cov().to_numpy())
    close(py(m._corrMatrix(x)), frame.corr().to_numpy())


@pytest.mark.parametrize("name,args,message", [
    ("inverse", (np.array([[1.0, 2], [2, 4]]),), "inverse: X is a singular matrix"),
    ("solve", (np.zeros((2, 2)), np.ones(2)), "solve: A is a singular matrix"),
    ("solve", (np.eye(2), np.ones(3)), "solve: B must have as many rows as A"),
    ("det", (WIDE,), "det: X must be a square matrix"),
    ("eig", (WIDE,), "eig: A must be a square matrix"),
    ("eig", (np.array([[0.0, -1], [1, 0]]),), "eig: A has complex eigenvalues"),
    ("cholesky", (np.array([[1.0, 2], [2, 1]]),), "cholesky: X must be positive definite"),
    ("cholesky", (np.array([[1.0, 2], [0, 1]]),), "cholesky: X must be a symmetric matrix"),
    ("inverse", (np.array([[1.0, np.nan], [0, 1]]),), "inverse: X must not contain nulls"),
    ("reshape", (WIDE, np.array([4, 4])), "reshape: dim must hold as many elements as X"),
    ("gramSchmidt", (np.array([[1.0, 2], [2, 4], [3, 6]]),), "gramSchmidt: the columns of X are linearly dependent"),
    ("norm", (TALL, 3), "norm: ord of a matrix must be"),
    ("inverse", ("abc",), "inverse: X must be a numeric matrix"),
])
def test_bad_input_is_refused_with_the_function_and_argument(name, args, message):
    with pytest.raises(Exception, match=message.replace("(", r"\(")):
        getattr(m, "_" + name)(*args)


@pytest.mark.parametrize("x,y", [(SQUARE, TALL), (WIDE, np.arange(4.0)), (np.arange(3.0), WIDE), (TALL[:1, :1], SPD)])
def test_tensor_is_the_kronecker_product(x, y):
    want = np.kron(x if x.ndim == 2 else x[:, None], y if y.ndim == 2 else y[:, None])
    np.testing.assert_array_equal(py(m._tensor(x, y)), want)


@pytest.mark.parametrize("x,k,want", [
    (np.array([5.0, np.nan, -2, 7, 1e300, -1e-300]), 1, -2.0),
    (np.array([5.0, np.nan, -2, 7, 1e300, -1e-300]), 2, -1e-300),
    (np.array([5.0, np.nan, -2, 7, 1e300, -1e-300]), 5, 1e300),
    (np.array([2**62 + 3, 2**62 + 1, 2**62 + 2], dtype=np.int64), 2, 2**62 + 2),
    (np.array([3, 1, 2], dtype=np.int32), 3, 3),
])
def test_search_k_selects_the_kth_smallest(x, k, want):
    assert py(m._searchK(x, k)) == want


def test_search_k_matches_numpy_partition_and_is_null_past_the_count():
    x = RNG.normal(size=101) * 1e5
    for k in [1, 17, 51, 101]:
        assert py(m._searchK(x, k)) == np.partition(x, k - 1)[k - 1]
    assert py(m._searchK(x, 102)) is None
    with pytest.raises(Exception, match="searchK: k must be at least 1"):
        m._searchK(x, 0)
    with pytest.raises(Exception, match="searchK: X must be a vector"):
        m._searchK(1.0, 1)


@pytest.mark.parametrize("script, want", [
    ("gram(double([]))", {"": np.zeros((1, 1))}),
    ("gram(matrix(double([]), double([])))", {"": np.zeros((2, 2))}),
    ("qr(double([]))", {"Q": np.zeros((0, 0)), "R": np.zeros((0, 1))}),
    ("qr(matrix(double([]), double([])), 'economic')", {"Q": np.zeros((0, 0)), "R": np.zeros((0, 2))}),
    ("qr(double([]), 'full', true)", {"Q": np.zeros((0, 0)), "R": np.zeros((0, 1)), "P": np.array([0])}),
])
def test_matrices_without_rows_factor_quietly(capfd, script, want):
    """No rows: an empty answer of the right shape, and no complaint from the numerical library on stderr."""
    got = m.Session().exec(script)
    got = py(got) if isinstance(got, m.Dictionary) else {"": py(got)}
    assert sorted(got) == sorted(want)
    for key, value in want.items():
        assert np.asarray(got[key]).reshape(value.shape).shape == value.shape
        np.testing.assert_array_equal(np.asarray(got[key]).reshape(value.shape), value)
    out, err = capfd.readouterr()
    assert "illegal value" not in out + err
