"""Sessions: scripts, function calls, variables, Python subclasses."""
import re
import subprocess
import sys
import textwrap

import pytest

import _ziraduzuz as m


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


@pytest.fixture
def s():
    return m.Session()


def test_exec_binds_vars_and_wraps_the_result(s):
    assert s.exec("x + 1", {"x": 41}).to_python() == 42
    assert s.exec(scripts="1 + 2").to_python() == 3
    assert s.exec("x").to_python() == 41          # vars stay defined in the session
    assert s.exec("2", {}).to_python() == 2        # an empty map is a map too


def test_exec_with_a_str_and_a_bytes_key_of_one_name_binds_it_once(s):
    s.exec("0", {"a": 1, b"a": 2})
    assert s.exec("a").to_python() == 1


SCRIPT_RUNNERS = {
    "Session.exec": lambda script, vars: m.Session().exec(script, vars),
    "_global_exec": lambda script, vars: m._global_exec(script, vars),
    "sql": lambda script, vars: m.DefaultSessionConnectionImpl.create().sql(script, vars=vars),
}
NULL_OBJECT = "unsupport to convert null object."
UNSUPPORTED = "Cannot convert <class 'object'> to Scalar as it is an unsupported python type."


@pytest.mark.parametrize("runner", SCRIPT_RUNNERS.values(), ids=SCRIPT_RUNNERS.keys())
@pytest.mark.parametrize("make_vars, message", [
    (lambda: {"b": object(), "a": m.Vector()}, NULL_OBJECT),
    (lambda: {"a": object(), "b": m.Vector()}, UNSUPPORTED),
    (lambda: {b"b": object(), "B": m.Vector()}, NULL_OBJECT),      # "B" sorts before "b"
    (lambda: {"ab": object(), b"a": m.Vector()}, NULL_OBJECT),
    (lambda: {"\u00e9": object(), "z": m.Vector()}, NULL_OBJECT),  # UTF-8 bytes above every ASCII letter
], ids=["a before b", "a first already", "upper case first", "prefix first", "by bytes"])
def test_script_variables_convert_in_ascending_byte_order_of_their_names(runner, make_vars, message):
    with pytest.raises(m.DataError, match="^" + re.escape(message) + "$"):
        runner("ran = 1", make_vars())


SCRIPT_HOSTS = {
    "Session.exec": lambda: m.Session().exec,
    "_global_exec": lambda: m._global_exec,
    "sql": lambda: m.DefaultSessionConnectionImpl.create().sql,
}


@pytest.mark.parametrize("host", SCRIPT_HOSTS.values(), ids=SCRIPT_HOSTS.keys())
@pytest.mark.parametrize("bad_vars", [
    {"a": 1, "\ud800": 2},
    {"\udfff": object(), "a": 1},        # refused before any value converts
    {b"a": 1, "x\ud83d": 2},
], ids=["lone high surrogate", "before a value that cannot convert", "after a bytes key"])
def test_script_variables_with_a_key_that_cannot_be_encoded_are_refused_before_anything_runs(host, bad_vars):
    run = host()
    with pytest.raises(RuntimeError, match=re.escape("Unable to cast Python instance of type <class 'dict'> to C++ "
                                                     "type 'map of str to object'")):
        run("surrogateRan = 1", vars=bad_vars)
    assert run("defined('surrogateRan')").to_python() is False


@pytest.mark.parametrize("bad_vars", [{1: 2}, [1], 5])
def test_exec_refuses_vars_that_are_not_a_dict_of_text(s, bad_vars):
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type "):
        s.exec("ran = 1", bad_vars)
    assert s.exec("defined('ran')").to_python() is False


def test_exec_reports_engine_errors(s):
    with pytest.raises(RuntimeError):
        s.exec("undefinedThing + 1")


def test_call_converts_its_arguments_and_returns_the_result(s):
    s.exec("def addOn(a, b) { return a + b }")
    assert s.call("addOn", 1, 2).to_python() == 3
    assert s.call("addOn", "x", "y").to_python() == "xy"


def test_call_of_the_abs_builtin(s):
    try:
        r = s.call("abs", -3)
    except m.DatabaseError as e:
        if "abs" in str(e):
            pytest.skip("the engine's function library offers no abs yet")
        raise
    assert r.to_python() == 3


def test_a_failed_call_raises_and_leaves_the_session_output_in_place(s):
    with pytest.raises(m.DatabaseError):
        s.call("noSuchFunction", 1)
    s.exec("def boom(a) { return a + undefinedName }")
    with pytest.raises(m.DatabaseError, match="undefinedName"):
        s.call("boom", 1)
    assert s.exec("1 + 1").to_python() == 2
    # A value that cannot be converted stops the call before the engine.
    with pytest.raises(m.DataError):
        s.call("addOn", object())


def test_variable_defines_str_and_bytes_names(s):
    assert s.variable({"a": 1, b"bb": 2}) is True
    assert s.exec("a + bb").to_python() == 3


def test_variable_refuses_non_text_keys_and_defines_nothing(s):
    with pytest.raises(m.ProgrammingError, match="^non-string key in upload dictionary is not allowed.$"):
        s.variable({"first": 1, 1: 2})
    assert s.exec("defined('first')").to_python() is False


def test_undef_removes_a_variable_and_ignores_unknown_names(s):
    s.variable({"gone": 1})
    assert s.undef("gone") is None
    assert s.exec("defined('gone')").to_python() is False
    assert s.undef("neverDefined") is None


def test_sessions_are_independent(s):
    other = m.Session()
    s.exec("mine = 1")
    assert other.exec("defined('mine')").to_python() is False


def test_session_objects_take_no_new_attributes(s):
    with pytest.raises(AttributeError):
        s.anything = 1


class OnlyExec(m.Session):
    def exec(self, script, vars=None):
        return "ran " + script


def test_a_python_subclass_replaces_the_operations_it_defines():
    o = OnlyExec()
    assert o.exec("1") == "ran 1"
    for call, name in [(lambda: o.call("f"), "call"), (lambda: o.variable({}), "vars"),
                       (lambda: o.undef("x"), "undef")]:
        with pytest.raises(RuntimeError, match=f'^Tried to call pure virtual function "PellanSession::{name}"$'):
            call()


def test_defining_variables_while_a_script_calls_back_into_python():
    # The worker holds the session while its script calls a Python function,
    # which needs the interpreter lock; variable calls on the main thread must
    # not wait for the session with that lock held. Run apart: a regression
    # would hang, and the timeout below only ends it.
    code = textwrap.dedent("""
        import threading
        import _ziraduzuz as m
        m.pn_init([])
        s = m.Session()
        s.variable({"f": m.FunctionDef(lambda i: i)})
        started = threading.Event()

        def worker():
            started.set()
            s.exec("acc = 0; for (i in 0:20000) { acc = acc + f(i) }; acc")

        t = threading.Thread(target=worker)
        t.start()
        started.wait()
        while t.is_alive():
            s.variable({"v": 1})
            s.undef("v")
        t.join()
        print(s.exec("acc").to_python())
    """)
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == [str(sum(range(20000)))]
