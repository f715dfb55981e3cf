"""Engine values held by Python wrappers reach engine functions as the values they hold: many wrapper
types in turn (more than the reader remembers at once), several instances of each, and Python
subclasses of a wrapper type."""
import pytest

import _ziraduzuz as m


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


class MyInt(m.Int):
    pass


class MyDouble(m.Double):
    pass


def wrappers(k):
    return [m.Int(5 + k), m.Long(7 + k), m.Double(2.5 + k), m.String(f"ab{k}"), m.Short(3 + k), m.Char(4 + k),
            m.Float(1.5 + k), m.Bool(k % 2 == 0), m.Date(19000 + k), m.Timestamp(1700000000000 + k),
            m.NanoTimestamp(1700000000000000000 + k), m.Minute(571 + k), m.Second(34265 + k), m.Month(24290 + k),
            MyInt(9 + k), MyDouble(0.25 + k)]


def test_each_wrapper_passes_its_own_value_through_rounds_of_every_type():
    for round_ in range(3):
        for k in range(3):
            for value in wrappers(10 * round_ + k):
                got = m._asis(value)
                assert got.to_python() == value.to_python()
                # A subclass's value comes back as the wrapper type of the engine value it holds.
                assert isinstance(value, type(got)) and type(got).__module__ == "_ziraduzuz"


@pytest.mark.parametrize("make, expected", [
    (lambda k: m.Int(5 + k), lambda k: 5 + k),
    (lambda k: m.Long(7 + k), lambda k: 7 + k),
    (lambda k: m.Double(2.5 + k), lambda k: 2.5 + k),
    (lambda k: m.String(f"ab{k}"), lambda k: f"ab{k}"),
    (lambda k: MyInt(9 + k), lambda k: 9 + k),
    (lambda k: MyDouble(0.25 + k), lambda k: 0.25 + k),
    (lambda k: m.Double.NULL_VALUE, lambda k: None),
    (lambda k: m.Int.NULL_VALUE, lambda k: None),
])
def test_to_python_reads_each_instance_while_many_wrapper_types_take_turns(make, expected):
    # Other wrapper types read in between push this one out of the remembered types and back.
    for k in range(3):
        for other in wrappers(k):
            other.to_python()
        assert make(k).to_python() == expected(k)
        assert m.Scalar.to_python(make(k)) == expected(k)



def test_subscripts_of_dictionaries_and_tables_while_many_wrapper_types_take_turns():
    s = m.Session()
    plain = s.exec('d = dict(STRING, ANY); d["a"] = 1; d["b"] = "x"; d')
    typed = m.Dictionary.from_dict({"p": 2.5, "q": 3.5})
    table = m.Table.from_pandas(__import__("pandas").DataFrame({"c": [1, 2], "e": [0.5, 1.5]}))
    for k in range(3):
        for other in wrappers(k):
            m._asis(other)
        assert (plain["a"].to_python(), plain["b"].to_python(), typed["q"].to_python()) == (1, "x", 3.5)
        assert table["e"].to_list() == [0.5, 1.5]
        assert plain["missing"].to_python() is None
        with pytest.raises(m.InterfaceError):
            m.Dictionary()["a"]  # a wrapper holding nothing


class OwnList(m.Vector):
    def to_list(self):
        return "own"


def test_vector_reads_keep_their_help_and_subclasses_own_methods():
    v = m.Vector.from_list([1.5, None, 3.0], type="DOUBLE")
    assert v.to_list() == [1.5, None, 3.0] and m.Vector.to_list(v) == [1.5, None, 3.0]
    assert __import__("numpy").array_equal(v.to_numpy(), [1.5, float("nan"), 3.0], equal_nan=True)
    assert m.Vector.to_numpy.__doc__.startswith("to_numpy(self: _ziraduzuz.Vector)")
    assert m.Scalar.to_python.__doc__.startswith("to_python(self: _ziraduzuz.Scalar)")
    # A matrix answers with its own rows, a Python subclass with its own method.
    assert m.Session().exec("matrix([1, 2], [3, 4])").to_list() == [[1, 3], [2, 4]]
    assert OwnList().to_list() == "own"


@pytest.mark.parametrize("cls, name, base, make", [
    (m.Double, "to_python", m.Scalar, lambda: m.Double(2.5)),
    (m.Int, "to_python", m.Scalar, lambda: m.Int(7)),
    (m.String, "to_python", m.Scalar, lambda: m.String("ab")),
    (m.Timestamp, "to_python", m.Scalar, lambda: m.Timestamp(1700000000000)),
    (m.AnyVector, "to_list", m.Vector, lambda: m.AnyVector.from_list([1, "a", None])),
    (m.ArrayVector, "to_list", m.Vector, lambda: m.Session().exec("arrayVector([2, 3], [1.5, 2.5, 3.5])")),
    (m.AnyVector, "to_numpy", m.Vector, lambda: m.AnyVector.from_list([1, "a", None])),
])
def test_inherited_plain_reads_are_each_classs_own_with_the_bases_help_and_answer(cls, name, base, make):
    # Each wrapper class holds the read as its own method (the interpreter calls those directly),
    # with the base's help text and the same answer as the base's method.
    assert name in vars(cls) and getattr(cls, name) is not getattr(base, name)
    assert getattr(cls, name).__doc__ == getattr(base, name).__doc__
    value = make()
    got, through_base = getattr(value, name)(), getattr(base, name)(value)
    if name == "to_numpy":
        assert got.tolist() == through_base.tolist()
    else:
        assert got == through_base
    with pytest.raises(TypeError):
        getattr(cls, name)(m.Session().exec("1:2"))  # not an instance of the class


def test_a_class_with_its_own_read_keeps_it_and_so_do_its_python_subclasses():
    assert vars(m.Matrix)["to_list"] is m.Matrix.to_list and m.Matrix.to_list is not m.Vector.to_list

    class OwnPython(m.Double):
        def to_python(self):
            return "own"

    class Plain(m.Double):
        pass

    assert OwnPython(1.5).to_python() == "own" and Plain(1.5).to_python() == 1.5
