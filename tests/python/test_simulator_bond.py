"""Interbank bond quote matching (data type 3) driven from Python."""
import itertools
import re

import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m
from simulator_helpers import DAY, fill_rows, simulator_fixture

QUOTE_TYPES = {"symbol": "STRING", "symbolSource": "STRING", "timestamp": "TIMESTAMP",
               "bidMDEntryPx": "DOUBLE[]", "bidMDEntrySize": "LONG[]", "bidSettlType": "INT[]",
               "askMDEntryPx": "DOUBLE[]", "askMDEntrySize": "LONG[]", "askSettlType": "INT[]",
               "tradePrice": "DOUBLE[]", "tradeQty": "LONG[]", "settlType": "INT[]", "yield": "DOUBLE[]"}
ORDER_TYPES = {"symbol": "STRING", "timestamp": "TIMESTAMP", "orderType": "INT", "direction": "INT",
               "orderId": "LONG", "settlType": "INT", "bidPrice": "DOUBLE", "bidQty": "LONG", "askPrice": "DOUBLE",
               "askQty": "LONG", "channel": "STRING"}
DETAIL_TYPES = {"orderId": "LONG", "symbol": "STRING", "direction": "INT", "sendTime": "TIMESTAMP",
                "orderPrice": "DOUBLE", "orderQty": "LONG", "tradeTime": "TIMESTAMP", "tradePrice": "DOUBLE",
                "tradeQty": "LONG", "orderStatus": "INT", "sysReceiveTime": "NANOTIMESTAMP", "yield": "DOUBLE",
                "reason": "STRING"}
M = 1_000_000
BAD_QTY = "The order qty does not match the requirements."
_names = (f"sim_bond_{i}" for i in itertools.count())


def stamp(text):
    return pd.Timestamp(DAY + text)


def table(types, rows):
    """An engine table of the layout from rows of Python values ("HH:MM:SS" for times)."""
    data = {}
    for i, (name, kind) in enumerate(types.items()):
        values = [r[i] for r in rows]
        if kind.endswith("[]") or kind in ("STRING", "SYMBOL", "ANY"):
            data[name] = pd.Series(values, dtype=object)
        elif kind == "TIMESTAMP":
            data[name] = pd.to_datetime([DAY + v for v in values], format="mixed").astype("datetime64[ms]")
        elif kind == "DOUBLE":
            data[name] = np.array(values, dtype=np.float64)
        elif kind == "INT":
            data[name] = np.array(values, dtype=np.int32)
        elif kind == "NANOTIMESTAMP":
            data[name] = np.array(values, dtype="datetime64[ns]")
        else:
            data[name] = np.array(values, dtype=np.int64)
    return m.Table.from_pandas(pd.DataFrame(data, columns=list(types)), types=types)


def quote(time, bids=(), asks=(), trades=(), symbol="B1", source="X_BOND"):
    """One quote row; levels and trades as (price, qty, settlType)."""
    side = lambda levels: ([p for p, _, _ in levels], [q for _, q, _ in levels], [s for _, _, s in levels])
    return (symbol, source, time, *side(bids), *side(asks), *side(trades), [np.nan] * len(trades))


def order(time, price, qty, direction=1, order_type=1, settl=0, symbol="B1", channel="X_BOND", ask=None, order_id=0):
    """One order row: a buy uses the bid columns, anything else the ask columns; ask gives both."""
    bid = (price, qty) if direction in (1, 3) else (np.nan, 0)
    offer = ask if ask is not None else ((price, qty) if direction != 1 else (np.nan, 0))
    return (symbol, time, order_type, direction, order_id, settl, *bid, *offer, channel)


def cancel(time, order_id, symbol="B1", channel="X_BOND"):
    return (symbol, time, 6, 1, order_id, 0, np.nan, 0, np.nan, 0, channel)


class Bond:
    """A bond engine with identity column maps and the reject reason column."""

    def __init__(self, exchange="XSHE", quote_types=QUOTE_TYPES, detail_types=DETAIL_TYPES, order_types=ORDER_TYPES,
                 composite=None, **config):
        self.quote_types, self.order_types = quote_types, order_types
        self.details = table(detail_types, [])
        self.name = next(_names)
        settings = {"dataType": 3.0, "outputRejectDetails": 1.0}
        settings.update({k: float(v) for k, v in config.items()})
        identity = lambda types: {n: n for n in types}
        self.engine = m.createMatchingEngineSimulator(
            self.name, exchange, settings, table(quote_types, []), identity(quote_types), table(order_types, []),
            identity(order_types), self.details, composite)

    def quotes(self, *rows, types=None):
        self.engine.insert_market(table(types or self.quote_types, list(rows)))

    def orders(self, *rows):
        return self.engine.insert_order(table(self.order_types, list(rows))).to_list()

    def frame(self):
        return self.details.to_pandas()

    def rows(self, start=0):
        return fill_rows(self.frame().iloc[start:])

    def open_orders(self, symbol=None):
        return (self.engine.get_open_orders(symbol) if symbol else self.engine.get_open_orders()).to_pandas()


bond = simulator_fixture(Bond)


def test_default_lots_and_price_limits(bond):
    b = bond()
    b.quotes(quote("10:00:00", bids=[(99.9, M, 0)], asks=[(100.0, M, 0)]))
    assert b.orders(order("10:00:00", 100.0, 120_000), order("10:00:00", 100.0, 150_000)) == [1, 2]
    assert b.rows() == [(4, 0, 0.0), (-1, 0, 0.0), (4, 0, 0.0), (1, 150_000, 100.0)]
    df = b.frame()
    assert df.reason[1] == BAD_QTY
    assert (df.tradeTime == stamp("10:00:00")).all()
    assert df["yield"].isna().all()

    limits = pd.DataFrame({"symbol": ["B1"], "upLimitPrice": [101.0], "downLimitPrice": [99.0]})
    assert b.engine.set_limit_price(limits) is True
    b.orders(order("10:00:00", 101.5, 150_000), order("10:00:00", 101.0, 150_000))
    assert b.rows(4) == [(4, 0, 0.0), (-1, 0, 0.0), (4, 0, 0.0), (1, 150_000, 100.0)]
    assert b.frame().reason[5] == ("The user order price cannot be greater than upLimitPrice or less than "
                                   "downLimitPrice.")


@pytest.mark.parametrize("ratio,rows,resting", [
    (1.0, [(4, 0, 0.0), (1, 20 * M, 99.99)], 0),
    (0.5, [(4, 0, 0.0), (0, 10 * M, 99.99)], 10 * M),
])
def test_settlement_types_and_the_matching_ratio(bond, ratio, rows, resting):
    b = bond(tradeInLots=0, orderBookMatchingRatio=ratio)
    b.quotes(quote("10:00:00", asks=[(99.98, 30 * M, 1), (99.99, 30 * M, 0)]))
    b.orders(order("10:00:00", 100.0, 20 * M))
    assert b.rows() == rows
    assert b.open_orders().openQty.sum() == resting


def test_two_sided_quotes_and_cancels(bond):
    b = bond()
    b.quotes(quote("10:00:00", bids=[(99.0, 10 * M, 0)], asks=[(101.0, 10 * M, 0)]))
    ids = b.orders(order("10:00:00", 100.0, 10 * M, direction=3, ask=(100.5, 10 * M)))
    assert ids == [1]
    assert b.rows() == [(4, 0, 0.0), (4, 0, 0.0)]
    open_orders = b.open_orders()
    assert list(open_orders.orderId) == [1, 1]
    assert list(open_orders.direction) == [1, 2]
    assert list(open_orders.price) == [100.0, 100.5]

    assert b.orders(cancel("10:00:00", 1)) == [1]
    refused = b.frame().iloc[2:]
    assert list(refused.orderStatus) == [-2, -2]
    assert set(refused.reason) == {"The cancelation of an order must be made later than the order time."}
    assert list(refused.direction) == [1, 1] and list(refused.orderQty) == [0, 0]
    assert list(refused.orderPrice) == [0.0, 0.0]

    b.quotes(quote("10:00:30", bids=[(99.0, 10 * M, 0)], asks=[(101.0, 10 * M, 0)]))
    b.orders(cancel("10:00:30", 1))
    assert b.rows(4) == [(2, 10 * M, 0.0), (2, 10 * M, 0.0)]
    assert len(b.open_orders()) == 0

    assert b.orders(cancel("10:00:30", 999)) == [999]
    assert b.rows(6) == [(-2, 0, 0.0)]
    assert b.frame().reason.iloc[-1] == "The order to be canceled does not exist or has been fully traded."


@pytest.mark.parametrize("trades,fill_time", [
    ([[(100.0, 40 * M, 0)]], "10:00:01"),
    ([[(100.0, 30 * M, 0)], [(100.0, 10 * M, 0)]], "10:00:02"),
])
def test_reported_trades_fill_an_order_once_the_queue_ahead_has_traded(bond, trades, fill_time):
    b = bond(tradeInLots=0)
    b.quotes(quote("10:00:00", bids=[(100.0, 30 * M, 0)], asks=[(100.5, 10 * M, 0)]))
    b.orders(order("10:00:00", 100.0, 10 * M))
    assert b.rows() == [(4, 0, 0.0)]
    for second, reported in enumerate(trades, start=1):
        b.quotes(quote(f"10:00:0{second}", bids=[(100.0, 30 * M, 0)], asks=[(100.5, 10 * M, 0)], trades=reported))
    assert b.rows(1) == [(1, 10 * M, 100.0)]
    assert b.frame().tradeTime.iloc[-1] == stamp(fill_time)


def test_matching_mode_2_applies_each_trade_once(bond):
    b = bond(tradeInLots=0, matchingMode=2)
    b.quotes(quote("10:00:00", bids=[(99.0, 10 * M, 0)], asks=[(100.5, 10 * M, 0)]))
    b.orders(order("10:00:00", 100.0, 20 * M))
    b.quotes(quote("10:00:01", bids=[(99.0, 10 * M, 0)], asks=[(100.5, 10 * M, 0)], trades=[(100.0, 10 * M, 0)]))
    assert b.rows(1) == [(0, 10 * M, 100.0)]
    assert list(b.open_orders().openQty) == [10 * M]


def test_latency_holds_an_order_until_a_later_quote(bond):
    b = bond(latency=100)
    b.quotes(quote("10:00:00.000", asks=[(101.5, 10 * M, 0)]))
    b.orders(order("10:00:00.000", 101.0, 10 * M))
    b.quotes(quote("10:00:00.100", asks=[(100.5, 10 * M, 0)]))
    assert b.rows() == []
    b.quotes(quote("10:00:00.101", asks=[(100.7, 10 * M, 0)]))
    assert b.rows() == [(4, 0, 0.0), (1, 10 * M, 100.5)]
    assert b.frame().tradeTime.iloc[-1] == stamp("10:00:00.101")


@pytest.mark.parametrize("rows,message,symbols", [
    ([quote("10:00:00", symbol="B2"), quote("10:00:01", bids=[(99.0, M, 0)])[:4] + ([M, M], [0])
      + quote("10:00:01", bids=[(99.0, M, 0)])[6:]],
     "the number of bidPrice and bidQty must be equal. ", ["B2"]),
    ([quote("10:00:00", symbol="B2"), quote("10:00:01", trades=[(99.0, M, 0)])[:10] + ([M, M],)
      + quote("10:00:01", trades=[(99.0, M, 0)])[11:]],
     "the number of tradePrice and tradeQty must be equal. ", []),
    ([quote("10:00:00", source="x_bond")], "symbolSource must be X_BOND, ESP or CFFEX_BOND", []),
])
def test_refused_quote_tables(bond, rows, message, symbols):
    b = bond()
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        b.quotes(*rows)
    assert b.engine.symbol_list.to_list() == symbols


def test_refused_order_rows_keep_the_ids_they_took(bond):
    b = bond()
    b.quotes(quote("10:00:00", asks=[(100.0, M, 0)]))
    assert b.orders(order("10:00:00", 99.0, 100_000)) == [1]
    with pytest.raises(RuntimeError, match="^channel must be X_BOND, ESP, CFFEX_BOND$"):
        b.orders(order("10:00:00", 99.0, 100_000, channel="esp"))
    with pytest.raises(RuntimeError, match="^order type must be 1 when direction is 3$"):
        b.orders(order("10:00:00", 99.0, 100_000, direction=3, order_type=2, ask=(100.5, 100_000)))
    assert b.orders(order("10:00:00", 99.0, 100_000)) == [4]


def test_reset_cancels_pending_orders_first(bond):
    b = bond(latency=100)
    b.quotes(quote("10:00:00", asks=[(101.0, M, 0)]))
    b.orders(order("09:59:59", 99.0, 100_000), order("09:59:59", 99.5, 100_000), order("10:00:00", 99.0, 200_000))
    assert list(b.open_orders().isMatching) == [True, True, False]
    before = len(b.rows())
    b.engine.reset(True)
    df = b.frame().iloc[before:]
    assert list(df.orderStatus) == [2, 2, 2]
    assert list(df.orderId) == [3, 2, 1]
    assert list(df.tradeQty) == [200_000, 100_000, 100_000]
    assert b.orders(order("10:00:01", 99.0, 100_000)) == [1]


def test_channels_are_separate_and_unknown_types_are_refused_at_intake(bond):
    b = bond(latency=100)
    b.quotes(quote("10:00:00", asks=[(101.0, M, 0)]), quote("10:00:00", asks=[(101.0, M, 0)], source="ESP"))
    b.orders(order("09:59:59", 99.0, 100_000), order("09:59:59", 99.5, 100_000, channel="ESP"))
    listed = b.open_orders("B1")
    assert sorted(listed.price) == [99.0, 99.5]
    assert b.engine.symbol_list.to_list() == ["B1"]

    start = len(b.rows())
    b.orders(order("10:00:00.500", 101.0, 100_000, order_type=5))
    assert b.rows(start) == [(4, 0, 0.0), (-1, 0, 0.0)]
    assert b.frame().reason.iloc[-1] == "appendMsg:: UserOrder wrong order Type 5"
    b.quotes(quote("10:00:01", asks=[(101.0, M, 0)]))
    b.orders(order("10:00:01", 101.0, 100_000))
    b.quotes(quote("10:00:02", asks=[(101.0, M, 0)]))
    assert b.rows(start + 2) == [(4, 0, 0.0), (1, 100_000, 101.0)]


@pytest.mark.parametrize("symbol_type", ["STRING", "SYMBOL"])
def test_long_quote_tables_reach_every_channel_and_symbol(bond, symbol_type):
    b = bond(quote_types={**QUOTE_TYPES, "symbol": symbol_type})
    rows = [quote("10:00:00", asks=[(101.0, M, 0)], symbol=f"B{i % 3}", source=("X_BOND", "ESP")[i % 2])
            for i in range(3000)]
    b.quotes(*rows)
    assert sorted(b.engine.symbol_list.to_list()) == ["B0", "B1", "B2"]
    b.orders(order("10:00:00", 100.0, 100_000, symbol="B2", channel="ESP"))
    # The last row of the third block of 1024 rows is B2 on ESP with an ask at 99.5.
    b.quotes(*rows[:-1], quote("10:00:00", asks=[(99.5, M, 0)], symbol="B2", source="ESP"))
    assert b.rows() == [(4, 0, 0.0), (1, 100_000, 100.0)]
    assert len(b.open_orders()) == 0


@pytest.mark.parametrize("levels,error", [
    (1024, None),
    (1025, "the number of bidPrice, offerPrice, bidQty, offerQty must be less than 1024"),
])
def test_at_most_1024_levels_a_side(bond, levels, error):
    b = bond()
    row = quote("10:00:00", bids=[(99.0 - i * 0.001, 100_000, 0) for i in range(levels)])
    if error is None:
        b.quotes(row)
        assert b.engine.symbol_list.to_list() == ["B1"]
    else:
        with pytest.raises(RuntimeError, match=f"^{error}$"):
            b.quotes(row)


def test_an_empty_quote_table_changes_nothing(bond):
    b = bond()
    b.quotes()
    assert b.engine.symbol_list.to_list() == []


def test_price_limits_are_checked_before_they_are_stored(bond):
    b = bond()
    b.quotes(quote("10:00:00", asks=[(100.0, M, 0)]))
    with pytest.raises(RuntimeError, match="^upLimitPrice must be not less than downLimitPrice$"):
        b.engine.set_limit_price(pd.DataFrame({"symbol": ["B1"], "up": [99.0], "down": [100.0]}))
    # Nothing stored: no limit refuses the order.
    b.orders(order("10:00:00", 100.0, 100_000))
    assert b.rows() == [(4, 0, 0.0), (1, 100_000, 100.0)]
    # An up limit of 0 is no upper limit; the symbol is listed once for all its channels.
    b.engine.set_limit_price(pd.DataFrame({"symbol": ["B9"], "up": [0.0], "down": [99.0]}))
    assert sorted(b.engine.symbol_list.to_list()) == ["B1", "B9"]


@pytest.mark.parametrize("up, message", [
    (2e10, r"^price must lie in \[0, 10000000000\], but it is 2e\+10\.$"),
    (np.nan, r"^price must lie in \[0, 10000000000\], but it is null\.$"),
    (90.0, "^upLimitPrice must be not less than downLimitPrice$"),
])
def test_a_refused_limit_table_sets_no_row(bond, up, message):
    b = bond()
    b.quotes(quote("10:00:00", asks=[(100.0, M, 0)]))
    with pytest.raises(RuntimeError, match=message):
        b.engine.set_limit_price(pd.DataFrame({"symbol": ["B1", "B2"], "up": [99.0, up], "down": [98.0, 95.0]}))
    # B1's row before the refused one set nothing: the buy at 100 above its 99 fills; no B2 handler.
    b.orders(order("10:00:00", 100.0, 100_000))
    assert b.rows() == [(4, 0, 0.0), (1, 100_000, 100.0)]
    assert b.engine.symbol_list.to_list() == ["B1"]


@pytest.mark.parametrize("setting,before,after", [
    # Accepted when it arrives, not again when it is handled.
    ({"immediateOrderConfirmation": 1}, [(4, 0, 0.0)], [(4, 0, 0.0), (2, 100_000, 0.0)]),
    # The waiting order is cancelled at once.
    ({"immediateCancel": 1}, [(2, 100_000, 0.0)], [(2, 100_000, 0.0)]),
    ({}, [], [(4, 0, 0.0), (2, 100_000, 0.0)]),
])
def test_confirmation_and_cancel_switches(bond, setting, before, after):
    b = bond(latency=1000, **setting)
    b.quotes(quote("10:00:00", asks=[(101.0, M, 0)]))
    b.orders(order("10:00:00", 100.0, 100_000), cancel("10:00:00.500", 1))
    assert b.rows() == before
    b.quotes(quote("10:00:02", asks=[(101.0, M, 0)]))
    assert b.rows() == after


def test_queue_positions_in_rows_and_open_orders(bond):
    detail_types = dict(DETAIL_TYPES)
    for name in ("openVolumeWithBetterPrice", "openVolumeWithWorsePrice", "openVolumeAtOrderPrice",
                 "priorOpenVolumeAtOrderPrice"):
        detail_types[name] = "LONG"
    detail_types["depthWithBetterPrice"] = "INT"
    b = bond(detail_types=detail_types, outputQueuePosition=1, tradeInLots=0)
    b.quotes(quote("10:00:00", bids=[(100.5, 10 * M, 0), (100.0, 30 * M, 0), (99.5, 20 * M, 0)],
                   asks=[(101.0, 10 * M, 0)]))
    b.orders(order("10:00:00", 100.0, 10 * M))
    accepted = b.frame().iloc[0]
    assert (accepted.openVolumeWithBetterPrice, accepted.openVolumeAtOrderPrice, accepted.openVolumeWithWorsePrice,
            accepted.priorOpenVolumeAtOrderPrice, accepted.depthWithBetterPrice) == (10 * M, 30 * M, 20 * M, 30 * M, 1)
    listed = b.open_orders().iloc[0]
    assert listed.priorOpenVolumeAtOrderPrice == 30 * M
    assert listed.updateTime == stamp("10:00:00")
    # 40M traded at 100.00: 30M cover the queue and 10M fill the first order; the queue ahead of
    # the second falls below nothing and shows as 0.
    b.orders(order("10:00:00", 100.0, 10 * M))
    b.quotes(quote("10:00:01", bids=[(100.0, 30 * M, 0)], asks=[(101.0, 10 * M, 0)], trades=[(100.0, 40 * M, 0)]))
    assert list(b.open_orders().priorOpenVolumeAtOrderPrice) == [0]
    assert b.rows(2) == [(1, 10 * M, 100.0)]
    assert b.frame().priorOpenVolumeAtOrderPrice.iloc[-1] == 0


CFFEX_QUOTES = {**QUOTE_TYPES, "bidParty": "STRING[]", "askParty": "STRING[]"}
CFFEX_DETAILS = {**{k: v for k, v in DETAIL_TYPES.items() if k != "reason"}, "party": "STRING", "reason": "STRING"}


def test_cffex_lots_and_counterparties(bond):
    b = bond(exchange="CFFEX", quote_types=CFFEX_QUOTES, detail_types=CFFEX_DETAILS)
    b.quotes(quote("10:00:00", bids=[(100.0, 1000, 0)], asks=[(100.5, 250, 0)]) + (["bank A"], ["bank B"]))
    b.orders(order("10:00:00", 100.0, 150, direction=2), order("10:00:00", 100.5, 150),
             order("10:00:00", 100.5, 300))
    assert b.rows() == [(4, 0, 0.0), (1, 150, 100.0), (4, 0, 0.0), (-1, 0, 0.0), (4, 0, 0.0), (0, 200, 100.5)]
    assert list(b.frame().party) == ["", "bank A", "", "", "", "bank B"]
    with pytest.raises(RuntimeError, match="^bidParty and askParty must be string type$"):
        b.quotes(quote("10:00:01", bids=[(100.0, 1000, 0)]) + ([1], []),
                 types={**CFFEX_QUOTES, "bidParty": "INT[]", "askParty": "INT[]"})
    with pytest.raises(RuntimeError, match=r"^the number of bidPrice and bidParty must be equal\. $"):
        b.quotes(quote("10:00:01", bids=[(100.0, 1000, 0)]) + ([], []))


OPTIONAL_DETAILS = {**{k: v for k, v in DETAIL_TYPES.items() if k != "reason"}, "userOrderId": "LONG",
                    "reason": "STRING", "matchType": "INT", "insertTime": "TIMESTAMP",
                    "startMatchTime": "NANOTIMESTAMP", "endMatchTime": "NANOTIMESTAMP", "seqNum": "LONG"}


def test_optional_columns_in_their_order(bond):
    b = bond(detail_types=OPTIONAL_DETAILS, withUserOrderId=1, outputOrderTradeFlag=1, outputTimeInfo=1,
             outputSeqNum=1, tradeInLots=0)
    b.quotes(quote("10:00:00", bids=[(99.0, 10 * M, 0)], asks=[(100.0, 10 * M, 0)]))
    b.orders(order("10:00:00", 100.0, 10 * M, order_id=77), order("10:00:00", 99.5, 10 * M, order_id=78),
             cancel("10:00:00", 5))
    b.quotes(quote("10:00:01", bids=[(99.0, 10 * M, 0)], asks=[(99.5, 10 * M, 0)]))
    df = b.frame()
    assert list(df.orderStatus) == [4, 1, 4, -2, 1]
    assert list(df.userOrderId) == [77, 77, 78, 0, 78]
    # Accepted, filled on arrival, other, filled against a new quote while resting.
    assert list(df.matchType) == [0, 2, 0, 3, 1]
    assert list(df.seqNum) == [1, 2, 3, 4, 5]
    assert list(df.insertTime) == [stamp("10:00:00")] * 5
    fills = df[df.orderStatus == 1]
    assert fills.startMatchTime.notna().all() and fills.endMatchTime.notna().all()
    assert df[df.orderStatus != 1].startMatchTime.isna().all()
    # A reset starts the row numbers again; the handler waits for a quote again.
    b.engine.reset()
    b.quotes(quote("10:00:02", asks=[(99.5, 10 * M, 0)]))
    b.orders(order("10:00:02", 99.5, 10 * M))
    assert list(b.frame().seqNum.iloc[5:]) == [1, 2]


@pytest.mark.parametrize("yields,priced", [(False, True), (True, False)])
def test_without_yields_or_quoted_in_yields(bond, yields, priced):
    quote_types = dict(QUOTE_TYPES)
    if not yields:
        del quote_types["yield"]
    if not priced:
        names = {"bidMDEntryPx": "bidYield", "askMDEntryPx": "askYield", "tradePrice": "yield"}
        quote_types = {names.get(k, k): v for k, v in quote_types.items() if k != "yield" or not yields}
    detail_types = {k: v for k, v in DETAIL_TYPES.items() if k != "yield" or yields}
    order_types = ORDER_TYPES if priced else {
        {"bidPrice": "bidYield", "askPrice": "askYield"}.get(k, k): v for k, v in ORDER_TYPES.items()}
    b = bond(quote_types=quote_types, detail_types=detail_types, order_types=order_types, withYield=int(yields),
             priceQuoted=int(priced))
    row = quote("10:00:00", asks=[(2.5, M, 0)], trades=[(2.6, M, 0)])
    b.quotes(row if yields and priced else row[:-1])
    b.orders(order("10:00:00", 2.5, 100_000))
    assert b.rows() == [(4, 0, 0.0), (1, 100_000, 2.5)]
    assert ("yield" in b.frame().columns) == yields


def test_composite_entries_follow_every_row(bond):
    composite = table({"kind": "INT", "payload": "BLOB"}, [])
    b = bond(composite=composite)
    b.quotes(quote("10:00:00", asks=[(100.0, M, 0)]))
    b.orders(order("10:00:00", 100.0, 100_000))
    entries = composite.to_pandas()
    assert list(entries.kind) == [1, 1]
    fill = m.loads(bytes(entries.payload[1])).to_pandas()
    assert list(fill.columns)[:3] == ["OrderSysID", "Symbol", "Direction"]
    assert (fill.OrderStatus[0], fill.VolumeTraded[0], fill.TradePrice[0]) == (1, 100_000, 100.0)


@pytest.mark.parametrize("rows,expected,reason", [
    ([order("10:00:00", 100.0, 100_000, symbol="")], [(4, 0, 0.0), (-1, 0, 0.0)],
     "The symbol for the user order must not be empty."),
    ([cancel("10:00:00", 1, symbol="")], [(-2, 0, 0.0)], "The symbol for the user order must not be empty."),
    ([order("10:00:00", np.nan, 100_000, order_type=3)], [(4, 0, 0.0), (-1, 0, 0.0)],
     "No quotes are available for this market order. "),
])
def test_orders_refused_before_any_quote(bond, rows, expected, reason):
    b = bond()
    b.orders(*rows)
    assert b.rows() == expected
    assert b.frame().reason.iloc[-1] == reason


def test_orders_before_the_first_quote_meet_it(bond):
    b = bond()
    b.orders(order("09:59:00", 100.0, 100_000), order("09:59:00", 99.0, 100_000))
    assert b.rows() == []
    assert list(b.open_orders().isMatching) == [False, False]
    b.quotes(quote("10:00:00", asks=[(100.0, M, 0)]))
    assert b.rows() == [(4, 0, 0.0), (1, 100_000, 100.0), (4, 0, 0.0)]
    assert list(b.open_orders().price) == [99.0]
    with pytest.raises(RuntimeError, match="^getSnapshot is only be supported in tick matching. $"):
        b.engine.get_snapshot()


YIELD_QUOTE_TYPES = {{"bidMDEntryPx": "bidYield", "askMDEntryPx": "askYield", "tradePrice": "yield"}.get(k, k): v
                     for k, v in QUOTE_TYPES.items() if k != "yield"}
YIELD_ORDER_TYPES = {{"bidPrice": "bidYield", "askPrice": "askYield"}.get(k, k): v for k, v in ORDER_TYPES.items()}
YIELD_DETAIL_TYPES = {k: v for k, v in DETAIL_TYPES.items() if k != "yield"}
YIELD_BOUND = "yield must lie in [-10000000000, 10000000000], but it is "


@pytest.fixture
def yields(bond):
    """An engine quoted in yields: the price columns carry yields (in percent, signed)."""
    def make(**config):
        b = bond(quote_types=YIELD_QUOTE_TYPES, detail_types=YIELD_DETAIL_TYPES, order_types=YIELD_ORDER_TYPES,
                 priceQuoted=0, withYield=0, tradeInLots=0, **config)
        b.yield_quote = lambda *args, **kw: quote(*args, **kw)[:-1]
        return b
    return make


# (quoted bid, quoted ask, order direction, order yield, rows, resting quantity): yields are compared
# with their sign, a buy crossing asks at or below its yield, a sell bids at or above it.
@pytest.mark.parametrize("bid,ask,direction,at,rows,resting", [
    (-0.40, -0.30, 1, -0.25, [(4, 0, 0.0), (1, 10 * M, -0.30)], 0),
    (-0.40, -0.30, 1, -0.35, [(4, 0, 0.0)], 10 * M),
    (-0.25, -0.10, 2, -0.30, [(4, 0, 0.0), (1, 10 * M, -0.25)], 0),
    (-0.25, -0.10, 2, -0.20, [(4, 0, 0.0)], 10 * M),
    (-0.50, -0.10, 1, 0.0, [(4, 0, 0.0), (1, 10 * M, -0.10)], 0),
    (0.10, 0.20, 2, -0.05, [(4, 0, 0.0), (1, 10 * M, 0.10)], 0),
    (2.40, 2.50, 1, 2.55, [(4, 0, 0.0), (1, 10 * M, 2.50)], 0),
    (2.40, 2.50, 2, 2.45, [(4, 0, 0.0)], 10 * M),
])
def test_yields_keep_their_sign_and_match_like_prices(yields, bid, ask, direction, at, rows, resting):
    b = yields()
    b.quotes(b.yield_quote("10:00:00", bids=[(bid, 10 * M, 0)], asks=[(ask, 10 * M, 0)]))
    b.orders(order("10:00:00", at, 10 * M, direction=direction))
    assert b.rows() == rows
    assert b.frame().orderPrice.iloc[0] == at
    assert b.open_orders().openQty.sum() == resting


@pytest.mark.parametrize("direction,at,later_bid,later_ask,fill", [
    (1, -0.30, -0.50, -0.35, -0.30),
    (2, -0.30, -0.25, 0.10, -0.30),
])
def test_resting_orders_at_negative_yields_meet_later_quotes(yields, direction, at, later_bid, later_ask, fill):
    b = yields()
    b.quotes(b.yield_quote("10:00:00", bids=[(-0.50, 10 * M, 0)], asks=[(0.10, 10 * M, 0)]))
    b.orders(order("10:00:00", at, 10 * M, direction=direction))
    assert b.rows() == [(4, 0, 0.0)]
    b.quotes(b.yield_quote("10:00:01", bids=[(later_bid, 10 * M, 0)], asks=[(later_ask, 10 * M, 0)]))
    assert b.rows(1) == [(1, 10 * M, fill)]


def test_trades_at_negative_yields_fill_resting_orders(yields):
    b = yields()
    b.quotes(b.yield_quote("10:00:00", bids=[(-0.30, 10 * M, 0)], asks=[(-0.10, 10 * M, 0)]))
    b.orders(order("10:00:00", -0.30, 10 * M))
    # A trade at a yield above the order's does not reach it; one at or below does.
    b.quotes(b.yield_quote("10:00:01", bids=[(-0.30, 10 * M, 0)], asks=[(-0.10, 10 * M, 0)],
                           trades=[(-0.20, 30 * M, 0)]))
    assert b.rows(1) == []
    b.quotes(b.yield_quote("10:00:02", bids=[(-0.30, 10 * M, 0)], asks=[(-0.10, 10 * M, 0)],
                           trades=[(-0.30, 20 * M, 0)]))
    assert b.rows(1) == [(1, 10 * M, -0.30)]


# Python's infinities reach the engine as nulls: a level without a yield, an order without one.
@pytest.mark.parametrize("quoted,message", [
    (-1e10, None),
    (1e10, None),
    (-np.inf, None),
    (-1.5e10, YIELD_BOUND + "-1.5e+10."),
    (1.5e10, YIELD_BOUND + "1.5e+10."),
])
def test_quoted_yields_have_a_symmetric_bound(yields, quoted, message):
    b = yields()
    row = b.yield_quote("10:00:00", bids=[(-0.5, M, 0)], asks=[(quoted, M, 0)])
    if message is None:
        b.quotes(row)
        assert b.engine.symbol_list.to_list() == ["B1"]
    else:
        with pytest.raises(RuntimeError, match="^" + re.escape("row 0 of the market data: " + message) + "$"):
            b.quotes(row)


@pytest.mark.parametrize("order_type,at,message", [
    (1, -2e10, YIELD_BOUND + "-2e+10."),
    (1, 2e10, YIELD_BOUND + "2e+10."),
    (1, np.nan, YIELD_BOUND + "null."),
    (1, -np.inf, YIELD_BOUND + "null."),
    (7, np.inf, YIELD_BOUND + "null."),
    (8, np.nan, YIELD_BOUND + "null."),
    (3, -2e10, YIELD_BOUND + "-2e+10."),
])
def test_order_yields_out_of_bounds_or_absent_are_refused(yields, order_type, at, message):
    b = yields()
    b.quotes(b.yield_quote("10:00:00", asks=[(-0.3, 10 * M, 0)]))
    with pytest.raises(RuntimeError, match="^" + re.escape("row 0 of the user orders: " + message) + "$"):
        b.orders(order("10:00:00", at, 10 * M, order_type=order_type))
    assert b.rows() == []


def test_a_market_order_in_yields_needs_no_yield(yields):
    b = yields()
    b.quotes(b.yield_quote("10:00:00", asks=[(-0.3, 10 * M, 0)]))
    b.orders(order("10:00:00", np.nan, 10 * M, order_type=3))
    assert b.rows() == [(4, 0, 0.0), (1, 10 * M, -0.3)]


def test_yield_limits_may_be_negative(yields):
    b = yields()
    b.quotes(b.yield_quote("10:00:00", bids=[(-0.9, 10 * M, 0)], asks=[(0.9, 10 * M, 0)]))
    b.engine.set_limit_price(pd.DataFrame({"symbol": ["B1"], "up": [0.5], "down": [-0.5]}))
    b.orders(order("10:00:00", -0.6, 10 * M), order("10:00:00", -0.5, 10 * M), order("10:00:00", 0.6, 10 * M))
    assert [s for s, _, _ in b.rows()] == [4, -1, 4, 4, -1]
    with pytest.raises(RuntimeError, match="^upLimitPrice must be not less than downLimitPrice$"):
        b.engine.set_limit_price(pd.DataFrame({"symbol": ["B1"], "up": [-0.5], "down": [-0.4]}))
    # After a reset no limit is left: negative yields pass again.
    b.engine.reset()
    b.quotes(b.yield_quote("10:00:01", asks=[(-0.8, 10 * M, 0)]))
    b.orders(order("10:00:01", -0.7, 10 * M))
    assert b.rows(5) == [(4, 0, 0.0), (1, 10 * M, -0.8)]


@pytest.mark.parametrize("rows", [
    [quote("10:00:00", asks=[(-0.25, M, 0)])],
    [quote("10:00:00", bids=[(-0.25, M, 0)])],
    [quote("10:00:00", asks=[(100.0, M, 0)], trades=[(-0.25, M, 0)])],
])
def test_prices_stay_non_negative(bond, rows):
    b = bond()
    with pytest.raises(RuntimeError, match=r"^row 0 of the market data: price must lie in \[0, 10000000000\], "
                                           r"but it is -0.25.$"):
        b.quotes(*rows)
    b.quotes(quote("10:00:00", asks=[(100.0, M, 0)]))
    with pytest.raises(RuntimeError, match=r"^row 0 of the user orders: price must lie in \[0, 10000000000\], "
                                           r"but it is -0.25.$"):
        b.orders(order("10:00:00", -0.25, 100_000))


QUEUE_DETAILS = {**DETAIL_TYPES, "openVolumeWithBetterPrice": "LONG", "openVolumeWithWorsePrice": "LONG",
                 "openVolumeAtOrderPrice": "LONG", "priorOpenVolumeAtOrderPrice": "LONG", "depthWithBetterPrice": "INT"}


@pytest.mark.parametrize("queue, columns", [(0, 8), (1, 14)])
def test_open_orders_list_buys_best_first_then_sells_then_pending_orders(bond, queue, columns):
    b = bond(detail_types=QUEUE_DETAILS if queue else DETAIL_TYPES, outputQueuePosition=queue, tradeInLots=0,
             latency=1000)
    assert b.open_orders().shape == (0, columns)
    b.quotes(quote("10:00:00", bids=[(99.0, 10 * M, 0)], asks=[(102.0, 10 * M, 0)]))
    b.orders(order("10:00:00", 101.5, 10 * M, direction=2), order("10:00:00", 100.5, 10 * M),
             order("10:00:00", 101.0, 10 * M), order("10:00:00", 101.2, 10 * M, direction=2))
    b.quotes(quote("10:00:02", bids=[(99.0, 10 * M, 0)], asks=[(102.0, 10 * M, 0)]))
    b.orders(order("10:00:02", 100.0, 10 * M))   # still within its latency: pending
    listed = b.open_orders()
    assert listed.shape[1] == columns
    assert list(listed.orderId) == [3, 2, 4, 1, 5]
    assert list(listed.isMatching) == [True] * 4 + [False]
    if queue:
        assert listed.iloc[-1][["openVolumeWithBetterPrice", "depthWithBetterPrice"]].isna().all()
        assert listed.iloc[:4].openVolumeWithWorsePrice.notna().all()
