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


def random_walk_bars(rng, days=5, minutes=10):
    rows = []
    level = {STOCK: 10.0, FUT: 3500.0}
    for d in pd.bdate_range(DAY, periods=days):
        for k in range(minutes):
            t = d + pd.Timedelta(hours=9, minutes=31 + k)
            level[STOCK] = round(level[STOCK] * math.exp(rng.normal(0, 0.01)), 2)
            level[FUT] = round(level[FUT] * math.exp(rng.normal(0, 0.005)) / 0.2) * 0.2
            rows += [(STOCK, 0, t, level[STOCK]), (FUT, 1, t, level[FUT])]
    n = len(rows)
    times = pd.to_datetime([r[2] for r in rows]).astype("datetime64[ms]")
    closes = [r[3] for r in rows]
    frame = pd.DataFrame({
        "symbol": pd.Series([r[0] for r in rows], dtype=object), "symbolSource": pd.Series(["X"] * n, dtype=object),
        "tradeTime": times, "tradingDay": times.normalize(), "open": closes, "low": closes, "high": closes,
        "close": closes, "volume": np.full(n, 10 ** 6, dtype=np.int64), "upLimitPrice": [c * 1.1 for c in closes],
        "downLimitPrice": [c * 0.9 for c in closes], "assetType": np.array([r[1] for r in rows], dtype=np.int32)})
    return m.Table.from_pandas(frame, types={"tradingDay": "DATE"})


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
