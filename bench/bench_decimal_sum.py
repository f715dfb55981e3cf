"""sum of DECIMAL32, DECIMAL64 and DECIMAL128 vectors, and of a LONG vector of the DECIMAL64's raws, at
several sizes with and without nulls, this build against another (an older commit's module, run by that
checkout's interpreter), in pairs of child processes taken in turn (which goes first swaps each pair),
and the ratio of the medians.

    python bench/bench_decimal_sum.py --peer /path/to/old/.venv/bin/python [--pairs 12] [--calls 21] \
        [--sizes 1000000,4000000,10000000,20000000] [--cpus 0,1]

Prints, per size and form (nulls: one value in 1,000 is null), the median time of each build, the
ratio of the medians (this build / the other) and, within each build, the DECIMAL64 sum against the
LONG sum of the same raws (target: the DECIMAL64 sum costs what the LONG sum does). It stops when the
totals differ; it never fails on timing.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys

CHILD = r"""
import json, sys, time
import _ziraduzuz as m
m.pn_init([])
s = m.Session()
n, calls, nulls = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3] == "1"
# values of every sign and size the type holds, totals that fit
s.exec(f"x = (long(til({n})) * 7919 + 12345) % 2000000 - 1000000; 0")
if nulls:
    s.exec(f"x[til({n} / 1000) * 1000] = NULL; 0")
s.exec("raw = x * 10000; d32 = decimal32(x, 2); d64 = decimal64(raw, 4); d128 = decimal128(x, 20); 0")
out = {}
for name in ("raw", "d32", "d64", "d128"):
    s.exec(f"sum({name})")
    times = []
    for _ in range(calls):
        t0 = time.perf_counter()
        s.exec(f"sum({name}); 0")
        times.append((time.perf_counter() - t0) * 1e3)
    times.sort()
    out[name] = times[len(times) // 2]
    v = s.exec(f"string(sum({name}))")
    out[name + "_value"] = v.to_python() if hasattr(v, "to_python") else v
print(json.dumps(out))
"""

FORMS = (("raw", "LONG"), ("d32", "DECIMAL32"), ("d64", "DECIMAL64"), ("d128", "DECIMAL128"))


def run(python, cpus, n, calls, nulls):
    cmd = ["taskset", "-c", cpus, python, "-c", CHILD, str(n), str(calls), "1" if nulls else "0"]
    # A neutral directory: neither build's sources shadow the module installed with the interpreter.
    r = subprocess.run(cmd, capture_output=True, text=True, check=True, cwd="/", env={**os.environ, "PYTHONPATH": ""})
    return json.loads(r.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--peer", required=True, help="the interpreter whose _ziraduzuz is the baseline")
    ap.add_argument("--python", default=sys.executable, help="the interpreter of the build measured")
    ap.add_argument("--pairs", type=int, default=12)
    ap.add_argument("--calls", type=int, default=21, help="sums per child; its median is the child's figure")
    ap.add_argument("--sizes", default="1000000,4000000,10000000,20000000")
    ap.add_argument("--cpus", default="0,1")
    args = ap.parse_args()
    print(f"load average {os.getloadavg()}, pinned to processors {args.cpus}, {args.pairs} pairs", flush=True)
    cases = [(int(n), nulls) for n in args.sizes.split(",") for nulls in (False, True)]
    # (size, nulls) -> form -> ([this build], [the other])
    figures = {case: {k: ([], []) for k, _ in FORMS} for case in cases}
    for i in range(args.pairs):
        for case in cases:
            order = [(0, args.python), (1, args.peer)]
            if i % 2:
                order.reverse()
            got = {}
            for which, py in order:
                got[which] = run(py, args.cpus, case[0], args.calls, case[1])
                for k, _ in FORMS:
                    figures[case][k][which].append(got[which][k])
            for k, label in FORMS:
                if got[0][k + "_value"] != got[1][k + "_value"]:
                    sys.exit(f"the totals differ on {label} {case}: {got[0][k + '_value']} against "
                             f"{got[1][k + '_value']}")
        print(f"pair {i + 1} done, load average {os.getloadavg()}", flush=True)
    print(f"{'rows':>10} {'nulls':>5} {'type':<11}{'this ms':>10}{'other ms':>10}{'ratio':>7}{'pairwise':>9}"
          f"{'/LONG this':>11}{'/LONG other':>12}")
    for case in cases:
        f = figures[case]
        for k, label in FORMS:
            new, old = f[k]
            per_long = [statistics.median(a / b for a, b in zip(f[k][w], f["raw"][w])) for w in (0, 1)]
            print(f"{case[0]:>10,} {'yes' if case[1] else 'no':>5} {label:<11}{statistics.median(new):>10.2f}"
                  f"{statistics.median(old):>10.2f}{statistics.median(new) / statistics.median(old):>7.2f}"
                  f"{statistics.median(a / b for a, b in zip(new, old)):>9.2f}{per_long[0]:>11.2f}{per_long[1]:>12.2f}")


if __name__ == "__main__":
    main()
