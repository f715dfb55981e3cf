"""An order message that raises is refused whole on the stock, futures, option and securities-credit engines:
a check that fails part-way (a contract without usable reference data, a market order of a symbol never
quoted, an order of algorithm type 9 that neither buys nor sells) leaves cash, frozen funds, positions, open
orders, trade rows and the next order id as a run that never made the call has them, wherever the order
stands in the message and in both matching modes. A fill the simulator reported before a later order of the
message failed is booked with it, also at the day's last step. The checks follow each order's own step order: an
order that its algorithm prices, its cash or its position to close rejects first gets its id and rejected row,
against what the message's orders before it did to the account."""
import datetime as dt
import re

import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m
import test_backtest_futures as fut
import test_backtest_margin as mar
import test_backtest_option as opt
import test_backtest_stock as stk
import test_backtest_stock_tick as tick
from backtest_helpers import BT, BacktestRun, engine_namer, nine_field_order, open_orders, py

P = "[PLUGIN::BACKTEST] "
NOT_QUOTED = P + "Market data for symbol {} has not been received yet, and its last price is unavailable."


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


def six(symbol, time, order_type, price, qty, direction):
    return (symbol, pd.Timestamp(time), m.Int(order_type), float(price), qty, m.Int(direction))


SIX_TYPES = {"symbol": "STRING", "timestamp": "TIMESTAMP", "orderType": "INT", "price": "DOUBLE", "orderQty": "LONG",
             "direction": "INT"}
NINE_TYPES = {"symbol": "STRING", "symbolSource": "STRING", "timestamp": "TIMESTAMP", "orderType": "INT",
              "price": "DOUBLE", "stopPrice": "DOUBLE", "orderQty": "LONG", "direction": "INT", "timeInForce": "INT"}


def table(rows, types):
    frame = pd.DataFrame([[py(v) for v in r] for r in rows], columns=list(types))
    return m.Table.from_pandas(frame, types=types)


def plain(value):
    """A value compared across runs: NaN and null alike, numbers rounded past float noise."""
    value = py(value)
    if isinstance(value, float):
        return None if np.isnan(value) else round(value, 6)
    return value if isinstance(value, (int, str, type(None))) else str(value)


def frame_rows(frame):
    return [[plain(v) for v in row] for row in frame.astype(object).values.tolist()]


def dict_state(d):
    return sorted((plain(k), plain(v)) for k, v in d.items()) if len(d) else []


class Kind:
    """One engine kind: how to make its run, its steps of two days, the order that fills at once (at its
    insertion in mode 1 on snapshots), a later order that rests, the refused orders with their texts, and
    what its positions are."""

    def __init__(self, make, days, times, quote, good, probe, refusals, positions, types):
        self.make, self.days, self.times, self.quote, self.good, self.probe = make, days, times, quote, good, probe
        self.refusals, self.positions, self.types = refusals, positions, types


# ---- stock: snapshots of 600000.XSHG; 600036.XSHG is never quoted

STOCK_TIMES = ["2024-01-02 10:00:00", "2024-01-02 10:00:03", "2024-01-02 10:00:06"]


def stock_days(symbol=stk.SYM, times=STOCK_TIMES, next_day="2024-01-03 10:00:00"):
    return (stk.snapshots([(symbol, t, 10.0, 9.99, 10.01) for t in times]),
            stk.snapshots([(symbol, next_day, 10.0, 9.99, 10.01)]))


class StockRun(BacktestRun):
    names = engine_namer("bt_refused_stock")

    @staticmethod
    def config(**over):
        return stk.config(dataType=m.Int(1), outputOrderInfo=True, **over)


def stock_positions(run):
    return [dict_state(run.call("getPosition", stk.SYM))]


STOCK = Kind(
    make=lambda cb, mode: StockRun(cb, matchingMode=m.Int(mode)),
    days=stock_days(), times=STOCK_TIMES, quote="onSnapshot",
    good=lambda t: six(stk.SYM, t, 5, 10.02, 100, 1),
    probe=lambda t: six(stk.SYM, t, 5, 9.0, 100, 1),
    refusals={"not quoted": (lambda t: six("600036.XSHG", t, 0, 0.0, 100, 1), NOT_QUOTED.format("600036.XSHG"))},
    positions=stock_positions, types=SIX_TYPES)


# ---- securities credit: the same snapshots on a Friday and a Monday; 600001.XSHG has no margin information

MARGIN_TIMES = ["2024-03-01 10:00:00", "2024-03-01 10:00:03", "2024-03-01 10:00:06"]


class MarginRun(BacktestRun):
    names = engine_namer("bt_refused_margin")
    reference = mar.reference

    @staticmethod
    def config(**over):
        return mar.config(dataType=m.Int(1), **over)


def margin_positions(run):
    return [frame_rows(run.frame(getter)) for getter in ("getMarginSecuPosition", "getMarginTradingPosition",
                                                          "getSecuLendingPosition")]


MARGIN = Kind(
    make=lambda cb, mode: MarginRun(cb, matchingMode=m.Int(mode)),
    days=stock_days(times=MARGIN_TIMES, next_day="2024-03-04 10:00:00"), times=MARGIN_TIMES,
    quote="onSnapshot",
    good=lambda t: six(mar.SYM, t, 5, 10.02, 100, 1),
    probe=lambda t: six(mar.SYM, t, 5, 9.0, 100, 1),
    refusals={
        "not quoted": (lambda t: six("600036.XSHG", t, 0, 0.0, 100, 1), NOT_QUOTED.format("600036.XSHG")),
        # Selling collateral makes the symbol's positions, which need its margin trading information.
        "no reference": (lambda t: six("600001.XSHG", t, 5, 10.0, 100, 2),
                         P + "Can't get margin trading infomation of 600001.XSHG at date 2024.03.01."),
    },
    positions=margin_positions, types=SIX_TYPES)


# ---- futures: snapshots of rb2405; hc2405 is listed but never quoted

FUT_TIMES = ["2024-01-02 09:30:00", "2024-01-02 09:30:03", "2024-01-02 09:30:06"]
CONTRACT = dict(multiplier=10.0, marginRatio=0.1, tradeUnit=1.0, commission=2.5, deliveryCommissionMode=1)


def futures_reference():
    # A contract with a fee figure no contract can have refuses the engine (test_backtest_reference_refusals).
    return fut.reference([dict(CONTRACT, symbol=fut.SYM), dict(CONTRACT, symbol="hc2405")])


class FuturesRun(fut.Run):
    names = engine_namer("bt_refused_futures")


def nine(symbol, source, t, order_type, price, qty, direction):
    return nine_field_order(symbol, source, t, order_type, price, qty, direction)


def contract_refusals(source, symbol, price, listed):
    def o(sym, order_type=5, direction=1):
        return lambda t: nine(sym, source, t, order_type, price, 1, direction)
    return {
        "no reference": (o("zz9999"), P + "Can't get security reference data of symbol zz9999."),
        "not quoted": (o(listed, order_type=0), NOT_QUOTED.format(listed)),
        # A resting limit order too: the cash check values the new position at the last price.
        "not quoted, limit": (o(listed), NOT_QUOTED.format(listed)),
        "type 9 closing": (o(symbol, direction=3), P + "Only support direction 1 and 2 in algorithm type 9 order."),
    }


def futures_positions(run):
    return [dict_state(run.call("getPosition", s)) for s in (fut.SYM, "hc2405")]


FUTURES = Kind(
    make=lambda cb, mode: FuturesRun(cb, ref=futures_reference(), dataType=m.Int(1), matchingMode=m.Int(mode),
                                     enableAlgoOrder=True),
    days=(fut.snapshots([(t, 100.0, 99.5, 100.5) for t in FUT_TIMES]),
          fut.snapshots([("2024-01-03 09:30:00", 100.0, 99.5, 100.5)])),
    times=FUT_TIMES, quote="onSnapshot",
    good=lambda t: nine(fut.SYM, "SHFE", t, 5, 101.0, 1, 1),
    probe=lambda t: nine(fut.SYM, "SHFE", t, 5, 95.0, 1, 1),
    refusals=contract_refusals("SHFE", fut.SYM, 100.0, "hc2405"),
    positions=futures_positions, types=NINE_TYPES)


# ---- options: minute bars of OPT1; OPT2 is listed but never quoted

OPT_TIMES = ["2024-01-02 09:31", "2024-01-02 09:32", "2024-01-02 09:33"]


def option_reference():
    rows = [opt.reference().to_pandas()]
    rows.append(opt.reference(symbol="OPT2").to_pandas())
    frame = pd.concat(rows, ignore_index=True)
    for c in ("underlyingAssetType", "type", "deliveryCommissionMode"):
        frame[c] = frame[c].astype(np.int32)
    return m.Table.from_pandas(frame, types={c: "DATE" for c in ("lastTradingDay", "exerciseDate",
                                                                   "exerciseSettlementDate")})


class OptionRun(opt.Run):
    names = engine_namer("bt_refused_option")


OPTION = Kind(
    make=lambda cb, mode: OptionRun(cb, ref=option_reference(), matchingMode=m.Int(mode), enableAlgoOrder=True),
    days=(opt.bars([(t, 0.05, 2.9) for t in OPT_TIMES]), opt.bars([("2024-01-03 09:31", 0.05, 2.9)])),
    times=OPT_TIMES, quote="onBar",
    good=lambda t: nine(opt.SYM, "X", t, 5, 0.05, 1, 1),
    probe=lambda t: nine(opt.SYM, "X", t, 5, 0.04, 1, 1),
    refusals=contract_refusals("X", opt.SYM, 0.05, "OPT2"),
    positions=lambda run: [dict_state(run.call("getPosition", s)) for s in (opt.SYM, "OPT2")],
    types=NINE_TYPES)

KINDS = {"stock": STOCK, "margin": MARGIN, "futures": FUTURES, "option": OPTION}
CASES = [(kind, refusal) for kind, k in KINDS.items() for refusal in k.refusals]


def message(kind, refusal, place, t):
    bad = kind.refusals[refusal][0](t)
    rows = {"alone": [bad], "first": [bad, kind.good(t)], "later": [kind.good(t), bad]}[place]
    return table(rows, kind.types)


def run_case(kind, mode, submit, step=0, on_order=None, probe=True):
    """A run whose quote callback calls submit(engine) at its step `step` of the first day (when given), then
    reads the account there and, with `probe`, submits the resting probe order; gives what the call raised, the
    account read at that step, the probe's id and, after the next day and the end, the trade rows and the
    portfolio rows."""
    seen = {"steps": 0}

    def on_quote(ctx, msg, ind):
        e = ctx["engine"]
        now = seen["steps"]
        seen["steps"] += 1
        if now != step:
            return
        if submit is not None:
            try:
                submit(e)
            except Exception as ex:  # noqa: BLE001 - the refusal text is the subject
                seen["error"] = str(ex)
        seen["account"] = (plain(BT["getAvailableCash"](e)),
                           frame_rows(open_orders(BT["backtestGetOpenOrders"](e))), kind.positions(run))
        if probe:
            seen["probe"] = BT["submitOrder"](e, kind.probe(kind.times[now])).to_list()

    callbacks = {kind.quote: on_quote}
    if kind.quote != "onBar":
        callbacks["onBar"] = None
    if on_order is not None:
        callbacks["onOrder"] = on_order
    run = kind.make(callbacks, mode)
    first, second = kind.days
    run.feed(first)
    try:
        run.feed(second)
        run.end()
        seen["later"] = None
    except Exception as ex:  # noqa: BLE001 - a fill lost at the day end fails the next append
        seen["later"] = str(ex)
    seen["details"] = frame_rows(run.frame("getTradeDetails"))
    seen["portfolios"] = frame_rows(run.frame("getDailyTotalPortfolios"))
    run.drop()
    return seen


def algo_type(refusal):
    return m.Int(9) if refusal == "type 9 closing" else m.Int(0)


@pytest.mark.parametrize("place", ["alone", "first", "later"])
@pytest.mark.parametrize("mode", [1, 3])
@pytest.mark.parametrize("kind_id, refusal", CASES)
def test_a_message_refused_part_way_changes_nothing(kind_id, refusal, mode, place):
    kind = KINDS[kind_id]
    text = kind.refusals[refusal][1]
    t = kind.times[0]
    refused = run_case(kind, mode, lambda e: BT["submitOrder"](e, message(kind, refusal, place, t), "",
                                                               algo_type(refusal)))
    control = run_case(kind, mode, None)
    assert refused.pop("error") == text
    # The probe sent after the refusal takes id 1, as it does where no call was made.
    assert refused == control
    assert control["probe"] == [1] and control["later"] is None


@pytest.mark.parametrize("kind_id", ["stock", "margin", "futures"])
@pytest.mark.parametrize("refusal", ["not quoted"])
def test_a_message_refused_at_the_days_last_step_leaves_the_next_day_running(kind_id, refusal):
    """The order before the refused one would fill at its insertion; refused whole, it is never sent, and the
    next day's rows are taken as in a run that never made the call."""
    kind = KINDS[kind_id]
    t = kind.times[2]
    refused = run_case(kind, 1, lambda e: BT["submitOrder"](e, message(kind, refusal, "later", t)), step=2,
                       probe=False)
    control = run_case(kind, 1, None, step=2, probe=False)
    assert refused.pop("error") == kind.refusals[refusal][1]
    assert refused == control
    assert control["later"] is None


# An order the account can't pay for: refused with a rejected row, which onOrder is shown at once.
UNPAID = {"stock": lambda t: six(stk.SYM, t, 5, 10.0, 10**7, 1), "margin": lambda t: six(mar.SYM, t, 5, 10.0, 10**7, 1),
          "futures": lambda t: nine(fut.SYM, "SHFE", t, 5, 100.0, 10**6, 1)}


class Refusing(Exception):
    pass


def refuse_rejections(ctx, order):
    if py(order["status"]) == -1:
        raise Refusing("the strategy refuses a rejection")


@pytest.mark.parametrize("step", [0, 2])
@pytest.mark.parametrize("kind_id", list(UNPAID))
def test_a_fill_reported_before_a_later_order_raised_is_booked_at_once(kind_id, step):
    """The first order fills at its insertion; the second is rejected and onOrder raises on it. The fill is
    booked before the error leaves submitOrder, as in a run whose onOrder takes the rejection quietly: not a
    step late, and at the day's last step (2) not lost to the day end. No later order books it meanwhile."""
    kind = KINDS[kind_id]
    t = kind.times[step]

    def submit(e):
        BT["submitOrder"](e, table([kind.good(t), UNPAID[kind_id](t)], kind.types))
    raised = run_case(kind, 1, submit, step=step, on_order=refuse_rejections, probe=False)
    quiet = run_case(kind, 1, submit, step=step, on_order=lambda ctx, order: None, probe=False)
    assert "the strategy refuses a rejection" in raised.pop("error")
    assert raised == quiet
    assert quiet["later"] is None


def two_sided(symbol, source, t, order_type, price):
    return (symbol, source, pd.Timestamp(t), m.Int(order_type), m.Int(1), price * 0.99, 1, m.Int(2), price * 1.01, 1,
            0.0, 0.0, True)


@pytest.mark.parametrize("mode", [1, 3])
@pytest.mark.parametrize("kind_id, source, price, listed", [("futures", "SHFE", 100.0, "hc2405"),
                                                            ("option", "X", 0.05, "OPT2")])
@pytest.mark.parametrize("refusal", ["no reference", "not quoted", "not quoted, limit"])
def test_a_two_sided_quote_is_checked_as_its_two_legs(kind_id, source, price, listed, refusal, mode):
    """A quote (algorithm type 8) whose legs would raise takes no id: neither its own nor its legs'."""
    kind = KINDS[kind_id]
    t = kind.times[0]
    symbol, order_type, text = {
        "no reference": ("zz9999", 5, P + "Can't get security reference data of symbol zz9999."),
        "not quoted": (listed, 0, NOT_QUOTED.format(listed)),
        "not quoted, limit": (listed, 5, NOT_QUOTED.format(listed)),
    }[refusal]
    refused = run_case(kind, mode, lambda e: BT["submitOrder"](e, two_sided(symbol, source, t, order_type, price), "",
                                                               m.Int(8)))
    control = run_case(kind, mode, None)
    assert refused.pop("error") == text
    assert refused == control


@pytest.mark.parametrize("kind_id, close, reason", [
    ("stock", lambda t: six("600036.XSHG", t, 5, 10.0, 100, 3),
     "Symbol 600036.XSHG does not have any position information."),
    ("futures", lambda t: nine("hc2405", "SHFE", t, 5, 100.0, 1, 3),
     "Insufficient position to close. (Order quantity: 1, closable position: 0)"),
])
def test_a_closing_order_with_nothing_to_close_is_still_rejected_with_its_id(kind_id, close, reason):
    """Filled at once, a closing limit order of a symbol never quoted meets the position check before the price
    limits it would need: a rejected row, no error."""
    kind = KINDS[kind_id]
    seen = run_case(kind, 3, lambda e: BT["submitOrder"](e, close(kind.times[0])))
    assert "error" not in seen and seen["probe"] == [2]
    assert [reason in row for row in seen["details"] if row[0] == 1] == [True]


# ---- orders an earlier step of the intake rejects: an id and a rejected row each, in their place

TWELVE_TYPES = {"symbol": "STRING", "symbolSource": "STRING", "timestamp": "TIMESTAMP", "orderType": "INT",
                "price": "DOUBLE", "stopLossPrice": "DOUBLE", "takeProfitPrice": "DOUBLE", "orderQty": "LONG",
                "direction": "INT", "slippage": "DOUBLE", "timeInForce": "INT", "expireTime": "TIMESTAMP"}


def twelve(symbol, source, t, price, qty, direction, stop, take_profit):
    return (symbol, source, pd.Timestamp(t), m.Int(5), float(price), float(stop), float(take_profit), qty,
            m.Int(direction), 0.0, m.Int(0), pd.Timestamp("2024-12-31"))


NEVER = "600036.XSHG"   # never quoted: no last price, no limits
MAKE = {
    "stock": lambda cb, mode: StockRun(cb, matchingMode=m.Int(mode), enableAlgoOrder=True),
    "margin": lambda cb, mode: MarginRun(cb, ref=mar.reference(symbols=(mar.SYM, NEVER)), matchingMode=m.Int(mode)),
    "futures": lambda cb, mode: FuturesRun(cb, ref=futures_reference(), dataType=m.Int(1), matchingMode=m.Int(mode),
                                           enableAlgoOrder=True),
    "option": lambda cb, mode: OptionRun(cb, ref=option_reference(), matchingMode=m.Int(mode), enableAlgoOrder=True,
                                         outputOrderInfo=True),
}


def submitted(kind_id, mode, rows, types, algo=0, held=(), probe=False):
    """A run of the kind's first day whose first quote submits the message of `rows` (each a function of the
    time; none: no call) with algorithm type `algo`, after `held` set positions by hand; gives the ids or the
    error, the available cash right after the call, with `probe` the id of the kind's probe order sent then,
    and the trade rows (orderId, orderStatus, orderInfo)."""
    kind = KINDS[kind_id]
    seen = {}

    def on_quote(ctx, msg, ind):
        if "cash" in seen:
            return
        e = ctx["engine"]
        if rows:
            message = table([row(kind.times[0]) for row in rows], types)
            try:
                seen["ids"] = BT["submitOrder"](e, message, "", m.Int(algo)).to_list()
            except Exception as ex:  # noqa: BLE001 - the refusal text is the subject
                seen["error"] = str(ex)
        seen["cash"] = plain(BT["getAvailableCash"](e))
        if probe:
            seen["probe"] = BT["submitOrder"](e, kind.probe(kind.times[0])).to_list()

    callbacks = {kind.quote: on_quote}
    if kind.quote != "onBar":
        callbacks["onBar"] = None
    run = MAKE[kind_id](callbacks, mode)
    for position in held:
        run.call("setPosition", *position)
    run.feed(kind.days[0])
    run.end()
    seen["rows"] = [(int(r.orderId), int(r.orderStatus), r.orderInfo)
                    for r in run.frame("getTradeDetails").itertuples()]
    run.drop()
    return seen


CASH = "Insufficient available cash. (Available cash: {:.6f})"
NO_POSITION = "Symbol {} does not have any position information."
SHORT_OF = "Insufficient position to close. (Order quantity: {}, closable position: {})"
ALGO = "Invalid algorithm order: {}."
TAKE_BELOW_STOP = "takeProfitPrice price must be greater than stopPrice when direction is 1"
PRICES_ZERO = "orderPrice, stopPrice and takeProfitPrice must be greater than zero"
HELD_STOCK = [(NEVER, 100, 10.0)]   # a last price, no limits
HELD_FUTURES = [("hc2405", 2, 100.0, 100.0)]
HELD_OPTION = [("OPT2", 2, 0.05, 0.05)]


def stock_row(symbol, price, qty, direction, order_type=5):
    return lambda t: six(symbol, t, order_type, price, qty, direction)


def futures_row(symbol, price, qty, direction, order_type=5, source="SHFE"):
    return lambda t: nine(symbol, source, t, order_type, price, qty, direction)


BOTH, AT_ONCE = (1, 3), (3,)
# modes, kind, algorithm type, positions set by hand, the message's rows and types, and each order's rejection
REJECTED = {
    "stock: buy beyond the cash, never quoted": (
        BOTH, "stock", 0, (), [stock_row(NEVER, 10.0, 10**7, 1)], SIX_TYPES, [CASH.format(1e6)]),
    "stock: short sale beyond the cash, never quoted": (
        BOTH, "stock", 0, (), [stock_row(NEVER, 10.0, 10**7, 2)], SIX_TYPES, [CASH.format(1e6)]),
    "stock: algorithm order, take-profit below stop": (
        BOTH, "stock", 5, (), [lambda t: twelve(NEVER, "XSHG", t, 10.0, 100, 1, 11.0, 10.0)], TWELVE_TYPES,
        [ALGO.format(TAKE_BELOW_STOP)]),
    "stock: algorithm order, prices 0": (
        BOTH, "stock", 5, (), [lambda t: twelve(NEVER, "XSHG", t, 0.0, 100, 1, 0.0, 0.0)], TWELVE_TYPES,
        [ALGO.format(PRICES_ZERO)]),
    "stock: held by hand, a buy, a sale and a short close beyond it": (
        BOTH, "stock", 0, HELD_STOCK,
        [stock_row(NEVER, 10.0, 10**7, 1), stock_row(NEVER, 10.0, 200, 3), stock_row(NEVER, 10.0, 100, 4)],
        SIX_TYPES, [CASH.format(999000.0), SHORT_OF.format(200, 100), SHORT_OF.format(100, 0)]),
    "stock: closing orders with nothing held": (
        BOTH, "stock", 0, (), [stock_row(NEVER, 10.0, 100, 3), stock_row(NEVER, 10.0, 100, 4)], SIX_TYPES,
        [NO_POSITION.format(NEVER)] * 2),
    # Resting, a futures order's cash check comes first, and values the new position at its last price.
    "futures: algorithm order, never quoted": (
        AT_ONCE, "futures", 5, (), [lambda t: twelve("hc2405", "SHFE", t, 100.0, 1, 1, 110.0, 100.0)],
        TWELVE_TYPES, [ALGO.format(TAKE_BELOW_STOP)]),
    "futures: held by hand, a buy and a short sale beyond the cash": (
        BOTH, "futures", 0, HELD_FUTURES,
        [futures_row("hc2405", 100.0, 10**6, 1), futures_row("hc2405", 100.0, 10**6, 2)], NINE_TYPES,
        [CASH.format(999795.0)] * 2),
    "futures: held by hand, closes beyond it": (
        BOTH, "futures", 0, HELD_FUTURES,
        [futures_row("hc2405", 100.0, 3, 3), futures_row("hc2405", 100.0, 1, 4)], NINE_TYPES,
        [SHORT_OF.format(3, 2), SHORT_OF.format(1, 0)]),
    "futures: held by hand, algorithm order": (
        BOTH, "futures", 5, HELD_FUTURES, [lambda t: twelve("hc2405", "SHFE", t, 100.0, 1, 1, 110.0, 100.0)],
        TWELVE_TYPES, [ALGO.format(TAKE_BELOW_STOP)]),
    "option: held by hand, a buy beyond the cash": (
        BOTH, "option", 0, HELD_OPTION, [futures_row("OPT2", 0.05, 10**8, 1, source="X")], NINE_TYPES,
        [CASH.format(999000.0)]),
    "option: held by hand, closes beyond it": (
        BOTH, "option", 0, HELD_OPTION,
        [futures_row("OPT2", 0.05, 3, 3, source="X"), futures_row("OPT2", 0.05, 1, 4, source="X")], NINE_TYPES,
        [SHORT_OF.format(3, 2), SHORT_OF.format(1, 0)]),
    # A buy (at once) and a margin buy are priced once their cash, guarantee and credit checks pass.
    "securities credit: a buy and a margin buy beyond the account, never quoted": (
        BOTH, "margin", 0, (), [stock_row(NEVER, 10.0, 10**7, 1), stock_row(NEVER, 10.0, 10**7, 3)], SIX_TYPES,
        [CASH.format(1e6), "Insufficient margin guarantee balance. (margin guarantee balance: 1000000.000000)"]),
    # Sales of holdings are priced only to fill, once the holdings cover them.
    "securities credit: market sales with nothing held, never quoted": (
        BOTH, "margin", 0, (), [stock_row(NEVER, 0.0, 100, 2, order_type=0), stock_row(NEVER, 0.0, 100, 6, order_type=0),
                                stock_row(NEVER, 0.0, 100, 8, order_type=0)], SIX_TYPES,
        ["Insufficient collateral and margin buy positions to close. (Order quantity: 100, closable collateral "
         "position: 0, closable margin buy position: 0)",
         "Insufficient margin buy positions to close. (Order quantity: 100, closable margin buy position: 0)",
         "Insufficient security lending positions to close. (Order quantity: 100, closable security lending "
         "position: 0)"]),
}


@pytest.mark.parametrize("case, mode", [(case, mode) for case, spec in REJECTED.items() for mode in spec[0]])
def test_an_order_an_earlier_step_rejects_gets_its_id_and_rejected_row(case, mode):
    """Filled at once, an order meets its price limits (which a symbol never quoted, or held only by hand, does
    not have) after its algorithm prices, its cash and its position to close: rejected there, it gets its id and
    its rejected row, as a resting order does."""
    _, kind_id, algo, held, rows, types, reasons = REJECTED[case]
    seen = submitted(kind_id, mode, rows, types, algo, held)
    ids = list(range(1, len(rows) + 1))
    assert "error" not in seen and seen["ids"] == ids
    assert seen["rows"] == [(i, -1, reason) for i, reason in zip(ids, reasons)]


GOOD_STOCK = stock_row(stk.SYM, 10.0, 1000, 1)
# Each message holds an order whose own checks pass and that then needs what its symbol lacks.
RAISING = {
    "stock: a buy of a symbol held by hand, after a fill": (
        "stock", 0, HELD_STOCK, [GOOD_STOCK, stock_row(NEVER, 10.0, 100, 1)], SIX_TYPES, NOT_QUOTED.format(NEVER)),
    "stock: a sale of a symbol held by hand, after a rejected order": (
        "stock", 0, HELD_STOCK, [stock_row(NEVER, 10.0, 10**7, 1), stock_row(NEVER, 10.0, 100, 3)], SIX_TYPES,
        NOT_QUOTED.format(NEVER)),
    "stock: a buy the cash covers only once an earlier sale filled": (
        "stock", 0, HELD_STOCK + [(stk.SYM, 1000, 10.0)],
        [stock_row(stk.SYM, 10.0, 1000, 3), stock_row(NEVER, 10.0, 99_900, 1)], SIX_TYPES, NOT_QUOTED.format(NEVER)),
    "futures: a buy of a contract held by hand, after a fill": (
        "futures", 0, HELD_FUTURES, [lambda t: FUTURES.good(t), futures_row("hc2405", 100.0, 1, 1)], NINE_TYPES,
        NOT_QUOTED.format("hc2405")),
    "futures: a close of a contract held by hand, after a rejected order": (
        "futures", 0, HELD_FUTURES, [futures_row("hc2405", 100.0, 10**6, 1), futures_row("hc2405", 100.0, 2, 3)],
        NINE_TYPES, NOT_QUOTED.format("hc2405")),
    "securities credit: a buy of a symbol never quoted": (
        "margin", 0, (), [stock_row(NEVER, 10.0, 100, 1)], SIX_TYPES, NOT_QUOTED.format(NEVER)),
    "securities credit: a margin buy of a symbol never quoted, after a rejected buy": (
        "margin", 0, (), [stock_row(NEVER, 10.0, 10**7, 1), stock_row(NEVER, 10.0, 100, 3)], SIX_TYPES,
        NOT_QUOTED.format(NEVER)),
    "securities credit: a buy of a symbol never quoted, after a fill": (
        "margin", 0, (), [stock_row(mar.SYM, 10.0, 100, 1), stock_row(NEVER, 10.0, 99_900, 1)], SIX_TYPES,
        NOT_QUOTED.format(NEVER)),
    "option: a buy of an option held by hand, after a fill": (
        "option", 0, HELD_OPTION, [lambda t: OPTION.good(t), futures_row("OPT2", 0.05, 1, 1, source="X")],
        NINE_TYPES, NOT_QUOTED.format("OPT2")),
}


@pytest.mark.parametrize("case", list(RAISING))
def test_an_order_that_passes_its_checks_and_reaches_a_raising_step_refuses_its_message_whole(case):
    """Filled at once: whatever the orders before it did or were refused, the message takes no id and changes
    nothing (cash, trade rows, the next id) against a run that never made the call."""
    kind_id, algo, held, rows, types, text = RAISING[case]
    refused = submitted(kind_id, 3, rows, types, algo, held, probe=True)
    control = submitted(kind_id, 3, None, types, algo, held, probe=True)
    assert refused.pop("error") == text
    assert refused == control and control["probe"] == [1]


# kind, positions set by hand, the orders before (filled at once), the last order (a function of its quantity)
# whose symbol has no limits, the largest quantity the cash left by the orders before covers, and that cash
AFTER_FILLS = {
    "stock: a buy": ("stock", HELD_STOCK, [stock_row(stk.SYM, 10.0, 1000, 1)],
                     lambda q: stock_row(NEVER, 10.0, q, 1), 98_900, 989000.0),
    "stock: a short sale and its close": (
        "stock", HELD_STOCK, [stock_row(stk.SYM, 10.0, 1000, 2), stock_row(stk.SYM, 9.9, 1000, 4)],
        lambda q: stock_row(NEVER, 10.0, q, 1), 99_910, 999100.0),
    "futures: a buy above the last price": ("futures", HELD_FUTURES, [futures_row(fut.SYM, 101.0, 1, 1)],
                                            lambda q: futures_row("hc2405", 100.0, q, 1), 9753, 999682.5),
    "futures: a short closed": ("futures", HELD_FUTURES + [(fut.SYM, -3, 102.0, 102.0)],
                                [futures_row(fut.SYM, 101.0, 3, 4)], lambda q: futures_row("hc2405", 100.0, q, 1),
                                9754, 999810.0),
    "option: a written option bought back": ("option", HELD_OPTION + [(opt.SYM, -2, 0.06, 0.06)],
                                             [futures_row(opt.SYM, 0.05, 2, 4, source="X")],
                                             lambda q: futures_row("OPT2", 0.05, q, 1, source="X"), 1998, 999200.0),
}


@pytest.mark.parametrize("case", list(AFTER_FILLS))
@pytest.mark.parametrize("beyond", [False, True])
def test_an_order_is_checked_against_the_cash_the_orders_before_it_in_the_message_left(case, beyond):
    """Filled at once, the orders before it move the cash (a fill's fee, margin and valuation at the last price, a
    close's proceeds and released margin): the last order is rejected with its id one unit beyond what that cash
    covers, and refuses the message whole (it would need limits its symbol lacks) at what it covers."""
    kind_id, held, before, last, covered, cash = AFTER_FILLS[case]
    rows = before + [last(covered + beyond)]
    seen = submitted(kind_id, 3, rows, NINE_TYPES if kind_id != "stock" else SIX_TYPES, held=held)
    if beyond:
        ids = list(range(1, len(rows) + 1))
        assert seen["ids"] == ids
        assert seen["rows"] == [(i, 1, "") for i in ids[:-1]] + [(ids[-1], -1, CASH.format(cash))]
    else:
        symbol = "hc2405" if kind_id == "futures" else "OPT2" if kind_id == "option" else NEVER
        assert seen["error"] == NOT_QUOTED.format(symbol) and seen["rows"] == []


@pytest.mark.parametrize("kind_id, quoted", [("stock", stk.SYM), ("margin", mar.SYM)])
def test_a_buy_beyond_the_cash_after_a_fill_is_rejected_with_its_id(kind_id, quoted):
    seen = submitted(kind_id, 3, [stock_row(quoted, 10.0, 100, 1), stock_row(NEVER, 10.0, 99_901, 1)], SIX_TYPES)
    assert seen["ids"] == [1, 2]
    assert seen["rows"] == [(1, 1, ""), (2, -1, CASH.format(999000.0))]


@pytest.mark.parametrize("qty, ids, rows, error", [
    (10**6, [1], [(2, -1, CASH.format(999795.0)), (3, -1, CASH.format(999795.0))], None),
    (1, None, [], NOT_QUOTED.format("hc2405")),
])
def test_a_two_sided_quote_of_a_contract_held_by_hand_is_checked_leg_by_leg(qty, ids, rows, error):
    def quote(t):
        return ("hc2405", "SHFE", pd.Timestamp(t), m.Int(5), m.Int(1), 99.0, qty, m.Int(2), 101.0, qty, 0.0, 0.0, True)
    types = {"symbol": "STRING", "symbolSource": "STRING", "timestamp": "TIMESTAMP", "orderType": "INT",
             "bidOffsetFlag": "INT", "bidPrice": "DOUBLE", "bidQty": "LONG", "askOffsetFlag": "INT",
             "askPrice": "DOUBLE", "askQty": "LONG", "bidDifftolerance": "DOUBLE", "askDifftolerance": "DOUBLE",
             "quantityAllowed": "BOOL"}
    seen = submitted("futures", 3, [quote], types, 8, HELD_FUTURES)
    assert seen.get("ids") == ids and seen.get("error") == error
    assert seen["rows"] == rows


# ---- stock tick data: an order no exchange takes is routed after its cash and position checks

TICK_TIME = f"{tick.D1} 09:30:00.100"


# Data type 0 takes matching mode 1 only.
@pytest.mark.parametrize("data_type, mode", [(0, 1), (5, 1), (5, 2), (6, 1), (6, 2)])
def test_tick_orders_of_no_exchange_an_earlier_step_rejects_get_their_ids(data_type, mode):
    tick_cfg = {"dataType": m.Int(data_type), "matchingMode": m.Int(mode), "outputOrderInfo": True}
    if data_type == 6:
        tick_cfg["frequency"] = None
    t = pd.Timestamp(TICK_TIME)
    bad = "830001.XBJE"
    for rows, ids, rejected, error in [
        ([tick.order(tick.SH, t, 9.0, 100, 1), tick.order(bad, t, 9.5, 10**9, 1), tick.order(bad, t, 9.5, 100, 3),
          tick.order(bad, t, 9.5, 100, 4)], [1, 2, 3, 4],
         [(2, CASH.format(999100.0)), (3, NO_POSITION.format(bad)), (4, NO_POSITION.format(bad))], None),
        # The buy its cash covers needs its exchange: the message is refused whole.
        ([tick.order(bad, t, 9.5, 10**9, 1), tick.order(bad, t, 9.5, 100, 1)], None, [],
         P + "Invalid symbol source, must be 'XSHG' or 'XSHE'."),
    ]:
        run = tick.Run(**tick_cfg)
        msg = table(rows, SIX_TYPES)
        if error is None:
            assert run.call("submitOrder", msg).to_list() == ids
        else:
            with pytest.raises(Exception, match=re.escape(error)):
                run.call("submitOrder", msg)
        details = run.frame("getTradeDetails")
        assert [(int(r.orderId), r.orderInfo) for r in details.itertuples() if r.orderStatus == -1] == rejected
        assert py(run.call("getAvailableCash")) == (1e6 - 900 if ids else 1e6)
        assert run.call("submitOrder", tick.order(tick.SH, t, 9.0, 100, 1)).to_list() == [len(ids or []) + 1]
        run.drop()


# ---- securities credit: a buy its own checks reject, wherever it stands in the message

# Friday's first snapshot opens collateral, a margin buy and a short sale of 1,000 each; Monday's snapshot
# takes the message, so that every direction has something to close or repay.
CREDIT_SETUP = [stock_row(mar.SYM, 10.02, 1000, 1), stock_row(mar.SYM, 10.02, 1000, 3),
                stock_row(mar.SYM, 10.0, 1000, 4)]
CREDIT_TIMES = MARGIN_TIMES + ["2024-03-04 10:00:00"]
# An order of each direction on the quoted symbol that its checks pass.
CREDIT_ORDERS = {1: stock_row(mar.SYM, 10.02, 100, 1), 2: stock_row(mar.SYM, 9.98, 100, 2),
                 3: stock_row(mar.SYM, 10.02, 100, 3), 4: stock_row(mar.SYM, 10.0, 100, 4),
                 5: stock_row(mar.SYM, 100.0, 0, 5), 6: stock_row(mar.SYM, 9.98, 100, 6),
                 7: stock_row(mar.SYM, 0.0, 100, 7, order_type=0), 8: stock_row(mar.SYM, 10.02, 100, 8)}
# Buys of a symbol never quoted: beyond what the account allows (rejected there), or within it (priced next).
CREDIT_BUYS = {
    "collateral buy beyond the cash": (stock_row(NEVER, 10.0, 10**7, 1), "Insufficient available cash. "),
    "margin buy beyond the guarantee": (stock_row(NEVER, 10.0, 10**7, 3), "Insufficient margin guarantee balance. "),
    "collateral buy": (stock_row(NEVER, 10.0, 100, 1), None),
    "margin buy": (stock_row(NEVER, 10.0, 100, 3), None),
}
PLACES = {"first": lambda o, b: [b, o], "last": lambda o, b: [o, b], "between": lambda o, b: [o, b, o]}


def credit_run(mode, rows):
    """Monday's message of `rows` after Friday's setup; gives the ids or the error, what onOrder saw of the
    message's orders, their trade rows, the positions and the available cash right after the call, and the id
    of the probe sent then."""
    seen = {"steps": 0, "orders": []}

    def on_quote(ctx, msg, ind):
        e = ctx["engine"]
        t = CREDIT_TIMES[seen["steps"]]
        seen["steps"] += 1
        if seen["steps"] == 1:
            BT["submitOrder"](e, table([r(t) for r in CREDIT_SETUP], SIX_TYPES))
        if seen["steps"] != len(CREDIT_TIMES):
            return
        if rows:
            try:
                seen["ids"] = BT["submitOrder"](e, table([r(t) for r in rows], SIX_TYPES)).to_list()
            except Exception as ex:  # noqa: BLE001 - the refusal text is the subject
                seen["error"] = str(ex)
        seen["cash"] = plain(BT["getAvailableCash"](e))
        seen["positions"] = margin_positions(run)
        seen["probe"] = BT["submitOrder"](e, MARGIN.probe(t)).to_list()

    def on_order(ctx, order):
        if py(order["orderId"]) > len(CREDIT_SETUP):
            seen["orders"].append((py(order["orderId"]), py(order["status"])))

    run = MarginRun({"onSnapshot": on_quote, "onBar": None, "onOrder": on_order},
                    ref=mar.reference(symbols=(mar.SYM, NEVER)), matchingMode=m.Int(mode))
    run.feed(MARGIN.days[0])
    run.feed(MARGIN.days[1])
    run.end()
    seen["rows"] = [(int(r.orderId), int(r.orderStatus), r.orderInfo)
                    for r in run.frame("getTradeDetails").itertuples() if r.orderId > len(CREDIT_SETUP)]
    run.drop()
    return seen


@pytest.mark.parametrize("buy", [b for b, (_, reason) in CREDIT_BUYS.items() if reason])
@pytest.mark.parametrize("place", list(PLACES))
@pytest.mark.parametrize("direction", list(CREDIT_ORDERS))
@pytest.mark.parametrize("mode", [1, 3])
def test_a_credit_buy_its_checks_reject_gets_its_id_wherever_it_stands(mode, direction, place, buy):
    """Whatever the orders before it did to cash, guarantee and debt, the buy of a symbol never quoted that the
    account can't carry gets its id, its rejected row and its onOrder; the other orders book as they would
    without it."""
    never, reason = CREDIT_BUYS[buy]
    rows = PLACES[place](CREDIT_ORDERS[direction], never)
    seen = credit_run(mode, rows)
    first = len(CREDIT_SETUP) + 1
    ids = list(range(first, first + len(rows)))
    assert "error" not in seen and seen["ids"] == ids
    rejected = ids[rows.index(never)]
    assert [r[2].startswith(reason) for r in seen["rows"] if r[0] == rejected] == [True]
    assert [r[1] for r in seen["rows"] if r[0] == rejected] == [-1]
    assert (rejected, -1) in seen["orders"]
    without = credit_run(mode, [r for r in rows if r is not never])
    assert (seen["cash"], seen["positions"]) == (without["cash"], without["positions"])
    assert seen["probe"] == [ids[-1] + 1]


@pytest.mark.parametrize("place", list(PLACES))
@pytest.mark.parametrize("direction", list(CREDIT_ORDERS))
@pytest.mark.parametrize("mode, buy", [(3, "collateral buy"), (3, "margin buy"), (1, "margin buy")])
def test_a_credit_buy_its_checks_pass_refuses_its_message_whole_wherever_it_stands(mode, buy, direction, place):
    """Priced once its checks pass, the buy of a symbol never quoted raises: the message takes no id and changes
    nothing. (Resting, a collateral buy is not priced.)"""
    never, _ = CREDIT_BUYS[buy]
    seen = credit_run(mode, PLACES[place](CREDIT_ORDERS[direction], never))
    control = credit_run(mode, None)
    assert seen.pop("error") == NOT_QUOTED.format(NEVER)
    assert seen == control and control["probe"] == [len(CREDIT_SETUP) + 1]


@pytest.mark.parametrize("mode, rows, reasons", [
    (3, [stock_row(mar.SYM, 10.0, 100, 3), stock_row(NEVER, 10.0, 10**7, 1)],
     ["", "Insufficient available cash. (Available cash: 1000000.000000)"]),
    (3, [stock_row(mar.SYM, 10.0, 100, 1), stock_row(NEVER, 10.0, 10**7, 3)],
     ["", "Insufficient margin guarantee balance. (margin guarantee balance: 999700.000000)"]),
    (3, [stock_row(NEVER, 10.0, 100, 2), stock_row(NEVER, 10.0, 10**7, 1)],
     ["Insufficient collateral and margin buy positions to close. (Order quantity: 100, closable collateral "
      "position: 0, closable margin buy position: 0)",
      "Insufficient available cash. (Available cash: 1000000.000000)"]),
    (3, [stock_row(mar.SYM, 100.0, 0, 5), stock_row(NEVER, 10.0, 10**7, 1)],
     ["", "Insufficient available cash. (Available cash: 1000000.000000)"]),
    (1, [stock_row(mar.SYM, 10.0, 100, 1), stock_row(NEVER, 10.0, 10**7, 3)],
     ["", "Insufficient margin guarantee balance. (margin guarantee balance: 999000.000000)"]),
])
def test_a_credit_buy_rejected_after_another_order_on_a_fresh_account(mode, rows, reasons):
    seen = submitted("margin", mode, rows, SIX_TYPES, probe=True)
    assert "error" not in seen and seen["ids"] == [1, 2] and seen["probe"] == [3]
    rejected = {i: reason for i, reason in zip([1, 2], reasons) if reason}
    assert [(i, s, info) for i, s, info in seen["rows"] if s == -1] == [(i, -1, r) for i, r in rejected.items()]
