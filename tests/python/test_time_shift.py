"""tmove and tmoving against pandas: merge_asof for the value time-shifted by
the window, time-offset rolling windows for a function over each window, on
random data with nulls and fixed seeds."""
import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m


@pytest.fixture(scope="module")
def s():
    m.pn_init([])
    return m.Session()


def series(seed, n=500, repeats=True):
    rng = np.random.default_rng(seed)
    t = np.cumsum(rng.integers(0 if repeats else 1, 4, n)).astype(np.int64)
    x = 1e9 + rng.normal(0, 1, n)
    x[rng.random(n) < 0.15] = np.nan
    return t, x


def floats(v):
    return np.array([np.nan if e is None else e for e in np.asarray(v, dtype=object)], dtype=float)


@pytest.mark.parametrize("seed, window", [(1, 1), (2, 5), (3, 17), (4, 10_000)])
def test_tmove_is_a_backward_asof_lookup_at_t_minus_window(s, seed, window):
    t, x = series(seed)
    got = floats(s.exec(f"tmove(t, x, {window})", {"t": t, "x": x}).to_numpy())
    left = pd.DataFrame({"key": t - window, "row": np.arange(len(t))})
    right = pd.DataFrame({"key": t, "x": x})
    want = pd.merge_asof(left, right, on="key", direction="backward")["x"].to_numpy()
    np.testing.assert_array_equal(np.isnan(got), np.isnan(want))
    np.testing.assert_array_equal(got[~np.isnan(got)], want[~np.isnan(want)])


def test_tmove_on_timestamps_with_a_duration(s):
    t, x = series(5, 300)
    stamps = (np.datetime64("2024-03-01T09:30:00", "ms") + t * np.timedelta64(1, "s")).astype("datetime64[ms]")
    got = floats(s.exec("tmove(t, x, 7s)", {"t": stamps, "x": x}).to_numpy())
    want = pd.merge_asof(pd.DataFrame({"k": stamps - np.timedelta64(7, "s")}),
                         pd.DataFrame({"k": stamps, "x": x}), on="k")["x"].to_numpy()
    np.testing.assert_array_equal(np.isnan(got), np.isnan(want))
    np.testing.assert_array_equal(got[~np.isnan(got)], want[~np.isnan(want)])


@pytest.mark.parametrize(
    "func, pandas_agg",
    [
        ("sum", "sum"),
        ("avg", "mean"),
        ("max", "max"),
        ("min", "min"),
        ("std", "std"),
        ("count", "count"),
    ],
)
@pytest.mark.parametrize("seed, window", [(6, 3), (7, 12)])
def test_tmoving_agrees_with_time_offset_rolling(s, func, pandas_agg, seed, window):
    t, x = series(seed)
    got = floats(s.exec(f"tmoving({func}, t, x, {window})", {"t": t, "x": x}).to_numpy())
    idx = pd.to_datetime(t, unit="s")
    r = pd.Series(x, index=idx).rolling(f"{window}s", min_periods=1 if func != "count" else 0)
    if func == "std":  # two-pass per window: the online rolling std drifts near 1e9
        want = r.apply(lambda w: np.std(w[~np.isnan(w)], ddof=1) if (~np.isnan(w)).sum() > 1 else np.nan,
                       raw=True).to_numpy()
    else:
        want = getattr(r, pandas_agg)().to_numpy()
    np.testing.assert_array_equal(np.isnan(got), np.isnan(want))
    both = ~np.isnan(got)
    np.testing.assert_allclose(got[both], want[both], rtol=1e-9)


def test_tmoving_passes_each_window_with_its_nulls_to_a_script_function(s):
    t, x = series(8, 200)
    got = floats(s.exec("tmoving(v -> v[size(v) - 1], t, x, 4)", {"t": t, "x": x}).to_numpy())
    np.testing.assert_array_equal(np.isnan(got), np.isnan(x))
    np.testing.assert_array_equal(got[~np.isnan(got)], x[~np.isnan(x)])


@pytest.mark.parametrize(
    "script, message",
    [
        ("tmove(2 1, 1 2, 1)", "ascending"),
        ("tmove(1 2 3, 1 2, 1)", "one length"),
        ("tmove(1 2 3, 1 2 3, -1)", "positive"),
        ("tmoving(1, 1 2, 1 2, 1)", "function"),
        ("tmoving(sum, 1 2, 1 2 3, 1)", "one length"),
    ],
)
def test_errors_name_the_bad_argument(s, script, message):
    with pytest.raises(Exception, match=message):
        s.exec(script)


@pytest.mark.parametrize("func, agg", [("sum", "sum"), ("avg", "mean"), ("max", "max"), ("count", "count")])
@pytest.mark.parametrize("seed, width", [(9, 4), (10, 15)])
def test_twindow_agrees_with_closed_time_rolling_both_ways(s, func, agg, seed, width):
    # distinct times: the window holds every row of a time, pandas only those up to the row
    t, x = series(seed, repeats=False)
    idx = pd.to_datetime(t, unit="s")
    back = getattr(pd.Series(x, index=idx).rolling(f"{width}s", closed="both", min_periods=0), agg)().to_numpy()
    # the forward window [t, t + w] is a backward one on the reversed, negated times
    ridx = pd.to_datetime(t.max() - t[::-1], unit="s")
    fwd = getattr(pd.Series(x[::-1], index=ridx).rolling(f"{width}s", closed="both", min_periods=0), agg)()
    fwd = fwd.to_numpy()[::-1]
    for text, want in ((f"-{width}:0", back), (f"0:{width}", fwd)):
        got = floats(s.exec(f"twindow({func}, x, t, {text})", {"t": t, "x": x}).to_numpy())
        if agg == "sum":  # a sum of nulls only is null
            counts = floats(s.exec(f"twindow(count, x, t, {text})", {"t": t, "x": x}).to_numpy())
            want = np.where(counts > 0, want, np.nan)
        np.testing.assert_array_equal(np.isnan(got), np.isnan(want))
        both = ~np.isnan(got)
        np.testing.assert_allclose(got[both], want[both], rtol=1e-12)


@pytest.mark.parametrize("func, agg", [("sum", "sum"), ("avg", "mean"), ("min", "min"), ("count", "count")])
@pytest.mark.parametrize("lo, hi", [(-4, 0), (0, 6), (-3, 3), (-20, -5)])
def test_window_agrees_with_pandas_over_each_row_range(s, func, agg, lo, hi):
    _, x = series(11, 300)
    got = floats(s.exec(f"window({func}, x, {lo}:{hi})", {"x": x}).to_numpy())
    n = len(x)
    want = np.full(n, np.nan)
    for i in range(n):
        part = pd.Series(x[max(0, i + lo):max(0, min(n, i + hi + 1))])
        if len(part) and (agg == "count" or part.notna().any()):  # nulls only, or no row: null
            want[i] = getattr(part, agg)()
    np.testing.assert_array_equal(np.isnan(got), np.isnan(want))
    both = ~np.isnan(got)
    np.testing.assert_allclose(got[both], want[both], rtol=1e-12)
