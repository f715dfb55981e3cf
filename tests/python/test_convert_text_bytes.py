"""Text and bytes keep every byte on every road into the engine; text that is
not UTF-8 is handled the same way everywhere."""
import numpy as np
import pandas as pd
import pyarrow as pa
import pytest

import _ziraduzuz as m

VECTOR, ANY_VECTOR, ARRAY_VECTOR = 0, 1, 2

TEXT = ["a\x00b", "\x00", "é\x00ü", "plain"]
BYTES = [b"a\x00b", b"\x00", b"\xff\x00\x01", b"plain"]


def object_array(values):
    arr = np.empty(len(values), dtype=object)
    arr[:] = values
    return arr


def vector(data, type_=None):
    return m.convert_vector(data, VECTOR, type_).to_list()


def as_given(source, values):
    """The values as the source holds them: fixed-width NumPy text drops its
    own trailing zero padding, so a lone zero byte reads as empty there."""
    if isinstance(source, np.ndarray) and source.dtype.kind in "US":
        return source.tolist()
    return values


# (source kind, build the source from a list of values)
TEXT_SOURCES = [
    ("list", list),
    ("tuple", tuple),
    ("U array", np.array),
    ("object array", object_array),
    ("object Series", lambda v: pd.Series(object_array(v), dtype=object)),
    ("Index", lambda v: pd.Index(object_array(v), dtype=object)),
    ("string[python]", lambda v: pd.Series(v, dtype="string[python]")),
    ("string[pyarrow]", lambda v: pd.Series(v, dtype="string[pyarrow]")),
    ("arrow utf8", lambda v: pd.Series(v, dtype=pd.ArrowDtype(pa.utf8()))),
]

BYTES_SOURCES = [
    ("list", list),
    ("S array", np.array),
    ("object array", object_array),
    ("object Series", lambda v: pd.Series(object_array(v), dtype=object)),
    ("arrow large_binary", lambda v: pd.Series(v, dtype=pd.ArrowDtype(pa.large_binary()))),
]


@pytest.mark.parametrize("type_", [None, "STRING", "SYMBOL"])
@pytest.mark.parametrize("kind, make", TEXT_SOURCES, ids=[k for k, _ in TEXT_SOURCES])
def test_text_with_zero_bytes_comes_back_whole(kind, make, type_):
    source = make(TEXT)
    assert vector(source, type_) == as_given(source, TEXT)


@pytest.mark.parametrize("kind, make", BYTES_SOURCES, ids=[k for k, _ in BYTES_SOURCES])
def test_bytes_with_zero_bytes_come_back_whole(kind, make):
    source = make(BYTES)
    expected = as_given(source, BYTES)
    assert vector(source) == expected
    assert vector(source, "BLOB") == expected
    assert list(m.convert_vector(source, VECTOR, "BLOB").to_numpy()) == expected


@pytest.mark.parametrize(
    "convert, expected",
    [
        (lambda: m.convert_scalar("a\x00b").to_python(), "a\x00b"),
        (lambda: m.convert_scalar("a\x00b", "STRING").to_python(), "a\x00b"),
        (lambda: m.convert_scalar(b"a\x00b").to_python(), b"a\x00b"),
        (lambda: m.convert_scalar("a\x00b", "BLOB").to_python(), b"a\x00b"),
        (lambda: m.convert_scalar(np.str_("a\x00b")).to_python(), "a\x00b"),
        (lambda: m.convert_vector(np.array([b"a\x00b"]), VECTOR, "STRING").to_list(), ["a\x00b"]),
        (lambda: m.convert_vector(np.array(["a\x00b"]), VECTOR, "BLOB").to_list(), [b"a\x00b"]),
        (lambda: m.Vector.from_numpy(np.array([b"a\x00b", b"c"])).to_list(), [b"a\x00b", b"c"]),
        (lambda: m.convert_vector([np.array([b"a\x00b", b"c"]), np.array([b"d"])], ARRAY_VECTOR).to_list(),
         [[b"a\x00b", b"c"], [b"d"]]),
        (lambda: m.convert_matrix(np.array([[b"a\x00b"], [b"c"]]), None).to_list(), [[b"a\x00b"], [b"c"]]),
        (lambda: m.convert_table(pd.DataFrame({"s": ["a\x00b"], "b": object_array([b"x\x00y"])}), {})
         .to_pandas().to_dict("list"), {"s": ["a\x00b"], "b": [b"x\x00y"]}),
        (lambda: m.Session().exec("x", {"x": "a\x00b"}).to_python(), "a\x00b"),
        (lambda: m.Session().exec("x", {"x": np.array(["a\x00b"])}).to_list(), ["a\x00b"]),
        # NumPy's own trailing padding is not data
        (lambda: m.convert_vector(np.array([b"ab", b"a"], dtype="S8"), VECTOR).to_list(), [b"ab", b"a"]),
    ],
)
def test_zero_bytes_survive_scalars_matrices_tables_and_sessions(convert, expected):
    assert convert() == expected


# ---- text that is not UTF-8 ----

def test_engine_text_with_invalid_bytes_drops_them_and_logs(capfd):
    s = m.String(b"a\xffb")
    assert s.to_python() == "ab"
    assert m.convert_vector([s], VECTOR).to_list() == ["ab"]
    assert list(m.convert_vector([s], VECTOR).to_numpy()) == ["ab"]
    assert "Cannot decode data: " in capfd.readouterr().err


READS = {
    "to_list": lambda T: T["name"].to_list(),
    "to_numpy": lambda T: list(T["name"].to_numpy()),
    "to_pandas": lambda T: T.to_pandas()["name"].tolist(),
}


@pytest.mark.parametrize("read", list(READS))
def test_undecodable_texts_log_once_per_call(capfd, read):
    T = m.Session().exec("t = table(take(x, 3000) as name, take(x, 3000) as other, 1 + til(3000) as k); t", {"x": m.String(b"a\xffb")})
    capfd.readouterr()
    got = [READS[read](T) for _ in range(2)]
    assert ([g[:2] for g in got], capfd.readouterr().err.count("Cannot decode data: ")) == ([["ab", "ab"]] * 2, 2)


def gbk_file(tmp_path):
    path = tmp_path / "gbk.csv"
    path.write_bytes("代码,名称\n600000,浦发银行\n".encode("gbk"))
    return str(path)


def test_a_column_name_that_is_not_utf8_is_refused_naming_the_column(tmp_path):
    T = m.Session().exec(f'loadText("{gbk_file(tmp_path)}")')
    with pytest.raises(UnicodeDecodeError, match=r"name of column 0 \('\\xB4\\xFA\\xC2\\xEB'\)"):
        T.to_pandas()


def test_a_gbk_file_reads_as_text_once_converted(tmp_path):
    s = m.Session()
    s.exec(f't = loadText("{gbk_file(tmp_path)}"); rename!(t, `code`name); update t set name = toUTF8(name, "gbk")')
    assert s.exec("t").to_pandas()["name"].tolist() == ["浦发银行"]


@pytest.mark.parametrize("type_", ["STRING", "SYMBOL"])
@pytest.mark.parametrize("make", [object_array, lambda v: pd.Series(object_array(v), dtype=object), np.array],
                         ids=["object array", "object Series", "U array"])
def test_array_text_python_cannot_encode_becomes_null_with_info_line(make, type_, capfd):
    out = m.convert_vector(make(["a", "\ud800", "b"]), VECTOR, type_).to_list()
    assert out == ["a", "", "b"]
    assert "Cannot parse string as UTF-8 string." in capfd.readouterr().err


@pytest.mark.parametrize(
    "convert, shown",
    [
        (lambda: m.convert_scalar("\ud800"), "'\\ud800'"),
        (lambda: m.convert_scalar("\ud800", "SYMBOL"), "'\\ud800'"),
        (lambda: m.convert_vector(["a", "\ud800"], VECTOR), "'\\ud800'"),
        (lambda: m.convert_vector(["a", "\ud800"], VECTOR, "STRING"), "'\\ud800'"),
        (lambda: m.convert_vector(["a", "\x00\ud800"], VECTOR, "STRING"), "'\\x00\\ud800'"),
        (lambda: m.convert_vector(object_array(["a", "x\udc80y", 1]), VECTOR, "ANY"), "'x\\udc80y'"),
        (lambda: m.convert_vector(object_array(["x\udc80y"]), ANY_VECTOR), "'x\\udc80y'"),
        (lambda: m.Session().exec("size x", {"x": ["a", "x\udc80y"]}), "'x\\udc80y'"),
        (lambda: m.Session().exec("size x", {"x": ["a", 1, "x\udc80y"]}), "'x\\udc80y'"),
        (lambda: m.Session().exec("x", {"x": "é" * 50 + "\ud800"}), "'" + "é" * 38 + "..."),
    ],
)
def test_python_text_that_is_not_utf8_is_a_cast_error_naming_it(convert, shown):
    m.pn_init([])
    with pytest.raises(RuntimeError) as raised:
        convert()
    assert str(raised.value) == (f"The text {shown} is not valid UTF-8: a str holding a lone surrogate "
                                 "(U+D800 to U+DFFF) cannot be converted")
