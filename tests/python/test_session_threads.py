"""Sessions used from several Python threads at once (the GIL is released while scripts run)."""
import threading

import _ziraduzuz as m
import pytest


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


def _run_threads(work, count):
    errors = []

    def guarded(i):
        try:
            work(i)
        except Exception as e:  # reported on the main thread
            errors.append(e)

    threads = [threading.Thread(target=guarded, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


def test_two_sessions_on_two_threads_keep_their_own_variables():
    sessions = [m.Session(), m.Session()]
    results = [None, None]

    def work(i):
        s = sessions[i]
        s.exec("total = 0l; d = {}", {"seed": i + 1})
        for _ in range(20):
            s.exec("for (k in 0:1000) { total = total + k * seed }; d[\"t\"] = total")
        results[i] = s.exec("d[\"t\"]").to_python()

    _run_threads(work, 2)
    assert results == [20 * 499500, 2 * 20 * 499500]


def test_one_session_from_two_threads_is_serialised():
    s = m.Session()
    s.exec("hits = {}; hits[\"n\"] = 0; def hit() { hits[\"n\"] = hits[\"n\"] + 1 }")

    def work(_):
        for _ in range(200):
            s.exec("for (k in 0:10) hit()")

    _run_threads(work, 2)
    assert s.exec("hits[\"n\"]").to_python() == 2 * 200 * 10
