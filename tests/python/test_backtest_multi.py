"""The multi-asset engine from Python: stock, futures and option accounts of one strategy, with separate
or shared cash, fed by one table of all accounts or one table per account; orders routed to the account
of their symbol; per-account and combined results."""
import datetime as dt
import math
import re

import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m
import test_backtest_option as opt
from backtest_helpers import (float32, BT, RecordingRun, assert_refused_leaving_no_engine, config_from, engine_namer,
                              nine_field_order, open_orders, py)

STOCK, FUT, CALL = "600000.XSHG", "IF2404", "IO2404C3500"
DAY = dt.date(2024, 4, 1)
END_DAY = dt.date(2024, 12, 31)


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


def config(**over):
    return config_from({"startDate": DAY, "endDate": END_DAY, "strategyGroup": "multiAsset",
                        "cash": {"stock": 1e6, "futures": 1e6}, "dataType": m.Int(3), "matchingMode": m.Int(1)},
                       over)


def futures_reference(symbol=FUT, multiplier=300.0, margin=0.125, commission=0.0):
    frame = pd.DataFrame({"symbol": pd.Series([symbol], dtype=object), "multiplier": [multiplier],
                          "marginRatio": [margin], "tradeUnit": [1.0], "priceUnit": [1.0], "priceTick": [0.2],
                          "commission": [commission], "deliveryCommissionMode": np.array([1], dtype=np.int32)})
    return m.Table.from_pandas(frame)


def option_reference():
    frame = pd.DataFrame({
        "symbol": pd.Series([CALL], dtype=object), "underlyingAssetType": np.array([2], dtype=np.int32),
        "multiplier": [100.0], "type": np.array([1], dtype=np.int32), "strikePrice": [3500.0],
        "marginRatio": [0.1], "tradeUnit": [1.0], "priceUnit": [1.0], "priceTick": [0.2], "commission": [0.0],
        "deliveryCommissionMode": np.array([1], dtype=np.int32), "lastTradingDay": [pd.Timestamp("2024-04-19")],
        "exerciseDate": [pd.Timestamp("2024-04-19")], "exerciseSettlementDate": [pd.Timestamp("2024-04-22")]})
    return m.Table.from_pandas(frame, types={c: "DATE" for c in ("lastTradingDay", "exerciseDate",
                                                                    "exerciseSettlementDate")})


def mixed_reference(**columns):
    """IF2404 futures (assetType 1) and a call on it of the index kind (assetType 3); `columns` replaces
    whole columns, [futures value, call value]."""
    frame = pd.DataFrame({
        "symbol": pd.Series([FUT, CALL], dtype=object), "assetType": np.array([1, 3], dtype=np.int32),
        "optType": np.array([0, 1], dtype=np.int32), "strikePrice": [0.0, 3500.0], "multiplier": [300.0, 100.0],
        "marginRatio": [0.125, 0.1], "tradeUnit": [1.0, 1.0], "priceUnit": [1.0, 1.0], "priceTick": [0.2, 0.2],
        "commission": [0.0, 0.0], "deliveryCommissionMode": np.array([1, 1], dtype=np.int32),
        "lastTradingDay": [pd.Timestamp("2024-04-19")] * 2, "exerciseDate": [pd.Timestamp("2024-04-19")] * 2,
        "exerciseSettlementDate": [pd.Timestamp("2024-04-22")] * 2,
        "underlyingCode": pd.Series(["", FUT], dtype=object)})
    for name, values in columns.items():
        frame[name] = values
    return m.Table.from_pandas(frame, types={c: "DATE" for c in ("lastTradingDay", "exerciseDate",
                                                                    "exerciseSettlementDate")})


def unified(rows, underlying=False):
    """rows: (symbol, assetType 0/1/2, time, close[, underlyingPrice]); bars open, low and high at the close."""
    times = pd.to_datetime([r[2] for r in rows], format="ISO8601").astype("datetime64[ms]")
    closes = [float(r[3]) for r in rows]
    n = len(rows)
    frame = pd.DataFrame({
        "symbol": pd.Series([r[0] for r in rows], dtype=object), "symbolSource": pd.Series(["X"] * n, dtype=object),
        "tradeTime": times, "tradingDay": times.normalize(), "open": closes, "low": closes, "high": closes,
        "close": closes, "volume": np.full(n, 100000, dtype=np.int64), "upLimitPrice": [c * 1.1 for c in closes],
        "downLimitPrice": [c * 0.9 for c in closes], "assetType": np.array([r[1] for r in rows], dtype=np.int32)})
    if underlying:
        frame["underlyingPrice"] = [float(r[4]) if len(r) > 4 else float("nan") for r in rows]
    return m.Table.from_pandas(frame, types={"tradingDay": "DATE"})


def stock_bars(rows):
    """rows: (symbol, time, close): the stock account's own layout."""
    closes = [float(r[2]) for r in rows]
    frame = pd.DataFrame({
        "symbol": pd.Series([r[0] for r in rows], dtype=object),
        "tradeTime": pd.to_datetime([r[1] for r in rows]).astype("datetime64[ms]"),
        "open": closes, "low": closes, "high": closes, "close": closes,
        "volume": np.full(len(rows), 100000, dtype=np.int64), "upLimitPrice": [c * 1.1 for c in closes],
        "downLimitPrice": [c * 0.9 for c in closes]})
    return m.Table.from_pandas(frame)


def futures_bars(rows):
    """rows: (symbol, time, close): the futures account's own layout."""
    times = pd.to_datetime([r[1] for r in rows]).astype("datetime64[ms]")
    closes = [float(r[2]) for r in rows]
    n = len(rows)
    frame = pd.DataFrame({
        "symbol": pd.Series([r[0] for r in rows], dtype=object), "symbolSource": pd.Series(["X"] * n, dtype=object),
        "tradeTime": times, "tradingDay": times.normalize(), "open": closes, "low": closes, "high": closes,
        "close": closes, "volume": np.full(n, 100000, dtype=np.int64), "upLimitPrice": [c * 1.1 for c in closes],
        "downLimitPrice": [c * 0.9 for c in closes]})
    return m.Table.from_pandas(frame, types={"tradingDay": "DATE"})


def order(symbol, time, price, qty, direction, kind=5):
    """The twelve-element order of a multi-asset strategy; None leaves a field to its default."""
    return (symbol, "X", pd.Timestamp(time), m.Int(kind), float(price), None, None, qty, m.Int(direction), None,
            None, None)


def single_order(symbol, time, price, qty, direction):
    """The same limit order to an engine of one account: six fields for stocks, nine for futures."""
    if symbol == STOCK:
        return (symbol, pd.Timestamp(time), m.Int(5), float(price), qty, m.Int(direction))
    return nine_field_order(symbol, "X", time, 5, price, qty, direction)


names = engine_namer("bt_multi")


class Run(RecordingRun):
    config = config
    names = names

    def __init__(self, callbacks=None, **kw):
        self.log = []
        super().__init__(callbacks, **kw)


# ---- creation

@pytest.mark.parametrize("over, ref, message", [
    (dict(cash={"stock, futures": 1e6, "option": 1e6}), None,
     "[PLUGIN::BACKTEST] When account sharing is exists, all asset types must share the same account."),
    (dict(cash={"stock": m.Int(1000000)}), None, "[PLUGIN::BACKTEST] The value of cash dictionary should be double."),
    (dict(cash={"stock": 1e6, "stocks": 1e6}), None,
     "[PLUGIN::BACKTEST] Asset stocks is already used for other account."),
    (dict(cash={"stock,,futures": 1e6}), None, "[PLUGIN::BACKTEST] Argument account can't be empty."),
    (dict(cash={"bond": 1e6}), None, "[PLUGIN::BACKTEST] Invalid account string bond."),
    (dict(cash=None), None,
     "[PLUGIN::BACKTEST] Invalid config: cash should be a dictionary and the type of key is string."),
    (dict(dataType=m.Int(2)), None, "[PLUGIN::BACKTEST] Only support dataType 1, 3 and 4 in multiAsset backtest."),
    (dict(matchingMode=m.Int(3), cash=None),
     None, "[PLUGIN::BACKTEST] Not support matching mode 3 in multiAsset backtest yet."),
    (dict(callbackForSnapshot=m.Int(0)), None,
     "[PLUGIN::BACKTEST] Not support callbackForSnapshot in multiAsset backtest yet."),
    (dict(cash={"stock": 1e6, "futures": 1e6}), None,
     "[PLUGIN::BACKTEST] Miss security reference data of strategy futures."),
    (dict(cash={"stock,futures,option": 1e6}), mixed_reference(multiplier=[300.0, 0.0]),
     "[PLUGIN::BACKTEST] Invalid security info: multiplier of IO2404C3500 must be positive."),
    (dict(cash={"stock,futures,option": 1e6}), mixed_reference(tradeUnit=[-1.0, 1.0]),
     "[PLUGIN::BACKTEST] Invalid security info: tradeUnit of IF2404 must be positive."),
    (dict(cash={"stock,futures,option": 1e6}), mixed_reference(marginRatio=[-0.125, 0.1]),
     "[PLUGIN::BACKTEST] Invalid security info: marginRatio of IF2404 must not be negative, got -0.125."),
    # The option row's strike only: the futures row's 0 is no strike.
    (dict(cash={"stock,futures,option": 1e6}), mixed_reference(strikePrice=[0.0, 0.0]),
     "[PLUGIN::BACKTEST] Invalid security info: strikePrice of IO2404C3500 must be positive, got 0."),
    (dict(cash={"stock": 1e6, "futures": 1e6}), futures_reference(margin=-0.125),
     "[PLUGIN::BACKTEST] Invalid security info: marginRatio of IF2404 must not be negative, got -0.125."),
])
def test_creation_refusals_leave_no_engine(over, ref, message):
    if over.get("dataType") is not None and py(over["dataType"]) == 2:
        over = dict(over, matchingMode=m.Int(1))
    assert_refused_leaving_no_engine(lambda: Run(ref=ref, **over), message)


def seconds_timer():
    return m.Session().exec("d = dict(SECOND, ANY); d[09:31:00] = def (mutable ctx, msg, ind) {}; d")


def dates_timer():
    return m.Session().exec('d = dict(STRING, ANY); d["dateList"] = [2024.04.01]; '
                            'd["onTimeCallback"] = def (mutable ctx, msg, ind) {}; d')


@pytest.mark.parametrize("timer, data_type, refused", [
    (seconds_timer, 3, "Not support onTimer in multiAsset backtest yet."),
    (seconds_timer, 1, "Not support onTimer in multiAsset backtest yet."),
    (seconds_timer, 4, "Callback onTimer should be a string key type dict in day frequency."),
    (dates_timer, 4, None),   # a date list on day bars is taken
    (lambda: None, 3, None),
])
def test_times_of_day_on_timer_are_refused(timer, data_type, refused):
    name = next(names)
    callbacks = {"onBar": m.FunctionDef(lambda ctx, msg, ind: None), "onTimer": timer()}

    def make():
        return BT["createBacktester"](name, config(dataType=m.Int(data_type)), callbacks, False, futures_reference())
    if refused:
        assert_refused_leaving_no_engine(make, "[PLUGIN::BACKTEST] " + refused)
    else:
        BT["dropBacktestEngine"](make())


@pytest.mark.parametrize("cash, ref, message", [
    ({"stock,": 1e6}, None, None),
    ({"": 1e6, "stock": 1e6}, None, None),
    ({" stock , futures ": 1e6}, "futures", None),
    ({"stock": 1e6, "futures": 0.0}, None, None),
    ({"stock": 1e6, "futures": -5.0}, None, None),
    ({"stock": 1e6, "futures": m.Double()}, None, None),
    ({"  ": 1e6}, None, "[PLUGIN::BACKTEST] Stock account engine has not been created."),
    ({"futures": 1e6}, "futures", "[PLUGIN::BACKTEST] Stock account engine has not been created."),
])
def test_cash_keys_that_make_or_leave_out_the_stock_account(cash, ref, message):
    run = Run(ref=futures_reference() if ref else None, cash=cash)
    data = {"multiAsset": unified([(STOCK, 0, "2024-04-01 09:31", 10.0), (STOCK, 0, "2024-04-01 09:32", 10.0)])}
    if message is None:
        run.feed(data)
    else:
        with pytest.raises(Exception, match=re.escape(message)):
            run.feed(data)
    run.drop()


def test_an_account_without_cash_needs_no_reference():
    run = Run(cash={"stock": 1e6, "futures": 0.0})
    with pytest.raises(Exception, match="submitOrder: the engine of strategy futures doesn't exist"):
        run.call("submitOrder", order(FUT, "2024-04-01 09:31", 3500, 1, 1), "", m.Int(0), "futures")
    run.drop()


# ---- unified input refusals

def test_unified_input_refuses_other_keys_unknown_account_types_and_bad_order_tuples():
    errors = []

    def on_bar(ctx, msg, ind):
        bad = order(STOCK, "2024-04-01 09:31", 10.0, 100, 1) + (None,)
        try:
            BT["submitOrder"](ctx["engine"], bad)
        except Exception as e:
            errors.append(str(e))
    run = Run({"onBar": on_bar}, ref=futures_reference())
    with pytest.raises(Exception, match=r"Can't recognize the key 'stock', only support key 'multiAsset' and "
                                        r"'indicator' when multiAssetQuoteUnifiedInput is true\."):
        run.feed({"stock": unified([(STOCK, 0, "2024-04-01 09:31", 10.0)])})
    run.drop()

    run = Run({"onBar": on_bar}, ref=futures_reference())
    with pytest.raises(Exception, match=r"\[PLUGIN::BACKTEST\] Invalid account type in quotation table\."):
        run.feed({"multiAsset": unified([(STOCK, 0, "2024-04-01 09:31", 10.0), (FUT, 3, "2024-04-01 09:31", 3500)])})
    run.drop()

    run = Run({"onBar": on_bar}, ref=futures_reference())
    run.feed({"multiAsset": unified([(STOCK, 0, "2024-04-01 09:31", 10.0), (STOCK, 0, "2024-04-01 09:32", 10.0)])})
    assert errors == ["[PLUGIN::BACKTEST] Invalid num of order tuple."]
    run.drop()


@pytest.mark.parametrize("tuple_, account, message", [
    ((STOCK, None, pd.Timestamp("2024-04-01 09:31"), m.Int(5), 10.0, None, None, None, m.Int(1), None, None, None),
     "", "[PLUGIN::BACKTEST] Can't ignore param orderQty in stock account."),
    ((FUT, None, pd.Timestamp("2024-04-01 09:31"), m.Int(5), 10.0, None, None, 1, m.Int(1), None, None, None),
     "", "[PLUGIN::BACKTEST] Can't ignore param symbolSource in futures or option account."),
    ((1, "X", pd.Timestamp("2024-04-01 09:31"), m.Int(5), 10.0, None, None, 1, m.Int(1), None, None, None),
     "", "[PLUGIN::BACKTEST] Symbol field shoule be a string scalar."),
    (order(STOCK, "2024-04-01 09:31", 10.0, 100, 1), "bond", "[PLUGIN::BACKTEST] Invalid account string bond."),
])
def test_order_tuple_fields_each_account_needs(tuple_, account, message):
    errors = []

    def on_bar(ctx, msg, ind):
        try:
            BT["submitOrder"](ctx["engine"], tuple_, "", m.Int(0), account)
        except Exception as e:
            errors.append(str(e))
    run = Run({"onBar": on_bar}, ref=futures_reference())
    run.feed({"multiAsset": unified([(STOCK, 0, "2024-04-01 09:31", 10.0), (STOCK, 0, "2024-04-01 09:32", 10.0)])})
    assert errors == [message]
    run.drop()


# ---- separate accounts

def test_separate_accounts_summary_has_a_row_per_account_and_zeros_for_the_missing_one():
    run = Run(ref=option_reference(), cash={"stock": 1e6, "option": 1e6})
    run.feed({"multiAsset": unified([(STOCK, 0, "2024-04-01 09:31", 10.0), (CALL, 2, "2024-04-01 09:31", 50.0, 3500),
                                     (STOCK, 0, "2024-04-02 09:31", 10.0)], underlying=True)})
    run.end()
    summary = run.frame("getReturnSummary")
    assert summary.assetType.tolist() == ["stock", "option", "futures"]
    assert list(summary.columns)[:2] == ["assetType", "totalReturn"]
    assert (summary[summary.assetType == "futures"].drop(columns="assetType") == 0).all().all()
    run.drop()


# ---- shared cash: an exercised call opens its futures in the futures account

def test_shared_cash_exercise_of_calls_into_futures_books_the_combined_row():
    def on_bar(ctx, msg, ind):
        if not run.log:
            run.log.append("exercise")
            BT["submitOrder"](ctx["engine"], (CALL, "X", pd.Timestamp("2024-04-01 09:31"), None, None, None, None,
                                              None, m.Int(5), None, None, None))
    run = Run({"onBar": on_bar}, ref=mixed_reference(), cash={"stock,futures,option": 1e6})
    run.call("setPosition", CALL, 2, 50.0, 50.0, "option")
    assert py(run.call("getAvailableCash", "option")) == pytest.approx(990000.0)
    prices = [(FUT, 1, "2024-04-01 09:31", 3550.0), (CALL, 2, "2024-04-01 09:31", 60.0, 3550.0),
              (FUT, 1, "2024-04-01 09:32", 3550.0), (CALL, 2, "2024-04-01 09:32", 60.0, 3550.0),
              (FUT, 1, "2024-04-02 09:31", 3550.0), (CALL, 2, "2024-04-02 09:31", 60.0, 3550.0)]
    run.feed({"multiAsset": unified(prices, underlying=True)})
    run.end()
    details = run.frame("getTradeDetails")
    assert list(details.columns[:2]) == ["orderId", "assetType"]
    assert sorted(zip(details.assetType, details.symbol, details.direction, details.tradeQty, details.tradePrice)) == \
        [("futures", FUT, 1, 2, 3550.0), ("option", CALL, 3, 2, 60.0)]
    assert py(run.call("getPosition", FUT, "futures")["longPosition"]) == 2
    assert py(run.call("getPosition", CALL, "option")["longPosition"]) == 0
    daily = run.frame("getDailyTotalPortfolios", "strategy")
    first = daily.iloc[0]
    assert first.assetType == "strategy"
    assert (first.margin, first.realizedPnl, first.cash, first.totalEquity, first.pnl) == \
        pytest.approx((266250.0, 2000.0, 735750.0, 1002000.0, 2000.0))
    assert first.netValue == pytest.approx(1.002)
    assert daily.pnl.iloc[1] == pytest.approx(0.0)
    # The accounts' own rows come with the combined one when no account is named.
    merged = run.frame("getDailyTotalPortfolios")
    assert set(merged.assetType) == {"strategy", "stocks", "futures", "options"}
    futures_rows = run.frame("getDailyTotalPortfolios", "futures")
    assert futures_rows.margin.tolist() == pytest.approx([266250.0, 266250.0])
    assert futures_rows.cash.tolist() == pytest.approx([735750.0, 735750.0])
    options_rows = run.frame("getDailyTotalPortfolios", "option")
    assert options_rows.realizedPnl.tolist() == pytest.approx([2000.0, 2000.0])
    now = run.frame("getTotalPortfolios", "futures")
    assert (now.assetType[0], now.margin[0], now.cash[0]) == ("futures", pytest.approx(266250.0),
                                                             pytest.approx(735750.0))
    strategy_now = run.frame("getTotalPortfolios", "strategy")
    assert strategy_now.totalEquity[0] == pytest.approx(1002000.0)
    summary = run.frame("getReturnSummary")
    assert summary.assetType.tolist() == ["strategy"]
    assert summary.totalReturn[0] == pytest.approx(0.002)
    with pytest.raises(Exception, match="Can't specify asset type when share the same account."):
        run.call("getReturnSummary", "stock")
    run.drop()


@pytest.mark.parametrize("price, qty, direction, message", [
    # Only an exercise goes without a quantity and price of its own: a buy of -3 lots or at -60 would add cash.
    (60.0, 0, 1, "Order qty must greater than zero."),
    (60.0, -3, 1, "Order qty must greater than zero."),
    (-60.0, 2, 1, "Order price can't less than zero."),
    (60.0, 0, 3, "Order qty must greater than zero."),
])
def test_an_option_account_checks_the_quantity_and_price_of_orders_other_than_exercise(price, qty, direction,
                                                                                        message):
    run = Run(ref=mixed_reference(), cash={"stock,futures,option": 1e6})
    run.call("setPosition", CALL, 5, 50.0, 50.0, "option")
    cash = py(run.call("getAvailableCash", "option"))
    with pytest.raises(Exception, match=re.escape("[PLUGIN::BACKTEST] " + message)):
        run.call("submitOrder", order(CALL, "2024-04-01 09:31", price, qty, direction), "", m.Int(0), "option")
    assert py(run.call("getAvailableCash", "option")) == cash
    assert run.frame("getTradeDetails").empty
    run.drop()


@pytest.mark.parametrize("snapshot, mode", [(False, 1), (False, 2), (True, 1)],
                         ids=["bars-mode-1", "bars-mode-2", "snapshots"])
@pytest.mark.parametrize("direction, price, market, fill", [
    (1, 60.0527, 60.0527, 60.0527),
    (2, 60.0527, 60.0527, 60.0527),
    (1, 60.05275, 60.0527, 60.0527),    # finer than 0.0001: a buy goes down to it, never past its limit
    (2, 60.05275, 60.0527, None),       # ... and a sale up
    (1, float32(60.0523), float32(60.0523), 60.0523),   # a float32 price is the unit it stores
    (2, float32(60.0527), float32(60.0527), 60.0527),
])
def test_an_option_account_fills_a_limit_of_four_decimals_at_most_at_its_limit(snapshot, mode, direction, price,
                                                                               market, fill):
    def submit(ctx, msg, ind):
        if not run.orders:
            BT["submitOrder"](ctx["engine"], order(CALL, "2024-04-01 09:30:00", price, 10, direction))
    callbacks = {"onBar": None, "onSnapshot": submit} if snapshot else {"onBar": submit}
    run = Run(callbacks, ref=mixed_reference(), cash={"stock,futures,option": 1e7}, matchingMode=m.Int(mode),
              **(dict(dataType=m.Int(1)) if snapshot else {}))
    times = ["2024-04-01 09:30:00", "2024-04-01 09:30:03"] if snapshot else ["2024-04-01 09:30", "2024-04-01 09:31"]
    if snapshot:
        run.feed({"multiAsset": unified_snapshots([(CALL, 2, t, market, market, market, 3550.0) for t in times],
                                                  underlying=True)})
    else:
        run.feed({"multiAsset": unified([(CALL, 2, t, market, 3550.0) for t in times], underlying=True)})
    run.end()
    cash = py(run.call("getAvailableCash", "option"))
    details = run.frame("getTradeDetails")
    fills = details[details.orderStatus == 1][["orderPrice", "tradePrice", "tradeQty"]].values.tolist()
    assert fills == ([] if fill is None else [[price, fill, 10]])
    assert {o["price"] for o in run.orders} == {price}
    if direction == 1:
        # The premium paid is the fill's, 10 x 100 x the price, never more than the limit allows.
        assert cash == pytest.approx(1e7 - (fill or 0) * 10 * 100)
    run.drop()


# Kind 7, a market order bounded by its price, keeps its bound like a limit.
@pytest.mark.parametrize("snapshot, mode, kind", [(False, 1, 5), (False, 2, 5), (True, 1, 5), (True, 1, 7)],
                         ids=["bars-mode-1", "bars-mode-2", "snapshots", "snapshots-bound"])
@pytest.mark.parametrize("direction, price, market, fill", [
    (1, 10.0005, 10.001, None),     # finer than 0.001: a buy goes down to 10.000, never past its limit
    (1, 10.0005, 10.0, 10.0),
    (3, 10.12345, 10.123, None),    # ... and a sale up to 10.124
    (3, 10.12345, 10.124, 10.124),
    (1, 9.95 + 0.01, 9.96, 9.96),   # one rounding step off the unit is on it, as the literal price
    (3, 9.9 + 0.05, 9.95, 9.95),
    (1, float32(34.467), float32(34.467), 34.467),   # a float32 price is the unit it stores
    (3, float32(10.123), float32(10.123), 10.123),
])
def test_a_stock_account_fills_a_limit_finer_than_the_price_unit_at_most_at_its_limit(snapshot, mode, kind, direction,
                                                                                       price, market, fill):
    def submit(ctx, msg, ind):
        if not run.orders:
            BT["submitOrder"](ctx["engine"], order(STOCK, "2024-04-01 09:30:00", price, 100, direction, kind))
    callbacks = {"onBar": None, "onSnapshot": submit} if snapshot else {"onBar": submit}
    run = Run(callbacks, cash={"stock": 1e6}, matchingMode=m.Int(mode), **(dict(dataType=m.Int(1)) if snapshot else {}))
    if direction == 3:
        run.call("setPosition", STOCK, 100, 10.0, 10.0, "stock")
    start = py(run.call("getAvailableCash", "stock"))
    times = ["2024-04-01 09:30:00", "2024-04-01 09:30:03"] if snapshot else ["2024-04-01 09:30", "2024-04-01 09:31"]
    if snapshot:
        run.feed({"multiAsset": unified_snapshots([(STOCK, 0, t, market, market, market) for t in times])})
    else:
        run.feed({"multiAsset": unified([(STOCK, 0, t, market) for t in times])})
    run.end()
    details = run.frame("getTradeDetails")
    fills = details[details.orderStatus == 1][["orderPrice", "tradePrice", "tradeQty"]].values.tolist()
    assert fills == ([] if fill is None else [[price, fill, 100]])
    assert set(details.orderPrice) == {price}
    assert {o["price"] for o in run.orders} | {t["orderPrice"] for t in run.trades} == {price}
    moved = 0 if fill is None else (-1 if direction == 1 else 1) * fill * 100
    assert py(run.call("getAvailableCash", "stock")) == pytest.approx(start + moved)
    run.drop()


# ---- one table per account

def test_per_asset_tables_merge_by_timestamp_hold_back_the_last_step_and_end_at_END():
    def on_bar(ctx, msg, ind):
        run.log.append((str(py(ctx["tradeTime"])), sorted(py(k) for k, _ in msg.items())))

    callbacks = {"onBar": on_bar,
                 "beforeTrading": lambda ctx: run.log.append(("before", str(py(ctx["tradeDate"])))),
                 "afterTrading": lambda ctx: run.log.append(("after", str(py(ctx["tradeDate"])))),
                 "finalize": lambda ctx: run.log.append(("finalize",))}
    run = Run(callbacks, ref=futures_reference(), multiAssetQuoteUnifiedInput=False)
    run.feed({"stock": stock_bars([(STOCK, "2024-04-01 09:31", 10.0), (STOCK, "2024-04-01 09:33", 10.1)]),
              "futures": futures_bars([(FUT, "2024-04-01 09:31", 3500.0), (FUT, "2024-04-01 09:32", 3501.0)])})
    # The step of 09:33 waits for the next append.
    assert run.log == [("before", "2024-04-01"), ("2024-04-01 09:31:00", [STOCK, FUT]),
                       ("2024-04-01 09:32:00", [FUT])]
    run.log.clear()
    run.feed({"futures": futures_bars([(FUT, "2024-04-02 09:31", 3502.0)])})
    assert run.log == [("2024-04-01 09:33:00", [STOCK]), ("after", "2024-04-01"), ("before", "2024-04-02")]
    run.log.clear()
    run.feed({"stock": stock_bars([(STOCK, "2024-04-02 09:32", 10.2), ("END", "2024-04-02 09:32", 0.0),
                                   (STOCK, "2024-04-02 09:40", 10.3)])})
    assert run.log == [("2024-04-02 09:31:00", [FUT]), ("2024-04-02 09:32:00", [STOCK]), ("after", "2024-04-02"),
                       ("finalize",)]
    prices = {py(k): py(v) for k, v in run.call("getLastestPrices", "", "stock").items()}
    assert prices == {STOCK: pytest.approx(10.2)}
    assert len(run.frame("getDailyTotalPortfolios", "strategy")) == 2
    run.drop()


@pytest.mark.parametrize("messages, message", [
    ({"bond": stock_bars([(STOCK, "2024-04-01 09:31", 10.0)])}, "[PLUGIN::BACKTEST] Invalid account string bond."),
    ({"option": stock_bars([(STOCK, "2024-04-01 09:31", 10.0)])}, "[PLUGIN::BACKTEST] Doesn't support asset type option."),
    ({"indicator": stock_bars([(STOCK, "2024-04-01 09:31", 10.0)])},
     "[PLUGIN::BACKTEST] Failed to get quotation table from stock, option or futures."),
])
def test_per_asset_input_refusals(messages, message):
    run = Run(ref=futures_reference(), multiAssetQuoteUnifiedInput=False)
    with pytest.raises(Exception, match=message.replace("[", r"\[").replace("]", r"\]").replace(".", r"\.")):
        run.feed(messages)
    run.drop()


@pytest.mark.parametrize("later, message", [
    ({"futures": futures_bars([(FUT, "2024-04-01 09:33", 3501.0), (FUT, "1970-01-01 00:00", 3502.0)])},
     "[PLUGIN::BACKTEST] The value of market data's timestamp can't be zero."),
    ({"stock": stock_bars([(STOCK, "2024-03-29 09:31", 10.0)])},
     "[PLUGIN::BACKTEST] The order of market trading date should be increasive."),
])
def test_per_asset_tables_refuse_a_zero_time_and_an_earlier_trading_date_at_their_step(later, message):
    """The merge checks a step's times before its first row: the rows of earlier steps took effect."""
    steps, days = [], []
    callbacks = {"onBar": lambda ctx, msg, ind: steps.append(str(py(ctx["tradeTime"]))),
                 "beforeTrading": lambda ctx: days.append(str(py(ctx["tradeDate"])))}
    run = Run(callbacks, ref=futures_reference(), multiAssetQuoteUnifiedInput=False)
    run.feed({"stock": stock_bars([(STOCK, "2024-04-01 09:31", 10.0)]),
              "futures": futures_bars([(FUT, "2024-04-01 09:31", 3500.0)])})
    with pytest.raises(Exception, match=re.escape(message)):
        run.feed(later)
    assert days == ["2024-04-01"]
    assert steps == (["2024-04-01 09:31:00"] if "zero" in message else [])
    run.drop()


@pytest.mark.parametrize("by_hand", [False, True], ids=["order", "setPosition"])
def test_an_option_without_a_last_trading_day_is_refused_and_a_futures_contract_without_one_trades(by_hand):
    message = "[PLUGIN::BACKTEST] Invalid security reference data: lastTradingDay is NULL."
    errors = []

    def on_bar(ctx, msg, ind):
        e, t = ctx["engine"], py(ctx["tradeTime"])
        for symbol, price in ((FUT, 3500.0), (CALL, 50.0)):
            try:
                BT["submitOrder"](e, order(symbol, t, price, 1, 1), "", m.Int(0), "futures" if symbol == FUT else
                                  "option")
            except Exception as ex:
                errors.append(str(ex))
    ref = mixed_reference(lastTradingDay=[pd.NaT, pd.NaT],
                          exerciseDate=[pd.NaT, pd.Timestamp("2024-04-19")])
    run = Run({"onBar": on_bar}, ref=ref, matchingMode=m.Int(1), cash={"futures": 1e6, "option": 1e6})
    if by_hand:
        with pytest.raises(Exception, match=re.escape(message)):
            run.call("setPosition", CALL, -1, 50.0, 50.0, "option")
    run.feed({"multiAsset": unified([(FUT, 1, "2024-04-01 09:31", 3500.0), (CALL, 2, "2024-04-01 09:31", 50.0, 3500.0),
                                     (FUT, 1, "2024-04-01 09:32", 3500.0), (CALL, 2, "2024-04-01 09:32", 50.0, 3500.0)],
                                    underlying=True)})
    run.end()
    assert errors == [message] * 2
    details = run.frame("getTradeDetails")
    assert set(details.symbol) == {FUT}
    assert py(run.call("getAvailableCash", "option")) == 1e6
    run.drop()


# ---- results per account

def trading_days(days, stock_closes, futures_closes):
    rows = []
    for d, s, f in zip(days, stock_closes, futures_closes):
        for minute, bump in ((31, 0.0), (32, 0.0)):
            rows.append((STOCK, 0, f"{d} 09:{minute}", s + bump))
            rows.append((FUT, 1, f"{d} 09:{minute}", f + bump))
    return rows


def test_trade_details_and_daily_positions_are_labelled_by_account():
    def on_bar(ctx, msg, ind):
        if not run.log:
            run.log.append(1)
            t = py(ctx["tradeTime"])
            BT["submitOrder"](ctx["engine"], order(STOCK, t, 10.0, 1000, 1))
            BT["submitOrder"](ctx["engine"], order(FUT, t, 3500.0, 2, 1))
    run = Run({"onBar": on_bar}, ref=futures_reference())
    run.feed({"multiAsset": unified(trading_days(["2024-04-01", "2024-04-02"], [10.0, 10.0], [3500.0, 3500.0]))})
    run.end()
    details = run.frame("getTradeDetails")
    assert list(details.columns[:2]) == ["orderId", "assetType"]
    filled = details[details.orderStatus == 1]
    assert sorted(zip(filled.assetType, filled.symbol)) == [("futures", FUT), ("stock", STOCK)]
    assert set(run.frame("getTradeDetails", "stocks").assetType) == {"stocks"}
    assert set(run.frame("getTradeDetails", "stocks").symbol) == {STOCK}
    positions = run.frame("getDailyPosition", "", "")
    assert list(positions.columns[:3]) == ["symbol", "assetType", "tradeDate"]
    held = positions[positions.longPosition > 0]
    assert sorted(set(zip(held.assetType, held.symbol, held.longPosition))) == [("futures", FUT, 2),
                                                                                ("stock", STOCK, 1000)]
    assert set(run.frame("getDailyPosition", "", "futures").assetType) == {"futures"}
    assert py(run.call("getPosition", STOCK)["longPosition"]) == 1000
    run.drop()


@pytest.mark.parametrize("account", ["stock", "futures"])
def test_an_accounts_positions_name_it_in_a_last_assettype_column(account):
    symbol = STOCK if account == "stock" else FUT

    def on_bar(ctx, msg, ind):
        if not run.log:
            run.log.append(1)
            t = py(ctx["tradeTime"])
            BT["submitOrder"](ctx["engine"], order(STOCK, t, 10.0, 1000, 1))
            BT["submitOrder"](ctx["engine"], order(FUT, t, 3500.0, 2, 1))
    run = Run({"onBar": on_bar}, ref=futures_reference())
    try:
        run.feed({"multiAsset": unified(trading_days(["2024-04-01", "2024-04-02"], [10.0] * 2, [3500.0] * 2))})
        table = run.frame("getPosition", "", account)
        one = run.call("getPosition", symbol, account)
        one = {py(k): py(v) for k, v in one.items()}
    finally:
        run.drop()
    assert list(table.columns[:2]) == ["symbol", "lastDayLongPosition"] and table.columns[-1] == "assetType"
    assert table.symbol.tolist() == [symbol] and table.assetType.tolist() == [account]
    assert list(one)[-1] == "assetType" and one["assetType"] == account and one["symbol"] == symbol
    assert list(one) == list(table.columns)


@pytest.mark.parametrize("account", ["stock", "futures"])
def test_an_accounts_real_time_positions_take_the_getters_layout(account):
    symbol = STOCK if account == "stock" else FUT

    def on_bar(ctx, msg, ind):
        if not run.log:
            run.log.append(1)
            BT["submitOrder"](ctx["engine"], order(symbol, py(ctx["tradeTime"]), 10.0 if symbol == STOCK else 3500.0,
                                                   1000 if symbol == STOCK else 2, 1))
    run = Run({"onBar": on_bar}, ref=futures_reference())
    layout = {name: str(kind) for name, kind in run.call("getPosition", "", account).types.items()}
    table = empty_table(layout)
    try:
        with pytest.raises(Exception, match=re.escape("[PLUGIN::BACKTEST] wrong table structure for position")):
            run.call("setRealTimeOutputTable", {account: {"position": empty_table(
                {k: v for k, v in layout.items() if k != "assetType"})}})
        run.call("setRealTimeOutputTable", {account: {"position": table}})
        run.feed({"multiAsset": unified(trading_days(["2024-04-01", "2024-04-02"], [10.0] * 2, [3500.0] * 2))})
        run.end()
    finally:
        run.drop()
    got = table.to_pandas()
    assert len(got) > 0 and set(got.assetType) == {account} and set(got.symbol) == {symbol}


def test_separate_accounts_strategy_frozen_funds_sum_the_accounts():
    dividend = pd.DataFrame({
        "symbol": pd.Series([STOCK], dtype=object), "endDate": [pd.NaT], "annDate": [pd.NaT],
        "recordDate": [pd.Timestamp("2024-04-02")], "exDate": [pd.Timestamp("2024-04-03")],
        "payDate": [pd.Timestamp("2024-04-05")], "divListDate": [pd.NaT],
        "bonusRatio": [0.0], "capitalConversion": [0.0], "afterTaxCashDiv": [0.5], "allotPrice": [0.0],
        "allotRatio": [0.0]})
    table = m.Table.from_pandas(dividend, types={c: "DATE" for c in dividend.columns if c.endswith("Date")})

    def on_bar(ctx, msg, ind):
        if not run.log:
            run.log.append(1)
            BT["submitOrder"](ctx["engine"], order(STOCK, py(ctx["tradeTime"]), 10.0, 1000, 1))
    run = Run({"onBar": on_bar}, ref=futures_reference(), stockDividend=table)
    days = ["2024-04-01", "2024-04-02", "2024-04-03", "2024-04-08", "2024-04-09"]
    run.feed({"multiAsset": unified(trading_days(days, [10.0] * 5, [3500.0] * 5))})
    run.end()
    strategy = run.frame("getDailyTotalPortfolios", "strategy")
    stock = run.frame("getDailyTotalPortfolios", "stock")
    futures = run.frame("getDailyTotalPortfolios", "futures")
    assert stock.frozenFunds.max() == pytest.approx(500.0)
    assert strategy.frozenFunds.tolist() == pytest.approx(
        (stock.frozenFunds.fillna(0) + futures.frozenFunds.fillna(0)).tolist())
    run.drop()


# ---- shared cash: one value whichever account reads it

def moving_days(n=4):
    """Stock and futures closes that move every minute, so margins and floating results move too."""
    rows = []
    for i, d in enumerate(pd.bdate_range("2024-04-01", periods=n)):
        for k, minute in enumerate((31, 32, 33, 34)):
            rows.append((STOCK, 0, f"{d.date()} 09:{minute}", 10.0 + 0.1 * i - 0.05 * k))
            rows.append((FUT, 1, f"{d.date()} 09:{minute}", 3500.0 + 7.0 * i + 3.0 * k))
    return rows


def planned_on_bar(plan, read):
    """An onBar that reads the engine at each step and after each order of the step's part of the plan
    (symbol, quantity, direction), each a limit through the close so it fills at the next price the
    simulator sees."""
    def on_bar(ctx, msg, ind):
        e, t = ctx["engine"], py(ctx["tradeTime"])
        read(e, "step")
        for symbol, qty, direction in next(plan, []):
            price = round(py(msg[symbol]["close"]) * (1.01 if direction in (1, 4) else 0.99), 1)
            BT["submitOrder"](e, order(symbol, t, price, qty, direction))
            read(e, "after order")
    return on_bar


@pytest.mark.parametrize("cash", ["stock,futures", "stock,futures,option"])
def test_shared_cash_reads_the_same_for_every_account_at_every_moment(cash):
    accounts = cash.split(",")
    # one list a bar, four bars a day; nothing at a day's last bar, whose orders the day end takes
    plan = iter([[(FUT, 1, 1)], [], [(STOCK, 1000, 1)], [], [(FUT, 2, 2)], [], [(FUT, 1, 3), (STOCK, 500, 3)], [],
                 [(FUT, 1, 4)], [(FUT, 1, 1)], [], []])
    seen = []

    def read(e, when):
        # the portfolio rows first: they must not answer from figures only a later call refreshes
        rows = [BT["getTotalPortfolios"](e, a).to_pandas().cash[0] for a in ["strategy"] + accounts]
        seen.append((when, rows + [py(BT["getAvailableCash"](e, a)) for a in accounts]))

    on_bar = planned_on_bar(plan, read)
    ref = mixed_reference() if "option" in accounts else futures_reference(commission=2.0)
    run = Run({"onBar": on_bar}, ref=ref, cash={cash: 1e6})
    run.feed({"multiAsset": unified(moving_days(), underlying=True)})
    run.end()
    assert len(run.trades) == 7  # the futures fills whose margin moves with the price
    for when, values in seen:
        assert len(set(values)) == 1, (when, values)
    run.drop()


SUMMED = ["margin", "floatingPnl", "realizedPnl", "totalPnl", "cash", "totalMarketValue", "totalEquity", "pnl",
          "totalFee", "frozenFunds"]


def summed_accounts(rows, base, reference):
    """The strategy row the accounts' rows of one moment add up to."""
    total = {c: sum(float(np.nan_to_num(r[c].iloc[0])) if c in r else 0.0 for r in rows) for c in SUMMED}
    equity = total["totalEquity"]
    total.update(netValue=equity / base, totalReturn=equity / base - 1, ratio=equity / reference - 1,
                 marginRatio=total["margin"] / equity)
    return total


def test_separate_accounts_live_strategy_row_sums_the_accounts_at_every_moment():
    plan = iter([[(FUT, 1, 1)], [], [(STOCK, 1000, 1)], [], [(FUT, 2, 2)], [], [(FUT, 1, 3), (STOCK, 500, 3)], [],
                 [(FUT, 1, 4)], [(FUT, 1, 1)], [], []])
    seen = []

    def read(e, when):
        rows = {a: BT["getTotalPortfolios"](e, a).to_pandas() for a in ("strategy", "stock", "futures")}
        days = BT["getDailyTotalPortfolios"](e, "strategy").to_pandas()
        seen.append((when, len(days), rows, days.totalEquity.iloc[-1] if len(days) else 2e6))

    on_bar = planned_on_bar(plan, read)
    run = Run({"onBar": on_bar}, ref=futures_reference(commission=2.0))
    run.feed({"multiAsset": unified(moving_days())})
    run.end()
    read(run.engine, "after the run")
    # before the first day end, in the middle of the run and after it
    assert {days for _, days, _, _ in seen} == {0, 1, 2, 3, 4}
    assert any(days == 0 and rows["strategy"].totalEquity[0] != 2e6 for _, days, rows, _ in seen)
    for when, days, rows, reference in seen:
        strategy = rows["strategy"].iloc[0]
        expected = summed_accounts([rows["stock"], rows["futures"]], 2e6, reference)
        for column, value in expected.items():
            assert strategy[column] == pytest.approx(value, rel=1e-12, abs=1e-9), (when, days, column)
    final = run.frame("getDailyTotalPortfolios", "strategy").iloc[-1]
    assert seen[-1][2]["strategy"].totalEquity[0] == pytest.approx(final.totalEquity)
    run.drop()


@pytest.mark.parametrize("cash", [{"stock,futures": 1e6}, {"stock": 1e6, "futures": 1e6}])
@pytest.mark.parametrize("direction", [1, 2, 3, 4])
def test_a_futures_order_the_simulator_refuses_sets_nothing_aside(cash, direction):
    accounts = ["stock", "futures"]
    seen = []

    def on_bar(ctx, msg, ind):
        e, t = ctx["engine"], py(ctx["tradeTime"])
        if seen:
            return
        before = [py(BT["getAvailableCash"](e, a)) for a in accounts]
        with pytest.raises(Exception, match=r"price must lie in \[0, 10000000000\]"):
            BT["submitOrder"](e, order(FUT, t, 1e18, 2, direction, kind=0))
        seen.append((before, [py(BT["getAvailableCash"](e, a)) for a in accounts]))
        # The whole position can still be closed.
        BT["submitOrder"](e, order(FUT, t, 3500.0, 2, 3 if direction in (1, 3) else 4))

    run = Run({"onBar": on_bar}, ref=futures_reference(commission=2.0), cash=cash)
    run.call("setPosition", FUT, 2 if direction in (1, 3) else -2, 3500.0, 3500.0, "futures")
    run.feed({"multiAsset": unified(trading_days(["2024-04-01", "2024-04-02"], [10.0, 10.0], [3500.0, 3500.0]))})
    run.end()
    (before, after), = seen
    assert after == before
    details = run.frame("getTradeDetails")
    assert 1e18 not in set(details.orderPrice)
    assert [t["tradeQty"] for t in run.trades] == [2]
    assert py(run.call("getPosition", FUT, "futures")["longPosition"]) == 0
    run.drop()


# ---- a hedge equals the same trades in a stock and a futures engine

def fixed_hedge():
    """Days, closes and (day, minute) -> orders of each account: (symbol, price, qty, direction)."""
    days = ["2024-04-01", "2024-04-02", "2024-04-03", "2024-04-08"]
    plan = {("2024-04-01", 31): [(STOCK, 10.0, 10000, 1), (FUT, 3500.0, 1, 2)],
            ("2024-04-02", 31): [(STOCK, 10.4, 5000, 3)],
            ("2024-04-03", 31): [(FUT, 3450.0, 1, 4), (FUT, 3450.0, 2, 1)]}
    return days, [10.0, 10.4, 10.2, 10.6], [3500.0, 3480.0, 3450.0, 3470.0], plan


def random_hedge(seed):
    """Random walks and random orders at the close, some of which each engine refuses alike."""
    rng = np.random.default_rng(seed)
    days = [str(d.date()) for d in pd.bdate_range("2024-04-01", periods=8)]
    stock = np.round(12.34 * np.exp(np.cumsum(rng.normal(0, 0.03, len(days)))), 2).tolist()
    futures = np.round(3456.6 * np.exp(np.cumsum(rng.normal(0, 0.02, len(days)))), 1).tolist()
    plan = {}
    for i, d in enumerate(days):
        orders = []
        if rng.random() < 0.7:
            orders.append((STOCK, stock[i], int(rng.integers(1, 50)) * 100, int(rng.choice([1, 3]))))
        if rng.random() < 0.7:
            orders.append((FUT, futures[i], int(rng.integers(1, 4)), int(rng.choice([1, 2, 3, 4]))))
        plan[(d, 31)] = orders
    return days, stock, futures, plan


def stock_config():
    return {"startDate": DAY, "endDate": END_DAY, "strategyGroup": "stock", "cash": 1e6, "dataType": m.Int(3),
            "matchingMode": m.Int(1)}


def futures_config():
    return {"startDate": DAY, "endDate": END_DAY, "strategyGroup": "futures", "cash": 1e6, "dataType": m.Int(3),
            "matchingMode": m.Int(1)}


def planned(plan, ctx, symbols):
    t = pd.Timestamp(py(ctx["tradeTime"]))
    return [o for o in plan.get((str(t.date()), t.minute), []) if o[0] in symbols], t


@pytest.mark.parametrize("case", ["fixed", 1, 2, 3])
def test_a_stock_and_futures_hedge_equals_the_sum_of_separate_engines(case):
    days, stock_closes, futures_closes, plan = fixed_hedge() if case == "fixed" else random_hedge(case)

    def multi_bar(ctx, msg, ind):
        orders, t = planned(plan, ctx, {STOCK, FUT})
        for symbol, price, qty, direction in orders:
            BT["submitOrder"](ctx["engine"], order(symbol, t, price, qty, direction))

    def single_bar(symbols):
        def on_bar(ctx, msg, ind):
            orders, t = planned(plan, ctx, symbols)
            for symbol, price, qty, direction in orders:
                BT["submitOrder"](ctx["engine"], single_order(symbol, t, price, qty, direction))
        return on_bar
    multi = Run({"onBar": multi_bar}, ref=futures_reference(commission=2.0))
    multi.feed({"multiAsset": unified(trading_days(days, stock_closes, futures_closes))})
    multi.end()
    rows = trading_days(days, stock_closes, futures_closes)
    stock_engine = BT["createBacktester"](next(names), stock_config(), {"onBar": m.FunctionDef(single_bar({STOCK}))},
                                          False)
    BT["appendQuotationMsg"](stock_engine, stock_bars([(r[0], r[2], r[3]) for r in rows if r[1] == 0]))
    BT["appendEndMarker"](stock_engine)
    futures_engine = BT["createBacktester"](next(names), futures_config(),
                                            {"onBar": m.FunctionDef(single_bar({FUT}))}, False,
                                            futures_reference(commission=2.0))
    BT["appendQuotationMsg"](futures_engine, futures_bars([(r[0], r[2], r[3]) for r in rows if r[1] == 1]))
    BT["appendEndMarker"](futures_engine)
    alone_stock = BT["getDailyTotalPortfolios"](stock_engine).to_pandas()
    alone_futures = BT["getDailyTotalPortfolios"](futures_engine).to_pandas()
    strategy = multi.frame("getDailyTotalPortfolios", "strategy")
    assert len(strategy) == len(days)
    if case == "fixed":
        assert (alone_futures.margin > 0).any() and (alone_stock.totalMarketValue > 0).any()
    np.testing.assert_allclose(strategy.cash, alone_stock.cash + alone_futures.cash)
    np.testing.assert_allclose(strategy.margin, alone_futures.margin)
    np.testing.assert_allclose(strategy.totalEquity, alone_stock.totalEquity + alone_futures.totalEquity)
    np.testing.assert_allclose(strategy.realizedPnl, alone_stock.realizedPnl + alone_futures.realizedPnl)
    np.testing.assert_allclose(strategy.totalFee, alone_stock.totalFee + alone_futures.totalFee)
    np.testing.assert_allclose(strategy.netValue, strategy.totalEquity / 2e6)
    details = multi.frame("getTradeDetails")
    assert (details.orderStatus == 1).any()
    for account, engine in (("stock", stock_engine), ("futures", futures_engine)):
        alone = BT["getTradeDetails"](engine).to_pandas()
        mine = details[details.assetType == account]
        assert list(mine.orderStatus) == list(alone.orderStatus)
        np.testing.assert_allclose(mine.tradeQty.fillna(0), alone.tradeQty.fillna(0))
    for e in (stock_engine, futures_engine):
        BT["dropBacktestEngine"](e)
    multi.drop()


# ---- indicators per account

def indicator_values(ind, field):
    """{symbol: the row's `field`, or None where the symbol's account has no indicators}."""
    return {py(k): None if py(v) is None else py(v[field]) for k, v in ind.items()}


def test_a_kline_indicator_of_one_account_computes_on_that_accounts_rows_only():
    ma2 = m.Session().exec("<mavg(close, 2)>")
    seen = []

    def initialize(ctx):
        BT["subscribeIndicator"](ctx["engine"], "kline", {"ma2": ma2}, "futures")

    def on_bar(ctx, msg, ind):
        seen.append(indicator_values(ind, "ma2"))

    run = Run({"initialize": initialize, "onBar": on_bar}, ref=futures_reference())
    rows = [(STOCK, 0, "2024-04-01 09:31", 10.0), (FUT, 1, "2024-04-01 09:31", 3500.0),
            (STOCK, 0, "2024-04-01 09:32", 11.0), (FUT, 1, "2024-04-01 09:32", 3510.0),
            (STOCK, 0, "2024-04-01 09:33", 12.0), (FUT, 1, "2024-04-01 09:33", 3530.0)]
    run.feed({"multiAsset": unified(rows[:4])})
    run.feed({"multiAsset": unified(rows[4:])})   # the held-back step comes with the next append
    assert m.Session().exec(f"getStreamEngine('{names_of(run)}')") is not None
    run.end()
    # Every bar of the step names its symbol; the stock account has no indicators.
    assert [set(s) for s in seen] == [{STOCK, FUT}] * 3
    assert [s[STOCK] for s in seen] == [None] * 3
    assert seen[0][FUT] is None and [s[FUT] for s in seen[1:]] == pytest.approx([3505.0, 3520.0])
    run.drop()
    with pytest.raises(Exception, match="Can't find stream engine"):
        m.Session().exec(f"dropStreamEngine('{names_of(run)}')")


def test_an_accounts_indicator_rows_reach_its_real_time_kline_table():
    ma2 = m.Session().exec("<mavg(close, 2)>")

    def initialize(ctx):
        BT["subscribeIndicator"](ctx["engine"], "kline", {"ma2": ma2}, "futures")

    run = Run({"initialize": initialize}, ref=futures_reference())
    columns = {name: str(kind) for name, kind in run.call("genIndicatorColumns", "kline", "futures").types.items()}
    table = empty_table(columns)
    try:
        with pytest.raises(Exception, match=re.escape("[PLUGIN::BACKTEST] wrong table structure for kline")):
            run.call("setRealTimeOutputTable", {"futures": {"kline": empty_table({"symbol": "STRING"})}})
        run.call("setRealTimeOutputTable", {"futures": {"kline": table}})
        with pytest.raises(Exception, match=re.escape("[PLUGIN::BACKTEST] wrong table structure for tradeDetails")):
            run.call("setRealTimeOutputTable", {"futures": {"tradeDetails": empty_table({"symbol": "STRING"})}})
        run.feed({"multiAsset": unified(trading_days(["2024-04-01"], [10.0], [3500.0]))})
        run.end()
    finally:
        run.drop()
    got = table.to_pandas()
    assert got.symbol.tolist() == [FUT, FUT]
    assert math.isnan(got.ma2[0]) and got.ma2[1] == pytest.approx(3500.0)


def names_of(run):
    return f"{run.name}_futures_reactiveState_kline"


@pytest.mark.parametrize("account, message", [
    ("bond", "[PLUGIN::BACKTEST] Invalid account: bond."),
    ("option", "[PLUGIN::BACKTEST] SubscribeIndicator: account option is not exist."),
])
def test_indicator_subscription_refusals(account, message):
    ma2 = m.Session().exec("<mavg(close, 2)>")

    def initialize(ctx):
        BT["subscribeIndicator"](ctx["engine"], "kline", {"ma2": ma2}, account)

    run = Run({"initialize": initialize}, ref=futures_reference())
    with pytest.raises(Exception, match=message.replace("[", r"\[").replace("]", r"\]").replace(".", r"\.")):
        run.feed({"multiAsset": unified([(STOCK, 0, "2024-04-01 09:31", 10.0)])})
    run.drop()


def test_jit_mode_and_an_option_account_without_underlying_prices_are_refused():
    cfg = config(cash={"stock": 1e6})
    assert_refused_leaving_no_engine(
        lambda: BT["createBacktester"](next(names), cfg, {"onBar": m.FunctionDef(lambda c, x, i: None)}, True),
        "[PLUGIN::BACKTEST] Not support JIT mode  in multiAsset backtest yet.")
    run = Run(ref=option_reference(), cash={"stock": 1e6, "option": 1e6})
    with pytest.raises(Exception, match=re.escape("[PLUGIN::BACKTEST] Miss double underlyingPrice column when has option account.")):
        run.feed({"multiAsset": unified([(CALL, 2, "2024-04-01 09:31", 50.0)])})
    run.drop()


# ---- snapshots

SNAP_TYPES = {"symbol": "STRING", "symbolSource": "STRING", "timestamp": "TIMESTAMP", "tradingDay": "DATE",
              "lastPrice": "DOUBLE", "upLimitPrice": "DOUBLE", "downLimitPrice": "DOUBLE", "totalBidQty": "LONG",
              "totalOfferQty": "LONG", "bidPrice": "DOUBLE[]", "bidQty": "LONG[]", "offerPrice": "DOUBLE[]",
              "offerQty": "LONG[]", "highPrice": "DOUBLE", "lowPrice": "DOUBLE", "assetType": "INT"}


def unified_snapshots(rows, underlying=False):
    """rows: (symbol, assetType, time, last, best bid, best offer[, underlyingPrice]), 100 000 on each side."""
    n = len(rows)
    data = {"symbol": [r[0] for r in rows], "symbolSource": ["X"] * n, "lastPrice": [r[3] for r in rows],
            "upLimitPrice": [r[3] * 1.1 for r in rows], "downLimitPrice": [r[3] * 0.9 for r in rows],
            "totalBidQty": [100000] * n, "totalOfferQty": [100000] * n, "bidPrice": [[r[4]] for r in rows],
            "bidQty": [[100000]] * n, "offerPrice": [[r[5]] for r in rows], "offerQty": [[100000]] * n,
            "highPrice": [r[3] for r in rows], "lowPrice": [r[3] for r in rows]}
    frame = pd.DataFrame({k: pd.Series(v, dtype=object if SNAP_TYPES[k].endswith("[]") or SNAP_TYPES[k] == "STRING"
                                       else None) for k, v in data.items()})
    times = pd.to_datetime([r[2] for r in rows]).astype("datetime64[ms]")
    frame.insert(2, "timestamp", times)
    frame.insert(3, "tradingDay", times.normalize())
    frame["assetType"] = np.array([r[1] for r in rows], dtype=np.int32)
    if underlying:
        frame["underlyingPrice"] = [float(r[6]) if len(r) > 6 else float("nan") for r in rows]
    return m.Table.from_pandas(frame, types=SNAP_TYPES)


def test_snapshots_of_both_accounts_reach_on_snapshot_and_fill_resting_orders_in_each_account():
    seen = []

    def on_snapshot(ctx, msg, ind):
        seen.append(py(msg["symbol"]))
        if len(seen) == 2:
            e = ctx["engine"]
            BT["submitOrder"](e, order(STOCK, py(ctx["tradeTime"]), 10.0, 1000, 1))
            BT["submitOrder"](e, order(FUT, py(ctx["tradeTime"]), 3500.0, 2, 1))

    run = Run({"onBar": None, "onSnapshot": on_snapshot}, ref=futures_reference(), dataType=m.Int(1))
    run.feed({"multiAsset": unified_snapshots([
        (STOCK, 0, "2024-04-01 09:30:00", 10.05, 10.04, 10.06), (FUT, 1, "2024-04-01 09:30:00", 3502.0, 3501.0, 3503.0),
        (STOCK, 0, "2024-04-01 09:30:03", 10.0, 9.98, 9.99), (FUT, 1, "2024-04-01 09:30:03", 3499.0, 3498.0, 3499.0),
        (STOCK, 0, "2024-04-01 09:30:06", 10.0, 9.98, 9.99), (FUT, 1, "2024-04-01 09:30:06", 3499.0, 3498.0, 3499.0)])})
    run.end()
    assert seen == [STOCK, FUT] * 3
    assert py(run.call("getPosition", STOCK)["longPosition"]) == 1000
    assert py(run.call("getPosition", FUT, "futures")["longPosition"]) == 2
    daily = run.frame("getDailyTotalPortfolios", "strategy")
    assert daily.margin[0] == pytest.approx(3499.0 * 2 * 300 * 0.125)
    run.drop()


def futures_snapshot_rows(until):
    """IF2404 every 3 s from 09:30:00 to `until` (a time of 2024-04-01), best bid 3501 and offer 3503."""
    times = pd.date_range("2024-04-01 09:30:00", f"2024-04-01 {until}", freq="3s")
    return [(FUT, 1, str(t), 3502.0, 3501.0, 3503.0) for t in times]


def max_margin_ratio(cash, sell_at, single=False):
    """Buy 2 IF2404 at 09:30:00, sell them at `sell_at`: the maximum margin ratio of the futures account (of the
    strategy with shared cash), or of a futures engine alone."""
    def on_snapshot(ctx, msg, ind):
        t = pd.Timestamp(py(ctx["tradeTime"]))
        for when, price, direction in ((pd.Timestamp("2024-04-01 09:30:00"), 3503.0, 1),
                                       (pd.Timestamp(f"2024-04-01 {sell_at}"), 3501.0, 3)):
            if t == when and (t, direction) not in placed:
                placed.add((t, direction))
                if single:
                    BT["submitOrder"](ctx["engine"], nine_field_order(FUT, "X", t, 5, price, 2, direction))
                else:
                    BT["submitOrder"](ctx["engine"], order(FUT, t, price, 2, direction))
    placed = set()
    table = unified_snapshots(futures_snapshot_rows("09:31:30"))
    if single:
        callbacks = {k: m.FunctionDef(v) for k, v in {"onSnapshot": on_snapshot,
                                                        "onOrder": lambda c, o: None}.items()}
        engine = BT["createBacktester"](next(names), {**futures_config(), "dataType": m.Int(1)}, callbacks, False,
                                        futures_reference())
        try:
            frame = table.to_pandas().drop(columns="assetType")
            BT["appendQuotationMsg"](engine, m.Table.from_pandas(frame, types={k: v for k, v in SNAP_TYPES.items()
                                                                               if k != "assetType"}))
            BT["appendEndMarker"](engine)
            return BT["getReturnSummary"](engine).to_pandas().maxMarginRatio[0]
        finally:
            BT["dropBacktestEngine"](engine)
    run = Run({"onBar": None, "onSnapshot": on_snapshot}, ref=futures_reference(), dataType=m.Int(1), cash=cash)
    try:
        run.feed({"multiAsset": table})
        run.end()
        summary = run.frame("getReturnSummary")
    finally:
        run.drop()
    row = summary[summary.assetType.isin(["futures", "strategy"])]
    return row.maxMarginRatio.iloc[0]


@pytest.mark.parametrize("cash", [{"futures": 1e6}, {"stock": 1e6, "futures": 1e6}, {"stock,futures": 1e6}],
                         ids=["futures", "stock-and-futures", "shared"])
@pytest.mark.parametrize("sell_at", ["09:30:09", "09:31:06"], ids=["within-a-minute", "across-a-minute"])
def test_snapshot_data_samples_the_max_margin_ratio_once_a_minute_as_a_futures_engine(cash, sell_at):
    alone = max_margin_ratio(None, sell_at, single=True)
    assert (alone == 0.0) == (sell_at == "09:30:09")
    assert max_margin_ratio(cash, sell_at) == pytest.approx(alone, abs=1e-12)


@pytest.mark.parametrize("until, sampled", [("09:30:09", False), ("09:31:06", True)],
                         ids=["within-a-minute", "across-a-minute"])
def test_an_option_account_on_snapshots_samples_its_max_margin_ratio_once_a_minute(until, sampled):
    times = pd.date_range("2024-04-01 09:30:00", f"2024-04-01 {until}", freq="3s")
    rows = [(CALL, 2, str(t), 60.0, 59.8, 60.2, 3550.0) for t in times]
    run = Run({"onBar": None, "onSnapshot": lambda ctx, msg, ind: None}, ref=mixed_reference(), dataType=m.Int(1),
              cash={"option": 1e6})
    try:
        run.call("setPosition", CALL, -3, 50.0, 50.0, "option")
        run.feed({"multiAsset": unified_snapshots(rows, underlying=True)})
        run.end()
        summary = run.frame("getReturnSummary")
    finally:
        run.drop()
    ratio = summary[summary.assetType == "option"].maxMarginRatio.iloc[0]
    assert (ratio > 0) == sampled


def with_account_column(table):
    """An empty table of `table`'s layout with an "account" STRING column second."""
    types = {name: str(kind) for name, kind in table.types.items()}
    first = next(iter(types))
    types = {first: types.pop(first), "account": "STRING", **types}
    return m.Table.from_pandas(pd.DataFrame({c: pd.Series([], dtype=object) for c in types}), types=types)


@pytest.mark.parametrize("key, getter", [("tradeDetails", "getTradeDetails"), ("dailyPosition", "getDailyPosition")])
def test_real_time_tables_are_set_per_account_with_the_account_named_in_the_second_column(key, getter):
    def on_bar(ctx, msg, ind):
        if not run.log:
            run.log.append(1)
            BT["submitOrder"](ctx["engine"], order(FUT, py(ctx["tradeTime"]), 3500.0, 2, 1))
    run = Run({"onBar": on_bar}, ref=futures_reference())
    # A futures engine's own layout, and the same with the account's name after its first column.
    layout = BT["createBacktester"](next(names), futures_config(), {"onBar": m.FunctionDef(lambda c, x, i: None)},
                                    False, futures_reference())
    plain = BT[getter](layout)
    BT["dropBacktestEngine"](layout)
    with pytest.raises(Exception, match=f"wrong table structure for {key}"):
        run.call("setRealTimeOutputTable", {"futures": {key: plain}})
    table = with_account_column(plain)
    run.call("setRealTimeOutputTable", {"futures": {key: table}})
    run.feed({"multiAsset": unified(trading_days(["2024-04-01"], [10.0], [3500.0]))})
    run.end()
    got = table.to_pandas()
    assert len(got) > 0 and set(got.symbol) == {FUT}
    assert got.pop("account").tolist() == ["futures"] * len(got)
    own = run.frame(getter, "", "futures") if key == "dailyPosition" else run.frame(getter, "futures")
    pd.testing.assert_frame_equal(got, own.drop(columns=[c for c in own if c not in got]))
    run.drop()


# With shared cash the tables are refused once their entries have been checked.
@pytest.mark.parametrize("outputs, message", [
    ({"futures": m.Session().exec("dict(STRING, ANY)")}, "Not support setRealTimeOutputTable interface  when share the same account."),
    ({"stock": {"tradeDetails": None}}, "Not support setRealTimeOutputTable interface  when share the same account."),
    ({"stock": {"tradeDetails": m.Int(0)}}, "tradeDetails must be a Table for setTradingOutput"),
], ids=["empty", "null-entry", "entry-no-table"])
def test_real_time_tables_are_refused_with_shared_cash(outputs, message):
    shared = Run(ref=mixed_reference(), cash={"stock,futures,option": 1e6})
    with pytest.raises(Exception, match=re.escape("[PLUGIN::BACKTEST] " + message)):
        shared.call("setRealTimeOutputTable", outputs)
    shared.drop()


def test_open_orders_and_cancels_address_one_account():
    seen = {}

    def on_bar(ctx, msg, ind):
        e, t = ctx["engine"], py(ctx["tradeTime"])
        run.log.append(t)
        if len(run.log) == 1:
            BT["submitOrder"](e, order(STOCK, t, 9.0, 1000, 1))
            BT["submitOrder"](e, order(FUT, t, 3300.0, 1, 1))
        elif len(run.log) == 2:
            seen["stock"] = list(open_orders(BT["backtestGetOpenOrders"](e, "", [], "", False, "")).symbol)
            seen["futures"] = list(open_orders(BT["backtestGetOpenOrders"](e, "", [], "", False, "futures")).symbol)
            BT["cancelOrder"](e, FUT, [], "", "futures")
        elif len(run.log) == 3:
            seen["after"] = {a: len(open_orders(BT["backtestGetOpenOrders"](e, "", [], "", False, a)))
                             for a in ("stock", "futures")}
    run = Run({"onBar": on_bar}, ref=futures_reference())
    rows = [(s, k, f"2024-04-01 09:3{i}", p) for i in (1, 2, 3, 4) for s, k, p in ((STOCK, 0, 10.0), (FUT, 1, 3500.0))]
    run.feed({"multiAsset": unified(rows)})
    assert seen["stock"] == [STOCK] and seen["futures"] == [FUT]
    assert seen["after"] == {"stock": 1, "futures": 0}
    assert py(run.call("getAvailableCash", "futures")) == pytest.approx(1e6)
    with pytest.raises(Exception, match="Not implement function getTodayPnl in current strategy."):
        run.call("getTodayPnl", FUT, "futures")
    run.drop()


def test_benchmark_cells_and_futures_reference_replacement():
    run = Run(ref=futures_reference(), benchmark=STOCK)
    with pytest.raises(Exception, match="Only futures account support setSecurityReferenceData."):
        run.call("setSecurityReferenceData", futures_reference(), "Futures")
    run.call("setSecurityReferenceData", futures_reference(symbol="IF2405"), "futures")
    run.feed({"multiAsset": unified(trading_days(["2024-04-01", "2024-04-02"], [10.0, 11.0], [3500.0, 3500.0]))})
    run.end()
    daily = run.frame("getDailyTotalPortfolios", "strategy")
    assert list(daily.columns[-2:]) == ["benchmarkClosePrice", "benchmarkNetValue"]
    assert daily.benchmarkNetValue.tolist() == pytest.approx([1.0, 1.1])
    run.drop()


@pytest.mark.parametrize("benchmark, stock_close, message", [
    ("000300.XSHG", 10.0, "Can't get benchmark last price of 000300.XSHG."),
    # Quoted without a price only (a vendor's 0 or NaN): no price at all.
    (STOCK, 0.0, f"Can't get benchmark last price of {STOCK}."),
    (STOCK, float("nan"), f"Can't get benchmark last price of {STOCK}."),
], ids=["never-quoted", "quoted-at-zero", "quoted-without-a-price"])
def test_a_day_end_without_a_benchmark_price_is_refused(benchmark, stock_close, message):
    run = Run(ref=futures_reference(), benchmark=benchmark)
    with pytest.raises(Exception, match=re.escape("[PLUGIN::BACKTEST] " + message)):
        run.feed({"multiAsset": unified(trading_days(["2024-04-01", "2024-04-02"], [stock_close, 11.0],
                                                     [3500.0, 3500.0]))})
    run.drop()


@pytest.mark.parametrize("unified_input", [True, False])
def test_a_universe_keeps_other_symbols_from_the_accounts_and_the_strategy(unified_input):
    seen = []
    run = Run({"onBar": lambda ctx, msg, ind: seen.append(sorted(py(k) for k, _ in msg.items()))},
              ref=futures_reference(), multiAssetQuoteUnifiedInput=unified_input)
    run.call("setUniverse", [FUT])
    other = "600036.XSHG"
    if unified_input:
        run.feed({"multiAsset": unified([(other, 0, "2024-04-01 09:31", 10.0), (FUT, 1, "2024-04-01 09:31", 3500.0),
                                         (other, 0, "2024-04-01 09:32", 10.0)])})
    else:
        run.feed({"stock": stock_bars([(other, "2024-04-01 09:31", 10.0), (other, "2024-04-01 09:32", 10.0)]),
                  "futures": futures_bars([(FUT, "2024-04-01 09:31", 3500.0)])})
    run.end()
    assert seen == [[FUT]]
    prices = {py(k): py(v) for k, v in run.call("getLastestPrices", "", "stock").items()}
    assert prices == {}
    run.drop()


def test_a_daily_settlement_on_request_ends_the_day_of_every_account_once():
    def on_bar(ctx, msg, ind):
        if not run.log:
            run.log.append(1)
            BT["submitOrder"](ctx["engine"], order(FUT, py(ctx["tradeTime"]), 3500.0, 2, 1))
    run = Run({"onBar": on_bar}, ref=futures_reference(), isBacktestMode=False)
    run.feed({"multiAsset": unified(trading_days(["2024-04-01"], [10.0], [3500.0]))})
    run.call("triggerDailySettlement")
    assert len(run.frame("getDailyTotalPortfolios", "strategy")) == 1
    assert len(run.frame("getDailyTotalPortfolios", "futures")) == 1
    run.feed({"multiAsset": unified(trading_days(["2024-04-02"], [10.0], [3500.0]))})
    run.end()
    assert len(run.frame("getDailyTotalPortfolios", "strategy")) == 2
    run.drop()


def test_per_asset_input_computes_an_accounts_indicator_on_its_own_table():
    ma2 = m.Session().exec("<mavg(close, 2)>")
    seen = []

    def initialize(ctx):
        BT["subscribeIndicator"](ctx["engine"], "kline", {"ma2": ma2}, "futures")

    def on_bar(ctx, msg, ind):
        seen.append(indicator_values(ind, "ma2"))

    run = Run({"initialize": initialize, "onBar": on_bar}, ref=futures_reference(), multiAssetQuoteUnifiedInput=False)
    run.feed({"stock": stock_bars([(STOCK, "2024-04-01 09:31", 10.0), (STOCK, "2024-04-01 09:32", 11.0)]),
              "futures": futures_bars([(FUT, "2024-04-01 09:31", 3500.0), (FUT, "2024-04-01 09:32", 3510.0)])})
    run.feed({"futures": futures_bars([(FUT, "2024-04-01 09:33", 3530.0)])})
    run.end()
    assert [set(s) for s in seen] == [{STOCK, FUT}, {STOCK, FUT}, {FUT}]
    assert [s[FUT] for s in seen[1:]] == pytest.approx([3505.0, 3520.0])
    run.drop()

    run = Run({"initialize": initialize}, ref=futures_reference(), multiAssetQuoteUnifiedInput=False)
    with pytest.raises(Exception, match="Can't subscribe futures asset because haven't received any market data "
                                        "from this asset type."):
        run.feed({"stock": stock_bars([(STOCK, "2024-04-01 09:31", 10.0)])})
    run.drop()


def ready_indicators(rows):
    """rows: (symbol, time, signal)."""
    return m.Table.from_pandas(pd.DataFrame({
        "symbol": pd.Series([r[0] for r in rows], dtype=object),
        "timestamp": pd.to_datetime([r[1] for r in rows]).astype("datetime64[ms]"),
        "signal": [float(r[2]) for r in rows]}))


@pytest.mark.parametrize("unified_input", [True, False])
def test_ready_made_indicator_values_reach_on_bar_with_their_step(unified_input):
    seen = []

    def on_bar(ctx, msg, ind):
        seen.append({py(k): py(v["signal"]) for k, v in ind.items()} if hasattr(ind, "items") else None)

    run = Run({"onBar": on_bar}, ref=futures_reference(), multiAssetQuoteUnifiedInput=unified_input)
    signals = ready_indicators([(STOCK, "2024-04-01 09:31", 1.0), (FUT, "2024-04-01 09:31", -1.0),
                                (FUT, "2024-04-01 09:32", 2.0)])
    if unified_input:
        data = {"multiAsset": unified([(STOCK, 0, "2024-04-01 09:31", 10.0), (FUT, 1, "2024-04-01 09:31", 3500.0),
                                       (FUT, 1, "2024-04-01 09:32", 3500.0), (FUT, 1, "2024-04-01 09:33", 3500.0)])}
    else:
        data = {"stock": stock_bars([(STOCK, "2024-04-01 09:31", 10.0)]),
                "futures": futures_bars([(FUT, "2024-04-01 09:31", 3500.0), (FUT, "2024-04-01 09:32", 3500.0),
                                         (FUT, "2024-04-01 09:33", 3500.0)])}
    run.feed(dict(data, indicator=signals))
    assert seen == [{STOCK: 1.0, FUT: -1.0}, {FUT: 2.0}]
    run.drop()


def test_ready_made_indicator_values_and_subscriptions_exclude_each_other():
    ma2 = m.Session().exec("<mavg(close, 2)>")
    run = Run({"initialize": lambda ctx: BT["subscribeIndicator"](ctx["engine"], "kline", {"ma2": ma2}, "stock")},
              ref=futures_reference())
    run.feed({"multiAsset": unified([(STOCK, 0, "2024-04-01 09:31", 10.0)])})
    with pytest.raises(Exception, match="Cannot append a message with the key indicator once subscribe the indicator."):
        run.feed({"multiAsset": unified([(STOCK, 0, "2024-04-01 09:32", 10.0)]),
                  "indicator": ready_indicators([(STOCK, "2024-04-01 09:32", 1.0)])})
    run.drop()
    run = Run({"onBar": None, "onSnapshot": lambda ctx, msg, ind: None}, ref=futures_reference(), dataType=m.Int(1))
    with pytest.raises(Exception, match="Append indicator market data should in 3 or 4 data type."):
        run.feed({"multiAsset": unified_snapshots([(STOCK, 0, "2024-04-01 09:30:00", 10.0, 9.99, 10.01)]),
                  "indicator": ready_indicators([(STOCK, "2024-04-01 09:30:00", 1.0)])})
    run.drop()


@pytest.mark.parametrize("pieces", [False, True])
def test_snapshot_indicators_of_one_account_reach_on_snapshot(pieces):
    last2 = m.Session().exec("<mavg(lastPrice, 2)>")
    seen = []

    def initialize(ctx):
        BT["subscribeIndicator"](ctx["engine"], "snapshot", {"m2": last2}, "futures")

    def on_snapshot(ctx, msg, ind):
        if pieces:
            seen.append({py(k): py(v["m2"]) for k, v in ind.items()})
        else:
            seen.append((py(msg["symbol"]), py(ind["m2"]) if hasattr(ind, "items") else None))

    run = Run({"initialize": initialize, "onBar": None, "onSnapshot": on_snapshot}, ref=futures_reference(),
              dataType=m.Int(1), msgAsPiecesOnSnapshot=pieces)
    run.feed({"multiAsset": unified_snapshots([
        (STOCK, 0, "2024-04-01 09:30:00", 10.0, 9.99, 10.01), (FUT, 1, "2024-04-01 09:30:00", 3500.0, 3499.0, 3501.0),
        (STOCK, 0, "2024-04-01 09:30:03", 10.1, 10.0, 10.2), (FUT, 1, "2024-04-01 09:30:03", 3510.0, 3509.0, 3511.0)])})
    run.end()
    if pieces:
        assert seen[0] == {FUT: None} and seen[1] == {FUT: pytest.approx(3505.0)}
    else:
        assert [s[0] for s in seen] == [STOCK, FUT, STOCK, FUT]
        assert seen[0][1] is None and seen[2][1] is None
        assert seen[3][1] == pytest.approx(3505.0)
    run.drop()


# ---- the day end: options exercised on their last trading day, afterTrading before the accounts' rows

def expiry_prices(call_close=60.0, futures_close=3550.0):
    rows = []
    for day in ("2024-04-18", "2024-04-19", "2024-04-22"):
        for minute in (31, 32):
            rows.append((FUT, 1, f"{day} 09:{minute}", futures_close))
            if day != "2024-04-22":
                rows.append((CALL, 2, f"{day} 09:{minute}", call_close, futures_close))
    return rows


AUTO_EXERCISE = "__auto_exercise_option_on_last_trading_day"


@pytest.mark.parametrize("qty, option_leg, futures_leg", [
    (2, (3, 2), (1, 2)),     # long calls: sold at the last price, long futures opened
    (-3, (4, 3), (2, 3)),    # written calls: bought back, short futures opened
])
def test_options_held_on_their_last_trading_day_are_exercised_into_futures_at_the_day_end(qty, option_leg,
                                                                                          futures_leg):
    run = Run(ref=mixed_reference(), cash={"stock,futures,option": 1e6})
    run.call("setPosition", CALL, qty, 50.0, 50.0, "option")
    run.feed({"multiAsset": unified(expiry_prices(), underlying=True)})
    run.end()
    details = run.frame("getTradeDetails")
    legs = details[details.label == AUTO_EXERCISE]
    assert sorted(zip(legs.assetType, legs.symbol, legs.direction, legs.tradeQty, legs.tradePrice)) == \
        [("futures", FUT, futures_leg[0], futures_leg[1], 3550.0), ("option", CALL, option_leg[0], option_leg[1], 60.0)]
    # Exercised, nothing is left to close at the last price.
    assert not (details.label == "__auto_close_position_on_last_trading_day").any()
    on_orders = [(o["symbol"], o["label"]) for o in run.orders if o.get("label") == AUTO_EXERCISE]
    assert {s for s, _ in on_orders} == {CALL, FUT}
    side = "longPosition" if futures_leg[0] == 1 else "shortPosition"
    assert py(run.call("getPosition", FUT, "futures")[side]) == futures_leg[1]
    position = run.call("getPosition", CALL, "option")
    assert (py(position["longPosition"]), py(position["shortPosition"])) == (0, 0)
    # The futures opened at the day end are in that day's rows.
    positions = run.frame("getDailyPosition", "", "futures")
    expiry = positions[positions.tradeDate == pd.Timestamp("2024-04-19")]
    assert expiry[side].tolist() == [futures_leg[1]]
    daily = run.frame("getDailyTotalPortfolios", "strategy")
    margin = 300 * 3550.0 * futures_leg[1] * 0.125
    assert daily.margin.tolist() == pytest.approx([0.0 if qty > 0 else daily.margin[0], margin, margin])
    # The premium's change of value is the whole result: 10 a contract, times 100.
    assert daily.totalEquity.iloc[-1] == pytest.approx(1e6 + (60.0 - 50.0) * 100 * qty)
    run.drop()


def expiry_reference(kind, strike, adjusted_strike=None):
    """mixed_reference with the option a call (kind 1) or a put (kind 2) of `strike`; with `adjusted_strike`,
    an adjustment of the strike due before the last trading day."""
    frame = mixed_reference(optType=np.array([0, kind], dtype=np.int32), strikePrice=[0.0, strike]).to_pandas()
    types = {c: "DATE" for c in ("lastTradingDay", "exerciseDate", "exerciseSettlementDate")}
    if adjusted_strike is not None:
        frame["exDate"] = [pd.NaT, pd.Timestamp("2024-04-18")]
        frame["adjStrikePrice"] = [0.0, adjusted_strike]
        frame["adjMultiplier"] = [0.0, 100.0]
        types["exDate"] = "DATE"
    return m.Table.from_pandas(frame, types=types)


def expiry_rows(futures_close, underlying):
    """expiry_prices with the option rows' underlying price apart from the futures' own."""
    rows = expiry_prices(futures_close=futures_close)
    return [r if r[1] != 2 else r[:4] + (underlying,) for r in rows]


AUTO_CLOSE = "__auto_close_position_on_last_trading_day"


@pytest.mark.parametrize("kind, strike, qty, futures_close, underlying, adjusted, exercised", [
    # Out of the money: closed at the option's last price, no futures opened.
    (1, 3800.0, 2, 3500.0, 3500.0, None, None),
    (2, 3200.0, 2, 3500.0, 3500.0, None, None),
    (1, 3800.0, -2, 3500.0, 3500.0, None, None),   # a written call is not assigned either
    (2, 3200.0, -2, 3500.0, 3500.0, None, None),
    (1, 3500.0, 2, 3500.0, 3500.0, None, None),    # at the money
    (2, 3500.0, 2, 3500.0, 3500.0, None, None),
    # The futures account's price decides, not the underlying price of the option's own rows.
    (1, 3800.0, 2, 3500.0, 3900.0, None, None),
    # In the money: exercised into futures at the futures' last price.
    (1, 3200.0, 2, 3500.0, 3500.0, None, ("longPosition", 2, 3)),
    (2, 3800.0, 2, 3500.0, 3500.0, None, ("shortPosition", 2, 3)),
    (1, 3200.0, -2, 3500.0, 3500.0, None, ("shortPosition", 2, 4)),
    (2, 3800.0, -2, 3500.0, 3500.0, None, ("longPosition", 2, 4)),
    (1, 3499.8, 2, 3500.0, 3000.0, None, ("longPosition", 2, 3)),
    # The strike as adjusted before the last trading day.
    (1, 3800.0, 2, 3500.0, 3500.0, 3400.0, ("longPosition", 2, 3)),
    (1, 3400.0, 2, 3500.0, 3500.0, 3800.0, None),
    # In price units: a futures close computed a rounding step off the strike is at the money, and a leg opens
    # at the unit of the futures' last price.
    (2, 3500.0, 2, 3850 / 1.1, 3500.0, None, None),              # 3499.9999999999995
    (1, 3490.6, 2, 3490.3 + 0.3, 3500.0, None, None),            # 3490.6000000000004
    (2, 3500.0, 2, 3499.999, 3500.0, None, ("shortPosition", 2, 3)),
    (1, 3200.0, 2, 3850 / 1.1, 3500.0, None, ("longPosition", 2, 3)),
    # A strike equal to the futures' close as the doubles stand is at the money: float32 and six decimals.
    (1, float32(4067.9), 2, float32(4067.9), 3500.0, None, None),
    (2, float32(3328.3), 2, float32(3328.3), 3500.0, None, None),
    (1, 4067.899999, 2, 4067.899999, 3500.0, None, None),
    (2, 3328.300001, 2, 3328.300001, 3500.0, None, None),
])
def test_an_option_is_exercised_on_its_last_trading_day_only_in_the_money(kind, strike, qty, futures_close,
                                                                          underlying, adjusted, exercised):
    run = Run(ref=expiry_reference(kind, strike, adjusted), cash={"stock,futures,option": 1e6})
    run.call("setPosition", CALL, qty, 50.0, 50.0, "option")
    run.feed({"multiAsset": unified(expiry_rows(futures_close, underlying), underlying=True)})
    run.end()
    details = run.frame("getTradeDetails")
    booked = details[details.tradeQty > 0]
    legs = sorted(zip(booked.label, booked.assetType, booked.direction, booked.tradeQty,
                      (booked.tradePrice * 1000).round()))
    option_side = 3 if qty > 0 else 4
    futures = run.call("getPosition", FUT, "futures")
    if exercised is None:
        assert legs == [(AUTO_CLOSE, "option", option_side, abs(qty), 60_000)]
        assert not len(futures) or (py(futures["longPosition"]), py(futures["shortPosition"])) == (0, 0)
    else:
        side, lots, direction = exercised
        assert legs == sorted([(AUTO_EXERCISE, "futures", 1 if side == "longPosition" else 2, lots,
                                round(futures_close * 1000)), (AUTO_EXERCISE, "option", direction, abs(qty), 60_000)])
        # On the unit, as a fill would be.
        assert set(booked.tradePrice[booked.assetType == "futures"]) == {round(futures_close, 3)}
        assert py(futures[side]) == lots
    position = run.call("getPosition", CALL, "option")
    assert (py(position["longPosition"]), py(position["shortPosition"])) == (0, 0)
    # Either way the option's change of value is its whole result: nothing is won or lost by the exercise.
    assert run.frame("getDailyTotalPortfolios", "strategy").totalEquity.iloc[-1] == \
        pytest.approx(1e6 + (60.0 - 50.0) * 100 * qty)
    run.drop()


def expiry_gap_rows(blank):
    """The futures and an index call at 3,410 (60 for the call) from 04-18 to 04-22; on the last trading day
    (04-19) the 09:32 step's futures close and the call's underlying price are `blank` (a vendor's 0 or NaN),
    or that step is left out when `blank` is None."""
    rows = []
    for day in ("2024-04-18", "2024-04-19", "2024-04-22"):
        for minute in (31, 32):
            gap = day == "2024-04-19" and minute == 32
            if gap and blank is None:
                continue
            price = blank if gap else 3410.0
            rows.append((FUT, 1, f"{day} 09:{minute}", price))
            if day != "2024-04-22":
                rows.append((CALL, 2, f"{day} 09:{minute}", 60.0, price))
    return rows


@pytest.mark.parametrize("qty", [2, -2], ids=["bought", "written"])
@pytest.mark.parametrize("blank", [0.0, float("nan")], ids=["zero", "NaN"])
def test_an_expiry_decides_on_the_last_valid_underlying_price(blank, qty):
    """A call struck at 3,500 whose underlying last traded at 3,410 is out of the money: a last step without a
    price is no price of 0, so nothing is exercised or assigned at 0 and the call closes at its last price."""
    def run_of(rows):
        run = Run(ref=expiry_reference(1, 3500.0), cash={"stock,futures,option": 1e6})
        run.call("setPosition", CALL, qty, 50.0, 50.0, "option")
        run.feed({"multiAsset": unified(rows, underlying=True)})
        run.end()
        details = run.frame("getTradeDetails")
        booked = details[details.tradeQty > 0]
        legs = sorted(zip(booked.label, booked.assetType, booked.direction, booked.tradeQty, booked.tradePrice))
        futures = run.call("getPosition", FUT, "futures")
        held = (py(futures["longPosition"]), py(futures["shortPosition"])) if len(futures) else (0, 0)
        days = run.frame("getDailyTotalPortfolios", "strategy")
        run.drop()
        return legs, held, days

    legs, held, days = run_of(expiry_gap_rows(blank))
    assert legs == [(AUTO_CLOSE, "option", 3 if qty > 0 else 4, 2, 60.0)] and held == (0, 0)
    clean_legs, _, clean_days = run_of(expiry_gap_rows(None))
    assert legs == clean_legs
    pd.testing.assert_frame_equal(days, clean_days)
    assert days.totalEquity.iloc[-1] == pytest.approx(1e6 + (60.0 - 50.0) * 100 * qty)


@pytest.mark.parametrize("futures_close, underlying, legs", [
    # Neither the futures nor the call's rows ever had a valid price: nothing shows the call in the money, no
    # futures leg could be priced; it closes at its last price, never exercised into a fill at 0.
    (0.0, 0.0, [(AUTO_CLOSE, "option", 3, 2, 60.0)]),
    (float("nan"), float("nan"), [(AUTO_CLOSE, "option", 3, 2, 60.0)]),
    (None, 0.0, [(AUTO_CLOSE, "option", 3, 2, 60.0)]),          # no futures rows at all
    # The futures close shows it in the money though the call's own column never had a price: exercised.
    (3600.0, 0.0, [(AUTO_EXERCISE, "futures", 1, 2, 3600.0), (AUTO_EXERCISE, "option", 3, 2, 60.0)]),
    (3600.0, float("nan"), [(AUTO_EXERCISE, "futures", 1, 2, 3600.0), (AUTO_EXERCISE, "option", 3, 2, 60.0)]),
])
def test_a_bought_call_whose_underlying_never_had_a_price_is_closed_at_its_last_price(futures_close, underlying,
                                                                                       legs):
    rows = []
    for day in ("2024-04-18", "2024-04-19", "2024-04-22"):
        for minute in (31, 32):
            if futures_close is not None:
                rows.append((FUT, 1, f"{day} 09:{minute}", futures_close))
            if day != "2024-04-22":
                rows.append((CALL, 2, f"{day} 09:{minute}", 60.0, underlying))
    run = Run(ref=expiry_reference(1, 3500.0), cash={"stock,futures,option": 1e6})
    run.call("setPosition", CALL, 2, 50.0, 50.0, "option")
    run.feed({"multiAsset": unified(rows, underlying=True)})
    run.end()
    details = run.frame("getTradeDetails")
    booked = details[details.tradeQty > 0]
    assert sorted(zip(booked.label, booked.assetType, booked.direction, booked.tradeQty, booked.tradePrice)) == legs
    # The run went on to its last day.
    days = ["04-18", "04-19", "04-22"] if futures_close is not None else ["04-18", "04-19"]
    assert run.frame("getDailyTotalPortfolios", "strategy").tradeDate.dt.strftime("%m-%d").tolist() == days
    run.drop()


@pytest.mark.parametrize("kind, strike, qty, exercised", [
    (1, 3800.0, 2, None),                          # out of the money: closed at the last price
    (1, 3200.0, 2, ("longPosition", 2, 3)),        # in the money: exercised into futures
    (2, 3800.0, -2, ("longPosition", 2, 4)),
])
@pytest.mark.parametrize("last_day, days", [
    ("2024-04-19", ("2024-04-18", "2024-04-22")),   # the last trading day is missing from the data
    ("2024-04-20", ("2024-04-18", "2024-04-19", "2024-04-22")),   # a Saturday
], ids=["day-missing", "saturday"])
def test_an_option_whose_last_trading_day_has_no_data_ends_at_the_next_day_end(kind, strike, qty, exercised,
                                                                                last_day, days):
    ref = expiry_reference(kind, strike).to_pandas()
    for c in ("lastTradingDay", "exerciseDate"):
        ref[c] = pd.Timestamp(last_day)
    run = Run(ref=m.Table.from_pandas(ref, types={c: "DATE" for c in ("lastTradingDay", "exerciseDate",
                                                                       "exerciseSettlementDate")}),
              cash={"stock,futures,option": 1e6})
    run.call("setPosition", CALL, qty, 50.0, 50.0, "option")
    rows = [r for r in expiry_rows(3500.0, 3500.0) if r[2][:10] in days]
    run.feed({"multiAsset": unified(rows, underlying=True)})
    run.end()
    details = run.frame("getTradeDetails")
    booked = details[details.tradeQty > 0]
    legs = sorted(zip(booked.label, booked.assetType, booked.direction, booked.tradeQty, booked.tradePrice))
    option_side = 3 if qty > 0 else 4
    dates = lambda frame: frame.tradeDate.dt.strftime("%Y-%m-%d").tolist()
    if exercised is None:
        assert legs == [(AUTO_CLOSE, "option", option_side, abs(qty), 60.0)]
    else:
        side, lots, direction = exercised
        assert legs == sorted([(AUTO_EXERCISE, "futures", 1 if side == "longPosition" else 2, lots, 3500.0),
                               (AUTO_EXERCISE, "option", direction, abs(qty), 60.0)])
        assert py(run.call("getPosition", FUT, "futures")[side]) == lots
        # The futures are opened at the day end of 04-22: in that day's rows.
        assert dates(run.frame("getDailyPosition", "", "futures")) == ["2024-04-22"]
    position = run.call("getPosition", CALL, "option")
    assert (py(position["longPosition"]), py(position["shortPosition"])) == (0, 0)
    # Held up to the day before, valued at its last price, and gone from the day rows of 04-22.
    assert dates(run.frame("getDailyPosition", "", "option")) == [d for d in days if d < "2024-04-22"]
    daily = run.frame("getDailyTotalPortfolios", "strategy")
    assert daily.totalEquity.iloc[-1] == pytest.approx(1e6 + (60.0 - 50.0) * 100 * qty)
    run.drop()


def option_expiry_input(rows, unified_input):
    """Unified rows as one table of all accounts, or as a futures and an option table of their own layouts."""
    if unified_input:
        return {"multiAsset": unified(rows, underlying=True)}
    tables = {}
    for account, kind in (("futures", 1), ("option", 2)):
        frame = unified([r for r in rows if r[1] == kind], underlying=kind == 2).to_pandas().drop(columns="assetType")
        tables[account] = m.Table.from_pandas(frame, types={"tradingDay": "DATE"})
    return tables


@pytest.mark.parametrize("unified_input", [True, False], ids=["unified", "per-account"])
@pytest.mark.parametrize("strike, labels", [
    (3800.0, {AUTO_CLOSE}),        # out of the money: closed at the last price
    (3200.0, {AUTO_EXERCISE}),     # in the money: exercised, its futures leg opened
], ids=["out-of-the-money", "in-the-money"])
@pytest.mark.parametrize("last_day, days", [
    ("2024-04-19", ("2024-04-18", "2024-04-22")),
    ("2024-04-20", ("2024-04-18", "2024-04-19", "2024-04-22")),
], ids=["day-missing", "saturday"])
def test_the_rows_of_a_late_last_trading_day_close_carry_the_time_of_the_day_that_closes_it(
        strike, labels, last_day, days, unified_input):
    # The option account has no rows on 04-22: what its day end books is still of 04-22, at the day's
    # last step, like the day's other rows; the day starts at its first step.
    ref = expiry_reference(1, strike).to_pandas()
    for c in ("lastTradingDay", "exerciseDate"):
        ref[c] = pd.Timestamp(last_day)
    seen = []
    run = Run({"beforeTrading": lambda ctx: seen.append(py(ctx["tradeTime"]))},
              ref=m.Table.from_pandas(ref, types={c: "DATE" for c in ("lastTradingDay", "exerciseDate",
                                                                       "exerciseSettlementDate")}),
              cash={"stock,futures,option": 1e6}, multiAssetQuoteUnifiedInput=unified_input)
    run.call("setPosition", CALL, 2, 50.0, 50.0, "option")
    rows = [r for r in expiry_rows(3500.0, 3500.0) if r[2][:10] in days]
    run.feed(option_expiry_input(rows, unified_input))
    run.end()
    closing_step = pd.Timestamp("2024-04-22 09:32")
    details = run.frame("getTradeDetails")
    booked = details[details.label.isin(labels)]
    assert len(booked) == (1 if labels == {AUTO_CLOSE} else 2)   # an exercise: the option and the futures legs
    assert set(pd.to_datetime(booked.sendTime)) | set(pd.to_datetime(booked.tradeTime)) == {closing_step}
    # The exercise's orders and trades reach onOrder and onTrade with that time too (a close reaches neither).
    called = [o for o in run.orders + run.trades if o.get("label") in labels]
    times = {pd.Timestamp(o[k]) for o in called for k in ("timestamp", "updateTime", "tradeTime") if k in o}
    assert times == (set() if labels == {AUTO_CLOSE} else {closing_step})
    assert [pd.Timestamp(t) for t in seen] == [pd.Timestamp(f"{d} 09:31") for d in days]
    run.drop()


# Accounts without a futures account (one whose cash is not positive is not created).
NO_FUTURES_ACCOUNT = {
    "option": {"option": 1e6},
    "stock-option": {"stock": 1e6, "option": 1e6},
    "zero-futures": {"futures": 0.0, "option": 1e6},
    "shared-cash": {"stock,option": 1e6},
}


@pytest.mark.parametrize("accounts", list(NO_FUTURES_ACCOUNT))
@pytest.mark.parametrize("underlying", [3590.0, 3440.0], ids=["in-the-money", "out-of-the-money"])
@pytest.mark.parametrize("qty", [2, -2], ids=["bought", "written"])
def test_without_a_futures_account_an_option_on_futures_is_closed_at_its_last_price(accounts, underlying, qty):
    """The reference lists IF2404 and the call on it, the data only the call: no futures leg could open, so
    the call is closed on its last trading day as an option on a fund is, and the run goes on."""
    cash = NO_FUTURES_ACCOUNT[accounts]
    run = Run(ref=mixed_reference(), cash=cash)
    run.call("setPosition", CALL, qty, 50.0, 50.0, "option")
    rows = [r[:4] + (underlying,) for r in expiry_prices() if r[1] == 2]
    run.feed({"multiAsset": unified(rows + [(CALL, 2, "2024-04-22 09:31", 60.0, underlying)], underlying=True)})
    run.end()
    details = run.frame("getTradeDetails")
    booked = details[details.tradeQty > 0]
    assert sorted(zip(booked.tradeTime.dt.strftime("%Y-%m-%d"), booked.label, booked.assetType, booked.symbol,
                      booked.direction, booked.tradeQty, booked.tradePrice)) == \
        [("2024-04-19", AUTO_CLOSE, "option", CALL, 3 if qty > 0 else 4, 2, 60.0)]
    position = run.call("getPosition", CALL, "option")
    assert (py(position["longPosition"]), py(position["shortPosition"])) == (0, 0)
    daily = run.frame("getDailyTotalPortfolios", "strategy")
    assert daily.tradeDate.dt.strftime("%m-%d").tolist() == ["04-18", "04-19", "04-22"]
    assert daily.totalEquity.iloc[-1] == pytest.approx(sum(cash.values()) + (60.0 - 50.0) * 100 * qty)
    run.drop()


def adjusted_put_in(layout):
    """The option engine's adjusted put as the reference of a multi-asset engine: the option layout, with or
    without an underlying code, or the mixed one (assetType 4: an option on an ETF)."""
    if layout != "mixed":
        return opt.adjusted_put_reference("510050.XSHG" if layout == "option with code" else None)
    ref = opt.adjusted_put_reference("510050.XSHG").to_pandas()
    ref = ref.rename(columns={"type": "optType", "underlyingAssetType": "assetType"})
    ref["assetType"] += 1
    return m.Table.from_pandas(ref, types={c: "DATE" for c in ("lastTradingDay", "exerciseDate",
                                                               "exerciseSettlementDate", "exDate")})


@pytest.mark.parametrize("layout", ["option", "option with code", "mixed"])
@pytest.mark.parametrize("direction", [2, 1], ids=["written", "bought"])
def test_an_option_account_adjusts_its_contracts_as_the_option_engine_does(direction, layout):
    def on_bar(ctx, msg, ind):
        t = py(ctx["tradeTime"])
        if t == pd.Timestamp("2024-06-12 09:31"):
            BT["submitOrder"](ctx["engine"], order(opt.SYM, t, 0.05, 2, direction), "", m.Int(0), "option")
        if t == pd.Timestamp("2024-06-14 09:31"):
            BT["submitOrder"](ctx["engine"], order(opt.SYM, t, 0.0487, 2, direction + 2), "", m.Int(0), "option")
    run = Run({"onBar": on_bar}, ref=adjusted_put_in(layout), cash={"stock": 1e6, "option": 1e6})
    run.feed({"multiAsset": unified([(opt.SYM, 2, t, p, u) for t, p, u in opt.ADJUSTED_PUT_DAYS], underlying=True)})
    run.end()
    daily = run.frame("getDailyTotalPortfolios", "option")
    assert daily[["floatingPnl", "realizedPnl", "totalEquity"]].values.tolist() == \
        [pytest.approx(row, abs=1e-6) for row in opt.adjusted_put_figures(direction)]
    position = run.call("getPosition", opt.SYM, "option")
    assert (py(position["longPosition"]), py(position["shortPosition"])) == (0, 0)
    run.drop()


# ---- an exercise whose futures leg cannot be opened changes nothing

EXERCISE = (CALL, "X", pd.Timestamp("2024-04-01 09:31"), None, None, None, None, None, m.Int(5), None, None, None)
NO_FUTURES = "[PLUGIN::BACKTEST] submitOrder: the engine of strategy futures doesn't exist."
NO_FUTURES_PRICE = ("[PLUGIN::BACKTEST] Market data for symbol IF2404 has not been received yet, and its last price "
                    "is unavailable.")


def short_of_cash(available):
    return ("[PLUGIN::BACKTEST] Insufficient available cash in the futures account to exercise the option."
            f"(Available cash: {available:.6f})")


def account_state(run):
    """What a refused call leaves as it was: each account's available cash and positions, and the trade rows."""
    state = {}
    for account in ("stock", "futures", "option"):
        try:
            cash = py(run.call("getAvailableCash", account))
        except Exception:
            continue   # no such account
        positions = run.call("getPosition", "", account)
        state[account] = (pytest.approx(cash), positions.to_pandas().to_dict("list") if len(positions) else {})
    state["tradeDetails"] = run.frame("getTradeDetails").to_dict("list")
    return state


def exercise_rows(futures_from):
    """Two days of calls (underlying 3550) and, from the step `futures_from` on, IF2404 at 3550."""
    times = ["2024-04-01 09:31", "2024-04-01 09:32", "2024-04-02 09:31"]
    rows = []
    for i, t in enumerate(times):
        if futures_from is not None and i >= futures_from:
            rows.append((FUT, 1, t, 3550.0))
        rows.append((CALL, 2, t, 60.0, 3550.0))
    return rows


def exercise_then_buy(exercise, cash, futures_from):
    """A run holding 2 calls at 50: in its first step (optionally) an exercise, in its second a buy of one call;
    gives the exercise's refusal, the buy's id and the state at the end."""
    got = {}

    def on_bar(ctx, msg, ind):
        run.log.append(1)
        if len(run.log) == 1 and exercise:
            try:
                BT["submitOrder"](ctx["engine"], EXERCISE)
            except Exception as e:
                got["refused"] = str(e)
        if len(run.log) == 2:
            got["id"] = list(py(BT["submitOrder"](ctx["engine"], order(CALL, py(ctx["tradeTime"]), 60.0, 1, 1))))

    run = Run({"onBar": on_bar}, ref=mixed_reference(), cash=cash)
    run.call("setPosition", CALL, 2, 50.0, 50.0, "option")
    run.feed({"multiAsset": unified(exercise_rows(futures_from), underlying=True)})
    run.end()
    got["state"] = account_state(run)
    run.drop()
    return got


@pytest.mark.parametrize("cash, futures_from, refused", [
    ({"stock": 1e6, "option": 1e6}, None, NO_FUTURES),
    ({"option": 1e6}, None, NO_FUTURES),
    ({"futures": 0.0, "option": 1e6}, None, NO_FUTURES),
    ({"futures": 1.0, "option": 1e6}, 0, short_of_cash(1.0)),
    ({"futures": 1e6, "option": 1e6}, 1, NO_FUTURES_PRICE),
    # Shared cash: 250,000 available, and the 12,000 the calls bring, fall short of the 266,250 of margin.
    ({"stock,futures,option": 260000.0}, 0, short_of_cash(262000.0)),
], ids=["no-futures-account", "option-account-only", "zero-futures-cash", "futures-cash", "no-futures-price",
        "shared-cash"])
def test_an_exercise_whose_futures_leg_cannot_be_opened_changes_nothing(cash, futures_from, refused):
    tried = exercise_then_buy(True, cash, futures_from)
    never = exercise_then_buy(False, cash, futures_from)
    assert tried["refused"] == refused
    # The calls stay held, no row is booked, no id is spent, no cash moves.
    assert tried["id"] == never["id"]
    assert tried["state"] == never["state"]


def test_with_shared_cash_an_exercise_counts_what_its_option_leg_brings():
    # 260,000 available and 12,000 from the calls cover the 266,250 of margin.
    got = exercise_then_buy(True, {"stock,futures,option": 270000.0}, 0)
    assert "refused" not in got
    details = pd.DataFrame(got["state"]["tradeDetails"])
    fills = details[details.tradeQty > 0]
    assert sorted(zip(fills.symbol, fills.direction, fills.tradeQty)) == [(FUT, 1, 2), (CALL, 3, 2)]


@pytest.mark.parametrize("cash, with_futures_rows, refused", [
    ({"futures": 1.0, "option": 1e6}, True, short_of_cash(1.0)),
    ({"futures": 1e6, "option": 1e6}, False, NO_FUTURES_PRICE),
], ids=["futures-cash", "no-futures-price"])
def test_a_last_trading_day_whose_exercise_cannot_open_its_futures_leg_changes_nothing(cash, with_futures_rows,
                                                                                      refused):
    before = {}

    def on_bar(ctx, msg, ind):
        if py(ctx["tradeTime"]) == pd.Timestamp("2024-04-19 09:32"):
            before.update(account_state(run))

    run = Run({"onBar": on_bar}, ref=mixed_reference(), cash=cash)
    run.call("setPosition", CALL, 2, 50.0, 50.0, "option")
    rows = [r for r in expiry_prices() if with_futures_rows or r[1] == 2]
    with pytest.raises(Exception, match=re.escape(refused)):
        run.feed({"multiAsset": unified(rows + [(CALL, 2, "2024-04-22 09:31", 60.0, 3550.0)], underlying=True)})
    try:
        assert before and account_state(run) == before
        assert py(run.call("getPosition", CALL, "option")["longPosition"]) == 2
    finally:
        run.drop()


# ---- options on a fund: closed at their last price, never exercised into futures

ETF, ETF_CALL = "510050.XSHG", "10007000.XSHG"


def etf_call_reference(layout):
    """A call of strike 2.50 on ETF (multiplier 10,000, last trading day 06-26) in the option layout, or in the
    mixed one beside the futures contract IF2406."""
    frame = opt.reference(symbol=ETF_CALL, strikePrice=2.5, lastTradingDay=dt.date(2024, 6, 26),
                          exerciseDate=dt.date(2024, 6, 26)).to_pandas()
    frame["underlyingCode"] = pd.Series([ETF], dtype=object)
    if layout == "mixed":
        frame = frame.rename(columns={"type": "optType", "underlyingAssetType": "assetType"})
        futures = frame.copy()
        futures[["symbol", "underlyingCode"]] = ["IF2406", ""]
        futures[["assetType", "optType", "multiplier", "strikePrice"]] = [1, 0, 300.0, 0.0]
        frame = pd.concat([futures, frame.assign(assetType=frame.assetType + 1)], ignore_index=True)
        frame[["assetType", "optType"]] = frame[["assetType", "optType"]].astype(np.int32)
    return m.Table.from_pandas(frame, types={c: "DATE" for c in ("lastTradingDay", "exerciseDate",
                                                                   "exerciseSettlementDate")})


ETF_CALL_ACCOUNTS = {
    "stock-option": ({"stock": 1e6, "option": 1e6}, "option"),
    "shared-cash": ({"stock,option": 2e6}, "option"),
    "with-futures": ({"stock": 1e6, "futures": 1e6, "option": 1e6}, "mixed"),
}


def etf_call_run(accounts, qty, etf_price, on_bar=None, runs=None):
    """A covered call (or a call held): 20,600 shares of ETF and `qty` calls on it set before the run; the ETF
    and the call (0.10, underlying `etf_price`) on 06-25 and on the call's last trading day 06-26; on 06-27 the
    ETF, and IF2406 when there is a futures account."""
    cash, layout = ETF_CALL_ACCOUNTS[accounts]
    run = Run({"onBar": on_bar} if on_bar else {}, ref=etf_call_reference(layout), cash=cash)
    if runs is not None:
        runs.append(run)   # for `on_bar`, which runs before this returns
    run.call("setPosition", ETF, 20600, etf_price, etf_price, "stock")
    run.call("setPosition", ETF_CALL, qty, 0.1, 0.1, "option")
    rows = []
    for day in ("2024-06-25", "2024-06-26", "2024-06-27"):
        for minute in (31, 32):
            rows.append((ETF, 0, f"{day} 09:{minute}", etf_price))
            if day < "2024-06-27":
                rows.append((ETF_CALL, 2, f"{day} 09:{minute}", 0.1, etf_price))
            elif "futures" in cash:
                rows.append(("IF2406", 1, f"{day} 09:{minute}", 3500.0))
    run.feed({"multiAsset": unified(rows, underlying=True)})
    return run


@pytest.mark.parametrize("accounts", list(ETF_CALL_ACCOUNTS))
@pytest.mark.parametrize("etf_price", [2.6, 2.4], ids=["in-the-money", "out-of-the-money"])
@pytest.mark.parametrize("qty", [-2, 2], ids=["written", "bought"])
def test_an_option_on_a_fund_is_closed_at_its_last_price_on_its_last_trading_day(accounts, etf_price, qty):
    run = etf_call_run(accounts, qty, etf_price)
    run.end()
    details = run.frame("getTradeDetails")
    booked = details[details.tradeQty > 0]
    assert sorted(zip(booked.tradeTime.dt.strftime("%Y-%m-%d"), booked.label, booked.assetType, booked.symbol,
                      booked.direction, booked.tradeQty, booked.tradePrice)) == \
        [("2024-06-26", AUTO_CLOSE, "option", ETF_CALL, 4 if qty < 0 else 3, 2, 0.1)]
    position = run.call("getPosition", ETF_CALL, "option")
    assert (py(position["longPosition"]), py(position["shortPosition"])) == (0, 0)
    assert py(run.call("getPosition", ETF, "stock")["longPosition"]) == 20600
    # The run goes on past the last trading day; at prices that never moved, nothing was won or lost.
    daily = run.frame("getDailyTotalPortfolios", "strategy")
    assert daily.tradeDate.dt.strftime("%m-%d").tolist() == ["06-25", "06-26", "06-27"]
    assert daily.totalEquity.tolist() == pytest.approx([daily.totalEquity[0]] * 3)
    run.drop()


@pytest.mark.parametrize("accounts, refused", [
    ("stock-option", NO_FUTURES),
    ("with-futures", f"[PLUGIN::BACKTEST] Market data for symbol {ETF} has not been received yet, and its last "
                     "price is unavailable."),
])
def test_an_exercise_order_of_an_option_on_a_fund_is_refused_and_changes_nothing(accounts, refused):
    seen, runs = {}, []

    def on_bar(ctx, msg, ind):
        if py(ctx["tradeTime"]) == pd.Timestamp("2024-06-25 09:32") and "refused" not in seen:
            before = account_state(runs[0])
            try:
                BT["submitOrder"](ctx["engine"], (ETF_CALL,) + EXERCISE[1:])
            except Exception as e:
                seen["refused"] = str(e)
            seen["unchanged"] = account_state(runs[0]) == before

    run = etf_call_run(accounts, -2, 2.6, on_bar, runs)
    run.end()
    assert seen == {"refused": refused, "unchanged": True}
    run.drop()


def run_exercise(road, qty, cash, resting=False):
    """A run holding `qty` calls at 50 (written when negative) that exercises them by an exercise order in its
    first step, or holds them through their last trading day; with `resting`, that step (the last trading
    day's first) leaves a buy of one IF2404 at 3200 (120,000 set aside) open. Gives the refusal (None when
    taken), the calls held and the futures opened (short ones negative)."""
    got = {"refused": None}
    step = pd.Timestamp("2024-04-01 09:31" if road == "order" else "2024-04-19 09:31")

    def on_bar(ctx, msg, ind):
        if py(ctx["tradeTime"]) != step:
            return
        if resting:
            BT["submitOrder"](ctx["engine"], order(FUT, py(ctx["tradeTime"]), 3200.0, 1, 1))
        if road == "order":
            try:
                BT["submitOrder"](ctx["engine"], EXERCISE)
            except Exception as e:
                got["refused"] = str(e)

    run = Run({"onBar": on_bar}, ref=mixed_reference(), cash=cash)
    run.call("setPosition", CALL, qty, 50.0, 50.0, "option")
    rows = exercise_rows(0) if road == "order" else expiry_prices()
    try:
        run.feed({"multiAsset": unified(rows, underlying=True)})
    except Exception as e:
        got["refused"] = str(e)
    futures = run.call("getPosition", FUT, "futures")
    got["futures"] = py(futures["longPosition"]) - py(futures["shortPosition"]) if len(futures) else 0
    got["calls"] = py(run.call("getPosition", CALL, "option")["longPosition"]) - \
        py(run.call("getPosition", CALL, "option")["shortPosition"])
    run.drop()
    return got


SHARED = "stock,futures,option"


@pytest.mark.parametrize("road, qty, cash, resting, refused", [
    # Two calls sold at 60 bring 12,000 to the 266,250 of margin of two long IF2404.
    ("day end", 2, {SHARED: 264250.0}, False, None),
    ("day end", 2, {SHARED: 264249.0}, False, short_of_cash(266249.0)),
    # Three written calls bought back at 60 cost 3,000 and free their 145,800 of margin for the 399,375 of
    # three short IF2404.
    ("day end", -3, {SHARED: 402375.0}, False, None),
    ("day end", -3, {SHARED: 402374.0}, False, short_of_cash(399374.0)),
    ("order", -3, {SHARED: 402375.0}, False, None),
    ("order", -3, {SHARED: 402374.0}, False, short_of_cash(399374.0)),
    # The day end withdraws the open futures buy before the legs open: its 120,000 count.
    ("day end", 2, {"futures": 266250.0, "option": 1e6}, True, None),
    ("day end", 2, {"futures": 266249.0, "option": 1e6}, True, short_of_cash(266249.0)),
    ("day end", 2, {SHARED: 264250.0}, True, None),
    # An exercise order withdraws nothing.
    ("order", 2, {"futures": 300000.0, "option": 1e6}, True, short_of_cash(180000.0)),
])
def test_an_exercise_counts_the_cash_that_reaches_the_futures_account_before_its_legs_open(road, qty, cash, resting,
                                                                                          refused):
    got = run_exercise(road, qty, cash, resting)
    assert got["refused"] == refused
    # Both legs or neither: a call held opens a long, a written one a short.
    assert (got["calls"], got["futures"]) == ((qty, 0) if refused else (0, qty))


@pytest.mark.parametrize("cash", [{"stock": 1e6, "option": 1e6}, {"futures": 1.0, "option": 1e6}],
                         ids=["no-futures-account", "futures-cash"])
@pytest.mark.parametrize("field, value, refused", [
    (3, m.Int(3), "[PLUGIN::BACKTEST] Invalid order type 3."),
    (4, "60", "[PLUGIN::BACKTEST] Invalid type of column 4 in user order info, should be FLOATING category, but "
              "the real category is LITERAL."),
])
def test_an_exercise_the_option_account_refuses_names_its_own_fault_first(cash, field, value, refused):
    exercise = list(EXERCISE)
    exercise[field] = value
    got = {}

    def on_bar(ctx, msg, ind):
        if not got:
            with pytest.raises(Exception) as e:
                BT["submitOrder"](ctx["engine"], tuple(exercise))
            got["refused"] = str(e.value)

    run = Run({"onBar": on_bar}, ref=mixed_reference(), cash=cash)
    run.call("setPosition", CALL, 2, 50.0, 50.0, "option")
    run.feed({"multiAsset": unified(exercise_rows(0 if "futures" in cash else None), underlying=True)})
    run.drop()
    assert got["refused"] == refused


def test_an_option_whose_last_trading_day_comes_without_an_underlying_code_is_closed_at_its_last_price():
    reference = option_reference()   # no underlying code: nothing to exercise into
    run = Run(ref=reference, cash={"option": 1e6})
    run.call("setPosition", CALL, 2, 50.0, 50.0, "option")
    rows = [r for r in expiry_prices() if r[1] == 2] + [(CALL, 2, "2024-04-22 09:31", 60.0, 3550.0)]
    run.feed({"multiAsset": unified(rows, underlying=True)})
    run.end()
    details = run.frame("getTradeDetails")
    assert details.label.tolist() == ["__auto_close_position_on_last_trading_day"]
    assert (details.direction[0], details.tradeQty[0], details.tradePrice[0]) == (3, 2, 60.0)
    run.drop()


def test_orders_placed_in_after_trading_are_in_the_day_rows_of_their_account_as_in_a_single_engine():
    placed = {}

    def after_trading(orders):
        def after(ctx):
            if placed.get(id(orders)):
                return
            placed[id(orders)] = True
            for o in orders:
                BT["submitOrder"](ctx["engine"], o)
        return after

    t = pd.Timestamp("2024-04-01 15:00")
    multi = Run({"afterTrading": after_trading([order(STOCK, t, 10.0, 1000, 1), order(FUT, t, 3500.0, 2, 1)])},
                ref=futures_reference(commission=2.0))
    days = ["2024-04-01", "2024-04-02", "2024-04-03"]
    rows = trading_days(days, [10.0] * 3, [3500.0] * 3)
    multi.feed({"multiAsset": unified(rows)})
    multi.end()
    stock_engine = BT["createBacktester"](
        next(names), stock_config(),
        {"onBar": m.FunctionDef(lambda ctx, msg, ind: None),
         "afterTrading": m.FunctionDef(after_trading([(STOCK, t, m.Int(5), 10.0, 1000, m.Int(1))]))}, False)
    BT["appendQuotationMsg"](stock_engine, stock_bars([(r[0], r[2], r[3]) for r in rows if r[1] == 0]))
    BT["appendEndMarker"](stock_engine)
    futures_engine = BT["createBacktester"](
        next(names), futures_config(),
        {"onBar": m.FunctionDef(lambda ctx, msg, ind: None),
         "afterTrading": m.FunctionDef(after_trading([single_order(FUT, t, 3500.0, 2, 1)]))}, False,
        futures_reference(commission=2.0))
    BT["appendQuotationMsg"](futures_engine, futures_bars([(r[0], r[2], r[3]) for r in rows if r[1] == 1]))
    BT["appendEndMarker"](futures_engine)
    columns = ["cash", "totalMarketValue", "totalEquity", "frozenFunds", "totalFee"]
    details = multi.frame("getTradeDetails")
    for account, engine, set_aside in (("stock", stock_engine, 10000.0), ("futures", futures_engine, 262504.0)):
        alone = BT["getDailyTotalPortfolios"](engine).to_pandas()
        mine = multi.frame("getDailyTotalPortfolios", account)
        shared = [c for c in columns if c in alone.columns]
        np.testing.assert_allclose(mine[shared].fillna(0).to_numpy(), alone[shared].fillna(0).to_numpy())
        # The first day's row already holds what the evening's order set aside.
        assert mine.cash.tolist() == pytest.approx([1e6 - set_aside, 1e6, 1e6])
        alone_details = BT["getTradeDetails"](engine).to_pandas()
        assert details[details.assetType == account].orderStatus.tolist() == alone_details.orderStatus.tolist()
        BT["dropBacktestEngine"](engine)
    strategy = multi.frame("getDailyTotalPortfolios", "strategy")
    assert strategy.cash.tolist() == pytest.approx([2e6 - 10000.0 - 262504.0, 2e6, 2e6])
    multi.drop()


# ---- results of one account, named

def two_account_run():
    """Separate stock and futures accounts; bar indicators subscribed by an account's plural and singular
    names; 1,000 shares bought at 10 and one contract at 3500 on the first day, 11 and 3550 on the second."""
    def initialize(ctx):
        BT["subscribeIndicator"](ctx["engine"], "kline", {"s1": m.Session().exec("<mavg(close, 2)>")}, "stocks")
        BT["subscribeIndicator"](ctx["engine"], "kline", {"f1": m.Session().exec("<msum(close, 3)>")}, "futures")

    def on_bar(ctx, msg, ind):
        if not run.log:
            run.log.append("ordered")
            BT["submitOrder"](ctx["engine"], order(STOCK, "2024-04-01 09:31", 10.0, 1000, 1))
            BT["submitOrder"](ctx["engine"], order(FUT, "2024-04-01 09:31", 3500.0, 1, 1))
    run = Run({"initialize": initialize, "onBar": on_bar}, ref=futures_reference())
    run.feed({"multiAsset": unified([(STOCK, 0, "2024-04-01 09:31", 10.0), (FUT, 1, "2024-04-01 09:31", 3500.0),
                                     (STOCK, 0, "2024-04-01 09:32", 10.0), (FUT, 1, "2024-04-01 09:32", 3500.0),
                                     (STOCK, 0, "2024-04-02 09:31", 11.0), (FUT, 1, "2024-04-02 09:31", 3550.0)])})
    run.end()
    return run


def test_the_return_summary_of_an_account_named_as_the_caller_wrote_it():
    run = two_account_run()
    everything = run.frame("getReturnSummary")
    assert everything.assetType.tolist() == ["stock", "futures", "option"]
    # 1,000 x 1 on 1e6 and 300 x 50 on 1e6; the largest margin ratio 3500 x 300 x 0.125 / 1e6.
    assert everything.totalReturn.tolist() == pytest.approx([0.001, 0.015, 0.0], abs=1e-15)
    assert everything.maxMarginRatio.tolist()[1:] == pytest.approx([0.13125, 0.0], abs=1e-15)
    assert math.isnan(everything.maxMarginRatio[0])  # the stock account keeps no margin ratio
    assert everything.dailyWinningRate.tolist() == [0.5, 0.5, 0.0]
    for name, row in [("stock", 0), ("stocks", 0), ("futures", 1)]:
        one = run.frame("getReturnSummary", name)
        assert one.assetType.tolist() == [name]
        pd.testing.assert_frame_equal(one.drop(columns="assetType"),
                                      everything.iloc[[row]].drop(columns="assetType").reset_index(drop=True))
    for name, message in [("option", "getReturnSummary: the engine of strategy option doesn't exist."),
                          ("bond", "Invalid account string bond.")]:
        with pytest.raises(Exception, match=re.escape("[PLUGIN::BACKTEST] " + message)):
            run.call("getReturnSummary", name)
    run.drop()


@pytest.mark.parametrize("args, columns", [
    (("kline", "stock"), ["symbol", "s1"]), (("kline", "stocks"), ["symbol", "s1"]), (("", "stock"), ["symbol", "s1"]),
    ((), ["symbol", "s1"]), (("kline", "futures"), ["symbol", "f1"]), (("snapshot", "stocks"), ["symbol"]),
    (("kline", "option"), ["symbol"]), (("kline", "options"), ["symbol"]),
])
def test_indicator_columns_of_an_account_by_any_of_its_names(args, columns):
    run = two_account_run()
    table = BT["genIndicatorColumns"](run.engine, *args).to_pandas()
    assert len(table) == 0 and list(table.columns) == columns
    run.drop()


# ---- indicator columns of an account

def test_indicator_columns_are_those_of_the_named_account_from_initialize_on():
    ma2 = m.Session().exec("<mavg(close, 2)>")
    first = m.Session().exec("<msum(close, 3)>")
    seen = {}

    def initialize(ctx):
        BT["subscribeIndicator"](ctx["engine"], "kline", {"ma2": ma2, "f": first}, "futures")
        BT["subscribeIndicator"](ctx["engine"], "ohlc", {"ma2": ma2}, "")   # no account: the stock account

    def columns(*args):
        table = BT["genIndicatorColumns"](run.engine, *args).to_pandas()
        assert len(table) == 0
        return list(table.columns)

    run = Run({"initialize": initialize}, ref=futures_reference())
    cases = [(("kline", "futures"), ["symbol", "ma2", "f"]), (("ohlc", "futures"), ["symbol", "ma2", "f"]),
             (("", "futures"), ["symbol", "ma2", "f"]), (("kline",), ["symbol", "ma2"]),
             ((), ["symbol", "ma2"]), (("kline", "stocks"), ["symbol", "ma2"]),
             (("snapshot", "futures"), ["symbol"])]
    for args, expected in cases:
        seen[args] = columns(*args)
    run.feed({"multiAsset": unified([(STOCK, 0, "2024-04-01 09:31", 10.0), (FUT, 1, "2024-04-01 09:31", 3500.0)])})
    run.end()
    for args, expected in cases:
        assert seen[args] == expected, args
        assert columns(*args) == expected, args
    plain = Run(ref=futures_reference())
    symbol_only = BT["genIndicatorColumns"](plain.engine, "kline", "futures")
    assert list(symbol_only.to_pandas().columns) == ["symbol"]
    with pytest.raises(Exception, match=r"\[PLUGIN::BACKTEST\] Invalid account string bond\."):
        BT["genIndicatorColumns"](plain.engine, "kline", "bond")
    for r in (run, plain):
        r.drop()


def test_calls_reserved_by_a_pending_closing_order_are_closed_at_the_last_price_instead_of_exercised():
    def on_bar(ctx, msg, ind):
        t = pd.Timestamp(py(ctx["tradeTime"]))
        if str(t.date()) == "2024-04-19" and not run.log:
            run.log.append(1)   # a sale of one call above the market: it rests until the day end
            BT["submitOrder"](ctx["engine"], order(CALL, t, 65.0, 1, 3), "", m.Int(0), "option")
    run = Run({"onBar": on_bar}, ref=mixed_reference(), cash={"stock,futures,option": 1e6})
    run.call("setPosition", CALL, 3, 50.0, 50.0, "option")
    run.feed({"multiAsset": unified(expiry_prices(), underlying=True)})
    run.end()
    details = run.frame("getTradeDetails")
    booked = details[(details.tradeQty > 0) & (details.orderStatus != -3)]
    assert sorted(zip(booked.label, booked.assetType, booked.direction, booked.tradeQty)) == [
        ("__auto_close_position_on_last_trading_day", "option", 3, 1),
        (AUTO_EXERCISE, "futures", 1, 2), (AUTO_EXERCISE, "option", 3, 2)]
    # The resting sale's day-end row: its whole quantity still open.
    resting = details[details.orderStatus == -3]
    assert resting[["assetType", "direction", "tradeQty"]].values.tolist() == [["option", 3, 1]]
    assert py(run.call("getPosition", FUT, "futures")["longPosition"]) == 2
    run.drop()


def test_the_option_accounts_day_end_rows_come_exercise_first_then_open_orders_then_closes():
    def on_bar(ctx, msg, ind):
        t = pd.Timestamp(py(ctx["tradeTime"]))
        if str(t.date()) == "2024-04-19" and not run.log:
            run.log.append(1)   # a sale of one call above the market: it rests until the day end
            BT["submitOrder"](ctx["engine"], order(CALL, t, 65.0, 1, 3), "rest", m.Int(0), "option")
    run = Run({"onBar": on_bar}, ref=mixed_reference(), cash={"stock,futures,option": 1e6}, outputSeqNum=True)
    run.call("setPosition", CALL, 3, 50.0, 50.0, "option")
    run.feed({"multiAsset": unified(expiry_prices(), underlying=True)})
    run.end()
    details = run.frame("getTradeDetails", "option")
    run.drop()
    assert list(zip(details.label, details.orderStatus, details.tradeQty)) == [
        ("rest", 4, 0), (AUTO_EXERCISE, 1, 2), ("rest", -3, 1), (AUTO_CLOSE, 1, 1)]
    # One day's numbering throughout: the closes go on after the open orders' rows.
    assert details["seqNum"].tolist() == [1, 2, 3, 4]


# ---- msgAsTable: a step of all accounts always reaches the strategy as dictionaries keyed by symbol

def per_asset_snapshots(rows, stock):
    """rows as for unified_snapshots, in the stock or futures account's own layout (no account type)."""
    dropped = ["assetType"] + (["tradingDay", "highPrice", "lowPrice"] if stock else [])
    table = unified_snapshots(rows).to_pandas().drop(columns=dropped)
    return m.Table.from_pandas(table, types={k: v for k, v in SNAP_TYPES.items() if k not in dropped})


def two_account_steps(data_type, unified_input):
    """Stock at the first and third time, futures at the first and second: steps {stock, futures}, {futures},
    {stock}, the last held back until the end marker."""
    if data_type == 1:
        times = ["2024-04-01 09:31:00", "2024-04-01 09:31:03", "2024-04-01 09:31:06"]
    elif data_type == 3:
        times = ["2024-04-01 09:31", "2024-04-01 09:32", "2024-04-01 09:33"]
    else:
        times = ["2024-04-01", "2024-04-02", "2024-04-03"]
    stock = [(STOCK, times[0], 10.0), (STOCK, times[2], 10.1)]
    futures = [(FUT, times[0], 3500.0), (FUT, times[1], 3501.0)]
    if data_type == 1:
        def quotes(rows, kind):
            return [(s, kind, t, p, p - 0.01, p + 0.01) for s, t, p in rows]
        if unified_input:
            both = sorted(quotes(stock, 0) + quotes(futures, 1), key=lambda r: r[2])
            return {"multiAsset": unified_snapshots(both)}
        return {"stock": per_asset_snapshots(quotes(stock, 0), True),
                "futures": per_asset_snapshots(quotes(futures, 1), False)}
    if unified_input:
        both = sorted([(s, 0, t, p) for s, t, p in stock] + [(s, 1, t, p) for s, t, p in futures], key=lambda r: r[2])
        return {"multiAsset": unified(both)}
    return {"stock": stock_bars(stock), "futures": futures_bars(futures)}


def described(value, field):
    """A callback argument as (its form, {symbol: its `field`}); None for no value."""
    if isinstance(value, m.Table):
        frame = value.to_pandas()
        return "table", dict(zip(frame["symbol"], frame[field]))
    if not hasattr(value, "items"):
        return None
    return "dictionary", indicator_values(value, field)


def positional_run(msg_as_table, data_type, unified_input, indicator):
    """An engine made by createBacktestEngine (where msgAsTable is read) over two_account_steps; what each
    onBar or onSnapshot call got as (message, indicator)."""
    price = "lastPrice" if data_type == 1 else "close"
    calls = []

    def record(ctx, msg, ind):
        calls.append((described(msg, price), described(ind, "m2") if indicator else None))

    def initialize(ctx):
        if indicator:
            metric = m.Session().exec(f"<mavg({price}, 2)>")
            BT["subscribeIndicator"](ctx["engine"], indicator, {"m2": metric}, "futures")

    one, two = m.FunctionDef(lambda ctx: None), m.FunctionDef(lambda ctx, x: None)
    quotation = m.FunctionDef(record)
    cfg = config(dataType=m.Int(data_type), msgAsTable=msg_as_table, multiAssetQuoteUnifiedInput=unified_input)
    engine = BT["createBacktestEngine"](next(names), cfg, futures_reference(), m.FunctionDef(initialize), one,
                                        None if data_type == 1 else quotation, quotation if data_type == 1 else None,
                                        two, two, one, one)
    try:
        BT["appendQuotationMsg"](engine, two_account_steps(data_type, unified_input))
        BT["appendEndMarker"](engine)
    finally:
        BT["dropBacktestEngine"](engine)
    return calls


STEPS = [{STOCK: 10.0, FUT: 3500.0}, {FUT: 3501.0}, {STOCK: 10.1}]


@pytest.mark.parametrize("data_type, unified_input, indicator, indicators", [
    (3, False, None, None),
    (3, True, None, None),
    (4, False, None, None),
    (4, True, None, None),
    (1, False, None, None),
    (1, True, None, None),
    (3, False, "kline", [{STOCK: None, FUT: None}, {FUT: 3500.5}, {STOCK: None}]),
    (3, True, "kline", [{STOCK: None, FUT: None}, {FUT: 3500.5}, {STOCK: None}]),
    (1, False, "snapshot", [{FUT: None}, {FUT: 3500.5}, {}]),
    (1, True, "snapshot", [{FUT: None}, {FUT: 3500.5}, {}]),
])
def test_msg_as_table_leaves_the_step_dictionaries_of_every_account(data_type, unified_input, indicator,
                                                                    indicators):
    """The accounts' rows of a step come from tables of their own layouts: the callbacks get the same
    dictionaries whatever msgAsTable says."""
    calls = positional_run(True, data_type, unified_input, indicator)
    assert calls == positional_run(False, data_type, unified_input, indicator)
    assert [msg for msg, _ in calls] == [("dictionary", step) for step in STEPS]
    if indicators is not None:
        assert [ind for _, ind in calls] == [("dictionary", pytest.approx(i)) for i in indicators]


@pytest.mark.parametrize("make, refused", [
    (lambda cfg: BT["createBacktester"](next(names), cfg, {"onBar": m.FunctionDef(lambda c, x, i: None)}, True,
                                        futures_reference()),
     "[PLUGIN::BACKTEST] Not support JIT mode  in multiAsset backtest yet."),
    (lambda cfg: BT["createBacktester"](next(names), cfg, {"onBar": m.FunctionDef(lambda c, x, i: None),
                                                           "onTimer": seconds_timer()}, False, futures_reference()),
     "[PLUGIN::BACKTEST] Not support onTimer in multiAsset backtest yet."),
])
def test_msg_as_table_does_not_open_jit_or_times_of_day_timers(make, refused):
    assert_refused_leaving_no_engine(lambda: make(config(msgAsTable=True)), refused)


def test_a_date_list_timer_gets_the_day_bar_dictionaries_with_msg_as_table():
    """Timers come with createBacktester, which reads no msgAsTable: the timer gets onBar's dictionaries."""
    got = []
    timer = {"dateList": [dt.date(2024, 4, 2)],
             "onTimeCallback": m.FunctionDef(lambda ctx, msg, ind: got.append(("timer", described(msg, "close"))))}
    callbacks = {"onBar": m.FunctionDef(lambda ctx, msg, ind: got.append(("bar", described(msg, "close")))),
                 "onTimer": timer}
    engine = BT["createBacktester"](next(names), config(dataType=m.Int(4), msgAsTable=True), callbacks, False,
                                    futures_reference())
    BT["appendQuotationMsg"](engine, two_account_steps(4, True))
    BT["appendEndMarker"](engine)
    BT["dropBacktestEngine"](engine)
    bars = [("bar", ("dictionary", step)) for step in STEPS]
    assert got == [bars[0], ("timer", bars[1][1]), bars[1], bars[2]]


ACCOUNT_DAILY = {"tradeDate": "DATE", "assetType": "STRING", **{c: "DOUBLE" for c in (
    "margin", "floatingPnl", "realizedPnl", "totalPnl", "cash", "totalMarketValue", "totalEquity", "marginRatio", "pnl",
    "netValue", "totalReturn", "ratio", "totalFee", "frozenFunds")}}


def empty_table(types):
    return m.Table.from_pandas(pd.DataFrame({c: pd.Series([], dtype=object) for c in types}), types=types)


@pytest.mark.parametrize("account", ["stock", "futures"])
def test_an_accounts_real_time_daily_portfolios_take_the_getters_layout(account):
    def on_bar(ctx, msg, ind):
        if not run.log:
            run.log.append(1)
            BT["submitOrder"](ctx["engine"], order(FUT, py(ctx["tradeTime"]), 3500.0, 2, 1))
            BT["submitOrder"](ctx["engine"], order(STOCK, py(ctx["tradeTime"]), 10.0, 1000, 1))
    run = Run({"onBar": on_bar}, ref=futures_reference())
    table = empty_table(ACCOUNT_DAILY)
    try:
        run.call("setRealTimeOutputTable", {account: {"dailyTotalPortfolios": table}})
        run.feed({"multiAsset": unified(trading_days(["2024-04-01", "2024-04-02"], [10.0, 10.5], [3500.0, 3510.0]))})
        run.end()
        own = run.frame("getDailyTotalPortfolios", account)
    finally:
        run.drop()
    got = table.to_pandas()
    assert len(got) == 2
    pd.testing.assert_frame_equal(got, own)


def test_a_later_output_dictionary_leaves_an_account_it_does_not_name_without_tables():
    run = Run(ref=futures_reference())
    stock, futures = empty_table(ACCOUNT_DAILY), empty_table(ACCOUNT_DAILY)
    try:
        run.call("setRealTimeOutputTable", {"stock": {"dailyTotalPortfolios": stock}})
        run.call("setRealTimeOutputTable", {"futures": {"dailyTotalPortfolios": futures}})
        run.feed({"multiAsset": unified(trading_days(["2024-04-01", "2024-04-02"], [10.0, 10.5], [3500.0, 3510.0]))})
        run.end()
    finally:
        run.drop()
    assert len(stock.to_pandas()) == 0
    assert len(futures.to_pandas()) == 2


@pytest.mark.parametrize("outputs", [
    {"stock": None, "futures": {"dailyTotalPortfolios": "futures"}},
    {"futures": {"dailyTotalPortfolios": "futures"}, "option": None},   # no option account: nothing to refuse
], ids=["null-stock", "null-option"])
def test_a_null_account_value_is_an_account_not_given(outputs):
    run = Run(ref=futures_reference())
    stock, futures = empty_table(ACCOUNT_DAILY), empty_table(ACCOUNT_DAILY)
    try:
        run.call("setRealTimeOutputTable", {"stock": {"dailyTotalPortfolios": stock}})
        run.call("setRealTimeOutputTable", {account: None if tables is None else {"dailyTotalPortfolios": futures}
                                            for account, tables in outputs.items()})
        run.feed({"multiAsset": unified(trading_days(["2024-04-01", "2024-04-02"], [10.0, 10.5], [3500.0, 3510.0]))})
        run.end()
    finally:
        run.drop()
    assert len(stock.to_pandas()) == 0
    assert len(futures.to_pandas()) == 2


def test_a_refused_output_dictionary_binds_no_account_its_new_tables():
    """The stock account's new table comes before the futures account's refused one: neither is bound."""
    def on_bar(ctx, msg, ind):
        BT["submitOrder"](ctx["engine"], order(STOCK, py(ctx["tradeTime"]), 10.0, 100, 1))
    run = Run({"onBar": on_bar}, ref=futures_reference())
    # The account's trade details, with its name in the second column.
    layout = {name: str(kind) for name, kind in run.call("getTradeDetails", "stock").types.items()}
    bound, offered = empty_table(layout), empty_table(layout)
    try:
        run.call("setRealTimeOutputTable", {"stock": {"tradeDetails": bound}})
        with pytest.raises(Exception, match=re.escape("[PLUGIN::BACKTEST] wrong table structure for tradeDetails")):
            run.call("setRealTimeOutputTable", {"stock": {"tradeDetails": offered},
                                                "futures": {"tradeDetails": empty_table(ACCOUNT_DAILY)}})
        run.feed({"multiAsset": unified(trading_days(["2024-04-01"], [10.0], [3500.0]))})
        run.end()
        rows = len(run.frame("getTradeDetails", "stock"))
    finally:
        run.drop()
    assert rows > 0 and len(bound.to_pandas()) == rows
    assert len(offered.to_pandas()) == 0


@pytest.mark.parametrize("refused", [
    {"futures": {"dailyTotalPortfolios": "fifteen"}},
    {"stock": {"dailyTotalPortfolios": "sixteen"}, "futures": {"dailyTotalPortfolios": "fifteen"}},
    {"stock": {"position": "other"}, "futures": {"dailyTotalPortfolios": "fifteen"}},
], ids=["other-account", "both-accounts", "before-stock-checks"])
def test_a_refused_daily_portfolio_table_of_any_account_leaves_every_account_its_tables(refused):
    layouts = {"sixteen": ACCOUNT_DAILY, "fifteen": {k: v for k, v in ACCOUNT_DAILY.items() if k != "frozenFunds"},
               "other": {"a": "INT"}}
    run = Run(ref=futures_reference())
    stock = empty_table(ACCOUNT_DAILY)
    try:
        run.call("setRealTimeOutputTable", {"stock": {"dailyTotalPortfolios": stock}})
        with pytest.raises(Exception, match=re.escape("[PLUGIN::BACKTEST] wrong table structure for "
                                                      "dailyTotalPortfolios")):
            run.call("setRealTimeOutputTable", {account: {key: empty_table(layouts[layout])}
                                                for account, tables in refused.items()
                                                for key, layout in tables.items()})
        run.feed({"multiAsset": unified(trading_days(["2024-04-01", "2024-04-02"], [10.0, 10.5], [3500.0, 3510.0]))})
        run.end()
    finally:
        run.drop()
    assert len(stock.to_pandas()) == 2


@pytest.mark.parametrize("change", [
    lambda t: {k: v for k, v in t.items() if k != "frozenFunds"},   # fifteen columns
    lambda t: {k: v for k, v in t.items() if k != "assetType"},     # the account's own layout, no asset type
    lambda t: {**t, "extra": "DOUBLE"},
    lambda t: {**t, "assetType": "SYMBOL"},
    lambda t: {**t, "cash": "INT"},
], ids=["fifteen", "no-asset-type", "seventeen", "symbol-asset-type", "int-cash"])
def test_an_accounts_real_time_daily_portfolios_of_another_layout_are_refused(change):
    run = Run(ref=futures_reference())
    try:
        with pytest.raises(Exception, match=re.escape("[PLUGIN::BACKTEST] wrong table structure for "
                                                      "dailyTotalPortfolios")):
            table = empty_table(change(ACCOUNT_DAILY))
            run.call("setRealTimeOutputTable", {"futures": {"dailyTotalPortfolios": table}})
    finally:
        run.drop()


# ---- a missing price is no price

NAN = float("nan")
PRICE_DAYS = ["2024-04-01", "2024-04-02", "2024-04-03"]
# Closes by day (both bars of a day), and the call's underlying price.
DAY_CLOSES = {STOCK: [10.0, 10.5, 11.0], FUT: [3500.0, 3510.0, 3520.0], CALL: [60.0, 62.0, 64.0]}
UNDERLYING = [3500.0, 3510.0, 3520.0]
KIND_OF = {STOCK: 0, FUT: 1, CALL: 2}


def priced_rows(symbols, missing=None, column="close", gone=False, blank=NAN):
    """Two bars a day over PRICE_DAYS of `symbols`; `missing` = (symbol, day index, minute) is the row whose
    `column` ("close" or "underlyingPrice") is `blank` (NaN or a vendor's 0), or, with `gone`, the row left
    out."""
    rows = []
    for d, day in enumerate(PRICE_DAYS):
        for minute in (31, 32):
            for symbol in symbols:
                key = (symbol, d, minute)
                if gone and key == missing:
                    continue
                close = blank if key == missing and column == "close" else DAY_CLOSES[symbol][d]
                row = (symbol, KIND_OF[symbol], f"{day} 09:{minute}", close)
                if symbol == CALL:
                    underlying = UNDERLYING[d]
                    if key == missing and column == "underlyingPrice":
                        # left out: the last valid underlying price is the one before this bar
                        underlying = blank if not gone else (UNDERLYING[d] if minute == 32 else UNDERLYING[d - 1])
                    row += (underlying,)
                rows.append(row)
    return rows


def quotation(rows, unified_input, snapshots=False):
    if snapshots:
        # each bar's close as a snapshot's last price, a tick either side (a close of 0: levels at 0, empty)
        rows = [(s, k, t + ":00", c, c - 0.2 if c else c, c + 0.2 if c else c, *rest) for s, k, t, c, *rest in rows]
        if unified_input:
            return {"multiAsset": unified_snapshots(rows, underlying=any(r[0] == CALL for r in rows))}
        return {"stock": per_asset_snapshots([r for r in rows if r[1] == 0], True),
                "futures": per_asset_snapshots([r for r in rows if r[1] == 1], False)}
    if unified_input:
        return {"multiAsset": unified(rows, underlying=any(r[0] == CALL for r in rows))}
    return {"stock": stock_bars([(s, t, c) for s, k, t, c, *_ in rows if k == 0]),
            "futures": futures_bars([(s, t, c) for s, k, t, c, *_ in rows if k == 1])}


def priced_run(rows, unified_input=True, orders=(), snapshots=False, **cfg):
    """A run over `rows` (as bars, or as snapshots) whose first step sends `orders` ((account, order), ...);
    gives the daily portfolios of every account and of the strategy, and the daily positions."""
    def on_quote(ctx, msg, ind):
        if not run.log:
            run.log.append(1)
            for account, make in orders:
                BT["submitOrder"](ctx["engine"], make(py(ctx["tradeTime"])), "", m.Int(0), account)
    callbacks = {"onBar": None, "onSnapshot": on_quote} if snapshots else {"onBar": on_quote}
    if snapshots:
        cfg["dataType"] = m.Int(1)
    run = Run(callbacks, multiAssetQuoteUnifiedInput=unified_input, **cfg)
    try:
        run.feed(quotation(rows, unified_input, snapshots))
        run.end()
        return run.frame("getDailyTotalPortfolios"), run.frame("getDailyPosition", "", "")
    finally:
        run.drop()


@pytest.mark.parametrize("blank", [NAN, 0.0], ids=["NaN", "zero"])
@pytest.mark.parametrize("snapshots", [False, True], ids=["bars", "snapshots"])
@pytest.mark.parametrize("unified_input", [True, False], ids=["unified", "per-account"])
@pytest.mark.parametrize("missing", [(STOCK, 1, 32), (STOCK, 1, 31), (STOCK, 2, 32)],
                         ids=["day's last bar", "mid-day", "last day's last bar"])
def test_the_benchmark_keeps_its_last_valid_close_over_a_bar_without_one(unified_input, missing, snapshots, blank):
    cfg = dict(ref=mixed_reference() if snapshots else futures_reference(), benchmark=STOCK, snapshots=snapshots)
    with_nan = priced_run(priced_rows([STOCK, FUT], missing, blank=blank), unified_input, **cfg)[0]
    without = priced_run(priced_rows([STOCK, FUT], missing, gone=True), unified_input, **cfg)[0]
    strategy = with_nan[with_nan.assetType == "strategy"]
    assert strategy.benchmarkClosePrice.tolist() == [10.0, 10.5, 11.0]
    assert strategy.benchmarkNetValue.tolist() == pytest.approx([1.0, 1.05, 1.1])
    columns = ["tradeDate", "benchmarkClosePrice", "benchmarkNetValue"]
    pd.testing.assert_frame_equal(strategy[columns], without[without.assetType == "strategy"][columns])


# The accounts' positions (stock 1,000 bought at 10; futures 2 lots long or short; a call bought or written),
# valued over a bar without a price, give the same day rows as the data without that bar.
HOLDINGS = {
    "stock": ("stock", lambda t: order(STOCK, t, 10.0, 1000, 1)),
    "futures long": ("futures", lambda t: order(FUT, t, 3500.0, 2, 1)),
    "futures short": ("futures", lambda t: order(FUT, t, 3500.0, 2, 2)),
    "call bought": ("option", lambda t: order(CALL, t, 60.0, 2, 1)),
    "call written": ("option", lambda t: order(CALL, t, 60.0, 2, 2)),
}
MISSING = [
    ("stock", (STOCK, 1, 32), "close", True), ("stock", (STOCK, 1, 31), "close", False),
    ("futures long", (FUT, 1, 32), "close", True), ("futures short", (FUT, 1, 32), "close", False),
    ("futures short", (FUT, 1, 31), "close", True),
    ("call bought", (CALL, 1, 32), "close", True), ("call written", (CALL, 1, 32), "close", True),
    ("call written", (CALL, 1, 32), "underlyingPrice", True), ("call written", (CALL, 1, 31), "close", True),
]


@pytest.mark.parametrize("blank", [NAN, 0.0], ids=["NaN", "zero"])
@pytest.mark.parametrize("holding, missing, column, unified_input", MISSING,
                         ids=[f"{h} {c} {'last' if k[2] == 32 else 'mid-day'}{'' if u else ' per-account'}"
                              for h, k, c, u in MISSING])
def test_an_account_values_a_bar_without_a_price_as_the_data_without_that_bar(holding, missing, column,
                                                                               unified_input, blank):
    symbols = [STOCK, FUT, CALL]
    cfg = dict(ref=mixed_reference(), cash={"stock": 1e6, "futures": 1e6, "option": 1e6}, benchmark=STOCK)
    if not unified_input:
        symbols = [STOCK, FUT]
        cfg = dict(ref=futures_reference(), benchmark=STOCK)
    orders = [HOLDINGS[holding]]
    portfolios, positions = priced_run(priced_rows(symbols, missing, column, blank=blank), unified_input, orders,
                                       **cfg)
    expected = priced_run(priced_rows(symbols, missing, column, gone=True), unified_input, orders, **cfg)
    pd.testing.assert_frame_equal(portfolios, expected[0])
    pd.testing.assert_frame_equal(positions, expected[1])
    # The position is held at every day end.
    held = positions[positions.symbol == missing[0]]
    side = "shortPosition" if holding.endswith(("short", "written")) else "longPosition"
    assert held[side].tolist() == [1000 if missing[0] == STOCK else 2] * 3
