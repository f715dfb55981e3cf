"""How the stock engines read the integral columns of a user-order table of other types than the
layout's: the tick engines take any integral column and refuse a value that INT cannot hold; the
snapshot and bar engines read INT columns where an INT is asked, INT or LONG where a LONG is."""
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
