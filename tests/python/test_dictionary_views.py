"""Dictionary keys(), values(), items() and iteration: what each walk yields agrees with to_dict() and with the
engine's own key and value vectors across key and value types; a walk stays sound when the dictionary changes
under it (keys as they were when the walk began, each value as it is at its step); pairs and keys handed out
earlier keep what they held while later walks reuse what nothing else holds."""
import collections.abc
import gc
import itertools
from decimal import Decimal as D

import pytest

import _ziraduzuz as m


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


def same(a, b):
    return type(a) is type(b) and repr(a) == repr(b)


def rest(it):
    """What an iterator yields from here on, read by next() alone."""
    out = []
    while True:
        try:
            out.append(next(it))
        except StopIteration:
            return out


# (script making d, or a function making the Dictionary, whether its values come back wrapped from to_dict)
DICTIONARIES = {
    "INT LONG": ("d = dict(INT, LONG); d[1] = 10; d[2] = NULL; d[-3] = 30; d", False),
    "STRING DOUBLE": ('d = dict(STRING, DOUBLE); d["a"] = 1.5; d["b"] = NULL; d["é"] = 2.5; d[""] = 0.0; d', False),
    "SYMBOL ANY": ("d = dict(SYMBOL, ANY); d[`a] = 3; d[`b] = [1, 2]; d[`c] = NULL; d", True),
    "DATE TIMESTAMP": ("d = dict(DATE, TIMESTAMP); d[2024.01.02] = 2024.01.02T09:30:00.000; d[2024.01.03] = NULL; d",
                       False),
    "MONTH STRING": ('d = dict(MONTH, STRING); d[2024.01M] = "x"; d[2024.02M] = ""; d', False),
    "DOUBLE INT": ("d = dict(DOUBLE, INT); d[0.1] = 1; d[2.5] = NULL; d", False),
    "STRING DECIMAL64": (lambda: m.Dictionary.from_dict({"p": D("1.125"), "q": None, "r": D("-0.001")},
                                                        key_type="STRING", val_type="DECIMAL64(3)"), False),
    "DECIMAL32 DOUBLE": (lambda: m.Dictionary.from_dict({D("1.50"): 1.5, D("-2.25"): None},
                                                        key_type="DECIMAL32(2)", val_type="DOUBLE"), False),
    "LONG DECIMAL128 ANY": ("d = dict(LONG, ANY); d[7] = decimal128(-2.5, 4); d[8] = 2024.01.02T09:30:00.000; d", True),
    "STRING nested ANY": ('d = dict(STRING, ANY); d["row"] = dict(STRING, ANY); d["row"]["close"] = 1.5; '
                          'd["v"] = [1.5, NULL]; d["t"] = table(1 2 as x); d["n"] = NULL; d["s"] = "txt"; d', True),
    "ordered STRING ANY": ('d = dict(STRING, ANY, true); d["z"] = 1; d["a"] = 2; d["m"] = 3; d', True),
    "synchronized STRING ANY": ('d = syncDict(STRING, ANY); d["a"] = 1; d["b"] = "x"; d', True),
    "empty": ("d = dict(STRING, ANY); d", True),
}


@pytest.mark.parametrize("script, wrapped", DICTIONARIES.values(), ids=DICTIONARIES.keys())
def test_walks_agree_with_to_dict_and_the_engine_vectors(script, wrapped):
    s = m.Session()
    if callable(script):
        s.exec("1", {"d": script()})
    d = s.exec("d" if callable(script) else script)
    plain = d.to_dict()
    engine_keys, engine_values = list(s.exec("d.keys()")), list(s.exec("d.values()"))
    for _ in range(2):  # a second walk may find the key wrappers of the first
        keys, values, items, walked = list(d.keys()), list(d.values()), list(d.items()), list(d)
        assert len(d.keys()) == len(d.values()) == len(plain) == len(keys)
        assert [k.to_python() for k in keys] == list(plain)
        for i, (k, v) in enumerate(items):
            assert type(items[i]) is m.AnyVector and len(items[i]) == 2
            assert same(k, keys[i]) and same(k, walked[i]) and same(k, engine_keys[i])
            assert same(v, values[i]) and same(v, engine_values[i])
            want = list(plain.values())[i]
            assert same(v, want) if wrapped else v.to_python() == want
            assert same(items[i][0], k) and same(items[i][1], v)


def test_a_walk_after_another_finds_the_keys_of_its_own_dictionary():
    """Key wrappers found again by place stand only for equal keys: same text of another type, same number of
    another width, nearly equal doubles, keys moved or dropped."""
    s = m.Session()
    scripts = [
        'd = dict(STRING, INT); d["a"] = 1; d["b"] = 2; d',
        "d = dict(SYMBOL, INT); d[`a] = 1; d[`b] = 2; d",
        'd = dict(STRING, INT); d["b"] = 1; d["a"] = 2; d',
        "d = dict(INT, INT); d[1] = 1; d[2] = 2; d",
        "d = dict(LONG, INT); d[1] = 1; d[2] = 2; d",
        "d = dict(DATE, INT); d[1970.01.02] = 1; d[1970.01.03] = 2; d",
        "d = dict(DOUBLE, INT); d[0.1] = 1; d[0.2] = 2; d",
        "d = dict(DOUBLE, INT); d[0.1 + 1e-15] = 1; d[0.2] = 2; d",
        'd = dict(STRING, INT); d["a"] = 1; d',
        'd = dict(STRING, INT); d["é"] = 1; d["a"] = 2; d["c"] = 3; d',
    ]
    for script in scripts * 2:
        d = s.exec(script)
        engine_keys = list(s.exec("d.keys()"))
        for walk in (list(d), list(d.keys()), [k for k, _ in d.items()]):
            assert len(walk) == len(engine_keys)
            assert all(same(k, e) for k, e in zip(walk, engine_keys)), script
            assert [k.to_python() for k in walk] == [e.to_python() for e in engine_keys]


# (change made after the walk's first step, keys the walk yields, values it yields)
CHANGES = [
    ("", ["a", "b", "c"], [1, 2, 3]),
    ('d["b"] = 9', ["a", "b", "c"], [1, 9, 3]),
    ('d.erase!("b")', ["a", "b", "c"], [1, None, 3]),
    ('d["x"] = 7', ["a", "b", "c"], [1, 2, 3]),
    ('d.erase!("a"); d.erase!("b"); d.erase!("c")', ["a", "b", "c"], [1, None, None]),
    ("d.clear!()", ["a", "b", "c"], [1, None, None]),
    ('d.clear!(); d["c"] = 30; d["b"] = 20', ["a", "b", "c"], [1, 20, 30]),
]


@pytest.mark.parametrize("kind", ["dict(STRING, LONG)", "dict(STRING, ANY)", "syncDict(STRING, ANY)"])
@pytest.mark.parametrize("change, keys, values", CHANGES)
def test_a_walk_keeps_its_keys_and_reads_each_value_at_its_step(kind, change, keys, values):
    s = m.Session()
    d = s.exec(f'd = {kind}; d["a"] = 1; d["b"] = 2; d["c"] = 3; d')
    items, vals, ks = iter(d.items()), iter(d.values()), iter(d.keys())
    got_items, got_values, got_keys = [next(items)], [next(vals)], [next(ks)]
    if change:
        s.exec(change)
    got_items += rest(items)
    got_values += rest(vals)
    got_keys += rest(ks)
    assert [k.to_python() for k, _ in got_items] == keys == [k.to_python() for k in got_keys]
    assert [v.to_python() for _, v in got_items] == values == [v.to_python() for v in got_values]
    # A walk begun after the change sees the dictionary as it is now.
    assert [(k.to_python(), v.to_python()) for k, v in d.items()] == list(
        {k: (v.to_python() if hasattr(v, "to_python") else v) for k, v in d.to_dict().items()}.items())


def test_pairs_and_their_iterators_kept_by_the_caller_keep_their_entries():
    s = m.Session()
    d = s.exec('d = dict(STRING, ANY); for (i in 0:5) { d["k" + string(i)] = i * 10 }; d')
    want = [(f"k{i}", i * 10) for i in range(5)]
    assert [tuple(x.to_python() for x in pair) for pair in list(d.items())] == want
    kept, kept_iter, seen = None, None, []
    for pair in d.items():
        key, value = pair
        seen.append((key.to_python(), value.to_python()))
        if kept is None:
            kept, kept_iter = pair, iter(pair)
            assert next(kept_iter).to_python() == "k0"
    assert seen == want
    assert kept.to_list() == ["k0", 0] and next(kept_iter).to_python() == 0
    with pytest.raises(StopIteration):
        next(kept_iter)
    # A pair changed by its holder yields what it holds now.
    pair = next(iter(d.items()))
    pair[1] = "other"
    assert [x.to_python() for x in pair] == ["k0", "other"]
    assert d["k0"].to_python() == 0


@pytest.mark.parametrize("writes", [[], [(0, "x")], [(1, 7.5)], [(0, "x"), (1, None)], [(1, 1), (1, 2)]],
                         ids=["none", "key", "value", "both", "value twice"])
def test_a_pair_unpacked_again_and_again_yields_what_it_holds_at_each_unpacking(writes):
    """Unpacking one pair over and over (its iterator reused) after each of a run of writes to it, and with
    a second iterator over it alive meanwhile: each unpacking yields the pair's elements of that moment."""
    s = m.Session()
    d = s.exec('d = dict(STRING, ANY); d["a"] = 1.5; d["b"] = dict(STRING, ANY); d')
    for pair in list(d.items()):
        for _ in range(2):
            k, v = pair
            assert same(k, pair[0]) and same(v, pair[1])
        other = iter(pair)
        for place, value in writes:
            pair[place] = value
            k, v = pair
            assert same(k, pair[0]) and same(v, pair[1]) and (k, v)[place].to_python() == value
        # The iterator made before the writes reads the pair as it is now.
        got = rest(other)
        assert len(got) == 2 and same(got[0], pair[0]) and same(got[1], pair[1])
    # The walk itself is unchanged.
    assert [k.to_python() for k, _ in d.items()] == ["a", "b"]


def test_a_walk_outlives_the_wrapper_and_variable_of_its_dictionary():
    s = m.Session()
    items = s.exec('d = dict(STRING, ANY); d["a"] = dict(STRING, ANY); d["a"]["x"] = 1.5; d["b"] = 2; d').items()
    it = iter(items)
    del items
    s.exec("undef(`d)")
    gc.collect()
    (k1, v1), (k2, v2) = rest(it)
    assert (k1.to_python(), v1["x"].to_python(), k2.to_python(), v2.to_python()) == ("a", 1.5, "b", 2)


def test_dictionary_walks_in_a_strategy_callback():
    """A callback walking each step's dictionaries with items(), keys() and values() sees each step's rows."""
    s = m.Session()
    seen = []

    def on_step(msg):
        rows = {k.to_python(): v["close"].to_python() for k, v in msg.items()}
        assert [k.to_python() for k in msg.keys()] == list(rows)
        assert [v["close"].to_python() for v in msg.values()] == list(rows.values())
        seen.append(rows)

    s.exec("""def steps(f) {
        for (t in 0:4) {
            msg = dict(STRING, ANY)
            for (i in 0:3) { r = dict(STRING, ANY); r["close"] = double(t * 10 + i); msg["s" + string(i)] = r }
            f(msg)
        }
    }""")
    s.exec("steps")(m.FunctionDef(on_step))
    assert seen == [{f"s{i}": float(t * 10 + i) for i in range(3)} for t in range(4)]


def test_view_objects():
    d = m.Dictionary.from_dict({"a": 1, "b": 2})
    assert type(d.keys()) is m.DictionaryKeys and type(d.values()) is m.DictionaryValues
    assert isinstance(iter(d.keys()), m.Iterator) and isinstance(iter(d), m.Iterator)
    values = iter(d.values())
    assert iter(values) is values
    for call in (lambda: m.Dictionary().keys(), lambda: m.Dictionary().values(), lambda: iter(m.Dictionary())):
        with pytest.raises(m.InterfaceError, match="Invalid Reference of Object."):
            call()


@pytest.mark.parametrize("view", ["items", "keys", "values"])
def test_each_view_iterator_is_an_iterator_of_its_own(view):
    """iter() of a view's iterator is the iterator itself, so iter(), zip() and islice() take it where it is."""
    d = m.Dictionary.from_dict({"a": 1, "b": 2, "c": 3})
    plain = (lambda x: tuple(v.to_python() for v in x)) if view == "items" else (lambda x: x.to_python())
    want = [plain(x) for x in getattr(d, view)()]
    it = iter(getattr(d, view)())
    assert iter(it) is it and isinstance(it, collections.abc.Iterator)
    assert [plain(x) for x in list(iter(getattr(d, view)()))] == want
    assert [(i, plain(x)) for i, x in zip(range(5), iter(getattr(d, view)()))] == list(enumerate(want))
    assert [plain(x) for x in itertools.islice(it, 1, None)] == want[1:]
    assert list(it) == []


WALKS = {
    "items": (lambda d: d.items(), lambda x: tuple(v.to_python() for v in x)),
    "keys": (lambda d: d.keys(), lambda x: x.to_python()),
    "values": (lambda d: d.values(), lambda x: x.to_python()),
    "iteration": (lambda d: d, lambda x: x.to_python()),
}


@pytest.mark.parametrize("view, plain", WALKS.values(), ids=WALKS.keys())
def test_nested_interrupted_and_kept_walks_each_see_the_whole_dictionary(view, plain):
    """Walks that overlap (a loop inside a loop over the same dictionary or another), one broken off and
    one begun again, each yield what a walk of their own would."""
    s = m.Session()
    d = s.exec('d = dict(STRING, LONG); for (i in 0:4) { d["k" + string(i)] = i }; d')
    e = s.exec('e = dict(STRING, LONG); e["x"] = 10; e["y"] = 20; e')
    whole, other = [plain(x) for x in view(d)], [plain(x) for x in view(e)]
    assert len(whole) == 4 and len(other) == 2
    pairs = [(plain(a), plain(b)) for a in view(d) for b in view(d)]
    assert pairs == [(a, b) for a in whole for b in whole]
    mixed = [(plain(a), plain(b)) for a in view(d) for b in view(e)]
    assert mixed == [(a, b) for a in whole for b in other]
    for x in view(d):
        break
    assert [plain(x) for x in view(d)] == whole
    it = iter(view(d))
    first = plain(next(it))
    assert [plain(x) for x in view(e)] == other
    assert [first] + [plain(x) for x in rest(it)] == whole


def _plain(x):
    if isinstance(x, m.Dictionary):
        return {k: _plain(v) for k, v in x.to_dict().items()}
    return x.to_python() if hasattr(x, "to_python") else x


# Ways of reading a pair a walk handed out: through the engine value it holds, or through an iterator over
# it that the caller keeps while the walk goes on (`keep` takes the iterator and gives what it yields later).
PAIR_READS = {
    "to_list": lambda pair, keep: [_plain(x) for x in pair.to_list()],
    "repr": lambda pair, keep: repr(pair),
    "len and subscripts": lambda pair, keep: (len(pair), _plain(pair[0]), _plain(pair[1])),
    "engine function": lambda pair, keep: m.Session().exec("def (x) { return x[0] + '=' + string(size(x)) }")(
        pair).to_python(),
    "copy": lambda pair, keep: repr(pair.__copy__()),
    "iterator kept": lambda pair, keep: keep(iter(pair)),
}


@pytest.mark.parametrize("read", PAIR_READS.values(), ids=PAIR_READS.keys())
@pytest.mark.parametrize("script", [
    'd = dict(STRING, ANY); for (i in 0:4) { r = dict(STRING, ANY); r["x"] = double(i); d["s" + string(i)] = r }; d',
    'd = dict(STRING, ANY); for (i in 0:4) { d["s" + string(i)] = i * 1.5 }; d',
    'd = dict(STRING, ANY); d["a"] = 1; d["b"] = NULL; d["c"] = "t"; d',
], ids=["rows", "scalars", "with a null"])
def test_a_pair_read_during_or_after_the_walk_holds_its_entry(script, read):
    """Each pair a loop unpacks, read there (its engine value, its text, subscripts, an engine function, a
    copy, an iterator kept past the entry) or after the loop, holds its own entry: the same as the pairs of
    a walk whose pairs are all kept."""
    d = m.Session().exec(script)
    entries = [(_plain(k), _plain(v)) for k, v in list(d.items())]
    iterators = []

    def keep(it):
        iterators.append(it)
        return len(iterators)

    want = [read(pair, lambda it: None) for pair in list(d.items())]
    # The walk hands the same pair object out again when nothing else holds it.
    got = []
    for pair in d.items():
        key, value = pair
        got.append(read(pair, keep))
        assert (_plain(key), _plain(value)) == entries[len(got) - 1]
    assert [x for x in got if not isinstance(x, int)] == [x for x in want if x is not None]
    assert [[_plain(x) for x in rest(it)] for it in iterators] == [list(e) for e in entries] * bool(iterators)
    # Pairs kept past the walk.
    kept = []
    for pair in d.items():
        key, value = pair
        kept.append(pair)
    assert [[_plain(x) for x in pair.to_list()] for pair in kept] == [list(e) for e in entries]
    assert [[_plain(x) for x in pair] for pair in kept] == [list(e) for e in entries]
