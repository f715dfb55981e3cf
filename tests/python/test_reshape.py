"""pivot against pandas.pivot_table and unpivot against pandas.melt on random
long and wide tables with nulls."""
import math

import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m


@pytest.fixture(scope="module")
def s():
    m.pn_init([])
    return m.Session()


def clean(v):
    if v is None or v is pd.NA or (isinstance(v, float) and math.isnan(v)):
        return None
    return v.item() if hasattr(v, "item") else v


def close(a, b):
    if a is None or b is None:
        return a is None and b is None
    return math.isclose(a, b, rel_tol=1e-12, abs_tol=1e-300)


def long_frame(seed, n=2000):
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({
        "date": rng.integers(0, 40, n).astype(np.int64),
        "sym": rng.choice([f"s{i}" for i in range(15)], n),
        "px": rng.normal(0, 1, n) * 10.0 ** rng.integers(-5, 12, n),
    })
    frame.loc[rng.random(n) < 0.2, "px"] = np.nan
    return frame


PANDAS = {
    "sum": lambda g: g.sum() if g.notna().any() else None,
    "avg": lambda g: g.mean(),
    "count": lambda g: int(g.notna().sum()),
    "min": lambda g: g.min(),
    "max": lambda g: g.max(),
    "first": lambda g: g.dropna().iloc[0] if g.notna().any() else None,
    "last": lambda g: g.dropna().iloc[-1] if g.notna().any() else None,
    "def (x) { return med(x) }": lambda g: g.median(),
}


@pytest.mark.parametrize("func", list(PANDAS))
@pytest.mark.parametrize("seed", [1, 2])
def test_pivot_agrees_with_pivot_table(s, func, seed):
    frame = long_frame(seed)
    got = s.exec(f"pivot({func}, t.px, t.date, t.sym)", {"t": frame})
    values = got.to_numpy()
    rows = sorted(frame.date.unique())
    cols = sorted(frame.sym.unique())
    assert values.shape == (len(rows), len(cols))
    want = frame.groupby(["date", "sym"], sort=True)["px"].apply(PANDAS[func])
    for i, r in enumerate(rows):
        for j, c in enumerate(cols):
            expected = clean(want.get((r, c))) if (r, c) in want.index else None
            if func == "count" and expected is None:
                expected = 0
            assert close(clean(values[i, j]), expected), (func, r, c)


def test_pivot_labels_types_and_errors(s):
    got = s.exec("pivot(last, 1 2 3 4, `b`a`b`a, 2024.01.02 2024.01.01 2024.01.02 2024.01.03)")
    assert str(got).splitlines()[0].split() == ["2024.01.01", "2024.01.02", "2024.01.03"]
    assert s.exec("typestr(pivot(last, 1 2 3 4, `b`a`b`a, 1 1 2 2))") == "INT MATRIX"
    assert s.exec("pivot(wavg, [1.0 2 3 4, 1 1 2 2], `b`a`b`a, 2 1 2 3)").to_numpy()[1, 1] == pytest.approx(7 / 3)
    for script, message in [
        ("pivot(1, 1 2, 1 2, 1 2)", "func must be a function"),
        ("pivot(sum, 1 2, 1 2, 1 2 3)", "same length"),
        ("pivot(sum, 1 2 3, 1 2, 1 2)", "length of rowAlignCol"),
        ("pivot(def(x){return x}, 1 2, 1 1, 2 2)", "scalar"),
    ]:
        with pytest.raises(Exception, match=message):
            s.exec(script)


@pytest.mark.parametrize("seed", [3, 4])
def test_unpivot_agrees_with_melt(s, seed):
    rng = np.random.default_rng(seed)
    n = 300
    frame = pd.DataFrame({
        "id": np.arange(n, dtype=np.int64),
        "sym": rng.choice(["a", "b", "c"], n),
        "open": rng.normal(100, 5, n),
        "close": rng.normal(100, 5, n),
        "volume": rng.integers(0, 10**6, n).astype(np.int64),
    })
    frame.loc[rng.random(n) < 0.1, "open"] = np.nan
    got = s.exec("unpivot(t, `id`sym, `open`close`volume)", {"t": frame}).to_pandas()
    assert list(got.columns) == ["id", "sym", "valueType", "value"]
    want = frame.melt(id_vars=["id", "sym"], value_vars=["open", "close", "volume"], var_name="valueType")
    order = {"open": 0, "close": 1, "volume": 2}
    want = want.assign(o=want.valueType.map(order)).sort_values(["id", "o"], kind="stable").reset_index(drop=True)
    assert got.id.tolist() == want.id.tolist()
    assert got.sym.tolist() == want.sym.tolist()
    assert [str(v) for v in got.valueType] == want.valueType.tolist()
    assert all(close(clean(a), clean(b)) for a, b in zip(got.value, want.value.astype(float)))


@pytest.mark.parametrize(
    "script, message",
    [
        ("unpivot(1, `a, `b)", "obj must be a table"),
        ("unpivot(table(1 as a, `x as b), `a, `nope)", "nope"),
        ("unpivot(table(1 as a, `x as b, 1 as c), `a, `b`c)", "one type"),
    ],
)
def test_unpivot_errors(s, script, message):
    with pytest.raises(Exception, match=message):
        s.exec(script)


def panel_frame(seed, n=500):
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({
        "date": rng.integers(0, 30, n).astype(np.int64),
        "sym": rng.choice([f"s{i}" for i in range(12)], n),
        "px": rng.normal(0, 1, n) * 10.0 ** rng.integers(-5, 12, n),
        "vol": rng.integers(0, 10**6, n).astype(np.int64),
    })
    frame.loc[rng.random(n) < 0.2, "px"] = np.nan
    return frame


@pytest.mark.parametrize("seed", [5, 6])
def test_panel_agrees_with_pivot_table_last(s, seed):
    frame = panel_frame(seed)
    got = s.exec("panel(t.date, t.sym, [t.px, t.vol])", {"t": frame})
    for k, metric in enumerate(["px", "vol"]):
        want = frame.pivot_table(index="date", columns="sym", values=metric, aggfunc="last")
        values = np.asarray(got[k].to_numpy(), dtype=float)
        np.testing.assert_array_equal(values, want.to_numpy(dtype=float))
    assert s.exec("rowNames(panel(t.date, t.sym, t.px))", {"t": frame}).to_list() == sorted(frame.date.unique())


def test_panel_with_given_labels(s):
    frame = panel_frame(7)
    rows = np.array([29, 3, 100, 0], dtype=np.int64)
    cols = np.array(["s3", "nope", "s0"], dtype=object)
    got = s.exec("panel(t.date, t.sym, t.px, r, c)", {"t": frame, "r": rows, "c": cols})
    want = frame.pivot_table(index="date", columns="sym", values="px", aggfunc="last").reindex(index=rows, columns=cols)
    np.testing.assert_array_equal(np.asarray(got.to_numpy(), dtype=float), want.to_numpy(dtype=float))


@pytest.mark.parametrize("window, grouped", [(3, False), (1, False), (4, True)])
def test_rolling_panel_agrees_with_pandas_windows(s, window, grouped):
    rng = np.random.default_rng(8)
    n = 40
    frame = pd.DataFrame({"sym": rng.choice(["a", "b", "c"], n), "px": rng.normal(0, 1, n),
                          "i": np.arange(n, dtype=np.int64)})
    script = f"rollingPanel(t, {window}" + (", `sym)" if grouped else ")")
    got = s.exec(script, {"t": frame})
    want = []
    for i in range(n):
        part = frame.iloc[: i + 1]
        if grouped:
            part = part[part.sym == frame.sym[i]]
        if len(part) >= window:
            want.append(part.tail(window).i.tolist())
    assert [g.to_pandas().i.tolist() for g in got] == want


def test_ungroup_agrees_with_explode(s):
    got = s.exec("ungroup(table(`a`b`c as sym, arrayVector(2 2 5, [1, 2, 3, 4, 5]) as x, "
                 "arrayVector(2 2 5, [10.0, 20.0, 30.0, 40.0, 50.0]) as y, 7 8 9 as z))").to_pandas()
    frame = pd.DataFrame({"sym": ["a", "b", "c"], "x": [[1, 2], [], [3, 4, 5]],
                          "y": [[10.0, 20.0], [], [30.0, 40.0, 50.0]], "z": [7, 8, 9]})
    want = frame.explode(["x", "y"]).reset_index(drop=True)
    assert got.sym.tolist() == want.sym.tolist()
    assert [clean(v) for v in got.x] == [clean(v) for v in want.x]
    assert [clean(v) for v in got.y] == [clean(v) for v in want.y]
    assert got.z.tolist() == want.z.tolist()


def test_flip(s):
    x = np.arange(6, dtype=np.int64).reshape(2, 3)
    np.testing.assert_array_equal(s.exec("flip(x)", {"x": x}).to_numpy(), x.T)
    assert s.exec("rowNames(flip(panel(1 1 2, `a`b`a, 1.0 2 3)))").to_list() == ["a", "b"]
    assert [v.to_list() for v in s.exec("flip([1 2 3, 4 5 6])")] == [[1, 4], [2, 5], [3, 6]]
    assert s.exec("flip(table(1 2 as a, 3 4 as b))[`b]").to_list() == [3, 4]
    assert s.exec("flip(dict(`a`b, [1 2, 3 4]))").to_pandas().b.tolist() == [3, 4]


@pytest.mark.parametrize("script, message", [
    ("panel(1 2, 1, 1 2)", "row and col must be vectors"),
    ("panel(1 2, 1 2 3, 1 2)", "row and col must have the same length"),
    ("panel(1 2, 1 2, 1 2 3)", "metrics must be"),
    ("rollingPanel(1 2, 2)", "X must be a table"),
    ("rollingPanel(table(1 as a), 0)", "window"),
    ("rollingPanel(table(1 as a), 2, `b)", 'groupingCol: the column "b" does not exist'),
    ("ungroup(1 2)", "X must be a table"),
    ("ungroup(table(arrayVector(1 2, 1 2) as a, arrayVector(2 2, 1 2) as b))", "The arrays of row 0"),
    ("flip(1)", "X must be"),
    ("flip([1 2, 3])", "X as a tuple must hold vectors of one length"),
])
def test_panel_ungroup_flip_errors(s, script, message):
    with pytest.raises(Exception, match=message):
        s.exec(script)
