"""groupby, contextby, segmentby, segment, regroup and rowGroupby against
pandas groupby (apply, transform, runs of equal values) on random data with
null values and null keys."""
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
    if v is None or v is pd.NA or (isinstance(v, float) and math.isnan(v)):
        return None
    return v.item() if hasattr(v, "item") else v


def close(a, b):
    a, b = clean(a), clean(b)
    if a is None or b is None:
        return a is None and b is None
    return math.isclose(a, b, rel_tol=1e-9, abs_tol=1e-300)


def frame(seed, n=600, null_keys=True):
    rng = np.random.default_rng(seed)
    df = pd.DataFrame({
        "sym": rng.choice(["a", "bb", "c", "dd", "e", "f"], n).astype(object),
        "day": rng.integers(0, 4, n).astype(np.int64),
        "px": rng.normal(0, 1, n) * 10.0 ** rng.integers(-6, 10, n),
        "qty": rng.integers(1, 1000, n).astype(np.int64),
        "t": rng.permutation(n).astype(np.int64),
    })
    df.loc[rng.random(n) < 0.15, "px"] = np.nan
    if null_keys:
        df.loc[rng.random(n) < 0.05, "sym"] = ""  # the engine's null text
    return df


AGGREGATES = {
    "sum": lambda g: g.sum() if g.notna().any() else None,
    "avg": lambda g: g.mean(),
    "max": lambda g: g.max(),
    "count": lambda g: int(g.notna().sum()),
    "def (x) { return med(x) }": lambda g: g.median(),
}


@pytest.mark.parametrize("func", list(AGGREGATES))
@pytest.mark.parametrize("seed", [1, 2])
def test_groupby_agrees_with_pandas_apply(s, func, seed):
    df = frame(seed)
    got = s.exec(f"groupby({func}, t.px, t.sym)", {"t": df}).to_pandas()
    want = df.groupby("sym", sort=True)["px"].apply(AGGREGATES[func])
    # null keys form a group and sort first, as the engine orders nulls
    assert [clean(k) or "" for k in got.key] == list(want.index)
    for g, w in zip(got.iloc[:, 1], want):
        assert close(g, w)


@pytest.mark.parametrize("seed", [3, 4])
def test_groupby_two_keys_and_two_arguments(s, seed):
    df = frame(seed, null_keys=False)
    got = s.exec("groupby(wavg, [t.px, t.qty], [t.sym, t.day])", {"t": df}).to_pandas()
    assert list(got.columns) == ["key1", "key2", "wavg"]
    def wavg(g):
        ok = g.px.notna()
        return (g.px[ok] * g.qty[ok]).sum() / g.qty[ok].sum() if ok.any() else None
    want = df.groupby(["sym", "day"], sort=True)[["px", "qty"]].apply(wavg)
    assert list(zip(got.key1, got.key2)) == list(want.index)
    assert all(close(g, w) for g, w in zip(got.wavg, want))


def test_groupby_vector_results_give_a_row_each(s):
    got = s.exec("groupby(def (x) { return cumsum(x) }, 1 2 3 4 5, `b`a`b`a`b)").to_pandas()
    assert got.key.tolist() == ["a", "a", "b", "b", "b"]
    assert got.value.tolist() == [2, 6, 1, 4, 9]


TRANSFORMS = {
    "cumsum": lambda g: g.cumsum(),
    "def (x) { return x - avg(x) }": lambda g: g - g.mean(),
    "avg": lambda g: pd.Series(g.mean(), index=g.index),
    "def (x) { return rank(x) }": lambda g: g.rank(method="first") - 1,
}


@pytest.mark.parametrize("func", list(TRANSFORMS))
@pytest.mark.parametrize("seed", [5, 6])
def test_contextby_agrees_with_pandas_transform(s, func, seed):
    df = frame(seed)
    df["px"] = df.px.fillna(0.0) if func == "cumsum" else df.px
    got = s.exec(f"contextby({func}, t.px, t.sym)", {"t": df}).to_numpy()
    want = df.groupby("sym", sort=False)["px"].transform(TRANSFORMS[func])
    assert len(got) == len(df)
    assert all(close(g, w) for g, w in zip(got, want))


@pytest.mark.parametrize("seed", [7, 8])
def test_contextby_with_sorting_column(s, seed):
    df = frame(seed).fillna({"px": 0.0})
    got = s.exec("contextby(cumsum, t.px, t.sym, t.t)", {"t": df}).to_numpy()
    want = df.sort_values("t").groupby("sym")["px"].cumsum().reindex(df.index)
    assert all(close(g, w) for g, w in zip(got, want))


def runs(x):
    return (x != x.shift()).cumsum()


@pytest.mark.parametrize("func, oracle", [
    ("sum", lambda g: pd.Series(g.sum() if g.notna().any() else np.nan, index=g.index)),
    ("cumsum", lambda g: g.cumsum()),
    ("def (x) { return size(x) }", lambda g: pd.Series(len(g), index=g.index)),
])
@pytest.mark.parametrize("seed", [9, 10])
def test_segmentby_agrees_with_runs_of_equal_values(s, func, oracle, seed):
    rng = np.random.default_rng(seed)
    n = 500
    seg = pd.Series(rng.integers(0, 3, n).astype(np.int64))
    x = pd.Series(rng.normal(0, 1e3, n))
    if func == "sum":
        x[rng.random(n) < 0.2] = np.nan
    got = s.exec(f"segmentby({func}, x, g)", {"x": x.to_numpy(), "g": seg.to_numpy()}).to_numpy()
    want = x.groupby(runs(seg)).transform(oracle)
    assert all(close(g, w) for g, w in zip(got, want))


@pytest.mark.parametrize("script, want", [
    ("segment(1 1 2 2 2 1 NULL NULL 3)", [0, 0, 2, 2, 2, 5, 6, 6, 8]),
    ("segment(1 1 2 2 2 1 NULL NULL 3, false)", [0, 0, 1, 1, 1, 2, 3, 3, 4]),
    ("segment(`a`a`b`a)", [0, 0, 2, 3]),
    ("segment([1 1 1 2, `x`y`y`y])", [0, 1, 1, 3]),
])
def test_segment(s, script, want):
    assert s.exec(script).to_list() == want


@pytest.mark.parametrize("by_row", [True, False])
@pytest.mark.parametrize("func, pandas_agg", [("sum", lambda v: v.sum(min_count=1)), ("max", "max"), ("avg", "mean")])
def test_regroup_agrees_with_pandas(s, by_row, func, pandas_agg):
    rng = np.random.default_rng(11)
    data = rng.normal(0, 100, (40, 6))
    data[rng.random(data.shape) < 0.1] = np.nan
    label = rng.integers(0, 5, 40 if by_row else 6).astype(np.int64)
    got = s.exec(f"regroup(x, g, {func}, {str(by_row).lower()})", {"x": data, "g": label})
    labels = s.exec(f"{'rowNames' if by_row else 'def (m) { return rowNames(flip(m)) }'}(regroup(x, g, {func}, {str(by_row).lower()}))",
                    {"x": data, "g": label})
    frame_ = pd.DataFrame(data if by_row else data.T)
    want = frame_.groupby(label).agg(pandas_agg).to_numpy()
    if not by_row:
        want = want.T
    got = got.to_numpy().astype(float)
    assert got.shape == want.shape
    np.testing.assert_allclose(got, want, rtol=1e-12, equal_nan=True)
    assert list(labels) == sorted(set(label.tolist()))


@pytest.mark.parametrize("seed", [12, 13])
def test_row_groupby_agrees_with_per_row_groupby(s, seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(0, 10, (30, 8))
    x[rng.random(x.shape) < 0.1] = np.nan
    keys = rng.integers(0, 3, (30, 8)).astype(np.int64)
    got = s.exec("rowGroupby(sum, x, k, \"table\")", {"x": x, "k": keys}).to_pandas()
    for i in range(30):
        want = pd.Series(x[i]).groupby(keys[i]).sum(min_count=1)
        assert list(got.key[i]) == list(want.index)
        assert all(close(g, w) for g, w in zip(got.value[i], want))


@pytest.mark.parametrize("script, message", [
    ("groupby(1, 1 2, 1 2)", "func must be a function"),
    ("groupby(sum, 1 2 3, 1 2)", "funcArgs must have the length"),
    ("groupby(def (x) { return table(x) }, 1 2, 1 2)", "a scalar, a vector or a dictionary"),
    ("contextby(def (x) { return 1 2 3 }, 1 2, 1 1)", "func must return a scalar or a vector of its group's length"),
    ("contextby(cumsum, 1 2, 1 1, 1 2 3)", "sortingCol must have the length"),
    ("segmentby(sum, 1 2, [1 2, 1 2 3])", "The vectors of segment must have one length"),
    ("segment(1 2, 1)", "segmentOffset must be a boolean"),
    ("regroup(1 2, 1 2, sum)", "X must be a matrix"),
    ("regroup(matrix(1 2, 3 4), 1 2 3, sum)", "label must have one element per row"),
    ("rowGroupby(sum, matrix(1 2, 3 4), matrix(1 2, 3 4), \"dict\")", "mode must be"),
    ("rowGroupby(sum, 1 2, 1 2)", "groupingCol must be a matrix or an array vector"),
])
def test_grouping_errors(s, script, message):
    with pytest.raises(Exception, match=message):
        s.exec(script)


def test_results_of_different_integer_widths_stay_exact(s):
    # one group answers LONG, the other INT: the column is LONG, not DOUBLE
    got = s.exec("contextby(def (x) { return iif(size(x) > 1, long(x) * 3000000001, x) }, 1 2 3, 1 1 2)")
    assert got.to_list() == [3000000001, 6000000002, 3]
    got = s.exec("groupby(def (x) { return iif(size(x) > 1, sum(long(x)) * 1152921504606846976, int(sum(x))) }, 1 2 3, 1 1 2)")
    assert got.to_pandas().value.tolist() == [3 << 60, 3]


@pytest.mark.parametrize("seed", [14, 15])
def test_groupby_and_contextby_pass_tables_cut_by_group(s, seed):
    df = frame(seed, null_keys=False)
    got = s.exec("groupby(def (g) { return wavg(g.px, g.qty) }, t, t.sym)", {"t": df}).to_pandas()
    def wavg(g):
        ok = g.px.notna()
        return (g.px[ok] * g.qty[ok]).sum() / g.qty[ok].sum() if ok.any() else None
    want = df.groupby("sym", sort=True)[["px", "qty"]].apply(wavg)
    assert got.key.tolist() == list(want.index)
    assert all(close(g, w) for g, w in zip(got.value, want))
    got = s.exec("contextby(def (g) { return g.qty - min(g.qty) }, t, t.sym)", {"t": df}).to_numpy()
    assert got.tolist() == (df.qty - df.groupby("sym").qty.transform("min")).tolist()


def test_module_attributes_call_the_functions(s):
    assert m._segment([1, 1, 2, 2, 1]).to_list() == [0, 0, 2, 2, 4]
    assert m._groupby(m._sum, [1, 2, 3], ["a", "b", "a"]).to_pandas()["sum"].tolist() == [4, 2]


@pytest.mark.parametrize("seed", [16, 17])
def test_groupby_dictionary_results_give_a_column_per_key(s, seed):
    df = frame(seed)
    script = "groupby(def (x) { return dict(`lo`hi`n, [min(x), max(x), double(count(x))]) }, t.px, t.sym)"
    got = s.exec(script, {"t": df}).to_pandas()
    assert list(got.columns) == ["key", "lo", "hi", "n"]
    want = df.groupby("sym", sort=True)["px"].agg(["min", "max", "count"])
    for col, w in [("lo", "min"), ("hi", "max"), ("n", "count")]:
        assert all(close(a, b) for a, b in zip(got[col], want[w]))
    with pytest.raises(Exception, match="same keys"):
        s.exec("def f(x) { if (size(x) > 1) { return dict(`a`b, 1 2) }; return dict(`a`c, 1 2) }; "
               "groupby(f, 1 2 3, 1 1 2)")


@pytest.mark.parametrize("agg", ["sum(y)", "avg(y)", "var(y)", "std(y)", "varp(y)", "stdp(y)", "wsum(y, w)", "wavg(y, w)",
                                 "max(z)", "min(z)"])
def test_grouped_aggregates_that_overflow_are_null_as_on_their_own(s, agg):
    """A group whose sum overflows answers what the aggregate answers over the group's rows alone: null."""
    s.exec("t = table(`a`a`b`b`c as g, 1.7e308 1.7e308 1.0 3.0 -1.7e308 as y, 1.0 1 1 2 1 as w, 1.0 1 2 3 4 as z); "
           "update t set z = z * 1e308 * 1e308 where g == `a")   # infinities in the column
    grouped = s.exec(f"select {agg} as v, isNull({agg}) as n from t group by g").to_pandas()
    for g, v, n in zip(grouped["g"], grouped["v"], grouped["n"]):
        alone = s.exec(f"select {agg} as v, isNull({agg}) as n from t where g == `{g}").to_pandas().iloc[0]
        assert bool(n) == bool(alone["n"]), (g, v)
        if not n:
            assert math.isclose(v, alone["v"], rel_tol=1e-12), (g, v)
    assert bool(grouped["n"][0])   # group a overflows


@pytest.mark.parametrize("script, want", [
    ("x = 1.0 1.0 * 1e308 * 1e308; min(x)", None),             # only infinities: not the largest finite value
    ("x = 1.0 1.0 * 1e308 * 1e308; max(x)", None),
    ("x = (1.0 NULL 2.0) * 1e308 * 1e308; min(x)", None),
    ("x = (1.0 2.0) * 1e308 * 1e308; min(x join 2.0)", 2.0),
    ("x = float(1.0 1.0) * float(1e38) * float(1e38); min(x)", float("inf")),   # as max answers
    ("x = float(1.0 1.0) * float(1e38) * float(1e38); max(x)", float("inf")),
    ("min(1.7976931348623157e308 1.0e308)", 1.0e308),
    ("min(double([NULL, NULL]))", None),
])
def test_min_of_infinities(s, script, want):
    got = s.exec(f"{script}")
    assert (None if got.is_null() else float(got.to_python())) == want
