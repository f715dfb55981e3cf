"""Dividend rows, securities-credit reference rows and the credit line that no security can have, from
Python: refused where the table arrives (creation, setStockDividend, setSecurityReferenceData), naming
the table, column, symbol and value, with nothing moved; the values beside them stay taken."""
import re

import pandas as pd
import pytest

import _ziraduzuz as m
import test_backtest_margin as margin
import test_backtest_multi as multi
import test_backtest_stock as stock
from backtest_helpers import BT, assert_refused_leaving_no_engine, py

SYM, OTHER = margin.SYM, "600004.XSHG"
FRI, MON = margin.FRI, margin.MON
P = "[PLUGIN::BACKTEST] "
SET_DIVIDEND = m.FunctionDef("def (e, t) { setStockDividend(e, t) }")


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


def dividend(*rows):
    """One row per dictionary of changes to a record-Friday event of SYM: ex Saturday, paid and listed Sunday."""
    base = {"symbol": SYM, "endDate": pd.NaT, "annDate": pd.NaT, "recordDate": pd.Timestamp(FRI),
            "exDate": pd.Timestamp("2024-03-02"), "payDate": pd.Timestamp("2024-03-03"),
            "divListDate": pd.Timestamp("2024-03-03"), "bonusRatio": 0.0, "capitalConversion": 0.0,
            "afterTaxCashDiv": 0.0, "allotPrice": 0.0, "allotRatio": 0.0}
    frame = pd.DataFrame([{**base, **r} for r in (rows or [{}])])
    frame["symbol"] = frame["symbol"].astype(object)
    return m.Table.from_pandas(frame, types={c: "DATE" for c in frame.columns if c.endswith("Date")})


class Holder:
    """An engine of `kind` that buys 1,000 SYM at 10 on Friday and sees Friday and Monday at 10."""

    def __init__(self, kind, **cfg):
        self.kind = kind
        if kind == "stock":
            bought = []

            def on_bar(ctx, msg, ind):
                if not bought:
                    bought.append(1)
                    BT["submitOrder"](ctx["engine"], stock.order(SYM, "2024-03-01 15:00", 10.0, 1000, 1))
            self.run = stock.Run({"onBar": on_bar}, startDate=FRI, **cfg)
        else:
            self.run = margin.Run({FRI: [margin.order(10, 1000, 1)]}, **cfg)

    def trade(self):
        if self.kind == "stock":
            self.run.feed(stock.bars([(SYM, "2024-03-01 15:00", 10.0), (SYM, "2024-03-04 15:00", 10.0)]))
        else:
            self.run.feed(margin.two_days())
        self.run.end()
        return self

    def figures(self):
        """Cash, frozen funds and equity of each day, and the holding at the end."""
        rows = self.run.frame("getDailyTotalPortfolios")
        cash = rows["cash" if self.kind == "stock" else "availableCash"]
        held = (py(self.run.call("getPosition", SYM)["longPosition"]) if self.kind == "stock"
                else self.run.frame("getMarginSecuPosition")["longPosition"].tolist())
        return cash.tolist(), rows["frozenFunds"].tolist(), rows["totalEquity"].tolist(), held


KINDS = ["stock", "margin"]

BAD_DIVIDENDS = [
    # A negative dividend was taken from the holder: 1,000 frozen, then cash 999,000.
    (dict(afterTaxCashDiv=-1.0), "afterTaxCashDiv of 600000.XSHG must not be negative, got -1."),
    # Removed 300 shares and paid 1,500 for them.
    (dict(allotRatio=-0.3, allotPrice=5.0), "allotRatio of 600000.XSHG must not be negative, got -0.3."),
    # Turned a long of 1,000 into -500.
    (dict(capitalConversion=-1.5), "bonusRatio + capitalConversion + allotRatio of 600000.XSHG must be above -1, got -1.5."),
    # Every share gone: not a consolidation either.
    (dict(bonusRatio=-0.3, capitalConversion=-0.7),
     "bonusRatio + capitalConversion + allotRatio of 600000.XSHG must be above -1, got -1."),
]


# The stock engine's refusals stand with its other dividend refusals (test_backtest_account.py).
@pytest.mark.parametrize("row, message", BAD_DIVIDENDS)
@pytest.mark.parametrize("kind", ["margin", "multiAsset"])
def test_a_dividend_row_no_security_can_have_refuses_the_creation(kind, row, message):
    table = dividend(row)
    create = {"margin": lambda: margin.Run(stockDividend=table),
              "multiAsset": lambda: multi.Run(ref=multi.futures_reference(), stockDividend=table)}[kind]
    assert_refused_leaving_no_engine(create, P + "Invalid stockDividend: " + message)


@pytest.mark.parametrize("kind", KINDS)
def test_a_refused_dividend_table_files_none_of_its_rows(kind):
    # The first row alone would freeze and pay 500.
    table = dividend(dict(afterTaxCashDiv=0.5), dict(symbol=OTHER, capitalConversion=-1.5))
    untouched = Holder(kind).trade().figures()
    holder = Holder(kind)
    with pytest.raises(Exception, match=re.escape(P + "Invalid stockDividend: bonusRatio + capitalConversion + "
                                                      "allotRatio of 600004.XSHG must be above -1, got -1.5.")):
        SET_DIVIDEND(holder.run.engine, table)
    assert holder.trade().figures() == untouched
    holder.run.drop()


@pytest.mark.parametrize("row, held", [
    # A consolidation, two shares into one.
    (dict(capitalConversion=-0.5), 500),
    (dict(bonusRatio=0.5, capitalConversion=-0.9), 600),
    # A ratio of 0 is no event; one above 1 is a large bonus.
    (dict(bonusRatio=0.0, allotRatio=0.0), 1000),
    (dict(bonusRatio=1.5), 2500),
])
@pytest.mark.parametrize("kind", KINDS)
def test_share_ratios_that_leave_a_holding_stay_values(kind, row, held):
    holder = Holder(kind, stockDividend=dividend(row)).trade()
    got = holder.figures()[3]
    assert got == (held if kind == "stock" else [held])
    holder.run.drop()


# ---- securities-credit reference rows and the credit line

@pytest.mark.parametrize("over, message", [
    (dict(tradingMargin=-0.5), "Invalid security info: tradingMargin of 600000.XSHG must not be negative, got -0.5."),
    (dict(lendingMargin=-0.5), "Invalid security info: lendingMargin of 600000.XSHG must not be negative, got -0.5."),
])
def test_a_negative_credit_margin_refuses_the_creation(over, message):
    assert_refused_leaving_no_engine(lambda: margin.Run(ref=margin.reference(**over)), P + message)


@pytest.mark.parametrize("value, message", [
    (-1e6, "Invalid config: lineOfCredit must not be negative, got -1000000."),
    (-0.01, "Invalid config: lineOfCredit must not be negative, got -0.01."),
])
def test_a_negative_line_of_credit_refuses_the_creation(value, message):
    assert_refused_leaving_no_engine(lambda: margin.Run(lineOfCredit=value), P + message)


def credit_reference(rows):
    """rows: (symbol, date, tradingMargin, marginable) over the default reference row."""
    frame = pd.concat([margin.reference((s,), (d,), tradingMargin=t).to_pandas().assign(marginable=f)
                       for s, d, t, f in rows], ignore_index=True)
    frame["symbol"] = frame["symbol"].astype(object)
    frame["marginable"] = frame["marginable"].astype(object)
    return m.Table.from_pandas(frame, types={"tradeDate": "DATE", "marginable": "BOOL"})


@pytest.mark.parametrize("rows, message", [
    ([(SYM, MON, 0.9, True), (OTHER, MON, -0.5, True)],
     "Invalid security info: tradingMargin of 600004.XSHG must not be negative, got -0.5."),
    # A row without its flags after one that would make a new day eligible.
    ([(OTHER, FRI, 0.5, True), (SYM, MON, 0.5, None)], "Fail to init margin trading info table."),
])
def test_a_refused_credit_reference_takes_none_of_its_rows(rows, message):
    plan = {MON: [margin.order(10, 10000, 3, time="2024-03-04 15:00")]}
    untouched = margin.Run(dict(plan))
    untouched.feed(margin.two_days())
    untouched.end()
    run = margin.Run(dict(plan))
    with pytest.raises(Exception, match=re.escape(P + message)):
        run.call("setSecurityReferenceData", credit_reference(rows))
    run.feed(margin.two_days())
    run.end()
    for fn in ("getDailyTotalPortfolios", "getTradeDetails"):
        pd.testing.assert_frame_equal(run.frame(fn), untouched.frame(fn))
    assert py(run.call("getAvailableCash")) == py(untouched.call("getAvailableCash"))
    for r in (run, untouched):
        r.drop()


@pytest.mark.parametrize("ratio", [0.0, 1.5])
def test_a_credit_margin_of_zero_or_above_one_stays_a_value(ratio):
    run = margin.Run({FRI: [margin.order(10, 10000, 3)]}, ref=margin.reference(tradingMargin=ratio))
    run.feed(margin.two_days())
    run.end()
    assert run.frame("getTradeDetails")["orderStatus"].tolist()[-1] == 1
    run.drop()
