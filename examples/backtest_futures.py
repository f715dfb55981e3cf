"""A futures backtest on minute bars: one contract, a long trade and a short trade,
filled at once (matching mode 3); margin and fees come from the security reference.

Run after the build: python examples/backtest_futures.py
"""
import datetime as dt

import numpy as np
import pandas as pd

import _ziraduzuz as m

m.pn_init([])
bt = {name[len("plugin_backtest_"):]: getattr(m, name) for name in dir(m) if name.startswith("plugin_backtest_")}
SYMBOL = "rb2405"

# 1. The security reference: one row per contract, these eight columns and types.
#    Fee per fill: deliveryCommissionMode 1 -> commission x lots; 2 -> commission x price x lots x multiplier x tradeUnit.
reference = m.Table.from_pandas(pd.DataFrame({
    "symbol": [SYMBOL], "multiplier": [10.0], "marginRatio": [0.1], "tradeUnit": [1.0],
    "priceUnit": [1.0], "priceTick": [1.0], "commission": [2.5], "deliveryCommissionMode": [1]}),
    types={"deliveryCommissionMode": "INT"})

# 2. Minute bars of two trading days: the price rises on the first day and falls on the second.
times = np.concatenate([pd.date_range(f"{day} 09:01", periods=60, freq="min").values
                        for day in ("2024-01-02", "2024-01-03")]).astype("datetime64[ms]")
close = np.concatenate([np.linspace(3500, 3560, 60), np.linspace(3560, 3480, 60)])
bars = m.Table.from_pandas(pd.DataFrame({
    "symbol": SYMBOL, "symbolSource": "XSGE", "tradeTime": times,
    "tradingDay": pd.to_datetime(times).normalize(),          # the trading day the bar belongs to
    "open": close, "low": close - 2, "high": close + 2, "close": close,
    "volume": np.full(len(close), 500), "upLimitPrice": close * 1.07, "downLimitPrice": close * 0.93}),
    types={"tradingDay": "DATE", "tradeTime": "TIMESTAMP"})

# 3. The strategy: buy 2 lots at the first bar of day 1 and sell them at its last bar;
#    sell 2 lots short at the first bar of day 2 and buy them back at its last bar.
plan = {0: (1, "open long"), 59: (3, "close long"), 60: (2, "open short"), 119: (4, "close short")}
step = {"n": 0}


def order(bar, direction):
    # (symbol, symbolSource, timestamp, orderType, price, stopPrice, orderQty, direction, timeInForce):
    # type 5 is a limit order; with matching mode 3 it fills at once at its price
    return (SYMBOL, "XSGE", bar["tradeTime"], m.Int(5), bar["close"].to_python(), 0.0, 2, m.Int(direction), m.Int(0))


def on_bar(ctx, msg, indicators):
    if step["n"] in plan:
        direction, label = plan[step["n"]]
        bt["submitOrder"](ctx["engine"], order(msg[SYMBOL], direction), label)
    elif step["n"] == 30:                        # mid-morning of day 1: the long position and its margin
        now = bt["getTotalPortfolios"](ctx["engine"]).to_pandas()
        held = bt["getPosition"](ctx["engine"], SYMBOL)["longPosition"].to_python()
        print(f"holding {held} lots, margin {now.margin[0]:.1f}, floating PnL {now.floatingPnl[0]:.1f}")
    step["n"] += 1


config = {"startDate": dt.date(2024, 1, 2), "endDate": dt.date(2024, 1, 3), "strategyGroup": "futures",
          "cash": 1_000_000.0, "dataType": m.Int(3), "matchingMode": m.Int(3)}
engine = bt["createBacktester"]("futures_example", config, {"onBar": m.FunctionDef(on_bar)}, False, reference)
bt["appendQuotationMsg"](engine, bars)
bt["appendEndMarker"](engine)

pd.set_option("display.width", 200)
trades = bt["getTradeDetails"](engine).to_pandas()
print(trades[["orderId", "symbol", "direction", "tradeTime", "tradePrice", "tradeQty", "orderStatus", "label"]]
      .to_string(index=False))
print(bt["getDailyTotalPortfolios"](engine).to_pandas()[
    ["tradeDate", "margin", "floatingPnl", "realizedPnl", "cash", "totalEquity", "totalFee"]].to_string(index=False))
print(bt["getReturnSummary"](engine).to_pandas().T)
bt["dropBacktestEngine"](engine)
