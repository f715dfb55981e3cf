"""submitOrder from Python: order tuples of every field kind a strategy passes give the same orders
whether the call is the short one (engine, tuple[, label]), read field by field, or a longer one
converted the general way; order times are milliseconds whatever the temporal type."""
import datetime as dt
import re

import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m
from backtest_helpers import BT, STOCK_YEAR, config_from, engine_namer

SYM = "600000.XSHG"
T = pd.Timestamp("2024-01-02 09:31")
_names = engine_namer("bt_order_entry")


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


def bars():
    times = pd.to_datetime(["2024-01-02 09:31", "2024-01-02 09:32"]).values.astype("datetime64[ms]")
    close = np.array([10.0, 10.0])
    return pd.DataFrame({"symbol": [SYM, SYM], "tradeTime": times, "open": close, "low": close * 0.99,
                         "high": close * 1.01, "close": close, "volume": np.array([1000, 1000], dtype=np.int64),
                         "upLimitPrice": close * 1.1, "downLimitPrice": close * 0.9})


def run(order, general, mode=3):
    """Trade details of a backtest whose first onBar submits `order`; the error text if it raised."""
    seen = {}

    def on_bar(ctx, msg, ind):
        if seen:
            return
        try:
            if general:
                seen["ids"] = BT["submitOrder"](ctx["engine"], order, "L", m.Int(0))
            else:
                seen["ids"] = BT["submitOrder"](ctx["engine"], order, "L")
        except Exception as e:  # noqa: BLE001 - the text is compared across both roads
            seen["error"] = str(e)

    cfg = config_from(STOCK_YEAR, {"dataType": m.Int(3), "matchingMode": m.Int(mode), "commission": 0.0,
                                   "tax": 0.0})
    engine = BT["createBacktester"](next(_names), cfg, {"onBar": m.FunctionDef(on_bar)}, False)
    BT["appendQuotationMsg"](engine, bars())
    BT["appendEndMarker"](engine)
    details = BT["getTradeDetails"](engine).to_pandas()
    BT["dropBacktestEngine"](engine)
    return details, seen.get("error"), seen.get("ids")


STAMPS = [
    np.datetime64(T.value // 1_000_000, "ms"),
    np.datetime64(T.value, "ns"),
    np.datetime64(T.value // 1000, "us"),
    np.datetime64(T.value // 1_000_000_000, "s"),
    T,
    T.to_pydatetime(),
    m.Session().exec("2024.01.02T09:31:00.000"),
    m.Session().exec("2024.01.02T09:31:00.000000000"),
    m.Session().exec("2024.01.02T09:31:00"),
]


@pytest.mark.parametrize("stamp", STAMPS, ids=lambda s: type(s).__name__ + str(getattr(s, "dtype", "")))
@pytest.mark.parametrize("fields", [
    lambda t: (SYM, t, m.Int(5), 10.0, 100, m.Int(1)),   # a limit buy as the benches send it
    lambda t: (SYM, t, 5, 10, 100.0, 1),                # plain ints and a float quantity
    lambda t: (SYM, t, m.Int(5), m.Session().exec("10.0"), m.Session().exec("100"), m.Int(1)),
])
@pytest.mark.parametrize("mode", [1, 3])
def test_both_roads_give_the_same_order_at_the_same_millisecond(stamp, fields, mode):
    order = fields(stamp)
    direct, error, ids = run(order, general=False, mode=mode)
    general, error2, ids2 = run(order, general=True, mode=mode)
    assert error is None and error2 is None
    assert direct.equals(general)
    assert ids.to_list() == ids2.to_list() == [1]
    assert direct["sendTime"].iloc[0] == T
    assert (direct["orderStatus"] == 1).sum() == 1


@pytest.mark.parametrize("order, message", [
    ((SYM, T.value // 1_000_000, 5, 10.0, 100, 1),
     "Invalid type of column 1 in user order info, should be TEMPORAL category, but the real category is INTEGRAL."),
    ((SYM, T, 5, "10.0", 100, 1),
     "Invalid type of column 3 in user order info, should be FLOATING category, but the real category is LITERAL."),
    ((SYM, T, 5, 10.0, None, 1),
     "Invalid type of column 4 in user order info, should be INTEGRAL category, but the real category is NOTHING."),
    ((SYM, T, 5, 10.0, 100), "User order msg need symbol, timestamp, order type, price, order quantity and order flag"),
    ((SYM, T, 5, 10.0, 0, 1), "Order qty must greater than zero."),
    (("", T, 5, 10.0, 100, 1), "Market data for symbol  has not been received yet"),
])
def test_both_roads_refuse_alike(order, message):
    direct, error, _ = run(order, general=False)
    general, error2, _ = run(order, general=True)
    assert error == error2
    assert message in error
    assert direct.empty and general.empty


@pytest.mark.parametrize("order", [
    (SYM, T, 5, float("nan"), 100, 1),      # a null price
    (SYM, T, 5, float("inf"), 100, 1),
    (SYM, T, 5, 10.0, 2 ** 63, 1),          # beyond a LONG: the general road's refusal
    (SYM, T, 5, 10.0, True, 1),             # a bool is no int here
    (SYM, T, 5, 10.0, 100, 1, "extra"),
    ("é" + SYM, T, 5, 10.0, 100, 1),        # text beyond ASCII
], ids=["nan", "inf", "overflow", "bool", "extra-field", "utf8"])
def test_both_roads_agree_on_awkward_fields(order):
    direct, error, ids = run(order, general=False, mode=1)
    general, error2, ids2 = run(order, general=True, mode=1)
    assert error == error2
    assert direct.equals(general)
    assert (ids is None) == (ids2 is None)
    if ids is not None:
        assert ids.to_list() == ids2.to_list()


def cancel_run(cancel_args):
    """Trade details after three resting limit buys on the first bar and one cancelOrder call with
    `cancel_args` (after the engine) on the next; the error text if it raised."""
    seen = {}

    def on_bar(ctx, msg, ind):
        engine = ctx["engine"]
        if not seen:
            for price in (9.5, 9.6, 9.7):
                BT["submitOrder"](engine, (SYM, T, m.Int(5), price, 100, m.Int(1)), "L")
            seen["sent"] = True
            return
        if len(seen) > 1:
            return
        try:
            BT["cancelOrder"](engine, *cancel_args)
            seen["done"] = True
        except Exception as e:  # noqa: BLE001 - the text is compared
            seen["error"] = str(e)

    cfg = config_from(STOCK_YEAR, {"dataType": m.Int(3), "matchingMode": m.Int(1), "commission": 0.0, "tax": 0.0})
    engine = BT["createBacktester"](next(_names), cfg, {"onBar": m.FunctionDef(on_bar)}, False)
    BT["appendQuotationMsg"](engine, bars())
    BT["appendEndMarker"](engine)
    details = BT["getTradeDetails"](engine).to_pandas()
    BT["dropBacktestEngine"](engine)
    return details, seen.get("error")


def cancelled(details):
    return details.loc[details["orderStatus"] == 2, "orderId"].to_list()


@pytest.mark.parametrize("args, ids", [
    ((SYM,), [1, 2, 3]),
    ((SYM, [3, 1, 1, 99]), [1, 3]),                      # unordered, repeated and unknown ids
    ((SYM, m.Vector.from_list([2], type="LONG")), [2]),  # the ids submitOrder answers
    (("", [2, 3], "L"), [2, 3]),
    (("", [2, 3], "other"), []),                         # the label filter still applies
    (("000001.XSHE", [1, 2]), []),                       # and the symbol filter
])
def test_cancel_by_ids_cancels_each_named_open_order_once_in_id_order(args, ids):
    details, error = cancel_run(args)
    assert error is None
    assert cancelled(details) == ids


def test_cancel_without_a_condition_is_refused():
    details, error = cancel_run(("", [], ""))
    assert "Must specify at least one condition in cancelOrder." in error
    assert cancelled(details) == []


def test_repeated_field_reads_of_a_bar_follow_the_steps():
    seen = []

    def on_bar(ctx, msg, ind):
        bar = msg[SYM]
        first, again = bar["close"], bar["close"]
        assert isinstance(first, m.Double) and isinstance(again, m.Double)
        seen.append((first.to_python(), again.to_python(), bar["volume"].to_python()))

    frame = bars()
    frame["close"] = [10.0, 10.5]
    frame["volume"] = np.array([1000, 2000], dtype=np.int64)
    cfg = config_from(STOCK_YEAR, {"dataType": m.Int(3), "matchingMode": m.Int(3)})
    engine = BT["createBacktester"](next(_names), cfg, {"onBar": m.FunctionDef(on_bar)}, False)
    BT["appendQuotationMsg"](engine, frame)
    BT["appendEndMarker"](engine)
    BT["dropBacktestEngine"](engine)
    assert seen == [(10.0, 10.0, 1000), (10.5, 10.5, 2000)]


@pytest.mark.parametrize("general", [False, True])
def test_an_order_sent_from_the_callbacks_of_an_order_is_read_on_its_own(general):
    """onOrder of the first order sends a second one (other quantity and price); each order keeps its fields."""
    sent, started = [], []

    def submit(engine, order):
        return BT["submitOrder"](engine, order, "L", m.Int(0)) if general else BT["submitOrder"](engine, order, "L")

    def on_bar(ctx, msg, ind):
        if not started:
            started.append(True)
            sent.append(submit(ctx["engine"], (SYM, T, m.Int(5), 10.0, 100, m.Int(1))).to_list())

    def on_order(ctx, order):
        if not sent and order["orderId"].to_python() == 1 and order["status"].to_python() == 4:
            sent.append(submit(ctx["engine"], (SYM, T, 5, 10.5, 300, 1)).to_list())

    cfg = config_from(STOCK_YEAR, {"dataType": m.Int(3), "matchingMode": m.Int(3), "commission": 0.0, "tax": 0.0})
    engine = BT["createBacktester"](next(_names), cfg, {"onBar": m.FunctionDef(on_bar),
                                                        "onOrder": m.FunctionDef(on_order)}, False)
    BT["appendQuotationMsg"](engine, bars())
    BT["appendEndMarker"](engine)
    details = BT["getTradeDetails"](engine).to_pandas()
    BT["dropBacktestEngine"](engine)
    assert sent == [[2], [1]]  # the inner call returns first
    rows = details.sort_values("orderId")
    assert rows["orderQty"].tolist() == [100, 300]
    assert rows["orderPrice"].tolist() == [10.0, 10.5]
    assert (rows["orderStatus"] == 1).all()
