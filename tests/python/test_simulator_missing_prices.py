"""A null or NaN price in market data is no price inside the simulator: a tick record without one
sets no book price and books no level, a trade of a snapshot's interval without one fills nothing
(a deal's 0 is none either, in the tick stream and in a snapshot's trades),
and a bar without the price on an order's side fills no order (a bar price of 0 keeps its reading:
no bound). Limits missing from market data are no limits."""
import itertools

import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m
import test_simulator_bond as bond_t
import test_simulator_crypto as crypto_t
import test_simulator_futures as futures_t
import test_simulator_snapshot as snap_t
from simulator_helpers import dict_table, fill_rows, rows_table, simulator_fixture, StockSim, stock_order, \
    STOCK_DETAIL_TYPES, STOCK_ORDER_TYPES

TICK_TYPES = {"symbol": "STRING", "symbolSource": "STRING", "timestamp": "TIMESTAMP", "sourceType": "INT",
              "orderType": "INT", "price": "DOUBLE", "qty": "LONG", "buyNo": "LONG", "sellNo": "LONG",
              "direction": "INT", "seqNum": "LONG"}
BOOK_TYPES = {"symbol": "STRING", "timestamp": "TIMESTAMP", "avgBidPrice": "DOUBLE", "avgOfferPrice": "DOUBLE",
              "totalBidQty": "LONG", "totalOfferQty": "LONG", "bidPrice": "DOUBLE[]", "bidQty": "LONG[]",
              "offerPrice": "DOUBLE[]", "offerQty": "LONG[]", "lastPrice": "DOUBLE", "highPrice": "DOUBLE",
              "lowPrice": "DOUBLE"}
SYMBOLS = {"XSHE": "000001", "XSHG": "600001"}
_names = (f"sim_missing_{i}" for i in itertools.count())


class TickBook(StockSim):
    """A no-latency tick engine of the exchange whose book can be looked at."""

    def __init__(self, exchange):
        self.symbol = SYMBOLS[exchange]
        self.exchange = exchange
        self.details = dict_table(STOCK_DETAIL_TYPES, {k: [] for k in STOCK_DETAIL_TYPES})
        self.name = next(_names)
        self.engine = m.createMatchingEngineSimulator(
            self.name, exchange, {"dataType": 0.0, "latency": -1.0, "outputOrderBook": 1.0, "depth": 5.0},
            dict_table(TICK_TYPES, {k: [] for k in TICK_TYPES}), {n: n for n in TICK_TYPES},
            dict_table(STOCK_ORDER_TYPES, {k: [] for k in STOCK_ORDER_TYPES}), {n: n for n in STOCK_ORDER_TYPES},
            self.details, None, dict_table(BOOK_TYPES, {k: [] for k in BOOK_TYPES}))

    def market(self, *records):
        rows = [{"symbol": self.symbol, "symbolSource": self.exchange, "timestamp": t, "sourceType": s,
                 "orderType": k, "price": p, "qty": q, "buyNo": b, "sellNo": n, "direction": d, "seqNum": i}
                for i, (t, s, k, p, q, b, n, d) in enumerate(records, start=1)]
        self.engine.insert_market(rows_table(TICK_TYPES, rows))

    def book(self):
        row = self.engine.get_snapshot(self.symbol).to_pandas().iloc[0]
        return {"last": row.lastPrice, "high": row.highPrice, "low": row.lowPrice,
                "offers": list(zip(row.offerPrice, row.offerQty)), "bids": list(zip(row.bidPrice, row.bidQty))}


def sell(time, price, qty, number):
    return (time, 0, 2, price, qty, 0, number, 2)


def buy(time, price, qty, number):
    return (time, 0, 2, price, qty, number, 0, 1)


def deal(time, price, qty, buy_no, sell_no):
    return (time, 1, 0, price, qty, buy_no, sell_no, 1)


tick_books = simulator_fixture(TickBook)


@pytest.mark.parametrize("exchange", ["XSHE", "XSHG"])
@pytest.mark.parametrize("missing", [np.nan, None, 0.0], ids=["NaN", "null", "zero"])
def test_a_deal_without_a_price_moves_the_orders_but_no_book_price(tick_books, exchange, missing):
    def run(second_price):
        book = tick_books(exchange)
        book.market(sell("09:30:00", 10.0, 500, 1), buy("09:30:01", 10.0, 100, 2), deal("09:30:01", 10.0, 100, 2, 1),
                    buy("09:30:02", 10.0, 100, 3), deal("09:30:02", second_price, 100, 3, 1))
        return book.book()

    seen = run(missing)
    assert (seen["last"], seen["high"], seen["low"]) == (10.0, 10.0, 10.0)
    # The orders traded all the same: 300 of the sell are left, as after a deal with its price.
    assert seen["offers"][0] == (10.0, 300)
    assert seen == run(10.0)


@pytest.mark.parametrize("exchange", ["XSHE", "XSHG"])
@pytest.mark.parametrize("missing", [np.nan, None], ids=["NaN", "null"])
def test_an_exchange_order_without_a_price_adds_no_level_and_fills_no_user_order(tick_books, exchange, missing):
    def run(with_unpriced):
        book = tick_books(exchange)
        records = [sell("09:30:00", 10.0, 200, 1)]
        if with_unpriced:
            records.append(sell("09:30:01", missing, 100, 2))
        book.market(*records)
        offers = book.book()["offers"]
        # A market buy of 100, and a resting user buy at 9.0 that no sell reaches.
        book.orders(stock_order(book.symbol, "09:30:02", 0, 0.0, 100), stock_order(book.symbol, "09:30:02", 5, 9.0, 100))
        book.market(sell("09:30:03", missing, 100, 3))
        return offers, book.rows()

    offers, rows = run(True)
    assert offers[0] == (10.0, 200) and all(price != 0.0 for price, qty in offers if qty > 0)
    assert (1, 100, 10.0) in rows and 2 not in [status for status, _, _ in rows]
    assert (offers, rows) == run(False)


SNAPSHOT_TRADES = {"matchingMode": 2.0}


@pytest.mark.parametrize("exchange", ["XSHE", "XSHG"])
@pytest.mark.parametrize("missing", [np.nan, None, 0.0], ids=["NaN", "null", "zero"])
def test_a_snapshot_trade_without_a_price_fills_no_resting_order(exchange, missing):
    symbol = SYMBOLS[exchange]
    sim = snap_t.SnapshotSim(exchange, SNAPSHOT_TRADES, trades=True)
    try:
        sim.market(snap_t.snap(symbol, "10:00:00.000", bids=[(9.99, 1000)], offers=[(10.01, 1000)], trades=[]))
        sim.orders(snap_t.order(symbol, "10:00:01.000", 5, 9.95, 300))
        row = snap_t.snap(symbol, "10:00:03.000", bids=[(9.99, 1000)], offers=[(10.01, 1000)],
                          trades=[(0.0, 500), (10.0, 200)])
        row["tradePrice"][0] = missing
        sim.market(row)
        assert [r for r in sim.rows() if r[1] > 0] == []
        # A priced trade through the order's price fills it, as before.
        sim.market(snap_t.snap(symbol, "10:00:06.000", bids=[(9.99, 1000)], offers=[(10.01, 1000)],
                               trades=[(9.94, 500)]))
        assert [r for r in sim.rows() if r[1] > 0] == [(1, 300, 9.95)]
    finally:
        sim.engine.drop()


# Bars: a resting buy at 99.5 (1 lot) rests after the first bar; the second bar decides.
BAR_CASES = {
    "low NaN": (dict(low=np.nan), False),
    "low null": (dict(low=None), False),
    "all NaN": (dict(open_=np.nan, low=np.nan, high=np.nan, close=np.nan), False),
    "high NaN only": (dict(high=np.nan, low=99.0), True),
    "valid at 100": (dict(low=100.0), False),
    "valid at 99": (dict(low=99.0), True),
    # A price of 0 keeps its reading: no bound, the buy fills at its own price.
    "low zero": (dict(low=0.0), True),
}


def bar_of(time, over):
    return futures_t.bar(time, **over)


@pytest.mark.parametrize("case", BAR_CASES)
def test_a_futures_bar_without_the_price_on_a_buys_side_fills_no_resting_buy(case):
    over, fills = BAR_CASES[case]
    sim = futures_t.FuturesSim("equity", 7)
    try:
        sim.quotes(futures_t.bar("10:00", low=100.0))
        sim.orders(futures_t.order("10:00:30", 5, 99.5, 1))
        sim.quotes(bar_of("10:01", over))
        assert [r for r in sim.rows() if r[0] in (0, 1)] == ([(1, 1, 99.5)] if fills else [])
        # The order is still there for a later bar.
        if not fills:
            sim.quotes(futures_t.bar("10:02", low=99.0))
            assert [r for r in sim.rows() if r[0] in (0, 1)] == [(1, 1, 99.5)]
    finally:
        sim.engine.drop()


@pytest.mark.parametrize("data_type,mode,field", [(7, 1.0, "close"), (8, 1.0, "close"), (8, 2.0, "open_")])
def test_a_market_order_meeting_a_bar_without_its_reference_price_is_cancelled_without_a_made_up_price(
        data_type, mode, field):
    sim = futures_t.FuturesSim("equity", data_type, config={"matchingMode": mode})
    try:
        if data_type == 7:
            sim.quotes(futures_t.bar("10:00", **{field: np.nan}))
            sim.orders(futures_t.order("10:00:10", 0, 0.0, 2))
        else:
            sim.orders(futures_t.order("09:00", 0, 0.0, 2))
            sim.quotes(futures_t.bar("15:00", **{field: np.nan}))
        frame = sim.frame()
        assert [int(s) for s in frame.orderStatus] == [4, 2]
        assert list(frame.tradeQty) == [0, 2] and (frame.orderPrice == 0.0).all()
    finally:
        sim.engine.drop()


STOCK_BAR_TYPES = {"symbol": "STRING", "tradeTime": "TIMESTAMP", "open": "DOUBLE", "low": "DOUBLE", "high": "DOUBLE",
                   "close": "DOUBLE", "volume": "LONG", "amount": "DOUBLE", "upLimitPrice": "DOUBLE",
                   "downLimitPrice": "DOUBLE"}


def stock_bar(time, low, close=10.0, up=np.nan, down=np.nan):
    return {"symbol": "000001", "tradeTime": time, "open": 10.0, "low": low, "high": 10.2, "close": close,
            "volume": 10000, "amount": 0.0, "upLimitPrice": up, "downLimitPrice": down}


class StockBars(StockSim):
    def __init__(self):
        self.details = dict_table(STOCK_DETAIL_TYPES, {k: [] for k in STOCK_DETAIL_TYPES})
        self.name = next(_names)
        self.engine = m.createMatchingEngineSimulator(
            self.name, "XSHE", {"dataType": 4.0}, dict_table(STOCK_BAR_TYPES, {k: [] for k in STOCK_BAR_TYPES}),
            {n: n for n in STOCK_BAR_TYPES}, dict_table(STOCK_ORDER_TYPES, {k: [] for k in STOCK_ORDER_TYPES}),
            {n: n for n in STOCK_ORDER_TYPES}, self.details)

    def bars(self, *rows):
        self.engine.insert_market(rows_table(STOCK_BAR_TYPES, rows))


stock_bars = simulator_fixture(lambda: StockBars())


@pytest.mark.parametrize("low,fills", [(np.nan, []), (None, []), (9.8, [(1, 100, 9.9)])])
def test_a_stock_bar_without_its_low_fills_no_resting_buy_and_missing_limits_are_none(stock_bars, low, fills):
    sim = stock_bars()
    sim.bars(stock_bar("10:00", 10.0))
    sim.orders(stock_order("000001", "10:00:30", 5, 9.9, 100))
    # The bar's limits and close are missing too: no limit on either side, no close.
    sim.bars(stock_bar("10:01", low, close=np.nan))
    assert [r for r in sim.rows() if r[0] in (0, 1)] == fills
    sim.orders(stock_order("000001", "10:01:30", 0, 0.0, 100))
    market = sim.frame().iloc[-2:]
    # A market order meeting a bar without a close is cancelled; its order price is no made-up price.
    assert [int(s) for s in market.orderStatus] == [4, 2] and list(market.orderPrice) == [0.0, 0.0]


@pytest.mark.parametrize("low", [None, 99])
def test_a_crypto_bar_without_its_low_fills_no_resting_buy(low):
    sim = crypto_t.CryptoSim(data_type=14)
    try:
        sim.quotes(crypto_t.bar("10:00", low=100))
        sim.orders(crypto_t.order("10:00:30", 5, "99.5", 1))
        sim.quotes(crypto_t.bar("10:01", low=low))
        assert len([r for r in sim.rows() if r[0] in (0, 1)]) == (0 if low is None else 1)
    finally:
        sim.engine.drop()


@pytest.mark.parametrize("missing", [np.nan, None], ids=["NaN", "null"])
def test_a_bond_level_or_trade_without_a_price_is_none(missing):
    b = bond_t.Bond()
    try:
        # The missing ask would otherwise stand ahead of the real one as a price of 0.
        b.quotes(bond_t.quote("10:00:00", asks=[(missing, 10 * bond_t.M, 0), (100.0, 10 * bond_t.M, 0)]))
        b.orders(bond_t.order("10:00:00", 100.004, bond_t.M))
        assert [r for r in b.rows() if r[1] > 0] == [(1, bond_t.M, 100.0)]
    finally:
        b.engine.drop()


# ---- the same roads driven from the backtest engines

def futures_bars_with(second):
    """Three minute bars at 100; the second takes the fields of `second` (NaN where asked)."""
    import test_backtest_futures as fut
    frame = fut.bars([("2024-01-02 09:31", 100.0), ("2024-01-02 09:32", 100.0),
                      ("2024-01-02 09:33", 100.0)]).to_pandas()
    for field, value in second.items():
        frame.loc[1, field] = value
    return m.Table.from_pandas(frame, types={"tradingDay": "DATE"})


FUTURES_BARS = {
    "low NaN": ({"low": np.nan}, []),
    "all NaN": ({"open": np.nan, "low": np.nan, "high": np.nan, "close": np.nan}, []),
    "limits NaN too": ({"low": np.nan, "upLimitPrice": np.nan, "downLimitPrice": np.nan}, []),
    "valid at 100": ({}, []),
    "valid low 94": ({"low": 94.0}, [(2, 95.0)]),
}


@pytest.mark.parametrize("case", FUTURES_BARS)
def test_a_futures_backtest_in_mode_1_fills_no_resting_buy_at_a_bar_without_its_low(case):
    import test_backtest_futures as fut
    second, expected = FUTURES_BARS[case]
    on_bar = fut.in_turn(lambda e: fut.BT["submitOrder"](e, fut.order("2024-01-02 09:31", 95.0, 2, 1, 5)))
    run = fut.Run({"onBar": on_bar}, matchingMode=m.Int(1))
    run.feed(futures_bars_with(second))
    run.end()
    assert [(t["tradeQty"], t["tradePrice"]) for t in run.trades] == expected
    run.drop()


@pytest.mark.parametrize("low, expected", [(np.nan, []), (0.03, [(2, 0.04)])])
def test_an_option_backtest_in_mode_1_fills_no_resting_buy_at_a_bar_without_its_low(low, expected):
    import test_backtest_option as opt
    frame = opt.bars([("2024-01-02 09:31", 0.05, 2.9), ("2024-01-02 09:32", 0.05, 2.9),
                      ("2024-01-02 09:33", 0.05, 2.9)]).to_pandas()
    frame.loc[1, "low"] = low
    sent = []

    def send_once(ctx, msg, ind):
        if not sent:
            sent.append(opt.BT["submitOrder"](ctx["engine"], opt.order("2024-01-02 09:31", 0.04, 2, 1, 5)))

    run = opt.Run({"onBar": send_once}, matchingMode=m.Int(1))
    run.feed(m.Table.from_pandas(frame, types={"tradingDay": "DATE"}))
    run.end()
    assert [(t["tradeQty"], t["tradePrice"]) for t in run.trades] == expected
    run.drop()
