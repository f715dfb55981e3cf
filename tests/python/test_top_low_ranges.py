"""How far back a value stays the top or the bottom, over the whole series,
moving windows and time windows, against a backward scan on random data with
nulls and ties."""
import math

import numpy as np
import pytest

import _ziraduzuz as m


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


def values(v):
    return [None if x is None or (isinstance(x, float) and math.isnan(x)) else x for x in v.to_list()]


def random_series(seed, n=300, null_share=0.3):
    rng = np.random.default_rng(seed)
    x = np.round(rng.normal(0, 1e6, n), -5)  # ties on purpose
    x[rng.random(n) < null_share] = np.nan
    return x


def present(v):
    return not math.isnan(v)


def range_oracle(x, top):
    out = []
    for i, v in enumerate(x):
        if not present(v):
            out.append(None)
            continue
        k = 0
        for j in range(i - 1, -1, -1):
            if not present(x[j]) or (x[j] > v if top else x[j] < v):
                break
            k += 1
        out.append(k)
    return out


@pytest.mark.parametrize("top", [True, False])
@pytest.mark.parametrize("seed", [11, 12])
def test_ranges_against_backward_scan(top, seed):
    x = random_series(seed, null_share=0.05)
    name = "Top" if top else "Low"
    full = range_oracle(x, top)
    assert values(getattr(m, "_" + name.lower() + "Range")(x)) == full
    w = 9
    moving = [None if i + 1 < w or r is None else min(r, w - 1) for i, r in enumerate(full)]
    assert values(getattr(m, "_m" + name + "Range")(x, w)) == moving
    t = np.cumsum(np.random.default_rng(seed).integers(1, 4, len(x)))
    timed = [None if r is None else min(r, i - int(np.searchsorted(t, t[i] - 10, side="right")))
             for i, r in enumerate(full)]
    assert values(getattr(m, "_tm" + name + "Range")(t, x, 10)) == timed


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: m._mTopRange(np.array([1.0, 2.0]), 0), "window must be a positive integer"),
        (lambda: m._mLowRange(np.array([1.0, 2.0]), 2, 3), "minPeriods must be between 1 and the window"),
        (lambda: m._tmTopRange(np.array([1, 2, 3]), np.array([1.0, 2.0]), 2), "one length"),
        (lambda: m._topRange(np.array(["a", "b"])), "numeric"),
    ],
)
def test_refusals_name_the_argument(call, message):
    with pytest.raises(Exception, match=message):
        call()
