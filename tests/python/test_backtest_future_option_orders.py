"""Orders of the futures and option engines: the nine-field message (tuple or table) and its refusals,
the option engine's order types, two-sided quotes (algorithm type 8), orders that close what they can
(type 9), stop-loss and take-profit orders (types 5 and 6), and the option contract adjusted on its
ex-date."""
import datetime as dt
import re

import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m
import test_backtest_futures as fut
import test_backtest_option as opt
from backtest_helpers import BT, float32, nine_field_order, open_orders, py

P = "[PLUGIN::BACKTEST] "
NINE = (P + "User order msg need symbol, symbolSource, timestamp, orderType, price, stopPrice, orderQty, direction "
        "and timeInForce these nine fields.")
THIRTEEN = (P + "Algorithm user order msg need symbol, symbolSource, timestamp, orderType, bidOffsetFlag, bidPrice, "
            "bidQty, askOffsetFlag, askPrice, askQty, bidDifftolerance, askDifftolerance and quantityAllowed these "
            "thirteen fields.")
T1, T2, T3 = "2024-01-02 09:31", "2024-01-02 09:32", "2024-01-02 09:33"


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


class Kind:
    """What a test needs of one engine kind: its run, bars from (time, close) rows, symbol, source and price."""

    def __init__(self, run, bars, symbol, source, price):
        self.run, self.bars, self.symbol, self.source, self.price = run, bars, symbol, source, price


KINDS = {
    "futures": Kind(fut.Run, fut.bars, fut.SYM, "SHFE", 100.0),
    "option": Kind(opt.Run, lambda rows: opt.bars([(t, c, 2.9) for t, c in rows]), opt.SYM, "X", 0.05),
}


def nine(kind, time, order_type, price, qty, direction):
    return nine_field_order(kind.symbol, kind.source, time, order_type, price, qty, direction)


NINE_TYPES = {"symbol": "STRING", "symbolSource": "STRING", "timestamp": "TIMESTAMP", "orderType": "INT",
              "price": "DOUBLE", "stopPrice": "DOUBLE", "orderQty": "LONG", "direction": "INT", "timeInForce": "INT"}


def table(rows, types):
    """One order per row, the columns named and typed by `types` in its order."""
    frame = pd.DataFrame([list(r) for r in rows], columns=list(types))
    frame = frame.apply(lambda c: c.map(py))
    return m.Table.from_pandas(frame, types=types)


def submit_once(run_class, submit, **cfg):
    """A run whose onBar calls submit(engine) at its first bar; gives the run and what submit gave or raised."""
    seen = {}

    def on_bar(ctx, msg, ind):
        if "done" in seen:
            return
        seen["done"] = True
        try:
            seen["result"] = submit(ctx["engine"])
        except Exception as e:  # noqa: BLE001 - the refusal text is the subject
            seen["error"] = str(e)
    return run_class({"onBar": on_bar}, **cfg), seen


def details(run):
    frame = run.frame("getTradeDetails")
    return frame[["orderId", "direction", "tradePrice", "tradeQty", "orderStatus"]].values.tolist()


def held(run, symbol):
    pos = run.call("getPosition", symbol)
    return (py(pos["longPosition"]), py(pos["shortPosition"])) if len(pos) else (0, 0)


# ---- the nine-field message

@pytest.mark.parametrize("form", ["tuple", "table"])
@pytest.mark.parametrize("kind_id", list(KINDS))
def test_nine_field_orders_are_taken_as_tuple_or_table(kind_id, form):
    kind = KINDS[kind_id]
    if form == "tuple":
        msg, qty = nine(kind, T1, 5, kind.price, 2, 1), [2]
    else:
        msg, qty = table([nine(kind, T1, 5, kind.price, 2, 1), nine(kind, T1, 0, 0.0, 1, 1)], NINE_TYPES), [2, 1]
    run, seen = submit_once(kind.run, lambda e: BT["submitOrder"](e, msg, "L").to_list())
    run.feed(kind.bars([(T1, kind.price), (T2, kind.price)]))
    run.end()
    assert seen.get("error") is None
    assert seen["result"] == list(range(1, len(qty) + 1))
    assert details(run) == [[i + 1, 1, kind.price, q, 1] for i, q in enumerate(qty)]
    assert held(run, kind.symbol) == (sum(qty), 0)
    run.drop()


def six(kind):
    return (kind.symbol, pd.Timestamp(T1), m.Int(5), kind.price, 2, m.Int(1))


SIX_TYPES = {"symbol": "STRING", "timestamp": "TIMESTAMP", "orderType": "INT", "price": "DOUBLE", "orderQty": "LONG",
             "direction": "INT"}


@pytest.mark.parametrize("make, message", [
    (six, NINE),
    (lambda k: table([six(k)], SIX_TYPES), NINE),
    # The algorithm order's twelve fields are not a plain order's.
    (lambda k: (k.symbol, k.source, pd.Timestamp(T1), m.Int(5), k.price, 0.0, 0.0, 2, m.Int(1), 0.0, m.Int(0),
                pd.Timestamp(T3)), NINE),
    (lambda k: table([nine(k, T1, 5, k.price, 2, 1)], dict(NINE_TYPES, stopPrice="INT")),
     P + "Invalid type of column 5 in user order info, should be FLOATING category, but the real category is "
         "INTEGRAL."),
    (lambda k: (k.symbol, k.source, pd.Timestamp(T1), m.Int(5), k.price, 0.0, m.Vector.from_list([2, 3]), m.Int(1),
                m.Int(0)), P + "Invalid user order info, all fields should have the same length."),
], ids=["six tuple", "six table", "twelve tuple", "table category", "lengths"])
@pytest.mark.parametrize("kind_id", list(KINDS))
def test_other_order_messages_are_refused_and_book_nothing(kind_id, make, message):
    kind = KINDS[kind_id]
    run, seen = submit_once(kind.run, lambda e: BT["submitOrder"](e, make(kind)))
    run.feed(kind.bars([(T1, kind.price), (T2, kind.price)]))
    run.end()
    assert seen["error"] == message
    assert details(run) == []
    assert held(run, kind.symbol) == (0, 0)
    assert py(run.call("getAvailableCash")) == 1e6
    run.drop()


def test_a_compiled_futures_strategy_sends_nine_fields_and_is_refused_six():
    on_bar = """def (mutable ctx, msg, ind) {
    t = msg["rb2405"].tradeTime
    if (msg["rb2405"].close == 100.0) submitOrder(ctx.engine, ("rb2405", "SHFE", t, 5, 100.0, 0.0, 2, 1, 0))
    else submitOrder(ctx.engine, ("rb2405", t, 5, 101.0, 2, 3))
}"""
    run = fut.Run({"onBar": m.FunctionDef(on_bar), "onOrder": None, "onTrade": None}, jit=True)
    with pytest.raises(Exception, match=re.escape(NINE)):
        run.feed(fut.bars([(T1, 100.0), (T2, 101.0), (T3, 101.0)]))
    assert details(run) == [[1, 1, 100.0, 2, 1]]
    run.drop()


# ---- the option engine's order types

@pytest.mark.parametrize("form", ["tuple", "table"])
@pytest.mark.parametrize("order_type, error", [
    (0, None), (5, None),
    (1, P + "Invalid order type 1."), (2, P + "Invalid order type 2."), (4, P + "Invalid order type 4."),
    (6, P + "Invalid order type 6."), (11, P + "Invalid order type 11."),
])
def test_the_option_engine_takes_market_and_limit_orders_only(order_type, error, form):
    kind = KINDS["option"]
    order = nine(kind, T1, order_type, 0.05, 2, 1)
    msg = order if form == "tuple" else table([order], NINE_TYPES)
    run, seen = submit_once(opt.Run, lambda e: BT["submitOrder"](e, msg))
    run.feed(kind.bars([(T1, 0.05), (T2, 0.05)]))
    run.end()
    assert seen.get("error") == error
    if error:
        assert (details(run), held(run, opt.SYM), py(run.call("getAvailableCash"))) == ([], (0, 0), 1e6)
    else:
        # 2 x 0.05 x 10000 of premium.
        assert (held(run, opt.SYM), py(run.call("getAvailableCash"))) == ((2, 0), 999000.0)
    run.drop()


@pytest.mark.parametrize("mode", [1, 3])
@pytest.mark.parametrize("order_type, error", [
    (6, P + "Invalid order type 6."), (11, P + "Invalid order type 11."), (-1, P + "Invalid order type -1."),
    (4, P + "Only xshe stock support order type 4."),
])
def test_the_futures_engine_refuses_the_cancel_type_and_unknown_order_types(order_type, error, mode):
    kind = KINDS["futures"]
    run, seen = submit_once(fut.Run, lambda e: BT["submitOrder"](e, nine(kind, T1, order_type, 100.0, 2, 1)),
                            matchingMode=m.Int(mode))
    run.feed(kind.bars([(T1, 100.0), (T2, 100.0)]))
    run.end()
    assert seen["error"] == error
    assert (details(run), held(run, fut.SYM), py(run.call("getAvailableCash"))) == ([], (0, 0), 1e6)
    run.drop()


# ---- directions

@pytest.mark.parametrize("form", ["tuple", "table"])
@pytest.mark.parametrize("direction", [0, 5, 7, -1])
@pytest.mark.parametrize("kind_id", list(KINDS))
def test_a_direction_outside_one_to_four_is_refused_whole(kind_id, direction, form):
    kind = KINDS[kind_id]
    order = nine(kind, T1, 5, kind.price, 2, direction)
    msg = order if form == "tuple" else table([order], NINE_TYPES)
    run, seen = submit_once(kind.run, lambda e: BT["submitOrder"](e, msg))
    run.feed(kind.bars([(T1, kind.price), (T2, kind.price)]))
    run.end()
    assert seen["error"] == P + f"Invalid order direction {direction}."
    assert (details(run), held(run, kind.symbol), py(run.call("getAvailableCash"))) == ([], (0, 0), 1e6)
    run.drop()


@pytest.mark.parametrize("kind_id", list(KINDS))
def test_a_bad_direction_in_a_later_block_refuses_the_whole_message(kind_id):
    """Row 1200 of 1500 lies in the second block of rows: the message is still refused whole, no row before it
    reaches the simulator or takes an id, and the next order is number 1."""
    kind = KINDS[kind_id]
    rows = [nine(kind, T1, 5, kind.price * 0.99, 1, 1) for _ in range(1500)]
    rows[1200] = nine(kind, T1, 5, kind.price * 0.99, 1, 9)

    def submit(engine):
        try:
            BT["submitOrder"](engine, table(rows, NINE_TYPES))
        except Exception as e:  # noqa: BLE001 - the refusal text is the subject
            return str(e), BT["submitOrder"](engine, nine(kind, T1, 5, kind.price * 0.99, 1, 1)).to_list()
    run, seen = submit_once(kind.run, submit)
    run.feed(kind.bars([(T1, kind.price), (T2, kind.price)]))
    run.end()
    error, next_id = seen["result"]
    assert error == P + "Invalid order direction 9."
    # Only the later order reaches the simulator.
    assert (next_id, sorted({int(row[0]) for row in details(run)})) == ([1], [1])
    run.drop()


# ---- the value of a fill

@pytest.mark.parametrize("kind_id, mode, contract, values, cash", [
    # Through the simulator the order's value is price x lots x multiplier x tradeUnit (5 x 2) ...
    ("futures", 1, dict(multiplier=5.0, tradeUnit=2.0), (2000.0, 200.0, 2000.0), 1e6 - 200.0 - 0.2),
    # ... filled at once it is the plain price x lots.
    ("futures", 3, dict(multiplier=5.0, tradeUnit=2.0), (200.0, 200.0, 200.0), 1e6 - 200.0 - 0.2),
    ("option", 1, dict(multiplier=10000.0), (1000.0, 0.1, 1000.0), 1e6 - 1000.0 - 0.1),
    ("option", 3, dict(multiplier=10000.0), (0.1, 0.1, 0.1), 1e6 - 1000.0 - 0.1),
])
def test_an_orders_traded_value_carries_the_contract_coefficient_for_simulator_fills(kind_id, mode, contract,
                                                                                     values, cash):
    """A limit buy of 2 lots filled at its price, the fee a rate of the contract value: (onOrder's tradeValue,
    onTrade's tradeValue, onTrade's totalValue); the fee and the cash do not depend on the mode."""
    kind = KINDS[kind_id]
    ref = (fut if kind_id == "futures" else opt).reference(commission=0.0001, deliveryCommissionMode=2, **contract)
    run, _ = submit_once(kind.run, lambda e: BT["submitOrder"](e, nine(kind, T1, 5, kind.price, 2, 1)),
                         matchingMode=m.Int(mode), ref=ref)
    run.feed(kind.bars([(T1, kind.price), (T2, kind.price), (T3, kind.price)]))
    filled = [(o["tradeQty"], o["tradeValue"]) for o in run.orders if o["status"] == 1]
    trades = [(t["tradeQty"], t["tradeValue"], t["totalValue"], t["totalFee"]) for t in run.trades]
    available = py(run.call("getAvailableCash"))
    run.end()
    order_value, trade_value, total_value = values
    fee = 0.2 if kind_id == "futures" else 0.1
    assert filled == [(2, pytest.approx(order_value))]
    assert trades == [(2, pytest.approx(trade_value), pytest.approx(total_value), pytest.approx(fee))]
    assert available == pytest.approx(cash)
    run.drop()


# ---- two-sided quotes (algorithm type 8)

QUOTE_TYPES = {"symbol": "STRING", "symbolSource": "STRING", "timestamp": "TIMESTAMP", "orderType": "INT",
               "bidOffsetFlag": "INT", "bidPrice": "DOUBLE", "bidQty": "LONG", "askOffsetFlag": "INT",
               "askPrice": "DOUBLE", "askQty": "LONG", "bidDifftolerance": "DOUBLE", "askDifftolerance": "DOUBLE",
               "quantityAllowed": "BOOL"}


def quote(kind, order_type=5, bid_flag=1, bid=None, bid_qty=1, ask_flag=2, ask=None, ask_qty=2):
    bid = kind.price * 0.99 if bid is None else bid
    ask = kind.price * 1.01 if ask is None else ask
    return (kind.symbol, kind.source, pd.Timestamp(T1), m.Int(order_type), m.Int(bid_flag), float(bid), bid_qty,
            m.Int(ask_flag), float(ask), ask_qty, 0.0, 0.0, True)


QUOTE_ROW = ["orderId", "algoOrderType", "bidOrderId", "askOrderId", "orderStatus", "bidOrderStatus", "askOrderStatus",
             "bidTradeVolume", "askTradeVolume"]


@pytest.mark.parametrize("form", ["tuple", "table"])
@pytest.mark.parametrize("kind_id", list(KINDS))
def test_a_quote_fills_at_once_as_a_bid_leg_and_an_ask_leg(kind_id, form):
    kind = KINDS[kind_id]
    msg = quote(kind) if form == "tuple" else table([quote(kind)], QUOTE_TYPES)
    run, seen = submit_once(kind.run, lambda e: BT["submitOrder"](e, msg, "Q", m.Int(8)).to_list(),
                            enableAlgoOrder=True)
    run.feed(kind.bars([(T1, kind.price), (T2, kind.price)]))
    run.end()
    assert seen.get("error") is None
    # Only the quote's own id comes back; its legs take the next two.
    assert seen["result"] == [1]
    bid, ask = kind.price * 0.99, kind.price * 1.01
    assert details(run) == [[2, 1, bid, 1, 1], [3, 2, ask, 2, 1]]
    assert held(run, kind.symbol) == (1, 2)
    # Every notice of either leg reports the quote as a whole.
    assert [[o[k] for k in QUOTE_ROW] for o in run.orders] == [
        [1, 8, 2, 3, 4, 4, 4, 0, 0],  # the bid leg accepted
        [1, 8, 2, 3, 0, 1, 4, 1, 0],  # ... and filled: the quote is partly done
        [1, 8, 2, 3, 0, 1, 4, 1, 0],  # the ask leg accepted
        [1, 8, 2, 3, 1, 1, 1, 1, 2],  # ... and filled
    ]
    assert [(o["bidPrice"], o["askPrice"], o["bidVolume"], o["askVolume"]) for o in run.orders][0] == (bid, ask, 1, 2)
    assert [[t[k] for k in ("orderId", "bidTradeVolume", "askTradeVolume")] for t in run.trades] == [[1, 1, 0],
                                                                                                  [1, 1, 2]]
    run.drop()


@pytest.mark.parametrize("bid, ask, low, high", [
    (99.0, 101.0, 99.0, 101.0),
    (99.96 + 0.02, 100.12 + 0.01, 99.98, 100.13),  # one rounding step below and above the unit: on it
    (float32(95.1), float32(104.9), 95.1, 104.9),  # float32 legs, below and above the unit: on it
    (float32(94.6) + 0.2, float32(105.3) - 0.2, 94.8, 105.1),  # a tick from float32 closes: within its step
])
def test_a_quote_through_the_simulator_rests_its_legs_and_reports_them_as_one(bid, ask, low, high):
    kind = KINDS["futures"]
    run, seen = submit_once(fut.Run, lambda e: BT["submitOrder"](e, quote(kind, bid=bid, ask=ask), "Q",
                                                                    m.Int(8)).to_list(),
                            enableAlgoOrder=True, matchingMode=m.Int(1))
    # The bid meets the second bar's low, the ask the third's high.
    run.feed(fut.bars([(T1, 100.0), (T2, low), (T3, high), ("2024-01-02 09:34", high)]))
    run.end()
    assert seen["result"] == [1]
    fills = [r for r in details(run) if r[4] == 1]
    assert fills == [[2, 1, low, 1, 1], [3, 2, high, 2, 1]]
    assert {(o["bidPrice"], o["askPrice"]) for o in run.orders} == {(bid, ask)}
    assert held(run, fut.SYM) == (1, 2)
    rows = [[o[k] for k in QUOTE_ROW] for o in run.orders]
    assert {r[0] for r in rows} == {1}
    assert rows[-1] == [1, 8, 2, 3, 1, 1, 1, 1, 2]
    run.drop()


@pytest.mark.parametrize("symbol, ids", [
    ("", [1]), ("", [2, 3]), ("", [1, 2, 3]),   # the quote's id, its legs' ids, both
    (fut.SYM, []),                              # every open order of the symbol
])
def test_cancelling_a_quote_by_its_id_cancels_both_resting_legs(symbol, ids):
    kind = KINDS["futures"]
    listed = []

    def submit(e):
        BT["submitOrder"](e, quote(kind, bid=95.0, ask=105.0), "Q", m.Int(8))
        # The legs are the open orders; the quote is no order of its own.
        listed.append(open_orders(BT["backtestGetOpenOrders"](e))[["orderId", "direction"]].values.tolist())
    steps = iter([submit, lambda e: BT["cancelOrder"](e, symbol, m.Vector.from_list(ids, type="LONG"))])

    def on_bar(ctx, msg, ind):
        step = next(steps, None)
        if step:
            step(ctx["engine"])
    run = fut.Run({"onBar": on_bar}, enableAlgoOrder=True, matchingMode=m.Int(1))
    run.feed(fut.bars([(T1, 100.0), (T2, 100.0), (T3, 100.0)]))
    run.end()
    assert listed == [[[2, 1], [3, 2]]]
    # Each leg's remainder is cancelled once; the quote itself is no order of the simulator.
    assert [r for r in details(run) if r[4] in (2, -2)] == [[2, 1, 0.0, 1, 2], [3, 2, 0.0, 2, 2]]
    # A cancelled leg reports its cancelled quantity as traded, as a cancelled order does.
    assert [[o[k] for k in QUOTE_ROW] for o in run.orders][-1] == [1, 8, 2, 3, 2, 2, 2, 1, 2]
    assert (run.orders[-1]["bidVolumeRemain"], run.orders[-1]["askVolumeRemain"]) == (0, 0)
    assert held(run, fut.SYM) == (0, 0)
    run.drop()


@pytest.mark.parametrize("kind_id, fields, message", [
    ("futures", dict(bid_flag=2), P + "Invalid bid order direction, should be 1 or 3."),
    ("option", dict(bid_flag=4), P + "Invalid bid order direction, should be 1 or 3."),
    ("futures", dict(ask_flag=1), P + "Invalid ask order direction, should be 2 or 4."),
    ("futures", dict(order_type=6), P + "Invalid order type 6 for futures backtest."),
    ("futures", dict(order_type=11), P + "Invalid order type 11 for futures backtest."),
    ("option", dict(order_type=1), P + "Invalid order type 1 for option backtest."),
    ("futures", dict(order_type=4), P + "Only xshe stock support order type 4."),
    ("futures", dict(bid_qty=0), P + "Order bid qty and ask qty must greater than zero."),
    ("option", dict(ask_qty=0), P + "Order bid qty and ask qty must greater than zero."),
    ("futures", dict(ask=-1.0), P + "Order bid price and ask price can't less than zero."),
])
@pytest.mark.parametrize("form", ["tuple", "table"])
def test_invalid_quotes_are_refused_whole(kind_id, fields, message, form):
    kind = KINDS[kind_id]
    good = quote(kind)
    bad = quote(kind, **fields)
    msg = bad if form == "tuple" else table([good, bad], QUOTE_TYPES)
    run, seen = submit_once(kind.run, lambda e: BT["submitOrder"](e, msg, "", m.Int(8)), enableAlgoOrder=True)
    run.feed(kind.bars([(T1, kind.price), (T2, kind.price)]))
    run.end()
    assert seen["error"] == message
    assert (details(run), run.orders, held(run, kind.symbol)) == ([], [], (0, 0))
    run.drop()


@pytest.mark.parametrize("kind_id", list(KINDS))
def test_a_plain_order_is_no_quote(kind_id):
    kind = KINDS[kind_id]
    run, seen = submit_once(kind.run, lambda e: BT["submitOrder"](e, nine(kind, T1, 5, kind.price, 1, 1), "",
                                                                  m.Int(8)), enableAlgoOrder=True)
    run.feed(kind.bars([(T1, kind.price)]))
    run.end()
    assert seen["error"] == THIRTEEN
    assert details(run) == []
    run.drop()


@pytest.mark.parametrize("algo_type", [8, 9])
def test_types_8_and_9_are_refused_to_compiled_strategies(algo_type):
    msg = "(\"rb2405\", \"SHFE\", t, 5, 100.0, 0.0, 1, 1, 0)"
    if algo_type == 8:
        msg = "(\"rb2405\", \"SHFE\", t, 5, 1, 99.0, 1, 2, 101.0, 1, 0.0, 0.0, true)"
    on_bar = f"""def (mutable ctx, msg, ind) {{
    t = msg["rb2405"].tradeTime
    submitOrder(ctx.engine, {msg}, "", {algo_type})
}}"""
    run = fut.Run({"onBar": m.FunctionDef(on_bar), "onOrder": None, "onTrade": None}, jit=True,
                  enableAlgoOrder=True)
    with pytest.raises(Exception, match=re.escape(P + "Not support algorithm type 8 and 9 in JIT mode.")):
        run.feed(fut.bars([(T1, 100.0), (T2, 100.0)]))
    assert details(run) == []
    run.drop()


# ---- orders that close what they can (algorithm type 9)

@pytest.mark.parametrize("mode", [1, 3])
@pytest.mark.parametrize("kind_id, first, direction, qty, directions, position", [
    ("futures", 1, 1, 1, [1, 3], (0, 0)),    # a buy while long 1: closes it
    ("futures", 1, 1, 2, [1, 1], (3, 0)),    # more than is held: opens a second long
    ("futures", 1, 2, 1, [1, 2], (1, 1)),    # a sell while only long: opens a short
    ("futures", 2, 2, 1, [2, 4], (0, 0)),    # a sell while short 1: closes it
    ("option", 1, 1, 1, [1, 3], (0, 0)),
    ("option", 2, 2, 1, [2, 4], (0, 0)),
])
def test_type_9_closes_when_the_closable_position_covers_it(kind_id, first, direction, qty, directions, position,
                                                            mode):
    kind = KINDS[kind_id]
    steps = iter([lambda e: BT["submitOrder"](e, nine(kind, T1, 0, 0.0, 1, first)),
                  lambda e: BT["submitOrder"](e, nine(kind, T2, 0, 0.0, qty, direction), "", m.Int(9))])

    def on_bar(ctx, msg, ind):
        step = next(steps, None)
        if step:
            step(ctx["engine"])
    run = kind.run({"onBar": on_bar}, enableAlgoOrder=True, matchingMode=m.Int(mode))
    run.feed(kind.bars([(T1, kind.price), (T2, kind.price), (T3, kind.price)]))
    run.end()
    assert [r[1] for r in details(run) if r[4] == 1] == directions
    assert held(run, kind.symbol) == position
    run.drop()


@pytest.mark.parametrize("form", ["tuple", "table"])
@pytest.mark.parametrize("direction", [3, 4])
def test_type_9_takes_only_buys_and_sells_to_open(direction, form):
    kind = KINDS["futures"]
    order = nine(kind, T1, 0, 0.0, 1, direction)
    msg = order if form == "tuple" else table([order], NINE_TYPES)
    run, seen = submit_once(fut.Run, lambda e: BT["submitOrder"](e, msg, "", m.Int(9)), enableAlgoOrder=True)
    run.feed(fut.bars([(T1, 100.0)]))
    run.end()
    assert seen["error"] == P + "Only support direction 1 and 2 in algorithm type 9 order."
    assert details(run) == []
    run.drop()


# ---- stop-loss and take-profit orders (algorithm types 5 and 6) of the futures engine

def algo(direction, stop, take, qty=2, price=100.0, slippage=0.5):
    return (fut.SYM, "SHFE", pd.Timestamp(T1), m.Int(5), price, stop, take, qty, m.Int(direction), slippage,
            m.Int(0), pd.Timestamp("2024-01-02 15:00"))


@pytest.mark.parametrize("mode", [1, 2, 3])
@pytest.mark.parametrize("algo_type, direction, stop, take, close, child", [
    (5, 1, 95.0, 105.0, 105.0, [3, 104.5]),  # long, take-profit: a limit sell at the target less the slippage
    (5, 1, 95.0, 105.0, 95.0, [3, 94.5]),    # long, stop-loss
    (5, 2, 105.0, 95.0, 95.0, [4, 95.5]),    # short, take-profit: a limit buy plus the slippage
    (5, 2, 105.0, 95.0, 105.0, [4, 105.5]),  # short, stop-loss
    (6, 1, 95.0, 105.0, 105.0, [3, 105.0]),  # type 6 closes at market
    # Prices compared in units: a computed stop or target reads as its literal price.
    (5, 1, 95.1 - 0.2, 105.0, 94.9, [3, 94.4]),    # 94.89999999999999
    (5, 1, 95.0, 104.9 + 0.2, 105.1, [3, 104.6]),  # 105.10000000000001
    (5, 2, 104.9 + 0.2, 95.0, 105.1, [4, 105.6]),
    (5, 2, 105.0, 95.1 - 0.2, 94.9, [4, 95.4]),
    # A stop equal to the last price as the doubles stand is reached: float32 bars and six decimals.
    (5, 1, float32(95.1), 105.0, float32(95.1), [3, 94.6]),
    (5, 2, float32(104.9), 95.0, float32(104.9), [4, 105.4]),
    (5, 1, 94.899999, 105.0, 94.899999, [3, 94.4]),
])
def test_a_filled_algorithm_order_closes_its_quantity_when_a_price_is_reached(algo_type, direction, stop, take, close,
                                                                             child, mode):
    run, seen = submit_once(fut.Run, lambda e: BT["submitOrder"](e, algo(direction, stop, take), "A",
                                                                    m.Int(algo_type)).to_list(),
                            enableAlgoOrder=True, matchingMode=m.Int(mode))
    run.feed(fut.bars([(T1, 100.0), (T2, 100.0), (T3, close), ("2024-01-02 09:34", close),
                       ("2024-01-02 09:35", close)]))
    run.end()
    assert seen["result"] == [1]
    fills = [r for r in details(run) if r[4] == 1]
    assert fills[0] == [1, direction, 100.0, 2, 1]
    assert [[r[0], r[1], round(r[2] * 1000), r[3]] for r in fills[1:]] == [[2, child[0], round(child[1] * 1000), 2]]
    assert held(run, fut.SYM) == (0, 0)
    run.drop()


@pytest.mark.parametrize("blank", [np.nan, 0.0], ids=["NaN", "zero"])
@pytest.mark.parametrize("mode", [1, 3])
@pytest.mark.parametrize("direction, stop, take", [(1, 95.0, 105.0), (2, 105.0, 95.0)], ids=["long", "short"])
def test_a_bar_without_a_price_triggers_no_algorithm_order(direction, stop, take, mode, blank):
    # Read as 0 it reached a long's stop-loss and a short's take-profit.
    def run_rows(with_gap):
        run, seen = submit_once(fut.Run, lambda e: BT["submitOrder"](e, algo(direction, stop, take), "A",
                                                                        m.Int(5)).to_list(),
                                enableAlgoOrder=True, matchingMode=m.Int(mode))
        frame = fut.bars([(T1, 100.0), (T2, 100.0), (T3, 100.0), ("2024-01-02 09:34", 100.0)]).to_pandas()
        if with_gap:
            frame.loc[2, ["open", "low", "high", "close"]] = blank
        else:
            frame = frame.drop(index=2).reset_index(drop=True)
        run.feed(m.Table.from_pandas(frame, types={"tradingDay": "DATE"}))
        run.end()
        got = details(run), held(run, fut.SYM)
        run.drop()
        return got

    gap, clean = run_rows(True), run_rows(False)
    assert gap == clean
    assert gap[1] == ((2, 0) if direction == 1 else (0, 2))


@pytest.mark.parametrize("direction, stop, take, reason", [
    (1, 105.0, 95.0, "takeProfitPrice price must be greater than stopPrice when direction is 1"),
    (2, 95.0, 105.0, "takeProfitPrice price must be less than stopPrice when direction is 2"),
    (1, 0.0, 105.0, "orderPrice, stopPrice and takeProfitPrice must be greater than zero"),
])
def test_algorithm_orders_with_inconsistent_prices_are_rejected(direction, stop, take, reason):
    run, _ = submit_once(fut.Run, lambda e: BT["submitOrder"](e, algo(direction, stop, take), "", m.Int(5)),
                         enableAlgoOrder=True)
    run.feed(fut.bars([(T1, 100.0), (T2, 100.0)]))
    run.end()
    frame = run.frame("getTradeDetails")
    assert list(frame.orderStatus) == [-1]
    assert frame.orderInfo[0] == "Invalid algorithm order: " + reason + "."
    run.drop()


@pytest.mark.parametrize("mode, qty, reason", [
    # Resting: the cash check comes before the algorithm prices.
    (1, 1000, "Insufficient available cash. (Available cash: 10000.000000)"),
    (1, 2, "Invalid algorithm order: takeProfitPrice price must be greater than stopPrice when direction is 1."),
    # Filling at once: the prices first.
    (3, 1000, "Invalid algorithm order: takeProfitPrice price must be greater than stopPrice when direction is 1."),
])
def test_an_algorithm_order_short_of_cash_with_inconsistent_prices(mode, qty, reason):
    cash = []

    def submit(e):
        BT["submitOrder"](e, algo(1, 105.0, 95.0, qty=qty), "", m.Int(5))
        cash.append(py(BT["getAvailableCash"](e)))
    run, seen = submit_once(fut.Run, submit, enableAlgoOrder=True, cash=10000.0, matchingMode=m.Int(mode))
    run.feed(fut.bars([(T1, 100.0), (T2, 100.0)]))
    run.end()
    assert "error" not in seen
    frame = run.frame("getTradeDetails")
    assert list(frame.orderStatus) == [-1]
    assert frame.orderInfo[0] == reason
    assert cash == [10000.0]
    run.drop()


@pytest.mark.parametrize("mode, held_first, reason", [
    (1, True, "Algorithm orders are not supported for direction 3."),
    (1, False, "Algorithm orders are not supported for direction 3."),
    # Filling at once, the position is checked first.
    (3, True, "Invalid algorithm order."),
    (3, False, "Insufficient position to close. (Order quantity: 2, closable position: 0)"),
])
def test_a_closing_algorithm_order_is_rejected(mode, held_first, reason):
    closing = (fut.SYM, "SHFE", pd.Timestamp(T2), m.Int(5), 100.0, 95.0, 105.0, 2, m.Int(3), 0.5, m.Int(0),
               pd.Timestamp("2024-01-02 15:00"))
    steps = iter([lambda e: BT["submitOrder"](e, nine(KINDS["futures"], T1, 0, 0.0, 2, 1)) if held_first else None,
                  lambda e: BT["submitOrder"](e, closing, "", m.Int(5))])

    def on_bar(ctx, msg, ind):
        step = next(steps, None)
        if step:
            step(ctx["engine"])
    run = fut.Run({"onBar": on_bar}, enableAlgoOrder=True, matchingMode=m.Int(mode))
    run.feed(fut.bars([(T1, 100.0), (T2, 100.0), (T3, 100.0)]))
    run.end()
    frame = run.frame("getTradeDetails")
    assert list(frame.orderStatus)[-1] == -1
    assert frame.orderInfo.iloc[-1] == reason
    assert held(run, fut.SYM) == ((2, 0) if held_first else (0, 0))
    run.drop()


def test_algorithm_orders_need_the_configuration_flag():
    run, seen = submit_once(fut.Run, lambda e: BT["submitOrder"](e, algo(1, 95.0, 105.0), "", m.Int(5)))
    run.feed(fut.bars([(T1, 100.0)]))
    run.end()
    assert seen["error"] == P + "Invalid config: need set enableAlgoOrder to enable order type other than 0."
    run.drop()


# ---- the option contract adjusted on its ex-date

def test_positions_and_the_contract_switch_to_the_adjusted_strike_and_multiplier_on_the_ex_date():
    def reference(ex_date):
        ref = opt.reference().to_pandas()
        ref["exDate"], ref["adjStrikePrice"], ref["adjMultiplier"] = ex_date, 2.9, 10200.0
        return m.Table.from_pandas(ref, types={c: "DATE" for c in ("lastTradingDay", "exerciseDate",
                                                                   "exerciseSettlementDate", "exDate")})

    def run_days(ex_date):
        steps = iter([lambda e: (BT["submitOrder"](e, opt.order("2024-01-02 09:31", 0.05, 1, 1, 5)),
                                 BT["submitOrder"](e, opt.order("2024-01-02 09:31", 0.05, 1, 2, 5)))])

        def on_bar(ctx, msg, ind):
            step = next(steps, None)
            if step:
                step(ctx["engine"])
        run = opt.Run({"onBar": on_bar}, ref=reference(ex_date))
        run.feed(opt.bars([("2024-01-02 09:31", 0.05, 2.9), ("2024-01-03 09:31", 0.05, 2.9)]))
        run.end()
        daily = run.frame("getDailyTotalPortfolios")[["totalMarketValue", "margin"]].values.tolist()
        run.drop()
        return daily

    # The written call: (0.05 + max(0.12 x 2.9 - out of the money, 0.07 x 2.9)) x multiplier.
    before = [0.05 * 10000, (0.05 + max(0.12 * 2.9 - 0.1, 0.07 * 2.9)) * 10000]
    after = [0.05 * 10200, (0.05 + 0.12 * 2.9) * 10200]
    assert run_days(dt.date(2024, 1, 3)) == [pytest.approx(before), pytest.approx(after)]
    # An ex-date before the first day applies at its start: the positions open on the new terms.
    assert run_days(dt.date(2023, 12, 29)) == [pytest.approx(after), pytest.approx(after)]


@pytest.mark.parametrize("mode", [1, 3])
@pytest.mark.parametrize("direction", [2, 1], ids=["written", "bought"])
def test_an_adjusted_multiplier_leaves_an_open_positions_money_and_its_results_follow_it(direction, mode):
    def on_bar(ctx, msg, ind):
        t = py(ctx["tradeTime"])
        if t == pd.Timestamp("2024-06-12 09:31"):
            BT["submitOrder"](ctx["engine"], opt.order(t, 0.05, 2, direction, 5))
        if t == pd.Timestamp("2024-06-14 09:31"):
            BT["submitOrder"](ctx["engine"], opt.order(t, 0.0487, 2, direction + 2, 5))
    run = opt.Run({"onBar": on_bar}, matchingMode=m.Int(mode), ref=opt.adjusted_put_reference())
    run.feed(opt.bars(opt.ADJUSTED_PUT_DAYS))
    run.end()
    daily = run.frame("getDailyTotalPortfolios")
    assert daily[["floatingPnl", "realizedPnl", "totalEquity"]].values.tolist() == \
        [pytest.approx(row, abs=1e-6) for row in opt.adjusted_put_figures(direction)]
    # The average price shown is the paid one at the new multiplier: 0.05 x 10,000 / 10,265.
    side = "shortPositionAvgPrice" if direction == 2 else "longPositionAvgPrice"
    assert run.frame("getDailyPosition")[side].tolist() == pytest.approx([0.05, 0.05 * 10000 / 10265])
    run.drop()


# ---- a close filled at once and an order from its acceptance callback

@pytest.mark.parametrize("kind_id", list(KINDS))
@pytest.mark.parametrize("outer, inner, inner_status, left", [(10, 10, -1, 0), (6, 6, -1, 4), (6, 4, 1, 0)])
def test_a_close_filled_at_once_holds_its_quantity_through_its_acceptance_callback(kind_id, outer, inner,
                                                                                  inner_status, left):
    """Matching mode 3 accepts a close, calls onOrder, then books it: a close submitted from that onOrder call
    finds the quantity already held."""
    kind = KINDS[kind_id]
    statuses = {}

    def on_bar(ctx, msg, ind):
        t = py(msg[kind.symbol]["tradeTime"])
        if t == pd.Timestamp(T1):
            BT["submitOrder"](ctx["engine"], nine(kind, T1, 5, kind.price, 10, 1))
        elif t == pd.Timestamp(T2):
            BT["submitOrder"](ctx["engine"], nine(kind, T2, 5, kind.price, outer, 3))

    def on_order(ctx, o):
        oid, status = py(o["orderId"]), py(o["status"])
        statuses.setdefault(oid, []).append(status)
        if oid == 2 and status == 4:
            BT["submitOrder"](ctx["engine"], nine(kind, T2, 5, kind.price, inner, 3))

    run = kind.run({"onBar": on_bar, "onOrder": on_order})
    run.feed(kind.bars([(T1, kind.price), (T2, kind.price), (T3, kind.price)]))
    run.end()
    assert statuses[2] == [4, 1]
    assert statuses[3][-1] == inner_status
    assert held(run, kind.symbol) == (left, 0)
    run.drop()


# ---- an opening order filled at once and an order from its acceptance callback

@pytest.mark.parametrize("kind_id, direction, qty, fits_twice", [
    ("futures", 1, 6000, False), ("futures", 2, 6000, False), ("futures", 1, 1500, True),
    ("option", 1, 1500, False), ("option", 2, 200, False), ("option", 2, 150, True),
])
@pytest.mark.parametrize("raises", [False, True])
def test_an_opening_order_filled_at_once_holds_its_cash_through_its_acceptance_callback(kind_id, direction, qty,
                                                                                       fits_twice, raises):
    """Matching mode 3 accepts an opening order, calls onOrder, then books it: a second one submitted from that
    onOrder call finds the first's margin (or a bought option's premium) already held, and is refused where
    the cash covers only one; when onOrder raises, the first never books and gives back what it held."""
    kind = KINDS[kind_id]
    statuses, cash_seen = {}, []

    def on_bar(ctx, msg, ind):
        if not statuses:
            BT["submitOrder"](ctx["engine"], nine(kind, T1, 5, kind.price, qty, direction))

    def on_order(ctx, o):
        oid, status = py(o["orderId"]), py(o["status"])
        statuses.setdefault(oid, []).append(status)
        if oid == 1 and status == 4:
            if raises:
                raise ValueError("strategy fault")
            BT["submitOrder"](ctx["engine"], nine(kind, T1, 5, kind.price, qty, direction))

    run = kind.run({"onBar": on_bar, "onOrder": on_order})
    if raises:
        with pytest.raises(Exception, match="strategy fault"):
            run.feed(kind.bars([(T1, kind.price), (T2, kind.price)]))
        cash_seen.append(py(run.call("getAvailableCash")))
        assert statuses == {1: [4]}
        assert cash_seen == [pytest.approx(1e6)]
    else:
        run.feed(kind.bars([(T1, kind.price), (T2, kind.price), (T3, kind.price)]))
        run.end()
        assert statuses[1] == [4, 1]
        assert statuses[2] == ([4, 1] if fits_twice else [-1])
        daily = run.frame("getDailyTotalPortfolios")
        assert (daily["cash"] >= 0).all()
    run.drop()


@pytest.mark.parametrize("kind_id", ["futures", "option"])
@pytest.mark.parametrize("mode", [1, 3])
@pytest.mark.parametrize("direction", [1, 2, 3, 4])
def test_an_order_refused_for_a_contract_never_quoted_leaves_nothing_behind(kind_id, mode, direction):
    """A contract of the reference with no bars yet: its order is refused (no price, or nothing to close)
    and the run goes on to its end, valuing only what it holds."""
    import test_backtest_universe as uni
    quoted = [r for r in uni.MINUTES if r[1] != 2]
    never = uni.symbols(kind_id)[2]
    t = pd.Timestamp("2024-03-01 09:31")
    seen = []

    def on_bar(ctx, msg, ind):
        if seen:
            return
        try:
            seen.append(BT["submitOrder"](ctx["engine"], (never, "X", t, m.Int(5), 12.0, 0.0, 1, m.Int(direction),
                                                           m.Int(0))))
        except Exception as e:  # noqa: BLE001 - the refusal text is the subject
            seen.append(str(e))

    cfg = uni.config(kind_id, matchingMode=m.Int(mode))
    engine = BT["createBacktester"](f"bt_never_quoted_{kind_id}_{mode}_{direction}", cfg,
                                    {"onBar": m.FunctionDef(on_bar)}, False, uni.reference(kind_id))
    try:
        BT["appendQuotationMsg"](engine, uni.bars(kind_id, quoted))
        BT["appendEndMarker"](engine)
        positions = BT["getPosition"](engine).to_pandas()
        portfolios = BT["getDailyTotalPortfolios"](engine).to_pandas()
    finally:
        BT["dropBacktestEngine"](engine)
    if direction in (1, 2):
        assert seen == [P + f"Market data for symbol {never} has not been received yet, and its last price is "
                        "unavailable."]
    else:  # nothing to close: a rejection row
        assert seen[0].to_list() == [1]
    assert never not in set(positions["symbol"])
    assert len(portfolios) == 1
