"""Decimal and array columns from every source kind, at every scale: what goes
in comes back equal (digits past the target's scale cut toward zero), or the
conversion refuses it with its error; never a changed value. Engine to pandas
gives the same values back. A fixed seed and budget keep CI stable."""
import decimal

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import _ziraduzuz as m

D = decimal.Decimal
VECTOR, ARRAY_VECTOR = 0, 2
FIXED = settings(max_examples=60, derandomize=True, deadline=None, database=None,
                 suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
LIMIT = {"DECIMAL32": 2**31 - 1, "DECIMAL64": 2**63 - 1, "DECIMAL128": 2**127 - 1}
MAX_SCALE = {"DECIMAL32": 9, "DECIMAL64": 18, "DECIMAL128": 38}
P38 = 10**38 - 1

# Raw decimal128(38, s) values: small, large, the extremes of 38 digits and of each engine width.
RAW = (st.integers(-10**6, 10**6) | st.integers(-P38, P38) |
       st.sampled_from([0, 1, -1, P38, -P38, 2**31 - 1, -(2**31 - 1), 2**31, 2**63 - 1, -(2**63 - 1), 2**63]))
TARGET = st.sampled_from(list(LIMIT)).flatmap(
    lambda t: st.tuples(st.just(t), st.integers(0, MAX_SCALE[t])))


def cut(d, scale):
    """The raw value of Decimal d at scale, digits past it cut toward zero."""
    sign, digits, exponent = d.as_tuple()
    c = int("".join(map(str, digits)) or "0")
    shift = exponent + scale
    c = c * 10**shift if shift >= 0 else c // 10**-shift
    return -c if sign else c


def at_scale(raw, scale):
    return D(f"{raw}E-{scale}")


def same(got, expected):
    """Equal values and equal digits and exponent (a Decimal's scale is part of what it says)."""
    assert len(got) == len(expected)
    for g, e in zip(got, expected):
        if e is None:
            assert g is None
        else:
            assert isinstance(g, D) and g.as_tuple() == e.as_tuple(), (g, e)


def expect(values, type_, scale):
    """The expected Decimals, or the position of the first value out of range."""
    out = []
    for i, x in enumerate(values):
        if x is None:
            out.append(None)
            continue
        raw = cut(x, scale)
        if abs(raw) > LIMIT[type_]:
            return i
        out.append(at_scale(raw, scale))
    return out


def arrow_decimals(raws, source_scale):
    return pa.array([None if r is None else at_scale(r, source_scale) for r in raws],
                    type=pa.decimal128(38, source_scale))


@FIXED
@given(raws=st.lists(RAW | st.none(), max_size=30), source_scale=st.integers(0, 38), target=TARGET)
def test_arrow_decimal_columns_rescale_exactly_or_refuse_the_row(raws, source_scale, target):
    type_, scale = target
    values = arrow_decimals(raws, source_scale)
    column = pd.Series(values, dtype=pd.ArrowDtype(values.type))
    expected = expect(values.to_pylist(), type_, scale)
    spec = f"{type_}({scale})"
    if isinstance(expected, int):
        with pytest.raises(m.DataError, match=rf"\(column \"a\", row {expected}\) must be of {type_} type\."):
            m.convert_table(pd.DataFrame({"a": column}), {"a": spec})
        return
    table = m.convert_table(pd.DataFrame({"a": column}), {"a": spec})
    same(table["a"].to_list(), expected)
    same(list(table.to_pandas()["a"]), expected)
    same(m.convert_vector(column, VECTOR, spec).to_list(), expected)


@FIXED
@given(rows=st.lists(st.none() | st.lists(RAW | st.none(), max_size=6), max_size=12),
       source_scale=st.integers(0, 38), target=TARGET, start=st.integers(0, 2))
def test_arrow_decimal_lists_rescale_exactly_or_refuse_the_value(rows, source_scale, target, start):
    type_, scale = target
    lists = pa.array([None if r is None else [None if x is None else at_scale(x, source_scale) for x in r]
                      for r in rows], type=pa.list_(pa.decimal128(38, source_scale)))
    lists = lists.slice(min(start, len(lists)))  # offsets that do not start at 0
    column = pd.Series(lists, dtype=pd.ArrowDtype(lists.type))
    flat = [x for r in lists.to_pylist() if r is not None for x in r]
    expected = expect(flat, type_, scale)
    spec = f"{type_}({scale})[]"
    if isinstance(expected, int):
        with pytest.raises(m.DataError, match=rf"row {expected}\) must be of {type_} type\."):
            m.convert_table(pd.DataFrame({"a": column}), {"a": spec})
        return
    table = m.convert_table(pd.DataFrame({"a": column}), {"a": spec})
    got_rows = table["a"].to_list()
    want_rows, k = [], 0
    for r in lists.to_pylist():
        n = 0 if r is None else len(r)
        want_rows.append(expected[k:k + n])
        k += n
    assert len(got_rows) == len(want_rows)
    for got, want in zip(got_rows, want_rows):
        same(got, want)
    back = table.to_pandas()["a"]
    for got, want in zip(back, want_rows):
        assert isinstance(got, np.ndarray) and got.dtype == object
        same(list(got), want)


# Decimals as Python builds them: any exponent, up to 45 digits, NaN and infinities too.
PY_DECIMAL = (st.builds(lambda c, e: D(f"{c}E{e}"), st.integers(-10**45, 10**45), st.integers(-45, 10)) |
              st.sampled_from([D("0"), D("-0"), D("0E-40"), D("1E+40"), D(P38), D(-P38), D("1E-38"),
                               D("NaN"), D("-Infinity"), D(2**127 - 1), D(2**127)]))
TYPES = list(LIMIT)


def python_expect(values, type_, scale):
    out = []
    for i, x in enumerate(values):
        if x is None or not x.is_finite():
            out.append(None)
            continue
        raw = cut(x, scale)
        if abs(raw) > LIMIT[type_]:
            return i
        out.append(at_scale(raw, scale))
    return out


def object_array(values):
    arr = np.empty(len(values), dtype=object)
    arr[:] = values
    return arr


@FIXED
@given(values=st.lists(PY_DECIMAL | st.none(), max_size=30), target=TARGET)
def test_python_decimals_convert_exactly_or_are_refused(values, target):
    type_, scale = target
    spec = f"{type_}({scale})"
    expected = python_expect(values, type_, scale)
    if isinstance(expected, int):
        with pytest.raises(m.DataError, match="Decimal math overflow."):
            m.convert_vector(values, VECTOR, spec)
        with pytest.raises(m.DataError, match=rf"\(at index {expected}\) must be of {type_} type\."):
            m.convert_vector(object_array(values), VECTOR, spec)
        with pytest.raises(m.DataError, match="Decimal math overflow."):
            m.convert_scalar(values[expected], spec)
        return
    same(m.convert_vector(values, VECTOR, spec).to_list(), expected)
    same(m.convert_vector(object_array(values), VECTOR, spec).to_list(), expected)
    same(m.convert_vector(pd.Series(object_array(values), dtype=object), VECTOR, spec).to_list(), expected)
    for x, e in zip(values, expected):
        if x is not None:
            same([m.convert_scalar(x, spec).to_python()], [e])


@FIXED
@given(rows=st.lists(st.lists(PY_DECIMAL | st.none(), max_size=6), max_size=10), target=TARGET,
       as_tuple=st.booleans())
def test_python_decimal_lists_convert_exactly_or_refuse_their_row(rows, target, as_tuple):
    type_, scale = target
    spec = f"{type_}({scale})[]"
    data = [tuple(r) if as_tuple else list(r) for r in rows]
    results = [python_expect(r, type_, scale) for r in rows]
    bad = next((i for i, r in enumerate(results) if isinstance(r, int)), None)
    if bad is not None:
        with pytest.raises(m.DataError, match=rf"\(at index {bad}\) must be of {type_}\[\] type\."):
            m.convert_vector(data, ARRAY_VECTOR, spec)
        return
    got = m.convert_vector(data, ARRAY_VECTOR, spec).to_list()
    assert len(got) == len(results)
    for g, e in zip(got, results):
        same(g, e)


def test_decimals_of_other_kinds_keep_the_row_by_row_rules():
    # A subclass, an int and a float are read by the scalar conversion, as before.
    class Sub(D):
        pass

    v = m.convert_vector([Sub("1.25"), 3, None], VECTOR, "DECIMAL64(2)")
    same(v.to_list(), [D("1.25"), D("3.00"), None])
    with pytest.raises(m.DataError, match="Cannot convert str to DECIMAL64."):
        m.convert_vector([D("1.5"), "x"], VECTOR, "DECIMAL64(1)")
    av = m.convert_vector([[D("1.5"), Sub("2.5")], [], [None]], ARRAY_VECTOR, "DECIMAL32(1)[]")
    assert [[None if x is None else str(x) for x in r] for r in av.to_list()] == [["1.5", "2.5"], [], [None]]


# ---------------------------------------------------------------- numbers in lists

NUMBER_LISTS = {
    "DOUBLE": (pa.float64(), st.floats(allow_nan=True, allow_infinity=True, width=64)),
    "FLOAT": (pa.float32(), st.floats(allow_nan=False, allow_infinity=False, width=32)),
    "LONG": (pa.int64(), st.integers(-2**63 + 1, 2**63 - 1)),
    "INT": (pa.int32(), st.integers(-2**31 + 1, 2**31 - 1)),
    "SHORT": (pa.int16(), st.integers(-2**15 + 1, 2**15 - 1)),
}


def finite_or_none(x):
    # NaN and infinities are nulls, and so is the lowest finite float of each width (the null itself).
    if x is None or (isinstance(x, float) and (not np.isfinite(x) or x in (-np.finfo(np.float64).max,
                                                                           float(-np.finfo(np.float32).max)))):
        return None
    return x


@pytest.mark.parametrize("type_", list(NUMBER_LISTS))
@FIXED
@given(data=st.data())
def test_arrow_number_lists_come_from_their_buffers_with_nulls(type_, data):
    arrow_type, values = NUMBER_LISTS[type_]
    rows = data.draw(st.lists(st.none() | st.lists(values | st.none(), max_size=6), max_size=12))
    start = data.draw(st.integers(0, 2))
    lists = pa.array(rows, type=pa.list_(arrow_type)).slice(min(start, len(rows)))
    column = pd.Series(lists, dtype=pd.ArrowDtype(lists.type))
    table = m.convert_table(pd.DataFrame({"a": column}), {"a": f"{type_}[]"})
    want = [[finite_or_none(x) for x in (r or [])] for r in lists.to_pylist()]
    assert table["a"].to_list() == want
    back = table.to_pandas()["a"]
    assert len({a.dtype for a in back}) <= 1
    # Integer rows of a column holding a null come back as float64 with NaN.
    widen = arrow_type in (pa.int64(), pa.int32(), pa.int16()) and any(x is None for r in want for x in r)
    want_back = [[x if x is None or not widen else float(x) for x in r] for r in want]
    assert [[None if pd.isna(x) else x for x in a.tolist()] for a in back] == want_back


@pytest.mark.parametrize(
    "dtype, type_",
    [("float64", "DOUBLE"), ("float32", "DOUBLE"), ("int64", "LONG"), ("int32", "LONG"), ("int64", "DOUBLE"),
     ("int8", "INT"), ("bool", "BOOL"), ("float64", "INT"), ("int64", "BOOL")],
)
@FIXED
@given(data=st.data())
def test_object_columns_of_numpy_arrays_match_the_row_by_row_conversion(dtype, type_, data):
    extra = {"float64": [0.5, 1e10, float("nan"), float("inf")], "float32": [0.5, float("nan")],
             "int64": [2**40, -2**63]}.get(dtype, [])
    value = st.integers(-3, 3) | st.sampled_from(extra) if extra else st.integers(-3, 3)
    rows = data.draw(st.lists(st.lists(value, max_size=5), min_size=1, max_size=8))
    arrays = [np.array(r, dtype=dtype) for r in rows]
    column = pd.Series(object_array(arrays), dtype=object)
    # Each row alone, the oracle of what the column must give.
    try:
        want = [m.convert_vector(a, VECTOR, type_).to_list() for a in arrays]
    except m.DataError as e:
        with pytest.raises(m.DataError, match=r"\(column \"a\", row \d+\) must be of"):
            m.convert_table(pd.DataFrame({"a": column}), {"a": f"{type_}[]"})
        assert "exceeds the range" in str(e)
        return
    table = m.convert_table(pd.DataFrame({"a": column}), {"a": f"{type_}[]"})
    assert table["a"].to_list() == want


def test_mixed_numpy_rows_keep_the_row_by_row_road():
    rows = object_array([np.array([1.5, 2.5]), np.array([3], dtype=np.int32), [4.0], np.array([[5.0]])[0]])
    table = m.convert_table(pd.DataFrame({"a": pd.Series(rows, dtype=object)}), {"a": "DOUBLE[]"})
    assert table["a"].to_list() == [[1.5, 2.5], [3.0], [4.0], [5.0]]
    with pytest.raises(m.DataError, match=r"row 1\) must be of INT\[\] type"):
        m.convert_table(pd.DataFrame({"a": pd.Series(object_array([np.array([1]), np.array([2**40])]),
                                                     dtype=object)}), {"a": "INT[]"})


# ---------------------------------------------------------------- engine to pandas

ARRAY_SCRIPTS = {
    "BOOL": ("arrayVector(2 2 5, [true, false, NULL, true, false])", [[True, False], [], [None, True, False]]),
    "CHAR": ("arrayVector(2 3, [1c, 2c, NULL])", [[1, 2], [None]]),
    "SHORT": ("arrayVector(1 3, [1h, 2h, 3h])", [[1], [2, 3]]),
    "INT": ("arrayVector(2 3 3, [1, NULL, 3])", [[1, None], [3], []]),
    "LONG": ("arrayVector(1 2, [1l, 2l])", [[1], [2]]),
    "FLOAT": ("arrayVector(1 2, [1.5f, NULL])", [[1.5], [None]]),
    "DOUBLE": ("arrayVector(0 2, [1.5, 2.5])", [[], [1.5, 2.5]]),
    "DATE": ("arrayVector(1 2, [2024.01.02, NULL])", None),
    "TIMESTAMP": ("arrayVector([2], [2024.01.02T00:00:00.001, 2024.01.02T00:00:00.002])", None),
    "DECIMAL32": ("arrayVector(1 3, decimal32(['1.5', NULL, '-2.25'], 2))",
                  [[D("1.50")], [None, D("-2.25")]]),
    "DECIMAL128": ("arrayVector(2 3, decimal128(['1.5', '-0.000000000000000000000000000001', NULL], 30))",
                   [[D("1." + "5" + "0" * 29), D("-1E-30")], [None]]),
}


@pytest.mark.parametrize("name", list(ARRAY_SCRIPTS))
def test_array_vector_columns_to_pandas_rows_share_a_dtype_and_keep_values(name):
    script, expected = ARRAY_SCRIPTS[name]
    s = m.Session()
    av = s.exec(script)
    table = s.exec(f"table({script} as a)")
    column = table.to_pandas()["a"]
    assert column.dtype == object and len(column) == len(av.to_list())
    assert len({row.dtype for row in column}) == 1
    for row, listed in zip(column, av.to_list()):
        assert isinstance(row, np.ndarray) and len(row) == len(listed)
    if expected is not None:
        got = [[None if (x is None or (isinstance(x, float) and np.isnan(x))) else x for x in row.tolist()]
               for row in column]
        assert got == expected
        if name.startswith("DECIMAL"):
            same([x for row in column for x in row], [x for row in expected for x in row])


def test_decimal_columns_to_pandas_keep_digits_exponent_and_nulls():
    s = m.Session()
    table = s.exec("table(decimal64(['1.50', NULL, '-0.01', '0'], 2) as a, "
                   "decimal128(['12345678901234567890.123456789012345678', NULL, '-1', '0'], 18) as b, "
                   "decimal32(['1', '-2', NULL, '0'], 0) as c)")
    frame = table.to_pandas()
    same(list(frame["a"]), [D("1.50"), None, D("-0.01"), D("0.00")])
    same(list(frame["b"]), [D("12345678901234567890.123456789012345678"), None, D("-1.000000000000000000"),
                            D("0E-18")])
    same(list(frame["c"]), [D("1"), D("-2"), None, D("0")])
    assert all(frame[c].dtype == object for c in "abc")
