"""A process that exits while daemon threads run engine work exits cleanly."""
import os
import subprocess
import sys
import textwrap

import pytest

SCRIPTS = {
    "exec": """
        def work():
            s = m.Session()
            while True:
                s.exec("sum(rand(1.0, 200000))")
    """,
    "python callback": """
        def work():
            s = m.Session()
            s.exec("each(f, seq(1, 1000000))", vars={"f": m.FunctionDef(lambda x: x + 1)})
    """,
    "call": """
        def work():
            s = m.Session()
            inc = m.FunctionDef(lambda x: x + 1)
            while True:
                s.call("each", inc, list(range(1000)))
                s.variable({"v": list(range(1000))})
    """,
}


@pytest.mark.parametrize("kind", sorted(SCRIPTS))
@pytest.mark.parametrize("delay", [0.05, 0.3])
def test_exit_with_engine_work_on_daemon_threads_is_clean(kind, delay):
    # The conversions' first use imports pandas; done here so the threads are in engine work at exit.
    code = "import threading, time\nimport _ziraduzuz as m\nm.pn_init([])\nm.Session().call('size', [1])\n" + \
        textwrap.dedent(SCRIPTS[kind]) + \
        textwrap.dedent(f"""
        for _ in range(3):
            threading.Thread(target=work, daemon=True).start()
        time.sleep({delay})
        print("leaving", flush=True)
    """)
    r = subprocess.run([sys.executable, "-c", code], env=dict(os.environ), capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, (r.returncode, r.stderr[-2000:])
    assert "terminate called" not in r.stderr and "Traceback" not in r.stderr, r.stderr[-2000:]
    assert r.stdout.strip() == "leaving"


STREAM_SCRIPTS = {
    # a Python handler busy on a shared stream table that a daemon thread keeps appending to
    "subscription handler": """
        import numpy as np, pandas as pd
        st = m.create_stream_table({"seq": "LONG", "price": "DOUBLE"}, 0, 1000)
        st.share("exit_busy")
        seen = []
        def handler(msg):
            seen.append(len(msg.to_pandas()))
            time.sleep(0.001)
        st.subscribe("busy", handler).offset(0).msg_as_table(True).batch_size(100).throttle(0.001).submit()
        def work():
            i = 0
            while True:
                m._tableInsert(st, pd.DataFrame({"seq": np.arange(i, i + 50), "price": np.ones(50)}))
                i += 50
        started = lambda: bool(seen)
    """,
    # a filter engine whose Python handler runs on the appending daemon thread
    "engine handler": """
        import numpy as np, pandas as pd
        types = {"ts": "TIMESTAMP", "p": "DOUBLE"}
        dummy = m.Table.from_pandas(pd.DataFrame({"ts": pd.Series([], dtype="datetime64[ms]"),
                                                  "p": np.array([], dtype=float)}), types=types)
        seen = []
        def handler(t):
            seen.append(len(t))
        flt = m._create_engine(m.EngineType.StreamFilterEngine, "exit_filter", dummy,
                               {"condition": None, "handler": m.FunctionDef(handler)})
        def work():
            rows = pd.DataFrame({"ts": pd.Series([pd.Timestamp("2024-01-01")] * 20).astype("datetime64[ms]"),
                                 "p": np.ones(20)})
            while True:
                m._tableInsert(flt, rows)
        started = lambda: bool(seen)
    """,
}


@pytest.mark.parametrize("kind", sorted(STREAM_SCRIPTS))
@pytest.mark.parametrize("delay", [0.0, 0.02, 0.1, 0.4])
def test_exit_while_python_stream_handlers_run_is_clean(kind, delay):
    code = "import threading, time\nimport _ziraduzuz as m\nm.pn_init([])\nm.Session().call('size', [1])\n" + \
        textwrap.dedent(STREAM_SCRIPTS[kind]) + \
        textwrap.dedent(f"""
        for _ in range(2):
            threading.Thread(target=work, daemon=True).start()
        deadline = time.monotonic() + 20
        while not started() and time.monotonic() < deadline:
            time.sleep(0.001)
        assert started()
        time.sleep({delay})
        print("leaving", flush=True)
    """)
    r = subprocess.run([sys.executable, "-c", code], env=dict(os.environ), capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, (r.returncode, r.stderr[-2000:])
    assert "terminate called" not in r.stderr and "Traceback" not in r.stderr, r.stderr[-2000:]
    assert r.stdout.strip() == "leaving"



def test_first_conversions_on_several_threads_at_once_all_succeed():
    # No conversion before the threads start: they all need the converter's cache at once.
    code = textwrap.dedent("""
        import threading
        import _ziraduzuz as m
        m.pn_init([])
        got = []
        def work(i):
            got.append(int(str(m.Session().call("size", list(range(i))))))
        ts = [threading.Thread(target=work, args=(i,)) for i in range(1, 7)]
        for t in ts:
            t.start()
        for t in ts:
            t.join(60)
        print(sorted(got), flush=True)
    """)
    r = subprocess.run([sys.executable, "-c", code], env=dict(os.environ), capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, (r.returncode, r.stderr[-2000:])
    assert "Traceback" not in r.stderr, r.stderr[-2000:]
    assert r.stdout.strip() == "[1, 2, 3, 4, 5, 6]"


BACKTEST_PRELUDE = """
    import datetime as dt
    import numpy as np, pandas as pd
    BT = {n[len("plugin_backtest_"):]: getattr(m, n) for n in dir(m) if n.startswith("plugin_backtest_")}
    config = {"startDate": dt.date(2024, 1, 1), "endDate": dt.date(2024, 12, 31), "strategyGroup": "stock",
              "cash": 1e6, "dataType": m.Int(4), "matchingMode": m.Int(3), "commission": 0.0, "tax": 0.0}
    days = pd.bdate_range("2024-01-02", periods=3)
    closes = [10.0, 12.0, 9.0]
    frame = pd.DataFrame({"symbol": pd.Series(["600000.XSHG"] * 3, dtype=object),
                          "tradeTime": (days + pd.Timedelta(hours=15)).astype("datetime64[ms]"),
                          "open": closes, "low": closes, "high": closes, "close": closes,
                          "volume": np.full(3, 1000, dtype=np.int64),
                          "upLimitPrice": [c * 1.1 for c in closes], "downLimitPrice": [c * 0.9 for c in closes]})
    ma2 = m.Session().exec("<mavg(close, 2)>")
    def initialize(ctx):
        BT["subscribeIndicator"](ctx["engine"], "kline", {"ma2": ma2})
"""

BACKTEST_ENDINGS = {
    # the script ends with the engine alive
    "left alive": ("""
        engine = BT["createBacktester"]("exit_bt", config, {"initialize": m.FunctionDef(initialize),
                                        "onBar": m.FunctionDef(lambda ctx, msg, ind: None)}, False)
        BT["appendQuotationMsg"](engine, frame)
        BT["appendEndMarker"](engine)
        print("leaving", flush=True)
    """, 0),
    # a strategy exception ends the script
    "strategy exception": ("""
        def on_bar(ctx, msg, ind):
            raise ValueError("strategy failed")
        engine = BT["createBacktester"]("exit_bt", config, {"initialize": m.FunctionDef(initialize),
                                        "onBar": m.FunctionDef(on_bar)}, False)
        print("leaving", flush=True)
        BT["appendQuotationMsg"](engine, frame)
    """, 1),
    # the thread whose session made the engine ended, and its session with it, before the engine
    "session gone first": ("""
        import threading
        box = {}
        def work():
            box["engine"] = BT["createBacktester"]("exit_bt", config, {"initialize": m.FunctionDef(initialize),
                                                   "onBar": m.FunctionDef(lambda ctx, msg, ind: None)}, False)
            BT["appendQuotationMsg"](box["engine"], frame)
        t = threading.Thread(target=work)
        t.start()
        t.join()
        print("leaving", flush=True)
    """, 0),
}


@pytest.mark.parametrize("kind", sorted(BACKTEST_ENDINGS))
def test_exit_with_a_backtest_engine_and_its_indicator_alive_is_clean(kind):
    body, code_expected = BACKTEST_ENDINGS[kind]
    code = "import _ziraduzuz as m\nm.pn_init([])\n" + textwrap.dedent(BACKTEST_PRELUDE) + textwrap.dedent(body)
    r = subprocess.run([sys.executable, "-c", code], env=dict(os.environ), capture_output=True, text=True, timeout=120)
    assert r.returncode == code_expected, (r.returncode, r.stderr[-2000:])
    assert "terminate called" not in r.stderr, r.stderr[-2000:]
    assert r.stdout.strip() == "leaving"
    if code_expected:
        assert "strategy failed" in r.stderr
