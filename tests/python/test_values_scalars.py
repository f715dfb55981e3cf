import datetime
import decimal
import math

import pytest

import _ziraduzuz as m

INT_MIN = -2147483648
LONG_MIN = -9223372036854775808


# (constructor call, expected to_python)
CONSTRUCTED = [
    (lambda: m.Bool(True), True),
    (lambda: m.Bool(False), False),
    (lambda: m.Bool(), None),
    (lambda: m.Char("A"), 65),
    (lambda: m.Char(65), 65),
    (lambda: m.Char("\u00e9"), -23),
    (lambda: m.Char(321), 65),
    (lambda: m.Char(), None),
    (lambda: m.Short(40000), -25536),
    (lambda: m.Short(), None),
    (lambda: m.Int(7), 7),
    (lambda: m.Int(), None),
    (lambda: m.Int(INT_MIN), None),
    (lambda: m.Long(2**40), 2**40),
    (lambda: m.Long(), None),
    (lambda: m.Double(3), 3.0),
    (lambda: m.Double(float("nan")), None),
    (lambda: m.Double(float("inf")), None),
    (lambda: m.Float(1.5), 1.5),
    (lambda: m.String("héllo"), "héllo"),
    (lambda: m.String(b"x"), "x"),
    (lambda: m.String(), ""),
    (lambda: m.Blob(b"\x00\xff"), b"\x00\xff"),
    (lambda: m.Blob(), b""),
    (lambda: m.Date(1970, 1, 1), datetime.date(1970, 1, 1)),
    (lambda: m.Date(19737), datetime.date(2024, 1, 15)),
    (lambda: m.Date(-719163), -719163),
    (lambda: m.Month(2024, 3), datetime.date(2024, 3, 1)),
    (lambda: m.Month(1, 1), datetime.date(1, 1, 1)),
    (lambda: m.Month(0, 5), 4),
    (lambda: m.Time(0, 0, 0, 999), datetime.time(0, 0, 0, 999000)),
    (lambda: m.Minute(10, 30), datetime.time(10, 30)),
    (lambda: m.Second(1, 0, 1), datetime.time(1, 0, 1)),
    (lambda: m.DateTime(2024, 1, 15, 1, 2, 3), datetime.datetime(2024, 1, 15, 1, 2, 3)),
    (lambda: m.Timestamp(2024, 1, 15, 1, 2, 3, 4), datetime.datetime(2024, 1, 15, 1, 2, 3, 4000)),
    (lambda: m.NanoTime(0, 0, 0, 5), 5),
    (lambda: m.NanoTime(0, 0, 1, 0), 1000000000),
    (lambda: m.NanoTimestamp(7), 7),
    (lambda: m.DateHour(2**32 + 5), datetime.datetime(1970, 1, 1, 5)),
    (lambda: m.Timestamp(), None),
    (lambda: m.Decimal32(5, 2), decimal.Decimal("0.05")),
    (lambda: m.Decimal32(5, INT_MIN), decimal.Decimal("5")),
    (lambda: m.Decimal64(2**40, 0), decimal.Decimal(2**40)),
    (lambda: m.Decimal128(123), decimal.Decimal("123")),
    (lambda: m.Decimal128("1.250"), decimal.Decimal("1.250")),
    (lambda: m.Decimal64("1.25", 2), decimal.Decimal("1.25")),
    (lambda: m.Decimal64(1.5, 1), decimal.Decimal("1.5")),
    (lambda: m.Decimal64(float("nan"), 1), None),
    (lambda: m.Decimal32(), None),
    (lambda: m.Decimal32(data=5, scale=2), decimal.Decimal("5.00")),
    (lambda: m.Void(), None),
]


@pytest.mark.parametrize("make,expected", CONSTRUCTED)
def test_construction_and_to_python(make, expected):
    assert make().to_python() == expected


def test_float_keeps_nan_double_does_not():
    assert math.isnan(m.Float(float("nan")).to_python())
    assert m.Double(float("nan")).is_null()


def test_time_components_are_not_range_checked():
    assert int(m.Int(5)) == 5
    assert str(m.Time(25, 0, 0, 0)) != ""


REFUSED = [
    (lambda: m.Short(2**31), TypeError, None),
    (lambda: m.Date(2**32), TypeError, None),
    (lambda: m.Char("ab"), ValueError, None),
    (lambda: m.Char("\u0100"), ValueError, None),
    (lambda: m.Char(""), ValueError, None),
    (lambda: m.Char(None), ValueError, None),
    (lambda: m.Char(2**40), RuntimeError, None),
    (lambda: m.Duration(2**40), RuntimeError, None),
    (lambda: m.Point("a", 1), TypeError, None),
    (lambda: m.Blob(bytearray(b"x")), TypeError, None),
    (lambda: m.Duration(1.5), ValueError, "Value must be an int."),
    (lambda: m.Duration("xyz"), m.DataError, "Cannot convert str to DURATION."),
    (lambda: m.Decimal32(2**40, 0), RuntimeError, None),
    (lambda: m.Decimal128(10**40), OverflowError, None),
    (lambda: m.Int128("not hex"), m.DataError, "Cannot convert str to INT128."),
    (lambda: m.Decimal128("1.2.3"), m.DataError, "Cannot convert str to DECIMAL128."),
    (lambda: m.Decimal64("abc", 2), m.DataError, "Cannot convert str to DECIMAL64."),
    (lambda: m.Decimal32("1.x"), m.DataError, "Cannot convert str to DECIMAL32."),
    (lambda: m.Uuid(), TypeError, None),
    (lambda: m.Ipaddr(), TypeError, None),
    (lambda: m.Handle(), TypeError, None),
    (lambda: m.Resource(), TypeError, None),
    (lambda: m.Unknown(), TypeError, None),
]


@pytest.mark.parametrize("make,error,message", REFUSED)
def test_refused_construction(make, error, message):
    with pytest.raises(error) as info:
        make()
    if message is not None:
        assert str(info.value) == message


def test_duration_forms():
    assert str(m.Duration("5m")) == "5m"
    assert str(m.Duration(5)) == "5ns"
    assert str(m.Duration(5, "ms")) == "5ms"
    assert m.Duration(None).is_null()
    assert repr(m.Duration(None)) == "Duration(null)"


REPRS = [
    (m.Int(), "Int(null)"),
    (m.Int(5), "Int(5)"),
    (m.Bool(True), "Bool(true)"),
    (m.Bool(False), "Bool(false)"),
    (m.Bool(), "Bool(null)"),
    (m.String("a b"), "String(a b)"),
    (m.Decimal32(None, 2), "Decimal32(null, scale=2)"),
    (m.Decimal32(5, 2), "Decimal32(0.05, scale=2)"),
    (m.Decimal128(), "Decimal128(null, scale=0)"),
    (m.Uuid.NULL_VALUE, "Uuid(null)"),
    (m.Void(), ""),
    (m.Point(1, 2), "Point(" + str(m.Point(1, 2)) + ")"),
]


@pytest.mark.parametrize("value,text", REPRS)
def test_repr(value, text):
    assert repr(value) == text


def test_void_text_and_flags():
    assert str(m.Void()) == "NULL"
    assert m.Void().is_nothing()
    assert not m.Void.NULL_VALUE.is_nothing()
    assert m.Void.DFLT_VALUE.is_default()
    assert not m.Void.VOID_VALUE.is_default()
    assert m.Void().is_null()


@pytest.mark.parametrize("cls,code", [
    (m.Bool, 1), (m.Char, 2), (m.Short, 3), (m.Int, 4), (m.Long, 5), (m.Date, 6), (m.Month, 7),
    (m.Time, 8), (m.Minute, 9), (m.Second, 10), (m.DateTime, 11), (m.Timestamp, 12),
    (m.NanoTime, 13), (m.NanoTimestamp, 14), (m.Float, 15), (m.Double, 16), (m.String, 18),
    (m.Uuid, 19), (m.DateHour, 28), (m.Ipaddr, 30), (m.Int128, 31), (m.Blob, 32), (m.Duration, 36),
])
def test_null_value_type_and_form(cls, code):
    null = cls.NULL_VALUE
    assert null.is_null()
    assert int(null.type) == code
    assert str(null.form) == "SCALAR"
    assert cls.NULL_VALUE is cls.NULL_VALUE


def test_defaults_equal_null_value():
    assert m.Int().is_null() and m.Int.NULL_VALUE.is_null()
    assert m.Long().is_null()
    assert not m.Bool(False).is_null()


def test_decimal_type_carries_scale():
    t = m.Decimal64(5, 4).type
    assert str(t) == "DECIMAL64(4)"
    assert int(t) == -2147483648 + 38 + 4 * 65536


@pytest.mark.parametrize("value,message", [
    (m.Point(1, 2), "Cannot convert a Point to python object."),
    (m.Duration(5), "Cannot convert a Duration to python object."),
    (m.Ipaddr.NULL_VALUE, "Cannot convert a Ipaddr to python object."),
    (m.Int128.NULL_VALUE, "Cannot convert a Int128 to python object."),
    (m.Uuid.NULL_VALUE, "Cannot convert a Uuid to python object."),
])
def test_refused_to_python(value, message):
    with pytest.raises(m.NotSupportedError, match=message):
        value.to_python()


def test_truth_and_int():
    assert bool(m.Bool(True)) is True
    assert int(m.Bool(True)) == 1
    assert int(m.Short(-3)) == -3
    assert int(m.Long(2**40)) == 2**40
    with pytest.raises(m.NotSupportedError, match="The truth value of a Constant is ambigous."):
        bool(m.Int(5))
    with pytest.raises(m.NotSupportedError, match="Conversion to python int is not supported."):
        int(m.Double(1.5))
    for value in (m.Float(1), m.String("1"), m.Date(1), m.Void()):
        with pytest.raises(m.NotSupportedError):
            int(value)


def test_length_and_hash_of_scalars():
    assert len(m.Int(5)) == 1
    assert hash(m.Int(5)) == hash(m.Int(5))
    assert isinstance(hash(m.String("x")), int)


def test_class_tree():
    for cls in (m.Int, m.Void, m.Decimal32, m.Point):
        assert issubclass(cls, m.Scalar) and issubclass(cls, m.Constant)
    assert issubclass(m.DataType, m.EnumInt)
    assert issubclass(m.Unknown, m.Constant) and not issubclass(m.Unknown, m.Scalar)
    with pytest.raises(AttributeError):
        m.Int(1).anything = 1


def wrap32(v):
    return (v + 2**31) % 2**32 - 2**31


# Components are not range-checked and sum in 32-bit arithmetic: the result
# equals the class built from the same count, wrapped to 32 bits.
COMPONENTS = [
    (lambda: m.Time(25, 0, 0, 0), lambda: m.Time(90000000)),
    (lambda: m.Time(1000000, 0, 0, 0), lambda: m.Time(wrap32(1000000 * 3600 * 1000))),
    (lambda: m.Time(0, 0, 0, -1), lambda: m.Time(-1)),
    (lambda: m.Month(2**30, 1), lambda: m.Month(wrap32(2**30 * 12))),
    (lambda: m.Month(0, INT_MIN), lambda: m.Month(wrap32(INT_MIN - 1))),
    (lambda: m.Minute(2**30, 7), lambda: m.Minute(wrap32(2**30 * 60 + 7))),
    (lambda: m.Second(2**25, 0, 1), lambda: m.Second(wrap32(2**25 * 3600 + 1))),
    (lambda: m.NanoTime(2**20, 0, 0, 5), lambda: m.NanoTime(wrap32(2**20 * 3600) * 10**9 + 5)),
]


@pytest.mark.parametrize("built,expected", COMPONENTS)
def test_components_wrap_in_32_bits(built, expected):
    assert (built() == expected()).to_python() is True


def test_int128_default_and_form_enum_objects():
    assert m.Int128().is_null() and repr(m.Int128()) == "Int128(null)"
    form = m.Int(1).form
    assert type(form) is m.DataForm and str(form.type) == "INT" and int(form.type) == 4
    assert form is not m.Int(1).form  # a new object per read
