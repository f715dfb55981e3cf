"""Series functions under context by: a call over table columns runs once over
all groups; the same call written so that it runs group by group (a having
clause, a window given as an expression) must answer exactly the same values,
types, nulls and errors. pandas groupby is the oracle for the main ones."""
import math

import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m

N = 3000
BIG = 2 ** 62


@pytest.fixture(scope="module")
def frame():
    rng = np.random.default_rng(20261212)
    # many small groups, one-row groups among them, rows of a group interleaved
    k = np.concatenate([rng.integers(0, 300, N - 60), np.arange(1000, 1060)])
    rng.shuffle(k)
    d = rng.normal(0, 1, N) * np.where(rng.random(N) < 0.3, 1e9, 1e-3) + np.where(rng.random(N) < 0.2, 1e12, 0)
    d[rng.random(N) < 0.12] = np.nan
    i = pd.Series(rng.integers(-1000, 1000, N), dtype="Int32")
    i[rng.random(N) < 0.1] = pd.NA
    # near +-2^62, signs alternating over each group's values present, so that
    # running and window sums stay inside LONG
    present = rng.random(N) >= 0.1
    rank = pd.Series(np.where(present, 1, 0)).groupby(k).cumsum().to_numpy()
    big = pd.Series(np.where(rank % 2 == 1, BIG, -BIG) + rng.integers(-(2 ** 20), 2 ** 20, N), dtype="Int64")
    big[~present] = pd.NA
    small = pd.Series(rng.integers(-(2 ** 40), 2 ** 40, N), dtype="Int64")
    return pd.DataFrame({"k": k.astype(np.int32), "d": d, "i": i, "l": big, "sl": small,
                         "f": rng.random(N).astype(np.float32), "sym": [f"s{x % 7}" for x in k]})


@pytest.fixture(scope="module")
def s(frame):
    m.pn_init([])
    session = m.Session()
    session.exec("t = select * from frame; e = select * from frame where k < 0; w = 4", {"frame": frame})
    return session


def values(session, script):
    """The column r of a query, as Python values with None for nulls, and its type."""
    session.exec(f"__r = exec r from ({script})")
    out = [None if isinstance(x, float) and math.isnan(x) else x for x in session.exec("__r").to_list()]
    return out, session.exec("typestr(__r)")


CALLS = [
    "mavg({x}, 5)", "mavg({x}, 5, 2)", "msum({x}, 3)", "msum({x}, 4, 1)", "mvar({x}, 4)", "mstd({x}, 4, 2)",
    "mvarp({x}, 3)", "mstdp({x}, 3)", "msum2({x}, 3)", "mskew({x}, 5, 3)", "mkurtosis({x}, 6, 4)",
    "mcount({x}, 3)", "mmax({x}, 3)", "mmin({x}, 4, 1)", "cumsum({x})", "cumavg({x})", "cumprod({x})",
    "cummax({x})", "cummin({x})", "cumcount({x})", "cumvar({x})", "cumstdp({x})", "prev({x})", "next({x})",
    "move({x}, 2)", "move({x}, -3)", "deltas({x})", "ratios({x})", "percentChange({x})", "percentChange({x}, 2)",
    "mwsum({x}, i, 3)", "mwavg({x}, i, 3, 1)", "mcovar({x}, d, 4)", "mcorr({x}, d, 5, 2)", "mbeta({x}, d, 4)",
    "cumcovar({x}, d)", "cumcorr({x}, d)", "cumbeta({x}, d)",
]


@pytest.mark.parametrize("column", ["d", "i", "l", "sl", "f"])
@pytest.mark.parametrize("call", CALLS)
def test_over_all_groups_equals_group_by_group(s, call, column):
    expr = call.format(x=column)
    whole = values(s, f"select {expr} as r from t context by k")
    each = values(s, f"select {expr} as r from t context by k having true")
    assert whole == each


@pytest.mark.parametrize(
    "query, tail",
    [
        # other select items still run per group, keys and columns alongside
        ("select k, sym, d, mavg(d, 3) as r, d - avg(d) as z from t context by k", ""),
        ("select k, d, cumsum(l) as r from t context by k, sym", ""),
        ("select *, msum(i, 2) as r from t context by sym", ""),
        # cuts and in-group order
        ("select k, mavg(d, 3) as r from t context by k", " limit 2"),
        ("select k, cumsum(i) as r, d * 2 as z from t context by k", " limit -1"),
        ("select top 3 k, prev(l) as r from t context by k", ""),
        ("select k, mmax(d, 3) as r from t context by k csort d desc", ""),
        ("select k, cumsum(sl) as r from t context by k csort i, d", " limit -2"),
        # a local window, a where clause, an empty table
        ("select k, mavg(d, w) as r from t context by k", ""),
        ("select k, cumsum(d) as r from t where i > 0 context by k", ""),
        ("select k, mavg(d, 3) as r from e context by k", ""),
    ],
)
def test_queries_agree_with_the_per_group_path(s, query, tail):
    assert values(s, query + tail) == values(s, query + " having true" + tail)


@pytest.mark.parametrize(
    "call",
    ["mavg(d, 0)", "mavg(d, 3, 4)", "msum(sym, 3)", "mmax(sym, 2)", "cumsum(sym)", "move(d, 1.5)",
     "mavg(d, `a)", "prev(nosuch)"],
)
def test_errors_are_those_of_a_single_call(s, call):
    messages = []
    for tail in ["", " having true"]:
        with pytest.raises(Exception) as err:
            s.exec(f"select {call} as r from t context by k{tail}")
        messages.append(str(err.value))
    assert messages[0] == messages[1]


def group_order(frame):
    """Row positions as context by lays them out: group after group, groups in
    order of first appearance."""
    k = frame["k"].to_numpy()
    return np.concatenate([np.flatnonzero(k == key) for key in pd.unique(k)])


def position_in_group(frame):
    return frame.groupby("k").cumcount().to_numpy()


def sample_std(a):
    a = a[~np.isnan(a)]
    return np.std(a, ddof=1) if len(a) > 1 else np.nan


def windowed(w, mp, stat):
    """A window statistic as the engine has it: over the values present in the
    last w positions, null before the group's mp-th position. A callable stat
    runs on each window (two-pass: pandas' sliding variance loses the small
    values once a large one has passed)."""
    def peer(frame):
        rolling = frame.groupby("k")["d"].rolling(w, min_periods=1)
        rolled = rolling.apply(stat, raw=True) if callable(stat) else getattr(rolling, stat)()
        return rolled.reset_index(level=0, drop=True).sort_index().where(position_in_group(frame) >= mp - 1)
    return peer


@pytest.mark.parametrize(
    "call, peer",
    [
        ("mavg(d, 5)", windowed(5, 5, "mean")),
        ("mavg(d, 5, 2)", windowed(5, 2, "mean")),
        ("mstd(d, 4)", windowed(4, 4, sample_std)),
        ("mmax(d, 3, 1)", windowed(3, 1, "max")),
        # a null position shows the running value so far
        ("cumsum(d)", lambda f: f.groupby("k")["d"].cumsum().groupby(f["k"]).ffill()),
        ("cumavg(d)", lambda f: f.groupby("k")["d"].expanding().mean().reset_index(level=0, drop=True).sort_index()),
        ("prev(d)", lambda f: f.groupby("k")["d"].shift(1)),
        ("deltas(d)", lambda f: f.groupby("k")["d"].diff()),
    ],
)
def test_against_pandas_groupby(s, frame, call, peer):
    expected = peer(frame).to_numpy(dtype=float)[group_order(frame)]
    got, _ = values(s, f"select {call} as r from t context by k")
    got = np.array([np.nan if x is None else x for x in got], dtype=float)
    scale = np.nanmax(np.abs(frame["d"]))
    # windows mixing 1e12 with 1e9 values: the spread is known to ~1e-8 relative
    np.testing.assert_allclose(got, expected, rtol=1e-8, atol=1e-15 * scale, equal_nan=True)


def test_long_near_2_62_stays_exact(s, frame):
    k = frame["k"].to_numpy()
    want_cum, want_msum = [], []
    for key in pd.unique(k):
        total, seen, window = 0, False, []
        for v in frame["l"][k == key]:
            v = None if v is pd.NA else int(v)
            if v is not None:
                total, seen = total + v, True
            want_cum.append(total if seen else None)
            window.append(v)
            present = [x for x in window[-3:] if x is not None]
            want_msum.append(sum(present) if len(window) >= 3 and present else None)
    assert values(s, "select cumsum(l) as r from t context by k") == (want_cum, "FAST LONG VECTOR") or \
        values(s, "select cumsum(l) as r from t context by k")[0] == want_cum
    assert values(s, "select msum(l, 3) as r from t context by k")[0] == want_msum


@pytest.mark.parametrize(
    "fast, forced",
    [
        ("mavg(d, 3)", "mavg(d, 2 + 1)"),
        ("cumsum(l)", "cumsum(l + 0)"),
        ("mmax(i, 2, 1)", "mmax(i, 2, 0 + 1)"),
        ("prev(sym)", "prev(sym + \"\")"),
    ],
)
def test_update_context_by(s, fast, forced):
    got = []
    for call in (fast, forced):
        s.exec(f"u = select * from t; update u set r = {call} where i > -500 context by k")
        got.append((s.exec("u.r").to_list(), s.exec("typestr(u.r)")))
    assert got[0] == got[1]


# More groups than the layout in one pass in row order takes: columns are then
# read at each group's rows instead; both layouts must give the same tables.
MANY = 70_000


@pytest.fixture(scope="module")
def many(s):
    rng = np.random.default_rng(1212)
    n = 2 * MANY + 5000
    k = np.concatenate([np.arange(MANY), rng.integers(0, MANY, n - MANY)]).astype(np.int32)
    rng.shuffle(k)
    d = rng.normal(0, 1e6, n)
    d[rng.random(n) < 0.1] = np.nan
    i = pd.Series(rng.integers(-1000, 1000, n), dtype="Int32")
    i[rng.random(n) < 0.1] = pd.NA
    big = pd.Series(rng.integers(-(2 ** 62), 2 ** 62, n), dtype="Int64")
    big[rng.random(n) < 0.1] = pd.NA
    frame = pd.DataFrame({"k": k, "d": d, "i": i, "l": big})
    s.exec("m = select * from many", {"many": frame})
    return frame


# every type of plain column beside the grouped items
TYPED = ("select k, d, i, l, sym, f, dt, ts, b, cumsum(d) as r, mavg(i, 3) as r2 from "
         "(select *, 2020.01.01 + i as dt, 2026.12.12T00:00:00.000 + l / 1000000000 as ts, i > 0 as b from {table})")


def whole_table(session, script, names):
    session.exec(f"__t = {script}")
    out = {}
    for c in names:
        got = [None if isinstance(x, float) and math.isnan(x) else x
               for x in session.exec(f"exec {c} from __t").to_list()]
        out[c] = (got, session.exec(f"typestr(exec {c} from __t)"))
    return out


@pytest.mark.parametrize("table", ["t", "m"])
@pytest.mark.parametrize(
    "tail",
    ["context by k", "where i > 0 context by k", "context by k limit 2", "context by k limit -1",
     "context by k csort d desc", "where l > 0 context by k csort i"],
)
def test_plain_columns_laid_out_like_the_per_group_path(s, many, table, tail):
    query = TYPED.format(table=table) + " " + tail
    names = ["k", "d", "i", "l", "r", "r2"] + (["sym", "f", "dt", "ts", "b"] if table == "t" else ["dt", "ts", "b"])
    if table == "m":
        query = query.replace("sym, f, ", "")
    cut = tail.find(" limit")
    with_having = query + " having true" if cut < 0 else query.replace(tail, tail[:cut] + " having true" + tail[cut:])
    assert whole_table(s, query, names) == whole_table(s, with_having, names)


@pytest.mark.parametrize("where", ["", "where i > 0"])
def test_many_groups_against_pandas(s, many, where):
    f = many.query("i > 0") if where else many
    f = f.reset_index(drop=True)
    indices = f.groupby("k", sort=False).indices
    positions = np.concatenate([indices[key] for key in pd.unique(f["k"])])
    expected = f.groupby("k")["d"].cumsum().groupby(f["k"]).ffill().to_numpy(dtype=float)[positions]
    got = np.array([np.nan if x is None else x for x in values(s, f"select cumsum(d) as r from m {where} context by k")[0]],
                   dtype=float)
    np.testing.assert_allclose(got, expected, rtol=1e-12, atol=1e-6, equal_nan=True)
    assert values(s, f"select k as r from m {where} context by k")[0] == f["k"].to_numpy()[positions].tolist()


@pytest.mark.parametrize("table", ["t", "m"])
@pytest.mark.parametrize("where", ["", "where i > -500"])
def test_update_context_by_over_few_and_many_groups(s, many, table, where):
    got = []
    for call in ("cumsum(d)", "cumsum(d + 0)"):
        s.exec(f"u = select * from {table}; update u set r = {call} {where} context by k")
        got.append([None if isinstance(x, float) and math.isnan(x) else x for x in s.exec("u.r").to_list()])
    assert got[0] == got[1]
