"""Statistics of the top rows of each window against a per-window oracle
built on NumPy's stable sort and pandas' statistics, on random data with
nulls, ties in the sorting column and large magnitudes."""
import math

import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


def values(v):
    return [None if x is None or (isinstance(x, float) and math.isnan(x)) else x for x in v.to_list()]


def data(seed, n=200):
    rng = np.random.default_rng(seed)
    x = rng.normal(1e8, 1e3, n)
    y = x * 0.5 + rng.normal(0, 1e3, n)
    s = rng.integers(0, 6, n).astype(float)  # many ties
    for a, share in ((x, 0.15), (y, 0.1), (s, 0.1)):
        a[rng.random(n) < share] = np.nan
    return x, y, s


def kept(s, lo, hi, top, ascending, latest):
    rows = [j for j in range(lo, hi) if not math.isnan(s[j])]
    # order by S, equal S by recency (latest first) or age (oldest first)
    rows.sort(key=lambda j: ((s[j] if ascending else -s[j]), (-j if latest else j)))
    return rows[:top]


def oracle(stat, x, y, s, w, top, ascending=True, latest=True):
    out = []
    for i in range(len(s)):
        if i + 1 < w:
            out.append(None)
            continue
        rows = kept(s, i + 1 - w, i + 1, top, ascending, latest)
        v = stat(pd.Series(x[rows]), pd.Series(y[rows]) if y is not None else None)
        out.append(None if v is None or not np.isfinite(v) else v)
    return out


def pair(f):
    def run(a, b):
        ok = a.notna() & b.notna()
        return f(a[ok], b[ok]) if ok.any() else None
    return run


UNARY = {
    "mavgTopN": lambda a, _: a.mean(),
    "msumTopN": lambda a, _: a.sum() if a.notna().any() else None,
    "mstdTopN": lambda a, _: a.std(),
    "mstdpTopN": lambda a, _: a.std(ddof=0),
    "mvarTopN": lambda a, _: a.var(),
    "mvarpTopN": lambda a, _: a.var(ddof=0),
}
PAIRS = {
    "mcorrTopN": pair(lambda a, b: a.corr(b) if len(a) > 1 and a.std() > 0 and b.std() > 0 else None),
    "mcovarTopN": pair(lambda a, b: a.cov(b) if len(a) > 1 else None),
    "mbetaTopN": pair(lambda a, b: a.cov(b) / b.var() if len(a) > 1 and b.var() > 0 else None),
    "mwsumTopN": pair(lambda a, b: (a * b).sum()),
}


def close(got, want):
    assert len(got) == len(want)
    for g, e in zip(got, want):
        assert (g is None) == (e is None)
        if g is not None:
            assert g == pytest.approx(e, rel=1e-9, abs=1e-6)


OPTIONS = [((8, 3), {}), ((5, 5), {}), ((10, 4, False), {"ascending": False}),
           ((6, 2, True, "oldest"), {"latest": False})]


@pytest.mark.parametrize("name", sorted(UNARY))
@pytest.mark.parametrize("args, kw", OPTIONS)
def test_unary_top_n_against_oracle(name, args, kw):
    x, _, s = data(1)
    w, top = args[0], args[1]
    close(values(getattr(m, "_" + name)(x, s, *args)), oracle(UNARY[name], x, None, s, w, top, **kw))


@pytest.mark.parametrize("name", sorted(PAIRS))
@pytest.mark.parametrize("args, kw", OPTIONS)
def test_pair_top_n_against_oracle(name, args, kw):
    x, y, s = data(2)
    w, top = args[0], args[1]
    close(values(getattr(m, "_" + name)(x, y, s, *args)), oracle(PAIRS[name], x, y, s, w, top, **kw))


@pytest.mark.parametrize("percent", [0, 25, 50, 90, 100])
def test_percentile_top_n_against_numpy(percent):
    x, _, s = data(3)
    def q(a, _):
        a = a.dropna()
        return np.percentile(a, percent) if len(a) else None
    close(values(m._mpercentileTopN(x, s, percent, 7, 4)), oracle(q, x, None, s, 7, 4))


@pytest.mark.parametrize("top, ascending", [(5, True), (0.25, True), (12, False), (1000, False)])
def test_aggr_top_n_against_pandas(top, ascending):
    x, _, s = data(4)
    df = pd.DataFrame({"x": x, "s": s}).dropna(subset=["s"])
    count = int(top) if top >= 1 else int(math.floor(top * len(s)))
    first = df.sort_values("s", ascending=ascending, kind="stable").head(count)
    assert m._aggrTopN(m._sum, x, s, top, ascending).to_python() == pytest.approx(first["x"].sum())


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda x, s: m._mavgTopN(x, s[:-1], 3, 2), "S must have the length of X"),
        (lambda x, s: m._mavgTopN(x, s, -1, 2), "window must be a positive integer"),
        (lambda x, s: m._msumTopN(x, s, 3, 0), "top must be a positive integer"),
        (lambda x, s: m._mcorrTopN(x, x, s, 3, 2, 1), "ascending must be a boolean"),
        (lambda x, s: m._aggrTopN(1, x, s, 2), "func must be a function"),
    ],
)
def test_refusals(call, message):
    x, _, s = data(5, n=10)
    with pytest.raises(Exception, match=message):
        call(x, s)
