"""Written options set by setPosition in a multi-asset engine: each is valued once its first row (which
brings its underlying price) is in, whatever the order of the rows of a step; the option account's
figures are those of an option engine of its own fed the same option rows."""
import datetime as dt
import itertools

import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m
from backtest_helpers import BT, RecordingRun, config_from, engine_namer
from test_backtest_multi import CALL, FUT, Run, unified

PUT = "IO2404P3500"
UNIT = 100.0          # multiplier x trade unit of both options
STRIKE = 3500.0
DATES = {c: "DATE" for c in ("lastTradingDay", "exerciseDate", "exerciseSettlementDate")}
# Close of the futures, of the call and of the put, and the underlying price of the option rows, per step.
STEPS = [("2024-04-01 09:31", 3550.0, 55.0, 30.0), ("2024-04-01 09:32", 3560.0, 58.0, 28.0),
         ("2024-04-02 09:31", 3540.0, 52.0, 33.0)]


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


def reference_frame():
    """IF2404 and a call and a put on it of the index kind, both struck at 3500."""
    n = 3
    return pd.DataFrame({
        "symbol": pd.Series([FUT, CALL, PUT], dtype=object), "multiplier": [300.0, UNIT, UNIT],
        "type": np.array([0, 1, 2], dtype=np.int32), "strikePrice": [0.0, STRIKE, STRIKE],
        "marginRatio": [0.125, 0.1, 0.1],
        "tradeUnit": [1.0] * n, "priceUnit": [1.0] * n, "priceTick": [0.2] * n, "commission": [0.0] * n,
        "deliveryCommissionMode": np.full(n, 1, dtype=np.int32), "lastTradingDay": [pd.Timestamp("2024-04-19")] * n,
        "exerciseDate": [pd.Timestamp("2024-04-19")] * n, "exerciseSettlementDate": [pd.Timestamp("2024-04-22")] * n,
        "underlyingCode": pd.Series(["", FUT, FUT], dtype=object)})


def multi_reference():
    frame = reference_frame().rename(columns={"type": "optType"})
    frame.insert(1, "assetType", np.array([1, 3, 3], dtype=np.int32))
    return m.Table.from_pandas(frame, types=DATES)


def option_reference():
    """The options alone, as an option engine of its own takes them."""
    frame = reference_frame().iloc[1:].reset_index(drop=True)
    frame.insert(1, "underlyingAssetType", np.array([2, 2], dtype=np.int32))
    return m.Table.from_pandas(frame, types=DATES)


def step_rows(first_order):
    """Unified rows of STEPS: the first step's in `first_order` (symbols), the later ones futures, call, put."""
    rows = []
    for k, (time, futures, call, put) in enumerate(STEPS):
        step = {FUT: (FUT, 1, time, futures), CALL: (CALL, 2, time, call, futures), PUT: (PUT, 2, time, put, futures)}
        rows += [step[s] for s in (first_order if k == 0 else (FUT, CALL, PUT))]
    return rows


def option_table(rows):
    """The option rows of unified rows, in the option account's own layout."""
    frame = unified([r for r in rows if r[1] == 2], underlying=True).to_pandas().drop(columns="assetType")
    return m.Table.from_pandas(frame, types={"tradingDay": "DATE"})


def per_account(rows):
    futures = unified([r for r in rows if r[1] == 1]).to_pandas().drop(columns="assetType")
    return {"futures": m.Table.from_pandas(futures, types={"tradingDay": "DATE"}), "option": option_table(rows)}


def index_option_margin(call, qty, price, underlying):
    """Margin of `qty` written index options, the exchange's formula."""
    x = max(STRIKE - underlying, 0.0) if call else max(underlying - STRIKE, 0.0)
    base = underlying if call else STRIKE
    return price * qty * UNIT + max(0.12 * underlying * qty * UNIT - x * qty * UNIT, 0.06 * base * qty * UNIT)


def expected_margins(positions):
    """The written options' margin at each step's prices."""
    return [sum(index_option_margin(s == CALL, -q, call if s == CALL else put, futures)
                for s, q in positions.items() if q < 0)
            for _, futures, call, put in STEPS]


def option_config(**over):
    return config_from({"startDate": dt.date(2024, 4, 1), "endDate": dt.date(2024, 12, 31),
                        "strategyGroup": "option", "cash": 1e6, "dataType": m.Int(3), "matchingMode": m.Int(1)}, over)


class OptionRun(RecordingRun):
    """An option engine of its own."""
    config = option_config
    names = engine_namer("bt_written_option")
    reference = option_reference


def margins_seen(log, *account):
    """An onBar that keeps the option margin of the moment, as the strategy sees it, in `log`."""
    def on_bar(ctx, msg, ind):
        log.append(BT["getTotalPortfolios"](ctx["engine"], *account).to_pandas().margin[0])
    return on_bar


def multi_run(positions, cash, log, **cfg):
    run = Run({"onBar": margins_seen(log, "option")}, ref=multi_reference(), cash=cash, **cfg)
    for symbol, qty in positions.items():
        run.call("setPosition", symbol, qty, 50.0, 50.0, "option")
    return run


POSITIONS = [{CALL: -2}, {PUT: -3}, {CALL: -2, PUT: -3}, {CALL: 2, PUT: -3}]
ORDERS = list(itertools.permutations((FUT, CALL, PUT)))


@pytest.mark.parametrize("positions", POSITIONS, ids=lambda p: ",".join(f"{s[6]}{q}" for s, q in p.items()))
@pytest.mark.parametrize("first_order", ORDERS, ids=lambda o: "-".join(s[-5:] for s in o))
@pytest.mark.parametrize("cash", [{"futures": 1e6, "option": 1e6}, {"futures,option": 2e6}], ids=["separate", "shared"])
def test_written_options_are_valued_once_their_rows_are_in_whatever_the_order_of_a_steps_rows(positions,
                                                                                           first_order, cash):
    log = []
    run = multi_run(positions, cash, log)
    run.feed({"multiAsset": unified(step_rows(first_order), underlying=True)})
    run.end()
    # Every step's callback sees the margin of every written option at that step's prices.
    assert log == pytest.approx(expected_margins(positions))
    run.drop()


@pytest.mark.parametrize("positions", POSITIONS, ids=lambda p: ",".join(f"{s[6]}{q}" for s, q in p.items()))
@pytest.mark.parametrize("option_order", [(CALL, PUT), (PUT, CALL)], ids=["call-put", "put-call"])
def test_written_options_are_valued_once_their_rows_are_in_with_a_table_per_account(positions, option_order):
    log = []
    run = multi_run(positions, {"futures,option": 2e6}, log, multiAssetQuoteUnifiedInput=False)
    run.feed(per_account(step_rows((FUT,) + option_order)))
    run.end()
    assert log == pytest.approx(expected_margins(positions))
    run.drop()


PORTFOLIO = ["margin", "floatingPnl", "realizedPnl", "totalMarketValue", "cash", "totalEquity", "netValue"]


@pytest.mark.parametrize("positions", POSITIONS, ids=lambda p: ",".join(f"{s[6]}{q}" for s, q in p.items()))
@pytest.mark.parametrize("option_order", [(CALL, PUT), (PUT, CALL)], ids=["call-put", "put-call"])
def test_an_option_account_with_written_options_counts_as_an_option_engine_of_its_own(positions, option_order):
    rows = step_rows((FUT,) + option_order)
    multi_log, own_log = [], []
    multi = multi_run(positions, {"futures": 1e6, "option": 1e6}, multi_log)
    multi.feed({"multiAsset": unified(rows, underlying=True)})
    multi.end()
    own = OptionRun({"onBar": margins_seen(own_log)})
    for symbol, qty in positions.items():
        own.call("setPosition", symbol, qty, 50.0, 50.0)
    own.feed(option_table(rows))
    own.end()
    assert multi_log == pytest.approx(own_log)
    assert own_log == pytest.approx(expected_margins(positions))
    account = multi.frame("getDailyTotalPortfolios", "option")
    alone = own.frame("getDailyTotalPortfolios")
    assert len(account) == len(alone) == 2
    for column in PORTFOLIO:
        assert account[column].tolist() == pytest.approx(alone[column].tolist()), column
    multi.drop()
    own.drop()


# ---- a row without a price

def gap_rows(missing, blank=float("nan")):
    """STEPS with a step at 04-01 09:33, the day's last, whose rows carry `missing`: "close" (every account's
    close `blank`, NaN or a vendor's 0), "underlyingPrice" (the option rows'), "both"; None leaves that step
    out."""
    rows = step_rows((FUT, CALL, PUT))
    if missing is None:
        return rows
    close = blank if missing in ("close", "both") else None
    underlying = blank if missing in ("underlyingPrice", "both") else 3560.0
    gap = [(FUT, 1, "2024-04-01 09:33", 3560.0 if close is None else close),
           (CALL, 2, "2024-04-01 09:33", 58.0 if close is None else close, underlying),
           (PUT, 2, "2024-04-01 09:33", 28.0 if close is None else close, underlying)]
    return rows[:6] + gap + rows[6:]


@pytest.mark.parametrize("blank", [float("nan"), 0.0], ids=["NaN", "zero"])
@pytest.mark.parametrize("missing", ["close", "underlyingPrice", "both"])
@pytest.mark.parametrize("per_table", [False, True], ids=["unified", "per-account"])
@pytest.mark.parametrize("cash", [{"stock,futures,option": 2e6}, {"futures": 1e6, "option": 1e6}],
                         ids=["shared", "separate"])
def test_the_futures_and_option_accounts_keep_the_last_valid_prices_of_a_row_without_them(missing, per_table, cash,
                                                                                          blank):
    # Long futures, a long call and a written put, held across a day whose last rows lose their prices.
    def days(missing):
        log = []
        run = Run({"onBar": margins_seen(log, "option")}, ref=multi_reference(), cash=cash,
                  **({"multiAssetQuoteUnifiedInput": False} if per_table else {}))
        for symbol, qty, price, account in ((FUT, 2, 3500.0, "futures"), (CALL, 2, 50.0, "option"),
                                            (PUT, -3, 50.0, "option")):
            run.call("setPosition", symbol, qty, price, price, account)
        rows = gap_rows(missing, blank)
        run.feed(per_account(rows) if per_table else {"multiAsset": unified(rows, underlying=True)})
        run.end()
        got = {a: run.frame("getDailyTotalPortfolios", a) for a in ("futures", "option", "strategy")}
        got["positions"] = run.frame("getDailyPosition")
        run.drop()
        return got, log

    got, log = days(missing)
    clean, clean_log = days(None)
    for key in got:
        pd.testing.assert_frame_equal(got[key], clean[key])
    # The step without prices sees the margins of the step before it.
    assert log == pytest.approx(clean_log[:2] + clean_log[1:2] + clean_log[2:])
    assert got["option"].margin[0] == pytest.approx(index_option_margin(False, 3, 28.0, 3560.0))
