"""check_aggregate_function, check_builtin_function, check_is_nothing and
get_function_info."""
import os
import subprocess
import sys

import pytest

import _ziraduzuz as m


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])
    yield


@pytest.mark.parametrize("arg_nums", [-1, 0, 1, 2, 255, 256, 2**31 - 1])
def test_aggregate_flags(arg_nums):
    agg = m.FunctionDef(lambda *xs: 0, "aggAny", True)
    plain = m.FunctionDef(lambda *xs: 0, "plain", None)
    assert m.check_aggregate_function(agg, arg_nums) is True       # count 0: any number
    assert m.check_aggregate_function(plain, arg_nums) is False
    assert m.check_aggregate_function(func=agg, arg_nums=arg_nums) is True


def test_aggregate_flags_of_builtins():
    assert m.check_aggregate_function(m._sum) is True
    assert m.check_aggregate_function(m._sum, 3) is True
    assert m.check_aggregate_function(m._abs) is False
    assert m.check_aggregate_function(m._abs, 1) is False


@pytest.mark.parametrize("query", [m.check_aggregate_function, m.check_builtin_function])
@pytest.mark.parametrize("arg", [1, "abs", m.Int(1), None])
def test_function_queries_need_a_functiondef(query, arg):
    with pytest.raises(m.ProgrammingError, match=r"^Except FunctionDef\.$"):
        query(arg)


def test_arg_nums_must_be_a_32_bit_int():
    with pytest.raises(TypeError):
        m.check_aggregate_function(m.FunctionDef(lambda: 0), 2**40)


def test_builtin_flag():
    assert m.check_builtin_function(m._abs) is True
    assert m.check_builtin_function(m.FunctionDef(lambda: 0)) is False
    assert m.check_builtin_function(m.FunctionDef("def (a) { return a }")) is False


def test_is_nothing():
    assert m.check_is_nothing(m.Void.VOID_VALUE) is True
    assert m.check_is_nothing(m.Void.NULL_VALUE) is False
    assert m.check_is_nothing(m.Int(1)) is False
    with pytest.raises(m.ProgrammingError, match=r"^Except Constant\.$"):
        m.check_is_nothing(1)


def test_function_info():
    info = m.get_function_info("version")
    assert list(info) == ["is_agg", "is_seq", "min_param", "max_param", "agg_count"]
    assert info == {"is_agg": False, "is_seq": False, "min_param": 0, "max_param": 0, "agg_count": 0}
    assert m.get_function_info("noSuchFunctionAnywhere") is None
    with pytest.raises(TypeError):
        m.get_function_info(5)


def test_function_info_needs_a_started_runtime():
    code = ("import _ziraduzuz as m\n"
            "try:\n    m.get_function_info('version')\nexcept m.InterfaceError as e:\n    print(e)\n")
    r = subprocess.run([sys.executable, "-c", code], env=dict(os.environ), capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "Please initialize DerevoDO runtime first"
