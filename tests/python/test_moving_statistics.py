"""Moving and time-moving statistics: exact answers on awkward magnitudes and
agreement with pandas' rolling windows (and a per-window two-pass oracle) on
random data with nulls."""
import math

import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m


@pytest.fixture(scope="module")
def s():
    m.pn_init([])
    return m.Session()


def values(v):
    return [None if x is None or (isinstance(x, float) and math.isnan(x)) else x for x in v.to_list()]


@pytest.mark.parametrize(
    "script, expected",
    [
        ("mvar(1000000000.0 1 2 3 4 5 6 7, 3)", [None, None, 3.333333326666667e17, 1, 1, 1, 1, 1]),
        ("mstd(1000000000.1 1000000000.5 999999999.7 1000000000.2 1000000000.9, 3)",
         [None, None, 0.4, 0.40414518843273806, 0.6027713773341707]),
        ("mvarp(1000000000.0 1 2 3, 2)", [None, 2.4999999950000000e17, 0.25, 0.25]),
        ("mstdp(1000000000.0 1 2 3, 2)", [None, 499999999.5, 0.5, 0.5]),
        ("mcorr(1000000000.0 1 2 3 4 5 6, 1.0 3 2 5 4 7 6, 3)",
         [None, None, -0.8660254042174512, 0.6546536707079772, 0.6546536707079772, 0.6546536707079772,
          0.6546536707079772]),
        ("mcovar(1000000000.0 1 2 3, 1.0 2 3 5, 2)", [None, -499999999.5, 0.5, 1.0]),
        ("mbeta(1.0 2 3 5, 1000000000.0 1 2 3, 2)", [None, -1.000000001e-9, 1.0, 2.0]),
        ("msum(1000000000.5 0.1 0.2 0.3 0.4, 2)", [None, 1000000000.6, 0.30000000000000004, 0.5, 0.7]),
        ("mavg(1000000000.5 0.1 0.2 0.3 0.4, 2)", [None, 500000000.3, 0.15000000000000002, 0.25, 0.35]),
        ("tmvar(1 2 3 4 5 6, 1000000000.0 1 2 3 4 5, 3)", [None, 4.999999990000000e17, 3.333333326666667e17, 1, 1, 1]),
        ("tmstd(1 2 3 10 11 12, 1000000000.1 1000000000.5 999999999.7 1000000000.2 1000000000.9 1000000000.3, 3)",
         [None, 0.28284269561589215, 0.3999999761581421, None, 0.49497469625437224, 0.37859386977802734]),
        ("tmcorr(1 2 3 4 5 6 7, 1000000000.0 1 2 3 4 5 6, 1.0 3 2 5 4 7 6, 3)",
         [None, -1.0, -0.8660254042174512, 0.6546536707079772, 0.6546536707079772, 0.6546536707079772,
          0.6546536707079772]),
        ("tmsum(1 2 3 4 5, 1000000000.5 0.1 0.2 0.3 0.4, 2)", [1000000000.5, 1000000000.6, 0.30000000000000004, 0.5, 0.7]),
        ("msum2(1000000000.5 0.1 0.2 0.3, 2)", [None, 1.000000001e18, 0.05, 0.13]),
        ("mwsum(1000000000.5 0.1 0.2 0.3, 1.0 1 1 1, 2)", [None, 1000000000.6, 0.3, 0.5]),
        ("mwavg(1000000000.5 0.1 0.2 0.3, 1.0 1 1 1, 2)", [None, 500000000.3, 0.15, 0.25]),
        ("tmwsum(1 2 3 4, 1000000000.5 0.1 0.2 0.3, 1.0 1 1 1, 2)", [1000000000.5, 1000000000.6, 0.3, 0.5]),
        ("cumvar(1000000000.0 1000000001 1000000002 1000000003)", [None, 0.5, 1.0, 1.6666666666666667]),
        ("cumstdp(1000000000000000.0 1000000000000001 1000000000000003)", [0.0, 0.5, 1.247219128924647]),
        ("cumcorr(1000000000.0 1000000001 1000000002, 1.0 3 2)", [None, 1.0, 0.5]),
        ("cumbeta(1.0 3 2, 1000000000.0 1000000001 1000000002)", [None, 2.0, 0.5]),
        ("mskew(1000000000.0 1000000001 1000000005 1000000002, 3)", [None, None, 0.5951700641394972, 0.5280049792181881]),
        ("mvar(1.0 NULL 3 NULL NULL 6, 3, 1)", [None, None, 2.0, None, None, None]),
        ("mstd(5.0 5 5 5, 2)", [None, 0.0, 0.0, 0.0]),
    ],
)
def test_awkward_magnitudes(s, script, expected):
    got = values(s.exec(script))
    assert len(got) == len(expected)
    for g, e in zip(got, expected):
        if e is None:
            assert g is None, (got, expected)
        else:
            assert g is not None and math.isclose(g, e, rel_tol=1e-7, abs_tol=1e-12), (got, expected)


def random_series(rng, n, kind):
    if kind == "plain":
        x = rng.normal(0, 1, n)
    elif kind == "near1e9":
        x = 1e9 + rng.normal(0, 1, n)
    elif kind == "near1e15":
        x = 1e15 + np.round(rng.normal(0, 64, n))
    elif kind == "outliers":
        x = rng.normal(0, 1, n)
        x[rng.random(n) < 0.05] = 1e12
    else:
        raise ValueError(kind)
    x[rng.random(n) < 0.1] = np.nan
    return x


def two_pass(x, y, w, fn):
    """Per-window oracle over the pairs present, in extended precision."""
    out = np.full(len(x), np.nan)
    for i in range(len(x)):
        a = x[max(0, i - w + 1): i + 1]
        b = y[max(0, i - w + 1): i + 1]
        ok = ~(np.isnan(a) | np.isnan(b))
        if fn in ("sum", "avg"):
            if ok.any():
                out[i] = math.fsum(a[ok]) / (ok.sum() if fn == "avg" else 1)
            continue
        a, b = a[ok].astype(np.longdouble), b[ok].astype(np.longdouble)
        if len(a) < (1 if fn in ("varp", "stdp") else 2):
            continue
        ma, mb = a.mean(), b.mean()
        sab, saa, sbb = ((a - ma) * (b - mb)).sum(), ((a - ma) ** 2).sum(), ((b - mb) ** 2).sum()
        k = len(a)
        out[i] = {
            "var": lambda: saa / (k - 1),
            "std": lambda: np.sqrt(saa / (k - 1)),
            "varp": lambda: saa / k,
            "stdp": lambda: np.sqrt(saa / k),
            "covar": lambda: sab / (k - 1),
            "corr": lambda: sab / np.sqrt(saa * sbb) if saa > 0 and sbb > 0 else np.nan,
        }[fn]()
    return out.astype(float)


def close(got, want, rtol, atol=0.0):
    both = ~np.isnan(want)
    assert np.array_equal(np.isnan(got), ~both), "nulls differ"
    assert np.allclose(got[both], want[both], rtol=rtol, atol=atol)


PANDAS = {
    "mvar": lambda r: r.var(),
    "mstd": lambda r: r.std(),
    "mvarp": lambda r: r.var(ddof=0),
    "mstdp": lambda r: r.std(ddof=0),
    "msum": lambda r: r.sum(),
    "mavg": lambda r: r.mean(),
}

# How close pandas' own rolling windows come to the exact answer (absolute):
# its running sums keep the rounding of large values that left the window, and
# near 1e15 they lose the spread altogether.
PANDAS_ATOL = {"plain": 1e-7, "near1e9": 1e-2, "near1e15": None, "outliers": 1e-3}


@pytest.mark.parametrize("kind", ["plain", "near1e9", "near1e15", "outliers"])
@pytest.mark.parametrize("fn", ["mvar", "mstd", "mvarp", "mstdp", "msum", "mavg"])
@pytest.mark.parametrize("window", [3, 20])
def test_unary_moving_statistics_agree_with_pandas(s, kind, fn, window):
    rng = np.random.default_rng(sum(map(ord, kind + fn)) + window)
    x = random_series(rng, 600, kind)
    got = s.exec(f"{fn}(x, {window}, 1)", {"x": x}).to_numpy().astype(float)
    exact = two_pass(x, x, window, fn[1:])
    close(got, exact, rtol=1e-9, atol=1e-15 * np.nanmax(np.abs(x)))
    atol = PANDAS_ATOL[kind]
    if atol is not None:
        want = PANDAS[fn](pd.Series(x).rolling(window, min_periods=1)).to_numpy()
        both = ~np.isnan(exact)
        assert np.allclose(got[both], want[both], rtol=1e-6, atol=atol)


@pytest.mark.parametrize("kind", ["plain", "near1e9", "near1e15", "outliers"])
@pytest.mark.parametrize("fn", ["mcorr", "mcovar"])
def test_pair_moving_statistics_agree_with_pandas(s, kind, fn):
    rng = np.random.default_rng(sum(map(ord, kind + fn)))
    x = random_series(rng, 500, kind)
    y = 0.5 * x + random_series(rng, 500, "plain")
    got = s.exec(f"{fn}(x, y, 20, 2)", {"x": x, "y": y}).to_numpy().astype(float)
    exact = two_pass(x, y, 20, fn[1:])
    close(got, exact, rtol=1e-8, atol=1e-12)
    atol = PANDAS_ATOL[kind]
    if atol is not None:
        ok = ~(np.isnan(x) | np.isnan(y))
        rx, ry = pd.Series(x).where(ok), pd.Series(y).where(ok)
        r = rx.rolling(20, min_periods=2)
        want = (r.corr(ry) if fn == "mcorr" else r.cov(ry)).to_numpy()
        both = ~np.isnan(exact) & ~np.isnan(want)
        assert np.allclose(got[both], want[both], rtol=1e-6, atol=atol)


@pytest.mark.parametrize("fn", ["mskew", "mkurtosis"])
@pytest.mark.parametrize("kind", ["plain", "near1e9", "outliers"])
def test_shape_statistics_agree_with_scipy(s, fn, kind):
    from scipy import stats
    rng = np.random.default_rng(sum(map(ord, kind + fn)))
    x = random_series(rng, 300, kind)
    got = s.exec(f"{fn}(x, 10, 1)", {"x": x}).to_numpy().astype(float)
    want = np.full(len(x), np.nan)
    for i in range(len(x)):
        w = x[max(0, i - 9): i + 1]
        w = w[~np.isnan(w)].astype(np.longdouble)
        if len(w) and ((w - w.mean()) ** 2).sum() > 0:
            w = (w - w.mean()).astype(float)
            want[i] = stats.skew(w) if fn == "mskew" else stats.kurtosis(w, fisher=False)
    both = ~np.isnan(want) & ~np.isnan(got)
    assert both.sum() > len(x) // 2
    assert np.allclose(got[both], want[both], rtol=1e-6, atol=1e-9)


def test_mbeta_is_the_slope_of_y_on_x(s):
    rng = np.random.default_rng(7)
    x = random_series(rng, 300, "near1e9")
    y = 3.0 * x + rng.normal(0, 1, 300)
    got = s.exec("mbeta(y, x, 10)", {"x": x, "y": y}).to_numpy().astype(float)
    want = two_pass(x, y, 10, "covar") / two_pass(x, x, 10, "var")
    want[:9] = np.nan
    close(got, want, rtol=1e-9)


@pytest.mark.parametrize("fn", ["tmvar", "tmstd", "tmsum", "tmavg"])
def test_time_moving_statistics_agree_with_pandas_time_rolling(s, fn):
    rng = np.random.default_rng(11)
    n = 400
    t = np.cumsum(rng.integers(1, 4, n)).astype(np.int64)
    x = random_series(rng, n, "near1e9")
    got = s.exec(f"{fn}(t, x, 10)", {"t": t, "x": x}).to_numpy().astype(float)
    idx = pd.to_datetime(t, unit="s")
    r = pd.Series(x, index=idx).rolling("10s", min_periods=1)
    want = {"tmvar": r.var, "tmstd": r.std, "tmsum": r.sum, "tmavg": r.mean}[fn]().to_numpy()
    present = pd.Series(~np.isnan(x), index=idx).rolling("10s", min_periods=1).sum().to_numpy()
    want = np.where(present > (1 if fn in ("tmvar", "tmstd") else 0), want, np.nan)
    close(got, want, rtol=1e-4)


@pytest.mark.parametrize(
    "script, message",
    [
        ("mstd(1 2 3, 0)", "window"),
        ("mstd(1 2 3, 2, 3)", "minPeriods"),
        ("mcorr(1 2 3, 1 2, 2)", "same length"),
        ("mvar(`a`b, 2)", "numeric"),
        ("tmvar(3 2 1, 1.0 2 3, 2)", "ascending"),
    ],
)
def test_window_argument_errors(s, script, message):
    with pytest.raises(Exception, match=message):
        s.exec(script)


def test_reactive_moving_statistics_match_the_query_forms(s):
    rng = np.random.default_rng(21)
    n = 400
    sym = rng.choice(["a", "b", "c"], n).astype(object)
    price = random_series(rng, n, "outliers") + 1e9
    s.exec("dummy = table(1:0, `sym`price, [SYMBOL, DOUBLE]); "
           "rout = table(1:0, `sym`v`d`m, [SYMBOL, DOUBLE, DOUBLE, DOUBLE]); "
           "re = createReactiveStateEngine('moving_stats_exact', [<mvar(price, 5)>, <mstd(price, 5)>, "
           "<msum(price, 3)>], dummy, rout, `sym)")
    try:
        s.exec("appendMsg(re, table(symbol(sym) as sym, price as price))", {"sym": sym, "price": price})
        got = s.exec("rout").to_pandas()
    finally:
        s.exec("dropStreamEngine('moving_stats_exact')")
    for key in ["a", "b", "c"]:
        x = price[sym == key]
        rows = got[got["sym"] == key]
        want_var = two_pass(x, x, 5, "var")
        want_var[:4] = np.nan
        close(rows["v"].to_numpy(dtype=float), want_var, rtol=1e-9)
        close(rows["d"].to_numpy(dtype=float), np.sqrt(want_var), rtol=1e-9)
        want_sum = two_pass(x, x, 3, "sum")
        want_sum[:2] = np.nan
        close(rows["m"].to_numpy(dtype=float), want_sum, rtol=1e-12)



def _windows(x, window, stat, partial):
    """stat of the values present in each row's last `window` rows; before a
    full window only when partial."""
    out = []
    for i in range(len(x)):
        w = [v for v in x[max(0, i - window + 1): i + 1] if v is not None]
        out.append(stat(w) if w and (partial or i + 1 >= window) else None)
    return out


@pytest.mark.parametrize("call, oracle", [
    ("cumsum(x)", lambda x: _windows(x, len(x), sum, True)),
    ("cummax(x)", lambda x: _windows(x, len(x), max, True)),
    ("msum(x, 3)", lambda x: _windows(x, 3, sum, False)),
    ("mmax(x, 3)", lambda x: _windows(x, 3, max, False)),
    ("tmsum(seq(1, 40), x, 3)", lambda x: _windows(x, 3, sum, True)),
    ("sum(x)", lambda x: sum(v for v in x if v is not None)),
    ("max(x)", lambda x: max(v for v in x if v is not None)),
    ("min(x)", lambda x: min(v for v in x if v is not None)),
])
def test_long_values_near_2_pow_62_stay_exact(s, call, oracle):
    rng = np.random.default_rng(62)
    big = 1 << 62
    # alternating signs keep every partial sum inside LONG
    x = [None if rng.random() < 0.15 else (big - int(rng.integers(0, 1000))) * (-1) ** i + int(rng.integers(0, 7))
         for i in range(40)]
    s.exec("x = [" + ", ".join("NULL" if v is None else str(v) for v in x) + "]")
    want = oracle(x)
    got = s.exec(f"string({call})")
    if isinstance(want, list):
        assert s.exec(f"typestr({call})") == "LONG VECTOR"
        got = [None if g == "" else int(g) for g in got.to_list()]
    else:
        got = int(str(got))
    assert got == want


HUGE = [1.7e308, 1.7e308, 1.0, 2.0, 4.0, 1.0, 3.0]
PAIRED = [1.0, 2.0, 5.0, 1.0, 2.0, 2.0, 3.0]


def _moments(w):
    w = np.array(w, dtype=np.longdouble)
    d = w - w.mean()
    m2, m3, m4 = (d ** 2).mean(), (d ** 3).mean(), (d ** 4).mean()
    return len(w), m2, m3, m4


def _cov(a, b):
    a, b = np.array(a), np.array(b)
    return float(((a - a.mean()) * (b - b.mean())).sum() / (len(a) - 1))


WINDOW_ORACLES = {
    "msum": lambda a, b: sum(a),
    "mavg": lambda a, b: sum(a) / len(a),
    "msum2": lambda a, b: sum(v * v for v in a),
    "mvar": lambda a, b: (lambda n, m2, *_: float(m2 * n / (n - 1)))(*_moments(a)),
    "mstd": lambda a, b: (lambda n, m2, *_: float(np.sqrt(m2 * n / (n - 1))))(*_moments(a)),
    "mvarp": lambda a, b: float(_moments(a)[1]),
    "mstdp": lambda a, b: float(np.sqrt(_moments(a)[1])),
    "mskew": lambda a, b: (lambda n, m2, m3, m4: float(m3 / m2 ** 1.5))(*_moments(a)),
    "mkurtosis": lambda a, b: (lambda n, m2, m3, m4: float(m4 / m2 ** 2))(*_moments(a)),
    "mcovar": lambda a, b: _cov(a, b),
    "mcorr": lambda a, b: _cov(a, b) / np.sqrt(_cov(a, a) * _cov(b, b)),
    "mbeta": lambda a, b: _cov(a, b) / _cov(b, b),
    "mwsum": lambda a, b: sum(x * y for x, y in zip(a, b)),
    "mwavg": lambda a, b: sum(x * y for x, y in zip(a, b)) / sum(b),
}


@pytest.mark.parametrize("fn", sorted(WINDOW_ORACLES))
@pytest.mark.parametrize("form", ["vector", "context by", "time window"])
def test_an_overflow_leaves_with_its_window(s, fn, form):
    """Values whose sums overflow poison no window after they left it."""
    pair = fn in ("mcovar", "mcorr", "mbeta", "mwsum", "mwavg")
    args = "x, y" if pair else "x"
    call = {"vector": f"{fn}({args}, 3)", "context by": f"{fn}({args}, 3)",
            "time window": f"t{fn}(t, {args}, 3)"}[form]
    x, y = np.array(HUGE), np.array(PAIRED)
    if form == "context by":
        # two keys, each its own run of the series
        got = s.exec(f"select {call} as v from table(g, x, y) context by g",
                     {"g": np.array(["a"] * 7 + ["b"] * 7, dtype=object), "x": np.concatenate([x, x]),
                      "y": np.concatenate([y, y])}).to_pandas()["v"].to_numpy(dtype=float)
        got = got.reshape(2, 7)
        assert np.array_equal(got[0], got[1], equal_nan=True)
        got = got[0]
    else:
        got = s.exec(call, {"x": x, "y": y, "t": np.arange(1, 8, dtype=np.int64)}).to_numpy().astype(float)
    for i in range(4, 7):
        want = WINDOW_ORACLES[fn](list(x[i - 2:i + 1]), list(y[i - 2:i + 1]))
        assert math.isclose(got[i], want, rel_tol=1e-9), (i, got.tolist(), want)


@pytest.mark.parametrize("batch", [1, 3, 7])
def test_reactive_windows_recover_from_an_overflow(s, batch):
    name = f"moving_overflow_{batch}"
    s.exec("dummy = table(1:0, `sym`price, [SYMBOL, DOUBLE]); "
           "rout = table(1:0, `sym`a`b`c`d`e, [SYMBOL, DOUBLE, DOUBLE, DOUBLE, DOUBLE, DOUBLE]); "
           f"re = createReactiveStateEngine('{name}', [<msum(price, 3)>, <mavg(price, 3)>, <mvar(price, 3)>, "
           "<mstd(price, 3)>, <mskew(price, 3)>], dummy, rout, `sym)")
    try:
        for start in range(0, 7, batch):
            part = np.array(HUGE[start:start + batch])
            s.exec("appendMsg(re, table(take(`a, size(p)) as sym, p as price))", {"p": part})
        got = s.exec("rout").to_pandas()
    finally:
        s.exec(f"dropStreamEngine('{name}')")
    for i in range(4, 7):
        w = HUGE[i - 2:i + 1]
        for col, fn in zip("abcde", ["msum", "mavg", "mvar", "mstd", "mskew"]):
            assert math.isclose(got[col][i], WINDOW_ORACLES[fn](w, None), rel_tol=1e-9), (col, i, got[col].tolist())


@pytest.mark.parametrize("batch", [1, 4, 43])
def test_reactive_long_sums_are_exact_as_the_query_forms(s, batch):
    """msum and cumsum of LONG values in the reactive engine: exact LONG sums, null from a cumsum's overflow on."""
    rng = np.random.default_rng(62)
    big = 1 << 62
    a = [None if rng.random() < 0.15 else (big - int(rng.integers(0, 1000))) * (-1) ** i + int(rng.integers(0, 7))
         for i in range(40)]
    b = [(1 << 63) - 1, 7, -10]
    rows = [("a", v) for v in a] + [("b", v) for v in b]
    name = f"long_sums_{batch}"
    s.exec("dummy = table(1:0, `sym`v, [SYMBOL, LONG]); rout = table(1:0, `sym`s3`c, [SYMBOL, LONG, LONG]); "
           f"re = createReactiveStateEngine('{name}', [<msum(v, 3)>, <cumsum(v)>], dummy, rout, `sym)")
    try:
        for start in range(0, len(rows), batch):
            part = rows[start:start + batch]
            s.exec("appendMsg(re, table(symbol(k) as sym, long(v) as v))",
                   {"k": [k for k, _ in part], "v": [v for _, v in part]})
        got = {k: [[None if x == "" else int(x) for x in s.exec(f"exec string({c}) from rout where sym == `{k}").to_list()]
                   for c in ("s3", "c")] for k in ("a", "b")}
    finally:
        s.exec(f"dropStreamEngine('{name}')")
    assert got["a"] == [_windows(a, 3, sum, False), _windows(a, len(a), sum, True)]
    assert got["b"] == [[None, None, (1 << 63) - 4], [(1 << 63) - 1, None, None]]
