"""The plugin functions one engine kind serves, called on an engine of every kind: the kinds that
serve one answer it (or refuse it with their own text), every other kind refuses it with the
function's text; initial positions and algorithm order types by kind."""
import math
import os
import re
import subprocess
import sys
import textwrap

import pandas as pd
import pytest

import _ziraduzuz as m
import crypto_backtest_helpers as crypto
import test_backtest_bond as bond
import test_backtest_day_end_rows as dayend
import test_backtest_futures as futures
import test_backtest_margin as margin
import test_backtest_multi as multi
import test_backtest_option as option
import test_backtest_stock as stock
import test_backtest_stock_tick as tick
from backtest_helpers import BT, BacktestRun, assert_refused_leaving_no_engine, engine_namer, engine_names, py

P = "[PLUGIN::BACKTEST] "
KINDS = {"stock": stock.Run, "margin": margin.Run, "futures": futures.Run, "option": option.Run, "bond": bond.Run,
         "multi": lambda: multi.Run(ref=multi.futures_reference()), "crypto": crypto.CryptoRun}


@pytest.fixture(scope="module")
def engines():
    m.pn_init([])
    made = {kind: run() for kind, run in KINDS.items()}
    yield made
    for run in made.values():
        run.drop()


def one_column():
    return m.Table.from_pandas(pd.DataFrame({"a": [1]}))


def bare_run(kind, callbacks, **cfg):
    """An engine of the kind with the kind's configuration and reference and only the given callbacks
    (and an onBar that does nothing)."""
    base = {"stock": stock.Run, "futures": futures.Run, "option": option.Run, "margin": margin.Run,
            "bond": bond.Run}[kind]
    run = type(f"{kind}_bare", (BacktestRun,), {"config": base.config, "names": base.names,
                                                "reference": base.reference,
                                                "default_callbacks": {"onBar": lambda ctx, msg, ind: None}})
    return run(callbacks, **cfg)


# A trend is two series for one metric column: no data can make it one, so it is refused before any.
@pytest.mark.parametrize("batch", [False, True], ids=["stream", "batch"])
@pytest.mark.parametrize("kind", ["stock", "futures", "option", "margin", "bond"])
@pytest.mark.parametrize("metric", ["linearTimeTrend(close, 3)", "linearTimeTrend(close, 3) + 1"])
def test_a_metric_of_several_series_is_refused_when_the_engine_is_made(kind, batch, metric):
    def initialize(ctx):
        BT["subscribeIndicator"](ctx["engine"], "kline", {"ma": m.Session().exec("<mavg(close, 3)>"),
                                                          "trend": m.Session().exec(f"<{metric}>")})

    opts = dict(enableIndicatorOptimize=True) if batch else {}
    assert_refused_leaving_no_engine(lambda: bare_run(kind, {"initialize": initialize}, **opts),
                                     "Unsupported metric for the reactive state engine: " + metric)
    # The same subscription without the trend makes an engine.
    bare_run(kind, {"initialize": lambda ctx: BT["subscribeIndicator"](
        ctx["engine"], "kline", {"ma": m.Session().exec("<mavg(close, 3)>")})}, **opts).drop()


# The accounts' engines: (how to make one with an initialize, the kind, the column, the account argument).
ACCOUNT_SUBSCRIPTIONS = {
    "multi": (lambda init: multi.Run({"initialize": init}, ref=multi.futures_reference()), "kline", "close", "stock"),
    "crypto": (lambda init: crypto.CryptoRun(callbacks={"initialize": init}), "snapshot", "lastPrice", "spot"),
}


@pytest.mark.parametrize("kind", list(ACCOUNT_SUBSCRIPTIONS))
def test_a_metric_of_several_series_is_refused_when_an_account_engine_is_made(kind):
    make, market, column, account = ACCOUNT_SUBSCRIPTIONS[kind]

    def subscriber(*metrics):
        return lambda ctx: BT["subscribeIndicator"](
            ctx["engine"], market, {f"m{i}": m.Session().exec(f"<{x}>") for i, x in enumerate(metrics)}, account)

    metric = f"linearTimeTrend({column}, 3)"
    assert_refused_leaving_no_engine(lambda: make(subscriber(f"mavg({column}, 3)", metric)),
                                     "Unsupported metric for the reactive state engine: " + metric)
    make(subscriber(f"mavg({column}, 3)")).drop()


REFERENCE_REFUSAL = "Only securityCreditAccount or futures backtest engine support setSecurityReference interface."
# (function, its arguments after the engine, the kinds that serve it, every other kind's refusal)
GATED = [
    ("getStockTotalPortfolios", (), {"stock"}, "only stock engine support getStockTotalPortfolios"),
    ("getFuturesTotalPortfolios", (), {"futures"}, "only futures engine support getFuturesTotalPortfolios"),
    ("getOptionTotalPortfolios", (), {"option"}, "only option engine support getOptionTotalPortfolios"),
    ("getMarginSecuPosition", (), {"margin"}, "Only margin backtest support this interface."),
    ("getMarginTradingPosition", (), {"margin"}, "Only margin backtest support this interface."),
    ("getSecuLendingPosition", (), {"margin"}, "Only margin backtest support this interface."),
    ("updatePosition", ("X", 100), {"bond"}, "only bond backtest support updatePosition."),
    ("setSecurityReferenceData", (one_column(),), {"margin", "futures", "multi"}, REFERENCE_REFUSAL),
    ("setStockDividend", (one_column(),), {"stock", "margin"},
     "only support setStockDividend interface in stock and margin."),
]
HOST_ONLY = {"setStockDividend": m.FunctionDef("def (e, t) { setStockDividend(e, t) }")}


def answer(fn, engine, args):
    try:
        HOST_ONLY.get(fn, BT.get(fn))(engine, *args)
    except Exception as e:
        return str(e)
    return None


@pytest.mark.parametrize("kind", list(KINDS))
@pytest.mark.parametrize("fn, args, serving, refusal", GATED, ids=[g[0] for g in GATED])
def test_a_function_of_some_engine_kinds_is_refused_by_every_other_kind(engines, kind, fn, args, serving, refusal):
    got = answer(fn, engines[kind].engine, args)
    if kind in serving:
        assert got is None or refusal not in got, got
    else:
        assert got is not None and got.endswith(P + refusal), got


# What the serving kinds answer to a table they cannot take: their own checks, not the refusal.
OWN_CHECKS = [
    ("margin", (one_column(),), "Invalid security info: the num of margin trading table columns should be 10."),
    ("multi", (one_column(),), "Fail to get account argumnet, should be string scalar type."),
    ("multi", (one_column(), "stock"), "Only futures account support setSecurityReferenceData."),
]


@pytest.mark.parametrize("kind, args, message", OWN_CHECKS)
def test_security_reference_checks_of_the_kinds_that_take_one(engines, kind, args, message):
    got = answer("setSecurityReferenceData", engines[kind].engine, args)
    assert got is not None and got.endswith(P + message), got


# setPosition before the first feed: a zero quantity everywhere, a negative one where positions may be short.
SET_POSITIONS = [
    ("stock", stock.SYM, -5, "OrderQty in initial position should greater than zero."),
    ("bond", bond.SYM, -5, "OrderQty in initial position should greater than zero."),
    ("futures", futures.SYM, 0, "OrderQty in initial position can't equal to zero."),
    ("option", option.SYM, 0, "OrderQty in initial position can't equal to zero."),
    ("futures", futures.SYM, -5, None),
    ("option", option.SYM, -5, None),
    ("margin", margin.SYM, 5, "only support setPosition interface in stock, bond, futures, option and multi backtest."),
    ("crypto", "BTCUSDT", 5, "only support setPosition interface in stock, bond, futures, option and multi backtest."),
]


@pytest.mark.parametrize("kind, symbol, qty, message", SET_POSITIONS)
def test_initial_positions_by_engine_kind(engines, kind, symbol, qty, message):
    got = answer("setPosition", engines[kind].engine, (symbol, qty, 10.0))
    if message is None:
        assert got is None, got
    else:
        assert got is not None and got.endswith(P + message), got


# Accounts that take setPosition: (how to make the engine, symbol, a normal price, the arguments after the
# last price: the account of a multi-asset engine). The multi-asset accounts hand the call to their own engines.
SEPARATE_CASH = {"stock": 1e6, "futures": 1e6, "option": 1e6}


def holding(run, symbol, price):
    """The run holding a long position of the symbol already: the new price must not value it."""
    run.call("setPosition", symbol, 10, price)
    return run


SETTERS = {
    "stock": (stock.Run, stock.SYM, 10.0, ()),
    "bond": (bond.Run, bond.SYM, 100.0, ()),
    "futures": (futures.Run, futures.SYM, 100.0, ()),
    "futures, no margin": (lambda: futures.Run(ref=futures.reference(marginRatio=0.0)), futures.SYM, 100.0, ()),
    "futures, one held": (lambda: holding(futures.Run(), futures.SYM, 100.0), futures.SYM, 100.0, ()),
    "option": (option.Run, option.SYM, 0.05, ()),
    "multi stock": (lambda: multi.Run(ref=multi.mixed_reference(), cash=SEPARATE_CASH), multi.STOCK, 10.0, ("stock",)),
    "multi futures": (lambda: multi.Run(ref=multi.mixed_reference(), cash=SEPARATE_CASH), multi.FUT, 3500.0,
                      ("futures",)),
    "multi option": (lambda: multi.Run(ref=multi.mixed_reference(), cash=SEPARATE_CASH), multi.CALL, 50.0,
                     ("option",)),
}
SHORTS = {"futures", "futures, no margin", "futures, one held", "option", "multi futures", "multi option"}
# (order price, last price); None is the account's normal price. A last price alone past the double range
# would value the position at it.
OUT_OF_RANGE = [(1e200, 1e200), (1e308, 1e308), (float("inf"),) * 2, (float("nan"),) * 2, (None, 1e308)]
# What costs nothing at 1e200 is left out there: a contract without margin, and a written option, whose
# margin needs the underlying price that only the first feed brings; what they book, the fee, stays a number.
FREE = {("futures, no margin", 1), ("futures, no margin", -1), ("option", -1), ("multi option", -1)}
ABSURD = [pytest.param(kind, price, side, id=f"{kind}-{price[0]}-{price[1]}-{'long' if side > 0 else 'short'}")
          for kind in SETTERS for price in OUT_OF_RANGE for side in (1, -1)
          if (side > 0 or kind in SHORTS) and not (price[0] == 1e200 and (kind, side) in FREE)]


def available(run, extra):
    return py(run.call("getAvailableCash", *extra))


@pytest.mark.parametrize("kind, prices, side", ABSURD)
def test_a_position_set_at_a_price_no_account_can_hold_is_refused_and_changes_nothing(kind, prices, side):
    make, symbol, normal, extra = SETTERS[kind]
    price, last = prices
    run = make()
    cash = available(run, extra)
    got = answer("setPosition", run.engine, (symbol, 10 * side, normal if price is None else price, last, *extra))
    if math.isfinite(last):
        assert got is not None and got.endswith(f"Insufficient available cash to setPosition. (Available cash: "
                                                f"{cash:f})"), got
    else:
        # The argument reader makes an infinite or missing double a null one.
        assert got is not None and got.endswith(P + "OrderPrice in initial position should greater than zero."), got
    assert available(run, extra) == cash
    # Nothing was left behind: a normal position books and is valued at its own price.
    run.call("setPosition", symbol, 1, normal, normal, *extra)
    after = available(run, extra)
    assert math.isfinite(after) and after < cash
    assert py(run.call("getLastestPrices", symbol, *extra)[symbol]) == normal
    run.drop()


# Output dictionaries whose entries are neither null nor a table: the entry reported is the first in the
# order the entries are checked (the bar tables' other names after every output name but the snapshot bars).
BAD_OUTPUTS = [
    ({"position": [1, 2]}, "position"),
    ({"kline": 1}, "kline"),
    ({"snapshot_kline": 1}, "snapshot_kline"),
    ({"trade": 1, "ohlc": 1}, "trade"),
    ({"ohlc": 1, "secuPosition": 1}, "ohlc"),
    ({"secuLendingPosition": 1, "kline": 1}, "secuLendingPosition"),
    ({"kline": 1, "snapshot_ohlc": 1}, "kline"),
    ({"snapshot_ohlc": 1, "snapshot_kline": one_column()}, "snapshot_ohlc"),
    ({"ohlc": one_column(), "kline": 1, "snapshot_kline": 1}, "snapshot_kline"),
]
# Where an engine has several accounts, the dictionary of one of them.
OUTPUT_ACCOUNT = {"multi": "futures", "crypto": "spot"}


@pytest.mark.parametrize("kind", list(KINDS))
@pytest.mark.parametrize("outputs, key", BAD_OUTPUTS, ids=[k for _, k in BAD_OUTPUTS])
def test_an_output_entry_that_is_no_table_is_refused_in_the_order_the_entries_are_checked(engines, kind, outputs,
                                                                                         key):
    outputs = {**outputs, "unread": "text"}
    if kind in OUTPUT_ACCOUNT:
        outputs = {OUTPUT_ACCOUNT[kind]: outputs}
    with pytest.raises(Exception, match=re.escape(f"{P}{key} must be a Table for setTradingOutput")):
        engines[kind].call("setRealTimeOutputTable", outputs)


# Configuration checks of every engine kind in one order: enableIndicatorOptimize (its type, data type 0,
# backtest mode, exchange bonds), then the snapshot keys, then the bond and margin refusal of bars built
# from snapshots; the first violation is the one reported.
SNAPSHOTS = dict(dataType=m.Int(1), matchingMode=m.Int(1))
CFETS_SNAPSHOTS = dict(dataType=m.Int(2), matchingMode=m.Int(1))
XSHG_SNAPSHOTS = dict(CFETS_SNAPSHOTS, strategyGroup="XSHGBond")
MINUTE = m.Int(60000)
NO_FREQUENCY = "Can not set frequency when callbackForSnapshot is zero."
NEEDS_FREQUENCY = "Must set frequency when callbackForSnapshot is not zero."
BAD_CALLBACK = "Invalid callbackForSnapshot value, should be 0, 1, 2."
NOT_INT = "Invalid config: callbackForSnapshot should be a int scalar."
NOT_BOOL = "Invalid config: enableIndicatorOptimize should be a bool scalar."
BOND_AND_MARGIN = "Bond and margin backtest don't support callbackForSnapshot value 1 and 2 yet."
QUEUE_IN_MODE_3 = "Invalid config: config outputQueuePosition can't be true when matching mode is 3."
MODE_3_QUEUE = dict(matchingMode=m.Int(3), outputQueuePosition=m.Int(1))
CONFIG_ORDER = [
    ("margin", dict(SNAPSHOTS, callbackForSnapshot=m.Int(0), frequency=MINUTE), NO_FREQUENCY),
    ("bond", dict(CFETS_SNAPSHOTS, callbackForSnapshot=m.Int(0), frequency=MINUTE), NO_FREQUENCY),
    ("bond", dict(XSHG_SNAPSHOTS, callbackForSnapshot=m.Int(0), frequency=MINUTE), NO_FREQUENCY),
    ("bond", dict(XSHG_SNAPSHOTS, callbackForSnapshot=m.Int(3), frequency=MINUTE), BAD_CALLBACK),
    ("margin", dict(SNAPSHOTS, callbackForSnapshot=m.Int(1)), NEEDS_FREQUENCY),
    ("bond", dict(CFETS_SNAPSHOTS, callbackForSnapshot=m.Int(2)), NEEDS_FREQUENCY),
    ("margin", dict(SNAPSHOTS, callbackForSnapshot=m.Int(5), frequency=MINUTE), BAD_CALLBACK),
    ("margin", dict(SNAPSHOTS, callbackForSnapshot=1, frequency=MINUTE), NOT_INT),
    ("margin", dict(SNAPSHOTS, callbackForSnapshot=m.Int(2), frequency=MINUTE), BOND_AND_MARGIN),
    ("bond", dict(CFETS_SNAPSHOTS, callbackForSnapshot=m.Int(1), frequency=MINUTE), BOND_AND_MARGIN),
    ("stock", dict(dataType=m.Int(0), matchingMode=m.Int(1), enableIndicatorOptimize=True, isBacktestMode=False),
     "Can't enable indicator optimize in data type 0."),
    ("futures", dict(SNAPSHOTS, enableIndicatorOptimize=m.Int(1), callbackForSnapshot=m.Int(5)), NOT_BOOL),
    ("option", dict(SNAPSHOTS, enableIndicatorOptimize=m.Int(1), callbackForSnapshot=m.Int(5)), NOT_BOOL),
    ("stock", dict(SNAPSHOTS, enableIndicatorOptimize=True, isBacktestMode=False, frequency=MINUTE),
     "Can't enable indicator optimize when isBacktestMode is false."),
    ("margin", dict(SNAPSHOTS, enableIndicatorOptimize=True, isBacktestMode=False, callbackForSnapshot=m.Int(1)),
     "Can't enable indicator optimize when isBacktestMode is false."),
    ("bond", dict(XSHG_SNAPSHOTS, enableIndicatorOptimize=True, callbackForSnapshot=m.Int(3)),
     "Can't enable indicator optimize in cffex bond backtest."),
    # matching mode 3 refuses queue positions after the optimisation checks, before the snapshot keys and
    # before an engine's own refusals of queue positions
    ("futures", dict(SNAPSHOTS, enableIndicatorOptimize=m.Int(1), **MODE_3_QUEUE), NOT_BOOL),
    ("futures", dict(SNAPSHOTS, **MODE_3_QUEUE), QUEUE_IN_MODE_3),
    ("option", dict(dataType=m.Int(3), **MODE_3_QUEUE), QUEUE_IN_MODE_3),
    ("margin", dict(SNAPSHOTS, **MODE_3_QUEUE, callbackForSnapshot=m.Int(7)), QUEUE_IN_MODE_3),
    ("margin", dict(dataType=m.Int(3), **MODE_3_QUEUE), QUEUE_IN_MODE_3),
]


@pytest.mark.parametrize("kind, over, message", CONFIG_ORDER)
def test_configuration_checks_run_in_one_order_on_every_engine_kind(engines, kind, over, message):
    before = engine_names()
    with pytest.raises(Exception, match=re.escape(P + message)):
        KINDS[kind](**over)
    assert engine_names() == before


@pytest.mark.parametrize("kind", ["stock", "margin", "bond"])
def test_bar_data_engines_leave_the_snapshot_keys_unread(engines, kind):
    run = KINDS[kind](callbackForSnapshot=m.Int(1), frequency=MINUTE)
    run.drop()


# An algorithm order type on an engine configured without enableAlgoOrder: the kinds that take the
# type ask for the configuration, the others refuse the type (the crypto owner takes another form).
NEEDS_CONFIG = "Invalid config: need set enableAlgoOrder to enable order type other than 0."
STOP_REFUSED = "Option backtest only support type 8 and 9 algorithm order."
QUOTE_REFUSED = "Only futures and option backtest support algorithm type 8 and 9."
ALGO_ANSWERS = {
    "stock": {5: NEEDS_CONFIG, 6: NEEDS_CONFIG, 8: QUOTE_REFUSED, 9: QUOTE_REFUSED},
    "futures": {5: NEEDS_CONFIG, 6: NEEDS_CONFIG, 8: NEEDS_CONFIG, 9: NEEDS_CONFIG},
    "option": {5: STOP_REFUSED, 6: STOP_REFUSED, 8: NEEDS_CONFIG, 9: NEEDS_CONFIG},
    **{kind: dict.fromkeys((5, 6, 8, 9), f"Algorithm order type only support 0 in {kind} backtest.")
       for kind in ("margin", "bond", "multi")},
}


@pytest.mark.parametrize("kind", list(ALGO_ANSWERS))
@pytest.mark.parametrize("algo_type", [5, 6, 8, 9])
def test_algorithm_order_types_by_engine_kind(engines, kind, algo_type):
    order = ("X", pd.Timestamp("2024-01-02 10:00"), m.Int(5), 10.0, 100, m.Int(1))
    got = answer("submitOrder", engines[kind].engine, (order, "", m.Int(algo_type)))
    assert got is not None and got.endswith(P + ALGO_ANSWERS[kind][algo_type]), got


# A strategy feeding its own engine from a quotation callback: (how to make the engine around `on_quote`, the
# tables of two feeds as (first, second)). The bond case publishes two symbols' snapshots in one step.
def stock_feeds():
    return (m.Table.from_pandas(stock.daily([10.0, 10.1])),
            m.Table.from_pandas(stock.daily([10.2], start="2024-01-05")))


def bond_feeds():
    return (bond.xshg([bond.offer("10:00:00", bid=100.1, ask=100.5),
                       bond.offer("10:00:00", bid=99.0, ask=101.0, symbol="019548.SH"),
                       bond.offer("10:01:00", bid=100.2, ask=100.5), bond.offer("10:02:00", bid=100.3, ask=100.5)]),
            bond.xshg([bond.offer("10:03:00", bid=99.5, ask=100.5), bond.offer("10:04:00", bid=99.6, ask=100.6)]))


def multi_feeds():
    return ({"stock": multi.stock_bars([(multi.STOCK, "2024-04-01 09:31", 10.0), (multi.STOCK, "2024-04-01 09:33", 10.1)]),
             "futures": multi.futures_bars([(multi.FUT, "2024-04-01 09:32", 3500.0)])},
            {"futures": multi.futures_bars([(multi.FUT, "2024-04-02 09:31", 3502.0)])})


def crypto_feeds():
    return (crypto.snapshots(crypto.snapshot("2024-01-02 09:30:00"), crypto.snapshot("2024-01-02 09:30:03", last=101)),
            crypto.snapshots(crypto.snapshot("2024-01-02 09:30:06", last=102)))


SELF_FEEDS = {
    "stock": (lambda on_quote: stock.Run({"onBar": on_quote}), stock_feeds),
    "bond": (lambda on_quote: bond.xshg_run(onSnapshot=on_quote), bond_feeds),
    "multi": (lambda on_quote: multi.Run({"onBar": on_quote}, ref=multi.futures_reference(),
                                         multiAssetQuoteUnifiedInput=False), multi_feeds),
    "crypto": (lambda on_quote: crypto.CryptoRun(callbacks={"onSnapshot": on_quote}), crypto_feeds),
}


@pytest.mark.parametrize("kind", list(SELF_FEEDS))
def test_a_feed_from_a_callback_of_the_engines_own_feed_is_refused(kind):
    """The walk under way keeps its rows and its state: the inner feed is refused at once, the outer one ends
    normally, and the same table fed afterwards from outside is taken."""
    make, feeds = SELF_FEEDS[kind]
    first, second = feeds()
    refusals = []

    def on_quote(ctx, msg, ind):
        try:
            BT["appendQuotationMsg"](ctx["engine"], second)
        except Exception as e:
            refusals.append(str(e))

    run = make(on_quote)
    run.feed(first)
    assert refusals and set(refusals) == {P + "Can't appendQuotationMsg during appendQuotationMsg."}
    run.feed(second)
    run.end()
    run.drop()


def tick_engine(name):
    return BT["createBacktester"](name, tick.config(), {k: m.FunctionDef(v) for k, v in tick.Run.default_callbacks.items()},
                                  False)


def tick_feed():
    return tick.frame([tick.entrust(tick.SH, "2024-01-02 09:30:00.000", 10.0, 100, 1, 1),
                       tick.entrust(tick.SZ, "2024-01-02 09:30:01.000", 20.0, 200, 1, 2)])


def crypto_engine(name):
    return BT["createBacktester"](name, crypto.config(), {"onSnapshot": m.FunctionDef(lambda ctx, msg, ind: None)},
                                  False, crypto.reference())


# kind: (how many simulator engines it runs, make(name), its first feed)
SIMULATOR_OWNERS = {
    "stock tick": (2, tick_engine, tick_feed),
    "crypto": (3, crypto_engine, lambda: crypto_feeds()[0]),
}


def owned_simulators(name):
    return sorted(n for n, _, _ in m.MatchingEngineSimulator.list() if n.startswith(name + "_"))


@pytest.mark.parametrize("kind, gone", [(k, i) for k, (n, _, _) in SIMULATOR_OWNERS.items() for i in range(n)])
def test_an_engine_one_of_whose_simulator_engines_was_dropped_by_name_still_stops_the_others(kind, gone):
    """The drop reports the engine that was gone, stops the others all the same and frees the name."""
    count, make, feed = SIMULATOR_OWNERS[kind]
    name = f"sim_owner_{kind.replace(' ', '_')}_{gone}"
    engine = make(name)
    BT["appendQuotationMsg"](engine, feed())
    owned = owned_simulators(name)
    assert len(owned) == count
    m.MatchingEngineSimulator.get(owned[gone]).drop()
    message = f"{P}Fail to uninitialize backtest engine {name}, must pass a engine to stopMatchEngine"
    with pytest.raises(Exception, match=re.escape(message)):
        BT["dropBacktestEngine"](engine)
    assert owned_simulators(name) == []
    assert name not in engine_names()
    again = make(name)
    BT["appendQuotationMsg"](again, feed())
    BT["appendEndMarker"](again)
    assert len(owned_simulators(name)) == count
    BT["dropBacktestEngine"](again)
    assert owned_simulators(name) == []


# A strategy whose onOrder drops, by its name, the simulator engine that is delivering that very
# order; runs in a child interpreter so that a crash shows as its exit status.
DROP_FROM_ON_ORDER = """
import sys
sys.path.insert(0, {tests!r})
import pandas as pd
import _ziraduzuz as m
from backtest_helpers import BT
import test_backtest_engine_kinds as kinds
import test_backtest_multi as multi
import test_backtest_stock_tick as tick
m.pn_init([])
kind, account = {kind!r}, {account!r}
name = "drop_from_on_order"
calls = []

def drop_own_simulator(ctx, order):
    calls.append(1)
    if len(calls) == 1:
        owned = [n for n in kinds.owned_simulators(name) if account in n]
        m.MatchingEngineSimulator.get(owned[0]).drop()

if kind == "multi":
    symbol, price, qty = (multi.STOCK, 10.0, 100) if account == "stock" else (multi.FUT, 3500.0, 1)
    sent = []

    def on_bar(ctx, msg, ind):
        if not sent and symbol in str(msg):
            sent.append(BT["submitOrder"](ctx["engine"], multi.order(symbol, "2024-04-01 09:32", price, qty, 1), "x"))
    engine = BT["createBacktester"](name, multi.config(multiAssetQuoteUnifiedInput=False),
                                    {{"onBar": m.FunctionDef(on_bar), "onOrder": m.FunctionDef(drop_own_simulator)}},
                                    False, multi.futures_reference())
    feeds = kinds.multi_feeds()
else:
    def on_tick(ctx, msg, ind):
        if not calls:
            BT["submitOrder"](ctx["engine"], tick.order(tick.SH, pd.Timestamp("2024-01-02 09:30:00.050"), 10.0, 100, 1), "x")
    engine = BT["createBacktester"](name, tick.config(),
                                    {{"onTick": m.FunctionDef(on_tick), "onSnapshot": m.FunctionDef(lambda ctx, msg, ind: None),
                                     "onOrder": m.FunctionDef(drop_own_simulator)}}, False)
    feeds = [tick.frame([tick.entrust(tick.SH, "2024-01-02 09:30:00.000", 10.0, 100, 2, 1),
                         tick.entrust(tick.SH, "2024-01-02 09:30:00.100", 10.0, 100, 2, 2),
                         tick.trade(tick.SH, "2024-01-02 09:30:01.000", 10.0, 100, 5, 2),
                         tick.entrust(tick.SH, "2024-01-02 09:30:02.000", 9.9, 100, 2, 3)])]
try:
    for feed in feeds:
        BT["appendQuotationMsg"](engine, feed)
    BT["appendEndMarker"](engine)
    print("fed")
except Exception as e:
    print("feed refused:", e)
try:
    BT["dropBacktestEngine"](engine)
except Exception as e:
    print("drop refused:", e)
print("left:", kinds.owned_simulators(name))
"""


@pytest.mark.parametrize("kind, account", [("multi", "stock"), ("stock tick", "XSHG")])
def test_a_simulator_engine_dropped_from_the_onorder_it_delivers_ends_the_run_cleanly(child_env, kind, account):
    """The feed is refused with the simulator's text, the engine is dropped and nothing is left behind."""
    tests = os.path.dirname(os.path.abspath(__file__))
    body = DROP_FROM_ON_ORDER.format(tests=tests, kind=kind, account=account)
    r = subprocess.run([sys.executable, "-c", textwrap.dedent(body)], env=child_env, capture_output=True, text=True,
                       timeout=300)
    assert r.returncode == 0, r.stderr[-2000:]
    lines = r.stdout.splitlines()
    assert lines[0].startswith("feed refused: must pass a engine to ")
    assert lines[1].startswith(f"drop refused: {P}Fail to uninitialize backtest engine drop_from_on_order, must pass a "
                               "engine to stopMatchEngine")
    assert lines[-1] == "left: []"


RESULT_TABLES = ["position", "dailyPosition", "totalPortfolios", "dailyTotalPortfolios", "tradeDetails"]


class MarginRun(BacktestRun):
    config = staticmethod(margin.config)
    names = engine_namer("bt_kinds_margin")
    reference = staticmethod(margin.reference)


@pytest.mark.parametrize("kind", ["stock", "margin", "futures", "option", "bond"])
def test_the_result_tables_are_checked_before_the_indicator_tables(kind):
    metric = m.Session().exec("<cumcount(symbol)>")
    make = MarginRun if kind == "margin" else KINDS[kind]
    run = make({"initialize": lambda ctx: BT["subscribeIndicator"](ctx["engine"], "kline", {"n": metric}),
                "onBar": lambda ctx, msg, ind: None})
    # A securities credit account takes a position table of any layout.
    keys = RESULT_TABLES[1:] if kind == "margin" else RESULT_TABLES
    try:
        for key in keys:
            with pytest.raises(Exception, match=re.escape(f"{P}wrong table structure for {key}")):
                run.call("setRealTimeOutputTable", {"kline": one_column(), key: one_column()})
        # Alone, the indicator table of the wrong layout is the one named.
        with pytest.raises(Exception, match=re.escape(f"{P}wrong table structure for kline")):
            run.call("setRealTimeOutputTable", {"kline": one_column()})
    finally:
        run.drop()


# ---- a handle finds only its own engine

NO_ENGINE = "[PLUGIN::BACKTEST] There is currently no engine named R_stale."


def fed_engine(kind, name):
    """An engine of the kind named name, fed one step of market data: its results are there to lose."""
    if kind == "stock":
        engine = BT["createBacktester"](name, stock.config(), {"onBar": m.FunctionDef(lambda ctx, msg, ind: None)},
                                        False)
        BT["appendQuotationMsg"](engine, stock.daily([10.0]))
    else:
        engine = BT["createBacktester"](name, crypto.config(),
                                        {"onSnapshot": m.FunctionDef(lambda ctx, msg, ind: None)}, False,
                                        crypto.reference())
        BT["appendQuotationMsg"](engine, crypto.snapshots(crypto.snapshot("2024-01-02 09:30:00")))
    return engine


@pytest.mark.parametrize("kind", ["stock", "crypto"])
@pytest.mark.parametrize("renewed", [True, False], ids=["a new engine of its name", "no engine of its name"])
def test_a_stale_handle_drops_nothing(kind, renewed):
    stale = fed_engine(kind, "R_stale")
    BT["dropBacktestEngine"](stale)
    live = fed_engine(kind, "R_stale") if renewed else None
    before = engine_names()
    cash = BT["getAvailableCash"](live) if renewed else None
    with pytest.raises(RuntimeError, match="^" + re.escape(NO_ENGINE) + "$"):
        BT["dropBacktestEngine"](stale)
    assert engine_names() == before
    if renewed:
        # The new engine is untouched: its getters answer as before and it takes more data.
        assert py(BT["getAvailableCash"](live)) == py(cash)
        BT["appendEndMarker"](live)
        # Dropping by name still drops the engine of that name.
        BT["dropBacktestEngine"]("R_stale")
    assert "R_stale" not in engine_names()


# ---- an engine's own result tables are never real-time tables

def own_table_refusal(slot, account=None):
    named = slot if account is None else f"{slot} of account {account}"
    return f"{P}The table given for {named} is a result table of a backtest engine; give {named} a table of its own."


def noop1(ctx):
    return None


def noop2(ctx, x):
    return None


class Positional(BacktestRun):
    """An engine made positionally by createBacktestEngine, with the configuration, reference and engine
    names of `base`; callbacks not given do nothing (onBar and onSnapshot stay unset)."""
    ORDER = ["initialize", "beforeTrading", "onBar", "onSnapshot", "onOrder", "onTrade", "afterTrading", "finalize"]

    def __init__(self, base, callbacks=None, *, ref=None, **cfg):
        self.name = next(base.names)
        given = dict(callbacks or {})
        fns = []
        for key in self.ORDER:
            fn = given.get(key)
            if fn is None and key not in ("onBar", "onSnapshot"):
                fn = noop2 if key in ("onOrder", "onTrade") else noop1
            fns.append(None if fn is None else m.FunctionDef(fn))
        if ref is None and base.reference is not None:
            ref = base.reference()
        self.engine = BT["createBacktestEngine"](self.name, base.config(**cfg), ref, *fns)


class CryptoKind:
    config = staticmethod(crypto.config)
    reference = staticmethod(crypto.reference)
    names = engine_namer("bt_kinds_crypto")


class MultiKind:
    config = staticmethod(multi.config)
    reference = staticmethod(multi.futures_reference)
    names = engine_namer("bt_kinds_multi")


POSITIONAL = {"stock": lambda: Positional(stock.Run, {"onBar": noop3}),
              "margin": lambda: Positional(MarginRun, {"onBar": noop3}),
              "futures": lambda: Positional(futures.Run, {"onBar": noop3}),
              "option": lambda: Positional(option.Run, {"onBar": noop3}),
              "bond": lambda: Positional(bond.Run, {"onBar": noop3, "onSnapshot": noop3}),
              "multi": lambda: Positional(MultiKind, {"onBar": noop3}),
              "crypto": lambda: Positional(CryptoKind, {"onSnapshot": noop3})}


def noop3(ctx, msg, ind):
    return None


# Each getter that answers a table the engine keeps its results in, and the real-time slot of that layout.
OWN_GETTERS = [("getTradeDetails", (), "tradeDetails"), ("getDailyPosition", (), "dailyPosition"),
               ("getDailyTotalPortfolios", (), "dailyTotalPortfolios")]
OWN_BY_KIND = {"stock": OWN_GETTERS, "margin": OWN_GETTERS, "bond": OWN_GETTERS, "futures": OWN_GETTERS,
               "option": OWN_GETTERS,
               "multi": [("getDailyTotalPortfolios", ("strategy",), "dailyTotalPortfolios")],
               # the crypto accounts answer new tables
               "crypto": [],
               # with shared cash an account's daily rows are a table of the engine's own too
               "multi shared": [("getDailyTotalPortfolios", ("strategy",), "dailyTotalPortfolios"),
                                ("getDailyTotalPortfolios", ("stock",), "dailyTotalPortfolios"),
                                ("getDailyTotalPortfolios", ("futures",), "dailyTotalPortfolios")]}


@pytest.fixture(scope="module")
def shared_multi():
    run = multi.Run(ref=multi.futures_reference(), cash={"stock,futures": 2e6})
    yield run
    run.drop()


def own_tables(runs):
    """(kind, getter, slot, table) for every table a getter answers as the engine's own, of each run."""
    return [(kind, getter, slot, run.call(getter, *args))
            for kind, run in runs.items() for getter, args, slot in OWN_BY_KIND[kind]]


FORMS = ["createBacktester", "createBacktestEngine"]


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("kind", list(KINDS))
def test_no_live_engines_result_table_is_taken_as_a_real_time_table(engines, shared_multi, kind, form):
    """Every engine kind, made either way, refuses every result table of every live engine (its own among
    them) in the slot of its layout and in another, naming the slot."""
    target = engines[kind] if form == "createBacktester" else POSITIONAL[kind]()
    account = OUTPUT_ACCOUNT.get(kind)
    sources = own_tables(engines) + own_tables({kind: target}) + own_tables({"multi shared": shared_multi})
    assert {source for source, *_ in sources} == {k for k in KINDS if OWN_BY_KIND[k]} | {"multi shared"}
    try:
        for source, getter, slot, table in sources:
            for where in dict.fromkeys([slot, "tradeDetails", "totalPortfolios"]):
                outputs = {where: table}
                with pytest.raises(Exception, match=re.escape(own_table_refusal(where, account))):
                    target.call("setRealTimeOutputTable", {account: outputs} if account else outputs)
    finally:
        if form != "createBacktester":
            target.drop()


# A buy that fills at the first step of dayend's two days, by engine.
FILLED = {
    "stock": lambda t: (dayend.STOCK, pd.Timestamp(t), m.Int(5), 10.0, 100, m.Int(1)),
    "futures": lambda t: futures.order(t, 100.0, 2, 1, order_type=5),
    "option": lambda t: option.order(t, 0.05, 3, 1, order_type=5),
    "margin": lambda t: margin.order(10.0, 100, 1, time=t),
    "bond": lambda t: bond.bond_order(t, 1, 100.5, 1_000_000, channel="X_BOND"),
}
OWN_SLOTS = {"tradeDetails": "getTradeDetails", "dailyPosition": "getDailyPosition",
             "dailyTotalPortfolios": "getDailyTotalPortfolios"}


def empty_like(table):
    return m.Session().exec("select * from t where 1 == 0", {"t": table})


def filled_run(kind, form, before_feed=lambda run: None):
    """The engine of `kind` made by `form` over dayend's two days, with one buy filled on the first;
    before_feed(run) runs before the data. Gives the run, ended."""
    case = dayend.ENGINES[kind]
    first = case["days"][0][0]

    def on_quote(ctx, msg, ind):
        if pd.Timestamp(py(ctx["tradeTime"])) == pd.Timestamp(first):
            BT["submitOrder"](ctx["engine"], FILLED[kind](first), "fill")

    if form == "createBacktester":
        run = case["run"]({case["quote"]: on_quote}, **case["cfg"])
    else:
        run = Positional(case["run"], {case["quote"]: on_quote}, **case["cfg"])
    before_feed(run)
    times = [t for day in case["days"] for t in day]
    if kind == "bond" and form != "createBacktester":
        # a bond engine made positionally reads the older snapshot layout
        run.feed(bond.old_layout([(t, 100.0, 100.5) for t in times]))
    else:
        run.feed(case["data"](times))
    run.end()
    return run


def result_frames(run):
    return {slot: run.frame(getter) for slot, getter in OWN_SLOTS.items()}


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("kind", list(FILLED))
def test_a_result_table_bound_as_a_real_time_table_is_refused_and_binds_nothing(kind, form):
    alone = filled_run(kind, form)
    expected = result_frames(alone)
    assert len(expected["tradeDetails"]) > 0 and len(expected["dailyPosition"]) == len(expected["dailyTotalPortfolios"]) == 2
    others = {slot: alone.call(getter) for slot, getter in OWN_SLOTS.items()}
    seen = {}

    def bind(run):
        own = {slot: run.call(getter) for slot, getter in OWN_SLOTS.items()}
        seen["own"] = own
        seen["copies"] = {slot: empty_like(t) for slot, t in own.items()}
        run.call("setRealTimeOutputTable", seen["copies"])
        seen["witnesses"] = []
        # This engine's tables (each in its slot, the daily portfolios in totalPortfolios too, whose layout
        # is the same) and the other engine's: each call refused, with tables of its own beside it.
        cases = [(slot, own[slot]) for slot in own] + [("totalPortfolios", own["dailyTotalPortfolios"])]
        cases += [(slot, others[slot]) for slot in others]
        for slot, table in cases:
            beside = {s: empty_like(own[s]) for s in own if s != slot}
            seen["witnesses"] += beside.values()
            with pytest.raises(Exception, match=re.escape(own_table_refusal(slot))):
                run.call("setRealTimeOutputTable", {slot: table, **beside})

    run = filled_run(kind, form, bind)
    try:
        got = result_frames(run)
        for slot in OWN_SLOTS:
            # every row once, in the engine's tables and in the real-time tables bound before the refusals
            pd.testing.assert_frame_equal(got[slot], expected[slot])
            pd.testing.assert_frame_equal(seen["copies"][slot].to_pandas(), expected[slot])
            # the getters still answer the tables themselves: the answers taken before the run hold its rows
            pd.testing.assert_frame_equal(seen["own"][slot].to_pandas(), expected[slot])
        assert [len(w.to_pandas()) for w in seen["witnesses"]] == [0] * len(seen["witnesses"])
        # The other engine's results are as it left them.
        for slot, getter in OWN_SLOTS.items():
            pd.testing.assert_frame_equal(alone.frame(getter), expected[slot])
    finally:
        run.drop()
        alone.drop()
