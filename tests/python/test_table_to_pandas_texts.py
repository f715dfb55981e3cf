"""Text columns of Table.to_pandas: STRING and SYMBOL columns of short (inline) and long texts, empty texts,
nulls, non-ASCII texts and repeated values come back as pandas makes them from the same Python strs, also for
columns long enough to be filled in several slices at once (a long text at every slice's edge). Each both as read
in from pandas and as the engine makes such columns itself."""
import os

import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


FORMS = ["read in", "made by the engine"]


def in_form(table, form):
    """The table as read in, or the same rows appended to an empty table by the engine."""
    if form == "read in":
        return table
    s = m.Session()
    return s.call("call", s.exec("def (t) { u = select top 0 * from t; u.append!(t); return u }"), table)


def texts(n, seed):
    rng = np.random.default_rng(seed)
    pool = ["", "a", "XSHG", "600000.XSHG", "é", "日本語テキスト", "x" * 22, "y" * 23, "z" * 64,
            "a longer note past the inline length", "naïve café ünïcödé text beyond the inline size"]
    out = [pool[k] for k in rng.integers(0, len(pool), n)]
    for i in range(0, n, 997):
        out[i] = f"row {i} " + "w" * int(rng.integers(0, 40))
    return out


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("kind", ["STRING", "SYMBOL"])
@pytest.mark.parametrize("n", [0, 1, 7, 65_536 * 3 + 11])
def test_text_columns_come_back_as_pandas_makes_them(kind, n, form):
    values = texts(n, seed=n)
    if n > 3:
        values[3] = None  # an engine null: the empty text
    frame = pd.DataFrame({"s": pd.Series(values, dtype=object), "i": np.arange(n)})
    got = in_form(m.convert_table(frame, {"s": kind}), form).to_pandas()
    # pandas' own dtype of a column of strs, whatever its version makes it
    assert got["s"].dtype == pd.Series(["x"]).dtype
    assert got["s"].tolist() == ["" if v is None else v for v in values]
    assert got["i"].tolist() == list(range(n))


def test_symbol_and_string_columns_made_by_a_script():
    s = m.Session()
    t = s.exec('n = 200000; t = table(symbol(take(["A", "BB", "CCC", ""], n)) as sym, string(til(n)) + "-" + '
               'take(["", "long text that is not inline at all", "é"], n) as txt); t')
    got = t.to_pandas()
    n = 200000
    assert got["sym"].tolist() == [["A", "BB", "CCC", ""][i % 4] for i in range(n)]
    assert got["txt"].tolist() == [f"{i}-" + ["", "long text that is not inline at all", "é"][i % 3] for i in range(n)]


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("workers", [1, 2, 3])
@pytest.mark.parametrize("kind", ["STRING", "SYMBOL"])
def test_texts_longer_than_the_rows_sampled_for_the_buffer(kind, workers, form):
    # The output buffer is sized from every (n / 1024)-th row: here those are empty and the other rows
    # long, so most of the texts land past the first guess and go into a buffer made to measure; in "u"
    # only the second half is long, so the texts past the guess begin in a later part of the column.
    # Together the columns go one thread each; alone a column is cut into a part per worker.
    n = 1024 * 160
    columns = {
        "s": ["" if i % 160 == 0 else f"{i:>8} past the inline length, é" for i in range(n)],
        "t": ["" if i % 160 == 0 else f"é {i}" * 4 for i in range(n)],
        "u": ["" if i % 160 == 0 or i < n // 2 else f"{i:>8} {'x' * 40}" for i in range(n)],
    }
    m.set_dynamic_config("queryWorkers", workers)
    try:
        for names in (list(columns), *([name] for name in columns)):
            frame = pd.DataFrame({name: pd.Series(columns[name], dtype=object) for name in names})
            got = in_form(m.convert_table(frame, {name: kind for name in names}), form).to_pandas()
            for name in names:
                assert got[name].dtype == pd.Series(["x"]).dtype
                assert got[name].tolist() == columns[name], (names, name)
    finally:
        m.set_dynamic_config("queryWorkers", os.cpu_count() or 1)



@pytest.mark.parametrize("rows", [3, 300_000])
@pytest.mark.parametrize("kind", ["STRING", "SYMBOL"])
@pytest.mark.parametrize("form", FORMS)
def test_texts_that_are_not_utf8_come_back_as_each_alone_does(kind, form, rows):
    # Engine texts are bytes; a str column is UTF-8. Such a text comes back as its own to_python() gives it
    # (the bytes that are not UTF-8 dropped), never as bytes pandas refuses when it first reads them.
    good = ["ok", "é", "日本語テキスト", "a longer note past the inline length"]
    bad = [b"na\xc3", b"\xafve", b"\xff", b"caf\xc3\xa9 \xe6\x97", b"x" * 30 + b"\xe6"]
    values = [(good + bad)[i % 9] for i in range(rows)]
    frame = pd.DataFrame({"s": pd.Series(values, dtype=object)})
    table = in_form(m.convert_table(frame, {"s": kind}), form)
    got = table.to_pandas()["s"]
    expected = [v if isinstance(v, str) else v.decode("utf-8", "ignore") for v in values]
    assert got.tolist() == expected
    assert got.str.len().tolist() == [len(v) for v in expected]



# Rows where the writer of a text column changes its road: two parts from 32,768 rows (one pass), a part
# per worker from 131,072 (the worker pool), and where the buffer's pool stops moving a shrunk buffer
# (short texts: 98,240 rows). Each with the workers that cut the column into that many parts.
BOUNDARY_ROWS = [(32_767, 1), (32_768, 1), (32_769, 1), (65_535, 1), (65_536, 1), (70_000, 1), (98_239, 1),
                 (98_240, 1), (98_241, 1), (131_071, 3), (131_072, 3), (131_073, 4), (163_840, 8)]

# How the engine makes texts that are not UTF-8 out of texts read in: the script over t (columns s and
# cut), the column of its result, and the bytes it makes of a row's s and cut.
ENGINE_MADE = {
    "concatenation": ("return select s + '' as c from t", "c", lambda s, cut: s),
    "left": ("return select left(s, 1) as c from t", "c", lambda s, cut: s[:1]),
    "update": ("u = select * from t; update u set s = left(s, 1) where cut; return u", "s",
               lambda s, cut: s[:1] if cut else s),
    "symbol": ("return select symbol(left(s, 1)) as c from t", "c", lambda s, cut: s[:1]),
}


def texts_around_invalid_ones(n, way, many, workers):
    """Short texts to read in and whether each row is marked: marked rows hold bytes that are not UTF-8
    (concatenation) or start with a character of several bytes (the others cut them at their first
    byte). One in the middle, or every 7th row, the last and both rows at each part's edge."""
    # Mostly one byte, as the texts of a cut at one byte are; a few non-ASCII and long ones stay whole.
    rows = ["a", "7", "x", "b"][:] * (n // 4) + ["a", "7", "x"][:n % 4]
    for i in range(1, n, 50):
        rows[i] = "xé"
    for i in range(3, n, 997):
        rows[i] = "k日本, a note past the inline length"
    marked = set(range(0, n, 7)) | {n - 1} if many else {n // 2}
    if many:
        parts = max(1, min(workers, n // 16_384))
        for p in range(1, parts):
            marked |= {n * p // parts - 1, n * p // parts}
    bad = [b"\xff", b"k2\xc3", b"\xa9k2", b"\xe6\x97"] if way == "concatenation" else ["é k2", "日本"]
    for k, i in enumerate(sorted(marked)):
        rows[i] = bad[k % len(bad)]
    return rows, [i in marked for i in range(n)]


@pytest.mark.parametrize("many", [False, True], ids=["one invalid text", "many invalid texts"])
@pytest.mark.parametrize("way", list(ENGINE_MADE))
@pytest.mark.parametrize("rows,workers", BOUNDARY_ROWS)
def test_engine_made_texts_that_are_not_utf8_at_every_size(rows, workers, way, many):
    # Each text, valid or not, comes back as its own to_python() gives it (the bytes that are not UTF-8
    # dropped), at every size: never bytes pandas refuses at its first read, nor texts read from a buffer
    # the column no longer owns.
    script, column, made = ENGINE_MADE[way]
    values, cut = texts_around_invalid_ones(rows, way, many, workers)
    frame = pd.DataFrame({"s": pd.Series(values, dtype=object), "cut": np.array(cut)})
    m.set_dynamic_config("queryWorkers", workers)
    try:
        s = m.Session()
        made_table = s.call("call", s.exec(f"def (t) {{ {script} }}"), m.convert_table(frame, {"s": "STRING"}))
        got = made_table.to_pandas()[column]
    finally:
        m.set_dynamic_config("queryWorkers", os.cpu_count() or 1)
    expected = [made(v.encode() if isinstance(v, str) else v, c).decode("utf-8", "ignore") for v, c in zip(values, cut)]
    assert got.dtype == pd.Series(["x"]).dtype
    assert got.tolist() == expected
    assert got.str.len().tolist() == [len(v) for v in expected]


@pytest.mark.parametrize("script", ["return select s + '' as c from t", "return select symbol(s) as c from t"],
                         ids=["STRING", "SYMBOL"])
@pytest.mark.parametrize("rows,workers", [(32_768, 1), (131_072, 3), (300_000, 1), (300_000, 8)])
def test_texts_that_are_not_utf8_far_shorter_than_the_rows_sampled(rows, workers, script):
    # The rows sampled for the buffer's size are long and the others one byte: the buffer is shrunk to
    # far less than it was at any size, and moved by the pool.
    values = ["a"] * rows
    for i in range(0, rows, max(1, rows // 1024)):
        values[i] = "z" * 40
    for i in range(5, rows, 11):
        values[i] = [b"\xff", b"k2\xc3", "é".encode()][i % 3]
    frame = pd.DataFrame({"s": pd.Series(values, dtype=object)})
    m.set_dynamic_config("queryWorkers", workers)
    try:
        s = m.Session()
        got = s.call("call", s.exec(f"def (t) {{ {script} }}"), m.convert_table(frame, {"s": "STRING"})).to_pandas()["c"]
    finally:
        m.set_dynamic_config("queryWorkers", os.cpu_count() or 1)
    assert got.tolist() == [v if isinstance(v, str) else v.decode("utf-8", "ignore") for v in values]


@pytest.mark.parametrize("rows", [32_767, 32_768, 70_000, 98_240, 98_241, 131_072])
def test_engine_made_blobs_come_back_as_their_bytes(rows):
    # BLOB cells are bytes to pandas: a cut character stays as it is, whatever the size.
    values = ["é k2" if i % 7 == 0 else "ab" for i in range(rows)]
    s = m.Session()
    table = m.convert_table(pd.DataFrame({"s": pd.Series(values, dtype=object)}), {"s": "STRING"})
    got = s.call("call", s.exec("def (t) { return select blob(left(s, 1)) as c from t }"), table).to_pandas()["c"]
    assert got.tolist() == [v.encode()[:1] for v in values]
