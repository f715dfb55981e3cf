"""DURATION vectors built from Python keep each element's unit and length."""
import pytest

import _ziraduzuz as m

VECTOR = 0


@pytest.mark.parametrize(
    "data, text, items",
    [
        (["1s", "2m"], "[1s,2m]", ["Duration(1s)", "Duration(2m)"]),
        ([None], "[]", ["Duration(null)"]),
        ([m.Duration(3, "d"), None, "-4H"], "[3d,,-4H]", ["Duration(3d)", "Duration(null)", "Duration(-4H)"]),
        (["5ns", "6us", "7ms", "8w", "9M", "10y", "11B"], "[5ns,6us,7ms,8w,9M,10y,11B]",
         ["Duration(5ns)", "Duration(6us)", "Duration(7ms)", "Duration(8w)", "Duration(9M)", "Duration(10y)",
          "Duration(11B)"]),
    ],
)
def test_duration_vector_keeps_units(data, text, items):
    v = m.convert_vector(data, VECTOR, "DURATION")
    assert str(v.type).split("(")[0] == "DURATION"
    assert str(v) == text
    assert [repr(v[i]) for i in range(len(data))] == items
    assert [v[i].is_null() for i in range(len(data))] == [x is None for x in data]
    # The text and marshalled forms survive a round trip.
    assert str(m.loads(m.dumps(v))) == text
    # A duration has no Python counterpart, so the list conversion says so.
    with pytest.raises(m.DataError, match="Cannot convert DURATION Scalar to a python object."):
        v.to_list()


@pytest.mark.parametrize(
    "data, message",
    [
        ([1], "Cannot convert int to DURATION."),
        # One element holds lengths up to 2**27 - 1.
        ([m.Duration(2**27, "s")], "Cannot append a DURATION value to a DURATION vector."),
    ],
)
def test_duration_vector_refuses_what_it_cannot_hold(data, message):
    with pytest.raises(m.DataError, match=message):
        m.convert_vector(data, VECTOR, "DURATION")
