"""The columns of stream tables never change: every road that would rename,
add, drop, reorder or replace them, or write their published rows, is refused
and leaves the table, its subscribers and its log as they were. Column changes
of other tables take the table's lock and happen whole or not at all."""
import os
import subprocess
import sys
import textwrap

import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


KINDS = {
    "stream": "streamTable(1000:0, `q`t`v, [LONG, LONG, DOUBLE])",
    "keyed": "keyedStreamTable(`q, table(1000:0, `q`t`v, [LONG, LONG, DOUBLE]))",
    "latest": "latestKeyedStreamTable(`q, `t, table(1000:0, `q`t`v, [LONG, LONG, DOUBLE]))",
}

CHANGED = "The columns of stream table {} can't be changed."
UPDATED = "The rows of stream table {} can't be updated."
# A keyed stream table refuses its key column as a keyed table does.
KEY = "The key column q of a keyed table can't be updated."

ROADS = [
    ("rename!({0}, `v, `w)", CHANGED),
    ("rename!({0}, `a`b`c)", CHANGED),
    ("addColumn({0}, `z, INT)", CHANGED),
    ("{0}[`z] = 1 2 3", CHANGED),
    ("update {0} set z = 1", CHANGED),
    ("dropColumns!({0}, `t)", CHANGED),
    ("dropColumns!({0}, `q)", CHANGED),
    ("reorderColumns!({0}, `v`t`q)", CHANGED),
    ("replaceColumn!({0}, `v, 7.0 8.0 9.0)", CHANGED),
    ("replaceColumn!({0}, `v, `a`b`c)", CHANGED),
    ("replaceColumn!({0}, `q, 7 8 9)", CHANGED),
    ("{0}[`q] = 9l", KEY),
    ("{0}[`v] = 7.0 8.0 9.0", UPDATED),
    ("{0}.v[0] = 9.0", UPDATED),
    ("{0}[`v][1] = 9.0", UPDATED),
    ("update {0} set v = 9.0", UPDATED),
]


def state(s, name):
    t = s.exec(name)
    return list(t.to_pandas().columns), {k: str(v) for k, v in t.types.items()}, t.to_pandas().values.tolist()


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("road,message", ROADS)
def test_column_and_row_changes_of_a_stream_table_are_refused_and_change_nothing(kind, road, message):
    s = m.Session()
    name = "cols_%s_%d" % (kind, [r for r, _ in ROADS].index(road))
    s.exec(f"share {KINDS[kind]} as {name}; {name}.append!(table(1 2 3 as q, 10 20 30 as t, 1.0 2.0 3.0 as v))")
    before = state(s, name)
    with pytest.raises(RuntimeError) as e:
        s.exec(road.format(name))
    if message == KEY and kind == "stream":
        message = UPDATED
    assert message.format(name) in str(e.value)
    assert state(s, name) == before
    # The table takes rows by the schema it had, keys and all.
    s.exec(f"{name}.append!(table(4 3 as q, 40 50 as t, 4.0 5.0 as v))")
    q, t, v = zip(*state(s, name)[2])
    assert list(q[:4]) == [1, 2, 3, 4] and list(v[:4]) == [1.0, 2.0, 3.0, 4.0]
    assert len(set(q)) == 4 and len(q) == (4 if kind == "keyed" else 5)


@pytest.mark.parametrize("key,value,message", [
    ("v", [7.0, 8.0, 9.0], UPDATED),
    ("q", 9, UPDATED),
    ("z", 1, CHANGED),
])
def test_python_writes_into_a_stream_table_are_refused(key, value, message):
    st = m.create_stream_table({"q": "LONG", "v": "DOUBLE"}, 0, 10)
    st.share("py_cols_" + key)
    m._tableInsert(st, pd.DataFrame({"q": [1, 2, 3], "v": [1.0, 2.0, 3.0]}))
    with pytest.raises(Exception, match=message.format("py_cols_" + key)):
        st[key] = value
    assert st.to_pandas().values.tolist() == [[1, 1.0], [2, 2.0], [3, 3.0]]


def test_a_frame_of_a_stream_table_is_its_own():
    s = m.Session()
    st = s.exec("fst = streamTable(1000:0, `q`v, [LONG, LONG]); fst.append!(table(1 2 3 as q, 4 5 6 as v)); fst")
    df = m.fast_convert(st)
    df.iloc[0, 0] = 9
    df.iloc[1, 1] = 9
    assert st.to_pandas().values.tolist() == [[1, 4], [2, 5], [3, 6]]
    assert df.values.tolist() == [[9, 4], [2, 9], [3, 6]]


@pytest.mark.parametrize("make", ["keyedTable(`q, table(long(1 2 3) as q, long(4 5 6) as v))",
                                  "indexedTable(`q, table(long(1 2 3) as q, long(4 5 6) as v))"])
def test_a_frame_of_a_keyed_table_owns_its_keys_and_writes_through_elsewhere(make):
    s = m.Session()
    t = s.exec(f"kt = {make}; kt")
    df = m.fast_convert(t)
    df.iloc[0, 0] = 2
    df.iloc[0, 1] = 40
    assert t.to_pandas().values.tolist() == [[1, 40], [2, 5], [3, 6]]
    # The index still finds every key at its own row.
    s.exec("kt.append!(table(2 1 4 as q, 50 10 70 as v))")
    assert s.exec("kt").to_pandas().values.tolist() == [[1, 10], [2, 50], [3, 6], [4, 70]]


def test_a_refused_reorder_leaves_the_names_as_they_were():
    s = m.Session()
    s.exec("rt = keyedTable(`q, table(1 2 3 as q, 4 5 6 as v))")
    with pytest.raises(RuntimeError, match="reorderColumns!: The table cannot reorder its columns"):
        s.exec("reorderColumns!(rt, `v`q)")
    assert s.exec("columnNames(rt)").to_list() == ["q", "v"]
    s.exec("rt.append!(table(2 as q, 7 as v))")
    assert s.exec("rt").to_pandas().to_dict("list") == {"q": [1, 2, 3], "v": [4, 7, 6]}


def test_a_shared_table_reorders_its_columns_whole():
    s = m.Session()
    s.exec("share table(1 2 3 as q, 4 5 6 as v, `a`b`c as s) as shared_reorder")
    s.exec("reorderColumns!(shared_reorder, `s`v)")
    assert s.exec("shared_reorder").to_pandas().to_dict("list") == {"s": ["a", "b", "c"], "v": [4, 5, 6],
                                                                     "q": [1, 2, 3]}


PERSISTED = textwrap.dedent("""
    import sys, time
    import _ziraduzuz as m
    m.pn_init(["node", "-persistenceDir", sys.argv[1]])
    s = m.Session()
    s.exec("share streamTable(1000:0, `q`v, [LONG, DOUBLE]) as psst; enableTablePersistence(psst, false, false)")
    if sys.argv[2] == "write":
        s.exec("share table(1000:0, `q`v, [LONG, DOUBLE]) as psout")
        s.exec('subscribeTable("", `psst, `cp, 0, tableInsert{psout}, true)')
        s.exec("psst.append!(table(1 2 3 as q, 1.0 2.0 3.0 as v))")
        refused = 0
        for road in ["rename!(psst, `v, `w)", "addColumn(psst, `z, INT)", "psst[`z] = 1 2 3",
                     "dropColumns!(psst, `v)", "reorderColumns!(psst, `v`q)", "replaceColumn!(psst, `v, 7.0 8.0 9.0)",
                     "replaceColumn!(psst, `v, `a`b`c)", "psst[`q] = 9l", "psst.v[0] = 9.0"]:
            try:
                s.exec(road)
            except RuntimeError:
                refused += 1
        s.exec("psst.append!(table(4 as q, 4.0 as v))")
        deadline = time.time() + 30
        while len(s.exec("psout")) < 4 and time.time() < deadline:
            time.sleep(0.01)
        print(refused, s.exec("psout").to_pandas().to_dict("list"))
    print(s.exec("psst").to_pandas().to_dict("list"))
""")


def test_a_persisted_stream_table_reloads_every_row_after_refused_column_changes(tmp_path):
    def run(mode):
        proc = subprocess.run([sys.executable, "-c", PERSISTED, str(tmp_path), mode], capture_output=True, text=True,
                              timeout=60, env=dict(os.environ))
        assert proc.returncode == 0, proc.stderr[-2000:]
        return proc.stdout.strip().splitlines()

    rows = {"q": [1, 2, 3, 4], "v": [1.0, 2.0, 3.0, 4.0]}
    assert run("write") == ["9 " + str(rows), str(rows)]
    assert run("read") == [str(rows)]


# One session changes a shared table's columns (or writes elements of one) while another appends
# to it: each call is whole, so every append either lands in whole rows or is refused.
SHARED_CHANGES = textwrap.dedent("""
    import threading
    import _ziraduzuz as m
    m.pn_init([])
    m.Session().exec("share table(1000:0, `q`v, [LONG, DOUBLE]) as chg")
    done = threading.Event()
    counts = {"appended": 0}

    def change():
        s = m.Session()
        for i in range(300):
            for road in ["addColumn(chg, `x, INT)", "dropColumns!(chg, `x)", "rename!(chg, `v, `w)",
                         "rename!(chg, `w, `v)", "reorderColumns!(chg, `v`q)", "reorderColumns!(chg, `q`v)",
                         "replaceColumn!(chg, `v, double(exec q from chg))", "sortBy!(chg, `q, false)",
                         "chg[`v] = 1.5", "chg.v[0] = 3.0", "chg[`v][1] = 4.0"]:
                try:
                    s.exec(road)
                except RuntimeError:
                    pass
        done.set()

    th = threading.Thread(target=change)
    th.start()
    s = m.Session()
    while not done.is_set():
        try:
            s.exec("tableInsert(chg, table(take(1l, 10) as q, take(2.0, 10) as v))")
            counts["appended"] += 10
        except RuntimeError:
            pass
    th.join()
    t = s.exec("chg")
    names = sorted(t.to_pandas().columns)
    print(names, len(t) == counts["appended"], t.to_pandas().isna().sum().sum())
""")


def test_column_changes_of_a_shared_table_while_another_session_appends():
    proc = subprocess.run([sys.executable, "-c", SHARED_CHANGES], capture_output=True, text=True, timeout=120,
                          env=dict(os.environ))
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert proc.stdout.strip() == "['q', 'v'] True 0", proc.stdout
