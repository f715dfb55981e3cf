"""Seeded random strategies on the bond engine, with now and then an order no engine may take: interbank
daily bars filled at once (matching mode 3), interbank snapshots and exchange-bond offers through the bond
matcher (mode 1). After every order and at every step the available cash, each position, the interest
income it booked and the fees reported to onTrade, recomputed from the trade rows, equal the engine's own;
an order the engine refuses leaves every figure as it was."""
import datetime as dt
import math
import random

import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m
import test_backtest_bond as bond_t
from backtest_helpers import BT, config_from, engine_namer, py

COMMISSION, TAX = 0.0002, 0.0001
CASH = {"bars": 1e6, "snapshots": 1e9, "offers": 1e7}
COUPONS = {"A.IB": 3.0, "B.IB": 4.5, "019547.SH": 3.0, "019548.SH": 2.0}
SYMBOLS = {"bars": ["A.IB", "B.IB"], "snapshots": ["A.IB", "B.IB"], "offers": ["019547.SH", "019548.SH"]}
HOSTILE_PRICES = [-1.0, math.nan, 1e18, 2e10, -1e-9]
HOSTILE_QTYS = [-5, -100, 2 ** 62, 2 ** 40 + 1]
names = engine_namer("bt_bond_prop")


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


def reference(kind):
    return bond_t.reference([(s, COUPONS[s], 1, "2024-01-01", "2029-01-01") for s in SYMBOLS[kind]])


def days(n):
    return [d.strftime("%Y-%m-%d") for d in pd.bdate_range("2024-04-10", periods=n)]


def bar_data(rng, n_days):
    mids = {s: 100.0 for s in SYMBOLS["bars"]}
    rows = []
    for day in days(n_days):
        for s in SYMBOLS["bars"]:
            mids[s] = round(mids[s] + rng.uniform(-1, 1), 4)
            rows.append((day, s, mids[s], 0.028))
    return [bond_t.bars(rows)]


def snapshot_data(rng, n_days, steps):
    mids = {s: 100.0 for s in SYMBOLS["snapshots"]}
    rows = []
    for day in days(n_days):
        for k in range(steps):
            for s in SYMBOLS["snapshots"]:
                mids[s] = round(mids[s] + rng.choice([-0.02, -0.01, 0.0, 0.01, 0.02]), 4)
                rows.append((f"{day} 10:{k:02d}:00", s, mids[s] - 0.01, mids[s] + 0.01))
    return [bond_t.bond_snapshots(rows)]


def offer_row(time, symbol, bid, ask):
    t = pd.Timestamp(time)
    return {"symbol": symbol, "timestamp": t, "msgType": 0, "bidId": 1, "bidTime": t, "bidParty": "P1", "bidClean": bid,
            "bidQty": 100_000, "bidDirty": bid + 1, "bidYield": 2.5, "askId": 2, "askTime": t, "askParty": "P2",
            "askClean": ask, "askQty": 100_000, "askDirty": ask + 1, "askYield": 2.4, "accruedInterest": 1.0}


def trade_row(time, symbol, clean):
    t = pd.Timestamp(time)
    return {"symbol": symbol, "timestamp": t, "msgType": 1, "tradeTime": t, "tradeClean": clean,
            "tradeAccruedInterest": 1.1, "tradeDirty": clean + 1.1, "yield": 2.45, "tradeVolume": 100,
            "tradeValue": clean * 100, "tradeType": 1}


def offer_data(rng, n_days, steps):
    """Offers every minute, now and then a trade."""
    mids = {s: 100.0 for s in SYMBOLS["offers"]}
    rows = []
    for day in days(n_days):
        for k in range(steps):
            for s in SYMBOLS["offers"]:
                mids[s] = round(mids[s] + rng.choice([-0.02, 0.0, 0.02]), 4)
                rows.append(offer_row(f"{day} 10:{k:02d}:00", s, mids[s] - 0.01, mids[s] + 0.01))
                if rng.random() < 0.3:
                    rows.append(trade_row(f"{day} 10:{k:02d}:30", s, mids[s]))
    return [bond_t.xshg(rows)]


class Model:
    """What the engine's figures must be, from the trade rows and the orders the strategy sent."""

    def __init__(self, kind):
        self.kind = kind
        self.cash0 = CASH[kind]
        self.sent = {}          # order id -> (direction, type, bid qty, reference price, trade date)
        self.interest = {s: 0.0 for s in SYMBOLS[kind]}
        self.date = None

    def fills(self, details):
        rows = details[details.orderStatus.isin([0, 1]) & (details.tradeQty > 0)]
        return [(int(r.orderId), r.symbol, int(r.tradeQty), float(r.tradePrice)) for r in rows.itertuples()]

    def positions(self, details):
        held = {s: 0 for s in SYMBOLS[self.kind]}
        for order_id, symbol, qty, _ in self.fills(details):
            held[symbol] += qty if self.sent[order_id][0] == 1 else -qty
        return held

    def cash(self, details, today):
        cash = self.cash0
        spent = {}
        for order_id, _, qty, price in self.fills(details):
            if self.sent[order_id][0] == 1:
                cash -= qty * price * (1 + COMMISSION)
                spent[order_id] = spent.get(order_id, 0.0) + qty * price * (1 + COMMISSION)
            else:
                cash += qty * price * (1 - COMMISSION - TAX)
        # A buy of today with no final row yet keeps what it set aside at its reference price (its own for a
        # limit, else the last price when it was sent), less what its fills cost; the day end gives it back.
        final = set(details[details.orderStatus.isin([1, 2, -1])].orderId.astype(int))
        for order_id, (direction, kind, qty, reference, day) in self.sent.items():
            if direction == 1 and day == today and order_id not in final:
                cash -= qty * reference * (1 + COMMISSION) - spent.get(order_id, 0.0)
        return cash

    def roll(self, details, today):
        """Interest of the position each bond held at the end of the last day, for the days since."""
        if self.date is not None and today != self.date:
            for s, qty in self.positions(details).items():
                self.interest[s] += 100 * COUPONS[s] / 100 * qty / 365 * (today - self.date).days
        self.date = today


def engine_figures(e, kind):
    positions = {}
    for s in SYMBOLS[kind]:
        p = {py(k): py(v) for k, v in BT["getPosition"](e, s).items()}
        positions[s] = (p.get("longPosition") or 0, p.get("interestIncome") or 0.0, p.get("todayBuyVolume") or 0)
    details = BT["getTradeDetails"](e).to_pandas()
    return py(BT["getAvailableCash"](e)), positions, len(details), len(list(BT["backtestGetOpenOrders"](e))), details


class Strategy:
    def __init__(self, kind, seed):
        self.kind, self.rng = kind, random.Random(seed)
        self.model = Model(kind)
        self.trades, self.refused, self.checked, self.sent = [], 0, 0, 0
        self.last = {}

    def check(self, e, today):
        cash, positions, _, _, details = engine_figures(e, self.kind)
        model = self.model
        assert cash == pytest.approx(model.cash(details, today), rel=1e-12, abs=1e-6)
        held = model.positions(details)
        for s in SYMBOLS[self.kind]:
            assert positions[s][0] == held[s], s
            assert positions[s][1] == pytest.approx(model.interest[s], rel=1e-12, abs=1e-9), s
        self.checked += 1

    def random_order(self, e, symbol, time, mid):
        rng = self.rng
        # Two-sided quotes (3) are refused at once in mode 3; their fills name no side in the rows elsewhere.
        direction = rng.choice([1, 1, 2, 2] + ([3] if self.kind == "bars" else []) + ([0] if rng.random() < 0.05 else []))
        kind = rng.choice([1, 1, 1, 3] + ([7] if self.kind != "bars" else []))
        if rng.random() < 0.05:
            kind = rng.choice([2, 6, 9])
        lot = 100_000 if self.kind == "snapshots" else 100 if self.kind == "offers" else 1
        qty = lot * rng.randint(1, 30) if rng.random() < 0.9 else rng.randint(1, 30 * lot)
        if rng.random() < 0.1:
            qty = rng.choice(HOSTILE_QTYS)
        price = round(mid + rng.uniform(-0.05, 0.05), 2)
        if rng.random() < 0.1:
            price = rng.choice(HOSTILE_PRICES)
        bid = (price, qty) if direction in (1, 3) else (0.0, 0)
        ask = (price + (0.05 if direction == 3 else 0.0), qty) if direction in (2, 3) else (0.0, 0)
        settl = 2 if self.kind == "offers" else 0
        row = (symbol, pd.Timestamp(time), m.Int(kind), m.Int(settl), float(bid[0]), bid[1], float(ask[0]), ask[1],
               m.Int(direction), 0, "")
        return row, direction, kind, bid

    def act(self, e, ctx_date, symbol, time, mid):
        today = ctx_date
        self.model.roll(BT["getTradeDetails"](e).to_pandas(), today)
        self.check(e, today)
        for _ in range(self.rng.randint(0, 3)):
            if self.rng.random() < 0.1 and self.kind != "bars":
                BT["cancelOrder"](e, symbol)
                self.check(e, today)
                continue
            row, direction, kind, bid = self.random_order(e, symbol, time, mid)
            before = engine_figures(e, self.kind)[:4]
            reference = bid[0] if kind == 1 else py(BT["getLastestPrices"](e, symbol)[symbol])
            self.sent += 1
            try:
                ids = py(BT["submitOrder"](e, row))
            except Exception as ex:
                self.refused += 1
                assert engine_figures(e, self.kind)[:4] == before, str(ex)
                continue
            for order_id in ids:
                self.model.sent[int(order_id)] = (direction, kind, bid[1], reference, today)
            self.check(e, today)

    def on_trade(self, trade):
        self.trades.append({py(k): py(v) for k, v in trade.items()})


def check_fees(strategy):
    """Each onTrade reports the fees its order has paid so far: commission on what it bought, commission
    and tax on what it sold."""
    paid = {}
    for t in strategy.trades:
        direction = strategy.model.sent[t["orderId"]][0]
        rate = COMMISSION if direction == 1 else COMMISSION + TAX
        paid[t["orderId"]] = paid.get(t["orderId"], 0.0) + rate * t["tradeQty"] * t["tradePrice"]
        assert t["totalFee"] == pytest.approx(paid[t["orderId"]], rel=1e-12, abs=1e-9), t


def run_strategy(kind, seed):
    rng = random.Random(seed)
    strategy = Strategy(kind, seed * 31 + 7)
    over = dict(cash=CASH[kind], commission=COMMISSION, tax=TAX)
    if kind == "bars":
        def on_bar(ctx, msg, ind):
            today = py(ctx["tradeDate"])
            for s, row in msg.items():
                strategy.act(ctx["engine"], today, py(s), f"{today} 10:00:00", py(row["tradeClean"]))
        callbacks = {"onBar": on_bar}
        data = bar_data(rng, 20)
    else:
        def on_snapshot(ctx, msg, ind):
            today = py(ctx["tradeDate"])
            symbol = py(msg["symbol"])
            bid, ask = ("bidPrice", "askPrice") if kind == "snapshots" else ("bidClean", "askClean")
            bids, asks = bond_t.plain(msg[bid]), bond_t.plain(msg[ask])
            # A snapshot holding only a trade: its price.
            mid = (bids[0] + asks[0]) / 2 if bids and asks else bond_t.plain(msg["tradePrice"])[-1]
            strategy.act(ctx["engine"], today, symbol, py(ctx["tradeTime"]), mid)
        callbacks = {"onBar": None, "onSnapshot": on_snapshot}
        over.update(dataType=m.Int(2), matchingMode=m.Int(1))
        if kind == "offers":
            over["strategyGroup"] = "XSHGBond"
        data = snapshot_data(rng, 3, 12) if kind == "snapshots" else offer_data(rng, 3, 8)
    callbacks["onTrade"] = lambda ctx, t: strategy.on_trade(t)
    cfg = config_from(bond_t.config(), over)
    engine = BT["createBacktester"](next(names), cfg, {k: m.FunctionDef(v) for k, v in callbacks.items() if v},
                                    False, reference(kind))
    try:
        for table in data:
            BT["appendQuotationMsg"](engine, table)
        BT["appendEndMarker"](engine)
    finally:
        BT["dropBacktestEngine"](engine)
    return strategy


@pytest.mark.parametrize("seed", [1, 2, 3])
@pytest.mark.parametrize("kind", ["bars", "snapshots", "offers"])
def test_property_figures_follow_the_trade_rows_and_refusals_change_nothing(kind, seed):
    strategy = run_strategy(kind, seed)
    check_fees(strategy)
    # The streams reach every path: fills, refusals and the checks between them.
    assert strategy.sent > 20 and strategy.refused > 0 and strategy.trades
