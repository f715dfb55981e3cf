"""Stock backtests on snapshots with bars built from them (callbackForSnapshot 1 and 2):
each symbol's latest snapshot of a bar reaches onBar when a later row closes the bar (with
onBar alone also at a day change) or at the end of the run; bars are carried across appends;
orders placed in onBar are matched against the following snapshots."""
import re

import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m
from backtest_helpers import BT, STOCK_YEAR, BacktestRun, config_from, engine_namer, py

A, B = "600000.XSHG", "600036.XSHG"
MINUTE = 60000

SNAP_TYPES = {"symbol": "STRING", "symbolSource": "STRING", "timestamp": "TIMESTAMP", "lastPrice": "DOUBLE",
              "upLimitPrice": "DOUBLE", "downLimitPrice": "DOUBLE", "totalBidQty": "LONG", "totalOfferQty": "LONG",
              "bidPrice": "DOUBLE[]", "bidQty": "LONG[]", "offerPrice": "DOUBLE[]", "offerQty": "LONG[]",
              "open": "DOUBLE", "close": "DOUBLE", "low": "DOUBLE", "high": "DOUBLE", "volume": "LONG"}
BAR_FIELDS = ["open", "high", "low", "close", "volume"]


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


def config(**over):
    return config_from(dict(STOCK_YEAR, dataType=m.Int(1), matchingMode=m.Int(3), commission=0.0, tax=0.0,
                            callbackForSnapshot=m.Int(1), frequency=m.Int(MINUTE)), over)


def bar_ends(times, freq_ms=MINUTE):
    """The end of each row's bar, rows in time order: a bar ends at the first multiple of the
    frequency after the row that opens it and holds the rows up to its end included; the first
    row after its end opens the next bar."""
    step = freq_ms * 1_000_000
    end, ends = None, []
    for t in pd.to_datetime(times).astype("datetime64[ns]").astype(np.int64):
        if end is None or t > end:
            end = t - t % step + step
        ends.append(end)
    return pd.Series(pd.to_datetime(ends), index=times.index)


def with_bar_fields(frame, freq_ms=MINUTE):
    """Each row carries its bar so far: the first, highest, lowest and latest lastPrice and the
    summed traded volume of its symbol's rows in the bar."""
    frame = frame.sort_values("timestamp", kind="stable").reset_index(drop=True)
    bucket = bar_ends(frame["timestamp"], freq_ms)
    g = frame.groupby([frame["symbol"], bucket], sort=False)
    frame["open"] = g["lastPrice"].transform("first")
    frame["close"] = frame["lastPrice"]
    frame["low"] = g["lastPrice"].cummin()
    frame["high"] = g["lastPrice"].cummax()
    frame["volume"] = g["traded"].cumsum().astype(np.int64)
    return frame


def to_table(frame):
    frame = frame.reset_index(drop=True)
    n = len(frame)
    data = {"symbol": frame["symbol"].astype(object), "symbolSource": pd.Series(["XSHG"] * n, dtype=object),
            "timestamp": frame["timestamp"].astype("datetime64[ms]"), "lastPrice": frame["lastPrice"],
            "upLimitPrice": frame["lastPrice"] * 1.1, "downLimitPrice": frame["lastPrice"] * 0.9,
            "totalBidQty": np.full(n, 10000, dtype=np.int64), "totalOfferQty": np.full(n, 10000, dtype=np.int64),
            "bidPrice": pd.Series([[p - 0.01] for p in frame["lastPrice"]], dtype=object),
            "bidQty": pd.Series([[10000]] * n, dtype=object),
            "offerPrice": pd.Series([[p + 0.01] for p in frame["lastPrice"]], dtype=object),
            "offerQty": pd.Series([[10000]] * n, dtype=object)}
    for name in BAR_FIELDS:
        data[name] = frame[name]
    out = pd.DataFrame(data).reset_index(drop=True)
    for name, values in frame.drop(columns=[c for c in frame.columns if c in SNAP_TYPES or c == "traded"]).items():
        out[name] = values.to_numpy()  # extra columns
    return m.Table.from_pandas(out, types=SNAP_TYPES)


def random_snapshots(seed):
    """Two days of 12 minutes, two symbols at awkward magnitudes, rows at random half seconds,
    rows exactly on bar ends, equal timestamps, a gap of several bars ended by a row exactly on
    a bar end, and a second day opening exactly on a bar end."""
    rng = np.random.default_rng(seed)
    rows = []
    for day, opening in (("2024-01-02", set()), ("2024-01-03", {0})):
        base = pd.Timestamp(day + " 09:30:00")
        offsets = set(rng.choice(np.arange(1, 12 * 120) * 500, size=45, replace=False).tolist())
        offsets |= {MINUTE, 2 * MINUTE, 2 * MINUTE + 1, 7 * MINUTE, 11 * MINUTE} | opening
        offsets = sorted(o for o in offsets if not 4 * MINUTE < o < 7 * MINUTE)
        for off in offsets:
            present = [s for s in (A, B) if rng.random() < 0.7] or [A]
            for s in present:
                rows.append((s, base + pd.Timedelta(milliseconds=off)))
    frame = pd.DataFrame(rows, columns=["symbol", "timestamp"])
    scale = frame["symbol"].map({A: 0.0123, B: 12345.6})
    steps = rng.normal(0, 0.002, len(frame))
    frame["lastPrice"] = scale * np.exp(pd.Series(steps).groupby(frame["symbol"]).cumsum())
    frame["traded"] = rng.integers(0, 5000, len(frame))
    return with_bar_fields(frame)


def oracle_bars(frame, freq_ms=MINUTE):
    """Bars of the raw prices and traded volumes, aggregated by pandas over each row's bar."""
    frame = frame.sort_values("timestamp", kind="stable")
    keyed = frame.assign(barTime=bar_ends(frame["timestamp"], freq_ms))
    bars = keyed.groupby(["barTime", "symbol"]).agg(open=("lastPrice", "first"), high=("lastPrice", "max"),
                                                    low=("lastPrice", "min"), close=("lastPrice", "last"),
                                                    volume=("traded", "sum"))
    return bars.reset_index().sort_values(["barTime", "symbol"]).reset_index(drop=True)


class Run(BacktestRun):
    config = config
    names = engine_namer("bt_snapbars")


def recorder(events):
    """Callbacks that log (event, tradeDate, detail); onBar keeps copies of the bar rows."""
    def on_bar(ctx, msg, ind):
        bar_time = pd.Timestamp(py(ctx["barTime"]))
        for sym, row in msg.items():
            events.append(("bar", py(ctx["tradeDate"]), bar_time, py(sym),
                           {k: py(row[k]) for k in ["timestamp", "lastPrice"] + BAR_FIELDS}))

    return {
        "beforeTrading": lambda ctx: events.append(("before", py(ctx["tradeDate"]))),
        "onSnapshot": lambda ctx, msg, ind: events.append(("snapshot", py(ctx["tradeDate"]), py(msg["timestamp"]))),
        "onBar": on_bar,
        "afterTrading": lambda ctx: events.append(("after", py(ctx["tradeDate"]))),
        "finalize": lambda ctx: events.append(("finalize",)),
    }


def expected_order(frame, mode):
    """The callbacks the bar grid gives: a bar after the last snapshot step of its bar. With
    onBar alone a day's last bar comes before its day ends; beside onSnapshot the next day's
    first row closes it, after that day's beforeTrading (the end of the run before the last
    day's end)."""
    out, held = [], []
    frame = frame.assign(day=frame["timestamp"].dt.date, bucket=bar_ends(frame["timestamp"]))
    days = list(frame.groupby("day", sort=True))
    for k, (day, d) in enumerate(days):
        out.append(("before", day))
        out.extend(("bar", day) + bar for bar in held)
        held = []
        buckets = list(d.groupby("bucket", sort=True))
        for i, (bucket, b) in enumerate(buckets):
            if mode == 1:
                for ts, s in b.groupby("timestamp", sort=True):
                    out.extend(("snapshot", day, ts) for _ in range(len(s)))
            bars = [(bucket, sym) for sym in b.drop_duplicates("symbol", keep="last")["symbol"]]
            if mode == 1 and i == len(buckets) - 1 and k < len(days) - 1:
                held = bars
            else:
                out.extend(("bar", day) + bar for bar in bars)
        out.append(("after", day))
    out.append(("finalize",))
    return out


def shape(events):
    out = []
    for e in events:
        if e[0] == "snapshot":
            out.append(("snapshot", e[1], pd.Timestamp(e[2])))
        elif e[0] == "bar":
            out.append(e[:4])
        else:
            out.append(e)
    return out


SPLITS = [[], [7], [1, 2, 3, 50, 51], [40, 41, 90]]


@pytest.mark.parametrize("mode", [1, 2])
@pytest.mark.parametrize("split", SPLITS, ids=lambda s: "appends at " + ",".join(map(str, s)) if s else "one append")
def test_bars_match_pandas_aggregates_of_the_snapshots_and_arrive_in_order(mode, split):
    frame = random_snapshots(seed=7)
    events = []
    callbacks = recorder(events)
    if mode == 2:
        callbacks.pop("onSnapshot")
    run = Run(callbacks, callbackForSnapshot=m.Int(mode))
    bounds = [0] + [b for b in split if b < len(frame)] + [len(frame)]
    for lo, hi in zip(bounds, bounds[1:]):
        run.feed(to_table(frame.iloc[lo:hi]))
    BT["appendEndMarker"](run.engine)
    assert shape(events) == expected_order(frame, mode)

    got = pd.DataFrame([{"barTime": e[2], "symbol": e[3], **e[4]} for e in events if e[0] == "bar"])
    want = oracle_bars(frame)
    pd.testing.assert_frame_equal(got[["barTime", "symbol"] + BAR_FIELDS].sort_values(["barTime", "symbol"])
                                  .reset_index(drop=True), want[["barTime", "symbol"] + BAR_FIELDS],
                                  check_dtype=False)
    # a bar is its symbol's latest snapshot of the bar
    assert (got["lastPrice"] == got["close"]).all()
    last_ts = frame.groupby(["symbol", bar_ends(frame["timestamp"])])["timestamp"].max()
    assert [pd.Timestamp(t) for t in got["timestamp"]] == [last_ts[(s, b)] for s, b in zip(got["symbol"], got["barTime"])]
    run.drop()


def small_frame(rows):
    """rows: (symbol, "HH:MM:SS.fff" on 2024-01-02 or "YYYY-MM-DD HH:MM:SS", lastPrice)."""
    ts = [pd.Timestamp(t if "-" in t else "2024-01-02 " + t) for _, t, _ in rows]
    frame = pd.DataFrame({"symbol": [r[0] for r in rows], "timestamp": ts, "lastPrice": [r[2] for r in rows],
                          "traded": np.full(len(rows), 100)})
    return with_bar_fields(frame)


def test_the_end_row_hands_over_the_last_bar_before_the_day_ends():
    events = []
    run = Run(recorder(events))
    frame = small_frame([(A, "09:30:03", 10.0), (A, "09:30:40", 10.5)])
    table = to_table(frame).to_pandas()
    end = table.iloc[:1].copy()
    end["symbol"] = "END"
    run.feed(m.Table.from_pandas(pd.concat([table, end]), types=SNAP_TYPES))
    assert [e[0] for e in events] == ["before", "snapshot", "snapshot", "bar", "after", "finalize"]
    assert events[3][2] == pd.Timestamp("2024-01-02 09:31:00") and events[3][4]["high"] == 10.5
    with pytest.raises(RuntimeError, match="terminated due to receiving the END quotation"):
        run.feed(to_table(frame))
    run.drop()


@pytest.mark.parametrize("table_form", [False, True])
def test_orders_from_on_bar_meet_the_book_then_the_next_snapshots(table_form):
    seen = []

    def on_bar(ctx, msg, ind):
        if table_form:
            frame = msg.to_pandas()
            seen.append((frame["symbol"].tolist(), frame["close"].tolist(), list(frame.columns)))
            bar_close = frame["close"].iloc[0]
        else:
            seen.append(([py(s) for s, _ in msg.items()], [py(msg[A]["close"])], list(msg[A].to_dict())))
            bar_close = py(msg[A]["close"])
        if len(seen) == 1:
            for price in (bar_close + 0.02, 10.08):
                BT["submitOrder"](ctx["engine"], (A, pd.Timestamp("2024-01-02 09:31:00"), m.Int(5), price, 100,
                                                  m.Int(1)))

    frame = small_frame([(A, "09:30:03", 10.0), (A, "09:30:50", 10.1), (A, "09:31:02", 10.05),
                         (A, "09:31:30", 10.2)])
    frame["note"] = ["a", "b", "c", "d"]
    cfg = config(callbackForSnapshot=m.Int(2), matchingMode=m.Int(1), msgAsTable=table_form)
    one, two = m.FunctionDef(lambda ctx: None), m.FunctionDef(lambda ctx, x: None)
    # table messages are a createBacktestEngine form; createBacktester always hands dictionaries
    engine = BT["createBacktestEngine"](next(Run.names), cfg, None, one, one, m.FunctionDef(on_bar), None, two, two,
                                        one, one)
    BT["appendQuotationMsg"](engine, to_table(frame))
    BT["appendEndMarker"](engine)
    keys = list(SNAP_TYPES) + ["note"]
    assert seen == [([A], [10.1], keys), ([A], [10.2], keys)]
    details = BT["getTradeDetails"](engine).to_pandas()
    fills = details[details["orderStatus"] == 1]
    # the first buy meets the book of the bar's last snapshot (offer 10.11); the second rests
    # below it until the next snapshot offers 10.06
    assert fills["orderId"].tolist() == [1, 2] and fills["tradePrice"].tolist() == pytest.approx([10.11, 10.08])
    assert BT["getPosition"](engine, A).to_pandas()["longPosition"].tolist() == [200]
    BT["dropBacktestEngine"](engine)


REFUSALS = [
    ("mode 1 without onBar", dict(callbackForSnapshot=m.Int(1)), ["onBar"],
     "[PLUGIN::BACKTEST] Must set onBar in snasphot mode 1."),
    ("mode 1 without onSnapshot", dict(callbackForSnapshot=m.Int(1)), ["onSnapshot"],
     "[PLUGIN::BACKTEST] Must set onSnapshot in snasphot mode 1."),
    ("mode 2 without onBar", dict(callbackForSnapshot=m.Int(2)), ["onBar"],
     "[PLUGIN::BACKTEST] Must set onBar in snasphot mode 2."),
    ("mode 3", dict(callbackForSnapshot=m.Int(3)), [],
     "[PLUGIN::BACKTEST] Invalid callbackForSnapshot value, should be 0, 1, 2."),
    ("LONG mode", dict(callbackForSnapshot=1), [],
     "[PLUGIN::BACKTEST] Invalid config: callbackForSnapshot should be a int scalar."),
    ("no frequency", dict(frequency=None), [], "[PLUGIN::BACKTEST] Must set frequency when callbackForSnapshot is not zero."),
    ("DOUBLE frequency", dict(frequency=60000.0), [], "[PLUGIN::BACKTEST] Invalid config: frequency must be a INT scalar."),
]


@pytest.mark.parametrize("over, missing, message", [r[1:] for r in REFUSALS], ids=[r[0] for r in REFUSALS])
def test_creation_refusals_leave_no_engine(over, missing, message):
    callbacks = {k: v for k, v in recorder([]).items() if k not in missing}
    name = next(Run.names)
    fns = {k: m.FunctionDef(v) for k, v in callbacks.items()}
    with pytest.raises(RuntimeError, match=re.escape(message)):
        BT["createBacktester"](name, config(**over), fns, False)
    assert name not in {py(k) for k, _ in BT["getBacktestEngineList"]().items()}


def test_mode_two_drops_on_snapshot_and_the_quotation_needs_the_bar_fields():
    events = []
    run = Run(recorder(events), callbackForSnapshot=m.Int(2))
    frame = small_frame([(A, "09:30:03", 10.0), (A, "09:31:03", 10.5)])
    table = to_table(frame).to_pandas().drop(columns=["volume"])
    with pytest.raises(RuntimeError, match=re.escape("[PLUGIN::BACKTEST] Can't get quotation column: volume.")):
        run.feed(m.Table.from_pandas(table, types={k: v for k, v in SNAP_TYPES.items() if k != "volume"}))
    run.drop()
    run = Run(recorder(events), callbackForSnapshot=m.Int(2))
    events.clear()
    run.feed(to_table(frame))
    BT["appendEndMarker"](run.engine)
    assert [e[0] for e in events] == ["before", "bar", "bar", "after", "finalize"]
    run.drop()


@pytest.mark.parametrize("mode", [1, 2])
def test_jit_script_strategies_see_the_same_bars(mode):
    frame = random_snapshots(seed=11)
    initialize = m.FunctionDef("""def (mutable ctx) {
        metrics = dict(STRING, ANY)
        metrics["ma3"] = <mavg(close, 3)>
        subscribeIndicator(ctx["engine"], "snapshot_kline", metrics)
    }""")
    on_bar = m.FunctionDef("""def (mutable ctx, msg, ind) {
        for (s in msg.keys()) {
            ctx.bars.append!(ctx.barTime); ctx.closes.append!(msg[s].close); ctx.highs.append!(msg[s].high)
            ctx.ma.append!(ind[s].ma3)
        }
    }""")
    callbacks = {"initialize": initialize, "onBar": on_bar}
    if mode == 1:
        callbacks["onSnapshot"] = m.FunctionDef("def (mutable ctx, msg, ind) { ctx.snapshots.append!(msg.lastPrice) }")
    context = {"bars": m.Session().exec("[2024.01.01T00:00:00.000]"), "closes": [0.0], "highs": [0.0],
               "ma": [0.0], "snapshots": [0.0]}
    engine = BT["createBacktester"](next(Run.names), config(callbackForSnapshot=m.Int(mode), context=context),
                                    callbacks, True)
    BT["appendQuotationMsg"](engine, to_table(frame.iloc[:50]))
    BT["appendQuotationMsg"](engine, to_table(frame.iloc[50:]))
    BT["appendEndMarker"](engine)
    # the JIT context is an instance: its members are read from its text
    text = str(BT["getContextDict"](engine))
    member = {k: re.search(rf"^{k}: \[(.*)\]$", text, re.M).group(1).split(",")[1:]
              for k in ("bars", "closes", "highs", "ma", "snapshots")}
    got = pd.DataFrame({"barTime": pd.to_datetime(member["bars"], format="%Y.%m.%dT%H:%M:%S.%f"),
                        "close": np.array(member["closes"], float), "high": np.array(member["highs"], float),
                        "ma3": [float(v) if v else np.nan for v in member["ma"]]})
    want = oracle_bars(frame)
    want["ma3"] = want.groupby("symbol")["close"].transform(lambda x: x.rolling(3).mean())
    got = got.sort_values(["barTime", "close"]).reset_index(drop=True)
    want = want.sort_values(["barTime", "close"]).reset_index(drop=True)
    assert got["barTime"].tolist() == want["barTime"].tolist()
    np.testing.assert_allclose(got[["close", "high", "ma3"]].to_numpy(), want[["close", "high", "ma3"]].to_numpy(),
                               rtol=1e-12)
    assert len(member["snapshots"]) == (len(frame) if mode == 1 else 0)
    BT["dropBacktestEngine"](engine)


@pytest.mark.parametrize("mode", [1, 2])
def test_snapshot_kline_indicators_run_over_the_bars(mode):
    """A "snapshot_kline" subscription computes its metrics over the bars (each symbol's latest
    snapshot of a bar): mavg(close, 3) per symbol against pandas' rolling mean of the bar closes."""
    ma3 = m.Session().exec("<mavg(close, 3)>")
    frame = random_snapshots(seed=3)
    seen = []

    def initialize(ctx):
        BT["subscribeIndicator"](ctx["engine"], "snapshot_kline", {"ma3": ma3})

    def on_bar(ctx, msg, ind):
        bar_time = pd.Timestamp(py(ctx["barTime"]))
        for sym, row in ind.items():
            seen.append((bar_time, py(sym), py(row["ma3"]), py(msg[py(sym)]["close"])))

    callbacks = {"initialize": initialize, "onBar": on_bar}
    if mode == 1:
        callbacks["onSnapshot"] = lambda ctx, msg, ind: None
    run = Run(callbacks, callbackForSnapshot=m.Int(mode))
    columns = run.call("genIndicatorColumns", "snapshot_kline").to_pandas()
    assert list(columns.columns) == ["symbol", "ma3"]
    real_time = run.call("genIndicatorColumns", "snapshot_kline")
    run.call("setRealTimeOutputTable", {"snapshot_ohlc": real_time})
    run.feed(to_table(frame.iloc[:60]))
    run.feed(to_table(frame.iloc[60:]))
    BT["appendEndMarker"](run.engine)
    got = pd.DataFrame(seen, columns=["barTime", "symbol", "ma3", "close"])
    want = oracle_bars(frame)
    want["ma3"] = want.groupby("symbol")["close"].transform(lambda x: x.rolling(3).mean())
    merged = got.merge(want, on=["barTime", "symbol"], suffixes=("", "_want"), validate="one_to_one")
    assert len(merged) == len(want) == len(got)
    assert merged["close"].tolist() == pytest.approx(merged["close_want"].tolist(), rel=1e-12)
    np.testing.assert_allclose(merged["ma3"].astype(float), merged["ma3_want"], rtol=1e-12)
    assert len(real_time.to_pandas()) == len(got)
    run.drop()


@pytest.mark.parametrize("over, kind, message", [
    (dict(callbackForSnapshot=None, frequency=None), "snapshot_kline",
     "[PLUGIN::BACKTEST] Only support to subscribe snapshot_kline(snapshot_ohlc) in snapshot data type when callback "
     "for snapshot is 1 or 2."),
    ({}, "kline", "[PLUGIN::BACKTEST] Only support to subscribe kline(ohlc) in bar data type."),
])
def test_indicator_kinds_refused_for_snapshot_data(over, kind, message):
    errors = []
    ma3 = m.Session().exec("<mavg(lastPrice, 3)>")

    def initialize(ctx):
        try:
            BT["subscribeIndicator"](ctx["engine"], kind, {"ma3": ma3})
        except RuntimeError as e:
            errors.append(str(e))

    callbacks = {"initialize": initialize, "onBar": lambda ctx, msg, ind: None,
                 "onSnapshot": lambda ctx, msg, ind: None}
    run = Run(callbacks, **over)
    table = to_table(small_frame([(A, "09:30:03", 10.0)]))
    if "callbackForSnapshot" in over:  # no bars: the snapshot columns alone
        table = m.Table.from_pandas(table.to_pandas().drop(columns=BAR_FIELDS),
                                    types={k: v for k, v in SNAP_TYPES.items() if k not in BAR_FIELDS})
    run.feed(table)
    assert errors and errors[-1] == message
    run.drop()


def test_table_messages_carry_the_bars_and_their_indicator_rows():
    ma2 = m.Session().exec("<mavg(close, 2)>")
    seen = []

    def on_bar(ctx, msg, ind):
        bars, rows = msg.to_pandas(), ind.to_pandas()
        seen.append((bars["symbol"].tolist(), bars["close"].tolist(), rows["symbol"].tolist(), rows["ma2"].tolist()))

    init = m.FunctionDef(lambda ctx: BT["subscribeIndicator"](ctx["engine"], "snapshot_kline", {"ma2": ma2}))
    one, two = m.FunctionDef(lambda ctx: None), m.FunctionDef(lambda ctx, x: None)
    engine = BT["createBacktestEngine"](next(Run.names), config(callbackForSnapshot=m.Int(2), msgAsTable=True), None,
                                        init, one, m.FunctionDef(on_bar), None, two, two, one, one)
    frame = small_frame([(A, "09:30:03", 10.0), (B, "09:30:04", 20.0), (A, "09:31:02", 11.0), (B, "09:31:03", 21.0),
                         (B, "09:31:30", 22.0)])
    BT["appendQuotationMsg"](engine, to_table(frame.iloc[:3]))   # A's second bar is carried
    BT["appendQuotationMsg"](engine, to_table(frame.iloc[3:]))
    BT["appendEndMarker"](engine)
    assert seen[0][:3] == ([A, B], [10.0, 20.0], [A, B]) and all(np.isnan(seen[0][3]))
    assert seen[1] == ([A, B], [11.0, 22.0], [A, B], [10.5, 21.0])
    BT["dropBacktestEngine"](engine)
