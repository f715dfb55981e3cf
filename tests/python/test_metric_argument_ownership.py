"""A stream engine's metric is handed its input columns as its own: an in-place call in one metric
changes neither the rows another metric reads nor the engine's."""
import pytest

import _ziraduzuz as m

ROWS = ("table([2026.01.01T00:00:00.001, 2026.01.01T00:00:00.002, 2026.01.01T00:00:00.011] as time, "
        "symbol(`a`a`a) as sym, 3.0 1.0 2.0 as price)")


@pytest.fixture(scope="module")
def runtime():
    m.pn_init([])


@pytest.mark.parametrize("changing, want", [
    ("<last(sort!(price))>", 3.0),
    ("<size(append!(price, 100.0 200.0))>", 4.0),
    ("<size(clear!(price))>", 0.0),
])
def test_an_in_place_call_in_a_metric_changes_its_own_input_only(runtime, changing, want):
    s = m.Session()
    s.exec("d = table(1:0, `time`sym`price, [TIMESTAMP, SYMBOL, DOUBLE]); "
           "o = table(10:0, `time`m`l`n, [TIMESTAMP, DOUBLE, DOUBLE, DOUBLE])")
    s.exec(f"e = createTimeSeriesEngine('metric_inputs', 10, 10, [{changing}, <last(price)>, <count(price)>], d, o, `time)")
    try:
        s.exec(f"tableInsert(e, {ROWS})")
        got = s.exec("o").to_pandas().to_dict("list")
    finally:
        s.exec("dropStreamEngine('metric_inputs')")
    assert got["m"] == [want]
    assert got["l"] == [1.0]
    assert got["n"] == [2.0]
