"""A subscriber over a connection to a table that purges its cache: the node keeps the rows it has not been
handed, as for a local subscriber, and rows that are gone before it asks are counted as failed and named, never
skipped in silence. The node runs in a child process on 127.0.0.1."""
import threading
import time

import pytest

import _ziraduzuz as m
from node_helpers import Node, eventually

PW = "remote-purge-pw"

PURGES = {
    "by size": ("share streamTable(1000:0, `seq, [LONG]) as src\nenableTableCachePurge(src, 1000)",
                "table({a} + til(1000) as seq)"),
    "by time": ("share streamTable(1000:0, `t`seq, [TIMESTAMP, LONG]) as src\n"
                "enableTableCachePurge(src, NULL, `t, 1ms, 1000ms)",
                "table(2024.01.01T00:00:00.000 + ({a} + til(1000)) as t, {a} + til(1000) as seq)"),
}


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


@pytest.fixture
def node(tmp_path):
    n = Node(tmp_path, "-adminPassword", PW)
    yield n
    n.stop()


def append(admin, rows, a):
    """Appends rows a to a + 999, a little apart so that each may purge."""
    admin.sql(f"src.append!({rows.format(a=a)})")
    time.sleep(0.005)


@pytest.mark.parametrize("purge", list(PURGES))
def test_a_subscriber_over_a_connection_that_falls_behind_a_purge_gets_every_row(node, purge):
    make, rows = PURGES[purge]
    admin = node.connect("admin", PW)
    admin.sql(make)
    gate, entered = threading.Event(), threading.Event()
    got = []

    def slow(msg):
        entered.set()
        gate.wait(20)
        got.extend(msg.to_pandas()["seq"].tolist())

    t = m.subscribe_impl_with_conn(node.connect("admin", PW), "src", "lag", slow, msg_as_table=True,
                                   offset=0).submit()
    try:
        append(admin, rows, 0)
        assert entered.wait(10)
        for i in range(1, 20):
            append(admin, rows, i * 1000)
        kept = admin.sql("exec first(seq) from src").to_python()
        gate.set()
        eventually(lambda: len(got), 20000, 30)
        delivered, stat = list(got), t.stat
        # once the subscriber has them, the rows go with the next purge
        append(admin, rows, 20000)
        purged = admin.sql("exec first(seq) from src").to_python()
    finally:
        gate.set()
        t.unsubscribe()
    assert kept == 0
    assert delivered == list(range(20000))
    assert (stat.failed_msg_count, stat.last_err_msg) == (0, "")
    assert purged > 0


@pytest.mark.parametrize("purge", list(PURGES))
def test_rows_gone_before_a_subscriber_over_a_connection_asks_are_counted_as_failed(node, purge):
    make, rows = PURGES[purge]
    admin = node.connect("admin", PW)
    admin.sql(make)
    for i in range(5):
        append(admin, rows, i * 1000)
    first = admin.sql("exec first(seq) from src").to_python()
    got = []
    t = m.subscribe_impl_with_conn(node.connect("admin", PW), "src", "late",
                                   lambda msg: got.extend(msg.to_pandas()["seq"].tolist()), msg_as_table=True,
                                   offset=0).submit()
    try:
        eventually(lambda: len(got), 5000 - first, 30)
        stat = t.stat
    finally:
        t.unsubscribe()
    assert first > 0
    assert got == list(range(first, 5000))
    assert stat.failed_msg_count == first
    assert f"Rows 0 to {first - 1} were purged from the table before they were delivered." in stat.last_err_msg
