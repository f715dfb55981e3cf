"""Random futures and option strategies with hostile orders (zero, negative and huge quantities, unknown
directions and symbols, negative prices and, through the simulator, prices no market gives): after every
order the engine's available cash, equity, margin, fees and positions equal the same figures recomputed
from the fill rows of its trade table (positions as first-in first-out lots, fees by commission mode,
margins by the exchange formulas), and an order that does not fill leaves every figure as it was."""
import datetime as dt
import math
from collections import deque

import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m
from backtest_helpers import BT, BacktestRun, config_from, engine_namer, nine_field_order, py

HOSTILE_QTY = [0, -3, 2 ** 40 + 1, 2 ** 62]
HOSTILE_DIRECTION = [0, 6, -1]


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


# ---- the account recomputed from the fill rows

class Book:
    """Each contract's long and short lots and the money of the fills; `contracts` maps a symbol to its
    reference row (multiplier, tradeUnit, marginRatio, commission, deliveryCommissionMode...)."""

    def __init__(self, contracts, cash):
        self.contracts, self.initial = contracts, cash
        self.lots = {(s, side): deque() for s in contracts for side in ("long", "short")}
        self.flow = self.fees = 0.0

    def unit(self, symbol):
        c = self.contracts[symbol]
        return c["multiplier"] * c["tradeUnit"]

    def fee(self, symbol, price, qty):
        c = self.contracts[symbol]
        return c["commission"] * qty if c["deliveryCommissionMode"] == 1 else c["commission"] * price * qty * self.unit(symbol)

    def fill(self, symbol, direction, price, qty):
        side = "long" if direction in (1, 3) else "short"
        lots = self.lots[(symbol, side)]
        if direction in (1, 2):
            lots.append([price, qty])
        else:
            left = qty
            while left:
                take = min(left, lots[0][1])
                lots[0][1] -= take
                left -= take
                if not lots[0][1]:
                    lots.popleft()
        value = price * qty * self.unit(symbol)
        self.flow += value if direction in (2, 3) else -value
        self.fees += self.fee(symbol, price, qty)

    def held(self, symbol, side):
        return sum(q for _, q in self.lots[(symbol, side)])

    def cost(self, symbol, side):
        return sum(p * q for p, q in self.lots[(symbol, side)])

    def equity(self, prices):
        """Cash plus the floating and realized results: independent of how closes meet the lots."""
        held = sum((self.held(s, "long") - self.held(s, "short")) * prices[s] * self.unit(s) for s in self.contracts)
        return self.initial + self.flow - self.fees + held

    def futures_margin(self, prices):
        return sum((self.held(s, "long") + self.held(s, "short")) * prices[s] * self.unit(s) *
                   self.contracts[s]["marginRatio"] for s in self.contracts)

    def short_floating(self, prices):
        return sum((self.cost(s, "short") - self.held(s, "short") * prices[s]) * self.unit(s) for s in self.contracts)

    def long_value(self, prices):
        return sum(self.held(s, "long") * prices[s] * self.unit(s) for s in self.contracts)

    def option_margin(self, prices, underlying):
        """Written exchange-traded-fund options: (P + max(0.12 U - X, 0.07 U)) q e for a call,
        min(P + max(0.12 U - X, 0.07 K), K) q e for a put."""
        total = 0.0
        for s, c in self.contracts.items():
            q, p, u, k, e = self.held(s, "short"), prices[s], underlying[s], c["strikePrice"], self.unit(s)
            if c["type"] == 1:
                total += (p + max(0.12 * u - max(k - u, 0.0), 0.07 * u)) * q * e
            else:
                total += min(p + max(0.12 * u - max(u - k, 0.0), 0.07 * k), k) * q * e
        return total


def replay(book_of, details):
    book = book_of()
    fills = details[details.orderStatus.isin([0, 1])]
    for row in fills.itertuples():
        book.fill(row.symbol, int(row.direction), float(row.tradePrice), int(row.tradeQty))
    return book, len(fills)


def close(a, b):
    return math.isclose(a, b, rel_tol=1e-9, abs_tol=1e-6)


# ---- engines and data

FUTURES = {"rb2405": dict(multiplier=10.0, tradeUnit=1.0, marginRatio=0.1, commission=2.5, deliveryCommissionMode=1),
           "IF2405": dict(multiplier=300.0, tradeUnit=1.0, marginRatio=0.12, commission=0.000023,
                          deliveryCommissionMode=2)}
OPTIONS = {"CALL3000": dict(multiplier=10000.0, tradeUnit=1.0, marginRatio=0.1, commission=1.6,
                            deliveryCommissionMode=1, type=1, strikePrice=3.0),
           "PUT3000": dict(multiplier=10000.0, tradeUnit=1.0, marginRatio=0.1, commission=0.0003,
                           deliveryCommissionMode=2, type=2, strikePrice=3.0)}
DAY = dt.date(2024, 1, 2)


def futures_reference():
    frame = pd.DataFrame([dict(symbol=s, **c, priceUnit=1.0, priceTick=0.2) for s, c in FUTURES.items()])
    frame["deliveryCommissionMode"] = frame["deliveryCommissionMode"].astype(np.int32)
    return m.Table.from_pandas(frame)


def option_reference():
    frame = pd.DataFrame([dict(symbol=s, underlyingAssetType=3, **c, priceUnit=1.0, priceTick=0.0001,
                               lastTradingDay=dt.date(2024, 6, 26), exerciseDate=dt.date(2024, 6, 26),
                               exerciseSettlementDate=dt.date(2024, 6, 27)) for s, c in OPTIONS.items()])
    for col in ("underlyingAssetType", "type", "deliveryCommissionMode"):
        frame[col] = frame[col].astype(np.int32)
    return m.Table.from_pandas(frame, types={c: "DATE" for c in ("lastTradingDay", "exerciseDate",
                                                                    "exerciseSettlementDate")})


def minute_bars(rng, symbols, start, step, days=5, minutes=8, underlying=None):
    """Random walks per symbol, one bar a minute; with `underlying` the walk of the options' underlying."""
    rows = []
    level = dict(start)
    under = underlying
    for d in pd.bdate_range(DAY, periods=days):
        for k in range(minutes):
            t = d + pd.Timedelta(hours=9, minutes=31 + k)
            if underlying is not None:
                under = round(under * math.exp(rng.normal(0, 0.01)), 4)
            for s in symbols:
                level[s] = max(step, round(level[s] * math.exp(rng.normal(0, 0.01)) / step) * step)
                rows.append((s, t, level[s], under))
    n = len(rows)
    closes = [r[2] for r in rows]
    times = pd.to_datetime([r[1] for r in rows]).astype("datetime64[ms]")
    frame = pd.DataFrame({
        "symbol": pd.Series([r[0] for r in rows], dtype=object), "symbolSource": pd.Series(["X"] * n, dtype=object),
        "tradeTime": times, "tradingDay": times.normalize(), "open": closes, "low": closes, "high": closes,
        "close": closes, "volume": np.full(n, 10 ** 6, dtype=np.int64),
        "upLimitPrice": [c * 1.5 for c in closes], "downLimitPrice": [c * 0.5 for c in closes]})
    if underlying is not None:
        frame["underlyingPrice"] = [r[3] for r in rows]
    return m.Table.from_pandas(frame, types={"tradingDay": "DATE"})


class FuturesRun(BacktestRun):
    names = engine_namer("bt_futures_property")
    reference = futures_reference
    group = "futures"

    @classmethod
    def config(cls, **over):
        return config_from({"startDate": DAY, "endDate": dt.date(2024, 12, 31), "strategyGroup": cls.group,
                            "cash": 1e6, "dataType": m.Int(3), "matchingMode": m.Int(3)}, over)


class OptionRun(FuturesRun):
    names = engine_namer("bt_option_property")
    reference = option_reference
    group = "option"


def random_order(rng, symbols, close, time, mode, tick):
    """One order, hostile one time in five."""
    symbol = symbols[int(rng.integers(0, len(symbols)))] if rng.random() > 0.03 else "zz9999"
    direction = int(rng.integers(1, 5)) if rng.random() > 0.05 else int(rng.choice(HOSTILE_DIRECTION))
    qty = int(rng.integers(1, 8)) if rng.random() > 0.08 else int(rng.choice(HOSTILE_QTY))
    last = close.get(symbol, 100.0)
    if mode == 3 and rng.random() < 0.5:
        kind, price = 5, max(tick, round(last * rng.uniform(0.97, 1.03) / tick) * tick)
    else:
        kind, price = 0, last
    if rng.random() < 0.05:
        price = -1.0
    elif mode != 3 and rng.random() < 0.1:
        price = 1e18  # the simulator refuses it
    return nine_field_order(symbol, "X", time, kind, price, qty, direction)


def engine_figures(e, symbols):
    row = BT["getTotalPortfolios"](e).to_pandas().iloc[0]
    positions = {}
    for s in symbols:
        p = BT["getPosition"](e, s)
        positions[s] = (py(p["longPosition"]), py(p["shortPosition"])) if len(p) else (0, 0)
    return dict(cash=py(BT["getAvailableCash"](e)), equity=float(row.totalEquity), margin=float(row.margin),
                fee=float(row.totalFee), positions=positions)


def run_random(run_class, rng, symbols, book_of, expected, data, mode, tick):
    """Feeds `data` to a strategy of random orders; after each order checks the engine against
    `expected` (book, prices, underlying prices) and a refused order against the figures before it."""
    checks = {"orders": 0, "refused": 0, "fills": 0}
    state = {"close": {}, "under": {}}

    def on_bar(ctx, msg, ind):
        e = ctx["engine"]
        for s in symbols:
            if s in msg:
                state["close"][s] = py(msg[s]["close"])
                if "underlyingPrice" in msg[s]:
                    state["under"][s] = py(msg[s]["underlyingPrice"])
        for _ in range(int(rng.integers(1, 5))):
            before = engine_figures(e, symbols)
            fills_before = replay(book_of, BT["getTradeDetails"](e).to_pandas())[1]
            try:
                BT["submitOrder"](e, random_order(rng, symbols, state["close"], py(ctx["tradeTime"]), mode, tick))
            except Exception:
                pass
            after = engine_figures(e, symbols)
            book, fills = replay(book_of, BT["getTradeDetails"](e).to_pandas())
            checks["orders"] += 1
            if fills == fills_before:
                checks["refused"] += 1
                assert after == before
            checks["fills"] = fills
            assert not len(BT["backtestGetOpenOrders"](e))
            want = expected(book, state["close"], state["under"])
            for key in ("cash", "equity", "margin", "fee"):
                assert close(after[key], want[key]), (key, after[key], want[key])
            for s in symbols:
                assert after["positions"][s] == (book.held(s, "long"), book.held(s, "short"))

    run = run_class({"onBar": on_bar}, matchingMode=m.Int(mode))
    run.feed(data)
    run.end()
    run.drop()
    return checks


def futures_expected(book, prices, _):
    equity, margin = book.equity(prices), book.futures_margin(prices)
    return dict(cash=equity - margin, equity=equity, margin=margin, fee=book.fees)


def option_expected(book, prices, underlying):
    equity, margin = book.equity(prices), book.option_margin(prices, underlying)
    cash = equity - book.long_value(prices) - book.short_floating(prices) - margin
    return dict(cash=cash, equity=equity, margin=margin, fee=book.fees)


@pytest.mark.parametrize("mode", [3, 1])
@pytest.mark.parametrize("seed", range(3))
def test_futures_figures_follow_the_fill_rows(seed, mode):
    rng = np.random.default_rng(seed)
    symbols = list(FUTURES)
    data = minute_bars(rng, symbols, {"rb2405": 3600.0, "IF2405": 3500.0}, 0.2)
    checks = run_random(FuturesRun, rng, symbols, lambda: Book(FUTURES, 1e6), futures_expected, data, mode, 0.2)
    assert checks["orders"] > 60 and checks["refused"] > 5 and checks["fills"] > 20


@pytest.mark.parametrize("mode", [3, 1])
@pytest.mark.parametrize("seed", range(3))
def test_option_figures_follow_the_fill_rows(seed, mode):
    rng = np.random.default_rng(100 + seed)
    symbols = list(OPTIONS)
    data = minute_bars(rng, symbols, {"CALL3000": 0.12, "PUT3000": 0.1}, 0.0001, underlying=3.0)
    checks = run_random(OptionRun, rng, symbols, lambda: Book(OPTIONS, 1e6), option_expected, data, mode, 0.0001)
    assert checks["orders"] > 60 and checks["refused"] > 5 and checks["fills"] > 20


# ---- options held into their last trading day, stand alone

EXPIRY = dt.date(2024, 1, 4)


def expiring_reference(book):
    frame = pd.DataFrame([dict(symbol=s, underlyingAssetType=3, multiplier=10000.0, type=kind, strikePrice=strike,
                               marginRatio=0.1, tradeUnit=1.0, priceUnit=1.0, priceTick=0.0001, commission=0.0,
                               deliveryCommissionMode=1, lastTradingDay=EXPIRY, exerciseDate=EXPIRY,
                               exerciseSettlementDate=EXPIRY + dt.timedelta(days=1))
                          for s, (kind, strike, _) in book.items()])
    for col in ("underlyingAssetType", "type", "deliveryCommissionMode"):
        frame[col] = frame[col].astype(np.int32)
    return m.Table.from_pandas(frame, types={c: "DATE" for c in ("lastTradingDay", "exerciseDate",
                                                                    "exerciseSettlementDate")})


@pytest.mark.parametrize("seed", range(3))
def test_a_stand_alone_option_engine_closes_what_expires_at_the_last_price_in_or_out_of_the_money(seed):
    """Options held into their last trading day, on either side of their strikes: the engine without a futures
    account exercises none, closes each at its last price of the day, and the equity is the premiums' change."""
    rng = np.random.default_rng(200 + seed)
    book = {f"OP{i}": (int(rng.integers(1, 3)), float(round(rng.uniform(2.8, 3.2), 2)),
                       int(rng.choice([-1, 1])) * int(rng.integers(1, 6))) for i in range(6)}
    data = minute_bars(rng, list(book), {s: 0.1 for s in book}, 0.0001, days=4, underlying=3.0)
    run = OptionRun({"onBar": lambda ctx, msg, ind: None}, ref=expiring_reference(book))
    for s, (_, _, qty) in book.items():
        run.call("setPosition", s, qty, 0.1, 0.1)
    run.feed(data)
    run.end()
    frame = data.to_pandas()
    last = frame[frame.tradingDay == pd.Timestamp(EXPIRY)].groupby("symbol").close.last()
    details = run.frame("getTradeDetails")
    assert sorted(zip(details.label, details.symbol, details.direction, details.tradeQty, details.tradePrice)) == \
        sorted(("__auto_close_position_on_last_trading_day", s, 3 if qty > 0 else 4, abs(qty), last[s])
               for s, (_, _, qty) in book.items())
    for s in book:
        p = run.call("getPosition", s)
        assert (py(p["longPosition"]), py(p["shortPosition"])) == (0, 0)
    equity = 1e6 + sum((last[s] - 0.1) * 10000.0 * qty for s, (_, _, qty) in book.items())
    assert close(run.frame("getDailyTotalPortfolios").totalEquity.iloc[-1], equity)
    run.drop()
