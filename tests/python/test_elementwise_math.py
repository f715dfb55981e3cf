"""Element-wise math over every numeric width and row-wise folds against NumPy
and plain Python: nulls in give null out, results that are not finite become
null, awkward magnitudes included, long enough to cross the row-wise blocks."""
import math

import numpy as np
import pandas as pd
import pytest

from numeric_kinds import KINDS, s  # noqa: F401 (s is a fixture)

N = 5000


def column(kind, seed, n=N):
    rng = np.random.default_rng(seed)
    if kind == "BOOL":
        values = rng.random(n) < 0.5
    elif kind in ("FLOAT", "DOUBLE"):
        scale = 1e30 if kind == "FLOAT" else 1e300
        values = rng.normal(0, 1, n) * np.where(rng.random(n) < 0.2, scale, 1)
        values[rng.random(n) < 0.05] = 0
        values[rng.random(n) < 0.05] = 1e-300 if kind == "DOUBLE" else 1e-30
    else:
        hi = {"SHORT": 2 ** 15 - 1, "INT": 2 ** 31 - 1, "LONG": 2 ** 63 - 1}[kind]
        values = rng.integers(-50, 50, n)
        big = rng.random(n) < 0.2
        values[big] = rng.integers(-hi, hi, big.sum())
    series = pd.Series(values).astype(KINDS[kind])
    series[rng.random(n) < 0.1] = pd.NA
    return series


def as_floats(v):
    return np.array([np.nan if x is None else x for x in v.to_list()], dtype=float)


UNARY = {
    "sqrt": np.sqrt, "cbrt": np.cbrt, "exp": np.exp, "expm1": np.expm1, "log": np.log, "log2": np.log2,
    "log10": np.log10, "log1p": np.log1p, "sin": np.sin, "cos": np.cos, "atan": np.arctan, "tanh": np.tanh,
    "square": np.square, "reciprocal": np.reciprocal, "deg2rad": np.deg2rad,
}


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("name", UNARY)
def test_unary_math_against_numpy(s, kind, name):
    x = column(kind, 11)
    got = s.exec(f"{name}(x)", {"x": x})
    assert s.exec(f"typestr({name}(x))", {"x": x}) == "DOUBLE VECTOR"
    values = x.astype("Float64").to_numpy(dtype=float, na_value=np.nan)
    with np.errstate(all="ignore"):
        want = UNARY[name](values)
    want[~np.isfinite(want)] = np.nan  # null in, or a result that is not finite: null
    np.testing.assert_allclose(as_floats(got), want, rtol=1e-14, atol=0, equal_nan=True)
    # the engine itself sees the nulls, not only the conversion
    assert list(s.exec(f"isNull({name}(x))", {"x": x})) == np.isnan(want).tolist()


@pytest.mark.parametrize(
    "script, expected",
    [
        ("sqrt(4.0 -1.0 NULL 0.0)", [2.0, None, None, 0.0]),
        ("log([0, 1, NULL, -3])", [None, 0.0, None, None]),
        ("exp(1000.0 0.0)", [None, 1.0]),
        ("reciprocal([0, 2, NULL])", [None, 0.5, None]),
        ("sqrt(1 4 9)", [1.0, 2.0, 3.0]),
        ("clip([-5, 0, NULL, 7], -1, 3)", [-1.0, 0.0, None, 3.0]),
        ("sqrt(-1.0)", None),
        ("sqrt(16)", 4.0),
    ],
)
def test_unary_math_nulls_and_shapes(s, script, expected):
    got = s.exec(script)
    assert (got.to_list() if hasattr(got, "to_list") else got) == expected


def fold_sum(v):
    t = 0.0
    for x in v:
        t += x
    return t


def fold_prod(v):
    t = 1.0
    for x in v:
        t *= x
    return t


# Plain left-to-right Python folds: the same operations in the same order, so
# the answers must agree to the bit.
ROW = {
    "rowSum": fold_sum,
    "rowSum2": lambda v: fold_sum([x * x for x in v]),
    "rowAvg": lambda v: fold_sum(v) / len(v),
    "rowMax": max,
    "rowMin": min,
    "rowProd": fold_prod,
}


def row_oracle(name, cols):
    want = []
    for i in range(len(cols[0])):
        present = [float(c[i]) for c in cols if not math.isnan(c[i])]
        y = ROW[name](present) if present else math.nan
        want.append(y if math.isfinite(y) else math.nan)
    return np.array(want)


@pytest.mark.parametrize("name", ROW)
@pytest.mark.parametrize("shape", ["vectors", "with scalar", "with null scalar", "table"])
def test_row_folds_match_left_to_right_python(s, name, shape):
    x, y, z = column("DOUBLE", 21), column("DOUBLE", 22), column("INT", 23)
    x[:4] = y[:4] = z[:4] = pd.NA  # rows with nothing present
    env = {"x": x, "y": y, "z": z}
    cols = [c.astype("Float64").to_numpy(dtype=float, na_value=np.nan) for c in (x, y, z)]
    script = f"{name}(x, y, z)"
    if shape == "with scalar":
        script, cols = f"{name}(x, 2.5, y)", [cols[0], np.full(N, 2.5), cols[1]]
    elif shape == "with null scalar":
        script, cols = f"{name}(x, double(NULL), y)", [cols[0], np.full(N, np.nan), cols[1]]
    elif shape == "table":
        script = f"t = table(x, y, z); {name}(t)"
    got = as_floats(s.exec(script, env))
    want = row_oracle(name, cols)
    np.testing.assert_array_equal(got, want)
    assert list(s.exec(f"r = {script.split('; ')[-1]}; isNull(r)", env)) == np.isnan(want).tolist()
