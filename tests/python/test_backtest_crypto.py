"""The cryptocurrency backtest from Python: creation refusals, exact starting cash, the spot book
(freeze, release, maker and taker fees), futures margin re-marked at every snapshot, perpetual
funding, the onOrder/onTrade dictionaries, order refusals, END and the per-account results."""
import datetime as dt
import re
from decimal import Decimal as D

import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m
from backtest_helpers import BT, assert_refused_leaving_no_engine, py
from crypto_backtest_helpers import (DEC, FUT, PERP, SPOT, CryptoRun, as_python, bar, bars, config, dec, frame_of,
                                     funding, names, order, reference, snapshot, snapshots, submit)


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


ORDER_KEYS = ["orderId", "symbol", "timestamp", "qty", "price", "status", "direction", "tradeQty", "tradeValue",
              "label", "updateTime"]
TRADE_KEYS = ["orderId", "symbol", "tradePrice", "tradeQty", "tradeValue", "totalFee", "totalVolume", "totalValue",
              "direction", "tradeTime", "orderPrice", "label"]


# ---- creation

@pytest.mark.parametrize("over, ref, message", [
    (dict(cash={"spot": 1.0, "futures": 1.0}), None, "[PLUGIN::BACKTEST] please set cash for option"),
    (dict(cash={"spot": 1.0, "futures": 1.0, "option": "100"}), None,
     "[PLUGIN::BACKTEST] please set cash for option"),
    (dict(cash=1000.0), None, "[PLUGIN::BACKTEST] Invalid config: cash must be a dict type in cryptocurrency."),
    (dict(dataType=m.Int(3)), None, "[PLUGIN::BACKTEST] onBar is needed when dataType is 3"),
    ({}, reference(dict(SPOT, tradeUnit="0.1")),
     "For spot account type, both contractSize and tradeUnit must be set to 1."),
    (dict(fundingRate=None), None, "[PLUGIN::BACKTEST] Invalid config: fundingRate must be a table."),
    ({}, reference(dict(SPOT, deliveryCommissionMode=3)),
     "[PLUGIN::BACKTEST] Invalid security info: deliveryCommissionMode of BTCUSDT must be 1 or 2, got 3."),
    # Positions divide by contractSize x tradeUnit: zero stopped them, a negative one turned them around.
    ({}, reference(SPOT, dict(FUT, contractSize=0)),
     "[PLUGIN::BACKTEST] Invalid security info: contractSize of BTC0329 must be positive."),
    ({}, reference(SPOT, dict(PERP, contractSize=-1, tradeUnit=-1)),
     "[PLUGIN::BACKTEST] Invalid security info: contractSize of BTCPERP must be positive."),
    ({}, reference(dict(FUT, tradeUnit=0)),
     "[PLUGIN::BACKTEST] Invalid security info: tradeUnit of BTC0329 must be positive."),
    ({}, reference(dict(FUT, tradeUnit="-0.1")),
     "[PLUGIN::BACKTEST] Invalid security info: tradeUnit of BTC0329 must be positive."),
    ({}, reference(dict(FUT, contractSize="0.00001", tradeUnit="0.0001")),
     "[PLUGIN::BACKTEST] Invalid security info: contractSize x tradeUnit of BTC0329 is below 0.00000001."),
    ({}, reference(dict(FUT, tradeUnit=None)), "[PLUGIN::BACKTEST] Invalid security info: tradeUnit of BTC0329 must "
     "be a number, got null (a NaN, an infinity or an empty cell)."),
    # Booked as a credit: cash rose with every position opened.
    ({}, reference(SPOT, dict(PERP, marginRatio="-0.1")),
     "[PLUGIN::BACKTEST] Invalid security info: marginRatio of BTCPERP must not be negative, got -0.1."),
    # No account trades another contract type: the refusal names the symbol and the value.
    ({}, reference(dict(SPOT, contractType=7)), "[PLUGIN::BACKTEST] Invalid security info: contractType of BTCUSDT "
     "must be 0 (spot), 1 (futures), 2 (perp) or 3 (option), not 7."),
    ({}, reference(SPOT, dict(PERP, contractType=-1)), "[PLUGIN::BACKTEST] Invalid security info: contractType of "
     "BTCPERP must be 0 (spot), 1 (futures), 2 (perp) or 3 (option), not -1."),
    ({}, reference(dict(SPOT, deliveryCommissionMode=0)),
     "[PLUGIN::BACKTEST] Invalid security info: deliveryCommissionMode of BTCUSDT must be 1 or 2, got 0."),
])
def test_creation_refusals(over, ref, message):
    assert_refused_leaving_no_engine(lambda: CryptoRun(ref=ref, **over), message)


def seconds_timer():
    return m.Session().exec("d = dict(SECOND, ANY); d[09:30:30] = def (mutable ctx, msg, ind) {}; d")


def dates_timer():
    return m.Session().exec('d = dict(STRING, ANY); d["dateList"] = [2024.01.02]; '
                            'd["onTimeCallback"] = def (mutable ctx, msg, ind) {}; d')


@pytest.mark.parametrize("jit", [False, True], ids=["interpreted", "jit"])
@pytest.mark.parametrize("timer", [seconds_timer, dates_timer], ids=["times of day", "dates"])
def test_an_on_timer_callback_is_refused_since_no_step_would_call_it(timer, jit):
    callbacks = {"onSnapshot": m.FunctionDef("def (mutable ctx, msg, ind) {}"), "onTimer": timer()}
    assert_refused_leaving_no_engine(
        lambda: BT["createBacktester"](next(names), config(), callbacks, jit, reference()),
        "[PLUGIN::BACKTEST] Not support onTimer in cryptocurrency backtest yet.")


def test_a_null_on_timer_is_taken():
    callbacks = {"onSnapshot": m.FunctionDef("def (mutable ctx, msg, ind) {}"), "onTimer": None}
    BT["dropBacktestEngine"](BT["createBacktester"](next(names), config(), callbacks, False, reference()))


POSITIONAL_KEYS = ["beforeTrading", "finalize", "initialize", "onOrder", "onSnapshot", "onTrade"]


def create_positional(name, after):
    one = m.FunctionDef(lambda ctx: None)
    two = m.FunctionDef(lambda ctx, o: None)
    three = m.FunctionDef(lambda ctx, msg, ind: None)
    return BT["createBacktestEngine"](name, config(), reference(), one, one, None, three, two, two, after, one)


@pytest.mark.parametrize("after", [None, m.FunctionDef(lambda ctx: None), 5], ids=["null", "function", "no-function"])
def test_positional_creation_takes_any_after_trading_and_lists_no_such_callback(after):
    engine = create_positional(next(names), after)
    keys = m.Session().exec("BacktestPlugin::getEventCallbacks(e)", {"e": engine}).keys()
    assert sorted(py(k) for k in keys) == POSITIONAL_KEYS
    BT["appendQuotationMsg"](engine, snapshots(snapshot("2024-01-02 09:30:00"), snapshot("2024-01-03 09:30:00")))
    BT["appendEndMarker"](engine)
    BT["dropBacktestEngine"](engine)


def test_positional_creation_refuses_an_after_trading_of_another_arity():
    after = m.Session().exec("def afterTwo(ctx, x) { return 0 }; afterTwo")
    assert_refused_leaving_no_engine(lambda: create_positional(next(names), after),
                                     "[PLUGIN::BACKTEST] afterTrading expect 1 parameter(s), but afterTwo has 2")


def test_a_futures_row_with_a_fractional_trade_unit_is_taken():
    run = CryptoRun(ref=reference(dict(FUT, tradeUnit="0.1")))
    run.drop()


@pytest.mark.parametrize("bar_data", [False, True], ids=["snapshot", "bar"])
@pytest.mark.parametrize("contract", [4, -2])
def test_a_quotation_row_of_an_unknown_contract_type_is_refused_naming_it(bar_data, contract):
    run = CryptoRun(bar_data=bar_data, **({"dataType": m.Int(4)} if bar_data else {}))
    try:
        data = (bars(bar("2024-01-02 09:30:00"), bar("2024-01-02 09:31:00", symbol="BTCPERP", contract=contract))
                if bar_data else
                snapshots(snapshot("2024-01-02 09:30:00"),
                          snapshot("2024-01-02 09:30:01", symbol="BTCPERP", contract=contract)))
        with pytest.raises(Exception, match=re.escape("[PLUGIN::BACKTEST] Invalid quotation: contractType of BTCPERP "
                                                      "must be 0 (spot), 1 (futures), 2 (perp) or 3 (option).")):
            run.feed(data)
    finally:
        run.drop()


def test_matching_mode_3_is_refused_at_the_first_append():
    run = CryptoRun(matchingMode=m.Int(3))
    with pytest.raises(Exception, match=re.escape("[PLUGIN::BACKTEST] Crypto backtest does not support matching "
                                                  "mode 3.")):
        run.feed(snapshots(snapshot("2024-01-02 09:30:00")))
    run.drop()


@pytest.mark.parametrize("given, expected", [
    (5.75, D("5.75")),
    (0.1, D("0.1")),
    (123456789.12345678, D("123456789.12345678")),
    (m.convert_scalar(D("100.00"), "DECIMAL128(2)"), D("100")),
    (m.convert_scalar(D("7.5"), "DECIMAL128(8)"), D("7.5")),
])
def test_starting_cash_reads_exactly(given, expected):
    run = CryptoRun(cash={"spot": given, "futures": 1.0, "option": 1.0})
    assert run.cash("spot") == expected
    assert str(run.call("getAvailableCash", "spot").type) == "DECIMAL128(8)"
    run.drop()


# ---- spot

def test_a_resting_spot_buy_freezes_price_and_fee_and_a_cancel_gives_exactly_that_back():
    seen = {}

    def buy(e):
        seen["before"] = py(BT["getAvailableCash"](e, "spot"))
        seen["ids"] = submit(e, order("BTCUSDT", 100, 2))
        seen["frozen"] = py(BT["getAvailableCash"](e, "spot"))

    def cancel(e):
        BT["cancelOrder"](e, "BTCUSDT", seen["ids"], "", "spot")
        seen["after"] = py(BT["getAvailableCash"](e, "spot"))

    run = CryptoRun([buy, cancel])
    # The last price stays above the bid, so nothing trades before the cancel.
    run.feed(snapshots(snapshot("2024-01-02 09:30:00", last=101), snapshot("2024-01-02 09:30:01", last=101)))
    assert seen["ids"] == [1]
    assert seen["before"] - seen["frozen"] == D("200.2")
    assert seen["after"] == seen["before"]
    assert [o["status"] for o in run.orders] == [4, 2]
    assert run.trades == []
    run.drop()


def test_a_crossing_spot_buy_is_a_taker_fill():
    seen = {}

    def buy(e):
        seen["before"] = py(BT["getAvailableCash"](e, "spot"))
        submit(e, order("BTCUSDT", 100, 2))
        seen["after"] = py(BT["getAvailableCash"](e, "spot"))

    run = CryptoRun([buy])
    run.feed(snapshots(snapshot("2024-01-02 09:30:00", offers=((100, 5),))))
    assert len(run.trades) == 1
    t = run.trades[0]
    assert (t["tradeValue"], t["totalFee"], t["totalValue"], t["tradePrice"], t["tradeQty"]) == \
        (D("200"), D("0.2"), D("200"), D("100"), D("2"))
    assert seen["before"] - seen["after"] == D("200.2")
    assert run.orders[-1]["status"] == 1
    pos = run.call("getPosition", "BTCUSDT", "spot")
    assert py(pos["longPosition"]) == D("2")
    eq = run.equity("spot")
    assert eq["totalFee"] == D("0.2") and eq["marketValue"] == D("200")
    run.drop()


def test_the_callback_dictionaries_hold_the_documented_keys_and_decimal_cells():
    captured = {}

    def on_order(ctx, o):
        captured["order"] = [(py(k), str(v.type)) for k, v in o.items()]

    def on_trade(ctx, t):
        captured["trade"] = [(py(k), str(v.type)) for k, v in t.items()]

    run = CryptoRun([lambda e: submit(e, order("BTCUSDT", 100, "0.5"))],
                    callbacks={"onOrder": on_order, "onTrade": on_trade})
    run.feed(snapshots(snapshot("2024-01-02 09:30:00", offers=((100, 5),))))
    assert sorted(k for k, _ in captured["order"]) == sorted(ORDER_KEYS)
    assert sorted(k for k, _ in captured["trade"]) == sorted(TRADE_KEYS)
    decimals = {"qty", "price", "tradeQty", "tradeValue", "tradePrice", "totalFee", "totalVolume", "totalValue",
                "orderPrice"}
    for k, t in captured["order"] + captured["trade"]:
        if k in decimals:
            assert t == "DECIMAL128(8)", k
    run.drop()


def test_fees_accumulate_over_fills_of_one_order():
    # Two fills against two levels; the taker rate on both; totalFee and totalValue sum them.
    run = CryptoRun([lambda e: submit(e, order("BTCUSDT", 101, 3))])
    run.feed(snapshots(snapshot("2024-01-02 09:30:00", offers=((100, 1), (101, 5)))))
    assert [(t["tradePrice"], t["tradeQty"]) for t in run.trades] == [(D("100"), D("1")), (D("101"), D("2"))]
    last = run.trades[-1]
    assert last["totalValue"] == D("302") and last["totalFee"] == D("0.302") and last["totalVolume"] == D("3")
    run.drop()


# ---- futures and perpetuals

def test_a_long_future_holds_margin_at_the_last_price_and_is_re_marked():
    seen = []

    def buy(e):
        submit(e, order("BTC0329", 100, 2), account="futures")

    def look(e):
        seen.append(py(BT["getAvailableCash"](e, "futures")))

    run = CryptoRun([buy, look, look])
    run.feed(snapshots(snapshot("2024-01-02 09:30:00", "BTC0329", 1, offers=((100, 5),)),
                       snapshot("2024-01-02 09:30:01", "BTC0329", 1),
                       snapshot("2024-01-02 09:30:02", "BTC0329", 1, last=110)))
    eq = run.equity("futures")
    assert eq["margin"] == D("22") and eq["floatingPnl"] == D("20")
    assert seen[0] - seen[1] == D("2")
    assert seen[0] == D("10000") - D("20")
    run.drop()


def test_perpetual_funding_charges_the_paying_side_only():
    rates = funding([("BTCPERP", "2024-01-02 10:00:00", "0.0001", 200),
                     ("BTCPERP", "2024-01-02 11:00:00", "-0.0001", 200)])
    both = ((200, 10),)

    def open_both(e):
        submit(e, order("BTCPERP", 200, 5, 1), account="futures")
        submit(e, order("BTCPERP", 200, 3, 2), account="futures")

    run = CryptoRun([open_both], fundingRate=rates)
    run.feed(snapshots(snapshot("2024-01-02 09:30:00", "BTCPERP", 2, last=200, bids=both, offers=both)))
    cash0 = run.cash("futures")
    run.feed(snapshots(snapshot("2024-01-02 10:00:00", "BTCPERP", 2, last=200, bids=both, offers=both)))
    assert cash0 - run.cash("futures") == D("0.1")
    run.feed(snapshots(snapshot("2024-01-02 11:00:01", "BTCPERP", 2, last=200, bids=both, offers=both)))
    assert cash0 - run.cash("futures") == D("0.16")
    assert run.equity("futures")["totalFundingFee"] == D("0.16")
    run.drop()


# ---- orders and the end of the run

@pytest.mark.parametrize("tuple_, account, message", [
    (order("BTCUSDT", 100, 1)[:11], "spot", "[PLUGIN::BACKTEST] order tuple should have at least 12 fields."),
    (order("BTCUSDT", 100, 1, direction=2), "spot", "[PLUGIN::BACKTEST] spot does not support sell_open/buy_close"),
    (order("BTCUSDT", 100, 1, direction=4), "spot", "[PLUGIN::BACKTEST] spot does not support sell_open/buy_close"),
    (order("BTCUSDT", 0, 1, direction=3), "spot", "[PLUGIN::BACKTEST] order price should greater than zero."),
    (order("BTCPERP", 100, 1), "spot", "[PLUGIN::BACKTEST] unknown symbol BTCPERP in spot account"),
    (order("BTCUSDT", 100, 1), "perp", "[PLUGIN::BACKTEST] unknown accountType: perp"),
])
def test_order_refusals(tuple_, account, message):
    errors = []

    def step(e):
        try:
            submit(e, tuple_, account=account)
        except Exception as exc:
            errors.append(str(exc))
    run = CryptoRun([step])
    run.feed(snapshots(snapshot("2024-01-02 09:30:00")))
    assert len(errors) == 1 and message in errors[0]
    run.drop()


TUPLES_ONLY = "Cryptocurrency orders are tuples: Msg must be a tuple, not a table."


@pytest.mark.parametrize("message, account, refusal, next_id", [
    # A message is read before its account type is checked: a tuple takes its id, a short one none.
    (order("BTCUSDT", 100, 1)[:11], "perp", "order tuple should have at least 12 fields.", 1),
    (order("BTCUSDT", 100, 1), "perp", "unknown accountType: perp", 2),
    (order("BTCPERP", 100, 1), "spot", "unknown symbol BTCPERP in spot account", 2),
    # A table is refused before the account type is read, and takes no id.
    ("table", "perp", TUPLES_ONLY, 1),
    ("table", "spot", TUPLES_ONLY, 1),
])
def test_a_refused_order_keeps_the_id_it_took(message, account, refusal, next_id):
    seen = {}
    if message == "table":
        message = snapshots(snapshot("2024-01-02 09:30:00"))

    def step(e):
        try:
            seen["ids"] = submit(e, message, account=account)
        except Exception as exc:
            seen["error"] = str(exc)
        seen["next"] = submit(e, order("BTCUSDT", 90, 1))
    run = CryptoRun([step])
    run.feed(snapshots(snapshot("2024-01-02 09:30:00")))
    run.drop()
    if refusal is None:
        assert seen["ids"] == [] and "error" not in seen
    else:
        assert seen["error"].endswith("[PLUGIN::BACKTEST] " + refusal)
    assert seen["next"] == [next_id]


T0 = "2024-01-02 09:30:00"

ORDER_TYPES = {"symbol": "STRING", "symbolSource": "STRING", "timestamp": "TIMESTAMP", "orderType": "INT",
               "price": DEC, "lowerLimit": DEC, "upperLimit": DEC, "orderQty": DEC, "direction": "INT",
               "slippage": DEC, "validity": "INT", "expireTime": "TIMESTAMP"}


@pytest.mark.parametrize("account, symbol, contract", [("spot", "BTCUSDT", 0), ("futures", "BTCPERP", 2)])
def test_an_order_table_is_refused_and_changes_nothing(account, symbol, contract):
    """The one-row table of a buy the tuple fills at once: refused, no id, no event, every figure as without it."""
    fields = dict(zip(ORDER_TYPES, order(symbol, 101, 1)))
    table = frame_of(ORDER_TYPES, [dict(fields, timestamp=T0, expireTime=T0, orderType=5, direction=1,
                                        validity=0)])

    def make(send_table):
        seen = {}

        def step(e):
            if send_table:
                with pytest.raises(Exception) as refused:
                    submit(e, table, account=account)
                seen["error"] = str(refused.value)
            seen["next"] = submit(e, order(symbol, 99, 1), account=account)
        run = CryptoRun([step], ref=reference(SPOT, PERP))
        run.feed(snapshots(snapshot(T0, symbol, contract, offers=((101, 5),))))
        state = (run.cash(account), run.equity(account), run.orders, run.trades,
                 run.call("getTradeDetails", account).to_pandas().drop(columns=["tradeTime"]).to_dict("records"))
        run.drop()
        return seen, state

    seen, state = make(True)
    assert seen["error"].endswith("[PLUGIN::BACKTEST] " + TUPLES_ONLY)
    assert seen["next"] == [1]
    assert state == make(False)[1]


@pytest.mark.parametrize("tuple_, order_type", [
    (order("BTCUSDT", 100, 2), m.Int(0)),
    (("BTCUSDT", "X", np.datetime64(pd.Timestamp(T0).value // 10**6, "ms"), m.Int(5), D("100.50"), D(0), D(0),
      D("2.000"), m.Int(1), D(0), m.Int(0), np.datetime64(pd.Timestamp(T0).value // 10**6, "ms")), m.Int(0)),
    (("BTCUSDT", "X", pd.Timestamp(T0), 5, 100.0, 0, 0, 2.0, 1, 0, 0, pd.Timestamp(T0).to_pydatetime()), m.Int(0)),
    (("BTCUSDT", "X", pd.Timestamp(T0), m.Int(5), D("NaN"), D(0), D(0), D(2), m.Int(1), D(0), m.Int(0),
      pd.Timestamp(T0)), m.Int(0)),
    (order("BTCUSDT", 100, 2) + ("ignored",), m.Int(0)),
    (order("BTCUSDT", 100, 2)[:4] + ("100",) + order("BTCUSDT", 100, 2)[5:], m.Int(0)),
    (order("BTCUSDT", 100, 2), 0),
], ids=["decimals", "numpy-times-and-scales", "plain-numbers", "nan-price", "thirteen-fields", "text-price",
        "python-int-order-type"])
def test_a_tuple_and_the_same_fields_as_a_list_give_the_same_events(tuple_, order_type):
    # A tuple is read field by field; a list goes through the general conversion.
    outcomes = []
    for message in (tuple_, list(tuple_)):
        seen = {}

        def step(e, message=message):
            try:
                ids = BT["submitOrder"](e, message, "L", order_type, "spot")
                seen["ids"] = [int(py(ids[i])) for i in range(len(ids))]
            except Exception as exc:  # noqa: BLE001 - the text is compared across both roads
                seen["error"] = str(exc)

        run = CryptoRun([step])
        run.feed(snapshots(snapshot(T0, offers=((100, 5), (101, 5)))))
        outcomes.append((seen, run.orders, run.trades, run.cash()))
        run.drop()
    assert outcomes[0] == outcomes[1]


def test_an_order_the_cash_cannot_cover_is_rejected_with_one_event():
    run = CryptoRun([lambda e: submit(e, order("BTCUSDT", 100, 1000))])
    run.feed(snapshots(snapshot("2024-01-02 09:30:00")))
    assert [o["status"] for o in run.orders] == [-1]
    assert run.cash() == D("10000")
    details = run.call("getTradeDetails", "spot").to_pandas()
    assert list(details["orderStatus"]) == [-1]
    run.drop()


def test_an_end_row_first_runs_finalize_only():
    run = CryptoRun()
    run.feed(snapshots(snapshot("2024-01-02 09:30:00", symbol="END")))
    assert run.calls == ["initialize", "finalize"]
    summary = run.call("getReturnSummary").to_pandas()
    assert list(summary["accountType"]) == ["spot", "futures", "option"]
    assert summary.shape == (3, 15)
    run.drop()


def test_a_resting_order_at_the_end_is_closed_without_callbacks_and_its_cash_returns():
    run = CryptoRun([lambda e: submit(e, order("BTCUSDT", 100, 2))])
    run.feed(snapshots(snapshot("2024-01-02 09:30:00")))
    assert run.cash() == D("10000") - D("200.2")
    assert [o["status"] for o in run.orders] == [4]
    run.end()
    assert [o["status"] for o in run.orders] == [4]
    assert run.cash() == D("10000")
    details = run.call("getTradeDetails", "spot").to_pandas()
    assert list(details["orderStatus"]) == [4, -3] and details["tradeQty"].iloc[-1] == D("2")
    run.drop()


def test_day_ends_write_equity_rows_and_the_summary_reads_them():
    run = CryptoRun([lambda e: submit(e, order("BTCUSDT", 100, 2))])
    run.feed(snapshots(snapshot("2024-01-02 09:30:00", offers=((100, 5),)),
                       snapshot("2024-01-03 09:30:00", last=110),
                       snapshot("2024-01-04 09:30:00", last=121)))
    run.end()
    daily = run.call("getDailyTotalPortfolios", "spot").to_pandas()
    assert list(daily["totalEquity"]) == [D("9999.8"), D("10019.8"), D("10041.8")]
    assert list(daily["pnl"]) == [D("-0.2"), D("20"), D("22")]
    positions = run.call("getDailyPosition", "spot").to_pandas()
    assert list(positions["longPosition"]) == [D("2")] * 3
    summary = run.call("getReturnSummary", "spot").to_pandas()
    assert summary["totalReturn"][0] == pytest.approx(float(D("10041.8") / D("10000") - 1))
    run.drop()


QUOTATION_ORDER_CASES = [
    # (id, rows after a first day of 2024-01-02: (time, trading day), refusal or None)
    ("earlier day", [("2024-01-03 09:30:00", None), ("2024-01-02 09:31:00", None)],
     "The dates of quotation must be increasive."),
    ("zero time", [("2024-01-03 09:30:00", None), ("1970-01-01 00:00:00", "2024-01-03")],
     "Quotation timestamp can'te be zero."),
    ("zero time outside the dates", [("2024-01-03 09:30:00", None), ("1970-01-01 00:00:00", "2023-01-03")],
     "Quotation timestamp can'te be zero."),
    # Rows outside the dates are skipped before the day is compared; a day needs a new time to be noticed.
    ("earlier day outside the dates", [("2024-01-03 09:30:00", None), ("2024-01-03 09:31:00", "2023-12-29")], None),
    ("earlier day at the same time", [("2024-01-03 09:30:00", None), ("2024-01-03 09:30:00", "2024-01-02")], None),
]


@pytest.mark.parametrize("bar_data", [False, True], ids=["snapshots", "bars"])
@pytest.mark.parametrize("rows, message", [c[1:] for c in QUOTATION_ORDER_CASES],
                         ids=[c[0] for c in QUOTATION_ORDER_CASES])
def test_an_earlier_trading_day_and_a_zero_time_are_refused_and_leave_the_books_as_they_were(rows, message, bar_data):
    run = CryptoRun(bar_data=bar_data, **(dict(dataType=m.Int(3)) if bar_data else {}))
    make, table = (bar, bars) if bar_data else (snapshot, snapshots)
    run.feed(table(make("2024-01-02 09:30:00")))
    first = [make(t, day=d) for t, d in rows[:-1]]
    run.feed(table(*first))
    seen = (list(run.calls), len(run.deliveries))
    last = table(make(rows[-1][0], day=rows[-1][1]))
    if message is None:
        run.feed(last)
    else:
        with pytest.raises(Exception, match=re.escape("[PLUGIN::BACKTEST] " + message)):
            run.feed(last)
        # Nothing of the refused row reached the strategy or the books: no day end, no new day, no delivery.
        assert (run.calls, len(run.deliveries)) == seen
        daily = run.call("getDailyTotalPortfolios", "spot").to_pandas()
        assert len(daily) == 1
        with pytest.raises(Exception, match=re.escape("The engine was terminated due to receiving an error.")):
            run.feed(table(make("2024-01-04 09:30:00")))
        run.drop()
        return
    run.end()
    assert run.calls == ["initialize", "beforeTrading", "beforeTrading", "finalize"]
    daily = run.call("getDailyTotalPortfolios", "spot").to_pandas()
    assert len(daily) == 2
    run.drop()


def test_kept_snapshot_rows_reach_the_strategy_at_the_end_marker():
    run = CryptoRun(msgAsPiecesOnSnapshot=True)
    run.feed(snapshots(snapshot("2024-01-02 09:30:00"), snapshot("2024-01-02 09:30:00", "BTC0329", 1)))
    assert run.deliveries == []
    run.end()
    assert run.deliveries == [["BTC0329", "BTCUSDT"]]
    run.drop()


def test_queue_position_columns_do_not_keep_fills_from_the_books():
    run = CryptoRun([lambda e: submit(e, order("BTCUSDT", 100, 2))], outputQueuePosition=m.Int(1))
    run.feed(snapshots(snapshot("2024-01-02 09:30:00", offers=((100, 5),))))
    assert [t["tradeQty"] for t in run.trades] == [D("2")]
    assert py(run.call("getPosition", "BTCUSDT", "spot")["longPosition"]) == D("2")
    run.drop()


def test_minute_bars_fill_resting_orders_and_reach_on_bar():
    run = CryptoRun([lambda e: submit(e, order("BTCUSDT", 99, 1)), None], bar_data=True, dataType=m.Int(3))
    run.feed(bars(bar("2024-01-02 09:30:00"), bar("2024-01-02 09:31:00", close=98, low=97, high=100)))
    run.end()
    assert [t["tradePrice"] for t in run.trades] == [D("99")]
    assert len(run.deliveries) == 2
    run.drop()


# ---- real-time outputs and indicator subscriptions

def realtime_tables(run):
    """Empty tables of the real-time layouts: the engine's own results before any event."""
    return {"tradeDetails": run.call("getTradeDetails", "spot"),
            "totalPortfolios": run.call("getDailyTotalPortfolios", "spot"),
            "dailyTotalPortfolios": run.call("getDailyTotalPortfolios", "spot")}


def test_real_time_tables_get_one_row_per_event_and_per_day_end():
    run = CryptoRun([lambda e: submit(e, order("BTCUSDT", 100, 2))])
    tables = realtime_tables(run)
    run.call("setRealTimeOutputTable", {"spot": tables})
    run.feed(snapshots(snapshot("2024-01-02 09:30:00", offers=((100, 5),)),
                       snapshot("2024-01-03 09:30:00", last=110)))
    details = tables["tradeDetails"].to_pandas()
    assert list(details["orderStatus"]) == [4, 1] and set(details["accountType"]) == {"spot"}
    portfolios = tables["totalPortfolios"].to_pandas()
    # The equity's cash counts what the resting order holds back; the fill spends it.
    assert list(portfolios["cash"]) == [D("10000"), D("9799.8")]
    daily = tables["dailyTotalPortfolios"].to_pandas()
    assert list(daily["totalEquity"]) == [D("9999.8")]
    run.drop()


def test_a_later_output_dictionary_replaces_every_real_time_table_of_the_account():
    run = CryptoRun([lambda e: submit(e, order("BTCUSDT", 100, 2))])
    tables = realtime_tables(run)
    run.call("setRealTimeOutputTable", {"spot": {"tradeDetails": tables["tradeDetails"]}})
    run.call("setRealTimeOutputTable", {"spot": {"dailyTotalPortfolios": tables["dailyTotalPortfolios"]}})
    run.feed(snapshots(snapshot("2024-01-02 09:30:00", offers=((100, 5),)),
                       snapshot("2024-01-03 09:30:00", last=110)))
    assert len(run.call("getTradeDetails", "spot").to_pandas()) == 2
    assert len(tables["tradeDetails"].to_pandas()) == 0
    assert len(tables["dailyTotalPortfolios"].to_pandas()) == 1
    run.drop()


def test_real_time_tables_of_another_layout_are_refused_with_the_account_name():
    run = CryptoRun()
    tables = realtime_tables(run)
    tables["tradeDetails"] = tables["totalPortfolios"]
    with pytest.raises(Exception, match=re.escape("[PLUGIN::BACKTEST] wrong table structure for spot.tradeDetails")):
        run.call("setRealTimeOutputTable", {"spot": tables})
    run.drop()


@pytest.mark.parametrize("refused", [
    {"futures": "tradeDetails"},
    {"option": "dailyTotalPortfolios"},
], ids=["futures-trade-details", "option-daily-portfolios"])
def test_a_refused_output_dictionary_leaves_every_account_its_tables(refused):
    """A later account's table of another layout refuses the call before the spot account takes its new table."""
    run = CryptoRun([lambda e: submit(e, order("BTCUSDT", 100, 2))])
    bound, offered = realtime_tables(run)["tradeDetails"], realtime_tables(run)["tradeDetails"]
    run.call("setRealTimeOutputTable", {"spot": {"tradeDetails": bound}})
    (account, key), = refused.items()
    wrong = realtime_tables(run)["totalPortfolios" if key == "tradeDetails" else "tradeDetails"]
    with pytest.raises(Exception, match=re.escape(f"[PLUGIN::BACKTEST] wrong table structure for {account}.{key}")):
        run.call("setRealTimeOutputTable", {"spot": {"tradeDetails": offered}, account: {key: wrong}})
    run.feed(snapshots(snapshot("2024-01-02 09:30:00", offers=((100, 5),)),
                       snapshot("2024-01-03 09:30:00", last=110)))
    assert len(bound.to_pandas()) == 2
    assert len(offered.to_pandas()) == 0
    run.drop()


def own_tables(run):
    """Fresh tables of the real-time layouts, of the caller's own (not the engine's results)."""
    fresh = lambda t: m.Session().exec("select * from t where 1 == 0", {"t": t})
    return {"tradeDetails": fresh(run.call("getTradeDetails", "spot")),
            "dailyPosition": fresh(run.call("getDailyPosition", "spot")),
            "dailyTotalPortfolios": fresh(run.call("getDailyTotalPortfolios", "spot"))}


def rows_of(table):
    return sorted(tuple(str(v) for v in r) for r in table.to_pandas().itertuples(index=False))


def three_days(symbol, contract):
    book = ((100, 10),)
    return snapshots(snapshot("2024-01-02 09:30:00", symbol, contract, offers=book, bids=book),
                     snapshot("2024-01-03 09:30:00", symbol, contract, last=104),
                     snapshot("2024-01-04 09:30:00", symbol, contract, last=108))


@pytest.mark.parametrize("sharing", ["two-engines", "spot-and-futures", "a-callback's-row"])
def test_each_account_appends_its_own_daily_positions_once_whatever_the_table_holds(sharing):
    """A dailyPosition table shared by two engines, by two accounts of one engine, or with a row of a callback
    gets every account's day-end rows once; the trade and portfolio tables likewise."""
    extra = []

    def add_row(e):
        # The strategy writes a row of its own into the table, on the second day.
        table = shared["dailyPosition"]
        m.Session().exec("t.append!(select top 1 * from t)", {"t": table})
        extra.append(rows_of(table)[0])

    def buy(account, symbol):
        return lambda e: submit(e, order(symbol, 100, 2), account=account)

    if sharing == "spot-and-futures":
        first = CryptoRun([lambda e: (buy("spot", "BTCUSDT")(e), buy("futures", "BTCPERP")(e))])
        shared = own_tables(first)
        first.call("setRealTimeOutputTable", {"spot": shared, "futures": shared})
        both = snapshots(*[snapshot(t, s, c, offers=((100, 10),), last=p)
                           for t, p in (("2024-01-02 09:30:00", 100), ("2024-01-03 09:30:00", 104),
                                        ("2024-01-04 09:30:00", 108))
                           for s, c in (("BTCUSDT", 0), ("BTCPERP", 2))])
        first.feed(both)
        first.end()
        runs, accounts = [first], ["spot", "futures"]
    else:
        first = CryptoRun([buy("spot", "BTCUSDT"), add_row if sharing == "a-callback's-row" else None])
        shared = own_tables(first)
        first.call("setRealTimeOutputTable", {"spot": shared})
        runs, accounts = [first], ["spot"]
        if sharing == "two-engines":
            second = CryptoRun([buy("spot", "BTCUSDT")])
            second.call("setRealTimeOutputTable", {"spot": shared})
            runs.append(second)
        for run in runs:
            run.feed(three_days("BTCUSDT", 0))
            run.end()
    for key, getter in (("dailyPosition", "getDailyPosition"), ("tradeDetails", "getTradeDetails"),
                        ("dailyTotalPortfolios", "getDailyTotalPortfolios")):
        own = [row for run in runs for account in accounts for row in rows_of(run.call(getter, account))]
        expected = sorted(own + (extra if key == "dailyPosition" else []))
        assert rows_of(shared[key]) == expected, key
    positions = shared["dailyPosition"].to_pandas()
    assert all(len(run.call("getDailyPosition", a).to_pandas()) >= 2 for run in runs for a in accounts)
    if extra:
        # The day rows in their days' order, the callback's row where it was written.
        assert [str(d)[:10] for d in positions["tradeDate"]] == ["2024-01-02"] * 2 + ["2024-01-03", "2024-01-04"]
    for run in runs:
        run.drop()


@pytest.mark.parametrize("account, key, message", [
    ("futures", "tradeDetails", "wrong table structure for futures.tradeDetails"),
    # Once the indicators are built, one caller serves every account's indicator tables.
    ("futures", "snapshot", "wrong table structure for snapshot"),
    ("option", "snapshot", "wrong table structure for snapshot"),
], ids=["futures-trade-details", "futures-indicators", "option-indicators"])
def test_a_refused_output_dictionary_after_the_first_quotation_binds_no_table(account, key, message):
    """The spot account's new result and indicator tables come before a later account's refused one."""
    metrics = {"last": m.Session().exec("<lastPrice>")}
    run = CryptoRun([None, lambda e: submit(e, order("BTCUSDT", 100, 2))], msgAsPiecesOnSnapshot=True,
                    callbacks={"initialize": lambda ctx: BT["subscribeIndicator"](ctx["engine"], "snapshot",
                                                                                   metrics, "spot")})
    run.feed(snapshots(snapshot("2024-01-02 09:29:00", offers=((105, 5),))))
    indicators = lambda: run.call("genIndicatorColumns", "snapshot", "spot")
    bound = {"tradeDetails": realtime_tables(run)["tradeDetails"], "snapshot": indicators()}
    offered = {"tradeDetails": realtime_tables(run)["tradeDetails"], "snapshot": indicators()}
    run.call("setRealTimeOutputTable", {"spot": bound})
    wrong = realtime_tables(run)["totalPortfolios"]
    with pytest.raises(Exception, match=re.escape("[PLUGIN::BACKTEST] " + message) + "$"):
        run.call("setRealTimeOutputTable", {"spot": offered, account: {key: wrong}})
    run.feed(snapshots(snapshot("2024-01-02 09:30:00", offers=((100, 5),)),
                       snapshot("2024-01-03 09:30:00", last=110)))
    run.drop()
    assert {k: len(t.to_pandas()) for k, t in bound.items()} == {"tradeDetails": 2, "snapshot": 2}
    assert {k: len(t.to_pandas()) for k, t in offered.items()} == {"tradeDetails": 0, "snapshot": 0}


@pytest.mark.parametrize("kind, contract, message", [
    ("snapshot_kline", "spot", "[PLUGIN::BACKTEST] Only support to subscribe snapshot and kline(ohlc) in crypto "
                               "engine."),
    ("snapshot", "swap", "[PLUGIN::BACKTEST] unknown contractType: swap"),
])
def test_indicator_subscription_refusals(kind, contract, message):
    run = CryptoRun()
    with pytest.raises(Exception, match=re.escape(message)):
        run.call("subscribeIndicator", kind, {"x": 1}, contract)
    run.drop()


def test_indicator_subscriptions_close_at_the_first_quotation():
    run = CryptoRun()
    run.feed(snapshots(snapshot("2024-01-02 09:30:00")))
    with pytest.raises(Exception, match=re.escape("[PLUGIN::BACKTEST] Invoke subscribeIndicator should in "
                                                  "initialize function.")):
        run.call("subscribeIndicator", "snapshot", {"x": 1}, "spot")
    run.drop()


INDICATOR_CASES = {
    # kind: (price column, run options, table of two steps of spot and perpetual rows, time column)
    "snapshot": ("lastPrice", dict(msgAsPiecesOnSnapshot=True), lambda: snapshots(
        snapshot("2024-01-02 09:30:00", last=100), snapshot("2024-01-02 09:30:00", PERP["symbol"], 2, last=50),
        snapshot("2024-01-02 09:31:00", last=103), snapshot("2024-01-02 09:31:00", PERP["symbol"], 2, last=51)),
        "timestamp"),
    "kline": ("close", dict(bar_data=True, dataType=m.Int(3)), lambda: bars(
        bar("2024-01-02 09:30:00", close=100), bar("2024-01-02 09:30:00", PERP["symbol"], 2, close=50),
        bar("2024-01-02 09:31:00", close=103), bar("2024-01-02 09:31:00", PERP["symbol"], 2, close=51)),
        "tradeTime"),
}


@pytest.mark.parametrize("kind", list(INDICATOR_CASES))
def test_subscribed_indicators_reach_the_strategy_with_each_step(kind):
    column, options, table, time_column = INDICATOR_CASES[kind]
    session = m.Session()
    metrics = {"last": session.exec(f"<{column}>"), "ma2": session.exec(f"<mavg({column}, 2)>")}
    seen = []

    def on_quote(ctx, msg, ind):
        seen.append({py(k): as_python(v) for k, v in ind.items()})

    callback = "onBar" if kind == "kline" else "onSnapshot"
    run = CryptoRun(callbacks={"initialize": lambda ctx: BT["subscribeIndicator"](ctx["engine"], kind, metrics,
                                                                                  "spot"),
                               callback: on_quote}, **options)
    columns = run.call("genIndicatorColumns", kind, "spot")
    assert sorted(columns.to_pandas().columns) == sorted(["symbol", "last", "ma2", time_column])
    real_time = run.call("genIndicatorColumns", kind, "spot")
    run.call("setRealTimeOutputTable", {"spot": {kind: real_time}})
    run.feed(table())
    run.end()
    t0, t1 = dt.datetime(2024, 1, 2, 9, 30), dt.datetime(2024, 1, 2, 9, 31)
    # One stream engine serves every account's rows, keyed by symbol.
    assert seen == [
        {"BTCUSDT": {"symbol": "BTCUSDT", "last": 100.0, "ma2": None, time_column: t0},
         "BTCPERP": {"symbol": "BTCPERP", "last": 50.0, "ma2": None, time_column: t0}},
        {"BTCUSDT": {"symbol": "BTCUSDT", "last": 103.0, "ma2": 101.5, time_column: t1},
         "BTCPERP": {"symbol": "BTCPERP", "last": 51.0, "ma2": 50.5, time_column: t1}}]
    rows = real_time.to_pandas()
    assert list(rows["symbol"]) == ["BTCUSDT", "BTCPERP"] * 2
    assert list(rows["last"]) == [100.0, 50.0, 103.0, 51.0]
    run.drop()


@pytest.mark.parametrize("second, message", [
    (("snapshot", "perp"), "[PLUGIN::BACKTEST] Can't subscribe multiple times indicator on the same mode."),
    (("kline", "spot"), None),
])
def test_a_kind_is_subscribed_once_across_the_accounts(second, message):
    metrics = {"last": m.Session().exec("<lastPrice>")}

    def initialize(ctx):
        BT["subscribeIndicator"](ctx["engine"], "snapshot", metrics, "spot")
        BT["subscribeIndicator"](ctx["engine"], second[0], {"x": metrics["last"]}, second[1])

    run = CryptoRun(callbacks={"initialize": initialize})
    data = snapshots(snapshot("2024-01-02 09:30:00"))
    if message:
        with pytest.raises(Exception, match=re.escape(message)):
            run.feed(data)
    else:
        run.feed(data)
        assert run.deliveries == [["BTCUSDT"]]
    run.drop()


def test_a_real_time_indicator_table_of_another_layout_is_refused_with_account_and_kind():
    metrics = {"last": m.Session().exec("<lastPrice>")}
    run = CryptoRun(callbacks={"initialize": lambda ctx: BT["subscribeIndicator"](ctx["engine"], "snapshot",
                                                                                   metrics, "perp")})
    wrong = run.call("getTradeDetails", "futures")
    with pytest.raises(Exception, match=re.escape("[PLUGIN::BACKTEST] wrong table structure for futuressnapshot")):
        run.call("setRealTimeOutputTable", {"futures": {"snapshot": wrong}})
    run.drop()


@pytest.mark.parametrize("over, with_trades", [
    (dict(dataType=m.Int(2)), True),
    (dict(matchingMode=m.Int(4)), False),
])
def test_snapshots_with_trade_arrays_and_mode_4_fill_a_crossing_buy(over, with_trades):
    from crypto_backtest_helpers import DEC, SNAPSHOT_TYPES, frame_of
    row = snapshot("2024-01-02 09:30:00", offers=((100, 5),))
    types = dict(SNAPSHOT_TYPES)
    if with_trades:
        types.update(tradePrice=DEC + "[]", tradeQty=DEC + "[]")
        row.update(tradePrice=[D(100)], tradeQty=[D(1)])
    run = CryptoRun([lambda e: submit(e, order("BTCUSDT", 100, 2))], **over)
    run.feed(frame_of(types, [row]))
    assert [(t["tradePrice"], t["tradeQty"], t["totalFee"]) for t in run.trades] == [(D("100"), D("2"), D("0.2"))]
    run.drop()


COLUMN_KINDS = {
    "symbols-and-scale-8": {},
    "text-symbols": {"symbol": "STRING"},
    "scale-2-levels": {k: "DECIMAL128(2)[]" for k in ("bidPrice", "bidQty", "offerPrice", "offerQty")},
    "scale-4-scalars": {k: "DECIMAL128(4)" for k in ("lastPrice", "totalBidQty", "totalOfferQty")},
}


def run_with_columns(kinds, with_trades):
    """Two symbols over four steps: a taker buy, resting orders filled as makers, a funding charge."""
    from crypto_backtest_helpers import DEC, SNAPSHOT_TYPES, frame_of
    types = dict(SNAPSHOT_TYPES)
    if with_trades:
        types.update(tradePrice=DEC + "[]", tradeQty=DEC + "[]")
    types.update(kinds)
    steps = [
        lambda e: (submit(e, order("BTCUSDT", 101, 2)), submit(e, order("BTCPERP", 199, 3), account="futures"),
                   submit(e, order("BTCPERP", 201, 1, direction=2), account="futures")),
        lambda e: submit(e, order("BTCUSDT", 99, 1)),
    ]
    run = CryptoRun(steps, msgAsPiecesOnSnapshot=True, fundingRate=funding([("BTCPERP", "2024-01-02 09:30:02", "0.001")]),
                    **(dict(dataType=m.Int(2)) if with_trades else {}))
    rows = []
    for k, (spot_last, perp_last) in enumerate([(100, 200), (100.5, 199), (98, 198.5), (99.25, 202)]):
        time = f"2024-01-02 09:30:0{k}"
        for symbol, contract, last in (("BTCUSDT", 0, spot_last), ("BTCPERP", 2, perp_last)):
            row = snapshot(time, symbol, contract, last=last, bids=((last - 0.5, 4), (last - 1, 6)),
                           offers=((last + 0.5, 4), (last + 1, 6)))
            if with_trades:
                row.update(tradePrice=[dec(last)], tradeQty=[D(2)])
            rows.append(row)
    run.feed(frame_of(types, rows))
    run.end()
    out = (run.orders, run.trades, run.deliveries, run.equity("spot"), run.equity("futures"))
    run.drop()
    return out


@pytest.mark.parametrize("with_trades", [False, True])
@pytest.mark.parametrize("kind", list(COLUMN_KINDS)[1:])
def test_the_same_snapshots_in_other_column_kinds_run_alike(kind, with_trades):
    expected = run_with_columns({}, with_trades)
    assert len(expected[1]) >= 2 and expected[4]["totalFundingFee"] != 0
    assert run_with_columns(COLUMN_KINDS[kind], with_trades) == expected


LEVELS = ("bidPrice", "bidQty", "offerPrice", "offerQty")


def plain_frame(rows):
    """The snapshot rows as a user writes them in pandas: floats, text symbols, levels as DOUBLE[]."""
    def number(v):
        return np.nan if v is None else float(v)
    frame = pd.DataFrame({
        "contractType": pd.Series([r["contractType"] for r in rows], dtype="int32"),
        "symbol": [r["symbol"] for r in rows],
        "symbolSource": [r["symbolSource"] for r in rows],
        "timestamp": pd.to_datetime([r["timestamp"] for r in rows]).astype("datetime64[ms]"),
        "tradingDay": pd.to_datetime([r["tradingDay"] for r in rows]),
        **{k: [number(r[k]) for r in rows] for k in ("lastPrice", "upLimitPrice", "downLimitPrice", "totalBidQty",
                                                      "totalOfferQty", "highPrice", "lowPrice")},
        **{k: [[float(v) for v in r[k]] for r in rows] for k in LEVELS},
    })
    return m.Table.from_pandas(frame, types={k: "DOUBLE[]" for k in LEVELS})


@pytest.mark.parametrize("make", [plain_frame, lambda rows: snapshots(*rows)], ids=["double-levels", "decimal-levels"])
def test_levels_given_as_doubles_fill_as_the_same_decimals(make):
    # Prices with up to 8 decimals are exact at the decimal columns' scale: the book is the typed one.
    steps = [lambda e: (submit(e, order("BTCUSDT", "100.5", 3)),
                        submit(e, order("BTCPERP", "199.99999999", 2, direction=2), account="futures"))]
    rows = [snapshot(T0, offers=((D("100.12345678"), D("1.5")), (D("100.5"), 5)), bids=((D("99.5"), 2),)),
            snapshot(T0, "BTCPERP", 2, last=200, bids=((D("199.99999999"), 1), (D("199.5"), 5)),
                     offers=((D("200.25"), 5),)),
            snapshot("2024-01-02 09:30:01", "BTCPERP", 2, last=200, bids=((D("200.00000001"), 3),),
                     offers=((D("200.25"), 5),))]
    run = CryptoRun(steps, msgAsPiecesOnSnapshot=True)
    run.feed(make(rows))
    assert [(t["symbol"], t["tradePrice"], t["tradeQty"], t["totalFee"]) for t in run.trades] == [
        ("BTCUSDT", D("100.12345678"), D("1.5"), D("0.15018518")),
        ("BTCUSDT", D("100.5"), D("1.5"), D("0.30093518")),
        ("BTCPERP", D("199.99999999"), D("1"), D("0")),
        ("BTCPERP", D("200"), D("1"), D("0")),
    ]
    assert run.cash("spot") == D(10000) - D("150.18518517") - D("150.75") - D("0.30093518")
    run.drop()

def test_open_orders_come_from_the_account_matcher_filtered_by_label():
    seen = {}

    def place(e):
        submit(e, order("BTCUSDT", 99, 1), label="a")
        submit(e, order("BTCUSDT", 98, 1), label="b")
        submit(e, order("BTC0329", 90, 1), account="futures", label="a")
        seen["spot"] = BT["backtestGetOpenOrders"](e, "", [], "", "spot").to_pandas()
        seen["a"] = BT["backtestGetOpenOrders"](e, "", [], "a", "spot").to_pandas()
        seen["futures"] = BT["backtestGetOpenOrders"](e, "", [], "", "futures").to_pandas()

    run = CryptoRun([place, None])
    run.feed(snapshots(snapshot("2024-01-02 09:30:00", last=101), snapshot("2024-01-02 09:30:00", "BTC0329", 1)))
    assert sorted(seen["spot"].iloc[:, 0]) == [1, 2]
    assert list(seen["a"].iloc[:, 0]) == [1]
    assert list(seen["futures"].iloc[:, 0]) == [3]
    run.drop()


# ---- JIT mode

JIT_ON_SNAPSHOT = """def (mutable ctx, msg, ind) {
    s = MESSAGE
    if (s.lastPrice == decimal128("100", 8))
        submitOrder(ctx.engine, ("BTCUSDT", "X", s.timestamp, 5, decimal128("100", 8), decimal128("0", 8),
                    decimal128("0", 8), decimal128("2", 8), 1, decimal128("0", 8), 0, s.timestamp), "", 0, "spot")
    p = getCryptocurrencyPosition(ctx.engine, "BTCUSDT", "spot")
    q = getCryptocurrencyTotalPortfolios(ctx.engine, "spot")
    ctx.log.append!(string(p.longPosition) + " " + string(p.longPositionAvgPrice) + " " + string(q.cash) + " " +
                    string(q.totalEquity) + " " + string(q.totalFee))
}"""
JIT_ON_ORDER = 'def (mutable ctx, o) { ctx.log.append!("order " + string(o.orderId) + " " + string(o.status) + " " + ' \
               'string(o.tradeQty)) }'
JIT_ON_TRADE = 'def (mutable ctx, t) { ctx.log.append!("trade " + string(t.tradePrice) + " " + string(t.totalFee) + ' \
               '" " + string(t.totalValue)) }'


def context_log(engine):
    text = str(BT["getContextDict"](engine))
    return re.search(r"log(?:: |->)\[(.*)\]", text).group(1).replace('"', "").split(",")[1:]


def test_jit_and_interpreted_runs_give_the_same_callbacks_and_getter_answers():
    data = snapshots(snapshot("2024-01-02 09:30:00", offers=((100, 5),)), snapshot("2024-01-02 09:31:00", last=110))
    logs = []
    for jit in (False, True):
        # A compiled onSnapshot takes one row at a time; the interpreted one a dictionary by symbol.
        script = JIT_ON_SNAPSHOT.replace("MESSAGE", "msg" if jit else 'msg["BTCUSDT"]')
        callbacks = {"onSnapshot": m.FunctionDef(script), "onOrder": m.FunctionDef(JIT_ON_ORDER),
                     "onTrade": m.FunctionDef(JIT_ON_TRADE)}
        engine = BT["createBacktester"](next(names), config(context={"log": [""]}), callbacks, jit, reference())
        BT["appendQuotationMsg"](engine, data)
        BT["appendEndMarker"](engine)
        logs.append(context_log(engine))
        BT["dropBacktestEngine"](engine)
    assert logs[0] == logs[1]
    # A taker fill of 2 at 100 (fee 0.2), then the position marked at 110.
    assert logs[1] == ["order 1 4 0.00000000", "order 1 1 2.00000000", "trade 100.00000000 0.20000000 200.00000000",
                       "2.00000000 100.00000000 9799.80000000 9999.80000000 0.20000000",
                       "2.00000000 100.00000000 9799.80000000 10019.80000000 0.20000000"]


def test_a_compiled_strategy_takes_its_subscribed_indicator_row_with_each_snapshot():
    init = 'def (mutable ctx) { d = dict(STRING, ANY); d["last"] = <lastPrice>; d["ma2"] = <mavg(lastPrice, 2)>; ' \
           'subscribeIndicator(ctx.engine, "snapshot", d, "spot") }'
    on_snapshot = 'def (mutable ctx, msg, ind) { ctx.log.append!(string(msg.lastPrice) + " " + string(ind.last) + ' \
                  '" " + string(ind.ma2)) }'
    engine = BT["createBacktester"](next(names), config(context={"log": [""]}),
                                    {"initialize": m.FunctionDef(init), "onSnapshot": m.FunctionDef(on_snapshot)},
                                    True, reference())
    BT["appendQuotationMsg"](engine, snapshots(snapshot("2024-01-02 09:30:00", last=100),
                                               snapshot("2024-01-02 09:31:00", last=103)))
    BT["appendEndMarker"](engine)
    assert context_log(engine) == ["100.00000000 100 ", "103.00000000 103 101.5"]
    BT["dropBacktestEngine"](engine)


@pytest.mark.parametrize("getter, accounts", [
    ("getTradeDetails", ["spot", "spot", "futures", "futures"]),
    ("getDailyPosition", ["spot", "spot"]),
    ("getDailyTotalPortfolios", ["spot", "spot", "futures", "futures", "option", "option"]),
    ("getReturnSummary", ["spot", "futures", "option"]),
])
def test_without_an_account_type_a_result_holds_every_account_in_order(getter, accounts):
    # A filled spot buy and two futures orders that rest until the end, over two days.
    run = CryptoRun([lambda e: (submit(e, order("BTCUSDT", 101, 1)), submit(e, order("BTC0329", 90, 2), "futures"),
                                submit(e, order("BTCPERP", 99, 3, direction=2), "futures"))])
    run.feed(snapshots(snapshot("2024-01-02 09:30:00"), snapshot("2024-01-02 09:30:00", "BTC0329", 1),
                       snapshot("2024-01-02 09:30:00", "BTCPERP", 2), snapshot("2024-01-03 09:30:00", last=105)))
    run.end()
    every = run.call(getter, "").to_pandas()
    parts = [run.call(getter, a).to_pandas() for a in ("spot", "futures", "option")]
    run.drop()
    assert list(every["accountType"]) == accounts
    pd.testing.assert_frame_equal(every, pd.concat(parts, ignore_index=True))


def test_a_position_dictionary_is_one_object_every_account_refills():
    seen = {}

    def step(e):
        seen["spot"] = BT["getPosition"](e, "BTCUSDT", "spot")
        seen["spot figures"] = as_python(seen["spot"])
        seen["futures"] = BT["getPosition"](e, "BTCPERP", "futures")

    run = CryptoRun([step])
    run.feed(snapshots(snapshot("2024-01-02 09:30:00")))
    run.drop()
    assert seen["spot figures"]["accountType"] == "spot"
    # The dictionary given for spot now reads the futures answer.
    assert as_python(seen["spot"]) == as_python(seen["futures"])
    assert as_python(seen["spot"])["symbol"] == "BTCPERP"
