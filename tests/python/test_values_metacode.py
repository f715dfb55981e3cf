"""CODE values: operators build expressions, eval runs them."""
import pandas as pd
import pytest

import _ziraduzuz as m


@pytest.fixture(scope="module")
def code():
    m.pn_init([])
    return m._global_exec("<a + 1>")


def test_code_values_are_metacode(code):
    assert type(code) is m.MetaCode and isinstance(code, m.Scalar)
    assert str(code) == "< a + 1 >"
    assert repr(code) == "MetaCode(< a + 1 >)"
    assert (int(code.type), str(code.form)) == (22, "SCALAR")
    with pytest.raises(TypeError):
        m.MetaCode()
    with pytest.raises(m.NotSupportedError, match="^Cannot convert a MetaCode to python object.$"):
        code.to_python()


# The Python left operand stays the expression's left operand.
EXPRESSIONS = [
    (lambda c: c + 2, "(a + 1) + 2"),
    (lambda c: 2 + c, "2 + (a + 1)"),
    (lambda c: 10 - c, "10 - (a + 1)"),
    (lambda c: c * 3, "(a + 1) * 3"),
    (lambda c: c / 2, "(a + 1) \\ 2"),
    (lambda c: 7 // c, "7 / (a + 1)"),
    (lambda c: c % 3, "(a + 1) % 3"),
    (lambda c: 2 ** c, "pow(2, a + 1)"),
    (lambda c: c < 1, "(a + 1) < 1"),
    (lambda c: c >= 1, "(a + 1) >= 1"),
    (lambda c: c == 1, "(a + 1) == 1"),
    (lambda c: c != 1, "(a + 1) != 1"),
    (lambda c: 1 | c, "1 | (a + 1)"),
    (lambda c: c ^ 1, "(a + 1) ^ 1"),
    (lambda c: -c, "-(a + 1)"),
    (lambda c: abs(c), "abs(a + 1)"),
]


@pytest.mark.parametrize("op,text", EXPRESSIONS)
def test_operators_build_expressions(code, op, text):
    result = op(code)
    assert type(result) is m.MetaCode
    assert str(result) == "< " + text + " >"


def test_eval_in_the_current_heap_or_a_connections_heap(code):
    m._global_exec("a = 5")
    assert (code * 2).eval().to_python() == 12
    conn = m.DefaultSessionConnectionImpl.create()
    conn.sql("a = 100")
    holder = type("Holder", (), {"__pl_connection__": conn})()
    assert code.eval(conn=holder).to_python() == 101
    assert code.eval(None).to_python() == 6


@pytest.mark.parametrize("holder,error", [
    (type("NoConn", (), {"__pl_connection__": None})(), m.ProgrammingError),
    (type("NotConn", (), {"__pl_connection__": 5})(), m.ProgrammingError),
    (object(), AttributeError),
])
def test_eval_refuses_what_is_no_connection(code, holder, error):
    with pytest.raises(error) as info:
        code.eval(holder)
    if error is m.ProgrammingError:
        assert str(info.value) == "Invalid Connection."


def test_column_references_combine_into_conditions(code):
    t = m.Table.from_pandas(pd.DataFrame({"x": [1]}))
    with m.MetaCodeContextImpl.create():
        cond = t.x > 0
    assert type(cond) is m.MetaCode and str(cond) == "< x > 0 >"


# A value on the left of a meta-code operand hands the operation to the
# meta-code's reflected method (comparisons to their mirror).
MIXED = [
    (lambda c: m.Int(1) + c, "1 + (a + 1)"),
    (lambda c: m.Int(10) - c, "10 - (a + 1)"),
    (lambda c: m.Int(2) ** c, "pow(2, a + 1)"),
    (lambda c: m.Int(1) < c, "(a + 1) > 1"),
    (lambda c: m.Int(1) == c, "(a + 1) == 1"),
]


@pytest.mark.parametrize("op,text", MIXED)
def test_values_with_meta_code_operands_build_expressions(code, op, text):
    result = op(code)
    assert type(result) is m.MetaCode and str(result) == "< " + text + " >"
