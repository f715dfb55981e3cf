"""FunctionDef objects: from Python callables and script text, calling them with
positional and keyword arguments, partial application, descriptor access."""
import gc
import inspect
import tracemalloc

import pytest

import _ziraduzuz as m


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])
    yield


def test_python_callable_with_default():
    f = m.FunctionDef(lambda x, y=2: x + y)
    assert f(1).to_python() == 3
    assert f(1, 5).to_python() == 6
    assert f(x=1, y=10).to_python() == 11
    assert str(inspect.signature(lambda x, y=2: 0)) == "(x, y=2)"
    assert type(f) is m.FunctionDef and isinstance(f, m.Scalar)
    assert repr(f.type) == "DataType(FUNCTIONDEF, val=20)"
    assert str(f) == "<lambda>"
    assert repr(f) == "FunctionDef(<lambda>)"
    assert f.to_python() is f


def test_python_callable_name_and_arguments_arrive_wrapped():
    seen = []

    def g(a, b):
        seen.append((type(a).__name__, type(b).__name__))
        return str(a.to_python()) + b.to_python()

    f = m.FunctionDef(g, "pair")
    assert str(f) == "pair"
    assert f(1, "x").to_python() == "1x"
    assert seen[0][1] == "String" and seen[0][0] in ("Int", "Long")


def test_create_partial_fixes_leading_arguments():
    f = m.FunctionDef(lambda x, y=2: x + y)
    p = m.create_partial(f, 10)
    assert type(p) is m.FunctionDef
    assert p().to_python() == 12
    assert p(5).to_python() == 15
    assert m.check_builtin_function(p) is False


def test_create_partial_by_keyword_keeps_open_positions():
    f = m.FunctionDef(lambda a, b, c: a * 100 + b * 10 + c)
    assert m.create_partial(f, 1)(2, 3).to_python() == 123
    assert m.create_partial(f, c=3)(1, 2).to_python() == 123
    assert m.create_partial(f, b=2)(1, 3).to_python() == 123
    assert m.create_partial(f, 1, c=3)(2).to_python() == 123


@pytest.mark.parametrize("call,expected", [
    (lambda f: m.create_partial(f, 1, c=5)(), 16),      # default placeholder in the middle
    (lambda f: m.create_partial(f, 1, c=5)(2), 8),
    (lambda f: m.create_partial(f, 1)(), 111),
    (lambda f: m.create_partial(f, c=5)(1), 16),
    (lambda f: f(1, c=5), 16),
    (lambda f: f(1, b=2), 103),
    (lambda f: f(1), 111),
])
def test_script_defaults_fill_skipped_middle_parameters(call, expected):
    f = m.FunctionDef("def (a, b = 10, c = 100) { return a + b + c }")
    assert call(f).to_python() == expected


def test_create_partial_takes_keyword_aliases_and_variadic_parameters():
    f = m.FunctionDef(lambda a, b: a * 10 + b)
    f.set_meta(inspect.signature(lambda a, b: 0), {"second": "b"})
    p = m.create_partial(f, second=2)
    assert p(1).to_python() == 12
    # the partial has no aliases of its own
    with pytest.raises(TypeError):
        p(second=3)
    rest = m.FunctionDef(lambda a, *more: "%s|%s" % (a.to_python(), ",".join(str(x.to_python()) for x in more)))
    assert m.create_partial(rest, 1)(2).to_python() == "1|2"


@pytest.mark.parametrize("fn,message,exc", [
    (lambda a, *, k: 0, "unsupport keyword_only param.", m.NotSupportedError),
    (lambda a, **kw: 0, "unsupport create PartialFunctionDef with **kwargs.", m.NotSupportedError),
])
def test_create_partial_refusals(fn, message, exc):
    with pytest.raises(exc, match=message.replace(".", r"\.").replace("*", r"\*")):
        m.create_partial(m.FunctionDef(fn), 1)


def test_create_partial_needs_a_functiondef_with_signature():
    with pytest.raises(TypeError):
        m.create_partial(lambda x: x, 1)
    no_signature = m.FunctionDef("def (a, b) { return a + b }")
    no_signature.set_meta(inspect.signature(lambda a, b: 0), None)
    assert m.create_partial(no_signature, 1)(2).to_python() == 3


@pytest.mark.parametrize("code", ["1 + 2", "[1, 2]", "'text'"])
def test_script_text_must_give_a_function(code):
    with pytest.raises(m.ProgrammingError, match=r"^Invalid user defined function code\.$"):
        m.FunctionDef(code)


def test_script_function_signature_shows_engine_defaults_as_placeholder():
    f = m.FunctionDef("def (a, b = 10, c = 100) { return a + b + c }")
    assert f(1).to_python() == 111           # placeholders stripped, engine defaults apply
    assert f(1, 2).to_python() == 103
    assert f(a=1, b=2, c=3).to_python() == 6
    # an explicit placeholder is stripped only in the trailing run
    assert f(1, 2, m.Void.DFLT_VALUE).to_python() == 103


def test_partial_of_a_script_function_keeps_engine_defaults():
    f = m.FunctionDef("def (a, b = 10, c = 100) { return a + b + c }")
    p = m.create_partial(f, 1)
    assert p().to_python() == 111
    assert p(2).to_python() == 103


def test_script_function_missing_arguments_listed_in_byte_order():
    f = m.FunctionDef("def (z, y, x = 1) { return z + y + x }")
    with pytest.raises(m.ProgrammingError) as e:
        f(x=3)
    assert str(e.value).endswith(" missing 2 required positional arguments: y, z")


def test_script_functions_made_again_and_again_keep_no_python_memory():
    # Each made its signature's parameter names; none may outlive the function.
    code = "def (first, second, third) { return 1 }"
    for _ in range(100):
        m.FunctionDef(code)
    gc.collect()
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        for _ in range(2000):
            m.FunctionDef(code)
        gc.collect()
        grown = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    assert grown < 64 * 1024


def test_script_function_state_sets_sequential_mark():
    seq = m.FunctionDef("def (a) { return a }", state=True)
    plain = m.FunctionDef("def (a) { return a }", None)
    assert seq(4).to_python() == 4 and plain(4).to_python() == 4


def test_keyword_aliases_from_set_meta():
    f = m.FunctionDef(lambda a, b=0: a * 10 + b)
    f.set_meta(inspect.signature(lambda a, b=0: 0), {"x": "a"})
    assert f(x=1).to_python() == 10
    assert f(x=1, a=2).to_python() == 10     # the alias wins
    f.set_meta(inspect.signature(lambda a, b=0: 0), None)   # aliases kept
    assert f(x=3).to_python() == 30
    f.set_meta(inspect.signature(lambda a, b=0: 0), {})     # aliases gone
    with pytest.raises(TypeError):
        f(x=3)


def test_set_meta_refusals():
    f = m.FunctionDef(lambda a: a)
    with pytest.raises((TypeError, RuntimeError)):
        f.set_meta(inspect.signature(lambda a: 0), {"x": 1})
    with pytest.raises(AttributeError):
        f.set_meta(None, {"x": "a"})
    # the signature is now None: no keyword arguments, positional ones pass
    assert f(5).to_python() == 5
    with pytest.raises(TypeError, match="unexpected keyword argument 'a'"):
        f(a=5)


def test_keywords_without_signature_are_refused_not_dropped():
    # an engine function value reaching Python has no signature
    f = m.FunctionDef(lambda h: h)(m.FunctionDef("def (a = 7) { return a }"))
    assert f(1).to_python() == 1
    with pytest.raises(TypeError, match="unexpected keyword argument 'a'"):
        f(a=1)


def test_python_error_in_callable_propagates_unchanged():
    class Boom(Exception):
        pass

    def bad(x):
        raise Boom("from python")

    with pytest.raises(Boom, match="from python"):
        m.FunctionDef(bad)(1)


def test_callable_without_signature_fails_in_constructor():
    with pytest.raises(ValueError):
        m.FunctionDef(min)


def test_constructor_argument_mismatch():
    with pytest.raises(TypeError):
        m.FunctionDef(42)


def test_truth_and_int_are_refused():
    f = m.FunctionDef(lambda: 1)
    with pytest.raises(m.NotSupportedError):
        bool(f)
    with pytest.raises(m.NotSupportedError):
        int(f)


class Num(m.Int):
    plus = m.FunctionDef(lambda self, x: "%s+%s" % (self.to_python(), x.to_python()))


def test_descriptor_passes_the_instance_first():
    assert Num(5).plus(3).to_python() == "5+3"
    # read through the class, the instance is None
    assert Num.plus(3).to_python() == "None+3"


def test_descriptor_callable_keeps_its_wrapper_alive():
    class C(m.Int):
        f = m.FunctionDef(lambda self, x: x * 2)

    bound = C(1).f
    del C.f
    gc.collect()
    assert bound(21).to_python() == 42


def test_new_attributes_on_functiondef():
    f = m.FunctionDef(lambda: 1)
    f.tag = "t"
    assert f.tag == "t"


def test_engine_function_values_come_back_as_functiondef():
    g = m.FunctionDef("def (a) { return a * 3 }")
    back = m.FunctionDef(lambda h: h)(g)
    assert type(back) is m.FunctionDef
    assert back(2).to_python() == 6
    assert m.check_builtin_function(back) is False


def test_call_inside_a_meta_code_context_builds_an_expression():
    f = m.FunctionDef("def (a, b) { return a + b }")
    ran = []
    g = m.FunctionDef(lambda a: ran.append(a) or a)
    with m.MetaCodeContextImpl.create():
        if m.get_function_info("makeCall") is None:
            with pytest.raises(m.NotSupportedError):
                f(1, 2)
            return
        code = f(1, 2)
        g(5)
    assert ran == []                       # nothing was run
    assert repr(code.type) != repr(m.INT)  # an expression, not the sum
