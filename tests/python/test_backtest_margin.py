"""The securities-credit (margin trading) engine from Python: creation and its refusals, orders by
direction filled at once (matching mode 3), daily interest and lending fees, the portfolio rows and
the return summary, the maintenance stop, concentration and credit-line refusals, initial positions."""
import datetime as dt
import re

import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m
from backtest_helpers import (float32, BT, BacktestRun, assert_refused_leaving_no_engine, config_from, context_log,
                              engine_namer, kline_subscriber, py, recorder)
from test_backtest_stock import SNAP_TYPES as STK_SNAP_TYPES, snapshots as stk_snapshots

SYM = "600000.XSHG"
FRI, MON = dt.date(2024, 3, 1), dt.date(2024, 3, 4)


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


def reference(symbols=(SYM,), days=(FRI, MON), **over):
    rows = [dict(symbol=s, tradeDate=d, symbolSource="XSHG", securityRating="A", marginable=True,
                 conversionRatio=0.7, tradingMargin=0.5, lendingMargin=0.5, eligibleForMarginTrading=True,
                 eligibleForLending=True) for s in symbols for d in days]
    frame = pd.DataFrame([{**r, **over} for r in rows])
    return m.Table.from_pandas(frame, types={"tradeDate": "DATE"})


def config(**over):
    return config_from({"startDate": FRI, "endDate": dt.date(2024, 12, 31), "strategyGroup": "securityCreditAccount",
                        "cash": 1e6, "dataType": m.Int(4), "matchingMode": m.Int(3), "outputOrderInfo": True,
                        "lineOfCredit": 1e6, "marginTradingInterestRate": 0.0835, "secuLendingInterestRate": 0.1,
                        "maintenanceMargin": np.array([1.5, 1.3, 1.1])}, over)


def bars(rows):
    """rows: (symbol, "YYYY-MM-DD", close)."""
    closes = [r[2] for r in rows]
    return pd.DataFrame({
        "symbol": pd.Series([r[0] for r in rows], dtype=object),
        "tradeTime": pd.to_datetime([f"{r[1]} 15:00" for r in rows]).astype("datetime64[ms]"),
        "open": closes, "low": closes, "high": closes, "close": closes,
        "volume": np.full(len(rows), 1000, dtype=np.int64),
        "upLimitPrice": [c * 1.1 for c in closes], "downLimitPrice": [c * 0.9 for c in closes]})


def order(price, qty, direction, order_type=5, symbol=SYM, time="2024-03-01 15:00"):
    return (symbol, pd.Timestamp(time), m.Int(order_type), float(price), qty, m.Int(direction))


names = engine_namer("bt_margin")


class Run(BacktestRun):
    """An engine whose onBar submits the orders planned for each bar's date."""
    config = config
    names = names
    reference = reference

    def __init__(self, plan=None, ref=None, **cfg):
        self.plan = plan or {}
        self.orders, self.errors = [], []
        super().__init__({"onBar": self.on_bar, "onOrder": recorder(self.orders)}, ref=ref, **cfg)

    def on_bar(self, ctx, msg, ind):
        day = py(ctx["tradeDate"])
        for o in self.plan.pop(day, []):
            try:
                BT["submitOrder"](ctx["engine"], o)
            except Exception as e:
                self.errors.append(str(e))

    def details(self):
        return self.frame("getTradeDetails")


def two_days(close_fri=10.0, close_mon=10.0, symbol=SYM):
    return bars([(symbol, "2024-03-01", close_fri), (symbol, "2024-03-04", close_mon)])


# ---- creation

@pytest.mark.parametrize("over, message", [
    (dict(dataType=m.Int(2)), "[PLUGIN::BACKTEST] Invalid dataType for margin engine, only support 1, 3, 4."),
    (dict(dataType=m.Int(5)), "[PLUGIN::BACKTEST] Invalid dataType for margin engine, only support 1, 3, 4."),
    (dict(dataType=m.Int(1), matchingMode=m.Int(1), frequency=m.Int(60000), callbackForSnapshot=m.Int(1)),
     "[PLUGIN::BACKTEST] Bond and margin backtest don't support callbackForSnapshot value 1 and 2 yet."),
])
def test_creation_refusals(over, message):
    assert_refused_leaving_no_engine(lambda: Run(**over), message)


def test_a_reference_without_a_column_is_refused():
    frame = reference().to_pandas().drop(columns=["lendingMargin"])
    ref = m.Table.from_pandas(frame, types={"tradeDate": "DATE"})
    assert_refused_leaving_no_engine(lambda: Run(ref=ref),
                                     "[PLUGIN::BACKTEST] Invalid security info: can't get column lendingMargin.")


@pytest.mark.parametrize("submit, message", [
    (lambda e: BT["submitOrder"](e, order(10, 100, 1), "", m.Int(5)),
     "[PLUGIN::BACKTEST] Algorithm order type only support 0 in margin backtest."),
    (lambda e: BT["submitOrder"](e, order(10, 100, 9)), "[PLUGIN::BACKTEST] Invalid order flag 9."),
    (lambda e: BT["submitOrder"](e, order(10, 0, 1)),
     "[PLUGIN::BACKTEST] Order qty must greater than zero in direction 1."),
    (lambda e: BT["submitOrder"](e, order(0, 2 ** 62, 1)),
     "[PLUGIN::BACKTEST] Order qty can't be greater than 1099511627776."),
    (lambda e: BT["submitOrder"](e, order(10, 2 ** 40 + 1, 3)),
     "[PLUGIN::BACKTEST] Order qty can't be greater than 1099511627776."),
    # Only type 4 looks at the exchange of the symbol.
    (lambda e: BT["submitOrder"](e, order(10, 100, 1, order_type=4, symbol="600000")),
     "[PLUGIN::BACKTEST] Invalid symbol format, it should be like 'xxxxxx.XSHG'."),
    (lambda e: BT["submitOrder"](e, order(10, 100, 1, order_type=4, symbol="600000.XSHG")),
     "[PLUGIN::BACKTEST] xshg stock doesn't support order type 4."),
])
def test_order_refusals_raise(submit, message):
    errors = []

    def on_bar(ctx, msg, ind):
        try:
            submit(ctx["engine"])
        except Exception as e:
            errors.append(str(e))
    engine = BT["createBacktester"](next(names), config(), {"onBar": m.FunctionDef(on_bar)}, False, reference())
    BT["appendQuotationMsg"](engine, two_days())
    assert errors == [message]
    assert BT["getTradeDetails"](engine).to_pandas().empty
    BT["dropBacktestEngine"](engine)


# ---- interest, portfolio rows, the return summary

def test_a_margin_buy_accrues_interest_per_calendar_day():
    run = Run({FRI: [order(10, 10000, 3)]})
    run.feed(two_days())
    run.end()
    rows = run.frame("getDailyTotalPortfolios")
    assert list(rows["tradeDate"].dt.date) == [FRI, MON]
    day = 100000 * 0.0835 / 360
    assert rows["financialFee"].tolist() == pytest.approx([day, 4 * day], rel=1e-12)
    assert rows["financialFee"][0] == pytest.approx(23.194444444, abs=1e-8)
    assert rows["financialFee"][1] == pytest.approx(92.777777777, abs=1e-8)
    assert rows["marginDebt"].tolist() == pytest.approx([100000, 100000])
    assert rows["totalEquity"][1] == pytest.approx(1e6 - 4 * day)
    summary = run.frame("getReturnSummary")
    assert len(summary.columns) == 17
    assert list(summary.columns[-3:]) == ["totalFee", "financialFee", "secuLendingFee"]
    assert summary["financialFee"][0] == pytest.approx(92.777777777, abs=1e-8)
    buys = run.frame("getMarginTradingPosition")
    assert buys["longPosition"].tolist() == [10000]
    assert buys["financialFee"][0] == pytest.approx(4 * day)
    run.drop()


def test_a_sale_takes_margin_tranches_first_and_a_repayment_of_all_cash_is_refused():
    run = Run({FRI: [order(10, 500, 1), order(10, 200, 3), order(11, 300, 2), order(996300, 1, 5)]})
    run.feed(two_days(10.0, 11.0))
    run.end()
    assert run.errors == []
    assert run.frame("getMarginSecuPosition")["longPosition"].tolist() == [400]
    # The margin tranches were sold on Friday: on Monday the position holds and traded nothing, no row.
    assert run.frame("getMarginTradingPosition")["longPosition"].tolist() == []
    details = run.details()
    last = details.iloc[-1]
    assert last["direction"] == 5 and last["orderStatus"] == -1
    assert last["orderInfo"] == ("Insufficient available cash to reapy. (Available cash: 996300.000000, "
                                 "repay amount: 996300.000000)")
    rows = run.frame("getDailyTotalPortfolios")
    assert rows["availableCash"].tolist() == pytest.approx([996300, 996300])
    assert rows["financialFee"].tolist() == [0, 0]
    run.drop()


def test_a_repayment_by_amount_lowers_the_debt_and_reports_what_was_repaid():
    run = Run({FRI: [order(10, 1000, 3)], MON: [order(4000, 0, 5), order(20000, 0, 5)]})
    run.feed(two_days())
    run.end()
    details = run.details()
    repay = details[details["direction"] == 5]
    assert repay["orderStatus"].tolist() == [1, 1]
    assert repay["tradePrice"].tolist() == pytest.approx([4000, 6000])
    assert repay["tradeQty"].tolist() == [0, 0]
    assert run.frame("getDailyTotalPortfolios")["marginDebt"].tolist() == pytest.approx([10000, 0])
    run.drop()


def test_a_short_sale_by_securities_lending_and_its_repayment():
    run = Run({FRI: [order(10, 1000, 4), order(10, 100, 8)], MON: [order(9, 400, 8)]})
    run.feed(two_days(10.0, 9.0))
    run.end()
    details = run.details()
    assert details["orderStatus"].tolist() == [1, -1, 1]
    assert details["orderInfo"][1] == ("Insufficient security lending positions to close. (Order quantity: 100, "
                                       "closable security lending position: 0)")
    lending = run.frame("getSecuLendingPosition")
    assert lending["shortPosition"].tolist() == [600]
    rows = run.frame("getDailyTotalPortfolios")
    fee_fri = 10 * 1000 * 0.1 / 360
    assert rows["secuLendingFee"][0] == pytest.approx(fee_fri)
    assert rows["secuLendingSellValue"].tolist() == pytest.approx([10000, 6000])
    # Covering 400 at 9 of a sale at 10 earns 400, kept apart from cash; the three days of fees
    # accrued so far are paid from it.
    assert rows["frozenFunds"][1] == pytest.approx(400 - 3 * fee_fri)
    run.drop()


@pytest.mark.parametrize("plan, reason", [
    ({FRI: [order(10, 100, 4, order_type=0)]},
     "Security lending order must be a limit order(type 5). (order type: 0)"),
    ({FRI: [order(9.5, 100, 4)]},
     "Security lending price must be greater than or equal to the latest price. (order price: 9.500000, "
     "lastest price: 10.000000)"),
    ({FRI: [order(10, 200000, 3)]},
     "Exceeds the line of credit limit. (total debt including interest and fees: 2000000.000000)"),
    ({FRI: [order(10, 100, 2)]},
     "Insufficient collateral and margin buy positions to close. (Order quantity: 100, closable collateral "
     "position: 0, closable margin buy position: 0)"),
    ({FRI: [order(10, 100001, 1)]}, "Insufficient available cash. (Available cash: 1000000.000000)"),
])
def test_refusals_with_their_reasons(plan, reason):
    run = Run(plan)
    run.feed(two_days())
    details = run.details()
    assert details["orderStatus"].tolist() == [-1]
    assert details["orderInfo"][0] == reason
    run.drop()


def test_ineligible_days_refuse_each_kind():
    ref = reference(marginable=False, eligibleForMarginTrading=False, eligibleForLending=False)
    run = Run({FRI: [order(10, 100, 1), order(10, 100, 3), order(10, 100, 4)]}, ref=ref)
    run.feed(two_days())
    assert run.details()["orderInfo"].tolist() == [
        "The security is not marginable on the current date.",
        "This security is not eligible for margin trading on the current date.",
        "This security is not eligible for security lending on the current date."]
    run.drop()


def test_reference_rows_of_symbols_interleaved_by_day_each_hold_their_own_day():
    other = "600001.XSHG"
    flags = dict(marginable=False, eligibleForMarginTrading=False, eligibleForLending=False)
    frames = [reference((s,), (d,), **(flags if (s, d) == (other, MON) else {})).to_pandas()
              for d in (FRI, MON) for s in (SYM, other)]
    ref = m.Table.from_pandas(pd.concat(frames, ignore_index=True), types={"tradeDate": "DATE"})
    monday = "2024-03-04 15:00"
    run = Run({FRI: [order(10, 100, 3, symbol=other)],
               MON: [order(10, 100, 3, time=monday), order(10, 100, 1, symbol=other, time=monday),
                     order(10, 100, 3, symbol=other, time=monday), order(10, 100, 4, symbol=other, time=monday)]},
              ref=ref)
    run.feed(bars([(SYM, "2024-03-01", 10.0), (other, "2024-03-01", 10.0),
                   (SYM, "2024-03-04", 10.0), (other, "2024-03-04", 10.0)]))
    run.end()
    details = run.details()
    assert details["orderStatus"].tolist() == [1, 1, -1, -1, -1]
    assert details["orderInfo"].tolist()[2:] == [
        "The security is not marginable on the current date.",
        "This security is not eligible for margin trading on the current date.",
        "This security is not eligible for security lending on the current date."]
    run.drop()


@pytest.mark.parametrize("direction", [3, 4])
def test_a_day_without_reference_data_is_refused_while_the_symbol_owes_a_position(direction):
    # Monday has rows only for another symbol; the one bought on margin or sold short has none.
    other = "600001.XSHG"
    frame = pd.concat([reference((SYM, other), (FRI,)).to_pandas(), reference((other,), (MON,)).to_pandas()])
    ref = m.Table.from_pandas(frame.reset_index(drop=True), types={"tradeDate": "DATE"})
    run = Run({FRI: [order(10, 100, direction), order(10, 100, 1, symbol=other)]}, ref=ref)
    with pytest.raises(Exception, match=re.escape(
            "[PLUGIN::BACKTEST] Can't get margin trading infomation of symbol 600000.XSHG at date 2024.03.04.")):
        run.feed(bars([(SYM, "2024-03-01", 10.0), (other, "2024-03-01", 10.0),
                       (SYM, "2024-03-04", 10.0), (other, "2024-03-04", 10.0)]))
        run.end()
    run.drop()


# A day's reference rows apply once its beforeTrading has run: what it buys at once is valued with the
# ratios of the day before, and its first bar sees the day's own.
RATIO_BEFORE = """def (mutable ctx) {
    if (ctx.tradeDate == 2024.03.04) {
        submitOrder(ctx.engine, ("600000.XSHG", ctx.tradeTime, 5, 10.0, 100, 1))
        submitOrder(ctx.engine, ("600000.XSHG", ctx.tradeTime, 5, 10.0, 100, 3))
    }
    ctx.log.append!("before " + string(ctx.tradeDate) + " " + string(getTotalPortfolios(ctx.engine).availableMarginBalance))
}"""
RATIO_ON_BAR = """def (mutable ctx, msg, ind) {
    if (ctx.tradeDate == 2024.03.01) {
        submitOrder(ctx.engine, ("600000.XSHG", ctx.tradeTime, 5, 10.0, 100, 1))
        submitOrder(ctx.engine, ("600000.XSHG", ctx.tradeTime, 5, 10.0, 100, 3))
    }
    ctx.log.append!("bar " + string(ctx.tradeDate) + " " + string(getTotalPortfolios(ctx.engine).availableMarginBalance))
}"""


def ratio_log(days, monday, jit):
    """The logged figures of a run whose reference rows from Monday on carry `monday`'s ratios."""
    rows = [reference(days=(FRI,)).to_pandas(),
            reference(days=(MON, dt.date(2024, 3, 5)), **monday).to_pandas()]
    ref = m.Table.from_pandas(pd.concat(rows, ignore_index=True), types={"tradeDate": "DATE"})
    fns = {"beforeTrading": m.FunctionDef(RATIO_BEFORE), "onBar": m.FunctionDef(RATIO_ON_BAR)}
    engine = BT["createBacktester"](next(names), config(context={"log": [""]}), fns, jit, ref)
    BT["appendQuotationMsg"](engine, bars([(SYM, d, 10.0) for d in days]))
    BT["appendEndMarker"](engine)
    log = [line.rsplit(" ", 1) for line in context_log(engine)]
    BT["dropBacktestEngine"](engine)
    return [(what, float(figure)) for what, figure in log]


@pytest.mark.parametrize("jit", [False, True])
@pytest.mark.parametrize("days, lower", [
    # Monday's 100 collateral at ratio 0.2 instead of 0.7 and 100 on margin at 0.9 instead of 0.5: 900 less
    # from Monday's first bar on, not in Monday's beforeTrading
    (["2024-03-01", "2024-03-04"], [0, 0, 0, 900]),
    # Monday without market data: its beforeTrading sees Friday's ratios, Tuesday's sees Monday's
    (["2024-03-01", "2024-03-05"], [0, 0, 0, 900, 900]),
], ids=["each-day-with-data", "a-day-without-data"])
def test_before_trading_sees_the_ratios_of_the_day_before(days, lower, jit):
    changed = ratio_log(days, dict(conversionRatio=0.2, tradingMargin=0.9), jit)
    kept = ratio_log(days, {}, jit)
    assert [w for w, _ in changed] == [w for w, _ in kept]
    assert len(changed) == len(lower)
    assert [k - c for (_, c), (_, k) in zip(changed, kept)] == pytest.approx(lower, abs=1e-6)


@pytest.mark.parametrize("jit", [False, True])
def test_a_missing_reference_row_is_refused_after_the_days_before_trading(jit):
    fns = {"beforeTrading": m.FunctionDef(DAY_LOG.format("before")),
           "onBar": m.FunctionDef(RATIO_ON_BAR)}
    engine = BT["createBacktester"](next(names), config(context={"log": [""]}), fns, jit, reference(days=(FRI,)))
    with pytest.raises(Exception, match=re.escape(
            "[PLUGIN::BACKTEST] Can't get margin trading infomation of symbol 600000.XSHG at date 2024.03.04.")):
        BT["appendQuotationMsg"](engine, two_days())
    # Monday's beforeTrading ran (with the time of its first row), then the day's rows were looked up
    assert [line.split(" ")[:2] for line in context_log(engine)] == [
        ["before", "2024.03.01"], ["bar", "2024.03.01"], ["before", "2024.03.04"]]
    BT["dropBacktestEngine"](engine)


def test_concentration_refusal():
    # Limits by maintenance-ratio tier; without debt the ratio is 1000, the tier above 2.4 (limit 0.5).
    run = Run({FRI: [order(10, 1500, 3), order(10, 900, 3)]}, cash=10000.0,
              longConcentration=np.array([0.5, 0.4, 0.3]))
    run.feed(two_days())
    details = run.details()
    assert details["orderStatus"].tolist() == [-1, 1]
    assert details["orderInfo"][0] == ("Long position concentration exceeds the limit. (before: 0.000000, "
                                       "after: 0.600000)")
    run.drop()


def test_a_maintenance_ratio_below_the_margin_call_line_ends_the_run():
    finals = []
    plan = {FRI: [order(10, 1000, 4)], MON: [order(30, 100, 1)]}

    def on_bar(ctx, msg, ind):
        for o in plan.pop(py(ctx["tradeDate"]), []):
            BT["submitOrder"](ctx["engine"], o)
    fns = {"onBar": m.FunctionDef(on_bar), "finalize": m.FunctionDef(lambda ctx: finals.append(1))}
    engine = BT["createBacktester"](next(names), config(cash=6000.0), fns, False, reference())
    BT["appendQuotationMsg"](engine, two_days(10.0, 30.0))
    # Short 1000 at 10 with 6000 of cash: at 30 the ratio is (6000 + 10000) / (30000 + three days of fees).
    ratio = (6000 + 10000) / (30000 + 3 * 10000 * 0.1 / 360)
    message = (f"[PLUGIN::BACKTEST] maintenanceMargin is {ratio:f}, which is less than margin call line "
               "1.300000 at 2024.03.04.")
    with pytest.raises(Exception, match=re.escape(message)):
        BT["appendEndMarker"](engine)
    assert finals == [1]
    # Monday was settled once, before finalize; no order of Monday was booked.
    assert len(BT["getDailyTotalPortfolios"](engine).to_pandas()) == 2
    assert BT["getTradeDetails"](engine).to_pandas()["direction"].tolist() == [4]
    BT["dropBacktestEngine"](engine)


MARGIN_CALL = ("[PLUGIN::BACKTEST] maintenanceMargin is 0.533185, which is less than margin call line 1.300000 at "
               "2024.03.04.")
TUE, WED = dt.date(2024, 3, 5), dt.date(2024, 3, 6)

# Short 1000 at 10 on Friday; on Monday, at 30, a buy meets the margin call and the strategy catches it.
CATCHING_ON_BAR = """def (mutable ctx, msg, ind) {
    if (ctx.tradeDate == 2024.03.01) submitOrder(ctx.engine, ("600000.XSHG", ctx.tradeTime, 5, 10.0, 1000, 4))
    if (ctx.tradeDate == 2024.03.04) {
        try {
            submitOrder(ctx.engine, ("600000.XSHG", ctx.tradeTime, 5, 30.0, 100, 1))
        } catch (ex) {
            ctx.log.append!("caught " + string(ex))
        }
    }
}"""


def day_logger(word):
    return m.FunctionDef('def (mutable ctx) { ctx.log.append!("%s " + string(ctx.tradeDate)) }' % word)


@pytest.mark.parametrize("jit", [False, True])
@pytest.mark.parametrize("rows, ended_before_marker", [
    ([(SYM, "2024-03-01", 10.0), (SYM, "2024-03-04", 30.0)], False),      # Monday's step waits for the marker
    ([(SYM, "2024-03-01", 10.0), (SYM, "2024-03-04", 30.0), (SYM, "2024-03-05", 30.0),
      (SYM, "2024-03-06", 30.0)], True),                                  # later days in the same table
    ([(SYM, "2024-03-01", 10.0), (SYM, "2024-03-04", 30.0), (SYM, "2024-03-05", 30.0),
      ("END", "2024-03-06", 30.0)], True),                                # and an END row after them
])
def test_a_margin_call_the_strategy_catches_settles_its_day_once_and_ends_the_run(rows, ended_before_marker, jit):
    fns = {"onBar": m.FunctionDef(CATCHING_ON_BAR), "beforeTrading": day_logger("before"),
           "afterTrading": day_logger("after"),
           "finalize": m.FunctionDef('def (mutable ctx) { ctx.log.append!("finalize") }')}
    engine = BT["createBacktester"](next(names), config(cash=6000.0, context={"log": [""]}), fns, jit,
                                    reference(days=(FRI, MON, TUE, WED)))
    BT["appendQuotationMsg"](engine, bars(rows))
    if ended_before_marker:
        with pytest.raises(Exception, match=re.escape("The engine was terminated due to receiving the END quotation.")):
            BT["appendEndMarker"](engine)
    else:
        BT["appendEndMarker"](engine)
    # No day after Monday begins; Monday is settled and finalize called once, before the strategy sees the error.
    # (The log is read back split at commas, and the message has one.)
    assert ",".join(context_log(engine)) == ",".join(["before 2024.03.01", "after 2024.03.01", "before 2024.03.04",
                                                      "after 2024.03.04", "finalize", "caught " + MARGIN_CALL])
    daily = BT["getDailyTotalPortfolios"](engine).to_pandas()
    assert list(daily["tradeDate"].dt.date) == [FRI, MON]
    # Friday, Saturday and Sunday at 10, Monday at 30: four days of lending fee, not five.
    assert daily["secuLendingFee"].tolist() == pytest.approx([10000 * 0.1 / 360, (3 * 10000 + 30000) * 0.1 / 360],
                                                              rel=1e-12)
    assert BT["getTradeDetails"](engine).to_pandas()["direction"].tolist() == [4]
    BT["dropBacktestEngine"](engine)


# ---- position getters: a table, one symbol's dictionary, the JIT instance

POSITION_GETTERS = ["getMarginSecuPosition", "getMarginTradingPosition", "getSecuLendingPosition"]
OTHER = "600001.XSHG"


def holding_run():
    """500 bought with own cash, 200 on margin and 300 sold short at 10 on Friday; Monday closes at 11."""
    run = Run({FRI: [order(10, 500, 1), order(10, 200, 3), order(10, 300, 4)]})
    run.feed(two_days(10.0, 11.0))
    run.end()
    return run


@pytest.mark.parametrize("getter, expected", [
    ("getMarginSecuPosition", dict(symbol=SYM, lastDayLongPosition=500, lastDayBuyValue=5000.0, longPosition=500,
                                   buyValue=5000.0, todayBuyVolume=0, todayBuyValue=0.0)),
    # Four days of interest on 2000: the profit at 11 is 200 less the interest.
    ("getMarginTradingPosition", dict(symbol=SYM, lastDayLongPosition=200, lastDayBuyValue=2000.0,
                                      lastDayMarginDebt=2000.0, longPosition=200, buyValue=2000.0, todayBuyVolume=0,
                                      todayBuyValue=0.0, marginBuyProfit=200 - 4 * 2000 * 0.0835 / 360,
                                      financialFee=4 * 2000 * 0.0835 / 360)),
    # Three days of fee at 10 and Monday's at 11.
    ("getSecuLendingPosition", dict(symbol=SYM, lastDayShortPosition=300, lastDayShortValue=3000.0,
                                    lastDaySecuLendingDebt=3000.0, shortPosition=300, shortValue=3000.0,
                                    todayShortVolume=0, todayShortValue=0.0,
                                    secuLendingProfit=-300 - (3 * 3000 + 3300) * 0.1 / 360,
                                    secuLendingFee=(3 * 3000 + 3300) * 0.1 / 360)),
])
def test_an_engine_of_create_backtester_answers_one_symbol_with_a_dictionary(getter, expected):
    run = holding_run()
    answer = run.call(getter, [SYM])
    assert isinstance(answer, m.Dictionary)
    values = {py(k): py(v) for k, v in answer.items()}
    assert list(values) == list(expected)
    assert values.pop("symbol") == expected.pop("symbol")
    assert values == pytest.approx(expected, rel=1e-12)
    # The same figures as the table of all positions, which is still the answer without a list.
    assert run.frame(getter).to_dict("records") == [{"symbol": SYM, **values}]
    # A symbol without a position: the symbol and zeros.
    empty = {py(k): py(v) for k, v in run.call(getter, [OTHER]).items()}
    assert empty == {"symbol": OTHER, **{k: 0 for k in expected}}
    for symbols in (m.Session().exec("string([])"), [SYM, OTHER]):
        with pytest.raises(Exception, match=re.escape(
                "[PLUGIN::BACKTEST] SymbolList size should be 1 when engine is created by createBacktester.")):
            run.call(getter, symbols)
    run.drop()


def test_an_engine_of_create_backtest_engine_answers_tables():
    nothing, pair = m.FunctionDef(lambda ctx: None), m.FunctionDef(lambda ctx, x: None)

    def on_bar(ctx, msg, ind):
        if py(ctx["tradeDate"]) == FRI:
            BT["submitOrder"](ctx["engine"], order(10, 200, 3))
    engine = BT["createBacktestEngine"](next(names), config(), reference(), nothing, nothing,
                                        m.FunctionDef(on_bar), None, pair, pair, nothing, nothing)
    BT["appendQuotationMsg"](engine, two_days(10.0, 11.0))
    for symbols in ([SYM], [SYM, OTHER], [OTHER]):
        table = BT["getMarginTradingPosition"](engine, symbols).to_pandas()
        assert table["longPosition"].tolist() == ([200] if SYM in symbols else [])
    BT["dropBacktestEngine"](engine)


POSITION_ON_BAR = """def (mutable ctx, msg, ind) {
    s = "600000.XSHG"
    if (ctx.tradeDate == 2024.03.01) {
        submitOrder(ctx.engine, (s, ctx.tradeTime, 5, 10.0, 500, 1))
        submitOrder(ctx.engine, (s, ctx.tradeTime, 5, 10.0, 200, 3))
        submitOrder(ctx.engine, (s, ctx.tradeTime, 5, 10.0, 300, 4))
        return
    }
    p = getMarginSecuPosition(ctx.engine, [s])
    ctx.log.append!("secu " + p.symbol + " " + string(p.longPosition) + " " + string(p.buyValue))
    q = getMarginTradingPosition(ctx.engine, [s])
    ctx.log.append!("buy " + q.symbol + " " + string(q.longPosition) + " " + string(round(q.financialFee, 6)) + " " +
                    string(round(q.marginBuyProfit, 6)))
    r = getSecuLendingPosition(ctx.engine, [s])
    ctx.log.append!("lend " + r.symbol + " " + string(r.shortPosition) + " " + string(r.secuLendingFee) + " " +
                    string(r.secuLendingProfit))
    n = getMarginTradingPosition(ctx.engine, ["600001.XSHG"])
    ctx.log.append!("none " + n.symbol + " " + string(n.longPosition) + " " + string(n.financialFee))
    try { getMarginSecuPosition(ctx.engine, string([])) } catch (ex) { ctx.log.append!(string(ex)) }
    try { getMarginTradingPosition(ctx.engine, [s, "600001.XSHG"]) } catch (ex) { ctx.log.append!(string(ex)) }
    try { getSecuLendingPosition(ctx.engine, [s, s]) } catch (ex) { ctx.log.append!(string(ex)) }
}"""


@pytest.mark.parametrize("jit, refusals", [
    (False, ["[PLUGIN::BACKTEST] SymbolList size should be 1 when engine is created by createBacktester."] * 3),
    (True, [f"[PLUGIN::BACKTEST]the size of symbolList in {g} must be 1 in JIT mode." for g in POSITION_GETTERS]),
])
def test_a_strategy_reads_one_symbols_positions_compiled_or_not(jit, refusals):
    engine = BT["createBacktester"](next(names), config(context={"log": [""]}),
                                    {"onBar": m.FunctionDef(POSITION_ON_BAR)}, jit, reference())
    BT["appendQuotationMsg"](engine, two_days(10.0, 11.0))
    BT["appendEndMarker"](engine)
    # On Monday before its day end: three days of interest and fees.
    assert context_log(engine) == ["secu 600000.XSHG 500 5000", "buy 600000.XSHG 200 1.391667 198.608333",
                                   "lend 600000.XSHG 300 2.5 -302.5", "none 600001.XSHG 0 0"] + refusals
    BT["dropBacktestEngine"](engine)


# ---- initial (bottom) positions

def bottom(rows):
    cols = ["symbol", "marginSecuPosition", "marginSecuAvgPrice", "marginPosition", "marginBuyValue",
            "secuLendingPosition", "secuLendingSellValue", "closePrice", "conversionRatio", "tradingMargin",
            "lendingMargin"]
    frame = pd.DataFrame(rows, columns=cols)
    for c in ("marginSecuPosition", "marginPosition", "secuLendingPosition"):
        frame[c] = frame[c].astype(np.int64)
    return m.Table.from_pandas(frame)


def test_an_initial_position_is_applied_on_the_first_trade_date():
    table = bottom([(SYM, 1000, 9.0, 1000, 10000.0, 0, 0.0, 12.0, 0.7, 0.5, 0.5)])
    run = Run(setLastDayPosition=table)
    run.feed(two_days(12.0, 12.0))
    run.end()
    assert run.frame("getMarginSecuPosition")["longPosition"].tolist() == [1000]
    assert run.frame("getMarginTradingPosition")["longPosition"].tolist() == [1000]
    rows = run.frame("getDailyTotalPortfolios")
    assert "bottomNetValue" in rows.columns
    assert rows["marginDebt"][0] == pytest.approx(10000)
    summary = run.frame("getReturnSummary")
    assert list(summary.columns[-2:]) == ["bottomRet", "bottomExcessRet"]
    run.drop()


def test_a_negative_initial_quantity_is_refused_before_anything_is_applied():
    table = bottom([(SYM, -5, 9.0, 0, 0.0, 0, 0.0, 12.0, 0.7, 0.5, 0.5)])
    assert_refused_leaving_no_engine(lambda: Run(setLastDayPosition=table),
                                     "[PLUGIN::BACKTEST] Bottom position quantity can't be negative.")


def test_an_initial_debt_above_the_line_of_credit_is_refused():
    table = bottom([(SYM, 0, 0.0, 1000, 10000.0, 0, 0.0, 12.0, 0.7, 0.5, 0.5)])
    run = Run(setLastDayPosition=table, lineOfCredit=5000.0)
    with pytest.raises(Exception, match=re.escape("Bottom position exceeds the line of credit limit.")):
        run.feed(two_days())
    run.drop()


# ---- matching modes 1 and 2: the stock simulator

class Probe(BacktestRun):
    config = config
    names = names
    reference = reference


@pytest.mark.parametrize("mode", [1, 2])
@pytest.mark.parametrize("direction", [1, 3])
def test_an_order_the_simulator_refuses_sets_nothing_aside(mode, direction):
    """A market order's price field no market gives passes the engine's own checks (market orders are checked
    at the last price) and is refused by the simulator: the
    cash, credit or lending balance set aside for the order goes back at once, not at the day end."""
    seen = []

    def figures(e):
        row = BT["getTotalPortfolios"](e).to_pandas().iloc[0]
        return [float(row[c]) for c in ("availableCash", "marginDebt", "secuLendingDebt", "availableMarginBalance")]

    def on_bar(ctx, msg, ind):
        e = ctx["engine"]
        if seen:
            return
        before = figures(e)
        with pytest.raises(Exception, match=r"price must lie in \[0, 10000000000\]"):
            BT["submitOrder"](e, order(1e18, 20000, direction, 0))
        seen.append((before, figures(e), len(BT["backtestGetOpenOrders"](e))))

    run = Probe({"onBar": on_bar}, matchingMode=m.Int(mode))
    run.feed(two_days())
    run.end()
    (before, after, still_open), = seen
    assert after == before and still_open == 0
    assert run.frame("getTradeDetails").empty
    run.drop()


@pytest.mark.parametrize("mode", [1, 2])
def test_orders_go_through_the_simulator_and_fills_book_by_direction(mode):
    # Day bars of 1000 shares: the simulator fills a fifth of each order, the rest expires at the day end.
    run = Run({FRI: [order(10.5, 1000, 3), order(10.5, 500, 1), order(10.0, 300, 4)],
               MON: [order(10.0, 100, 8), order(10.0, 150, 6)]}, matchingMode=m.Int(mode))
    frame = two_days(10.0, 10.0)
    # A bar without limit prices (nulls) reaches the simulator as absent prices.
    frame.loc[1, "upLimitPrice"] = np.nan
    frame.loc[1, "downLimitPrice"] = np.nan
    run.feed(frame)
    run.end()
    details = run.details()
    assert details["orderStatus"].tolist() == [4, 0, 2] * 3 + [4, 1] * 2
    assert details["tradeQty"].tolist() == [0, 200, 800, 0, 200, 300, 0, 200, 100, 0, 100, 0, 150]
    buys = run.frame("getMarginTradingPosition")
    assert buys["longPosition"].tolist() == [50]
    assert buys["buyValue"][0] == pytest.approx(50 * 10.5)
    assert run.frame("getMarginSecuPosition")["longPosition"].tolist() == [200]
    assert run.frame("getSecuLendingPosition")["shortPosition"].tolist() == [100]
    rows = run.frame("getDailyTotalPortfolios")
    # The collateral buy's unfilled reserve came back at the day end; the margin buy's debt is 200 x 10.5.
    assert rows["availableCash"][0] == pytest.approx(1e6 - 200 * 10.5)
    assert rows["marginDebt"].tolist() == pytest.approx([2100, 525])
    assert rows["secuLendingSellValue"].tolist() == pytest.approx([2000, 1000])
    run.drop()


@pytest.mark.parametrize("mode", [1, 2])
@pytest.mark.parametrize("direction, price, market, fill", [
    # direction, limit, every bar's price, fill price (None: no fill)
    (1, 10.0005, 10.001, None),     # finer than 0.001: a buy goes down to 10.000, never past its limit
    (1, 10.0005, 10.0, 10.0),
    (3, 10.0005, 10.001, None),     # a margin buy likewise
    (3, 10.0005, 10.0, 10.0),
    (4, 10.12345, 10.123, None),    # a short sale goes up to 10.124 (not below the last price, as given)
    (8, 10.0005, 10.001, None),     # a buy to repay lent shares is a buy
    (1, 10.001, 10.001, 10.001),    # a limit of the unit goes as given
    (1, 9.95 + 0.01, 9.96, 9.96),   # one rounding step off the unit is on it, as the literal price
    (3, 9.95 + 0.01, 9.96, 9.96),
    (4, 9.9 + 0.05, 9.95, 9.95),
    (1, float32(12.91), float32(12.91), 12.91),     # a float32 price is the unit it stores
    (4, float32(10.123), float32(10.123), 10.123),
])
def test_a_limit_finer_than_the_price_unit_never_fills_past_it(mode, direction, price, market, fill):
    run = Run({FRI: [order(price, 100, direction)]}, matchingMode=m.Int(mode))
    run.feed(two_days(market, market))
    run.end()
    details = run.details()
    fills = details[details.orderStatus.isin([0, 1])][["orderPrice", "tradePrice", "tradeQty"]].values.tolist()
    assert fills == ([] if fill is None else [[price, fill, 100]])
    # The rows and callbacks show the limit the strategy gave.
    assert set(details.orderPrice) == {price}
    assert {o["price"] for o in run.orders} == {price}
    if fill is not None and direction in (1, 3):
        held = run.frame("getMarginSecuPosition" if direction == 1 else "getMarginTradingPosition")
        assert held["buyValue"].tolist() == pytest.approx([fill * 100])
    run.drop()


def test_a_resting_order_is_released_at_the_day_end():
    run = Run({FRI: [order(5.0, 1000, 1), order(5.0, 1000, 3)]}, matchingMode=m.Int(1))
    run.feed(two_days(10.0, 10.0))
    run.end()
    rows = run.frame("getDailyTotalPortfolios")
    assert rows["availableCash"].tolist() == pytest.approx([1e6, 1e6])
    assert rows["marginDebt"].tolist() == pytest.approx([0, 0])
    run.drop()


def test_repayments_complete_at_once_in_simulator_mode():
    run = Run({FRI: [order(10.5, 1000, 3)], MON: [order(3000, 0, 5)]}, matchingMode=m.Int(1))
    run.feed(two_days(10.0, 10.0))
    run.end()
    details = run.details()
    repay = details[details["direction"] == 5]
    assert repay["orderStatus"].tolist() == [1]
    assert repay["tradePrice"].tolist() == pytest.approx([2100])   # no more than the debt
    assert run.frame("getDailyTotalPortfolios")["marginDebt"].tolist() == pytest.approx([2100, 0])
    run.drop()


# ---- dividends

def dividend(**over):
    row = {"symbol": SYM, "endDate": pd.NaT, "annDate": pd.NaT, "recordDate": pd.Timestamp("2024-03-01"),
           "exDate": pd.Timestamp("2024-03-02"), "payDate": pd.Timestamp("2024-03-03"),
           "divListDate": pd.Timestamp("2024-03-03"), "bonusRatio": 0.1, "capitalConversion": 0.0,
           "afterTaxCashDiv": 0.5, "allotPrice": 5.0, "allotRatio": 0.2}
    row.update(over)
    frame = pd.DataFrame([row])
    frame["symbol"] = frame["symbol"].astype(object)
    return m.Table.from_pandas(frame, types={c: "DATE" for c in frame.columns if c.endswith("Date")})


def test_a_short_seller_owes_dividend_shares_and_rights_of_a_weekend_ex_date():
    # Record date Friday, ex-date Saturday: both reach Monday's start, with Friday's holdings and price.
    run = Run({FRI: [order(10, 1000, 4)]}, stockDividend=dividend())
    run.feed(two_days(10.0, 10.0))
    run.end()
    ex_price = (10 + 5 * 0.2 - 0.5) / 1.3
    compensation = 1000 * 0.2 * (ex_price - 5)
    assert compensation == pytest.approx(615.3846153846)
    rows = run.frame("getDailyTotalPortfolios")
    assert rows["availableCash"].tolist() == pytest.approx([1e6, 1e6 - 500 - compensation])
    assert 1e6 - rows["availableCash"][1] == pytest.approx(1115.3846153846)
    assert run.frame("getSecuLendingPosition")["shortPosition"].tolist() == [1100]
    run.drop()


def test_long_holders_get_cash_and_shares_of_events_on_days_without_market_data():
    run = Run({FRI: [order(10, 1000, 1)]}, stockDividend=dividend())
    run.feed(two_days(10.0, 10.0))
    run.end()
    rows = run.frame("getDailyTotalPortfolios")
    assert rows["availableCash"].tolist() == pytest.approx([990000, 990500])
    # Bonus shares credited on Saturday's ex-date and listed on Sunday are tradable on Monday.
    assert run.frame("getMarginSecuPosition")["longPosition"].tolist() == [1100]
    run.drop()



def test_daily_position_rows_carry_each_kind_of_holding_in_its_column():
    # Friday: 500 collateral, 200 bought on margin, 100 sold short at 10; Monday: 100 of the margin
    # tranche sold to repay at 11.
    run = Run({FRI: [order(10, 500, 1), order(10, 200, 3), order(10, 100, 4)], MON: [order(11, 100, 6)]})
    run.feed(two_days(10.0, 11.0))
    run.end()
    rows = run.frame("getDailyPosition")
    assert rows["symbol"].tolist() == [SYM, SYM]
    assert list(rows["tradeDate"].dt.date) == [FRI, MON]
    exact = {"lastDayMarginSecuPosition": [0, 500], "lastDayMarginDebt": [0, 2000], "lastDaySecuLendingDebt": [0, 1000],
             "marginSecuPosition": [500, 500], "marginSecuAvgPrice": [10, 10], "marginBuyPosition": [200, 100],
             "marginBuyValue": [2000, 1000], "secuLendingPosition": [100, 100], "secuLendingSellValue": [1000, 1000],
             "closePrice": [10, 11], "shortConcentration": [0, 0]}
    for column, values in exact.items():
        assert rows[column].tolist() == values, column
    for column in ("lastDayMarginSecuPosition", "marginSecuPosition", "marginBuyPosition", "secuLendingPosition"):
        assert rows[column].dtype == np.int64, column
    interest, fee = 0.0835 / 360, 0.1 / 360
    # Three days on 2000 of debt, then Monday on 1000; the fee on 100 shares at Friday's price for
    # Friday and the weekend, at Monday's for Monday.
    financial = [2000 * interest, 3 * 2000 * interest + 1000 * interest]
    lending = [1000 * fee, 3 * 1000 * fee + 1100 * fee]
    assert rows["financialFee"].tolist() == pytest.approx(financial)
    assert rows["secuLendingFee"].tolist() == pytest.approx(lending)
    # Monday: 100 left worth 100 over its cost, 100 realised by the sale.
    assert rows["marginBuyProfit"].tolist() == pytest.approx([-financial[0], 100 + 100 - financial[1]])
    assert rows["secuLendingProfit"].tolist() == pytest.approx([-lending[0], -100 - lending[1]])
    assert (rows["longConcentration"] > 0).all()
    run.drop()


def test_a_day_without_holdings_counts_as_a_position_day_only_when_the_symbol_held_or_traded():
    # Friday: bought and sold (a winning day, nothing held at its end); Monday: nothing at all.
    run = Run({FRI: [order(10, 100, 1), order(11, 100, 2)]})
    run.feed(two_days(10.0, 10.0))
    run.end()
    assert run.frame("getDailyPosition").empty
    assert run.frame("getDailyTotalPortfolios")["pnl"].tolist() == pytest.approx([100, 0])
    # One position day (Friday), which won.
    assert run.frame("getReturnSummary")["dailyWinningRate"][0] == pytest.approx(1.0)
    run.drop()


# ---- indicators computed over each appended table

KLINE = {"ma2": "<mavg(close, 2)>", "volume": "<cumsum(volume)>"}
OTHER = "600001.XSHG"
DAYS = ("2024-03-01", "2024-03-04", "2024-03-05", "2024-03-06")


def kline_values(batch):
    """What each bar step's indicator dictionary holds, {symbol: (ma2, volume)}, over two appended tables."""
    callbacks, opts, seen = kline_subscriber(KLINE, batch)

    class IndicatorRun(BacktestRun):
        config = config
        names = names
        reference = reference
    run = IndicatorRun(callbacks,
                       ref=reference(symbols=(SYM, OTHER), days=[dt.date.fromisoformat(d) for d in DAYS]), **opts)
    closes = {SYM: (10.0, 11.0, 12.0, 11.0), OTHER: (20.0, 21.0, 19.0, 18.0)}
    for days in (DAYS[:2], DAYS[2:]):
        run.feed(bars([(s, d, closes[s][DAYS.index(d)]) for d in days for s in (SYM, OTHER)]))
    run.end()
    run.drop()
    return seen


def test_kline_indicators_over_each_table_equal_the_stream_engines():
    stream = kline_values(False)
    assert kline_values(True) == stream
    assert stream[2] == {SYM: (11.5, 3000), OTHER: (20.0, 3000)}


# ---- the trading calendar: days without market data, the first trading day, rows off the calendar

WEEK = [dt.date(2024, 3, d) for d in (1, 4, 5, 6, 7, 8)]
DAY_LOG = 'def (mutable ctx) {{ ctx.log.append!("{} " + string(ctx.tradeDate) + " " + string(ctx.tradeTime)) }}'
# A margin buy of 10000 at 10 on the first day; every bar is logged with the context's date and time.
CALENDAR_ON_BAR = """def (mutable ctx, msg, ind) {
    if (ctx.tradeDate == 2024.03.01) submitOrder(ctx.engine, ("600000.XSHG", ctx.tradeTime, 5, 10.0, 10000, 3))
    ctx.log.append!("bar " + string(ctx.tradeDate) + " " + string(ctx.tradeTime))
}"""


def calendar_run(jit=False, **over):
    fns = {"onBar": m.FunctionDef(CALENDAR_ON_BAR), "beforeTrading": m.FunctionDef(DAY_LOG.format("before")),
           "afterTrading": m.FunctionDef(DAY_LOG.format("after"))}
    return BT["createBacktester"](next(names), config(context={"log": [""]}, **over), fns, jit,
                                  reference(days=WEEK))


def stamp(day):
    return day.strftime("%Y.%m.%d") + "T15:00:00.000"


@pytest.mark.parametrize("jit", [False, True])
@pytest.mark.parametrize("data_type", [3, 4])
@pytest.mark.parametrize("tables, days", [
    ([["2024-03-01", "2024-03-05"]], WEEK[:3]),                          # one day without data
    ([["2024-03-01", "2024-03-08"]], WEEK),                              # four of them
    ([["2024-03-01"], ["2024-03-06"]], WEEK[:4]),                        # between two appended tables
    ([["2024-03-01", "2024-03-04", "2024-03-05"]], WEEK[:3]),            # none
])
def test_a_trading_day_without_market_data_begins_ends_and_accrues(tables, days, data_type, jit):
    engine = calendar_run(jit, dataType=m.Int(data_type))
    for table in tables:
        BT["appendQuotationMsg"](engine, bars([(SYM, d, 10.0) for d in table]))
    BT["appendEndMarker"](engine)
    with_data = {dt.date.fromisoformat(d) for table in tables for d in table}
    # A day without data: beforeTrading and afterTrading with the day's date and the time of the last row.
    log, time = [], None
    for day in days:
        if day in with_data:
            time = stamp(day)
        log += [f"before {day:%Y.%m.%d} {time}"] + ([f"bar {day:%Y.%m.%d} {time}"] if day in with_data else []) + \
               [f"after {day:%Y.%m.%d} {time}"]
    assert context_log(engine) == log
    portfolios = BT["getDailyTotalPortfolios"](engine).to_pandas()
    assert list(portfolios["tradeDate"].dt.date) == days
    # Interest on 100000 for every calendar day from the first up to each row's.
    day_interest = 100000 * 0.0835 / 360
    accrued = [((d - FRI).days + 1) * day_interest for d in days]
    assert portfolios["financialFee"].tolist() == pytest.approx(accrued, rel=1e-12)
    assert portfolios["totalEquity"].tolist() == pytest.approx([1e6 - a for a in accrued], rel=1e-12)
    positions = BT["getDailyPosition"](engine).to_pandas()
    assert list(positions["tradeDate"].dt.date) == days
    assert positions["marginBuyPosition"].tolist() == [10000] * len(days)
    assert positions["financialFee"].tolist() == pytest.approx(accrued, rel=1e-12)
    assert BT["getReturnSummary"](engine).to_pandas()["financialFee"][0] == pytest.approx(accrued[-1], rel=1e-12)
    BT["dropBacktestEngine"](engine)


FIRST_DAY = "[PLUGIN::BACKTEST] The date of first quotation should be the same with first trade date, can't be empty."


@pytest.mark.parametrize("over, table, message, settled", [
    ({}, ["2024-03-04", "2024-03-05"], FIRST_DAY, []),                         # the calendar starts on Friday
    ({"startDate": dt.date(2024, 3, 2)}, ["2024-03-02", "2024-03-04"], FIRST_DAY, []),  # and here on Monday
    ({}, ["2024-03-01", "2024-03-02"], "[PLUGIN::BACKTEST] Invalid trade date: 2024.03.02.", []),
    ({}, ["2024-03-01", "2024-03-04", "2024-03-10"], "[PLUGIN::BACKTEST] Invalid trade date: 2024.03.10.", [FRI]),
    ({"startDate": dt.date(2024, 3, 2), "endDate": dt.date(2024, 3, 3)}, ["2024-03-02"],
     "[PLUGIN::BACKTEST] The num of trade days can't be zero", []),
])
def test_a_quotation_off_the_trading_calendar_is_refused(over, table, message, settled):
    engine = calendar_run(**over)
    with pytest.raises(Exception, match=re.escape(message)):
        BT["appendQuotationMsg"](engine, bars([(SYM, d, 10.0) for d in table]))
    # Refused before the day under way ends: no later calendar day was walked.
    assert list(BT["getDailyTotalPortfolios"](engine).to_pandas()["tradeDate"].dt.date) == settled
    BT["dropBacktestEngine"](engine)


# ---- position tables list what is held, or was held or traded since the last close

REAL_TIME = {"secuPosition": "getMarginSecuPosition", "tradingPosition": "getMarginTradingPosition",
             "secuLendingPosition": "getSecuLendingPosition"}


@pytest.mark.parametrize("repaid, left", [
    (dict(secu=500, buy=200, lend=300), dict(secu=0, buy=0, lend=0)),      # every position repaid completely
    (dict(secu=0, buy=100, lend=100), dict(secu=500, buy=100, lend=200)),    # partly
])
def test_a_position_repaid_completely_has_no_row_once_its_day_has_passed(repaid, left):
    # Friday: 500 collateral, 200 on margin, 300 short at 10; Monday: repaid at 10; Tuesday: 100 more
    # collateral, whose fill writes the symbol's rows to the real-time position tables.
    tuesday = "2024-03-05 15:00"
    plan = {FRI: [order(10, 500, 1), order(10, 200, 3), order(10, 300, 4)],
            # A sale (direction 2) takes margin tranches first: it comes after their repayment.
            MON: [order(10, repaid[kind], direction, time="2024-03-04 15:00")
                  for kind, direction in (("buy", 6), ("lend", 8), ("secu", 2)) if repaid[kind]],
            TUE: [order(10, 100, 1, time=tuesday)]}
    fills = sum(len(orders) for orders in plan.values())
    run = Run(plan, ref=reference(days=(FRI, MON, TUE)))
    tables = {key: run.frame(getter) for key, getter in REAL_TIME.items()}   # empty, of each layout
    tables = {key: m.Table.from_pandas(frame) for key, frame in tables.items()}
    run.call("setRealTimeOutputTable", tables)
    run.feed(bars([(SYM, d, 10.0) for d in ("2024-03-01", "2024-03-04", "2024-03-05")]))
    sizes = {key: len(t.to_pandas()) for key, t in tables.items()}
    run.end()
    assert run.errors == []
    assert run.details()["orderStatus"].tolist() == [1] * fills
    kept = {"secu": left["secu"] + 100, "buy": left["buy"], "lend": left["lend"]}
    columns = {"secu": ("getMarginSecuPosition", "longPosition"), "buy": ("getMarginTradingPosition", "longPosition"),
               "lend": ("getSecuLendingPosition", "shortPosition")}
    for kind, (getter, column) in columns.items():
        rows = run.frame(getter)
        assert rows[column].tolist() == ([kept[kind]] if kept[kind] else []), kind
        # One symbol's dictionary: the type's defaults when no row is shown (no accrued fee either).
        answer = {py(k): py(v) for k, v in run.call(getter, [SYM]).items()}
        assert answer[column] == kept[kind]
        if not kept[kind]:
            assert set(answer.values()) == {SYM, 0}
    # Tuesday's fill wrote a row only for the kinds the account still holds.
    written = {key: len(t.to_pandas()) for key, t in tables.items()}
    assert written["secuPosition"] == sizes["secuPosition"] + 1
    assert written["tradingPosition"] == sizes["tradingPosition"] + (1 if left["buy"] else 0)
    assert written["secuLendingPosition"] == sizes["secuLendingPosition"] + (1 if left["lend"] else 0)
    daily = run.frame("getDailyPosition")
    tue = daily[daily["tradeDate"].dt.date == TUE]
    assert tue[["marginSecuPosition", "marginBuyPosition", "secuLendingPosition"]].values.tolist() == \
        [[kept["secu"], kept["buy"], kept["lend"]]]
    run.drop()


# ---- real-time position tables are checked when they are given

FRIDAY_FILLS = [order(10, 500, 1), order(10, 200, 3), order(10, 300, 4)]   # collateral, margin buy, short


class KlineRun(Run):
    """A Run with a "kline" subscription, so that a wrong "kline" table is refused too."""
    default_callbacks = {"initialize": lambda ctx: BT["subscribeIndicator"](
        ctx["engine"], "kline", {"ma2": m.Session().exec("<mavg(close, 2)>")})}


def empty_layout(run, key):
    return run.frame(REAL_TIME[key])


def one_column(run, key):
    return pd.DataFrame({"x": np.zeros(0)})


def retyped(run, key):
    frame = empty_layout(run, key)
    return frame.astype({frame.columns[1]: float})     # a LONG column as DOUBLE


def table_of(run, key, kind):
    if key in REAL_TIME:
        return m.Table.from_pandas(kind(run, key))
    return m.Table.from_pandas(one_column(run, key))


@pytest.mark.parametrize("wrong, named", [
    ({"secuPosition": one_column}, "secuPosition"),
    ({"tradingPosition": one_column}, "tradingPosition"),
    ({"secuLendingPosition": one_column}, "secuLendingPosition"),
    ({"secuPosition": retyped}, "secuPosition"),
    ({"tradingPosition": retyped}, "tradingPosition"),
    ({"secuLendingPosition": retyped}, "secuLendingPosition"),
    # With another wrong table: collateral, lending, margin buy, then the other result tables, then kline.
    ({"tradingPosition": one_column, "secuLendingPosition": one_column}, "secuLendingPosition"),
    ({"secuLendingPosition": one_column, "secuPosition": retyped}, "secuPosition"),
    ({"tradingPosition": retyped, "tradeDetails": one_column}, "tradingPosition"),
    ({"secuLendingPosition": one_column, "dailyPosition": one_column}, "secuLendingPosition"),
    ({"secuPosition": one_column, "totalPortfolios": one_column}, "secuPosition"),
    ({"tradingPosition": one_column, "kline": one_column}, "tradingPosition"),
    ({"dailyTotalPortfolios": one_column, "kline": one_column}, "dailyTotalPortfolios"),
])
def test_a_wrong_position_table_is_refused_when_given_and_binds_nothing(wrong, named):
    def run_with(refused):
        run = KlineRun({FRI: list(FRIDAY_FILLS)})
        bound = {key: m.Table.from_pandas(empty_layout(run, key)) for key in REAL_TIME}
        run.call("setRealTimeOutputTable", bound)
        fresh = {}
        if refused:
            # The call's good tables would take rows too, had it bound anything.
            fresh = {key: m.Table.from_pandas(empty_layout(run, key)) for key in REAL_TIME}
            given = {**fresh, **{key: table_of(run, key, kind) for key, kind in wrong.items()}}
            with pytest.raises(Exception, match=re.escape("[PLUGIN::BACKTEST] wrong table structure for " + named)):
                run.call("setRealTimeOutputTable", given)
        run.feed(two_days())
        run.end()
        assert run.errors == [] and run.details()["orderStatus"].tolist() == [1, 1, 1]
        rows = {key: len(t.to_pandas()) for key, t in bound.items()}
        rows.update({"fresh " + key: len(t.to_pandas()) for key, t in fresh.items() if key not in wrong})
        run.drop()
        return rows
    rows, never = run_with(True), run_with(False)
    assert {k: v for k, v in rows.items() if not k.startswith("fresh ")} == never
    assert all(v > 0 for v in never.values())
    assert {k: v for k, v in rows.items() if k.startswith("fresh ")} == dict.fromkeys(
        ["fresh " + key for key in REAL_TIME if key not in wrong], 0)


@pytest.mark.parametrize("key, rows, held", [
    # Each fill writes the symbol's row of every kind it holds then: collateral after all three fills,
    # the margin buy after its own and the short sale, the short sale after its own.
    ("secuPosition", 3, {"longPosition": 500, "buyValue": 5000.0, "todayBuyVolume": 500}),
    ("tradingPosition", 2, {"longPosition": 200, "buyValue": 2000.0, "todayBuyVolume": 200}),
    ("secuLendingPosition", 1, {"shortPosition": 300, "shortValue": 3000.0, "todayShortVolume": 300}),
])
def test_a_position_table_of_the_kinds_layout_takes_the_rows_a_fill_writes(key, rows, held):
    run = Run({FRI: list(FRIDAY_FILLS)})
    table = m.Table.from_pandas(empty_layout(run, key))
    run.call("setRealTimeOutputTable", {key: table})
    run.feed(two_days())     # Monday's row closes Friday's step
    assert run.errors == []
    written = table.to_pandas()
    assert list(written.columns) == list(empty_layout(run, key).columns)
    assert len(written) == rows and set(written["symbol"]) == {SYM}
    assert {column: py(written[column].iloc[-1]) for column in held} == held
    run.drop()


# ---- the equity counts the funds kept apart from cash

# Short 1000 at 10 on Friday, cover {qty} at {price} on Tuesday; every bar logs the portfolio of the moment.
EQUITY_ON_BAR = """def (mutable ctx, msg, ind) {{
    if (ctx.tradeDate == 2024.03.01) submitOrder(ctx.engine, ("600000.XSHG", ctx.tradeTime, 5, 10.0, 1000, 4))
    if (ctx.tradeDate == 2024.03.05) submitOrder(ctx.engine, ("600000.XSHG", ctx.tradeTime, 5, {price}, {qty}, 8))
    p = getTotalPortfolios(ctx.engine)
    ctx.log.append!(string(round(p.totalEquity[0], 6)))
}}"""


@pytest.mark.parametrize("jit", [False, True])
@pytest.mark.parametrize("price, qty, rate", [
    (9.0, 1000, 0.0),    # a gain, covered completely
    (9.0, 1000, 0.1),    # the same with lending fees, paid from the gain
    (9.0, 400, 0.0),     # covered partly
    (11.0, 1000, 0.1),   # a loss: paid from cash
])
def test_a_covered_short_sale_keeps_its_result_in_the_equity(price, qty, rate, jit):
    cash = 100000.0
    fns = {"onBar": m.FunctionDef(EQUITY_ON_BAR.format(price=price, qty=qty))}
    days = [FRI, MON, TUE, WED]
    engine = BT["createBacktester"](next(names), config(cash=cash, secuLendingInterestRate=rate, context={"log": [""]}),
                                    fns, jit, reference(days=days))
    closes = [10.0, price, price, price]
    BT["appendQuotationMsg"](engine, bars([(SYM, f"{d}", c) for d, c in zip(days, closes)]))
    BT["appendEndMarker"](engine)
    rows = BT["getDailyTotalPortfolios"](engine).to_pandas()
    # Lending fees charged by each row's date: Friday's and the weekend's at 10, then each day's on what is
    # still lent at its close.
    day = rate / 360
    charged = [1000 * 10 * day, 2 * 1000 * 10 * day + 1000 * price * day, (1000 - qty) * price * day,
               (1000 - qty) * price * day]
    fees = np.cumsum(charged).tolist()
    # Nothing but prices and fees moves the equity: the cover neither adds nor takes anything.
    equity = [cash + (10 - c) * 1000 - f for c, f in zip(closes, fees)]
    assert rows["totalEquity"].tolist() == pytest.approx(equity, rel=1e-12)
    assert rows["netValue"].tolist() == pytest.approx([e / cash for e in equity], rel=1e-12)
    assert rows["pnl"].tolist() == pytest.approx(np.diff([cash] + equity).tolist(), abs=1e-6)
    assert rows["yield"].tolist() == pytest.approx((np.array(equity) / np.array([cash] + equity[:-1]) - 1).tolist())
    summary = BT["getReturnSummary"](engine).to_pandas()
    assert summary["totalReturn"][0] == pytest.approx(equity[-1] / cash - 1, rel=1e-9)
    # A compiled engine answers its portfolio object, an interpreted one a row.
    portfolio = BT["getTotalPortfolios"](engine)
    equity_now = (float(re.search(r"totalEquity: (\S+)", str(portfolio)).group(1)) if jit
                  else portfolio.to_pandas()["totalEquity"][0])
    assert equity_now == pytest.approx(equity[-1], rel=1e-12)
    # The portfolio of the moment, interpreted or compiled, at each bar: before the day's charges.
    at_bars = [0.0, 3 * 1000 * 10 * day, fees[1], fees[2]]
    assert [float(v) for v in context_log(engine)] == pytest.approx(
        [cash + (10 - c) * 1000 - f for c, f in zip(closes, at_bars)], abs=1e-5)
    # After the cover: the gain less the fees when positive, nothing when a loss took it from cash.
    gain = qty * (10 - price) - fees[1]
    assert rows["frozenFunds"][2] == pytest.approx(max(gain, 0.0), abs=1e-9)
    if qty == 1000:
        # Nothing open: the equity is the cash and the funds kept apart.
        last = rows.iloc[-1]
        assert last["totalEquity"] == pytest.approx(last["availableCash"] + last["frozenFunds"], rel=1e-12)
    BT["dropBacktestEngine"](engine)


@pytest.mark.parametrize("days, closes, ex, pay, cash, frozen, equity", [
    # A cash dividend of 0.5 a share on 1000 shares, recorded on Friday: the price drops by it on the ex-date,
    # the dividend waits in frozenFunds until it is paid, and the equity holds throughout.
    ([FRI, MON, TUE], [10.0, 9.5, 9.5], "2024-03-04", "2024-03-05", [990000, 990000, 990500], [0, 500, 0],
     [1e6, 1e6, 1e6]),
    # Ex-date and payment on a trading day without market data: booked on that day.
    ([FRI, TUE], [10.0, 9.5], "2024-03-04", "2024-03-04", [990000, 990500, 990500], [0, 0, 0],
     [1e6, 990500 + 10000, 1e6]),
])
def test_a_dividend_not_yet_paid_counts_in_the_equity(days, closes, ex, pay, cash, frozen, equity):
    table = dividend(exDate=pd.Timestamp(ex), payDate=pd.Timestamp(pay), divListDate=pd.Timestamp(pay),
                     bonusRatio=0.0, allotPrice=0.0, allotRatio=0.0)
    run = Run({FRI: [order(10, 1000, 1)]}, stockDividend=table, ref=reference(days=(FRI, MON, TUE)))
    run.feed(bars([(SYM, f"{d}", c) for d, c in zip(days, closes)]))
    run.end()
    rows = run.frame("getDailyTotalPortfolios")
    assert list(rows["tradeDate"].dt.date) == [FRI, MON, TUE]
    assert rows["availableCash"].tolist() == pytest.approx(cash)
    assert rows["frozenFunds"].tolist() == pytest.approx(frozen)
    assert rows["totalEquity"].tolist() == pytest.approx(equity)
    run.drop()


NEVER = "Market data for symbol 600006.XSHG has not been received yet, and its last price is unavailable."


@pytest.mark.parametrize("mode", [1, 3])
@pytest.mark.parametrize("direction, order_type, outcome", [
    # resting to the day end; filled at once it would hold a symbol without a price
    (1, 5, {1: "rests", 3: NEVER}),
    (1, 0, {1: NEVER, 3: NEVER}),
    (2, 5, {1: "rejected", 3: "rejected"}),  # nothing to sell
    (3, 5, {1: NEVER, 3: NEVER}),            # a margin buy is valued at the last price while it rests
    (4, 5, {1: NEVER, 3: NEVER}),
    (5, 5, {1: "filled", 3: "filled"}),      # a repayment by amount repays nothing and holds nothing
    (6, 5, {1: "rejected", 3: "rejected"}),  # nothing margin-bought
    (7, 5, {1: NEVER, 3: NEVER}),
    (8, 5, {1: "rejected", 3: "rejected"}),  # nothing lent
])
def test_an_order_for_a_symbol_never_quoted_leaves_nothing_behind(mode, direction, order_type, outcome):
    """A symbol of the reference with no bars: its order is refused (a rejection row or an error the strategy
    catches) or holds nothing of it, and the run goes on to its end, valuing only what it holds."""
    import test_backtest_universe as uni
    kind = "securityCreditAccount"
    never = uni.symbols(kind)[2]
    seen = []

    def on_bar(ctx, msg, ind):
        if seen:
            return
        try:
            seen.append(BT["submitOrder"](ctx["engine"], order(12.0, 100, direction, order_type, never,
                                                                "2024-03-01 09:31")).to_list())
        except Exception as e:  # noqa: BLE001 - the refusal text is the subject
            seen.append(str(e))

    engine = BT["createBacktester"](next(names), uni.config(kind, matchingMode=m.Int(mode)),
                                    {"onBar": m.FunctionDef(on_bar)}, False, uni.reference(kind))
    try:
        BT["appendQuotationMsg"](engine, uni.bars(kind, [r for r in uni.MINUTES if r[1] != 2]))
        BT["appendEndMarker"](engine)
        details = BT["getTradeDetails"](engine).to_pandas()
        portfolios = BT["getDailyTotalPortfolios"](engine).to_pandas()
        held = {g: BT[g](engine).to_pandas() for g in ("getMarginSecuPosition", "getMarginTradingPosition",
                                                       "getSecuLendingPosition")}
    finally:
        BT["dropBacktestEngine"](engine)
    expected = outcome[mode]
    if expected.startswith("Market data"):
        assert seen == ["[PLUGIN::BACKTEST] " + expected]
        assert details.empty
    else:
        assert seen == [[1]]
        statuses = {"rests": [-3], "rejected": [-1], "filled": [1]}[expected]
        assert details["orderStatus"].to_list() == statuses
    assert len(portfolios) == 1
    for frame in held.values():
        assert never not in set(frame["symbol"])


@pytest.mark.parametrize("second_buy, turnover", [("afterTrading", 0.0), ("next day", 1.0)])
@pytest.mark.parametrize("direction", [1, 3], ids=["collateral-buy", "margin-buy"])
def test_the_days_turnover_counts_what_afterTrading_bought_as_held_that_day(second_buy, turnover, direction):
    """SYM is bought on Friday; OTHER in Friday's afterTrading, or at Monday's bar. Bought in afterTrading it
    is held at Friday's end, so nothing is new on Monday."""
    other = "600004.XSHG"
    plan = {FRI: [order(10.0, 100, direction)]}
    if second_buy == "next day":
        plan[MON] = [order(10.0, 100, direction, symbol=other, time="2024-03-04 15:00")]
    outcomes = []

    def on_bar(ctx, msg, ind):
        for o in plan.pop(py(ctx["tradeDate"]), []):
            outcomes.append(BT["submitOrder"](ctx["engine"], o).to_list())

    def after_trading(ctx):
        if second_buy == "afterTrading" and py(ctx["tradeDate"]) == FRI:
            outcomes.append(BT["submitOrder"](ctx["engine"], order(10.0, 100, direction, symbol=other)).to_list())

    engine = BT["createBacktester"](next(names), config(), {"onBar": m.FunctionDef(on_bar),
                                                            "afterTrading": m.FunctionDef(after_trading)},
                                    False, reference((SYM, other)))
    try:
        data = bars([(s, d, 10.0) for d in ("2024-03-01", "2024-03-04") for s in (SYM, other)])
        BT["appendQuotationMsg"](engine, m.Table.from_pandas(data))
        BT["appendEndMarker"](engine)
        held = BT["getDailyPosition"](engine).to_pandas()
        summary = BT["getReturnSummary"](engine).to_pandas()
        statuses = BT["getTradeDetails"](engine).to_pandas()["orderStatus"].to_list()
    finally:
        BT["dropBacktestEngine"](engine)
    assert len(outcomes) == 2 and statuses == [1, 1]
    assert sorted(held[held.tradeDate == pd.Timestamp(MON)].symbol) == [SYM, other]
    assert summary["turnoverRate"][0] == pytest.approx(turnover)


def snapshot_levels(bid_prices, bid_qtys, offer_prices, offer_qtys):
    """Two snapshots of SYM; the first one's levels as given."""
    frame = stk_snapshots([(SYM, "2024-03-01 10:00:00", 10.0, 9.99, 10.01),
                           (SYM, "2024-03-01 10:00:03", 10.01, 10.0, 10.02)]).to_pandas()
    for col, first in (("bidPrice", bid_prices), ("bidQty", bid_qtys), ("offerPrice", offer_prices),
                       ("offerQty", offer_qtys)):
        frame[col] = pd.Series([first] + [list(v) for v in frame[col][1:]], dtype=object)
    return m.Table.from_pandas(frame, types=STK_SNAP_TYPES)


@pytest.mark.parametrize("mode, levels, message", [
    (1, ([9.99, 9.98], [1, 2, 3], [10.01], [1]), "the size of bid price and bid qty must be equal"),
    (1, ([9.99], [1], [10.01, 10.02], [1]), "the size of offer price and offer qty must be equal"),
    (1, ([9.99, 9.98], [1, 2], [10.01], [1]), None),
    # Filled at once: the levels go nowhere.
    (3, ([9.99, 9.98], [1, 2, 3], [10.01], [1]), None),
])
def test_snapshot_levels_of_unequal_price_and_quantity_counts_end_the_run(mode, levels, message):
    engine = BT["createBacktester"](next(names), config(dataType=m.Int(1), matchingMode=m.Int(mode)),
                                    {"onSnapshot": m.FunctionDef(lambda ctx, msg, ind: None)}, False, reference())
    if message is None:
        BT["appendQuotationMsg"](engine, snapshot_levels(*levels))
    else:
        with pytest.raises(Exception, match=re.escape("[PLUGIN::BACKTEST] " + message)):
            BT["appendQuotationMsg"](engine, snapshot_levels(*levels))
    BT["dropBacktestEngine"](engine)
