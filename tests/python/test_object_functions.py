"""eqObj against numpy/pandas equality, deepCopy independence, exists against
os.path.exists, getMemoryStat's keys."""
import os

import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m


@pytest.fixture(scope="module")
def s():
    m.pn_init([])
    return m.Session()


@pytest.mark.parametrize("seed", range(4))
def test_eq_obj_agrees_with_numpy_on_random_vectors(s, seed):
    rng = np.random.default_rng(seed)
    a = rng.normal(0, 1e9, 200)
    a[rng.random(200) < 0.2] = np.nan
    b = a.copy()
    if seed % 2:
        b[rng.integers(0, 200)] += 1e-3
    got = s.exec("eqObj(a, b)", {"a": a, "b": b})
    assert bool(got) == bool(np.array_equal(a, b, equal_nan=True))
    frame = pd.DataFrame({"x": a, "k": rng.choice(["p", "q"], 200)})
    assert bool(s.exec("eqObj(t, select * from t)", {"t": frame}))


@pytest.mark.parametrize(
    "script, expected",
    [
        ("eqObj(1 2 NULL, 1 2 NULL)", True), ("eqObj(1 2 3, 1.0 2 3)", True), ("eqObj(1 2 3, 1 2)", False),
        ("eqObj(1 2 3, `1`2`3)", False), ("eqObj(1.0, 1.0000001)", False), ("eqObj(1.0, 1.0000001, 5)", True),
        ("eqObj(`a`b, ['a', 'b'])", True), ("eqObj(table(1 2 as a), table(1 2 as b))", False),
        ("eqObj(dict(`a`b, 1 2), dict(`b`a, 2 1))", True), ("eqObj((1, `a, [1.5]), (1, `a, [1.5]))", True),
        ("eqObj((1, `a, [1.5]), (1, `a, [2.5]))", False), ("eqObj(1 2, 1:2)", False),
        ("eqObj(2024.01.01, 2024.01.02)", False),
    ],
)
def test_eq_obj_cases(s, script, expected):
    assert bool(s.exec(script)) is expected


def test_deep_copy_shares_nothing(s):
    s.exec("t = table(1 2 as a); u = deepCopy(t); update u set a = a * 10")
    assert s.exec("t").to_pandas().a.tolist() == [1, 2]
    s.exec("x = (1 2 3, `a); y = deepCopy(x); y[0][0] = 100")
    assert s.exec("x[0]").to_list() == [1, 2, 3]
    assert bool(s.exec("eqObj(deepCopy(dict(`a`b, (1 2, 3))), dict(`a`b, (1 2, 3)))"))


def test_exists_agrees_with_os_path(s, tmp_path):
    f = tmp_path / "f.txt"
    f.write_text("x")
    paths = [str(f), str(tmp_path), str(tmp_path / "missing"), "", "/nonexistent/x"]
    assert s.exec("exists(p)", {"p": paths}).to_list() == [os.path.exists(p) for p in paths]
    assert bool(s.exec(f"exists('{f}')"))
    with pytest.raises(Exception, match="path must be a string"):
        s.exec("exists(1)")


def test_memory_stat(s):
    got = s.exec("getMemoryStat()").to_dict()
    assert set(got) == {"allocatedBytes", "freeBytes"}
    assert all(int(v) >= 0 for v in got.values())
