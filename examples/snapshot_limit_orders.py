"""Limit orders against level-2 snapshots in the matching-engine simulator.

A buy for 1000 shares at 10.05 meets offers of 350 at 10.00 and 800 at
10.05: buys trade in lots of 100, so it takes 300 at 10.00 and the other 700
at 10.05. A second buy at 9.99 rests until a later snapshot offers at its
price. docs/simulator.md lists the keys, columns and codes.

Run after the build: python examples/snapshot_limit_orders.py
"""
import pandas as pd

import _ziraduzuz as m

m.pn_init([])

SNAPSHOT = {"symbol": "STRING", "timestamp": "TIMESTAMP", "lastPrice": "DOUBLE", "upLimitPrice": "DOUBLE",
            "downLimitPrice": "DOUBLE", "totalBidQty": "LONG", "totalOfferQty": "LONG",
            "bidPrice": "DOUBLE[]", "bidQty": "LONG[]", "offerPrice": "DOUBLE[]", "offerQty": "LONG[]"}
ORDER = {"symbol": "STRING", "timestamp": "TIMESTAMP", "orderType": "INT", "price": "DOUBLE",
         "orderQty": "LONG", "direction": "INT", "orderId": "LONG"}
DETAILS = {"orderId": "LONG", "symbol": "STRING", "direction": "INT", "sendTime": "TIMESTAMP",
           "orderPrice": "DOUBLE", "orderQty": "LONG", "tradeTime": "TIMESTAMP", "tradePrice": "DOUBLE",
           "tradeQty": "LONG", "orderStatus": "INT", "sysReceiveTime": "NANOTIMESTAMP",
           "rejectReason": "STRING"}                      # with "outputRejectDetails"


def table(types, rows):
    """An engine table of the layout from rows (tuples in column order)."""
    frame = pd.DataFrame(rows, columns=list(types))
    for name, kind in types.items():
        if kind == "TIMESTAMP":
            frame[name] = pd.to_datetime(frame[name]).astype("datetime64[ms]")
    return m.Table.from_pandas(frame, types=types)


details = m.create_table(DETAILS, 0, 0)                   # an empty table of the layout
sim = m.createMatchingEngineSimulator(
    "snapshot_demo", "XSHE", {"dataType": 1.0, "latency": 0.0, "outputRejectDetails": 1.0},
    m.create_table(SNAPSHOT, 0, 0), {n: n for n in SNAPSHOT},
    m.create_table(ORDER, 0, 0), {n: n for n in ORDER}, details)

sim.insert_market(table(SNAPSHOT, [
    ("000001", "2024-01-02 10:00:00", 10.0, 11.0, 9.0, 500, 1650,
     [9.99, 9.98], [500, 800], [10.00, 10.05, 10.10], [350, 800, 500])]))
ids = sim.insert_order(table(ORDER, [
    ("000001", "2024-01-02 10:00:00", 5, 10.05, 1000, 1, 0),     # limit buy crossing two levels
    ("000001", "2024-01-02 10:00:00", 5, 9.99, 200, 1, 0),       # limit buy below the offers: rests
    ("000001", "2024-01-02 10:00:00", 5, 12.00, 100, 1, 0)]))    # above upLimitPrice: rejected
print("order numbers:", ids.to_list())
print(sim.get_open_orders().to_pandas()[["orderId", "price", "openQty"]])

sim.insert_market(table(SNAPSHOT, [
    ("000001", "2024-01-02 10:00:03", 9.99, 11.0, 9.0, 0, 1000, [], [], [9.99], [1000])]))
out = details.to_pandas()
print(out[["orderId", "orderStatus", "tradePrice", "tradeQty", "rejectReason"]].to_string())
assert list(out.orderStatus) == [4, 0, 1, 4, 4, -1, 1]
sim.drop()
m.pn_uninit()
