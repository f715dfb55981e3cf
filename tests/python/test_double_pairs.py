"""complex / point build values of two doubles; lowDouble / highDouble read
their halves back. The halves are checked against NumPy's view of complex128
as pairs of float64 and against struct packing of the two doubles."""
import struct

import numpy as np
import pytest

import _ziraduzuz as m


@pytest.fixture(scope="module")
def s():
    m.pn_init([])
    return m.Session()


def awkward(seed, n=200):
    rng = np.random.default_rng(seed)
    x = rng.choice([1e308, -1e-308, 5e-324, -0.0, 3.5, -2.0], n) * rng.choice([1, -1], n)
    x[rng.random(n) < 0.15] = np.nan
    return x


@pytest.mark.parametrize("seed", range(3))
@pytest.mark.parametrize("make", ["complex", "point"])
def test_halves_agree_with_numpy_views(s, seed, make):
    re, im = awkward(seed), awkward(seed + 10)
    z = (re + 1j * im).astype(np.complex128)
    pairs = z.view(np.float64).reshape(-1, 2)
    low = np.array(s.exec(f"lowDouble({make}(x, y))", {"x": re, "y": im}).to_list(), dtype=float)
    high = np.array(s.exec(f"highDouble({make}(x, y))", {"x": re, "y": im}).to_list(), dtype=float)
    either_null = np.isnan(re) | np.isnan(im)
    # a null in either part makes the whole value null
    np.testing.assert_array_equal(np.isnan(low), either_null)
    np.testing.assert_array_equal(np.isnan(high), either_null)
    np.testing.assert_array_equal(low[~either_null], pairs[~either_null, 0])
    np.testing.assert_array_equal(high[~either_null], pairs[~either_null, 1])
    # bit for bit, as struct packs them
    for i in np.flatnonzero(~either_null)[:20]:
        assert struct.pack("<d", low[i]) == struct.pack("<d", re[i])
        assert struct.pack("<d", high[i]) == struct.pack("<d", im[i])


@pytest.mark.parametrize("script, want", [
    ("typestr(complex(1, 2))", "COMPLEX"),
    ("typestr(point(1 2, 3))", "POINT VECTOR"),
    ("lowDouble(complex(1, 2))", 1.0),
    ("highDouble(point(1.5, -2))", -2.0),
    ("highDouble(complex(1, 2 3 4))", [2.0, 3.0, 4.0]),
    ("lowDouble(complex(3l, short(4)))", 3.0),
    ("isNull(complex(1 NULL, 2 2))", [False, True]),
])
def test_cases(s, script, want):
    got = s.exec(script)
    if isinstance(want, list):
        got = got.to_list()
    assert got == want


@pytest.mark.parametrize("script, message", [
    ("complex(`a, 1)", "real must be a numeric scalar or vector"),
    ("point(1 2, 1 2 3)", "X and Y must have the same length"),
    ("lowDouble(1.0)", "X must be a COMPLEX or POINT"),
    ("highDouble(uuid('5d212a78-cc48-e3b1-4235-b4d91473ee87'))", "X must be a COMPLEX or POINT"),
])
def test_errors(s, script, message):
    with pytest.raises(Exception, match=message):
        s.exec(script)
