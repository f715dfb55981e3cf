"""Random stock and futures strategies on one shared cash, through the simulator, with hostile orders (zero,
negative and huge quantities, unknown directions, negative prices and prices no market gives): after every
order both accounts read one available cash, and it, the equity and the positions equal the figures
recomputed from the fill rows of the trade table (stock value with commission and tax, futures results at
the last price less their margin), and an order that does not fill leaves every figure as it was."""
import datetime as dt
import math

import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m
from backtest_helpers import BT, BacktestRun, config_from, engine_namer, py

STOCK, FUT = "600000.XSHG", "IF2404"
DAY = dt.date(2024, 4, 1)
COMMISSION, TAX = 0.0003, 0.001
MULTIPLIER, MARGIN_RATIO, FUT_FEE = 300.0, 0.125, 2.0
HOSTILE_QTY = [0, -1, 2 ** 40 + 1, 2 ** 62]


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


def futures_reference():
    frame = pd.DataFrame({"symbol": pd.Series([FUT], dtype=object), "multiplier": [MULTIPLIER],
                          "marginRatio": [MARGIN_RATIO], "tradeUnit": [1.0], "priceUnit": [1.0], "priceTick": [0.2],
                          "commission": [FUT_FEE], "deliveryCommissionMode": np.array([1], dtype=np.int32)})
    return m.Table.from_pandas(frame)


class Run(BacktestRun):
    names = engine_namer("bt_multi_property")
    reference = futures_reference

    @staticmethod
    def config(**over):
        return config_from({"startDate": DAY, "endDate": dt.date(2024, 12, 31), "strategyGroup": "multiAsset",
                            "cash": {"stock,futures": 1e6}, "dataType": m.Int(3), "matchingMode": m.Int(1),
                            "commission": COMMISSION, "tax": TAX}, over)


def unified_bars(rows, underlying=False):
    """One multi-asset bar table from (symbol, assetType, time, close[, underlyingPrice]) rows, each bar flat at
    its close, limits 10% away."""
    n = len(rows)
    times = pd.to_datetime([r[2] for r in rows]).astype("datetime64[ms]")
    closes = [r[3] for r in rows]
    frame = pd.DataFrame({
        "symbol": pd.Series([r[0] for r in rows], dtype=object), "symbolSource": pd.Series(["X"] * n, dtype=object),
        "tradeTime": times, "tradingDay": times.normalize(), "open": closes, "low": closes, "high": closes,
        "close": closes, "volume": np.full(n, 10 ** 6, dtype=np.int64), "upLimitPrice": [c * 1.1 for c in closes],
        "downLimitPrice": [c * 0.9 for c in closes], "assetType": np.array([r[1] for r in rows], dtype=np.int32)})
    if underlying:
        frame["underlyingPrice"] = [r[4] for r in rows]
    return m.Table.from_pandas(frame, types={"tradingDay": "DATE"})


def random_walk_bars(rng, days=5, minutes=10):
    rows = []
    level = {STOCK: 10.0, FUT: 3500.0}
    for d in pd.bdate_range(DAY, periods=days):
        for k in range(minutes):
            t = d + pd.Timedelta(hours=9, minutes=31 + k)
            level[STOCK] = round(level[STOCK] * math.exp(rng.normal(0, 0.01)), 2)
            level[FUT] = round(level[FUT] * math.exp(rng.normal(0, 0.005)) / 0.2) * 0.2
            rows += [(STOCK, 0, t, level[STOCK]), (FUT, 1, t, level[FUT])]
    return unified_bars(rows)


def expected(details, prices):
    """Available cash, equity and positions of the moment from the fill rows."""
    fills = details[details.orderStatus.isin([0, 1])]
    cash, stock, long_, short = 1e6, 0, 0, 0
    for row in fills.itertuples():
        p, q, d = float(row.tradePrice), int(row.tradeQty), int(row.direction)
        if row.assetType == "stock":
            value = p * q
            cash += -value * (1 + COMMISSION) if d == 1 else value * (1 - COMMISSION - TAX)
            stock += q if d == 1 else -q
        else:
            value = p * q * MULTIPLIER
            cash += (value if d in (2, 3) else -value) - FUT_FEE * q
            long_ += {1: q, 3: -q}.get(d, 0)
            short += {2: q, 4: -q}.get(d, 0)
    futures_value = (long_ - short) * prices[FUT] * MULTIPLIER
    margin = (long_ + short) * prices[FUT] * MULTIPLIER * MARGIN_RATIO
    available = cash + futures_value - margin
    equity = cash + futures_value + stock * prices[STOCK]
    return dict(available=available, equity=equity), (stock, long_, short), len(fills)


def random_order(rng, prices, time):
    if rng.random() < 0.5:
        symbol, direction, qty = STOCK, int(rng.choice([1, 3])), int(rng.integers(1, 30)) * 100
    else:
        symbol, direction, qty = FUT, int(rng.integers(1, 5)), int(rng.integers(1, 4))
    if rng.random() < 0.05:
        direction = int(rng.choice([0, 7]))
    if rng.random() < 0.08:
        qty = int(rng.choice(HOSTILE_QTY))
    price = round(prices[symbol] * (1.03 if direction in (1, 4) else 0.97), 2 if symbol == STOCK else 1)
    roll = rng.random()
    if roll < 0.05:
        price = -1.0
    elif roll < 0.12:
        price = 1e18  # the simulator refuses it
    return (symbol, "X", pd.Timestamp(time), m.Int(5), float(price), None, None, qty, m.Int(direction), None,
            None, None)


def figures(e):
    stock = BT["getPosition"](e, STOCK, "stock")
    fut = BT["getPosition"](e, FUT, "futures")
    portfolio = BT["getTotalPortfolios"](e, "strategy").to_pandas().iloc[0]
    return dict(cash=[py(BT["getAvailableCash"](e, a)) for a in ("stock", "futures")],
                equity=float(portfolio.totalEquity),
                positions=(py(stock["longPosition"]) if len(stock) else 0,
                           py(fut["longPosition"]) if len(fut) else 0, py(fut["shortPosition"]) if len(fut) else 0))


def open_orders(e):
    return sum(len(BT["backtestGetOpenOrders"](e, "", None, "", False, a)) for a in ("stock", "futures"))


@pytest.mark.parametrize("seed", range(4))
def test_shared_cash_follows_the_fill_rows(seed):
    """Orders rest until the simulator meets the step's bars: at the start of each step they have filled
    (their limits are through the market), and the figures are checked against the fill rows there; an
    order refused at intake, by an error or a rejection row, is checked against the figures just before it."""
    rng = np.random.default_rng(seed)
    prices, counts = {}, {"orders": 0, "refused": 0, "fills": 0}

    def check(e):
        after = figures(e)
        want, positions, fills = expected(BT["getTradeDetails"](e).to_pandas(), prices)
        assert after["cash"][0] == after["cash"][1]
        assert math.isclose(after["cash"][0], want["available"], rel_tol=1e-9, abs_tol=1e-6)
        assert math.isclose(after["equity"], want["equity"], rel_tol=1e-9, abs_tol=1e-6)
        assert after["positions"] == positions
        counts["fills"] = fills

    def on_bar(ctx, msg, ind):
        e = ctx["engine"]
        for s in (STOCK, FUT):
            if s in msg:
                prices[s] = py(msg[s]["close"])
        if len(prices) < 2:
            return
        assert not open_orders(e)
        check(e)
        for _ in range(int(rng.integers(1, 4))):
            before = figures(e)
            rows_before = len(BT["getTradeDetails"](e).to_pandas())
            refused = False
            try:
                BT["submitOrder"](e, random_order(rng, prices, py(ctx["tradeTime"])))
            except Exception:
                refused = True
            details = BT["getTradeDetails"](e).to_pandas()
            refused = refused or (len(details) > rows_before and (details.orderStatus.iloc[rows_before:] == -1).all())
            counts["orders"] += 1
            after = figures(e)
            assert after["cash"][0] == after["cash"][1]
            if refused:
                counts["refused"] += 1
                assert after == before

    run = Run({"onBar": on_bar})
    run.feed({"multiAsset": random_walk_bars(rng)})
    run.end()
    assert counts["orders"] > 60 and counts["refused"] > 10 and counts["fills"] > 20
    run.drop()


# ---- options on the futures, held into their last trading day

OPTION_MULTIPLIER = 100.0
EXPIRY, AFTER = pd.Timestamp("2024-04-19"), pd.Timestamp("2024-04-22")
AUTO_EXERCISE = "__auto_exercise_option_on_last_trading_day"
AUTO_CLOSE = "__auto_close_position_on_last_trading_day"


def option_book(rng, n):
    """n options on FUT, calls and puts with strikes around 3500: {symbol: (type, strike, quantity held)}."""
    book = {}
    for i in range(n):
        kind = int(rng.integers(1, 3))
        book[f"IO{i}"] = (kind, float(round(rng.uniform(3300, 3700) / 0.2) * 0.2),
                          int(rng.choice([-1, 1])) * int(rng.integers(1, 6)))
    return book


def expiry_reference(book):
    symbols = [FUT] + list(book)
    n = len(symbols)
    frame = pd.DataFrame({
        "symbol": pd.Series(symbols, dtype=object), "assetType": np.array([1] + [3] * (n - 1), dtype=np.int32),
        "optType": np.array([0] + [c[0] for c in book.values()], dtype=np.int32),
        "strikePrice": [0.0] + [c[1] for c in book.values()],
        "multiplier": [MULTIPLIER] + [OPTION_MULTIPLIER] * (n - 1), "marginRatio": [MARGIN_RATIO] + [0.1] * (n - 1),
        "tradeUnit": [1.0] * n, "priceUnit": [1.0] * n, "priceTick": [0.2] * n, "commission": [0.0] * n,
        "deliveryCommissionMode": np.array([1] * n, dtype=np.int32), "lastTradingDay": [EXPIRY] * n,
        "exerciseDate": [EXPIRY] * n, "exerciseSettlementDate": [AFTER] * n,
        "underlyingCode": pd.Series([""] + [FUT] * (n - 1), dtype=object)})
    return m.Table.from_pandas(frame, types={c: "DATE" for c in ("lastTradingDay", "exerciseDate",
                                                                    "exerciseSettlementDate")})


def expiry_walk(rng, book):
    """Minute bars from two days before the last trading day to the day after it: FUT on a random walk, the
    options on random walks of their premiums with FUT's close as their underlying price (none after their last day)."""
    rows, level = [], 3500.0
    premium = {s: rng.uniform(20, 150) for s in book}
    for day in pd.bdate_range(EXPIRY - pd.Timedelta(days=2), AFTER):
        for k in range(4):
            t = day + pd.Timedelta(hours=9, minutes=31 + k)
            level = round(level * math.exp(rng.normal(0, 0.01)) / 0.2) * 0.2
            rows.append((FUT, 1, t, level, np.nan))
            if day <= EXPIRY:
                for s in book:
                    premium[s] = max(0.2, round(premium[s] * math.exp(rng.normal(0, 0.01)), 1))
                    rows.append((s, 2, t, premium[s], level))
    return unified_bars(rows, underlying=True), pd.DataFrame(rows, columns=[
        "symbol", "assetType", "time", "close", "underlying"])


@pytest.mark.parametrize("seed", range(4))
def test_expiring_options_are_exercised_exactly_when_in_the_money(seed):
    """Each option held into its last trading day is exercised when the futures' last price of that day is
    beyond its strike (above for a call, below for a put), its net position closed at its last price and
    the futures opened at theirs; every other one is closed at its last price. The final equity is the
    options' change of value and the opened futures' result."""
    rng = np.random.default_rng(seed)
    book = option_book(rng, 8)
    data, rows = expiry_walk(rng, book)
    opened = {}

    def on_bar(ctx, msg, ind):
        # The book is bought and written at the first bar by limit orders through the market.
        if opened:
            return
        for s, (_, _, qty) in book.items():
            close = py(msg[s]["close"])
            opened[s] = True
            BT["submitOrder"](ctx["engine"], (s, "X", pd.Timestamp(py(ctx["tradeTime"])), m.Int(5),
                                              round(close * (1.05 if qty > 0 else 0.95), 1), None, None, abs(qty),
                                              m.Int(1 if qty > 0 else 2), None, None, None), "", m.Int(0), "option")
    run = Run({"onBar": on_bar}, ref=expiry_reference(book), cash={"stock,futures,option": 1e8})
    run.feed({"multiAsset": data})
    run.end()
    on_expiry = rows[rows.time.dt.normalize() == EXPIRY]
    last = on_expiry.groupby("symbol").close.last()
    futures_at_expiry, futures_end = last[FUT], rows[rows.symbol == FUT].close.iloc[-1]
    details = run.frame("getTradeDetails")
    fills = details[(details.orderStatus == 1) & (details.label == "")]
    assert sorted(fills.symbol) == sorted(book)
    opened = dict(zip(fills.symbol, fills.tradePrice))
    want_legs, longs, shorts, equity = [], 0, 0, 1e8
    def units(price):   # prices meet in the futures' unit, 0.001
        return round(price * 1000)

    for s, (kind, strike, qty) in book.items():
        # The walk's prices (round(x / 0.2) x 0.2) lie a rounding step off their units as often as not.
        ahead = units(futures_at_expiry) - units(strike)
        in_the_money = ahead > 0 if kind == 1 else ahead < 0
        option_leg = (s, "option", 3 if qty > 0 else 4, abs(qty), units(last[s]))
        equity += (last[s] - opened[s]) * OPTION_MULTIPLIER * qty
        if not in_the_money:
            want_legs.append((AUTO_CLOSE,) + option_leg)
            continue
        want_legs.append((AUTO_EXERCISE,) + option_leg)
        opens_long = (kind == 1) == (qty > 0)
        want_legs.append((AUTO_EXERCISE, FUT, "futures", 1 if opens_long else 2, abs(qty), units(futures_at_expiry)))
        longs += abs(qty) if opens_long else 0
        shorts += 0 if opens_long else abs(qty)
    equity += (futures_end - futures_at_expiry) * MULTIPLIER * (longs - shorts)
    booked = details[(details.tradeQty > 0) & details.label.isin([AUTO_EXERCISE, AUTO_CLOSE])]
    got = sorted(zip(booked.label, booked.symbol, booked.assetType, booked.direction, booked.tradeQty,
                     map(units, booked.tradePrice)))
    assert got == sorted(want_legs)
    futures = run.call("getPosition", FUT, "futures")
    held = (py(futures["longPosition"]), py(futures["shortPosition"])) if len(futures) else (0, 0)
    assert held == (longs, shorts)
    final = run.frame("getDailyTotalPortfolios", "strategy").totalEquity.iloc[-1]
    assert math.isclose(final, equity, rel_tol=1e-12, abs_tol=1e-4)
    run.drop()
