"""A stock backtest from Python: generated daily bars, a moving-average strategy
written as Python callbacks, and the results as pandas frames.

Run after the build: python examples/backtest_stock.py
"""
import datetime as dt

import numpy as np
import pandas as pd

import _ziraduzuz as m

m.pn_init([])
bt = {name[len("plugin_backtest_"):]: getattr(m, name) for name in dir(m) if name.startswith("plugin_backtest_")}

# 1. Market data: 120 trading days of daily bars for three symbols (a seeded random walk).
rng = np.random.default_rng(7)
symbols = ["600000.XSHG", "600036.XSHG", "000001.XSHE"]
days = pd.bdate_range("2024-01-02", periods=120)
rows = []
for s in symbols:
    close = 10 * np.exp(np.cumsum(rng.normal(0, 0.02, len(days))))
    rows.append(pd.DataFrame({
        "symbol": s,
        "tradeTime": (days + pd.Timedelta(hours=15)).values.astype("datetime64[ms]"),
        "open": close, "low": close * 0.99, "high": close * 1.01, "close": close,
        "volume": np.full(len(days), 1_000_000, dtype=np.int64),
        "upLimitPrice": close * 1.1, "downLimitPrice": close * 0.9}))
bars = pd.concat(rows).sort_values(["tradeTime", "symbol"], kind="stable").reset_index(drop=True)


# 2. The strategy. Callbacks receive engine values (Dictionary, Double, ...):
#    a scalar's .to_python() copies it out (a missing close arrives as None,
#    a vendor's 0 as 0.0: neither is a price), a Dictionary's .to_dict() gives
#    a dict of its engine values; the engine refills its arguments in place
#    between calls, so copy what you keep.
closes = {s: [] for s in symbols}


def on_bar(ctx, msg, indicators):
    for sym, bar in msg.items():
        sym = sym.to_python()
        hist = closes[sym]
        price = bar["close"].to_python()
        if not price:  # no close in this row (None, or a vendor's 0)
            continue
        hist.append(price)
        if len(hist) < 20:
            continue
        fast, slow = np.mean(hist[-5:]), np.mean(hist[-20:])
        position = bt["getPosition"](ctx["engine"], sym)  # empty until the symbol is first held
        held = position["longPosition"].to_python() if len(position) else 0
        t = bar["tradeTime"]
        if fast > slow and held == 0:
            bt["submitOrder"](ctx["engine"], (sym, t, m.Int(5), price, 1000, m.Int(1)), "ma-cross")
        elif fast < slow and held > 0:
            bt["submitOrder"](ctx["engine"], (sym, t, m.Int(5), price, held, m.Int(3)), "ma-cross")


callbacks = {"onBar": m.FunctionDef(on_bar)}
config = {
    "startDate": dt.date(2024, 1, 1), "endDate": dt.date(2024, 12, 31),
    "strategyGroup": "stock", "cash": 1_000_000.0,
    "dataType": m.Int(4),        # daily bars; INT keys need m.Int (a Python int is a LONG)
    "matchingMode": m.Int(3),    # limit orders fill at their price
    "commission": 0.0003, "tax": 0.001,
    "benchmark": "600000.XSHG",
}

# 3. Run: one append per 20 days, then the end marker.
engine = bt["createBacktester"]("quickstart_backtest", config, callbacks, False)
for start in range(0, len(bars), 20 * len(symbols)):
    bt["appendQuotationMsg"](engine, bars.iloc[start:start + 20 * len(symbols)])
bt["appendEndMarker"](engine)

trades = bt["getTradeDetails"](engine).to_pandas()
print("trades:", len(trades), "filled:", int((trades["orderStatus"] == 1).sum()))
print(bt["getDailyTotalPortfolios"](engine).to_pandas()[["tradeDate", "cash", "totalEquity", "netValue"]].tail(3))
print("return summary:")
print(bt["getReturnSummary"](engine).to_pandas().T.rename(columns={0: "value"}))
bt["dropBacktestEngine"](engine)
m.pn_uninit()
