"""dump, load, dumps and loads: engine values to bytes and back."""
import io
import struct

import pytest

import _ziraduzuz as m


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


VALUES = [
    ("42", "SCALAR"),
    ("3.25", "SCALAR"),
    ("`sym", "SCALAR"),
    ('"text with \\"quotes\\""', "SCALAR"),
    ("2024.02.29", "SCALAR"),
    ("00i", "SCALAR"),
    ("1 2 NULL 4", "VECTOR"),
    ("[1.5, NULL, -2.0]", "VECTOR"),
    ('["a", "", "ccc"]', "VECTOR"),
    ("`x`y`x", "VECTOR"),
    ("seq(1, 5000)", "VECTOR"),
    ("1:3", "PAIR"),
    ("dict(`a`b, 1 2)", "DICTIONARY"),
    ("set(1 2 3)", "SET"),
    ("table(1 2 3 as id, `a`b`c as sym, 1.5 2.5 NULL as price)", "TABLE"),
]


def same(a, b):
    return type(a) is type(b) and str(a.type) == str(b.type) and str(a.form) == str(b.form) and repr(a) == repr(b)


@pytest.mark.parametrize("script,form", VALUES)
def test_dumps_loads_round_trip(script, form):
    value = m._global_exec(script)
    data = m.dumps(value)
    assert isinstance(data, bytes)
    flag = struct.unpack("<h", data[:2])[0]
    assert str(value.form) == form and flag >> 8 == int(value.form)
    back = m.loads(data)
    assert same(back, value)
    assert m.dumps(back) == data


@pytest.mark.parametrize("script,form", VALUES)
def test_dump_load_through_a_file(script, form):
    value = m._global_exec(script)
    f = io.BytesIO()
    assert m.dump(value, f) is None
    assert f.getvalue() == m.dumps(value)
    f.seek(0)
    assert same(m.load(f), value)


def test_table_round_trip_keeps_the_columns():
    t = m._global_exec("table(1 2 3 as id, `a`b`c as sym, 1.5 2.5 NULL as price)")
    back = m.loads(m.dumps(t))
    assert back.to_pandas().equals(t.to_pandas())


class Recorder:
    def __init__(self):
        self.chunks = []

    def write(self, data):
        self.chunks.append(data)


def test_large_values_are_written_in_blocks():
    value = m._global_exec("seq(1, 20000)")
    sink = Recorder()
    m.dump(value, sink)
    assert len(sink.chunks) > 1 and all(isinstance(c, bytes) and len(c) <= 2048 for c in sink.chunks)
    assert b"".join(sink.chunks) == m.dumps(value)
    assert same(m.load(io.BytesIO(b"".join(sink.chunks))), value)


def test_several_values_load_in_sequence_from_one_file():
    scripts = ["7", "seq(1, 3000)", "dict(`a`b, 1 2)", "`p`q"]
    f = io.BytesIO()
    for s in scripts:
        m.dump(m._global_exec(s), f)
    f.write(b"tail")
    f.seek(0)
    for s in scripts:
        assert same(m.load(f), m._global_exec(s))
    assert f.read() == b"tail"              # the reader took only what it needed


class Reader:
    """Hands back each read as the given kind."""

    def __init__(self, data, kind):
        self.f, self.kind = io.BytesIO(data), kind

    def read(self, n):
        chunk = self.f.read(n)
        return self.kind(chunk)


@pytest.mark.parametrize("kind", [bytes, bytearray, lambda b: b.decode("latin-1")])
def test_load_takes_bytes_bytearray_or_text_from_read(kind):
    value = m._global_exec("1 2 3")     # ASCII-range bytes: text reads back as the same bytes
    data = m.dumps(value)
    if kind not in (bytes, bytearray) and any(b >= 0x80 for b in data):
        pytest.skip("text reads are UTF-8")
    assert same(m.load(Reader(data, kind)), value)


@pytest.mark.parametrize("call,error,message", [
    (lambda: m.dumps(5), TypeError, "Parameter obj must be a Constant."),
    (lambda: m.dump(5, io.BytesIO()), TypeError, "Parameter obj must be a Constant."),
    (lambda: m.loads(bytearray(m.dumps(m._global_exec("1")))), TypeError, None),
    (lambda: m.dumps(m._add), m.DataError, "Failed to serialize vudore_vadezizi Constant."),
    (lambda: m.dump(m._global_exec("<a + 1>"), io.BytesIO()), m.DataError,
     "Failed to serialize vudore_vadezizi Constant."),
    (lambda: m.loads(b""), m.DataError, "Failed to read flag."),
    (lambda: m.loads(b"\x04"), m.DataError, "Failed to read flag."),
    (lambda: m.load(io.BytesIO(b"")), m.DataError, "Failed to read flag."),
    (lambda: m.loads(m.dumps(m._global_exec("seq(1, 100)"))[:-3]), m.DataError,
     "Failed to deserialize vudore_vadezizi Constant."),
    (lambda: m.loads(b"\x04\x7f\x01\x00"), m.DataError, "Failed to deserialize vudore_vadezizi Constant."),
    (lambda: m.loads(b"\x04\xff\x01\x00"), m.DataError, "Failed to deserialize vudore_vadezizi Constant."),
    (lambda: m.loads(b"\x04\x01\x01\xff\xff\xff\x7f"), m.DataError,
     "Failed to deserialize vudore_vadezizi Constant."),
    (lambda: m.dump(m._global_exec("1"), io.StringIO()), TypeError, None),
    (lambda: m.load(type("R", (), {"read": lambda self, n: None})()), RuntimeError, "Unable to cast"),
    (lambda: m.load(type("R", (), {"read": lambda self, n: b"\x00" * (n + 1)})()), m.DataError,
     "more bytes than were asked for"),
])
def test_refusals_raise_cleanly(call, error, message):
    with pytest.raises(error) as info:
        call()
    if message is not None:
        assert str(info.value) == message or message in str(info.value)


def test_errors_of_the_file_reach_python_unchanged():
    class Broken:
        def write(self, data):
            raise OSError("disk full")

        def read(self, n):
            raise ValueError("closed")

    with pytest.raises(OSError, match="disk full"):
        m.dump(m._global_exec("seq(1, 10)"), Broken())
    with pytest.raises(ValueError, match="closed"):
        m.load(Broken())


def test_dump_leaves_the_file_open_and_unflushed():
    class Tracked(io.BytesIO):
        flushed = 0

        def flush(self):
            Tracked.flushed += 1
            super().flush()

    f = Tracked()
    m.dump(m._global_exec("1 2"), f)
    assert not f.closed and Tracked.flushed == 0


FIXED_VECTORS = [
    "[true, false, bool(NULL)]", "[1c, char(NULL)]", "[1h, short(NULL), 3h]", "1 2 NULL 4", "[1l, long(NULL)]",
    "[2024.01.02, date(NULL)]", "[2024.01M, month(NULL)]", "[12:00:00.001, time(NULL)]", "[12:01m, minute(NULL)]",
    "[12:00:02, second(NULL)]", "[2024.01.02T03:04:05, datetime(NULL)]",
    "[2024.01.02T03:04:05.006, timestamp(NULL)]", "[13:00:00.000000007, nanotime(NULL)]",
    "[2024.01.02T03:04:05.000000008, nanotimestamp(NULL)]", "[1.5f, float(NULL)]", "[1.5, NULL, -2.0]",
    "[uuid('5d212a78-cc48-e3b1-4235-b4d91473ee87'), uuid(NULL)]", "[ipaddr('192.168.1.13'), ipaddr(NULL)]",
    "[int128('e1671797c52e15f763380b45e841ec32'), int128(NULL)]", "[decimal32(1.234, 3), decimal32(NULL, 3)]",
    "[decimal64(-3.14159265, 8), decimal64(NULL, 8)]", "[decimal128('-1.25', 20), decimal128(NULL, 20)]",
    "1.0 2.0 3.0", "seq(1, 100000)", "take(00f, 3)", "[1, 2][0:0]",
]


@pytest.mark.parametrize("script", FIXED_VECTORS)
def test_fixed_vectors_dump_as_the_stream_does_and_load_with_their_nulls(script):
    value = m.Session().exec(script)
    streamed = io.BytesIO()
    m.dump(value, streamed)
    assert m.dumps(value) == streamed.getvalue()
    back = m.loads(m.dumps(value))
    assert str(back) == str(value) and str(back.type) == str(value.type)
    s = m.Session()
    s.variable({"a": value, "b": back})
    # the has-null flag follows the content: the loaded vector finds its nulls
    assert str(s.exec("isNull(b)")) == str(s.exec("isNull(a)"))
    if str(value.type) in ("INT", "DOUBLE", "FLOAT", "LONG", "SHORT"):
        assert str(s.exec("sum(b)")) == str(s.exec("sum(a)"))
