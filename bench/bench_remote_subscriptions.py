"""Subscriptions over a connection: what idle ones cost the node, and how soon an append reaches one.

How to run (from the repository root, after building the Python module):

    .venv/bin/python bench/bench_remote_subscriptions.py [--subs 32] [--idle 5] [--rows 200] [--old PYTHON]

A node is started in a second Python process with two shared stream tables; this process subscribes to
one of them --subs times over connections and leaves them idle for --idle seconds, reading the node's
processor time over that span (percent of one core). Then --rows single-row appends to the other table,
made on the node 20 ms apart, each stamped with the node's clock, reach one subscriber while the others stay
idle: the median and 90th percentile of the delay from the stamp to the handler (both processes read the
same host clock). With --old (another build's interpreter),
the same runs under that build too, and both print side by side with the ratio this build / other. Each
build runs --pairs times, alternating. It never fails on timing.
"""
import json
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import textwrap
import threading
import time

from bench_common import paired_parser

NODE = textwrap.dedent("""
    import sys
    import _ziraduzuz as m
    m.pn_init(["node", "-port", sys.argv[1], "-adminPassword", "bench"])
    s = m.Session()
    s.exec("share streamTable(100000:0, `ts`v, [NANOTIMESTAMP, LONG]) as benchSrc")
    s.exec("share streamTable(100:0, `ts`v, [NANOTIMESTAMP, LONG]) as benchIdle")
    print("ready", flush=True)
    for line in sys.stdin:
        s.exec("benchSrc.append!(table([now(true)] as ts, [1] as v))")
        print("done", flush=True)
""")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def measure(subs, idle, rows):
    import _ziraduzuz as m
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        port = sock.getsockname()[1]
    home = tempfile.mkdtemp(prefix="bench-subs-")
    node = subprocess.Popen([sys.executable, "-c", NODE, str(port)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            text=True, env=dict(os.environ, HOME=home))
    topics = []
    try:
        assert node.stdout.readline().strip() == "ready"
        m.pn_init([])
        delays = []
        seen = threading.Event()

        def timed(msg):
            now = time.time_ns()
            delays.extend(now - int(t) for t in msg.to_pandas()["ts"].astype("int64"))
            seen.set()

        for i in range(subs):
            conn = m.RemoteConnectionImpl.connect("127.0.0.1", port, "admin", "bench")
            topics.append(m.subscribe_impl_with_conn(conn, "benchIdle", f"idle{i}", lambda msg: None,
                                                     msg_as_table=True).submit())
        time.sleep(1.0)
        before = cpu_seconds(node.pid)
        time.sleep(idle)
        idle_cpu = (cpu_seconds(node.pid) - before) / idle * 100
        conn = m.RemoteConnectionImpl.connect("127.0.0.1", port, "admin", "bench")
        topics.append(m.subscribe_impl_with_conn(conn, "benchSrc", "timed", timed, msg_as_table=True).submit())
        time.sleep(0.5)
        for _ in range(rows):
            seen.clear()
            node.stdin.write("append\n")
            node.stdin.flush()
            assert node.stdout.readline().strip() == "done"
            seen.wait(5)
            time.sleep(0.02)
        delays_us = sorted(d / 1000 for d in delays)
        return {"idle_cpu_percent": idle_cpu, "delay_median_us": statistics.median(delays_us),
                "delay_p90_us": delays_us[int(len(delays_us) * 0.9)]}
    finally:
        for t in topics:
            t.unsubscribe()
        node.stdin.close()
        node.wait(timeout=60)


def main():
    parser = paired_parser(pairs=1, cpus="0-7")
    parser.add_argument("--subs", type=int, default=32)
    parser.add_argument("--idle", type=float, default=5)
    parser.add_argument("--rows", type=int, default=200)
    parser.add_argument("--worker", action="store_true")
    args = parser.parse_args()
    if args.worker:
        print(json.dumps(measure(args.subs, args.idle, args.rows)))
        return
    builds = {"this build": args.new}
    if args.old:
        builds["other"] = args.old
    runs = {name: [] for name in builds}
    for _ in range(args.pairs):
        for name, python in builds.items():
            done = subprocess.run([python, os.path.abspath(__file__), "--worker", "--subs", str(args.subs),
                                   "--idle", str(args.idle), "--rows", str(args.rows)],
                                  check=True, capture_output=True, text=True, cwd="/",
                                  env={**os.environ, "PYTHONPATH": os.path.dirname(os.path.abspath(__file__))})
            runs[name].append(json.loads(done.stdout.strip().splitlines()[-1]))
    print(f"{args.subs} idle subscriptions over connections, {args.idle:g} s idle, {args.rows} appends")
    header = f"{'figure':32s}" + "".join(f"{name:>12s}" for name in builds) + ("   ratio" if args.old else "")
    print(header)
    for key, label in [("idle_cpu_percent", "node processor while idle, %"),
                       ("delay_median_us", "append to handler, median us"),
                       ("delay_p90_us", "append to handler, p90 us")]:
        values = {name: statistics.median(r[key] for r in runs[name]) for name in builds}
        line = f"{label:32s}" + "".join(f"{values[name]:12.2f}" for name in builds)
        if args.old:
            line += f"{values['this build'] / values['other']:8.3f}" if values["other"] else "       -"
        print(line)


if __name__ == "__main__":
    main()
