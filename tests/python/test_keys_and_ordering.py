"""Keys of several columns and orderings over them, against NumPy and pandas
on random data with nulls: makeSortedKey sorts as numpy.lexsort, makeKey groups
as pandas, isortTop is the head of a stable argsort, sortBy! sorts as
DataFrame.sort_values; hashBucket is checked for the behaviour a hash
partition needs."""
import collections

import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m


@pytest.fixture(scope="module")
def s():
    m.pn_init([])
    return m.Session()


def columns(seed, n=300):
    rng = np.random.default_rng(seed)
    a = rng.integers(-3, 4, n).astype(np.int64)
    b = rng.choice([-1e300, -2.5, -0.0, 0.0, 1.0, 7.25, 1e-300, np.nan], n)
    c = rng.choice(["", "a", "ab", "a\x01", "b", "ba", "zz"], n)
    return a, b, c


def null_first(values, nulls):
    """Sort keys with nulls as the least value (the engine's order)."""
    return np.where(nulls, -np.inf, values)


def text_rank(texts):
    order = sorted(set(texts))
    return np.array([order.index(t) for t in texts])


@pytest.mark.parametrize("seed", range(3))
def test_sorted_key_orders_as_lexsort(s, seed):
    a, b, c = columns(seed)
    got = s.exec("isort(makeSortedKey(a, b, c))", {"a": a, "b": b, "c": list(c)}).to_list()
    b_key = null_first(np.where(b == 0, 0.0, b), np.isnan(b))
    want = np.lexsort((text_rank(c), b_key, a))   # stable: ties keep their order
    assert got == want.tolist()
    # descending by the key reverses the order of distinct keys
    got = s.exec("isort(makeSortedKey(b, a), false)", {"a": a, "b": b}).to_list()
    want = np.lexsort((np.arange(len(a)), -a, -b_key))
    assert got == want.tolist()


@pytest.mark.parametrize("seed", range(3))
def test_plain_key_groups_as_pandas(s, seed):
    a, b, c = columns(seed)
    groups = s.exec("k = makeKey(a, b, c); select count(*) as n from table(k) group by k",
                    {"a": a, "b": b, "c": list(c)}).to_pandas()["n"].tolist()
    frame = pd.DataFrame({"a": a, "b": np.where(b == 0, 0.0, b), "c": c})
    want = frame.groupby(["a", "b", "c"], dropna=False, sort=False).size().tolist()
    assert sorted(groups) == sorted(want)


def test_keys_of_scalars_and_broadcast(s):
    assert s.exec("typestr(makeKey(1, `a))") == "BLOB"
    assert s.exec("makeKey(1 2, 5) == makeKey(1 2, 5 5)").to_list() == [True, True]
    assert s.exec("makeSortedKey(-1) < makeSortedKey(0)")
    assert s.exec("makeSortedKey(int(NULL)) < makeSortedKey(-100)")
    assert s.exec("makeSortedKey(`ab) > makeSortedKey(`a)")


@pytest.mark.parametrize("script, message", [
    ("makeKey(1 2, 1 2 3)", "the vectors must have the same length"),
    ("makeSortedKey(uuid('5d212a78-cc48-e3b1-4235-b4d91473ee87'))", "argument 1 has type UUID"),
    ("makeKey(matrix(1 2, 3 4))", "argument 1 must be a scalar or a vector"),
])
def test_key_errors(s, script, message):
    with pytest.raises(Exception, match=message):
        s.exec(script)


@pytest.mark.parametrize("values", [
    np.arange(-500, 500, dtype=np.int64),
    np.random.default_rng(3).normal(0, 1e6, 1000),
    [f"sym{i}" for i in range(1000)],
])
@pytest.mark.parametrize("buckets", [1, 7, 64])
def test_hash_bucket_partitions(s, values, buckets):
    got = s.exec("hashBucket(x, n)", {"x": values, "n": buckets}).to_list()
    assert all(0 <= g < buckets for g in got)
    # the same value lands in the same bucket, every time
    again = s.exec("hashBucket(x, n)", {"x": values, "n": buckets}).to_list()
    assert got == again
    single = [s.exec("hashBucket(x[i], n)", {"x": values, "i": i, "n": buckets}) for i in (0, 17, 999)]
    assert single == [got[0], got[17], got[999]]
    # roughly even: no bucket holds more than twice its share
    counts = collections.Counter(got)
    assert max(counts.values()) <= 2 * len(got) / buckets + 10


def test_hash_bucket_values_not_widths(s):
    # an integer hashes by value whatever its width; nulls stay null; -0.0 is 0.0
    assert s.exec("hashBucket(5 6 7, 13) == hashBucket(5l 6l 7l, 13)").to_list() == [True] * 3
    assert s.exec("hashBucket(short(5), 13) == hashBucket(5, 13)")
    assert s.exec("hashBucket(-0.0, 11) == hashBucket(0.0, 11)")
    assert s.exec("hashBucket(`a`b, 5) == hashBucket([\"a\", \"b\"], 5)").to_list() == [True, True]
    assert s.exec("isNull(hashBucket(1 NULL 3, 4))").to_list() == [False, True, False]
    with pytest.raises(Exception, match="buckets must be a positive integer"):
        s.exec("hashBucket(1 2, 0)")


@pytest.mark.parametrize("seed", range(3))
@pytest.mark.parametrize("top", [0, 1, 10, 299, 400])
def test_isort_top_is_the_head_of_a_stable_argsort(s, seed, top):
    a, b, _ = columns(seed)
    b_key = null_first(b, np.isnan(b))
    got = s.exec("isortTop(b, top)", {"b": b, "top": top}).to_list()
    assert got == np.argsort(b_key, kind="stable")[:top].tolist()
    got = s.exec("isortTop([a, b], top, [false, true])", {"a": a, "b": b, "top": top}).to_list()
    assert got == np.lexsort((b_key, -a))[:top].tolist()


def test_isort_in_place_writes_the_positions(s):
    rng = np.random.default_rng(5)
    x = rng.integers(0, 20, 100)
    got = s.exec("idx = array(INT, 100); isort!(x, idx); idx", {"x": x}).to_list()
    assert got == np.argsort(x, kind="stable").tolist()
    got = s.exec("idx = array(LONG, 100); isort!(x, false, idx); idx", {"x": x}).to_list()
    assert got == np.lexsort((np.arange(100), -x)).tolist()
    with pytest.raises(Exception, match="indices must have as many elements as X"):
        s.exec("isort!(1 2 3, array(INT, 2))")
    with pytest.raises(Exception, match="indices must be an INT or LONG vector"):
        s.exec("isort!(1 2 3, 1.0 2.0 3.0)")


@pytest.mark.parametrize("seed", range(3))
@pytest.mark.parametrize("by, asc", [(["a"], [True]), (["a", "b"], [False, True]), (["c", "a"], [True, False])])
def test_sort_by_sorts_the_table_in_place_like_pandas(s, seed, by, asc):
    a, b, c = columns(seed)
    frame = pd.DataFrame({"a": a, "b": b, "c": c, "row": np.arange(len(a))})
    s.exec("t = select * from df", {"df": frame})
    flags = "[" + ", ".join("true" if x else "false" for x in asc) + "]"
    s.exec(f"sortBy!(t, {'`' + '`'.join(by)}, {flags})")
    got = s.exec("exec row from t").to_list()
    keyed = frame.assign(b=null_first(frame.b, frame.b.isna()))
    want = keyed.sort_values(by, ascending=asc, kind="stable").row.tolist()
    assert got == want


@pytest.mark.parametrize("script, message", [
    ("sortBy!(1 2 3, `a)", "table must be a table"),
    ("sortBy!(table(1 2 as a), `b)", "the table has no column b"),
    ("sortBy!(table(1 2 as a), `a, [true, false])", "ascending must have one flag per sort key"),
    ("sortBy!(keyedTable(`a, table(1 2 as a)), `a)", "table must be an in-memory table without keys"),
    ("isortTop(1 2 3, -1)", "top must not be negative"),
    ("isortTop([1 2, 1 2 3], 1)", "the vectors of X must have the same length"),
])
def test_ordering_errors(s, script, message):
    with pytest.raises(Exception, match=message.replace("!", "\\!")):
        s.exec(script)


def test_symbol_codes_index_the_symbol_base(s):
    codes = s.exec("symbolCode(symbol(`b`a`b`c`a))").to_list()
    assert codes[0] == codes[2] and codes[1] == codes[4]
    assert len({codes[0], codes[1], codes[3]}) == 3
    # a code picks the symbol back out of the distinct symbols in code order
    syms = ["x", "y", "x", "", "z", "y"]
    codes = s.exec("symbolCode(symbol(v))", {"v": syms}).to_list()
    assert codes[3] == 0
    assert [codes[i] == codes[j] for i, j in [(0, 2), (1, 5), (0, 1)]] == [True, True, False]
    with pytest.raises(Exception, match="X must be a SYMBOL"):
        s.exec("symbolCode(1 2)")


def test_fixed_length_array_vector_stacks_columns_as_numpy(s):
    rng = np.random.default_rng(9)
    cols = [rng.normal(size=50) for _ in range(3)]
    cols[1][[4, 9]] = np.nan
    got = s.exec("fixedLengthArrayVector(x, y, z)", {"x": cols[0], "y": cols[1], "z": cols[2]}).to_list()
    want = np.column_stack(cols)
    assert len(got) == 50
    np.testing.assert_array_equal(np.array([list(r) for r in got], dtype=float), want)
    # a table or a matrix gives its columns
    assert s.exec("fixedLengthArrayVector(table(1 2 as a, 3 4 as b))").to_list() == [[1, 3], [2, 4]]
    assert s.exec("fixedLengthArrayVector(1 2, matrix(3 4, 5 6))").to_list() == [[1, 3, 5], [2, 4, 6]]
    with pytest.raises(Exception, match="the columns must be of one type"):
        s.exec("fixedLengthArrayVector(1 2, 1.0 2.0)")
    with pytest.raises(Exception, match="the columns must have the same length"):
        s.exec("fixedLengthArrayVector(1 2, 1 2 3)")


def test_module_attributes_call_the_functions(s):
    assert m._hashBucket(np.array([5, 6], dtype=np.int64), 13).to_list() == s.exec("hashBucket(5 6, 13)").to_list()
    assert m._isortTop(np.array([3.0, 1.0, 2.0]), 2).to_list() == [1, 2]
    # decimals that a double cannot tell apart stay apart in a key
    assert s.exec("k = makeKey(decimal128(['1.0000000000000000001', '1.0000000000000000002'], 19)); k[0] == k[1]") == False
