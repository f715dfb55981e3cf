"""Random securities-credit strategies over one trading day with hostile orders (zero, negative and huge
quantities, unknown directions and symbols, negative prices): after every order the available cash, the
margin debt, the market values, the equity and the maintenance ratio equal the same figures recomputed
from the fill rows of the trade table (collateral bought and sold with commission and tax, margin buys
financed with their commission paid in cash), and an order that does not fill leaves every figure as it was."""
import datetime as dt
import math

import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m
from backtest_helpers import BT, BacktestRun, config_from, engine_namer, py

COLLATERAL, FINANCED = "600000.XSHG", "600036.XSHG"
DAY = dt.date(2024, 3, 1)
COMMISSION, TAX = 0.0003, 0.001
HOSTILE_QTY = [0, -100, 2 ** 40 + 1, 2 ** 62]
FIGURES = ["availableCash", "marginDebt", "marginSecuMarketValue", "totalMarketValue", "totalEquity",
           "maintenanceMargin"]


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


def reference():
    rows = [dict(symbol=s, tradeDate=DAY, symbolSource="XSHG", securityRating="A", marginable=True,
                 conversionRatio=0.7, tradingMargin=0.5, lendingMargin=0.5, eligibleForMarginTrading=True,
                 eligibleForLending=True) for s in (COLLATERAL, FINANCED)]
    return m.Table.from_pandas(pd.DataFrame(rows), types={"tradeDate": "DATE"})


class Run(BacktestRun):
    names = engine_namer("bt_margin_property")
    reference = reference

    @staticmethod
    def config(**over):
        return config_from({"startDate": DAY, "endDate": dt.date(2024, 12, 31),
                            "strategyGroup": "securityCreditAccount", "cash": 1e6, "dataType": m.Int(3),
                            "matchingMode": m.Int(3), "commission": COMMISSION, "tax": TAX, "lineOfCredit": 1e6,
                            "marginTradingInterestRate": 0.0835, "secuLendingInterestRate": 0.1,
                            "maintenanceMargin": np.array([1.5, 1.3, 1.1])}, over)


def minute_bars(rng, minutes=30):
    level = {COLLATERAL: 10.0, FINANCED: 30.0}
    rows = []
    for k in range(minutes):
        t = pd.Timestamp(DAY) + pd.Timedelta(hours=9, minutes=31 + k)
        for s in level:
            level[s] = round(level[s] * math.exp(rng.normal(0, 0.01)), 2)
            rows.append((s, t, level[s]))
    closes = [r[2] for r in rows]
    return pd.DataFrame({"symbol": pd.Series([r[0] for r in rows], dtype=object),
                         "tradeTime": pd.to_datetime([r[1] for r in rows]).astype("datetime64[ms]"),
                         "open": closes, "low": closes, "high": closes, "close": closes,
                         "volume": np.full(len(rows), 10 ** 7, dtype=np.int64),
                         "upLimitPrice": [c * 1.1 for c in closes], "downLimitPrice": [c * 0.9 for c in closes]})


def expected(details, prices):
    """The figures of the moment from the fill rows: collateral orders (1, 2) on one symbol, margin buys (3)
    on the other, within the day (no interest yet)."""
    fills = details[details.orderStatus.isin([0, 1])]
    cash, held, debt, bought, cost = 1e6, 0, 0.0, 0, 0.0
    for row in fills.itertuples():
        p, q, d = float(row.tradePrice), int(row.tradeQty), int(row.direction)
        if d == 1:
            cash -= p * q * (1 + COMMISSION)
            held += q
        elif d == 2:
            cash += p * q - p * q * (COMMISSION + TAX)
            held -= q
        elif d == 3:
            cash -= p * q * COMMISSION
            debt += p * q
            bought += q
            cost += p * q
        else:
            raise AssertionError(f"unexpected fill direction {d}")
    collateral = held * prices[COLLATERAL]
    market = collateral + bought * prices[FINANCED] - cost
    ratio = (cash + collateral + bought * prices[FINANCED]) / cost if bought else 1000.0
    return dict(availableCash=cash, marginDebt=debt, marginSecuMarketValue=collateral, totalMarketValue=market,
                totalEquity=market + cash, maintenanceMargin=ratio), held, bought, len(fills)


def random_order(rng, prices, time):
    if rng.random() < 0.5:
        symbol, direction = COLLATERAL, int(rng.choice([1, 1, 2]))
    else:
        symbol, direction = FINANCED, 3
    if rng.random() < 0.05:
        direction = int(rng.choice([0, 9, -2]))
    if rng.random() < 0.03:
        symbol = "999999.XSHG"
    qty = int(rng.integers(1, 30)) * 100 if rng.random() > 0.08 else int(rng.choice(HOSTILE_QTY))
    last = prices.get(symbol, 10.0)
    if rng.random() < 0.5:
        kind, price = 5, round(last * rng.uniform(0.98, 1.02), 2)
    else:
        kind, price = 0, last
    if rng.random() < 0.05:
        price = -1.0
    return (symbol, pd.Timestamp(time), m.Int(kind), float(price), qty, m.Int(direction))


def figures(e):
    row = BT["getTotalPortfolios"](e).to_pandas().iloc[0]
    return {k: float(row[k]) for k in FIGURES}


@pytest.mark.parametrize("seed", range(4))
def test_credit_account_figures_follow_the_fill_rows(seed):
    rng = np.random.default_rng(seed)
    prices, counts = {}, {"orders": 0, "refused": 0, "fills": 0, "financed": 0}

    def on_bar(ctx, msg, ind):
        e = ctx["engine"]
        for s in (COLLATERAL, FINANCED):
            if s in msg:
                prices[s] = py(msg[s]["close"])
        if len(prices) < 2:
            return
        for _ in range(int(rng.integers(1, 6))):
            before = figures(e)
            fills_before = expected(BT["getTradeDetails"](e).to_pandas(), prices)[3]
            try:
                BT["submitOrder"](e, random_order(rng, prices, py(ctx["tradeTime"])))
            except Exception:
                pass
            after = figures(e)
            want, held, bought, fills = expected(BT["getTradeDetails"](e).to_pandas(), prices)
            counts["orders"] += 1
            if fills == fills_before:
                counts["refused"] += 1
                assert after == before
            for key in FIGURES:
                assert math.isclose(after[key], want[key], rel_tol=1e-9, abs_tol=1e-6), (key, after[key], want[key])
            assert held >= 0 and bought >= 0
            counts.update(fills=fills, financed=bought)

    run = Run({"onBar": on_bar})
    run.feed(minute_bars(rng))
    run.end()
    assert counts["orders"] > 50 and counts["refused"] > 5 and counts["fills"] > 20 and counts["financed"] > 0
    run.drop()
