"""Tick rows name their exchange twice: the symbol's suffix, which sends the strategy's orders to that
exchange's matcher, and symbolSource, which sends the row to one. A row whose two disagree would feed the
other exchange's matcher and never meet the orders of its symbol, so it ends the append before any row is
walked (data types 0, 5 and 6, every matching mode), naming its row, symbol, time and column. A data type 0
record names a third: its own symbol, refused alike when it is of the other exchange than its row's."""
import pandas as pd
import pytest

import _ziraduzuz as m
import test_backtest_stock_tick as ticks
import test_backtest_stock_tick_messages as records

P = "[PLUGIN::BACKTEST] "
AT = "2024-01-02 09:30:0"


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


def where(row, symbol, time):
    return f"{P}row {row} of the market data (symbol {symbol}, time {time}), column symbolSource: "


def tick_rows():
    return [ticks.entrust(ticks.SH, AT + "0.100", 10.0, 100, 2, 1), ticks.entrust(ticks.SZ, AT + "0.200", 20.0, 100, 2, 1),
            ticks.entrust(ticks.SH, AT + "1.300", 9.9, 100, 1, 2), ticks.trade(ticks.SH, AT + "2.400", 10.0, 100, 2, 1)]


def tick_table(rows, data_type, sources):
    frame = ticks.frame(rows, with_snapshots=data_type == 6)
    if data_type == 6:
        frame = frame.to_pandas()
        frame["symbolSource"] = pd.array(sources, dtype="int32")
        return m.Table.from_pandas(frame, types=dict(ticks.TICK_TYPES, **ticks.SNAP_TYPES))
    frame["symbolSource"] = pd.array(sources, dtype="int32")
    return m.Table.from_pandas(frame, types=ticks.TICK_TYPES)


def tick_run(data_type, mode, seen):
    over = dict(dataType=m.Int(6), frequency=None) if data_type == 6 else {}
    return ticks.Run({"onTick": lambda ctx, msg, ind: seen.append("onTick"),
                      "onSnapshot": lambda ctx, msg, ind: seen.append("onSnapshot"),
                      "onOrder": lambda ctx, o: seen.append("onOrder")}, matchingMode=m.Int(mode), **over)


@pytest.mark.parametrize("data_type, mode", [(5, 1), (5, 2), (5, 3), (6, 1), (6, 3)])
@pytest.mark.parametrize("row, sources, symbol, source, exchange, suffix", [
    (2, [0, 1, 1, 0], ticks.SH, 1, "XSHE", ".XSHG"),   # an XSHG order row sent to the XSHE matcher
    (1, [0, 0, 0, 0], ticks.SZ, 0, "XSHG", ".XSHE"),   # an XSHE row sent to the XSHG matcher
    (3, [0, 1, 0, 1], ticks.SH, 1, "XSHE", ".XSHG"),   # a deal
], ids=["XSHG as 1", "XSHE as 0", "deal"])
def test_a_tick_row_whose_source_contradicts_its_suffix_ends_the_append_before_any_row_is_walked(
        data_type, mode, row, sources, symbol, source, exchange, suffix):
    seen = []
    run = tick_run(data_type, mode, seen)
    rows = tick_rows()
    with pytest.raises(RuntimeError) as refusal:
        run.feed(tick_table(rows, data_type, sources))
    with pytest.raises(RuntimeError) as later:
        run.feed(tick_table(rows[:1], data_type, [0]))
    run.drop()
    time = pd.Timestamp(rows[row][1]).strftime("%Y.%m.%dT%H:%M:%S.%f")[:-3]
    message = where(row, symbol, time) + f"symbolSource is {source} ({exchange}), but the symbol ends in {suffix}."
    assert str(refusal.value) == message
    assert seen == []
    assert str(later.value) == P + "The engine was terminated due to receiving an error.(Error msg: " + message + ")"


@pytest.mark.parametrize("qty_row, named", [(1, "row 1 of the market data (symbol 000001.XSHE, time "
                                                "2024.01.02T09:30:00.200), column qty"),
                                             (3, "row 2 of the market data (symbol 600000.XSHG, time "
                                                 "2024.01.02T09:30:01.300), column symbolSource")])
def test_the_first_faulty_row_is_named_whichever_check_finds_it(qty_row, named):
    rows = tick_rows()
    rows[qty_row] = ticks.trade(rows[qty_row][0], rows[qty_row][1], 20.0, 0, 2, 1)
    run = ticks.Run()
    with pytest.raises(RuntimeError) as refusal:
        run.feed(tick_table(rows, 5, [0, 1, 1, 0]))
    run.drop()
    assert str(refusal.value).startswith(P + named + ": ")


def test_rows_after_END_are_not_read_and_agreeing_rows_are_taken():
    seen = []
    run = tick_run(5, 1, seen)
    rows = tick_rows()[:2] + [("END", AT + "1.000", 0, 2, 0.0, 0, 0, 0, 0), tick_rows()[2]]
    run.feed(tick_table(rows, 5, [0, 1, 0, 1]))
    run.drop()
    assert "onSnapshot" in seen


# ---- data type 0: the record's symbolSource field against its row's symbol

def record_with_source(row, source):
    kind, time, body, symbol = row
    fields = body.split(",")
    fields[1] = source
    return kind, time, ",".join(fields), symbol


@pytest.mark.parametrize("frequency", [m.Int(60000), None], ids=["steps", "no steps"])
@pytest.mark.parametrize("symbol, source, suffix", [(ticks.SH, "XSHE", ".XSHG"), (ticks.SZ, "XSHG", ".XSHE")])
def test_a_data_type_0_record_whose_source_contradicts_its_symbol_ends_the_append_before_any_row(
        frequency, symbol, source, suffix):
    seen = []
    run = records.Run({"onTick": lambda ctx, msg, ind: seen.append("onTick"),
                       "onSnapshot": lambda ctx, msg, ind: seen.append("onSnapshot")}, frequency=frequency)
    # The second record closes the first's step (and time): without the check onTick would have run.
    data = records.messages([records.entrust(ticks.SZ, "2024-01-02 09:30:00.500", 20.0, 100, 2, 1, 1),
                             records.entrust(ticks.SZ, "2024-01-02 09:31:00.500", 20.0, 100, 2, 2, 2),
                             records.entrust(ticks.SH, "2024-01-02 09:32:00.500", 10.0, 100, 2, 3, 3),
                             record_with_source(records.entrust(symbol, "2024-01-02 09:33:00.500", 10.0, 100, 1, 4, 4),
                                                source)])
    with pytest.raises(RuntimeError) as refusal:
        run.feed(data)
    run.drop()
    assert str(refusal.value) == (where(3, symbol, "2024.01.02T09:33:00.500") +
                                  f"symbolSource is {source}, but the symbol ends in {suffix}.")
    assert seen == []


def test_data_type_0_records_whose_source_agrees_or_names_no_exchange_are_taken():
    seen = []
    run = records.Run({"onTick": lambda ctx, msg, ind: seen.append("onTick")})
    run.feed(records.messages([records.entrust(ticks.SZ, "2024-01-02 09:30:00.500", 20.0, 100, 2, 1, 1),
                               record_with_source(records.entrust(ticks.SH, "2024-01-02 09:30:01.500", 10.0, 100, 2, 2,
                                                                  2), ""),
                               records.entrust(ticks.SH, "2024-01-02 09:31:00.500", 10.0, 100, 2, 3, 3)]))
    run.drop()
    assert seen == ["onTick", "onTick"]   # the first step's records, one call per exchange


def record_filed_under(row, symbol):
    """The record in a row of `symbol`, its symbolSource field naming that row's exchange."""
    kind, time, body, _ = row
    fields = body.split(",")
    fields[1] = symbol[-4:]
    return kind, time, ",".join(fields), symbol


@pytest.mark.parametrize("frequency", [m.Int(60000), None], ids=["steps", "no steps"])
@pytest.mark.parametrize("own, row_symbol, record", [
    (ticks.SH, ticks.SZ, records.entrust), (ticks.SZ, ticks.SH, records.entrust), (ticks.SH, ticks.SZ, records.trade),
], ids=["XSHG record in an XSHE row", "XSHE record in an XSHG row", "deal"])
def test_a_data_type_0_record_of_the_other_exchanges_symbol_ends_the_append_before_any_row(
        frequency, own, row_symbol, record):
    seen = []
    run = records.Run({"onTick": lambda ctx, msg, ind: seen.append("onTick"),
                       "onSnapshot": lambda ctx, msg, ind: seen.append("onSnapshot"),
                       "onOrder": lambda ctx, o: seen.append("onOrder")}, frequency=frequency)
    bad = record(own, "2024-01-02 09:33:00.500", 10.1, 100, 2, 4, 4) if record is records.entrust else \
        record(own, "2024-01-02 09:33:00.500", 10.1, 100, 3, 4, 4)
    data = records.messages([records.entrust(ticks.SZ, "2024-01-02 09:30:00.500", 20.0, 100, 2, 1, 1),
                             records.entrust(ticks.SZ, "2024-01-02 09:31:00.500", 20.0, 100, 2, 2, 2),
                             records.entrust(ticks.SH, "2024-01-02 09:32:00.500", 10.0, 100, 2, 3, 3),
                             record_filed_under(bad, row_symbol)])
    with pytest.raises(RuntimeError) as refusal:
        run.feed(data)
    run.drop()
    assert str(refusal.value) == (f"{P}row 3 of the market data (symbol {row_symbol}, time 2024.01.02T09:33:00.500), "
                                  f"column symbol: the record's symbol is {own}, but its row's symbol ends in "
                                  f"{row_symbol[-5:]}.")
    assert seen == []


# ---- data type 0: a record naming its symbol without the exchange suffix

def record_named(row, own):
    kind, time, body, symbol = row
    return kind, time, own + body[body.index(","):], symbol


def buy_at_10_10(filled):
    def on_tick(ctx, msg, ind):
        if not filled:
            filled.append(0)
            records.BT["submitOrder"](ctx["engine"], (ticks.SH, pd.Timestamp("2024-01-02 09:30:00.100"), m.Int(5),
                                                      10.10, 100, m.Int(1)))
    return on_tick


def sale_and_buy(own):
    """A resting sale of 1,000 at 10.10 whose record names its symbol `own`, in a row of 600000.XSHG; the
    strategy buys 100 at 10.10 once its first step closes."""
    return records.messages([
        record_named(records.entrust(ticks.SH, "2024-01-02 09:30:00.500", 10.10, 1000, 2, 1, 1), own),
        records.entrust(ticks.SH, "2024-01-02 09:31:00.500", 9.00, 100, 1, 2, 2),
        records.entrust(ticks.SH, "2024-01-02 09:32:00.500", 9.00, 100, 1, 3, 3),
        records.end_row("2024-01-02 09:33:00")])


@pytest.mark.parametrize("own", [ticks.SH, "600000", "600000.xshg", "600000.XShg"])
def test_a_data_type_0_record_naming_its_rows_code_is_booked_under_its_rows_symbol(own):
    filled = []
    run = records.Run({"onTick": buy_at_10_10(filled)})
    run.feed(sale_and_buy(own))
    details = run.call("getTradeDetails").to_pandas()
    run.drop()
    fills = details[details.orderStatus == 1]
    assert filled == [0]
    assert fills[["symbol", "tradePrice", "tradeQty"]].values.tolist() == [[ticks.SH, 10.10, 100]]
    assert -3 not in details.orderStatus.tolist()


@pytest.mark.parametrize("frequency", [m.Int(60000), None], ids=["steps", "no steps"])
@pytest.mark.parametrize("own", ["600001", "60000", "600000.SH", "", "600001.xshg"])
def test_a_data_type_0_record_naming_another_code_without_a_suffix_ends_the_append_before_any_row(frequency, own):
    seen = []
    run = records.Run({"onTick": lambda ctx, msg, ind: seen.append("onTick"),
                       "onSnapshot": lambda ctx, msg, ind: seen.append("onSnapshot")}, frequency=frequency)
    data = records.messages([records.entrust(ticks.SZ, "2024-01-02 09:30:00.500", 20.0, 100, 2, 1, 1),
                             records.entrust(ticks.SZ, "2024-01-02 09:31:00.500", 20.0, 100, 2, 2, 2),
                             record_named(records.entrust(ticks.SH, "2024-01-02 09:32:00.500", 10.1, 100, 2, 3, 3),
                                          own)])
    with pytest.raises(RuntimeError) as refusal:
        run.feed(data)
    run.drop()
    assert str(refusal.value) == (f"{P}row 2 of the market data (symbol {ticks.SH}, time 2024.01.02T09:32:00.500), "
                                  f"column symbol: the record's symbol is {own}, but its row's symbol is {ticks.SH}.")
    assert seen == []
