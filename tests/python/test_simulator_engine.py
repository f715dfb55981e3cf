"""The matching-engine simulator driven from Python with pandas market data and user orders."""
import itertools

import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m
from simulator_helpers import DAY, fill_rows, simulator_fixture, STOCK_DETAIL_TYPES, STOCK_ORDER_TYPES

TICK_TYPES = {"symbol": "STRING", "symbolSource": "STRING", "timestamp": "TIMESTAMP", "sourceType": "INT",
              "orderType": "INT", "price": "DOUBLE", "qty": "LONG", "buyNo": "LONG", "sellNo": "LONG",
              "direction": "INT", "seqNum": "LONG"}
ORDER_TYPES = STOCK_ORDER_TYPES
DETAIL_TYPES = STOCK_DETAIL_TYPES
_names = (f"sim_py_{i}" for i in itertools.count())


def frame(types, rows):
    """A pandas frame of the given rows; temporal columns from "HH:MM" texts."""
    cols = {name: [r[i] for r in rows] for i, name in enumerate(types)}
    data = {}
    for name, kind in types.items():
        if kind == "STRING":
            data[name] = pd.Series(cols[name], dtype=object)
        elif kind in ("TIMESTAMP", "NANOTIMESTAMP"):
            data[name] = pd.to_datetime([DAY + t for t in cols[name]]).astype("datetime64[ms]")
        elif kind == "DOUBLE":
            data[name] = np.array(cols[name], dtype=np.float64)
        elif kind == "INT":
            data[name] = np.array(cols[name], dtype=np.int32)
        else:
            data[name] = np.array(cols[name], dtype=np.int64)
    return pd.DataFrame(data)


def schema(types):
    """An empty engine table of the layout."""
    return m.Table.from_pandas(frame(types, [])[list(types)], types=types)


def identity(types):
    return {n: n for n in types}


def ticks(rows):
    return frame(TICK_TYPES, [(r[0], "XSHE") + tuple(r[1:]) for r in rows])


def orders(rows):
    return frame(ORDER_TYPES, rows)


class Simulator:
    """An XSHE tick engine with identity column maps; dropped by the fixture."""

    def __init__(self, exchange="XSHE", config=None, name=None):
        self.details = schema(DETAIL_TYPES)
        self.name = name or next(_names)
        self.engine = m.createMatchingEngineSimulator(
            self.name, exchange, config if config is not None else {"latency": -1.0}, schema(TICK_TYPES),
            identity(TICK_TYPES), schema(ORDER_TYPES), identity(ORDER_TYPES), self.details)

    def rows(self):
        return fill_rows(self.details.to_pandas())


sims = simulator_fixture(Simulator)


RESTING_SELLS = [("000001", "09:59", 0, 2, 10.000, 350, 0, 1, 2, 1),
                 ("000001", "09:59", 0, 2, 10.050, 800, 0, 2, 2, 2),
                 ("000001", "09:59", 0, 2, 10.100, 500, 0, 3, 2, 3)]


def test_a_buy_crosses_the_book_and_the_next_one_rests(sims):
    sim = sims()
    assert sim.engine.insert_market(ticks(RESTING_SELLS)) is None
    ids = sim.engine.insert_order(orders([("000001", "10:00", 5, 10.05, 1000, 1, 0)]))
    assert isinstance(ids, m.Vector)
    assert ids.to_list() == [1]
    # Accepted, then 300 of the 350 at 10.000 (board lots), then the rest at 10.050.
    assert sim.rows() == [(4, 0, 0.0), (0, 300, 10.0), (1, 700, 10.05)]

    assert sim.engine.insert_order(orders([("000001", "10:01", 5, 10.00, 100, 1, 0)])).to_list() == [2]
    open_orders = sim.engine.get_open_orders().to_pandas()
    assert list(open_orders.orderId) == [2]
    assert open_orders.iloc[0, 5] == 100  # open quantity
    assert len(sim.engine.get_open_orders("000001").to_pandas()) == 1
    assert len(sim.engine.get_open_orders("000002").to_pandas()) == 0
    assert sim.engine.symbol_list.to_list() == ["000001"]


def test_a_user_order_queues_behind_the_exchange_orders_ahead_of_it(sims):
    sim = sims()
    sim.engine.insert_market(ticks([("000001", "09:59", 0, 2, 10.000, 200, 1, 0, 1, 1)]))
    sim.engine.insert_order(orders([("000001", "10:00", 5, 10.000, 300, 1, 0)]))
    # A sell of 400 trades the 200 ahead first; only the other 200 reach the user.
    sim.engine.insert_market(ticks([("000001", "10:01", 0, 2, 10.000, 400, 0, 2, 2, 2),
                                    ("000001", "10:01", 1, 0, 10.000, 200, 1, 2, 1, 3)]))
    assert sim.rows() == [(4, 0, 0.0), (0, 200, 10.0)]
    assert sim.engine.get_open_orders().to_pandas().iloc[0, 5] == 100


def test_reset_forgets_orders_and_numbering(sims):
    sim = sims()
    sim.engine.insert_market(ticks(RESTING_SELLS))
    sim.engine.insert_order(orders([("000001", "10:01", 5, 9.00, 100, 1, 0)]))
    assert sim.engine.reset(True) is None
    assert len(sim.engine.get_open_orders().to_pandas()) == 0
    assert sim.engine.insert_order(orders([("000001", "10:02", 5, 9.00, 100, 1, 0)])).to_list() == [1]
    sim.engine.reset()  # cancel_order defaults to False
    assert sim.engine.insert_order(orders([("000001", "10:03", 5, 9.00, 100, 1, 0)])).to_list() == [1]


def test_limit_prices_and_previous_close(sims):
    sim = sims()
    limits = pd.DataFrame({"symbol": ["000001"], "upLimitPrice": [11.0], "downLimitPrice": [9.0]})
    assert sim.engine.set_limit_price(limits) is True
    assert sim.engine.set_prev_close({"000001": 10.0}) is True
    sim.engine.insert_market(ticks(RESTING_SELLS))
    # Above the upper limit: refused with a reject row, nothing rests.
    sim.engine.insert_order(orders([("000001", "10:00", 5, 11.5, 100, 1, 0)]))
    assert sim.rows()[-1][0] == -1
    assert len(sim.engine.get_open_orders().to_pandas()) == 0


def test_engine_objects_share_the_engine(sims):
    sim = sims()
    again = m.MatchingEngineSimulator.get(sim.name)
    assert isinstance(again, m.MatchingEngineSimulator)
    again.insert_market(ticks(RESTING_SELLS))
    sim.engine.insert_order(orders([("000001", "10:00", 5, 10.00, 100, 1, 0)]))
    assert sim.rows()[-1] == (1, 100, 10.0)
    assert str(sim.engine) == repr(again) == f"ExtensionEngine(name={sim.name})"
    assert sim.engine.stat == {}
    assert isinstance(sim.engine, m.StreamEngine) and isinstance(sim.engine, m.Table)


def test_list_and_engine_type(sims):
    before = {name for name, _, _ in m.MatchingEngineSimulator.list()}
    a, b = sims(), sims(exchange="XSHG")
    listed = {name: (kind, creator) for name, kind, creator in m.MatchingEngineSimulator.list()}
    assert set(listed) - before == {a.name, b.name}
    assert all(kind == m.EngineType.ExtensionEngine for kind, _ in listed.values())
    assert all(isinstance(creator, str) for _, creator in listed.values())
    assert m.MatchingEngineSimulator.engine_type == m.EngineType.ExtensionEngine
    assert a.engine.engine_type == m.EngineType.ExtensionEngine


def test_drop_unregisters_and_the_object_lives_on(sims):
    sim = sims()
    sim.engine.drop()
    assert sim.name not in {name for name, _, _ in m.MatchingEngineSimulator.list()}
    assert str(sim.engine) == f"ExtensionEngine(name={sim.name})"
    with pytest.raises(Exception, match="^must pass a engine to dropMatchEngine$"):
        sim.engine.drop()
    with pytest.raises(Exception, match="^must pass a engine to setLimitPrice$"):
        sim.engine.set_limit_price(pd.DataFrame({"symbol": ["A"], "up": [1.0], "down": [0.5]}))


def test_snapshot_needs_the_order_book_output(sims):
    sim = sims()
    sim.engine.insert_market(ticks(RESTING_SELLS))
    for args in (("000001",), ()):
        with pytest.raises(RuntimeError, match="^The snapshot output table must be set up before getSnapshotTable. $"):
            sim.engine.get_snapshot(*args)


@pytest.mark.parametrize("call,error,message", [
    (lambda e: e.set_limit_price([1, 2]), Exception, "^data must be a table.$"),
    (lambda e: e.set_prev_close([("A", 1.0)]), m.DataError,
     r"^Cannot convert <class 'list'> to Dictionary as it is an unsupported python type.$"),
    (lambda e: e.reset("no"), TypeError, None),
    (lambda e: e.insert_market(object()), m.DataError, "^Cannot convert "),
])
def test_refusals_of_the_members(sims, call, error, message):
    sim = sims()
    with pytest.raises(error, match=message):
        call(sim.engine)


def test_refusals_of_the_module_function(sims):
    with pytest.raises(Exception, match="^name must be a scalar string$"):
        m.createMatchingEngineSimulator(1, "XSHE")
    with pytest.raises(Exception, match="^exchange must be a scalar string$"):
        m.createMatchingEngineSimulator("sim_py_bad", 2)
    with pytest.raises(Exception, match=r"^The config dictionary must be <STRING, double>$"):
        m.createMatchingEngineSimulator("sim_py_bad", "XSHE", {"latency": 1}, schema(TICK_TYPES),
                                        identity(TICK_TYPES), schema(ORDER_TYPES), identity(ORDER_TYPES),
                                        schema(DETAIL_TYPES))
    taken = sims()
    with pytest.raises(Exception, match=f"^name {taken.name} already exists$"):
        Simulator(name=taken.name)
    assert "sim_py_bad" not in {name for name, _, _ in m.MatchingEngineSimulator.list()}


def in_stream_engines(name):
    try:
        m.Session().exec(f"getStreamEngine('{name}')")
    except RuntimeError as err:
        assert str(err) == f"Can't find stream engine '{name}'."
        return False
    return True


# registerStreamEngine of the engine holding the name, then of a second engine of that name
@pytest.mark.parametrize("first, second", [(0, 0), (0, 1), (1, 0), (1, 1)])
def test_a_second_engine_of_a_name_in_use(sims, first, second):
    config = lambda flag: {"latency": -1.0, "registerStreamEngine": float(flag)}
    # Where the engines land in memory varies, so each setting is tried several times.
    for _ in range(6):
        name = next(_names)
        a = sims(config=config(first), name=name)
        if first and second:
            with pytest.raises(Exception, match=f"^name {name} already exists$"):
                Simulator(config=config(second), name=name)
            assert in_stream_engines(name)
            a.engine.drop()
        else:
            b = sims(config=config(second), name=name)
            assert isinstance(b.engine, m.MatchingEngineSimulator)
            assert in_stream_engines(name) == bool(first or second)
            # The engine handed back is the one just built: its market data, orders and rows are its own.
            b.engine.insert_market(ticks(RESTING_SELLS))
            assert b.engine.insert_order(orders([("000001", "10:00", 5, 10.05, 1000, 1, 0)])).to_list() == [1]
            assert b.rows() == [(4, 0, 0.0), (0, 300, 10.0), (1, 700, 10.05)]
            assert a.rows() == [] and a.engine.symbol_list.to_list() == []
            a.engine.drop()
            assert [n for n, _, _ in m.MatchingEngineSimulator.list()].count(name) == 1
            b.engine.drop()
        assert name not in {n for n, _, _ in m.MatchingEngineSimulator.list()}
        assert not in_stream_engines(name)


def test_none_reaches_the_plugin_as_an_absent_argument(sims):
    # No orderDetailsOutput: the void placeholder in eighth place is an argument not given.
    with pytest.raises(Exception, match="orderDetailsOutput must be a table object."):
        m.createMatchingEngineSimulator("sim_py_none", "XSHE", {"latency": -1.0}, schema(TICK_TYPES),
                                        identity(TICK_TYPES), schema(ORDER_TYPES), identity(ORDER_TYPES), None)


def test_stream_engine_classes():
    assert not hasattr(m, "ExtensionEngine")
    with pytest.raises(TypeError):
        m.MatchingEngineSimulator()
    with pytest.raises(TypeError):
        m.StreamEngine()
    assert m.EngineType.get_from_str("StreamFilter") == m.EngineType.StreamFilterEngine
    assert m.EngineType.get_from_str("ReactiveStreamEngine") == m.EngineType.ReactiveStateEngine
    for text in ("StreamFilterEngine", "", "timeseriesengine"):
        assert m.EngineType.get_from_str(text) == m.EngineType.ExtensionEngine
    assert int(m.EngineType.StreamFilterEngine) == 4


def test_previous_close_from_an_engine_dictionary_of_other_types(sims):
    sim = sims()
    # LONG values are cast to the DOUBLE prices the plugin reads.
    assert sim.engine.set_prev_close(m.convert_dictionary({"000001": 10}, None, None, True)) is True
    assert sim.engine.set_prev_close({}) is True


def test_get_of_an_unknown_name_is_the_null_value():
    assert isinstance(m.MatchingEngineSimulator.get("sim_py_no_such_engine"), m.Void)


def test_engine_type_members_pickle_to_themselves():
    import pickle

    for member in m.EngineType.__members__.values():
        assert pickle.loads(pickle.dumps(member)) == member
    assert m.EngineType(value=5) == m.EngineType.ExtensionEngine


def test_one_row_as_a_python_list(sims):
    sim = sims()
    sim.engine.insert_market(["000001", "XSHE", np.datetime64("2024-01-02T09:59", "ms"), 0, 2, 10.0, 350, 0, 1, 2, 1])
    ids = sim.engine.insert_order(["000001", np.datetime64("2024-01-02T10:00", "ms"), 5, 10.0, 100, 1, 0])
    assert ids.to_list() == [1]
    assert sim.rows() == [(4, 0, 0.0), (1, 100, 10.0)]


SNAPSHOT_TYPES = {"symbol": "STRING", "timestamp": "TIMESTAMP", "avgBidPrice": "DOUBLE", "avgOfferPrice": "DOUBLE",
                  "totalBidQty": "LONG", "totalOfferQty": "LONG", "bidPrice": "DOUBLE[]", "bidQty": "LONG[]",
                  "offerPrice": "DOUBLE[]", "offerQty": "LONG[]", "lastPrice": "DOUBLE", "highPrice": "DOUBLE",
                  "lowPrice": "DOUBLE"}


@pytest.mark.parametrize("args,rows", [((), []), ((False,), []), ((True,), [(2, 100, 0.0)])])
def test_reset_passes_its_flag(sims, args, rows):
    sim = sims()
    sim.engine.insert_market(ticks(RESTING_SELLS))
    sim.engine.insert_order(orders([("000001", "10:01", 5, 9.00, 100, 1, 0)]))
    before = len(sim.rows())
    sim.engine.reset(*args)
    # Only a reset that cancels open orders writes a row for the resting buy.
    assert sim.rows()[before:] == rows


def test_snapshots_of_all_symbols_or_of_one(sims):
    snapshots = m.Table.from_pandas(pd.DataFrame({k: pd.Series([], dtype=object) for k in SNAPSHOT_TYPES}),
                                    types=SNAPSHOT_TYPES)
    name = next(_names)
    engine = m.createMatchingEngineSimulator(
        name, "XSHE", {"latency": -1.0, "outputOrderBook": 1.0, "depth": 2.0}, schema(TICK_TYPES),
        identity(TICK_TYPES), schema(ORDER_TYPES), identity(ORDER_TYPES), schema(DETAIL_TYPES), None, snapshots)
    try:
        engine.insert_market(ticks(RESTING_SELLS + [("000002",) + RESTING_SELLS[0][1:]]))
        every = engine.get_snapshot().to_pandas()
        assert sorted(every.symbol) == ["000001", "000002"]
        assert list(every.columns) == list(SNAPSHOT_TYPES)
        one = engine.get_snapshot("000001").to_pandas()
        assert list(one.symbol) == ["000001"]
        assert list(one.offerPrice[0]) == [10.0, 10.05]
        assert len(engine.get_snapshot("none").to_pandas()) == 0
    finally:
        engine.drop()


def test_refusals_of_an_engine_the_plugin_no_longer_knows(sims):
    sim = sims()
    sim.engine.drop()
    calls = {
        "dropMatchEngine": lambda e: e.drop(),
        "setLimitPrice": lambda e: e.set_limit_price(pd.DataFrame({"symbol": ["A"], "up": [1.0], "down": [0.5]})),
        "insertMsg": lambda e: e.insert_market(ticks(RESTING_SELLS)),
        "getOpenOrders": lambda e: e.get_open_orders(),
        "resetMatchEngine": lambda e: e.reset(),
        "getSymbolList": lambda e: e.symbol_list,
        "getSnapshotTable": lambda e: e.get_snapshot("000001"),
    }
    for operation, call in calls.items():
        with pytest.raises(RuntimeError, match=f"^must pass a engine to {operation}$"):
            call(sim.engine)
    with pytest.raises(RuntimeError, match="^must pass a engine to insertMsg$"):
        sim.engine.insert_order(orders([("000001", "10:00", 5, 10.0, 100, 1, 0)]))


def test_none_in_third_place_is_no_configuration():
    with pytest.raises(RuntimeError, match="^config must be a dictionary$"):
        m.createMatchingEngineSimulator("sim_py_no_config", "XSHE", None, schema(TICK_TYPES), identity(TICK_TYPES),
                                        schema(ORDER_TYPES), identity(ORDER_TYPES), schema(DETAIL_TYPES))
    assert "sim_py_no_config" not in {name for name, _, _ in m.MatchingEngineSimulator.list()}


def test_rejected_orders_reach_python_as_rows(sims):
    sim = sims()
    sim.engine.insert_market(ticks(RESTING_SELLS))
    # A buy of 150 breaks the board lot; a cancel of an unknown order is refused.
    ids = sim.engine.insert_order(orders([("000001", "10:00", 5, 10.0, 150, 1, 0),
                                          ("000001", "10:00", 6, 0.0, 0, 1, 42)]))
    assert ids.to_list() == [1, 42]
    assert sim.rows() == [(4, 0, 0.0), (-1, 0, 0.0), (-2, 0, 0.0)]


def test_argument_kinds_are_checked_before_the_plugin():
    with pytest.raises(TypeError):
        m.MatchingEngineSimulator.get(1)
    with pytest.raises(TypeError):
        m.MatchingEngineSimulator.list(1)


def test_list_of_a_fresh_interpreter_is_empty():
    import os
    import subprocess
    import sys

    code = "import _ziraduzuz as m; print(m.MatchingEngineSimulator.list())"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=dict(os.environ),
                         check=True)
    assert out.stdout.strip() == "[]"


def test_xshe_orders_without_a_pricing_side_fill_no_user_order(sims):
    sim = sims()
    # A sell at its own best with no bids or asks, then a user market buy: nothing to fill at.
    sim.engine.insert_market(ticks([("000001", "09:40:00", 0, 3, 0.0, 5000, 0, 1, 2, 1)]))
    sim.engine.insert_order(orders([("000001", "09:40:01", 1, 0.0, 300, 1, 0)]))
    assert all(status not in (0, 1) for status, _, _ in sim.rows())
    # A resting user sell meets an exchange market buy that has no asks: no fill either.
    other = sims()
    other.engine.insert_market(ticks([("000002", "09:40:00", 0, 2, 9.80, 100, 1, 0, 1, 1)]))
    other.engine.insert_order(orders([("000002", "09:40:01", 5, 9.91, 100, 2, 0)]))
    other.engine.insert_market(ticks([("000002", "09:40:02", 0, 1, 0.0, 500, 2, 0, 1, 2),
                                      ("000002", "09:40:03", 0, 2, 9.70, 100, 3, 0, 1, 3)]))
    assert other.rows() == [(4, 0, 0.0)]
    # A market sell with no bids hides no real ask.
    third = sims()
    third.engine.insert_market(ticks([("000003", "09:40:00", 0, 1, 0.0, 100, 0, 1, 2, 1),
                                      ("000003", "09:40:00", 0, 2, 10.00, 500, 0, 2, 2, 2)]))
    third.engine.insert_order(orders([("000003", "09:40:01", 5, 10.00, 500, 1, 0)]))
    assert third.rows() == [(4, 0, 0.0), (1, 500, 10.0)]


def test_xshg_refuses_a_market_order_record_before_it_fills_anything(sims):
    sim = sims("XSHG")
    sim.engine.insert_market(ticks([("600001", "09:40:00", 0, 2, 10.00, 100, 1, 0, 1, 1)]))
    sim.engine.insert_order(orders([("600001", "09:40:01", 5, 10.00, 300, 1, 0)]))
    before = sim.rows()
    with pytest.raises(RuntimeError, match="XSHG Stock Tick Mode: the order type must be LIMIT_ORDER"):
        sim.engine.insert_market(ticks([("600001", "09:40:02", 0, 2, 9.50, 100, 2, 0, 1, 2),
                                        ("600001", "09:40:03", 0, 1, 0.0, 500, 0, 3, 2, 3)]))
    assert sim.rows() == before
    assert sim.engine.get_open_orders().to_pandas().iloc[0, 5] == 300
    sim.engine.reset(True)
    assert sim.rows()[len(before):] == [(2, 300, 0.0)]


@pytest.mark.parametrize("row,message", [
    (("000001", "09:40:00", 0, 2, 10.00, 1 << 62, 0, 1, 2, 1),
     r"^row 1 of the market data: qty must lie in \[0, 1099511627776\], but it is 4611686018427387904\.$"),
    (("000001", "09:40:00", 0, 2, 10.00, -5, 0, 1, 2, 1),
     r"^row 1 of the market data: qty must lie in \[0, 1099511627776\], but it is -5\.$"),
    # A deal moves at least one share.
    (("000001", "09:40:00", 1, 0, 10.00, 0, 8, 9, 1, 1),
     r"^row 1 of the market data: qty must lie in \[1, 1099511627776\], but it is 0\.$"),
])
def test_quantities_that_cannot_be_summed_are_refused_with_their_row(sims, row, message):
    sim = sims()
    with pytest.raises(RuntimeError, match=message):
        sim.engine.insert_market(ticks([("000001", "09:39:00", 0, 2, 10.00, 100, 0, 9, 2, 9), row]))
    # The row before stays applied.
    sim.engine.insert_order(orders([("000001", "09:40:01", 5, 10.00, 100, 1, 0)]))
    assert sim.rows() == [(4, 0, 0.0), (1, 100, 10.0)]


class ReasonSimulator(Simulator):
    """A tick engine whose result rows carry their reasons."""

    def __init__(self, exchange, config):
        types = dict(DETAIL_TYPES, rejectReason="STRING")
        self.details = schema(types)
        self.name = next(_names)
        self.engine = m.createMatchingEngineSimulator(
            self.name, exchange, dict(config, outputRejectDetails=1.0), schema(TICK_TYPES), identity(TICK_TYPES),
            schema(ORDER_TYPES), identity(ORDER_TYPES), self.details)


reason_sims = simulator_fixture(ReasonSimulator)
NO_MODEL = {"latency": -1.0}
MUTUAL = {"latency": 0.0, "mutualTrigger": 1.0}


@pytest.mark.parametrize("exchange,config,quote_time,order,rows,reason", [
    # Types the exchange does not take meet the earlier refusals first: a market type before any
    # market data, an order out of trading hours, an order due or seen from 15:00 under mutualTrigger.
    ("XSHE", NO_MODEL, None, ("000001", "09:00", 7), [(4, 0, 0.0), (-1, 0, 0.0)],
     "No quotes are available for this market order. "),
    ("XSHG", NO_MODEL, None, ("600001", "09:00", 4), [(4, 0, 0.0), (-1, 0, 0.0)],
     "No quotes are available for this market order. "),
    ("XSHE", NO_MODEL, None, ("000001", "16:00", 11), [(4, 0, 0.0), (-1, 0, 0.0)],
     "User orders must be placed during trading hours."),
    ("XSHE", MUTUAL, "14:50", ("000001", "15:00:00.000", 7), [(4, 0, 0.0), (-1, 0, 0.0)],
     "In mutualTrigger mode, user orders cannot be placed after 15:00. "),
    ("XSHE", MUTUAL, "15:00:01", ("000001", "14:59", 11), [(4, 0, 0.0), (-1, 0, 0.0)],
     "In mutualTrigger mode, user orders cannot be placed after the quote at 15:00. "),
    # Past them the type is refused, with no accepted row.
    ("XSHE", NO_MODEL, "09:59", ("000001", "10:00", 7), [(-1, 0, 0.0)], "appendMsg:: UserOrder wrong order Type7"),
    ("XSHG", MUTUAL, "09:59", ("600001", "10:00", 4), [(-1, 0, 0.0)], "appendMsg:: UserOrder wrong order Type4"),
])
def test_early_refusals_come_before_the_refusal_of_the_order_type(reason_sims, exchange, config, quote_time, order,
                                                                   rows, reason):
    sim = reason_sims(exchange, config)
    symbol, time, kind = order
    if quote_time is not None:
        sim.engine.insert_market(ticks([(symbol, quote_time, 0, 2, 10.00, 100, 0, 1, 2, 1)]))
    sim.engine.insert_order(orders([(symbol, time, kind, 10.00, 100, 1, 0)]))
    assert sim.rows() == rows
    assert sim.details.to_pandas().rejectReason.iloc[-1] == reason
