"""A table other threads change is read at one moment by every reader that is not its writer: built-ins
handed a shared table (itself, or inside a tuple or a dictionary) while one session drops and adds a
column and another appends, plugin functions handed one, the same table twice in one call, a query's
answer read by two Python threads while a third writes it, and fast_convert while the session reorders
the columns. Each scenario runs in a child process, so that a
crash fails its own test; MOMENT_SECONDS sets how long each runs (scripts/stress_table_moments.py runs
the same roads for longer)."""
import os
import subprocess
import sys
import textwrap

import pytest

import _ziraduzuz as m

SECONDS = os.environ.get("MOMENT_SECONDS", "1")


def run_child(code, *args):
    r = subprocess.run([sys.executable, "-c", code, SECONDS] + list(args), env=dict(os.environ),
                       capture_output=True, text=True, timeout=float(SECONDS) * 4 + 120)
    assert r.returncode == 0, (r.returncode, r.stdout[-1000:], r.stderr[-3000:])
    last = (r.stdout.strip().splitlines() or [""])[-1].split()
    assert last[:1] == ["reads"] and int(last[1]) > 0, r.stdout[-1000:]
    assert last[2:4] == ["faults", "0"], r.stdout[-2000:]


PRELUDE = textwrap.dedent("""
    import sys, threading, time
    import numpy as np, pandas as pd
    import _ziraduzuz as m

    m.pn_init([])
    sys.setswitchinterval(1e-5)
    SECONDS = float(sys.argv[1])
    faults, reads = [], [0]
    stop = threading.Event()
    # A refusal that shows a reader took two moments of one table; others (a column dropped at that
    # moment, an append of the other shape) are the editors' race, not a fault.
    TORN = ("out of range", "same number of rows", "same length", "same size")


    def looping(step):
        def body():
            while not stop.is_set():
                try:
                    step()
                except Exception as x:
                    if any(w in str(x) for w in TORN):
                        faults.append(str(x)[:200])
        return threading.Thread(target=body)


    def run(*threads):
        for t in threads:
            t.start()
        time.sleep(SECONDS)
        stop.set()
        for t in threads:
            t.join()
        print("reads", reads[0], "faults", len(faults), faults[:3])


    s = m.Session()
    s.exec("t = table(100000:0, `a`b`s, [LONG, LONG, STRING]); "
           "tableInsert(t, til(100), 2 * til(100), string(til(100))); share t as sh; 0")
    edit, append = m.Session(), m.Session()


    def add():
        try:
            append.exec("tableInsert(sh, 1 2 3, 2 4 6, `1`2`3); 0")
        except Exception:
            append.exec("tableInsert(sh, 1 2 3, 2 4 6); 0")
    appender = looping(add)
    layout = looping(lambda: edit.exec("dropColumns!(sh, `s); addColumn(sh, `s, STRING); 0"))
""")

# ---- built-ins given the shared table while its columns change and rows are appended

CALLS = PRELUDE + textwrap.dedent("""
    forms = sys.argv[2].split(";")
    r = m.Session()
    at = [0]

    def call():
        form = forms[at[0] % len(forms)].replace("OUT", '"' + sys.argv[3] + '"')
        at[0] += 1
        try:
            r.exec(form + "; 0")
        finally:
            reads[0] += 1
    run(layout, appender, looping(call))
""")

HIGHER_ORDER = ["each(size, sh)", "loop(x -> x, sh)", "accumulate(def(a, b){ return b }, sh)",
                "reduce(def(a, b){ return b }, sh)", "ploop(x -> x, sh)",
                "eachLeft(def(a, b){ return size(a) }, sh, 1 2)", "eachRight(def(a, b){ return size(b) }, 1 2, sh)",
                "byColumn(x -> x, sh)"]
TABLE_READERS = ["rollingPanel(sh, 1)", "oneHot(sh, `s)", "ungroup(sh)", "cj(sh, table(1 2 as q))",
                 "cj(table(1 2 as q), sh)", "saveText(sh, OUT)"]


# The table inside a tuple, a tuple in a tuple or a dictionary, and the print statement.
NESTED = ["toJson([sh, sh])", "eq([sh], [sh])", "isDuplicated([sh, sh])", "toJson([[sh], sh])",
          "d = dict(STRING, ANY); d[`a] = sh; print(d)", "print(sh)"]


# A function with a mutable parameter beside the table: the call still reads one moment of it.
MUTABLE = ["reduce(def(mutable acc, x) { return acc }, sh)", "each(def(mutable x) { return 1 }, sh)",
           "loop(def(mutable x) { return 1 }, sh)", "eachLeft(def(mutable x, y) { return 1 }, sh, 1 2)",
           "eachRight(def(mutable x, y) { return 1 }, 1 2, sh)", "accumulate(def(mutable acc, x) { return acc }, sh)",
           "each(def(mutable x, y) { return 1 }, sh, sh)", "toJson(eachLeft(def(mutable x, y) { return 1 }, sh, 1 2))",
           "byColumn(def(mutable x) { return x }, sh)"]
# The table deeper in tuples than any fixed number of levels, and the shape read at one moment.
DEEP = ["toJson([[[[[[[[[sh]]]]]]]]])", "toJson([[[[[[[[(sh, 1)]]]]]]]])", "toJson([[[[[[[[[[[[sh]]]]]]]]]]]])",
        "y = [[[[[[[[[[sh]]]]]]]]]]; eq(y, y)", "d = dict(STRING, ANY); d[`a] = [[[[[[[[[sh]]]]]]]]]; toJson(d)",
        "constantDesc(sh)"]


@pytest.mark.parametrize("forms", [HIGHER_ORDER, TABLE_READERS, NESTED, MUTABLE, DEEP],
                         ids=["higher-order", "table readers", "in tuples and dictionaries", "mutable functions",
                              "deep in tuples"])
def test_built_ins_read_one_moment_of_a_table_whose_columns_change(forms, tmp_path):
    run_child(CALLS, ";".join(forms), str(tmp_path / "saved.csv"))


# ---- which moment a reader is handed, in one session: the function appends to the shared table (@)
# between its calls. A built-in reads the moment of its call (each over the table's rows); a script
# function it calls is handed the table itself, wherever it stood (a view is the built-in's own read),
# so it sees its own appends; dict keeps the table itself, as an assignment into a dictionary does

MOMENTS = [
    ("rows of the call's moment", "each(def(r){ tableInsert(@, 9); return r[`a] }, @)", [1, 2, 3]),
    ("tuple", "each(def(x){ tableInsert(@, 9); return rows(x) }, [@, @])", [4, 5]),
    ("tuple in a tuple", "each(def(x){ tableInsert(@, 9); return rows(x[0]) }, [[@], [@]])", [4, 5]),
    ("dictionary", "d = dict(STRING, ANY); d[`k] = @; call(def(d){ tableInsert(@, 9); return rows(d[`k]) }, d)", 4),
    ("dictionary in a tuple",
     "d = dict(STRING, ANY); d[`k] = @; each(def(x){ tableInsert(@, 9); return rows(x[`k]) }, [d])", [4]),
    # The dictionary held no table when the tuple took it; it gets one in place.
    ("changed in place", "w = [dict(STRING, ANY)]; w[0][`k] = @; "
                         "each(def(x){ tableInsert(@, 9); return rows(x[`k]) }, w)", [4]),
    ("dict keeps it", "d = dict(`k`j, [@, 1]); tableInsert(d[`k], 9); rows(@)", 4),
]


@pytest.mark.parametrize("script, rows", [c[1:] for c in MOMENTS], ids=[c[0] for c in MOMENTS])
def test_a_reader_is_handed_the_moment_of_its_call(script, rows):
    m.pn_init([])
    s = m.Session()
    name = "moment_" + str(abs(hash(script)))
    s.exec(f"share table(1 2 3 as a) as {name}; 0")
    try:
        got = s.exec(script.replace("@", name))
        assert (got.to_list() if isinstance(rows, list) else got) == rows
    finally:
        s.exec(f"undef(`{name}, SHARED); 0")


# ---- table(sh, v as c) names its columns from the moment the call read, while sh's last column is
# dropped and added back

NAMING = PRELUDE.replace("tableInsert(t, til(100), 2 * til(100), string(til(100)))",
                         "tableInsert(t, til(200000), 2 * til(200000), string(til(200000)))") + textwrap.dedent("""
    r = m.Session()

    def call():
        names = list(r.exec("columnNames(table(sh, til(200000) as c))"))
        if names[-1] != "c" or names[:2] != ["a", "b"]:
            faults.append(names)
        reads[0] += 1
    run(layout, looping(call))
""")


def test_named_columns_are_named_from_the_moment_the_call_read():
    run_child(NAMING)


# ---- the same table twice in one call, while another session appends


def test_the_same_table_twice_in_one_call_is_one_moment():
    run_child(CALLS.replace("run(layout, appender,", "run(appender,"),
              "eq(sh, sh);join(sh, sh);unionAll(sh, sh);unionAll([sh, sh])", "")


# ---- plugin functions handed a shared table whose columns change: the simulator's set_limit_price
# from Python, the backtest's setStockDividend from a script function

PLUGINS = PRELUDE.replace("share t as sh", "share t as unused") + textwrap.dedent("""
    sys.path.insert(0, sys.argv[3])
    s = m.Session()
    if sys.argv[2] == "limit":
        from simulator_helpers import dict_table, STOCK_DETAIL_TYPES, STOCK_ORDER_TYPES
        from test_simulator_order_columns import TICK_TYPES
        empty = lambda types: dict_table(types, {k: [] for k in types})
        engine = m.createMatchingEngineSimulator(
            "moments_sim", "XSHE", {"dataType": 0.0, "latency": -1.0}, empty(TICK_TYPES), {n: n for n in TICK_TYPES},
            empty(STOCK_ORDER_TYPES), {n: n for n in STOCK_ORDER_TYPES}, empty(STOCK_DETAIL_TYPES))
        s.exec("t = table(1:0, `symbol`up`down, [STRING, DOUBLE, DOUBLE]); "
               "tableInsert(t, 'S' + string(til(50)), take(11.0, 50), take(9.0, 50)); share t as sh; 0")
        last, rows = "down", "'S' + string(rand(100, 3)), 11.0 11.0 11.0"
        # Every limit it may see is 11 over 9, 0 or null: another is a value read past a column's rows.
        TORN += ("not less than",) + tuple("but it is " + c for c in "-0123456789")
        read = lambda: engine.set_limit_price(T)
    else:
        from test_backtest_stock import Run
        bt = Run()
        dates = "take(2023.12.01, N), take(2023.12.01, N), take(2024.01.03, N), take(2024.01.04, N), " \\
                "take(2024.01.04, N), take(2024.01.05, N), take(0.0, N), take(0.0, N), take(0.5, N), take(0.0, N)"
        s.exec("t = table(100000:0, `symbol`endDate`annDate`recordDate`exDate`payDate`divListDate`bonusRatio"
               "`capitalConversion`afterTaxCashDiv`allotPrice`allotRatio, [STRING, DATE, DATE, DATE, DATE, DATE, "
               "DATE, DOUBLE, DOUBLE, DOUBLE, DOUBLE, DOUBLE]); tableInsert(t, 'S' + string(til(50)), "
               + dates.replace("N", "50") + ", take(0.0, 50)); share t as sh; 0")
        last, rows = "allotRatio", "'S' + string(rand(100000, 3)), " + dates.replace("N", "3")
        dividend = m.FunctionDef("def (e, t) { setStockDividend(e, t) }")
        read = lambda: dividend(bt.engine, T)
    T = s.exec("sh")

    def add():
        try:
            append.exec("tableInsert(sh, " + rows + ", take(0.0, 3)); 0")
        except Exception:
            append.exec("tableInsert(sh, " + rows + "); 0")

    def call():
        try:
            read()
        finally:
            reads[0] += 1
    # The column added back holds nulls; the update gives it values a reader takes.
    layout = looping(lambda: edit.exec("dropColumns!(sh, `" + last + "); addColumn(sh, `" + last + ", DOUBLE); "
                                       "update sh set " + last + " = 0.0; 0"))
    run(layout, looping(add), looping(call))
""")


@pytest.mark.parametrize("how", ["limit", "dividend"])
def test_plugin_functions_read_one_moment_of_a_table_whose_columns_change(how):
    run_child(PLUGINS, how, os.path.dirname(os.path.abspath(__file__)))


# ---- Python's reads of a table whose columns change: T.types, and T == T (one moment on both sides)

PYTHON_READS = PRELUDE + textwrap.dedent("""
    T = m.Session().exec("sh")

    def types():
        names = list(T.types)
        if names[:2] != ["a", "b"] or len(names) not in (2, 3):
            faults.append(names)
        reads[0] += 1

    def equal():
        try:
            T == T
        finally:
            reads[0] += 1
    run(layout, appender, looping(types), looping(equal))
""")


def test_python_reads_of_a_table_whose_columns_change():
    run_child(PYTHON_READS)


# ---- a query's answer, read by two Python threads while a third writes it

PANDAS = textwrap.dedent("""
    import sys, threading, time
    import numpy as np, pandas as pd
    import _ziraduzuz as m

    m.pn_init([])
    sys.setswitchinterval(1e-5)
    SECONDS = float(sys.argv[1])
    HOWS = ("append", "setitem", "script")
    s = m.Session()
    s.exec("src = table(til(200000) as a, 2 * til(200000) as b, string(til(200000)) as s); 0")
    w = m.Session()
    w.exec("def app(mutable t, n){ x = n + til(3); tableInsert(t, x, 2 * x, string(x)); return 0 }; 0")
    faults, frames, failures = [], [0], []


    def check(df):
        a, b = df["a"].to_numpy(), df["b"].to_numpy()
        if len(a) < 200000 or not (b == 2 * a).all() or not (df["s"].to_numpy() == a.astype(str)).all():
            bad = np.flatnonzero(b != 2 * a)[:3]
            faults.append((len(a), a[bad].tolist(), b[bad].tolist()))
        frames[0] += 1


    deadline, rounds = time.time() + SECONDS, 0
    while time.time() < deadline or rounds < 2 * len(HOWS):
        how = HOWS[rounds % len(HOWS)]
        rounds += 1
        T = s.exec("select * from src where a >= 0")
        started, done = threading.Barrier(3), threading.Event()

        def reader():
            started.wait()
            while not done.is_set():
                try:
                    check(T.to_pandas())
                except Exception as x:
                    failures.append(repr(x)[:200])
        readers = [threading.Thread(target=reader) for _ in range(2)]
        for t in readers:
            t.start()
        started.wait()
        time.sleep(0.002)
        for k in range(10):
            n = 200000 + 3 * k
            if how == "append":
                x = np.arange(n, n + 3)
                m._append_(T, pd.DataFrame({"a": x, "b": 2 * x, "s": x.astype(str)}))
            elif how == "setitem":
                T["b"] = T["b"]
            else:
                T["a"]
                w.call("app", T, n)
        done.set()
        for t in readers:
            t.join()
    faults.extend(failures)
    print("reads", frames[0], "faults", len(faults), faults[:2])
""")


def test_a_query_answer_read_by_two_threads_while_a_third_writes_it():
    # Appends a frame (m._append_), writes a column over itself, or reads a column and has a script
    # append to the table given as an argument, in turn.
    run_child(PANDAS)


# ---- fast_convert while the session reorders the columns

FAST_CONVERT = textwrap.dedent("""
    import sys, threading, time
    import _ziraduzuz as m

    m.pn_init([])
    SECONDS = float(sys.argv[1])
    s = m.Session()
    T = s.exec("t = table(100000:0, `a`b, [LONG, LONG]); tableInsert(t, til(200), 2 * til(200)); t")
    stop, faults, reads = threading.Event(), [], [0]


    def reorder():
        while not stop.is_set():
            s.exec("reorderColumns!(t, `b`a); reorderColumns!(t, `a`b); 0")
    editor = threading.Thread(target=reorder)
    editor.start()
    deadline = time.time() + SECONDS
    while time.time() < deadline:
        df = m.fast_convert(T)
        # Either order of the columns; under each name, that column's values.
        if sorted(df.columns) != ["a", "b"] or not (df["b"].to_numpy() == 2 * df["a"].to_numpy()).all():
            faults.append({k: df[k].to_numpy()[:3].tolist() for k in df.columns})
        reads[0] += 1
    stop.set()
    editor.join()
    print("reads", reads[0], "faults", len(faults), faults[:3])
""")


def test_fast_convert_takes_names_and_columns_of_one_moment():
    run_child(FAST_CONVERT)
