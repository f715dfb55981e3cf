"""Intervals are measured on a monotonic clock: a host clock set back an hour stops neither a stream table's purge by
time nor the OLTP store's checkpoints, and an engine on system time keeps closing windows with times that never go
back. The engine's wall clock is stepped by a test hook, since a test cannot set the host's."""
import itertools
import os
import time

import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m

HOUR_MS = 3_600_000
_names = (f"clock_step_{i}" for i in itertools.count())


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


@pytest.fixture
def clock_set_back():
    """Steps the engine's wall clock back an hour once called; puts it right afterwards."""
    yield lambda: m._set_wall_clock_offset(-HOUR_MS)
    m._set_wall_clock_offset(0)


def test_a_purge_by_time_keeps_its_interval_after_the_clock_is_set_back(clock_set_back):
    st = m.create_stream_table({"t": "TIMESTAMP", "v": "LONG"}, 0, 1000)
    st.share(next(_names))
    st.enable_cache_purge(cache_purge_time_column="t", cache_purge_interval=m.Duration(200, "ms"),
                          cache_retention_time=m.Duration(1, "s"))
    start = pd.Timestamp("2024-01-02")

    def batch(i):
        # 100 rows a batch, the row times 100 ms on per batch
        m._tableInsert(st, pd.DataFrame({"t": start + pd.to_timedelta(i * 100 + np.arange(100), unit="ms"),
                                         "v": np.arange(i * 100, i * 100 + 100)}))
        time.sleep(0.1)

    for i in range(3):
        batch(i)
    clock_set_back()
    for i in range(3, 24):
        batch(i)
    kept = st.to_pandas()
    newest = kept.t.max()
    # the purge runs every 200 ms and keeps the last second of row time
    assert len(kept) <= 1000 + 400, len(kept)
    assert kept.t.min() >= newest - pd.Timedelta("1400ms")


def test_an_engine_on_system_time_keeps_closing_windows_after_the_clock_is_set_back(clock_set_back):
    name = next(_names)
    s = m.Session()
    s.exec(f"""
        share table(1000:0, `time`n, [TIMESTAMP, LONG]) as {name}_out
        e = createTimeSeriesEngine("{name}", 200, 200, <[count(v)]>, table(1:0, `v, [LONG]), {name}_out, NULL, true)
    """)
    try:
        def feed(seconds):
            until = time.monotonic() + seconds
            while time.monotonic() < until:
                s.exec(f'getStreamEngine("{name}").append!(table([1] as v))')
                time.sleep(0.05)
            return s.exec(f"select * from {name}_out").to_pandas()

        before = len(feed(0.6))
        clock_set_back()
        out = feed(1.6)
    finally:
        s.exec(f'dropStreamEngine("{name}")')
    after = out.iloc[before:]
    # windows of 200 ms go on closing, each with its own rows, at times that never go back
    assert len(after) >= 4, out
    assert out.time.is_monotonic_increasing and out.time.is_unique, out
    assert after.n.max() <= 8, out


def test_the_oltp_store_checkpoints_at_its_interval_after_the_clock_is_set_back(tmp_path, clock_set_back):
    path = tmp_path / "store"
    opts = {"readOnly": False, "enableWAL": True, "syncOnTxnCommit": False, "enableCheckpoint": True,
            "checkpointThreshold": 1000, "checkpointInterval": 1}
    c = m.OLTPConnectionImpl.connect(str(path), opts)
    t = c.create_table("t", types={"id": "LONG", "s": "STRING"}, primary="id", secondary=[])
    clock_set_back()
    m._tableInsert(t, pd.DataFrame({"id": np.arange(5000), "s": ["row %d" % i for i in range(5000)]}))
    folded = os.path.getsize(path / "store.db")
    time.sleep(1.5)
    # the commit after the interval folds the log into the store
    m._tableInsert(t, pd.DataFrame({"id": [5000], "s": ["last"]}))
    assert os.path.getsize(path / "store.db") > folded + 50_000
