"""Joins, distinct, ordering by aggregates and grouping checked against DuckDB
and pandas on random tables with repeated keys and nulls."""
import math

import duckdb
import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m


@pytest.fixture(scope="module")
def s():
    m.pn_init([])
    return m.Session()


def rows(frame, columns):
    """The frame's rows as a sorted list of tuples, nulls as None."""
    out = []
    for rec in frame[columns].itertuples(index=False):
        out.append(tuple(None if (v is None or v == "" or (isinstance(v, float) and math.isnan(v)) or v is pd.NA)
                         else (v.item() if hasattr(v, "item") else v) for v in rec))
    return sorted(out, key=lambda r: tuple((x is None, x if x is not None else 0) for x in r))


def random_tables(seed, n_left=300, n_right=250, keys=40):
    rng = np.random.default_rng(seed)
    left = pd.DataFrame({
        "id": rng.integers(0, keys, n_left).astype(np.int64),
        "sym": rng.choice([f"s{i}" for i in range(7)], n_left),
        "v": np.round(rng.normal(1e9, 5, n_left), 3),
    })
    right = pd.DataFrame({
        "id": rng.integers(0, keys + 10, n_right).astype(np.int64),
        "sym": rng.choice([f"s{i}" for i in range(9)], n_right),
        "w": rng.normal(0, 1e15, n_right),
    })
    left.loc[rng.random(n_left) < 0.1, "v"] = np.nan
    right.loc[rng.random(n_right) < 0.1, "w"] = np.nan
    return left, right


JOINS = {
    "lj": "LEFT JOIN",
    "ej": "JOIN",
    "fj": "FULL JOIN",
}


@pytest.mark.parametrize("fn", ["lj", "ej", "fj"])
@pytest.mark.parametrize("keys", [["id"], ["id", "sym"]])
@pytest.mark.parametrize("seed", [1, 2])
def test_joins_agree_with_duckdb(s, fn, keys, seed):
    left, right = random_tables(seed)
    key_list = "`" + "`".join(keys)
    got = s.exec(f"{fn}(l, r, {key_list})", {"l": left, "r": right}).to_pandas()
    on = " AND ".join(f"l.{k} = r.{k}" for k in keys)
    select_keys = ", ".join(f"coalesce(l.{k}, r.{k}) AS {k}" for k in keys)
    left_other = [c for c in left.columns if c not in keys]
    right_other = [c for c in right.columns if c not in keys]
    cols = select_keys + "".join(f", l.{c}" for c in left_other) + "".join(
        f", r.{c} AS {'right_' + c if c in left_other else c}" for c in right_other)
    con = duckdb.connect()
    con.register("l", left)
    con.register("r", right)
    want = con.execute(f"SELECT {cols} FROM l {JOINS[fn]} r ON {on}").df()
    names = keys + left_other + [("right_" + c if c in left_other else c) for c in right_other]
    assert len(got) == len(want)
    assert rows(got, names) == rows(want, names)


def test_left_join_agrees_with_pandas_merge_and_keeps_left_order(s):
    left, right = random_tables(5)
    got = s.exec("lj(l, r, `id)", {"l": left, "r": right}).to_pandas()
    want = left.merge(right, on="id", how="left", suffixes=("", "_r")).rename(columns={"sym_r": "right_sym"})
    assert list(got["id"]) == list(want["id"])
    assert rows(got, ["id", "sym", "v", "right_sym", "w"]) == rows(want, ["id", "sym", "v", "right_sym", "w"])


@pytest.mark.parametrize(
    "script, expected",
    [
        # every match of a left row
        ("exec w from lj(table(1 2 as id, 10 20 as v), table(2 2 3 as id, 200 201 300 as w), `id)", [None, 200, 201]),
        ("exec id from fj(table(1 2 as id, 10 20 as v), table(2 2 3 as id, 200 201 300 as w), `id)", [1, 2, 2, 3]),
        # the semi-join keeps one row per left row
        ("exec w from lsj(table(1 2 as id, 10 20 as v), table(2 2 3 as id, 200 201 300 as w), `id)", [None, 200]),
        # keys compare by value and type, not as joined text
        ("exec w from ej(table([\"a\\x1fb\"] as p, [\"c\"] as q), table([\"a\"] as p, [\"b\\x1fc\"] as q, [1] as w), `p`q)",
         []),
        ("exec w from ej(table([\"1\"] as k), table([1] as k, [5] as w), `k)", []),
        ("exec w from ej(table([1] as k), table([1l] as k, [5] as w), `k)", [5]),
        # 0.0 and -0.0 are one key, NaN is null
        ("exec b from ej(table([0.0] as x, [1] as a), table([-0.0] as x, [2] as b), `x)", [2]),
        ("exec b from lj(table([0.0] as x, [1] as a), table([-0.0] as x, [2] as b), `x)", [2]),
        ("exec y from lj(table(1 2 as k, 5 6 as a), table(2 1 as k2, 7 8 as y), `k, `k2)", [8, 7]),
        ("exec id from fj(table(1 as id, 2 as v), table(3 as rid, 4 as w), `id, `rid)", [1, 3]),
    ],
)
def test_join_cases(s, script, expected):
    assert s.exec(script).to_list() == expected


def test_distinct_and_count_distinct_agree_with_duckdb(s):
    rng = np.random.default_rng(9)
    t = pd.DataFrame({
        "k": rng.integers(0, 5, 400).astype(np.int64),
        "sym": rng.choice(["a", "b", "c"], 400),
        "x": rng.choice([1.5, 2.5, np.nan, -0.0, 0.0], 400),
    })
    con = duckdb.connect()
    con.register("t", t)
    got = s.exec("select distinct k, sym from t", {"t": t}).to_pandas()
    want = con.execute("SELECT DISTINCT k, sym FROM t").df()
    assert rows(got, ["k", "sym"]) == rows(want, ["k", "sym"])
    first = t.drop_duplicates(["k", "sym"])
    assert list(zip(got["k"], got["sym"])) == list(zip(first["k"], first["sym"]))
    got = s.exec("select count(distinct x) as n, nunique(sym) as m from t group by k", {"t": t}).to_pandas()
    want = con.execute("SELECT k, count(DISTINCT x) AS n, count(DISTINCT sym) AS m FROM t GROUP BY k").df()
    assert rows(got, ["k", "n", "m"]) == rows(want, ["k", "n", "m"])


@pytest.mark.parametrize(
    "query, duck",
    [
        ("select sym, avg(px) as a from t group by sym order by avg(px) desc",
         "SELECT sym, avg(px) AS a FROM t GROUP BY sym ORDER BY avg(px) DESC"),
        ("select sym, sum(q) as total from t group by sym order by max(px)",
         "SELECT sym, sum(q) AS total FROM t GROUP BY sym ORDER BY max(px)"),
        ("select sym, sum(q) as total from t group by sym having total > 2000 order by total",
         "SELECT sym, sum(q) AS total FROM t GROUP BY sym HAVING total > 2000 ORDER BY total"),
        ("select sym, count(*) as n from t group by sym having n >= 30 order by count(*) desc, sym",
         "SELECT sym, count(*) AS n FROM t GROUP BY sym HAVING n >= 30 ORDER BY count(*) DESC, sym"),
    ],
)
def test_ordering_by_aggregates_and_aliases_in_having(s, query, duck):
    rng = np.random.default_rng(4)
    t = pd.DataFrame({
        "sym": rng.choice([f"s{i}" for i in range(12)], 500),
        "px": rng.normal(100, 10, 500),
        "q": rng.integers(1, 100, 500).astype(np.int64),
    })
    got = s.exec(query, {"t": t}).to_pandas()
    con = duckdb.connect()
    con.register("t", t)
    want = con.execute(duck).df()
    assert list(got["sym"]) == list(want["sym"])
    col = got.columns[-1]
    assert np.allclose(got[col].astype(float), want[col].astype(float))


@pytest.mark.parametrize("key", ["SYMBOL", "STRING", "INT"])
def test_group_by_each_key_type_agrees_with_pandas(s, key):
    rng = np.random.default_rng(12)
    n = 5000
    codes = rng.integers(0, 300, n)
    x = rng.normal(0, 1e9, n)
    x[rng.random(n) < 0.1] = np.nan
    frame = pd.DataFrame({"k": codes.astype(np.int32) if key == "INT" else [f"k{c}" for c in codes], "x": x})
    s.exec("t = table(k as k, x as x)", {"k": frame["k"].to_numpy() if key == "INT" else frame["k"].to_numpy(dtype=object),
                              "x": x})
    if key != "INT":
        s.exec(f"t = select {key.lower()}(k) as k, x from t")
    got = s.exec("select sum(x) as sx, avg(x) as ax, count(x) as cx from t group by k").to_pandas()
    want = frame.groupby("k").agg(sx=("x", "sum"), ax=("x", "mean"), cx=("x", "count")).reset_index()
    got = got.sort_values("k").reset_index(drop=True)
    want = want.sort_values("k").reset_index(drop=True)
    assert list(got["k"]) == list(want["k"])
    assert np.allclose(got["sx"].fillna(0), want["sx"], rtol=1e-9, atol=1e-3)
    assert np.allclose(got["ax"], want["ax"], rtol=1e-9, equal_nan=True)
    assert list(got["cx"]) == list(want["cx"])
