"""The engine calling Python callables: the interpreter lock is taken, a
context over the calling heap is pushed for the callable and popped whether it
returned or raised, on the calling thread and on other threads."""
import threading

import pytest

import _ziraduzuz as m


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])
    yield


# A script function that calls the function it is given: the engine calls
# back into Python without any built-in in between.
APPLY = "def (g, x) { return g(x) + 1 }"


def test_script_function_calls_a_python_callable():
    apply = m.FunctionDef(APPLY)
    double = m.FunctionDef(lambda v: v * 2)
    assert apply(double, 20).to_python() == 41


def test_builtin_each_over_a_python_functiondef():
    if m.get_function_info("each") is None:
        pytest.skip("the engine library has no each yet")
    inc = m.FunctionDef(lambda v: v + 1)
    assert str(m._each(inc, [1, 2, 3])) == "[2,3,4]"


def test_callable_works_on_the_calling_heap():
    s = m.Session()
    s.exec("y = 5")
    seen = []

    def read_y(x):
        seen.append(m._global_exec("y").to_python())
        return x

    assert s.exec("g(7)", {"g": m.FunctionDef(read_y)}).to_python() == 7
    assert seen == [5]
    # the context is gone again: this thread's own session has no y
    with pytest.raises(Exception):
        m._global_exec("y")


def test_context_is_popped_when_the_callable_raises():
    s = m.Session()
    s.exec("z = 1")

    class Boom(Exception):
        pass

    def bad(x):
        raise Boom("inside the engine call")

    with pytest.raises(Boom, match="inside the engine call"):
        s.exec("g(1)", {"g": m.FunctionDef(bad)})
    with pytest.raises(Exception):
        m._global_exec("z")
    # a later callback on the same thread again sees its own calling heap
    s2 = m.Session()
    s2.exec("z = 2")
    got = s2.exec("g(0)", {"g": m.FunctionDef(lambda x: m._global_exec("z"))}).to_python()
    assert got == 2


def test_python_error_crosses_the_engine_intact():
    class Boom(Exception):
        pass

    def bad(x):
        raise Boom("raised by the callable")

    apply = m.FunctionDef(APPLY)
    with pytest.raises(Boom, match="raised by the callable"):
        apply(m.FunctionDef(bad), 1)
    # the thread's stack is back on its own session
    m._global_exec("afterBoom = 3")
    assert m._global_exec("afterBoom").to_python() == 3


def test_nested_callbacks_stack_their_contexts():
    inner = m.Session()
    inner.exec("w = 10")
    outer = m.Session()
    outer.exec("w = 1")

    def inner_fn(x):
        return m._global_exec("w").to_python() + x

    def outer_fn(x):
        before = m._global_exec("w").to_python()
        mid = inner.exec("h(100)", {"h": m.FunctionDef(inner_fn)}).to_python()
        after = m._global_exec("w").to_python()
        return "%d %d %d" % (before, mid, after)

    assert outer.exec("g(0)", {"g": m.FunctionDef(outer_fn)}).to_python() == "1 110 1"


def test_callbacks_from_several_threads():
    apply = m.FunctionDef(APPLY)
    errors = []
    results = {}

    def worker(k):
        try:
            s = m.Session()
            s.exec("base = %d" % (k * 1000))
            fn = m.FunctionDef(lambda v: m._global_exec("base").to_python() + v)
            total = 0
            for i in range(200):
                total += s.exec("g(%d)" % i, {"g": fn}).to_python()
                total += apply(m.FunctionDef(lambda v: v), i).to_python()
            results[k] = total
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    for k in range(4):
        expected = sum(k * 1000 + i for i in range(200)) + sum(i + 1 for i in range(200))
        assert results[k] == expected


def test_callable_result_none_and_values():
    apply = m.FunctionDef("def (g) { return g(1) }")
    assert apply(m.FunctionDef(lambda v: None)).to_python() is None
    assert apply(m.FunctionDef(lambda v: str(v.to_python()) + "a")).to_python() == "1a"
    assert apply(m.FunctionDef(lambda v: v)).to_python() == 1


def test_copies_of_the_engine_function_share_the_callable():
    counter = []
    f = m.FunctionDef(lambda v: counter.append(v.to_python()) or len(counter))
    s = m.Session()
    s.exec("def keep(h) { return h }")
    s.exec("k = keep(g); k(1); g(2)", {"g": f})
    assert counter == [1, 2]


def test_callbacks_one_after_another_each_see_their_own_heap():
    """Calls alternating between sessions, one nesting a call on another session: each call reads the heap
    that called it, whatever ran before it."""
    sessions = [m.Session() for _ in range(3)]
    for k, s in enumerate(sessions):
        s.exec("v = %d" % k)
    read = m.FunctionDef(lambda x: m._global_exec("v").to_python() * 10 + x.to_python())

    def nesting(x):
        inner = sessions[2].exec("h(0)", {"h": read}).to_python()
        return "%d %d" % (m._global_exec("v").to_python(), inner)

    got = [sessions[i % 2].exec("g(%d)" % i, {"g": read}).to_python() for i in range(6)]
    assert got == [0, 11, 2, 13, 4, 15]
    assert sessions[1].exec("g(0)", {"g": m.FunctionDef(nesting)}).to_python() == "1 20"
    assert sessions[0].exec("g(7)", {"g": read}).to_python() == 7


@pytest.mark.parametrize("capture_at", [0, 2])
def test_a_context_made_in_a_callback_is_refused_once_the_callback_returned(capture_at):
    s = m.Session()
    s.exec("v = 4")
    kept = []

    def callback(x):
        if x.to_python() == capture_at:
            kept.append(m.EmptyContextImpl.create())
            with kept[0]:
                assert m._global_exec("v").to_python() == 4  # usable while the callback runs
        return m._global_exec("v").to_python()

    f = m.FunctionDef(callback)
    assert [s.exec("g(%d)" % i, {"g": f}).to_python() for i in range(5)] == [4] * 5
    with pytest.raises(m.ProgrammingError, match="The connection of this context has been released."):
        kept[0].__enter__()
