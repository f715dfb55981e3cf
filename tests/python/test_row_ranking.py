"""Row-wise ranks, shifts, picks and similarities against pandas and NumPy on
random matrices with nulls and ties."""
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


def random_frame(seed, rows=40, cols=6):
    rng = np.random.default_rng(seed)
    a = rng.integers(-3, 4, (rows, cols)).astype(float) * 1e9  # ties and large magnitudes
    a[rng.random((rows, cols)) < 0.2] = np.nan
    return pd.DataFrame(a, columns=[f"c{j}" for j in range(cols)])


def table_script(df):
    cols = ", ".join(
        "[" + ", ".join("NULL" if math.isnan(v) else repr(v) for v in df[c]) + f"] as {c}" for c in df.columns)
    return f"table({cols})"


@pytest.mark.parametrize(
    "call, method, ascending, pct",
    [
        ("rowRank(T)", "min", True, False),
        ("rowRank(T, false)", "min", False, False),
        ("rowRank(T, true, 'max')", "max", True, False),
        ("rowRank(T, false, 'average')", "average", False, False),
        ("rowRank(T, true, 'first')", "first", True, False),
        ("rowRank(T, true, 'min', true)", "min", True, True),
        ("rowDenseRank(T)", "dense", True, False),
        ("rowDenseRank(T, false, true)", "dense", False, True),
    ],
)
@pytest.mark.parametrize("seed", [1, 2])
def test_row_ranks_against_pandas(s, call, method, ascending, pct, seed):
    df = random_frame(seed)
    s.exec(f"T = {table_script(df)}")
    want = df.rank(axis=1, method=method, ascending=ascending, pct=pct)
    if not pct:
        want = want - 1
    for c in df.columns:
        got = [None if g is None else float(g) for g in values(s.exec(f"({call}).{c}"))]
        assert got == [None if math.isnan(v) else float(v) for v in want[c]]


@pytest.mark.parametrize("steps", [1, -1, 2, -7, 0])
def test_row_move_against_pandas_shift(s, steps):
    df = random_frame(3)
    s.exec(f"T = {table_script(df)}")
    want = df.shift(steps, axis=1)
    for c in df.columns:
        assert values(s.exec(f"rowMove(T, {steps}).{c}")) == [None if math.isnan(v) else v for v in want[c]]


def test_row_at_and_last_extremes_against_numpy(s):
    df = random_frame(4)
    a = df.to_numpy()
    s.exec(f"T = {table_script(df)}")
    rng = np.random.default_rng(4)
    pick = rng.integers(-1, a.shape[1] + 1, a.shape[0])
    got = values(s.exec("rowAt(T, [" + ", ".join(map(str, pick)) + "])"))
    want = [None if not 0 <= j < a.shape[1] or math.isnan(a[i, j]) else a[i, j] for i, j in enumerate(pick)]
    assert got == want

    def last_of(row, best):
        idx = [j for j, v in enumerate(row) if not math.isnan(v)]
        if not idx:
            return None
        b = best(row[j] for j in idx)
        return max(j for j in idx if row[j] == b)

    assert values(s.exec("rowImaxLast(T)")) == [last_of(r, max) for r in a]
    assert values(s.exec("rowIminLast(T)")) == [last_of(r, min) for r in a]


def test_row_tanimoto_against_numpy(s):
    x, y = random_frame(5) / 1e9, random_frame(6) / 1e9
    s.exec(f"X = {table_script(x)}; Y = {table_script(y)}")
    got = values(s.exec("rowTanimoto(X, Y)"))
    for i, g in enumerate(got):
        ok = ~np.isnan(x.iloc[i].to_numpy()) & ~np.isnan(y.iloc[i].to_numpy())
        p, q = x.iloc[i].to_numpy()[ok], y.iloc[i].to_numpy()[ok]
        d = p @ p + q @ q - p @ q
        assert g == (None if not ok.any() or d == 0 else pytest.approx(p @ q / d))
