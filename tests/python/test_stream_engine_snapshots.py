"""Reactive-state snapshots (state written every n rows, restored by an engine of the same name over the same
directory) and the time-series engine's updateTime, system-time timer and garbageSize."""
import itertools
import time

import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m
from stream_engine_helpers import INPUT, ctx, dropped, empty  # noqa: F401 (fixtures)
from stream_engine_helpers import ticks as stream_ticks

_names = (f"snap_py_{i}" for i in itertools.count())
# Incremental, recomputed and composed metrics, and a filter: every kind of state a snapshot must carry.
METRICS = ["id", "mavg(price, 5)", "ema(price, 4)", "prev(price)", "cumsum(qty)", "mmax(price, 3)", "mstd(price, 4)",
           "price / prev(price) - 1", "mmed(price, 3)", "deltas(qty)", "mcount(price, 6)", "cummin(id)"]
OUT = {"sym": "SYMBOL", "id": "LONG"} | {f"m{i}": "DOUBLE" for i in range(1, len(METRICS))}


def ticks(n, symbols, seed):
    return stream_ticks(n, symbols, seed, null_every=40, base=1e6)


def engine(ctx, name, out, directory=None, interval=None, metrics=METRICS, filt="qty > 5"):
    return m._create_engine(m.EngineType.ReactiveStateEngine, name, [ctx.parse(x) for x in metrics], empty(INPUT), out,
                            "sym", ctx.parse(filt), None if directory is None else str(directory), interval)


def feed(target, frame, size):
    for start in range(0, len(frame), size):
        m._tableInsert(target, frame.iloc[start:start + size].reset_index(drop=True))


def drop(name):
    m.Session().exec(f"dropStreamEngine('{name}')")


def same(got, want):
    assert list(got["sym"]) == list(want["sym"]) and list(got["id"]) == list(want["id"])
    for c in want.columns[2:]:
        a, b = got[c].to_numpy(dtype=float), want[c].to_numpy(dtype=float)
        assert np.array_equal(np.isnan(a), np.isnan(b)), c
        assert np.array_equal(a[~np.isnan(a)], b[~np.isnan(b)]), c   # restored state gives the very same bits


@pytest.mark.parametrize("rows, frame_size, interval, stop_at", [
    (12000, 1000, 1000, 6000),    # the snapshot falls on the drop
    (12000, 700, 1600, 5600),     # the snapshot lies behind the drop: the rows after it are fed again
    (3000, 1, 997, 2000),         # row by row, an interval that divides nothing
])
def test_a_restored_engine_continues_as_if_never_stopped(ctx, dropped, tmp_path, rows, frame_size, interval, stop_at):
    data = ticks(rows, 30, seed=frame_size)
    reference_out = empty(OUT)
    ref = next(_names)
    dropped.append(ref)
    feed(engine(ctx, ref, reference_out), data, frame_size)
    want = reference_out.to_pandas()

    name = next(_names)
    dropped.append(name)
    first_out = empty(OUT)
    first = engine(ctx, name, first_out, tmp_path, interval)
    feed(first, data.iloc[:stop_at], frame_size)
    stat = first.stat
    assert stat["snapshot_dir"] == str(tmp_path) and stat["snapshot_interval"] == interval
    msg_id = stat["snapshot_msg_id"]
    # The last time the rows received passed a multiple of the interval.
    passed = [end for end in range(frame_size, stop_at + 1, frame_size) if end // interval > (end - frame_size) // interval]
    assert msg_id == passed[-1] - 1 and msg_id < stop_at
    drop(name)
    assert (tmp_path / f"{name}.snapshot").exists()
    assert not (tmp_path / f"{name}.snapshot.tmp").exists()

    second_out = empty(OUT)
    second = engine(ctx, name, second_out, tmp_path, interval)
    assert second.stat["snapshot_msg_id"] == msg_id and second.stat["num_rows"] == msg_id + 1
    # A subscriber would resume at the row after the snapshot.
    feed(second, data.iloc[msg_id + 1:].reset_index(drop=True), frame_size)
    before = first_out.to_pandas()
    kept = before[before["id"] <= msg_id]
    same(pd.concat([kept, second_out.to_pandas()], ignore_index=True), want)


def damage(path):
    raw = bytearray(path.read_bytes())
    raw[len(raw) // 2] ^= 0x40
    path.write_bytes(bytes(raw))


@pytest.mark.parametrize("spoil, words", [
    (damage, "is damaged (checksum mismatch)"),
    (lambda p: p.write_bytes(p.read_bytes()[:-7]), "is damaged (its length does not match)"),
    (lambda p: p.write_bytes(b"not a snapshot at all"), "is damaged (not a snapshot file)"),
])
def test_a_damaged_snapshot_is_refused_and_creates_nothing(ctx, dropped, tmp_path, spoil, words):
    name = next(_names)
    dropped.append(name)
    feed(engine(ctx, name, empty(OUT), tmp_path, 100), ticks(500, 5, seed=3), 100)
    drop(name)
    spoil(tmp_path / f"{name}.snapshot")
    with pytest.raises(RuntimeError) as e:
        engine(ctx, name, empty(OUT), tmp_path, 100)
    assert words in str(e.value) and "the engine was not created" in str(e.value)
    with pytest.raises(RuntimeError, match="Can't find stream engine"):
        m.Session().exec(f"getStreamEngine('{name}')")


def reframe(payload):
    """A snapshot file around the payload, with its length and a CRC that match."""
    import struct
    import zlib
    return b"ZRSNAP01" + struct.pack("<QI", len(payload), zlib.crc32(payload) & 0xFFFFFFFF) + payload


def test_a_whole_file_with_a_cut_or_changed_state_never_half_restores(ctx, dropped, tmp_path):
    name = next(_names)
    dropped.append(name)
    feed(engine(ctx, name, empty(OUT), tmp_path, 100), ticks(400, 4, seed=8), 100)
    drop(name)
    path = tmp_path / f"{name}.snapshot"
    payload = path.read_bytes()[20:]
    rng = np.random.default_rng(0)
    cuts = sorted(set(rng.integers(0, len(payload), 60).tolist()) | {0, 1, len(payload) - 1})
    for cut in cuts:
        path.write_bytes(reframe(payload[:cut]))
        with pytest.raises(RuntimeError, match="can't be restored .*the engine was not created"):
            engine(ctx, name, empty(OUT), tmp_path, 100)
    # Changed bytes with a matching CRC: refused, or read as other numbers, but never a crash.
    for at in rng.integers(0, len(payload), 60).tolist():
        spoiled = bytearray(payload)
        spoiled[at] ^= 0xFF
        path.write_bytes(reframe(bytes(spoiled)))
        try:
            engine(ctx, name, empty(OUT), tmp_path, 100)
            drop(name)
        except RuntimeError as e:
            assert "the engine was not created" in str(e)


def test_a_snapshot_of_another_definition_is_refused(ctx, dropped, tmp_path):
    name = next(_names)
    dropped.append(name)
    feed(engine(ctx, name, empty(OUT), tmp_path, 100), ticks(300, 5, seed=4), 100)
    drop(name)
    other = METRICS[:-1] + ["cummax(id)"]
    with pytest.raises(RuntimeError, match="taken by an engine with other keys, input columns, metrics or filter"):
        engine(ctx, name, empty(OUT), tmp_path, 100, metrics=other)
    # The file is left for the engine it belongs to.
    engine(ctx, name, empty(OUT), tmp_path, 100)


@pytest.mark.parametrize("directory, interval, name, words", [
    (None, 100, None, "snapshotIntervalInMsgCount needs a snapshotDir"),
    ("DIR", 0, None, "snapshotIntervalInMsgCount must be a positive integer"),
    ("DIR", -5, None, "snapshotIntervalInMsgCount must be a positive integer"),
    ("DIR", 10, "../escape", "its name can't be '../escape'"),
])
def test_snapshot_arguments_refused(ctx, dropped, tmp_path, directory, interval, name, words):
    name = name or next(_names)
    dropped.append(name)
    with pytest.raises(Exception, match=words):
        engine(ctx, name, empty(OUT), tmp_path if directory else None, interval)


# ---- time-series engine ----

BAR_IN = {"ts": "TIMESTAMP", "sym": "SYMBOL", "price": "DOUBLE"}
BAR_OUT = {"ts": "TIMESTAMP", "sym": "SYMBOL", "first": "DOUBLE", "last": "DOUBLE", "sum": "DOUBLE", "n": "LONG"}


def bar_engine(ctx, dropped, out, step="60s", update=None, system=False, garbage=None):
    name = next(_names)
    dropped.append(name)
    script = (f"createTimeSeriesEngine('{name}', {step}, {step}, "
              f"[<first(price)>, <last(price)>, <sum(price)>, <count(price)>], DUMMY, OUT, "
              f"{'NULL' if system else '`ts'}, {'true' if system else 'false'}, `sym, "
              f"{'NULL' if garbage is None else garbage}, {update or 'NULL'})")
    return m.Session().exec(script, {"DUMMY": empty(BAR_IN), "OUT": out})


def minute_ticks(n, seed):
    rng = np.random.default_rng(seed)
    ts = pd.Timestamp("2024-03-01 09:30") + pd.to_timedelta(np.sort(rng.integers(0, 600_000, n)), unit="ms")
    return pd.DataFrame({"ts": ts.astype("datetime64[ms]"), "sym": rng.choice(["a", "b", "c"], n),
                         "price": np.round(rng.uniform(10, 20, n), 2)})


def updates_oracle(data, step, update):
    """The rows a key's windows give: a window when the key's first row at or after its end comes, and at each
    multiple of `update` that the key's next row passes, the open window over the rows before that multiple (when
    rows came since the key's last output)."""
    state, out = {}, []
    t_all = data["ts"].to_numpy().astype("datetime64[ms]").astype(np.int64)
    for t, sym, price in zip(t_all, data["sym"], data["price"]):
        s = state.setdefault(sym, {"rows": [], "end": None, "last_update": None, "changed": False})
        rows = s["rows"]

        def emit(end, until):
            sel = [p for (u, p) in rows if end - step <= u < until]
            if sel:
                out.append((end, sym, sel[0], sel[-1], sum(sel), len(sel)))
            return bool(sel)

        while s["end"] is not None and s["end"] <= t:
            end = s["end"]
            if all(u < end - step for u, _ in rows):
                s["end"] = None
                break
            emit(end, end)
            s["end"] += step
            s["changed"] = any(u >= s["end"] - step for u, _ in rows)
        if s["end"] is not None and s["changed"]:
            point = t // update * update
            if s["end"] - step < point < s["end"] and (s["last_update"] is None or point > s["last_update"]):
                if emit(s["end"], point):
                    s["changed"] = False
                s["last_update"] = point
        rows.append((t, price))
        s["changed"] = True
        if s["end"] is None:
            s["end"] = t // step * step + step
    return pd.DataFrame(out, columns=["ts", "sym", "first", "last", "sum", "n"])


def test_update_time_outputs_each_open_window_at_its_update_points(ctx, dropped):
    data = minute_ticks(3000, seed=11)
    out = empty(BAR_OUT)
    feed(bar_engine(ctx, dropped, out, update="10s"), data, 37)
    got = out.to_pandas()
    want = updates_oracle(data, 60000, 10000)
    assert len(got) == len(want) and len(got) > 3 * 10
    assert (got["ts"].to_numpy().astype("datetime64[ms]").astype(np.int64) == want["ts"].to_numpy()).all()
    assert list(got["sym"]) == list(want["sym"]) and list(got["n"]) == list(want["n"])
    assert (got["first"] == want["first"]).all() and (got["last"] == want["last"]).all()
    np.testing.assert_allclose(got["sum"], want["sum"], rtol=1e-12)
    # A window's last row, once the window closed, is the minute bar of all its rows.
    bars = data.assign(ts=data["ts"].dt.floor("60s") + pd.Timedelta("60s")).groupby(["ts", "sym"]).agg(
        first=("price", "first"), last=("price", "last"), n=("price", "count")).reset_index()
    last_rows = got.groupby(["ts", "sym"]).tail(1).merge(bars, on=["ts", "sym"], suffixes=("", "_bar"))
    closed = last_rows[last_rows["ts"] < last_rows.groupby("sym")["ts"].transform("max")]
    assert len(closed) > 10
    assert (closed["n"] == closed["n_bar"]).all() and (closed["last"] == closed["last_bar"]).all()
    assert (closed["first"] == closed["first_bar"]).all()


@pytest.mark.parametrize("update", ["7s", "60s", "0s", "-10s"])
def test_update_time_refused(ctx, dropped, update):
    with pytest.raises(Exception, match="updateTime must be positive, less than step and divide it"):
        bar_engine(ctx, dropped, empty(BAR_OUT), update=update)


def test_system_time_windows_close_on_the_timer(ctx, dropped):
    out = empty(BAR_OUT)
    eng = bar_engine(ctx, dropped, out, step="200ms", system=True)
    m._tableInsert(eng, pd.DataFrame({"ts": pd.to_datetime([0, 0], unit="ms").astype("datetime64[ms]"),
                                      "sym": ["a", "b"], "price": [1.5, 2.5]}))
    # No further row comes: only the timer can close the window.
    deadline = time.time() + 10
    while len(out) < 2 and time.time() < deadline:
        time.sleep(0.01)
    got = out.to_pandas().sort_values("sym").reset_index(drop=True)
    assert list(got["sym"]) == ["a", "b"] and list(got["sum"]) == [1.5, 2.5] and list(got["n"]) == [1, 1]
    assert (got["ts"].to_numpy().astype("datetime64[ms]").astype(np.int64) % 200 == 0).all()
    assert eng.stat["use_system_time"] is True


def test_garbage_size_frees_rows_without_changing_results(ctx, dropped):
    eng = bar_engine(ctx, dropped, empty(BAR_OUT), garbage=10)
    assert eng.stat["garbage_size"] == 10
    data = minute_ticks(2000, seed=5)
    out, ref = empty(BAR_OUT), empty(BAR_OUT)
    feed(bar_engine(ctx, dropped, out, garbage=1), data, 50)
    feed(bar_engine(ctx, dropped, ref), data, 50)
    pd.testing.assert_frame_equal(out.to_pandas(), ref.to_pandas())
    with pytest.raises(Exception, match="garbageSize must be a positive integer"):
        bar_engine(ctx, dropped, empty(BAR_OUT), garbage=0)


@pytest.mark.parametrize("ending", ["m.pn_uninit()", "pass"])
def test_process_with_a_system_time_engine_ends_cleanly(ending):
    """The timer thread of a system-time engine stops at pn_uninit and at interpreter exit."""
    import subprocess
    import sys
    script = f"""
import numpy as np, pandas as pd, time, _ziraduzuz as m
m.pn_init([])
dummy = m.Table.from_pandas(pd.DataFrame({{"ts": pd.Series([], dtype="datetime64[ms]"), "sym": pd.Series([], dtype=object),
                                           "price": np.array([], dtype=float)}}),
                            types={{"ts": "TIMESTAMP", "sym": "SYMBOL", "price": "DOUBLE"}})
out = m.Table.from_pandas(pd.DataFrame({{"ts": pd.Series([], dtype="datetime64[ms]"), "sym": pd.Series([], dtype=object),
                                         "p": np.array([], dtype=float)}}),
                          types={{"ts": "TIMESTAMP", "sym": "SYMBOL", "p": "DOUBLE"}})
e = m.Session().exec("createTimeSeriesEngine('system_exit', 20ms, 20ms, <sum(price)>, D, O, NULL, true, `sym, NULL, 5ms)",
                     {{"D": dummy, "O": out}})
for i in range(50):
    m._tableInsert(e, pd.DataFrame({{"ts": pd.to_datetime([0, 0]).astype("datetime64[ms]"), "sym": ["a", "b"],
                                    "price": [1.0 * i, 2.0]}}))
    time.sleep(0.002)
assert len(out) > 0
{ending}
print("done", flush=True)
"""
    r = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "done"
