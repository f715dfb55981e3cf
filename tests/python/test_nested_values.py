"""Values nested far deeper than any stack allows: every walk over them ends in a clear error, and freeing
them never overflows the stack. Each case runs in a child process, where a failure used to be a segfault."""
import json
import os
import re
import subprocess
import sys
import textwrap

import pytest

DEEP = 100000
NESTED_ERROR = "The value is nested too deeply"
STACK_LIMIT = r"more levels than the thread's \d+ [KM]iB stack holds"
JSON_LIMIT = "more than 1000 levels"


def refused(result, function, limit=f"{STACK_LIMIT}|{JSON_LIMIT}"):
    """Whether the outcome is the nesting refusal naming the function and the limit."""
    return re.fullmatch(f"err {re.escape(function)}: {NESTED_ERROR} \\(({limit})\\)", result) is not None


BUILD = {
    "tuple": f"x = (1,); for (i in seq(1, {DEEP})) {{ x = (x,) }}",
    "dictionary": f"x = dict(STRING, ANY); x[`a] = 1; for (i in seq(1, {DEEP})) {{ y = dict(STRING, ANY); y[`a] = x; x = y }}",
}

CHILD = textwrap.dedent("""
    import sys
    import _ziraduzuz as m
    m.pn_init([])
    s = m.Session()
    s.exec(sys.argv[1])
    for step in sys.argv[2:]:
        try:
            if step == "python":
                v = s.exec("x")
                v.to_dict() if hasattr(v, "to_dict") else v.to_list()
            elif step == "drop":
                s.exec("undef(`x)")
            elif step == "drop-python":
                v = s.exec("x"); s.exec("undef(`x)"); del v
            else:
                s.exec(step)
            print(step + "\t" + "ok")
        except (RuntimeError, m.Error) as e:
            print(step + "\t" + "err " + str(e))
    print("done")
""")


def run(build, *steps):
    r = subprocess.run([sys.executable, "-c", CHILD, build, *steps], env=dict(os.environ), capture_output=True,
                       text=True, timeout=300)
    assert r.returncode == 0, (r.returncode, r.stderr[-2000:])
    lines = r.stdout.splitlines()
    assert lines[-1] == "done"
    return dict(line.split("\t", 1) for line in lines[:-1])


WALKS = {
    "tuple": ["x == x", "string(x)", "print(x)", "x", "python", "copy(x)", "y = x; y == x", "x[0] == x[0]"],
    "dictionary": ["print(x)", "x", "python", "copy(x)", "x[`a][`a]", "keys(x)"],
}
# the function each walk's refusal names
NAMES = {"x == x": "equal", "string(x)": "string", "print(x)": "print", "copy(x)": "copy",
         "y = x; y == x": "equal", "x[0] == x[0]": "equal", "x": "", "python": "", "x[`a][`a]": "", "keys(x)": ""}


@pytest.mark.parametrize("kind", sorted(BUILD))
def test_walks_over_deeply_nested_values_fail_cleanly(kind):
    outcome = run(BUILD[kind], *WALKS[kind])
    for walk in WALKS[kind]:
        result = outcome[walk]
        assert result == "ok" or refused(result, NAMES[walk], STACK_LIMIT), (walk, result)
    assert refused(outcome["print(x)"], "print", STACK_LIMIT), outcome["print(x)"]
    assert outcome["python"] == "ok" or kind == "dictionary"


@pytest.mark.parametrize("kind", sorted(BUILD))
def test_deeply_nested_values_are_freed_without_recursion(kind):
    outcome = run(BUILD[kind], "drop", BUILD[kind], "drop-python", BUILD[kind])
    assert outcome["drop"] == "ok"
    assert outcome["drop-python"] == "ok"


def test_a_dictionary_holding_itself_prints_with_an_error():
    outcome = run("d = dict(STRING, ANY); d[`self] = d", "print(d)", "d == d", "d[`self] = 0")
    assert refused(outcome["print(d)"], "print", STACK_LIMIT), outcome["print(d)"]
    assert outcome["d[`self] = 0"] == "ok"


@pytest.mark.parametrize("depth", [1, 50, 500])
def test_moderate_nesting_still_works(depth):
    outcome = run(f"x = 7; for (i in seq(1, {depth})) {{ x = (x,) }}", "string(x)", "x == x", "python", "copy(x)")
    assert set(outcome.values()) == {"ok"}, outcome


CALLS_TOO_DEEP = "Function calls are nested too deeply for the thread's stack"


@pytest.mark.parametrize("script", [
    "cross(cross, cross)",
    "cross cross cross",
    "f = cross; f cross f",
    "pcross(pcross, pcross)",
])
def test_a_higher_order_built_in_calling_itself_back_ends_in_an_error(script):
    outcome = run("x = 1", script, "1 + 1")
    assert outcome[script].startswith("err ") and "nested" in outcome[script], outcome
    assert outcome["1 + 1"] == "ok"


def test_built_in_recursion_reports_the_stack_guard():
    assert run("x = 1", "cross(cross, cross)")["cross(cross, cross)"] == f"err {CALLS_TOO_DEEP}"


DEEP_VALUE_WALKS = ["toJson(x)", "toStdJson(x)", "deepCopy(x)", "objectChecksum(x)", "eqObj(x, x)", "1 + 1"]


@pytest.mark.parametrize("kind", sorted(BUILD))
def test_json_writers_copies_and_checksums_refuse_deep_values(kind):
    outcome = run(BUILD[kind], *DEEP_VALUE_WALKS)
    for walk in DEEP_VALUE_WALKS[:-1]:
        assert refused(outcome[walk], walk.split("(")[0]), (walk, outcome[walk])
    assert outcome["1 + 1"] == "ok"


def deep_json(depth, kind):
    if kind == "array":
        return "[" * depth + "1" + "]" * depth
    return '{"a":' * depth + "1" + "}" * depth


JSON_CHILD = textwrap.dedent("""
    import sys
    import _ziraduzuz as m
    m.pn_init([])
    s = m.Session()
    text = sys.stdin.read()
    for call in sys.argv[1:]:
        try:
            v = s.exec(call, {"t": text})
            print(call + "\t" + "ok " + str(v.to_python() if hasattr(v, "to_python") else v))
        except (RuntimeError, m.Error) as e:
            print(call + "\t" + "err " + str(e))
    print("done")
""")


def run_on_text(text, *calls):
    r = subprocess.run([sys.executable, "-c", JSON_CHILD, *calls], input=text, env=dict(os.environ),
                       capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, (r.returncode, r.stderr[-2000:])
    lines = r.stdout.splitlines()
    assert lines[-1] == "done"
    return dict(line.split("\t", 1) for line in lines[:-1])


JSON_READS = [
    "fromStdJson(t)",
    "fromJson(t)",
    'jsonExtract(t, "$[0]", "string")',
    'jsonExtract(["[1]", t], "$.a", "string")',
    'parseJsonTable(t, table(["a"] as name, ["STRING"] as type))',
    'parseJsonTable(t + "\\n", table(["a"] as name, ["STRING"] as type))',
]


@pytest.mark.parametrize("kind,depth", [("array", 20000), ("object", 40000), ("array", 100000), ("object", 1001)])
def test_json_readers_refuse_texts_nested_past_the_bound(kind, depth):
    text = deep_json(depth, kind)
    outcome = run_on_text(text, *JSON_READS, "1 + 1")
    for call in JSON_READS:
        assert refused(outcome[call], call.split("(")[0], JSON_LIMIT), (call, outcome[call])
    assert outcome["1 + 1"] == "ok 2"
    with pytest.raises(RecursionError):
        json.loads(text)


@pytest.mark.parametrize("kind", ["array", "object"])
def test_json_nested_within_the_bound_reads_and_writes_as_python_json_does(kind):
    text = deep_json(900, kind)
    inner = json.dumps(json.loads(text)["a"] if kind == "object" else json.loads(text)[0], separators=(",", ":"))
    path = "$.a" if kind == "object" else "$[0]"
    outcome = run_on_text(text, "toStdJson(fromStdJson(t)) == t", f'jsonExtract(t, "{path}", "string") == "{inner}"'
                          .replace('"{', "'{").replace('}"', "}'"))
    assert set(outcome.values()) == {"ok True"}, outcome
    assert json.dumps(json.loads(text), separators=(",", ":")) == text


def test_brackets_inside_json_strings_do_not_count_as_nesting():
    text = json.dumps(["[" * 5000, {"k": "{" * 5000}], separators=(",", ":"))
    outcome = run_on_text(text, "size(fromStdJson(t))", "toStdJson(fromStdJson(t)) == t")
    assert outcome == {"size(fromStdJson(t))": "ok 2", "toStdJson(fromStdJson(t)) == t": "ok True"}
