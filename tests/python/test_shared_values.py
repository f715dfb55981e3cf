"""syncDict under concurrent writers, snippet previews, and
remoteRunWithCompression against a node in a second Python process."""
import os
import socket
import struct
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

import _ziraduzuz as m


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


@pytest.fixture
def s():
    return m.Session()


def test_sync_dict_builds_like_dict(s):
    assert s.exec("d = syncDict(INT, DOUBLE); d[1] = 2.5; d[2] = 3.0; d[1]").to_python() == 2.5
    assert s.exec("size(d)").to_python() == 2
    assert s.exec("d = syncDict(`a`b`c, 1 2 3, true); keys(d)").to_list() == ["a", "b", "c"]
    assert s.exec("d = syncDict('SYMBOL', 'LONG'); d[`x] = 7; d[`x]").to_python() == 7
    assert s.exec("dictUpdate!(d, add, `x`y, 1 5); d[`x`y]").to_list() == [8, 5]
    for script, message in [("syncDict(1 2, 1 2 3)", "same length"), ("syncDict('NOPE', INT)", "unknown data type")]:
        with pytest.raises(Exception, match=message):
            s.exec(script)


def test_sync_dict_keeps_every_write_of_concurrent_writers():
    # one dictionary handed to sessions that run on threads of their own
    owner = m.Session()
    d = owner.exec("syncDict(LONG, LONG)")
    threads, writers, per = [], 8, 3000

    def write(k):
        w = m.Session()
        w.exec(f"def fill(mutable d, k, n) {{ for (i in 0:n) {{ d[k * 1000000 + i] = i; dictUpdate!(d, add, -1, 1) }} }}")
        w.exec(f"fill(d, {k}, {per})", {"d": d})

    for k in range(writers):
        threads.append(threading.Thread(target=write, args=(k,)))
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert owner.exec("size(d)", {"d": d}).to_python() == writers * per + 1
    assert owner.exec("d[-1]", {"d": d}).to_python() == writers * per
    keys = np.sort(owner.exec("keys(d)", {"d": d}).to_numpy())
    want = np.sort(np.concatenate([k * 1000000 + np.arange(per) for k in range(writers)] + [np.array([-1])]))
    np.testing.assert_array_equal(keys, want)


# Session A changes a table's columns while session B reads it through a shared dictionary, for a second: the table is
# locked from the moment B can reach it, so B reads whole moments of it. A crash ends the child interpreter.
CONTAINER_READS = textwrap.dedent("""
    import json
    import sys
    import threading
    import time
    import _ziraduzuz as m
    m.pn_init([])
    setup, name = sys.argv[1], sys.argv[2]
    a, b = m.Session(), m.Session()
    a.exec("t = table(100000:0, `a`b`s, [LONG, LONG, STRING]); tableInsert(t, til(1000), til(1000), string(til(1000))); 0")
    a.exec(setup)
    stop, errors = time.monotonic() + 1.0, []

    def write():
        while time.monotonic() < stop:
            a.exec(f"dropColumns!({name}, `s); addColumn({name}, `s, STRING); tableInsert({name}, 1, 1, 'x'); 0")

    def read():
        while time.monotonic() < stop:
            for script in ["size(toJson(gsd[`k]))", "each(size, gsd[`k])", "select * from gsd[`k] where a >= 0"]:
                try:
                    b.exec(script)
                except Exception as e:
                    errors.append(str(e))
    threads = [threading.Thread(target=write), threading.Thread(target=read)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(json.dumps(errors[:3]))
""")


@pytest.mark.parametrize("setup, name", [
    ("gd = syncDict(STRING, ANY); share gd as gsd; gsd[`k] = t; 0", "t"),
    ("gd = dict(STRING, ANY); share gd as gsd; gsd[`k] = t; 0", "t"),
    ("gd = dict(STRING, ANY); gd[`k] = t; share gd as gsd; 0", "t"),
    ("gd = syncDict(STRING, ANY); share gd as gsd; gsd[`k] = t; 0", "gsd[`k]"),
], ids=["syncDict", "dict", "filled-before-share", "edits-through-the-name"])
def test_table_in_a_shared_dictionary_is_read_whole(child_env, setup, name):
    proc = subprocess.run([sys.executable, "-c", CONTAINER_READS, setup, name], capture_output=True, text=True,
                          timeout=60, env=child_env)
    assert (proc.returncode, proc.stdout.strip().splitlines()[-1:]) == (0, ["[]"]), proc.stderr[-2000:]


@pytest.mark.parametrize(
    "script, expected",
    [
        ("snippet(42)", "42"),
        ("snippet('hello')", "hello"),
        ("snippet(1 2 NULL 4)", "[1,2,,4]"),
        ("snippet(1 + til(100), 30)", "[1,2,3,4,5,6... (100 elements)"),
        ("snippet(table(1 2 as a, `x`y as b))", "table(2 rows: a INT, b SYMBOL)"),
        ("snippet(dict(`a`b, 1 2, true))", "dict(2: a->1, b->2)"),
        ("snippet(NULL)", "NULL"),
        ("snippet(concat(take('x', 200)), 10)", "xxxxxxx..."),
    ],
)
def test_snippet_previews(s, script, expected):
    assert s.exec(script).to_python() == expected


def test_snippet_stays_within_its_length(s):
    for script in ["til(100000)", "table(til(1000) as a, til(1000) as b, til(1000) as c, til(1000) as d, til(1000) as e, "
                   "til(1000) as f, til(1000) as g, til(1000) as h, til(1000) as i, til(1000) as j)", "take(`abc, 5000)"]:
        for n in [8, 20, 80]:
            assert len(s.exec(f"snippet({script}, {n})").to_python()) <= n
    with pytest.raises(Exception, match="maxLength"):
        s.exec("snippet(1, 2)")


NODE = textwrap.dedent("""
    import sys
    import _ziraduzuz as m
    m.pn_init(["node", "-port", sys.argv[1], "-adminPassword", "123456"])
    print("ready", flush=True)
    sys.stdin.read()
""")


@pytest.fixture(scope="module")
def node(tmp_path_factory):
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        port = sock.getsockname()[1]
    home = tmp_path_factory.mktemp("node-home")
    proc = subprocess.Popen([sys.executable, "-c", NODE, str(port)], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True, env=dict(os.environ, HOME=str(home)))
    assert proc.stdout.readline().strip() == "ready"
    yield port
    proc.stdin.close()
    assert proc.wait(timeout=60) == 0


def test_remote_run_with_compression_scripts_calls_and_errors(s, node):
    s.exec(f"h = xdb('127.0.0.1', {node}, 'admin', '123456')")
    assert s.exec("remoteRunWithCompression(h, 'x = 21; x * 2')").to_python() == 42
    # the node's session is the connection's, whichever form the frames take
    assert s.exec("remoteRun(h, 'x')").to_python() == 21
    rng = np.random.default_rng(0)
    v = rng.normal(0, 1, 200_000)
    v[rng.random(200_000) < 0.1] = np.nan
    got = s.exec("remoteRunWithCompression(h, 'cumsum', v)", {"v": v}).to_numpy()
    np.testing.assert_allclose(got, s.exec("cumsum(v)", {"v": v}).to_numpy(), rtol=1e-12)
    big = s.exec("remoteRunWithCompression(h, 'take(`abc`defg, 500000)')").to_list()
    assert len(big) == 500000 and big[:3] == ["abc", "defg", "abc"]
    with pytest.raises(Exception, match="nosuchname|not defined|Cannot recognize"):
        s.exec("remoteRunWithCompression(h, 'nosuchname + 1')")
    # the connection still serves after an error
    assert s.exec("remoteRunWithCompression(h, '1 + 1')").to_python() == 2
    with pytest.raises(Exception, match="handle returned by xdb"):
        s.exec("remoteRunWithCompression(1, '1')")


def frame(payload):
    return struct.pack("<I", len(payload)) + payload


def text(b):
    return struct.pack("<I", len(b)) + b


def reply(sock):
    size = struct.unpack("<I", sock.recv(4, socket.MSG_WAITALL))[0]
    return sock.recv(size, socket.MSG_WAITALL)


@pytest.mark.parametrize("body", [
    b"\x01" + struct.pack("<I", 1 << 29) + b"\x00" * 8,   # claims far more than LZ4 can open from 8 bytes
    b"\x01" + struct.pack("<I", 100) + b"\xff" * 40,      # not LZ4
    b"\x07" + struct.pack("<I", 4) + b"abcd",             # unknown method
    b"\x01\x00",                                           # cut short
])
def test_damaged_compressed_frames_are_refused_and_the_connection_goes_on(node, body):
    with socket.create_connection(("127.0.0.1", node)) as sock:
        sock.sendall(frame(b"\x01" + text(b"admin") + text(b"123456")))
        assert reply(sock)[0] == 0
        sock.sendall(frame(b"\x04" + body))
        r = reply(sock)
        assert r[0] == 1
        sock.sendall(frame(b"\x02" + text(b"1 + 1")))
        assert reply(sock)[0] == 0
