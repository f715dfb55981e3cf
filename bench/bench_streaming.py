"""Stream tables and subscriptions: delivery rates against Python peers.

How to run (from the repository root, after building the Python module):

    PYTHONPATH=build/dev/python .venv/bin/python bench/bench_streaming.py \
        [--rows 1000000] [--frame 1000] [--single 200000] [--runs 3] [--cases a,b,d,s]

Cases (each prints rows/s and a ratio; none fails on timing):
  (a) `rows` rows appended in `frame`-row frames to a shared stream table and
      delivered to one Python subscriber (msg_as_table, batch_size = frame),
      timed from the first append until the handler has seen the last row.
      Target: at least 2M rows/s.
  (b) per-row publish/subscribe: `single` single-row appends
      m._tableInsert(st, sym, ts, price) with a batch-0 handler summing the
      prices, against queue.Queue carrying the same tuples between two Python
      threads. Target: at least 0.3x the queue and 150k rows/s. The time is an
      engine TIMESTAMP scalar; case b64 repeats (b) with a numpy datetime64,
      which each call converts.
  (d) case (a) with persistence on (asyn_write, async flush). Target: at least
      0.5x the rate of case (a).
  (s) a STRING and a DOUBLE column taking 600 frames of 1,000 rows: the median
      time of the last 200 appends over that of the first 200, beside the same
      ratio for a Python list extended by the same texts. Target: at most 2x.
The reactive-state engine case (c) is in bench_streaming_engines.py.
"""
import argparse
import itertools
import queue
import shutil
import sys
import tempfile
import threading
import time

import numpy as np
import pandas as pd

import _ziraduzuz as m

_names = (f"bench_st_{i}" for i in itertools.count())
SCHEMA = {"sym": "SYMBOL", "ts": "TIMESTAMP", "price": "DOUBLE", "qty": "INT"}


def frame_of(n, start=0):
    return pd.DataFrame({"sym": np.array(["A", "B", "C", "D"], dtype=object)[np.arange(start, start + n) % 4],
                         "ts": pd.to_datetime(np.arange(start, start + n), unit="ms"),
                         "price": np.arange(start, start + n, dtype=float),
                         "qty": np.arange(start, start + n, dtype=np.int32)})


def wait_until(condition, seconds=300):
    deadline = time.perf_counter() + seconds
    while not condition():
        if time.perf_counter() > deadline:
            sys.exit("timed out waiting for the subscriber")
        time.sleep(0.0005)


# ---- (a) and (d): frames delivered to one Python subscriber

def frames_delivered(rows, frame, persist):
    st = m.create_stream_table(SCHEMA, 0, frame)
    st.share(next(_names))
    if persist:
        st.enable_persistence(asyn_write=True, flush_mode="async")
    frames = [frame_of(frame, i * frame) for i in range(rows // frame)]
    seen = [0]

    def handler(msg):
        seen[0] += len(msg)

    topic = st.subscribe("bench", handler).msg_as_table(True).batch_size(frame).throttle(0.01).submit()
    t0 = time.perf_counter()
    for f in frames:
        m._tableInsert(st, f)
    wait_until(lambda: seen[0] >= rows)
    elapsed = time.perf_counter() - t0
    topic.unsubscribe()
    if persist:
        st.clear_persistence()
    return rows / elapsed


# ---- (b): single rows, one call each

def engine_timestamp():
    # An engine TIMESTAMP scalar: converting a numpy datetime64 on every call
    # costs more than the append itself and is measured apart (see --cases).
    return m._global_exec("2024.01.02T09:30:00.000")


def single_rows_pubsub(n, ts=None):
    st = m.create_stream_table({"sym": "SYMBOL", "ts": "TIMESTAMP", "price": "DOUBLE"}, 0, n)
    st.share(next(_names))
    total = [0.0, 0]

    def handler(msg):
        total[0] += msg[2][0]
        total[1] += 1

    topic = st.subscribe("bench", handler).submit()
    ts = engine_timestamp() if ts is None else ts
    t0 = time.perf_counter()
    for i in range(n):
        m._tableInsert(st, "A", ts, float(i))
    wait_until(lambda: total[1] >= n)
    elapsed = time.perf_counter() - t0
    topic.unsubscribe()
    assert total[0] == n * (n - 1) / 2
    return n / elapsed


def single_rows_queue(n):
    q = queue.Queue()
    total = [0.0]
    ts = engine_timestamp()

    def consumer():
        while True:
            item = q.get()
            if item is None:
                return
            total[0] += item[2]

    th = threading.Thread(target=consumer)
    th.start()
    t0 = time.perf_counter()
    for i in range(n):
        q.put(("A", ts, float(i)))
    q.put(None)
    th.join()
    elapsed = time.perf_counter() - t0
    assert total[0] == n * (n - 1) / 2
    return n / elapsed


# ---- (s): many appends to a STRING column

def append_pace(append, appends=600):
    times = []
    for _ in range(appends):
        t0 = time.perf_counter()
        append()
        times.append(time.perf_counter() - t0)
    return np.median(times[-200:]) / np.median(times[:200])


def string_appends_pace():
    frame = pd.DataFrame({"s": ["text %d of a row" % (i % 50) for i in range(1000)], "v": np.arange(1000.0)})
    table = m.Table.from_pandas(frame.iloc[:0], types={"s": "STRING", "v": "DOUBLE"})
    ours = append_pace(lambda: m._tableInsert(table, frame))
    texts, values, column, numbers = [], [], frame["s"].tolist(), frame["v"].tolist()

    def peer():
        texts.extend(column)
        values.extend(numbers)

    return ours, append_pace(peer)


def best(runs, fn, *args):
    return max(fn(*args) for _ in range(runs))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--rows", type=int, default=1_000_000)
    p.add_argument("--frame", type=int, default=1000)
    p.add_argument("--single", type=int, default=200_000)
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--cases", default="a,b,d,s")
    a = p.parse_args()
    cases = set(a.cases.split(","))
    directory = tempfile.mkdtemp(prefix="bench_streaming_")
    try:
        m.pn_init(["bench", "-persistenceDir", directory])
        plain = None
        if "a" in cases or "d" in cases:
            plain = best(a.runs, frames_delivered, a.rows, a.frame, False)
            print(f"(a) frames of {a.frame} to one subscriber: {plain / 1e6:.2f}M rows/s (target >= 2M)")
        if "b" in cases:
            ours = best(a.runs, single_rows_pubsub, a.single)
            peer = best(a.runs, single_rows_queue, a.single)
            print(f"(b) single-row pub/sub: {ours / 1e3:.0f}k rows/s; queue.Queue {peer / 1e3:.0f}k rows/s; "
                  f"ratio {ours / peer:.2f}x (target >= 0.3x and >= 150k rows/s)")
        if "b64" in cases:
            ours = best(a.runs, single_rows_pubsub, a.single, np.datetime64("2024-01-02T09:30:00", "ms"))
            print(f"(b64) single-row pub/sub, numpy datetime64 time: {ours / 1e3:.0f}k rows/s")
        if "s" in cases:
            ours, peer = min((string_appends_pace() for _ in range(a.runs)), key=lambda pair: pair[0])
            print(f"(s) STRING column appends, last 200 over first 200 of 600: {ours:.2f}x; "
                  f"a Python list {peer:.2f}x (target <= 2x)")
        if "d" in cases:
            persisted = best(a.runs, frames_delivered, a.rows, a.frame, True)
            print(f"(d) case (a) persisted (async writer, async flush): {persisted / 1e6:.2f}M rows/s; "
                  f"ratio to (a) {persisted / plain:.2f}x (target >= 0.5x)")
    finally:
        shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    main()
