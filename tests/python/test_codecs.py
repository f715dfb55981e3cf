"""md5 against hashlib, pack / unpack against Python's struct module, and
compress / decompress round trips of random vectors with nulls."""
import hashlib
import struct

import numpy as np
import pytest

import _ziraduzuz as m


@pytest.fixture(scope="module")
def s():
    m.pn_init([])
    return m.Session()


def test_md5_agrees_with_hashlib(s):
    rng = np.random.default_rng(1)
    texts = ["", "a", "hello world", "ü日本", "x" * 1000] + ["".join(rng.choice(list("abc,;\n"), 50)) for _ in range(20)]
    got = s.exec("md5(x)", {"x": texts}).to_list()
    assert got == [hashlib.md5(t.encode()).hexdigest() if t else hashlib.md5(b"").hexdigest() for t in texts]
    assert s.exec("md5('abc')") == hashlib.md5(b"abc").hexdigest()
    with pytest.raises(Exception, match="X must be a string"):
        s.exec("md5(1 2 3)")


PACK_CASES = [
    ("<iqd", (1, -2**40, 1.5)),
    (">hHbB?", (-300, 65535, -128, 255, True)),
    ("!IQf", (2**32 - 1, 2**63 - 1, 0.25)),
    ("@bqhd", (1, 2, 3, 4.0)),
    ("=2i3x5s", (7, -7, b"ab")),
    ("<4d", (1e300, -0.0, 5e-324, 3.0)),
    ("c", (b"z",)),
    ("<lL", (-2**31, 2**32 - 1)),
]


def script_value(v):
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, bytes):
        return repr(v.decode())
    if isinstance(v, float):
        return repr(v)
    return f"{v}l" if abs(v) >= 2**31 - 1 else str(v)


@pytest.mark.parametrize("fmt, values", PACK_CASES)
def test_pack_and_unpack_agree_with_struct(s, fmt, values):
    args = ", ".join(script_value(v) for v in values)
    packed = s.exec(f"pack('{fmt}', {args})").to_python()
    assert packed == struct.pack(fmt, *values)
    got = s.exec("unpack(f, b)", {"f": fmt, "b": struct.pack(fmt, *values)}).to_list()
    want = list(struct.unpack(fmt, struct.pack(fmt, *values)))
    assert len(got) == len(want)
    for a, b in zip(got, want):
        if isinstance(b, bytes):
            assert a == b.ljust(len(a), b"\0")
        else:
            assert a == b


@pytest.mark.parametrize(
    "script, message",
    [
        ("pack('<q')", "more values"),
        ("pack('<b', 1, 2)", "More values"),
        ("pack('<b', 300)", "out of range"),
        ("pack('<B', -1)", "out of range"),
        ("pack('<y', 1)", "unknown code"),
        ("unpack('<q', blob('abc'))", "shorter"),
        ("unpack('<b', blob('abc'))", "longer"),
    ],
)
def test_pack_errors(s, script, message):
    with pytest.raises(Exception, match=message):
        s.exec(script)


@pytest.mark.parametrize("method", ["lz4", "zstd"])
@pytest.mark.parametrize(
    "make",
    [
        "take(join(til(100), NULL), 100000)",
        "rand(1000000000l, 50000)",
        "take(1.5 NULL 2.25, 30000)",
        "take([2024.01.02T09:30:00.123, NULL], 1000)",
        "take(`AAPL`MSFT`, 5000)",
        "take(['a', 'bb', '', 'ccc'], 999)",
        "take(til(3), 0)",
    ],
)
def test_compress_round_trips(s, method, make):
    s.exec(f"x = {make}; y = decompress(compress(x, '{method}'))")
    assert s.exec("typestr(x)") == s.exec("typestr(y)")
    assert s.exec("x").to_list() == s.exec("y").to_list()
    if "til(100)" in make:
        assert len(s.exec(f"compress(x, '{method}')").to_python()) * 10 < 4 * 100000


def test_compress_errors(s):
    for script, message in [
        ("compress(1 2 3, 'gzip')", "method"),
        ("decompress(blob('not compressed at all'))", "not a value made by compress"),
        ("decompress(blob(substr(string(compress(til(1000))), 0, 40)))", "corrupt"),
    ]:
        with pytest.raises(Exception, match=message):
            s.exec(script)
