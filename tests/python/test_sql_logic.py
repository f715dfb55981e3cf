"""Logic of queries: context by with top/limit, count(*) through meta-code,
three-valued and/or, exact means of LONG, signed zero as one key; and a seeded
metamorphic check of where/count/exec/context by on random tables with nulls."""
import math
import os
import random

import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m


@pytest.fixture(scope="module")
def s():
    m.pn_init([])
    session = m.Session()
    session.exec("t = table(1 2 3 4 5 as v, 1 1 1 2 2 as k); u = table(true false 00b as b)")
    return session


def py(value):
    if isinstance(value, (m.Vector,)):
        return [None if isinstance(x, float) and math.isnan(x) else x for x in value.to_list()]
    out = value.to_python()
    return None if isinstance(out, float) and math.isnan(out) else out


@pytest.mark.parametrize(
    "script, expected",
    [
        ("exec c from (select v, cumsum(v) as c, count(v) as n from t context by k limit -2)", [3, 6, 4, 9]),
        ("exec n from (select v, cumsum(v) as c, count(v) as n from t context by k limit -2)", [3, 3, 2, 2]),
        ("exec n from (select v, count(v) as n from t context by k limit 1)", [3, 2]),
        ("exec p from (select prev(v) as p from t context by k limit -1)", [2, 4]),
        ("exec r from (select mavg(v, 2) as r from t context by k limit 1)", [None, None]),
        ("exec v from (select top 2 * from t context by k)", [1, 2, 4, 5]),
        ("exec n from (select top 1 v, count(v) as n from t context by k)", [3, 2]),
        ("exec v from (select * from t context by k having sum(v) > 7 limit 1)", [4]),
        # the table's columns keep their type: a symbol key stays a symbol
        ("typestr(exec s from (select s, cumsum(v) as c from table(symbol(`a`b`a) as s, 1 2 3 as v) context by s))",
         "SYMBOL VECTOR"),
        ("exec s from (select s, cumsum(v) as c from table(symbol(`a`b`a) as s, 1 2 3 as v) context by s limit -1)",
         ["a", "b"]),
    ],
)
def test_context_by_evaluates_whole_groups_then_cuts(s, script, expected):
    assert py(s.exec(script)) == expected


@pytest.mark.parametrize(
    "script, expected",
    [
        ("exec n from eval(sql(sqlColAlias(<count(*)>, `n), t, NULL, sqlCol(`k), 1))", [3, 2]),
        ("exec n from eval(sql(sqlColAlias(parseExpr(\"count(*)\"), `n), t))", [5]),
        ("exec n from eval(sql(sqlColAlias(makeCall(count, sqlCol(\"*\")), `n), t))", [5]),
        ("exec n from eval(sql(sqlColAlias(<count(*)>, `n), t, NULL, sqlCol(`k), 0))", [3, 3, 3, 2, 2]),
        ("exec k from eval(sql(sqlCol(`k), t, NULL, sqlCol(`k), 1, NULL, NULL, parseExpr(\"count(*) > 2\")))", [1]),
    ],
)
def test_count_star_through_meta_code(s, script, expected):
    assert py(s.exec(script)) == expected


@pytest.mark.parametrize(
    "script, expected",
    [
        ("exec count(*) from u where (1 < 2) or b", 3),
        ("exec count(*) from u where b or (1 < 2)", 3),
        ("exec count(*) from u where b and (1 > 2)", 0),
        ("00b or true", True),
        ("true or 00b", True),
        ("00b and false", False),
        ("false and 00b", False),
        ("00b or false", None),
        ("00b and true", None),
        ("true false 00b or 00b", [True, None, None]),
        ("00b 00b 00b and true false 00b", [None, False, None]),
        ("(true false 00b) or (00b 00b 00b)", [True, None, None]),
        ("1.0 0.0 NULL or true", [True, True, True]),
    ],
)
def test_or_and_with_null_do_not_depend_on_order(s, script, expected):
    assert py(s.exec(script)) == expected


@pytest.mark.parametrize(
    "script, expected",
    [
        ("avg(4611686018427387904 4611686018427387904)", 4.611686018427388e18),
        ("avg(9223372036854775807 9223372036854775807)", 9.223372036854776e18),
        ("avg(-9223372036854775807 -9223372036854775807 NULL)", -9.223372036854776e18),
        ("exec a from (select avg(l) as a, count(*) as n from table(9223372036854775807 9223372036854775807 1 as l, "
         "1 1 2 as g) group by g)", [9.223372036854776e18, 1.0]),
        ("exec a from (select avg(l) as a from table(9223372036854775807 9223372036854775807 as l, 1 1 as g) "
         "context by g)", [9.223372036854776e18, 9.223372036854776e18]),
    ],
)
def test_avg_of_long_does_not_wrap(s, script, expected):
    assert py(s.exec(script)) == expected


@pytest.mark.parametrize(
    "script, expected",
    [
        ("exec b from ej(table([0.0] as x, [1] as a), table([-0.0] as x, [2] as b), `x)", [2]),
        ("cumnunique([0.0, -0.0])", [1, 1]),
        ("cumnunique([NULL, 1.0, 0.0, -0.0, 1.0])", [0, 1, 2, 2, 2]),
        ("nunique([0.0, -0.0])", 1),
        ("nunique([NULL, NULL])", 0),
        ("cumnunique([NULL, NULL])", [0, 0]),
        ("exec count(*) from (select count(*) from table([0.0, -0.0, 1.0] as x) group by x)", 2),
    ],
)
def test_signed_zero_is_one_key(s, script, expected):
    assert py(s.exec(script)) == expected


def test_nan_is_null_in_keys(s):
    s.exec("w = table(0.0 0.0 as x, 1 2 as a)")
    x = np.array([np.nan, 1.0, np.nan])
    assert py(s.exec("cumnunique(x)", {"x": x})) == [0, 1, 1]
    assert py(s.exec("nunique(x)", {"x": x})) == 1


# ---------------------------------------------------------------- metamorphic


def random_table(rng, n):
    a = rng.integers(-5, 6, n).astype(np.float64)
    a[rng.random(n) < 0.15] = np.nan
    b = rng.normal(0, 3, n)
    b[rng.random(n) < 0.15] = np.nan
    return {
        "a": a, "b": b,
        "c": rng.choice(["x", "y", "z"], n).astype(object),
        "d": rng.choice([1, 0, -1], n),
    }


def random_predicate(r, depth=0):
    """A random condition and the same condition with every and/or's operands swapped."""
    leaves = [
        lambda: f"a {r.choice(['<', '<=', '>', '>=', '==', '!='])} {r.randint(-5, 5)}",
        lambda: f"b {r.choice(['<', '>'])} {r.uniform(-4, 4):.2f}",
        lambda: f"c == `{r.choice('xyz')}",
        lambda: "dd",
        lambda: "isNull(a)",
        lambda: f"a {r.choice(['<', '>'])} b",
        lambda: r.choice(["(1 < 2)", "(2 < 1)", "00b"]),
    ]
    if depth >= 2 or r.random() < 0.35:
        leaf = r.choice(leaves)()
        return leaf, leaf
    kind = r.random()
    if kind < 0.8:
        op = "and" if kind < 0.4 else "or"
        (x, xs), (y, ys) = random_predicate(r, depth + 1), random_predicate(r, depth + 1)
        return f"({x}) {op} ({y})", f"({ys}) {op} ({xs})"
    x, xs = random_predicate(r, depth + 1)
    return f"not ({x})", f"not ({xs})"


def multiset(frame):
    out = []
    for rec in frame.itertuples(index=False):
        out.append(tuple("null" if isinstance(x, float) and math.isnan(x) else x for x in rec))
    return sorted(out, key=repr)


@pytest.fixture(params=[1, 4], ids=["1 worker", "4 workers"])
def workers(request):
    """Several workers over chunks of a few rows: the parallel plans run on these small tables."""
    m.set_dynamic_config("queryWorkers", request.param)
    m.set_dynamic_config("queryChunkRows", 4)
    yield request.param
    m.set_dynamic_config("queryWorkers", os.cpu_count() or 1)
    m.set_dynamic_config("queryChunkRows", 65536)


@pytest.mark.parametrize("seed", [1, 2, 3, 4])
def test_metamorphic_partitions_counts_and_cuts(s, seed, workers):
    rng = np.random.default_rng(seed)
    r = random.Random(seed)
    cols = random_table(rng, 60)
    s.exec("mt = table(a as a, b as b, symbol(c) as c, d as d); update mt set dd = iif(d == -1, 00b, d == 1), one = 1", cols)
    whole = multiset(s.exec("select * from mt").to_pandas())
    for _ in range(120):
        p, swapped = random_predicate(r)
        parts = []
        for where in (p, f"not ({p})", f"isNull({p})"):
            parts += multiset(s.exec(f"select * from mt where {where}").to_pandas())
        assert sorted(parts, key=repr) == whole, p
        counted = py(s.exec(f"exec count(*) from mt where {p}"))
        assert counted == py(s.exec(f"exec count(*) from mt where {swapped}")), (p, swapped)
        # `one` (a column of 1) keeps a condition that is one scalar counting rows
        summed = py(s.exec(f"exec sum(iif({p}, one, 0)) from mt"))
        assert counted == (summed or 0), p
        assert py(s.exec(f"exec b from mt where {p}")) == py(s.exec(f"(select b from mt where {p}).b")), p
        n = r.choice([1, 2, 3, -1, -2])
        query = f"select a, cumsum(a) as cs, count(b) as cb, prev(b) as pb, c from mt where {p} context by c"
        full = s.exec(query).to_pandas()
        cut = s.exec(f"{query} limit {n}").to_pandas()
        # groups are contiguous, in order of first appearance
        keep = []
        for key in dict.fromkeys(full["c"]):
            at = list(np.flatnonzero(full["c"].to_numpy() == key))
            keep += at[:n] if n > 0 else at[n:]
        want = full.iloc[keep]
        assert multiset(cut) == multiset(want), (p, n)
        assert list(cut["c"]) == list(want["c"]), (p, n)
