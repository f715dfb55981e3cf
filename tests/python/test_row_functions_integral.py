"""rowSum, rowMax and rowMin of integral rows answer LONG, exact past 2^53;
rows holding a floating column keep the DOUBLE answer."""
import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m

BIG = 2 ** 62
ORACLES = {"rowSum": sum, "rowMax": max, "rowMin": min}


@pytest.fixture(scope="module")
def s():
    m.pn_init([])
    return m.Session()


def listed(v):
    return v.to_list() if hasattr(v, "to_list") else v


@pytest.mark.parametrize("name", ORACLES)
def test_integral_rows_are_exact_near_2_62(s, name):
    rng = np.random.default_rng(62)
    n = 400
    # one column near +2^62, one near -2^62, a small INT one: sums stay inside LONG
    cols = [BIG - rng.integers(0, 2 ** 30, n), -BIG + rng.integers(0, 2 ** 30, n), rng.integers(-9, 9, n)]
    masks = [rng.random(n) < 0.2 for _ in cols]
    masks[0][:5] = masks[1][:5] = masks[2][:5] = True  # rows with nothing present
    series = [pd.Series(c, dtype=t) for c, t in zip(cols, ["Int64", "Int64", "Int32"])]
    for ser, mask in zip(series, masks):
        ser[mask] = pd.NA
    got = s.exec(f"{name}(a, b, c)", {"a": series[0], "b": series[1], "c": series[2]})
    want = []
    for i in range(n):
        present = [int(c[i]) for c, mask in zip(cols, masks) if not mask[i]]
        want.append(ORACLES[name](present) if present else None)
    assert s.exec(f"typestr({name}(a, b, c))", {"a": series[0], "b": series[1], "c": series[2]}) == "LONG VECTOR"
    assert got.to_list() == want


@pytest.mark.parametrize(
    "script, value, kind",
    [
        ("rowSum(4611686018427387905, 3)", 4611686018427387908, "LONG"),
        ("rowMax(4611686018427387905 1, 4611686018427387904 NULL)", [4611686018427387905, 1], "LONG VECTOR"),
        ("rowMin(table(4611686018427387905 2 as a, 4611686018427387907 NULL as b))", [4611686018427387905, 2],
         "LONG VECTOR"),
        ("rowSum(true false, true true)", [2, 1], "LONG VECTOR"),
        ("rowSum(short(1 2), char(3 4))", [4, 6], "LONG VECTOR"),
        # a floating column keeps the row in doubles
        ("rowSum(1 2, 0.5 0.25)", [1.5, 2.25], "DOUBLE VECTOR"),
        ("rowMax(1 NULL, float(2.5 NULL))", [2.5, None], "DOUBLE VECTOR"),
    ],
)
def test_result_types(s, script, value, kind):
    got = listed(s.exec(script))
    if isinstance(got, list):
        got = [None if isinstance(x, float) and np.isnan(x) else x for x in got]
    assert got == value
    assert s.exec(f"typestr({script})") == kind
