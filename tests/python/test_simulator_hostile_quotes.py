"""Quotes and orders no market can carry, through every simulator family: refused with their row,
never filled below 0 or beyond an order's limit, and every order ends with a final row."""
import math
import re
import random
from decimal import Decimal as D

import numpy as np
import pytest

import _ziraduzuz as m
import test_simulator_bond as bond_t
import test_simulator_crypto as crypto_t
import test_simulator_futures as futures_t
import test_simulator_snapshot as snap_t
from simulator_helpers import simulator_fixture

REFUSED = "price must lie in [0, 10000000000], but it is "


def refusal(row, shown, source="market data"):
    return "^" + re.escape(f"row {row} of the {source}: {REFUSED}{shown}.") + "$"
FINAL = {1, 2, -1}


def build(kind, *args, **kwargs):
    return {"stock": snap_t.SnapshotSim, "futures": futures_t.FuturesSim, "crypto": crypto_t.CryptoSim,
            "bond": bond_t.Bond}[kind](*args, **kwargs)


sims = simulator_fixture(build)


@pytest.mark.parametrize("exchange", ["XSHE", "XSHG"])
@pytest.mark.parametrize("offer,shown", [(-9.99, "-9.99"), (1e18, "1e+18"), (-0.001, "-0.001")])
def test_a_stock_snapshot_with_an_impossible_offer_is_refused_with_its_row(sims, exchange, offer, shown):
    sim = sims("stock", exchange)
    symbol = "000001" if exchange == "XSHE" else "600001"
    good = snap_t.snap(symbol, "10:00:00.000", offers=[(10.00, 100)])
    bad = snap_t.snap(symbol, "10:00:03.000", offers=[(offer, 300), (9.95, 700)])
    with pytest.raises(RuntimeError, match=refusal(1, shown)):
        sim.market(good, bad)
    sim.orders(snap_t.order(symbol, "10:00:03.000", 5, 9.96, 1000))
    # The row before the refused one is in force: 10.00 is above the limit, so nothing fills.
    assert [r for r in sim.rows() if r[1] > 0] == []


def test_stock_bar_and_futures_rows_are_refused_the_same_way(sims):
    fut = sims("futures", "equity")
    with pytest.raises(RuntimeError, match=refusal(0, "-1.5")):
        fut.quotes(futures_t.snapshot("10:00", offers=[(-1.5, 3)]))
    bars = sims("futures", "equity", data_type=7)
    with pytest.raises(RuntimeError, match=refusal(1, "1e+18")):
        bars.quotes(futures_t.bar("10:00"), futures_t.bar("10:01", high=1e18))
    with pytest.raises(RuntimeError, match=refusal(0, "-3", "user orders")):
        fut.orders(futures_t.order("10:00", 5, -3.0, 1))


def test_a_crypto_level_below_zero_is_refused(sims):
    sim = sims("crypto")
    with pytest.raises(RuntimeError, match=refusal(0, "-2")):
        sim.quotes(crypto_t.snapshot("10:00", offers=[(-2, 1)]))


def test_a_bond_ask_at_an_impossible_price_is_refused(sims):
    b = sims("bond")
    with pytest.raises(RuntimeError, match=refusal(0, "1e+18")):
        b.quotes(bond_t.quote("10:00:00", asks=[(1e18, 10 * bond_t.M, 0)]))
    b.quotes(bond_t.quote("10:00:00", asks=[(100.0, 10 * bond_t.M, 0)]))
    b.orders(bond_t.order("10:00:00", 100.004, bond_t.M))
    assert [r for r in b.rows() if r[1] > 0] == [(1, bond_t.M, 100.0)]


def test_a_two_sided_bond_order_whose_ask_leg_is_refused_ends_with_its_bid_fill(sims):
    b = sims("bond")
    b.quotes(bond_t.quote("10:00:00", bids=[(99.0, 10 * bond_t.M, 0)], asks=[(100.0, 10 * bond_t.M, 0)]))
    assert b.orders(bond_t.order("10:00:00", 100.0, bond_t.M, direction=1, order_type=2, ask=(100.5, 0))) == [1]
    frame = b.frame()
    bid = frame[frame.direction == 1]
    assert list(zip(bid.orderStatus, bid.tradeQty)) == [(4, 0), (1, bond_t.M)]
    assert frame.orderStatus.iloc[-1] == -1 and len(b.open_orders()) == 0
    b.engine.reset(True)
    assert len(b.frame()) == len(frame)


# A limit without a price (NaN reaches the engine as the null price) would rest at 0 and sell to any
# later bid; a market order's price is not read and may be absent.
LIMIT_WITHOUT_PRICE = {
    "stock XSHE": (lambda sims: sims("stock", "XSHE"),
                   lambda s, t: s.market(snap_t.snap("000001", t + ".000", bids=[(9.94, 300)])),
                   lambda s, t, kind: s.orders(snap_t.order("000001", t + ".000", kind, np.nan, 300, 2)), 5, 0),
    "stock XSHG": (lambda sims: sims("stock", "XSHG"),
                   lambda s, t: s.market(snap_t.snap("600001", t + ".000", bids=[(9.94, 300)])),
                   lambda s, t, kind: s.orders(snap_t.order("600001", t + ".000", kind, np.nan, 300, 2)), 5, 0),
    "stock XSHG bound": (lambda sims: sims("stock", "XSHG"),
                         lambda s, t: s.market(snap_t.snap("600001", t + ".000", bids=[(9.94, 300)])),
                         lambda s, t, kind: s.orders(snap_t.order("600001", t + ".000", kind, np.nan, 300, 2)), 7, 0),
    "futures": (lambda sims: sims("futures", "equity"),
                lambda s, t: s.quotes(futures_t.snapshot(t, bids=[(99.4, 3)])),
                lambda s, t, kind: s.orders(futures_t.order(t, kind, np.nan, 3, 2)), 5, 0),
    "crypto": (lambda sims: sims("crypto"),
               lambda s, t: s.quotes(crypto_t.snapshot(t, bids=[(99.4, 3)])),
               lambda s, t, kind: s.orders(crypto_t.order(t, kind, None, 3, 2)), 5, 0),
    "bond limit": (lambda sims: sims("bond"),
                   lambda s, t: s.quotes(bond_t.quote(t, bids=[(99.4, 10 * bond_t.M, 0)])),
                   lambda s, t, kind: s.orders(bond_t.order(t, np.nan, bond_t.M, direction=2, order_type=kind)), 1,
                   3),
    "bond limit IOC": (lambda sims: sims("bond"),
                       lambda s, t: s.quotes(bond_t.quote(t, bids=[(99.4, 10 * bond_t.M, 0)])),
                       lambda s, t, kind: s.orders(bond_t.order(t, np.nan, bond_t.M, direction=2, order_type=kind)),
                       7, 3),
    "bond two-sided": (lambda sims: sims("bond"),
                       lambda s, t: s.quotes(bond_t.quote(t, bids=[(99.4, 10 * bond_t.M, 0)])),
                       lambda s, t, kind: s.orders(bond_t.order(t, 99.0, bond_t.M, direction=1, order_type=kind,
                                                                ask=(np.nan, bond_t.M))), 2, 3),
}


@pytest.mark.parametrize("family", sorted(LIMIT_WITHOUT_PRICE))
def test_a_limit_without_a_price_is_refused_and_never_trades(sims, family):
    make, quote, sell, limit, market = LIMIT_WITHOUT_PRICE[family]
    sim = make(sims)
    quote(sim, "10:00:00")
    with pytest.raises(RuntimeError, match=refusal(0, "null", "user orders")):
        sell(sim, "10:00:00", limit)
    quote(sim, "10:00:03")
    assert len(sim.frame()) == 0
    # A market order needs no price of its own.
    sell(sim, "10:00:06", market)
    quote(sim, "10:00:09")
    assert len(sim.frame()) > 0


# ---------------------------------------------------------------- random streams with hostile levels

HOSTILE_PRICES = [-9.99, 0.0, math.nan, 1e18, -1e18, math.inf]


def hostile_price(rng, price):
    return rng.choice(HOSTILE_PRICES) if rng.random() < 0.08 else price


def hostile_qty(rng, qty):
    return 2 ** 62 if rng.random() < 0.04 else qty


def levels(rng, mid, step, lot, buy):
    n = rng.randint(0, 5)
    sign = -1 if buy else 1
    return [(hostile_price(rng, round(mid + sign * step * (i + 1), 6)), hostile_qty(rng, lot * rng.randint(1, 20)))
            for i in range(n)]


class Family:
    """What a family's stream needs: a quote, a limit order, a cancel, and a fill's columns read back."""

    def __init__(self, sims, rng):
        self.sims, self.rng = sims, rng


class StockFamily(Family):
    mid, step, lot = 10.0, 0.01, 100

    def __init__(self, sims, rng, exchange):
        super().__init__(sims, rng)
        self.sim = sims("stock", exchange)
        self.symbol = "000001" if exchange == "XSHE" else "600001"

    def time(self, i):
        s = 36000 + 3 * i
        return f"{s // 3600:02d}:{s // 60 % 60:02d}:{s % 60:02d}.000"

    def quote(self, i):
        return self.sim.market(snap_t.snap(self.symbol, self.time(i), bids=levels(self.rng, self.mid, self.step,
                                                                                   self.lot, True),
                                           offers=levels(self.rng, self.mid, self.step, self.lot, False)))

    def limit(self, i, price, qty, buy):
        return list(self.sim.orders(snap_t.order(self.symbol, self.time(i), 5, price, qty, 1 if buy else 2)))

    def reset(self):
        self.sim.engine.reset(True)

    def frame(self):
        return self.sim.frame()


class FuturesFamily(StockFamily):
    mid, step, lot = 100.0, 0.2, 1

    def __init__(self, sims, rng, data_type):
        Family.__init__(self, sims, rng)
        self.sim = sims("futures", "equity", data_type=data_type)
        self.data_type = data_type

    def time(self, i):
        s = 36000 + 3 * i
        return f"{s // 3600:02d}:{s // 60 % 60:02d}:{s % 60:02d}"

    def quote(self, i):
        if self.data_type == 6:
            return self.sim.quotes(futures_t.snapshot(self.time(i), offers=levels(self.rng, self.mid, self.step,
                                                                                  self.lot, False),
                                                      bids=levels(self.rng, self.mid, self.step, self.lot, True)))
        p = [hostile_price(self.rng, self.mid + self.rng.uniform(-1, 1)) for _ in range(4)]
        return self.sim.quotes(futures_t.bar(self.time(i), open_=p[0], low=p[1], high=p[2], close=p[3],
                                             volume=hostile_qty(self.rng, self.rng.randint(0, 50))))

    def limit(self, i, price, qty, buy):
        return self.sim.orders(futures_t.order(self.time(i), 5, price, qty, 1 if buy else 2))


class CryptoFamily(FuturesFamily):
    mid, step, lot = 100.0, 0.5, 1

    def __init__(self, sims, rng):
        Family.__init__(self, sims, rng)
        self.sim = sims("crypto")

    def quote(self, i):
        clean = lambda side: [(None if isinstance(p, float) and not math.isfinite(p) else p, q) for p, q in side]
        return self.sim.quotes(crypto_t.snapshot(self.time(i),
                                                 offers=clean(levels(self.rng, self.mid, self.step, self.lot, False)),
                                                 bids=clean(levels(self.rng, self.mid, self.step, self.lot, True))))

    def limit(self, i, price, qty, buy):
        if isinstance(price, float) and not math.isfinite(price):
            price = None
        return self.sim.orders(crypto_t.order(self.time(i), 5, price, qty, 1 if buy else 2))

    def frame(self):
        frame = self.sim.frame()
        for c in ("orderPrice", "tradePrice", "tradeQty", "orderQty"):
            frame[c] = [float(v) if v is not None else math.nan for v in frame[c]]
        return frame


class BondFamily(StockFamily):
    mid, step, lot = 100.0, 0.01, bond_t.M

    def __init__(self, sims, rng):
        Family.__init__(self, sims, rng)
        self.sim = sims("bond")

    def time(self, i):
        s = 36000 + 3 * i
        return f"{s // 3600:02d}:{s // 60 % 60:02d}:{s % 60:02d}"

    def quote(self, i):
        side = lambda buy: [(p, q, 0) for p, q in levels(self.rng, self.mid, self.step, self.lot, buy)]
        return self.sim.quotes(bond_t.quote(self.time(i), bids=side(True), asks=side(False)))

    def limit(self, i, price, qty, buy):
        if self.rng.random() < 0.3:
            # Two-sided, now and then with a leg that will be refused.
            ask = (price + 0.05, qty) if self.rng.random() < 0.5 else (price + 0.05, 0)
            return self.sim.orders(bond_t.order(self.time(i), price - 0.05, qty, direction=1, order_type=2,
                                                ask=ask))
        return self.sim.orders(bond_t.order(self.time(i), price, qty, direction=1 if buy else 2))

    def frame(self):
        return self.sim.frame().rename(columns={"reason": "rejectReason"})


FAMILIES = {
    "stock XSHE": lambda sims, rng: StockFamily(sims, rng, "XSHE"),
    "stock XSHG": lambda sims, rng: StockFamily(sims, rng, "XSHG"),
    "futures snapshots": lambda sims, rng: FuturesFamily(sims, rng, 6),
    "futures bars": lambda sims, rng: FuturesFamily(sims, rng, 7),
    "crypto snapshots": lambda sims, rng: CryptoFamily(sims, rng),
    "bonds": lambda sims, rng: BondFamily(sims, rng),
}


@pytest.mark.parametrize("seed", [1, 2, 3])
@pytest.mark.parametrize("family", sorted(FAMILIES))
def test_property_no_fill_leaves_zero_to_the_limit_and_every_order_ends(sims, family, seed):
    rng = random.Random(seed * 7919 + sorted(FAMILIES).index(family))
    fam = FAMILIES[family](sims, rng)
    ids = []
    for i in range(60):
        try:
            fam.quote(i)
        except RuntimeError as e:
            assert REFUSED in str(e), str(e)
        for _ in range(rng.randint(0, 2)):
            buy = rng.random() < 0.5
            price = hostile_price(rng, round(fam.mid + rng.uniform(-3, 3) * fam.step, 6))
            qty = hostile_qty(rng, fam.lot * rng.randint(1, 30))
            try:
                ids += [int(x) for x in fam.limit(i, price, qty, buy)]
            except RuntimeError as e:
                assert REFUSED in str(e), str(e)
    fam.reset()
    frame = fam.frame()
    fills = frame[frame.orderStatus.isin([0, 1]) & (frame.tradeQty > 0)]
    assert (fills.tradePrice >= 0).all(), fills
    buys, sells = fills[fills.direction == 1], fills[fills.direction != 1]
    assert (buys.tradePrice <= buys.orderPrice + 1e-9).all(), buys
    assert (sells.tradePrice >= sells.orderPrice - 1e-9).all(), sells
    for (order_id, direction), rows in frame.groupby(["orderId", "direction"], sort=False):
        if order_id not in ids:
            continue
        assert rows.orderStatus.iloc[-1] in FINAL, rows
        filled = rows[rows.orderStatus.isin([0, 1])].tradeQty.sum()
        assert 0 <= filled <= rows.orderQty.max(), rows
    assert set(ids) <= set(frame.orderId)
