"""submitOrder from Python: order tuples of every field kind a strategy passes give the same orders
whether the call is the short one (engine, tuple[, label]), read field by field, or a longer one
converted the general way; order times are milliseconds whatever the temporal type."""
import datetime as dt
import re

import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m
from backtest_helpers import BT, STOCK_YEAR, config_from, engine_namer, open_orders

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
    (SYM, np.datetime64("NaT", "ms"), 5, 10.0, 100, 1),
    (SYM, pd.NaT, 5, 10.0, 100, 1),
    (SYM, np.datetime64("2024-01-02", "D"), 5, 10.0, 100, 1),
    (SYM, np.datetime64(2 ** 40, "s"), 5, 10.0, 100, 1),           # beyond a DATETIME
    (SYM, np.datetime64(2 ** 62, "us"), 5, 10.0, 100, 1),          # beyond a NANOTIMESTAMP
    (SYM, np.datetime64(-1_500_000_001, "ns"), 5, 10.0, 100, 1),   # before 1970: milliseconds round down
    (SYM, pd.Timestamp("1969-12-31 23:59:59.999999", tz="Asia/Shanghai"), 5, 10.0, 100, 1),
    (SYM, type("Stamp", (dt.datetime,), {})(2024, 1, 2, 9, 31), 5, 10.0, 100, 1),
], ids=["nan", "inf", "overflow", "bool", "extra-field", "utf8", "NaT", "pandas-NaT", "day-unit", "seconds-overflow",
        "micros-overflow", "negative-nanos", "zoned-pandas", "datetime-subclass"])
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
    ((SYM, [3, 1, 1, 99]), [3, 1]),                      # unordered, repeated and unknown ids
    ((SYM, m.Vector.from_list([2], type="LONG")), [2]),  # the ids submitOrder answers
    (("", [2, 3], "L"), [2, 3]),
    (("", [2, 3], "other"), []),                         # the label filter still applies
    (("000001.XSHE", [1, 2]), []),                       # and the symbol filter
])
def test_cancel_by_ids_cancels_each_named_open_order_once_in_the_order_given(args, ids):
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


def orders_from_on_bar(body, callbacks=None, mode=3):
    """Runs `body(engine)` in the first onBar of a two-bar backtest; its result and the trade details."""
    seen = {}

    def on_bar(ctx, msg, ind):
        if "result" not in seen:
            seen["result"] = body(ctx["engine"])

    fns = {"onBar": m.FunctionDef(on_bar)}
    fns.update(callbacks or {})
    cfg = config_from(STOCK_YEAR, {"dataType": m.Int(3), "matchingMode": m.Int(mode), "commission": 0.0, "tax": 0.0})
    engine = BT["createBacktester"](next(_names), cfg, fns, False)
    BT["appendQuotationMsg"](engine, bars())
    BT["appendEndMarker"](engine)
    details = BT["getTradeDetails"](engine).to_pandas()
    BT["dropBacktestEngine"](engine)
    return seen["result"], details


def test_ids_returned_keep_their_values_after_later_calls():
    """Results held in every way a strategy holds them keep their ids while later calls return theirs;
    the ones dropped at once are of the same class as those held."""
    import weakref
    order = (SYM, T, m.Int(5), 10.0, 100, m.Int(1))

    def body(engine):
        held, arrays, lists, weak, kinds = [], [], [], [], set()
        for i in range(1, 41):
            # Every third result comes the general road: both hand out the vectors the engine refills.
            ids = BT["submitOrder"](engine, order, "L", *([m.Int(0)] if i % 3 == 0 else []))
            kinds.add(type(ids))
            if i % 5 == 0:
                held.append((i, ids))
            elif i % 5 == 1:
                arrays.append((i, ids.to_numpy()))
            elif i % 5 == 2:
                lists.append((i, ids.to_list()))
            elif i % 5 == 3:
                weak.append((i, weakref.ref(ids)))
            del ids
            BT["submitOrder"](engine, order, "L")  # the next id, dropped at once
        general = BT["submitOrder"](engine, order, "L", m.Int(0))
        return held, arrays, lists, weak, kinds, general

    (held, arrays, lists, weak, kinds, general), details = orders_from_on_bar(body)
    assert kinds == {type(general)} == {m.Vector}
    assert general.to_list() == [81]
    for step, ids in held:
        assert ids.to_list() == [2 * step - 1] and str(ids) == f"[{2 * step - 1}]"
    for step, values in arrays + lists:
        assert list(values) == [2 * step - 1]
    for step, ref in weak:
        assert ref() is None or ref().to_list() == [2 * step - 1]
    assert sorted(details["orderId"]) == list(range(1, 82))


def test_ids_a_script_holds_keep_their_values_after_later_calls():
    on_bar = m.FunctionDef("""def (mutable ctx, msg, ind) {
        for (s in msg.keys()) {
            a = submitOrder(ctx["engine"], (s, msg[s]["tradeTime"], 5, 10.0, 100, 1), "L")
            submitOrder(ctx["engine"], (s, msg[s]["tradeTime"], 5, 10.0, 100, 1), "L")
            b = submitOrder(ctx["engine"], (s, msg[s]["tradeTime"], 5, 10.0, 100, 1), "L")
            submitOrder(ctx["engine"], (s, msg[s]["tradeTime"], 5, 10.0, 100, 1), "L")
            ctx["log"].append!(a[0])
            ctx["log"].append!(b[0])
        }
    }""")
    cfg = config_from(STOCK_YEAR, {"dataType": m.Int(3), "matchingMode": m.Int(3), "context": {"log": [0]}})
    engine = BT["createBacktester"](next(_names), cfg, {"onBar": on_bar}, False)
    BT["appendQuotationMsg"](engine, bars())
    BT["appendEndMarker"](engine)
    log = BT["getContextDict"](engine)["log"].to_list()
    details = BT["getTradeDetails"](engine).to_pandas()
    BT["dropBacktestEngine"](engine)
    assert log == [0, 1, 3, 5, 7]
    assert sorted(details["orderId"]) == list(range(1, 9))


def test_orders_with_a_script_callback_go_the_same_way():
    """An onOrder written in the engine's script (not Python) sees every order the direct road takes."""
    def body(engine):
        return [BT["submitOrder"](engine, (SYM, T, m.Int(5), 10.0, 100 * (i + 1), m.Int(1)), "L").to_list()
                for i in range(3)]

    on_order = m.FunctionDef("def (mutable ctx, orders) { ctx[\"seen\"] = 1 }")
    ids, details = orders_from_on_bar(body, {"onOrder": on_order})
    assert ids == [[1], [2], [3]]
    assert details.sort_values("orderId")["orderQty"].tolist() == [100, 200, 300]
    assert (details["orderStatus"] == 1).all()


def test_another_thread_is_refused_while_a_run_holds_the_engine():
    """A thread submitting while another thread's run waits inside onBar is refused at once."""
    import threading
    order = (SYM, T, m.Int(5), 10.0, 100, m.Int(1))
    inside, resume, seen = threading.Event(), threading.Event(), {}

    def on_bar(ctx, msg, ind):
        if not inside.is_set():
            seen["engine"] = ctx["engine"]
            inside.set()
            resume.wait(30)

    cfg = config_from(STOCK_YEAR, {"dataType": m.Int(3), "matchingMode": m.Int(3)})
    engine = BT["createBacktester"](next(_names), cfg, {"onBar": m.FunctionDef(on_bar)}, False)
    run = threading.Thread(target=lambda: BT["appendQuotationMsg"](engine, bars()))
    run.start()
    try:
        assert inside.wait(30)
        with pytest.raises(Exception, match=re.escape("Other threads is using this backtest engine.")):
            BT["submitOrder"](seen["engine"], order, "L")
    finally:
        resume.set()
        run.join(30)
    assert not run.is_alive()
    BT["appendEndMarker"](engine)
    assert BT["getTradeDetails"](engine).to_pandas().empty
    BT["dropBacktestEngine"](engine)


def test_two_threads_submitting_to_one_engine_get_distinct_ids():
    """Orders from two Python threads into an engine between appends: every call is taken once."""
    import threading
    cfg = config_from(STOCK_YEAR, {"dataType": m.Int(3), "matchingMode": m.Int(3), "commission": 0.0, "tax": 0.0})
    engine = BT["createBacktester"](next(_names), cfg, {"onBar": m.FunctionDef(lambda ctx, msg, ind: None)}, False)
    BT["appendQuotationMsg"](engine, bars().iloc[:1])
    got, errors = {0: [], 1: []}, []

    def submit(k):
        try:
            for _ in range(500):
                got[k].extend(BT["submitOrder"](engine, (SYM, T, m.Int(5), 10.0, 100, m.Int(1 + 2 * k))).to_list())
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(str(e))

    threads = [threading.Thread(target=submit, args=(k,)) for k in (0, 1)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not any(t.is_alive() for t in threads) and errors == []
    assert sorted(got[0] + got[1]) == list(range(1, 1001))
    details = BT["getTradeDetails"](engine).to_pandas()
    BT["dropBacktestEngine"](engine)
    assert sorted(details["orderId"]) == list(range(1, 1001))
    assert (details.groupby("direction")["orderId"].count() == 500).all()


# ---- futures and option orders: the nine-field tuple on both roads

FUT, OPT = "rb2405", "IO2406-C-3800"


def contract_bars(kind):
    frame = bars().drop(columns="symbol")
    frame.insert(0, "symbol", FUT if kind == "futures" else OPT)
    frame.insert(1, "symbolSource", "X")
    frame.insert(3, "tradingDay", frame["tradeTime"].dt.normalize())
    if kind == "option":
        frame["underlyingPrice"] = 3800.0
    return m.Table.from_pandas(frame, types={"tradingDay": "DATE"})


def contract_reference(kind):
    common = {"multiplier": 10.0, "marginRatio": 0.1, "tradeUnit": 1.0, "priceUnit": 1.0, "priceTick": 0.01,
              "commission": 1.5}
    if kind == "futures":
        frame = pd.DataFrame([dict(symbol=FUT, **common, deliveryCommissionMode=1)])
        return m.Table.from_pandas(frame.astype({"deliveryCommissionMode": np.int32}))
    day = dt.date(2024, 6, 28)
    frame = pd.DataFrame([dict(symbol=OPT, underlyingAssetType=2, type=1, strikePrice=3800.0, **common,
                               deliveryCommissionMode=1, lastTradingDay=day, exerciseDate=day,
                               exerciseSettlementDate=day)])
    frame = frame.astype({c: np.int32 for c in ("underlyingAssetType", "type", "deliveryCommissionMode")})
    return m.Table.from_pandas(frame, types={c: "DATE" for c in ("lastTradingDay", "exerciseDate",
                                                                   "exerciseSettlementDate")})


def contract_run(kind, orders, general, mode=3):
    """Trade details and open orders of a futures or option backtest whose first onBar submits `orders`
    in turn; the ids returned and the first error text."""
    seen = {"ids": []}

    def on_bar(ctx, msg, ind):
        if "done" in seen:
            return
        seen["done"] = True
        for order in orders:
            try:
                ids = (BT["submitOrder"](ctx["engine"], order, "L", m.Int(0)) if general
                       else BT["submitOrder"](ctx["engine"], order, "L"))
                seen["ids"].append(ids.to_list())
            except Exception as e:  # noqa: BLE001 - the text is compared across both roads
                seen.setdefault("error", str(e))
        seen["open"] = open_orders(BT["backtestGetOpenOrders"](ctx["engine"]))

    cfg = {"startDate": dt.date(2024, 1, 1), "endDate": dt.date(2024, 12, 31), "strategyGroup": kind,
           "cash": 1e7, "dataType": m.Int(3), "matchingMode": m.Int(mode)}
    engine = BT["createBacktester"](next(_names), cfg, {"onBar": m.FunctionDef(on_bar)}, False,
                                    contract_reference(kind))
    BT["appendQuotationMsg"](engine, contract_bars(kind))
    BT["appendEndMarker"](engine)
    details = BT["getTradeDetails"](engine).to_pandas()
    BT["dropBacktestEngine"](engine)
    return details, seen["open"], seen["ids"], seen.get("error")


def nine(symbol, t, order_type, price, stop, qty, direction, force=0, source="X"):
    return (symbol, source, t, order_type, price, stop, qty, direction, force)


@pytest.mark.parametrize("kind", ["futures", "option"])
@pytest.mark.parametrize("mode", [1, 3])
@pytest.mark.parametrize("orders", [
    # an open then its close, engine ints as the benches send them
    lambda s: [nine(s, T, m.Int(5), 10.0, 0.0, 2, m.Int(1)), nine(s, T, m.Int(5), 10.0, 0.0, 2, m.Int(3))],
    # plain ints, a float quantity, a stop price and a time in force kept on the order
    lambda s: [nine(s, np.datetime64(T.value, "ns"), 5, 10, 9.5, 3.0, 1, 1), nine(s, T.to_pydatetime(), 5, 9.9, 0, 1, 2)],
    # a resting buy far below the market, a market order (type 0) and engine scalars for its numbers
    lambda s: [nine(s, T, 5, 5.0, 0.0, 1, 1),
               nine(s, T, 0, m.Session().exec("10.0"), m.Session().exec("0.0"), m.Session().exec("4"), 1)],
    # a close of nothing (rejected), then fields the general road takes: an empty source, a null time in force
    lambda s: [nine(s, T, 5, 10.0, 0.0, 1, 3), nine(s, T, 5, 10.0, 0.0, 1, 1, float("nan"), source="")],
], ids=["open-close", "plain-numbers", "resting-and-market", "rejected-and-general"])
def test_nine_field_orders_are_the_same_on_both_roads(kind, mode, orders):
    symbol = FUT if kind == "futures" else OPT
    direct = contract_run(kind, orders(symbol), general=False, mode=mode)
    general = contract_run(kind, orders(symbol), general=True, mode=mode)
    assert direct[3] is None and general[3] is None
    assert direct[0].equals(general[0])
    assert direct[1].equals(general[1])
    assert direct[2] == general[2] == [[1], [2]]
    assert direct[0]["sendTime"].iloc[0] == T


@pytest.mark.parametrize("kind", ["futures", "option"])
@pytest.mark.parametrize("fields, message", [
    (lambda s: (s, "X", T, 5, 10.0, 0.0, 0, 1, 0), "Order qty must greater than zero."),
    (lambda s: (s, "X", T, 5, 10.0, 0.0, 1, 7, 0), "Invalid order direction 7"),
    (lambda s: (s, "X", T.value // 1_000_000, 5, 10.0, 0.0, 1, 1, 0),
     "Invalid type of column 2 in user order info, should be TEMPORAL category, but the real category is INTEGRAL."),
    (lambda s: (s, "X", T, 5, "10.0", 0.0, 1, 1, 0),
     "Invalid type of column 4 in user order info, should be FLOATING category, but the real category is LITERAL."),
    (lambda s: (s, "X", T, 5, 10.0, None, 1, 1, 0),
     "Invalid type of column 5 in user order info, should be FLOATING category, but the real category is NOTHING."),
    # the stock engine's six fields go the general way and are refused alike
    (lambda s: (s, T, 5, 10.0, 1, 1), "User order msg need symbol, symbolSource, timestamp, orderType, price"),
    (lambda s: (s, "X", T, 5, 10.0, 0.0, 1, 1, 0, "extra"), "User order msg need symbol, symbolSource"),
])
def test_nine_field_orders_are_refused_alike_on_both_roads(kind, fields, message):
    symbol = FUT if kind == "futures" else OPT
    direct = contract_run(kind, [fields(symbol)], general=False)
    general = contract_run(kind, [fields(symbol)], general=True)
    assert direct[3] == general[3]
    assert direct[3] is not None and message in direct[3]
    assert direct[0].equals(general[0])


def test_a_nine_field_tuple_to_a_stock_engine_is_refused_as_before():
    direct, error, _ = run((SYM, "X", T, 5, 10.0, 0.0, 100, 1, 0), general=False)
    general, error2, _ = run((SYM, "X", T, 5, 10.0, 0.0, 100, 1, 0), general=True)
    assert error == error2 and "User order msg need symbol, timestamp" in error
    assert direct.empty and general.empty
