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
