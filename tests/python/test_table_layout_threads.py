"""A table's layout (its column names and their order) changed by one thread while another reads a
column by name, or an engine writes its rows into the table: each read or write sees the layout
before or after an edit, never one in between, and the process lives. Each scenario runs in a child
process, so that a crash fails its own test; LAYOUT_SECONDS sets how long each runs."""
import os
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m

SECONDS = os.environ.get("LAYOUT_SECONDS", "3")
HERE = os.path.dirname(os.path.abspath(__file__))


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


def run_child(code, *args, timeout=None):
    timeout = timeout or float(SECONDS) * 4 + 120
    r = subprocess.run([sys.executable, "-c", code, HERE, SECONDS] + list(args), env=dict(os.environ),
                       capture_output=True, text=True, timeout=timeout)
    assert r.returncode == 0, (r.returncode, r.stdout[-1000:], r.stderr[-3000:])
    words = r.stdout.split()
    assert words[:1] == ["reads"] and int(words[1]) > 0, r.stdout
    assert r.stdout.strip().endswith("failures []"), r.stdout[-2000:]


PRELUDE = """
import sys, threading, time
sys.path.insert(0, sys.argv[1])
import numpy as np, pandas as pd
import _ziraduzuz as m

m.pn_init([])
sys.setswitchinterval(1e-5)
SECONDS = float(sys.argv[2])
failures, reads = [], [0]
stop = threading.Event()


def until_stopped(step):
    def loop():
        try:
            while not stop.is_set():
                step()
        except Exception as e:
            failures.append(repr(e)[:300])
    return threading.Thread(target=loop)


def run(*threads, seconds=None, report=True):
    for t in threads:
        t.start()
    time.sleep(seconds or SECONDS)
    stop.set()
    for t in threads:
        t.join()
    if report:
        print("reads", reads[0], "failures", failures[:3])
"""

# ---- a column read by name while another session renames, adds or drops columns

BY_NAME = PRELUDE + """
editor, reader = sys.argv[3], sys.argv[4]
s = m.Session()
s.exec("t = table(1000:0, `a`b, [LONG, LONG]); tableInsert(t, til(100), 2 * til(100)); share t as sh_layout; 0")
edits = {
    "rename": "rename!(sh_layout, `b, `c); rename!(sh_layout, `c, `b); 0",
    "addDrop": "addColumn(sh_layout, `x, INT); dropColumns!(sh_layout, `x); 0",
    "reorder": "reorderColumns!(sh_layout, `b`a); reorderColumns!(sh_layout, `a`b); 0",
}
e = m.Session()
T = s.exec("sh_layout")
r = m.Session()
MISSING = ("b", "no column named", "Can't find", "not found", "Cannot recognize", "doesn't exist", "does not exist", "No such")


def read():
    try:
        if reader == "python":
            col = T["b"]
            v = np.asarray(col.to_numpy() if hasattr(col, "to_numpy") else col)
        else:
            v = r.exec({"dot": "sh_layout.b", "index": "sh_layout[`b]", "sum": "sum(sh_layout.b)"}[reader])
            v = v.to_numpy() if hasattr(v, "to_numpy") else np.asarray(v)
    except Exception as x:
        # The column may be renamed away at that moment: a refusal, not a wrong column.
        if not any(w in str(x) for w in MISSING[1:]):
            failures.append(repr(x)[:300])
        return
    if reader == "sum":
        if int(v) != 9900:
            failures.append(("sum", int(v)))
    elif len(v) != 100 or not (v == 2 * np.arange(100)).all():
        failures.append(("column", v[:5].tolist(), len(v)))
    reads[0] += 1


run(until_stopped(lambda: e.exec(edits[editor])), until_stopped(read))
"""


@pytest.mark.parametrize("editor", ["rename", "addDrop", "reorder"])
@pytest.mark.parametrize("reader", ["dot", "index", "sum", "python"])
def test_a_column_read_by_name_while_another_session_edits_the_layout(editor, reader):
    run_child(BY_NAME, editor, reader)


# ---- two sessions adding columns to one table at once

ADD_COLUMNS = PRELUDE + """
s = m.Session()
s.exec("t = table(1000:0, `a`b, [LONG, LONG]); tableInsert(t, til(100), til(100)); share t as sh_add; 0")


def adder(k):
    ses = m.Session()
    names = ["c%d_%d" % (k, i) for i in range(20)]
    text = "`" + "`".join(names)
    def step():
        ses.exec("addColumn(sh_add, %s, take(INT, 20)); 0" % text)
        got = ses.exec("columnNames(sh_add)")
        missing = [n for n in names if n not in list(got)]
        if missing:
            failures.append(("missing", missing[:3]))
        types = ses.exec("exec typeString from schema(sh_add).colDefs where name in %s" % text)
        if list(types) != ["INT"] * 20:
            failures.append(("types", list(types)[:3]))
        ses.exec("dropColumns!(sh_add, %s); 0" % text)
        reads[0] += 1
    return step


run(until_stopped(adder(0)), until_stopped(adder(1)))
names = list(s.exec("columnNames(sh_add)"))
if names != ["a", "b"]:
    failures.append(("left", names))
"""


def test_two_sessions_adding_columns_to_one_table_each_get_their_own():
    run_child(ADD_COLUMNS)


# ---- a reactive-state engine writing into a Python-held table while another thread edits it

ENGINE_OUTPUT = PRELUDE + """
edit = sys.argv[3]
s = m.Session()
s.exec("share streamTable(1000:0, `sym`v, [SYMBOL, DOUBLE]) as rse_in; "
       "out = table(1000:0, `sym`total, [SYMBOL, DOUBLE]); "
       "rse = createReactiveStateEngine('rse_layout', <cumsum(v)>, table(1:0, `sym`v, [SYMBOL, DOUBLE]), out, `sym); "
       "subscribeTable('', `rse_in, `rse_layout, 0, rse, true); 0")
out = s.exec("out")
e = m.Session()
edits = {
    "addDrop": "addColumn(out, `x, INT); dropColumns!(out, `x); 0",
    "reorder": "reorderColumns!(out, `total`sym); reorderColumns!(out, `sym`total); 0",
}
feed = m.Session()
batch = pd.DataFrame({"sym": ["A", "B"] * 50, "v": np.ones(100)})
fed = [0]


def append():
    try:
        feed.exec("tableInsert(rse_in, t); 0", {"t": m.Table.from_pandas(batch)})
    except Exception as x:
        failures.append(repr(x)[:300])
    fed[0] += 1
    reads[0] += 1
    # A pause between batches keeps the tables within memory however long it runs.
    time.sleep(0.0005)


run(until_stopped(lambda: e.exec(edits[edit], {"out": out})), until_stopped(append), report=False)
# Every row fed is handed to the engine once: wait until the subscription has taken them all.
stat = "select processedMsgCount, failedMsgCount, lastErrMsg from getStreamingStat().subWorkers where topic like '%rse_layout'"
deadline = time.time() + 60
while time.time() < deadline and int(s.exec(stat).to_pandas().processedMsgCount[0]) < 100 * fed[0]:
    time.sleep(0.01)
got = s.exec(stat).to_pandas()
processed, refused = int(got.processedMsgCount[0]), int(got.failedMsgCount[0])
s.exec("unsubscribeTable('', `rse_in, `rse_layout); dropStreamEngine(`rse_layout); 0")
df = s.exec("select sym, total from out").to_pandas()
if processed != 100 * fed[0]:
    failures.append(("processed", processed, 100 * fed[0]))
# A batch the engine can't write (the table has another column then, or its columns are in
# another order) is refused and counted; every other batch is in the table whole.
if len(df) + refused != processed:
    failures.append(("rows", len(df), refused, processed))
if refused and not any(w in got.lastErrMsg[0] for w in ("columns", "Can't append a value")):
    failures.append(("refusal", got.lastErrMsg[0][:200]))
if len(df) and (df.sym.isna().any() or df.total.isna().any()):
    failures.append(("null cells", int(df.sym.isna().sum()), int(df.total.isna().sum())))
# Each key's running sums count up one by one, with none torn: a refused batch counts for nothing.
for sym, g in df.groupby("sym"):
    if not (g.total.to_numpy() == np.arange(1, len(g) + 1)).all():
        failures.append(("sums", sym, g.total.to_numpy()[:5].tolist()))
print("reads", reads[0], "failures", failures[:3])
"""


@pytest.mark.parametrize("edit", ["addDrop", "reorder"])
def test_an_engine_writes_whole_rows_into_a_table_another_thread_edits(edit):
    run_child(ENGINE_OUTPUT, edit)


# ---- a backtest's result tables edited by a Python thread while the engine appends day by day

BACKTEST = PRELUDE + """
from backtest_helpers import BT, STOCK_YEAR, RecordingRun, config_from, engine_namer, flat_day_bars, py

getter, edit = sys.argv[3], sys.argv[4]
days = [d.date() for d in pd.bdate_range("2024-01-02", "2024-12-31")]
SYMS = ["%06d.XSHG" % (600000 + i) for i in range(10)]


class Run(RecordingRun):
    config = staticmethod(lambda **over: config_from(
        dict(STOCK_YEAR, dataType=m.Int(4), matchingMode=m.Int(3), commission=0.0, tax=0.0), over))
    names = engine_namer("bt_layout")


def bars(day, close):
    return flat_day_bars(SYMS, day, close)


step = [0]


def on_bar(ctx, msg, ind):
    # Trades every bar: a buy one day, the sale the next.
    side = 1 if step[0] % 2 == 0 else 3
    step[0] += 1
    for sym in SYMS:
        BT["submitOrder"](ctx["engine"], (sym, msg[sym]["tradeTime"], m.Int(5), py(msg[sym]["close"]), 100,
                                          m.Int(side)))


run_ = Run({"onBar": on_bar}, dataType=m.Int(4))
run_.feed(bars(days[0], 100.0))
session = m.Session()
held = session.exec("%s(e)" % getter, {"e": run_.engine})
edits = {
    "addDrop": "t.addColumn(`zz, DOUBLE); t.dropColumns!(`zz); 0",
    "reorder": "reorderColumns!(t, reverse(columnNames(t))); reorderColumns!(t, reverse(columnNames(t))); 0",
}
editor = m.Session()
names = [py(x) for x in session.exec("columnNames(t)", {"t": held})]


def edit_step():
    editor.exec(edits[edit], {"t": held})


deadline = time.time() + SECONDS
th = until_stopped(edit_step)
th.start()
i = 1
while time.time() < deadline:
    day = days[i % len(days)]
    if i % len(days) == 0:
        break
    try:
        run_.feed(bars(day, 100.0 + i % 3))
    except Exception as x:
        failures.append(repr(x)[:300])
        break
    reads[0] += 1
    i += 1
stop.set()
th.join()
df = session.exec("select %s from t" % ", ".join(names), {"t": held}).to_pandas()
if df.isna().all(axis=1).any():
    failures.append(("empty rows", int(df.isna().all(axis=1).sum())))
print("reads", reads[0], "failures", failures[:3])
run_.drop()
"""


@pytest.mark.parametrize("getter", ["getDailyPosition", "getDailyTotalPortfolios", "getTradeDetails"])
@pytest.mark.parametrize("edit", ["addDrop", "reorder"])
def test_a_backtest_result_table_edited_while_the_engine_appends_days(getter, edit):
    run_child(BACKTEST, getter, edit)


# ---- an OLTP table held by Python, converted while another connection writes

OLTP = PRELUDE + """
store, writer = sys.argv[3], sys.argv[4]
OPTS = {"readOnly": False, "enableWAL": True, "syncOnTxnCommit": False, "enableCheckpoint": True,
        "checkpointThreshold": 100, "checkpointInterval": 60}
cw = m.OLTPConnectionImpl.connect(store, OPTS)
tw = cw.create_table("acc", types={"id": "LONG", "v": "LONG", "w": "LONG"}, primary="id", secondary=[])
m._tableInsert(tw, pd.DataFrame({"id": np.arange(100, dtype=np.int64), "v": np.arange(100, dtype=np.int64),
                                 "w": 2 * np.arange(100, dtype=np.int64)}))
cr = m.OLTPConnectionImpl.connect(store, OPTS)
held = cr.get_table("acc")
n = [100]


def write():
    if writer == "insert":
        ids = np.arange(n[0], n[0] + 50, dtype=np.int64)
        m._tableInsert(tw, pd.DataFrame({"id": ids, "v": ids, "w": 2 * ids}))
        n[0] += 50
    else:
        cw.sql("update acc set v = v + 1, w = w + 2")


def read():
    df = held.to_pandas()
    if df.id.isna().any() or df.v.isna().any() or not (df.w == 2 * df.v).all() or len(df) < 100:
        failures.append(("torn", len(df), int(df.id.isna().sum()), int((df.w != 2 * df.v).sum())))
    reads[0] += 1


run(until_stopped(write), until_stopped(read))
"""


@pytest.mark.parametrize("writer", ["insert", "update"])
def test_an_oltp_table_held_by_python_converts_from_one_moment(tmp_path, writer):
    run_child(OLTP, str(tmp_path / "store"), writer)


# ---- a table nested in a session's answer, read while the script appends to it

NESTED = PRELUDE + """
import random
shape = sys.argv[3]
ROWS = 3000000
s = m.Session()
s.exec("src = table(1 + til(%d) as a, 2 * (1 + til(%d)) as b); 0" % (ROWS, ROWS))
make = "t = table(10:0, `a`b, [LONG, LONG]); " + \\
       ("d = dict(STRING, ANY); d[`a] = t; d" if shape == "dict" else "((t, 1), 2)")
deadline = time.time() + SECONDS
rng = random.Random(7)
while time.time() < deadline:
    # Each round a new answer, read first while the script's append is in flight.
    R = s.exec(make)
    appender = threading.Thread(target=lambda: s.exec("t.append!(src); 0"))
    appender.start()
    time.sleep(rng.random() * 0.02)
    for _ in range(3):
        df = (R["a"] if shape == "dict" else R[0][0]).to_pandas()
        if len(df) not in (0, ROWS) or not (df.b == 2 * df.a).all():
            failures.append(("torn", len(df), int((df.b != 2 * df.a).sum())))
        reads[0] += 1
    appender.join()
print("reads", reads[0], "failures", failures[:3])
"""


@pytest.mark.parametrize("shape", ["dict", "tuple"])
def test_a_table_nested_in_an_answer_reads_whole_appends(shape):
    run_child(NESTED, shape)
