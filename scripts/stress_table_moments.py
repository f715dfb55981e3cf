"""Readers of a table other threads change, road by road: each reader must see one moment of the table
and the process must live.

Roads (each in a child process of its own, for --seconds):
  - call:<form>   a shared table sh (LONG, LONG, STRING); one session loops
                  `dropColumns!(sh, `s); addColumn(sh, `s, STRING)`, another appends 3 rows, a third
                  calls the built-in form over and over (each, loop, accumulate, reduce, ploop, eachLeft,
                  eachRight, byColumn, rollingPanel, oneHot, ungroup, cj both sides, saveText, and
                  append! of sh into another table);
  - python:<read> the same editors, a Python thread reading T.types, or T == T (one moment of T on
                  both sides), of the shared table;
  - twice:<form>  eq(sh, sh), join(sh, sh), unionAll(sh, sh) while another session appends: one moment
                  of sh for both arguments, never "the same number of rows" refused;
  - pandas:<how>  a query's answer T (only Python holds it) read by two threads with T.to_pandas() while
                  a third, 30 times a round, appends a frame (m._append_), writes a column over itself
                  (T["b"] = T["b"]) or reads T["a"] and has a script append to T given as an argument;
                  a frame is torn when b != 2a or s != string(a);
  - fast_convert  m.fast_convert(T) while the session loops reorderColumns! on T: b = 2a in every frame.
  - tuple:<form>  the call: editors, with sh inside a tuple or a dictionary the built-in is handed
                  (toJson([sh, sh]), eq([sh], [sh]), isDuplicated, find, a tuple in a tuple, a
                  dictionary holding sh, the print statement; each, loop, ploop and reduce(cj) over
                  a tuple, whose calls of each element read views on their own);
  - shape:<container>:<kind>:<depth>
                  enumerated argument shapes: the table at nesting depth 1-12 (its container wrapped
                  in depth - 1 tuples) in each container it can sit in (a tuple; a dict or syncDict,
                  local, shared before the table is set in it or after; a table reached only through a
                  shared dictionary, edited through it), beside each kind of function (none: toJson of
                  the value; a plain script function, one with a mutable parameter, a lambda, a Python
                  function, a partial application of a writer storing the value), while the editors
                  run; every tenth call checks that what the call answers (or the function hands back)
                  is the table: a row inserted through it is in the table (a Python function is
                  handed shares a write separates: a row inserted through its answer is not). A pattern picks roads
                  (--roads 'shape:*:mutable:12').
  - mutable:<i>   the call: editors, a higher-order built-in given a function with a mutable parameter
                  beside sh (reduce, each, loop, eachLeft, eachRight, accumulate, byColumn);
  - deep:<i>      the call: editors, sh nine to twelve tuple levels down, in a dictionary in tuples,
                  and constantDesc(sh);
  - naming        columnNames(table(sh, til(200000) as c)) while sh's last column is dropped and added
                  back: the names of the moment the call read;
  - plugin:<how>  a plugin function handed a shared table while one session drops and adds one of its
                  columns and another appends rows: the simulator's set_limit_price(T) from Python
                  (T = sh, symbol/upLimitPrice/downLimitPrice), the backtest's setStockDividend(e, T)
                  through a script function (T a dividend table).

A child that dies (a signal) is a crash. Prints one line per road: reads, refusals kept apart from the
faults they show, faults, and the exit status; exits 1 when a road crashed or found a fault.

Run by hand, not in CI:
    .venv/bin/python scripts/stress_table_moments.py [--seconds 60] [--roads call:each,types,...] [--list]
Under the ThreadSanitizer module, give its interpreter with --python (see scripts/sanitize.sh thread).
"""
import argparse
import fnmatch
import os
import subprocess
import sys
import tempfile
import textwrap

CALL_FORMS = {
    "each": "each(size, sh)",
    "loop": "loop(x -> x, sh)",
    "accumulate": "accumulate(def(a, b){ return b }, sh)",
    "reduce": "reduce(def(a, b){ return b }, sh)",
    "ploop": "ploop(x -> x, sh)",
    "eachLeft": "eachLeft(def(a, b){ return size(a) }, sh, 1 2)",
    "eachRight": "eachRight(def(a, b){ return size(b) }, 1 2, sh)",
    "byColumn": "byColumn(x -> x, sh)",
    "rollingPanel": "rollingPanel(sh, 1)",
    "oneHot": "oneHot(sh, `s)",
    "ungroup": "ungroup(sh)",
    "cjLeft": "cj(sh, table(1 2 as q))",
    "cjRight": "cj(table(1 2 as q), sh)",
    "saveText": "saveText(sh, OUT)",
    "appendFrom": "append!(table(1:0, `a`b`s, [LONG, LONG, STRING]), sh)",
}
TWICE_FORMS = {"eq": "eq(sh, sh)", "join": "join(sh, sh)", "unionAll": "unionAll(sh, sh)",
               "unionAllTuple": "unionAll([sh, sh])"}
TUPLE_FORMS = {"toJson": "toJson([sh, sh])", "eq": "eq([sh], [sh])", "isDuplicated": "isDuplicated([sh, sh])",
               "find": "find([sh, sh], sh)", "nested": "toJson([[sh], sh])",
               "dictionary": "d = dict(STRING, ANY); d[`a] = sh; print(d)", "print": "print(sh)",
               "each": "each(size, [sh, sh])", "loop": "loop(x -> rows(x), (sh, table(1 2 as q)))",
               "ploop": "ploop(x -> x, [sh, sh])", "reduceCj": "reduce(cj, [sh, table(1 2 as q)])"}
PANDAS_WRITES = ("append", "setitem", "script")
PLUGIN_READS = ("limit", "dividend")
TESTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "tests", "python")

PRELUDE = textwrap.dedent("""
    import sys, threading, time, collections
    import numpy as np, pandas as pd
    import _ziraduzuz as m

    m.pn_init([])
    sys.setswitchinterval(1e-5)
    SECONDS = float(sys.argv[1])
    faults, refusals, reads = [], collections.Counter(), [0]
    stop = threading.Event()
    # A refusal that shows a reader saw two moments of one table.
    TORN = ("out of range", "same number of rows", "same length", "same size")


    def refused(x):
        text = str(x)
        if any(w in text for w in TORN):
            faults.append(text[:200])
        else:
            refusals[text.splitlines()[0][:90]] += 1


    def looping(step):
        def body():
            while not stop.is_set():
                try:
                    step()
                except Exception as x:
                    refused(x)
        return threading.Thread(target=body)


    def run(*threads, seconds=None):
        for t in threads:
            t.start()
        time.sleep(seconds or SECONDS)
        stop.set()
        for t in threads:
            t.join()
        print("reads", reads[0], "faults", len(faults), faults[:3], "refusals", dict(refusals.most_common(4)))


    def shared_table(name="sh"):
        s = m.Session()
        s.exec("t = table(100000:0, `a`b`s, [LONG, LONG, STRING]); "
               "tableInsert(t, til(100), 2 * til(100), string(til(100))); share t as " + name + "; 0")
        return s


    def editors(name="sh", layout=True):
        edit, append = m.Session(), m.Session()
        out = []
        if layout:
            out.append(looping(lambda: edit.exec(
                "dropColumns!(" + name + ", `s); addColumn(" + name + ", `s, STRING); 0")))

        def add():
            try:
                append.exec("tableInsert(" + name + ", 1 2 3, 2 4 6, `1`2`3); 0")
            except Exception:
                append.exec("tableInsert(" + name + ", 1 2 3, 2 4 6); 0")
        out.append(looping(add))
        return out
""")

CALL = PRELUDE + textwrap.dedent("""
    form = sys.argv[2].replace("OUT", '"' + sys.argv[3] + '"')
    shared_table()
    r = m.Session()

    def call():
        r.exec(form + "; 0")
        reads[0] += 1
    run(*editors(), looping(call))
""")

TYPES = PRELUDE + textwrap.dedent("""
    s = shared_table()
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
    run(*editors(), looping(types if sys.argv[2] == "types" else equal))
""")

TWICE = PRELUDE + textwrap.dedent("""
    form = sys.argv[2]
    shared_table()
    r = m.Session()

    def call():
        r.exec(form + "; 0")
        reads[0] += 1
    run(*editors(layout=False), looping(call))
""")

PANDAS = PRELUDE + textwrap.dedent("""
    how = sys.argv[2]
    s = m.Session()
    s.exec("src = table(til(300000) as a, 2 * til(300000) as b, string(til(300000)) as s); 0")
    w = m.Session()
    w.exec("def app(mutable t, n){ x = n + til(3); tableInsert(t, x, 2 * x, string(x)); return 0 }; 0")
    frames, torn = [0], []
    deadline = time.time() + SECONDS
    rounds = 0


    def check(df):
        a, b = df["a"].to_numpy(), df["b"].to_numpy()
        if len(a) < 300000 or not (b == 2 * a).all() or not (df["s"].to_numpy() == a.astype(str)).all():
            bad = np.flatnonzero(b != 2 * a)[:3]
            torn.append((len(a), a[bad].tolist(), b[bad].tolist()))
        frames[0] += 1


    while time.time() < deadline:
        rounds += 1
        T = s.exec("select * from src where a >= 0")
        done = threading.Event()

        def reader():
            while not done.is_set():
                try:
                    check(T.to_pandas())
                except Exception as x:
                    refused(x)
        readers = [threading.Thread(target=reader) for _ in range(2)]
        for t in readers:
            t.start()
        for k in range(30):
            n = 300000 + 3 * k
            try:
                if how == "append":
                    x = np.arange(n, n + 3)
                    m._append_(T, pd.DataFrame({"a": x, "b": 2 * x, "s": x.astype(str)}))
                elif how == "setitem":
                    T["b"] = T["b"]
                else:
                    T["a"]
                    w.call("app", T, n)
            except Exception as x:
                refused(x)
        done.set()
        for t in readers:
            t.join()
    faults.extend(torn)
    reads[0] = frames[0]
    print("rounds", rounds, "torn", len(torn), torn[:2])
    run(seconds=0.001)
""")

FAST_CONVERT = PRELUDE + textwrap.dedent("""
    s = m.Session()
    T = s.exec("t = table(100000:0, `a`b, [LONG, LONG]); tableInsert(t, til(200), 2 * til(200)); t")

    def convert():
        df = m.fast_convert(T)
        # The order of the columns may be either; the values under each name are that column's.
        if sorted(df.columns) != ["a", "b"] or not (df["b"].to_numpy() == 2 * df["a"].to_numpy()).all():
            faults.append({k: df[k].to_numpy()[:3].tolist() for k in df.columns})
        reads[0] += 1
    run(looping(lambda: s.exec("reorderColumns!(t, `b`a); reorderColumns!(t, `a`b); 0")), looping(convert))
""")


# Argument shapes by enumeration: where the table sits, what function stands beside it, how deep.
SHAPE_CONTAINERS = {
    # name: (setup in the session that owns the container, "reader" when it is the reading session's
    # own, the name readers use for the container, the name editors use for the table)
    "tuple": ("C = [sh, 1]; 0", "reader", "C", "sh"),
    "dict": ("C = dict(STRING, ANY); C['k'] = sh; 0", "reader", "C", "sh"),
    "syncDict": ("C = syncDict(STRING, ANY); C['k'] = sh; 0", "reader", "C", "sh"),
    "dict-shared-before": ("C = dict(STRING, ANY); share C as gC_{n}; gC_{n}['k'] = sh; 0", "owner", "gC_{n}", "sh"),
    "dict-shared-after": ("C = dict(STRING, ANY); C['k'] = sh; share C as gC_{n}; 0", "owner", "gC_{n}", "sh"),
    "syncDict-shared-before": ("C = syncDict(STRING, ANY); share C as gC_{n}; gC_{n}['k'] = sh; 0", "owner", "gC_{n}",
                               "sh"),
    "syncDict-shared-after": ("C = syncDict(STRING, ANY); C['k'] = sh; share C as gC_{n}; 0", "owner", "gC_{n}", "sh"),
    "dict-unshared-table": ("u = table(100000:0, `a`b`s, [LONG, LONG, STRING]); "
                            "tableInsert(u, til(100), 2 * til(100), string(til(100))); "
                            "C = dict(STRING, ANY); C['k'] = u; share C as gC_{n}; 0", "owner", "gC_{n}",
                            "gC_{n}['k']"),
    "syncDict-unshared-table": ("u = table(100000:0, `a`b`s, [LONG, LONG, STRING]); "
                                "tableInsert(u, til(100), 2 * til(100), string(til(100))); "
                                "C = syncDict(STRING, ANY); C['k'] = u; share C as gC_{n}; 0", "owner", "gC_{n}",
                                "gC_{n}['k']"),
}
# kind: (a read of the value V, an expression answering V through the function)
SHAPE_KINDS = {
    "none": ("toJson(V)", "first([V])"),
    "plain": ("each(def(x){ return toJson(x) }, [V])", "call(def(x){ return x }, V)"),
    "mutable": ("each(def(mutable x){ return toJson(x) }, [V])", "call(def(mutable x){ return x }, V)"),
    "lambda": ("each(x -> toJson(x), [V])", "call(x -> x, V)"),
    "python": ("each(pyone, [V])", "call(pyid, V)"),
    # A partial application of a writer writes a copy of what it holds: its answer carries V.
    "partialWriter": ("toJson(each(append!{array(ANY, 0)}, [[V]]))", "first(each(append!{array(ANY, 0)}, [[V]]))[0]"),
}
SHAPE_DEPTHS = range(1, 13)

SHAPE = PRELUDE + textwrap.dedent("""
    container, kind, depth = sys.argv[2], sys.argv[3], int(sys.argv[4])
    setup, where, held, edited, read, answer = sys.argv[5:11]
    owner = shared_table()
    r = m.Session()
    r.variable({"pyone": m.FunctionDef(lambda x: 1), "pyid": m.FunctionDef(lambda x: x)})
    (r if where == "reader" else owner).exec(setup)
    # The value: the container at depth 1, wrapped in depth - 1 tuples.
    r.exec("V = " + held + "; " + "V = [V]; " * (depth - 1) + "0")
    # The table from an answer A: unwrap the tuples, then the container.
    unwrap = "A"
    for _ in range(depth - 1):
        unwrap = "first(" + unwrap + ")"
    unwrap = ("first(" + unwrap + ")") if container == "tuple" else "(" + unwrap + ")['k']"

    def call():
        reads[0] += 1
        if reads[0] % 10:
            r.exec(read + "; 0")
            return
        before = r.exec("exec count(*) from " + edited + " where a = -7")
        r.exec("A = " + answer + "; X = " + unwrap + "; "
               "try { tableInsert(X, -7, -7, `m) } catch(e) { tableInsert(X, -7, -7) }; 0")
        after = r.exec("exec count(*) from " + edited + " where a = -7")
        # A Python function is handed shares a write separates, so what it hands back is not the table.
        if kind == "python":
            if after != before:
                faults.append("an insert through a Python function's share reached the table: %s -> %s"
                              % (before, after))
        elif after != before + 1:
            faults.append("an insert through the answer did not reach the table: %s -> %s" % (before, after))
    run(*editors(edited), looping(call))
""")


def shape_roads():
    out = {}
    for n, (container, (setup, where, held, edited)) in enumerate(SHAPE_CONTAINERS.items()):
        fill = lambda text: text.replace("{n}", str(n))  # noqa: E731
        for kind, (read, answer) in SHAPE_KINDS.items():
            for depth in SHAPE_DEPTHS:
                out["shape:%s:%s:%d" % (container, kind, depth)] = (
                    SHAPE, [container, kind, str(depth), fill(setup), where, fill(held), fill(edited), read, answer])
    return out


# The plugin roads are the test file's own programs, run for longer.
sys.path.insert(0, TESTS)
from test_table_moments import DEEP, MUTABLE, NAMING, PLUGINS as PLUGIN  # noqa: E402


def roads():
    out = {"call:" + k: (CALL, [v]) for k, v in CALL_FORMS.items()}
    out["python:types"] = (TYPES, ["types"])
    out["python:equal"] = (TYPES, ["equal"])
    out.update({"twice:" + k: (TWICE, [v]) for k, v in TWICE_FORMS.items()})
    out.update({"pandas:" + k: (PANDAS, [k]) for k in PANDAS_WRITES})
    out["fast_convert"] = (FAST_CONVERT, [])
    out.update({"tuple:" + k: (CALL, [v]) for k, v in TUPLE_FORMS.items()})
    out.update({"plugin:" + k: (PLUGIN, [k, TESTS]) for k in PLUGIN_READS})
    out.update({"mutable:%d" % i: (CALL, [v]) for i, v in enumerate(MUTABLE)})
    out.update({"deep:%d" % i: (CALL, [v]) for i, v in enumerate(DEEP)})
    out["naming"] = (NAMING, [])
    out.update(shape_roads())
    return out


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--seconds", type=float, default=60.0, help="how long each road runs")
    p.add_argument("--roads", default="", help="comma-separated road names or patterns (default: all)")
    p.add_argument("--python", default=sys.executable, help="the interpreter whose module is driven")
    p.add_argument("--list", action="store_true", help="list the roads and exit")
    a = p.parse_args()
    every = roads()
    if a.list:
        print("\n".join(every))
        return 0
    patterns = [r for r in a.roads.split(",") if r]
    chosen = [r for r in every if any(fnmatch.fnmatchcase(r, p) for p in patterns)] if patterns else list(every)
    unknown = [p for p in patterns if not any(fnmatch.fnmatchcase(r, p) for r in every)]
    if unknown:
        p.error("unknown roads: " + ", ".join(unknown))
    bad = 0
    with tempfile.TemporaryDirectory() as tmp:
        for name in chosen:
            code, args = every[name]
            out = os.path.join(tmp, "saved.csv")
            r = subprocess.run([a.python, "-c", code, str(a.seconds)] + args + [out], capture_output=True,
                               text=True, timeout=a.seconds * 4 + 300)
            last = (r.stdout.strip().splitlines() or [""])[-1]
            crashed = r.returncode < 0
            faulty = r.returncode != 0 or " faults 0 " not in last + " "
            bad += crashed or faulty
            status = "CRASH signal %d" % -r.returncode if crashed else "exit %d" % r.returncode
            print("%-20s %s | %s" % (name, status, last), flush=True)
            if r.returncode != 0:
                print(textwrap.indent(r.stderr[-1500:], "    "), flush=True)
    print("roads", len(chosen), "bad", bad)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
