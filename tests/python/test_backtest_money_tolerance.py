"""Money compared within a double's rounding error: a cost a product of ordinary prices makes equal to the cash
(100 x 9.05 = 905.0000000000001), or one within 1e-5 of it (1e-12 of it past 10 million), is affordable on every
engine that checks cash, while a real shortfall (a cent at 30 million too) is still refused; the message check reckons the cash left by the orders before exactly as the intake does, so both agree
at that boundary; credit lines, guarantees and the futures maintenance margin take equality as a pass; bonus and
conversion shares within rounding of a whole number are that number."""
import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m
import test_backtest_bond as bond
import test_backtest_futures as fut
import test_backtest_margin as mar
import test_backtest_multi as multi
import test_backtest_option as opt
import test_backtest_refused_messages as ref
import test_backtest_stock as stk
import test_backtest_stock_tick as tick
from backtest_helpers import BT, nine_field_order, py

CASH = "Insufficient available cash. (Available cash: {:.6f})"


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


# ---- the cash check of one buy

def stock_like(run_class, symbol, times, days):
    def make(mode, cash, price, qty, callbacks):
        run = run_class({"onSnapshot": callbacks, "onBar": None}, matchingMode=m.Int(mode), cash=cash, commission=0.0)
        order = ref.table([ref.six(symbol, times[0], 5, price, qty, 1)], ref.SIX_TYPES)
        return run, order, days(price)
    return make


def stock_days(price):
    return stk.snapshots([(stk.SYM, t, price, price - 0.01, price + 0.01) for t in ref.STOCK_TIMES])


def margin_days(price):
    return stk.snapshots([(mar.SYM, t, price, price - 0.01, price + 0.01) for t in ref.MARGIN_TIMES])


FUT_TIME = "2024-01-02 09:31"


def futures_make(mode, cash, price, qty, callbacks):
    contract = fut.reference(multiplier=10.0, marginRatio=0.1, commission=0.0)
    run = fut.Run({"onBar": callbacks}, ref=contract, matchingMode=m.Int(mode), cash=cash, outputOrderInfo=True)
    order = nine_field_order(fut.SYM, "SHFE", FUT_TIME, 5, price, qty, 1)
    return run, order, fut.bars([(FUT_TIME, price, price * 1.1, price * 0.9)])


def option_make(mode, cash, price, qty, callbacks):
    run = opt.Run({"onBar": callbacks}, matchingMode=m.Int(mode), cash=cash, outputOrderInfo=True)
    return run, opt.order(FUT_TIME, price, qty, 1, order_type=5), opt.bars([(FUT_TIME, price, 2.9)])


def bond_make(mode, cash, price, qty, callbacks):
    """Commission 0.0002: day bars in mode 3, X_BOND quotes in mode 1."""
    if mode == 3:
        run = bond.Run({"onBar": callbacks}, cash=cash)
        return run, bond.bond_order("2024-04-10", 1, price, qty), bond.bars([("2024-04-10", bond.SYM, price, 0.028)])
    run = bond.Run({"onBar": None, "onSnapshot": callbacks}, dataType=m.Int(2), matchingMode=m.Int(mode), cash=cash)
    order = bond.bond_order("2024-04-10 10:00:00", 1, price, qty, channel="X_BOND")
    return run, order, bond.snapshots([("2024-04-10 10:00:00", price - 0.5, price), ("2024-04-10 10:01:00", price - 0.5,
                                                                                     price)])


KINDS = {
    "stock": stock_like(ref.StockRun, stk.SYM, ref.STOCK_TIMES, stock_days),
    "securities credit": stock_like(ref.MarginRun, mar.SYM, ref.MARGIN_TIMES, margin_days),
    "futures": futures_make,
    "option": option_make,
    "bond": bond_make,
}
# kind, price, quantity, the cash the cost equals in decimal, the cost as the engine computes it
EQUAL = [
    ("stock", 9.05, 100, 905.0, 100 * 9.05),
    ("stock", 9.13, 300, 2739.0, 300 * 9.13),
    ("securities credit", 9.05, 100, 905.0, 100 * 9.05),
    ("securities credit", 9.13, 300, 2739.0, 300 * 9.13),
    ("futures", 3500.2, 1, 3500.2, 10.0 * 3500.2 * 0.1),
    ("option", 0.0913, 3, 2739.0, 0.0913 * 3 * 10000.0),
    ("bond", 99.04, 300000, 29717942.4, (1 + 0.0002) * (300000 * 99.04)),
]


def submit_once(kind, mode, cash, price, qty):
    """The buy sent at the first quote; gives its trade rows (status, reason) and the error of the run, if any."""
    seen = {}

    def on_quote(ctx, msg, ind):
        if "ids" not in seen:
            seen["ids"] = BT["submitOrder"](ctx["engine"], order).to_list()
            seen["cash"] = py(BT["getAvailableCash"](ctx["engine"]))

    run, order, data = KINDS[kind](mode, cash, price, qty, on_quote)
    run.feed(data)
    run.end()
    seen["rows"] = [(int(r.orderStatus), r.orderInfo) for r in run.frame("getTradeDetails").itertuples()]
    run.drop()
    return seen


@pytest.mark.parametrize("mode", [3, 1])
@pytest.mark.parametrize("kind, price, qty, cash, cost", EQUAL)
def test_a_cost_equal_to_the_cash_up_to_rounding_is_affordable(kind, price, qty, cash, cost, mode):
    assert cost > cash  # the product lands above the literal cash
    seen = submit_once(kind, mode, cash, price, qty)
    assert seen["ids"] == [1]
    assert all(status != -1 for status, _ in seen["rows"]), seen["rows"]
    if mode == 3:
        assert seen["rows"] == [(1, "")]


@pytest.mark.parametrize("mode", [3, 1])
@pytest.mark.parametrize("kind, price, qty, cost, short", [
    (kind, price, qty, cost, short) for kind, price, qty, cost, shorts in [
        ("stock", 9.05, 100, 905.0, [5e-6, 9e-6]),
        ("stock", 9.06, 100, 906.0, [5e-6]),
        ("securities credit", 9.05, 100, 905.0, [5e-6, 9e-6]),
        ("securities credit", 9.06, 100, 906.0, [5e-6]),
        ("futures", 3500.2, 1, 3500.2, [9e-6]),
        ("option", 0.0913, 3, 2739.0, [9e-6]),
        # Past 10 million the tolerance is 1e-12 of the sum: 3e-5 at 30 million.
        ("bond", 99.04, 300000, 29717942.4, [9e-6, 2.5e-5]),
        ("stock", 15.0, 2000000, 3e7, [2.5e-5]),
        ("securities credit", 15.0, 2000000, 3e7, [2.5e-5])]
    for short in shorts])
def test_a_cost_within_the_money_tolerance_of_the_cash_is_affordable(kind, price, qty, cost, short, mode):
    seen = submit_once(kind, mode, cost - short, price, qty)
    assert seen["ids"] == [1]
    assert all(status != -1 for status, _ in seen["rows"]), seen["rows"]
    if mode == 3:
        assert seen["rows"] == [(1, "")]


@pytest.mark.parametrize("mode", [3, 1])
@pytest.mark.parametrize("kind, price, qty, cash, short", [
    (kind, price, qty, cash, short) for kind, price, qty, cash, shorts in [
        ("stock", 9.06, 100, 906.0, [0.01, 0.001, 2e-5]),
        ("securities credit", 9.06, 100, 906.0, [0.01, 0.001, 2e-5]),
        ("futures", 3500.2, 1, 3500.2, [0.01, 2e-5]),
        ("option", 0.0913, 3, 2739.0, [0.01, 2e-5]),
        ("bond", 99.04, 300000, 29717942.4, [1.0, 0.05, 0.01, 0.001]),
        # A cent, or a tenth of one, is short at 30 million too.
        ("stock", 15.0, 2000000, 3e7, [0.02, 0.001]),
        ("securities credit", 15.0, 2000000, 3e7, [0.02, 0.001]),
        ("futures", 3000.0, 10000, 3e7, [0.02, 0.001]),
        ("option", 3.0, 1000, 3e7, [0.02, 0.001])]
    for short in shorts])
def test_a_real_shortfall_is_still_refused(kind, price, qty, cash, short, mode):
    seen = submit_once(kind, mode, cash - short, price, qty)
    assert seen["rows"] == [(-1, CASH.format(cash - short))]
    # Refused, the order leaves the cash as it was: never below zero.
    assert seen["cash"] == cash - short


# ---- the message check reckons the cash as the intake does

S3 = "600004.XSHG"
T = ref.STOCK_TIMES[0]


def two_symbols():
    frame = stk.snapshots([(stk.SYM, T, 10.0, 9.99, 10.01), (S3, T, 20.0, 19.99, 20.01)]).to_pandas()
    frame["upLimitPrice"] = 100.0
    return m.Table.from_pandas(frame, types=stk.SNAP_TYPES)


def stock_message(rows):
    """Commission 0.0003 and tax 0.001, 1,000 shares held by hand; the message at the first quote in mode 3."""
    seen = {}

    def on_quote(ctx, msg, ind):
        if "cash" in seen:
            return
        e = ctx["engine"]
        if rows:
            try:
                seen["ids"] = BT["submitOrder"](e, ref.table([r(T) for r in rows], ref.SIX_TYPES)).to_list()
            except Exception as ex:  # noqa: BLE001 - the refusal text is the subject
                seen["error"] = str(ex)
        seen["cash"] = py(BT["getAvailableCash"](e))
        seen["probe"] = BT["submitOrder"](e, ref.six(stk.SYM, T, 5, 9.0, 100, 1)).to_list()

    run = ref.StockRun({"onSnapshot": on_quote, "onBar": None}, matchingMode=m.Int(3), commission=0.0003, tax=0.001)
    run.call("setPosition", stk.SYM, 1000, 10.0)
    run.feed(two_symbols())
    run.end()
    seen["rows"] = [(int(r.orderId), int(r.orderStatus), r.orderInfo)
                    for r in run.frame("getTradeDetails").itertuples()]
    run.drop()
    return seen


STOCK_PREFIX = [ref.stock_row(stk.SYM, 10.0, 333, 1), ref.stock_row(stk.SYM, 10.5, 1333, 3),
                ref.stock_row(S3, 20.3, 77, 1)]
STOCK_LEFT = 999080.7366200001  # the cash the three fills leave
# A buy of one share at this price costs the cash left exactly (price + price x 0.0003).
STOCK_EXACT = 998781.1022893133


def futures_message(rows):
    contract = dict(ref.CONTRACT, commission=0.000123, deliveryCommissionMode=2)
    saved = ref.MAKE["futures"]
    ref.MAKE["futures"] = lambda cb, mode: ref.FuturesRun(
        cb, ref=fut.reference([dict(contract, symbol=fut.SYM), dict(contract, symbol="hc2405")]), dataType=m.Int(1),
        matchingMode=m.Int(mode))
    try:
        return ref.submitted("futures", 3, rows, ref.NINE_TYPES, held=ref.HELD_FUTURES, probe=True)
    finally:
        ref.MAKE["futures"] = saved


FUTURES_PREFIX = [ref.futures_row(fut.SYM, 100.7, 3, 1), ref.futures_row(fut.SYM, 99.3, 2, 2),
                  ref.futures_row(fut.SYM, 99.9, 1, 3)]
FUTURES_LEFT = 999363.015262
# One lot at this price sets aside 10 x price x (0.1 + 0.000123), the available cash the three fills leave.
FUTURES_EXACT = 998135.3088321364


@pytest.mark.parametrize("run_message, prefix, exact, left, last", [
    (stock_message, STOCK_PREFIX, STOCK_EXACT, STOCK_LEFT, lambda p: ref.stock_row(ref.NEVER, p, 1, 1)),
    (futures_message, FUTURES_PREFIX, FUTURES_EXACT, FUTURES_LEFT, lambda p: ref.futures_row("hc2405", p, 1, 1)),
], ids=["stock", "futures, commission by value"])
def test_the_message_check_and_the_intake_agree_on_the_cash_the_orders_before_leave(run_message, prefix, exact,
                                                                                     left, last):
    """The last order's symbol has no price limits: passing its cash check, it raises and the message is refused
    whole; refused there, it gets its id. At the exact remainder both the check and the intake let it pass."""
    alone = run_message(prefix)
    assert alone["ids"] == [1, 2, 3] and alone["cash"] == pytest.approx(left, abs=1e-6)
    control = run_message(None)
    exact_run = run_message(prefix + [last(exact)])
    assert exact_run.pop("error").endswith("has not been received yet, and its last price is unavailable.")
    assert exact_run == control and control["probe"] == [1]
    short = run_message(prefix + [last(exact * (1 + 1e-8))])
    assert short["ids"] == [1, 2, 3, 4] and short["probe"] == [5]
    assert [r for r in short["rows"] if r[0] == 4] == [(4, -1, CASH.format(alone["cash"]))]


@pytest.mark.parametrize("over, passes", [(9e-6, True), (2e-5, False)])
@pytest.mark.parametrize("run_message, prefix, per_price, last", [
    (stock_message, STOCK_PREFIX, 1.0003, lambda p: ref.stock_row(ref.NEVER, p, 1, 1)),
    (futures_message, FUTURES_PREFIX, 10 * (0.1 + 0.000123), lambda p: ref.futures_row("hc2405", p, 1, 1)),
], ids=["stock", "futures, commission by value"])
def test_the_message_check_takes_the_money_tolerance_as_the_intake_does(run_message, prefix, per_price, last, over,
                                                                        passes):
    """A last order costing `over` more than the cash the three before leave: within 1e-5 it passes its cash check
    and raises for its symbol's missing limits, refusing the message whole; past it, it gets its id, refused."""
    left = run_message(prefix)["cash"]
    got = run_message(prefix + [last((left + over) / per_price)])
    if passes:
        assert got.pop("error").endswith("has not been received yet, and its last price is unavailable.")
        assert got == run_message(None)
    else:
        assert got["ids"] == [1, 2, 3, 4] and got["probe"] == [5]
        assert [r for r in got["rows"] if r[0] == 4] == [(4, -1, CASH.format(left))]


# ---- securities credit: the guarantee and the line of credit

def credit_once(mode, direction, **cfg):
    seen = {}

    def on_quote(ctx, msg, ind):
        if "ids" not in seen:
            seen["ids"] = BT["submitOrder"](ctx["engine"], order).to_list()

    run = ref.MarginRun({"onSnapshot": on_quote, "onBar": None}, matchingMode=m.Int(mode), commission=0.0, **cfg)
    order = ref.table([ref.six(mar.SYM, ref.MARGIN_TIMES[0], 5, 9.05, 100, direction)], ref.SIX_TYPES)
    run.feed(margin_days(9.05))
    run.end()
    seen["rows"] = [(int(r.orderStatus), r.orderInfo) for r in run.frame("getTradeDetails").itertuples()]
    run.drop()
    return seen


LINE = "Exceeds the line of credit limit. (total debt including interest and fees: 905.000000)"
GUARANTEE = "Insufficient margin guarantee balance. (margin guarantee balance: {:.6f})"


@pytest.mark.parametrize("mode", [3, 1])
@pytest.mark.parametrize("direction", [3, 4], ids=["margin buy", "short sale"])
@pytest.mark.parametrize("cfg, refusal", [
    (dict(lineOfCredit=905.0), None),                    # 100 x 9.05 of debt: at the line
    (dict(lineOfCredit=904.99), LINE),
    (dict(cash=452.5), None),                            # 0.5 x 905.0000000000001 of guarantee: all of it
    (dict(cash=452.49), GUARANTEE.format(452.49)),
    (dict(lineOfCredit=905.0 - 9e-6), None),             # within 1e-5
    (dict(lineOfCredit=905.0 - 2e-5), LINE),
    (dict(cash=452.5 - 9e-6), None),
    (dict(cash=452.5 - 2e-5), GUARANTEE.format(452.5 - 2e-5)),
])
def test_credit_limits_take_an_amount_equal_up_to_rounding(cfg, refusal, direction, mode):
    rows = credit_once(mode, direction, **cfg)["rows"]
    if refusal is None:
        assert all(status != -1 for status, _ in rows) and rows[-1] == (1, "")
    else:
        assert rows == [(-1, refusal)]


# ---- futures: the maintenance margin

def maintenance_run(cash, last, mode):
    """10 lots bought at 100 (multiplier 10, margin ratio 0.125, 2.5 a lot), then an order at a bar at `last`;
    maintenance ratio 0.75. Gives what that order's call, or the run, raised."""
    raised = []

    def on_bar(ctx, msg, ind):
        close = py(msg[fut.SYM]["close"])
        t = py(msg[fut.SYM]["tradeTime"])
        try:
            if close == 100.0:
                BT["submitOrder"](ctx["engine"], nine_field_order(fut.SYM, "SHFE", t, 5, 100.0, 10, 1))
            else:
                BT["submitOrder"](ctx["engine"], nine_field_order(fut.SYM, "SHFE", t, 5, close, 1, 3))
        except Exception as ex:  # noqa: BLE001 - the refusal text is the subject
            raised.append(str(ex))

    contract = fut.reference(marginRatio=0.125, commission=2.5)
    run = fut.Run({"onBar": on_bar}, ref=contract, cash=cash, maintenanceMargin=0.75, matchingMode=m.Int(mode))
    try:
        run.feed(fut.bars([("2024-01-02 09:31", 100.0), ("2024-01-02 09:32", last, 110.0, 1.0)]))
        run.end()
    except Exception as ex:  # noqa: BLE001
        raised.append(str(ex))
    run.drop()
    return raised


@pytest.mark.parametrize("mode", [3, 1])
@pytest.mark.parametrize("cash, last, passes", [
    # equity 10,061.9 - 25 - 90.994 x 100 = 937.5 = 1,250 x 0.75 (the engine's sum: 937.4999999999982)
    (10061.9, 9.006, True),
    (10061.9 - 9e-6, 9.006, True),
    (10061.9 - 2e-5, 9.006, False),
    (10061.89, 9.006, False),
    (10061.9, 9.005, False),
])
def test_the_maintenance_margin_passes_at_equality_up_to_rounding(cash, last, passes, mode):
    raised = maintenance_run(cash, last, mode)
    assert raised == ([] if passes else raised[:1])
    assert passes or raised[0] == "[PLUGIN::BACKTEST] Maintainance margin has exceeded."


# ---- multi-asset: the futures account's cash at an exercise

EXERCISE_CASH = "[PLUGIN::BACKTEST] Insufficient available cash in the futures account to exercise the option.(Available " \
    "cash: {:.6f})"


def exercise_run(qty, close, multiplier, ratio, futures_cash):
    """A call of strike 3,000 on the futures, `qty` held (written when negative) in the option account, in the money
    on its last trading day at `close`; gives the futures held after it (long, short) or what the run raised."""
    contract = multi.mixed_reference(optType=np.array([0, 1], dtype=np.int32), strikePrice=[0.0, 3000.0],
                                     multiplier=[multiplier, 100.0], marginRatio=[ratio, 0.1])
    run = multi.Run(ref=contract, cash={"stock": 1e6, "futures": futures_cash, "option": 1e6})
    run.call("setPosition", multi.CALL, qty, 50.0, 50.0, "option")
    try:
        run.feed({"multiAsset": multi.unified(multi.expiry_rows(close, close), underlying=True)})
        run.end()
        held = run.call("getPosition", multi.FUT, "futures")
        return py(held["longPosition"]), py(held["shortPosition"])
    except Exception as ex:  # noqa: BLE001 - the refusal text is the subject
        return str(ex)
    finally:
        run.drop()


# qty, futures close, multiplier, margin ratio, the margin of the leg in decimal (the engine's product lands above)
EXERCISES = [
    (2, 3500.0, 100.0, 0.07, 49000.0),        # 49000.00000000001
    (-3, 3501.2, 10.0, 0.11, 11553.96),       # assigned: 11553.960000000001
]


@pytest.mark.parametrize("short", [0.0, 9e-6, 2e-5, 0.01])
@pytest.mark.parametrize("qty, close, multiplier, ratio, margin", EXERCISES)
def test_an_exercise_leg_costing_the_futures_cash_up_to_rounding_opens(qty, close, multiplier, ratio, margin, short):
    assert multiplier * close * abs(qty) * ratio > margin
    got = exercise_run(qty, close, multiplier, ratio, margin - short)
    if short > 1e-5:
        assert got == EXERCISE_CASH.format(margin - short)
    else:
        assert got == ((abs(qty), 0) if qty > 0 else (0, abs(qty)))


# ---- bonus and conversion shares

def dividend(symbol, record, ex, listing, bonus, conversion):
    frame = pd.DataFrame([{"symbol": symbol, "endDate": pd.NaT, "annDate": pd.NaT, "recordDate": pd.Timestamp(record),
                           "exDate": pd.Timestamp(ex), "payDate": pd.Timestamp(listing),
                           "divListDate": pd.Timestamp(listing), "bonusRatio": bonus,
                           "capitalConversion": conversion, "afterTaxCashDiv": 0.0, "allotPrice": 0.0,
                           "allotRatio": 0.0}])
    frame["symbol"] = frame["symbol"].astype(object)
    return m.Table.from_pandas(frame, types={c: "DATE" for c in frame.columns if c.endswith("Date")})


# shares held, bonus ratio, conversion ratio, shares after (a product within rounding of a whole number is it)
SHARES = [(1000, 0.1, 0.7, 1800), (100, 0.0, 0.29, 129), (10, 0.25, 0.0, 12), (7, 0.3, 0.0, 9)]


@pytest.mark.parametrize("held, bonus, conversion, after", SHARES)
def test_stock_bonus_and_conversion_shares_count_whole(held, bonus, conversion, after):
    def on_bar(ctx, msg, ind):
        if py(ctx["tradeDate"]).day == 3:
            BT["submitOrder"](ctx["engine"], (stk.SYM, pd.Timestamp("2024-01-03 15:00"), m.Int(5), 10.0, held,
                                              m.Int(1)))

    table = dividend(stk.SYM, "2024-01-03", "2024-01-04", "2024-01-05", bonus, conversion)
    run = stk.Run({"onBar": on_bar}, stockDividend=table)
    run.feed(stk.bars([(stk.SYM, f"2024-01-0{d} 15:00", 10.0) for d in (3, 4, 5, 8)]))
    run.end()
    assert py(run.call("getPosition", stk.SYM)["longPosition"]) == after
    run.drop()


@pytest.mark.parametrize("held, bonus, conversion, after", SHARES)
@pytest.mark.parametrize("direction, getter, column", [
    (1, "getMarginSecuPosition", "longPosition"),
    (3, "getMarginTradingPosition", "longPosition"),
    (4, "getSecuLendingPosition", "shortPosition"),
], ids=["collateral", "margin buy", "short sale"])
def test_credit_bonus_and_conversion_shares_count_whole(held, bonus, conversion, after, direction, getter, column):
    table = dividend(mar.SYM, "2024-03-01", "2024-03-02", "2024-03-03", bonus, conversion)
    run = mar.Run({mar.FRI: [mar.order(10, held, direction)]}, stockDividend=table)
    run.feed(mar.two_days(10.0, 10.0))
    run.end()
    assert run.frame(getter)[column].tolist() == [after]
    run.drop()


@pytest.mark.parametrize("held, ratios, same_as", [
    (1000, (0.1, 0.7), (0.8, 0.0)),    # 1,000 x 0.7999999999999999 is 800 shares, as 1,000 x 0.8
    (10, (0.25, 0.0), (0.2, 0.0)),     # 2.5 shares: the half is dropped
])
@pytest.mark.parametrize("side", ["collateral", "short"])
def test_initial_credit_positions_count_bonus_shares_whole(held, ratios, same_as, side):
    """Shares owed or credited to the initial positions are valued in the bottom net value from their ex-date."""
    tranche = ((mar.SYM, held, 10.0, 0, 0.0, 0, 0.0, 10.0, 0.7, 0.5, 0.5) if side == "collateral" else
               (mar.SYM, 0, 0.0, 0, 0.0, held, held * 10.0, 10.0, 0.7, 0.5, 0.5))
    values = []
    for bonus, conversion in (ratios, same_as):
        table = dividend(mar.SYM, "2024-03-01", "2024-03-02", "2024-03-03", bonus, conversion)
        run = mar.Run(setLastDayPosition=mar.bottom([tranche]), stockDividend=table)
        run.feed(mar.two_days(10.0, 10.0))
        run.end()
        values.append(run.frame("getDailyTotalPortfolios")["bottomNetValue"].tolist())
        run.drop()
    assert values[0] == values[1]


@pytest.mark.parametrize("mode", [1, 2])
def test_resting_orders_are_checked_against_the_cash_the_orders_before_set_aside(mode):
    """Tick data: the last order names no exchange, so passing its cash check it raises and the message is refused
    whole; at the cash the two buys before it left (commission 0.0003 set aside with each), up to rounding, it
    passes."""
    t = pd.Timestamp(f"{tick.D1} 09:30:00.100")
    before = [tick.order(tick.SH, t, 9.13, 300, 1), tick.order(tick.SH, t, 9.05, 100, 1)]
    left = 1e6
    for price, qty in ((9.13, 300), (9.05, 100)):
        left -= qty * price + qty * price * 0.0003
    price = left / 1.0003   # one share whose value and commission are the cash left
    # Up to rounding the cash covers it; a hundred-millionth more is a real shortfall.
    for last, refused in ((price, True), (price * (1 + 1e-12), True), (price * (1 + 1e-8), False)):
        run = tick.Run(dataType=m.Int(5), matchingMode=m.Int(mode), outputOrderInfo=True, commission=0.0003)
        message = ref.table(before + [tick.order("830001.XBJE", t, last, 1, 1)], ref.SIX_TYPES)
        if refused:
            with pytest.raises(Exception, match="Invalid symbol source"):
                run.call("submitOrder", message)
            assert py(run.call("getAvailableCash")) == 1e6
            assert run.call("submitOrder", tick.order(tick.SH, t, 9.0, 100, 1)).to_list() == [1]
        else:
            assert run.call("submitOrder", message).to_list() == [1, 2, 3]
            rows = run.frame("getTradeDetails")
            assert [r.orderInfo for r in rows.itertuples() if r.orderStatus == -1] == [
                CASH.format(py(run.call("getAvailableCash")))]
        run.drop()
