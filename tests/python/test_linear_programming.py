"""Linear programs against scipy.optimize.linprog."""
import numpy as np
import pytest
from scipy.optimize import linprog

import _ziraduzuz as m


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


RNG = np.random.default_rng(3)
A = RNG.uniform(0.1, 2.0, size=(6, 5))
B = A @ RNG.uniform(0.5, 1.5, 5) + 1.0
C = -RNG.uniform(0.5, 2.0, 5)


def out(r):
    return {k: (v.to_numpy() if hasattr(v, "to_numpy") else v.to_python()) for k, v in r.to_dict().items()}


@pytest.mark.parametrize("args,kwargs", [
    ((C, A, B), {"A_ub": A, "b_ub": B}),
    ((C, A, B, np.ones((1, 5)), np.array([2.0])), {"A_ub": A, "b_ub": B, "A_eq": np.ones((1, 5)), "b_eq": [2.0]}),
    ((-C, None, None, np.ones((1, 5)), np.array([3.0]), np.array([[0.2, 1.0]] * 5)),
     {"A_eq": np.ones((1, 5)), "b_eq": [3.0], "bounds": [(0.2, 1.0)] * 5}),
    ((C * 1e3, A, B * 1e3, None, None, np.array([0.0, 2.0])), {"A_ub": A, "b_ub": B * 1e3, "bounds": (0, 2)}),
])
def test_optimal_programs_match_scipy(args, kwargs):
    r = out(m._linprog(*args))
    want = linprog(args[0], method="highs", **kwargs)
    assert r["status"] == "optimal"
    assert r["fun"] == pytest.approx(want.fun, rel=1e-9)
    np.testing.assert_allclose(A @ r["x"] if "A_ub" in kwargs else r["x"], A @ want.x if "A_ub" in kwargs else want.x,
                               rtol=1e-6, atol=1e-9)


def test_infeasible_and_unbounded_are_reported():
    assert out(m._linprog(np.ones(2), np.array([[1.0, 1.0]]), np.array([-1.0])))["status"] == "infeasible"
    unbounded = out(m._linprog(np.array([-1.0, 0.0])))
    assert unbounded["status"] == "unbounded" and unbounded["x"] is None


@pytest.mark.parametrize("args,message", [
    ((np.ones(2), np.ones((1, 3)), np.ones(1)), "linprog: A_ub must have as many columns as c has elements"),
    ((np.ones(2), np.ones((2, 2)), np.ones(1)), "linprog: b_ub must have one element per row of A_ub"),
    ((np.ones(2), np.ones((1, 2))), "linprog: A_ub and b_ub must be given together"),
    ((np.ones(2), None, None, None, None, np.array([1.0, 0.0])), "linprog: a lower bound lies above its upper bound"),
])
def test_bad_input_is_refused(args, message):
    with pytest.raises(Exception, match=message):
        m._linprog(*args)
