"""JSON functions against Python's json module on random documents with nulls,
nesting and awkward numbers."""
import json
import math

import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m


@pytest.fixture(scope="module")
def s():
    m.pn_init([])
    return m.Session()


def random_doc(rng, depth=0):
    kind = rng.integers(0, 7 if depth < 3 else 4)
    if kind == 0:
        return None
    if kind == 1:
        return bool(rng.integers(0, 2))
    if kind == 2:
        return int(rng.integers(-2**62, 2**62))
    if kind == 3:
        return float(rng.normal() * 10.0 ** rng.integers(-300, 300))
    if kind == 4:
        return "".join(rng.choice(list('ab "\\/ü\n\t'), rng.integers(1, 8)))
    if kind == 5:
        return [random_doc(rng, depth + 1) for _ in range(rng.integers(0, 5))]
    return {f"k{i}": random_doc(rng, depth + 1) for i in range(rng.integers(1, 5))}


def plain(v):
    """A converted engine value as plain Python (tuples and vectors as lists, NaN and empty texts as None)."""
    kind = type(v).__name__
    if kind == "Dictionary":
        return {k: plain(x) for k, x in v.to_dict().items()}
    if kind == "Void":
        return None
    if hasattr(v, "to_list"):
        v = v.to_list()
    elif hasattr(v, "to_python"):
        v = v.to_python()
    if isinstance(v, dict):
        return {k: plain(x) for k, x in v.items()}
    if isinstance(v, (list, tuple)):
        return [plain(x) for x in v]
    if isinstance(v, float) and math.isnan(v):
        return None
    if isinstance(v, np.generic):
        return v.item()
    if v == "":
        return None
    return v


def normal(doc):
    """The value as the engine keeps it: an array of numbers mixing ints and floats is all floats."""
    if isinstance(doc, dict):
        return {k: normal(v) for k, v in doc.items()}
    if isinstance(doc, list):
        items = [x for x in doc if x is not None]
        if items and all(isinstance(x, (int, float)) and not isinstance(x, bool) for x in items) \
                and any(isinstance(x, float) for x in items):
            return [None if x is None else float(x) for x in doc]
        return [normal(x) for x in doc]
    return doc


@pytest.mark.parametrize("seed", range(6))
def test_from_std_json_matches_json_loads(s, seed):
    rng = np.random.default_rng(seed)
    doc = {f"root{i}": random_doc(rng) for i in range(6)}
    text = json.dumps(doc)
    got = plain(s.exec("fromStdJson(t)", {"t": text}))
    assert got == normal(json.loads(text))
    back = s.exec("toStdJson(fromStdJson(t))", {"t": text}).to_python()
    assert json.loads(back) == normal(json.loads(text))


def test_to_std_json_of_table_is_records(s):
    rng = np.random.default_rng(9)
    frame = pd.DataFrame({"i": rng.integers(-5, 5, 50), "x": rng.normal(0, 1e6, 50),
                          "name": rng.choice(["a", 'q"', "ü"], 50)})
    frame.loc[rng.random(50) < 0.2, "x"] = np.nan
    got = json.loads(s.exec("toStdJson(t)", {"t": frame}).to_python())
    want = [{k: (None if isinstance(v, float) and math.isnan(v) else v) for k, v in r.items()}
            for r in json.loads(frame.to_json(orient="records", double_precision=15))]
    assert [r["i"] for r in got] == [r["i"] for r in want]
    assert [r["name"] for r in got] == [r["name"] for r in want]
    assert all((a is None and b is None) or math.isclose(a, b, rel_tol=1e-14)
               for a, b in zip([r["x"] for r in got], [r["x"] for r in want]))


def test_from_json_reads_what_to_json_writes(s):
    got = s.exec("fromJson(toJson(table(1 2 NULL as a, `x`y`z as b)))").to_pandas()
    assert list(got.columns) == ["a", "b"]
    assert got.b.tolist() == ["x", "y", "z"]
    assert plain(s.exec("fromJson('[1, 2.5, null]')")) == [1.0, 2.5, None]


@pytest.mark.parametrize(
    "path, kind, pick",
    [
        ("$.a", "long", lambda d: d.get("a") if isinstance(d.get("a"), int) and not isinstance(d.get("a"), bool) else None),
        ("$.b.c", "double", lambda d: (d.get("b") or {}).get("c") if isinstance(d.get("b"), dict) else None),
        ("$.l[1]", "string", lambda d: d["l"][1] if isinstance(d.get("l"), list) and len(d["l"]) > 1 else None),
        ("$['a']", "bool", lambda d: d.get("a") if isinstance(d.get("a"), bool) else None),
    ],
)
def test_json_extract_matches_python(s, path, kind, pick):
    rng = np.random.default_rng(3)
    docs = []
    for _ in range(200):
        d = {}
        if rng.random() < 0.8:
            d["a"] = [int(rng.integers(-10**12, 10**12)), bool(rng.integers(0, 2)), "x"][rng.integers(0, 3)]
        if rng.random() < 0.8:
            d["b"] = {"c": float(rng.normal())} if rng.random() < 0.8 else 5
        if rng.random() < 0.8:
            d["l"] = [str(v) for v in rng.integers(0, 9, rng.integers(0, 4))]
        docs.append(d)
    got = plain(s.exec("jsonExtract(j, p, k)", {"j": [json.dumps(d) for d in docs], "p": path, "k": kind}))
    want = [pick(d) for d in docs]
    if kind == "double":
        want = [None if w is None or isinstance(w, bool) else float(w) for w in want]
    assert got == want


def test_parse_json_table_lines_and_arrays(s):
    rows = [{"a": 1, "b": "x", "c": 1.5}, {"a": None, "c": 2}, {"b": "z", "extra": True}]
    schema = "table(`a`b`c as name, `INT`STRING`DOUBLE as type)"
    for text in ["\n".join(json.dumps(r) for r in rows), json.dumps(rows)]:
        got = s.exec(f"parseJsonTable(t, {schema})", {"t": text}).to_pandas()
        assert plain(got.a.tolist()) == [1, None, None]
        assert [v or None for v in got.b.tolist()] == ["x", None, "z"]
        assert plain(got.c.tolist()) == [1.5, 2.0, None]


@pytest.mark.parametrize(
    "script, message",
    [
        ("fromStdJson('{bad')", "not valid JSON"),
        ("jsonExtract('{}', 'a.b', 'long')", "path must start with"),
        ("jsonExtract('{}', '$.a', 'date')", "type must be one of"),
        ("parseJsonTable('{\"a\":1}\\n[1]', table(`a as name, `INT as type))", "line 2"),
        ("parseJsonTable('{}', table(`a as name, `DATE as type))", "cannot be read from JSON"),
    ],
)
def test_json_errors(s, script, message):
    with pytest.raises(Exception, match=message):
        s.exec(script)
