"""Technical indicators against pandas' exponential windows and plain Python
loops on random prices with leading and inner nulls (fixed seeds)."""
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


def prices(seed, n=200, lead=3, inner=0.05):
    rng = np.random.default_rng(seed)
    x = 1e4 + np.cumsum(rng.normal(0, 25, n))
    x[:lead] = np.nan
    x[lead:][rng.random(n - lead) < inner] = np.nan
    return x


def seeded_ema(x, w, alpha):
    """Mean of the first w values present, then pandas' recursive ewm over the values present."""
    s = pd.Series(x).dropna()
    out = pd.Series(np.nan, index=range(len(x)))
    if len(s) < w:
        return out.to_numpy()
    head = pd.Series([s.iloc[:w].mean()], index=[s.index[w - 1]])
    e = pd.concat([head, s.iloc[w:]]).ewm(alpha=alpha, adjust=False).mean()
    out[e.index] = e.to_numpy()
    return out.to_numpy()


def close(got, want):
    want = [None if math.isnan(v) else v for v in want]
    assert len(got) == len(want)
    for g, e in zip(got, want):
        assert (g is None) == (e is None)
        if g is not None:
            assert g == pytest.approx(e, rel=1e-10)


@pytest.mark.parametrize("w, alpha", [(1, 0.3), (5, 0.1), (20, 2 / 21), (7, 1.0)])
def test_gema_against_pandas_ewm(w, alpha):
    x = prices(1)
    close(values(m._gema(x, w, alpha)), seeded_ema(x, w, alpha))


@pytest.mark.parametrize("w, v", [(2, 0.7), (5, 0.7), (8, 0.3), (3, 0.0)])
def test_t3_against_chained_pandas_ewm(w, v):
    x = prices(2)
    a = 2 / (w + 1)
    e = [seeded_ema(x, w, a)]
    for _ in range(5):
        e.append(seeded_ema(e[-1], w, a))
    c1, c2, c3, c4 = -v ** 3, 3 * v * v + 3 * v ** 3, -6 * v * v - 3 * v - 3 * v ** 3, 1 + 3 * v + v ** 3 + 3 * v * v
    close(values(m._t3(x, w, v)), c1 * e[5] + c2 * e[4] + c3 * e[3] + c4 * e[2])


@pytest.mark.parametrize("w", [1, 3, 10, 30])
def test_kama_against_loop(w):
    x = prices(3)
    idx = [i for i, v in enumerate(x) if not math.isnan(v)]
    want = [math.nan] * len(x)
    fast, slow = 2 / 3, 2 / 31
    k = None
    for j in range(w, len(idx)):
        change = abs(x[idx[j]] - x[idx[j - w]])
        path = sum(abs(x[idx[q]] - x[idx[q - 1]]) for q in range(j - w + 1, j + 1))
        sc = ((change / path if path else 0) * (fast - slow) + slow) ** 2
        k = x[idx[j - 1]] if k is None else k
        k += sc * (x[idx[j]] - k)
        want[idx[j]] = k
    close(values(m._kama(x, w)), want)


def test_zigzag_pivots_alternate_and_reverse_by_the_threshold():
    x = prices(4, inner=0.0, lead=0)
    got = values(m._zigzag(x, 1.0))
    pivots = [(i, v) for i, v in enumerate(got) if v is not None]
    assert pivots[0] == (0, x[0])
    for (i, a), (j, b) in zip(pivots[1:], pivots[2:]):
        assert abs(b - a) / abs(a) * 100 >= 1.0  # each confirmed leg is at least the threshold
        seg = x[i:j + 1]
        assert a in (seg.max(), seg.min()) and b in (seg.max(), seg.min())


def test_talib_skips_leading_nulls_of_all_arguments():
    x, y = prices(5, inner=0.0, lead=4), prices(6, inner=0.0, lead=7)
    got = values(m._talib(m._mavg, x, 5))
    assert got[:8] == [None] * 8
    s = m.Session()
    lit = lambda a: "[" + ", ".join("NULL" if math.isnan(v) else repr(float(v)) for v in a) + "]"
    got = values(s.exec(f"talib(mcorr{{,,10}}, {lit(x)}, {lit(y)})"))
    want = pd.Series(x[7:]).rolling(10).corr(pd.Series(y[7:]))
    close(got, [math.nan] * 7 + list(want))
