"""A compiled onBar reads every field of its bar messages as the interpreted one does and as the
quotation holds them: whether a step's rows follow each other in the table or a universe leaves
some out, whether a step begins in one appended table and ends in the next, with null prices."""
import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m
import test_backtest_jit_indicators as ji
from backtest_helpers import BT, context_log, engine_namer

names = engine_namer("bt_jit_msg")

SYMBOLS = ["600000.XSHG", "000001.XSHE", "600036.XSHG", "300750.XSHE"]
FIELDS = ["symbol", "tradeTime", "open", "low", "high", "close", "volume", "upLimitPrice", "downLimitPrice"]
ON_BAR = """def (mutable ctx, msg, ind) {
    for (s in sort(msg.keys())) {
        bar = msg[s]
        line = s
        for (f in FIELDS) line = line + " " + string(bar[f])
        ctx.log.append!(line + " " + string(bar.close) + " " + string(bar.volume))
    }
}"""


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])
    BT["initialize"]()


def quotation(seed):
    frame = ji.stock_bars(ji.bar_frame(seed, SYMBOLS, ji.minutes("2024-03-04", 10), [3.21, 1234.5, 17.0, 0.0523],
                                       null_at=5))
    rng = np.random.default_rng(seed)
    frame["open"] = frame["close"] * rng.uniform(0.99, 1.01, len(frame))
    frame["volume"] = rng.integers(0, 10**9, len(frame), dtype=np.int64)
    return frame


def run(frame, cut, universe, jit):
    fields = "[" + ", ".join(f'"{f}"' for f in FIELDS) + "]"
    cfg = ji.stock_config(context={"log": [""]})
    engine = BT["createBacktester"](next(names), cfg, {"onBar": m.FunctionDef(ON_BAR.replace("FIELDS", fields))}, jit)
    if universe:
        BT["setUniverse"](engine, m.Session().exec("`" + "`".join(universe)))
    BT["appendQuotationMsg"](engine, m.Table.from_pandas(frame.iloc[:cut]))
    BT["appendQuotationMsg"](engine, m.Table.from_pandas(frame.iloc[cut:]))
    BT["appendEndMarker"](engine)
    log = context_log(engine)
    BT["dropBacktestEngine"](engine)
    return log


@pytest.mark.parametrize("universe", [None, SYMBOLS[1:3], SYMBOLS[::3]], ids=["all", "middle two", "outer two"])
@pytest.mark.parametrize("cut", [20, 22], ids=["between steps", "within a step"])
def test_a_compiled_on_bar_reads_its_messages_as_the_quotation_holds_them(universe, cut):
    frame = quotation(len(universe or ()) + cut)
    log = run(frame, cut, universe, True)
    assert log == run(frame, cut, universe, False)

    # The oracle: each step's rows of the universe's symbols in symbol order, every field as a text
    # of its value (nulls empty), the close and volume again through member reads.
    kept = frame if universe is None else frame[frame["symbol"].isin(universe)]
    kept = kept.sort_values(["tradeTime", "symbol"], kind="stable")
    assert len(log) == len(kept)
    for line, row in zip(log, kept.itertuples()):
        words = line.split(" ")
        assert words[0] == words[1] == row.symbol
        assert words[2] == row.tradeTime.strftime("%Y.%m.%dT%H:%M:%S.000")
        numbers = [float(w) if w else np.nan for w in words[3:8] + words[10:12]]
        expected = [row.open, row.low, row.high, row.close, row.volume, row.close, row.volume]
        np.testing.assert_allclose(numbers, expected, rtol=1e-13)
        assert [float(w) for w in words[8:10]] == pytest.approx([row.upLimitPrice, row.downLimitPrice], rel=1e-13)
