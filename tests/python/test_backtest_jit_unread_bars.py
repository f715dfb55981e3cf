"""A compiled onBar mostly reads few of its bar messages. Each bar it reads shows its own row of the
quotation (as the interpreted strategy sees its step's bars): a bar read in its own step, a bar or a whole message
dictionary kept unread and read steps later, a step that begins in one appended table and ends in the
next, null prices."""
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
@pytest.mark.parametrize("keep", [2, 5, 11], ids=["first table", "split step", "second table"])
@pytest.mark.parametrize("cut", [18, 24], ids=["within a step", "between steps"])
def test_bars_read_late_or_never_show_their_own_rows(keep, cut):
    frame = quotation(keep * 100 + cut)
    log = run(frame, cut, keep, True)
    # What each step reads of its own bars, as the interpreted strategy reads it.
    assert [line.split(" ")[:3] for line in log] == [line.split(" ")[:3] for line in run(frame, cut, keep, False)]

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
