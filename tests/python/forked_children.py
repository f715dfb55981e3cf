"""A warm parent (a node with a persistence directory, a subscription with a Python handler, a time-series engine on
system time, a persisted table written by its own thread) that makes children by the start method named by argv[1]
and prints one JSON line: what each child found and what the parent still does after them.

Each child subscribes to a stream table of its own and counts the rows its handler gets; a child made by fork also
appends to the parent's engine (its timer must run in the child) and to the parent's persisted table (refused: the
log is the parent's)."""
import concurrent.futures
import json
import multiprocessing
import os
import sys
import time
import traceback

import numpy as np
import pandas as pd

import _ziraduzuz as m

ROWS = 300


def wait_until(done, timeout=10):
    deadline = time.monotonic() + timeout
    while not done() and time.monotonic() < deadline:
        time.sleep(0.005)
    return done()


def child_job(k):
    m.pn_init([])
    found = {"pid": os.getpid()}
    st = m.create_stream_table({"seq": "LONG"}, 0, 100)
    st.share(f"own_{os.getpid()}_{k}")
    got = []
    topic = st.subscribe("own", lambda msg: got.append(len(msg))).msg_as_table(True).submit()
    m._tableInsert(st, pd.DataFrame({"seq": np.arange(ROWS)}))
    wait_until(lambda: sum(got) >= ROWS)
    topic.unsubscribe()
    found["delivered"] = sum(got)
    warm = sys.modules["__main__"].__dict__.get("WARM")
    if warm is not None and warm["pid"] != os.getpid():
        engine, out, log = warm["engine"], warm["out"], warm["log"]
        before = len(out)
        m._tableInsert(engine, pd.DataFrame({"ts": pd.to_datetime([0]).astype("datetime64[ms]"), "sym": ["c"],
                                             "price": [1.0]}))
        found["engine_ticks"] = wait_until(lambda: len(out) > before, timeout=5)
        try:
            m._tableInsert(log, pd.DataFrame({"seq": [-1]}))
            found["log_append"] = "accepted"
        except Exception as e:  # noqa: BLE001 - the refusal's words are the finding
            found["log_append"] = str(e)
    return found


def warm_up(directory):
    m.pn_init(["node", "-persistenceDir", directory])
    src = m.create_stream_table({"seq": "LONG"}, 0, 100)
    src.share("warm_src")
    seen = []
    src.subscribe("warm", lambda msg: seen.append(len(msg))).msg_as_table(True).submit()
    m._tableInsert(src, pd.DataFrame({"seq": np.arange(50)}))
    dummy = m.Table.from_pandas(pd.DataFrame({"ts": pd.Series([], dtype="datetime64[ms]"),
                                              "sym": pd.Series([], dtype=object), "price": np.array([], dtype=float)}),
                                types={"ts": "TIMESTAMP", "sym": "SYMBOL", "price": "DOUBLE"})
    out = m.Table.from_pandas(pd.DataFrame({"ts": pd.Series([], dtype="datetime64[ms]"),
                                            "sym": pd.Series([], dtype=object), "p": np.array([], dtype=float)}),
                              types={"ts": "TIMESTAMP", "sym": "SYMBOL", "p": "DOUBLE"})
    engine = m.Session().exec("createTimeSeriesEngine('warm_tse', 20ms, 20ms, <sum(price)>, D, O, NULL, true, `sym)",
                              {"D": dummy, "O": out})
    m._tableInsert(engine, pd.DataFrame({"ts": pd.to_datetime([0]).astype("datetime64[ms]"), "sym": ["p"],
                                         "price": [1.0]}))
    log = m.create_stream_table({"seq": "LONG"}, 0, 100)
    log.share("warm_log")
    log.enable_persistence(asyn_write=True)
    m._tableInsert(log, pd.DataFrame({"seq": [0]}))
    wait_until(lambda: sum(seen) >= 50)
    return {"pid": os.getpid(), "src": src, "seen": seen, "engine": engine, "out": out, "log": log}


def by_os_fork():
    pid = os.fork()
    if pid == 0:
        code = 3
        try:
            with open(os.environ["FORK_RESULT"], "w") as f:
                json.dump([child_job(0)], f)
            code = 0
        except BaseException:  # noqa: BLE001 - the child reports and ends with a code of its own
            traceback.print_exc()
        sys.exit(code)
    _, status = os.waitpid(pid, 0)
    with open(os.environ["FORK_RESULT"]) as f:
        return json.load(f), os.waitstatus_to_exitcode(status)


def by_pool(method):
    with multiprocessing.get_context(method).Pool(2) as pool:
        found = pool.map(child_job, range(2))
        pool.close()
        pool.join()
    return found, 0


def by_executor(method):
    with concurrent.futures.ProcessPoolExecutor(2, mp_context=multiprocessing.get_context(method)) as executor:
        return list(executor.map(child_job, range(2))), 0


if __name__ == "__main__":
    how, directory = sys.argv[1], sys.argv[2]
    WARM = warm_up(directory)
    if how == "os.fork":
        children, code = by_os_fork()
    elif how.startswith("pool-"):
        children, code = by_pool(how[len("pool-"):])
    else:
        children, code = by_executor(how[len("executor-"):])
    src, seen, log = WARM["src"], WARM["seen"], WARM["log"]
    # The parent's own threads go on after its children.
    m._tableInsert(src, pd.DataFrame({"seq": np.arange(50, 80)}))
    m._tableInsert(log, pd.DataFrame({"seq": [1]}))
    parent = {"delivered": wait_until(lambda: sum(seen) >= 80) and sum(seen), "log_rows": len(log)}
    print(json.dumps({"children": children, "exit": code, "parent": parent}), flush=True)
