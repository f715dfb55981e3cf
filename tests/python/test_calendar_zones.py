"""Month anchors against pandas' date offsets and convertTZ against zoneinfo
on random dates and times (with nulls, DST changes and zones on both sides of UTC)."""
import datetime as dt
from zoneinfo import ZoneInfo

import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m


@pytest.fixture(scope="module")
def s():
    m.pn_init([])
    return m.Session()


def random_dates(seed, n=400):
    rng = np.random.default_rng(seed)
    days = rng.integers(-30000, 40000, n)
    dates = [dt.date(1970, 1, 1) + dt.timedelta(days=int(d)) for d in days]
    return [None if rng.random() < 0.1 else d for d in dates]


def as_dates(v):
    return [None if x is None or pd.isna(x) else pd.Timestamp(x).date() for x in v.to_list()]


CASES = [
    ("semiMonthBegin(x)", lambda d: pd.offsets.SemiMonthBegin().rollback(d)),
    ("semiMonthBegin(x, 10)", lambda d: pd.offsets.SemiMonthBegin(day_of_month=10).rollback(d)),
    ("semiMonthEnd(x)", lambda d: pd.offsets.SemiMonthEnd().rollforward(d)),
    ("semiMonthEnd(x, 1)", lambda d: pd.offsets.SemiMonthEnd(day_of_month=1).rollforward(d)),
    ("weekOfMonth(x)", lambda d: pd.offsets.WeekOfMonth(week=0, weekday=0).rollback(d)),
    ("weekOfMonth(x, 2, 4)", lambda d: pd.offsets.WeekOfMonth(week=2, weekday=4).rollback(d)),
    ("lastWeekOfMonth(x)", lambda d: pd.offsets.LastWeekOfMonth(weekday=0).rollback(d)),
    ("lastWeekOfMonth(x, 6)", lambda d: pd.offsets.LastWeekOfMonth(weekday=6).rollback(d)),
]


@pytest.mark.parametrize("script, oracle", CASES)
@pytest.mark.parametrize("seed", [1, 2])
def test_month_anchors_agree_with_pandas_offsets(s, script, oracle, seed):
    dates = random_dates(seed)
    got = as_dates(s.exec(script, {"x": pd.Series(pd.to_datetime(dates)).dt.date.tolist()}))
    want = [None if d is None else oracle(pd.Timestamp(d)).date() for d in dates]
    assert got == want


def test_month_anchors_take_date_times_and_check_arguments(s):
    assert as_dates(s.exec("semiMonthEnd([2024.02.16T10:00:00.000, NULL])")) == [dt.date(2024, 2, 29), None]
    assert s.exec("typestr(weekOfMonth(2024.05.20))") == "DATE"
    for script, message in [("semiMonthBegin(1)", "X must be a date"), ("semiMonthBegin(2024.01.01, 28)", "between"),
                            ("weekOfMonth(2024.01.01, 4)", "week must be between"),
                            ("lastWeekOfMonth(2024.01.01, 7)", "weekday must be between")]:
        with pytest.raises(Exception, match=message):
            s.exec(script)


ZONES = ["America/New_York", "Europe/London", "Asia/Kolkata", "Australia/Lord_Howe", "UTC", "America/Sao_Paulo"]


@pytest.mark.parametrize("src, dst", [("America/New_York", "Asia/Tokyo"), ("Europe/London", "America/Chicago"),
                                      ("Australia/Lord_Howe", "UTC"), ("UTC", "America/Sao_Paulo"),
                                      ("Asia/Kolkata", "Europe/Berlin")])
@pytest.mark.parametrize("unit", ["ms", "ns", "s"])
def test_convert_tz_agrees_with_zoneinfo(s, src, dst, unit):
    rng = np.random.default_rng(hash((src, dst, unit)) % 2**32)
    seconds = rng.integers(0, 2**31 - 86400 * 400, 600)
    # and times right around this year's changes in the source zone
    z = ZoneInfo(src)
    for year in (2021, 2024):
        for month, day in ((3, 10), (3, 28), (4, 2), (10, 3), (10, 31), (11, 7)):
            for minutes in (-90, -30, 0, 30, 59, 60, 61, 90):
                t = dt.datetime(year, month, day, 2, 0) + dt.timedelta(minutes=minutes)
                seconds = np.append(seconds, int((t - dt.datetime(1970, 1, 1)).total_seconds()))
    scale = {"s": 1, "ms": 1000, "ns": 10**9}[unit]
    frac = rng.integers(0, scale, len(seconds)) if scale > 1 else np.zeros(len(seconds), dtype=np.int64)
    raw = seconds.astype(np.int64) * scale + frac
    kind = {"s": "datetime", "ms": "timestamp", "ns": "nanotimestamp"}[unit]
    got = s.exec(f"convertTZ({kind}(x), '{src}', '{dst}')", {"x": raw}).to_list()
    want = []
    for sec, f in zip(seconds, frac):
        local = dt.datetime(1970, 1, 1) + dt.timedelta(seconds=int(sec))
        out = local.replace(tzinfo=z).astimezone(ZoneInfo(dst)).replace(tzinfo=None)
        want.append((int((out - dt.datetime(1970, 1, 1)).total_seconds()) * scale + int(f)))
    got_raw = [pd.Timestamp(v).value // (10**9 // scale) for v in got]
    assert got_raw == want


def test_convert_tz_nulls_and_errors(s):
    assert s.exec("isNull(convertTZ([2024.01.02T09:30:00.000, NULL], 'UTC', 'Asia/Tokyo'))").to_list() == [False, True]
    for script, message in [("convertTZ(2024.01.02, 'UTC', 'UTC')", "obj must be"),
                            ("convertTZ(2024.01.02T00:00:00, 'Mars/Olympus', 'UTC')", "Unknown time zone"),
                            ("convertTZ(2024.01.02T00:00:00, '../etc/passwd', 'UTC')", "Unknown time zone")]:
        with pytest.raises(Exception, match=message):
            s.exec(script)
