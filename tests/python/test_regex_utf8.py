"""Regular expressions over UTF-8 text: a pattern matches characters, not bytes, as Python's re does; a match may
start at the LF of a CR LF; every pattern the ECMAScript reading took keeps its meaning. The table of patterns x
texts (data/regex_compat.json, made by scripts/regex_compat.py from an older build and Python's re) is the
reference: each cell answers as expected, and a cell of ASCII pattern and text answers as the older build did."""
import json
import os
import random
import re
import sys

import pytest

import _ziraduzuz as m

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "scripts"))
import regex_compat  # noqa: E402

with open(regex_compat.TABLE, encoding="utf-8") as f:
    TABLE = json.load(f)


@pytest.fixture(scope="module")
def s():
    m.pn_init([])
    return m.Session()


def values(v):
    return v.to_list() if hasattr(v, "to_list") else v


@pytest.fixture(scope="module")
def answers():
    return regex_compat.build_answers()


@pytest.mark.parametrize("entry", TABLE["patterns"], ids=[e["pattern"] for e in TABLE["patterns"]])
def test_the_table_of_patterns_and_texts(answers, entry):
    p = entry["pattern"]
    new = regex_compat.cells(answers[p])
    expected = regex_compat.cells(entry["expected"])
    old = regex_compat.cells(entry["old"])
    for i, text in enumerate(TABLE["texts"]):
        assert new[i] == expected[i], (p, text, new[i], expected[i])
        if old[i] != "ERR" and not regex_compat.non_ascii(p, text):
            assert new[i] == old[i], (p, text, new[i], old[i])


def test_the_table_has_no_unexplained_change(answers):
    counts, wrong, unexplained = regex_compat.compare(answers, TABLE)
    assert not wrong and not unexplained
    assert counts["cells"] == len(TABLE["patterns"]) * len(TABLE["texts"])


@pytest.mark.parametrize("call,expected", [
    ('regexReplace(["贵州茅台", "平安银行，股份。"], "[，。]", "")',
     ["贵州茅台", "平安银行股份"]),
    ('regexReplace("crème brûlée", "[éè]", "e")', "creme brûlee"),
    ('regexCount("中文", ".")', 2),
    ('regexFindStr("中文abc", "^..")', "中文"),
    ('regexReplace("😀x", ".", "-")', "--"),
    ('regexReplace("中文", "", "|")', "|中|文|"),
    ('regexCount("中文", "x*")', 3),
    ('regexFind("a\\r\\nb", "\\\\sb")', 2),
    ('regexCount("a\\r\\nb", "\\\\sb")', 1),
    ('regexReplace("a\\r\\nb", "\\\\sb", "B")', "a\rB"),
    ('regexCount("line1\\r\\nline2\\r\\n", "\\\\s\\\\w+")', 1),
    ('regexFind("k=1\\r\\n#c\\r\\n", "\\\\s#")', 4),
    ('regexFind("中a", "a", 1)', 3),
    ('regexFind("中a", "a", 4)', -1),
    ('regexFindStr("中文", "\\\\u6587")', "文"),
    ('regexCount("aaa", "a**")', 2),
    ('regexReplace("ab12", "(\\\\w)(\\\\d)", "[$2$1]")', "a[1b]2"),
    ('regexReplace("价格12元", "(\\\\d+)", "<$&>")', "价格<12>元"),
])
def test_issue_cases(s, call, expected):
    assert values(s.exec(call)) == expected


@pytest.mark.parametrize("text,expected", [("a\x0bb", "aVb"), ("a\nb", "a\nb"), ("a\rb", "a\rb"), ("a\x0cb", "a\x0cb")])
def test_v_is_the_vertical_tab_alone(s, text, expected):
    assert values(s.exec('regexReplace(t, "\\\\v", "V")', {"t": text})) == expected


def test_random_chinese_names_lose_only_the_listed_marks(s):
    rng = random.Random(7)
    chars = [chr(c) for c in range(0x4E00, 0x9FA5)] + ["，", "。", "、"]
    names = ["".join(rng.choice(chars) for _ in range(rng.randint(2, 4))) for _ in range(5000)]
    got = values(s.exec('regexReplace(x, "[，。、]", "")', {"x": names}))
    assert got == [re.sub("[，。、]", "", n) for n in names]
    counts = values(s.exec('regexCount(x, ".")', {"x": names}))
    assert counts == [len(n) for n in names]


def test_text_that_is_not_utf8_is_searched_around_its_stray_bytes(s):
    # Python bytes arrive as a BLOB: a lone \xff between letters is never matched and is kept as it was
    t = {"t": b"a\xffb\xe4\xb8\xad"}
    assert values(s.exec('regexCount(t, "[a-z]")', t)) == 2
    assert values(s.exec('regexFind(t, "b")', t)) == 2
    assert values(s.exec('regexFindStr(t, "\u4e2d")', t)) == "\u4e2d"
    assert values(s.exec('regexCount(t, ".")', t)) == 3
    assert values(s.exec('strlen(regexReplace(t, ".", ""))', t)) == 1
    assert values(s.exec('strlen(regexReplace(t, "[a-z]", "xy"))', t)) == 8


def test_a_pattern_that_is_not_utf8_is_read_byte_by_byte(s):
    assert values(s.exec('regexCount(t, p)', {"t": "\u00e9\u00e9", "p": b"[\xc3]"})) == 2


@pytest.mark.parametrize("pattern,expected", [
    ("(?<=a)b", 2), ("a{2", -1), ("\\x4", None), ("\\u12", None), ("[[.ab.]]", None), ("[[:nope:]]", None),
])
def test_patterns_beyond_ecmascript_answer_or_are_refused_by_name(s, pattern, expected):
    if expected is None:
        with pytest.raises(Exception, match="regexFind: Invalid regular expression"):
            s.exec("regexFind(`xab, p)", {"p": pattern})
    else:
        assert values(s.exec("regexFind(`xab, p)", {"p": pattern})) == expected


DOT_ALL_PATTERNS = ["(?s)a.b", "(?s).", "(?s)a.*b", "(?s:a.)b", "a(?s:.)b", "(?s)a(?-s:.)b", "(?is)A.B",
                    "(?s:(a).)|.", "(?m)^b.", "x(?:.)", "(?i:a.)"]
DOT_ALL_TEXTS = ["a\nb", "ab\nab", "a\n\nb", "\n", "xa\nb\ny", "A\nb"]


@pytest.mark.parametrize("pattern", DOT_ALL_PATTERNS)
def test_dot_all_takes_line_ends_where_it_is_set_as_python_does(s, pattern):
    got = [(values(s.exec("regexCount(t, p)", {"t": t, "p": pattern})),
            values(s.exec('regexReplace(t, p, "#")', {"t": t, "p": pattern}))) for t in DOT_ALL_TEXTS]
    assert got == [(len(re.findall(pattern, t)), re.sub(pattern, "#", t)) for t in DOT_ALL_TEXTS]


# Long texts, valid UTF-8 or with stray bytes (an overlong form, a surrogate, a cut character), searched
# many times over: each stretch between stray bytes answers as Python's re answers it alone.
LONG_SHAPES = [
    ("ab\u4e2d" * 8000).encode(),
    ("x=12 \u00e9 " * 5000).encode(),
    ("ab\u4e2d" * 4000).encode() + b"\xff" + ("cd9" * 4000).encode(),
    b"\xe0\x80\x80" + ("12 " * 8000).encode(),
    ("\u6587" * 8000).encode() + b"\xed\xa0\x80z",
    ("a1" * 8000).encode() + b"\xe4\xb8",
]


@pytest.mark.parametrize("text", LONG_SHAPES, ids=lambda t: f"{len(t)} bytes ending {t[-3:]!r}")
@pytest.mark.parametrize("pattern", [".", "[0-9]+", "\u4e2d|\u6587", "a*"])
def test_long_texts_are_searched_stretch_by_stretch(s, text, pattern):
    stretches = text.decode("utf-8", "replace").split("\ufffd")
    if pattern == "a*":
        # Empty matches: on valid text only, where Python's re sees the same characters.
        if len(stretches) > 1:
            return
        got = s.exec('[string(regexCount(t, p)), regexReplace(t, p, "#")]', {"t": stretches[0], "p": pattern})
        assert values(got) == [str(len(re.findall(pattern, stretches[0]))), re.sub(pattern, "#", stretches[0])]
        return
    expected = sum(len(re.findall(pattern, part)) for part in stretches)
    assert values(s.exec("regexCount(t, p)", {"t": text, "p": pattern})) == expected


# A long text with one stray byte in the middle, searched match by match: the stray cuts the text in two
# stretches, as PCRE2 reads such a text. "^" and "$" stay the text's own ends, a line start needs the line
# end before it, and no look behind or match reaches across the stray.
N = 3000
STRAY_CASES = [
    ("^a", b"a" * N + b"\xff" + b"a" * N, 1, 0),
    ("a$", b"a" * N + b"\xff" + b"a" * N, 1, 2 * N),
    ("(?m)^x", b"x\n" * N + b"\xff" + b"x\n" * N, 2 * N - 1, 0),
    ("(?m)x$", b"x\n" * N + b"x\xff" + b"x\n" * N, 2 * N, 0),
    ("(?<=a)b", b"ab" * N + b"\xffb" + b"ab" * N, 2 * N, 1),
    ("\\bx", b"x " * N + b"\xffx " + b"x " * N, 2 * N + 1, 0),
    ("a+", b"a" * N + b"\xff" + b"a" * N, 2, 0),
    ("(?s).", "\u4e2d\n".encode() * N + b"\xe4\xb8" + b"\n" * N, 3 * N, 0),
]


@pytest.mark.parametrize("pattern,text,count,first", STRAY_CASES, ids=[c[0] for c in STRAY_CASES])
def test_a_stray_byte_cuts_a_long_text_in_two_stretches(s, pattern, text, count, first):
    got = s.exec("[regexCount(t, p), regexFind(t, p)]", {"t": text, "p": pattern})
    assert values(got) == [count, first]
