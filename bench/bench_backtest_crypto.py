"""A cryptocurrency snapshot backtest against hftbacktest's market-depth backtest.

How to run (from the repository root, after building the module):

    PYTHONPATH=build/dev/python .venv/bin/python bench/bench_backtest_crypto.py \
        [--rows 1000000] [--hft-python PATH]

The data: 1M snapshot rows of 50 symbols (25 spot, 25 perpetual), 10 levels a side, one row per
symbol every 5 seconds, in exact decimals; perpetual funding every 8 hours. The strategy is a Python
onSnapshot callback ("msgAsPiecesOnSnapshot" true: one call per timestamp) that sends a limit order
every 100 rows, alternating buys and sells, half of them crossing the book (taker fills) and half
resting (maker fills later); maker 0.0002, taker 0.0005. The engine's rate is snapshot rows per CPU
second of this process (the engine runs on the calling thread); building the table is timed apart.

The peer replays the same snapshots as L2 depth events (a depth clear and one event per level of
each side per snapshot), submits the same orders at the same times with the same fee rates, through
hftbacktest's HashMapMarketDepthBacktest, symbol by symbol. hftbacktest is not a dependency of the
product and lives in an interpreter of its own:

    python3.11 -m venv /tmp/hftvenv && /tmp/hftvenv/bin/pip install hftbacktest
    ... bench/bench_backtest_crypto.py --hft-python /tmp/hftvenv/bin/python

Without it the script says why and prints only the engine's rate. It never fails on timing.
--save-trades DIR pickles the engine's spot and futures trade details (to compare fills across versions).
"""
import argparse
import os
import sys
import tempfile
import time

import numpy as np

from bench_simulator_common import run_peer

SYMBOLS = 50
LEVELS = 10
STEP_MS = 5000
FUNDING_MS = 8 * 3600 * 1000
ORDER_EVERY = 100
MAKER, TAKER = "0.0002", "0.0005"
START_MS = 1704182400000  # 2024-01-02 08:00:00
TICK = 0.01


def make_day(rows, seed=7):
    """Snapshots as plain arrays: mids per row, order sizes, and the user orders."""
    rng = np.random.default_rng(seed)
    steps = rows // SYMBOLS
    walk = np.cumsum(rng.integers(-5, 6, size=(steps, SYMBOLS)), axis=0) * TICK
    mids = np.round(100.0 + np.arange(SYMBOLS) + walk, 2)
    mids = np.maximum(mids, 10.0)
    qtys = rng.integers(1, 50, size=(steps, SYMBOLS, 2, LEVELS)).astype(np.float64)
    # One order in every ORDER_EVERY rows, on every symbol in turn.
    k = np.arange(steps * SYMBOLS // ORDER_EVERY)
    order_rows = k * ORDER_EVERY + k % SYMBOLS
    is_buy = k % 2 == 0
    crossing = (k // 2) % 2 == 0
    # A crossing order takes the first level; a resting one waits two ticks inside the book.
    step_of, symbol_of = order_rows // SYMBOLS, order_rows % SYMBOLS
    mid = mids[step_of, symbol_of]
    offset = np.where(crossing, TICK, -2 * TICK)
    price = np.round(np.where(is_buy, mid + offset, mid - offset), 2)
    return {"steps": steps, "mids": mids, "qtys": qtys, "order_step": step_of, "order_symbol": symbol_of,
            "order_price": price, "order_buy": is_buy, "order_qty": np.ones(len(k))}


def book_prices(mids):
    """(steps, symbols, side, level) prices: bids below the mid, offers above."""
    levels = np.arange(1, LEVELS + 1) * TICK
    bids = mids[..., None] - levels
    offers = mids[..., None] + levels
    return np.round(np.stack([bids, offers], axis=2), 2)


def save(day, directory):
    np.savez(os.path.join(directory, "day.npz"), **{k: v for k, v in day.items() if k != "steps"},
             steps=np.array([day["steps"]]))


def load(directory):
    data = np.load(os.path.join(directory, "day.npz"))
    day = {k: data[k] for k in data.files}
    day["steps"] = int(day["steps"][0])
    return day


# ---------------------------------------------------------------- the engine

def decimal_array(values):
    """A pyarrow decimal128(38, 8) array of non-negative float values (exact at 1e-8)."""
    import pyarrow as pa
    raw = np.round(np.asarray(values, dtype=np.float64) * 1e8).astype(np.int64)
    words = np.zeros(2 * len(raw), dtype=np.int64)
    words[0::2] = raw
    return pa.Array.from_buffers(pa.decimal128(38, 8), len(raw), [None, pa.py_buffer(words.tobytes())])


def decimal_lists(values, width):
    import pyarrow as pa
    flat = decimal_array(values.reshape(-1))
    offsets = np.arange(0, len(flat) + 1, width, dtype=np.int32)
    return pa.ListArray.from_arrays(pa.array(offsets), flat)


def quotation_table(m, day):
    import pandas as pd
    import pyarrow as pa
    steps, n = day["steps"], day["steps"] * SYMBOLS
    names = np.array([f"S{s:02d}" for s in range(SYMBOLS)], dtype=object)
    prices = book_prices(day["mids"])
    contract = np.where(np.arange(SYMBOLS) < SYMBOLS // 2, 0, 2).astype(np.int32)
    times = (START_MS + np.repeat(np.arange(steps), SYMBOLS) * STEP_MS).astype("datetime64[ms]")
    dec = lambda a: pd.arrays.ArrowExtensionArray(decimal_array(a))  # noqa: E731
    lists = lambda a: pd.arrays.ArrowExtensionArray(decimal_lists(a, LEVELS))  # noqa: E731
    frame = pd.DataFrame({
        "contractType": np.tile(contract, steps), "symbol": np.tile(names, steps),
        "symbolSource": np.full(n, "X", dtype=object), "timestamp": times,
        "tradingDay": times.astype("datetime64[D]").astype("datetime64[s]"),
        "lastPrice": dec(day["mids"].reshape(-1)), "upLimitPrice": dec(np.zeros(n)),
        "downLimitPrice": dec(np.zeros(n)),
        "totalBidQty": dec(day["qtys"][:, :, 0].sum(axis=2).reshape(-1)),
        "totalOfferQty": dec(day["qtys"][:, :, 1].sum(axis=2).reshape(-1)),
        "bidPrice": lists(prices[:, :, 0]), "bidQty": lists(day["qtys"][:, :, 0]),
        "offerPrice": lists(prices[:, :, 1]), "offerQty": lists(day["qtys"][:, :, 1]),
        "highPrice": dec(np.zeros(n)), "lowPrice": dec(np.zeros(n))})
    types = {"contractType": "INT", "symbol": "SYMBOL", "symbolSource": "SYMBOL", "timestamp": "TIMESTAMP",
             "tradingDay": "DATE"}
    return m.Table.from_pandas(frame, types=types), names, contract


def run_engine(day, save_dir=None):
    from decimal import Decimal as D

    import pandas as pd
    import pyarrow as pa

    import _ziraduzuz as m

    m.pn_init([])
    bt = {name[len("plugin_backtest_"):]: getattr(m, name) for name in dir(m) if name.startswith("plugin_backtest_")}
    c0 = time.process_time()
    table, names, contract = quotation_table(m, day)
    perps = names[contract == 2]
    hours = int(day["steps"] * STEP_MS / FUNDING_MS) + 1
    funding_times = (START_MS + np.arange(1, hours + 1) * FUNDING_MS).astype("datetime64[ms]")
    fund = pd.DataFrame({"symbol": np.repeat(perps, len(funding_times)),
                         "settlementTime": np.tile(funding_times, len(perps)),
                         "lastFundingRate": pd.arrays.ArrowExtensionArray(
                             decimal_array(np.full(len(perps) * len(funding_times), 0.0001))),
                         "markPrice": pd.arrays.ArrowExtensionArray(
                             decimal_array(np.zeros(len(perps) * len(funding_times))))})
    ref = pd.DataFrame({"symbol": names, "contractType": contract.astype(np.int32),
                        "contractSize": pd.arrays.ArrowExtensionArray(decimal_array(np.ones(SYMBOLS))),
                        "marginRatio": pd.arrays.ArrowExtensionArray(decimal_array(np.full(SYMBOLS, 0.1))),
                        "tradeUnit": pd.arrays.ArrowExtensionArray(decimal_array(np.ones(SYMBOLS))),
                        "takerRate": pd.arrays.ArrowExtensionArray(decimal_array(np.full(SYMBOLS, float(TAKER)))),
                        "makerRate": pd.arrays.ArrowExtensionArray(decimal_array(np.full(SYMBOLS, float(MAKER)))),
                        "deliveryCommissionMode": np.full(SYMBOLS, 2, dtype=np.int32)})
    convert_s = time.process_time() - c0

    # The strategy's orders are made before the clock starts; spot sells close what earlier buys of
    # the symbol filled (the strategy counts its spot fills in onTrade).
    spot_names = set(names[contract == 0])
    orders = []
    for s, p, b, step in zip(day["order_symbol"], day["order_price"], day["order_buy"], day["order_step"]):
        symbol = names[s]
        account = "spot" if symbol in spot_names else "futures"
        t = np.datetime64(START_MS + int(step) * STEP_MS, "ms")
        message = lambda direction, symbol=symbol, p=p, t=t: (  # noqa: E731
            symbol, "X", t, m.Int(5), D(f"{p:.2f}"), D(0), D(0), D(1), m.Int(direction), D(0), m.Int(0), t)
        orders.append((symbol, account, bool(b), message(1), message(3 if account == "spot" else 2)))
    order_steps = day["order_step"]
    state = {"step": 0, "next": 0, "trades": 0}
    held = {}

    def on_snapshot(ctx, msg, ind):
        step = state["step"]
        state["step"] = step + 1
        engine = ctx["engine"]
        i = state["next"]
        while i < len(orders) and order_steps[i] == step:
            symbol, account, buy, buy_message, sell_message = orders[i]
            sell = not buy and (account == "futures" or held.get(symbol, 0) >= 1)
            if sell and account == "spot":
                held[symbol] -= 1
            bt["submitOrder"](engine, sell_message if sell else buy_message, "", m.Int(0), account)
            i += 1
        state["next"] = i

    def on_trade(ctx, trade):
        state["trades"] += 1
        if trade["direction"].to_python() == 1:
            symbol = trade["symbol"].to_python()
            held[symbol] = held.get(symbol, 0) + 1

    config = {"startDate": pd.Timestamp(START_MS, unit="ms").date(), "endDate": pd.Timestamp("2030-01-01").date(),
              "strategyGroup": "cryptocurrency", "cash": {"spot": 1e9, "futures": 1e9, "option": 1e9},
              "dataType": m.Int(1), "matchingMode": m.Int(1), "msgAsPiecesOnSnapshot": True,
              "fundingRate": m.Table.from_pandas(fund, types={"symbol": "SYMBOL", "settlementTime": "TIMESTAMP"})}
    callbacks = {"onSnapshot": m.FunctionDef(on_snapshot), "onTrade": m.FunctionDef(on_trade)}
    engine = bt["createBacktester"]("bench_crypto", config, callbacks, False,
                                    m.Table.from_pandas(ref, types={"symbol": "SYMBOL"}))
    c0, w0 = time.process_time(), time.perf_counter()
    bt["appendQuotationMsg"](engine, table)
    bt["appendEndMarker"](engine)
    cpu_s, wall_s = time.process_time() - c0, time.perf_counter() - w0
    if save_dir:
        for account in ("spot", "futures"):
            details = bt["getTradeDetails"](engine, account).to_pandas()
            details.to_pickle(os.path.join(save_dir, f"crypto_{account}.pkl"))
    spot = bt["getTotalPortfolios"](engine, "spot").to_pandas().iloc[0]
    fut = bt["getTotalPortfolios"](engine, "futures").to_pandas().iloc[0]
    bt["dropBacktestEngine"](engine)
    return {"cpu_s": cpu_s, "wall_s": wall_s, "convert_s": convert_s, "trades": state["trades"],
            "fees": spot["totalFee"] + fut["totalFee"], "funding": fut["totalFundingFee"]}


# ---------------------------------------------------------------- the peer (own interpreter)

def hft_worker(directory):
    """Runs in hftbacktest's interpreter; prints one line: cpu seconds, fills, events."""
    try:
        import hftbacktest as h
        from numba import njit
    except Exception as e:  # noqa: BLE001 - any import failure is reported, not raised
        print(f"ERROR cannot import hftbacktest: {type(e).__name__}: {e}")
        return
    day = load(directory)
    steps = day["steps"]
    prices = book_prices(day["mids"])
    per_row = 1 + 2 * LEVELS
    base = np.uint64(h.EXCH_EVENT | h.LOCAL_EVENT)

    def events(symbol):
        ev = np.zeros(steps * per_row, h.event_dtype)
        t = (START_MS + np.arange(steps) * STEP_MS) * 1_000_000
        ev["exch_ts"] = ev["local_ts"] = np.repeat(t, per_row)
        kinds = np.zeros((steps, per_row), dtype=np.uint64)
        kinds[:, 0] = np.uint64(h.DEPTH_CLEAR_EVENT)
        kinds[:, 1:1 + LEVELS] = np.uint64(h.DEPTH_EVENT | h.BUY_EVENT)
        kinds[:, 1 + LEVELS:] = np.uint64(h.DEPTH_EVENT | h.SELL_EVENT)
        ev["ev"] = kinds.reshape(-1) | base
        px = np.zeros((steps, per_row))
        qty = np.zeros((steps, per_row))
        px[:, 1:1 + LEVELS] = prices[:, symbol, 0]
        px[:, 1 + LEVELS:] = prices[:, symbol, 1]
        qty[:, 1:1 + LEVELS] = day["qtys"][:, symbol, 0]
        qty[:, 1 + LEVELS:] = day["qtys"][:, symbol, 1]
        ev["px"], ev["qty"] = px.reshape(-1), qty.reshape(-1)
        return ev

    GTC, LIMIT = h.GTC, h.LIMIT

    @njit
    def replay(hbt, times, prices_, buys, qtys):
        fills = 0
        hbt.elapse(0)  # the clock starts at the first event
        now = hbt.current_timestamp
        for i in range(len(times)):
            if times[i] > now:
                if hbt.elapse(times[i] - now) != 0:
                    return fills
                now = hbt.current_timestamp
            if buys[i]:
                hbt.submit_buy_order(0, i + 1, prices_[i], qtys[i], GTC, LIMIT, False)
            else:
                hbt.submit_sell_order(0, i + 1, prices_[i], qtys[i], GTC, LIMIT, False)
        while hbt.elapse(60_000_000_000) == 0:
            pass
        return hbt.state_values(0).num_trades

    def backtest(ev):
        asset = (h.BacktestAsset().data([ev]).linear_asset(1.0).constant_order_latency(0, 0)
                 .risk_adverse_queue_model().no_partial_fill_exchange()
                 .trading_value_fee_model(float(MAKER), float(TAKER)).tick_size(TICK).lot_size(1.0)
                 .last_trades_capacity(0))
        return h.HashMapMarketDepthBacktest([asset])

    small = events(0)[:per_row * 20]
    replay(backtest(small), np.array([START_MS * 1_000_000], dtype=np.int64), np.array([100.0]),
           np.array([True]), np.array([1.0]))
    cpu_s, fills, count = 0.0, 0, 0
    for s in range(SYMBOLS):
        ev = events(s)
        mine = day["order_symbol"] == s
        times = ((START_MS + day["order_step"][mine] * STEP_MS) * 1_000_000).astype(np.int64)
        hbt = backtest(ev)
        c0 = time.process_time()
        fills += replay(hbt, times, day["order_price"][mine], day["order_buy"][mine], day["order_qty"][mine])
        cpu_s += time.process_time() - c0
        hbt.close()
        count += len(ev)
    print(f"OK {cpu_s} {fills} {count}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--hft-python", default=os.environ.get("ZIRA_HFT_PYTHON", ""))
    parser.add_argument("--save-trades", default=None, help="directory for pickles of the engine's trade details")
    parser.add_argument("--hft-worker", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.hft_worker:
        hft_worker(args.hft_worker)
        return
    day = make_day(args.rows)
    rows = day["steps"] * SYMBOLS
    print(f"crypto snapshots: {rows} rows, {SYMBOLS} symbols (25 spot, 25 perpetual), {LEVELS} levels, "
          f"{len(day['order_step'])} orders, funding every 8 hours")
    ours = run_engine(day, args.save_trades)
    rate = rows / ours["cpu_s"]
    print(f"engine:       {rate / 1e6:6.3f} M snapshot rows/s per core  ({ours['cpu_s']:.2f} s CPU, "
          f"{ours['wall_s']:.2f} s wall; table built in {ours['convert_s']:.2f} s apart; {ours['trades']} fills, "
          f"fees {ours['fees']}, funding {ours['funding']})")
    with tempfile.TemporaryDirectory(prefix="zira_crypto_day_") as directory:
        save(day, directory)
        words, why = run_peer(__file__, args.hft_python, "--hft-worker", directory, "--hft-python", "hftbacktest")
    if words is None:
        print(f"hftbacktest:  {why}")
        return
    cpu_s, fills, events = float(words[0]), int(words[1]), int(words[2])
    peer_rate = rows / cpu_s
    print(f"hftbacktest:  {peer_rate / 1e6:6.3f} M snapshot rows/s per core  ({cpu_s:.2f} s CPU for the same "
          f"snapshots as {events} L2 depth events; {fills} fills)")
    print(f"ratio:        engine / hftbacktest = {rate / peer_rate:.2f}")


if __name__ == "__main__":
    sys.exit(main())
