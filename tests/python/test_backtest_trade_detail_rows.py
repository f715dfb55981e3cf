"""Trade-detail rows as the table reads them wherever it is read: from a callback in the middle of a
step, after a step, at the end, with every optional column group, and in the user's real-time table
as each row is written."""
import datetime as dt

import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m
from backtest_helpers import BT, STOCK_YEAR, BacktestRun, config_from, engine_namer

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
