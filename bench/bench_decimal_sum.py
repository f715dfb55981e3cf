"""sum of a DECIMAL32, DECIMAL64 and DECIMAL128 vector of 1M values, this build against another (an older
commit's module, run by that checkout's interpreter), in pairs of child processes taken in turn (which goes
first swaps each pair), and the ratio of the medians.

    python bench/bench_decimal_sum.py --peer /path/to/old/.venv/bin/python [--pairs 12] [--calls 21]
"""
import argparse
import json
import statistics
import subprocess
import sys

CHILD = r"""
import json, sys, time
import _ziraduzuz as m
m.pn_init([])
s = m.Session()
n, calls = int(sys.argv[1]), int(sys.argv[2])
# values of every sign and size the type holds, a few nulls, totals that fit
s.exec(f"x = (long(til({n})) * 7919 + 12345) % 2000000 - 1000000; x[til({n} / 1000) * 1000] = NULL; "
       "d32 = decimal32(x, 2); d64 = decimal64(x * 10000, 4); d128 = decimal128(x, 20); 0")
out = {}
for name in ("d32", "d64", "d128"):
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


def run(python, n, calls):
    r = subprocess.run([python, "-c", CHILD, str(n), str(calls)], capture_output=True, text=True, check=True)
    return json.loads(r.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--peer", required=True, help="the interpreter whose _ziraduzuz is the baseline")
    ap.add_argument("--python", default=sys.executable, help="the interpreter of the build measured")
    ap.add_argument("--pairs", type=int, default=12)
    ap.add_argument("--calls", type=int, default=21, help="sums per child; its median is the child's figure")
    ap.add_argument("--rows", type=int, default=1_000_000)
    args = ap.parse_args()
    new, old = {k: [] for k in ("d32", "d64", "d128")}, {k: [] for k in ("d32", "d64", "d128")}
    ratios = {k: [] for k in new}
    for i in range(args.pairs):
        order = [(args.python, new), (args.peer, old)]
        if i % 2:
            order.reverse()
        got = {}
        for py, into in order:
            r = run(py, args.rows, args.calls)
            got[id(into)] = r
            for k in into:
                into[k].append(r[k])
        a, b = got[id(new)], got[id(old)]
        for k in ratios:
            ratios[k].append(a[k] / b[k])
            if a[k + "_value"] != b[k + "_value"]:
                sys.exit(f"the totals differ on {k}: {a[k + '_value']} against {b[k + '_value']}")
    print(f"{'type':<12}{'new ms':>10}{'old ms':>10}{'ratio (median of pairs)':>26}")
    for k, label in (("d32", "DECIMAL32"), ("d64", "DECIMAL64"), ("d128", "DECIMAL128")):
        print(f"{label:<12}{statistics.median(new[k]):>10.2f}{statistics.median(old[k]):>10.2f}"
              f"{statistics.median(ratios[k]):>26.2f}")


if __name__ == "__main__":
    main()
