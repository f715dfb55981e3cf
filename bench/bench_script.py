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

from bench_common import best_ms, default_exe, run_native


def python_loop(n):
    s = 0
    d = {}
    for i in range(n):
        s = s + i * 2 - 1
        d["k"] = s
    return s


def run_engine(exe, n, runs):
    values = run_native(exe, n, runs)
    return float(values["loop_ms"]), values["loop_result"], float(values["call_ms"])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--exe", default=default_exe("bench_script"))
    parser.add_argument("--n", type=int, default=1_000_000)
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()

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
