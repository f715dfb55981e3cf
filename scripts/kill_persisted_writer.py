"""Kills a process appending to a persisted stream table, and fills its disk, then counts what a restart reloads.

For each log writer (asynWrite true: a writer thread; false: the appending thread):
  - kills: a writer process appends 100-row batches and prints the rows acknowledged after each; it is
    killed (SIGKILL) after a random number of them, and a new process reloads the log. Rows acknowledged
    (the last count printed) against rows reloaded, and whether those are the rows appended, in order.
  - full disk: a writer process under a file-size limit (RLIMIT_FSIZE, SIGXFSZ ignored) appends until
    appends are refused, gets room back, appends again and exits; a new process reloads the log.

Run by hand, not in CI:  python scripts/kill_persisted_writer.py [--kills 100] [--seed 1]
"""
import argparse
import json
import os
import random
import signal
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time

WRITER = textwrap.dedent("""
    import sys
    import numpy as np, pandas as pd
    import _ziraduzuz as m
    directory, asyn = sys.argv[1], sys.argv[2] == "1"
    m.pn_init(["node", "-persistenceDir", directory])
    st = m.create_stream_table({"seq": "LONG", "v": "DOUBLE", "s": "STRING"}, 0, 100)
    st.share("killed")
    st.enable_persistence(asyn_write=asyn)
    n = 0
    while True:
        seq = np.arange(n, n + 100)
        m._tableInsert(st, pd.DataFrame({"seq": seq, "v": seq * 0.25, "s": ["row %d" % k for k in seq]}))
        n += 100
        print(n, flush=True)
""")

FULL_DISK = textwrap.dedent("""
    import sys, json, resource, signal, time
    import numpy as np, pandas as pd
    import _ziraduzuz as m
    directory, asyn, limit = sys.argv[1], sys.argv[2] == "1", int(sys.argv[3])
    m.pn_init(["node", "-persistenceDir", directory])
    st = m.create_stream_table({"seq": "LONG", "v": "DOUBLE", "s": "STRING"}, 0, 100)
    st.share("killed")
    st.enable_persistence(asyn_write=asyn)
    acked, refused = 0, 0

    def append():
        global acked, refused
        seq = np.arange(acked, acked + 100)
        try:
            m._tableInsert(st, pd.DataFrame({"seq": seq, "v": seq * 0.25, "s": ["row %d" % k for k in seq]}))
        except RuntimeError:
            refused += 1
            return False
        acked += 100
        return True

    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    hard = resource.getrlimit(resource.RLIMIT_FSIZE)[1]
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, hard))
    while refused < 20 and acked < 10 ** 7:
        if not append():
            time.sleep(0.01)
    first_refusal = acked
    resource.setrlimit(resource.RLIMIT_FSIZE, (hard, hard))
    t0 = time.time()
    back_after = -1.0                   # never, within 10 s
    while time.time() - t0 < 10:
        if append():
            back_after = time.time() - t0
            break
        time.sleep(0.01)
    later = sum(append() for _ in range(5))
    print(json.dumps({"acked_at_first_refusal": first_refusal, "refused": refused, "taken_again_after_s": back_after,
                      "later_taken": later, "acked": acked, "in_table": len(st)}), flush=True)
""")

RELOAD = textwrap.dedent("""
    import sys, json
    import numpy as np
    import _ziraduzuz as m
    m.pn_init(["node", "-persistenceDir", sys.argv[1]])
    st = m.create_stream_table({"seq": "LONG", "v": "DOUBLE", "s": "STRING"}, 0, 100)
    st.share("killed")
    st.enable_persistence()
    df = st.to_pandas()
    seq = df["seq"].to_numpy()
    ok = bool((seq == np.arange(len(df))).all() and (df["v"].to_numpy() == seq * 0.25).all()
              and df["s"].tolist() == ["row %d" % k for k in seq])
    print(json.dumps({"reloaded": len(df), "in_order": ok}), flush=True)
""")


def run_json(script, *args):
    proc = subprocess.run([sys.executable, "-c", script, *map(str, args)], capture_output=True, text=True, timeout=300)
    if proc.returncode != 0:
        raise SystemExit(proc.stderr[-3000:])
    return json.loads(proc.stdout.strip().splitlines()[-1])


def one_kill(directory, asyn, kill_after):
    proc = subprocess.Popen([sys.executable, "-c", WRITER, directory, "1" if asyn else "0"], stdout=subprocess.PIPE,
                            text=True)
    acked = 0
    while acked < kill_after:
        line = proc.stdout.readline()
        if not line:
            raise SystemExit("the writer ended before it was killed")
        acked = int(line)
    proc.send_signal(signal.SIGKILL)
    # what it printed before it died was acknowledged too
    rest = proc.stdout.read().split()
    proc.wait()
    if rest:
        acked = int(rest[-1])
    got = run_json(RELOAD, directory)
    return acked, got["reloaded"], got["in_order"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--kills", type=int, default=100)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--limit-kib", type=int, default=200)
    a = parser.parse_args()
    rng = random.Random(a.seed)
    for asyn in (False, True):
        rounds = []
        for k in range(a.kills):
            with tempfile.TemporaryDirectory() as d:
                rounds.append(one_kill(d, asyn, rng.randrange(100, 30000, 100)))
        lost = [acked - reloaded for acked, reloaded, _ in rounds]
        print("asynWrite=%s kills=%d: acknowledged %d rows, reloaded %d; rounds losing rows %d (most %d, median of "
              "those %s); rounds reloading rows out of order or changed %d; acknowledged <= reloaded in %d" % (
                  str(asyn).lower(), len(rounds), sum(r[0] for r in rounds), sum(r[1] for r in rounds),
                  sum(x > 0 for x in lost), max(lost + [0]),
                  statistics.median([x for x in lost if x > 0]) if any(x > 0 for x in lost) else "-",
                  sum(not r[2] for r in rounds), sum(x <= 0 for x in lost)), flush=True)
    for asyn in (False, True):
        with tempfile.TemporaryDirectory() as d:
            got = run_json(FULL_DISK, d, "1" if asyn else "0", a.limit_kib * 1024)
            back = run_json(RELOAD, d)
            print("asynWrite=%s full disk (%d KiB): first refusal after %d acknowledged rows, %d appends refused, "
                  "taken again %.2f s after room returned, %d of 5 later appends taken; acknowledged %d, "
                  "in memory %d, reloaded %d (in order: %s)" % (
                      str(asyn).lower(), a.limit_kib, got["acked_at_first_refusal"], got["refused"],
                      got["taken_again_after_s"], got["later_taken"], got["acked"], got["in_table"],
                      back["reloaded"], back["in_order"]), flush=True)


if __name__ == "__main__":
    main()
