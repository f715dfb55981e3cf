"""The backtest getters across engines: open orders in the engine's form and the asked order, the
engine status's step time, last prices, indicator columns and real-time indicator tables, a fresh
context, the getters' argument checks and the plugin information."""
import re

import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m
import test_backtest_bond as bnd
import test_backtest_futures as fut
import test_backtest_jit_indicators as ji
import test_backtest_margin as mar
import test_backtest_multi as mul
import test_backtest_option as opt
import test_backtest_stock as stk
import test_backtest_stock_tick as tck
import test_backtest_stock_snapshot_bars as snb
from backtest_helpers import BT, OPEN_ORDER_COLUMNS, context_log, engine_namer, open_orders, py, run_case_in_child

P = "[PLUGIN::BACKTEST] "
_names = engine_namer("bt_getters")


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


def stat(engine):
    return m.Session().exec("getBacktestEngineStat(e)", {"e": engine}).to_pandas().iloc[0]


def stock_minutes(closes, symbol=stk.SYM):
    frame = stk.minute_frame([c + 0.1 for c in closes], closes)
    frame["symbol"] = symbol
    return frame


def futures_minutes(closes):
    times = pd.date_range("2024-01-02 09:31", periods=len(closes), freq="min")
    return fut.bars([(str(t), c) for t, c in zip(times, closes)])


# ---- engines of each kind, made by createBacktester or positionally by createBacktestEngine

def positional(name, cfg, ref, on_bar):
    nothing1, nothing2 = m.FunctionDef(lambda ctx: None), m.FunctionDef(lambda ctx, x: None)
    return BT["createBacktestEngine"](name, cfg, ref, nothing1, nothing1, m.FunctionDef(on_bar), None, nothing2,
                                      nothing2, nothing1, nothing1)


class Engine:
    """One engine that rests the orders its first bar submits; `kind` picks the asset class and
    `backtester` the creation form."""

    def __init__(self, kind, backtester, orders=()):
        self.kind, self.pending = kind, list(orders)

        def on_bar(ctx, msg, ind):
            e = ctx["engine"]
            while self.pending:
                price, qty, label = self.pending.pop(0)
                t = msg[self.symbol]["tradeTime"]
                BT["submitOrder"](e, self.order(t, price, qty), label)

        if kind == "stock":
            self.symbol, cfg, ref = stk.SYM, stk.config(dataType=m.Int(3), matchingMode=m.Int(1)), None
            self.order = lambda t, price, qty: (stk.SYM, t, m.Int(5), price, qty, m.Int(1))
            self.data = stock_minutes([10.2, 10.1, 10.3])
        else:
            self.symbol, cfg, ref = fut.SYM, fut.config(matchingMode=m.Int(1)), fut.reference()
            self.order = lambda t, price, qty: fut.order(pd.Timestamp(py(t)), price, qty, 1, 5)
            self.data = futures_minutes([100.0, 100.0, 100.0])
        name = next(_names)
        if backtester:
            args = [name, cfg, {"onBar": m.FunctionDef(on_bar)}, False] + ([ref] if ref is not None else [])
            self.engine = BT["createBacktester"](*args)
        else:
            self.engine = positional(name, cfg, ref, on_bar)

    def call(self, fn, *args):
        return BT[fn](self.engine, *args)

    def drop(self):
        BT["dropBacktestEngine"](self.engine)


ENGINES = [("stock", True), ("stock", False), ("futures", True), ("futures", False)]
ENGINE_IDS = [f"{k} {'createBacktester' if b else 'createBacktestEngine'}" for k, b in ENGINES]


def listed(engine, backtester, *args):
    """The open orders the engine lists, checked for the form of its creation, as a frame."""
    answer = engine.call("backtestGetOpenOrders", *args)
    if backtester:
        assert all(list(map(py, o.keys())) == OPEN_ORDER_COLUMNS for o in answer)
        return open_orders(answer)
    frame = answer.to_pandas()
    assert list(frame.columns) == OPEN_ORDER_COLUMNS
    return frame


# Three resting buys, ids 1 to 3, labelled a, b, a, below every price of the data.
RESTING = {"stock": [(9.0, 100, "a"), (9.1, 200, "b"), (9.2, 300, "a")],
           "futures": [(90.0, 1, "a"), (91.0, 2, "b"), (92.0, 3, "a")]}


@pytest.mark.parametrize("kind, backtester", ENGINES, ids=ENGINE_IDS)
@pytest.mark.parametrize("symbol, ids, label, expected", [
    ("", [], "", [1, 2, 3]),
    ("", [3, 99, 1], "", [3, 1]),          # the asked order; an id that is not open is skipped
    ("", [5, 99, 2], "", [2]),
    ("", [3, 2, 1], "a", [3, 1]),          # the label excludes listed ids of other labels
    ("SYMBOL", [2, 1], "", [2, 1]),
    ("other", [], "", []),
])
def test_open_orders_come_in_the_engines_form_and_the_asked_order(kind, backtester, symbol, ids, label, expected):
    run = Engine(kind, backtester, RESTING[kind])
    run.call("appendQuotationMsg", run.data)
    frame = listed(run, backtester, run.symbol if symbol == "SYMBOL" else symbol,
                   m.Vector.from_list(ids, type="LONG"), label)
    assert frame["orderId"].tolist() == expected
    by_id = {i + 1: row for i, row in enumerate(RESTING[kind])}
    assert frame["price"].tolist() == [by_id[i][0] for i in expected]
    assert frame["totalQty"].tolist() == frame["openQty"].tolist() == [by_id[i][1] for i in expected]
    assert frame["label"].tolist() == [by_id[i][2] for i in expected]
    assert set(frame["direction"]) <= {1}
    run.drop()


@pytest.mark.parametrize("kind, backtester", ENGINES, ids=ENGINE_IDS)
def test_no_open_order_is_an_empty_list_or_an_empty_table(kind, backtester):
    run = Engine(kind, backtester)
    answer = run.call("backtestGetOpenOrders")
    if backtester:
        assert len(answer) == 0 and not hasattr(answer, "to_pandas")
    else:
        assert list(answer.to_pandas().columns) == OPEN_ORDER_COLUMNS and len(answer.to_pandas()) == 0
    run.drop()


# A JIT strategy lists its open orders as instances: ids in the asked order, their members by name.
JIT_ON_BAR = """def (mutable ctx, msg, ind) {
    if (size(ctx.log) > 1) return
    t = msg[SYMBOL].tradeTime
    for (p in PRICES) submitOrder(ctx.engine, ORDER, "a")
    oo = backtestGetOpenOrders(ctx.engine, "", [3l, 99l, 1l], "")
    ctx.log.append!(typestr(oo) + " " + string(size(oo)) + " " + string(oo[0].orderId) + " " +
                    string(oo[1].orderId) + " " + string(oo[0].price) + " " + oo[0].label + " " +
                    string(oo[0].openQty))
}"""


@pytest.mark.parametrize("kind, symbol, prices, order, cfg, ref, data, expected", [
    ("stock", stk.SYM, "[9.0, 9.1, 9.2]", f'("{stk.SYM}", t, 5, p, 100, 1)',
     lambda: stk.config(dataType=m.Int(3), matchingMode=m.Int(1)), None, lambda: stock_minutes([10.2, 10.1]),
     "ANY VECTOR 2 3 1 9.2 a 100"),
    ("futures", fut.SYM, "[90.0, 91.0, 92.0]", f'("{fut.SYM}", "SHFE", t, 5, p, 0.0, 1, 1, 0)',
     lambda: fut.config(matchingMode=m.Int(1)), fut.reference, lambda: futures_minutes([100.0, 100.0]),
     "ANY VECTOR 2 3 1 92 a 1"),
])
def test_a_jit_strategy_lists_open_orders_as_instances(kind, symbol, prices, order, cfg, ref, data, expected):
    script = (JIT_ON_BAR.replace("SYMBOL", f'"{symbol}"').replace("PRICES", prices).replace("ORDER", order))
    args = [next(_names), {**cfg(), "context": {"log": [""]}}, {"onBar": m.FunctionDef(script)}, True]
    if ref is not None:
        args.append(ref())
    engine = BT["createBacktester"](*args)
    BT["appendQuotationMsg"](engine, data())
    log = re.search(r"log(?:: |->)\[(.*)\]", str(BT["getContextDict"](engine))).group(1)
    assert log.replace('"', "").split(",")[1:] == [expected]
    BT["dropBacktestEngine"](engine)


# A snapshot strategy rests one buy of the second symbol below its book and lists the simulator's open
# orders with queue positions: a table when interpreted, instances of "openOrderOPQ" in JIT mode.
QUEUE_ON_SNAPSHOT = """def (mutable ctx, msg, ind) {
    if (size(ctx.log) > 1 or SYMBOL != "B_SYMBOL") return
    submitOrder(ctx.engine, (SYMBOL, TIME, 5, 12000.0, 100, 1), "q")
    oo = backtestGetOpenOrders(ctx.engine, "", NULL, "", true)
    ctx.log.append!(typestr(oo) + " " + string(size(oo)) + " " + string(oo[0].orderId) + " " + oo[0].label + " " +
                    string(oo[0].openVolumeWithBetterPrice) + " " + string(oo[0].depthWithBetterPrice))
}"""


@pytest.mark.parametrize("jit, expected", [(False, "TABLE 1 1 q 10000 1"), (True, "ANY VECTOR 1 1 q 10000 1")])
def test_open_orders_with_queue_positions_are_instances_in_jit_mode(jit, expected):
    field = (lambda k: f"msg.{k}") if jit else (lambda k: f'msg["{k}"]')
    script = (QUEUE_ON_SNAPSHOT.replace("B_SYMBOL", snb.B).replace("SYMBOL", field("symbol"))
              .replace("TIME", field("timestamp")))
    cfg = snb.config(matchingMode=m.Int(1), outputQueuePosition=m.Int(1), cash=1e8, callbackForSnapshot=None,
                     frequency=None, context={"log": [""]})
    engine = BT["createBacktester"](next(_names), cfg, {"onSnapshot": m.FunctionDef(script)}, jit)
    frame = snb.to_table(SNAPSHOTS.iloc[:30]).to_pandas().drop(columns=snb.BAR_FIELDS)
    BT["appendQuotationMsg"](engine, m.Table.from_pandas(
        frame, types={k: v for k, v in snb.SNAP_TYPES.items() if k in frame.columns}))
    log = re.search(r"log(?:: |->)\[(.*)\]", str(BT["getContextDict"](engine))).group(1)
    assert log.replace('"', "").split(",")[1:] == [expected]
    BT["dropBacktestEngine"](engine)


# ---- engine status, context, last prices

def status_cases():
    """(name, make engine, data) for engines of several kinds."""
    multi_rows = [(mul.STOCK, 0, "2024-04-01 09:31", 10.0), (mul.STOCK, 0, "2024-04-01 09:32", 10.1)]
    return [
        ("stock minute bars", lambda: Engine("stock", True), lambda: stock_minutes([10.2, 10.1, 10.3]),
         "2024-01-02 09:33:00"),
        ("stock positional", lambda: Engine("stock", False), lambda: stock_minutes([10.2, 10.1]),
         "2024-01-02 09:32:00"),
        ("futures minute bars", lambda: Engine("futures", True), lambda: futures_minutes([100.0, 101.0]),
         "2024-01-02 09:32:00"),
        ("margin daily bars", lambda: mar.Run(), lambda: mar.bars([(mar.SYM, "2024-03-01", 10.0),
                                                                   (mar.SYM, "2024-03-04", 10.5)]),
         "2024-03-04 15:00:00"),
        ("option minute bars", lambda: opt.Run(),
         lambda: opt.bars([("2024-01-02 09:31", 0.1, 3.0), ("2024-01-02 09:32", 0.1, 3.0)]), "2024-01-02 09:32:00"),
        ("stock ticks", lambda: tck.Run(),
         lambda: tck.frame([tck.entrust(tck.SH, f"{tck.D1} 09:30:00.100", 10.0, 500, 2, 1),
                            tck.entrust(tck.SH, f"{tck.D1} 09:30:01.100", 10.0, 500, 2, 2)]), "2024-01-02 09:30:01.100"),
        ("bond daily bars", lambda: bnd.Run(),
         lambda: bnd.bars([("2024-01-02", bnd.SYM, 100.0, 2.0), ("2024-01-03", bnd.SYM, 100.5, 2.0)]), "2024-01-03"),
        ("multi-asset", lambda: mul.Run(ref=mul.futures_reference()), lambda: {"multiAsset": mul.unified(multi_rows)}, "2024-04-01 09:32:00"),
    ]


@pytest.mark.parametrize("name, make, data, last", status_cases(), ids=[c[0] for c in status_cases()])
def test_the_status_time_follows_each_step_and_a_fresh_context_starts_at_time_zero(name, make, data, last):
    run = make()
    context = BT["getContextDict"](run.engine)
    assert [py(context[k]) for k in ("tradeTime", "barTime")] == [pd.Timestamp(0)] * 2
    assert m.Session().exec("typestr(c[`tradeTime]) + typestr(c[`barTime])", {"c": context}) == "TIMESTAMP" * 2
    assert stat(run.engine)["snapshotTimestamp"] == pd.Timestamp(0)
    BT["appendQuotationMsg"](run.engine, data())
    assert stat(run.engine)["snapshotTimestamp"] == pd.Timestamp(last)
    BT["dropBacktestEngine"](run.engine)


def test_the_status_time_is_that_of_the_step_a_callback_runs_in():
    seen = []

    def on_bar(ctx, msg, ind):
        seen.append((py(ctx["tradeTime"]), stat(ctx["engine"])["snapshotTimestamp"]))
    run = stk.Run({"onBar": on_bar}, dataType=m.Int(3))
    run.feed(stock_minutes([10.2, 10.1, 10.3]))
    run.end()
    assert [a for a, b in seen] == [b for a, b in seen] and len(seen) == 3
    run.drop()


@pytest.mark.parametrize("kind, last", [("stock", 10.3), ("futures", 100.0)])
def test_last_prices_refuse_a_symbol_without_market_data(kind, last):
    run = Engine(kind, True)
    assert dict(run.call("getLastestPrices").items()) == {}
    for symbol in (run.symbol, "X"):
        with pytest.raises(Exception, match=re.escape(
                P + f"Market data for symbol {symbol} has not been received yet, and its last price is unavailable.")):
            run.call("getLastestPrices", symbol)
    run.call("appendQuotationMsg", run.data)
    one = {py(k): py(v) for k, v in run.call("getLastestPrices", run.symbol).items()}
    assert one == {py(k): py(v) for k, v in run.call("getLastestPrices").items()} == {run.symbol: last}
    with pytest.raises(Exception, match=re.escape(P + "Market data for symbol X has not been received yet")):
        run.call("getLastestPrices", "X")
    run.drop()


# ---- indicator columns and real-time indicator tables

def snapshot_engine(kinds):
    """A snapshot engine that subscribes {kind: {name: metacode}} in initialize."""
    def initialize(ctx):
        for kind, metrics in kinds.items():
            BT["subscribeIndicator"](ctx["engine"], kind, {k: m.Session().exec(v) for k, v in metrics.items()})
    nothing = lambda ctx, msg, ind: None
    return snb.Run({"initialize": initialize, "onSnapshot": nothing, "onBar": nothing})


SNAPSHOTS = snb.random_snapshots(seed=3)


def snapshot_rows(later=False):
    return snb.to_table(SNAPSHOTS.iloc[30:60] if later else SNAPSHOTS.iloc[:30])


MA = {"ma2": "<mavg(lastPrice, 2)>"}
MAX = {"mx": "<mmax(lastPrice, 3)>", "mn": "<mmin(lastPrice, 3)>"}


@pytest.mark.parametrize("fed", [False, True], ids=["recorded", "built"])
@pytest.mark.parametrize("kinds, asked, expected", [
    ({}, "", ["symbol"]),
    ({"snapshot": MA}, "", ["symbol", "ma2"]),
    ({"snapshot_kline": MAX}, "", ["symbol", "mx", "mn"]),
    ({"snapshot": MA, "snapshot_kline": MAX}, "snapshot_ohlc", ["symbol", "mx", "mn"]),
    ({"snapshot": MA, "snapshot_kline": MAX}, "snapshot", ["symbol", "ma2"]),
    ({"snapshot": MA, "snapshot_kline": MAX}, "", P + "must specify quote when subscribe more than 1 indicator"),
    ({"snapshot": MA}, "snapshot_kline", ["symbol"]),
])
def test_indicator_columns_without_a_kind_are_those_of_the_one_subscription(fed, kinds, asked, expected):
    run = snapshot_engine(kinds)
    if fed:
        run.feed(snapshot_rows())
    if isinstance(expected, str):
        with pytest.raises(Exception, match=re.escape(expected)):
            run.call("genIndicatorColumns", asked)
        with pytest.raises(Exception, match=re.escape(expected)):
            run.call("genIndicatorColumns")
    else:
        columns = run.call("genIndicatorColumns", *([asked] if asked else [])).to_pandas()
        assert list(columns.columns) == expected and len(columns) == 0
    run.drop()


def table_of(names_types):
    return m.Session().exec("table(1:0, n, t)", {"n": [n for n, _ in names_types], "t": [t for _, t in names_types]})


@pytest.mark.parametrize("fed", [False, True], ids=["before the first feed", "after it"])
@pytest.mark.parametrize("key, kinds, given, message", [
    ("snapshot_ohlc", {"snapshot_kline": MA}, [("symbol", "STRING"), ("ma2", "TIMESTAMP")], "snapshot_kline"),
    ("snapshot_kline", {"snapshot_kline": MA}, [("symbol", "STRING")], "snapshot_kline"),
    ("snapshot", {"snapshot": MA}, [("symbol", "STRING"), ("ma2", "DOUBLE"), ("x", "DOUBLE")], "snapshot"),
    ("snapshot", {"snapshot": MA}, [("s", "STRING"), ("other", "DOUBLE")], None),   # names are not compared
    ("snapshot_ohlc", {"snapshot": MA}, [("x", "INT")], None),                      # no such subscription
])
def test_a_real_time_indicator_table_of_the_wrong_layout_is_refused_when_it_is_set(fed, key, kinds, given, message):
    run = snapshot_engine(kinds)
    if fed:
        run.feed(snapshot_rows())
    table = table_of(given)
    if message is None:
        run.call("setRealTimeOutputTable", {key: table})
    else:
        with pytest.raises(Exception, match=re.escape(P + "wrong table structure for " + message)):
            run.call("setRealTimeOutputTable", {key: table})
    # The engine runs on: nothing was taken and nothing ended it.
    run.feed(snapshot_rows(later=True))
    assert stat(run.engine)["status"] == "OK"
    run.drop()


# ---- getter arguments and plugin information

def getter_engines():
    return [("stock", lambda: Engine("stock", True)), ("stock positional", lambda: Engine("stock", False)),
            ("futures", lambda: Engine("futures", True)), ("option", lambda: opt.Run()),
            ("bond", lambda: bnd.Run()), ("margin", lambda: mar.Run()),
            ("multi-asset", lambda: mul.Run(ref=mul.futures_reference()))]


@pytest.mark.parametrize("name, make", getter_engines(), ids=[c[0] for c in getter_engines()])
def test_getter_arguments_are_checked_on_every_engine(name, make):
    run = make()
    for account in (m.Session().exec("`stock"), m.Int(1), m.Session().exec('["stock"]')):
        with pytest.raises(Exception, match=re.escape(P + "Param account should be string scalar.")):
            BT["getTradeDetails"](run.engine, account)
    assert len(BT["getTradeDetails"](run.engine, None).to_pandas()) == 0
    assert len(BT["getTradeDetails"](run.engine).to_pandas()) == 0
    with pytest.raises(Exception, match=re.escape(P + "Failed to read argument symbol.")):
        BT["getTodayPnl"](run.engine)
    with pytest.raises(Exception, match=re.escape(P + "Invalid data type of argument symbol")):
        BT["getTodayPnl"](run.engine, m.Int(1))
    BT["dropBacktestEngine"](run.engine)


SYMBOL_GETTERS = ["getPosition", "getDailyPosition", "getLastestPrices"]
ACCOUNT_GETTERS = ["getAvailableCash", "getDailyTotalPortfolios", "getTotalPortfolios", "getReturnSummary"]


def passes_the_reader(getter, *args):
    """The call's arguments pass the argument reader; the engine may still refuse the call itself."""
    try:
        BT[getter](*args)
    except Exception as exc:
        assert not re.search(r"Invalid data (type|form) of argument|Failed to read argument", str(exc)), str(exc)


@pytest.mark.parametrize("name, make", getter_engines(), ids=[c[0] for c in getter_engines()])
def test_getter_symbols_and_accounts_are_read_as_typed_arguments(name, make):
    run = make()
    several = name == "multi-asset"
    for getter in SYMBOL_GETTERS:
        with pytest.raises(Exception, match=re.escape(P + "Invalid data type of argument symbol, should be STRING.")):
            BT[getter](run.engine, m.Int(1))
        passes_the_reader(getter, run.engine, None)
    cases = [(g, ("",)) for g in SYMBOL_GETTERS] + [(g, ()) for g in ACCOUNT_GETTERS]
    for getter, before in cases:
        # An account is read by an engine of several accounts only; the others leave it unread.
        if several:
            with pytest.raises(Exception, match=re.escape(P + "Invalid data type of argument account, should be STRING.")):
                BT[getter](run.engine, *before, m.Int(1))
        else:
            passes_the_reader(getter, run.engine, *before, m.Int(1))
        passes_the_reader(getter, run.engine, *before, None)
    BT["dropBacktestEngine"](run.engine)


@pytest.mark.parametrize("run_class, symbol, cls", [(stk.Run, stk.SYM, "NormalPosition"),
                                                     (fut.Run, fut.SYM, "FuturePosition"),
                                                     (opt.Run, opt.SYM, "OptionPosition")])
def test_compiled_position_answers_are_instances_of_the_engines_position_class(run_class, symbol, cls):
    BT["initialize"]()
    run = run_class({"onBar": m.FunctionDef("def (mutable ctx, msg, ind) { }"), "onOrder": None, "onTrade": None},
                    jit=True)
    first, second = BT["getPosition"](run.engine, symbol), BT["getPosition"](run.engine, "other")
    assert f"Instance of BacktestClass::{cls} " in str(first)
    # One instance, refilled by each call.
    assert str(first) == str(second) and "symbol: other" in str(first)
    run.drop()


# Bought 100 at 9.75 on a day closing at 10.0, held into a day closing at 10.5; each day logs the
# answer read after its order.
TODAY_PNL_ON_BAR = f"""def (mutable ctx, msg, ind) {{
    if (ctx.tradeDate == 2024.01.02) submitOrder(ctx.engine, ("{stk.SYM}", ctx.tradeTime, 5, 9.75, 100, 1))
    p = getTodayPnl(ctx.engine, "{stk.SYM}")
    ctx.log.append!(p.symbol + " " + string(p.pnl) + " " + string(p.todayPnl))
}}"""


@pytest.mark.parametrize("jit", [False, True], ids=["interpreted", "jit"])
def test_a_strategy_reads_the_days_pnl_of_a_held_stock(jit):
    run = stk.Run({"onBar": m.FunctionDef(TODAY_PNL_ON_BAR)}, jit=jit, context={"log": [""]})
    run.feed(stk.daily([10.0, 10.5]))
    run.end()
    assert context_log(run.engine) == [f"{stk.SYM} 25 25", f"{stk.SYM} 50 0"]
    run.drop()


@pytest.mark.parametrize("jit, symbol, form, answer", [
    (True, "other", "instance", [("symbol", "other"), ("pnl", "0"), ("todayPnl", "0")]),
    (True, "", "error", P.rstrip() + "must specify a symbol for getTodayPnl in JIT model."),
    (False, "other", "dictionary", {}),
    (False, "", "table", [(stk.SYM, 25.0, 25.0)]),
], ids=["jit, not held", "jit, no symbol", "interpreted, not held", "interpreted, no symbol"])
def test_the_days_pnl_of_a_stock_not_held_and_of_no_symbol(jit, symbol, form, answer):
    BT["initialize"]()
    run = stk.Run({"onBar": m.FunctionDef(TODAY_PNL_ON_BAR)}, jit=jit, context={"log": [""]})
    run.feed(stk.daily([10.0]))
    run.end()
    if form == "error":
        with pytest.raises(Exception, match=re.escape(answer)):
            BT["getTodayPnl"](run.engine, symbol)
    elif form == "instance":
        # The engine's one instance, under the asked symbol with zeros.
        text = str(BT["getTodayPnl"](run.engine, symbol))
        assert "Instance of BacktestClass::StockTodayPnl " in text
        assert re.findall(r"(symbol|pnl|todayPnl): ([^,\s>)]+)", text) == answer
    elif form == "dictionary":
        assert {py(k): py(v) for k, v in BT["getTodayPnl"](run.engine, symbol).items()} == answer
    else:
        table = BT["getTodayPnl"](run.engine, symbol).to_pandas()
        assert list(table.itertuples(index=False, name=None)) == answer
    run.drop()


@pytest.mark.parametrize("run_class", [fut.Run, opt.Run])
def test_queue_position_open_orders_keep_their_label_column_when_none_rest(run_class):
    # The columns do not depend on whether any order rests: a caller's column pick works either way.
    run = run_class({"onBar": None, "onSnapshot": lambda ctx, msg, ind: None}, dataType=m.Int(1),
                    matchingMode=m.Int(1), outputQueuePosition=m.Int(1))
    listed = BT["backtestGetOpenOrders"](run.engine, None, None, None, True).to_pandas()
    assert len(listed) == 0 and list(listed.columns)[0] == "orderId" and list(listed.columns)[-1] == "label"
    run.drop()


REAL_TIME_SLOTS = [("position", "getPosition"), ("totalPortfolios", "getTotalPortfolios"),
                   ("dailyTotalPortfolios", "getDailyTotalPortfolios")]


@pytest.mark.parametrize("name, make", [("stock", lambda: stk.Run()), ("futures", lambda: fut.Run()),
                                        ("option", lambda: opt.Run()), ("bond", lambda: bnd.Run())],
                         ids=["stock", "futures", "option", "bond"])
def test_real_time_result_tables_of_another_layout_are_refused_when_given(name, make):
    run = make()
    wrong = m.Table.from_pandas(pd.DataFrame({"a": [1.0]}))
    for slot, getter in REAL_TIME_SLOTS:
        with pytest.raises(Exception, match=re.escape(P + "wrong table structure for " + slot)):
            run.call("setRealTimeOutputTable", {slot: wrong})
        # An empty table of the getter's own layout is taken.
        same = m.Session().exec("select * from t where 1 == 0", {"t": BT[getter](run.engine)})
        run.call("setRealTimeOutputTable", {slot: same})
    run.drop()


@pytest.mark.parametrize("jit", [False, True])
@pytest.mark.parametrize("days, end, listed", [(2, False, [(100, 100)]), (2, True, [(100, 0)]), (3, False, [])])
def test_all_positions_leave_out_a_stock_flat_today_and_at_the_days_start(jit, days, end, listed):
    """Bought on the first day, sold on the second; the table is read on day `days`, its bar pending
    unless the run ended: (lastDayLongPosition, longPosition) per row."""
    BT["initialize"]()
    script = f"""def (mutable ctx, msg, ind) {{
        if (ctx.tradeDate == 2024.01.02) submitOrder(ctx.engine, ("{stk.SYM}", ctx.tradeTime, 5, 10.0, 100, 1))
        if (ctx.tradeDate == 2024.01.03) submitOrder(ctx.engine, ("{stk.SYM}", ctx.tradeTime, 5, 10.0, 100, 3))
    }}"""
    run = stk.Run({"onBar": m.FunctionDef(script)}, jit=jit)
    run.feed(stk.daily([10.0] * days))
    if end:
        run.end()
    table = BT["getPosition"](run.engine).to_pandas()
    assert list(zip(table["lastDayLongPosition"], table["longPosition"])) == listed
    run.drop()


FLAT_TODAY = """def (mutable ctx, msg, ind) {
    if (ctx.tradeDate == 2024.01.02) {
        submitOrder(ctx.engine, ("SYM", "SRC", ctx.tradeTime, 5, PRICE, 0.0, 2, 1, 0))
        submitOrder(ctx.engine, ("SYM", "SRC", ctx.tradeTime, 5, PRICE, 0.0, 2, 3, 0))
    }
}"""


@pytest.mark.parametrize("jit", [False, True])
@pytest.mark.parametrize("days, today", [(1, True), (2, False)])
@pytest.mark.parametrize("kind", ["futures", "option"])
def test_all_positions_list_a_contract_opened_and_closed_with_its_days_volumes(kind, days, today, jit):
    """Bought 2 and sold 2 on the first day; the table is read on day `days`, after its first bar (its
    second pending), and keeps the flat contract: (symbol, lastDayLongPosition, longPosition,
    shortPosition, todayBuyVolume, todayBuyValue), the day's volumes only on the day it traded."""
    BT["initialize"]()
    times = ["2024-01-02 09:31", "2024-01-02 09:32", "2024-01-03 09:31", "2024-01-03 09:32"][:2 * days]
    if kind == "futures":
        mod, source, price, opened = fut, "SHFE", 100.0, 100.0 * 2 * 10
        data = fut.bars([(t, price) for t in times])
    else:
        mod, source, price, opened = opt, "X", 0.05, 0.05 * 2 * 10000
        data = opt.bars([(t, price, 2.9) for t in times], greeks=jit)
    script = FLAT_TODAY.replace("SYM", mod.SYM).replace("SRC", source).replace("PRICE", repr(price))
    run = mod.Run({"onBar": m.FunctionDef(script), "onOrder": None, "onTrade": None}, jit=jit)
    run.feed(data)
    table = BT["getPosition"](run.engine).to_pandas()
    columns = ["symbol", "lastDayLongPosition", "longPosition", "shortPosition", "todayBuyVolume", "todayBuyValue"]
    expected = (mod.SYM, 0, 0, 0, 2 if today else 0, pytest.approx(opened if today else 0.0))
    assert [tuple(r) for r in table[columns].itertuples(index=False)] == [expected]
    run.drop()


@pytest.mark.parametrize("args", ["", "1", "1, `a, 2.5"])
def test_plugin_information_has_its_six_text_entries_in_order(args):
    info = m.Session().exec(f"BacktestPlugin::pluginInfo({args})")
    entries = [(py(k), py(v)) for k, v in info.items()]
    assert entries == [("pluginName", "Backtest"), ("pluginVersion", "3.00.4.3"), ("serverVersion", "3.00.3"),
                       ("architecture", "x86_64"), ("platform", "Linux"), ("feature", "JIT")]
    types = m.Session().exec(f"each(typestr, values(BacktestPlugin::pluginInfo({args})))")
    assert list(types) == ["STRING"] * 6


@pytest.mark.parametrize("underlying, message", [
    (None, P + "Miss double underlyingPrice column when has option account."),
    ("INT", P + "Miss double underlyingPrice column when has option account."),
])
def test_an_option_account_needs_a_double_underlying_price_column(underlying, message):
    run = mul.Run(ref=mul.option_reference(), cash={"stock": 1e6, "option": 1e6})
    data = mul.unified([(mul.CALL, 2, "2024-04-01 09:31", 50.0, 3000.0)], underlying=underlying is not None)
    if underlying:
        frame = data.to_pandas()
        frame["underlyingPrice"] = frame["underlyingPrice"].astype(np.int32)
        data = m.Table.from_pandas(frame, types={"tradingDay": "DATE"})
    with pytest.raises(Exception, match=re.escape(message)):
        run.feed({"multiAsset": data})
    run.drop()


# ---- handles

def run_case(drop):
    """An engine fed once whose handle Python lets go of; answers whether a fresh handle from the list
    reaches it, and leaves it registered at exit unless `drop`."""
    import gc
    run = Engine("stock", True)
    name = str(run.engine)  # the handle shows its engine name
    run.call("appendQuotationMsg", run.data)
    del run.engine
    gc.collect()
    handles = {py(k): v for k, v in BT["getBacktestEngineList"]().items()}
    found = name in handles and py(BT["getAvailableCash"](handles[name])) == 1e6
    if drop:
        BT["dropBacktestEngine"](handles[name])
    return found


@pytest.mark.parametrize("drop", [False, True], ids=["left registered at exit", "dropped"])
def test_a_released_handle_leaves_its_engine_registered_and_exit_destroys_what_remains(drop):
    assert run_case_in_child(__file__, (drop,), 120, "a released handle") is True


# ---- timers on snapshots

C_SYM = "600001.XSHG"
TIMER_STEPS = [(snb.A, "09:30:00.000"), (snb.B, "09:30:00.000"), (snb.A, "09:30:01.000"), (snb.B, "09:30:01.000"),
               (C_SYM, "09:30:01.000"), (snb.A, "09:30:02.000"), (snb.B, "09:30:03.000")]


def timer_snapshots():
    frame = pd.DataFrame([(s, pd.Timestamp(f"2024-01-02 {t}")) for s, t in TIMER_STEPS], columns=["symbol", "timestamp"])
    frame["lastPrice"], frame["traded"] = 10.0, 0
    table = snb.to_table(snb.with_bar_fields(frame)).to_pandas().drop(columns=snb.BAR_FIELDS)
    return m.Table.from_pandas(table, types={k: v for k, v in snb.SNAP_TYPES.items() if k in table.columns})


@pytest.mark.parametrize("jit", [False, True], ids=["interpreted", "jit"])
def test_a_snapshot_timer_runs_for_every_symbol_of_its_step_before_the_callback(jit):
    field = (lambda k: f"msg.{k}") if jit else (lambda k: f'msg["{k}"]')
    timers = m.Session().exec(
        'd = dict(SECOND, ANY); '
        'd[09:30:00] = def (mutable ctx, msg, ind) { ctx.log.append!("t0 " + msg["symbol"]) }; '
        'd[09:30:01] = def (mutable ctx, msg, ind) { ctx.log.append!("t1 " + msg["symbol"]) }; d')
    on_snapshot = m.FunctionDef(f'def (mutable ctx, msg, ind) {{ ctx.log.append!("s " + {field("symbol")}) }}')
    cfg = snb.config(callbackForSnapshot=None, frequency=None, context={"log": [""]})
    engine = BT["createBacktester"](next(_names), cfg, {"onSnapshot": on_snapshot, "onTimer": timers}, jit)
    BT["appendQuotationMsg"](engine, timer_snapshots())
    BT["appendEndMarker"](engine)
    log = re.search(r"log(?:: |->)\[(.*)\]", str(BT["getContextDict"](engine))).group(1)
    A, B, C = snb.A, snb.B, C_SYM
    # Not at 09:30:00.000 itself; at the first later step, once per symbol, then its callbacks.
    assert log.replace('"', "").split(",")[1:] == [
        f"s {A}", f"s {B}",
        f"t0 {A}", f"t0 {B}", f"t0 {C}", f"s {A}", f"s {B}", f"s {C}",
        f"t1 {A}", f"s {A}",
        f"s {B}"]
    BT["dropBacktestEngine"](engine)


# ---- multi-asset messages of tables given per account

def option_bars(rows):
    frame = mul.futures_bars(rows).to_pandas()
    frame["underlyingPrice"] = 3500.0
    return m.Table.from_pandas(frame, types={"tradingDay": "DATE"})


@pytest.mark.parametrize("account, symbol, bars, kind", [
    ("stock", mul.STOCK, mul.stock_bars, 0),
    ("futures", mul.FUT, mul.futures_bars, 1),
    ("option", mul.CALL, option_bars, 2),
])
def test_a_bar_of_a_table_given_per_account_ends_with_its_asset_type(account, symbol, bars, kind):
    seen = []

    def on_bar(ctx, msg, ind):
        seen.extend((py(s), [py(k) for k in row.keys()], py(row["assetType"])) for s, row in msg.items())
    ref = mul.option_reference() if account == "option" else mul.futures_reference()
    cash = {"cash": {"stock": 1e6, "option": 1e6}} if account == "option" else {}
    run = mul.Run({"onBar": on_bar}, ref=ref, multiAssetQuoteUnifiedInput=False, **cash)
    run.feed({account: bars([(symbol, "2024-04-01 09:31", 10.0), (symbol, "2024-04-01 09:32", 10.0)])})
    assert seen and all(s == symbol and keys[-1] == "assetType" and k == kind for s, keys, k in seen)
    run.drop()


# ---- a step of more snapshots than the message pools start with

@pytest.mark.parametrize("jit", [False, True], ids=["interpreted", "jit"])
def test_a_step_of_1500_snapshots_reaches_the_strategy_whole_and_in_order(jit):
    symbols = [f"{600000 + i}.XSHG" for i in range(1500)]
    rows = [(s, "09:30:00") for s in symbols] + [(s, "09:30:01") for s in symbols[:3]]
    frame = pd.DataFrame([(s, pd.Timestamp(f"2024-01-02 {t}")) for s, t in rows], columns=["symbol", "timestamp"])
    frame["lastPrice"], frame["traded"] = 10.0, 0
    table = snb.to_table(snb.with_bar_fields(frame)).to_pandas().drop(columns=snb.BAR_FIELDS)
    table = m.Table.from_pandas(table, types={k: v for k, v in snb.SNAP_TYPES.items() if k in table.columns})
    script = 'def (mutable ctx, msg, ind) { ctx.log.append!(SYMBOL) }'.replace(
        "SYMBOL", "msg.symbol" if jit else 'msg["symbol"]')
    cfg = snb.config(callbackForSnapshot=None, frequency=None, context={"log": [""]})
    engine = BT["createBacktester"](next(_names), cfg, {"onSnapshot": m.FunctionDef(script)}, jit)
    BT["appendQuotationMsg"](engine, table)
    BT["appendEndMarker"](engine)
    log = re.search(r"log(?:: |->)\[(.*)\]", str(BT["getContextDict"](engine))).group(1)
    assert log.replace('"', "").split(",")[1:] == [s for s, _ in rows]
    BT["dropBacktestEngine"](engine)


@pytest.mark.parametrize("callback", ["afterTrading", "finalize"])
def test_an_end_marker_that_fails_ends_the_engine_fatal_with_the_error(callback):
    def fail(ctx):
        raise ValueError(f"{callback} broke")
    run = stk.Run({callback: fail}, dataType=m.Int(3))
    run.feed(stock_minutes([10.2, 10.1]))
    with pytest.raises(Exception, match=f"{callback} broke"):
        run.end()
    status = stat(run.engine)
    assert status["status"] == "FATAL" and f"{callback} broke" in status["lastErrMsg"]
    with pytest.raises(Exception, match=re.escape("The engine was terminated due to receiving an error.")):
        run.feed(stock_minutes([10.0]))
    run.drop()


def two_options():
    frame = pd.concat([opt.reference(symbol=s).to_pandas() for s in ("io1", "io2")], ignore_index=True)
    return m.Table.from_pandas(frame, types={c: "DATE" for c in ("lastTradingDay", "exerciseDate",
                                                                 "exerciseSettlementDate")})


# The option engine's steps reach the strategy through its callback caller, which runs the due timers
# message by message; the other engines keep the order of the core's own drivers.
TIMER_ORDERS = {
    "option": (lambda **o: opt.config(dataType=m.Int(1), **o), two_options, ji.option_snapshots, ("io1", "io2"),
               ["t io1", "s io1", "t io2", "s io2"]),
    "futures": (lambda **o: fut.config(dataType=m.Int(1), **o), lambda: fut.reference(ji.TWO_CONTRACTS),
                ji.futures_snapshots, ("rb2405", "hc2405"), ["t rb2405", "t hc2405", "s rb2405", "s hc2405"]),
}


@pytest.mark.parametrize("jit", [False, True], ids=["interpreted", "jit"])
@pytest.mark.parametrize("kind", list(TIMER_ORDERS))
def test_the_order_of_a_timer_and_the_snapshots_of_its_step(kind, jit):
    make_config, reference, table, (a, b), due_step = TIMER_ORDERS[kind]
    field = "msg.symbol" if jit else 'msg["symbol"]'
    timers = m.Session().exec('d = dict(SECOND, ANY); '
                              'd[10:00:01] = def (mutable ctx, msg, ind) { ctx.log.append!("t " + msg["symbol"]) }; d')
    on_snapshot = m.FunctionDef(f'def (mutable ctx, msg, ind) {{ ctx.log.append!("s " + {field}) }}')
    engine = BT["createBacktester"](next(_names), make_config(context={"log": [""]}),
                                    {"onSnapshot": on_snapshot, "onTimer": timers}, jit, reference())
    frame = pd.DataFrame({"symbol": pd.Series([a, b, a, b], dtype=object), "price": [0.05, 0.06, 0.05, 0.06],
                          "time": pd.to_datetime(["2024-01-02 10:00:00"] * 2 + ["2024-01-02 10:00:03"] * 2)})
    BT["appendQuotationMsg"](engine, table(frame))
    BT["appendEndMarker"](engine)
    assert context_log(engine) == [f"s {a}", f"s {b}"] + due_step
    BT["dropBacktestEngine"](engine)


def bond_snapshots(f):
    frame = bnd.snapshots([(t, p, p + 0.5) for t, p in zip(f["time"], f["price"])]).to_pandas()
    frame["symbol"] = f["symbol"].to_numpy()
    return m.Table.from_pandas(frame, types=bnd.SNAP_TYPES)


# Engines whose snapshot steps reach the strategy through the core's own drivers:
# (config, reference, quotation table of a (symbol, time, price) frame, two symbols, their prices).
CORE_SNAPSHOT_ENGINES = {
    "stock": (lambda **o: ji.stock_config(dataType=m.Int(1), **o), None, ji.stock_snapshots,
              ("600000.XSHG", "000001.XSHE"), (10.5, 12.5)),
    "futures": (lambda **o: fut.config(dataType=m.Int(1), **o), lambda: fut.reference(ji.TWO_CONTRACTS),
                ji.futures_snapshots, ("rb2405", "hc2405"), (3712.0, 3712.0)),
    "margin": (lambda **o: mar.config(cash=1e8, dataType=m.Int(1), startDate=pd.Timestamp(ji.SNAP_DAY).date(), **o),
               lambda: mar.reference(symbols=("600000.XSHG", "600001.XSHG"), days=ji.MARGIN_DAYS),
               ji.stock_snapshots, ("600000.XSHG", "600001.XSHG"), (10.5, 12.5)),
    "bond": (lambda **o: bnd.config(dataType=m.Int(2), matchingMode=m.Int(1), **o),
             lambda: bnd.reference(bnd.BATCH_BONDS), bond_snapshots, ("A.IB", "B.IB"), (100.0, 100.0)),
}


@pytest.mark.parametrize("jit", [False, True], ids=["interpreted", "jit"])
@pytest.mark.parametrize("pieces", [False, True], ids=["per message", "as pieces"])
@pytest.mark.parametrize("kind", list(CORE_SNAPSHOT_ENGINES))
def test_a_snapshot_timer_runs_once_per_symbol_however_on_snapshot_takes_the_step(kind, pieces, jit):
    make_config, reference, table, (a, b), (pa, pb) = CORE_SNAPSHOT_ENGINES[kind]
    timers = m.Session().exec('d = dict(SECOND, ANY); '
                              'd[10:00:01] = def (mutable ctx, msg, ind) { ctx.log.append!("t " + msg["symbol"]) }; d')
    # Interpreted with pieces, onSnapshot gets the step as one dictionary by symbol; a compiled one always per message.
    shown = "msg.symbol" if jit else 'concat(sort(msg.keys()), " ")' if pieces else 'msg["symbol"]'
    on_snapshot = m.FunctionDef(f'def (mutable ctx, msg, ind) {{ ctx.log.append!("s " + {shown}) }}')
    args = [next(_names), make_config(context={"log": [""]}, msgAsPiecesOnSnapshot=pieces),
            {"onSnapshot": on_snapshot, "onTimer": timers}, jit] + ([reference()] if reference else [])
    engine = BT["createBacktester"](*args)
    frame = pd.DataFrame({"symbol": pd.Series([a, b, a, b], dtype=object), "price": [pa, pb, pa, pb],
                          "time": pd.to_datetime(["2024-03-04 10:00:00"] * 2 + ["2024-03-04 10:00:03"] * 2)})
    BT["appendQuotationMsg"](engine, table(frame))
    BT["appendEndMarker"](engine)
    step = [f"s {' '.join(sorted((a, b)))}"] if pieces and not jit else [f"s {a}", f"s {b}"]
    assert context_log(engine) == step + [f"t {a}", f"t {b}"] + step
    BT["dropBacktestEngine"](engine)


# Every engine whose snapshot steps reach onSnapshot message by message: (config, reference, table of a
# (symbol, time, price) frame, two symbols, the script expression of a message's price).
SNAPSHOT_ENGINES = {
    **{k: v[:4] + ('msg["lastPrice"]',) for k, v in CORE_SNAPSHOT_ENGINES.items() if k != "bond"},
    "bond": CORE_SNAPSHOT_ENGINES["bond"][:4] + ('msg["bidPrice"][0]',),
    "option": (lambda **o: opt.config(dataType=m.Int(1), **o), two_options, ji.option_snapshots, ("io1", "io2"),
               'msg["lastPrice"]'),
}


def snapshot_engine_log(kind, rows, timers, jit, pieces=False, on_snapshot=None):
    """The context log of `kind`'s engine over snapshot rows (symbol index, "HH:MM:SS" on 2024-03-04, price)
    with `timers` ({"HH:MM:SS": script}) and an onSnapshot that logs "s", the symbol and the price."""
    make_config, reference, table, symbols, price = SNAPSHOT_ENGINES[kind]
    symbol = 'msg["symbol"]'
    if jit:
        price, symbol = (e.replace('msg["', "msg.").replace('"]', "") for e in (price, symbol))
    timer_dict = m.Session().exec("d = dict(SECOND, ANY); " + "".join(
        f"d[{t}] = {fn}; " for t, fn in timers.items()) + "d")
    script = on_snapshot or f'def (mutable ctx, msg, ind) {{ ctx.log.append!("s " + {symbol} + " " + string({price})) }}'
    args = [next(_names), make_config(context={"log": [""]}, msgAsPiecesOnSnapshot=pieces),
            {"onSnapshot": m.FunctionDef(script), "onTimer": timer_dict}, jit] + ([reference()] if reference else [])
    engine = BT["createBacktester"](*args)
    frame = pd.DataFrame({"symbol": pd.Series([symbols[i] for i, _, _ in rows], dtype=object),
                          "price": [p for _, _, p in rows],
                          "time": pd.to_datetime([f"2024-03-04 {t}" for _, t, _ in rows])})
    try:
        BT["appendQuotationMsg"](engine, table(frame))
        BT["appendEndMarker"](engine)
        return context_log(engine), symbols
    finally:
        BT["dropBacktestEngine"](engine)


@pytest.mark.parametrize("jit", [False, True], ids=["interpreted", "jit"])
@pytest.mark.parametrize("kind", list(SNAPSHOT_ENGINES))
def test_a_timer_before_the_days_first_quotation_is_switched_off(kind, jit):
    timers = {"09:59:59": 'def (mutable ctx, msg, ind) { ctx.log.append!("early") }',
              "10:00:00": 'def (mutable ctx, msg, ind) { ctx.log.append!("on time") }'}
    rows = [(0, "10:00:00", 100.0), (0, "10:00:03", 100.0), (0, "10:00:06", 100.0)]
    log, _ = snapshot_engine_log(kind, rows, timers, jit)
    # The timer on the first quotation runs at the first later step; the one before it never.
    assert [line for line in log if not line.startswith("s ")] == ["on time"]
    assert log.index("on time") == 1


def parsed(log):
    """Log lines "<tag> <symbol> <price>" as (tag, symbol, price)."""
    return [(tag, symbol, float(price)) for tag, symbol, price in (line.split(" ") for line in log)]


# a's two rows share the 10:00:03 step with b's row; the timer is due at that step.
TWO_ROWS_OF_ONE_SYMBOL = [(0, "10:00:00", 100.0), (0, "10:00:03", 100.1), (0, "10:00:03", 100.2),
                          (1, "10:00:03", 50.0), (0, "10:00:06", 100.3)]


@pytest.mark.parametrize("jit", [False, True], ids=["interpreted", "jit"])
@pytest.mark.parametrize("kind", list(SNAPSHOT_ENGINES))
def test_two_rows_of_a_symbol_in_one_step_each_reach_on_snapshot_and_its_timer(kind, jit):
    symbol, price = ('msg.symbol', 'msg.lastPrice') if jit else ('msg["symbol"]', SNAPSHOT_ENGINES[kind][4])
    if jit and kind == "bond":
        price = "msg.bidPrice[0]"
    timers = {"10:00:01": f'def (mutable ctx, msg, ind) {{ ctx.log.append!("t " + {symbol} + " " + string({price})) }}'}
    log, (a, b) = snapshot_engine_log(kind, TWO_ROWS_OF_ONE_SYMBOL, timers, jit)
    step = [(a, 100.1), (a, 100.2), (b, 50.0)]
    if kind == "option":  # its caller runs the due timer right before each message's callback
        due = [(tag,) + row for row in step for tag in ("t", "s")]
    else:
        due = [("t",) + row for row in step] + [("s",) + row for row in step]
    assert parsed(log) == [("s", a, 100.0)] + due + [("s", a, 100.3)]


@pytest.mark.parametrize("kind", list(SNAPSHOT_ENGINES))
def test_the_step_dictionary_keeps_a_symbols_later_row(kind):
    price = SNAPSHOT_ENGINES[kind][4].replace("msg[", "msg[s][")
    on_snapshot = f'def (mutable ctx, msg, ind) {{ for (s in sort(msg.keys())) ctx.log.append!("s " + s + " " + string({price})) }}'
    log, (a, b) = snapshot_engine_log(kind, TWO_ROWS_OF_ONE_SYMBOL, {}, False, pieces=True, on_snapshot=on_snapshot)
    assert sorted(parsed(log)) == sorted([("s", a, 100.0), ("s", a, 100.2), ("s", b, 50.0), ("s", a, 100.3)])


def test_messages_kept_past_their_step_keep_their_own_rows():
    kept = []
    make_config, _, table, (a, b), _ = SNAPSHOT_ENGINES["stock"]
    engine = BT["createBacktester"](next(_names), make_config(), {"onSnapshot": m.FunctionDef(lambda ctx, msg, ind: kept.append(msg))},
                                    False)
    rows = TWO_ROWS_OF_ONE_SYMBOL
    frame = pd.DataFrame({"symbol": pd.Series([(a, b)[i] for i, _, _ in rows], dtype=object),
                          "price": [p for _, _, p in rows], "time": pd.to_datetime([f"2024-03-04 {t}" for _, t, _ in rows])})
    BT["appendQuotationMsg"](engine, table(frame))
    BT["appendEndMarker"](engine)
    BT["dropBacktestEngine"](engine)
    assert [(py(msg["symbol"]), py(msg["lastPrice"])) for msg in kept] == [((a, b)[i], p) for i, _, p in rows]


@pytest.mark.parametrize("kind, backtester", ENGINES, ids=ENGINE_IDS)
def test_the_position_of_a_symbol_never_traded(kind, backtester):
    run = Engine(kind, backtester)
    run.call("appendQuotationMsg", run.data)
    answer = run.call("getPosition", "never")
    if backtester:
        assert isinstance(answer, m.Dictionary) and len(answer) == 0
    else:
        frame = answer.to_pandas()
        assert len(frame) == 0 and list(frame.columns) == list(run.call("getPosition", "").to_pandas().columns)
    run.drop()
