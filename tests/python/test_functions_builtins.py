"""Built-in function attributes: present from import, bound by pn_init,
signature slots emptied by pn_uninit. Lifecycle cases run in a fresh
interpreter: the runtime is process-wide state."""
import inspect
import os
import subprocess
import sys
import textwrap

import pytest

import _ziraduzuz as m

ENDING_IN_BANG = ["append", "appendTuple", "bfill", "cacheDS", "clear", "clearDSCache", "clip", "dictUpdate",
                  "dropColumns", "erase", "ffill", "fill", "isort", "join", "lfill", "memberModify", "nullFill",
                  "pop", "push", "removeHead", "removeTail", "rename", "reorderColumns", "replace", "replaceColumn",
                  "setIndexedMatrix", "setIndexedSeries", "shuffle", "sort", "sortBy", "transDS", "update", "upsert",
                  "winsorize"]


def check(code):
    r = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=dict(os.environ), capture_output=True,
                       text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    return r.stdout.splitlines()


def builtin_attributes(module):
    return [n for n in vars(module) if n.startswith("_") and isinstance(getattr(module, n), module.FunctionDef)]


def test_the_947_attributes_in_byte_order_of_engine_names():
    names = builtin_attributes(m)
    assert len(names) == 947 and len(set(names)) == 947
    assert names[:3] == ["_abs", "_accumulate", "_acf"] and names[-1] == "_zscore"
    # "append!" sorts before "appendTuple!"
    assert names.index("_append_") + 1 == names.index("_appendTuple_")
    assert m._abs is m._abs


def test_names_ending_in_bang_end_in_underscore():
    for base in ENDING_IN_BANG:
        assert isinstance(getattr(m, "_" + base + "_"), m.FunctionDef)
    assert not any(n.endswith("!") for n in dir(m))
    # both the plain and the in-place form exist where the engine has both
    assert m._sort is not m._sort_ and m._clip is not m._clip_


def test_attributes_before_the_runtime_starts():
    out = check("""
        import _ziraduzuz as m
        for f in (m._abs, m._append_, m._zscore):
            try:
                str(f)
                print("no error")
            except m.InterfaceError as e:
                print(e)
        try:
            m._abs(-1)
        except m.InterfaceError as e:
            print(e)
        print(m.check_builtin_function(m._abs))
        try:
            m.check_aggregate_function(m._abs)
        except m.InterfaceError as e:
            print(e)
    """)
    assert out == ["Invalid Reference of Object."] * 4 + ["False", "Invalid Reference of Object."]


def test_pn_init_binds_and_pn_uninit_empties_signatures():
    out = check("""
        import inspect
        import _ziraduzuz as m
        m.pn_init([])
        print(m._defined("nothingHere").to_python(), str(m._defined), repr(m._defined))
        print(all(m.check_builtin_function(getattr(m, n)) for n in ("_defined", "_zscore", "_xdb", "_append_")))
        m._defined.set_meta(inspect.signature(lambda names: 0), {"n": "names"})
        m._global_exec("known = 1")
        print(m._defined(n="known").to_python())
        m.pn_init([])                      # binds again while running; the aliases survive
        print(m._defined(n="known").to_python())
        m.pn_uninit()
        for call in (lambda: m._defined("known"), lambda: m.create_partial(m._defined, "x")):
            try:
                call()
                print("no error")
            except m.InterfaceError as e:
                print(e)
        m.pn_init([])                      # a new start makes them usable again
        print(m._defined("known").to_python())
    """)
    assert out == ["False defined FunctionDef(defined)", "True", "True", "True", "Invalid Reference of Object.",
                   "Invalid Reference of Object.", "False"]


def engine_name(attribute):
    return attribute[1:-1] + "!" if attribute.endswith("_") else attribute[1:]


def test_names_the_engine_does_not_know_stay_empty_but_builtin():
    m.pn_init([])
    unknown = [n for n in builtin_attributes(m) if m.get_function_info(engine_name(n)) is None]
    if not unknown:
        pytest.skip("the engine knows every name")
    f = getattr(m, unknown[0])
    assert m.check_builtin_function(f) is True
    with pytest.raises(m.InterfaceError, match=r"^Invalid Reference of Object\.$"):
        str(f)
    with pytest.raises(m.InterfaceError, match=r"^Invalid Reference of Object\.$"):
        f(1)
    with pytest.raises(m.InterfaceError, match=r"^Invalid Reference of Object\.$"):
        m.check_aggregate_function(f, 1)


def test_abs_after_start():
    m.pn_init([])
    if m.get_function_info("abs") is None:
        pytest.skip("the engine library has no abs yet")
    assert m._abs(-1).to_python() == 1
    assert (str(m._abs), repr(m._abs)) == ("abs", "FunctionDef(abs)")


def test_builtin_without_signature_refuses_keywords():
    m.pn_init([])
    assert m._defined("nothingHere").to_python() is False
    with pytest.raises(TypeError, match="unexpected keyword argument"):
        m._defined(names="nothingHere")
