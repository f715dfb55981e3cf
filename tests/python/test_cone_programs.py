"""Quadratic, quadratically constrained and second-order cone programs against
the Clarabel interior-point solver on the same problems."""
import clarabel
import numpy as np
import pytest
import scipy.sparse as sp

import _ziraduzuz as m


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


def out(r):
    return {k: (v.to_numpy() if hasattr(v, "to_numpy") else v.to_python()) for k, v in r.to_dict().items()}


def oracle(q, P=None, A_eq=None, b_eq=None, G=None, h=None, l=None, socs=()):
    """Clarabel on min 0.5x'Px + q'x s.t. A_eq x = b_eq, h - Gx in R+^l x SOC..."""
    n = len(q)
    blocks, rhs, cones = [], [], []
    if A_eq is not None:
        blocks.append(np.atleast_2d(A_eq)), rhs.append(np.atleast_1d(b_eq))
        cones.append(clarabel.ZeroConeT(len(np.atleast_1d(b_eq))))
    if G is not None:
        blocks.append(G), rhs.append(h)
        if l:
            cones.append(clarabel.NonnegativeConeT(l))
        cones += [clarabel.SecondOrderConeT(k) for k in socs]
    A = sp.csc_matrix(np.vstack(blocks)) if blocks else sp.csc_matrix((0, n))
    b = np.concatenate(rhs) if rhs else np.zeros(0)
    settings = clarabel.DefaultSettings()
    settings.verbose = False
    settings.tol_gap_abs = settings.tol_gap_rel = settings.tol_feas = 1e-11
    Pm = sp.csc_matrix(np.triu(P) if P is not None else np.zeros((n, n)))
    sol = clarabel.DefaultSolver(Pm, np.asarray(q, float), A, b, cones, settings).solve()
    assert str(sol.status) == "Solved"
    return np.array(sol.x), sol.obj_val


RNG = np.random.default_rng(11)
N = 5
M = RNG.normal(size=(N, N))
H_PD = M.T @ M + 0.1 * np.eye(N)
H_SINGULAR = M[:2].T @ M[:2]  # rank 2
F = RNG.normal(size=N)
A_UB = RNG.normal(size=(4, N))
B_UB = RNG.uniform(0.1, 1.0, 4)
A_EQ = np.ones((1, N))
B_EQ = np.array([1.0])


def stack_bounds(lb, ub):
    G, h = [], []
    for i in range(N):
        if lb is not None:
            G.append(-np.eye(N)[i]), h.append(-lb)
        if ub is not None:
            G.append(np.eye(N)[i]), h.append(ub)
    return np.array(G), np.array(h)


@pytest.mark.parametrize("H,ineq,eq,bounds", [
    (H_PD, False, False, None),
    (H_PD, True, False, None),
    (H_PD, True, True, None),
    (H_PD * 1e4, False, True, (0.0, 0.6)),
    (H_SINGULAR, True, True, (-2.0, 2.0)),
])
def test_quadprog_matches_oracle(H, ineq, eq, bounds):
    args = [H, F, A_UB if ineq else None, B_UB if ineq else None, A_EQ if eq else None, B_EQ if eq else None]
    G, h = (A_UB, B_UB) if ineq else (np.zeros((0, N)), np.zeros(0))
    if bounds:
        args += [bounds[0], bounds[1]]
        Gb, hb = stack_bounds(*bounds)
        G, h = np.vstack([G, Gb]), np.concatenate([h, hb])
    r = out(m._quadprog(*args))
    want_x, want_f = oracle(F, H, A_EQ if eq else None, B_EQ if eq else None, G if len(h) else None,
                            h if len(h) else None, len(h))
    assert r["status"] == "optimal"
    assert r["fun"] == pytest.approx(want_f, rel=1e-7, abs=1e-9)
    np.testing.assert_allclose(r["x"], want_x, rtol=1e-5, atol=1e-6)


def test_osqp_two_sided_rows_and_equalities():
    A = np.vstack([A_UB, np.ones(N)])
    lo = np.array([-1.0, np.nan, -0.5, -np.inf, 1.0])
    hi = np.array([0.5, 0.3, np.inf, 0.8, 1.0])
    r = out(m._osqp(H_PD, F, A, lo, hi))
    G, h = [], []
    for i in range(4):
        if np.isfinite(hi[i]):
            G.append(A[i]), h.append(hi[i])
        if np.isfinite(lo[i]):
            G.append(-A[i]), h.append(-lo[i])
    want_x, want_f = oracle(F, H_PD, A[4:], hi[4:], np.array(G), np.array(h), len(h))
    assert r["status"] == "optimal"
    assert r["fun"] == pytest.approx(want_f, rel=1e-7)
    np.testing.assert_allclose(r["x"], want_x, rtol=1e-5, atol=1e-6)


def test_socp_and_scs_match_oracle():
    # min f'x s.t. ||Bx + d|| <= c'x + e, x >= -1, ||x|| <= 10, sum x = 1
    B, d = RNG.normal(size=(3, N)), RNG.normal(size=3)
    c, e = RNG.normal(size=N), 5.0
    f = RNG.normal(size=N)
    G = np.vstack([-np.eye(N), -c[None, :], -B, np.zeros((1, N)), -np.eye(N)])
    h = np.concatenate([np.ones(N), [e], d, [10.0], np.zeros(N)])
    socs = [4, N + 1]
    want_x, want_f = oracle(f, None, A_EQ, B_EQ, G, h, N, socs)
    r = out(m._socp(f, G, h, N, socs, A_EQ, B_EQ))
    assert r["status"] == "optimal"
    assert r["fun"] == pytest.approx(want_f, rel=1e-7)
    np.testing.assert_allclose(r["x"], want_x, rtol=1e-5, atol=1e-6)
    # the same program in the zero / nonnegative / cone layout
    s = out(m._scs(np.vstack([A_EQ, G]), np.concatenate([B_EQ, h]), f, 1, N, socs))
    assert s["status"] == "optimal"
    np.testing.assert_allclose(s["x"], want_x, rtol=1e-5, atol=1e-6)


def test_qclp_matches_oracle():
    r_vec = -RNG.uniform(0.5, 1.5, N)
    V = H_PD / 10
    k = 0.05
    r = out(m._qclp(r_vec, V, k, None, None, A_EQ, B_EQ, 0.0))
    L = np.linalg.cholesky(V)
    G = np.vstack([-np.eye(N), np.zeros((1, N)), -L.T])
    h = np.concatenate([np.zeros(N), [np.sqrt(k)], np.zeros(N)])
    want_x, want_f = oracle(r_vec, None, A_EQ, B_EQ, G, h, N, [N + 1])
    assert r["status"] == "optimal"
    assert r["fun"] == pytest.approx(want_f, rel=1e-7)
    np.testing.assert_allclose(r["x"], want_x, rtol=1e-5, atol=1e-6)
    assert r["x"] @ V @ r["x"] <= k * (1 + 1e-8)


@pytest.mark.parametrize("call,status", [
    (lambda: m._quadprog(np.eye(1), np.ones(1), np.array([[1.0], [-1.0]]), np.array([-1.0, -1.0])), "infeasible"),
    (lambda: m._quadprog(np.zeros((2, 2)), np.array([1.0, -1.0]), np.array([[1.0, 0.0]]), np.array([1.0])),
     "unbounded"),
    (lambda: m._osqp(np.zeros((1, 1)), np.array([-1.0]), np.ones((1, 1)), np.array([0.0]), np.array([np.inf])),
     "unbounded"),
    (lambda: m._socp(np.array([1.0, 0.0]), np.array([[0.0, 0.0], [-1.0, 0.0], [0.0, -1.0]]),
                     np.array([-1.0, 0.0, 0.0]), 0, [3]), "infeasible"),
    (lambda: m._quadprog(np.eye(2), np.ones(2), None, None, np.array([[1.0, 1.0], [2.0, 2.0]]), np.array([1.0, 3.0])),
     "infeasible"),
])
def test_statuses_without_solution(call, status):
    r = out(call())
    assert r["status"] == status and r["x"] is None and r["fun"] is None


@pytest.mark.parametrize("call,message", [
    (lambda: m._quadprog(np.array([[1.0, 0.0], [0.0, -1.0]]), np.ones(2)), "quadprog: H must be positive semi-definite"),
    (lambda: m._quadprog(np.eye(3), np.ones(2)), "quadprog: H must be a square matrix with one row per variable"),
    (lambda: m._quadprog(np.eye(2), np.ones(2), np.ones((1, 3)), np.ones(1)),
     "quadprog: A must have as many columns as f has elements"),
    (lambda: m._quadprog(np.eye(2), np.ones(2), None, None, None, None, 1.0, 0.0),
     "quadprog: a lower bound lies above its upper bound"),
    (lambda: m._qclp(np.ones(2), np.eye(2), -1.0), "qclp: k must be a non-negative number"),
    (lambda: m._socp(np.ones(2), np.ones((3, 2)), np.ones(3), 1, [3]),
     "socp: G must have as many rows as the cone sizes add up to"),
    (lambda: m._socp(np.ones(2), np.ones((3, 2)), np.ones(3), 0, [0, 3]), "socp: q must hold positive integer sizes"),
    (lambda: m._osqp(np.eye(2), np.ones(2), np.ones((1, 2)), np.array([1.0]), np.array([0.0])),
     "osqp: a lower bound in l lies above its upper bound in u"),
    (lambda: m._scs(np.ones((2, 2)), np.ones(3), np.ones(2)), "scs: b must have one element per row of A"),
])
def test_bad_input_is_refused(call, message):
    with pytest.raises(Exception, match=message):
        call()
