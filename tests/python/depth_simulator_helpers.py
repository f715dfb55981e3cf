"""The harness of the futures and crypto simulator tests: one engine over empty tables of the
given layouts, rows fed as dictionaries, result rows read back as (status, tradeQty, tradePrice)."""
import itertools

import _ziraduzuz as m
from simulator_helpers import simulator_fixture  # noqa: F401 - the depth tests take it from here

_names = (f"sim_depth_{i}" for i in itertools.count())


class DepthSim:
    def __init__(self, make_table, exchange, data_type, quote_types, order_types, detail_types, config=None,
                 number=lambda value: value):
        cfg = {"dataType": float(data_type), "latency": 0.0, "outputRejectDetails": 1.0,
               "outputOrderTradeFlag": 1.0}
        cfg.update(config or {})
        self.make_table, self.number = make_table, number
        self.quote_types, self.order_types = quote_types, order_types
        self.details = make_table(detail_types, [])
        self.name = next(_names)
        self.engine = m.createMatchingEngineSimulator(
            self.name, exchange, cfg, make_table(quote_types, []), {n: n for n in quote_types},
            make_table(order_types, []), {n: n for n in order_types}, self.details)

    def quotes(self, *rows):
        self.engine.insert_market(self.make_table(self.quote_types, rows))

    def orders(self, *rows):
        return list(self.engine.insert_order(self.make_table(self.order_types, rows)))

    def frame(self):
        return self.details.to_pandas()

    def rows(self, start=0):
        """Fills as (status, qty, price), cancels as (2, qty), any other row as (status,)."""
        df = self.frame().iloc[start:]
        n = self.number
        return [(int(s), n(q), n(p)) if s in (0, 1) else (int(s), n(q)) if s == 2 else (int(s),)
                for s, q, p in zip(df.orderStatus, df.tradeQty, df.tradePrice)]

    def open_orders(self):
        return self.engine.get_open_orders().to_pandas()
