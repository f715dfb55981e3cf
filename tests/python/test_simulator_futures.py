"""Futures orders matched against level-2 snapshots (data type 6) and minute or day bars (7, 8) from Python."""
import re

import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m
from depth_simulator_helpers import DepthSim, simulator_fixture

SNAPSHOT_TYPES = {"symbol": "STRING", "symbolSource": "STRING", "timestamp": "TIMESTAMP", "lastPrice": "DOUBLE",
                  "upLimitPrice": "DOUBLE", "downLimitPrice": "DOUBLE", "totalBidQty": "LONG",
                  "totalOfferQty": "LONG", "bidPrice": "DOUBLE[]", "bidQty": "LONG[]", "offerPrice": "DOUBLE[]",
                  "offerQty": "LONG[]", "highPrice": "DOUBLE", "lowPrice": "DOUBLE"}
BAR_TYPES = {"symbol": "STRING", "symbolSource": "STRING", "tradeTime": "TIMESTAMP", "open": "DOUBLE",
             "low": "DOUBLE", "high": "DOUBLE", "close": "DOUBLE", "volume": "LONG", "amount": "DOUBLE",
             "upLimitPrice": "DOUBLE", "downLimitPrice": "DOUBLE"}
ORDER_TYPES = {"symbol": "STRING", "symbolSource": "STRING", "timestamp": "TIMESTAMP", "orderType": "INT",
               "price": "DOUBLE", "stopPrice": "DOUBLE", "orderQty": "LONG", "direction": "INT",
               "timeInForce": "INT", "orderId": "LONG"}
DETAIL_TYPES = {"orderId": "LONG", "symbol": "STRING", "direction": "INT", "sendTime": "TIMESTAMP",
                "orderPrice": "DOUBLE", "orderQty": "LONG", "tradeTime": "TIMESTAMP", "tradePrice": "DOUBLE",
                "tradeQty": "LONG", "orderStatus": "INT", "sysReceiveTime": "NANOTIMESTAMP",
                "rejectReason": "STRING", "fillType": "INT"}
DAY = "2024-01-02 "
NEXT_DAY = "2024-01-03 "


def table(types, rows):
    data = {name: [r[name] for r in rows] for name in types}
    frame = pd.DataFrame({name: pd.Series(data[name], dtype=object if kind == "STRING" or kind.endswith("[]")
                                          else None) for name, kind in types.items()})
    for name, kind in types.items():
        if kind == "TIMESTAMP":
            frame[name] = pd.to_datetime([t if "-" in t else DAY + t for t in data[name]]) \
                .astype("datetime64[ms]")
    return m.Table.from_pandas(frame, types=types)


def snapshot(time, offers=(), bids=(), last=102.0, total_offer=None, total_bid=None, up=np.nan, down=np.nan,
             high=np.nan, low=np.nan, symbol="IF01"):
    return {"symbol": symbol, "symbolSource": "X", "timestamp": time, "lastPrice": last, "upLimitPrice": up,
            "downLimitPrice": down, "totalBidQty": sum(q for _, q in bids) if total_bid is None else total_bid,
            "totalOfferQty": sum(q for _, q in offers) if total_offer is None else total_offer,
            "bidPrice": [float(p) for p, _ in bids], "bidQty": [q for _, q in bids],
            "offerPrice": [float(p) for p, _ in offers], "offerQty": [q for _, q in offers],
            "highPrice": high, "lowPrice": low}


def bar(time, open_=100.0, low=99.0, high=101.0, close=100.0, volume=1000, up=np.nan, down=np.nan, symbol="IF01"):
    return {"symbol": symbol, "symbolSource": "X", "tradeTime": time, "open": open_, "low": low, "high": high,
            "close": close, "volume": volume, "amount": 0.0, "upLimitPrice": up, "downLimitPrice": down}


def order(time, kind, price, qty, direction=1, tif=0, order_id=0, symbol="IF01"):
    return {"symbol": symbol, "symbolSource": "X", "timestamp": time, "orderType": kind, "price": price,
            "stopPrice": np.nan, "orderQty": qty, "direction": direction, "timeInForce": tif, "orderId": order_id}


def FuturesSim(exchange="equity", data_type=6, config=None, detail_types=DETAIL_TYPES):
    quote_types = SNAPSHOT_TYPES if data_type == 6 else BAR_TYPES
    return DepthSim(table, exchange, data_type, quote_types, ORDER_TYPES, detail_types, config, number=float)


sims = simulator_fixture(FuturesSim)


BOOK = [(100, 3), (101, 4)]


@pytest.mark.parametrize("tif,expected,rest", [
    (0, [(4,), (0, 3, 101.0), (0, 4, 101.0)], [(101.0, 3, 1)]),
    (2, [(4,), (0, 3, 101.0), (0, 4, 101.0), (2, 3)], []),
    (1, [(4,), (2, 10)], []),
])
def test_a_buy_walks_the_offers_at_the_median_price(sims, tif, expected, rest):
    sim = sims("equity")
    sim.quotes(snapshot("10:00", offers=BOOK, last=102.0))
    sim.orders(order("10:00", 5, 101.0, 10, tif=tif))
    assert sim.rows() == expected
    opened = sim.open_orders()
    assert list(zip(opened.price, opened.openQty, opened.direction)) == rest
    if tif == 1:
        # Fill-or-kill left the book as it was.
        sim.orders(order("10:00", 5, 101.0, 7))
        assert sim.rows(2) == [(4,), (0, 3, 101.0), (1, 4, 101.0)]


@pytest.mark.parametrize("exchange,quote,cancel,reason", [
    ("commodity", "20:58", "21:00:00.000", "An order cannot be canceled in [20:59, 21:00] or [08:59, 09:00]."),
    ("commodity", "20:58", "21:00:00.001", "The order to be canceled does not exist or has been fully traded."),
    ("equity", "09:24", "09:25:00.000", "An order cannot be canceled in [9:20, 9:25] or [14:57, 15:00]."),
    ("equity", "09:21", "09:19:00.000", "An order cannot be canceled in [9:20, 9:25] or [14:57, 15:00]."),
    ("equity", "09:24", "09:25:00.001", "The order to be canceled does not exist or has been fully traded."),
    ("universal", "09:24", "09:25:00.000", "The order to be canceled does not exist or has been fully traded."),
])
def test_cancel_windows_of_the_exchange_kinds(sims, exchange, quote, cancel, reason):
    sim = sims(exchange)
    sim.quotes(snapshot(quote, offers=BOOK))
    if cancel > quote:
        sim.quotes(snapshot(cancel, offers=BOOK))
    sim.orders(order(cancel, 6, 0.0, 0, order_id=9999))
    frame = sim.frame()
    assert list(frame.orderStatus) == [-2]
    assert frame.rejectReason.iloc[0] == reason


def test_commodity_night_orders_are_cancelled_by_the_first_day_snapshot(sims):
    sim = sims("commodity")
    sim.quotes(snapshot("21:00", offers=BOOK), snapshot("21:30", offers=BOOK))
    sim.orders(order("21:30", 5, 99.0, 6))
    assert sim.rows() == [(4,)]
    sim.quotes(snapshot(NEXT_DAY + "09:00", offers=BOOK, last=99.0))
    assert sim.rows(1) == [(2, 6)]
    assert len(sim.open_orders()) == 0


@pytest.mark.parametrize("exchange,shown", [("equity", 100.0), ("universal", 100.00001)])
def test_price_scale_of_the_exchange_kind(sims, exchange, shown):
    sim = sims(exchange)
    sim.quotes(snapshot("10:00", offers=[(101, 1)]))
    sim.orders(order("10:00", 5, 100.00001, 1))
    assert sim.frame().orderPrice.iloc[0] == pytest.approx(shown, rel=0, abs=1e-12)


def test_unknown_order_types_are_refused_at_intake(sims):
    sim = sims("equity")
    sim.orders(order("09:59", 3, 100.0, 5))
    assert sim.rows() == [(4,), (-1,)]
    assert sim.frame().rejectReason.iloc[1] == "order type must be 0, 5 or 6."
    # Later snapshots do not raise, and a buy fills.
    sim.quotes(snapshot("10:00", offers=[(101, 5)], last=0.0), snapshot("10:01", offers=[(101, 5)], last=0.0))
    sim.orders(order("10:01", 5, 101.0, 2))
    assert sim.rows(2) == [(4,), (1, 2, 101.0)]


@pytest.mark.parametrize("last,expected", [(0.0, []), (np.nan, []), (99.5, [(1, 5, 99.5)])])
def test_the_last_price_rule_needs_a_real_last_price(sims, last, expected):
    sim = sims("equity")
    sim.quotes(snapshot("10:00", offers=[(101, 5)], last=101.0))
    sim.orders(order("10:00", 5, 100.0, 5))
    assert sim.rows() == [(4,)]
    sim.quotes(snapshot("10:01", offers=[(101, 5)], last=last, total_offer=10))
    assert sim.rows(1) == expected


@pytest.mark.parametrize("total", [-10, None])
def test_null_or_negative_totals_fill_nothing(sims, total):
    sim = sims("equity")
    sim.quotes(snapshot("10:00", offers=[(101, 5)], last=101.0))
    sim.orders(order("10:00", 5, 100.0, 5))
    frame = snapshot("10:01", offers=[(101, 5)], last=99.0, total_offer=0)
    rows = [frame]
    t = table(SNAPSHOT_TYPES, rows)
    df = t.to_pandas()
    df["totalOfferQty"] = pd.array([total], dtype="Int64")
    sim.engine.insert_market(m.Table.from_pandas(df, types=SNAPSHOT_TYPES))
    assert sim.rows(1) == []
    assert list(sim.open_orders().openQty) == [5]


@pytest.mark.parametrize("side,book,expected", [
    (1, [(100, 3), (102, 2)], [(4,), (0, 3, 100.0), (0, 2, 102.0), (2, 5)]),
    (2, [(99, 4)], [(4,), (0, 4, 99.0), (2, 6)]),
])
def test_market_orders_without_any_bound_never_rest(sims, side, book, expected):
    sim = sims("universal")
    quote = snapshot("10:00", offers=book, last=0.0) if side == 1 else snapshot("10:00", bids=book, last=0.0)
    sim.quotes(quote)
    sim.orders(order("10:00", 0, 0.0, 10, direction=side))
    assert sim.rows() == expected
    assert len(sim.open_orders()) == 0


def test_resting_orders_with_a_queue_and_reset(sims):
    sim = sims("universal", config={"latency": 5.0})
    sim.quotes(snapshot("10:00", offers=[(101, 5)], bids=[(99, 2)]))
    ids = sim.orders(order("10:00:01", 5, 100.0, 4), order("10:00:02", 5, 102.0, 3, direction=2),
                     order("10:00:03", 6, 0.0, 0, order_id=1))
    assert ids == [1, 2, 1]
    assert sim.rows() == []
    # Due before 10:01: handled against the 10:00 snapshot, the cancel after its order.
    sim.quotes(snapshot("10:01", offers=[(101, 5)], bids=[(99, 2)], last=0.0))
    assert sim.rows() == [(4,), (4,), (2, 4)]
    opened = sim.open_orders()
    assert list(zip(opened.orderId, opened.isMatching)) == [(2, True)]
    sim.engine.reset(True)
    assert sim.rows(3) == [(2, 3)]
    assert sim.orders(order("10:02", 5, 100.0, 1)) == [1]


@pytest.mark.parametrize("latency", [0.0, -1.0])
def test_minute_bars_fill_a_share_of_the_volume_at_the_order_price(sims, latency):
    sim = sims("equity", 7, config={"orderBookMatchingRatio": 0.5, "latency": latency})
    sim.quotes(bar("10:00", volume=3))
    sim.orders(order("10:00:30", 5, 100.0, 10))
    assert sim.rows() == []
    sim.quotes(bar("10:01", low=99.0, volume=3))
    assert sim.rows() == [(4,), (0, 1, 100.0)]
    assert sim.frame().tradeTime.iloc[1] == pd.Timestamp(DAY + "10:01")
    # A bar whose low is its up limit fills no buy.
    sim.quotes(bar("10:02", low=100.0, high=100.0, volume=3, up=100.0))
    assert sim.rows(2) == []
    sim.quotes(bar("10:03", low=99.5, volume=3))
    assert sim.rows(2) == [(0, 1, 100.0)]
    opened = sim.open_orders()
    assert list(zip(opened.openQty, opened.direction)) == [(8, 1)]


def test_minute_market_orders_fill_at_the_close_and_cancel_the_rest(sims):
    sim = sims("universal", 7, config={"orderBookMatchingRatio": 0.5})
    sim.orders(order("09:59", 0, 0.0, 4, direction=2))
    assert sim.rows() == [(4,), (-1,)]
    sim.quotes(bar("10:00", close=100.5, volume=6))
    sim.orders(order("10:00:10", 0, 0.0, 4, direction=4))
    assert sim.rows(2) == [(4,), (0, 3, 100.5), (2, 1)]
    # Bar rows show the side, 1 for a buy whatever the user's code.
    assert list(sim.frame().direction.iloc[2:]) == [1, 1, 1]


@pytest.mark.parametrize("mode,expected", [(1.0, [(4,), (2, 5)]), (2.0, [(4,), (1, 5, 100.0)])])
def test_day_bars_fill_once_and_cancel_the_rest(sims, mode, expected):
    sim = sims("commodity", 8, config={"matchingMode": mode})
    sim.orders(order("09:00", 5, 100.0, 5))
    sim.quotes(bar("15:00", open_=99.5, low=99.0, high=101.0, close=100.5))
    assert sim.rows() == expected
    assert len(sim.open_orders()) == 0


@pytest.mark.parametrize("exchange,data_type,config", [
    ("equity", 6, {}), ("commodity", 7, {}), ("universal", 8, {}),
])
def test_the_factory_builds_the_futures_engines(sims, exchange, data_type, config):
    sim = sims(exchange, data_type, config=config)
    assert list(sim.engine.symbol_list) == []
    assert sim.name in {name for name, _, _ in m.MatchingEngineSimulator.list()}


@pytest.mark.parametrize("exchange,data_type,config,message", [
    ("XSHE", 7, {}, "exchange must be commodity, equity or universal for future data type"),
    ("equity", 7, {"latency": 100.0},
     "latency only support tick, snapshot, x_bond, future snapshot, generic snapshot, crypto snapshot"),
])
def test_the_factory_refuses(exchange, data_type, config, message):
    with pytest.raises(Exception, match=message):
        FuturesSim(exchange, data_type, config=config)


@pytest.mark.parametrize("data_type", [6, 7])
def test_limit_prices_in_the_exchange_scale(sims, data_type):
    sim = sims("universal", data_type)
    limits = m.Table.from_pandas(pd.DataFrame({"symbol": ["IF01"], "up": [100.00002], "down": [99.99999]}),
                                 types={"symbol": "STRING", "up": "DOUBLE", "down": "DOUBLE"})
    assert sim.engine.set_limit_price(limits)
    sim.quotes(snapshot("10:00", offers=[(101, 5)]) if data_type == 6 else bar("10:00"))
    sim.orders(order("10:00", 5, 100.00003, 1), order("10:00", 5, 100.00002, 1), order("10:00", 5, 99.99998, 1))
    frame = sim.frame()
    assert list(frame.orderStatus) == ([4, -1, 4, 4, -1] if data_type == 6 else [])
    bad = limits.to_pandas().assign(up=[99.0])
    with pytest.raises(RuntimeError, match="^upLimitPrice must be not less than downLimitPrice$"):
        sim.engine.set_limit_price(m.Table.from_pandas(bad, types={"symbol": "STRING", "up": "DOUBLE",
                                                                   "down": "DOUBLE"}))


QUEUE_TYPES = {"better": "LONG", "worse": "LONG", "at": "LONG", "prior": "LONG", "levels": "INT"}


def test_queue_positions_on_the_latest_snapshot(sims):
    types = dict(list(DETAIL_TYPES.items())[:-1] + list(QUEUE_TYPES.items()) + [("fillType", "INT")])
    sim = sims("universal", config={"outputQueuePosition": 1.0}, detail_types=types)
    sim.quotes(snapshot("10:00", bids=[(101, 5), (100, 3), (99, 7)], offers=[(102, 4)]))
    sim.orders(order("10:00", 5, 100.0, 2, direction=4))
    frame = sim.frame()
    assert [frame[c].iloc[0] for c in ("better", "worse", "at", "levels")] == [5, 7, 3, 1]
    assert pd.isna(frame.prior.iloc[0])
    opened = sim.open_orders()
    assert list(opened.columns[8:]) == ["openVolumeWithBetterPrice", "openVolumeWithWorsePrice",
                                        "openVolumeAtOrderPrice", "priorOpenVolumeAtOrderPrice",
                                        "depthWithBetterPrice", "updateTime"]
    assert list(opened.iloc[0, [6, 8, 9, 10, 12]]) == [4, 5, 7, 3, 1]


@pytest.mark.parametrize("at,expected", [("21:30", [(4,)]), ("20:50", [(4,), (-1,)])])
def test_commodity_orders_before_the_night_session_are_refused(sims, at, expected):
    sim = sims("commodity")
    sim.quotes(snapshot("21:30", offers=BOOK))
    sim.orders(order(at, 5, 99.0, 1))
    assert sim.rows() == expected
    if len(expected) > 1:
        assert sim.frame().rejectReason.iloc[1] == "User orders must be placed during trading hours."


@pytest.mark.parametrize("latency,at,expected", [
    (5.0, "10:00:00.000", [[], [(4,), (0, 3, 101.0), (0, 4, 101.0)]]),   # due before 10:01: the 10:00 book
    (5.0, "10:00:59.999", [[], []]),                                       # due after 10:01: waits
    (-1.0, "10:00:30.000", [[(4,), (0, 3, 101.0), (0, 4, 101.0)], []]),    # no latency: handled at once
])
def test_latency_decides_which_snapshot_an_order_meets(sims, latency, at, expected):
    sim = sims("universal", config={"latency": latency})
    sim.quotes(snapshot("10:00", offers=BOOK))
    sim.orders(order(at, 5, 101.0, 10, tif=2))
    first = sim.rows()
    assert first[:len(expected[0])] == expected[0]
    sim.quotes(snapshot("10:01", offers=[(105, 1)]))
    assert sim.rows(len(first))[:len(expected[1])] == expected[1]


@pytest.mark.parametrize("data_type", [6, 7])
def test_rows_before_a_refused_order_row_stay_applied(sims, data_type):
    sim = sims("equity", data_type)
    sim.quotes(snapshot("10:00", offers=[(101, 5)]) if data_type == 6 else bar("10:00"))
    with pytest.raises(RuntimeError, match=r"^row 1 of the user orders: price must lie in \[0, 10000000000\], "
                                           r"but it is -1\.$"):
        sim.orders(order("10:00", 5, 99.0, 1), order("10:00", 5, -1.0, 1))
    opened = sim.open_orders()
    assert list(zip(opened.orderId, opened.price, opened.openQty)) == [(1, 99.0, 1)]
    # The refused row took its number, as in the stock intake.
    assert sim.orders(order("10:00", 5, 99.0, 1)) == [3]


@pytest.mark.parametrize("side,after,expected", [
    # The bid side empties: its best price is 0, below the order's level.
    (1, dict(bids=[]), [(1, 3, 100.0)]),
    (1, dict(bids=[(99, 2)]), [(1, 3, 100.0)]),
    (1, dict(bids=[(100, 2)]), []),
    # An emptied offer side reads 0, never above a sell's level.
    (2, dict(offers=[]), []),
    (2, dict(offers=[(102, 2)]), [(1, 3, 101.0)]),
])
def test_a_consumed_best_level_fills_the_orders_resting_at_it(sims, side, after, expected):
    sim = sims("equity")
    book = dict(bids=[(100, 5)], offers=[(101, 5)])
    sim.quotes(snapshot("10:00", last=100.5, **book))
    sim.orders(order("10:00", 5, 100.0 if side == 1 else 101.0, 3, direction=side))
    assert sim.rows() == [(4,)]
    sim.quotes(snapshot("10:01", last=100.5, **{**book, **after}))
    assert sim.rows(1) == expected


@pytest.mark.parametrize("counts,message", [
    # Each array's depth is checked before the counts are compared.
    ((51, 50, 1, 1), "[PLUGIN::MatchingEngineSimulator]: bid price value size exceed limit size 50"),
    ((50, 51, 1, 1), "[PLUGIN::MatchingEngineSimulator]: bid qty value size exceed limit size 50"),
    ((1, 1, 51, 50), "[PLUGIN::MatchingEngineSimulator]: offer price value size exceed limit size 50"),
    ((2, 1, 1, 51), "[PLUGIN::MatchingEngineSimulator]: offer qty value size exceed limit size 50"),
    ((2, 1, 51, 51), "[PLUGIN::MatchingEngineSimulator]: offer price value size exceed limit size 50"),
    ((2, 1, 1, 1), "the size of bid price and bid qty must be equal"),
    ((1, 1, 50, 49), "the size of offer price and offer qty must be equal"),
])
def test_snapshot_levels_are_limited_before_their_counts_are_compared(sims, counts, message):
    sim = sims("equity")
    good = snapshot("10:00", offers=[(101, 1)], symbol="IF02")
    row = snapshot("10:00", bids=[(99 - i * 0.2, 1) for i in range(max(counts[:2]))],
                   offers=[(101 + i * 0.2, 1) for i in range(max(counts[2:]))])
    for column, n in zip(("bidPrice", "bidQty", "offerPrice", "offerQty"), counts):
        row[column] = row[column][:n]
    with pytest.raises(RuntimeError, match="^" + re.escape(message) + "$"):
        sim.quotes(good, row)
    assert list(sim.engine.symbol_list) == ["IF02"]


INT_REFUSED, LONG_REFUSED = "must be type of int", "must be type of long or int"


# orderType, direction and timeInForce are read from INT columns only, orderQty and orderId from
# INT or LONG ones; the row that reads such a column first refuses it, in the order a row is read
# (orderQty and timeInForce after the row took its number: the next order is then 2).
@pytest.mark.parametrize("data_type", [6, 7])
@pytest.mark.parametrize("column,kind,value,refusal,next_id", [
    ("orderType", "LONG", 5, "index 3 " + INT_REFUSED, 1),
    ("orderType", "LONG", 2**32 + 5, "index 3 " + INT_REFUSED, 1),
    ("orderType", "SHORT", 5, "index 3 " + INT_REFUSED, 1),
    ("direction", "LONG", 1, "index 7 " + INT_REFUSED, 1),
    ("direction", "CHAR", 1, "index 7 " + INT_REFUSED, 1),
    ("orderQty", "SHORT", 1, "index 6 " + LONG_REFUSED, 2),
    ("timeInForce", "LONG", 0, "index 8 " + INT_REFUSED, 2),
    ("timeInForce", "SHORT", 0, "index 8 " + INT_REFUSED, 2),
    ("orderQty", "INT", 1, None, 2),
    # Not read for a new order without user order ids.
    ("orderId", "SHORT", 0, None, 2),
])
def test_order_fields_are_read_from_int_or_long_columns_only(sims, data_type, column, kind, value, refusal, next_id):
    sim = sims("equity", data_type)
    sim.order_types = dict(ORDER_TYPES, **{column: kind})
    sim.quotes(snapshot("10:00", offers=[(101, 5)], bids=[(98, 5)], last=100.0) if data_type == 6 else bar("10:00"))
    if column == "timeInForce" and data_type != 6:
        refusal, next_id = None, 2  # bars leave the column unread
    row = dict(order("10:00", 5, 90.0, 1), **{column: value})
    if refusal is None:
        assert sim.orders(row) == [1]
    else:
        with pytest.raises(RuntimeError, match=f"^the data for {refusal}$"):
            sim.orders(row)
        assert len(sim.open_orders()) == 0
    sim.order_types = ORDER_TYPES
    assert sim.orders(order("10:00", 5, 90.0, 1)) == [next_id]


@pytest.mark.parametrize("data_type", [6, 7])
def test_a_short_order_id_column_is_refused_by_the_first_cancel_that_reads_it(sims, data_type):
    sim = sims("equity", data_type)
    sim.order_types = dict(ORDER_TYPES, orderId="SHORT")
    sim.quotes(snapshot("10:00", offers=[(101, 5)], last=100.0) if data_type == 6 else bar("10:00"))
    with pytest.raises(RuntimeError, match=f"^the data for index 9 {LONG_REFUSED}$"):
        sim.orders(order("10:00", 5, 90.0, 1), order("10:00", 6, 0.0, 0, order_id=1))
    # The row before the cancel stays applied.
    assert list(sim.open_orders().orderId) == [1]
