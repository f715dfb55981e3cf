"""Stream engines created from Python: results as rows arrive, against the engine's own queries and pandas."""
import itertools
import re

import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m
from stream_engine_helpers import INPUT, ctx, dropped, empty, ticks  # noqa: F401 (fixtures)

_names = (f"se_py_{i}" for i in itertools.count())


@pytest.fixture
def session(ctx):
    return m.Session()


def reactive(ctx, dropped, metrics, out_types, key="sym", extra=()):
    name = next(_names)
    dropped.append(name)
    out = empty({"sym": "SYMBOL"} | out_types)
    engine = m._create_engine(m.EngineType.ReactiveStateEngine, name, [ctx.parse(x) for x in metrics], empty(INPUT),
                              out, key, *extra)
    return engine, out


def context_by(session, frame, metrics, where=""):
    """The query's rows back in input order."""
    cols = ", ".join(f"{x} as c{i}" for i, x in enumerate(metrics))
    script = f"select sym, id as rowId, {cols} from t {where} context by sym"
    got = session.exec(script, {"t": frame}).to_pandas()
    got = got.sort_values("rowId", kind="stable").drop(columns="rowId").reset_index(drop=True)
    got.columns = ["sym"] + [f"m{i}" for i in range(len(metrics))]
    return got


def exact_moving_std(frame, window, var=False):
    """Sample deviation (or variance) of each key's last `window` rows, in extended precision."""
    out = np.full(len(frame), np.nan)
    price = frame["price"].to_numpy()
    for idx in frame.groupby("sym").indices.values():
        p = price[idx].astype(np.longdouble)
        for j in range(window - 1, len(idx)):
            w = p[j - window + 1:j + 1]
            w = w[~np.isnan(w)]
            if len(w) >= 2:
                out[idx[j]] = float(np.var(w, ddof=1) if var else np.std(w, ddof=1))
    return out


def assert_same(got, want, exact=()):
    """Same rows in the same order, the same nulls; exact, or within 1e-9 relative."""
    assert len(got) == len(want)
    assert list(got["sym"]) == list(want["sym"])
    for col in want.columns[1:]:
        a, b = got[col].to_numpy(dtype=float), want[col].to_numpy(dtype=float)
        assert np.array_equal(np.isnan(a), np.isnan(b)), col
        ok = ~np.isnan(a)
        if col in exact:
            assert np.array_equal(a[ok], b[ok]), col
        else:
            np.testing.assert_allclose(a[ok], b[ok], rtol=1e-9, atol=1e-12, err_msg=col)


DONE_WHEN = ["id", "mavg(price, 5)", "ema(price, 5)", "prev(price)", "cumsum(qty)", "mmax(price, 3)",
             "mstd(price, 4)", "price / prev(price) - 1"]


def test_reactive_state_engine_matches_context_by_frame_by_frame(ctx, session, dropped):
    types = {"id": "LONG", "m1": "DOUBLE", "m2": "DOUBLE", "m3": "DOUBLE", "m4": "LONG", "m5": "DOUBLE",
             "m6": "DOUBLE", "m7": "DOUBLE"}
    name = next(_names)
    dropped.append(name)
    out = empty({"sym": "SYMBOL"} | types)
    engine = m._create_engine(m.EngineType.ReactiveStateEngine, name,
                              [ctx.col("id")] + [ctx.parse(x) for x in DONE_WHEN[1:]], empty(INPUT), out, "sym")
    assert isinstance(engine, m.ReactiveStateEngine) and isinstance(engine, m.Table)
    assert str(engine) == f"ReactiveStateEngine(name={name})"
    assert engine.engine_type == m.ReactiveStateEngine.engine_type == m.EngineType.ReactiveStateEngine
    data = ticks(20000, 20, seed=7, null_every=50)
    for start in range(0, 20000, 1000):
        m._tableInsert(engine, data.iloc[start:start + 1000].reset_index(drop=True))
        assert len(out.to_pandas()) == start + 1000   # synchronous: rows are there when the append returns
    got = out.to_pandas()
    want = context_by(session, data, DONE_WHEN)
    want.columns = got.columns
    # the moving deviation is also held to an extended-precision oracle
    assert_same(got, want, exact=("id", "m3", "m4", "m5"))
    np.testing.assert_allclose(got["m6"].to_numpy(dtype=float), exact_moving_std(data, 4), rtol=1e-9)
    stat = engine.stat
    assert list(stat) == ["user", "status", "last_err_msg", "num_groups", "num_rows", "num_metrics", "snapshot_dir",
                          "snapshot_interval", "snapshot_msg_id", "snapshot_timestamp", "memory_used"]
    assert (stat["num_groups"], stat["num_rows"], stat["num_metrics"]) == (20, 20000, 8)
    assert stat["memory_used"] > 0


@pytest.mark.parametrize("metrics", [
    ["msum(price, 4)", "mvar(price, 6)", "mcount(price, 3)", "mfirst(price, 3)", "mlast(price, 3)",
     "mmin(price, 4)", "mavg(price, 5, 2)"],
    ["cumavg(price)", "cummax(price)", "cummin(price)", "cumcount(price)", "cumprod(qty / 50.0)", "cumvar(price)",
     "cumstdp(price)"],
    ["deltas(qty)", "ratios(price)", "percentChange(price, 2)", "move(price, 3)", "prev(qty)", "mmax(qty, 4)",
     "cummin(qty)"],
    ["iif(price > prev(price), 1, -1)", "mavg(price, 5) - mavg(price, 20)", "mavg(price * 2, 3)",
     "ema(mavg(price, 3), 4)", "abs(deltas(price)) + 1"],
    # no incremental form: recomputed over each key's recent rows
    ["msum2(price, 4)", "mcorr(price, qty, 5)", "cumsum2(price)", "mmed(price, 3)"],
], ids=["moving", "cumulative", "lags", "composed", "recomputed"])
def test_reactive_metrics_equal_context_by(ctx, session, dropped, metrics):
    engine, out = reactive(ctx, dropped, metrics, {f"m{i}": "DOUBLE" for i in range(len(metrics))})
    data = ticks(3000, 7, seed=len(metrics), null_every=20)
    for start in range(0, 3000, 250):
        m._tableInsert(engine, data.iloc[start:start + 250].reset_index(drop=True))
    assert_same(out.to_pandas(), context_by(session, data, metrics))


@pytest.mark.parametrize("metrics", [
    ["ffill(price)", "cumrank(price)", "cumpercentile(price, 50)", "rowNo(price)", "segment(qty)",
     "valueChanged(qty)"],
    ["mrank(price, true, 4)", "mimax(price, 4)", "miminLast(price, 4)", "mmad(price, 4)", "mfirstNot(price, 3)",
     "milastNot(price, 3)"],
    ["topRange(price)", "lowRange(price)", "mTopRange(price, 5)", "sumbars(qty, 100)", "kama(price, 4)",
     "gema(price, 4, 0.5)"],
    ["tmove(id, price, 3)", "price - ffill(price)", "mavg(ffill(price), 3)", "prevState(qty)", "volumeBar(qty, 200)",
     "t3(price, 3)"],
    # lookups in constant vectors read one row at a time
    ["find(10 20 30 40 50, qty)", "asof(10 50 100, qty)", "iif(qty in 10 20 30, 1.0, 0.0)", "binsrch(10 50 100, qty)",
     "at(1.5 2.5 3.5, qty % 3) + price"],
], ids=["cumulative", "windows", "runs", "composed", "lookups"])
def test_reactive_series_functions_do_not_depend_on_the_batches(ctx, session, dropped, metrics):
    """Functions that read a key's earlier rows see them across batches of any size, single rows included."""
    engine, out = reactive(ctx, dropped, metrics, {f"m{i}": "DOUBLE" for i in range(len(metrics))})
    data = ticks(600, 5, seed=len(metrics[0]), null_every=8)
    start = 0
    for size in itertools.cycle([1, 2, 5, 13, 40]):
        if start >= len(data):
            break
        m._tableInsert(engine, data.iloc[start:start + size].reset_index(drop=True))
        start += size
    assert_same(out.to_pandas(), context_by(session, data, metrics))


@pytest.mark.parametrize("metric", ["ffill(price)", "cumlastNot(price)"])
def test_reactive_last_value_functions_keep_one_row_per_key(ctx, session, dropped, metric):
    """A value carried forward needs only the last one present: fed a row at a time, a key's state does not
    grow with its rows (it would make every row cost the key's whole history)."""
    engine, out = reactive(ctx, dropped, [metric], {"m0": "DOUBLE"})
    data = ticks(1200, 3, seed=5, null_every=4)
    used = []
    for start in range(len(data)):
        m._tableInsert(engine, data.iloc[start:start + 1].reset_index(drop=True))
        if start in (299, len(data) - 1):
            used.append(engine.stat["memory_used"])
    assert used[1] == used[0]
    assert_same(out.to_pandas(), context_by(session, data, [metric]))


def lagged(d, col):
    return d.groupby("sym")[col].shift()


# Of two values max and min are element-wise, a null side giving the other (numpy's fmax and fmin).
TWO_ARGUMENT_EXTREMES = [
    ("max(price, qty)", lambda d: np.fmax(d["price"], d["qty"])),
    ("min(price, qty)", lambda d: np.fmin(d["price"], d["qty"])),
    ("max(price, 100.0)", lambda d: np.fmax(d["price"], 100.0)),
    ("price.min(95)", lambda d: np.fmin(d["price"], 95)),
    ("max(price - qty, abs(price - prev(price)))",
     lambda d: np.fmax(d["price"] - d["qty"], (d["price"] - lagged(d, "price")).abs())),
    ("mavg(max(deltas(price), 0), 3)",
     lambda d: np.fmax(d["price"] - lagged(d, "price"), 0).groupby(d["sym"]).transform(lambda x: x.rolling(3).mean())),
]


@pytest.mark.parametrize("metric, oracle", TWO_ARGUMENT_EXTREMES, ids=[x for x, _ in TWO_ARGUMENT_EXTREMES])
def test_reactive_max_and_min_of_two_values_are_element_wise(ctx, session, dropped, metric, oracle):
    engine, out = reactive(ctx, dropped, [metric], {"m0": "DOUBLE"})
    data = ticks(400, 4, seed=9, null_every=6)
    start = 0
    for size in itertools.cycle([1, 7, 40]):
        if start >= len(data):
            break
        m._tableInsert(engine, data.iloc[start:start + size].reset_index(drop=True))
        start += size
    got = out.to_pandas()
    assert_same(got, pd.DataFrame({"sym": data["sym"], "m0": oracle(data).astype(float)}))
    assert_same(got, context_by(session, data, [metric]))


@pytest.mark.parametrize("metric, oracle", [
    ("max(id, 0)", lambda ids: np.maximum(ids, 0)),
    ("min(id, qty)", lambda ids: np.minimum(ids, np.arange(len(ids)) % 7)),
])
def test_reactive_max_and_min_of_long_values_stay_exact(ctx, dropped, metric, oracle):
    """Two integral values give the wider integral type: LONG ids above 2^53 keep their low bits."""
    engine, out = reactive(ctx, dropped, [metric], {"m0": "LONG"})
    ids = 2 ** 62 + 1 - np.arange(12, dtype=np.int64) * 3
    ids[5] = -(2 ** 53) - 1
    data = pd.DataFrame({"sym": ["a", "b", "c"] * 4, "id": ids, "price": 1.0,
                         "qty": (np.arange(12) % 7).astype(np.int32)})
    for start in (0, 1, 5):
        m._tableInsert(engine, data.iloc[start:{0: 1, 1: 5, 5: 12}[start]].reset_index(drop=True))
    assert out.to_pandas()["m0"].tolist() == oracle(ids).tolist()


def test_reactive_elementwise_concat_stays_a_metric(ctx, dropped):
    """concat of two columns reads one row at a time (only its one-vector form joins the whole series)."""
    engine, out = reactive(ctx, dropped, ["concat(string(sym), string(qty))"], {"m0": "STRING"})
    data = ticks(30, 3, seed=4)
    for start in range(0, 30, 7):
        m._tableInsert(engine, data.iloc[start:start + 7].reset_index(drop=True))
    assert out.to_pandas()["m0"].tolist() == [f"{k}{q}" for k, q in zip(data["sym"], data["qty"])]


def test_reactive_results_against_pandas_rolling_at_awkward_magnitudes(ctx, dropped):
    """Prices near 1e9 with unit noise: the moving variance must not cancel (held to an exact oracle)."""
    metrics = ["mavg(price, 20)", "mstd(price, 20)", "mvar(price, 7)", "mmax(price, 3)", "prev(price)",
               "cumsum(qty)"]
    engine, out = reactive(ctx, dropped, metrics, {f"m{i}": "DOUBLE" for i in range(len(metrics))})
    data = ticks(6000, 5, seed=3, base=1e9, spread=1.0)
    for start in range(0, 6000, 500):
        m._tableInsert(engine, data.iloc[start:start + 500].reset_index(drop=True))
    got = out.to_pandas()
    g = data.groupby("sym", sort=False)
    want = pd.DataFrame({
        "m0": g["price"].transform(lambda s: s.rolling(20).mean()),
        "m1": exact_moving_std(data, 20),
        "m2": exact_moving_std(data, 7, var=True),
        "m3": g["price"].transform(lambda s: s.rolling(3).max()),
        "m4": g["price"].shift(1),
        "m5": g["qty"].cumsum().astype(float),
    })
    for col, rtol in [("m0", 1e-12), ("m1", 1e-9), ("m2", 1e-9), ("m3", 0), ("m4", 0), ("m5", 0)]:
        a, b = got[col].to_numpy(dtype=float), want[col].to_numpy(dtype=float)
        assert np.array_equal(np.isnan(a), np.isnan(b)), col
        np.testing.assert_allclose(a[~np.isnan(a)], b[~np.isnan(b)], rtol=rtol, err_msg=col)


def test_reactive_filter_skips_rows_without_touching_state(ctx, session, dropped):
    metrics = ["prev(price)", "cumsum(qty)", "mavg(price, 3)"]
    engine, out = reactive(ctx, dropped, metrics, {"m0": "DOUBLE", "m1": "LONG", "m2": "DOUBLE"},
                           extra=(ctx.parse("qty > 30"),))
    data = ticks(2000, 4, seed=11)
    for start in range(0, 2000, 100):
        m._tableInsert(engine, data.iloc[start:start + 100].reset_index(drop=True))
    want = context_by(session, data, metrics, where="where qty > 30")
    assert_same(out.to_pandas(), want, exact=("m0", "m1"))


def test_reactive_engine_through_script_built_ins(ctx, session, dropped):
    """The backtest's road: nine positional arguments, appendMsg, dropStreamEngine."""
    name = next(_names)
    dropped.append(name)
    out = empty({"sym": "SYMBOL", "m0": "DOUBLE"})
    session.exec(
        f"e = createReactiveStateEngine('{name}', [sqlColAlias(<mavg(price, 2)>, 'm0')], dummy, out, 'sym', NULL, NULL, "
        "NULL, true)",
        {"dummy": empty(INPUT), "out": out})
    session.exec("appendMsg(e, t)", {"t": ticks(10, 2, seed=1)})
    assert len(out.to_pandas()) == 10
    assert session.exec(f"getStreamEngine('{name}')").stat["num_rows"] == 10
    stat = session.exec("getStreamEngineStat()")
    assert list(stat["ReactiveStreamEngine"].to_pandas().columns)[:2] == ["name", "user"]
    session.exec(f"dropStreamEngine('{name}')")
    with pytest.raises(RuntimeError, match=f"Can't find stream engine '{name}'."):
        session.exec(f"dropStreamEngine('{name}')")
    with pytest.raises(RuntimeError, match="dropped"):
        session.exec("appendMsg(e, t)", {"t": ticks(10, 2, seed=1)})


def test_statistics_follow_every_append_and_refusal(ctx, session, dropped):
    """Read between appends, the statistics count the rows taken so far, the groups seen, the last error."""
    name = next(_names)
    dropped.append(name)
    out = empty({"sym": "SYMBOL", "m0": "DOUBLE"})
    session.exec(f"e = createReactiveStateEngine('{name}', [<mavg(price, 2)>], dummy, out, 'sym')",
                 {"dummy": empty(INPUT), "out": out})

    def stat():
        table = session.exec("getStreamEngineStat()")["ReactiveStreamEngine"].to_pandas()
        row = table[table["name"] == name].iloc[0]
        return int(row["numRows"]), int(row["numGroups"]), row["lastErrMsg"]

    assert stat() == (0, 0, "")
    seen, total = set(), 0
    for rows, groups in ((10, 2), (6, 3), (1, 1)):
        batch = ticks(rows, groups, seed=rows)
        session.exec("appendMsg(e, t)", {"t": batch})
        seen |= set(batch["sym"])
        total += rows
        assert stat()[:2] == (total, len(seen))
    with pytest.raises(RuntimeError, match="doesn't match the 4 columns"):
        session.exec("appendMsg(e, table(1 as x))")
    taken, _, error = stat()
    assert taken == 17 and "doesn't match the 4 columns" in error


def test_columns_no_metric_reads_are_still_checked_and_cast(ctx, session, dropped):
    """A batch's columns that neither the key nor a metric reads: of another type they are cast as before
    (or refused when they can't be), and the metric's rows are the same."""
    name = next(_names)
    dropped.append(name)
    out = empty({"sym": "SYMBOL", "m0": "DOUBLE"})
    session.exec(f"e = createReactiveStateEngine('{name}', [<mavg(price, 2)>], dummy, out, 'sym')",
                 {"dummy": empty(INPUT), "out": out})
    data = ticks(40, 3, seed=9)
    batches = [(data.iloc[:10], {}), (data.iloc[10:25].assign(qty=data["qty"].iloc[10:25].astype(np.int64)), {}),
               (data.iloc[25:].assign(id=data["id"].iloc[25:].astype(float)), {})]
    for part, types in batches:
        session.exec("appendMsg(e, t)", {"t": m.Table.from_pandas(part, types=types)})
    for bad, types in (([[1.0]] * 4, {"qty": "DOUBLE[]"}), (["5d212a78-cc48-e3b1-4235-b4d91473ee87"] * 4, {"qty": "UUID"})):
        with pytest.raises(RuntimeError, match=r"Can't append a value of type .* to column qty of type INT\."):
            session.exec("appendMsg(e, t)", {"t": m.Table.from_pandas(data.iloc[:4].assign(qty=bad), types=types)})
    want = data.groupby("sym", sort=False)["price"].transform(lambda p: p.rolling(2).mean())
    got = out.to_pandas()
    assert got["sym"].tolist() == data["sym"].tolist()
    assert np.allclose(got["m0"].to_numpy(), want.to_numpy(), equal_nan=True)


@pytest.mark.parametrize("metric", ["sum(price)", "avg(price) - prev(price)", "next(price)", "mavg(price, qty)",
                                    "lfill(price)", "zscore(price)", "price - demean(price)", "isort(price)",
                                    "interpolate(price)", "hasNull(price)",
                                    # a column as a lookup table would be the rows sent together, of every key
                                    "find(price, price)", "binsrch(price, price)", "asof(price, qty)",
                                    "at(price, 0)", "price[0]", "price at 1", "slice(price, 0)", "qty in qty",
                                    "isIn(qty, qty)", "price + find(qty, 3)",
                                    # of one argument max and min aggregate; a trend is two series, not one column
                                    "max(price)", "price.min()", "max(price) - price", "linearTimeTrend(price, 3)",
                                    "linearTimeTrend(price, 3) + 1"])
def test_reactive_refuses_metrics_it_cannot_stream(ctx, dropped, metric):
    with pytest.raises(RuntimeError, match="Unsupported metric for the reactive state engine: "):
        reactive(ctx, dropped, [metric], {"m0": "DOUBLE"})


@pytest.mark.parametrize("args, error, message", [
    ((m.EngineType(6), object()), m.DataError,
     "Cannot convert <class 'object'> to Scalar as it is an unsupported python type."),
    ((m.EngineType.ReactiveStateEngine, object()), m.DataError,
     "Cannot convert <class 'object'> to Scalar as it is an unsupported python type."),
    ((m.EngineType(6), None, 1), m.ProgrammingError, "Unrecongnized engine type."),
], ids=["unknown type", "known type", "unknown type, arguments that convert"])
def test_create_engine_converts_its_arguments_before_it_names_the_creator(args, error, message):
    with pytest.raises(error, match="^" + re.escape(message) + "$"):
        m._create_engine(*args)


def test_engine_names_types_and_drop(ctx, session, dropped):
    engine, _ = reactive(ctx, dropped, ["prev(price)"], {"m0": "DOUBLE"})
    name = dropped[-1]
    with pytest.raises(RuntimeError, match=f"An engine named '{name}' already exists."):
        m._create_engine(m.EngineType.ReactiveStateEngine, name, ctx.parse("prev(price)"), empty(INPUT),
                         empty({"sym": "SYMBOL", "m0": "DOUBLE"}), "sym")
    with pytest.raises(m.ProgrammingError, match="Unrecongnized engine type."):
        m._create_engine(m.EngineType(6))
    with pytest.raises(RuntimeError, match="Undefined function 'createExtensionEngine'"):
        m._create_engine(m.EngineType.ExtensionEngine, "x")
    # a session function of the creator's name that makes no engine
    m._global_exec("def createStreamBroadcastEngine(a, b, c) { return 1 }", None)
    try:
        with pytest.raises(RuntimeError, match="Unsupported StreamEngine: 1"):
            m._create_engine(m.EngineType.StreamBroadcastEngine, "x", 1, 2)
    finally:
        m._global_exec("undef(`createStreamBroadcastEngine, DEF)", None)
    session.exec(f"dropStreamEngine('{name}')")
    with pytest.raises(m.ProgrammingError, match="Engine is invalid.|Engine has no stat."):
        engine.stat
    with pytest.raises(RuntimeError):
        m._tableInsert(engine, ticks(3, 1, seed=0))


@pytest.mark.parametrize("text, kind", [("StreamFilter", "StreamFilterEngine"),
                                        ("ReactiveStreamEngine", "ReactiveStateEngine"),
                                        ("ReactiveStateEngine", "ReactiveStateEngine"),
                                        ("StreamFilterEngine", "ExtensionEngine"), ("", "ExtensionEngine"),
                                        ("timeseriesengine", "ExtensionEngine")])
def test_engine_type_from_text(text, kind):
    assert m.EngineType.get_from_str(text) == getattr(m.EngineType, kind)


@pytest.mark.parametrize("x, step, want", [
    ("[0, 59, 60, 61, -1, NULL]", "60", [0, 0, 60, 60, -60, None]),
    ("[1.5, 2.5, -0.5]", "1.0", [1.0, 2.0, -1.0]),
    ("2024.03.01T09:30:59.999 2024.03.01T09:31:00.000", "1m", "[2024.03.01T09:30:00.000,2024.03.01T09:31:00.000]"),
    ("09:30:59 09:31:00", "60s", "[09:30:00,09:31:00]"),
])
def test_bar_is_the_bucket_start(session, x, step, want):
    got = session.exec(f"bar({x}, {step})")
    if isinstance(want, str):
        assert str(got) == want
    else:
        assert [None if v is None or (isinstance(v, float) and np.isnan(v)) else v for v in got.to_list()] == want


@pytest.mark.parametrize("script, words", [
    ("bar(1 2 3, 1m)", "a duration interval needs a temporal x"),
    ("bar(1 2 3, 0)", "interval must be a positive number"),
    ("createTimeSeriesEngine('tse_bad', 1M, 1M, <sum(qty)>, d, o, 'ts')", "fixed length"),
    ("createTimeSeriesEngine('tse_bad', 90s, 1m, <sum(qty)>, d, o, 'ts')", "multiple of step"),
])
def test_window_lengths_refused(session, script, words):
    with pytest.raises(RuntimeError, match=words):
        session.exec(script, {"d": empty(BAR_INPUT), "o": empty({"ts": "TIMESTAMP", "v": "LONG"})})


BAR_INPUT = {"sym": "SYMBOL", "ts": "TIMESTAMP", "price": "DOUBLE", "qty": "INT"}


def bars(n, symbols, seed, minutes=30):
    rng = np.random.default_rng(seed)
    start = np.datetime64("2024-03-01T09:30:00", "ms")
    offsets = np.sort(rng.integers(0, minutes * 60000, n))
    return pd.DataFrame({"sym": rng.choice([f"s{i}" for i in range(symbols)], n),
                         "ts": (start + offsets.astype("timedelta64[ms]")),
                         "price": np.round(100 + rng.standard_normal(n), 4),
                         "qty": rng.integers(1, 100, n).astype(np.int32)})


def test_time_series_engine_closed_windows_equal_minute_bars(ctx, session, dropped):
    name = next(_names)
    dropped.append(name)
    out = empty({"ts": "TIMESTAMP", "sym": "SYMBOL", "first": "DOUBLE", "high": "DOUBLE", "low": "DOUBLE",
                 "last": "DOUBLE", "vol": "LONG"})
    engine = m._create_engine(m.EngineType.TimeSeriesEngine, name, 60000, 60000,
                              [ctx.parse(x) for x in ["first(price)", "max(price)", "min(price)", "last(price)",
                                                      "sum(qty)"]], empty(BAR_INPUT), out, "ts", False, "sym")
    assert str(engine) == f"TimeSeriesEngine(name={name})" and isinstance(engine, m.TimeSeriesEngine)
    data = bars(5000, 6, seed=5)
    for start in range(0, 5000, 400):
        m._tableInsert(engine, data.iloc[start:start + 400].reset_index(drop=True))
    got = out.to_pandas().sort_values(["sym", "ts"]).reset_index(drop=True)
    # pandas: per (sym, minute) figures of the windows each key has closed
    d = data.assign(end=data["ts"].dt.floor("min") + pd.Timedelta(minutes=1))
    last_seen = d.groupby("sym")["ts"].max()
    d = d[d["end"] <= d["sym"].map(last_seen)]
    want = d.groupby(["sym", "end"], sort=True).agg(first=("price", "first"), high=("price", "max"),
                                                    low=("price", "min"), last=("price", "last"),
                                                    vol=("qty", "sum")).reset_index()
    assert list(got["sym"]) == list(want["sym"])
    assert (got["ts"].to_numpy() == want["end"].to_numpy()).all()
    for col in ["first", "high", "low", "last", "vol"]:
        assert (got[col].to_numpy() == want[col].to_numpy()).all(), col
    # the SQL equivalent of a bar
    sql = session.exec("select sum(qty) as vol from t group by sym, bar(ts, 60000)", {"t": data}).to_pandas()
    assert sql["vol"].sum() == data["qty"].sum()
    stat = engine.stat
    assert len(stat) == 16 and list(stat)[3:6] == ["window_time", "step", "use_system_time"]
    assert stat["use_system_time"] is False and stat["step"] == 60000 and stat["num_groups"] == 6
    # time going backwards within a key is refused and changes nothing
    before = len(out.to_pandas())
    back = data.iloc[[0]].reset_index(drop=True)
    back["sym"] = data["sym"].iloc[-1]
    with pytest.raises(RuntimeError, match="backwards"):
        m._tableInsert(engine, back)
    assert len(out.to_pandas()) == before and engine.stat["num_rows"] == 5000


def test_time_series_engine_sliding_windows_and_window_start(ctx, session, dropped):
    """windowSize three steps: each output covers the three minutes before its end (or is labelled by its start)."""
    name = next(_names)
    dropped.append(name)
    out = empty({"ts": "TIMESTAMP", "sym": "SYMBOL", "vol": "LONG"})
    # durations count the time column's units: 3m and 1m are 180000 and 60000 milliseconds
    engine = session.exec(f"createTimeSeriesEngine('{name}', 3m, 1m, <sum(qty)>, d, o, 'ts', false, 'sym', NULL, NULL, true)",
                          {"d": empty(BAR_INPUT), "o": out})
    assert isinstance(engine, m.TimeSeriesEngine) and engine.stat["step"] == 60000
    data = bars(800, 1, seed=2, minutes=10)
    m._tableInsert(engine, data)
    got = out.to_pandas()
    last = data["ts"].max()
    for _, row in got.iterrows():
        start = row["ts"]
        assert start + pd.Timedelta(minutes=3) <= last
        inside = data[(data["ts"] >= start) & (data["ts"] < start + pd.Timedelta(minutes=3))]
        assert row["vol"] == inside["qty"].sum()
    assert len(got) >= 7


def cross_sectional(ctx, dropped, pattern, interval=None, use_system_time=None, time_column=None):
    name = next(_names)
    dropped.append(name)
    out = empty({"ts": "TIMESTAMP", "avgPrice": "DOUBLE", "vol": "LONG"})
    engine = m._create_engine(m.EngineType.CrossSectionalEngine, name,
                              [ctx.parse("avg(price)"), ctx.parse("sum(qty)")], empty(BAR_INPUT), out, "sym",
                              pattern, interval, use_system_time, time_column)
    return engine, out


def test_cross_sectional_per_batch_is_avg_and_sum_over_latest_rows(ctx, dropped):
    engine, out = cross_sectional(ctx, dropped, "perBatch")
    data = bars(3000, 40, seed=9)
    for k, start in enumerate(range(0, 3000, 300)):
        m._tableInsert(engine, data.iloc[start:start + 300].reset_index(drop=True))
        latest = data.iloc[:start + 300].groupby("sym").last()
        row = out.to_pandas().iloc[-1]
        assert len(out.to_pandas()) == k + 1
        assert row["avgPrice"] == pytest.approx(latest["price"].mean(), rel=1e-12)
        assert row["vol"] == latest["qty"].sum()
    stat = engine.stat
    assert stat["triggering_pattern"] == "per_batch" and stat["num_rows"] == 3000 and len(stat) == 13


@pytest.mark.parametrize("pattern, interval, expected", [
    ("perRow", None, [(1, 10), (2, 30), (3, 60), (3, 70), (3, 80)]),
    # three keys updated at one time value trigger once; a later time closes the open one
    ("keyCount", 3, [("t1", 60), ("t2", 80)]),
    # a new 2-minute bucket triggers for the previous one, at its last row's time
    ("dataInterval", 120000, [("t1", 60)]),
])
def test_cross_sectional_triggers(ctx, dropped, pattern, interval, expected):
    engine, out = cross_sectional(ctx, dropped, pattern, interval, False, "ts")
    t1, t2 = pd.Timestamp("2024-03-01 09:30:00"), pd.Timestamp("2024-03-01 09:32:00")
    rows = pd.DataFrame({"sym": ["a", "b", "c", "a", "b"], "ts": [t1, t1, t1, t2, t2],
                         "price": [1.0, 2.0, 3.0, 4.0, 5.0], "qty": np.array([10, 20, 30, 20, 30], dtype=np.int32)})
    rows["ts"] = rows["ts"].astype("datetime64[ms]")
    m._tableInsert(engine, rows)
    if pattern == "keyCount":
        m._tableInsert(engine, pd.DataFrame({"sym": ["c"], "ts": pd.Series([pd.Timestamp("2024-03-01 09:33")]).astype("datetime64[ms]"),
                                             "price": [6.0], "qty": np.array([1], dtype=np.int32)}))
    got = out.to_pandas()
    if pattern == "perRow":
        assert list(zip(range(1, 6), got["vol"])) and list(got["vol"]) == [v for _, v in expected]
    else:
        times = {"t1": t1, "t2": t2}
        assert [(r.ts, r.vol) for r in got.itertuples()] == [(times[t], v) for t, v in expected]
    assert engine.stat["triggering_pattern"] == {"perRow": "per_row", "keyCount": "key_count",
                                                 "dataInterval": "data_interval"}[pattern]


def test_cross_sectional_interval_runs_on_a_timer(ctx, dropped):
    import time
    engine, out = cross_sectional(ctx, dropped, "interval", 50)
    m._tableInsert(engine, bars(10, 3, seed=1))
    deadline = time.monotonic() + 5
    while len(out.to_pandas()) == 0 and time.monotonic() < deadline:
        time.sleep(0.02)
    assert len(out.to_pandas()) == 1   # one trigger for the one update
    assert engine.stat["triggering_interval"] == 50


def test_broadcast_and_filter_engines(ctx, session, dropped):
    first, second = empty(BAR_INPUT), empty(BAR_INPUT)
    name = next(_names)
    dropped.append(name)
    broadcast = m._create_engine(m.EngineType.StreamBroadcastEngine, name, empty(BAR_INPUT), [first, second])
    data = bars(500, 4, seed=4)
    m._tableInsert(broadcast, data)
    for t in (first, second):
        pd.testing.assert_frame_equal(t.to_pandas(), data, check_dtype=False)
    assert len(broadcast.stat) == 13 and broadcast.stat["num_rows"] == 500

    high, small, seen = empty(BAR_INPUT), empty(BAR_INPUT), []
    name = next(_names)
    dropped.append(name)
    flt = m._create_engine(m.EngineType.StreamFilterEngine, name, empty(BAR_INPUT),
                           [{"condition": ctx.parse("price > 100"), "handler": high},
                            {"condition": ctx.parse("qty < 50 and sym == `s1"), "handler": small},
                            {"condition": None, "handler": broadcast}])
    assert isinstance(flt, m.StreamFilterEngine) and str(flt) == f"StreamFilterEngine(name={name})"
    for start in range(0, 500, 100):
        m._tableInsert(flt, data.iloc[start:start + 100].reset_index(drop=True))
    pd.testing.assert_frame_equal(high.to_pandas(), data[data.price > 100].reset_index(drop=True), check_dtype=False)
    pd.testing.assert_frame_equal(small.to_pandas(), data[(data.qty < 50) & (data.sym == "s1")].reset_index(drop=True),
                                  check_dtype=False)
    assert len(first.to_pandas()) == 1000   # routed on through the broadcast engine
    assert list(flt.stat) == ["user", "status", "last_err_msg", "num_rows", "filters"]
    assert flt.stat["num_rows"] == 500


@pytest.mark.parametrize("value, script, want", [
    (lambda t: [t, t], "size(x)", 2),
    (lambda t: (t,), "typestr(x[0])", "TABLE"),
    (lambda t: {"handler": t}, "size(x)", 1),
])
def test_containers_keep_empty_tables_as_elements(session, value, script, want):
    """An engine's empty output tables passed in a list or dictionary are not dropped."""
    got = session.exec(script, {"x": value(empty(INPUT))})
    assert got == want or str(got) == str(want)


def test_reactive_engine_fed_from_several_threads(ctx, session, dropped):
    """Appends from four threads serialise on the engine: each key's state follows the output's order."""
    import threading
    metrics = ["id", "mavg(price, 4)", "cumsum(qty)", "prev(price)"]
    engine, out = reactive(ctx, dropped, metrics, {"m0": "LONG", "m1": "DOUBLE", "m2": "LONG", "m3": "DOUBLE"})
    data = ticks(8000, 5, seed=21)
    chunks = [data.iloc[i:i + 100].reset_index(drop=True) for i in range(0, 8000, 100)]

    def feed(part):
        for c in part:
            m._tableInsert(engine, c)

    threads = [threading.Thread(target=feed, args=(chunks[k::4],)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    got = out.to_pandas()
    assert sorted(got["m0"]) == list(range(8000))
    replay = data.set_index("id").loc[got["m0"].to_numpy()].reset_index()   # input in the order it was applied
    replay["id"] = np.arange(8000)
    want = context_by(session, replay, ["id"] + metrics[1:])
    want["m0"] = got["m0"]
    assert_same(got, want, exact=("m0", "m2", "m3"))


@pytest.mark.parametrize("key, key_types", [
    ("qty", {"qty": "INT"}),
    (["sym", "qty"], {"sym": "SYMBOL", "qty": "INT"}),
])
def test_reactive_keys_of_other_kinds(ctx, session, dropped, key, key_types):
    name = next(_names)
    dropped.append(name)
    out = empty(key_types | {"m0": "DOUBLE", "m1": "LONG"})
    engine = m._create_engine(m.EngineType.ReactiveStateEngine, name, [ctx.parse("mavg(price, 3)"),
                              ctx.parse("cumcount(price)")], empty(INPUT), out, key)
    data = ticks(1000, 3, seed=8)
    data["qty"] = (data["qty"] % 4).astype(np.int32)
    for start in range(0, 1000, 125):
        m._tableInsert(engine, data.iloc[start:start + 125].reset_index(drop=True))
    keys = key if isinstance(key, list) else [key]
    by = ", ".join(keys)
    want = session.exec(f"select {by}, id as rowId, mavg(price, 3) as m0, cumcount(price) as m1 from t context by {by}",
                        {"t": data}).to_pandas().sort_values("rowId").drop(columns="rowId").reset_index(drop=True)
    got = out.to_pandas()
    assert (got[keys].to_numpy() == want[keys].to_numpy()).all()
    np.testing.assert_allclose(got["m0"].to_numpy(dtype=float), want["m0"].to_numpy(dtype=float), rtol=1e-12)
    assert (got["m1"].to_numpy() == want["m1"].to_numpy()).all()
    assert engine.stat["num_groups"] == len(data.groupby(keys))


def test_engines_chain_and_call_python_handlers(ctx, dropped):
    """A reactive engine feeds a filter engine, whose handler is a Python function."""
    seen = []
    name = next(_names)
    dropped.append(name)
    flt = m._create_engine(m.EngineType.StreamFilterEngine, name, empty({"sym": "SYMBOL", "m0": "DOUBLE"}),
                           {"condition": ctx.parse("m0 > 0"), "handler": m.FunctionDef(lambda t: seen.append(t.to_pandas()))})
    name2 = next(_names)
    dropped.append(name2)
    rse = m._create_engine(m.EngineType.ReactiveStateEngine, name2, ctx.parse("deltas(price)"), empty(INPUT), flt, "sym")
    data = ticks(300, 3, seed=2)
    m._tableInsert(rse, data)
    got = pd.concat(seen, ignore_index=True)
    d = data.groupby("sym")["price"].diff()
    assert len(got) == int((d > 0).sum()) and (got["m0"] > 0).all()


@pytest.mark.parametrize("metric, words", [("mavg(volume, 5)", "Invalid metric mavg(volume, 5)"),
                                           ("price + undefinedName", "Invalid metric price + undefinedName")])
def test_reactive_refuses_unknown_names_at_creation(ctx, dropped, metric, words):
    with pytest.raises(RuntimeError, match=words.replace("(", r"\(").replace(")", r"\)").replace("+", r"\+")):
        reactive(ctx, dropped, [metric], {"m0": "DOUBLE"})
    with pytest.raises(RuntimeError, match="Can't find stream engine"):
        m.Session().exec(f"getStreamEngine('{dropped[-1]}')")


@pytest.mark.parametrize("ending", ["m.pn_uninit()", "pass"])
def test_process_with_a_timer_engine_ends_cleanly(ending):
    """An interval engine's timer thread stops at pn_uninit and at interpreter exit."""
    import subprocess
    import sys
    script = f"""
import numpy as np, pandas as pd, time, _ziraduzuz as m
m.pn_init([])
ctx = m.MetaCodeContextImpl.create()
dummy = m.Table.from_pandas(pd.DataFrame({{"sym": pd.Series([], dtype=object), "price": np.array([], dtype=float)}}),
                            types={{"sym": "SYMBOL", "price": "DOUBLE"}})
out = m.Table.from_pandas(pd.DataFrame({{"ts": pd.Series([], dtype="datetime64[ms]"), "p": np.array([], dtype=float)}}),
                          types={{"ts": "TIMESTAMP", "p": "DOUBLE"}})
e = m._create_engine(m.EngineType.CrossSectionalEngine, "timer_exit", ctx.parse("avg(price)"), dummy, out, "sym",
                     "interval", 5)
for i in range(50):
    m._tableInsert(e, pd.DataFrame({{"sym": ["a", "b"], "price": [1.0 * i, 2.0]}}))
    time.sleep(0.002)
{ending}
print("done", flush=True)
"""
    r = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "done"


def test_reactive_state_over_text_columns(ctx, session, dropped):
    """Lags and window ends of a STRING column keep their text (recomputed over each key's recent rows)."""
    name = next(_names)
    dropped.append(name)
    out = empty({"sym": "SYMBOL", "m0": "STRING", "m1": "STRING"})
    engine = m._create_engine(m.EngineType.ReactiveStateEngine, name, [ctx.parse("prev(tag)"),
                              ctx.parse("mfirst(tag, 3)")], empty(INPUT | {"tag": "STRING"}), out, "sym")
    data = ticks(300, 4, seed=1)
    data["tag"] = [f"t{i}" for i in range(300)]
    for start in range(0, 300, 40):
        m._tableInsert(engine, data.iloc[start:start + 40].reset_index(drop=True))
    want = context_by(session, data, ["prev(tag)", "mfirst(tag, 3)"])
    got = out.to_pandas()
    for col in ("m0", "m1"):
        assert list(got[col].fillna("")) == list(want[col].fillna("")), col


def test_engine_type_members_pickle_and_convert():
    import pickle
    for member in m.EngineType.__members__.values():
        assert pickle.loads(pickle.dumps(member)) == member
    assert int(m.EngineType.StreamFilterEngine) == 4
    assert m.TimeSeriesEngine.engine_type == m.EngineType.TimeSeriesEngine
    with pytest.raises(TypeError):
        m.StreamEngine()


@pytest.mark.parametrize("base", ["StreamEngine", "StreamBroadcastEngine", "TimeSeriesEngine",
                                  "CrossSectionalEngine", "ReactiveStateEngine", "StreamFilterEngine"])
def test_engine_classes_can_be_derived_in_python_but_not_constructed(base):
    parent = getattr(m, base)

    class Mine(parent):
        def engineType(self):
            return m.EngineType.ExtensionEngine

        def stat(self):
            return {"mine": 1}

    assert issubclass(Mine, m.StreamEngine) and issubclass(Mine, m.Table)
    with pytest.raises(TypeError):
        Mine()
    with pytest.raises(TypeError):
        parent()


def test_reactive_engine_fed_through_a_subscription_gives_the_same_rows(ctx, dropped):
    import time
    metrics = ["id", "mavg(price, 5)", "ema(price, 5)", "prev(price)", "cumsum(qty)", "mmax(price, 3)",
               "mstd(price, 4)", "price / prev(price) - 1"]
    types = {"m0": "LONG", "m1": "DOUBLE", "m2": "DOUBLE", "m3": "DOUBLE", "m4": "LONG", "m5": "DOUBLE",
             "m6": "DOUBLE", "m7": "DOUBLE"}
    direct, direct_out = reactive(ctx, dropped, metrics, types)
    streamed, streamed_out = reactive(ctx, dropped, metrics, types)
    st = m.create_stream_table(INPUT, 0, 1000)
    st.share(f"{dropped[-1]}_src")
    topic = st.subscribe("rse", streamed).offset(0).msg_as_table(True).batch_size(1000).throttle(0.01).submit()
    try:
        data = ticks(20000, 20, seed=7, null_every=50)
        for start in range(0, 20000, 1000):
            part = data.iloc[start:start + 1000].reset_index(drop=True)
            m._tableInsert(direct, part)
            m._tableInsert(st, part)
        deadline = time.monotonic() + 30
        while len(streamed_out.to_pandas()) < 20000 and time.monotonic() < deadline:
            time.sleep(0.01)
        pd.testing.assert_frame_equal(streamed_out.to_pandas(), direct_out.to_pandas())
        assert topic.stat.processed_msg_count == 20000 and topic.stat.failed_msg_count == 0
    finally:
        topic.unsubscribe()


NO_DEADLOCK_SETUP = """
import threading, time, numpy as np, pandas as pd, _ziraduzuz as m
m.pn_init([])
ctx = m.MetaCodeContextImpl.create()
def empty(types):
    cols = {n: (pd.Series([], dtype=object) if t == "SYMBOL" else pd.Series([], dtype="datetime64[ms]")
                if t == "TIMESTAMP" else np.array([], dtype=float)) for n, t in types.items()}
    return m.Table.from_pandas(pd.DataFrame(cols), types=types)
calls = []
def slow(t):
    calls.append(len(t))
    time.sleep(0.002)   # holds the engine's lock while Python runs
flt = m._create_engine(m.EngineType.StreamFilterEngine, "slow_filter", empty({"ts": "TIMESTAMP", "p": "DOUBLE"}),
                       {"condition": None, "handler": m.FunctionDef(slow)})
"""


@pytest.mark.parametrize("body", [
    # statistics read on the main thread while another thread's append runs a Python handler
    """
def feed():
    for i in range(200):
        m._tableInsert(flt, pd.DataFrame({"ts": pd.Series([pd.Timestamp("2024-01-01")]).astype("datetime64[ms]"),
                                          "p": [1.0]}))
t = threading.Thread(target=feed)
t.start()
while t.is_alive():
    flt.stat
    m.Session().exec("getStreamEngineStat()")
t.join()
m.Session().exec("dropStreamEngine('slow_filter')")
""",
    # an interval engine's timer calls Python through the filter while pn_uninit drops everything
    """
dummy = empty({"sym": "SYMBOL", "price": "DOUBLE"})
cs = m._create_engine(m.EngineType.CrossSectionalEngine, "timer_to_python", ctx.parse("avg(price)"), dummy, flt,
                      "sym", "interval", 1)
for i in range(100):
    m._tableInsert(cs, pd.DataFrame({"sym": ["a", "b"], "price": [float(i), 2.0]}))
    time.sleep(0.001)
deadline = time.monotonic() + 20
while not calls and time.monotonic() < deadline:
    time.sleep(0.01)
assert calls
m.pn_uninit()
""",
    # dropping from inside the handler the engine is calling
    """
def dropper(t):
    m.Session().exec("dropStreamEngine('self_drop')")
e = m._create_engine(m.EngineType.StreamFilterEngine, "self_drop", empty({"ts": "TIMESTAMP", "p": "DOUBLE"}),
                     {"condition": None, "handler": m.FunctionDef(dropper)})
m._tableInsert(e, pd.DataFrame({"ts": pd.Series([pd.Timestamp("2024-01-01")]).astype("datetime64[ms]"), "p": [1.0]}))
try:
    m._tableInsert(e, pd.DataFrame({"ts": pd.Series([pd.Timestamp("2024-01-01")]).astype("datetime64[ms]"), "p": [1.0]}))
    raise SystemExit("a dropped engine took rows")
except RuntimeError:
    pass
""",
], ids=["stat-during-handler", "uninit-during-timer", "drop-from-handler"])
def test_engines_never_deadlock_with_python_handlers(body):
    import subprocess
    import sys
    r = subprocess.run([sys.executable, "-c", NO_DEADLOCK_SETUP + body + "\nprint('done', flush=True)\n"],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "done"


def test_recomputed_time_and_pair_windows_keep_bounded_history(ctx, session, dropped):
    """Time-based and two-series moving functions equal context by, and their kept history stops growing."""
    metrics = ["tmsum(ts, price, 2m)", "tmavg(ts, qty, 90s)", "mcorr(price, qty, 5)"]
    name = next(_names)
    dropped.append(name)
    out = empty({"sym": "SYMBOL"} | {f"m{i}": "DOUBLE" for i in range(3)})
    engine = m._create_engine(m.EngineType.ReactiveStateEngine, name, [ctx.parse(x) for x in metrics],
                              empty(BAR_INPUT), out, "sym")
    data = bars(6000, 3, seed=12, minutes=240)
    memory = []
    for start in range(0, 6000, 300):
        m._tableInsert(engine, data.iloc[start:start + 300].reset_index(drop=True))
        memory.append(engine.stat["memory_used"])
    cols = ", ".join(f"{x} as m{i}" for i, x in enumerate(metrics))
    want = session.exec(f"select sym, rowId, {cols} from t context by sym",
                        {"t": data.assign(rowId=np.arange(6000))}).to_pandas()
    want = want.sort_values("rowId").drop(columns="rowId").reset_index(drop=True)
    assert_same(out.to_pandas(), want)
    # whole histories would hold 8 bytes per row for each of the six series arguments
    assert max(memory) < 8 * 6000


def test_reactive_groups_follow_keys_whatever_order_batches_list_them(ctx, dropped):
    """Batches that repeat one key order, then reorder, drop, repeat and add keys: each row's state is its
    key's, as a pandas groupby over all the rows in order computes it."""
    engine, out = reactive(ctx, dropped, ["cumsum(qty)", "prev(price)"], {"m0": "LONG", "m1": "DOUBLE"})
    same = [f"s{i}" for i in range(6)]
    orders = [same, same, same, same[::-1], ["s2", "s4"], ["s1", "s1", "s3"], ["s9"] + same, same + same, same,
              ["s3"], same]
    rng = np.random.default_rng(5)
    batches = [pd.DataFrame({"sym": keys, "id": np.zeros(len(keys), np.int64), "price": rng.normal(100, 5, len(keys)),
                             "qty": rng.integers(1, 100, len(keys)).astype(np.int32)}) for keys in orders]
    for batch in batches:
        m._tableInsert(engine, batch)
    rows = pd.concat(batches, ignore_index=True)
    by = rows.groupby("sym", sort=False)
    want = pd.DataFrame({"sym": rows["sym"], "m0": by["qty"].cumsum().astype(float), "m1": by["price"].shift(1)})
    assert_same(out.to_pandas(), want, exact=("m0", "m1"))


# Keys of 0 to 41 bytes, neighbours differing in one byte at either end of each word of the text and
# across the 22 bytes a text holds in itself; the empty key is the null one.
TEXT_KEYS = ["", "a", "b", "abcdefg", "abcdefh", "abcdefgh", "bbcdefgh", "abcdefgh1", "abcdefghijklmnop",
             "abcdefghijklmnoq", "x" * 21 + "y", "x" * 22, "x" * 23, "x" * 40 + "1", "x" * 40 + "2"]


@pytest.mark.parametrize("key_type, one_table", [("STRING", False), ("SYMBOL", False), ("SYMBOL", True)],
                         ids=["STRING", "SYMBOL tables", "SYMBOL windows of one table"])
def test_reactive_text_keys_keep_their_groups_whatever_batches_list_them(ctx, session, dropped, key_type, one_table):
    """Batches that mostly repeat the last batch's keys in its order, then reorder, drop, repeat and add keys
    (a key's first row late in the run): each row's state is its key's, as pandas computes it over all rows
    in order. The batches are tables of their own, or windows of one table (SYMBOL codes of one base)."""
    rng = np.random.default_rng(11)
    orders, last = [], TEXT_KEYS[:9]
    for i in range(60):
        roll = rng.random()
        if roll < 0.5:
            keys = last
        elif roll < 0.7:
            keys = list(rng.permutation(last))
        elif roll < 0.85:
            keys = list(rng.choice(TEXT_KEYS[: 9 + i // 6], size=int(rng.integers(1, 12))))
        else:
            keys = last + [last[0]]
        orders.append(keys)
        last = list(dict.fromkeys(keys))
    rows = pd.DataFrame({"sym": [k for keys in orders for k in keys]})
    rows["price"] = rng.normal(100, 5, len(rows))
    rows["qty"] = rng.integers(1, 100, len(rows)).astype(np.int32)
    name = next(_names)
    dropped.append(name)
    layout = {"sym": key_type, "price": "DOUBLE", "qty": "INT"}
    out = empty({"sym": key_type, "m0": "LONG", "m1": "DOUBLE", "m2": "DOUBLE"})
    engine = m._create_engine(m.EngineType.ReactiveStateEngine, name,
                              [ctx.parse(x) for x in ("cumsum(qty)", "prev(price)", "mavg(price, 3)")],
                              empty(layout), out, "sym")
    cuts = np.cumsum([0] + [len(keys) for keys in orders])
    if one_table:
        session.exec("def feedWindows(e, t, cuts) { for (i in 0:(size(cuts) - 1)) tableInsert(e, t[cuts[i]:cuts[i + 1]]) }")
        session.call("feedWindows", engine, m.Table.from_pandas(rows, types=layout), m.Vector.from_numpy(cuts))
    else:
        for a, b in zip(cuts[:-1], cuts[1:]):
            m._tableInsert(engine, m.Table.from_pandas(rows.iloc[a:b].reset_index(drop=True), types=layout))
    by = rows.groupby("sym", sort=False)
    want = pd.DataFrame({"sym": rows["sym"], "m0": by["qty"].cumsum().astype(float), "m1": by["price"].shift(1),
                         "m2": by["price"].transform(lambda p: p.rolling(3).mean())})
    got = out.to_pandas()
    got["sym"] = got["sym"].fillna("")
    assert_same(got, want, exact=("m0", "m1"))
    assert engine.stat["num_groups"] == rows["sym"].nunique()


def test_results_handed_on_and_kept_downstream_keep_their_batch(ctx, dropped):
    """A reactive engine's results go to a filter engine whose Python handler keeps every table it is
    given: each kept table still shows its own batch's values after later batches were computed."""
    kept = []
    name = next(_names)
    dropped.append(name)
    flt = m._create_engine(m.EngineType.StreamFilterEngine, name,
                           empty({"sym": "SYMBOL", "m0": "DOUBLE", "m1": "DOUBLE"}),
                           {"condition": ctx.parse("m1 > 0"), "handler": m.FunctionDef(kept.append)})
    name2 = next(_names)
    dropped.append(name2)
    rse = m._create_engine(m.EngineType.ReactiveStateEngine, name2, [ctx.parse("mavg(price, 2)"),
                           ctx.parse("msum(price, 3)")], empty(INPUT), flt, "sym")
    data = ticks(400, 4, seed=12)
    for start in range(0, 400, 8):
        m._tableInsert(rse, data.iloc[start:start + 8].reset_index(drop=True))
    got = pd.concat([t.to_pandas() for t in kept], ignore_index=True)
    by = data.groupby("sym", sort=False)["price"]
    want = pd.DataFrame({"sym": data["sym"], "m0": by.transform(lambda p: p.rolling(2).mean()),
                         "m1": by.transform(lambda p: p.rolling(3).sum())}).dropna().reset_index(drop=True)
    assert_same(got, want)
