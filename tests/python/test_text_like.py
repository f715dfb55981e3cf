"""like and ilike over texts and patterns that hold zero bytes: every byte counts, as it does for ==, strlen,
endsWith and strpos, in the scalar, operator, vector, column and SYMBOL forms, and as a regular expression
over the same characters decides on random texts and patterns."""
import re

import numpy as np
import pytest

import _ziraduzuz as m


@pytest.fixture(scope="module")
def session():
    m.pn_init([])
    return m.Session()


# (text, pattern, like, ilike)
CASES = [
    ("a\0b", "a", False, False),
    ("a\0b", "%b", True, True),
    ("a\0b", "a%", True, True),
    ("a\0b", "a_b", True, True),
    ("a\0b", "a__", True, True),
    ("a\0b", "a_", False, False),
    ("a\0b", "%\0%", True, True),
    ("a\0b", "a\0b", True, True),
    ("a\0b", "a\0", False, False),
    ("a\0b", "a\0%", True, True),
    ("a\0b", "%\0b", True, True),
    ("a\0b", "a\0c", False, False),
    ("a\0B", "a\0b", False, True),
    ("A\0b", "a%B", False, True),
    ("A\0b", "_\0B", False, True),
    ("a\0", "a", False, False),
    ("a\0", "a_", True, True),
    ("a\0", "a%", True, True),
    ("a", "a\0", False, False),
    ("a", "a\0%", False, False),
    ("a", "a%\0", False, False),
    ("ab", "a\0", False, False),
    ("\0", "_", True, True),
    ("\0", "%", True, True),
    ("\0", "\0", True, True),
    ("\0\0", "%\0", True, True),
    ("\0\0", "_", False, False),
    ("x\0yZ", "%\0_z", False, True),
    ("a\0\0b", "a%%b", True, True),
    ("a\0b\0c", "a%c", True, True),
    ("a\0b\0c", "%b", False, False),
    ("abc", "a%c", True, True),
    ("ABC", "a%", False, True),
    ("abc", "a_c", True, True),
]
IDS = [f"{t!r} like {p!r}" for t, p, _, _ in CASES]


@pytest.mark.parametrize("text,pattern,like,ilike", CASES, ids=IDS)
def test_zero_bytes_count_in_texts_and_patterns(session, text, pattern, like, ilike):
    values = {"x": text, "p": pattern}
    assert session.exec("like(x, p)", values).to_python() is like
    assert session.exec("ilike(x, p)", values).to_python() is ilike
    assert session.exec("x like p", values).to_python() is like
    assert session.exec("x not like p", values).to_python() is (not like)
    # the operations that already see every byte agree on the text
    assert session.exec("strlen(x)", values).to_python() == len(text.encode())


@pytest.mark.parametrize("form", ["vector", "column", "SYMBOL vector"])
@pytest.mark.parametrize("function,column", [("like", 2), ("ilike", 3)])
def test_vector_forms_match_each_text(session, form, function, column):
    texts = np.array([case[0] for case in CASES], dtype=object)
    for pattern in sorted({case[1] for case in CASES}):
        expected = [case[column] for case in CASES if case[1] == pattern]
        script = {"vector": f"{function}(x, p)",
                  "column": f"exec {function}(s, p) as r from table(x as s)",
                  "SYMBOL vector": f"{function}(symbol(x), p)"}[form]
        got = session.exec(script, {"x": texts, "p": pattern}).to_list()
        assert [g for g, case in zip(got, CASES) if case[1] == pattern] == expected, pattern


def like_oracle(text, pattern, fold):
    """The same match as a regular expression over the characters: % any run, _ one character, case folded."""
    parts = [".*" if c == "%" else "." if c == "_" else re.escape(c) for c in pattern]
    return re.fullmatch("".join(parts), text, re.DOTALL | (re.IGNORECASE if fold else 0)) is not None


@pytest.mark.parametrize("seed", range(4))
def test_random_texts_and_patterns_against_a_regular_expression(session, seed):
    rng = np.random.default_rng(seed)
    letters = ["a", "B", "b", "\0", "é", "x"]
    texts = ["".join(rng.choice(letters, int(rng.integers(1, 8)))) for _ in range(400)]
    for _ in range(40):
        pattern = "".join(rng.choice(letters + ["%", "_"], int(rng.integers(0, 6))))
        for function, fold in (("like", False), ("ilike", True)):
            got = session.exec(f"{function}(x, p)", {"x": np.array(texts, dtype=object), "p": pattern}).to_list()
            expected = [like_oracle(t, pattern, fold) for t in texts]
            assert got == expected, (function, pattern)
