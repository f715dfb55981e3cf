"""Iterations with a state, neighbouring states, conditional filters and
groups whose members move, against plain Python loops and pandas on random
data with nulls (fixed seeds)."""
import math

import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m


@pytest.fixture(scope="module")
def s():
    m.pn_init([])
    return m.Session()


def values(v):
    return [None if x is None or (isinstance(x, float) and math.isnan(x)) else x for x in v.to_list()]


def literal(a):
    return "[" + ", ".join("NULL" if v is None or (isinstance(v, float) and math.isnan(v)) else repr(float(v))
                           for v in a) + "]"


def close(got, want):
    assert len(got) == len(want)
    for g, e in zip(got, want):
        assert (g is None) == (e is None), (got, want)
        if g is not None:
            assert g == pytest.approx(e, rel=1e-12)


def random_values(seed, n=60, null_share=0.15, scale=1e6):
    rng = np.random.default_rng(seed)
    x = rng.normal(0, scale, n)
    x[rng.random(n) < null_share] = np.nan
    return x


@pytest.mark.parametrize("init, coeffs", [([0.0], [0.5]), ([1.0, -2.0], [0.3, -0.2]), ([5.0, 0.0, 1.0], [0.1, 0.2, 0.3])])
def test_iterate_against_recursion(s, init, coeffs):
    x = random_values(len(coeffs))
    got = values(s.exec(f"iterate({literal(init)}, {literal(coeffs)}, {literal(x)})"))
    hist = list(init)
    want = []
    for v in x:
        if math.isnan(v):
            want.append(None)
            hist.append(None)
            continue
        y = v + sum(c * (hist[-1 - j] or 0.0) for j, c in enumerate(coeffs))
        want.append(y)
        hist.append(y)
    close(got, want)


def test_conditional_iterate_against_loop(s):
    rng = np.random.default_rng(3)
    cond = rng.random(50) < 0.4
    tv = rng.normal(100, 10, 50)
    got = values(s.exec(f"conditionalIterate({'[' + ', '.join('true' if c else 'false' for c in cond) + ']'}, "
                        f"{literal(tv)}, mavg{{, 3, 1}})"))
    want = []
    for i, c in enumerate(cond):
        if c:
            want.append(tv[i])
        elif i == 0:
            want.append(None)
        else:
            last = [v for v in want[max(0, i - 3):i] if v is not None]
            want.append(sum(last) / len(last) if last else None)
    close(got, want)


@pytest.mark.parametrize("window", [1, 3])
def test_state_and_generic_iterations_against_loops(s, window):
    x = random_values(4, null_share=0.0, scale=10)
    init = random_values(5, null_share=0.0, scale=10)
    got = values(s.exec(f"stateIterate({literal(x)}, {literal(init)}, {window}, avg, 0.25 0.75)"))
    want = []
    for i in range(len(x)):
        want.append(init[i] if i < window else 0.25 * x[i] + 0.75 * np.mean(want[i - window:i]))
    close(got, want)

    got = values(s.exec(f"genericStateIterate({literal(x)}, {literal(init)}, {window}, "
                        "def(h, v) { return max(h) - v })"))
    want = []
    for i in range(len(x)):
        want.append(init[i] if i < window else max(want[i - window:i]) - x[i])
    close(got, want)


def test_generic_time_state_iterate_against_loop(s):
    rng = np.random.default_rng(6)
    t = np.cumsum(rng.integers(1, 5, 40))
    x = rng.normal(0, 1, 40)
    got = values(s.exec(f"genericTStateIterate({'[' + ', '.join(map(str, t)) + ']'}, {literal(x)}, 1.0, 6, "
                        "def(h, v) { return avg(h) + v })"))
    want = []
    for i in range(len(t)):
        prior = [want[j] for j in range(i) if t[j] > t[i] - 6]
        want.append(1.0 if not prior else float(np.mean(prior)) + x[i])
    close(got, want)


def test_prev_and_next_state_against_pandas(s):
    rng = np.random.default_rng(7)
    x = pd.Series(rng.integers(0, 3, 80).astype(float))
    x[rng.random(80) < 0.1] = np.nan
    present = x.dropna()
    run = (present != present.shift()).cumsum()
    firsts = present.groupby(run).first()
    prev = run.map(firsts.shift(1))
    nxt = run.map(firsts.shift(-1))
    for name, want in (("prevState", prev), ("nextState", nxt)):
        full = want.reindex(x.index)
        assert values(s.exec(f"{name}({literal(x)})")) == [None if math.isnan(v) else v for v in full]


def test_conditional_filter_against_pandas(s):
    rng = np.random.default_rng(8)
    x = rng.integers(0, 6, 50)
    cond = rng.choice(["a", "b", "c"], 50)
    allowed = {"a": [0, 1, 2], "b": [5]}
    got = values(s.exec(f"conditionalFilter({' '.join(map(str, x))}, symbol({'[' + ', '.join(repr(str(c)) for c in cond) + ']'}), "
                        "dict(`a`b, (0 1 2, [5])))"))
    df = pd.DataFrame({"x": x, "c": cond})
    keep = df.apply(lambda r: r.x in allowed.get(r.c, []), axis=1)
    assert got == [int(v) if k else None for v, k in zip(x, keep)]


def test_dynamic_groups_against_running_counts(s):
    rng = np.random.default_rng(9)
    n, k = 60, 4
    member = rng.integers(0, k, n)
    prev = [None if rng.random() < 0.4 else int(rng.integers(0, k)) for _ in range(n)]
    value = rng.normal(0, 1e3, n)
    prev_value = [None if p is None else float(v) for p, v in zip(prev, rng.normal(0, 1e3, n))]
    members = "[" + ", ".join(map(str, member)) + "]"
    prevs = "[" + ", ".join("NULL" if p is None else str(p) for p in prev) + "]"
    counts = s.exec(f"dynamicGroupCumcount({members}, {prevs}, {k})").to_list()
    sums = s.exec(f"dynamicGroupCumsum({literal(value)}, {literal([np.nan if v is None else v for v in prev_value])}, "
                  f"{members}, {prevs}, {k})").to_list()
    c = [0] * k
    t = [0.0] * k
    for i in range(n):
        if prev[i] is not None:
            c[prev[i]] -= 1
            t[prev[i]] -= prev_value[i]
        c[member[i]] += 1
        t[member[i]] += value[i]
        for g in range(k):
            assert counts[g].to_list()[i] == c[g]
            assert sums[g].to_list()[i] == pytest.approx(t[g], abs=1e-6)
