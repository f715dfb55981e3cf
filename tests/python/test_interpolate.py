"""interpolate against pandas' Series.interpolate, ffill and bfill on random
series with runs of nulls at the ends and inside, fixed seeds."""
import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m


@pytest.fixture(scope="module")
def s():
    m.pn_init([])
    return m.Session()


def gappy(seed, n=400):
    rng = np.random.default_rng(seed)
    x = rng.normal(0, 1, n) * 10.0 ** rng.integers(-3, 9, n)
    x[rng.random(n) < 0.35] = np.nan  # runs of every length
    x[:3] = np.nan
    x[-4:] = np.nan
    return x


def run(s, x, *args):
    text = ", ".join(["x"] + ["NULL" if a is None else repr(a) if isinstance(a, int) else f'"{a}"' for a in args])
    got = s.exec(f"interpolate({text})", {"x": x}).to_numpy()
    return np.array([np.nan if e is None else e for e in np.asarray(got, dtype=object)], dtype=float)


def same(got, want):
    np.testing.assert_array_equal(np.isnan(got), np.isnan(want))
    both = ~np.isnan(got)
    np.testing.assert_allclose(got[both], want[both], rtol=1e-12)


@pytest.mark.parametrize("seed", [1, 2])
@pytest.mark.parametrize("limit", [None, 1, 3])
@pytest.mark.parametrize("direction", ["forward", "backward", "both"])
@pytest.mark.parametrize("area", [None, "inside", "outside"])
def test_linear_agrees_with_pandas(s, seed, limit, direction, area):
    x = gappy(seed)
    got = run(s, x, "linear", limit, direction, area)
    want = pd.Series(x).interpolate("linear", limit=limit, limit_direction=direction, limit_area=area).to_numpy()
    same(got, want)


@pytest.mark.parametrize("limit", [None, 2])
@pytest.mark.parametrize("area", [None, "inside", "outside"])
def test_nearest_agrees_with_pandas(s, limit, area):
    x = gappy(3)
    got = run(s, x, "nearest", limit, "forward", area)
    want = pd.Series(x).interpolate("nearest", limit=limit, limit_area=area).to_numpy()
    same(got, want)


@pytest.mark.parametrize(
    "method, oracle",
    [("pad", "ffill"), ("ffill", "ffill"), ("bfill", "bfill"), ("backfill", "bfill")],
)
@pytest.mark.parametrize("limit", [None, 1, 4])
@pytest.mark.parametrize("area", [None, "inside", "outside"])
def test_pad_and_backfill_agree_with_ffill_and_bfill(s, method, oracle, limit, area):
    x = gappy(4)
    direction = "forward" if oracle == "ffill" else "backward"
    got = run(s, x, method, limit, direction, area)
    want = getattr(pd.Series(x), oracle)(limit=limit, limit_area=area).to_numpy()
    same(got, want)


def test_integers_come_back_as_doubles_with_present_values_unchanged(s):
    x = np.array([3, 0, 0, 9, 12], dtype=np.int32)
    got = s.exec("interpolate(x)", {"x": x}).to_numpy()
    assert list(got) == [3.0, 0.0, 0.0, 9.0, 12.0]
    assert list(s.exec("interpolate(3 NULL NULL 9)").to_numpy()) == [3.0, 5.0, 7.0, 9.0]
