import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m


@pytest.fixture
def v():
    return m.Vector.from_list([1, 2, 3, 4, 5])


READS = [
    (0, 1),
    (4, 5),
    (-1, None),  # the engine's subscript: out of range gives null
    (slice(1, 3), [2, 3]),
    (slice(None, 2), [1, 2]),
    (slice(3, None), [4, 5]),
    (slice(None, None), [1, 2, 3, 4, 5]),
    (slice(1, 3, 1), [2, 3]),
    # Steps other than 1 select what Python's own slicing selects.
    (slice(None, None, 2), [1, 3, 5]),
    (slice(1, 4, 2), [2, 4]),
    (slice(None, None, -1), [5, 4, 3, 2, 1]),
    (slice(3, 0, -2), [4, 2]),
    ([0, 2], [1, 3]),
    (m.Int(1), 2),
]


@pytest.mark.parametrize("key,expected", READS)
def test_vector_reads(v, key, expected):
    got = v[key]
    assert (got.to_list() if isinstance(got, m.Vector) else got.to_python()) == expected


WRITES = [
    (0, 10, [10, 2, 3, 4, 5]),
    (slice(1, 3), 0, [1, 0, 0, 4, 5]),
    (slice(None, None, 2), 7, [7, 2, 7, 4, 7]),
    (slice(None, None, -2), [9, 8, 7], [7, 2, 8, 4, 9]),
    ([1, 3], -1, [1, -1, 3, -1, 5]),
]


@pytest.mark.parametrize("key,value,expected", WRITES)
def test_vector_writes(v, key, value, expected):
    v[key] = value
    assert v.to_list() == expected


def test_mask_write(v):
    v[v > 3] = -1
    assert v.to_list() == [1, 2, 3, -1, -1]
    v[m.Vector.from_list([True, False, False, False, False])] = 0
    assert v.to_list() == [0, 2, 3, -1, -1]


def test_mask_write_on_matrix_keeps_its_form():
    mt = m.Matrix.from_numpy(np.array([[1, 2], [3, 4]]))
    mt[mt > 2] = 0
    assert mt.to_list() == [[1, 2], [0, 0]]
    assert int(mt.form) == 3
    with pytest.raises(m.ProgrammingError):
        mt[m.Vector.from_list([True])] = m.String("x")
    assert int(mt.form) == 3


def test_matrix_reads():
    mt = m.Matrix.from_numpy(np.array([[1, 2], [3, 4]]))
    assert mt[0].to_list() == [1, 3]  # a column
    assert mt[0, 1].to_python() == 2  # (row, column)


def test_refused_index_is_programming_error(v):
    with pytest.raises(m.ProgrammingError, match=r"^Invalid Index for method __getitem__\. "):
        v["x"]
    with pytest.raises(m.ProgrammingError, match=r"^Invalid Index for method __setitem__\. "):
        v["x"] = 1


def test_unconvertible_key_keeps_the_conversion_error(v):
    with pytest.raises(m.DataError, match="unsupported python type"):
        v[object()]


def test_dictionary_and_table_keys():
    d = m.Dictionary.from_dict({"a": 1})
    d["b"] = 5
    assert d.to_dict() == {"a": 1, "b": 5}
    assert d["b"].to_python() == 5
    t = m.Table.from_pandas(pd.DataFrame({"a": [1, 2], "b": ["x", "y"]}))
    assert t["a"].to_list() == [1, 2]
    assert len(t[0:1]) == 1
    t["a"] = m.Vector.from_list([5, 6])
    assert t.a.to_list() == [5, 6]


def test_iteration():
    assert [x.to_python() for x in m.Vector.from_list([1, 2])] == [1, 2]
    it = iter(m.Vector.from_list([]))
    assert iter(it) is it
    with pytest.raises(StopIteration):
        next(it)
    assert isinstance(iter(m.Vector.from_list([1])), m.Iterator)
    mt = m.Matrix.from_numpy(np.array([[1, 2], [3, 4]]))
    assert [c.to_list() for c in mt] == [[1, 3], [2, 4]]
    t = m.Table.from_pandas(pd.DataFrame({"a": [1, 2]}))
    assert len(list(t)) == 2


def test_empty_wrappers_refuse_indexing():
    for call in (lambda: m.Vector()[0], lambda: m.Dictionary().items(), lambda: iter(m.Set())):
        with pytest.raises(m.InterfaceError, match="Invalid Reference of Object."):
            call()
    with pytest.raises(m.InterfaceError):
        m.Table()["a"] = 1


def test_tuple_keys_with_slices_and_steps():
    t = m.Table.from_pandas(pd.DataFrame({"a": [1, 2, 3], "b": [4, 5, 6]}))
    assert t[0:2, "a"].to_list() == [1, 2]
    assert t[::2, "b"].to_list() == [4, 6]  # the step applies to the rows
    mt = m.Matrix.from_numpy(np.arange(6).reshape(2, 3))
    assert mt[:, ::2].to_list() == [[0, 2], [3, 5]]  # and here to the columns
    with pytest.raises(m.ProgrammingError, match="Invalid Index for method __getitem__. "):
        mt[()]


def test_dictionary_items_read_each_value_at_its_step():
    d = m.Dictionary.from_dict({"a": 1, "b": 2})
    it = iter(d.items())
    assert [x.to_python() for x in next(it)] == ["a", 1]
    d["b"] = 9
    assert [x.to_python() for x in next(it)] == ["b", 9]
    with pytest.raises(StopIteration):
        next(it)


@pytest.mark.parametrize("make", [
    lambda: m.Vector.from_list([1, 2]),
    lambda: m.Dictionary.from_dict({"a": 1, "b": 2}).items(),
], ids=["vector", "dictionary items"])
def test_iterators_end_alike_through_next_loops_and_unpacking(make):
    assert len(list(make())) == 2
    it = iter(make())
    next(it), next(it)
    for end in (lambda: next(it), lambda: it.__next__()):
        with pytest.raises(StopIteration):
            end()
    first, second = make()
    assert first is not None and second is not None
    with pytest.raises(ValueError, match="too many values"):
        (only,) = make()
    with pytest.raises(ValueError, match="not enough values"):
        a, b, c = make()
    key, value = next(iter(m.Dictionary.from_dict({"k": 1.5}).items()))
    assert (type(key), type(value), key.to_python(), value.to_python()) == (m.String, m.Double, "k", 1.5)


def _read(value, key):
    try:
        got = value[key]
    except m.ProgrammingError as e:
        return ("error", str(e))
    return (type(got).__name__, int(got.form), str(got))


@pytest.mark.parametrize("script", [
    "1 NULL 3",
    "[1.5, NULL, -2.0]",
    "symbol([`A, `B])",
    '["x", ""]',
    "[2024.01.02T09:30:00.000, NULL]",
    "decimal64([1.25, NULL], 2)",
    "(1, `a, [1 2], NULL)",
    "arrayVector(2 3, 1 2 3)",
    "1:3",
])
def test_python_int_keys_read_what_engine_keys_read(script):
    """A Python int reads the element an engine LONG of the same value reads, in range and out of it."""
    value = m._global_exec(script)
    size = len(value)
    for k in [-size - 1, -1, 0, size - 1, size, 2 ** 31]:
        assert _read(value, k) == _read(value, m.Long(k)), k


@pytest.mark.parametrize("script", [
    'table(1 2 as a, ["x", "y"] as b, 1.5 NULL as c)',
    'keyedTable(`a, table(1 2 as a, ["x", "y"] as b, 1.5 NULL as c))',
    't = streamTable(10:0, `a`b`c, [INT, STRING, DOUBLE]); tableInsert(t, 1 2, ["x", "y"], 1.5 NULL); t',
])
def test_python_text_keys_read_what_engine_text_keys_read(script):
    """A column by a Python str is the column an engine STRING of the same text reads; unknown names alike."""
    table = m._global_exec(script)
    for name in ["a", "b", "c", "é", "zz", ""]:
        assert _read(table, name) == _read(table, m.String(name)), name
    assert table["b"].to_list() == ["x", "y"]
