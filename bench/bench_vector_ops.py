"""Engine vector operators against NumPy, measured in the same run.

How to run (from the repository root):

    cmake -S . -B build/bench -G Ninja -DZIRA_BUILD_BENCH=ON -DZIRA_BUILD_PYTHON=OFF
    ninja -C build/bench bench_vector_ops
    .venv/bin/python bench/bench_vector_ops.py [--exe build/bench/bench/bench_vector_ops] [--n 10000000] [--runs 7]

It times adding two DOUBLE vectors of n elements and summing one (best of --runs, fresh result
each time) in the native benchmark and in NumPy, then prints the rates and the ratio
engine time / NumPy time (below 1.5 is the target). It never fails on timing.
"""
import argparse
import os
import subprocess
import sys
import time

import numpy as np


def best_ms(runs, fn):
    best = float("inf")
    for _ in range(runs):
        t0 = time.perf_counter()
        fn()
        best = min(best, (time.perf_counter() - t0) * 1e3)
    return best


def run_engine(exe, n, runs):
    out = subprocess.run([exe, str(n), str(runs)], check=True, capture_output=True, text=True).stdout
    values = {}
    for line in out.splitlines():
        key, _, value = line.partition(" ")
        values[key] = float(value)
    return values["add_ms"], values["sum_ms"]


def run_numpy(n, runs):
    a = np.arange(n, dtype=np.float64) * 0.5
    b = (n - np.arange(n, dtype=np.float64)) * 0.25
    add_ms = best_ms(runs, lambda: a + b)
    sum_ms = best_ms(runs, lambda: a.sum())
    return add_ms, sum_ms


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--exe", default=os.path.join(root, "build", "bench", "bench", "bench_vector_ops"))
    parser.add_argument("--n", type=int, default=10_000_000)
    parser.add_argument("--runs", type=int, default=7)
    args = parser.parse_args()
    if not os.path.exists(args.exe):
        sys.exit(f"benchmark executable not found: {args.exe} (see the build steps at the top of this script)")

    engine_add, engine_sum = run_engine(args.exe, args.n, args.runs)
    numpy_add, numpy_sum = run_numpy(args.n, args.runs)

    print(f"{args.n:,} DOUBLE elements, best of {args.runs} runs")
    print(f"{'operation':<10}{'engine ms':>12}{'numpy ms':>12}{'engine M/s':>13}{'numpy M/s':>12}{'ratio':>8}")
    for name, e, p in (("add", engine_add, numpy_add), ("sum", engine_sum, numpy_sum)):
        print(f"{name:<10}{e:>12.3f}{p:>12.3f}{args.n / e / 1e3:>13.1f}{args.n / p / 1e3:>12.1f}{e / p:>8.2f}")
    print("ratio = engine time / NumPy time; the target is below 1.5")


if __name__ == "__main__":
    main()
