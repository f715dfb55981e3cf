"""Cost of calling engine functions from Python and Python callables from the engine.

How to run (from the repository root, after building the module):

    PYTHONPATH=build/dev/python .venv/bin/python bench/bench_function_calls.py [--n 200000] [--runs 5]

It prints, per call (best of --runs):
  - m._abs(1): a built-in engine function called from Python (argument conversion,
    lock release around the engine call, wrapping of the result);
  - one engine-to-Python callback: a script function calls a Python FunctionDef n times
    inside the engine, so each iteration pays the interpreter lock, the context push and
    pop, the argument wrapping and the result conversion;
  - a plain CPython call of abs(1), measured in the same run, as the peer;
  - a script function handing back the 1M-value variable it was given (its answer a share).
It never fails on timing.
"""
import argparse

import _ziraduzuz as m
from bench_common import best_ms


def best_seconds(runs, fn):
    return best_ms(runs, fn) / 1e3


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=200000)
    ap.add_argument("--runs", type=int, default=5)
    a = ap.parse_args()
    n = a.n
    m.pn_init([])

    # An engine library without abs: time another one-argument built-in.
    if m.get_function_info("abs"):
        label, builtin, arg = "m._abs(1)", m._abs, 1
    else:
        label, builtin, arg = "m._defined('x')", m._defined, "x"

    def call_builtin():
        for _ in range(n):
            builtin(arg)

    def call_python():
        for _ in range(n):
            abs(1)

    loop = m.FunctionDef("def (g, n) { s = 0; for (i in 0:n) { s = s + g(i) }; return s }")
    identity = m.FunctionDef(lambda v: 1)

    def callbacks():
        loop(identity, n)

    def empty_engine_loop():
        loop(m.FunctionDef("def (v) { return 1 }"), n)

    # A function handing back the variable it was given: its answer reaches Python as a share of the
    # variable's storage (constant time, whatever its length), a fresh answer as it is.
    session = m.Session()
    session.exec("held = til(1000000); def fid(x) { return x }; 0")
    held, fid = session.exec("held"), session.exec("fid")

    def handed_back():
        for _ in range(n):
            fid(held)

    t_builtin = best_seconds(a.runs, call_builtin) / n
    t_python = best_seconds(a.runs, call_python) / n
    t_callback = best_seconds(a.runs, callbacks) / n
    t_script = best_seconds(a.runs, empty_engine_loop) / n
    print(f"{label + ' from Python:':34}{t_builtin * 1e9:10.0f} ns/call  ({1 / t_builtin:12,.0f} calls/s)")
    print(f"abs(1) in CPython (peer):         {t_python * 1e9:10.0f} ns/call  ratio {t_builtin / t_python:6.1f}x")
    print(f"engine -> Python callback:        {t_callback * 1e9:10.0f} ns/call  ({1 / t_callback:12,.0f} calls/s)")
    print(f"engine -> script function (peer): {t_script * 1e9:10.0f} ns/call  ratio {t_callback / t_script:6.1f}x")
    t_handed = best_seconds(a.runs, handed_back) / n
    print(f"fid(v) of 1M values from Python:  {t_handed * 1e9:10.0f} ns/call  ratio {t_handed / t_builtin:6.1f}x of {label}")


if __name__ == "__main__":
    main()
