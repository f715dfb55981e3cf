"""Where bars built from snapshots begin and end, and when a day's last bar reaches onBar, on
the stock, futures and option engines (callbackForSnapshot 1: onSnapshot and onBar, 2: onBar
only)."""
import datetime as dt

import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m
import test_backtest_futures as futures
import test_backtest_option as option
import test_backtest_stock_snapshot_bars as stock
from backtest_helpers import BT, BacktestRun, context_log, engine_namer, py


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


def futures_table(frame, source="SHFE", underlying=None):
    """The futures snapshot columns of a (symbol, timestamp, lastPrice, bar fields) frame; the
    trading day is the timestamp's date."""
    n, p = len(frame), frame["lastPrice"].to_numpy()
    out = pd.DataFrame({
        "symbol": frame["symbol"].astype(object), "symbolSource": pd.Series([source] * n, dtype=object),
        "timestamp": frame["timestamp"].astype("datetime64[ms]"),
        "tradingDay": frame["timestamp"].dt.normalize().astype("datetime64[ms]"),
        "lastPrice": p, "upLimitPrice": p * 1.1, "downLimitPrice": p * 0.9,
        "totalBidQty": np.full(n, 100, dtype=np.int64), "totalOfferQty": np.full(n, 100, dtype=np.int64),
        "bidPrice": pd.Series([[x * 0.999] for x in p], dtype=object), "bidQty": pd.Series([[100]] * n, dtype=object),
        "offerPrice": pd.Series([[x * 1.001] for x in p], dtype=object),
        "offerQty": pd.Series([[100]] * n, dtype=object), "highPrice": p, "lowPrice": p})
    types = dict(futures.SNAP_TYPES)
    if underlying is not None:
        out["underlyingPrice"] = underlying
        types["underlyingPrice"] = "DOUBLE"
    for name in stock.BAR_FIELDS:
        out[name] = frame[name].to_numpy()
        types[name] = stock.SNAP_TYPES[name]
    return m.Table.from_pandas(out, types=types)


SNAPSHOT_BARS = dict(dataType=m.Int(1), callbackForSnapshot=m.Int(1), frequency=m.Int(stock.MINUTE))


class StockRun(BacktestRun):
    config = stock.config
    names = engine_namer("bt_bar_ends_stock")
    symbol, price = stock.A, 10.0
    table = staticmethod(stock.to_table)


class FuturesRun(BacktestRun):
    names = engine_namer("bt_bar_ends_futures")
    reference = staticmethod(futures.reference)
    symbol, price = futures.SYM, 3712.0
    table = staticmethod(futures_table)

    @staticmethod
    def config(**over):
        return futures.config(**{**SNAPSHOT_BARS, **over})


class OptionRun(BacktestRun):
    names = engine_namer("bt_bar_ends_option")
    reference = staticmethod(option.reference)
    symbol, price = option.SYM, 0.0512
    table = staticmethod(lambda frame: futures_table(frame, "X", underlying=2.9))

    @staticmethod
    def config(**over):
        return option.config(**{**SNAPSHOT_BARS, **over})


ENGINES = {"stock": StockRun, "futures": FuturesRun, "option": OptionRun}
MODES = [1, 2]


def run_rows(engine, mode, times):
    """One symbol's snapshots at `times` ("HH:MM:SS.fff" on 2024-01-02, or a whole timestamp) fed
    in one append, then END: the callbacks seen, as (event, tradeDate[, barTime, bar's rows' last
    time])."""
    kind = ENGINES[engine]
    events = []

    def on_bar(ctx, msg, ind):
        for _, row in msg.items():
            events.append(("bar", py(ctx["tradeDate"]), pd.Timestamp(py(ctx["barTime"])),
                           pd.Timestamp(py(row["timestamp"]))))

    callbacks = {"beforeTrading": lambda ctx: events.append(("before", py(ctx["tradeDate"]))),
                 "onBar": on_bar, "afterTrading": lambda ctx: events.append(("after", py(ctx["tradeDate"]))),
                 "finalize": lambda ctx: events.append(("finalize",))}
    if mode == 1:
        callbacks["onSnapshot"] = lambda ctx, msg, ind: events.append(("snapshot", py(ctx["tradeDate"])))
    run = kind(callbacks, callbackForSnapshot=m.Int(mode))
    try:
        frame = stock.small_frame([(kind.symbol, t, kind.price * (1 + 0.001 * i)) for i, t in enumerate(times)])
        run.feed(kind.table(frame))
        run.end()
    finally:
        run.drop()
    return events


def at(text):
    return pd.Timestamp(text if "-" in text else "2024-01-02 " + text)


# (case, row times, per bar: its end and its symbol's last row in it)
BOUNDARIES = [
    ("one row per bar", ["09:30:03", "09:31:03"], [("09:31:00", "09:30:03"), ("09:32:00", "09:31:03")]),
    ("a row on the bar end stays in the bar", ["09:30:03", "09:31:00.000", "09:31:00.001"],
     [("09:31:00", "09:31:00.000"), ("09:32:00", "09:31:00.001")]),
    ("a first row on a bar end opens the bar after it", ["10:00:00", "10:00:30", "10:01:00", "10:01:00.001"],
     [("10:01:00", "10:01:00"), ("10:02:00", "10:01:00.001")]),
    ("a row on a bar end after a gap opens the bar after it", ["09:30:03", "09:34:00.000", "09:34:00.500"],
     [("09:31:00", "09:30:03"), ("09:35:00", "09:34:00.500")]),
    ("a day's first row on a bar end opens the bar after it",
     ["2024-01-02 14:59:58", "2024-01-03 09:30:00", "2024-01-03 09:30:40"],
     [("2024-01-02 15:00:00", "2024-01-02 14:59:58"), ("2024-01-03 09:31:00", "2024-01-03 09:30:40")]),
]


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("engine", ENGINES)
@pytest.mark.parametrize("times, bars", [c[1:] for c in BOUNDARIES], ids=[c[0] for c in BOUNDARIES])
def test_a_bar_ends_at_the_first_multiple_of_the_frequency_after_the_row_that_opens_it(times, bars, engine, mode):
    got = [e[2:] for e in run_rows(engine, mode, times) if e[0] == "bar"]
    assert got == [(at(end), at(last)) for end, last in bars]


D1, D2 = dt.date(2024, 1, 2), dt.date(2024, 1, 3)
LAST_BAR_OF_D1 = (pd.Timestamp("2024-01-02 15:00:00"), pd.Timestamp("2024-01-02 14:59:58"))
FIRST_BAR_OF_D2 = (pd.Timestamp("2024-01-03 09:31:00"), pd.Timestamp("2024-01-03 09:30:01"))
DAY_CHANGE = {
    # beside onSnapshot the new day's first row closes the bar, after that day's beforeTrading
    1: [("before", D1), ("snapshot", D1), ("after", D1), ("before", D2), ("bar", D2) + LAST_BAR_OF_D1,
        ("snapshot", D2), ("bar", D2) + FIRST_BAR_OF_D2, ("after", D2), ("finalize",)],
    # with onBar alone the bar carries the day's last prices: it comes before the day ends
    2: [("before", D1), ("bar", D1) + LAST_BAR_OF_D1, ("after", D1), ("before", D2),
        ("bar", D2) + FIRST_BAR_OF_D2, ("after", D2), ("finalize",)],
}


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("engine", ENGINES)
def test_the_order_of_a_days_last_bar_and_the_day_change(engine, mode):
    events = run_rows(engine, mode, ["2024-01-02 14:59:58", "2024-01-03 09:30:01"])
    assert events == DAY_CHANGE[mode]


LOG_SNAPSHOT = """def (mutable ctx, msg, ind) { ctx.log.append!("S " + string(msg.timestamp) + " " + string(ctx.barTime)) }"""
LOG_BAR = """def (mutable ctx, msg, ind) { ctx.log.append!("B " + string(ctx.barTime)) }"""


def with_option_jit_columns(table):
    """The columns a compiled option strategy's rows carry besides the snapshot's."""
    frame = table.to_pandas()
    frame["signal"] = pd.Series([[0.0]] * len(frame), dtype=object)
    for name in ("prevClosePrice", "settlementPrice", "prevSettlementPrice"):
        frame[name] = frame["lastPrice"]
    for name in ("Theta", "Vega", "Gamma", "Delta", "IV"):
        frame[name] = 0.1
    types = dict(futures.SNAP_TYPES, underlyingPrice="DOUBLE", signal="DOUBLE[]")
    types.update({name: stock.SNAP_TYPES[name] for name in stock.BAR_FIELDS})
    return m.Table.from_pandas(frame, types=types)


def logged_bar_times(engine, times, frequency, jit):
    """Script callbacks (interpreted or JIT) over one symbol's snapshots at `times`, then END: per call,
    ("S", the row's time, barTime) or ("B", barTime), times as timestamps."""
    kind = ENGINES[engine]
    run = kind({"onSnapshot": m.FunctionDef(LOG_SNAPSHOT), "onBar": m.FunctionDef(LOG_BAR)}, jit=jit,
               frequency=m.Int(frequency), context={"log": [""]})
    try:
        frame = stock.small_frame([(kind.symbol, t, kind.price * (1 + 0.001 * i)) for i, t in enumerate(times)])
        table = kind.table(frame)
        if engine == "option" and jit:
            table = with_option_jit_columns(table)
        run.feed(table)
        run.end()
        lines = context_log(run.engine)
    finally:
        run.drop()
    stamp = lambda text: pd.Timestamp(text.replace(".", "-", 2).replace("T", " "))
    return [tuple([line[0]] + [stamp(t) for t in line.split(" ")[1:]]) for line in lines]


# (case, frequency, row times, per call: "S" with the row's time and the barTime it reads, "B" with the bar's
# end; None: no bar closed yet)
CLOSING_STEPS = [
    ("a row on the bar end", 45000, ["10:00:10", "10:00:44", "10:00:45", "10:00:46"],
     [("S", "10:00:10", None), ("S", "10:00:44", None), ("S", "10:00:45", "10:00:45"), ("B", "10:00:45"),
      ("S", "10:00:46", "10:00:45"), ("B", "10:01:30")]),
    ("minute bars", 60000, ["09:30:03", "09:30:50", "09:31:10", "09:31:40", "09:32:05"],
     [("S", "09:30:03", None), ("S", "09:30:50", "09:31:00"), ("B", "09:31:00"), ("S", "09:31:10", "09:31:00"),
      ("S", "09:31:40", "09:32:00"), ("B", "09:32:00"), ("S", "09:32:05", "09:32:00"), ("B", "09:33:00")]),
    ("a day change", 60000, ["2024-01-02 14:59:10", "2024-01-02 14:59:58", "2024-01-03 09:30:01"],
     [("S", "2024-01-02 14:59:10", None), ("S", "2024-01-02 14:59:58", "2024-01-02 15:00:00"),
      ("B", "2024-01-02 15:00:00"), ("S", "2024-01-03 09:30:01", "2024-01-02 15:00:00"), ("B", "2024-01-03 09:31:00")]),
]


@pytest.mark.parametrize("jit", [False, True], ids=["interpreted", "jit"])
@pytest.mark.parametrize("engine", ENGINES)
@pytest.mark.parametrize("frequency, times, calls", [c[1:] for c in CLOSING_STEPS], ids=[c[0] for c in CLOSING_STEPS])
def test_the_step_that_closes_a_bar_reads_its_end_as_bar_time(frequency, times, calls, engine, jit):
    got = logged_bar_times(engine, times, frequency, jit)
    before_any_bar = got[0][2]
    want = [tuple([c[0]] + [before_any_bar if t is None else at(t) for t in c[1:]]) for c in calls]
    assert got == want
