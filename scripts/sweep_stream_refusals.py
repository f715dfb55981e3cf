"""Runs each stream road of tests/python/test_stream_refusals.py once per address-space margin and counts
what the batch that ran short of memory left: refused whole (everything as before, the next batches as a
twin that never saw it gives), done, torn (a later step refused, a shape or a twin's answer differs, a
persisted log that a new process does not read back whole), crashed (a signal) or hung.

Run by hand, not in CI:  python scripts/sweep_stream_refusals.py [--margins 0:310:10] [--jobs 2]
"""
import argparse
import collections
import os
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))
from test_stream_refusals import CHILD, RELOAD  # noqa: E402

ROADS = [("plain", 4000000), ("persisted", 4000000), ("persisted-async", 4000000), ("reactive", 4000000),
         ("timeseries", 1000000)]


def one(road, rows, margin):
    directory = tempfile.mkdtemp()
    try:
        r = subprocess.run([sys.executable, "-c", CHILD, directory, road, str(margin), str(rows)],
                           capture_output=True, text=True, timeout=120)
    except subprocess.TimeoutExpired:
        return "hung"
    if r.returncode < 0:
        return "crashed"
    lines = r.stdout.strip().splitlines()
    if r.returncode != 0 or not lines or not lines[-1].endswith("failures []"):
        return "torn"
    if road.startswith("persisted"):
        back = subprocess.run([sys.executable, "-c", RELOAD, directory], capture_output=True, text=True, timeout=60)
        if back.returncode != 0 or back.stdout.strip() != r.stdout.split()[1]:
            return "torn"
    return "refused whole" if lines[-1].split()[1] == "1" else "done"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--margins", default="0:310:10", help="start:stop:step in MB over the child's size")
    ap.add_argument("--jobs", type=int, default=2)
    a = ap.parse_args()
    margins = range(*map(int, a.margins.split(":")))
    runs = [(road, rows, mb) for road, rows in ROADS for mb in margins]
    counts = collections.defaultdict(collections.Counter)
    with ThreadPoolExecutor(a.jobs) as pool:
        for (road, _, _), outcome in zip(runs, pool.map(lambda x: one(*x), runs)):
            counts[road][outcome] += 1
    for road, _ in ROADS:
        print("%-16s %s" % (road, ", ".join("%s %d" % kv for kv in sorted(counts[road].items()))))


if __name__ == "__main__":
    main()
