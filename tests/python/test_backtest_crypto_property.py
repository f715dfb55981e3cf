"""Random strategies over random snapshots on the crypto spot account and a perpetual of the futures
account: after every step cash, frozen amounts, margin, positions, fees and funding equal the same
arithmetic done with Python's decimal module (each product and quotient truncated toward zero at 1e-8)
and reconcile exactly with the engine's trade rows; every refused order leaves every figure as it was,
and a fill the cash cannot pay for is never booked."""
import math
import random
from collections import deque
from decimal import ROUND_DOWN, Decimal as D, localcontext

import pandas as pd
import pytest

import _ziraduzuz as m
from backtest_helpers import BT, py
from crypto_backtest_helpers import CryptoRun, funding, order, reference, snapshot, snapshots, submit

UNIT = D("0.00000001")
SPOT_ROW = dict(symbol="BTCUSDT", contractType=0, contractSize=1, marginRatio=0, tradeUnit=1, takerRate="0.001",
                makerRate="0.0004", deliveryCommissionMode=2)
PERP_ROW = dict(symbol="BTCPERP", contractType=2, contractSize=1, marginRatio="0.15", tradeUnit="0.5",
                takerRate="0.0007", makerRate="0.0003", deliveryCommissionMode=2)
ACCOUNTS = {"BTCUSDT": "spot", "BTCPERP": "futures"}
OUT_OF_CASH = "[PLUGIN::BACKTEST] run out of cash when opening position at timestamp "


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
        # Margin (negative) and spot market value: always those of the held quantity at the last price.
        self.held_margin, self.value = D(0), D(0)

    def margin_at(self, qty):
        return -mul(mul(qty, self.last), self.margin_per_value)

    def rebook_margin(self):
        target = self.margin_at(self.qty[True] + self.qty[False])
        change, self.held_margin = target - self.held_margin, target
        return change

    def rebook_value(self):
        target = mul(self.last, self.qty[True])
        change, self.value = target - self.value, target
        return change

    def clear_floating_if_flat(self):
        if self.qty[True] or self.qty[False]:
            return D(0)
        change, self.floating = -self.floating, D(0)
        return change

    def fee(self, q, p, rate):
        return -(D(0) + mul(mul(mul(p, q), self.per_value), rate))

    def take(self, side, q, value):
        n = self.qty[side] + q
        self.avg[side] = div(mul(self.avg[side], self.qty[side]) + value, n) if n != 0 else D(0)
        self.qty[side] = n


class Book:
    """The account's book over one symbol, by the spot or the futures rules."""

    def __init__(self, row, spot, start, schedule=()):
        self.s, self.spot, self.start = Security(row), spot, start
        self.cash, self.fee, self.floating, self.realized, self.market, self.margin = start, D(0), D(0), D(0), D(0), D(0)
        self.funding = D(0)
        self.orders = {}
        self.schedule = list(schedule)  # (time, rate, mark or None), in time order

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
        """Books one fill; None (nothing booked) when an opening fill is more than the cash pays."""
        s, o = self.s, self.orders[oid]
        fee = s.fee(q, p, s.taker if taker else s.maker)
        last = o["filled"] + q >= o["q"]  # the last fill frees all the order still holds
        if o["open"]:
            side = o["long"]
            release = -o["ff"] if last else mul(mul(mul(o["p"], q), s.per_value), s.max_rate)
            if self.spot:
                v = mul(p, q)
                released = -o["fa"] if last else mul(o["p"], q)
                change = (released - v) + (release + fee)
            else:
                target = s.margin_at(s.qty[True] + s.qty[False] + q)
                held = s.held_margin - target
                frozen = -o["fm"] if last else mul(mul(o["p"], q), s.margin_per_value)
                change = (frozen - held) + (release + fee)
            if self.cash + change < 0:
                return None
            s.layers[side].append([q, p])
            if self.spot:
                s.take(True, q, v)
                f = mul(s.last - p, q)
                o["fa"] += released
                self.market += s.rebook_value()
            else:
                s.take(side, q, mul(p, q))
                f = mul(mul(s.last - p, q), s.multiplier) if side else mul(mul(p - s.last, q), s.multiplier)
                o["fm"] += frozen
                self.margin -= held
                s.held_margin = target
            self.cash += change
            o["ff"] += release
            s.floating += f
            s.closable[side] += q
            self.floating += f
            self.realized += fee
        else:
            side, done, a, b = o["long"], D(0), D(0), D(0)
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
                if c == layer[0]:
                    s.layers[side].popleft()
                else:
                    layer[0] -= c
                s.take(side, -c, mul(lp, -c))
                done += c
            s.floating -= a
            self.floating += -a + s.clear_floating_if_flat()
            self.realized += b + fee
            if self.spot:
                self.cash += mul(p, q) + fee
                self.market += s.rebook_value()
            else:
                mg = s.rebook_margin()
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

    def settle(self, time):
        """Funding due by `time`, paid by one side at the row's mark (or the last price)."""
        s = self.s
        while self.schedule and time >= self.schedule[0][0]:
            _, rate, mark = self.schedule.pop(0)
            price = s.last if mark is None else mark
            due = s.fee(s.qty[True], price, rate) if rate > 0 else s.fee(s.qty[False], price, -rate)
            self.fee += due
            self.funding += due
            self.cash += due

    def mark(self, price):
        s = self.s
        if self.spot:
            s.last = price
            self.market += s.rebook_value()
            old = s.floating
            s.floating = mul(mul(price - s.avg[True], s.qty[True]), s.multiplier)
            self.floating += s.floating - old
            return
        if price == s.last:
            return
        s.last = price
        if s.qty[True] > 0 or s.qty[False] > 0:
            prev = s.floating
            s.floating = mul(mul(price - s.avg[True], s.qty[True]) + mul(s.avg[False] - price, s.qty[False]),
                             s.multiplier)
            self.floating += s.floating - prev
            change = s.rebook_margin()
            self.margin += change
            self.cash += change

    def frozen(self):
        return sum((-(o["fm"] + o["ff"] + o["fa"]) for o in self.orders.values()), D(0))


def replay(rows, spot, multiplier, fees):
    """Cash the trade rows of one account moved (layers first in, first out) and the positions they leave."""
    total, layers = sum(fees, D(0)), {True: deque(), False: deque()}
    for direction, q, p in rows:
        long, open_ = direction in (1, 3), direction in (1, 2)
        if spot:
            total += -mul(p, q) if open_ else mul(p, q)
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
        if not spot:
            total += mul(value, multiplier)
    return total, {side: sum((q for q, _ in layers[side]), D(0)) for side in (True, False)}


def levels(rng, mid, side):
    step = D(rng.choice(["0.1", "0.5", "1", "0.00000001", "15"]))
    return [(mid + step * (k + 1) if side else mid - step * (k + 1),
             D(rng.randint(1, 40)) / 10 + D(rng.randint(0, 99999999)) * UNIT) for k in range(3)]


def hostile(rng, symbol, price, spot):
    """An order every account refuses: quantity not positive, unknown direction, no price."""
    kind = rng.randrange(5 if spot else 4)
    qty = D(rng.randint(1, 20)) / 10
    if kind == 0:
        return order(symbol, price, rng.choice([D(0), -qty, D("-0.00000001")]), rng.choice([1, 3] if spot else
                                                                                          [1, 2, 3, 4]))
    if kind == 1:
        return order(symbol, price, qty, rng.choice([0, 5, -1, 9]))
    if kind == 2:
        return order(symbol, rng.choice([D(0), -price]), qty, 3 if spot else rng.choice([1, 2, 3, 4]))
    if kind == 3:
        return order("ETHUSDT", price, qty)
    return order(symbol, price, qty, rng.choice([2, 4]))


def comparable(v):
    return "nan" if isinstance(v, float) and math.isnan(v) else v


def figures(engine, account, symbol):
    portfolio = BT["getTotalPortfolios"](engine, account).to_pandas().iloc[0].to_dict()
    position = {py(k): py(v) for k, v in BT["getPosition"](engine, symbol, account).items()}
    return (py(BT["getAvailableCash"](engine, account)), {k: comparable(v) for k, v in portfolio.items()}, position,
            len(BT["getTradeDetails"](engine, account).to_pandas()))


@pytest.mark.parametrize("seed", range(10))
def test_books_match_decimal_arithmetic_and_the_trade_rows(seed):
    rng = random.Random(seed)
    times = [f"2024-01-0{2 + k // 30} 09:{10 + k % 30:02d}:00" for k in range(60)]
    # One rate per settlement time: a schedule that repeats one is refused.
    schedule = sorted({pd.Timestamp(rng.choice(times[1:])) + pd.Timedelta(seconds=rng.choice([0, 30])):
                       (D(rng.choice(["0.0001", "-0.0002", "0.00037", "-0.00001"])),
                        rng.choice([None, D(rng.randint(150, 350))])) for _ in range(6)}.items())
    schedule = [(t, rate, mark) for t, (rate, mark) in schedule]
    # Small cash makes the books refuse orders and market buys outrun what they reserved.
    cash = {"spot": D(rng.choice(["10000", "1200", "300"])), "futures": D(rng.choice(["10000", "3000"]))}
    books = {"BTCUSDT": Book(SPOT_ROW, True, cash["spot"]),
             "BTCPERP": Book(PERP_ROW, False, cash["futures"], [(t.value // 10**6, r, mk) for t, r, mk in schedule])}
    events, owner_of, fees_seen, failures = [], {}, {}, []
    fees_of = {"spot": [], "futures": []}
    counts = {"refused": 0, "rejected": 0, "unpaid": 0, "market": 0}
    ids = iter(range(1, 10**6))  # every order tuple takes the next id, refused or not

    def on_order(ctx, o):
        events.append(("order", py(o["orderId"]), py(o["status"]), None))

    def on_trade(ctx, t):
        events.append(("trade", py(t["orderId"]), py(t["tradePrice"]), py(t["tradeQty"]), py(t["totalFee"])))

    def apply(evts):
        for e in evts:
            oid = e[1]
            book = books[owner_of[oid]]
            if e[0] == "order" and e[2] == 2 and oid in book.orders:
                book.cancel(oid)
            elif e[0] == "trade":
                _, _, p, q, total = e
                engine_fee = total - fees_seen.get(oid, D(0))
                fees_seen[oid] = total
                s = book.s
                taker = -s.fee(q, p, s.taker) == engine_fee
                assert taker or -s.fee(q, p, s.maker) == engine_fee, (engine_fee, q, p)
                charged = book.fill(oid, q, p, taker)
                assert charged is not None, "a reported fill the cash could not pay for"
                fees_of[ACCOUNTS[owner_of[oid]]].append(charged)

    def check(engine):
        for symbol, book in books.items():
            account = ACCOUNTS[symbol]
            cash = py(BT["getAvailableCash"](engine, account))
            assert cash == book.cash and cash >= 0, (symbol, "cash")
            eq = BT["getTotalPortfolios"](engine, account).to_pandas().iloc[0]
            # The spot equity counts what open buys hold back as cash; the futures equity does not.
            assert eq["cash"] == book.cash + (book.frozen() if book.spot else 0)
            assert eq["margin"] == -book.margin
            assert eq["floatingPnl"] == book.floating
            assert eq["realizedPnl"] == book.realized
            assert eq["totalFee"] == -book.fee
            assert eq["totalFundingFee"] == -book.funding
            assert eq["marketValue"] == book.market
            if book.s.qty[True] == 0 and book.s.qty[False] == 0:
                # A flat book holds nothing: its equity is its cash to the last unit.
                assert (eq["margin"], eq["marketValue"], eq["floatingPnl"]) == (0, 0, 0)
                assert eq["totalEquity"] == eq["cash"]
            pos = BT["getPosition"](engine, symbol, account)
            assert (py(pos["longPosition"]), py(pos["shortPosition"])) == (book.s.qty[True], book.s.qty[False])
            # From the engine's own trade rows alone: the cash the fills moved and the positions left.
            details = BT["getTradeDetails"](engine, account).to_pandas()
            fills = details[details["orderStatus"].isin([0, 1])]
            rows = list(zip(fills["direction"], fills["tradeQty"], fills["tradePrice"]))
            moved, left = replay(rows, book.spot, book.s.multiplier, fees_of[account])
            held = D(0) if book.spot else -book.margin
            assert book.cash + book.frozen() + held == book.start + moved + book.funding
            assert (left[True], left[False]) == (book.s.qty[True], book.s.qty[False])
            if not book.orders or all(o["filled"] == o["q"] for o in book.orders.values()):
                # No order holds anything: the cash is the trade rows' own sum to the last unit.
                assert book.cash + held == book.start + moved + book.funding

    def refused(engine, symbol, message):
        before = figures(engine, ACCOUNTS[symbol], symbol)
        next(ids)
        with pytest.raises(Exception) as info:
            submit(engine, message, ACCOUNTS[symbol])
        assert "[PLUGIN::BACKTEST] " in str(info.value)
        assert figures(engine, ACCOUNTS[symbol], symbol) == before
        counts["refused"] += 1

    def place(engine, symbol, book, price):
        direction = (1 if rng.random() < 0.7 or book.s.closable[True] <= 0 else 3) if book.spot else \
            rng.choice([1, 2, 1, 2, 3, 4])
        long, open_ = direction in (1, 3), direction in (1, 2)
        qty = D(rng.randint(1, 25)) / 10 + D(rng.randint(0, 3)) * UNIT
        market = open_ and rng.random() < 0.25
        if not open_:
            qty = min(qty, book.s.closable[long])
            if qty <= 0:
                return
        limit = book.s.last if market else price + D(rng.randint(-20, 20)) / 10
        if market and book.spot and rng.random() < 0.5:
            # All the cash on one market buy: any level above the last price costs more than it reserved.
            qty = max(UNIT, div(book.cash, limit * (1 + book.s.max_rate)) - UNIT)
        o = book.prepare(long, open_, qty, limit)
        before = figures(engine, ACCOUNTS[symbol], symbol)
        oid, error = next(ids), None
        owner_of[oid] = symbol
        try:
            assert submit(engine, order(symbol, 0 if market else limit, qty, direction,
                                        order_type=0 if market else 5), ACCOUNTS[symbol]) == [oid]
        except Exception as exc:  # noqa: BLE001 - only an unpaid fill may raise here
            error = str(exc)
            assert OUT_OF_CASH in error, error
        counts["market"] += market
        rejected = any(e[0] == "order" and e[1] == oid and e[2] == -1 for e in events)
        assert rejected == (o is None), (rejected, o)
        if o is None:
            counts["rejected"] += 1
            events.clear()
            after = figures(engine, ACCOUNTS[symbol], symbol)
            assert after[:3] == before[:3] and after[3] == before[3] + 1
            return
        book.commit(oid, o)
        pending = events[:]
        events.clear()
        apply([e for e in pending if not (e[0] == "order" and e[2] == -1)])
        if error is not None:
            # The unpaid fill is not booked; the order ends and gives back what it still holds.
            counts["unpaid"] += 1
            book.cancel(oid)
            last = BT["getTradeDetails"](engine, ACCOUNTS[symbol]).to_pandas().iloc[-1]
            assert (last["orderId"], last["orderStatus"], last["tradeQty"]) == (oid, 2, qty - o["filled"])

    def step(engine, symbol, price, time):
        try:
            for book in books.values():
                book.settle(time)
            book = books[symbol]
            book.mark(price)
            pending = events[:]
            events.clear()
            apply(pending)
            check(engine)
            for _ in range(rng.randint(0, 3)):
                live = [oid for oid, o in book.orders.items() if o["filled"] < o["q"]]
                action = rng.random()
                if live and action < 0.2:
                    BT["cancelOrder"](engine, "", [rng.choice(live)], "", ACCOUNTS[symbol])
                    apply(events[:])
                    events.clear()
                elif action < 0.35:
                    refused(engine, symbol, hostile(rng, symbol, price, book.spot))
                else:
                    place(engine, symbol, book, price)
            check(engine)
        except Exception as exc:  # surfaced after the feed: callbacks' errors are the engine's
            failures.append(exc)
            raise

    state = {"rows": []}

    def on_snapshot(ctx, msg, ind):
        step(ctx["engine"], *state["rows"].pop(0))

    run = CryptoRun(callbacks={"onSnapshot": on_snapshot, "onOrder": on_order, "onTrade": on_trade},
                    ref=reference(SPOT_ROW, PERP_ROW),
                    fundingRate=funding([("BTCPERP", str(t), r, mk) for t, r, mk in schedule]),
                    cash={"spot": float(cash["spot"]), "futures": float(cash["futures"]), "option": 1.0})
    mids = {"BTCUSDT": D("100"), "BTCPERP": D("250")}
    rows = []
    for time in times:
        for symbol, contract in (("BTCUSDT", 0), ("BTCPERP", 2)):
            mids[symbol] = max(D("5"), mids[symbol] + D(rng.randint(-30, 30)) / 10 + D(rng.randint(0, 9)) * UNIT)
            mid = mids[symbol]
            rows.append(snapshot(time, symbol, contract, last=mid, bids=levels(rng, mid, False),
                                 offers=levels(rng, mid, True)))
            state["rows"].append((symbol, mid, pd.Timestamp(time).value // 10**6))
    run.feed(snapshots(*rows))
    assert not failures
    # Both books traded both ways, funding was paid, and refusals of every kind were tried.
    assert {(d in (1, 2), d in (1, 3)) for d in run.call("getTradeDetails", "spot").to_pandas()["direction"]} == \
        {(True, True), (False, True)}
    assert books["BTCPERP"].funding < 0
    assert counts["refused"] > 10 and counts["market"] > 5 and counts["unpaid"] > 0
    run.end()
    run.drop()
