"""The option engine from Python: margins of written options by the kind of underlying, premiums
through cash, the close at the last price on the last trading day, and the reference checks."""
import datetime as dt
import re
import sys

import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m
import test_backtest_futures as futures
from backtest_helpers import (float32, BT, RecordingRun, assert_refused_leaving_no_engine, config_from, context_log,
                              engine_namer, jit_and_interpreted, nine_field_order, py)

SYM = "OPT1"
THIS = sys.modules[__name__]   # this engine kind beside the futures one, in tables of both
DAY = dt.date(2024, 1, 2)


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


def reference(drop=None, **over):
    row = dict(symbol=SYM, underlyingAssetType=3, multiplier=10000.0, type=1, strikePrice=3.0, marginRatio=0.1,
               tradeUnit=1.0, priceUnit=1.0, priceTick=0.0001, commission=0.0, deliveryCommissionMode=1,
               lastTradingDay=dt.date(2024, 6, 26), exerciseDate=dt.date(2024, 6, 26),
               exerciseSettlementDate=dt.date(2024, 6, 27))
    row.update(over)
    frame = pd.DataFrame([row])
    for c in ("underlyingAssetType", "type", "deliveryCommissionMode"):
        frame[c] = frame[c].astype(np.int32)
    if drop:
        frame = frame.drop(columns=[drop])
    dates = {c: "DATE" for c in ("lastTradingDay", "exerciseDate", "exerciseSettlementDate") if c in frame}
    return m.Table.from_pandas(frame, types=dates)


def config(**over):
    return config_from({"startDate": DAY, "endDate": dt.date(2024, 12, 31), "strategyGroup": "option",
                        "cash": 1e6, "dataType": m.Int(3), "matchingMode": m.Int(3)}, over)


def bars(rows, symbol=SYM, greeks=False):
    """rows: (time, close, underlying price); with `greeks` the columns JIT strategies get too."""
    times = pd.to_datetime([r[0] for r in rows], format="ISO8601").astype("datetime64[ms]")
    closes = [r[1] for r in rows]
    n = len(rows)
    frame = pd.DataFrame({
        "symbol": pd.Series([symbol] * n, dtype=object), "symbolSource": pd.Series(["X"] * n, dtype=object),
        "tradeTime": times, "tradingDay": times.normalize(),
        "open": closes, "low": closes, "high": closes, "close": closes,
        "volume": np.full(n, 1000, dtype=np.int64), "upLimitPrice": [c * 10 for c in closes],
        "downLimitPrice": [c / 10 for c in closes], "underlyingPrice": [r[2] for r in rows]})
    if not greeks:
        return m.Table.from_pandas(frame, types={"tradingDay": "DATE"})
    frame.insert(9, "amount", frame["volume"] * frame["close"])
    frame.insert(12, "signal", pd.Series([[0.0]] * n, dtype=object))
    for c in ("prevClosePrice", "settlementPrice", "prevSettlementPrice"):
        frame.insert(frame.columns.get_loc("underlyingPrice"), c, frame["close"])
    for c in ("Theta", "Vega", "Gamma", "Delta", "IV"):
        frame[c] = 0.1
    return m.Table.from_pandas(frame, types={"tradingDay": "DATE", "signal": "DOUBLE[]"})


def order(time, price, qty, direction, order_type=0):
    return nine_field_order(SYM, "X", time, order_type, price, qty, direction)


class Run(RecordingRun):
    config = config
    names = engine_namer("bt_option")
    reference = reference


@pytest.mark.parametrize("asset, kind, unit, strike, underlying, price, qty, margin_ratio, margin", [
    (3, 1, 10000.0, 3.0, 2.9, 0.05, 2, 0.1, 5960.0),   # exchange-traded fund call
    (3, 2, 10000.0, 3.0, 2.9, 0.12, 2, 0.1, 9360.0),   # exchange-traded fund put
    (2, 1, 100.0, 40.0, 39.0, 0.5, 1, 0.1, 418.0),     # stock index call
    (2, 2, 100.0, 40.0, 39.0, 0.6, 1, 0.1, 528.0),     # stock index put
    (1, 1, 10.0, 3000.0, 2900.0, 80.0, 2, 0.1, 6400.0),  # commodity call
    (1, 2, 10.0, 3000.0, 2900.0, 90.0, 2, 0.1, 7600.0),  # commodity put
])
def test_writing_an_option_raises_the_margin_by_the_exchange_formula(asset, kind, unit, strike, underlying, price,
                                                                    qty, margin_ratio, margin):
    seen = []

    def on_bar(ctx, msg, ind):
        e = ctx["engine"]
        seen.append(BT["getTotalPortfolios"](e).to_pandas().margin[0])
        BT["submitOrder"](e, order("2024-01-02 09:31", 0, qty, 2))
        seen.append(BT["getTotalPortfolios"](e).to_pandas().margin[0])
    run = Run({"onBar": on_bar}, ref=reference(underlyingAssetType=asset, type=kind, multiplier=unit,
                                               strikePrice=strike, marginRatio=margin_ratio))
    run.feed(bars([("2024-01-02 09:31", price, underlying)]))
    run.end()
    assert seen[1] - seen[0] == pytest.approx(margin)
    # Writing credits no premium: cash is unchanged, the margin is what is no longer available.
    assert py(run.call("getAvailableCash")) == pytest.approx(1e6 - margin)
    run.drop()


def test_a_long_option_on_its_last_trading_day_is_closed_at_the_day_end_at_the_last_price():
    def on_bar(ctx, msg, ind):
        if not run.orders:
            BT["submitOrder"](ctx["engine"], order("2024-01-02 09:31", 0.05, 2, 1, 5))
    run = Run({"onBar": on_bar}, ref=reference(lastTradingDay=DAY))
    run.feed(bars([("2024-01-02 09:31", 0.05, 2.9), ("2024-01-02 09:32", 0.06, 2.9), ("2024-01-03 09:31", 0.07, 2.9)]))
    run.end()
    details = run.frame("getTradeDetails")
    auto = details[details.label == "__auto_close_position_on_last_trading_day"]
    assert len(auto) == 1
    assert (auto.direction.iloc[0], auto.tradePrice.iloc[0], auto.tradeQty.iloc[0]) == (3, 0.06, 2)
    # onOrder saw only the buy (accepted, filled); the close made no callback and charged no fee.
    assert [o["orderId"] for o in run.orders] == [1, 1]
    daily = run.frame("getDailyTotalPortfolios")
    assert daily.totalEquity[0] == pytest.approx(1000200.0)
    assert daily.totalFee[0] == 0
    assert py(run.call("getPosition", SYM)["longPosition"]) == 0
    run.drop()


# A missing strike refuses the table at creation (test_backtest_reference_refusals.py).
@pytest.mark.parametrize("field", ["lastTradingDay"])
@pytest.mark.parametrize("by_hand", [False, True], ids=["order", "setPosition"])
def test_an_option_without_a_last_trading_day_is_refused_when_traded_and_nothing_moves(field, by_hand):
    # Without its last trading day an option would be held, and its margin set aside, for ever.
    message = f"[PLUGIN::BACKTEST] Invalid security reference data: {field} is NULL."
    errors = []

    def on_bar(ctx, msg, ind):
        try:
            BT["submitOrder"](ctx["engine"], order(py(ctx["tradeTime"]), 0.05, 2, 2, 5))
        except Exception as e:
            errors.append(str(e))
    run = Run({"onBar": on_bar}, ref=reference(**{field: np.nan if field == "strikePrice" else None}))
    if by_hand:
        with pytest.raises(Exception, match=re.escape(message)):
            run.call("setPosition", SYM, -2, 0.05, 0.05)
    run.feed(bars([("2024-01-02 09:31", 0.05, 2.9), ("2024-01-03 09:31", 0.05, 2.9)]))
    run.end()
    assert errors == [message] * 2
    assert run.frame("getTradeDetails").empty
    assert list(run.frame("getDailyTotalPortfolios").totalEquity) == [1e6, 1e6]
    assert (py(run.call("getPosition", SYM)["shortPosition"]) or 0) == 0
    run.drop()


def test_premiums_go_through_cash_under_both_commission_modes():
    def on_bar(ctx, msg, ind):
        if not run.orders:
            BT["submitOrder"](ctx["engine"], order("2024-01-02 09:31", 0.05, 2, 1, 5))
    run = Run({"onBar": on_bar}, ref=reference(commission=0.0003, deliveryCommissionMode=2))
    run.feed(bars([("2024-01-02 09:31", 0.05, 2.9), ("2024-01-02 09:32", 0.06, 2.9)]))
    run.end()
    # V = 0.05 x 2 x 10000 = 1000, F = 0.3: both leave cash; the option is worth 1200 at 0.06.
    row = run.frame("getDailyTotalPortfolios").iloc[0]
    assert (row.cash, row.totalMarketValue, row.realizedPnl) == pytest.approx((1e6 - 1000.3, 1200.0, -1000.3))
    assert row.totalEquity == pytest.approx(1e6 - 1000.3 + 1200.0)
    assert run.trades[0]["totalFee"] == pytest.approx(0.3)
    run.drop()


def test_an_unfilled_option_buy_returns_its_premium_at_the_day_end():
    seen = []

    def on_bar(ctx, msg, ind):
        e = ctx["engine"]
        if not seen:
            BT["submitOrder"](e, order("2024-01-02 09:31", 0.01, 2, 1, 5))
        seen.append(py(BT["getAvailableCash"](e)))
    run = Run({"onBar": on_bar}, matchingMode=m.Int(1))
    run.feed(bars([("2024-01-02 09:31", 0.05, 2.9), ("2024-01-02 09:32", 0.05, 2.9), ("2024-01-03 09:31", 0.05, 2.9)]))
    run.end()
    assert seen == pytest.approx([1e6 - 200.0, 1e6 - 200.0, 1e6])
    run.drop()


@pytest.mark.parametrize("over, ref, message", [
    (dict(dataType=m.Int(2)), None,
     "[PLUGIN::BACKTEST] Only support snapshot(1), minute(3) and day(4) data type on option engine."),
    ({}, reference(drop="strikePrice"), "[PLUGIN::BACKTEST] Invalid security info: can't get column strikePrice."),
    ({}, reference(underlyingAssetType=4),
     "[PLUGIN::BACKTEST] Invalid security info: underlyingAssetType should be 1, 2 or 3."),
    ({}, reference(type=0), "[PLUGIN::BACKTEST] Invalid security info: option type should be 1(call) or 2(put)."),
    # Positions multiply and divide by both: a premium or an average price would be 0 or NaN.
    ({}, reference(multiplier=0.0), "[PLUGIN::BACKTEST] Invalid security info: multiplier of OPT1 must be positive."),
    ({}, reference(multiplier=-100.0),
     "[PLUGIN::BACKTEST] Invalid security info: multiplier of OPT1 must be positive."),
    ({}, reference(tradeUnit=0.0), "[PLUGIN::BACKTEST] Invalid security info: tradeUnit of OPT1 must be positive."),
    ({}, reference(tradeUnit=-1.0), "[PLUGIN::BACKTEST] Invalid security info: tradeUnit of OPT1 must be positive."),
    # A written call margined as if deep in the money (strike 0 or -3 at an ETF of 2.9), or margined as a credit.
    ({}, reference(strikePrice=0.0),
     "[PLUGIN::BACKTEST] Invalid security info: strikePrice of OPT1 must be positive, got 0."),
    ({}, reference(strikePrice=-3.0),
     "[PLUGIN::BACKTEST] Invalid security info: strikePrice of OPT1 must be positive, got -3."),
    ({}, reference(marginRatio=-0.1),
     "[PLUGIN::BACKTEST] Invalid security info: marginRatio of OPT1 must not be negative, got -0.1."),
    # Without it the first order of the option failed naming no option.
    ({}, reference(strikePrice=np.nan), "[PLUGIN::BACKTEST] Invalid security info: strikePrice of OPT1 must be a "
     "number, got null (a NaN, an infinity or an empty cell)."),
])
def test_creation_refusals(over, ref, message):
    assert_refused_leaving_no_engine(lambda: Run(ref=ref, **over), message)


def test_exercise_is_refused_outside_a_multi_asset_account():
    errors = []

    def on_bar(ctx, msg, ind):
        try:
            BT["submitOrder"](ctx["engine"], order("2024-01-02 09:31", 0, 1, 5))
        except Exception as e:
            errors.append(str(e))
    run = Run({"onBar": on_bar})
    run.feed(bars([("2024-01-02 09:31", 0.05, 2.9)]))
    run.end()
    assert errors == ["[PLUGIN::BACKTEST] Invalid order direction 5."]
    run.drop()


# ---- JIT mode

JIT_ON_BAR = """def (mutable ctx, msg, ind) {
    t = msg["OPT1"].tradeTime
    c = msg["OPT1"].close
    if (c == 0.05) submitOrder(ctx.engine, ("OPT1", "X", t, 0, 0.0, 0.0, 2, 1, 0))
    if (c == 0.07) submitOrder(ctx.engine, ("OPT1", "X", t, 0, 0.0, 0.0, 1, 3, 0))
    if (c == 0.06) submitOrder(ctx.engine, ("OPT1", "X", t, 0, 0.0, 0.0, 1, 2, 0))
    p = getPosition(ctx.engine, "OPT1")
    q = getOptionTotalPortfolios(ctx.engine)
    ctx.log.append!(string(p.longPosition) + " " + string(p.shortPosition) + " " + string(q.margin) + " " +
                    string(q.cash) + " " + string(q.totalMarketValue))
}"""


@pytest.mark.parametrize("mode", [1, 3])
def test_jit_and_interpreted_runs_give_the_same_trades_and_getter_answers(mode):
    BT["initialize"]()
    data = bars([("2024-01-02 09:31", 0.05, 2.9), ("2024-01-02 09:32", 0.07, 2.9), ("2024-01-02 09:33", 0.06, 2.9),
                 ("2024-01-02 09:34", 0.08, 2.9)], greeks=True)
    results, logs = jit_and_interpreted(Run, data, JIT_ON_BAR, matchingMode=m.Int(mode))
    assert results[0] == results[1]
    assert logs[0] == logs[1]
    assert [r[1:] for r in results[0] if r[-1] == 1] == [[1, 0.05, 2, 1], [3, 0.07, 1, 1], [2, 0.06, 1, 1]]
    if mode != 3:
        return
    # Orders fill at once. Each line: long, short, margin, cash, market value of the long options.
    figures = [[float(x) for x in line.split()] for line in logs[0]]
    # The buy of 2 at 0.05 pays the premium 1000; 1 is closed at 0.07 for 700; writing 1 at 0.06 sets the
    # fund option's margin (call, strike 3, underlying 2.9) apart from the available cash.
    margin = (0.06 + max(0.12 * 2.9 - 0.1, 0.07 * 2.9)) * 10000
    expected = [[2, 0, 0, 999000, 1000], [1, 0, 0, 999700, 700], [1, 1, margin, 999700 - margin, 600]]
    for got, want in zip(figures, expected):
        assert got == pytest.approx(want)


# ---- the order of the fill callbacks

def fill_callbacks(kind, created_by):
    """Two limit buys placed at the first bar and filled by the simulator at the second: the onOrder and
    onTrade calls as (callback, orderId, status or None), from an engine of `created_by`."""
    mod, rows, price = {"option": (THIS, [("2024-01-02 09:31", 0.05, 2.9), ("2024-01-02 09:32", 0.05, 2.9)], 0.06),
                        "futures": (futures, [("2024-01-02 09:31", 100.0), ("2024-01-02 09:32", 100.0)], 101.0)}[kind]
    events = []

    def on_bar(ctx, msg, ind):
        if not events:
            t = py(next(iter(msg.values()))["tradeTime"])
            for qty in (2, 1):
                BT["submitOrder"](ctx["engine"], mod.order(t, price, qty, 1, 5))

    def each(arg):   # one dictionary, or a list of them (createBacktestEngine)
        return [arg] if hasattr(arg, "keys") else list(arg)

    def on_order(ctx, orders):
        events.extend(("order", py(o["orderId"]), py(o["status"])) for o in each(orders))

    def on_trade(ctx, trades):
        events.extend(("trade", py(t["orderId"]), None) for t in each(trades))
    if created_by == "createBacktester":
        run = mod.Run({"onBar": on_bar, "onOrder": on_order, "onTrade": on_trade}, matchingMode=m.Int(1))
        run.feed(mod.bars(rows))
        run.end()
        run.drop()
        return events
    one = m.FunctionDef(lambda ctx: None)
    engine = BT["createBacktestEngine"](next(mod.Run.names), mod.config(matchingMode=m.Int(1)), mod.reference(), one,
                                        one, m.FunctionDef(on_bar), None, m.FunctionDef(on_order),
                                        m.FunctionDef(on_trade), one, one)
    try:
        BT["appendQuotationMsg"](engine, mod.bars(rows))
        BT["appendEndMarker"](engine)
    finally:
        BT["dropBacktestEngine"](engine)
    return events


ACCEPTED = [("order", 1, 4), ("order", 2, 4)]
ORDERS_FIRST = ACCEPTED + [("order", 1, 1), ("order", 2, 1), ("trade", 1, None), ("trade", 2, None)]


@pytest.mark.parametrize("kind, created_by, expected", [
    # Each fill's trade, then the order it filled.
    ("option", "createBacktester",
     ACCEPTED + [("trade", 1, None), ("order", 1, 1), ("trade", 2, None), ("order", 2, 1)]),
    # The orders of the delivery first, then its trades.
    ("futures", "createBacktester", ORDERS_FIRST),
    ("option", "createBacktestEngine", ORDERS_FIRST),
    ("futures", "createBacktestEngine", ORDERS_FIRST),
])
def test_fill_callbacks_come_in_the_order_of_the_engine_kind(kind, created_by, expected):
    assert fill_callbacks(kind, created_by) == expected


def test_an_option_filled_at_once_reports_its_order_before_its_trade():
    events = []

    def on_bar(ctx, msg, ind):
        if not events:
            BT["submitOrder"](ctx["engine"], order("2024-01-02 09:31", 0.05, 2, 1, 5))
    run = Run({"onBar": on_bar, "onOrder": lambda ctx, o: events.append(("order", py(o["status"]))),
               "onTrade": lambda ctx, t: events.append(("trade", py(t["tradeQty"])))})
    run.feed(bars([("2024-01-02 09:31", 0.05, 2.9)]))
    run.end()
    assert events == [("order", 4), ("order", 1), ("trade", 2)]
    run.drop()


# ---- positions set by hand

@pytest.mark.parametrize("cash, qty, price, available, equity", [
    # The premium of 10 x 0.05 x 10000 = 5000 leaves 1000 of cash: -4000 remain, the equity is unchanged.
    (1000.0, 10, 0.05, -4000.0, 1000.0),
    (1e6, 10, 0.05, 1e6 - 5000.0, 1e6),
    # Written: no premium; the margin of the fund call (0.05 + max(0.12 x 2.9 - 0.1, 0.07 x 2.9)) x 10 x 10000
    # is what is no longer available.
    (1000.0, -10, 0.05, 1000.0 - 29800.0, 1000.0),
])
def test_a_position_set_by_hand_is_booked_whatever_the_cash(cash, qty, price, available, equity):
    seen = []

    def on_bar(ctx, msg, ind):
        e = ctx["engine"]
        seen.append((py(BT["getAvailableCash"](e)), BT["getTotalPortfolios"](e).to_pandas().totalEquity[0]))
    run = Run({"onBar": on_bar}, cash=cash)
    run.call("setPosition", SYM, qty, price, price)
    run.feed(bars([("2024-01-02 09:31", price, 2.9)]))
    run.end()
    assert seen == [pytest.approx((available, equity))]
    position = run.call("getPosition", SYM)
    assert (py(position["longPosition"]), py(position["shortPosition"])) == (max(qty, 0), max(-qty, 0))
    run.drop()


@pytest.mark.parametrize("price, last, booked", [
    (1e10, 1e10, True),             # the largest price an order may carry
    (1e10 * 1.0000001, 0.05, False),
    (0.05, 1e10 * 1.0000001, False),
    (1e200, 1e200, False),
])
@pytest.mark.parametrize("qty", [10, -10])
def test_a_position_set_by_hand_is_refused_only_at_prices_no_order_can_carry(price, last, booked, qty):
    run = Run(cash=1000.0)
    if booked:
        run.call("setPosition", SYM, qty, price, last)
        position = run.call("getPosition", SYM)
        assert py(position["longPosition" if qty > 0 else "shortPosition"]) == 10
    else:
        with pytest.raises(Exception, match=re.escape(
                "Insufficient available cash to setPosition. (Available cash: 1000.000000)")):
            run.call("setPosition", SYM, qty, price, last)
        assert not len(run.call("getPosition", ""))
    run.drop()


# Positions set by hand before the run are all held at its start, however many calls made them.
@pytest.mark.parametrize("kind, price, rows", [
    ("option", 0.05, [("2024-01-02 09:31", 0.05, 2.9), ("2024-01-03 09:31", 0.05, 2.9)]),
    ("futures", 100.0, [("2024-01-02 09:31", 100.0), ("2024-01-03 09:31", 100.0)]),
])
@pytest.mark.parametrize("calls, long, short", [
    ([1, 2], 3, 0),
    ([-1, -2, -4], 0, 7),
    ([2, -1, 3], 5, 1),
])
def test_positions_set_by_several_calls_all_count_as_the_first_days_start(kind, price, rows, calls, long, short):
    mod = {"option": THIS, "futures": futures}[kind]
    run = mod.Run()
    for qty in calls:
        run.call("setPosition", mod.SYM, qty, price, price)
    run.feed(mod.bars(rows))
    first = run.frame("getDailyPosition").iloc[0]
    assert (first.lastDayLongPosition, first.longPosition) == (long, long)
    assert (first.lastDayShortPosition, first.shortPosition) == (short, short)
    # Held before the run: nothing of it was traded that day.
    assert (first.todayBuyVolume, first.todayBuyValue, first.todaySellVolume, first.todaySellValue) == (0, 0, 0, 0)
    run.drop()


# ---- positions of symbols never traded, or opened and closed today

@pytest.mark.parametrize("kind", ["option", "futures"])
def test_an_engine_of_create_backtest_engine_answers_an_empty_position_table_for_a_symbol_never_traded(kind):
    mod = {"option": THIS, "futures": futures}[kind]
    one, two = m.FunctionDef(lambda ctx: None), m.FunctionDef(lambda ctx, x: None)
    engine = BT["createBacktestEngine"](next(mod.Run.names), mod.config(), mod.reference(), one, one,
                                        m.FunctionDef(lambda ctx, msg, ind: None), None, two, two, one, one)
    try:
        never = BT["getPosition"](engine, mod.SYM).to_pandas()
        assert never.empty
        assert list(never.columns) == ["symbol", "lastDayLongPosition", "lastDayShortPosition", "longPosition",
                                       "longPositionAvgPrice", "shortPosition", "shortPositionAvgPrice",
                                       "todayBuyVolume", "todayBuyValue", "todaySellVolume", "todaySellValue"]
        # Each answer is the caller's own.
        assert BT["getPosition"](engine, mod.SYM).to_pandas().empty
    finally:
        BT["dropBacktestEngine"](engine)


JIT_OPEN_AND_CLOSE = """def (mutable ctx, msg, ind) {
    t = msg["SYM"].tradeTime
    c = msg["SYM"].close
    if (c == OPEN) submitOrder(ctx.engine, ("SYM", "X", t, 0, 0.0, 0.0, 2, 1, 0))
    if (c == CLOSE) submitOrder(ctx.engine, ("SYM", "X", t, 0, 0.0, 0.0, 2, 3, 0))
    p = getPosition(ctx.engine, "SYM")
    ctx.log.append!(p.symbol + " " + string(p.lastDayLongPosition) + " " + string(p.longPosition) + " " +
                    string(p.todayBuyVolume) + " " + string(p.todayBuyValue))
}"""


@pytest.mark.parametrize("kind, lines", [
    # The option position of a symbol opened and closed today answers zeros, as one never traded.
    ("option", ["OPT1 0 2 2 1000", "OPT1 0 0 0 0", "OPT1 0 0 0 0"]),
    # The futures position keeps the day's volumes and values.
    ("futures", ["rb2405 0 2 2 2000", "rb2405 0 0 2 2000", "rb2405 0 0 0 0"]),
])
def test_the_jit_position_of_a_symbol_opened_and_closed_the_same_day(kind, lines):
    BT["initialize"]()
    if kind == "option":
        mod, opening, closing = THIS, 0.05, 0.06
        data = bars([("2024-01-02 09:31", 0.05, 2.9), ("2024-01-02 09:32", 0.06, 2.9),
                     ("2024-01-03 09:31", 0.07, 2.9)], greeks=True)
    else:
        mod, opening, closing = futures, 100.0, 101.0
        data = futures.bars([("2024-01-02 09:31", 100.0), ("2024-01-02 09:32", 101.0), ("2024-01-03 09:31", 102.0)])
    script = (JIT_OPEN_AND_CLOSE.replace("SYM", mod.SYM).replace("OPEN", repr(opening))
              .replace("CLOSE", repr(closing)))
    run = mod.Run({"onBar": m.FunctionDef(script), "onOrder": None, "onTrade": None}, jit=True,
                  context={"log": [""]})
    run.feed(data)
    run.end()
    assert context_log(run.engine) == lines
    run.drop()


JIT_RATIO = """def (mutable ctx, msg, ind) {
    q = GETTER(ctx.engine)
    ctx.log.append!(string(q.totalEquity) + " " + string(q.ratio))
}"""


@pytest.mark.parametrize("kind, ratio", [
    ("option", ""),     # the option object keeps the table's null
    ("futures", "0"),   # the futures object answers 0
])
def test_the_jit_portfolio_after_a_day_that_ended_with_no_equity(kind, ratio):
    """A position loses exactly the whole cash on the first day (a price of 0 is no price, so a real move does
    it); on the second the ratio to the previous day's equity (0) is null in the tables."""
    BT["initialize"]()
    if kind == "option":
        # 10 written at 0.05 (5,000 received): at 0.1 they cost the 10,000 held, at 0.06 they leave 4,000.
        mod, getter, qty, price, cash = THIS, "getOptionTotalPortfolios", -10, 0.05, 5000.0
        data = bars([("2024-01-02 09:31", 0.1, 2.9), ("2024-01-03 09:31", 0.06, 2.9)], greeks=True)
        ref, second = reference(), "4000"
    else:
        # 1 long at 100 (multiplier 10): at 50 it has lost the 500 held.
        mod, getter, qty, price, cash = futures, "getFuturesTotalPortfolios", 1, 100.0, 500.0
        data = futures.bars([("2024-01-02 09:31", 50.0, 110.0, 0.0), ("2024-01-03 09:31", 51.0, 110.0, 0.0)])
        ref, second = futures.reference(commission=0.0), "10"
    run = mod.Run({"onBar": m.FunctionDef(JIT_RATIO.replace("GETTER", getter)), "onOrder": None, "onTrade": None},
                  jit=True, context={"log": [""]}, cash=cash, ref=ref)
    run.call("setPosition", mod.SYM, qty, price, price)
    run.feed(data)
    run.end()
    assert context_log(run.engine) == ["0 -1", f"{second} {ratio}"]
    daily = run.frame("getDailyTotalPortfolios")
    assert daily.totalEquity.tolist() == [0.0, float(second)] and np.isnan(daily.ratio[1])
    run.drop()


TODAY_STATISTICS = m.FunctionDef("def (e, s) { return getTodayTradingStatistics(e, s) }")


@pytest.mark.parametrize("kind", ["option", "futures"])
def test_today_trading_statistics_of_a_symbol_never_traded_are_an_empty_table(kind):
    mod = {"option": THIS, "futures": futures}[kind]
    run = mod.Run()
    frame = TODAY_STATISTICS(run.engine, mod.SYM).to_pandas()
    assert frame.empty and list(frame.columns[:3]) == ["symbol", "tradeDate", "todayBuyOpenTradeVolume"]
    run.drop()


# ---- prices in steps of 0.0001 through the simulator

OPTION_SNAP_TYPES = dict(futures.SNAP_TYPES, underlyingPrice="DOUBLE")


def option_snapshots(rows):
    """rows: (time, last, best bid, best offer); 1000 lots a side, the underlying at 2.9."""
    n = len(rows)
    data = {"symbol": [SYM] * n, "symbolSource": ["X"] * n, "lastPrice": [r[1] for r in rows],
            "upLimitPrice": [1.0] * n, "downLimitPrice": [0.0001] * n, "totalBidQty": [1000] * n,
            "totalOfferQty": [1000] * n, "bidPrice": [[r[2]] for r in rows], "bidQty": [[1000]] * n,
            "offerPrice": [[r[3]] for r in rows], "offerQty": [[1000]] * n,
            "highPrice": [r[1] for r in rows], "lowPrice": [r[1] for r in rows], "underlyingPrice": [2.9] * n}
    frame = pd.DataFrame({k: pd.Series(v, dtype=object if OPTION_SNAP_TYPES[k].endswith("[]")
                                       or OPTION_SNAP_TYPES[k] == "STRING" else None) for k, v in data.items()})
    times = pd.to_datetime([r[0] for r in rows]).astype("datetime64[ms]")
    frame.insert(2, "timestamp", times)
    frame.insert(3, "tradingDay", times.normalize())
    return m.Table.from_pandas(frame, types=OPTION_SNAP_TYPES)


def limit_of_ten(mode, direction, price, market, snapshot=False, then=0.06):
    """A limit of 10 contracts at `price` sent at the first of two steps at `market` (a bar at it, or a book
    whose best bid and offer are it), then a step at `then`; gives the fill rows (orderPrice, tradePrice,
    tradeQty), the orderPrice onOrder and onTrade saw, and the day's cash and equity."""
    def submit(ctx, msg, ind):
        if not run.orders:
            BT["submitOrder"](ctx["engine"], order("2024-01-02 09:31", price, 10, direction, 5))
    if snapshot:
        run = Run({"onBar": None, "onSnapshot": submit}, matchingMode=m.Int(mode), dataType=m.Int(1))
        run.feed(option_snapshots([("2024-01-02 09:31:00", market, market, market),
                                   ("2024-01-02 09:31:03", market, market, market),
                                   ("2024-01-02 09:31:06", then, then, then)]))
    else:
        run = Run({"onBar": submit}, matchingMode=m.Int(mode))
        run.feed(bars([("2024-01-02 09:31", market, 2.9), ("2024-01-02 09:32", market, 2.9),
                       ("2024-01-02 09:33", then, 2.9)]))
    run.end()
    details = run.frame("getTradeDetails")
    fills = details[details.orderStatus.isin([0, 1])][["orderPrice", "tradePrice", "tradeQty"]].values.tolist()
    seen = {o["price"] for o in run.orders} | {t["orderPrice"] for t in run.trades}
    day = run.frame("getDailyTotalPortfolios").iloc[0]
    run.drop()
    return fills, seen, day.cash, day.totalEquity


# A written fund call's margin: (last + max(0.12 x 2.9 - 0.1, 0.07 x 2.9)) x 10 x 10000.
WRITTEN_MARGIN = (0.06 + 0.248) * 10 * 10000


@pytest.mark.parametrize("snapshot, mode", [(False, 1), (False, 2), (False, 3), (True, 1), (True, 3)],
                         ids=["bars-mode-1", "bars-mode-2", "bars-mode-3", "snapshots-mode-1", "snapshots-mode-3"])
@pytest.mark.parametrize("direction, price", [(1, 0.0527), (1, 0.0523), (2, 0.0523), (2, 0.0527), (1, 0.0001)])
def test_an_option_limit_of_four_decimals_fills_at_its_own_price_in_every_matching_mode(mode, snapshot, direction,
                                                                                      price):
    fills, seen, cash, equity = limit_of_ten(mode, direction, price, price, snapshot)
    assert fills == [[price, price, 10]]
    assert seen == {price}
    # Valued at 0.06: the premium of a buy leaves cash; a written option sets its margin aside.
    gain = (0.06 - price) * 10 * 10000
    if direction == 1:
        assert (cash, equity) == pytest.approx((1e6 - price * 10 * 10000, 1e6 + gain))
    else:
        assert (cash, equity) == pytest.approx((1e6 - WRITTEN_MARGIN, 1e6 - gain))


@pytest.mark.parametrize("snapshot, mode", [(False, 1), (False, 2), (True, 1)],
                         ids=["bars-mode-1", "bars-mode-2", "snapshots"])
@pytest.mark.parametrize("direction, price, market, fill", [
    (1, 0.05275, 0.0527, 0.0527),   # a buy finer than the step goes down to it
    (1, 0.05275, 0.0528, None),     # ... so a market above the buy fills nothing
    (2, 0.05275, 0.0528, 0.0528),   # a sale goes up to it
    (2, 0.05275, 0.0527, None),
    (1, 0.05265, 0.0527, None),
    (1, 0.0527 - 0.0001, 0.0526, 0.0526),   # one rounding step off the step is on it, as the literal price
    (2, 0.0519 + 0.0001, 0.052, 0.052),
])
def test_an_option_limit_finer_than_the_step_never_fills_past_its_limit(snapshot, mode, direction, price, market,
                                                                       fill):
    fills, seen, cash, _ = limit_of_ten(mode, direction, price, market, snapshot, then=market)
    assert fills == ([] if fill is None else [[price, fill, 10]])
    # Every report shows the price the strategy gave.
    assert seen == {price}
    if direction == 1:
        assert cash == pytest.approx(1e6 - (fill or 0) * 10 * 10000)


@pytest.mark.parametrize("direction, price, close, limits, reason", [
    # Limits computed from a previous close are the step they stand on.
    (1, 0.0341, 0.0341, (0.031 * 1.1, 0.02),               # 0.034100000000000005
     "[PLUGIN::BACKTEST] The order price is greater than or equal to the limit up price."),
    (2, 0.0333, 0.0333, (0.05, 0.037 * 0.9),               # 0.033299999999999996
     "[PLUGIN::BACKTEST] The order price is less than or equal to the limit down price."),
    (1, 0.0340, 0.0340, (0.031 * 1.1, 0.02), None),        # a step below the limit
    (1, 0.03405, 0.0340, (0.0341, 0.02), None),            # finer than the step, under the limit
    (1, float32(0.0411), float32(0.0411), (float32(0.0411), 0.02),   # at a float32 limit
     "[PLUGIN::BACKTEST] The order price is greater than or equal to the limit up price."),
    (2, float32(0.0333), float32(0.0333), (0.05, float32(0.0333)),
     "[PLUGIN::BACKTEST] The order price is less than or equal to the limit down price."),
])
def test_mode_3_refuses_orders_at_computed_limits_as_at_the_literal_ones(direction, price, close, limits, reason):
    def submit(ctx, msg, ind):
        BT["submitOrder"](ctx["engine"], order("2024-01-02 09:31", price, 10, direction, 5))

    run = Run({"onBar": submit}, outputOrderInfo=True)
    frame = bars([("2024-01-02 09:31", close, 2.9)]).to_pandas()
    frame["upLimitPrice"], frame["downLimitPrice"] = limits
    run.feed(m.Table.from_pandas(frame, types={"tradingDay": "DATE"}))
    run.end()
    details = run.frame("getTradeDetails")
    assert details.orderStatus.tolist() == [1 if reason is None else -1]
    assert details.orderInfo.tolist() == ["" if reason is None else reason]
    if reason:   # a refusal moves no cash
        assert py(run.call("getAvailableCash")) == pytest.approx(1e6, abs=1e-6)
    run.drop()


# ---- a row without a price

def option_rows(rows, snapshot):
    """rows: (time, price, underlying price) of SYM as bars or as snapshots (levels a tick around the price, limits
    that never bind)."""
    if not snapshot:
        return bars(rows).to_pandas(), {"tradingDay": "DATE"}
    frame = futures.snapshots([(t, p, p - 0.01, p + 0.01) for t, p, _ in rows], symbol=SYM).to_pandas()
    frame["underlyingPrice"] = [u for _, _, u in rows]
    frame["upLimitPrice"], frame["downLimitPrice"] = 1e6, 0.0
    return frame, dict(futures.SNAP_TYPES, underlyingPrice="DOUBLE")


def gap_days(gap_at):
    """01-02 and 01-03 at 0.6 (underlying 39); on 01-03 a step at 09:32 whose row loses a price (`gap_at`
    "mid-day": a step at 09:33 follows that day at 0.6; "day end": it is the day's last); 01-04 at 0.5 (38)."""
    rows = [("2024-01-02 09:31", 0.6, 39.0), ("2024-01-03 09:31", 0.6, 39.0), ("2024-01-03 09:32", 0.6, 39.0)]
    if gap_at == "mid-day":
        rows.append(("2024-01-03 09:33", 0.6, 39.0))
    return rows + [("2024-01-04 09:31", 0.5, 38.0)]


def run_gap(rows, snapshot, direction, columns, missing=None):
    """One option (index put, strike 40, multiplier 100) bought or written at 0.6 at the first step; the 09:32
    row's `columns` are `missing` (NaN, pd.NA or 0), or the row is left out when it is not given. Gives the day
    rows, the position rows and the available cash the strategy saw at each step."""
    frame, types = option_rows(rows, snapshot)
    frame = futures.with_gap(frame, columns, missing)
    seen = {}

    def step(ctx, msg, ind):
        e = ctx["engine"]
        if not seen:
            BT["submitOrder"](e, order("2024-01-02 09:31", 0.6, 1, direction, 5))
        seen[str(py(ctx["tradeTime"]))] = py(BT["getAvailableCash"](e))

    run = Run({"onBar": None if snapshot else step, "onSnapshot": step if snapshot else None},
              ref=reference(underlyingAssetType=2, type=2, multiplier=100.0, strikePrice=40.0),
              dataType=m.Int(1 if snapshot else 3))
    run.feed(m.Table.from_pandas(frame, types=types))
    run.end()
    got = run.frame("getDailyTotalPortfolios"), run.frame("getDailyPosition"), seen
    run.drop()
    return got


@pytest.mark.parametrize("direction", [2, 1], ids=["written", "bought"])
@pytest.mark.parametrize("price_too, underlying", [(True, False), (False, True), (True, True)],
                         ids=["price", "underlyingPrice", "both"])
@pytest.mark.parametrize("gap_at", ["mid-day", "day end"])
@pytest.mark.parametrize("snapshot, missing", [(False, np.nan), (False, pd.NA), (True, np.nan), (False, 0.0),
                                               (True, 0.0)],
                         ids=["bars-NaN", "bars-null", "snapshots-NaN", "bars-zero", "snapshots-zero"])
def test_a_row_without_a_price_or_underlying_price_keeps_the_last_valid_ones(direction, price_too, underlying,
                                                                              gap_at, snapshot, missing):
    # A NaN close valued the option at 0 (a written put's margin 468 where it is 528), a NaN underlying price
    # dropped that margin to 300 and released 228 of cash.
    price_columns = ["lastPrice", "highPrice", "lowPrice"] if snapshot else ["open", "low", "high", "close"]
    columns = (price_columns if price_too else []) + (["underlyingPrice"] if underlying else [])
    rows = gap_days(gap_at)
    daily, positions, seen = run_gap(rows, snapshot, direction, columns, missing)
    clean_daily, clean_positions, clean_seen = run_gap(rows, snapshot, direction, columns)
    pd.testing.assert_frame_equal(daily, clean_daily)
    pd.testing.assert_frame_equal(positions, clean_positions)
    gap_step = "2024-01-03 09:32:00"
    assert seen.pop(gap_step) == seen["2024-01-03 09:31:00"]
    assert seen == clean_seen
    # Written: 60 of premium plus max(0.12 x 39 x 100 - 100, 0.06 x 40 x 100) = 468; bought: worth 60.
    day = daily.set_index(daily.tradeDate.dt.strftime("%m-%d"))
    expected = (528.0, 0.0) if direction == 2 else (0.0, 60.0)
    assert (day.margin["01-03"], day.totalMarketValue["01-03"]) == pytest.approx(expected)


@pytest.mark.parametrize("snapshot", [False, True], ids=["bars", "snapshots"])
def test_an_option_whose_rows_never_had_an_underlying_price_cannot_be_written(snapshot):
    errors = []

    def step(ctx, msg, ind):
        try:
            BT["submitOrder"](ctx["engine"], order("2024-01-02 09:31", 0.6, 1, 2, 5))
        except Exception as e:  # noqa: BLE001 - the text is what the test reads
            errors.append(str(e))
    frame, types = option_rows([("2024-01-02 09:31", 0.6, np.nan)], snapshot)
    run = Run({"onBar": None if snapshot else step, "onSnapshot": step if snapshot else None},
              dataType=m.Int(1 if snapshot else 3))
    run.feed(m.Table.from_pandas(frame, types=types))
    run.end()
    assert errors == [f"[PLUGIN::BACKTEST] The underlying price of {SYM} is not exist."]
    assert run.frame("getDailyTotalPortfolios").cash.tolist() == [1e6]
    run.drop()


# ---- the last trading day missing from the data

CHAIN_DAYS = ["2024-01-02", "2024-01-03", "2024-01-04", "2024-01-05", "2024-01-08", "2024-01-12", "2024-01-15"]
AUTO_CLOSE = "__auto_close_position_on_last_trading_day"


def chain(near):
    """Index options (multiplier 100) struck at 3500 and 3700, calls and puts, last trading day `near` or
    2024-01-12; each at a price of its own that never changes (the underlying stays at 3600)."""
    options = []
    for day in (near, "2024-01-12"):
        for strike in (3500.0, 3700.0):
            for kind in (1, 2):
                intrinsic = max(3600.0 - strike, 0.0) if kind == 1 else max(strike - 3600.0, 0.0)
                name = f"IO{day[-2:]}{'CP'[kind - 1]}{int(strike)}"
                options.append((name, kind, strike, day, intrinsic + 20.0 + (day != near)))
    return options


def chain_reference(near):
    frame = pd.DataFrame([dict(symbol=s, underlyingAssetType=2, multiplier=100.0, type=kind, strikePrice=strike,
                               marginRatio=0.1, tradeUnit=1.0, priceUnit=1.0, priceTick=0.2, commission=1.0,
                               deliveryCommissionMode=1, lastTradingDay=pd.Timestamp(day),
                               exerciseDate=pd.Timestamp(day), exerciseSettlementDate=pd.Timestamp(day))
                          for s, kind, strike, day, _ in chain(near)])
    for c in ("underlyingAssetType", "type", "deliveryCommissionMode"):
        frame[c] = frame[c].astype(np.int32)
    return m.Table.from_pandas(frame, types={c: "DATE" for c in ("lastTradingDay", "exerciseDate",
                                                                    "exerciseSettlementDate")})


def chain_bars(near, days):
    """Day bars of every option on `days`, up to its last trading day."""
    parts = [bars([(f"{day} 15:00", price, 3600.0)], symbol=s).to_pandas()
             for day in days for s, _, _, last, price in chain(near) if day <= last]
    return m.Table.from_pandas(pd.concat(parts, ignore_index=True), types={"tradingDay": "DATE"})


def run_chain(near, days, mode):
    """Buys one of every call and writes one of every put at the first day's close."""
    def on_bar(ctx, msg, ind):
        if not run.orders:
            for s, kind, _, _, price in chain(near):
                BT["submitOrder"](ctx["engine"], nine_field_order(s, "X", "2024-01-02 15:00", 5, price, 1,
                                                                  1 if kind == 1 else 2))
    run = Run({"onBar": on_bar}, ref=chain_reference(near), dataType=m.Int(4), matchingMode=m.Int(mode))
    run.feed(chain_bars(near, days))
    run.end()
    got = run.frame("getDailyTotalPortfolios"), run.frame("getDailyPosition"), run.frame("getTradeDetails")
    run.drop()
    return got


@pytest.mark.parametrize("mode", [3, 1])
@pytest.mark.parametrize("near, days, closed_on", [
    ("2024-01-05", CHAIN_DAYS, "2024-01-05"),
    # The last trading day is missing from the data (a vendor gap): closed at the next day end.
    ("2024-01-05", [d for d in CHAIN_DAYS if d != "2024-01-05"], "2024-01-08"),
    # A last trading day on a Saturday: the Monday's day end closes them.
    ("2024-01-06", CHAIN_DAYS, "2024-01-08"),
], ids=["every-day", "day-missing", "saturday"])
def test_options_are_closed_at_the_first_day_end_on_or_after_their_last_trading_day(near, days, closed_on, mode):
    daily, positions, details = run_chain(near, days, mode)
    closes = details[details.label == AUTO_CLOSE]
    near_names = {s: (kind, price) for s, kind, _, day, price in chain(near) if day == near}
    by_day = closes.groupby(closes.tradeTime.dt.strftime("%Y-%m-%d")).symbol.apply(sorted).to_dict()
    far_names = sorted(s for s, _, _, day, _ in chain(near) if day != near)
    assert by_day == {closed_on: sorted(near_names), "2024-01-12": far_names}
    # At the last price: calls sold (3), written puts bought back (4).
    near_closes = closes[closes.symbol.isin(near_names)]
    assert sorted(zip(near_closes.symbol, near_closes.direction, near_closes.tradePrice, near_closes.tradeQty)) == \
        sorted((s, 3 if kind == 1 else 4, price, 1) for s, (kind, price) in near_names.items())
    # Held up to the day before the close, never after it.
    held = positions.groupby(positions.tradeDate.dt.strftime("%Y-%m-%d")).symbol.apply(set).to_dict()
    for day, symbols in held.items():
        assert symbols & set(near_names) == (set(near_names) if day < closed_on else set())
    # Everything closed at the price it was bought or written at, without a fee: the opening fees (1 a
    # contract) are the whole result.
    last = daily.iloc[-1]
    assert (last.margin, last.totalMarketValue) == (0.0, 0.0)
    assert last.cash == pytest.approx(last.totalEquity)
    assert last.totalEquity == pytest.approx(1e6 - 8.0)


# ---- a contract adjusted on its ex-date

# An ETF put adjusted on 06-13 (strike 2.60 -> 2.5329, multiplier 10,000 -> 10,265): 500 a contract before
# (0.05) and from (0.0487) the ex-date; opened on 06-12 and closed on its last trading day 06-14.
ADJUSTED_PUT_DAYS = [("2024-06-12 09:31", 0.05, 2.55), ("2024-06-12 09:32", 0.05, 2.55),
                     ("2024-06-13 09:31", 0.0487, 2.4842), ("2024-06-14 09:31", 0.0487, 2.4842),
                     ("2024-06-14 09:32", 0.0487, 2.4842)]


def adjusted_put_reference(underlying_code=None):
    ref = reference(type=2, strikePrice=2.60, lastTradingDay=dt.date(2024, 6, 14),
                    exerciseDate=dt.date(2024, 6, 14)).to_pandas()
    if underlying_code is not None:
        ref["underlyingCode"] = pd.Series([underlying_code], dtype=object)
    ref["exDate"], ref["adjStrikePrice"], ref["adjMultiplier"] = dt.date(2024, 6, 13), 2.5329, 10265.0
    return m.Table.from_pandas(ref, types={c: "DATE" for c in ("lastTradingDay", "exerciseDate",
                                                               "exerciseSettlementDate", "exDate")})


def adjusted_put_figures(direction):
    """The day rows' (floatingPnl, realizedPnl, totalEquity) of 2 puts bought (1) or written (2) at 0.05 and
    closed at 0.0487: 1,000 against 999.811, whatever the multiplier in between."""
    if direction == 2:
        return [(0.0, 0.0, 1e6), (0.189, 0.0, 1e6 + 0.189), (0.0, 0.189, 1e6 + 0.189)]
    return [(0.0, -1000.0, 1e6), (-0.189, -1000.0, 1e6 - 0.189), (0.0, -0.189, 1e6 - 0.189)]


# ---- night sessions of a trade day missing from the data

# Trade day -> the calendar day of its night session (Friday night trades for Monday).
NIGHTS = {"2024-03-06": "2024-03-05", "2024-03-07": "2024-03-06", "2024-03-08": "2024-03-07",
          "2024-03-11": "2024-03-08", "2024-03-12": "2024-03-11"}


def night_session_rows(missing, snapshot):
    """(time, trade day) per trade day of NIGHTS but `missing`: steps at 21:00 and 21:01 of its night session and
    one at 09:00 of its day; as snapshots each step has a second snapshot three seconds later."""
    rows = []
    for day, night in NIGHTS.items():
        if day not in missing:
            rows += [(f"{night} 21:00", day), (f"{night} 21:01", day), (f"{day} 09:00", day)]
    return [(f"{t}:{s}", day) for t, day in rows for s in ("00", "03")] if snapshot else rows


def night_session_table(kind, rows, snapshot):
    if snapshot:
        frame = (futures.snapshots([(t, 100.0, 99.0, 101.0) for t, _ in rows]) if kind == "futures"
                 else option_snapshots([(t, 0.05, 0.04, 0.06) for t, _ in rows])).to_pandas()
        types = futures.SNAP_TYPES if kind == "futures" else OPTION_SNAP_TYPES
    else:
        frame = (futures.bars([(t, 100.0) for t, _ in rows]) if kind == "futures"
                 else bars([(t, 0.05, 2.9) for t, _ in rows])).to_pandas()
        types = {"tradingDay": "DATE"}
    frame["tradingDay"] = pd.to_datetime([day for _, day in rows]).astype("datetime64[ms]")
    return m.Table.from_pandas(frame, types=types)


@pytest.mark.parametrize("snapshot", [False, True], ids=["bars", "snapshots"])
@pytest.mark.parametrize("kind", ["futures", "option"])
@pytest.mark.parametrize("missing, nights", [
    ((), ["03-05", "03-06", "03-07", "03-08", "03-11"]),
    # Friday missing: Friday night (Monday's session) still has its timer.
    (("2024-03-08",), ["03-05", "03-06", "03-08", "03-11"]),
    # Monday missing: Monday night (Tuesday's session) too, and Friday night goes with Monday.
    (("2024-03-11",), ["03-05", "03-06", "03-07", "03-11"]),
    (("2024-03-07", "2024-03-08"), ["03-05", "03-08", "03-11"]),
], ids=["every-day", "friday-missing", "monday-missing", "two-missing"])
def test_a_night_timer_runs_in_every_night_session_of_the_data_whichever_trade_days_are_missing(missing, nights,
                                                                                                kind, snapshot):
    mod = {"option": THIS, "futures": futures}[kind]
    timers = m.Session().exec('d = dict(SECOND, ANY); '
                              'd[21:00:00] = def (mutable ctx, msg, ind) { ctx.log.append!(string(ctx.tradeTime)) }; d')
    step = m.FunctionDef("def (mutable ctx, msg, ind) {}")
    callbacks = {"onSnapshot" if snapshot else "onBar": step, "onTimer": timers}
    cfg = mod.config(startDate=dt.date(2024, 3, 1), context={"log": [""]}, dataType=m.Int(1 if snapshot else 3))
    engine = BT["createBacktester"](f"bt_night_{kind}_{snapshot}_{len(missing)}_{missing[:1]}", cfg, callbacks, False,
                                    mod.reference())
    BT["appendQuotationMsg"](engine, night_session_table(kind, night_session_rows(missing, snapshot), snapshot))
    BT["appendEndMarker"](engine)
    # A bar timer runs at its own bar; a snapshot timer before the first snapshot past its time.
    at = "21:00:03.000" if snapshot else "21:00:00.000"
    assert context_log(engine) == [f"2024.{night.replace('-', '.')}T{at}" for night in nights]
    BT["dropBacktestEngine"](engine)
