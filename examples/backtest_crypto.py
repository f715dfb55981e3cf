"""A cryptocurrency perpetual with funding: go long one contract, pay the funding rate at each
settlement time while holding it, close it at the end of the day. Money, prices and quantities
are exact decimals (DECIMAL128 of 8 digits); orders are matched by the simulator on the bars.

Funding is a cost only: at a positive rate the longs pay it, at a negative rate the shorts, and
the other side is credited nothing, so a carry strategy (short while the rate is positive) shows
only its costs. Fees are cut, not rounded, to 8 decimals.

Run after the build: python examples/backtest_crypto.py
"""
import datetime as dt
from decimal import Decimal

import numpy as np
import pandas as pd

import _ziraduzuz as m

m.pn_init([])
bt = {name[len("plugin_backtest_"):]: getattr(m, name) for name in dir(m) if name.startswith("plugin_backtest_")}
PERP = "BTCUSDT-PERP"
DEC = "DECIMAL128(8)"

# 1. The security reference: contractType 0 spot, 1 futures, 2 perpetual, 3 option; the fee is
#    rate x price x quantity x contractSize x tradeUnit with deliveryCommissionMode 2.
reference = m.Table.from_pandas(pd.DataFrame({
    "symbol": [PERP], "contractType": [2], "contractSize": [1.0], "marginRatio": [0.1], "tradeUnit": [1.0],
    "takerRate": [0.0005], "makerRate": [0.0002], "deliveryCommissionMode": [2]}),
    types={"symbol": "SYMBOL", "contractType": "INT", "contractSize": DEC, "marginRatio": DEC, "tradeUnit": DEC,
           "takerRate": DEC, "makerRate": DEC, "deliveryCommissionMode": "INT"})

# 2. The funding schedule of the perpetual: every 8 hours, a rate and the mark price it applies to.
#    Positive rates: the long pays rate x mark price x quantity; a short would receive nothing.
funding = m.Table.from_pandas(pd.DataFrame({
    "symbol": [PERP] * 2,
    "settlementTime": pd.to_datetime(["2024-01-02 08:00", "2024-01-02 16:00"]).astype("datetime64[ms]"),
    "lastFundingRate": [Decimal("0.0001"), Decimal("0.0003")],
    "markPrice": [Decimal("42500"), Decimal("43000")]}),
    types={"symbol": "SYMBOL", "lastFundingRate": DEC, "markPrice": DEC})

# 3. Hourly bars of one day, every price and quantity a decimal column.
times = pd.date_range("2024-01-02 00:00", periods=24, freq="h").values.astype("datetime64[ms]")
close = [Decimal(str(round(p, 1))) for p in np.linspace(42000, 43500, 24)]
bars = m.Table.from_pandas(pd.DataFrame({
    "contractType": 2, "symbol": PERP, "tradeTime": times, "tradingDay": pd.to_datetime(times).normalize(),
    "open": close, "low": close, "high": close, "close": close, "volume": Decimal(1000),
    "upLimitPrice": Decimal(50000), "downLimitPrice": Decimal(30000), "amount": Decimal(0)}),
    types={"contractType": "INT", "symbol": "SYMBOL", "tradingDay": "DATE",
           **{c: DEC for c in ("open", "low", "high", "close", "volume", "upLimitPrice", "downLimitPrice", "amount")}})

# 4. The strategy. Orders are tuples of twelve: symbol, symbolSource, timestamp, orderType (0 market,
#    5 limit), price, lowerLimit, upperLimit, qty, direction (1 buy to open, 2 sell to open, 3 sell
#    to close, 4 buy to close), slippage, timeInForce, expireTime; the account is submitOrder's fifth argument.
step = {"n": 0}


def order(bar, direction):
    # a market order (type 0; its price, the last close, is only checked): a limit order on bars
    # waits for a bar that reaches its price
    t = bar["tradeTime"]
    return (PERP, "X", t, m.Int(0), bar["close"].to_python(), Decimal(0), Decimal(0), Decimal(1), m.Int(direction), Decimal(0),
            m.Int(0), t)


def on_bar(ctx, msg, indicators):
    e = ctx["engine"]
    if step["n"] == 0:
        bt["submitOrder"](e, order(msg[PERP], 1), "open long", m.Int(0), "futures")
    elif step["n"] == 22:
        bt["submitOrder"](e, order(msg[PERP], 3), "close long", m.Int(0), "futures")
    step["n"] += 1


config = {"startDate": dt.date(2024, 1, 2), "endDate": dt.date(2024, 1, 2), "strategyGroup": "cryptocurrency",
          "cash": {"spot": 10_000.0, "futures": 100_000.0, "option": 10_000.0}, "fundingRate": funding,
          "dataType": m.Int(3), "matchingMode": m.Int(1)}
engine = bt["createBacktester"]("crypto_example", config, {"onBar": m.FunctionDef(on_bar)}, False, reference)
bt["appendQuotationMsg"](engine, bars)
bt["appendEndMarker"](engine)

pd.set_option("display.width", 200)
trades = bt["getTradeDetails"](engine, "futures").to_pandas()
print(trades[["symbol", "direction", "tradeTime", "orderPrice", "tradePrice", "tradeQty", "orderStatus", "label"]]
      .to_string(index=False))
daily = bt["getDailyTotalPortfolios"](engine, "futures").to_pandas()
print(daily[["tradeDate", "realizedPnl", "cash", "totalEquity", "totalFee", "totalFundingFee"]].to_string(index=False))
print(bt["getReturnSummary"](engine, "futures").to_pandas().T)
bt["dropBacktestEngine"](engine)
