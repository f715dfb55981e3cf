"""Matching mode 3 fills an order at once, without the simulator that refuses prices no market gives
in modes 1 and 2: the engines refuse them themselves, with the simulator's text, before any order of
the message is booked; a limit inside the bounds still fills at its own price."""
import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m
import test_backtest_futures as futures_t
import test_backtest_margin as margin_t
import test_backtest_option as option_t
import test_backtest_stock as stock_t
from backtest_helpers import BT, RecordingRun, engine_namer, py

BOUND = "row {} of the user orders: price must lie in [0, 10000000000], but it is {}."


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


class StockRun(RecordingRun):
    config = stock_t.config
    names = engine_namer("bt_mode3_stock")


class MarginRun(RecordingRun):
    config = margin_t.config
    names = engine_namer("bt_mode3_margin")
    reference = margin_t.reference


class FuturesRun(RecordingRun):
    config = futures_t.config
    names = engine_namer("bt_mode3_futures")
    reference = futures_t.reference


class OptionRun(RecordingRun):
    config = option_t.config
    names = engine_namer("bt_mode3_option")
    reference = option_t.reference


# engine: (run class, market data, limit buy(price, qty) as (symbol, time, type, price, qty, direction), a quantity
# that a price of 2e10 can pay for with the cash given, a limit price inside the bar's limits)
ENGINES = {
    "stock": (StockRun, lambda: stock_t.daily([10.0]),
              lambda p, q: stock_t.order(stock_t.SYM, "2024-01-02 15:00", p, q, 1), 100, 10.5),
    "securities credit": (MarginRun, lambda: margin_t.two_days(), lambda p, q: margin_t.order(p, q, 1), 100, 10.5),
    "futures": (FuturesRun, lambda: futures_t.bars([("2024-01-02 09:31", 100.0)]),
                lambda p, q: futures_t.order("2024-01-02 09:31", p, q, 1, order_type=5), 1, 101.0),
    "option": (OptionRun, lambda: option_t.bars([("2024-01-02 09:31", 0.1, 3.0)]),
               lambda p, q: option_t.order("2024-01-02 09:31", p, q, 1, order_type=5), 1, 0.15),
}


def as_message(rows):
    """Orders given as tuples of scalars, as one tuple of columns."""
    def column(values):
        if isinstance(values[0], m.Int):
            return np.array([int(v) for v in values], dtype=np.int32)
        if isinstance(values[0], pd.Timestamp):
            return list(pd.to_datetime(list(values)))
        if isinstance(values[0], float):
            return np.array(values, dtype=np.float64)
        if isinstance(values[0], int):
            return np.array(values, dtype=np.int64)
        return list(values)
    return tuple(column(c) for c in zip(*rows))


def first_step(run_class, data, action):
    """Runs action(engine) at the first bar and answers (what it raised or None, cash before, cash after,
    trade rows after) with the run's onOrder records."""
    seen = {}

    def on_bar(ctx, msg, ind):
        if seen:
            return
        e = ctx["engine"]
        seen["cash"] = py(BT["getAvailableCash"](e))
        try:
            action(e)
            seen["error"] = None
        except Exception as ex:
            seen["error"] = str(ex)
        seen["after"] = py(BT["getAvailableCash"](e))
    run = run_class({"onBar": on_bar}, cash=1e16)
    run.feed(data())
    run.end()
    details = run.frame("getTradeDetails")
    run.drop()
    return seen, details


@pytest.mark.parametrize("price, shown", [(2e10, "2e+10"), (1e18, "1e+18"), (10000000000.001, "10000000000.001"),
                                          (np.inf, None)])
@pytest.mark.parametrize("engine", sorted(ENGINES))
def test_a_price_past_the_bounds_is_refused_leaving_cash_and_trade_rows(engine, price, shown):
    run_class, data, order, qty, _ = ENGINES[engine]
    seen, details = first_step(run_class, data, lambda e: BT["submitOrder"](e, order(price, qty)))
    if shown is None:
        # An infinite Python float reaches the engine as the null price: refused as below 0.
        assert seen["error"] == "[PLUGIN::BACKTEST] Order price can't less than zero."
    else:
        assert seen["error"] == BOUND.format(0, shown)
    assert seen["after"] == seen["cash"]
    assert details.empty


@pytest.mark.parametrize("engine", sorted(ENGINES))
def test_a_message_with_one_bad_row_books_none_and_a_good_limit_fills_at_its_own_price(engine):
    run_class, data, order, qty, limit = ENGINES[engine]
    good, bad = order(limit, qty), order(1e18, qty)
    seen, details = first_step(run_class, data, lambda e: BT["submitOrder"](e, as_message([good, bad])))
    assert seen["error"] == BOUND.format(1, "1e+18")
    assert seen["after"] == seen["cash"]
    assert details.empty
    seen, details = first_step(run_class, data, lambda e: BT["submitOrder"](e, good))
    assert seen["error"] is None
    assert list(details["tradePrice"]) == [limit]
    assert list(details["tradeQty"]) == [qty]


@pytest.mark.parametrize("engine", sorted(ENGINES))
def test_through_the_simulator_a_message_with_one_bad_row_is_refused_before_any_row_is_sent(engine):
    run_class, data, order, qty, limit = ENGINES[engine]

    class SimulatorRun(run_class):
        @staticmethod
        def config(**over):
            return run_class.config(**{"matchingMode": m.Int(1), **over})
    good, bad = order(limit, qty), order(1e18, qty)
    seen, details = first_step(SimulatorRun, data, lambda e: BT["submitOrder"](e, as_message([good, bad])))
    assert seen["error"] == BOUND.format(1, "1e+18")
    assert seen["after"] == seen["cash"]
    assert details.empty
