"""The kline indicators a stock strategy gets with each minute-bar step, computed by the engine's
reactive-state engine as the steps arrive: each step's values are those pandas computes per symbol
over all the rows before it in row order, whether the steps list their symbols in the same order as
the step before (the usual case) or reorder, drop, repeat or add symbols, a symbol starting mid-run
or leaving, with null closes, and the symbol column as STRING or SYMBOL."""
import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m
from backtest_helpers import BT, close_rows_as_bars, STOCK_YEAR, engine_namer, py

_names = engine_namer("bt_indicator_feed")
SYMBOLS = [f"60000{i}.XSHG" for i in range(6)]
LATE, GONE = "600100.XSHG", "600005.XSHG"   # starts on the second day; leaves after the first
METRICS = {"ma3": "mavg(close, 3)", "ma5": "mavg(close, 5)", "sum2": "msum(close, 2)", "sd4": "mstd(close, 4)",
           "gap": "close - mavg(close, 3)"}


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


def step_symbols(rng, active, last):
    """Mostly the last step's symbols in its order; sometimes reordered, a subset, or one listed twice."""
    roll = rng.random()
    if last and roll < 0.6 and set(last) <= set(active):
        return list(last)
    names = list(rng.permutation(active))
    if roll < 0.75:
        return names
    if roll < 0.9:
        return names[: int(rng.integers(1, len(names) + 1))]
    return names + [names[0]]


def minute_bars(days=3, bars=20, seed=3):
    rng = np.random.default_rng(seed)
    # Awkward magnitudes, every close below the largest price market data may carry (1e10).
    scale = dict(zip(SYMBOLS + [LATE], [1e-7, 3.25, 1e4, 1.0, 0.01, 5e3, 7.0]))
    frames, last = [], None
    for d in range(days):
        active = [s for s in SYMBOLS if not (d > 0 and s == GONE)] + ([LATE] if d > 0 else [])
        rows = []
        for b in range(bars):
            t = pd.Timestamp(f"2024-01-0{2 + d} 09:31") + pd.Timedelta(minutes=b)
            names = step_symbols(rng, active, last)
            last = names if len(set(names)) == len(names) else None
            for s in names:
                # Each symbol at a magnitude of its own (tiny to huge), and some null closes.
                close = np.nan if rng.random() < 0.12 else scale[s] * float(rng.integers(1, 10**6))
                rows.append({"symbol": s, "tradeTime": t, "close": close})
        frames.append(close_rows_as_bars(rows, rng))
    return frames


def oracle(frames):
    """Per step: each row's symbol and metrics, from pandas over every row so far in row order. A moving
    window of w is null until the symbol's w-th row, then its non-null values' mean/sum (null when none),
    the deviation needing two of them."""
    data = pd.concat(frames, ignore_index=True)
    by = data.groupby("symbol", sort=False)
    place = by.cumcount()
    close = by["close"]

    def moving(w, fn, least=1):
        values = close.transform(lambda c: getattr(c.rolling(w, min_periods=least), fn)())
        return values.where(place >= w - 1)

    data["ma3"], data["ma5"], data["sum2"] = moving(3, "mean"), moving(5, "mean"), moving(2, "sum")
    data["sd4"] = moving(4, "std", least=2)
    data["gap"] = data["close"] - data["ma3"]
    return [step for _, step in data.groupby("tradeTime", sort=True)]


def tables_of(frames, symbol_type):
    return [m.Table.from_pandas(f, types={"symbol": symbol_type}) for f in frames]


def subscribe(ctx):
    BT["subscribeIndicator"](ctx["engine"], "kline", {k: m.Session().exec(f"<{v}>") for k, v in METRICS.items()})


def run_tables(tables):
    """msgAsTable: each step's indicator table read column-wise."""
    seen = []

    def on_bar(ctx, msg, ind):
        seen.append({"symbol": ind["symbol"].to_list(), **{k: ind[k].to_numpy().copy() for k in METRICS}})

    cfg = dict(STOCK_YEAR, dataType=m.Int(3), matchingMode=m.Int(3), commission=0.0, tax=0.0, msgAsTable=True)
    one, two = m.FunctionDef(lambda ctx: None), m.FunctionDef(lambda ctx, x: None)
    engine = BT["createBacktestEngine"](next(_names), cfg, None, m.FunctionDef(subscribe), one,
                                        m.FunctionDef(on_bar), None, two, two, one, one)
    feed(engine, tables)
    return seen


def run_dicts(tables):
    """Dictionaries symbol -> row; a symbol listed twice in a step shows its later row."""
    seen = []

    def on_bar(ctx, msg, ind):
        rows = ind.to_dict()
        symbols = list(rows)
        values = {k: np.array([np.nan if py(rows[s][k]) is None else py(rows[s][k]) for s in symbols], dtype=float)
                  for k in METRICS}
        seen.append({"symbol": symbols, **values})

    cfg = dict(STOCK_YEAR, dataType=m.Int(3), matchingMode=m.Int(3), commission=0.0, tax=0.0)
    engine = BT["createBacktester"](next(_names), cfg, {"initialize": m.FunctionDef(subscribe),
                                                        "onBar": m.FunctionDef(on_bar)}, False)
    feed(engine, tables)
    return seen


def feed(engine, tables):
    for table in tables:
        BT["appendQuotationMsg"](engine, table)
    BT["appendEndMarker"](engine)
    BT["dropBacktestEngine"](engine)


def last_row_of_each_symbol(step):
    return step.drop_duplicates("symbol", keep="last").set_index("symbol")


@pytest.mark.parametrize("symbol_type", ["STRING", "SYMBOL"])
@pytest.mark.parametrize("form", ["tables", "dicts"])
def test_each_steps_indicators_are_pandas_rolling_over_the_rows_before(form, symbol_type):
    frames = minute_bars()
    seen = (run_tables if form == "tables" else run_dicts)(tables_of(frames, symbol_type))
    steps = oracle(frames)
    assert len(seen) == len(steps)
    for i, (step, got) in enumerate(zip(steps, seen)):
        if form == "tables":
            want = step
        else:
            want = last_row_of_each_symbol(step).loc[got["symbol"]].reset_index()
            assert sorted(got["symbol"]) == sorted(set(step["symbol"])), i
        assert got["symbol"] == want["symbol"].tolist(), i
        assert_step(got, want, i)


def assert_step(got, want, i):
    for k in METRICS:
        # The deviation from shifted moments, pandas' from its own running sums: near, not equal.
        np.testing.assert_allclose(got[k], want[k].to_numpy(dtype=float), rtol=1e-9 if k == "sd4" else 1e-12, atol=0,
                                   equal_nan=True, err_msg=f"step {i} {k}")


@pytest.mark.parametrize("symbol_type", ["STRING", "SYMBOL"])
def test_a_step_split_over_two_tables_is_one_step(symbol_type):
    """One day's table ends inside a step (each table with symbol codes of its own when SYMBOL): the rows
    of the step's two parts are one step, each symbol's state carried through."""
    frames = minute_bars(days=3, bars=12, seed=9)
    middle = frames[1]
    cut = int(middle.index[middle["tradeTime"] == middle["tradeTime"].iloc[len(middle) // 2]][0]) + 1
    parts = [frames[0], middle.iloc[:cut], middle.iloc[cut:], frames[2]]
    seen = run_tables(tables_of([p.reset_index(drop=True) for p in parts], symbol_type))
    steps = oracle(frames)
    assert [g["symbol"] for g in seen] == [s["symbol"].tolist() for s in steps]
    for i, (step, got) in enumerate(zip(steps, seen)):
        assert_step(got, step, i)
