"""JIT-mode onBar gets its messages and indicator rows as symbol -> instance dictionaries that the
engine keeps from step to step, the interpreted onBar symbol -> row dictionaries: each step's
dictionaries name that step's symbols with that step's values, whatever their order and the order
the strategy reads them in, and a step's dictionary the strategy keeps (in JIT mode an instance
too) shows the step it was taken from, however many steps later it is read."""
import re

import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m
from backtest_helpers import BT, STOCK_YEAR, engine_namer

_names = engine_namer("bt_jit_steps")

# Per day, the symbols of its bars in row order: the order changes and B skips a day.
DAYS = [("2024-01-02", "ABC"), ("2024-01-03", "ABC"), ("2024-01-04", "CAB"), ("2024-01-05", "AC"),
        ("2024-01-08", "BCA"), ("2024-01-09", "ABC")]
SYMBOLS = {"A": "600000.XSHG", "B": "600001.XSHG", "C": "600002.XSHG"}


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])
    BT["initialize"]()


def bars():
    rng = np.random.default_rng(5)
    rows = []
    for day, order in DAYS:
        for letter in order:
            close = float(rng.integers(40, 80)) / 4  # quarters: exact in binary and in text
            rows.append({"symbol": SYMBOLS[letter], "tradeTime": pd.Timestamp(f"{day} 15:00"), "close": close})
    frame = pd.DataFrame(rows)
    frame["tradeTime"] = frame["tradeTime"].astype("datetime64[ms]")
    for col in ("open", "low", "high"):
        frame[col] = frame["close"]
    frame["volume"] = rng.integers(1, 10**12, len(frame), dtype=np.int64)
    frame["upLimitPrice"], frame["downLimitPrice"] = 100.0, 1.0
    return frame[["symbol", "tradeTime", "open", "low", "high", "close", "volume", "upLimitPrice", "downLimitPrice"]]


INIT = """def (mutable ctx) {
    metrics = dict(STRING, ANY)
    metrics["ma"] = <mavg(close, 2)>
    subscribeIndicator(ctx.engine, "kline", metrics)
}"""

ON_BAR = """def (mutable ctx, msg, ind) {
    line = string(date(ctx.tradeTime)) + ":"
    for (s in ORDER) line = line + " " + s + "=" + string(msg[s].close) + "/" + string(ind[s].ma) + "/" +
                                 string(msg[s].volume) + "/" + string(minute(msg[s].tradeTime))
    ctx.log.append!(line)
    if (date(ctx.tradeTime) == 2024.01.03) {
        ctx.kept["row"] = ind["600002.XSHG"]
        ctx.kept["rows"] = ind
    }
    if (date(ctx.tradeTime) == 2024.01.09)
        ctx.log.append!("kept " + string(ctx.kept["row"].ma) + " " + string(ctx.kept["rows"]["600000.XSHG"].ma) + " " +
                        string(size(ctx.kept["rows"])))
}"""


def log_of(engine, jit):
    ctx = BT["getContextDict"](engine)
    if not jit:
        return ctx["log"].to_list()[1:]
    # A JIT context is an instance: its text lists the attributes.
    return re.search(r"log: \[(.*)\]", str(ctx)).group(1).replace('"', "").split(",")[1:]


@pytest.mark.parametrize("jit", [True, False], ids=["jit", "interpreted"])
@pytest.mark.parametrize("order", ["msg.keys()", "reverse(msg.keys())"], ids=["step order", "reversed"])
def test_each_step_names_its_own_symbols_and_values_and_kept_rows_keep_their_step(jit, order):
    frame = bars()
    cfg = dict(STOCK_YEAR, dataType=m.Int(4), matchingMode=m.Int(3), commission=0.0, tax=0.0,
               context={"log": [""], "kept": m.Session().exec("dict(STRING, ANY)")})
    on_bar = ON_BAR.replace("ORDER", order)
    engine = BT["createBacktester"](next(_names), cfg, {"initialize": m.FunctionDef(INIT),
                                                        "onBar": m.FunctionDef(on_bar)}, jit)
    BT["appendQuotationMsg"](engine, frame)
    BT["appendEndMarker"](engine)
    log = log_of(engine, jit)
    BT["dropBacktestEngine"](engine)

    # The oracle: each symbol's two-bar mean of its own closes (null for its first bar).
    frame["ma"] = frame.groupby("symbol")["close"].transform(lambda c: c.rolling(2).mean())
    text = lambda v: "" if pd.isna(v) else f"{v:g}"
    expected = []
    for day, part in frame.groupby(frame["tradeTime"].dt.date, sort=True):
        entries = sorted(f"{r.symbol}={text(r.close)}/{text(r.ma)}/{r.volume}/15:00m" for r in part.itertuples())
        expected.append((day.strftime("%Y.%m.%d"), entries))
    steps = [line for line in log if not line.startswith("kept")]
    got = [(line.split(":")[0], sorted(line.split(": ")[1].split(" "))) for line in steps]
    assert got == expected

    kept_day = frame[frame["tradeTime"].dt.date == pd.Timestamp("2024-01-03").date()].set_index("symbol")["ma"]
    want = f"kept {text(kept_day['600002.XSHG'])} {text(kept_day['600000.XSHG'])} 3"
    if jit:
        assert log[-1] == want
    else:
        # Interpreted row dictionaries are refilled in place step after step: the step's whole
        # dictionary is what keeps its step.
        assert log[-1].split(" ")[2:] == want.split(" ")[2:]
