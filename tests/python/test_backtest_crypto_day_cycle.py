"""The crypto day cycle, pinned callback by callback: for bars and snapshots, kept steps split across
tables, day changes, an "END" row and the end marker, which callback runs when, what the
context's tradeDate and tradeTime read inside it, the engine status finalize sees and how many daily
rows each account wrote; where funding settles among the steps."""
import datetime as dt
from decimal import Decimal as D

import pytest

import _ziraduzuz as m
from backtest_helpers import BT, py
from crypto_backtest_helpers import CryptoRun, bar, bars, funding, order, snapshot, snapshots, submit


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


def stamp(v):
    v = py(v)
    if v is None:
        return None
    return str(v)[:19] if isinstance(v, (dt.datetime, dt.date)) or hasattr(v, "isoformat") else v


def traced(bar_data, steps=(), **cfg):
    """A run whose callbacks log (name, tradeDate, tradeTime[, rows delivered][, status and open orders])."""
    log = []

    def entry(name, ctx):
        return [name, stamp(ctx["tradeDate"]), stamp(ctx["tradeTime"])]

    def day_callback(name):
        return lambda ctx: log.append(tuple(entry(name, ctx)))

    def finalize(ctx):
        stat = m.Session().exec("getBacktestEngineStat(e)", {"e": ctx["engine"]}).to_pandas()
        open_orders = BT["backtestGetOpenOrders"](ctx["engine"], "", [], "", "spot").to_pandas()
        log.append(tuple(entry("finalize", ctx) + [(stat["status"][0], len(open_orders))]))

    quote = "onBar" if bar_data else "onSnapshot"

    def on_quote(ctx, msg, ind):
        log.append(tuple(entry(quote, ctx) + [len(msg)]))
        i = sum(1 for e in log if e[0] == quote) - 1
        if i < len(steps) and steps[i] is not None:
            steps[i](ctx["engine"])

    callbacks = {"beforeTrading": day_callback("beforeTrading"), "afterTrading": day_callback("afterTrading"),
                 "finalize": finalize, quote: on_quote,
                 "onOrder": lambda ctx, o: log.append(("onOrder", py(o["status"]))),
                 "onTrade": lambda ctx, t: log.append(("onTrade",))}
    return CryptoRun(callbacks=callbacks, bar_data=bar_data, **cfg), log


def daily_rows(run):
    return tuple(len(run.call("getDailyTotalPortfolios", a).to_pandas()) for a in ("spot", "futures", "option"))


S = snapshot
DAY2 = "2024-01-03"

CASES = {
    "snapshots, each row its own delivery, END row": dict(
        bar_data=False, cfg={}, tables=[[S("2024-01-02 09:30:00"), S("2024-01-02 09:30:00", "BTC0329", 1),
                                         S("2024-01-02 09:31:00"), S(DAY2 + " 09:30:00"),
                                         S(DAY2 + " 09:31:00", "END")]], end=False),
    "snapshots in pieces, step split over tables, end marker": dict(
        bar_data=False, cfg=dict(msgAsPiecesOnSnapshot=True),
        tables=[[S("2024-01-02 09:30:00"), S("2024-01-02 09:31:00")],
                [S("2024-01-02 09:31:00", "BTC0329", 1), S(DAY2 + " 09:30:00"), S(DAY2 + " 09:30:00", "BTCPERP", 2)],
                [S(DAY2 + " 09:31:00")]], end=True),
    "snapshots in pieces, day change, END row": dict(
        bar_data=False, cfg=dict(msgAsPiecesOnSnapshot=True),
        tables=[[S("2024-01-02 09:30:00"), S("2024-01-02 09:30:00", "BTC0329", 1), S(DAY2 + " 09:30:00"),
                 S("2024-01-04 09:30:00"), S("2024-01-04 09:31:00", "END")]], end=False),
    "daily bars over three days, END row": dict(
        bar_data=True, cfg=dict(dataType=m.Int(4)),
        tables=[[bar("2024-01-02 00:00:00"), bar("2024-01-02 00:00:00", "BTCPERP", 2), bar(DAY2 + " 00:00:00")],
                [bar("2024-01-04 00:00:00"), bar("2024-01-05 00:00:00", "END")]], end=False),
    "minute bars, step split over tables, end marker": dict(
        bar_data=True, cfg=dict(dataType=m.Int(3)),
        tables=[[bar("2024-01-02 09:30:00"), bar("2024-01-02 09:31:00")],
                [bar("2024-01-02 09:31:00", "BTCPERP", 2), bar(DAY2 + " 09:30:00")]], end=True),
    "no day at all: END first": dict(
        bar_data=True, cfg=dict(dataType=m.Int(3)), tables=[[bar("2024-01-02 09:30:00", "END")]], end=False),
    "no table at all: end marker": dict(bar_data=False, cfg={}, tables=[], end=True),
}


# A fresh context's tradeTime is the TIMESTAMP 0.
EPOCH = '1970-01-01 00:00:00'


# What each case logs, then the daily rows of spot, futures and option. No afterTrading ever runs; a
# kept snapshot step of the old day reaches the strategy after the new day's beforeTrading; inside
# beforeTrading tradeTime is still the last step's; finalize sees the engine running.
EXPECTED = {
    'daily bars over three days, END row': ([
        ('beforeTrading', '2024-01-02', EPOCH),
        ('onBar', '2024-01-02', '2024-01-02 00:00:00', 2),
        ('beforeTrading', '2024-01-03', '2024-01-02 00:00:00'),
        ('onBar', '2024-01-03', '2024-01-03 00:00:00', 1),
        ('beforeTrading', '2024-01-04', '2024-01-03 00:00:00'),
        ('onBar', '2024-01-04', '2024-01-04 00:00:00', 1),
        ('finalize', '2024-01-04', '2024-01-04 00:00:00', ('OK', 0)),
    ], (3, 3, 3)),
    'minute bars, step split over tables, end marker': ([
        ('beforeTrading', '2024-01-02', EPOCH),
        ('onBar', '2024-01-02', '2024-01-02 09:30:00', 1),
        ('onBar', '2024-01-02', '2024-01-02 09:31:00', 2),
        ('beforeTrading', '2024-01-03', '2024-01-02 09:31:00'),
        ('onBar', '2024-01-03', '2024-01-03 09:30:00', 1),
        ('finalize', '2024-01-03', '2024-01-03 09:30:00', ('OK', 0)),
    ], (2, 2, 2)),
    'no day at all: END first': ([
        ('finalize', '2024-01-02', EPOCH, ('OK', 0)),
    ], (0, 0, 0)),
    'no table at all: end marker': ([
        ('finalize', '2024-01-02', EPOCH, ('OK', 0)),
    ], (0, 0, 0)),
    'snapshots in pieces, day change, END row': ([
        ('beforeTrading', '2024-01-02', EPOCH),
        ('beforeTrading', '2024-01-03', '2024-01-02 09:30:00'),
        ('onSnapshot', '2024-01-03', '2024-01-02 09:30:00', 2),
        ('beforeTrading', '2024-01-04', '2024-01-03 09:30:00'),
        ('onSnapshot', '2024-01-04', '2024-01-03 09:30:00', 1),
        ('onSnapshot', '2024-01-04', '2024-01-04 09:30:00', 1),
        ('finalize', '2024-01-04', '2024-01-04 09:30:00', ('OK', 0)),
    ], (3, 3, 3)),
    'snapshots in pieces, step split over tables, end marker': ([
        ('beforeTrading', '2024-01-02', EPOCH),
        ('onSnapshot', '2024-01-02', '2024-01-02 09:30:00', 1),
        ('beforeTrading', '2024-01-03', '2024-01-02 09:31:00'),
        ('onSnapshot', '2024-01-03', '2024-01-02 09:31:00', 2),
        ('onSnapshot', '2024-01-03', '2024-01-03 09:30:00', 2),
        ('onSnapshot', '2024-01-03', '2024-01-03 09:31:00', 1),
        ('finalize', '2024-01-03', '2024-01-03 09:31:00', ('OK', 0)),
    ], (2, 2, 2)),
    'snapshots, each row its own delivery, END row': ([
        ('beforeTrading', '2024-01-02', EPOCH),
        ('onSnapshot', '2024-01-02', '2024-01-02 09:30:00', 1),
        ('onSnapshot', '2024-01-02', '2024-01-02 09:30:00', 1),
        ('onSnapshot', '2024-01-02', '2024-01-02 09:31:00', 1),
        ('beforeTrading', '2024-01-03', '2024-01-02 09:31:00'),
        ('onSnapshot', '2024-01-03', '2024-01-03 09:30:00', 1),
        ('finalize', '2024-01-03', '2024-01-03 09:30:00', ('OK', 0)),
    ], (2, 2, 2)),
}


@pytest.mark.parametrize("name", list(CASES))
def test_callbacks_run_in_the_crypto_order(name):
    case = CASES[name]
    run, log = traced(case["bar_data"], **case["cfg"])
    make = bars if case["bar_data"] else snapshots
    for rows in case["tables"]:
        run.feed(make(*rows))
    if case["end"]:
        run.end()
    got = (log, daily_rows(run))
    run.drop()
    assert got == EXPECTED[name]


def test_a_resting_order_is_closed_before_the_last_day_end_and_finalize_sees_no_open_order():
    run, log = traced(False, [lambda e: submit(e, order("BTCUSDT", 90, 1))])
    run.feed(snapshots(S("2024-01-02 09:30:00")))
    run.end()
    assert log == [("beforeTrading", "2024-01-02", EPOCH), ("onSnapshot", "2024-01-02", "2024-01-02 09:30:00", 1),
                   ("onOrder", 4), ("finalize", "2024-01-02", "2024-01-02 09:30:00", ("OK", 0))]
    assert daily_rows(run) == (1, 1, 1)
    assert run.cash() == D("10000")
    run.drop()


@pytest.mark.parametrize("bar_data, seen", [
    # Each snapshot row is delivered right after its step's funding: the rows due by 09:31 (0.2 + 0.4)
    # at the 09:31 step, the one without a mark price (at the last price) at 09:32.
    (False, ["0", "0.6", "1.4", "1.4"]),
    # A bar step reaches the strategy at the next step's start, before that step's funding: the long
    # opened in the 09:30 bar's delivery is held from 09:31 and pays the 09:31:30 row at 09:32.
    (True, ["0", "0", "0.8", "0.8"]),
], ids=["snapshots", "minute bars"])
def test_funding_settles_at_each_new_step_and_skips_rows_before_the_first(bar_data, seen):
    fees = []

    def look(e):
        fees.append(run.equity("futures")["totalFundingFee"])

    def open_long(e):
        look(e)
        submit(e, order("BTCPERP", 101, 2), "futures")

    rates = funding([("BTCPERP", "2024-01-02 09:00:00", "0.01", 100), ("BTCPERP", "2024-01-02 09:30:30", "0.001", 100),
                     ("BTCPERP", "2024-01-02 09:31:00", "0.002", 100), ("BTCPERP", "2024-01-02 09:31:30", "0.004")])
    run = CryptoRun([open_long, look, look, look], fundingRate=rates, bar_data=bar_data,
                    **(dict(dataType=m.Int(3)) if bar_data else {}))
    make, table = (bar, bars) if bar_data else (S, snapshots)
    run.feed(table(*[make(f"2024-01-02 09:3{k}:00", "BTCPERP", 2) for k in range(4)]))
    run.end()
    run.drop()
    assert fees == [D(v) for v in seen]
