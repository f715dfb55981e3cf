"""Random stock strategies with hostile orders (zero, negative and huge quantities, zero and negative prices,
unknown symbols): every refusal leaves the account as it was, and after the run the cash, fees and positions
agree with the trade table: cash = initial - buys + sells - fees, positions = bought - sold, none negative."""
import datetime as dt
import math

import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m
from backtest_helpers import BT, STOCK_YEAR, BacktestRun, config_from, engine_namer, py

SYMBOLS = ["600000.XSHG", "600001.XSHG", "000001.XSHE"]
COMMISSION, TAX = 0.0003, 0.001
HOSTILE_QTY = [0, -100, 2 ** 40 + 1, 2 ** 62, -(2 ** 63) + 1]


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


def config(**over):
    return config_from(dict(STOCK_YEAR, dataType=m.Int(4), matchingMode=m.Int(3), commission=COMMISSION, tax=TAX),
                       over)


class Run(BacktestRun):
    config = config
    names = engine_namer("bt_property")


def daily_bars(rng, days):
    dates = pd.bdate_range("2024-01-02", periods=days)
    rows = []
    for d in dates:
        for s in SYMBOLS:
            close = float(np.round(rng.uniform(5, 50), 2))
            rows.append((s, d + pd.Timedelta(hours=15), close))
    n = len(rows)
    closes = [r[2] for r in rows]
    return pd.DataFrame({"symbol": pd.Series([r[0] for r in rows], dtype=object),
                         "tradeTime": pd.to_datetime([r[1] for r in rows]).astype("datetime64[ms]"),
                         "open": closes, "low": closes, "high": closes, "close": closes,
                         "volume": np.full(n, 10 ** 6, dtype=np.int64),
                         "upLimitPrice": [c * 1.5 for c in closes], "downLimitPrice": [c * 0.5 for c in closes]})


@pytest.mark.parametrize("seed", range(6))
def test_cash_fees_and_positions_agree_with_the_trade_table(seed):
    rng = np.random.default_rng(seed)
    refused = []

    def on_bar(ctx, msg, ind):
        engine = ctx["engine"]
        for _ in range(int(rng.integers(1, 6))):
            symbol = SYMBOLS[int(rng.integers(0, len(SYMBOLS)))] if rng.random() > 0.05 else "999999.XSHG"
            direction = int(rng.choice([1, 3]))
            qty = int(rng.choice(HOSTILE_QTY)) if rng.random() < 0.2 else int(rng.integers(1, 50)) * 100
            price = float(rng.choice([0.0, -1.0])) if rng.random() < 0.1 else float(np.round(rng.uniform(1, 80), 2))
            cash_before = py(BT["getAvailableCash"](engine))
            try:
                BT["submitOrder"](engine, (symbol, ctx["tradeTime"], m.Int(5), price, qty, m.Int(direction)))
            except Exception:
                refused.append((symbol, qty, price))
                assert py(BT["getAvailableCash"](engine)) == cash_before

    run = Run({"onBar": on_bar}, cash=1e6)
    run.feed(daily_bars(rng, 15))
    run.end()
    details = run.call("getTradeDetails").to_pandas()
    fills = details[details.orderStatus == 1]
    buys, sells = fills[fills.direction == 1], fills[fills.direction == 3]
    buy_value = float((buys.tradePrice * buys.tradeQty).sum())
    sell_value = float((sells.tradePrice * sells.tradeQty).sum())
    fees = float((fills.tradePrice * fills.tradeQty * COMMISSION).sum() +
                 (sells.tradePrice * sells.tradeQty * TAX).sum())
    cash = py(run.call("getAvailableCash"))
    assert math.isclose(cash, 1e6 - buy_value + sell_value - fees, rel_tol=1e-12, abs_tol=1e-6)
    assert cash >= 0
    daily = run.call("getDailyTotalPortfolios").to_pandas()
    assert math.isclose(daily.totalFee.iloc[-1], fees, rel_tol=1e-12, abs_tol=1e-9)
    for symbol in SYMBOLS:
        held = int(buys[buys.symbol == symbol].tradeQty.sum() - sells[sells.symbol == symbol].tradeQty.sum())
        position = run.call("getPosition", symbol)
        got = py(position["longPosition"]) if len(position) else 0
        assert got == held and 0 <= held < 2 ** 40
    assert refused  # the hostile orders were there, and refused
    run.drop()
