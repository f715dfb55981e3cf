"""set_limit_price on the stock tick, snapshot and bar engines: every row is checked (range, NaN,
order) before any is applied, so a refused table changes no limit and makes no handler."""
import numpy as np
import pandas as pd
import pytest

from simulator_helpers import rows_table, simulator_fixture, stock_order
from test_simulator_order_columns import ENGINES, MARKET, Sim

sims = simulator_fixture(Sim)

RANGE = r"^price must lie in \[0, 10000000000\], but it is "
GOOD = ("000001", 10.9, 9.1)


def buy_above_and_below(sim, data_type):
    """A buy at 11.0 and one at 9.0, then the market again: either limit of GOOD refuses them."""
    sim.orders(stock_order("000001", "10:00:00", 5, 11.0, 100), stock_order("000001", "10:00:00", 5, 9.0, 100))
    types, row = MARKET[data_type]
    time = "tradeTime" if "tradeTime" in row else "timestamp"
    # Snapshot and bar engines check and match an order at the next market row.
    sim.engine.insert_market(rows_table(types, [dict(row, **{time: "10:00:01"})]))
    return sim.rows(), sim.open_orders()


@pytest.mark.parametrize("engine", ENGINES)
@pytest.mark.parametrize("bad,message", [
    (("000002", 2e10, 9.0), RANGE + r"2e\+10\.$"),
    (("000002", 11.0, -1.0), RANGE + r"-1\.$"),
    # A NaN reaches the engine as a null: no price, where 0 asks for no limit.
    (("000002", np.nan, 9.0), RANGE + r"null\.$"),
    (("000002", 11.0, np.nan), RANGE + r"null\.$"),
    (("000002", np.inf, 9.0), RANGE + r"null\.$"),
    (("000002", 9.0, 11.0), "^upLimitPrice must be not less than downLimitPrice$"),
])
def test_a_refused_limit_table_changes_no_limit(sims, engine, bad, message):
    def run(limits):
        sim = sims(ENGINES[engine])
        if limits is not None:
            with pytest.raises(RuntimeError, match=message):
                sim.engine.set_limit_price(limits)
        return buy_above_and_below(sim, ENGINES[engine]), sorted(sim.engine.symbol_list.to_list())

    refused = run(pd.DataFrame([GOOD, bad], columns=["symbol", "upLimitPrice", "downLimitPrice"]))
    assert refused == run(None)
    (rows, opened), symbols = refused
    assert -1 not in [status for status, _, _ in rows]
    assert [(i, q) for i, _, q in opened] == [(2, 100)]
    assert symbols == ["000001"]


@pytest.mark.parametrize("engine", ENGINES)
def test_a_table_that_passes_sets_every_row_and_zero_is_no_limit(sims, engine):
    sim = sims(ENGINES[engine])
    assert sim.engine.set_limit_price(pd.DataFrame([GOOD, ("000002", 0.0, 0.0)],
                                                   columns=["symbol", "upLimitPrice", "downLimitPrice"]))
    rows, opened = buy_above_and_below(sim, ENGINES[engine])
    assert [status for status, _, _ in rows if status != 4] == [-1, -1]
    assert opened == []
    assert sorted(sim.engine.symbol_list.to_list()) == ["000001", "000002"]
