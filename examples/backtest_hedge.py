"""A stock position hedged with index futures from one cash balance: a multi-asset engine whose
stock and futures accounts share their cash. Day bars, orders matched by the simulator.

Run after the build: python examples/backtest_hedge.py
"""
import datetime as dt

import numpy as np
import pandas as pd

import _ziraduzuz as m

m.pn_init([])
bt = {name[len("plugin_backtest_"):]: getattr(m, name) for name in dir(m) if name.startswith("plugin_backtest_")}
STOCK, FUT = "510300.XSHG", "IF2406"

# 1. The futures contract (the futures layout of the security reference: eight columns).
reference = m.Table.from_pandas(pd.DataFrame({
    "symbol": [FUT], "multiplier": [300.0], "marginRatio": [0.12], "tradeUnit": [1.0], "priceUnit": [1.0],
    "priceTick": [0.2], "commission": [0.000023], "deliveryCommissionMode": [2]}),
    types={"deliveryCommissionMode": "INT"})

# 2. Twenty days of day bars for both, in one table: assetType 0 stock, 1 futures. The index
#    falls; the fund tracks it at 1/1000.
days = pd.bdate_range("2024-04-01", periods=20)
index = 3600 * np.exp(np.cumsum(np.r_[0.0, np.full(19, -0.004)]))
rows = []
for symbol, asset, close in ((STOCK, 0, index / 1000), (FUT, 1, index)):
    rows.append(pd.DataFrame({
        "symbol": symbol, "symbolSource": "X", "tradeTime": (days + pd.Timedelta(hours=15)).values.astype("datetime64[ms]"),
        "tradingDay": days, "open": close, "low": close, "high": close, "close": close,
        "volume": np.full(20, 10_000_000), "upLimitPrice": close * 1.1, "downLimitPrice": close * 0.9,
        "assetType": asset}))
bars = pd.concat(rows).sort_values("tradeTime", kind="stable")
bars = m.Table.from_pandas(bars, types={"tradingDay": "DATE", "assetType": "INT"})


# 3. The strategy: on the first day buy 300000 shares of the fund (about 1.08 million of
#    value) and sell 1 futures short against it; on the last day close both.
def order(symbol, bar, qty, direction):
    # (symbol, symbolSource, timestamp, orderType, price, stopLossPrice, takeProfitPrice, orderQty,
    #  direction, slippage, timeInForce, expireTime); a limit at the close (day bars fill a limit at its price)
    return (symbol, "X", bar["tradeTime"], m.Int(5), bar["close"].to_python(), None, None, qty, m.Int(direction),
            None, None, None)


step = {"n": 0}


def on_bar(ctx, msg, indicators):
    e = ctx["engine"]
    if step["n"] == 0:
        bt["submitOrder"](e, order(STOCK, msg[STOCK], 300_000, 1), "buy fund")
        bt["submitOrder"](e, order(FUT, msg[FUT], 1, 2), "hedge")
    elif step["n"] == len(days) - 1:
        bt["submitOrder"](e, order(STOCK, msg[STOCK], 300_000, 3), "sell fund")
        bt["submitOrder"](e, order(FUT, msg[FUT], 1, 4), "unwind hedge")
    step["n"] += 1


config = {"startDate": dt.date(2024, 4, 1), "endDate": dt.date(2024, 4, 30), "strategyGroup": "multiAsset",
          "cash": {"stock,futures": 2_000_000.0},       # one key listing the accounts: one shared cash
          "dataType": m.Int(4), "matchingMode": m.Int(1), "commission": 0.0001}
engine = bt["createBacktester"]("hedge_example", config, {"onBar": m.FunctionDef(on_bar)}, False, reference)
bt["appendQuotationMsg"](engine, {"multiAsset": bars})
bt["appendEndMarker"](engine)

pd.set_option("display.width", 200)
trades = bt["getTradeDetails"](engine).to_pandas()
print(trades[trades.orderStatus == 1].sort_values("tradeTime", kind="stable")[["assetType", "symbol", "direction", "tradeTime", "tradePrice", "tradeQty",
                                       "label"]].to_string(index=False))
daily = bt["getDailyTotalPortfolios"](engine, "strategy").to_pandas()
print(daily[["tradeDate", "cash", "totalEquity", "netValue", "totalReturn"]].tail(3).to_string(index=False))
print(bt["getReturnSummary"](engine).to_pandas()[["assetType", "totalReturn", "maxDrawdown", "sharpeRatio"]]
      .to_string(index=False))
bt["dropBacktestEngine"](engine)
