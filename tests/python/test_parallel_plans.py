"""Parallel plans against the single-worker plan, bit for bit, and against pandas.

Small chunks ("queryChunkRows") spread even small tables over the workers, so
every parallel path runs here: group by (symbol codes, numbered keys, several
keys), having and order by after it, context by through grouped forms, sorts,
gathers of filtered rows, reductions of whole vectors, as-of and window joins and
scans of partitioned tables; Python callables in queries stay on the calling
thread. Data has nulls, repeated keys, one-row groups,
empty inputs and magnitudes from 1e-300 to 1e300.
"""
import os
import threading

import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m

CORES = os.cpu_count() or 1


@pytest.fixture(scope="module")
def s():
    m.pn_init([])
    session = m.Session()
    rng = np.random.default_rng(43)
    n = 50_001
    sym = rng.choice([f"s{i}" for i in range(40)], n).astype(object)
    sym[:3] = ["one1", "one2", ""]
    x = rng.random(n) * 10.0 ** rng.choice([-300, -5, 0, 5, 15, 300], n)
    x *= rng.choice([-1, 1], n)
    x[rng.random(n) < 0.1] = np.nan
    i = rng.choice([-(10**9), 10**9, 1, -1, 7], n).astype(np.int32)
    l = rng.choice([9 * 10**18, -9 * 10**18, 3, 5], n).astype(np.int64)
    ik = rng.integers(0, 5000, n).astype(np.int32)
    price = 100 + rng.standard_normal(n).cumsum()
    session.exec(
        "t = table(symbol(sym) as sym, sym as st, x as x, i as i, l as l, ik as ik, price as price); "
        "update t set i = NULL where ik < 300; update t set l = NULL where ik > 4700; "
        "e = select * from t where ik < 0; "
        "a = select ik as k, sym, x from t; b = select top 20000 ik * 2 as k, sym, price from t; "
        "bt = select sym, ik as tm, price from t order by sym, ik; at = select sym, ik as tm, x from t; "
        # right rows out of time order, with null times, repeated times and one-row keys
        "rt = select sym, ik as tm, x as p, price as w from t where ik % 3 == 0; "
        "update rt set tm = NULL where w < 95; ae = select * from at where tm < 0; re = select * from rt where tm < 0; "
        # join keys in a narrow range with nulls on both sides
        "an = select ik as k, x from t; update an set k = NULL where ik % 7 == 0; "
        "bn = select top 20000 ik * 2 as k, price from t; update bn set k = NULL where k == 4",
        {"sym": sym, "x": x, "i": i, "l": l, "ik": ik, "price": price},
    )
    yield session
    m.set_dynamic_config("queryWorkers", CORES)
    m.set_dynamic_config("queryChunkRows", 65536)


QUERIES = [
    "select sum(x), avg(x), count(x), min(x), max(x) from t group by sym",
    "select sum(i), avg(i), min(i), max(i), count(i), sum(l), min(l), max(l), count(*) from t group by sym",
    "select sum(x), avg(x), count(x) from t group by ik",
    "select sum(x), sum(i), count(*) from t group by st",
    "select sum(x), max(l), avg(price) from t group by sym, ik",
    "select sum(x) as sx, avg(x) from t group by sym having sum(x) > 0",
    "select sum(x) as sx, count(x) from t group by sym order by sx desc",
    "select sum(x) as sx, count(x) as c from t group by sym having sx > 0 and count(*) > 1200 order by c",
    "select avg(i) as ai, max(price) from t group by ik having max(l) > 0 or min(x) < -1e200",
    "select sum(x) from t group by sym, ik having 1 > 0",
    "select sum(x) as sx from e group by sym having sx > 0",
    "select first(x), last(sym), first(st), last(l), sum(x) from t group by ik",
    "select std(x), var(x), stdp(x), varp(x), wavg(x, price), wsum(x, price), sum(x) from t group by sym",
    "select std(i), var(l), stdp(price), varp(ik), wavg(price, ik), wsum(i, x) from t group by ik",
    "select std(price) as sp, wavg(x, i) from t group by sym, ik having var(price) > 1 or wsum(x, i) > 0",
    "select std(x), var(i), wavg(x, price) from e group by sym",
    "select first(price) as fp, last(i) from t where i > 0 group by sym having last(i) > 5 or fp > 100",
    "select first(x), last(st) from e group by sym",
    "select sum(x), avg(x), count(x), count(*) from e group by sym",
    "select sum(x), count(*) from t where i > 0 group by sym",
    "select sum(x), count(*) from t where ik < 2 group by ik",
    "select mavg(price, 20) as m, cumsum(x) as c, msum(i, 5) as s from t context by sym",
    "select mavg(price, 20) as m from t where ik > 100 context by ik",
    "select mavg(price, 3) as m from e context by sym",
    "select x * 2 + i as a, x / l as b, i - l as c, ratio(i, ik) as d, x > 0.5 as e, price <= x as f from t",
    "select * from t where x > 0 and i != 1",
    "select sym, x from t where ik between 100:200 or isNull(x)",
    "lj(a, b, `k)",
    "ej(a, b, `k)",
    "fj(a, b, `k)",
    "lj(a, b, `sym`k)",
    "lj(an, bn, `k)",
    "fj(an, bn, `k)",
    "aj(at, bt, `sym`tm)",
    "aj(at, rt, `sym`tm)",
    "aj(at, rt, `tm)",
    "aj(ae, rt, `sym`tm)",
    "aj(at, re, `sym`tm)",
    "wj(at, rt, -50:0, <[sum(p), avg(p), count(p), std(p), var(p), sum2(p), min(p), max(p), first(p), last(p), "
    "wavg(p, w), wsum(p, w)]>, `sym`tm)",
    "wj(at, rt, 0:300, <[sum(w), min(p), max(w), count(p)]>, `tm)",
    "pwj(at, rt, -20:5, <[avg(p), max(p), last(p), first(w)]>, `sym`tm)",
    "wj(ae, rt, -5:5, <[sum(p), min(p)]>, `sym`tm)",
    "wj(at, ae, -5:5, <[sum(x), max(x)]>, `sym`tm)",
    "select * from t order by x",
    "select sym, x, l from t order by l desc, x",
    "select * from t where ik > 4000 order by ik desc",
    "select sym, ik, l, x from t order by sym, l desc, x",
    "select sym, l, ik, cumsum(x) as c from t context by sym csort l desc, ik",
    "sort(exec x from t)",
    "sort(exec l from t, false)",
    "isort(exec ik from t)",
    "isort(exec price from t, false)",
    "exec sum(x), avg(x), max(x), min(x), sum(i), sum(l), max(l), avg(l) from t",
    "exec sum(x), max(x) from e",
]


def bits(value):
    """A result as comparable data: doubles by their bit patterns."""
    if isinstance(value, m.Table):
        frame = value.to_pandas()
        return {c: bits(frame[c].to_numpy()) for c in frame.columns}
    if isinstance(value, m.Vector):
        value = value.to_list()
    elif hasattr(value, "to_python"):
        value = [value.to_python()]
    arr = np.asarray(value)
    if arr.dtype == np.float64:
        return arr.view(np.int64).tolist()
    if arr.dtype == object:
        return [repr(v) for v in arr.tolist()]
    return arr.tolist()


def results(s, workers, chunk):
    m.set_dynamic_config("queryWorkers", workers)
    m.set_dynamic_config("queryChunkRows", chunk)
    return [bits(s.exec(q)) for q in QUERIES]


@pytest.mark.parametrize("chunk", [7, 1000, 65536])
def test_every_worker_count_gives_the_single_worker_bits(s, chunk):
    single = results(s, 1, chunk)
    for workers in sorted({2, 3, CORES, 8}):
        got = results(s, workers, chunk)
        for q, a, b in zip(QUERIES, single, got):
            assert a == b, (q, workers, chunk)


def test_group_by_against_pandas(s):
    m.set_dynamic_config("queryWorkers", max(2, CORES))
    m.set_dynamic_config("queryChunkRows", 1000)
    got = s.exec("select sum(x) as s, avg(x) as a, count(x) as c, max(l) as ml from t group by sym").to_pandas()
    frame = s.exec("select sym, x, l from t").to_pandas()
    frame["l"] = frame["l"].astype("Int64")
    want = frame.groupby("sym", sort=True).agg(s=("x", "sum"), a=("x", "mean"), c=("x", "count"), ml=("l", "max"))
    want = want.reset_index()
    assert list(got["sym"]) == list(want["sym"])
    assert list(got["c"]) == list(want["c"])
    assert [int(v) for v in got["ml"]] == [int(v) for v in want["ml"]]
    # sums of values 1e300 apart: pandas adds in another order
    np.testing.assert_allclose(got["s"], want["s"].where(want["c"] > 0), rtol=1e-9, atol=1e-280)
    np.testing.assert_allclose(got["a"], want["a"], rtol=1e-9, atol=1e-280)


@pytest.mark.parametrize("workers", [1, 3])
@pytest.mark.parametrize("asc", [True, False])
def test_number_sorts_are_a_stable_argsort(s, workers, asc):
    # ties, -0.0 beside 0.0, nulls (the least value), extreme magnitudes, both signs
    rng = np.random.default_rng(17)
    n = 20_011
    x = rng.choice([0.0, -0.0, 1.5, -1.5, 1e300, -1e300, -1e-300, 3.0, np.nan], n)
    x = np.where(rng.random(n) < 0.5, x, rng.standard_normal(n) * 1e6)
    i = rng.integers(-5, 5, n) * 10**17 + rng.integers(-2, 2, n)
    m.set_dynamic_config("queryWorkers", workers)
    m.set_dynamic_config("queryChunkRows", 1000)
    key = np.where(np.isnan(x), -np.finfo(float).max, x) + 0.0
    for values, order in [(x, key), (i, i)]:
        got = np.asarray(s.exec(f"isort(v, {str(asc).lower()})", {"v": values}).to_list())
        want = np.argsort(order if asc else -order, kind="stable")
        assert (got == want).all(), values.dtype


def test_spread_and_weighted_aggregates_against_pandas(s):
    rng = np.random.default_rng(11)
    n = 30_001
    g = rng.integers(0, 400, n)
    g[:4] = [1000, 1001, 1002, 1003]  # one-row groups
    scale = 10.0 ** rng.choice([-150, -20, -3, 0, 6, 140], 1004)
    x = (rng.standard_normal(n) + 5) * scale[g]
    w = rng.random(n) * 10.0 ** rng.choice([-5, 0, 5], n)
    x[rng.random(n) < 0.1] = np.nan
    w[rng.random(n) < 0.1] = np.nan
    x[1] = np.nan  # a group with no value
    s.exec("sw = table(g as g, x as x, w as w)", {"g": g, "x": x, "w": w})
    m.set_dynamic_config("queryWorkers", max(2, CORES))
    m.set_dynamic_config("queryChunkRows", 1000)
    got = s.exec("select std(x) as sd, var(x) as v, stdp(x) as sdp, varp(x) as vp, wavg(x, w) as wa, "
                 "wsum(x, w) as ws from sw group by g").to_pandas()
    frame = pd.DataFrame({"g": g, "x": x, "w": w})
    both = frame["x"].notna() & frame["w"].notna()
    frame["xw"] = (frame["x"] * frame["w"]).where(both)
    frame["ww"] = frame["w"].where(both)
    by = frame.groupby("g", sort=True)
    want = pd.DataFrame({
        "sd": by["x"].std(ddof=1), "v": by["x"].var(ddof=1), "sdp": by["x"].std(ddof=0), "vp": by["x"].var(ddof=0),
        "wa": by["xw"].sum(min_count=1) / by["ww"].sum(min_count=1), "ws": by["xw"].sum(min_count=1),
    }).reset_index()
    assert list(got["g"]) == list(want["g"])
    for c in ["sd", "v", "sdp", "vp", "wa", "ws"]:
        np.testing.assert_allclose(got[c], want[c], rtol=1e-8, atol=0, err_msg=c)
    one = got[got["g"] >= 1000]
    assert one["sd"].isna().all() and np.isnan(one["vp"].iloc[1])


def test_long_sums_agree_with_a_left_to_right_fold(s):
    m.set_dynamic_config("queryChunkRows", 65536)
    xs = np.random.default_rng(5).standard_normal(1_000_003) * 1e6
    s.exec("xs = x", {"x": xs})
    m.set_dynamic_config("queryWorkers", 1)
    one = s.exec("sum(xs)").to_python()
    m.set_dynamic_config("queryWorkers", max(2, CORES))
    assert np.float64(s.exec("sum(xs)").to_python()).view(np.int64) == np.float64(one).view(np.int64)
    assert s.exec("max(xs)").to_python() == xs.max()
    assert s.exec("avg(xs)").to_python() == pytest.approx(xs.mean(), rel=1e-12)


@pytest.mark.parametrize("bad", [0, -1, "x", 2.5, 100000])
def test_worker_count_refuses_what_is_no_count(bad):
    with pytest.raises(RuntimeError, match="queryWorkers"):
        m.set_dynamic_config("queryWorkers", bad)


PARTITIONED = [
    "select * from pt where x > 0 and i != 1",
    "select * from pt where ik between 700:2600",
    "select sum(x), avg(x), count(x), max(l), count(*) from pt group by sym",
    "select sum(x), min(i) from pt where ik < 1200 group by ik",
    "select mavg(price, 5) as m, cumsum(i) as c from pt context by sym",
    "select * from pt order by x",
    "exec sum(x), avg(price), count(*) from pt",
    "select sum(x), count(*) from pt where ik >= 5000 group by sym",
]


@pytest.fixture
def parted(s, tmp_path):
    """t in a database of ten range partitions on ik, each written in two chunks."""
    s.exec("setDynamicConfig('dataDir', '%s')" % (tmp_path / "data"))
    bounds = ", ".join(str(b) for b in range(0, 5001, 500))
    s.exec(f"db = database('dfs://par', 2, [{bounds}]); cols = select sym, x, i, l, ik, price from t; "
           "even = select * from cols where ik % 2 == 0; odd = select * from cols where ik % 2 == 1; "
           "none = select * from cols where ik < 0; pt = createPartitionedTable(db, none, 'pt', 'ik'); "
           "pt.append!(even); pt.append!(odd); pt = loadTable('dfs://par', 'pt')")
    yield tmp_path / "data"
    # later tests of this process must not write where this one did
    s.exec("setDynamicConfig('dataDir', '%s')" % (tmp_path / "gone"))


@pytest.mark.parametrize("chunk", [7, 65536])
def test_partitioned_scans_give_the_single_worker_bits(s, parted, chunk):
    m.set_dynamic_config("queryChunkRows", chunk)
    m.set_dynamic_config("queryWorkers", 1)
    single = [bits(s.exec(q)) for q in PARTITIONED]
    for workers in sorted({2, CORES, 8}):
        m.set_dynamic_config("queryWorkers", workers)
        for q, want in zip(PARTITIONED, single):
            assert bits(s.exec(q)) == want, (q, workers, chunk)
    # the partitions together hold the table's rows
    cols = ["ik", "sym", "price", "x", "i", "l"]
    got = s.exec("select * from pt").to_pandas()[cols].sort_values(cols, ignore_index=True)
    want = s.exec("select sym, x, i, l, ik, price from t").to_pandas()[cols].sort_values(cols, ignore_index=True)
    pd.testing.assert_frame_equal(got, want)


def test_a_partition_that_cannot_be_read_fails_the_query_as_one_worker_does(s, parted):
    chunks = sorted(p for p in parted.rglob("c*") if p.is_dir() and (p / "1").exists())
    assert len(chunks) >= 10
    for gone in (chunks[3], chunks[8]):
        os.remove(gone / "1")
    query = "select sum(x) from pt group by sym"
    m.set_dynamic_config("queryWorkers", 1)
    with pytest.raises(RuntimeError) as single:
        s.exec(query)
    assert "Cannot read" in str(single.value)
    for workers in [2, 8, 8, 8]:
        m.set_dynamic_config("queryWorkers", workers)
        with pytest.raises(RuntimeError) as parallel:
            s.exec(query)
        assert str(parallel.value) == str(single.value), workers
    # the session goes on
    assert s.exec("exec count(*) from t").to_python() == 50_001


HAVING = [
    "sx > 0",
    "count(*) > 1250 and sx < 0",
    "max(l) > 0 or min(x) < -1e200",
    "avg(i) / count(x) > 1000",
    "not (sum(i) > 0)",
    "c > 1200 and mi == 1000000000",
    "sum(x) > 1e301",
]


@pytest.mark.parametrize("key", ["sym", "ik"])
@pytest.mark.parametrize("cond", HAVING)
def test_having_over_grouped_values_keeps_the_groups_a_per_group_test_keeps(s, cond, key):
    m.set_dynamic_config("queryWorkers", max(2, CORES))
    m.set_dynamic_config("queryChunkRows", 1000)
    query = f"select sum(x) as sx, count(x) as c, max(i) as mi from t group by {key} having "
    got = s.exec(query + cond).to_pandas()
    # size(x) needs each group's rows: the whole condition is tested group by group
    want = s.exec(query + f"({cond}) and size(x) >= 0").to_pandas()
    assert list(got[key]) == list(want[key])
    pd.testing.assert_frame_equal(got, want, check_dtype=False, rtol=1e-9)


def test_python_callables_in_queries_run_on_the_calling_thread_only(s):
    m.set_dynamic_config("queryChunkRows", 7)
    threads = set()

    def seen(v):
        threads.add(threading.get_ident())
        return v

    g = m.FunctionDef(seen)
    queries = [
        "select g(x) as y, i from t where g(ik) > 100",
        "select g(sum(x)) as sx from t group by sym having g(count(x)) > 0",
        "select g(mavg(price, 3)) as m from t context by sym",
        "select sum(g(x)) from t group by ik",
    ]
    results = {}
    for workers in [1, max(2, CORES), 8]:
        m.set_dynamic_config("queryWorkers", workers)
        results[workers] = [bits(s.exec(q, {"g": g})) for q in queries]
    assert threads == {threading.get_ident()}
    assert results[1] == results[8] == results[max(2, CORES)]


@pytest.mark.parametrize("key", ["sym", "ik", "sym, ik"])
def test_first_and_last_per_group_are_the_rows_a_per_group_pass_takes(s, key):
    m.set_dynamic_config("queryWorkers", max(2, CORES))
    m.set_dynamic_config("queryChunkRows", 1000)
    query = f"select first(x) as fx, last(x) as lx, first(st) as fs, last(sym) as ls, last(i) as li from t group by {key}"
    got = s.exec(query).to_pandas()
    # size(x) needs each group's rows: every group is evaluated on its own
    want = s.exec(query + " having size(x) >= 0").to_pandas()
    pd.testing.assert_frame_equal(got, want)
