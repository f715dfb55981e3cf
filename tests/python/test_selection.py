"""slice, loc, cell, cells, col, row, rowNames, columnNames, eachAt and sliceByKey against
NumPy indexing and pandas .iloc / .loc on random labelled matrices and tables
with nulls."""
import math

import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m


@pytest.fixture(scope="module")
def s():
    m.pn_init([])
    return m.Session()


def random_matrix(seed, rows=12, cols=5):
    rng = np.random.default_rng(seed)
    x = rng.normal(0, 1e6, (rows, cols))
    x[rng.random(x.shape) < 0.15] = np.nan
    return x


# the engine matrix m: x with row labels 10, 20, ... and column labels `c0`c1...
SETUP = "m = panel(r, c, v);"


def cells_of(x):
    rows, cols = x.shape
    return {
        "x": x,
        "r": np.repeat(10 * np.arange(1, rows + 1), cols).astype(np.int64),
        "c": np.array([f"c{j}" for j in range(cols)] * rows, dtype=object),
        "v": x.reshape(-1),
    }


def labelled(x):
    return pd.DataFrame(x, index=10 * np.arange(1, x.shape[0] + 1), columns=[f"c{j}" for j in range(x.shape[1])])


def same(got, want):
    got = np.asarray(got, dtype=float)
    want = np.asarray(want, dtype=float)
    assert got.shape == want.shape
    np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("args, index", [
    ("2", (slice(2, 3), slice(None))),
    ("2:5", (slice(2, 5), slice(None))),
    ("[0, 3, 3, 7]", ([0, 3, 3, 7], slice(None))),
    ("1:4, 2:4", (slice(1, 4), slice(2, 4))),
    ("NULL, [4, 0]", (slice(None), [4, 0])),
])
def test_slice_matrix_agrees_with_iloc(s, args, index):
    x = random_matrix(1)
    got = s.exec(f"slice(x, {args})", {"x": x})
    want = labelled(x).iloc[index[0], index[1]]
    same(got.to_numpy(), want.to_numpy())


def test_slice_keeps_labels_and_types(s):
    x = random_matrix(2)
    labels = s.exec(SETUP + "rowNames(slice(m, 1:3))", cells_of(x)).to_list()
    assert labels == [20, 30]
    assert s.exec(SETUP + "slice(m, 3, 2)", cells_of(x)) == pytest.approx(x[3, 2], nan_ok=True)
    assert s.exec("typestr(slice(matrix(1 2, 3 4, 5 6), 0:1))") == "INT MATRIX"
    # a position past the end gives null, as indexing does
    assert s.exec("slice(1 2 3, [0, 5])").to_list() == [1, None]


@pytest.mark.parametrize("rows, cols", [("2:7", None), ("[1, 4, 5]", "`a`c"), ("0", "[`b]")])
def test_slice_table_agrees_with_iloc(s, rows, cols):
    rng = np.random.default_rng(3)
    df = pd.DataFrame({"a": rng.integers(0, 9, 10).astype(np.int64), "b": rng.normal(0, 1, 10), "c": list("abcdefghij")})
    col_idx = "" if cols is None else ", " + {"`a`c": "[0, 2]", "[`b]": "[1]"}[cols]
    got = s.exec(f"slice(t, {rows}{col_idx})", {"t": df}).to_pandas()
    r = eval(f"np.r_[{rows}]") if ":" in rows else eval(f"np.atleast_1d({rows})")
    c = slice(None) if cols is None else {"`a`c": [0, 2], "[`b]": [1]}[cols]
    want = df.iloc[r, c].reset_index(drop=True)
    assert list(got.columns) == list(want.columns)
    for name in want.columns:
        assert got[name].tolist() == want[name].tolist()


@pytest.mark.parametrize("rows, cols, pandas_rows, pandas_cols", [
    ("30", None, [30], slice(None)),
    ("[50, 20, 120]", None, [50, 20, 120], slice(None)),
    ("20:60", "`c1`c3", slice(20, 60), ["c1", "c3"]),
    ("x[:, 0] > 0", "`c2", None, ["c2"]),
    (None, "`c4:`c2", slice(None), None),
])
def test_loc_agrees_with_pandas_loc(s, rows, cols, pandas_rows, pandas_cols):
    x = random_matrix(4)
    frame_ = labelled(x)
    if pandas_rows is None:
        pandas_rows = np.nan_to_num(x[:, 0], nan=-1) > 0
    if pandas_cols is None:
        pandas_cols = ["c2", "c3", "c4"]
    row_arg = "NULL" if rows is None else rows.replace("x[:, 0] > 0", "nullFill(col(m, 0), -1) > 0")
    col_arg = "" if cols is None else ", " + cols
    if cols == "`c4:`c2":
        col_arg = ", `c2:`c4"
    got = s.exec(SETUP + f"loc(m, {row_arg}{col_arg})", cells_of(x))
    want = frame_.loc[pandas_rows, pandas_cols]
    same(got.to_numpy(), want.to_numpy())


def test_loc_on_tables_and_missing_labels(s):
    df = pd.DataFrame({"a": [1, 2, 3], "b": [1.5, None, 3.5]})
    got = s.exec("loc(t, t.a >= 2, `b)", {"t": df}).to_pandas()
    assert got.b.tolist()[1] == 3.5 and math.isnan(got.b.tolist()[0])
    with pytest.raises(Exception, match="rowFilter: the label 99 does not exist"):
        s.exec(SETUP + "loc(m, 99)", cells_of(random_matrix(5)))


def test_cell_cells_col_row(s):
    x = random_matrix(6)
    assert s.exec("cell(x, 3, 1)", {"x": x}) == pytest.approx(x[3, 1], nan_ok=True)
    got = s.exec("cells(x, [0, 5, 11, 20], [4, 0, 2, 1])", {"x": x}).to_numpy()
    want = [x[0, 4], x[5, 0], x[11, 2], np.nan]
    np.testing.assert_array_equal(np.asarray(got, dtype=float), want)
    np.testing.assert_array_equal(np.asarray(s.exec("col(x, 2)", {"x": x}).to_numpy(), dtype=float), x[:, 2])
    np.testing.assert_array_equal(np.asarray(s.exec("row(x, 7)", {"x": x}).to_numpy(), dtype=float), x[7])
    df = pd.DataFrame({"a": [1, 2], "b": ["x", "y"]})
    assert s.exec("row(t, 1)[`b]", {"t": df}) == "y"
    assert s.exec("col(t, 0)", {"t": df}).to_list() == [1, 2]
    assert s.exec("cell(t, 0, 1)", {"t": df}) == "x"
    assert s.exec("cells(t, 0 1, 1)", {"t": df}).to_list() == ["x", "y"]
    assert s.exec(SETUP + "rowNames(m)", cells_of(x)).to_list() == list(range(10, 130, 10))
    assert bool(s.exec("isNull(rowNames(matrix(1 2, 3 4)))"))


@pytest.mark.parametrize("script, rows, columns", [
    ("panel(1 1 2, `a`b`a, 1.0 2 3)", [1, 2], ["a", "b"]),
    ("pivot(sum, 1.0 2 3, 1 1 2, `a`b`a)", [1, 2], ["a", "b"]),
    ("flip(panel(1 1 2, `a`b`a, 1.0 2 3))", ["a", "b"], [1, 2]),
    ("regroup(matrix(1 2 3, 4 5 6), `x`y`x, sum)", ["x", "y"], None),
    ("cross(add, 1 2, 10 20 30)", [1, 2], [10, 20, 30]),
    ("rename!(matrix(1 2, 3 4), `c1`c2)", None, ["c1", "c2"]),
    ("rename!(matrix(1 2, 3 4), 5 6, `c1`c2)", [5, 6], ["c1", "c2"]),
    ("slice(panel(1 1 2, `a`b`a, 1.0 2 3), NULL, [1])", [1, 2], ["b"]),
    ("matrix(1 2, 3 4)", None, None),
])
def test_a_matrix_gives_back_its_labels_to_scripts_and_to_python(s, script, rows, columns):
    """columnNames reads a matrix's column labels as rowNames reads its row labels: null when it has none."""
    for fn, want in (("rowNames", rows), ("columnNames", columns)):
        in_script = s.exec(f"x = {script}; isNull({fn}(x))") if want is None else s.exec(f"{fn}({script})").to_list()
        assert in_script == (True if want is None else want), fn
        from_python = getattr(m, f"_{fn}")(s.exec(script))
        got = from_python.to_python() if isinstance(from_python, m.Void) else from_python.to_list()
        assert got == want, fn


def test_column_names_of_a_pivot_are_the_pandas_pivot_columns(s):
    rng = np.random.default_rng(8)
    frame = pd.DataFrame({"day": rng.integers(1, 6, 40), "sym": rng.choice(["b", "a", "c"], 40),
                          "px": rng.normal(10, 1, 40)})
    want = frame.pivot_table(index="day", columns="sym", values="px", aggfunc="sum")
    got = s.exec("p = pivot(sum, t.px, t.day, t.sym); [columnNames(p), rowNames(p)]", {"t": frame})
    assert got[0].to_list() == list(want.columns) and got[1].to_list() == list(want.index)
    assert s.exec("columnNames(t)", {"t": frame}).to_list() == ["day", "sym", "px"]   # a table keeps its names


def test_each_at(s):
    assert s.exec("eachAt(arrayVector(2 5 6, 1 2 3 4 5 6), 1 0 3)").to_list() == [2, 3, None]
    assert s.exec("eachAt(arrayVector(2 5 6, 1 2 3 4 5 6), 0)").to_list() == [1, 3, 6]
    assert s.exec("eachAt([1 2 3, 4 5, 6 7 8], 2 0 1)").to_list() == [3, 4, 7]
    assert s.exec("eachAt(matrix(1 2 3, 4 5 6), 1)").to_list() == [2, 5]


def test_slice_by_key(s):
    got = s.exec("kt = keyedTable(`sym`day, table(`a`b`c`a as sym, 1 1 2 2 as day, 10 20 30 40 as v)); "
                 "sliceByKey(kt, [`a`c`z, 2 2 2])").to_pandas()
    assert got.v.tolist() == [40, 30]
    got = s.exec("kt = keyedTable(`sym, table(`a`b`c as sym, 1 2 3 as v)); sliceByKey(kt, `c`a, `v)").to_pandas()
    assert list(got.columns) == ["v"] and got.v.tolist() == [3, 1]
    assert s.exec("kt = keyedTable(`sym, table(`a`b`c as sym, 1 2 3 as v)); rows(sliceByKey(kt, `b))") == 1


@pytest.mark.parametrize("script, message", [
    ("slice(1, 0)", "obj must be a matrix, a table or a vector"),
    ("slice(matrix(1 2, 3 4), 1.5)", "rowIndex must be an integer"),
    ("slice(1 2 3, 0, 1)", "colIndex applies to a matrix"),
    ("loc(1 2 3, 1)", "obj must be a matrix or a table"),
    ("loc(matrix(1 2, 3 4), true false true)", "rowFilter as booleans must have one element per label"),
    ("cell(matrix(1 2, 3 4), 0.5, 0)", "row must be an integer"),
    ("cells(matrix(1 2, 3 4), 0 1, 0 1 0)", "row and col must have one length"),
    ("col(matrix(1 2, 3 4), 5)", "index must be a column position"),
    ("row(1 2, 0)", "obj must be a matrix or a table"),
    ("rowNames(1 2)", "X must be a matrix"),
    ("columnNames(1 2)", "columnNames: The argument must be a table"),
    ("eachAt(1 2 3, 0)", "X must be a tuple, an array vector or a matrix"),
    ("eachAt([1 2, 3 4], 0 1 0)", "index must be a scalar or have one element"),
    ("sliceByKey(table(1 as a), 1)", "table must be a keyed or indexed table"),
    ("sliceByKey(keyedTable(`a, table(1 as a, 2 as b)), 1, `nope)", "colNames: the column \"nope\" does not exist"),
])
def test_selection_errors(s, script, message):
    with pytest.raises(Exception, match=message):
        s.exec(script)


@pytest.mark.parametrize("script, want", [
    ("rowNames(loc(p, 2.0 3.0))", [2, 3]),      # numbers match by value, not truncated
    ("size(loc(p, 1.5:2.5))", 1),
    ("string(rowNames(loc(d, 2024.01.02T00:00:00:2024.01.03T00:00:00)))", ["2024.01.02", "2024.01.03"]),
])
def test_loc_labels_of_other_types(s, script, want):
    setup = ("p = panel(1 2 3, `a`a`a, 10 20 30); "
             "d = panel(2024.01.01 2024.01.02 2024.01.03, `a`a`a, 1 2 3); ")
    got = s.exec(setup + script)
    assert (got.to_list() if hasattr(got, "to_list") else got) == want


def test_loc_refuses_a_label_missing_by_value(s):
    with pytest.raises(Exception, match="the label 2.5 does not exist"):
        s.exec("loc(panel(1 2 3, `a`a`a, 10 20 30), 2.5)")
