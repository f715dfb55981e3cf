"""What the simulator tests share: the stock order and detail layouts, the engine fixture that drops
every engine it made, and result rows read back as (status, tradeQty, tradePrice)."""
import pandas as pd
import pytest

import _ziraduzuz as m

DAY = "2024-01-02 "
STOCK_ORDER_TYPES = {"symbol": "STRING", "timestamp": "TIMESTAMP", "orderType": "INT", "price": "DOUBLE",
                     "orderQty": "LONG", "direction": "INT", "orderId": "LONG"}
STOCK_DETAIL_TYPES = {"orderId": "LONG", "symbol": "STRING", "direction": "INT", "sendTime": "TIMESTAMP",
                      "orderPrice": "DOUBLE", "orderQty": "LONG", "tradeTime": "TIMESTAMP", "tradePrice": "DOUBLE",
                      "tradeQty": "LONG", "orderStatus": "INT", "sysReceiveTime": "NANOTIMESTAMP"}


def stock_order(symbol, time, kind, price, qty, direction=1, order_id=0):
    return {"symbol": symbol, "timestamp": time, "orderType": kind, "price": price, "orderQty": qty,
            "direction": direction, "orderId": order_id}


def dict_table(types, data):
    """An engine table of the layout from {column: values}; times as "HH:MM[:SS.mmm]" of DAY."""
    frame = pd.DataFrame({name: pd.Series(data[name], dtype=object if kind.endswith("[]") or kind == "STRING" else None)
                          for name, kind in types.items()})
    for name, kind in types.items():
        if kind == "TIMESTAMP":
            frame[name] = pd.to_datetime([DAY + t for t in data[name]]).astype("datetime64[ms]")
    return m.Table.from_pandas(frame, types=types)


def rows_table(types, rows):
    """The same from rows given as dictionaries."""
    return dict_table(types, {k: [r[k] for r in rows] for k in types})


class StockSim:
    """What the stock engines of the tests share: orders fed as dictionaries, the details read back."""

    def orders(self, *rows):
        return self.engine.insert_order(rows_table(STOCK_ORDER_TYPES, rows))

    def frame(self):
        return self.details.to_pandas()

    def rows(self):
        return fill_rows(self.frame())


def fill_rows(frame):
    """Every row of a details frame as (status, qty, price)."""
    return [(int(s), int(q), float(p)) for s, q, p in zip(frame.orderStatus, frame.tradeQty, frame.tradePrice)]


def simulator_fixture(make):
    """A fixture giving `make`; every engine it made is dropped afterwards."""
    @pytest.fixture
    def sims():
        made = []

        def build(*args, **kwargs):
            sim = make(*args, **kwargs)
            made.append(sim)
            return sim

        yield build
        live = {name for name, _, _ in m.MatchingEngineSimulator.list()}
        for sim in made:
            if sim.name in live:
                sim.engine.drop()
    return sims
