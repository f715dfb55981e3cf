"""Regular expressions over one long text and like over short UTF-8 and ASCII texts, this build against
another, in turns.

Each figure is the median of `reps` calls in a fresh process of each build; the builds take turns (the
order swapped every pair), pinned to the same processors:

- one long text: a 100,000-byte ASCII log line and the same line 4 times (`regexCount(x, "[0-9]+")`,
  `regexReplace(x, " ", "_")`), "ab中" repeated to 40,000 characters (`regexCount(y, ".")`,
  `regexReplace(y, "a*", "#")`) and the log line as 2,702 short texts (target: time linear in the text,
  the 4 times longer line about 4 times the time); the line and the 4 lines again with one stray byte
  (not UTF-8) after them, handed over as bytes (the same target);
- like over 1M texts: `"中文" + string(k) + "测试"` with `"%文12%"`, the same bytes in ASCII
  (`"abcdef" + string(k) + "dghijk"` with `"%def12%"`) and short ASCII texts (`"ab" + string(k) + "cd"`
  with `"%b12%"`) (targets: within 1.1x of the other build on ASCII, and the UTF-8 texts within 1.1x
  of the same bytes in ASCII).

How to run (from the repository root, after building the module into .venv; OLD is the other build's
interpreter, with its module installed):

    .venv/bin/python bench/bench_text_scans.py --old OLD [--pairs 12] [--cpus 0,1] [--reps 5]

Prints each figure's median over the pairs for both builds, the ratio of the medians (this build / the
other; below 1 is faster), the median of the pairwise ratios and this build's UTF-8 like against its
ASCII like of the same bytes, and the calls whose answers differ between the builds (an older build reads
"." as a byte). It never fails on timing.
"""
import json
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_common import median_ms, paired_parser, print_pairs, run_pinned_worker  # noqa: E402

# The texts, the same in every build: no random numbers.
SETUP = [
    'line = substr(concat("t=" + string(til(12000)) + " v=" + string(til(12000) * 7919 % 100003) + ";", " "), 0, 100000)',
    "long4 = concat(take([line], 4), '')",
    "y = concat(take(['ab中'], 13333), '') + 'a'",  # 40,000 characters
    "short = split(line, ' ')",
    "k = til(1000000)",
    "zh = '中文' + string(k) + '测试'",
    "same = 'abcdef' + string(k) + 'dghijk'",  # byte for byte as zh: the first bytes of 文 and 测 alike
    "ascii = 'ab' + string(k) + 'cd'",
]

# The log line and the 4 lines with one byte that is not UTF-8 after them, made in the worker.
STRAY = {"strayLine": "line", "strayLong4": "long4"}

CALLS = {
    "regexCount(line, '[0-9]+')": "regexCount(line, '[0-9]+')",
    "regexCount(4 lines, '[0-9]+')": "regexCount(long4, '[0-9]+')",
    "regexReplace(line, ' ', '_')": "strlen(regexReplace(line, ' ', '_'))",
    "regexReplace(4 lines, ' ', '_')": "strlen(regexReplace(long4, ' ', '_'))",
    "regexCount(line + stray byte, '[0-9]+')": "regexCount(strayLine, '[0-9]+')",
    "regexCount(4 lines + stray byte, '[0-9]+')": "regexCount(strayLong4, '[0-9]+')",
    "regexReplace(line + stray byte, ' ', '_')": "strlen(regexReplace(strayLine, ' ', '_'))",
    "regexReplace(4 lines + stray byte, ' ', '_')": "strlen(regexReplace(strayLong4, ' ', '_'))",
    "regexCount(ab中 x 40k chars, '.')": "regexCount(y, '.')",
    "regexReplace(ab中 x 40k chars, 'a*', '#')": "strlen(regexReplace(y, 'a*', '#'))",
    "regexCount(line as short texts, '[0-9]+')": "sum(regexCount(short, '[0-9]+'))",
    "like(1M UTF-8, '%文12%')": "sum(like(zh, '%文12%'))",
    "like(1M same bytes ASCII, '%def12%')": "sum(like(same, '%def12%'))",
    "like(1M short ASCII, '%b12%')": "sum(like(ascii, '%b12%'))",
}


def worker(reps):
    import _ziraduzuz as m

    m.pn_init([])
    s = m.Session()
    for line in SETUP:
        s.exec(line + "; 0")
    for name, text in STRAY.items():
        s.exec(f"{name} = x; 0", {"x": str(s.exec(text)).encode() + b"\xff"})
    out, answers = {}, {}
    for name, call in CALLS.items():
        t0 = time.perf_counter()
        v = s.exec(call)
        first = (time.perf_counter() - t0) * 1e3
        answers[name] = v.to_python() if hasattr(v, "to_python") else v
        # A call of over a second (an older build over the long texts) is timed once more only.
        out[name] = median_ms(reps if first < 1000 else 1, lambda: s.exec(call + "; 0"))
    print(json.dumps({"ms": out, "answers": answers}))


def run(python, cpus, reps):
    return run_pinned_worker(python, cpus, __file__, "--reps", reps)


def main():
    p = paired_parser(12, "0,1")
    p.add_argument("--reps", type=int, default=5)
    p.add_argument("--worker", action="store_true")
    a = p.parse_args()
    if a.worker:
        return worker(a.reps)
    if not a.old:
        sys.exit("--old is required (the other build's Python interpreter)")
    print(f"load average {os.getloadavg()}, pinned to processors {a.cpus}, {a.pairs} pairs", flush=True)
    figures = {name: ([], []) for name in CALLS}
    differ = {}  # name -> (this build's answer, the other's)
    for pair in range(a.pairs):
        order = [(0, a.new), (1, a.old)]
        if pair % 2:
            order.reverse()
        got = {}
        for which, python in order:
            got[which] = run(python, a.cpus, a.reps)
            for name, ms in got[which]["ms"].items():
                figures[name][which].append(ms)
        for name, answer in got[0]["answers"].items():
            if answer != got[1]["answers"][name]:
                differ[name] = (answer, got[1]["answers"][name])
        print(f"pair {pair + 1} done, load average {os.getloadavg()}", flush=True)
    print_pairs("figure (ms)", figures, 44, 3)
    for name, (new, old) in differ.items():
        print(f"answers differ on {name}: {new} against {old}")
    for build, k in (("this build", 0), ("other", 1)):
        zh, same = figures["like(1M UTF-8, '%文12%')"][k], figures["like(1M same bytes ASCII, '%def12%')"][k]
        line, four = figures["regexCount(line, '[0-9]+')"][k], figures["regexCount(4 lines, '[0-9]+')"][k]
        stray = figures["regexCount(line + stray byte, '[0-9]+')"][k]
        stray4 = figures["regexCount(4 lines + stray byte, '[0-9]+')"][k]
        print(f"{build}: like UTF-8 / the same bytes in ASCII {statistics.median(u / s for u, s in zip(zh, same)):.2f}; "
              f"regexCount 4 lines / 1 line {statistics.median(e / l for e, l in zip(four, line)):.1f}, "
              f"with a stray byte {statistics.median(e / l for e, l in zip(stray4, stray)):.1f}")


if __name__ == "__main__":
    main()
