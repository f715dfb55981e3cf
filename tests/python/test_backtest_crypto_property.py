"""Random order and fill sequences on the crypto spot and futures accounts: every cash, margin, fee
and position figure equals the same arithmetic done with Python's decimal module (each product and
quotient truncated toward zero at 1e-8), and cash, frozen amounts and margin reconcile with the
trade table after every step."""
import random
from collections import deque
from decimal import ROUND_DOWN, Decimal as D, localcontext

import pytest

import _ziraduzuz as m
from backtest_helpers import BT, py
from crypto_backtest_helpers import CryptoRun, order, reference, snapshot, snapshots, submit

UNIT = D("0.00000001")
SPOT_ROW = dict(symbol="BTCUSDT", contractType=0, contractSize=1, marginRatio=0, tradeUnit=1, takerRate="0.001",
                makerRate="0.0004", deliveryCommissionMode=2)
FUT_ROW = dict(symbol="BTC0329", contractType=1, contractSize=1, marginRatio="0.15", tradeUnit="0.5",
               takerRate="0.0007", makerRate="0.0003", deliveryCommissionMode=2)
START = D("10000")


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


def mul(a, b):
    with localcontext() as c:
        c.prec = 80
        return (a * b).quantize(UNIT, rounding=ROUND_DOWN)


def div(a, b):
    with localcontext() as c:
        c.prec = 80
        return (a / b).quantize(UNIT, rounding=ROUND_DOWN)


class Security:
    def __init__(self, row):
        self.multiplier = mul(D(str(row["contractSize"])), D(str(row["tradeUnit"])))
        self.taker, self.maker = D(row["takerRate"]), D(row["makerRate"])
        self.max_rate = max(self.taker, self.maker)
        self.per_value = self.multiplier
        self.margin_per_value = mul(D(str(row["marginRatio"])), self.multiplier)
        self.last = D(0)
        self.layers = {True: deque(), False: deque()}
        self.qty = {True: D(0), False: D(0)}
        self.avg = {True: D(0), False: D(0)}
        self.closable = {True: D(0), False: D(0)}
        self.floating = D(0)

    def fee(self, q, p, rate):
        return -(D(0) + mul(mul(mul(p, q), self.per_value), rate))

    def take(self, side, q, value):
        n = self.qty[side] + q
        self.avg[side] = div(mul(self.avg[side], self.qty[side]) + value, n) if n != 0 else D(0)
        self.qty[side] = n


class Book:
    """The account's book: one security, the spot or the futures rules."""

    def __init__(self, row, spot):
        self.s, self.spot = Security(row), spot
        self.cash, self.fee, self.floating, self.realized, self.market, self.margin = START, D(0), D(0), D(0), D(0), D(0)
        self.orders = {}

    def prepare(self, long, open_, q, p):
        s, o = self.s, dict(long=long, open=open_, q=q, p=p, filled=D(0), fm=D(0), fa=D(0), ff=D(0))
        if self.spot:
            if not open_ and s.closable[True] < q:
                return None
            est = mul(mul(mul(p, q), s.per_value), s.max_rate)
            amount = -mul(p, q) if open_ else mul(p, q)
            if open_:
                o["fa"], o["ff"] = amount, -est
            return o if self.cash + amount - est >= 0 else None
        if open_:
            o["ff"] = s.fee(q, p, s.max_rate)
            o["fm"] = -mul(mul(q, p), s.margin_per_value)
        elif s.closable[long] < q:
            return None
        return o if self.cash + o["fm"] + o["ff"] >= 0 else None

    def commit(self, oid, o):
        self.orders[oid] = o
        if o["open"]:
            self.cash += o["fm"] + o["fa"] + o["ff"]
        else:
            self.s.closable[o["long"]] -= o["q"]

    def fill(self, oid, q, p, taker):
        s, o = self.s, self.orders[oid]
        fee = s.fee(q, p, s.taker if taker else s.maker)
        if o["open"]:
            side = o["long"]
            s.layers[side].append([q, p])
            release = mul(mul(mul(o["p"], q), s.per_value), s.max_rate)
            if self.spot:
                v = mul(p, q)
                s.take(True, q, v)
                f = mul(s.last - p, q)
                released = mul(o["p"], q)
                o["fa"] += released
                self.cash += (released - v) + (release + fee)
                self.market += mul(s.last, q)
            else:
                held = mul(mul(s.last, q), s.margin_per_value)
                frozen = mul(mul(o["p"], q), s.margin_per_value)
                s.take(side, q, mul(p, q))
                f = mul(mul(s.last - p, q), s.multiplier) if side else mul(mul(p - s.last, q), s.multiplier)
                self.cash += frozen - held + release + fee
                o["fm"] += frozen
                self.margin -= held
            o["ff"] += release
            s.floating += f
            s.closable[side] += q
            self.floating += f
            self.realized += fee
        else:
            side, done, a, b, mg = o["long"], D(0), D(0), D(0), D(0)
            value = mul(q, p) if side else -mul(q, p)
            while done < q and s.layers[side]:
                layer = s.layers[side][0]
                c = min(q - done, layer[0])
                lp = layer[1]
                if side:
                    a += mul(mul(c, s.last - lp), s.multiplier)
                    b += mul(mul(c, p - lp), s.multiplier)
                    value -= mul(c, lp)
                else:
                    a += mul(mul(c, lp - s.last), s.multiplier)
                    b += mul(mul(c, lp - p), s.multiplier)
                    value += mul(c, lp)
                if not self.spot:
                    mg += mul(mul(s.margin_per_value, s.last), c)
                if c == layer[0]:
                    s.layers[side].popleft()
                else:
                    layer[0] -= c
                s.take(side, -c, mul(lp, -c))
                done += c
            s.floating -= a
            self.floating -= a
            self.realized += b + fee
            if self.spot:
                self.cash += mul(p, q) + fee
                self.market -= mul(s.last, q)
            else:
                self.cash += mul(value, s.multiplier) + mg + fee
                self.margin += mg
        o["filled"] += q
        self.fee += fee
        return fee

    def cancel(self, oid):
        o = self.orders.pop(oid)
        if not o["open"]:
            self.s.closable[o["long"]] += o["q"] - o["filled"]
        self.cash -= o["fm"] + o["ff"] + o["fa"]

    def mark(self, price):
        s = self.s
        if self.spot:
            self.market += mul(price - s.last, s.qty[True])
            s.last = price
            old = s.floating
            s.floating = mul(mul(price - s.avg[True], s.qty[True]), s.multiplier)
            self.floating += s.floating - old
            return
        if price == s.last:
            return
        old_price, s.last = s.last, price
        if s.qty[True] > 0 or s.qty[False] > 0:
            prev = s.floating
            s.floating = mul(mul(price - s.avg[True], s.qty[True]) + mul(s.avg[False] - price, s.qty[False]),
                             s.multiplier)
            self.floating += s.floating - prev
            change = mul(mul(s.qty[True] + s.qty[False], old_price - price), s.margin_per_value)
            self.margin += change
            self.cash += change

    def preduct(self):
        return sum((-(o["ff"] + o["fa"]) for o in self.orders.values() if o["open"]), D(0)) if self.spot else D(0)


def replay(fills, spot, multiplier):
    """Cash the fills of one account moved, from the trade table alone (layers first in, first out)."""
    total, layers = D(0), {True: deque(), False: deque()}
    for open_, long, q, p, fee in fills:
        total += fee
        if spot:
            total += -mul(p, q) if open_ else mul(p, q)
            continue
        if open_:
            layers[long].append([q, p])
            continue
        value, done = (mul(q, p) if long else -mul(q, p)), D(0)
        while done < q and layers[long]:
            layer = layers[long][0]
            c = min(q - done, layer[0])
            value += -mul(c, layer[1]) if long else mul(c, layer[1])
            if c == layer[0]:
                layers[long].popleft()
            else:
                layer[0] -= c
            done += c
        total += mul(value, multiplier)
    return total


def prices(rng, mid, side):
    step = D(rng.choice(["0.1", "0.5", "1"]))
    return [(mid + step * (k + 1) if side else mid - step * (k + 1), D(rng.randint(1, 40)) / 10) for k in range(3)]


@pytest.mark.parametrize("seed", range(6))
def test_books_match_decimal_arithmetic_and_reconcile(seed):
    rng = random.Random(seed)
    books = {"BTCUSDT": Book(SPOT_ROW, True), "BTC0329": Book(FUT_ROW, False)}
    accounts = {"BTCUSDT": "spot", "BTC0329": "futures"}
    events, owner_of, fees_seen, failures = [], {}, {}, []
    trade_log = {"spot": [], "futures": []}

    def on_order(ctx, o):
        events.append(("order", py(o["orderId"]), py(o["status"]), None))

    def on_trade(ctx, t):
        events.append(("trade", py(t["orderId"]), py(t["tradePrice"]), py(t["tradeQty"]), py(t["totalFee"])))

    def apply(evts):
        for e in evts:
            oid = e[1]
            book = books[owner_of[oid]]
            if e[0] == "order" and e[2] == 2:
                book.cancel(oid)
            elif e[0] == "trade":
                _, _, p, q, total = e
                fee_total = fees_seen.get(oid, D(0))
                engine_fee = total - fee_total
                fees_seen[oid] = total
                s = book.s
                taker = -s.fee(q, p, s.taker) == engine_fee
                assert taker or -s.fee(q, p, s.maker) == engine_fee, (engine_fee, q, p)
                charged = book.fill(oid, q, p, taker)
                trade_log[accounts[owner_of[oid]]].append((book.orders[oid]["open"], book.orders[oid]["long"], q,
                                                           p, charged))

    def check(engine):
        for symbol, book in books.items():
            account = accounts[symbol]
            assert py(BT["getAvailableCash"](engine, account)) == book.cash, (symbol, "cash")
            eq = BT["getTotalPortfolios"](engine, account).to_pandas().iloc[0]
            assert eq["cash"] == book.cash + book.preduct()
            assert eq["margin"] == -book.margin
            assert eq["floatingPnl"] == book.floating
            assert eq["realizedPnl"] == book.realized
            assert eq["totalFee"] == -book.fee
            assert eq["marketValue"] == book.market
            pos = BT["getPosition"](engine, symbol, account)
            assert (py(pos["longPosition"]), py(pos["shortPosition"])) == (book.s.qty[True], book.s.qty[False])
            # Reconciliation with the trade table alone: what the fills cost and brought.
            frozen = sum((-(o["fm"] + o["ff"] + o["fa"]) for o in book.orders.values()), D(0))
            held = D(0) if book.spot else -book.margin
            assert book.cash + frozen + held == START + replay(trade_log[account], book.spot, book.s.multiplier)
        details = BT["getTradeDetails"](engine, "spot").to_pandas()
        fills = details[details["orderStatus"].isin([0, 1])]
        assert [(q, p) for q, p in zip(fills["tradeQty"], fills["tradePrice"])] == \
            [(t[2], t[3]) for t in trade_log["spot"]]

    def step(engine, symbol, price):
        try:
            book = books[symbol]
            book.mark(price)
            pending = events[:]
            events.clear()
            apply(pending)
            check(engine)
            for _ in range(rng.randint(0, 3)):
                live = [oid for oid, o in book.orders.items() if o["filled"] < o["q"]]
                action = rng.random()
                if live and action < 0.25:
                    oid = rng.choice(live)
                    BT["cancelOrder"](engine, "", [oid], "", accounts[symbol])
                    apply(events[:])
                    events.clear()
                    continue
                if book.spot:
                    direction = 1 if action < 0.7 or book.s.closable[True] <= 0 else 3
                else:
                    direction = rng.choice([1, 2, 1, 2, 3, 4])
                long, open_ = direction in (1, 3), direction in (1, 2)
                qty = D(rng.randint(1, 25)) / 10
                if not open_:
                    qty = min(qty, book.s.closable[long])
                    if qty <= 0:
                        continue
                limit = price + D(rng.randint(-20, 20)) / 10
                o = book.prepare(long, open_, qty, limit)
                oid = submit(engine, order(symbol, limit, qty, direction), accounts[symbol])[0]
                owner_of[oid] = symbol
                rejected = any(e[0] == "order" and e[1] == oid and e[2] == -1 for e in events)
                assert rejected == (o is None), (rejected, o)
                if o is not None:
                    book.commit(oid, o)
                pending = events[:]
                events.clear()
                apply([e for e in pending if not (e[0] == "order" and e[2] == -1)])
            check(engine)
        except Exception as exc:  # surfaced after the feed: callbacks' errors are the engine's
            failures.append(exc)
            raise

    state = {"rows": []}

    def on_snapshot(ctx, msg, ind):
        symbol, price = state["rows"].pop(0)
        step(ctx["engine"], symbol, price)

    run = CryptoRun(callbacks={"onSnapshot": on_snapshot, "onOrder": on_order, "onTrade": on_trade},
                    ref=reference(SPOT_ROW, FUT_ROW))
    mids = {"BTCUSDT": D("100"), "BTC0329": D("250")}
    rows = []
    for k in range(40):
        time = f"2024-01-0{2 + k // 20} 09:{30 + k % 20:02d}:00"
        for symbol, contract in (("BTCUSDT", 0), ("BTC0329", 1)):
            mids[symbol] = max(D("5"), mids[symbol] + D(rng.randint(-30, 30)) / 10)
            mid = mids[symbol]
            rows.append(snapshot(time, symbol, contract, last=mid, bids=prices(rng, mid, False),
                                 offers=prices(rng, mid, True)))
            state["rows"].append((symbol, mid))
    run.feed(snapshots(*rows))
    assert not failures
    # Both books traded: opens and closes, long and short.
    assert {(t[0], t[1]) for t in trade_log["spot"]} == {(True, True), (False, True)}
    assert {(t[0], t[1]) for t in trade_log["futures"]} == {(True, True), (True, False), (False, True), (False, False)}
    run.end()
    run.drop()
