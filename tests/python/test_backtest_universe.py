"""setUniverse on the futures, option, securities-credit, crypto and bond engines: rows of symbols outside the
universe make no message, no last price and no quote; an option engine's bar step whose rows all
fell outside (also after a complete minute) still calls onBar; the universe is replaced or cleared; bad arguments are refused."""
import datetime as dt
import re

import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m
from backtest_helpers import BT, engine_namer, py

P = "[PLUGIN::BACKTEST] "
KINDS = ["futures", "option", "securityCreditAccount"]
DAY = dt.date(2024, 3, 1)
_names = engine_namer("bt_universe")


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


def symbols(kind):
    return ["600000.XSHG", "600004.XSHG", "600006.XSHG"] if kind == "securityCreditAccount" else ["A1", "B1", "C1"]


def reference(kind):
    syms = symbols(kind)
    n = len(syms)
    if kind == "securityCreditAccount":
        frame = pd.DataFrame({"symbol": syms, "tradeDate": [DAY] * n, "symbolSource": "XSHG", "securityRating": "A",
                              "marginable": True, "conversionRatio": 0.7, "tradingMargin": 0.5, "lendingMargin": 0.5,
                              "eligibleForMarginTrading": True, "eligibleForLending": True})
        return m.Table.from_pandas(frame, types={"tradeDate": "DATE"})
    common = {"symbol": syms, "multiplier": 10.0, "marginRatio": 0.1, "tradeUnit": 1.0, "priceUnit": 1.0,
              "priceTick": 0.01, "commission": 1.0, "deliveryCommissionMode": np.full(n, 1, dtype=np.int32)}
    if kind == "futures":
        return m.Table.from_pandas(pd.DataFrame(common))
    last = dt.date(2024, 6, 28)
    frame = pd.DataFrame({**common, "underlyingAssetType": np.full(n, 2, dtype=np.int32),
                          "type": np.full(n, 1, dtype=np.int32), "strikePrice": 10.0, "lastTradingDay": last,
                          "exerciseDate": last, "exerciseSettlementDate": last})
    return m.Table.from_pandas(frame, types={c: "DATE" for c in ("lastTradingDay", "exerciseDate",
                                                                   "exerciseSettlementDate")})


def bars(kind, rows):
    """rows: (minute "HH:MM" on DAY, symbol index, close)."""
    syms = symbols(kind)
    times = pd.to_datetime([f"{DAY} {r[0]}" for r in rows]).astype("datetime64[ms]")
    closes = [float(r[2]) for r in rows]
    frame = pd.DataFrame({"symbol": pd.Series([syms[r[1]] for r in rows], dtype=object), "tradeTime": times,
                          "open": closes, "low": closes, "high": closes, "close": closes,
                          "volume": np.full(len(rows), 1000, dtype=np.int64),
                          "upLimitPrice": [c * 1.1 for c in closes], "downLimitPrice": [c * 0.9 for c in closes]})
    if kind == "securityCreditAccount":
        return frame
    frame.insert(1, "symbolSource", "X")
    frame.insert(3, "tradingDay", times.normalize())
    if kind == "option":
        frame["underlyingPrice"] = 10.0
    return m.Table.from_pandas(frame, types={"tradingDay": "DATE"})


def order(kind, symbol, price):
    t = pd.Timestamp(f"{DAY} 09:31")
    if kind == "securityCreditAccount":
        return (symbol, t, m.Int(5), price, 100, m.Int(1))
    return (symbol, "X", t, m.Int(5), price, 0.0, 1, m.Int(1), m.Int(0))


def config(kind, **over):
    cfg = {"startDate": DAY, "endDate": dt.date(2024, 12, 31), "strategyGroup": kind, "cash": 1e7,
           "dataType": m.Int(3), "matchingMode": m.Int(1)}
    if kind == "securityCreditAccount":
        cfg.update(lineOfCredit=1e6, marginTradingInterestRate=0.0835, secuLendingInterestRate=0.1,
                   maintenanceMargin=np.array([1.5, 1.3, 1.1]))
    cfg.update(over)
    return cfg


def run(kind, rows, universe=None, calls=(), table=False, orders=(), mode=1):
    """The symbols of each onBar message (with the step's time), the last prices afterwards and what the
    orders sent from the first onBar gave: ids or the error text."""
    steps, outcomes = [], []

    def on_bar(ctx, msg, ind):
        got = sorted(msg.to_pandas()["symbol"]) if table else sorted(msg.to_dict())
        steps.append((str(py(ctx["tradeTime"]))[11:16], got))
        if len(steps) == 1:
            for symbol, price in orders:
                try:
                    outcomes.append(BT["submitOrder"](ctx["engine"], order(kind, symbol, price)).to_list())
                except Exception as e:  # noqa: BLE001 - the text is the result
                    outcomes.append(str(e))

    cfg = config(kind, matchingMode=m.Int(mode))
    if table:  # an engine of createBacktestEngine: a table of the step's bars
        nothing1, nothing2 = m.FunctionDef(lambda ctx: None), m.FunctionDef(lambda ctx, x: None)
        engine = BT["createBacktestEngine"](next(_names), dict(cfg, msgAsTable=True), reference(kind), nothing1,
                                            nothing1, m.FunctionDef(on_bar), None, nothing2, nothing2, nothing1,
                                            nothing1)
    else:
        engine = BT["createBacktester"](next(_names), cfg, {"onBar": m.FunctionDef(on_bar)}, False, reference(kind))
    try:
        if universe is not None:
            BT["setUniverse"](engine, universe)
        for args in calls:
            BT["setUniverse"](engine, *args)
        BT["appendQuotationMsg"](engine, bars(kind, rows))
        BT["appendEndMarker"](engine)
        prices = BT["getLastestPrices"](engine).to_dict()
    finally:
        BT["dropBacktestEngine"](engine)
    return steps, prices, outcomes


MINUTES = [("09:31", 0, 10.0), ("09:31", 1, 11.0), ("09:31", 2, 12.0),
           ("09:32", 0, 10.5), ("09:32", 1, 11.5), ("09:32", 2, 12.5)]


def symbol_vector(kind, idx):
    return m.Session().exec("`" + "`".join(symbols(kind)[i] for i in idx) if idx else "array(SYMBOL, 0)")


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("form, table", [("list", False), ("symbol-vector", False), ("list", True)],
                         ids=["strings", "symbols", "table-messages"])
def test_rows_outside_the_universe_make_no_message_no_price_and_no_quote(kind, form, table):
    s = symbols(kind)
    universe = [s[0], s[1], s[1], "ZZ"] if form == "list" else symbol_vector(kind, [0, 1])  # duplicates collapse
    # filled at once (matching mode 3), an order meets the symbol's last price and limits at its intake
    orders = [] if kind == "securityCreditAccount" else [(s[2], 12.0), (s[0], 10.0)]
    steps, prices, outcomes = run(kind, MINUTES, universe, table=table, orders=orders, mode=3)
    # each minute is handed over once, with the bars of the universe's symbols only; when the universe is
    # just the first two symbols, the option engine's onBar also gets the third's rows that follow each
    # complete minute, with no bars ("ZZ" of the list never arrives: a minute ends at the next time)
    expected = [("09:31", [s[0], s[1]]), ("09:32", [s[0], s[1]])]
    if kind == "option" and form != "list":
        expected = [expected[0], ("09:31", []), expected[1], ("09:32", [])]
    assert steps == expected
    assert prices == {s[0]: 10.5, s[1]: 11.5}
    if orders:
        # no price of the third symbol: its order is refused with no id spent (the run goes on), the other's
        # taken as the first order
        assert outcomes == [P + "Market data for symbol " + s[2] + " has not been received yet, and its last price "
                            "is unavailable.", [1]]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("calls, kept", [
    ([[0], []], [0, 1, 2]),           # an empty vector clears the universe
    ([[0], [1]], [1]),                # a second call replaces the first
    ([[0, 2], [2, 0, 0]], [0, 2]),    # the same set again
    ([], [0, 1, 2]),                  # no universe: every symbol
], ids=["cleared", "replaced", "same", "none"])
def test_the_universe_is_replaced_and_cleared(kind, calls, kept):
    s = symbols(kind)
    calls = [(m.Vector.from_list([s[i] for i in c], type="STRING"),) for c in calls]
    steps, prices, _ = run(kind, MINUTES, calls=calls)
    expected = [[s[i] for i in kept]] * 2
    if kind == "option" and kept == [1]:
        # the third symbol's row follows each minute the second completed: an onBar with no bars
        expected = [expected[0], [], expected[1], []]
    assert [step[1] for step in steps] == expected
    assert sorted(prices) == sorted(s[i] for i in kept)


OUTSIDE_STEP = [("09:31", 0, 10.0), ("09:31", 1, 11.0), ("09:32", 2, 12.0), ("09:33", 2, 12.5),
                ("09:34", 0, 10.5), ("09:34", 1, 11.5), ("09:35", 2, 13.0)]


@pytest.mark.parametrize("kind, table, expected", [
    # the option engine calls onBar for the steps of the third symbol alone, with no bars
    ("option", False, [("09:31", "AB"), ("09:32", ""), ("09:33", ""), ("09:34", "AB"), ("09:35", "")]),
    ("option", True, [("09:31", "AB"), ("09:32", ""), ("09:33", ""), ("09:34", "AB"), ("09:35", "")]),
    # the futures and securities-credit engines call nothing for them
    ("futures", False, [("09:31", "AB"), ("09:34", "AB")]),
    ("securityCreditAccount", False, [("09:31", "AB"), ("09:34", "AB")]),
], ids=["option", "option-table-messages", "futures", "securityCreditAccount"])
def test_a_minute_step_of_rows_outside_the_universe(kind, table, expected):
    s = symbols(kind)
    steps, prices, _ = run(kind, OUTSIDE_STEP, [s[0], s[1]], table=table)
    letters = {s[0]: "A", s[1]: "B"}
    assert [(t, "".join(letters[x] for x in got)) for t, got in steps] == expected
    assert prices == {s[0]: 10.5, s[1]: 11.5}


# Rows of the third symbol after the universe's two completed their minute.
AFTER_COMPLETE = [("09:31", 0, 10.0), ("09:31", 1, 11.0), ("09:31", 2, 12.0), ("09:32", 0, 10.5),
                  ("09:32", 1, 11.5), ("09:33", 2, 12.5), ("09:34", 0, 10.6), ("09:34", 1, 11.6)]
LAST_MINUTE_COMPLETE = [("09:31", 0, 10.0), ("09:31", 1, 11.0), ("09:31", 2, 12.0)]


@pytest.mark.parametrize("kind, table, rows, expected", [
    # the option engine: the minute goes at the third symbol's row, which makes a step of its own
    ("option", False, AFTER_COMPLETE,
     [("09:31", "AB"), ("09:31", ""), ("09:32", "AB"), ("09:33", ""), ("09:34", "AB")]),
    ("option", True, AFTER_COMPLETE,
     [("09:31", "AB"), ("09:31", ""), ("09:32", "AB"), ("09:33", ""), ("09:34", "AB")]),
    # ... also when the end marker follows it
    ("option", False, LAST_MINUTE_COMPLETE, [("09:31", "AB"), ("09:31", "")]),
    # the futures and securities-credit engines call nothing for such rows
    ("futures", False, AFTER_COMPLETE, [("09:31", "AB"), ("09:32", "AB"), ("09:34", "AB")]),
    ("futures", False, LAST_MINUTE_COMPLETE, [("09:31", "AB")]),
    ("securityCreditAccount", False, AFTER_COMPLETE, [("09:31", "AB"), ("09:32", "AB"), ("09:34", "AB")]),
], ids=["option", "option-table-messages", "option-at-end", "futures", "futures-at-end", "securityCreditAccount"])
def test_rows_outside_the_universe_after_a_complete_minute(kind, table, rows, expected):
    s = symbols(kind)
    steps, prices, _ = run(kind, rows, [s[0], s[1]], table=table)
    letters = {s[0]: "A", s[1]: "B"}
    assert [(t, "".join(letters[x] for x in got)) for t, got in steps] == expected
    assert sorted(prices) == [s[0], s[1]]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("arg", [
    lambda s: s[0],                                           # a scalar
    lambda s: m.Vector.from_list([1, 2], type="INT"),         # numbers
    lambda s: {"a": s[0]},                                    # a dictionary
    None,                                                     # no list at all
], ids=["scalar", "int-vector", "dictionary", "missing"])
def test_bad_arguments_are_refused_and_leave_the_universe(kind, arg):
    s = symbols(kind)
    engine = BT["createBacktester"](next(_names), config(kind), {"onBar": m.FunctionDef(lambda c, x, i: None)},
                                    False, reference(kind))
    try:
        BT["setUniverse"](engine, [s[0]])
        with pytest.raises(Exception, match=re.escape(P + "Symbol list must be a string vector in setUniverse.")):
            if arg is None:
                BT["setUniverse"](engine)
            else:
                BT["setUniverse"](engine, arg(s))
        BT["appendQuotationMsg"](engine, bars(kind, MINUTES))
        assert sorted(BT["getLastestPrices"](engine).to_dict()) == [s[0]]
    finally:
        BT["dropBacktestEngine"](engine)


@pytest.mark.parametrize("jit", [False, True], ids=["interpreted", "compiled"])
@pytest.mark.parametrize("inside_minutes, outside_minutes, expected", [
    # a minute of the outside symbol alone
    (["09:31", "09:33"], ["09:32"], ["09:31m 1", "09:32m 0", "09:33m 1"]),
    # the outside symbol's row after the universe's only symbol completed the minute
    (["09:31", "09:32"], ["09:31"], ["09:31m 1", "09:31m 0", "09:32m 1"]),
], ids=["a-minute-of-its-own", "after-a-complete-minute"])
def test_an_option_step_outside_the_universe_reaches_a_script_on_bar_with_no_bars(inside_minutes, outside_minutes,
                                                                                  expected, jit):
    import pandas as pd_
    import test_backtest_option as opt
    BT["initialize"]()
    inside = opt.bars([(f"2024-01-02 {t}", 0.05, 2.9) for t in inside_minutes], greeks=True).to_pandas()
    outside = opt.bars([(f"2024-01-02 {t}", 0.06, 2.9) for t in outside_minutes], symbol="OPT2",
                       greeks=True).to_pandas()
    frame = pd_.concat([inside, outside]).sort_values("tradeTime", kind="stable").reset_index(drop=True)
    data = m.Table.from_pandas(frame, types={"tradingDay": "DATE", "signal": "DOUBLE[]"})
    on_bar = """def (mutable ctx, msg, ind) {
        ctx.log.append!(string(minute(ctx.tradeTime)) + " " + string(size(msg)))
    }"""
    if not jit:
        on_bar = on_bar.replace("ctx.log", 'ctx["log"]').replace("ctx.tradeTime", 'ctx["tradeTime"]')
    run = opt.Run({"onBar": m.FunctionDef(on_bar), "onOrder": None, "onTrade": None}, jit=jit, context={"log": [""]})
    run.call("setUniverse", ["OPT1"])
    run.feed(data)
    run.end()
    text = str(BT["getContextDict"](run.engine))
    run.drop()
    log = re.search(r"log(?:: |->)\[(.*)\]", text).group(1).replace('"', "").split(",")[1:]
    assert log == expected


# ---- the crypto and bond engines

CRYPTO = [("BTCUSDT", 0), ("BTC0329", 1), ("BTCPERP", 2)]


def crypto_deliveries(data_type, universe):
    import crypto_backtest_helpers as cb
    bar_data = data_type is not None
    run = cb.CryptoRun(bar_data=bar_data, **({"dataType": m.Int(data_type)} if bar_data else {}))
    try:
        for args in universe:
            run.call("setUniverse", *args)
        if not bar_data:
            data = cb.snapshots(*[cb.snapshot(t, symbol=s, contract=c) for t in ("2024-01-02 09:30:00",
                                                                                  "2024-01-02 09:30:01")
                                  for s, c in CRYPTO])
        else:
            times = (["2024-01-02 09:30:00", "2024-01-02 09:31:00"] if data_type == 3 else
                     ["2024-01-02 00:00:00", "2024-01-03 00:00:00"])
            data = cb.bars(*[cb.bar(t, symbol=s, contract=c) for t in times for s, c in CRYPTO])
        run.feed(data)
        run.end()
        return run.deliveries
    finally:
        run.drop()


@pytest.mark.parametrize("data_type, expected", [
    # snapshots reach onSnapshot one by one; bars of a step together
    (None, [["BTCUSDT"], ["BTCPERP"]] * 2),
    (3, [["BTCPERP", "BTCUSDT"]] * 2),
    (4, [["BTCPERP", "BTCUSDT"]] * 2),
], ids=["snapshots", "minute-bars", "daily-bars"])
@pytest.mark.parametrize("form", ["strings", "symbols", "replaced"])
def test_a_crypto_universe_keeps_other_symbols_from_the_strategy(data_type, expected, form):
    vector = {"strings": [["BTCUSDT", "BTCPERP", "BTCPERP"]],
              "symbols": [m.Session().exec("`BTCUSDT`BTCPERP")],
              "replaced": [["BTC0329"], ["BTCPERP", "BTCUSDT"]]}[form]
    assert crypto_deliveries(data_type, [(v,) for v in vector]) == expected


@pytest.mark.parametrize("data_type", [None, 3])
def test_an_empty_vector_clears_a_crypto_universe(data_type):
    everything = crypto_deliveries(data_type, [])
    assert crypto_deliveries(data_type, [(["BTCUSDT"],), (m.Vector.from_list([], type="STRING"),)]) == everything
    assert {s for step in everything for s in step} == {s for s, _ in CRYPTO}


BONDS = ["240001.IB", "240002.IB", "240003.IB"]


@pytest.mark.parametrize("data_type, times", [(4, ["2024-01-02", "2024-01-03"]),
                                              (3, ["2024-01-02 09:31", "2024-01-02 09:32"])],
                         ids=["daily-bars", "minute-bars"])
@pytest.mark.parametrize("universe, kept", [([0, 1], [0, 1]), ([], [0, 1, 2])], ids=["two", "cleared"])
def test_a_bond_universe_keeps_other_symbols_from_messages_prices_and_fills(data_type, times, universe, kept):
    import test_backtest_bond as tb
    steps, outcomes = [], []

    def on_bar(ctx, msg, ind):
        steps.append(sorted(msg.to_dict()))
        if len(steps) == 1:
            for s in (BONDS[2], BONDS[0]):  # filled at once (matching mode 3) at the last price
                try:
                    outcomes.append(BT["submitOrder"](ctx["engine"], tb.bond_order(times[0], 1, 100.0, 10, symbol=s,
                                                                                    order_type=3)).to_list())
                except Exception as e:  # noqa: BLE001 - the text is the result
                    outcomes.append(str(e))

    run = tb.Run({"onBar": on_bar}, ref=tb.reference([(s, 3.0, 1, "2024-01-01", "2029-01-01") for s in BONDS]),
                 dataType=m.Int(data_type))
    try:
        run.call("setUniverse", m.Vector.from_list([BONDS[2]], type="STRING"))
        run.call("setUniverse", m.Vector.from_list([BONDS[i] for i in universe], type="STRING"))
        run.feed(tb.bars([(t, s, 100.0 + i, 2.5) for t in times for i, s in enumerate(BONDS)]))
        prices = run.call("getLastestPrices").to_dict()
        run.end()
    finally:
        run.drop()
    assert steps == [[BONDS[i] for i in kept]] * 2
    assert prices == {BONDS[i]: 100.0 + i for i in kept}
    if 2 in kept:
        assert outcomes == [[1], [2]]
    else:  # never quoted: refused taking no id, and the run goes on
        assert outcomes == [P + f"Market data for symbol {BONDS[2]} has not been received yet, and its last price "
                            "is unavailable.", [1]]


@pytest.mark.parametrize("kind", ["crypto", "bond"])
@pytest.mark.parametrize("arg", [lambda: "BTCUSDT", lambda: m.Vector.from_list([1, 2], type="INT")],
                         ids=["scalar", "int-vector"])
def test_the_crypto_and_bond_engines_refuse_a_bad_symbol_list(kind, arg):
    import crypto_backtest_helpers as cb
    import test_backtest_bond as tb
    run = cb.CryptoRun() if kind == "crypto" else tb.Run()
    try:
        with pytest.raises(Exception, match=re.escape(P + "Symbol list must be a string vector in setUniverse.")):
            run.call("setUniverse", arg())
    finally:
        run.drop()
