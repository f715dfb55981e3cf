"""The option engine from Python: margins of written options by the kind of underlying, premiums
through cash, the close at the last price on the last trading day, and the reference checks."""
import datetime as dt

import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m
from backtest_helpers import (BT, RecordingRun, assert_refused_leaving_no_engine, config_from, engine_namer,
                              jit_and_interpreted, nine_field_order, py)

SYM = "OPT1"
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
    assert errors == ["[PLUGIN::BACKTEST] Invalid order direction 5"]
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
