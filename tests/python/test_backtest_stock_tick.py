"""Stock backtests on tick-by-tick data from Python: entrust and trade rows with
order books at a frequency (data type 5) or with snapshot rows (data type 6),
the callbacks and their messages, fills through the simulator's tick engines
and at once, queue positions, and the refusals of the tick path."""
import datetime as dt
import re

import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m
from backtest_helpers import (float32, BT, STOCK_YEAR, BacktestRun, assert_refused_leaving_no_engine, config_from,
                              context_log, engine_names, engine_namer, open_orders, py, recorder)

SH, SZ = "600000.XSHG", "000001.XSHE"
D1, D2 = "2024-01-02", "2024-01-03"

TICK_TYPES = {"symbol": "STRING", "symbolSource": "INT", "timestamp": "TIMESTAMP", "sourceType": "INT",
              "orderType": "INT", "price": "DOUBLE", "qty": "LONG", "buyNo": "LONG", "sellNo": "LONG",
              "direction": "INT", "channelNo": "INT", "seqNum": "LONG"}
SNAP_TYPES = {"lastPrice": "DOUBLE", "upLimitPrice": "DOUBLE", "downLimitPrice": "DOUBLE", "totalBidQty": "LONG",
              "totalOfferQty": "LONG", "bidPrice": "DOUBLE[]", "bidQty": "LONG[]", "offerPrice": "DOUBLE[]",
              "offerQty": "LONG[]"}
TICK_KEYS = list(TICK_TYPES)
SNAPSHOT_TICK_KEYS = TICK_KEYS + list(SNAP_TYPES)
BOOK_KEYS = ["symbol", "timestamp", "avgBidPrice", "avgOfferPrice", "totalBidQty", "totalOfferQty", "bidPrice",
             "bidQty", "offerPrice", "offerQty", "lastPrice", "highPrice", "lowPrice"]


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


def config(**over):
    return config_from(dict(STOCK_YEAR, dataType=m.Int(5), frequency=m.Int(1000), matchingMode=m.Int(1),
                            commission=0.0, tax=0.0, enableSubscriptionToTickQuotes=True), over)


def entrust(symbol, time, price, qty, direction, no, kind=2):
    """An exchange order: its number goes to buyNo or sellNo by its side."""
    return (symbol, time, 0, kind, price, qty, no if direction == 1 else 0, no if direction == 2 else 0, direction)


def trade(symbol, time, price, qty, buy_no, sell_no, kind=0):
    return (symbol, time, 1, kind, price, qty, buy_no, sell_no, 1)


def snapshot(symbol, time, last, up=11.0, down=9.0):
    return (symbol, time, 2, 0, 0.0, 0, 0, 0, 0, last, up, down)


def frame(rows, with_snapshots=False, source=None, extra=None):
    """rows: (symbol, "YYYY-MM-DD HH:MM:SS.fff", sourceType, orderType, price, qty, buyNo, sellNo, direction
    [, lastPrice, upLimitPrice, downLimitPrice]); symbolSource from the suffix, seqNum counts the rows."""
    n = len(rows)
    data = {"symbol": pd.Series([r[0] for r in rows], dtype=object),
            "symbolSource": np.array([source if source is not None else int(r[0].endswith(".XSHE")) for r in rows],
                                     dtype=np.int32),
            "timestamp": pd.to_datetime([r[1] for r in rows]).astype("datetime64[ms]")}
    for i, name in enumerate(["sourceType", "orderType", "price", "qty", "buyNo", "sellNo", "direction"], start=2):
        kind = TICK_TYPES[name]
        data[name] = np.array([r[i] for r in rows], dtype=np.float64 if kind == "DOUBLE" else
                              np.int32 if kind == "INT" else np.int64)
    data["channelNo"] = np.ones(n, dtype=np.int32)
    data["seqNum"] = np.arange(1, n + 1, dtype=np.int64)
    if not with_snapshots:
        return pd.DataFrame(data)
    snap = [len(r) > 9 for r in rows]
    for i, name in enumerate(["lastPrice", "upLimitPrice", "downLimitPrice"]):
        data[name] = np.array([r[9 + i] if len(r) > 9 else np.nan for r in rows])
    data["totalBidQty"] = np.full(n, 1000, dtype=np.int64)
    data["totalOfferQty"] = np.full(n, 1000, dtype=np.int64)
    data["bidPrice"] = pd.Series([[r[9] - 0.01] if s else [] for r, s in zip(rows, snap)], dtype=object)
    data["bidQty"] = pd.Series([[1000] if s else [] for s in snap], dtype=object)
    data["offerPrice"] = pd.Series([[r[9] + 0.01] if s else [] for r, s in zip(rows, snap)], dtype=object)
    data["offerQty"] = pd.Series([[1000] if s else [] for s in snap], dtype=object)
    types = dict(TICK_TYPES, **SNAP_TYPES)
    for name, values in (extra or {}).items():
        data[name] = pd.Series(values, dtype=object)
        types[name] = "STRING"
    return m.Table.from_pandas(pd.DataFrame(data), types=types)


def order(symbol, time, price, qty, direction, kind=5):
    return (symbol, time, m.Int(kind), float(price), qty, m.Int(direction))


class Run(BacktestRun):
    config = config
    names = engine_namer("bt_tick")
    default_callbacks = {"onSnapshot": lambda ctx, msg, ind: None, "onTick": lambda ctx, msg, ind: None}


REFUSALS = [
    ("type 5 no frequency", dict(frequency=None), {},
     "[PLUGIN::BACKTEST] Invalid mode of data type 5, frequency should be set."),
    ("type 6 with frequency", dict(dataType=m.Int(6)), {},
     "[PLUGIN::BACKTEST] Invalid mode of data type 6, frequency shouldn't be set."),
    ("no onSnapshot", {}, {"onSnapshot": None}, "[PLUGIN::BACKTEST] Must set onSnapshot in tick data type."),
    ("onTick not asked for", dict(enableSubscriptionToTickQuotes=None), {},
     "[PLUGIN::BACKTEST] Invalid config: can't set onTick when enableSubscriptionToTickQuotes is false."),
    ("asked for without onTick", {}, {"onTick": None},
     "[PLUGIN::BACKTEST] Invalid config: enableSubscriptionToTickQuotes is true but onTick is not set."),
    ("mode 3 queue position", dict(matchingMode=m.Int(3), outputQueuePosition=m.Int(1)), {},
     "[PLUGIN::BACKTEST] Invalid config: config outputQueuePosition can't be true when matching mode is 3."),
]


@pytest.mark.parametrize("over, callbacks, message", [r[1:] for r in REFUSALS], ids=[r[0] for r in REFUSALS])
def test_creation_refusals_leave_no_engine(over, callbacks, message):
    assert_refused_leaving_no_engine(lambda: Run(callbacks, **over), message)


def two_days():
    return frame([
        entrust(SH, f"{D1} 09:30:00.100", 10.00, 500, 2, 1),
        entrust(SZ, f"{D1} 09:30:00.200", 20.00, 500, 2, 1),
        entrust(SH, f"{D1} 09:30:00.300", 9.90, 200, 1, 2),
        trade(SH, f"{D1} 09:30:01.500", 10.00, 100, 3, 1),
        entrust(SH, f"{D2} 09:30:00.100", 10.00, 500, 1, 11),
        entrust(SZ, f"{D2} 09:30:00.200", 19.90, 300, 1, 11),
    ])


def test_callbacks_and_messages_of_data_type_5():
    log = []

    def on_tick(ctx, msg, ind):
        log.append(("onTick", py(msg["symbol"]), py(msg["sourceType"]), py(ctx["tradeDate"])))
        if len(log) == 5:  # the XSHE entrust
            keys = [py(k) for k, _ in msg.items()]
            assert sorted(keys) == sorted(TICK_KEYS)
            assert {k: py(msg[k]) for k in ("symbolSource", "orderType", "price", "qty", "buyNo", "sellNo",
                                            "direction", "channelNo", "seqNum")} == {
                "symbolSource": 1, "orderType": 2, "price": 20.0, "qty": 500, "buyNo": 0, "sellNo": 1,
                "direction": 2, "channelNo": 1, "seqNum": 2}
            assert py(msg["timestamp"]) == pd.Timestamp(f"{D1} 09:30:00.200")

    def on_snapshot(ctx, msg, ind):
        assert sorted(py(k) for k, _ in msg.items()) == sorted(BOOK_KEYS)
        log.append(("onSnapshot", py(msg["symbol"]), pd.Timestamp(py(msg["timestamp"])),
                    msg["offerPrice"].to_list()[0], py(msg["lastPrice"])))

    run = Run({"initialize": lambda ctx: log.append("initialize"),
               "beforeTrading": lambda ctx: log.append(("beforeTrading", py(ctx["tradeDate"]))),
               "onTick": on_tick, "onSnapshot": on_snapshot,
               "afterTrading": lambda ctx: log.append("afterTrading"),
               "finalize": lambda ctx: log.append("finalize")})
    run.feed(two_days())
    run.end()
    day1, day2 = dt.date(2024, 1, 2), dt.date(2024, 1, 3)
    second = pd.Timestamp(f"{D1} 09:30:00")
    assert log == [
        "initialize", "initialize", ("beforeTrading", day1),
        ("onTick", SH, 0, day1), ("onTick", SZ, 0, day1), ("onTick", SH, 0, day1),
        ("onSnapshot", SH, second, 10.0, 0.0), ("onSnapshot", SZ, second, 20.0, 0.0),
        ("onTick", SH, 1, day1), ("onSnapshot", SH, second + pd.Timedelta(seconds=1), 10.0, 10.0),
        "afterTrading", ("beforeTrading", day2),
        ("onTick", SH, 0, day2), ("onTick", SZ, 0, day2),
        ("onSnapshot", SH, pd.Timestamp(f"{D2} 09:30:00"), 0.0, 10.0),
        ("onSnapshot", SZ, pd.Timestamp(f"{D2} 09:30:00"), 0.0, 0.0),
        "afterTrading", "finalize"]
    run.drop()


def test_simulator_fills_book_cash_positions_and_trade_details():
    statuses, trades = [], []

    def on_tick(ctx, msg, ind):
        symbol, day = py(msg["symbol"]), py(ctx["tradeDate"])
        if symbol != SH or py(msg["sourceType"]) != 0:
            return
        # Day 1 buys against the resting sell, day 2 sells into the resting buy.
        direction = 1 if day == dt.date(2024, 1, 2) else 3
        if direction == 1 and py(msg["direction"]) != 2:
            return
        BT["submitOrder"](ctx["engine"], order(SH, msg["timestamp"], 10.0, 100, direction))

    run = Run({"onTick": on_tick,
               "onOrder": lambda ctx, o: statuses.append(py(o["status"])),
               "onTrade": lambda ctx, t: trades.append((py(t["tradeQty"]), py(t["tradePrice"]), py(t["totalFee"])))},
              commission=0.0003, tax=0.001, enableMinimumPerTransactionFee=True, outputOrderInfo=True)
    run.feed(two_days())
    assert py(run.call("getPosition", SH)["longPosition"]) == 100
    assert py(run.call("getAvailableCash")) == pytest.approx(1e6 - 1000 - 5)
    run.end()
    assert statuses == [4, 1, 4, 1]
    assert trades == [(100, 10.0, 5.0), (100, 10.0, 5.0)]
    assert py(run.call("getAvailableCash")) == pytest.approx(1e6 - 10)
    details = run.call("getTradeDetails").to_pandas()
    assert list(details.columns) == ["orderId", "symbol", "direction", "sendTime", "orderPrice", "orderQty",
                                     "tradeTime", "tradePrice", "tradeQty", "orderStatus", "label", "orderInfo"]
    assert details["orderStatus"].tolist() == [4, 1, 4, 1]
    assert details["direction"].tolist() == [1, 1, 3, 3]
    assert py(run.call("getPosition", SH)["longPosition"]) == 0
    run.drop()


# direction, limit (or bound), the resting order on the other side, fill price (None: no fill)
FINER_THAN_THE_UNIT = [
    (1, 10.0005, 10.001, None),     # finer than 0.001: a buy goes down to 10.000, never past its price
    (1, 10.0005, 10.0, 10.0),
    (3, 10.12345, 10.123, None),    # ... and a sale up to 10.124
    (3, 10.12345, 10.124, 10.124),
    (1, 10.001, 10.001, 10.001),    # a price of the unit goes as given
    (1, 9.95 + 0.01, 9.96, 9.96),   # one rounding step off the unit is on it, as the literal price
    (3, 9.9 + 0.05, 9.95, 9.95),
    (3, 10.00001, 10.0, None),      # truly finer: up to 10.001
    (3, 10.0000005, 10.0, 10.0),    # within float32's step of 10.000 (9.5e-7): on it
    (1, float32(10.12), 10.12, 10.12),      # a float32 price is the unit it stores
    (3, float32(10.123), 10.123, 10.123),
]


def assert_traded_at_most_at_its_price(run, orders, trades, start, direction, price, fill, statuses):
    """The fills of the one order of `price` (none, or `fill` x 100), its rows and callbacks showing the price
    the strategy gave, and the cash moved by the fill alone."""
    details = run.frame("getTradeDetails")
    fills = details[details.orderStatus.isin(statuses)][["orderPrice", "tradePrice", "tradeQty"]].values.tolist()
    assert fills == ([] if fill is None else [[price, fill, 100]])
    assert set(details.orderPrice) == {price}
    assert {o["price"] for o in orders} | {t["orderPrice"] for t in trades} == {price}
    moved = 0 if fill is None else (-1 if direction == 1 else 1) * fill * 100
    assert py(run.call("getAvailableCash")) == pytest.approx(start + moved)


@pytest.mark.parametrize("data_type", [5, 6])
@pytest.mark.parametrize("symbol", [SH, SZ])
@pytest.mark.parametrize("direction, price, resting, fill", FINER_THAN_THE_UNIT)
def test_a_limit_finer_than_the_price_unit_never_fills_past_it(data_type, symbol, direction, price, resting, fill):
    orders, trades = [], []

    def on_tick(ctx, msg, ind):
        if not orders and py(msg["symbol"]) == symbol and py(msg["sourceType"]) == 0:
            BT["submitOrder"](ctx["engine"], order(symbol, msg["timestamp"], price, 100, direction))

    run = Run({"onTick": on_tick, "onOrder": recorder(orders), "onTrade": recorder(trades)},
              dataType=m.Int(data_type), **(dict(frequency=None) if data_type == 6 else {}))
    if direction == 3:
        run.call("setPosition", symbol, 100, 10.0)
    start = py(run.call("getAvailableCash"))
    side = 2 if direction == 1 else 1
    rows = [entrust(symbol, f"{D1} 09:30:00.100", resting, 500, side, 1),
            entrust(symbol, f"{D1} 09:30:01.100", 10.5 if side == 2 else 9.5, 500, side, 2)]
    if data_type == 6:
        rows.insert(0, snapshot(symbol, f"{D1} 09:30:00.000", 10.0))
    run.feed(frame(rows, with_snapshots=data_type == 6))
    run.end()
    assert_traded_at_most_at_its_price(run, orders, trades, start, direction, price, fill, [1])
    run.drop()


@pytest.mark.parametrize("data_type, mode", [(5, 1), (5, 2), (6, 1), (6, 2)])
@pytest.mark.parametrize("kind", [7, 8, 10])
@pytest.mark.parametrize("direction, price, resting, fill", FINER_THAN_THE_UNIT)
def test_a_bound_finer_than_the_price_unit_never_trades_past_it(data_type, mode, kind, direction, price, resting,
                                                                fill):
    orders, trades, deals = [], [], []

    def on_tick(ctx, msg, ind):
        # A market type needs the symbol's last price: the order goes after the first deal.
        if py(msg["sourceType"]) == 1:
            deals.append(msg)
        elif deals and not orders:
            BT["submitOrder"](ctx["engine"], order(SH, msg["timestamp"], price, 100, direction, kind))

    run = Run({"onTick": on_tick, "onOrder": recorder(orders), "onTrade": recorder(trades)},
              dataType=m.Int(data_type), matchingMode=m.Int(mode), **(dict(frequency=None) if data_type == 6 else {}))
    if direction == 3:
        run.call("setPosition", SH, 100, 10.0)
    start = py(run.call("getAvailableCash"))
    side = 2 if direction == 1 else 1
    rows = [entrust(SH, f"{D1} 09:30:00.100", resting, 500, side, 1),
            entrust(SH, f"{D1} 09:30:00.200", resting, 100, 3 - side, 2),
            trade(SH, f"{D1} 09:30:00.300", resting, 100, *((2, 1) if side == 2 else (1, 2))),
            entrust(SH, f"{D1} 09:30:01.100", 10.5 if side == 2 else 9.5, 500, side, 3)]
    if data_type == 6:
        rows.insert(0, snapshot(SH, f"{D1} 09:30:00.000", 10.0))
    run.feed(frame(rows, with_snapshots=data_type == 6))
    run.end()
    assert_traded_at_most_at_its_price(run, orders, trades, start, direction, price, fill, [0, 1])
    run.drop()


def test_orders_route_to_the_engine_of_their_exchange_and_rest_until_cancelled():
    ids = []

    def on_tick(ctx, msg, ind):
        if not ids and py(msg["symbol"]) == SZ:
            # Below the resting sell: both orders rest, one in each tick engine, each with id 1 there.
            ids.append(py(BT["submitOrder"](ctx["engine"], order(SZ, msg["timestamp"], 19.0, 100, 1)))[0])
            ids.append(py(BT["submitOrder"](ctx["engine"], order(SH, msg["timestamp"], 9.0, 100, 1)))[0])

    run = Run({"onTick": on_tick})
    run.feed(frame([entrust(SH, f"{D1} 09:30:00.100", 10.00, 500, 2, 1),
                    entrust(SZ, f"{D1} 09:30:00.200", 20.00, 500, 2, 1),
                    entrust(SH, f"{D1} 09:30:01.100", 10.10, 500, 2, 2)]))
    assert ids == [1, 2]
    resting = open_orders(run.call("backtestGetOpenOrders"))
    assert sorted(resting["orderId"].tolist()) == [1, 2]
    # Both reserve their cash until they end.
    assert py(run.call("getAvailableCash")) == pytest.approx(1e6 - 1900 - 900)
    run.call("cancelOrder", SZ)
    # The XSHE engine takes the cancel at its next market record.
    run.feed(frame([entrust(SZ, f"{D1} 09:30:02.100", 20.10, 500, 2, 2)]))
    assert open_orders(run.call("backtestGetOpenOrders"))["orderId"].tolist() == [2]
    assert py(run.call("getAvailableCash")) == pytest.approx(1e6 - 900)
    details = run.call("getTradeDetails").to_pandas()
    assert details["orderStatus"].tolist()[-1] == 2 and details["orderId"].tolist()[-1] == 1
    run.end()
    assert py(run.call("getAvailableCash")) == pytest.approx(1e6)
    run.drop()


QUEUE_COLUMNS = ["openVolumeWithBetterPrice", "openVolumeWithWorsePrice", "openVolumeAtOrderPrice",
                 "priorOpenVolumeAtOrderPrice", "depthWithBetterPrice"]


def test_queue_positions_in_trade_details_and_open_orders():
    def on_tick(ctx, msg, ind):
        if py(msg["seqNum"]) == 3:
            # Joins the exchange's buy of 200 at 9.90.
            BT["submitOrder"](ctx["engine"], order(SH, msg["timestamp"], 9.90, 100, 1), "q")

    run = Run({"onTick": on_tick}, outputQueuePosition=m.Int(1))
    run.feed(frame([entrust(SH, f"{D1} 09:30:00.100", 10.00, 500, 2, 1),
                    entrust(SH, f"{D1} 09:30:00.200", 9.95, 300, 1, 2),
                    entrust(SH, f"{D1} 09:30:00.300", 9.90, 200, 1, 3),
                    entrust(SH, f"{D1} 09:30:01.300", 9.80, 100, 1, 4)]))
    details = run.call("getTradeDetails").to_pandas()
    assert list(details.columns[-5:]) == QUEUE_COLUMNS
    accepted = details.iloc[0]
    assert accepted["orderStatus"] == 4
    # At acceptance: 300 bid better, none worse yet, 200 at its price, all of them ahead of it.
    assert accepted[QUEUE_COLUMNS].tolist() == [300, 0, 200, 200, 1]
    queued = run.call("backtestGetOpenOrders", "", None, "", True).to_pandas()
    assert queued["orderId"].tolist() == [1] and queued["label"].tolist() == ["q"]
    assert queued[QUEUE_COLUMNS].iloc[0].tolist() == [300, 100, 200, 200, 1]
    run.end()
    run.drop()

    plain = Run()
    with pytest.raises(Exception, match=re.escape(
            "[PLUGIN::BACKTEST] Invalid config: need outputQueuePosition config great than 0.")):
        plain.call("backtestGetOpenOrders", "", None, "", True)
    assert "openVolumeAtOrderPrice" not in plain.call("getTradeDetails").to_pandas().columns
    plain.drop()


def test_data_type_6_snapshot_rows_with_fills_at_once_and_limit_refusals():
    log, reasons = [], []

    def on_snapshot(ctx, msg, ind):
        keys = sorted(py(k) for k, _ in msg.items())
        assert keys == sorted(SNAPSHOT_TICK_KEYS + ["tag"])
        log.append(("onSnapshot", py(msg["symbol"]), py(msg["lastPrice"]), py(msg["tag"]), msg["bidPrice"].to_list()))
        if len(log) == 2:
            BT["submitOrder"](ctx["engine"], order(SH, msg["timestamp"], 10.2, 100, 1))
            BT["submitOrder"](ctx["engine"], order(SH, msg["timestamp"], 11.0, 100, 1))

    run = Run({"onTick": lambda ctx, msg, ind: log.append(("onTick", py(msg["symbol"]), py(msg["tag"]))),
               "onSnapshot": on_snapshot,
               "onOrder": lambda ctx, o: reasons.append(py(o["status"]))},
              dataType=m.Int(6), frequency=None, matchingMode=m.Int(3), outputOrderInfo=True)
    run.feed(frame([snapshot(SH, f"{D1} 09:30:00.000", 10.0),
                    entrust(SH, f"{D1} 09:30:00.000", 10.0, 500, 2, 1),
                    snapshot(SH, f"{D1} 09:30:03.000", 10.1),
                    snapshot(SH, f"{D2} 09:30:00.000", 10.5)], with_snapshots=True, extra={"tag": list("abcd")}))
    run.end()
    assert log == [("onTick", SH, "b"), ("onSnapshot", SH, 10.0, "a", [9.99]),
                   ("onSnapshot", SH, 10.1, "c", [10.09]), ("onSnapshot", SH, 10.5, "d", [10.49])]
    assert reasons == [4, 1, -1]
    details = run.call("getTradeDetails").to_pandas()
    assert details["orderInfo"].tolist()[-1] == \
        "[PLUGIN::BACKTEST] The order price is greater than or equal to the limit up price."
    assert py(run.call("getPosition", SH)["longPosition"]) == 100
    # Valued at the last snapshot price of each day.
    portfolios = run.call("getDailyTotalPortfolios").to_pandas()
    assert portfolios["netValue"].tolist() == pytest.approx([1 + (10.1 - 10.2) * 100 / 1e6,
                                                             1 + (10.5 - 10.2) * 100 / 1e6])
    run.drop()


def test_data_type_5_in_mode_3_fills_at_once_and_values_at_the_last_deal():
    def on_tick(ctx, msg, ind):
        if py(msg["sourceType"]) == 1 and py(ctx["tradeDate"]) == dt.date(2024, 1, 2):
            BT["submitOrder"](ctx["engine"], order(SH, msg["timestamp"], 10.0, 100, 1))

    run = Run({"onTick": on_tick}, matchingMode=m.Int(3))
    run.feed(two_days().iloc[:4])
    run.feed(frame([trade(SH, f"{D2} 09:30:00.100", 10.4, 100, 5, 6)]))
    run.end()
    assert py(run.call("getPosition", SH)["longPosition"]) == 100
    portfolios = run.call("getDailyTotalPortfolios").to_pandas()
    assert portfolios["netValue"].tolist() == pytest.approx([1.0, 1 + 0.4 * 100 / 1e6])
    run.drop()


def algo_order(time, stop, take_profit):
    return (SH, "XSHG", time, m.Int(5), 10.0, float(stop), float(take_profit), 100, m.Int(1), 0.01, m.Int(0),
            pd.Timestamp("2024-12-31"))


@pytest.mark.parametrize("data_type, rows, child", [
    # snapshot prices: take-profit at the 10.5 snapshot, a closing sale at 10.4 - 0.01
    (6, [snapshot(SH, f"{D1} 09:30:00.000", 10.0), snapshot(SH, f"{D1} 09:30:03.000", 10.2),
         snapshot(SH, f"{D1} 09:30:06.000", 10.5), snapshot(SH, f"{D1} 09:30:09.000", 10.6)],
     (10.39, f"{D1} 09:30:06")),
    # deal prices of data type 5: stop-loss at the 9.5 deal, a closing sale at 9.5 - 0.01
    (5, [trade(SH, f"{D1} 09:30:00.100", 10.0, 100, 1, 2), trade(SH, f"{D1} 09:30:01.100", 9.8, 100, 3, 4),
         trade(SH, f"{D1} 09:30:02.100", 9.5, 100, 5, 6), trade(SH, f"{D1} 09:30:03.100", 9.4, 100, 7, 8)],
     (9.49, f"{D1} 09:30:02.100")),
])
@pytest.mark.parametrize("jit", [False, True])
def test_a_filled_algorithm_order_closes_at_a_tick_price(data_type, rows, child, jit):
    sent = []

    def submit_once(ctx, msg, ind):
        if not sent:
            sent.append(BT["submitOrder"](ctx["engine"], algo_order(msg["timestamp"], 9.5, 10.4), "", m.Int(5)))

    # The JIT strategy also reads its position at every message through the JIT getter.
    jit_submit_once = m.FunctionDef("""def (mutable ctx, msg, ind) {
        if (ctx.sent == 0) {
            submitOrder(ctx.engine, (msg.symbol, "XSHG", msg.timestamp, 5, 10.0, 9.5, 10.4, 100, 1, 0.01, 0,
                                     2024.12.31T00:00:00.000), "", 5)
            ctx.sent = 1
        }
        ctx.held.append!(getPosition(ctx.engine, msg.symbol).longPosition)
    }""")
    idle = m.FunctionDef("def (mutable ctx, msg, ind) {}")
    watched = "onSnapshot" if data_type == 6 else "onTick"
    cfg = dict(dataType=m.Int(data_type), frequency=None if data_type == 6 else m.Int(1000), matchingMode=m.Int(3),
               enableAlgoOrder=True)
    if jit:
        BT["initialize"]()
        engine = BT["createBacktester"](next(Run.names), config(context={"sent": 0, "held": [-1]}, **cfg),
                                        {"onSnapshot": idle, "onTick": idle, watched: jit_submit_once}, True)
    else:
        engine = Run({watched: submit_once}, **cfg).engine
    BT["appendQuotationMsg"](engine, frame(rows, with_snapshots=data_type == 6))
    BT["appendEndMarker"](engine)
    fills = BT["getTradeDetails"](engine).to_pandas().query("orderStatus == 1")
    assert fills[["orderId", "direction", "tradeQty"]].values.tolist() == [[1, 1, 100], [2, 3, 100]]
    assert fills["tradePrice"].tolist() == pytest.approx([10.0, child[0]])
    assert fills["tradeTime"].iloc[1] == pd.Timestamp(child[1])
    if jit:
        # the closing sale fills at the price that triggers it, before that message's callback
        assert "held: [-1,100,100,0,0]" in str(BT["getContextDict"](engine))
    else:
        assert py(BT["getPosition"](engine, SH)["longPosition"]) == 0
    BT["dropBacktestEngine"](engine)


def test_table_messages_gather_a_step_across_appends():
    seen = []
    one = m.FunctionDef(lambda ctx: None)
    two = m.FunctionDef(lambda ctx, x: None)
    on_tick = m.FunctionDef(lambda ctx, msg, ind: seen.append(("tick", msg.to_pandas()["seqNum"].tolist())))
    on_snapshot = m.FunctionDef(lambda ctx, msg, ind: seen.append(("book", msg.to_pandas()["symbol"].tolist())))
    name = next(Run.names)
    engine = BT["createBacktestEngine"](name, config(msgAsTable=True), None, one, one, on_tick, on_snapshot,
                                        two, two, one, one)
    data = two_days()
    BT["appendQuotationMsg"](engine, data.iloc[:2])
    assert seen == []
    BT["appendQuotationMsg"](engine, data.iloc[2:4].assign(seqNum=[3, 4]))
    BT["appendEndMarker"](engine)
    assert seen == [("tick", [1, 2, 3]), ("book", [SH]), ("book", [SZ]), ("tick", [4]), ("book", [SH])]
    BT["dropBacktestEngine"](engine)


def test_dictionary_messages_map_each_symbol_to_its_last_row_of_the_step():
    seen = []
    one = m.FunctionDef(lambda ctx: None)
    two = m.FunctionDef(lambda ctx, x: None)
    on_tick = m.FunctionDef(lambda ctx, msg, ind: seen.append({py(k): py(v["seqNum"]) for k, v in msg.items()}))
    engine = BT["createBacktestEngine"](next(Run.names), config(), None, one, one, on_tick,
                                        m.FunctionDef(lambda ctx, msg, ind: None), two, two, one, one)
    BT["appendQuotationMsg"](engine, two_days())
    BT["appendEndMarker"](engine)
    assert seen == [{SH: 3, SZ: 2}, {SH: 4}, {SH: 5, SZ: 6}]
    BT["dropBacktestEngine"](engine)


FEED_REFUSALS = [
    ("symbol source", lambda f: f.assign(symbolSource=np.int32(2)), "invalid symbol source value."),
    ("trade order type", lambda f: f.assign(orderType=np.where(f["sourceType"] == 1, 2, f["orderType"]).astype(np.int32)),
     "orderType must be 0 or 1 in trade quotation."),
    ("entrust order type", lambda f: f.assign(orderType=np.int32(4)), "orderType must be 1, 2, 3, 10 in entrust quotation."),
    ("snapshot row", lambda f: f.assign(sourceType=np.int32(2)), "Invalid snapshot quotation in data type 5."),
    ("source type", lambda f: f.assign(sourceType=np.int32(3)), "Invalid source type 3."),
    ("step back", lambda f: f.iloc[[0, 3, 2]].reset_index(drop=True), "The timestamp of quotation must be incremental."),
    ("zero time", lambda f: f.assign(timestamp=pd.to_datetime([0] * len(f)).astype("datetime64[ms]")),
     "Quotation timestamp can'te be zero."),
]


@pytest.mark.parametrize("change, message", [r[1:] for r in FEED_REFUSALS], ids=[r[0] for r in FEED_REFUSALS])
def test_feed_refusals_end_the_run_fatal(change, message):
    run = Run()
    with pytest.raises(Exception, match=re.escape("[PLUGIN::BACKTEST] " + message)):
        run.feed(change(two_days()))
    with pytest.raises(Exception, match=re.escape("The engine was terminated due to receiving an error.(Error msg: ")):
        run.feed(two_days())
    run.drop()


def test_previous_close_prices_reach_the_xshe_engine_day_by_day():
    board = "300001.XSHE"
    # The start date is looked up at the first append, each trade day at its first row.
    prev = pd.DataFrame({"symbol": pd.Series([board, board], dtype=object),
                         "tradeDate": pd.to_datetime(["2024-01-01", D1]).astype("datetime64[ms]"),
                         "prevClose": [10.0, 10.0]})
    run = Run(prevClosePrice=m.Table.from_pandas(prev, types={"tradeDate": "DATE"}))
    # The price cage of the "3" board needs the day's previous close.
    run.feed(frame([entrust(board, f"{D1} 09:30:00.100", 10.0, 100, 2, 1)]))
    with pytest.raises(Exception, match=re.escape("[PLUGIN::BACKTEST] Can't get previous price of day 2024.01.03.")):
        run.feed(frame([entrust(board, f"{D2} 09:30:00.100", 10.0, 100, 2, 2)]))
    run.drop()
    unpriced = Run()
    with pytest.raises(Exception, match=re.escape("Can't find the previous close price for " + board)):
        unpriced.feed(frame([entrust(board, f"{D1} 09:30:00.100", 10.0, 100, 2, 1)]))
    unpriced.drop()


def previous_closes(*rows):
    """rows: (symbol, day, prevClose)."""
    frame = pd.DataFrame({"symbol": pd.Series([r[0] for r in rows], dtype=object),
                          "tradeDate": pd.to_datetime([r[1] for r in rows]).astype("datetime64[ms]"),
                          "prevClose": [r[2] for r in rows]})
    return m.Table.from_pandas(frame, types={"tradeDate": "DATE"})


@pytest.mark.parametrize("data_type", [5, 6])
@pytest.mark.parametrize("row, price, text", [(0, -1.0, "-1"), (1, 1e11, "1e+11"), (1, -0.01, "-0.01")])
def test_a_previous_close_outside_the_range_is_refused_naming_its_row_symbol_and_day(data_type, row, price, text):
    board = "300001.XSHE"
    rows = [(board, "2024-01-01", 10.0), (SZ, D1, 20.0)]
    rows[row] = rows[row][:2] + (price,)
    over = dict(dataType=m.Int(6), frequency=None) if data_type == 6 else {}
    day = rows[row][1].replace("-", ".")
    assert_refused_leaving_no_engine(
        lambda: Run(prevClosePrice=previous_closes(*rows), **over),
        f"[PLUGIN::BACKTEST] Invalid config: prevClosePrice row {row} (symbol {rows[row][0]}, tradeDate {day}), "
        f"column prevClose: price must lie in [0, 10000000000], but it is {text}.")


@pytest.mark.parametrize("price", [0.0, 1e10])
def test_a_previous_close_at_the_ends_of_the_range_is_taken(price):
    run = Run(prevClosePrice=previous_closes(("300001.XSHE", "2024-01-01", price)))
    run.drop()


def test_jit_strategy_reads_tick_and_order_book_instances():
    on_tick = m.FunctionDef("""def (mutable ctx, msg, ind) {
        ctx.prices.append!(msg.price)
        ctx.sources.append!(msg.symbolSource)
    }""")
    on_snapshot = m.FunctionDef("""def (mutable ctx, msg, ind) {
        ctx.last.append!(msg.lastPrice)
    }""")
    name = next(Run.names)
    engine = BT["createBacktester"](name, config(context={"prices": [0.0], "sources": [0], "last": [0.0]}),
                                    {"onTick": on_tick, "onSnapshot": on_snapshot}, True)
    BT["appendQuotationMsg"](engine, two_days())
    BT["appendEndMarker"](engine)
    text = str(BT["getContextDict"](engine))
    # One call per message: entrusts, then the trade; the books of each step.
    assert "prices: [0,10,20,9.9,10,10,19.9]" in text
    assert "sources: [0,0,1,0,0,0,1]" in text
    assert "last: [0,0,0,10,10,0]" in text
    BT["dropBacktestEngine"](engine)
    # Snapshot rows of data type 6 reach the compiled onSnapshot one by one, with their depth.
    engine = BT["createBacktester"](name, config(context={"prices": [0.0], "sources": [0], "last": [0.0]},
                                                 dataType=m.Int(6), frequency=None),
                                    {"onTick": on_tick, "onSnapshot": on_snapshot}, True)
    BT["appendQuotationMsg"](engine, frame([snapshot(SH, f"{D1} 09:30:00.000", 10.0),
                                            entrust(SH, f"{D1} 09:30:00.000", 10.5, 100, 2, 1),
                                            snapshot(SH, f"{D1} 09:30:03.000", 10.2)], with_snapshots=True))
    BT["appendEndMarker"](engine)
    text = str(BT["getContextDict"](engine))
    assert "prices: [0,10.5]" in text and "last: [0,10,10.2]" in text
    BT["dropBacktestEngine"](engine)
    with pytest.raises(Exception, match="compile function onBar fail"):
        BT["createBacktester"](name, config(), {"onTick": m.FunctionDef(lambda c, msg, i: None),
                                                "onSnapshot": on_snapshot}, True)
    assert name not in engine_names()


def test_jit_strategy_reads_entrust_indicator_instances():
    initialize = m.FunctionDef("""def (mutable ctx) {
        metrics = dict(STRING, ANY)
        metrics["p2"] = <mavg(price, 2)>
        subscribeIndicator(ctx["engine"], "entrust", metrics)
    }""")
    on_tick = m.FunctionDef("""def (mutable ctx, msg, ind) {
        if (msg.sourceType == 0) ctx.ma.append!(ind.p2)
    }""")
    engine = BT["createBacktester"](next(Run.names), config(context={"ma": [0.0]}),
                                    {"initialize": initialize, "onTick": on_tick,
                                     "onSnapshot": m.FunctionDef("def (mutable ctx, msg, ind) {}")}, True)
    BT["appendQuotationMsg"](engine, two_days())
    BT["appendEndMarker"](engine)
    assert "ma: [0,,,9.95,9.95,19.95]" in str(BT["getContextDict"](engine))
    BT["dropBacktestEngine"](engine)


SNAPSHOT_TYPES = {"symbol": "STRING", "symbolSource": "STRING", "timestamp": "TIMESTAMP", "lastPrice": "DOUBLE",
                  "upLimitPrice": "DOUBLE", "downLimitPrice": "DOUBLE", "totalBidQty": "LONG", "totalOfferQty": "LONG",
                  "bidPrice": "DOUBLE[]", "bidQty": "LONG[]", "offerPrice": "DOUBLE[]", "offerQty": "LONG[]"}


def two_snapshots_with_a_bid_at_9_99():
    """Two snapshots of SH three seconds apart, 10,000 bid at 9.99 ahead of any buy there."""
    data = pd.DataFrame({"symbol": pd.Series([SH] * 2, dtype=object),
                         "symbolSource": pd.Series(["XSHG"] * 2, dtype=object),
                         "timestamp": pd.to_datetime([f"{D1} 10:00:00", f"{D1} 10:00:03"]).astype("datetime64[ms]"),
                         "lastPrice": [10.0] * 2, "upLimitPrice": [11.0] * 2, "downLimitPrice": [9.0] * 2,
                         "totalBidQty": [10000] * 2, "totalOfferQty": [10000] * 2,
                         "bidPrice": pd.Series([[9.99, 9.98]] * 2, dtype=object),
                         "bidQty": pd.Series([[10000, 5000]] * 2, dtype=object),
                         "offerPrice": pd.Series([[10.01]] * 2, dtype=object),
                         "offerQty": pd.Series([[10000]] * 2, dtype=object)})
    return m.Table.from_pandas(data, types=SNAPSHOT_TYPES)


def test_queue_positions_of_snapshot_data():
    def on_snapshot(ctx, msg, ind):
        # Joins the 10,000 bid at 9.99.
        if py(msg["timestamp"]).second == 0:
            BT["submitOrder"](ctx["engine"], order(SH, msg["timestamp"], 9.99, 100, 1), "s")

    run = Run({"onTick": None, "onSnapshot": on_snapshot}, dataType=m.Int(1), frequency=None,
              enableSubscriptionToTickQuotes=None, outputQueuePosition=m.Int(1))
    run.feed(two_snapshots_with_a_bid_at_9_99())
    queued = run.call("backtestGetOpenOrders", "", None, "", True).to_pandas()
    assert queued["orderId"].tolist() == [1] and queued["label"].tolist() == ["s"]
    run.end()
    details = run.call("getTradeDetails").to_pandas()
    assert list(details.columns[-5:]) == QUEUE_COLUMNS
    # Still open at the day end: a row of its own, whose queue columns are null.
    assert details["orderStatus"].tolist() == [4, -3]
    assert details[QUEUE_COLUMNS].iloc[1].isna().all()
    # The snapshot engine names no volume ahead of an order it has just accepted.
    accepted = details[QUEUE_COLUMNS].iloc[0]
    assert accepted.fillna(-1).tolist() == [0, 5000, 10000, -1, 0]
    run.drop()


def test_a_later_append_keeps_the_days_previous_close_prices():
    first, second = "300001.XSHE", "300002.XSHE"
    prev = pd.DataFrame({"symbol": pd.Series([first, first, second], dtype=object),
                         "tradeDate": pd.to_datetime(["2024-01-01", D1, D1]).astype("datetime64[ms]"),
                         "prevClose": [10.0, 10.0, 20.0]})
    run = Run(prevClosePrice=m.Table.from_pandas(prev, types={"tradeDate": "DATE"}))
    run.feed(frame([entrust(first, f"{D1} 09:30:00.100", 10.0, 100, 2, 1)]))
    # Same day, a symbol the start date's prices do not have: the day's prices still hold.
    run.feed(frame([entrust(second, f"{D1} 09:30:00.200", 20.0, 100, 2, 1)]))
    run.end()
    run.drop()


@pytest.mark.parametrize("data_type, rows", [
    (6, [snapshot(SH, f"{D2} 09:30:00.000", 10.0), snapshot(SH, f"{D1} 09:30:00.000", 10.0)]),
    # Midnight and the half second before it share a step of one second: only the date goes back.
    (5, [entrust(SZ, f"{D2} 00:00:00.000", 20.0, 100, 2, 1), entrust(SZ, f"{D1} 23:59:59.500", 20.0, 100, 2, 2)]),
])
def test_tick_data_refuses_dates_going_back(data_type, rows):
    days = []
    run = Run({"beforeTrading": lambda ctx: days.append(py(ctx["tradeDate"]))}, dataType=m.Int(data_type),
              frequency=None if data_type == 6 else m.Int(1000))
    with pytest.raises(Exception, match=re.escape("[PLUGIN::BACKTEST] The dates of quotation must be increasive.")):
        run.feed(frame(rows, with_snapshots=data_type == 6))
    # The earlier day never began.
    assert days == [dt.date(2024, 1, 3)]
    run.drop()


def test_an_order_of_an_unknown_exchange_is_refused_before_anything_changes():
    run = Run()
    run.feed(frame([entrust(SH, f"{D1} 09:30:00.100", 10.00, 500, 2, 1)]))
    with pytest.raises(Exception, match=re.escape(
            "[PLUGIN::BACKTEST] Invalid symbol source, must be 'XSHG' or 'XSHE'.")):
        run.call("submitOrder", order("600000.XBJE", pd.Timestamp(f"{D1} 09:30:00.100"), 10.0, 100, 1))
    assert py(run.call("getAvailableCash")) == 1e6
    assert len(open_orders(run.call("backtestGetOpenOrders"))) == 0
    run.drop()


def test_steps_straddling_the_1024_row_blocks_reach_on_tick_whole():
    sizes = []
    one = m.FunctionDef(lambda ctx: None)
    two = m.FunctionDef(lambda ctx, x: None)
    on_tick = m.FunctionDef(lambda ctx, msg, ind: sizes.append((len(msg.to_pandas()), msg.to_pandas()["seqNum"].iloc[-1])))
    engine = BT["createBacktestEngine"](next(Run.names), config(msgAsTable=True), None, one, one, on_tick,
                                        m.FunctionDef(lambda ctx, msg, ind: None), two, two, one, one)
    # Three one-second steps of 700, 900 and 500 rows: the first two cross the block ends at 1024 and 2048.
    rows = []
    for second, count in ((0, 700), (1, 900), (2, 500)):
        rows += [entrust(SH, f"{D1} 09:30:0{second}.{1 + i % 900:03d}", 9.0 + (i % 50) / 100, 100, 1, len(rows) + i + 1)
                 for i in range(count)]
    data = frame(sorted(rows, key=lambda r: r[1]))
    BT["appendQuotationMsg"](engine, data)
    BT["appendEndMarker"](engine)
    assert sizes == [(700, 700), (900, 1600), (500, 2100)]
    BT["dropBacktestEngine"](engine)


def test_entrust_and_trade_indicators_reach_on_tick_message_by_message():
    session = m.Session()
    mavg_price, total_qty = session.exec("<mavg(price, 2)>"), session.exec("<cumsum(qty)>")
    seen = []

    def initialize(ctx):
        BT["subscribeIndicator"](ctx["engine"], "entrust", {"p2": mavg_price})
        BT["subscribeIndicator"](ctx["engine"], "trade", {"q": total_qty})

    def on_tick(ctx, msg, ind):
        key = "p2" if py(msg["sourceType"]) == 0 else "q"
        seen.append((py(msg["symbol"]), py(ind["symbol"]), key, py(ind[key])))

    run = Run({"initialize": initialize, "onTick": on_tick})
    assert list(run.call("genIndicatorColumns", "entrust").to_pandas().columns) == ["symbol", "p2"]
    real_time = run.call("genIndicatorColumns", "entrust")
    run.call("setRealTimeOutputTable", {"entrust": real_time})
    run.feed(two_days())
    run.end()
    rows = real_time.to_pandas()
    assert rows["symbol"].tolist() == [SH, SZ, SH, SH, SZ]
    assert rows["p2"].tolist()[2:] == pytest.approx([9.95, 9.95, 19.95])
    assert seen[:4] == [(SH, SH, "p2", None), (SZ, SZ, "p2", None), (SH, SH, "p2", pytest.approx(9.95)),
                        (SH, SH, "q", 100)]
    assert seen[4:] == [(SH, SH, "p2", pytest.approx(9.95)), (SZ, SZ, "p2", pytest.approx(19.95))]
    run.drop()


def test_snapshot_indicators_of_snapshot_rows_and_of_order_books():
    session = m.Session()
    seen = []
    run = Run({"initialize": lambda ctx: BT["subscribeIndicator"](ctx["engine"], "snapshot",
                                                                   {"l2": session.exec("<mavg(lastPrice, 2)>")}),
               "onTick": None, "onSnapshot": lambda ctx, msg, ind: seen.append(py(ind["l2"]))},
              dataType=m.Int(6), frequency=None, enableSubscriptionToTickQuotes=None)
    run.feed(frame([snapshot(SH, f"{D1} 09:30:00.000", 10.0), snapshot(SH, f"{D1} 09:30:03.000", 10.2),
                    snapshot(SH, f"{D1} 09:30:06.000", 10.6)], with_snapshots=True))
    run.end()
    assert seen == [None, pytest.approx(10.1), pytest.approx(10.4)]
    run.drop()

    books = []
    one = m.FunctionDef(lambda ctx: None)
    two = m.FunctionDef(lambda ctx, x: None)
    init = m.FunctionDef(lambda ctx: BT["subscribeIndicator"](ctx["engine"], "snapshot",
                                                               {"last": session.exec("<mavg(lastPrice, 1)>")}))
    on_snapshot = m.FunctionDef(lambda ctx, msg, ind: books.append((msg.to_pandas()["symbol"].tolist(),
                                                                    ind["last"].to_numpy().tolist())))
    engine = BT["createBacktestEngine"](next(Run.names), config(msgAsTable=True, enableSubscriptionToTickQuotes=None),
                                        None, init, one, None, on_snapshot, two, two, one, one)
    BT["appendQuotationMsg"](engine, two_days().iloc[:4])
    BT["appendEndMarker"](engine)
    # The books' columns feed the indicator: no deal before the trade of the second step.
    assert books == [([SH], [0.0]), ([SZ], [0.0]), ([SH], [10.0])]
    BT["dropBacktestEngine"](engine)


def test_the_tick_indicator_takes_the_entrust_rows_then_the_trade_rows():
    total = m.Session().exec("<cumsum(qty)>")
    seen = []
    run = Run({"initialize": lambda ctx: BT["subscribeIndicator"](ctx["engine"], "tick", {"q": total}),
               "onTick": lambda ctx, msg, ind: seen.append((py(msg["symbol"]), py(ind["q"])))})
    run.feed(two_days())
    run.end()
    assert seen == [(SH, 500), (SZ, 500), (SH, 700), (SH, 800), (SH, 1300), (SZ, 800)]
    run.drop()


@pytest.mark.parametrize("kinds, message", [
    (["kline"], "[PLUGIN::BACKTEST] Only support to subscribe kline(ohlc) in bar data type."),
    (["entrust", "tick"], "[PLUGIN::BACKTEST] Alreday subscribe the entrust or entrust indicator."),
    (["tick", "trade"], "[PLUGIN::BACKTEST] Alreday subscribe the tick indicator."),
    (["trade", "trade"], "[PLUGIN::BACKTEST] Can't subscribe multiple times indicator on the same mode."),
])
def test_indicator_subscriptions_refused_on_tick_data(kinds, message):
    ma = m.Session().exec("<mavg(price, 2)>")

    def initialize(ctx):
        for kind in kinds:
            BT["subscribeIndicator"](ctx["engine"], kind, {"ma": ma})

    run = Run({"initialize": initialize}) if kinds != ["kline"] else None
    if run is None:
        before = engine_names()
        with pytest.raises(Exception, match=re.escape(message)):
            Run({"initialize": initialize})
        assert engine_names() == before
        return
    # Kinds and data type are checked at once; the pairs when the stream engines are made.
    with pytest.raises(Exception, match=re.escape(message)):
        run.feed(two_days())
    run.drop()


@pytest.mark.parametrize("data_type", [5, 6])
def test_the_end_row_ends_the_walk_and_the_rows_after_it_are_not_read(data_type):
    """The days of the rows before END end with it; a later row at time zero or of an earlier day is never
    looked at, and the engine takes no more data."""
    log = []
    over = dict(dataType=m.Int(6), frequency=None) if data_type == 6 else {}
    run = Run({"beforeTrading": lambda ctx: log.append(("beforeTrading", py(ctx["tradeDate"]))),
               "afterTrading": lambda ctx: log.append(("afterTrading", py(ctx["tradeDate"]))),
               "finalize": lambda ctx: log.append(("finalize",))}, **over)
    rows = [entrust(SZ, f"{D1} 09:30:00.100", 20.00, 500, 2, 1),
            entrust(SZ, f"{D2} 09:30:00.100", 20.00, 500, 2, 2),
            entrust("END", f"{D2} 09:31:00.000", 0.0, 0, 1, 0),
            entrust(SZ, "1970-01-01 00:00:00.000", 19.99, 300, 1, 3),
            entrust(SZ, f"{D1} 09:32:00.000", 19.99, 300, 1, 4)]
    table = frame(rows, with_snapshots=True) if data_type == 6 else m.Table.from_pandas(frame(rows), types=TICK_TYPES)
    run.feed(table)
    assert log == [("beforeTrading", dt.date(2024, 1, 2)), ("afterTrading", dt.date(2024, 1, 2)),
                   ("beforeTrading", dt.date(2024, 1, 3)), ("afterTrading", dt.date(2024, 1, 3)), ("finalize",)]
    with pytest.raises(Exception, match=re.escape("The engine was terminated due to receiving the END quotation.")):
        run.feed(table)
    run.drop()


LOGGING = {name: m.FunctionDef(f'def (mutable ctx, msg, ind) {{ ctx.log.append!("{name}") }}')
           for name in ("onTick", "onSnapshot")}


@pytest.mark.parametrize("data_type", [5, 6])
@pytest.mark.parametrize("jit, as_table", [(False, False), (False, True), (True, False)])
def test_an_end_marker_on_an_engine_never_fed_ends_it_without_a_step(data_type, jit, as_table):
    """No rows were ever fed (an empty table does nothing): the end closes no step and calls no quotation
    callback, compiled or not, and the engine is ended."""
    over = dict(dataType=m.Int(data_type), msgAsTable=as_table, context={"log": [""]})
    if data_type == 6:
        over["frequency"] = None
    engine = BT["createBacktester"](next(Run.names), config(**over), dict(LOGGING), jit)
    BT["appendQuotationMsg"](engine, m.Table.from_pandas(frame([]), types=TICK_TYPES))
    BT["appendEndMarker"](engine)
    assert context_log(engine) == []
    with pytest.raises(Exception, match=re.escape("[PLUGIN::BACKTEST] The engine was terminated due to receiving the END")):
        BT["appendQuotationMsg"](engine, frame([entrust(SH, f"{D1} 09:30:00.000", 10.0, 100, 1, 1)]))
    BT["dropBacktestEngine"](engine)


def test_a_compiled_strategy_reads_queue_positions_as_instances_of_the_table_rows():
    on_snapshot = m.FunctionDef("""def (mutable ctx, msg, ind) {
        if (second(msg.timestamp) == 10:00:00)
            submitOrder(ctx.engine, (msg.symbol, msg.timestamp, 5, 9.99, 100, 1), "s")
        else {
            q = backtestGetOpenOrders(ctx.engine, "", NULL, "", true)
            for (o in q) ctx.log.append!(typestr(q) + " " + string(o.orderId) + " " + o.label + " " + o.symbol)
        }
    }""")
    run = Run({"onTick": None, "onSnapshot": on_snapshot}, jit=True, dataType=m.Int(1), frequency=None,
              enableSubscriptionToTickQuotes=None, outputQueuePosition=m.Int(1), context={"log": [""]})
    run.feed(two_snapshots_with_a_bid_at_9_99())
    run.end()
    assert f'"ANY VECTOR 1 s {SH}"' in str(run.call("getContextDict"))
    run.drop()


# ---- timers, routing and the order of fills

def seconds_timer():
    return m.Session().exec("d = dict(SECOND, ANY); d[09:30:30] = def (mutable ctx) {}; d")


def dates_timer():
    return m.Session().exec('d = dict(STRING, ANY); d["dateList"] = [2024.01.02]; '
                            'd["onTimeCallback"] = def (mutable ctx) {}; d')


def tick_config(data_type, **over):
    return config(dataType=m.Int(data_type), frequency=None if data_type == 6 else m.Int(1000), **over)


SCRIPT_CALLBACKS = {"onTick": m.FunctionDef("def (mutable ctx, msg, ind) {}"),
                    "onSnapshot": m.FunctionDef("def (mutable ctx, msg, ind) {}")}


@pytest.mark.parametrize("data_type, jit", [(0, False), (5, False), (5, True), (6, False), (6, True)])
@pytest.mark.parametrize("timer, message", [
    # No tick step runs timers: a timer taken would never be called.
    (seconds_timer, "[PLUGIN::BACKTEST] Not support onTimer in tick data type."),
    (lambda: m.Session().exec("dict(SECOND, ANY)"), "[PLUGIN::BACKTEST] Not support onTimer in tick data type."),
    (dates_timer, "[PLUGIN::BACKTEST] Callback onTimer should be a second key type dict."),
], ids=["times of day", "empty", "dates"])
def test_an_on_timer_callback_is_refused_on_tick_data(data_type, jit, timer, message):
    callbacks = dict(SCRIPT_CALLBACKS, onTimer=timer())
    assert_refused_leaving_no_engine(
        lambda: BT["createBacktester"](next(Run.names), tick_config(data_type), callbacks, jit), message)
    # A null onTimer is no timer.
    BT["dropBacktestEngine"](BT["createBacktester"](next(Run.names), tick_config(data_type),
                                                    dict(SCRIPT_CALLBACKS, onTimer=None), jit))


def order_state(run):
    """Cash, open orders, trade rows and the id the next order gets."""
    state = (py(run.call("getAvailableCash")), open_orders(run.call("backtestGetOpenOrders")).values.tolist(),
             run.frame("getTradeDetails").values.tolist())
    next_id = run.call("submitOrder", order(SZ, pd.Timestamp(f"{D1} 09:30:00.100"), 19.0, 100, 1)).to_list()
    return state, next_id


@pytest.mark.parametrize("data_type", [0, 5, 6])
@pytest.mark.parametrize("bad, message", [
    ("830001.XBJE", "[PLUGIN::BACKTEST] Invalid symbol source, must be 'XSHG' or 'XSHE'."),
    ("600000", "[PLUGIN::BACKTEST] Invalid symbol format, it should be like 'xxxxxx.XSHG'."),
], ids=["unknown suffix", "no suffix"])
def test_a_message_with_an_order_of_no_exchange_is_refused_whole_taking_no_id(data_type, bad, message):
    time = pd.Timestamp(f"{D1} 09:30:00.100")
    runs = []
    for refused in (False, True):
        run = Run(**({"dataType": m.Int(data_type)} | ({"frequency": None} if data_type == 6 else {})))
        assert run.call("submitOrder", order(SH, time, 9.0, 100, 1)).to_list() == [1]
        if refused:
            # The order before the refused one is neither numbered nor sent.
            rows = pd.DataFrame({"symbol": pd.Series([SH, bad], dtype=object), "timestamp": [time, time],
                                 "orderType": [5, 5], "price": [9.5, 9.5], "orderQty": [100, 100], "direction": [1, 1]})
            msg = m.Table.from_pandas(rows.astype({"timestamp": "datetime64[ms]"}), types={
                "symbol": "STRING", "timestamp": "TIMESTAMP", "orderType": "INT", "price": "DOUBLE", "orderQty": "LONG",
                "direction": "INT"})
            with pytest.raises(Exception, match=re.escape(message)):
                run.call("submitOrder", msg)
        runs.append(run)
    control, refused = (order_state(run) for run in runs)
    assert refused == control and control[1] == [2]
    for run in runs:
        run.drop()


# Two resting buys of 100 at 10.05, one per exchange, each met by a sell of the market in one step: the XSHE
# row first, the XSHG row after it (data type 5: 09:30:01.100 and 01.600; data type 6: both at 01.000).
# A tick engine of data type 6 reports an order's acceptance with its exchange's next row.
ACCEPTED = [("onOrder", SH, 4), ("onOrder", SZ, 4)]
FILLED = {SZ: [("onOrder", SZ, 1), ("onTrade", SZ)], SH: [("onOrder", SH, 1), ("onTrade", SH)]}
CROSSING = {
    5: ([entrust(SZ, f"{D1} 09:30:00.100", 10.10, 100, 2, 1), entrust(SH, f"{D1} 09:30:00.200", 10.10, 100, 2, 1),
         entrust(SZ, f"{D1} 09:30:01.100", 10.00, 100, 2, 2), entrust(SH, f"{D1} 09:30:01.600", 10.00, 100, 2, 2),
         entrust(SZ, f"{D1} 09:30:02.100", 10.10, 100, 2, 3)],
        ACCEPTED + FILLED[SZ] + FILLED[SH],
        [[1, SH, 4, 0], [2, SZ, 4, 0], [2, SZ, 1, 100], [1, SH, 1, 100]]),
    6: ([snapshot(SZ, f"{D1} 09:30:00.000", 10.1), snapshot(SH, f"{D1} 09:30:00.000", 10.1),
         entrust(SZ, f"{D1} 09:30:01.000", 10.00, 100, 2, 2), entrust(SH, f"{D1} 09:30:01.000", 10.00, 100, 2, 2),
         snapshot(SZ, f"{D1} 09:30:02.000", 10.1)],
        ACCEPTED[1:] + FILLED[SZ] + ACCEPTED[:1] + FILLED[SH],
        [[2, SZ, 4, 0], [2, SZ, 1, 100], [1, SH, 4, 0], [1, SH, 1, 100]]),
}


@pytest.mark.parametrize("data_type", [5, 6])
@pytest.mark.parametrize("cut", [None, 3], ids=["one append", "cut between the crossing rows"])
def test_fills_follow_the_rows_of_a_step_however_the_data_is_cut(data_type, cut):
    log = []

    def submit_buys(ctx, msg, ind):
        if not log:
            log.append("buys")
            for symbol in (SH, SZ):
                BT["submitOrder"](ctx["engine"], order(symbol, msg["timestamp"], 10.05, 100, 1))

    watched = "onTick" if data_type == 5 else "onSnapshot"
    run = Run({watched: submit_buys,
               "onOrder": lambda ctx, o: log.append(("onOrder", py(o["symbol"]), py(o["status"]))),
               "onTrade": lambda ctx, t: log.append(("onTrade", py(t["symbol"])))},
              **({"dataType": m.Int(6), "frequency": None} if data_type == 6 else {}))
    rows, calls, details = CROSSING[data_type]
    for part in ([rows] if cut is None else [rows[:cut], rows[cut:]]):
        run.feed(frame(part, with_snapshots=data_type == 6))
    run.end()
    assert log == ["buys"] + calls
    assert run.frame("getTradeDetails")[["orderId", "symbol", "orderStatus", "tradeQty"]].values.tolist() == details
    run.drop()


def test_data_type_6_values_a_symbol_without_snapshot_rows_at_its_fill_price():
    """A fill is a valid price: a symbol bought before any snapshot row of it is valued at what it was paid
    until one gives it a price; its book's prices are not snapshot rows and value nothing."""
    bought = []

    def buy_sz(ctx, msg, ind):
        if not bought:
            bought.append(BT["submitOrder"](ctx["engine"], order(SZ, msg["timestamp"], 10.0, 100, 1)))

    run = Run({"onSnapshot": buy_sz}, dataType=m.Int(6), frequency=None)
    run.feed(frame([snapshot(SH, f"{D1} 09:30:00.000", 10.0), entrust(SZ, f"{D1} 09:30:01.000", 10.0, 500, 2, 1),
                    snapshot(SH, f"{D1} 09:30:02.000", 10.0)], with_snapshots=True))
    assert run.frame("getTradeDetails").query("orderStatus == 1")["symbol"].tolist() == [SZ]
    run.end()
    day = run.frame("getDailyTotalPortfolios").iloc[0]
    assert (day.totalMarketValue, day.floatingPnl, day.totalEquity) == pytest.approx((1000.0, 0.0, 1e6))
    run.drop()


@pytest.mark.parametrize("mode", [1, 2])
@pytest.mark.parametrize("up, down", [(np.nan, np.nan), (np.nan, 9.0), (11.0, np.nan), (0.0, 0.0), (11.0, 9.0)])
def test_data_type_6_snapshot_rows_without_limits_impose_none_and_the_replay_goes_on(mode, up, down):
    """A snapshot row's missing limit is no limit on that side: the simulator gets 0 for it, where its
    own limit table would refuse a null, and the buy fills as with limits (0, 0)."""
    sent = []

    def on_snapshot(ctx, msg, ind):
        if not sent:
            sent.append(BT["submitOrder"](ctx["engine"], order(SH, msg["timestamp"], 10.05, 100, 1)))

    run = Run({"onSnapshot": on_snapshot}, dataType=m.Int(6), frequency=None, matchingMode=m.Int(mode))
    run.feed(frame([snapshot(SH, f"{D1} 09:30:00.000", 10.1, up, down),
                    entrust(SH, f"{D1} 09:30:01.000", 10.00, 100, 2, 1),
                    snapshot(SH, f"{D1} 09:30:03.000", 10.0, up, down),
                    snapshot(SH, f"{D2} 09:30:00.000", 10.0, up, down)], with_snapshots=True))
    run.end()
    details = run.frame("getTradeDetails")
    assert details.query("orderStatus in [0, 1]")[["tradeQty", "tradePrice"]].values.tolist() == [[100, 10.0]]
    assert py(run.call("getPosition", SH)["longPosition"]) == 100
    assert len(run.frame("getDailyTotalPortfolios")) == 2
    run.drop()


# With entrust and trade indicators both subscribed, the entrust table is checked first.
@pytest.mark.parametrize("data_type, fed", [(0, False), (5, False), (5, True)],
                         ids=["type 0", "type 5", "type 5 after a feed"])
@pytest.mark.parametrize("bad, named", [
    (("entrust", "trade"), "entrust"),
    (("trade", "entrust"), "entrust"),
    (("trade",), "trade"),
    (("entrust",), "entrust"),
], ids=["both", "both given trade first", "trade", "entrust"])
def test_real_time_entrust_and_trade_tables_are_checked_entrust_first(data_type, fed, bad, named):
    session = m.Session()

    def initialize(ctx):
        BT["subscribeIndicator"](ctx["engine"], "entrust", {"p2": session.exec("<mavg(price, 2)>")})
        BT["subscribeIndicator"](ctx["engine"], "trade", {"q": session.exec("<cumsum(qty)>")})

    over = dict(dataType=m.Int(0), frequency=None, msgAsTable=False) if data_type == 0 else {}
    run = Run({"initialize": initialize}, **over)
    if fed:
        run.feed(two_days())
    good = {kind: run.call("genIndicatorColumns", kind) for kind in ("entrust", "trade")}
    wrong = m.Table.from_pandas(pd.DataFrame({"a": [1]}))
    with pytest.raises(Exception, match=re.escape(f"[PLUGIN::BACKTEST] wrong table structure for {named}")):
        run.call("setRealTimeOutputTable", {kind: wrong if kind in bad else good[kind] for kind in bad + ("entrust",
                                                                                                          "trade")})
    # Both of the right layout are taken.
    run.call("setRealTimeOutputTable", good)
    run.drop()


@pytest.mark.parametrize("mode", [1, 2])
@pytest.mark.parametrize("up, down, fills, refusal", [
    # An inverted pair is the data's: each limit bounds its own side, so the buy at 10.05 is refused with
    # an id, as a data type 1 snapshot or a bar with those limits refuses it, and the replay goes on.
    (9.0, 11.0, [], None),
    (11.0, 9.0, [[100, 10.0]], None),
    # A limit no market can carry is refused as any price of the market data is, with its row of the table
    # given, its symbol, time and column, before any row is replayed.
    (2e10, 9.0, None, "[PLUGIN::BACKTEST] row 2 of the market data (symbol 600000.XSHG, time "
                      "2024.01.02T09:30:03.000), column upLimitPrice: price must lie in [0, 10000000000], but it is "
                      "2e+10."),
    (11.0, -1.0, None, "[PLUGIN::BACKTEST] row 2 of the market data (symbol 600000.XSHG, time "
                       "2024.01.02T09:30:03.000), column downLimitPrice: price must lie in [0, 10000000000], but it "
                       "is -1."),
], ids=["inverted", "ordered", "above the range", "negative"])
def test_data_type_6_snapshot_limits_are_read_as_market_data_not_as_a_limit_table(mode, up, down, fills, refusal):
    sent = []

    def on_snapshot(ctx, msg, ind):
        if not sent:
            sent.append(BT["submitOrder"](ctx["engine"], order(SH, msg["timestamp"], 10.05, 100, 1)))

    run = Run({"onSnapshot": on_snapshot}, dataType=m.Int(6), frequency=None, matchingMode=m.Int(mode))
    # The limits of the first row are the pair's unless it is refused: then the refused row is a later one.
    first = (11.0, 9.0) if refusal else (up, down)
    data = frame([snapshot(SH, f"{D1} 09:30:00.000", 10.1, *first),
                  entrust(SH, f"{D1} 09:30:01.000", 10.00, 100, 2, 1),
                  snapshot(SH, f"{D1} 09:30:03.000", 10.0, up, down),
                  snapshot(SH, f"{D2} 09:30:00.000", 10.0, up, down)], with_snapshots=True)
    if refusal is not None:
        with pytest.raises(Exception, match="^" + re.escape(refusal) + "$"):
            run.feed(data)
        run.drop()
        return
    run.feed(data)
    run.end()
    details = run.frame("getTradeDetails")
    assert details.query("orderStatus == 1")[["tradeQty", "tradePrice"]].values.tolist() == fills
    assert (-1 in details["orderStatus"].tolist()) == (not fills)
    assert (py(run.call("getPosition", SH)["longPosition"]) or 0) == (100 if fills else 0)
    assert len(run.frame("getDailyTotalPortfolios")) == 2
    run.drop()
