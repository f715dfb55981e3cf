"""Distribution and pair statistics against SciPy, NumPy and pandas on random
data with nulls, ties and large magnitudes (fixed seeds)."""
import math
from itertools import combinations

import numpy as np
import pandas as pd
import pytest
from scipy import stats

import _ziraduzuz as m


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


def data(seed, n=400, scale=1e6):
    rng = np.random.default_rng(seed)
    x = np.round(rng.normal(0, scale, n), -4)  # ties
    x[rng.random(n) < 0.1] = np.nan
    return x


@pytest.mark.parametrize("method", ["rank", "weak", "strict", "mean"])
@pytest.mark.parametrize("seed", [1, 2])
def test_percentile_rank_against_scipy(method, seed):
    x = data(seed)
    present = x[~np.isnan(x)]
    for score in (present[0], present[7], -1e12, 0.0, 1e12):
        want = stats.percentileofscore(present, score, kind=method)
        assert m._percentileRank(x, score, method).to_python() == pytest.approx(want, rel=1e-12)


@pytest.mark.parametrize("how", ["linear", "lower", "higher", "midpoint", "nearest"])
def test_quantile_series_against_numpy(how):
    x = data(3)
    q = np.array([0.0, 0.1, 0.25, 0.5, 0.77, 0.9, 1.0])
    want = np.quantile(x[~np.isnan(x)], q, method=how)
    assert m._quantileSeries(x, q, how).to_list() == pytest.approx(list(want), rel=1e-12)


@pytest.mark.parametrize("bins", [1, 3, 10])
def test_cut_points_split_into_equal_counts(bins):
    x = data(4)
    present = np.sort(x[~np.isnan(x)])
    n = len(present)
    points = m._cutPoints(x, bins).to_list()
    assert points == [present[k * n // bins] for k in range(bins)] + [present[-1]]
    # without ties each bin [p_k, p_k+1) holds n // bins or n // bins + 1 values
    distinct = np.unique(present)
    inner = m._cutPoints(distinct, bins).to_list()[1:-1]
    counts = np.bincount(np.searchsorted(inner, distinct, side="right"), minlength=bins)
    assert set(counts) <= {len(distinct) // bins, len(distinct) // bins + 1}


@pytest.mark.parametrize("lo, hi, k", [(-1e6, 1e6, 4), (0, 5e5, 7), (-3e6, 3e6, 1)])
def test_bucket_count_against_numpy_histogram(lo, hi, k):
    x = data(5)
    present = x[~np.isnan(x)]
    want, _ = np.histogram(present, bins=k, range=(lo, hi))
    assert m._bucketCount(x, np.array([lo, hi]), k).to_list() == list(want)
    got = m._bucketCount(x, np.array([lo, hi]), k, True).to_list()
    assert got == [int((present < lo).sum())] + list(want) + [int((present > hi).sum())]


@pytest.mark.parametrize("bins, rng_", [(5, None), ((3, 4), None), ((6, 2), (-1e6, 1e6, -5e5, 2e6))])
def test_histogram2d_against_numpy(bins, rng_):
    x, y = data(6), data(7)
    ok = ~np.isnan(x) & ~np.isnan(y)
    kw = {} if rng_ is None else {"range": [rng_[:2], rng_[2:]]}
    want, _, _ = np.histogram2d(x[ok], y[ok], bins=bins, **kw)
    args = [x, y, np.array(bins if isinstance(bins, tuple) else [bins])]
    if rng_ is not None:
        args.append(np.array(rng_, dtype=float))
    assert m._histogram2d(*args).to_numpy().tolist() == want.astype(int).tolist()


def test_wcovar_against_numpy_reliability_weights():
    x, y = data(8), data(9)
    w = np.random.default_rng(10).uniform(0, 3, len(x))
    ok = ~np.isnan(x) & ~np.isnan(y)
    want = np.cov(x[ok], y[ok], aweights=w[ok])[0, 1]
    assert m._wcovar(x, y, w).to_python() == pytest.approx(want, rel=1e-10)


@pytest.mark.parametrize("tol", [0.0, 0.0001, 1.0, 50.0])
def test_eq_percent_against_numpy_isclose(tol):
    rng = np.random.default_rng(11)
    a = rng.normal(0, 1e6, 200)
    b = a * (1 + rng.normal(0, tol / 100 if tol else 1e-9, 200))
    b[::7] = a[::7]
    a[::11] = np.nan
    got = m._eqPercent(a, b, tol).to_list()
    mag = np.maximum(np.abs(a), np.abs(b))
    want = [bool(np.isnan(p) and np.isnan(q)) if np.isnan(p) or np.isnan(q) else bool(abs(p - q) <= tol / 100 * g)
            for p, q, g in zip(a, b, mag)]
    assert got == want


@pytest.mark.parametrize("window, ordered", [(0, False), (3, False), (3, True), (50, True)])
def test_coevent_against_pair_loop(window, ordered):
    rng = np.random.default_rng(12)
    n = 120
    ev = rng.choice(["buy", "sell", "cancel", "amend"], n)
    t = np.sort(rng.integers(0, 400, n))
    s = m.Session()
    script = ("coevent(symbol([" + ", ".join(repr(str(e)) for e in ev) + "]), [" + ", ".join(map(str, t)) + f"], {window}, "
              + ("true" if ordered else "false") + ")")
    got = s.exec(script)
    got = {(a, b): h for a, b, h in zip(s.exec(script + ".event1").to_list(), s.exec(script + ".event2").to_list(),
                                        s.exec(script + ".hits").to_list())}
    want = {}
    order = np.argsort(t, kind="stable")
    for i, j in combinations(range(n), 2):
        p, q = order[i], order[j]
        if t[q] - t[p] <= window:
            a, b = str(ev[p]), str(ev[q])
            if not ordered:
                a, b = sorted((a, b))
            want[(a, b)] = want.get((a, b), 0) + 1
    assert got == want


def test_word_count_against_python_split():
    texts = ["hello big  world", " a ", "tab\tseparated\nlines", "one", "x y z w"]
    assert m._wc(np.array(texts, dtype=object)).to_list() == [len(t.split()) for t in texts]
