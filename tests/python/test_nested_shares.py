"""A value handed across the Python boundary is a share at every depth: a write through a tuple, dictionary or
synchronized dictionary nested in another, down to the table, vector or dictionary at the bottom, reaches
neither the caller's value nor the answer's source."""
import pytest

import _ziraduzuz as m


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


@pytest.fixture
def s():
    return m.Session()


KINDS = ["tuple", "dict", "syncDict"]
MAKE = {"tuple": "L{i} = (L{j},)",
        "dict": "L{i} = dict(STRING, ANY); L{i}['k'] = L{j}",
        "syncDict": "L{i} = syncDict(STRING, ANY); L{i}['k'] = L{j}"}
STEP = {"tuple": 0, "dict": "k", "syncDict": "k"}
# The value at the bottom: its script, how Python writes it, how Python reads it back.
LEAVES = {
    "vector": ("L0 = 1 2 3", lambda v: v.__setitem__(0, 9), lambda v: v.to_list()),
    "table": ("L0 = table(1 2 3 as a)", lambda v: v["a"].__setitem__(0, 9), lambda v: v["a"].to_list()),
    "keyed table": ("L0 = keyedTable(`q, table(1 2 3 as q, 1 2 3 as a))", lambda v: v["a"].__setitem__(0, 9),
                    lambda v: v["a"].to_list()),
    "typed dictionary": ("L0 = dict(STRING, INT); L0['a'] = 1; L0['b'] = 2; L0['c'] = 3",
                         lambda v: v.__setitem__("a", 9), lambda v: [v[k] for k in ("a", "b", "c")]),
}
WRITTEN, BEFORE = [9, 2, 3], [1, 2, 3]


def levels(depth, outer):
    """The container kinds from the outermost in: `depth` containers inside the outermost, each kind in turn."""
    start = KINDS.index(outer)
    return [KINDS[(start + i) % len(KINDS)] for i in range(depth + 1)]


def build(kinds, leaf):
    """The script that makes x: the leaf inside the containers `kinds` (outermost first)."""
    lines = [LEAVES[leaf][0]]
    for i, kind in enumerate(reversed(kinds), start=1):
        lines.append(MAKE[kind].format(i=i, j=i - 1))
    lines.append(f"x = L{len(kinds)}; L0 = 0")
    return "; ".join(lines)


def bottom(value, kinds):
    for kind in kinds:
        value = value[STEP[kind]]
    return value


def plain(values):
    return [v.to_python() if hasattr(v, "to_python") else v for v in values]


CASES = [(depth, outer, leaf) for depth in (1, 2, 3, 4) for outer in KINDS for leaf in LEAVES]
IDS = [f"{leaf} in {'-'.join(levels(d, o))}" for d, o, leaf in CASES]


@pytest.mark.parametrize("depth, outer, leaf", CASES, ids=IDS)
def test_a_python_function_writes_a_share_at_every_depth_of_its_argument(s, depth, outer, leaf):
    kinds = levels(depth, outer)
    _, write, read = LEAVES[leaf]

    def g(x):
        write(bottom(x, kinds))
        return plain(read(bottom(x, kinds)))

    s.exec(build(kinds, leaf) + "; 0", {"g": m.FunctionDef(g)})
    seen = plain(s.exec("g(x)").to_list())
    assert (seen, plain(read(bottom(s.exec("x"), kinds)))) == (WRITTEN, BEFORE)


ANSWER_ROADS = {
    "a script call": lambda s: s.exec("fid(x)"),
    "a Python call of a script function": lambda s: s.exec("fid")(s.exec("x")),
}


@pytest.mark.parametrize("road", list(ANSWER_ROADS))
@pytest.mark.parametrize("depth, outer, leaf", CASES, ids=IDS)
def test_an_answer_is_a_share_at_every_depth(s, depth, outer, leaf, road):
    kinds = levels(depth, outer)
    _, write, read = LEAVES[leaf]
    s.exec(build(kinds, leaf) + "; def fid(y) { return y }; 0")
    answer = ANSWER_ROADS[road](s)
    write(bottom(answer, kinds))
    assert (plain(read(bottom(answer, kinds))), plain(read(bottom(s.exec("x"), kinds)))) == (WRITTEN, BEFORE)


def test_a_value_reached_twice_is_shared_once(s):
    seen = []

    def g(x):
        x[0]["v"][0] = 9
        seen.append(x[1]["v"].to_list())
        return 0

    s.exec("inner = dict(STRING, ANY); inner['v'] = 1 2 3; x = (inner, inner); 0", {"g": m.FunctionDef(g)})
    s.exec("g(x)")
    assert (seen, s.exec("x[0]['v']").to_list(), s.exec("x[1]['v']").to_list()) == ([[9, 2, 3]], [1, 2, 3],
                                                                                    [1, 2, 3])


def test_a_dictionary_holding_itself_is_handed_as_a_share_holding_itself(s):
    seen = []

    def g(d):
        d["self"]["v"][0] = 9
        seen.append(d["v"].to_list())
        return 0

    s.exec("d = dict(STRING, ANY); d['v'] = 1 2 3; d['self'] = d; g(d); d['self'] = 0; 0", {"g": m.FunctionDef(g)})
    assert (seen, s.exec("d['v']").to_list()) == ([[9, 2, 3]], [1, 2, 3])


DEEP = 100000


@pytest.mark.parametrize("road", ["g(x)", "fid(x)"])
def test_a_value_nested_past_the_stack_is_still_a_share(s, road):
    def bottom_of(x):
        for _ in range(DEEP):
            x = x[0]
        return x[0]

    def g(x):
        bottom_of(x)[0] = 9
        return 0

    s.exec(f"x = (1 2 3,); for (i in seq(1, {DEEP})) {{ x = (x,) }}; def fid(y) {{ return y }}; 0",
           {"g": m.FunctionDef(g)})
    try:
        answer = s.exec(road)
        if road == "fid(x)":
            g(answer)
        assert bottom_of(s.exec("x")).to_list() == [1, 2, 3]
    finally:
        s.exec("undef(`x); 0")
