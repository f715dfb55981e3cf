"""Reads of a dictionary's members by text key through one wrapper: the same key read again answers the
member the dictionary holds at that moment, whatever changed in between (a member replaced, removed,
re-added with another type, other keys added, the dictionary cleared or written through the wrapper),
for plain, typed and synchronized dictionaries and for key texts made at run time."""
import pytest

import _ziraduzuz as m


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


# (dictionary made by the script, change between the two reads, value of "a" after it)
CASES = [
    ('dict(STRING, ANY)', 'd["a"] = 2.5', 2.5),
    ('dict(STRING, ANY)', 'd["a"] = "text"', "text"),
    ('dict(STRING, ANY)', 'd.erase!("a")', None),
    ('dict(STRING, ANY)', 'd.erase!("a"); d["a"] = 7', 7),
    ('dict(STRING, ANY)', 'd.clear!()', None),
    ('dict(STRING, ANY)', 'd["other"] = 3', 1.5),
    ('dict(STRING, ANY)', '', 1.5),
    ('dict(STRING, DOUBLE)', 'd["a"] = 2.5', 2.5),
    ('syncDict(STRING, ANY)', 'd["a"] = 2.5', 2.5),
    ('dict(STRING, ANY, true)', 'd["a"] = 2.5', 2.5),
]


@pytest.mark.parametrize("make, change, after", CASES)
def test_a_key_read_again_answers_what_the_dictionary_holds_now(make, change, after):
    s = m.Session()
    d = s.exec(f'd = {make}; d["a"] = 1.5; d["b"] = 2; d')
    runtime_key = "".join(["a"])  # another text object of the same text
    for _ in range(3):  # reads repeated with nothing changed in between
        assert (d["a"].to_python(), d[runtime_key].to_python(), d["b"].to_python()) == (1.5, 1.5, 2)
    before = d["a"]
    if change:
        s.exec(change)
    assert d["a"].to_python() == after and d[runtime_key].to_python() == after
    if "clear" not in change:
        assert d["b"].to_python() == 2
    # A member read before the change is the member it was.
    assert before.to_python() == 1.5


def test_writes_through_the_wrapper_and_a_wrapper_reused_for_another_dictionary():
    s = m.Session()
    d = s.exec('d = dict(STRING, ANY); d["a"] = 1; d')
    assert d["a"].to_python() == 1
    d["a"] = 5
    assert d["a"].to_python() == 5
    d["a"] = "five"
    assert d["a"].to_python() == "five"
    # Dictionaries handed to a callback one after the other may come in one reused wrapper.
    seen = []
    f = m.FunctionDef(lambda x: seen.append(x["a"].to_python()))
    s.exec('def h(f) { for (k in 0:6) { g = dict(STRING, ANY); g["a"] = k; f(g) } }')
    s.exec("h")(f)
    assert seen == list(range(6))


def outcome(read):
    """What a read answers, compared by class and text, or the class of what it raises."""
    try:
        value = read()
    except Exception as e:  # noqa: BLE001 - the kind of failure is what is compared
        return ("raises", type(e))
    return (type(value), repr(value))


# (dictionary made by the script, key made by the script)
ENGINE_KEYS = {
    "text key, scalar member": ('d = dict(STRING, ANY); d["a"] = 1.5; d["b"] = NULL; d', '"a"'),
    "text key, null member": ('d = dict(STRING, ANY); d["a"] = 1.5; d["b"] = NULL; d', '"b"'),
    "text key, missing": ('d = dict(STRING, ANY); d["a"] = 1.5; d', '"zz"'),
    "empty text key": ('d = dict(STRING, ANY); d[""] = 3; d', '""'),
    "null text key": ('d = dict(STRING, ANY); d["a"] = 3; d', "string(NULL)"),
    "text key, dictionary member": ('d = dict(STRING, ANY); d["row"] = dict(STRING, ANY); d["row"]["x"] = 2; d',
                                    '"row"'),
    "text key, vector member": ('d = dict(STRING, ANY); d["v"] = [1.5, NULL]; d', '"v"'),
    "text key, typed values": ('d = dict(STRING, DOUBLE); d["a"] = 1.5; d', '"a"'),
    "text key, typed values, missing": ('d = dict(STRING, DOUBLE); d["a"] = 1.5; d', '"q"'),
    "symbol keys": ("d = dict(SYMBOL, ANY); d[`a] = 3; d", '"a"'),
    "synchronized": ('d = syncDict(STRING, ANY); d["a"] = "x"; d', '"a"'),
    "int key": ("d = dict(INT, ANY); d[1] = 10; d[2] = `x; d", "1"),
    "long key of int keys": ("d = dict(INT, ANY); d[1] = 10; d", "1l"),
    "int key, missing": ("d = dict(INT, ANY); d[1] = 10; d", "5"),
    "int key of text keys": ('d = dict(STRING, ANY); d["1"] = 10; d', "1"),
    "text key of int keys": ("d = dict(INT, ANY); d[1] = 10; d", '"1"'),
    "date key": ("d = dict(DATE, DOUBLE); d[2024.01.02] = 1.5; d", "2024.01.02"),
    "double key": ("d = dict(DOUBLE, INT); d[0.5] = 1; d", "0.5"),
    "vector key": ('d = dict(STRING, ANY); d["a"] = 1; d["b"] = 2; d', '["a", "b", "c"]'),
}


@pytest.mark.parametrize("make, key", ENGINE_KEYS.values(), ids=ENGINE_KEYS.keys())
def test_an_engine_key_reads_what_the_general_indexing_reads(make, key):
    """A key that is an engine value (as another dictionary's walk hands it out) answers what the general
    indexing answers for it, also after the dictionary changes and for the same key read again."""
    s = m.Session()
    d, k = s.exec(make), s.exec(key)
    general = m.Dictionary.__getitem__
    for _ in range(2):
        assert outcome(lambda: d[k]) == outcome(lambda: general(d, k))
    if isinstance(k, m.String):
        # The same text as a str key.
        assert outcome(lambda: d[k]) == outcome(lambda: d[k.to_python()])
    s.exec("d.clear!()")
    assert outcome(lambda: d[k]) == outcome(lambda: general(d, k))
