"""Trade-detail rows as the table reads them wherever it is read: from a callback in the middle of a
step, after a step, at the end, with every optional column group, and in the user's real-time table
as each row is written."""
import datetime as dt

import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m
from backtest_helpers import BT, STOCK_YEAR, BacktestRun, config_from, engine_namer, py

SYM = "600000.XSHG"
COLUMNS = ["orderId", "symbol", "direction", "sendTime", "orderPrice", "orderQty", "tradeTime", "tradePrice",
           "tradeQty", "orderStatus", "label"]


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


def config(**over):
    return config_from(dict(STOCK_YEAR, dataType=m.Int(3), matchingMode=m.Int(3), commission=0.0, tax=0.0), over)


class Run(BacktestRun):
    config = config
    names = engine_namer("bt_detail_rows")


def minute_bars(count):
    times = (pd.Timestamp("2024-01-02 09:31") + pd.to_timedelta(np.arange(count), unit="min")).values
    close = np.full(count, 10.0)
    return pd.DataFrame({"symbol": np.full(count, SYM, dtype=object), "tradeTime": times.astype("datetime64[ms]"),
                         "open": close, "low": close, "high": close, "close": close,
                         "volume": np.full(count, 1000, dtype=np.int64), "upLimitPrice": close * 1.1,
                         "downLimitPrice": close * 0.9})


# Per bar: a filled buy, a sell of more than is held (refused), a buy at the limit-up price
# (refused), and a filled buy with a label.
def orders_of_bar(stamp):
    return [((SYM, stamp, m.Int(5), 10.0, 100, m.Int(1)), None),
            ((SYM, stamp, m.Int(5), 10.0, 100000, m.Int(3)), None),
            ((SYM, stamp, m.Int(5), 11.0, 100, m.Int(1)), None),
            ((SYM, stamp, m.Int(5), 10.0, 200, m.Int(1)), "tagged")]


@pytest.mark.parametrize("groups", [
    {},
    {"outputOrderInfo": True},
    {"outputSeqNum": True, "outputTradeSeqNum": True},
    {"outputOrderInfo": True, "outputSeqNum": True, "outputTradeSeqNum": True},
])
def test_every_read_sees_every_row_written_before_it(groups):
    seen = []

    def on_bar(ctx, msg, ind):
        e = ctx["engine"]
        stamp = pd.Timestamp("2024-01-02 09:31") + pd.Timedelta(minutes=len(seen) // 4)
        for tuple_, label in orders_of_bar(stamp):
            ids = BT["submitOrder"](e, tuple_, label) if label else BT["submitOrder"](e, tuple_)
            details = BT["getTradeDetails"](e).to_pandas()
            seen.append((int(list(ids)[0]), len(details), int(details["orderId"].iloc[-1])))

    run = Run({"onBar": on_bar}, **groups)
    run.feed(minute_bars(3))
    run.end()
    details = run.frame("getTradeDetails")
    # Each read in the callback ended with the order just sent.
    assert seen == [(i, i, i) for i in range(1, 13)]
    extra = (["orderInfo"] if groups.get("outputOrderInfo") else []) + \
        (["seqNum"] if groups.get("outputSeqNum") else []) + (["tradeSeqNum"] if groups.get("outputTradeSeqNum") else [])
    assert list(details.columns) == COLUMNS + extra
    assert details["orderId"].tolist() == list(range(1, 13))
    assert details["orderStatus"].tolist() == [1, -1, -1, 1] * 3
    assert details["tradeQty"].tolist() == [100, 0, 0, 200] * 3
    assert details["orderQty"].tolist() == [100, 100000, 100, 200] * 3
    assert details["orderPrice"].tolist() == [10.0, 10.0, 11.0, 10.0] * 3
    assert details["tradePrice"].tolist() == [10.0, 0.0, 0.0, 10.0] * 3
    assert details["direction"].tolist() == [1, 3, 1, 1] * 3
    assert (details["symbol"] == SYM).all()
    assert details["label"].fillna("").tolist() == ["", "", "", "tagged"] * 3
    minutes = pd.Timestamp("2024-01-02 09:31") + pd.to_timedelta(np.repeat(np.arange(3), 4), unit="min")
    assert (details["sendTime"].to_numpy() == minutes.to_numpy()).all()
    assert (details["tradeTime"].to_numpy() == minutes.to_numpy()).all()
    if groups.get("outputOrderInfo"):
        info = details["orderInfo"].fillna("").tolist()
        assert info[0] == "" and info[1].startswith("Insufficient position to close.")
        assert info[2] == "[PLUGIN::BACKTEST] The order price is greater than or equal to the limit up price."
    if groups.get("outputSeqNum"):
        assert details["seqNum"].tolist() == list(range(1, 13))
    if groups.get("outputTradeSeqNum"):
        # Refused orders have no trade sequence number; the fills count on without them.
        trade_seq = details["tradeSeqNum"]
        assert trade_seq.isna().tolist() == [False, True, True, False] * 3
        assert trade_seq.dropna().astype(int).tolist() == list(range(1, 7))
    run.drop()


def test_the_real_time_table_gets_each_row_as_it_is_written():
    types = {"orderId": "LONG", "symbol": "STRING", "direction": "INT", "sendTime": "TIMESTAMP",
             "orderPrice": "DOUBLE", "orderQty": "LONG", "tradeTime": "TIMESTAMP", "tradePrice": "DOUBLE",
             "tradeQty": "LONG", "orderStatus": "INT", "label": "STRING", "seqNum": "LONG"}
    table = m.Table.from_pandas(pd.DataFrame({name: pd.Series([], dtype=object) for name in types}), types=types)
    counts = []

    def on_bar(ctx, msg, ind):
        e = ctx["engine"]
        for tuple_, label in orders_of_bar(pd.Timestamp("2024-01-02 09:31")):
            BT["submitOrder"](e, tuple_, label) if label else BT["submitOrder"](e, tuple_)
            counts.append(len(table.to_pandas()))

    run = Run({"onBar": on_bar}, outputSeqNum=True)
    run.call("setRealTimeOutputTable", {"tradeDetails": table})
    run.feed(minute_bars(1))
    run.end()
    assert counts == [1, 2, 3, 4]
    pd.testing.assert_frame_equal(table.to_pandas(), run.frame("getTradeDetails"))
    run.drop()


def empty_like(table):
    types = {name: str(kind) for name, kind in table.types.items()}
    return m.Table.from_pandas(pd.DataFrame({c: pd.Series([], dtype=object) for c in types}), types=types)


def test_a_later_output_dictionary_replaces_every_real_time_table():
    def on_bar(ctx, msg, ind):
        for tuple_, label in orders_of_bar(pd.Timestamp("2024-01-02 09:31")):
            BT["submitOrder"](ctx["engine"], tuple_, label) if label else BT["submitOrder"](ctx["engine"], tuple_)

    run = Run({"onBar": on_bar})
    details, daily = empty_like(run.call("getTradeDetails")), empty_like(run.call("getDailyTotalPortfolios"))
    run.call("setRealTimeOutputTable", {"tradeDetails": details})
    run.call("setRealTimeOutputTable", {"dailyTotalPortfolios": daily})
    run.feed(minute_bars(1))
    run.end()
    assert len(run.frame("getTradeDetails")) == 4
    assert len(details.to_pandas()) == 0
    assert len(daily.to_pandas()) == 1
    run.drop()


def snapshots(times, bid=9.99, offer=10.01):
    n = len(times)
    frame = pd.DataFrame({
        "symbol": pd.Series([SYM] * n, dtype=object), "symbolSource": pd.Series(["XSHG"] * n, dtype=object),
        "timestamp": pd.to_datetime(times).astype("datetime64[ms]"),
        "lastPrice": 10.0, "upLimitPrice": 11.0, "downLimitPrice": 9.0, "totalBidQty": 1000, "totalOfferQty": 1000,
        "bidPrice": pd.Series([[bid]] * n, dtype=object), "bidQty": pd.Series([[1000]] * n, dtype=object),
        "offerPrice": pd.Series([[offer]] * n, dtype=object), "offerQty": pd.Series([[1000]] * n, dtype=object)})
    return m.Table.from_pandas(frame, types={"timestamp": "TIMESTAMP", "bidPrice": "DOUBLE[]", "bidQty": "LONG[]",
                                             "offerPrice": "DOUBLE[]", "offerQty": "LONG[]"})


# Each order's label names what becomes of it on snapshots through the simulator.
FATES = [("filled", (10.01, 100, 1)), ("part", (10.01, 3000, 1)), ("refused", (10.0, 100000, 3)),
         ("cancel refused", (9.5, 100, 1)), ("cancelled", (9.6, 100, 1)), ("rests", (9.4, 100, 1))]


def run_every_status():
    """One day of snapshots, the orders of FATES sent at the first. Gives the trade details, and the (orderId,
    status, seqNum, tradeSeqNum) of every onOrder and the (orderId, seqNum, tradeSeqNum) of every onTrade."""
    day = "2024-01-02"
    orders, trades, ids = [], [], {}

    def on_snapshot(ctx, msg, ind):
        e, t = ctx["engine"], pd.Timestamp(py(ctx["tradeTime"]))
        if not ids:
            for label, (price, qty, direction) in FATES:
                ids[label] = int(list(BT["submitOrder"](e, (SYM, t, m.Int(5), price, qty, m.Int(direction)),
                                                         label))[0])
        elif t == pd.Timestamp(f"{day} 09:30:06"):
            BT["cancelOrder"](e, "", [], "cancelled")

    def on_order(ctx, order):
        o = {py(k): py(v) for k, v in order.items()}
        orders.append((o["orderId"], o["status"], o["seqNum"], o["tradeSeqNum"]))
        if o["label"] == "cancel refused" and o["status"] == 4:
            BT["cancelOrder"](ctx["engine"], "", [o["orderId"]])

    def on_trade(ctx, trade):
        for t in (trade if isinstance(trade, (list, tuple)) else [trade]):
            t = {py(k): py(v) for k, v in t.items()}
            trades.append((t["orderId"], t["seqNum"], t["tradeSeqNum"]))

    run = Run({"onBar": None, "onSnapshot": on_snapshot, "onOrder": on_order, "onTrade": on_trade},
              dataType=m.Int(1), matchingMode=m.Int(1), cash=1e7, outputSeqNum=True, outputTradeSeqNum=True)
    run.feed(snapshots([f"{day} 09:30:00", f"{day} 09:30:03", f"{day} 09:30:06", f"{day} 09:30:09"]))
    run.end()
    details = run.frame("getTradeDetails")
    run.drop()
    return details, orders, trades


@pytest.mark.parametrize("status, numbered", [(4, False), (0, True), (1, True), (2, False), (-1, False), (-2, False),
                                              (-3, False)])
def test_only_fills_get_a_trade_sequence_number(status, numbered):
    details, _, _ = run_every_status()
    rows = details[details.orderStatus == status]
    assert len(rows) > 0
    assert rows["tradeSeqNum"].notna().all() if numbered else rows["tradeSeqNum"].isna().all()


def test_trade_sequence_numbers_count_the_fills_and_the_callbacks_report_the_rows_numbers():
    details, orders, trades = run_every_status()
    # seqNum counts every row, tradeSeqNum only the fills, each from 1 in row order.
    assert details["seqNum"].tolist() == list(range(1, len(details) + 1))
    fills = details[details.orderStatus.isin([0, 1])]
    assert fills["tradeSeqNum"].astype(int).tolist() == list(range(1, len(fills) + 1))
    # onOrder and onTrade carry the numbers of the row just written for the order.
    by_row = {(r.orderId, r.seqNum): r for r in details.itertuples()}
    for order_id, status, seq, trade_seq in orders:
        row = by_row.get((order_id, seq))
        if row is None:  # an onOrder ahead of the order's first row (immediate intake notice)
            continue
        assert row.orderStatus == status
        if status in (0, 1):
            assert trade_seq == int(row.tradeSeqNum)
    assert [(o, s, t) for o, s, t in trades] == [(r.orderId, r.seqNum, int(r.tradeSeqNum)) for r in fills.itertuples()]
