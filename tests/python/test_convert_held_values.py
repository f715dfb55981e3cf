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
