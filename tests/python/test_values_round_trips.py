import datetime
import decimal

import numpy as np
import pytest

import _ziraduzuz as m

# type, text or value of one element, its Python value, the NumPy dtype, the element class
VECTOR_TYPES = [
    ("BOOL", True, True, "object", m.Bool),
    ("CHAR", 1, 1, "float64", m.Char),
    ("SHORT", 1, 1, "float64", m.Short),
    ("INT", 1, 1, "float64", m.Int),
    ("LONG", 1, 1, "float64", m.Long),
    ("DATE", "2024.01.15", datetime.date(2024, 1, 15), "datetime64[D]", m.Date),
    ("MONTH", "2024.01M", datetime.date(2024, 1, 1), "datetime64[M]", m.Month),
    ("TIME", "13:30:10.008", datetime.time(13, 30, 10, 8000), "datetime64[ms]", m.Time),
    ("MINUTE", "13:30m", datetime.time(13, 30), "datetime64[m]", m.Minute),
    ("SECOND", "13:30:10", datetime.time(13, 30, 10), "datetime64[s]", m.Second),
    ("DATETIME", "2024.01.15T13:30:10", datetime.datetime(2024, 1, 15, 13, 30, 10), "datetime64[s]", m.DateTime),
    ("TIMESTAMP", "2024.01.15T13:30:10.008", datetime.datetime(2024, 1, 15, 13, 30, 10, 8000),
     "datetime64[ms]", m.Timestamp),
    ("NANOTIME", "13:30:10.008000000", 48610008000000, "datetime64[ns]", m.NanoTime),
    ("NANOTIMESTAMP", "2024.01.15T13:30:10.008000000", 1705325410008000000, "datetime64[ns]", m.NanoTimestamp),
    ("DATEHOUR", "2024.01.15T13", datetime.datetime(2024, 1, 15, 13), "datetime64[h]", m.DateHour),
    ("FLOAT", 1.5, 1.5, "float32", m.Float),
    ("DOUBLE", 1.5, 1.5, "float64", m.Double),
    ("STRING", "a", "a", "object", m.String),
    ("BLOB", b"a", b"a", "object", m.Blob),
    ("DECIMAL32(2)", "1.25", decimal.Decimal("1.25"), "object", m.Decimal32),
    ("DECIMAL64(3)", "1.25", decimal.Decimal("1.250"), "object", m.Decimal64),
    ("DECIMAL128(4)", "1.25", decimal.Decimal("1.2500"), "object", m.Decimal128),
]


@pytest.mark.parametrize("type_,raw,value,dtype,cls", VECTOR_TYPES)
def test_vector_round_trip(type_, raw, value, dtype, cls):
    v = m.Vector.from_list([raw, None], type=type_)
    assert str(v.type) == type_
    null = {"STRING": "", "BLOB": b""}.get(type_)  # text has no null test in to_python
    assert v.to_list() == [value, null]
    assert isinstance(v[0], cls)
    assert v[0].to_python() == value
    assert v[1].is_null()
    arr = v.to_numpy()
    assert arr.dtype == np.dtype(dtype)
    if arr.dtype.kind == "M":
        assert np.isnat(arr[1])
    # Instants and floats come back from NumPy as the same engine values.
    if arr.dtype.kind == "f" or type_ in ("DATE", "MONTH", "DATETIME", "TIMESTAMP", "NANOTIMESTAMP", "DATEHOUR"):
        assert m.Vector.from_numpy(arr[:1]).to_list()[0] == value


def test_table_round_trip_through_pandas():
    import pandas as pd

    frame = pd.DataFrame({"i": np.array([1, 2], dtype=np.int32), "d": [0.5, np.nan], "s": ["x", "y"],
                          "t": np.array(["2024-01-15T01:02:03", "NaT"], dtype="datetime64[ms]")})
    t = m.Table.from_pandas(frame)
    assert {k: str(v) for k, v in t.types.items()} == {"i": "INT", "d": "DOUBLE", "s": "STRING", "t": "TIMESTAMP"}
    back = t.to_pandas()
    assert back["i"].tolist() == [1, 2]
    assert back["d"].isna().tolist() == [False, True]
    assert back["s"].tolist() == ["x", "y"]
    assert back["t"].iloc[0] == pd.Timestamp("2024-01-15T01:02:03") and pd.isna(back["t"].iloc[1])
    assert m.Table.from_pandas(pd.DataFrame()).to_pandas().empty


def test_void_results_come_back_as_the_null_void():
    held = m.Void.NULL_VALUE
    assert m.AnyVector.from_list([None])[0] is held
    assert isinstance(m.AnyVector.from_list([None])[0], m.Void)


def test_every_void_placeholder_comes_back_as_the_null_void():
    items = m.AnyVector.from_list([m.Void(), m.Void.DFLT_VALUE, m.Void.NULL_VALUE])
    for item in items:
        assert type(item) is m.Void
        assert not item.is_nothing() and not item.is_default()
