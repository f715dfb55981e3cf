"""Quick start: the engine from Python, end to end.

1. start the engine and run a script in a session, with a NumPy array as input;
2. convert a pandas frame to an engine table and back;
3. replay a few XSHE tick records through the matching-engine simulator and
   send it a user order, printing the fills.
"""
import numpy as np
import pandas as pd

import _ziraduzuz as m

m.pn_init([])
s = m.Session()

# 1. Scripts run in a session; Python values go in as variables.
prices = np.array([10.0, 10.2, 10.1, 10.4, 10.3])
r = s.exec("rets = ratios(px) - 1; [avg(rets), max(px), sum(px * 100)]", {"px": prices})
print("avg return, high, notional:", r.to_list())

# 2. pandas <-> engine tables.
trades = pd.DataFrame({"sym": ["A", "B", "A"], "qty": [100, 200, 300], "px": [10.0, 20.0, 10.5]})
t = m.Table.from_pandas(trades)
print("engine table:\n", t)
print("back in pandas:\n", t.to_pandas())

# 3. The simulator: sells rest in the book at 09:59, a user buy crosses at 10:00.
TICK = {"symbol": "STRING", "symbolSource": "STRING", "timestamp": "TIMESTAMP", "sourceType": "INT",
        "orderType": "INT", "price": "DOUBLE", "qty": "LONG", "buyNo": "LONG", "sellNo": "LONG",
        "direction": "INT", "seqNum": "LONG"}
ORDER = {"symbol": "STRING", "timestamp": "TIMESTAMP", "orderType": "INT", "price": "DOUBLE",
         "orderQty": "LONG", "direction": "INT", "orderId": "LONG"}
DETAIL = {"orderId": "LONG", "symbol": "STRING", "direction": "INT", "sendTime": "TIMESTAMP",
          "orderPrice": "DOUBLE", "orderQty": "LONG", "tradeTime": "TIMESTAMP", "tradePrice": "DOUBLE",
          "tradeQty": "LONG", "orderStatus": "INT", "sysReceiveTime": "NANOTIMESTAMP"}
NUMPY = {"STRING": object, "TIMESTAMP": "datetime64[ms]", "NANOTIMESTAMP": "datetime64[ns]",
         "INT": np.int32, "LONG": np.int64, "DOUBLE": np.float64}


def frame(types, rows):
    cols = list(zip(*rows)) if rows else [[] for _ in types]
    data = {}
    for (name, kind), values in zip(types.items(), cols):
        if kind in ("TIMESTAMP", "NANOTIMESTAMP"):
            values = pd.to_datetime(["2024-01-02 " + v for v in values])
        data[name] = np.array(values, dtype=NUMPY[kind])
    return pd.DataFrame(data)


def empty(types):
    return m.Table.from_pandas(frame(types, []), types=types)


details = empty(DETAIL)
sim = m.createMatchingEngineSimulator(
    "quickstart", "XSHE", {"latency": -1.0},
    empty(TICK), {n: n for n in TICK}, empty(ORDER), {n: n for n in ORDER}, details)
sim.insert_market(frame(TICK, [
    ("000001", "XSHE", "09:59", 0, 2, 10.000, 350, 0, 1, 2, 1),
    ("000001", "XSHE", "09:59", 0, 2, 10.050, 800, 0, 2, 2, 2),
    ("000001", "XSHE", "09:59", 0, 2, 10.100, 500, 0, 3, 2, 3)]))
ids = sim.insert_order(frame(ORDER, [("000001", "10:00", 5, 10.05, 1000, 1, 0)]))
print("user order ids:", ids.to_list())
print(details.to_pandas()[["orderId", "orderStatus", "tradePrice", "tradeQty"]])
sim.drop()
m.pn_uninit()
