"""JIT strategies in one process for as long as it runs: a script callback's native entry goes back
with the engine holding it, so sweeps past 4096 strategies keep working and keep their memory, and
a full table of live functions is refused with a message saying so. Each case runs in a child
process of its own, with a table nothing else has touched."""
import os
import subprocess
import sys
import textwrap

import pytest

PRELUDE = textwrap.dedent("""
    import datetime as dt, re
    import numpy as np, pandas as pd
    import _ziraduzuz as m
    m.pn_init([])
    BT = {n[len("plugin_backtest_"):]: getattr(m, n) for n in dir(m) if n.startswith("plugin_backtest_")}
    BT["initialize"]()
    SYM = "600000.XSHG"
    days = pd.bdate_range("2024-01-02", periods=3)
    BARS = pd.DataFrame({
        "symbol": pd.Series([SYM] * 3, dtype=object),
        "tradeTime": pd.to_datetime([f"{d.date()} 15:00" for d in days]).astype("datetime64[ms]"),
        "open": [10.0, 10.5, 11.0], "low": [10.0, 10.5, 11.0], "high": [10.0, 10.5, 11.0],
        "close": [10.0, 10.5, 11.0], "volume": np.full(3, 100000, dtype=np.int64),
        "upLimitPrice": np.full(3, 20.0), "downLimitPrice": np.full(3, 1.0)})
    CONFIG = {"startDate": dt.date(2024, 1, 1), "endDate": dt.date(2024, 12, 31), "strategyGroup": "stock",
              "cash": 1e6, "dataType": m.Int(4), "matchingMode": m.Int(3), "commission": 0.0, "tax": 0.0,
              "context": {"log": [""]}}
    ON_BAR = "def (mutable ctx, msg, ind) { ctx.log.append!(string(msg['600000.XSHG'].close)) }"

    def rss_mb():
        with open("/proc/self/status") as f:
            return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:")) / 1024

    def log_of(engine):
        text = str(BT["getContextDict"](engine))
        return re.search(r"log: \\[(.*)\\]", text).group(1).replace('"', "").split(",")[1:]

    def run(engine):
        BT["appendQuotationMsg"](engine, BARS)
        BT["appendEndMarker"](engine)
        return log_of(engine)
""")


def child(body, timeout=300):
    r = subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(body)], env=dict(os.environ),
                       capture_output=True, text=True, timeout=timeout)
    assert r.returncode == 0, r.stderr
    return r.stdout.splitlines()


def test_ten_thousand_jit_backtests_in_one_process_all_run_and_keep_their_memory():
    lines = child("""
        failed = []
        for i in range(10000):
            engine = BT["createBacktester"](f"sweep_{i}", CONFIG, {"onBar": m.FunctionDef(ON_BAR)}, True)
            log = run(engine)
            BT["dropBacktestEngine"](engine)
            if log != ["10", "10.5", "11"]:
                failed.append((i, log))
            if i == 99:
                after_hundred = rss_mb()
        print(len(failed), failed[:3])
        print(rss_mb() - after_hundred)
        with open("/proc/self/maps") as f:
            print("libasan" in f.read())
    """)
    assert lines[0] == "0 []"
    # Under AddressSanitizer freed memory waits in its quarantine, so RSS says nothing there.
    if lines[2] == "False":
        assert float(lines[1]) < 4.0


def test_a_full_table_of_live_jit_functions_is_refused_until_an_engine_is_dropped():
    # Seven callbacks a bar strategy calls, each its own script function.
    lines = child("""
        KINDS = {"initialize": 1, "beforeTrading": 1, "afterTrading": 1, "finalize": 1,
                 "onBar": 3, "onOrder": 2, "onTrade": 2}
        PARAMS = {1: "mutable ctx", 2: "mutable ctx, x", 3: "mutable ctx, msg, ind"}
        def callbacks(kinds):
            return {k: m.FunctionDef(f"def ({PARAMS[KINDS[k]]}) {{ ctx.log.append!('{k}') }}") for k in kinds}
        def engine_names():
            return sorted(str(k) for k, _ in BT["getBacktestEngineList"]().items())

        engines = [BT["createBacktester"](f"full_{i}", CONFIG, callbacks(KINDS), True)
                   for i in range(4096 // len(KINDS))]
        engines.append(BT["createBacktester"]("one_more", CONFIG, callbacks(["onBar"]), True))
        before = engine_names()
        for name, kinds in [("refused", ["onBar"]), ("refused_too", KINDS)]:
            try:
                BT["createBacktester"](name, CONFIG, callbacks(kinds), True)
                print("created")
            except Exception as e:
                print(e)
        print(engine_names() == before)

        BT["dropBacktestEngine"](engines.pop(100))
        print(run(BT["createBacktester"]("next", CONFIG, callbacks(KINDS), True)))
        print(run(engines[-1]))
    """, timeout=120)
    refusal = ("compile function onBar fail, reason: Cannot give lambda a JIT entry: all 4096 entries for script "
               "functions are taken (4096 JIT functions are live); dropping engines that hold JIT functions frees "
               "their entries.")
    assert lines[0].endswith(refusal)
    assert "Cannot give lambda a JIT entry: all 4096 entries" in lines[1]
    assert lines[2:] == [
        "True",
        "['initialize', 'initialize', 'beforeTrading', 'onBar', 'afterTrading', 'beforeTrading', 'onBar', 'afterTrading', "
        "'beforeTrading', 'onBar', 'afterTrading', 'finalize']",
        "['onBar', 'onBar', 'onBar']"]
