"""getPosition from a compiled strategy answers the engine's position instance, refilled in place at
every call: on random bars the same strategy compiled and interpreted reads the same position
fields at every step and makes the same fills, and the held quantity it reads is what the fills
add up to."""
import numpy as np
import pytest

import _ziraduzuz as m
import test_backtest_jit_indicators as ji
from backtest_helpers import BT


FIELDS = ["symbol", "lastDayLongPosition", "lastDayShortPosition", "longPosition", "longPositionAvgPrice",
          "shortPosition", "shortPositionAvgPrice", "todayBuyVolume", "todayBuyValue", "todaySellVolume",
          "todaySellValue"]

# Buys QTY when the close rose, sells what is held when it fell; after its orders, logs every field
# of the position of each symbol that had a fill, read once through a kept answer and once straight
# from the call. (An interpreted strategy gets a dictionary, read by the same member syntax; it has
# none for a symbol never filled.)
ON_BAR = """def (mutable ctx, msg, ind) {
    for (s in msg.keys()) {
        bar = msg[s]
        was = ctx.last[s]
        ctx.last[s] = bar.close
        if (isNull(was) or isNull(bar.close) or bar.close == was) continue
        held = 0
        if (s in ctx.filled) held = getPosition(ctx.engine, s).longPosition
        if (bar.close > was) submitOrder(ctx.engine, ORDER(QTY, 1))
        else if (held > 0) submitOrder(ctx.engine, ORDER(held, 3))
    }
    for (s in sort(ctx.filled.keys())) {
        p = getPosition(ctx.engine, s)
        line = string(date(ctx.tradeTime)) + " " + string(minute(ctx.tradeTime))
        for (f in FIELDS) line = line + " " + string(p[f])
        ctx.log.append!(line + " " + string(getPosition(ctx.engine, s).longPosition))
    }
}"""

# The order's fields around its quantity and direction: six for stocks, nine for futures.
ORDERS = {
    "stock": "(s, bar.tradeTime, 5, bar.close, {qty}, {direction})",
    "futures": '(s, "X", bar.tradeTime, 5, bar.close, 0.0, {qty}, {direction}, 0)',
}

CASES = {
    "stock": (ji.CASES["stock minute bars"], 100),
    "futures": (ji.CASES["futures minute bars"], 1),
}


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])
    BT["initialize"]()


def run(case_id, case, qty, frame, jit):
    fields = "[" + ", ".join(f'"{f}"' for f in FIELDS) + "]"
    on_bar = ON_BAR
    for q, direction in (("QTY", 1), ("held", 3)):
        on_bar = on_bar.replace(f"ORDER({q}, {direction})", ORDERS[case_id].format(qty=q, direction=direction))
    on_bar = on_bar.replace("QTY", str(qty)).replace("FIELDS", fields)
    session = m.Session()
    context = {"log": [""], "last": session.exec("dict(STRING, ANY)"), "filled": session.exec("dict(STRING, BOOL)")}
    on_trade = "def (mutable ctx, t) { ctx.filled[t.symbol] = true }"
    engine = ji.create_engine(case, case.config(context=context),
                              {"onBar": m.FunctionDef(on_bar), "onTrade": m.FunctionDef(on_trade)}, jit)
    return ji.feed_in_two(engine, case, frame, len(frame) // 2)


@pytest.mark.parametrize("seed", [3, 8])
@pytest.mark.parametrize("case_id", list(CASES))
def test_compiled_and_interpreted_strategies_read_the_same_positions(case_id, seed):
    case, qty = CASES[case_id]
    symbols = ["600000.XSHG", "000001.XSHE", "600036.XSHG"] if case_id == "stock" else ["rb2405", "hc2405"]
    frame = ji.bar_frame(seed, symbols, ji.minutes("2024-03-04" if case_id == "stock" else "2024-01-02", 40),
                         [3.21, 1234.5, 17.0][: len(symbols)])
    frame["price"] = frame["price"].round(2)  # repeated prices: steps without a change
    jit_log, jit_fills = run(case_id, case, qty, frame, True)
    log, fills = run(case_id, case, qty, frame, False)
    assert jit_log == log
    assert jit_fills.equals(fills)

    filled = fills[fills["orderStatus"] == 1]
    assert len(filled) > 5 and set(filled["direction"]) == {1, 3}
    # The last line of each symbol: the long position is what its fills add up to, read alike twice.
    signed = np.where(filled["direction"] == 1, filled["tradeQty"], -filled["tradeQty"])
    held = filled.assign(signed=signed).groupby("symbol")["signed"].sum()
    last = {line.split()[2]: line.split() for line in log}
    for symbol, qty_held in held.items():
        words = last[symbol]
        assert int(words[2 + FIELDS.index("longPosition")]) == qty_held == int(words[-1])
