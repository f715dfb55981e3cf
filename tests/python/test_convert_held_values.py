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
