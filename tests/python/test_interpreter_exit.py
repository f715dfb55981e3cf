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
