"""A node in a child process on 127.0.0.1 with a home of its own, and waiting on what other threads do."""
import os
import resource
import socket
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import _ziraduzuz as m

NODE = textwrap.dedent("""
    import sys
    import _ziraduzuz as m
    m.pn_init(["node", "-port"] + sys.argv[1:])
    print("ready", flush=True)
    sys.stdin.read()
""")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Node:
    def __init__(self, home, *args):
        self.home = home
        self.port = free_port()
        with open(home / "node.log", "a") as log:
            self.proc = subprocess.Popen([sys.executable, "-c", NODE, str(self.port), *args], stdin=subprocess.PIPE,
                                         stdout=subprocess.PIPE, stderr=log, text=True, cwd=home,
                                         env=dict(os.environ, HOME=str(home)))
        assert self.proc.stdout.readline().strip() == "ready"

    def connect(self, user, password):
        return m.RemoteConnectionImpl.connect("127.0.0.1", self.port, user, password)

    def log(self):
        return (self.home / "node.log").read_text(errors="replace")

    def status(self, field):
        """A field of /proc/<pid>/status in MB (VmRSS, VmSize, ...)."""
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) / 1024
        raise AssertionError("no " + field)

    def cap_address_space(self, headroom_mb):
        """Lets the node map at most headroom_mb more than it has mapped now."""
        limit = int((self.status("VmSize") + headroom_mb) * 1024 * 1024)
        resource.prlimit(self.proc.pid, resource.RLIMIT_AS, (limit, resource.RLIM_INFINITY))

    def lift_address_cap(self):
        resource.prlimit(self.proc.pid, resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))

    def stop(self):
        self.proc.stdin.close()
        assert self.proc.wait(timeout=60) == 0


def within(seconds, call):
    """call() run on a thread: ("ok", its value) or ("error", its exception), or ("hung", None) when it has not
    returned within the seconds (the thread is left to end by itself)."""
    outcome = ["hung", None]

    def run():
        try:
            outcome[:] = ["ok", call()]
        except BaseException as e:  # noqa: B902 - handed to the test
            outcome[:] = ["error", e]

    t = threading.Thread(target=run, daemon=True)
    t.start()
    t.join(seconds)
    return tuple(outcome) if not t.is_alive() else ("hung", None)


def eventually(read, expected, timeout=15):
    """What read() gives once it gives expected, or at the timeout."""
    deadline = time.monotonic() + timeout
    while True:
        got = read()
        if got == expected or time.monotonic() > deadline:
            return got
        time.sleep(0.05)


ADMIN_PW = "admin-first-pw"


@pytest.fixture(name="node")
def node_with_first_password(tmp_path):
    """A node in a child process with a fresh home, its administrator's first password ADMIN_PW."""
    m.pn_init([])
    n = Node(tmp_path, "-adminPassword", ADMIN_PW)
    yield n
    n.stop()
