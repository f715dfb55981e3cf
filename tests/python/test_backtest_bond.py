"""The bond engine from Python: creation refusals, interbank daily bars filled at once (matching mode 3)
with the position's analytics against the host's bond functions, interbank snapshots matched by the
bond matcher with the open-order list, exchange-bond offers built into snapshots, and the day end."""
import datetime as dt
import re

import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m
from backtest_helpers import (float32, BT, BacktestRun, assert_refused_leaving_no_engine, config_from, context_log,
                              engine_namer, py)

P = "[PLUGIN::BACKTEST] "
SYM = "240001.IB"
names = engine_namer("bt_bond")


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


def d(text):
    return dt.date.fromisoformat(text)


def reference(rows=None):
    """rows: (symbol, couponRate in percent, frequency, valueDate, maturityDate)."""
    rows = rows or [(SYM, 3.0, 1, "2024-01-01", "2029-01-01")]
    frame = pd.DataFrame({"symbol": pd.Series([r[0] for r in rows], dtype=object),
                          "couponRate": [float(r[1]) for r in rows],
                          "frequency": np.array([r[2] for r in rows], dtype=np.int32),
                          "valueDate": pd.to_datetime([r[3] for r in rows]),
                          "maturityDate": pd.to_datetime([r[4] for r in rows])})
    return m.Table.from_pandas(frame, types={"valueDate": "DATE", "maturityDate": "DATE"})


def config(**over):
    return config_from({"startDate": d("2024-01-01"), "endDate": d("2028-12-31"), "strategyGroup": "CFETSBond",
                        "cash": 1e6, "dataType": m.Int(4), "matchingMode": m.Int(3), "commission": 0.0002,
                        "outputOrderInfo": True}, over)


def bars(rows):
    """rows: (day, symbol, tradeClean, yield); dirty and accrued are not what the engine values with."""
    n = len(rows)
    frame = pd.DataFrame({
        "symbol": pd.Series([r[1] for r in rows], dtype=object),
        "symbolName": pd.Series(["bond"] * n, dtype=object),
        "tradeDate": pd.to_datetime([r[0] for r in rows]).astype("datetime64[ms]"),
        "tradeClean": [float(r[2]) for r in rows], "tradeDirty": [float(r[2]) + 1 for r in rows],
        "tradeAccruedInterest": [1.0] * n, "yield": [float(r[3]) for r in rows], "tradeVolume": [1e6] * n})
    return m.Table.from_pandas(frame)


def bond_order(time, direction, price, qty, order_type=1, symbol=SYM, channel="", settl=0):
    bid = (float(price), qty) if direction in (1, 3) else (0.0, 0)
    ask = (float(price), qty) if direction in (2, 3) else (0.0, 0)
    return (symbol, pd.Timestamp(time), m.Int(order_type), m.Int(settl), bid[0], bid[1], ask[0], ask[1],
            m.Int(direction), 0, channel)


def plain(v):
    """Python values of an engine value; vectors as lists."""
    return v.to_list() if isinstance(v, m.Vector) else py(v)


def as_dict(v):
    return {py(k): plain(x) for k, x in v.items()}


class Run(BacktestRun):
    """Keeps what onOrder and onTrade see, with vectors as lists."""
    config = config
    names = names
    reference = reference

    def __init__(self, callbacks=None, **kw):
        self.orders, self.trades = [], []
        super().__init__({"onBar": lambda ctx, msg, ind: None,
                          "onOrder": lambda ctx, o: self.orders.append(as_dict(o)),
                          "onTrade": lambda ctx, t: self.trades.append(as_dict(t)), **(callbacks or {})}, **kw)


def per_day(actions):
    """An onBar that runs actions[k](engine) at the k-th bar step."""
    state = {"k": 0}

    def on_bar(ctx, msg, ind):
        k = state["k"]
        state["k"] += 1
        if k < len(actions) and actions[k] is not None:
            actions[k](ctx["engine"])
    return on_bar


# ---- creation

@pytest.mark.parametrize("over, message", [
    (dict(outputQueuePosition=m.Int(1), dataType=m.Int(2), matchingMode=m.Int(1)),
     "Invalid config: not support outputQueuePosition in bond backtest."),
    (dict(dataType=m.Int(1), matchingMode=m.Int(1)), "bond backtest engine only support data type 2, 3 and 4."),
    (dict(strategyGroup="XSHGBond", dataType=m.Int(3)),
     "only support cfets bond type backtest in data type 3 and 4."),
    (dict(dataType=m.Int(4), matchingMode=m.Int(1)), "Matching mode should be 3 in data type 3 and 4."),
    (dict(strategyGroup="XSHGBond", dataType=m.Int(2), matchingMode=m.Int(3)),
     "only support matching mode 3 in cfets bond type backtest."),
    (dict(dataType=m.Int(2), matchingMode=m.Int(1), callbackForSnapshot=m.Int(1), frequency=m.Int(60000)),
     "Bond and margin backtest don't support callbackForSnapshot value 1 and 2 yet."),
    (dict(dataType=m.Int(2), matchingMode=m.Int(1), isBacktestMode=False, enableIndicatorOptimize=True),
     "Can't enable indicator optimize when isBacktestMode is false."),
    (dict(strategyGroup="XSHGBond", dataType=m.Int(2), matchingMode=m.Int(1), enableIndicatorOptimize=True),
     "Can't enable indicator optimize in cffex bond backtest."),
])
def test_creation_refusals(over, message):
    assert_refused_leaving_no_engine(lambda: Run({"onSnapshot": lambda c, s, i: None}, **over), P + message)


def test_an_exchange_bond_engine_needs_create_backtester():
    cfg = config(strategyGroup="XSHGBond", dataType=m.Int(2), matchingMode=m.Int(1))
    snap = m.FunctionDef(lambda c, s, i: None)
    nothing, pair = m.FunctionDef(lambda ctx: None), m.FunctionDef(lambda ctx, x: None)
    assert_refused_leaving_no_engine(
        lambda: BT["createBacktestEngine"]("bt_bond_old", cfg, reference(), nothing, nothing, None, snap, pair,
                                           pair, nothing, nothing),
        P + "Must use createBacktester to craete a XSHGBond backtest engine.")


def test_a_reference_without_a_column_is_refused():
    frame = pd.DataFrame({"symbol": pd.Series([SYM], dtype=object), "couponRate": [3.0]})
    assert_refused_leaving_no_engine(lambda: Run(ref=m.Table.from_pandas(frame)),
                                     P + "Invalid security info: can't get column frequency.")


def test_the_end_date_ends_at_eight_in_the_evening():
    closes = []
    run = Run({"onBar": lambda ctx, msg, ind: closes.extend(py(v["tradeClean"]) for _, v in msg.items())},
              endDate=d("2024-01-02"))
    run.feed(bars([("2024-01-02 19:59:59.999", SYM, 100.0, 2.0), ("2024-01-02 20:00:00.000", SYM, 101.0, 2.0),
                   ("2024-01-02 20:00:00.001", SYM, 102.0, 2.0), ("2024-01-03 09:00:00.000", SYM, 103.0, 2.0)]))
    run.end()
    assert closes == [100.0, 101.0]
    run.drop()


# ---- interbank daily bars, matching mode 3

def host(name, yield_, settlement):
    """The host's bond function of the default bond settled on `settlement`."""
    return py(getattr(m, "_" + name)(d(settlement), d("2029-01-01"), 0.03, yield_, m.Int(1)))


def test_a_buy_and_a_sale_at_once_book_cash_fees_and_the_positions_analytics():
    seen = {}

    def buy(e):
        BT["submitOrder"](e, bond_order("2024-04-10", 1, 101.0, 100))
        seen["cash1"] = py(BT["getAvailableCash"](e))
        seen["position"] = as_dict(BT["getPosition"](e, SYM))

    def sell(e):
        before = py(BT["getAvailableCash"](e))
        BT["submitOrder"](e, bond_order("2024-04-11", 2, 101.5, 40))
        seen["rise"] = py(BT["getAvailableCash"](e)) - before
        seen["after"] = as_dict(BT["getPosition"](e, SYM))

    run = Run({"onBar": per_day([buy, sell])})
    run.feed(bars([("2024-04-10", SYM, 101.0, 0.028), ("2024-04-11", SYM, 101.5, 0.028)]))
    run.end()
    assert seen["cash1"] == pytest.approx(1e6 - 10102.02, abs=1e-9)
    assert [t["totalFee"] for t in run.trades] == pytest.approx([2.02, 40 * 101.5 * 0.0002])
    assert [o["status"] for o in run.orders] == [4, 1, 4, 1]
    p = seen["position"]
    assert (p["longPosition"], p["lastPrice"], p["lastDayLongPosition"]) == (100, 101.0, 0)
    assert p["yield"] == pytest.approx(2.8)
    assert p["accruedInterest"] == pytest.approx(100 * 0.03 / 365 * 100, abs=1e-12)
    assert p["accruedInterest"] == pytest.approx(0.82191780, abs=1e-8)
    # Priced on the trading day: the full price is that day's dirty price.
    full, duration = host("bondDirtyPrice", 0.028, "2024-04-10"), host("bondDuration", 0.028, "2024-04-10")
    assert p["fullBondPrice"] == pytest.approx(full, rel=1e-14)
    assert p["duration"] == pytest.approx(duration, rel=1e-14)
    assert p["convexity"] == pytest.approx(host("bondConvexity", 0.028, "2024-04-10"), rel=1e-14)
    assert p["DV01"] == pytest.approx(full * duration / 1.028 * 0.0001, rel=1e-12)
    assert p["totalValue"] == pytest.approx(100 * 101.0)
    assert seen["rise"] == pytest.approx(4059.188, abs=1e-9)
    a = seen["after"]
    assert (a["longPosition"], a["lastDayLongPosition"]) == (60, 100)
    assert a["realizedProfit"] == pytest.approx(20.0, abs=1e-12)
    daily = run.call("getDailyPosition").to_pandas()
    assert list(daily["longPosition"]) == [100, 60]
    portfolios = run.call("getDailyTotalPortfolios").to_pandas()
    assert list(portfolios.columns) == ["tradeDate", "cash", "totalMarketValue", "totalEquity", "netValue",
                                        "totalReturn", "ratio", "pnl", "totalProfit"]
    assert portfolios["cash"].iloc[-1] == pytest.approx(1e6 - 10102.02 + 4059.188)
    assert portfolios["totalMarketValue"].iloc[-1] == pytest.approx(60 * 101.5)
    assert portfolios["totalProfit"].iloc[-1] == pytest.approx(20.0)
    summary = run.call("getReturnSummary").to_pandas()
    assert list(summary.columns)[-3:] == ["benchmarkReturn", "turnoverRate", "dailyWinningRate"]
    run.drop()


PROFIT_ON_BAR = """def (mutable ctx, msg, ind) {
    s = "240001.IB"
    if (ctx.tradeDate == 2024.04.10) submitOrder(ctx.engine, (s, ctx.tradeTime, 1, 0, 101.0, 100, 0.0, 0, 1, 0, ""))
    if (ctx.tradeDate == 2024.04.11) submitOrder(ctx.engine, (s, ctx.tradeTime, 1, 0, 0.0, 0, 101.5, 40, 2, 0, ""))
    p = getPosition(ctx.engine, s)
    ctx.log.append!(string(p.floatingProfit) + " " + string(p.realizedProfit))
}"""


@pytest.mark.parametrize("jit", [False, True])
def test_profits_are_money_like_cash_and_equity(jit):
    # Buy 100 at 101, sell 40 at 101.5, then the price is 102: 20 realized, 60 x 1 floating.
    engine = BT["createBacktester"](next(names), config(context={"log": [""]}), {"onBar": m.FunctionDef(PROFIT_ON_BAR)},
                                    jit, reference())
    BT["appendQuotationMsg"](engine, bars([("2024-04-10", SYM, 101.0, 0.028), ("2024-04-11", SYM, 101.5, 0.028),
                                           ("2024-04-12", SYM, 102.0, 0.028)]))
    BT["appendEndMarker"](engine)
    assert context_log(engine) == ["0 0", "30 20", "60 20"]
    portfolios = BT["getDailyTotalPortfolios"](engine).to_pandas()
    assert portfolios["totalProfit"].tolist() == [0.0, 20.0, 20.0]
    # What the equity gained, fees added back, is what the two profits say.
    fees = 100 * 101.0 * 0.0002 + 40 * 101.5 * 0.0002
    assert portfolios["totalEquity"].iloc[-1] - 1e6 + fees == pytest.approx(60 + 20, abs=1e-9)
    position = BT["getPosition"](engine).to_pandas()
    assert (position["floatingProfit"][0], position["realizedProfit"][0]) == (60.0, 20.0)
    BT["dropBacktestEngine"](engine)


@pytest.mark.parametrize("order, reason", [
    (bond_order("2024-04-10", 1, 101.0, 100000), "Insufficient available cash. (Available cash: 1000000.000000)"),
    (bond_order("2024-04-10", 2, 101.0, 10), "Insufficient position to close. (Order quantity: 10, closable "
                                              "position: 0)"),
    ((SYM, pd.Timestamp("2024-04-10"), m.Int(1), m.Int(0), 101.0, 10, 1.0, 0, m.Int(1), 0, ""),
     "AskPrice and askQty must be zero when order direction is 1."),
])
def test_refused_orders_report_their_reason(order, reason):
    run = Run({"onBar": per_day([lambda e: BT["submitOrder"](e, order)])})
    run.feed(bars([("2024-04-10", SYM, 101.0, 0.028)]))
    run.end()
    assert [o["status"] for o in run.orders] == [-1]
    details = run.call("getTradeDetails").to_pandas()
    assert list(details["orderInfo"]) == [reason]
    assert py(run.call("getAvailableCash")) == 1e6
    run.drop()


BOUND = "row 0 of the user orders: price must lie in [0, 10000000000], but it is "
NAN = float("nan")


def figures(e):
    """What an order may change: available cash, the position (NaN as text), trade rows, open orders."""
    position = {k: "NaN" if isinstance(v, float) and v != v else v for k, v in as_dict(BT["getPosition"](e, SYM)).items()}
    return (py(BT["getAvailableCash"](e)), position, len(BT["getTradeDetails"](e).to_pandas()),
            len(list(BT["backtestGetOpenOrders"](e))))


def submit_once(seen, order):
    """A callback body that submits `order` once, recording the figures before and after and the error text
    (None when it was taken) in `seen`."""
    def submit(e):
        if "error" in seen:
            return
        seen["before"] = figures(e)
        try:
            BT["submitOrder"](e, order)
            seen["error"] = None
        except Exception as ex:
            seen["error"] = str(ex)
        seen["after"] = figures(e)
    return submit


# (direction, price, quantity, order type); a NaN price reaches the engine as the null price.
@pytest.mark.parametrize("order, message", [
    ((2, 0.0, -100, 3), P + "Bid or ask qty can't less than 0."),
    ((1, 0.0, -1, 3), P + "Bid or ask qty can't less than 0."),
    ((2, 100.0, -1, 1), P + "Bid or ask qty can't less than 0."),
    ((1, -1.0, 100, 1), P + "Bid or ask price can't less than 0."),
    ((2, -0.5, 40, 1), P + "Bid or ask price can't less than 0."),
    ((1, NAN, 100, 1), BOUND + "NaN."),
    ((2, NAN, 40, 1), BOUND + "NaN."),
    ((2, NAN, 40, 7), BOUND + "NaN."),
    ((1, 0.0, 2 ** 62, 1), P + "Order qty can't be greater than 1099511627776."),
    ((2, 0.0, 2 ** 40 + 1, 3), P + "Order qty can't be greater than 1099511627776."),
    ((1, 1e18, 1, 1), BOUND + "1e+18."),
    ((2, 1e18, 40, 1), BOUND + "1e+18."),
    ((2, 20000000000.5, 40, 3), BOUND + "20000000000.5."),
    ((1, 100.0, 1, 2), P + "Only support 1,3,4,5,7,8 order type in bond backtest."),
    ((2, 100.0, 1, 6), P + "Only support 1,3,4,5,7,8 order type in bond backtest."),
])
@pytest.mark.parametrize("mode", [3, 1])
def test_a_refused_order_changes_no_figure(mode, order, message):
    """Refused at intake, in every mode, before anything is reserved, booked or sent to the matcher."""
    direction, price, qty, kind = order
    seen = {}
    submit = submit_once(seen, bond_order("2024-04-10 10:00:00", direction, price, qty, order_type=kind))
    if mode == 3:
        run = Run({"onBar": lambda ctx, msg, ind: submit(ctx["engine"])})
        data = bars([("2024-04-10", SYM, 100.0, 0.028)])
    else:
        run = Run({"onBar": None, "onSnapshot": lambda ctx, msg, ind: submit(ctx["engine"])}, dataType=m.Int(2),
                  matchingMode=m.Int(1))
        data = snapshots([("2024-04-10 10:00:00", 100.0, 100.5)])
    # 100 held, so a sale is refused for its own fields and not for want of a position.
    run.call("setPosition", SYM, 100, 100.0, 100.0)
    run.feed(data)
    run.end()
    assert seen["error"] == message
    assert seen["after"] == seen["before"]
    assert seen["before"][1]["longPosition"] == 100
    run.drop()


OTHER = "240002.IB"


def with_rate(symbol, rate):
    """The default bond and OTHER, `symbol` with the coupon rate `rate` (NaN: a null)."""
    return reference([(s, rate if s == symbol else 3.0, 1, "2024-01-01", "2029-01-01") for s in (SYM, OTHER)])


@pytest.mark.parametrize("rate", [NAN, float("inf"), float("-inf")])
@pytest.mark.parametrize("mode", [3, 1])
def test_a_bond_without_a_coupon_rate_is_refused_when_traded_and_nothing_moves(mode, rate):
    # Its position accrued and valued with the hole: an accrued interest of -4.9e307, a null full price.
    message = P + "Invalid security reference data: couponRate of " + SYM + " is NULL."
    seen = {}
    submit = submit_once(seen, bond_order("2024-04-10 10:00:00", 1, 100.5, 100))
    callbacks = {"onBar": lambda ctx, msg, ind: submit(ctx["engine"])}
    if mode == 1:
        callbacks = {"onBar": None, "onSnapshot": callbacks["onBar"]}
    run = Run(callbacks, ref=with_rate(SYM, rate), **({} if mode == 3 else dict(dataType=m.Int(2),
                                                                                 matchingMode=m.Int(1))))
    with pytest.raises(Exception, match=re.escape(message)):
        run.call("setPosition", SYM, 100, 100.0, 100.0)
    run.feed(bars([("2024-04-10", SYM, 100.0, 0.028)]) if mode == 3
             else snapshots([("2024-04-10 10:00:00", 100.0, 100.5), ("2024-04-10 10:01:00", 100.0, 100.1)]))
    run.end()
    assert seen["error"] == message
    assert seen["after"] == seen["before"] == (1e6, {}, 0, 0)
    assert run.orders == []
    assert list(run.call("getDailyTotalPortfolios").to_pandas()["cash"]) == [1e6]
    run.drop()
    live = Run(ref=with_rate(SYM, rate), isBacktestMode=False)
    with pytest.raises(Exception, match=re.escape(message)):
        live.call("updatePosition", SYM, 100, 101.0)
    assert py(live.call("getAvailableCash")) == 1e6
    live.drop()


def test_a_bond_without_a_coupon_rate_loads_and_changes_nothing_when_it_is_not_traded():
    def position(other_rate):
        seen = []
        run = Run({"onBar": per_day([lambda e: BT["submitOrder"](e, bond_order("2024-04-10", 1, 101.0, 100)),
                                     lambda e: seen.append(as_dict(BT["getPosition"](e, SYM)))])},
                  ref=with_rate(OTHER, other_rate))
        run.feed(bars([("2024-04-10", SYM, 101.0, 0.028), ("2024-04-11", SYM, 101.0, 0.028)]))
        run.end()
        assert [o["status"] for o in run.orders] == [4, 1]
        run.drop()
        return seen[0]
    got = position(NAN)
    assert got == position(3.0)
    assert got["accruedInterest"] == pytest.approx(101 * 0.03 / 365 * 100, abs=1e-12)
    assert np.isfinite(got["fullBondPrice"])


def test_a_bilateral_quote_is_refused_in_matching_mode_3():
    errors = []

    def submit(e):
        try:
            BT["submitOrder"](e, bond_order("2024-04-10", 3, 101.0, 10))
        except Exception as ex:
            errors.append(str(ex))
    run = Run({"onBar": per_day([submit])})
    run.feed(bars([("2024-04-10", SYM, 101.0, 0.028)]))
    run.end()
    assert errors == [P + "Invalid order direction 3"]
    run.drop()


@pytest.mark.parametrize("frequency, value_date, maturity, last_coupon", [
    (1, "2024-01-01", "2029-01-01", "2024-01-01"),   # the first period: from the value date
    (1, "2022-01-01", "2029-01-01", "2024-01-01"),   # a later period: from the last coupon date
    (2, "2021-07-01", "2026-07-01", "2024-01-01"),
    (4, "2023-03-01", "2028-03-01", "2024-03-01"),
])
def test_accrued_interest_runs_from_the_last_coupon_date(frequency, value_date, maturity, last_coupon):
    seen = []
    run = Run({"onBar": per_day([lambda e: seen.append(as_dict(BT["getPosition"](e, SYM)))])},
              ref=reference([(SYM, 3.0, frequency, value_date, maturity)]))
    run.call("setPosition", SYM, 100, 100.0, 100.0)
    run.feed(bars([("2024-04-10", SYM, 101.0, 0.028)]))
    run.end()
    days = (d("2024-04-10") - d(last_coupon)).days
    assert seen[0]["accruedInterest"] == pytest.approx(days * 0.03 / 365 * 100, abs=1e-12)
    # It never exceeds one coupon period's interest, however long ago the bond was issued.
    assert seen[0]["accruedInterest"] <= 3.0 / frequency + 1e-12
    run.drop()


def host_on(name, settlement, maturity, yield_):
    return py(getattr(m, "_" + name)(d(settlement), d(maturity), 0.03, yield_, m.Int(1)))


def test_a_seasoned_bonds_analytics_are_those_of_the_trading_day():
    """Issued 2019-06-15, held in March 2024: duration, convexity, full price and DV01 are the host's figures
    settled on each trading day, not at issue; the full price is that day's dirty price."""
    ref = reference([(SYM, 3.0, 1, "2019-06-15", "2029-06-15")])
    run = Run(ref=ref)
    run.call("setPosition", SYM, 100, 100.0, 100.0)
    run.feed(bars([("2024-03-14", SYM, 101.0, 0.0275), ("2024-03-15", SYM, 101.0, 0.0275)]))
    run.end()
    daily = run.frame("getDailyPosition")
    run.drop()
    assert [str(t)[:10] for t in daily["tradeDate"]] == ["2024-03-14", "2024-03-15"]
    for day, row in zip(["2024-03-14", "2024-03-15"], daily.itertuples()):
        full = host_on("bondDirtyPrice", day, "2029-06-15", 0.0275)
        duration = host_on("bondDuration", day, "2029-06-15", 0.0275)
        assert row.duration == pytest.approx(duration, rel=1e-14)
        assert row.convexity == pytest.approx(host_on("bondConvexity", day, "2029-06-15", 0.0275), rel=1e-14)
        assert row.fullBondPrice == pytest.approx(full, rel=1e-14)
        assert row.DV01 == pytest.approx(full * duration / 1.0275 * 0.0001, rel=1e-12)
    # About 4.83 years left, where the figures at issue say 8.80; the full price lies above the clean
    # price by about the accrued interest (2.25), where the price at issue lay below it.
    assert daily["duration"].tolist() == pytest.approx([4.837154149824727, 4.834421909387568], rel=1e-12)
    assert daily["fullBondPrice"].iloc[-1] == pytest.approx(103.4453175966427, rel=1e-12)
    assert daily["accruedInterest"].iloc[-1] == pytest.approx(274 * 0.03 / 365 * 100, abs=1e-12)
    # The money columns keep to the clean price.
    assert daily["totalValue"].tolist() == [100 * 101.0] * 2


def test_a_bond_on_its_maturity_date_has_nothing_left_to_discount():
    """The maturity date is still within the bond's dates: the day end values it at its face value,
    with no duration, convexity or DV01, and the run goes on."""
    ref = reference([(SYM, 3.0, 1, "2019-04-11", "2024-04-11")])
    run = Run(ref=ref)
    run.call("setPosition", SYM, 100, 100.0, 100.0)
    run.feed(bars([("2024-04-10", SYM, 100.0, 0.03), ("2024-04-11", SYM, 100.0, 0.03)]))
    run.end()
    daily = run.frame("getDailyPosition")
    run.drop()
    last_eve = daily.iloc[0]
    assert last_eve["duration"] == pytest.approx(host_on("bondDuration", "2024-04-10", "2024-04-11", 0.03))
    assert last_eve["duration"] == pytest.approx(1 / 366, rel=1e-12)  # one day of the last coupon period
    day = daily.iloc[1]
    assert (day["duration"], day["convexity"], day["DV01"], day["fullBondPrice"]) == (0.0, 0.0, 0.0, 100.0)
    assert day["longPosition"] == 100


TWO_BONDS = [("240001.IB", 3.0, 1, "2023-04-11", "2024-04-11"), ("240002.IB", 3.0, 1, "2024-01-01", "2029-01-01")]
DAYS = [("2024-04-10", "240001.IB", 100.0, 0.03), ("2024-04-10", "240002.IB", 100.0, 0.03),
        ("2024-04-11", "240001.IB", 100.0, 0.03), ("2024-04-11", "240002.IB", 100.0, 0.03),
        ("2024-04-12", "240002.IB", 100.0, 0.03)]


def test_a_bond_sold_before_maturity_never_stops_the_run():
    run = Run({"onBar": per_day([lambda e: BT["submitOrder"](e, bond_order("2024-04-10", 1, 100.0, 10)),
                                 lambda e: BT["submitOrder"](e, bond_order("2024-04-11", 2, 100.0, 10))])},
              ref=reference(TWO_BONDS))
    run.feed(bars(DAYS))
    run.end()
    daily = run.call("getDailyPosition").to_pandas()
    assert list(daily["longPosition"]) == [10]
    assert len(run.call("getDailyTotalPortfolios").to_pandas()) == 3
    run.drop()


def test_a_bond_held_past_its_maturity_stops_the_run_at_the_day_end():
    run = Run({"onBar": per_day([lambda e: BT["submitOrder"](e, bond_order("2024-04-10", 1, 100.0, 10))])},
              ref=reference(TWO_BONDS))
    with pytest.raises(Exception, match=re.escape(
            P + "CurrentDate is not within the expiration date 2024.04.12 valueDate: 2023.04.11 "
                "maturityDate: 2024.04.11.")):
        run.feed(bars(DAYS))
        run.end()
    run.drop()


# ---- real-time position changes

def test_update_position_buys_and_a_negative_quantity_sells():
    run = Run(isBacktestMode=False)
    ids = [py(run.call("updatePosition", SYM, 100, 101.0)), py(run.call("updatePosition", SYM, -40, 101.5))]
    assert ids[1] == ids[0] + 1
    cash = py(run.call("getAvailableCash"))
    assert cash == pytest.approx(1e6 - 100 * 101.0 * 1.0002 + 40 * 101.5 * (1 - 0.0002))
    # More than the closable position is refused and still answers an id.
    refused = py(run.call("updatePosition", SYM, -61, 101.5))
    assert refused == ids[1] + 1
    assert py(run.call("getAvailableCash")) == cash
    details = run.call("getTradeDetails").to_pandas()
    assert details["orderInfo"].iloc[-1] == ("Fail to updatePosition for insufficient position to close. "
                                            "(Order quantity: 61, closable position: 60)")
    run.drop()


@pytest.mark.parametrize("qty, price, message", [
    (100, -1.0, P + "Bid or ask price can't less than 0."),
    (100, NAN, P + "Bid or ask price can't less than 0."),
    (-40, 1e18, BOUND + "1e+18."),
    (100, 20000000000.5, BOUND + "20000000000.5."),
    (2 ** 62, 100.0, P + "Order qty can't be greater than 1099511627776."),
    (-(2 ** 63) + 1, 100.0, P + "Order qty can't be greater than 1099511627776."),
])
def test_update_position_refuses_what_an_order_may_not_carry(qty, price, message):
    run = Run(isBacktestMode=False)
    run.call("updatePosition", SYM, 100, 101.0)
    before = (py(run.call("getAvailableCash")), len(run.frame("getTradeDetails")))
    with pytest.raises(Exception, match=re.escape(message)):
        run.call("updatePosition", SYM, qty, price)
    assert (py(run.call("getAvailableCash")), len(run.frame("getTradeDetails"))) == before
    # The position is still the 100 bought: a sale of 101 is refused for it.
    run.call("updatePosition", SYM, -101, 101.0)
    assert run.frame("getTradeDetails")["orderInfo"].iloc[-1].endswith("(Order quantity: 101, closable position: 100)")
    run.drop()


@pytest.mark.parametrize("cash, filled", [(29717942.4, True), (29717942.35, False)])
def test_update_position_buys_for_a_cost_equal_to_the_cash_up_to_rounding(cash, filled):
    # 300,000 at 99.04 with commission 0.0002 costs 29,717,942.400000002 as a double.
    run = Run(isBacktestMode=False, cash=cash)
    run.call("updatePosition", SYM, 300000, 99.04)
    details = run.frame("getTradeDetails")
    if filled:
        assert details["orderStatus"].tolist()[-1] == 1
        assert py(run.call("getAvailableCash")) == pytest.approx(0.0, abs=1e-6)
    else:
        assert details["orderInfo"].iloc[-1] == ("Fail to updatePosition for insufficient available cash. "
                                                "(Available cash: 29717942.350000)")
        assert py(run.call("getAvailableCash")) == cash
    run.drop()


def test_update_position_is_refused_in_backtest_mode():
    run = Run()
    with pytest.raises(Exception, match=re.escape(
            P + "updatePosition can only be called when isBacktestMode is false")):
        run.call("updatePosition", SYM, 100, 101.0)
    run.drop()


# ---- interbank snapshots through the bond matcher

SNAP_TYPES = {"symbol": "STRING", "symbolSource": "STRING", "timestamp": "TIMESTAMP", "bidSettlType": "INT[]",
              "bidQty": "LONG[]", "bidPrice": "DOUBLE[]", "bidYield": "DOUBLE[]", "askSettlType": "INT[]",
              "askQty": "LONG[]", "askPrice": "DOUBLE[]", "askYield": "DOUBLE[]", "tradePrice": "DOUBLE[]",
              "tradeQty": "LONG[]", "settlType": "INT[]", "yield": "DOUBLE[]"}


def snapshots(rows):
    """rows: (time, best bid, best ask[, symbol]); 2,000,000 on each side, no trades."""
    n = len(rows)
    data = {"symbol": [r[3] if len(r) > 3 else SYM for r in rows], "symbolSource": ["X_BOND"] * n,
            "timestamp": pd.to_datetime([r[0] for r in rows]).astype("datetime64[ms]"),
            "bidSettlType": [[0]] * n, "bidQty": [[2_000_000]] * n, "bidPrice": [[r[1]] for r in rows],
            "bidYield": [[2.9]] * n, "askSettlType": [[0]] * n, "askQty": [[2_000_000]] * n,
            "askPrice": [[r[2]] for r in rows], "askYield": [[2.8]] * n, "tradePrice": [[]] * n,
            "tradeQty": [[]] * n, "settlType": [[]] * n, "yield": [[]] * n}
    frame = pd.DataFrame({k: pd.Series(v, dtype=object) if SNAP_TYPES[k] in ("STRING",) or
                          SNAP_TYPES[k].endswith("[]") else v for k, v in data.items()})
    return m.Table.from_pandas(frame, types=SNAP_TYPES)


def test_a_resting_limit_order_fills_when_a_later_quote_crosses_it():
    seen = {"open": [], "cash": []}

    def on_snapshot(ctx, msg, ind):
        e = ctx["engine"]
        if not seen["open"]:
            BT["submitOrder"](e, bond_order("2024-04-10 10:00:00", 1, 100.2, 1_000_000, channel="X_BOND"))
        seen["open"].append([{k: py(r[k]) for k in ("orderId", "bidTotalQty", "bidRemainQty", "askRemainQty",
                                                    "direction", "symbol")}
                             for r in BT["backtestGetOpenOrders"](e)])
        seen["cash"].append(py(BT["getAvailableCash"](e)))

    run = Run({"onBar": None, "onSnapshot": on_snapshot}, dataType=m.Int(2), matchingMode=m.Int(1), cash=1e9)
    run.feed(snapshots([("2024-04-10 10:00:00", 100.0, 100.5), ("2024-04-10 10:01:00", 100.0, 100.1)]))
    run.end()
    assert seen["open"][0] == [{"orderId": 1, "bidTotalQty": 1_000_000, "bidRemainQty": 1_000_000,
                                "askRemainQty": 0, "direction": 1, "symbol": SYM}]
    assert seen["open"][1] == []
    assert [o["status"] for o in run.orders] == [4, 1]
    assert [t["tradeQty"] for t in run.trades] == [1_000_000]
    price = run.trades[0]["tradePrice"]
    assert price in (pytest.approx(100.1), pytest.approx(100.2))
    assert seen["cash"][0] == pytest.approx(1e9 - 1_000_000 * 100.2 * 1.0002)
    assert seen["cash"][1] == pytest.approx(1e9 - 1_000_000 * price * 1.0002)
    assert run.trades[0]["totalFee"] == pytest.approx(1_000_000 * price * 0.0002)
    run.drop()


@pytest.mark.parametrize("direction, price, bid, ask, fill", [
    # direction, limit, the quotes' best bid and ask, fill price (None: no fill)
    (1, 100.000005, 99.9, 100.00001, None),     # finer than 0.00001: a bid goes down, never past its limit
    (1, 100.000005, 99.9, 100.0, 100.0),
    (2, 100.123455, 100.12345, 100.5, None),    # ... and an ask up
    (2, 100.123455, 100.12346, 100.5, 100.12346),
    (1, 100.00001, 99.9, 100.00001, 100.00001),  # a limit of the unit goes as given
    (1, 100.00003 - 0.00001, 99.9, 100.00002, 100.00002),  # one rounding step off the unit is on it
    (2, 100.12 + 0.01, 100.13, 100.5, 100.13),
    # A float32 price is the unit it stores, both ways off it.
    (1, float32(100.13), 99.9, 100.13, 100.13),      # 100.12999725341797
    (2, float32(100.123), 100.123, 100.5, 100.123),  # 100.12300109863281
])
def test_a_limit_finer_than_the_price_unit_never_fills_past_it(direction, price, bid, ask, fill):
    def on_snapshot(ctx, msg, ind):
        step = len(steps)
        steps.append(step)
        # A sale first buys what it sells, at the ask.
        if direction == 2 and step == 0:
            BT["submitOrder"](ctx["engine"], bond_order("2024-04-10 10:00:00", 1, 100.5, 1_000_000, channel="X_BOND"))
        if step == (2 if direction == 2 else 0):
            BT["submitOrder"](ctx["engine"], bond_order("2024-04-10 10:00:00", direction, price, 1_000_000,
                                                        channel="X_BOND"))

    steps = []
    run = Run({"onBar": None, "onSnapshot": on_snapshot}, dataType=m.Int(2), matchingMode=m.Int(1), cash=1e9)
    rows = [("2024-04-10 10:00:00", 99.9, 100.5), ("2024-04-10 10:01:00", 99.9, 100.5)] if direction == 2 else []
    run.feed(snapshots(rows + [("2024-04-10 10:02:00", bid, ask), ("2024-04-10 10:03:00", bid, ask)]))
    run.end()
    details = run.frame("getTradeDetails")
    mine = details[details.direction == direction] if direction == 2 else details
    fills = mine[mine.orderStatus == 1][["orderPrice", "tradePrice", "tradeQty"]].values.tolist()
    assert fills == ([] if fill is None else [[price, fill, 1_000_000]]) and -1 not in mine.orderStatus.tolist()
    # The rows and callbacks show the limit the strategy gave.
    assert set(mine.orderPrice) == {price}
    side = "bidPrice" if direction == 1 else "askPrice"
    assert {o[side] for o in run.orders if o["direction"] == direction} == {price}
    run.drop()


# Buy 1,000,000 then sell 400,000: onBar (mode 3, filled at once) or onSnapshot (mode 1, matched by the
# bond matcher against the quotes of the next snapshot) of the k-th step; onTrade logs each fill's side.
SIDE_STEP = """def (mutable ctx, msg, ind) {
    k = ctx.log.size()
    if (k == 1) submitOrder(ctx.engine, ("240001.IB", ctx.tradeTime, 1, 0, 100.6, 1000000, 0.0, 0, 1, 0, "X_BOND"))
    if (k == 2) submitOrder(ctx.engine, ("240001.IB", ctx.tradeTime, 1, 0, 0.0, 0, 99.9, 400000, 2, 0, "X_BOND"))
    ctx.log.append!("step")
}"""
SIDE_ON_TRADE = 'def (mutable ctx, t) { ctx.fills.append!(string(t.tradeQty) + " " + string(t.direction)) }'


@pytest.mark.parametrize("jit", [False, True])
@pytest.mark.parametrize("mode", [3, 1])
def test_a_bond_fill_reports_its_side_as_its_direction(mode, jit):
    callback = "onBar" if mode == 3 else "onSnapshot"
    cfg = config(context={"log": [""], "fills": [""]}, cash=1e9, **({} if mode == 3 else {"dataType": m.Int(2),
                                                                           "matchingMode": m.Int(1)}))
    engine = BT["createBacktester"](next(names), cfg, {callback: m.FunctionDef(SIDE_STEP),
                                                       "onTrade": m.FunctionDef(SIDE_ON_TRADE)}, jit, reference())
    if mode == 3:
        data = bars([("2024-04-10", SYM, 100.0, 0.028), ("2024-04-11", SYM, 100.0, 0.028),
                     ("2024-04-12", SYM, 100.0, 0.028)])
    else:
        data = snapshots([("2024-04-10 10:00:00", 100.0, 100.5), ("2024-04-10 10:01:00", 100.0, 100.5),
                          ("2024-04-10 10:02:00", 100.0, 100.5)])
    BT["appendQuotationMsg"](engine, data)
    BT["appendEndMarker"](engine)
    fills = re.search(r"fills(?:: |->)\[(.*?)\]", str(BT["getContextDict"](engine))).group(1)
    details = BT["getTradeDetails"](engine).to_pandas()
    BT["dropBacktestEngine"](engine)
    assert fills.replace('"', "").split(",")[1:] == ["1000000 1", "400000 2"]
    filled = details[details.orderStatus == 1]
    assert filled["direction"].tolist() == [1, 2]


JIT_ON_SNAPSHOT = """def (mutable ctx, msg, ind) {
    if (size(ctx.log) == 1)
        submitOrder(ctx.engine, ("240001.IB", ctx.tradeTime, 1, 0, 100.2, 1000000, 0.0, 0, 1, 0, "X_BOND"))
    oo = backtestGetOpenOrders(ctx.engine)
    s = "open " + string(size(oo))
    if (size(oo) > 0) s = s + " " + string(oo[0].orderId) + " " + string(oo[0].bidRemainQty)
    ctx.log.append!(s)
}"""


def test_in_jit_mode_the_open_orders_are_instances():
    fns = {"onSnapshot": m.FunctionDef(JIT_ON_SNAPSHOT)}
    engine = BT["createBacktester"](next(names), config(dataType=m.Int(2), matchingMode=m.Int(1), cash=1e9,
                                                       context={"log": [""]}), fns, True, reference())
    BT["appendQuotationMsg"](engine, snapshots([("2024-04-10 10:00:00", 100.0, 100.5),
                                                ("2024-04-10 10:01:00", 100.0, 100.1)]))
    BT["appendEndMarker"](engine)
    log = re.search(r"log: \[(.*)\]", str(BT["getContextDict"](engine))).group(1).replace('"', "").split(",")[1:]
    assert log == ["open 1 1 1000000", "open 0"]
    BT["dropBacktestEngine"](engine)


def yield_snapshots(rows):
    """rows: (time, bid yield, ask yield, trades as [(price, yield)]); prices 100.0 bid and 100.5 ask."""
    n = len(rows)
    data = {"symbol": [SYM] * n, "symbolSource": ["X_BOND"] * n,
            "timestamp": pd.to_datetime([r[0] for r in rows]).astype("datetime64[ms]"),
            "bidSettlType": [[0]] * n, "bidQty": [[2_000_000]] * n, "bidPrice": [[100.0]] * n,
            "bidYield": [[r[1]] for r in rows], "askSettlType": [[0]] * n, "askQty": [[2_000_000]] * n,
            "askPrice": [[100.5]] * n, "askYield": [[r[2]] for r in rows],
            "tradePrice": [[p for p, _ in r[3]] for r in rows], "tradeQty": [[1_000_000] * len(r[3]) for r in rows],
            "settlType": [[0] * len(r[3]) for r in rows], "yield": [[y for _, y in r[3]] for r in rows]}
    frame = pd.DataFrame({k: pd.Series(v, dtype=object) if SNAP_TYPES[k].endswith("[]") or SNAP_TYPES[k] == "STRING"
                          else v for k, v in data.items()})
    return m.Table.from_pandas(frame, types=SNAP_TYPES)


# Quoted and traded yields keep their sign in the position's yield (in percent) and analytics.
@pytest.mark.parametrize("bid_yield, ask_yield, trades, expected", [
    (-0.31, -0.29, [], -0.30),
    (-0.20, 0.40, [], 0.10),
    (0.0, -0.25, [], -0.25),
    (2.8, 3.0, [], 2.9),
    (-0.31, -0.29, [(100.2, -0.25)], -0.25),
    (2.8, 3.0, [(100.2, 0.0)], 0.0),
])
def test_negative_yields_reach_the_positions_analytics(bid_yield, ask_yield, trades, expected):
    seen = []

    def on_snapshot(ctx, msg, ind):
        e = ctx["engine"]
        if not seen:
            BT["submitOrder"](e, bond_order("2024-04-10 10:00:00", 1, 100.6, 1_000_000, channel="X_BOND"))
        else:
            seen.append(as_dict(BT["getPosition"](e, SYM)))
        seen.append(None)

    run = Run({"onBar": None, "onSnapshot": on_snapshot}, dataType=m.Int(2), matchingMode=m.Int(1), cash=1e9)
    run.feed(yield_snapshots([("2024-04-10 10:00:00", 2.0, 2.0, []),
                              ("2024-04-10 10:01:00", bid_yield, ask_yield, trades)]))
    run.end()
    position = seen[-2]
    assert position["longPosition"] == 1_000_000
    assert position["yield"] == pytest.approx(expected, abs=1e-12)
    assert position["duration"] == pytest.approx(host("bondDuration", expected / 100, "2024-04-10"), rel=1e-12)
    assert position["fullBondPrice"] == pytest.approx(host("bondDirtyPrice", expected / 100, "2024-04-10"),
                                                      rel=1e-12)
    daily = run.call("getDailyPosition").to_pandas()
    assert daily["yield"].iloc[-1] == pytest.approx(expected, abs=1e-12)
    run.drop()


def test_a_cancelled_order_gives_its_cash_back_before_the_day_ends():
    state = {"cash": []}

    def on_snapshot(ctx, msg, ind):
        e = ctx["engine"]
        if "id" not in state:
            state["id"] = py(BT["submitOrder"](e, bond_order("2024-04-10 10:00:00", 1, 99.0, 1_000_000,
                                                              channel="X_BOND")))[0]
        elif "cancelled" not in state:
            state["cancelled"] = True
            BT["cancelOrder"](e, SYM)
        state["cash"].append(py(BT["getAvailableCash"](e)))
    run = Run({"onBar": None, "onSnapshot": on_snapshot}, dataType=m.Int(2), matchingMode=m.Int(1), cash=1e9)
    run.feed(snapshots([("2024-04-10 10:00:00", 100.0, 100.5), ("2024-04-10 10:01:00", 100.0, 100.4),
                        ("2024-04-10 10:02:00", 100.0, 100.4)]))
    run.end()
    frozen = 1_000_000 * 99.0 * 1.0002
    # The matcher takes the cancel of a resting order at once.
    assert state["cash"] == pytest.approx([1e9 - frozen, 1e9, 1e9])
    assert [o["status"] for o in run.orders] == [4, 2]
    run.drop()


# ---- exchange-bond offers

XSHG_TYPES = {"symbol": "STRING", "timestamp": "TIMESTAMP", "msgType": "INT", "symbolName": "STRING", "bidId": "INT",
              "bidTime": "TIMESTAMP", "bidParty": "STRING", "bidClean": "DOUBLE", "bidQty": "LONG",
              "bidDirty": "DOUBLE", "bidYield": "DOUBLE", "askId": "INT", "askTime": "TIMESTAMP",
              "askParty": "STRING", "askClean": "DOUBLE", "askQty": "LONG", "askDirty": "DOUBLE",
              "askYield": "DOUBLE", "accruedInterest": "DOUBLE", "tradeTime": "TIMESTAMP", "tradeClean": "DOUBLE",
              "tradeAccruedInterest": "DOUBLE", "tradeDirty": "DOUBLE", "yield": "DOUBLE", "tradeVolume": "INT",
              "tradeValue": "DOUBLE", "tradeType": "INT"}
XSYM = "019547.SH"


def offer(time, bid=None, ask=None, symbol=XSYM):
    """An offer row; bid and ask are clean prices (None: that side is absent)."""
    t = pd.Timestamp("2024-04-10 " + time)
    return {"symbol": symbol, "timestamp": t, "msgType": 0, "bidId": None if bid is None else 1, "bidTime": t,
            "bidParty": "P1", "bidClean": bid, "bidQty": 1000, "bidDirty": None if bid is None else bid + 1,
            "bidYield": 2.5, "askId": None if ask is None else 2, "askTime": t, "askParty": "P2", "askClean": ask,
            "askQty": 1000, "askDirty": None if ask is None else ask + 1, "askYield": 2.4, "accruedInterest": 1.0}


def trade(time, clean, symbol=XSYM, msg_type=1):
    t = pd.Timestamp("2024-04-10 " + time)
    return {"symbol": symbol, "timestamp": t, "msgType": msg_type, "tradeTime": t, "tradeClean": clean,
            "tradeAccruedInterest": 1.1, "tradeDirty": clean + 1.1, "yield": 2.45, "tradeVolume": 100,
            "tradeValue": clean * 100, "tradeType": 1}


def xshg(rows):
    frame = pd.DataFrame(rows, columns=list(XSHG_TYPES))
    for k, kind in XSHG_TYPES.items():
        if kind == "STRING":
            frame[k] = frame[k].astype(object).where(frame[k].notna(), "")
        elif kind == "TIMESTAMP":
            frame[k] = pd.to_datetime(frame[k]).astype("datetime64[ms]")
        elif kind in ("INT",):
            frame[k] = frame[k].astype("Int32")
        elif kind == "LONG":
            frame[k] = frame[k].astype("Int64")
        else:
            frame[k] = frame[k].astype(float)
    return m.Table.from_pandas(frame, types=XSHG_TYPES)


def xshg_run(**callbacks):
    ref = reference([(XSYM, 3.0, 1, "2024-01-01", "2029-01-01"), ("019548.SH", 3.0, 1, "2024-01-01", "2029-01-01")])
    fns = {"onBar": None}
    fns.update(callbacks)
    return Run(fns, ref=ref, strategyGroup="XSHGBond", dataType=m.Int(2), matchingMode=m.Int(1))


def test_offers_of_one_time_become_one_snapshot_best_first():
    snaps, prices = [], []

    def on_snapshot(ctx, msg, ind):
        snaps.append(as_dict(msg) | {"tradeTime": py(ctx["tradeTime"])})
        prices.append(py(BT["getLastestPrices"](ctx["engine"], XSYM)))
    run = xshg_run(onSnapshot=on_snapshot)
    run.feed(xshg([offer("10:00:00", bid=100.10, ask=100.50), offer("10:00:00", bid=100.30, ask=100.40),
                   offer("10:00:00", bid=100.20), offer("10:01:00", bid=99.0, ask=101.0, symbol="019548.SH")]))
    run.end()
    first = snaps[0]
    assert first["symbol"] == XSYM
    assert first["bidClean"] == [100.30, 100.20, 100.10]
    assert first["askClean"] == [100.40, 100.50]
    assert first["bidDirty"] == [101.30, 101.20, 101.10]
    assert first["bidParty"] == ["P1"] * 3
    assert first["symbolSource"] == ""
    assert first["timestamp"] == pd.Timestamp("2024-04-10 10:00:00")
    assert first["tradeTime"] == pd.Timestamp("2024-04-10 10:00:00")
    assert prices[0][XSYM] == pytest.approx(100.35)
    # The last time's offers reach onSnapshot at the end of the data.
    assert [s["symbol"] for s in snaps] == [XSYM, "019548.SH"]
    run.drop()


YSYM = "019548.SH"


# (symbol, clean) of the trade rows of one millisecond, in row order; what each symbol ends at.
@pytest.mark.parametrize("trades, last", [
    ([(XSYM, 100.33), (YSYM, 99.80)], {XSYM: 100.33, YSYM: 99.80}),
    ([(YSYM, 99.80), (XSYM, 100.33)], {XSYM: 100.33, YSYM: 99.80}),
    ([(XSYM, 100.33), (YSYM, 99.80), (XSYM, 100.40)], {XSYM: 100.40, YSYM: 99.80}),
])
def test_every_trade_of_a_step_sets_its_own_bonds_latest_figures(trades, last):
    """Two bonds trading in the same millisecond: each takes its own trade's price, accrued interest, dirty
    price and yield, and later offers no longer re-price it."""
    run = xshg_run(onSnapshot=lambda ctx, msg, ind: None)
    for symbol in (XSYM, YSYM):
        run.call("setPosition", symbol, 10, 100.0, 100.0)
    rows = [offer("10:00:00", bid=100.10, ask=100.50), offer("10:00:00", bid=99.5, ask=99.7, symbol=YSYM)]
    rows += [dict(trade("10:01:00", clean, symbol=symbol), tradeAccruedInterest=clean / 100,
                  tradeDirty=clean + clean / 100, **{"yield": clean / 50}) for symbol, clean in trades]
    rows += [offer("10:02:00", bid=100.5, ask=100.7), offer("10:02:00", bid=98.0, ask=98.4, symbol=YSYM)]
    run.feed(xshg(rows))
    run.end()
    positions = run.frame("getPosition").set_index("symbol")
    run.drop()
    for symbol, clean in last.items():
        p = positions.loc[symbol]
        assert (p["lastPrice"], p["accruedInterest"], p["fullBondPrice"]) == pytest.approx(
            (clean, clean / 100, clean + clean / 100), abs=1e-12)
        assert p["yield"] == pytest.approx(clean / 50, abs=1e-12)


def test_a_later_build_before_publication_replaces_the_earlier_offers():
    snaps, trades = [], []
    run = xshg_run(onSnapshot=lambda ctx, msg, ind: snaps.append(as_dict(msg)),
                   onTransaction=lambda ctx, msg, ind: trades.append(as_dict(msg)))
    run.feed(xshg([offer("10:00:00", bid=100.10, ask=100.50), offer("10:01:00", bid=100.30, ask=100.40),
                   trade("10:01:00", 100.35)]))
    run.end()
    assert snaps[0]["bidClean"] == [100.30]
    assert snaps[0]["askClean"] == [100.40]
    assert [t["tradeClean"] for t in trades] == [100.35]
    # The trade stands in the next snapshot's trade columns and sets the symbol's price for good.
    assert snaps[-1]["tradePrice"] == [100.35]
    assert py(run.call("getLastestPrices", XSYM))[XSYM] == pytest.approx(100.35)
    run.drop()


XSHG_ON_SNAPSHOT = """def (mutable ctx, msg, ind) {
    ctx.log.append!(typestr(msg) + " snap " + msg.symbol + " [" + msg.symbolSource + "] " + string(msg.timestamp) +
        " " + string(size(msg.bidClean)) + " " + string(msg.bidClean[0]) + " " + string(msg.askClean[0]) +
        " " + string(msg.bidParty[0]) + " " + string(ctx.tradeTime))
    if (size(ctx.log) == 2)
        submitOrder(ctx.engine, (msg.symbol, ctx.tradeTime, 1, 2, msg.askClean[0], 1000, 0.0, 0, 1, 0, "CFFEX_BOND"))
}"""
XSHG_ON_TRANSACTION = """def (mutable ctx, msg, ind) {
    ctx.log.append!(typestr(msg) + " trade " + msg.symbol + " " + string(msg.tradeClean) + " " +
        string(msg.tradeVolume) + " " + string(msg.tradeType) + " " + string(msg.tradeTime))
}"""


@pytest.mark.parametrize("jit, kind", [(False, "DICTIONARY"), (True, "OBJECT")])
def test_exchange_bond_callbacks_see_the_same_messages_and_trades_in_jit_mode(jit, kind):
    """JIT callbacks get instances of the snapshot and trade message classes, the interpreted ones dictionaries;
    both read the same values and make the same trades."""
    ref = reference([(XSYM, 3.0, 1, "2024-01-01", "2029-01-01")])
    fns = {"onSnapshot": m.FunctionDef(XSHG_ON_SNAPSHOT), "onTransaction": m.FunctionDef(XSHG_ON_TRANSACTION)}
    engine = BT["createBacktester"](next(names), config(strategyGroup="XSHGBond", dataType=m.Int(2),
                                                       matchingMode=m.Int(1), context={"log": [""]}),
                                    fns, jit, ref)
    BT["appendQuotationMsg"](engine, xshg([
        offer("10:00:00", bid=100.10, ask=100.50), offer("10:00:00", bid=100.30, ask=100.40),
        offer("10:00:00", bid=100.20), trade("10:00:30", 100.35), offer("10:01:00", bid=100.30, ask=100.40),
        offer("10:02:00", bid=100.30, ask=100.45)]))
    BT["appendEndMarker"](engine)
    log = re.search(r"log\W*\[(.*)\]", str(BT["getContextDict"](engine))).group(1).replace('"', "").split(",")[1:]
    assert log == [f"{kind} snap {XSYM} [] 2024.04.10T10:00:00.000 3 100.3 100.4 P1 2024.04.10T10:00:00.000",
                   f"{kind} trade {XSYM} 100.35 100 1 2024.04.10T10:00:30.000",
                   f"{kind} snap {XSYM} [] 2024.04.10T10:01:00.000 1 100.3 100.4 P1 2024.04.10T10:01:00.000",
                   f"{kind} snap {XSYM} [] 2024.04.10T10:02:00.000 1 100.3 100.45 P1 2024.04.10T10:02:00.000"]
    details = BT["getTradeDetails"](engine).to_pandas()
    assert list(details["orderStatus"]) == [4, 1]
    assert list(details["tradeQty"]) == [0, 1000]
    assert details["tradePrice"].iloc[-1] == pytest.approx(100.4)
    # The fill names the party of the offer it met.
    assert list(details["quoteParty"].fillna("")) == ["", "P2"]
    assert py(BT["getAvailableCash"](engine)) == pytest.approx(1e6 - 1000 * 100.4 * 1.0002)
    BT["dropBacktestEngine"](engine)


BASE_DETAIL_COLUMNS = ["orderId", "symbol", "direction", "sendTime", "orderPrice", "orderQty", "tradeTime",
                       "tradePrice", "tradeQty", "orderStatus", "label"]
EXCHANGE = dict(strategyGroup="XSHGBond", dataType=m.Int(2), matchingMode=m.Int(1))


@pytest.mark.parametrize("cfg, after_label", [
    (dict(outputOrderInfo=False), ["yield"]),
    (dict(), ["yield", "orderInfo"]),
    (dict(outputSeqNum=True, outputTradeSeqNum=True), ["yield", "orderInfo", "seqNum", "tradeSeqNum"]),
    (EXCHANGE, ["yield", "quoteParty", "orderInfo"]),
    (dict(EXCHANGE, outputOrderInfo=False, outputSeqNum=True), ["yield", "quoteParty", "seqNum"]),
], ids=["interbank", "interbank orderInfo", "interbank sequence numbers", "exchange", "exchange seqNum"])
def test_bond_trade_details_have_the_yield_and_on_exchange_bonds_the_quote_party_after_the_label(cfg, after_label):
    exchange = "strategyGroup" in cfg
    ref = reference([(XSYM, 3.0, 1, "2024-01-01", "2029-01-01")]) if exchange else None
    run = Run({"onBar": None, "onSnapshot": lambda ctx, msg, ind: None} if exchange else None, ref=ref, **cfg)
    details = run.frame("getTradeDetails")
    run.drop()
    assert list(details.columns) == BASE_DETAIL_COLUMNS + after_label


def test_the_engines_own_bond_rows_have_no_yield():
    """Matching mode 3: a fill at once and a refusal for want of cash, neither from the simulator."""
    def on_bar(ctx, msg, ind):
        t = py(ctx["tradeTime"])
        BT["submitOrder"](ctx["engine"], bond_order(t, 1, 100.0, 1000))
        BT["submitOrder"](ctx["engine"], bond_order(t, 1, 100.0, 1_000_000_000))
    run = Run({"onBar": on_bar})
    run.feed(bars([("2024-04-10", SYM, 100.0, 2.5)]))
    run.end()
    details = run.frame("getTradeDetails")
    run.drop()
    assert list(details["orderStatus"]) == [1, -1]
    assert details["yield"].isna().all()


@pytest.mark.parametrize("position, statuses", [(0, [-1, -1]), (5_000_000, [4, 4])], ids=["refused", "accepted"])
def test_a_two_sided_quote_is_reported_side_by_side(position, statuses):
    """Bid 1e6 at 99, ask 2e6 at 101: refused for want of bonds to sell, or accepted; either way one row a side."""
    t = "2024-04-10 10:00:00"
    quote = (SYM, pd.Timestamp(t), m.Int(1), m.Int(0), 99.0, 1_000_000, 101.0, 2_000_000, m.Int(3), 0, "X_BOND")

    sent = []

    def on_snapshot(ctx, msg, ind):
        if not sent:
            sent.append(BT["submitOrder"](ctx["engine"], quote, "quote"))
    run = Run({"onSnapshot": on_snapshot}, dataType=m.Int(2), matchingMode=m.Int(1), cash=1e9, outputSeqNum=True)
    if position:
        run.call("setPosition", SYM, position, 100.0, 100.0, "")
    run.feed(snapshots([(t, 100.0, 100.5), ("2024-04-10 10:01:00", 100.0, 100.5)]))
    details = run.frame("getTradeDetails")
    run.drop()
    first = details.iloc[:2]
    assert first[["direction", "orderPrice", "orderQty", "orderStatus"]].values.tolist() == [
        [1, 99.0, 1_000_000, statuses[0]], [2, 101.0, 2_000_000, statuses[1]]]
    assert first["seqNum"].tolist() == [1, 2]


def test_an_unknown_message_type_is_refused():
    run = xshg_run(onSnapshot=lambda ctx, msg, ind: None)
    with pytest.raises(Exception, match=re.escape(P + "Invalid msgType 2")):
        run.feed(xshg([offer("10:00:00", bid=100.1, ask=100.5), trade("10:00:01", 100.2, msg_type=2)]))
    run.drop()


# ---- the older interbank snapshot layout (createBacktestEngine)

OLD_ORDER = ["timestamp", "symbol", "symbolSource", "bidYield", "askYield", "bidPrice", "askPrice", "bidQty", "askQty",
             "bidSettlType", "askSettlType", "settlType", "tradePrice", "yield", "tradeQty"]


def old_layout(rows, extra=False):
    frame = snapshots(rows).to_pandas()[OLD_ORDER]
    types = {k: SNAP_TYPES[k] for k in OLD_ORDER}
    for k in ("bidSettlType", "askSettlType", "settlType"):
        types[k] = "LONG[]"
    if extra:
        frame["note"] = 1.0
        types["note"] = "DOUBLE"
    return m.Table.from_pandas(frame, types=types)


def old_engine(on_snapshot):
    cfg = config(dataType=m.Int(2), matchingMode=m.Int(3))
    nothing, pair = m.FunctionDef(lambda ctx: None), m.FunctionDef(lambda ctx, x: None)
    return BT["createBacktestEngine"](next(names), cfg, reference(), nothing, nothing, None,
                                      m.FunctionDef(on_snapshot), pair, pair, nothing, nothing)


def test_the_older_snapshot_layout_is_read_with_long_settlement_types():
    seen = []
    engine = old_engine(lambda ctx, msg, ind: seen.append(as_dict(BT["getLastestPrices"](ctx["engine"]))))
    BT["appendQuotationMsg"](engine, old_layout([("2024-04-10 10:00:00", 100.0, 100.5)]))
    BT["appendEndMarker"](engine)
    assert seen == [{SYM: pytest.approx(100.25)}]
    BT["dropBacktestEngine"](engine)


def test_the_older_snapshot_layout_needs_its_fifteen_columns():
    engine = old_engine(lambda ctx, msg, ind: None)
    with pytest.raises(Exception, match=re.escape(
            P + "Old schema of bond backtest not support no order quotation and should has 15 columns.")):
        BT["appendQuotationMsg"](engine, old_layout([("2024-04-10 10:00:00", 100.0, 100.5)], extra=True))
    BT["dropBacktestEngine"](engine)


def test_a_message_value_the_strategy_keeps_is_not_refilled_by_later_rows():
    kept, seen = [], []

    def on_snapshot(ctx, msg, ind):
        kept.append(msg["bidPrice"])
        seen.append(msg["bidPrice"].to_list())
    run = Run({"onBar": None, "onSnapshot": on_snapshot}, dataType=m.Int(2), matchingMode=m.Int(3))
    run.feed(snapshots([("2024-04-10 10:00:00", 100.0, 100.5), ("2024-04-10 10:01:00", 100.1, 100.4),
                        ("2024-04-10 10:02:00", 100.2, 100.3)]))
    run.end()
    assert seen == [[100.0], [100.1], [100.2]]
    assert [v.to_list() for v in kept] == [[100.0], [100.1], [100.2]]
    run.drop()


# ---- real-time output tables

def position_table(extra=False):
    frame = pd.DataFrame({"symbol": pd.Series([], dtype=object)})
    types = {"symbol": "STRING"}
    for name, kind in [("lastDayLongPosition", "LONG"), ("longPosition", "LONG"), ("longPositionAvgPrice", "DOUBLE"),
                       ("todayBuyVolume", "LONG"), ("todayBuyValue", "DOUBLE")] + [
            (n, "DOUBLE") for n in ("totalValue", "accruedInterest", "fullBondPrice", "lastPrice", "yield",
                                    "interestIncome", "floatingProfit", "realizedProfit", "duration", "convexity",
                                    "DV01")] + ([("more", "DOUBLE")] if extra else []):
        frame[name] = pd.Series([], dtype=object)
        types[name] = kind
    return m.Table.from_pandas(frame, types=types)


def test_a_real_time_position_table_gets_the_row_of_every_fill():
    table = position_table()

    def buy(e):
        BT["submitOrder"](e, bond_order("2024-04-10", 1, 101.0, 100))
    run = Run({"onBar": per_day([buy])})
    run.call("setRealTimeOutputTable", {"position": table})
    run.feed(bars([("2024-04-10", SYM, 101.0, 0.028)]))
    run.end()
    rows = table.to_pandas()
    assert list(rows["symbol"]) == [SYM]
    assert list(rows["longPosition"]) == [100]
    run.drop()


def test_a_real_time_table_of_another_layout_is_refused():
    run = Run()
    with pytest.raises(Exception, match=re.escape(P + "wrong table structure for position")):
        run.call("setRealTimeOutputTable", {"position": position_table(extra=True)})
    run.drop()


def test_configured_positions_are_held_from_the_day_before_and_join_the_capital_base():
    seen = []
    frame = pd.DataFrame({"symbol": pd.Series([SYM], dtype=object), "longPosition": np.array([100], dtype=np.int64),
                          "longPositionAvgPrice": [100.0]})
    run = Run({"onBar": per_day([lambda e: seen.append(as_dict(BT["getPosition"](e, SYM)))])},
              setLastDayPosition=m.Table.from_pandas(frame))
    run.feed(bars([("2024-04-10", SYM, 101.0, 0.028)]))
    run.end()
    assert (seen[0]["longPosition"], seen[0]["lastDayLongPosition"]) == (100, 100)
    assert py(run.call("getAvailableCash")) == 1e6
    row = run.call("getDailyTotalPortfolios").to_pandas().iloc[0]
    assert row["totalEquity"] == pytest.approx(1e6 + 100 * 101.0)
    assert row["netValue"] == pytest.approx((1e6 + 100 * 101.0) / (1e6 + 100 * 100.0))
    run.drop()


# ---- indicators

def test_a_kline_indicator_reaches_on_bar_next_to_interbank_bars():
    ma2 = m.Session().exec("<mavg(tradeClean, 2)>")
    seen = []
    run = Run({"initialize": lambda ctx: BT["subscribeIndicator"](ctx["engine"], "kline", {"ma2": ma2}),
               "onBar": lambda ctx, msg, ind: seen.append(py(ind[SYM]["ma2"]))})
    assert list(run.call("genIndicatorColumns", "kline").to_pandas().columns) == ["symbol", "ma2"]
    run.feed(bars([("2024-04-10", SYM, 101.0, 0.028), ("2024-04-11", SYM, 102.0, 0.028),
                   ("2024-04-12", SYM, 104.0, 0.028)]))
    run.end()
    assert seen[0] is None and seen[1:] == [101.5, 103.0]
    run.drop()


def test_a_snapshot_indicator_reaches_on_snapshot_next_to_interbank_snapshots():
    seen = []
    metric = m.Session().exec("<cumcount(symbol)>")
    run = Run({"initialize": lambda ctx: BT["subscribeIndicator"](ctx["engine"], "snapshot", {"n": metric}),
               "onBar": None, "onSnapshot": lambda ctx, msg, ind: seen.append(py(ind["n"]))},
              dataType=m.Int(2), matchingMode=m.Int(3))
    run.feed(snapshots([("2024-04-10 10:00:00", 100.0, 100.5), ("2024-04-10 10:01:00", 100.1, 100.4)]))
    run.end()
    assert seen == [1.0, 2.0]
    run.drop()


@pytest.mark.parametrize("kind, over, message", [
    ("kline", dict(dataType=m.Int(2), matchingMode=m.Int(3)), "Only support to subscribe kline(ohlc) in bar data type."),
    ("snapshot", {}, "Only support to subscribe snapshot in snapshot and tick data type."),
    ("transaction", {}, "Only support subscribe transaction in CFFEX bond backtest."),
    ("snapshot_kline", dict(dataType=m.Int(2), matchingMode=m.Int(3)),
     "Only support to subscribe snapshot_kline(snapshot_ohlc) in snapshot data type when callback for snapshot is 1 "
     "or 2."),
])
def test_indicator_kinds_a_bond_engine_cannot_compute_are_refused(kind, over, message):
    metric = m.Session().exec("<cumcount(symbol)>")
    run = Run({"initialize": lambda ctx: BT["subscribeIndicator"](ctx["engine"], kind, {"n": metric}),
               "onSnapshot": lambda ctx, msg, ind: None}, **over)
    data = (snapshots([("2024-04-10 10:00:00", 100.0, 100.5)]) if over else
            bars([("2024-04-10", SYM, 101.0, 0.028)]))
    with pytest.raises(Exception, match=re.escape(P + message)):
        run.feed(data)
    run.drop()


# ---- indicators computed in batch over each appended table

BATCH_BONDS = [("A.IB", 3.0, 1, "2024-01-01", "2029-01-01"), ("B.IB", 3.0, 1, "2024-01-01", "2029-01-01")]
BAR_PARTS = [[("2024-04-10", "A.IB", 101.0, 0.028), ("2024-04-10", "B.IB", 99.0, 0.03),
              ("2024-04-11", "A.IB", 102.0, 0.028), ("2024-04-11", "B.IB", 98.0, 0.03)],
             [("2024-04-12", "A.IB", 104.0, 0.028), ("2024-04-12", "B.IB", 97.0, 0.03),
              ("2024-04-15", "A.IB", 105.0, 0.028)]]
SNAP_PARTS = [[("2024-04-10 10:00:00", "A.IB", 100.0, 100.5), ("2024-04-10 10:00:00", "B.IB", 99.0, 99.5),
               ("2024-04-10 10:01:00", "A.IB", 100.1, 100.4)],
              [("2024-04-10 10:01:00", "B.IB", 99.2, 99.6), ("2024-04-10 10:02:00", "A.IB", 100.3, 100.6)]]


def bond_snapshots(rows):
    """rows: (time, symbol, best bid, best ask)."""
    frame = snapshots([(r[0], r[2], r[3]) for r in rows]).to_pandas()
    frame["symbol"] = [r[1] for r in rows]
    return m.Table.from_pandas(frame, types=SNAP_TYPES)


def indicator_run(kinds, metrics, parts, batch, window="ALL", **over):
    """Feeds `parts` (one table each) to an interbank engine subscribing `metrics` for each kind;
    answers what each step's callback got: {symbol: (values...)} per bar step, (values...) per snapshot."""
    seen = []
    names = list(metrics)
    opts = dict(enableIndicatorOptimize=True, dataRetentionWindow=window) if batch else {}

    def initialize(ctx):
        for kind in kinds:
            BT["subscribeIndicator"](ctx["engine"], kind, {k: m.Session().exec(v) for k, v in metrics.items()})
    if "snapshot" in kinds:
        callbacks = {"onBar": None, "onSnapshot": lambda ctx, msg, ind: seen.append(tuple(py(ind[k]) for k in names))}
        over = dict(dict(dataType=m.Int(2), matchingMode=m.Int(3)), **over)
        feed = bond_snapshots
    else:
        callbacks = {"onBar": lambda ctx, msg, ind: seen.append(
            {py(s): tuple(py(v[k]) for k in names) for s, v in ind.items()})}
        feed = bars
    run = Run(dict(callbacks, initialize=initialize), ref=reference(BATCH_BONDS), **dict(opts, **over))
    for part in parts:
        run.feed(feed(part))
    run.end()
    run.drop()
    return seen


BAR_METRICS = {"ma2": "<mavg(tradeClean, 2)>", "volume": "<cumsum(tradeVolume)>"}
SNAP_METRICS = {"n": "<cumcount(symbol)>", "avg2": "<mavg(cumcount(symbol), 2)>"}


@pytest.mark.parametrize("kinds, metrics, parts, over", [
    (["kline"], BAR_METRICS, BAR_PARTS, {}),
    (["kline"], BAR_METRICS, BAR_PARTS, dict(dataType=m.Int(3))),
    (["snapshot"], SNAP_METRICS, SNAP_PARTS, {}),
], ids=["daily bars", "minute bars", "snapshots"])
def test_batch_indicators_give_the_values_of_the_stream_indicators(kinds, metrics, parts, over):
    stream = indicator_run(kinds, metrics, parts, False, **over)
    assert indicator_run(kinds, metrics, parts, True, **over) == stream
    assert len(stream) == (4 if kinds == ["kline"] else 5)
    if kinds == ["kline"]:
        assert stream[2] == {"A.IB": (103.0, 3e6), "B.IB": (97.5, 3e6)}
    else:
        assert stream == [(1.0, None), (1.0, None), (2.0, 1.5), (2.0, 1.5), (3.0, 2.5)]


@pytest.mark.parametrize("window, third_step", [
    ("ALL", {"A.IB": (103.0, 3e6), "B.IB": (97.5, 3e6)}),
    ("1", {"A.IB": (103.0, 2e6), "B.IB": (97.5, 2e6)}),
    ("2", {"A.IB": (103.0, 3e6), "B.IB": (97.5, 3e6)}),
    ("1d", {"A.IB": (103.0, 3e6), "B.IB": (97.5, 3e6)}),
    ("0", {"A.IB": (None, 1e6), "B.IB": (None, 1e6)}),
    ("None", {"A.IB": (None, 1e6), "B.IB": (None, 1e6)}),
])
def test_the_retention_window_is_what_a_batch_indicator_sees_of_earlier_tables(window, third_step):
    # The third step is the first row of the second table for each bond.
    seen = indicator_run(["kline"], BAR_METRICS, BAR_PARTS, True, window=window)
    assert seen[2] == third_step
    assert seen[3]["A.IB"][0] == 104.5


def test_a_kline_subscription_on_interbank_snapshots_is_taken_by_the_batch_computation():
    seen = indicator_run(["snapshot", "kline"], SNAP_METRICS, SNAP_PARTS, True)
    assert seen == [(1.0, None), (1.0, None), (2.0, 1.5), (2.0, 1.5), (3.0, 2.5)]


def test_batch_subscriptions_count_their_indicators_and_make_no_stream_engine():
    def initialize(ctx):
        for kind in ("snapshot", "kline"):
            BT["subscribeIndicator"](ctx["engine"], kind, {k: m.Session().exec(v) for k, v in SNAP_METRICS.items()})
    run = Run({"initialize": initialize, "onBar": None, "onSnapshot": lambda ctx, msg, ind: None},
              ref=reference(BATCH_BONDS), dataType=m.Int(2), matchingMode=m.Int(3), enableIndicatorOptimize=True)
    run.feed(bond_snapshots(SNAP_PARTS[0]))
    stat = m.Session().exec("getBacktestEngineStat(e)", {"e": run.engine}).to_pandas()
    assert list(stat["numIndicators"]) == [4]
    for kind in ("snapshot", "kline"):
        with pytest.raises(Exception):
            m.Session().exec("getStreamEngine(n)", {"n": run.name + "_reactiveState_" + kind})
    run.drop()


def test_a_batch_indicator_of_a_step_split_over_two_tables_keeps_the_rows_of_the_first():
    # 10:01 for A ends one table, 10:01 for B begins the next: one step, two indicator rows.
    parts = [SNAP_PARTS[0], SNAP_PARTS[1][:1], SNAP_PARTS[1][1:]]
    assert indicator_run(["snapshot"], SNAP_METRICS, parts, True) == indicator_run(["snapshot"], SNAP_METRICS, parts,
                                                                                   False)


BATCH_JIT = {
    "kline": ("""def (mutable ctx) {
    k = dict(STRING, ANY); k["ma2"] = <mavg(tradeClean, 2)>
    subscribeIndicator(ctx.engine, "kline", k)
}""", "onBar", """def (mutable ctx, msg, ind) {
    ctx.log.append!(string(ind["A.IB"].ma2) + " " + string(ind["B.IB"].ma2))
}""", [BAR_PARTS[0], BAR_PARTS[1][:2]], bars, {}, [" ", "101.5 98.5", "103 97.5"]),
    "snapshot": ("""def (mutable ctx) {
    k = dict(STRING, ANY); k["n"] = <cumcount(symbol)>
    subscribeIndicator(ctx.engine, "snapshot", k)
}""", "onSnapshot", """def (mutable ctx, msg, ind) {
    ctx.log.append!(msg.symbol + " " + string(ind.n))
}""", SNAP_PARTS, bond_snapshots, dict(dataType=m.Int(2), matchingMode=m.Int(3)),
                 ["A.IB 1", "B.IB 1", "A.IB 2", "B.IB 2", "A.IB 3"]),
}


@pytest.mark.parametrize("kind", ["kline", "snapshot"])
@pytest.mark.parametrize("jit", [False, True])
@pytest.mark.parametrize("batch", [False, True])
def test_batch_indicators_reach_compiled_callbacks_as_instances(kind, jit, batch):
    init, slot, callback, parts, feed, over, expected = BATCH_JIT[kind]
    opts = dict(enableIndicatorOptimize=True, dataRetentionWindow="ALL") if batch else {}
    fns = {"initialize": m.FunctionDef(init), slot: m.FunctionDef(callback)}
    engine = BT["createBacktester"](next(names), config(context={"log": [""]}, **opts, **over), fns, jit,
                                    reference(BATCH_BONDS))
    for part in parts:
        BT["appendQuotationMsg"](engine, feed(part))
    BT["appendEndMarker"](engine)
    log = re.search(r"log\W*\[(.*)\]", str(BT["getContextDict"](engine))).group(1).replace('"', "").split(",")[1:]
    assert log == expected
    BT["dropBacktestEngine"](engine)


@pytest.mark.parametrize("over, message", [
    (dict(enableIndicatorOptimize=m.Int(1)), "Invalid config: enableIndicatorOptimize should be a bool scalar."),
    (dict(isBacktestMode=False, dataRetentionWindow="3"),
     "Invalid config: can't set backtestModeWindow config if isBacktestMode is false."),
    (dict(dataRetentionWindow=m.Int(3)), "Invalid config: backtestModeWindow should be a string scalar."),
])
def test_batch_configuration_refusals_at_creation(over, message):
    with pytest.raises(Exception, match=re.escape(P + message)):
        Run(**over)


@pytest.mark.parametrize("window, kinds, message", [
    ("d", ["kline"], "Invalid window size string."),
    ("3000000000", ["kline"], "Invalid window size string."),
    ("ALL", ["kline", "kline"], "Can't subscribe multiple times indicator on the same mode."),
])
def test_batch_subscription_refusals_at_the_first_table(window, kinds, message):
    with pytest.raises(Exception, match=re.escape(P + message)):
        indicator_run(kinds, BAR_METRICS, BAR_PARTS, True, window=window)


XSHG_INDICATORS_INIT = """def (mutable ctx) {
    s = dict(STRING, ANY); s["n"] = <cumcount(symbol)>
    t = dict(STRING, ANY); t["ma2"] = <mavg(tradeClean, 2)>; t["volume"] = <cumsum(tradeVolume)>
    subscribeIndicator(ctx.engine, "snapshot", s)
    subscribeIndicator(ctx.engine, "transaction", t)
}"""
XSHG_INDICATORS_SNAPSHOT = """def (mutable ctx, msg, ind) {
    ctx.log.append!(typestr(ind) + " snap " + msg.symbol + " " + ind.symbol + " " + string(ind.n))
}"""
XSHG_INDICATORS_TRANSACTION = """def (mutable ctx, msg, ind) {
    ctx.log.append!(typestr(ind) + " trade " + msg.symbol + " " + ind.symbol + " " + string(msg.tradeClean) + " " + string(ind.ma2) +
        " " + string(ind.volume))
}"""


@pytest.mark.parametrize("jit, kind", [(False, "DICTIONARY"), (True, "OBJECT")])
def test_exchange_bond_snapshot_and_trade_indicators_come_with_their_messages(jit, kind):
    """Snapshot indicators run on each published snapshot, trade indicators on the trade rows only, both keyed
    by symbol; trade k gets indicator row k."""
    ref = reference([(XSYM, 3.0, 1, "2024-01-01", "2029-01-01"), ("019548.SH", 3.0, 1, "2024-01-01", "2029-01-01")])
    fns = {"initialize": m.FunctionDef(XSHG_INDICATORS_INIT), "onSnapshot": m.FunctionDef(XSHG_INDICATORS_SNAPSHOT),
           "onTransaction": m.FunctionDef(XSHG_INDICATORS_TRANSACTION)}
    engine = BT["createBacktester"](next(names), config(strategyGroup="XSHGBond", dataType=m.Int(2),
                                                       matchingMode=m.Int(1), context={"log": [""]}),
                                    fns, jit, ref)
    assert list(BT["genIndicatorColumns"](engine, "transaction").to_pandas().columns) == ["symbol", "ma2", "volume"]
    BT["appendQuotationMsg"](engine, xshg([
        offer("10:00:00", bid=100.10, ask=100.50), offer("10:00:00", bid=99.0, ask=99.5, symbol="019548.SH"),
        trade("10:00:30", 100.35), trade("10:00:30", 99.2, symbol="019548.SH"), trade("10:00:30", 100.45),
        offer("10:01:00", bid=100.20, ask=100.40), trade("10:01:30", 100.25), offer("10:02:00", bid=100.3, ask=100.4)]))
    BT["appendEndMarker"](engine)
    log = re.search(r"log\W*\[(.*)\]", str(BT["getContextDict"](engine))).group(1).replace('"', "").split(",")[1:]
    assert log == [f"{kind} snap {XSYM} {XSYM} 1", f"{kind} snap 019548.SH 019548.SH 1",
                   f"{kind} trade {XSYM} {XSYM} 100.35  100", f"{kind} trade 019548.SH 019548.SH 99.2  100",
                   f"{kind} trade {XSYM} {XSYM} 100.45 100.4 200",
                   # 019548.SH sent no offer since its trade: its record holds the trade alone.
                   f"{kind} snap {XSYM} {XSYM} 2", f"{kind} snap 019548.SH 019548.SH 2",
                   f"{kind} trade {XSYM} {XSYM} 100.25 100.35 300",
                   f"{kind} snap {XSYM} {XSYM} 3"]
    BT["dropBacktestEngine"](engine)


@pytest.mark.parametrize("callbacks, kinds, message", [
    ({}, ["transaction"], "Can't subscribe transaction indicator when not set onTransaction callback."),
    ({"onTransaction": lambda ctx, msg, ind: None}, ["snapshot", "snapshot"],
     "Can't subscribe multiple times indicator on the same mode."),
    ({}, ["kline"], "Only support to subscribe kline(ohlc) in bar data type."),
])
def test_exchange_bond_indicator_refusals(callbacks, kinds, message):
    metric = m.Session().exec("<cumcount(symbol)>")

    def init(ctx):
        for k in kinds:
            BT["subscribeIndicator"](ctx["engine"], k, {"n": metric})
    run = xshg_run(initialize=init, onSnapshot=lambda ctx, msg, ind: None, **callbacks)
    with pytest.raises(Exception, match=re.escape(P + message)):
        run.feed(xshg([offer("10:00:00", bid=100.1, ask=100.5)]))
    run.drop()


def test_an_exchange_bond_order_fills_against_the_offers_through_the_matcher():
    orders, trades = [], []

    def on_snapshot(ctx, msg, ind):
        if not orders and py(msg["symbol"]) == XSYM:
            # Offers of exchange bonds settle as type 2.
            orders.append(py(BT["submitOrder"](ctx["engine"], bond_order("2024-04-10 10:00:30", 1, 100.5, 100,
                                                                          symbol=XSYM, settl=2))))
    run = xshg_run(onSnapshot=on_snapshot, onTrade=lambda ctx, t: trades.append(as_dict(t)))
    run.feed(xshg([offer("10:00:00", bid=100.1, ask=100.5), offer("10:01:00", bid=100.1, ask=100.5),
                   offer("10:02:00", bid=100.1, ask=100.5), offer("10:03:00", bid=100.1, ask=100.5)]))
    run.end()
    assert [(t["tradeQty"], t["tradePrice"]) for t in trades] == [(100, pytest.approx(100.5))]
    position = as_dict(run.call("getPosition", XSYM))
    assert position["longPosition"] == 100
    # Exchange bonds take accrued interest and full price from the latest quote.
    assert position["accruedInterest"] == 1.0 and position["fullBondPrice"] == pytest.approx(101.3)
    run.drop()


@pytest.mark.parametrize("outer, inner, inner_status, left", [(10, 10, -1, 0), (6, 6, -1, 4), (6, 4, 1, 0)])
def test_a_sale_filled_at_once_holds_its_quantity_through_its_acceptance_callback(outer, inner, inner_status, left):
    """A sale is checked, reported accepted to onOrder, then booked: a sale submitted from that onOrder call
    finds the quantity already held."""
    statuses = {}

    def on_order(ctx, o):
        oid, status = py(o["orderId"]), py(o["status"])
        statuses.setdefault(oid, []).append(status)
        if oid == 2 and status == 4:
            BT["submitOrder"](ctx["engine"], bond_order("2024-04-11", 2, 100.5, inner))

    on_bar = per_day([lambda e: BT["submitOrder"](e, bond_order("2024-04-10", 1, 100.0, 10)),
                      lambda e: BT["submitOrder"](e, bond_order("2024-04-11", 2, 100.5, outer))])
    run = Run({"onBar": on_bar, "onOrder": on_order})
    run.feed(bars([("2024-04-10", SYM, 100.0, 0.03), ("2024-04-11", SYM, 100.5, 0.03),
                   ("2024-04-12", SYM, 100.2, 0.03)]))
    run.end()
    assert statuses[2][-1] == 1
    assert statuses[3][-1] == inner_status
    details = run.frame("getTradeDetails")
    sold = details[(details.direction == 2) & (details.orderStatus == 1)]["tradeQty"].sum()
    assert 10 - sold == left
    run.drop()


def levels(**columns):
    """Sets the first snapshot row's array columns to the given lists."""
    def change(frame):
        for name, values in columns.items():
            frame[name] = pd.Series([values], dtype=object)
    return change


def channel(text):
    """Sets the first snapshot row's symbolSource."""
    return lambda frame: frame.__setitem__("symbolSource", pd.Series([text], dtype=object))


def both(*changes):
    def change(frame):
        for c in changes:
            c(frame)
    return change


@pytest.mark.parametrize("change, message", [
    (levels(bidPrice=[100.0, 99.9, 99.8], bidQty=[1, 2, 3], bidSettlType=[0, 0], bidYield=[2.9] * 3),
     "the number of bidPrice and bidSettlType must be equal. "),
    (levels(askPrice=[100.5, 100.6, 100.7], askQty=[1, 2]), "the number of offerPrice and offerQty must be equal. "),
    (levels(bidPrice=[100.0, 99.9], bidQty=[1]), "the number of bidPrice and bidQty must be equal. "),
    (levels(bidPrice=[99.0] * 1025, bidQty=[1] * 1025, bidSettlType=[0] * 1025, bidYield=[2.9] * 1025),
     "the number of bidPrice, offerPrice, bidQty, offerQty must be less than 1024"),
    (channel("esp"), "symbolSource must be X_BOND, ESP or CFFEX_BOND"),
    # The level counts are checked before the channel.
    (both(levels(bidPrice=[100.0, 99.9], bidQty=[1]), channel("esp")),
     "the number of bidPrice and bidQty must be equal. "),
    (levels(bidPrice=[99.0] * 1024, bidQty=[1] * 1024, bidSettlType=[0] * 1024, bidYield=[2.9] * 1024), None),
])
def test_interbank_snapshot_levels_and_channels_are_checked_row_by_row(change, message):
    frame = snapshots([("2024-04-10 10:00:00", 100.0, 100.5)]).to_pandas()
    change(frame)
    run = Run({"onBar": None, "onSnapshot": lambda ctx, msg, ind: None}, dataType=m.Int(2), matchingMode=m.Int(1),
              cash=1e9)
    table = m.Table.from_pandas(frame, types=SNAP_TYPES)
    if message is None:
        run.feed(table)
    else:
        with pytest.raises(Exception, match=re.escape(message)):
            run.feed(table)
    run.drop()


@pytest.mark.parametrize("direction, order_type, outcome", [
    (1, 1, "filled"),    # at its own price, which values the bond until its market data arrives
    (1, 3, "never"),
    (2, 1, "rejected"),  # nothing to sell
    (2, 3, "never"),
])
def test_an_order_for_a_bond_never_quoted(direction, order_type, outcome):
    """A bond of the reference with no bars: a limit order trades at its own price, another type is refused
    for want of a last price (an error the strategy catches), and the run goes on to its end."""
    other = "240002.IB"
    seen = []

    def act(e):
        try:
            seen.append(BT["submitOrder"](e, bond_order("2024-01-02", direction, 100.0, 10, order_type=order_type,
                                                         symbol=other)).to_list())
        except Exception as ex:  # noqa: BLE001 - the refusal text is the subject
            seen.append(str(ex))

    ref = reference([(SYM, 3.0, 1, "2024-01-01", "2029-01-01"), (other, 3.0, 1, "2024-01-01", "2029-01-01")])
    run = Run({"onBar": per_day([act])}, ref=ref)
    try:
        run.feed(bars([("2024-01-02", SYM, 100, 2.5), ("2024-01-03", SYM, 100, 2.5)]))
        run.end()
        details = run.frame("getTradeDetails")
        portfolios = run.frame("getDailyTotalPortfolios")
        positions = run.frame("getPosition").set_index("symbol")
    finally:
        run.drop()
    assert len(portfolios) == 2
    if outcome == "never":
        assert seen == [P + f"Market data for symbol {other} has not been received yet, and its last price is "
                        "unavailable."]
        assert details.empty
    elif outcome == "rejected":
        assert seen == [[1]]
        assert details["orderStatus"].to_list() == [-1]
    if outcome != "filled":
        assert other not in positions.index
        return
    assert seen == [[1]]
    assert details[["tradePrice", "tradeQty", "orderStatus"]].values.tolist() == [[100.0, 10, 1]]
    assert (positions.loc[other, "longPosition"], positions.loc[other, "lastPrice"]) == (10, 100.0)
    assert portfolios["cash"].tolist() == pytest.approx([1e6 - 1000 * 1.0002] * 2)
    assert portfolios["totalMarketValue"].tolist() == pytest.approx([1000.0] * 2)


def check_priced_at(row, day, yield_):
    """The position row's analytics are the host's for a 3% bond maturing 2029-01-01 settled on `day` at
    `yield_`."""
    full, duration = host("bondDirtyPrice", yield_, day), host("bondDuration", yield_, day)
    assert row["yield"] == pytest.approx(yield_ * 100, rel=1e-12)
    assert row["fullBondPrice"] == pytest.approx(full, rel=1e-12)
    assert row["duration"] == pytest.approx(duration, rel=1e-12)
    assert row["convexity"] == pytest.approx(host("bondConvexity", yield_, day), rel=1e-12)
    assert row["DV01"] == pytest.approx(full * duration / (1 + yield_) * 0.0001, rel=1e-12)


# (data, first fills before 240002.IB's first quotation, the price it is valued at): the quote comes on
# 2024-04-12 at 99.0, yield 2.85% on snapshots (the mid of 2.9 and 2.8), 3.21% on bars.
@pytest.mark.parametrize("data, fills, valued_at", [
    ("bars", [(1, 100.0, 10)], 100.0),
    ("bars", [(1, 98.0, 10)], 98.0),
    ("bars", [(1, 100.0, 10), (2, 98.0, 4)], 100.0),  # a sale does not move the price the bond is valued at
    ("snapshots", [(1, 98.0, 10)], 98.0),
], ids=["bars at 100", "bars at 98", "bars at 100, sold at 98", "snapshots at 98"])
def test_a_bond_valued_at_its_fill_price_is_priced_at_the_yield_it_implies(data, fills, valued_at):
    """Bought (matching mode 3) before its first quotation: each day until the quote its yield is the host's
    bondYield of the fill price plus that day's accrued interest, so its full price is that dirty price and
    duration, convexity and DV01 are those of that yield; from the quote on, the quote's figures."""
    other = "240002.IB"

    def buy(e):
        for direction, price, qty in fills:
            BT["submitOrder"](e, bond_order("2024-04-10 10:00:00", direction, price, qty, symbol=other,
                                            channel="X_BOND"))

    ref = reference([(SYM, 3.0, 1, "2024-01-01", "2029-01-01"), (other, 3.0, 1, "2024-01-01", "2029-01-01")])
    if data == "bars":
        run = Run({"onBar": per_day([buy])}, ref=ref)
        run.feed(bars([("2024-04-10", SYM, 100.0, 0.028), ("2024-04-11", SYM, 100.0, 0.028),
                       ("2024-04-12", other, 99.0, 0.0321)]))
        quoted = 0.0321
    else:
        run = Run({"onBar": None, "onSnapshot": per_day([buy])}, ref=ref, dataType=m.Int(2))
        run.feed(snapshots([("2024-04-10 10:00:00", 100.0, 100.2), ("2024-04-11 10:00:00", 100.0, 100.2),
                            ("2024-04-12 10:00:00", 98.9, 99.1, other)]))
        quoted = 0.0285
    run.end()
    daily = run.frame("getDailyPosition")
    run.drop()
    rows = daily[daily["symbol"] == other].to_dict("records")
    assert [str(r["tradeDate"])[:10] for r in rows] == ["2024-04-10", "2024-04-11", "2024-04-12"]
    for row, day in zip(rows[:2], ["2024-04-10", "2024-04-11"]):
        assert row["lastPrice"] == valued_at
        implied = py(m._bondYield(d(day), d("2029-01-01"), 0.03, valued_at + row["accruedInterest"], m.Int(1)))
        check_priced_at(row, day, implied)
        assert row["fullBondPrice"] == pytest.approx(valued_at + row["accruedInterest"], rel=1e-12)
    # At par the coupon rate (to the accrual's day count), below par above it; never the 0 of no quote.
    assert rows[0]["yield"] == (pytest.approx(3.0, abs=0.01) if valued_at == 100.0 else pytest.approx(3.46, abs=0.01))
    assert rows[2]["lastPrice"] == 99.0
    check_priced_at(rows[2], "2024-04-12", quoted)
    # The money columns keep to the price the bond is valued at.
    held = sum(q if side == 1 else -q for side, _, q in fills)
    assert [r["totalValue"] for r in rows] == pytest.approx([held * valued_at] * 2 + [held * 99.0])


@pytest.mark.parametrize("group", ["CFETSBond", "XSHGBond"])
def test_a_bond_updated_before_any_market_data_is_priced_at_the_yield_of_its_price(group):
    """updatePosition before any data (settled on the value date, no interest accrued): the exchange bond has
    no quoted full price either, so both are priced at the yield of the price given, until their first data."""
    exchange = dict(strategyGroup="XSHGBond", dataType=m.Int(2), matchingMode=m.Int(1)) if group == "XSHGBond" else {}
    run = Run({"onBar": None, "onSnapshot": lambda ctx, msg, ind: None} if exchange else None,
              ref=reference([(SYM, 3.0, 1, "2024-01-01", "2029-01-01")]), isBacktestMode=False, **exchange)
    run.call("updatePosition", SYM, 100, 98.0)
    row = as_dict(run.call("getPosition", SYM))
    assert (row["lastPrice"], row["accruedInterest"], row["totalValue"]) == (98.0, 0.0, 9800.0)
    check_priced_at(row, "2024-01-01", py(m._bondYield(d("2024-01-01"), d("2029-01-01"), 0.03, 98.0, m.Int(1))))
    assert row["fullBondPrice"] == pytest.approx(98.0, rel=1e-12)
    # The first market data takes over: the bar's yield, or the exchange quote's figures (published a step on).
    if exchange:
        run.feed(xshg([offer(t, 100.0, 100.4, symbol=SYM) for t in ("10:00:00", "10:00:03", "10:00:06")]))
    else:
        run.feed(bars([("2024-04-10", SYM, 101.0, 0.028)]))
    row = as_dict(run.call("getPosition", SYM))
    run.drop()
    if exchange:
        quoted = (row["lastPrice"], row["yield"], row["fullBondPrice"], row["accruedInterest"])
        assert quoted == (100.2, 2.45, 101.2, 1.0)
        assert row["duration"] == pytest.approx(host("bondDuration", 0.0245, "2024-04-10"), rel=1e-12)
    else:
        assert row["lastPrice"] == 101.0
        check_priced_at(row, "2024-04-10", 0.028)



# A 3% bond maturing 2029-01-01 on 2024-04-10, at a clean price of 100: the host's yield of 100 plus the
# day's accrued interest (0.8219), and the full price, duration and DV01 of that yield.
AT_PAR = {"yield": 2.9975, "fullBondPrice": 100.8219, "accruedInterest": 0.8219, "duration": 4.4439,
          "DV01": 0.0435}


@pytest.mark.parametrize("group", ["CFETSBond", "XSHGBond"])
def test_a_last_price_given_by_set_position_is_valued_like_a_fill_at_that_price(group):
    """setPosition before any data of the bond: until its first data the bond is priced at the yield its
    last price implies on each trading day, as a limit buy filled at that price before any data is."""
    other = "240002.IB"
    ref = reference([(SYM, 3.0, 1, "2024-01-01", "2029-01-01"), (other, 3.0, 1, "2024-01-01", "2029-01-01")])
    seen = []
    look = lambda e: seen.append(as_dict(BT["getPosition"](e, SYM)))  # noqa: E731
    if group == "XSHGBond":
        run = Run({"onBar": None, "onSnapshot": lambda ctx, msg, ind: look(ctx["engine"])}, ref=ref,
                  strategyGroup="XSHGBond", dataType=m.Int(2), matchingMode=m.Int(1))
        data = xshg([offer(t, 100.0, 100.4, symbol=other) for t in ("10:00:00", "10:00:03", "10:00:06")])
    else:
        run = Run({"onBar": per_day([look])}, ref=ref)
        data = bars([("2024-04-10", other, 100.0, 0.028)])
    run.call("setPosition", SYM, 1000, 100.0, 100.0)
    run.feed(data)
    run.end()
    daily = run.frame("getDailyPosition")
    run.drop()
    row = daily[daily["symbol"] == SYM].iloc[0].to_dict()
    for figures in (seen[0], row):
        assert {k: round(figures[k], 4) for k in AT_PAR} == AT_PAR
        assert (figures["lastPrice"], figures["totalValue"]) == (100.0, 100_000.0)
        implied = py(m._bondYield(d("2024-04-10"), d("2029-01-01"), 0.03, 100.0 + figures["accruedInterest"],
                                  m.Int(1)))
        check_priced_at(figures, "2024-04-10", implied)
    if group == "CFETSBond":
        # The same figures as a limit buy of 1,000 at 100 filled before any data of the bond.
        bought = []
        run = Run({"onBar": per_day([lambda e: (BT["submitOrder"](e, bond_order("2024-04-10", 1, 100.0, 1000)),
                                                bought.append(as_dict(BT["getPosition"](e, SYM))))])}, ref=ref)
        run.feed(data)
        run.end()
        run.drop()
        columns = ["lastPrice", "yield", "fullBondPrice", "accruedInterest", "duration", "convexity", "DV01"]
        assert [seen[0][k] for k in columns] == pytest.approx([bought[0][k] for k in columns], rel=1e-12)


# ---- a missing price or yield in market data

NAN = float("nan")
OTHER = "240002.IB"
MISSING_REF = [(SYM, 3.0, 1, "2024-01-01", "2029-01-01"), (OTHER, 3.0, 1, "2024-01-01", "2029-01-01")]


def nullable_bars(rows, null):
    """bars() whose missing values (None) are nulls, or NaN in a float64 column."""
    n = len(rows)
    column = (lambda values: pd.array(values, dtype="Float64")) if null else \
        (lambda values: np.array([NAN if v is None else v for v in values], dtype=float))
    frame = pd.DataFrame({
        "symbol": pd.Series([r[1] for r in rows], dtype=object),
        "symbolName": pd.Series(["bond"] * n, dtype=object),
        "tradeDate": pd.to_datetime([r[0] for r in rows]).astype("datetime64[ms]"),
        "tradeClean": column([r[2] for r in rows]), "tradeDirty": [101.0] * n,
        "tradeAccruedInterest": [1.0] * n, "yield": column([r[3] for r in rows]), "tradeVolume": [1e6] * n})
    return m.Table.from_pandas(frame)


def bar_results(rows, data_type, null):
    """1,000 of SYM bought at 100 at the first step, held through the rows: the position each step sees (by
    time), the day rows of the portfolio and of SYM."""
    steps = {}

    def on_bar(ctx, msg, ind):
        e = ctx["engine"]
        if not steps:
            BT["submitOrder"](e, bond_order(rows[0][0], 1, 100.0, 1000))
        p = as_dict(BT["getPosition"](e, SYM))
        steps[str(py(ctx["tradeTime"]))] = {k: p[k] for k in POSITION_FIGURES}
    run = Run({"onBar": on_bar}, ref=reference(MISSING_REF), dataType=m.Int(data_type))
    try:
        run.feed(nullable_bars(rows, null))
        run.end()
        portfolios = run.frame("getDailyTotalPortfolios")
        daily = run.frame("getDailyPosition")
    finally:
        run.drop()
    daily = daily[daily["symbol"] == SYM].set_index("tradeDate")
    return steps, portfolios.set_index("tradeDate"), daily


POSITION_FIGURES = ["longPosition", "lastPrice", "totalValue", "yield", "fullBondPrice", "duration", "DV01",
                    "floatingProfit"]


@pytest.mark.parametrize("null", [False, True], ids=["NaN", "null"])
@pytest.mark.parametrize("data_type, at, missing", [
    (4, "2024-04-11", "price"),
    (4, "2024-04-11", "yield"),
    (4, "2024-04-11", "both"),
    (4, "2024-04-12", "price"),    # the last day of the run
    (3, "2024-04-11 10:00", "price"),   # mid-day
    (3, "2024-04-11 10:00", "yield"),
    (3, "2024-04-11 14:00", "price"),   # the day's last row
    (3, "2024-04-11 14:00", "yield"),
])
def test_an_interbank_bar_without_a_price_or_yield_changes_nothing_a_price_would(data_type, at, missing, null):
    """The bond keeps its last valid price and yield: every day row, cash and value are those of the same data
    without that row, but for the day of a row whose price the bond took; nothing is 0, NaN or infinite."""
    days = ["2024-04-10", "2024-04-11", "2024-04-12"]
    times = ["10:00", "14:00"] if data_type == 3 else [None]
    prices = iter([100.0, 100.2, 100.5, 100.4, 101.0, 100.8])
    rows = []
    for day in days:
        for time in times:
            when = day if time is None else f"{day} {time}"
            rows += [(when, SYM, next(prices), 0.028 + len(rows) / 10_000), (when, OTHER, 100.0, 0.028)]
    subject = next(k for k, r in enumerate(rows) if r[0] == at and r[1] == SYM)
    when, symbol, clean, yield_ = rows[subject]
    gapped = list(rows)
    gapped[subject] = (when, symbol, None if missing in ("price", "both") else clean,
                       None if missing in ("yield", "both") else yield_)
    # A price taken from the row is the row's own, so its day may differ when the row ends the day.
    own_day = when[:10] if missing == "yield" and (data_type == 4 or when.endswith("14:00")) else None
    steps, portfolios, daily = bar_results(gapped, data_type, null)
    expected_steps, expected_portfolios, expected_daily = bar_results(rows[:subject] + rows[subject + 1:],
                                                                      data_type, null)
    # The row's own step (other bonds' rows make it a step without the row too) sees the bond's last valid
    # figures, and the row's price when it has one; the other steps see what they see without the row.
    own_key = next(k for k in steps if pd.Timestamp(k) == pd.Timestamp(when))
    own, without = steps.pop(own_key), expected_steps.pop(own_key)
    if missing == "yield":
        assert (own["lastPrice"], own["totalValue"], own["yield"]) == (clean, 1000 * clean, without["yield"])
        assert own["duration"] == pytest.approx(host("bondDuration", own["yield"] / 100, when[:10]), rel=1e-12)
    else:
        assert own == without
    assert {k: v for k, v in steps.items() if k[:10] != own_day} == \
        {k: v for k, v in expected_steps.items() if k[:10] != own_day}
    assert len(portfolios) == len(expected_portfolios) == 3
    assert np.isfinite(portfolios.select_dtypes("number").to_numpy()).all()
    assert np.isfinite(daily[POSITION_FIGURES].to_numpy(dtype=float)).all()
    for k, day in enumerate(days):
        stamp = pd.Timestamp(day)
        if day == own_day:
            assert daily.loc[stamp, "lastPrice"] == clean
            # The yield of the bond's last valid row, never 0.
            assert daily.loc[stamp, "yield"] == pytest.approx(expected_daily.loc[stamp, "yield"], abs=1e-12)
            continue
        # The day after it moves from the price it took.
        moves = ["pnl", "ratio"] if k > 0 and days[k - 1] == own_day else []
        assert portfolios.loc[stamp].drop(moves).to_dict() == pytest.approx(
            expected_portfolios.loc[stamp].drop(moves).to_dict(), rel=1e-12, abs=1e-9)
        assert daily.loc[stamp, POSITION_FIGURES].to_dict() == pytest.approx(
            expected_daily.loc[stamp, POSITION_FIGURES].to_dict(), rel=1e-12, abs=1e-9)


def quote_snapshots(rows):
    """rows: (time, bid, ask, bid yield, ask yield, trades as [(price, yield)]) of SYM, 2,000,000 a side."""
    n = len(rows)
    data = {"symbol": [SYM] * n, "symbolSource": ["X_BOND"] * n,
            "timestamp": pd.to_datetime([r[0] for r in rows]).astype("datetime64[ms]"),
            "bidSettlType": [[0]] * n, "bidQty": [[2_000_000]] * n, "bidPrice": [[r[1]] for r in rows],
            "bidYield": [[r[3]] for r in rows], "askSettlType": [[0]] * n, "askQty": [[2_000_000]] * n,
            "askPrice": [[r[2]] for r in rows], "askYield": [[r[4]] for r in rows],
            "tradePrice": [[p for p, _ in r[5]] for r in rows], "tradeQty": [[1_000_000] * len(r[5]) for r in rows],
            "settlType": [[0] * len(r[5]) for r in rows], "yield": [[y for _, y in r[5]] for r in rows]}
    frame = pd.DataFrame({k: pd.Series(v, dtype=object) if SNAP_TYPES[k].endswith("[]") or SNAP_TYPES[k] == "STRING"
                          else v for k, v in data.items()})
    return m.Table.from_pandas(frame, types=SNAP_TYPES)


# Snapshot rows of SYM (time, bid, ask, bid yield, ask yield, trades [(price, yield)]) around the row under
# test, with the price and yield the bond has at that row; 1,000 bought at 100.6 at the first row.
@pytest.mark.parametrize("case, row, price_at_row, yield_at_row", [
    ("trade without a yield", ("10:01", 100.0, 100.5, 2.9, 2.8, [(100.2, NAN)]), 100.2, 2.85),
    ("trade without a price", ("10:01", 100.0, 100.5, 2.9, 2.8, [(NAN, 2.7)]), 100.25, 2.85),
    ("quotes without yields", ("10:01", 100.0, 100.5, NAN, NAN, []), 100.25, 2.85),
    ("quotes without prices", ("10:01", NAN, NAN, 2.6, 2.5, []), 100.25, 2.85),
    ("quotes of nothing", ("10:01", 0.0, 0.0, 0.0, NAN, [(0.0, 2.7)]), 100.25, 2.85),
    ("the day's last row", ("10:03", NAN, NAN, NAN, NAN, [(NAN, NAN)]), 100.3, 2.7),
])
def test_an_interbank_snapshot_without_a_price_or_yield_keeps_the_last_valid_ones(case, row, price_at_row,
                                                                                 yield_at_row):
    """The row's own step sees the last valid price and yield (never 0 nor NaN: the duration of that yield)
    and the run goes on; every other step and every day row are those of the same data without the row."""
    def results(rows):
        seen = {}

        def on_snapshot(ctx, msg, ind):
            e = ctx["engine"]
            if not seen:
                BT["submitOrder"](e, bond_order("2024-04-10 10:00:00", 1, 100.6, 1000, channel="X_BOND"))
            p = as_dict(BT["getPosition"](e, SYM))
            seen[str(py(ctx["tradeTime"]))] = {k: p[k] for k in POSITION_FIGURES}
        run = Run({"onBar": None, "onSnapshot": on_snapshot}, dataType=m.Int(2), cash=1e9)
        try:
            run.feed(quote_snapshots(rows))
            run.end()
            return seen, run.frame("getDailyTotalPortfolios"), run.frame("getDailyPosition")
        finally:
            run.drop()

    rows = [("2024-04-10 10:00", 100.0, 100.5, 2.9, 2.8, []), ("2024-04-10 10:02", 100.0, 100.5, 2.6, 2.8,
                                                                 [(100.3, 2.7)]),
            ("2024-04-11 10:00", 100.0, 100.5, 2.9, 2.8, [])]
    subject = ("2024-04-10 " + row[0],) + row[1:]
    seen, portfolios, daily = results(sorted(rows + [subject]))
    expected, expected_portfolios, expected_daily = results(rows)
    own = seen.pop(next(k for k in seen if pd.Timestamp(k) == pd.Timestamp(subject[0])))
    assert (own["lastPrice"], own["yield"]) == pytest.approx((price_at_row, yield_at_row), abs=1e-12)
    assert own["duration"] == pytest.approx(host("bondDuration", yield_at_row / 100, "2024-04-10"), rel=1e-12)
    assert seen == expected
    assert portfolios.to_dict("list") == expected_portfolios.to_dict("list")
    assert daily.to_dict("list") == expected_daily.to_dict("list")


def test_an_interbank_bond_without_a_valid_price_yet_has_no_last_price():
    """Rows of a bond that never give a price leave it without one: an order that needs it meets the
    market-data text (the run goes on), and it is never valued at 0."""
    errors = []

    def on_snapshot(ctx, msg, ind):
        try:
            BT["submitOrder"](ctx["engine"], bond_order("2024-04-10 10:00:00", 1, 0.0, 10, order_type=3,
                                                        channel="X_BOND"))
        except Exception as ex:  # noqa: BLE001 - the refusal text is the subject
            errors.append(str(ex))
    run = Run({"onBar": None, "onSnapshot": on_snapshot}, dataType=m.Int(2), cash=1e9)
    run.feed(quote_snapshots([("2024-04-10 10:00", NAN, NAN, NAN, NAN, [(NAN, NAN)]),
                              ("2024-04-10 10:01", 0.0, 0.0, 2.9, 2.8, [(0.0, 2.9)])]))
    run.end()
    portfolios = run.frame("getDailyTotalPortfolios")
    run.drop()
    assert errors == [P + f"Market data for symbol {SYM} has not been received yet, and its last price is "
                      "unavailable."] * 2
    assert portfolios[["cash", "totalMarketValue"]].values.tolist() == [[1e9, 0.0]]


def on_day(day, row):
    """An exchange-bond row of another day at the same time of day."""
    return {k: (pd.Timestamp(day + " " + str(v)[11:]) if k in ("timestamp", "tradeTime", "bidTime", "askTime")
                else v) for k, v in row.items()}


@pytest.mark.parametrize("missing, at", [
    ("price", "10:00:06"), ("yield", "10:00:06"), ("both", "10:00:06"),   # mid-day
    ("price", "10:00:09"), ("yield", "10:00:09"),                         # the day's last row
])
def test_an_exchange_bond_trade_without_a_price_or_yield_keeps_the_last_valid_ones(missing, at):
    """Held 1,000 by setPosition: a trade row without a price (or yield) never values the bond at NaN nor
    raises in getPosition; the day rows are those of the data without it, but for the day of a trade whose
    price the bond took; the next day's pnl is the price move."""
    def results(rows):
        seen = {}

        def look(ctx, msg, ind):
            p = as_dict(BT["getPosition"](ctx["engine"], XSYM))
            seen[(py(msg["timestamp"]), len(seen))] = {k: p[k] for k in POSITION_FIGURES}
        run = xshg_run(onSnapshot=look, onTransaction=look)
        run.call("setPosition", XSYM, 1000, 100.0, 100.0)
        try:
            run.feed(xshg(rows))
            run.end()
            return seen, run.frame("getDailyTotalPortfolios").set_index("tradeDate")
        finally:
            run.drop()

    def priced(time, clean, yield_):
        row = trade(time, clean)
        row["yield"], row["tradeDirty"] = yield_, clean + 1.1
        return row
    day1 = [offer("10:00:00", bid=100.1, ask=100.5), priced("10:00:03", 100.3, 2.4), priced("10:00:06", 100.4, 2.3),
            priced("10:00:09", 100.2, 2.5)]
    day2 = [on_day("2024-04-11", offer("10:00:00", bid=100.6, ask=100.8)),
            on_day("2024-04-11", priced("10:00:03", 100.7, 2.2))]
    subject = next(k for k, r in enumerate(day1) if str(r["timestamp"]).endswith(at))
    gapped = [dict(r) for r in day1]
    if missing in ("price", "both"):
        gapped[subject].update(tradeClean=NAN, tradeDirty=NAN)
    if missing in ("yield", "both"):
        gapped[subject]["yield"] = NAN
    seen, portfolios = results(gapped + day2)
    expected, expected_portfolios = results(day1[:subject] + day1[subject + 1:] + day2)
    assert np.isfinite(portfolios.to_numpy(dtype=float)).all()
    assert all(np.isfinite(list(v.values())).all() for v in seen.values())
    took_price = missing == "yield"
    # A price the bond took at the day's end makes that day its own, and the next day moves from it.
    ended_day = took_price and at == "10:00:09"
    for day, moves in ([("2024-04-11", ["pnl", "ratio"])] if ended_day else
                       [("2024-04-10", []), ("2024-04-11", [])]):
        assert portfolios.loc[pd.Timestamp(day)].drop(moves).to_dict() == pytest.approx(
            expected_portfolios.loc[pd.Timestamp(day)].drop(moves).to_dict(), rel=1e-12, abs=1e-9)
    # The trade without a yield keeps the yield of the trade before it.
    own = [v for (t, _), v in seen.items() if str(t).endswith(at)]
    assert own and own[0]["yield"] == pytest.approx(2.4 if at == "10:00:06" else 2.3, abs=1e-12)
    if not took_price:
        assert own[0]["lastPrice"] == (100.3 if at == "10:00:06" else 100.4)
    # Day two: every step as without the row (from its first trade on when the row's price ended day one).
    since = "2024-04-11 10:00:03" if ended_day else "2024-04-11"
    assert {k[0]: v for k, v in seen.items() if str(k[0]) >= since} == \
        {k[0]: v for k, v in expected.items() if str(k[0]) >= since}


def missing_as_none(values):
    """A message's prices with a missing one (null or NaN) as None."""
    return [None if v is None or v != v else v for v in values]


def xshg_matched(rows, side, null):
    """A resting order of 100 (a buy at 99.0, or a sale at 101.0 of 100 held) meets the rows at 10:00:05 of
    XSYM between offers at 98.0 / 100.5 that never cross it: its fills, and the snapshot at 10:00:05 (the
    offers) or the one after (the trades) with the bond's last price then. NaN prices are nulls with `null`."""
    fills, seen = [], []

    def on_snapshot(ctx, msg, ind):
        e = ctx["engine"]
        if not seen:
            BT["submitOrder"](e, bond_order("2024-04-10 10:00:01", 1 if side == "buy" else 2,
                                            99.0 if side == "buy" else 101.0, 100, symbol=XSYM, settl=2))
        seen.append(as_dict(msg) | {"last": as_dict(BT["getLastestPrices"](e, XSYM)).get(XSYM)})
    run = xshg_run(onSnapshot=on_snapshot, onTrade=lambda ctx, t: fills.append((t["tradeQty"], t["tradePrice"])))
    if side == "sell":
        run.call("setPosition", XSYM, 100, 100.0, 100.0)
    around = [offer(t, bid=98.0, ask=100.5) for t in ("10:00:00", "10:00:03")]
    after = [offer(t, bid=98.0, ask=100.5) for t in ("10:00:10", "10:00:15")]
    table = xshg(around + rows + after)
    if null:
        frame = table.to_pandas()
        for column in ("bidClean", "askClean", "tradeClean"):
            frame[column] = pd.array(frame[column], dtype="Float64")
        table = m.Table.from_pandas(frame, types=XSHG_TYPES)
    try:
        run.feed(table)
        run.end()
        details = run.frame("getTradeDetails")
    finally:
        run.drop()
    assert not ((details["tradeQty"] > 0) & (details["tradePrice"] == 0)).any()
    step = [s for s in seen if str(s["timestamp"]) >= "2024-04-10 10:00:05"][0]
    return fills, step


# Rows at 10:00:05 (offers, or trades) around a resting buy at 99.0 (a sale at 101.0): an offer or trade
# without a clean price takes no part in matching, whatever its place; onSnapshot shows it as given,
# after the priced offers, and the bond's last price comes from what is priced.
@pytest.mark.parametrize("null", [False, True], ids=["NaN", "null"])
@pytest.mark.parametrize("side, rows, fills, bids, asks, trades, last", [
    ("buy", [offer("10:00:05", ask=NAN)], [], [], [None], [], None),
    ("buy", [offer("10:00:05", ask=NAN), offer("10:00:05", ask=98.9)], [(100, 99.0)], [], [98.9, None], [], 98.9),
    ("buy", [offer("10:00:05", ask=98.9), offer("10:00:05", ask=NAN)], [(100, 99.0)], [], [98.9, None], [], 98.9),
    ("buy", [offer("10:00:05", ask=98.9)], [(100, 99.0)], [], [98.9], [], 98.9),
    ("sell", [offer("10:00:05", bid=NAN), offer("10:00:05", bid=101.1)], [(100, 101.0)], [101.1, None], [], [],
     101.1),
    ("sell", [offer("10:00:05", bid=NAN)], [], [None], [], [], None),
    ("buy", [trade("10:00:05", NAN)], [], [98.0], [100.5], [None], 99.25),
    ("buy", [trade("10:00:05", 101.0), trade("10:00:05", NAN)], [], [98.0], [100.5], [101.0, None], 101.0),
    ("buy", [trade("10:00:05", NAN), trade("10:00:05", 98.9)], [(100, 99.0)], [98.0], [100.5], [None, 98.9], 98.9),
    ("buy", [trade("10:00:05", 98.9)], [(100, 99.0)], [98.0], [100.5], [98.9], 98.9),
])
def test_an_exchange_bond_offer_or_trade_without_a_price_fills_nothing(side, rows, fills, bids, asks, trades, last,
                                                                       null):
    got, step = xshg_matched(rows, side, null)
    assert got == [(q, pytest.approx(p)) for q, p in fills]
    assert (missing_as_none(step["bidClean"]), missing_as_none(step["askClean"]),
            missing_as_none(step["tradePrice"])) == (bids, asks, trades)
    # Each offer keeps its own quantity and party beside its price.
    assert len(step["askQty"]) == len(asks) and len(step["bidParty"]) == len(bids)
    if last is None:
        # Offers without a price give none: the bond still has the mid of the earlier offers.
        assert step["last"] == pytest.approx(99.25)
    else:
        assert step["last"] == pytest.approx(last)


def interbank_levels(rows, missing):
    """rows: (time, bids, asks, trades) of SYM as lists of prices, NaN standing for `missing`; 2,000,000 a
    level at yields 2.9 / 2.8, 1,000,000 a trade at yield 2.85."""
    n = len(rows)
    put = lambda prices: [missing if p != p else p for p in prices]  # noqa: E731
    data = {"symbol": [SYM] * n, "symbolSource": ["X_BOND"] * n,
            "timestamp": pd.to_datetime(["2024-04-10 " + r[0] for r in rows]).astype("datetime64[ms]"),
            "bidSettlType": [[0] * len(r[1]) for r in rows], "bidQty": [[2_000_000] * len(r[1]) for r in rows],
            "bidPrice": [put(r[1]) for r in rows], "bidYield": [[2.9] * len(r[1]) for r in rows],
            "askSettlType": [[0] * len(r[2]) for r in rows], "askQty": [[2_000_000] * len(r[2]) for r in rows],
            "askPrice": [put(r[2]) for r in rows], "askYield": [[2.8] * len(r[2]) for r in rows],
            "tradePrice": [put(r[3]) for r in rows], "tradeQty": [[1_000_000] * len(r[3]) for r in rows],
            "settlType": [[0] * len(r[3]) for r in rows], "yield": [[2.85] * len(r[3]) for r in rows]}
    frame = pd.DataFrame({k: pd.Series(v, dtype=object) if SNAP_TYPES[k].endswith("[]") or SNAP_TYPES[k] == "STRING"
                          else v for k, v in data.items()})
    return m.Table.from_pandas(frame, types=SNAP_TYPES)


# The row at 10:01 (bids, asks, trades) between rows quoting 98.0 / 100.5, around a resting buy of 1,000,000
# at 99.0 (a sale at 101.0 of 1,000,000 held) in matching mode 1: a level or trade without a price takes no
# part in matching, whatever its place in the row, and the bond's last price at that row comes from what is
# priced (the first priced level of a side is its best).
@pytest.mark.parametrize("missing", [NAN, None], ids=["NaN", "null"])
@pytest.mark.parametrize("side, row, fills, last", [
    ("buy", ([98.0], [NAN, 98.9], []), [(1_000_000, 99.0)], 98.45),
    ("buy", ([98.0], [98.9, NAN], []), [(1_000_000, 99.0)], 98.45),
    ("buy", ([98.0], [98.9], []), [(1_000_000, 99.0)], 98.45),
    ("buy", ([98.0], [NAN], []), [], 98.0),
    ("sell", ([NAN, 101.1], [102.0], []), [(1_000_000, 101.0)], 101.55),
    ("sell", ([NAN], [102.0], []), [], 102.0),
    ("buy", ([98.0], [100.5], [NAN]), [], 99.25),
    ("buy", ([98.0], [100.5], [101.0, NAN]), [], 101.0),
    ("buy", ([98.0], [100.5], [NAN, 98.9]), [(1_000_000, 99.0)], 98.9),
    ("buy", ([98.0], [100.5], [98.9]), [(1_000_000, 99.0)], 98.9),
])
def test_an_interbank_level_or_trade_without_a_price_fills_nothing(side, row, fills, last, missing):
    got, lasts = [], []

    def on_snapshot(ctx, msg, ind):
        e = ctx["engine"]
        if not lasts:
            BT["submitOrder"](e, bond_order("2024-04-10 10:00:00", 1 if side == "buy" else 2,
                                            99.0 if side == "buy" else 101.0, 1_000_000, channel="X_BOND"))
        lasts.append(as_dict(BT["getLastestPrices"](e, SYM)).get(SYM))
    run = Run({"onBar": None, "onSnapshot": on_snapshot, "onTrade": lambda ctx, t: got.append((t["tradeQty"],
                                                                                              t["tradePrice"]))},
              dataType=m.Int(2), matchingMode=m.Int(1), cash=1e9)
    if side == "sell":
        run.call("setPosition", SYM, 1_000_000, 100.0, 100.0)
    try:
        run.feed(interbank_levels([("10:00:00", [98.0], [100.5], []), ("10:01:00",) + row,
                                   ("10:02:00", [98.0], [100.5], [])], missing))
        run.end()
        details = run.frame("getTradeDetails")
    finally:
        run.drop()
    assert got == [(q, pytest.approx(p)) for q, p in fills]
    assert not ((details["tradeQty"] > 0) & (details["tradePrice"] == 0)).any()
    assert lasts[1] == pytest.approx(last)


UNLISTED = "249999.IB"


# (matching mode, direction, order type, symbol, message): refused before the order takes an id.
@pytest.mark.parametrize("mode, direction, order_type, symbol, message", [
    (3, 1, 3, "240003.IB", "Market data for symbol 240003.IB has not been received yet, and its last price is "
                           "unavailable."),
    (3, 2, 3, "240003.IB", "Market data for symbol 240003.IB has not been received yet, and its last price is "
                           "unavailable."),
    (3, 1, 1, UNLISTED, f"There is no security reference data for symbol {UNLISTED}."),
    (3, 2, 1, UNLISTED, f"There is no security reference data for symbol {UNLISTED}."),
    (1, 1, 3, "240003.IB", "Market data for symbol 240003.IB has not been received yet, and its last price is "
                           "unavailable."),
    (1, 1, 1, UNLISTED, f"There is no security reference data for symbol {UNLISTED}."),
    (1, 2, 1, UNLISTED, f"There is no security reference data for symbol {UNLISTED}."),
])
def test_a_refused_bond_order_takes_no_id_and_changes_nothing(mode, direction, order_type, symbol, message):
    """The refused message (alone, or after a good order of the same message) against a run that never sent
    it: the same ids, cash, positions, open orders and result tables."""
    ref = reference([(SYM, 3.0, 1, "2024-01-01", "2029-01-01"), ("240003.IB", 3.0, 1, "2024-01-01", "2029-01-01")])
    good = bond_order("2024-04-10 10:00:00", 1, 100.4, 10, channel="X_BOND")
    bad = bond_order("2024-04-10 10:00:00", direction, 100.0, 10, order_type=order_type, symbol=symbol,
                     channel="X_BOND")

    def outcome(refused):
        seen = {"errors": []}

        def step(ctx, msg, ind):
            e = ctx["engine"]
            if "ids" in seen:
                return
            for message_rows in refused:
                try:
                    BT["submitOrder"](e, message_rows)
                except Exception as ex:  # noqa: BLE001 - the refusal text is the subject
                    seen["errors"].append(str(ex))
            seen["ids"] = BT["submitOrder"](e, good).to_list()
            seen["state"] = (py(BT["getAvailableCash"](e)), len(list(BT["backtestGetOpenOrders"](e))))
        if mode == 3:
            run = Run({"onBar": step}, ref=ref)
            data = bars([("2024-04-10", SYM, 100.0, 0.028), ("2024-04-11", SYM, 100.0, 0.028)])
        else:
            run = Run({"onBar": None, "onSnapshot": step}, ref=ref, dataType=m.Int(2), matchingMode=m.Int(1))
            data = snapshots([("2024-04-10 10:00:00", 100.0, 100.5), ("2024-04-10 10:01:00", 100.0, 100.3)])
        run.call("setPosition", SYM, 100, 100.0, 100.0)
        run.feed(data)
        run.end()
        frames = [run.frame(fn).drop(columns=["sysReceiveTime"], errors="ignore")
                  for fn in ("getTradeDetails", "getPosition", "getDailyPosition", "getDailyTotalPortfolios")]
        tables = [f.astype(object).where(f.notna(), None).to_dict("list") for f in frames]  # NaN compares equal
        run.drop()
        return seen["errors"], seen["ids"], seen["state"], tables

    two = pd.DataFrame([good, bad], columns=["symbol", "timestamp", "orderType", "settlType", "bidPrice", "bidQty",
                                             "askPrice", "askQty", "direction", "orderId", "channel"])
    two_rows = m.Table.from_pandas(two.astype({"orderType": "int32", "settlType": "int32", "direction": "int32"}))
    errors, ids, state, tables = outcome([bad, two_rows])
    assert errors == [P + message] * 2
    assert (ids, state, tables) == outcome([])[1:]
    assert ids == [1]


# A side the direction does not use is rejected (a row, an id) before the symbol's reference data or
# last price is looked up: (matching mode, direction, order type, symbol, (bidQty, askQty), reason).
@pytest.mark.parametrize("mode, direction, order_type, symbol, sides, reason", [
    (3, 1, 3, "240003.IB", (10, 5), "AskPrice and askQty must be zero when order direction is 1."),
    (3, 2, 3, "240003.IB", (5, 10), "BidPrice and bidQty must be zero when order direction is 2."),
    (3, 1, 1, UNLISTED, (10, 5), "AskPrice and askQty must be zero when order direction is 1."),
    (1, 1, 3, "240003.IB", (10, 5), "AskPrice and askQty must be zero when order direction is 1."),
    (1, 2, 1, UNLISTED, (5, 10), "BidPrice and bidQty must be zero when order direction is 2."),
])
def test_an_unused_side_is_rejected_before_the_symbol_is_looked_up(mode, direction, order_type, symbol, sides,
                                                                    reason):
    ref = reference([(SYM, 3.0, 1, "2024-01-01", "2029-01-01"), ("240003.IB", 3.0, 1, "2024-01-01", "2029-01-01")])
    order = (symbol, pd.Timestamp("2024-04-10 10:00:00"), m.Int(order_type), m.Int(0), 100.0, sides[0], 100.0,
             sides[1], m.Int(direction), 0, "X_BOND")
    seen = []

    def step(ctx, msg, ind):
        if not seen:
            seen.append(BT["submitOrder"](ctx["engine"], order).to_list())
            seen.append(BT["submitOrder"](ctx["engine"], bond_order("2024-04-10 10:00:00", 1, 100.4, 10,
                                                                    channel="X_BOND")).to_list())
    if mode == 3:
        run = Run({"onBar": step}, ref=ref)
        run.feed(bars([("2024-04-10", SYM, 100.0, 0.028)]))
    else:
        run = Run({"onBar": None, "onSnapshot": step}, ref=ref, dataType=m.Int(2), matchingMode=m.Int(1))
        run.feed(snapshots([("2024-04-10 10:00:00", 100.0, 100.5), ("2024-04-10 10:01:00", 100.0, 100.3)]))
    run.end()
    details = run.frame("getTradeDetails")
    positions = run.frame("getPosition")
    run.drop()
    assert seen == [[1], [2]]
    refused = details[details.orderId == 1]
    assert refused[["symbol", "orderStatus", "orderInfo"]].values.tolist() == [[symbol, -1, reason]]
    assert symbol not in positions["symbol"].tolist()


@pytest.mark.parametrize("sides, direction, row", [
    # (bidPrice, bidQty, askPrice, askQty): the refused row shows both sides summed
    ((101.0, 10, 1.0, 0), 1, (102.0, 10)),
    ((101.0, 10, 0.0, 5), 1, (101.0, 15)),
    ((101.0, 10, 2.0, 5), 1, (103.0, 15)),
    ((100.0, 3, 101.0, 10), 2, (201.0, 13)),
    ((0.0, 0, 101.0, 10), 2, (101.0, 10)),          # one side only: nothing to close
    ((101.0, 100000, 0.0, 0), 1, (101.0, 100000)),  # one side only: too little cash
])
def test_a_refused_one_sided_order_shows_both_sides_summed(sides, direction, row):
    bid_price, bid_qty, ask_price, ask_qty = sides
    order = (SYM, pd.Timestamp("2024-04-10"), m.Int(1), m.Int(0), bid_price, bid_qty, ask_price, ask_qty,
             m.Int(direction), 0, "")
    run = Run({"onBar": per_day([lambda e: BT["submitOrder"](e, order)])})
    run.feed(bars([("2024-04-10", SYM, 101.0, 0.028)]))
    run.end()
    details = run.frame("getTradeDetails")
    run.drop()
    assert details[["direction", "orderPrice", "orderQty", "tradePrice", "tradeQty", "orderStatus"]].values.tolist() \
        == [[direction, row[0], row[1], 0.0, 0, -1]]


@pytest.mark.parametrize("second_buy, turnover", [("afterTrading", 0.0), ("next day", 1.0)])
def test_the_days_turnover_counts_what_afterTrading_bought_as_held_that_day(second_buy, turnover):
    """SYM is bought on the first day; OTHER in that day's afterTrading, or at the next day's bar. Bought in
    afterTrading it is held at the first day's end, so nothing is new on the second day."""
    other = "240002.IB"
    days = ["2024-01-02", "2024-01-03"]
    buy_other = bond_order(days[0] if second_buy == "afterTrading" else days[1], 1, 100.0, 10, symbol=other)
    outcomes = []

    def after_trading(ctx):
        if second_buy == "afterTrading" and str(py(ctx["tradeDate"])) == days[0]:
            outcomes.append(BT["submitOrder"](ctx["engine"], buy_other).to_list())

    plan = [lambda e: outcomes.append(BT["submitOrder"](e, bond_order(days[0], 1, 100.0, 10)).to_list())]
    if second_buy == "next day":
        plan.append(lambda e: outcomes.append(BT["submitOrder"](e, buy_other).to_list()))
    ref = reference([(SYM, 3.0, 1, "2024-01-01", "2029-01-01"), (other, 3.0, 1, "2024-01-01", "2029-01-01")])
    run = Run({"onBar": per_day(plan), "afterTrading": after_trading}, ref=ref)
    try:
        run.feed(bars([(d, s, 100.0, 2.5) for d in days for s in (SYM, other)]))
        run.end()
        held = run.frame("getDailyPosition")
        summary = run.frame("getReturnSummary")
    finally:
        run.drop()
    assert len(outcomes) == 2 and [o["status"] for o in run.orders if o["status"] in (1, -1)] == [1, 1]
    assert sorted(held[held.tradeDate == pd.Timestamp(days[1])].symbol) == [SYM, other]
    assert summary["turnoverRate"][0] == pytest.approx(turnover)
