import copy
import operator

import pytest

import _ziraduzuz as m


# (operation, expected Python value of the engine result); the Python left
# operand is always the engine's left operand.
ARITHMETIC = [
    (lambda x: 10 - x, 7),
    (lambda x: x - 10, -7),
    (lambda x: x + 2, 5),
    (lambda x: 2 + x, 5),
    (lambda x: x * 4, 12),
    (lambda x: 7 // x, 2),
    (lambda x: -7 // x, -3),
    (lambda x: 7 / x, 7 / 3),
    (lambda x: 7 % x, 1),
    (lambda x: 2 ** x, 8.0),
    (lambda x: x ** 2, 9.0),
    (lambda x: x & 1, 1),
    (lambda x: 6 | x, 7),
    (lambda x: x ^ 1, 2),
    (lambda x: -x, -3),
    (lambda x: abs(-x), 3),
    (lambda x: x + m.Int(1), 4),
]


@pytest.mark.parametrize("op,expected", ARITHMETIC)
def test_engine_operators(op, expected):
    assert op(m.Int(3)).to_python() == expected


COMPARISONS = [(operator.lt, 2, False), (operator.le, 3, True), (operator.eq, 3, True),
               (operator.ne, 3, False), (operator.gt, 2, True), (operator.ge, 4, False)]


@pytest.mark.parametrize("op,other,expected", COMPARISONS)
def test_comparisons_return_engine_bools(op, other, expected):
    result = op(m.Int(3), other)
    assert isinstance(result, m.Bool)
    assert result.to_python() is expected


def test_unconvertible_operand_gives_python_type_error():
    with pytest.raises(TypeError):
        m.Int(2) + object()
    with pytest.raises(TypeError):
        object() - m.Int(2)
    assert (m.Int(2) == object()) is False
    assert (m.Int(2) != object()) is True


def test_engine_refusal_is_not_implemented_error():
    with pytest.raises(NotImplementedError, match="Incompatible"):
        m.String("a") * m.Int(2)


def test_vector_comparison_is_a_vector_without_truth_value():
    v = m.Vector.from_list([1, 2, 3])
    eq = v == v
    assert isinstance(eq, m.Vector)
    assert eq.to_list() == [True, True, True]
    with pytest.raises(m.NotSupportedError, match="The truth value of a Constant is ambigous."):
        bool(eq)


def test_no_modulus_argument_and_no_in_place_change():
    x = m.Int(2)
    with pytest.raises(TypeError):
        pow(x, 2, 3)
    y = x
    y += 1
    assert x.to_python() == 2 and y.to_python() == 3


@pytest.mark.parametrize("op", [
    lambda e: e + 1, lambda e: 1 + e, lambda e: -e, lambda e: e == 1, lambda e: 1 in e,
    lambda e: copy.copy(e), lambda e: copy.deepcopy(e), lambda e: e[0], len, hash, str, repr,
    lambda e: e.type, lambda e: e.to_list(), lambda e: e.is_null(),
])
def test_empty_wrapper_is_refused(op):
    with pytest.raises(m.InterfaceError, match="Invalid Reference of Object."):
        op(m.Vector())


def test_empty_wrapper_as_right_operand_is_refused():
    # Int's __add__ cannot convert it (NotImplemented); Vector's __radd__ then refuses it.
    assert m.Int(1).__add__(m.Vector()) is NotImplemented
    with pytest.raises(m.InterfaceError):
        m.Int(1) + m.Vector()


def test_containment():
    v = m.Vector.from_list([1, 2, 3])
    assert 3 in v
    assert 5 not in v
    assert v.__contains__([1, 9]).to_list() == [True, False]
    with pytest.raises(m.NotSupportedError):
        [1, 9] in v


def test_copies():
    v = m.Vector.from_list([1, 2, 3])
    memo = {}
    for c in (copy.copy(v), copy.deepcopy(v), v.__deepcopy__(memo)):
        assert isinstance(c, m.Vector) and c is not v
        assert c.to_list() == [1, 2, 3]
    assert memo == {}
    with pytest.raises(TypeError):
        v.__deepcopy__([])


def test_hash_follows_engine_value():
    assert hash(m.Int(1)) == hash(m.Int(1))
    assert {m.Int(1): "a"}[m.Int(1)] == "a"
    t = m.Table.from_pandas(__import__("pandas").DataFrame({"a": [1, 2]}))
    assert hash(t.a) == hash(t.a)


def test_deepcopy_memo_by_keyword_and_dict_subclass():
    v = m.Vector.from_list([1, 2])
    memo = type("Memo", (dict,), {})()
    assert v.__deepcopy__(memo=memo).to_list() == [1, 2] and memo == {}
