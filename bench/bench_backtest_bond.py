"""Interbank bond backtest on snapshots against the bond matcher alone, on the same rows.

How to run (from the repository root, after building the Python module):

    PYTHONPATH=build/dev/python .venv/bin/python bench/bench_backtest_bond.py [--rows 1000000] [--bonds 200]

Data: `rows` interbank snapshot rows (1,000,000 by default) of `bonds` bonds (200), one row per bond
and second, 3 levels a side, a reported trade on every tenth row; a seeded random walk around 100.
Strategy: one order every 100 rows (so two per second of 200 bonds), alternately a buy and a sale
(the sales of bonds bought earlier), limit prices at or just behind the touch, in the onSnapshot of
the step (msgAsPiecesOnSnapshot, one call per second); matching mode 1, so every row reaches the
simulator's interbank bond matcher and the orders rest there until quotes cross them.

Runs: (b) the bond backtest engine, tables of 10,000 rows per append; (m) the bond matcher alone
fed the same quote rows one second at a time (its own quote layout) with the same orders after
each second, from Python, as the backtest's onSnapshot sends them. Each run prints rows per second
of process CPU time; then the backtest's time over the matcher's (target: at most 1.5x). It never
fails on timing.

--save-trades DIR pickles the backtest's trade details, daily positions and daily portfolio rows (to
compare results across versions).
"""
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import argparse
import datetime as dt
import itertools
import time

import numpy as np
import pandas as pd

import _ziraduzuz as m

BT = {name[16:]: getattr(m, name) for name in dir(m) if name.startswith("plugin_backtest_")}
_names = (f"bench_backtest_bond_{i}" for i in itertools.count())
LEVELS = 3
START = np.datetime64("2024-04-10T09:00:00", "ms")
SIM_QUOTE_TYPES = {"symbol": "STRING", "symbolSource": "STRING", "timestamp": "TIMESTAMP",
                   "bidMDEntryPx": "DOUBLE[]", "bidMDEntrySize": "LONG[]", "bidSettlType": "INT[]",
                   "askMDEntryPx": "DOUBLE[]", "askMDEntrySize": "LONG[]", "askSettlType": "INT[]",
                   "tradePrice": "DOUBLE[]", "tradeQty": "LONG[]", "settlType": "INT[]", "yield": "DOUBLE[]"}
SIM_ORDER_TYPES = {"symbol": "STRING", "timestamp": "TIMESTAMP", "orderType": "INT", "direction": "INT",
                   "orderId": "LONG", "settlType": "INT", "bidPrice": "DOUBLE", "bidQty": "LONG",
                   "askPrice": "DOUBLE", "askQty": "LONG", "channel": "STRING"}
BT_ORDER_TYPES = {"symbol": "STRING", "timestamp": "TIMESTAMP", "orderType": "INT", "settlType": "INT",
                  "bidPrice": "DOUBLE", "bidQty": "LONG", "askPrice": "DOUBLE", "askQty": "LONG",
                  "direction": "INT", "orderId": "LONG", "channel": "STRING"}
DETAIL_TYPES = {"orderId": "LONG", "symbol": "STRING", "direction": "INT", "sendTime": "TIMESTAMP",
                "orderPrice": "DOUBLE", "orderQty": "LONG", "tradeTime": "TIMESTAMP", "tradePrice": "DOUBLE",
                "tradeQty": "LONG", "orderStatus": "INT", "sysReceiveTime": "NANOTIMESTAMP", "yield": "DOUBLE"}


def market(rows, bonds, seed=7):
    """The snapshot rows as columns: per row its bond, second, levels and trade."""
    rng = np.random.default_rng(seed)
    steps = rows // bonds
    n = steps * bonds
    walk = 100.0 + np.cumsum(rng.integers(-1, 2, size=(steps, bonds)), axis=0) * 0.005
    mid = walk.reshape(-1)
    offsets = np.arange(1, LEVELS + 1) * 0.01
    trade = (np.arange(n) % 10) == 0
    return {"n": n, "steps": steps, "bonds": bonds,
            "symbol": np.array([f"24{b:04d}.IB" for b in range(bonds)], dtype=object)[np.tile(np.arange(bonds), steps)],
            "time": START + (np.repeat(np.arange(steps), bonds) * 1000).astype("timedelta64[ms]"),
            "bid": (mid[:, None] - offsets[None, :]).ravel(), "ask": (mid[:, None] + offsets[None, :]).ravel(),
            "size": rng.integers(2, 20, size=(n, 2 * LEVELS)) * 500_000,
            "trade": trade, "tradePx": np.round(mid[trade], 3), "mid": walk}


def snapshot_tables(session, data, lo, hi, layout):
    """Rows [lo, hi) as one table in the backtest's layout ("bt") or the matcher's ("sim")."""
    rows = hi - lo
    level_ends = (np.arange(1, rows + 1) * LEVELS).astype(np.int32)
    trade = data["trade"][lo:hi]
    trade_ends = np.cumsum(trade).astype(np.int32)
    t_lo = int(np.count_nonzero(data["trade"][:lo]))
    t_hi = t_lo + int(trade_ends[-1])
    args = {"sym": data["symbol"][lo:hi], "src": np.array(["X_BOND"] * rows, dtype=object),
            "ts": data["time"][lo:hi], "le": level_ends, "bp": data["bid"][lo * LEVELS:hi * LEVELS],
            "bq": data["size"][lo:hi, :LEVELS].ravel(), "ap": data["ask"][lo * LEVELS:hi * LEVELS],
            "aq": data["size"][lo:hi, LEVELS:].ravel(), "st": np.zeros(rows * LEVELS, dtype=np.int32),
            "by": np.full(rows * LEVELS, 2.5), "te": trade_ends, "tp": data["tradePx"][t_lo:t_hi],
            "tq": np.full(t_hi - t_lo, 1_000_000, dtype=np.int64), "ts2": np.zeros(t_hi - t_lo, dtype=np.int32),
            "ty": np.full(t_hi - t_lo, 2.5)}
    if layout == "bt":
        script = ("table(sym as symbol, src as symbolSource, ts as timestamp, arrayVector(le, st) as bidSettlType, "
                  "arrayVector(le, bq) as bidQty, arrayVector(le, bp) as bidPrice, arrayVector(le, by) as bidYield, "
                  "arrayVector(le, st) as askSettlType, arrayVector(le, aq) as askQty, "
                  "arrayVector(le, ap) as askPrice, arrayVector(le, by) as askYield, "
                  "arrayVector(te, tp) as tradePrice, arrayVector(te, tq) as tradeQty, "
                  "arrayVector(te, ts2) as settlType, arrayVector(te, ty) as yield)")
    else:
        script = ("table(sym as symbol, src as symbolSource, ts as timestamp, arrayVector(le, bp) as bidMDEntryPx, "
                  "arrayVector(le, bq) as bidMDEntrySize, arrayVector(le, st) as bidSettlType, "
                  "arrayVector(le, ap) as askMDEntryPx, arrayVector(le, aq) as askMDEntrySize, "
                  "arrayVector(le, st) as askSettlType, arrayVector(te, tp) as tradePrice, "
                  "arrayVector(te, tq) as tradeQty, arrayVector(te, ts2) as settlType, arrayVector(te, ty) as yield)")
    return session.exec(script, args)


def step_orders(data, per_step):
    """Per second the orders sent after it: (bond, buy?, price, qty); a sale follows each buy."""
    rng = np.random.default_rng(11)
    out = []
    bought = []
    for s in range(data["steps"]):
        rows = []
        for _ in range(per_step):
            if bought and len(rows) % 2 == 1:
                b = bought.pop(0)
                rows.append((b, False, round(float(data["mid"][s, b]) + 0.01, 3), 200_000))
            else:
                b = int(rng.integers(0, data["bonds"]))
                rows.append((b, True, round(float(data["mid"][s, b]) + 0.01 * int(rng.integers(-1, 2)), 3), 200_000))
                bought.append(b)
        out.append(rows)
    return out


def order_table(rows, data, when, layout):
    syms = [f"24{b:04d}.IB" for b, _, _, _ in rows]
    n = len(rows)
    bid = [p if buy else 0.0 for _, buy, p, _ in rows]
    bq = [q if buy else 0 for _, buy, _, q in rows]
    ask = [0.0 if buy else p for _, buy, p, _ in rows]
    aq = [0 if buy else q for _, buy, _, q in rows]
    direction = np.array([1 if buy else 2 for _, buy, _, _ in rows], dtype=np.int32)
    cols = {"symbol": pd.Series(syms, dtype=object), "timestamp": np.array([when] * n, dtype="datetime64[ms]"),
            "orderType": np.ones(n, dtype=np.int32), "settlType": np.zeros(n, dtype=np.int32),
            "bidPrice": np.array(bid), "bidQty": np.array(bq, dtype=np.int64), "askPrice": np.array(ask),
            "askQty": np.array(aq, dtype=np.int64), "direction": direction, "orderId": np.zeros(n, dtype=np.int64),
            "channel": pd.Series(["X_BOND"] * n, dtype=object)}
    types = BT_ORDER_TYPES if layout == "bt" else SIM_ORDER_TYPES
    return m.Table.from_pandas(pd.DataFrame({k: cols[k] for k in types}), types=types)


def empty(types):
    return m.Table.from_pandas(pd.DataFrame({name: pd.Series([], dtype=object) for name in types}), types=types)


def run_backtest(session, data, orders_bt, chunk, save_dir=None):
    tables = [snapshot_tables(session, data, lo, min(data["n"], lo + chunk), "bt") for lo in range(0, data["n"], chunk)]
    ref = pd.DataFrame({"symbol": pd.Series([f"24{b:04d}.IB" for b in range(data["bonds"])], dtype=object),
                        "couponRate": np.full(data["bonds"], 3.0), "frequency": np.ones(data["bonds"], dtype=np.int32),
                        "valueDate": pd.to_datetime(["2024-01-01"] * data["bonds"]),
                        "maturityDate": pd.to_datetime(["2029-01-01"] * data["bonds"])})
    reference = m.Table.from_pandas(ref, types={"valueDate": "DATE", "maturityDate": "DATE"})
    state = {"k": 0, "fills": 0}

    def on_snapshot(ctx, msgs, ind):
        k = state["k"]
        state["k"] += 1
        if k < len(orders_bt):
            BT["submitOrder"](ctx["engine"], orders_bt[k])

    def on_trade(ctx, trade):
        state["fills"] += 1

    cfg = {"startDate": dt.date(2024, 1, 1), "endDate": dt.date(2024, 12, 31), "strategyGroup": "CFETSBond",
           "cash": 1e13, "dataType": m.Int(2), "matchingMode": m.Int(1), "commission": 0.0001,
           "msgAsPiecesOnSnapshot": True}
    engine = BT["createBacktester"](next(_names), cfg, {"onSnapshot": m.FunctionDef(on_snapshot),
                                                        "onTrade": m.FunctionDef(on_trade)}, False, reference)
    try:
        c0 = time.process_time()
        for table in tables:
            BT["appendQuotationMsg"](engine, table)
        BT["appendEndMarker"](engine)
        cpu = time.process_time() - c0
        if save_dir:
            for name in ("getTradeDetails", "getDailyPosition", "getDailyTotalPortfolios"):
                BT[name](engine).to_pandas().to_pickle(os.path.join(save_dir, f"bond_{name[3:]}.pkl"))
    finally:
        BT["dropBacktestEngine"](engine)
    return cpu, state["fills"]


def run_matcher(session, data, orders_sim):
    bonds = data["bonds"]
    tables = [snapshot_tables(session, data, s * bonds, (s + 1) * bonds, "sim") for s in range(data["steps"])]
    details = empty(DETAIL_TYPES)
    engine = m.createMatchingEngineSimulator(
        next(_names), "CCFX", {"dataType": 3.0}, empty(SIM_QUOTE_TYPES), {n: n for n in SIM_QUOTE_TYPES},
        empty(SIM_ORDER_TYPES), {n: n for n in SIM_ORDER_TYPES}, details)
    try:
        c0 = time.process_time()
        for table, orders in zip(tables, orders_sim):
            engine.insert_market(table)
            engine.insert_order(orders)
        cpu = time.process_time() - c0
        fills = int((details.to_pandas()["orderStatus"].isin([0, 1])).sum())
    finally:
        engine.drop()
    return cpu, fills


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--bonds", type=int, default=200)
    parser.add_argument("--chunk", type=int, default=10_000, help="rows per appendQuotationMsg")
    parser.add_argument("--save-trades", default=None, help="directory for pickles of the backtest's results")
    args = parser.parse_args()
    session = m.Session()
    t0 = time.perf_counter()
    data = market(args.rows, args.bonds)
    per_step = max(1, args.bonds // 100)
    plan = step_orders(data, per_step)
    when = [str(t) for t in data["time"][::args.bonds]]
    orders_bt = [order_table(rows, data, w, "bt") for rows, w in zip(plan, when)]
    orders_sim = [order_table(rows, data, w, "sim") for rows, w in zip(plan, when)]
    print(f"{data['n']:,} snapshot rows of {args.bonds} bonds, {sum(map(len, plan)):,} orders; "
          f"inputs built in {time.perf_counter() - t0:.1f} s (not timed)")
    bt_cpu, bt_fills = run_backtest(session, data, orders_bt, args.chunk, args.save_trades)
    sim_cpu, sim_fills = run_matcher(session, data, orders_sim)
    print(f"(b) bond backtest     {data['n'] / bt_cpu / 1e6:6.3f} M rows/s  {bt_cpu:7.3f} s CPU  fills {bt_fills:,}")
    print(f"(m) bond matcher only {data['n'] / sim_cpu / 1e6:6.3f} M rows/s  {sim_cpu:7.3f} s CPU  fills {sim_fills:,}")
    ratio = bt_cpu / sim_cpu
    print(f"backtest time / matcher time = {ratio:.2f}x (target at most 1.5x: {'met' if ratio <= 1.5 else 'not met'})")


if __name__ == "__main__":
    main()
