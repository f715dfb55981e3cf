"""The regular expression functions on a table of patterns x texts, against an older build and Python's re.

    python scripts/regex_compat.py dump OUT.json     # this interpreter's build answers the table
    python scripts/regex_compat.py make OLD.json     # writes tests/python/data/regex_compat.json from an
                                                     # older build's dump and Python's re
    python scripts/regex_compat.py compare           # this build against the committed table, with counts

Patterns are read as ECMAScript (as std::regex read them), over UTF-8 characters. The expected answer of a
cell is Python's re (re.ASCII: \\w \\d \\s \\b stay ASCII) on the pattern's Python spelling: "." stops at CR
and LF, "$" is the end of the text only, and escapes that mean nothing in ECMAScript are their letter.
Positions are bytes. An ERR answer is a refused pattern.
"""
import json
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
TABLE = os.path.join(HERE, "..", "tests", "python", "data", "regex_compat.json")

TEXTS = [
    "ab\r\ncd",
    "abc",
    "aaa",
    "Hello, World!",
    "a\r\nb",
    "line1\r\nline2\r\n",
    "k=1\r\n#c\r\n",
    "a\nb\n",
    "tab\there\x0bvt\x0cff",
    "x=12, y=345; z=6789",
    "foo_bar baz-qux",
    "AbC aBc ABC",
    "a.b*c+d?e(f)[g]{h}|i^j$k\\l",
    "2024-03-15T09:30:00.123",
    "a\x07e\x1bzAGKhRNXQE-",
    "  spaces  around  ",
    "贵州茅台",
    "平安银行，股份。",
    "crème brûlée",
    "中文abc中文",
    "😀 emoji 😀x",
    "Ünïcödé ÀÉÎ",
    "価格: ¥1,234 (税込)",
    "a\r\n中\r\nb",
    "日本語\nテキスト\r\n",
    "ação, coração; São Paulo",
    "Mixed 混合 text 123 数字",
    "-\u4e2d-\u00e9-A",
]

POSIX = {
    "alpha": "a-zA-Z", "digit": "0-9", "space": " \\t\\n\\r\\f\\v", "upper": "A-Z", "lower": "a-z",
    "punct": "!-/:-@\\[-`{-~", "alnum": "a-zA-Z0-9", "w": "\\w", "s": "\\s", "d": "\\d",
}

# (ECMAScript pattern, its Python spelling when that differs)
PATTERNS = [
    # literals, alternation, groups
    ("a", None), ("b", None), ("abc", None), ("x", None), ("a|b", None), ("ab|cd", None),
    ("(a)(b)", None), ("(a|b)+", None), ("(?:ab)+", None), ("(a)|b", None), ("(a)?b", None), ("()", None),
    ("(?:)", None), ("l+", None), ("o{2}", None), ("Hello", None), ("World|Hello", None),
    # quantifiers
    ("a*", None), ("a+", None), ("a?", None), ("a{2}", None), ("a{1,2}", None), ("a{2,}", None), ("a{0}", None),
    ("a*?", None), ("a+?", None), ("a??", None), ("a{1,2}?", None), ("x*", None), ("\\w*", None),
    ("\\s*", None), ("[^a]*", None), ("(a*)*", None), ("(a*)+b", None),
    # a quantifier on a quantifier repeats the whole
    ("a**", "(?:a*)*"), ("a*+", "(?:a*)+"), ("a+*", "(?:a+)*"), ("a?*", "(?:a?)*"), ("(ab)**", "(?:(ab)*)*"),
    ("a{2}*", "(?:a{2})*"), ("a*?+", "(?:a*?)+"), ("a++", "(?:a+)+"), ("\\w+?*", "(?:\\w+?)*"),
    # any character: not CR, not LF
    (".", "[^\\n\\r]"), (".*", "[^\\n\\r]*"), (".+", "[^\\n\\r]+"), (".?", "[^\\n\\r]?"),
    ("..", "[^\\n\\r][^\\n\\r]"), ("(.)(.)\\2\\1", "([^\\n\\r])([^\\n\\r])\\2\\1"), ("(.)\\1", "([^\\n\\r])\\1"),
    ("..?", "[^\\n\\r][^\\n\\r]?"), (".{2}", "[^\\n\\r]{2}"), ("^.{2}", "^[^\\n\\r]{2}"),
    ("\\n.", "\\n[^\\n\\r]"), ("\\r.", "\\r[^\\n\\r]"), (".x", "[^\\n\\r]x"),
    # anchors: $ is the end of the text only
    ("^a", None), ("a$", "a\\Z"), ("^", None), ("$", "\\Z"), ("^$", "^\\Z"), ("^.*$", "^[^\\n\\r]*\\Z"),
    (".$", "[^\\n\\r]\\Z"), ("\\r$", "\\r\\Z"), ("\\n$", "\\n\\Z"), ("b$", "b\\Z"), ("\\s$", "\\s\\Z"),
    ("\\w+$", "\\w+\\Z"), (".{3}$", "[^\\n\\r]{3}\\Z"), ("^\\w+", None),
    # classes
    ("\\d", None), ("\\d+", None), ("\\D", None), ("\\D+", None), ("\\w", None), ("\\w+", None), ("\\W", None),
    ("\\W+", None), ("\\s", None), ("\\s+", None), ("\\S", None), ("\\S+", None), ("\\S{2}", None),
    ("[abc]", None), ("[^abc]", None), ("[a-z]+", None), ("[A-Z]", None), ("[^a-z]", None), ("[0-9]+", None),
    ("[^0-9]+", None), ("[\\d.]+", None), ("[\\w-]+", None), ("[\\s,]+", None), ("[^\\s]+", None), ("[.]", None),
    ("[*+?]", None), ("[\\]]", None), ("[\\[]", None), ("[a\\-z]", None), ("[-a]", None), ("[a-]", None),
    ("[]", "(?!)"), ("[^]", "[\\s\\S]"), ("[aeiou]", None), ("[^aeiou ]+", None), ("[A-Z][a-z]+", None),
    ("[\\b]", None), ("[\\s\\S]", None), ("[\\s\\S]+", None), ("[^ ]{3}", None), ("[\\x41-\\x43]", None),
    ("[^a-z ]+", None),
    # word boundaries
    ("\\b", None), ("\\B", None), ("\\bw", None), ("o\\b", None), ("\\b\\w+\\b", None), ("e\\b", None),
    ("\\Bb", None), ("\\B\\w", None), ("\\b\\b", None), ("\\Bx", None),
    # escapes of characters
    ("\\.", None), ("\\*", None), ("\\(", None), ("\\)", None), ("\\[", None), ("\\]", None), ("\\{", None),
    ("\\}", None), ("\\|", None), ("\\^", None), ("\\$", None), ("\\\\", None), ("\\/", "/"), ("\\-", "-"),
    ("\\t", None), ("\\n", None), ("\\r", None), ("\\f", None), ("\\r\\n", None), ("\\n|\\r", None),
    ("[\\r\\n]", None), ("[\\n]", None), ("\\x41", None), ("\\x61", None), ("\\x0d\\x0a", None),
    ("\\u0041", None), ("\\v", "\\x0b"), ("[\\v]", "[\\x0b]"), ("\\0", "\\x00"), ("\\01", "\\x001"),
    # escaped letters that mean nothing in ECMAScript are the letter; \cX is X
    ("\\a", "a"), ("\\e", "e"), ("\\z", "z"), ("\\Z", "Z"), ("\\A", "A"), ("\\G", "G"), ("\\K", "K"),
    ("\\h", "h"), ("\\R", "R"), ("\\N", "N"), ("\\X", "X"), ("\\Qa\\E", "QaE"), ("\\cA", "A"), ("\\ca", "a"),
    ("\\p", "p"), ("\\y", "y"), ("\\i", "i"), ("\\k", "k"), ("\\g", "g"), ("\\o", "o"), ("\\l", "l"),
    ("\\L", "L"), ("\\U", "U"), ("\\C", "C"), ("\\E", "E"), ("\\P", "P"), ("[\\a\\e]", "[ae]"),
    # bracket terms
    ("[[.a.]]", "[a]"), ("[[=a=]]", "[aA]"), ("[[.a.]b]", "[ab]"), ("[[.-.]]", "[-]"),
    ("[[:alpha:]]+", "[%(alpha)s]+"), ("[[:digit:]]+", "[%(digit)s]+"), ("[[:space:]]", "[%(space)s]"),
    ("[[:upper:]]", "[%(upper)s]"), ("[[:lower:]]+", "[%(lower)s]+"), ("[[:punct:]]", "[%(punct)s]"),
    ("[[:alnum:]]+", "[%(alnum)s]+"), ("[[:w:]]+", "[%(w)s]+"), ("[[:s:]]", "[%(s)s]"), ("[[:d:]]", "[%(d)s]"),
    ("[^[:alpha:]]", "[^%(alpha)s]"), ("[^[:space:]]+", "[^%(space)s]+"),
    # lookahead, back references
    ("(?=b)", None), ("(?!a)", None), ("a(?=b)", None), ("a(?!b)", None), ("(a)\\1", None), ("(\\w)\\1", None),
    ("(\\d+)-(\\d+)", None), ("(\\d{2}):(\\d{2})", None), ("\\d{4}-\\d{2}-\\d{2}", None),
    # CR LF: a match may start at the LF of a CR LF
    ("\\sb", None), ("\\Wb", None), ("[^a]b", None), ("\\s\\w+", None), ("\\s#", None), ("\\n\\S+", None),
    ("\\s\\S", None), ("\\n\\w", None), ("\\W\\w", None), ("\\r?\\n", None), ("\\s{2}", None),
    # UTF-8 characters
    ("茅", None), ("[，。]", None), ("[，。、]", None), ("[éè]", None), ("[éèê]", None), ("é", None),
    ("[^，]+", None), ("中.", "中[^\\n\\r]"), (".文", "[^\\n\\r]文"), ("中文", None), ("[中文]+", None),
    ("[^中]", None), ("股份。$", "股份。\\Z"), ("^贵", None), ("😀", None), ("[😀]", None),
    ("[😀x]+", None),
    ("[à-ÿ]", None), ("[一-龥]+", None), ("ü", None), ("[À-Ö]", None), ("[^\\x00-\\x7f]+", None),
    ("[\\u4e00-\\u9fa5]+", None), ("\\u4e2d", None), ("\\u00e9", None), ("[\\u4e2d\\u6587]", None),
    ("\\u8d35", None), ("\\u00e9|\\u00e8", None), ("\\xe9", None), ("[\\xe0-\\xff]", None), ("语", None),
    ("¥\\d", None), ("[¥$]", None), ("(?:中|文)+", None), ("a\\r?\\n中", None), ("\\r\\n中", None),
    ("\\s中", None), ("(?=中)", None), ("\\b中", None), ("中\\b", None), ("[^a-z]+", None),
    ("(.)文", "([^\\n\\r])文"), ("[ç]", None), ("ã|õ", None), ("\\w+ã", None), ("混合|数字", None),
    ("[^\\w\\s]", None), ("\\W\\W", None), ("[\\W]", None), ("[^\\d\\s]+", None), ("x{0,1}文", None),
    # refused by both
    ("(", None), ("a)", None), ("[a", None), ("*a", None), ("a{2,1}", None), ("\\", None), ("(?<n>a)", None),
]
assert len(set(p for p, _ in PATTERNS)) == len(PATTERNS), "a pattern twice"

FUNCTIONS = ("regexFind", "regexCount", "regexFindStr", "regexReplace")


def python_pattern(ecma, spelling):
    return ecma if spelling is None else spelling % POSIX if "%(" in spelling else spelling


def python_answers(ecma, spelling):
    """One row of cells (one per text): [find, count, findStr, replace] or "ERR"."""
    try:
        rx = re.compile(python_pattern(ecma, spelling), re.ASCII)
    except re.error:
        return ["ERR"] * len(TEXTS)
    row = []
    for t in TEXTS:
        m = rx.search(t)
        find = len(t[:m.start()].encode()) if m else -1
        count = sum(1 for _ in rx.finditer(t))
        row.append([find, count, m.group(0) if m else "", rx.sub(lambda k: "<" + k.group(0) + ">", t)])
    return row


def build_answers():
    import _ziraduzuz as m
    m.pn_init([])
    s = m.Session()
    rows = {}
    for p, _ in PATTERNS:
        try:
            cols = [s.exec(f"{f}(t, p)" if f != "regexReplace" else f"{f}(t, p, r)",
                           {"t": TEXTS, "p": p, "r": "<$&>"}) for f in FUNCTIONS]
            cols = [c.to_list() if hasattr(c, "to_list") else list(c) for c in cols]
            rows[p] = [[int(cols[0][i]), int(cols[1][i]), cols[2][i] or "", cols[3][i] or ""]
                       for i in range(len(TEXTS))]
        except Exception:  # a refused pattern
            rows[p] = "ERR"
    return rows


def non_ascii(ecma, text):
    r"""A cell where characters differ from bytes: a text or pattern beyond ASCII (\u and \x escapes too)."""
    if not text.isascii() or not ecma.isascii():
        return True
    escapes = re.findall(r"\\(?:x([0-9a-fA-F]{2})|u([0-9a-fA-F]{4}))", ecma)
    return any(int(h, 16) > 0x7F for pair in escapes for h in pair if h)


def make(old_dump):
    with open(old_dump, encoding="utf-8") as f:
        old = json.load(f)
    table = {"texts": TEXTS, "patterns": [], "functions": list(FUNCTIONS)}
    for p, spelling in PATTERNS:
        table["patterns"].append({"pattern": p, "python": python_pattern(p, spelling),
                                  "old": old[p], "expected": python_answers(p, spelling)})
    def line(value):
        return json.dumps(value, ensure_ascii=False, separators=(",", ":"))

    # one line a pattern, so a change of answers reads as a change of lines
    with open(TABLE, "w", encoding="utf-8") as f:
        f.write('{"texts":' + line(table["texts"]) + ',\n"functions":' + line(table["functions"]) + ',\n"patterns":[\n')
        f.write(",\n".join(line(entry) for entry in table["patterns"]))
        f.write("\n]}\n")


def cells(row):
    return [row] * len(TEXTS) if row == "ERR" else row


def compare(new_rows, table):
    """Counts of cells (one pattern, one text, four functions): new vs expected, new vs old and why."""
    counts = {"cells": 0, "new == expected": 0, "new == old": 0, "differ from old: UTF-8 text or pattern": 0,
              "differ from old: old refused, new answers": 0, "differ from old: otherwise": 0}
    wrong, unexplained = [], []
    for entry in table["patterns"]:
        p = entry["pattern"]
        new, old, expected = cells(new_rows[p]), cells(entry["old"]), cells(entry["expected"])
        for i, text in enumerate(table["texts"]):
            counts["cells"] += 1
            if new[i] == expected[i]:
                counts["new == expected"] += 1
            else:
                wrong.append((p, text, new[i], expected[i]))
            if new[i] == old[i]:
                counts["new == old"] += 1
            elif old[i] == "ERR":
                counts["differ from old: old refused, new answers"] += 1
            elif non_ascii(p, text) and new[i] == expected[i]:
                counts["differ from old: UTF-8 text or pattern"] += 1
            else:
                counts["differ from old: otherwise"] += 1
                unexplained.append((p, text, new[i], old[i]))
    return counts, wrong, unexplained


def main():
    cmd = sys.argv[1]
    if cmd == "dump":
        with open(sys.argv[2], "w", encoding="utf-8") as f:
            json.dump(build_answers(), f, ensure_ascii=False)
    elif cmd == "make":
        make(sys.argv[2])
    elif cmd == "compare":
        with open(TABLE, encoding="utf-8") as f:
            table = json.load(f)
        counts, wrong, unexplained = compare(build_answers(), table)
        for k, v in counts.items():
            print(f"{k}: {v}")
        for w in wrong[:40]:
            print("WRONG", w)
        for u in unexplained[:40]:
            print("UNEXPLAINED", u)
        return 1 if wrong or unexplained else 0
    return 0


if __name__ == "__main__":
    sys.exit(main())
