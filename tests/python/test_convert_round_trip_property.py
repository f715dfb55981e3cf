"""Round trips of random text, bytes and integers through every source kind:
what goes in comes back equal, or the conversion refuses it with its error;
never a shorter or a wrapped value. A fixed seed and budget keep CI stable."""
import numpy as np
import pandas as pd
import pyarrow as pa
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import _ziraduzuz as m

VECTOR = 0
FIXED = settings(max_examples=80, derandomize=True, deadline=None, database=None,
                 suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])

# Zero bytes, ASCII, Latin, CJK and astral characters; no lone surrogates.
CHARS = st.characters(codec="utf-8", categories=("L", "N", "P", "S", "Z", "Cc"))
TEXT = st.text(CHARS, max_size=30) | st.sampled_from(["", "\x00", "a\x00b", "\x00\x00x", "é\x00", "😀\x00"])
TEXTS = st.lists(TEXT, min_size=1, max_size=40)
# With nulls too (at least one value, so that the type is text).
TEXTS_AND_NULLS = st.lists(TEXT | st.none(), min_size=1, max_size=40).filter(lambda v: any(x is not None for x in v))
BYTES = st.lists(st.binary(max_size=30) | st.sampled_from([b"\x00", b"a\x00b", b"\xff\x00"]), min_size=1,
                 max_size=40)


def object_array(values):
    arr = np.empty(len(values), dtype=object)
    arr[:] = values
    return arr


TEXT_SOURCES = {
    "list": list,
    "U array": np.array,
    "object array": object_array,
    "object Series": lambda v: pd.Series(object_array(v), dtype=object),
    "string[python]": lambda v: pd.Series(v, dtype="string[python]"),
    "string[pyarrow]": lambda v: pd.Series(v, dtype="string[pyarrow]"),
    "arrow utf8": lambda v: pd.Series(v, dtype=pd.ArrowDtype(pa.utf8())),
}
BYTES_SOURCES = {
    "list": list,
    "S array": np.array,
    "object array": object_array,
    "object Series": lambda v: pd.Series(object_array(v), dtype=object),
    "arrow large_binary": lambda v: pd.Series(v, dtype=pd.ArrowDtype(pa.large_binary())),
}


def as_given(source, values):
    # Fixed-width NumPy text has already dropped its trailing zero padding.
    if isinstance(source, np.ndarray) and source.dtype.kind in "US":
        return source.tolist()
    return list(values)


@pytest.mark.parametrize("type_", [None, "STRING", "SYMBOL", "BLOB"])
@pytest.mark.parametrize("kind", list(TEXT_SOURCES))
@FIXED
@given(values=TEXTS_AND_NULLS)
def test_text_round_trips_whole(kind, type_, values):
    source = TEXT_SOURCES[kind](values)
    # A null comes back as the empty text, the engine's null string.
    expected = ["" if t is None else t for t in as_given(source, values)]
    if type_ == "BLOB":
        expected = [t.encode() for t in expected]
    v = m.convert_vector(source, VECTOR, type_)
    assert v.to_list() == expected
    assert list(v.to_numpy()) == expected


@pytest.mark.parametrize("type_", [None, "BLOB"])
@pytest.mark.parametrize("kind", list(BYTES_SOURCES))
@FIXED
@given(values=BYTES)
def test_bytes_round_trip_whole(kind, type_, values):
    source = BYTES_SOURCES[kind](values)
    expected = as_given(source, values)
    v = m.convert_vector(source, VECTOR, type_)
    assert v.to_list() == expected
    assert list(v.to_numpy()) == expected


@FIXED
@given(values=TEXTS)
def test_text_scalars_and_session_variables_round_trip_whole(values):
    for text in values:
        assert m.convert_scalar(text).to_python() == text
        assert m.convert_scalar(text.encode()).to_python() == text.encode()
    assert m.Session().exec("x", {"x": values}).to_list() == values


SURROGATE_TEXTS = st.lists(TEXT | st.sampled_from(["\ud800", "a\udfffb", "\udc00\x00"]), min_size=1, max_size=20)


def encodable(text):
    try:
        text.encode()
        return True
    except UnicodeEncodeError:
        return False


@pytest.mark.parametrize("type_", ["STRING", "SYMBOL"])
@FIXED
@given(values=SURROGATE_TEXTS)
def test_lone_surrogates_are_nulls_in_arrays_and_cast_errors_in_lists(type_, values):
    expected = [t if encodable(t) else "" for t in values]
    assert m.convert_vector(object_array(values), VECTOR, type_).to_list() == expected
    if all(encodable(t) for t in values):
        assert m.convert_vector(values, VECTOR, type_).to_list() == values
    else:
        with pytest.raises(RuntimeError, match="not valid UTF-8"):
            m.convert_vector(values, VECTOR, type_)


RANGES = {"CHAR": (-2**7, 2**7 - 1), "SHORT": (-2**15, 2**15 - 1), "INT": (-2**31, 2**31 - 1),
          "LONG": (-2**63, 2**63 - 1)}
NULLABLE_WIDTH = {"Int8": 8, "Int16": 16, "Int32": 32, "Int64": 64}


@pytest.mark.parametrize("target", list(RANGES))
@pytest.mark.parametrize("dtype", list(NULLABLE_WIDTH))
@FIXED
@given(data=st.data())
def test_nullable_integers_narrow_exactly_or_are_refused(dtype, target, data):
    bits = NULLABLE_WIDTH[dtype]
    # The smallest value of each width is the engine's null, so it is left out.
    ints = st.integers(-2**(bits - 1) + 1, 2**(bits - 1) - 1) | st.sampled_from([0, 127, 128, -129, 70000])
    values = data.draw(st.lists(st.none() | ints.filter(lambda x: -2**(bits - 1) < x < 2**(bits - 1)),
                                min_size=1, max_size=30))
    column = pd.Series(values, dtype=dtype)
    low, high = RANGES[target]
    if all(x is None or low < x <= high for x in values):
        assert m.convert_vector(column, VECTOR, target).to_list() == values
    else:
        with pytest.raises(m.DataError, match=f"cannot be converted because it exceeds the range of {target}."):
            m.convert_vector(column, VECTOR, target)


ARROW_NUMBERS = st.lists(st.none() | st.integers(-2**40, 2**40).map(float) |
                         st.floats(-1e12, 1e12, allow_nan=False), min_size=1, max_size=30)
ARROW_TEXTS = st.lists(st.none() | st.integers(-2**33, 2**33).map(str) | st.sampled_from(["x", "1.5", " 7", ""]),
                       min_size=1, max_size=30)
ARROW_TARGETS = {"CHAR": pa.int8(), "SHORT": pa.int16(), "INT": pa.int32(), "LONG": pa.int64()}


@pytest.mark.parametrize("target", list(ARROW_TARGETS))
@pytest.mark.parametrize("source_type, values_strategy", [(pa.float64(), ARROW_NUMBERS), (pa.utf8(), ARROW_TEXTS)],
                         ids=["float64", "utf8"])
@FIXED
@given(data=st.data())
def test_arrow_columns_to_integers_agree_with_arrows_own_cast(source_type, values_strategy, target, data):
    values = data.draw(values_strategy)
    array = pa.array(values, source_type)
    try:
        expected = array.cast(ARROW_TARGETS[target]).to_pylist()
    except (pa.ArrowInvalid, pa.ArrowNotImplementedError) as refusal:
        with pytest.raises(type(refusal)):
            m.convert_vector(pd.Series(array, dtype=pd.ArrowDtype(source_type)), VECTOR, target)
        return
    low, _ = RANGES[target]
    if any(x == low for x in expected):
        return  # the smallest value of the width reads back as the engine's null
    column = pd.Series(array, dtype=pd.ArrowDtype(source_type))
    assert m.convert_vector(column, VECTOR, target).to_list() == expected
