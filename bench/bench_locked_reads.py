"""Reads of a locked table (one Python can reach) with text columns, this build against another, in turns.

A table gets its lock once Python can reach it (here: answered to Python by `s.exec("t")`); its
readers then take a read view, which shares every column. This driver times, in fresh processes of
each build taken in turn (the order swapped every pair), pinned to the same processors:

- shape: `rows(t)`, `size(t)`, `columnNames(t)` and the one-row read `t[i]` on a 2M-row table with a
  STRING column, per call (target: within 1.5x of the other build);
- loop: `r[i]` from Python over every row of a query's answer of 200k rows, the whole loop
  (target: within 1.5x);
- to_pandas: `tv = s.exec("t"); tv.to_pandas()` of a 2M-row script table (STRING, SYMBOL, DOUBLE, INT);
- group by, context by and a filter on the STRING and on the SYMBOL column at 2M and 10M rows
  (targets: within 1.1x);
- calls: a script loop of 100k scalar built-in calls, `size` of a tuple of 1,000 vectors (a tuple that
  holds no table: no look inside), and `first` of a tuple holding the locked table (one view a call).

How to run (from the repository root, after building the module into .venv; OLD is the other
build's interpreter, with its module installed):

    .venv/bin/python bench/bench_locked_reads.py --old OLD [--pairs 12] [--cpus 0,1] \
        [--sizes 2000000,10000000] [--reps 3]

Prints each figure's median over the pairs for both builds and the ratio of the medians (this build /
the other; below 1 is faster), and the median of the pairwise ratios. The machine's load average is
printed first: on a shared machine read the ratios. It never fails on timing.
"""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_common import median_ms, paired_parser, print_pairs, run_pairs, run_pinned_worker  # noqa: E402

SHAPE_CALLS = 200
LOOP_ROWS = 200_000

QUERIES = {
    "group by STRING": "select count(*) as c, sum(d) as x from t group by s",
    "group by SYMBOL": "select count(*) as c, sum(d) as x from t group by y",
    "context by STRING": "select s, cumsum(d) as x from t context by s",
    "context by SYMBOL": "select y, cumsum(d) as x from t context by y",
    "filter STRING": "select * from t where s = 'id5'",
    "filter SYMBOL": "select * from t where y = 'g5'",
}


def make_table(s, rows):
    # The same rows in every build: no random numbers.
    s.exec(f"k = til({rows}); t = table('id' + string((k * 7919) % 100003) as s, "
           f"symbol('g' + string((k * 31) % 997)) as y, double(k % 1000) / 7.0 as d, int(k % 50000) as i); k = 0")
    s.exec("t")  # answered to Python: the table takes its lock


def worker(rows, reps):
    import _ziraduzuz as m

    s = m.Session()
    make_table(s, rows)
    out = {}
    if rows == 2_000_000:
        for code in ("rows(t)", "size(t)", "columnNames(t)", "t[1234567]"):
            s.exec(code)
            out[f"{code} (us a call)"] = median_ms(reps, lambda: [s.exec(code) for _ in range(SHAPE_CALLS)]) \
                * 1e3 / SHAPE_CALLS
        answer = s.exec(f"select * from t where i < {LOOP_ROWS // 40}")
        assert len(answer) == LOOP_ROWS, len(answer)
        answer[0]
        out["r[i] loop over 200k rows (ms)"] = median_ms(reps, lambda: [answer[i] for i in range(LOOP_ROWS)])
        out["tv = s.exec('t'); tv.to_pandas() (ms)"] = median_ms(reps, lambda: s.exec("t").to_pandas())
        s.exec("def adds(){ x = 0; for (i in 0:100000) x = add(x, 1); return x }; "
               "vs = array(ANY, 0); for (i in 0:1000) vs.append!(til(3)); tt = [t, 1]; 0")
        out["100k add(x, 1) in a script loop (ms)"] = median_ms(reps, lambda: s.exec("adds()"))
        for code in ("size(vs)", "first(tt)"):
            s.exec(code)
            out[f"{code} (us a call)"] = median_ms(reps, lambda: [s.exec(code) for _ in range(SHAPE_CALLS)]) \
                * 1e3 / SHAPE_CALLS
    for name, query in QUERIES.items():
        s.exec(query)
        out[f"{name} {rows // 1_000_000}M (ms)"] = median_ms(reps, lambda: s.exec(query))
    print(json.dumps(out))


def run(python, cpus, rows, reps):
    return run_pinned_worker(python, cpus, __file__, rows, "--reps", reps)


def main():
    p = paired_parser(12, "0,1")
    p.add_argument("--sizes", default="2000000,10000000")
    p.add_argument("--reps", type=int, default=3)
    p.add_argument("--worker", type=int)
    a = p.parse_args()
    if a.worker:
        return worker(a.worker, a.reps)
    sizes = [int(x) for x in a.sizes.split(",")]
    figures = run_pairs(a, sizes, lambda python, rows: run(python, a.cpus, rows, a.reps))
    print_pairs("figure", figures, 44, 3)


if __name__ == "__main__":
    main()
