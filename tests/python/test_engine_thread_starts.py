"""Engine threads start while the program loads libraries: a thread sets up its storage of every loaded library
(making each library's block), and a library with thread storage of its own loaded meanwhile must neither wait for
it nor keep it waiting."""
import pathlib
import subprocess
import sys
import textwrap

import pytest
from engine_threads import SPINNER

LIBRARY_DIRS = ("/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib64", "/usr/lib64", "/lib", "/usr/lib")


def small_library_with_thread_storage():
    # A small system library with a storage segment of its own, copied under new names so that each load is a new one.
    for folder in LIBRARY_DIRS:
        for name in ("libcom_err.so.2", "libkeyutils.so.1"):
            path = pathlib.Path(folder) / name
            if path.exists():
                return path
    pytest.skip("no small library with thread storage of its own on this machine")


LOAD_WHILE_THREADS_START = SPINNER + textwrap.dedent("""
    import ctypes, os, shutil, sys, time
    source, folder, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
    for k in range(n):
        shutil.copy(source, os.path.join(folder, f"lib{k}.so"))
    while rounds[0] < 3:
        time.sleep(0.001)
    for k in range(n):
        ctypes.CDLL(os.path.join(folder, f"lib{k}.so"))
    before = rounds[0]
    deadline = time.monotonic() + 10
    while rounds[0] == before and time.monotonic() < deadline:
        time.sleep(0.01)
    stop.set()
    spinner.join(10)
    print(n, rounds[0] > before, not spinner.is_alive())
""")


def test_libraries_loaded_while_engine_threads_start(child_env, tmp_path):
    library = small_library_with_thread_storage()
    try:
        proc = subprocess.run([sys.executable, "-c", LOAD_WHILE_THREADS_START, str(library), str(tmp_path), "500"],
                              capture_output=True, text=True, timeout=60, cwd=tmp_path, env=child_env)
    except subprocess.TimeoutExpired:
        pytest.fail("a library load and an engine thread's start waited for each other")
    assert (proc.returncode, proc.stdout.strip()) == (0, "500 True True"), proc.stderr[-2000:]
