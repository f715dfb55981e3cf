"""Options inside a multi-asset engine: buy index-futures calls, exercise them into the futures
account (direction 5) and sell the futures they became. Futures and option accounts keep their
own cash; the simulator matches the orders against minute bars (matching mode 1).

Run after the build: python examples/backtest_option_exercise.py
"""
import datetime as dt

import numpy as np
import pandas as pd

import _ziraduzuz as m

m.pn_init([])
bt = {name[len("plugin_backtest_"):]: getattr(m, name) for name in dir(m) if name.startswith("plugin_backtest_")}
FUT, CALL = "IF2404", "IO2404C3500"

# 1. One security reference for futures and options: assetType 1 futures; 2, 3, 4 an option on
#    commodity futures, an index, a fund. optType 1 call, 2 put. underlyingCode names the futures
#    an option is exercised into.
DATES = ("lastTradingDay", "exerciseDate", "exerciseSettlementDate")
reference = m.Table.from_pandas(pd.DataFrame({
    "symbol": [FUT, CALL], "assetType": [1, 3], "optType": [0, 1], "strikePrice": [0.0, 3500.0],
    "multiplier": [300.0, 100.0], "marginRatio": [0.12, 0.1], "tradeUnit": [1.0, 1.0], "priceUnit": [1.0, 1.0],
    "priceTick": [0.2, 0.2], "commission": [2.0, 1.0], "deliveryCommissionMode": [1, 1],
    "lastTradingDay": [dt.date(2024, 4, 19)] * 2, "exerciseDate": [dt.date(2024, 4, 19)] * 2,
    "exerciseSettlementDate": [dt.date(2024, 4, 22)] * 2, "underlyingCode": ["", FUT]}),
    types={"assetType": "INT", "optType": "INT", "deliveryCommissionMode": "INT", **{c: "DATE" for c in DATES}})

# 2. Minute bars of both contracts in one table: assetType 1 futures, 2 options; the option
#    rows carry the price of their underlying.
times = pd.date_range("2024-04-01 09:31", periods=30, freq="min").values.astype("datetime64[ms]")
fut = np.linspace(3500, 3530, 30)
call = 20 + (fut - 3500) / 2
rows = []
for symbol, asset, close in ((FUT, 1, fut), (CALL, 2, call)):
    rows.append(pd.DataFrame({
        "symbol": symbol, "symbolSource": "CCFX", "tradeTime": times, "tradingDay": pd.to_datetime(times).normalize(),
        "open": close, "low": close * 0.995, "high": close * 1.005, "close": close, "volume": np.full(30, 10_000),
        "upLimitPrice": close.max() * 1.1, "downLimitPrice": close.min() * 0.9, "assetType": asset,
        "underlyingPrice": fut}))
bars = pd.concat(rows).sort_values("tradeTime", kind="stable")
bars = m.Table.from_pandas(bars, types={"tradingDay": "DATE", "assetType": "INT"})

# 3. The strategy. Multi-asset orders are tuples of twelve: symbol, symbolSource, timestamp,
#    orderType, price, stopLossPrice, takeProfitPrice, orderQty, direction, slippage,
#    timeInForce, expireTime (None: the default). The account follows from the reference.
step = {"n": 0}


def order(symbol, bar, qty, direction):
    # a market order (type 0): the simulator fills it at the bar's close. A limit order (type 5) would
    # fill at its own limit, so a limit priced through the close pays the difference.
    return (symbol, "CCFX", bar["tradeTime"], m.Int(0), 0.0, None, None, qty, m.Int(direction), None, None, None)


def on_bar(ctx, msg, indicators):
    e, n = ctx["engine"], step["n"]
    if n == 0:                                   # buy 2 calls
        bt["submitOrder"](e, order(CALL, msg[CALL], 2, 1), "buy calls")
    elif n == 20:                                # exercise them: the calls close at their last price and
                                                 # the futures account opens 2 long futures at the futures' price;
                                                 # orderType, price and orderQty may be None
        bt["submitOrder"](e, (CALL, "CCFX", msg[CALL]["tradeTime"], None, None, None, None, None, m.Int(5),
                              None, None, None), "exercise")
    elif n == 25:                                # sell the futures the exercise opened
        held = bt["getPosition"](e, FUT, "futures")["longPosition"].to_python()
        bt["submitOrder"](e, order(FUT, msg[FUT], held, 3), "sell futures")
    step["n"] += 1


config = {"startDate": dt.date(2024, 4, 1), "endDate": dt.date(2024, 4, 30), "strategyGroup": "multiAsset",
          "cash": {"futures": 1_000_000.0, "option": 1_000_000.0}, "dataType": m.Int(3), "matchingMode": m.Int(1)}
engine = bt["createBacktester"]("option_exercise_example", config, {"onBar": m.FunctionDef(on_bar)}, False, reference)
bt["appendQuotationMsg"](engine, {"multiAsset": bars})
bt["appendEndMarker"](engine)

pd.set_option("display.width", 200)
pd.set_option("display.max_columns", 20)
trades = bt["getTradeDetails"](engine).to_pandas()
print(trades[trades.orderStatus == 1].sort_values("tradeTime", kind="stable")[["assetType", "symbol", "direction", "tradeTime", "tradePrice", "tradeQty",
                                       "label"]].to_string(index=False))
print(bt["getDailyTotalPortfolios"](engine).to_pandas()[
    ["tradeDate", "assetType", "margin", "realizedPnl", "cash", "totalEquity", "totalFee"]].to_string(index=False))
print(bt["getReturnSummary"](engine).to_pandas()[["assetType", "totalReturn", "maxDrawdown"]].to_string(index=False))
bt["dropBacktestEngine"](engine)
