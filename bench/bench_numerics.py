"""Numerical built-ins against NumPy/SciPy, measured in the same run.

How to run (from the repository root, after building the Python module):

    PYTHONPATH=build/dev/python .venv/bin/python bench/bench_numerics.py [--n 1000] [--rows 1000000] [--runs 3]

Inputs are uploaded into a session once; each timing is the best of --runs of one script
(inverse and svd of an n x n matrix, ols of --rows rows on 10 regressors, fminBFGS on the
Rosenbrock function from (-1.2, 1) with an engine-script objective) against numpy.linalg /
scipy.optimize on the same data. It prints both times and the ratio engine / peer (target:
at most 1.5). It never fails on timing.
"""
import argparse

import numpy as np
import scipy.optimize as so

import _ziraduzuz as m
from bench_common import best_ms


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=1000)
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()

    rng = np.random.default_rng(11)
    a = rng.normal(size=(args.n, args.n))
    x = rng.normal(size=(args.rows, 10))
    y = x @ np.arange(1.0, 11.0) + rng.normal(size=args.rows)
    design = np.column_stack([np.ones(args.rows), x])

    m.pn_init([])
    s = m.Session()
    s.exec("0", {"a": a, "x": x, "y": y})
    s.exec("def rosen(p) { return 100.0 * square(p[1] - square(p[0])) + square(1.0 - p[0]) }")

    cases = [
        ("inverse", "inverse(a)", lambda: np.linalg.inv(a), "numpy.linalg.inv"),
        ("svd", "svd(a)", lambda: np.linalg.svd(a), "numpy.linalg.svd"),
        ("ols", "ols(y, x)", lambda: np.linalg.lstsq(design, y, rcond=None), "numpy.linalg.lstsq"),
        ("fminBFGS", "fminBFGS(rosen, [-1.2, 1.0])",
         lambda: so.minimize(lambda p: 100.0 * (p[1] - p[0] ** 2) ** 2 + (1 - p[0]) ** 2,
                             [-1.2, 1.0], method="BFGS"), "scipy.optimize BFGS"),
    ]
    print(f"{'case':10} {'engine ms':>11} {'peer ms':>11} {'ratio':>7}  peer")
    for name, script, peer, peer_name in cases:
        try:
            s.exec(script)
        except RuntimeError as e:
            print(f"{name:10} not run: {e}")
            continue
        engine = best_ms(args.runs, lambda: s.exec(script))
        other = best_ms(args.runs, peer)
        print(f"{name:10} {engine:11.2f} {other:11.2f} {engine / other:7.2f}  {peer_name}")


if __name__ == "__main__":
    main()
