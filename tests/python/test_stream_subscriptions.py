"""Subscriptions to shared stream tables: delivery, options, statistics and
the lock rules that keep handlers, appends and unsubscribing free of deadlock."""
import os
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


_names = iter(range(10 ** 6))


def shared_table(schema=None):
    st = m.create_stream_table(schema or {"src": "INT", "seq": "LONG", "sym": "SYMBOL", "price": "DOUBLE"}, 0, 1000)
    st.share("sub_t%d" % next(_names))
    return st


def rows(n, src=0, start=0):
    return pd.DataFrame({"src": np.full(n, src, dtype=np.int32), "seq": np.arange(start, start + n),
                         "sym": ["A", "B", "C", "D"] * (n // 4) + ["A"] * (n % 4),
                         "price": np.arange(start, start + n, dtype=float)})


def wait_for(condition, seconds=20):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if condition():
            return True
        time.sleep(0.005)
    return condition()


def test_two_appending_threads_deliver_every_row_once_in_table_order():
    st = shared_table()
    name = st.name
    seen = []
    threads = set()

    def f(msg):
        threads.add(threading.get_ident())
        df = msg.to_pandas()
        seen.append((df["src"].to_numpy(), df["seq"].to_numpy()))

    t = st.subscribe("act", f).offset(0).msg_as_table(True).batch_size(1000).throttle(0.01).submit()
    assert str(t) == "<local>/%s/act" % name

    def writer(src):
        for i in range(500):
            m._tableInsert(st, rows(1000, src, i * 1000))

    ws = [threading.Thread(target=writer, args=(s,)) for s in (1, 2)]
    for w in ws:
        w.start()
    for w in ws:
        w.join()
    assert wait_for(lambda: sum(len(s) for s, _ in seen) >= 1000000)
    src = np.concatenate([s for s, _ in seen])
    seq = np.concatenate([q for _, q in seen])
    table = st.to_pandas()
    assert len(src) == 1000000
    assert (src == table["src"].to_numpy()).all() and (seq == table["seq"].to_numpy()).all()
    for s in (1, 2):
        assert (seq[src == s] == np.arange(500000)).all()
    assert threading.get_ident() not in threads
    stat = t.stat
    assert stat.processed_msg_count == 1000000
    assert t.processed_offset == 999999
    assert (stat.throttle, stat.batch_size, stat.msg_as_table) == (10, 1000, True)
    assert (stat.failed_msg_count, stat.last_failed_msg_id, stat.last_err_msg, stat.type) == (0, -1, "", "local")
    t.unsubscribe()
    calls = len(seen)
    m._tableInsert(st, rows(10))
    time.sleep(0.05)
    assert len(seen) == calls
    with pytest.raises(m.ProgrammingError) as e:
        t.stat
    assert str(e.value) == "Subscription topic: '<local>/%s/act' does not exist." % name


@pytest.mark.parametrize("make,error,message", [
    (lambda st: st.subscribe("a", print), m.ProgrammingError, "Must subscribe shared streaming table."),
    (lambda st: m.subscribe_impl_with_table(st, "a", print), m.ProgrammingError,
     "Must subscribe shared streaming table."),
])
def test_unshared_tables_are_refused(make, error, message):
    st = m.create_stream_table({"a": "INT"}, 0, 10)
    with pytest.raises(error) as e:
        make(st)
    assert str(e.value) == message


@pytest.mark.parametrize("call,error,message", [
    (lambda st: st.subscribe("a", 5), TypeError, "Object of type 'int' is not an instance of 'function'"),
    (lambda st: st.subscribe("a", print).filter(3.5), m.ProgrammingError, "Invalid filter."),
    (lambda st: st.subscribe("a", print, filter=3.5), m.ProgrammingError, "Invalid filter."),
])
def test_bad_handlers_and_filters(call, error, message):
    st = shared_table()
    with pytest.raises(error) as e:
        call(st)
    assert str(e.value) == message


@pytest.mark.parametrize("setup", [
    lambda h: h.batch_size(-1),
    lambda h: h.throttle(-0.5),
    lambda h: h.throttle(float("nan")),
    lambda h: h.offset(-2),
    lambda h: h.offset(10 ** 6),
])
def test_bad_timing_and_offsets_are_refused_by_the_engine(setup):
    st = shared_table()
    with pytest.raises(RuntimeError):
        setup(st.subscribe("a", lambda msg: None)).submit()
    with pytest.raises(m.ProgrammingError):
        m.Topic.get_with_detail(st.name, "a").stat


def test_same_topic_resubmitted_is_the_same_subscription_and_a_different_one_is_refused():
    st = shared_table()
    helper = st.subscribe("same", lambda msg: None)
    t1, t2 = helper.submit(), helper.submit()
    assert t1 is not t2 and str(t1) == str(t2)
    with pytest.raises(RuntimeError, match="Table '%s' already has a subscription named 'same'." % st.name):
        st.subscribe("same", lambda msg: None).batch_size(5).submit()
    t1.unsubscribe()


def test_filters_msg_ids_and_table_handlers():
    st = shared_table()
    st.set_filter_column("sym")
    by_value, with_ids, by_function = [], [], []
    target = m.create_stream_table({"src": "INT", "seq": "LONG", "sym": "SYMBOL", "price": "DOUBLE"}, 0, 10)
    target.share(st.name + "_copy")
    topics = [
        st.subscribe("v", lambda msg: by_value.append(msg.to_pandas())).msg_as_table(True)
          .filter(m.Vector.from_list(["A", "C"], type="STRING")).submit(),
        st.subscribe("i", lambda msg, last: with_ids.append((len(msg[0]), last))).handler_need_msg_id(True).submit(),
        st.subscribe("f", lambda msg: by_function.append(msg.to_pandas()["seq"].tolist())).msg_as_table(True)
          .filter(m.FunctionDef("def(t){ return t.seq % 2 == 0 }", False)).submit(),
        st.subscribe("t", target).submit(),
    ]
    m._tableInsert(st, rows(8))
    m._tableInsert(st, rows(4, start=8))
    assert wait_for(lambda: len(with_ids) == 2 and len(target) == 12 and sum(map(len, by_value)) == 6
                    and sum(map(len, by_function)) == 6)
    assert sorted(pd.concat(by_value)["sym"].unique()) == ["A", "C"]
    assert with_ids == [(8, 7), (4, 11)]
    assert sum(by_function, []) == [0, 2, 4, 6, 8, 10]
    assert target.to_pandas()["seq"].tolist() == list(range(12))
    stat = topics[0].stat
    assert stat.filter != "" and stat.handler_need_msg_id is False and topics[1].stat.handler_need_msg_id is True
    for t in topics:
        t.unsubscribe()


@pytest.mark.parametrize("filter, kept", [
    ("NULL", 6),                # as if left out: no filter, the rows with an empty key too
    ('""', 6),
    ("`A`C", 3),
])
def test_a_null_filter_written_positionally_filters_nothing(filter, kept):
    st = shared_table()
    st.set_filter_column("sym")
    s = m.Session()
    name = st.name
    s.exec(f"share table(100:0, `src`seq`sym`price, [INT, LONG, SYMBOL, DOUBLE]) as {name}_out; "
           f"subscribeTable('', `{name}, `nf, 0, {name}_out, true, 0, 0.01, 0, false, {filter}, true); 0")
    m._tableInsert(st, pd.DataFrame({"src": np.zeros(6, dtype=np.int32), "seq": np.arange(6),
                                     "sym": ["A", "", "B", "C", "", "A"], "price": np.arange(6.0)}))
    assert wait_for(lambda: s.exec(f"size({name}_out)") == kept and
                    s.exec(f"exec processedMsgCount from getStreamingStat().subWorkers where topic like '%{name}/nf'")[0] == 6)
    time.sleep(0.05)
    assert s.exec(f"size({name}_out)") == kept
    s.exec(f"unsubscribeTable('', `{name}, `nf); 0")


def test_a_failing_handler_is_counted_and_later_rows_still_arrive():
    st = shared_table()
    got = []

    def f(msg):
        if msg[1][0] == 0:
            raise ValueError("bad first row")
        got.append(len(msg[1]))

    t = st.subscribe("fail", f).submit()
    m._tableInsert(st, rows(3))
    m._tableInsert(st, rows(2, start=3))
    assert wait_for(lambda: got == [2])
    stat = t.stat
    assert stat.failed_msg_count > 0 and "bad first row" in stat.last_err_msg
    assert stat.last_failed_msg_id == 2 and stat.processed_msg_count == 5
    assert stat.last_failed_timestamp is not None
    t.unsubscribe()


def test_handlers_run_in_a_session_of_their_own():
    st = shared_table()
    m._global_exec("secret_of_the_subscriber = 42")
    got = []
    t = st.subscribe("own", lambda msg: got.append(m._global_exec("defined('secret_of_the_subscriber')").to_python())
                     ).submit()
    m._tableInsert(st, rows(1))
    assert wait_for(lambda: got)
    t.unsubscribe()


def test_time_trigger_calls_without_new_rows():
    st = shared_table()
    calls = []
    t = st.subscribe("tick", lambda msg: calls.append(len(msg[0]))).time_trigger(True).throttle(0.01).submit()
    assert wait_for(lambda: len(calls) >= 3)
    assert set(calls) == {0}
    t.unsubscribe()


CHILD = textwrap.dedent("""
    import sys, threading, time
    import numpy as np, pandas as pd
    import _ziraduzuz as m
    m.pn_init([])
    st = m.create_stream_table({"a": "LONG"}, 0, 10)
    st.share("child_t")
    case = sys.argv[1]
    stop = False
    def appender():
        i = 0
        while not stop:
            m._tableInsert(st, pd.DataFrame({"a": np.arange(i, i + 10)}))
            i += 10
    if case == "rounds":
        th = threading.Thread(target=appender); th.start()
        for r in range(20):
            calls = []
            t = st.subscribe("r", lambda msg: calls.append(sum(range(1000)))).submit()
            time.sleep(0.01)
            t.unsubscribe()
            n = len(calls); time.sleep(0.02)
            assert len(calls) <= n + 1, (n, len(calls))
        stop = True; th.join()
    elif case == "self":
        box = {}
        done = threading.Event()
        def handler(msg):
            box["t"].unsubscribe()
            done.set()
        box["t"] = st.subscribe("me", handler).offset(0).submit()
        m._tableInsert(st, pd.DataFrame({"a": [1, 2]}))
        assert done.wait(20)
        m._tableInsert(st, pd.DataFrame({"a": [3]}))
    elif case == "uninit":
        started = threading.Event()
        def slow(msg):
            started.set()
            time.sleep(0.2)
        st.subscribe("slow", slow).submit()
        m._tableInsert(st, pd.DataFrame({"a": [1]}))
        assert started.wait(20)
        m.pn_uninit()
    elif case == "exit":
        st.subscribe("busy", lambda msg: time.sleep(0.05)).submit()
        for i in range(20):
            m._tableInsert(st, pd.DataFrame({"a": [i]}))
    print("ok", flush=True)
""")


@pytest.mark.parametrize("case", ["rounds", "self", "uninit", "exit"])
def test_no_deadlock(case):
    proc = subprocess.run([sys.executable, "-c", CHILD, case], capture_output=True, text=True, timeout=120,
                          env=dict(os.environ))
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.strip() == "ok"


NODE = textwrap.dedent("""
    import sys
    import numpy as np, pandas as pd
    import _ziraduzuz as m
    m.pn_init(["node", "-port", sys.argv[1], "-adminPassword", "123456"])
    st = m.create_stream_table({"seq": "LONG", "sym": "SYMBOL"}, 0, 100)
    st.share("remote_ticks")
    st.set_filter_column("sym")
    print("ready", flush=True)
    for line in sys.stdin:           # each line: append that many rows
        n = len(st)
        k = int(line)
        m._tableInsert(st, pd.DataFrame({"seq": np.arange(n, n + k), "sym": ["A", "B"] * (k // 2)}))
        print("appended", flush=True)
""")


def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def node(tmp_path):
    port = free_port()
    # the node keeps its users under its home directory
    proc = subprocess.Popen([sys.executable, "-c", NODE, str(port)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            text=True, env=dict(os.environ, HOME=str(tmp_path)))
    assert proc.stdout.readline().strip() == "ready"

    def append(k):
        proc.stdin.write(f"{k}\n")
        proc.stdin.flush()
        assert proc.stdout.readline().strip() == "appended"

    yield port, append
    proc.stdin.close()
    assert proc.wait(timeout=60) == 0


def test_the_connection_road_delivers_rows_of_a_table_on_another_node(node):
    port, append = node
    conn = m.RemoteConnectionImpl.connect("127.0.0.1", port, "admin", "123456")
    append(10)
    all_rows, only_a = [], []
    t = m.subscribe_impl_with_conn(conn, "remote_ticks", "far", lambda msg: all_rows.extend(msg.to_pandas()["seq"]),
                                   msg_as_table=True, offset=0).submit()
    f = m.subscribe_impl_with_conn(conn, "remote_ticks", "far_a", lambda msg: only_a.extend(msg[1].to_list()),
                                   filter=m.Vector.from_list(["A"], type="STRING")).submit()
    append(20)
    ok = wait_for(lambda: len(all_rows) == 30 and len(only_a) == 10)
    assert ok
    assert all_rows == list(range(30)) and set(only_a) == {"A"}
    assert str(t) == "127.0.0.1:%d/remote_ticks/far" % port
    assert t.stat.type == "tcp" and t.processed_offset == 29
    t.unsubscribe()
    f.unsubscribe()
    with pytest.raises(m.ProgrammingError, match="The table name must not be empty."):
        m.subscribe_impl_with_conn(conn, "", "x", print).submit()


@pytest.mark.parametrize("batch, sizes", [
    (0, [2, 6, 4, 2, 8, 2]),        # one message per append, also for appends made before subscribing
    (100, None),                    # batches may join appends
])
def test_the_connection_road_without_a_batch_size_sends_one_message_per_append(node, batch, sizes):
    port, append = node
    conn = m.RemoteConnectionImpl.connect("127.0.0.1", port, "admin", "123456")
    appends = [2, 6, 4]
    for k in appends:
        append(k)
    got = []
    t = m.subscribe_impl_with_conn(conn, "remote_ticks", "per_append", lambda msg: got.append(msg.to_pandas()["seq"]),
                                   msg_as_table=True, offset=0, batch_size=batch, throttle=0.05).submit()
    assert wait_for(lambda: sum(map(len, got)) == 12)
    for k in [2, 8, 2]:
        append(k)
        appends.append(k)
        assert wait_for(lambda: sum(map(len, got)) == sum(appends))
    assert pd.concat(got).tolist() == list(range(24))
    if batch == 0:
        assert [len(g) for g in got] == sizes
    t.unsubscribe()


@pytest.mark.parametrize("make_filter, kept", [
    (lambda: m.FunctionDef("def(t){ return t.seq % 3 == 0 }", False), lambda s: s % 3 == 0),
    (lambda: m.FunctionDef("def(t){ return at(t.sym == `B) }", False), lambda s: s % 2 == 1),
    (lambda: m.FunctionDef("def(t){ return select * from t where seq > 7 }", False), lambda s: s > 7),
    (lambda: m.FunctionDef(lambda t: t.to_pandas()["seq"].to_numpy() < 5, "py_keep", False), lambda s: s < 5),
])
def test_function_filters_run_on_the_subscriber_over_a_connection(node, make_filter, kept):
    port, append = node
    conn = m.RemoteConnectionImpl.connect("127.0.0.1", port, "admin", "123456")
    got = []
    t = m.subscribe_impl_with_conn(conn, "remote_ticks", "by_function", lambda msg: got.extend(msg[0].to_list()),
                                   offset=0, filter=make_filter()).submit()
    for k in [4, 6, 10]:
        append(k)
    expected = [s for s in range(20) if kept(s)]
    assert wait_for(lambda: len(got) >= len(expected))
    time.sleep(0.2)
    assert got == expected and t.stat.failed_msg_count == 0
    t.unsubscribe()


def test_a_failing_function_filter_over_a_connection_is_counted_and_later_rows_still_arrive(node):
    port, append = node
    conn = m.RemoteConnectionImpl.connect("127.0.0.1", port, "admin", "123456")
    got = []
    t = m.subscribe_impl_with_conn(conn, "remote_ticks", "bad_filter", lambda msg: got.extend(msg[0].to_list()),
                                   offset=0, filter=m.FunctionDef('def(t){ if (t.seq[0] == 0) return "bad"; return t }',
                                                                  False)).submit()
    append(2)
    append(4)
    assert wait_for(lambda: got == [2, 3, 4, 5])
    assert t.stat.failed_msg_count == 1 and "A subscription filter function must return" in t.stat.last_err_msg
    t.unsubscribe()


def test_a_purge_never_drops_rows_a_subscriber_has_not_received():
    st = shared_table()
    st.enable_cache_purge(cache_size=100)
    gate = threading.Event()
    entered = threading.Event()
    seen = []

    def slow(msg):
        entered.set()
        gate.wait(20)
        seen.extend(msg[1].to_list())

    t = st.subscribe("slow", slow).submit()
    # Hold the worker inside its first delivery, so the later appends are all still pending.
    m._tableInsert(st, rows(50, start=0))
    assert entered.wait(20)
    for i in range(1, 20):
        m._tableInsert(st, rows(50, start=i * 50))
    held = st.info.rows_in_memory
    gate.set()
    assert wait_for(lambda: len(seen) == 1000)
    assert seen == list(range(1000))
    assert held > 100                       # the rows waited in memory for the subscriber
    m._tableInsert(st, rows(50, start=1000))
    assert wait_for(lambda: len(seen) == 1050) and st.info.rows_in_memory <= 100
    t.unsubscribe()


WORKERS = textwrap.dedent("""
    import _ziraduzuz as m
    m.pn_init(["node", "-subExecutors", "3"])
    st = m.create_stream_table({"a": "INT"}, 0, 10)
    st.share("w")
    ids = [st.subscribe("h%d" % h, lambda msg: None).hash(h).submit().stat.worker_id for h in (0, 1, 2, 4)]
    ids.append(st.subscribe("least", lambda msg: None).submit().stat.worker_id)
    print(ids)
""")


def test_hash_picks_the_worker():
    proc = subprocess.run([sys.executable, "-c", WORKERS], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.strip() == "['0', '1', '2', '1', '0']"


PERSISTED_NODE = textwrap.dedent("""
    import sys
    import numpy as np, pandas as pd
    import _ziraduzuz as m
    m.pn_init(["node", "-port", sys.argv[1], "-persistenceDir", sys.argv[2], "-adminPassword", "123456"])
    st = m.create_stream_table({"seq": "LONG", "sym": "SYMBOL"}, 0, 100)
    st.share("remote_ticks")
    st.enable_persistence(asyn_write=False, flush_mode="sync")
    print("ready", flush=True)
    for line in sys.stdin:
        n = len(st)
        k = int(line)
        m._tableInsert(st, pd.DataFrame({"seq": np.arange(n, n + k), "sym": ["A"] * k}))
        print("appended", flush=True)
""")


def test_reconnect_resumes_after_the_last_row_handled(tmp_path):
    port = free_port()

    def start():
        # the node keeps its users under its home directory
        home = tmp_path / "home"
        home.mkdir(exist_ok=True)
        proc = subprocess.Popen([sys.executable, "-c", PERSISTED_NODE, str(port), str(tmp_path)],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                env=dict(os.environ, HOME=str(home)))
        assert proc.stdout.readline().strip() == "ready"
        return proc

    def append(proc, k):
        proc.stdin.write(f"{k}\n")
        proc.stdin.flush()
        assert proc.stdout.readline().strip() == "appended"

    first = start()
    append(first, 10)
    got = []
    conn = m.RemoteConnectionImpl.connect("127.0.0.1", port, "admin", "123456")
    t = m.subscribe_impl_with_conn(conn, "remote_ticks", "again", lambda msg: got.extend(msg[0].to_list()),
                                   offset=0, reconnect=True).submit()
    assert wait_for(lambda: len(got) == 10)
    first.kill()
    first.wait(timeout=30)
    assert wait_for(lambda: t.stat.last_err_msg != "")
    second = start()
    append(second, 5)
    assert wait_for(lambda: len(got) == 15)
    assert got == list(range(15))
    t.unsubscribe()
    second.stdin.close()
    assert second.wait(timeout=60) == 0


@pytest.mark.parametrize("cls", ["StreamTable", "StreamTableInfo", "PersistenceMetaInfo", "SubscriptionHelper",
                                 "Topic", "TopicInfo", "SubscriptionStat"])
def test_streaming_classes_have_no_constructor(cls):
    with pytest.raises(TypeError):
        getattr(m, cls)()


@pytest.mark.parametrize("text,parts", [
    ("n/t/a", ("n", "t", "a")),
    ("n/t/a/extra", ("n", "t", "a")),
    ("n/t", ("n", "t", "")),
    ("alone", ("alone", "", "")),
])
def test_topics_from_text(text, parts):
    info = m.Topic.get_with_topic(text).info
    assert (info.node_alias, info.table_name, info.action_name) == parts


def test_topic_text_takes_the_default_node_alias():
    t = m.Topic.get_with_detail("trades", "act")
    empty = m.Topic.get_with_detail("trades", "")
    before = t.info
    assert str(t) == "<local>/trades/act" and str(empty) == "<local>/trades"
    m.pn_info("127.0.0.1", 0, "nodeA")
    try:
        assert str(t) == "nodeA/trades/act"
        assert t.info.node_alias == "nodeA" and before.node_alias == ""
    finally:
        m.pn_info("127.0.0.1", 0, "")
    assert str(t) == "nodeA/trades/act"   # the topic keeps the alias it took


def test_setters_chain_reset_and_keywords():
    st = shared_table()
    h = st.subscribe("opts", lambda msg: None, udp=True, user_id="u", handler_need_msg_id=2, throttle=2.75,
                     unknown_option=1)
    assert h.offset(0).batch_size(100).throttle(0.5) is h
    assert h.reconnect().offset().throttle().filter() is h and h.user_id() is h
    t = h.submit()
    s = t.stat
    assert (s.batch_size, s.throttle, s.handler_need_msg_id) == (100, 1000, True)
    t.unsubscribe()
    with pytest.raises(RuntimeError, match="Unable to cast Python instance"):
        st.subscribe("bad", lambda msg: None, handler_need_msg_id=1.5)
    with pytest.raises(TypeError):
        st.subscribe("bad", lambda msg: None).offset("x")


def test_queue_depth_limit_says_pending_rows_have_no_bound():
    # Pending rows stay in the table until handed out: appends never wait and nothing is dropped.
    st = shared_table()
    gate = threading.Event()
    t = st.subscribe("limit", lambda msg: gate.wait(10)).msg_as_table(True).submit()
    m._tableInsert(st, rows(10))
    m._tableInsert(st, rows(10, start=10))
    stat = t.stat
    assert stat.queue_depth_limit == 2 ** 63 - 1
    assert stat.queue_depth <= stat.queue_depth_limit
    gate.set()
    t.unsubscribe()


READ_WHILE_WRITTEN = textwrap.dedent("""
    import sys
    import numpy as np, pandas as pd
    import _ziraduzuz as m
    m.pn_init([])
    ctx = m.MetaCodeContextImpl.create()
    def empty(types):
        return m.Table.from_pandas(pd.DataFrame({n: np.array([], dtype=np.int64 if t == "LONG" else np.float64)
                                                 for n, t in types.items()}), types=types)
    schema = {"id": "LONG", "a": "DOUBLE", "b": "DOUBLE", "c": "DOUBLE"}
    st = m.create_stream_table(schema, 0, 1000)
    st.share("read_while_written")
    if sys.argv[1] == "engine":
        out = empty(schema)
        handler = m._create_engine(m.EngineType.ReactiveStateEngine, "read_while_written_rse",
                                   [ctx.parse(x) for x in ["a", "b", "c"]], empty(schema), out, "id")
    else:
        out = handler = empty(schema)
    topic = st.subscribe("w", handler).offset(0).msg_as_table(True).batch_size(2000).throttle(0.001).submit()
    n = 200000
    for rounds in range(3):
        start = rounds * n
        frame = pd.DataFrame({"id": np.arange(start, start + n), "a": np.ones(n), "b": np.ones(n), "c": np.ones(n)})
        for i in range(0, n, 2000):
            m._tableInsert(st, frame.iloc[i:i + 2000].reset_index(drop=True))
        while True:
            got = out.to_pandas()
            # columns of different lengths would come back padded with NaN
            assert not got.isna().any().any(), "a read saw columns of different lengths"
            if len(got) == start + n:
                break
    topic.unsubscribe()
    print("ok", flush=True)
""")


@pytest.mark.parametrize("kind", ["engine", "table"])
def test_reading_a_table_a_worker_appends_to_sees_whole_rows(kind):
    """Python reads the table a subscription worker writes (an engine's output, or the handler table itself)."""
    proc = subprocess.run([sys.executable, "-c", READ_WHILE_WRITTEN, kind], capture_output=True, text=True,
                          timeout=120, env=dict(os.environ))
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.strip() == "ok"


SINGLE_ROWS = textwrap.dedent("""
    import sys, threading, time
    import _ziraduzuz as m
    case, executors = sys.argv[1], sys.argv[2]
    m.pn_init(["node", "-subExecutors", executors])
    def table(name):
        st = m.create_stream_table({"k": "LONG", "v": "DOUBLE"}, 0, 100)
        st.share(name)
        return st
    def wait(condition, what):
        deadline = time.time() + 60
        while not condition():
            assert time.time() < deadline, what
            time.sleep(0.005)
    N = 5000
    src = table("single_src")
    if case == "chain":
        # Single-row appends from two threads; a handler appends each row to a second table from its
        # worker, which a table handler copies to a third, each with Python subscribers of their own.
        mid, out = table("single_mid"), table("single_out")
        seen_mid, seen_out = [], []
        src.subscribe("fwd", lambda msg: m._tableInsert(mid, msg[0][0], msg[1][0])).submit()
        mid.subscribe("copy", out).submit()
        mid.subscribe("seen", lambda msg: seen_mid.append(int(msg[0][0]))).submit()
        out.subscribe("seen", lambda msg: seen_out.append(int(msg[0][0]))).submit()
        def append(start):
            for k in range(start, start + N):
                m._tableInsert(src, k, 0.5)
        threads = [threading.Thread(target=append, args=(s,)) for s in (0, N)]
        for th in threads: th.start()
        for th in threads: th.join()
        wait(lambda: len(seen_mid) >= 2 * N and len(seen_out) >= 2 * N, "rows lost in the chain")
        time.sleep(0.05)
        assert sorted(seen_mid) == list(range(2 * N)), ("the handler's appends", len(seen_mid))
        assert sorted(seen_out) == list(range(2 * N)), ("the table handler's copies", len(seen_out))
        assert len(mid) == len(out) == 2 * N
    elif case == "self":
        # Many single-row appends are pending when the handler unsubscribes its own topic:
        # the calls of the rows after it never start.
        calls = []
        box = {}
        def handler(msg):
            calls.append(1)
            if len(calls) == 100:
                box["t"].unsubscribe()
        box["t"] = src.subscribe("me", handler).submit()
        for k in range(N):
            m._tableInsert(src, k, 0.5)
        wait(lambda: len(calls) >= 100, "no delivery")
        time.sleep(0.2)
        assert len(calls) == 100, len(calls)
    elif case == "unsubscribe":
        # Unsubscribing from the appending thread while rows are pending: at most the call
        # in progress ends after it returns.
        for round in range(20):
            calls = []
            t = src.subscribe("u%d" % round, lambda msg: calls.append(1)).submit()
            for k in range(N // 5):
                m._tableInsert(src, k, 0.5)
            t.unsubscribe()
            n = len(calls)
            time.sleep(0.02)
            assert len(calls) <= n + 1, (n, len(calls))
    print("ok", flush=True)
""")


@pytest.mark.parametrize("executors", ["1", "3"])
@pytest.mark.parametrize("case", ["chain", "self", "unsubscribe"])
def test_single_row_appends_from_python_threads_and_handlers_do_not_deadlock(case, executors):
    """Appending keeps the interpreter lock; handlers that append, table handlers and unsubscribing
    between the pending calls of many single-row appends still finish."""
    proc = subprocess.run([sys.executable, "-c", SINGLE_ROWS, case, executors], capture_output=True, text=True,
                          timeout=120, env=dict(os.environ))
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.strip() == "ok"


def _frame(k, n):
    return pd.DataFrame({"k": np.arange(k, k + n), "v": np.arange(k, k + n) + 0.5})


@pytest.mark.parametrize("rows_per_append,append", [
    (1, lambda st, k: m._tableInsert(st, k, k + 0.5)),
    (2, lambda st, k: m._tableInsert(st, [[k, k + 1], [k + 0.5, k + 1.5]])),
    (3, lambda st, k: m._tableInsert(st, _frame(k, 3))),
    (5000, lambda st, k: m._tableInsert(st, _frame(k, 5000))),   # large enough to let go of the interpreter lock
])
def test_each_form_of_append_is_one_message_in_order(rows_per_append, append):
    st = shared_table({"k": "LONG", "v": "DOUBLE"})
    sizes, keys = [], []

    def handler(msg):
        sizes.append(len(msg[0]))
        keys.extend(msg[0].to_list())

    t = st.subscribe("forms", handler).submit()
    for i in range(20):
        append(st, i * rows_per_append)
    assert wait_for(lambda: len(sizes) == 20)
    assert sizes == [rows_per_append] * 20
    assert keys == list(range(20 * rows_per_append))
    assert st.to_pandas()["v"].tolist() == [k + 0.5 for k in keys]
    t.unsubscribe()



def native_threads():
    return len(os.listdir("/proc/self/task"))


@pytest.mark.parametrize("who", ["caller", "handler"])
def test_unsubscribing_a_remote_subscription_ends_its_worker_while_a_python_handler_runs(node, who):
    port, append = node
    conn = m.RemoteConnectionImpl.connect("127.0.0.1", port, "admin", "123456")
    threads_before = native_threads()
    calls, box = [], {}
    started = threading.Event()

    def slow(msg):
        calls.append(len(msg))
        started.set()
        if who == "handler" and len(calls) == 1:
            box["t"].unsubscribe()
        time.sleep(0.05)

    box["t"] = m.subscribe_impl_with_conn(conn, "remote_ticks", "slow_" + who, slow, msg_as_table=True).submit()
    for _ in range(4):
        append(2)
    assert started.wait(20)
    if who == "caller":
        # The worker is mid-handler, waiting for nothing this thread holds: unsubscribing does not wait for it.
        box["t"].unsubscribe()
    time.sleep(0.1)
    settled = len(calls)
    time.sleep(0.2)
    assert len(calls) == settled
    # The same topic can be made again, and the worker that ended is joined by that call.
    again = m.subscribe_impl_with_conn(conn, "remote_ticks", "slow_" + who, lambda msg: None).submit()
    again.unsubscribe()
    assert wait_for(lambda: native_threads() <= threads_before + 1)
