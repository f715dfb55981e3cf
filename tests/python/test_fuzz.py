"""Fixed-seed fuzzing of script text, serialised values and remote-node frames. Each target runs in a
child process for a few seconds: no crash, no hang past its timeout, and every failure one of the
classes the API raises (RuntimeError for script errors, the DB-API classes for the rest)."""
import os
import random
import socket
import struct
import subprocess
import sys
import textwrap

import pytest

import _ziraduzuz as m

SECONDS = 3.0
CHILD_TIMEOUT = 120
MEMORY_LIMIT = 3 << 30

SCRIPTS = [
    "1 + 2 * 3", "x = 1 2 3; sum(x) + avg(x)", "rowSum(matrix([1.0, 2.0], [3.0, 4.0]))", "find(1 2 3, 3 1 9)",
    "t = table(1 2 3 as a, `x`y`z as b); select a, b from t where a > 1", "d = dict(`a`b, 1 2); d[`a]",
    "take(1 2 3, 5)", "seq(1, 10)", "rand(10, 5)", "cumsum(1 2 NULL 4)", "string(2024.01.02T03:04:05.006)",
    "wavg(1 2 3, 3 2 1)", "lastNot(matrix(1 2 3, 4 5 6), 9)", "(1, (2, 3), \"a\")", "x = (1,); x = (x,); x == x",
    "mavg(1..0, 2)", "iif(1 2 3 > 2, 1, 0)", "concat(`a`b, \",\")", "def f(x) { return x * 2 }; f(21)",
    "array(INT, 3, 10, 7)", "p = 1:2; append!(p, 3)", "temporalAdd(2024.01.31, 1, `M)", "distinct(3 1 3 2)",
    "x = 1 2 3; x[1] = 9; x", "nullIf(1 2 3, 2)", "decimal64(3.14159, 2) * 2", "in(2, 1 2 3)", "size(til(100))",
    "timestamp(-9223372036854775807)", "matrix(1 2, 3 4) ** matrix(1 0, 0 1)", "groups(`a`b`a)",
]
TOKENS = ["(", ")", "[", "]", "{", "}", ",", ";", ":", "`", "\"", "'", "..", "NULL", "00i", "-", "*", "/", "\\",
          "0", "2147483648", "-9223372036854775808", "1e308", "é", "\x00", "\xff", "x", "t", "d", "f", "each",
          "matrix(", "table(", "dict(", "seq(", "take(", "select ", " from ", " where ", "def ", "return ",
          "@", "#", "$", "!", "&&", "||", "==", "<>", "as", "1:2", "0.0/0", "-1", "2024.13.45", "`a`b"]


def mutate_text(rng, text):
    for _ in range(rng.randint(1, 4)):
        op = rng.randrange(5)
        pos = rng.randint(0, len(text))
        if op == 0 and text:
            text = text[:pos] + text[pos + 1:]
        elif op == 1:
            text = text[:pos] + rng.choice(TOKENS) + text[pos:]
        elif op == 2 and text:
            k = rng.randint(0, len(text))
            a, b = sorted((pos, k))
            text = text[:a] + text[b:]
        elif op == 3:
            text = text[:pos] + rng.choice(SCRIPTS)[:rng.randint(0, 30)] + text[pos:]
        else:
            text = text[:pos] + text[pos:pos + rng.randint(0, 8)] * 2 + text[pos + 8:]
    return text


def mutate_bytes(rng, data):
    data = bytearray(data)
    for _ in range(rng.randint(1, 4)):
        op = rng.randrange(5)
        pos = rng.randint(0, len(data))
        if op == 0 and data:
            data[min(pos, len(data) - 1)] ^= 1 << rng.randrange(8)
        elif op == 1:
            data[pos:pos] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 8)))
        elif op == 2:
            del data[pos:pos + rng.randint(1, 16)]
        elif op == 3 and len(data) >= 4:
            p = min(pos, len(data) - 4)
            data[p:p + 4] = struct.pack("<I", rng.choice([0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF,
                                                          rng.randrange(1 << 32)]))
        else:
            data = data[:pos]
    return bytes(data)


# The child runs cases until its time is up; each case is announced before it runs, so a crash names it.
CHILD = textwrap.dedent("""
    import os, random, resource, sys, time
    resource.setrlimit(resource.RLIMIT_AS, ({limit}, {limit}))
    sys.path.insert(0, {here!r})
    import _ziraduzuz as m
    import test_fuzz as fz
    m.pn_init([])
    rng = random.Random({seed})
    end = time.monotonic() + {seconds}
    n = 0
    while time.monotonic() < end:
        {body}
        n += 1
    print("cases", n, flush=True)
""")

SCRIPT_BODY = """
case = fz.mutate_text(rng, rng.choice(fz.SCRIPTS))
print("case", repr(case), flush=True)
s = m.Session()
try:
    str(s.exec(case))
except (RuntimeError, m.Error):
    pass
del s
"""

LOADS_BODY = """
case = fz.mutate_bytes(rng, rng.choice(corpus))
print("case", case.hex(), flush=True)
try:
    str(m.loads(case))
except m.Error:
    pass
"""


def run_child(body, seed, setup=""):
    here = os.path.dirname(os.path.abspath(__file__))
    body = textwrap.indent(body.strip(), "    ").lstrip()
    code = CHILD.format(limit=MEMORY_LIMIT, here=here, seed=seed, seconds=SECONDS, body=body)
    if setup:
        code = code.replace("rng = random.Random", setup + "\nrng = random.Random")
    r = subprocess.run([sys.executable, "-c", code], env=dict(os.environ), capture_output=True, text=True,
                       timeout=CHILD_TIMEOUT, cwd=os.environ.get("TMPDIR", "/tmp"))
    last = [line for line in r.stdout.splitlines() if line.startswith("case")][-1:]
    assert r.returncode == 0, (r.returncode, last, r.stderr[-3000:])
    assert r.stdout.splitlines()[-1].startswith("cases"), r.stdout[-500:]
    return int(r.stdout.splitlines()[-1].split()[1])


@pytest.mark.parametrize("seed", [1, 2])
def test_mutated_scripts(seed):
    assert run_child(SCRIPT_BODY, seed) > 50


def serialised_corpus():
    m.pn_init([])
    s = m.Session()
    values = ["1", "1.5", "`a", "\"text\"", "2024.01.02", "12:30:00.001", "1 2 NULL 4", "1.0 NULL 3.0", "`a`b`a",
              "(1, \"a\", 2.5)", "((1, 2), (3, (4,)))", "dict(`a`b, 1 2)", "table(1 2 as a, `x`y as b)",
              "matrix(1 2, 3 4)", "1:2", "set(1 2 3)", "decimal64(1.25, 2)", "arrayVector(2 4, 1 2 3 4)",
              "uuid(\"5d212a78-cc48-e3b1-4235-b4d91473ee87\")", "blob(\"xyz\")", "array(DOUBLE, 0)", "NULL"]
    return [m.dumps(s.exec(v)) for v in values]


@pytest.mark.parametrize("seed", [1, 2])
def test_mutated_serialised_values(seed):
    corpus = serialised_corpus()
    setup = f"corpus = [bytes.fromhex(h) for h in {[c.hex() for c in corpus]!r}]"
    assert run_child(LOADS_BODY, seed, setup) > 200


NODE = textwrap.dedent("""
    import resource, sys
    resource.setrlimit(resource.RLIMIT_AS, (%d, %d))
    import _ziraduzuz as m
    m.pn_init(["node", "-port", sys.argv[1], "-adminPassword", "fuzz-pw"])
    print("ready", flush=True)
    sys.stdin.read()
""" % (MEMORY_LIMIT, MEMORY_LIMIT))


def frame(payload):
    return struct.pack("<I", len(payload)) + payload


def text(t):
    b = t.encode()
    return struct.pack("<I", len(b)) + b


def login(user="admin", password="fuzz-pw"):
    return b"\x01" + text(user) + text(password)


@pytest.mark.parametrize("seed", [1])
def test_mutated_node_frames(seed, tmp_path):
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    env = dict(os.environ, HOME=str(tmp_path))
    node = subprocess.Popen([sys.executable, "-c", NODE, str(port)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True, env=env)
    try:
        assert node.stdout.readline().strip() == "ready"
        rng = random.Random(seed)
        corpus = [login(), b"\x02" + text("1 + 1"), b"\x02" + text("x = 1 2 3; sum(x)"),
                  b"\x03" + text("add") + struct.pack("<I", 2) + text(m.dumps(m.Session().exec("1")).decode("latin-1")),
                  b"\x03" + text("size") + struct.pack("<I", 1), b"\x07", b""]
        import time
        end = time.monotonic() + SECONDS
        sent = 0
        while time.monotonic() < end:
            with socket.create_connection(("127.0.0.1", port), timeout=10) as c:
                if rng.random() < 0.7:
                    c.sendall(frame(login()))
                    c.recv(1 << 16)
                for _ in range(rng.randint(1, 12)):
                    payload = mutate_bytes(rng, rng.choice(corpus))
                    data = frame(payload) if rng.random() < 0.8 else mutate_bytes(rng, frame(payload))
                    try:
                        c.sendall(data)
                        c.settimeout(0.2)
                        c.recv(1 << 16)
                    except (socket.timeout, ConnectionError):
                        break
                    sent += 1
            assert node.poll() is None, f"the node died after {sent} frames"
        assert sent > 10
        conn = m.RemoteConnectionImpl.connect("127.0.0.1", port, "admin", "fuzz-pw")
        assert conn.sql("40 + 2").to_python() == 42
    finally:
        node.stdin.close()
        node.wait(timeout=60)
