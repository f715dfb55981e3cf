"""loadText / saveText / extractTextSchema against pandas and the csv module:
CSVs written by pandas and csv load with the same values and types (nulls,
quoting, line ends, files large enough to be parsed in chunks), and what
saveText writes reads back in pandas unchanged."""
import csv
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
    if v is None or v is pd.NaT or v is pd.NA or (isinstance(v, float) and math.isnan(v)) or v == "":
        return None
    if isinstance(v, (pd.Timestamp, np.datetime64)):
        return pd.Timestamp(v).value
    return v.item() if hasattr(v, "item") else v


def column(frame, name):
    return [clean(v) for v in frame[name].tolist()]


def random_frame(seed, n):
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({
        "id": rng.integers(-2**31 + 1, 2**31 - 1, n),
        "big": rng.integers(-2**62, 2**62, n),
        "px": rng.normal(0, 1, n) * 10.0 ** rng.integers(-300, 300, n),
        "sym": rng.choice(["AAPL", "MSFT", "a,b", 'q"x', "new\nline"], n),
        "note": [f"n{i}" for i in rng.integers(0, 10**9, n)],
        "day": pd.to_datetime(rng.integers(-20000, 40000, n), unit="D"),
        "ts": pd.to_datetime(rng.integers(0, 2**41, n), unit="ms"),
        "flag": rng.random(n) < 0.5,
    })
    frame["ts"] = frame["ts"].dt.strftime("%Y-%m-%d %H:%M:%S.%f").str[:-3]
    frame["day"] = frame["day"].dt.strftime("%Y-%m-%d")
    frame["px"] = frame["px"].astype(object)
    for col in ["px", "note", "day", "ts", "sym"]:
        frame.loc[rng.random(n) < 0.1, col] = None
    return frame


EXPECTED_TYPES = {"id": "INT", "big": "LONG", "px": "DOUBLE", "sym": "SYMBOL", "note": "STRING",
                  "day": "DATE", "ts": "TIMESTAMP", "flag": "BOOL"}


@pytest.mark.parametrize("seed, n, line_end",
                         [(1, 3000, "\n"), (2, 2500, "\r\n"), (3, 120000, "\n"), (4, 2500, "\r"), (5, 120000, "\r")])
def test_csv_written_by_pandas_loads_with_same_values_and_types(s, tmp_path, seed, n, line_end):
    frame = random_frame(seed, n)
    if line_end == "\r":  # the writer quotes only texts holding its own line end
        frame["sym"] = frame["sym"].str.replace("\n", "\r")
    path = tmp_path / "data.csv"
    frame.to_csv(path, index=False, lineterminator=line_end)
    got = s.exec(f"t = loadText('{path}'); t")
    types = s.exec("exec typeString from schema(t)['colDefs']").to_list()
    assert dict(zip(frame.columns, types)) == EXPECTED_TYPES
    back = got.to_pandas()
    assert list(back.columns) == list(frame.columns)
    want = pd.read_csv(path, keep_default_na=False, na_values=[""], dtype=str)
    for name in ["id", "big"]:
        assert column(back, name) == [int(v) for v in frame[name]]
    assert column(back, "px") == [None if v == "" or pd.isna(v) else float(v) for v in want["px"]]
    for name in ["sym", "note"]:
        assert column(back, name) == [clean(v) for v in want[name]]
    assert column(back, "flag") == [v == "True" for v in want["flag"]]
    days = [None if pd.isna(v) else pd.Timestamp(v).value for v in want["day"]]
    assert column(back, "day") == days
    ts = [None if pd.isna(v) else pd.Timestamp(v).value for v in want["ts"]]
    assert column(back, "ts") == ts


def test_csv_module_quoting_and_delimiters(s, tmp_path):
    rows = [["a", "b", "c"], ["x;y", 'he said "hi"', "1"], ["", "multi\nline;", "2"], ["plain", "", ""]]
    path = tmp_path / "q.csv"
    with open(path, "w", newline="") as f:
        csv.writer(f, delimiter=";", quoting=csv.QUOTE_MINIMAL).writerows(rows)
    got = s.exec(f"loadText('{path}', ';')").to_pandas()
    assert list(got.columns) == ["a", "b", "c"]
    assert [clean(v) for v in got["a"]] == ["x;y", None, "plain"]
    assert [clean(v) for v in got["b"]] == ['he said "hi"', "multi\nline;", None]
    assert [clean(v) for v in got["c"]] == [1, 2, None]


@pytest.mark.parametrize(
    "text, args, columns, types, values",
    [
        # a value past the sampled lines widens the column and the body is read again
        ("v\n" + "1\n" * 2500 + "2.5\n", "", ["v"], ["DOUBLE"], None),
        ("v\n" + "1\n" * 2500 + "x\n", "", ["v"], ["STRING"], None),
        ("v\n" + "1\n" * 2500 + "99999999999\n", "", ["v"], ["LONG"], None),
        ("d\n" + "2024-01-02\n" * 2500 + "2024-01-02 10:00:00.123456789\n", "", ["d"], ["NANOTIMESTAMP"], None),
        # skipped lines, no header, schema names and types
        ("junk\njunk\n1,2\n3,4\n", ", ',', NULL, 2, false", ["col0", "col1"], ["INT", "INT"], [[1, 3], [2, 4]]),
        ("a,b\n1,2\n,4\n", ", ',', table(`x`y as name, `LONG`DOUBLE as type)", ["x", "y"], ["LONG", "DOUBLE"],
         [[1, None], [2.0, 4.0]]),
        ("a|b\n1|x\n\n2|y\n", ", '|'", ["a", "b"], ["INT", "STRING"], [[1, 2], ["x", "y"]]),
        ("a,b\n1\n2,3\n", "", ["a", "b"], ["INT", "INT"], [[1, 2], [None, 3]]),
        ("a,b\n", "", ["a", "b"], ["STRING", "STRING"], [[], []]),
        ("\ufeffa,b\n1,2\n", "", ["a", "b"], ["INT", "INT"], [[1], [2]]),
    ],
)
def test_load_text_cases(s, tmp_path, text, args, columns, types, values):
    path = tmp_path / "c.csv"
    path.write_text(text, encoding="utf-8")
    got = s.exec(f"t = loadText('{path}'{args}); t").to_pandas()
    assert list(got.columns) == columns
    assert s.exec("exec typeString from schema(t)['colDefs']").to_list() == types
    if values is not None:
        assert [[clean(v) for v in got[c]] for c in columns] == values


@pytest.mark.parametrize(
    "text, args, message",
    [
        ("a\n1\n", "'/nonexistent/x.csv'", "cannot open"),
        ("a,b\n1,2,3\n", "PATH", "3 fields"),
        ("a\nx\n", "PATH, ',', table(`a as name, `INT as type)", 'Cannot read "x" as INT in column a'),
        ("a\n1\n", "PATH, ',', table(`a as name, `NOPE as type)", "Unknown data type"),
        ("a\n1\n", "PATH, ',', table(`a`b as name, `INT`INT as type)", "schema has 2 columns"),
        ("a\n1\n", "PATH, ',,'", "delimiter must be one character"),
        ("a\n1\n", "PATH, ',', NULL, -1", "skipRows must not be negative"),
    ],
)
def test_load_text_errors(s, tmp_path, text, args, message):
    path = tmp_path / "e.csv"
    path.write_text(text)
    with pytest.raises(Exception, match=message):
        s.exec(f"loadText({args.replace('PATH', repr(str(path)))})")


def test_extract_text_schema(s, tmp_path):
    path = tmp_path / "x.csv"
    path.write_text("a,b,c,d\n1,2.5,2024-01-02,x\n2,,2024-01-03 00:00:01,y\n")
    got = s.exec(f"extractTextSchema('{path}')").to_pandas()
    assert got.to_dict("list") == {"name": ["a", "b", "c", "d"], "type": ["INT", "DOUBLE", "TIMESTAMP", "STRING"]}


@pytest.mark.parametrize("seed", [7, 8])
def test_save_text_reads_back_in_pandas(s, tmp_path, seed):
    frame = random_frame(seed, 500)
    src, out = tmp_path / "src.csv", tmp_path / "out.csv"
    frame.to_csv(src, index=False)
    s.exec(f"saveText(loadText('{src}'), '{out}')")
    a = pd.read_csv(src, keep_default_na=False, na_values=[""])
    b = pd.read_csv(out, keep_default_na=False, na_values=[""])
    assert list(a.columns) == list(b.columns)
    for c in a.columns:
        if c in ("day", "ts"):
            assert [clean(pd.Timestamp(v)) if isinstance(v, str) else None for v in a[c]] == \
                   [clean(pd.Timestamp(v)) if isinstance(v, str) else None for v in b[c]]
        else:
            assert [clean(v) for v in a[c]] == [clean(v) for v in b[c]], c


def test_save_text_options_and_round_trip(s, tmp_path):
    path = tmp_path / "o.txt"
    s.exec(f"t = table(1 2 as a, `x`y as b); saveText(t, '{path}', '\\t'); saveText(t, '{path}', '\\t', true)")
    assert path.read_text() == "a\tb\n1\tx\n2\ty\n1\tx\n2\ty\n"
    s.exec(f"saveText(1.5 NULL 3.0, '{path}')")
    assert path.read_text() == "1.5\n\n3\n"
    s.exec(f"saveTextFile(`l1`l2, '{path}'); saveTextFile('tail', '{path}', true)")
    assert path.read_text() == "l1\nl2\ntail"
    s.exec(f"t = table(2024.01.02 NULL as d, [2024.01.02T09:30:00.123456789, NULL] as n, `a`b as s)")
    s.exec(f"saveText(t, '{path}'); u = loadText('{path}')")
    back = s.exec("u").to_pandas()
    assert [clean(v) for v in back["n"]] == [pd.Timestamp("2024-01-02 09:30:00.123456789").value, None]
    with pytest.raises(Exception, match="obj must be a table or a vector"):
        s.exec(f"saveText(1, '{path}')")
    with pytest.raises(Exception, match="cannot open"):
        s.exec("saveText(table(1 as a), '/nonexistent/dir/x.csv')")


OPEN_QUOTE = "sym,px,qty\nA,1.5,10\n\"B,2.5,20\nC,3.5,30\nD,4.5,40\n"


def long_file_with_open_quote(rows=5000, at=3001):
    # past the lines sampled for types, so only the read of the whole body meets it
    lines = ["sym,px,qty"] + [f"S{i % 7},{i}.5,{i}" for i in range(1, rows + 1)]
    lines[at] = '"' + lines[at]
    return "\n".join(lines) + "\n"


@pytest.mark.parametrize("text, row, column", [
    (OPEN_QUOTE, 2, "sym"),
    (OPEN_QUOTE.replace("\n", "\r\n"), 2, "sym"),
    (OPEN_QUOTE.replace("\n", "\r"), 2, "sym"),
    ("sym,px,qty\n\nA,1.5,10\n\nB,\"2.5,20\nC,3.5,30\n", 2, "px"),   # blank lines are no data rows
    ("sym,px,qty\nA,\"x\"\"y\",1\nB,\"p\nq\",2\nC,3,\"4\n", 3, "qty"),  # closed quotes before it still count
    (long_file_with_open_quote(), 3001, "sym"),
])
@pytest.mark.parametrize("call", [
    "loadText(PATH)",
    "ploadText(PATH)",
    "loadText(PATH, ',', table(`sym`px`qty as name, `STRING`STRING`STRING as type))",
    "mr(textChunkDS(PATH, 0.001), def(t){ return t }, unionAll)",
    "extractTextSchema(PATH)",
])
def test_a_quote_that_never_closes_refuses_the_file(s, tmp_path, text, row, column, call):
    path = tmp_path / "open.csv"
    path.write_bytes(text.encode())
    if row < 2000 or "extractTextSchema" not in call:
        with pytest.raises(pd.errors.ParserError):
            pd.read_csv(path)
        with pytest.raises(RuntimeError, match=f"column {column} in data row {row} of {path} never closes"):
            s.exec(call.replace("PATH", repr(str(path))))
    else:
        # the types come from the first lines only
        assert s.exec(call.replace("PATH", repr(str(path)))).to_pandas()["name"].tolist() == ["sym", "px", "qty"]


def test_a_quote_that_never_closes_in_the_header_refuses_the_file(s, tmp_path):
    path = tmp_path / "head.csv"
    path.write_text('sym,"px,qty\nA,1.5,10\n')
    for call in ["loadText", "extractTextSchema"]:
        with pytest.raises(RuntimeError, match=f"a column name in the header of {path} never closes"):
            s.exec(f"{call}('{path}')")
    with pytest.raises(RuntimeError, match=f"column col1 in data row 1 of {path} never closes"):
        s.exec(f"loadText('{path}', ',', NULL, 0, false)")


@pytest.mark.parametrize("text", [
    'a,b\n5" screen,1\nx,2\n',                  # a quote inside a field is text
    'a,b\n5" screen,1\nx,"p\nq"\n',
    'a,b\n"x",1\n"y""z",2\n',
    'a,b\r1,2\r3,4\r',
    'a,b\r\n1,2\r3,4\n5,6',
    'a,b\r"x\ry",1\r"p\r\nq",2\r',                # line ends inside quotes are text
    'a,b\r\r1,2\r\r\r3,4\r',
])
def test_line_ends_and_quotes_read_as_pandas_reads_them(s, tmp_path, text):
    path = tmp_path / "l.csv"
    path.write_bytes(text.encode())
    want = pd.read_csv(path, dtype=str, keep_default_na=False)
    got = s.exec(f"loadText('{path}', ',', table(`a`b as name, `STRING`STRING as type))").to_pandas()
    assert list(got.columns) == ["a", "b"]
    assert [[clean(v) for v in got[c]] for c in "ab"] == [[clean(v) for v in want[c]] for c in "ab"]
    pd.testing.assert_frame_equal(
        s.exec(f"mr(textChunkDS('{path}', 0.000001, ',', table(`a`b as name, `STRING`STRING as type)), "
               f"def(t){{ return t }}, unionAll)").to_pandas(), got)


def test_lone_carriage_returns_end_lines_for_skipped_rows_and_types(s, tmp_path):
    path = tmp_path / "cr.csv"
    path.write_bytes(b"junk\rjunk\ra,b\r1,2.5\r3,4.5\r")
    got = s.exec(f"t = loadText('{path}', ',', NULL, 2); t").to_pandas()
    assert got.to_dict("list") == {"a": [1, 3], "b": [2.5, 4.5]}
    assert s.exec("exec typeString from schema(t)['colDefs']").to_list() == ["INT", "DOUBLE"]


@pytest.mark.parametrize("line_end", ["\n", "\r\n", "\r"])
@pytest.mark.parametrize("chunk_mb", [0.005, 0.0001, 1])
def test_text_chunks_never_end_inside_a_quoted_field(s, tmp_path, line_end, chunk_mb):
    path = tmp_path / "q.csv"
    rows = [f'S{i % 5},"a,b{line_end}c,d {i}",{i}' for i in range(3000)]
    path.write_bytes((line_end.join(["sym,text,n"] + rows) + line_end).encode())
    whole = s.exec(f"loadText('{path}')").to_pandas()
    got = s.exec(f"mr(textChunkDS('{path}', {chunk_mb}), def(t){{ return t }}, unionAll)").to_pandas()
    assert len(whole) == 3000
    pd.testing.assert_frame_equal(got, whole)
    want = pd.read_csv(path)
    assert got.n.tolist() == want.n.tolist() and got.text.tolist() == want.text.tolist()


@pytest.mark.parametrize("text", [
    'a,b,c\n1,"7"8,2\n',
    'a,b,c\n1,"He said "hi" there",2\n',
    'a,b,c\n1,"x" ,2\n',
    'a,b,c\n1,"x""y"z,2\n3,"",4\n5,""9,6\n',
    'a,b,c\r\n1,"A"x,2\r\n3,"A"x,4\r\n5,"A"x,6\r\n',   # a repeated text: a SYMBOL column
])
def test_text_after_a_closing_quote_is_kept_as_pandas_keeps_it(s, tmp_path, text):
    path = tmp_path / "tail.csv"
    path.write_bytes(text.encode())
    as_text = "table(`a`b`c as name, `STRING`STRING`STRING as type)"
    want = list(csv.reader(open(path, newline="")))[1:]
    for call in [f"loadText('{path}', ',', {as_text})",
                 f"mr(textChunkDS('{path}', 0.000001, ',', {as_text}), def(t){{ return t }}, unionAll)"]:
        got = s.exec(call).to_pandas()
        assert [[clean(v) or "" for v in row] for row in got.itertuples(index=False)] == want
    # with the types inferred, as pandas infers them
    frame = pd.read_csv(path)
    for call in [f"loadText('{path}')", f"mr(textChunkDS('{path}', 0.000001), def(t){{ return t }}, unionAll)"]:
        got = s.exec(call).to_pandas()
        assert column(got, "b") == column(frame, "b")
        assert column(got, "c") == column(frame, "c")


def widening_file(value, rows=3000, at=2501):
    # past the lines sampled for types: only the read of the whole body meets it
    lines = ["a,b,c"] + [f"{i},S{i % 7},{i}" for i in range(1, rows + 1)]
    lines[at] = f"{at},S0,{value}"
    return "\n".join(lines) + "\n"


@pytest.mark.parametrize("value, kind", [("3000000000", "LONG"), ("1.5", "DOUBLE"), ("abc", "STRING")])
def test_text_chunks_give_the_rows_and_types_load_text_gives(s, tmp_path, value, kind):
    path = tmp_path / "wide.csv"
    path.write_text(widening_file(value))
    whole = s.exec(f"whole = loadText('{path}'); whole").to_pandas()
    assert len(whole) == 3000
    assert s.exec("exec typeString from schema(whole)['colDefs']").to_list() == ["INT", "SYMBOL", kind]
    assert s.exec(f"size(textChunkDS('{path}', 0.005))").to_python() > 2
    for call in [f"mr(textChunkDS('{path}', 0.005), def(t){{ return t }}, unionAll)", f"ploadText('{path}')"]:
        pd.testing.assert_frame_equal(s.exec(call).to_pandas(), whole)
    want = pd.read_csv(path, dtype={"c": str}).c.tolist()
    assert [str(v) for v in whole.c] == [str(float(v)) if kind == "DOUBLE" else v for v in want]


@pytest.mark.parametrize("text, message", [
    (widening_file("abc"), 'Cannot read "abc" as INT in column c (data row 2501)'),
    (widening_file("3000000000"), 'Cannot read "3000000000" as INT in column c (data row 2501)'),
    (widening_file("1,2"), "A row has 4 fields but the file has 3 columns (data row 2501)"),
    # blank lines before it are no data rows
    (widening_file("abc").replace("\n100,", "\n\n\n100,"), 'Cannot read "abc" as INT in column c (data row 2501)'),
])
def test_a_text_chunk_refuses_naming_the_files_own_data_row(s, tmp_path, text, message):
    path = tmp_path / "bad.csv"
    path.write_text(text)
    schema = "table(`a`b`c as name, `INT`SYMBOL`INT as type)"
    chunks = f"mr(textChunkDS('{path}', 0.005, ',', {schema}), def(t){{ return t }}, unionAll)"
    for call in [f"loadText('{path}', ',', {schema})", chunks]:
        with pytest.raises(RuntimeError) as refused:
            s.exec(call)
        assert message in str(refused.value)


@pytest.mark.parametrize("quoted", [False, True])
def test_a_first_record_longer_than_the_sample_cap_still_types_the_columns(s, tmp_path, quoted):
    # The first record alone is past the 64 MB the type sample stops growing at.
    long = b'"' + b"L" * (65 << 20) + b'"' if quoted else b"L" * (65 << 20)
    path = tmp_path / "long.csv"
    path.write_bytes(b"id,txt,k\n1," + long + b",1\n2,b,2\n3,c,3\n")
    try:
        got = {
            "extractTextSchema": s.exec(f"exec type from extractTextSchema('{path}')").to_list(),
            "loadText": s.exec(f"t = loadText('{path}'); exec typeString from schema(t)['colDefs']").to_list(),
            "textChunkDS": s.exec(f"t = mr(textChunkDS('{path}', 16), def(t){{ return t }}, unionAll); "
                                  "exec typeString from schema(t)['colDefs']").to_list(),
        }
        rows = s.exec("[t.id, t.k, strlen(t.txt[0]), t.txt[1]]").to_list()
    finally:
        s.exec("t = 0")
        path.unlink()
    assert got == dict.fromkeys(got, ["INT", "STRING", "INT"]), got
    assert [rows[0].to_list(), rows[1].to_list(), rows[2].to_python(), rows[3].to_python()] == \
        [[1, 2, 3], [1, 2, 3], 65 << 20, "b"], rows
