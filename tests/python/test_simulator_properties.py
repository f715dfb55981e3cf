"""Seeded random exchange streams and user orders through both tick engines, checked after every call."""
import time

import numpy as np
import pytest

from simulator_helpers import simulator_fixture
from test_simulator_bars import BarSim
from test_simulator_engine import orders, sims, ticks  # noqa: F401 - sims is a fixture

SYMBOL = "000001"
USER_TYPES = {"XSHE": [0, 1, 2, 3, 4, 5, 5, 5], "XSHG": [0, 1, 2, 3, 5, 5, 5, 7, 8, 9, 10]}
BUDGET_S = 3.0


def clock(ms):
    """HH:MM:SS.mmm of ms after 09:30."""
    total = 9 * 3600 * 1000 + 30 * 60 * 1000 + ms
    return f"{total // 3600000:02d}:{total // 60000 % 60:02d}:{total // 1000 % 60:02d}.{total % 1000:03d}"


class Exchange:
    """A price-time book that writes the stream an exchange would: orders, trades and cancels."""

    def __init__(self, rng, exchange):
        self.rng, self.exchange = rng, exchange
        self.orders = {}  # number -> [isBuy, price, qty]
        self.seq = 0
        self.prices = set()
        self.unpriced = []  # cancels of unpriced orders, written a few steps later as exchanges do

    def _record(self, out, t, source, kind, price, qty, buy_no, sell_no, direction):
        self.seq += 1
        if price > 0:
            self.prices.add(round(price, 3))
        out.append((SYMBOL, clock(t), source, kind, price, qty, buy_no, sell_no, direction, self.seq))

    def step(self, t):
        out = []
        if self.unpriced and self.rng.random() < 0.3:
            for args in self.unpriced:
                self._record(out, t, *args)
            self.unpriced = []
        if self.orders and self.rng.random() < 0.25:
            number = int(self.rng.choice(list(self.orders)))
            is_buy, _, qty = self.orders.pop(number)
            buy_no, sell_no = (number, 0) if is_buy else (0, number)
            if self.exchange == "XSHE":
                self._record(out, t, 1, 1, 0.0, qty, buy_no, sell_no, 1 if is_buy else 2)
            else:
                self._record(out, t, 0, 10, 0.0, qty, buy_no, sell_no, 1 if is_buy else 2)
            return out
        is_buy = bool(self.rng.random() < 0.5)
        price = round(10.0 + int(self.rng.integers(-8, 9)) * 0.01, 2)
        qty = int(self.rng.integers(1, 20)) * 100
        number = self.seq + 1
        side = [p for b, p, _ in self.orders.values() if b == is_buy]
        opposite_side = [p for b, p, _ in self.orders.values() if b != is_buy]
        if self.exchange == "XSHE" and self.rng.random() < 0.15:
            # A market order (1) takes the opposite side; an own-side-best order (3) joins its own
            # best. Without that side the exchange cancels it.
            kind = 1 if self.rng.random() < 0.5 else 3
            prices = opposite_side if kind == 1 else side
            self.seq += 1
            out.append((SYMBOL, clock(t), 0, kind, 0.0, qty, number if is_buy else 0, 0 if is_buy else number,
                        1 if is_buy else 2, self.seq))
            if not prices:
                buy_no, sell_no = (number, 0) if is_buy else (0, number)
                self.unpriced.append((1, 1, 0.0, qty, buy_no, sell_no, 1 if is_buy else 2))
                return out
            price = (max(prices) if is_buy else min(prices)) if kind == 3 else (9e9 if is_buy else 0.0)
        else:
            self._record(out, t, 0, 2, price, qty, number if is_buy else 0, 0 if is_buy else number,
                         1 if is_buy else 2)
        remaining = qty
        while remaining > 0:
            opposite = [(p, n) for n, (b, p, q) in self.orders.items() if b != is_buy and (p <= price if is_buy else p >= price)]
            if not opposite:
                break
            best_price, best = min(opposite) if is_buy else max(opposite, key=lambda x: (x[0], -x[1]))
            fill = min(remaining, self.orders[best][2])
            buy_no, sell_no = (number, best) if is_buy else (best, number)
            self._record(out, t, 1, 0, best_price, fill, buy_no, sell_no, 1 if is_buy else 2)
            remaining -= fill
            self.orders[best][2] -= fill
            if self.orders[best][2] == 0:
                del self.orders[best]
        if remaining and price in (9e9, 0.0):
            # What a market order leaves is cancelled.
            buy_no, sell_no = (number, 0) if is_buy else (0, number)
            self._record(out, t, 1, 1, 0.0, remaining, buy_no, sell_no, 1 if is_buy else 2)
        elif remaining:
            self.orders[number] = [is_buy, price, remaining]
        return out


def check(sim, issued, allowed_prices):
    """Returns the number of fill rows so far."""
    df = sim.details.to_pandas()
    open_orders = sim.engine.get_open_orders().to_pandas()
    open_by_id = dict(zip(open_orders.iloc[:, 0].tolist(), open_orders.iloc[:, 5].tolist()))
    filled, final, fills = {}, {}, 0
    for order_id, status, qty, price in zip(df.orderId.tolist(), df.orderStatus.tolist(), df.tradeQty.tolist(),
                                            df.tradePrice.tolist()):
        if status == -2:
            continue
        assert order_id not in final, (order_id, "a row after the final one", status)
        if status in (0, 1):
            fills += 1
            kind, limit, _, is_buy = issued[order_id]
            filled[order_id] = filled.get(order_id, 0) + qty
            assert round(price, 3) in allowed_prices, (order_id, price)
            if kind == 5:
                assert (price <= limit + 1e-9) if is_buy else (price >= limit - 1e-9), (order_id, price, limit)
        if status in (1, 2, -1):
            final[order_id] = status
    for order_id, (_, _, qty, _) in issued.items():
        done = filled.get(order_id, 0)
        assert done <= qty, (order_id, done, qty)
        if order_id in final:
            assert order_id not in open_by_id, order_id
        else:
            assert open_by_id.get(order_id) == qty - done, (order_id, open_by_id.get(order_id), qty, done)
    return fills


@pytest.mark.parametrize("exchange", ["XSHE", "XSHG"])
@pytest.mark.parametrize("latency", [-1.0, 0.0])
def test_random_streams_keep_every_fill_sound(sims, exchange, latency):
    deadline = time.monotonic() + BUDGET_S / 4
    seed = 0
    fills = 0
    while seed < 2 or time.monotonic() < deadline:
        rng = np.random.default_rng(seed)
        seed += 1
        sim = sims(exchange, {"latency": latency})
        book = Exchange(rng, exchange)
        issued, next_id, t = {}, 1, 0
        allowed = set()
        for _ in range(60):
            t += int(rng.integers(1, 400))
            records = []
            for _ in range(int(rng.integers(1, 6))):
                records += book.step(t)
            sim.engine.insert_market(ticks(records))
            allowed |= book.prices
            if rng.random() < 0.6:
                t += 1
                kind = int(rng.choice(USER_TYPES[exchange]))
                if issued and rng.random() < 0.15:
                    target = int(rng.choice(list(issued)))
                    sim.engine.insert_order(orders([(SYMBOL, clock(t), 6, 0.0, 0, 1, target)]))
                else:
                    is_buy = bool(rng.random() < 0.5)
                    price = round(10.0 + int(rng.integers(-10, 11)) * 0.01, 2)
                    qty = int(rng.integers(1, 10)) * 100
                    issued[next_id] = (kind, price, qty, is_buy)
                    # A resting user order fills at its own price.
                    allowed.add(round(price, 3))
                    assert sim.engine.insert_order(
                        orders([(SYMBOL, clock(t), kind, price, qty, 1 if is_buy else 2, 0)])).to_list() == [next_id]
                    next_id += 1
            seen = check(sim, issued, allowed)
        fills += seen
        sim.engine.drop()
    # The streams reach the user orders: the checks saw fills.
    assert fills > 0


SNAP_USER_TYPES = {"XSHE": [0, 1, 2, 3, 4, 5, 5, 5], "XSHG": [0, 1, 2, 3, 5, 5, 5, 7, 8, 9, 10]}


@pytest.mark.parametrize("exchange", ["XSHE", "XSHG"])
@pytest.mark.parametrize("config", [{"latency": 0.0}, {"latency": 100.0}, {"latency": -1.0},
                                    {"latency": 100.0, "mutualTrigger": 1.0},
                                    {"latency": 0.0, "matchingMode": 2.0}])
def test_random_snapshots_keep_every_fill_sound(exchange, config):
    from test_simulator_snapshot import SnapshotSim, order, snap

    symbols = ["600001", "600002"]
    fills = 0
    for seed in range(2):
        rng = np.random.default_rng(seed)
        sim = SnapshotSim(exchange, config=config, trades=config.get("matchingMode") == 2.0)
        try:
            issued, next_id, t, allowed = {}, 1, 0, set()
            mid = {s: 1000 for s in symbols}
            for _ in range(50):
                t += int(rng.integers(200, 3000))
                rows = []
                for s in symbols:
                    if rng.random() < 0.6:
                        mid[s] += int(rng.integers(-2, 3))
                        bids = [((mid[s] - k) / 100, int(rng.integers(0, 10)) * 100) for k in range(int(rng.integers(0, 6)))]
                        offers = [((mid[s] + 1 + k) / 100, int(rng.integers(0, 10)) * 100)
                                  for k in range(int(rng.integers(0, 6)))]
                        trades = [(mid[s] / 100, int(rng.integers(0, 5)) * 100) for _ in range(int(rng.integers(0, 3)))]
                        allowed |= {round(p, 3) for p, _ in bids + offers + trades}
                        rows.append(snap(s, clock(t), bids=bids, offers=offers, last=mid[s] / 100,
                                         total_bid=int(rng.integers(0, 3000)), total_offer=int(rng.integers(0, 3000)),
                                         trades=trades if config.get("matchingMode") == 2.0 else None))
                if rows:
                    sim.market(*rows)
                if rng.random() < 0.7:
                    t += int(rng.integers(1, 200))
                    s = symbols[int(rng.integers(0, 2))]
                    if issued and rng.random() < 0.2:
                        sim.orders(order(s, clock(t), 6, 0.0, 0, 1, int(rng.choice(list(issued)))))
                    else:
                        kind = int(rng.choice(SNAP_USER_TYPES[exchange]))
                        is_buy = bool(rng.random() < 0.5)
                        price = (mid[s] + int(rng.integers(-4, 5))) / 100
                        qty = int(rng.integers(1, 8)) * 100
                        allowed.add(round(price, 3))
                        assert sim.orders(order(s, clock(t), kind, price, qty, 1 if is_buy else 2)).to_list() == [next_id]
                        issued[next_id] = (kind, price, qty, is_buy)
                        next_id += 1
                check(sim, issued, allowed)
            sim.engine.reset(True)
            fills += check(sim, issued, allowed)
        finally:
            sim.engine.drop()
    assert fills > 0


@pytest.mark.parametrize("data_type,config", [(4, {"latency": 0.0}), (4, {"latency": -1.0, "matchingMode": 2.0}),
                                              (5, {"latency": 0.0}), (5, {"latency": -1.0, "matchingMode": 2.0})])
def test_random_bars_keep_every_fill_sound(sims_bars, data_type, config):
    from test_simulator_bars import bar, order

    fills = 0
    for seed in range(2):
        rng = np.random.default_rng(seed)
        sim = sims_bars(data_type, config=dict(config, orderBookMatchingRatio=0.5))
        issued, next_id, allowed = {}, 1, set()
        close = 1000
        for minute in range(60):
            stamp = clock(minute * 60_000)
            open_ = close
            close = open_ + int(rng.integers(-3, 4))
            low, high = min(open_, close) - int(rng.integers(0, 3)), max(open_, close) + int(rng.integers(0, 3))
            allowed |= {round(p / 100, 3) for p in (open_, close, low, high)}
            volume = int(rng.integers(-2, 20)) * 100
            sim.bars(bar("000001", stamp, open_ / 100, low / 100, high / 100, close / 100, volume))
            if rng.random() < 0.7:
                when = clock(minute * 60_000 + int(rng.integers(1, 59_000)))
                if issued and rng.random() < 0.2:
                    sim.orders(order("000001", when, 6, 0.0, 0, 1, int(rng.choice(list(issued)))))
                else:
                    kind = int(rng.choice([0, 5, 5, 5, 3]))
                    is_buy = bool(rng.random() < 0.5)
                    price = (close + int(rng.integers(-4, 5))) / 100
                    qty = int(rng.integers(1, 8)) * 100
                    allowed.add(round(price, 3))
                    assert sim.orders(order("000001", when, kind, price, qty, 1 if is_buy else 2)).to_list() == [next_id]
                    issued[next_id] = (kind, price, qty, is_buy)
                    next_id += 1
            check(sim, issued, allowed)
        sim.engine.reset(True)
        fills += check(sim, issued, allowed)
    assert fills > 0


sims_bars = simulator_fixture(BarSim)
