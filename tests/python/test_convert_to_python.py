"""Engine values back to Python objects and NumPy arrays, and the creation functions."""
import datetime
import decimal
import math

import numpy as np
import pytest

import _ziraduzuz as m

D = decimal.Decimal


@pytest.mark.parametrize(
    "value, type_, expected",
    [
        (65, "CHAR", 65),
        (0.1, "FLOAT", 0.10000000149011612),
        ("-1.2345", "DECIMAL64(4)", D("-1.2345")),
        ("0.000", "DECIMAL32(3)", D("0.000")),
        (str(10 ** 30), "DECIMAL128(0)", D(10 ** 30)),
        (-719162, "DATE", datetime.date(1, 1, 1)),
        (-719163, "DATE", -719163),
        (11, "MONTH", 11),
        (24241, "MONTH", datetime.date(2020, 2, 1)),
        (45296789, "TIME", datetime.time(12, 34, 56, 789000)),
        (1439, "MINUTE", datetime.time(23, 59)),
        (-3600, "DATETIME", datetime.datetime(1969, 12, 31, 23, 0)),
        (1, "TIMESTAMP", datetime.datetime(1970, 1, 1, 0, 0, 0, 1000)),
        (-17259888, "DATEHOUR", -17259888),
        (-17259887, "DATEHOUR", datetime.datetime(1, 1, 1, 1, 0)),
        (5, "NANOTIMESTAMP", 5),
    ],
)
def test_scalars_to_python(value, type_, expected):
    if isinstance(value, str):
        value = D(value)
    assert m.convert_scalar(value, type_).to_python() == expected


@pytest.mark.parametrize(
    "data, type_, dtype, expected",
    [
        ([1, 2, 3], "INT", "int32", [1, 2, 3]),
        ([1, None, 3], "INT", "float64", [1.0, math.nan, 3.0]),
        ([True, False], "BOOL", "bool", [True, False]),
        ([True, None], "BOOL", "object", [True, None]),
        ([1.5, None], "DOUBLE", "float64", [1.5, math.nan]),
        ([1.5, None], "FLOAT", "float32", [1.5, math.nan]),
        ([0, None], "DATE", "datetime64[D]", [np.datetime64("1970-01-01"), np.datetime64("NaT")]),
        ([24240], "MONTH", "datetime64[M]", [np.datetime64("2020-01")]),
        ([3600000], "TIME", "datetime64[ms]", [np.datetime64("1970-01-01T01:00:00.000")]),
        ([D("1.23"), None], "DECIMAL64(2)", "object", [D("1.23"), None]),
        ([None, None, None], None, "object", [None, None, None]),
        ([], "DOUBLE", "float64", []),
    ],
)
def test_vectors_to_numpy(data, type_, dtype, expected):
    out = m.convert_vector(data, 0, type_).to_numpy()
    assert out.dtype == np.dtype(dtype)
    for got, want in zip(out.tolist() if out.dtype.kind != "M" else list(out), expected):
        if isinstance(want, float) and math.isnan(want):
            assert math.isnan(got)
        elif isinstance(want, np.datetime64) and np.isnat(want):
            assert np.isnat(got)
        else:
            assert got == want
    assert len(out) == len(expected)


def test_array_vector_rows_share_the_null_capable_dtype():
    rows = m.convert_vector([[1, 2], [3, None]], 2, "INT[]").to_numpy()
    assert [r.dtype for r in rows] == [np.dtype("float64")] * 2
    plain = m.convert_vector([[1, 2], [3]], 2, "INT[]").to_numpy()
    assert [r.dtype for r in plain] == [np.dtype("int32")] * 2


@pytest.mark.parametrize("type_, rows", [
    ("DOUBLE[]", [[1.5, None, -0.0], [], [1e300, 2.25], [None]]),
    ("FLOAT[]", [[0.5], [None, 2.0], []]),
    ("LONG[]", [[2**62, None], [-1], [], [0, 0, 0]]),
    ("INT[]", [[1, 2], [3, None], []]),
    ("SHORT[]", [[7], [None]]),
    ("CHAR[]", [[1, None, 3]]),
    ("BOOL[]", [[True, None], [False]]),
    ("DATE[]", [["2024-01-02", None], []]),
    ("TIMESTAMP[]", [["2024-01-02T09:30:00.001"], [None, "1970-01-01T00:00:00"]]),
])
def test_array_vector_to_list_equals_its_rows_one_by_one(type_, rows):
    temporal = type_ in ("DATE[]", "TIMESTAMP[]")
    unit = "D" if type_ == "DATE[]" else "ms"
    data = [[np.datetime64(x, unit) if x is not None else None for x in r] for r in rows] if temporal else rows
    if temporal:
        data = [np.array([np.datetime64("NaT", unit) if x is None else x for x in r], dtype=f"datetime64[{unit}]")
                for r in data]
    av = m.convert_vector(data, 2, type_)
    got = av.to_list()
    assert got == [av[i].to_list() for i in range(len(rows))]
    assert [type(r) for r in got] == [list] * len(rows)
    if not temporal:
        assert got == [[None if x is None else x for x in r] for r in rows]


def test_invalid_utf8_is_dropped_not_raised():
    v = m.convert_vector([b"a\xffb"], 0, "STRING")
    assert v.to_list() == ["ab"]


def test_create_functions():
    v = m.create_vector("INT", 3, 5, 7)
    assert v.to_list() == [7, 7, 7]
    assert m.create_vector("DOUBLE", 2, 0, None).to_list() == [None, None]
    assert [x.to_python() for x in m.create_any_vector(2, 2, "a").to_list()] == ["a", "a"]
    av = m.create_array_vector([2, 3], [1, 2, 3], "INT")
    assert av.to_list() == [[1, 2], [3]]
    assert m.create_pair(m.convert_scalar(1), m.convert_scalar(2)).to_list() == [1, 2]
    mat = m.create_matrix("INT", 2, 3, 3, 0)
    assert mat.to_list() == [[0, 0, 0], [0, 0, 0]]
    assert m.create_set("INT", 4).to_set() == set()
    assert m.create_dictionary("STRING", "INT", True).to_dict() == {}
    d = m.create_dictionary_with_key_and_val(["a", "b"], [1, 2], None, None, True)
    assert d.to_dict() == {"a": 1, "b": 2}
    t = m.create_table({"a": "INT", "b": "STRING"}, 2, 4)
    assert t.to_pandas()["b"].tolist() == ["", ""]
    with pytest.raises(m.DataError, match="When a table contains an ArrayVector column, the initial size must be 0."):
        m.create_table({"a": "INT[]"}, 2, 4)
    with pytest.raises(m.DataError, match="Vector creation requires a specific type."):
        m.create_vector(None, 1, 1, None)
    with pytest.raises(m.DataError, match="Cannot create a Dictionary with keys or values of unknown type."):
        m.create_dictionary("INT", None, True)


def test_conversions_build_the_object_cache_when_pyobjs_init_has_not_run():
    import os
    import subprocess
    import sys

    code = (
        "import _ziraduzuz as m, numpy as np\n"
        "assert m.convert_vector(np.array([1.5]), 0).to_list() == [1.5]\n"
        "m.pyobjs_init(); m.pyobjs_init()\n"
        "assert m.convert_scalar(2).to_python() == 2\n"
        "print('ok')\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=os.environ.copy())
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"


def test_cache_released_by_pn_uninit_is_built_again():
    import os
    import subprocess
    import sys

    code = (
        "import _ziraduzuz as m\n"
        "m.pyobjs_init(); m.pn_init([])\n"
        "assert m.convert_vector([1, None], 0).to_list() == [1, None]\n"
        "m.pn_uninit()\n"
        "assert m.convert_vector(['a'], 0).to_list() == ['a']\n"
        "print('ok')\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=os.environ.copy())
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"


@pytest.mark.parametrize("rows", [3, 10000])  # fewer and more than the kept wrappers of nested dictionaries
def test_nested_dictionaries_read_their_current_rows_after_changes(rows):
    """Rows of an ANY dictionary read through to_dict and subscripts, again after members are refilled,
    replaced and removed: each read gives the row's value at that moment, as the engine's own script does."""
    s = m.Session()
    s.exec(f"""rows = dict(STRING, ANY)
        for (i in 0:{rows}) {{ r = dict(STRING, ANY); r["v"] = double(i); r["n"] = i; rows["k" + string(i)] = r }}""")
    outer = s.exec("rows")

    def read_all():
        return {k: (v["v"].to_python(), v["n"].to_python()) for k, v in outer.to_dict().items()}

    want = {f"k{i}": (float(i), i) for i in range(rows)}
    assert read_all() == want
    kept = outer["k1"]
    s.exec('rows["k1"]["v"] = -1.5; rows["k2"] = dict(STRING, ANY); rows["k2"]["v"] = 7.0; rows["k2"]["n"] = 70; '
           'rows.erase!("k0")')
    want.update({"k1": (-1.5, 1), "k2": (7.0, 70)})
    del want["k0"]
    assert read_all() == want
    assert (kept["v"].to_python(), outer["k1"]["v"].to_python(), outer["k2"]["n"].to_python()) == (-1.5, -1.5, 70)
    assert "k0" not in outer.to_dict()


@pytest.mark.parametrize("key_lists", [
    [["a", "b", "c"], ["a", "b", "c"], ["c", "b", "a"]],
    [["s1", "s2", "s3"], ["s1", "x2", "s3"], ["s1"], ["s1", "s2", "s3", "s4"]],
    [["", "é", "日本"], ["日本", "", "é"], ["é", "e", ""]],
    [[f"k{i}" for i in range(10000)], [f"k{i}" for i in range(9999, -1, -1)], [f"j{i}" for i in range(10)]],
])
def test_text_keys_of_dictionaries_converted_in_turn(key_lists):
    """Keys read from one dictionary after another whose keys move, change, shrink and grow in place."""
    s = m.Session()
    for n, keys in enumerate(key_lists):
        listed = ", ".join(f'"{k}"' for k in keys)
        d = s.exec(f"ks = [{listed}]; d = dict(STRING, ANY); for (i in 0:size(ks)) {{ d[ks[i]] = i * 10 + {n} }}; d")
        got = {k: v.to_python() for k, v in d.to_dict().items()}
        assert got == {k: i * 10 + n for i, k in enumerate(keys)}
        assert all(type(k) is str for k in got)


@pytest.mark.parametrize("text_lists", [
    [["a", "b", "c"], ["a", "b", "c"], ["c", "b", "a"], ["a", "x"], ["a", "x", "c", "d"]],
    [["", "é", "日本"], ["日本", "", "é"], ["é", "e", ""]],
    [[f"s{i}" for i in range(8192)], [f"s{i}" for i in range(8191, -1, -1)], [f"s{i}" for i in range(10000)],
     [f"s{i % 3}" for i in range(8192)]],
])
def test_text_vectors_to_list_in_turn(text_lists):
    """Text vectors listed one after another whose texts move, change, shrink and grow in place."""
    lists = [m.Vector.from_list(texts, type="STRING") for texts in text_lists]
    for texts, vector in zip(text_lists, lists):
        got = vector.to_list()
        assert got == texts and all(type(t) is str for t in got)
    # Again in reverse order: every list reads its own texts.
    assert [v.to_list() for v in reversed(lists)] == list(reversed(text_lists))
