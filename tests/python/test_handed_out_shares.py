"""Roads that hand a vector out of its owner hand a share of it: a write through one holder never
reaches another, a keyed table's keys never change behind its index, no read goes past storage."""
import threading
import time

import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m
import test_backtest_bond as bond
import test_backtest_futures as futures
import test_backtest_kept_step_values as kept_steps
import test_backtest_margin as margin
import test_backtest_option as option
import test_backtest_stock as stock
from backtest_helpers import BacktestRun, engine_namer, py


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


@pytest.fixture
def s():
    return m.Session()


def attempt(s, script):
    try:
        return s.exec(script).to_list()
    except Exception as e:
        return str(e)


# ---------------------------------------------------------------- fast_convert frames

# What the script takes from the table after the frame is made, and how it reads it back.
TAKEN_AFTER_THE_FRAME = [
    ("b = t.p", "b"),
    ("b = t[`p]", "b"),
    ("b = col(t, 0)", "b"),
    ("b = (t.p, 0)", "b[0]"),
    ("b = t.values()", "b[0]"),
    ("b = each(c -> t[c], `p`q)", "b[0]"),
    ("d = dict(STRING, ANY); d[`x] = t.p", "d[`x]"),
    ("d = syncDict(STRING, ANY); d[`x] = t.p", "d[`x]"),
    ("def g(tt) { return tt.p }; b = g(t)", "b"),
]


@pytest.mark.parametrize("take, read", TAKEN_AFTER_THE_FRAME, ids=[t for t, _ in TAKEN_AFTER_THE_FRAME])
def test_a_value_taken_after_a_frame_is_not_written_by_the_frame(s, take, read):
    s.exec("t = table(1 2 3l as p, 4 5 6l as q)")
    frame = m.fast_convert(s.exec("t"))
    s.exec(take)
    frame.iloc[0, 0] = -99
    assert s.exec(read).to_list() == [1, 2, 3]
    # The frame still writes through to the table.
    assert s.exec("t.p").to_list() == [-99, 2, 3]


def test_a_frame_write_after_an_append_does_not_land_in_a_value_taken_before_it(s):
    s.exec("t = table(1 2 3l as p, 4 5 6l as q)")
    frame = m.fast_convert(s.exec("t"))
    s.exec("b = t.p; t.append!(table(7l as p, 8l as q))")
    frame.iloc[1, 0] = -77
    assert s.exec("b").to_list() == [1, 2, 3]
    assert s.exec("t.p").to_list()[2:] == [3, 7]


def test_an_array_taken_from_the_table_after_the_frame_keeps_its_values(s):
    s.exec("t = table(1 2 3l as p)")
    table = s.exec("t")
    frame = m.fast_convert(table)
    taken = table["p"].to_numpy()
    frame.iloc[2, 0] = 30
    assert taken.tolist() == [1, 2, 3]
    assert s.exec("t.p").to_list() == [1, 2, 30]


# ---------------------------------------------------------------- tables made from tables

KEYED = "kt = keyedTable(`q, table(1 2 3 as q, 1.0 2.0 3.0 as v)); "
PLAIN = "t = table(1 2 3 as q, 1.0 2.0 3.0 as v); "
DERIVED = [
    ("update of kt[`q`v]", KEYED + "K = kt[`q`v]; update K set q = 2; exec q from kt", [1, 2, 3]),
    ("element of table(kt)", KEYED + "K = table(kt); K.q[0] = 2; exec q from kt", [1, 2, 3]),
    ("element of table(kt, ...)", KEYED + "K = table(kt, 7 8 9 as w); K.q[0] = 2; exec q from kt", [1, 2, 3]),
    ("keyed lookup after", KEYED + "K = kt[`q`v]; update K set q = 2; exec v from kt where q = 3", [3.0]),
    ("append to t[`q`v]", PLAIN + "K = t[`q`v]; K.append!(table(4 as q, 4.0 as v)); exec q from t", [1, 2, 3]),
    ("clear of t[`q`v]", PLAIN + "K = t[`q`v]; K.clear!(); exec q from t", [1, 2, 3]),
    ("append to table(t)", PLAIN + "K = table(t); K.append!(table(4 as q, 4.0 as v)); exec q from t", [1, 2, 3]),
    ("t appended after table(t)", PLAIN + "K = table(t); t.append!(table(4 as q, 4.0 as v)); "
                                          "[size(K), exec sum(v) from K]", [3, 6.0]),
    ("t written after t[`q`v]", PLAIN + "K = t[`q`v]; t.v[0] = 10.0; exec v from K", [1.0, 2.0, 3.0]),
]


@pytest.mark.parametrize("script, want", [c[1:] for c in DERIVED], ids=[c[0] for c in DERIVED])
def test_a_table_made_from_a_table_is_its_own(s, script, want):
    assert attempt(s, script) == want


def test_a_table_keeps_its_rows_whole_after_its_derived_table_changes(s):
    s.exec(PLAIN + "K = t[`q`v]; K.append!(table(4 as q, 4.0 as v)); K.clear!()")
    assert s.exec("select * from t").to_pandas().to_dict("list") == {"q": [1, 2, 3], "v": [1.0, 2.0, 3.0]}


# ---------------------------------------------------------------- arrayVector

def test_an_array_vector_keeps_its_index_when_the_callers_changes(s):
    s.exec("i = 1 3; v = 1 2 3; av = arrayVector(i, v); i[1] = 100000; v[0] = 50")
    assert [list(r) for r in s.exec("av").to_numpy()] == [[1], [2, 3]]


ARRAY_VECTOR_READS = {
    "to_numpy": lambda s: s.exec("av").to_numpy(),
    "to_list": lambda s: s.exec("av").to_list(),
    "to_pandas of a table": lambda s: s.exec("table(av as a)").to_pandas()["a"],
}


@pytest.mark.parametrize("kind", ["string", "symbol"])
@pytest.mark.parametrize("read", list(ARRAY_VECTOR_READS))
def test_an_array_vector_of_texts_keeps_its_values_when_the_callers_are_cleared(s, kind, read):
    s.exec(f"v = {kind}(`a`b`c); av = arrayVector(1 3, v); v.clear!()")
    rows = ARRAY_VECTOR_READS[read](s)
    assert [list(r) for r in rows] == [["a"], ["b", "c"]]


def test_an_append_to_an_array_vector_grows_no_table_column(s):
    s.exec("t = table(1 2 3 as p, 4 5 6 as q); av = arrayVector(1 3, t.p); av.append!([[5, 6]])")
    assert s.exec("[size(t.p), size(t.q)]").to_list() == [3, 3]
    assert s.exec("select * from t").to_pandas()["p"].tolist() == [1, 2, 3]
    assert [list(r) for r in s.exec("av").to_list()] == [[1], [2, 3], [5, 6]]


# ---------------------------------------------------------------- answers to Python

def test_a_column_answered_to_python_is_its_own(s):
    s.exec("kt = keyedTable(`q, table(1 2 3 as q, 1.0 2.0 3.0 as v)); t = table(1 2 3 as p)")
    keys = s.exec("kt.q")
    keys[0] = 2
    assert s.exec("exec q from kt").to_list() == [1, 2, 3]
    assert s.exec("exec v from kt where q = 1").to_list() == [1.0]
    column = s.exec("t.p")
    column[0] = 99
    assert s.exec("t.p").to_list() == [1, 2, 3]
    assert column.to_list() == [99, 2, 3]


# How a script hands a variable back without naming it last: each answer is a share a write separates.
HANDED_BACK = {
    "a function": lambda s: s.exec("fid(v)"),
    "a lambda": lambda s: s.exec("(x -> x)(v)"),
    "call": lambda s: s.exec("call(fid, v)"),
    "iif": lambda s: s.exec("iif(true, v, v)"),
    "flatten": lambda s: s.exec("flatten(v)"),
    "asis": lambda s: s.exec("asis(v)"),
    "Session.call": lambda s: s.call("fid", s.exec("v")),
}
# The variable's kind: its script, the value written from Python, its values before.
ANSWERED_KINDS = {
    "INT": ("v = 1 2 3", 9, [1, 2, 3]),
    "STRING": ('v = ["a", "b", "c"]', "z", ["a", "b", "c"]),
    "SYMBOL": ("v = symbol(`a`b`c)", "z", ["a", "b", "c"]),
}


@pytest.mark.parametrize("kind", list(ANSWERED_KINDS))
@pytest.mark.parametrize("road", list(HANDED_BACK))
def test_a_variable_handed_back_by_a_call_is_a_share_a_write_separates(s, road, kind):
    script, written, before = ANSWERED_KINDS[kind]
    s.exec(script + "; def fid(x) { return x }; 0")
    P = HANDED_BACK[road](s)
    P[0] = written
    assert (P.to_list()[0], s.exec("v").to_list()) == (written, before)


# How Python calls a function over a variable it took: each answer is a share a write separates.
CALLED_FROM_PYTHON = {
    "a script function": lambda s, V: s.exec("fid")(V),
    "a lambda": lambda s, V: s.exec("x -> x")(V),
    "an anonymous function": lambda s, V: s.exec("def(x) { return x }")(V),
    "asis": lambda s, V: m._asis(V),
    "flatten": lambda s, V: m._flatten(V),
    "iif": lambda s, V: m._iif(True, V, V),
    "call": lambda s, V: m._call(s.exec("fid"), V),
    "funcByName": lambda s, V: m._funcByName("asis")(V),
    "partial": lambda s, V: m._partial(s.exec("fid"), V)(),
    "pcall": lambda s, V: m._pcall(s.exec("fid"), V),
}


@pytest.mark.parametrize("kind", list(ANSWERED_KINDS))
@pytest.mark.parametrize("road", list(CALLED_FROM_PYTHON))
def test_a_variable_a_python_call_hands_back_is_a_share_a_write_separates(s, road, kind):
    script, written, before = ANSWERED_KINDS[kind]
    s.exec(script + "; def fid(x) { return x }; 0")
    V = s.exec("v")
    P = CALLED_FROM_PYTHON[road](s, V)
    P[0] = written
    assert (P.to_list()[0], s.exec("v").to_list(), V.to_list()) == (written, before, before)


@pytest.mark.parametrize("road", ["fid(v)", "(x -> x)(v)", "call(fid, v)", "iif(true, v, v)", "asis(v)"])
def test_a_matrix_handed_back_by_a_call_is_a_share_a_write_separates(s, road):
    s.exec("v = matrix(1 2, 3 4); def fid(x) { return x }; 0")
    P = s.exec(road)
    P[0, 0] = 9
    assert (P[0, 0], s.exec("v").to_list()) == (9, s.exec("matrix(1 2, 3 4)").to_list())


def test_a_script_ending_with_the_variable_answers_the_variable_itself(s):
    s.exec("v = 1 2 3; def fid(x) { return x }; 0")
    W = s.exec("w = fid(v); v")
    W[0] = 7
    assert s.exec("v").to_list() == [7, 2, 3]
    assert s.exec("w").to_list() == [1, 2, 3]


def test_a_wrapper_s_hash_stays_fixed_after_a_write(s):
    s.exec("t = table(1.0 2.0 as x, 3.0 4.0 as y)")
    T = s.exec("t")
    c = T["x"]
    kept = {c}
    first = hash(c)
    c[0] = 9.0
    assert (hash(c), c in kept) == (first, True)
    a, b = T["x"], T["y"]
    by_column = {a: "x", b: "y"}
    a[0], a[1] = 3.0, 4.0  # now holds what b holds
    assert (by_column[a], by_column[b]) == ("x", "y")


# ---------------------------------------------------------------- Python functions called from scripts

def write_first(a):
    a[0] = 99
    return 0


PYTHON_FUNCTION_ROADS = [
    ("select", "t = table(1 2 3 as a); select f(a) as z from t; exec a from t"),
    ("where", "t = table(1 2 3 as a); select * from t where f(a) == 0; exec a from t"),
    ("update where", "t = table(1 2 3 as a); update t set a = a where f(a) == 1; exec a from t"),
    ("delete where", "t = table(1 2 3 as a); delete from t where f(a) == 1; exec a from t"),
    ("column argument", "t = table(1 2 3 as a); f(t.a); exec a from t"),
    ("read-only parameter passed on", "def g(x) { return f(x) }; v = 1 2 3; g(v); v"),
    ("each over a tuple", "tp = (1 2 3, 4 5 6); each(f, tp); tp[0]"),
    ("matrix", "mx = matrix(1 2 3, 4 5 6); f(mx); mx[0]"),
]


@pytest.mark.parametrize("script", [c[1] for c in PYTHON_FUNCTION_ROADS], ids=[c[0] for c in PYTHON_FUNCTION_ROADS])
def test_a_python_function_called_from_a_script_writes_its_own_argument(s, script):
    assert s.exec(script, {"f": m.FunctionDef(write_first)}).to_list() == [1, 2, 3]


def write_column(x):
    x["a"] = np.array([9, 9, 9], np.int32)
    return x["a"].to_list()


def write_key(x):
    x["a"] = 9
    return x["a"]


def write_element(x):
    x[0] = 9
    return x[0]


def write_into_column(x):
    x["a"][0] = 9
    return x["a"].to_list()


def write_into_first(x):
    x[0][0] = 9
    return x[0].to_list()


# name: (the function g, the script that hands g its argument, the caller's value after it, what g read back
# after its write, the caller's value before)
PYTHON_FUNCTION_CONTAINERS = {
    "table": (write_column, "t = table(1 2 3 as a); r = g(t)", "exec a from t", [9, 9, 9], [1, 2, 3]),
    "shared table": (write_column, "t = table(1 2 3 as a); share t as handedSharedTable; r = g(handedSharedTable)",
                     "exec a from handedSharedTable", [9, 9, 9], [1, 2, 3]),
    "table each hands out": (write_column, "t = table(1 2 3 as a); r = each(g, (t,))[0]", "exec a from t",
                             [9, 9, 9], [1, 2, 3]),
    "table a read-only parameter passes on": (write_column, "def h(x) { return g(x) }; t = table(1 2 3 as a); r = h(t)",
                                              "exec a from t", [9, 9, 9], [1, 2, 3]),
    "dictionary": (write_key, "d = dict(STRING, ANY); d['a'] = 1; r = g(d)", "d['a']", 9, 1),
    "typed dictionary": (write_key, "d = dict(STRING, INT); d['a'] = 1; r = g(d)", "d['a']", 9, 1),
    "synchronized dictionary": (write_key, "d = syncDict(STRING, INT); d['a'] = 1; r = g(d)", "d['a']", 9, 1),
    "tuple": (write_element, "tp = (1, 2, 3); r = g(tp)", "tp[0]", 9, 1),
    "table's column": (write_into_column, "t = table(1 2 3 as a); r = g(t)", "exec a from t", [9, 2, 3], [1, 2, 3]),
    "dictionary's member": (write_into_column, "d = dict(STRING, ANY); d['a'] = 1 2 3; r = g(d)", "d['a']",
                            [9, 2, 3], [1, 2, 3]),
    "tuple's element": (write_into_first, "tp = (1 2 3, 4); r = g(tp)", "tp[0]", [9, 2, 3], [1, 2, 3]),
    "table in a tuple": (lambda x: write_column(x[0]), "t = table(1 2 3 as a); r = g((t, 1))", "exec a from t",
                         [9, 9, 9], [1, 2, 3]),
}


def plain(value):
    return value.to_list() if hasattr(value, "to_list") else value.to_python()


@pytest.mark.parametrize("name", list(PYTHON_FUNCTION_CONTAINERS))
def test_a_python_function_called_from_a_script_writes_a_share_of_its_container_argument(s, name):
    g, script, caller, read_back, before = PYTHON_FUNCTION_CONTAINERS[name]
    try:
        s.variable({"g": m.FunctionDef(g)})
        s.exec(script + "; 0")
        assert (plain(s.exec("r")), plain(s.exec(caller))) == (read_back, before)
    finally:
        s.exec("try { undef(`handedSharedTable, SHARED) } catch(e) {}; 0")


def test_a_python_function_still_sees_the_values_it_is_given(s):
    seen = []
    f = m.FunctionDef(lambda a: seen.append(a.to_list()) or 0)
    s.exec("t = table(1 2 3 as a); select f(a) as z from t", {"f": f})
    assert seen == [[1, 2, 3]]


# ---------------------------------------------------------------- columns taken by name from Python

@pytest.fixture
def script_table(s):
    s.exec("t = table(1 2 3 as i, 1.0 2.0 3.0 as v, `a`b`c as s); 0")
    return s.exec("t")


# name: (write(T), the column, its values after)
PYTHON_WRITES = {
    "number by name": (lambda T: T["v"].__setitem__(1, 9.0), "v", [1.0, 9.0, 3.0]),
    "text by name": (lambda T: T["s"].__setitem__(1, "X"), "s", ["a", "X", "c"]),
    "text as attribute": (lambda T: T.s.__setitem__(1, "X"), "s", ["a", "X", "c"]),
    "text at positions": (lambda T: T["s"].__setitem__([0, 2], ["P", "Q"]), "s", ["P", "b", "Q"]),
    "number in a slice": (lambda T: T["i"].__setitem__(slice(0, 2), 7), "i", [7, 7, 3]),
}


@pytest.mark.parametrize("name", list(PYTHON_WRITES))
def test_a_python_write_into_a_column_taken_by_name_reaches_the_table(s, script_table, name):
    write, column, want = PYTHON_WRITES[name]
    write(script_table)
    assert s.exec(f"exec {column} from t").to_list() == want
    assert script_table[column].to_list() == want


def test_a_held_column_reads_what_it_wrote(script_table):
    c = script_table["v"]
    c[0] = 5.0
    assert c.to_list() == [5.0, 2.0, 3.0]


def test_a_column_of_a_frame_made_table_handed_to_a_call_takes_writes(s):
    T = m.Table.from_pandas(pd.DataFrame({"x": [1.0, 2.0, 3.0], "s": ["a", "b", "c"]}))
    assert s.exec("exec sum(x) from tt", {"tt": T}).to_python() == 6.0
    T["x"][2] = 30.0
    T["s"][0] = "z"
    assert s.exec("select * from tt", {"tt": T}).to_pandas().to_dict("list") == {"x": [1.0, 2.0, 30.0],
                                                                                 "s": ["z", "b", "c"]}


def test_a_column_taken_by_name_given_to_a_mutable_parameter_is_refused_in_words(s, script_table):
    f = s.exec("def setFirst(mutable x, y) { x[0] = y; return 0 }; setFirst")
    with pytest.raises(Exception, match=r"The column v taken from a table can't be given to the mutable parameter x "
                                        r"of setFirst: write into the table, as T\[rows, \"v\"\] = values does."):
        f(script_table["v"], 9.0)
    assert s.exec("exec v from t").to_list() == [1.0, 2.0, 3.0]
    # A read-only parameter takes it, and a mutable one a copy of it.
    assert s.exec("def firstOf(x) { return x[0] }; firstOf")(script_table["v"]).to_python() == 1.0
    assert f(script_table["v"].to_list(), 9.0).to_python() == 0


def test_a_write_into_a_keyed_tables_key_column_is_refused_in_words(s):
    s.exec("kt = keyedTable(`q, table(1 2 3 as q, 1.0 2.0 3.0 as v)); 0")
    keyed = s.exec("kt")
    with pytest.raises(Exception, match="The key column q of a keyed table can't be updated"):
        keyed["q"][0] = 2
    assert s.exec("exec q from kt").to_list() == [1, 2, 3]


def test_a_column_held_in_python_is_read_whole_while_another_thread_appends():
    """The appends move the column's storage again and again; the held column keeps its own."""
    frame = pd.DataFrame({"x": np.ones(200_000)})
    deadline = time.monotonic() + 2.0
    while time.monotonic() < deadline:
        T = m.Table.from_pandas(pd.DataFrame({"x": np.arange(200_000, dtype=np.float64)}))
        c = T["x"]
        stop = min(deadline, time.monotonic() + 0.5)

        def append():
            while time.monotonic() < stop:
                m._append_(T, frame)

        writer = threading.Thread(target=append)
        writer.start()
        sums = []
        while time.monotonic() < stop:
            sums.append(m._sum(c).to_python())
        writer.join()
        assert set(sums) <= {float(np.arange(200_000).sum())}
        # Taken again, the column has every row appended.
        assert m._sum(T["x"]).to_python() == float(np.arange(200_000).sum()) + len(T) - 200_000


# ---------------------------------------------------------------- backtest context values

@pytest.mark.parametrize("form", list(kept_steps.FORMS))
def test_a_python_strategys_context_values_keep_their_step(form):
    runner, symbols = kept_steps.FORMS[form][:2]
    kept, seen = [], []

    def on_step(ctx, msg, ind):
        kept.append(({py(k): v for k, v in ctx.items()}, list(ctx.values()), ctx["tradeTime"]))
        seen.append((py(ctx["tradeTime"]), py(ctx["tradeDate"])))

    runner(on_step, symbols)
    assert len(set(seen)) > 1
    assert [(py(d["tradeTime"]), py(d["tradeDate"])) for d, _, _ in kept] == seen
    assert [py(t) for _, _, t in kept] == [t for t, _ in seen]
    assert [sorted(str(py(v)) for v in values) for _, values, _ in kept] == \
        [sorted(str(py(v)) for v in d.values()) for d, _, _ in kept]


SCRIPT_KEEPS_THE_FIRST_STEP = """def (mutable ctx, msg, ind) {
    if (!("firstTime" in ctx.keys())) {
        ctx["firstTime"] = ctx.tradeTime
        ctx["firstDate"] = ctx["tradeDate"]
        ctx["firstBar"] = ctx.barTime
    }
}"""

TWO_DAYS = ["2024-03-04 09:31", "2024-03-04 09:32", "2024-03-05 09:31", "2024-03-05 09:32"]


def run_stock(on_bar):
    run = stock.Run({"onBar": on_bar})
    run.feed(stock.bars([(stock.SYM, t, 10.0 + i) for i, t in enumerate(TWO_DAYS)]))
    return run


def run_futures(on_bar):
    run = futures.Run({"onBar": on_bar})
    run.feed(futures.bars([(t, 3000.0 + i) for i, t in enumerate(TWO_DAYS)], symbol="rb2405"))
    return run


class MarginRun(BacktestRun):
    config = margin.config
    names = engine_namer("bt_margin_shares")
    reference = margin.reference


def run_margin(on_bar):
    run = MarginRun({"onBar": on_bar})
    run.feed(margin.bars([(margin.SYM, str(day), 10.0 + i) for i, day in enumerate([margin.FRI, margin.MON])]))
    return run


def run_option(on_bar):
    run = option.Run({"onBar": on_bar})
    run.feed(option.bars([(t, 0.05 + i / 100, 2.9) for i, t in enumerate(TWO_DAYS)]))
    return run


def run_bond(on_bar):
    run = bond.Run({"onBar": on_bar})
    run.feed(bond.bars([(day, bond.SYM, 100.0 + i, 2.5) for i, day in enumerate(["2024-03-04", "2024-03-05"])]))
    return run


ENGINES = {"stock": run_stock, "futures": run_futures, "margin": run_margin, "option": run_option, "bond": run_bond}


@pytest.mark.parametrize("engine", list(ENGINES))
def test_a_python_strategys_context_values_keep_their_day_on_every_engine(engine):
    kept, seen = [], []

    def on_bar(ctx, msg, ind):
        kept.append(({py(k): v for k, v in ctx.items()}, ctx["tradeDate"], ctx["tradeTime"]))
        seen.append((py(ctx["tradeDate"]), py(ctx["tradeTime"])))

    run = ENGINES[engine](on_bar)
    run.end()
    run.drop()
    assert len({d for d, _ in seen}) == 2
    assert [(py(d["tradeDate"]), py(d["tradeTime"])) for d, _, _ in kept] == seen
    assert [(py(d), py(t)) for _, d, t in kept] == seen


@pytest.mark.parametrize("engine", list(ENGINES))
def test_a_script_strategys_kept_context_values_keep_their_step(engine):
    run = ENGINES[engine](m.FunctionDef(SCRIPT_KEEPS_THE_FIRST_STEP))
    run.end()
    ctx = run.call("getContextDict")
    kept = {k: py(ctx[k]) for k in ("firstTime", "firstDate", "firstBar", "tradeTime", "tradeDate", "barTime")}
    run.drop()
    assert str(kept["firstDate"]) in ("2024-03-01", "2024-03-04")
    assert kept["tradeDate"] > kept["firstDate"]
    assert kept["firstTime"] < kept["tradeTime"]
    assert kept["firstBar"] <= kept["barTime"]


def write_context(ctx):
    ctx["fromPython"] = 1
    ctx["tradeDate"] = None
    return 0


@pytest.mark.parametrize("engine", list(ENGINES))
def test_a_python_function_a_script_strategy_calls_writes_a_share_of_the_context(engine):
    calls = []
    session = m.Session()
    callback = session.exec("def onBarCalling(f, mutable ctx, msg, ind) { f(ctx); return }; onBarCalling{f}",
                            {"f": m.FunctionDef(lambda ctx: calls.append(1) or write_context(ctx))})
    run = ENGINES[engine](callback)
    run.end()
    ctx = run.call("getContextDict")
    written = [py(k) for k in ctx.keys() if py(k) == "fromPython"]
    trade_date = py(ctx["tradeDate"])
    run.drop()
    assert (len(calls) > 0, written, trade_date is not None) == (True, [], True)
