import pytest

import _ziraduzuz as m

HIERARCHY = [
    ("Warning", Exception),
    ("Error", Exception),
    ("InterfaceError", "Error"),
    ("DatabaseError", "Error"),
    ("DataError", "DatabaseError"),
    ("OperationalError", "DatabaseError"),
    ("IntegrityError", "DatabaseError"),
    ("InternalError", "DatabaseError"),
    ("ProgrammingError", "DatabaseError"),
    ("NotSupportedError", "DatabaseError"),
]


@pytest.mark.parametrize("name,base", HIERARCHY)
def test_class_and_direct_base(name, base):
    cls = getattr(m, name)
    expected = base if isinstance(base, type) else getattr(m, base)
    assert cls.__bases__ == (expected,)
    assert cls.__module__ == "_ziraduzuz"
    assert cls.__name__ == name
    assert cls.__doc__ is None


def test_warning_is_not_an_error():
    assert not issubclass(m.Warning, m.Error)
    assert not issubclass(m.Warning, Warning)
    assert issubclass(m.DataError, m.DatabaseError)
    assert issubclass(m.NotSupportedError, m.DatabaseError)
    assert not issubclass(m.InterfaceError, m.DatabaseError)
