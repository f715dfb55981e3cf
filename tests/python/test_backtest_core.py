"""What the backtest engine core does for every strategy group, seen through the stock engine:
the processing window of startDate and endDate, and the bounds of an order's quantity."""
import datetime as dt
import re

import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m
from backtest_helpers import BT, STOCK_YEAR, BacktestRun, config_from, engine_namer, py

SYM = "600000.XSHG"


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


def config(**over):
    return config_from(dict(STOCK_YEAR, dataType=m.Int(4), matchingMode=m.Int(3), commission=0.0, tax=0.0), over)


class Run(BacktestRun):
    config = config
    names = engine_namer("bt_core")
    default_callbacks = {"onBar": lambda ctx, msg, ind: None}


def bars(times, closes, symbol=SYM):
    n = len(times)
    return pd.DataFrame({
        "symbol": pd.Series([symbol] * n, dtype=object),
        "tradeTime": pd.to_datetime(times, format="ISO8601").astype("datetime64[ms]"),
        "open": closes, "low": closes, "high": closes, "close": closes,
        "volume": np.full(n, 1000, dtype=np.int64),
        "upLimitPrice": [c * 1.1 for c in closes], "downLimitPrice": [c * 0.9 for c in closes]})


@pytest.mark.parametrize("window, days", [
    ((dt.date(2024, 1, 3), dt.date(2024, 1, 4)), [dt.date(2024, 1, 3), dt.date(2024, 1, 4)]),
    ((dt.date(2024, 1, 1), dt.date(2024, 1, 31)), [dt.date(2024, 1, d) for d in (2, 3, 4, 5)]),
    ((dt.date(2024, 1, 5), dt.date(2024, 1, 5)), [dt.date(2024, 1, 5)]),
])
def test_daily_bars_outside_the_window_are_skipped(window, days):
    seen = []
    run = Run({"beforeTrading": lambda ctx: seen.append(py(ctx["tradeDate"]))},
              startDate=window[0], endDate=window[1])
    run.feed(bars([f"2024-01-0{d} 15:00" for d in (2, 3, 4, 5)], [10.0, 10.5, 11.0, 11.5]))
    run.end()
    assert seen == days
    daily = run.call("getDailyTotalPortfolios").to_pandas()
    assert [d.date() for d in daily.tradeDate] == days
    run.drop()


def test_the_end_date_ends_at_half_past_three():
    closes = []
    run = Run({"onBar": lambda ctx, msg, ind: closes.extend(py(v["close"]) for _, v in msg.items())},
              dataType=m.Int(3), startDate=dt.date(2024, 1, 2), endDate=dt.date(2024, 1, 2))
    run.feed(bars(["2024-01-02 15:29:59.999", "2024-01-02 15:30:00", "2024-01-02 15:30:00.001",
                   "2024-01-03 09:31"], [1.0, 2.0, 3.0, 4.0]))
    run.end()
    assert closes == [1.0, 2.0]
    run.drop()


@pytest.mark.parametrize("qty, message", [
    (2 ** 62, "[PLUGIN::BACKTEST] Order qty can't be greater than 1099511627776."),
    (0, "[PLUGIN::BACKTEST] Order qty must greater than zero."),
])
def test_order_quantities_are_bounded_at_intake(qty, message):
    errors = []

    def on_bar(ctx, msg, ind):
        try:
            BT["submitOrder"](ctx["engine"], (SYM, pd.Timestamp("2024-01-02 15:00"), m.Int(5), 0.0, qty, m.Int(1)))
        except Exception as e:  # the refusal reaches the strategy; the run goes on
            errors.append(str(e))

    run = Run({"onBar": on_bar})
    run.feed(bars(["2024-01-02 15:00"], [10.0]))
    run.end()
    assert len(errors) == 1 and message in errors[0]
    assert run.call("getTradeDetails").to_pandas().empty
    assert py(run.call("getAvailableCash")) == 1e6
    run.drop()


def test_daily_positions_of_one_symbol_are_its_rows_of_the_whole_table():
    other = "600001.XSHG"
    sent = []

    def on_bar(ctx, msg, ind):
        if not sent:
            for symbol, price in ((SYM, 10.0), (other, 20.0)):
                sent.append(BT["submitOrder"](ctx["engine"], (symbol, pd.Timestamp("2024-01-02 15:00"), m.Int(5),
                                                             price, 100, m.Int(1))))

    run = Run({"onBar": on_bar})
    days = ["2024-01-02 15:00", "2024-01-03 15:00"]
    run.feed(m.Table.from_pandas(pd.concat([bars(days, [10.0, 10.5]), bars(days, [20.0, 20.5], other)])
                                 .sort_values("tradeTime", kind="stable").reset_index(drop=True)))
    run.end()
    whole = run.frame("getDailyPosition")
    assert sorted(set(whole.symbol)) == [SYM, other] and len(whole) == 4
    for symbol in (SYM, other, "600002.XSHG"):
        expected = whole[whole.symbol == symbol].reset_index(drop=True)
        pd.testing.assert_frame_equal(run.frame("getDailyPosition", symbol), expected)
    run.drop()
