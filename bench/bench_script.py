"""Script interpreter against CPython, measured in the same run.

How to run (from the repository root):

    cmake -S . -B build/bench -G Ninja -DZIRA_BUILD_BENCH=ON -DZIRA_BUILD_PYTHON=OFF
    ninja -C build/bench bench_script
    .venv/bin/python bench/bench_script.py [--exe build/bench/bench/bench_script] [--n 1000000] [--runs 5]

It times a loop of --n iterations doing scalar arithmetic and a dictionary update in the engine's
script language and the same loop in CPython (best of --runs), and prints the ratio
engine time / CPython time (at most 1 is the target). It also prints how many times per second
C++ can call a user-defined script function through FunctionDef::call. It never fails on timing.
"""
import argparse
import os
import subprocess
import sys
import time


def best_ms(runs, fn):
    best = float("inf")
    for _ in range(runs):
        t0 = time.perf_counter()
        fn()
        best = min(best, (time.perf_counter() - t0) * 1e3)
    return best


def python_loop(n):
    s = 0
    d = {}
    for i in range(n):
        s = s + i * 2 - 1
        d["k"] = s
    return s


def run_engine(exe, n, runs):
    out = subprocess.run([exe, str(n), str(runs)], check=True, capture_output=True, text=True).stdout
    values = {}
    for line in out.splitlines():
        key, _, value = line.partition(" ")
        values[key] = value
    return float(values["loop_ms"]), values["loop_result"], float(values["call_ms"])


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--exe", default=os.path.join(root, "build", "bench", "bench", "bench_script"))
    parser.add_argument("--n", type=int, default=1_000_000)
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    if not os.path.exists(args.exe):
        sys.exit(f"benchmark executable not found: {args.exe} (see the build steps at the top of this script)")

    engine_ms, engine_result, call_ms = run_engine(args.exe, args.n, args.runs)
    expected = python_loop(args.n)
    python_ms = best_ms(args.runs, lambda: python_loop(args.n))

    print(f"loop of {args.n:,} iterations (scalar arithmetic and a dictionary update), best of {args.runs} runs")
    print(f"{'engine ms':>12}{'cpython ms':>12}{'ratio':>8}")
    print(f"{engine_ms:>12.1f}{python_ms:>12.1f}{engine_ms / python_ms:>8.2f}")
    print("ratio = engine time / CPython time; the target is at most 1")
    if engine_result != str(expected):
        print(f"warning: the engine's loop gave {engine_result}, CPython's {expected}")
    print(f"user function through FunctionDef::call: {args.n / call_ms * 1e3:,.0f} calls per second")


if __name__ == "__main__":
    main()
