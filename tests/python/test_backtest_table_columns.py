"""Columns of a step's tables read by name and turned into NumPy arrays, step after step: every read
shows its own step's rows (pandas as the oracle) however the step's size, row order, nulls and source
table change and whatever the strategy did to what it read before; a message column or array the
strategy keeps shows the step it was read in, however many steps later it is looked at."""
import weakref

import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m
from backtest_helpers import BT, close_rows_as_bars, STOCK_YEAR, engine_namer

_names = engine_namer("bt_table_columns")
SYMBOLS = ["600000.XSHG", "600001.XSHG", "600002.XSHG", "600003.XSHG"]


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


def minute_bars(days=3, bars=12, seed=7):
    """Minute bars of SYMBOLS; each step lists its symbols in its own order and some steps leave one out,
    so the step's length changes; each symbol's closes of its own magnitude (tiny to huge)."""
    rng = np.random.default_rng(seed)
    scale = dict(zip(SYMBOLS, [1e-7, 3.25, 1e9, 1.0]))
    frames = []
    for d in range(days):
        rows = []
        for b in range(bars):
            t = pd.Timestamp(f"2024-01-0{2 + d} 09:31") + pd.Timedelta(minutes=b)
            names = list(rng.permutation(SYMBOLS))
            if (b + d) % 4 == 1:
                names = names[: int(rng.integers(1, len(names)))]
            for s in names:
                close = scale[s] * float(rng.integers(1, 9))
                rows.append({"symbol": s, "tradeTime": t, "close": close})
        frames.append(close_rows_as_bars(rows, rng))
    return frames


def oracle(frames):
    """Per step (tradeTime): its rows with the moving averages, pandas rolling means per symbol."""
    data = pd.concat(frames, ignore_index=True)
    closes = data.groupby("symbol", sort=False)["close"]
    data["ma2"] = closes.transform(lambda c: c.rolling(2).mean())
    data["ma3"] = closes.transform(lambda c: c.rolling(3).mean())
    return [step for _, step in data.groupby("tradeTime", sort=True)]


def run(frames, on_bar):
    def initialize(ctx):
        BT["subscribeIndicator"](ctx["engine"], "kline", {"ma2": m.Session().exec("<mavg(close, 2)>"),
                                                          "ma3": m.Session().exec("<mavg(close, 3)>")})
    cfg = dict(STOCK_YEAR, dataType=m.Int(3), matchingMode=m.Int(3), commission=0.0, tax=0.0, msgAsTable=True)
    one, two = m.FunctionDef(lambda ctx: None), m.FunctionDef(lambda ctx, x: None)
    engine = BT["createBacktestEngine"](next(_names), cfg, None, m.FunctionDef(initialize), one,
                                        m.FunctionDef(on_bar), None, two, two, one, one)
    for frame in frames:
        BT["appendQuotationMsg"](engine, m.Table.from_pandas(frame))
    BT["appendEndMarker"](engine)
    BT["dropBacktestEngine"](engine)


def close_enough(got, expected):
    got, expected = np.asarray(got, dtype=float), np.asarray(expected, dtype=float)
    return got.shape == expected.shape and np.allclose(got, expected, rtol=1e-12, atol=0, equal_nan=True)


# What the strategy does with a step's reads before it lets them go: nothing, keep them all, or change
# the arrays' shape or dtype in place (what NumPy lets a read-only view do).
def reshape(arrays):
    for a in arrays:
        a.shape = (1, a.size)


def retype(arrays):
    for a in arrays:
        if a.dtype == np.float64:
            a.dtype = np.int64


HANDLING = [("dropped", None), ("kept", "keep"), ("views of them kept", "views"), ("reshaped", reshape),
            ("retyped", retype)]


@pytest.mark.parametrize("handle", [h[1] for h in HANDLING], ids=[h[0] for h in HANDLING])
def test_each_read_shows_its_own_step_whatever_was_done_with_earlier_reads(handle):
    frames = minute_bars()
    seen, held = [], []

    def on_bar(ctx, msg, ind):
        reads = {"symbol": ind["symbol"].to_list(), "msg_symbol": msg["symbol"].to_list(),
                 "close": msg["close"].to_numpy(), "time": msg["tradeTime"].to_numpy(),
                 "ma2": ind["ma2"].to_numpy(), "ma3": ind["ma3"].to_numpy(),
                 "ma2 again": ind["ma2"].to_numpy(), "close again": msg["close"].to_numpy()}
        seen.append({k: list(v) if isinstance(v, list) else v.copy() for k, v in reads.items()})
        arrays = [v for v in reads.values() if isinstance(v, np.ndarray)]
        if handle == "keep":
            held.append(reads)
        elif handle == "views":
            # A slice or a buffer export holds the array as its base.
            held.append({k: (v[::1], memoryview(v) if v.dtype.kind == "f" else None) for k, v in reads.items()
                         if isinstance(v, np.ndarray)})
        elif handle is not None:
            handle(arrays)

    run(frames, on_bar)
    steps = oracle(frames)
    assert len(seen) == len(steps)
    for step, got in zip(steps, seen):
        symbols = step["symbol"].tolist()
        assert got["symbol"] == symbols and got["msg_symbol"] == symbols
        assert (got["time"] == step["tradeTime"].to_numpy()).all()
        for key, column in (("close", "close"), ("close again", "close"), ("ma2", "ma2"), ("ma2 again", "ma2"),
                            ("ma3", "ma3")):
            assert close_enough(got[key], step[column]), key
    for step, kept in zip(steps, held):
        # Message columns are windows on the appended rows: a kept array, or a view of one, shows its own step.
        if handle == "views":
            for key in ("close", "close again"):
                assert close_enough(kept[key][0], step["close"]) and close_enough(np.asarray(kept[key][1]), step["close"])
            assert (kept["time"][0] == step["tradeTime"].to_numpy()).all()
            continue
        assert close_enough(kept["close"], step["close"]) and (kept["time"] == step["tradeTime"].to_numpy()).all()


def test_kept_message_columns_and_their_arrays_show_their_own_step():
    frames = minute_bars(days=2)
    kept, weak = [], []

    def on_bar(ctx, msg, ind):
        column = msg["close"]
        kept.append((column, column.to_numpy(), msg["volume"].to_numpy(), msg["symbol"]))
        # Only weakly held: the wrapper must not take a later step's rows while it lives.
        probe = msg["high"]
        weak.append((weakref.ref(probe), probe.to_numpy().copy()))
        del probe

    run(frames, on_bar)
    steps = oracle(frames)
    assert len(kept) == len(steps)
    for step, (column, array, volume, symbol) in zip(steps, kept):
        assert close_enough(column.to_numpy(), step["close"])
        assert close_enough(array, step["close"])
        assert (volume == step["volume"].to_numpy()).all()
        assert symbol.to_list() == step["symbol"].tolist()
    for ref, values in weak:
        probe = ref()
        assert probe is None or close_enough(probe.to_numpy(), values)


def test_a_table_column_read_again_follows_the_table():
    frame = pd.DataFrame({"a": [1.5, 2.5, 3.5], "t": np.array([1, 2, 3], dtype="datetime64[ms]"),
                          "n": np.array([1, 2, 3], dtype=np.int64)})
    table = m.Table.from_pandas(frame)
    first = table["a"].to_numpy()
    assert first.tolist() == [1.5, 2.5, 3.5] and not first.flags.writeable
    again = table["a"].to_numpy()
    assert again.tolist() == first.tolist()
    assert table["t"].to_numpy().tolist() == frame["t"].to_numpy().tolist()
    assert table["n"].to_list() == [1, 2, 3]
    # The engine changes the table: later reads show the change, whatever was read before.
    more = pd.DataFrame({"a": [4.5], "t": np.array([4], dtype="datetime64[ms]"), "n": np.array([4], dtype=np.int64)})
    m.Session().call("append!", table, m.Table.from_pandas(more))
    assert table["a"].to_numpy().tolist() == [1.5, 2.5, 3.5, 4.5]
    assert table["n"].to_numpy().tolist() == [1, 2, 3, 4]
    with pytest.raises(Exception):
        table["missing"]
