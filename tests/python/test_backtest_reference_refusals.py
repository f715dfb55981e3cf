"""Reference tables refused at creation with texts that name the table, the column, the symbol and the value:
a figure the engines cannot do without that is missing (null, or NaN or an infinity, which arrive as null),
a commission that is no number or a deliveryCommissionMode other than 1 or 2 (at creation, and on replacement
of a held contract's row, the run going on), a symbol listed twice where one row per symbol is kept, a bond's coupon frequency no coupon schedule has;
and values just past a range printed with the digits that put them past it."""
import math
from decimal import Decimal

import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m
from backtest_helpers import assert_refused_leaving_no_engine, engine_names
import crypto_backtest_helpers as crypto
import test_backtest_bond as bond
import test_backtest_futures as futures
import test_backtest_margin as margin
import test_backtest_multi as multi
import test_backtest_option as option

P = "[PLUGIN::BACKTEST] Invalid security info: "
MISSING = "must be a number, got null (a NaN, an infinity or an empty cell)."


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


def refused(create, message, kind=RuntimeError):
    """create() raises `kind` with exactly `message` and leaves no engine behind."""
    before = engine_names()
    with pytest.raises(kind) as refusal:
        create()
    assert str(refusal.value) == message
    assert engine_names() == before


def twice(table):
    """The table with its rows listed twice."""
    return m.Session().exec("unionAll(t, t)", {"t": table})


FUTURES_ROW = dict(symbol=futures.SYM, multiplier=10.0, marginRatio=0.1, tradeUnit=1.0, commission=2.5,
                   deliveryCommissionMode=1)
BAD = [math.nan, math.inf, -math.inf, None]
BAD_IDS = ["NaN", "inf", "-inf", "None"]


# ---- missing figures

@pytest.mark.parametrize("value", BAD, ids=BAD_IDS)
@pytest.mark.parametrize("field", ["multiplier", "marginRatio", "tradeUnit"])
def test_a_futures_contract_without_a_figure_is_refused_at_creation_naming_it(field, value):
    ref = futures.reference([FUTURES_ROW, dict(FUTURES_ROW, symbol=futures.OTHER, **{field: value})])
    refused(lambda: futures.Run(ref=ref), f"{P}{field} of {futures.OTHER} {MISSING}")


@pytest.mark.parametrize("value", [math.nan, math.inf], ids=["NaN", "inf"])
@pytest.mark.parametrize("field", ["multiplier", "tradeUnit", "marginRatio", "strikePrice"])
def test_an_option_without_a_figure_is_refused_at_creation_naming_it(field, value):
    refused(lambda: option.Run(ref=option.reference(**{field: value})), f"{P}{field} of {option.SYM} {MISSING}")


@pytest.mark.parametrize("field, row", [("marginRatio", 0), ("strikePrice", 1), ("multiplier", 1)])
def test_a_multi_asset_contract_without_a_figure_is_refused_naming_it(field, row):
    # The futures row's strike is no strike: only an option row needs one.
    values = [0.0, 3500.0] if field == "strikePrice" else [0.125, 0.1] if field == "marginRatio" else [300.0, 100.0]
    values[row] = math.nan
    refused(lambda: multi.Run(ref=multi.mixed_reference(**{field: values}), cash={"stock,futures,option": 1e6}),
            f"{P}{field} of {[multi.FUT, multi.CALL][row]} {MISSING}")


def test_a_futures_row_of_a_multi_asset_table_needs_no_strike():
    multi.Run(ref=multi.mixed_reference(strikePrice=[math.nan, 3500.0]), cash={"stock,futures,option": 1e6}).drop()


@pytest.mark.parametrize("decimal", [True, False], ids=["DECIMAL128", "DOUBLE"])
@pytest.mark.parametrize("field", ["contractSize", "marginRatio", "tradeUnit", "takerRate", "makerRate"])
def test_a_crypto_contract_without_a_figure_is_refused_naming_it(field, decimal):
    rows = [crypto.SPOT, dict(crypto.PERP, **{field: None})]
    if decimal:
        ref = crypto.reference(*rows)
    else:
        frame = crypto.reference(*rows).to_pandas()
        for c in ("contractSize", "marginRatio", "tradeUnit", "takerRate", "makerRate"):
            frame[c] = frame[c].astype(float)
        frame.loc[1, field] = math.nan
        ref = m.Table.from_pandas(frame, types={"symbol": "SYMBOL", "contractType": "INT",
                                                "deliveryCommissionMode": "INT"})
    refused(lambda: crypto.CryptoRun(ref=ref), f"[PLUGIN::BACKTEST] Invalid security info: {field} of BTCPERP {MISSING}")


@pytest.mark.parametrize("value", [math.nan, math.inf, None], ids=["NaN", "inf", "None"])
@pytest.mark.parametrize("field, eligible", [("tradingMargin", "eligibleForMarginTrading"),
                                             ("lendingMargin", "eligibleForLending"),
                                             ("conversionRatio", "marginable")])
def test_a_securities_credit_day_without_its_margin_is_refused_where_it_is_eligible(field, eligible, value):
    frame = margin.reference(symbols=(margin.SYM, "600001.XSHG")).to_pandas()
    frame[field] = frame[field].astype(object)
    frame.loc[3, field] = value
    types = {"tradeDate": "DATE", field: "DOUBLE"}
    refused(lambda: margin.Run(ref=m.Table.from_pandas(frame, types=types)), f"{P}{field} of 600001.XSHG {MISSING}")
    # A day it is not eligible for reads no margin of it.
    frame.loc[3, eligible] = False
    margin.Run(ref=m.Table.from_pandas(frame, types=types)).drop()


def test_a_replacement_without_a_figure_is_refused_and_leaves_the_reference_as_it_was():
    run = futures.Run()
    bad = futures.reference([FUTURES_ROW, dict(FUTURES_ROW, symbol=futures.OTHER, marginRatio=math.nan)])
    with pytest.raises(RuntimeError) as refusal:
        run.call("setSecurityReferenceData", bad)
    assert str(refusal.value) == f"{P}marginRatio of {futures.OTHER} {MISSING}"
    run.feed(futures.bars(futures.TRADE_DAY))
    run.end()
    run.drop()


# ---- one row per symbol

@pytest.mark.parametrize("road", ["futures", "option"])
def test_a_futures_or_option_table_listing_a_symbol_twice_is_refused(road):
    run, ref, symbol = {"futures": (futures.Run, futures.reference(), futures.SYM),
                        "option": (option.Run, option.reference(), option.SYM)}[road]
    refused(lambda: run(ref=twice(ref)), f"{P}{symbol} has two rows, rows 0 and 1: give one row per symbol.")


def test_a_futures_replacement_listing_a_symbol_twice_is_refused():
    run = futures.Run()
    with pytest.raises(RuntimeError) as refusal:
        run.call("setSecurityReferenceData", futures.reference([FUTURES_ROW, dict(FUTURES_ROW, symbol=futures.OTHER),
                                                                dict(FUTURES_ROW, multiplier=20.0)]))
    assert str(refusal.value) == f"{P}{futures.SYM} has two rows, rows 0 and 2: give one row per symbol."
    run.drop()


def test_a_multi_asset_table_listing_a_contract_as_futures_and_as_an_option_is_refused():
    symbols = pd.Series([multi.FUT, multi.FUT], dtype=object)
    refused(lambda: multi.Run(ref=multi.mixed_reference(symbol=symbols), cash={"stock,futures,option": 1e6}),
            f"{P}{multi.FUT} has two rows, rows 0 and 1: give one row per symbol.")


def test_a_crypto_account_listing_a_symbol_twice_is_refused_but_two_accounts_may_list_it():
    refused(lambda: crypto.CryptoRun(ref=crypto.reference(crypto.SPOT, crypto.PERP, dict(crypto.PERP, marginRatio="0.2"))),
            f"{P}BTCPERP has two rows, rows 1 and 2: give one row per symbol.")
    # A spot pair and a perpetual of one name are kept by two accounts.
    crypto.CryptoRun(ref=crypto.reference(crypto.SPOT, dict(crypto.PERP, symbol="BTCUSDT"))).drop()


def test_a_securities_credit_table_listing_a_symbol_twice_on_a_day_is_refused():
    ref = margin.reference(days=(margin.FRI, margin.MON, margin.FRI))
    refused(lambda: margin.Run(ref=ref),
            f"{P}{margin.SYM} on 2024.03.01 has two rows, rows 0 and 2: give one row per symbol and tradeDate.")


# ---- bonds

@pytest.mark.parametrize("frequency", [3, 6, 24])
def test_a_bond_coupon_frequency_no_schedule_has_is_refused_at_creation_naming_the_bond(frequency):
    ref = bond.reference([(bond.SYM, 3.0, 1, "2024-01-01", "2029-01-01"),
                          ("240002.IB", 3.0, frequency, "2024-01-01", "2029-01-01")])
    refused(lambda: bond.Run(ref=ref), f"{P}frequency of 240002.IB must be 1, 2, 4 or 12, got {frequency}.")


@pytest.mark.parametrize("frequency", [0, 1, 2, 4, 12])
def test_bond_coupon_frequencies_of_a_schedule_are_taken(frequency):
    bond.Run(ref=bond.reference([(bond.SYM, 3.0, frequency, "2024-01-01", "2029-01-01")])).drop()


# ---- values printed with their own digits

def test_a_mark_price_just_past_the_range_is_printed_with_its_digits():
    over = dict(fundingRate=crypto.funding([("BTCPERP", "2024-01-02 08:00:00", "0.0001", "10000000000.00000001")]))
    refused(lambda: crypto.CryptoRun(**over),
            "[PLUGIN::BACKTEST] Invalid config: fundingRate row 0 of symbol BTCPERP, column markPrice: price must lie "
            "in [0, 10000000000], but it is 10000000000.00000001.")


@pytest.mark.parametrize("price, shown", [("10000000000.00000001", "10000000000.00000001"),
                                          ("-0.00000001", "-1e-08")])
def test_a_crypto_market_price_just_past_the_range_ends_the_append_before_any_row_naming_its_digits(price, shown):
    seen = []
    run = crypto.CryptoRun(callbacks={"onSnapshot": lambda ctx, msg, ind: seen.append(1)})
    rows = [crypto.snapshot("2024-01-02 09:30:00"), crypto.snapshot("2024-01-02 09:30:03", last=price)]
    with pytest.raises(RuntimeError) as refusal:
        run.feed(crypto.snapshots(*rows))
    run.drop()
    assert str(refusal.value) == ("[PLUGIN::BACKTEST] row 1 of the market data (symbol BTCUSDT, time "
                                  "2024.01.02T09:30:03.000), column lastPrice: price must lie in [0, 10000000000], "
                                  f"but it is {shown}.")
    assert seen == []


def test_a_crypto_market_price_at_the_bound_is_taken():
    run = crypto.CryptoRun()
    run.feed(crypto.snapshots(crypto.snapshot("2024-01-02 09:30:00", last="10000000000")))
    run.drop()


# ---- fee figures

def with_null(table, column, symbol):
    """The table with `column` null in the row of `symbol`."""
    return m.Session().exec(f"t = select * from ref; update t set {column} = NULL where symbol == '{symbol}'; t",
                            {"ref": table})


MODE_NULL = f"deliveryCommissionMode of {{}} must be 1 or 2, got null (a NaN, an infinity or an empty cell)."


@pytest.mark.parametrize("field, value", [("commission", math.nan), ("commission", math.inf),
                                          ("deliveryCommissionMode", None), ("deliveryCommissionMode", 3)])
def test_an_option_fee_figure_no_contract_can_have_is_refused_at_creation_naming_it(field, value):
    ref = option.reference(**({} if value is None else {field: value}))
    if value is None:
        ref = with_null(ref, field, option.SYM)
    text = (f"{field} of {option.SYM} {MISSING}" if field == "commission" else
            MODE_NULL.format(option.SYM) if value is None else f"{field} of {option.SYM} must be 1 or 2, got 3.")
    refused(lambda: option.Run(ref=ref), P + text)


@pytest.mark.parametrize("row", [0, 1], ids=["futures", "option"])
@pytest.mark.parametrize("field", ["commission", "deliveryCommissionMode"])
def test_a_multi_asset_fee_figure_no_contract_can_have_is_refused_naming_it(field, row):
    symbol = [multi.FUT, multi.CALL][row]
    ref = with_null(multi.mixed_reference(), field, symbol)
    text = f"commission of {symbol} {MISSING}" if field == "commission" else MODE_NULL.format(symbol)
    refused(lambda: multi.Run(ref=ref, cash={"stock,futures,option": 1e6}), P + text)


def test_a_futures_contract_without_a_commission_mode_is_refused_at_creation_naming_it():
    ref = with_null(futures.reference([FUTURES_ROW, dict(FUTURES_ROW, symbol=futures.OTHER)]), "deliveryCommissionMode",
                    futures.OTHER)
    refused(lambda: futures.Run(ref=ref), P + MODE_NULL.format(futures.OTHER))


@pytest.mark.parametrize("field, value, text", [
    ("commission", math.nan, f"commission of {futures.SYM} {MISSING}"),
    ("deliveryCommissionMode", 3, f"deliveryCommissionMode of {futures.SYM} must be 1 or 2, got 3."),
    ("deliveryCommissionMode", None, MODE_NULL.format(futures.SYM)),
])
def test_a_held_contracts_fee_replacement_is_refused_and_the_run_goes_on(field, value, text):
    state = {"replaced": None}

    def on_bar(ctx, msg, ind):
        if state["replaced"] is None:
            futures.BT["submitOrder"](ctx["engine"], futures.order("2024-01-02 09:31", 0, 1, 1))
            bad = futures.reference([dict(FUTURES_ROW, **({} if value is None else {field: value}))])
            if value is None:
                bad = with_null(bad, field, futures.SYM)
            try:
                futures.BT["setSecurityReferenceData"](ctx["engine"], bad)
                state["replaced"] = "taken"
            except Exception as e:  # noqa: BLE001 - the text is what the test reads
                state["replaced"] = str(e)
    run = futures.Run({"onBar": on_bar})
    for day in ("2024-01-02", "2024-01-03", "2024-01-04"):
        run.feed(futures.bars([(f"{day} 09:31", 100.0), (f"{day} 09:32", 101.0)]))
    run.end()
    assert state["replaced"] == P + text
    assert len(run.frame("getDailyTotalPortfolios")) == 3
    assert futures.py(run.call("getPosition", futures.SYM)["longPosition"]) == 1
    run.drop()


def test_a_crypto_contract_without_a_commission_mode_is_refused_naming_it():
    ref = m.Session().exec("t = select * from ref; update t set deliveryCommissionMode = NULL where symbol == `BTCPERP; t",
                           {"ref": crypto.reference(crypto.SPOT, crypto.PERP)})
    refused(lambda: crypto.CryptoRun(ref=ref), P + MODE_NULL.format("BTCPERP"))
