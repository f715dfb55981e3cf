"""An interbank bond backtest ("CFETSBond") on day bars: buy a 5-year 3% bond, hold it while its
yield falls, sell it; the position carries accrued interest, yield, duration and DV01.
Orders fill at once at their price (matching mode 3).

Run after the build: python examples/backtest_bond.py
"""
import datetime as dt

import numpy as np
import pandas as pd

import _ziraduzuz as m

m.pn_init([])
bt = {name[len("plugin_backtest_"):]: getattr(m, name) for name in dir(m) if name.startswith("plugin_backtest_")}
BOND = "240001.IB"

# 1. The security reference: couponRate in percent (3.0 is 3%), coupons a year, value and maturity dates.
reference = m.Table.from_pandas(pd.DataFrame({
    "symbol": [BOND], "couponRate": [3.0], "frequency": [1], "valueDate": [dt.date(2024, 1, 1)],
    "maturityDate": [dt.date(2029, 1, 1)]}), types={"frequency": "INT", "valueDate": "DATE", "maturityDate": "DATE"})

# 2. Day bars: prices per 100 of face value, yield as a fraction (0.0285 is 2.85%), volume in face value.
days = pd.bdate_range("2024-03-01", periods=15)
yields = np.linspace(0.0285, 0.0265, len(days))
clean = 100 + (0.03 - yields) * 100 * 4.5               # about 4.5 years of duration
accrued = np.array([3.0 * (d - pd.Timestamp("2024-01-01")).days / 365 for d in days])
bars = m.Table.from_pandas(pd.DataFrame({
    "symbol": BOND, "symbolName": "24 Treasury 01", "tradeDate": days.values.astype("datetime64[ms]"),
    "tradeClean": clean, "tradeDirty": clean + accrued, "tradeAccruedInterest": accrued, "yield": yields,
    "tradeVolume": np.full(len(days), 1e8)}))

# 3. The strategy: buy 5000 (face value 500000) at the first bar, sell them at the last but one.
#    Orders: (symbol, timestamp, orderType, settlType, bidPrice, bidQty, askPrice, askQty, direction,
#    orderId, channel); a buy fills its bid side, a sale its ask side. Cash moves by quantity x price.
step = {"n": 0}


def on_bar(ctx, msg, indicators):
    e, bar = ctx["engine"], msg[BOND]
    price = bar["tradeClean"].to_python()
    if step["n"] == 0:
        bt["submitOrder"](e, (BOND, bar["tradeDate"], m.Int(1), m.Int(0), price, 5000, 0.0, 0, m.Int(1), 0, ""), "buy")
    elif step["n"] == len(days) - 2:
        bt["submitOrder"](e, (BOND, bar["tradeDate"], m.Int(1), m.Int(0), 0.0, 0, price, 5000, m.Int(2), 0, ""), "sell")
    elif step["n"] == len(days) // 2:
        position = bt["getPosition"](e, BOND)
        print("held:", {k: position[k].to_python() for k in ("longPosition", "yield", "duration", "DV01",
                                                               "accruedInterest", "fullBondPrice")})
    step["n"] += 1


config = {"startDate": days[0].date(), "endDate": days[-1].date(), "strategyGroup": "CFETSBond", "cash": 1_000_000.0,
          "dataType": m.Int(4), "matchingMode": m.Int(3), "commission": 0.0001}
engine = bt["createBacktester"]("bond_example", config, {"onBar": m.FunctionDef(on_bar)}, False, reference)
bt["appendQuotationMsg"](engine, bars)
bt["appendEndMarker"](engine)

pd.set_option("display.width", 200)
trades = bt["getTradeDetails"](engine).to_pandas()
print(trades[trades.orderStatus == 1].to_string(index=False))
print(bt["getDailyTotalPortfolios"](engine).to_pandas().tail(4).to_string(index=False))
print(bt["getReturnSummary"](engine).to_pandas()[["totalReturn", "annualReturn", "maxDrawdown", "sharpeRatio"]]
      .to_string(index=False))
bt["dropBacktestEngine"](engine)
