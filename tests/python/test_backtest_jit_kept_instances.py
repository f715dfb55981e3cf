"""A compiled strategy may keep what a callback hands it: a bar or snapshot message instance, an
indicator row instance, or a step's whole dictionary. The engine refills the instances of the next
steps in place only while nothing else holds them, so what the strategy kept shows the step it was
taken from however many steps later it is read, and every step still sees its own values."""
import numpy as np
import pytest

import _ziraduzuz as m
import test_backtest_jit_indicators as ji
from backtest_helpers import BT


# The first call keeps its message and indicator row (a bar step: the first symbol's, and the
# whole message dictionary); every call logs what was kept and what it got now.
BAR_BODY = """    if (size(ctx.kept) == 0) {
        ctx.kept["msg"] = msg["SYM"]
        ctx.kept["ind"] = ind["SYM"]
        ctx.kept["all"] = msg
    }
    k = ctx.kept
    ctx.log.append!(string(k["msg"].PRICE) + "/" + string(k["ind"].n) + "/" + string(k["all"]["SYM"].PRICE) +
                    " " + string(msg["SYM"].PRICE) + "/" + string(ind["SYM"].n))
"""
SNAPSHOT_BODY = """    if (size(ctx.kept) == 0) {
        ctx.kept["msg"] = msg
        ctx.kept["ind"] = ind
    }
    k = ctx.kept
    ctx.log.append!(string(k["msg"].PRICE) + "/" + string(k["ind"].n) + "/" + string(k["msg"].PRICE) +
                    " " + string(msg.PRICE) + "/" + string(ind.n))
"""

CASES = ["stock minute bars", "stock snapshots", "stock bars built from snapshots", "futures snapshots"]


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])
    BT["initialize"]()


def numbers(line):
    """A log line's five fields (kept price, kept count, kept dictionary's price; price, count now)."""
    return [float(x) if x else np.nan for x in line.replace(" ", "/").split("/")]


@pytest.mark.parametrize("case_id", CASES)
def test_what_a_compiled_strategy_keeps_shows_its_own_step(case_id):
    case = ji.CASES[case_id]
    frame = case.frame()
    steps = (case.steps or (lambda f: f))(frame)
    bars = case.kind.endswith("kline")
    first = steps.iloc[0]
    body = (BAR_BODY.replace("SYM", first["symbol"]) if bars else SNAPSHOT_BODY).replace("PRICE", case.price)
    init = ji.INIT.replace("PRICE", case.price).replace("KIND", case.kind).replace("ACCOUNT", "")
    fns = {"initialize": init, "onBar" if bars else "onSnapshot": "def (mutable ctx, msg, ind) {\n" + body + "}"}
    if case.kind == "snapshot_kline":
        fns["onSnapshot"] = "def (mutable ctx, msg, ind) { }"
    cfg = case.config(context={"log": [""], "kept": m.Session().exec("dict(STRING, ANY)")})
    engine = ji.create_engine(case, cfg, {k: m.FunctionDef(v) for k, v in fns.items()}, True)
    log, _ = ji.feed_in_two(engine, case, frame, len(frame) // 2)

    # The oracle: the kept fields are the first row's price and count 1 on every line; the others the
    # price and running count of the symbol's row of that call.
    mine = steps[steps["symbol"] == first["symbol"]] if bars else steps
    counts = mine.groupby("symbol")["price"].transform(lambda x: x.notna().cumsum())
    p0 = first["price"]
    want = [[p0, 1, p0, p, n] for p, n in zip(mine["price"], counts)]
    assert len(log) == len(want) > 2
    np.testing.assert_allclose(np.array([numbers(line) for line in log]), np.array(want, dtype=float), rtol=1e-12)
