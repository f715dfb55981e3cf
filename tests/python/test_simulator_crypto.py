"""Crypto orders matched with exact decimals against order-book snapshots (data type 13) and bars (14, 15)."""
import itertools
from decimal import Decimal as D

import pandas as pd
import pytest

import _ziraduzuz as m
from depth_simulator_helpers import DepthSim, simulator_fixture

DEC = "DECIMAL128(8)"
SNAPSHOT_TYPES = {"symbol": "STRING", "symbolSource": "STRING", "timestamp": "TIMESTAMP", "lastPrice": DEC,
                  "upLimitPrice": DEC, "downLimitPrice": DEC, "totalBidQty": DEC, "totalOfferQty": DEC,
                  "bidPrice": DEC + "[]", "bidQty": DEC + "[]", "offerPrice": DEC + "[]", "offerQty": DEC + "[]",
                  "highPrice": DEC, "lowPrice": DEC}
BAR_TYPES = {"symbol": "STRING", "symbolSource": "STRING", "tradeTime": "TIMESTAMP", "open": DEC, "low": DEC,
             "high": DEC, "close": DEC, "volume": DEC, "amount": DEC, "upLimitPrice": DEC, "downLimitPrice": DEC}
ORDER_TYPES = {"symbol": "STRING", "symbolSource": "STRING", "timestamp": "TIMESTAMP", "orderType": "INT",
               "price": DEC, "orderQty": DEC, "direction": "INT", "orderId": "LONG", "timeInForce": "INT"}


def detail_types(scale=8):
    dec = f"DECIMAL128({scale})"
    return {"orderId": "LONG", "symbol": "STRING", "direction": "INT", "sendTime": "TIMESTAMP", "orderPrice": dec,
            "orderQty": dec, "tradeTime": "TIMESTAMP", "tradePrice": dec, "tradeQty": dec, "orderStatus": "INT",
            "sysReceiveTime": "NANOTIMESTAMP", "rejectReason": "STRING", "fillType": "INT"}


DAY = "2024-01-02 "
_names = (f"sim_crypto_{i}" for i in itertools.count())


def dec(value):
    return None if value is None else D(str(value))


def table(types, rows):
    frame = pd.DataFrame({name: pd.Series([r[name] for r in rows], dtype=object) for name in types})
    for name, kind in types.items():
        if kind == "TIMESTAMP":
            frame[name] = pd.to_datetime([DAY + r[name] for r in rows]).astype("datetime64[ms]")
        elif kind == "INT":
            frame[name] = frame[name].astype("int32")
        elif kind == "LONG":
            frame[name] = frame[name].astype("int64")
    return m.Table.from_pandas(frame, types=types)


def snapshot(time, offers=(), bids=(), last=None, total_offer=None, total_bid=None, up=None, down=None,
             symbol="BTC"):
    return {"symbol": symbol, "symbolSource": "X", "timestamp": time, "lastPrice": dec(last), "upLimitPrice": dec(up),
            "downLimitPrice": dec(down),
            "totalBidQty": dec(sum(q for _, q in bids) if total_bid is None else total_bid),
            "totalOfferQty": dec(sum(q for _, q in offers) if total_offer is None else total_offer),
            "bidPrice": [dec(p) for p, _ in bids], "bidQty": [dec(q) for _, q in bids],
            "offerPrice": [dec(p) for p, _ in offers], "offerQty": [dec(q) for _, q in offers],
            "highPrice": None, "lowPrice": None}


def bar(time, open_=100, low=99, high=101, close=100, volume=1000, up=None, down=None, symbol="BTC"):
    return {"symbol": symbol, "symbolSource": "X", "tradeTime": time, "open": dec(open_), "low": dec(low),
            "high": dec(high), "close": dec(close), "volume": dec(volume), "amount": None, "upLimitPrice": dec(up),
            "downLimitPrice": dec(down)}


def order(time, kind, price, qty, direction=1, tif=0, order_id=0, symbol="BTC"):
    return {"symbol": symbol, "symbolSource": "X", "timestamp": time, "orderType": kind, "price": dec(price),
            "orderQty": dec(qty), "direction": direction, "orderId": order_id, "timeInForce": tif}


def CryptoSim(data_type=13, config=None, detail_scale=8, details=None):
    quote_types = SNAPSHOT_TYPES if data_type == 13 else BAR_TYPES
    return DepthSim(table, "XCRY", data_type, quote_types, ORDER_TYPES, details or detail_types(detail_scale), config)


sims = simulator_fixture(CryptoSim)


BOOK = [(100, 5), (102, 5)]


@pytest.mark.parametrize("last,tif,expected,rest", [
    (99, 0, [(4,), (0, D(5), D(100))], [(D(101), D(3))]),
    (105, 0, [(4,), (0, D(5), D(101))], [(D(101), D(3))]),
    (99, 2, [(4,), (0, D(5), D(100)), (2, D(3))], []),
])
def test_a_buy_walks_the_offers_at_the_median_price(sims, last, tif, expected, rest):
    sim = sims()
    sim.quotes(snapshot("10:00", offers=BOOK, last=last))
    sim.orders(order("10:00", 5, 101, 8, tif=tif))
    assert sim.rows() == expected
    opened = sim.open_orders()
    assert list(zip(opened.price, opened.openQty)) == rest


def test_fill_or_kill_leaves_the_book(sims):
    sim = sims()
    sim.quotes(snapshot("10:00", offers=[(100, 6), (102, 5)], last=99))
    sim.orders(order("10:00", 5, 101, 10, tif=1))
    assert sim.rows() == [(4,), (2, D(10))]
    sim.orders(order("10:00", 5, 101, 6, tif=1))
    assert sim.rows(2) == [(4,), (1, D(6), D(100))]


def test_decimals_are_exact(sims):
    sim = sims()
    sim.quotes(snapshot("10:00", offers=[("100.00000001", 1)]))
    sim.orders(order("10:00", 5, "100.00000001", "0.12345678"))
    frame = sim.frame()
    assert sim.rows() == [(4,), (1, D("0.12345678"), D("100.00000001"))]
    assert frame.orderPrice.iloc[1] == D("100.00000001")
    assert list(sim.open_orders().openQty) == []


def test_a_null_quote_up_limit_is_no_limit(sims):
    sim = sims()
    sim.quotes(snapshot("10:00", offers=[(102, 5)], up=None))
    sim.orders(order("10:00", 5, 101, 1))
    assert sim.rows() == [(4,)]
    assert len(sim.open_orders()) == 1


@pytest.mark.parametrize("qty,expected", [
    (7, [(4,), (0, D(5), D(100)), (1, D(2), D(102))]),
    (12, [(4,), (0, D(5), D(100)), (0, D(5), D(102)), (2, D(2))]),
])
def test_market_buys_without_any_bound_never_rest(sims, qty, expected):
    sim = sims()
    sim.quotes(snapshot("10:00", offers=BOOK))
    sim.orders(order("10:00", 0, None, qty))
    assert sim.rows() == expected
    assert len(sim.open_orders()) == 0


@pytest.mark.parametrize("last", [0, None])
def test_a_later_snapshot_without_a_real_last_price_fills_no_resting_buy(sims, last):
    sim = sims()
    sim.quotes(snapshot("10:00", offers=[(102, 5)], last=101))
    sim.orders(order("10:00", 5, 101, 5))
    sim.quotes(snapshot("10:01", offers=[(102, 5)], last=last, total_offer=10))
    assert sim.rows() == [(4,)]
    sim.quotes(snapshot("10:02", offers=[(102, 5)], last=100, total_offer=10))
    assert sim.rows(1) == [(1, D(5), D(100))]


def test_the_volume_ratio_is_a_whole_percentage(sims):
    sim = sims(config={"matchingRatio": 0.5})
    sim.quotes(snapshot("10:00", offers=[(102, 5)], last=103))
    sim.orders(order("10:00", 5, "100", "0.0000001"), order("10:00", 5, "100", "0.0000001"))
    sim.quotes(snapshot("10:01", offers=[(102, 5)], last=100, total_offer="0.00000007"))
    assert sim.rows(2) == [(0, D("0.00000003"), D(100)), (0, D("0.00000002"), D(100))]


@pytest.mark.parametrize("levels,error", [
    ((1024, 1024), None),
    ((1025, 1025), "the number of bidPrice, offerPrice, bidQty, offerQty must be less than 1024"),
    ((3, 2), "the number of bidPrice and bidQty must be equal. "),
])
def test_snapshot_intake_checks_the_levels(sims, levels, error):
    sim = sims()
    good = snapshot("10:00", offers=[(100, 1)], last=100, symbol="ETH")
    row = snapshot("10:01", bids=[(90 - i * 0.01, 1) for i in range(levels[0])], offers=[(100, 1)])
    row["bidQty"] = row["bidQty"][:levels[1]]
    if error is None:
        sim.quotes(good, row)
    else:
        with pytest.raises(RuntimeError, match=error.replace(".", r"\.")):
            sim.quotes(good, row)
    # The row before the refused one was applied.
    assert sorted(sim.engine.symbol_list) == (["BTC", "ETH"] if error is None else ["ETH"])


def test_offer_counts_must_agree(sims):
    sim = sims()
    row = snapshot("10:00", offers=[(100, 1), (101, 1)])
    row["offerQty"] = row["offerQty"][:1]
    with pytest.raises(RuntimeError, match="^the number of offerPrice and offerQty must be equal. $"):
        sim.quotes(row)


def limit_table(rows, types=None):
    types = types or {"symbol": "STRING", "up": DEC, "down": DEC}
    frame = pd.DataFrame({name: pd.Series([dec(r[i]) if i else r[i] for r in rows], dtype=object)
                          for i, name in enumerate(types)})
    return m.Table.from_pandas(frame, types=types)


@pytest.mark.parametrize("types,extra,message", [
    ({"symbol": "STRING", "up": DEC, "down": DEC, "x": DEC}, True, "the columns of data must be equal to 3"),
    ({"symbol": "STRING", "up": "DOUBLE", "down": DEC}, False, "the upLimitPrice column must be a decimal128 vector"),
    ({"symbol": "STRING", "up": "DECIMAL128(6)", "down": DEC}, False,
     "the scale of upLimitPrice must be equal to the config scale"),
])
def test_decimal_limit_tables_are_checked(sims, types, extra, message):
    sim = sims()
    row = ("A", 10, 5, 1) if extra else ("A", 10, 5)
    if types["up"] == "DOUBLE":
        frame = pd.DataFrame({"symbol": ["A"], "up": [10.0], "down": pd.Series([D(5)], dtype=object)})
        data = m.Table.from_pandas(frame, types=types)
    else:
        data = limit_table([row], types)
    with pytest.raises(RuntimeError, match="^" + message + "$"):
        sim.engine.set_limit_price(data)


RANGE = r"^price must lie in \[0, 10000000000\], but it is "


def orders_against_limits(sim, data_type):
    """On A and B a buy above 10, one below 5 and one between, then the market again: the whole
    state a limit table can change (results, resting orders, order ids, handlers)."""
    quote = (lambda time, s: snapshot(time, offers=[(200, 1)], symbol=s)) if data_type == 13 else \
        (lambda time, s: bar(time, symbol=s))
    sim.quotes(*[quote("10:00", s) for s in "AB"])
    ids = sim.orders(*[order("10:00:30", 5, price, 1, symbol=s) for s in "AB" for price in (11, 4, 7)])
    sim.quotes(*[quote("10:01", s) for s in "AB"])
    frame = sim.frame()[["orderId", "symbol", "orderStatus", "tradeQty", "rejectReason"]]
    opened = sim.open_orders()
    return (ids, frame.to_dict("records"), list(zip(opened.orderId, opened.symbol)),
            sorted(sim.engine.symbol_list.to_list()))


@pytest.mark.parametrize("data_type", [13, 14, 15])
@pytest.mark.parametrize("bad,message", [
    (("C", 3, 4), "^upLimitPrice must be not less than downLimitPrice$"),
    (("C", -1, 0), RANGE + r"-1\.$"),
    (("C", 10, -1), RANGE + r"-1\.$"),
    # Past the bound by less than a double tells apart: its own digits, not the bound's "1e+10".
    (("C", "10000000000.00000001", 5), RANGE + r"10000000000\.00000001\.$"),
    (("C", "20000000000", 5), RANGE + r"2e\+10\.$"),
    # A null is no price, where 0 asks for no limit.
    (("C", None, 5), RANGE + r"null\.$"),
    (("C", 10, None), RANGE + r"null\.$"),
])
def test_a_refused_decimal_limit_table_changes_no_limit(sims, data_type, bad, message):
    def run(limits):
        sim = sims(data_type)
        if limits is not None:
            with pytest.raises(RuntimeError, match=message):
                sim.engine.set_limit_price(limit_table(limits))
        return orders_against_limits(sim, data_type)

    refused = run([("A", 10, 5), bad, ("B", 9, 1)])
    assert refused == run(None)
    ids, rows, opened, symbols = refused
    assert -1 not in [row["orderStatus"] for row in rows]
    assert symbols == ["A", "B"]


@pytest.mark.parametrize("data_type", [13, 14, 15])
def test_a_decimal_limit_table_that_passes_sets_every_row(sims, data_type):
    sim = sims(data_type)
    # B's up-limit of 0 is no up-limit; a later row for a symbol overwrites an earlier one.
    assert sim.engine.set_limit_price(limit_table([("A", 1, 0), ("B", 0, 5), ("A", 10, 5), ("C", 10, 5)]))
    ids, rows, opened, symbols = orders_against_limits(sim, data_type)
    rejected = [(row["symbol"], row["orderId"]) for row in rows if row["orderStatus"] == -1]
    assert rejected == [("A", ids[0]), ("A", ids[1]), ("B", ids[4])]
    assert {row["rejectReason"] for row in rows if row["orderStatus"] == -1} == \
        {"The user order price cannot be greater than upLimitPrice or less than downLimitPrice."}
    assert symbols == ["A", "B", "C"]


@pytest.mark.parametrize("config,detail_scale,message", [
    ({"matchingMode": 2.0}, 8, "matchMode 2 is not supported for crypto snapshot"),
    ({}, 6, "the scale of orderDetailsOutput must be equal to the config scale 8"),
])
def test_the_factory_refuses(config, detail_scale, message):
    with pytest.raises(Exception, match=message):
        CryptoSim(13, config=config, detail_scale=detail_scale)


@pytest.mark.parametrize("latency", [0.0, -1.0])
def test_minute_bars_fill_a_share_of_the_volume(sims, latency):
    sim = sims(14, config={"orderBookMatchingRatio": 0.5, "latency": latency})
    sim.quotes(bar("10:00"))
    sim.orders(order("10:00:30", 5, 100, 600))
    assert sim.rows() == []
    sim.quotes(bar("10:01", low=99, volume=1000))
    assert sim.rows() == [(4,), (0, D(500), D(100))]
    assert sim.frame().tradeTime.iloc[1] == pd.Timestamp(DAY + "10:01")
    sim.quotes(bar("10:02", low=99, volume=None))
    assert sim.rows(2) == []
    assert list(sim.open_orders().openQty) == [D(100)]


def test_a_waiting_minute_order_of_no_quantity_is_refused(sims):
    sim = sims(14)
    sim.quotes(bar("10:00"))
    sim.orders(order("10:00:30", 5, 100, 0))
    sim.quotes(bar("10:01"))
    assert sim.rows() == [(4,), (-1,)]
    assert sim.frame().rejectReason.iloc[1] == "The order qty does not match the requirements."


def test_day_bars_cancel_the_rest(sims):
    sim = sims(15, config={"matchingMode": 2.0, "orderBookMatchingRatio": 0.5})
    sim.orders(order("09:00", 5, 10, "700.5"))
    sim.quotes(bar("23:59", open_=9, low=9, high=11, close=11, volume=1000))
    assert sim.rows() == [(4,), (0, D(500), D(10)), (2, D("200.5"))]


@pytest.mark.parametrize("data_type,config", [(13, {}), (14, {"latency": -1.0}), (15, {})])
def test_the_factory_builds_the_crypto_engines(sims, data_type, config):
    sim = sims(data_type, config=config)
    assert list(sim.engine.symbol_list) == []
    assert sim.name in {name for name, _, _ in m.MatchingEngineSimulator.list()}


def test_the_factory_refuses_latency_on_bars():
    with pytest.raises(Exception, match="latency only support tick, snapshot, x_bond, future snapshot"):
        CryptoSim(14, config={"latency": 100.0})


def test_snapshot_rows_are_also_composite_records(sims):
    sim = sims()
    composite = m.Table.from_pandas(pd.DataFrame({"kind": pd.Series([], dtype="int32"),
                                                  "record": pd.Series([], dtype=object)}),
                                    types={"kind": "INT", "record": "BLOB"})
    name = next(_names)
    engine = m.createMatchingEngineSimulator(
        name, "XCRY", {"dataType": 13.0, "latency": 0.0, "outputRejectDetails": 1.0, "outputOrderTradeFlag": 1.0},
        table(SNAPSHOT_TYPES, []), {n: n for n in SNAPSHOT_TYPES}, table(ORDER_TYPES, []),
        {n: n for n in ORDER_TYPES}, sim.details, composite)
    try:
        engine.insert_market(table(SNAPSHOT_TYPES, [snapshot("10:00", offers=BOOK)]))
        engine.insert_order(table(ORDER_TYPES, [order("10:00", 5, 101, 8), order("10:00", 5, 99, 0)]))
        records = composite.to_pandas()
        assert list(records.kind) == [1] * len(sim.frame()) == [1, 1, 1, 1]
        assert all(len(r) > 0 for r in records.record)
    finally:
        engine.drop()


@pytest.mark.parametrize("data_type,expected", [(13, [D(5), D(7), D(3), 1]), (14, [None, None, None, None])])
def test_queue_positions_are_exact_on_snapshots_and_null_on_bars(sims, data_type, expected):
    queue = {"better": DEC, "worse": DEC, "at": DEC, "prior": DEC, "levels": "INT"}
    types = dict(list(detail_types().items())[:-1] + list(queue.items()) + [("fillType", "INT")])
    sim = sims(data_type, config={"outputQueuePosition": 1.0}, details=types)
    if data_type == 13:
        sim.quotes(snapshot("10:00", bids=[(101, 5), (100, 3), (99, 7)], offers=[(102, 4)]))
        sim.orders(order("10:00", 5, 100, 2))
    else:
        sim.quotes(bar("10:00"))
        sim.orders(order("10:00", 0, None, 2))
    row = sim.frame().iloc[0]
    got = [None if pd.isna(row[c]) else row[c] for c in ("better", "worse", "at", "levels")]
    assert got == expected
    assert pd.isna(row.prior)


@pytest.mark.parametrize("price,qty,expected", [
    (101, None, [(4,), (-1,)]),                    # a null quantity is refused
    (None, 1, None),                               # a limit without a price is refused like one below 0
    (101, -1, [(4,), (-1,)]),
])
def test_order_intake_of_null_cells(sims, price, qty, expected):
    sim = sims()
    sim.quotes(snapshot("10:00", offers=[(102, 5)], down=90))
    if expected is None:
        with pytest.raises(RuntimeError, match=r"^row 0 of the user orders: price must lie in \[0, 10000000000\], "
                                               r"but it is null\.$"):
            sim.orders(order("10:00", 5, price, qty))
        assert sim.rows() == []
        return
    assert sim.orders(order("10:00", 5, price, qty), order("10:00", 6, None, 0, order_id=1)) == [1, 1]
    assert sim.rows()[:len(expected)] == expected


@pytest.mark.parametrize("data_type", [13, 14])
def test_rows_before_a_refused_order_row_stay_applied(sims, data_type):
    sim = sims(data_type)
    sim.quotes(snapshot("10:00", offers=[(101, 5)]) if data_type == 13 else bar("10:00"))
    with pytest.raises(RuntimeError, match=r"^row 1 of the user orders: price must lie in \[0, 10000000000\], "
                                           r"but it is -1\.$"):
        sim.orders(order("10:00", 5, 99, 1), order("10:00", 5, -1, 1))
    opened = sim.open_orders()
    assert list(zip(opened.orderId, opened.price, opened.openQty)) == [(1, D(99), D(1))]
    assert sim.orders(order("10:00", 5, 99, 1)) == [3]


@pytest.mark.parametrize("bids_after,expected", [
    # Unlike futures, an emptied bid side is no consumed level.
    ([], []),
    ([(99, 2)], [(1, D(3), D(100))]),
])
def test_the_consumed_best_level_needs_a_level_in_both_snapshots(sims, bids_after, expected):
    sim = sims()
    sim.quotes(snapshot("10:00", bids=[(100, 5)], offers=[(101, 5)], last="100.5"))
    sim.orders(order("10:00", 5, 100, 3))
    assert sim.rows() == [(4,)]
    sim.quotes(snapshot("10:01", bids=bids_after, offers=[(101, 5)], last="100.5"))
    assert sim.rows(1) == expected


INT_REFUSED, LONG_REFUSED = "must be type of int", "must be type of long or int"


# orderType, direction and timeInForce are read from INT columns only, orderId from INT or LONG
# ones; the row that reads such a column first refuses it. A row refused after its number was
# taken (timeInForce is read after the id) leaves the next order 2.
@pytest.mark.parametrize("data_type", [13, 14])
@pytest.mark.parametrize("column,kind,value,refusal,next_id", [
    ("orderType", "LONG", 5, "index 3 " + INT_REFUSED, 1),
    ("orderType", "LONG", 2**32 + 5, "index 3 " + INT_REFUSED, 1),
    ("orderType", "SHORT", 5, "index 3 " + INT_REFUSED, 1),
    ("direction", "LONG", 1, "index 6 " + INT_REFUSED, 1),
    ("direction", "CHAR", 1, "index 6 " + INT_REFUSED, 1),
    ("timeInForce", "LONG", 0, "index 8 " + INT_REFUSED, 2),
    ("timeInForce", "SHORT", 0, "index 8 " + INT_REFUSED, 2),
    # Not read for a new order without user order ids.
    ("orderId", "SHORT", 0, None, 2),
    ("orderId", "INT", 0, None, 2),
])
def test_32_bit_order_fields_are_read_from_int_columns_only(sims, data_type, column, kind, value, refusal, next_id):
    sim = sims(data_type)
    sim.order_types = dict(ORDER_TYPES, **{column: kind})
    sim.quotes(snapshot("10:00", offers=[(101, 5)]) if data_type == 13 else bar("10:00"))
    if column == "timeInForce" and data_type != 13:
        refusal, next_id = None, 2  # bars leave the column unread
    row = dict(order("10:00", 5, 90, 1), **{column: value})
    if refusal is None:
        assert sim.orders(row) == [1]
    else:
        with pytest.raises(RuntimeError, match=f"^the data for {refusal}$"):
            sim.orders(row)
        assert len(sim.open_orders()) == 0
    sim.order_types = ORDER_TYPES
    assert sim.orders(order("10:00", 5, 90, 1)) == [next_id]


@pytest.mark.parametrize("data_type", [13, 14])
def test_a_short_order_id_column_is_refused_by_the_first_cancel_that_reads_it(sims, data_type):
    sim = sims(data_type)
    sim.order_types = dict(ORDER_TYPES, orderId="SHORT")
    sim.quotes(snapshot("10:00", offers=[(101, 5)]) if data_type == 13 else bar("10:00"))
    with pytest.raises(RuntimeError, match=f"^the data for index 7 {LONG_REFUSED}$"):
        sim.orders(order("10:00", 5, 90, 1), order("10:00", 6, None, 0, order_id=1))
    # The row before the cancel stays applied.
    assert list(sim.open_orders().orderId) == [1]


@pytest.mark.parametrize("data_type", [14, 15])
@pytest.mark.parametrize("kind,value", [("LONG", 2**32 + 1), ("STRING", "GTC"), ("INT", 1)])
def test_bar_engines_leave_time_in_force_unread(sims, data_type, kind, value):
    results = []
    for types, tif in ((dict(ORDER_TYPES, timeInForce=kind), value), (ORDER_TYPES, 0)):
        sim = sims(data_type)
        sim.order_types = types
        sim.quotes(bar("10:00"))
        assert sim.orders(order("10:00", 5, 100, 2000, tif=tif)) == [1]
        results.append(sim.rows())
    # The same rows as with a time in force of 0.
    assert results[0] == results[1]
