"""Regular expressions over long texts and long patterns: answers as Python's re gives them, or a refusal, never a
stack overflow. The long cases run in a child process, where a failure used to be a segfault."""
import os
import re
import subprocess
import sys
import textwrap

import pytest

import _ziraduzuz as m


@pytest.fixture(scope="module")
def s():
    m.pn_init([])
    return m.Session()


CHILD = textwrap.dedent("""
    import sys
    import _ziraduzuz as m
    m.pn_init([])
    s = m.Session()
    for call in sys.argv[1:]:
        try:
            v = s.exec(call)
            v = v.to_python() if hasattr(v, "to_python") else v.to_list() if hasattr(v, "to_list") else v
            print(call + "\\t" + "ok " + repr(v))
        except (RuntimeError, m.Error) as e:
            print(call + "\\t" + "err " + str(e))
    print("done")
""")


def run(*calls):
    r = subprocess.run([sys.executable, "-c", CHILD, *calls], env=dict(os.environ), capture_output=True, text=True,
                       timeout=300)
    assert r.returncode == 0, (r.returncode, r.stderr[-2000:])
    lines = r.stdout.splitlines()
    assert lines[-1] == "done"
    return dict(line.split("\t", 1) for line in lines[:-1])


def py(v):
    return v.to_python() if hasattr(v, "to_python") else v


def py_find(text, pattern):
    found = re.search(pattern, text)
    return found.start() if found else -1


# (script for the text, the same text in Python, pattern)
LONG_CASES = [
    ('lpad("", 50000, "x")', "x" * 50000, ".*z"),
    ('lpad("", 30000, "x")', "x" * 30000, "[xy]*"),
    ('lpad("", 100000, "ab")', "ab" * 50000, "(a|b)*"),
    ('lpad("", 100000, "x") + "z"', "x" * 100000 + "z", "(x|y)*z"),
    ('lpad("", 100000, "x")', "x" * 100000, "x+"),
]


@pytest.mark.parametrize("text,py_text,pattern", LONG_CASES)
def test_long_texts_match_as_python_re_does(text, py_text, pattern):
    calls = {
        "find": f'regexFind({text}, "{pattern}")',
        "findStr": f'strlen(regexFindStr({text}, "{pattern}"))',
        "count": f'regexCount({text}, "{pattern}")',
        "replace": f'strlen(regexReplace({text}, "{pattern}", "<$&>"))',
    }
    outcome = run(*calls.values())
    first = re.search(pattern, py_text)
    count = len(list(re.finditer(pattern, py_text)))
    replaced = re.sub(pattern, lambda mt: "<" + mt.group(0) + ">", py_text)
    assert outcome[calls["find"]] == f"ok {py_find(py_text, pattern)}"
    assert outcome[calls["findStr"]] == f"ok {len(first.group(0)) if first else 0}"
    assert outcome[calls["count"]] == f"ok {count}"
    assert outcome[calls["replace"]] == f"ok {len(replaced)}"


def test_a_long_row_in_a_query_is_matched():
    call = 'exec regexFind(msg, "x*z") from table(1 2 3 as id, ["a", lpad("", 40000, "x"), "xz"] as msg)'
    assert run(call)[call] == "ok [-1, -1, 0]"


def test_catastrophic_backtracking_is_refused_naming_the_function():
    calls = ['regexFind(lpad("", 40, "x") + "zy", "(x+x+)+y")',
             'regexReplace(["ab", lpad("", 40, "x") + "zy"], "(x+x+)+y", "")', "1 + 1"]
    outcome = run(*calls)
    assert outcome[calls[0]] == "err regexFind: the pattern needs too much backtracking on a text of 42 characters"
    assert outcome[calls[1]].startswith("err regexReplace: the pattern needs too much backtracking")
    assert outcome["1 + 1"] == "ok 2"


def test_a_pattern_too_large_to_compile_is_refused_as_invalid(s):
    with pytest.raises(RuntimeError, match=r"regexFind: Invalid regular expression a{100}\.\.\. \(regular expression is too large\)"):
        s.exec('regexFind("abc", lpad("", 100000, "a"))')
    with pytest.raises(RuntimeError, match=r"Invalid regular expression \( \(missing closing parenthesis\)"):
        s.exec('regexCount("a", "(")')


# (text, pattern[, Python's spelling]): ECMAScript forms and their meaning in Python's re ($ ends the text only).
ORACLE = [
    ("a1b22c333", "[0-9]+"), ("hello world foo", r"\bw\w*"), ("ab\n", "b$", r"b\Z"), ("ab", "b$"), ("x\ny\r\nz", "y.z"),
    ("aaa", "a*"), ("abc", "x*"), ("2024-01-02T03:04:05", r"(\d+)-(\d+)"), ("aabbcc", r"([a-z])\1"),
    ("The Quick brown", r"(?!T)[A-Z]\w+"), ("  lead trail  ", r"\S+$"), ("", ""), ("abc", "(?=b)"),
]


@pytest.mark.parametrize("case", ORACLE, ids=repr)
def test_matching_agrees_with_python_re(s, case):
    text, pattern, py_pattern = (case + (case[1],))[:3]
    args = {"t": text, "p": pattern}
    assert py(s.exec("regexFind(t, p)", args)) == py_find(text, py_pattern)
    assert py(s.exec("regexCount(t, p)", args)) == len(list(re.finditer(py_pattern, text)))
    found = re.search(py_pattern, text)
    assert (py(s.exec("regexFindStr(t, p)", args)) or "") == (found.group(0) if found else "")
    assert (py(s.exec('regexReplace(t, p, "[$&]")', args)) or "") == re.sub(py_pattern, lambda mt: f"[{mt.group(0)}]",
                                                                             text)


@pytest.mark.parametrize("fmt,expected", [
    ("[$1|$2]", "a[b|]c"), ("$$", "a$c"), ("$`|$'", "aa|cc"), ("$9", "ac"), ("$", "a$c"), ("$x", "a$xc"),
])
def test_replacement_formats(s, fmt, expected):
    assert py(s.exec('regexReplace("abc", p, f)', {"p": "(b)(z)?", "f": fmt})) == expected


def test_stream_engine_metrics_with_long_text_keep_their_alias_handling():
    # Long but flat: a 10,000-term sum nests as deep as it is long, which the parser may refuse.
    big = "v + strlen(`" + "x" * 40000 + ") + strlen(`" + "a" * 40000 + ")"
    calls = [
        "dummy = table(1:0, `sym`v, [SYMBOL, LONG]); rout = table(1:0, `sym`s, [SYMBOL, DOUBLE]); "
        f're = createReactiveStateEngine("long_metric", [parseExpr("{big}")], dummy, rout, `sym); '
        "appendMsg(re, table(`a as sym, 2 as v)); exec s from rout",
        'dropStreamEngine("long_metric"); rout = table(1:0, `sym`total, [SYMBOL, LONG]); '
        're = createReactiveStateEngine("alias_metric", [sqlColAlias(<v + 1>, "total")], dummy, rout, `sym); '
        "appendMsg(re, table(`a as sym, 2 as v)); exec total from rout",
    ]
    outcome = run(*calls)
    assert outcome[calls[0]] == "ok [80002.0]"
    assert outcome[calls[1]] == "ok [3]"
