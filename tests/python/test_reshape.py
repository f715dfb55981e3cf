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
