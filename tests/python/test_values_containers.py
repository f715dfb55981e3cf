import copy
import re

import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m


def test_vector_factories_and_round_trips():
    v = m.Vector.from_list([1, 2, 3], type="INT")
    assert type(v) is m.Vector
    assert str(v.type) == "INT" and str(v.form) == "VECTOR"
    assert repr(v) == "Vector([1,2,3], type=INT)"
    assert v.to_list() == [1, 2, 3]
    assert v.to_numpy().dtype == np.int32
    assert len(v) == 3
    t = m.Vector.from_tuple((1.5, None, 3.0))
    assert t.to_list() == [1.5, None, 3.0]
    assert np.isnan(t.to_numpy()[1])
    n = m.Vector.from_numpy(np.array([1.0, np.nan]))
    assert n.to_list() == [1.0, None]


@pytest.mark.parametrize("values,dtype", [
    ([True, False], np.bool_),
    ([1, 2], np.int64),
    ([1, None], np.float64),
    ([1.5], np.float64),
    (["a", "b"], object),
])
def test_to_numpy_dtypes(values, dtype):
    assert m.Vector.from_list(values).to_numpy().dtype == dtype


def test_numpy_round_trip_of_temporal_values():
    arr = np.array(["2024-01-15", "NaT"], dtype="datetime64[D]")
    back = m.Vector.from_numpy(arr).to_numpy()
    assert back.dtype == np.dtype("datetime64[D]")
    assert back[0] == arr[0] and np.isnat(back[1])


def test_factory_type_is_keyword_only():
    with pytest.raises(TypeError):
        m.Vector.from_list([1], "INT")
    with pytest.raises(TypeError):
        m.AnyVector.from_list([1], type="INT")


@pytest.mark.parametrize("call,message", [
    (lambda: m.Vector.from_list((1,)), "need convert from python list."),
    (lambda: m.Vector.from_tuple([1]), "need convert from python tuple."),
    (lambda: m.Vector.from_numpy([1]), "need convert from numpy ndarray."),
    (lambda: m.Set.from_set(frozenset([1])), "need convert from python set."),
    (lambda: m.Dictionary.from_dict([("a", 1)]), "need convert from python dict."),
    (lambda: m.Table.from_pandas({"a": [1]}), "need convert from pandas DataFrame."),
    (lambda: m.Matrix.from_numpy([[1]]), "need convert from numpy ndarray."),
])
def test_factory_argument_types(call, message):
    with pytest.raises(m.DataError, match=message):
        call()


def test_any_and_array_vectors():
    a = m.AnyVector.from_list([1, "a", None])
    assert type(a) is m.AnyVector
    assert repr(a).startswith("AnyVector(") and ", type=" not in repr(a)
    items = a.to_list()
    assert isinstance(items[0], m.Long) and items[1].to_python() == "a"
    av = m.ArrayVector.from_list([[1, 2], [3]], type="INT[]")
    assert type(av) is m.ArrayVector
    assert repr(av) == "ArrayVector([[1,2],[3]], type=INT[])"
    assert av.to_list() == [[1, 2], [3]]
    rows = av.to_numpy()
    assert rows.dtype == object and list(rows[0]) == [1, 2]


def test_matrix_from_and_to_numpy():
    arr = np.array([[1, 2, 3], [4, 5, 6]])
    mt = m.Matrix.from_numpy(arr)
    assert type(mt) is m.Matrix
    assert str(mt.form) == "MATRIX"
    assert (mt.to_numpy() == arr).all()
    assert mt.to_numpy().shape == (2, 3)
    assert mt.to_list() == [[1, 2, 3], [4, 5, 6]]
    assert repr(mt).startswith("Matrix(\n")
    assert str(mt.form) == "MATRIX"
    assert type(m.Matrix.from_list([1, 2])) is m.Vector


@pytest.mark.parametrize("data, type_, engine_type, rows", [
    # Without a type a flat array is one column; with a type, one row (as a typed flat list).
    (np.array([1, 2, 3]), None, "LONG", [[1], [2], [3]]),
    (np.array([1, 2, 3]), "INT", "INT", [[1, 2, 3]]),
    (np.array([1.5, np.nan]), "DOUBLE", "DOUBLE", [[1.5, None]]),
    (np.array([1, None, 3], dtype=object), "LONG", "LONG", [[1, None, 3]]),
    (np.array([7]), "SHORT", "SHORT", [[7]]),
])
def test_matrix_from_a_flat_array(data, type_, engine_type, rows):
    mt = m.Matrix.from_numpy(data, type=type_)
    assert type(mt) is m.Matrix
    assert str(mt.type) == engine_type
    assert mt.to_list() == rows
    if type_ is not None:
        # the same shape as the list road of convert_matrix
        assert m.convert_matrix(data.tolist(), type_).to_list() == rows


def test_set():
    s = m.Set.from_set({1, 2, 3})
    assert s.to_set() == {1, 2, 3}
    assert repr(s).startswith("Set(") and repr(s).endswith(", type=LONG)")
    assert sorted(x.to_python() for x in s) == [1, 2, 3]
    assert 2 in s


def test_dictionary():
    d = m.Dictionary.from_dict({"a": 1, "b": 2})
    assert d.to_dict() == {"a": 1, "b": 2}
    assert str(d.type) == "DICTIONARY" and int(d.type) == 27 and int(d.form) == 5
    assert repr(d) == "Dictionary(\n" + str(d) + ", key_type=STRING, val_type=LONG)"
    assert [k.to_python() for k in d] == ["a", "b"]
    pairs = [(k.to_python(), v.to_python()) for k, v in d.items()]
    assert pairs == [("a", 1), ("b", 2)]
    item = next(iter(d.items()))
    assert type(item) is m.AnyVector and len(item) == 2
    it = iter(d.items())
    assert iter(it) is it                       # an iterator, as zip and islice need
    typed = m.Dictionary.from_dict({1: 2.5}, key_type="INT", val_type="DOUBLE")
    assert repr(typed).endswith("key_type=INT, val_type=DOUBLE)")
    with pytest.raises(m.DataError, match="Empty Dictionary creation requires a specific type."):
        m.Dictionary.from_dict({})


KEY_VALUE_INPUTS = {
    "lists": lambda keys, values: (keys, values),
    "numpy arrays": lambda keys, values: (np.array(keys), np.array(values)),
    "pandas series": lambda keys, values: (pd.Series(keys), pd.Series(values)),
    "engine vectors": lambda keys, values: (m.Vector.from_list(keys), m.Vector.from_list(values)),
}


@pytest.mark.parametrize("ordered", [False, True], ids=["unordered", "ordered"])
@pytest.mark.parametrize("inputs", KEY_VALUE_INPUTS.values(), ids=KEY_VALUE_INPUTS.keys())
@pytest.mark.parametrize("keys, values", [(["a", "b", "c"], [1, 2]), (["a", "b"], [1, 2, 3]), ([], [1])],
                         ids=["more keys", "more values", "no keys"])
def test_dictionary_from_keys_and_values_of_different_lengths_is_refused(ordered, inputs, keys, values):
    key_type = "STRING" if not keys else None
    with pytest.raises(m.DataError, match=re.escape(f"Cannot create a Dictionary from keys and values of different "
                                                    f"lengths ({len(keys)} and {len(values)}).") + "$"):
        m.create_dictionary_with_key_and_val(*inputs(keys, values), key_type, None, ordered)


@pytest.mark.parametrize("ordered", [False, True], ids=["unordered", "ordered"])
@pytest.mark.parametrize("inputs", KEY_VALUE_INPUTS.values(), ids=KEY_VALUE_INPUTS.keys())
def test_dictionary_from_keys_and_values_of_one_length_keeps_every_pair(ordered, inputs):
    d = m.create_dictionary_with_key_and_val(*inputs(["c", "a", "b"], [3, 1, 2]), None, None, ordered)
    assert d.to_dict() == {"c": 3, "a": 1, "b": 2}
    if ordered:
        assert [k.to_python() for k in d] == ["c", "a", "b"]


@pytest.fixture
def frame():
    return pd.DataFrame({"a": [1, 2], "b": ["x", "y"], "price": [1.5, 2.5]})


def test_table_from_and_to_pandas(frame):
    t = m.Table.from_pandas(frame)
    assert type(t) is m.Table
    assert len(t) == 2
    assert str(t) == repr(t)
    back = t.to_pandas()
    assert list(back.columns) == ["a", "b", "price"]
    assert back["a"].tolist() == [1, 2] and back["b"].tolist() == ["x", "y"]
    assert m.Table.from_pandas(frame, types={"a": "INT"}).types["a"].to_python() == 4


def test_table_columns_by_attribute(frame):
    t = m.Table.from_pandas(frame)
    assert t.price.to_list() == [1.5, 2.5]
    assert t.a.to_list() == [1, 2]
    with pytest.raises(AttributeError, match="Attribute 'zzz' was not found."):
        t.zzz


def test_table_members_win_over_columns():
    t = m.Table.from_pandas(pd.DataFrame({"name": [1], "type": [2]}))
    assert isinstance(t.name, str)
    assert isinstance(t.type, m.DataType)
    assert t["name"].to_list() == [1]


def test_table_name_types_and_flags(frame):
    t = m.Table.from_pandas(frame)
    name = t.name
    assert len(name) == 4 and (name[0].isalpha()) and all(c.isalnum() or c == "_" for c in name)
    assert t.name == name  # the same engine table keeps its name
    assert list(t.types) == ["a", "b", "price"]
    assert str(t.types["b"]) == "STRING"
    assert t.is_shared is False
    assert str(t.form) == "TABLE"


EMPTY = [m.Vector, m.AnyVector, m.ArrayVector, m.Pair, m.Matrix, m.Set, m.Dictionary, m.Table]


@pytest.mark.parametrize("cls", EMPTY)
@pytest.mark.parametrize("use", [str, repr, len, lambda v: v.type])
def test_empty_containers(cls, use):
    if cls is m.Dictionary and use not in (str, repr, len):
        assert int(use(cls())) == 27  # a fixed type: the value is not read
        return
    with pytest.raises(m.InterfaceError, match="Invalid Reference of Object."):
        use(cls())


def test_empty_table_attribute_is_attribute_error():
    with pytest.raises(AttributeError):
        m.Table().a


def test_share_returns_the_same_table_and_marks_it():
    t = m.Table.from_pandas(pd.DataFrame({"a": [1]}))
    assert t.is_shared is False
    assert t.share("wrappers_test_shared") is t
    assert t.is_shared is True
    assert t.share("wrappers_test_shared", readonly=True) is t
    with pytest.raises(TypeError):
        t.share("wrappers_test_shared", True)
    with pytest.raises(RuntimeError, match="already shared"):
        m.Table.from_pandas(pd.DataFrame({"a": [1]})).share("wrappers_test_shared")


def test_pair():
    p = m.create_pair(m.Int(1), m.Int(2))
    assert type(p) is m.Pair
    assert (str(p.type), str(p.form), int(p.form)) == ("INT", "PAIR", 2)
    assert repr(p) == "Pair(" + str(p) + ", type=INT)"
    assert p.to_list() == [1, 2]
    assert [x.to_python() for x in p] == [1, 2]
    assert len(p) == 2 and p[1].to_python() == 2
    p[0] = 5
    assert p.to_list() == [5, 2]


def test_iterator_text_type_and_form():
    v = m.Vector.from_list([1, 2])
    it = iter(v)
    assert str(it) == repr(it) and str(v) in str(it)
    assert (str(it.type), str(it.form)) == ("LONG", "VECTOR")
    with pytest.raises(TypeError):
        m.Iterator()


OPERATIONS = {
    "it % 1": lambda it, c: it % 1, "1 % it": lambda it, c: 1 % it, "it + 1": lambda it, c: it + 1,
    "it < 1": lambda it, c: it < 1, "-it": lambda it, c: -it, "abs(it)": lambda it, c: abs(it),
    "container + it": lambda it, c: c + it, "len(it)": lambda it, c: len(it),
    "copy(it) + 1": lambda it, c: copy.copy(it) + 1, "deepcopy(it)": lambda it, c: copy.deepcopy(it),
}


@pytest.mark.parametrize("script", ["1 2 3", "(1, `a, 2.5)", "(table(1 2 as a), 1)"])
def test_an_iterator_is_no_value_as_python_s_own_are_none(script):
    # An iterator over a tuple was taken for the tuple by the engine's operators, which recursed until the
    # stack ran out (a process of many GB under the thread sanitizer).
    m.pn_init([])
    s = m.Session()
    container = s.exec(script)
    refused = {}
    for name, operation in OPERATIONS.items():
        try:
            operation(iter(container), container)
            refused[name] = None
        except TypeError:
            refused[name] = "TypeError"
    handed = []
    for road in (lambda it: s.exec("x + 1", {"x": it}), lambda it: s.call("size", it),
                 lambda it: s.exec("toJson(x)", {"x": it})):
        try:
            road(iter(container))
            handed.append(None)
        except m.DataError as e:
            handed.append("Iterator'> to Scalar as it is an unsupported python type" in str(e))
    it = iter(container)
    first = next(it)
    # Equality is identity, as for Python's iterators.
    assert (refused, handed, it == it, it != first) == (dict.fromkeys(OPERATIONS, "TypeError"), [True] * 3, True, True)


def test_in_walks_an_iterator_on_to_the_item():
    m.pn_init([])
    it = iter(m.Session().exec("1 2 3 4"))
    assert (2 in it, [x.to_python() for x in it], 9 in iter(m.Session().exec("1 2"))) == (True, [3, 4], False)


def test_table_attribute_in_meta_code_mode_is_a_column_reference():
    m.pn_init([])
    t = m.Table.from_pandas(pd.DataFrame({"a": [1]}))
    with m.MetaCodeContextImpl.create():
        refs = [t.a, t.zzz]  # nothing raises, whether the column exists or not
    for ref, column in zip(refs, ["a", "zzz"]):
        assert int(ref.type) == 22  # CODE
        # the engine's column reference, qualified by the table's name
        made = m._global_exec("sqlCol('" + column + "', NULL, NULL, '" + t.name + "')")
        assert str(ref) == str(made)
    assert t.a.to_list() == [1]


def test_engine_values_fetched_again():
    m.pn_init([])
    s = m.Session()
    named = s.exec("u = table(1 2); u").name
    assert len(named) == 4 and s.exec("u").name == named  # the generated name stays
    w1, w2 = s.exec("w = 1 2 3; w"), s.exec("w")
    assert w1 is not w2 and hash(w1) == hash(w2)
    assert (3 in w1, 9 in w1) == (True, False)


def test_values_without_a_class_of_their_own_are_unknown():
    m.pn_init([])
    sym = m.Session().exec("`abc")
    assert type(sym) is m.Unknown and not isinstance(sym, m.Scalar)
    assert (str(sym), repr(sym)) == ("abc", "Unknown(abc)")
    assert (int(sym.type), str(sym.form)) == (17, "SCALAR")
    with pytest.raises(m.NotSupportedError, match="The truth value of a Constant is ambigous."):
        bool(sym)



DICTIONARIES = [
    ('d = dict(STRING, ANY); d["a"] = 1; d["é"] = dict(STRING, ANY); d["é"]["x"] = [1.5, NULL]; d["n"] = NULL; '
     'd["s"] = "txt"; d["t"] = 2024.01.02T09:30:00.000; d', True, ["a", "é", "n", "s", "t", "zz", ""]),
    ('d = dict(SYMBOL, ANY); d[`a] = 3; d[`b] = [1, 2]; d', True, ["a", "b", "c"]),
    ('d = dict(STRING, DOUBLE); d["a"] = 3.5; d["b"] = NULL; d', False, ["a", "b", "c"]),
    ('d = dict(INT, ANY); d[1] = 2; d[2] = "x"; d', True, [1, 2, 3, "1"]),
]


def same(a, b):
    return type(a) is type(b) and repr(a) == repr(b)


@pytest.mark.parametrize("script, any_values, keys", DICTIONARIES, ids=["STRING ANY", "SYMBOL ANY", "STRING DOUBLE", "INT ANY"])
def test_dictionary_reads_by_key_and_to_dict_agree_with_items(script, any_values, keys):
    d = m.Session().exec(script)
    by_items = {}
    for key, value in d.items():
        by_items[key.to_python()] = value
    plain = d.to_dict()
    assert list(plain) == list(by_items)
    for key, value in by_items.items():
        assert same(plain[key], value if any_values else value.to_python()), key
    for key in keys:
        # a text key is read directly; an engine STRING key goes the general way
        general = d[m.String(key)] if isinstance(key, str) else d[key]
        assert same(d[key], general), key
        if key in by_items:
            assert same(d[key], by_items[key]), key


@pytest.mark.parametrize("script", [
    'd = dict(STRING, ANY); d["a"] = 1.5; d["b"] = "x"; d',
    'd = dict(STRING, DOUBLE); d["a"] = 1.5; d["b"] = 2.5; d',
], ids=["ANY", "DOUBLE"])
def test_repeated_reads_follow_writes(script):
    d = m.Session().exec(script)
    first = d["a"]
    assert same(d["a"], first) and d["a"].to_python() == 1.5
    d["a"] = 7.25
    assert d["a"].to_python() == 7.25 and type(d["a"]) is type(first)
    for _ in range(40):  # more reads than the wrappers a dictionary keeps
        assert d["a"].to_python() == 7.25
    d["a"] = 8.0
    assert d["a"].to_python() == 8.0



# dictUpdate!(d, f, keys, values): d[k] = f(d[k], v) for a key present (or given before in the call),
# d[k] = v otherwise; a value the dictionary's type refuses is skipped; a call whose f fails on any key
# leaves the dictionary as it was. Each dictionary starts as 1 -> 1.0, 2 -> 2.0, 3 -> 3.0 (a, b, c for
# text keys).
DICT_UPDATES = [
    ("dict(INT, DOUBLE)", "add, 2 3 4 5, 10.0 20.0 30.0 40.0", [1, 2, 3, 4, 5], [1, 12, 23, 30, 40]),
    ("dict(INT, DOUBLE, true)", "add, 5 2 4 1, 10.0", [1, 2, 3, 5, 4], [11, 12, 3, 10, 10]),
    ("dict(INT, DOUBLE)", "add, 2 2 4 4 1, 10.0 20.0 30.0 40.0 50.0", [1, 2, 3, 4], [51, 32, 3, 70]),
    ("dict(LONG, DOUBLE)", "add, 1 2 9, 10 20 30", [1, 2, 3, 9], [11, 22, 3, 30]),
    ("dict(STRING, DOUBLE)", "add, `b`d`a, 1.0 2.0 3.0", ["a", "b", "c", "d"], [4, 3, 3, 2]),
    ("dict(SYMBOL, DOUBLE)", "add, symbol(`b`d`a), 1.0 2.0 3.0", ["a", "b", "c", "d"], [4, 3, 3, 2]),
    ("dict(STRING, DOUBLE)", "add, symbol(`b`d), 1.0 2.0", ["a", "b", "c", "d"], [1, 3, 3, 2]),
    ("dict(INT, DOUBLE)", "def(a, b){ return iif(a > 1.5, `x, a + b) }, 1 2 3 9, 1.0", [1, 2, 3, 9], [2, 2, 3, 1]),
    ("dict(INT, DOUBLE)", "def(a, b){ if (a > 1.5) { return nosuch(a) }; return a + b }, 1 2 3 9, 1.0",
     [1, 2, 3], [1, 2, 3]),
    ("dict(INT, DOUBLE)", "add, (1, 2, 9), 1.0", [1, 2, 3, 9], [2, 3, 3, 1]),
]


@pytest.mark.parametrize("kind, args, keys, values", DICT_UPDATES)
def test_dict_update_builds_on_present_keys_or_changes_nothing(kind, args, keys, values):
    s = m.Session()
    text = "STRING" in kind or "SYMBOL" in kind
    s.exec(f"d = {kind}; d[{'`a`b`c' if text else '1 2 3'}] = 1.0 2.0 3.0; 0")
    if "nosuch" in args:
        with pytest.raises(RuntimeError, match="nosuch"):
            s.exec(f"dictUpdate!(d, {args})")
    else:
        s.exec(f"dictUpdate!(d, {args}); 0")
    got = dict(zip(s.exec("keys(d)").to_list(), s.exec("values(d)").to_list()))
    assert got == dict(zip(keys, values))
    if "true" in kind:
        # An ordered dictionary keeps its keys' places and takes its new keys in the order given.
        assert s.exec("keys(d)").to_list() == keys


# dictUpdate! keeps the very table or dictionary it is given (or the one its function answers): a write through
# the dictionary reaches it.
HELD_BY_DICT_UPDATE = [
    ("dict(STRING, ANY)", "dictUpdate!(D, def(a, b) { return b }, 'k', [t])"),
    ("dict(STRING, ANY)", "D['k'] = t; dictUpdate!(D, def(a, b) { return a }, 'k', [0])"),
    ("dict(STRING, ANY)", "dictUpdate!(D, def(a, b) { return b }, ['k', 'k'], (0, t))"),
    ("dict(STRING, ANY)", "dictUpdate!(D, def(a, b) { return b }, symbol(['k']), [t])"),
    ("dict(SYMBOL, ANY)", "dictUpdate!(D, def(a, b) { return b }, `k, [t])"),
    ("syncDict(STRING, ANY)", "dictUpdate!(D, def(a, b) { return b }, 'k', [t])"),
]


@pytest.mark.parametrize("kind, update", HELD_BY_DICT_UPDATE)
def test_dict_update_holds_the_table_it_is_given(kind, update):
    s = m.Session()
    s.exec(f"t = table(1 2 3 as a, 1.0 2.0 3.0 as b); D = {kind}; {update}; 0")
    s.exec("tableInsert(D['k'], 9, 9.0); 0")
    assert s.exec("rows(t)").to_python() == 4


def test_dict_update_holds_the_dictionary_it_is_given():
    s = m.Session()
    s.exec("e = dict(STRING, ANY); D = dict(STRING, ANY); dictUpdate!(D, def(a, b) { return b }, 'k', [e]); 0")
    s.exec("x = D['k']; x['new'] = 1; 0")
    assert s.exec("size(e)").to_python() == 1
