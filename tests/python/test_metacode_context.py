"""The builders of MetaCodeContextImpl: each gives meta-code made in the
context's own connection, which MetaCode.eval then runs."""
import os
import subprocess
import sys
import textwrap

import pytest

import _ziraduzuz as m

CAST_ERROR = ("Unable to cast Python instance of type {} to C++ type '?' "
              "(#define PYBIND11_DETAILED_ERROR_MESSAGES or compile in debug mode for details)")


@pytest.fixture(scope="module")
def conn():
    m.pn_init([])
    return m.DefaultSessionConnectionImpl.create()


@pytest.fixture
def ctx(conn):
    # Made while conn is current: the context keeps building in conn.
    with conn:
        return m.MetaCodeContextImpl.create()


def in_conn(conn):
    return type("Holder", (), {"__pl_connection__": conn})()


def test_var_defines_a_missing_variable_as_void_once(conn, ctx):
    assert conn.sql("defined('mcv_fresh')").to_python() is False
    code = ctx.var("mcv_fresh")
    assert type(code) is m.MetaCode and str(code) == "< mcv_fresh >"
    assert conn.sql("defined('mcv_fresh')").to_python() is True
    conn.sql("mcv_fresh = 41")
    ctx.var("mcv_fresh")                 # already held: not reset to void
    assert (code + 1).eval(in_conn(conn)).to_python() == 42


def test_var_works_in_its_own_connection_not_the_current_one(conn, ctx):
    ctx.var("mcv_elsewhere")
    assert m._global_exec("defined('mcv_elsewhere')").to_python() is False
    assert conn.sql("defined('mcv_elsewhere')").to_python() is True


@pytest.mark.parametrize("build,text,value", [
    (lambda c: c.const(7), "< 7 >", 7),
    (lambda c: c.const(2.5), "< 2.5 >", 2.5),
    (lambda c: c.const("ab"), '< "ab" >', "ab"),
    (lambda c: c.parse("1 + 2 * 3"), "< 1 + 2 * 3 >", 7),
    (lambda c: c.call(m._add, 2, 3), "< add(2, 3) >", 5),
    (lambda c: c.call(m.FunctionDef("def (a, b) { return a - b }"), 9, c.const(4)), None, 5),
    (lambda c: c.casewhen([c.parse("1 > 2"), c.parse("3 > 2")], [c.const(10), c.const(20)], c.const(30)),
     None, 20),
    (lambda c: c.casewhen([c.parse("1 > 2")], [c.const(10)], c.const(30)), None, 30),
], ids=["const-int", "const-double", "const-str", "parse", "call-builtin", "call-script-fn", "casewhen-second",
        "casewhen-default"])
def test_builders_give_metacode_that_evaluates(conn, ctx, build, text, value):
    code = build(ctx)
    assert type(code) is m.MetaCode
    if text is not None:
        assert str(code) == text
    assert code.eval(in_conn(conn)).to_python() == value


def test_call_without_arguments(conn, ctx):
    code = ctx.call(m.FunctionDef("def () { return 11 }"))
    assert str(code).endswith("() >")
    assert code.eval(in_conn(conn)).to_python() == 11


def test_casewhen_pairs_lists_of_different_length(conn, ctx):
    code = ctx.casewhen([ctx.parse("false"), ctx.parse("true")], [ctx.const(1)], ctx.const(0))
    assert code.eval(in_conn(conn)).to_python() == 0


@pytest.mark.parametrize("build,text", [
    (lambda c: c.col("price"), "< price >"),
    (lambda c: c.col(name="price"), "< price >"),
    # A query reads one table: the host resolves a qualified column by its name.
    (lambda c: c.col("price", qualifier="t"), "< price >"),
    (lambda c: c.col("price", "t"), "< price >"),
    (lambda c: c.col("price", qualifier=b"t"), "< price >"),
    (lambda c: c.col("price", qualifier=bytearray(b"t")), "< price >"),
    (lambda c: c.col_alias(c.col("price"), "p"), "< price as p >"),
])
def test_columns_and_aliases(ctx, build, text):
    code = build(ctx)
    assert type(code) is m.MetaCode and str(code) == text
    assert repr(code) == "MetaCode(" + text + ")"


def test_the_qualifier_may_be_positional(ctx):
    assert str(ctx.col("a", "t")) == str(ctx.col("a", qualifier="t"))
    assert repr(ctx.col("a")) == "MetaCode(< a >)"


def test_columns_and_aliases_make_a_query(conn, ctx):
    conn.sql("mcv_t = table(1 2 3 as price, `a`b`c as sym)")
    with conn:
        query = m._sql(ctx.col_alias(ctx.col("price") * 2, "p"), conn.sql("mcv_t"), ctx.col("price") > 1)
    assert query.eval(in_conn(conn)).to_pandas()["p"].tolist() == [4, 6]


@pytest.mark.parametrize("name", ["lj", "ej", "sej", "aj", "fj"])
def test_tablejoiners_join_when_evaluated(conn, ctx, name):
    conn.sql("mcv_l = table(1 2 3 as id, 10 20 30 as v); mcv_r = table(2 3 4 as id, 200 300 400 as w)")
    code = ctx.tablejoiner(name, ctx.var("mcv_l"), ctx.var("mcv_r"), "id")
    assert type(code) is m.MetaCode and str(code).startswith("< " + name + "(mcv_l, mcv_r, ")
    expected = conn.sql(name + "(mcv_l, mcv_r, `id)").to_pandas()
    joined = code.eval(in_conn(conn)).to_pandas()
    assert joined.equals(expected)


def test_prefix_joiner_joins_when_evaluated(conn, ctx):
    conn.sql("mcv_pl = table(`4411`331`99 as code); mcv_pr = table(`44`4411`33 as code, `uk`london`fr as area)")
    joined = ctx.tablejoiner("pj", ctx.var("mcv_pl"), ctx.var("mcv_pr"), "code").eval(in_conn(conn))
    assert joined.to_pandas()["area"].tolist() == ["london", "fr", ""]


def test_cross_join_takes_two_tables(conn, ctx):
    conn.sql("mcv_a = table(1 2 as x); mcv_b = table(`p`q`r as y)")
    joined = ctx.tablejoiner("cj", ctx.var("mcv_a"), ctx.var("mcv_b")).eval(in_conn(conn))
    assert len(joined.to_pandas()) == 6


@pytest.mark.parametrize("call,error,message", [
    (lambda c: c.tablejoiner("no_such_join", 1, 2, "id"), RuntimeError, '"no_such_join" is not a table joiner.'),
    (lambda c: c.tablejoiner("add", 1, 2), RuntimeError, '"add" is not a table joiner.'),
    (lambda c: c.tablejoiner("lj", c.var("mcv_l")), RuntimeError, "arguments"),
    (lambda c: c.call(len, 1), RuntimeError, CAST_ERROR.format("<class 'builtin_function_or_method'>")),
    (lambda c: c.call(5), RuntimeError, CAST_ERROR.format("<class 'int'>")),
    (lambda c: c.casewhen([c.const(1), 5], [c.const(1)], c.const(0)), RuntimeError, CAST_ERROR.format("<class 'int'>")),
    (lambda c: c.casewhen([c.const(1)], [c.const(1)], m._global_exec("1")), m.DataError,
     "casewhen takes MetaCode objects only."),
    (lambda c: c.casewhen((c.const(1),), [c.const(1)], c.const(0)), TypeError, None),
    (lambda c: c.col("x", qualifier=3), RuntimeError, CAST_ERROR.format("<class 'int'>")),
    (lambda c: c.col(3), TypeError, None),
    (lambda c: c.var(3), TypeError, None),
    (lambda c: c.col("x", "t", "u"), TypeError, None),
    (lambda c: c.parse("1 +"), RuntimeError, None),
    (lambda c: c.const(object()), m.DataError, None),
])
def test_refusals(ctx, call, error, message):
    with pytest.raises(error) as info:
        call(ctx)
    if message is not None:
        assert message in str(info.value)


def test_context_has_no_constructor():
    with pytest.raises(TypeError):
        m.MetaCodeContextImpl()


def test_entered_context_returns_itself_and_turns_calls_into_metacode(ctx):
    with ctx as entered:
        assert entered is ctx
        code = m._add(1, 2)
    assert type(code) is m.MetaCode and str(code) == "< add(1, 2) >"
    assert m._add(1, 2).to_python() == 3


def test_a_context_whose_connection_is_gone_refuses_use():
    # The thread's default connection goes with pn_uninit; a context made over
    # it must not reach into the freed connection afterwards.
    code = textwrap.dedent("""
        import _ziraduzuz as m
        m.pn_init([])
        ctx = m.MetaCodeContextImpl.create()
        empty = m.EmptyContextImpl.create()
        m.pn_uninit()
        m.pn_init([])
        uses = [lambda: ctx.var("x"), lambda: ctx.parse("1"), lambda: ctx.col("x"), lambda: ctx.call(m._add, 1, 2),
                lambda: ctx.tablejoiner("lj", 1, 2, "id"), lambda: ctx.__enter__(), lambda: empty.__enter__()]
        for use in uses:
            try:
                use()
                print("used")
            except m.ProgrammingError as e:
                print(e)
        print(ctx.const(3))  # needs no connection
        with m.MetaCodeContextImpl.create() as fresh:
            print(m._add(1, 2))
    """)
    r = subprocess.run([sys.executable, "-c", code], env=dict(os.environ), capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ["The connection of this context has been released."] * 7 + ["< 3 >", "< add(1, 2) >"]
