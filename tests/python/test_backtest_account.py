"""Account set-up of a stock backtest and the asset-class getters: initial positions, the trading
mode, dividend tables, indicator and output arguments, and the getters of other strategy groups,
which a stock engine refuses or answers; creation of every strategy group through the registry."""
import datetime as dt
import re

import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m
from backtest_helpers import BT, STOCK_YEAR, config_from, engine_names, py
from test_backtest_stock import SYM, Run, bars, config, daily

P = "[PLUGIN::BACKTEST] "


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


def refused(message, fn, *args):
    with pytest.raises(Exception, match=re.escape(message)):
        fn(*args)


def held(run):
    positions = run.call("getPosition").to_pandas()
    return dict(zip(positions["symbol"], positions["longPosition"]))


# ---------------------------------------------------------------- setPosition

def test_a_position_set_in_initialize_counts_once_after_the_first_feed():
    run = Run({"initialize": lambda ctx: BT["setPosition"](ctx["engine"], SYM, 100, 10.0)})
    run.feed(daily([10.0, 10.0]))
    assert held(run) == {SYM: 100}
    assert py(run.call("getAvailableCash")) == 999000.0
    refused(P + "Invoke setPosition should before appendQuotationMsg.", run.call, "setPosition", SYM, 100, 10.0)
    assert py(run.call("getAvailableCash")) == 999000.0
    run.drop()


SET_POSITION_REFUSALS = [
    ("price 0", (SYM, 100, 0.0), P + "OrderPrice in initial position should greater than zero."),
    ("qty 0", (SYM, 0, 10.0), P + "OrderQty in initial position should greater than zero."),
    ("qty -10", (SYM, -10, 10.0), P + "OrderQty in initial position should greater than zero."),
    ("last price -1", (SYM, 100, 10.0, -1.0), P + "LastPrice in initial position should greater than zero."),
    ("INT qty", (SYM, m.Int(100), 10.0), P + "Invalid data type of argument qty, should be LONG."),
    ("LONG price", (SYM, 100, 10), P + "Invalid data type of argument orderPrice, should be DOUBLE."),
    ("no price", (SYM, 100), P + "Failed to read argument orderPrice."),
]


@pytest.mark.parametrize("args, message", [r[1:] for r in SET_POSITION_REFUSALS],
                         ids=[r[0] for r in SET_POSITION_REFUSALS])
def test_refused_initial_positions_change_nothing(args, message):
    run = Run()
    refused(message, run.call, "setPosition", *args)
    assert py(run.call("getAvailableCash")) == 1e6
    assert held(run) == {}
    run.drop()


@pytest.mark.parametrize("extra, last", [((), 10.5), ((0.0,), 10.5), ((11.0,), 11.0), ((11.0, m.Int(1)), 11.0)])
def test_the_last_price_defaults_to_the_order_price_and_a_stock_engine_ignores_an_account(extra, last):
    run = Run()
    run.call("setPosition", SYM, 100, 10.5, *extra)
    assert py(run.call("getLastestPrices")[SYM]) == last
    assert py(run.call("getAvailableCash")) == pytest.approx(1e6 - 100 * last)
    run.drop()


def last_day_positions(qty, cost, close):
    return m.Table.from_pandas(pd.DataFrame({"symbol": pd.Series([SYM], dtype=object),
                                             "longPosition": np.array([qty], dtype=np.int64),
                                             "costPrice": [cost], "closePrice": [close]}))


def test_configured_initial_positions_join_the_capital_base_without_paying():
    run = Run(setLastDayPosition=last_day_positions(100, 9.0, 10.0))
    run.feed(daily([10.0, 11.0]))
    run.end()
    assert held(run) == {SYM: 100}
    portfolios = run.call("getDailyTotalPortfolios").to_pandas()
    assert portfolios["cash"].tolist() == [1e6, 1e6]
    assert portfolios["netValue"].tolist() == pytest.approx([1.0, 1.0 + 100 / 1001000])
    run.drop()


@pytest.mark.parametrize("qty, cost, close, message", [
    (100, 9.0, 0.0, "LastPrice in initial position should greater than zero."),
    (-5, 9.0, 10.0, "OrderQty in initial position should greater than zero."),
    (100, 0.0, 10.0, "OrderPrice in initial position should greater than zero."),
])
def test_configured_initial_positions_are_checked_like_set_position(qty, cost, close, message):
    run = Run(setLastDayPosition=last_day_positions(qty, cost, close))
    refused(P + message, run.feed, daily([10.0]))
    assert held(run) == {}
    run.drop()


# ---------------------------------------------------------------- trading mode

def test_real_time_mode_set_by_the_service_lets_settlement_run_on_request():
    calls = []

    def on_bar(ctx, msg, ind):
        if py(ctx["tradeDate"]) == dt.date(2024, 1, 2):
            BT["triggerDailySettlement"](ctx["engine"])

    run = Run({"onBar": on_bar, "afterTrading": lambda ctx: calls.append(1)})
    run.call("setSimulatorTradingMode", False)
    run.feed(daily([10.0, 10.0]))
    run.end()
    assert len(calls) == 2
    run.drop()


def test_the_mode_argument_is_checked_before_the_engine():
    refused(P + "mode should be a bool scalar.", BT["setSimulatorTradingMode"], -1, m.Int(1))
    run = Run()
    refused(P + "mode should be a bool scalar.", run.call, "setSimulatorTradingMode", m.Int(1))
    run.drop()


# ---------------------------------------------------------------- indicators and outputs

def test_subscribe_indicator_answers_and_its_arguments_are_checked():
    ma2 = m.Session().exec("<mavg(close, 2)>")
    out = {}

    def initialize(ctx):
        e = ctx["engine"]
        out["answer"] = py(BT["subscribeIndicator"](e, "ohlc", {"ma2": ma2}))
        for key, args in {"kind": (m.Int(1), {"ma2": ma2}), "dict": ("kline", daily([1.0])),
                          "account": ("kline", {"ma2": ma2}, m.Int(1))}.items():
            try:
                BT["subscribeIndicator"](e, *args)
            except Exception as exc:
                out[key] = str(exc)

    run = Run({"initialize": initialize})
    assert out["answer"] == "SubscribeIndicator finished."
    assert out["kind"].endswith(P + "marketDataType should be a string scalar.")
    assert out["dict"].endswith(P + "dict should be a dictionary.")
    assert out["account"].endswith(P + "account should be string scalar.")
    assert list(run.call("genIndicatorColumns", "kline").to_pandas().columns) == ["symbol", "ma2"]
    run.drop()


def test_indicator_column_and_output_arguments():
    refused(P + "marketDataType must be a string scalar.", BT["genIndicatorColumns"], -1, m.Int(1))
    refused(P + "accountType must be a string scalar.", BT["genIndicatorColumns"], -1, "kline", m.Int(1))
    run = Run()
    for output in ({"position": 1.0}, daily([1.0])):
        refused(P + "output must be a <string, any> dictionary.", run.call, "setRealTimeOutputTable", output)
    refused(P + "position must be a Table for setTradingOutput", run.call, "setRealTimeOutputTable",
            {"position": [1, 2], "x": "y"})
    run.drop()


# ---------------------------------------------------------------- getPosition

def test_a_symbol_never_held_has_an_empty_position_dictionary():
    run = Run()
    run.call("setPosition", SYM, 100, 10.0)
    assert dict(run.call("getPosition", "600036.XSHG").items()) == {}
    assert py(run.call("getPosition", SYM)["longPosition"]) == 100
    run.drop()


POSITION_READS = """def (mutable ctx, msg, ind) {
    e = ctx["engine"]
    for (s in msg.keys()) {
        now = getPosition(e, s)["longPosition"]
        kept = getPosition(e, s)
        ctx["kept"].append!(kept)
        sym = getPosition(e, s)["symbol"]
        p = getPosition(e, s)
        if (size(p) > 0) {
            p["extra"] = 1
            p["longPosition"] = -5l
        }
        p = 0
        after = getPosition(e, s)
        ctx["log"].append!(string(now) + "|" + sym + "|" + string(size(after)) + "|" + string(after["longPosition"]))
        submitOrder(e, (s, msg[s]["tradeTime"], 5, msg[s]["close"], 100, 1))
    }
}"""


def test_position_dictionaries_kept_changed_or_dropped_by_the_strategy_each_read_their_own_moment():
    # A strategy may keep a position dictionary, change one, or read one and drop it; every later read
    # gives the position of its own moment, and what was kept keeps the values of when it was read.
    init = """def (mutable ctx) {
        ctx["kept"] = array(ANY, 0)
        ctx["log"] = array(STRING, 0)
    }"""
    run = Run({"initialize": m.FunctionDef(init), "onBar": m.FunctionDef(POSITION_READS)})
    run.feed(daily([10.0, 10.5, 11.0, 10.8, 11.2]))
    ctx = run.call("getContextDict")
    lines = [py(x) for x in ctx["log"]]
    kept = [py(d["longPosition"]) for d in ctx["kept"]]
    keys = [sorted(py(k) for k, _ in d.items()) for d in ctx["kept"]]
    run.drop()
    nows = [int(line.split("|")[0] or 0) for line in lines]
    assert nows == sorted(nows) and nows[-1] > 0
    # Each step: the symbol, the standard keys (not the strategy's extra one) and the true quantity; a
    # symbol not held yet has an empty dictionary.
    assert lines == [f"{q}|{SYM}|11|{q}" if q else "||0|" for q in nows]
    assert kept == [q if q else None for q in nows]
    assert all(k == sorted(positionColNames()) for k in keys if k)


def positionColNames():
    return ["symbol", "lastDayLongPosition", "lastDayShortPosition", "longPosition", "longPositionAvgPrice",
            "shortPosition", "shortPositionAvgPrice", "todayBuyVolume", "todayBuyValue", "todaySellVolume",
            "todaySellValue"]


# ---------------------------------------------------------------- dividends

def dividend_frame(**over):
    row = dict(symbol=SYM, endDate=None, annDate=None, recordDate="2024-01-03", exDate="2024-01-04",
               payDate="2024-01-04", divListDate="2024-01-05", bonusRatio=None, capitalConversion=None,
               afterTaxCashDiv=0.5, allotPrice=None, allotRatio=None)
    row.update(over)
    frame = pd.DataFrame({k: [v] for k, v in row.items()})
    for c in frame.columns:
        if c.endswith("Date"):
            frame[c] = pd.to_datetime(frame[c])
        elif c != "symbol":
            frame[c] = frame[c].astype(float)
    frame["symbol"] = frame["symbol"].astype(object)
    return frame


def dividend_table(frame, **types):
    return m.Table.from_pandas(frame, types={**{c: "DATE" for c in frame.columns if c.endswith("Date")}, **types})


DIVIDEND_REFUSALS = [
    ("13 columns", lambda f: (f.assign(extra=1.0), {}),
     "Invalid config: invalid schema of stockDividend, the num of columns should be 12."),
    ("endDate and annDate swapped", lambda f: (f[["symbol", "annDate", "endDate"] + list(f.columns[3:])], {}),
     "Column 1 is invalid, should be endDate (DATE type)."),
    ("FLOAT bonusRatio", lambda f: (f, {"bonusRatio": "FLOAT"}), "Column 7 is invalid, should be bonusRatio (DOUBLE type)."),
    ("recordDate == exDate", lambda f: (f.assign(recordDate=f["exDate"]), {}), "recordDate should less than exDate."),
    ("pay before ex", lambda f: (f.assign(payDate=pd.to_datetime(["2024-01-03"])), {}),
     "exDate should not greater than payDate when afterTaxCashDiv is greater than zero."),
    ("list before ex", lambda f: (f.assign(bonusRatio=0.3, divListDate=pd.to_datetime(["2024-01-03"])), {}),
     "exDate should not greater than divListDate when bonusRatio add capitalConversion is greater than zero."),
    ("allot without price", lambda f: (f.assign(allotRatio=0.3), {}),
     "allotPrice should greater than zero when allotRatio is greater than zero."),
    # Values no security can have: taken, they moved cash and shares the wrong way.
    ("negative cash dividend", lambda f: (f.assign(afterTaxCashDiv=-1.0), {}),
     "Invalid stockDividend: afterTaxCashDiv of 600000.XSHG must not be negative, got -1."),
    ("negative allotment", lambda f: (f.assign(allotRatio=-0.3, allotPrice=5.0), {}),
     "Invalid stockDividend: allotRatio of 600000.XSHG must not be negative, got -0.3."),
    ("holding turned negative", lambda f: (f.assign(capitalConversion=-1.5), {}),
     "Invalid stockDividend: bonusRatio + capitalConversion + allotRatio of 600000.XSHG must be above -1, got -1.5."),
    ("holding gone", lambda f: (f.assign(bonusRatio=-0.3, capitalConversion=-0.7), {}),
     "Invalid stockDividend: bonusRatio + capitalConversion + allotRatio of 600000.XSHG must be above -1, got -1."),
]


@pytest.mark.parametrize("change, message", [r[1:] for r in DIVIDEND_REFUSALS], ids=[r[0] for r in DIVIDEND_REFUSALS])
def test_dividend_tables_are_refused_at_creation_and_by_set_stock_dividend(change, message):
    frame, types = change(dividend_frame())
    table = dividend_table(frame, **types)
    before = engine_names()
    refused(P + message, lambda: Run(stockDividend=table))
    assert engine_names() == before
    run = Run()
    set_dividend = m.FunctionDef("def (e, t) { setStockDividend(e, t) }")
    refused(P + message, set_dividend, run.engine, table)
    run.drop()


@pytest.mark.parametrize("given", ["config", "setStockDividend"])
def test_null_ratios_read_as_zero_and_the_users_table_keeps_its_nulls(given):
    table = dividend_table(dividend_frame())
    run = Run({"onBar": buy_on(dt.date(2024, 1, 2), 1000)}, **({"stockDividend": table} if given == "config" else {}))
    if given == "setStockDividend":
        m.FunctionDef("def (e, t) { setStockDividend(e, t) }")(run.engine, table)
    run.feed(daily([10.0, 10.0, 10.0, 10.0]))
    run.end()
    portfolios = run.call("getDailyTotalPortfolios").to_pandas()
    assert portfolios["cash"].tolist()[1:3] == pytest.approx([990000.0, 990500.0])
    assert held(run) == {SYM: 1000}
    frame = table.to_pandas()
    assert frame[["bonusRatio", "capitalConversion", "allotPrice", "allotRatio"]].isna().all().all()
    run.drop()


def test_a_dividend_table_refused_at_a_later_row_files_none_of_its_rows():
    # The first row alone would pay 0.5 a share on the 1,000 bought; the second has its record date on its ex date.
    table = dividend_table(pd.concat([dividend_frame(), dividend_frame(recordDate="2024-01-04")], ignore_index=True))
    run = Run({"onBar": buy_on(dt.date(2024, 1, 2), 1000)})
    refused(P + "recordDate should less than exDate.", m.FunctionDef("def (e, t) { setStockDividend(e, t) }"),
            run.engine, table)
    run.feed(daily([10.0, 10.0, 10.0, 10.0]))
    run.end()
    assert run.call("getDailyTotalPortfolios").to_pandas()["cash"].tolist()[1:3] == pytest.approx([990000.0] * 2)
    run.drop()


def buy_on(day, qty):
    def on_bar(ctx, msg, ind):
        if py(ctx["tradeDate"]) == day:
            bar = msg[SYM]
            BT["submitOrder"](ctx["engine"], (SYM, bar["tradeTime"], m.Int(5), py(bar["close"]), qty, m.Int(1)))
    return on_bar


def test_set_stock_dividend_takes_only_a_basic_table():
    run = Run()
    set_dividend = m.FunctionDef("def (e, t) { setStockDividend(e, t) }")
    refused(P + "param stockDividend should be a basic table.", set_dividend, run.engine, {"a": 1})
    run.drop()


# ---------------------------------------------------------------- asset-class getters on a stock engine

HOST_ONLY = {name: m.FunctionDef(f"def (e, s) {{ return {name}(e, s) }}")
             for name in ("getTodayTradingStatistics", "getDailyTradingStatistics")}

STOCK_GETTER_REFUSALS = [
    ("getMarginSecuPosition", (), P + "Only margin backtest support this interface."),
    ("getMarginTradingPosition", (["x"],), P + "Only margin backtest support this interface."),
    ("getSecuLendingPosition", ("not a list",), P + "Only margin backtest support this interface."),
    ("getFuturesTotalPortfolios", (), P + "only futures engine support getFuturesTotalPortfolios"),
    ("getOptionTotalPortfolios", (), P + "only option engine support getOptionTotalPortfolios"),
    ("setSecurityReferenceData", (daily([1.0]),),
     P + "Only securityCreditAccount or futures backtest engine support setSecurityReference interface."),
    ("setSecurityReferenceData", ({"a": 1},), P + "argument security reference data must be a table."),
    ("updatePosition", (SYM, 100), P + "only bond backtest support updatePosition."),
    ("updatePosition", (SYM, 0), P + "in updatePosition, qty cannot be 0."),
    ("updatePosition", (SYM, 100, m.Int(1)), P + "The 4th arg price must be a double scalar."),
    ("setUniverse", (SYM,), P + "Symbol list must be a string vector in setUniverse."),
    ("getTodayTradingStatistics", (SYM,), P + "Not implement function getTodayTradingStatistics in current strategy."),
    ("getDailyTradingStatistics", (SYM,), "Not support getDailyTradingStatistics interface."),
]


@pytest.mark.parametrize("getter, args, message", STOCK_GETTER_REFUSALS,
                         ids=[f"{r[0]}-{i}" for i, r in enumerate(STOCK_GETTER_REFUSALS)])
def test_a_stock_engine_refuses_the_getters_of_other_groups(getter, args, message):
    run = Run()
    fn = HOST_ONLY.get(getter, BT.get(getter))
    refused(message, fn, run.engine, *args)
    run.drop()


def test_update_position_checks_its_quantity_before_the_engine():
    refused(P + "in updatePosition, qty cannot be 0.", BT["updatePosition"], -1, SYM, 0)


def test_a_stock_engine_answers_the_stock_and_cryptocurrency_getters():
    run = Run()
    run.call("setPosition", SYM, 100, 10.0)
    total = run.call("getStockTotalPortfolios").to_pandas()
    assert total.equals(run.call("getTotalPortfolios").to_pandas())
    assert total.equals(run.call("getCryptocurrencyTotalPortfolios").to_pandas())
    assert py(run.call("getCryptocurrencyPosition", SYM)["longPosition"]) == 100
    run.drop()


# ---------------------------------------------------------------- creation by strategy group

MARGIN_KEYS = {"lineOfCredit": 1e6, "marginTradingInterestRate": 0.08, "secuLendingInterestRate": 0.1,
               "maintenanceMargin": [1.5, 1.3, 1.1]}
def test_every_strategy_group_has_an_engine_behind_the_registry():
    # The bond group reaches its engine, which refuses data type 1 with its own text.
    cfg = config_from(STOCK_YEAR, {"strategyGroup": "XSHGBond", "dataType": m.Int(1), "matchingMode": m.Int(1)})
    reference = pd.DataFrame({"symbol": pd.Series([SYM], dtype=object), "multiplier": [10.0]})
    before = engine_names()
    with pytest.raises(Exception) as info:
        BT["createBacktester"]("bt_group", cfg, {"onSnapshot": m.FunctionDef(lambda c, m_, i: None)}, False, reference)
    assert str(info.value).endswith(P + "bond backtest engine only support data type 2, 3 and 4.")
    assert engine_names() == before


def test_groups_that_need_a_security_reference_are_refused_without_one():
    cfg = config_from(STOCK_YEAR, {"strategyGroup": "futures", "dataType": m.Int(1), "matchingMode": m.Int(1)})
    on_snapshot = {"onSnapshot": m.FunctionDef(lambda c, m_, i: None)}
    refused(P + "Missings security reference data.", BT["createBacktester"], "bt_ref", cfg, on_snapshot, False)
    refused(P + "Invalid security reference data, should be a table.", BT["createBacktester"], "bt_ref", cfg,
            on_snapshot, False, {"a": 1})
