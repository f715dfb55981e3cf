"""The day end in the trade details: each order still open gets a row of status -3 (in the table and in the
user's real-time table), the sequence numbers start again at 1 each day, and with enableAlgoOrder every row
ends with the algorithm-order columns."""
import datetime as dt

import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m
from backtest_helpers import BT, STOCK_YEAR, BacktestRun, config_from, engine_namer, py

import test_backtest_bond as bond
import test_backtest_futures as futures
import test_backtest_margin as margin
import test_backtest_multi as multi
import test_backtest_option as option

STOCK = "600000.XSHG"
OPEN_AT_DAY_END = -3
ALGO_COLUMNS = ["algoOrderType", "motherOrderId", "timeInForce", "expireTime"]


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


def stock_bars(times, close=10.0):
    t = pd.to_datetime(times).values.astype("datetime64[ms]")
    n = len(t)
    c = np.full(n, close)
    return pd.DataFrame({"symbol": pd.Series([STOCK] * n, dtype=object), "tradeTime": t, "open": c, "low": c,
                         "high": c, "close": c, "volume": np.full(n, 1000, dtype=np.int64), "upLimitPrice": c * 1.1,
                         "downLimitPrice": c * 0.9})


class StockRun(BacktestRun):
    names = engine_namer("bt_day_end_stock")

    @staticmethod
    def config(**over):
        return config_from(dict(STOCK_YEAR, dataType=m.Int(3), matchingMode=m.Int(1), commission=0.0, tax=0.0), over)


class FuturesRun(BacktestRun):
    names = engine_namer("bt_day_end_futures")
    config = futures.config
    reference = futures.reference


class OptionRun(BacktestRun):
    names = engine_namer("bt_day_end_option")
    config = option.config
    reference = option.reference


class MarginRun(BacktestRun):
    names = engine_namer("bt_day_end_margin")
    config = margin.config
    reference = margin.reference


class BondRun(BacktestRun):
    names = engine_namer("bt_day_end_bond")
    config = bond.config
    reference = bond.reference


class MultiRun(BacktestRun):
    names = engine_namer("bt_day_end_multi")
    config = multi.config


def stamp(t):
    return pd.Timestamp(t)


# Each engine: its run class and settings, the quotation callback, two steps on each of two days, and a buy
# that rests below the market, stamped at a step's time.
ENGINES = {
    "stock": dict(
        run=StockRun, cfg={}, quote="onBar",
        days=[("2024-03-04 09:31", "2024-03-04 09:32"), ("2024-03-05 09:31", "2024-03-05 09:32")],
        data=lambda times: stock_bars(times),
        order=lambda t: (STOCK, stamp(t), m.Int(5), 9.0, 100, m.Int(1)), qty=100),
    "futures": dict(
        run=FuturesRun, cfg=dict(matchingMode=m.Int(1)), quote="onBar",
        days=[("2024-01-02 09:31", "2024-01-02 09:32"), ("2024-01-03 09:31", "2024-01-03 09:32")],
        data=lambda times: futures.bars([(t, 100.0) for t in times]),
        order=lambda t: futures.order(t, 95.0, 2, 1, order_type=5), qty=2),
    "option": dict(
        run=OptionRun, cfg=dict(matchingMode=m.Int(1)), quote="onBar",
        days=[("2024-01-02 09:31", "2024-01-02 09:32"), ("2024-01-03 09:31", "2024-01-03 09:32")],
        data=lambda times: option.bars([(t, 0.05, 2.9) for t in times]),
        order=lambda t: option.order(t, 0.04, 3, 1, order_type=5), qty=3),
    "margin": dict(
        run=MarginRun, cfg=dict(dataType=m.Int(3), matchingMode=m.Int(1)), quote="onBar",
        days=[("2024-03-01 10:00", "2024-03-01 10:01"), ("2024-03-04 10:00", "2024-03-04 10:01")],
        data=lambda times: stock_bars(times),
        order=lambda t: margin.order(9.5, 100, 1, time=t), qty=100),
    "bond": dict(
        run=BondRun, cfg=dict(dataType=m.Int(2), matchingMode=m.Int(1), cash=1e9), quote="onSnapshot",
        days=[("2024-04-10 10:00:00", "2024-04-10 10:01:00"), ("2024-04-11 10:00:00", "2024-04-11 10:01:00")],
        data=lambda times: bond.snapshots([(t, 100.0, 100.5) for t in times]),
        order=lambda t: bond.bond_order(t, 1, 99.0, 1_000_000, channel="X_BOND"), qty=1_000_000, open_qty=0),
    "multi-asset": dict(
        run=MultiRun, cfg=dict(cash={"stock": 1e6}), quote="onBar", account="stock",
        days=[("2024-04-01 09:31", "2024-04-01 09:32"), ("2024-04-02 09:31", "2024-04-02 09:32")],
        data=lambda times: {"multiAsset": multi.unified([(STOCK, 0, t, 10.0) for t in times])},
        order=lambda t: multi.order(STOCK, t, 9.0, 100, 1), qty=100),
    "multi-asset futures": dict(
        run=MultiRun, cfg=dict(cash={"futures": 1e6}), quote="onBar", account="futures",
        ref=multi.futures_reference,
        days=[("2024-04-01 09:31", "2024-04-01 09:32"), ("2024-04-02 09:31", "2024-04-02 09:32")],
        data=lambda times: {"multiAsset": multi.unified([(multi.FUT, 1, t, 3500.0) for t in times])},
        order=lambda t: multi.order(multi.FUT, t, 3400.0, 1, 1), qty=1),
}


def submit(case, engine, order):
    if "account" in case:
        return BT["submitOrder"](engine, order, "rest", m.Int(0), case["account"])
    return BT["submitOrder"](engine, order, "rest")


def resting_run(name, order_days=(0, 1), realtime=None, **cfg):
    """Runs the engine `name` over its two days; on each day of `order_days` a buy that rests is sent at the
    day's first step, labelled "rest". `realtime`: the user's real-time tables. Gives the trade details."""
    case = ENGINES[name]
    first_steps = {case["days"][d][0] for d in order_days}

    def on_quote(ctx, msg, ind):
        t = pd.Timestamp(py(ctx["tradeTime"])).strftime("%Y-%m-%d %H:%M:%S")
        for step in first_steps:
            if pd.Timestamp(step) == pd.Timestamp(t):
                submit(case, ctx["engine"], case["order"](step))

    ref = case["ref"]() if "ref" in case else None
    run = case["run"]({case["quote"]: on_quote}, ref=ref, **{**case["cfg"], **cfg})
    if realtime is not None:
        run.call("setRealTimeOutputTable", realtime if "account" not in case else {case["account"]: realtime})
    run.feed(case["data"]([t for day in case["days"] for t in day]))
    run.end()
    details = run.frame("getTradeDetails")
    run.drop()
    return details


@pytest.mark.parametrize("name", list(ENGINES))
@pytest.mark.parametrize("seq", [False, True], ids=["plain", "seqNum"])
def test_an_order_open_at_the_day_end_gets_a_row_of_its_own_each_day(name, seq):
    case = ENGINES[name]
    details = resting_run(name, outputSeqNum=seq)
    assert details["orderStatus"].tolist() == [4, OPEN_AT_DAY_END, 4, OPEN_AT_DAY_END]
    # The order of each day is forgotten at that day's end: the first order has no row at the second.
    assert details["orderId"].tolist() == [1, 1, 2, 2]
    ended = details[details.orderStatus == OPEN_AT_DAY_END]
    last_steps = [pd.Timestamp(day[-1]) for day in case["days"]]
    assert ended["tradeTime"].tolist() == last_steps
    assert ended["tradePrice"].tolist() == [0.0, 0.0]
    # The quantity still open; a bond order reports none.
    assert ended["tradeQty"].tolist() == [case.get("open_qty", case["qty"])] * 2
    assert ended["orderQty"].tolist() == [case["qty"]] * 2
    assert ended["label"].tolist() == ["rest", "rest"]
    if "account" in case:
        assert details["assetType"].tolist() == [case["account"]] * 4
    accepted = details[details.orderStatus == 4]
    for col in ("symbol", "direction", "sendTime", "orderPrice"):
        assert ended[col].tolist() == accepted[col].tolist(), col
    if seq:
        assert details["seqNum"].tolist() == [1, 2, 1, 2]
    else:
        assert "seqNum" not in details


def test_the_reproducer_of_a_resting_limit_buy():
    details = resting_run("stock", order_days=(0,), outputSeqNum=True, outputOrderInfo=True,
                          outputTradeSeqNum=True)
    assert details[["orderStatus", "tradeQty", "tradePrice", "seqNum"]].values.tolist() == [
        [4, 0, 0.0, 1], [OPEN_AT_DAY_END, 100, 0.0, 2]]
    row = details.iloc[1]
    assert row["tradeTime"] == pd.Timestamp("2024-03-04 09:32") and row["sendTime"] == pd.Timestamp("2024-03-04 09:31")
    assert row["orderPrice"] == 9.0 and row["orderInfo"] == ""
    # No trade: no trade sequence number.
    assert pd.isna(row["tradeSeqNum"])


@pytest.mark.parametrize("fate, statuses", [
    ("filled", [1]),                                      # at the market: filled at once
    ("cancelled", [4, 2]),                                # cancelled at the next step
    ("partly filled", [4, 0, 0, OPEN_AT_DAY_END]),        # more than the bars' volume
])
def test_only_orders_still_open_get_the_day_end_row(fate, statuses):
    qty = 3000 if fate == "partly filled" else 100
    price = 10.0 if fate != "cancelled" else 9.0
    steps = []

    def on_bar(ctx, msg, ind):
        e = ctx["engine"]
        steps.append(1)
        if len(steps) == 1:
            BT["submitOrder"](e, (STOCK, pd.Timestamp("2024-03-04 09:31"), m.Int(5), price, qty, m.Int(1)))
        elif len(steps) == 2 and fate == "cancelled":
            BT["cancelOrder"](e, "", [1])

    run = StockRun({"onBar": on_bar}, matchingMode=m.Int(3 if fate == "filled" else 1))
    run.feed(stock_bars(["2024-03-04 09:31", "2024-03-04 09:32", "2024-03-04 09:33", "2024-03-05 09:31"]))
    run.end()
    details = run.frame("getTradeDetails")
    run.drop()
    assert details["orderStatus"].tolist() == statuses
    if fate == "partly filled":
        traded = int(details.loc[details.orderStatus == 0, "tradeQty"].sum())
        assert 0 < traded < qty
        assert details["tradeQty"].iloc[-1] == qty - traded


def two_fills_a_day(name):
    """Two orders on each of two days that fill at once (matching mode 3)."""
    case = ENGINES[name]
    prices = {"stock": 10.0, "futures": 100.0, "option": 0.05, "margin": 10.0}

    def fill_order(t):
        if name == "stock":
            return (STOCK, stamp(t), m.Int(5), 10.0, 100, m.Int(1))
        if name == "margin":
            return margin.order(10.0, 100, 1, time=t)
        mod = futures if name == "futures" else option
        return mod.order(t, prices[name], 1, 1, order_type=5)

    def on_quote(ctx, msg, ind):
        t = pd.Timestamp(py(ctx["tradeTime"]))
        if any(pd.Timestamp(day[0]) == t for day in case["days"]):
            for _ in range(2):
                BT["submitOrder"](ctx["engine"], fill_order(t.strftime("%Y-%m-%d %H:%M:%S")))
    return case, on_quote


@pytest.mark.parametrize("name", ["stock", "futures", "option", "margin"])
def test_sequence_numbers_start_again_each_day(name):
    case, on_quote = two_fills_a_day(name)
    run = case["run"]({case["quote"]: on_quote}, **{**case["cfg"], "matchingMode": m.Int(3)}, outputSeqNum=True,
                      outputTradeSeqNum=True)
    run.feed(case["data"]([t for day in case["days"] for t in day]))
    run.end()
    details = run.frame("getTradeDetails")
    run.drop()
    assert details["orderStatus"].tolist() == [1, 1, 1, 1]
    assert details["seqNum"].tolist() == [1, 2, 1, 2]
    assert details["tradeSeqNum"].tolist() == [1, 2, 1, 2]


def test_the_option_engine_numbers_its_last_trading_day_close_after_the_open_orders_rows():
    last_day = "2024-01-02"
    sent = []

    def on_bar(ctx, msg, ind):
        if not sent:
            sent.append(BT["submitOrder"](ctx["engine"], option.order(f"{last_day} 09:31", 0.04, 3, 1, order_type=5)))

    run = OptionRun({"onBar": on_bar}, ref=option.reference(lastTradingDay=dt.date(2024, 1, 2)),
                    matchingMode=m.Int(1), outputSeqNum=True)
    run.call("setPosition", option.SYM, 2, 0.05, 0.05, "")
    run.feed(option.bars([(f"{last_day} 09:31", 0.05, 2.9), (f"{last_day} 09:32", 0.05, 2.9),
                          ("2024-01-03 09:31", 0.05, 2.9)]))
    run.end()
    details = run.frame("getTradeDetails")
    run.drop()
    # Accepted, still open at the day end, then the exchange's close of the position: one day's numbering.
    assert details["orderStatus"].tolist() == [4, OPEN_AT_DAY_END, 1]
    assert details["label"].tolist()[2] == "__auto_close_position_on_last_trading_day"
    assert details["seqNum"].tolist() == [1, 2, 3]


def test_a_two_sided_bond_quote_open_at_the_day_end_gets_a_bid_and_an_ask_row():
    times = ["2024-04-10 10:00:00", "2024-04-10 10:01:00", "2024-04-11 10:00:00"]
    quote = (bond.SYM, pd.Timestamp(times[0]), m.Int(1), m.Int(0), 99.0, 1_000_000, 101.0, 2_000_000, m.Int(3), 0,
             "X_BOND")
    sent = []

    def on_snapshot(ctx, msg, ind):
        if not sent:
            sent.append(BT["submitOrder"](ctx["engine"], quote, "quote"))

    run = BondRun({"onSnapshot": on_snapshot}, dataType=m.Int(2), matchingMode=m.Int(1), cash=1e9, outputSeqNum=True)
    run.call("setPosition", bond.SYM, 5_000_000, 100.0, 100.0, "")
    run.feed(bond.snapshots([(t, 100.0, 100.5) for t in times]))
    run.end()
    details = run.frame("getTradeDetails")
    run.drop()
    ended = details[details.orderStatus == OPEN_AT_DAY_END]
    assert ended[["orderId", "direction", "orderPrice", "orderQty", "tradeQty", "tradePrice", "label"]].values.tolist() \
        == [[1, 1, 99.0, 1_000_000, 0, 0.0, "quote"], [1, 2, 101.0, 2_000_000, 0, 0.0, "quote"]]
    assert ended["tradeTime"].tolist() == [pd.Timestamp(times[1])] * 2
    assert details["seqNum"].tolist() == list(range(1, len(details) + 1))
    # Its acceptance is reported side by side too, each side with its own price and quantity.
    accepted = details[details.orderStatus == 4]
    assert accepted[["direction", "orderPrice", "orderQty"]].values.tolist() == [[1, 99.0, 1_000_000],
                                                                               [2, 101.0, 2_000_000]]


REALTIME_TYPES = {"orderId": "LONG", "symbol": "STRING", "direction": "INT", "sendTime": "TIMESTAMP",
                  "orderPrice": "DOUBLE", "orderQty": "LONG", "tradeTime": "TIMESTAMP", "tradePrice": "DOUBLE",
                  "tradeQty": "LONG", "orderStatus": "INT", "label": "STRING"}


def empty_table(types):
    return m.Table.from_pandas(pd.DataFrame({name: pd.Series([], dtype=object) for name in types}), types=types)


@pytest.mark.parametrize("name", ["stock", "futures", "bond", "multi-asset", "multi-asset futures"])
def test_the_real_time_table_gets_the_day_end_rows_too(name):
    case = ENGINES[name]
    types = dict(REALTIME_TYPES)
    if name == "bond":
        types["yield"] = "DOUBLE"
    if case["run"].config(**case["cfg"]).get("outputOrderInfo"):
        types["orderInfo"] = "STRING"
    types["seqNum"] = "LONG"
    if "account" in case:
        # An account's real-time table names the account in its second column.
        types = {"orderId": "LONG", "account": "STRING", **{k: v for k, v in types.items() if k != "orderId"}}
    table = empty_table(types)
    details = resting_run(name, outputSeqNum=True, realtime={"tradeDetails": table})
    got = table.to_pandas()
    assert got["orderStatus"].tolist() == [4, OPEN_AT_DAY_END, 4, OPEN_AT_DAY_END]
    if "account" in case:
        assert got.pop("account").tolist() == [case["account"]] * 4
    # The multi-asset table's assetType is not in the account's table.
    pd.testing.assert_frame_equal(got, details.drop(columns=[c for c in details if c not in types]))


ON_BAR_PLAIN = """def (mutable ctx, msg, ind) {
    b = msg["600000.XSHG"]
    if (b.close == 10.0) submitOrder(ctx.engine, ("600000.XSHG", b.tradeTime, 5, 9.0, 100, 1), "rest")
}"""
ON_BAR_ALGO = """def (mutable ctx, msg, ind) {
    b = msg["600000.XSHG"]
    if (b.close == 10.0) submitOrder(ctx.engine, ("600000.XSHG", "XSHG", b.tradeTime, 5, 9.0, 8.5, 11.0, 100, 1,
                                                  0.01, 0, b.tradeTime + 3600000), "rest", 5)
}"""


@pytest.mark.parametrize("script, cfg, algo_type", [
    (ON_BAR_PLAIN, dict(outputSeqNum=True), None),
    (ON_BAR_ALGO, dict(outputSeqNum=True, enableAlgoOrder=True), 5),
], ids=["plain", "algorithm order"])
def test_interpreted_and_jit_strategies_get_the_same_day_end_rows(script, cfg, algo_type):
    BT["initialize"]()
    data = stock_bars(["2024-03-04 09:31", "2024-03-04 09:32", "2024-03-05 09:31"])
    data.loc[1:, ["open", "low", "high", "close"]] = 10.2
    frames = []
    for jit in (False, True):
        run = StockRun({"onBar": m.FunctionDef(script)}, jit=jit, **cfg)
        run.feed(data)
        run.end()
        frames.append(run.frame("getTradeDetails"))
        run.drop()
    pd.testing.assert_frame_equal(frames[0], frames[1])
    details = frames[0]
    assert details[["orderStatus", "tradeQty", "seqNum"]].values.tolist() == [[4, 0, 1], [OPEN_AT_DAY_END, 100, 2]]
    if algo_type:
        assert details["algoOrderType"].tolist() == [algo_type] * 2
        assert details["expireTime"].tolist() == [pd.Timestamp("2024-03-04 10:31")] * 2


# ---- algorithm-order columns

@pytest.mark.parametrize("name", ["stock", "futures", "option"])
@pytest.mark.parametrize("seq", [False, True], ids=["plain", "seqNum"])
def test_algorithm_columns_end_the_trade_details(name, seq):
    details = resting_run(name, outputSeqNum=seq, enableAlgoOrder=True)
    assert list(details.columns[-4:]) == ALGO_COLUMNS
    if seq:
        assert list(details.columns[-5:-4]) == ["seqNum"]
    # A plain order: type 0, no mother order, no expiry; its day-end rows carry the same.
    assert details["algoOrderType"].tolist() == [0] * 4
    assert details["motherOrderId"].isna().all() and details["expireTime"].isna().all()
    assert details["timeInForce"].tolist() == [0] * 4


def test_algorithm_columns_have_the_engine_types():
    run = StockRun({"onBar": lambda ctx, msg, ind: None}, enableAlgoOrder=True)
    s = m.Session()
    s.exec("def colTypes(t) { return exec typeString from schema(t)['colDefs'] }")
    types = s.exec("colTypes")(run.call("getTradeDetails")).to_list()
    run.drop()
    assert types[-4:] == ["INT", "LONG", "INT", "TIMESTAMP"]


def stop_order(t, algo_type, expire):
    """A stop-loss / take-profit buy of 100 at the market (10), stop 9.5, take profit 11, expiring at `expire`."""
    return (STOCK, "XSHG", stamp(t), m.Int(5), 10.0, 9.5, 11.0, 100, m.Int(1), 0.01, m.Int(0), stamp(expire))


@pytest.mark.parametrize("algo_type", [5, 6])
def test_an_algorithm_order_and_its_child_show_their_algorithm_fields(algo_type):
    sent = []

    def on_bar(ctx, msg, ind):
        if not sent:
            sent.append(BT["submitOrder"](ctx["engine"], stop_order("2024-03-04 09:31", algo_type, "2024-03-04 14:00"),
                                          "algo", m.Int(algo_type)))

    run = StockRun({"onBar": on_bar}, matchingMode=m.Int(3), enableAlgoOrder=True)
    # The mother fills at 10; a close of 11 triggers the take-profit child, a sale at 11 - 0.01.
    frame = stock_bars(["2024-03-04 09:31", "2024-03-04 09:32", "2024-03-05 09:31"])
    frame.loc[1, ["open", "low", "high", "close"]] = 11.0
    run.feed(frame)
    run.end()
    details = run.frame("getTradeDetails")
    run.drop()
    assert details["orderId"].tolist() == [1, 2]
    mother, child = details.iloc[0], details.iloc[1]
    assert (mother["algoOrderType"], mother["timeInForce"]) == (algo_type, 0) and pd.isna(mother["motherOrderId"])
    assert mother["expireTime"] == pd.Timestamp("2024-03-04 14:00")
    assert (child["direction"], child["orderPrice"], child["orderStatus"]) == (3, 10.99, 1)
    assert (child["algoOrderType"], child["motherOrderId"]) == (0, 1) and pd.isna(child["expireTime"])


@pytest.mark.parametrize("algo_type", [5, 6])
def test_an_algorithm_order_open_at_the_day_end_keeps_its_fields_in_the_day_end_row(algo_type):
    sent = []
    resting = (STOCK, "XSHG", stamp("2024-03-04 09:31"), m.Int(5), 9.0, 8.5, 11.0, 100, m.Int(1), 0.01, m.Int(0),
               stamp("2024-03-05 14:00"))

    def on_bar(ctx, msg, ind):
        if not sent:
            sent.append(BT["submitOrder"](ctx["engine"], resting, "algo", m.Int(algo_type)))

    run = StockRun({"onBar": on_bar}, enableAlgoOrder=True, outputSeqNum=True)
    run.feed(stock_bars(["2024-03-04 09:31", "2024-03-04 09:32", "2024-03-05 09:31"]))
    run.end()
    details = run.frame("getTradeDetails")
    run.drop()
    assert details["orderStatus"].tolist() == [4, OPEN_AT_DAY_END]
    assert details["algoOrderType"].tolist() == [algo_type] * 2
    assert details["expireTime"].tolist() == [pd.Timestamp("2024-03-05 14:00")] * 2
    assert details["motherOrderId"].isna().all() and details["timeInForce"].tolist() == [0, 0]
    assert details["seqNum"].tolist() == [1, 2]


def test_the_legs_of_a_two_sided_quote_show_type_8_and_the_quote_as_mother():
    sent = []
    quote = (futures.SYM, "SHFE", stamp("2024-01-02 09:31"), m.Int(5), m.Int(1), 95.0, 2, m.Int(2), 105.0, 2, 0.0,
             0.0, False)

    def on_bar(ctx, msg, ind):
        if not sent:
            sent.append(BT["submitOrder"](ctx["engine"], quote, "quote", m.Int(8)))

    run = FuturesRun({"onBar": on_bar}, matchingMode=m.Int(1), enableAlgoOrder=True, outputSeqNum=True)
    run.feed(futures.bars([("2024-01-02 09:31", 100.0), ("2024-01-02 09:32", 100.0), ("2024-01-03 09:31", 100.0)]))
    run.end()
    details = run.frame("getTradeDetails")
    run.drop()
    # The quote itself (id 1) has no row; its legs (2 and 3) are accepted and still open at the day end.
    assert sorted(set(details["orderId"])) == [2, 3]
    assert details["algoOrderType"].tolist() == [8] * len(details)
    assert details["motherOrderId"].tolist() == [1] * len(details)
    ended = details[details.orderStatus == OPEN_AT_DAY_END]
    assert ended[["orderId", "direction", "tradeQty"]].values.tolist() == [[2, 1, 2], [3, 2, 2]]
    assert details["seqNum"].tolist() == list(range(1, len(details) + 1))
