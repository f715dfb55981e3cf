"""A stream table with a Python subscriber, and a reactive-state engine that
computes per-symbol moving statistics as rows arrive.

Run after the build: python examples/stream_reactive_state.py
"""
import threading

import numpy as np
import pandas as pd

import _ziraduzuz as m

m.pn_init([])
TICK = {"sym": "SYMBOL", "time": "TIMESTAMP", "price": "DOUBLE"}

# 1. A shared stream table and a subscriber: the handler runs on a worker
#    thread with each batch of new rows as a table.
trades = m.create_stream_table(TICK, 0, 1000)
trades.share("trades")
seen, done = [], threading.Event()


def on_rows(batch):
    seen.append(batch.to_pandas())
    if sum(len(f) for f in seen) == 300:
        done.set()


sub = trades.subscribe("printer", on_rows).msg_as_table(True).batch_size(100).throttle(0.01).submit()

# 2. A reactive-state engine: one output row per input row, with state kept per symbol.
ctx = m.MetaCodeContextImpl.create()
out = m.create_table({"sym": "SYMBOL", "ma5": "DOUBLE", "ret": "DOUBLE"}, 0, 0)
rse = m._create_engine(m.EngineType.ReactiveStateEngine, "rse_demo",
                       [ctx.parse("mavg(price, 5)"), ctx.parse("price / prev(price) - 1")],
                       m.create_table(TICK, 0, 0), out, "sym")

rng = np.random.default_rng(3)
for i in range(3):
    rows = pd.DataFrame({
        "sym": rng.choice(["A", "B"], 100),
        "time": (pd.Timestamp("2024-01-02 09:30") + pd.to_timedelta(np.arange(i * 100, (i + 1) * 100), unit="s"))
        .astype("datetime64[ms]"),
        "price": 10 + rng.standard_normal(100).cumsum() * 0.01})
    m._tableInsert(trades, rows)      # never waits for the handler
    m._tableInsert(rse, rows)         # computed before the call returns

assert done.wait(20), "the subscriber did not see every row"
print("rows delivered to Python:", sum(len(f) for f in seen), "in", len(seen), "batches")
print(out.to_pandas().tail())
sub.unsubscribe()
m.Session().exec("dropStreamEngine('rse_demo')")
m.pn_uninit()
