"""Window joins (wj, pwj) and asof checked against per-row pandas windows and
numpy.searchsorted on random tables with repeated keys, unsorted rows and nulls;
table(k, x) names its columns after the variables."""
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
    if a is None or b is None:
        return a is None and b is None
    return math.isclose(a, b, rel_tol=1e-9, abs_tol=1e-9)


def random_frames(seed, n_left=200, n_right=600):
    rng = np.random.default_rng(seed)
    left = pd.DataFrame({
        "sym": rng.choice(["a", "b", "c", "d"], n_left),
        "time": rng.integers(0, 300, n_left).astype(np.int64),
    })
    right = pd.DataFrame({
        "sym": rng.choice(["a", "b", "c", "e"], n_right),
        "time": np.sort(rng.integers(0, 300, n_right)).astype(np.int64),
        "price": rng.normal(1e6, 3, n_right),
        "qty": rng.integers(1, 100, n_right).astype(np.float64),
    })
    right.loc[rng.random(n_right) < 0.15, "price"] = np.nan
    right.loc[rng.random(n_right) < 0.1, "qty"] = np.nan
    return left, right.sample(frac=1, random_state=seed).reset_index(drop=True)


def window_rows(right, sym, t, w1, w2, prevailing):
    g = right[right.sym == sym].sort_values("time", kind="stable")
    inside = g[(g.time >= t + w1) & (g.time <= t + w2)]
    if prevailing and not (g.time == t + w1).any():
        before = g[g.time < t + w1]
        if len(before):
            inside = pd.concat([before.iloc[[-1]], inside])
    return inside


ORACLES = {
    "sum(qty)": lambda w: w.qty.sum() if w.qty.notna().any() else None,
    "avg(price)": lambda w: w.price.mean() if w.price.notna().any() else None,
    "count(price)": lambda w: int(w.price.notna().sum()),
    "std(price)": lambda w: w.price.std() if w.price.notna().sum() > 1 else None,
    "varp(price)": lambda w: w.price.var(ddof=0) if w.price.notna().any() else None,
    "max(price)": lambda w: w.price.max() if w.price.notna().any() else None,
    "min(qty)": lambda w: w.qty.min() if w.qty.notna().any() else None,
    "first(price)": lambda w: w.price.dropna().iloc[0] if w.price.notna().any() else None,
    "last(qty)": lambda w: w.qty.dropna().iloc[-1] if w.qty.notna().any() else None,
    "wavg(price, qty)": lambda w: (
        None if not (w.price.notna() & w.qty.notna()).any()
        else (w.price * w.qty).sum() / w.qty[w.price.notna()].sum()),
    "med(price)": lambda w: w.price.median() if w.price.notna().any() else None,
}


@pytest.mark.parametrize("fn", ["wj", "pwj"])
@pytest.mark.parametrize("window", [(-10, 0), (-3, 5), (0, 0), (2, 20)])
@pytest.mark.parametrize("seed", [3, 4])
def test_window_join_agrees_with_pandas_windows(s, fn, window, seed):
    left, right = random_frames(seed)
    w1, w2 = window
    aggs = list(ORACLES)
    got = s.exec(f"{fn}(l, r, {w1}:{w2}, <[{', '.join(aggs)}]>, `sym`time)", {"l": left, "r": right}).to_pandas()
    assert list(got.columns[:2]) == ["sym", "time"]
    assert len(got) == len(left)
    for i, row in left.iterrows():
        w = window_rows(right, row.sym, row.time, w1, w2, fn == "pwj")
        for k, agg in enumerate(aggs):
            want = clean(ORACLES[agg](w))
            have = clean(got.iloc[i, 2 + k])
            assert close(have, want), (fn, agg, row.sym, row.time, have, want)


def test_window_join_names_and_exact_keys(s):
    got = s.exec("""
        L = table(`A`A`B as sym, 10 20 15 as time)
        R = table(`A`A`A`B`B as sym, 8 12 19 14 16 as time, 1.0 2.0 3.0 4.0 NULL as price)
        wj(L, R, -5:0, <[sum(price), last(time)]>, `sym`time)""").to_pandas()
    assert list(got.columns) == ["sym", "time", "sum_price", "last_time"]
    assert got.sum_price.tolist() == [1.0, 3.0, 4.0]
    assert got.last_time.tolist() == [8, 19, 14]


@pytest.mark.parametrize(
    "script, message",
    [
        ("wj(L, R, 5:0, <sum(price)>, `sym`time)", "start <= end"),
        ("wj(L, R, -5:0, <sum(price)>, `sym`nope)", 'column "nope"'),
        ("wj(L, R, -5:0, <sum(price + 1)>, `sym`time)", "function of right-table columns"),
        ("wj(L, R, -5:0, <nosuch(price)>, `sym`time)", "not a built-in"),
        ("wj(L, 1, -5:0, <sum(price)>, `sym`time)", "rightTable must be a table"),
        ("pwj(L, R, 1.5:2.5, <sum(price)>, `sym`time)", "pair of integers"),
        ("asof(3 1 2, 1)", "sorted"),
    ],
)
def test_window_join_errors(s, script, message):
    s.exec("L = table(`A as sym, 10 as time); R = table(`A as sym, 8 as time, 1.0 as price)")
    with pytest.raises(Exception, match=message):
        s.exec(script)


@pytest.mark.parametrize("seed", [5, 6])
def test_asof_agrees_with_searchsorted(s, seed):
    rng = np.random.default_rng(seed)
    x = np.sort(rng.integers(-1000, 1000, 300)).astype(np.float64)
    y = rng.integers(-1200, 1200, 500).astype(np.float64)
    y[rng.random(500) < 0.1] = np.nan
    got = s.exec("asof(x, y)", {"x": x, "y": y}).to_list()
    want = [-1 if math.isnan(v) else int(np.searchsorted(x, v, side="right")) - 1 for v in y]
    assert got == want
    times = s.exec("asof(09:30:00 09:31:00 09:32:00, [09:29:59, 09:31:30, 09:40:00])").to_list()
    assert times == [-1, 1, 2]


@pytest.mark.parametrize(
    "script, columns",
    [
        ("k = 1 2; x = 3 4; table(k, x)", ["k", "x"]),
        ("k = 1 2; x = 3 4; table(k, x as y, 5 6)", ["k", "y", "col2"]),
        ("names = `a`b; types = [INT, DOUBLE]; table(1:0, names, types)", ["a", "b"]),
        ("def f(p, q) { return table(p, q) }; f(1 2, 3 4)", ["p", "q"]),
    ],
)
def test_table_names_columns_after_variables(s, script, columns):
    assert list(s.exec(script).to_pandas().columns) == columns
