"""Stream tables: creation, configuration, appends and their properties."""
import time

import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


def string_table():
    return m.Table.from_pandas(pd.DataFrame({"s": pd.Series([], dtype=object), "v": pd.Series([], dtype="float64")}),
                               types={"s": "STRING", "v": "DOUBLE"})


def test_string_column_appends_keep_their_pace():
    # 600 appends of 1,000 rows: copying the whole column on each append made
    # the last ones several times slower than the first.
    table = string_table()
    frame = pd.DataFrame({"s": ["text %d of a row" % (i % 50) for i in range(1000)], "v": np.arange(1000.0)})
    times = []
    for _ in range(600):
        start = time.perf_counter()
        m._tableInsert(table, frame)
        times.append(time.perf_counter() - start)
    assert len(table) == 600000
    assert sum(times[-200:]) <= 2 * sum(times[:200])
