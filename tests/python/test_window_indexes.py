"""Window positions, top-N positions, time-window ranks and bars to a sum
against NumPy, pandas and plain loops on random data with nulls and ties."""
import math

import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


def values(v):
    return [None if x is None or (isinstance(x, float) and math.isnan(x)) else x for x in v]


def data(seed, n=150):
    rng = np.random.default_rng(seed)
    x = rng.integers(0, 20, n).astype(float) * 1e7  # ties
    x[rng.random(n) < 0.15] = np.nan
    return x


@pytest.mark.parametrize("w", [1, 4, 9])
def test_moving_window_index_rows(w):
    got = m._movingWindowIndex(data(1), w).to_numpy()
    n = got.shape[0]
    for i in (0, 1, w - 1, n - 1):
        want = [j if j >= 0 else None for j in range(i - w + 1, i + 1)]
        assert values(got[i].tolist()) == want


@pytest.mark.parametrize("w, top, asc", [(5, 2, True), (8, 8, False), (3, 1, False)])
def test_moving_top_n_index_against_stable_sort(w, top, asc):
    x = data(2)
    got = m._movingTopNIndex(x, w, top, asc).to_numpy()
    for i in range(len(x)):
        rows = [j for j in range(max(0, i - w + 1), i + 1) if not math.isnan(x[j])]
        rows.sort(key=lambda j: x[j] if asc else -x[j])  # stable: equal values oldest first
        want = rows[:top] + [None] * (top - len(rows[:top]))
        assert values(got[i].tolist()) == want


@pytest.mark.parametrize("asc, percent", [(True, False), (False, False), (True, True)])
def test_tmrank_against_pandas_rank(asc, percent):
    rng = np.random.default_rng(3)
    x = data(3)
    t = np.cumsum(rng.integers(0, 3, len(x)))  # repeated times
    got = values(m._tmrank(t, x, asc, 5, percent).to_list())
    for i in range(len(x)):
        if math.isnan(x[i]):
            assert got[i] is None
            continue
        win = pd.Series(x[(t > t[i] - 5) & (np.arange(len(x)) <= i)]).dropna()
        r = (win < x[i]).sum() if asc else (win > x[i]).sum()
        assert got[i] == pytest.approx((r + 1) / len(win) if percent else r)


@pytest.mark.parametrize("target", [0.0, 5e7, 3e8, 1e12])
def test_sumbars_against_backward_sums(target):
    x = np.abs(data(4))
    got = values(m._sumbars(x, target).to_list())
    for i in range(len(x)):
        s, want = 0.0, None
        for j in range(i, -1, -1):
            s += 0 if math.isnan(x[j]) else x[j]
            if s >= target:
                want = i - j + 1
                break
        assert got[i] == want
