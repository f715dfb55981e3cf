"""Connections, contexts and the per-thread current session."""
import gc
import threading

import pytest

import _ziraduzuz as m


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


def defined(name):
    """Whether the calling thread's current session holds the name."""
    return m._global_exec(f"defined('{name}')").to_python()


def test_global_exec_inside_a_connection_lands_in_that_connection():
    m._global_undef("b")
    with m.DefaultSessionConnectionImpl.create() as c:
        m._global_exec("b = 5")
        assert c.sql("b").to_python() == 5
    assert not defined("b")
    assert c.sql("b").to_python() == 5


def test_enter_returns_the_connection_itself():
    c = m.DefaultSessionConnectionImpl.create()
    with c as entered:
        assert entered is c


def test_nested_connections_restore_the_outer_one():
    outer, inner = m.DefaultSessionConnectionImpl.create(), m.DefaultSessionConnectionImpl.create()
    with outer:
        m._global_exec("where = 'outer'")
        with inner:
            m._global_exec("where = 'inner'")
        assert m._global_exec("where").to_python() == "outer"
    assert inner.sql("where").to_python() == "inner"
    assert not defined("where")


def test_sql_outside_a_block_leaves_the_current_session_alone():
    c = m.DefaultSessionConnectionImpl.create()
    c.sql("only = 1")
    with pytest.raises(RuntimeError):
        c.sql("only + undefinedName")
    assert not defined("only")
    m._global_exec("mark = 1")
    assert defined("mark")
    m._global_undef("mark")


def test_sql_takes_vars_by_keyword_only():
    c = m.DefaultSessionConnectionImpl.create()
    assert c.sql("v * 2", vars={"v": 21}).to_python() == 42
    with pytest.raises(TypeError):
        c.sql("v", {"v": 1})


def test_session_objects_of_a_connection_share_its_engine_session():
    c = m.DefaultSessionConnectionImpl.create()
    first, second = c.session(), c.session()
    assert first is not second
    first.variable({"shared": 7})
    assert second.exec("shared").to_python() == 7
    assert c.sql("shared").to_python() == 7


def test_two_created_connections_are_two_sessions():
    a, b = m.DefaultSessionConnectionImpl.create(), m.DefaultSessionConnectionImpl.create()
    a.sql("onlyInA = 1")
    assert b.sql("defined('onlyInA')").to_python() is False


def test_global_functions_work_in_the_current_session():
    with m.DefaultSessionConnectionImpl.create() as c:
        assert m._global_vars({"g": 3}) is True
        assert m._global_exec(script="g + 1").to_python() == 4
        m._global_exec("def twice(x) { return x * 2 }")
        assert m._global_call("twice", 4).to_python() == 8
        assert m._global_sql("g", None).to_python() == 3
        m._global_undef("g")
        assert c.sql("defined('g')").to_python() is False
    with pytest.raises(TypeError):
        m._global_sql("1")
    with pytest.raises(TypeError):
        m._global_call(name="twice")


def test_exits_never_remove_the_threads_own_entry():
    m._global_exec("keep = 1")
    ctx = m.EmptyContextImpl.create()
    c = m.DefaultSessionConnectionImpl.create()
    # Exits with nothing entered are ignored rather than popping the bottom entry.
    ctx.__exit__(None, None, None)
    c.__exit__(None, None, None)
    assert defined("keep")
    m._global_undef("keep")


def test_an_empty_context_keeps_the_connection_it_was_made_under():
    c = m.DefaultSessionConnectionImpl.create()
    with c:
        ctx = m.EmptyContextImpl.create()
    c.sql("seen = 1")
    with ctx as entered:
        assert entered is ctx
        assert defined("seen")
    assert not defined("seen")


def test_a_context_keeps_its_captured_connection_alive():
    with m.DefaultSessionConnectionImpl.create() as c:
        ctx = m.EmptyContextImpl.create()
        m._global_exec("held = 1")
    del c
    gc.collect()
    with ctx:
        assert defined("held")


def test_entering_a_context_twice_needs_two_exits():
    c = m.DefaultSessionConnectionImpl.create()
    with c:
        ctx = m.MetaCodeContextImpl.create()
    c.sql("twice = 1")
    ctx.__enter__()
    ctx.__enter__()
    ctx.__exit__(None, None, None)
    assert defined("twice")
    ctx.__exit__(None, None, None)
    assert not defined("twice")


def test_a_block_error_propagates_and_the_context_is_left():
    c = m.DefaultSessionConnectionImpl.create()
    with pytest.raises(ZeroDivisionError):
        with c:
            m._global_exec("inBlock = 1")
            1 / 0
    assert not defined("inBlock")


def test_context_classes_cannot_be_made_directly():
    with pytest.raises(TypeError):
        m.ContextImpl()
    with pytest.raises(TypeError):
        m.ConnectionImpl()
    assert issubclass(m.MetaCodeContextImpl, m.ContextImpl)
    assert issubclass(m.DefaultSessionConnectionImpl, m.BaseConnectionImpl)
    assert issubclass(m.RemoteConnectionImpl, m.ConnectionImpl)
    assert issubclass(m.RemoteSession, m.Session)


def run_in_thread(work):
    box = {}

    def body():
        try:
            box["value"] = work()
        except BaseException as e:  # handed back to the test's thread
            box["error"] = e

    t = threading.Thread(target=body)
    t.start()
    t.join()
    if "error" in box:
        raise box["error"]
    return box.get("value")


def test_each_thread_has_its_own_default_session():
    m._global_exec("mainOnly = 1")
    assert run_in_thread(lambda: defined("mainOnly")) is False
    run_in_thread(lambda: m._global_exec("threadOnly = 1"))
    assert not defined("threadOnly")
    # A thread reuses its default session across calls.
    assert run_in_thread(lambda: (m._global_exec("t = 5"), m._global_exec("t").to_python())[1]) == 5


def test_a_connection_entered_on_one_thread_is_current_there_only():
    c = m.DefaultSessionConnectionImpl.create()
    with c:
        assert run_in_thread(lambda: (m._global_exec("fromThread = 1"), 0)[1]) == 0
        assert not defined("fromThread")   # the thread wrote into its own default session
    with c:
        pass

    def inside_thread():
        with c:
            m._global_exec("viaThread = 1")

    run_in_thread(inside_thread)
    assert c.sql("viaThread").to_python() == 1


def test_the_interpreter_lock_is_released_while_a_script_runs():
    s = m.Session()
    started = threading.Event()

    def long_script():
        started.set()
        s.exec("acc = 0; for (i in 0:2000000) { acc = acc + 1 }; acc")

    t = threading.Thread(target=long_script)
    t.start()
    started.wait()
    steps = 0
    while t.is_alive():
        steps += 1
    t.join()
    # With the lock held by the script this thread could not run until it ended.
    assert steps > 1000
    assert s.exec("acc").to_python() == 2000000


def test_set_dynamic_config_accepts_integers_and_other_values():
    m.set_dynamic_config("someIntKey", 2147483647)
    m.set_dynamic_config("someLongKey", 2147483648)
    m.set_dynamic_config("someBoolKey", True)
    m.set_dynamic_config("someTextKey", "text")
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type "):
        m.set_dynamic_config("tooBig", 2 ** 70)
