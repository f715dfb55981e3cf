"""The interbank bond engine (data type 3) fed with synthetic quotes and user orders.

How to run (from the repository root, after building):

    PYTHONPATH=build/dev/python .venv/bin/python bench/bench_simulator_bond.py [--quotes 5000] [--symbols 100]

100 symbols, each on X_BOND and ESP, get 5,000 quotes apiece (5 levels a side over two settlement
types, 0 to 3 reported trades a quote) while 1,000 user orders rest near the touch, so every quote
also runs the trade-data passes and the book match. Then 100,000 user orders arrive in tables of
1,000 rows, half resting below the touch and half crossing it. Tables are built before the clock
starts; rates are rows per CPU second of this process (the engine runs on the calling thread).

No open-source tool simulates quote-driven bond trading with settlement types, channels,
two-sided quotes and lot rules, so there is no peer to run beside it and no ratio: the printed
rates are set against the targets (1M quote rows and 250k order rows per core-second). It never
fails on timing.
"""
import argparse
import time

import numpy as np
import pandas as pd

import _ziraduzuz as m

LEVELS = 5
CHANNELS = ("X_BOND", "ESP")
QUOTE_TYPES = {"symbol": "STRING", "symbolSource": "STRING", "timestamp": "TIMESTAMP",
               "bidMDEntryPx": "DOUBLE[]", "bidMDEntrySize": "LONG[]", "bidSettlType": "INT[]",
               "askMDEntryPx": "DOUBLE[]", "askMDEntrySize": "LONG[]", "askSettlType": "INT[]",
               "tradePrice": "DOUBLE[]", "tradeQty": "LONG[]", "settlType": "INT[]", "yield": "DOUBLE[]"}
ORDER_TYPES = {"symbol": "STRING", "timestamp": "TIMESTAMP", "orderType": "INT", "direction": "INT",
               "orderId": "LONG", "settlType": "INT", "bidPrice": "DOUBLE", "bidQty": "LONG", "askPrice": "DOUBLE",
               "askQty": "LONG", "channel": "STRING"}
DETAIL_TYPES = {"orderId": "LONG", "symbol": "STRING", "direction": "INT", "sendTime": "TIMESTAMP",
                "orderPrice": "DOUBLE", "orderQty": "LONG", "tradeTime": "TIMESTAMP", "tradePrice": "DOUBLE",
                "tradeQty": "LONG", "orderStatus": "INT", "sysReceiveTime": "NANOTIMESTAMP", "yield": "DOUBLE"}
START = np.datetime64("2024-01-02T09:30:00", "ms")


def empty(types):
    frame = pd.DataFrame({name: pd.Series([], dtype=object) for name in types})
    return m.Table.from_pandas(frame, types=types)


def quote_tables(session, symbols, quotes, chunk, rng):
    """The quote rows in time order (every pair once per second), cut into tables of `chunk` rows."""
    pairs = [(s, c) for s in range(symbols) for c in CHANNELS]
    n = len(pairs) * quotes
    pair_of_row = np.tile(np.arange(len(pairs)), quotes)
    step = np.repeat(np.arange(quotes), len(pairs))
    # A mid price per symbol walking in steps of 0.005 around 100.
    walk = np.cumsum(rng.integers(-1, 2, size=(quotes, symbols)), axis=0) * 0.005 + 100.0
    mid = walk[step, pair_of_row // len(CHANNELS)]
    offsets = (np.arange(1, LEVELS + 1) * 0.01)[None, :]
    bid_px = (mid[:, None] - offsets).ravel()
    ask_px = (mid[:, None] + offsets).ravel()
    sizes = rng.integers(2, 20, size=(n, 2 * LEVELS)) * 500_000
    settl = np.tile(np.arange(LEVELS, dtype=np.int32) % 2, n)
    level_ends = (np.arange(1, n + 1) * LEVELS).astype(np.int32)
    trades = rng.integers(0, 4, size=n)
    trade_ends = np.cumsum(trades).astype(np.int32)
    total = int(trade_ends[-1]) if n else 0
    trade_row = np.repeat(np.arange(n), trades)
    trade_px = np.round(mid[trade_row] + rng.integers(-2, 3, size=total) * 0.005, 3)
    trade_qty = rng.integers(1, 10, size=total) * 1_000_000
    trade_settl = rng.integers(0, 2, size=total).astype(np.int32)
    names = np.array([f"B{s:04d}" for s in range(symbols)], dtype=object)
    symbol = names[np.array([p[0] for p in pairs])[pair_of_row]]
    source = np.array([p[1] for p in pairs], dtype=object)[pair_of_row]
    times = START + step.astype("timedelta64[s]").astype("timedelta64[ms]")
    script = ("table(sym as symbol, src as symbolSource, ts as timestamp, arrayVector(le, bp) as bidMDEntryPx, "
              "arrayVector(le, bq) as bidMDEntrySize, arrayVector(le, st) as bidSettlType, "
              "arrayVector(le, ap) as askMDEntryPx, arrayVector(le, aq) as askMDEntrySize, "
              "arrayVector(le, st) as askSettlType, arrayVector(te, tp) as tradePrice, "
              "arrayVector(te, tq) as tradeQty, arrayVector(te, ts2) as settlType, arrayVector(te, ty) as yield)")
    tables = []
    for lo in range(0, n, chunk):
        hi = min(n, lo + chunk)
        t_lo = int(trade_ends[lo - 1]) if lo else 0
        t_hi = int(trade_ends[hi - 1])
        l_lo, l_hi = lo * LEVELS, hi * LEVELS
        tables.append(session.exec(script, {
            "sym": symbol[lo:hi], "src": source[lo:hi], "ts": times[lo:hi],
            "le": level_ends[lo:hi] - l_lo, "bp": bid_px[l_lo:l_hi], "bq": sizes[lo:hi, :LEVELS].ravel(),
            "ap": ask_px[l_lo:l_hi], "aq": sizes[lo:hi, LEVELS:].ravel(), "st": settl[l_lo:l_hi],
            "te": trade_ends[lo:hi] - t_lo, "tp": trade_px[t_lo:t_hi], "tq": trade_qty[t_lo:t_hi],
            "ts2": trade_settl[t_lo:t_hi], "ty": np.full(t_hi - t_lo, np.nan)}))
    last_mid = walk[-1]
    return tables, n, last_mid, times[-1] if n else START


def order_table(rows):
    cols = list(zip(*rows))
    frame = pd.DataFrame({name: np.array(col, dtype=object) if kind == "STRING" else col
                          for (name, kind), col in zip(ORDER_TYPES.items(), cols)})
    frame["timestamp"] = pd.to_datetime(frame["timestamp"]).astype("datetime64[ms]")
    return m.Table.from_pandas(frame, types=ORDER_TYPES)


def orders(symbols, count, mids, when, rng, crossing_share, depth=0.0):
    """One-sided orders of 100,000 to 500,000: a share crosses the touch, the rest rests 0.05 to
    0.05 + depth behind it."""
    rows = []
    for i in range(count):
        s = int(rng.integers(0, symbols))
        buy = bool(rng.integers(0, 2))
        cross = rng.random() < crossing_share
        mid = float(mids[s])
        away = 0.05 + round(float(rng.random()) * depth, 2)
        price = round(mid + (0.02 if cross else -away) * (1 if buy else -1), 3)
        qty = int(rng.integers(2, 11)) * 50_000
        rows.append((f"B{s:04d}", when, 1, 1 if buy else 2, i, int(rng.integers(0, 2)), price if buy else np.nan,
                     qty if buy else 0, np.nan if buy else price, 0 if buy else qty, CHANNELS[i % 2]))
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--symbols", type=int, default=100)
    parser.add_argument("--quotes", type=int, default=5000, help="quotes per symbol and channel")
    parser.add_argument("--chunk", type=int, default=10_000, help="quote rows per insert_market call")
    parser.add_argument("--orders", type=int, default=100_000)
    args = parser.parse_args()
    rng = np.random.default_rng(7)
    session = m.Session()

    t0 = time.perf_counter()
    tables, rows, mids, last = quote_tables(session, args.symbols, args.quotes, args.chunk, rng)
    first_mids = np.full(args.symbols, 100.0)
    # Spread out so that most of them stay while the quotes walk.
    resting = order_table(orders(args.symbols, 1000, first_mids, str(START), rng, 0.0, depth=1.0))
    batches = [order_table(orders(args.symbols, 1000, mids, str(last), rng, 0.5))
               for _ in range(args.orders // 1000)]
    print(f"tables built in {time.perf_counter() - t0:.1f} s (not timed)")

    details = empty(DETAIL_TYPES)
    engine = m.createMatchingEngineSimulator(
        "bench_bond", "XSHE", {"dataType": 3.0}, empty(QUOTE_TYPES), {n: n for n in QUOTE_TYPES},
        empty(ORDER_TYPES), {n: n for n in ORDER_TYPES}, details)
    try:
        engine.insert_market(tables[0])
        engine.insert_order(resting)
        c0 = time.process_time()
        for table in tables[1:]:
            engine.insert_market(table)
        quote_cpu = time.process_time() - c0
        quote_rows = rows - min(args.chunk, rows)
        open_before = len(engine.get_open_orders().to_pandas())
        c0 = time.process_time()
        for batch in batches:
            engine.insert_order(batch)
        order_cpu = time.process_time() - c0
        result_rows = len(details.to_pandas())
    finally:
        engine.drop()

    quote_rate = quote_rows / quote_cpu
    order_rate = len(batches) * 1000 / order_cpu
    print(f"quote rows      {quote_rows:>9,}  {quote_cpu:7.3f} s CPU  {quote_rate / 1e6:6.2f} M rows/s  "
          f"(target 1.00 M/s: {'met' if quote_rate >= 1e6 else 'not met'})")
    print(f"user-order rows {len(batches) * 1000:>9,}  {order_cpu:7.3f} s CPU  {order_rate / 1e3:6.0f} k rows/s  "
          f"(target 250 k/s: {'met' if order_rate >= 250e3 else 'not met'})")
    print(f"open orders before the order batches: {open_before}; result rows written: {result_rows:,}")


if __name__ == "__main__":
    main()
