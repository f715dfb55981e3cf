"""SQL over a pandas DataFrame: the frame goes in as a table variable, the
answer comes back as a frame.

Run after the build: python examples/sql_pandas.py
"""
import numpy as np
import pandas as pd

import _ziraduzuz as m

m.pn_init([])
s = m.Session()

rng = np.random.default_rng(1)
trades = pd.DataFrame({
    "sym": rng.choice(["AAPL", "MSFT", "NVDA"], 1000),
    "time": pd.Timestamp("2024-01-02 09:30") + pd.to_timedelta(np.sort(rng.integers(0, 23400, 1000)), unit="s"),
    "price": rng.uniform(100, 200, 1000).round(2),
    "qty": rng.integers(1, 10, 1000) * 100,
})

# Variables passed with the script are visible to it by name.
summary = s.exec("""
    select count(*) as trades, sum(qty) as volume, wavg(price, qty) as vwap
    from t group by sym order by sym
""", {"t": trades}).to_pandas()
print(summary)

# The same numbers from pandas.
check = trades.assign(notional=trades.price * trades.qty).groupby("sym").agg(
    volume=("qty", "sum"), notional=("notional", "sum"))
assert np.allclose(summary.vwap.to_numpy(), (check.notional / check.volume).to_numpy())

# context by keeps one row per input row: a 5-trade moving average per symbol.
print(s.exec("select sym, time, price, mavg(price, 5) as ma5 from t context by sym limit -2",
             {"t": trades}).to_pandas())
m.pn_uninit()
