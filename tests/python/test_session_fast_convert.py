"""fast_convert: LONG columns of a table handed to pandas without a copy."""
import gc

import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


def long_table():
    return m.Table.from_pandas(pd.DataFrame({"a": np.array([1, 2, 3], dtype="int64"),
                                             "b": np.array([4, 5, 6], dtype="int64")}))


def test_columns_share_the_tables_storage_and_keep_it_alive():
    t = long_table()
    frame = m.fast_convert(t)
    assert list(frame.columns) == ["a", "b"]
    assert frame["b"].tolist() == [4, 5, 6]
    # The frame holds the columns' storage itself, not the table's wrapper; an array taken from
    # the table after it is a copy, which the frame's writes do not reach.
    taken = t["a"].to_numpy()
    assert not np.shares_memory(frame["a"].to_numpy(), taken)
    values = frame["a"].values
    values.setflags(write=True)
    values[0] = 100
    assert m.Session().exec("t[`a][0]", {"t": t}).to_python() == 100
    assert taken.tolist() == [1, 2, 3]
    del t
    gc.collect()
    assert frame["a"].tolist() == [100, 2, 3]


def test_an_empty_table_gives_an_empty_frame():
    assert m.fast_convert(m.Table.from_pandas(pd.DataFrame())).empty


@pytest.mark.parametrize("bad", [None, 1, "table"])
def test_anything_but_a_table_is_refused(bad):
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type "):
        m.fast_convert(bad)


def test_other_column_types_are_refused():
    with pytest.raises(RuntimeError, match="^only support long.$"):
        m.fast_convert(m.Table.from_pandas(pd.DataFrame({"x": [1.5]})))
