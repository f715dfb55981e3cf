"""Text columns read in from pandas keep their texts packed: they go back to pandas without a copy, and the
engine makes its own strings of them only when an operation needs them. Whatever the form, every answer is the
one the engine gives for the same texts made by itself, and frames already handed out never change."""
import gc
import threading
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


POOL = ["", "a", "XSHG", "600000.XSHG", "é", "日本語テキスト", "x" * 22, "y" * 23, "z" * 64,
        "a longer note past the inline length", "naïve café text beyond the inline size"]


def texts(n, seed, nulls=True):
    rng = np.random.default_rng(seed)
    out = [POOL[k] for k in rng.integers(0, len(POOL), n)]
    if nulls:
        for i in rng.integers(0, max(n, 1), n // 10):
            out[i] = None
    return out


def sources(values):
    """The same texts as pandas holds them: an object column, Arrow-backed strings, and Arrow-backed strings in
    two chunks, the second starting inside its buffers (a slice)."""
    arrow = pd.StringDtype("pyarrow")
    half = len(values) // 2
    second = pd.Series(["pad"] + values[half:], dtype=arrow).iloc[1:]
    return {
        "object": pd.Series(values, dtype=object),
        "arrow": pd.Series(values, dtype=arrow),
        "chunked": pd.concat([pd.Series(values[:half], dtype=arrow), second], ignore_index=True),
    }


@pytest.fixture(scope="module")
def session():
    s = m.Session()
    # The same table with every column made by the engine: appended to an empty table of its own.
    s.exec("def cellsOf(t) { u = select top 0 * from t; u.append!(t); return u }")
    return s


QUERIES = {
    "where": "select * from t where s like '%a%' or i % 7 == 0",
    "order by": "select i, s from t order by s, i",
    "group by": "select count(*) as c, max(i) as top from t group by s order by s",
    "distinct": "select distinct s from t order by s",
    "functions": "select i, upper(s) as u, strlen(s) as n, s + '#' as cat from t",
    "null tests": "select i, isNull(s) as none, s == 'a' as isA from t",
    "slice": "select top 40 * from t where i >= 5",
    "join": "select i, s, w from ej(t, k, `s) order by i",
    "left join": "select i, s, w from lj(t, k, `s) order by i",
}


@pytest.mark.parametrize("query", list(QUERIES))
@pytest.mark.parametrize("source", ["object", "arrow", "chunked"])
def test_queries_answer_alike_for_read_in_and_engine_made_texts(session, source, query):
    values = texts(300, seed=len(query))
    frame = pd.DataFrame({"i": np.arange(300), "s": sources(values)[source]})
    read_in = m.convert_table(frame, {"s": "STRING"})
    keys = m.convert_table(pd.DataFrame({"s": pd.Series(["a", "XSHG", "é", "z" * 64], dtype=object),
                                         "w": [1, 2, 3, 4]}), {"s": "STRING"})
    answers = []
    for t in (read_in, session.call("cellsOf", read_in)):
        fn = session.exec(f"def (t, k) {{ return {QUERIES[query]} }}")
        answers.append(session.call("call", fn, t, keys).to_pandas())
    pd.testing.assert_frame_equal(answers[0], answers[1])
    # and the texts themselves, against pandas
    assert read_in.to_pandas()["s"].tolist() == ["" if v is None else v for v in values]


def test_frames_handed_out_never_change(session):
    values = texts(1000, seed=3)
    t = m.convert_table(pd.DataFrame({"i": np.arange(1000), "s": pd.Series(values, dtype=object)}), {"s": "STRING"})
    before = t.to_pandas()
    expected = ["" if v is None else v for v in values]
    session.exec("def change(mutable t) { update t set s = 'changed' where i < 3; t.append!(table(1000 as i, 'new' as s)) }")
    session.call("change", t)
    after = t.to_pandas()
    assert after["s"].tolist() == ["changed"] * 3 + expected[3:] + ["new"]
    assert before["s"].tolist() == expected
    # A frame outlives the table it came from.
    del t
    gc.collect()
    assert before["s"].tolist() == expected
    assert before["s"].str.len().sum() == sum(len(v) for v in expected)


def test_column_set_from_python_replaces_the_texts():
    t = m.convert_table(pd.DataFrame({"s": pd.Series(["a", "b", "c"], dtype=object)}), {"s": "STRING"})
    first = t.to_pandas()
    t["s"] = m.convert_vector(["x", "", "a text longer than the inline size"], 0, "STRING")
    assert t.to_pandas()["s"].tolist() == ["x", "", "a text longer than the inline size"]
    assert first["s"].tolist() == ["a", "b", "c"]


def test_threads_reading_a_read_in_column_first_all_agree():
    # Several queries at once are the first to need the engine's strings of one column.
    values = [f"{i % 997} " + "w" * (i % 40) for i in range(200_000)]
    frame = pd.DataFrame({"s": pd.Series(values, dtype=object), "x": np.arange(200_000, dtype=np.int64)})
    expected = frame.groupby("s", sort=True)["x"].sum()
    for _ in range(5):
        t = m.convert_table(frame, {"s": "STRING"})
        barrier = threading.Barrier(8)

        def run(_):
            s = m.Session()
            fn = s.exec("def (t) { return select sum(x) as x from t group by s order by s }")
            barrier.wait()
            return s.call("call", fn, t).to_pandas()

        with ThreadPoolExecutor(8) as pool:
            results = list(pool.map(run, range(8)))
        for r in results:
            assert r["s"].tolist() == expected.index.tolist()
            assert r["x"].tolist() == expected.tolist()
