"""A null or NaN price in the market data of the stock and securities-credit engines: the symbol keeps its
last valid price, so a run with such a row gives what the same run gives with the row left out (positions,
cash, values, the benchmark and the return summary), mid-day and as the day's last row, long and short;
a symbol without any valid price stays without one; the securities-credit initial positions refuse a
missing price or value at creation."""
import datetime as dt
import math
import re

import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m
from backtest_helpers import BT, STOCK_YEAR, BacktestRun, assert_refused_leaving_no_engine, config_from, engine_namer, py
import test_backtest_margin as margin
import test_backtest_stock as stock
import test_backtest_stock_tick as tick
import test_backtest_stock_tick_messages as tick_msg

SYM, OTHER = "600000.XSHG", "600036.XSHG"
D1, D2, D3 = "2024-01-02", "2024-01-03", "2024-01-04"
NULL = object()  # a true null cell, as a nullable column gives it


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


def with_missing(frame, column, rows, missing):
    """`frame` (a DataFrame) with `column` missing at the positions `rows`, as NaN, as a null or as a vendor's 0."""
    frame = frame.copy()
    if missing is NULL:
        frame[column] = pd.array(frame[column], dtype="Float64")
        frame.loc[rows, column] = pd.NA
    else:
        frame.loc[rows, column] = missing
    return frame


# Each day: the traded symbol and a second one (the benchmark) at 10:00 and 11:00 (day bars: one row at
# 15:00). Day 1 opens 1,000 at 10.00; the prices of the traded symbol per day and time.
PRICES = {D1: (10.0, 10.0), D2: (10.2, 10.4), D3: (10.5, 10.5)}
BENCH = {D1: (100.0, 100.0), D2: (101.0, 102.0), D3: (103.0, 103.0)}


def quotes(intraday):
    """(symbol, time text, price, benchmark?) rows in time order."""
    rows = []
    for day in (D1, D2, D3):
        times = ("10:00", "11:00") if intraday else ("15:00",)
        for k, t in enumerate(times):
            rows.append((SYM, f"{day} {t}", PRICES[day][k]))
            rows.append((OTHER, f"{day} {t}", BENCH[day][k]))
    return rows


def missing_rows(rows, symbol, where):
    """Positions of `symbol`'s day-2 rows to blank: its first of two (mid-day) or its last (the day's last row)."""
    own = [i for i, r in enumerate(rows) if r[0] == symbol and r[1].startswith(D2)]
    return [own[0]] if where == "mid-day" else [own[-1]]


def bar_frame(rows):
    return stock.bars([(s, t, p, 20.0 if s == SYM else 200.0, 1.0) for s, t, p in rows])


def snapshot_frame(rows):
    frame = pd.DataFrame({"symbol": [r[0] for r in rows], "symbolSource": ["XSHG"] * len(rows),
                          "timestamp": pd.to_datetime([r[1] for r in rows]).astype("datetime64[ms]"),
                          "lastPrice": [r[2] for r in rows], "upLimitPrice": [r[2] * 2 for r in rows],
                          "downLimitPrice": [1.0] * len(rows), "totalBidQty": [10000] * len(rows),
                          "totalOfferQty": [10000] * len(rows)})
    for side, sign in (("bid", -1), ("offer", 1)):
        frame[f"{side}Price"] = pd.Series([[r[2] + sign * 0.01] for r in rows], dtype=object)
        frame[f"{side}Qty"] = pd.Series([[10000]] * len(rows), dtype=object)
    return frame


def snapshot_table(frame):
    return m.Table.from_pandas(frame, types=dict(stock.SNAP_TYPES, lastPrice="DOUBLE"))


def tick_table(rows, data_type):
    """Data type 6: a snapshot row per quote; data type 5: a deal per quote."""
    if data_type == 6:
        return tick.frame([tick.snapshot(s, f"{t}:00.000", p, 1000.0, 1.0) for s, t, p in rows], with_snapshots=True)
    return tick.frame([tick.trade(s, f"{t}:00.000", p, 100, 1, 2) for s, t, p in rows], with_snapshots=False)


class StockRoad:
    """How one kind of market data is built, fed and observed on the stock engine."""

    def __init__(self, name, data_type, intraday, column, build, table=None, callback="onBar", **cfg):
        self.name, self.data_type, self.intraday, self.column = name, data_type, intraday, column
        self.build, self.table, self.callback, self.cfg = build, table, callback, cfg

    def data(self, rows, blank, missing):
        frame = self.build(rows)
        if isinstance(frame, m.Table):
            frame = frame.to_pandas()
        if blank:
            frame = with_missing(frame, self.column, blank, missing)
        return self.table(frame) if self.table else frame


def tick_build(data_type):
    return lambda rows: tick_table(rows, data_type)


def tick_rebuild(data_type):
    types = dict(tick.TICK_TYPES, **tick.SNAP_TYPES) if data_type == 6 else tick.TICK_TYPES
    return lambda frame: m.Table.from_pandas(frame, types=types)


STOCK_ROADS = {
    "day bars": StockRoad("day bars", 4, False, "close", bar_frame),
    "minute bars": StockRoad("minute bars", 3, True, "close", bar_frame),
    "snapshots": StockRoad("snapshots", 1, True, "lastPrice", snapshot_frame, snapshot_table, "onSnapshot"),
    "tick snapshots": StockRoad("tick snapshots", 6, True, "lastPrice", tick_build(6), tick_rebuild(6), "onSnapshot"),
    "tick deals": StockRoad("tick deals", 5, True, "price", tick_build(5), tick_rebuild(5), "onTick",
                            frequency=m.Int(1000), enableSubscriptionToTickQuotes=True),
}


def stock_config(road, **over):
    cfg = dict(STOCK_YEAR, dataType=m.Int(road.data_type), matchingMode=m.Int(3), commission=0.0, tax=0.0,
               benchmark=OTHER, **road.cfg)
    return config_from(cfg, over)


names = engine_namer("bt_missing")


def frames_equal(a, b):
    pd.testing.assert_frame_equal(a.reset_index(drop=True), b.reset_index(drop=True), check_exact=False, rtol=1e-12)


RESULTS = ("getDailyTotalPortfolios", "getDailyPosition", "getTradeDetails", "getReturnSummary")


def run(road, cfg, data, direction, ref=None, results=RESULTS):
    """Runs `data`; the first callback opens 1,000 at 10.00 in `direction`. Answers the moments the strategy
    saw (time: last prices, market value and equity then) and the run's results."""
    steps = {}

    def on_step(ctx, msg, ind=None):
        e = ctx["engine"]
        if not steps:
            BT["submitOrder"](e, (SYM, ctx["tradeTime"], m.Int(5), 10.0, 1000, m.Int(direction)))
        prices = {py(k): py(v) for k, v in BT["getLastestPrices"](e).items()}
        now = BT["getTotalPortfolios"](e).to_pandas().iloc[0]
        # Steps at one time (a snapshot per symbol) are one moment: the last view of each is kept.
        steps[py(ctx["tradeTime"])] = (prices.get(SYM), prices.get(OTHER), float(now["totalMarketValue"]),
                                       float(now["totalEquity"]))

    callbacks = {road.callback: m.FunctionDef(on_step)}
    if road.data_type == 5:
        callbacks["onSnapshot"] = m.FunctionDef(lambda ctx, msg, ind: None)
    args = [next(names), cfg, callbacks, False] + ([ref] if ref is not None else [])
    engine = BT["createBacktester"](*args)
    try:
        BT["appendQuotationMsg"](engine, data)
        BT["appendEndMarker"](engine)
        out = {fn: BT[fn](engine).to_pandas() for fn in results}
        out["prices"] = {py(k): py(v) for k, v in BT["getLastestPrices"](engine).items()}
    finally:
        BT["dropBacktestEngine"](engine)
    return steps, out


def assert_same_run(with_missing_row, without_row, results=RESULTS):
    assert with_missing_row[0] == without_row[0]
    for fn in results:
        frames_equal(with_missing_row[1][fn], without_row[1][fn])
    assert with_missing_row[1]["prices"] == without_row[1]["prices"] == {SYM: 10.5, OTHER: 103.0}


def kept_prices(rows, blank):
    """The last valid prices of day 2 of the traded symbol and of the benchmark."""
    kept = [r for i, r in enumerate(rows) if i not in blank and r[1] < D3]
    return tuple([r[2] for r in kept if r[0] == s][-1] for s in (SYM, OTHER))


STOCK_CASES = [(road, where) for road in STOCK_ROADS for where in ("mid-day", "last row")
               if STOCK_ROADS[road].intraday or where == "last row"]


@pytest.mark.parametrize("missing", [math.nan, NULL, 0.0], ids=["NaN", "null", "zero"])
@pytest.mark.parametrize("symbol", [SYM, OTHER], ids=["held", "benchmark"])
@pytest.mark.parametrize("direction", [1, 2], ids=["long", "short"])
@pytest.mark.parametrize("road, where", STOCK_CASES)
def test_a_stock_row_without_a_price_changes_nothing_a_price_would(road, where, direction, symbol, missing):
    road = STOCK_ROADS[road]
    rows = quotes(road.intraday)
    blank = missing_rows(rows, symbol, where)
    runs = [run(road, stock_config(road), road.data(kept, gone, missing), direction)
            for kept, gone in ((rows, blank), ([r for i, r in enumerate(rows) if i not in blank], []))]
    assert_same_run(*runs)
    # The held symbol is valued at its last valid price of the day of the missing row, never at 0; the
    # benchmark keeps its last valid close.
    held, bench = kept_prices(rows, blank)
    days = runs[0][1]["getDailyTotalPortfolios"]
    assert days["floatingPnl"][1] == pytest.approx((1 if direction == 1 else -1) * 1000 * (held - 10.0))
    assert days["benchmarkClosePrice"][1] == pytest.approx(bench)
    assert days["benchmarkNetValue"].tolist() == pytest.approx([1.0, bench / 100.0, 1.03])


# ---- securities credit

MARGIN_ROADS = {k: STOCK_ROADS[k] for k in ("day bars", "minute bars", "snapshots")}
MARGIN_RESULTS = RESULTS + ("getMarginSecuPosition", "getMarginTradingPosition", "getSecuLendingPosition")


def margin_config(road):
    return config_from(margin.config(), dict(startDate=dt.date(2024, 1, 2), dataType=m.Int(road.data_type),
                                            benchmark=OTHER, commission=0.0, tax=0.0))


def margin_reference():
    return margin.reference(symbols=(SYM, OTHER), days=[dt.date(2024, 1, d) for d in (2, 3, 4)])


MARGIN_CASES = [(road, where) for road in MARGIN_ROADS for where in ("mid-day", "last row")
                if MARGIN_ROADS[road].intraday or where == "last row"]


@pytest.mark.parametrize("missing", [math.nan, NULL, 0.0], ids=["NaN", "null", "zero"])
@pytest.mark.parametrize("symbol", [SYM, OTHER], ids=["held", "benchmark"])
@pytest.mark.parametrize("direction", [1, 3, 4], ids=["collateral", "margin buy", "short sale"])
@pytest.mark.parametrize("road, where", MARGIN_CASES)
def test_a_securities_credit_row_without_a_price_changes_nothing_a_price_would(road, where, direction, symbol,
                                                                               missing):
    road = MARGIN_ROADS[road]
    rows = quotes(road.intraday)
    blank = missing_rows(rows, symbol, where)
    runs = [run(road, margin_config(road), road.data(kept, gone, missing), direction, margin_reference(),
                MARGIN_RESULTS)
            for kept, gone in ((rows, blank), ([r for i, r in enumerate(rows) if i not in blank], []))]
    assert_same_run(*runs, MARGIN_RESULTS)
    held, _ = kept_prices(rows, blank)
    days = runs[0][1]["getDailyTotalPortfolios"]
    # The shares are valued at the last valid price: the collateral, the margin buy's gain over its debt of
    # 10,000, the short's debt.
    column, value = {1: ("marginSecuMarketValue", 1000 * held), 3: ("totalMarketValue", 1000 * held - 10000),
                     4: ("secuLendingDebt", 1000 * held)}[direction]
    assert days[column][1] == pytest.approx(value)
    assert (days["totalEquity"] > 9e5).all()


def bottom(**over):
    row = dict(symbol=SYM, marginSecuPosition=1000, marginSecuAvgPrice=9.0, marginPosition=1000,
               marginBuyValue=10000.0, secuLendingPosition=100, secuLendingSellValue=1000.0, closePrice=12.0,
               conversionRatio=0.7, tradingMargin=0.5, lendingMargin=0.5)
    row.update(over)
    frame = pd.DataFrame([row])
    for c in ("marginSecuPosition", "marginPosition", "secuLendingPosition"):
        frame[c] = frame[c].astype(np.int64)
    for c, v in over.items():
        if v is NULL:
            frame[c] = pd.array([pd.NA], dtype="Float64")
    return m.Table.from_pandas(frame)


@pytest.mark.parametrize("column", ["closePrice", "marginSecuAvgPrice", "marginBuyValue", "secuLendingSellValue"])
@pytest.mark.parametrize("value", [math.nan, NULL, 0.0, -1.0, math.inf], ids=["NaN", "null", "zero", "negative", "inf"])
def test_an_initial_position_without_a_price_or_value_is_refused_at_creation(column, value):
    assert_refused_leaving_no_engine(
        lambda: margin.Run(setLastDayPosition=bottom(**{column: value})),
        f"[PLUGIN::BACKTEST] {column} in initial position should greater than zero.")


@pytest.mark.parametrize("column, qty_column", [("marginSecuAvgPrice", "marginSecuPosition"),
                                                ("marginBuyValue", "marginPosition"),
                                                ("secuLendingSellValue", "secuLendingPosition")])
def test_an_initial_position_part_not_held_needs_no_price(column, qty_column):
    run = margin.Run(setLastDayPosition=bottom(**{column: math.nan, qty_column: 0}))
    run.feed(margin.two_days(12.0, 12.0))
    run.end()
    days = run.frame("getDailyTotalPortfolios")
    assert days["netValue"].notna().all() and days["pnl"].notna().all()
    run.drop()


# ---- what a row without a price does not do

@pytest.mark.parametrize("column", ["high", "low"])
@pytest.mark.parametrize("direction, price", [(3, 9.5), (1, 10.5)], ids=["sell", "buy"])
def test_a_minute_bar_without_a_high_or_low_bounds_no_order(column, direction, price):
    """An order at a bar whose high or low is missing meets only its own limits, as at a bar whose high and
    low are its close."""
    def details(frame):
        def on_bar(ctx, msg, ind):
            if py(msg[SYM]["tradeTime"]) == pd.Timestamp(f"{D1} 09:32"):
                BT["submitOrder"](ctx["engine"], (SYM, ctx["tradeTime"], m.Int(5), price, 100, m.Int(direction)))

        run = stock.Run({"onBar": on_bar}, dataType=m.Int(3), outputOrderInfo=True)
        run.call("setPosition", SYM, 1000, 10.0)
        run.feed(frame)
        run.end()
        out = run.frame("getTradeDetails")
        run.drop()
        return out

    rows = [(SYM, f"{D1} 09:31", 10.0, 11.0, 9.0), (SYM, f"{D1} 09:32", 10.0, 11.0, 9.0)]
    valid = stock.bars(rows)
    missing = valid.copy()
    missing.loc[1, column] = np.nan
    got = details(missing)
    frames_equal(got, details(valid))
    assert got["orderStatus"].tolist() == [1]


@pytest.mark.parametrize("blank", [np.nan, 0.0], ids=["NaN", "zero"])
@pytest.mark.parametrize("direction, stop, take_profit", [(1, 9.5, 11.0), (2, 10.5, 9.5)], ids=["long", "short"])
def test_a_row_without_a_price_triggers_no_watched_algorithm_order(direction, stop, take_profit, blank):
    """A missing close meets neither the stop nor the take-profit price (as 0 would meet one of them)."""
    def fills(frame):
        def on_bar(ctx, msg, ind):
            if py(ctx["tradeDate"]) == dt.date(2024, 1, 2):
                order = (SYM, "XSHG", ctx["tradeTime"], m.Int(5), 10.0, float(stop), float(take_profit), 100,
                         m.Int(direction), 0.01, m.Int(0), pd.Timestamp("2024-12-31"))
                BT["submitOrder"](ctx["engine"], order, "", m.Int(5))

        run = stock.Run({"onBar": on_bar}, enableAlgoOrder=True)
        run.feed(frame)
        run.end()
        out = run.frame("getTradeDetails")
        run.drop()
        return out[out["orderStatus"] == 1]

    frame = stock.daily([10.0, 10.2, 10.4])
    frame["upLimitPrice"], frame["downLimitPrice"] = 20.0, 1.0
    missing = frame.copy()
    missing.loc[1, "close"] = blank
    got = fills(missing)
    frames_equal(got, fills(frame.drop(index=1)))
    assert got["orderId"].tolist() == [1]


@pytest.mark.parametrize("road", ["minute bars", "snapshots", "tick snapshots"])
def test_a_symbol_without_any_valid_price_stays_without_one(road):
    """Its first rows without a price give it no last price (0 would be one): the market-data text stands."""
    road = STOCK_ROADS[road]
    rows = [r for r in quotes(True) if r[1].startswith(D1)]
    data = road.data(rows, [i for i, r in enumerate(rows) if r[0] == SYM], math.nan)
    prices = []

    def on_step(ctx, msg, ind=None):
        prices.append({py(k): py(v) for k, v in BT["getLastestPrices"](ctx["engine"]).items()})
        with pytest.raises(Exception, match=re.escape(
                f"Market data for symbol {SYM} has not been received yet, and its last price is unavailable.")):
            BT["getLastestPrices"](ctx["engine"], SYM)

    engine = BT["createBacktester"](next(names), stock_config(road), {road.callback: m.FunctionDef(on_step)}, False)
    BT["appendQuotationMsg"](engine, data)
    BT["appendEndMarker"](engine)
    BT["dropBacktestEngine"](engine)
    assert prices and all(p == {OTHER: 100.0} for p in prices)


# ---- prices read from the simulator's books (tick data in matching modes 1 and 2)

def book_records(data_type, missing_deal):
    """Records of two days: on day 1 600000.XSHG (held, 1,000 at 10.00) and 000001.XSHE book orders only;
    on day 2 600000.XSHG trades at 10.4, then (`missing_deal`) books a pair that trades without a price."""
    sz = tick.SZ
    if data_type == 5:
        rows = [tick.entrust(SYM, f"{D1} 09:30:00.100", 10.2, 100, 2, 1), tick.entrust(sz, f"{D1} 09:30:00.200", 20.0, 100, 2, 1),
                tick.entrust(SYM, f"{D2} 09:30:00.100", 10.4, 100, 2, 2), tick.entrust(SYM, f"{D2} 09:30:00.200", 10.4, 100, 1, 3),
                tick.trade(SYM, f"{D2} 09:30:00.200", 10.4, 100, 3, 2),
                tick.entrust(SYM, f"{D2} 09:30:01.100", 10.6, 100, 2, 4), tick.entrust(SYM, f"{D2} 09:30:01.200", 10.6, 100, 1, 5)]
        if missing_deal:
            rows.append(tick.trade(SYM, f"{D2} 09:30:01.200", np.nan, 100, 5, 4))
        return tick.frame(rows)
    def deal(time, price, buy_no, sell_no, seq):
        return ("trade", time, f"{SYM},XSHG,{tick_msg.ms(time)},1,0,{price},100,{buy_no},{sell_no},1,1,{seq}", SYM)
    rows = [tick_msg.entrust(SYM, f"{D1} 09:30:00.100", 10.2, 100, 2, 1, 1),
            tick_msg.entrust(sz, f"{D1} 09:30:00.200", 20.0, 100, 2, 1, 2),
            tick_msg.entrust(SYM, f"{D2} 09:30:00.100", 10.4, 100, 2, 2, 3),
            tick_msg.entrust(SYM, f"{D2} 09:30:00.200", 10.4, 100, 1, 3, 4), deal(f"{D2} 09:30:00.200", 10.4, 3, 2, 5),
            tick_msg.entrust(SYM, f"{D2} 09:31:00.100", 10.6, 100, 2, 4, 6),
            tick_msg.entrust(SYM, f"{D2} 09:31:00.200", 10.6, 100, 1, 5, 7)]
    if missing_deal:
        rows.append(deal(f"{D2} 09:31:00.200", "", 5, 4, 8))  # a text record without its price
    return tick_msg.messages(rows)


BOOK_ROADS = {
    "type 5 mode 1": (5, dict(matchingMode=m.Int(1))),
    "type 5 mode 2": (5, dict(matchingMode=m.Int(2))),
    "type 0 dictionaries": (0, dict(dataType=m.Int(0), frequency=m.Int(60000), msgAsTable=False)),
    "type 0 tables": (0, dict(dataType=m.Int(0), frequency=m.Int(60000), msgAsTable=True)),
}


@pytest.mark.parametrize("road", BOOK_ROADS)
def test_a_book_without_a_deal_or_a_deal_without_a_price_gives_no_price(road):
    """A book that has not traded yet (its last price 0) never replaces a valid price: the held symbol keeps
    the price `setPosition` gave it; a deal without a price sets none."""
    data_type, over = BOOK_ROADS[road]

    def run(missing_deal):
        seen = []

        def on_snapshot(ctx, msg, ind):
            seen.append({py(k): py(v) for k, v in BT["getLastestPrices"](ctx["engine"]).items()})

        engine = tick.Run({"onSnapshot": on_snapshot}, **over)
        engine.call("setPosition", SYM, 1000, 10.0)
        engine.feed(book_records(data_type, missing_deal))
        engine.end()
        days = engine.frame("getDailyTotalPortfolios")[["totalMarketValue", "floatingPnl", "totalEquity"]]
        engine.drop()
        return seen, days

    seen, days = run(True)
    held = [p[SYM] for p in seen]
    assert held[0] == 10.0 and held[-1] == 10.4 and min(held) == 10.0
    assert days.values.ravel().tolist() == pytest.approx([10000.0, 0.0, 1e6, 10400.0, 400.0, 1000400.0])
    assert (seen, days.values.tolist()) == (lambda r: (r[0], r[1].values.tolist()))(run(False))


@pytest.mark.parametrize("blank", ["", "0"], ids=["empty", "zero"])
def test_a_tick_message_snapshot_without_a_last_price_keeps_the_last_one(blank):
    """Records and snapshot messages interleaved (data type 0 without a frequency): a snapshot whose
    lastPrice field is empty (or a vendor's 0) changes nothing, as the data without that message."""
    def snap(day, last):
        time = f"{day} 09:31:00"
        return ("snapshot", time, f"{SYM},XSHG,{tick_msg.ms(time)},{last},11.0,9.0,1000,1000,9.99,1000,10.01,1000,,1,"
                                  f"{last}", SYM)

    def run(rows):
        seen = []
        engine = tick_msg.Run({"onSnapshot": lambda ctx, msg, ind: seen.append(
            {py(k): py(v) for k, v in BT["getLastestPrices"](ctx["engine"]).items()})}, frequency=None)
        engine.call("setPosition", SYM, 1000, 10.0)
        engine.feed(tick_msg.messages(rows))
        engine.end()
        days = engine.frame("getDailyTotalPortfolios")[["totalMarketValue", "floatingPnl"]].values.ravel().tolist()
        engine.drop()
        return [p[SYM] for p in seen], days

    with_gap = run([snap(D1, 10.2), snap(D2, blank), snap(D3, 10.5)])
    assert with_gap == ([10.2, 10.2, 10.5], pytest.approx([10200.0, 200.0, 10200.0, 200.0, 10500.0, 500.0]))
    # Without the message day 2 has no step: days 1 and 3 are the same.
    assert run([snap(D1, 10.2), snap(D3, 10.5)])[1] == with_gap[1][:2] + with_gap[1][4:]


def first_fill_records(data_type, deal_first):
    """600000.XSHG rests an offer of 500 at 10.2 on day 1 (`deal_first`: and trades 100 of it at 10.2 at once);
    000001.XSHE books orders only, on both days, so the held symbol has no deal after the strategy's fill."""
    sz = tick.SZ
    if data_type == 5:
        rows = [tick.entrust(SYM, f"{D1} 09:30:00.100", 10.2, 500, 2, 1)]
        if deal_first:
            rows += [tick.entrust(SYM, f"{D1} 09:30:00.150", 10.2, 100, 1, 2),
                     tick.trade(SYM, f"{D1} 09:30:00.150", 10.2, 100, 2, 1)]
        return tick.frame(rows + [tick.entrust(sz, f"{D1} 09:30:02.200", 20.0, 100, 2, 1),
                                  tick.entrust(sz, f"{D2} 09:30:00.200", 20.0, 100, 2, 2)])
    rows = [tick_msg.entrust(SYM, f"{D1} 09:30:00.100", 10.2, 500, 2, 1, 1)]
    if deal_first:
        time = f"{D1} 09:30:00.150"
        rows += [tick_msg.entrust(SYM, time, 10.2, 100, 1, 2, 2),
                 ("trade", time, f"{SYM},XSHG,{tick_msg.ms(time)},1,0,10.2,100,2,1,1,1,3", SYM)]
    return tick_msg.messages(rows + [tick_msg.entrust(sz, f"{D1} 09:31:00.200", 20.0, 100, 2, 1, 4),
                                     tick_msg.entrust(sz, f"{D2} 09:31:00.200", 20.0, 100, 2, 2, 5)])


FIRST_FILL_ROADS = dict(BOOK_ROADS, **{"type 5 mode 3": (5, dict(matchingMode=m.Int(3)))})  # no books: ticks


@pytest.mark.parametrize("road", FIRST_FILL_ROADS)
def test_shares_bought_before_the_first_deal_are_valued_at_their_fill_price(road):
    """A fill is a valid price: 100 bought at 10.2 (against a resting offer, or at once in matching mode 3)
    before the symbol's first deal are worth 1,020 on every day until a deal, as after a deal at 10.2, never
    the book's 0, and a day end values them."""
    data_type, over = FIRST_FILL_ROADS[road]

    def run(deal_first):
        sent = []

        def buy(ctx, msg, ind):
            if not sent:
                sent.append(BT["submitOrder"](ctx["engine"], tick.order(SYM, ctx["tradeTime"], 10.2, 100, 1)))

        engine = tick.Run(dict(onSnapshot=buy, **({"onTick": buy} if road == "type 5 mode 3" else {})), **over)
        engine.feed(first_fill_records(data_type, deal_first))
        engine.end()
        fills = engine.frame("getTradeDetails").query("orderStatus in [0, 1]")[["tradePrice", "tradeQty"]]
        days = engine.frame("getDailyTotalPortfolios")[["totalMarketValue", "floatingPnl", "totalEquity"]]
        engine.drop()
        return fills.values.tolist(), days.values.ravel().tolist()

    fills, days = run(False)
    assert fills == [[10.2, 100]]
    assert days == pytest.approx([1020.0, 0.0, 1e6] * 2)
    after_a_deal = run(True)
    assert after_a_deal[0] == fills and after_a_deal[1] == pytest.approx(days)


HELD_CASES = [(road, mode) for road in ("day bars", "minute bars", "snapshots", "tick snapshots") for mode in (1, 2, 3)
              if not (road == "snapshots" and mode == 2)]


@pytest.mark.parametrize("road, mode", HELD_CASES)
def test_a_held_stock_over_a_row_priced_at_zero_in_every_matching_mode(road, mode):
    """1,000 shares held at 10 (setPosition): a day whose last row of the symbol is priced at 0 is valued at
    the day's last valid price, as the data without that row, whatever the matching mode."""
    road = STOCK_ROADS[road]
    rows = quotes(road.intraday)
    blank = missing_rows(rows, SYM, "last row")

    def days(data):
        callbacks = {road.callback: m.FunctionDef(lambda ctx, msg, ind=None: None)}
        engine = BT["createBacktester"](next(names), stock_config(road, matchingMode=m.Int(mode)), callbacks, False)
        try:
            BT["setPosition"](engine, SYM, 1000, 10.0)
            BT["appendQuotationMsg"](engine, data)
            BT["appendEndMarker"](engine)
            return BT["getDailyTotalPortfolios"](engine).to_pandas()
        finally:
            BT["dropBacktestEngine"](engine)

    got = days(road.data(rows, blank, 0.0))
    frames_equal(got, days(road.data([r for i, r in enumerate(rows) if i not in blank], [], None)))
    held, _ = kept_prices(rows, blank)
    assert got["totalMarketValue"].tolist() == pytest.approx([10000.0, 1000 * held, 10500.0])


class CreditRun(BacktestRun):
    config = margin.config
    names = names


@pytest.mark.parametrize("missing, seen", [(math.nan, None), (NULL, None), (0.0, 0.0)], ids=["NaN", "null", "zero"])
@pytest.mark.parametrize("engine", ["stock", "securities credit"])
def test_a_bar_without_a_price_reaches_the_strategy_as_given(engine, missing, seen):
    """What a strategy reads of such a bar: None for a null or NaN close, 0.0 for a vendor's 0; either way the
    day is valued at the last valid close."""
    days = [dt.date(2024, 1, d) for d in (2, 3, 4)]
    frame = with_missing(stock.daily([10.0, 10.5, 11.0]), "close", [1], missing)
    closes = []

    def on_bar(ctx, msg, ind):
        closes.extend(py(bar["close"]) for _, bar in msg.items())
        if py(ctx["tradeDate"]) == days[0]:
            BT["submitOrder"](ctx["engine"], (SYM, ctx["tradeTime"], m.Int(5), 10.0, 1000, m.Int(1)))

    if engine == "stock":
        run = stock.Run({"onBar": on_bar}, startDate=days[0])
    else:
        run = CreditRun({"onBar": on_bar}, ref=margin.reference(days=days), startDate=days[0])
    run.feed(frame)
    run.end()
    assert closes == [10.0, seen, 11.0]
    values = run.frame("getDailyTotalPortfolios")
    column = "totalMarketValue" if engine == "stock" else "marginSecuMarketValue"
    assert values[column].tolist() == pytest.approx([10000.0, 10000.0, 11000.0])
    run.drop()
