"""Result rows of the matching-engine simulator written into an output table that starts empty.

How to run (from the repository root, after building):

    PYTHONPATH=build/dev/python .venv/bin/python bench/bench_simulator_rows.py [--orders 100000 1000000]

Each size is one insert_order call of that many user orders on an XSHE tick engine whose
order-details table was created with capacity 0. Every order is refused for its board lot, so it
writes an accepted row and a reject row and leaves nothing open. The script prints result rows per
CPU second at each size: rows written in time linear in their number keep the rate flat. It has
no peer, as nothing else writes this table; it never fails on timing.
"""
import argparse
import sys
import time

import numpy as np
import pandas as pd

import _ziraduzuz as m
from bench_simulator_common import STOCK_DETAIL_TYPES, STOCK_ORDER_TYPES, STOCK_TICK_TYPES

TICK_TYPES, ORDER_TYPES = STOCK_TICK_TYPES, STOCK_ORDER_TYPES
DETAIL_TYPES = dict(STOCK_DETAIL_TYPES, rejectReason="STRING")
START = np.datetime64("2024-01-02T10:00:00", "ms")


def empty(types):
    dtypes = {"STRING": object, "TIMESTAMP": "datetime64[ms]", "NANOTIMESTAMP": "datetime64[ns]", "INT": np.int32,
              "LONG": np.int64, "DOUBLE": np.float64}
    return m.Table.from_pandas(pd.DataFrame({k: pd.Series([], dtype=dtypes[v]) for k, v in types.items()}),
                               types=types)


def run(n):
    details = empty(DETAIL_TYPES)
    engine = m.createMatchingEngineSimulator(
        f"bench_rows_{n}", "XSHE", {"latency": -1.0, "outputRejectDetails": 1.0}, empty(TICK_TYPES),
        {k: k for k in TICK_TYPES}, empty(ORDER_TYPES), {k: k for k in ORDER_TYPES}, details)
    try:
        engine.insert_market(m.Table.from_pandas(pd.DataFrame({
            "symbol": ["000001"], "symbolSource": ["XSHE"], "timestamp": [START], "sourceType": np.int32([0]),
            "orderType": np.int32([2]), "price": [10.0], "qty": [100], "buyNo": [0], "sellNo": [1],
            "direction": np.int32([2]), "seqNum": [1]}), types=TICK_TYPES))
        orders = m.Table.from_pandas(pd.DataFrame({
            "symbol": np.full(n, "000001", dtype=object), "timestamp": np.full(n, START + 1000),
            "orderType": np.full(n, 5, dtype=np.int32), "price": np.full(n, 9.0), "orderQty": np.full(n, 150),
            "direction": np.ones(n, dtype=np.int32), "orderId": np.zeros(n, dtype=np.int64)}), types=ORDER_TYPES)
        c0 = time.process_time()
        engine.insert_order(orders)
        cpu_s = time.process_time() - c0
        rows = len(details.to_pandas())
    finally:
        engine.drop()
    return rows, cpu_s


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--orders", type=int, nargs="+", default=[100_000, 1_000_000])
    args = parser.parse_args()
    rates = []
    for n in args.orders:
        rows, cpu_s = run(n)
        rates.append(rows / cpu_s)
        print(f"{n:>9} user orders: {rows:>9} result rows in {cpu_s:6.2f} s CPU = {rows / cpu_s / 1e6:5.2f} M rows/s")
    if len(rates) > 1:
        print(f"rate at the largest size / rate at the smallest = {rates[-1] / rates[0]:.2f} (1.0 is linear)")


if __name__ == "__main__":
    sys.exit(main())
