"""Table.to_pandas of whole tables: numeric, temporal, boolean and text columns side by side, with nulls, long
enough to be converted together on the worker pool, with one worker or several, come back as pandas makes them
from the same Python values; the frame holds its own copy of the data."""
import os

import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


@pytest.fixture(params=[1, 3], ids=["one worker", "three workers"])
def workers(request):
    m.set_dynamic_config("queryWorkers", request.param)
    yield request.param
    m.set_dynamic_config("queryWorkers", os.cpu_count() or 1)


TEXTS = ["", "a", "XSHG", "é", "日本語テキスト", "y" * 23, "z" * 24, "a longer note past the inline length",
         "naïve café ünïcödé text beyond the inline size", "v" * 5000, "w" * 20000]


def source(n, seed):
    """A frame of every column kind, each with nulls where it has a null form, and the frame to_pandas gives."""
    rng = np.random.default_rng(seed)
    null = rng.random(n) < 0.1
    ints = rng.integers(-10**12, 10**12, n)
    texts = np.array(TEXTS, dtype=object)[rng.integers(0, len(TEXTS), n)]
    texts_with_nulls = np.where(null, None, texts)
    stamps = np.datetime64("2024-01-02", "ns") + rng.integers(0, 10**15, n).astype("timedelta64[ns]")
    src = pd.DataFrame({
        "i64": ints,
        "i64n": pd.array(np.where(null, None, ints), dtype="Int64"),
        "i32": rng.integers(-1000, 1000, n).astype(np.int32),
        "f64": rng.random(n),
        "f64n": np.where(null, np.nan, rng.random(n)),
        "f32": rng.random(n).astype(np.float32),
        "ts": stamps,
        "tsn": np.where(null, np.datetime64("NaT"), stamps).astype("datetime64[ns]"),
        "flag": rng.random(n) < 0.5,
        "s": pd.Series(texts_with_nulls, dtype=object),
        "sym": pd.Series(texts_with_nulls, dtype=object),
        "s2": pd.Series(texts, dtype=object),
        "blank": pd.Series([""] * n, dtype=object),
    })
    expected = src.copy()
    # an integer column with a null comes back as float64 with NaN
    expected["i64n"] = np.where(null, np.nan, ints.astype(np.float64)) if null.any() else ints
    for name in ("s", "sym", "s2", "blank"):
        expected[name] = pd.Series(["" if v is None else v for v in src[name]], dtype=object).astype(pd.Series(["x"]).dtype)
    return src, expected


@pytest.mark.parametrize("n", [0, 1, 1000, 3 * 65_536 + 17])
def test_every_column_kind_comes_back_as_pandas_makes_it(workers, n):
    src, expected = source(n, seed=n)
    got = m.convert_table(src, {"s": "STRING", "sym": "SYMBOL", "s2": "STRING", "blank": "STRING"}).to_pandas()
    assert list(got.columns) == list(expected.columns)
    for name in expected.columns:
        assert got[name].dtype == expected[name].dtype, name
    pd.testing.assert_frame_equal(got, expected)


@pytest.mark.skipif(int(pd.__version__.split(".")[0]) < 3, reason="pandas before 3 may share NumPy data")
def test_the_frame_owns_its_data():
    s = m.Session()
    table = s.exec("n = 300000; t = table(long(til(n)) as id, double(til(n)) / 2 as px, "
                   "take([\"a\", \"long text that is not inline at all\"], n) as txt); t")
    first = table.to_pandas()
    again = table.to_pandas()
    for name in ("id", "px"):
        assert not np.shares_memory(first[name].to_numpy(), again[name].to_numpy()), name
    s.exec("update t set id = id * 10, px = px + 1")
    assert first["id"].tolist()[:3] == [0, 1, 2]
    assert first["px"].tolist()[:3] == [0.0, 0.5, 1.0]
    assert s.exec("t").to_pandas()["id"].tolist()[:3] == [0, 10, 20]


@pytest.mark.parametrize("at", [5, 150_000, 3 * 65_536 + 16], ids=["first rows", "middle", "last row"])
def test_a_text_far_longer_than_the_others(workers, at):
    # One long text among short ones, wherever it falls, and texts past it.
    n = 3 * 65_536 + 17
    values = [f"r{i}" for i in range(n)]
    values[at] = "é" * 3_000_000
    got = m.convert_table(pd.DataFrame({"s": pd.Series(values, dtype=object)}), {"s": "STRING"}).to_pandas()
    assert got["s"].dtype == pd.Series(["x"]).dtype
    assert got["s"].tolist() == values


@pytest.mark.parametrize("rows", [3, 200_000])
def test_symbol_rows_of_a_larger_symbol_base(workers, rows):
    # Fewer rows than distinct symbols: each row looks its text up.
    s = m.Session()
    got = s.exec(f'base = symbol(string(til(300000)) + take(["", "-a text past the inline length"], 300000)); '
                 f'table(base[(til({rows}) * 7919) % 300000] as sym)').to_pandas()
    tail = ["", "-a text past the inline length"]
    assert got["sym"].dtype == pd.Series(["x"]).dtype
    assert got["sym"].tolist() == [f"{k}{tail[k % 2]}" for k in ((i * 7919) % 300000 for i in range(rows))]
