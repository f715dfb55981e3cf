"""A node in a child process on 127.0.0.1 with a home of its own, and waiting on what other threads do."""
import os
import socket
import subprocess
import sys
import textwrap
import time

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

    def stop(self):
        self.proc.stdin.close()
        assert self.proc.wait(timeout=60) == 0


def eventually(read, expected, timeout=15):
    """What read() gives once it gives expected, or at the timeout."""
    deadline = time.monotonic() + timeout
    while True:
        got = read()
        if got == expected or time.monotonic() > deadline:
            return got
        time.sleep(0.05)
