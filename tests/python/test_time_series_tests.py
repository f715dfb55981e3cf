"""Unit-root and cointegration tests, seasonal decomposition and moving regressions
against statsmodels, SciPy and pandas on fixed-seed series."""
import numpy as np
import pandas as pd
import pytest
import scipy.stats as st
from statsmodels.tsa.seasonal import STL
from statsmodels.tsa.stattools import adfuller, coint

import _ziraduzuz as m


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


RNG = np.random.default_rng(23)
WALK = np.cumsum(RNG.normal(size=300)) + 1e4  # a unit root far from zero
AR = np.zeros(300)
for i in range(1, 300):
    AR[i] = 0.6 * AR[i - 1] + RNG.normal()
TRENDED = AR + 0.05 * np.arange(300)
COMMON = np.cumsum(RNG.normal(size=250))
PAIR0 = 2.0 * COMMON + RNG.normal(size=250)
PAIR1 = np.column_stack([COMMON + RNG.normal(size=250) * 0.5, np.cumsum(RNG.normal(size=250)) * 1e-3])
PERIOD = 12
T = np.arange(240)
SEASONAL = 50 + 0.1 * T + 5 * np.sin(2 * np.pi * T / PERIOD) + RNG.normal(size=240)


def out(v):
    if isinstance(v, m.Dictionary):
        return {k: out(x) for k, x in v.to_dict().items()}
    return v.to_numpy() if hasattr(v, "to_numpy") else v.to_python()


def close(a, b, rtol=1e-9):
    b = np.asarray(b, float)
    np.testing.assert_allclose(np.asarray(a, float), b, rtol=rtol, atol=rtol * max(np.nanmax(np.abs(b)), 1e-12))


@pytest.mark.parametrize("x,args,kwargs", [
    (WALK, (), {}),
    (AR, (), {}),
    (TRENDED, (None, "ct"), {"regression": "ct"}),
    (TRENDED, (None, "ctt", "BIC"), {"regression": "ctt", "autolag": "BIC"}),
    (AR[:80], (6, "n", "t-stat"), {"maxlag": 6, "regression": "n", "autolag": "t-stat"}),
    (WALK[:120], (3, "c", "none"), {"maxlag": 3, "autolag": None}),
])
@pytest.mark.filterwarnings("ignore:adfuller currently returns a plain tuple:FutureWarning")
def test_adfuller_matches_statsmodels(x, args, kwargs):
    r = out(m._adfuller(x, *args))
    stat, p, lag, nobs, crit, *ic = adfuller(x, **kwargs)
    close(r["stat"], stat)
    close(r["pValue"], p)
    assert (r["usedLag"], r["nobs"]) == (lag, nobs)
    close(crit_values(r["criticalValues"]), crit_values(crit))
    if ic:
        close(r["icBest"], ic[0])
    else:
        assert r["icBest"] is None


def crit_values(d):
    return [d[k] for k in ("1%", "5%", "10%")]


@pytest.mark.parametrize("y1,trend", [
    (PAIR1[:, 0], "c"),
    (PAIR1, "c"),
    (PAIR1[:, 0], "ct"),
    (PAIR1, "ctt"),
])
def test_coint_matches_statsmodels(y1, trend):
    r = out(m._coint(PAIR0, y1, trend))
    stat, p, crit = coint(PAIR0, y1, trend=trend)
    close(r["stat"], stat)
    close(r["pValue"], p)
    close(crit_values(r["criticalValues"]), crit)


def test_coint_without_trend_has_no_critical_values():
    r = out(m._coint(PAIR0, PAIR1[:, 0], "n", 4, "none"))
    stat, p, _ = coint(PAIR0, PAIR1[:, 0], trend="n", maxlag=4, autolag=None)
    close([r["stat"], r["pValue"]], [stat, p])
    assert crit_values(r["criticalValues"]) == [None, None, None]


@pytest.mark.parametrize("x,period,args,kwargs", [
    (SEASONAL, PERIOD, (), {}),
    (SEASONAL * 1e6, PERIOD, (11,), {"seasonal": 11}),
    (SEASONAL, PERIOD, (7, 31, 15), {"trend": 31, "low_pass": 15}),
    (SEASONAL + np.where(T % 37 == 0, 40.0, 0.0), PERIOD, (7, None, None, True), {"robust": True}),
    (SEASONAL[:50], 7, (9,), {"seasonal": 9}),
])
def test_stl_matches_statsmodels(x, period, args, kwargs):
    r = out(m._stl(x, period, *args))
    peer = STL(x, period=period, **kwargs).fit()
    close(r["trend"], peer.trend, 1e-9)
    close(r["seasonal"], peer.seasonal, 1e-9)
    close(r["residual"], peer.resid, 1e-7)  # the remainder is a small difference of large parts
    close(r["weights"], peer.weights, 1e-9)


def seasonal_esd(x, period, share=0.1, alpha=0.05, hybrid=True):
    """The seasonal hybrid ESD method written out on statsmodels' STL."""
    n = len(x)
    fit = STL(x, period=period, seasonal=10 * n + 1, seasonal_deg=0).fit()
    r = x - fit.seasonal - np.median(x)
    live = list(range(n))
    removed, found = [], 0
    for i in range(1, int(np.floor(n * share)) + 1):
        v = r[live]
        if hybrid:
            centre = np.median(v)
            scale = 1.4826 * np.median(np.abs(v - centre))
        else:
            centre, scale = v.mean(), v.std(ddof=1)
        j = int(np.argmax(np.abs(v - centre)))
        stat = abs(v[j] - centre) / scale
        t = st.t.ppf(1 - alpha / (2 * (n - i + 1)), n - i - 1)
        lam = (n - i) * t / np.sqrt((n - i - 1 + t * t) * (n - i + 1))
        removed.append(live.pop(j))
        if stat > lam:
            found = i
    return removed[:found]


SPIKED = 50 + 5 * np.sin(2 * np.pi * T / PERIOD) + RNG.normal(size=240)
SPIKED[[17, 90, 91, 200]] += np.array([8.0, -9.0, 6.0, 12.0])


@pytest.mark.parametrize("args", [(), (0.05,), (0.1, 0.01), (0.2, 0.05, False)])
def test_seasonal_esd_finds_the_planted_anomalies(args):
    got = m._seasonalEsd(SPIKED, PERIOD, *args).to_pandas()
    want = seasonal_esd(SPIKED, PERIOD, *args)
    assert list(got["index"]) == want
    np.testing.assert_array_equal(got["anomaly"], SPIKED[want])
    if args in [(), (0.05,)]:
        assert set(want) == {17, 90, 91, 200}


def rolling_lines(y, x, w, minp):
    """Per-window least squares written with pandas; windows follow the engine's row rule."""
    s = pd.DataFrame({"y": y, "x": x})
    valid = s.notna().all(axis=1)
    s[~valid] = np.nan
    cov = s["x"].rolling(w, min_periods=2).cov(s["y"], ddof=0)
    var_x = s["x"].rolling(w, min_periods=2).var(ddof=0)
    var_y = s["y"].rolling(w, min_periods=2).var(ddof=0)
    mean_x = s["x"].rolling(w, min_periods=2).mean()
    mean_y = s["y"].rolling(w, min_periods=2).mean()
    beta = cov / var_x
    alpha = mean_y - beta * mean_x
    mse = var_y - cov * cov / var_x
    early = np.arange(len(y)) + 1 < minp
    return [np.where(early, np.nan, v.to_numpy()) for v in (alpha, beta, mse)]


YS = RNG.normal(size=60) * 3 + 1e5
XS = RNG.normal(size=60) + 1e3
YS[[4, 30]] = np.nan
XS[[10, 31]] = np.nan


@pytest.mark.parametrize("w,minp", [(5, 5), (12, 3), (60, 60)])
def test_mslr_and_mmse_match_rolling_least_squares(w, minp):
    alpha, beta, mse = rolling_lines(YS, XS, w, minp)
    r = out(m._mmse(YS, XS, w, minp))
    s = out(m._mslr(YS, XS, w, minp))
    for got, want in [(r["alpha"], alpha), (r["beta"], beta), (r["mse"], mse), (s["alpha"], alpha), (s["beta"], beta)]:
        got = np.asarray(got, float)
        assert np.array_equal(np.isnan(got), np.isnan(want))
        close(got[~np.isnan(got)], want[~np.isnan(want)], 1e-8)  # pandas' running sums lose digits at 1e5


def test_mslr_is_null_where_x_is_constant_after_it_varied():
    x = np.array([1e5 + 0.1, 1e5 - 0.3, 1e5, 1e5, 1e5, 1e5, 1e5 + 2.0])
    y = np.arange(7.0) * 1e4
    beta = m._mslr(y, x, 3).to_dict()["beta"].to_numpy()
    assert np.isnan(beta[4])  # the window holds 1e5 three times
    assert not np.isnan(beta[6])


@pytest.mark.parametrize("name,args,message", [
    ("adfuller", (np.ones(50),), "adfuller: X must not be constant"),
    ("adfuller", (WALK[:20], 15), "adfuller: maxLag must be 0 to 8"),
    ("adfuller", (WALK, None, "x"), "adfuller: regression must be"),
    ("adfuller", (WALK, None, "c", "HQIC"), "adfuller: autoLag must be"),
    ("coint", (PAIR0, PAIR1[:100]), "coint: Y0 and Y1 must have the same number of rows"),
    ("coint", (PAIR0, 3 * PAIR0), "coint: Y0 and Y1 are almost perfectly collinear"),
    ("stl", (SEASONAL, 12, 8), "stl: seasonal must be an odd integer of at least 3"),
    ("stl", (SEASONAL[:20], 12), "stl: X must hold at least two periods"),
    ("stl", (SEASONAL, 12, 7, None, 11), "stl: lowPass must be greater than period"),
    ("seasonalEsd", (SEASONAL, 12, 0.6), r"seasonalEsd: maxAnomalies must lie in \(0, 0.5\)"),
    ("mslr", (YS, XS[:10], 5), "mslr: Y and X must have the same length"),
    ("mmse", (YS, XS, 0), "window must be a positive integer"),
])
def test_bad_input_is_refused(name, args, message):
    with pytest.raises(Exception, match=message):
        getattr(m, "_" + name)(*args)
