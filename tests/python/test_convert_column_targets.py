"""Which targets each kind of column may become, and how its values get there:
object arrays, NumPy-backed and nullable pandas columns, Arrow-backed columns."""
import datetime
import decimal

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest

import _ziraduzuz as m

D = decimal.Decimal
VECTOR, ANY_VECTOR, ARRAY_VECTOR = 0, 1, 2


def object_array(values):
    arr = np.empty(len(values), dtype=object)
    arr[:] = values
    return arr


def convert(data, type_=None, option=VECTOR):
    return m.convert_vector(data, option, type_).to_list()


# ---- object arrays with a typed target ----

@pytest.mark.parametrize(
    "values, type_, expected",
    [
        # integers take ints, bools and whatever int() takes, truncating
        ([np.float32(1.5), np.float16(2.5), D("3.7"), True, np.int8(-4), None], "INT", [1, 2, 3, 1, -4, None]),
        ([np.float32(-1.5), D("-2.9"), False, np.uint64(7)], "LONG", [-1, -2, 0, 7]),
        ([D("300.9"), np.int64(-32767), None], "SHORT", [300, -32767, None]),
        ([True, 5, -128, 0, np.float32(2.0)], "BOOL", [True, True, None, False, True]),
        ([np.float32(np.nan), pd.NA, pd.NaT, float("inf"), D("NaN")], "CHAR", [None] * 5),
        # an empty text is a null, as in a scalar conversion
        ([1, ""], "INT", [1, None]),
        # floats take anything with a float conversion
        ([1, True, D("2.5"), np.float16(0.5), np.int32(3), None], "DOUBLE", [1.0, 1.0, 2.5, 0.5, 3.0, None]),
        ([D("0.25"), 4], "FLOAT", [0.25, 4.0]),
        # texts: str as it is, bytes as they are, anything else its str()
        (["a", 5, None, 2.5, b"b", D("1.50")], "STRING", ["a", "5", "", "2.5", "b", "1.50"]),
        (["x", 5, "x", np.int16(7)], "SYMBOL", ["x", "5", "x", "7"]),
        ([b"a\x00", "é", None], "BLOB", [b"a\x00", "é".encode(), b""]),
    ],
)
def test_object_arrays_fill_typed_targets_with_the_casts_of_object_columns(values, type_, expected):
    assert convert(object_array(values), type_) == expected
    assert convert(pd.Series(object_array(values), dtype=object), type_) == expected


@pytest.mark.parametrize(
    "values, type_, bad",
    [
        ([1, 1.5], "INT", "1.5"),            # a Python float never becomes an integer
        ([np.float64(2.0)], "LONG", "2.0"),  # nor a NumPy float64, which is one
        ([1, "5"], "INT", "5"),
        ([70000], "SHORT", "70000"),
        ([300], "CHAR", "300"),
        ([np.float32(1e20)], "INT", "1e+20"),
        (["x"], "DOUBLE", "x"),
        ([5], "BLOB", "5"),
        ([b"a", "\ud800"], "BLOB", "\\ud800"),  # shown escaped
        ([datetime.date(2024, 1, 2)], "INT", "2024-01-02"),
    ],
)
def test_object_array_elements_the_casts_refuse_are_located(values, type_, bad):
    with pytest.raises(m.DataError) as err:
        convert(object_array(values), type_)
    assert str(err.value) == f"The value {bad} (at index {len(values) - 1}) must be of {type_} type."


# ---- NumPy-backed pandas columns ----

TEMPORAL = ["DATE", "MONTH", "TIME", "MINUTE", "SECOND", "DATETIME", "TIMESTAMP", "NANOTIME", "NANOTIMESTAMP",
            "DATEHOUR"]


@pytest.mark.parametrize("type_", TEMPORAL)
@pytest.mark.parametrize(
    "column",
    [
        pd.Series([1, 2]),
        pd.Series([1.5, 2.0]),
        pd.Series([True, False]),
        pd.Series(np.array([1, 2], dtype=np.int32)),
        pd.Index([1, 2]),
    ],
    ids=["int64", "float64", "bool", "int32", "Index"],
)
def test_numpy_columns_other_than_datetimes_are_refused_as_temporal_types(column, type_):
    with pytest.raises(m.DataError) as err:
        convert(column, type_)
    assert str(err.value) == f"Cannot convert pandas dtype {column.dtype} to {type_}"


@pytest.mark.parametrize("unit", ["ns", "us", "ms", "s"])
@pytest.mark.parametrize("type_, expected", [
    ("DATE", datetime.date(2024, 1, 2)),
    ("TIMESTAMP", datetime.datetime(2024, 1, 2, 3, 4, 5)),
    ("DATETIME", datetime.datetime(2024, 1, 2, 3, 4, 5)),
    ("MONTH", datetime.date(2024, 1, 1)),
])
def test_datetime_columns_of_each_unit_reach_every_temporal_type(unit, type_, expected):
    column = pd.Series(pd.to_datetime(["2024-01-02 03:04:05", None]).as_unit(unit))
    assert convert(column, type_) == [expected, None]


@pytest.mark.parametrize("type_", ["VOID", "HANDLE", "DURATION", "FUNCTIONDEF"])
def test_numpy_columns_refuse_types_without_a_column_fill(type_):
    with pytest.raises(m.DataError) as err:
        convert(pd.Series([1, 2]), type_)
    assert str(err.value) == f"Cannot convert pandas dtype int64 to {type_}"


# ---- nullable pandas columns ----

INTEGER_TARGETS = ["BOOL", "CHAR", "SHORT", "INT", "LONG"]
SOURCES = {
    "boolean": [True, None, False],
    "Int8": [1, None, -3],
    "Int16": [1, None, -300],
    "Int32": [1, None, -70000],
    "Int64": [1, None, -3_000_000_000],
    "Float32": [1.5, None, -2.0],
    "Float64": [1.5, None, -2.0],
    "string": ["2024.01.02", None, "x"],
}
TARGETS = INTEGER_TARGETS + ["FLOAT", "DOUBLE", "DATE", "TIMESTAMP", "STRING", "SYMBOL", "BLOB", "ANY",
                             "DECIMAL64(2)", "INT128"]


def allowed(source, target):
    integer = source == "boolean" or source.startswith("Int")
    if target in INTEGER_TARGETS:
        return integer
    if target in ("FLOAT", "DOUBLE"):
        return source != "string"
    if target in ("DATE", "TIMESTAMP", "STRING", "SYMBOL", "BLOB", "INT128"):
        return source == "string"
    return False


RANGES = {"BOOL": (-127, 127), "CHAR": (-127, 127), "SHORT": (-32767, 32767), "INT": (-2**31 + 1, 2**31 - 1),
          "LONG": (-2**63 + 1, 2**63 - 1)}


@pytest.mark.parametrize("target", TARGETS)
@pytest.mark.parametrize("source", list(SOURCES))
def test_nullable_columns_follow_the_table_of_sources_and_targets(source, target):
    column = pd.Series(SOURCES[source], dtype=source)
    if not allowed(source, target):
        with pytest.raises(m.DataError) as err:
            convert(column, target)
        assert str(err.value) == f"Cannot convert pandas dtype {column.dtype} to {target.split('(')[0]}."
        return
    values = [None if pd.isna(x) else x for x in column]
    if target in INTEGER_TARGETS:
        low, high = RANGES[target]
        if all(x is None or low <= int(x) <= high for x in values):
            expected = [None if x is None else (bool(x) if target == "BOOL" else int(x)) for x in values]
            assert convert(column, target) == expected
        else:
            with pytest.raises(m.DataError, match=f"exceeds the range of {target}."):
                convert(column, target)
    elif target in ("FLOAT", "DOUBLE"):
        assert convert(column, target) == [None if x is None else float(x) for x in values]
    elif target in ("STRING", "SYMBOL"):
        assert convert(column, target) == ["2024.01.02", "", "x"]
    elif target == "BLOB":
        assert convert(column, target) == [b"2024.01.02", b"", b"x"]
    elif target == "DATE":
        with pytest.raises(m.DataError, match="at index 2"):  # "x" is no date
            convert(column, target)


@pytest.mark.parametrize(
    "column, type_, source",
    [
        (pd.Series([70000, 1], dtype="Int32"), "SHORT", "int32"),
        (pd.Series([3_000_000_000, None], dtype="Int64"), "INT", "int64"),
        (pd.Series([-129, 1], dtype="Int16"), "CHAR", "int16"),
        (pd.Series([200], dtype="Int16"), "BOOL", "int16"),
    ],
)
def test_nullable_integers_that_do_not_fit_are_refused_not_wrapped(column, type_, source):
    with pytest.raises(m.DataError) as err:
        convert(column, type_)
    assert str(err.value) == f"{source} cannot be converted because it exceeds the range of {type_}."


def test_nullable_columns_that_fit_keep_values_and_nulls():
    assert convert(pd.Series([-32768 + 1, None, 32767], dtype="Int64"), "SHORT") == [-32767, None, 32767]
    assert convert(pd.Series([True, None], dtype="boolean"), "LONG") == [1, None]
    assert convert(pd.Series([2**40, None], dtype="Int64"), "DOUBLE") == [2.0**40, None]
    assert convert(pd.Series(["2024.01.02", None], dtype="string"), "DATE") == [datetime.date(2024, 1, 2), None]


# ---- Arrow-backed columns ----

def arrow(values, type_):
    return pd.Series(values, dtype=pd.ArrowDtype(type_))


@pytest.mark.parametrize(
    "column, type_",
    [
        (arrow(["12", "x"], pa.utf8()), "INT"),
        (arrow([1.5, None], pa.float64()), "INT"),
        (arrow([1.5], pa.float64()), "LONG"),
        (arrow([70000], pa.int64()), "SHORT"),
        (arrow([300], pa.int32()), "CHAR"),
        (arrow([2**40], pa.int64()), "BOOL"),
        (arrow([D("1.25")], pa.decimal128(10, 2)), "INT"),
        (arrow(["1.5"], pa.utf8()), "SHORT"),
    ],
)
def test_arrow_values_arrows_own_cast_refuses_raise_its_error(column, type_):
    with pytest.raises(pa.ArrowInvalid):
        convert(column, type_)


@pytest.mark.parametrize(
    "column, type_, expected",
    [
        (arrow(["12", None, "-3"], pa.utf8()), "INT", [12, None, -3]),
        (arrow([1.0, None, -2.0], pa.float64()), "INT", [1, None, -2]),
        (arrow([True, None], pa.bool_()), "LONG", [1, None]),
        (arrow([1, None], pa.int64()), "BOOL", [True, None]),
        (arrow([D("3.00"), None], pa.decimal128(10, 2)), "SHORT", [3, None]),
        (arrow(["1.5", None], pa.utf8()), "DOUBLE", [1.5, None]),
        (arrow([2**40, None], pa.int64()), "FLOAT", [float(2**40), None]),
    ],
)
def test_arrow_values_arrows_own_cast_takes_convert(column, type_, expected):
    assert convert(column, type_) == expected


@pytest.mark.parametrize(
    "value_type, element",
    [(pa.string(), "STRING"), (pa.large_binary(), "BLOB"),
     (pa.dictionary(pa.int32(), pa.utf8()), "SYMBOL")],
)
@pytest.mark.parametrize("type_", [None, "explicit"])
def test_arrow_lists_of_text_have_no_array_vector_form(value_type, element, type_):
    column = arrow([["a"], ["b", "c"]], pa.list_(value_type))
    with pytest.raises(m.DataError) as err:
        convert(column, element if type_ else None, ARRAY_VECTOR)
    assert str(err.value) == f"Cannot convert pandas arrow extension type {column.dtype} to {element}."
    with pytest.raises(m.DataError):
        m.convert_table(pd.DataFrame({"a": column}), {})


# ---- objects that only look like values ----

class DtypeText:
    dtype = "int64"


class DtypeNumber:
    dtype = 5


class RaisingConstant:
    @property
    def __pl_constant__(self):
        raise ValueError("boom")


class RaisingDtype:
    @property
    def dtype(self):
        raise KeyError("dtype read")


@pytest.mark.parametrize(
    "obj, error, text",
    [
        (DtypeText(), TypeError, "is not an instance of 'dtype'"),
        (DtypeNumber(), TypeError, "is not an instance of 'dtype'"),
        (RaisingConstant(), ValueError, "boom"),
        (RaisingDtype(), KeyError, "dtype read"),
    ],
)
@pytest.mark.parametrize("entry", [
    lambda o: m.convert_scalar(o),
    lambda o: m.convert_vector([o], VECTOR),
    lambda o: m.Session().exec("x", {"x": o}),
])
def test_errors_of_the_users_own_objects_reach_the_user(obj, error, text, entry):
    with pytest.raises(error, match=text):
        entry(obj)
