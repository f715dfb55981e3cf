"""A parent whose threads keep the engine's locks busy (one updates a shared table, one looks it up by name, one feeds
a shared stream table, one starts and stops an engine's own thread) makes children by the start method named by argv[1]; each child shares a table of its own and
counts the rows of the parent's tables. Prints one JSON line: how many children were made, answered, and still waited for at the deadline
(argv[2] seconds), and the parent's threads' own rounds.

A child the fork left waiting for a lock that a thread of the parent held is killed at the deadline."""
import concurrent.futures
import json
import multiprocessing
import os
import signal
import sys
import threading
import time

import pandas  # noqa: F401 - a quant's parent: many libraries loaded, each with its own thread storage

import _ziraduzuz as m
from engine_threads import ENGINE_THREAD

ROWS = 20000
CHILDREN = 6
SH_ROWS = None  # set in the parent; a child started afresh makes its own table
SHARED_HERE = []



def child_job(k):
    m.pn_init([])
    s = m.Session()
    if SH_ROWS is None and not SHARED_HERE:
        s.exec(f"share table(til({ROWS}) as id, 1.0 * til({ROWS}) as price) as sh")
        s.exec("share streamTable(1000:0, `id`price, [LONG, DOUBLE]) as feed")
        SHARED_HERE.append(True)
    s.exec(f"share table(1 2 3 as a) as mine_{os.getpid()}_{k}")
    s.exec("exec count(*) from feed")
    # A thread of its own, set up and joined: whatever the parent's threads were starting when it forked.
    s.exec(ENGINE_THREAD.format(name=f"tick_{os.getpid()}"))
    return int(s.exec("exec count(*) from sh").to_python())


def busy_parent():
    m.pn_init([])
    s = m.Session()
    s.exec(f"share table(til({ROWS}) as id, 1.0 * til({ROWS}) as price) as sh")
    s.exec("share streamTable(1000:0, `id`price, [LONG, DOUBLE]) as feed")
    stop = threading.Event()
    rounds = {"update": 0, "lookup": 0, "feed": 0, "threads": 0}

    def loop(name, script):
        session = m.Session()
        while not stop.is_set():
            session.exec(script)
            rounds[name] += 1

    threads = [threading.Thread(target=loop, args=("update", "update sh set price = price + 1; 0")),
               threading.Thread(target=loop, args=("lookup", "size(objByName('sh'))")),
               threading.Thread(target=loop, args=("feed", "tableInsert(feed, long(til(100)), rand(1.0, 100)); 0")),
               threading.Thread(target=loop, args=("threads", ENGINE_THREAD.format(name="tick")))]
    for t in threads:
        t.start()
    while min(rounds.values()) < 3:
        time.sleep(0.001)
    return stop, threads, rounds


def by_os_fork(deadline):
    pids = []
    for k in range(CHILDREN):
        time.sleep(0.01)
        pid = os.fork()
        if pid == 0:
            code = 3
            try:
                code = 0 if child_job(k) == ROWS else 4
            finally:
                os._exit(code)
        pids.append(pid)
    answered, waiting = 0, set(pids)
    while waiting and time.monotonic() < deadline:
        for pid in list(waiting):
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                waiting.discard(pid)
                answered += os.waitstatus_to_exitcode(status) == 0
        time.sleep(0.01)
    for pid in waiting:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
    return answered, len(waiting)


def by_pool(method, deadline):
    pool = multiprocessing.get_context(method).Pool(CHILDREN)
    result = pool.map_async(child_job, range(CHILDREN), chunksize=1)
    try:
        counts = result.get(timeout=max(deadline - time.monotonic(), 0.1))
        pool.close()
        pool.join()
        return sum(c == ROWS for c in counts), 0
    except multiprocessing.TimeoutError:
        pool.terminate()
        return 0, CHILDREN


def by_executor(method, deadline):
    executor = concurrent.futures.ProcessPoolExecutor(CHILDREN, mp_context=multiprocessing.get_context(method))
    futures = [executor.submit(child_job, k) for k in range(CHILDREN)]
    done, waiting = concurrent.futures.wait(futures, timeout=max(deadline - time.monotonic(), 0.1))
    if waiting:
        for process in list(executor._processes.values()):
            process.kill()
    executor.shutdown(wait=not waiting, cancel_futures=True)
    return sum(f.exception() is None and f.result() == ROWS for f in done), len(waiting)


if __name__ == "__main__":
    how, seconds = sys.argv[1], float(sys.argv[2])
    SH_ROWS = ROWS
    stop, threads, rounds = busy_parent()
    started = time.monotonic()
    deadline = started + seconds
    if how == "os.fork":
        answered, waiting = by_os_fork(deadline)
    elif how.startswith("pool-"):
        answered, waiting = by_pool(how[len("pool-"):], deadline)
    else:
        answered, waiting = by_executor(how[len("executor-"):], deadline)
    elapsed = time.monotonic() - started
    before = dict(rounds)
    until = time.monotonic() + 10
    while time.monotonic() < until and not all(rounds[k] > before[k] for k in rounds):
        time.sleep(0.01)
    parent_goes_on = all(rounds[k] > before[k] for k in rounds)
    stop.set()
    for t in threads:
        t.join()
    print(json.dumps({"children": CHILDREN, "answered": answered, "waiting": waiting, "seconds": round(elapsed, 2),
                      "parent_goes_on": parent_goes_on}), flush=True)
