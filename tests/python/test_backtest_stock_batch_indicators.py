"""Stock engine indicators computed in batch over each appended table ("enableIndicatorOptimize"):
the values equal the stream engines' when the retention window keeps what they look back on,
the window decides what earlier tables count, and kinds the data type cannot batch are refused."""
import re

import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m
from backtest_helpers import (BT, STOCK_YEAR, BacktestRun, assert_refused_leaving_no_engine, config_from, context_log,
                              engine_namer, py)

A, B, C = "600000.XSHG", "600036.XSHG", "000001.XSHE"
P = "[PLUGIN::BACKTEST] "
SNAP_TYPES = {"symbol": "STRING", "symbolSource": "STRING", "timestamp": "TIMESTAMP", "lastPrice": "DOUBLE",
              "upLimitPrice": "DOUBLE", "downLimitPrice": "DOUBLE", "totalBidQty": "LONG", "totalOfferQty": "LONG",
              "bidPrice": "DOUBLE[]", "bidQty": "LONG[]", "offerPrice": "DOUBLE[]", "offerQty": "LONG[]"}


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


def config(**over):
    return config_from(dict(STOCK_YEAR, dataType=m.Int(3), matchingMode=m.Int(3), commission=0.0, tax=0.0), over)


class Run(BacktestRun):
    config = config
    names = engine_namer("bt_stock_batch")
    default_callbacks = {"onBar": lambda ctx, msg, ind: None}


def random_bars(seed, minutes=12):
    """Minute bars of three symbols at awkward magnitudes, some minutes missing, a NaN close."""
    rng = np.random.default_rng(seed)
    scale = {A: 0.0123, B: 12345.6, C: 7.0}
    rows = []
    for i in range(minutes):
        time = pd.Timestamp("2024-03-04 09:31") + pd.Timedelta(minutes=i)
        for s in (A, B, C):
            if rng.random() < 0.8:
                rows.append((s, time, scale[s] * (1 + rng.normal(0, 0.05))))
    frame = pd.DataFrame(rows, columns=["symbol", "tradeTime", "close"])
    frame.loc[5, "close"] = np.nan
    frame["symbol"] = frame["symbol"].astype(object)
    frame["tradeTime"] = frame["tradeTime"].astype("datetime64[ms]")
    for name in ("open", "low", "high"):
        frame[name] = frame["close"]
    frame["volume"] = np.arange(len(frame), dtype=np.int64) + 100
    frame["upLimitPrice"] = frame["close"] * 1.1
    frame["downLimitPrice"] = frame["close"] * 0.9
    return frame


def random_snapshots(seed, n=40):
    rng = np.random.default_rng(seed)
    times = pd.Timestamp("2024-03-04 09:30") + pd.to_timedelta(np.sort(rng.integers(0, 1200, n)) * 500, unit="ms")
    symbols = rng.choice([A, B, C], n)
    price = np.where(symbols == B, 12345.6, 7.0) * (1 + rng.normal(0, 0.01, n))
    frame = pd.DataFrame({
        "symbol": pd.Series(symbols, dtype=object), "symbolSource": pd.Series(["XSHG"] * n, dtype=object),
        "timestamp": times.astype("datetime64[ms]"), "lastPrice": price, "upLimitPrice": price * 1.1,
        "downLimitPrice": price * 0.9, "totalBidQty": np.full(n, 10000, dtype=np.int64),
        "totalOfferQty": np.full(n, 10000, dtype=np.int64),
        "bidPrice": pd.Series([[p - 0.01] for p in price], dtype=object),
        "bidQty": pd.Series([[10000]] * n, dtype=object),
        "offerPrice": pd.Series([[p + 0.01] for p in price], dtype=object),
        "offerQty": pd.Series([[10000]] * n, dtype=object)})
    return frame


def snapshot_table(frame):
    return m.Table.from_pandas(frame.reset_index(drop=True), types=SNAP_TYPES)


BAR_METRICS = {"ma3": "<mavg(close, 3)>", "vol": "<cumsum(volume)>"}
SNAP_METRICS = {"n": "<cumcount(symbol)>", "ma2": "<mavg(lastPrice, 2)>"}


def indicator_run(kind, metrics, parts, batch, window="ALL", **over):
    """Feeds `parts` (frames) one table each; answers what each callback got: {symbol: (values...)}."""
    seen = []
    names = list(metrics)

    def initialize(ctx):
        BT["subscribeIndicator"](ctx["engine"], kind, {k: m.Session().exec(v) for k, v in metrics.items()})

    def record(ctx, msg, ind):
        if kind == "snapshot":  # one call per snapshot, its indicator row
            seen.append({py(ind["symbol"]): tuple(py(ind[k]) for k in names)})
        else:
            seen.append({py(s): tuple(py(v[k]) for k in names) for s, v in ind.items()})
    opts = dict(enableIndicatorOptimize=True, dataRetentionWindow=window) if batch else {}
    if kind == "snapshot":
        callbacks, feed, over = {"onSnapshot": record}, snapshot_table, dict(dataType=m.Int(1), **over)
    else:
        callbacks, feed = {"onBar": record}, lambda frame: frame
    run = Run(dict(callbacks, initialize=initialize), **opts, **over)
    for part in parts:
        run.feed(feed(part))
    run.end()
    run.drop()
    return seen


def approx(steps):
    return [{s: tuple(pytest.approx(x, rel=1e-12) if x is not None else None for x in v) for s, v in step.items()}
            for step in steps]


@pytest.mark.parametrize("kind, metrics, frame, cuts", [
    ("kline", BAR_METRICS, random_bars(3), [17]),
    ("kline", BAR_METRICS, random_bars(4), [1, 20]),
    ("snapshot", SNAP_METRICS, random_snapshots(5), [13]),
    ("snapshot", SNAP_METRICS, random_snapshots(6), [1, 25]),
], ids=["minute bars", "minute bars, three tables", "snapshots", "snapshots, three tables"])
def test_batch_indicators_equal_the_stream_indicators_across_appends(kind, metrics, frame, cuts):
    parts = [frame.iloc[a:b] for a, b in zip([0] + cuts, cuts + [len(frame)])]
    stream = indicator_run(kind, metrics, parts, False)
    batch = indicator_run(kind, metrics, parts, True)
    assert batch == approx(stream)
    assert len(stream) == (frame["tradeTime"].nunique() if kind == "kline" else len(frame))
    if kind == "kline":
        # pandas oracle: per symbol, a 3-row mean that skips the NaN like mavg, and a running volume.
        g = frame.groupby("symbol")
        want = frame.assign(ma3=g["close"].transform(lambda x: x.rolling(3, min_periods=1).mean()),
                            vol=g["volume"].cumsum(), k=g.cumcount())
        want.loc[want["k"] < 2, "ma3"] = np.nan
        got = {(s, i): v for i, step in enumerate(batch) for s, v in step.items()}
        minutes = {t: i for i, t in enumerate(sorted(frame["tradeTime"].unique()))}
        for row in want.itertuples():
            ma3, vol = got[(row.symbol, minutes[row.tradeTime])]
            assert vol == row.vol
            if not np.isnan(row.ma3):
                assert ma3 == pytest.approx(row.ma3, rel=1e-12)


def spread_bars(seed):
    """random_bars with open, high and low apart from the close (the NaN close stays)."""
    frame = random_bars(seed)
    rng = np.random.default_rng(seed + 100)
    frame["open"] = frame["close"] * (1 + rng.normal(0, 0.02, len(frame)))
    frame["high"] = np.fmax(frame["close"], frame["open"]) * 1.01
    frame["low"] = np.fmin(frame["close"], frame["open"]) * 0.99
    return frame


def prev_close(f):
    return f.groupby("symbol")["close"].shift()


# max and min of two values are element-wise, a null side giving the other (numpy's fmax and fmin)
ELEMENT_WISE = [
    ("max(close, open)", lambda f: np.fmax(f["close"], f["open"])),
    ("min(close, open)", lambda f: np.fmin(f["close"], f["open"])),
    ("max(close, 0.0)", lambda f: np.fmax(f["close"], 0.0)),
    # two integral operands (LONG with INT): a LONG, written to the DOUBLE indicator column
    ("max(volume, 110)", lambda f: np.fmax(f["volume"], 110).astype(float)),
    ("min(volume, 105)", lambda f: np.fmin(f["volume"], 105).astype(float)),
    ("max(high - low, abs(high - prev(close)))",
     lambda f: np.fmax(f["high"] - f["low"], (f["high"] - prev_close(f)).abs())),
    ("mavg(max(deltas(close), 0), 3)",
     lambda f: np.fmax(f["close"] - prev_close(f), 0).groupby(f["symbol"]).transform(lambda x: x.rolling(3).mean())),
]


@pytest.mark.parametrize("batch", [False, True], ids=["stream", "batch"])
@pytest.mark.parametrize("metric, oracle", ELEMENT_WISE, ids=[m for m, _ in ELEMENT_WISE])
def test_two_argument_max_and_min_are_element_wise_indicators_in_both_modes(metric, oracle, batch):
    frame = spread_bars(21)
    seen = indicator_run("kline", {"x": f"<{metric}>"}, [frame.iloc[:17], frame.iloc[17:]], batch)
    minutes = {t: i for i, t in enumerate(sorted(frame["tradeTime"].unique()))}
    got = {(s, i): v[0] for i, step in enumerate(seen) for s, v in step.items()}
    want = {(row.symbol, minutes[row.tradeTime]): None if np.isnan(x) else pytest.approx(x, rel=1e-12)
            for row, x in zip(frame.itertuples(), oracle(frame))}
    assert got == want and sum(v is not None for v in got.values()) > 10


UNSUPPORTED = "Unsupported metric for the reactive state engine: "
# Metrics a stream engine cannot compute row by row; over a whole appended table they would read the rows after
# each step: refused in both modes with the stream engine's message.
REFUSED_BAR_METRICS = [
    ("max(close)", UNSUPPORTED + "max(close)"),
    ("min(close)", UNSUPPORTED + "min(close)"),
    ("sum(close)", UNSUPPORTED + "sum(close)"),
    ("avg(close)", UNSUPPORTED + "avg(close)"),
    ("max(close) - close", UNSUPPORTED + "max(close) - close"),
    ("close - close.avg()", UNSUPPORTED + "close - close.avg()"),
    ("rank(close)", UNSUPPORTED + "rank(close)"),
    ("closing + 1", "Invalid metric closing + 1: Undefined variable 'closing'"),
]


@pytest.mark.parametrize("batch", [False, True], ids=["stream", "batch"])
def test_a_metric_of_several_series_is_refused_when_the_engine_is_made(batch):
    metrics = {"ma": m.Session().exec("<mavg(close, 3)>"), "x": m.Session().exec("<linearTimeTrend(close, 3)>")}
    opts = dict(enableIndicatorOptimize=True) if batch else {}
    assert_refused_leaving_no_engine(
        lambda: Run({"initialize": lambda ctx: BT["subscribeIndicator"](ctx["engine"], "kline", metrics)}, **opts),
        UNSUPPORTED + "linearTimeTrend(close, 3)")


def refusal_at_first_table(run, data):
    """The text of the error the first table's append raises (the subscription itself was taken)."""
    with pytest.raises(RuntimeError) as refused:
        run.feed(data)
    run.drop()
    return str(refused.value)


@pytest.mark.parametrize("batch", [False, True], ids=["stream", "batch"])
@pytest.mark.parametrize("metric, message", REFUSED_BAR_METRICS, ids=[m for m, _ in REFUSED_BAR_METRICS])
def test_metrics_a_stream_engine_refuses_are_refused_alike_in_both_modes(metric, message, batch):
    metrics = {"ma": m.Session().exec("<mavg(close, 3)>"), "x": m.Session().exec(f"<{metric}>")}
    opts = dict(enableIndicatorOptimize=True) if batch else {}
    run = Run({"initialize": lambda ctx: BT["subscribeIndicator"](ctx["engine"], "kline", metrics)}, **opts)
    assert refusal_at_first_table(run, spread_bars(22)) == message


DAYS = [pd.DataFrame({"symbol": pd.Series([A] * 3, dtype=object),
                      "tradeTime": pd.to_datetime([f"2024-01-0{d} 15:00" for d in (2, 3, 4)]).astype("datetime64[ms]"),
                      "close": [10.0, 12.0, 9.0]}),
        pd.DataFrame({"symbol": pd.Series([A] * 2, dtype=object),
                      "tradeTime": pd.to_datetime(["2024-01-08 15:00", "2024-01-09 15:00"]).astype("datetime64[ms]"),
                      "close": [20.0, 30.0]})]
for _day in DAYS:
    for _name in ("open", "low", "high"):
        _day[_name] = _day["close"]
    _day["volume"] = np.full(len(_day), 1000, dtype=np.int64)
    _day["upLimitPrice"], _day["downLimitPrice"] = _day["close"] * 1.1, _day["close"] * 0.9


@pytest.mark.parametrize("window, ma2, count", [
    ("ALL", [None, 11.0, 10.5, 14.5, 25.0], [1, 2, 3, 4, 5]),
    ("1", [None, 11.0, 10.5, 14.5, 25.0], [1, 2, 3, 2, 3]),
    ("2", [None, 11.0, 10.5, 14.5, 25.0], [1, 2, 3, 3, 4]),
    ("0", [None, 11.0, 10.5, None, 25.0], [1, 2, 3, 1, 2]),
    ("None", [None, 11.0, 10.5, None, 25.0], [1, 2, 3, 1, 2]),
    ("4d", [None, 11.0, 10.5, 14.5, 25.0], [1, 2, 3, 4, 5]),
    ("1d", [None, 11.0, 10.5, 14.5, 25.0], [1, 2, 3, 3, 4]),
    ("0d", [None, 11.0, 10.5, None, 25.0], [1, 2, 3, 1, 2]),
])
def test_the_retention_window_is_what_a_batch_indicator_sees_of_earlier_tables(window, ma2, count):
    # Daily bars: the last step of a table waits for the next one, so the first table's third bar
    # is computed with the first table; the second table starts on 2024-01-08.
    metrics = {"ma2": "<mavg(close, 2)>", "n": "<cumcount(close)>"}
    seen = indicator_run("kline", metrics, DAYS, True, window=window, dataType=m.Int(4))
    assert [step[A] for step in seen] == list(zip(ma2, [float(c) for c in count]))


JIT_INIT = """def (mutable ctx) {
    k = dict(STRING, ANY); k["ma3"] = <mavg(close, 3)>
    subscribeIndicator(ctx.engine, "kline", k)
}"""
JIT_ON_BAR = """def (mutable ctx, msg, ind) {
    ctx.log.append!(string(ind["600000.XSHG"].ma3) + " " + string(ind["600036.XSHG"].ma3))
}"""


@pytest.mark.parametrize("jit", [False, True])
def test_compiled_and_interpreted_scripts_see_the_batch_values_of_the_stream(jit):
    frame = random_bars(7)
    frame = frame[frame["symbol"] != C].reset_index(drop=True)
    logs = []
    for batch in (False, True):
        opts = dict(enableIndicatorOptimize=True, dataRetentionWindow="ALL") if batch else {}
        run = Run({"initialize": m.FunctionDef(JIT_INIT), "onBar": m.FunctionDef(JIT_ON_BAR)}, jit=jit,
                  context={"log": [""]}, **opts)
        run.feed(frame.iloc[:9])
        run.feed(frame.iloc[9:])
        run.end()
        logs.append(context_log(run.engine))
        run.drop()
    assert logs[1] == logs[0] and len(logs[0]) > 5


def test_batch_subscriptions_count_their_indicators_and_make_no_stream_engine():
    metrics = {k: m.Session().exec(v) for k, v in SNAP_METRICS.items()}
    run = Run({"initialize": lambda ctx: BT["subscribeIndicator"](ctx["engine"], "snapshot", metrics),
               "onSnapshot": lambda ctx, msg, ind: None}, dataType=m.Int(1), enableIndicatorOptimize=True)
    run.feed(snapshot_table(random_snapshots(8, 5)))
    stat = m.Session().exec("getBacktestEngineStat(e)", {"e": run.engine}).to_pandas()
    assert list(stat["numIndicators"]) == [2]
    with pytest.raises(Exception):
        m.Session().exec("getStreamEngine(n)", {"n": run.name + "_reactiveState_snapshot"})
    run.drop()


def test_tick_batch_subscriptions_count_their_indicators_and_make_no_stream_engine():
    def initialize(ctx):
        for kind in ("entrust", "trade", "snapshot"):
            BT["subscribeIndicator"](ctx["engine"], kind,
                                     {k: m.Session().exec(v) for k, v in TICK_METRICS[kind].items()})
    run = TickRun({"initialize": initialize}, dataType=m.Int(6), frequency=None, enableIndicatorOptimize=True)
    run.feed(tick_frame(tick_rows(14, 6), with_snapshots=True))
    stat = m.Session().exec("getBacktestEngineStat(e)", {"e": run.engine}).to_pandas()
    assert list(stat["numIndicators"]) == [4]
    for kind in ("entrust", "trade", "snapshot"):
        with pytest.raises(Exception):
            m.Session().exec("getStreamEngine(n)", {"n": run.name + "_reactiveState_" + kind})
    run.drop()


SNAPSHOTS = dict(dataType=m.Int(1))
BARS = dict(dataType=m.Int(3))


@pytest.mark.parametrize("kind, over, data, message", [
    ("kline", SNAPSHOTS, lambda: snapshot_table(random_snapshots(9, 4)),
     "Should subscribe snapshot on snapshot data type when internalComputeIndicator is true."),
    ("snapshot", BARS, lambda: random_bars(9, 2), "Should subscribe kline(ohlc) on minute or day frequency data type."),
    ("kline", dict(BARS, dataRetentionWindow="d"), lambda: random_bars(9, 2), "Invalid window size string."),
])
def test_kinds_the_data_type_cannot_batch_are_refused_at_the_first_table(kind, over, data, message):
    metrics = {"x": m.Session().exec("<cumcount(symbol)>")}
    run = Run({"initialize": lambda ctx: BT["subscribeIndicator"](ctx["engine"], kind, metrics),
               "onSnapshot": lambda ctx, msg, ind: None}, enableIndicatorOptimize=True, **over)
    with pytest.raises(Exception, match=re.escape(P + message)):
        run.feed(data())
    run.drop()


# ---- tick data: entrust, trade and (data type 6) snapshot rows, each over its own source's rows

from test_backtest_stock_tick import config as tick_config, entrust, frame as tick_frame, snapshot, trade  # noqa: E402


class TickRun(BacktestRun):
    config = tick_config
    names = engine_namer("bt_stock_batch_tick")
    default_callbacks = {"onSnapshot": lambda ctx, msg, ind: None, "onTick": lambda ctx, msg, ind: None}


def tick_rows(seed, n=30):
    rng = np.random.default_rng(seed)
    rows = []
    for i in range(n):
        time = f"2024-01-02 09:30:{i // 3:02d}.{(i % 3) * 100 + 50:03d}"
        symbol = A if rng.random() < 0.6 else "000001.XSHE"
        price = round(10 + rng.normal(0, 0.1), 2)
        source = rng.integers(0, 3)
        if source == 0:
            rows.append(entrust(symbol, time, price, 100 * int(rng.integers(1, 5)), int(rng.integers(1, 3)), i + 1))
        elif source == 1:
            rows.append(trade(symbol, time, price, 100, 0, 0))
        else:
            rows.append(snapshot(symbol, time, price))
    return rows


TICK_METRICS = {"entrust": {"p2": "<mavg(price, 2)>", "q": "<cumsum(qty)>"},
                "trade": {"n": "<cumcount(price)>"},
                "snapshot": {"last2": "<mavg(lastPrice, 2)>"}}
TICK_JIT_INIT = """def (mutable ctx) {
    e = dict(STRING, ANY); e["p2"] = <mavg(price, 2)>
    subscribeIndicator(ctx.engine, "entrust", e)
    s = dict(STRING, ANY); s["last2"] = <mavg(lastPrice, 2)>
    subscribeIndicator(ctx.engine, "snapshot", s)
}"""
TICK_JIT_ON_TICK = """def (mutable ctx, msg, ind) {
    if (msg.sourceType == 0) ctx.log.append!("e " + msg.symbol + " " + string(ind.p2))
}"""
TICK_JIT_ON_SNAPSHOT = """def (mutable ctx, msg, ind) {
    ctx.log.append!("s " + msg.symbol + " " + string(ind.last2))
}"""


def tick_indicator_run(rows, cut, batch, kinds, jit=False, window="ALL", data_type=6):
    opts = dict(enableIndicatorOptimize=True, dataRetentionWindow=window) if batch else {}
    if data_type == 5:  # snapshots come from the simulator's books, not from the table
        opts["dataType"], rows = m.Int(5), [r for r in rows if len(r) <= 9]
    else:
        opts.update(dataType=m.Int(6), frequency=None)
    seen = []
    if jit:
        fns = {"initialize": m.FunctionDef(TICK_JIT_INIT), "onTick": m.FunctionDef(TICK_JIT_ON_TICK),
               "onSnapshot": m.FunctionDef(TICK_JIT_ON_SNAPSHOT)}
        run = TickRun(fns, jit=True, context={"log": [""]}, **opts)
    else:
        def initialize(ctx):
            for kind in kinds:
                BT["subscribeIndicator"](ctx["engine"], kind,
                                         {k: m.Session().exec(v) for k, v in TICK_METRICS[kind].items()})

        def record(ctx, msg, ind):
            fields = {py(k): py(v) for k, v in msg.items()}
            values = None if not hasattr(ind, "items") else tuple(py(v) for k, v in ind.items() if py(k) != "symbol")
            seen.append((fields["symbol"], fields.get("sourceType", 2), values))
        run = TickRun({"initialize": initialize, "onTick": record, "onSnapshot": record}, **opts)
    run.feed(tick_frame(rows[:cut], with_snapshots=data_type == 6))
    run.feed(tick_frame(rows[cut:], with_snapshots=data_type == 6))
    run.end()
    if jit:
        seen = context_log(run.engine)
    run.drop()
    return seen


@pytest.mark.parametrize("kinds, cut, data_type", [
    (["entrust", "trade", "snapshot"], 13, 6),
    (["entrust", "snapshot"], 5, 6),
    (["trade"], 20, 6),
    (["entrust", "snapshot"], 7, 5),   # the books' snapshot indicator streams, the entrust one is batch
])
def test_tick_batch_indicators_equal_the_stream_indicators_across_appends(kinds, cut, data_type):
    rows = tick_rows(11)
    stream = tick_indicator_run(rows, cut, False, kinds, data_type=data_type)
    batch = tick_indicator_run(rows, cut, True, kinds, data_type=data_type)
    assert batch == stream
    assert sum(1 for s in stream if s[2] is not None) >= 5
    # Without a retention window the second table's indicators start afresh: the batch path ran.
    assert tick_indicator_run(rows, cut, True, kinds, window="0", data_type=data_type) != stream


@pytest.mark.parametrize("cut", [7, 14])
def test_compiled_tick_callbacks_see_the_batch_values_of_the_stream(cut):
    rows = tick_rows(12)
    stream = tick_indicator_run(rows, cut, False, None, jit=True)
    assert tick_indicator_run(rows, cut, True, None, jit=True) == stream and len(stream) > 8


@pytest.mark.parametrize("kinds, data_type, message", [
    (["kline"], 5, "Should subscribe snapshot, tick, entrust or trade on 5 or 6 data type."),
    (["kline"], 6, "Should subscribe snapshot, tick, entrust or trade on 5 or 6 data type."),
    (["transaction"], 6, "Only support subscribe transaction in CFFEX bond backtest."),
    (["entrust", "tick"], 6, "Alreday subscribe the entrust or entrust indicator."),
    (["tick", "trade"], 5, "Alreday subscribe the tick indicator."),
    (["trade", "trade"], 6, "Can't subscribe multiple times indicator on the same mode."),
])
def test_tick_subscriptions_refused_with_batch_indicators(kinds, data_type, message):
    metrics = {"x": m.Session().exec("<cumcount(symbol)>")}

    def initialize(ctx):
        for kind in kinds:
            BT["subscribeIndicator"](ctx["engine"], kind, metrics)
    over = dict(dataType=m.Int(6), frequency=None) if data_type == 6 else {}
    run = TickRun({"initialize": initialize}, enableIndicatorOptimize=True, **over)
    rows = tick_rows(13, 6)
    data = tick_frame(rows, with_snapshots=True) if data_type == 6 else tick_frame([r for r in rows if len(r) <= 9])
    with pytest.raises(Exception, match=re.escape(P + message)):
        run.feed(data)
    run.drop()


def test_snapshot_batch_indicators_with_bars_built_from_the_snapshots_equal_the_stream():
    from test_backtest_stock_snapshot_bars import to_table, with_bar_fields
    frame = random_snapshots(15)[["symbol", "timestamp", "lastPrice"]].assign(traded=100)
    frame = with_bar_fields(frame)
    seen = []
    for batch in (False, True):
        out = []
        seen.append(out)
        metrics = {k: m.Session().exec(v) for k, v in SNAP_METRICS.items()}
        opts = dict(enableIndicatorOptimize=True, dataRetentionWindow="ALL") if batch else {}
        run = Run({"initialize": lambda ctx: BT["subscribeIndicator"](ctx["engine"], "snapshot", metrics),
                   "onSnapshot": lambda ctx, msg, ind: out.append((py(ind["n"]), py(ind["ma2"])))},
                  dataType=m.Int(1), callbackForSnapshot=m.Int(1), frequency=m.Int(60000), **opts)
        run.feed(to_table(frame.iloc[:13]))
        run.feed(to_table(frame.iloc[13:]))
        run.end()
        run.drop()
    assert seen[1] == seen[0] and len(seen[0]) == len(frame)


@pytest.mark.parametrize("over, message", [
    (dict(enableIndicatorOptimize=m.Int(1)), "Invalid config: enableIndicatorOptimize should be a bool scalar."),
    (dict(enableIndicatorOptimize=True, dataType=m.Int(0)), "Can't enable indicator optimize in data type 0."),
    (dict(enableIndicatorOptimize=True, isBacktestMode=False),
     "Can't enable indicator optimize when isBacktestMode is false."),
])
def test_batch_configuration_refusals_at_creation(over, message):
    assert_refused_leaving_no_engine(lambda: Run({}, **over), message)


@pytest.mark.parametrize("batch", [False, True], ids=["stream", "batch"])
@pytest.mark.parametrize("kind, metric", [("snapshot", "max(lastPrice)"), ("entrust", "price - avg(price)"),
                                          ("trade", "sum(qty)")])
def test_tick_metrics_a_stream_engine_refuses_are_refused_alike_in_both_modes(kind, metric, batch):
    metrics = {"x": m.Session().exec(f"<{metric}>")}
    opts = dict(enableIndicatorOptimize=True) if batch else {}
    run = TickRun({"initialize": lambda ctx: BT["subscribeIndicator"](ctx["engine"], kind, metrics)},
                  dataType=m.Int(6), frequency=None, **opts)
    assert refusal_at_first_table(run, tick_frame(tick_rows(15, 6), with_snapshots=True)) == UNSUPPORTED + metric
