"""Operands that are a function's own variables are read from the function's frame directly (member
and index reads and writes, arithmetic, comparisons, logic, null tests, assignments). The same
programs give the same values and the same errors whether their names are parameters, locals,
captured copies in a nested function, globals read from a function, or computed values (calls),
on random data with nulls, missing keys and awkward magnitudes; shadowing, recursion, loop
variables reassigned or kept, and undefined variables keep their meaning."""
import math
import random
import re

import pytest

import _ziraduzuz as m

NAMES = ("d", "t", "k", "x", "y", "v", "i")

# Values of each name: dictionaries of ANY and of DOUBLE values keyed by text, keys present and
# missing, numbers of every plain type with nulls and values near the integer limits.
DICTS = {
    "any": 'd = dict(STRING, ANY)\nd["ma5"] = 10.5\nd["ma20"] = double(NULL)\nd["600001.XSHG"] = 7\n'
           'd["600002.XSHG"] = 9223372036854775806l\nd["600003.XSHG"] = true\nd["600004.XSHG"] = "text"',
    "typed": 't = dict(STRING, DOUBLE)\nt["ma5"] = -3.25\nt["ma20"] = 1e300\nt["600001.XSHG"] = double(NULL)\n'
             't["600002.XSHG"] = 0.0',
}
KEYS = ['"ma5"', '"ma20"', '"600001.XSHG"', '"600002.XSHG"', '"600003.XSHG"', '"600004.XSHG"', '"absent"']
NUMBERS = ["1", "-7", "2147483647", "9223372036854775807l", "-9223372036854775807l", "2.5", "-1e308", "int(NULL)",
           "double(NULL)", "true", "false", "0", "long(NULL)"]
VECTOR = "v = [1.5, double(NULL), -2.0, 4.0]"
INDICES = ["0", "1", "3", "5", "int(NULL)"]


def atom(rng, depth):
    r = rng.random()
    if depth <= 0 or r < 0.35:
        return rng.choice(["x", "y", "d[k]", "d.ma5", 'd["ma20"]', "t[k]", "t.ma20", "v[i]", "k"])
    kind = rng.choice(["bin", "bin", "cmp", "not", "neg", "null", "logic", "valid"])
    a = atom(rng, depth - 1)
    if kind == "not":
        return f"not ({a})"
    if kind == "neg":
        return f"-({a})"
    if kind == "null":
        return f"isNull({a})"
    if kind == "valid":
        return f"isValid({a})"
    b = atom(rng, depth - 1)
    if kind == "logic":
        return f"({a}) {rng.choice(['and', 'or'])} ({b})"
    op = rng.choice(["+", "-", "*"]) if kind == "bin" else rng.choice(["==", "!=", "<", ">", "<=", ">="])
    return f"({a}) {op} ({b})"


def computed(expr):
    """The expression with every name a call's result (no variable to read from)."""
    out = expr
    for name in ("d", "t", "v"):
        out = out.replace(f"{name}[", f"pass({name})[").replace(f"{name}.", f"pass({name}).")
    for name in ("k", "x", "y", "i"):
        out = out.replace(f"[{name}]", f"[pass({name})]")
    return out


def outcome(session, text):
    try:
        value = session.exec(text)
    except Exception as e:  # the message is part of what must agree
        return ("error", str(e).splitlines()[0])
    if not str(value.form).endswith("SCALAR"):
        return ("value", str(value))
    v = value.to_python()
    if isinstance(v, float) and math.isnan(v):
        v = "nan"
    return ("value", repr(v))


def forms(expr):
    """The same expression read through parameters, locals, captured copies, globals and calls."""
    params = ", ".join(NAMES)
    local_copies = "\n".join(f"    {n}0 = {n}" for n in NAMES)
    return {
        "parameters": f"def fp({params}) {{\n    return {expr}\n}}\nfp({params})",
        "locals": f"def fl({params}) {{\n{local_copies}\n    return {locals_of(expr)}\n}}\nfl({params})",
        "captured": f"def fk({params}) {{\n    h = def () {{ return {expr} }}\n    return h()\n}}\nfk({params})",
        "globals": f"def fg() {{\n    return {expr}\n}}\nfg()",
        "calls": f"def fc() {{\n    return {computed(expr)}\n}}\nfc()",
        "top level": expr,
    }


def locals_of(expr):
    """The expression over local copies (n0) of the names, each used alone or as an object or key."""
    return re.sub(r"\b(d|t|k|x|y|v|i)\b(?![\"])", lambda mt: mt.group(1) + "0", expr)


@pytest.fixture
def session():
    s = m.Session()
    s.exec(DICTS["any"])
    s.exec(DICTS["typed"])
    s.exec(VECTOR)
    s.exec("def pass(a) { return a }")
    return s


@pytest.mark.parametrize("seed", range(6))
def test_random_expressions_agree_whatever_holds_their_operands(session, seed):
    rng = random.Random(seed)
    for _ in range(30):
        expr = atom(rng, 3)
        session.exec(f"k = {rng.choice(KEYS)}\nx = {rng.choice(NUMBERS)}\ny = {rng.choice(NUMBERS)}\n"
                     f"i = {rng.choice(INDICES)}")
        got = {name: outcome(session, text) for name, text in forms(expr).items()}
        assert len(set(got.values())) == 1, (expr, got)


WRITES = [
    # (statements over d, t, k, x; the value returned), each run on a fresh copy of the data
    "d[k] = x\nreturn d[k]",
    "d.ma5 = x\nreturn d.ma5 + 0",
    "t[k] = x\nreturn t[k]",
    "d[k] += x\nreturn d[k]",
    "t.ma20 -= x\nreturn t.ma20",
    "held = d[k]\nd[k] = x\nreturn [held, d[k]]",
    "d[k] = x\nd[k] = d[k] * 2\nreturn d[k]",
]


@pytest.mark.parametrize("body", WRITES)
@pytest.mark.parametrize("key", ['"ma5"', '"600001.XSHG"', '"600003.XSHG"', '"absent"'])
@pytest.mark.parametrize("number", ["3", "2.5", "double(NULL)", "9223372036854775807l", "true"])
def test_entry_writes_agree_through_parameters_locals_and_globals(body, key, number):
    results = {}
    for form in ("parameters", "locals", "globals"):
        s = m.Session()
        s.exec(DICTS["any"])
        s.exec(DICTS["typed"])
        s.exec(f"k = {key}\nx = {number}")
        indented = "\n".join("    " + line for line in body.splitlines())
        if form == "parameters":
            text = f"def w(mutable d, mutable t, k, x) {{\n{indented}\n}}\nw(d, t, k, x)"
        elif form == "locals":
            # The dictionaries are the globals' own; the key and the number are locals of the function.
            text = f"def w() {{\n    kk = k\n    xx = x\n{indented.replace('[k]', '[kk]').replace(' x', ' xx')}\n}}\nw()"
        else:
            text = f"def w() {{\n{indented}\n}}\nw()"
        res = outcome(s, text)
        after = outcome(s, "[d.ma5, d[k], t[k], t.ma20]") if res[0] == "value" else None
        results[form] = (res, after)
    assert len(set(results.values())) == 1, results


def test_a_parameter_shadows_a_global_and_a_nested_function_reads_its_own_copy():
    s = m.Session()
    s.exec('d = dict(STRING, ANY)\nd["a"] = 1\nk = "a"')
    s.exec('def f(d, k) { inner = def () { return d[k] * 10 }\n return [d[k], inner()] }')
    s.exec('e = dict(STRING, ANY)\ne["b"] = 5')
    assert s.exec('f(e, "b")').to_list() == [5, 50]
    assert s.exec("d[k]").to_python() == 1
    # A local of the same name as a global is the function's own from its first assignment.
    s.exec('def g() { k = "b"\n d = e\n return d[k] }')
    assert s.exec("g()").to_python() == 5
    assert s.exec("k").to_python() == "a"


def test_recursion_reads_each_calls_own_locals():
    s = m.Session()
    s.exec('d = dict(STRING, ANY)\nfor (j in 0:10) d["k" + string(j)] = j * 1.5')
    s.exec('def walk(d, n) { if (n < 0) return 0.0\n here = d["k" + string(n)]\n rest = walk(d, n - 1)\n'
           ' return here + rest * 2 }')
    want = 0.0
    for n in range(10):
        want = n * 1.5 + want * 2
    assert s.exec("walk(d, 9)").to_python() == pytest.approx(want)


def test_loop_variables_kept_or_reassigned_keep_their_own_values():
    rng = random.Random(7)
    symbols = [f"60{n:04d}.XSHG" for n in range(40)]
    values = {sym: rng.choice([rng.uniform(-1e9, 1e9), None, rng.randint(-5, 5)]) for sym in symbols}
    s = m.Session()
    s.variable({"ks": symbols})
    s.exec("d = dict(STRING, ANY)")
    for sym, v in values.items():
        s.exec(f'd["{sym}"] = {"double(NULL)" if v is None else repr(float(v))}')
    s.exec('def run(d, ks) {\n'
           '    kept = array(ANY, 0)\n    got = array(ANY, 0)\n'
           '    for (s in ks) {\n'
           '        if (isNull(d[s])) { kept.append!(s)\n continue }\n'
           '        got.append!(d[s])\n'
           '        s = "600000.XSHG"\n'
           '        got.append!(s)\n'
           '    }\n'
           '    return [kept, got]\n}')
    s.exec("r = run(d, ks)")
    kept, got = s.exec("r[0]").to_list(), s.exec("r[1]").to_list()
    assert kept == [sym for sym in symbols if values[sym] is None]
    want = []
    for sym in symbols:
        if values[sym] is not None:
            want += [float(values[sym]), "600000.XSHG"]
    assert got == want


@pytest.mark.parametrize("text, missing", [
    ("def f() { if (false) { a = 1\n b = 1 }\n return a[b] }", "b"),
    ("def f() { if (false) { a = 1 }\n return a.name }", "a"),
    ("def f() { if (false) { a = 1 }\n return a + 1 }", "a"),
    ("def f() { if (false) { a = 1 }\n return isNull(a) }", "a"),
    ("def f() { if (false) { a = 1 }\n b = a\n return b }", "a"),
    ("def f() { d = dict(STRING, ANY)\n if (false) { k = 1 }\n d[k] = 2 }", "k"),
    ("def f() { if (false) { d = 1 }\n d[\"x\"] = 2 }", "d"),
])
def test_a_local_read_before_its_assignment_names_the_variable(text, missing):
    s = m.Session()
    s.exec(text)
    with pytest.raises(Exception, match=f"Undefined variable '{missing}'"):
        s.exec("f()")


@pytest.mark.parametrize("loop", [
    "for (j in 0:20) {{ {jump}\n got.append!(j) }}",
    "j = -1\nwhile (j < 19) {{ j += 1\n {jump}\n got.append!(j) }}",
    "j = -1\ndo {{ j += 1\n {jump}\n got.append!(j) }} while (j < 19)",
    "for (j in 0:20) {{ for (q in 0:2) {{ {jump}\n got.append!(j * 10 + q) }} }}",
])
@pytest.mark.parametrize("cond", ["j % 3 == 1", "j > 6", "isNull(d[string(j)])", "not (j < 12) and j != 15"])
def test_a_condition_that_only_jumps_breaks_and_continues_as_a_block_of_the_jump_does(loop, cond):
    s = m.Session()
    s.exec('d = dict(STRING, ANY)\nfor (j in 0:20) if (j % 4 != 0) d[string(j)] = j')
    got = {}
    for jump in ("break", "continue"):
        for form in (f"if ({cond}) {jump}", f"if ({cond}) {{ {jump} }}"):
            body = loop.format(jump=form).replace("\n", "\n    ")
            s.exec(f"def run(d) {{\n    got = array(INT, 0)\n    {body}\n    return got\n}}")
            got[(jump, "{" in form)] = s.exec("run(d)").to_list()
        assert got[(jump, False)] == got[(jump, True)]
