"""Stock orders matched against level-2 snapshots (data type 1) from Python."""
import itertools

import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m
from simulator_helpers import (DAY, dict_table, rows_table, simulator_fixture, StockSim, STOCK_DETAIL_TYPES, stock_order,
                               STOCK_ORDER_TYPES)

SNAP_TYPES = {"symbol": "STRING", "symbolSource": "STRING", "timestamp": "TIMESTAMP", "lastPrice": "DOUBLE",
              "upLimitPrice": "DOUBLE", "downLimitPrice": "DOUBLE", "totalBidQty": "LONG", "totalOfferQty": "LONG",
              "bidPrice": "DOUBLE[]", "bidQty": "LONG[]", "offerPrice": "DOUBLE[]", "offerQty": "LONG[]"}
TRADE_TYPES = {"tradePrice": "DOUBLE[]", "tradeQty": "LONG[]"}
ORDER_TYPES = STOCK_ORDER_TYPES
DETAIL_TYPES = STOCK_DETAIL_TYPES
_names = (f"sim_snap_{i}" for i in itertools.count())


def stamp(t):
    return pd.Timestamp(DAY + t)


table = dict_table


def snap(symbol, time, bids=(), offers=(), last=0.0, total_bid=0, total_offer=0, trades=None, up=None, down=None):
    """One snapshot row; bids and offers as [(price, qty), ...]."""
    row = {"symbol": symbol, "symbolSource": "X", "timestamp": time, "lastPrice": last,
           "upLimitPrice": np.nan if up is None else up, "downLimitPrice": np.nan if down is None else down,
           "totalBidQty": total_bid, "totalOfferQty": total_offer,
           "bidPrice": [float(p) for p, _ in bids], "bidQty": [int(q) for _, q in bids],
           "offerPrice": [float(p) for p, _ in offers], "offerQty": [int(q) for _, q in offers]}
    if trades is not None:
        row["tradePrice"] = [float(p) for p, _ in trades]
        row["tradeQty"] = [int(q) for _, q in trades]
    return row


order = stock_order


class SnapshotSim(StockSim):
    """A snapshot engine with identity column maps and the optional detail columns asked for."""

    def __init__(self, exchange="XSHE", config=None, trades=False, user_ids=False, reasons=True, fill_type=False,
                 composite=None):
        self.quote_types = dict(SNAP_TYPES, **(TRADE_TYPES if trades else {}))
        details = dict(DETAIL_TYPES)
        cfg = {"dataType": 1.0, "latency": 0.0, "outputRejectDetails": 1.0 if reasons else 0.0}
        if user_ids:
            details["userOrderId"] = "LONG"
            cfg["withUserOrderId"] = 1.0
        if reasons:
            details["rejectReason"] = "STRING"
        if fill_type:
            details["fillType"] = "INT"
            cfg["outputOrderTradeFlag"] = 1.0
        cfg.update(config or {})
        self.details = table(details, {k: [] for k in details})
        self.name = next(_names)
        self.engine = m.createMatchingEngineSimulator(
            self.name, exchange, cfg, table(self.quote_types, {k: [] for k in self.quote_types}),
            {n: n for n in self.quote_types}, table(ORDER_TYPES, {k: [] for k in ORDER_TYPES}),
            {n: n for n in ORDER_TYPES}, self.details, *([composite] if composite is not None else []))

    def market(self, *rows):
        return self.engine.insert_market(rows_table(self.quote_types, rows))


sims = simulator_fixture(SnapshotSim)


OFFERS = [(10.00, 350), (10.05, 800), (10.10, 500)]


def test_a_buy_walks_the_offers_and_the_next_rests_until_a_later_snapshot(sims):
    sim = sims(fill_type=True)
    sim.market(snap("000001", "10:00:00.000", bids=[(9.99, 500)], offers=OFFERS))
    assert sim.orders(order("000001", "10:00:00.000", 5, 10.05, 1000)).to_list() == [1]
    assert sim.rows() == [(4, 0, 0.0), (0, 300, 10.0), (1, 700, 10.05)]
    assert set(sim.frame().tradeTime) == {stamp("10:00:00.000")}
    # 50 shares are left at 10.00: a lot of 100 rounds them to nothing, so the buy rests.
    sim.orders(order("000001", "10:00:00.000", 5, 10.00, 100))
    assert sim.rows()[3:] == [(4, 0, 0.0)]
    assert list(sim.engine.get_open_orders().to_pandas().orderId) == [2]
    sim.market(snap("000001", "10:00:03.000", offers=[(9.99, 1000)]))
    last = sim.frame().iloc[-1]
    assert sim.rows()[4:] == [(1, 100, 10.0)]
    assert (last.tradeTime, last.fillType) == (stamp("10:00:03.000"), 1)
    # reset(True) cancels what rests; numbering starts again.
    sim.orders(order("000001", "10:00:03.000", 5, 9.00, 200))
    sim.engine.reset(True)
    assert sim.rows()[-1] == (2, 200, 0.0)
    assert sim.orders(order("000001", "10:00:05.000", 5, 9.00, 100)).to_list() == [1]


def test_latency_matches_an_order_on_the_snapshot_in_force_when_it_became_due(sims):
    sim = sims(config={"latency": 100.0})
    sim.market(snap("000001", "09:59:59.000", offers=[(10.00, 1000)]))
    sim.orders(order("000001", "10:00:00.000", 5, 10.00, 300))
    sim.market(snap("000001", "10:00:00.050", offers=[(10.00, 1000)]))
    assert sim.rows() == []
    sim.market(snap("000001", "10:00:03.000", offers=[(10.05, 1000)]))
    assert sim.rows() == [(4, 0, 0.0), (1, 300, 10.0)]
    assert set(sim.frame().tradeTime) == {stamp("10:00:03.000")}


@pytest.mark.parametrize("exchange,kind,direction,qty,bids,offers,price,expected,resting", [
    # XSHE fill or kill: all or nothing, the accepted row first.
    ("XSHE", 4, 1, 1000, [], [(10.00, 600), (10.01, 300)], 0.0, [(4, 0, 0.0), (2, 1000, 0.0)], []),
    ("XSHE", 4, 1, 1000, [], [(10.00, 600), (10.01, 500)], 0.0, [(4, 0, 0.0), (0, 600, 10.0), (1, 400, 10.01)], []),
    # XSHE best of its own side with that side empty: cancelled whole.
    ("XSHE", 2, 1, 1000, [], [(10.00, 600)], 0.0, [(4, 0, 0.0), (2, 1000, 0.0)], []),
    # XSHG own-side best bounded by the order's price: a limit buy at 10.00.
    ("XSHG", 9, 1, 500, [(10.05, 100)], [(10.10, 100)], 10.00, [(4, 0, 0.0)], [(10.0, 500)]),
    # XSHG five levels then the rest as a limit order at the last price filled.
    ("XSHG", 1, 2, 500, [(9.98, 300)], [(10.10, 100)], 0.0, [(4, 0, 0.0), (0, 300, 9.98)], [(9.98, 200)]),
    # XSHE market over all levels; the rest is cancelled.
    ("XSHE", 1, 1, 1000, [], [(10.00, 300), (10.50, 300)], 0.0, [(4, 0, 0.0), (0, 300, 10.0), (0, 300, 10.5),
                                                                (2, 400, 0.0)], []),
    # XSHG five-level market order bounded by its price (type 7) stops at the first level beyond it.
    ("XSHG", 7, 1, 600, [], [(10.00, 300), (10.50, 300)], 10.20, [(4, 0, 0.0), (0, 300, 10.0), (2, 300, 0.0)], []),
])
def test_order_types_of_the_two_exchanges(sims, exchange, kind, direction, qty, bids, offers, price, expected,
                                          resting):
    sim = sims(exchange)
    sim.market(snap("600001" if exchange == "XSHG" else "000001", "10:00:00.000", bids=bids, offers=offers))
    sim.orders(order("600001" if exchange == "XSHG" else "000001", "10:00:00.000", kind, price, qty, direction))
    assert sim.rows() == expected
    open_orders = sim.engine.get_open_orders().to_pandas()
    assert [(float(p), int(q)) for p, q in zip(open_orders.iloc[:, 3], open_orders.iloc[:, 5])] == resting


def test_mode_one_shares_the_interval_total_between_resting_orders(sims):
    sim = sims(config={"matchingRatio": 0.5})
    sim.market(snap("000001", "10:00:00.000", bids=[(10.00, 600)], offers=[(10.01, 500)], last=10.0))
    sim.orders(order("000001", "10:00:00.000", 5, 10.00, 300), order("000001", "10:00:00.000", 5, 10.00, 300))
    assert sim.rows() == [(4, 0, 0.0), (4, 0, 0.0)]
    sim.market(snap("000001", "10:00:03.000", bids=[(10.00, 200)], offers=[(10.01, 500)], last=10.0,
                    total_offer=1000))
    # (1000 - 600 ahead) x 0.5 = 200 for the first, what is left of the total for the second.
    assert sim.rows()[2:] == [(0, 200, 10.0), (0, 100, 10.0)]


@pytest.mark.parametrize("before,between,filled", [
    # Snapshots without resting orders: the queue ahead is the last one's before the order.
    ([900, 600], [], 200),
    # The order rests across a snapshot that fills nothing: the queue ahead is that snapshot's.
    ([900], [400], 300),
    ([900, 100], [700, 400], 300),
])
def test_mode_one_counts_the_queue_of_the_snapshot_just_before(sims, before, between, filled):
    sim = sims(config={"matchingRatio": 0.5})
    clock = iter(f"10:00:{s:02d}.000" for s in range(0, 60, 3))
    for qty in before:
        sim.market(snap("000001", next(clock), bids=[(10.00, qty)], offers=[(10.01, 500)], last=10.01))
    sim.orders(order("000001", "10:00:00.000", 5, 10.00, 1000))
    for qty in between:
        sim.market(snap("000001", next(clock), bids=[(10.00, qty)], offers=[(10.01, 500)], last=10.01))
    sim.market(snap("000001", next(clock), bids=[(10.00, 200)], offers=[(10.01, 500)], last=10.0, total_offer=1000))
    assert sim.rows() == [(4, 0, 0.0), (0, filled, 10.0)]


def test_mode_two_fills_after_the_queue_ahead_has_traded(sims):
    sim = sims(config={"matchingMode": 2.0}, trades=True)
    sim.market(snap("000001", "10:00:00.000", bids=[(10.00, 500)], offers=[(10.01, 500)], trades=[]))
    sim.orders(order("000001", "10:00:00.000", 5, 10.00, 300))
    sim.market(snap("000001", "10:00:03.000", bids=[(10.00, 100)], offers=[(10.01, 500)],
                    trades=[(10.00, 300), (10.00, 400)]))
    assert sim.rows() == [(4, 0, 0.0), (0, 200, 10.0)]


def test_after_the_close_resting_orders_fill_at_the_close_price_only_when_better(sims):
    sim = sims()
    sim.market(snap("000001", "14:50:00.000", bids=[(9.98, 1000)], offers=[(10.20, 1000)]))
    sim.orders(order("000001", "14:50:00.000", 5, 9.99, 100, 2), order("000001", "14:50:00.000", 5, 10.00, 100, 2))
    sim.market(snap("000001", "15:00:03.000", bids=[(10.00, 1000)], offers=[(10.20, 1000)], last=10.0))
    assert sim.rows() == [(4, 0, 0.0), (4, 0, 0.0), (1, 100, 10.0)]
    assert list(sim.engine.get_open_orders().to_pandas().orderId) == [2]


def test_mutual_trigger_confirms_on_another_symbol_and_matches_on_its_own(sims):
    sim = sims(config={"latency": 100.0, "mutualTrigger": 1.0})
    sim.market(snap("000001", "10:00:00.000", offers=[(10.00, 1000)]))
    sim.orders(order("000001", "10:00:30.000", 5, 10.00, 300))
    assert sim.rows() == []
    sim.market(snap("000002", "10:01:00.000", offers=[(20.00, 1000)]))
    assert sim.rows() == [(4, 0, 0.0)]
    assert sim.frame().tradeTime.iloc[0] == stamp("10:01:00.000")
    sim.market(snap("000001", "10:02:00.000", offers=[(10.50, 1000)]))
    assert sim.rows()[1:] == [(1, 300, 10.0)]
    assert sim.frame().tradeTime.iloc[1] == stamp("10:02:00.000")


@pytest.mark.parametrize("exchange,kind", [("XSHE", 7), ("XSHE", 11), ("XSHG", 4), ("XSHE", -1)])
@pytest.mark.parametrize("before_first_snapshot", [True, False])
def test_unsupported_order_types_are_refused_at_intake(sims, exchange, kind, before_first_snapshot):
    sim = sims(exchange)
    symbol = "600001" if exchange == "XSHG" else "000001"
    book = snap(symbol, "10:00:00.000", offers=[(10.00, 1000)])
    if not before_first_snapshot:
        sim.market(book)
    sim.orders(order(symbol, "10:00:00.000", kind, 10.00, 500))
    assert sim.rows() == [(4, 0, 0.0), (-1, 0, 0.0)]
    assert sim.frame().rejectReason.iloc[-1] == f"appendMsg:: UserOrder wrong order Type {kind}"
    if before_first_snapshot:
        sim.market(book)
    sim.market(snap(symbol, "10:00:03.000", offers=[(10.00, 1000)]))
    sim.orders(order(symbol, "10:00:03.000", 5, 10.00, 500))
    assert sim.rows()[2:] == [(4, 0, 0.0), (1, 500, 10.0)]


def test_each_row_of_an_order_table_is_a_fresh_order(sims):
    sim = sims(user_ids=True)
    sim.market(snap("000001", "10:00:05.000", offers=[(10.50, 1000)]))
    ids = sim.orders(order("000001", "10:00:01.000", 5, 10.00, 100, order_id=777),
                     order("000001", "10:00:01.000", 5, 10.00, 100, order_id=778),
                     order("000001", "10:00:02.000", 6, 0.0, 0, order_id=424242))
    assert ids.to_list() == [1, 2, 424242]
    df = sim.frame()
    assert list(zip(df.orderStatus, df.userOrderId)) == [(4, 777), (4, 778), (-2, 0)]
    assert df.rejectReason.iloc[-1] == "The order to be canceled does not exist or has been fully traded."


@pytest.mark.parametrize("side,message", [
    ("bid", "the size of bid price and bid qty must be equal"),
    ("offer", "the size of offer price and offer qty must be equal"),
])
def test_levels_of_unequal_lengths_refuse_the_row_after_applying_the_rows_before(sims, side, message):
    sim = sims()
    good = snap("000001", "10:00:00.000", offers=[(10.00, 1000)])
    bad = snap("000002", "10:00:00.000", offers=[(10.00, 1000)], bids=[(9.99, 100)])
    bad[f"{side}Qty"] = bad[f"{side}Qty"] + [5]
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        sim.market(good, bad)
    assert sim.engine.symbol_list.to_list() == ["000001"]


@pytest.mark.parametrize("prices,qtys,message", [
    (1_000_001, 1_000_001, r"^\[PLUGIN::MatchingEngineSimulator\]: trade price value size exceed limit size 1000000$"),
    (3, 1_000_001, r"^\[PLUGIN::MatchingEngineSimulator\]: trade qty value size exceed limit size 1000000$"),
    (3, 3, "^the size of bid price and bid qty must be equal$"),
])
def test_every_array_of_a_row_is_held_to_its_limit_before_lengths_are_compared(sims, prices, qtys, message):
    sim = sims(config={"matchingMode": 2.0}, trades=True)
    row = snap("000001", "10:00:00.000", bids=[(9.99, 100), (9.98, 100)], trades=[])
    row["bidQty"] = [100]
    row["tradePrice"] = [10.0] * prices
    row["tradeQty"] = [100] * qtys
    with pytest.raises(RuntimeError, match=message):
        sim.market(row)
    assert sim.engine.symbol_list.to_list() == []


def test_more_than_fifty_levels_are_refused(sims):
    sim = sims()
    row = snap("000001", "10:00:00.000", bids=[(9.0 - i * 0.01, 100) for i in range(51)])
    with pytest.raises(RuntimeError, match=r"bid price value size exceed limit size 50$"):
        sim.market(row)


def test_intake_edge_cases(sims):
    sim = sims()
    sim.market()
    assert sim.engine.symbol_list.to_list() == []
    # A null first bid ends the side: a sell at market finds no bid.
    row = snap("000001", "10:00:00.000", bids=[(10.0, 100)], offers=[(10.1, 100)])
    row["bidPrice"] = [np.nan, 9.9]
    row["bidQty"] = [100, 100]
    sim.market(row)
    sim.orders(order("000001", "10:00:00.000", 0, 0.0, 100, 2))
    assert sim.rows() == [(4, 0, 0.0), (2, 100, 0.0)]
    unknown = sim.engine.get_open_orders("unknown").to_pandas()
    assert len(unknown) == 0 and len(unknown.columns) == 8
    assert sim.engine.symbol_list.to_list() == ["000001"]


def test_limit_prices_are_checked_before_they_are_stored(sims):
    sim = sims()
    sim.market(snap("000001", "10:00:00.000", offers=[(10.00, 1000)]))
    with pytest.raises(Exception, match="upLimitPrice must be not less than downLimitPrice"):
        sim.engine.set_limit_price(pd.DataFrame({"symbol": ["000001"], "up": [10.0], "down": [11.0]}))
    sim.orders(order("000001", "10:00:00.000", 5, 10.00, 100))
    assert sim.rows() == [(4, 0, 0.0), (1, 100, 10.0)]


def test_snapshot_engines_refuse_get_snapshot(sims):
    for exchange in ("XSHE", "XSHG"):
        sim = sims(exchange)
        with pytest.raises(RuntimeError, match="^getSnapshot is only be supported in tick matching. $"):
            sim.engine.get_snapshot()


def test_orders_still_waiting_at_the_close_each_get_a_final_row(sims):
    sim = sims(config={"latency": 100.0})
    sim.market(snap("000001", "14:56:00.000", offers=[(10.00, 1000)]))
    sim.orders(order("000001", "14:59:59.950", 0, 0.0, 100), order("000001", "14:59:59.950", 5, 9.00, 100))
    sim.market(snap("000001", "15:00:03.000", offers=[(10.00, 1000)], last=10.0))
    assert sim.rows() == [(4, 0, 0.0), (-1, 0, 0.0), (4, 0, 0.0), (-1, 0, 0.0)]
    assert set(sim.frame().rejectReason) - {""} == {"User orders must be placed during trading hours."}
    assert len(sim.engine.get_open_orders().to_pandas()) == 0


def test_a_float_price_column_is_read_and_its_null_is_no_price(sims):
    sim = sims()
    sim.market(snap("000001", "10:00:00.000", bids=[(9.99, 1000)], offers=[(10.00, 1000)]))
    types = dict(ORDER_TYPES, price="FLOAT")
    rows = [order("000001", "10:00:00.000", 5, 10.0, 100), order("000001", "10:00:00.000", 0, np.nan, 100, 2)]
    sim.engine.insert_order(table(types, {k: [r[k] for r in rows] for k in types}))
    assert sim.rows() == [(4, 0, 0.0), (1, 100, 10.0), (4, 0, 0.0), (1, 100, 9.99)]
    assert list(sim.frame().orderPrice) == [10.0, 10.0, 0.0, 0.0]


def test_composite_rows_carry_each_result_row(sims):
    composite = m.Table.from_pandas(pd.DataFrame({"kind": pd.Series([], dtype=np.int32),
                                                  "msg": pd.Series([], dtype=object)}),
                                    types={"kind": "INT", "msg": "BLOB"})
    sim = SnapshotSim(config={"compositeOutputOn": 1.0}, composite=composite)
    try:
        sim.market(snap("000001", "10:00:00.000", offers=[(10.00, 1000)]))
        sim.orders(order("000001", "10:00:00.000", 5, 10.00, 100))
        assert sim.rows() == [(4, 0, 0.0), (1, 100, 10.0)]
        assert list(composite.to_pandas().kind) == [1, 1]
    finally:
        sim.engine.drop()


def test_each_of_many_symbols_matches_against_its_own_book(sims):
    # Short and long codes, codes that differ in one character only, more symbols than a first table holds.
    names = [f"{i:06d}" for i in range(150)] + [f"{i:06d}.A_LONG_CODE_OF_A_BOARD_{i % 7}" for i in range(150)]
    sim = sims()
    rows = [snap(name, "10:00:00.000", offers=[(1.00 + 0.01 * i, 1000)]) for i, name in enumerate(names)]
    sim.market(*rows)
    # Rows of the second pass find the handlers the first pass made.
    sim.market(*[snap(name, "10:00:03.000", offers=[(2.00 + 0.01 * i, 1000)]) for i, name in enumerate(names)])
    sim.orders(*[order(name, "10:00:03.000", 5, 9.00, 100) for name in reversed(names)])
    frame = sim.frame()
    fills = frame[frame.orderStatus == 1]
    expected = {name: round(2.00 + 0.01 * i, 2) for i, name in enumerate(names)}
    assert len(fills) == len(names)
    assert {s: round(p, 2) for s, p in zip(fills.symbol, fills.tradePrice)} == expected
