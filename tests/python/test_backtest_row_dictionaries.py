"""The symbol -> row dictionaries an interpreted strategy gets with each step: whichever rows it reads,
in whatever order and however late, it reads the values of that step's rows; changing one step's
dictionary leaves the next steps' alone."""
from decimal import Decimal as D

import pytest

import _ziraduzuz as m
from backtest_helpers import py
from crypto_backtest_helpers import CryptoRun, snapshot, snapshots


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


SPOT, PERP, FUT = ("BTCUSDT", 0), ("BTCPERP", 2), ("BTC0329", 1)
# (time, [(symbol, contract, last, bid levels)]): the same symbols twice, then other sets, orders,
# a symbol twice in one step and books of other depths.
STEPS = [
    ("2024-01-02 09:30:00", [(*SPOT, 100, 2), (*PERP, 200, 2), (*FUT, 300, 2)]),
    ("2024-01-02 09:30:01", [(*SPOT, 101, 2), (*PERP, 201, 2), (*FUT, 301, 2)]),
    ("2024-01-02 09:30:02", [(*SPOT, 102, 3)]),
    ("2024-01-02 09:30:03", [(*PERP, 203, 1), (*SPOT, 103, 2)]),
    ("2024-01-02 09:30:04", [(*SPOT, 104, 2), (*SPOT, 105, 4)]),
    ("2024-01-02 09:30:05", [(*FUT, 306, 5), (*SPOT, 106, 1), (*PERP, 206, 0)]),
]


def rows():
    out = []
    for time, quotes in STEPS:
        for symbol, contract, last, depth in quotes:
            bids = tuple((last - 1 - k, 10 + k) for k in range(depth))
            out.append(snapshot(time, symbol=symbol, contract=contract, last=last, bids=bids, offers=()))
    return out


def expected():
    """Per step: symbol -> (timestamp text, last price, bid prices, bid quantities); a later row wins."""
    steps = []
    for time, quotes in STEPS:
        step = {}
        for symbol, _, last, depth in quotes:
            step[symbol] = (last, [D(last - 1 - k) for k in range(depth)], [D(10 + k) for k in range(depth)])
        steps.append(step)
    return steps


def read_row(row):
    return (py(row["lastPrice"]), [py(row["bidPrice"][k]) for k in range(len(row["bidPrice"]))],
            [py(row["bidQty"][k]) for k in range(len(row["bidQty"]))])


def read_all(msg):
    return {py(k): read_row(v) for k, v in msg.items()}


def run_with(on_snapshot):
    run = CryptoRun(callbacks={"onSnapshot": on_snapshot}, msgAsPiecesOnSnapshot=True)
    run.feed(snapshots(*rows()))
    run.end()
    run.drop()


def test_every_row_read_at_each_step():
    seen = []
    run_with(lambda ctx, msg, ind: seen.append(read_all(msg)))
    assert seen == expected()


def test_one_symbol_read_at_some_steps_and_every_row_at_others():
    seen = []

    def on_snapshot(ctx, msg, ind):
        if len(seen) % 2 == 0 and "BTCUSDT" in [py(k) for k in msg]:
            seen.append({"BTCUSDT": read_row(msg["BTCUSDT"])})
        else:
            seen.append(read_all(msg))

    run_with(on_snapshot)
    want = expected()
    for i, got in enumerate(seen):
        assert got == {s: want[i][s] for s in got}, i
    assert [sorted(s) for s in seen[1::2]] == [sorted(s) for s in want[1::2]]


@pytest.mark.parametrize("order", ["in step order", "backwards", "interleaved with the current step"])
def test_dictionaries_kept_from_earlier_steps_read_their_own_step(order):
    kept, current = [], []

    def on_snapshot(ctx, msg, ind):
        kept.append(msg)
        if order == "interleaved with the current step":
            # An earlier step read now, then this one: each shows its own rows.
            current.append((read_all(kept[0]), read_all(msg)))

    run_with(on_snapshot)
    want = expected()
    steps = list(range(len(kept))) if order != "backwards" else list(reversed(range(len(kept))))
    assert {i: read_all(kept[i]) for i in steps} == dict(enumerate(want))
    if current:
        assert current == [(want[0], want[i]) for i in range(len(want))]


def test_a_changed_dictionary_keeps_its_change_and_the_next_steps_do_not_see_it():
    seen, kept = [], []

    def on_snapshot(ctx, msg, ind):
        if not kept:
            kept.append(msg)
            msg["EXTRA"] = 1
        seen.append(sorted(py(k) for k in msg))

    run_with(on_snapshot)
    assert seen[0] == ["BTC0329", "BTCPERP", "BTCUSDT", "EXTRA"]
    # The second step holds the same symbols as the first: its dictionary has no EXTRA.
    assert seen[1] == ["BTC0329", "BTCPERP", "BTCUSDT"]
    assert read_all_but(kept[0], "EXTRA") == expected()[0]


def read_all_but(msg, skip):
    return {py(k): read_row(v) for k, v in msg.items() if py(k) != skip}


def test_the_text_of_a_step_dictionary_shows_that_steps_rows():
    texts = []
    run_with(lambda ctx, msg, ind: texts.append(str(msg)))
    for text, (time, quotes) in zip(texts, STEPS):
        for symbol, _, last, _ in quotes[-1:]:
            assert symbol in text and f"{last}.00000000" in text


def minute_bars_with_ma2(orders):
    """Stock minute bars of text symbols, one step per list of `orders`, and per step symbol -> (close, ma2)
    as pandas computes them (a later row of a symbol winning)."""
    import numpy as np
    import pandas as pd

    rows = [(sym, pd.Timestamp("2024-01-02 09:31") + pd.Timedelta(minutes=k)) for k, syms in enumerate(orders)
            for sym in syms]
    close = 10 + np.arange(len(rows)) / 8
    frame = pd.DataFrame({"symbol": pd.Series([s for s, _ in rows], dtype=object),
                          "tradeTime": pd.Series([t for _, t in rows]).astype("datetime64[ms]"), "open": close,
                          "low": close, "high": close, "close": close, "volume": np.full(len(rows), 100, np.int64),
                          "upLimitPrice": close * 1.1, "downLimitPrice": close * 0.9})
    frame["ma2"] = frame.groupby("symbol")["close"].transform(lambda c: c.rolling(2, min_periods=1).mean())
    want = [{s: (g["close"].iloc[-1], g["ma2"].iloc[-1]) for s, g in step.groupby("symbol", sort=False)}
            for _, step in frame.groupby("tradeTime", sort=True)]
    return frame.drop(columns="ma2"), want


def run_minute_bars(frame, on_bar, name):
    from backtest_helpers import BT, STOCK_YEAR, engine_namer

    def initialize(ctx):
        BT["subscribeIndicator"](ctx["engine"], "kline", {"ma2": m.Session().exec("<mavg(close, 2, 1)>")})

    cfg = dict(STOCK_YEAR, dataType=m.Int(3), matchingMode=m.Int(3))
    engine = BT["createBacktester"](next(engine_namer(name)), cfg,
                                    {"initialize": m.FunctionDef(initialize), "onBar": m.FunctionDef(on_bar)}, False)
    try:
        BT["appendQuotationMsg"](engine, frame)
        BT["appendEndMarker"](engine)
    finally:
        BT["dropBacktestEngine"](engine)


SAME = ["600000.XSHG", "600001.XSHG", "600002.XSHG"]
ORDERS = [SAME, SAME, SAME[::-1], SAME[1:], ["600001.XSHG", "600000.XSHG", "600001.XSHG"], SAME + ["600003.XSHG"],
          SAME, SAME]


def test_minute_bar_rows_by_text_symbol_whatever_order_steps_list_them():
    """Stock minute bars with text symbols and a kline indicator: steps in one symbol order, then reordered,
    with a symbol missing, twice, and new; each step's message and indicator rows (to_dict, subscripts) are
    that step's, a later row of a symbol winning, against pandas."""
    frame, want = minute_bars_with_ma2(ORDERS)
    seen = []

    def on_bar(ctx, msg, ind):
        rows = ind.to_dict()
        seen.append({s: (msg[s]["close"].to_python(), v["ma2"].to_python()) for s, v in rows.items()})

    run_minute_bars(frame, on_bar, "bt_rows_text")
    assert seen == want


@pytest.mark.parametrize("keep", ["every step", "every other step", "the first step only"])
def test_indicator_dictionaries_kept_from_earlier_steps_read_their_own_step(keep):
    """A strategy keeps some steps' indicator dictionaries and drops the others: read during later steps and
    after the run, each kept one shows its own step's rows (the rows of the dropped ones are not copied)."""
    frame, want = minute_bars_with_ma2(ORDERS)
    kept, first_read_later = {}, []

    def ma2s(ind):
        return {s: v["ma2"].to_python() for s, v in ind.to_dict().items()}

    def on_bar(ctx, msg, ind):
        step = len(first_read_later)
        if keep == "every step" or (keep == "every other step" and step % 2 == 0) or step == 0:
            kept[step] = ind
        first_read_later.append(ma2s(kept[0]))

    run_minute_bars(frame, on_bar, "bt_rows_kept_ind")
    want_ma2 = [{s: ma2 for s, (_, ma2) in step.items()} for step in want]
    assert first_read_later == [want_ma2[0]] * len(want)
    assert {step: ma2s(ind) for step, ind in kept.items()} == {step: want_ma2[step] for step in kept}


def test_a_symbol_a_step_lacks_reads_as_null_in_that_step_and_in_kept_ones():
    symbols = [SPOT[0], PERP[0], FUT[0]]
    seen, kept = [], []

    def on_snapshot(ctx, msg, ind):
        kept.append(msg)
        # Every symbol, from this step's dictionary and from the first step's kept one.
        seen.append([(s, py(msg[s]) is None, py(kept[0][s]) is None) for s in symbols])

    run_with(on_snapshot)
    want = expected()
    for i, got in enumerate(seen):
        assert got == [(s, s not in want[i], s not in want[0]) for s in symbols], i
    # Rows read after a miss are still the step's own.
    assert {i: read_all(kept[i]) for i in range(len(kept))} == dict(enumerate(want))


def test_an_indicator_dictionary_changed_by_the_strategy_lists_its_change_and_the_next_does_not():
    frame, want = minute_bars_with_ma2([SAME, SAME, SAME])
    listed = []

    def plain(value):
        return value["ma2"].to_python() if isinstance(value, m.Dictionary) else value.to_python()

    def on_bar(ctx, msg, ind):
        if not listed:
            ind["EXTRA"] = 1
            ind[SAME[0]] = "replaced"
        listed.append({s: plain(v) for s, v in ind.to_dict().items()})

    run_minute_bars(frame, on_bar, "bt_rows_changed_ind")
    want_ma2 = [{s: ma2 for s, (_, ma2) in step.items()} for step in want]
    assert listed[0] == {**want_ma2[0], SAME[0]: "replaced", "EXTRA": 1}
    assert listed[1:] == want_ma2[1:]


@pytest.mark.parametrize("keys", ["items()", "keys()", "iteration", "the first step's keys"])
def test_message_and_indicator_rows_by_the_engine_keys_a_walk_hands_out(keys):
    """msg[sym] and ind[sym] with the engine key a walk of ind gave (this step's, or one kept from the first
    step: a symbol the step lacks reads as null): the step's rows against pandas, the same objects as by the
    symbol's text."""
    frame, want = minute_bars_with_ma2(ORDERS)
    seen, first = [], []

    def on_bar(ctx, msg, ind):
        if keys == "items()":
            syms = [sym for sym, _ in ind.items()]
        elif keys == "keys()":
            syms = list(ind.keys())
        elif keys == "iteration":
            syms = list(ind)
        else:
            first[:] = first or list(ind.keys())
            syms = first
        step = {}
        for sym in syms:
            name = sym.to_python()
            bar, row = msg[sym], ind[sym]
            if not isinstance(bar, m.Dictionary):
                assert py(bar) is None and py(row) is None and py(msg[name]) is None
                continue
            assert bar is msg[name] and row is ind[name]
            step[name] = (bar["close"].to_python(), row["ma2"].to_python())
        seen.append(step)

    run_minute_bars(frame, on_bar, "bt_rows_engine_keys")
    if keys == "the first step's keys":
        want = [{s: v for s, v in step.items() if s in SAME} for step in want]
    assert seen == want
