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

import numpy as np

from bench_common import best_ms, default_exe, run_native


def run_engine(exe, n, runs):
    values = run_native(exe, n, runs)
    return float(values["add_ms"]), float(values["sum_ms"])


def run_numpy(n, runs):
    a = np.arange(n, dtype=np.float64) * 0.5
    b = (n - np.arange(n, dtype=np.float64)) * 0.25
    add_ms = best_ms(runs, lambda: a + b)
    sum_ms = best_ms(runs, lambda: a.sum())
    return add_ms, sum_ms


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--exe", default=default_exe("bench_vector_ops"))
    parser.add_argument("--n", type=int, default=10_000_000)
    parser.add_argument("--runs", type=int, default=7)
    args = parser.parse_args()

    engine_add, engine_sum = run_engine(args.exe, args.n, args.runs)
    numpy_add, numpy_sum = run_numpy(args.n, args.runs)

    print(f"{args.n:,} DOUBLE elements, best of {args.runs} runs")
    print(f"{'operation':<10}{'engine ms':>12}{'numpy ms':>12}{'engine M/s':>13}{'numpy M/s':>12}{'ratio':>8}")
    for name, e, p in (("add", engine_add, numpy_add), ("sum", engine_sum, numpy_sum)):
        print(f"{name:<10}{e:>12.3f}{p:>12.3f}{args.n / e / 1e3:>13.1f}{args.n / p / 1e3:>12.1f}{e / p:>8.2f}")
    print("ratio = engine time / NumPy time; the target is below 1.5")


if __name__ == "__main__":
    main()
