"""Stream engines created from Python: results as rows arrive, against the engine's own queries and pandas."""
import itertools

import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m

_names = (f"se_py_{i}" for i in itertools.count())
INPUT = {"sym": "SYMBOL", "id": "LONG", "price": "DOUBLE", "qty": "INT"}


@pytest.fixture(scope="module")
def ctx():
    m.pn_init([])
    return m.MetaCodeContextImpl.create()


@pytest.fixture
def session(ctx):
    return m.Session()


@pytest.fixture
def dropped():
    """Engine names to drop after the test."""
    names = []
    yield names
    s = m.Session()
    for n in names:
        try:
            s.exec(f"dropStreamEngine('{n}')")
        except Exception:
            pass


def empty(types):
    data = {}
    for name, kind in types.items():
        if kind in ("SYMBOL", "STRING"):
            data[name] = pd.Series([], dtype=object)
        elif kind == "TIMESTAMP":
            data[name] = pd.Series([], dtype="datetime64[ms]")
        elif kind == "INT":
            data[name] = np.array([], dtype=np.int32)
        elif kind == "LONG":
            data[name] = np.array([], dtype=np.int64)
        else:
            data[name] = np.array([], dtype=np.float64)
    return m.Table.from_pandas(pd.DataFrame(data), types=types)


def ticks(n, symbols, seed, null_every=0, base=100.0, spread=10.0):
    rng = np.random.default_rng(seed)
    price = base + rng.standard_normal(n) * spread
    if null_every:
        price[rng.integers(0, n, n // null_every)] = np.nan
    return pd.DataFrame({"sym": rng.choice([f"s{i:02d}" for i in range(symbols)], n), "id": np.arange(n, dtype=np.int64),
                         "price": price, "qty": rng.integers(1, 100, n).astype(np.int32)})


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


def assert_same(got, want, exact=(), loose=()):
    """Same rows in the same order, the same nulls; exact, or within 1e-9 relative (1e-7 for `loose`)."""
    assert len(got) == len(want)
    assert list(got["sym"]) == list(want["sym"])
    for col in want.columns[1:]:
        a, b = got[col].to_numpy(dtype=float), want[col].to_numpy(dtype=float)
        assert np.array_equal(np.isnan(a), np.isnan(b)), col
        ok = ~np.isnan(a)
        if col in exact:
            assert np.array_equal(a[ok], b[ok]), col
        else:
            np.testing.assert_allclose(a[ok], b[ok], rtol=1e-7 if col in loose else 1e-9, atol=1e-12, err_msg=col)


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
    # The moving deviation is held to an extended-precision oracle; the query's
    # own sums of squares may lose a few digits on small variances.
    assert_same(got, want, exact=("id", "m3", "m4", "m5"), loose=("m6",))
    np.testing.assert_allclose(got["m6"].to_numpy(dtype=float), exact_moving_std(data, 4), rtol=1e-9)
    stat = engine.stat
    assert list(stat) == ["user", "status", "last_err_msg", "num_groups", "num_rows", "num_metrics", "snapshot_dir",
                          "snapshot_interval", "snapshot_msg_id", "snapshot_timestamp", "memory_used"]
    assert (stat["num_groups"], stat["num_rows"], stat["num_metrics"]) == (20, 20000, 8)
    assert stat["memory_used"] > 0


@pytest.mark.parametrize("metrics", [
    ["msum(price, 4)", "mvar(price, 6)", "mcount(price, 3)", "mfirst(price, 3)", "mlast(price, 3)",
     "mmin(price, 4)", "mavg(price, 5, 2)"],
    ["cumavg(price)", "cummax(price)", "cummin(price)", "cumcount(price)", "cumprod(qty / 50.0)"],
    ["deltas(qty)", "ratios(price)", "percentChange(price, 2)", "move(price, 3)", "prev(qty)", "mmax(qty, 4)",
     "cummin(qty)"],
    ["iif(price > prev(price), 1, -1)", "mavg(price, 5) - mavg(price, 20)", "mavg(price * 2, 3)",
     "ema(mavg(price, 3), 4)", "abs(deltas(price)) + 1"],
    # no incremental form: recomputed over each key's recent rows
    ["msum2(price, 4)", "mcorr(price, qty, 5)", "cumstd(price)", "mmed(price, 3)"],
], ids=["moving", "cumulative", "lags", "composed", "recomputed"])
def test_reactive_metrics_equal_context_by(ctx, session, dropped, metrics):
    engine, out = reactive(ctx, dropped, metrics, {f"m{i}": "DOUBLE" for i in range(len(metrics))})
    data = ticks(3000, 7, seed=len(metrics), null_every=20)
    for start in range(0, 3000, 250):
        m._tableInsert(engine, data.iloc[start:start + 250].reset_index(drop=True))
    assert_same(out.to_pandas(), context_by(session, data, metrics), loose=("m1",) if "mvar" in metrics[1] else ())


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
        f"e = createReactiveStateEngine('{name}', [<mavg(price, 2)>], dummy, out, 'sym', NULL, NULL, NULL, true)",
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


@pytest.mark.parametrize("metric", ["sum(price)", "avg(price) - prev(price)", "next(price)", "mavg(price, qty)"])
def test_reactive_refuses_metrics_it_cannot_stream(ctx, dropped, metric):
    with pytest.raises(RuntimeError, match="Unsupported metric for the reactive state engine: "):
        reactive(ctx, dropped, [metric], {"m0": "DOUBLE"})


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
])
def test_bar_is_the_bucket_start(session, x, step, want):
    got = session.exec(f"bar({x}, {step})")
    assert [None if v is None or (isinstance(v, float) and np.isnan(v)) else v for v in got.to_list()] == want
