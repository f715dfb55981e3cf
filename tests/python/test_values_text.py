import pytest

import _ziraduzuz as m

# Engine text bytes -> the text str() shows.
ESCAPES = [
    (b"A\xc3\xa9", "A\u00e9"),
    (b"\xff", "\\xFF"),
    (b"\xe2\x82", "\\xE2\\x82"),
    (b"\xe2\x82\xac", "\u20ac"),
    (b"\xf0\x9f\x98\x80", "\U0001F600"),
    (b"\x80abc", "\\x80abc"),
    # Well-formed in shape but not UTF-8: overlong, surrogate, above U+10FFFF.
    (b"\xc0\x80", "\\xC0\\x80"),
    (b"\xe0\x80\x80", "\\xE0\\x80\\x80"),
    (b"\xed\xa0\x80", "\\xED\\xA0\\x80"),
    (b"\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"),
    (b"\xf5\x80\x80\x80", "\\xF5\\x80\\x80\\x80"),
    (b"ok\x00z", "ok\x00z"),
]


@pytest.mark.parametrize("raw,text", ESCAPES)
def test_str_and_repr_escape_invalid_utf8(raw, text):
    s = m.String(raw)
    assert str(s) == text
    assert repr(s) == "String(" + text + ")"


def test_vector_text_is_escaped():
    v = m.Vector.from_list([m.String(b"\xff"), "ok"])
    assert "\\xFF" in str(v)
    assert repr(v).startswith("Vector(")


def test_to_python_of_string_does_not_escape():
    # Invalid bytes are dropped (with an error log line), never escaped.
    assert m.String(b"a\xffb").to_python() == "ab"
    assert m.Blob(b"\xff").to_python() == b"\xff"
