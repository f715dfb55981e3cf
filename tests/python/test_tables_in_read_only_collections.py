"""A table is shared however a function reaches it: an in-place call on a table taken out of a read-only
dictionary, tuple or any-vector parameter changes that table (a routing handler appends to the tables it
is given), while a vector held in such a collection stays the caller's and the call is refused."""
import datetime as dt
import itertools
import time

import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m
from backtest_helpers import BT, STOCK_YEAR, config_from

READ_ONLY = "Cannot modify the read-only parameter '{}'; declare it mutable"
ROW = "table(`A as sym, 1.0 as v)"
NAMES = (f"ro_tables_{i}" for i in itertools.count())


@pytest.fixture(scope="module")
def runtime():
    m.pn_init([])


@pytest.fixture
def s(runtime):
    s = m.Session()
    s.exec("out = table(1:0, `sym`v, [SYMBOL, DOUBLE]); 0")
    return s


# (how the collection holding `out` is made, the function's body) -> out gains one row
@pytest.mark.parametrize("build, body", [
    ("c = dict(STRING, ANY); c[`A] = out", "c[`A].append!(x)"),
    ("c = dict(STRING, ANY); c[`A] = out", "append!(c[`A], x)"),
    ("c = dict(STRING, ANY); c[`A] = out", "c.A.append!(x)"),
    ("c = (out, 1)", "c[0].append!(x)"),
    ("c = (1, out)", "append!(c[1], x)"),
    ("c = array(ANY, 0); c.append!(1); c.append!(out)", "c[1].append!(x)"),
    ("c = dict(STRING, ANY); c[`A] = (0, out)", "c[`A][1].append!(x)"),
    # ... in a lambda inside the function, and in a function it hands the collection to
    ("c = dict(STRING, ANY); c[`A] = out", "g = def(k) { c[k].append!(x) }; g(`A)"),
    ("c = dict(STRING, ANY); c[`A] = out", "each(k -> c[k].append!(x), [`A])"),
    ("c = (out, 1)", "g = def(tp, y) { tp[0].append!(y) }; g(c, x)"),
])
def test_an_in_place_call_on_a_table_in_a_read_only_collection_changes_the_table(s, build, body):
    s.exec(f"{build}; def f(c, x) {{ {body} }}; f(c, {ROW}); 0")
    assert s.exec("exec v from out").to_list() == [1.0]


def test_upsert_on_a_keyed_table_in_a_read_only_dictionary(s):
    s.exec("kt = keyedTable(`k, table(1 2 as k, 1.0 2.0 as v)); d = dict(STRING, ANY); d[`K] = kt; "
           "def f(d) { d[`K].upsert!(table(2 3 as k, 9.0 8.0 as v)) }; f(d); 0")
    assert s.exec("exec v from kt").to_list() == [1.0, 9.0, 8.0]


def test_a_stream_table_in_a_read_only_dictionary_takes_appends(s):
    name = next(NAMES)
    s.exec(f"share streamTable(1:0, `sym`v, [SYMBOL, DOUBLE]) as {name}; d = dict(STRING, ANY); d[`S] = {name}; "
           f"def f(d, x) {{ d[`S].append!(x) }}; f(d, {ROW}); 0")
    try:
        assert s.exec(f"size({name})") == 1
    finally:
        s.exec(f"undef(`{name}, SHARED)")


# A vector is not shared: held in a read-only collection it stays the caller's.
@pytest.mark.parametrize("build, body, read", [
    ("c = dict(STRING, ANY); c[`A] = 1 2", "c[`A].append!(3)", "c[`A]"),
    ("c = dict(STRING, ANY); c[`A] = 1 2", "append!(c[`A], 3)", "c[`A]"),
    ("c = (1 2, 0)", "c[0].append!(3)", "c[0]"),
    ("c = (1 2, 0)", "sort!(c[0], false)", "c[0]"),
    ("c = array(ANY, 0); c.append!(0); c.append!(1 2)", "c[1].append!(3)", "c[1]"),
    ("c = dict(STRING, ANY); c[`A] = 1 2", "g = def(k) { c[k].append!(3) }; g(`A)", "c[`A]"),
    ("c = dict(STRING, ANY); c[`A] = out", "c[`A].v.append!(3.0)", "size(out)"),
])
def test_a_vector_in_a_read_only_collection_stays_refused(s, build, body, read):
    s.exec(f"{build}; def f(c) {{ {body} }}; 0")
    before = s.exec(read)
    with pytest.raises(RuntimeError, match=READ_ONLY.format("c")):
        s.exec("f(c)")
    after = s.exec(read)
    assert (after.to_list() if hasattr(after, "to_list") else after) == \
        (before.to_list() if hasattr(before, "to_list") else before)


def test_a_routing_handler_appends_to_the_tables_of_its_dictionary(s):
    src, a, b = next(NAMES), next(NAMES), next(NAMES)
    s.exec(f"share streamTable(1:0, `sym`v, [SYMBOL, DOUBLE]) as {src}; "
           f"{a} = table(1:0, `sym`v, [SYMBOL, DOUBLE]); {b} = table(1:0, `sym`v, [SYMBOL, DOUBLE]); "
           f"outs = dict(STRING, ANY); outs[`A] = {a}; outs[`B] = {b}; "
           "def route(outs, msg) { for (s in distinct(msg.sym)) { outs[s].append!(select * from msg where sym = s) } }; "
           f"subscribeTable(\"\", \"{src}\", \"r1\", 0, route{{outs}}, true); "
           f"{src}.append!(table(`A`B`A as sym, 1.0 2.0 3.0 as v)); 0")
    try:
        deadline = time.monotonic() + 10
        while s.exec(f"size({a}) + size({b})") < 3 and time.monotonic() < deadline:
            time.sleep(0.02)
        assert s.exec(f"exec v from {a}").to_list() == [1.0, 3.0]
        assert s.exec(f"exec v from {b}").to_list() == [2.0]
    finally:
        s.exec(f"unsubscribeTable(\"\", \"{src}\", \"r1\"); undef(`{src}, SHARED)")


def test_a_backtest_strategy_appends_to_the_log_table_of_its_context():
    m.pn_init([])
    cfg = config_from(dict(STOCK_YEAR, dataType=m.Int(4), matchingMode=m.Int(3), commission=0.0, tax=0.0), {})
    s = m.Session()
    engine = s.exec("def init(mutable ctx) { ctx[`log] = table(1:0, `sym`px, [SYMBOL, DOUBLE]) }; "
                    "def bar(ctx, msg, ind) { for (k in msg.keys()) { ctx[`log].append!(table(k as sym, msg[k][`close] as px)) } }; "
                    "cb = dict(STRING, ANY); cb[`initialize] = init; cb[`onBar] = bar; createBacktester(n, c, cb)",
                    {"n": next(NAMES), "c": cfg})
    bars = pd.DataFrame({"symbol": pd.Series(["600000.XSHG"], dtype=object),
                         "tradeTime": pd.to_datetime(["2024-01-02 15:00"]).astype("datetime64[ms]"),
                         "open": [10.0], "low": [10.0], "high": [10.0], "close": [10.5],
                         "volume": np.array([1000], dtype=np.int64), "upLimitPrice": [11.0],
                         "downLimitPrice": [9.0]})
    try:
        BT["appendQuotationMsg"](engine, bars)
        BT["appendEndMarker"](engine)
        log = BT["getContextDict"](engine)["log"].to_pandas()
        assert log["px"].tolist() == [10.5]
    finally:
        BT["dropBacktestEngine"](engine)
