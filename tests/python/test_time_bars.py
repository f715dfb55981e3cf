"""dailyAlignedBar, sessionWindow, volumeBar, interval, rolling and crossStat
against pandas and plain-Python oracles on random data with nulls (fixed seeds)."""
import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m


@pytest.fixture(scope="module")
def s():
    m.pn_init([])
    return m.Session()


def floats(v):
    return np.array([np.nan if e is None else e for e in np.asarray(v, dtype=object)], dtype=float)


def same(got, want, rtol=1e-12):
    got, want = floats(got), floats(want)
    np.testing.assert_array_equal(np.isnan(got), np.isnan(want))
    both = ~np.isnan(got)
    np.testing.assert_allclose(got[both], want[both], rtol=rtol)


def times(seed, n=800, start="2024-03-01T00:00:00", step_ms=200_000):
    rng = np.random.default_rng(seed)
    steps = rng.integers(0, step_ms, n)
    t = (np.datetime64(start, "ms") + np.cumsum(steps).astype("timedelta64[ms]")).astype("datetime64[ms]")
    return t


NS_DAY = 86_400 * 10**9


def aligned_bar_oracle(t, starts, ends, width, merge):
    """Each time's bar start: the session holding it (today's, or one that began yesterday
    and crosses midnight), then whole bars of width from the session's start."""
    out = []
    for x in t.astype("datetime64[ns]").astype(np.int64):
        day, bar = x // NS_DAY, None
        for d in (day, day - 1):
            for s0, e0 in zip(starts, ends):
                e0 = e0 if e0 > s0 else e0 + NS_DAY
                s, e = d * NS_DAY + s0, d * NS_DAY + e0
                if s <= x < e or (merge and x == e):
                    into = x - s - (1 if merge and x == e and x > s else 0)
                    bar = s + into // width * width
                    break
            if bar is not None:
                break
        out.append(np.datetime64(int(bar), "ns") if bar is not None else np.datetime64("NaT"))
    return np.array(out, dtype="datetime64[ns]")


def tod(text):
    h, mi, *sec = map(int, text.split(":"))
    return ((h * 60 + mi) * 60 + (sec[0] if sec else 0)) * 10**9


@pytest.mark.parametrize(
    "starts, ends, n, width_ns, merge",
    [
        (["09:30:00"], ["15:00:00"], "30m", 30 * 60 * 10**9, False),
        (["09:30:00", "13:00:00"], ["11:30:00", "15:00:00"], "7m", 7 * 60 * 10**9, False),
        (["09:30:00", "13:00:00"], ["11:30:00", "15:00:00"], "7m", 7 * 60 * 10**9, True),
        (["21:00:00", "09:00:00"], ["02:30:00", "15:00:00"], "1H", 3600 * 10**9, False),  # a night session
        (["08:45:00", "21:00:00"], None, "45m", 45 * 60 * 10**9, False),  # sessions until the next starts
    ],
)
def test_daily_aligned_bar_against_session_arithmetic(s, starts, ends, n, width_ns, merge):
    t = times(3, n=1500, step_ms=120_000)
    if ends is not None and merge:
        # times exactly on a session's end
        t[::97] = (t[::97].astype("datetime64[D]") + np.timedelta64(15, "h")).astype("datetime64[ms]")
        t.sort()
    sx = " ".join(x for x in starts)
    script = f"dailyAlignedBar(t, {'[' + ','.join(starts) + ']'}, {n}"
    if ends is not None:
        script += f", {'[' + ','.join(ends) + ']'}, {'true' if merge else 'false'}"
    got = s.exec(script + ")", {"t": t}).to_numpy().astype("datetime64[ns]")
    st = [tod(x) for x in starts]
    en = [tod(x) for x in ends] if ends is not None else [st[(k + 1) % len(st)] for k in range(len(st))]
    want = aligned_bar_oracle(t, st, en, width_ns, merge)
    np.testing.assert_array_equal(got, want)
    assert sx


@pytest.mark.parametrize(
    "script, expected",
    [
        # a time outside every session has no bar; nulls stay null
        ("dailyAlignedBar([09:29:59, 09:30:00, 09:44:59, NULL, 11:30:00], 09:30:00, 15m, 11:30:00)",
         [None, "09:30:00", "09:30:00", None, None]),
        ("dailyAlignedBar([09:29:59, 09:30:00, 09:44:59, NULL, 11:30:00], 09:30:00, 15m, 11:30:00, true)",
         [None, "09:30:00", "09:30:00", None, "11:15:00"]),
        ("dailyAlignedBar(2024.01.02T00:10:00 2024.01.02T21:05:00, 21:00:00, 30m, 02:30:00)",
         ["2024-01-02T00:00:00", "2024-01-02T21:00:00"]),
    ],
)
def test_daily_aligned_bar_cases(s, script, expected):
    got = s.exec(script).to_list()
    assert [None if g is None else str(g).replace(" ", "T") for g in got] == expected


@pytest.mark.parametrize(
    "script, message",
    [
        ("dailyAlignedBar(1 2 3, 09:30:00, 30m)", "X must be"),
        ("dailyAlignedBar([09:31:00], 2024.01.01, 30m)", "timeOffset"),
        ("dailyAlignedBar([09:31:00], 09:30:00, 0)", "n must be positive"),
        ("dailyAlignedBar([09:31:00], 09:30:00 13:00:00, 30m, 11:30:00)", "timeEnd must have as many"),
        ("dailyAlignedBar([09:31:00], 09:30:00, 30m, NULL, true)", "mergeSessionEnd needs timeEnd"),
        ("dailyAlignedBar([09:31:00], 09:30:00 09:30:00, 30m)", "distinct"),
    ],
)
def test_daily_aligned_bar_errors(s, script, message):
    with pytest.raises(Exception, match=message):
        s.exec(script)


@pytest.mark.parametrize("gap_s", [1, 60, 300, 3600])
def test_session_window_against_pandas_gaps(s, gap_s):
    t = times(5, n=1000, step_ms=400_000)
    got = s.exec(f"sessionWindow(t, {gap_s}s)", {"t": t}).to_numpy()
    ts = pd.Series(t)
    new = ts.diff() > pd.Timedelta(seconds=gap_s)
    new.iloc[0] = True
    want = ts.where(new).ffill().to_numpy()
    np.testing.assert_array_equal(got.astype("datetime64[ms]"), want.astype("datetime64[ms]"))


@pytest.mark.parametrize(
    "script, expected",
    [
        ("sessionWindow(1 2 5 NULL 6 20 21, 2)", [1, 1, 5, None, 5, 20, 20]),
        ("sessionWindow(2024.01.01 2024.01.02 2024.01.05, 1d)", ["2024-01-01", "2024-01-01", "2024-01-05"]),
    ],
)
def test_session_window_cases(s, script, expected):
    got = s.exec(script).to_list()
    assert [None if g is None else (g if isinstance(g, int) else str(g)) for g in got] == expected


@pytest.mark.parametrize("script, message", [("sessionWindow(3 2 1, 1)", "ascending"),
                                             ("sessionWindow(1 2 3, 0)", "positive"),
                                             ("sessionWindow(1.0 2.0, 1)", "temporal or integral")])
def test_session_window_errors(s, script, message):
    with pytest.raises(Exception, match=message):
        s.exec(script)


def volume_bar_oracle(v, interval):
    q = np.nan_to_num(v, nan=0.0)
    threshold = interval * q.sum() if interval < 1 else interval
    bar, k, acc, cuts = [], 0, 0.0, [0.0]
    for x in q:
        acc += x
        bar.append(k)
        if acc >= threshold and acc > 0:
            cuts.append(cuts[-1] + acc)
            k, acc = k + 1, 0.0
    if len(cuts) == k + 1:
        cuts.append(float(q.sum()))
    return np.array(bar), np.array(cuts)


@pytest.mark.parametrize("interval", [0.05, 0.3, 1000, 25_000.5])
@pytest.mark.parametrize("integral", [False, True])
def test_volume_bar_cut_points_by_cumulative_volume(s, interval, integral):
    rng = np.random.default_rng(11)
    v = rng.integers(0, 2000, 700).astype(float)
    v[rng.random(700) < 0.1] = np.nan
    if integral:
        v = np.where(np.isnan(v), 0, v).astype(np.int64)
    bar, cuts = volume_bar_oracle(v.astype(float), interval)
    np.testing.assert_array_equal(s.exec(f"volumeBar(v, {interval})", {"v": v}).to_numpy(), bar)
    same(s.exec(f"volumeBar(v, {interval}, 'left')", {"v": v}).to_numpy(), cuts[bar])
    same(s.exec(f"volumeBar(v, {interval}, 'right')", {"v": v}).to_numpy(), cuts[bar + 1])


@pytest.mark.parametrize("script, message", [("volumeBar([1, -2, 3], 2)", "negative"),
                                             ("volumeBar(1 2 3, 0)", "positive"),
                                             ("volumeBar(1 2 3, 2, 'middle')", "label"),
                                             ("volumeBar(`a`b, 2)", "numeric")])
def test_volume_bar_errors(s, script, message):
    with pytest.raises(Exception, match=message):
        s.exec(script)


@pytest.mark.parametrize("rule, pandas_rule", [("90s", "90s"), ("5m", "5min"), ("1H", "1h")])
@pytest.mark.parametrize("closed, label", [("left", "left"), ("right", "right"), ("right", "left")])
def test_interval_labels_agree_with_pandas_buckets(s, rule, pandas_rule, closed, label):
    t = times(7, n=500)
    got = s.exec(f"interval(t, {rule}, 'none', '{closed}', '{label}')", {"t": t}).to_numpy()
    ts = pd.Series(np.ones(len(t)), index=pd.DatetimeIndex(t))
    r = ts.resample(pandas_rule, closed=closed, label=label, origin="epoch")
    want = np.empty(len(t), dtype="datetime64[ns]")
    for lab, idx in r.indices.items():
        want[idx] = np.datetime64(lab)
    np.testing.assert_array_equal(got.astype("datetime64[ns]"), want)


@pytest.mark.parametrize("fill", ["'prev'", "'post'", "'linear'", "'null'", "-1.0", "'none'"])
def test_interval_in_group_by_fills_empty_buckets_as_pandas(s, fill):
    rng = np.random.default_rng(21)
    n = 300
    t = np.sort(np.datetime64("2024-03-01T09:30:00", "s") + rng.integers(0, 4 * 3600, n).astype("timedelta64[s]"))
    sym = rng.choice(["a", "b"], n)
    x = rng.normal(0, 1, n) * 1e6
    s.exec("t = table(ts, sym, x)", {"ts": t, "sym": sym, "x": x})
    got = s.exec(f"select sum(x) as x from t group by sym, interval(ts, 5m, {fill})").to_pandas()
    df = pd.DataFrame({"ts": t, "sym": sym, "x": x})
    parts = []
    for key, g in df.groupby("sym"):
        r = g.set_index("ts").x.resample("5min", origin="epoch").sum(min_count=1)
        empty = r.isna()
        if fill == "'prev'":
            r = r.ffill()
        elif fill == "'post'":
            r = r.bfill()
        elif fill == "'linear'":
            r = r.interpolate()
        elif fill == "-1.0":
            r = r.fillna(-1.0)
        elif fill == "'none'":
            r = r[~empty]
        parts.append(pd.DataFrame({"sym": key, "ts": r.index, "x": r.to_numpy()}))
    want = pd.concat(parts, ignore_index=True)
    assert got.sym.tolist() == want.sym.tolist()
    np.testing.assert_array_equal(got.interval_ts.to_numpy().astype("datetime64[s]"), want.ts.to_numpy().astype("datetime64[s]"))
    same(got.x.to_numpy(), want.x.to_numpy(), rtol=1e-9)


@pytest.mark.parametrize("script, message", [("interval(1 2 3, 2, 'nearest')", "fill"),
                                             ("interval(1 2 3, 0)", "positive"),
                                             ("interval(1 2 3, 2, 'prev', 'middle')", "closed")])
def test_interval_errors(s, script, message):
    with pytest.raises(Exception, match=message):
        s.exec(script)


@pytest.mark.parametrize("func, pandas_func", [("sum", "sum"), ("avg", "mean"), ("max", "max"), ("std", "std")])
@pytest.mark.parametrize("window, step", [(1, 1), (5, 1), (7, 3), (20, 20), (4, 9)])
def test_rolling_agrees_with_pandas_rolling_with_step(s, func, pandas_func, window, step):
    rng = np.random.default_rng(window * 100 + step)
    x = rng.normal(0, 1, 300) * 1e8
    x[rng.random(300) < 0.1] = np.nan
    # the functions skip nulls: pandas with min_periods=1 inside a full window does the same
    want = getattr(pd.Series(x).rolling(window, min_periods=1, step=step), pandas_func)()
    full = want.index >= window - 1
    got = s.exec(f"rolling({func}, x, {window}, {step})", {"x": x}).to_numpy()
    same(got, want[full].to_numpy(), rtol=1e-9)
    filled = s.exec(f"rolling({func}, x, {window}, {step}, -1.0)", {"x": x}).to_numpy()
    same(filled, np.where(full, want.to_numpy(), -1.0), rtol=1e-9)
    t = s.exec(f"rolling({func}, x, {window}, {step}, NULL, true)", {"x": x}).to_pandas()
    np.testing.assert_array_equal(t.offset.to_numpy(), want.index[full].to_numpy())


def test_rolling_over_several_arguments_and_errors(s):
    got = s.exec("rolling(def(a, b) { return sum(a * b) }, [1 2 3 4, 10 20 30 40], 2)").to_list()
    assert got == [50, 130, 250]
    assert s.exec("rolling(sum, 1 2, 5)").to_list() == []
    for script, message in [("rolling(sum, 1 2 3, 0)", "window"), ("rolling(1, 1 2 3, 2)", "function"),
                            ("rolling(sum, [1 2, 1 2 3], 2)", "one length"), ("rolling(sum, 1 2 3, 2, -1)", "step")]:
        with pytest.raises(Exception, match=message):
            s.exec(script)


@pytest.mark.parametrize("seed", [0, 1])
def test_cross_stat_sums_agree_with_numpy(s, seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(0, 1, 500) * 10.0 ** rng.integers(-5, 8, 500)
    y = rng.normal(5, 3, 500)
    x[rng.random(500) < 0.1] = np.nan
    y[rng.random(500) < 0.1] = np.nan
    got = [v.to_python() for v in s.exec("crossStat(x, y)", {"x": x, "y": y}).to_list()]
    ok = ~np.isnan(x) & ~np.isnan(y)
    a, b = x[ok], y[ok]
    assert got[0] == ok.sum()
    np.testing.assert_allclose(np.array(got[1:], dtype=float), [a.sum(), b.sum(), (a * b).sum(), (a * a).sum(), (b * b).sum()], rtol=1e-9)
    # the sums give the covariance
    n, sx, sy, sxy = got[0], got[1], got[2], got[3]
    np.testing.assert_allclose((sxy - sx * sy / n) / (n - 1), np.cov(a, b)[0, 1], rtol=1e-6)


@pytest.mark.parametrize("script", ["crossStat([1.0, NULL], [NULL, 2.0])", "crossStat(1, array(INT, 0))",
                                    "crossStat(array(INT, 0), 1)", "crossStat(2.5, array(DOUBLE, 0))",
                                    "crossStat(array(DOUBLE, 0), array(INT, 0))", "crossStat(NULL, 1 2)"])
def test_cross_stat_of_nothing(s, script):
    got = [v.to_python() for v in s.exec(script).to_list()]
    assert got == [0, None, None, None, None, None]


@pytest.mark.parametrize("script, want", [("crossStat(2, 1 3)", [2, 4.0, 4.0, 8.0, 8.0, 10.0]),
                                          ("crossStat(1 3, 2)", [2, 4.0, 4.0, 8.0, 10.0, 8.0]),
                                          ("crossStat(2, 3)", [1, 2.0, 3.0, 6.0, 4.0, 9.0])])
def test_cross_stat_pairs_a_scalar_with_every_row(s, script, want):
    assert [v.to_python() for v in s.exec(script).to_list()] == want


def test_cross_stat_errors(s):
    with pytest.raises(Exception, match="one length"):
        s.exec("crossStat(1 2 3, 1 2)")
