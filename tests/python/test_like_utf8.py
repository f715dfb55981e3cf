"""like and ilike over UTF-8 text: '_' is one character, '%' any run of characters, and ilike folds letters beyond
ASCII, as DuckDB's LIKE and ILIKE answer, in the scalar, vector, query and SYMBOL forms."""
import random

import duckdb
import pandas as pd
import pytest

import _ziraduzuz as m


@pytest.fixture(scope="module")
def s():
    m.pn_init([])
    return m.Session()


CASES = [
    ("中文", "中_"), ("中文", "__"), ("中文", "_"), ("中文", "___"), ("é", "__"), ("é", "_"), ("😀", "_"),
    ("😀", "__"), ("😀x", "_x"), ("张三", "张_"), ("张三丰", "张_"), ("张三丰", "张%"), ("张三丰", "%丰"),
    ("张三丰", "_三_"), ("crème", "cr_me"), ("crème", "cr__me"), ("brûlée", "br_l_e"), ("ação", "a__o"),
    ("ÉCOLE", "é%"), ("école", "ÉCOLE"), ("Ünïcödé", "ü%É"), ("ǅ", "ǆ"), ("K", "\u212a"), ("İ", "i"),
    ("ΣΑΣ", "σας"), ("Ä", "ä_"), ("Straße", "STRASSE"), ("ПРИВЕТ", "привет"), ("привет", "П_ИВЕТ"),
    ("a中b", "a_b"), ("a中b", "a%b"), ("a中文b", "a_b"), ("中a中", "%a%"), ("中a中", "_a_"), ("", "%"),
    ("abc", "a_c"), ("ABC", "a%"), ("価格¥1", "%¥_"), ("平安银行，股份。", "%，%。"), ("😀😀", "%_😀"),
]


def duck(pairs):
    frame = pd.DataFrame(pairs, columns=["t", "p"])
    return duckdb.query_df(frame, "f", "select t like p, t ilike p from f").fetchall()


@pytest.mark.parametrize("text,pattern", CASES, ids=[f"{t} like {p}" for t, p in CASES])
def test_like_and_ilike_answer_as_duckdb(s, text, pattern):
    expected = duck([(text, pattern)])[0]
    got = s.exec("[like(t, p), ilike(t, p)]", {"t": text, "p": pattern}).to_list()
    assert tuple(got) == expected, (text, pattern, got, expected)


@pytest.mark.parametrize("column_type", ["STRING", "SYMBOL"])
def test_vectors_and_queries_answer_as_duckdb(s, column_type):
    rng = random.Random(11)
    alphabet = ["a", "b", "é", "É", "中", "文", "😀", "ß", "Σ", "σ", "-"]
    texts = ["".join(rng.choice(alphabet) for _ in range(rng.randint(1, 5))) for _ in range(600)]
    pattern_alphabet = ["a", "é", "e", "中", "😀", "σ", "%", "_", "_"]
    patterns = ["".join(rng.choice(pattern_alphabet) for _ in range(rng.randint(1, 4))) for _ in range(12)]
    s.exec(f"likeT = table(x as t); likeT.replaceColumn!(`t, {column_type.lower()}(likeT.t))", {"x": texts})
    for p in patterns:
        expected = duck([(t, p) for t in texts])
        like = s.exec("like(likeT.t, p)", {"p": p}).to_list()
        ilike = s.exec("ilike(likeT.t, p)", {"p": p}).to_list()
        assert list(zip(like, ilike)) == expected, p
        picked = s.exec("exec t from likeT where t like p", {"p": p}).to_list()
        assert picked == [t for t, (k, _) in zip(texts, expected) if k], p


def test_partition_path_patterns_take_a_character_for_each_underscore(s, tmp_path):
    # getChunksMeta, dropPartition and the backup functions read their path patterns with the same like
    s = m.Session()
    s.exec("setDynamicConfig('dataDir', '%s')" % (tmp_path / "data"))
    try:
        s.exec("db = database('dfs://likedb', 1, symbol(['中', '中文', 'ab'])); "
               "pt = createPartitionedTable(db, table(1:0, `sym`v, [SYMBOL, DOUBLE]), 'pt', 'sym'); "
               "pt.append!(table(symbol(['中', '中文', 'ab']) as sym, 1.0 2.0 3.0 as v))")
        paths = sorted(s.exec("exec dfsPath from getChunksMeta('/likedb/_')").to_list())
        assert paths == ["/likedb/中"]
        paths = sorted(s.exec("exec dfsPath from getChunksMeta('/likedb/__')").to_list())
        assert paths == ["/likedb/ab", "/likedb/中文"]
    finally:
        s.exec("setDynamicConfig('dataDir', '%s')" % (tmp_path / "gone"))


def characters(data):
    """The characters like reads in bytes: a lead byte with all its continuation bytes, else one byte."""
    out, i = [], 0
    while i < len(data):
        b = data[i]
        n = 1 if b < 0xC0 else 2 if b < 0xE0 else 3 if b < 0xF0 else 4 if b < 0xF8 else 1
        if i + n > len(data) or any(c & 0xC0 != 0x80 for c in data[i + 1:i + n]):
            n = 1
        out.append(data[i:i + n])
        i += n
    return out


def like_bytes(text, pattern):
    """like over those characters: '%' any run of them, '_' one, any other character itself."""
    t, p = characters(text), characters(pattern)
    reach = [True] + [False] * len(t)  # which prefixes of t the pattern so far matches
    for c in p:
        if c == b"%":
            for k in range(1, len(t) + 1):
                reach[k] = reach[k] or reach[k - 1]
        else:
            reach = [False] + [reach[k] and (c == b"_" or t[k] == c) for k in range(len(t))]
    return reach[-1]


@pytest.mark.parametrize("seed", range(3))
def test_texts_with_stray_bytes_answer_as_their_characters_do(s, seed):
    # Whole characters around '%' are found by their bytes; stray and cut bytes in texts and patterns.
    rng = random.Random(seed)
    pieces = [b"a", b"b", "中".encode(), "文".encode(), "é".encode(), b"\xe4\xb8", b"\xad", b"\xff", b"\xe6"]
    texts = [b"".join(rng.choice(pieces) for _ in range(rng.randint(0, 7))) for _ in range(300)]
    for _ in range(30):
        pattern = b"".join(rng.choice(pieces + [b"%", b"%", b"_"]) for _ in range(rng.randint(0, 5)))
        got = s.exec("like(t, p)", {"t": texts, "p": pattern}).to_list()
        assert got == [like_bytes(t, pattern) for t in texts], pattern
