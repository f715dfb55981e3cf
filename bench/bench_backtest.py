"""Stock backtest on one-minute bars: the engine against backtrader and NautilusTrader on the same bars.

How to run (from the repository root, after building the Python module):

    PYTHONPATH=build/dev/python .venv/bin/python bench/bench_backtest.py \
        [--symbols 50] [--days 250] [--bars 240] [--backtrader-python /path/to/venv/bin/python] \
        [--nautilus-python /path/to/venv/bin/python] [--save-trades DIR]

Data: `symbols` x `days` x `bars` one-minute bars (50 x 250 x 240 = 3,000,000 rows by default), a
seeded random walk with prices rounded to 1e-9 (what every system represents alike), fed to the
engine one trading day per append. Each day's DataFrame becomes an engine table before the timed
runs (data loading is excluded for every system, as the peers' reading of their feeds is).
Strategy: a moving-average cross per symbol: buy 100 when MA(5) crosses above MA(20) and nothing is
held, sell everything when it crosses below; filled at the bar's close (the engine: limit orders at
the close in matching mode 3), commission 0.0003.

Runs: (a0) the table form's onBar alone: the same function on each step's columns and moving
averages computed beforehand with pandas, its order entry a Python function that counts (what the
strategy's own Python costs per step, against the 62.5 us a step of 50 bars has at 800,000 bars/s;
its order count equals the engine runs' fills); (a) Python callbacks reading the engine's "kline" indicators (mavg(close, 5) and mavg(close, 20)
computed by its reactive-state stream engine), with each step's bars and indicator rows as tables
(msgAsTable) read column-wise into NumPy; (a2) the same with dictionaries symbol -> row
(createBacktester's form); (b) the same strategy as script functions; (b2) the script in JIT mode;
(e) the engine's floor: the same engine with an onBar that does nothing (no indicator, no order);
(c) backtrader 1.9 (market orders filled at the bar's close) and (d) NautilusTrader (limit orders at
the close, its own SMA indicators), each in its own virtual environment given by --backtrader-python
(pip install backtrader==1.9.78.123 pandas) and --nautilus-python (pip install nautilus_trader
pandas); the bars go to them through a temporary CSV file and their time excludes reading them.
Each run prints bar events per second and its fill count, then the ratios of each run to (c) and (d)
(targets: (a) at least 800,000 bars/s and 50 times (d), (a2) 500,000, (b) 1,000,000, (b2) at least
(b)). --save-trades pickles each engine run's trade details (to compare fills across versions). It
never fails on timing.
"""
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # idle BLAS threads would spin beside the runs

import argparse
import datetime as dt
import itertools
import sys
import textwrap
import time

import numpy as np
import pandas as pd

import _ziraduzuz as m
from bench_backtest_common import BT, minute_walks, rate_line, run_peer_script, timed_feed

_names = (f"bench_backtest_{i}" for i in itertools.count())


def make_days(symbols, days, bars, seed=11):
    rng = np.random.default_rng(seed)
    syms = np.array([f"{600000 + i}.XSHG" for i in range(symbols)], dtype=object)
    frames = []
    for _, times, path in minute_walks(rng, np.full(symbols, 10.0), days, bars):
        close = np.round(path.reshape(-1), 9)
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
    """Per-symbol cross state in arrays, a symbol's place the order of its first appearance. A step that
    lists every known symbol in that order (the usual one) works on the arrays themselves; another step
    gathers its symbols' entries and writes them back."""

    def __init__(self):
        self.index, self.order, self.held = {}, [], []  # held: shares per place, read one at a time
        self.above, self.seen = np.zeros(0, bool), np.zeros(0, bool)
        self.last_symbols, self.last_idx = None, None

    def positions(self, symbols):
        """None when the step lists every known symbol in order, else the places of its symbols."""
        if symbols == self.last_symbols:
            return self.last_idx
        for s in symbols:
            if s not in self.index:
                self.index[s] = len(self.order)
                self.order.append(s)
                self.held.append(0)
        grow = len(self.order) - self.above.size
        if grow:
            self.above = np.concatenate([self.above, np.zeros(grow, bool)])
            self.seen = np.concatenate([self.seen, np.zeros(grow, bool)])
        idx = None if symbols == self.order else np.fromiter((self.index[s] for s in symbols), np.intp, len(symbols))
        self.last_symbols, self.last_idx = symbols, idx
        return idx

    def crosses(self, idx, fast, slow):
        """Which of the step's symbols crossed (both averages known, seen before, the side changed) and
        which are above now."""
        diff = fast - slow  # NaN where an average is missing
        valid = diff == diff
        above = diff > 0
        before, seen = (self.above, self.seen) if idx is None else (self.above[idx], self.seen[idx])
        changed = above != before
        changed &= valid
        changed &= seen
        np.copyto(before, above, where=valid)
        seen |= valid
        if idx is not None:
            self.above[idx], self.seen[idx] = before, seen
        return changed, above


def table_on_bar(state, submit):
    """The table form's onBar: `state` a CrossState, `submit` the order entry."""
    limit, buy, sell = m.Int(5), m.Int(1), m.Int(3)

    def on_bar(ctx, msg, ind):
        symbols = ind["symbol"].to_list()
        idx = state.positions(symbols)
        changed, above = state.crosses(idx, ind["ma5"].to_numpy(), ind["ma20"].to_numpy())
        hits = np.flatnonzero(changed)
        if not hits.size:
            return
        places = hits.tolist() if idx is None else idx[hits].tolist()
        ups = above[hits].tolist()
        hits = hits.tolist()
        close, times = msg["close"].to_numpy(), msg["tradeTime"].to_numpy()
        engine, held = ctx["engine"], state.held
        # Buys first, then sells, each in the step's order: the order ids follow it.
        for i, k, up in zip(hits, places, ups):
            if up and held[k] == 0:
                submit(engine, (symbols[i], times[i], limit, float(close[i]), 100, buy))
                held[k] = 100
        for i, k, up in zip(hits, places, ups):
            if not up and held[k]:
                submit(engine, (symbols[i], times[i], limit, float(close[i]), held[k], sell))
                held[k] = 0

    return on_bar


def table_form_engine(on_bar):
    """An engine handing onBar its messages and indicators as tables (msgAsTable), `on_bar` its onBar."""
    metrics = kline_metrics()

    def initialize(ctx):
        BT["subscribeIndicator"](ctx["engine"], "kline", metrics)

    cfg = config()
    cfg["msgAsTable"] = True
    # The callbacks the strategy does not use, as empty script functions.
    nothing1, nothing2 = m.FunctionDef("def (mutable ctx) {}"), m.FunctionDef("def (mutable ctx, x) {}")
    return BT["createBacktestEngine"](next(_names), cfg, None, m.FunctionDef(initialize), nothing1,
                                      m.FunctionDef(on_bar), None, nothing2, nothing2, nothing1, nothing1)


def run_python_tables(frames):
    """Messages and indicators as tables (msgAsTable), read column-wise with NumPy."""
    return feed(table_form_engine(table_on_bar(CrossState(), BT["submitOrder"])), frames, "tables")


def run_python_dicts(frames):
    """Messages and indicators as dictionaries symbol -> row (createBacktester)."""
    metrics, state, held_qty = kline_metrics(), {}, {}
    submit = BT["submitOrder"]

    def initialize(ctx):
        BT["subscribeIndicator"](ctx["engine"], "kline", metrics)

    limit, buy, sell = m.Int(5), m.Int(1), m.Int(3)

    def on_bar(ctx, msg, ind):
        for sym, values in ind.to_dict().items():
            fast, slow = values["ma5"].to_python(), values["ma20"].to_python()
            if fast is None or slow is None:
                continue
            above = fast > slow
            was = state.get(sym)
            state[sym] = above
            if was is None or was == above:
                continue
            bar = msg[sym]
            held = held_qty.get(sym, 0)
            if above and held == 0:
                submit(ctx["engine"], (sym, bar["tradeTime"], limit, bar["close"], 100, buy))
                held_qty[sym] = 100
            elif not above and held > 0:
                submit(ctx["engine"], (sym, bar["tradeTime"], limit, bar["close"], held, sell))
                held_qty[sym] = 0

    engine = BT["createBacktester"](next(_names), config(),
                                    {"initialize": m.FunctionDef(initialize), "onBar": m.FunctionDef(on_bar)}, False)
    return feed(engine, frames, "dicts")


class Column:
    """A step's column as the strategy reads it, from arrays made beforehand."""

    def __init__(self, values):
        self.values = values

    def to_list(self):
        return self.values.tolist()

    def to_numpy(self):
        return self.values


def run_strategy_alone(frames):
    """The table form's onBar alone, on each step's columns and moving averages computed beforehand with
    pandas, order entry a Python function that only counts: the strategy's own Python cost per step."""
    data = pd.concat(frames, ignore_index=True)
    closes = data.groupby("symbol", sort=False)["close"]
    data["ma5"] = closes.transform(lambda c: c.rolling(5).mean())
    data["ma20"] = closes.transform(lambda c: c.rolling(20).mean())
    steps = []
    for _, step in data.groupby("tradeTime", sort=True):
        msg = {"close": Column(step["close"].to_numpy()), "tradeTime": Column(step["tradeTime"].to_numpy())}
        ind = {"symbol": Column(step["symbol"].to_numpy()), "ma5": Column(step["ma5"].to_numpy()),
               "ma20": Column(step["ma20"].to_numpy())}
        steps.append((msg, ind))
    sent = [0]

    def submit(engine, order):
        sent[0] += 1

    on_bar, ctx = table_on_bar(CrossState(), submit), {"engine": None}
    start = time.perf_counter()
    for msg, ind in steps:
        on_bar(ctx, msg, ind)
    return time.perf_counter() - start, sent[0]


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
    return feed(engine, frames, "script")


JIT_INIT = """def (mutable ctx) {
    metrics = dict(STRING, ANY)
    metrics["ma5"] = <mavg(close, 5)>
    metrics["ma20"] = <mavg(close, 20)>
    subscribeIndicator(ctx.engine, "kline", metrics)
}"""
JIT_ON_BAR = """def (mutable ctx, msg, ind) {
    st = ctx.state
    for (s in ind.keys()) {
        row = ind[s]
        if (isNull(row.ma5) or isNull(row.ma20)) continue
        above = row.ma5 > row.ma20
        was = st[s]
        st[s] = above
        if (isNull(was) or was == above) continue
        bar = msg[s]
        held = getPosition(ctx.engine, s).longPosition
        if (above and held == 0) submitOrder(ctx.engine, (s, bar.tradeTime, 5, bar.close, 100, 1))
        else if (not above and held > 0) submitOrder(ctx.engine, (s, bar.tradeTime, 5, bar.close, held, 3))
    }
}"""


def run_jit(frames):
    cfg = config()
    cfg["context"] = {"state": m.Session().exec("dict(STRING, BOOL)")}
    engine = BT["createBacktester"](next(_names), cfg, {"initialize": m.FunctionDef(JIT_INIT),
                                                   "onBar": m.FunctionDef(JIT_ON_BAR)}, True)
    return feed(engine, frames, "jit")


def run_floor(frames):
    """The engine alone: createBacktester with an onBar that does nothing (no indicator, no order)."""
    nothing1, nothing3 = m.FunctionDef("def (mutable ctx) {}"), m.FunctionDef("def (mutable ctx, msg, ind) {}")
    engine = BT["createBacktester"](next(_names), config(), {"initialize": nothing1, "onBar": nothing3}, False)
    return feed(engine, frames, "floor")


SAVE_DIR = None


def feed(engine, frames, label):
    elapsed, details = timed_feed(engine, frames)
    if SAVE_DIR:
        details.to_pickle(os.path.join(SAVE_DIR, f"bars_{label}.pkl"))
    return elapsed, int((details["orderStatus"] == 1).sum())


BACKTRADER = textwrap.dedent("""
    import sys, time
    import backtrader as bt
    import pandas as pd
    data = pd.read_csv(sys.argv[1], parse_dates=["tradeTime"])

    class Cross(bt.Strategy):
        fills = 0
        alive = set()

        def notify_order(self, order):
            if order.status == order.Completed:
                Cross.fills += 1
            if not order.alive():
                Cross.alive.discard(order.ref)

        def __init__(self):
            self.cross = {d._name: bt.ind.CrossOver(bt.ind.SMA(d.close, period=5), bt.ind.SMA(d.close, period=20))
                          for d in self.datas}
        def next(self):
            for d in self.datas:
                c = self.cross[d._name][0]
                held = self.getposition(d).size
                # Market orders fill at this bar's close (set_coc); its limit orders would wait for the next bar.
                if c > 0 and held == 0:
                    Cross.alive.add(self.buy(data=d, size=100).ref)
                elif c < 0 and held > 0:
                    Cross.alive.add(self.sell(data=d, size=held).ref)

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
    # Orders of the data's last bar are never processed (no bar follows to execute them).
    print(elapsed, result[0].fills, len(Cross.alive))
""")


NAUTILUS = textwrap.dedent("""
    import sys, time
    from decimal import Decimal
    import pandas as pd
    from nautilus_trader.backtest.engine import BacktestEngine, BacktestEngineConfig
    from nautilus_trader.config import LoggingConfig, StrategyConfig
    from nautilus_trader.indicators import SimpleMovingAverage
    from nautilus_trader.model.currencies import USD
    from nautilus_trader.model.data import BarType
    from nautilus_trader.model.enums import AccountType, OmsType, OrderSide
    from nautilus_trader.model.identifiers import InstrumentId, Symbol, Venue
    from nautilus_trader.model.instruments import Equity
    from nautilus_trader.model.objects import Money, Price, Quantity
    from nautilus_trader.persistence.wranglers import BarDataWrangler
    from nautilus_trader.trading.strategy import Strategy

    PRECISION = 9
    data = pd.read_csv(sys.argv[1], parse_dates=["tradeTime"])
    venue = Venue("XSHG")


    class Cross(Strategy):
        def __init__(self, bar_types):
            super().__init__(StrategyConfig())
            self.bar_types = bar_types
            self.cross_state = {}
            self.fills = 0

        def on_start(self):
            for bar_type in self.bar_types:
                key = bar_type.instrument_id
                fast, slow = SimpleMovingAverage(5), SimpleMovingAverage(20)
                self.cross_state[key] = [fast, slow, None, 0]
                self.register_indicator_for_bars(bar_type, fast)
                self.register_indicator_for_bars(bar_type, slow)
                self.subscribe_bars(bar_type)

        def on_bar(self, bar):
            key = bar.bar_type.instrument_id
            st = self.cross_state[key]
            fast, slow = st[0], st[1]
            if not slow.initialized:
                return
            above = fast.value > slow.value
            was = st[2]
            st[2] = above
            if was is None or was == above:
                return
            if above and st[3] == 0:
                side, qty = OrderSide.BUY, 100
                st[3] = 100
            elif not above and st[3] > 0:
                side, qty = OrderSide.SELL, st[3]
                st[3] = 0
            else:
                return
            order = self.order_factory.limit(instrument_id=key, order_side=side, quantity=Quantity.from_int(qty),
                                             price=bar.close)
            self.submit_order(order)

        def on_order_filled(self, event):
            self.fills += 1


    engine = BacktestEngine(BacktestEngineConfig(logging=LoggingConfig(bypass_logging=True)))
    engine.add_venue(venue=venue, oms_type=OmsType.NETTING, account_type=AccountType.CASH, base_currency=USD,
                     starting_balances=[Money(1e8, USD)])
    bar_types = []
    for sym, part in data.groupby("symbol", sort=True):
        iid = InstrumentId(Symbol(sym), venue)
        inst = Equity(instrument_id=iid, raw_symbol=Symbol(sym), currency=USD, price_precision=PRECISION,
                      price_increment=Price(10 ** -PRECISION, PRECISION), lot_size=Quantity.from_int(100),
                      ts_event=0, ts_init=0, maker_fee=Decimal("0.0003"), taker_fee=Decimal("0.0003"))
        engine.add_instrument(inst)
        bar_type = BarType.from_str(f"{iid}-1-MINUTE-LAST-EXTERNAL")
        frame = part.set_index("tradeTime")[["open", "high", "low", "close", "volume"]]
        engine.add_data(BarDataWrangler(bar_type, inst).process(frame))
        bar_types.append(bar_type)
    strategy = Cross(bar_types)
    engine.add_strategy(strategy)
    start = time.perf_counter()
    engine.run()
    elapsed = time.perf_counter() - start
    print(elapsed, strategy.fills)
""")


def run_peer(python, source, frames):
    words = run_peer_script(python, source, pd.concat(frames))
    # The engines' runs fill every order; a peer may leave the last bar's orders unprocessed.
    if source is BACKTRADER:
        elapsed, trades, unprocessed = words[-3:]
        return float(elapsed), int(trades), int(unprocessed)
    elapsed, trades = words[-2:]
    return float(elapsed), int(trades), 0


def main():
    global SAVE_DIR
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--symbols", type=int, default=50)
    parser.add_argument("--days", type=int, default=250)
    parser.add_argument("--bars", type=int, default=240)
    parser.add_argument("--backtrader-python", default=None,
                        help="python of a virtual environment with backtrader 1.9 installed")
    parser.add_argument("--nautilus-python", default=None,
                        help="python of a virtual environment with nautilus_trader installed")
    parser.add_argument("--save-trades", default=None, help="directory for pickles of each run's trade details")
    parser.add_argument("--only", default=None, help="comma-separated run keys (alone,tables,dicts,script,jit,floor) to run")
    args = parser.parse_args()
    SAVE_DIR = args.save_trades
    m.pn_init([])
    frames = make_days(args.symbols, args.days, args.bars)
    tables = [m.Table.from_pandas(f) for f in frames]
    rows = sum(len(f) for f in frames)
    print(f"{rows:,} bar rows ({args.symbols} symbols x {args.days} days x {args.bars} bars)")
    rates, fills = {}, {}
    runs = (("alone", "(a0) the table form's onBar alone, no engine", run_strategy_alone, None),
            ("tables", "(a) python callbacks, table messages", run_python_tables, 800_000),
            ("dicts", "(a2) python callbacks, dictionary messages", run_python_dicts, 500_000),
            ("script", "(b) script functions", run_script, 1_000_000),
            ("jit", "(b2) script functions, JIT mode", run_jit, None),
            ("floor", "(e) the engine, an onBar that does nothing", run_floor, None))
    only = set(args.only.split(",")) if args.only else None
    for key, label, fn, target in runs:
        if only and key not in only:
            continue
        elapsed, trades = fn(frames if key == "alone" else tables)
        if key == "alone":
            # Its orders are the engine's fills: the same strategy on the same averages.
            print(f"{rate_line(label, 44, elapsed, rows)}  orders {trades:6d}  "
                  f"{elapsed / (rows / args.symbols) * 1e6:.1f} us per step of {args.symbols} bars "
                  f"(at 800,000 bars/s a step has {args.symbols / 800_000 * 1e6:.1f} us)")
            continue
        if key == "floor":
            # What every strategy's run costs at least: the walk and a callback call per step.
            print(rate_line(label, 44, elapsed, rows))
            continue
        rates[label], fills[label] = rows / elapsed, trades
        goal = f"target {target:,}" if target else "target >= (b)"
        print(f"{rate_line(label, 44, elapsed, rows)}  fills {trades:7d}  {goal}")
    peers = {}
    for name, python, source in (("(c) backtrader", args.backtrader_python, BACKTRADER),
                                 ("(d) NautilusTrader", args.nautilus_python, NAUTILUS)):
        if not python:
            print(f"{name} not run: give --{name.split()[1].lower().replace('nautilustrader', 'nautilus')}-python")
            continue
        elapsed, trades, unprocessed = run_peer(python, source, frames)
        peers[name], fills[name] = rows / elapsed, trades + unprocessed
        note = f" (+{unprocessed} orders of the last bar it never processes)" if unprocessed else ""
        print(f"{rate_line(name, 44, elapsed, rows)}  fills {trades:7d}{note}")
    print("fill counts " + ("equal" if len(set(fills.values())) <= 1 else "DIFFER") + ": " +
          ", ".join(f"{k.split()[0]} {v}" for k, v in fills.items()))
    for label, rate in rates.items():
        ratios = [f"{rate / peer:7.2f}x {name.split()[1]}" for name, peer in peers.items()]
        print(f"ratio {label:44s} " + "  ".join(ratios))
    script, jit = rates.get("(b) script functions"), rates.get("(b2) script functions, JIT mode")
    if script and jit:
        print(f"ratio JIT / script: {jit / script:.2f} (target at least 1)")
    m.pn_uninit()


if __name__ == "__main__":
    sys.exit(main())
