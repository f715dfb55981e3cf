"""A node that silent or slow peers cannot shut: connections that never log in make way for those that do and are
told why, a reply nobody reads is held once and dropped after the send deadline, a login's deadline covers the
connect, a frame the node cannot hold is refused in words, and a client's send has a deadline too. The node runs in
a child process on 127.0.0.1 with short deadlines set for the test."""
import os
import signal
import socket
import struct
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import _ziraduzuz as m
from node_helpers import Node, eventually, free_port, within

PW = "silent-sockets-pw"


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


@pytest.fixture
def start_node(tmp_path):
    nodes = []

    def start(*settings):
        node = Node(tmp_path, "-adminPassword", PW, *settings)
        nodes.append(node)
        return node

    yield start
    for node in nodes:
        os.kill(node.proc.pid, signal.SIGCONT)
        node.lift_address_cap()
        node.stop()


@pytest.fixture
def client_setting():
    """Sets a setting of this process (the client side) for one test."""
    defaults = {"connectTimeout": "20", "sendTimeout": "60"}
    changed = []

    def set_(key, value):
        changed.append(key)
        m.set_dynamic_config(key, value)

    yield set_
    for key in changed:
        m.set_dynamic_config(key, defaults[key])


def frame(payload):
    return struct.pack("<I", len(payload)) + payload


def text(s):
    b = s.encode()
    return struct.pack("<I", len(b)) + b


def login_frame(user="admin", password=PW):
    return frame(b"\x01" + text(user) + text(password))


def words_then_close(sock, within_s):
    """What the node sent before it closed the connection, or None when it is still open after within_s."""
    sock.settimeout(within_s)
    got = b""
    try:
        while data := sock.recv(65536):
            got += data
    except (ConnectionResetError, BrokenPipeError):
        pass
    except socket.timeout:
        return None
    return got


def logged_in_raw(node):
    s = socket.create_connection(("127.0.0.1", node.port), timeout=10)
    s.sendall(login_frame())
    size = struct.unpack("<I", s.recv(4, socket.MSG_WAITALL))[0]
    assert s.recv(size, socket.MSG_WAITALL)[:1] == b"\x00"
    return s


def test_connections_that_never_log_in_make_way_for_a_login_and_are_told_why(start_node):
    node = start_node("-loginTimeout", "60")
    silent = [socket.create_connection(("127.0.0.1", node.port), timeout=10) for _ in range(200)]
    try:
        outcome = within(20, lambda: node.connect("admin", PW).sql("1 + 1").to_python())
        # the oldest made way, one for each connection past the 128 waiting
        told = [words_then_close(s, 5) for s in silent[:72]]
        still_waiting = words_then_close(silent[-1], 0.2)
    finally:
        for s in silent:
            s.close()
    assert outcome == ("ok", 2)
    assert all(w is not None and b"too many connections were waiting to log in" in w for w in told), told[:3]
    assert still_waiting is None
    assert node.connect("admin", PW).sql("2 + 2").to_python() == 4


@pytest.mark.parametrize("sent", [b"", struct.pack("<I", 100) + b"\x01"], ids=["silent", "half a login"])
def test_a_connection_that_does_not_log_in_in_time_is_closed_told_why_and_logged(start_node, sent):
    node = start_node("-loginTimeout", "0.5")
    s = socket.create_connection(("127.0.0.1", node.port), timeout=10)
    s.sendall(sent)
    words = words_then_close(s, 5)
    s.close()
    logged = eventually(lambda: "did not log in within 500 ms" in node.log(), True, 5)
    assert words is not None and b"did not log in within 500 ms" in words, words
    assert logged, node.log()[-2000:]


def test_a_reply_nobody_reads_is_held_once_and_dropped_at_the_send_deadline(start_node):
    node = start_node("-sendTimeout", "5")
    s = logged_in_raw(node)
    before = node.status("VmRSS")
    reply_mb = 20_000_000 * 8 / 2 ** 20
    s.sendall(frame(b"\x02" + text("take(1.0, 20000000)")))
    # the node's send stalls once the socket buffers are full: what it holds then, once it holds still
    time.sleep(0.5)
    readings = [node.status("VmRSS")]
    until = time.monotonic() + 3
    while time.monotonic() < until and (len(readings) < 5 or max(readings[-5:]) - min(readings[-5:]) > 3):
        time.sleep(0.1)
        readings.append(node.status("VmRSS"))
    held = readings[-1] - before
    dropped = eventually(lambda: "read nothing" in node.log(), True, 15)
    answers = node.connect("admin", PW).sql("1 + 1").to_python()
    s.close()
    assert held < 1.5 * reply_mb, (held, reply_mb)
    assert dropped, node.log()[-2000:]
    assert answers == 2


def test_the_login_deadline_covers_the_connect(client_setting):
    client_setting("connectTimeout", "1")
    # a port whose accept queue is full: the system's connect would wait minutes for it
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(0)
    port = listener.getsockname()[1]
    queued = []
    for _ in range(4):
        q = socket.socket()
        q.setblocking(False)
        q.connect_ex(("127.0.0.1", port))
        queued.append(q)
    try:
        outcome = within(15, lambda: m.RemoteConnectionImpl.connect("127.0.0.1", port, "admin", PW))
    finally:
        for q in queued:
            q.close()
        listener.close()
    assert outcome[0] == "error", outcome
    assert f"Couldn't log in to 127.0.0.1:{port}: the node did not answer within 1 s" in str(outcome[1])


def cap_then(node, call):
    node.cap_address_space(100)
    try:
        return within(60, call)
    finally:
        node.lift_address_cap()


ROADS = {
    "an upload": lambda node, c: c.sql("size(t)", vars={"t": np.ones(20_000_000)}),
    "a reply": lambda node, c: c.sql("bigT"),
    "a compressed upload": lambda node, c: m.Session().exec(
        f"h = xdb('127.0.0.1', {node.port}, 'admin', '{PW}'); remoteRunWithCompression(h, 'size', v)",
        {"v": np.ones(20_000_000)}),
}


@pytest.mark.parametrize("road", list(ROADS))
def test_what_the_node_cannot_hold_is_refused_out_of_memory_and_the_connection_serves_on(start_node, road):
    node = start_node()
    c = node.connect("admin", PW)
    c.sql("share table(take(1.0, 10000000) as x) as bigT")
    outcome = cap_then(node, lambda: ROADS[road](node, c))
    after = within(20, lambda: c.sql("1 + 1").to_python())
    assert outcome[0] == "error" and str(outcome[1]) == "Out of memory", outcome
    assert after == ("ok", 2)


def test_a_client_whose_node_reads_nothing_is_told_at_its_send_deadline(start_node, client_setting):
    node = start_node()
    c = node.connect("admin", PW)
    client_setting("sendTimeout", "1")
    os.kill(node.proc.pid, signal.SIGSTOP)
    try:
        outcome = within(20, lambda: c.sql("size(t)", vars={"t": np.ones(10_000_000)}))
    finally:
        os.kill(node.proc.pid, signal.SIGCONT)
    assert outcome[0] == "error", outcome
    assert f"The connection to 127.0.0.1:{node.port} is closed: the node read nothing for 1 s" in str(outcome[1])
    assert node.connect("admin", PW).sql("1 + 1").to_python() == 2


# A node whose process takes its time to tear down after its interpreter's exit began.
SLOW_TEARDOWN_NODE = textwrap.dedent("""
    import sys, time
    import _ziraduzuz as m

    class SlowTeardown:
        def __del__(self, sleep=time.sleep, out=sys.stdout):
            out.write("tearing down\\n")
            out.flush()
            sleep(3)

    keep = SlowTeardown()
    m.pn_init(["node", "-port", sys.argv[1], "-adminPassword", sys.argv[2]])
    print("ready", flush=True)
    sys.stdin.read()
""")


def test_a_node_stops_serving_before_its_process_tears_down(tmp_path):
    port = free_port()
    proc = subprocess.Popen([sys.executable, "-c", SLOW_TEARDOWN_NODE, str(port), PW], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                            env=dict(os.environ, HOME=str(tmp_path)))
    assert proc.stdout.readline().strip() == "ready"
    connected = m.RemoteConnectionImpl.connect("127.0.0.1", port, "admin", PW)
    proc.stdin.close()
    tearing = proc.stdout.readline().strip()
    # what its connection threads would use is going: they are gone already
    late = within(10, lambda: m.RemoteConnectionImpl.connect("127.0.0.1", port, "admin", PW))
    earlier = within(10, lambda: connected.sql("1 + 1"))
    code = proc.wait(timeout=60)
    assert tearing == "tearing down"
    assert late[0] == "error" and "Couldn't connect to 127.0.0.1" in str(late[1]), late
    assert earlier[0] == "error" and "is closed" in str(earlier[1]), earlier
    assert code == 0
