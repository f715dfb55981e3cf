"""Memory of one session that runs the same script again and again: the script defines functions
(replacing the previous run's) and calls one. The process's resident size after every quarter of the
runs is printed against the size after the first runs; a session that keeps what it replaced grows
linearly, one that releases it stays flat.

    python bench/bench_session_redefinitions.py [runs]

Each script runs in a process of its own, so that memory one freed does not hide another's growth.
"""
import gc
import subprocess
import sys

import _ziraduzuz as m

SCRIPTS = {
    "three one-line defs, one call": "def f1(x) { return x + 1 }\ndef f2(x) { return x * 2 }\n"
                                     "def f3(x) { return f1(x) - 1 }\nf3(41)",
    "the same as lambdas": "f1 = def(x) { return x + 1 }\nf2 = def(x) { return x * 2 }\n"
                           "f3 = def(x) { return x - 1 }\nf3(41)",
    "def then undef": "def g(x) { return x + 1 }\ng(1)\nundef(`g, DEF)",
    "a 2,800-character script with one def": "def big(x) { return x + 1 }\n" +
                                             "\n".join(f"v{i} = {i} + 1" for i in range(240)) + "\nbig(1)",
}


def rss_mb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    raise RuntimeError("no VmRSS")


def run(name, script, runs):
    s = m.Session()
    for _ in range(200):
        s.exec(script)
    gc.collect()
    base = rss_mb()
    marks = []
    for i in range(1, runs + 1):
        s.exec(script)
        if i % (runs // 4) == 0:
            marks.append((i, rss_mb() - base))
    growth = " / ".join(f"{d:+.1f}" for _, d in marks)
    at = " / ".join(f"{i // 1000}k" for i, _ in marks)
    per_run = marks[-1][1] * 1024 * 1024 / runs
    print(f"{name:42s} RSS {growth} MB at {at} runs ({per_run:.0f} bytes a run)", flush=True)
    del s


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 20000
    if len(sys.argv) > 2:
        m.pn_init([])
        run(sys.argv[2], SCRIPTS[sys.argv[2]], runs)
        return
    for name in SCRIPTS:
        subprocess.run([sys.executable, __file__, str(runs), name], check=True)


if __name__ == "__main__":
    main()
