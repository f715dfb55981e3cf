"""Engine messages always reach Python as text, and conversion refusals as DataError naming what failed."""
import numpy as np
import pytest

import _ziraduzuz as m


@pytest.fixture(scope="module")
def s():
    m.pn_init([])
    return m.Session()


@pytest.mark.parametrize("script,quoted", [
    ("x + é", "é"),
    ("1 + ∑", "∑"),
    ("y = 😀", "😀"),
    ("a ¢ 1", "¢"),
])
def test_syntax_errors_quote_the_whole_character(s, script, quoted):
    with pytest.raises(RuntimeError) as e:
        s.exec(script)
    assert f"Unexpected character '{quoted}'" in str(e.value)


@pytest.mark.parametrize("script", [b"x + \xe9 + 1", b"\xff", b"1 + \xf0\x9f", b"\xc3"])
def test_messages_quoting_broken_bytes_decode_with_replacement(s, script):
    with pytest.raises(RuntimeError) as e:
        s.exec(script)
    assert "Unexpected character '\ufffd'" in str(e.value)


@pytest.mark.parametrize("data,type_,named", [
    (np.array([b""]), "BOOL", "|S1"),
    (np.array([b"abc"]), "INT", "|S3"),
    (np.array([b"1.5x"]), "DOUBLE", "|S4"),
    (np.array([b"\xdb"]), "IPADDR", "|S1"),
    (np.array([b"\xdb"]), "UUID", "|S1"),
    (np.array(["2020-01"], dtype="datetime64[M]"), "TIME", "datetime64[M]"),
])
def test_convert_vector_refusals_are_data_errors_naming_the_value_or_type(data, type_, named):
    with pytest.raises(m.DataError) as e:
        m.convert_vector(data, 0, type_)
    assert named in str(e.value) and type_ in str(e.value)


@pytest.mark.parametrize("data,type_,expected", [
    (np.array([b"1", b"0"]), "BOOL", [True, False]),
    (np.array([b"12"]), "INT", [12]),
    (np.array(["2020-01-01T00:00:00"], dtype="datetime64[s]"), "DATE", None),
])
def test_convert_vector_accepts_what_converts(data, type_, expected):
    v = m.convert_vector(data, 0, type_)
    if expected is not None:
        assert v.to_list() == expected
