"""Tables read while other threads append to them: script queries and
to_pandas see one prefix of whole appends, never a torn or freed column.
Appenders are a subscription handler tableInsert{out}, a Python handler and
direct appends; answers are checked against the same query over a prefix of
whole appends."""
import os
import random
import socket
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


# ---- a table Python holds, appended to by one thread while another reads it
#
# The table is a session's answer or one made from pandas; no lock was asked for. Each append
# brings 500 rows where y = 2x; every read must hold whole appends of such rows.

HELD_TABLE = """
import sys, threading
import numpy as np, pandas as pd
import _ziraduzuz as m

m.pn_init([])
source, appender, reader = sys.argv[1:4]
s = m.Session()
if source == "session":
    T = s.exec("t = table(1000:0, `x`y, [LONG, LONG]); t")
else:
    T = m.Table.from_pandas(pd.DataFrame({"x": np.zeros(0, np.int64), "y": np.zeros(0, np.int64)}))
    s.exec("t = tt", {"tt": T})
x = np.arange(500, dtype=np.int64)
rows = m.Table.from_pandas(pd.DataFrame({"x": x, "y": 2 * x}))
s.exec("u = r", {"r": rows})
done = threading.Event()
failures, reads = [], [0]
sys.setswitchinterval(1e-5)


# Until the reader has read 40 times (or the table holds a million rows): appends let the
# interpreter lock go, a script's the whole time it runs.
def append():
    while reads[0] < 40 and not failures and len(T) < 1000000:
        if appender == "call":
            m._append_(T, rows)
        else:
            s.exec("for (k in 0:20) t.append!(u)")
    done.set()


def read():
    s2 = m.Session()
    while not done.is_set() or reads[0] < 3:
        try:
            if reader == "to_pandas":
                df = T.to_pandas()
            elif reader == "fast_convert":
                df = m.fast_convert(T)
            elif reader == "query":
                df = s2.exec("select x, y from tt where y == 2 * x or y != 2 * x", {"tt": T}).to_pandas()
            else:
                part = T[0:len(T)]
                df = pd.DataFrame({"x": part["x"].to_numpy(), "y": part["y"].to_numpy()})
        except Exception as e:
            failures.append(repr(e)[:200])
            return
        reads[0] += 1
        if len(df) % 500 or not (df.y.to_numpy() == 2 * df.x.to_numpy()).all():
            failures.append(("torn", len(df)))
            return


threads = [threading.Thread(target=append), threading.Thread(target=read)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print("reads", reads[0], "rows", len(T), "failures", failures[:3])
"""


@pytest.mark.parametrize("source, appender, reader", [
    ("session", "call", "to_pandas"),
    ("session", "script", "to_pandas"),
    ("pandas", "call", "fast_convert"),
    ("session", "script", "fast_convert"),
    ("session", "call", "query"),
    ("pandas", "script", "query"),
    ("session", "script", "index"),
    ("pandas", "call", "index"),
])
def test_a_table_python_holds_is_read_in_whole_appends_while_another_thread_appends(source, appender, reader):
    r = subprocess.run([sys.executable, "-c", HELD_TABLE, source, appender, reader], env=dict(os.environ),
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, (r.returncode, r.stderr[-2000:])
    words = r.stdout.split()
    assert words[:1] == ["reads"] and int(words[1]) >= 3 and int(words[3]) % 500 == 0, r.stdout
    assert r.stdout.strip().endswith("failures []"), r.stdout



# ---- a backtest's result tables, taken once, read while the engine appends day after day

GETTER_READS = """
import sys, threading
sys.path.insert(0, sys.argv[1])
import numpy as np, pandas as pd
import _ziraduzuz as m
from backtest_helpers import BT, STOCK_YEAR, RecordingRun, config_from, engine_namer, flat_day_bars, py
import test_backtest_futures as fut

m.pn_init([])
sys.setswitchinterval(1e-5)
kind, reader, getter, args = sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5:]
days = [d.date() for d in pd.bdate_range("2024-01-02", "2024-06-28")]
bought = set()

if kind == "stock":
    SYMS = ["%06d.XSHG" % (600000 + i) for i in range(40)]

    class Run(RecordingRun):
        config = staticmethod(lambda **over: config_from(
            dict(STOCK_YEAR, dataType=m.Int(4), matchingMode=m.Int(3), commission=0.0, tax=0.0), over))
        names = engine_namer("bt_reads")

    def bars(day, close):
        return flat_day_bars(SYMS, day, close)

    def order(sym, bar):
        return (sym, bar["tradeTime"], m.Int(5), py(bar["close"]), 100, m.Int(1))
else:
    SYMS = [fut.SYM]

    class Run(fut.Run):
        pass

    def bars(day, close):
        return fut.bars([(f"{day} 14:59", close)])

    def order(sym, bar):
        return fut.order(py(bar["tradeTime"]), py(bar["close"]), 1, 1)


def on_bar(ctx, msg, ind):
    for sym in SYMS:
        if sym not in bought:
            bought.add(sym)
            BT["submitOrder"](ctx["engine"], order(sym, msg[sym]))


run = Run({"onBar": on_bar}, dataType=m.Int(4))
call = "%s(e%s)" % (getter, "".join(', "%s"' % SYMS[0] if a == "SYM" else ", " + a for a in args))
run.feed(bars(days[0], 100.0))
run.feed(bars(days[1], 100.5))
session = m.Session()
if reader == "python":
    held = session.exec(call, {"e": run.engine})
    read_once = held.to_pandas
else:
    # Kept in the session only: a script reads it while the engine appends.
    session.exec("t = " + call, {"e": run.engine})
    read_once = lambda: session.exec("select * from t").to_pandas()
frames, failures = [], []
stop = threading.Event()


def read():
    while not stop.is_set() or len(frames) < 3:
        try:
            frames.append(read_once())
        except Exception as e:
            failures.append(repr(e)[:200])
            return


thread = threading.Thread(target=read)
thread.start()
for i in range(2, len(days), 4):
    run.feed(pd.concat([bars(day, 100.0 + i % 7) for day in days[i:i + 4]]) if kind == "stock"
             else m.Table.from_pandas(pd.concat([bars(day, 100.0 + i % 7).to_pandas() for day in days[i:i + 4]]),
                                      types={"tradingDay": "DATE"}))
stop.set()
thread.join()
last = read_once()
for frame in frames:
    if len(frame) > len(last) or not frame.equals(last.iloc[:len(frame)]):
        failures.append(("not a prefix", len(frame), len(last)))
        break
print("reads", len(frames), "rows", len(last), "failures", failures[:3])
run.end()
run.drop()
"""


@pytest.mark.parametrize("kind, reader, getter, args", [
    ("stock", "python", "getDailyPosition", []),
    ("stock", "script", "getDailyPosition", []),
    ("stock", "python", "getDailyPosition", ["SYM"]),
    ("stock", "python", "getDailyTotalPortfolios", []),
    ("stock", "script", "getTradeDetails", []),
    ("futures", "python", "getDailyPosition", []),
    ("futures", "script", "getDailyTradingStatistics", []),
    ("futures", "python", "getDailyTradingStatistics", ["SYM"]),
])
def test_a_result_table_a_getter_handed_out_is_read_whole_while_the_engine_appends(kind, reader, getter, args):
    here = os.path.dirname(os.path.abspath(__file__))
    r = subprocess.run([sys.executable, "-c", GETTER_READS, here, kind, reader, getter] + args, env=dict(os.environ),
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, (r.returncode, r.stderr[-2000:])
    words = r.stdout.split()
    assert words[:1] == ["reads"] and int(words[1]) >= 3, r.stdout
    assert r.stdout.strip().endswith("failures []"), r.stdout


# ---- a node's reply of a shared table another client appends to

NODE = textwrap.dedent("""
    import sys
    import _ziraduzuz as m
    m.pn_init(["node", "-port", sys.argv[1], "-adminPassword", "reads-test-pw"])
    print("ready", flush=True)
    sys.stdin.read()
""")

NODE_APPENDER = textwrap.dedent("""
    import sys
    import _ziraduzuz as m
    m.pn_init([])
    c = m.RemoteConnectionImpl.connect("127.0.0.1", int(sys.argv[1]), "admin", "reads-test-pw")
    for i in range(3000):
        c.sql("tableInsert(shared_t, take(3, 100), %d * 1000 + til(100))" % i)
""")


@pytest.mark.parametrize("query", ["shared_t", "update shared_t set seq = seq * 1l"])
def test_a_nodes_reply_of_a_shared_table_holds_whole_appends_while_another_client_appends(tmp_path, query):
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        port = sock.getsockname()[1]
    env = dict(os.environ, HOME=str(tmp_path))
    node = subprocess.Popen([sys.executable, "-c", NODE, str(port)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            text=True, env=env)
    try:
        assert node.stdout.readline().strip() == "ready"
        c = m.RemoteConnectionImpl.connect("127.0.0.1", port, "admin", "reads-test-pw")
        c.sql("share table(1000:0, `sym`seq, [INT, LONG]) as shared_t")
        appender = subprocess.Popen([sys.executable, "-c", NODE_APPENDER, str(port)], env=env)
        replies, failures = 0, []
        while appender.poll() is None or replies < 3:
            try:
                frame = c.sql(query).to_pandas()
            except Exception as e:
                failures.append(repr(e)[:200])
                break
            replies += 1
            seq = frame.seq.to_numpy()
            if len(frame) % 100 or not (seq % 1000 == np.tile(np.arange(100), len(frame) // 100)).all():
                failures.append(("torn", len(frame)))
                break
        appender.kill()
        assert appender.wait(timeout=60) in (0, -9)
        assert failures == [], (replies, failures)
        assert int(c.sql("size(shared_t)")) % 100 == 0
    finally:
        node.stdin.close()
        rc = node.wait(timeout=60)
    assert rc == 0
