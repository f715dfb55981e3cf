"""Per-call costs of a Python strategy: submitOrder and a bar field read, against plain Python work of
the same shape measured in the same run.

How to run (from the repository root, after building the Python module):

    PYTHONPATH=build/dev/python .venv/bin/python bench/bench_backtest_micro.py [--calls 200000] [--reads 1000000]

submitOrder: a stock minute-bar backtest (matching mode 3: each order fills at once at its limit
price, with its trade-detail row, position and cash) whose onBar sends alternately a buy and a sell
of one symbol (a sell of shares bought the same day is refused: its trade-detail row is written all
the same); the order tuple's timestamp is a numpy.datetime64 (ms or ns), a pandas.Timestamp or a
datetime. The time of the calls is taken inside onBar, so the bar walk is outside it. Peer: the same
loop appending the tuple to a Python list and reading it back into a dict (what a Python backtester's
order intake does at the least).

cancelOrder: the same bars in matching mode 1; onBar sends a limit buy far below the market (it
rests in the simulator) and cancels it by its id, cancelOrder(engine, symbol, ids); only the
cancelOrder calls are timed. The orders carry the first bar's time, so that bar's cancels come at
their orders' own time and are refused (too early): one bar's orders stay uncancelled. Peer: the same loop removing the order's entry from a Python dict of
open orders (what a Python backtester's cancel does at the least).

bar["close"]: onBar of a createBacktester engine (dictionary messages) reads one bar's "close"
repeatedly; peer: the same reads of a Python dict.

Script built-ins: the same calls made by a script onBar (the engine's language) against the Python call
of the same built-in on the same bars, each timed inside its onBar: submitOrder with the order tuple
built per call from the bar's fields, (s, t, 5, p, 100, 1) then the sell; getPosition of two held
symbols in turn (what a loop over symbols asks) and of one never held (an empty dictionary); msg[s] and ind[s] of the step's symbol -> row
dictionaries (one "kline" indicator subscribed). The script's time comes from now(true) around its
loop, the loop's own cost included; "loop alone" is the same loop building the tuple without the call.

Intake by engine: submitOrder from onBar on a stock, a futures and an option engine (one contract
each, bars of the same prices), in matching mode 1 (orders rest in the simulator's bar matcher
and fill against the next bar) and in mode 3 (filled at once): a buy-to-open and a sell-to-close
in turn, the stock engine's six-field tuple, the futures and option engines' nine-field one. It
prints microseconds per call per engine and the ratio of the futures and option engines to the
stock engine (target: at most 1.5).

    PYTHONPATH=build/dev/python .venv/bin/python bench/bench_backtest_micro.py --only intake [--calls 200000]

It prints microseconds per call and the ratio to the peer (targets: submitOrder at most 2 us,
bar["close"] at most 0.3 us; cancelOrder is reported beside them). It never fails on timing.
"""
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import argparse
import datetime as dt
import itertools
import sys
import time

import numpy as np
import pandas as pd

import _ziraduzuz as m

BT = {name[16:]: getattr(m, name) for name in dir(m) if name.startswith("plugin_backtest_")}
_names = (f"bench_backtest_micro_{i}" for i in itertools.count())
SYMBOL = "600000.XSHG"
SECOND = "600004.XSHG"  # held beside SYMBOL, without bars of its own


def bars(count, symbols=(SYMBOL,)):
    """`count` one-minute steps, a bar of each of `symbols` per step."""
    times = (pd.Timestamp("2023-01-03 09:31") + pd.to_timedelta(np.arange(count), unit="min")).values
    times = np.repeat(times, len(symbols))
    close = np.full(times.size, 10.0)
    return pd.DataFrame({"symbol": np.tile(np.array(symbols, dtype=object), count), "tradeTime": times.astype("datetime64[ms]"),
                         "open": close, "low": close * 0.999, "high": close * 1.001, "close": close,
                         "volume": np.full(times.size, 1000, dtype=np.int64), "upLimitPrice": close * 1.1,
                         "downLimitPrice": close * 0.9})


def config(matching=3):
    return {"startDate": dt.date(2023, 1, 1), "endDate": dt.date(2023, 12, 31), "strategyGroup": "stock",
            "cash": 1e12, "dataType": m.Int(3), "matchingMode": m.Int(matching), "commission": 0.0003, "tax": 0.0}


def time_kinds():
    base = pd.Timestamp("2023-01-03 09:31")
    return {"numpy.datetime64[ms]": np.datetime64(base.value // 1_000_000, "ms"),
            "numpy.datetime64[ns]": np.datetime64(base.value, "ns"), "pandas.Timestamp": base,
            "datetime": base.to_pydatetime()}


def timed_submits(buy, sell, per_bar):
    """An onBar that sends `per_bar` orders alternating buy and sell, and the [seconds, orders] it spent."""
    submit, spent, made = BT["submitOrder"], [0.0], [0]

    def on_bar(ctx, msg, ind):
        engine = ctx["engine"]
        start = time.perf_counter()
        for _ in range(per_bar // 2):
            submit(engine, buy)
            submit(engine, sell)
        spent[0] += time.perf_counter() - start
        made[0] += per_bar // 2 * 2

    return on_bar, spent, made


def submit_cost(stamp, calls, per_bar=1000):
    """Seconds of `calls` submitOrder calls from onBar, orders alternating buy and sell."""
    on_bar, spent, made = timed_submits((SYMBOL, stamp, m.Int(5), 10.0, 100, m.Int(1)),
                                        (SYMBOL, stamp, m.Int(5), 10.0, 100, m.Int(3)), per_bar)
    engine = BT["createBacktester"](next(_names), config(), {"onBar": m.FunctionDef(on_bar)}, False)
    BT["appendQuotationMsg"](engine, bars(max(1, calls // per_bar)))
    BT["appendEndMarker"](engine)
    details = BT["getTradeDetails"](engine).to_pandas()
    fills = int((details["orderStatus"] == 1).sum())
    BT["dropBacktestEngine"](engine)
    return spent[0], made[0], fills


def submit_peer(stamp, calls):
    book = []
    buy = (SYMBOL, stamp, 5, 10.0, 100, 1)
    sell = (SYMBOL, stamp, 5, 10.0, 100, 3)
    keys = ("symbol", "timestamp", "orderType", "price", "qty", "direction")
    start = time.perf_counter()
    for _ in range(calls // 2):
        for order in (buy, sell):
            book.append(dict(zip(keys, order)))
    return time.perf_counter() - start


def cancel_cost(calls, per_bar=1000):
    """Seconds of `calls` cancelOrder calls from onBar, each of an order resting in the simulator; the
    order count cancelled in the trade details."""
    submit, cancel, spent, made = BT["submitOrder"], BT["cancelOrder"], [0.0], [0]
    stamp = time_kinds()["numpy.datetime64[ms]"]
    order = (SYMBOL, stamp, m.Int(5), 9.5, 100, m.Int(1))

    def on_bar(ctx, msg, ind):
        engine = ctx["engine"]
        for _ in range(per_bar):
            ids = submit(engine, order)
            start = time.perf_counter()
            cancel(engine, SYMBOL, ids)
            spent[0] += time.perf_counter() - start
        made[0] += per_bar

    engine = BT["createBacktester"](next(_names), config(1), {"onBar": m.FunctionDef(on_bar)}, False)
    BT["appendQuotationMsg"](engine, bars(max(1, calls // per_bar)))
    BT["appendEndMarker"](engine)
    details = BT["getTradeDetails"](engine).to_pandas()
    cancelled = int((details["orderStatus"] == 2).sum())
    BT["dropBacktestEngine"](engine)
    return spent[0], made[0], cancelled


def cancel_peer(calls):
    open_orders = {}
    spent = 0.0
    for i in range(calls):
        open_orders[i] = (SYMBOL, 5.0, 100, 1)
        start = time.perf_counter()
        open_orders.pop(i, None)
        spent += time.perf_counter() - start
    return spent


def read_cost(reads, per_bar=10000):
    spent = [0.0]

    def on_bar(ctx, msg, ind):
        bar = msg[SYMBOL]
        start = time.perf_counter()
        for _ in range(per_bar // 10):
            bar["close"]; bar["close"]; bar["close"]; bar["close"]; bar["close"]
            bar["close"]; bar["close"]; bar["close"]; bar["close"]; bar["close"]
        spent[0] += time.perf_counter() - start

    engine = BT["createBacktester"](next(_names), config(), {"onBar": m.FunctionDef(on_bar)}, False)
    BT["appendQuotationMsg"](engine, bars(max(1, reads // per_bar)))
    BT["appendEndMarker"](engine)
    BT["dropBacktestEngine"](engine)
    return spent[0]


def read_peer(reads):
    bar = {"symbol": SYMBOL, "close": 10.0, "open": 10.0}
    start = time.perf_counter()
    for _ in range(reads // 10):
        bar["close"]; bar["close"]; bar["close"]; bar["close"]; bar["close"]
        bar["close"]; bar["close"]; bar["close"]; bar["close"]; bar["close"]
    return time.perf_counter() - start


FUTURE = "rb2405"
OPTION = "IO2406-C-3800"


def engine_bars(kind, count):
    """`count` one-minute bars of the engine's one symbol, with the columns its kind of engine reads."""
    frame = bars(count).drop(columns="symbol")
    if kind == "stock":
        return frame.assign(symbol=SYMBOL)[["symbol"] + list(frame.columns)]
    frame.insert(0, "symbol", FUTURE if kind == "futures" else OPTION)
    frame.insert(1, "symbolSource", "X")
    frame.insert(3, "tradingDay", frame["tradeTime"].dt.normalize())
    if kind == "option":
        frame["underlyingPrice"] = 3800.0
    return m.Table.from_pandas(frame, types={"tradingDay": "DATE"})


def engine_reference(kind):
    if kind == "stock":
        return None
    common = {"multiplier": 10.0, "marginRatio": 0.1, "tradeUnit": 1.0, "priceUnit": 1.0, "priceTick": 0.001,
              "commission": 2.5}
    if kind == "futures":
        frame = pd.DataFrame([dict(symbol=FUTURE, **common, deliveryCommissionMode=1)])
        return m.Table.from_pandas(frame.astype({"deliveryCommissionMode": np.int32}))
    day = dt.date(2023, 12, 28)
    frame = pd.DataFrame([dict(symbol=OPTION, underlyingAssetType=2, type=1, strikePrice=3800.0, **common,
                               deliveryCommissionMode=1, lastTradingDay=day, exerciseDate=day,
                               exerciseSettlementDate=day)])
    frame = frame.astype({c: np.int32 for c in ("underlyingAssetType", "type", "deliveryCommissionMode")})
    return m.Table.from_pandas(frame, types={c: "DATE" for c in ("lastTradingDay", "exerciseDate",
                                                                   "exerciseSettlementDate")})


def engine_orders(kind):
    stamp = time_kinds()["numpy.datetime64[ms]"]
    if kind == "stock":
        return [(SYMBOL, stamp, m.Int(5), 10.0, 100, m.Int(d)) for d in (1, 3)]
    symbol = FUTURE if kind == "futures" else OPTION
    return [(symbol, "X", stamp, m.Int(5), 10.0, 0.0, 1, m.Int(d), m.Int(0)) for d in (1, 3)]


def intake_cost(kind, matching, calls, per_bar=1000):
    """Microseconds a submitOrder call from onBar on a `kind` engine; the fills in its trade details."""
    on_bar, spent, made = timed_submits(*engine_orders(kind), per_bar)
    cfg = dict(config(matching), strategyGroup=kind)
    if kind != "stock":
        cfg = {k: v for k, v in cfg.items() if k not in ("commission", "tax")}
    nothing1, nothing2 = m.FunctionDef(lambda ctx: None), m.FunctionDef(lambda ctx, x: None)
    engine = BT["createBacktestEngine"](next(_names), cfg, engine_reference(kind), nothing1, nothing1,
                                        m.FunctionDef(on_bar), None, nothing2, nothing2, nothing1, nothing1)
    BT["appendQuotationMsg"](engine, engine_bars(kind, max(2, calls // per_bar)))
    BT["appendEndMarker"](engine)
    details = BT["getTradeDetails"](engine).to_pandas()
    BT["dropBacktestEngine"](engine)
    return spent[0] / made[0] * 1e6, int((details["orderStatus"] == 1).sum())


def intake_section(args):
    for matching in (1, 3):
        cost = {kind: intake_cost(kind, matching, args.calls) for kind in ("stock", "futures", "option")}
        line = "  ".join(f"{kind} {us:5.2f} us ({fills} filled)" for kind, (us, fills) in cost.items())
        stock = cost["stock"][0]
        print(f"submitOrder intake, matching mode {matching}: {line}  ratio futures/stock "
              f"{cost['futures'][0] / stock:4.2f}  option/stock {cost['option'][0] / stock:4.2f}  target <= 1.5")


# The calls each form makes per loop turn, by section; the script's run in its own onBar, timed by now(true).
SCRIPT_CALLS = {
    "submitOrder": ("submitOrder(engine, (s, t, 5, p, 100, 1))\n        submitOrder(engine, (s, t, 5, p, 100, 3))", 2),
    "loop alone": ("x = (s, t, 5, p, 100, 1)\n        x = (s, t, 5, p, 100, 3)", 2),
    "getPosition, held": ("pos = getPosition(engine, s)\n        pos = getPosition(engine, h)", 2),
    "getPosition, never held": ("pos = getPosition(engine, u)\n        pos = getPosition(engine, u)", 2),
    "msg[s]": ("row = msg[s]\n        row = msg[s]", 2),
    "ind[s]": ("row = ind[s]\n        row = ind[s]", 2),
}
SCRIPT_ON_BAR = """def (mutable ctx, msg, ind) {{
    engine = ctx["engine"]
    s = "{symbol}"
    h = "{held}"
    u = "000001.XSHE"
    bar = msg[s]
    t = bar["tradeTime"]
    p = bar["close"]
    if (ctx["first"]) {{
        submitOrder(engine, (s, t, 5, p, 100, 1))
        submitOrder(engine, (h, t, 5, p, 100, 1))
        ctx["first"] = false
    }}
    t0 = now(true)
    for (i in 0:{turns}) {{
        {body}
    }}
    ctx["spent"] = ctx["spent"] + long(now(true) - t0)
}}"""
SCRIPT_INIT = """def (mutable ctx) {
    ctx["spent"] = 0l
    ctx["first"] = true
    metrics = dict(STRING, ANY)
    metrics["ma5"] = <mavg(close, 5)>
    subscribeIndicator(ctx["engine"], "kline", metrics)
}"""


def python_calls(name, engine, msg, ind):
    """The Python form of one SCRIPT_CALLS turn: a function of no arguments."""
    submit, position = BT["submitOrder"], BT["getPosition"]
    bar = msg[SYMBOL]
    t, p, limit, buy, sell = bar["tradeTime"], bar["close"], m.Int(5), m.Int(1), m.Int(3)

    def orders():
        submit(engine, (SYMBOL, t, limit, p, 100, buy))
        submit(engine, (SYMBOL, t, limit, p, 100, sell))

    def loop_alone():
        x = (SYMBOL, t, limit, p, 100, buy)
        x = (SYMBOL, t, limit, p, 100, sell)

    def held():
        position(engine, SYMBOL)
        position(engine, SECOND)

    def never_held():
        position(engine, "000001.XSHE")
        position(engine, "000001.XSHE")

    def message():
        msg[SYMBOL]
        msg[SYMBOL]

    def indicator():
        ind[SYMBOL]
        ind[SYMBOL]

    return {"submitOrder": orders, "loop alone": loop_alone, "getPosition, held": held,
            "getPosition, never held": never_held, "msg[s]": message, "ind[s]": indicator}[name]


def script_cost(name, calls, per_bar=1000):
    """Microseconds per call of the script's loop and of the Python one over the same bars."""
    body, per_turn = SCRIPT_CALLS[name]
    turns = per_bar // per_turn
    bar_count = max(1, calls // per_bar)
    on_bar = SCRIPT_ON_BAR.format(symbol=SYMBOL, held=SECOND, turns=turns, body=body)
    engine = BT["createBacktester"](next(_names), config(), {"initialize": m.FunctionDef(SCRIPT_INIT),
                                                        "onBar": m.FunctionDef(on_bar)}, False)
    BT["appendQuotationMsg"](engine, bars(bar_count, (SYMBOL, SECOND)))
    BT["appendEndMarker"](engine)
    script_us = BT["getContextDict"](engine)["spent"].to_python() / 1000 / (bar_count * turns * per_turn)
    BT["dropBacktestEngine"](engine)

    spent, first = [0.0], [True]
    metrics = {"ma5": m.Session().exec("<mavg(close, 5)>")}

    def initialize(ctx):
        BT["subscribeIndicator"](ctx["engine"], "kline", metrics)

    def python_on_bar(ctx, msg, ind):
        engine = ctx["engine"]
        if first[0]:
            for symbol in (SYMBOL, SECOND):
                BT["submitOrder"](engine, (symbol, msg[SYMBOL]["tradeTime"], m.Int(5), msg[SYMBOL]["close"], 100, m.Int(1)))
            first[0] = False
        turn = python_calls(name, engine, msg, ind)
        start = time.perf_counter()
        for _ in range(turns):
            turn()
        spent[0] += time.perf_counter() - start

    engine = BT["createBacktester"](next(_names), config(), {"initialize": m.FunctionDef(initialize),
                                                        "onBar": m.FunctionDef(python_on_bar)}, False)
    BT["appendQuotationMsg"](engine, bars(bar_count, (SYMBOL, SECOND)))
    BT["appendEndMarker"](engine)
    BT["dropBacktestEngine"](engine)
    return script_us, spent[0] * 1e6 / (bar_count * turns * per_turn)


def script_section(args):
    for name in SCRIPT_CALLS:
        script_us, python_us = script_cost(name, args.calls)
        print(f"script {name:24s} {script_us:7.3f} us/call  python {python_us:7.3f} us/call  "
              f"ratio script/python {script_us / python_us:5.2f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=200_000)
    parser.add_argument("--reads", type=int, default=1_000_000)
    parser.add_argument("--only", default=None, help="comma-separated sections (python,script,intake) to run")
    args = parser.parse_args()
    m.pn_init([])
    only = set(args.only.split(",")) if args.only else {"python", "script", "intake"}
    if "python" in only:
        python_section(args)
    if "script" in only:
        script_section(args)
    if "intake" in only:
        intake_section(args)
    m.pn_uninit()


def python_section(args):
    for label, stamp in time_kinds().items():
        spent, calls, fills = submit_cost(stamp, args.calls)
        peer = submit_peer(stamp, calls)
        print(f"submitOrder, timestamp {label:20s} {spent / calls * 1e6:7.2f} us/call  ({fills} of {calls} filled)  "
              f"python peer {peer / calls * 1e6:6.2f} us  ratio {spent / peer:6.1f}  target <= 2 us")
    spent, calls, cancelled = cancel_cost(args.calls // 2)
    peer = cancel_peer(calls)
    print(f"cancelOrder, one resting order by id          {spent / calls * 1e6:7.2f} us/call  ({cancelled} of {calls} "
          f"cancelled)  python peer {peer / calls * 1e6:6.2f} us  ratio {spent / peer:6.1f}")
    spent, peer = read_cost(args.reads), read_peer(args.reads)
    print(f'bar["close"] {spent / args.reads * 1e6:7.3f} us/read  python dict {peer / args.reads * 1e6:6.3f} us  '
          f"ratio {spent / peer:6.1f}  target <= 0.3 us")


if __name__ == "__main__":
    sys.exit(main())
