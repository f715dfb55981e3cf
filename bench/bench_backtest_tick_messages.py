"""Tick-by-tick messages (data type 0) through a stock backtest, against the same records through the
simulator alone: the backtest's own cost as a ratio.

How to run (from the repository root, after building the Python module):

    PYTHONPATH=build/dev/python .venv/bin/python bench/bench_backtest_tick_messages.py [--records 1000000]

Data: entrust records of 50 XSHE symbols (resting limit orders on both sides, one record every few
milliseconds per symbol), as the backtest takes them: a time, the message type, the record as text and
the symbol. The backtest runs with a frequency (1 s unless --frequency says otherwise) and Python onTick/onSnapshot callbacks that do
nothing, so each step hands its records to the XSHE tick engine, to onTick and the engine's books
to onSnapshot. The simulator alone gets the same records, one insert per step, as a typed table.
Text conversion of the records is outside both clocks. It prints records per CPU second of each and
the ratio of the backtest's time to the simulator's (target: at most 1.5). It never fails on timing.

--save-trades DIR also runs a trading strategy over the same number of records spread over three days,
with a frequency and without one (records and nothing else), and pickles each run's trade details and
daily portfolios (to compare fills and day ends across versions). --rows is another name for --records.
"""
import argparse
import datetime as dt
import os
import time

import numpy as np
import pandas as pd

import _ziraduzuz as m
from bench_backtest_common import BT, empty_table_simulator
from bench_simulator_common import STOCK_DETAIL_TYPES, STOCK_ORDER_TYPES, STOCK_TICK_TYPES
SYMBOLS = 50
DAY_START = pd.Timestamp("2024-01-02 09:30:00")


def make_records(n, seed=7, days=1):
    rng = np.random.default_rng(seed)
    sym = np.arange(n) % SYMBOLS
    per_day = -(-n // days)
    day = np.arange(n) // per_day
    times = (DAY_START.value // 1_000_000 + 1 + day * 86_400_000 +
             (np.arange(n) % per_day) * (4 * 3600 * 1000 // per_day))
    buy = rng.random(n) < 0.5
    # Buys below 10.00 and sells above it: the books grow and never cross.
    price = np.where(buy, 10.0 - rng.integers(1, 50, n) * 0.01, 10.0 + rng.integers(1, 50, n) * 0.01).round(2)
    qty = rng.integers(1, 10, n) * 100
    no = np.arange(n) // SYMBOLS + 1
    symbols = np.array([f"{i:06d}.XSHE" for i in range(1, SYMBOLS + 1)], dtype=object)[sym]
    return pd.DataFrame({"symbol": symbols, "timestamp": times, "price": price, "qty": qty, "buy": buy, "no": no})


def deals_of(r):
    """Every tenth record of a symbol as a deal of 100 at 10.00 (the backtest's last prices) between its latest
    resting buy below 9.70 and sell above 10.30, which the strategy's orders never reach: whether each row
    is a deal, and the deal's buy and sell numbers. The books start empty every day."""
    deal = np.zeros(len(r), dtype=bool)
    buy_no, sell_no = np.where(r.buy, r.no, 0), np.where(r.buy, 0, r.no)
    day = r.timestamp.to_numpy() // 86_400_000
    for rows in r.groupby("symbol").indices.values():
        last = {True: 0, False: 0}
        for k, i in enumerate(rows):
            if k and day[i] != day[rows[k - 1]]:
                last = {True: 0, False: 0}
            if r.no.iat[i] % 10 == 0 and last[True] and last[False]:
                deal[i], buy_no[i], sell_no[i] = True, last[True], last[False]
                last = {True: 0, False: 0}
            elif (r.price.iat[i] < 9.7) if r.buy.iat[i] else (r.price.iat[i] > 10.3):
                last[bool(r.buy.iat[i])] = r.no.iat[i]
    return deal, buy_no, sell_no


def as_messages(r, deals=False, snapshots=False):
    """The records as messages (with `deals`, some of them deals, see deals_of; with `snapshots` as well, each
    deal followed by a snapshot message of its symbol at its time)."""
    direction = np.where(r.buy, 1, 2)
    if deals:
        deal, buy_no, sell_no = deals_of(r)
    else:
        deal, buy_no, sell_no = np.zeros(len(r), dtype=bool), np.where(r.buy, r.no, 0), np.where(r.buy, 0, r.no)
    kind = pd.Series(np.where(deal, "1,0,", "0,2,"))
    price = pd.Series(np.where(deal, 10.0, r.price)).map("{:.2f}".format)
    qty = pd.Series(np.where(deal, 100, r.qty)).astype(str)
    body = (r.symbol + ",XSHE," + r.timestamp.astype(str) + "," + kind + price + "," + qty + "," +
            pd.Series(buy_no).astype(str) + "," + pd.Series(sell_no).astype(str) + "," +
            pd.Series(direction).astype(str) + ",1," + r.no.astype(str))
    frame = pd.DataFrame({"time": pd.to_datetime(r.timestamp, unit="ms").astype("datetime64[ms]"),
                          "msgType": pd.Series(np.where(deal, "trade", "entrust"), dtype=object),
                          "body": body.astype(object), "symbol": r.symbol})
    if snapshots:
        snap = frame[deal].copy()
        snap["msgType"] = "snapshot"
        snap["body"] = (r.symbol[deal] + ",XSHE," + r.timestamp[deal].astype(str) +
                        ",10.0,11.00,9.00,1000,1000,9.99,1000,10.01,1000,,1,10.0")
        frame = pd.concat([frame, snap]).sort_index(kind="stable").reset_index(drop=True)
    end = pd.DataFrame({"time": [frame.time.iloc[-1] + pd.Timedelta(seconds=1)], "msgType": ["END"], "body": [""],
                        "symbol": [r.symbol.iloc[0]]})
    both = pd.concat([frame, end], ignore_index=True)
    both["time"] = both["time"].astype("datetime64[ms]")
    return m.Table.from_pandas(both)


def run_backtest(table, frequency):
    cfg = {"startDate": dt.date(2024, 1, 1), "endDate": dt.date(2024, 12, 31), "strategyGroup": "stock",
           "cash": 1e8, "dataType": m.Int(0), "frequency": m.Int(frequency), "matchingMode": m.Int(1),
           "enableSubscriptionToTickQuotes": True}
    noop = m.FunctionDef(lambda ctx, msg, ind: None)
    engine = BT["createBacktester"]("bench_tick_messages", cfg, {"onTick": noop, "onSnapshot": noop}, False)
    c0 = time.process_time()
    BT["appendQuotationMsg"](engine, table)
    cpu = time.process_time() - c0
    BT["dropBacktestEngine"](engine)
    return cpu


def save_trading_runs(save_dir, n):
    """A strategy that buys on one step and sells on the next, crossing the resting books, over three days."""
    os.makedirs(save_dir, exist_ok=True)
    records = make_records(n, days=3)
    for label, frequency in (("steps", m.Int(1000)), ("stream", None)):
        table = as_messages(records, deals=True, snapshots=frequency is None)
        cfg = {"startDate": dt.date(2024, 1, 1), "endDate": dt.date(2024, 12, 31), "strategyGroup": "stock",
               "cash": 1e8, "dataType": m.Int(0), "matchingMode": m.Int(1), "enableSubscriptionToTickQuotes": True}
        if frequency is not None:
            cfg["frequency"] = frequency
        calls = [0]

        def on_tick(ctx, msg, ind):
            calls[0] += 1
            if calls[0] % 7:
                return
            k = calls[0] // 7
            symbol = f"{k % SYMBOLS + 1:06d}.XSHE"
            buy = k % 2 == 0
            order = (symbol, ctx["tradeTime"], m.Int(5), 10.3 if buy else 9.7, 100 * (k % 3 + 1),
                     m.Int(1 if buy else 2))
            BT["submitOrder"](ctx["engine"], order)

        noop = m.FunctionDef(lambda ctx, msg, ind: None)
        callbacks = {"onTick": m.FunctionDef(on_tick), "onSnapshot": noop}
        engine = BT["createBacktester"](f"bench_tick_messages_{label}", cfg, callbacks, False)
        BT["appendQuotationMsg"](engine, table)
        for name in ("getTradeDetails", "getDailyTotalPortfolios"):
            BT[name](engine).to_pandas().to_pickle(os.path.join(save_dir, f"{label}_{name}.pkl"))
        BT["dropBacktestEngine"](engine)


def run_simulator(r, frequency):
    ticks = pd.DataFrame({"symbol": r.symbol, "symbolSource": pd.Series(["XSHE"] * len(r), dtype=object),
                          "timestamp": pd.to_datetime(r.timestamp, unit="ms").astype("datetime64[ms]"),
                          "sourceType": np.zeros(len(r), dtype=np.int32), "orderType": np.full(len(r), 2, np.int32),
                          "price": r.price, "qty": r.qty.astype(np.int64),
                          "buyNo": np.where(r.buy, r.no, 0).astype(np.int64),
                          "sellNo": np.where(r.buy, 0, r.no).astype(np.int64),
                          "direction": np.where(r.buy, 1, 2).astype(np.int32), "seqNum": r.no.astype(np.int64)})
    steps = (r.timestamp.to_numpy() - 1) // frequency
    bounds = np.flatnonzero(np.diff(steps)) + 1
    edges = [0, *bounds, len(ticks)]
    parts = [m.Table.from_pandas(ticks.iloc[a:b], types=STOCK_TICK_TYPES) for a, b in zip(edges, edges[1:])]
    sim = empty_table_simulator("bench_tick_messages_sim", "XSHE", 0.0, STOCK_TICK_TYPES, STOCK_ORDER_TYPES,
                                STOCK_DETAIL_TYPES)
    c0 = time.process_time()
    for part in parts:
        sim.insert_market(part)
    cpu = time.process_time() - c0
    sim.drop()
    return cpu


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--records", "--rows", type=int, default=1_000_000)
    parser.add_argument("--frequency", type=int, default=1000, help="step length in milliseconds")
    parser.add_argument("--save-trades", default=None, help="directory for pickles of a trading run's results")
    args = parser.parse_args()
    m.pn_init([])
    if args.save_trades:
        save_trading_runs(args.save_trades, args.records)
    records = make_records(args.records)
    table = as_messages(records)
    backtest = run_backtest(table, args.frequency)
    simulator = run_simulator(records, args.frequency)
    n = len(records)
    print(f"{n:,} entrust records, {SYMBOLS} symbols, steps of {args.frequency} ms")
    print(f"backtest (data type 0)  {backtest:8.2f} s CPU  {n / backtest:12,.0f} records/s")
    print(f"simulator alone         {simulator:8.2f} s CPU  {n / simulator:12,.0f} records/s")
    print(f"ratio backtest / simulator time: {backtest / simulator:.2f} (target at most 1.5)")
    m.pn_uninit()


if __name__ == "__main__":
    main()
