"""Python value classes against NumPy and plain Python, measured in the same run.

How to run (from the repository root, after building the module):

    PYTHONPATH=build/dev/python .venv/bin/python bench/bench_value_wrappers.py [--n 1000000] [--runs 5]

Prints the time of each operation on a vector of --n LONG values (best of --runs) next to its
peer: to_list against ndarray.tolist, to_numpy and from_numpy against ndarray.copy, the engine's
vector + scalar against NumPy's, and the cost per call of a scalar operator (Int + 1) against
Python's int + 1. It never fails on timing.
"""
import argparse

import numpy as np

import _ziraduzuz as m
from bench_common import best_ms


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--n", type=int, default=1_000_000)
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()

    arr = np.arange(args.n, dtype=np.int64)
    vec = m.Vector.from_numpy(arr)
    rows = [
        ("to_list", lambda: vec.to_list(), "ndarray.tolist", lambda: arr.tolist()),
        ("to_numpy", lambda: vec.to_numpy(), "ndarray.copy", lambda: arr.copy()),
        ("from_numpy", lambda: m.Vector.from_numpy(arr), "ndarray.copy", lambda: arr.copy()),
        ("vector + 1", lambda: vec + 1, "ndarray + 1", lambda: arr + 1),
    ]
    print(f"n = {args.n}")
    for name, fn, peer, peer_fn in rows:
        ours, theirs = best_ms(args.runs, fn), best_ms(args.runs, peer_fn)
        print(f"{name:12s} {ours:9.3f} ms   {peer:15s} {theirs:9.3f} ms   ratio {ours / theirs:6.2f}")

    calls = 100_000
    x, y = m.Int(2), 2
    ours = best_ms(args.runs, lambda: [x + 1 for _ in range(calls)]) * 1e3 / calls
    theirs = best_ms(args.runs, lambda: [y + 1 for _ in range(calls)]) * 1e3 / calls
    print(f"Int + 1      {ours:9.3f} us/call   int + 1 {theirs:9.3f} us/call   ratio {ours / theirs:6.1f}")


if __name__ == "__main__":
    main()
