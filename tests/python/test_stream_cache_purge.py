"""Stream tables that purge their cache while local subscribers are behind:
no row a subscriber has not received is dropped, moved or handed out twice."""
import random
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


def shared(schema):
    st = m.create_stream_table(schema, 0, 1000)
    st.share("purge_t%d" % next(_names))
    return st


def wait_for(condition, seconds=30):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if condition():
            return True
        time.sleep(0.005)
    return condition()


@pytest.mark.parametrize("round_", range(3))
def test_a_purged_table_delivers_every_row_of_a_script_loop_once(round_):
    # Rounds of 3000 appends, because a shorter loop rarely let an append purge under the worker.
    st = shared({"k": "LONG"})
    st.enable_cache_purge(cache_size=100)
    got = []

    def slow(msg):
        time.sleep(0.001)
        got.extend(msg.to_pandas().k.tolist())

    t = st.subscribe("slow", slow).offset(0).msg_as_table(True).submit()
    try:
        m.Session().exec("for (i in 0:3000) { tableInsert(objByName(`%s), table(long(i) * 10 + til(10) as k)) }" % st.name)
        assert wait_for(lambda: t.stat.processed_msg_count >= 30000, 60)
        assert got == list(range(30000))
        assert t.stat.failed_msg_count == 0
    finally:
        t.unsubscribe()


@pytest.mark.parametrize("pause", [0, 0.001])
@pytest.mark.parametrize("batch", [0, 50])
def test_a_cache_of_one_row_still_hands_every_append_to_a_subscriber(batch, pause):
    # Rounds because the lost rows depended on where the worker was when an append purged.
    for _ in range(25):
        st = shared({"k": "LONG"})
        st.enable_cache_purge(cache_size=1)
        got = []

        def handler(msg):
            if pause:
                time.sleep(pause)
            got.extend(msg.to_pandas().k.tolist())

        sub = st.subscribe("one", handler).offset(0).msg_as_table(True)
        if batch:
            sub = sub.batch_size(batch).throttle(0.001)
        t = sub.submit()
        start = 0
        for n in (3, 257, 100):
            m._tableInsert(st, pd.DataFrame({"k": np.arange(start, start + n)}))
            start += n
        assert wait_for(lambda: t.stat.processed_msg_count >= 360)
        assert got == list(range(360))
        assert (t.stat.processed_msg_count, t.stat.failed_msg_count) == (360, 0)
        t.unsubscribe()


def purge_case(seed):
    rnd = random.Random(seed)
    return dict(seed=seed, by_time=rnd.random() < 0.5, size=rnd.choice([1, 7, 64, 200]),
                writers=rnd.randint(2, 4), appends=rnd.randint(20, 60),
                subscribers=[(rnd.choice([0, 0, 1, 17, 100]), rnd.random() < 0.5, rnd.choice([0, 0.0005, 0.002]))
                             for _ in range(rnd.randint(1, 3))])


@pytest.mark.parametrize("case", [purge_case(s) for s in range(8)], ids=lambda c: "seed%d" % c["seed"])
def test_property_purging_writers_and_slow_subscribers_see_each_row_once_in_order_in_whole_appends(case):
    rnd = random.Random(case["seed"])
    st = shared({"ts": "TIMESTAMP", "w": "INT", "seq": "LONG", "app": "LONG"})
    if case["by_time"]:
        # Stamps are row numbers in milliseconds, so the retention keeps about `size` rows.
        st.enable_cache_purge(cache_purge_time_column="ts", cache_purge_interval=m.Duration(1, "ms"),
                              cache_retention_time=m.Duration(case["size"], "ms"))
    else:
        st.enable_cache_purge(cache_size=case["size"])
    received = []
    topics = []
    for i, (batch, as_table, pause) in enumerate(case["subscribers"]):
        messages = []
        received.append(messages)

        def handler(msg, messages=messages, as_table=as_table, pause=pause):
            if pause:
                time.sleep(pause)
            df = msg.to_pandas() if as_table else pd.DataFrame({"w": msg[1], "seq": msg[2], "app": msg[3]})
            messages.append(df[["w", "seq", "app"]].to_numpy())

        sub = st.subscribe("s%d" % i, handler).offset(0).msg_as_table(as_table)
        if batch:
            sub = sub.batch_size(batch).throttle(0.001)
        topics.append(sub.submit())
    stamp = [0]
    stamp_lock = threading.Lock()
    sizes = [[rnd.randint(1, 40) for _ in range(case["appends"])] for _ in range(case["writers"])]

    def writer(w):
        seq = 0
        for a, n in enumerate(sizes[w]):
            with stamp_lock:
                # One lock around stamp and append keeps the time column ascending.
                ts = np.arange(stamp[0], stamp[0] + n).astype("datetime64[ms]")
                stamp[0] += n
                m._tableInsert(st, pd.DataFrame({"ts": ts, "w": np.full(n, w, dtype=np.int32),
                                                 "seq": np.arange(seq, seq + n),
                                                 "app": np.full(n, w * 100000 + a)}))
            seq += n

    ws = [threading.Thread(target=writer, args=(w,)) for w in range(case["writers"])]
    for x in ws:
        x.start()
    for x in ws:
        x.join()
    total = sum(sum(s) for s in sizes)
    try:
        for t in topics:
            assert wait_for(lambda t=t: t.stat.processed_msg_count >= total)
        first = None
        for (batch, _, _), messages, t in zip(case["subscribers"], received, topics):
            rows = np.concatenate(messages)
            assert len(rows) == total and t.stat.failed_msg_count == 0
            for w in range(case["writers"]):
                assert (rows[rows[:, 0] == w, 1] == np.arange(sum(sizes[w]))).all()
            # Each append lies whole in one message; without a batch size a message is one append.
            owner = {}
            for k, msg in enumerate(messages):
                for app in np.unique(msg[:, 2]):
                    assert owner.setdefault(app, k) == k
                if not batch:
                    assert len(np.unique(msg[:, 2])) == 1
            if first is None:
                first = rows
            assert (rows == first).all()
    finally:
        for t in topics:
            t.unsubscribe()
