"""remoteRunWithCompression against remoteRun over the loopback node, measured in the same run.

How to run (from the repository root, after building the Python module):

    PYTHONPATH=build/dev/python .venv/bin/python bench/bench_remote_compression.py [--n 5000000] [--runs 5]

A node is started in a second Python process on a free 127.0.0.1 port. Each timing is the best of
--runs of one remote script returning n values: repetitive LONGs (compress well), random DOUBLEs
(compress badly) and a SYMBOL column; and one remote call sending those values as its argument.
It prints both times, the ratio compressed / plain, and the size of the values compressed with
LZ4 against their raw size (what the compressed frames carry). On loopback the link is not the
bottleneck, so the ratio shows what compression costs; over a slow link the size ratio is what
it saves. It never fails on timing.
"""
import argparse
import os
import socket
import subprocess
import sys
import tempfile
import textwrap

import _ziraduzuz as m
from bench_common import best_ms

NODE = textwrap.dedent("""
    import sys
    import _ziraduzuz as m
    m.pn_init(["node", "-port", sys.argv[1], "-adminPassword", "bench"])
    print("ready", flush=True)
    sys.stdin.read()
""")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=5_000_000)
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        port = sock.getsockname()[1]
    home = tempfile.mkdtemp(prefix="bench-node-")
    node = subprocess.Popen([sys.executable, "-c", NODE, str(port)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            text=True, env=dict(os.environ, HOME=home))
    try:
        assert node.stdout.readline().strip() == "ready"
        m.pn_init([])
        s = m.Session()
        s.exec(f"h = xdb('127.0.0.1', {port}, 'admin', 'bench')")
        n = args.n
        scripts = {
            "LONG repetitive": f"take(1 2 3 4 5 6 7 8, {n}) * 1000",
            "DOUBLE random": f"rand(1.0, {n})",
            "SYMBOL": f"take(`IBM`MSFT`AAPL`GOOG, {n})",
        }
        print(f"n = {n:,}, best of {args.runs}")
        print(f"{'result':<26}{'compressed ms':>15}{'plain ms':>10}{'ratio':>8}{'LZ4 size':>10}")
        for name, script in scripts.items():
            s.exec(f"v = {script}")
            size = s.exec("strlen(compress(v, 'lz4')) \\ (size(v) * 8)").to_python() if name != "SYMBOL" else None
            for form, run in [("result", f"remoteRunWithCompression(h, '{script}')"),
                              ("argument", "remoteRunWithCompression(h, 'size', v)")]:
                plain = run.replace("remoteRunWithCompression", "remoteRun")
                t_c = best_ms(args.runs, lambda: s.exec(run))
                t_p = best_ms(args.runs, lambda: s.exec(plain))
                shown = f"{size:.3f}" if size is not None else "-"
                print(f"{name + ' ' + form:<26}{t_c:>15.1f}{t_p:>10.1f}{t_c / t_p:>8.2f}{shown:>10}")
    finally:
        node.stdin.close()
        node.wait(timeout=60)


if __name__ == "__main__":
    main()
