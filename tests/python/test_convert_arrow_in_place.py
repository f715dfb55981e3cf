"""Arrow-backed list columns read in place. A table converted without a copy and
then written to (appends, updates, sorts, deletes) leaves the pandas/Arrow data
byte for byte as it was and gives the values the writes asked for; the Arrow
data outlives the frame and is let go with the table. Layouts that need a copy
(value nulls, NaN and infinities, offsets not from 0, chunks, another decimal
scale, null lists over a non-empty extent) still come out exact. Writes through
other shared storage (a view of a locked table, an array vector derived from
another) copy first too."""
import decimal
import gc

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest

import _ziraduzuz as m

D = decimal.Decimal
LOWEST = -np.finfo(np.float64).max

DOUBLE_ROWS = [[1.5, 2.5], [3.5], [4.5, 5.5, 6.5], [0.25]]
DECIMAL_ROWS = [[D("1.5"), D("-2.25")], [D("3")], [D("4.00000001"), D("0"), D("-7")], [D("99999999.99999999")]]
COLUMNS = {
    "DOUBLE[]": (DOUBLE_ROWS, pa.list_(pa.float64())),
    "DECIMAL128(8)[]": (DECIMAL_ROWS, pa.list_(pa.decimal128(38, 8))),
}


def frame(lists, keys):
    return pd.DataFrame({"a": pd.Series(lists, dtype=pd.ArrowDtype(lists.type)), "k": keys})


def buffers_of(lists):
    """Copies of every byte the list array reads: its offsets and its values."""
    return [bytes(b) for b in lists.buffers() if b is not None]


# Each write as a script over t (columns a, the lists, and k = 0 1 2 3), and the rows of a it leaves.
WRITES = [
    ("append of its own rows", "t.append!(t)", lambda rows: rows + rows),
    ("update", "update t set a = a + 1", lambda rows: [[x + 1 for x in r] for r in rows]),
    ("update of some rows", "update t set a = a * 2 where k >= 2",
     lambda rows: rows[:2] + [[x * 2 for x in r] for r in rows[2:]]),
    ("sort in place", "sortBy!(t, `k, false)", lambda rows: rows[::-1]),
    ("delete", "delete from t where k = 1", lambda rows: rows[:1] + rows[2:]),
]


@pytest.mark.parametrize("type_", list(COLUMNS))
@pytest.mark.parametrize("name, script, expect", WRITES, ids=[w[0] for w in WRITES])
def test_writes_to_a_converted_table_leave_the_arrow_data_alone(type_, name, script, expect):
    rows, arrow_type = COLUMNS[type_]
    lists = pa.array(rows, type=arrow_type)
    df = frame(lists, np.arange(len(rows), dtype=np.int64))
    before = buffers_of(lists)
    table = m.convert_table(df, {"a": type_})
    assert table["a"].to_list() == rows
    out = m.Session().exec(f"{script}; t", {"t": table})
    assert out["a"].to_list() == expect(rows)
    assert buffers_of(lists) == before
    assert pa.array(df["a"]).to_pylist() == rows


def test_the_arrow_data_outlives_the_frame_and_goes_with_the_table():
    rng = np.random.default_rng(11)
    rows = 50_000
    values = rng.random(rows * 10) * 100
    start = pa.total_allocated_bytes()
    # Concatenated, so the values live in Arrow's own memory rather than the NumPy array's.
    lists = pa.ListArray.from_arrays(pa.array(np.arange(0, rows * 10 + 1, 10, dtype=np.int32)),
                                     pa.concat_arrays([pa.array(values)]))
    df = frame(lists, np.arange(rows, dtype=np.int64))
    held = pa.total_allocated_bytes() - start
    assert held >= values.nbytes
    table = m.convert_table(df, {"a": "DOUBLE[]"})
    del df, lists
    gc.collect()
    # Still read in place: the Arrow memory stays while the table reads it.
    assert pa.total_allocated_bytes() - start >= values.nbytes
    got = table["a"].to_list()
    assert got == values.reshape(rows, 10).tolist()
    del table, got
    gc.collect()
    assert pa.total_allocated_bytes() - start < values.nbytes


def null_list_over_values():
    # The middle list is null but its offsets span two values.
    return pa.ListArray.from_arrays(pa.array([0, 2, 4, 5], type=pa.int32()), pa.array([1.0, 2.0, 3.0, 4.0, 5.0]),
                                    mask=pa.array([False, True, False]))


def decimal_null_pattern():
    # A raw value equal to the engine's decimal null: refused, not read as a null.
    words = np.array([0, np.iinfo(np.int64).min, 5, 0], dtype=np.int64)
    values = pa.Array.from_buffers(pa.decimal128(38, 8), 2, [None, pa.py_buffer(words)])
    return pa.ListArray.from_arrays(pa.array([0, 2], type=pa.int32()), values)


# Layouts that need a copy, and the rows they give.
COPIES = [
    ("value nulls", lambda: pa.array([[1.0, None], [2.0]]), "DOUBLE[]", [[1.0, None], [2.0]]),
    ("NaN, infinities and the lowest double",
     lambda: pa.array([[np.nan, np.inf], [-np.inf, LOWEST, 1.0]]), "DOUBLE[]", [[None, None], [None, None, 1.0]]),
    ("offsets not from 0", lambda: pa.array([[1.0], [2.0, 3.0], [4.0]]).slice(1), "DOUBLE[]", [[2.0, 3.0], [4.0]]),
    ("chunks", lambda: pa.chunked_array([pa.array([[1.0, 2.0]]), pa.array([[3.0], [4.0]])]), "DOUBLE[]",
     [[1.0, 2.0], [3.0], [4.0]]),
    ("null list over values", null_list_over_values, "DOUBLE[]", [[1.0, 2.0], [], [5.0]]),
    ("null list over values, offsets not from 0", lambda: null_list_over_values().slice(1), "DOUBLE[]",
     [[], [5.0]]),
    ("the lowest long", lambda: pa.array([[1, np.iinfo(np.int64).min]], type=pa.list_(pa.int64())), "LONG[]",
     [[1, None]]),
    ("another decimal scale", lambda: pa.array([[D("1.2345")]], type=pa.list_(pa.decimal128(38, 4))),
     "DECIMAL128(8)[]", [[D("1.2345")]]),
    ("decimal value nulls", lambda: pa.array([[D("1"), None]], type=pa.list_(pa.decimal128(38, 8))),
     "DECIMAL128(8)[]", [[D("1"), None]]),
    ("floats to doubles", lambda: pa.array([[1.5, 2.5]], type=pa.list_(pa.float32())), "DOUBLE[]", [[1.5, 2.5]]),
]


@pytest.mark.parametrize("name, make, type_, expected", COPIES, ids=[c[0] for c in COPIES])
def test_layouts_that_need_a_copy_come_out_exact(name, make, type_, expected):
    lists = make()
    column = pd.Series(lists, dtype=pd.ArrowDtype(lists.type))
    table = m.convert_table(pd.DataFrame({"a": column}), {"a": type_})
    assert table["a"].to_list() == expected


def test_a_value_equal_to_the_decimal_null_is_refused_with_its_row():
    lists = decimal_null_pattern()
    column = pd.Series(lists, dtype=pd.ArrowDtype(lists.type))
    with pytest.raises(m.DataError, match=r"row 0\) must be of DECIMAL128 type\."):
        m.convert_table(pd.DataFrame({"a": column}), {"a": "DECIMAL128(8)[]"})


# Other storage shared between vectors: a write to one leaves the other as it was.
SHARED = [
    ("indexed write to a view of a locked table",
     "st = streamTable(10:0, `x, [INT]); st.append!(table(1 2 3 as x)); v = st.x; v[0] = 100; [st.x, v]",
     [[1, 2, 3], [100, 2, 3]]),
    ("append to an array vector another was derived from",
     "x = arrayVector([2, 3], [1.0, 2.0, 3.0]); y = x + 1; x.append!(arrayVector([2], [7.0, 8.0])); [y, x.size()]",
     [[[2.0, 3.0], [4.0]], 3]),
    ("append to an array vector another was cast from",
     "x = arrayVector([2, 3], [1, 2, 3]); y = cast(x, DOUBLE[]); x.append!(arrayVector([1], [7])); [y, x.size()]",
     [[[1.0, 2.0], [3.0]], 3]),
]


@pytest.mark.parametrize("name, script, expected", SHARED, ids=[c[0] for c in SHARED])
def test_writes_to_shared_storage_copy_first(name, script, expected):
    got = m.Session().exec(script)
    assert [g.to_list() if hasattr(g, "to_list") else g for g in got] == expected
