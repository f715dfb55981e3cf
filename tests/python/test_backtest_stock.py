"""Stock backtests from Python: creation refusals, the trade-day cycle of the
callbacks, matching-mode-3 fills with fees and cash, positions, daily results
and the return summary, dividends, settlement on request, calls from inside
callbacks and quotation refusals."""
import datetime as dt
import math
import re
import threading

import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m
from backtest_helpers import (float32, BT, STOCK_YEAR, BacktestRun, assert_refused_leaving_no_engine, config_from,
                              engine_names, engine_namer, open_orders, py, recorder)

SYM = "600000.XSHG"


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


def config(**over):
    return config_from(dict(STOCK_YEAR, dataType=m.Int(4), matchingMode=m.Int(3), commission=0.0, tax=0.0), over)


def bars(rows, extra=None):
    """rows: (symbol, "YYYY-MM-DD HH:MM", close[, up, down])."""
    frame = pd.DataFrame({
        "symbol": pd.Series([r[0] for r in rows], dtype=object),
        "tradeTime": pd.to_datetime([r[1] for r in rows]).astype("datetime64[ms]"),
        "open": [r[2] for r in rows], "low": [r[2] for r in rows], "high": [r[2] for r in rows],
        "close": [r[2] for r in rows], "volume": np.full(len(rows), 1000, dtype=np.int64),
        "upLimitPrice": [r[3] if len(r) > 3 else r[2] * 1.1 for r in rows],
        "downLimitPrice": [r[4] if len(r) > 4 else r[2] * 0.9 for r in rows]})
    for name, values in (extra or {}).items():
        frame[name] = values
    return frame


def daily(closes, symbol=SYM, start="2024-01-02"):
    days = pd.bdate_range(start, periods=len(closes))
    return bars([(symbol, f"{d.date()} 15:00", c) for d, c in zip(days, closes)])


def order(symbol, time, price, qty, direction, kind=5):
    return (symbol, pd.Timestamp(time), m.Int(kind), float(price), qty, m.Int(direction))


class Run(BacktestRun):
    config = config
    names = engine_namer("bt_stock")
    default_callbacks = {"onBar": lambda ctx, msg, ind: None}


def test_the_module_publishes_the_39_functions_and_drops_engines_at_pn_uninit():
    names = sorted(a for a in dir(m) if a.startswith("plugin_backtest_"))
    assert len(names) == 39
    assert "plugin_backtest_getLastestPrices" in names and "plugin_backtest_appendEndMarker" in names
    assert all(isinstance(getattr(m, n), m.FunctionDef) for n in names)
    a, b = Run(), Run()
    assert {a.name, b.name} <= engine_names()
    m.pn_uninit()
    m.pn_init([])
    assert not ({a.name, b.name} & engine_names())


REFUSALS = [
    ("no startDate", dict(startDate=None), {}, "[PLUGIN::BACKTEST] Invalid config: startDate must be a DATE scalar."),
    ("group case", dict(strategyGroup="Stock"), {}, "[PLUGIN::BACKTEST] Invalid config: can't recognize strategyGroup Stock."),
    ("dataType 7", dict(dataType=m.Int(7)), {}, "[PLUGIN::BACKTEST] Invalid config: dataType must from 0 to 6."),
    ("snapshot mode 2", dict(dataType=m.Int(1), matchingMode=m.Int(2)), {},
     "[PLUGIN::BACKTEST] Invalid config: matchingMode 2 is invalid in data type1."),
    ("bar mode 4", dict(dataType=m.Int(3), matchingMode=m.Int(4)), {},
     "[PLUGIN::BACKTEST] Invalid config: matchingMode must be 1, 2 or 3."),
    ("python int", dict(dataType=4), {}, "[PLUGIN::BACKTEST] Invalid config: dataType must be a INT scalar."),
    ("int commission", dict(commission=1), {}, "[PLUGIN::BACKTEST] Invalid config: commission must be a DOUBLE scalar."),
    ("no cash", dict(cash=0.0), {}, "[PLUGIN::BACKTEST] Initial cash must greater than zero."),
    ("queue position", dict(outputQueuePosition=m.Int(1)), {},
     "[PLUGIN::BACKTEST] Invalid config: config outputQueuePosition can't be true when matching mode is 3."),
    ("bar queue position", dict(matchingMode=m.Int(1), outputQueuePosition=m.Int(1)), {},
     "[PLUGIN::BACKTEST] Invalid config: not support the outputQueuePosition config in minute or day frequency mode."),
    ("optimize INT", dict(enableIndicatorOptimize=m.Int(1)), {},
     "[PLUGIN::BACKTEST] Invalid config: enableIndicatorOptimize should be a bool scalar."),
    ("type 5 no frequency", dict(dataType=m.Int(5)), {},
     "[PLUGIN::BACKTEST] Invalid mode of data type 5, frequency should be set."),
    ("callbackForSnapshot no frequency", dict(dataType=m.Int(1), callbackForSnapshot=m.Int(1)), {},
     "[PLUGIN::BACKTEST] Must set frequency when callbackForSnapshot is not zero."),
    ("frequency without bars", dict(dataType=m.Int(1), frequency=m.Int(60000)), {},
     "[PLUGIN::BACKTEST] Can not set frequency when callbackForSnapshot is zero."),
    ("no onBar", {}, {"onBar": None, "finalize": lambda ctx: None},
     "[PLUGIN::BACKTEST] Must set onBar in minute or day mode when not set onTimer callback."),
    ("onTrade arity", {}, {"onTrade": lambda a, b, c: None},
     "[PLUGIN::BACKTEST] The onTrade param must be a function scalar with 2 parameter."),
]


@pytest.mark.parametrize("over, callbacks, message", [r[1:] for r in REFUSALS], ids=[r[0] for r in REFUSALS])
def test_creation_refusals_leave_no_engine(over, callbacks, message):
    assert_refused_leaving_no_engine(lambda: Run(callbacks, **over), message)


def test_creation_argument_refusals():
    on_bar = m.FunctionDef(lambda ctx, msg, ind: None)
    cases = [
        (("", config(), {"onBar": on_bar}, False), "[PLUGIN::BACKTEST] Name cannot be empty."),
        (("x", {"a": 1.0, "b": 2.0}, {"onBar": on_bar}, False), "[PLUGIN::BACKTEST] Config must be a <string, any> dictionary."),
        (("x", config(), {1: on_bar}, False), "[PLUGIN::BACKTEST] param eventCallbacks should be a dictionary with string as key type."),
        (("x", config(), {"onBar": on_bar}, 1), "[PLUGIN::BACKTEST] param jit should be a bool scalar."),
    ]
    for args, message in cases:
        with pytest.raises(Exception, match=re.escape(message)):
            BT["createBacktester"](*args)
    run = Run()
    with pytest.raises(Exception, match=re.escape(f"Already have a engine with the same name {run.name}.")):
        BT["createBacktester"](run.name, config(), {"onBar": on_bar}, False)
    # A refused callback set frees the name again.
    with pytest.raises(Exception, match="onTrade param"):
        BT["createBacktester"]("free_again", config(), {"onBar": on_bar, "onTrade": m.FunctionDef(lambda a, b, c: 0)}, False)
    BT["createBacktester"]("free_again", config(), {"onBar": on_bar}, False)
    BT["dropBacktestEngine"]("free_again")
    run.drop()


def minute_bars_three_days():
    rows = []
    for day in ("2024-01-02", "2024-01-03", "2024-01-04"):
        for hm in ("09:31", "09:32"):
            rows += [(SYM, f"{day} {hm}", 10.0), ("000001.XSHE", f"{day} {hm}", 20.0)]
    return bars(rows)


@pytest.mark.parametrize("ending", ["marker", "END row"])
def test_callbacks_run_in_trade_day_order(ending):
    log = []
    keys = []

    def on_bar(ctx, msg, ind):
        log.append(("onBar", py(ctx["tradeDate"])))
        keys.append({py(s): sorted(py(k) for k, _ in v.items()) for s, v in msg.items()})

    run = Run({"initialize": lambda ctx: log.append("initialize"),
               "beforeTrading": lambda ctx: log.append(("beforeTrading", py(ctx["tradeDate"]))),
               "onBar": on_bar,
               "afterTrading": lambda ctx: log.append("afterTrading"),
               "finalize": lambda ctx: log.append("finalize")}, dataType=m.Int(3))
    frame = minute_bars_three_days()
    if ending == "END row":
        frame = pd.concat([frame, bars([("END", "2024-01-04 15:00", 0.0)])], ignore_index=True)
    run.feed(frame)
    if ending == "marker":
        run.end()
    expected = ["initialize", "initialize"]
    for day in (dt.date(2024, 1, 2), dt.date(2024, 1, 3), dt.date(2024, 1, 4)):
        expected += [("beforeTrading", day), ("onBar", day), ("onBar", day), "afterTrading"]
    assert log == expected + ["finalize"]
    nine = sorted(["symbol", "tradeTime", "open", "low", "high", "close", "volume", "upLimitPrice", "downLimitPrice"])
    assert keys == [{SYM: nine, "000001.XSHE": nine}] * 6
    with pytest.raises(Exception, match=re.escape("[PLUGIN::BACKTEST] The engine was terminated due to receiving the END quotation.")):
        run.feed(minute_bars_three_days())
    run.drop()


def test_mode3_fills_book_fees_cash_and_trade_details():
    seen = []

    def on_bar(ctx, msg, ind):
        day = py(ctx["tradeDate"])
        e = ctx["engine"]
        if day == dt.date(2024, 1, 2):
            seen.append(("ids", list(py(BT["submitOrder"](e, order(SYM, "2024-01-02 15:00", 10, 100, 1))))))
            seen.append(("cash", py(BT["getAvailableCash"](e))))
            BT["submitOrder"](e, order(SYM, "2024-01-02 15:00", 10, 100, 3))
        elif day == dt.date(2024, 1, 3):
            BT["submitOrder"](e, order(SYM, "2024-01-03 15:00", 11, 100, 3))
            seen.append(("cash", py(BT["getAvailableCash"](e))))

    run = Run({"onBar": on_bar,
               "onOrder": lambda ctx, o: seen.append(("order", py(o["orderId"]), py(o["status"]))),
               "onTrade": lambda ctx, t: seen.append(("trade", py(t["tradeQty"]), py(t["tradeValue"]), py(t["totalFee"])))},
              commission=0.0003, tax=0.001, enableMinimumPerTransactionFee=True, enableSellCloseRestrict=True,
              outputOrderInfo=True)
    run.feed(daily([10.0, 11.0]))
    run.end()  # the last bar step waits for the next append or the end
    assert seen == [("order", 1, 4), ("order", 1, 1), ("trade", 100, 1000.0, 5.0), ("ids", [1]), ("cash", 998995.0),
                    ("order", 2, -1),
                    ("order", 3, 4), ("order", 3, 1), ("trade", 100, 1100.0, 5.0), ("cash", 1000090.0)]
    details = run.call("getTradeDetails").to_pandas()
    assert list(details.columns) == ["orderId", "symbol", "direction", "sendTime", "orderPrice", "orderQty", "tradeTime",
                                     "tradePrice", "tradeQty", "orderStatus", "label", "orderInfo"]
    assert details["orderStatus"].tolist() == [1, -1, 1]
    assert details["orderInfo"][1] == "Insufficient position to close. (Order quantity: 100, closable position: 0)"
    run.drop()


UP = "[PLUGIN::BACKTEST] The order price is greater than or equal to the limit up price."
DOWN = "[PLUGIN::BACKTEST] The order price is less than or equal to the limit down price."


@pytest.mark.parametrize("data_type, direction, price, bar, message", [
    (4, 1, 11.0, (10.0, 11.0, 9.0), UP),
    (4, 3, 9.0, (10.0, 11.0, 9.0), DOWN),
    # Limits computed as the previous close x 1.1 or x 0.9 are the unit they stand on.
    (4, 1, 3.3, (3.3, 3.0 * 1.1, 2.7), UP),              # 3.3000000000000003
    (4, 3, 2.97, (2.97, 3.3, 3.3 * 0.9), DOWN),          # 2.9699999999999998
    (3, 1, 3.29, (3.3, 3.0 * 1.1, 2.7),                  # a minute bar's low reads in units too
     "[PLUGIN::BACKTEST] The low price is greater than or equal to the limit up price."),
    (3, 3, 2.98, (2.97, 3.3, 3.3 * 0.9),
     "[PLUGIN::BACKTEST] The high price is less than or equal to the limit down price."),
    (4, 1, 3.299, (3.299, 3.0 * 1.1, 2.7), None),        # a unit below the limit
    (4, 1, 10.9995, (10.99, 11.0, 9.0), None),          # a buy finer than the unit, under the limit
    # An order at the row's own limit is at it: float32 limits (11.74 x 1.1 and x 0.9 to the tick) and
    # six-decimal ones alike.
    (4, 1, float32(12.91), (float32(12.91), float32(12.91), float32(10.57)), UP),
    (4, 3, float32(10.05), (float32(10.05), float32(12.91), float32(10.05)), DOWN),
    (3, 1, float32(12.91), (float32(12.91), float32(12.91), float32(10.57)), UP),
    (4, 1, 12.913999, (12.913999, 12.913999, 10.5), UP),
    (4, 3, 10.566001, (10.566001, 12.9, 10.566001), DOWN),
    (4, 1, float32(12.909), (float32(12.909), float32(12.91), float32(10.57)), None),   # a unit below
])
def test_orders_at_the_limit_prices_are_rejected(data_type, direction, price, bar, message):
    def on_bar(ctx, msg, ind):
        if py(ctx["tradeDate"]) == dt.date(2024, 1, 2):
            BT["submitOrder"](ctx["engine"], order(SYM, "2024-01-02 14:59", 1.0, 100, 1))
        else:
            BT["submitOrder"](ctx["engine"], order(SYM, "2024-01-03 14:59", price, 100, direction))

    run = Run({"onBar": on_bar}, outputOrderInfo=True, dataType=m.Int(data_type))
    run.feed(bars([(SYM, "2024-01-02 14:59", 1.0, 1.1, 0.9), (SYM, "2024-01-03 14:59", *bar)]))
    run.end()
    details = run.call("getTradeDetails").to_pandas()
    assert details["orderStatus"].tolist() == [1, 1 if message is None else -1]
    assert details["orderInfo"][1] == ("" if message is None else message)
    # A refusal leaves the first day's 100 shares and their cash as they were.
    traded = 0 if message else 100 if direction == 1 else -100
    assert py(run.call("getPosition", SYM)["longPosition"]) == 100 + traded
    assert py(run.call("getAvailableCash")) == pytest.approx(1e6 - 100 * 1.0 - traded * price, abs=1e-6)
    run.drop()


def test_average_price_and_realized_pnl_follow_the_oldest_lots():
    def on_bar(ctx, msg, ind):
        e, day = ctx["engine"], py(ctx["tradeDate"])
        if day == dt.date(2024, 1, 2):
            BT["submitOrder"](e, order(SYM, "2024-01-02 15:00", 10, 1000, 1))
            BT["submitOrder"](e, order(SYM, "2024-01-02 15:00", 12, 1000, 1))
        else:
            BT["submitOrder"](e, order(SYM, "2024-01-03 15:00", 11, 1500, 3))

    run = Run({"onBar": on_bar})
    run.feed(daily([11.0, 11.0]))
    run.end()
    position = run.call("getPosition", SYM)
    assert py(position["longPosition"]) == 500
    assert py(position["longPositionAvgPrice"]) == pytest.approx(11.0)
    portfolio = run.call("getTotalPortfolios").to_pandas()
    assert portfolio["realizedPnl"][0] == pytest.approx(500.0)
    assert py(run.call("getAvailableCash")) == pytest.approx(994500.0)
    run.drop()


def buy_on_first_day(qty):
    done = []

    def on_bar(ctx, msg, ind):
        if not done:
            done.append(1)
            BT["submitOrder"](ctx["engine"], order(SYM, "2024-01-02 15:00", py(msg[SYM]["close"]), qty, 1))
    return on_bar


def test_daily_net_values_and_return_summary():
    run = Run({"onBar": buy_on_first_day(10000)}, cash=100000.0)
    run.feed(daily([10.0, 12.0, 9.0, 10.0]))
    run.end()
    assert run.call("getDailyTotalPortfolios").to_pandas()["netValue"].tolist() == pytest.approx([1.0, 1.2, 0.9, 1.0])
    summary = run.call("getReturnSummary").to_pandas()
    assert list(summary.columns) == ["totalReturn", "annualReturn", "annualVolatility", "annualSkew", "annualKur",
                                     "sharpeRatio", "maxDrawdown", "drawdownRatio", "beta", "alpha",
                                     "annualExcessReturn", "benchmarkReturn", "turnoverRate", "dailyWinningRate"]
    row = summary.iloc[0]
    returns = pd.Series([0.0, 0.2, -0.25, 1 / 9])
    assert row["totalReturn"] == pytest.approx(0.0, abs=1e-12)
    assert row["maxDrawdown"] == pytest.approx(0.25)
    assert row["annualVolatility"] == pytest.approx(returns.std() * math.sqrt(252))
    assert row["annualVolatility"] == pytest.approx(3.0933171695)
    assert row["sharpeRatio"] == pytest.approx(0.0, abs=1e-12)
    assert row["turnoverRate"] == 0.0
    assert row["dailyWinningRate"] == pytest.approx(0.5)
    assert len(run.call("getDailyPosition").to_pandas()) == 4
    run.drop()


def test_benchmark_net_value_compounds_and_beta_against_itself_is_one():
    run = Run({"onBar": buy_on_first_day(10000)}, cash=100000.0, benchmark=SYM)
    run.feed(daily([10.0, 11.0, 9.9, 10.89]))
    run.end()
    portfolios = run.call("getDailyTotalPortfolios").to_pandas()
    assert portfolios["benchmarkNetValue"].tolist() == pytest.approx([1.0, 1.1, 0.99, 1.089])
    row = run.call("getReturnSummary").to_pandas().iloc[0]
    assert row["benchmarkReturn"] == pytest.approx(0.089)
    assert row["beta"] == pytest.approx(1.0)
    run.drop()


def test_cash_dividend_is_frozen_from_the_record_date_and_paid_on_the_next_trade_day_after_the_pay_date():
    dividend = pd.DataFrame({
        "symbol": pd.Series([SYM], dtype=object), "endDate": [pd.NaT], "annDate": [pd.NaT],
        "recordDate": [pd.Timestamp("2024-01-03")], "exDate": [pd.Timestamp("2024-01-04")],
        "payDate": [pd.Timestamp("2024-01-06")], "divListDate": [pd.NaT],
        "bonusRatio": [0.0], "capitalConversion": [0.0], "afterTaxCashDiv": [0.5], "allotPrice": [0.0],
        "allotRatio": [0.0]})
    table = m.Table.from_pandas(dividend, types={c: "DATE" for c in dividend.columns if c.endswith("Date")})
    run = Run({"onBar": buy_on_first_day(1000)}, stockDividend=table)
    # Bought on Wednesday 3 Jan, the record date; Thursday is ex, Saturday pays, Monday is the next trade day.
    run.feed(bars([(SYM, f"2024-01-0{d} 15:00", 10.0) for d in (3, 4, 5, 8)]))
    run.end()
    portfolios = run.call("getDailyTotalPortfolios").to_pandas()
    assert portfolios["frozenFunds"].tolist() == [0.0, 500.0, 500.0, 0.0]
    cash = portfolios["cash"].tolist()
    assert cash[3] - cash[2] == pytest.approx(500.0)
    assert table.to_pandas()["endDate"].isna().all()
    run.drop()


def test_settlement_on_request_ends_the_day_once():
    calls = []

    def on_bar(ctx, msg, ind):
        if py(ctx["tradeDate"]) == dt.date(2024, 1, 2):
            BT["triggerDailySettlement"](ctx["engine"])

    run = Run({"onBar": on_bar, "afterTrading": lambda ctx: calls.append(1)}, isBacktestMode=False)
    run.feed(daily([10.0, 10.0, 10.0]))
    run.end()
    assert len(calls) == 3
    assert len(run.call("getDailyTotalPortfolios").to_pandas()) == 3
    run.drop()
    run = Run({"onBar": on_bar})
    with pytest.raises(Exception, match=re.escape(
            "[PLUGIN::BACKTEST] Not support to invoke triggerDailySettlement when isBacktestMode is true.")):
        run.feed(daily([10.0, 10.0]))
    run.drop()


def test_calls_from_inside_on_bar_and_from_another_thread():
    seen = {}

    def attempt(key, fn):
        if key in seen:
            return
        try:
            seen[key] = fn()
        except Exception as exc:  # the engine's refusals arrive with their text
            seen[key] = str(exc)

    def on_bar(ctx, msg, ind):
        e = ctx["engine"]
        attempt("cash", lambda: py(BT["getAvailableCash"](e)))
        attempt("drop", lambda: BT["dropBacktestEngine"](name))
        attempt("end", lambda: BT["appendEndMarker"](e))
        attempt("subscribe", lambda: BT["subscribeIndicator"](e, "kline", {"ma2": m.FunctionDef("x -> x")}))
        worker = threading.Thread(target=attempt, args=("thread", lambda: BT["getAvailableCash"](e)))
        worker.start()
        worker.join()

    run = Run({"onBar": on_bar})
    name = run.name
    run.feed(daily([10.0, 10.0]))
    assert seen["cash"] == 1e6
    assert "Can't dropBacktestEngine during appendQuotationMsg." in seen["drop"]
    assert "Can't appendEndMarker during appendQuotationMsg." in seen["end"]
    assert "[PLUGIN::BACKTEST] Invoke subscribeIndicator should in initialize function." in seen["subscribe"]
    assert seen["thread"].endswith("[PLUGIN::BACKTEST] Other threads is using this backtest engine.")
    run.drop()


QUOTATION_REFUSALS = [
    ("no close", lambda f: f.drop(columns=["close"]), "Can't get quotation column: close."),
    ("double volume", lambda f: f.assign(volume=f["volume"].astype(float)), "Invalid data type of column volume, should be LONG."),
    ("symbol second", lambda f: f[["tradeTime", "symbol"] + list(f.columns[2:])], "Symbol column must be placed in column idx 0 now."),
    ("long extra", lambda f: f.assign(extra=np.arange(len(f), dtype=np.int64)), "Not support LONG in extend columns."),
    ("zero time", lambda f: f.assign(tradeTime=pd.to_datetime([0] * len(f)).astype("datetime64[ms]")),
     "Quotation timestamp can'te be zero."),
    ("backwards", lambda f: f.iloc[::-1].reset_index(drop=True), "The dates of quotation must be increasive."),
]


@pytest.mark.parametrize("change, message", [r[1:] for r in QUOTATION_REFUSALS], ids=[r[0] for r in QUOTATION_REFUSALS])
def test_quotation_refusals_end_the_run_fatal(change, message):
    run = Run()
    with pytest.raises(Exception, match=re.escape("[PLUGIN::BACKTEST] " + message)):
        run.feed(change(daily([10.0, 11.0])))
    status = BT["getBacktestEngineList"]()
    assert run.name in {py(k) for k, _ in status.items()}
    with pytest.raises(Exception, match=re.escape("The engine was terminated due to receiving an error.(Error msg: ")):
        run.feed(daily([10.0]))
    run.drop()


def test_schema_drift_between_appends_and_extra_columns_in_messages():
    seen = []
    run = Run({"onBar": lambda ctx, msg, ind: seen.append((py(msg[SYM]["tag"]), py(msg[SYM]["n"])))})
    run.feed(daily([10.0, 11.0, 12.0]).assign(tag=pd.Series(["a", "b", "c"], dtype=object),
                                              n=np.array([1, 2, 3], dtype=np.int32)))
    assert seen == [("a", 1), ("b", 2)]
    with pytest.raises(Exception, match=re.escape("[PLUGIN::BACKTEST] Quotation columns num is not the same as the last time append.")):
        run.feed(daily([13.0], start="2024-01-05"))
    run.drop()


def test_order_refusals_and_consecutive_ids():
    out = {}

    def on_bar(ctx, msg, ind):
        e = ctx["engine"]
        cases = {
            "direction": order(SYM, "2024-01-02", 10, 100, 5),
            "type": order(SYM, "2024-01-02", 10, 100, 1, kind=6),
            "type4": order(SYM, "2024-01-02", 10, 100, 1, kind=4),
            "qty": order(SYM, "2024-01-02", 10, 0, 1),
            "price": order(SYM, "2024-01-02", -1, 100, 1),
            "fields": (SYM, pd.Timestamp("2024-01-02"), m.Int(5), 10.0, 100),
        }
        for key, msg_ in cases.items():
            try:
                BT["submitOrder"](e, msg_)
            except Exception as exc:
                out[key] = str(exc)
        try:
            BT["submitOrder"](e, [1, 2])
        except Exception as exc:
            out["msg"] = str(exc)
        out["ids"] = [list(py(BT["submitOrder"](e, order(SYM, "2024-01-02", 10, 100, 1))))[0] for _ in range(2)]
        for key, args in {"cond": (), "double": ("", [1.5]), "scalar": ("", 1)}.items():
            try:
                BT["cancelOrder"](e, *args)
            except Exception as exc:
                out[key] = str(exc)

    run = Run({"onBar": on_bar})
    run.feed(daily([10.0, 10.0]))
    assert "Invalid order direction 5." in out["direction"]
    assert "Invalid order type 6." in out["type"]
    assert "Only xshe stock support order type 4." in out["type4"]
    assert "Order qty must greater than zero." in out["qty"]
    assert "Order price can't less than zero." in out["price"]
    assert "these six fields." in out["fields"]
    assert "Msg must be a table or a tuple." in out["msg"]
    assert out["ids"][1] == out["ids"][0] + 1
    assert "Must specify at least one condition in cancelOrder." in out["cond"]
    assert "[PLUGIN::BACKTEST]" in out["double"] and "[PLUGIN::BACKTEST]" in out["scalar"]
    run.drop()


@pytest.mark.parametrize("optimize", [False, True])
def test_kline_indicator_reaches_on_bar_across_appends(optimize):
    ma2 = m.Session().exec("<mavg(close, 2)>")
    seen = []

    def initialize(ctx):
        BT["subscribeIndicator"](ctx["engine"], "kline", {"ma2": ma2})

    def on_bar(ctx, msg, ind):
        seen.append(py(ind[SYM]["ma2"]))

    # Batch indicators look back across appends only as far as the retention window keeps rows.
    window = dict(dataRetentionWindow="ALL") if optimize else {}
    run = Run({"initialize": initialize, "onBar": on_bar}, enableIndicatorOptimize=optimize, **window)
    columns = run.call("genIndicatorColumns", "kline").to_pandas()
    assert list(columns.columns) == ["symbol", "ma2"] and columns["ma2"].dtype == np.float64
    real_time = run.call("genIndicatorColumns", "kline")   # an empty table of the indicator's columns
    run.call("setRealTimeOutputTable", {"ohlc": real_time})
    frame = daily([10.0, 12.0, 9.0])
    run.feed(frame.iloc[:2])   # the second bar step waits in the tail
    run.feed(frame.iloc[2:])
    run.end()
    assert seen[0] is None and seen[1:] == [11.0, 10.5]
    rows = real_time.to_pandas()
    assert rows["symbol"].tolist() == [SYM] * 3 and rows["ma2"].tolist()[1:] == [11.0, 10.5]
    run.drop()


def test_indicator_dictionaries_hold_each_steps_symbols_and_values():
    """The per-symbol indicator rows are refilled step after step: a symbol without a bar at a
    step is absent, the others carry that step's values (pandas rolling means as the oracle)."""
    ma3 = m.Session().exec("<mavg(close, 3)>")
    rng = np.random.default_rng(5)
    days = pd.bdate_range("2024-01-02", periods=8)
    symbols = [SYM, "600036.XSHG", "000001.XSHE"]
    scale = {SYM: 0.0123, "600036.XSHG": 12345.6, "000001.XSHE": 7.0}
    rows = [(s, d, scale[s] * (1 + rng.normal(0, 0.05))) for d in days for s in symbols if rng.random() < 0.75]
    seen = {}

    def initialize(ctx):
        BT["subscribeIndicator"](ctx["engine"], "kline", {"ma3": ma3})

    def on_bar(ctx, msg, ind):
        seen[py(ctx["tradeDate"])] = {k: py(v["ma3"]) for k, v in ind.to_dict().items()}

    run = Run({"initialize": initialize, "onBar": on_bar})
    run.feed(bars([(s, f"{d.date()} 15:00", c) for s, d, c in rows]))
    run.end()
    frame = pd.DataFrame(rows, columns=["symbol", "day", "close"])
    frame["ma3"] = frame.groupby("symbol")["close"].transform(lambda x: x.rolling(3).mean())
    for day, group in frame.groupby("day"):
        want = {s: (None if np.isnan(v) else pytest.approx(v, rel=1e-12)) for s, v in zip(group["symbol"], group["ma3"])}
        assert seen[day.date()] == want, day
    run.drop()


SCRIPT_ON_BAR = """def (ctx, msg, ind) {
    for (s in msg.keys()) {
        bar = msg[s]
        pos = getPosition(ctx["engine"], s)
        held = 0
        if (size(pos) > 0) held = pos["longPosition"]
        if (held == 0) submitOrder(ctx["engine"], (s, bar["tradeTime"], 5, bar["close"], 100, 1), "ma")
        else submitOrder(ctx["engine"], (s, bar["tradeTime"], 5, bar["close"], held, 3), "ma")
    }
}"""


def python_on_bar(ctx, msg, ind):
    for s, bar in msg.items():
        s = py(s)
        pos = BT["getPosition"](ctx["engine"], s)   # empty for a symbol never held
        held = py(pos["longPosition"]) if len(pos) else 0
        t, close = bar["tradeTime"], py(bar["close"])
        if held == 0:
            BT["submitOrder"](ctx["engine"], (s, t, m.Int(5), close, 100, m.Int(1)), "ma")
        else:
            BT["submitOrder"](ctx["engine"], (s, t, m.Int(5), close, held, m.Int(3)), "ma")


def test_script_strategy_trades_like_the_python_one():
    results = []
    for on_bar in (m.FunctionDef(SCRIPT_ON_BAR), python_on_bar):
        run = Run({"onBar": on_bar},
                  commission=0.0003)
        run.feed(daily([10.0, 12.0, 9.0, 10.0, 11.0]))
        run.end()
        details = run.call("getTradeDetails").to_pandas()
        results.append((details[["direction", "tradePrice", "tradeQty", "orderStatus"]].values.tolist(),
                        py(run.call("getAvailableCash"))))
        run.drop()
    assert results[0] == results[1]
    assert len(results[0][0]) == 5


def test_jit_strategy_reads_the_context_and_bar_instances():
    on_bar = m.FunctionDef("""def (mutable ctx, msg, ind) {
        for (s in msg.keys()) ctx.log.append!(msg[s].close)
    }""")
    name = next(Run.names)
    engine = BT["createBacktester"](name, config(context={"log": [0.0]}), {"onBar": on_bar}, True)
    BT["appendQuotationMsg"](engine, daily([10.0, 12.0, 9.0]))
    BT["appendEndMarker"](engine)
    assert "log: [0,10,12,9]" in str(BT["getContextDict"](engine))
    BT["dropBacktestEngine"](engine)
    with pytest.raises(Exception, match="compile function onBar fail"):
        BT["createBacktester"](name, config(), {"onBar": m.FunctionDef(lambda c, msg, i: None)}, True)
    assert name not in engine_names()


def test_steps_straddling_the_1024_row_blocks_reach_on_bar_whole():
    symbols = ["600000.XSHG", "600036.XSHG", "000001.XSHE"]
    minutes = pd.date_range("2024-01-02 09:31", periods=400, freq="min")
    rows = [(s, str(t), 10.0 + i / 100) for i, t in enumerate(minutes) for s in symbols]
    seen = []
    run = Run({"onBar": lambda ctx, msg, ind: seen.append(sorted((py(s), py(b["close"])) for s, b in msg.items()))},
              dataType=m.Int(3))
    run.feed(bars(rows))
    run.end()
    assert len(seen) == 400
    assert all(step == sorted((s, 10.0 + i / 100) for s in symbols) for i, step in enumerate(seen))
    run.drop()


def test_a_day_counts_as_a_position_day_only_when_something_was_held_or_traded():
    def on_bar(ctx, msg, ind):
        day = py(ctx["tradeDate"])
        if day == dt.date(2024, 1, 2):
            BT["submitOrder"](ctx["engine"], order(SYM, "2024-01-02 15:00", 10, 100, 1))
        elif day == dt.date(2024, 1, 3):
            BT["submitOrder"](ctx["engine"], order(SYM, "2024-01-03 15:00", 11, 100, 3))

    run = Run({"onBar": on_bar})
    run.feed(daily([10.0, 11.0, 11.0, 11.0]))
    run.end()
    # one winning day (the sale) over two position days; the flat days after it do not count
    assert run.call("getReturnSummary").to_pandas()["dailyWinningRate"][0] == pytest.approx(0.5)
    run.drop()


# (qty, orderPrice) beyond the cash; a price whose value leaves the double range (its fee at a zero
# commission is then no number) too.
@pytest.mark.parametrize("refused", [(100, 10.0), (100, 1e308)])
def test_a_refused_set_position_changes_nothing_and_a_null_price_keeps_the_given_one(refused):
    run = Run(cash=1000.0)
    with pytest.raises(Exception, match=re.escape("Insufficient available cash to setPosition. (Available cash: 1000.000000)")):
        run.call("setPosition", SYM, *refused)
    assert py(run.call("getAvailableCash")) == 1000.0
    assert len(run.call("getPosition").to_pandas()) == 0
    run.call("setPosition", SYM, 10, 10.0)
    assert py(run.call("getAvailableCash")) == pytest.approx(900.0)
    run.feed(bars([(SYM, "2024-01-02 15:00", float("nan"))]))
    run.end()
    assert py(run.call("getLastestPrices")[SYM]) == 10.0
    assert run.call("getDailyTotalPortfolios").to_pandas()["totalMarketValue"].tolist() == [100.0]
    run.drop()


def minute_frame(lows, closes):
    times = pd.date_range("2024-01-02 09:31", periods=len(closes), freq="min")
    frame = bars([(SYM, str(t), c) for t, c in zip(times, closes)])
    frame["low"] = lows
    frame["high"] = [c + 0.5 for c in closes]
    frame["volume"] = np.full(len(closes), 100000, dtype=np.int64)
    frame["upLimitPrice"], frame["downLimitPrice"] = 20.0, 1.0
    return frame


@pytest.mark.parametrize("mode", [1, 2])
def test_simulator_modes_rest_orders_fill_them_on_later_bars_and_cancel_them(mode):
    log = []

    def on_bar(ctx, msg, ind):
        e, t = ctx["engine"], msg[SYM]["tradeTime"]
        minute = pd.Timestamp(py(t)).strftime("%H:%M")
        if minute == "09:31":
            BT["submitOrder"](e, (SYM, t, m.Int(5), 10.0, 1000, m.Int(1)))
            BT["submitOrder"](e, (SYM, t, m.Int(5), 9.0, 500, m.Int(1)), "far")
            log.append(("open", open_orders(BT["backtestGetOpenOrders"](e))["orderId"].tolist(), py(BT["getAvailableCash"](e))))
        elif minute == "09:33":
            BT["cancelOrder"](e, "", None, "far")
        elif minute == "09:34":
            log.append(("open", open_orders(BT["backtestGetOpenOrders"](e))["orderId"].tolist(), py(BT["getAvailableCash"](e))))
            BT["submitOrder"](e, (SYM, t, m.Int(5), 10.0, 400, m.Int(3)))

    run = Run({"onBar": on_bar,
               "onOrder": lambda ctx, o: log.append(("order", py(o["orderId"]), py(o["status"]), py(o["tradeQty"]))),
               "onTrade": lambda ctx, t: log.append(("trade", py(t["orderId"]), py(t["tradeQty"]), py(t["tradePrice"])))},
              dataType=m.Int(3), matchingMode=m.Int(mode), commission=0.0003)
    run.feed(minute_frame([10.1, 9.9, 10.2, 10.3, 10.4, 9.9], [10.2, 10.1, 10.3, 10.4, 10.5, 10.0]))
    run.end()
    frozen = 1e6 - (10000 + 3.0) - (4500 + 1.35)   # value plus commission, frozen at acceptance
    assert [entry for entry in log if entry[0] == "open"][0] == ("open", [1, 2], pytest.approx(frozen))
    assert ("trade", 1, 1000, 10.0) in log and ("order", 2, 2, 500) in log
    assert log[log.index(("order", 2, 2, 500)) + 1] == ("open", [], pytest.approx(1e6 - 10003.0))
    portfolio = run.call("getDailyTotalPortfolios").to_pandas().iloc[0]
    if mode == 1:  # the sale rests and fills at the next bar
        assert ("trade", 3, 400, 10.0) in log
        assert portfolio["cash"] == pytest.approx(1e6 - 10003.0 + 4000 - 1.2)
        assert py(run.call("getPosition", SYM)["longPosition"]) == 600
    assert portfolio["totalEquity"] == pytest.approx(portfolio["cash"] + py(run.call("getPosition", SYM)["longPosition"]) * 10.0)
    run.drop()


def test_day_bar_orders_of_the_simulator_match_their_day_and_expire_at_its_end():
    def on_bar(ctx, msg, ind):
        BT["submitOrder"](ctx["engine"], (SYM, msg[SYM]["tradeTime"], m.Int(5), 10.0, 1000, m.Int(1)))

    run = Run({"onBar": on_bar}, matchingMode=m.Int(1))
    run.feed(daily([10.0, 10.0, 10.0]))   # volume 1000 a day: the simulator fills a fifth of it
    run.end()
    details = run.call("getTradeDetails").to_pandas()
    assert details["orderStatus"].tolist() == [4, 0, 2] * 3
    assert details["tradeQty"].tolist() == [0, 200, 800] * 3
    # the cancelled rest frees its frozen cash
    assert run.call("getDailyTotalPortfolios").to_pandas()["cash"].tolist() == [998000.0, 996000.0, 994000.0]
    assert len(open_orders(run.call("backtestGetOpenOrders"))) == 0
    run.drop()


SNAP_TYPES = {"symbol": "STRING", "symbolSource": "STRING", "timestamp": "TIMESTAMP", "lastPrice": "DOUBLE",
              "upLimitPrice": "DOUBLE", "downLimitPrice": "DOUBLE", "totalBidQty": "LONG", "totalOfferQty": "LONG",
              "bidPrice": "DOUBLE[]", "bidQty": "LONG[]", "offerPrice": "DOUBLE[]", "offerQty": "LONG[]"}


def snapshots(rows):
    """rows: (symbol, time, last, best bid, best offer), 10,000 shares on each side."""
    n = len(rows)
    data = {"symbol": [r[0] for r in rows], "symbolSource": ["XSHG"] * n, "timestamp": [None] * n,
            "lastPrice": [r[2] for r in rows], "upLimitPrice": [20.0] * n, "downLimitPrice": [1.0] * n,
            "totalBidQty": [10000] * n, "totalOfferQty": [10000] * n, "bidPrice": [[r[3]] for r in rows],
            "bidQty": [[10000]] * n, "offerPrice": [[r[4]] for r in rows], "offerQty": [[10000]] * n}
    frame = pd.DataFrame({k: pd.Series(v, dtype=object if SNAP_TYPES[k].endswith("[]") or SNAP_TYPES[k] == "STRING"
                                       else None) for k, v in data.items()})
    frame["timestamp"] = pd.to_datetime([r[1] for r in rows]).astype("datetime64[ms]")
    return m.Table.from_pandas(frame, types=SNAP_TYPES)


@pytest.mark.parametrize("mode, fill_price", [(3, 10.02), (1, 10.01)])
def test_snapshot_backtests_call_on_snapshot_per_symbol_and_fill_orders(mode, fill_price):
    seen = []

    def on_snapshot(ctx, msg, ind):
        seen.append((py(msg["symbol"]), py(msg["lastPrice"]), list(msg["offerPrice"].to_list())))
        if len(seen) == 1:
            BT["submitOrder"](ctx["engine"], (SYM, msg["timestamp"], m.Int(5), 10.02, 100, m.Int(1)))

    run = Run({"onBar": None, "onSnapshot": on_snapshot}, dataType=m.Int(1), matchingMode=m.Int(mode))
    run.feed(snapshots([(SYM, "2024-01-02 10:00:00", 10.0, 9.99, 10.01), ("600036.XSHG", "2024-01-02 10:00:00", 20.0, 19.9, 20.1),
                        (SYM, "2024-01-02 10:00:03", 10.01, 10.0, 10.02)]))
    run.end()
    assert seen == [(SYM, 10.0, [10.01]), ("600036.XSHG", 20.0, [20.1]), (SYM, 10.01, [10.02])]
    details = run.call("getTradeDetails").to_pandas()
    assert details["orderStatus"].tolist()[-1] == 1
    assert details["tradePrice"].tolist()[-1] == pytest.approx(fill_price)
    assert py(run.call("getPosition", SYM)["longPosition"]) == 100
    run.drop()


# A limit finer than the simulator's price unit (0.001) goes to it rounded toward the order's own side.
FINE_LIMITS = [
    # direction, limit, market price of every row, fill price (None: no fill)
    (1, 10.0005, 10.001, None),     # a buy goes down to 10.000, never up to the market above its limit
    (1, 10.0005, 10.0, 10.0),
    (3, 10.12345, 10.123, None),    # a sale goes up to 10.124, never down to the market below its limit
    (3, 10.12345, 10.124, 10.124),
    (2, 10.12345, 10.123, None),
    (1, 10.001, 10.001, 10.001),    # a limit of the unit goes as given
    (3, 10.123, 10.123, 10.123),
    # Computed one rounding step off the unit, a price is on that unit and trades as the literal one would.
    (1, 9.95 + 0.01, 9.96, 9.96),   # 9.959999999999999
    (3, 9.9 + 0.05, 9.95, 9.95),    # 9.950000000000001
    (3, 10.00001, 10.0, None),      # truly finer: up to 10.001
    (3, 10.0000005, 10.0, 10.0),    # within float32's step of 10.000 (9.5e-7): on it
    # A float32 price (a vendor's column cast to float64) is the unit it stores: at the bar's own price it fills.
    (1, float32(10.12), float32(10.12), 10.12),      # 10.119999885559082
    (3, float32(10.123), float32(10.123), 10.123),   # 10.123000144958496
    (1, float32(10.12), 10.12, 10.12),
    # Computed from a float32 (a tick under a float32 close), or decimals float32 holds as the unit: on it.
    (1, float32(9.766) - 0.01, float32(9.756), 9.756),   # 9.755999794006348
    (3, 10.2229996, 10.2229996, 10.223),
    # Six decimals float32 tells from the unit stay finer: a buy at such a bar's own price goes down, below
    # the bar's unit.
    (1, 10.123789, 10.123789, None),
]


@pytest.mark.parametrize("road", ["bars mode 1", "bars mode 2", "snapshots"])
@pytest.mark.parametrize("direction, price, market, fill", FINE_LIMITS)
def test_a_limit_finer_than_the_price_unit_never_fills_past_it(road, direction, price, market, fill):
    seen = []

    def submit(ctx, msg, ind):
        if not seen:
            time = msg["timestamp"] if road == "snapshots" else msg[SYM]["tradeTime"]
            BT["submitOrder"](ctx["engine"], (SYM, time, m.Int(5), price, 100, m.Int(direction)))
            seen.append(open_orders(BT["backtestGetOpenOrders"](ctx["engine"]))["price"].tolist())

    orders, trades = [], []
    callbacks = {"onOrder": recorder(orders), "onTrade": recorder(trades)}
    if road == "snapshots":
        run = Run({"onBar": None, "onSnapshot": submit, **callbacks}, dataType=m.Int(1), matchingMode=m.Int(1))
        data = snapshots([(SYM, t, market, market, market) for t in ["2024-01-02 10:00:00", "2024-01-02 10:00:03"]])
    else:
        run = Run({"onBar": submit, **callbacks}, dataType=m.Int(3), matchingMode=m.Int(int(road[-1])))
        data = bars([(SYM, t, market, 11.0, 9.0) for t in ["2024-01-02 09:31", "2024-01-02 09:32"]])
        data["volume"] = np.full(2, 100000, dtype=np.int64)
    if direction == 3:
        run.call("setPosition", SYM, 100, 10.0)
    start = py(run.call("getAvailableCash"))
    run.feed(data)
    run.end()
    details = run.frame("getTradeDetails")
    fills = details[details.orderStatus == 1][["orderPrice", "tradePrice", "tradeQty"]].values.tolist()
    assert fills == ([] if fill is None else [[price, fill, 100]])
    # Every report shows the limit the strategy gave: rows, callbacks, open orders (an order that rests).
    assert set(details.orderPrice) == {price} and seen[0] in ([price], []) and (fill is not None or seen == [[price]])
    assert {o["price"] for o in orders} | {t["orderPrice"] for t in trades} == {price}
    # Cash moves by the fill's price, never by more than the limit allows.
    moved = 0 if fill is None else (-1 if direction == 1 else 1) * fill * 100
    assert py(run.call("getAvailableCash")) == pytest.approx(start + moved)
    run.drop()


# The bounded market types (7 and 8 on snapshots) keep their price as a bound: finer than the unit, it
# goes to the simulator rounded toward the order's own side like a limit.
@pytest.mark.parametrize("kind", [7, 8])
@pytest.mark.parametrize("direction, price, market, fill", FINE_LIMITS + [
    (3, 0.0, 10.123, 10.123),       # a sale bounded at 0 goes as given: bounded by nothing
])
def test_a_bound_finer_than_the_price_unit_never_trades_past_it(kind, direction, price, market, fill):
    orders, trades = [], []

    def submit(ctx, msg, ind):
        if not orders:
            BT["submitOrder"](ctx["engine"], (SYM, msg["timestamp"], m.Int(kind), price, 100, m.Int(direction)))

    run = Run({"onBar": None, "onSnapshot": submit, "onOrder": recorder(orders), "onTrade": recorder(trades)},
              dataType=m.Int(1), matchingMode=m.Int(1))
    if direction == 3:
        run.call("setPosition", SYM, 100, 10.0)
    start = py(run.call("getAvailableCash"))
    run.feed(snapshots([(SYM, t, market, market, market) for t in ["2024-01-02 10:00:00", "2024-01-02 10:00:03"]]))
    run.end()
    details = run.frame("getTradeDetails")
    fills = details[details.orderStatus.isin([0, 1])][["orderPrice", "tradePrice", "tradeQty"]].values.tolist()
    assert fills == ([] if fill is None else [[price, fill, 100]])
    # A bound that stops the order leaves it whole, cancelled (7) or resting as a limit at the bound (8).
    if fill is None:
        assert details.orderStatus.tolist()[-1] == (2 if kind == 7 else -3)
    assert set(details.orderPrice) == {price}
    assert {o["price"] for o in orders} | {t["orderPrice"] for t in trades} == {price}
    moved = 0 if fill is None else (-1 if direction == 1 else 1) * fill * 100
    assert py(run.call("getAvailableCash")) == pytest.approx(start + moved)
    run.drop()


def bar_run_at(price, mode, direction, market):
    """A limit of 100 at `price` sent at the first of two minute bars flat at `market`: the fill rows (less the
    order price), the order prices reported, the cash and the position."""
    def submit(ctx, msg, ind):
        if not sent:
            sent.append(BT["submitOrder"](ctx["engine"], (SYM, msg[SYM]["tradeTime"], m.Int(5), price, 100,
                                                          m.Int(direction))))
    sent = []
    run = Run({"onBar": submit}, dataType=m.Int(3), matchingMode=m.Int(mode))
    if direction == 3:
        run.call("setPosition", SYM, 100, 10.0)
    data = bars([(SYM, t, market, 11.0, 9.0) for t in ["2024-01-02 09:31", "2024-01-02 09:32"]])
    data["volume"] = np.full(2, 100000, dtype=np.int64)
    run.feed(data)
    run.end()
    details = run.frame("getTradeDetails")
    got = (details.drop(columns="orderPrice").values.tolist(), set(details.orderPrice),
           py(run.call("getAvailableCash")), py(run.call("getPosition", SYM)["longPosition"]))
    run.drop()
    return got


# close +- 0.01 of a 3-decimal close lands a rounding step off the unit about a third of the time.
@pytest.mark.parametrize("mode", [1, 2])
@pytest.mark.parametrize("direction, computed, literal", [
    (1, 9.95 + 0.01, 9.96), (1, 9.87 + 0.01, 9.88), (1, 10.05 - 0.01, 10.04),
    (3, 9.9 + 0.05, 9.95), (3, 10.05 - 0.01, 10.04), (3, 9.95 + 0.01, 9.96),
])
def test_a_computed_limit_trades_as_its_literal_price(mode, direction, computed, literal):
    assert computed != literal
    rows, shown, cash, held = bar_run_at(computed, mode, direction, literal)
    twin_rows, _, twin_cash, twin_held = bar_run_at(literal, mode, direction, literal)
    assert (rows, held) == (twin_rows, twin_held)
    assert held == (100 if direction == 1 else 0)
    expected = 1e6 - (100 * 10.0 if direction == 3 else 0) + (-1 if direction == 1 else 1) * 100 * literal
    assert (cash, twin_cash) == pytest.approx((expected, expected), abs=1e-6)
    assert shown == {computed}


def test_positional_creation_with_table_messages():
    ma2 = m.Session().exec("<mavg(close, 2)>")
    seen = []
    one = m.FunctionDef(lambda ctx: None)
    two = m.FunctionDef(lambda ctx, x: None)

    def on_bar(ctx, msg, ind):
        seen.append((msg.to_pandas()["symbol"].tolist(), ind["ma2"].to_numpy().tolist()))

    init = m.FunctionDef(lambda ctx: BT["subscribeIndicator"](ctx["engine"], "kline", {"ma2": ma2}))
    name = next(Run.names)
    with pytest.raises(Exception, match=re.escape("The beforeTrading param must be a function scalar with 1 parameter.")):
        BT["createBacktestEngine"](name, config(msgAsTable=True), None, init, None, m.FunctionDef(on_bar), None,
                                   two, two, one, one)
    assert name not in engine_names()
    # Only the cryptocurrency group takes a null afterTrading.
    with pytest.raises(Exception, match=re.escape("The afterTrading param must be a function scalar with 1 parameter.")):
        BT["createBacktestEngine"](name, config(msgAsTable=True), None, init, one, m.FunctionDef(on_bar), None,
                                   two, two, None, one)
    assert name not in engine_names()
    engine = BT["createBacktestEngine"](name, config(msgAsTable=True), None, init, one, m.FunctionDef(on_bar), None,
                                        two, two, one, one)
    BT["appendQuotationMsg"](engine, pd.concat([daily([10.0, 12.0]), daily([20.0, 22.0], symbol="600036.XSHG")])
                             .sort_values("tradeTime", kind="stable"))
    BT["appendEndMarker"](engine)
    assert [s for s, _ in seen] == [[SYM, "600036.XSHG"]] * 2
    assert seen[1][1] == [11.0, 21.0] and all(math.isnan(v) for v in seen[0][1])
    BT["dropBacktestEngine"](engine)


def test_on_trade_reports_the_fees_charged_on_the_order_so_far():
    fees = []

    def on_bar(ctx, msg, ind):
        t = msg[SYM]["tradeTime"]
        if pd.Timestamp(py(t)).strftime("%H:%M") == "09:31":
            BT["submitOrder"](ctx["engine"], (SYM, t, m.Int(5), 10.0, 600, m.Int(1)))

    run = Run({"onBar": on_bar, "onTrade": lambda ctx, t: fees.append((py(t["tradeQty"]), py(t["totalFee"])))},
              dataType=m.Int(3), matchingMode=m.Int(1), commission=0.0003, enableMinimumPerTransactionFee=True)
    frame = minute_frame([9.9] * 5, [10.0] * 5)
    frame["volume"] = np.full(5, 1000, dtype=np.int64)   # a fifth of it, 200 shares, fills per bar
    run.feed(frame)
    run.end()
    assert fees == [(200, 5.0), (200, 10.0), (200, 15.0)]
    assert run.call("getDailyTotalPortfolios").to_pandas()["totalFee"][0] == pytest.approx(15.0)
    run.drop()


@pytest.mark.parametrize("mode, batches", [
    (1, [[(2, 200, 10.5), (1, 300, 10.0)]]),     # both rest and fill on the same later bar: one delivery
    (2, [[(1, 300, 10.0)], [(2, 200, 10.5)]]),   # each fills as it is submitted
])
def test_positional_on_trade_gets_each_delivery_of_fills_in_one_call(mode, batches):
    calls = []

    def on_bar(ctx, msg, ind):
        t = msg[SYM]["tradeTime"]
        if pd.Timestamp(py(t)).strftime("%H:%M") == "09:31":
            BT["submitOrder"](ctx["engine"], (SYM, t, m.Int(5), 10.0, 300, m.Int(1)))
            BT["submitOrder"](ctx["engine"], (SYM, t, m.Int(5), 10.5, 200, m.Int(1)))

    def on_trade(ctx, trades):
        calls.append([(py(t["orderId"]), py(t["tradeQty"]), py(t["orderPrice"])) for t in trades])

    one, two = m.FunctionDef(lambda ctx: None), m.FunctionDef(lambda ctx, x: None)
    engine = BT["createBacktestEngine"](next(Run.names), config(dataType=m.Int(3), matchingMode=m.Int(mode)), None,
                                        one, one, m.FunctionDef(on_bar), None, two, m.FunctionDef(on_trade), one, one)
    BT["appendQuotationMsg"](engine, minute_frame([9.9] * 4, [10.0] * 4))
    BT["appendEndMarker"](engine)
    assert calls == batches
    BT["dropBacktestEngine"](engine)


@pytest.mark.parametrize("mode", [3, 1])
def test_each_fill_appends_a_position_and_a_portfolio_row_to_the_real_time_tables(mode):
    def on_bar(ctx, msg, ind):
        t = msg[SYM]["tradeTime"]
        direction = {2: 1, 3: 3}.get(pd.Timestamp(py(t)).day)
        if direction:
            BT["submitOrder"](ctx["engine"], (SYM, t, m.Int(5), 10.0, 100, m.Int(direction)))

    one, two = m.FunctionDef(lambda ctx: None), m.FunctionDef(lambda ctx, x: None)
    engine = BT["createBacktestEngine"](next(Run.names), config(matchingMode=m.Int(mode)), None, one, one,
                                        m.FunctionDef(on_bar), None, two, two, one, one)
    # A symbol never traded has an empty position table; the portfolio table starts with one row.
    position, portfolio = BT["getPosition"](engine, SYM), BT["getTotalPortfolios"](engine)
    BT["setRealTimeOutputTable"](engine, {"position": position, "totalPortfolios": portfolio})
    BT["appendQuotationMsg"](engine, daily([10.0] * 4))
    BT["appendEndMarker"](engine)
    assert position.to_pandas()["longPosition"].tolist() == [100, 0]
    rows = portfolio.to_pandas()
    assert rows["cash"].tolist() == [1e6, 999000.0, 1e6]
    assert rows["totalMarketValue"].tolist() == [0.0, 1000.0, 0.0]
    BT["dropBacktestEngine"](engine)


def algo_order(time, price, qty, direction, stop, take_profit, slippage=0.01):
    return (SYM, "XSHG", time, m.Int(5), float(price), float(stop), float(take_profit), qty, m.Int(direction),
            float(slippage), m.Int(0), pd.Timestamp("2024-12-31"))


@pytest.mark.parametrize("closes, stop, take_profit, child", [
    ([10.0, 10.5, 11.0, 11.0], 9.5, 11.0, (10.99, "2024-01-04")),   # take-profit on the third day
    ([10.0, 9.8, 9.5, 9.5], 9.5, 11.0, (9.49, "2024-01-04")),       # stop-loss
    ([10.0, 10.2, 10.4, 10.6], 9.5, 11.0, None),                     # neither: stays watched
    # Prices compared in units: a computed stop or target reads as its literal price.
    ([10.0, 9.8, 9.3, 9.3], 9.6 - 0.3, 11.0, (9.29, "2024-01-04")),  # 9.299999999999999
    ([9.5, 9.5, 9.6, 9.6], 9.0, 9.3 + 0.3, (9.59, "2024-01-04")),    # 9.600000000000001
    ([10.0, 10.0, 10.05, 10.05], 9.5, 10.05, (10.04, "2024-01-04")),  # a child at 10.05 - 0.01
    ([10.0, 9.8, 9.3, 9.3], 9.29, 11.0, None),                       # a stop a unit below is not reached
    # A stop equal to the last price as the doubles stand is reached: float32 bars and six decimals.
    ([10.0, 9.8, float32(9.766), float32(9.766)], float32(9.766), 11.0, (9.756, "2024-01-04")),
    ([10.0, 9.8, 9.765999, 9.765999], 9.765999, 11.0, (9.756, "2024-01-04")),
    ([10.0, 9.8, 9.766, 9.766], 9.765, 11.0, None),
])
@pytest.mark.parametrize("mode", [3, 1, 2])
def test_a_filled_algorithm_order_closes_its_quantity_when_a_price_is_reached(mode, closes, stop, take_profit, child):
    seen = []

    def on_bar(ctx, msg, ind):
        t = msg[SYM]["tradeTime"]
        if pd.Timestamp(py(t)).day == 2:
            seen.append(BT["submitOrder"](ctx["engine"], algo_order(t, 10.0, 100, 1, stop, take_profit), "", m.Int(5))
                        .to_list())

    frame = daily(closes)
    frame["upLimitPrice"], frame["downLimitPrice"] = 20.0, 1.0
    frame["volume"] = np.full(len(frame), 100000, dtype=np.int64)   # the simulator fills whole orders
    run = Run({"onBar": on_bar}, enableAlgoOrder=True, matchingMode=m.Int(mode))
    run.feed(frame)
    run.end()
    details = run.call("getTradeDetails").to_pandas()
    assert seen == [[1]]
    fills = details[details["orderStatus"] == 1]
    if child is None:
        assert fills["orderId"].tolist() == [1]
        assert py(run.call("getPosition", SYM)["longPosition"]) == 100
    else:
        assert fills["orderId"].tolist() == [1, 2]
        last = fills.iloc[1]
        assert (last["direction"], last["tradeQty"]) == (3, 100)
        assert round(last["tradePrice"] * 1000) == round(child[0] * 1000)
        assert str(pd.Timestamp(last["tradeTime"]).date()) == child[1]
        assert py(run.call("getPosition", SYM)["longPosition"]) == 0
    run.drop()


@pytest.mark.parametrize("mode, qty, reason", [
    # A resting order meets the cash check first, and what it set aside goes back when its prices refuse it.
    (1, 1000000, "Insufficient available cash. (Available cash: 1000000.000000)"),
    (1, 100, "Invalid algorithm order: takeProfitPrice price must be greater than stopPrice when direction is 1."),
    # Filling at once, the prices come first.
    (3, 1000000, "Invalid algorithm order: takeProfitPrice price must be greater than stopPrice when direction is 1."),
])
def test_an_algorithm_order_short_of_cash_with_inconsistent_prices(mode, qty, reason):
    cash = []

    def on_bar(ctx, msg, ind):
        BT["submitOrder"](ctx["engine"], algo_order(msg[SYM]["tradeTime"], 10.0, qty, 1, 11.0, 10.0), "", m.Int(5))
        cash.append(py(BT["getAvailableCash"](ctx["engine"])))

    run = Run({"onBar": on_bar}, enableAlgoOrder=True, outputOrderInfo=True, matchingMode=m.Int(mode))
    run.feed(daily([10.0]))
    run.end()
    details = run.call("getTradeDetails").to_pandas()
    assert details["orderStatus"].tolist() == [-1]
    assert details["orderInfo"].tolist() == [reason]
    assert cash == [1e6]
    run.drop()


@pytest.mark.parametrize("order, algo_type, enable, message", [
    (algo_order(None, 10.0, 100, 1, 11.0, 10.0), 5, True,
     "Invalid algorithm order: takeProfitPrice price must be greater than stopPrice when direction is 1."),
    (algo_order(None, 10.0, 100, 1, 9.5, 11.0), 5, False,
     "[PLUGIN::BACKTEST] Invalid config: need set enableAlgoOrder to enable order type other than 0."),
    (algo_order(None, 10.0, 100, 1, 9.5, 11.0), 8, True,
     "[PLUGIN::BACKTEST] Only futures and option backtest support algorithm type 8 and 9."),
    ((SYM, None, m.Int(5), 10.0, 100, m.Int(1)), 6, True,
     "[PLUGIN::BACKTEST] Algorithm user order msg need symbol, symbolSource, timestamp, orderType, price, "
     "stopLossPrice, takeProfitPrice, orderQty, direction, slippage, timeInForce and expireTime these twelve fields."),
])
def test_algorithm_order_refusals(order, algo_type, enable, message):
    outcome = []

    def on_bar(ctx, msg, ind):
        t = msg[SYM]["tradeTime"]
        filled = tuple(t if v is None else v for v in order)
        try:
            BT["submitOrder"](ctx["engine"], filled, "", m.Int(algo_type))
            outcome.append(None)
        except RuntimeError as e:
            outcome.append(str(e))

    run = Run({"onBar": on_bar}, enableAlgoOrder=enable, outputOrderInfo=True)
    run.feed(daily([10.0]))
    run.end()
    if outcome == [None]:   # taken, then rejected: the rejection row carries the reason
        details = run.call("getTradeDetails").to_pandas()
        outcome = details["orderInfo"].tolist() if details["orderStatus"].tolist() == [-1] else outcome
    assert outcome == [message]
    run.drop()


# (the order closed from onBar, the one submitted from its acceptance in onOrder, the second one's status,
# the long position left)
NESTED_CLOSES = [(1000, 1000, -1, 0), (600, 600, -1, 400), (600, 400, 1, 0)]


@pytest.mark.parametrize("outer, inner, inner_status, left", NESTED_CLOSES)
def test_a_close_filled_at_once_holds_its_quantity_through_its_acceptance_callback(outer, inner, inner_status, left):
    """Matching mode 3 accepts a close, calls onOrder, then books it: an order submitted from that onOrder
    call finds the quantity already held."""
    statuses = {}

    def on_bar(ctx, msg, ind):
        t = msg[SYM]["tradeTime"]
        day = py(t).day
        if day == 2:
            BT["submitOrder"](ctx["engine"], order(SYM, py(t), 10.0, 1000, 1))
        elif day == 3 and 2 not in statuses:
            BT["submitOrder"](ctx["engine"], order(SYM, py(t), 10.0, outer, 3))

    def on_order(ctx, o):
        oid, status = py(o["orderId"]), py(o["status"])
        statuses.setdefault(oid, []).append(status)
        if oid == 2 and status == 4:
            BT["submitOrder"](ctx["engine"], order(SYM, py(o["timestamp"]), 10.0, inner, 3))

    run = Run({"onBar": on_bar, "onOrder": on_order})
    run.feed(daily([10.0, 10.0, 10.0]))
    run.end()
    assert statuses[2] == [4, 1]
    assert statuses[3][-1] == inner_status
    assert py(run.call("getPosition", SYM)["longPosition"]) == left
    run.drop()


@pytest.mark.parametrize("direction, qty", [(1, 90000), (1, 50000), (3, 1000)])
def test_an_order_filled_at_once_books_once_and_gives_back_what_it_held_when_its_on_order_raises(direction, qty):
    """Matching mode 3 holds an order's cash (a buy) or quantity (a close) from its check to its booking: a buy
    submitted from its acceptance callback cannot spend the same cash, and an acceptance callback that raises
    leaves the account as it was."""
    statuses, errors = {}, []

    def on_bar(ctx, msg, ind):
        t = py(msg[SYM]["tradeTime"])
        if t.day == 2:
            BT["submitOrder"](ctx["engine"], order(SYM, t, 10.0, 1000, 1))
        elif t.day == 3:
            try:
                BT["submitOrder"](ctx["engine"], order(SYM, t, 10.0, qty, direction))
            except Exception as e:  # noqa: BLE001 - the callback's own error
                errors.append(str(e))

    def on_order(ctx, o):
        oid, status = py(o["orderId"]), py(o["status"])
        statuses.setdefault(oid, []).append(status)
        if oid == 2 and status == 4:
            if direction == 3:
                raise ValueError("strategy error")
            BT["submitOrder"](ctx["engine"], order(SYM, py(o["timestamp"]), 10.0, qty, 1))

    run = Run({"onBar": on_bar, "onOrder": on_order})
    run.feed(daily([10.0, 10.0, 10.0]))
    run.end()
    cash = py(run.call("getAvailableCash"))
    held = py(run.call("getPosition", SYM)["longPosition"])
    if direction == 3:
        assert errors and "strategy error" in errors[0]
        assert (cash, held) == (990000.0, 1000)
        assert run.frame("getTradeDetails")["orderQty"].tolist()[-1] == 1000
    else:
        bought = 1000 + qty * (2 if qty * 2 * 10.0 <= 990000.0 else 1)
        assert statuses[3][-1] == (1 if bought > 1000 + qty else -1)
        assert (cash, held) == (1e6 - bought * 10.0, bought)
    run.drop()


@pytest.mark.parametrize("volume, cancel_args, filled", [
    # A filled algorithm order is watched on; a cancelOrder that selects it ends the watch.
    (100000, None, [1, 2]),
    (100000, ("", [1], ""), [1]),
    (100000, ("", [1], "A"), [1]),
    (100000, ("000001.XSHE", [1], ""), [1, 2]),   # left out by the symbol
    (100000, ("", [1], "other"), [1, 2]),         # left out by the label
    # Partly filled, its remainder cancelled: by id, label or symbol alike, its filled part is not closed.
    (500, ("", [1], ""), []),
    (500, ("", [], "A"), []),
    (500, (SYM,), []),
    (500, ("", [], "other"), [2]),                # its remainder is cancelled when it triggers
])
def test_cancelling_an_algorithm_order_ends_its_watch_when_the_call_selects_it(volume, cancel_args, filled):
    def on_bar(ctx, msg, ind):
        t = msg[SYM]["tradeTime"]
        minute = pd.Timestamp(py(t)).minute
        if minute == 0:
            BT["submitOrder"](ctx["engine"], algo_order(t, 10.0, 200, 1, 9.5, 11.0), "A", m.Int(5))
        if minute == 1 and cancel_args is not None:
            BT["cancelOrder"](ctx["engine"], *cancel_args)

    closes = [10.0, 10.0, 10.5, 11.0, 11.0]
    frame = bars([(SYM, f"2024-01-02 10:0{i}", close, 20.0, 1.0) for i, close in enumerate(closes)])
    frame["volume"] = np.full(len(frame), volume, dtype=np.int64)
    run = Run({"onBar": on_bar}, enableAlgoOrder=True, matchingMode=m.Int(1), dataType=m.Int(3))
    run.feed(frame)
    run.end()
    details = run.call("getTradeDetails").to_pandas()
    assert details.loc[details["orderStatus"] == 1, "orderId"].tolist() == filled
    run.drop()


@pytest.mark.parametrize("algo_type, filled_at", [(6, "10:03"), (5, "10:04")])   # a market child; a limit one rests
@pytest.mark.parametrize("closes, price", [
    ([10.0, 10.0, 10.0, 11.0, 11.0], 11.0),    # take-profit at the bar that reaches it
    ([10.0, 10.0, 10.0, 9.5, 9.5], 9.5),       # stop-loss likewise
])
def test_the_closing_order_of_a_minute_bar_algorithm_order_meets_the_bar_that_triggered_it(algo_type, filled_at,
                                                                                           closes, price):
    def on_bar(ctx, msg, ind):
        t = msg[SYM]["tradeTime"]
        if pd.Timestamp(py(t)).minute == 0:
            BT["submitOrder"](ctx["engine"], algo_order(t, 10.0, 200, 1, 9.5, 11.0, 0.0), "", m.Int(algo_type))

    frame = bars([(SYM, f"2024-01-02 10:0{i}", close, 20.0, 1.0) for i, close in enumerate(closes)])
    frame["volume"] = np.full(len(frame), 100000, dtype=np.int64)
    run = Run({"onBar": on_bar}, enableAlgoOrder=True, matchingMode=m.Int(1), dataType=m.Int(3))
    run.feed(frame)
    run.end()
    details = run.call("getTradeDetails").to_pandas()
    child = details[(details["orderId"] == 2) & (details["orderStatus"] == 1)]
    hhmm = lambda column: [pd.Timestamp(t).strftime("%H:%M") for t in child[column]]
    assert (hhmm("sendTime"), hhmm("tradeTime"), child["tradePrice"].tolist()) == (["10:03"], [filled_at], [price])
    run.drop()
