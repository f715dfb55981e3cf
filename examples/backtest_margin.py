"""A securities-credit (margin) account on day bars: a margin buy of one stock and a short sale of
another by securities lending, both closed a week later; interest and lending fees accrue daily.
Orders fill at once (matching mode 3). The gain of the covered short sale is kept apart from the
cash ("frozenFunds") and counts in the equity: once nothing is open, the equity is the available
cash plus the frozen funds.

Run after the build: python examples/backtest_margin.py
"""
import datetime as dt

import numpy as np
import pandas as pd

import _ziraduzuz as m

m.pn_init([])
bt = {name[len("plugin_backtest_"):]: getattr(m, name) for name in dir(m) if name.startswith("plugin_backtest_")}
LONG, SHORT = "600000.XSHG", "000001.XSHE"
days = pd.bdate_range("2024-03-01", periods=8)

# 1. The security reference: a row per symbol and trading day saying what it may be used for.
reference = m.Table.from_pandas(pd.DataFrame([
    {"symbol": s, "tradeDate": d.date(), "symbolSource": s[-4:], "securityRating": "A", "marginable": True,
     "conversionRatio": 0.7, "tradingMargin": 0.5, "lendingMargin": 0.5, "eligibleForMarginTrading": True,
     "eligibleForLending": True} for s in (LONG, SHORT) for d in days]), types={"tradeDate": "DATE"})

# 2. Day bars (the stock layout): LONG rises 1% a day, SHORT falls 1% a day.
rows = []
for symbol, drift in ((LONG, 1.01), (SHORT, 0.99)):
    close = 10 * drift ** np.arange(len(days))
    rows.append(pd.DataFrame({
        "symbol": symbol, "tradeTime": (days + pd.Timedelta(hours=15)).values.astype("datetime64[ms]"),
        "open": close, "low": close, "high": close, "close": close, "volume": np.full(len(days), 10_000_000),
        "upLimitPrice": close * 1.1, "downLimitPrice": close * 0.9}))
bars = pd.concat(rows).sort_values("tradeTime", kind="stable").reset_index(drop=True)

# 3. The strategy. Directions of this group: 1 buy with own cash, 2 sell holdings, 3 margin buy,
#    4 short sale by securities lending (a limit at or above the last price), 5 repay an amount,
#    6 sell margin-bought shares to repay, 7 repay lent shares with shares held, 8 buy to repay lent shares.
step = {"n": 0}


def order(symbol, bar, qty, direction):
    # (symbol, timestamp, orderType, price, orderQty, direction): a limit (type 5) fills at its price
    return (symbol, bar["tradeTime"], m.Int(5), bar["close"].to_python(), qty, m.Int(direction))


def on_bar(ctx, msg, indicators):
    e = ctx["engine"]
    if step["n"] == 0:
        bt["submitOrder"](e, order(LONG, msg[LONG], 20_000, 3), "margin buy")
        bt["submitOrder"](e, order(SHORT, msg[SHORT], 20_000, 4), "short sale")
    elif step["n"] == 3:                         # one symbol's margin-buy position: a dictionary
        held = bt["getMarginTradingPosition"](e, [LONG])
        print("margin buy:", {k: held[k].to_python() for k in ("longPosition", "buyValue", "marginBuyProfit",
                                                               "financialFee")})
    elif step["n"] == len(days) - 2:
        bt["submitOrder"](e, order(LONG, msg[LONG], 20_000, 6), "sell to repay")
        bt["submitOrder"](e, order(SHORT, msg[SHORT], 20_000, 8), "buy to repay")
    step["n"] += 1


config = {"startDate": days[0].date(), "endDate": days[-1].date(), "strategyGroup": "securityCreditAccount",
          "cash": 500_000.0, "dataType": m.Int(4), "matchingMode": m.Int(3), "commission": 0.0003, "tax": 0.001,
          "lineOfCredit": 1_000_000.0, "marginTradingInterestRate": 0.0835, "secuLendingInterestRate": 0.1,
          "maintenanceMargin": np.array([1.5, 1.3, 1.1])}
engine = bt["createBacktester"]("margin_example", config, {"onBar": m.FunctionDef(on_bar)}, False, reference)
bt["appendQuotationMsg"](engine, bars)
bt["appendEndMarker"](engine)

pd.set_option("display.width", 200)
trades = bt["getTradeDetails"](engine).to_pandas()
print(trades[trades.orderStatus == 1][["symbol", "direction", "tradeTime", "tradePrice", "tradeQty", "label"]]
      .to_string(index=False))
daily = bt["getDailyTotalPortfolios"](engine).to_pandas()
print(daily[["tradeDate", "availableCash", "frozenFunds", "marginDebt", "secuLendingDebt", "financialFee",
             "secuLendingFee", "maintenanceMargin", "totalEquity", "netValue"]].to_string(index=False))
print(bt["getReturnSummary"](engine).to_pandas().T)
bt["dropBacktestEngine"](engine)
