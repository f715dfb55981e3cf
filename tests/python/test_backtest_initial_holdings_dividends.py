"""Shares held at the start (setLastDayPosition) and a dividend recorded before the first trade day:
they are held at every earlier close, so an event whose ex-date is not before the first trade day is
recorded on them however many weekend or holiday days lie between (stock and securities credit)."""
import datetime as dt

import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m
from backtest_helpers import BT
import test_backtest_margin as margin
import test_backtest_stock as stock


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


SYM = stock.SYM


def dividend(record, ex, pay):
    frame = pd.DataFrame({
        "symbol": pd.Series([SYM], dtype=object), "endDate": [pd.NaT], "annDate": [pd.NaT],
        "recordDate": [pd.Timestamp(record)], "exDate": [pd.Timestamp(ex)], "payDate": [pd.Timestamp(pay)],
        "divListDate": [pd.NaT], "bonusRatio": [0.0], "capitalConversion": [0.0], "afterTaxCashDiv": [0.5],
        "allotPrice": [0.0], "allotRatio": [0.0]})
    return m.Table.from_pandas(frame, types={c: "DATE" for c in frame.columns if c.endswith("Date")})


def trade_days(first):
    return [d.date() for d in pd.bdate_range(first, periods=3)]


CASES = [
    # first trade day, record, ex, pay; whether the holdings given are entitled
    ("tuesday-after-monday-record", dt.date(2024, 1, 9), "2024-01-08", "2024-01-09", "2024-01-10", True),
    ("monday-after-friday-record", dt.date(2024, 1, 8), "2024-01-05", "2024-01-08", "2024-01-09", True),
    # The last session before Spring Festival is eleven days before the first trade day.
    ("after-spring-festival", dt.date(2024, 2, 19), "2024-02-08", "2024-02-19", "2024-02-20", True),
    ("a-month-before", dt.date(2024, 3, 4), "2024-02-02", "2024-03-04", "2024-03-05", True),
    ("ex-after-the-first-day", dt.date(2024, 1, 8), "2024-01-05", "2024-01-09", "2024-01-10", True),
    # Gone ex before the start: the holdings given are those after it.
    ("ex-before-the-start", dt.date(2024, 1, 8), "2024-01-04", "2024-01-05", "2024-01-09", False),
    ("ex-on-a-weekend-before-the-start", dt.date(2024, 1, 8), "2024-01-05", "2024-01-06", "2024-01-08", False),
]
cases = pytest.mark.parametrize("first, record, ex, pay, entitled", [c[1:] for c in CASES], ids=[c[0] for c in CASES])


def expected(days, ex, pay, entitled, long_cash, short_cash):
    """Per day: the dividend held frozen (recorded, not yet paid), and what it moved in the cash: the
    long side's at the pay date in, the short side's at the ex-date out."""
    if not entitled:
        return [0.0] * len(days), [0.0] * len(days)
    ex, pay = dt.date.fromisoformat(ex), dt.date.fromisoformat(pay)
    frozen = [long_cash if d < pay else 0.0 for d in days]
    moved = [(long_cash if d >= pay else 0.0) - (short_cash if d >= ex else 0.0) for d in days]
    return frozen, moved


def stock_given_by_table(first, table):
    held = m.Table.from_pandas(pd.DataFrame({"symbol": pd.Series([SYM], dtype=object),
                                             "longPosition": np.array([1000], dtype=np.int64),
                                             "costPrice": [10.0], "closePrice": [10.0]}))
    return stock.Run(startDate=first, stockDividend=table, setLastDayPosition=held), 1e6


def stock_given_in_initialize(first, table):
    # setPosition pays for what it gives.
    return stock.Run({"initialize": lambda ctx: BT["setPosition"](ctx["engine"], SYM, 1000, 10.0)},
                     startDate=first, stockDividend=table), 1e6 - 10000


@pytest.mark.parametrize("given", [stock_given_by_table, stock_given_in_initialize], ids=["table", "setPosition"])
@cases
def test_stock_holdings_given_receive_a_dividend_recorded_before_the_first_trade_day(given, first, record, ex, pay,
                                                                                      entitled):
    run, cash = given(first, dividend(record, ex, pay))
    days = trade_days(first)
    run.feed(stock.bars([(SYM, f"{d} 15:00", 10.0) for d in days]))
    run.end()
    rows = run.frame("getDailyTotalPortfolios")
    frozen, moved = expected(days, ex, pay, entitled, long_cash=500.0, short_cash=0.0)
    assert rows["frozenFunds"].tolist() == pytest.approx(frozen, abs=1e-9)
    assert [c - cash for c in rows["cash"]] == pytest.approx(moved, abs=1e-9)
    run.drop()


@cases
def test_credit_tranches_given_receive_or_owe_a_dividend_recorded_before_the_first_trade_day(first, record, ex, pay,
                                                                                             entitled):
    # 1,000 shares of collateral and 1,000 bought on margin receive 0.50 a share; 500 sold short owe it.
    held = margin.bottom([(SYM, 1000, 10.0, 1000, 10000.0, 500, 5000.0, 10.0, 0.7, 0.5, 0.5)])
    days = trade_days(first)
    run = margin.Run(startDate=first, stockDividend=dividend(record, ex, pay), setLastDayPosition=held,
                     ref=margin.reference(days=days), marginTradingInterestRate=0.0, secuLendingInterestRate=0.0)
    run.feed(margin.bars([(SYM, str(d), 10.0) for d in days]))
    run.end()
    rows = run.frame("getDailyTotalPortfolios")
    frozen, moved = expected(days, ex, pay, entitled, long_cash=1000.0, short_cash=250.0)
    assert rows["frozenFunds"].tolist() == pytest.approx(frozen, abs=1e-9)
    assert [c - 1e6 for c in rows["availableCash"]] == pytest.approx(moved, abs=1e-9)
    assert rows["totalEquity"].tolist() == pytest.approx([1010000.0 + f + c for f, c in zip(frozen, moved)], abs=1e-9)
    run.drop()
