"""pow and ratio over numbers of every width, scalars against vectors, with
nulls: the same answers as the division operator and NumPy."""
import numpy as np
import pandas as pd
import pytest

from numeric_kinds import KINDS, s  # noqa: F401 (s is a fixture)

N = 300


def column(kind, seed):
    rng = np.random.default_rng(seed)
    if kind == "BOOL":
        values = rng.random(N) < 0.5
    elif kind in ("FLOAT", "DOUBLE"):
        values = rng.normal(0, 1, N) * np.where(rng.random(N) < 0.3, 1e6, 1)
        values[rng.random(N) < 0.05] = 0
    else:
        values = rng.integers(-40, 40, N)
        if kind == "LONG":
            values[::7] = 2 ** 62 + rng.integers(0, 9, len(values[::7]))
    series = pd.Series(values).astype(KINDS[kind])
    series[rng.random(N) < 0.1] = pd.NA
    return series


def as_floats(v):
    return np.array([np.nan if x is None else x for x in v.to_list()], dtype=float)


PAIRS = [(a, b) for a in KINDS for b in KINDS]


@pytest.mark.parametrize("left, right", PAIRS)
@pytest.mark.parametrize("shape", ["vv", "sv", "vs"])
def test_ratio_is_the_division_operator(s, left, right, shape):
    x, y = column(left, 1), column(right, 2)
    xs = "x[3]" if shape == "sv" else "x"
    ys = "y[5]" if shape == "vs" else "y"
    env = {"x": x, "y": y}
    got = s.exec(f"ratio({xs}, {ys})", env)
    want = s.exec(f"{xs} \\ {ys}", env)
    assert s.exec(f"typestr(ratio({xs}, {ys}))", env) == s.exec(f"typestr({xs} \\ {ys})", env)
    np.testing.assert_array_equal(as_floats(got), as_floats(want))


@pytest.mark.parametrize("left, right", PAIRS)
def test_pow_against_numpy(s, left, right):
    x, y = column(left, 3), column(right, 4)
    if right not in ("BOOL",):
        y = y.where(y.isna() | (y.abs() < 50), 3)  # exponents that keep most results finite
    got = s.exec("pow(x, y)", {"x": x, "y": y})
    assert s.exec("typestr(pow(x, y))", {"x": x, "y": y}) == "DOUBLE VECTOR"
    with np.errstate(all="ignore"):
        want = np.power(x.astype("Float64").to_numpy(dtype=float, na_value=np.nan),
                        y.astype("Float64").to_numpy(dtype=float, na_value=np.nan))
    # a null operand gives null (IEEE pow(1, NaN) is 1)
    want[~np.isfinite(want) | x.isna().to_numpy() | y.isna().to_numpy()] = np.nan
    np.testing.assert_allclose(as_floats(got), want, rtol=1e-15, equal_nan=True)


@pytest.mark.parametrize(
    "script, expected",
    [
        ("pow(2, 3)", 8.0),
        ("pow(10, 400)", None),
        ("pow(-8, 1.0 / 3)", None),
        ("ratio(1, 0)", None),
        ("ratio(0, 0)", None),
        ("ratio(3, 2)", 1.5),
        ("ratio(int(16777217), 1.0)", 16777217.0),
    ],
)
def test_scalars(s, script, expected):
    got = s.exec(script)
    got = got.to_python() if hasattr(got, "to_python") else got
    assert (None if isinstance(got, float) and np.isnan(got) else got) == expected
    assert s.exec(f"typestr({script})") == "DOUBLE"


def test_other_operands_keep_the_operator(s):
    with pytest.raises(Exception, match="same length"):
        s.exec("pow(1 2, 1 2 3)")
    assert s.exec("ratio(matrix(1 2, 3 4), 2)").to_numpy().tolist() == [[0.5, 1.5], [1.0, 2.0]]
