"""Calls given a tuple or dictionary of many values, holding a locked table or none, this build against
another, in turns.

A call reads each locked table among its arguments at one moment; a container tells it which of its
elements hold a table now, so a call given containers that hold none costs what it cost before tables
were read so, and one given a container holding a table costs what that table costs, not the
container's size. This driver times, per call, in fresh processes of each build taken in turn (the
order swapped every pair), pinned to the same processors, at each size N:

- `find(d, 'k5')` and `isVoid(d)` of a dictionary of N numbers plus one table Python has seen (locked);
  the same after `d['first'] = 0` took the table out; a dictionary of N numbers and no table;
- `at(tp, 5)` and `first(tp)` of a tuple of the table and N numbers, and of N numbers alone;
- `first(tt)` of a tuple of the locked table and 1 (target: within 1.2x);
- `find(dt, 'k5')` of a dictionary of 2,000 locked tables (N = 10k only).

Targets: a call over containers that hold no table within 1.1x of the other build.

How to run (from the repository root, after building the module into .venv; OLD is the other build's
interpreter, with its module installed):

    .venv/bin/python bench/bench_container_calls.py --old OLD [--pairs 8] [--cpus 0] [--sizes 10000,20000,40000]

Prints each figure's median over the pairs for both builds, the ratio of the medians (this build / the
other; below 1 is faster) and the median of the pairwise ratios. It never fails on timing.
"""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_common import median_ms, paired_parser, print_pairs, run_pairs, run_pinned_worker  # noqa: E402

CALLS = 200


def worker(n, reps):
    import _ziraduzuz as m

    s = m.Session()
    s.exec(f"t = table(1 2 3 as a, 1.0 2.0 3.0 as b); n = {n}; "
           "d = dict(STRING, ANY); for (i in 0:n) d['k' + string(i)] = i; d['first'] = t; "
           "e = dict(STRING, ANY); for (i in 0:n) e['k' + string(i)] = i; "
           "tp = array(ANY, 0); tp.append!(t); for (i in 0:n) tp.append!(i); "
           "tq = array(ANY, 0); for (i in 0:n) tq.append!(i); tt = [t, 1]; 0")
    s.exec("t")  # answered to Python: the table takes its lock
    out = {}

    def per_call(code):
        s.exec(code)
        script = f"def bench_loop(){{ for (i in 0:{CALLS}) {code}; return 0 }}; 0"
        s.exec(script)
        return median_ms(reps, lambda: s.exec("bench_loop()")) * 1e3 / CALLS

    size = f"{n // 1000}k"
    out[f"find(d, 'k5'), table, {size} (us)"] = per_call("find(d, 'k5')")
    out[f"isVoid(d), table, {size} (us)"] = per_call("isVoid(d)")
    out[f"at(tp, 5), table, {size} (us)"] = per_call("at(tp, 5)")
    out[f"first(tp), table, {size} (us)"] = per_call("first(tp)")
    out[f"find(e, 'k5'), no table, {size} (us)"] = per_call("find(e, 'k5')")
    out[f"at(tq, 5), no table, {size} (us)"] = per_call("at(tq, 5)")
    out[f"first(tq), no table, {size} (us)"] = per_call("first(tq)")
    s.exec("d['first'] = 0; 0")
    out[f"find(d, 'k5'), table taken out, {size} (us)"] = per_call("find(d, 'k5')")
    out[f"isVoid(d), table taken out, {size} (us)"] = per_call("isVoid(d)")
    if n == 10_000:
        out["first(tt), one locked table (us)"] = per_call("first(tt)")
        s.exec("dt = dict(STRING, ANY); for (i in 0:2000) { u = table(1 2 3 as a); dt['k' + string(i)] = u }; 0")
        s.exec("dt")  # answered to Python: each table takes its lock
        out["find(dt, 'k5'), 2,000 tables (us)"] = per_call("find(dt, 'k5')")
    print(json.dumps(out))


def main():
    p = paired_parser(8, "0")
    p.add_argument("--sizes", default="10000,20000,40000")
    p.add_argument("--reps", type=int, default=3)
    p.add_argument("--worker", type=int)
    a = p.parse_args()
    if a.worker:
        return worker(a.worker, a.reps)
    sizes = [int(x) for x in a.sizes.split(",")]
    figures = run_pairs(a, sizes, lambda python, n: run_pinned_worker(python, a.cpus, __file__, n, "--reps", a.reps))
    print_pairs("figure (us a call)", figures, 46, 3)


if __name__ == "__main__":
    main()
