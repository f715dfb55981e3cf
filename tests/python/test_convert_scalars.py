"""Python scalars and type arguments to engine scalars."""
import datetime
import decimal
import math

import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m

D = decimal.Decimal


@pytest.mark.parametrize(
    "value, type_, expected_type, expected",
    [
        (True, None, "BOOL", True),
        (5, None, "LONG", 5),
        (1.5, None, "DOUBLE", 1.5),
        ("abc", None, "STRING", "abc"),
        (b"a\x00b", None, "BLOB", b"a\x00b"),
        (D("1.50"), None, "DECIMAL128", D("1.50")),
        (D("1E+2"), None, "DECIMAL128", D("100")),
        (D("1.239"), "DECIMAL32(2)", "DECIMAL32", D("1.23")),
        (D("-1.239"), "DECIMAL64(2)", "DECIMAL64", D("-1.23")),
        (D("1.5"), ["DECIMAL64", 3], "DECIMAL64", D("1.500")),
        (-2147483648, "INT", "INT", None),
        (-128, "BOOL", "BOOL", None),
        (1, "TIMESTAMP", "TIMESTAMP", datetime.datetime(1970, 1, 1, 0, 0, 0, 1000)),
        (1, "DATE", "DATE", datetime.date(1970, 1, 2)),
        (float("nan"), None, "DOUBLE", None),
        (float("nan"), "STRING", "STRING", ""),
        ("", "INT", "INT", None),
        ("a", "CHAR", "CHAR", 97),
        ("2024.01.02", "DATE", "DATE", datetime.date(2024, 1, 2)),
        (datetime.date(2024, 1, 2), "TIMESTAMP", "TIMESTAMP", datetime.datetime(2024, 1, 2)),
        (datetime.time(1, 2, 3, 4000), None, "NANOTIME", 3723004000000),
        (D("2.5"), "DOUBLE", "DOUBLE", 2.5),
        (D("NaN"), None, "DECIMAL128", None),
        (D("NaN"), "INT", "INT", None),
        (None, None, "VOID", None),
        (pd.NaT, None, "NANOTIMESTAMP", None),
        (np.int16(-5), None, "SHORT", -5),
        (np.float32("nan"), None, "FLOAT", None),
        (np.datetime64("2024-01", "M"), None, "MONTH", datetime.date(2024, 1, 1)),
        (np.datetime64(5, "m"), None, "DATETIME", datetime.datetime(1970, 1, 1, 0, 5)),
        (np.datetime64("NaT"), None, "NANOTIMESTAMP", None),
        (np.datetime64("NaT", "ms"), None, "TIMESTAMP", None),
        (np.datetime64("2024-01-02T03:04:05", "s"), None, "DATETIME", datetime.datetime(2024, 1, 2, 3, 4, 5)),
        (np.datetime64("2024-01-02T03:04:05.123", "ms"), None, "TIMESTAMP",
         datetime.datetime(2024, 1, 2, 3, 4, 5, 123000)),
        (np.datetime64("2024-01-02T03:04:05.123", "ms"), "DATE", "DATE", datetime.date(2024, 1, 2)),
        (np.datetime64(-1, "ms"), None, "TIMESTAMP", datetime.datetime(1969, 12, 31, 23, 59, 59, 999000)),
        (np.datetime64("2024-01-02T03:04:05.123456", "us"), None, "NANOTIMESTAMP", 1704164645123456000),
        (np.datetime64("2024-01-02T03:04:05.123456789", "ns"), None, "NANOTIMESTAMP", 1704164645123456789),
        (pd.Timestamp("2024-01-02 03:04:05.123456789"), None, "TIMESTAMP",
         datetime.datetime(2024, 1, 2, 3, 4, 5, 123000)),
    ],
)
def test_scalar_conversions(value, type_, expected_type, expected):
    s = m.convert_scalar(value, type_)
    assert str(s.type).split("(")[0] == expected_type
    assert s.to_python() == expected


@pytest.mark.parametrize(
    "value, type_, message",
    [
        (2147483648, "INT", "int cannot be converted because it exceeds the range of INT."),
        (True, "INT", "Cannot convert bool to INT."),
        (D("10"), "DECIMAL32(9)", "Decimal math overflow."),
        (D("2147483648"), "DECIMAL32(0)", "Decimal math overflow."),
        (D("1"), "DECIMAL32(10)", "Scale out of bounds"),
        (2 ** 62, "DECIMAL128(38)", "Decimal math overflow."),
        (5, "DECIMAL128(39)", "Scale out of bounds"),
        (300, "CHAR", "int cannot be converted because it exceeds the range of CHAR."),
        (70000, "STRING", "int cannot be converted because it exceeds the range of STRING."),
        (5, "STRING", "Cannot convert int to STRING."),
        (1.5, "INT", "Cannot convert float to INT."),
        ("ab", "CHAR", "Cannot convert str to CHAR."),
        ("x", "INT", "Cannot convert str to INT."),
        (D("2.5"), "INT", "Cannot convert Decimal to INT."),
        (datetime.time(1, 2), "INT", "Unsupported conversion from python datetime.time to INT"),
        (np.int16(300), "CHAR", "int16 cannot be converted because it exceeds the range of CHAR."),
        (np.uint8(1), None, "Cannot convert uint8 to Scalar as it is an unsupported numpy dtype."),
        (np.datetime64(1, "Y"), None, "Cannot convert datetime64[Y] to Scalar as it is an unsupported numpy dtype."),
        (np.datetime64(3, "10ms"), None, "Cannot convert datetime64[10ms] to Scalar as it is an unsupported numpy dtype."),
        (object(), None, "Cannot convert <class 'object'> to Scalar as it is an unsupported python type."),
    ],
)
def test_scalar_refusals(value, type_, message):
    with pytest.raises(m.DataError) as err:
        m.convert_scalar(value, type_)
    assert str(err.value).startswith(message)


def test_decimal128_keeps_all_digits_and_refuses_overflow():
    big = D("12345678901234567890.123456789012345678")
    assert m.convert_scalar(big).to_python() == big
    assert m.convert_scalar(2 ** 63 - 1, "DECIMAL128(10)").to_python() == D(2 ** 63 - 1)
    with pytest.raises(m.DataError, match="Decimal math overflow."):
        m.convert_scalar(D(2 ** 127), "DECIMAL128(0)")
    assert m.convert_scalar(D(2 ** 127 - 1), "DECIMAL128(0)").to_python() == D(2 ** 127 - 1)


def test_datetime64_out_of_32bit_range_is_refused_not_wrapped():
    with pytest.raises(m.DataError, match="exceeds the range of DATE"):
        m.convert_scalar(np.datetime64(2 ** 40, "D"))
    with pytest.raises(m.DataError, match="exceeds the range of NANOTIMESTAMP"):
        m.convert_scalar(np.datetime64(2 ** 62, "us"))


@pytest.mark.parametrize(
    "type_, code",
    [
        ("decimal32(2)", ("DECIMAL32", 2)),
        ("Decimal128(38)", ("DECIMAL128", 38)),
        ("int[]", ("INT[]", None)),
        (["DECIMAL64", 4], ("DECIMAL64", 4)),
        (4, ("INT", None)),
        (4.9, ("INT", None)),
        (True, ("BOOL", None)),
    ],
)
def test_type_arguments(type_, code):
    # A vector of one null shows the parsed type and scale.
    if code[0].endswith("[]"):
        v = m.convert_vector([[1]], 2, type_)
    else:
        v = m.convert_vector([None], 0, type_)
    assert str(v.type).startswith(code[0])


@pytest.mark.parametrize(
    "type_, message",
    [
        ((37, 2), "Conversion failed. Specify a valid type."),
        ([], "Conversion failed. Specify a valid type."),
        ([1, 2, 3], "Conversion failed. Specify a valid type."),
        ([None], "the first element of the list must be of type int, str or DataType."),
        (["INT", "x"], "the second element of the list must be of type int or None."),
        ("DECIMAL16(2)", "Invalid type string. Unsupported DECIMAL16."),
    ],
)
def test_type_argument_refusals(type_, message):
    with pytest.raises(m.DataError) as err:
        m.convert_scalar(1, type_)
    assert message in str(err.value)


def test_pl_constant_chain():
    class Holder:
        def __init__(self, inner):
            self.__pl_constant__ = inner

    inner = m.convert_vector([1, 2], 0)
    assert m.convert_vector(Holder(Holder(inner)), 0).to_list() == [1, 2]

    class Loop:
        @property
        def __pl_constant__(self):
            return self

    with pytest.raises(m.DataError, match="__pl_constant__"):
        m.convert_scalar(Loop())


def test_wrapped_scalar_is_kept_as_it_is_by_scalar_conversion_with_a_cast():
    five = m.convert_scalar(5, "INT")
    assert str(m.convert_scalar(five, "DOUBLE").type) == "DOUBLE"
    with pytest.raises(m.DataError, match="Cannot convert VECTOR to SCALAR."):
        m.convert_scalar(m.convert_vector([1], 0))


@pytest.mark.parametrize("type_text,message", [
    ('"DECIMAL32(" + "1" * 100000 + ")"', "Invalid type string. The number in DECIMAL32(1111"),
    ('"DECIMAL32(99999999999)"', "Invalid type string. The number in DECIMAL32(99999999999) is too large."),
    ('"INT" + "[]" * 100000', "Invalid type string. An array vector's element type can't be an array."),
    ('"INT[][]"', "Invalid type string. An array vector's element type can't be an array."),
])
def test_long_or_malformed_type_strings_are_refused(type_text, message):
    # In a child: these used to overflow the stack or escape as an IndexError.
    import subprocess
    import sys
    code = ("import _ziraduzuz as m\nm.pn_init([])\n"
            f"try:\n    m.convert_scalar(1, {type_text})\nexcept m.DataError as e:\n    print(e)\n")
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr[-2000:]
    assert r.stdout.startswith(message), r.stdout


def test_decimal_type_strings_still_read():
    m.pn_init([])
    assert m.convert_scalar(1, "decimal64(4)").to_python() == 1
    with pytest.raises(m.DataError, match="Unsupported DECIMAL16"):
        m.convert_scalar(1, "DECIMAL16(2)")
