"""JIT-mode stock backtests: script strategies calling the position and
portfolio getters through their native entries once the plugin's initialize
has run, and stop-loss / take-profit orders watched and closed in JIT mode;
open orders (stock, securities credit) and the securities-credit portfolio row
read by compiled strategies as instances."""
import re

import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m
from backtest_helpers import BT, STOCK_YEAR, engine_namer

SYM = "600000.XSHG"
_names = engine_namer("bt_jit")


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])
    BT["initialize"]()


def config(**over):
    cfg = dict(STOCK_YEAR, dataType=m.Int(4), matchingMode=m.Int(3), commission=0.0, tax=0.0,
               enableAlgoOrder=True, context={"log": [""]})
    cfg.update(over)
    return cfg


def daily(closes):
    days = pd.bdate_range("2024-01-02", periods=len(closes))
    n = len(closes)
    return pd.DataFrame({
        "symbol": pd.Series([SYM] * n, dtype=object),
        "tradeTime": pd.to_datetime([f"{d.date()} 15:00" for d in days]).astype("datetime64[ms]"),
        "open": closes, "low": closes, "high": closes, "close": closes,
        "volume": np.full(n, 100000, dtype=np.int64),
        "upLimitPrice": np.full(n, 20.0), "downLimitPrice": np.full(n, 1.0)})


def log_of(engine):
    text = str(BT["getContextDict"](engine))
    return re.search(r"log: \[(.*)\]", text).group(1).replace('"', "").split(",")[1:]


def run(on_bar, closes, **cfg):
    callbacks = {"onBar": m.FunctionDef(on_bar),
                 "onOrder": m.FunctionDef(
                     'def (mutable ctx, o) { ctx.log.append!("order " + string(o.orderId) + " " + string(o.status) '
                     '+ " " + string(o.direction)) }'),
                 "onTrade": m.FunctionDef(
                     'def (mutable ctx, t) { ctx.log.append!("trade " + string(t.orderId) + " " + '
                     'string(t.tradePrice) + " " + string(t.tradeQty)) }')}
    engine = BT["createBacktester"](next(_names), config(**cfg), callbacks, True)
    BT["appendQuotationMsg"](engine, daily(closes))
    BT["appendEndMarker"](engine)
    return engine


# Day 1 buys 100 at 10 as an algorithm order (stop 9.5, take-profit 11, slippage 0.01); every
# step logs what the JIT getters answer.
ALGO_ON_BAR = """def (mutable ctx, msg, ind) {
    t = msg["600000.XSHG"].tradeTime
    if (date(t) == 2024.01.02)
        submitOrder(ctx.engine, ("600000.XSHG", "XSHG", t, 5, 10.0, 9.5, 11.0, 100, 1, 0.01, 0,
                                 2024.12.31T00:00:00.000), "algo", ALGO)
    p = getPosition(ctx.engine, "600000.XSHG")
    q = getStockTotalPortfolios(ctx.engine)
    ctx.log.append!("bar " + string(p.longPosition) + " " + string(q.cash))
}"""


@pytest.mark.parametrize("algo, closes, steps", [
    # take-profit on day 3: a limit child at 11 - 0.01 fills before that day's onBar
    (5, [10.0, 10.5, 11.0, 11.0],
     ["order 1 4 1", "order 1 1 1", "trade 1 10 100", "bar 100 999000",
      "bar 100 999000",
      "order 2 4 3", "order 2 1 3", "trade 2 10.99 100", "bar 0 1000099",
      "bar 0 1000099"]),
    # stop-loss on day 2 at 9.5 - 0.01
    (5, [10.0, 9.5, 9.0],
     ["order 1 4 1", "order 1 1 1", "trade 1 10 100", "bar 100 999000",
      "order 2 4 3", "order 2 1 3", "trade 2 9.49 100", "bar 0 999949",
      "bar 0 999949"]),
    # type 6: the child is a market order, filled at the bar's close
    (6, [10.0, 11.5],
     ["order 1 4 1", "order 1 1 1", "trade 1 10 100", "bar 100 999000",
      "order 2 4 3", "order 2 1 3", "trade 2 11.5 100", "bar 0 1000150"]),
    # neither price reached: the order stays watched
    (5, [10.0, 10.2, 10.8],
     ["order 1 4 1", "order 1 1 1", "trade 1 10 100", "bar 100 999000", "bar 100 999000", "bar 100 999000"]),
])
def test_a_jit_strategy_reads_getters_while_its_algorithm_order_closes(algo, closes, steps):
    engine = run(ALGO_ON_BAR.replace("ALGO", str(algo)), closes)
    assert log_of(engine) == steps
    details = BT["getTradeDetails"](engine).to_pandas()
    assert details["orderStatus"].tolist() == [1] * (2 if len(steps) > 6 or algo == 6 else 1)
    BT["dropBacktestEngine"](engine)


def test_an_algorithm_order_in_jit_mode_through_the_simulator():
    engine = run(ALGO_ON_BAR.replace("ALGO", "5"), [10.0, 10.5, 11.0, 11.0], matchingMode=m.Int(1))
    fills = BT["getTradeDetails"](engine).to_pandas().query("orderStatus == 1")
    assert fills[["orderId", "direction", "tradeQty"]].values.tolist() == [[1, 1, 100], [2, 3, 100]]
    assert fills["tradePrice"].tolist() == pytest.approx([10.0, 10.99])
    assert log_of(engine)[-1] == "bar 0 1000099"
    BT["dropBacktestEngine"](engine)


def test_getter_calls_in_jit_mode_go_through_the_native_entries():
    # Through the native entry a symbol cell of any kind is read as text and no symbol gives the
    # table of all positions; the interpreted getter would refuse the INT symbol.
    on_bar = """def (mutable ctx, msg, ind) {
        t = msg["600000.XSHG"].tradeTime
        if (date(t) == 2024.01.02) {
            submitOrder(ctx.engine, ("600000.XSHG", t, 5, 10.0, 100, 1))
            submitOrder(ctx.engine, ("600036.XSHG", t, 5, 15.0, 300, 1))
        }
        p = getPosition(ctx.engine, 600000)
        first = p.symbol + " " + string(p.longPosition)
        all = getPosition(ctx.engine)
        f = BacktestPlugin::getPosition
        other = f(ctx.engine, "600036.XSHG")
        // one instance answers every symbol: p now holds the later one
        ctx.log.append!(first + " " + string(size(all)) + " " + string(sum(all.longPosition)) + " " +
                        p.symbol + " " + string(other.longPosition))
    }"""
    frame = pd.concat([daily([10.0, 10.0]), daily([15.0, 15.0]).assign(symbol="600036.XSHG")])
    frame = frame.sort_values("tradeTime", kind="stable").reset_index(drop=True)
    engine = BT["createBacktester"](next(_names), config(), {"onBar": m.FunctionDef(on_bar)}, True)
    BT["appendQuotationMsg"](engine, frame)
    BT["appendEndMarker"](engine)
    assert log_of(engine) == ["600000 0 2 400 600036.XSHG 300"] * 2
    BT["dropBacktestEngine"](engine)


def test_outside_jit_mode_the_getters_answer_tables_and_dictionaries():
    # The native entries are host functions too: their arguments travel as cells.
    on_bar = """def (mutable ctx, msg, ind) {
        submitOrder(ctx["engine"], ("600000.XSHG", msg["600000.XSHG"]["tradeTime"], 5, 10.0, 100, 1))
        p = getPosition(ctx["engine"], "600000.XSHG")
        q = getStockTotalPortfolios(ctx["engine"])
        j = BacktestPlugin::jitGetPosition(ctx["engine"], "600000.XSHG")
        ctx["log"].append!(typestr(p) + " " + typestr(q) + " " + string(q.cash[0]) + " " +
                           string(j.longPosition) + " " + typestr(jitGetStockTotalPortfolios(ctx["engine"])))
    }"""
    engine = BT["createBacktester"](next(_names), config(), {"onBar": m.FunctionDef(on_bar)}, False)
    BT["appendQuotationMsg"](engine, daily([10.0]))
    BT["appendEndMarker"](engine)
    assert '"DICTIONARY TABLE 999000 100 TABLE"' in str(BT["getContextDict"](engine))
    BT["dropBacktestEngine"](engine)


# ---------------------------------------------------------------- open orders and securities-credit getters

OPEN_ORDER_FIELDS = ["orderId", "timestamp", "symbol", "price", "totalQty", "openQty", "direction", "label"]


def minute_bars(closes):
    frame = daily(closes)
    frame["tradeTime"] = (pd.Timestamp("2024-01-02 09:31") + pd.to_timedelta(np.arange(len(closes)), unit="min")
                          ).to_numpy().astype("datetime64[ms]")
    return frame


@pytest.mark.parametrize("args", ['', ', "600000.XSHG"', ', "000001.XSHE"', ', "", [2]', ', "", [], "far"'],
                         ids=["all", "symbol", "other-symbol", "ids", "label"])
def test_a_compiled_strategy_reads_open_orders_as_instances_of_the_table_rows(args):
    """Two resting buys a bar (one labelled "far"); the instances a compiled strategy gets hold what the
    interpreted strategy's table rows hold."""
    fields = " + \" \" + ".join(f"string(o.{f})" for f in OPEN_ORDER_FIELDS)
    body = """def (mutable ctx, msg, ind) {{
        t = msg["600000.XSHG"]{time}
        submitOrder(ctx{engine}, ("600000.XSHG", t, 5, 9.0, 100, 1))
        submitOrder(ctx{engine}, ("600000.XSHG", t, 5, 8.0, 200, 1), "far")
        found = backtestGetOpenOrders(ctx{engine}{args})
        {loop}
    }}"""
    jit_loop = f'ctx.log.append!(typestr(found)); for (o in found) ctx.log.append!({fields})'
    plain_loop = ('ctx["log"].append!("ANY VECTOR"); for (i in 0:size(found)) { o = found[i]; '
                  f'ctx["log"].append!({fields}) }}')
    logs = []
    for jit in (True, False):
        on_bar = body.format(time=".tradeTime" if jit else '["tradeTime"]', engine=".engine" if jit else '["engine"]',
                             args=args, loop=jit_loop if jit else plain_loop.replace("ctx.", "ctx"))
        if not jit:
            on_bar = on_bar.replace("ctx.log", 'ctx["log"]')
        engine = BT["createBacktester"](next(_names), config(dataType=m.Int(3), matchingMode=m.Int(1)),
                                        {"onBar": m.FunctionDef(on_bar)}, jit)
        BT["appendQuotationMsg"](engine, minute_bars([10.0, 10.0, 10.0]))
        logs.append(log_of(engine) if jit else
                    re.search(r"log->\[(.*)\]", str(BT["getContextDict"](engine))).group(1).replace('"', "")
                    .split(",")[1:])
        BT["dropBacktestEngine"](engine)
    assert logs[0] == logs[1]
    expected_rows = {"all": 4 + 2, "symbol": 6, "other-symbol": 0, "ids": 2, "label": 3}
    key = {'': "all", ', "600000.XSHG"': "symbol", ', "000001.XSHE"': "other-symbol", ', "", [2]': "ids",
           ', "", [], "far"': "label"}[args]
    assert len([line for line in logs[0] if line != "ANY VECTOR"]) == expected_rows[key]


def credit_run(body, jit):
    """A securities-credit engine (matching mode 3, day bars) whose first onBar buys 100 with own funds and
    200 on margin, then runs `body`, which appends to the log; the log."""
    import test_backtest_margin as tm
    on_bar = """def (mutable ctx, msg, ind) {
        e = ctx.engine
        t = msg["600000.XSHG"].tradeTime
        if (date(t) == 2024.03.01) {
            submitOrder(e, ("600000.XSHG", t, 5, 10.0, 100, 1))
            submitOrder(e, ("600000.XSHG", t, 5, 10.0, 200, 3))
        }
        BODY
    }""".replace("BODY", body)
    if not jit:
        on_bar = (on_bar.replace("ctx.engine", 'ctx["engine"]').replace("ctx.log", 'ctx["log"]')
                  .replace('msg["600000.XSHG"].tradeTime', 'msg["600000.XSHG"]["tradeTime"]'))
    engine = BT["createBacktester"](next(_names), tm.config(context={"log": [""]}), {"onBar": m.FunctionDef(on_bar)},
                                    jit, tm.reference())
    try:
        BT["appendQuotationMsg"](engine, tm.bars([(SYM, "2024-03-01", 10.0), (SYM, "2024-03-04", 10.5)]))
        BT["appendEndMarker"](engine)
        text = str(BT["getContextDict"](engine))
        return re.search(r"log(?:: |->)\[(.*)\]", text).group(1).replace('"', "").split(",")[1:]
    finally:
        BT["dropBacktestEngine"](engine)


PORTFOLIO_FIELDS = ["tradeDate", "lineOfCredit", "availableCash", "marginDebt", "totalMarketValue", "totalEquity",
                    "netValue"]


def test_a_compiled_securities_credit_strategy_reads_its_portfolio_row_as_an_instance():
    fields = " + \" \" + ".join(f"string(p.{f})" for f in PORTFOLIO_FIELDS)
    plain = " + \" \" + ".join(f'string(p["{f}"][0])' for f in PORTFOLIO_FIELDS)
    jit = credit_run(f"p = getTotalPortfolios(e); ctx.log.append!(typestr(p) + \" \" + {fields})", True)
    interpreted = credit_run(f"p = getTotalPortfolios(e); ctx.log.append!(\"OBJECT \" + {plain})", False)
    assert jit == interpreted and len(jit) == 2


# (the one-symbol and two-symbol lists are in test_backtest_margin.py)
@pytest.mark.parametrize("getter", ["getMarginSecuPosition", "getMarginTradingPosition", "getSecuLendingPosition"])
def test_a_compiled_securities_credit_strategy_must_name_a_symbol(getter):
    with pytest.raises(Exception, match=re.escape(
            f"[PLUGIN::BACKTEST]the size of symbolList in {getter} must be 1 in JIT mode.")):
        credit_run(f"p = {getter}(e)", True)
