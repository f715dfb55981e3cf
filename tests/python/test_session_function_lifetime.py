"""A session's functions over its life: a definition it replaces or undefines goes once nothing runs or
holds it, so a session re-running one script stays flat; what the session handed over (a handler, a
strategy's callbacks, a function value) keeps the functions it calls after the session ends."""
import gc
import subprocess
import sys
import textwrap

import pytest

import _ziraduzuz as m
from node_helpers import eventually


@pytest.fixture(autouse=True)
def runtime():
    m.pn_init([])


# ---------------------------------------------------------------- replaced definitions are released

GROWTH = textwrap.dedent("""
    import gc, sys
    import _ziraduzuz as m
    m.pn_init([])

    def rss_mb():
        with open("/proc/self/status") as f:
            return next(int(l.split()[1]) for l in f if l.startswith("VmRSS:")) / 1024

    s = m.Session()
    script = sys.argv[1]
    for _ in range(200):
        s.exec(script)
    gc.collect()
    base = rss_mb()
    for _ in range(int(sys.argv[2])):
        s.exec(script)
    print(rss_mb() - base)
""")

BIG_SCRIPT = "def big(x) { return x + 1 }\n" + "\n".join(f"v{i} = {i} + 1" for i in range(240)) + "\nbig(1)"


@pytest.mark.parametrize("script, runs", [
    ("def f1(x) { return x + 1 }\ndef f2(x) { return x * 2 }\ndef f3(x) { return f1(x) - 1 }\nf3(41)", 20000),
    (BIG_SCRIPT, 3000),
    ("def g(x) { return x + 1 }\ng(1)\nundef(`g, DEF)", 20000),
], ids=["three defs", "a long script with one def", "def then undef"])
def test_a_session_re_running_a_script_that_defines_functions_stays_flat(script, runs):
    # kept definitions cost 4 kB (three defs) to 97 kB (the long script) a run: 80 MB and 290 MB here
    grown = float(subprocess.run([sys.executable, "-c", GROWTH, script, str(runs)], capture_output=True, text=True,
                                 check=True).stdout)
    assert grown < 16, grown


def test_a_call_that_replaces_or_undefines_its_own_definition_finishes_on_it():
    s = m.Session()
    s.exec('def f(x) { runSQL("def f(x) { return -1 }"); return x + 1 }')
    assert s.exec("f(1)").to_python() == 2
    assert s.exec("f(1)").to_python() == -1
    s.exec("def g(x) { undef(`g, DEF); y = each(def(v) { return v * 3 }, x); return sum(y) }")
    assert s.exec("g(1 2)").to_python() == 9
    assert s.exec('defined("g", DEF)').to_python() is False


def test_a_function_value_keeps_the_definition_it_was_taken_from():
    s = m.Session()
    s.exec("def h(x) { return x + 1 }; kept = h")
    s.exec("def h(x) { return x + 100 }")
    assert s.exec("kept(1)").to_python() == 2
    assert s.exec("h(1)").to_python() == 101
    s.exec("undef(`h, DEF)")
    assert s.exec("kept(2)").to_python() == 3


# ---------------------------------------------------------------- what a session handed over keeps its functions

HANDLERS = {
    "a helper": "tableInsert(o, helper(msg.x))",
    "each of a helper": "tableInsert(o, each(helper, msg.x))",
    "recursion": "tableInsert(o, each(tens, msg.x))",
}


@pytest.mark.parametrize("body", HANDLERS.values(), ids=HANDLERS.keys())
def test_a_subscription_works_on_after_its_session_ends(body):
    name = "lifetime_st_%d" % abs(hash(body))
    out = name + "_out"
    a = m.Session()
    a.exec(f"""
        share streamTable(1000:0, `x, [INT]) as {name}
        share table(1000:0, `v, [INT]) as {out}
        def helper(x) {{ return x * 10 }}
        def tens(x) {{ if (x <= 0) return 0; return 10 + tens(x - 1) }}
        def hd(mutable o, msg) {{ {body} }}
        subscribeTable("", "{name}", "hd", 0, hd{{{out}}}, true)
    """)
    b = m.Session()
    rows = lambda: b.exec(f"exec v from {out}").to_list()
    try:
        b.exec(f"{name}.append!(table([1, 2] as x))")
        assert eventually(rows, [10, 20]) == [10, 20]
        del a
        gc.collect()
        for k in range(3, 6):
            b.exec(f"{name}.append!(table([{k}] as x))")
        assert eventually(rows, [10, 20, 30, 40, 50]) == [10, 20, 30, 40, 50]
        stat = b.exec(f"select failedMsgCount from getStreamingStat().subWorkers where topic like '%{name}%'")
        assert stat.to_pandas()["failedMsgCount"].tolist() == [0]
    finally:
        b.exec(f'unsubscribeTable("", "{name}", "hd")')


def test_a_function_value_held_by_python_keeps_its_helpers_after_the_session_ends():
    a = m.Session()
    f = a.exec("def helper(x) { return x * 10 }; def outer(x) { return helper(x) + each(helper, [x])[0] }; outer")
    del a
    gc.collect()
    b = m.Session()
    assert b.call("call", f, 2).to_python() == 40


def test_a_strategy_s_callbacks_call_their_helpers_after_the_creating_session_ends():
    a = m.Session()
    a.exec("""
        c = dict(STRING, ANY); c[`startDate] = 2024.01.01; c[`endDate] = 2024.12.31; c[`strategyGroup] = "stock"
        c[`cash] = 1000000.0; c[`dataType] = 4; c[`matchingMode] = 3; c[`commission] = 0.0; c[`tax] = 0.0
        share table(100:0, `v, [INT]) as lifetimeBars
        def helper(x) { return x * 10 }
        def initialize(mutable ctx) {}
        def onBar(mutable ctx, msg, indicator) { tableInsert(lifetimeBars, helper(size(msg))) }
        cb = dict(STRING, ANY); cb[`initialize] = initialize; cb[`onBar] = onBar
        e = createBacktester("lifetimeBacktest", c, cb, false)
    """)
    del a
    gc.collect()
    b = m.Session()
    try:
        b.exec("""
            bars = table(["600000.XSHG"] as symbol, [2024.01.02T15:00:00.000] as tradeTime, [10.0] as open,
                         [10.0] as low, [10.0] as high, [10.0] as close, [1000l] as volume, [11.0] as upLimitPrice,
                         [9.0] as downLimitPrice)
            appendQuotationMsg(getBacktestEngineList()["lifetimeBacktest"], bars)
            appendEndMarker(getBacktestEngineList()["lifetimeBacktest"])
        """)
        assert b.exec("exec v from lifetimeBars").to_list() == [10]
    finally:
        b.exec('dropBacktestEngine("lifetimeBacktest")')
        b.exec("undef(`lifetimeBars, SHARED)")
