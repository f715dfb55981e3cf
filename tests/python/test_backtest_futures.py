"""The futures engine from Python: contracts of the security reference, orders with margin and fees
under both commission modes, fills at once (matching mode 3) and through the simulator (mode 1),
the maintenance-margin refusal, portfolio rows valued at the last price and the return summary."""
import datetime as dt
import re

import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m
from backtest_helpers import (float32, BT, RecordingRun, assert_refused_leaving_no_engine, config_from, context_log,
                              engine_namer, jit_and_interpreted, kline_subscriber, nine_field_order, py)

SYM = "rb2405"
DAY = dt.date(2024, 1, 2)


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


def reference(rows=None, drop=None, **over):
    """One contract per row: symbol, multiplier, marginRatio, tradeUnit, commission, deliveryCommissionMode."""
    rows = rows or [dict(symbol=SYM, multiplier=10.0, marginRatio=0.1, tradeUnit=1.0, commission=2.5,
                         deliveryCommissionMode=1)]
    frame = pd.DataFrame([{**r, **over} for r in rows])
    frame["priceUnit"] = 1.0
    frame["priceTick"] = 1.0
    frame["deliveryCommissionMode"] = frame["deliveryCommissionMode"].astype(np.int32)
    if drop:
        frame = frame.drop(columns=[drop])
    return m.Table.from_pandas(frame)


def config(**over):
    return config_from({"startDate": DAY, "endDate": dt.date(2024, 12, 31), "strategyGroup": "futures",
                        "cash": 1e6, "dataType": m.Int(3), "matchingMode": m.Int(3), "outputOrderInfo": True}, over)


def bars(rows, symbol=SYM):
    """rows: (time, close[, up, down]); the bar's open, low and high equal its close."""
    times = pd.to_datetime([r[0] for r in rows], format="ISO8601").astype("datetime64[ms]")
    closes = [r[1] for r in rows]
    ups = [r[2] if len(r) > 2 else 110.0 for r in rows]
    downs = [r[3] if len(r) > 3 else 90.0 for r in rows]
    n = len(rows)
    frame = pd.DataFrame({
        "symbol": pd.Series([symbol] * n, dtype=object), "symbolSource": pd.Series(["SHFE"] * n, dtype=object),
        "tradeTime": times, "tradingDay": times.normalize(),
        "open": closes, "low": closes, "high": closes, "close": closes,
        "volume": np.full(n, 1000, dtype=np.int64), "upLimitPrice": ups, "downLimitPrice": downs})
    return m.Table.from_pandas(frame, types={"tradingDay": "DATE"})


def order(time, price, qty, direction, order_type=0, symbol=SYM):
    return nine_field_order(symbol, "SHFE", time, order_type, price, qty, direction)


class Run(RecordingRun):
    config = config
    names = engine_namer("bt_futures")
    reference = reference


def once(action):
    """An onBar that runs action(engine) at its first bar only."""
    state = {"done": False, "result": None}

    def on_bar(ctx, msg, ind):
        if not state["done"]:
            state["done"] = True
            state["result"] = action(ctx["engine"])
    return on_bar, state


def in_turn(*actions):
    """An onBar that runs actions[k](engine) at its k-th bar, and nothing once they are spent."""
    steps = iter(actions)

    def on_bar(ctx, msg, ind):
        step = next(steps, None)
        if step:
            step(ctx["engine"])
    return on_bar


# ---- creation

@pytest.mark.parametrize("over, ref, message", [
    (dict(dataType=m.Int(2)), None,
     "[PLUGIN::BACKTEST] Only support snapshot(1), minute(3) and day(4) data type on futures engine."),
    (dict(dataType=m.Int(5)), None,
     "[PLUGIN::BACKTEST] Only support snapshot(1), minute(3) and day(4) data type on futures engine."),
    ({}, reference(drop="tradeUnit"), "[PLUGIN::BACKTEST] Invalid security info: can't get column tradeUnit."),
    ({}, reference(multiplier=10), "[PLUGIN::BACKTEST] Invalid security info: invalid type of column multiplier, "
                                   "should be DOUBLE type."),
])
def test_creation_refusals(over, ref, message):
    assert_refused_leaving_no_engine(lambda: Run(ref=ref, **over), message)


OTHER = "hc2405"


def buy_three_then_close_two(errors):
    """An onBar that buys 3 lots of SYM at its first bar and closes 2 at its second, keeping what raises."""
    def attempt(action):
        def run(engine):
            try:
                action(engine)
            except Exception as e:  # noqa: BLE001 - the text is what the test reads
                errors.append(str(e))
        return run
    return in_turn(attempt(lambda e: BT["submitOrder"](e, order("2024-01-02 09:31", 0, 3, 1))),
                   attempt(lambda e: BT["submitOrder"](e, order("2024-01-02 09:32", 0, 2, 3))))


TRADE_DAY = [("2024-01-02 09:31", 100.0), ("2024-01-02 09:32", 110.0), ("2024-01-02 09:33", 110.0)]


@pytest.mark.parametrize("field, value, message", [
    # Either made a long position's average price NaN and turned its profit and loss around.
    *[(f, v, f"{f} of {OTHER} must be positive.") for f in ("multiplier", "tradeUnit") for v in (0.0, -10.0)],
    # Booked as a credit: cash above the equity, and a buy far beyond the cash filled.
    ("marginRatio", -0.1, f"marginRatio of {OTHER} must not be negative, got -0.1."),
    # A hole (NaN and infinities arrive as null) failed the contract's first order naming no contract.
    *[(f, v, f"{f} of {OTHER} must be a number, got null (a NaN, an infinity or an empty cell).")
      for f, v in (("multiplier", float("nan")), ("multiplier", float("inf")), ("tradeUnit", None),
                   ("marginRatio", float("nan")), ("commission", float("nan")), ("commission", float("inf")),
                   ("commission", None))],
    # The contract's first order raised naming no contract.
    *[("deliveryCommissionMode", v, f"deliveryCommissionMode of {OTHER} must be 1 or 2, got {v}.") for v in (0, 3)],
])
def test_a_reference_figure_no_contract_can_have_is_refused_at_creation_and_on_replacement(field, value, message):
    message = "[PLUGIN::BACKTEST] Invalid security info: " + message
    good = dict(symbol=SYM, multiplier=10.0, marginRatio=0.1, tradeUnit=1.0, commission=2.5, deliveryCommissionMode=1)
    bad = reference([good, dict(good, symbol=OTHER, **{field: value})])
    assert_refused_leaving_no_engine(lambda: Run(ref=bad), message)
    errors = []
    run = Run({"onBar": buy_three_then_close_two(errors)})
    with pytest.raises(Exception, match=re.escape(message)):
        run.call("setSecurityReferenceData", bad)
    run.feed(bars(TRADE_DAY))
    run.end()
    # The refused replacement left the reference as it was, the row before the bad one included.
    assert errors == []
    pos = run.call("getPosition", SYM)
    assert (py(pos["longPosition"]), py(pos["longPositionAvgPrice"])) == (1, 100.0)
    assert run.frame("getDailyTotalPortfolios").realizedPnl[0] == pytest.approx(200 - 12.5)
    run.drop()


@pytest.mark.parametrize("ratio, margin, cash", [
    (0.0, 0.0, 1e6 - 7.5),
    (1.5, 4500.0, 1e6 - 7.5 - 4500),
])
def test_a_margin_ratio_of_zero_or_above_one_stays_a_value(ratio, margin, cash):
    on_bar, _ = once(lambda e: BT["submitOrder"](e, order("2024-01-02 09:31", 0, 3, 1)))
    run = Run({"onBar": on_bar}, ref=reference(marginRatio=ratio))
    run.feed(bars([("2024-01-02 09:31", 100.0), ("2024-01-02 09:32", 100.0)]))
    run.end()
    row = run.frame("getDailyTotalPortfolios").iloc[0]
    assert (row.margin, row.cash) == pytest.approx((margin, cash))
    run.drop()


def test_the_window_counts_trading_days():
    # A night session's bar belongs to the next trading day: in the window when that day is.
    closes = []
    run = Run({"onBar": lambda ctx, msg, ind: closes.extend(py(v["close"]) for _, v in msg.items())},
              startDate=dt.date(2024, 1, 3), endDate=dt.date(2024, 1, 3))
    rows = [("2024-01-02 10:00", "2024-01-02", 100.0), ("2024-01-02 21:00", "2024-01-03", 101.0),
            ("2024-01-03 10:00", "2024-01-03", 102.0), ("2024-01-03 21:00", "2024-01-04", 103.0)]
    frame = bars([(time, close) for time, _, close in rows]).to_pandas()
    frame["tradingDay"] = pd.to_datetime([day for _, day, _ in rows]).astype("datetime64[ms]")
    run.feed(m.Table.from_pandas(frame, types={"tradingDay": "DATE"}))
    run.end()
    assert closes == [101.0, 102.0]
    run.drop()


# ---- matching mode 3

def test_a_market_buy_books_margin_and_fee_and_the_day_row_values_it_at_the_last_price():
    cash_seen = []

    def buy(engine):
        BT["submitOrder"](engine, order("2024-01-02 09:31", 0, 3, 1))
        cash_seen.append(py(BT["getAvailableCash"](engine)))
    on_bar, _ = once(buy)
    run = Run({"onBar": on_bar})
    run.feed(bars([("2024-01-02 09:31", 100.0), ("2024-01-02 09:32", 100.0)]))
    run.end()
    assert [o["status"] for o in run.orders] == [4, 1]
    assert len(run.trades) == 1
    t = run.trades[0]
    assert (t["tradeQty"], t["tradePrice"], t["totalFee"]) == (3, 100.0, 7.5)
    assert cash_seen == [999692.5]  # 1e6 - 7.5 - 300
    daily = run.frame("getDailyTotalPortfolios")
    assert len(daily) == 1
    row = daily.iloc[0]
    assert (row.margin, row.floatingPnl, row.realizedPnl, row.cash, row.totalEquity, row.totalFee) == \
        (300.0, 0.0, -7.5, 999692.5, 999992.5, 7.5)
    assert row.marginRatio == pytest.approx(300 / 999992.5)
    summary = run.frame("getReturnSummary")
    assert summary.maxMarginRatio[0] == pytest.approx(300 / 999992.5)
    assert summary.totalReturn[0] == pytest.approx(-7.5 / 1e6)
    run.drop()


@pytest.mark.parametrize("mode, commission, open_fee, close_fee", [
    (1, 2.5, 7.5, 5.0),                       # per contract
    (2, 0.0001, 0.0001 * 100 * 3 * 10, 0.0001 * 110 * 2 * 10),  # a rate of the traded value
])
def test_fees_under_both_commission_modes_and_a_partial_close(mode, commission, open_fee, close_fee):
    steps = iter([lambda e: BT["submitOrder"](e, order("2024-01-02 09:31", 0, 3, 1)),
                  lambda e: BT["submitOrder"](e, order("2024-01-02 09:32", 0, 2, 3))])

    def on_bar(ctx, msg, ind):
        step = next(steps, None)
        if step:
            step(ctx["engine"])
    run = Run({"onBar": on_bar}, ref=reference(deliveryCommissionMode=mode, commission=commission))
    run.feed(bars([("2024-01-02 09:31", 100.0), ("2024-01-02 09:32", 110.0, 120.0, 90.0),
                   ("2024-01-02 09:33", 110.0, 120.0, 90.0)]))
    run.end()
    assert [t["totalFee"] for t in run.trades] == pytest.approx([open_fee, close_fee])
    row = run.frame("getDailyTotalPortfolios").iloc[0]
    # 2 closed at +10 x 10, 1 still open at +10 x 10.
    assert row.realizedPnl == pytest.approx(200 - open_fee - close_fee)
    assert row.floatingPnl == pytest.approx(100.0)
    assert row.margin == pytest.approx(110 * 10 * 0.1)
    assert row.totalFee == pytest.approx(open_fee + close_fee)
    pos = run.call("getPosition", SYM)
    assert (py(pos["longPosition"]), py(pos["longPositionAvgPrice"])) == (1, 100.0)
    run.drop()


def test_a_short_position_gains_when_the_price_falls():
    on_bar, _ = once(lambda e: BT["submitOrder"](e, order("2024-01-02 09:31", 0, 2, 2)))
    run = Run({"onBar": on_bar})
    run.feed(bars([("2024-01-02 09:31", 100.0), ("2024-01-02 09:32", 95.0)]))
    run.end()
    row = run.frame("getDailyTotalPortfolios").iloc[0]
    assert (row.floatingPnl, row.margin, row.totalEquity) == (100.0, 190.0, 1e6 - 5 + 100)
    positions = run.frame("getDailyPosition")
    assert (positions.shortPosition[0], positions.shortPositionAvgPrice[0]) == (2, 100.0)
    run.drop()


@pytest.mark.parametrize("qty, direction, reason", [
    (1, 3, "Insufficient position to close. (Order quantity: 1, closable position: 0)"),
    (1000, 1, "Insufficient available cash. (Available cash: 10000.000000)"),
    (1, 1, "[PLUGIN::BACKTEST] The order price is greater than or equal to the limit up price."),
])
def test_refused_orders_leave_a_rejected_row(qty, direction, reason):
    on_bar, _ = once(lambda e: BT["submitOrder"](e, order("2024-01-02 09:31", 110.0, qty, direction, 5)))
    run = Run({"onBar": on_bar}, cash=10000.0)
    run.feed(bars([("2024-01-02 09:31", 100.0)]))
    run.end()
    details = run.frame("getTradeDetails")
    assert list(details.orderStatus) == [-1]
    assert details.orderInfo[0] == reason
    assert [o["status"] for o in run.orders] == [-1]
    run.drop()


@pytest.mark.parametrize("direction, price, bar, reason", [
    # Limits computed from a previous close are the unit they stand on.
    (1, 3850.0, (3850.0, 3500 * 1.1, 3150.0),                # 3850.0000000000005
     "[PLUGIN::BACKTEST] The order price is greater than or equal to the limit up price."),
    (2, 2701.53, (2701.53, 3300.0, 3001.7 * 0.9),           # 2701.5299999999997
     "[PLUGIN::BACKTEST] The order price is less than or equal to the limit down price."),
    (1, 3849.999, (3849.999, 3500 * 1.1, 3150.0), None),     # a unit below the limit
    (1, 3849.9995, (3849.0, 3850.0, 3150.0), None),          # finer than the unit, under the limit
    # At the row's own limit: float32 limits and six-decimal ones.
    (1, float32(4067.9), (float32(4067.9), float32(4067.9), float32(3328.3)),
     "[PLUGIN::BACKTEST] The order price is greater than or equal to the limit up price."),
    (2, float32(3328.3), (float32(3328.3), float32(4067.9), float32(3328.3)),
     "[PLUGIN::BACKTEST] The order price is less than or equal to the limit down price."),
    (1, 4067.899999, (4067.899999, 4067.899999, 3328.3),
     "[PLUGIN::BACKTEST] The order price is greater than or equal to the limit up price."),
])
def test_orders_at_computed_limit_prices_are_refused_as_at_the_literal_ones(direction, price, bar, reason):
    on_bar, _ = once(lambda e: BT["submitOrder"](e, order("2024-01-02 09:31", price, 1, direction, 5)))
    run = Run({"onBar": on_bar}, ref=reference(commission=0.0))
    run.feed(bars([("2024-01-02 09:31", *bar)]))
    run.end()
    details = run.frame("getTradeDetails")
    assert list(details.orderStatus) == [1 if reason is None else -1]
    assert details.orderInfo[0] == ("" if reason is None else reason)
    assert held_lots(run) == ((0, 0) if reason else (1, 0) if direction == 1 else (0, 1))
    if reason:
        assert py(run.call("getAvailableCash")) == pytest.approx(1e6, abs=1e-6)
    run.drop()


def held_lots(run):
    pos = run.call("getPosition", SYM)
    return (py(pos["longPosition"]), py(pos["shortPosition"])) if len(pos) else (0, 0)


# ---- maintenance margin

def test_maintenance_margin_passes_at_the_boundary_and_refuses_beyond_it():
    outcomes = []
    closes = iter([100.0, 9.625, 9.5])

    def on_bar(ctx, msg, ind):
        close = next(closes)
        e = ctx["engine"]
        try:
            if close == 100.0:
                BT["submitOrder"](e, order("2024-01-02 09:31", 0, 10, 1))
            else:
                # A limit buy at the up limit: accepted for margin, refused for its price.
                BT["submitOrder"](e, order("2024-01-02 09:32", 10.5, 1, 1, 5))
            outcomes.append("ok")
        except Exception as ex:
            outcomes.append(str(ex))
    run = Run({"onBar": on_bar}, ref=reference(marginRatio=0.125), cash=10000.0)
    run.feed(bars([("2024-01-02 09:31", 100.0, 110.0, 90.0), ("2024-01-02 09:32", 9.625, 10.5, 9.0),
                   ("2024-01-02 09:33", 9.5, 10.5, 9.0)]))
    run.end()
    # 1250 x 0.75 = 937.5 = 10000 - 25 + 10 x (9.625 - 100) x 10
    assert outcomes == ["ok", "ok", "[PLUGIN::BACKTEST] Maintainance margin has exceeded."]
    details = run.frame("getTradeDetails")
    assert list(details.orderStatus) == [1, -1]
    assert details.orderInfo[1] == "[PLUGIN::BACKTEST] The order price is greater than or equal to the limit up price."
    run.drop()


# ---- positions set by hand

def test_set_position_opens_a_last_day_position_and_charges_its_fee():
    run = Run()
    run.call("setPosition", SYM, -2, 100.0, 101.0)
    run.feed(bars([("2024-01-02 09:31", 101.0)]))
    run.end()
    pos = run.frame("getDailyPosition")
    assert (pos.shortPosition[0], pos.lastDayShortPosition[0]) == (2, 2)
    row = run.frame("getDailyTotalPortfolios").iloc[0]
    assert (row.realizedPnl, row.floatingPnl) == (-5.0, -20.0)
    run.drop()


# ---- matching mode 1: the futures matchers of the simulator

SNAP_TYPES = {"symbol": "STRING", "symbolSource": "STRING", "timestamp": "TIMESTAMP", "tradingDay": "DATE",
              "lastPrice": "DOUBLE", "upLimitPrice": "DOUBLE", "downLimitPrice": "DOUBLE", "totalBidQty": "LONG",
              "totalOfferQty": "LONG", "bidPrice": "DOUBLE[]", "bidQty": "LONG[]", "offerPrice": "DOUBLE[]",
              "offerQty": "LONG[]", "highPrice": "DOUBLE", "lowPrice": "DOUBLE"}


def snapshots(rows, symbol=SYM, limits=(110.0, 90.0)):
    """rows: (time, last, best bid, best offer), 100 lots on each side; `limits` (up, down) on every row."""
    n = len(rows)
    data = {"symbol": [symbol] * n, "symbolSource": ["SHFE"] * n, "lastPrice": [r[1] for r in rows],
            "upLimitPrice": [limits[0]] * n, "downLimitPrice": [limits[1]] * n, "totalBidQty": [100] * n,
            "totalOfferQty": [100] * n, "bidPrice": [[r[2]] for r in rows], "bidQty": [[100]] * n,
            "offerPrice": [[r[3]] for r in rows], "offerQty": [[100]] * n,
            "highPrice": [r[1] for r in rows], "lowPrice": [r[1] for r in rows]}
    frame = pd.DataFrame({k: pd.Series(v, dtype=object if SNAP_TYPES[k].endswith("[]") or SNAP_TYPES[k] == "STRING"
                                       else None) for k, v in data.items()})
    times = pd.to_datetime([r[0] for r in rows]).astype("datetime64[ms]")
    frame.insert(2, "timestamp", times)
    frame.insert(3, "tradingDay", times.normalize())
    return m.Table.from_pandas(frame, types=SNAP_TYPES)


def test_a_resting_limit_order_fills_when_the_book_crosses_it_and_its_margin_is_set_aside_meanwhile():
    seen = []

    def on_snapshot(ctx, msg, ind):
        e = ctx["engine"]
        if not seen:
            BT["submitOrder"](e, order("2024-01-02 10:00:00", 99.0, 2, 1, 5))
        seen.append(py(BT["getAvailableCash"](e)))

    run = Run({"onBar": None, "onSnapshot": on_snapshot}, dataType=m.Int(1), matchingMode=m.Int(1))
    run.feed(snapshots([("2024-01-02 10:00:00", 100.0, 99.5, 100.5), ("2024-01-02 10:00:03", 99.5, 98.5, 99.0)]))
    run.end()
    # 2 x 99 x 10 x 0.1 + 2 x 2.5 set aside until the fill at 99; then margin at the last price 99.5.
    assert seen == [1e6 - 203.0, 1e6 - 5.0 - 199.0 + 10.0]
    assert [o["status"] for o in run.orders] == [4, 1]
    assert [(t["tradeQty"], t["tradePrice"], t["totalFee"]) for t in run.trades] == [(2, 99.0, 5.0)]
    pos = run.call("getPosition", SYM)
    assert py(pos["longPosition"]) == 2
    run.drop()


def test_a_cancelled_order_gives_its_margin_back_and_a_refused_cancel_changes_nothing():
    seen = []

    def on_snapshot(ctx, msg, ind):
        e = ctx["engine"]
        if not seen:
            BT["submitOrder"](e, order("2024-01-02 10:00:00", 95.0, 2, 1, 5))
            # The simulator refuses a cancel at the order's own time: the order keeps its margin.
            BT["cancelOrder"](e, SYM)
        elif len(seen) == 1:
            BT["cancelOrder"](e, SYM)
        seen.append(py(BT["getAvailableCash"](e)))

    run = Run({"onBar": None, "onSnapshot": on_snapshot}, dataType=m.Int(1), matchingMode=m.Int(1))
    run.feed(snapshots([("2024-01-02 10:00:00", 100.0, 99.5, 100.5), ("2024-01-02 10:00:03", 99.5, 98.5, 99.0),
                        ("2024-01-02 10:00:06", 99.5, 98.5, 99.0)]))
    run.end()
    assert seen == [1e6 - 195.0, 1e6, 1e6]
    assert list(run.frame("getTradeDetails").orderStatus) == [4, -2, 2]
    # onOrder hears of the refusal as such.
    assert [o["status"] for o in run.orders] == [4, -2, 2]
    assert run.trades == []
    run.drop()


def test_minute_bars_fill_resting_orders_through_the_simulator():
    on_bar = in_turn(lambda e: BT["submitOrder"](e, order("2024-01-02 09:31", 0, 2, 1)),
                     lambda e: BT["submitOrder"](e, order("2024-01-02 09:32", 0, 2, 3)))
    run = Run({"onBar": on_bar}, matchingMode=m.Int(1))
    run.feed(bars([("2024-01-02 09:31", 100.0), ("2024-01-02 09:32", 101.0), ("2024-01-02 09:33", 103.0),
                   ("2024-01-02 09:34", 103.0)]))
    run.end()
    # A market order meets the close of the bar it was sent at.
    assert [(t["tradeQty"], t["tradePrice"]) for t in run.trades] == [(2, 100.0), (2, 101.0)]
    row = run.frame("getDailyTotalPortfolios").iloc[0]
    assert (row.realizedPnl, row.margin, row.floatingPnl) == (20.0 - 10.0, 0.0, 0.0)
    run.drop()


def test_bars_with_null_prices_reach_the_simulator_as_zero():
    run = Run({"onBar": lambda ctx, msg, ind: None}, matchingMode=m.Int(1))
    frame = bars([("2024-01-02 09:31", 100.0), ("2024-01-02 09:32", 101.0)]).to_pandas()
    frame.loc[0, ["open", "low", "high", "close", "upLimitPrice", "downLimitPrice"]] = np.nan
    run.feed(m.Table.from_pandas(frame, types={"tradingDay": "DATE"}))
    run.end()
    assert len(run.frame("getDailyTotalPortfolios")) == 1
    run.drop()


@pytest.mark.parametrize("mode, snapshot", [(1, False), (2, False), (1, True)])
@pytest.mark.parametrize("direction", [1, 2, 3, 4])
def test_an_order_the_simulator_refuses_sets_nothing_aside(mode, snapshot, direction):
    """A market order whose price field no market gives passes the engine's checks and is refused by the
    simulator: the margin or the closable position set aside for it goes back at once."""
    seen = []

    def step(ctx, msg, ind):
        e = ctx["engine"]
        if seen:
            return
        before = (py(BT["getAvailableCash"](e)), len(BT["backtestGetOpenOrders"](e)))
        with pytest.raises(Exception, match=r"price must lie in \[0, 10000000000\]"):
            BT["submitOrder"](e, order("2024-01-02 10:00:00", 1e18, 2, direction))
        seen.append((before, (py(BT["getAvailableCash"](e)), len(BT["backtestGetOpenOrders"](e)))))
        # The whole position can still be closed: none of it stays held for the refused order.
        BT["submitOrder"](e, order("2024-01-02 10:00:00", 0, 2, 3 if direction in (1, 3) else 4))

    callbacks = {"onBar": None, "onSnapshot": step} if snapshot else {"onBar": step}
    run = Run(callbacks, matchingMode=m.Int(mode), **(dict(dataType=m.Int(1)) if snapshot else {}))
    run.call("setPosition", SYM, 2 if direction in (1, 3) else -2, 100.0, 100.0)
    data = (snapshots([("2024-01-02 10:00:00", 100.0, 99.5, 100.5), ("2024-01-02 10:00:03", 100.0, 99.5, 100.5)])
            if snapshot else bars([("2024-01-02 10:00", 100.0), ("2024-01-02 10:01", 100.0)]))
    run.feed(data)
    run.end()
    (before, after), = seen
    assert after == before
    details = run.frame("getTradeDetails")
    assert 1e18 not in set(details.orderPrice)
    assert "Insufficient position" not in " ".join(details.orderInfo.fillna(""))
    assert [t["tradeQty"] for t in run.trades] == [2]
    pos = run.call("getPosition", SYM)
    assert (py(pos["longPosition"]), py(pos["shortPosition"])) == (0, 0)
    run.drop()


# ---- limits finer than the simulator's price unit

@pytest.mark.parametrize("road", ["bars mode 1", "bars mode 2", "snapshots"])
@pytest.mark.parametrize("futures_type, direction, price, market, fill", [
    # "commodity" and "equity" keep 0.001: a buy goes down to it, a sale up, never past the limit.
    ("commodity", 1, 1.0006, 1.0004, 1.0),
    ("commodity", 1, 1.0006, 1.0006, None),    # the market is 1.001 in that unit
    ("commodity", 2, 1.0006, 1.0006, 1.001),
    ("commodity", 2, 1.0004, 1.0004, None),
    ("equity", 1, 1.0006, 1.0004, 1.0),
    ("equity", 2, 1.0006, 1.0006, 1.001),
    ("commodity", 1, 1.001, 1.001, 1.001),     # a limit of the unit goes as given
    # "universal" keeps 0.00001.
    ("universal", 1, 1.0006, 1.0006, 1.0006),
    ("universal", 2, 1.0006, 1.0006, 1.0006),
    ("universal", 1, 1.000016, 1.00001, 1.00001),
    ("universal", 2, 1.000016, 1.00001, None),
    # One rounding step off the unit is on it, as the literal price.
    ("commodity", 1, 99.96 + 0.02, 99.98, 99.98),
    ("equity", 2, 9.9 + 0.05, 9.95, 9.95),
    ("universal", 1, 3500.2 + 0.2, 3500.4, 3500.4),
    ("universal", 2, 3500.2 + 0.2, 3500.4, 3500.4),
    # A float32 price is the unit it stores (3328.300048828125 at 0.00001 is 3328.30005) and fills at its own bar.
    ("commodity", 1, float32(4067.9), float32(4067.9), 4067.9),
    ("equity", 2, float32(3328.3), float32(3328.3), 3328.3),
    ("universal", 1, float32(3328.3), float32(3328.3), 3328.30005),
    ("universal", 2, float32(3328.3), float32(3328.3), 3328.30005),
    # Within a float32 step (2.4e-4 near 4,000) of the unit is on it; further off is finer than the unit.
    ("commodity", 1, 4067.899999, 4067.899999, 4067.9),
    ("commodity", 1, 4067.8996, 4067.8996, None),
])
def test_a_limit_finer_than_the_price_unit_is_rounded_toward_its_own_side(road, futures_type, direction, price, market,
                                                                          fill):
    def submit(ctx, msg, ind):
        if not run.orders:
            BT["submitOrder"](ctx["engine"], order("2024-01-02 10:00:00", price, 2, direction, 5))
    on = {"onBar": None, "onSnapshot": submit} if road == "snapshots" else {"onBar": submit}
    run = Run(on, futuresType=futures_type, matchingMode=m.Int(2 if road == "bars mode 2" else 1),
              ref=reference(commission=0.0), **(dict(dataType=m.Int(1)) if road == "snapshots" else {}))
    up, down = max(1.1, market * 1.1), min(0.9, market * 0.9)
    if road == "snapshots":
        run.feed(snapshots([("2024-01-02 10:00:00", market, market, market),
                            ("2024-01-02 10:00:03", market, market, market)], limits=(up, down)))
    else:
        run.feed(bars([("2024-01-02 10:00", market, up, down), ("2024-01-02 10:01", market, up, down)]))
    run.end()
    details = run.frame("getTradeDetails")
    fills = details[details.orderStatus == 1][["orderPrice", "tradePrice", "tradeQty"]].values.tolist()
    assert fills == ([] if fill is None else [[price, fill, 2]])
    # The rows and callbacks show the limit the strategy gave.
    assert set(details.orderPrice) == {price}
    assert {o["price"] for o in run.orders} | {t["orderPrice"] for t in run.trades} == {price}
    held = run.call("getPosition", SYM)
    assert py(held["longPosition" if direction == 1 else "shortPosition"]) == (0 if fill is None else 2)
    run.drop()


@pytest.mark.parametrize("queue", [False, True], ids=["own", "with-queue-positions"])
@pytest.mark.parametrize("direction, price, last", [(1, 1.0006, 1.02), (2, 1.0004, 0.98)])
def test_a_rounded_limit_is_listed_open_at_the_price_given(queue, direction, price, last):
    listed = []

    def step(ctx, msg, ind):
        e = ctx["engine"]
        if not listed:
            BT["submitOrder"](e, order("2024-01-02 10:00:00", price, 2, direction, 5))
        listed.append([(py(o["orderId"]), py(o["price"])) for o in BT["backtestGetOpenOrders"](e, "", None, "", queue)])
    run = Run({"onBar": None, "onSnapshot": step}, dataType=m.Int(1), matchingMode=m.Int(1),
              outputQueuePosition=m.Int(1 if queue else 0))
    # The book never reaches the order: it rests all day.
    run.feed(snapshots([("2024-01-02 10:00:00", last, 0.95, 1.05), ("2024-01-02 10:00:03", last, 0.95, 1.05)],
                       limits=(1.1, 0.9)))
    run.end()
    assert listed == [[(1, price)]] * 2
    run.drop()


# ---- JIT mode

JIT_ON_BAR = """def (mutable ctx, msg, ind) {
    t = msg["rb2405"].tradeTime
    c = msg["rb2405"].close
    if (c == 100.0) submitOrder(ctx.engine, ("rb2405", "SHFE", t, 0, 0.0, 0.0, 2, 1, 0))
    if (c == 99.0) submitOrder(ctx.engine, ("rb2405", "SHFE", t, 0, 0.0, 0.0, 2, 3, 0))
    p = getPosition(ctx.engine, "rb2405")
    q = getFuturesTotalPortfolios(ctx.engine)
    ctx.log.append!(string(p.longPosition) + " " + string(p.longPositionAvgPrice) + " " + string(q.margin) + " " +
                    string(q.realizedPnl))
}"""


@pytest.mark.parametrize("mode", [1, 3])
def test_jit_and_interpreted_runs_give_the_same_trades_and_getter_answers(mode):
    BT["initialize"]()
    data = bars([("2024-01-02 09:31", 100.0), ("2024-01-02 09:32", 101.0), ("2024-01-02 09:33", 99.0),
                 ("2024-01-02 09:34", 98.0)])
    results, logs = jit_and_interpreted(Run, data, JIT_ON_BAR, matchingMode=m.Int(mode))
    assert results[0] == results[1]
    assert logs[0] == logs[1]
    assert [r[2:] for r in results[0] if r[-1] == 1] == [[100.0, 2, 1], [99.0, 2, 1]]
    assert logs[0][0] == "2 100 200 -5"


# ---- faults of the text, mended

def test_a_fill_past_the_maintenance_margin_is_booked_whole_before_the_error():
    def on_bar(ctx, msg, ind):
        if not run.trades and not run.orders:
            BT["submitOrder"](ctx["engine"], order("2024-01-02 09:31", 0, 10, 1))
            BT["submitOrder"](ctx["engine"], order("2024-01-02 09:31", 9.5, 1, 1, 5))
    run = Run({"onBar": on_bar}, ref=reference(marginRatio=0.125), cash=10000.0, matchingMode=m.Int(1))
    with pytest.raises(Exception, match=re.escape("[PLUGIN::BACKTEST] Maintainance margin has exceeded.")):
        run.feed(bars([("2024-01-02 09:31", 100.0, 200.0, 5.0), ("2024-01-02 09:32", 9.5, 200.0, 5.0),
                       ("2024-01-02 09:33", 9.5, 200.0, 5.0)]))
    # The limit order's fill reached the position, the trade details and onTrade before the error.
    assert [(t["tradeQty"], t["tradePrice"]) for t in run.trades] == [(10, 100.0), (1, 9.5)]
    assert py(run.call("getPosition", SYM)["longPosition"]) == 11
    assert list(run.frame("getTradeDetails").orderStatus)[-1] == 1
    run.drop()


def test_a_flat_symbol_counts_as_a_position_day_only_when_it_held_or_opened_something():
    on_bar = in_turn(lambda e: BT["submitOrder"](e, order("2024-01-02 09:31", 0, 1, 1)),
                     lambda e: BT["submitOrder"](e, order("2024-01-02 09:32", 0, 1, 3)))
    run = Run({"onBar": on_bar}, ref=reference(commission=0.0))
    run.feed(bars([("2024-01-02 09:31", 100.0), ("2024-01-02 09:32", 101.0), ("2024-01-03 09:31", 101.0),
                   ("2024-01-04 09:31", 101.0)]))
    run.end()
    # Day 1 opened and closed with a gain; days 2 and 3 the symbol is flat and untouched.
    assert list(run.frame("getDailyTotalPortfolios").pnl) == [10.0, 0.0, 0.0]
    assert run.frame("getReturnSummary").dailyWinningRate[0] == 1.0
    assert run.frame("getDailyPosition").empty
    run.drop()


# ---- indicators computed over each appended table

KLINE = {"ma2": "<mavg(close, 2)>", "volume": "<cumsum(volume)>"}
TWO_CONTRACTS = [dict(symbol=s, multiplier=10.0, marginRatio=0.1, tradeUnit=1.0, commission=2.5,
                      deliveryCommissionMode=1) for s in ("rb2405", "hc2405")]
KLINE_PARTS = [[("2024-01-02 09:31", 100.0, 200.0), ("2024-01-02 09:32", 101.0, 202.0)],
               [("2024-01-02 09:33", 104.0, 199.0), ("2024-01-02 09:34", 103.0, 196.0)]]


def kline_values(batch):
    """What each bar step's indicator dictionary holds, {symbol: (ma2, volume)}, over two appended tables."""
    callbacks, opts, seen = kline_subscriber(KLINE, batch)
    run = Run(callbacks, ref=reference(TWO_CONTRACTS), **opts)
    for part in KLINE_PARTS:
        frames = [bars([(t, price)], symbol).to_pandas() for t, a, b in part
                  for symbol, price in (("rb2405", a), ("hc2405", b))]
        run.feed(m.Table.from_pandas(pd.concat(frames, ignore_index=True), types={"tradingDay": "DATE"}))
    run.end()
    run.drop()
    return seen


def test_kline_indicators_over_each_table_equal_the_stream_engines():
    stream = kline_values(False)
    assert kline_values(True) == stream
    assert stream[2] == {"rb2405": (102.5, 3000), "hc2405": (200.5, 3000)}


# ---- order entry: the short call (engine, tuple[, label]) and the general one agree

@pytest.mark.parametrize("fields", [
    ("2024-01-02 09:31", 0, 3, 1, 0),       # a market buy to open
    ("2024-01-02 09:31", 100.0, 2, 2, 5),   # a limit sell to open
    ("2024-01-02 09:31", 100.0, 0, 1, 5),   # refused: no quantity
    ("2024-01-02 09:31", -1.0, 1, 1, 5),    # refused: a negative price
])
@pytest.mark.parametrize("mode", [1, 3])
def test_both_order_roads_give_the_same_futures_orders(fields, mode):
    def outcome(general):
        seen = {}

        def submit(engine):
            msg = order(*fields)
            try:
                ids = BT["submitOrder"](engine, msg, "L", m.Int(0)) if general else BT["submitOrder"](engine, msg, "L")
                seen["ids"] = ids.to_list()
            except Exception as e:  # noqa: BLE001 - the text is compared across both roads
                seen["error"] = str(e)
        on_bar, _ = once(submit)
        run = Run({"onBar": on_bar}, matchingMode=m.Int(mode))
        run.feed(bars([("2024-01-02 09:31", 100.0), ("2024-01-02 09:32", 100.0)]))
        run.end()
        details = run.frame("getTradeDetails")
        cash = py(run.call("getAvailableCash"))
        result = (seen, run.orders, run.trades, cash)
        run.drop()
        return details, result

    direct, direct_rest = outcome(False)
    general, general_rest = outcome(True)
    assert direct.equals(general)
    assert direct_rest == general_rest


# ---- open orders as a compiled strategy reads them

JIT_OPEN_ORDERS = """def (mutable ctx, msg, ind) {
    if (size(ctx.log) == 1) submitOrder(ctx.engine, ("rb2405", "SHFE", TIME, 5, 95.0, 0.0, 2, 1, 0), "resting")
    o = backtestGetOpenOrders(ctx.engine, "", NULL, "", QUEUE)
    line = typestr(o) + " " + string(size(o))
    for (x in o) line = line + " " + string(x.orderId) + " " + x.symbol + " " + string(x.openQty) + " " + x.label
    ctx.log.append!(line)
}"""


@pytest.mark.parametrize("data_type, queue", [(3, False), (1, False), (1, True)])
def test_a_compiled_strategy_reads_its_open_orders_as_objects(data_type, queue):
    """Each resting order an object with the open-order columns (with queue positions, the simulator's)."""
    BT["initialize"]()
    snap = data_type == 1
    script = (JIT_OPEN_ORDERS.replace("TIME", "msg.timestamp" if snap else 'msg["rb2405"].tradeTime')
              .replace("QUEUE", "true" if queue else "false"))
    callbacks = {"onBar": None, "onSnapshot": m.FunctionDef(script)} if snap else {"onBar": m.FunctionDef(script)}
    extra = dict(outputQueuePosition=m.Int(1)) if snap else {}
    run = Run({**callbacks, "onOrder": None, "onTrade": None}, jit=True, context={"log": [""]},
              dataType=m.Int(data_type), matchingMode=m.Int(1), **extra)
    run.feed(snapshots([("2024-01-02 10:00:00", 100.0, 99.5, 100.5), ("2024-01-02 10:00:03", 99.5, 98.5, 99.0)])
             if snap else bars([("2024-01-02 09:31", 100.0), ("2024-01-02 09:32", 101.0)]))
    run.end()
    assert context_log(run.engine) == ["ANY VECTOR 1 1 rb2405 2 resting"] * 2
    run.drop()


@pytest.mark.parametrize("second_buy, turnover", [("afterTrading", 0.0), ("next day", 1.0)])
def test_the_days_turnover_counts_what_afterTrading_bought_as_held_that_day(second_buy, turnover):
    """rb2405 is bought on the first day; hc2405 in that day's afterTrading, or at the next day's first bar.
    Bought in afterTrading it is held at the first day's end, so nothing is new on the second day."""
    days = ["2024-01-02", "2024-01-03"]
    done = set()

    def on_bar(ctx, msg, ind):
        t = pd.Timestamp(py(ctx["tradeTime"]))
        stamp = t.strftime("%Y-%m-%d %H:%M")
        if "first" not in done:
            done.add("first")
            BT["submitOrder"](ctx["engine"], order(stamp, 100.0, 1, 1, order_type=5))
        elif second_buy == "next day" and str(t.date()) == days[1] and "second" not in done:
            done.add("second")
            BT["submitOrder"](ctx["engine"], order(stamp, 100.0, 1, 1, order_type=5, symbol=OTHER))

    def after_trading(ctx):
        if second_buy == "afterTrading" and "second" not in done:
            done.add("second")
            BT["submitOrder"](ctx["engine"], order(f"{days[0]} 15:00", 100.0, 1, 1, order_type=5, symbol=OTHER))

    run = Run({"onBar": on_bar, "afterTrading": after_trading}, ref=reference(TWO_CONTRACTS))
    rows = [(f"{day} {minute}", 100.0) for day in days for minute in ("09:31", "09:32")]
    data = pd.concat([bars(rows).to_pandas(), bars(rows, symbol=OTHER).to_pandas()]).sort_values("tradeTime", kind="stable")
    run.feed(m.Table.from_pandas(data.reset_index(drop=True), types={"tradingDay": "DATE"}))
    run.end()
    held = run.frame("getDailyPosition")
    summary = run.frame("getReturnSummary")
    run.drop()
    assert sorted(held[held.tradeDate == pd.Timestamp(days[1])].symbol) == sorted([SYM, OTHER])
    assert summary["turnoverRate"][0] == pytest.approx(turnover)


def uneven_levels(bid_prices, bid_qtys, offer_prices, offer_qtys):
    """Two snapshots; the first one's levels as given."""
    frame = snapshots([("2024-01-02 10:00:00", 100.0, 99.5, 100.5), ("2024-01-02 10:00:03", 99.5, 98.5, 99.0)]).to_pandas()
    for col, first in (("bidPrice", bid_prices), ("bidQty", bid_qtys), ("offerPrice", offer_prices),
                       ("offerQty", offer_qtys)):
        frame[col] = pd.Series([first] + [list(v) for v in frame[col][1:]], dtype=object)
    return m.Table.from_pandas(frame, types=SNAP_TYPES)


@pytest.mark.parametrize("mode, levels, message", [
    (1, ([99.5, 99.4], [1, 2, 3], [100.5], [1]), "the size of bid price and bid qty must be equal"),
    (1, ([99.5, 99.4], [1], [100.5, 100.6], [1]), "the size of bid price and bid qty must be equal"),
    (1, ([99.5], [1], [100.5, 100.6], [1]), "the size of offer price and offer qty must be equal"),
    (1, ([99.5, 99.4], [1, 2], [100.5], [1]), None),
    # Filled at once: the levels go nowhere.
    (3, ([99.5, 99.4], [1, 2, 3], [100.5], [1]), None),
])
def test_snapshot_levels_of_unequal_price_and_quantity_counts_end_the_run(mode, levels, message):
    run = Run({"onBar": None, "onSnapshot": lambda ctx, msg, ind: None}, dataType=m.Int(1), matchingMode=m.Int(mode))
    if message is None:
        run.feed(uneven_levels(*levels))
    else:
        with pytest.raises(Exception, match=re.escape("[PLUGIN::BACKTEST] " + message)):
            run.feed(uneven_levels(*levels))
    status = m.Session().exec("getBacktestEngineStat(e)", {"e": run.engine}).to_pandas()["status"][0]
    assert status == ("OK" if message is None else "FATAL")
    run.drop()


@pytest.mark.parametrize("rows, high", [
    # The spike at 09:30:30 sits between two samples: the first row sets the minute, the next sample is
    # at the first row after 09:31:00.000.
    ([("09:30:00.000", 100.0), ("09:30:30.000", 200.0), ("09:30:59.999", 100.0), ("09:31:00.000", 100.0),
      ("09:31:00.001", 100.0)], 100.0),
    # A sample reads the prices of the steps before its row: the price of 09:31:00.001 at 09:32:00.001.
    ([("09:30:00.000", 100.0), ("09:31:00.001", 200.0), ("09:32:00.001", 100.0)], 200.0),
    # No row after the first minute: never sampled.
    ([("09:30:00.000", 100.0), ("09:30:30.000", 200.0), ("09:31:00.000", 100.0)], None),
])
def test_snapshot_data_samples_the_margin_ratio_at_the_first_row_after_each_minute(rows, high):
    bought = []

    def buy(ctx, msg, ind):
        if not bought:
            bought.append(BT["submitOrder"](ctx["engine"], order(str(py(msg["timestamp"])), 100.0, 1, 1,
                                                                   order_type=5)))

    run = Run({"onBar": None, "onSnapshot": buy}, dataType=m.Int(1), matchingMode=m.Int(3))
    run.feed(snapshots([(f"2024-01-02 {t}", p, p - 0.5, p + 0.5) for t, p in rows]))
    equity_at = lambda price: 1e6 - 2.5 + (price - 100.0) * 10  # one lot, multiplier 10, fee 2.5
    ratio = py(run.call("getReturnSummary").to_pandas().maxMarginRatio[0])
    assert ratio == (0.0 if high is None else pytest.approx(high * 10 * 0.1 / equity_at(high)))
    run.drop()


# ---- a row without a price

def rows_frame(rows, snapshot):
    """rows: (symbol, time, price); bars or snapshots (levels half a point around the price) in one table, with
    price limits that never bind."""
    parts = [(snapshots([(t, p, p - 0.5, p + 0.5)], symbol=s) if snapshot else bars([(t, p)], symbol=s)).to_pandas()
             for s, t, p in rows]
    frame = pd.concat(parts, ignore_index=True)
    frame["upLimitPrice"], frame["downLimitPrice"] = 1e6, 0.0
    return frame, (SNAP_TYPES if snapshot else {"tradingDay": "DATE"})


PRICE_COLUMNS = {False: ["open", "low", "high", "close"], True: ["lastPrice", "highPrice", "lowPrice"]}


def long_and_short_days(gap_at):
    """Long 3 SYM at 100 and short 2 OTHER at 50 from 01-02 (ordered at 09:30, filled by 09:31); on 01-03 a step at 09:32 whose rows lose their
    price (`gap_at` "mid-day": a step at 09:33 follows that day; "day end": it is the day's last); 01-04 at
    102 and 52."""
    rows = [(SYM, "2024-01-02 09:30", 100.0), (OTHER, "2024-01-02 09:30", 50.0)]
    for day, a, b in (("2024-01-02", 100.0, 50.0), ("2024-01-03", 100.0, 50.0), ("2024-01-04", 102.0, 52.0)):
        rows += [(SYM, f"{day} 09:31", a), (OTHER, f"{day} 09:31", b)]
        if day == "2024-01-03":
            # Their prices go missing; the book levels around them stay valid for the simulator.
            rows += [(SYM, f"{day} 09:32", a), (OTHER, f"{day} 09:32", b)]
            if gap_at == "mid-day":
                rows += [(SYM, f"{day} 09:33", 101.0), (OTHER, f"{day} 09:33", 51.0)]
    return rows


def with_gap(frame, columns, missing):
    """`frame` with its 09:32 rows' `columns` set to `missing` (NaN, pd.NA or 0), or those rows left out when
    `missing` is None."""
    gap = frame[frame.columns[2]].dt.strftime("%H:%M") == "09:32"
    if missing is None:
        return frame[~gap].reset_index(drop=True)
    for col in columns:
        frame[col] = frame[col].astype("Float64" if missing is pd.NA else "float64")
        frame.loc[gap, col] = missing
    return frame


def run_long_and_short(rows, snapshot, mode, missing=None):
    """The run of long_and_short_days' rows; `missing` (NaN or None) in every price column of the 09:32 rows,
    or those rows left out when it is not given. Gives the day rows, the position rows and the cash the
    strategy saw at each step."""
    frame, types = rows_frame(rows, snapshot)
    frame = with_gap(frame, PRICE_COLUMNS[snapshot], missing)
    seen = {}

    def step(ctx, msg, ind):
        e = ctx["engine"]
        if not seen:
            BT["submitOrder"](e, order("2024-01-02 09:30", 100.0, 3, 1, 5))
            BT["submitOrder"](e, order("2024-01-02 09:30", 50.0, 2, 2, 5, symbol=OTHER))
        seen[str(py(ctx["tradeTime"]))] = py(BT["getAvailableCash"](e))

    ref = reference([dict(symbol=s, multiplier=10.0, marginRatio=0.1, tradeUnit=1.0, commission=0.0,
                          deliveryCommissionMode=1) for s in (SYM, OTHER)])
    run = Run({"onBar": None if snapshot else step, "onSnapshot": step if snapshot else None}, ref=ref,
              dataType=m.Int(1 if snapshot else 3), matchingMode=m.Int(mode))
    run.feed(m.Table.from_pandas(frame, types=types))
    run.end()
    got = run.frame("getDailyTotalPortfolios"), run.frame("getDailyPosition"), seen
    run.drop()
    return got


@pytest.mark.parametrize("gap_at", ["mid-day", "day end"])
@pytest.mark.parametrize("missing", [np.nan, pd.NA, 0.0], ids=["NaN", "null", "zero"])
@pytest.mark.parametrize("snapshot, mode", [(False, 3), (False, 1), (True, 3), (True, 1)],
                         ids=["bars", "bars-sim", "snapshots", "snapshots-sim"])
def test_a_row_without_a_price_keeps_the_last_valid_one(gap_at, missing, snapshot, mode):
    # Such a row valued the positions at 0: floating -2,000 and margin 0, then +2,020 the next day.
    rows = long_and_short_days(gap_at)
    daily, positions, seen = run_long_and_short(rows, snapshot, mode, missing)
    clean_daily, clean_positions, clean_seen = run_long_and_short(rows, snapshot, mode)
    # The same days as without the rows: positions, cash and every figure.
    pd.testing.assert_frame_equal(daily, clean_daily)
    pd.testing.assert_frame_equal(positions, clean_positions)
    gap_step = [t for t in seen if t.endswith("09:32:00")]
    assert len(gap_step) == 1 and seen[gap_step[0]] == seen[max(t for t in seen if t < gap_step[0])]
    assert {t: v for t, v in seen.items() if t not in gap_step} == clean_seen
    day = daily.set_index(daily.tradeDate.dt.strftime("%m-%d"))
    margin, floating = (3 * 101 + 2 * 51, 30 - 20) if gap_at == "mid-day" else (400, 0)
    assert (day.margin["01-03"], day.floatingPnl["01-03"]) == pytest.approx((margin, floating))
    assert (day.margin["01-04"], day.floatingPnl["01-04"]) == pytest.approx((3 * 102 + 2 * 52, 60 - 40))


def test_a_symbol_whose_rows_never_had_a_price_has_no_last_price():
    errors = []

    def on_bar(ctx, msg, ind):
        try:
            BT["submitOrder"](ctx["engine"], order("2024-01-02 09:31", 0, 1, 1))
        except Exception as e:  # noqa: BLE001 - the text is what the test reads
            errors.append(str(e))
    run = Run({"onBar": on_bar})
    frame = bars([("2024-01-02 09:31", 100.0)]).to_pandas()
    frame[["open", "low", "high", "close"]] = np.nan
    run.feed(m.Table.from_pandas(frame, types={"tradingDay": "DATE"}))
    run.end()
    assert errors == [f"[PLUGIN::BACKTEST] Market data for symbol {SYM} has not been received yet, and its last "
                      "price is unavailable."]
    assert run.frame("getDailyTotalPortfolios").cash.tolist() == [1e6]
    run.drop()
