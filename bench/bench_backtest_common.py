"""What the backtest benchmark drivers share: the plugin's functions by short name, seeded minute-bar
random walks, a futures security reference, an engine with a Python onBar only, timing the feed of an
engine, running a peer's script in its own virtual environment, a simulator with empty tables, and the
line each run prints."""
import os
import subprocess
import tempfile
import time

import numpy as np
import pandas as pd

import _ziraduzuz as m

BT = {name[16:]: getattr(m, name) for name in dir(m) if name.startswith("plugin_backtest_")}


def minute_walks(rng, price, days, bars):
    """Per business day from 2023-01-03: the day, the times of its `bars` one-minute bars from 09:31 repeated
    for each instrument, and the bars x instruments path of a random walk from `price` (the last day's close)."""
    minutes = pd.to_timedelta(np.arange(bars) + 9 * 60 + 31, unit="min")
    n = len(price)
    for d in pd.bdate_range("2023-01-03", periods=days):
        steps = rng.normal(0, 0.001, (bars, n))
        path = price * np.exp(np.cumsum(steps, axis=0))  # bars x instruments
        price = path[-1]
        yield d, np.repeat((d + minutes).values.astype("datetime64[ms]"), n), path


def futures_reference(symbols, price_tick):
    """The security reference of futures `symbols`: multiplier 10, margin ratio 0.1, commission 2.5 a lot."""
    n = len(symbols)
    return m.Table.from_pandas(pd.DataFrame({
        "symbol": pd.Series(symbols, dtype=object), "multiplier": np.full(n, 10.0), "marginRatio": np.full(n, 0.1),
        "tradeUnit": np.full(n, 1.0), "priceUnit": np.full(n, 1.0), "priceTick": np.full(n, price_tick),
        "commission": np.full(n, 2.5), "deliveryCommissionMode": np.full(n, 1, dtype=np.int32)}))


def bar_engine(name, cfg, reference_table, on_bar):
    """A createBacktestEngine engine whose only Python callback is onBar; the others do nothing."""
    nothing1, nothing2 = m.FunctionDef(lambda ctx: None), m.FunctionDef(lambda ctx, x: None)
    return BT["createBacktestEngine"](name, cfg, reference_table, nothing1, nothing1, m.FunctionDef(on_bar), None,
                                      nothing2, nothing2, nothing1, nothing1)


def timed_feed(engine, messages, keep=None):
    """Appends each message and the end marker, then drops the engine: the seconds that took and the trade details.
    `keep(engine)`, when given, reads what else it wants before the drop."""
    start = time.perf_counter()
    for msg in messages:
        BT["appendQuotationMsg"](engine, msg)
    BT["appendEndMarker"](engine)
    elapsed = time.perf_counter() - start
    details = BT["getTradeDetails"](engine).to_pandas()
    if keep is not None:
        keep(engine)
    BT["dropBacktestEngine"](engine)
    return elapsed, details


def run_peer_script(python, source, frame):
    """Runs the script `source` with `python`, the bars of `frame` in a temporary CSV file as its argument;
    answers the words it printed."""
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "bars.csv")
        frame.to_csv(path, index=False)
        script = os.path.join(tmp, "peer.py")
        with open(script, "w") as f:
            f.write(source)
        return subprocess.run([python, script, path], capture_output=True, text=True, check=True).stdout.split()


def empty_table_simulator(name, market, data_type, quote_types, order_types, detail_types):
    """A matching-engine simulator in matching mode 1 over empty quotation, order and trade-detail tables
    whose columns keep their own names."""
    empty = lambda types: m.create_table(types, 0, 0)
    return m.createMatchingEngineSimulator(name, market, {"dataType": data_type, "matchingMode": 1.0},
                                           empty(quote_types), {k: k for k in quote_types}, empty(order_types),
                                           {k: k for k in order_types}, empty(detail_types))


def rate_line(label, width, elapsed, rows, unit="bar events/s"):
    """A run's label, its seconds and its rows per second."""
    return f"{label:{width}s} {elapsed:8.2f} s  {rows / elapsed:12,.0f} {unit}"


class MovingCross:
    """Running sums of each symbol's last `fast` and `slow` closes of a step's bars (a table per step, or a
    dictionary of bars by symbol); at a cross of their means, `orders(sym, above, close)` names the orders to
    send as (orderType, price, qty, direction)."""

    def __init__(self, orders, fast=5, slow=20):
        self.state = {}  # symbol -> [closes, fast sum, slow sum, above]
        self.orders, self.fast, self.slow = orders, fast, slow

    def on_bar(self, submit, engine, msg):
        fast, slow = self.fast, self.slow
        if isinstance(msg, m.Table):
            symbols = msg["symbol"].to_list()
            closes = msg["close"].to_list()
            bars = None
        else:
            # A multi-asset strategy gets the step of all its accounts as bars keyed by symbol.
            by_symbol = msg.to_dict()
            symbols = list(by_symbol)
            bars = list(by_symbol.values())
            closes = [bar["close"].to_python() for bar in bars]
        times = None
        for k, sym in enumerate(symbols):
            close = closes[k]
            st = self.state.get(sym)
            if st is None:
                st = self.state[sym] = [[], 0.0, 0.0, None]
            window = st[0]
            window.append(close)
            st[1] += close
            st[2] += close
            n = len(window)
            if n > fast:
                st[1] -= window[n - 1 - fast]
            if n > slow:
                st[2] -= window.pop(0)
                n -= 1
            if n < slow:
                continue
            above = st[1] * slow > st[2] * fast
            before, st[3] = st[3], above
            if before is None or before == above:
                continue
            for kind, price, qty, direction in self.orders(sym, above, close):
                if times is None:
                    times = msg["tradeTime"].to_numpy() if bars is None else [bar["tradeTime"] for bar in bars]
                submit(engine, (sym, times[k], m.Int(kind), price, qty, m.Int(direction)))
