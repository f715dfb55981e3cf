"""NumPy arrays, pandas columns and Arrow-backed columns to engine vectors and tables."""
import datetime
import re
import decimal

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest

import _ziraduzuz as m

D = decimal.Decimal
VECTOR, ANY_VECTOR, ARRAY_VECTOR = 0, 1, 2


def type_of(value):
    return str(value.type).split("(")[0]


def raw(v):
    """Engine values as plain numbers: temporal vectors through their int64 view."""
    arr = v.to_numpy()
    if arr.dtype.kind == "M":
        return [None if np.isnat(x) else int(x.astype("int64")) for x in arr]
    return v.to_list()


@pytest.mark.parametrize(
    "array, type_, expected_type, expected",
    [
        (np.array([1.0, np.nan, np.inf, -np.inf]), None, "DOUBLE", [1.0, None, None, None]),
        (np.array([1, 2], dtype=np.float32), None, "FLOAT", [1.0, 2.0]),
        (np.array([-32768, 5], dtype=np.int16), None, "SHORT", [None, 5]),
        (np.array([True, False]), None, "BOOL", [True, False]),
        (np.array([1, 2], dtype=np.int8), None, "CHAR", [1, 2]),
        (np.arange(6)[::2], None, "LONG", [0, 2, 4]),
        (np.array(["a", "bc", ""]), None, "STRING", ["a", "bc", ""]),
        (np.array([b"a", b"b"]), None, "BLOB", [b"a", b"b"]),
        (np.array([1, "NaT"], dtype="datetime64[us]"), None, "NANOTIMESTAMP", [1000, None]),
        (np.array([1], dtype="datetime64[m]"), None, "DATETIME", [60]),
        (np.array([0], dtype="datetime64[M]"), None, "MONTH", [0]),
        (np.array([5], dtype="datetime64[D]"), None, "DATE", [5]),
        (np.array([86400 * 10**9 * 2], dtype="datetime64[ns]"), "DATE", "DATE", [2]),
        (np.array([3, 4], dtype=np.int64), "DATE", "DATE", [3, 4]),
        (np.array(["2024.01.02"]), "DATE", "DATE", [19724]),
        (np.array([12, 34], dtype=np.int64), "STRING", "STRING", ["12", "34"]),
        (np.array([1, 2], dtype=np.int64), "ANY", "ANY", None),
        (np.array([1.5, np.nan]), "INT", "INT", [1, None]),
        (np.array([1, None, 3], dtype=object), None, "LONG", [1, None, 3]),
        (np.array(["a", None], dtype=object), None, "STRING", ["a", ""]),
        (np.array([D("1.5"), None], dtype=object), "DECIMAL64", "DECIMAL64", [D("1.5"), None]),
        (np.array([1, 2], dtype=object), "DOUBLE", "DOUBLE", [1.0, 2.0]),
    ],
)
def test_numpy_arrays(array, type_, expected_type, expected):
    v = m.convert_vector(array, VECTOR, type_)
    assert type_of(v) == expected_type
    if expected is not None:
        assert raw(v) == expected


@pytest.mark.parametrize(
    "array, type_, message",
    [
        (np.array([1], dtype=np.uint8), None, "Cannot convert from numpy dtype uint8."),
        (np.array([1], dtype=np.float16), None, "Cannot convert from numpy dtype float16."),
        (np.array([1, 2]), "INT[]", "Vector types cannot be specified as arrays (e.g., BOOL[], INT[])."),
        (np.array([1, 2]), "VOID", "Cannot convert int64 to VOID"),
        (np.array([b"2024.01.02"]), "DATE", "Cannot convert |S10 to DATE"),
        (np.array([1, 2]), "BLOB", "The value 1 (at index 0) must be of BLOB type."),
        (np.array([[1, 2]]), None, "Cannot create a Vector from numpy.ndarray with dimension greater than 1."),
        # No silent numeric corruption: out-of-range values are refused, not wrapped.
        (np.array([1e20]), "INT", "float64 cannot be converted because it exceeds the range of INT."),
        (np.array([2 ** 40]), "INT", "int64 cannot be converted because it exceeds the range of INT."),
        (np.array([2 ** 63], dtype=np.uint64), "LONG", "uint64 cannot be converted because it exceeds the range of LONG."),
        (np.array([2 ** 62], dtype="datetime64[us]"), None,
         "datetime64[us] cannot be converted because it exceeds the range of NANOTIMESTAMP."),
        (np.array([2 ** 40], dtype="datetime64[D]"), None,
         "datetime64[D] cannot be converted because it exceeds the range of DATE."),
        (np.array([1, "x"], dtype=object), "INT", "The value x (at index 1) must be of INT type."),
    ],
)
def test_numpy_refusals(array, type_, message):
    with pytest.raises(m.DataError) as err:
        m.convert_vector(array, VECTOR, type_)
    assert str(err.value) == message


FLOAT_TEXT_ROADS = {
    "array": lambda values, type_: m.convert_vector(values, VECTOR, type_),
    "from_numpy": lambda values, type_: m.Vector.from_numpy(values, type=type_),
    "strided view": lambda values, type_: m.convert_vector(np.repeat(values, 2)[::2], VECTOR, type_),
    "series": lambda values, type_: m.convert_vector(pd.Series(values), VECTOR, type_),
    "index": lambda values, type_: m.convert_vector(pd.Index(values), VECTOR, type_),
    "frame column": lambda values, type_: m.convert_table(pd.DataFrame({"a": values}), {"a": type_})["a"],
    "series column": lambda values, type_: m.convert_table({"a": pd.Series(values)}, {"a": type_})["a"],
    "Table.from_pandas": lambda values, type_: m.Table.from_pandas(pd.DataFrame({"a": values}), types={"a": type_})["a"],
}


@pytest.mark.parametrize("road", list(FLOAT_TEXT_ROADS))
@pytest.mark.parametrize("type_", ["STRING", "SYMBOL"])
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_float_nan_and_infinities_asked_as_text_are_nulls(road, type_, dtype):
    values = np.array([np.nan, 1.5, np.inf, -np.inf, 2.0], dtype=dtype)
    v = FLOAT_TEXT_ROADS[road](values, type_)
    assert type_of(v) == type_
    assert v.to_list() == ["", "1.5", "", "", "2.0"]
    # the nulls an object array of the same values gives
    assert v.to_list() == m.convert_vector(values.astype(object), VECTOR, type_).to_list()
    s = m.Session()
    s.variable({"v": v})
    assert s.exec("isNull(v)").to_list() == [True, False, True, True, False]


@pytest.mark.parametrize("road", list(FLOAT_TEXT_ROADS))
@pytest.mark.parametrize("type_", ["UUID", "IPADDR", "INT128", "BLOB"])
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_float_nan_and_infinities_asked_as_binary_types_are_nulls(road, type_, dtype):
    values = np.array([np.nan, np.inf, -np.inf], dtype=dtype)
    v = FLOAT_TEXT_ROADS[road](values, type_)
    assert type_of(v) == type_
    # the nulls an object array of the same values gives
    assert v.to_list() == m.convert_vector(values.astype(object), VECTOR, type_).to_list()
    s = m.Session()
    s.variable({"v": v})
    assert s.exec("isNull(v)").to_list() == [True, True, True]


@pytest.mark.parametrize("road", list(FLOAT_TEXT_ROADS))
@pytest.mark.parametrize("type_", ["UUID", "IPADDR", "INT128", "BLOB"])
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_a_real_float_asked_as_a_binary_type_is_refused_by_its_own_text(road, type_, dtype):
    """The nulls before it are taken: the refusal names the first real value."""
    values = np.array([np.nan, -np.inf, 1.5, 2.5], dtype=dtype)
    where = '(column "a", row 2)' if "column" in road or "Table" in road else "(at index 2)"
    with pytest.raises(m.DataError, match=f"^The value 1.5 {re.escape(where)} must be of {type_} type.$"):
        FLOAT_TEXT_ROADS[road](values, type_)


@pytest.mark.parametrize("type_", ["UUID", "IPADDR", "INT128", "BLOB"])
def test_float16_nan_asked_as_a_binary_type_keeps_its_text(type_):
    with pytest.raises(m.DataError, match=f"^The value nan \\(at index 0\\) must be of {type_} type.$"):
        m.convert_vector(np.array([np.nan, 1.0], dtype=np.float16), VECTOR, type_)


def test_float_texts_without_missing_values_stay_texts():
    assert m.convert_vector(np.array([0.1, -3.0], dtype=np.float32), VECTOR, "STRING").to_list() == ["0.1", "-3.0"]
    # float16 values are not among the null-like ones: their texts stand
    assert m.convert_vector(np.array([np.nan, 1.0], dtype=np.float16), VECTOR, "STRING").to_list() == ["nan", "1.0"]


def test_foreign_byte_order_and_elements_made_null():
    assert m.convert_vector(np.array([1, 2], dtype=">i8"), VECTOR).to_list() == [1, 2]
    assert m.convert_vector(np.array([1.5], dtype=">f8"), VECTOR).to_list() == [1.5]
    # An element that converts to a null marks the vector as holding nulls.
    out = m.convert_vector(np.array([1, ""], dtype=object), VECTOR, "INT").to_numpy()
    assert out.dtype == np.float64 and np.isnan(out[1])
    decimals = m.convert_vector(np.array([D("1.5"), ""], dtype=object), VECTOR, "DECIMAL64(1)")
    assert decimals.to_list() == [D("1.5"), None]


def test_nullable_float_column_is_range_checked_and_never_becomes_an_integer():
    col = pd.Series([1.0, None], dtype="Float64")
    with pytest.raises(m.DataError, match="Cannot convert pandas dtype Float64 to INT."):
        m.convert_vector(col, VECTOR, "INT")
    with pytest.raises(m.DataError, match="exceeds the range of FLOAT"):
        m.convert_vector(pd.Series([1e300], dtype="Float64"), VECTOR, "FLOAT")


def test_numeric_round_trip_is_a_view_on_the_engine_storage():
    arr = np.arange(100_000, dtype=np.int64)
    v = m.Vector.from_numpy(arr)
    out = v.to_numpy()
    assert np.array_equal(out, arr)
    assert not out.flags.writeable
    assert np.shares_memory(out, v.to_numpy())
    del v
    assert out.sum() == arr.sum()  # the view keeps the engine vector alive


def test_symbol_vector_shares_one_str_per_code():
    out = m.convert_vector(["x", "y", "x"], VECTOR, "SYMBOL").to_numpy()
    assert list(out) == ["x", "y", "x"]
    assert out[0] is out[2]


def test_blob_with_zero_byte_comes_back_whole():
    data = b"a\x00b"
    assert m.convert_scalar(data).to_python() == data
    out = m.convert_vector(np.array([data, b"c"], dtype=object), VECTOR, "BLOB").to_numpy()
    assert list(out) == [data, b"c"]


@pytest.mark.parametrize(
    "series, type_, expected_type, expected",
    [
        (pd.Series([1, None, 3], dtype="Int64"), None, "LONG", [1, None, 3]),
        (pd.Series([True, None], dtype="boolean"), None, "BOOL", [True, None]),
        (pd.Series([1.5, None], dtype="Float64"), None, "DOUBLE", [1.5, None]),
        (pd.Series([1, None], dtype="Int32"), "DOUBLE", "DOUBLE", [1.0, None]),
        (pd.Series(["a", None, "c"]), None, "STRING", ["a", "", "c"]),
        (pd.Series(["a", None], dtype="string"), None, "STRING", ["a", ""]),
        # the default str dtype is Arrow-backed; both of its null markers give the empty string
        (pd.Series(["a", None], dtype="string[pyarrow]"), None, "STRING", ["a", ""]),
        (pd.Series(["a", None], dtype=pd.StringDtype("pyarrow", na_value=np.nan)), None, "STRING", ["a", ""]),
        (pd.Series(["a", None, "a"], dtype=pd.StringDtype("pyarrow", na_value=np.nan)), "SYMBOL", "SYMBOL",
         ["a", "", "a"]),
        (pd.Series(["a", "b"]), "SYMBOL", "SYMBOL", ["a", "b"]),
        (pd.Series([1, 2], dtype=np.int64), "INT", "INT", [1, 2]),
        (pd.Index([1, 2]), None, "LONG", [1, 2]),
        (pd.Series(pd.to_datetime(["2024-01-02"]).as_unit("s")), None, "DATETIME", None),
        (pd.Series([1, None, 3], dtype=pd.ArrowDtype(pa.int64())), None, "LONG", [1, None, 3]),
        (pd.Series([1, None, 3], dtype=pd.ArrowDtype(pa.int64())), "DOUBLE", "DOUBLE", [1.0, None, 3.0]),
        (pd.Series([True, None], dtype=pd.ArrowDtype(pa.bool_())), None, "BOOL", [True, None]),
        (pd.Series(["a", None], dtype=pd.ArrowDtype(pa.utf8())), None, "STRING", ["a", ""]),
        (pd.Series(["x", None, "x"], dtype=pd.ArrowDtype(pa.dictionary(pa.int32(), pa.utf8()))), None, "SYMBOL",
         ["x", "", "x"]),
        (pd.Series([D("1.25"), None], dtype=pd.ArrowDtype(pa.decimal128(10, 2))), None, "DECIMAL128",
         [D("1.25"), None]),
        (pd.Series([D("1.25")], dtype=pd.ArrowDtype(pa.decimal128(10, 2))), "DECIMAL64", "DECIMAL64", [D("1.25")]),
    ],
)
def test_pandas_columns(series, type_, expected_type, expected):
    v = m.convert_vector(series, VECTOR, type_)
    assert type_of(v) == expected_type
    if expected is not None:
        assert v.to_list() == expected


def test_arrow_temporal_columns_honour_their_unit():
    ts = pd.Series([pd.Timestamp("2024-01-02 00:00:01.5")], dtype=pd.ArrowDtype(pa.timestamp("ms")))
    natural = m.convert_vector(ts, VECTOR)
    assert type_of(natural) == "TIMESTAMP"
    as_nano = m.convert_vector(ts, VECTOR, "NANOTIMESTAMP")
    assert raw(as_nano) == [raw(natural)[0] * 1_000_000]
    dates = pd.Series([datetime.date(2024, 3, 5)], dtype=pd.ArrowDtype(pa.date32()))
    assert m.convert_vector(dates, VECTOR, "MONTH").to_list() == [datetime.date(2024, 3, 1)]
    seconds = pd.Series([datetime.time(1, 2, 3)], dtype=pd.ArrowDtype(pa.time32("s")))
    assert m.convert_vector(seconds, VECTOR, "MINUTE").to_list() == [datetime.time(1, 2)]


ARROW_COLUMN_ROADS = {
    "series": lambda column, type_: m.convert_vector(column, VECTOR, type_),
    "index": lambda column, type_: m.convert_vector(pd.Index(column), VECTOR, type_),
    "frame column": lambda column, type_: m.convert_table(pd.DataFrame({"a": column}), {"a": type_})["a"],
    "Table.from_pandas": lambda column, type_: m.Table.from_pandas(pd.DataFrame({"a": column}), types={"a": type_})["a"],
}


def cast_error(python_type):
    return re.escape(f"Unable to cast Python instance of type <class '{python_type}'> to C++ type '?'")


@pytest.mark.parametrize("road", list(ARROW_COLUMN_ROADS))
@pytest.mark.parametrize("type_", ["STRING", "SYMBOL", "BLOB"])
@pytest.mark.parametrize("column, python_type", [
    (pd.Series([2.0, -0.0], dtype=pd.ArrowDtype(pa.float64())), "float"),
    (pd.Series([None, 2.0], dtype=pd.ArrowDtype(pa.float64())), "float"),
    (pd.Series([None, 7], dtype=pd.ArrowDtype(pa.int64())), "int"),
    (pd.Series([True], dtype=pd.ArrowDtype(pa.bool_())), "bool"),
    (pd.Series([datetime.date(2024, 3, 5), None], dtype=pd.ArrowDtype(pa.date32())), "datetime.date"),
    (pd.Series([D("1.25")], dtype=pd.ArrowDtype(pa.decimal128(10, 2))), "decimal.Decimal"),
], ids=["float64", "float64 after a null", "int64", "bool", "date32", "decimal128"])
def test_arrow_columns_that_are_not_text_asked_as_text_are_refused_by_the_cast(road, type_, column, python_type):
    with pytest.raises(RuntimeError, match="^" + cast_error(python_type)):
        ARROW_COLUMN_ROADS[road](column, type_)


@pytest.mark.parametrize("road", list(ARROW_COLUMN_ROADS))
@pytest.mark.parametrize("type_", ["STRING", "SYMBOL"])
@pytest.mark.parametrize("column, expected", [
    (pd.Series([None, None], dtype=pd.ArrowDtype(pa.float64())), ["", ""]),
    (pd.Series([b"0123456789abcdef", None], dtype=pd.ArrowDtype(pa.binary(16))), ["0123456789abcdef", ""]),
    (pd.Series(["a", None, ""], dtype=pd.ArrowDtype(pa.utf8())), ["a", "", ""]),
    (pd.Series(["x", None, "y"], dtype=pd.ArrowDtype(pa.dictionary(pa.int32(), pa.utf8()))), ["x", "", "y"]),
    (pd.Series(["a", None], dtype="string[pyarrow]"), ["a", ""]),
], ids=["nulls only", "binary(16): its bytes", "utf8", "dictionary", "string[pyarrow]"])
def test_arrow_columns_of_texts_bytes_and_nulls_asked_as_text(road, type_, column, expected):
    v = ARROW_COLUMN_ROADS[road](column, type_)
    assert type_of(v) == type_ and v.to_list() == expected


@pytest.mark.parametrize("road", list(ARROW_COLUMN_ROADS))
@pytest.mark.parametrize("column, expected", [
    (pd.Series([None, None], dtype=pd.ArrowDtype(pa.float64())), [b"", b""]),
    (pd.Series([bytes(range(200, 216)), None], dtype=pd.ArrowDtype(pa.binary(16))), [bytes(range(200, 216)), b""]),
    (pd.Series([b"12345", None], dtype=pd.ArrowDtype(pa.large_binary())), [b"12345", b""]),
    (pd.Series(["a", None, ""], dtype=pd.ArrowDtype(pa.utf8())), [b"a", b"", b""]),
    (pd.Series(["x", None, "y"], dtype=pd.ArrowDtype(pa.dictionary(pa.int32(), pa.utf8()))), [b"x", b"", b"y"]),
], ids=["nulls only", "binary(16): its bytes", "large_binary", "utf8", "dictionary"])
def test_arrow_columns_asked_as_blob_keep_their_bytes(road, column, expected):
    v = ARROW_COLUMN_ROADS[road](column, "BLOB")
    assert type_of(v) == "BLOB" and v.to_list() == expected


SIXTEEN = bytes(range(200, 216))
AS_UUID = "c8c9cacb-cccd-cecf-d0d1-d2d3d4d5d6d7"


@pytest.mark.parametrize("road", list(ARROW_COLUMN_ROADS))
@pytest.mark.parametrize("type_, expected", [("UUID", AS_UUID), ("INT128", AS_UUID.replace("-", ""))])
@pytest.mark.parametrize("arrow_type", [pa.binary(16), pa.large_binary()])
def test_arrow_sixteen_byte_values_keep_their_value(road, type_, expected, arrow_type):
    v = ARROW_COLUMN_ROADS[road](pd.Series([SIXTEEN, None], dtype=pd.ArrowDtype(arrow_type)), type_)
    assert type_of(v) == type_ and v.to_list() == [expected, ""]


@pytest.mark.parametrize("road", list(ARROW_COLUMN_ROADS))
@pytest.mark.parametrize("type_", ["UUID", "INT128"])
@pytest.mark.parametrize("column, source", [
    (pd.Series([b"12345"], dtype=pd.ArrowDtype(pa.large_binary())), "large_binary"),
    (pd.Series([SIXTEEN, b"12345"], dtype=pd.ArrowDtype(pa.large_binary())), "large_binary"),
    (pd.Series(["not-a-uuid", None], dtype=pd.ArrowDtype(pa.utf8())), "string"),
    # An empty value is a value of width 0, not a null.
    (pd.Series([b"", None], dtype=pd.ArrowDtype(pa.large_binary())), "large_binary"),
    (pd.Series([AS_UUID, ""], dtype=pd.ArrowDtype(pa.utf8())), "string"),
], ids=["5 bytes", "16 bytes then 5", "a text of 10", "empty bytes", "a UUID text then an empty one"])
def test_arrow_values_of_another_width_are_refused_by_the_arrow_cast(road, type_, column, source):
    with pytest.raises(pa.ArrowInvalid, match=re.escape(
            f"Failed casting from {source} to fixed_size_binary[16]: widths must match")):
        ARROW_COLUMN_ROADS[road](column, type_)


NIL_UUID = "00000000-0000-0000-0000-000000000000"


@pytest.mark.parametrize("road", list(ARROW_COLUMN_ROADS))
@pytest.mark.parametrize("arrow_type", [pa.utf8(), pa.large_binary()])
@pytest.mark.parametrize("type_, texts, expected", [
    ("UUID", [AS_UUID, None], [AS_UUID, ""]),
    ("INT128", [AS_UUID.replace("-", ""), None], [AS_UUID.replace("-", ""), ""]),
    # The nil value's text parses, to the engine's null, as on the str, object and list roads.
    ("UUID", [NIL_UUID, None], ["", ""]),
    ("INT128", ["0" * 32, None], ["", ""]),
    ("UUID", [AS_UUID, NIL_UUID, None, AS_UUID], [AS_UUID, "", "", AS_UUID]),
], ids=["UUID", "INT128", "nil UUID", "nil INT128", "nil among values"])
def test_arrow_texts_of_sixteen_byte_values_are_still_parsed(road, arrow_type, type_, texts, expected):
    column = pd.Series([t.encode() if t is not None and arrow_type == pa.large_binary() else t for t in texts],
                       dtype=pd.ArrowDtype(arrow_type))
    v = ARROW_COLUMN_ROADS[road](column, type_)
    assert type_of(v) == type_ and v.to_list() == expected


def test_nil_texts_read_alike_on_the_arrow_and_the_python_roads():
    for type_, nil in (("UUID", NIL_UUID), ("INT128", "0" * 32)):
        for dtype in (pd.ArrowDtype(pa.utf8()), object, "string"):
            assert m.convert_vector(pd.Series([nil, None], dtype=dtype), VECTOR, type_).to_list() == ["", ""]
        assert m.convert_vector([nil, None], VECTOR, type_).to_list() == ["", ""]


@pytest.mark.parametrize("dtype", [object, "str", "string"])
def test_a_sixteen_character_text_is_bytes_to_arrow_and_refused_on_the_python_roads(dtype):
    text = "0123456789abcdef"
    arrow = m.convert_vector(pd.Series([text], dtype=pd.ArrowDtype(pa.utf8())), VECTOR, "UUID")
    assert arrow.to_list() == ["30313233-3435-3637-3839-616263646566"]
    with pytest.raises(m.DataError, match=re.escape(f"The value {text} (at index 0) must be of UUID type.")):
        m.convert_vector(pd.Series([text], dtype=dtype), VECTOR, "UUID")


DICTIONARY = pa.dictionary(pa.int32(), pa.utf8())


def dictionary_column(texts, chunked):
    """Texts as a dictionary-coded Arrow column (a pandas category of strings through Arrow); chunked: the
    first text in a chunk of its own."""
    if not chunked:
        return pd.Series(texts, dtype=pd.ArrowDtype(DICTIONARY))
    chunks = pa.chunked_array([pa.array(texts[:1], type=DICTIONARY), pa.array(texts[1:], type=DICTIONARY)])
    return pd.Series(pd.arrays.ArrowExtensionArray(chunks))


WIDTH_REFUSAL = "Failed casting from string to fixed_size_binary[16]: widths must match"


@pytest.mark.parametrize("road", list(ARROW_COLUMN_ROADS))
@pytest.mark.parametrize("chunked", [False, True], ids=["one chunk", "chunked"])
@pytest.mark.parametrize("type_, texts, expected", [
    ("UUID", [AS_UUID, None, AS_UUID], [AS_UUID, "", AS_UUID]),
    ("INT128", [AS_UUID.replace("-", ""), None], [AS_UUID.replace("-", ""), ""]),
    ("UUID", [NIL_UUID, AS_UUID], ["", AS_UUID]),
    # Sixteen characters are sixteen bytes to Arrow's cast.
    ("UUID", ["0123456789abcdef", None], ["30313233-3435-3637-3839-616263646566", ""]),
    ("INT128", ["0123456789abcdef", "fedcba9876543210"],
     ["30313233343536373839616263646566", "66656463626139383736353433323130"]),
    ("UUID", ["not-a-uuid", None], WIDTH_REFUSAL),
    ("INT128", [AS_UUID, None], WIDTH_REFUSAL),
    ("UUID", [AS_UUID, "x"], WIDTH_REFUSAL),
], ids=["UUID", "INT128", "nil", "16 chars as UUID", "16 chars as INT128", "not a UUID", "UUID text as INT128",
        "a UUID then a bad text"])
def test_arrow_dictionary_texts_are_read_as_their_plain_texts(road, chunked, type_, texts, expected):
    plain = pd.Series(texts, dtype=pd.ArrowDtype(pa.utf8()))
    for column in (dictionary_column(texts, chunked), plain):
        if isinstance(expected, str):
            with pytest.raises(pa.ArrowInvalid, match=re.escape(expected)):
                ARROW_COLUMN_ROADS[road](column, type_)
        else:
            v = ARROW_COLUMN_ROADS[road](column, type_)
            assert type_of(v) == type_ and v.to_list() == expected


@pytest.mark.parametrize("road", list(ARROW_COLUMN_ROADS))
@pytest.mark.parametrize("index_type", [pa.int8(), pa.int16(), pa.int64()])
def test_arrow_dictionaries_of_other_index_types_are_refused_until_cast(road, index_type):
    # pyarrow's own conversion of a pandas category gives int8 indices over large_string.
    column = pd.Series([AS_UUID, None, NIL_UUID], dtype=pd.ArrowDtype(pa.dictionary(index_type, pa.large_utf8())))
    with pytest.raises(m.DataError, match=re.escape("Cannot convert from pandas pyarrow dtype dictionary<")):
        ARROW_COLUMN_ROADS[road](column, "UUID")
    for cast in (DICTIONARY, pa.utf8()):
        v = ARROW_COLUMN_ROADS[road](column.astype(pd.ArrowDtype(cast)), "UUID")
        assert type_of(v) == "UUID" and v.to_list() == [AS_UUID, "", ""]


@pytest.mark.parametrize("road", [
    lambda column: m.convert_vector(column, ARRAY_VECTOR, "UUID[]").to_list(),
    lambda column: m.convert_table(pd.DataFrame({"a": column}), {"a": "UUID[]"}).to_pandas()["a"].map(list).tolist(),
    lambda column: m.Table.from_pandas(pd.DataFrame({"a": column}), types={"a": "UUID[]"}).to_pandas()["a"]
    .map(list).tolist(),
], ids=["series", "frame column", "Table.from_pandas"])
@pytest.mark.parametrize("value_type", [DICTIONARY, pa.utf8()], ids=["dictionary", "utf8"])
def test_arrow_lists_of_uuid_texts_as_uuid_arrays(road, value_type):
    lists = pd.Series([[AS_UUID, NIL_UUID], None, [None, AS_UUID]], dtype=pd.ArrowDtype(pa.list_(value_type)))
    assert road(lists) == [[AS_UUID, ""], [], ["", AS_UUID]]
    with pytest.raises(pa.ArrowInvalid, match=re.escape(WIDTH_REFUSAL)):
        road(pd.Series([["not-a-uuid"]], dtype=pd.ArrowDtype(pa.list_(value_type))))


@pytest.mark.parametrize(
    "series, message",
    [
        (pd.Series(["a", "b"], dtype="category"), "Cannot convert from pandas extension dtype category."),
        (pd.Series([1], dtype="UInt8"), "Cannot convert from pandas extension dtype UInt8."),
        (pd.Series([1], dtype=pd.ArrowDtype(pa.timestamp("us"))),
         "Cannot convert from pandas pyarrow dtype timestamp[us]."),
        (pd.Series(["a"], dtype=pd.ArrowDtype(pa.dictionary(pa.int8(), pa.utf8()))),
         "Cannot convert from pandas pyarrow dtype dictionary<values=string, indices=int8, ordered=0>."),
    ],
)
def test_pandas_refusals(series, message):
    with pytest.raises(m.DataError) as err:
        m.convert_vector(series, VECTOR)
    assert str(err.value) == message


def test_arrow_list_columns_become_array_vectors_with_rebased_offsets():
    lists = pd.Series([[1, 2], None, [3]], dtype=pd.ArrowDtype(pa.list_(pa.int32())))
    table = m.convert_table(pd.DataFrame({"a": lists}), {})
    assert table.to_pandas()["a"].map(list).tolist() == [[1, 2], [], [3]]
    # A slice whose offsets do not start at 0.
    sliced = pd.DataFrame({"a": lists.iloc[2:]})
    assert m.convert_table(sliced.reset_index(drop=True), {}).to_pandas()["a"].map(list).tolist() == [[3]]


def test_dataframe_round_trip():
    df = pd.DataFrame({
        "i": np.array([1, 2, 3], dtype=np.int32),
        "f": [1.5, np.nan, 3.0],
        "s": ["a", "", "c"],
        "t": pd.to_datetime(["2024-01-02", None, "2024-01-04"]),
    })
    table = m.convert_table(df, {"i": "LONG"})
    assert {k: str(v) for k, v in table.types.items()}["i"] == "LONG"
    back = table.to_pandas()
    assert back["i"].tolist() == [1, 2, 3]
    assert back["f"].isna().tolist() == [False, True, False]
    assert back["s"].tolist() == ["a", "", "c"]
    assert back["t"].isna().tolist() == [False, True, False]


@pytest.mark.parametrize(
    "data, types, message",
    [
        (pd.DataFrame({"a": [1]}), {"c": "INT"}, "Cannot convert Table with unknown key: c"),
        ({"a": [1]}, {"c": "INT"}, "Cannot convert Table with unknown key: c"),
        ({1: [1]}, {}, "The dict keys must be strings indicating columns names."),
        ({"": [1]}, {}, "Cannot convert Table with empty column name."),
        (pd.DataFrame({1: [1]}), {}, "DataFrame column names must be strings."),
        (pd.DataFrame([[1, 2]], columns=["a", "a"]), {},
         "Table columns must be vectors (numpy.ndarray, pandas.Series, tuple, or list)."),
        ({"a": [1, "x"]}, {}, "Cannot create an ArrayVector with mixing incompatible types."),
        (5, {}, "Cannot convert <class 'int'> to Table as it is an unsupported python type."),
        ({"a": [1]}, {"a": (1, 2)}, "Conversion failed. Specify a valid type."),
    ],
)
def test_table_refusals(data, types, message):
    with pytest.raises(m.DataError) as err:
        m.convert_table(data, types)
    assert str(err.value) == message


def test_engine_table_with_requested_types():
    table = m.convert_table({"a": [1, 2], "b": ["x", "y"]}, {})
    assert m.convert_table(table, {}) is not None
    cast = m.convert_table(table, {"a": "DOUBLE"})
    assert {k: str(v) for k, v in cast.types.items()} == {"a": "DOUBLE", "b": "STRING"}
    with pytest.raises(m.DataError, match="Cannot convert Table with unknown keys: c"):
        m.convert_table(table, {"c": "INT"})


@pytest.mark.parametrize("types,rest", [
    ({"price": "DOUBLE"}, "{'price': DOUBLE}"),
    # its own type without a scale still asks for a rebuild
    ({"symbol": "STRING"}, "{'symbol': STRING}"),
    ({"symbol": "SYMBOL", "price": "DECIMAL64(2)"}, "{'symbol': SYMBOL, 'price': DECIMAL64(2)}"),
])
def test_a_table_that_is_not_plain_is_not_rebuilt(types, rest):
    from test_simulator_engine import Simulator

    sim = Simulator()
    try:
        engine = sim.engine
        assert m.convert_table(engine, {}) is not None
        with pytest.raises(m.DataError) as err:
            m.convert_table(engine, types)
        assert str(err.value) == "Cannot convert Table with types: " + rest
        # unknown names are still reported first
        with pytest.raises(m.DataError, match="^Cannot convert Table with unknown keys: nosuch$"):
            m.convert_table(engine, {**types, "nosuch": "INT"})
    finally:
        sim.engine.drop()


@pytest.mark.parametrize("rows", [[[]], [[], []], [[], [1.0]], [[1.0], [], [2.0, 3.0]]])
def test_empty_lists_stay_rows_of_an_array_vector(rows):
    table = m.Table.from_pandas(pd.DataFrame({"a": pd.Series(rows, dtype=object)}), types={"a": "DOUBLE[]"})
    assert table.to_pandas()["a"].map(list).tolist() == rows


def test_dataframe_of_a_table_is_writable_and_independent_of_it():
    table = m.convert_table({"i": [1, 2], "f": [1.5, 2.5], "s": ["a", "b"]}, {})
    df = table.to_pandas()
    df.loc[0, "i"] = 10
    df.loc[0, "f"] = 9.5
    df.loc[0, "s"] = "z"
    assert df.to_dict("list") == {"i": [10, 2], "f": [9.5, 2.5], "s": ["z", "b"]}
    assert table.to_pandas().to_dict("list") == {"i": [1, 2], "f": [1.5, 2.5], "s": ["a", "b"]}


def _mixed_frame():
    rng = np.random.default_rng(7)
    n = 9
    f = rng.normal(size=n) * 1e12
    f[[1, 5]] = np.nan
    return pd.DataFrame({
        "b": rng.integers(0, 2, n).astype(bool),
        "i8": rng.integers(-128, 128, n).astype(np.int8),
        "i16": rng.integers(-2**15, 2**15, n).astype(np.int16),
        "i32": rng.integers(-2**31, 2**31, n).astype(np.int32),
        "i64": rng.integers(-2**62, 2**62, n),
        "f32": f.astype(np.float32),
        "f64": f,
        "obj": np.array(["x", None, "y", "", "z", "x", "w", None, "v"], dtype=object),
        "str": pd.array(["a", None, "b", "c", "", "d", "e", "f", "g"], dtype="str"),
        "ns": pd.to_datetime(rng.integers(0, 2**50, n), unit="ns"),
        "ms": pd.Series(rng.integers(0, 2**40, n).astype("datetime64[ms]")),
        "s": pd.Series(rng.integers(0, 2**31, n).astype("datetime64[s]")),
        "nullable": pd.array([1, None, 3, 4, 5, 6, None, 8, 9], dtype="Int64"),
    })


def _series_by_series(df, types):
    return m.convert_table({name: df[name] for name in df.columns}, types)


@pytest.mark.parametrize("make", [
    _mixed_frame,
    lambda: _mixed_frame().iloc[::2],                    # strided column arrays
    lambda: _mixed_frame().iloc[:, 3:9],                 # a slice of the columns
    lambda: _mixed_frame()[["f64", "i32", "obj"]].T.T,   # every column object after the round trip
    lambda: pd.DataFrame(np.arange(12.0).reshape(4, 3), columns=["a", "b", "c"]),  # one 2-d block
    lambda: pd.DataFrame({"a": np.arange(4.0)}).iloc[1:],
    lambda: pd.DataFrame({"a": np.array([], dtype=np.int32), "t": pd.Series([], dtype="datetime64[us]")}),
])
@pytest.mark.parametrize("types", [{}, {"i32": "LONG", "f64": "FLOAT", "obj": "SYMBOL", "str": "SYMBOL",
                                        "ns": "TIMESTAMP", "a": "INT", "t": "DATE"}])
def test_dataframe_converts_as_its_columns_one_by_one(make, types):
    df = make()
    types = {k: v for k, v in types.items() if k in df.columns}
    table = m.convert_table(df, types)
    expected = _series_by_series(df, types)
    assert {k: str(v) for k, v in table.types.items()} == {k: str(v) for k, v in expected.types.items()}
    pd.testing.assert_frame_equal(table.to_pandas(), expected.to_pandas())


@pytest.mark.parametrize("df, types", [
    (pd.DataFrame({"a": np.array([2**40], dtype=np.int64)}), {"a": "INT"}),
    (pd.DataFrame({"a": np.array([1], dtype=np.uint8)}), {}),
    (pd.DataFrame({"a": np.array([1], dtype=np.uint8)}), {"a": "INT"}),
    (pd.DataFrame({"a": np.array([1.0], dtype=np.float16)}), {}),
    (pd.DataFrame({"a": np.arange(2, dtype=">i4")}), {}),
    (pd.DataFrame({"a": np.array([1], dtype="timedelta64[ns]")}), {}),
    (pd.DataFrame({"a": [1.5]}), {"a": "INT[]"}),
    (pd.DataFrame({"a": [1.5]}), {"a": "DATE"}),
    (pd.DataFrame({"a": pd.to_datetime([1], unit="s").tz_localize("UTC")}), {}),
    (pd.DataFrame({"a": pd.Categorical(["x"])}), {}),
    (pd.DataFrame({"a": ["x"]}), {"a": "INT"}),
])
def test_dataframe_refuses_as_its_columns_one_by_one(df, types):
    with pytest.raises(m.DataError) as by_frame:
        m.convert_table(df, types)
    with pytest.raises(m.DataError) as by_column:
        _series_by_series(df, types)
    assert str(by_frame.value) == str(by_column.value)


def test_dataframe_with_unusual_labels_converts_by_label():
    class Frame(pd.DataFrame):
        @property
        def _constructor(self):
            return Frame

    sub = Frame({"a": [1.0, 2.0]})
    assert m.convert_table(sub, {}).to_pandas()["a"].tolist() == [1.0, 2.0]
    labelled = pd.DataFrame({np.str_("a"): [1, 2], "b": [3, 4]})
    assert m.convert_table(labelled, {}).to_pandas().to_dict("list") == {"a": [1, 2], "b": [3, 4]}
