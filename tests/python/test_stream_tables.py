"""Stream tables: creation, configuration, appends and their properties."""
import threading
import time

import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


def string_table():
    return m.Table.from_pandas(pd.DataFrame({"s": pd.Series([], dtype=object), "v": pd.Series([], dtype="float64")}),
                               types={"s": "STRING", "v": "DOUBLE"})


def test_string_column_appends_grow_the_storage_geometrically():
    # 600 appends of 1,000 short rows: a column copied to an exact fit on each
    # append changes its allocation every time; geometric growth changes it a
    # few dozen times. (The pace itself is measured in bench/bench_streaming.py.)
    table = string_table()
    frame = pd.DataFrame({"s": ["text %d of a row" % (i % 50) for i in range(1000)], "v": np.arange(1000.0)})
    session = m.Session()
    sizes = []
    for _ in range(600):
        m._tableInsert(table, frame)
        sizes.append(int(session.call("constantDesc", table)["bytes"]))
    assert len(table) == 600000
    growths = sum(1 for a, b in zip(sizes, sizes[1:]) if b != a)
    assert 0 < growths <= 60
    assert table.to_pandas().equals(pd.concat([frame] * 600, ignore_index=True))


SCHEMA = {"sym": "SYMBOL", "ts": "TIMESTAMP", "price": "DOUBLE", "qty": "INT"}


def frame(n, start=0):
    return pd.DataFrame({"sym": ["S%d" % (i % 3) for i in range(start, start + n)],
                         "ts": pd.to_datetime(np.arange(start, start + n), unit="ms"),
                         "price": np.arange(start, start + n, dtype=float),
                         "qty": np.arange(start, start + n, dtype=np.int32)})


@pytest.fixture
def st():
    return m.create_stream_table(SCHEMA, 0, 1000)


def test_created_stream_tables_have_their_schema(st):
    assert isinstance(st, m.StreamTable) and isinstance(st, m.Table)
    assert len(st) == 0
    assert {k: str(v) for k, v in st.types.items()} == SCHEMA
    dec = m.create_stream_table({"d": ["DECIMAL64", 4]}, 0, 10)
    assert "DECIMAL64(4)" in str(dec.types["d"])
    sized = m.create_stream_table({"a": "INT"}, 3, 10)
    assert len(sized) == 3 and sized.to_pandas()["a"].isna().all()
    assert len(m.create_stream_table({}, 0, 0).types) == 0


def test_converted_and_script_stream_tables():
    c = m.convert_stream_table(pd.DataFrame({"a": [1, 2]}), {"a": "LONG"})
    assert isinstance(c, m.StreamTable) and len(c) == 2
    assert c.to_pandas()["a"].tolist() == [1, 2]
    s = m._global_exec("streamTable(100:2, `a`b, [INT, DOUBLE])")
    assert isinstance(s, m.StreamTable) and len(s) == 2
    copied = m._global_exec("t = table(1 2 3 as x); s = streamTable(t); append!(t, table(4 as x)); s")
    assert isinstance(copied, m.StreamTable) and copied.to_pandas()["x"].tolist() == [1, 2, 3]


@pytest.mark.parametrize("args,error", [
    (({"a": "INT"}, 0, 2 ** 31), m.ProgrammingError),
    (({"a": "INT"}, 2 ** 31, 0), m.ProgrammingError),
    (({"a": "INT"}, -1, 10), TypeError),
    (({"a": "INT"}, 0, -1), TypeError),
])
def test_create_refuses_sizes(args, error):
    with pytest.raises(error) as e:
        m.create_stream_table(*args)
    if error is m.ProgrammingError:
        assert str(e.value) == "The size and capacity of a stream table must be less than 2^31."


def test_create_refuses_keywords():
    with pytest.raises(TypeError):
        m.create_stream_table({"a": "INT"}, second=0, third=10)


@pytest.mark.parametrize("kwargs,error,message", [
    ({"flush_mode": "SYNC"}, "ProgrammingError", "The flush mode must be 'async' or 'sync'."),
    ({"flush_mode": ""}, "ProgrammingError", "The flush mode must be 'async' or 'sync'."),
    ({"cache_purge_time_column": "ts"}, "DataError",
     "cache_purge_time_column, cache_purge_interval, cache_retention_time must be specified at the same time."),
    ({"pre_cache": "x"}, "ProgrammingError", "pre_cache must be an int or None."),
    ({"pre_cache": 1.5}, "ProgrammingError", "pre_cache must be an int or None."),
])
def test_enable_persistence_refuses_bad_settings_before_the_engine(st, kwargs, error, message):
    with pytest.raises(getattr(m, error)) as e:
        st.enable_persistence(**kwargs)
    assert str(e.value) == message
    assert st.is_persisted is False


def test_enable_persistence_needs_a_shared_table(st):
    with pytest.raises(Exception, match="The table must be shared before enabling persistence."):
        st.enable_persistence()
    with pytest.raises(TypeError):
        st.enable_persistence(True)


def test_configuring_methods_chain(st):
    assert st.set_timestamp_column("ts") is st
    assert st.timestamp_column == "ts"
    assert st.filter_column is None
    assert st.set_filter_column("sym").filter_column == "sym"
    assert st.is_cache_purge is False
    assert st.enable_cache_purge(cache_size=5000) is st
    assert st.is_cache_purge and st.info.cache_size == 5000


@pytest.mark.parametrize("kwargs", [
    {},
    {"cache_purge_time_column": "ts"},
    {"cache_purge_time_column": "ts", "cache_purge_interval": m.Duration("1m") if hasattr(m, "Duration") else None},
])
def test_incomplete_cache_purge_is_refused_and_leaves_the_table(st, kwargs):
    with pytest.raises(Exception):
        st.enable_cache_purge(**kwargs)
    assert st.is_cache_purge is False
    assert st.info.cache_size == 0


def test_info_is_a_snapshot(st):
    m._tableInsert(st, frame(10))
    first = st.info
    second = st.info
    assert first is not second
    m._tableInsert(st, frame(5, 10))
    assert first.total_rows == 10 and st.info.total_rows == 15
    assert first.rows_in_memory == 10 and first.memory_used > 0
    assert first.cache_purge_time_column is None
    meta = st.persistence_meta
    assert (meta.asyn_write, meta.compress, meta.persistence_dir, meta.memory_offset) == (False, False, "", 0)


@pytest.mark.parametrize("form", ["method", "statement", "function"])
def test_every_share_form_marks_and_names_the_table(form):
    name = "shared_by_" + form
    if form == "method":
        t = m.create_stream_table({"a": "INT"}, 0, 10)
        t.share(name)
    elif form == "statement":
        t = m._global_exec(f"x_{form} = streamTable(10:0, `a, [INT]); share x_{form} as {name}; x_{form}")
    else:
        t = m._global_exec("streamTable(10:0, `a, [INT])")
        m._share(t, name)
    assert t.is_shared
    assert t.name == name
    m._global_exec(f"tableInsert({name}, 1 2 3)")
    assert len(t) == 3


def test_timestamp_column_is_filled_with_the_append_time(st):
    st.set_timestamp_column("ts")
    before = pd.Timestamp.now()
    m._tableInsert(st, frame(4))
    m._global_exec("t = streamTable(10:0, `a`ts, [INT, TIMESTAMP]); setStreamTableTimestamp(t, `ts); "
                   "tableInsert(t, 1 2); stamped_by_append = t")
    only = m._global_exec("stamped_by_append").to_pandas()
    ts = st.to_pandas()["ts"]
    assert (ts >= before.floor("s") - pd.Timedelta("1s")).all() and ts.nunique() == 1
    assert only["ts"].notna().all() and only["a"].tolist() == [1, 2]


def test_size_purge_keeps_at_most_the_cache_size_and_offsets_count_on(st):
    st.enable_cache_purge(cache_size=100)
    for i in range(10):
        m._tableInsert(st, frame(50, 50 * i))
    info = st.info
    assert info.total_rows == 500
    assert info.rows_in_memory <= 100
    kept = st.to_pandas()
    assert kept["qty"].tolist() == list(range(500 - len(kept), 500))


def test_time_purge_drops_old_rows():
    st = m.create_stream_table(SCHEMA, 0, 10)
    st.enable_cache_purge(cache_purge_time_column="ts", cache_purge_interval=m.Duration("1ms") if hasattr(m, "Duration") else "1ms",
                          cache_retention_time="10ms")
    assert st.info.cache_purge_time_column == "ts"
    m._tableInsert(st, frame(100))
    time.sleep(0.01)
    m._tableInsert(st, frame(1, 1000))
    assert st.to_pandas()["qty"].min() >= 990 - 10
    assert st.info.total_rows == 101


def test_stream_tables_refuse_updates_and_removals(st):
    m._tableInsert(st, frame(3))
    st.share("no_edits")
    with pytest.raises(Exception):
        m._global_exec("update no_edits set price = 0")
    with pytest.raises(Exception):
        m._global_exec("delete from no_edits")
    assert len(st) == 3


def test_readers_see_whole_appends_while_a_worker_appends():
    # A table handler appends on a worker thread while this thread reads.
    source = m.create_stream_table({"seq": "LONG", "tag": "STRING"}, 0, 100)
    source.share("reader_source")
    target = m.create_stream_table({"seq": "LONG", "tag": "STRING"}, 0, 100)
    target.share("reader_target")
    topic = source.subscribe("copy", target).submit()
    for i in range(200):
        seq = np.arange(i * 100, (i + 1) * 100)
        m._tableInsert(source, pd.DataFrame({"seq": seq, "tag": ["t%d" % k for k in seq]}))
        df = target.to_pandas()
        q = m._global_exec("select seq, tag from reader_target where seq >= 0").to_pandas()
        assert len(df) % 100 == 0 and (df["seq"].to_numpy() == np.arange(len(df))).all()
        assert len(q) % 100 == 0 and q["tag"].tolist() == ["t%d" % k for k in q["seq"]]
    topic.unsubscribe()


JOINS_OVER_A_STREAM_TABLE = [
    "select k, tag, w from lj(join_left, join_right, `k)",
    "select k, tag, w from ej(join_left, join_right, `k)",
    "select k, tag, w from aj(join_left, join_right, `k)",
    "select k, tag, sum_w as w from wj(join_left, join_right, 0:0, <[sum(w)]>, `k)",
]


def test_joins_read_a_stream_table_another_thread_appends_to_and_purges_as_whole_appends():
    st = m.create_stream_table({"k": "LONG", "tag": "STRING"}, 0, 100)
    st.share("join_left")
    st.enable_cache_purge(cache_size=2000)
    m._global_exec("join_right = table(til(100000) as k, til(100000) * 2 as w)")
    done = threading.Event()

    def appender():
        for i in range(0, 100000, 100):
            k = np.arange(i, i + 100)
            m._tableInsert(st, pd.DataFrame({"k": k, "tag": ["t%d" % x for x in k]}))
        done.set()

    th = threading.Thread(target=appender)
    th.start()
    reads = 0
    while not done.is_set() or reads < 5:
        for query in JOINS_OVER_A_STREAM_TABLE:
            q = m._global_exec(query).to_pandas()
            assert len(q) % 100 == 0, query
            assert q["tag"].tolist() == ["t%d" % x for x in q["k"]], query
            assert (q["w"] == q["k"] * 2).all(), query
        reads += 1
    th.join()


@pytest.mark.parametrize("make", ["streamTable(table(1 2 3 as id))", "keyedStreamTable(`id, table(1 2 3 as id))"])
def test_clear_of_a_stream_table_is_refused_and_keeps_its_rows(make):
    m._global_exec("cst = " + make)
    with pytest.raises(RuntimeError, match="^clear!: The rows of stream table .* can't be removed.$"):
        m._global_exec("clear!(cst)")
    assert m._global_exec("exec id from cst").to_list() == [1, 2, 3]
