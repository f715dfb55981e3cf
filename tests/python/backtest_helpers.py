"""What the backtest tests share: the plugin's functions by short name, configurations built from a
file's defaults, and one engine created with Python callbacks."""
import datetime as dt
import itertools
import json
import os
import pathlib
import re
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m

BT = {name[len("plugin_backtest_"):]: getattr(m, name) for name in dir(m) if name.startswith("plugin_backtest_")}
STOCK_YEAR = {"startDate": dt.date(2024, 1, 1), "endDate": dt.date(2024, 12, 31), "strategyGroup": "stock",
              "cash": 1e6}


def py(v):
    return v.to_python() if hasattr(v, "to_python") else v


def float32(price):
    """`price` as a float32 column holds it, read back as a double: 12.91 is 12.90999984741211."""
    return float(np.float32(price))


def config_from(defaults, over):
    """`defaults` with `over` laid on top; a None in `over` removes the key."""
    cfg = dict(defaults)
    for key, value in over.items():
        if value is None:
            cfg.pop(key, None)
        else:
            cfg[key] = value
    return cfg


def engine_names():
    return {py(k) for k, _ in BT["getBacktestEngineList"]().items()}


def assert_refused_leaving_no_engine(create, message):
    """create() fails with message and leaves the engine list as it was."""
    before = engine_names()
    with pytest.raises(Exception, match=re.escape(message)):
        create()
    assert engine_names() == before


def engine_namer(prefix):
    return (f"{prefix}_{i}" for i in itertools.count())


def recorder(rows):
    """A callback that keeps each order or trade it is given, as a plain dict, in `rows`."""
    return lambda ctx, row: rows.append({py(k): py(v) for k, v in row.items()})


def kline_subscriber(metrics, batch):
    """Callbacks that subscribe the "kline" `metrics` ({name: metacode text}) and keep each bar step's
    indicators as {symbol: (values in metrics' order)} in `seen`, and the configuration keys that compute
    them over each appended table (`batch`) or by stream engines."""
    seen = []

    def initialize(ctx):
        BT["subscribeIndicator"](ctx["engine"], "kline", {k: m.Session().exec(v) for k, v in metrics.items()})

    def on_bar(ctx, msg, ind):
        seen.append({py(s): tuple(py(v[k]) for k in metrics) for s, v in ind.items()})
    opts = dict(enableIndicatorOptimize=True, dataRetentionWindow="ALL") if batch else {}
    return {"initialize": initialize, "onBar": on_bar}, opts, seen


def nine_field_order(symbol, source, time, order_type, price, qty, direction):
    """The nine fields of a futures or option order: no stop price, time in force 0."""
    return (symbol, source, pd.Timestamp(time), m.Int(order_type), float(price), 0.0, qty, m.Int(direction),
            m.Int(0))


class BacktestRun:
    """One engine created by createBacktester with Python callbacks; a subclass names its `config`,
    its engine `names`, the `default_callbacks` (None in `callbacks` removes one) and, for engines
    that take a security reference, the `reference` that makes the default one (`ref` replaces it)."""
    default_callbacks = {}
    reference = None

    def __init__(self, callbacks=None, *, ref=None, jit=False, **cfg):
        self.name = next(self.names)
        fns = dict(self.default_callbacks)
        fns.update(callbacks or {})
        fns = {k: v if isinstance(v, m.FunctionDef) else m.FunctionDef(v) for k, v in fns.items() if v is not None}
        args = [self.name, type(self).config(**cfg), fns, jit]
        if ref is None and type(self).reference is not None:
            ref = type(self).reference()
        if ref is not None:
            args.append(ref)
        self.engine = BT["createBacktester"](*args)

    def feed(self, data):
        BT["appendQuotationMsg"](self.engine, data)

    def end(self):
        BT["appendEndMarker"](self.engine)

    def call(self, fn, *args):
        return BT[fn](self.engine, *args)

    def frame(self, fn, *args):
        return self.call(fn, *args).to_pandas()

    def drop(self):
        BT["dropBacktestEngine"](self.engine)


class RecordingRun(BacktestRun):
    """A BacktestRun that keeps the orders and trades its onOrder and onTrade see in `orders` and `trades`,
    and whose onBar does nothing unless `callbacks` gives one."""

    def __init__(self, callbacks=None, **kw):
        self.orders, self.trades = [], []
        super().__init__({"onBar": lambda ctx, msg, ind: None, "onOrder": recorder(self.orders),
                          "onTrade": recorder(self.trades), **(callbacks or {})}, **kw)


def context_log(engine):
    """The lines a script strategy appended to the `log` vector of its context, less the first (empty) one."""
    text = str(BT["getContextDict"](engine))
    return re.search(r"log(?:: |->)\[(.*)\]", text).group(1).replace('"', "").split(",")[1:]


def jit_and_interpreted(run_class, data, on_bar, **cfg):
    """Runs `data` through two engines whose onBar is the script `on_bar`, interpreted then JIT; gives each
    run's trade-detail rows (orderId, direction, tradePrice, tradeQty, orderStatus) and its context log."""
    results, logs = [], []
    for jit in (False, True):
        run = run_class({"onBar": m.FunctionDef(on_bar), "onOrder": None, "onTrade": None}, jit=jit,
                        **cfg, context={"log": [""]})
        run.feed(data)
        run.end()
        details = run.frame("getTradeDetails")
        results.append(details[["orderId", "direction", "tradePrice", "tradeQty", "orderStatus"]].values.tolist())
        logs.append(context_log(run.engine))
        run.drop()
    return results, logs


OPEN_ORDER_COLUMNS = ["orderId", "timestamp", "symbol", "price", "totalQty", "openQty", "direction", "label"]


def open_orders(listed):
    """The open orders an engine made by createBacktester lists (one dictionary each) as a frame of the
    open-order table's columns."""
    return pd.DataFrame([{py(k): py(v) for k, v in o.items()} for o in listed], columns=OPEN_ORDER_COLUMNS)


BAR_COLUMNS = ["symbol", "tradeTime", "open", "low", "high", "close", "volume", "upLimitPrice", "downLimitPrice"]


def close_rows_as_bars(rows, rng):
    """Rows of symbol, tradeTime and close as bar rows: open/low/high at the close, random volumes, price limits
    that never bind."""
    frame = pd.DataFrame(rows)
    frame["tradeTime"] = frame["tradeTime"].astype("datetime64[ms]")
    for col in ("open", "low", "high"):
        frame[col] = frame["close"]
    frame["volume"] = rng.integers(1, 10**6, len(frame), dtype=np.int64)
    frame["upLimitPrice"], frame["downLimitPrice"] = 1e10, 1e-12
    return frame[BAR_COLUMNS]


def flat_day_bars(symbols, day, close):
    """One 15:00 bar of every symbol on `day`, all prices at `close`, limits 10% away."""
    n = len(symbols)
    return pd.DataFrame({
        "symbol": pd.Series(symbols, dtype=object),
        "tradeTime": pd.to_datetime([f"{day} 15:00"] * n).astype("datetime64[ms]"),
        "open": [close] * n, "low": [close] * n, "high": [close] * n, "close": [close] * n,
        "volume": np.full(n, 1000, dtype=np.int64), "upLimitPrice": [close * 1.1] * n,
        "downLimitPrice": [close * 0.9] * n})


def run_case_in_child(test_file, args, timeout, what):
    """`run_case(*args)` of the test module `test_file` in a child interpreter, so that a crash shows as its exit
    status and a hang as a failure after `timeout` seconds; answers what the case printed as JSON."""
    path = pathlib.Path(test_file).resolve()
    script = (f"import sys, json; sys.path.insert(0, {str(path.parent)!r}); import _ziraduzuz as m; m.pn_init([]); "
              f"import {path.stem} as t; print(json.dumps(t.run_case(*{tuple(args)!r})))")
    try:
        r = subprocess.run([sys.executable, "-c", script], env=dict(os.environ), capture_output=True, text=True,
                           timeout=timeout)
    except subprocess.TimeoutExpired:
        pytest.fail(f"{what}: the run did not end within {timeout} s")
    assert r.returncode == 0, f"{what}: the child ended with {r.returncode}\n{r.stderr[-2000:]}"
    return json.loads(r.stdout.splitlines()[-1])
