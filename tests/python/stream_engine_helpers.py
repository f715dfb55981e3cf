"""What the stream engine tests share: the tick layout and random ticks, empty tables of a layout, and the
runtime and engine-dropping fixtures (imported by the test modules)."""
import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m

INPUT = {"sym": "SYMBOL", "id": "LONG", "price": "DOUBLE", "qty": "INT"}


@pytest.fixture(scope="module")
def ctx():
    m.pn_init([])
    return m.MetaCodeContextImpl.create()


@pytest.fixture
def dropped():
    """Engine names to drop after the test."""
    names = []
    yield names
    s = m.Session()
    for n in names:
        try:
            s.exec(f"dropStreamEngine('{n}')")
        except Exception:
            pass


def empty(types):
    data = {}
    for name, kind in types.items():
        if kind in ("SYMBOL", "STRING"):
            data[name] = pd.Series([], dtype=object)
        elif kind == "TIMESTAMP":
            data[name] = pd.Series([], dtype="datetime64[ms]")
        elif kind == "INT":
            data[name] = np.array([], dtype=np.int32)
        elif kind == "LONG":
            data[name] = np.array([], dtype=np.int64)
        else:
            data[name] = np.array([], dtype=np.float64)
    return m.Table.from_pandas(pd.DataFrame(data), types=types)


def ticks(n, symbols, seed, null_every=0, base=100.0, spread=10.0):
    rng = np.random.default_rng(seed)
    price = base + rng.standard_normal(n) * spread
    if null_every:
        price[rng.integers(0, n, n // null_every)] = np.nan
    return pd.DataFrame({"sym": rng.choice([f"s{i:02d}" for i in range(symbols)], n), "id": np.arange(n, dtype=np.int64),
                         "price": price, "qty": rng.integers(1, 100, n).astype(np.int32)})
