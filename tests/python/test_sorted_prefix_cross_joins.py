"""sej is the equi join sorted by its keys (pandas merge, then a stable sort);
pj joins each left row to the right row whose text key is the longest prefix
of its own (checked against a plain Python search); cross applies a function
to every pair (numpy.outer). The joins work in query 'from' clauses too."""
import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m


@pytest.fixture(scope="module")
def s():
    m.pn_init([])
    return m.Session()


def sides(seed, n=150):
    rng = np.random.default_rng(seed)
    left = pd.DataFrame({
        "k": rng.integers(-4, 5, n).astype(np.int64),
        "sym": rng.choice(["a", "b", "c"], n),
        "x": rng.normal(0, 1e12, n),
    })
    right = pd.DataFrame({
        "k": rng.integers(-6, 3, n // 2).astype(np.int64),
        "sym": rng.choice(["a", "b", "d"], n // 2),
        "y": rng.normal(0, 1, n // 2),
    })
    left.loc[rng.random(n) < 0.1, "x"] = np.nan
    right.loc[rng.random(n // 2) < 0.1, "y"] = np.nan
    return left, right


@pytest.mark.parametrize("seed", range(3))
@pytest.mark.parametrize("keys", [["k"], ["sym", "k"]])
def test_sorted_equi_join_is_a_sorted_merge(s, seed, keys):
    left, right = sides(seed)
    got = s.exec(f"sej(l, r, {'`' + '`'.join(keys)})", {"l": left, "r": right}).to_pandas()
    want = (left.reset_index().merge(right, on=keys, how="inner", sort=False)
            .sort_values(["index"], kind="stable")            # the equi join's order: left rows in turn
            .sort_values(keys, kind="stable").drop(columns="index").reset_index(drop=True))
    assert list(got.columns) == ["k", "sym", "x"] + (["right_sym"] if keys == ["k"] else []) + ["y"]
    assert len(got) == len(want)
    for c in keys:
        assert got[c].tolist() == want[c].tolist()
    np.testing.assert_array_equal(got["x"].to_numpy(float), want["x"].to_numpy(float))
    np.testing.assert_array_equal(got["y"].to_numpy(float), want["y"].to_numpy(float))
    # the same in a query's from clause
    rows = s.exec(f"exec count(*) from sej(l, r, {'`' + '`'.join(keys)}) where y > 0", {"l": left, "r": right})
    assert rows == int((want["y"] > 0).sum())


def test_sorted_equi_join_with_differently_named_keys(s):
    got = s.exec("sej(table(3 1 2 1 as a, `x`y`z`w as v), table(1 2 3 as b, 10 20 30 as w), `a, `b)").to_pandas()
    assert got["a"].tolist() == [1, 1, 2, 3]
    assert got["v"].tolist() == ["y", "w", "z", "x"]
    assert got["w"].tolist() == [10, 10, 20, 30]


def longest_prefix(text, group):
    best = None
    for j, p in group:
        if p and text.startswith(p) and (best is None or len(p) > len(group[best][1])):
            best = group.index((j, p))
    return None if best is None else group[best][0]


@pytest.mark.parametrize("seed", range(3))
def test_prefix_join_takes_the_longest_prefix(s, seed):
    rng = np.random.default_rng(seed)
    codes = ["".join(rng.choice(list("123"), rng.integers(1, 6))) for _ in range(200)]
    prefixes = list(dict.fromkeys("".join(rng.choice(list("123"), rng.integers(1, 4))) for _ in range(30)))
    region = rng.integers(0, 3, 200)
    pregion = rng.integers(0, 3, len(prefixes))
    left = pd.DataFrame({"region": region, "code": codes})
    right = pd.DataFrame({"region": pregion, "code": prefixes, "name": [f"p{i}" for i in range(len(prefixes))]})
    got = s.exec("pj(l, r, `region`code)", {"l": left, "r": right}).to_pandas()
    assert got["code"].tolist() == codes
    for i in range(200):
        group = [(j, p) for j, p in enumerate(prefixes) if pregion[j] == region[i]]
        j = longest_prefix(codes[i], group)
        assert (got["name"][i] or None) == (None if j is None else f"p{j}"), (codes[i], group)


@pytest.mark.parametrize("script, want", [
    # nulls never match; a longer prefix wins over a shorter one
    ("exec area from pj(table([\"4411\", \"\", \"7\"] as code), table(`44`4411 as code, `a`b as area), `code)",
     ["b", "", ""]),
    ("exec count(*) from pj(table(`ab`cd as c), table(`a`c as c, 1 2 as n), `c) where n == 2", 1),
])
def test_prefix_join_cases(s, script, want):
    got = s.exec(script)
    assert (got.to_list() if isinstance(want, list) else got) == want


@pytest.mark.parametrize("script, message", [
    ("pj(table(1 2 as a), table(1 2 as a), `a)", "the last matching column must be text on both sides"),
    ("sej(table(1 2 as a), 1 2, `a)", "The argument must be a table"),
    ("sej(table(1 2 as a), table(1 2 as b), `a)", "the table has no column a"),
])
def test_join_errors(s, script, message):
    with pytest.raises(Exception, match=message):
        s.exec(script)


def test_cross_applies_to_every_pair_like_numpy_outer(s):
    rng = np.random.default_rng(4)
    x, y = rng.normal(size=7), rng.normal(size=5)
    x[2] = np.nan
    got = s.exec("cross(mul, x, y)", {"x": x, "y": y})
    want = np.multiply.outer(x, y)
    assert s.exec("shape(cross(mul, x, y))", {"x": x, "y": y}).to_list() == [7, 5]
    np.testing.assert_allclose(np.array(got.to_numpy(), dtype=float), want, rtol=1e-15, equal_nan=True)
    assert s.exec("cross(add, 1 2, 10 20 30)").to_numpy().tolist() == [[11, 21, 31], [12, 22, 32]]
    # one vector pairs with itself; pcross gives what cross gives
    assert s.exec("eqObj(cross(sub, 1 2 3), cross(sub, 1 2 3, 1 2 3))")
    assert s.exec("eqObj(pcross(pow, 1 2, 3 4), cross(pow, 1 2, 3 4))")
    # a script function; results that are not scalars make a tuple of rows
    assert s.exec("def f(a, b) { return a * 10 + b }; cross(f, 1 2, 3 4 5)").to_numpy().tolist() == [[13, 14, 15], [23, 24, 25]]
    rows = s.exec("cross(def(a, b) { return [a, b] }, 1 2, `x`y)")
    assert s.exec("typestr(cross(def(a, b) { return [a, b] }, 1 2, `x`y))") == "ANY VECTOR"
    assert len(rows) == 2


@pytest.mark.parametrize("script, message", [
    ("cross(1, 1 2)", "The first argument must be a function"),
    ("cross(add, matrix(1 2, 3 4), 1)", "X must be a scalar or a vector"),
])
def test_cross_errors(s, script, message):
    with pytest.raises(Exception, match=message):
        s.exec(script)
