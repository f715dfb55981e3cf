"""Keyed stream tables (a key's first row, or its newer rows only, enter the stream) and replay of tables and data
sources into tables in time order, checked against pandas."""
import threading
import time

import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m


@pytest.fixture(scope="module")
def s():
    m.pn_init([])
    return m.Session()


def batches(seed, n=600, size=37):
    rng = np.random.default_rng(seed)
    df = pd.DataFrame({
        "sym": rng.choice(["a", "bb", "c", "dd", "e", "f"], n),
        "id": rng.integers(-3, 4, n).astype(np.int64),
        "time": pd.to_datetime(rng.integers(0, 80, n), unit="s").astype("datetime64[ms]"),
        "price": rng.normal(0, 1e9, n),
    })
    df.loc[rng.random(n) < 0.1, "time"] = pd.NaT
    df.loc[rng.random(n) < 0.2, "price"] = np.nan
    return df, [df.iloc[i:i + size].reset_index(drop=True) for i in range(0, n, size)]


SCHEMA = "table(100:0, `sym`id`time`price, [SYMBOL, LONG, TIMESTAMP, DOUBLE])"


def latest_oracle(df, keys, time_col):
    newest, kept = {}, []
    for i, row in enumerate(df.itertuples(index=False)):
        key = tuple(getattr(row, k) for k in keys)
        t = getattr(row, time_col)
        if key not in newest:
            newest[key] = t
            kept.append(i)
        elif not pd.isna(t) and (pd.isna(newest[key]) or t > newest[key]):
            newest[key] = t
            kept.append(i)
    return df.iloc[kept].reset_index(drop=True)


def same(got, want):
    got = got.reset_index(drop=True)
    assert list(got.columns) == list(want.columns) and len(got) == len(want)
    assert list(got["sym"]) == list(want["sym"]) and list(got["id"]) == list(want["id"])
    assert got["time"].astype("datetime64[ns]").equals(want["time"].astype("datetime64[ns]"))
    np.testing.assert_array_equal(got["price"].to_numpy(float), want["price"].to_numpy(float))


@pytest.mark.parametrize("create, keys, latest", [
    (f"keyedStreamTable(`sym, {SCHEMA})", ["sym"], False),
    (f"keyedStreamTable(`sym`id, {SCHEMA})", ["sym", "id"], False),
    ("keyedStreamTable(`id, 100:0, `sym`id`time`price, [SYMBOL, LONG, TIMESTAMP, DOUBLE])", ["id"], False),
    (f"latestKeyedStreamTable(`sym, `time, {SCHEMA})", ["sym"], True),
    (f"latestKeyedStreamTable(`sym`id, `time, {SCHEMA})", ["sym", "id"], True),
])
def test_keyed_stream_tables_against_pandas(s, create, keys, latest):
    df, parts = batches(seed=len(keys) + 10 * latest)
    st = s.exec(create)
    assert isinstance(st, m.StreamTable)
    for part in parts:
        m._tableInsert(st, part)
    want = latest_oracle(df, keys, "time") if latest else df.drop_duplicates(keys, keep="first")
    same(st.to_pandas(), want.reset_index(drop=True))
    assert st.info.total_rows == len(want)


def test_rows_given_at_creation_pass_the_key_test(s):
    df, _ = batches(seed=3, n=200)
    st = s.exec("keyedStreamTable(`sym, t)", {"t": m.Table.from_pandas(df, types={"sym": "SYMBOL"})})
    same(st.to_pandas(), df.drop_duplicates(["sym"]).reset_index(drop=True))
    # tableUpsert on a keyed stream table appends new keys only: published rows never change.
    n = s.exec("tableUpsert(st, t)", {"st": st, "t": m.Table.from_pandas(df.iloc[:3], types={"sym": "SYMBOL"})})
    assert len(st) == df["sym"].nunique()


def test_two_threads_bringing_the_same_keys_append_each_once(s):
    st = s.exec("keyedStreamTable(`k, table(10:0, `k`src, [LONG, INT]))")
    st.share("keyed_two_writers")
    got = []
    topic = st.subscribe("keys", lambda msg: got.extend(msg[0].to_list())).offset(0).submit()

    def writer(src):
        for start in range(0, 20000, 500):
            k = np.arange(start, start + 500, dtype=np.int64)
            m._tableInsert(st, pd.DataFrame({"k": k, "src": np.full(500, src, dtype=np.int32)}))

    threads = [threading.Thread(target=writer, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    keys = st.to_pandas()["k"].to_numpy()
    assert len(keys) == 20000 and len(np.unique(keys)) == 20000
    deadline = time.time() + 30
    while len(got) < 20000 and time.time() < deadline:
        time.sleep(0.01)
    assert sorted(got) == list(range(20000)) and got == list(keys)
    topic.unsubscribe()


@pytest.mark.parametrize("script, words", [
    ("keyedStreamTable(`nope, table(1:0, `a, [INT]))", "The key column \"nope\" does not exist."),
    ("keyedStreamTable(`a`a, table(1:0, `a, [INT]))", "is given twice"),
    ("latestKeyedStreamTable(`a, `b, table(1:0, `a`b, [INT, STRING]))", "must be temporal or integral"),
    ("latestKeyedStreamTable(`a, `a, table(1:0, `a, [INT]))", "can't be a key column"),
    ("keyedStreamTable(`a, 1:0, `a)", "Expect a table, or capacity:size, column names and types."),
])
def test_keyed_stream_table_refusals(s, script, words):
    with pytest.raises(Exception, match=words.replace("(", r"\(").replace(")", r"\)")):
        s.exec(script)


# ---- replay ----

def ticks(seed, n, sorted_=False, start="2024-01-02 09:30", span_ms=3_600_000):
    rng = np.random.default_rng(seed)
    offsets = rng.integers(0, span_ms, n)
    if sorted_:
        offsets = np.sort(offsets)
    ts = (pd.Timestamp(start) + pd.to_timedelta(offsets, unit="ms")).astype("datetime64[ms]")
    return pd.DataFrame({"ts": ts, "sym": rng.choice(["x", "y", "z"], n), "v": rng.normal(0, 1e12, n),
                         "q": rng.integers(-50, 50, n).astype(np.int64)})


TYPES = {"ts": "TIMESTAMP", "sym": "SYMBOL", "v": "DOUBLE", "q": "LONG"}


def table(df, types=TYPES):
    return m.Table.from_pandas(df, types=types)


def empty_stream(s):
    return s.exec("streamTable(100:0, `ts`sym`v`q, [TIMESTAMP, SYMBOL, DOUBLE, LONG])")


def frames_equal(got, want):
    got, want = got.reset_index(drop=True), want.reset_index(drop=True)
    assert len(got) == len(want)
    assert (got["ts"].astype("datetime64[ns]") == want["ts"].astype("datetime64[ns]")).all()
    assert list(got["sym"]) == list(want["sym"]) and list(got["q"]) == list(want["q"])
    np.testing.assert_array_equal(got["v"].to_numpy(), want["v"].to_numpy())


@pytest.mark.parametrize("rate, absolute, span_ms", [(None, None, 3_600_000), (40000, True, 3_600_000),
                                                    (4.0, False, 400)])
def test_one_table_replays_in_time_order(s, rate, absolute, span_ms):
    df = ticks(1, 3000, span_ms=span_ms)
    out = empty_stream(s)
    started = time.perf_counter()
    m._replay(table(df), out, "ts", None, rate, absolute)
    took = time.perf_counter() - started
    frames_equal(out.to_pandas(), df.sort_values("ts", kind="stable"))
    # Pacing holds the replay back at least this long: rows per second, or the data's own time sped up.
    if rate is not None:
        least = (len(df) - 1) / rate if absolute else (df["ts"].max() - df["ts"].min()).total_seconds() / rate
        assert took >= 0.9 * least


def test_several_tables_merge_into_one_by_time(s):
    parts = [ticks(seed, n) for seed, n in ((2, 1500), (3, 10), (4, 900))]
    # Equal times across inputs: the earlier input goes first.
    parts[1]["ts"] = parts[0]["ts"].iloc[:10].to_numpy()
    out = empty_stream(s)
    m._replay([table(p) for p in parts], out, "ts")
    want = pd.concat([p.assign(src=i) for i, p in enumerate(parts)]).sort_values(["ts", "src"], kind="stable")
    frames_equal(out.to_pandas(), want.drop(columns="src"))


def test_each_table_to_its_own_output_with_date_and_time_columns(s):
    def split(df):
        return pd.DataFrame({"d": df["ts"].dt.normalize().astype("datetime64[s]").dt.date, "t": df["ts"].dt.time,
                             "k": np.arange(len(df), dtype=np.int64)})

    a = ticks(5, 700)
    b = ticks(6, 500, start="2024-01-01 23:30")   # over midnight: the date decides
    ins = [m.Table.from_pandas(split(x), types={"d": "DATE", "t": "TIME", "k": "LONG"}) for x in (a, b)]
    outs = [s.exec("streamTable(10:0, `d`t`k, [DATE, TIME, LONG])") for _ in range(2)]
    m._replay(ins, outs, "d", "t")
    for x, out in zip((a, b), outs):
        want = x.assign(k=np.arange(len(x))).sort_values("ts", kind="stable")["k"].to_list()
        assert out.to_pandas()["k"].to_list() == want


def test_replay_of_data_sources_cut_by_time(s):
    df = ticks(7, 5000, sorted_=True)
    t = table(df)
    bounds = "[2024.01.02T09:40:00.000, 2024.01.02T10:00:00.000, 2024.01.02T10:10:00.000]"
    ds = s.exec(f"replayDS(<select * from t where q > -40>, `ts, NULL, {bounds})", {"t": t})
    assert len(ds) == 4                        # below, two between, from the last on: no row is lost
    out = empty_stream(s)
    s.exec("replay(ds, out, `ts)", {"ds": ds, "out": out})
    frames_equal(out.to_pandas(), df[df["q"] > -40])
    # Several inputs of data sources merge as tables do.
    other = ticks(8, 800, sorted_=True)
    out2 = empty_stream(s)
    s.exec("replay([replayDS(<select * from t>, `ts), o], out, `ts)", {"t": t, "o": table(other), "out": out2})
    want = pd.concat([df.assign(src=0), other.assign(src=1)]).sort_values(["ts", "src"], kind="stable")
    frames_equal(out2.to_pandas(), want.drop(columns="src"))


def test_replay_feeds_engines(s):
    df = ticks(9, 1000, sorted_=True)
    out = s.exec("table(10:0, `sym`s, [SYMBOL, DOUBLE])")
    s.exec("createReactiveStateEngine('replay_rse', <cumsum(v)>, DUMMY, OUT, `sym)",
           {"DUMMY": table(df.iloc[:0]), "OUT": out})
    try:
        s.exec("replay(t, getStreamEngine('replay_rse'), `ts)", {"t": table(df)})
        want = df.groupby("sym")["v"].cumsum()
        np.testing.assert_allclose(out.to_pandas()["s"], want, rtol=1e-9)
    finally:
        s.exec("dropStreamEngine('replay_rse')")


@pytest.mark.parametrize("script, words", [
    ("replay([a, a], [o, o, o], `ts)", "Give one output table, or one per input table (2)."),
    ("replay([a, a], o)", "Several inputs are merged by time: give dateColumn or timeColumn."),
    ("replay(a, o, `ts, NULL, -1)", "replayRate must be a positive number."),
    ("replay(a, o, NULL, NULL, 10, false)", "A rate relative to the data's time needs dateColumn or timeColumn."),
    ("replay(a, o, `nope)", "The time column nope is not a column of an input."),
    ("replay(a, o, `sym)", "The time column sym must be temporal or integral."),
    ("replay(1, o)", "An input must be a table, a data source or a tuple of them."),
    ("replay(a, 1)", "outputTables must be a table or a tuple of tables."),
])
def test_replay_refusals(s, script, words):
    a = table(ticks(10, 5))
    with pytest.raises(Exception) as e:
        s.exec(script, {"a": a, "o": empty_stream(s)})
    assert words in str(e.value)


def test_a_paced_replay_lets_python_run_while_it_waits(s):
    df = ticks(11, 500, sorted_=True)
    st = empty_stream(s)
    st.share("replay_paced_out")
    got = threading.Event()
    topic = st.subscribe("paced", lambda msg: got.set()).submit()
    s.exec("createStreamBroadcastEngine('replay_paced', D, [O])", {"D": table(df.iloc[:0]), "O": st})
    errors = []

    def run():
        try:
            m.Session().exec("replay(t, getStreamEngine('replay_paced'), `ts, NULL, 50)", {"t": table(df)})
        except Exception as e:
            errors.append(str(e))

    replaying = threading.Thread(target=run)
    replaying.start()
    try:
        assert got.wait(30)
        # The handler ran, and this thread runs, while the replay still paces its ten seconds of rows.
        assert replaying.is_alive()
    finally:
        s.exec("dropStreamEngine('replay_paced')")
        replaying.join(30)
        topic.unsubscribe()
    assert not replaying.is_alive() and len(errors) == 1 and "dropped" in errors[0]
    assert 0 < len(st) < len(df)
