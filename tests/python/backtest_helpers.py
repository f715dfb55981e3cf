"""What the backtest tests share: the plugin's functions by short name, configurations built from a
file's defaults, and one engine created with Python callbacks."""
import datetime as dt
import itertools
import re

import pytest

import _ziraduzuz as m

BT = {name[len("plugin_backtest_"):]: getattr(m, name) for name in dir(m) if name.startswith("plugin_backtest_")}
STOCK_YEAR = {"startDate": dt.date(2024, 1, 1), "endDate": dt.date(2024, 12, 31), "strategyGroup": "stock",
              "cash": 1e6}


def py(v):
    return v.to_python() if hasattr(v, "to_python") else v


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


class BacktestRun:
    """One engine created by createBacktester with Python callbacks; a subclass names its `config`,
    its engine `names` and the `default_callbacks` (None in `callbacks` removes one)."""
    default_callbacks = {}

    def __init__(self, callbacks=None, **cfg):
        self.name = next(self.names)
        fns = dict(self.default_callbacks)
        fns.update(callbacks or {})
        fns = {k: v if isinstance(v, m.FunctionDef) else m.FunctionDef(v) for k, v in fns.items() if v is not None}
        self.engine = BT["createBacktester"](self.name, type(self).config(**cfg), fns, False)

    def feed(self, data):
        BT["appendQuotationMsg"](self.engine, data)

    def end(self):
        BT["appendEndMarker"](self.engine)

    def call(self, fn, *args):
        return BT[fn](self.engine, *args)

    def drop(self):
        BT["dropBacktestEngine"](self.engine)
