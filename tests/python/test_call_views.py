"""A call reads a locked table at one moment, but what leaves the call is the table itself: what a
built-in answers, what a writer stores, what a higher-order built-in hands a script function. A write
through any of them reaches the table. `t` has its lock on because Python has wrapped it.

The roads where other threads change a table while a call reads it are in test_table_moments.py."""
import pytest

import _ziraduzuz as m

SETUP = ("t = table(1 2 3 as a, 1.0 2.0 3.0 as b); d = dict(STRING, ANY); d['k'] = t; X = [t, 1]; "
         "def w(x) { return tableInsert(x, 9, 9.0) }; 0")


@pytest.fixture
def s():
    m.pn_init([])
    session = m.Session()
    session.exec(SETUP)
    session.exec("t")  # Python reaches t: its lock goes on
    return session


# An expression answering the table; an insert through the answer must reach t.
ANSWERS = [
    "find(d, 'k')", "first(X)", "last([1, t])", "at(X, 0)", "member(d, 'k')", "firstNot(X)", "lastNot([1, t])",
    "slice(X, 0)", "slice(X, 0:1)[0]",
    "head(X, 1)[0]", "tail([1, t], 1)[0]", "take(X, 1)[0]", "reverse([1, t])[0]", "flatten([X])[0]",
    "iif(true, X, X)[0]", "asis(d)['k']", "ungroup(t)", "each(def(x){ return x }, X)[0]",
    "loop(def(x){ return x }, X)[0]", "call(def(x){ return x }, t)", "unifiedCall(def(x){ return x }, [t])",
    "partial(def(x){ return x }, t)()", "first([[t]])[0]",
]


@pytest.mark.parametrize("answer", ANSWERS)
def test_a_call_answers_the_table_itself(s, answer):
    assert s.exec(f"tableInsert({answer}, 9, 9.0); rows(t)") == 4
    assert s.exec("exec a from t").to_list() == [1, 2, 3, 9]


@pytest.mark.parametrize("how", ["update u set a = 0", "delete from u where a = 1"])
def test_a_query_writes_the_table_a_call_answered(s, how):
    before = s.exec("exec a from t").to_list()
    s.exec(f"u = find(d, 'k'); {how}; 0")
    assert s.exec("exec a from t").to_list() != before
    assert s.exec("exec a from u").to_list() == s.exec("exec a from t").to_list()


def test_python_calls_answer_the_table_itself(s):
    D, X = s.exec("d"), s.exec("X")
    for got in (m._find(D, "k"), m._first(X), m._at(X, 0), s.call("find", D, "k")):
        s.call("tableInsert", got, 9, 9.0)
    assert s.exec("rows(t)") == 7


# A writer storing t into a tuple: what it keeps is t; the check reads the stored element.
KEPT = [
    ("append!", "Y = array(ANY, 0); Y.append!(t)", "Y[0]"),
    ("push!", "Y = array(ANY, 0); push!(Y, t)", "Y[0]"),
    ("appendTuple!", "Y = (1, 2); appendTuple!(Y, (t, 3))", "Y[2]"),
    ("appendTuple! whole", "Y = (1, 2); appendTuple!(Y, (t, 3), true)", "Y[2][0]"),
    ("join!", "Y = (1, 2); join!(Y, (t, 3))", "Y[2]"),
    ("replace!", "Y = (1, 2); replace!(Y, 2, t)", "Y[1]"),
    ("memberModify!", "Y = [(1, 2)]; memberModify!(Y, append!, 0, t)", "Y[0][2]"),
    ("dictionary", "D2 = dict(STRING, ANY); D2['k'] = 1; D2['k'] = first(X)", "D2['k']"),
]


@pytest.mark.parametrize("store, element", [k[1:] for k in KEPT], ids=[k[0] for k in KEPT])
def test_a_writer_keeps_the_table_itself(s, store, element):
    s.exec(store + "; 0")
    s.exec(f"tableInsert({element}, 9, 9.0); dropColumns!({element}, `b); 0")
    assert s.exec("rows(t)") == 4
    assert s.exec("columnNames(t)").to_list() == ["a"]


# A script function reached through a higher-order built-in gets t: its writes reach it.
HANDED = [
    ("call", "call(w, t)", 4),
    ("partial", "partial(w, t)()", 4),
    ("reduce", "reduce(def(acc, x){ w(acc); return acc }, 1 2, t)", 5),
    ("accumulate", "accumulate(def(acc, x){ w(acc); return acc }, 1 2, t)", 5),
    ("eachLeft", "eachLeft(def(x, y){ w(y); return 0 }, 1 2, t)", 5),
    ("eachRight", "eachRight(def(x, y){ w(x); return 0 }, t, 1 2)", 5),
    ("each", "each(w, [t, t])", 5),
    ("loop", "loop(w, [t])", 4),
    ("unifiedCall", "unifiedCall(w, [t])", 4),
    ("each updating", "each(def(x){ update x set a = a + 10; return 0 }, [t]); tableInsert(t, 9, 9.0)", 4),
]


@pytest.mark.parametrize("script, rows", [h[1:] for h in HANDED], ids=[h[0] for h in HANDED])
def test_a_function_a_built_in_calls_gets_the_table(s, script, rows):
    s.exec(script + "; 0")
    assert s.exec("rows(t)") == rows
    if "update" in script:
        assert s.exec("exec a from t").to_list() == [11, 12, 13, 9]


def test_a_function_that_writes_reads_the_moment_of_the_call(s):
    # Each row a function with a mutable parameter is handed is of the moment each read the table,
    # though the function changes the table's columns between its calls.
    s.exec("share table(1 2 3 as a, `x`y`z as s) as viewed_sh; 0")
    try:
        got = s.exec("each(def(mutable r){ dropColumns!(viewed_sh, `s); addColumn(viewed_sh, `s, STRING); "
                     "return r[`s] }, viewed_sh)")
        assert got.to_list() == ["x", "y", "z"]
    finally:
        s.exec("undef(`viewed_sh, SHARED); 0")
