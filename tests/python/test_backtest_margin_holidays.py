"""The securities-credit engine across exchange holidays: the host calendar answers every weekday, so a
weekday on which neither the quotes nor the margin reference has a row is no trading day (no callbacks,
no rows), and its interest accrues as a calendar day at the next trading day's start."""
import datetime as dt

import pandas as pd
import pytest

import _ziraduzuz as m
from backtest_helpers import BT, BacktestRun, py, recorder
from test_backtest_margin import SYM, Run, bars, order, reference


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


def days(*texts):
    return [dt.date.fromisoformat(t) for t in texts]


# The weekdays XSHG was closed in 2024.
HOLIDAYS_2024 = {
    "New Year": days("2024-01-01"),
    "Spring Festival": days("2024-02-09", "2024-02-12", "2024-02-13", "2024-02-14", "2024-02-15", "2024-02-16"),
    "Qingming": days("2024-04-04", "2024-04-05"),
    "Labour Day": days("2024-05-01", "2024-05-02", "2024-05-03"),
    "Dragon Boat": days("2024-06-10"),
    "Mid-Autumn": days("2024-09-16", "2024-09-17"),
    "National Day": days("2024-10-01", "2024-10-02", "2024-10-03", "2024-10-04", "2024-10-07"),
}
CLOSED = {d for group in HOLIDAYS_2024.values() for d in group}
TRADING_2024 = [d.date() for d in pd.bdate_range("2024-01-01", "2024-12-31") if d.date() not in CLOSED]
DAY_INTEREST = 100000 * 0.0835 / 360  # a margin buy of 10,000 at 10


def quotes(dates):
    return bars([(SYM, f"{d:%Y-%m-%d}", 10.0) for d in dates])


class HolidayRun(Run):
    """Buys 10,000 on margin at 10 on its first bar and logs the days its callbacks see."""

    def __init__(self, ref_days, **cfg):
        self.log, self.orders = [], []
        fns = {"onBar": self.on_bar, "onOrder": recorder(self.orders),
               "beforeTrading": lambda ctx: self.log.append(("before", py(ctx["tradeDate"]))),
               "afterTrading": lambda ctx: self.log.append(("after", py(ctx["tradeDate"])))}
        BacktestRun.__init__(self, fns, ref=reference(days=ref_days), **cfg)

    def on_bar(self, ctx, msg, ind):
        day = py(ctx["tradeDate"])
        if not self.log or self.log[0] == ("before", day):
            BT["submitOrder"](ctx["engine"], order(10, 10000, 3, time=f"{day} 15:00"))
        self.log.append(("bar", day))


SEP27, SEP30, OCT8, OCT9 = days("2024-09-27", "2024-09-30", "2024-10-08", "2024-10-09")
NATIONAL_DAY = [SEP27, SEP30, OCT8, OCT9]


@pytest.mark.parametrize("start, tables, ref_days, later_ref, walked", [
    # Quotes and reference rows as a vendor gives them: the closed week is skipped.
    (SEP27, [NATIONAL_DAY], NATIONAL_DAY, [], NATIONAL_DAY),
    # A day the reference lists but the quotes lack is walked, without a bar.
    (SEP27, [[SEP27, SEP30, OCT9]], NATIONAL_DAY, [], NATIONAL_DAY),
    # A run may start on a holiday.
    (dt.date(2024, 10, 1), [[OCT8, OCT9]], [OCT8, OCT9], [], [OCT8, OCT9]),
    # Reference rows given between two appends list their days too.
    (SEP27, [[SEP27, SEP30], [OCT9]], [SEP27, SEP30], [OCT8, OCT9], NATIONAL_DAY),
], ids=["vendor-data", "reference-only-day", "start-on-a-holiday", "reference-added-later"])
def test_a_weekday_without_quotes_or_reference_rows_is_no_trading_day(start, tables, ref_days, later_ref, walked):
    run = HolidayRun(ref_days, startDate=start)
    for table in tables:
        run.feed(quotes(table))
        if later_ref and table is tables[0]:
            run.call("setSecurityReferenceData", reference(days=later_ref))
    run.end()
    with_bars = {d for table in tables for d in table}
    expected_log = []
    for d in walked:
        expected_log += [("before", d)] + ([("bar", d)] if d in with_bars else []) + [("after", d)]
    assert run.log == expected_log
    first = walked[0]
    accrued = [((d - first).days + 1) * DAY_INTEREST for d in walked]
    portfolios = run.frame("getDailyTotalPortfolios")
    assert list(portfolios["tradeDate"].dt.date) == walked
    assert portfolios["financialFee"].tolist() == pytest.approx(accrued, rel=1e-12)
    assert portfolios["totalEquity"].tolist() == pytest.approx([1e6 - a for a in accrued], rel=1e-12)
    positions = run.frame("getDailyPosition")
    assert list(positions["tradeDate"].dt.date) == walked
    assert positions["marginBuyPosition"].tolist() == [10000] * len(walked)
    run.drop()


@pytest.fixture(scope="module")
def year_2024():
    """A margin position held through every holiday of 2024: day bars and reference rows on the
    exchange's trading days only, the run starting on New Year's Day."""
    run = HolidayRun(TRADING_2024, startDate=dt.date(2024, 1, 1), endDate=dt.date(2024, 12, 31))
    # Appended by month, as a long run is.
    for month in range(1, 13):
        run.feed(quotes([d for d in TRADING_2024 if d.month == month]))
    run.end()
    result = {"log": run.log, "portfolios": run.frame("getDailyTotalPortfolios"),
              "positions": run.frame("getDailyPosition"), "summary": run.frame("getReturnSummary")}
    run.drop()
    return result


def test_a_year_walks_the_exchanges_trading_days_and_accrues_every_calendar_day(year_2024):
    assert len(TRADING_2024) == 242
    assert year_2024["log"] == [(kind, d) for d in TRADING_2024 for kind in ("before", "bar", "after")]
    portfolios = year_2024["portfolios"]
    assert list(portfolios["tradeDate"].dt.date) == TRADING_2024
    assert list(year_2024["positions"]["tradeDate"].dt.date) == TRADING_2024
    # By hand: 10,000 bought on 2 January at 10 owe 100,000 x 0.0835 / 360 for each calendar day from
    # that day to each row's, weekends and holidays alike; 365 days to the last day of the leap year.
    first = TRADING_2024[0]
    accrued = [((d - first).days + 1) * DAY_INTEREST for d in TRADING_2024]
    assert portfolios["financialFee"].tolist() == pytest.approx(accrued, rel=1e-12)
    assert portfolios["financialFee"].iloc[-1] == pytest.approx(8465.972222222, abs=1e-6)
    assert year_2024["summary"]["financialFee"][0] == pytest.approx(365 * DAY_INTEREST, rel=1e-12)
    assert portfolios["marginDebt"].tolist() == pytest.approx([100000] * 242)
    assert portfolios["totalEquity"].tolist() == pytest.approx([1e6 - a for a in accrued], rel=1e-12)


# The days charged from the row of the last trading day before a holiday to the row of the first after
# it: the closed days and weekends between, then the next day's own.
@pytest.mark.parametrize("holiday, charged_days", [
    ("New Year", None),                # the run starts on it: nothing is held yet
    ("Spring Festival", 11),           # Thursday 8 Feb to Monday 19 Feb
    ("Qingming", 5),                   # Wednesday 3 Apr to Monday 8 Apr
    ("Labour Day", 6),                 # Tuesday 30 Apr to Monday 6 May
    ("Dragon Boat", 4),                # Friday 7 Jun to Tuesday 11 Jun
    ("Mid-Autumn", 5),                 # Friday 13 Sep to Wednesday 18 Sep
    ("National Day", 8),               # Monday 30 Sep to Tuesday 8 Oct
])
def test_each_holiday_is_charged_as_calendar_days_at_the_next_trading_days_start(year_2024, holiday, charged_days):
    closed = HOLIDAYS_2024[holiday]
    portfolios = year_2024["portfolios"].set_index(year_2024["portfolios"]["tradeDate"].dt.date)
    assert not set(closed) & set(portfolios.index)
    if charged_days is None:
        assert portfolios.index[0] == dt.date(2024, 1, 2)
        return
    before = max(d for d in TRADING_2024 if d < closed[0])
    after = min(d for d in TRADING_2024 if d > closed[-1])
    assert (after - before).days == charged_days
    fee = portfolios["financialFee"]
    assert fee[after] - fee[before] == pytest.approx(charged_days * DAY_INTEREST, rel=1e-9)
