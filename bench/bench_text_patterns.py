"""Regular expressions and like over UTF-8 and ASCII texts: the engine against Python's re and DuckDB.

How to run (from the repository root, after building the Python module):

    .venv/bin/python bench/bench_text_patterns.py [--rows 200000] [--repeat 5]

Data: `rows` seeded random texts of 4-30 characters, one set of CJK characters, digits and a few
letters and marks, one of ASCII letters, digits and punctuation. Each call runs on the whole column
(the engine: one vector call; Python's re: a list comprehension over the compiled pattern; DuckDB:
a query over the same pandas column), best of `repeat`. Prints milliseconds and the engine's time
as a ratio of each peer's. Run it with an older build's interpreter to compare builds.
"""
import argparse
import random
import re
import time

import duckdb
import pandas as pd

import _ziraduzuz as m

CALLS = [
    # (engine call, the column, Python's re form, DuckDB's form)
    ('regexReplace(x, "[，。]", "")', "cjk", lambda r, xs: [r.sub("", s) for s in xs], "[，。]",
     "regexp_replace(t, '[，。]', '', 'g')"),
    ('regexCount(x, "\\\\d+")', "cjk", lambda r, xs: [len(r.findall(s)) for s in xs], r"\d+", None),
    ('regexFind(x, "a.b")', "cjk", lambda r, xs: [r.search(s) for s in xs], "a.b", None),
    ('regexReplace(x, "[,.]", "")', "ascii", lambda r, xs: [r.sub("", s) for s in xs], "[,.]",
     "regexp_replace(t, '[,.]', '', 'g')"),
    ('regexCount(x, "\\\\d+")', "ascii", lambda r, xs: [len(r.findall(s)) for s in xs], r"\d+", None),
    ('like(x, "%a_b%")', "cjk", None, None, "t like '%a_b%'"),
    ('like(x, "%中_%")', "cjk", None, None, "t like '%中_%'"),
    ('ilike(x, "%A_B%")', "ascii", None, None, "t ilike '%A_B%'"),
]


def best(f, repeat):
    t = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        f()
        t = min(t, time.perf_counter() - start)
    return t * 1000


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=200_000)
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()
    rng = random.Random(1)
    cjk = [chr(c) for c in range(0x4E00, 0x4F00)] + list("abcdefg0123456789 ，。")
    columns = {
        "cjk": ["".join(rng.choice(cjk) for _ in range(rng.randint(4, 30))) for _ in range(args.rows)],
        "ascii": ["".join(rng.choice("abcdefghij0123456789 ,.") for _ in range(rng.randint(4, 30)))
                  for _ in range(args.rows)],
    }
    m.pn_init([])
    s = m.Session()
    s.exec("cjk = a; ascii = b; 0", {"a": columns["cjk"], "b": columns["ascii"]})
    con = duckdb.connect()
    frames = {k: pd.DataFrame({"t": v}) for k, v in columns.items()}
    print(f"{'call':34s} {'column':6s} {'engine':>9s} {'re':>9s} {'duckdb':>9s}  ratios")
    for call, column, py, pattern, duck in CALLS:
        engine = best(lambda: s.exec(call.replace("(x,", f"({column},")), args.repeat)
        py_ms = duck_ms = None
        if py is not None:
            rx = re.compile(pattern, re.ASCII)
            py_ms = best(lambda: py(rx, columns[column]), args.repeat)
        if duck is not None:
            con.register("f", frames[column])
            duck_ms = best(lambda: con.execute(f"select {duck} from f").fetchall(), args.repeat)
        ratios = "  ".join(f"{name} {engine / ms:.2f}x" for name, ms in (("re", py_ms), ("duckdb", duck_ms)) if ms)
        shown = [f"{v:9.1f}" if v else f"{'-':>9s}" for v in (engine, py_ms, duck_ms)]
        print(f"{call:34s} {column:6s} {' '.join(shown)}  {ratios}")


if __name__ == "__main__":
    main()
