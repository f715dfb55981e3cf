"""Start and stop of the engine runtime. Each case runs in a fresh interpreter:
the runtime is process-wide state."""
import os
import subprocess
import sys
import textwrap

import pytest


def run_python(code):
    env = dict(os.environ)
    r = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, capture_output=True, text=True,
                       timeout=120)
    return r


def check(code):
    r = run_python(code)
    assert r.returncode == 0, r.stderr
    return r.stdout


def test_pn_check_follows_start_and_stop():
    out = check("""
        import _ziraduzuz as m
        print(m.pn_check())
        m.pn_init([])
        print(m.pn_check())
        m.pn_init([])          # a second start is no error
        print(m.pn_check())
        m.pn_uninit()
        print(m.pn_check())
        m.pn_uninit()          # nor is a second stop
        print(m.pn_check())
    """)
    assert out.split() == ["False", "True", "True", "False", "False"]


def test_runtime_directories_need_a_started_runtime():
    out = check("""
        import _ziraduzuz as m
        for name in ("get_home_dir", "get_working_dir", "get_exec_dir"):
            try:
                getattr(m, name)()
                print("no error")
            except m.InterfaceError as e:
                print(str(e))
        m.pn_init([])
        print(all(isinstance(getattr(m, n)(), str) for n in ("get_home_dir", "get_working_dir", "get_exec_dir")))
        m.pn_uninit()
        try:
            m.get_home_dir()
        except m.InterfaceError as e:
            print(str(e))
    """)
    lines = out.splitlines()
    assert lines[:3] == ["Please initialize DerevoDO runtime first"] * 3
    assert lines[3] == "True"
    assert lines[4] == "Please initialize DerevoDO runtime first"


def test_a_failed_start_leaves_the_runtime_stopped():
    out = check("""
        import _ziraduzuz as m
        try:
            m.pn_init(["node", "-port", "notaport"])
        except RuntimeError as e:
            print("refused:", "notaport" in str(e))
        print(m.pn_check())
        m.pn_init([])          # the next start really starts
        print(m.pn_check())
    """)
    assert out.split("\n")[:3] == ["refused: True", "False", "True"]


def test_pn_init_takes_a_list_of_strings_only():
    out = check("""
        import _ziraduzuz as m
        for bad in ([1, 2], 5):
            try:
                m.pn_init(bad)
            except TypeError:
                print("TypeError")
        print(m.pn_check())
    """)
    assert out.split() == ["TypeError", "TypeError", "False"]


def test_the_runtime_starts_again_after_a_stop():
    out = check("""
        import _ziraduzuz as m
        m.pn_init(["prog", "-someKey", "someValue"])
        m._global_exec("x = 1")
        m.pn_uninit()
        m.pn_init([])
        # The calling thread's default session went with pn_uninit.
        print(m._global_exec("defined('x')").to_python(), m._global_exec("1 + 1").to_python())
    """)
    assert out.split() == ["False", "2"]


def test_pn_uninit_inside_a_block_leaves_no_released_entry_behind():
    out = check("""
        import _ziraduzuz as m
        m.pn_init([])
        c = m.DefaultSessionConnectionImpl.create()
        with c:
            m._global_exec("a = 1")
            m.pn_uninit()
            # The thread starts over with a new default session.
            print(m._global_exec("defined('a')").to_python())
        print(m._global_exec("defined('a')").to_python(), c.sql("a").to_python())
    """)
    assert out.split() == ["False", "False", "1"]


def test_pyobjs_init_builds_the_cache_once_and_again_after_a_stop():
    out = check("""
        import sys
        import _ziraduzuz as m
        saved = sys.modules.pop("numpy", None)
        sys.modules["numpy"] = None        # the import of NumPy fails
        try:
            m.pyobjs_init()
        except ImportError:
            print("ImportError")
        del sys.modules["numpy"]
        if saved is not None:
            sys.modules["numpy"] = saved
        m.pyobjs_init()                    # a failed build is tried again
        m.pyobjs_init()
        m.pn_init([])
        print(m.Session().exec("x + 1", {"x": 1}).to_python())
        m.pn_uninit()
        m.pyobjs_init()
        m.pn_init([])
        print(m.Session().exec("x * 3", {"x": 2}).to_python())
    """)
    assert out.split() == ["ImportError", "2", "6"]


def test_module_level_constants_and_server_info():
    out = check("""
        import _ziraduzuz as m
        print(m.get_plugin_version())
        print(m.get_plugin_info())
        info = m.get_server_info()
        print(m.get_server_version() == info.split(" ")[0])
        m.pn_info("ignored", 0, "node1")
    """)
    assert out.splitlines() == ["3.00.4.3", "3.00.4.3 2025.10.23", "True"]


@pytest.mark.parametrize("ending", [
    "",                                            # runtime left started
    "c = m.DefaultSessionConnectionImpl.create(); c.__enter__()",  # inside an entered connection
    "m.pn_uninit()",
])
def test_the_process_exits_cleanly(ending):
    r = run_python(f"""
        import threading
        import _ziraduzuz as m
        m.pn_init([])
        s = m.Session()
        s.exec("x = 1")
        m._global_exec("y = 2")
        t = threading.Thread(target=lambda: m._global_exec("z = 3"))
        t.start(); t.join()
        {ending}
        print("done")
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "done"
    assert r.stderr == ""


def test_sessions_holding_python_callables_are_released_cleanly():
    # The worker's default session goes when the worker ends, the main
    # thread's at interpreter exit, with the runtime still started.
    r = run_python("""
        import threading
        import _ziraduzuz as m
        m.pn_init([])
        m._global_exec("g = f", {"f": m.FunctionDef(lambda x: x + 1)})

        def worker():
            m._global_exec("h = f", {"f": m.FunctionDef(lambda x: x * 2)})
            print(m._global_exec("h(4)").to_python())

        t = threading.Thread(target=worker)
        t.start()
        t.join()
        kept = m.Session()
        kept.exec("k = f", {"f": m.FunctionDef(lambda y: y)})
        print(m._global_exec("g(1)").to_python())
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["8", "2"]
    assert r.stderr == ""


def test_thread_exit_releases_callables_while_the_interpreter_shuts_down():
    # A worker's default session is released after its Python state is gone, possibly while
    # the main thread already shuts the interpreter down; it must never abort the process.
    code = """
        import threading
        import _ziraduzuz as m
        m.pn_init([])

        def worker():
            m._global_exec("h = f", {"f": m.FunctionDef(lambda x: x * 2)})

        t = threading.Thread(target=worker)
        t.start()
        t.join()
    """
    for _ in range(10):
        r = run_python(code)
        assert r.returncode == 0, r.stderr
        assert r.stderr == ""
