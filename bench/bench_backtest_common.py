"""What the backtest benchmark drivers share: the plugin's functions by short name, seeded minute-bar
random walks, an engine with a Python onBar only, timing the feed of an engine, running a peer's script
in its own virtual environment, a simulator with empty tables, and the line each run prints."""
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


def bar_engine(name, cfg, reference_table, on_bar):
    """A createBacktestEngine engine whose only Python callback is onBar; the others do nothing."""
    nothing1, nothing2 = m.FunctionDef(lambda ctx: None), m.FunctionDef(lambda ctx, x: None)
    return BT["createBacktestEngine"](name, cfg, reference_table, nothing1, nothing1, m.FunctionDef(on_bar), None,
                                      nothing2, nothing2, nothing1, nothing1)


def timed_feed(engine, messages):
    """Appends each message and the end marker, then drops the engine: the seconds that took and the trade details."""
    start = time.perf_counter()
    for msg in messages:
        BT["appendQuotationMsg"](engine, msg)
    BT["appendEndMarker"](engine)
    elapsed = time.perf_counter() - start
    details = BT["getTradeDetails"](engine).to_pandas()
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
