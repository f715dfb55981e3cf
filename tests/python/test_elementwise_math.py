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


INTEGRAL = ("BOOL", "SHORT", "INT", "LONG")
WIDTH = {"BOOL": 1, "SHORT": 3, "INT": 4, "LONG": 5}


def extreme_type(a, b):
    """Two integral operands keep the wider integral type; other numbers of two types meet in DOUBLE."""
    if a == b:
        return a
    if a in INTEGRAL and b in INTEGRAL:
        return max(a, b, key=WIDTH.get)
    return "DOUBLE"


def numpy_extreme(fn, kind, x, y):
    """np.maximum / np.minimum where both sides are present, the present side where one is null (numpy's fmax and
    fmin for integers, which have no NaN); integers stay int64 so a LONG keeps its low bits."""
    if kind not in INTEGRAL:
        dtype = np.float32 if kind == "FLOAT" else np.float64
        values = [v.astype("Float64").to_numpy(dtype=float, na_value=np.nan).astype(dtype) for v in (x, y)]
        want = (np.fmax if fn == "max" else np.fmin)(*values)
        return [None if np.isnan(v) else float(v) for v in want]
    a, b = (v.astype("Int64").to_numpy(dtype=np.int64, na_value=0) for v in (x, y))
    na, nb = (v.isna().to_numpy() for v in (x, y))
    want = (np.maximum if fn == "max" else np.minimum)(a, b)
    want = np.where(na, b, np.where(nb, a, want))
    return [None if gone else (bool(v) if kind == "BOOL" else int(v)) for v, gone in zip(want, na & nb)]


@pytest.mark.parametrize("fn", ["max", "min", "maxIgnoreNull", "minIgnoreNull"])
@pytest.mark.parametrize("xk, yk", [("LONG", "LONG"), ("LONG", "INT"), ("INT", "LONG"), ("SHORT", "INT"),
                                    ("BOOL", "SHORT"), ("INT", "INT"), ("FLOAT", "FLOAT"), ("FLOAT", "SHORT"),
                                    ("LONG", "DOUBLE"), ("DOUBLE", "INT")])
def test_two_argument_extremes_against_numpy(s, fn, xk, yk):
    x, y = column(xk, 31), column(yk, 32)
    kind = extreme_type(xk, yk)
    got = s.exec(f"{fn}(x, y)", {"x": x, "y": y})
    assert s.exec(f"typestr({fn}(x, y))", {"x": x, "y": y}) == kind + " VECTOR"
    assert got.to_list() == numpy_extreme(fn[:3], kind, x, y)


@pytest.mark.parametrize("fn", ["max", "min"])
def test_two_argument_extremes_keep_long_values_exact(s, fn):
    """Values above 2^53 against an INT scalar and an INT vector: LONG results, every bit kept."""
    x = pd.Series([2 ** 62 + 1, 2 ** 53 + 1, -(2 ** 62) - 3, None, 7], dtype="Int64")
    y = pd.Series([0, None, 1, None, 9], dtype="Int32")
    for script, other in [(f"{fn}(x, 0)", pd.Series([0] * 5, dtype="Int64")), (f"{fn}(x, y)", y)]:
        assert s.exec(f"typestr({script})", {"x": x, "y": y}) == "LONG VECTOR"
        assert s.exec(script, {"x": x, "y": y}).to_list() == numpy_extreme(fn, "LONG", x, other)
    pair = [9007199254740993, 9007199254740992]
    assert s.exec(f"{fn}(9007199254740993l, 9007199254740992)") == (max if fn == "max" else min)(pair)
    assert s.exec(f"typestr({fn}(9007199254740993l, 0))") == "LONG"


@pytest.mark.parametrize("script, kind, want", [
    ("max([9007199254740993l], 0)", "LONG VECTOR", [9007199254740993]),
    ("max(1h 2h, 3)", "INT VECTOR", [3, 3]),
    ("min(true false, 1h)", "SHORT VECTOR", [1, 0]),
    ("max(1l, 2)", "LONG", 2),
    ("max(1.5, 2)", "DOUBLE", 2.0),
    ("max(1f 2f, 1.5f)", "FLOAT VECTOR", [1.5, 2.0]),
    ("max(1 2 3, 2.5)", "DOUBLE VECTOR", [2.5, 2.5, 3.0]),
    # a null first operand is taken as a null second one
    ("max(NULL, [\"b\", \"\"])", "STRING VECTOR", ["b", ""]),
    ("max([\"b\", \"\"], NULL)", "STRING VECTOR", ["b", ""]),
    ("min(NULL, 1 2)", "INT VECTOR", [1, 2]),
    ("min(1 2, NULL)", "INT VECTOR", [1, 2]),
    ("maxIgnoreNull(NULL, 2012.01.01 2013.01.01)", "DATE VECTOR", [pd.Timestamp("2012-01-01").date(),
                                                                   pd.Timestamp("2013-01-01").date()]),
])
def test_two_argument_extreme_types(s, script, kind, want):
    got = s.exec(script)
    assert s.exec(f"typestr({script})") == kind
    assert (got.to_list() if hasattr(got, "to_list") else got) == want


def grid(seed, shape=(4, 3), integral=False):
    rng = np.random.default_rng(seed)
    if integral:
        return rng.integers(-2 ** 62, 2 ** 62, shape)
    g = rng.normal(0, 10, shape)
    g[rng.random(shape) < 0.25] = np.nan
    return g


@pytest.mark.parametrize("fn, np_fn", [("max", np.fmax), ("min", np.fmin), ("maxIgnoreNull", np.fmax),
                                       ("minIgnoreNull", np.fmin)])
@pytest.mark.parametrize("x, y", [
    (grid(1), grid(2)),
    (grid(3), 1.5),
    (-2.5, grid(4)),
    (grid(5, integral=True), grid(6, integral=True)),
    (grid(7, integral=True), 0),
], ids=["two matrices", "matrix and scalar", "scalar and matrix", "LONG matrices", "LONG matrix and scalar"])
def test_two_argument_extremes_of_matrices_keep_the_shape(s, fn, np_fn, x, y):
    script = f"{fn}(x, y)"
    got = s.exec(script, {"x": x, "y": y})
    assert s.exec(f"typestr({script})", {"x": x, "y": y}).to_python().endswith(" MATRIX")
    want = np_fn(x, y)
    assert got.to_numpy().dtype == want.dtype
    # exact: a LONG keeps its low bits
    np.testing.assert_array_equal(got.to_numpy(), want)


@pytest.mark.parametrize("fn", ["max", "min", "maxIgnoreNull", "minIgnoreNull"])
@pytest.mark.parametrize("script", ["f(matrix(1 2, 3 4), matrix(1 2 3, 4 5 6))", "f(matrix(1 2, 3 4), 1 2 3 4)",
                                    "f(1 2 3 4, matrix(1 2, 3 4))", "f(matrix(1 2, 3 4), matrix(1 2 3 4))"])
def test_two_argument_extremes_refuse_other_shapes_naming_the_function(s, fn, script):
    with pytest.raises(RuntimeError, match=f"^{fn}: A matrix operand takes a scalar or a matrix of the same "
                                           "dimensions.$"):
        s.exec(script.replace("f(", fn + "("))


@pytest.mark.parametrize("fn", ["max", "min", "maxIgnoreNull", "minIgnoreNull"])
@pytest.mark.parametrize("script, lengths", [("f(1 2 3, 1 2)", "3 and 2"), ("f(1.0 2.0, 1 2 3)", "2 and 3"),
                                             ("f(`a`b, `c`d`e)", "2 and 3"), ("f(int([]), 1 2)", "0 and 2")])
def test_two_argument_extremes_refuse_vectors_of_other_lengths_naming_the_function(s, fn, script, lengths):
    with pytest.raises(RuntimeError, match=f"^{fn}: The two operands must have the same length \\({lengths}\\).$"):
        s.exec(script.replace("f(", fn + "("))
