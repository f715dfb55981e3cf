"""The backtest engine's floor, this build against another, in turns: one-minute bars through the engine with
its "kline" indicators (mavg(close, 5) and mavg(close, 20)) and a Python onBar that does nothing.

Each figure is one feed in a fresh process of each build; the builds take turns (the order swapped every
pair), pinned to the same processors. Two forms:

- tables: createBacktestEngine with msgAsTable, onBar(ctx, msg, ind) given each step's bars and indicator
  rows as tables;
- dicts: createBacktester, onBar given dictionaries symbol -> row.

Data: `symbols` x `days` x `bars` bars (50 x 250 x 240 = 3,000,000 by default), the seeded random walk of
bench_backtest.py, one trading day per append (made into engine tables before the clock starts).

How to run (from the repository root, after building the module into .venv; OLD is the other build's
interpreter, with its module installed):

    .venv/bin/python bench/bench_backtest_floor.py --old OLD [--pairs 6] [--cpus 0] [--days 250]

Prints each form's median seconds over the pairs for both builds, the ratio of the medians (this build /
the other; target: at most 1.05) and the median of the pairwise ratios; it stops when a run's cash or
trade count differs between the builds. It never fails on timing.
"""
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # idle BLAS threads would spin beside the runs

import json
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_common import paired_parser, print_pairs, run_pinned_worker  # noqa: E402

FORMS = ("tables", "dicts")


def worker(form, symbols, days, bars):
    import _ziraduzuz as m
    from bench_backtest import config, kline_metrics, make_days
    from bench_backtest_common import BT

    m.pn_init([])
    frames = make_days(symbols, days, bars)
    tables = [m.Table.from_pandas(f) for f in frames]
    metrics = kline_metrics()

    def initialize(ctx):
        BT["subscribeIndicator"](ctx["engine"], "kline", metrics)

    def on_bar(ctx, msg, ind):
        pass

    cfg = config()
    if form == "tables":
        cfg["msgAsTable"] = True
        nothing1, nothing2 = m.FunctionDef("def (mutable ctx) {}"), m.FunctionDef("def (mutable ctx, x) {}")
        engine = BT["createBacktestEngine"]("floor", cfg, None, m.FunctionDef(initialize), nothing1,
                                            m.FunctionDef(on_bar), None, nothing2, nothing2, nothing1, nothing1)
    else:
        engine = BT["createBacktester"]("floor", cfg, {"initialize": m.FunctionDef(initialize),
                                                       "onBar": m.FunctionDef(on_bar)}, False)
    start = time.perf_counter()
    for t in tables:
        BT["appendQuotationMsg"](engine, t)
    BT["appendEndMarker"](engine)
    elapsed = time.perf_counter() - start
    cash = BT["getAvailableCash"](engine)
    trades = len(BT["getTradeDetails"](engine).to_pandas())
    BT["dropBacktestEngine"](engine)
    print(json.dumps({"s": elapsed, "cash": float(cash.to_python() if hasattr(cash, "to_python") else cash),
                      "trades": trades}))


def run(python, cpus, form, a):
    return run_pinned_worker(python, cpus, __file__, form, "--symbols", a.symbols, "--days", a.days,
                             "--bars", a.bars)


def main():
    p = paired_parser(6, "0")
    p.add_argument("--symbols", type=int, default=50)
    p.add_argument("--days", type=int, default=250)
    p.add_argument("--bars", type=int, default=240)
    p.add_argument("--forms", default=",".join(FORMS))
    p.add_argument("--worker", choices=FORMS)
    a = p.parse_args()
    if a.worker:
        return worker(a.worker, a.symbols, a.days, a.bars)
    if not a.old:
        sys.exit("--old is required (the other build's Python interpreter)")
    forms = a.forms.split(",")
    rows = a.symbols * a.days * a.bars
    print(f"{rows:,} bars; load average {os.getloadavg()}, pinned to processors {a.cpus}, {a.pairs} pairs",
          flush=True)
    figures = {form: ([], []) for form in forms}
    for pair in range(a.pairs):
        for form in forms:
            order = [(0, a.new), (1, a.old)]
            if pair % 2:
                order.reverse()
            got = {}
            for which, python in order:
                got[which] = run(python, a.cpus, form, a)
                figures[form][which].append(got[which]["s"])
            if (got[0]["cash"], got[0]["trades"]) != (got[1]["cash"], got[1]["trades"]):
                sys.exit(f"{form}: the runs differ: {got[0]} against {got[1]}")
        print(f"pair {pair + 1} done, load average {os.getloadavg()}", flush=True)
    print_pairs("floor (s)", figures, 12, 3)


if __name__ == "__main__":
    main()
