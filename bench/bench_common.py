"""What the benchmark drivers share: best-of-runs timing, running a native benchmark, and a worker of
another build pinned to processors."""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def best_ms(runs, fn):
    """Wall time of the fastest of `runs` calls of fn, in milliseconds."""
    best = float("inf")
    for _ in range(runs):
        t0 = time.perf_counter()
        fn()
        best = min(best, (time.perf_counter() - t0) * 1e3)
    return best


def median_ms(reps, fn):
    """Wall time of the median of `reps` calls of fn, in milliseconds."""
    times = []
    for _ in range(reps):
        t0 = time.perf_counter()
        fn()
        times.append((time.perf_counter() - t0) * 1e3)
    return statistics.median(times)


def default_exe(name):
    """Where the build steps in each driver's docstring put the native benchmark `name`."""
    return os.path.join(ROOT, "build", "bench", "bench", name)


def run_native(exe, *args):
    """Runs a native benchmark and answers its "name value" lines as a dict of strings."""
    if not os.path.exists(exe):
        sys.exit(f"benchmark executable not found: {exe} (see the build steps at the top of this script)")
    out = subprocess.run([exe, *map(str, args)], check=True, capture_output=True, text=True).stdout
    values = {}
    for line in out.splitlines():
        key, _, value = line.partition(" ")
        values[key] = value
    return values


def run_pinned_worker(python, cpus, script, *args):
    """Runs `script --worker ...` under another build's interpreter pinned to `cpus`; answers the JSON
    object its last line prints."""
    cmd = ["taskset", "-c", cpus, python, os.path.abspath(script), "--worker", *map(str, args)]
    # A neutral directory: neither build's sources shadow the module installed with the interpreter.
    done = subprocess.run(cmd, check=True, capture_output=True, text=True, cwd="/",
                          env={**os.environ, "OPENBLAS_NUM_THREADS": "1", "PYTHONPATH": ""})
    return json.loads(done.stdout.strip().splitlines()[-1])


def print_pairs(title, figures, width=44, digits=3):
    """Medians of this build and the other for each figure in {name: (new, old)} of paired runs, with the
    ratio of the medians and the median of the pairwise ratios."""
    print(f"{title:{width}s} {'this build':>12s} {'other':>12s} {'ratio':>7s} {'pairwise':>9s}")
    for name, (new, old) in figures.items():
        ratio = statistics.median(new) / statistics.median(old)
        pairwise = statistics.median(n / o for n, o in zip(new, old))
        print(f"{name:{width}s} {statistics.median(new):12.{digits}f} {statistics.median(old):12.{digits}f} "
              f"{ratio:7.2f} {pairwise:9.2f}")


def paired_parser(pairs, cpus):
    """The options every paired benchmark takes: the two builds' interpreters, how many pairs, and where."""
    p = argparse.ArgumentParser()
    p.add_argument("--old", help="the other build's Python interpreter")
    p.add_argument("--new", default=sys.executable)
    p.add_argument("--pairs", type=int, default=pairs)
    p.add_argument("--cpus", default=cpus)
    return p


def run_pairs(a, sizes, run_one):
    """Runs `run_one(python, size)` (a dict of figures) for both builds at each size, `a.pairs` times,
    the order of the builds swapped every pair; answers {name: ([this build], [other])}."""
    if not a.old:
        sys.exit("--old is required (the other build's Python interpreter)")
    print(f"load average {os.getloadavg()}, pinned to processors {a.cpus}, {a.pairs} pairs", flush=True)
    figures = {}
    for pair in range(a.pairs):
        order = [(0, a.new), (1, a.old)]
        if pair % 2:
            order.reverse()
        for size in sizes:
            for which, python in order:
                for name, value in run_one(python, size).items():
                    figures.setdefault(name, ([], []))[which].append(value)
        print(f"pair {pair + 1} done, load average {os.getloadavg()}", flush=True)
    return figures
