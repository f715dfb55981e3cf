"""Random securities-credit strategies over one trading day with hostile orders (zero, negative and huge
quantities, unknown directions and symbols, negative prices): after every order the available cash, the
margin debt, the market values, the equity and the maintenance ratio equal the same figures recomputed
from the fill rows of the trade table (collateral bought and sold with commission and tax, margin buys
financed with their commission paid in cash), and an order that does not fill leaves every figure as it was.
Over two days with short sales and their covers, every order moves the equity by its fills' gap to the last
price less their fees and nothing else: the gain of a cover kept apart from cash counts in it."""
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


def reference(days=(DAY,)):
    rows = [dict(symbol=s, tradeDate=d, symbolSource="XSHG", securityRating="A", marginable=True,
                 conversionRatio=0.7, tradingMargin=0.5, lendingMargin=0.5, eligibleForMarginTrading=True,
                 eligibleForLending=True) for s in (COLLATERAL, FINANCED) for d in days]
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


def minute_bars(rng, minutes=30, days=(DAY,)):
    level = {COLLATERAL: 10.0, FINANCED: 30.0}
    rows = []
    for day in days:
        for k in range(minutes):
            t = pd.Timestamp(day) + pd.Timedelta(hours=9, minutes=31 + k)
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


def both_priced(prices, msg):
    """Notes the step's closes in `prices`; true once both symbols have one."""
    for s in (COLLATERAL, FINANCED):
        if s in msg:
            prices[s] = py(msg[s]["close"])
    return len(prices) == 2


@pytest.mark.parametrize("seed", range(4))
def test_credit_account_figures_follow_the_fill_rows(seed):
    rng = np.random.default_rng(seed)
    prices, counts = {}, {"orders": 0, "refused": 0, "fills": 0, "financed": 0}

    def on_bar(ctx, msg, ind):
        e = ctx["engine"]
        if not both_priced(prices, msg):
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


# The fee rate of a fill by direction: opening trades pay the commission, closing ones the tax besides.
FEE_RATE = {1: COMMISSION, 3: COMMISSION, 4: COMMISSION, 2: COMMISSION + TAX, 6: COMMISSION + TAX,
            8: COMMISSION + TAX}
BUYS = {1, 3, 8}
MON = dt.date(2024, 3, 4)
EQUITY_PARTS = ["totalMarketValue", "availableCash", "frozenFunds", "financialFee", "secuLendingFee", "totalEquity"]


def credit_order(rng, prices, time, day):
    """Short sales (at or above the last price) and margin buys on the first day; on the second, covers,
    sales and more of both; now and then a hostile quantity."""
    symbol = COLLATERAL if rng.random() < 0.6 else FINANCED
    first = (4, 4, 3, 1)
    later = (8, 8, 8, 6, 2, 4, 1)
    direction = int(rng.choice(first if day == DAY else later))
    qty = int(rng.integers(1, 15)) * 100 if rng.random() > 0.08 else int(rng.choice(HOSTILE_QTY))
    last = prices[symbol]
    price = round(last * rng.uniform(1.0 if direction == 4 else 0.98, 1.02), 2)
    return (symbol, pd.Timestamp(time), m.Int(5), float(price), qty, m.Int(direction))


def equity_parts(e):
    row = BT["getTotalPortfolios"](e).to_pandas().iloc[0]
    return {k: float(row[k]) for k in EQUITY_PARTS}


@pytest.mark.parametrize("seed", range(4))
def test_an_order_moves_the_equity_by_its_fills_only_and_covered_gains_stay_in_it(seed):
    rng = np.random.default_rng(100 + seed)
    prices, seen = {}, {"orders": 0, "covers": 0, "frozen": 0.0}

    def on_bar(ctx, msg, ind):
        e = ctx["engine"]
        if not both_priced(prices, msg):
            return
        day = py(ctx["tradeDate"])
        for _ in range(int(rng.integers(1, 4))):
            before = equity_parts(e)
            rows_before = len(BT["getTradeDetails"](e).to_pandas())
            try:
                BT["submitOrder"](e, credit_order(rng, prices, py(ctx["tradeTime"]), day))
            except Exception:
                pass
            after = equity_parts(e)
            details = BT["getTradeDetails"](e).to_pandas().iloc[rows_before:]
            fills = details[details.orderStatus.isin([0, 1])]
            moved = 0.0
            for row in fills.itertuples():
                p, q, d, last = float(row.tradePrice), int(row.tradeQty), int(row.direction), prices[row.symbol]
                gap = (last - p) * q if d in BUYS else (p - last) * q
                moved += gap - p * q * FEE_RATE[d]
                seen["covers"] += d == 8
            scale = 1e-9 * (abs(before["totalEquity"]) + abs(moved))
            assert after["totalEquity"] - before["totalEquity"] == pytest.approx(moved, abs=scale + 1e-6)
            # What the equity is made of, the funds kept apart from cash included.
            parts = after["totalMarketValue"] + after["availableCash"] + after["frozenFunds"] - \
                after["financialFee"] - after["secuLendingFee"]
            assert after["totalEquity"] == pytest.approx(parts, rel=1e-12, abs=1e-6)
            seen["orders"] += 1
            seen["frozen"] = max(seen["frozen"], after["frozenFunds"])

    run = Run({"onBar": on_bar}, ref=reference((DAY, MON)))
    run.feed(minute_bars(rng, 20, (DAY, MON)))
    run.end()
    assert seen["orders"] > 40 and seen["covers"] > 5 and seen["frozen"] > 0
    # Each day's row: the same make-up.
    daily = run.frame("getDailyTotalPortfolios")
    parts = daily["totalMarketValue"] + daily["availableCash"] + daily["frozenFunds"] - daily["financialFee"] - \
        daily["secuLendingFee"]
    assert daily["totalEquity"].tolist() == pytest.approx(parts.tolist(), rel=1e-12)
    run.drop()
