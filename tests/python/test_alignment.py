"""merge against pandas.merge (tables on key columns, labelled matrices on
their row labels), align against DataFrame.align, and rowAlign against a
per-row set merge, on random data with null values and null keys."""
import math

import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m


@pytest.fixture(scope="module")
def s():
    m.pn_init([])
    return m.Session()


def clean(v):
    if v is None or v is pd.NA or v is pd.NaT or (isinstance(v, float) and math.isnan(v)):
        return None
    if isinstance(v, str) and v == "":
        return None
    return v.item() if hasattr(v, "item") else v


def rows_of(df, columns):
    return sorted((tuple(clean(v) for v in row) for row in df[columns].itertuples(index=False)),
                  key=lambda r: tuple((x is not None, str(type(x)), x if x is not None else 0) for x in r))


def tables(seed, nl=120, nr=90):
    rng = np.random.default_rng(seed)
    left = pd.DataFrame({
        "sym": rng.choice(["a", "b", "c", "d", ""], nl).astype(object),
        "day": rng.integers(0, 3, nl).astype(np.int64),
        "px": rng.normal(0, 1e4, nl),
        "lid": np.arange(nl, dtype=np.int64),
    })
    right = pd.DataFrame({
        "sym": rng.choice(["b", "c", "d", "e", ""], nr).astype(object),
        "day": rng.integers(0, 3, nr).astype(np.int64),
        "px": rng.normal(0, 1e-4, nr),
        "rid": np.arange(nr, dtype=np.int64),
    })
    left.loc[rng.random(nl) < 0.1, "px"] = np.nan
    return left, right


@pytest.mark.parametrize("how", ["inner", "left", "right", "outer"])
@pytest.mark.parametrize("on", [["sym"], ["sym", "day"]])
def test_merge_tables_agrees_with_pandas(s, how, on):
    left, right = tables(len(on) * 10 + len(how))
    on_arg = "`" + "`".join(on)
    got = s.exec(f'merge(l, r, "{how}", {on_arg})', {"l": left, "r": right}).to_pandas()
    # the engine's null text is the empty string: pandas matches it like any key
    want = pd.merge(left, right, how=how, on=on)
    assert list(got.columns) == list(want.columns)
    assert len(got) == len(want)
    assert rows_of(got, list(want.columns)) == rows_of(want, list(want.columns))
    if how in ("left", "inner"):
        assert got.lid.tolist() == sorted(got.lid.tolist())  # left order kept
    if how == "outer":
        keys = [tuple("" if clean(v) is None else clean(v) for v in r) for r in got[on].itertuples(index=False)]
        assert keys == sorted(keys)


def test_merge_tables_default_on_and_suffixes(s):
    left, right = tables(1)
    got = s.exec("merge(l, r)", {"l": left[["sym", "lid"]], "r": right[["sym", "rid"]]}).to_pandas()
    want = pd.merge(left[["sym", "lid"]], right[["sym", "rid"]])
    assert len(got) == len(want)
    cols = s.exec("columnNames(merge(l, r, \"inner\", `sym))", {"l": left, "r": right})
    assert list(cols) == ["sym", "day_x", "px_x", "lid", "day_y", "px_y", "rid"]


def labelled(s, name, frame_):
    """Script lines making matrix `name` of the frame with its index and columns as labels."""
    rows, cols = frame_.shape
    return {
        f"{name}r": np.repeat(frame_.index.to_numpy(), cols).astype(np.int64),
        f"{name}c": np.array(list(frame_.columns) * rows, dtype=object),
        f"{name}v": frame_.to_numpy().reshape(-1),
    }


def matrices(seed):
    rng = np.random.default_rng(seed)
    a = pd.DataFrame(rng.normal(0, 1, (8, 3)), index=np.sort(rng.choice(30, 8, replace=False)),
                     columns=["p", "q", "r"])
    b = pd.DataFrame(rng.normal(0, 1, (6, 2)), index=np.sort(rng.choice(30, 6, replace=False)),
                     columns=["q", "z"])
    return a, b


@pytest.mark.parametrize("how", ["inner", "left", "right", "outer"])
def test_merge_matrices_on_row_labels_agrees_with_pandas(s, how):
    a, b = matrices(5)
    vars_ = {**labelled(s, "a", a), **labelled(s, "b", b)}
    got = s.exec(f'merge(panel(ar, ac, av), panel(br, bc, bv), "{how}")', vars_)
    labels = s.exec(f'rowNames(merge(panel(ar, ac, av), panel(br, bc, bv), "{how}"))', vars_).to_list()
    want = pd.merge(a, b, how=how, left_index=True, right_index=True)
    assert labels == list(want.index)
    np.testing.assert_array_equal(np.asarray(got.to_numpy(), dtype=float), want.to_numpy())


@pytest.mark.parametrize("how", ["inner", "left", "right", "outer"])
@pytest.mark.parametrize("by_row", [None, True, False])
def test_align_agrees_with_dataframe_align(s, how, by_row):
    a, b = matrices(6)
    vars_ = {**labelled(s, "a", a), **labelled(s, "b", b)}
    arg = "" if by_row is None else ", " + str(by_row).lower()
    got = s.exec(f'align(panel(ar, ac, av), panel(br, bc, bv), "{how}"{arg})', vars_)
    axis = None if by_row is None else (0 if by_row else 1)
    wa, wb = a.align(b, join=how, axis=axis)
    for k, want in enumerate([wa, wb]):
        part = f'align(panel(ar, ac, av), panel(br, bc, bv), "{how}"{arg})[{k}]'
        np.testing.assert_array_equal(np.asarray(got[k].to_numpy(), dtype=float), want.to_numpy())
        assert s.exec(f"rowNames({part})", vars_).to_list() == list(want.index)


@pytest.mark.parametrize("descending", [False, True])
@pytest.mark.parametrize("how", ["inner", "outer", "left", "right"])
def test_row_align_agrees_with_sorted_set_merge(s, how, descending):
    rng = np.random.default_rng(7)
    order = (lambda v: np.sort(v)[::-1]) if descending else np.sort
    lrows = [order(rng.choice(20, rng.integers(0, 6), replace=False) * 0.01) for _ in range(25)]
    rrows = [order(rng.choice(20, rng.integers(0, 6), replace=False) * 0.01) for _ in range(25)]
    def av(rows):
        ends = np.cumsum([len(r) for r in rows]).astype(np.int32)
        vals = np.concatenate(rows).astype(np.float64)
        return ends, vals
    le, lv = av(lrows)
    re, rv = av(rrows)
    got = s.exec(f'rowAlign(arrayVector(le, lv), arrayVector(re, rv), "{how}")',
                 {"le": le, "lv": lv, "re": re, "rv": rv})
    li, ri = got[0].to_list(), got[1].to_list()
    for i in range(25):
        lset, rset = list(lrows[i]), list(rrows[i])
        values = {"inner": sorted(set(lset) & set(rset), reverse=descending),
                  "outer": sorted(set(lset) | set(rset), reverse=descending),
                  "left": lset, "right": rset}[how]
        assert li[i] == [lset.index(v) if v in lset else -1 for v in values]
        assert ri[i] == [rset.index(v) if v in rset else -1 for v in values]


@pytest.mark.parametrize("script, message", [
    ("merge(1, 2)", "left and right must be two matrices with row labels or two tables"),
    ('merge(table(1 as a), table(1 as a), "cross")', "how must be"),
    ("merge(table(1 as a), table(1 as b))", "on: left and right have no column in common"),
    ("merge(table(1 as a), table(1 as a), \"inner\", `b)", 'on: the column "b" is not in left'),
    ("merge(matrix(1 2, 3 4), matrix(1 2, 3 4))", "left must have row labels"),
    ("align(1 2, 3 4)", "left and right must be matrices"),
    ("align(panel(1 1, `a`b, 1 2), panel(1 1, `a`a, 1 2), \"outer\", 1)", "byRow must be a boolean"),
    ("rowAlign(arrayVector([3], 1 2 2), arrayVector([2], 1 2), \"inner\")", "left: each row must be strictly ascending or strictly descending"),
    ("rowAlign(1 2, arrayVector(2 4, 1 2 1 2), \"inner\")", "left must be an array vector"),
    ("rowAlign(arrayVector([2], 2 1), arrayVector([2], 1 2), \"inner\")", "left and right rows must run in the same direction"),
    ("rowAlign(arrayVector(2 4, 1 2 1 2), arrayVector([2], 1 2), \"inner\")", "left and right must have the same number of rows"),
])
def test_alignment_errors(s, script, message):
    with pytest.raises(Exception, match=message):
        s.exec(script)


@pytest.mark.parametrize("script, indexed", [
    ("isIndexedSeries(loc(a, 2:3))", True),
    ("isIndexedSeries(loc(a, 3 2))", False),  # labels no longer increase
    ("isIndexedSeries(slice(a, 1:3))", True),
    ("isIndexedMatrix(merge(a, b, \"outer\"))", True),
    ("isIndexedMatrix(merge(a, b, \"left\"))", True),
    ("isIndexedSeries(align(a, b)[1])", True),
    ("isIndexedSeries(align(a, panel(1 2, `x`x, 1 2), \"outer\", true)[1])", False),  # a plain side stays plain
    ("isIndexedMatrix(merge(a, panel(1 2, `x`x, 1 2)))", False),
])
def test_indexed_series_stay_indexed_where_labels_still_increase(s, script, indexed):
    setup = "a = indexedSeries(1 2 3 5, 10 20 30 50); b = indexedSeries(2 3 4, 0.5 0.25 0.125); "
    assert bool(s.exec(setup + script)) is indexed
