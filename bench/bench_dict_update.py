"""dictUpdate! over a dictionary of any values that holds a large table, and writes to a synchronized dictionary, this
build against another, in turns.

- keep: 100 calls whose function keeps the table the dictionary holds (a scalar key: the values are prepared aside
  and then handed over), with a 5M-row table;
- give: 100 calls that give the dictionary that table;
- syncDict writes: 100k `d[k] = v` into a synchronized dictionary (its lock taken and let go each time).

How to run (from the repository root; OLD is the other build's interpreter, with its module installed):

    .venv/bin/python bench/bench_dict_update.py --old OLD [--pairs 6] [--cpus 0]

Prints each figure's median over the pairs for both builds and the ratio of the medians (this build / the other;
below 1 is faster). It never fails on timing.
"""
import sys
import time

from bench_common import paired_parser, print_pairs, run_pinned_worker

ROWS = 5_000_000
FIGURES = {
    "keep: 100 calls (ms)": "for (i in 0:100) { dictUpdate!(D, def(a, b) { return a }, 'k', [0]) }; 0",
    "give: 100 calls (ms)": "for (i in 0:100) { dictUpdate!(D, def(a, b) { return b }, 'k', [t]) }; 0",
    "syncDict writes: 100k (ms)": "for (i in 0:100000) { S[i % 1000] = i }; 0",
}


def worker():
    import _ziraduzuz as m
    m.pn_init([])
    s = m.Session()
    s.exec(f"t = table(til({ROWS}) as a, double(til({ROWS})) as b); D = dict(STRING, ANY); D['k'] = t; "
           "S = syncDict(INT, INT); 0")
    out = {}
    for name, script in FIGURES.items():
        s.exec(script)
        t0 = time.perf_counter()
        s.exec(script)
        out[name] = (time.perf_counter() - t0) * 1e3
    print(__import__("json").dumps(out))


def main():
    args = paired_parser(6, "0").parse_args()
    if not args.old:
        sys.exit("--old: the other build's interpreter")
    figures = {name: ([], []) for name in FIGURES}
    for pair in range(args.pairs):
        builds = [(0, args.new), (1, args.old)]
        for side, python in builds if pair % 2 == 0 else builds[::-1]:
            got = run_pinned_worker(python, args.cpus, __file__)
            for name in FIGURES:
                figures[name][side].append(got[name])
    print_pairs("figure", figures)


if __name__ == "__main__":
    if "--worker" in sys.argv:
        worker()
    else:
        main()
