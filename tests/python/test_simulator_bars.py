"""Stock orders matched against minute bars (data type 4) and day bars (data type 5) from Python."""
import itertools

import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m
from simulator_helpers import DAY, dict_table, rows_table, simulator_fixture, stock_order, StockSim, STOCK_ORDER_TYPES

BAR_TYPES = {"symbol": "STRING", "tradeTime": "TIMESTAMP", "open": "DOUBLE", "low": "DOUBLE", "high": "DOUBLE",
             "close": "DOUBLE", "volume": "LONG", "amount": "DOUBLE", "upLimitPrice": "DOUBLE",
             "downLimitPrice": "DOUBLE"}
ORDER_TYPES = STOCK_ORDER_TYPES
DETAIL_TYPES = {"orderId": "LONG", "symbol": "STRING", "direction": "INT", "sendTime": "TIMESTAMP",
                "orderPrice": "DOUBLE", "orderQty": "LONG", "tradeTime": "TIMESTAMP", "tradePrice": "DOUBLE",
                "tradeQty": "LONG", "orderStatus": "INT", "sysReceiveTime": "NANOTIMESTAMP",
                "rejectReason": "STRING", "fillType": "INT"}
_names = (f"sim_bar_{i}" for i in itertools.count())


table = dict_table


def bar(symbol, time, open_=10.0, low=9.9, high=10.1, close=10.0, volume=1000, up=np.nan, down=np.nan):
    return {"symbol": symbol, "tradeTime": time, "open": open_, "low": low, "high": high, "close": close,
            "volume": volume, "amount": 0.0, "upLimitPrice": up, "downLimitPrice": down}


order = stock_order


class BarSim(StockSim):
    def __init__(self, data_type=4, config=None, bar_types=None):
        cfg = {"dataType": float(data_type), "latency": 0.0, "outputRejectDetails": 1.0, "outputOrderTradeFlag": 1.0}
        cfg.update(config or {})
        self.bar_types = bar_types or BAR_TYPES
        self.details = table(DETAIL_TYPES, {k: [] for k in DETAIL_TYPES})
        self.name = next(_names)
        self.engine = m.createMatchingEngineSimulator(
            self.name, "XSHE", cfg, table(BAR_TYPES, {k: [] for k in BAR_TYPES}), {n: n for n in BAR_TYPES},
            table(ORDER_TYPES, {k: [] for k in ORDER_TYPES}), {n: n for n in ORDER_TYPES}, self.details)

    def bars(self, *rows):
        return self.engine.insert_market(rows_table(self.bar_types, rows))


sims = simulator_fixture(BarSim)


@pytest.mark.parametrize("latency", [0.0, -1.0])
def test_minute_limit_orders_rest_and_fill_at_their_price(sims, latency):
    sim = sims(config={"orderBookMatchingRatio": 0.5, "latency": latency})
    sim.bars(bar("000001", "10:00"))
    sim.orders(order("000001", "10:00:30", 5, 10.00, 600))
    assert sim.rows() == []
    sim.bars(bar("000001", "10:01", low=9.90, volume=1000))
    assert sim.rows() == [(4, 0, 0.0), (0, 500, 10.0)]
    assert set(sim.frame().tradeTime) == {pd.Timestamp(DAY + "10:01")}
    assert list(sim.engine.get_open_orders().to_pandas().iloc[:, 5]) == [100]
    sim.bars(bar("000001", "10:02", low=9.95))
    assert sim.rows()[2:] == [(1, 100, 10.0)]
    # The first fill row of a minute order is taken on entry, the later ones from resting.
    assert list(sim.frame().fillType) == [0, 2, 1]


@pytest.mark.parametrize("low,expected", [(10.10, []), (10.00, [(1, 100, 10.0)])])
def test_a_resting_buy_needs_the_low_at_or_below_its_price(sims, low, expected):
    sim = sims()
    sim.bars(bar("000001", "10:00"))
    sim.orders(order("000001", "10:00:30", 5, 10.00, 100))
    sim.bars(bar("000001", "10:01", low=low))
    assert sim.rows()[1:] == expected


def test_minute_market_orders(sims):
    sim = sims(config={"orderBookMatchingRatio": 0.5})
    sim.orders(order("000001", "09:59:30", 0, 0.0, 800))
    assert sim.rows() == [(4, 0, 0.0), (-1, 0, 0.0)]
    assert sim.frame().rejectReason.iloc[-1] == \
        "There are no available quotes earlier than the market order time when dataType is 4."
    sim.bars(bar("000001", "10:00", close=10.00))
    sim.orders(order("000001", "10:00:30", 0, 0.0, 800))
    assert sim.rows()[2:] == [(4, 0, 0.0), (0, 500, 10.0), (2, 300, 0.0)]
    sim.orders(order("000001", "10:00:40", 3, 10.00, 100))
    assert sim.rows()[5:] == [(4, 0, 0.0), (-1, 0, 0.0)]
    assert sim.frame().rejectReason.iloc[-1] == "order type must be 0, 5 or 6."


@pytest.mark.parametrize("mode,volume,expected", [
    (1.0, 1000, [(4, 0, 0.0), (2, 500, 0.0)]),      # at the close 10.20: a buy at 10.00 does not fill
    (2.0, 1000, [(4, 0, 0.0), (1, 500, 10.0)]),     # at the open 9.95: it fills at its own price
    (2.0, -1000, [(4, 0, 0.0), (2, 500, 0.0)]),     # a negative volume offers nothing
])
def test_day_bars_fill_once_and_cancel_the_rest(sims, mode, volume, expected):
    sim = sims(5, config={"matchingMode": mode})
    sim.orders(order("000001", "09:00", 5, 10.00, 500))
    assert sim.rows() == []
    sim.bars(bar("000001", "15:00", open_=9.95, low=9.9, high=10.3, close=10.20, volume=volume))
    assert sim.rows() == expected
    assert len(sim.engine.get_open_orders().to_pandas()) == 0


def test_a_short_volume_column_is_refused(sims):
    types = dict(BAR_TYPES, volume="SHORT")
    sim = sims(bar_types=types)
    with pytest.raises(RuntimeError, match="^the data for index 6 must be type of long or int$"):
        sim.bars(bar("000001", "10:00"))


@pytest.mark.parametrize("data_type,latency,mutual,message", [
    (4, 100.0, 0.0, "latency only support tick, snapshot, x_bond, future snapshot, generic snapshot, crypto snapshot"),
    (4, 0.0, 1.0, "mutualTrigger only supports stock tick and stock snapshot."),
])
def test_factory_refusals_of_bar_engines(data_type, latency, mutual, message):
    with pytest.raises(Exception, match=message):
        BarSim(data_type, config={"latency": latency, "mutualTrigger": mutual})


@pytest.mark.parametrize("data_type", [4, 5])
def test_bar_engines_are_built_with_latency_minus_one_and_refuse_get_snapshot(sims, data_type):
    sim = sims(data_type, config={"latency": -1.0})
    with pytest.raises(RuntimeError, match="^getSnapshot is only be supported in tick matching. $"):
        sim.engine.get_snapshot()


def test_a_waiting_limit_order_of_no_quantity_gets_a_row(sims):
    sim = sims()
    sim.bars(bar("000001", "10:00"))
    sim.orders(order("000001", "10:00:30", 5, 10.00, 0))
    sim.bars(bar("000001", "10:01"))
    assert sim.rows() == [(4, 0, 0.0), (-1, 0, 0.0)]
    assert sim.frame().rejectReason.iloc[-1] == "The order qty does not match the requirements."


def test_cancel_and_reset(sims):
    sim = sims()
    sim.bars(bar("000001", "10:00", low=10.5))
    sim.orders(order("000001", "10:00:30", 5, 10.00, 100), order("000001", "10:00:40", 5, 10.00, 200))
    sim.bars(bar("000001", "10:01", low=10.5))
    sim.orders(order("000001", "10:01:10", 6, 0.0, 0, order_id=1))
    sim.bars(bar("000001", "10:02", low=10.5))
    assert sim.rows() == [(4, 0, 0.0), (4, 0, 0.0), (2, 100, 0.0)]
    sim.engine.reset(True)
    assert sim.rows()[3:] == [(2, 200, 0.0)]
    assert sim.orders(order("000001", "10:03", 5, 10.00, 100)).to_list() == [1]


def test_float_bar_prices_are_read(sims):
    types = dict(BAR_TYPES, open="FLOAT", low="FLOAT", high="FLOAT", close="FLOAT")
    sim = sims(bar_types=types)
    sim.bars(bar("000001", "10:00", close=10.0))
    sim.orders(order("000001", "10:00:30", 0, 0.0, 100))
    assert sim.rows() == [(4, 0, 0.0), (1, 100, 10.0)]


def test_open_orders_with_queue_position_columns_have_null_positions_and_the_bar_time():
    details = dict(DETAIL_TYPES)
    details.pop("fillType")
    details.update({"openVolumeWithBetterPrice": "LONG", "openVolumeWithWorsePrice": "LONG",
                    "openVolumeAtOrderPrice": "LONG", "priorOpenVolumeAtOrderPrice": "LONG",
                    "depthWithBetterPrice": "INT", "fillType": "INT"})
    output = table(details, {k: [] for k in details})
    engine = m.createMatchingEngineSimulator(
        next(_names), "XSHE", {"dataType": 4.0, "outputRejectDetails": 1.0, "outputOrderTradeFlag": 1.0,
                               "outputQueuePosition": 1.0},
        table(BAR_TYPES, {k: [] for k in BAR_TYPES}), {n: n for n in BAR_TYPES},
        table(ORDER_TYPES, {k: [] for k in ORDER_TYPES}), {n: n for n in ORDER_TYPES}, output)
    try:
        rows = [bar("000001", "10:00", low=10.5)]
        engine.insert_market(table(BAR_TYPES, {k: [r[k] for r in rows] for k in BAR_TYPES}))
        rows = [order("000001", "10:00:30", 5, 10.00, 100)]
        engine.insert_order(table(ORDER_TYPES, {k: [r[k] for r in rows] for k in ORDER_TYPES}))
        open_orders = engine.get_open_orders().to_pandas()
        assert open_orders.shape == (1, 14)
        assert open_orders.iloc[0, 8:13].isna().all()
        assert open_orders.iloc[0, 13] == pd.Timestamp(DAY + "10:00")
    finally:
        engine.drop()
