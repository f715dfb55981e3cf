"""A node's door before login: bounded frames, bounded pending connections and idle time, and accepting
goes on after the process runs out of descriptors. The node runs in a child process on 127.0.0.1."""
import os
import select
import socket
import struct
import subprocess
import sys
import textwrap
import time

import pytest

import _ziraduzuz as m

NODE = textwrap.dedent("""
    import resource, sys
    import _ziraduzuz as m
    if sys.argv[2] != "0":
        resource.setrlimit(resource.RLIMIT_NOFILE, (int(sys.argv[2]), int(sys.argv[2])))
    m.pn_init(["node", "-port", sys.argv[1], "-adminPassword", "limits-test-pw"] + sys.argv[3:])
    print("ready", flush=True)
    sys.stdin.read()
""")

USER, PASSWORD = "admin", "limits-test-pw"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Node:
    def __init__(self, tmp_path, nofile=None, settings=()):
        self.port = free_port()
        env = dict(os.environ, HOME=str(tmp_path))
        args = [sys.executable, "-c", NODE, str(self.port), str(nofile or 0), *settings]
        self.log = tmp_path / "node.log"
        with open(self.log, "w") as log:
            self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log,
                                         text=True, env=env)
        assert self.proc.stdout.readline().strip() == "ready"

    def rss_mb(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
        raise AssertionError("no VmRSS")

    def raw(self):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=30)
        return s

    def connect(self):
        return m.RemoteConnectionImpl.connect("127.0.0.1", self.port, USER, PASSWORD)

    def open_descriptors(self):
        return len(os.listdir(f"/proc/{self.proc.pid}/fd"))

    def stop(self):
        self.proc.stdin.close()
        assert self.proc.wait(timeout=60) == 0


@pytest.fixture
def node(tmp_path):
    m.pn_init([])
    n = Node(tmp_path)
    yield n
    n.stop()


def closed_by_peer(sock, within):
    """True once the node has closed the connection, after any words it sent on it."""
    sock.settimeout(within)
    try:
        while sock.recv(65536):
            pass
        return True
    except (ConnectionResetError, BrokenPipeError):
        return True
    except socket.timeout:
        return False


@pytest.mark.parametrize("announced", [1 << 30 | 1, 1 << 30, 64 * 1024 + 1, 0xFFFFFFFF])
def test_frames_before_login_are_capped(node, announced):
    s = node.raw()
    s.sendall(struct.pack("<I", announced) + b"\x01")
    assert closed_by_peer(s, 10)
    s.close()
    assert node.connect().sql("1 + 1").to_python() == 2


def test_memory_stays_small_with_100_idle_connections_announcing_1_gib(node):
    before = node.rss_mb()
    socks = []
    for _ in range(100):
        s = node.raw()
        s.sendall(struct.pack("<I", 1 << 30) + b"\x01")
        socks.append(s)
    time.sleep(0.5)
    assert node.rss_mb() < 64, (before, node.rss_mb())
    # idle connections that announced a frame within the cap, and then wait
    for _ in range(100):
        s = node.raw()
        s.sendall(struct.pack("<I", 60000) + b"\x01")
        socks.append(s)
    time.sleep(0.5)
    assert node.rss_mb() < 64, (before, node.rss_mb())
    for s in socks:
        s.close()
    time.sleep(0.2)
    assert node.connect().sql("size(1 2 3)").to_python() == 3


def test_pending_connections_are_bounded_and_freed_by_closing(node):
    socks = [node.raw() for _ in range(140)]
    time.sleep(0.5)
    readable, _, _ = select.select(socks, [], [], 1.0)
    refused = sum(closed_by_peer(s, 1) for s in readable)
    assert refused >= 140 - 128
    for s in socks:
        s.close()
    time.sleep(0.3)
    assert node.connect().sql("2 * 21").to_python() == 42


def test_idle_and_trickling_logins_are_closed_after_the_login_time(tmp_path):
    m.pn_init([])
    node = Node(tmp_path, settings=["-loginTimeout", "2"])
    idle = node.raw()
    trickle = node.raw()
    trickle.sendall(struct.pack("<I", 1000))
    t0 = time.monotonic()
    idle_closed_at = None
    while time.monotonic() - t0 < 30:
        try:
            trickle.sendall(b"x")  # a byte a second never completes the frame in time
        except (BrokenPipeError, ConnectionResetError):
            break
        if closed_by_peer(trickle, 1):
            break
        if idle_closed_at is None and closed_by_peer(idle, 0.01):
            idle_closed_at = time.monotonic() - t0
    trickle_closed_at = time.monotonic() - t0
    if idle_closed_at is None:
        assert closed_by_peer(idle, 5)
        idle_closed_at = time.monotonic() - t0
    assert 1.5 <= trickle_closed_at <= 10
    assert 1.5 <= idle_closed_at <= 10
    idle.close()
    trickle.close()
    node.stop()


def test_logged_in_clients_still_send_large_frames(node):
    conn = node.connect()
    script = "x = 0\n" + "x = x + 1\n" * 20000 + "x"
    assert len(script) > 64 * 1024
    assert conn.sql(script).to_python() == 20000


def test_accepting_goes_on_after_descriptors_run_out(tmp_path):
    m.pn_init([])
    node = Node(tmp_path, nofile=64)
    socks = []
    try:
        # connects that do not wait for the node: far more than it has descriptors for
        for _ in range(120):
            sock = socket.socket()
            sock.setblocking(False)
            sock.connect_ex(("127.0.0.1", node.port))
            socks.append(sock)
        deadline = time.monotonic() + 20
        while node.open_descriptors() < 64 and time.monotonic() < deadline:
            time.sleep(0.1)
        assert node.open_descriptors() == 64
    finally:
        for s in socks:
            s.close()
    time.sleep(1.0)
    assert node.connect().sql("1 + 2").to_python() == 3
    node.stop()
