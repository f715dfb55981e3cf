"""Enum constants, DataType objects and the enum factories."""
import pytest

import _ziraduzuz as m

INT_MIN = -2147483648

# (attribute, class, int, str, repr)
CONSTANTS = [
    ("SHARED", m.ObjectType, 14, "SHARED", "ObjectType(SHARED, val=14)"),
    ("NONE", m.EnumInt, 0, "NONE", "EnumInt(NONE, val=0)"),
    ("ALL", m.EnumInt, 0, "ALL", "EnumInt(ALL, val=0)"),
    ("LAST", m.EnumInt, 2, "LAST", "EnumInt(LAST, val=2)"),
    ("DEF", m.ObjectType, 0, "DEF", "ObjectType(DEF, val=0)"),
    ("WARNING", m.LogLevel, 2, "WARNING", "LogLevel(WARNING, val=2)"),
    ("HASH", m.PartitionType, 5, "HASH", "PartitionType(HASH, val=5)"),
    ("VECTOR", m.DataForm, 1, "VECTOR", "DataForm(VECTOR, val=1)"),
    ("INT", m.DataType, 4, "INT", "DataType(INT, val=4)"),
    ("OBJECT", m.DataType, 40, "OBJECT", "DataType(OBJECT, val=40)"),
]


@pytest.mark.parametrize("name,cls,value,text,rep", CONSTANTS)
def test_constants_print_and_convert(name, cls, value, text, rep):
    obj = getattr(m, name)
    assert type(obj) is cls
    assert isinstance(obj, m.EnumInt) and isinstance(obj, m.Scalar)
    assert int(obj) == value and obj.to_python() == value
    assert str(obj) == text
    assert repr(obj) == rep


def test_all_constants_are_present_with_their_classes():
    counts = {m.EnumInt: 4, m.DataType: 35, m.DataForm: 7, m.ObjectType: 3, m.LogLevel: 4, m.PartitionType: 6}
    names = ["ALL", "FIRST", "LAST", "NONE", "VOID", "BOOL", "CHAR", "SHORT", "INT", "LONG", "DATE", "MONTH",
             "TIME", "MINUTE", "SECOND", "DATETIME", "TIMESTAMP", "NANOTIME", "NANOTIMESTAMP", "FLOAT", "DOUBLE",
             "SYMBOL", "STRING", "UUID", "FUNCTIONDEF", "HANDLE", "CODE", "DATASOURCE", "RESOURCE", "ANY",
             "DICTIONARY", "DATEHOUR", "IPADDR", "INT128", "BLOB", "COMPLEX", "POINT", "DURATION", "OBJECT",
             "SCALAR", "VECTOR", "PAIR", "MATRIX", "SET", "DICT", "TABLE", "VAR", "SHARED", "DEF", "DEBUG", "INFO",
             "ERROR", "WARNING", "SEQ", "RANGE", "VALUE", "LIST", "COMPO", "HASH"]
    seen = {}
    for name in names:
        cls = type(getattr(m, name))
        seen[cls] = seen.get(cls, 0) + 1
    assert seen == counts
    codes = sorted(int(getattr(m, n)) for n in names[4:39])
    assert codes == list(range(0, 26)) + [27, 28, 30, 31, 32, 34, 35, 36, 40]


def test_enum_values_compare_as_engine_ints():
    assert (m.NONE == m.ALL).to_python() is True
    assert (m.SHARED == 14).to_python() is True
    assert (m.INT < m.LONG).to_python() is True
    assert str(m.NONE) != str(m.ALL)
    assert type(m.DEF) is not type(m.VOID) and int(m.DEF) == int(m.VOID)


def test_enum_type_and_form_queries():
    for obj in (m.ALL, m.INT, m.VECTOR, m.SHARED, m.INFO, m.SEQ):
        assert repr(obj.type) == "DataType(INT, val=4)"
        assert repr(obj.form) == "DataForm(SCALAR, val=0)"


def test_create_type_enum_decimal_scale_packing():
    dec = m.create_type_enum(37, 2)
    assert type(dec) is m.DataType
    assert int(dec) == 0x80020025 - 2**32 and int(dec) < 0
    assert str(dec).endswith("(2)")
    plain = m.create_type_enum(37, INT_MIN)
    assert int(plain) == 0x80000025 - 2**32 == -2147483611
    assert str(plain).endswith("(0)")
    assert repr(plain).endswith("val=-2147483611)")
    # a scale on a non-decimal type is ignored
    assert (str(m.create_type_enum(4, 9)), int(m.create_type_enum(4, 9))) == (str(m.INT), 4)


@pytest.mark.parametrize("code,scale,message", [
    (37, 10, "Scale out of bounds (valid range: [0, 9], but get: 10)"),
    (38, 19, "Scale out of bounds (valid range: [0, 18], but get: 19)"),
    (39, 39, "Scale out of bounds (valid range: [0, 38], but get: 39)"),
    (39, 40000, "Scale out of bounds (valid range: [0, 38], but get: 40000)"),
    (37, -1, "Scale out of bounds (valid range: [0, 9], but get: -1)"),
    (37 + 64, 10, "Scale out of bounds (valid range: [0, 9], but get: 10)"),   # array of decimals
])
def test_create_type_enum_refuses_scales_the_decimal_cannot_hold(code, scale, message):
    with pytest.raises(m.DataError) as err:
        m.create_type_enum(code, scale)
    assert str(err.value) == message


def test_create_type_enum_takes_every_scale_the_decimal_holds():
    for code, top in ((37, 9), (38, 18), (39, 38)):
        for scale in (0, top):
            t = m.create_type_enum(code, scale)
            assert str(t).endswith("(%d)" % scale)
            assert str(m.convert_scalar(1, t).type).endswith("(%d)" % scale)


def test_create_type_enum_gives_new_objects_equal_to_the_constants():
    t = m.create_type_enum(4, 0)
    assert t is not m.INT
    assert (str(t), int(t)) == (str(m.INT), int(m.INT))


def test_create_array_type_enum():
    int_array = m.create_array_type_enum(m.INT)
    assert int(int_array) == 68
    assert int(m.create_array_type_enum(int_array)) == 132
    dec_array = m.create_array_type_enum(m.create_type_enum(37, 2))
    assert int(dec_array) & 0xFFFF == 37 + 64
    assert (int(dec_array) >> 16) & 0x7FFF == 2
    assert str(dec_array).endswith("(2)[]")
    with pytest.raises(TypeError):
        m.create_array_type_enum(m.VECTOR)
    with pytest.raises(TypeError):
        m.create_array_type_enum(4)


def test_create_form_enum():
    f = m.create_form_enum(1)
    assert type(f) is m.DataForm and int(f) == 1 and str(f) == "VECTOR"
    assert int(m.create_form_enum(7)) == 7


def test_factories_refuse_non_int_arguments():
    with pytest.raises(TypeError):
        m.create_type_enum("INT", 0)
    with pytest.raises(TypeError):
        m.create_type_enum(2**40, 0)
    with pytest.raises(TypeError):
        m.create_form_enum(None)


def test_getitem_calls_the_form_function_only_on_forms():
    calls = []

    def hook(form, key):
        calls.append((form, key))
        return form + ":" + str(key)

    for obj in (m.INT, m.SHARED, m.INFO, m.SEQ, m.ALL, m.TABLE):
        assert obj[1] is None
    m.VECTOR.set_function(hook)
    try:
        assert m.VECTOR["k"] == "VECTOR:k"
        assert calls == [("VECTOR", "k")]
        # only that attribute object holds the function
        assert m.create_form_enum(1)["k"] is None
        assert m.MATRIX["k"] is None
        # an EnumInt of kind 2 made from Python acts as a form
        e = m.EnumInt("TABLE", 6, 2)
        e.set_function(hook)
        assert e[0] == "TABLE:0"
    finally:
        m.VECTOR.set_function(None)
    assert m.VECTOR["k"] is None


def test_enum_objects_take_new_attributes():
    t = m.create_type_enum(4, 0)
    t.note = "x"
    assert t.note == "x"
