"""Python sequences, sets, dicts and matrices to engine containers."""
import decimal
import math
import warnings

import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m

D = decimal.Decimal


def np_matrix(rows):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", PendingDeprecationWarning)
        return np.matrix(rows)

VECTOR, ANY_VECTOR, ARRAY_VECTOR = 0, 1, 2


def type_of(value):
    return str(value.type).split("(")[0]


@pytest.mark.parametrize(
    "data, kind, expected_type, expected",
    [
        ([1, 2.5], VECTOR, "DOUBLE", [1.0, 2.5]),
        ([1, np.float32(2.5)], VECTOR, "FLOAT", [1.0, 2.5]),
        ([1, np.int32(2)], VECTOR, "LONG", [1, 2]),
        ([1, None, 3], VECTOR, "LONG", [1, None, 3]),
        ([None, None], VECTOR, "VOID", [None, None]),
        ([None, math.nan], VECTOR, "DOUBLE", [None, None]),
        ([None, pd.NaT, math.nan], VECTOR, "NANOTIMESTAMP", [None, None, None]),
        ([np.float32("nan"), math.nan], VECTOR, "DOUBLE", [None, None]),
        ([], VECTOR, "VOID", []),
        ((1, 2), VECTOR, "LONG", [1, 2]),
        (["a", None, "c"], VECTOR, "STRING", ["a", "", "c"]),
        ([D("1.5"), D("2.5")], VECTOR, "DECIMAL128", [D("1.5"), D("2.5")]),
        ([1, "a"], ANY_VECTOR, "ANY", None),
        ([[1, 2], [3]], ANY_VECTOR, "ANY", None),
        ([[1, 2], [3]], ARRAY_VECTOR, "LONG[]", [[1, 2], [3]]),
        ([[math.nan], [None]], ARRAY_VECTOR, "DOUBLE[]", [[None], [None]]),
        ([[1, 2], [], [3]], ARRAY_VECTOR, "LONG[]", [[1, 2], [], [3]]),
        ([1, 2], ARRAY_VECTOR, "LONG", [1, 2]),
    ],
)
def test_inferred_vectors(data, kind, expected_type, expected):
    v = m.convert_vector(data, kind)
    assert type_of(v) == expected_type
    if expected is not None:
        assert v.to_list() == expected


@pytest.mark.parametrize(
    "data, kind, type_, message",
    [
        ([True, 1], VECTOR, None, "Cannot create a Vector with mixing incompatible types."),
        ([1, "a"], VECTOR, None, "Cannot create a Vector with mixing incompatible types."),
        ([D("1.5"), D("1.25")], VECTOR, None, "Cannot create a Vector with mixing incompatible types."),
        ([[1, 2], 3], VECTOR, None,
         "Cannot convert the specified object to a 1D Vector as it contains array-like elements."),
        ([[None], [None]], ARRAY_VECTOR, None, "Cannot create an ArrayVector with VOID type."),
        ([[1], ["a"]], ARRAY_VECTOR, None, "Cannot create an ArrayVector with mixing incompatible types."),
        ([[1], None], ARRAY_VECTOR, None, "The value None (at index 1) must be of LONG type."),
        ([object()], VECTOR, None, "Cannot convert <class 'object'> to Scalar as it is an unsupported python type."),
        ([np.uint8(1)], VECTOR, None, "Cannot convert uint8 to Scalar as it is an unsupported numpy dtype."),
        (["x", D("1.5")], VECTOR, "DECIMAL64", "The value x (at index 0) must be of DECIMAL64 type."),
        ([D("1.5"), "x"], VECTOR, "DECIMAL64", "Cannot convert str to DECIMAL64."),
        ([1, 2 ** 40], VECTOR, "INT", "int cannot be converted because it exceeds the range of INT."),
        (5, VECTOR, None, "Cannot convert <class 'int'> to Vector as it is an unsupported python type."),
    ],
)
def test_vector_refusals(data, kind, type_, message):
    with pytest.raises(m.DataError) as err:
        m.convert_vector(data, kind, type_)
    assert str(err.value) == message


def test_decimal_scale_comes_from_the_first_decimal():
    v = m.convert_vector([None, D("1.50"), D("2.5")], VECTOR, "DECIMAL64")
    assert str(v.type) == "DECIMAL64(2)"
    assert v.to_list() == [None, D("1.50"), D("2.50")]
    only_nulls = m.convert_vector([None, None], VECTOR, "DECIMAL32")
    assert only_nulls.to_list() == [None, None]


def test_decimal_array_vector_takes_the_scale_of_the_first_non_null_row():
    av = m.convert_vector([[None], [D("1.5")]], ARRAY_VECTOR, "DECIMAL64")
    assert str(av.type).startswith("DECIMAL64")
    assert av.to_list() == [[None], [D("1.5")]]


def test_any_vector_elements_stay_engine_values():
    v = m.convert_vector([1, "a", [1, 2]], ANY_VECTOR)
    items = v.to_list()
    assert [str(x.type) for x in items[:2]] == ["LONG", "STRING"]
    assert items[2].to_list() == [1, 2]


def test_requested_types():
    assert type_of(m.convert_vector([1, 2], VECTOR, "ANY")) == "ANY"
    assert m.convert_vector([1, 2], VECTOR, "INT").to_list() == [1, 2]
    assert m.convert_vector([[1], [2, 3]], VECTOR, "INT[]").to_list() == [[1], [2, 3]]
    assert m.convert_vector(["2024.01.02", None], VECTOR, "DATE").to_list()[1] is None


def test_sets():
    s = m.convert_set({1, 2, 3}, None)
    assert sorted(s.to_set()) == [1, 2, 3]
    assert m.convert_set(set(), "INT").to_set() == set()
    for data, message in [
        ({None}, "Cannot create a Set containing only null elements."),
        ({1, "a"}, "Cannot create a Set with mixing incompatible types."),
        (set(), "Set keyType can't be ANY."),
        ([1], "only support create Set from set."),
    ]:
        with pytest.raises(m.DataError) as err:
            m.convert_set(data, None)
        assert str(err.value) == message


def test_dictionaries():
    d = m.convert_dictionary({"a": 1, "b": 2}, None, None, True)
    assert d.to_dict() == {"a": 1, "b": 2}
    mixed = m.convert_dictionary({"a": 1, "b": "x"}, None, None, True)
    assert [str(v.type) for v in mixed.to_dict().values()] == ["LONG", "STRING"]
    typed = m.convert_dictionary({}, "INT", None, True)
    assert typed.to_dict() == {}
    for data, message in [
        ({1: "x", "a": "y"}, "Cannot create a Dictionary key with mixing incompatible types."),
        ({None: 1}, "Cannot create a Dictionary key containing only null elements."),
        ({}, "Empty Dictionary creation requires a specific type."),
        ([1], "Cannot convert <class 'list'> to Dictionary as it is an unsupported python type."),
    ]:
        with pytest.raises(m.DataError) as err:
            m.convert_dictionary(data, None, None, True)
        assert str(err.value) == message


@pytest.mark.parametrize("empty", [[], (), np.zeros(0), np.zeros(0, dtype=np.int64), pd.Series([], dtype=float),
                                   "vector"], ids=["list", "tuple", "float array", "long array", "series", "vector"])
@pytest.mark.parametrize("first", [True, False], ids=["empty first", "empty last"])
def test_a_dictionary_holding_an_empty_sequence_keeps_every_key(empty, first):
    if isinstance(empty, str):
        empty = m.Session().exec("array(INT, 0)")
    items = [("e", empty), ("n", 0), ("s", "text")]
    data = dict(items if first else items[::-1])
    s = m.Session()
    s.variable({"x": data})
    assert int(str(s.exec("size(x)"))) == 3
    assert int(str(s.exec("x[`n]"))) == 0 and str(s.exec("x[`s]")) == "text"
    assert int(str(s.exec("size(x[`e])"))) == 0
    d = m.convert_dictionary(data, None, None, True).to_dict()
    assert sorted(d) == ["e", "n", "s"]


@pytest.mark.parametrize(
    "data, type_, shape, expected",
    [
        ([[1, 2], [3, 4]], None, (2, 2), [[1, 3], [2, 4]]),
        ([[None, None], [1.5, 2.5]], None, (2, 2), [[None, 1.5], [None, 2.5]]),
        ([1, 2, 3], None, (3, 1), [[1], [2], [3]]),
        # A typed flat list is one row of three columns.
        ([1, 2, 3], "INT", (1, 3), [[1, 2, 3]]),
        ((1, 2, 3), "DOUBLE", (1, 3), [[1.0, 2.0, 3.0]]),
        (np.array([[1, 2, 3], [4, 5, 6]]), None, (2, 3), [[1, 2, 3], [4, 5, 6]]),
        (np.asfortranarray(np.array([[1, 2, 3], [4, 5, 6]])), None, (2, 3), [[1, 2, 3], [4, 5, 6]]),
        (np.array([[1, 2], [3, 4], [5, 6]]).T, None, (2, 3), [[1, 3, 5], [2, 4, 6]]),
        (np_matrix([[1, 2], [3, 4]]), None, (2, 2), [[1, 2], [3, 4]]),
        (np.array([[1.0, np.nan]]), None, (1, 2), [[1.0, None]]),
        # A flat NumPy array stays one column here, typed or not (Matrix.from_numpy makes a typed one a row).
        (np.array([1, 2, 3]), "INT", (3, 1), [[1], [2], [3]]),
        (np.array([1.5, 2.5]), "DOUBLE", (2, 1), [[1.5], [2.5]]),
    ],
)
def test_matrices(data, type_, shape, expected):
    mat = m.convert_matrix(data, type_)
    rows = mat.to_list() if hasattr(mat, "to_list") else None
    assert (len(rows), len(rows[0])) == shape
    assert rows == expected


@pytest.mark.parametrize(
    "data, type_, message",
    [
        ([[1, 2], [3]], None, "Each column of the Matrix must have the same length."),
        ([[1, 2], ["a", "b"]], None, "Cannot create a Matrix with mixing incompatible types."),
        ([[None], [None]], None, "Cannot create a Matrix with VOID type."),
        ([], None, "Cannot create a Matrix with 0 rows or 0 columns."),
        ([1, 2], "INT[]", "Cannot create a Matrix with INT[] type."),
        (np.zeros((2, 2, 2)), None, "Cannot create a Matrix from the given numpy.ndarray with dimension greater than 2."),
        ("x", None, "Cannot convert <class 'str'> to Matrix as it is an unsupported python type."),
    ],
)
def test_matrix_refusals(data, type_, message):
    with pytest.raises(m.DataError) as err:
        m.convert_matrix(data, type_)
    assert str(err.value) == message


@pytest.mark.parametrize("convert, message", [
    # a decimal array type without a scale takes it from decimal rows only
    (lambda: m.convert_vector([[D("1.5")], [1]], ARRAY_VECTOR, "DECIMAL64[]"),
     "Cannot convert object with ANY type to an ArrayVector."),
    (lambda: m.convert_vector([[1], [2]], ARRAY_VECTOR, "DECIMAL64[]"),
     "Cannot convert object with ANY type to an ArrayVector."),
    # types without a null value
    (lambda: m.convert_scalar(None, "ANY"), "Cannot create a null Constant with data type ANY."),
    (lambda: m.convert_scalar(None, "FUNCTIONDEF"), "Cannot create a null Constant with data type FUNCTIONDEF."),
    (lambda: m.convert_matrix([[None, None], [None, None]], "HANDLE"),
     "Cannot create a null Constant with data type HANDLE."),
    # OBJECT is a request to infer only for object columns
    (lambda: m.convert_vector(pd.Series([1, 2], dtype="int64"), VECTOR, "OBJECT"),
     "Unsupported to be specificed as OBJECT type."),
])
def test_refusals_of_types_without_the_needed_form(convert, message):
    with pytest.raises(m.DataError) as err:
        convert()
    assert str(err.value) == message
