"""contextCount / contextSum / contextSum2 against NumPy on random data with
nulls in either vector; lowLong / highLong against Python integers."""
import math
import uuid

import numpy as np
import pytest

import _ziraduzuz as m


@pytest.fixture(scope="module")
def s():
    m.pn_init([])
    return m.Session()


@pytest.mark.parametrize("seed", range(4))
def test_context_sums_agree_with_numpy(s, seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(1e9, 1e3, 500)
    y = rng.normal(0, 1, 500)
    x[rng.random(500) < 0.2] = np.nan
    y[rng.random(500) < 0.2] = np.nan
    both = ~np.isnan(x) & ~np.isnan(y)
    assert s.exec("contextCount(x, y)", {"x": x, "y": y}) == int(both.sum())
    assert math.isclose(float(s.exec("contextSum(x, y)", {"x": x, "y": y}).to_python()), x[both].sum(), rel_tol=1e-13)
    assert math.isclose(float(s.exec("contextSum2(x, y)", {"x": x, "y": y}).to_python()), (x[both] ** 2).sum(), rel_tol=1e-13)
    got = s.exec("select contextSum(x, y) as cs from t group by k",
                 {"t": __import__("pandas").DataFrame({"k": np.arange(500) % 3, "x": x, "y": y})}).to_pandas()
    want = [x[both & (np.arange(500) % 3 == k)].sum() for k in range(3)]
    assert all(math.isclose(a, b, rel_tol=1e-13) for a, b in zip(got.cs, want))


def test_context_sums_edges(s):
    assert s.exec("contextCount(1 NULL 3, NULL 2 NULL)") == 0
    assert s.exec("isNull(contextSum(1 NULL 3, NULL 2 NULL))")
    assert s.exec("contextSum(1 2 3, `a``c)") == 4
    with pytest.raises(Exception, match="same length"):
        s.exec("contextSum(1 2 3, 1 2)")


def test_low_and_high_long_agree_with_python_ints(s):
    rng = np.random.default_rng(7)
    values = [int(v) for v in rng.integers(0, 2**63, 50)] + [2**128 - 1, 1, 2**64, 2**127 + 3 * 2**64 + 5]  # a half equal to LONG's null reads as null
    texts = [f"{v:032x}" for v in values]
    low = s.exec("lowLong(int128(t))", {"t": texts}).to_list()
    high = s.exec("highLong(int128(t))", {"t": texts}).to_list()

    def signed(v):
        return v - 2**64 if v >= 2**63 else v

    assert low == [signed(v & (2**64 - 1)) for v in values]
    assert high == [signed(v >> 64) for v in values]
    u = uuid.UUID("5d212a78-cc48-e3b1-4235-b4d91473ee87")
    assert s.exec(f"highLong(uuid('{u}'))") == signed(u.int >> 64)
    assert s.exec(f"lowLong(uuid('{u}'))") == signed(u.int & (2**64 - 1))
    with pytest.raises(Exception, match="INT128, UUID or IPADDR"):
        s.exec("lowLong(1)")
