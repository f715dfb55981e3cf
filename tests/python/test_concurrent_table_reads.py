"""Tables read while other threads append to them: script queries and
to_pandas see one prefix of whole appends, never a torn or freed column.
Appenders are a subscription handler tableInsert{out}, a Python handler and
direct appends; answers are checked against the same query over a prefix of
whole appends."""
import os
import random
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


# The reported set-up: a handler tableInsert{out} fills `out` from `src` while
# two threads read `out`, by a query or by to_pandas.
REPRODUCER = """
import threading, time
import numpy as np, pandas as pd
import _ziraduzuz as m

m.pn_init([])
frame = pd.DataFrame({"sym": np.array(["A", "B", "C", "D"] * 25, dtype=object),
                      "x": np.linspace(0.5, 50, 100), "y": np.arange(1, 101, dtype=np.int64)})
failures, answers = [], [0]


def check_query(s, name):
    r = s.exec("select count(*) as c, count(x) as cx, sum(y) as sy from " + name).to_pandas()
    c, cx = int(r.c[0]), int(r.cx[0])
    sy = int(r.sy[0]) if c else 0
    if c != cx or c % 100 or sy != c // 100 * 5050:
        failures.append(("query", c, cx, sy))


def check_frame(s, name):
    df = s.exec(name).to_pandas()
    n = len(df)
    if n % 100 or df.y.sum() != n // 100 * 5050 or df.sym.isna().any() or df.x.isna().any() \\
            or not (df.y.to_numpy() == np.tile(np.arange(1, 101), n // 100)).all() \\
            or not (df.sym.to_numpy() == np.tile(frame.sym.to_numpy(), n // 100)).all():
        failures.append(("frame", n))


for round in range(ROUNDS):
    s = m.Session()
    src, out = "src%d" % round, "out%d" % round
    s.exec("share streamTable(1000:0, `sym`x`y, [SYMBOL, DOUBLE, LONG]) as %s\\n"
           "share table(1000:0, `sym`x`y, [SYMBOL, DOUBLE, LONG]) as %s" % (src, out))
    s.exec('subscribeTable("", `%s, `cp, 0, tableInsert{%s}, true, 1)' % (src, out))
    st = s.exec(src)
    stop = threading.Event()

    def read(check=CHECK):
        s = m.Session()
        while not stop.is_set():
            check(s, out)
            answers[0] += 1

    readers = [threading.Thread(target=read) for _ in range(2)]
    for t in readers:
        t.start()
    deadline = time.time() + SECONDS
    while time.time() < deadline:
        m._tableInsert(st, frame)
    stop.set()
    for t in readers:
        t.join()
    s.exec('unsubscribeTable("", `%s, `cp)' % src)
print("answers", answers[0], "failures", failures[:5])
"""


@pytest.mark.parametrize("check", ["check_query", "check_frame"])
def test_reported_reproducer_runs_rounds_without_crash_or_torn_answers(check):
    code = REPRODUCER.replace("ROUNDS", "3").replace("SECONDS", "1.5").replace("CHECK", check)
    r = subprocess.run([sys.executable, "-c", code], env=dict(os.environ), capture_output=True, text=True,
                       timeout=120)
    assert r.returncode == 0, (r.returncode, r.stderr[-2000:])
    assert "Traceback" not in r.stderr, r.stderr[-2000:]
    words = r.stdout.split()
    assert words[0] == "answers" and int(words[1]) > 10, r.stdout
    assert r.stdout.strip().endswith("failures []"), r.stdout


# Threads making their first conversion at once, the interpreter switching
# threads as often as it can: the first to_pandas of a process looks up
# pandas' version, which runs Python; this hung about every other process when
# that lookup was a function's static.
FIRST_CONVERSIONS = """
import sys, threading
import _ziraduzuz as m

m.pn_init([])
sys.setswitchinterval(1e-6)
t = m.Session().exec("table(`a`b`c as sym, 1.0 2.0 3.0 as x)")
barrier = threading.Barrier(8)
sizes = []


def convert():
    barrier.wait()
    sizes.append(len(t.to_pandas()))


threads = [threading.Thread(target=convert) for _ in range(8)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
print(sizes)
"""


def test_first_conversions_from_many_threads_at_once_finish():
    for _ in range(6):
        r = subprocess.run([sys.executable, "-c", FIRST_CONVERSIONS], env=dict(os.environ), capture_output=True,
                           text=True, timeout=60)
        assert r.returncode == 0, (r.returncode, r.stderr[-2000:])
        assert r.stdout.strip() == str([3] * 8), r.stdout


# ---- property: random reads against prefixes of whole appends

SCHEMA = "`b`j`m`sym`x`y, [LONG, INT, INT, SYMBOL, DOUBLE, LONG]"
QUERIES = [
    "select count(*) as c, count(x) as cx, sum(y) as sy, avg(x) as ax from {T}",
    "select count(*) as c, sum(y) as sy from {T} where x > 3.5, sym in `s1`s3",
    "select count(*) as c, sum(y) as sy, min(x) as mx from {T} group by sym",
    "exec sum(cy) from (select sym, cumsum(y) as cy from {T} context by sym)",
    "select count(*) as c, sum(w * y) as s from lj({T}, R, `sym)",
]


def batch(b, n):
    k = b * 31 + np.arange(n)
    x = (k % 13) * 0.5
    x[k % 7 == 0] = np.nan
    return pd.DataFrame({"b": np.full(n, b, dtype=np.int64), "j": np.arange(n, dtype=np.int32),
                         "m": np.full(n, n, dtype=np.int32), "sym": np.array(["s%d" % v for v in k % 5], dtype=object),
                         "x": x, "y": (k % 1000).astype(np.int64)})


def whole_prefixes(df, low):
    """Row counts from `low` on that end a batch."""
    ends = np.flatnonzero(df.j.to_numpy() == df.m.to_numpy() - 1) + 1
    return [n for n in ([0] if low == 0 else []) + list(ends) if n >= low]


def test_random_reads_equal_the_query_over_a_prefix_of_whole_appends():
    tag = "crp%d" % os.getpid()
    src, out, keyed, stream = tag + "_src", tag + "_out", tag + "_keyed", tag + "_stream"
    s = m.Session()
    s.exec(f"share streamTable(16:0, {SCHEMA}) as {src}; share table(16:0, {SCHEMA}) as {out}; "
           f"share keyedTable(`b`j, 16:0, {SCHEMA}) as {keyed}; share streamTable(16:0, {SCHEMA}) as {stream}")
    s.exec(f'subscribeTable("", "{src}", "copy", 0, tableInsert{{{out}}}, true)')
    src_t, out_t, keyed_t, stream_t = (s.exec(n) for n in (src, out, keyed, stream))
    # A Python handler appends each message of the stream table to the keyed table.
    sub = stream_t.subscribe("keys", lambda msg: m._tableInsert(keyed_t, msg)).offset(0).msg_as_table(True).submit()
    counter = iter(range(10 ** 9))
    lock = threading.Lock()
    running = [3]
    failures = []

    def append(table, seed, batches):
        rng = random.Random(seed)
        for _ in range(batches):
            with lock:
                b = next(counter)
            m._tableInsert(table, batch(b, rng.randint(1, 20)))
            time.sleep(rng.random() * 0.002)
        with lock:
            running[0] -= 1

    def read(seed):
        rs = m.Session()
        rs.exec("R = table(`s0`s1`s2`s3 as sym, 1 2 3 4 as w)")
        rng = random.Random(seed)
        rounds = 0
        while running[0] > 0 or rounds < 3:
            rounds += 1
            name = rng.choice([out, keyed, stream])
            low = int(rs.exec(f"size({name})"))
            if rng.random() < 0.3:
                frame = rs.exec(name).to_pandas()
                later = rs.exec(name).to_pandas()
                if len(frame) not in whole_prefixes(later, low):
                    failures.append(("frame length", name, len(frame)))
                    return
                if not frame.equals(later.iloc[:len(frame)]):
                    failures.append(("frame rows", name, len(frame)))
                    return
                continue
            query = rng.choice(QUERIES)
            answer = str(rs.exec(query.replace("{T}", name)))
            rs.exec(f"S = select * from {name}")
            ends = whole_prefixes(rs.exec("S").to_pandas(), low)
            if not any(str(rs.exec(f"P = select top {n} * from S; " + query.replace("{T}", "P"))) == answer
                       for n in ends):
                failures.append((query, name, answer, low, ends[-1:]))
                return

    threads = [threading.Thread(target=append, args=a) for a in ((src_t, 1, 150), (stream_t, 2, 150), (out_t, 3, 150))]
    threads += [threading.Thread(target=read, args=(seed,)) for seed in (7, 8, 9)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    sub.unsubscribe()
    s.exec(f'unsubscribeTable("", "{src}", "copy")')
    assert failures == []
