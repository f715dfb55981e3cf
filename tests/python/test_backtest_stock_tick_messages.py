"""Stock backtests on tick-by-tick messages (data type 0): each row a time, a message type, one record as
text and a symbol. With a frequency the records are cut into steps whose close feeds onTick and the tick
engines' order books to onSnapshot; without one, records and snapshot messages interleave."""
import datetime as dt
import re
import weakref

import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m
from backtest_helpers import BT, STOCK_YEAR, BacktestRun, config_from, engine_namer, py

SZ, SH = "000001.XSHE", "600000.XSHG"
D1, D2 = "2024-01-02", "2024-01-03"


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


def config(**over):
    return config_from(dict(STOCK_YEAR, dataType=m.Int(0), frequency=m.Int(60000), matchingMode=m.Int(1),
                            commission=0.0, tax=0.0, enableSubscriptionToTickQuotes=True), over)


class Run(BacktestRun):
    config = config
    names = engine_namer("bt_tick_msg")
    default_callbacks = {"onSnapshot": lambda ctx, msg, ind: None, "onTick": lambda ctx, msg, ind: None}


def ms(text):
    return int(pd.Timestamp(text).value // 1_000_000)


def entrust(symbol, time, price, qty, direction, no, seq):
    """An exchange order record: symbol, symbolSource, timestamp, sourceType 0, orderType 2 (limit), price, qty,
    buyNo, sellNo, direction, channelNo, seqNum."""
    buy, sell = (no, 0) if direction == 1 else (0, no)
    return ("entrust", time, f"{symbol},{symbol[-4:]},{ms(time)},0,2,{price},{qty},{buy},{sell},{direction},1,{seq}", symbol)


def trade(symbol, time, price, qty, buy_no, sell_no, seq):
    return ("trade", time, f"{symbol},{symbol[-4:]},{ms(time)},1,0,{price},{qty},{buy_no},{sell_no},1,1,{seq}", symbol)


def snapshot(symbol, time, last, bid, offer):
    return ("snapshot", time, f"{symbol},{symbol[-4:]},{ms(time)},{last},{last * 1.1:.2f},{last * 0.9:.2f},1000,1000,"
                              f"{bid},1000,{offer},1000,,1,{last}", symbol)


def messages(rows):
    return pd.DataFrame({
        "time": pd.to_datetime([r[1] for r in rows], format="ISO8601").astype("datetime64[ms]"),
        "msgType": pd.Series([r[0] for r in rows], dtype=object),
        "body": pd.Series([r[2] for r in rows], dtype=object),
        "symbol": pd.Series([r[3] for r in rows], dtype=object)})


def end_row(time):
    return ("END", time, "", SZ)


def tables(msg):
    return {py(k): v.to_pandas() for k, v in msg.items()}


def test_a_step_closes_at_the_first_record_of_a_later_step():
    ticks, snaps, days = [], [], []
    run = Run({"onTick": lambda ctx, msg, ind: ticks.append(tables(msg)),
               "onSnapshot": lambda ctx, msg, ind: snaps.append({py(k): {py(a): py(b) for a, b in v.items()}
                                                                 for k, v in msg.items()}),
               "beforeTrading": lambda ctx: days.append(py(ctx["tradeDate"]))})
    run.feed(messages([entrust(SZ, f"{D1} 09:30:00.500", 20.00, 500, 2, 1, 1),
                       entrust(SZ, f"{D1} 09:31:00.000", 19.99, 300, 1, 2, 2)]))
    assert ticks == [] and snaps == []  # the step is still open
    run.feed(messages([entrust(SZ, f"{D1} 09:31:00.100", 19.98, 100, 1, 3, 3)]))
    assert days == [dt.date(2024, 1, 2)]
    assert len(ticks) == 1 and list(ticks[0]) == [SZ]
    assert ticks[0][SZ].qty.tolist() == [500, 300]
    assert len(snaps) == 1 and list(snaps[0]) == [SZ]
    book = snaps[0][SZ]
    assert book["timestamp"] == dt.datetime(2024, 1, 2, 9, 30)
    assert book["offerPrice"][0] == 20.0 and book["bidPrice"][0] == 19.99
    with pytest.raises(Exception, match=re.escape("[PLUGIN::BACKTEST] The timestamp of quotation must be incremental.")):
        run.feed(messages([entrust(SZ, f"{D1} 09:30:59.000", 19.98, 100, 1, 4, 4)]))
    run.drop()


@pytest.mark.parametrize("frequency, time, refusal", [
    (m.Int(60000), f"{D1} 09:30:00.500", "The timestamp of quotation must be incremental."),
    (None, f"{D1} 09:30:00.500", "The dates of quotation must be increasive."),
    (m.Int(60000), "1970-01-01 00:00:00", "Quotation timestamp can'te be zero."),
    (None, "1970-01-01 00:00:00", "Quotation timestamp can'te be zero."),
])
def test_a_record_of_an_earlier_day_or_at_time_zero_is_refused(frequency, time, refusal):
    days = []
    run = Run({"beforeTrading": lambda ctx: days.append(py(ctx["tradeDate"]))}, frequency=frequency)
    run.feed(messages([entrust(SZ, f"{D2} 09:30:00.500", 20.00, 500, 2, 1, 1)]))
    with pytest.raises(Exception, match=re.escape("[PLUGIN::BACKTEST] " + refusal)):
        run.feed(messages([entrust(SZ, time, 19.99, 300, 1, 2, 2)]))
    # No day began again.
    assert days == [dt.date(2024, 1, 3)]
    run.drop()


def test_tick_message_refusals():
    run = Run()
    with pytest.raises(Exception, match=re.escape(
            "[PLUGIN::BACKTEST] Invalid message type, only trade and entrust types are supported when the dataType "
            "is 0 and the frequency is greater than 0.")):
        run.feed(messages([snapshot(SZ, f"{D1} 09:30:03", 20.0, 19.99, 20.01)]))
    run.drop()
    combined = Run(frequency=None)
    with pytest.raises(Exception, match=re.escape("[PLUGIN::BACKTEST] Wrong msgType: order")):
        combined.feed(messages([("order", f"{D1} 09:30:00", "x", SZ)]))
    combined.drop()
    bad = Run()
    with pytest.raises(Exception, match=re.escape("Invalid quotation record: 000001.XSHE,x")):
        bad.feed(messages([("entrust", f"{D1} 09:30:00", "000001.XSHE,x", SZ)]))
    bad.drop()


@pytest.mark.parametrize("bad_first", [True, False])
def test_a_table_is_walked_in_row_order_up_to_its_first_refused_row(bad_first):
    """Rows before the refused one took effect (a step closed, a symbol first seen mid-table found again);
    the first refusal in row order is the one raised, whatever follows it in the table."""
    ticks = []
    run = Run({"onTick": lambda ctx, msg, ind: ticks.append(tables(msg))}, frequency=m.Int(1000))
    bad_body = ("entrust", f"{D1} 09:30:03", "000001.XSHE,x", SZ)
    bad_symbol = entrust("000003.XBJE", f"{D1} 09:30:03", 9.0, 100, 1, 9, 9)
    rows = [entrust(SZ, f"{D1} 09:30:00.500", 20.00, 500, 2, 1, 1),
            entrust(SH, f"{D1} 09:30:01.500", 10.00, 300, 1, 2, 2),
            entrust(SH, f"{D1} 09:30:02.500", 10.01, 200, 2, 3, 3),
            *([bad_body, bad_symbol] if bad_first else [bad_symbol, bad_body])]
    text = "Invalid quotation record: 000001.XSHE,x" if bad_first else \
        "[PLUGIN::BACKTEST] Invalid symbol source, must be 'XSHG' or 'XSHE'."
    with pytest.raises(Exception, match=re.escape(text)):
        run.feed(messages(rows))
    # Steps 09:30:00 and 09:30:01 closed before the refusal; the 09:30:02 record waits in its step.
    assert [sorted(t) for t in ticks] == [[SZ], [SH]]
    assert ticks[1][SH]["price"].tolist() == [10.00]
    run.drop()


def test_interleaved_records_and_snapshots_and_an_order_placed_in_on_tick():
    log, placed = [], []

    def on_tick(ctx, msg, ind):
        log.append(("tick", {py(k): len(v.to_pandas()) for k, v in msg.items()}))
        if not placed:
            placed.append(1)
            BT["submitOrder"](ctx["engine"], (SZ, pd.Timestamp(f"{D1} 09:30:01"), m.Int(5), 20.00, 100, m.Int(1)))
            BT["submitOrder"](ctx["engine"], (SZ, pd.Timestamp(f"{D1} 09:30:01"), m.Int(5), 19.99, 100, m.Int(1)))

    run = Run({"onTick": on_tick,
               "onSnapshot": lambda ctx, msg, ind: log.append(("snapshot", sorted(py(k) for k, _ in msg.items()))),
               "afterTrading": lambda ctx: log.append(("after", py(ctx["tradeDate"])))},
              frequency=None, outputQueuePosition=m.Int(1))
    run.feed(messages([
        entrust(SZ, f"{D1} 09:30:00.100", 20.00, 500, 2, 1, 1),
        entrust(SZ, f"{D1} 09:30:00.100", 19.99, 200, 1, 2, 2),
        snapshot(SZ, f"{D1} 09:30:03", 20.0, 19.99, 20.00),
        snapshot(SH, f"{D1} 09:30:03", 10.0, 9.99, 10.01),
        snapshot(SZ, f"{D1} 09:30:06", 20.0, 19.99, 20.00),
        entrust(SZ, f"{D1} 09:30:07", 19.98, 100, 1, 3, 3),
        # the next day: the first day's last record is released before the day ends
        entrust(SZ, f"{D2} 09:30:00.100", 20.00, 100, 2, 1, 1),
        end_row(f"{D2} 09:30:01")]))
    assert log == [("tick", {SZ: 2}), ("snapshot", sorted([SH, SZ])), ("snapshot", [SZ]), ("tick", {SZ: 1}),
                   ("after", dt.date(2024, 1, 2)), ("tick", {SZ: 1}), ("after", dt.date(2024, 1, 3))]
    details = run.call("getTradeDetails").to_pandas()
    filled = details[(details.orderPrice == 20.0) & (details.orderStatus == 1)]
    assert filled.tradeQty.tolist() == [100] and filled.tradePrice.tolist() == [20.0]
    resting = details[(details.orderPrice == 19.99) & (details.orderStatus == 4)]
    assert resting.priorOpenVolumeAtOrderPrice.tolist() == [200]
    run.drop()


DAY1, DAY2 = dt.date(2024, 1, 2), dt.date(2024, 1, 3)


@pytest.mark.parametrize("frequency, day1_tail, day2_books", [
    # The next day's first record closes the day's last step (onTick, the books), then the day ends.
    (m.Int(60000), [], [("snapshot", [SZ])]),
    # Without a frequency the day's last record, then the snapshots it ended with, reach the strategy before
    # its day ends; the next day has no snapshot.
    (None, [snapshot(SZ, f"{D1} 09:30:03", 20.0, 19.99, 20.00)], []),
])
def test_a_day_ends_after_its_last_records_reach_the_strategy(frequency, day1_tail, day2_books):
    log = []
    run = Run({"beforeTrading": lambda ctx: log.append(("before", py(ctx["tradeDate"]))),
               "onTick": lambda ctx, msg, ind: log.append(("tick", {py(k): len(v.to_pandas()) for k, v in msg.items()})),
               "onSnapshot": lambda ctx, msg, ind: log.append(("snapshot", sorted(py(k) for k, _ in msg.items()))),
               "afterTrading": lambda ctx: log.append(("after", py(ctx["tradeDate"])))}, frequency=frequency)
    run.feed(messages([entrust(SZ, f"{D1} 09:30:00.100", 20.00, 500, 2, 1, 1)] + day1_tail +
                      [entrust(SZ, f"{D2} 09:30:00.100", 20.00, 100, 2, 1, 1), end_row(f"{D2} 09:32:00")]))
    run.drop()
    assert log == [("before", DAY1), ("tick", {SZ: 1}), ("snapshot", [SZ]), ("after", DAY1),
                   ("before", DAY2), ("tick", {SZ: 1}), *day2_books, ("after", DAY2)]


def test_initial_positions_apply_on_the_first_day():
    held = []
    position = pd.DataFrame({"symbol": [SZ], "qty": np.array([300], dtype=np.int64), "price": [19.0],
                             "lastPrice": [19.5]})
    run = Run({"beforeTrading": lambda ctx: held.append(py(BT["getPosition"](ctx["engine"], SZ)["longPosition"]))},
              setLastDayPosition=m.Table.from_pandas(position, types={"symbol": "STRING", "qty": "LONG",
                                                                     "price": "DOUBLE", "lastPrice": "DOUBLE"}))
    run.feed(messages([entrust(SZ, f"{D1} 09:30:00.500", 20.00, 500, 2, 1, 1), end_row(f"{D1} 09:31:00")]))
    assert held == [300]
    run.drop()


def books(msg):
    return {py(k): {py(a): py(b) for a, b in v.items()} for k, v in msg.items()}


def kept_or_read(read_now):
    """onTick and onSnapshot messages of three steps over both exchanges, read in the callback or kept and read
    after the run."""
    ticks, snaps = [], []
    run = Run({"onTick": lambda ctx, msg, ind: ticks.append(tables(msg) if read_now else msg),
               "onSnapshot": lambda ctx, msg, ind: snaps.append(books(msg) if read_now else msg)})
    run.feed(messages([entrust(SZ, f"{D1} 09:30:00.500", 20.00, 500, 2, 1, 1),
                       entrust(SH, f"{D1} 09:30:00.600", 10.00, 300, 1, 1, 1),
                       entrust(SZ, f"{D1} 09:31:00.100", 19.98, 100, 1, 2, 2),
                       entrust(SZ, f"{D1} 09:32:00.100", 19.97, 200, 1, 3, 3),
                       entrust(SH, f"{D1} 09:32:00.200", 10.01, 100, 2, 2, 2),
                       end_row(f"{D1} 09:33:00")]))
    run.drop()
    if not read_now:
        ticks, snaps = [tables(t) for t in ticks], [books(s) for s in snaps]
    return ticks, snaps


def test_messages_kept_past_their_step_read_as_in_their_callback():
    ticks, snaps = kept_or_read(True)
    # One onTick per exchange with records in the step, XSHG first.
    assert [list(t) for t in ticks] == [[SH], [SZ], [SZ], [SH], [SZ]]
    # The books move from step to step: a kept message must not show a later step's.
    assert [s[SZ]["bidPrice"][0] for s in snaps] == [0.0, 19.98, 19.98]
    assert [s[SZ]["timestamp"].minute for s in snaps] == [30, 31, 32]
    kept_ticks, kept_snaps = kept_or_read(False)
    assert len(kept_ticks) == len(ticks)
    for kept, read in zip(kept_ticks, ticks):
        assert sorted(kept) == sorted(read)
        for symbol in read:
            pd.testing.assert_frame_equal(kept[symbol], read[symbol])
    assert repr(kept_snaps) == repr(snaps)


@pytest.mark.parametrize("order_first", [False, True])
def test_books_read_after_an_order_in_on_snapshot_are_the_steps(order_first):
    seen = []

    def on_snapshot(ctx, msg, ind):
        if order_first and not seen:
            BT["submitOrder"](ctx["engine"], (SZ, pd.Timestamp(f"{D1} 09:30:01"), m.Int(5), 20.00, 100, m.Int(1)))
        seen.append(books(msg))
        if not order_first and len(seen) == 1:
            BT["submitOrder"](ctx["engine"], (SZ, pd.Timestamp(f"{D1} 09:30:01"), m.Int(5), 20.00, 100, m.Int(1)))

    run = Run({"onSnapshot": on_snapshot})
    run.feed(messages([entrust(SZ, f"{D1} 09:30:00.500", 20.00, 500, 2, 1, 1),
                       entrust(SZ, f"{D1} 09:31:00.100", 19.98, 100, 1, 2, 2), end_row(f"{D1} 09:32:00")]))
    details = run.frame("getTradeDetails")
    run.drop()
    assert details[details.orderStatus == 1].tradeQty.tolist() == [100]
    assert [s[SZ]["offerQty"][0] for s in seen] == [500, 500]
    assert [s[SZ]["bidPrice"][0] for s in seen] == [0.0, 19.98]


def test_each_step_gets_a_message_object_of_its_own():
    """As far as a callback can tell, each step's message is a new object: one it kept is not handed out again
    and reads as in its call, and a weak reference to one it let go is dead by the next call."""
    calls = []

    def on_snapshot(ctx, msg, ind):
        if calls:
            last = calls[-1]
            assert (last["msg_ref"]() is None) == (last["kept"] is None)
            assert msg is not last["kept"]
        calls.append({"msg_ref": weakref.ref(msg), "kept": msg if len(calls) == 1 else None, "books": books(msg)})

    run = Run({"onSnapshot": on_snapshot})
    run.feed(messages([entrust(SZ, f"{D1} 09:3{i}:00.500", 20.00 - i / 100, 100, 1, i + 1, i + 1) for i in range(4)]
                      + [end_row(f"{D1} 09:35:00")]))
    run.drop()
    assert len(calls) == 4
    assert [c["books"][SZ]["timestamp"].minute for c in calls] == [30, 31, 32, 33]
    assert repr(books(calls[1]["kept"])) == repr(calls[1]["books"])  # the kept message reads as in its call


def test_a_record_goes_to_the_book_its_own_symbol_names():
    """The walk routes a row by the message's symbol, the tick engine books the record by the symbol in its
    text: a row whose two symbols differ (both seen before) moves the record's own symbol's book."""
    sz2 = "000002.XSHE"
    seen = []

    def under(message_symbol, row):
        return row[:3] + (message_symbol,)

    run = Run({"onSnapshot": lambda ctx, msg, ind: seen.append(books(msg))})
    run.feed(messages([entrust(SZ, f"{D1} 09:30:00.500", 20.00, 500, 2, 1, 1),
                       entrust(sz2, f"{D1} 09:30:00.600", 30.00, 500, 2, 1, 1),
                       under(SZ, entrust(sz2, f"{D1} 09:31:00.100", 29.50, 300, 1, 2, 2)),
                       under(sz2, entrust(SZ, f"{D1} 09:31:00.200", 19.50, 200, 1, 2, 2)),
                       entrust(SZ, f"{D1} 09:32:00.100", 19.40, 100, 1, 3, 3),
                       entrust(sz2, f"{D1} 09:32:00.200", 29.40, 100, 1, 3, 3),
                       end_row(f"{D1} 09:33:00")]))
    run.drop()
    last = {symbol: {k: list(v[:2]) for k, v in book.items() if k in ("bidPrice", "bidQty")}
            for symbol, book in seen[-1].items()}
    assert last == {SZ: {"bidPrice": [19.50, 19.40], "bidQty": [200, 100]},
                    sz2: {"bidPrice": [29.50, 29.40], "bidQty": [300, 100]}}


@pytest.mark.parametrize("frequency", [m.Int(60000), None], ids=["steps", "stream"])
def test_the_end_row_ends_the_walk_and_the_rows_after_it_are_not_read(frequency):
    """The days of the records before END end with it; a later row at time zero or of an earlier day is never
    looked at, and the engine takes no more data."""
    log = []
    run = Run({"beforeTrading": lambda ctx: log.append(("beforeTrading", py(ctx["tradeDate"]))),
               "afterTrading": lambda ctx: log.append(("afterTrading", py(ctx["tradeDate"]))),
               "finalize": lambda ctx: log.append(("finalize",))}, frequency=frequency)
    run.feed(messages([entrust(SZ, f"{D1} 09:30:00.500", 20.00, 500, 2, 1, 1),
                       entrust(SZ, f"{D2} 09:30:00.500", 20.00, 500, 2, 2, 2),
                       end_row(f"{D2} 09:31:00"),
                       entrust(SZ, "1970-01-01 00:00:00", 19.99, 300, 1, 3, 3),
                       entrust(SZ, f"{D1} 09:32:00", 19.99, 300, 1, 4, 4)]))
    assert log == [("beforeTrading", dt.date(2024, 1, 2)), ("afterTrading", dt.date(2024, 1, 2)),
                   ("beforeTrading", dt.date(2024, 1, 3)), ("afterTrading", dt.date(2024, 1, 3)), ("finalize",)]
    with pytest.raises(Exception, match=re.escape("The engine was terminated due to receiving the END quotation.")):
        run.feed(messages([entrust(SZ, f"{D2} 09:40:00", 19.99, 300, 1, 5, 5)]))
    run.drop()
