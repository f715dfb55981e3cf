"""Stock backtest on one-minute bars: the engine against backtrader on the same bars.

How to run (from the repository root, after building the Python module):

    PYTHONPATH=build/dev/python .venv/bin/python bench/bench_backtest.py \
        [--symbols 50] [--days 250] [--bars 240] [--backtrader-python /path/to/venv/bin/python]

Data: `symbols` x `days` x `bars` one-minute bars (50 x 250 x 240 = 3,000,000 rows by
default), a seeded random walk, fed to the engine one trading day per append.
Strategy: a moving-average cross per symbol: buy 100 when MA(5) crosses above MA(20)
and nothing is held, sell everything when it crosses below; limit orders at the close,
matching mode 3 (filled at their price), commission 0.0003.

Runs: (a) Python callbacks reading the engine's "kline" indicators (mavg(close, 5) and
mavg(close, 20) computed by its reactive-state stream engine), with each step's bars and
indicator rows as tables (msgAsTable) read column-wise into NumPy; (a2) the same with
dictionaries symbol -> row (createBacktester's form); (b) the same strategy as script
functions; (c) backtrader 1.9 on the same bars, in its own virtual environment
given by --backtrader-python (pip install backtrader==1.9.78.123 pandas there); the bars
go to it through a temporary CSV file and its time excludes reading them. Each run
prints bar events per second and its fill count, then the ratios of each run to (c)
(target for (a): at least 20). It never fails on timing.
"""
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # idle BLAS threads would spin beside the runs

import argparse
import datetime as dt
import itertools
import subprocess
import sys
import tempfile
import textwrap
import time

import numpy as np
import pandas as pd

import _ziraduzuz as m

BT = {name[16:]: getattr(m, name) for name in dir(m) if name.startswith("plugin_backtest_")}
_names = (f"bench_backtest_{i}" for i in itertools.count())


def make_days(symbols, days, bars, seed=11):
    rng = np.random.default_rng(seed)
    syms = np.array([f"{600000 + i}.XSHG" for i in range(symbols)], dtype=object)
    dates = pd.bdate_range("2023-01-03", periods=days)
    minutes = pd.to_timedelta(np.arange(bars) + 9 * 60 + 31, unit="min")
    price = np.full(symbols, 10.0)
    frames = []
    for d in dates:
        steps = rng.normal(0, 0.001, (bars, symbols))
        path = price * np.exp(np.cumsum(steps, axis=0))  # bars x symbols
        price = path[-1]
        times = np.repeat((d + minutes).values.astype("datetime64[ms]"), symbols)
        close = path.reshape(-1)
        frames.append(pd.DataFrame({
            "symbol": np.tile(syms, bars), "tradeTime": times, "open": close, "low": close * 0.999,
            "high": close * 1.001, "close": close, "volume": np.full(close.size, 1000, dtype=np.int64),
            "upLimitPrice": close * 1.1, "downLimitPrice": close * 0.9}))
    return frames


def config():
    return {"startDate": dt.date(2023, 1, 1), "endDate": dt.date(2023, 12, 31), "strategyGroup": "stock",
            "cash": 1e8, "dataType": m.Int(3), "matchingMode": m.Int(3), "commission": 0.0003, "tax": 0.0}


def kline_metrics():
    session = m.Session()
    return {"ma5": session.exec("<mavg(close, 5)>"), "ma20": session.exec("<mavg(close, 20)>")}


class CrossState:
    """Per-symbol cross state in arrays; a step's rows find their symbols through `index`."""

    def __init__(self):
        self.index, self.above, self.seen, self.held = {}, np.zeros(0, bool), np.zeros(0, bool), np.zeros(0, np.int64)

    def positions(self, symbols):
        for s in symbols:
            if s not in self.index:
                self.index[s] = len(self.index)
        n = len(self.index)
        if n > self.above.size:
            grow = n - self.above.size
            self.above = np.concatenate([self.above, np.zeros(grow, bool)])
            self.seen = np.concatenate([self.seen, np.zeros(grow, bool)])
            self.held = np.concatenate([self.held, np.zeros(grow, np.int64)])
        return np.fromiter((self.index[s] for s in symbols), np.int64, len(symbols))

    def crosses(self, idx, fast, slow):
        valid = ~(np.isnan(fast) | np.isnan(slow))
        above = fast > slow
        before, seen = self.above[idx], self.seen[idx]
        up = valid & seen & above & ~before
        down = valid & seen & ~above & before
        self.above[idx] = np.where(valid, above, before)
        self.seen[idx] = seen | valid
        return up, down


def run_python_tables(frames):
    """Messages and indicators as tables (msgAsTable), read column-wise with NumPy."""
    metrics, state = kline_metrics(), CrossState()
    submit = BT["submitOrder"]

    def initialize(ctx):
        BT["subscribeIndicator"](ctx["engine"], "kline", metrics)

    def on_bar(ctx, msg, ind):
        symbols = ind["symbol"].to_list()
        idx = state.positions(symbols)
        up, down = state.crosses(idx, ind["ma5"].to_numpy(), ind["ma20"].to_numpy())
        if not (up.any() or down.any()):
            return
        close, times = msg["close"].to_numpy(), msg["tradeTime"].to_numpy()
        engine = ctx["engine"]
        for i in np.flatnonzero(up):
            if state.held[idx[i]] == 0:
                submit(engine, (symbols[i], times[i], m.Int(5), float(close[i]), 100, m.Int(1)))
                state.held[idx[i]] = 100
        for i in np.flatnonzero(down):
            held = int(state.held[idx[i]])
            if held:
                submit(engine, (symbols[i], times[i], m.Int(5), float(close[i]), held, m.Int(3)))
                state.held[idx[i]] = 0

    cfg = config()
    cfg["msgAsTable"] = True
    nothing1, nothing2 = m.FunctionDef(lambda ctx: None), m.FunctionDef(lambda ctx, x: None)
    engine = BT["createBacktestEngine"](next(_names), cfg, None, m.FunctionDef(initialize), nothing1,
                                        m.FunctionDef(on_bar), None, nothing2, nothing2, nothing1, nothing1)
    return feed(engine, frames)


def run_python_dicts(frames):
    """Messages and indicators as dictionaries symbol -> row (createBacktester)."""
    metrics, state, held_qty = kline_metrics(), {}, {}
    submit = BT["submitOrder"]

    def initialize(ctx):
        BT["subscribeIndicator"](ctx["engine"], "kline", metrics)

    def on_bar(ctx, msg, ind):
        engine = ctx["engine"]
        bars = None
        for sym, values in ind.to_dict().items():
            fast, slow = values["ma5"].to_python(), values["ma20"].to_python()
            if fast is None or slow is None:
                continue
            above = fast > slow
            was = state.get(sym)
            state[sym] = above
            if was is None or was == above:
                continue
            if bars is None:
                bars = msg.to_dict()
            bar = bars[sym]
            held = held_qty.get(sym, 0)
            if above and held == 0:
                submit(engine, (sym, bar["tradeTime"], m.Int(5), bar["close"], 100, m.Int(1)))
                held_qty[sym] = 100
            elif not above and held > 0:
                submit(engine, (sym, bar["tradeTime"], m.Int(5), bar["close"], held, m.Int(3)))
                held_qty[sym] = 0

    engine = BT["createBacktester"](next(_names), config(),
                                    {"initialize": m.FunctionDef(initialize), "onBar": m.FunctionDef(on_bar)}, False)
    return feed(engine, frames)


SCRIPT_INIT = """def (mutable ctx) {
    ctx["state"] = dict(STRING, ANY)
    metrics = dict(STRING, ANY)
    metrics["ma5"] = <mavg(close, 5)>
    metrics["ma20"] = <mavg(close, 20)>
    subscribeIndicator(ctx["engine"], "kline", metrics)
}"""
SCRIPT_ON_BAR = """def (mutable ctx, msg, ind) {
    st = ctx["state"]
    for (s in ind.keys()) {
        row = ind[s]
        if (isNull(row["ma5"]) or isNull(row["ma20"])) continue
        above = row["ma5"] > row["ma20"]
        was = st[s]
        st[s] = above
        if (isNull(was) or was == above) continue
        bar = msg[s]
        pos = getPosition(ctx["engine"], s)
        held = 0
        if (size(pos) > 0) held = pos["longPosition"]
        if (above and held == 0) submitOrder(ctx["engine"], (s, bar["tradeTime"], 5, bar["close"], 100, 1))
        else if (not above and held > 0) submitOrder(ctx["engine"], (s, bar["tradeTime"], 5, bar["close"], held, 3))
    }
}"""


def run_script(frames):
    engine = BT["createBacktester"](next(_names), config(), {"initialize": m.FunctionDef(SCRIPT_INIT),
                                                        "onBar": m.FunctionDef(SCRIPT_ON_BAR)}, False)
    return feed(engine, frames)


def feed(engine, frames):
    start = time.perf_counter()
    for frame in frames:
        BT["appendQuotationMsg"](engine, frame)
    BT["appendEndMarker"](engine)
    elapsed = time.perf_counter() - start
    details = BT["getTradeDetails"](engine).to_pandas()
    trades = int((details["orderStatus"] == 1).sum())
    BT["dropBacktestEngine"](engine)
    return elapsed, trades


BACKTRADER = textwrap.dedent("""
    import sys, time
    import backtrader as bt
    import pandas as pd
    data = pd.read_csv(sys.argv[1], parse_dates=["tradeTime"])

    class Cross(bt.Strategy):
        fills = 0

        def notify_order(self, order):
            if order.status == order.Completed:
                Cross.fills += 1

        def __init__(self):
            self.cross = {d._name: bt.ind.CrossOver(bt.ind.SMA(d.close, period=5), bt.ind.SMA(d.close, period=20))
                          for d in self.datas}
        def next(self):
            for d in self.datas:
                c = self.cross[d._name][0]
                held = self.getposition(d).size
                if c > 0 and held == 0:
                    self.buy(data=d, size=100, exectype=bt.Order.Limit, price=d.close[0])
                elif c < 0 and held > 0:
                    self.sell(data=d, size=held, exectype=bt.Order.Limit, price=d.close[0])

    cerebro = bt.Cerebro(stdstats=False)
    cerebro.addstrategy(Cross)
    cerebro.broker.setcash(1e8)
    cerebro.broker.setcommission(commission=0.0003)
    cerebro.broker.set_coc(True)
    for sym, part in data.groupby("symbol", sort=True):
        feed = bt.feeds.PandasData(dataname=part.set_index("tradeTime"), open="open", high="high", low="low",
                                   close="close", volume="volume", openinterest=None, timeframe=bt.TimeFrame.Minutes)
        cerebro.adddata(feed, name=sym)
    start = time.perf_counter()
    result = cerebro.run()
    elapsed = time.perf_counter() - start
    print(elapsed, result[0].fills)
""")


def run_backtrader(python, frames):
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "bars.csv")
        pd.concat(frames).to_csv(path, index=False)
        script = os.path.join(tmp, "peer.py")
        with open(script, "w") as f:
            f.write(BACKTRADER)
        out = subprocess.run([python, script, path], capture_output=True, text=True, check=True)
        elapsed, trades = out.stdout.split()[-2:]
        return float(elapsed), int(trades)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--symbols", type=int, default=50)
    parser.add_argument("--days", type=int, default=250)
    parser.add_argument("--bars", type=int, default=240)
    parser.add_argument("--backtrader-python", default=None,
                        help="python of a virtual environment with backtrader 1.9 installed")
    args = parser.parse_args()
    m.pn_init([])
    frames = make_days(args.symbols, args.days, args.bars)
    rows = sum(len(f) for f in frames)
    print(f"{rows:,} bar rows ({args.symbols} symbols x {args.days} days x {args.bars} bars)")
    rates = {}
    runs = (("(a) python callbacks, table messages", run_python_tables),
            ("(a2) python callbacks, dictionary messages", run_python_dicts),
            ("(b) script functions", run_script))
    for label, fn in runs:
        elapsed, trades = fn(frames)
        rates[label] = rows / elapsed
        print(f"{label:42s} {elapsed:8.2f} s  {rows / elapsed:12,.0f} bar events/s  fills {trades}")
    if args.backtrader_python:
        elapsed, trades = run_backtrader(args.backtrader_python, frames)
        peer = rows / elapsed
        print(f"{'(c) backtrader':42s} {elapsed:8.2f} s  {peer:12,.0f} bar events/s  fills {trades}")
        for label, rate in rates.items():
            print(f"ratio {label} / backtrader: {rate / peer:.2f}")
    else:
        print("backtrader not run: give --backtrader-python")
    m.pn_uninit()


if __name__ == "__main__":
    sys.exit(main())
