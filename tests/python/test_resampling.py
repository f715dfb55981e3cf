"""resample, asFreq and transFreq against pandas' resample, asfreq and
floor/ceil of timestamps, on random tables with nulls and fixed seeds."""
import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m


@pytest.fixture(scope="module")
def s():
    m.pn_init([])
    return m.Session()


START = np.datetime64("2024-03-01T09:30:00", "ms")


def frame(seed, n=600, unique=False):
    rng = np.random.default_rng(seed)
    steps = rng.integers(1 if unique else 0, 40_000, n)  # milliseconds, gaps longer than a bucket included
    steps[rng.random(n) < 0.02] = 3_600_000
    ts = (START + np.cumsum(steps).astype("timedelta64[ms]")).astype("datetime64[ms]")
    x = 1e9 + rng.normal(0, 1, n)
    x[rng.random(n) < 0.15] = np.nan
    q = rng.integers(-1000, 1000, n).astype(np.int64)
    return pd.DataFrame({"ts": ts, "x": x, "q": q})


def floats(v):
    return np.array([np.nan if e is None else e for e in np.asarray(v, dtype=object)], dtype=float)


def same(got, want, rtol=1e-12):
    got, want = floats(got), floats(want)
    np.testing.assert_array_equal(np.isnan(got), np.isnan(want))
    both = ~np.isnan(got)
    np.testing.assert_allclose(got[both], want[both], rtol=rtol)


def put(s, df):
    s.exec("t = table(ts, x)", {"ts": df.ts.to_numpy(), "x": df.x.to_numpy()})


@pytest.mark.parametrize(
    "func, agg",
    [("avg", "mean"), ("sum", "sum"), ("max", "max"), ("min", "min"), ("count", "count"), ("std", "std")],
)
@pytest.mark.parametrize("rule, pandas_rule", [("90s", "90s"), ("5m", "5min"), ("1H", "1h")])
@pytest.mark.parametrize("closed, label", [("left", "left"), ("right", "right"), ("right", "left")])
def test_resample_agrees_with_pandas(s, func, agg, rule, pandas_rule, closed, label):
    df = frame(1)
    put(s, df)
    got = s.exec(f'resample(t, {rule}, {func}, "{closed}", "{label}")').to_pandas()
    r = df.set_index("ts").x.resample(pandas_rule, closed=closed, label=label)
    # an aggregate of an empty bucket is null here, as every aggregate of nothing is
    want = r.sum(min_count=1) if agg == "sum" else getattr(r, agg)()
    np.testing.assert_array_equal(got.ts.to_numpy().astype("datetime64[ms]"), want.index.to_numpy())
    same(got.x, want.to_numpy(), rtol=1e-12 if agg != "std" else 1e-6)


def test_resample_of_day_rules_counts_from_the_first_day(s):
    rng = np.random.default_rng(2)
    days = np.sort(rng.choice(np.arange(np.datetime64("2024-01-03"), np.datetime64("2024-04-01")), 50))
    x = rng.normal(0, 1, 50)
    s.exec("t = table(d, x)", {"d": days.astype("datetime64[D]"), "x": x})
    got = s.exec("resample(t, 3d, sum)").to_pandas()
    want = pd.Series(x, index=pd.DatetimeIndex(days)).resample("3D").sum(min_count=1)
    np.testing.assert_array_equal(got.d.to_numpy().astype("datetime64[D]"), want.index.to_numpy().astype("datetime64[D]"))
    same(got.x, want.to_numpy())


@pytest.mark.parametrize("method, pandas_method", [(None, None), ("ffill", "ffill"), ("pad", "ffill"),
                                                   ("bfill", "bfill"), ("backfill", "bfill")])
@pytest.mark.parametrize("rule, pandas_rule", [("7s", "7s"), ("1m", "1min")])
def test_as_freq_agrees_with_pandas(s, method, pandas_method, rule, pandas_rule):
    df = frame(3, n=300, unique=True)
    df.loc[df.index[::5], "ts"] = df.ts.iloc[0] + pd.to_timedelta(np.arange(0, 300, 5) * 7, unit="s")
    df = df.sort_values("ts").drop_duplicates("ts")
    put(s, df)
    text = f'asFreq(t, {rule}, "{method}")' if method else f"asFreq(t, {rule})"
    got = s.exec(text).to_pandas()
    want = df.set_index("ts").x.asfreq(pandas_rule, method=pandas_method)
    np.testing.assert_array_equal(got.ts.to_numpy().astype("datetime64[ms]"), want.index.to_numpy())
    same(got.x, want.to_numpy())


@pytest.mark.parametrize("rule, pandas_rule", [("90s", "90s"), ("15m", "15min")])
@pytest.mark.parametrize("closed, label", [("left", "left"), ("right", "right"), ("left", "right")])
def test_trans_freq_labels_each_time_as_resample_does(s, rule, pandas_rule, closed, label):
    df = frame(4, n=300)
    ts = df.ts.to_numpy().copy()
    ts[::37] = np.datetime64("NaT")
    got = s.exec(f'transFreq(ts, {rule}, "{closed}", "{label}")', {"ts": ts}).to_numpy()
    idx = pd.DatetimeIndex(ts)
    want = idx.ceil(pandas_rule) if closed == "right" else idx.floor(pandas_rule)
    step = pd.Timedelta(pandas_rule)
    if closed == "right" and label == "left":
        want = want - step
    if closed == "left" and label == "right":
        want = want + step
    np.testing.assert_array_equal(pd.DatetimeIndex(got).to_numpy().astype("datetime64[ms]"),
                                  want.to_numpy().astype("datetime64[ms]"))


@pytest.mark.parametrize(
    "script, message",
    [
        ("resample(1 2 3, 2, sum)", "table"),
        ("resample(table(`a`b as s, 1 2 as x), 2, sum)", "temporal or integral"),
        ("resample(table(1 2 as t, 1 2 as x), 0, sum)", "rule must be positive"),
        ("resample(table(1 2 as t, 1 2 as x), 2, 3)", "func must be a function"),
        ("resample(table(1 2 as t, 1 2 as x), 2, sum, \"middle\")", "closed must be 'left' or 'right'"),
        ("resample(table(1 2 as t, 1 2 as x), 2, sum, \"left\", \"up\")", "label must be 'left' or 'right'"),
        ("resample(table(0 4000000000000 as t, 1 2 as x), 1, sum)", "too fine"),
        ("asFreq(table(2 1 as t, 1 2 as x), 1)", "strictly ascending"),
        ("asFreq(table(1 1 as t, 1 2 as x), 1)", "strictly ascending"),
        ("asFreq(table(1 NULL as t, 1 2 as x), 1)", "nulls"),
        ("asFreq(table(1 2 as t, 1 2 as x), 1, \"nearest\")", "method"),
        ("transFreq(1.5 2.5, 1)", "temporal or integral"),
        ("transFreq(2024.01M 2024.02M, 1d)", "unit"),
    ],
)
def test_errors_name_the_bad_argument(s, script, message):
    with pytest.raises(Exception, match=message):
        s.exec(script)


def test_integral_times_and_empty_tables(s):
    got = s.exec("resample(table(1 2 5 9 as t, 1.0 NULL 3 4 as x), 4, sum)").to_pandas()
    assert got.t.tolist() == [0, 4, 8]
    assert got.x.tolist() == [1.0, 3.0, 4.0]
    assert len(s.exec("resample(table(take(2024.01.01T00:00:00, 0) as t, take(1.0, 0) as x), 1m, sum)").to_pandas()) == 0
    assert len(s.exec("asFreq(table(take(2024.01.01T00:00:00, 0) as t, take(1.0, 0) as x), 1m)").to_pandas()) == 0
