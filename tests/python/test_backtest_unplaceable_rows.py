"""Market rows no engine can place or value end the append before any of its rows is walked, in every
matching mode and on every engine's intake: a price or limit outside [0, 10000000000] (a negative
price, one above the range) and a null time or trading day. The text names the row
of the table given (counted from 0), its symbol, its time and the column. A null or NaN price is no
price, 0 is no limit, yields and accrued interest keep their own rules, and rows after END are not read."""
from decimal import Decimal

import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m
from backtest_helpers import BT, config_from, engine_namer
import crypto_backtest_helpers as crypto
import test_backtest_bond as bond
import test_backtest_futures as futures
import test_backtest_missing_prices as stock
import test_backtest_multi as multi
import test_backtest_option as option

P = "[PLUGIN::BACKTEST] "
RANGE = "price must lie in [0, 10000000000], but it is {}."


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


names = engine_namer("bt_unplaceable")


def time_text(t):
    t = pd.Timestamp(t)
    return t.strftime("%Y.%m.%dT%H:%M:%S.") + f"{t.microsecond // 1000:03d}"


def where(frame, row, time, column, with_time=True):
    symbol = frame["symbol"].iloc[row]
    at = f", time {time_text(frame[time].iloc[row])}" if with_time else ""
    return f"{P}row {row} of the market data (symbol {symbol}{at}), column {column}: "


class Road:
    """One engine's intake: `frame()` six or more rows in time order, `table(frame)` what is appended,
    `create(mode, seen)` an engine whose every callback notes its call in `seen`."""

    def __init__(self, frame, table, create, time, modes, prices, day=None):
        self.frame, self.table, self.create, self.time = frame, table, create, time
        self.modes, self.prices, self.day = modes, prices, day


def callbacks(seen, *names_):
    return {n: m.FunctionDef(lambda ctx, *a, n=n: seen.append(n)) for n in names_}


def stock_frame(road):
    frame = road.build(stock.quotes(road.intraday))
    return frame.to_pandas() if isinstance(frame, m.Table) else frame


def stock_road(name, prices):
    road = stock.STOCK_ROADS[name]
    kinds = [road.callback] + (["onSnapshot"] if road.data_type == 5 else [])

    def create(mode, seen):
        return BT["createBacktester"](next(names), stock.stock_config(road, matchingMode=m.Int(mode)),
                                      callbacks(seen, *kinds), False)
    modes = (1, 3) if road.data_type == 1 else (1, 2, 3)
    return Road(lambda: stock_frame(road), road.table or (lambda f: f), create,
                "timestamp" if road.data_type in (1, 5, 6) else "tradeTime", modes, prices)


def margin_road(name, prices):
    road = stock.MARGIN_ROADS[name]

    def create(mode, seen):
        cfg = config_from(stock.margin_config(road), dict(matchingMode=m.Int(mode)))
        return BT["createBacktester"](next(names), cfg, callbacks(seen, road.callback), False, stock.margin_reference())
    return Road(lambda: stock_frame(road), road.table or (lambda f: f), create,
                "timestamp" if road.data_type == 1 else "tradeTime", (1, 3), prices)


TIMES = ["2024-01-02 09:31", "2024-01-02 09:32", "2024-01-02 09:33", "2024-01-03 09:31", "2024-01-03 09:32",
         "2024-01-03 09:33"]


def futures_road(snapshots):
    def frame():
        if snapshots:
            return futures.snapshots([(t, 100.0, 99.0, 101.0) for t in TIMES]).to_pandas()
        return futures.bars([(t, 100.0) for t in TIMES]).to_pandas()

    def table(f):
        return m.Table.from_pandas(f, types=futures.SNAP_TYPES if snapshots else {"tradingDay": "DATE"})

    def create(mode, seen):
        cfg = futures.config(dataType=m.Int(1 if snapshots else 3), matchingMode=m.Int(mode))
        return BT["createBacktester"](next(names), cfg, callbacks(seen, "onSnapshot" if snapshots else "onBar"),
                                      False, futures.reference())
    prices = (["lastPrice", "upLimitPrice", "downLimitPrice", "highPrice", "lowPrice", "bidPrice", "offerPrice"]
              if snapshots else ["open", "low", "high", "close", "upLimitPrice", "downLimitPrice"])
    return Road(frame, table, create, "timestamp" if snapshots else "tradeTime", (1, 3) if snapshots else (1, 2, 3),
                prices, "tradingDay")


def option_road(snapshots):
    def create(mode, seen):
        cfg = option.config(matchingMode=m.Int(mode), dataType=m.Int(1 if snapshots else 3))
        return BT["createBacktester"](next(names), cfg, callbacks(seen, "onSnapshot" if snapshots else "onBar"),
                                      False, option.reference())
    if snapshots:
        return Road(lambda: option.option_snapshots([(f"{t}:00", 0.05, 0.049, 0.051) for t in TIMES]).to_pandas(),
                    lambda f: m.Table.from_pandas(f, types=option.OPTION_SNAP_TYPES), create, "timestamp", (1, 3),
                    ["lastPrice", "offerPrice", "underlyingPrice"], "tradingDay")
    return Road(lambda: option.bars([(t, 0.05, 2.9) for t in TIMES]).to_pandas(),
                lambda f: m.Table.from_pandas(f, types={"tradingDay": "DATE"}), create, "tradeTime", (1, 2, 3),
                ["close", "upLimitPrice", "underlyingPrice"], "tradingDay")


def crypto_road(snapshots):
    def frame():
        if snapshots:
            rows = [crypto.snapshot(f"{t}:00", "BTCPERP" if i % 2 else "BTCUSDT", 2 if i % 2 else 0)
                    for i, t in enumerate(TIMES)]
            return crypto.snapshots(*rows).to_pandas()
        rows = [crypto.bar(f"{t}:00", "BTCPERP" if i % 2 else "BTCUSDT", 2 if i % 2 else 0)
                for i, t in enumerate(TIMES)]
        return crypto.bars(*rows).to_pandas()

    def table(f):
        return m.Table.from_pandas(f, types=crypto.SNAPSHOT_TYPES if snapshots else crypto.BAR_TYPES)

    def create(mode, seen):
        cfg = crypto.config(dataType=m.Int(1 if snapshots else 3), matchingMode=m.Int(mode))
        return BT["createBacktester"](next(names), cfg, callbacks(seen, "onSnapshot" if snapshots else "onBar"),
                                      False, crypto.reference())
    prices = (["lastPrice", "upLimitPrice", "bidPrice", "offerPrice"] if snapshots
              else ["open", "low", "high", "close", "downLimitPrice"])
    return Road(frame, table, create, "timestamp" if snapshots else "tradeTime", (1,), prices, "tradingDay")


def bond_road():
    days = ["2024-04-01", "2024-04-02", "2024-04-03"]

    def create(mode, seen):
        return BT["createBacktester"](next(names), bond.config(matchingMode=m.Int(mode)), callbacks(seen, "onBar"),
                                      False, bond.reference([(bond.SYM, 3.0, 1, "2024-01-01", "2029-01-01"),
                                                             (bond.OTHER, 3.0, 1, "2024-01-01", "2029-01-01")]))
    return Road(lambda: bond.bars([(d, s, 100.0, 0.03) for d in days for s in (bond.SYM, bond.OTHER)]).to_pandas(),
                m.Table.from_pandas, create, "tradeDate", (3,), ["tradeClean", "tradeDirty"])


def bond_snapshot_road():
    rows = [(f"2024-04-10 10:0{i}", 100.0, 100.5, 2.9, 2.8, [(100.2, 2.85)]) for i in range(6)]

    def create(mode, seen):
        cfg = bond.config(matchingMode=m.Int(mode), dataType=m.Int(2))
        return BT["createBacktester"](next(names), cfg, callbacks(seen, "onSnapshot"), False, bond.reference())
    return Road(lambda: bond.quote_snapshots(rows).to_pandas(), lambda f: m.Table.from_pandas(f, types=bond.SNAP_TYPES),
                create, "timestamp", (1, 3), ["bidPrice", "askPrice", "tradePrice"])


def multi_road():
    rows = [(s, k, t, c, 3.0) for t in TIMES for s, k, c in ((multi.STOCK, 0, 10.0), (multi.FUT, 1, 3500.0))]

    def create(mode, seen):
        cfg = multi.config(matchingMode=m.Int(mode), cash={"stock": 1e6, "futures": 1e6, "option": 1e6})
        return BT["createBacktester"](next(names), cfg, callbacks(seen, "onBar"), False, multi.mixed_reference())
    return Road(lambda: multi.unified(rows, underlying=True).to_pandas(),
                lambda f: {"multiAsset": m.Table.from_pandas(f, types={"tradingDay": "DATE"})}, create, "tradeTime",
                (1, 2), ["open", "close", "downLimitPrice", "underlyingPrice"], "tradingDay")


def multi_per_account_road():
    stock_table = multi.stock_bars([(multi.STOCK, t, 10.0) for t in TIMES])

    def create(mode, seen):
        cfg = multi.config(matchingMode=m.Int(mode), multiAssetQuoteUnifiedInput=False)
        return BT["createBacktester"](next(names), cfg, callbacks(seen, "onBar"), False, multi.futures_reference())
    return Road(lambda: multi.futures_bars([(multi.FUT, t, 3500.0) for t in TIMES]).to_pandas(),
                lambda f: {"stock": stock_table, "futures": m.Table.from_pandas(f, types={"tradingDay": "DATE"})},
                create, "tradeTime", (1,), ["high", "upLimitPrice"], "tradingDay")


ROADS = {
    "stock day bars": stock_road("day bars", ["open", "low", "high", "close", "upLimitPrice", "downLimitPrice"]),
    "stock minute bars": stock_road("minute bars", ["close", "upLimitPrice"]),
    "stock snapshots": stock_road("snapshots", ["lastPrice", "upLimitPrice", "downLimitPrice", "bidPrice",
                                                "offerPrice"]),
    "stock tick snapshots": stock_road("tick snapshots", ["lastPrice", "upLimitPrice", "downLimitPrice", "price"]),
    "stock tick deals": stock_road("tick deals", ["price"]),
    "credit day bars": margin_road("day bars", ["close", "low", "upLimitPrice"]),
    "credit snapshots": margin_road("snapshots", ["lastPrice", "downLimitPrice", "offerPrice"]),
    "futures bars": futures_road(False),
    "futures snapshots": futures_road(True),
    "option bars": option_road(False),
    "option snapshots": option_road(True),
    "crypto bars": crypto_road(False),
    "crypto snapshots": crypto_road(True),
    "bond bars": bond_road(),
    "bond snapshots": bond_snapshot_road(),
    "multi-asset": multi_road(),
    "multi-asset per account": multi_per_account_road(),
}


def set_cell(frame, row, column, value):
    """`frame` with one cell replaced; in a column of levels, the row's first level."""
    frame = frame.copy()
    cell = frame.at[row, column]
    if isinstance(cell, (list, np.ndarray)):
        levels = list(cell)
        levels[0] = value
        frame.at[row, column] = levels
    else:
        if frame[column].dtype == object or str(frame[column].dtype).startswith("datetime"):
            frame.loc[row, column] = value
        else:
            frame[column] = frame[column].astype("float64")
            frame.loc[row, column] = value
    return frame


def refused(road, mode, data):
    """The text the append of `data` ends with, the callbacks it made and what a later append says."""
    seen = []
    engine = road.create(mode, seen)
    try:
        with pytest.raises(Exception) as refusal:
            BT["appendQuotationMsg"](engine, data)
        with pytest.raises(Exception) as later:
            BT["appendQuotationMsg"](engine, data)
        return str(refusal.value), seen, str(later.value)
    finally:
        BT["dropBacktestEngine"](engine)


def assert_refused(road, mode, data, message):
    text, seen, later = refused(road, mode, data)
    assert text == message
    # No row of the refused table was walked, and the engine ended as on any refused market data.
    assert seen == []
    assert later == P + "The engine was terminated due to receiving an error.(Error msg: " + message + ")"


def decimal_or_float(road, value):
    return Decimal(repr(value)) if road in ("crypto bars", "crypto snapshots") else value


PRICE_CASES = [(road, column, mode) for road, r in ROADS.items() for column in r.prices for mode in r.modes]


@pytest.mark.parametrize("value, text", [(-1.0, "-1"), (1e11, "1e+11"), (-0.01, "-0.01")],
                         ids=["negative", "above", "a cent below"])
@pytest.mark.parametrize("road, column, mode", PRICE_CASES)
def test_a_price_outside_the_range_ends_the_append_naming_its_row_symbol_and_time(road, column, mode, value, text):
    r = ROADS[road]
    frame = r.frame()
    row = 3
    data = r.table(set_cell(frame, row, column, decimal_or_float(road, value)))
    assert_refused(r, mode, data, where(frame, row, r.time, column) + RANGE.format(text))


TIME_CASES = [(road, column, mode) for road, r in ROADS.items() for column in (r.time, r.day) if column
              for mode in r.modes[:1]]


@pytest.mark.parametrize("row", [0, 4])
@pytest.mark.parametrize("road, column, mode", TIME_CASES)
def test_a_row_without_its_time_or_trading_day_ends_the_append_naming_it(road, column, mode, row):
    r = ROADS[road]
    frame = r.frame()
    data = r.table(set_cell(frame, row, column, pd.NaT))
    what = "the time is null" if column == r.time else "the trading day is null"
    assert_refused(r, mode, data, where(frame, row, r.time, column, column != r.time) + what +
                   "; every market row needs one.")


def stock_bars(*changes):
    """The stock day-bar road's rows with `changes` (row, column, value) laid on them."""
    frame = ROADS["stock day bars"].frame()
    for row, column, value in changes:
        frame = set_cell(frame, row, column, value)
    return frame


@pytest.mark.parametrize("changes, row, column", [
    ([(4, "close", -1.0), (2, "tradeTime", pd.NaT)], 2, "tradeTime"),
    ([(2, "close", -1.0), (2, "tradeTime", pd.NaT)], 2, "tradeTime"),
    ([(3, "downLimitPrice", -1.0), (3, "open", 2e10)], 3, "open"),
    ([(2, "high", -1.0), (2, "low", -1.0)], 2, "low"),              # the layout: open, low, high, close
    ([(5, "high", -1.0), (1, "low", 1e300)], 1, "low"),
], ids=["earlier row", "time before price", "first price column", "layout order", "far above"])
def test_of_several_faults_the_first_row_is_named_and_in_it_the_time_then_the_first_price_column(changes, row,
                                                                                                   column):
    frame = stock_bars(*changes)
    text, seen, _ = refused(ROADS["stock day bars"], 3, frame)
    assert text.startswith(where(frame, row, "tradeTime", column, column != "tradeTime"))
    assert seen == []


def end_row(frame):
    end = frame.iloc[[0]].copy()
    end["symbol"] = "END"
    return end


@pytest.mark.parametrize("mode", [1, 3])
@pytest.mark.parametrize("column, value", [("close", -1.0), ("tradeTime", pd.NaT)])
def test_rows_after_END_and_END_itself_are_not_read(mode, column, value):
    frame = ROADS["stock day bars"].frame()
    rows = pd.concat([frame.iloc[:3], set_cell(end_row(frame), 0, column, value), set_cell(frame.iloc[3:4], 3, column,
                                                                                            value)],
                     ignore_index=True)
    seen = []
    engine = ROADS["stock day bars"].create(mode, seen)
    BT["appendQuotationMsg"](engine, rows)
    days = BT["getDailyTotalPortfolios"](engine).to_pandas()
    BT["dropBacktestEngine"](engine)
    # The days before END, the one END closes included; the row after END is never read.
    assert len(days) == 2 and seen


@pytest.mark.parametrize("road, column, value", [
    ("stock day bars", "close", float("nan")),        # no price: the last valid one stands
    ("stock day bars", "upLimitPrice", 0.0),          # no limit
    ("stock day bars", "upLimitPrice", None),
    ("stock day bars", "close", 1e10),                # the top of the range
    ("bond bars", "yield", -1.0),                     # yields keep their sign
    ("bond bars", "tradeAccruedInterest", -1.0),
    ("crypto bars", "volume", None),
], ids=["NaN", "limit 0", "null limit", "1e10", "negative yield", "negative accrued interest", "null volume"])
def test_values_outside_the_range_rule_are_taken(road, column, value):
    r = ROADS[road]
    data = r.table(set_cell(r.frame(), 3, column, decimal_or_float(road, value) if value is not None else value))
    seen = []
    engine = r.create(r.modes[-1], seen)
    try:
        BT["appendQuotationMsg"](engine, data)
        BT["appendEndMarker"](engine)
    finally:
        BT["dropBacktestEngine"](engine)
    assert seen


# ---- data type 0: one record per row, as text; a record is checked as it is read, so the rows before it
# have been replayed when the append ends

import test_backtest_stock_tick_messages as records  # noqa: E402

SZ, T0 = records.SZ, "2024-01-02 09:30:00.500"


def deeper(row, price, level):
    """A snapshot record whose side quoted at `price` gets a second level at `level`."""
    kind, time, body, symbol = row
    return kind, time, body.replace(f",{price},1000,", f",{price} {level},1000 1000,"), symbol


def third_record_refusal(bad, frequency):
    """The text refusing two good data type 0 records followed by `bad`."""
    run = records.Run(frequency=frequency)
    data = records.messages([records.entrust(SZ, T0, 10.0, 100, 2, 1, 1), records.entrust(SZ, T0, 10.01, 100, 2, 2, 2),
                             bad])
    with pytest.raises(Exception) as refusal:
        run.feed(data)
    run.drop()
    return str(refusal.value)


@pytest.mark.parametrize("frequency, bad, column, text", [
    (m.Int(60000), records.entrust(SZ, "2024-01-02 09:30:01.000", -1.0, 100, 1, 4, 3), "price", "-1"),
    (m.Int(60000), records.trade(SZ, "2024-01-02 09:30:01.000", 1e11, 100, 4, 1, 3), "price", "1e+11"),
    (None, records.snapshot(SZ, "2024-01-02 09:30:01.000", -1.0, 9.99, 10.01), "lastPrice", "-1"),
    (None, records.snapshot(SZ, "2024-01-02 09:30:01.000", 10.0, -1.0, 10.01), "bidPrice", "-1"),
    (None, records.snapshot(SZ, "2024-01-02 09:30:01.000", 10.0, 9.99, 1e11), "offerPrice", "1e+11"),
    (None, deeper(records.snapshot(SZ, "2024-01-02 09:30:01.000", 10.0, 9.99, 10.01), "9.99", "-0.01"), "bidPrice",
     "-0.01"),
], ids=["entrust", "trade", "snapshot", "best bid", "best offer", "second bid"])
def test_a_data_type_0_record_outside_the_range_ends_the_append_naming_its_row(frequency, bad, column, text):
    assert third_record_refusal(bad, frequency) == (
        f"{P}row 2 of the market data (symbol {SZ}, time 2024.01.02T09:30:01.000), column {column}: " +
        RANGE.format(text))


def test_a_data_type_0_row_without_its_time_ends_the_append_naming_it():
    run = records.Run()
    data = records.messages([records.entrust(SZ, T0, 10.0, 100, 2, 1, 1), records.entrust(SZ, T0, 10.0, 100, 2, 2, 2)])
    data.loc[1, "time"] = pd.NaT
    with pytest.raises(Exception) as refusal:
        run.feed(data)
    run.drop()
    assert str(refusal.value) == f"{P}row 1 of the market data (symbol {SZ}), column time: " + \
        "the time is null; every market row needs one."


@pytest.mark.parametrize("row, column", [(1, "bidClean"), (2, "askDirty"), (3, "tradeClean")])
def test_an_exchange_bond_clean_or_dirty_price_outside_the_range_ends_the_append(row, column):
    rows = [bond.offer("10:00:00", bid=100.1, ask=100.5), bond.offer("10:00:03", bid=100.2, ask=100.4),
            bond.offer("10:00:06", bid=100.2, ask=100.4), bond.trade("10:00:09", 100.3)]
    rows[row] = dict(rows[row], **{column: -1.0})
    seen = []
    run = bond.xshg_run(onSnapshot=lambda ctx, msg, ind: seen.append(1))
    with pytest.raises(Exception) as refusal:
        run.feed(bond.xshg(rows))
    run.drop()
    assert str(refusal.value) == (f"{P}row {row} of the market data (symbol {bond.XSYM}, time "
                                  f"2024.04.10T10:00:0{3 * row}.000), column {column}: " + RANGE.format("-1"))
    assert seen == []


# ---- quantities of tick records: an order or cancel moves 0 to 1099511627776 shares, a deal at least one

QTY = "qty must lie in [{}, 1099511627776], but it is {}."
BAD_QTY = [  # (record kind, qty, lowest qty of the kind)
    ("entrust", -1000, 0), ("entrust", 2 ** 62, 0), ("trade", 0, 1), ("trade", -5, 1), ("trade", 2 ** 40 + 1, 1)]
QTY_IDS = ["order below 0", "order of 2^62", "deal of 0", "deal below 0", "deal above the range"]


@pytest.mark.parametrize("frequency", [m.Int(60000), None], ids=["steps", "no steps"])
@pytest.mark.parametrize("kind, qty, low", BAD_QTY, ids=QTY_IDS)
def test_a_data_type_0_record_whose_qty_no_book_takes_ends_the_append_naming_it(kind, qty, low, frequency):
    bad = (records.entrust(SZ, "2024-01-02 09:30:01.000", 10.0, qty, 1, 4, 3) if kind == "entrust" else
           records.trade(SZ, "2024-01-02 09:30:01.000", 10.0, qty, 4, 1, 3))
    assert third_record_refusal(bad, frequency) == (
        f"{P}row 2 of the market data (symbol {SZ}, time 2024.01.02T09:30:01.000), column qty: " + QTY.format(low, qty))


import test_backtest_stock_tick as ticks  # noqa: E402


@pytest.mark.parametrize("data_type, mode", [(5, 1), (5, 3), (6, 1)])
@pytest.mark.parametrize("kind, qty, low", BAD_QTY, ids=QTY_IDS)
def test_a_tick_row_whose_qty_no_book_takes_ends_the_append_before_any_row_is_walked(kind, qty, low, data_type,
                                                                                      mode):
    at = "2024-01-02 09:30:0"
    bad = (ticks.entrust(ticks.SH, at + "1.000", 10.0, qty, 1, 4) if kind == "entrust" else
           ticks.trade(ticks.SH, at + "1.000", 10.0, qty, 4, 1))
    rows = [ticks.entrust(ticks.SH, at + "0.100", 10.0, 100, 2, 1),
            ticks.entrust(ticks.SZ, at + "0.200", 10.0, 100, 2, 1), ticks.entrust(ticks.SH, at + "0.300", 9.9, 100, 1, 2),
            bad]
    seen = []
    over = dict(dataType=m.Int(6), frequency=None) if data_type == 6 else {}
    run = ticks.Run({"onTick": lambda ctx, msg, ind: seen.append("onTick"),
                     "onSnapshot": lambda ctx, msg, ind: seen.append("onSnapshot")}, matchingMode=m.Int(mode), **over)
    data = ticks.frame(rows, with_snapshots=data_type == 6)
    with pytest.raises(Exception) as refusal:
        run.feed(data if data_type == 6 else m.Table.from_pandas(data, types=ticks.TICK_TYPES))
    with pytest.raises(Exception) as later:
        run.feed(ticks.frame(rows[:1], with_snapshots=True) if data_type == 6 else
                 m.Table.from_pandas(ticks.frame(rows[:1]), types=ticks.TICK_TYPES))
    run.drop()
    message = (f"{P}row 3 of the market data (symbol {ticks.SH}, time 2024.01.02T09:30:01.000), column qty: " +
               QTY.format(low, qty))
    assert str(refusal.value) == message
    assert seen == []
    assert str(later.value) == P + "The engine was terminated due to receiving an error.(Error msg: " + message + ")"


@pytest.mark.parametrize("qty", [0, 1, 2 ** 40])
def test_tick_quantities_in_range_are_taken(qty):
    # An order of 0 (a vendor's cancel form) and the ends of the range; a deal of one share.
    at = "2024-01-02 09:30:0"
    rows = [ticks.entrust(ticks.SH, at + "0.100", 10.0, qty, 2, 1), ticks.trade(ticks.SH, at + "1.000", 10.0,
                                                                                   max(qty, 1), 4, 1)]
    run = ticks.Run()
    run.feed(m.Table.from_pandas(ticks.frame(rows), types=ticks.TICK_TYPES))
    run.end()
    run.drop()


@pytest.mark.parametrize("price_row, qty_row, named", [
    (3, 2, "qty"),       # a price fault after the quantity fault: the quantity's row is the first
    (1, 2, "price"),     # before it: the price's
    (2, 2, "price"),     # in one row: the price first
])
def test_the_first_faulty_tick_row_is_refused_whichever_check_finds_it(price_row, qty_row, named):
    at = "2024-01-02 09:30:0"
    rows = [ticks.entrust(ticks.SH, at + f"0.{k + 1}00", 10.0, 100, 2, k + 1) for k in range(4)]
    rows[qty_row] = ticks.trade(ticks.SH, at + f"0.{qty_row + 1}00", 10.0, 0, 1, 2)
    frame = ticks.frame(rows)
    frame.loc[price_row, "price"] = -1.0
    run = ticks.Run()
    with pytest.raises(Exception) as refusal:
        run.feed(m.Table.from_pandas(frame, types=ticks.TICK_TYPES))
    run.drop()
    row = min(price_row, qty_row)
    tail = RANGE.format("-1") if named == "price" else QTY.format(1, 0)
    assert str(refusal.value) == (f"{P}row {row} of the market data (symbol {ticks.SH}, time "
                                  f"2024.01.02T09:30:00.{row + 1}00), column {named}: " + tail)
