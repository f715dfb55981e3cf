"""The futures engine from Python: contracts of the security reference, orders with margin and fees
under both commission modes, fills at once (matching mode 3) and through the simulator (mode 1),
the maintenance-margin refusal, portfolio rows valued at the last price and the return summary."""
import datetime as dt
import re

import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m
from backtest_helpers import BT, assert_refused_leaving_no_engine, config_from, engine_namer, py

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
    return (symbol, pd.Timestamp(time), m.Int(order_type), float(price), qty, m.Int(direction))


names = engine_namer("bt_futures")


class Run:
    def __init__(self, callbacks=None, ref=None, jit=False, **cfg):
        self.orders, self.trades = [], []
        fns = {"onBar": lambda ctx, msg, ind: None,
               "onOrder": lambda ctx, o: self.orders.append({py(k): py(v) for k, v in o.items()}),
               "onTrade": lambda ctx, t: self.trades.append({py(k): py(v) for k, v in t.items()})}
        fns.update(callbacks or {})
        fns = {k: m.FunctionDef(v) for k, v in fns.items() if v is not None}
        self.engine = BT["createBacktester"](next(names), config(**cfg), fns, jit,
                                             reference() if ref is None else ref)

    def feed(self, data):
        BT["appendQuotationMsg"](self.engine, data)

    def end(self):
        BT["appendEndMarker"](self.engine)

    def call(self, fn, *args):
        return BT[fn](self.engine, *args)

    def frame(self, fn, *args):
        return self.call(fn, *args).to_pandas()

    def drop(self):
        BT["dropBacktestEngine"](self.engine)


def once(action):
    """An onBar that runs action(engine) at its first bar only."""
    state = {"done": False, "result": None}

    def on_bar(ctx, msg, ind):
        if not state["done"]:
            state["done"] = True
            state["result"] = action(ctx["engine"])
    return on_bar, state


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


def test_a_bad_commission_mode_loads_and_the_first_order_of_the_symbol_raises():
    errors = []

    def submit(engine):
        try:
            BT["submitOrder"](engine, order("2024-01-02 09:31", 100, 1, 1))
        except Exception as e:
            errors.append(str(e))
    on_bar, _ = once(submit)
    run = Run({"onBar": on_bar}, ref=reference(deliveryCommissionMode=3))
    run.feed(bars([("2024-01-02 09:31", 100.0)]))
    run.end()
    assert errors == ["[PLUGIN::BACKTEST] Invalid deliveryCommissionMode, should be 1 or 2."]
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
