"""Subscribed indicators in JIT mode, for every engine that takes them: a script strategy reads its
indicator fields and trades on them; compiled and interpreted, streamed and computed over each
appended table ("enableIndicatorOptimize"), every run sees the same values at each step and makes
the same fills, and the values are pandas' rolling mean and running count of the price. Stock tick
data likewise, with its entrust and snapshot indicators."""
from decimal import Decimal
from typing import NamedTuple

import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m
import crypto_backtest_helpers as crypto
import test_backtest_bond as bond
import test_backtest_futures as futures
import test_backtest_margin as margin
import test_backtest_option as option
import test_backtest_stock_batch_indicators as stock_batch
import test_backtest_stock_snapshot_bars as snapshot_bars
from backtest_helpers import BT, STOCK_YEAR, config_from, context_log, engine_namer

names = engine_namer("bt_jit_ind")


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])
    BT["initialize"]()


def walk(rng, start, n):
    """A random walk around `start`, steps of about half a percent."""
    return start * np.cumprod(1 + rng.normal(0, 0.005, n))


def bar_frame(seed, symbols, times, magnitudes, null_at=None):
    """One bar per symbol and time (prices random walks at their magnitudes); one close null."""
    rng = np.random.default_rng(seed)
    paths = {s: walk(rng, mag, len(times)) for s, mag in zip(symbols, magnitudes)}
    rows = [(s, t, paths[s][k]) for k, t in enumerate(times) for s in symbols]
    frame = pd.DataFrame(rows, columns=["symbol", "time", "price"])
    if null_at is not None:
        frame.loc[null_at, "price"] = np.nan
    frame["symbol"] = frame["symbol"].astype(object)
    return frame


def snapshot_frame(seed, symbols, start, n, magnitudes):
    """Snapshots of the symbols in random order, a few seconds apart, one time per row."""
    rng = np.random.default_rng(seed)
    picks = rng.choice(len(symbols), n)
    paths = {s: walk(rng, mag, n) for s, mag in zip(symbols, magnitudes)}
    times = pd.Timestamp(start) + pd.to_timedelta(np.arange(n) * 3, unit="s")
    return pd.DataFrame({"symbol": pd.Series([symbols[p] for p in picks], dtype=object), "time": times,
                         "price": [paths[symbols[p]][k] for k, p in enumerate(picks)]})


def alternating_snapshots(seed, symbols, start, n, magnitudes):
    """Snapshots of the symbols in turn, ten seconds apart: every minute holds each symbol."""
    rng = np.random.default_rng(seed)
    paths = {s: walk(rng, mag, n) for s, mag in zip(symbols, magnitudes)}
    picks = [symbols[k % len(symbols)] for k in range(n)]
    times = pd.Timestamp(start) + pd.to_timedelta(np.arange(n) * 10, unit="s")
    return pd.DataFrame({"symbol": pd.Series(picks, dtype=object), "time": times,
                         "price": [paths[s][k] for k, s in enumerate(picks)]})


def minute_bars_of(frame):
    """Each symbol's latest row of every minute (bars end on the minute and hold it)."""
    minute = frame["time"].dt.ceil("1min")
    return frame.groupby([minute, frame["symbol"]], sort=False).tail(1).reset_index(drop=True)


def minutes(day, n):
    """n minute-bar times over two trading days, half on each."""
    first = pd.Timestamp(f"{day} 09:31") + pd.to_timedelta(np.arange(n // 2), unit="min")
    return list(first) + list(first[: n - n // 2] + pd.offsets.BDay(1))


def days(first, n):
    return list(pd.bdate_range(first, periods=n) + pd.Timedelta(hours=15))


# ---- each engine's tables from (symbol, time, price) frames

def stock_bars(f):
    p = f["price"]
    frame = pd.DataFrame({"symbol": f["symbol"], "tradeTime": f["time"].astype("datetime64[ms]"),
                          "open": p, "low": p, "high": p, "close": p, "volume": np.full(len(f), 100000, dtype=np.int64),
                          "upLimitPrice": p.fillna(1.0) * 1.1, "downLimitPrice": p.fillna(1.0) * 0.9})
    return frame.reset_index(drop=True)


def stock_snapshots_with_bars(f):
    rows = f.rename(columns={"time": "timestamp", "price": "lastPrice"}).assign(traded=100)
    return snapshot_bars.to_table(snapshot_bars.with_bar_fields(rows))


def stock_snapshots(f):
    p, n = f["price"].to_numpy(), len(f)
    frame = pd.DataFrame({
        "symbol": f["symbol"].to_numpy(), "symbolSource": pd.Series(["XSHG"] * n, dtype=object),
        "timestamp": f["time"].astype("datetime64[ms]").to_numpy(), "lastPrice": p, "upLimitPrice": p * 1.1,
        "downLimitPrice": p * 0.9, "totalBidQty": np.full(n, 100000, dtype=np.int64),
        "totalOfferQty": np.full(n, 100000, dtype=np.int64),
        "bidPrice": pd.Series([[x * 0.999] for x in p], dtype=object),
        "bidQty": pd.Series([[100000]] * n, dtype=object),
        "offerPrice": pd.Series([[x * 1.001] for x in p], dtype=object),
        "offerQty": pd.Series([[100000]] * n, dtype=object)})
    return m.Table.from_pandas(frame, types=stock_batch.SNAP_TYPES)


def futures_snapshots_with_bars(f):
    frame = futures_snapshots(f).to_pandas()
    bars = snapshot_bars.with_bar_fields(f.rename(columns={"time": "timestamp", "price": "lastPrice"}).assign(traded=100))
    for name in snapshot_bars.BAR_FIELDS:
        frame[name] = bars[name].to_numpy()
    types = {name: snapshot_bars.SNAP_TYPES[name] for name in snapshot_bars.BAR_FIELDS}
    return m.Table.from_pandas(frame, types=dict(futures.SNAP_TYPES, **types))


def futures_bars(f):
    frame = stock_bars(f)
    frame.insert(1, "symbolSource", pd.Series(["SHFE"] * len(f), dtype=object))
    frame.insert(3, "tradingDay", frame["tradeTime"].dt.normalize())
    frame["volume"] = np.full(len(f), 1000, dtype=np.int64)
    return m.Table.from_pandas(frame, types={"tradingDay": "DATE"})


def futures_snapshots(f):
    frame = stock_snapshots(f).to_pandas()
    frame.insert(3, "tradingDay", frame["timestamp"].dt.normalize())
    frame["highPrice"] = frame["lastPrice"]
    frame["lowPrice"] = frame["lastPrice"]
    return m.Table.from_pandas(frame, types=futures.SNAP_TYPES)


def option_bars(f):
    rows = [(t, p, 2.9) for t, p in zip(f["time"], f["price"])]
    return option.bars(rows, greeks=True)


def option_snapshots(f):
    frame = futures_snapshots(f).to_pandas()
    frame["signal"] = pd.Series([[0.0]] * len(f), dtype=object)
    for name in ("prevClosePrice", "settlementPrice", "prevSettlementPrice"):
        frame[name] = frame["lastPrice"]
    frame["underlyingPrice"] = 2.9
    for name in ("Theta", "Vega", "Gamma", "Delta", "IV"):
        frame[name] = 0.1
    return m.Table.from_pandas(frame, types=dict(futures.SNAP_TYPES, signal="DOUBLE[]"))


def bond_bars(f):
    rows = [(t, s, p, 0.028) for s, t, p in zip(f["symbol"], f["time"], f["price"])]
    return bond.bars(rows)


def crypto_bars(f):
    return crypto.bars(*[crypto.bar(str(t), s, 0 if s == "BTCUSDT" else 2, close=Decimal(f"{p:.2f}"))
                         for s, t, p in zip(f["symbol"], f["time"], f["price"])])


def crypto_snapshots(f):
    return crypto.snapshots(*[crypto.snapshot(str(t), s, 0 if s == "BTCUSDT" else 2, last=p,
                                              bids=((round(p - 0.01, 2), 5),), offers=((round(p + 0.01, 2), 5),))
                              for s, t, p in zip(f["symbol"], f["time"], f["price"])])


# ---- the strategy: subscribe a 3-step mean and a running count of the price; log them and trade

INIT = """def (mutable ctx) {
    k = dict(STRING, ANY); k["ma3"] = <mavg(PRICE, 3)>; k["n"] = <cumcount(PRICE)>
    subscribeIndicator(ctx.engine, "KIND", kACCOUNT)
}"""
# One block per symbol of a bar step: buy when the price falls below its 3-step mean.
BAR_BLOCK = """    i = ind["SYM"]
    px = msg["SYM"].PRICE
    t = msg["SYM"].TIME
    ctx.log.append!("SYM " + string(i.ma3) + " " + string(i.n) + " " + string(i.STAMP))
    if (!isNull(i.ma3) && !isNull(px)) { if (i.ma3 > px) ORDER }
"""
SNAPSHOT_BODY = """    ctx.log.append!(MSG.symbol + " " + string(IND.ma3) + " " + string(IND.n) + " " + string(IND.STAMP))
    px = MSG.PRICE
    t = MSG.TIME
    if (!isNull(IND.ma3)) { if (IND.ma3 > px) ORDER }
"""

STOCK_ORDER = 'submitOrder(ctx.engine, (SYM, t, 5, px, 100, 1))'
FUTURES_ORDER = 'submitOrder(ctx.engine, (SYM, "X", t, 5, px, 0.0, 1, 1, 0))'
BOND_ORDER = 'submitOrder(ctx.engine, (SYM, t, 1, 0, px, 100000, 0.0, 0, 1, 0, ""))'
CRYPTO_ORDER = ('if (SYM == "BTCUSDT") submitOrder(ctx.engine, (SYM, "X", t, 5, px, decimal128("0", 8), '
                'decimal128("0", 8), decimal128("1", 8), 1, decimal128("0", 8), 0, t), "", 0, "spot")')

TWO_CONTRACTS = [dict(symbol=s, multiplier=10.0, marginRatio=0.1, tradeUnit=1.0, commission=2.5,
                      deliveryCommissionMode=1) for s in ("rb2405", "hc2405")]
MARGIN_DAYS = [d.date() for d in pd.bdate_range("2024-03-01", periods=10)]
SNAP_DAY = "2024-03-04 09:30:00"


def stock_config(**over):
    return config_from(dict(STOCK_YEAR, cash=1e8, dataType=m.Int(3), matchingMode=m.Int(3), commission=0.0,
                            tax=0.0), over)


class Case(NamedTuple):
    config: object      # (**over) -> configuration
    reference: object   # () -> security reference, or None
    kind: str           # the subscription's market-data kind
    price: str          # price column of the quotation
    time: str           # time column of the quotation
    frame: object       # () -> (symbol, time, price) rows in quotation order
    table: object       # frame part -> quotation table
    order: str          # the order a step places, on SYM at px and t
    account: str = ""   # the account a crypto subscription names
    steps: object = None  # frame -> the (symbol, time, price) rows the indicators run over, when not the frame's


CASES = {
    "stock minute bars": Case(
        stock_config, None, "kline", "close", "tradeTime",
        lambda: bar_frame(1, ["600000.XSHG", "000001.XSHE"], minutes("2024-03-04", 8), [3.21, 1234.5], null_at=7),
        stock_bars, STOCK_ORDER),
    "stock snapshots": Case(
        lambda **o: stock_config(dataType=m.Int(1), **o), None, "snapshot", "lastPrice", "timestamp",
        lambda: snapshot_frame(2, ["600000.XSHG", "000001.XSHE"], SNAP_DAY, 18, [3.21, 1234.5]),
        stock_snapshots, STOCK_ORDER),
    "stock bars built from snapshots": Case(
        lambda **o: stock_config(dataType=m.Int(1), callbackForSnapshot=m.Int(2), frequency=m.Int(60000), **o),
        None, "snapshot_kline", "close", "timestamp",
        lambda: alternating_snapshots(11, ["600000.XSHG", "000001.XSHE"], "2024-03-04 09:30:05", 48, [3.21, 1234.5]),
        stock_snapshots_with_bars, STOCK_ORDER, steps=minute_bars_of),
    "futures minute bars": Case(
        lambda **o: futures.config(cash=1e8, **o), lambda: futures.reference(TWO_CONTRACTS), "kline", "close",
        "tradeTime", lambda: bar_frame(3, ["rb2405", "hc2405"], minutes("2024-01-02", 8), [3712.0, 0.0371],
                                       null_at=9),
        futures_bars, FUTURES_ORDER),
    "futures snapshots": Case(
        lambda **o: futures.config(cash=1e8, dataType=m.Int(1), **o), lambda: futures.reference(TWO_CONTRACTS),
        "snapshot", "lastPrice", "timestamp",
        lambda: snapshot_frame(4, ["rb2405", "hc2405"], "2024-01-02 10:00:00", 18, [3712.0, 371.2]),
        futures_snapshots, FUTURES_ORDER),
    "futures bars built from snapshots": Case(
        lambda **o: futures.config(cash=1e8, dataType=m.Int(1), callbackForSnapshot=m.Int(1), frequency=m.Int(60000),
                                   **o),
        lambda: futures.reference(TWO_CONTRACTS), "snapshot_kline", "close", "timestamp",
        lambda: alternating_snapshots(13, ["rb2405", "hc2405"], "2024-01-02 09:30:05", 48, [3712.0, 371.2]),
        futures_snapshots_with_bars, FUTURES_ORDER, steps=minute_bars_of),
    "option minute bars": Case(
        option.config, option.reference, "kline", "close", "tradeTime",
        lambda: bar_frame(5, ["OPT1"], minutes("2024-01-02", 8), [0.0512]),
        option_bars, FUTURES_ORDER),
    "option snapshots": Case(
        lambda **o: option.config(dataType=m.Int(1), **o), option.reference, "snapshot", "lastPrice", "timestamp",
        lambda: snapshot_frame(12, ["OPT1"], "2024-01-02 10:00:00", 12, [0.0512]),
        option_snapshots, FUTURES_ORDER),
    "securities credit daily bars": Case(
        lambda **o: margin.config(cash=1e8, **o),
        lambda: margin.reference(symbols=("600000.XSHG", "600001.XSHG"), days=MARGIN_DAYS), "kline", "close",
        "tradeTime", lambda: bar_frame(6, ["600000.XSHG", "600001.XSHG"], days("2024-03-01", 8), [10.5, 1234.5],
                                       null_at=5),
        stock_bars, STOCK_ORDER),
    "securities credit snapshots": Case(
        # The run starts on the snapshots' day: the first quotation falls on the first trading day.
        lambda **o: margin.config(cash=1e8, dataType=m.Int(1), startDate=pd.Timestamp(SNAP_DAY).date(), **o),
        lambda: margin.reference(symbols=("600000.XSHG", "600001.XSHG"), days=MARGIN_DAYS), "snapshot",
        "lastPrice", "timestamp",
        lambda: snapshot_frame(7, ["600000.XSHG", "600001.XSHG"], SNAP_DAY, 18, [10.5, 1234.5]),
        stock_snapshots, STOCK_ORDER),
    "interbank bond daily bars": Case(
        lambda **o: bond.config(cash=1e8, **o), lambda: bond.reference(bond.BATCH_BONDS), "kline", "tradeClean",
        "tradeDate",
        lambda: bar_frame(8, ["A.IB", "B.IB"], [d.normalize() for d in days("2024-04-10", 8)], [101.3, 98.7]),
        bond_bars, BOND_ORDER),
    "crypto minute bars": Case(
        lambda **o: crypto.config(dataType=m.Int(3), **o), crypto.reference, "kline", "close", "tradeTime",
        lambda: bar_frame(9, ["BTCUSDT", "BTCPERP"], minutes("2024-01-02", 8), [100.0, 50.0]).round({"price": 2}),
        crypto_bars, CRYPTO_ORDER, "spot"),
    "crypto snapshots": Case(
        crypto.config, crypto.reference, "snapshot", "lastPrice", "timestamp",
        lambda: snapshot_frame(10, ["BTCUSDT", "BTCPERP"], "2024-01-02 09:30:00", 18, [100.0, 50.0])
        .round({"price": 2}),
        crypto_snapshots, CRYPTO_ORDER, "spot"),
}


def scripts(case, symbols, jit):
    account = f', "{case.account}"' if case.account else ""
    init = INIT.replace("PRICE", case.price).replace("KIND", case.kind).replace("ACCOUNT", account)
    if case.kind.endswith("kline"):
        body = "".join(BAR_BLOCK.replace("ORDER", case.order.replace("SYM", '"SYM"')).replace("SYM", s)
                       for s in symbols)
        slot = "onBar"
    else:
        # An interpreted crypto strategy gets each snapshot as a one-row dictionary by symbol.
        by_symbol = case.account and not jit
        msg, ind = ("msg[first(msg.keys())]", "ind[first(ind.keys())]") if by_symbol else ("msg", "ind")
        body = SNAPSHOT_BODY.replace("ORDER", case.order.replace("SYM", "MSG.symbol")).replace("MSG", msg) \
            .replace("IND", ind)
        slot = "onSnapshot"
    # With addTimeColumnInIndicator the indicator rows carry the time of their quotation row.
    stamp = "tradeTime" if case.kind == "kline" else "timestamp"
    body = body.replace("PRICE", case.price).replace("TIME", case.time).replace("STAMP", stamp)
    fns = {"initialize": init, slot: "def (mutable ctx, msg, ind) {\n" + body + "}"}
    if case.kind == "snapshot_kline":  # snapshots besides their bars pass by
        fns["onSnapshot"] = "def (mutable ctx, msg, ind) { }"
    return {k: m.FunctionDef(v) for k, v in fns.items()}


def create_engine(case, cfg, fns, jit):
    """A backtester of the case's group (with its reference data, if any)."""
    args = [next(names), cfg, fns, jit]
    if case.reference is not None:
        args.append(case.reference())
    return BT["createBacktester"](*args)


def feed_in_two(engine, case, frame, cut):
    """Feeds the frame in two tables split at `cut`, then the end; answers the context log and the trade
    details, and drops the engine."""
    BT["appendQuotationMsg"](engine, case.table(frame.iloc[:cut]))
    BT["appendQuotationMsg"](engine, case.table(frame.iloc[cut:]))
    BT["appendEndMarker"](engine)
    log = context_log(engine)
    details = BT["getTradeDetails"](engine).to_pandas()
    BT["dropBacktestEngine"](engine)
    return log, details


def run(case, frame, cut, jit, batch, **callbacks):
    """Feeds the frame in two tables (split at `cut`); answers the context log, the trade details and the
    real-time indicator rows. `callbacks` join the strategy's."""
    symbols = list(dict.fromkeys(frame["symbol"]))
    opts = dict(enableIndicatorOptimize=True, dataRetentionWindow="ALL") if batch else {}
    opts["addTimeColumnInIndicator"] = True
    fns = dict(scripts(case, symbols, jit), **callbacks)
    engine = create_engine(case, case.config(context={"log": [""]}, **opts), fns, jit)
    # The indicator rows also go to a real-time output table of the subscription's columns.
    real_time = BT["genIndicatorColumns"](engine, case.kind, *([case.account] if case.account else []))
    tables = {case.kind: real_time}
    BT["setRealTimeOutputTable"](engine, {case.account: tables} if case.account else tables)
    log, details = feed_in_two(engine, case, frame, cut)
    return log, details, real_time.to_pandas()


def oracle(frame):
    """What each step's log lines hold: per symbol in time order, the mean of the last three prices
    (skipping a null; none before the third row), the count of prices so far and the row's time."""
    by_symbol = frame.groupby("symbol", sort=False)["price"]
    mean = by_symbol.transform(lambda x: x.rolling(3, min_periods=1).mean())
    mean[by_symbol.cumcount() < 2] = np.nan
    count = by_symbol.transform(lambda x: x.notna().cumsum())
    stamps = [t.strftime("%Y.%m.%dT%H:%M:%S.%f")[:-3] for t in frame["time"]]
    return list(zip(frame["symbol"], mean, count, stamps))


def assert_logged(log, want):
    """The log lines "symbol ma3 n time" hold the oracle's rows."""
    got = [line.split(" ") for line in log]
    assert [g[0] for g in got] == [w[0] for w in want]
    for (_, ma3, n, stamp), w in zip(got, want):
        assert (float(n), stamp) == (w[2], w[3])
        assert (ma3 == "" and np.isnan(w[1])) or float(ma3) == pytest.approx(w[1], rel=1e-12), (ma3, w)


@pytest.mark.parametrize("case_id", list(CASES))
def test_compiled_and_interpreted_strategies_read_the_same_indicators_and_fill_alike(case_id):
    case = CASES[case_id]
    frame = case.frame()
    cut = len(frame) // 2 + 1
    runs = {(jit, batch): run(case, frame, cut, jit, batch) for jit in (False, True) for batch in (False, True)}
    log, details, real_time = runs[(False, False)]
    for key, (other_log, other_details, other_real_time) in runs.items():
        assert other_log == log, key
        pd.testing.assert_frame_equal(other_details, details, obj=str(key))
        pd.testing.assert_frame_equal(other_real_time, real_time, obj=str(key))
    want = oracle(frame if case.steps is None else case.steps(frame))
    assert_logged(log, want)
    assert list(zip(real_time["symbol"], real_time["n"])) == [(w[0], w[2]) for w in want]
    assert (details["tradeQty"] > 0).any()


@pytest.mark.parametrize("batch", [False, True])
def test_a_symbol_twice_in_a_bar_step_reaches_a_compiled_strategy_once_with_its_later_row(batch):
    case = CASES["stock minute bars"]
    frame = case.frame()
    frame = pd.concat([frame.iloc[:4], frame.iloc[2:3], frame.iloc[4:]]).reset_index(drop=True)
    logs = [run(case, frame, 9, jit, batch)[0] for jit in (False, True)]
    assert logs[1] == logs[0]
    later = ~frame.duplicated(["time", "symbol"], keep="last")
    rank = {s: k for k, s in enumerate(dict.fromkeys(frame["symbol"]))}  # the script's order within a step
    kept = [(t, w) for t, w, keep in zip(frame["time"], oracle(frame), later) if keep]
    assert_logged(logs[1], [w for _, w in sorted(kept, key=lambda tw: (tw[0], rank[tw[1][0]]))])


# ---- timers: due onTimer callbacks run before the step's callback, with its messages and indicators

TIMERS = {
    # the bars of 09:32 on the two days: the first symbol's running count
    "stock minute bars": ("09:32:00", 'ind["600000.XSHG"].n', ["timer 2", "timer 6"]),
    "stock snapshots": ("09:30:20", 'msg.symbol + " " + string(ind.n)', None),
    "futures snapshots": ("10:00:10", 'msg.symbol + " " + string(ind.n)', None),
}


@pytest.mark.parametrize("case_id", list(TIMERS))
def test_a_compiled_strategy_s_timers_fire_as_the_interpreted_one_s(case_id):
    case = CASES[case_id]
    at, shown, expected = TIMERS[case_id]
    frame = case.frame()

    def timer():
        return m.Session().exec(f'd = dict(SECOND, ANY); d[{at}] = def (mutable ctx, msg, ind) {{ '
                                f'ctx.log.append!("timer " + string({shown})) }}; d')
    logs = [run(case, frame, len(frame) // 2 + 1, jit, batch, onTimer=timer())[0]
            for jit in (False, True) for batch in (False, True)]
    assert all(log == logs[0] for log in logs)
    timers = [line for line in logs[0] if line.startswith("timer")]
    if expected is None:  # the first snapshot after the timer's time: its symbol and running count
        k = int((frame["time"].dt.strftime("%H:%M:%S") > at).idxmax())
        symbol = frame["symbol"][k]
        expected = [f"timer {symbol} {int((frame['symbol'][:k + 1] == symbol).sum())}"]
    assert timers == expected
    # Each timer runs right before the callback of its step.
    following = [logs[0][logs[0].index(line) + 1] for line in timers]
    assert all(line.split(" ")[0] in set(frame["symbol"]) for line in following)


# ---- futures snapshots: a "kline" computed over the snapshot rows beside the bars built from them

BOTH_INIT = """def (mutable ctx) {
    k = dict(STRING, ANY); k["ma3"] = <mavg(lastPrice, 3)>
    subscribeIndicator(ctx.engine, "kline", k)
    SNAPSHOT_KLINE
}"""
OWN_BARS = 'b = dict(STRING, ANY); b["ma3"] = <mavg(close, 3)>; subscribeIndicator(ctx.engine, "snapshot_kline", b)'
BOTH_ON_BAR = """def (mutable ctx, msg, ind) {
    for (s in ["rb2405", "hc2405"]) ctx.log.append!(s + " " + LOOKUP)
}"""


@pytest.mark.parametrize("own_bars", [True, False], ids=["with snapshot_kline", "kline alone"])
@pytest.mark.parametrize("jit", [False, True])
def test_a_batch_kline_over_snapshots_leaves_the_bars_built_from_them_to_their_own_indicator(own_bars, jit):
    # The kline rows belong to the snapshot rows: the bars' onBar gets the snapshot_kline values, or none.
    frame = alternating_snapshots(14, ["rb2405", "hc2405"], "2024-01-02 09:30:05", 36, [3712.0, 371.2])
    fns = {"initialize": BOTH_INIT.replace("SNAPSHOT_KLINE", OWN_BARS if own_bars else ""),
           "onBar": BOTH_ON_BAR.replace("LOOKUP", 'string(ind[s].ma3)' if own_bars else "string(size(msg))"),
           "onSnapshot": "def (mutable ctx, msg, ind) { }"}
    config = futures.config(cash=1e8, dataType=m.Int(1), callbackForSnapshot=m.Int(1), frequency=m.Int(60000),
                            enableIndicatorOptimize=True, dataRetentionWindow="ALL", context={"log": [""]})
    engine = BT["createBacktester"](next(names), config, {k: m.FunctionDef(v) for k, v in fns.items()}, jit,
                                    futures.reference(TWO_CONTRACTS))
    BT["appendQuotationMsg"](engine, futures_snapshots_with_bars(frame.iloc[:17]))
    BT["appendQuotationMsg"](engine, futures_snapshots_with_bars(frame.iloc[17:]))
    BT["appendEndMarker"](engine)
    log = [line.split(" ") for line in context_log(engine)]
    BT["dropBacktestEngine"](engine)
    want = oracle(minute_bars_of(frame))
    assert [symbol for symbol, _ in log] == [w[0] for w in want]
    if not own_bars:
        assert {value for _, value in log} == {"2"}
        return
    for (_, value), w in zip(log, want):
        assert (value == "" and np.isnan(w[1])) or float(value) == pytest.approx(w[1], rel=1e-12)


# ---- stock tick data: entrust indicators with each entrust message, snapshot indicators with each snapshot

def tick_logs(rows, data_type, jit, batch):
    opts = dict(enableIndicatorOptimize=True, dataRetentionWindow="ALL") if batch else {}
    if data_type == 5:  # the snapshots are the simulator's books
        opts["dataType"], rows = m.Int(5), [r for r in rows if r[2] != 2]
    else:
        opts.update(dataType=m.Int(6), frequency=None)
    fns = {"initialize": stock_batch.TICK_JIT_INIT, "onTick": stock_batch.TICK_JIT_ON_TICK,
           "onSnapshot": stock_batch.TICK_JIT_ON_SNAPSHOT}
    fns = {k: m.FunctionDef(v) for k, v in fns.items()}
    run = stock_batch.TickRun(fns, jit=jit, context={"log": [""]}, **opts)
    cut = len(rows) // 2
    for part in (rows[:cut], rows[cut:]):
        run.feed(stock_batch.tick_frame(part, with_snapshots=data_type == 6))
    run.end()
    log = context_log(run.engine)
    run.drop()
    return log


def moving_pairs(rows, source, price):
    """Per row of the source type, in order: its symbol and the mean of its symbol's last two prices."""
    frame = pd.DataFrame([(r[0], r[price]) for r in rows if r[2] == source], columns=["symbol", "price"])
    mean = frame.groupby("symbol")["price"].transform(lambda x: x.rolling(2).mean())
    return list(zip(frame["symbol"], mean))


@pytest.mark.parametrize("data_type", [5, 6])
def test_compiled_and_interpreted_tick_strategies_read_the_same_indicators(data_type):
    rows = stock_batch.tick_rows(21, 40)
    logs = {(jit, batch): tick_logs(rows, data_type, jit, batch) for jit in (False, True) for batch in (False, True)}
    log = logs[(False, False)]
    assert all(other == log for other in logs.values())
    kinds = [("e", 0, 4)] + ([("s", 2, 9)] if data_type == 6 else [])
    for prefix, source, price in kinds:
        got = [line.split(" ")[1:] for line in log if line.startswith(prefix + " ")]
        want = moving_pairs(rows, source, price)
        assert [g[0] for g in got] == [w[0] for w in want]
        assert sum(1 for _, value in got if value) >= 5
        for (_, value), (_, mean) in zip(got, want):
            assert (value == "" and np.isnan(mean)) or float(value) == pytest.approx(mean, rel=1e-12)


# The class of a compiled strategy's context object is named by the engine that runs it; the engines
# whose callback caller delivers their steps (option, crypto) use the caller's "Context".
CONTEXT_CLASSES = {"stock minute bars": "stockContext", "futures minute bars": "futureContext",
                   "option minute bars": "Context", "option snapshots": "Context",
                   "securities credit daily bars": "marginContext", "interbank bond daily bars": "bondContext",
                   "crypto minute bars": "Context", "crypto snapshots": "Context"}


@pytest.mark.parametrize("case_id", list(CONTEXT_CLASSES))
def test_a_compiled_strategy_s_context_is_an_object_of_its_engine_s_class(case_id):
    case = CASES[case_id]
    frame = case.frame()
    slot = "onBar" if case.kind.endswith("kline") else "onSnapshot"
    fns = {slot: m.FunctionDef("def (mutable ctx, msg, ind) { x = ctx.unknownMember }")}
    engine = create_engine(case, case.config(), fns, True)
    try:
        with pytest.raises(RuntimeError, match=rf"not found in '\w+::{CONTEXT_CLASSES[case_id]}'"):
            BT["appendQuotationMsg"](engine, case.table(frame))
    finally:
        BT["dropBacktestEngine"](engine)
