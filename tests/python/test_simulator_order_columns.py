"""How the stock engines read the integral columns of a user-order table of other types than the
layout's: the tick engines take any integral column and refuse a value that INT cannot hold; the
snapshot and bar engines read INT columns where an INT is asked, INT or LONG where a LONG is. The tick
engines read the 32-bit fields of their market data from any integral column the same way."""
import itertools

import numpy as np
import pytest

import _ziraduzuz as m
from simulator_helpers import dict_table, rows_table, simulator_fixture, StockSim, stock_order, STOCK_DETAIL_TYPES, \
    STOCK_ORDER_TYPES

TICK_TYPES = {"symbol": "STRING", "symbolSource": "STRING", "timestamp": "TIMESTAMP", "sourceType": "INT",
              "orderType": "INT", "price": "DOUBLE", "qty": "LONG", "buyNo": "LONG", "sellNo": "LONG",
              "direction": "INT", "seqNum": "LONG"}
SNAP_TYPES = {"symbol": "STRING", "symbolSource": "STRING", "timestamp": "TIMESTAMP", "lastPrice": "DOUBLE",
              "upLimitPrice": "DOUBLE", "downLimitPrice": "DOUBLE", "totalBidQty": "LONG", "totalOfferQty": "LONG",
              "bidPrice": "DOUBLE[]", "bidQty": "LONG[]", "offerPrice": "DOUBLE[]", "offerQty": "LONG[]"}
BAR_TYPES = {"symbol": "STRING", "tradeTime": "TIMESTAMP", "open": "DOUBLE", "low": "DOUBLE", "high": "DOUBLE",
             "close": "DOUBLE", "volume": "LONG", "amount": "DOUBLE", "upLimitPrice": "DOUBLE",
             "downLimitPrice": "DOUBLE"}
# A sell of 1000 at 10.00 in each engine's market data, seen before the orders at 10:00.
MARKET = {
    0: (TICK_TYPES, {"symbol": "000001", "symbolSource": "XSHE", "timestamp": "09:59", "sourceType": 0,
                     "orderType": 2, "price": 10.0, "qty": 1000, "buyNo": 0, "sellNo": 1, "direction": 2,
                     "seqNum": 1}),
    1: (SNAP_TYPES, {"symbol": "000001", "symbolSource": "X", "timestamp": "09:59", "lastPrice": 10.0,
                     "upLimitPrice": np.nan, "downLimitPrice": np.nan, "totalBidQty": 0, "totalOfferQty": 1000,
                     "bidPrice": [], "bidQty": [], "offerPrice": [10.0], "offerQty": [1000]}),
    4: (BAR_TYPES, {"symbol": "000001", "tradeTime": "09:59", "open": 10.0, "low": 10.0, "high": 10.0,
                    "close": 10.0, "volume": 1000, "amount": 0.0, "upLimitPrice": np.nan, "downLimitPrice": np.nan}),
}
ENGINES = {"tick": 0, "snapshot": 1, "minute bar": 4}
_names = (f"sim_order_columns_{i}" for i in itertools.count())


class Sim(StockSim):
    def __init__(self, data_type):
        quote_types, row = MARKET[data_type]
        details = dict(STOCK_DETAIL_TYPES, rejectReason="STRING")
        cfg = {"dataType": float(data_type), "latency": -1.0 if data_type == 0 else 0.0, "outputRejectDetails": 1.0}
        self.details = dict_table(details, {k: [] for k in details})
        self.name = next(_names)
        self.engine = m.createMatchingEngineSimulator(
            self.name, "XSHE", cfg, dict_table(quote_types, {k: [] for k in quote_types}),
            {n: n for n in quote_types}, dict_table(STOCK_ORDER_TYPES, {k: [] for k in STOCK_ORDER_TYPES}),
            {n: n for n in STOCK_ORDER_TYPES}, self.details)
        self.engine.insert_market(rows_table(quote_types, [row]))

    def orders_of(self, types, *rows):
        return self.engine.insert_order(rows_table(dict(STOCK_ORDER_TYPES, **types), rows))

    def open_orders(self):
        frame = self.engine.get_open_orders().to_pandas()
        return [(int(i), float(p), int(q)) for i, p, q in zip(frame.orderId, frame.iloc[:, 3], frame.iloc[:, 5])]


sims = simulator_fixture(Sim)

# A buy below the market rests: what the engine read shows in its open order.
RESTING_BUY = stock_order("000001", "10:00:00", 5, 9.00, 100)
INT_REFUSED = "must be type of int"
LONG_REFUSED = "must be type of long or int"


@pytest.mark.parametrize("engine", ENGINES)
@pytest.mark.parametrize("column,kind,value,tick,row_readers", [
    # A LONG value beyond INT is never cut to its low bits (5 would be a limit order, 1 a buy).
    ("orderType", "LONG", 2**32 + 5, "index 2 must be type of int, not 4294967301", "index 2 " + INT_REFUSED),
    ("direction", "LONG", 2**32 + 1, "index 5 must be type of int, not 4294967297", "index 5 " + INT_REFUSED),
    ("orderType", "LONG", -2**31, "index 2 must be type of int, not -2147483648", "index 2 " + INT_REFUSED),
    # Values that fit: the tick engines read any integral column, the others only their readers' types.
    ("orderType", "LONG", 5, None, "index 2 " + INT_REFUSED),
    ("orderType", "SHORT", 5, None, "index 2 " + INT_REFUSED),
    ("direction", "CHAR", 1, None, "index 5 " + INT_REFUSED),
    ("direction", "LONG", 1, None, "index 5 " + INT_REFUSED),
    ("orderQty", "SHORT", 100, None, "index 4 " + LONG_REFUSED),
    ("orderQty", "INT", 100, None, None),
    # Not read for a new order without user order ids.
    ("orderId", "SHORT", 0, None, None),
])
def test_integral_order_columns_of_other_types(sims, engine, column, kind, value, tick, row_readers):
    sim = sims(ENGINES[engine])
    refusal = tick if engine == "tick" else row_readers
    row = dict(RESTING_BUY, **{column: value})
    if refusal is not None:
        with pytest.raises(RuntimeError, match=f"^the data for {refusal}$"):
            sim.orders_of({column: kind}, row)
        assert sim.open_orders() == []
    else:
        assert sim.orders_of({column: kind}, row).to_list() == [1]
        assert sim.open_orders() == [(1, 9.0, 100)]


@pytest.mark.parametrize("engine,refusal", [("tick", None), ("snapshot", "index 6 " + LONG_REFUSED),
                                            ("minute bar", "index 6 " + LONG_REFUSED)])
def test_a_short_order_id_column_is_refused_by_the_first_cancel_that_reads_it(sims, engine, refusal):
    sim = sims(ENGINES[engine])
    rows = [RESTING_BUY, stock_order("000001", "10:00:01", 6, 0.0, 0, order_id=1)]
    if refusal is None:
        assert sim.orders_of({"orderId": "SHORT"}, *rows).to_list() == [1, 1]
        assert sim.open_orders() == []
    else:
        with pytest.raises(RuntimeError, match=f"^the data for {refusal}$"):
            sim.orders_of({"orderId": "SHORT"}, *rows)
        # The row before the cancel stays applied.
        assert sim.open_orders() == [(1, 9.0, 100)]


class TickSim(StockSim):
    """A no-latency XSHE tick engine whose market data has the given types."""

    def __init__(self):
        details = dict(STOCK_DETAIL_TYPES, rejectReason="STRING")
        self.details = dict_table(details, {k: [] for k in details})
        self.name = next(_names)
        self.engine = m.createMatchingEngineSimulator(
            self.name, "XSHE", {"dataType": 0.0, "latency": -1.0, "outputRejectDetails": 1.0},
            dict_table(TICK_TYPES, {k: [] for k in TICK_TYPES}), {n: n for n in TICK_TYPES},
            dict_table(STOCK_ORDER_TYPES, {k: [] for k in STOCK_ORDER_TYPES}), {n: n for n in STOCK_ORDER_TYPES},
            self.details)

    def market(self, types, rows):
        self.engine.insert_market(rows_table(dict(TICK_TYPES, **types), rows))

    def fills(self):
        """(side, qty, price) of every trade of the user orders."""
        frame = self.frame()
        return [(int(d), int(q), float(p)) for d, q, p in zip(frame.direction, frame.tradeQty, frame.tradePrice) if q > 0]


tick_sims = simulator_fixture(TickSim)


def tick(time, order_type, price, qty, direction, number):
    """An order record of the market: buyNo or sellNo by its side, sequence number the same."""
    return {"symbol": "000001", "symbolSource": "XSHE", "timestamp": time, "sourceType": 0, "orderType": order_type,
            "price": price, "qty": qty, "buyNo": number if direction == 1 else 0,
            "sellNo": number if direction != 1 else 0, "direction": direction, "seqNum": number}


# The market: an ask of 1000 at 10.00, then a bid of 300 at 9.99.
ASK = tick("09:59:00", 2, 10.0, 1000, 2, 1)
BID = tick("09:59:01", 2, 9.99, 300, 1, 2)
# User orders that meet both: a buy of 100 at 10.00 and a sell of 100 at 9.99.
MEET_BOTH = [stock_order("000001", "10:00:00", 5, 10.0, 100), stock_order("000001", "10:00:01", 5, 9.99, 100, direction=2)]
QUOTE_INDEX = {"sourceType": 3, "orderType": 4, "direction": 9}


@pytest.mark.parametrize("column", QUOTE_INDEX)
@pytest.mark.parametrize("kind", ["INT", "LONG", "SHORT", "CHAR"])
def test_integral_market_data_columns_of_any_type_give_the_fills_of_int(tick_sims, column, kind):
    sim = tick_sims()
    sim.market({column: kind}, [ASK, BID])
    sim.orders(*MEET_BOTH)
    assert sim.fills() == [(1, 100, 10.0), (2, 100, 9.99)]


@pytest.mark.parametrize("column,value", [
    # Each cut to its low bits would be the bid's own code: a valid buy record.
    ("sourceType", 2**32),
    ("orderType", 2**32 + 2),
    ("direction", 2**32 + 1),
    ("direction", 2**31),
    ("orderType", -2**31),
    ("sourceType", -2**32),
])
def test_a_market_data_value_int_cannot_hold_is_refused_after_the_rows_before_it(tick_sims, column, value):
    sim = tick_sims()
    with pytest.raises(RuntimeError, match=f"^the data for index {QUOTE_INDEX[column]} must be type of int, "
                                           f"not {value}$"):
        sim.market({column: "LONG"}, [ASK, dict(BID, **{column: value})])
    sim.orders(*MEET_BOTH)
    # The ask was applied, the bid was not: the sell finds no buyer.
    assert sim.fills() == [(1, 100, 10.0)]


@pytest.mark.parametrize("bad_row", [0, 1023, 1024, 1030])
def test_an_out_of_range_row_in_a_later_block_leaves_every_row_before_it_applied(tick_sims, bad_row):
    sim = tick_sims()
    asks = [tick("09:59", 2, 10.0, 100, 2, n + 1) for n in range(1100)]
    asks[bad_row]["direction"] = 2**32 + 2
    with pytest.raises(RuntimeError, match=f"^the data for index 9 must be type of int, not {2**32 + 2}$"):
        sim.market({"direction": "LONG"}, asks)
    sim.orders(stock_order("000001", "10:00", 5, 10.0, 200000))
    assert sum(q for _, q, _ in sim.fills()) == 100 * bad_row
