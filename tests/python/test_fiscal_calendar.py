"""52-53-week fiscal years and quarters against pandas' FY5253 and
FY5253Quarter offsets (rollback) on random dates."""
import numpy as np
import pandas as pd
import pytest
from pandas.tseries.offsets import FY5253, FY5253Quarter

import _ziraduzuz as m


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


def dates(seed, n=150):
    rng = np.random.default_rng(seed)
    days = rng.integers(-20000, 30000, n)
    return (np.datetime64("1970-01-01") + days).astype("datetime64[D]")


def as_days(v):
    return [None if x is None else pd.Timestamp(x).normalize() for x in v.to_list()]


@pytest.mark.parametrize("weekday, month, nearest", [(0, 12, True), (5, 8, True), (4, 1, False), (6, 6, False),
                                                     (2, 2, True)])
def test_fiscal_year_end_against_pandas(weekday, month, nearest):
    d = dates(weekday * 13 + month)
    off = FY5253(weekday=weekday, startingMonth=month, variation="nearest" if nearest else "last")
    got = as_days(m._fy5253(d, weekday, month, nearest))
    assert got == [off.rollback(pd.Timestamp(x)) for x in d]


@pytest.mark.parametrize("weekday, month, extra, nearest", [(0, 12, 1, True), (5, 8, 4, True), (3, 3, 2, False),
                                                            (6, 11, 3, False)])
def test_fiscal_quarter_end_against_pandas(weekday, month, extra, nearest):
    d = dates(100 + weekday + month)
    off = FY5253Quarter(weekday=weekday, startingMonth=month, qtr_with_extra_week=extra,
                        variation="nearest" if nearest else "last")
    got = as_days(m._fy5253Quarter(d, weekday, month, extra, nearest))
    assert got == [off.rollback(pd.Timestamp(x)) for x in d]
