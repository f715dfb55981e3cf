"""Values and positions inside moving windows against pandas rolling windows
(a Python function per window) on random data with nulls and ties."""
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
    return None if v is None or (isinstance(v, float) and math.isnan(v)) else v


def first_not(w):
    ok = np.flatnonzero(~np.isnan(w))
    return w[ok[0]] if len(ok) else np.nan


def last_not(w):
    ok = np.flatnonzero(~np.isnan(w))
    return w[ok[-1]] if len(ok) else np.nan


def ifirst_not(w):
    ok = np.flatnonzero(~np.isnan(w))
    return ok[0] if len(ok) else np.nan


def ilast_not(w):
    ok = np.flatnonzero(~np.isnan(w))
    return ok[-1] if len(ok) else np.nan


def imax_last(w):
    if np.isnan(w).all():
        return np.nan
    v = np.nanmax(w)
    return np.flatnonzero(w == v)[-1]


def imin_last(w):
    if np.isnan(w).all():
        return np.nan
    v = np.nanmin(w)
    return np.flatnonzero(w == v)[-1]


def positive_streak(w):
    best = run = 0
    for v in w:
        run = run + 1 if not np.isnan(v) and v > 0 else 0
        best = max(best, run)
    return best


ORACLES = {
    "mfirstNot": first_not, "mlastNot": last_not, "mifirstNot": ifirst_not, "milastNot": ilast_not,
    "mimaxLast": imax_last, "miminLast": imin_last, "mmaxPositiveStreak": positive_streak,
}


@pytest.mark.parametrize("fn", list(ORACLES))
@pytest.mark.parametrize("window, min_periods", [(1, None), (3, None), (7, 2), (20, 5)])
@pytest.mark.parametrize("seed", [1, 2])
def test_window_positions_agree_with_pandas_rolling(s, fn, window, min_periods, seed):
    rng = np.random.default_rng(seed)
    x = rng.integers(-3, 4, 300).astype(np.float64)  # small integers: many ties
    x[rng.random(300) < 0.3] = np.nan
    x[100:115] = np.nan  # a long gap
    args = f"{window}" + (f", {min_periods}" if min_periods else "")
    got = [clean(v) for v in s.exec(f"{fn}(x, {args})", {"x": x}).to_list()]
    # windows become ready by positions seen (nulls included), as the engine's m-functions do
    rolled = pd.Series(x).rolling(window, min_periods=1).apply(ORACLES[fn], raw=True)
    ready = min_periods or window
    want = [None if i + 1 < ready or math.isnan(v) else v for i, v in enumerate(rolled)]
    if fn == "mmaxPositiveStreak":  # a window of nulls has a streak of 0, which rolling skips
        want = [None if i + 1 < ready else positive_streak(x[max(0, i - window + 1):i + 1]) for i in range(len(x))]
    assert got == want


def test_first_and_last_not_keep_types(s):
    assert s.exec("mfirstNot(`a``c`, 2)").to_list() == ["", "a", "c", "c"]
    assert s.exec("typestr(mlastNot([2024.01.01, NULL, 2024.01.03], 2))") == "DATE VECTOR"


@pytest.mark.parametrize(
    "script, expected",
    [
        ("ifirstNot(NULL NULL 3 4)", 2), ("ilastNot(1 2 NULL NULL)", 1), ("ifirstNot([NULL, NULL])", -1),
        ("ilastNot(`a`b`)", 1), ("ifirstHit(gt, 1 5 2 7, 4)", 1), ("ifirstHit(gt, 1 2, 4)", -1),
        ("firstHit(ge, 1.0 NULL 5.5 7, 5)", 5.5), ("firstHit(eq, `a`b`c, `c)", "c"),
    ],
)
def test_whole_vector_positions(s, script, expected):
    got = s.exec(script)
    assert (got.to_python() if hasattr(got, "to_python") else got) == expected


def test_errors(s):
    for script, message in [("mfirstNot(1, 2)", "X must be a vector"), ("mimaxLast(1 2 3, 0)", "window"),
                            ("firstHit(1, 1 2, 1)", "func must be a function"),
                            ("firstHit(gt, 1 2, 1 2)", "target must be a scalar")]:
        with pytest.raises(Exception, match=message):
            s.exec(script)
