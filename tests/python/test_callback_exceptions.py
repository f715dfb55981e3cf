"""An exception a Python callable raises while the engine runs it reaches whoever called into the engine as
itself: its class, its attributes and a traceback that holds the callable's frame. Through Session.exec in every
script form that calls a function, through Session.call, and through the engine-creating functions when a
strategy's initialize raises (no engine is left behind); a script's try/catch still reads its text."""
import os
import signal
import threading
import traceback

import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m
from backtest_helpers import BT, STOCK_YEAR, config_from, engine_names, engine_namer


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


class Boom(Exception):
    def __init__(self, text, code):
        super().__init__(text)
        self.code = code


def raising(make, params=1):
    """A FunctionDef of one parameter (or a bar callback's three) whose Python body raises make()."""
    def user_callback(x):
        raise make()

    def user_callback_3(ctx, msg, indicators):
        user_callback(ctx)
    return m.FunctionDef(user_callback if params == 1 else user_callback_3)


def assert_itself(info, cls):
    assert info.type is cls
    names = [frame.name for frame in traceback.extract_tb(info.tb)]
    assert "user_callback" in names, names


# Every script form that ends up calling g (one parameter).
FORMS = {
    "plain call": "g(1)",
    "each": "each(g, 1 2 3)",
    "loop": "loop(g, 1 2 3)",
    "ploop": "ploop(g, 1 2 3)",
    "select column": "select g(x) as y from table(1 2 3 as x)",
    "where": "select * from table(1 2 3 as x) where g(x)",
    "group by": "select count(x) from table(1 2 3 as x) group by g(x)",
    "context by having": "select x from table(1 2 3 as x, 1 1 2 as k) context by k having g(x)",
    "partial": "h = g{1}; h()",
    "call": "call(g, 1)",
    "script function": "def f(h, x) { return h(x) + 1 }; f(g, 1)",
    "script function over each": "def f(h, x) { return each(h, x) }; f(g, 1 2)",
    "each of a partial script function": "def f(h, x) { return h(x) }; each(f{g}, 1 2)",
}


@pytest.mark.parametrize("script", FORMS.values(), ids=FORMS.keys())
def test_exec_hands_back_the_exception_itself_in_every_script_form(script):
    s = m.Session()
    with pytest.raises(Boom) as info:
        s.exec(script, {"g": raising(lambda: Boom("b", 42))})
    assert_itself(info, Boom)
    assert info.value.code == 42 and str(info.value) == "b"
    # the session goes on as before
    assert s.exec("1 + 1").to_python() == 2


CLASSES = {
    "ValueError": (ValueError, lambda: ValueError("v")),
    "KeyError": (KeyError, lambda: KeyError("k")),
    "user subclass": (Boom, lambda: Boom("b", 42)),
    "KeyboardInterrupt": (KeyboardInterrupt, KeyboardInterrupt),
    "SystemExit": (SystemExit, lambda: SystemExit(3)),
    "StopIteration": (StopIteration, StopIteration),
    "MemoryError": (MemoryError, MemoryError),
}


@pytest.mark.parametrize("cls, make", CLASSES.values(), ids=CLASSES.keys())
@pytest.mark.parametrize("script", ["g(1)", "each(g, 1 2)", "select g(x) from table(1 2 as x)"])
def test_exec_hands_back_every_class(cls, make, script):
    with pytest.raises(cls) as info:
        m.Session().exec(script, {"g": raising(make)})
    assert_itself(info, cls)


# Every road from Python into the engine that ends in the callable: Session.call by a built-in's name, and the
# roads that kept the exception before (a built-in and a script FunctionDef called from Python).
ROADS = {
    "Session.call call": lambda s, g: s.call("call", g, 1),
    "Session.call each": lambda s, g: s.call("each", g, [1, 2]),
    "built-in from Python": lambda s, g: m._each(g, [1, 2]),
    "script FunctionDef": lambda s, g: m.FunctionDef("def (h) { return h(1) }")(g),
}


@pytest.mark.parametrize("cls, make", CLASSES.values(), ids=CLASSES.keys())
@pytest.mark.parametrize("road", ROADS.values(), ids=ROADS.keys())
def test_other_roads_hand_back_the_exception_itself(cls, make, road):
    s = m.Session()
    with pytest.raises(cls) as info:
        road(s, raising(make))
    assert_itself(info, cls)
    assert s.call("add", 1, 2).to_python() == 3


def test_call_refusals_of_the_engine_stay_database_errors():
    with pytest.raises(m.DatabaseError, match="must be"):
        m.Session().call("each", 1, [1, 2])


def test_an_exception_raised_in_the_middle_of_a_script_leaves_what_ran_before_it():
    s = m.Session()
    with pytest.raises(Boom):
        s.exec("a = 5; b = g(1); c = 7", {"g": raising(lambda: Boom("b", 1))})
    assert s.exec("a").to_python() == 5
    assert s.exec("defined(`b) or defined(`c)").to_python() is False


def test_a_script_that_catches_it_reads_its_text_and_goes_on():
    got = m.Session().exec('try { g(1) } catch (ex) { r = ex }; r', {"g": raising(lambda: Boom("caught", 1))})
    assert "Boom: caught" in got.to_python()


def test_ctrl_c_during_a_python_function_a_script_calls_is_a_keyboard_interrupt():
    if threading.current_thread() is not threading.main_thread():
        pytest.skip("signals reach the main thread only")

    def user_callback(x):
        os.kill(os.getpid(), signal.SIGINT)
        for _ in range(10 ** 7):  # the handler runs at the next check of the interpreter
            pass
        return 0

    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        s = m.Session()
        with pytest.raises(KeyboardInterrupt) as info:
            s.exec("each(g, 1 2 3)", {"g": m.FunctionDef(user_callback)})
        with pytest.raises(KeyboardInterrupt):
            s.call("call", m.FunctionDef(user_callback), 1)
    finally:
        signal.signal(signal.SIGINT, previous)
    assert_itself(info, KeyboardInterrupt)


# ---------------------------------------------------------------- the engine-creating functions

NAMES = engine_namer("bt_callback_exceptions")


def config():
    return config_from(dict(STOCK_YEAR, dataType=m.Int(4), matchingMode=m.Int(3), commission=0.0, tax=0.0), {})


def nothing(ctx, msg, indicators):
    return None


def fn(f):
    return f if isinstance(f, m.FunctionDef) else m.FunctionDef(f)


def create_backtester(name, initialize, on_bar=nothing):
    return BT["createBacktester"](name, config(), {"initialize": fn(initialize), "onBar": fn(on_bar)}, False)


def create_backtest_engine(name, initialize, on_bar=nothing):
    one, two = fn(lambda ctx: None), fn(lambda ctx, x: None)
    return BT["createBacktestEngine"](name, config(), None, fn(initialize), one, fn(on_bar), None, two, two, one, one)


CREATORS = {"createBacktester": create_backtester, "createBacktestEngine": create_backtest_engine}


@pytest.mark.parametrize("cls, make", [CLASSES["user subclass"], CLASSES["KeyboardInterrupt"],
                                       CLASSES["ValueError"]], ids=["user subclass", "KeyboardInterrupt", "ValueError"])
@pytest.mark.parametrize("create", CREATORS.values(), ids=CREATORS.keys())
def test_initialize_raising_reaches_the_creator_as_itself_leaving_no_engine(create, cls, make):
    name = next(NAMES)
    before = engine_names()
    with pytest.raises(cls) as info:
        create(name, raising(make))
    assert_itself(info, cls)
    if cls is Boom:
        assert info.value.code == 42
    assert engine_names() == before
    # the name is free again
    engine = create(name, lambda ctx: None)
    BT["dropBacktestEngine"](engine)


SCRIPT_CREATORS = {
    "createBacktester": ("cb = dict(STRING, ANY); cb[`initialize] = i; cb[`onBar] = bar; createBacktester(n, c, cb)",
                         {}),
    "createBacktestEngine": ("createBacktestEngine(n, c, NULL, i, one, bar, NULL, two, two, one, one)",
                             {"one": fn(lambda ctx: None), "two": fn(lambda ctx, x: None)}),
}


@pytest.mark.parametrize("script, extra", SCRIPT_CREATORS.values(), ids=SCRIPT_CREATORS.keys())
def test_initialize_raising_when_a_script_creates_the_engine(script, extra):
    """The creation called by a script through Session.exec: the same exception, and no engine."""
    before = engine_names()
    variables = dict(extra, n=next(NAMES), c=config(), i=raising(lambda: Boom("b", 42)), bar=fn(nothing))
    with pytest.raises(Boom) as info:
        m.Session().exec(script, variables)
    assert_itself(info, Boom)
    assert engine_names() == before


@pytest.mark.parametrize("create", CREATORS.values(), ids=CREATORS.keys())
def test_a_strategy_callback_raising_in_a_feed_reaches_the_caller_as_itself(create):
    """The road that already kept the exception: the same class as at creation."""
    engine = create(next(NAMES), lambda ctx: None, raising(lambda: Boom("bar", 7), params=3))
    bars = pd.DataFrame({"symbol": pd.Series(["600000.XSHG"], dtype=object),
                         "tradeTime": pd.to_datetime(["2024-01-02 15:00"]).astype("datetime64[ms]"),
                         "open": [10.0], "low": [10.0], "high": [10.0], "close": [10.0],
                         "volume": np.array([1000], dtype=np.int64), "upLimitPrice": [11.0],
                         "downLimitPrice": [9.0]})
    try:
        with pytest.raises(Boom) as info:
            BT["appendQuotationMsg"](engine, bars)
            BT["appendEndMarker"](engine)
        assert_itself(info, Boom)
        assert info.value.code == 7
    finally:
        BT["dropBacktestEngine"](engine)
