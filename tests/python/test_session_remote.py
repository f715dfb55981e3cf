"""Remote connections against a second Python process started as a node."""
import os
import socket
import subprocess
import sys
import textwrap

import pytest

import _ziraduzuz as m

NODE = textwrap.dedent("""
    import sys
    import _ziraduzuz as m
    m.pn_init(["node", "-port", sys.argv[1], "-adminPassword", "123456"])
    print("ready", flush=True)
    sys.stdin.read()          # serve until the test closes our stdin
""")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture(scope="module")
def node(tmp_path_factory):
    port = free_port()
    # the node keeps its users under its home directory
    home = tmp_path_factory.mktemp("node-home")
    proc = subprocess.Popen([sys.executable, "-c", NODE, str(port)], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True, env=dict(os.environ, HOME=str(home)))
    assert proc.stdout.readline().strip() == "ready"
    m.pn_init([])
    yield port
    proc.stdin.close()
    assert proc.wait(timeout=60) == 0


@pytest.fixture
def conn(node):
    return m.RemoteConnectionImpl.connect("127.0.0.1", node, "admin", "123456")


def test_sql_runs_on_the_node_in_the_connections_session(conn, node):
    assert conn.sql("x = 3; x * 2").to_python() == 6
    assert conn.sql("x").to_python() == 3
    assert conn.sql("y + x", vars={"y": 1}).to_python() == 4
    other = m.RemoteConnectionImpl.connect("127.0.0.1", node, "admin", "123456")
    assert other.sql("defined('x')").to_python() is False
    assert m._global_exec("defined('x')").to_python() is False


def test_remote_sessions_run_scripts_and_refuse_the_rest(conn):
    conn.sql("z = 10")
    rs = conn.session()
    assert isinstance(rs, m.RemoteSession)
    assert rs.exec("z + 1").to_python() == 11
    assert conn.session() is not rs
    refusals = [
        (lambda: rs.exec("1", {"a": 1}), "RemoteSession.exec does not support the vars parameter."),
        (lambda: rs.call("f"), "Unsupported call method."),
        (lambda: rs.variable({}), "Unsupported variable method."),
        (lambda: rs.undef("z"), "Unsupported undef method."),
    ]
    for call, message in refusals:
        with pytest.raises(m.ProgrammingError) as e:
            call()
        assert str(e.value) == message


def test_remote_connections_cannot_be_entered(conn):
    with pytest.raises(m.ProgrammingError, match="^Unsupported __enter__ method.$"):
        with conn:
            pass
    with pytest.raises(m.ProgrammingError, match="^Unsupported __exit__ method.$"):
        conn.__exit__(None, None, None)


def test_a_remote_connection_passed_as_a_value_is_its_handle(conn):
    conn.sql("w = 5")
    assert isinstance(conn.__pl_constant__, m.Resource)
    assert m.Session().exec("remoteRun(h, 'w * 2')", {"h": conn}).to_python() == 10


def test_node_errors_and_refused_logins(conn, node):
    with pytest.raises(RuntimeError, match="undefinedName"):
        conn.sql("undefinedName + 1")
    assert conn.sql("1 + 1").to_python() == 2
    with pytest.raises(RuntimeError):
        m.RemoteConnectionImpl.connect("127.0.0.1", node, "", "")
    with pytest.raises(RuntimeError):
        m.RemoteConnectionImpl.connect("127.0.0.1", free_port(), "admin", "123456")
