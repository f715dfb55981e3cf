"""A Python callable called on an engine thread that Python never created: the
sessions of a node served on a loopback port run on the node's own threads.
Runs in a fresh interpreter, since the node is process-wide."""
import os
import subprocess
import sys
import textwrap


def test_callable_on_a_node_thread_takes_the_lock_and_the_calling_heap(tmp_path):
    code = textwrap.dedent("""
        import socket, threading
        import _ziraduzuz as m
        s = socket.socket(); s.bind(("127.0.0.1", 0)); port = s.getsockname()[1]; s.close()
        m.pn_init(["node", "-port", str(port), "-adminPassword", "123456"])
        seen = []

        def handler(x):
            # the remote session's variable is visible: the context is over the calling heap
            seen.append((threading.get_ident(), m._global_exec("marker").to_python()))
            if x.to_python() < 0:
                raise ValueError("negative")
            return x * 2

        m._global_exec("share g as pyHandler", {"g": m.FunctionDef(handler)})
        conn = m._xdb("127.0.0.1", port, "admin", "123456")
        get = 'h = objByName("pyHandler"); '
        print(m._remoteRun(conn, "marker = 7; " + get + "h(21)").to_python())
        try:
            m._remoteRun(conn, get + "h(-1)")
        except Exception as e:
            print("raised", "negative" in str(e))
        print(m._remoteRun(conn, "marker = 8; " + get + "h(5)").to_python())
        print([v for _, v in seen])
        print(all(ident != threading.get_ident() for ident, _ in seen))
        # this thread's own session never saw the marker
        print(m._global_exec("defined('marker')").to_python())
    """)
    # the node keeps its users under its home directory
    r = subprocess.run([sys.executable, "-c", code], env=dict(os.environ, HOME=str(tmp_path)), capture_output=True,
                       text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ["42", "raised True", "10", "[7, 7, 8]", "True", "False"]


def test_engine_holding_python_callables_at_exit_stops_cleanly():
    code = textwrap.dedent("""
        import _ziraduzuz as m
        m.pn_init([])
        m._global_exec("share g as keptAtExit", {"g": m.FunctionDef(lambda x: x)})
        s = m.Session()
        s.exec("def keep(h) { return h }")
        s.exec("k = keep(g)", {"g": m.FunctionDef(lambda y: y)})
        print("done")
    """)
    r = subprocess.run([sys.executable, "-c", code], env=dict(os.environ), capture_output=True, text=True,
                       timeout=120)
    assert (r.returncode, r.stdout, r.stderr) == (0, "done\n", "")
