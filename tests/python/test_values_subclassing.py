import pytest

import _ziraduzuz as m


class Text(m.Constant):
    def __init__(self, text):
        m.Constant.__init__(self)
        self.text = text

    def OperatorStr(self):
        return self.text

    def OperatorRepr(self):
        return "Text(" + self.text + ")"


class Calls(m.Constant):
    """Records the operand each operator override receives."""

    def __init__(self, result=None):
        m.Constant.__init__(self)
        self.result = result

    def OperatorAdd(self, other):
        return ("add", other)

    def OperatorAddR(self, other):
        return ("radd", other)

    def OperatorEQ(self, other):
        return NotImplemented

    def OperatorBool(self):
        return self.result

    def OperatorInt(self):
        return self.result


def test_constant_subclass_prints_its_text():
    t = Text("hello")
    assert str(t) == "hello"
    assert repr(t) == "Text(hello)"


def test_bytes_text_is_accepted():
    class Raw(m.Constant):
        def OperatorStr(self):
            return b"raw"

    assert str(Raw()) == "raw"


def test_missing_override_is_pure_virtual_error():
    with pytest.raises(RuntimeError, match='Tried to call pure virtual function "PellanConstant::OperatorAdd"'):
        Text("x") + 1
    with pytest.raises(RuntimeError, match='Tried to call pure virtual function "PellanConstant::getDataType"'):
        Text("x").type
    with pytest.raises(RuntimeError, match='Tried to call pure virtual function "PellanConstant::OperatorStr"'):
        str(m.Constant())


def test_binary_operators_receive_the_raw_operand():
    c = Calls()
    assert c + [1, 2] == ("add", [1, 2])
    assert 1 + c == ("radd", 1)
    assert (c == c) is True  # NotImplemented both ways: identity


@pytest.mark.parametrize("result,truth", [(0, False), ([], False), (None, False), ([1], True), (True, True)])
def test_bool_override(result, truth):
    assert bool(Calls(result)) is truth


@pytest.mark.parametrize("result,value", [(3.7, 3), ("12", 12), (5, 5)])
def test_int_override(result, value):
    assert int(Calls(result)) == value


def test_int_override_with_bad_text():
    with pytest.raises(ValueError):
        int(Calls("abc"))


def test_scalar_subclass():
    class Answer(m.Scalar):
        def toPython(self):
            return 42

    a = Answer()
    assert a.to_python() == 42
    assert str(a.form) == "SCALAR"
    with pytest.raises(RuntimeError, match="PellanScalar::getDataType"):
        a.type
    with pytest.raises(RuntimeError, match="PellanConstant::OperatorStr"):
        str(a)


def test_vector_subclass():
    class Listed(m.Vector):
        def toNumpy(self):
            return "numpy"

    obj = Listed()
    assert obj.to_numpy() == "numpy"
    with pytest.raises(RuntimeError, match="PellanVector::toList"):
        obj.to_list()
    with pytest.raises(RuntimeError, match="PellanVector::OperatorRepr"):
        repr(obj)
    # __str__ is the native one, which needs an engine value.
    with pytest.raises(m.InterfaceError):
        str(obj)


def test_plain_vector_is_not_forwarded():
    assert m.Vector.from_list([1]).to_list() == [1]


def test_subclass_instance_is_refused_as_operand():
    with pytest.raises(m.DataError, match="unsupport to convert null object."):
        m.Vector.from_list([1]).__setitem__(0, Text("x"))


@pytest.mark.parametrize("result,expected", [(1, True), (0, False), (None, False), (True, True)])
def test_is_null_override_through_the_bool_conversion(result, expected):
    class Flag(m.Constant):
        def isNull(self):
            return result

    assert Flag().is_null() is expected


@pytest.mark.parametrize("text", [b"raw", bytearray(b"raw"), "raw"])
def test_text_overrides_accept_str_and_bytes(text):
    class Raw(m.Constant):
        def OperatorStr(self):
            return text

        def OperatorRepr(self):
            return text

    assert str(Raw()) == "raw" and repr(Raw()) == "raw"


def test_text_override_of_another_type_is_a_cast_error():
    class Bad(m.Constant):
        def OperatorStr(self):
            return 5

    with pytest.raises(RuntimeError, match="^Unable to cast"):
        str(Bad())


def test_subclass_of_a_class_without_trampoline_is_not_forwarded():
    class Shown(m.Int):
        def OperatorStr(self):
            return "forwarded"

    assert str(Shown(5)) == "5"
