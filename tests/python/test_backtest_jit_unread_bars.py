"""A compiled onBar mostly reads few of its bar messages. Each bar it reads shows its own row of the
quotation, compiled or interpreted: a bar read in its own step, a bar or a whole message dictionary kept unread
and read steps later (kept every step, kept then dropped, a kept snapshot), a step that begins in one appended
table and ends in the next, null prices."""
import numpy as np
import pytest

import _ziraduzuz as m
import test_backtest_jit_indicators as ji
from backtest_helpers import BT, context_log, engine_namer

names = engine_namer("bt_jit_unread")

SYMBOLS = ["600000.XSHG", "000001.XSHE", "600036.XSHG", "300750.XSHE"]
STEPS = 12
# Step n (from 1) reads one bar, its symbol in turn; step KEEP keeps, unread, the first symbol's bar
# and the whole dictionary; every later step reads them.
ON_BAR = """def (mutable ctx, msg, ind) {
    n = size(ctx.log)
    keys = sort(msg.keys())
    s = keys[n % size(keys)]
    line = s + " " + string(msg[s].close) + " " + string(msg[s].tradeTime)
    if (n == KEEP) {
        ctx.kept["one"] = msg[keys[0]]
        ctx.kept["all"] = msg
        ctx.kept["sym"] = keys[2]
    } else if (n > KEEP) {
        line = line + " " + string(ctx.kept["one"].close) + " " + string(ctx.kept["all"][ctx.kept["sym"]].volume)
    }
    ctx.log.append!(line)
}"""


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])
    BT["initialize"]()


def quotation(seed):
    times = ji.minutes("2024-03-04", STEPS)
    frame = ji.stock_bars(ji.bar_frame(seed, SYMBOLS, times, [3.21, 1234.5, 17.0, 0.0523], null_at=9))
    frame["volume"] = np.random.default_rng(seed).integers(0, 10**9, len(frame), dtype=np.int64)
    return frame


def run(frame, cut, keep, jit):
    cfg = ji.stock_config(context={"log": [""], "kept": m.Session().exec("dict(STRING, ANY)")})
    engine = BT["createBacktester"](next(names), cfg, {"onBar": m.FunctionDef(ON_BAR.replace("KEEP", str(keep)))},
                                    jit)
    BT["appendQuotationMsg"](engine, m.Table.from_pandas(frame.iloc[:cut]))
    BT["appendQuotationMsg"](engine, m.Table.from_pandas(frame.iloc[cut:]))
    BT["appendEndMarker"](engine)
    log = context_log(engine)
    BT["dropBacktestEngine"](engine)
    return log


# Rows 0-47 hold steps 1-12 of four bars each: a cut at 18 splits step 5 over the two tables.
# Interpreted and compiled alike: a kept bar or dictionary keeps its step's rows.
@pytest.mark.parametrize("jit", [False, True], ids=["interpreted", "jit"])
@pytest.mark.parametrize("keep", [2, 5, 11], ids=["first table", "split step", "second table"])
@pytest.mark.parametrize("cut", [18, 24], ids=["within a step", "between steps"])
def test_bars_read_late_or_never_show_their_own_rows(keep, cut, jit):
    frame = quotation(keep * 100 + cut)
    log = run(frame, cut, keep, jit)
    assert log == run(frame, cut, keep, not jit)

    steps = [part.sort_values("symbol") for _, part in frame.groupby("tradeTime", sort=True)]
    kept = steps[keep - 1]
    text = lambda x: "" if np.isnan(x) else x
    assert len(log) == STEPS
    for n, (line, step) in enumerate(zip(log, steps), start=1):
        words = line.split(" ")
        row = step.iloc[n % len(SYMBOLS)]
        assert words[0] == row.symbol
        assert (float(words[1]) if words[1] else np.nan) == pytest.approx(row.close, rel=1e-13, nan_ok=True)
        assert words[2] == row.tradeTime.strftime("%Y.%m.%dT%H:%M:%S.000")
        if n > keep:
            # The bars kept at step KEEP still show that step's rows.
            assert float(words[3]) == pytest.approx(text(kept.iloc[0].close), rel=1e-13)
            assert int(words[4]) == kept.iloc[2].volume
        else:
            assert len(words) == 3


# Every step keeps its first bar and its dictionary; the bar kept two steps before is dropped again.
KEEP_EVERY = """def (mutable ctx, msg, ind) {
    n = size(ctx.log)
    keys = sort(msg.keys())
    ctx.kept["b" + string(n)] = msg[keys[0]]
    ctx.kept["d" + string(n)] = msg
    if (n > 2) ctx.kept.erase!("b" + string(n - 2))
    line = string(msg[keys[1]].close)
    if (n > 1) line = line + " " + string(ctx.kept["b" + string(n - 1)].close)
    if (n == LAST) {
        for (j in til(n) + 1) {
            for (s in keys) line = line + " " + string(ctx.kept["d" + string(j)][s].close)
        }
    }
    ctx.log.append!(line)
}"""


def frame_steps(frame):
    return [part.sort_values("symbol") for _, part in frame.groupby("tradeTime", sort=True)]


def number(word):
    return float(word) if word else np.nan


@pytest.mark.parametrize("jit", [False, True], ids=["interpreted", "jit"])
@pytest.mark.parametrize("cut", [18, 24], ids=["within a step", "between steps"])
def test_bars_and_dictionaries_kept_every_step_keep_their_rows(cut, jit):
    frame = quotation(cut)
    cfg = ji.stock_config(context={"log": [""], "kept": m.Session().exec("dict(STRING, ANY)")})
    engine = BT["createBacktester"](next(names), cfg, {"onBar": m.FunctionDef(KEEP_EVERY.replace("LAST", str(STEPS)))}, jit)
    BT["appendQuotationMsg"](engine, m.Table.from_pandas(frame.iloc[:cut]))
    BT["appendQuotationMsg"](engine, m.Table.from_pandas(frame.iloc[cut:]))
    BT["appendEndMarker"](engine)
    log = context_log(engine)
    steps = frame_steps(frame)
    try:
        assert len(log) == STEPS
        for n, (line, step) in enumerate(zip(log, steps), start=1):
            words = line.split(" ")
            assert number(words[0]) == pytest.approx(step.iloc[1].close, rel=1e-13, nan_ok=True)
            if n > 1:
                # Read a step after it was kept, while the engine refills its messages.
                assert number(words[1]) == pytest.approx(steps[n - 2].iloc[0].close, rel=1e-13, nan_ok=True)
        # The last step reads every kept dictionary, every symbol.
        closes = [number(word) for word in log[-1].split(" ")[2:]]
        np.testing.assert_allclose(closes, np.concatenate([step.close.to_numpy() for step in steps]), rtol=1e-13)
        if jit:
            return  # the compiled context's kept values are not Python-readable
        kept = BT["getContextDict"](engine)["kept"]
        # Read after the run: every kept dictionary still shows its own step, every symbol.
        for n, step in enumerate(steps, start=1):
            shown = kept["d" + str(n)]
            for row in step.itertuples():
                bar = shown[row.symbol]
                close = bar["close"].to_python()
                assert (np.nan if close is None else close) == pytest.approx(row.close, rel=1e-13, nan_ok=True)
                assert bar["volume"].to_python() == row.volume
                assert bar["tradeTime"].to_python() == row.tradeTime
        assert sorted(k for k in kept.to_dict() if k.startswith("b")) == ["b11", "b12"]
        assert kept["b11"]["close"].to_python() == pytest.approx(steps[10].iloc[0].close, rel=1e-13)
    finally:
        BT["dropBacktestEngine"](engine)


def test_python_callback_reads_its_step_and_a_copy_keeps_it():
    # Python callbacks get wrappers the binding reuses between steps: a copy keeps the step's values.
    frame = quotation(7)
    seen, copies = [], []

    def on_bar(ctx, msg, ind):
        s = sorted(msg.to_dict())[0]
        seen.append((s, msg[s]["close"].to_python(), msg[s]["volume"].to_python()))
        copies.append({k: v.to_python() for k, v in msg[s].to_dict().items()})

    engine = BT["createBacktester"](next(names), ji.stock_config(), {"onBar": m.FunctionDef(on_bar)}, False)
    try:
        BT["appendQuotationMsg"](engine, m.Table.from_pandas(frame.iloc[:18]))
        BT["appendQuotationMsg"](engine, m.Table.from_pandas(frame.iloc[18:]))
        BT["appendEndMarker"](engine)
    finally:
        BT["dropBacktestEngine"](engine)
    steps = frame_steps(frame)
    assert len(seen) == len(copies) == STEPS
    for (symbol, close, volume), copy, step in zip(seen, copies, steps):
        row = step.iloc[0]
        assert symbol == row.symbol and volume == row.volume == copy["volume"]
        for value in (close, copy["close"]):
            assert (np.nan if value is None else value) == pytest.approx(row.close, rel=1e-13, nan_ok=True)


# Each snapshot, called alone, is kept; the next call reads the one before.
KEEP_SNAPSHOT = """def (mutable ctx, msg, ind) {
    n = size(ctx.log)
    ctx.kept[string(n)] = msg
    line = string(msg.lastPrice)
    if (n > 1) line = line + " " + string(ctx.kept[string(n - 1)].lastPrice) + " " + ctx.kept[string(n - 1)].symbol
    ctx.log.append!(line)
}"""


@pytest.mark.parametrize("jit", [False, True], ids=["interpreted", "jit"])
def test_snapshot_kept_by_its_call_keeps_its_row(jit):
    frame = ji.snapshot_frame(5, SYMBOLS[:2], "2024-03-04 09:30:00", 18, [3.21, 1234.5])
    cfg = ji.stock_config(dataType=m.Int(1), context={"log": [""], "kept": m.Session().exec("dict(STRING, ANY)")})
    engine = BT["createBacktester"](next(names), cfg, {"onSnapshot": m.FunctionDef(KEEP_SNAPSHOT)}, jit)
    try:
        table = ji.stock_snapshots(frame)
        BT["appendQuotationMsg"](engine, table)
        BT["appendEndMarker"](engine)
        log = context_log(engine)
    finally:
        BT["dropBacktestEngine"](engine)
    assert len(log) == len(frame)
    for n, line in enumerate(log):
        words = line.split(" ")
        assert float(words[0]) == pytest.approx(frame.price[n], rel=1e-13)
        if n > 0:
            assert float(words[1]) == pytest.approx(frame.price[n - 1], rel=1e-13)
            assert words[2] == frame.symbol[n - 1]
