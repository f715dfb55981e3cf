"""What the simulator benches share: the timed replay of prepared messages through an engine, and the
peer backtester's replay of the same user orders. NumPy only at import: the peer's interpreter loads it too."""
import os
import subprocess
import time

import numpy as np

STOCK_TICK_TYPES = {"symbol": "STRING", "symbolSource": "STRING", "timestamp": "TIMESTAMP", "sourceType": "INT",
                    "orderType": "INT", "price": "DOUBLE", "qty": "LONG", "buyNo": "LONG", "sellNo": "LONG",
                    "direction": "INT", "seqNum": "LONG"}
STOCK_ORDER_TYPES = {"symbol": "STRING", "timestamp": "TIMESTAMP", "orderType": "INT", "price": "DOUBLE",
                     "orderQty": "LONG", "direction": "INT", "orderId": "LONG"}
STOCK_DETAIL_TYPES = {"orderId": "LONG", "symbol": "STRING", "direction": "INT", "sendTime": "TIMESTAMP",
                      "orderPrice": "DOUBLE", "orderQty": "LONG", "tradeTime": "TIMESTAMP", "tradePrice": "DOUBLE",
                      "tradeQty": "LONG", "orderStatus": "INT", "sysReceiveTime": "NANOTIMESTAMP"}


def replay_steps(engine, details, steps):
    """Feeds (is_market, table) steps to the engine on the clock, then drops it.

    Returns the CPU and wall seconds of the feeding, the details frame and the count of open orders."""
    try:
        c0, w0 = time.process_time(), time.perf_counter()
        for is_market, msg in steps:
            if is_market == 1:
                engine.insert_market(msg)
            else:
                engine.insert_order(msg)
        cpu_s, wall_s = time.process_time() - c0, time.perf_counter() - w0
        out = details.to_pandas()
        open_orders = len(engine.get_open_orders().to_pandas())
    finally:
        engine.drop()
    return cpu_s, wall_s, out, open_orders


def symbol_slices(symbols, count):
    """For each symbol number below count, the positions of its rows, in their order."""
    order = np.argsort(symbols, kind="stable")
    bounds = np.searchsorted(symbols[order], np.arange(count + 1))
    return [order[bounds[s]:bounds[s + 1]] for s in range(count)]


def peer_replay(h, njit, user_id_base):
    """The peer's compiled replay: user limit orders submitted at their times, then the orders with fills."""
    @njit
    def replay(hbt, times, symbols, prices, qtys, buys, end):
        hbt.elapse(0)  # the clock starts at the first event
        for i in range(len(times)):
            wait = times[i] - hbt.current_timestamp
            if wait > 0:
                hbt.elapse(wait)
            if buys[i]:
                hbt.submit_buy_order(symbols[i], user_id_base + i, prices[i], qtys[i], h.GTC, h.LIMIT, False)
            else:
                hbt.submit_sell_order(symbols[i], user_id_base + i, prices[i], qtys[i], h.GTC, h.LIMIT, False)
        hbt.elapse(end - hbt.current_timestamp)
        filled = 0
        for a in range(hbt.num_assets):
            values = hbt.orders(a).values()
            while values.has_next():
                filled += values.get().exec_qty > 0
        return filled
    return replay


def run_peer(script, python, flag, directory, option, peer="the peer"):
    """Runs script's worker (flag directory) in the peer's interpreter: (the words of its OK line, None),
    or (None, why not)."""
    if not python:
        return None, f"not run: give {option}, an interpreter with {peer} installed (see the docstring)"
    try:
        done = subprocess.run([python, os.path.abspath(script), flag, directory],
                              capture_output=True, text=True, timeout=3600)
    except (OSError, subprocess.TimeoutExpired) as e:
        return None, f"not run: {e}"
    lines = [line for line in done.stdout.splitlines() if line.startswith(("OK ", "ERROR "))]
    if done.returncode != 0 or not lines or lines[-1].startswith("ERROR"):
        errors = [line for line in done.stderr.splitlines() if "Error" in line or "error" in line]
        reason = lines[-1][6:] if lines else (errors or done.stderr.strip().splitlines() or ["no output"])[-1]
        return None, f"failed: {reason}"
    return lines[-1].split()[1:], None
