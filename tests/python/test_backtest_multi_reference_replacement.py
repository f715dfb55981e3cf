"""setSecurityReferenceData on a multi-asset engine replaces the futures account's rows. Given the
table of futures and options the engine was made with, the futures account takes only its futures rows;
the option rows stay with the option account and are checked as at creation, so a held option stays
tradable. A table that would move an option into the futures account, or an option row creation would
refuse, refuses the call and changes nothing."""
import datetime as dt
import math

import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m
from backtest_helpers import BT

FUT, CALL, NEW = "IF2404", "IO2404C3500", "IF2405"
DATES = ("lastTradingDay", "exerciseDate", "exerciseSettlementDate")
P = "[PLUGIN::BACKTEST] "


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


def reference_frame(with_code=True):
    frame = pd.DataFrame({
        "symbol": [FUT, CALL], "assetType": [1, 3], "optType": [0, 1], "strikePrice": [0.0, 3500.0],
        "multiplier": [300.0, 100.0], "marginRatio": [0.12, 0.1], "tradeUnit": [1.0, 1.0], "priceUnit": [1.0, 1.0],
        "priceTick": [0.2, 0.2], "commission": [2.0, 1.0], "deliveryCommissionMode": [1, 1],
        "lastTradingDay": [dt.date(2024, 4, 19)] * 2, "exerciseDate": [dt.date(2024, 4, 19)] * 2,
        "exerciseSettlementDate": [dt.date(2024, 4, 22)] * 2, "underlyingCode": ["", FUT]})
    return frame if with_code else frame.drop(columns="underlyingCode")


def as_table(frame):
    return m.Table.from_pandas(frame, types={"assetType": "INT", "optType": "INT", "deliveryCommissionMode": "INT",
                                              **{c: "DATE" for c in DATES}})


def futures_layout(symbols):
    n = len(symbols)
    return m.Table.from_pandas(pd.DataFrame({
        "symbol": symbols, "multiplier": [300.0] * n, "marginRatio": [0.12] * n, "tradeUnit": [1.0] * n,
        "priceUnit": [1.0] * n, "priceTick": [0.2] * n, "commission": [2.0] * n, "deliveryCommissionMode": [1] * n}),
        types={"deliveryCommissionMode": "INT"})


def bars():
    times = pd.date_range("2024-04-01 09:31", periods=10, freq="min").values.astype("datetime64[ms]")
    fut = np.linspace(3500, 3510, 10)
    rows = []
    for symbol, asset, close in ((FUT, 1, fut), (CALL, 2, 20 + (fut - 3500) / 2)):
        rows.append(pd.DataFrame({
            "symbol": symbol, "symbolSource": "CCFX", "tradeTime": times,
            "tradingDay": pd.to_datetime(times).normalize(), "open": close, "low": close * 0.995,
            "high": close * 1.005, "close": close, "volume": np.full(10, 10_000),
            "upLimitPrice": close.max() * 1.1, "downLimitPrice": close.min() * 0.9, "assetType": asset,
            "underlyingPrice": fut}))
    frame = pd.concat(rows).sort_values("tradeTime", kind="stable")
    return m.Table.from_pandas(frame, types={"tradingDay": "DATE", "assetType": "INT"})


def order(symbol, bar, qty, direction):
    return (symbol, "CCFX", bar["tradeTime"], m.Int(0), 0.0, None, None, qty, m.Int(direction), None, None, None)


def run(replacement, name):
    """Buys 2 calls at bar 0, replaces the reference at bar 1, sells the calls at bar 5 and buys one at bar 7."""
    step, refusals = {"n": 0}, []

    def on_bar(ctx, msg, indicators):
        e, n = ctx["engine"], step["n"]
        if n == 0:
            BT["submitOrder"](e, order(CALL, msg[CALL], 2, 1), "buy")
        elif n == 1:
            try:
                BT["setSecurityReferenceData"](e, replacement, "futures")
            except RuntimeError as refusal:
                refusals.append(str(refusal))
            try:
                BT["submitOrder"](e, (NEW, "CCFX", msg[FUT]["tradeTime"], m.Int(0), 0.0, None, None, 1, m.Int(1),
                                      None, None, None), "new contract")
            except RuntimeError as refusal:
                refusals.append(str(refusal))
        elif n == 5:
            BT["submitOrder"](e, order(CALL, msg[CALL], 2, 3), "sell")
        elif n == 7:
            BT["submitOrder"](e, order(CALL, msg[CALL], 1, 1), "buy again")
        step["n"] += 1

    config = {"startDate": dt.date(2024, 4, 1), "endDate": dt.date(2024, 4, 30), "strategyGroup": "multiAsset",
              "cash": {"futures": 1_000_000.0, "option": 1_000_000.0}, "dataType": m.Int(3), "matchingMode": m.Int(1)}
    engine = BT["createBacktester"](name, config, {"onBar": m.FunctionDef(on_bar)}, False, as_table(reference_frame()))
    try:
        BT["appendQuotationMsg"](engine, {"multiAsset": bars()})
        BT["appendEndMarker"](engine)
        details = BT["getTradeDetails"](engine).to_pandas()
    finally:
        BT["dropBacktestEngine"](engine)
    fills = details[details.orderStatus == 1]
    return {label: fills[fills.label == label].tradeQty.sum() for label in ("buy", "sell", "buy again")}, \
        details.orderStatus.tolist(), refusals


UNKNOWN_NEW = (P + "Can't get assetType from security reference data and there's no stock asset, please specify "
               "the assetType argument.")


# A new futures contract listed is the futures account's (an order for it waits for its market data);
# unlisted, no account knows it.
QUOTELESS_NEW = P + f"Market data for symbol {NEW} has not been received yet, and its last price is unavailable."


@pytest.mark.parametrize("replacement, new_contract", [
    (lambda: as_table(reference_frame()), UNKNOWN_NEW),                       # the table the engine was made with
    (lambda: as_table(reference_frame(with_code=False)), UNKNOWN_NEW),        # its 14 columns
    (lambda: as_table(pd.concat([reference_frame(), reference_frame().iloc[[0]].assign(symbol=NEW)])), QUOTELESS_NEW),
    (lambda: futures_layout([FUT, NEW]), QUOTELESS_NEW),                      # the futures layout
], ids=["creation table", "without underlyingCode", "with a new futures row", "futures layout"])
def test_a_replacement_leaves_the_held_option_with_the_option_account(replacement, new_contract):
    filled, statuses, refusals = run(replacement(), "bt_multi_ref_taken")
    assert filled == {"buy": 2, "sell": 2, "buy again": 1}
    assert -1 not in statuses
    assert refusals == [new_contract]


def null_strike():
    frame = reference_frame().astype({"strikePrice": float})
    frame.loc[1, "strikePrice"] = math.nan
    return as_table(pd.concat([frame, reference_frame().iloc[[0]].assign(symbol=NEW)]))


def call_as_futures():
    frame = pd.concat([reference_frame(), reference_frame().iloc[[0]].assign(symbol=NEW)])
    frame.loc[frame.symbol == CALL, ["assetType", "optType", "strikePrice"]] = [1, 0, 0.0]
    return as_table(frame)


@pytest.mark.parametrize("replacement, message", [
    (null_strike, "Invalid security info: strikePrice of IO2404C3500 must be a number, got null"),
    (lambda: futures_layout([NEW, CALL]),
     "Invalid security info: IO2404C3500 is a contract of the option account; a futures row can't take it."),
    (call_as_futures,
     "Invalid security info: IO2404C3500 is a contract of the option account; a futures row can't take it."),
], ids=["null strikePrice", "futures layout listing the call", "the call as assetType 1"])
def test_a_replacement_that_would_move_or_break_an_option_is_refused_and_changes_nothing(replacement, message):
    filled, statuses, refusals = run(replacement(), "bt_multi_ref_refused")
    assert refusals[0].startswith(P + message)
    # IF2405, listed in every refused table, stays unknown
    assert refusals[1] == UNKNOWN_NEW
    assert filled == {"buy": 2, "sell": 2, "buy again": 1}
    assert -1 not in statuses
