"""What the simulator benches share: the timed replay of prepared messages through an engine, and the
peer backtester's replay of the same user orders. NumPy only at import: the peer's interpreter loads it too."""
import time

import numpy as np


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
