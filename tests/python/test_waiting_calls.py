"""Waits that let Python's other threads run: a reply from a node, a connection, a subscription over one, and a table
another thread holds while it calls a Python function; and a client out of descriptors told so."""
import socket
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import _ziraduzuz as m
from node_helpers import Node


class Ticker:
    """A Python thread counting 5 ms ticks while it runs."""

    def __init__(self):
        self.count = 0
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        while not self.stopped.is_set():
            time.sleep(0.005)
            self.count += 1

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stopped.set()
        self.thread.join()


class Proxy:
    """A port served by a Python thread of this process, passing bytes to and from the node."""

    def __init__(self, port):
        self.port = port
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.address = self.listener.getsockname()[1]
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            upstream = socket.create_connection(("127.0.0.1", self.port))
            for a, b in ((client, upstream), (upstream, client)):
                threading.Thread(target=self.pipe, args=(a, b), daemon=True).start()

    @staticmethod
    def pipe(source, target):
        try:
            while data := source.recv(65536):
                target.sendall(data)
        except OSError:
            pass
        finally:
            for s in (source, target):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def close(self):
        self.listener.close()


@pytest.fixture(scope="module")
def node(tmp_path_factory):
    m.pn_init([])
    node = Node(tmp_path_factory.mktemp("gil-node"), "-adminPassword", "123456")
    conn = node.connect("admin", "123456")
    conn.sql("share streamTable(10000:0, `seq, [LONG]) as gil_ticks; 1")
    yield node
    node.stop()


# Each wait on the node lasts a second; a thread ticking every 5 ms ticks about 200 times when it is let run, once or
# twice when it is not.
@pytest.mark.parametrize("wait", [
    lambda conn: conn.session().exec("sleep(1000); 1"),
    lambda conn: conn.sql("select sleep(1000) as x from table(1 as a)"),
], ids=["session-exec", "sql"])
def test_other_threads_run_while_a_node_answers(node, wait):
    conn = node.connect("admin", "123456")
    with Ticker() as ticker:
        wait(conn)
    assert ticker.count >= 20, ticker.count


def test_a_connection_and_a_subscription_through_a_port_this_process_serves(node):
    proxy = Proxy(node.port)
    try:
        conn = m.RemoteConnectionImpl.connect("127.0.0.1", proxy.address, "admin", "123456")
        answer = conn.sql("1 + 1").to_python()
        got = []
        topic = m.subscribe_impl_with_conn(conn, "gil_ticks", "through_proxy",
                                           lambda msg: got.extend(msg.to_pandas()["seq"])).msg_as_table(True).submit()
        conn.sql("tableInsert(gil_ticks, til(100)); 1")
        deadline = time.monotonic() + 15
        while len(got) < 100 and time.monotonic() < deadline:
            time.sleep(0.01)
        topic.unsubscribe()
    finally:
        proxy.close()
    assert (answer, got) == (2, list(range(100)))


# A script updating a shared table through a Python function holds the table's lock and wants the interpreter lock;
# the main thread meanwhile reads or writes the table from Python. Run in a child with a watchdog: a deadlock ends it.
SHARED_TABLE_WAITS = textwrap.dedent("""
    import faulthandler, sys, threading, time
    import _ziraduzuz as m
    faulthandler.dump_traceback_later(40, exit=True)
    m.pn_init([])
    script = sys.argv[1]
    actions = {
        "to_pandas": lambda T: len(T.to_pandas()),
        "repr": lambda T: len(repr(T)) > 0,
        "column": lambda T: len(T["price"]),
        "cell": lambda T: T.__setitem__((0, "price"), 1.0),
    }
    s = m.Session()
    for name, action in actions.items():
        s.exec("share table(take(`a, 1000) as sym, double(til(1000)) as price) as sh; 1")
        T = s.exec("objByName('sh')")
        calls = []
        def slow(x):
            calls.append(1)
            time.sleep(0.0002)
            return x
        started = threading.Event()
        def update():
            started.set()
            m.Session().exec(script, {"f": m.FunctionDef(slow)})
        b = threading.Thread(target=update)
        b.start()
        started.wait()
        while not calls:
            time.sleep(0.001)
        action(T)
        b.join()
        print(name, len(calls) >= 1000, flush=True)
        s.exec("undef(`sh, SHARED); 1")
""")


@pytest.mark.parametrize("script", ["update sh set price = each(f, price); 1",
                                    "delete from sh where each(f, price) > 100000; 1"], ids=["update", "delete"])
def test_python_reads_a_table_a_script_changes_through_a_python_function(child_env, script):
    proc = subprocess.run([sys.executable, "-c", SHARED_TABLE_WAITS, script], capture_output=True, text=True,
                          timeout=120, env=child_env)
    done = [line.split() for line in proc.stdout.splitlines()]
    assert (proc.returncode, done) == (0, [[name, "True"] for name in ("to_pandas", "repr", "column", "cell")]), \
        proc.stderr[-3000:]


CONNECT_WITHOUT_DESCRIPTORS = textwrap.dedent("""
    import resource, sys
    import _ziraduzuz as m
    m.pn_init([])
    held = []
    resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))
    try:
        while True:
            held.append(open("/dev/null"))
    except OSError:
        pass
    try:
        m.RemoteConnectionImpl.connect("127.0.0.1", int(sys.argv[1]), "admin", "123456")
        print("connected")
    except Exception as e:
        print(e)
""")


def test_a_client_out_of_descriptors_is_told_so(node, child_env):
    proc = subprocess.run([sys.executable, "-c", CONNECT_WITHOUT_DESCRIPTORS, str(node.port)], capture_output=True,
                          text=True, timeout=60, env=child_env)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert f"Couldn't connect to 127.0.0.1:{node.port}: Too many open files" in proc.stdout, proc.stdout
