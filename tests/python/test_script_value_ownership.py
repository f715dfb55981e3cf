"""What a script gets from a getter or an assignment is its own: a column of a table, the labels of a
matrix or an indexed series, the elements a higher-order function hands back. Editing it in place
(an element write, sort!, clear!, append!) never changes the table or matrix it came from, and no
such edit breaks a later call on it. Dictionary members and mutable parameters given a variable are
still changed in place."""
import numpy as np
import pytest

import _ziraduzuz as m

TABLE = "t = table(1 2 3 as a, 4 5 6 as b, `x`y`z as s)"
KEYED = "t = keyedTable(`a, table(1 2 3 as a, 4 5 6 as b, `x`y`z as s))"

# Every road by which a script reads column b (or a) of t.
COLUMN_ROADS = ["t.{c}", "t[`{c}]", "col(t, {i})", "values(t)[{i}]", "member(t, `a`b`s)[{i}]"]
EDITS = ["c[0] = 99", "sort!(c, false)", "c.clear!()", "append!(c, 7 8)", "c.removeHead!(1)"]


@pytest.fixture(scope="module")
def runtime():
    m.pn_init([])


@pytest.fixture
def s(runtime):
    return m.Session()


def table_state(s):
    """What every later call reads of t: its rows, a row, a self join, its size, and that it takes a row."""
    rows = s.exec("select * from t").to_pandas()
    state = {"rows": rows.to_dict("list"), "row2": dict(s.exec("t[2]").to_dict()), "size": s.exec("size(t)"),
             "join": s.exec("ej(t, t, `a)").to_pandas().to_dict("list")}
    s.exec("append!(t, table(9 as a, 10 as b, `w as s))")
    state["appended"] = s.exec("select * from t").to_pandas().to_dict("list")
    return state


@pytest.fixture(scope="module")
def untouched(runtime):
    s = m.Session()
    s.exec(TABLE)
    return table_state(s)


@pytest.mark.parametrize("road", COLUMN_ROADS)
@pytest.mark.parametrize("edit", EDITS)
def test_an_edit_of_a_column_read_into_a_variable_leaves_the_table_whole(s, untouched, road, edit):
    s.exec(TABLE)
    s.exec("c = " + road.format(c="b", i=1))
    s.exec(edit)
    assert table_state(s) == untouched


@pytest.mark.parametrize("call", [
    "t.b[0] = 99",
    "sort!(t.b, false)",
    "t.b.clear!()",
    "append!(t[`b], 7 8)",
    "col(t, 1).clear!()",
    "values(t)[1].clear!()",
    "v = values(t); append!(v[1], 7 8)",
    "v = values(t); v[1].clear!()",
    "def f(mutable x) { x.clear!(); return x }; f(t.b)",
    "def g(mutable x) { x[0] = 99; return x }; g(col(t, 1))",
])
def test_an_in_place_call_on_a_column_it_reads_changes_no_table_column_alone(s, untouched, call):
    s.exec(TABLE)
    try:
        s.exec(call)
    except RuntimeError:
        pass   # a refusal is as good: what matters is the table
    state = table_state(s)
    if call == "t.b[0] = 99":
        # An assignment target reaches the table itself: the whole column, rows still aligned.
        assert state["rows"]["b"] == [99, 5, 6] and state["size"] == 3
        return
    assert state == untouched


@pytest.mark.parametrize("edit", ["c[0] = 99", "sort!(c, false)", "c.clear!()", "append!(c, 7 8)"])
def test_an_edit_of_a_keyed_tables_key_column_leaves_its_keys(s, edit):
    s.exec(KEYED)
    s.exec("c = t.a")
    s.exec(edit)
    assert s.exec("exec b from t where a = 1").to_list() == [4]
    assert s.exec("select * from t").to_pandas()["a"].tolist() == [1, 2, 3]


PANEL = "x = panel(1 1 2, `a`b`a, 1.0 2 3)"
LABEL_EDITS = {
    "columnNames": ["c[0] = `zz", "append!(c, `qq`rr`ss)", "c.clear!()", "sort!(c, false)"],
    "rowNames": ["c[0] = 5", "append!(c, 7 8 9)", "c.clear!()", "sort!(c, false)"],
}


LABEL_ROADS = [f"c = {g}(x); {e}" for g, edits in LABEL_EDITS.items() for e in edits] + [
    "columnNames(x).clear!()", "rowNames(x).clear!()", "append!(columnNames(x), `qq`rr`ss)",
    "sort!(rowNames(x), false)", "def f(mutable v) { v.clear!() }; f(columnNames(x))"]


@pytest.mark.parametrize("script", LABEL_ROADS)
def test_an_edit_of_a_matrixs_labels_never_renames_or_breaks_it(s, script):
    s.exec(PANEL)
    before = (s.exec("rowNames(x)").to_list(), s.exec("columnNames(x)").to_list(), s.exec("loc(x, 1, `a)"))
    s.exec(script)
    after = (s.exec("rowNames(x)").to_list(), s.exec("columnNames(x)").to_list(), s.exec("loc(x, 1, `a)"))
    assert after == before
    assert s.exec("shape(x)").to_list() == [2, 2]


def test_an_indexed_matrix_keeps_increasing_row_labels_when_its_labels_answer_is_edited(s):
    s.exec("x = matrix(1.0 2, 3.0 4); x.rename!(1 3, `a`b); setIndexedMatrix!(x)")
    s.exec("r = rowNames(x); r[0] = 5; r[1] = 2")
    assert s.exec("rowNames(x)").to_list() == [1, 3]
    assert s.exec("isIndexedMatrix(x)")
    assert s.exec("rowNames(x + x)").to_list() == [1, 3]


def test_an_indexed_series_keeps_its_labels_when_its_labels_answer_is_edited(s):
    s.exec("z = indexedSeries(1 3 5, 1.0 2 3)")
    s.exec("r = rowNames(z); r[0] = 9; r.clear!()")
    assert s.exec("rowNames(z)").to_list() == [1, 3, 5]
    assert s.exec("isIndexedSeries(z)")


@pytest.mark.parametrize("call", [
    "each(def(v) { return v }, x)",
    "loop(def(v) { return v }, x)",
    "accumulate(def(a, b) { return b }, x)",
    "eachLeft(def(v, w) { return v }, x, 1)",
])
@pytest.mark.parametrize("edit", ["append!(r[0], 9)", "r[0].clear!()", "e = r[0]; e[0] = 99"])
def test_a_higher_order_function_hands_back_its_own_elements(s, call, edit):
    s.exec("x = (1 2 3, 4 5 6)")
    s.exec(f"r = {call}")
    s.exec(edit)
    assert [list(v) for v in s.exec("x").to_list()] == [[1, 2, 3], [4, 5, 6]]


@pytest.mark.parametrize("call", [
    "each(x -> x, vb)", "loop(x -> x, vb)", "accumulate(def(a, b) { return b }, vb)",
    "eachLeft(def(v, w) { return v }, vb, 1)", "eachRight(def(w, v) { return v }, 1, vb)",
])
def test_an_element_handed_back_unchanged_shares_its_storage_until_written(s, call):
    s.exec("vb = (1.0 2.0 3.0, 4.0 5.0 6.0)")
    s.exec(f"r = {call}")
    assert np.shares_memory(s.exec("r[1]").to_numpy(), s.exec("vb[1]").to_numpy())
    s.exec("r[1][0] = 9.0")
    assert s.exec("vb[1]").to_list() == [4.0, 5.0, 6.0]
    assert s.exec("r[1]").to_list() == [9.0, 5.0, 6.0]


@pytest.mark.parametrize("script, want", [
    # A dictionary's member is changed where it is.
    ("d = dict(STRING, ANY); d[`a] = 1 2; d[`a].append!(3); d[`a]", [1, 2, 3]),
    ("d = dict(STRING, ANY); d[`a] = 1 2; append!(d[`a], 3); d[`a]", [1, 2, 3]),
    # A mutable parameter given a variable changes the variable.
    ("def h(mutable x) { x.append!(3) }; v = 1 2; h(v); v", [1, 2, 3]),
    # A chain of in-place calls changes one value.
    ("v = 3 1 2; v.append!(0).sort!(); v", [0, 1, 2, 3]),
    # A copy of a variable is the copy's own.
    ("v = 1 2; w = v; w[0] = 9; v", [1, 2]),
    # A column assigned into a dictionary is the dictionary's own.
    (TABLE + "; d = dict(STRING, ANY); d[`b] = t.b; d[`b].clear!(); t.b", [4, 5, 6]),
])
def test_values_of_ones_own_stay_editable_in_place(s, script, want):
    assert s.exec(script).to_list() == want


@pytest.mark.parametrize("edit", ["append!(v, 7)", "v.clear!()", "v[0] = 99"])
def test_a_column_python_holds_and_gives_back_as_a_variable_is_the_variables_own(s, untouched, edit):
    s.exec(TABLE)
    column = s.exec("t")["b"]
    s.exec(edit, {"v": column})
    assert column.to_list() == [4, 5, 6]
    assert table_state(s) == untouched


@pytest.mark.parametrize("script, want", [
    # A literal's vectors are not the tuple's: a second call sees the literal as written.
    ("def f() { x = (1 2 3, 4 5 6); x[0].append!(9); return x[0] }; f(); f()", [1, 2, 3, 9]),
    ("def g() { d = {\"k\": 1 2 3}; d[\"k\"].append!(9); return d[\"k\"] }; g(); g()", [1, 2, 3, 9]),
    # A tuple or dictionary written around a table's columns holds copies.
    (TABLE + "; tp = (t.b, t.a); tp[0].clear!(); t.b", [4, 5, 6]),
    (TABLE + "; d = {\"k\": t.b}; d[\"k\"].clear!(); t.b", [4, 5, 6]),
    (TABLE + "; tp = (col(t, 1), 0); append!(tp[0], 7); t.b", [4, 5, 6]),
    # ... and around a variable's vector, as assignment does.
    ("v = 1 2 3; tp = (v, 0); tp[0].clear!(); v", [1, 2, 3]),
])
def test_a_tuple_or_dictionary_written_in_a_script_holds_its_own_vectors(s, script, want):
    assert s.exec(script).to_list() == want


GLOBAL_ANSWER = "g = 1 2 3; def f() { return g }; h = def() { return g }"


@pytest.mark.parametrize("edit", ["f().append!(4)", "append!(f(), 4)", "f().clear!()", "sort!(f(), false)",
                                  "f()[0] = 9", "h().append!(4)", "h()[0] = 9",
                                  "def k(mutable x) { x.clear!() }; k(f())"])
def test_an_in_place_call_on_a_user_functions_answer_leaves_the_global_it_returned(s, edit):
    s.exec(GLOBAL_ANSWER)
    s.exec(edit)
    assert s.exec("g").to_list() == [1, 2, 3]


@pytest.mark.parametrize("script, want", [
    # A vector the function made is the caller's: the chain changes and answers it.
    ("def f() { return 1 2 3 }; f().append!(4)", [1, 2, 3, 4]),
    ("def f(n) { return seq(1, n) }; f(3).append!(4).sort!(false)", [4, 3, 2, 1]),
    # A dictionary is shared: writing into the one a function answers changes it.
    ("d = dict(STRING, ANY); def f() { return d }; f()[`a] = 1 2; d[`a]", [1, 2]),
])
def test_an_in_place_call_on_a_user_functions_own_answer_changes_it(s, script, want):
    assert s.exec(script).to_list() == want


READ_ONLY = "Cannot modify the read-only parameter 'x'; declare it mutable"


@pytest.mark.parametrize("value, call, want", [
    ("1 2 3", "x.append!(1)", [1, 2, 3]),
    ("1 2 3", "sort!(x, false)", [1, 2, 3]),
    ("1 2 3", "x.clear!()", [1, 2, 3]),
    ("1 2 3", "replace!(x, 1, 9)", [1, 2, 3]),
    ("1 2 3", "x.pop!()", [1, 2, 3]),
    ("(1 2, 3 4)", "x[0].append!(5)", [[1, 2], [3, 4]]),
    ("(1 2, 3 4)", "x.append!(5)", [[1, 2], [3, 4]]),
    ("{`a: 1, `b: 2}", "x.erase!(`a)", {"a": 1, "b": 2}),
    ("set(1 2)", "x.append!(3)", {1, 2}),
    ("matrix(1 2, 3 4)", "x.append!(5 6)", None),
    # ... and in a lambda that captures it
    ("1 2 3", "g = def() { x.append!(1) }; g()", [1, 2, 3]),
    # ... and before, or without, an assignment of its own
    ("1 2 3", "x.append!(9); x = 1 2", [1, 2, 3]),
    ("1 2 3", "if (size(x) > 5) x = x + 0; x.append!(9)", [1, 2, 3]),
])
def test_an_in_place_call_on_a_read_only_parameter_is_refused(s, value, call, want):
    s.exec(f"v = {value}; def f(x) {{ {call} }}")
    with pytest.raises(Exception, match=READ_ONLY):
        s.exec("f(v)")
    if want is None:
        assert s.exec("v").to_numpy().tolist() == [[1, 3], [2, 4]]
        return
    got = s.exec("v")
    if isinstance(want, dict):
        assert dict(got.to_dict()) == want
    elif isinstance(want, set):
        assert s.exec("size(v)") == len(want) and all(s.exec(f"{k} in v") for k in want)
    elif want and isinstance(want[0], list):
        assert [list(e) for e in got.to_list()] == want
    else:
        assert got.to_list() == want


@pytest.mark.parametrize("script, want", [
    # A table parameter is the caller's table: a handler appends to it.
    ("t = table(1 2 as a); def h(x, msg) { x.append!(msg) }; h(t, table(3 as a)); exec a from t", [1, 2, 3]),
    # A mutable parameter still reaches the caller's variable.
    ("v = 1 2; def h(mutable x) { x.append!(3) }; h(v); v", [1, 2, 3]),
    # A read-only parameter handed on to a mutable one gives a value of its own.
    ("v = 1 2; def h(mutable y) { y.append!(3) }; def f(x) { h(x); return x }; f(v)", [1, 2]),
    ("v = 1 2; def h(mutable y) { y.append!(3) }; def f(x) { h(x) }; f(v); v", [1, 2]),
    # What a read-only parameter is rebound to is the function's own.
    ("v = 1 2; def f(x) { y = x; y.append!(3); return y }; f(v)", [1, 2, 3]),
    # ... and so is what the parameter itself is assigned, the caller's value kept.
    ("v = 3 1 2; def f(x) { x = x.sort(); x.append!(9); return x }; f(v)", [1, 2, 3, 9]),
    ("v = 3 1 2; def f(x) { x = x.sort(); x.append!(9); return x }; f(v); v", [3, 1, 2]),
    ("v = 1 2; w = 5 6; def f(x, y) { x = y; x.append!(1); return x }; f(v, w); w", [5, 6]),
    ("v = 1 2; def f(x) { for (i in 0:2) { x = x join i }; x.sort!(false); return x }; f(v)", [2, 1, 1, 0]),
    ("v = 1 2; def f(x) { if (size(x) > 5) x = x + 0; return 0 }; f(v); v", [1, 2]),
])
def test_a_read_only_parameter_still_reads_and_hands_on(s, script, want):
    assert s.exec(script).to_list() == want


@pytest.mark.parametrize("build, inner, edit", [
    ("w = (y, 0)", "w[0]", "w[0][0].clear!()"),
    ("w = (y, 0)", "w[0]", "w[0][1].append!(9)"),
    ("w = (y, 0)", "w[0]", "w[0][0][0] = 99"),
    ("w = {\"k\": y}", "w[\"k\"]", "w[\"k\"][0].clear!()"),
    ("w = {\"k\": y}", "w[\"k\"]", "w[\"k\"][1][0] = 99"),
    ("w = {\"k\": y}", "w[\"k\"]", "w.k[0].clear!()"),
    ("w = [y, 5]", "w[0]", "w[0][0].clear!()"),
    ("tp = (0, y); w = (tp[1], 0)", "w[0]", "w[0][0].clear!()"),
    # ... and a change of the source stays out of the collection
    ("w = (y, 0)", "w[0]", "y[0].clear!()"),
    ("w = (y, 0)", "w[0]", "y[1][0] = 99"),
    ("w = {\"k\": y}", "w[\"k\"]", "y[0].append!(9)"),
])
def test_a_tuple_written_in_a_collection_is_the_collections_own(s, build, inner, edit):
    s.exec("y = (1 2, 3 4)")
    s.exec(build)
    s.exec(edit)
    kept = "w" if edit.startswith("y") else "y"
    expr = inner if kept == "w" else "y"
    assert [list(e) for e in s.exec(expr).to_list()] == [[1, 2], [3, 4]], kept


def test_a_tuple_nested_in_itself_in_a_loop_stays_a_chain_of_its_own(s):
    s.exec("x = (1 2, 0); for (i in til(2000)) { x = (x, i) }; z = x; for (i in til(2000)) { z = z[0] }")
    assert s.exec("z[0]").to_list() == [1, 2]
    s.exec("z[0].clear!()")
    s.exec("q = x; for (i in til(2000)) { q = q[0] }")
    assert s.exec("q[0]").to_list() == [1, 2]
