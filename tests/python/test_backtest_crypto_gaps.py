"""Real crypto data has gaps and mistakes: a missing price in a snapshot or a bar is no price (the
symbol keeps its last one, the run goes on, and the same data without the row gives the same days),
a funding row without a rate settles nothing, and a funding table that repeats a settlement, lists a
symbol's rows out of time order or spells a listed perpetual otherwise is refused when the engine is
made, creating nothing."""
import re
from decimal import Decimal as D

import pytest

import _ziraduzuz as m
from backtest_helpers import BT, py
from crypto_backtest_helpers import (PERP, SPOT, CryptoRun, bar, bars, config, funding, order, reference, snapshot,
                                     snapshots, submit)

BOOK = ((100, 10),)


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


def days(run, account):
    """Every day row and daily position of one account, as plain values."""
    portfolios = run.call("getDailyTotalPortfolios", account).to_pandas()
    positions = run.call("getDailyPosition", account).to_pandas()
    return (portfolios.drop(columns=["marginRatio", "netValue", "totalReturn", "ratio"]).to_dict("records"),
            positions.to_dict("records"))


# ---- a missing price is no price

OPTION = dict(PERP, symbol="BTC-C-100", contractType=3)
ACCOUNTS = {  # account: (symbol, contract type, reference row)
    "spot": ("BTCUSDT", 0, SPOT),
    "futures": ("BTCPERP", 2, PERP),
    "option": ("BTC-C-100", 3, OPTION),
}
SIDES = [("spot", 1), ("futures", 1), ("futures", 2), ("option", 1), ("option", 2)]
SIDE_IDS = ["spot-long", "futures-long", "futures-short", "option-long", "option-short"]


def priced_rows(kind, symbol, contract, missing, blank=None):
    """Three days of one symbol: a fill at 100 on the first row, then prices; row `missing` has no price (its
    price cells null, or a vendor's 0 when `blank` is 0)."""
    make = (lambda t, p, **k: bar(t, symbol, contract, close=p, **k)) if kind == "bars" else \
        (lambda t, p, **k: snapshot(t, symbol, contract, last=p, **k))
    # Bars reach the strategy when their step ends: the order rests and the wide bars that follow fill it.
    book = dict(low=90, high=120) if kind == "bars" else dict(bids=BOOK, offers=BOOK)
    prices = [("2024-01-02 09:30:00", 100), ("2024-01-02 09:31:00", 105), ("2024-01-02 09:32:00", 104),
              ("2024-01-02 09:33:00", 106), ("2024-01-03 09:30:00", 103), ("2024-01-03 09:31:00", 102),
              ("2024-01-04 09:30:00", 110)]
    prices = [(t, p, book if i < 2 or kind == "bars" else {}) for i, (t, p) in enumerate(prices)]
    rows = []
    for i, (t, p, extra) in enumerate(prices):
        if i == missing:
            p = blank
            # A bar of 0s is 0 in every price; a null bar is null in each.
            extra = dict(low=None, high=None) if kind == "bars" and blank is None else {}
        rows.append(make(t, p, **extra))
    return rows


@pytest.mark.parametrize("blank", [None, 0], ids=["null", "zero"])
@pytest.mark.parametrize("kind", ["snapshots", "bars"])
@pytest.mark.parametrize("account, direction", SIDES, ids=SIDE_IDS)
@pytest.mark.parametrize("missing", [2, 3, 5], ids=["mid-day", "day's-last-row", "next-day's-last-row"])
def test_a_missing_price_changes_no_day_against_the_same_data_without_its_row(kind, account, direction, missing,
                                                                             blank):
    symbol, contract, row = ACCOUNTS[account]

    def run_of(rows):
        run = CryptoRun([lambda e: submit(e, order(symbol, 100, 2, direction), account=account)],
                        ref=reference(row), bar_data=kind == "bars", dataType=m.Int(3 if kind == "bars" else 1))
        run.feed((bars if kind == "bars" else snapshots)(*rows))
        run.end()
        figures = days(run, account), py(run.call("getAvailableCash", account))
        run.drop()
        return figures

    rows = priced_rows(kind, symbol, contract, missing, blank)
    with_gap = run_of(rows)
    without = run_of(rows[:missing] + rows[missing + 1:])
    assert with_gap == without
    (portfolios, positions), _ = with_gap
    # Three day rows, the last one valued at the last day's price: the run went on.
    assert [str(r["tradeDate"])[:10] for r in portfolios] == ["2024-01-02", "2024-01-03", "2024-01-04"]
    assert [(r["longPosition"], r["shortPosition"]) for r in positions] == \
        [(2, 0) if direction == 1 else (0, 2)] * 3
    fills = [r for r in positions if r["todayBuyVolume"] or r["todaySellVolume"]]
    assert len(fills) == 1
    paid = fills[0]["todayBuyValue"] + fills[0]["todaySellValue"]  # 2 x the fill price
    last = portfolios[-1]
    if account == "spot":
        assert last["marketValue"] == D(220) and last["floatingPnl"] == D(220) - paid
    else:
        assert last["margin"] == D(22) and last["floatingPnl"] == (D(220) - paid) * (1 if direction == 1 else -1)


@pytest.mark.parametrize("blank", [None, 0], ids=["null", "zero"])
@pytest.mark.parametrize("account, direction", SIDES, ids=SIDE_IDS)
def test_a_symbol_without_a_valid_price_yet_stays_without_one(account, direction, blank):
    symbol, contract, row = ACCOUNTS[account]
    errors = []

    def market(e):
        try:
            submit(e, order(symbol, 0, 1, direction, order_type=0), account=account)
        except Exception as exc:  # noqa: BLE001 - the refusal is the point
            errors.append(str(exc))

    run = CryptoRun([market, market], ref=reference(row))
    run.feed(snapshots(snapshot("2024-01-02 09:30:00", symbol, contract, last=blank, bids=BOOK, offers=BOOK),
                       snapshot("2024-01-03 09:30:00", symbol, contract, last=blank, bids=BOOK, offers=BOOK)))
    run.end()
    assert errors == ["[PLUGIN::BACKTEST] order price should greater than zero."] * 2
    portfolios, positions = days(run, account)
    assert [(r["cash"], r["totalEquity"], r["margin"], r["marketValue"]) for r in portfolios] == \
        [(D(10000), D(10000), 0, 0)] * 2
    assert positions == [] and run.trades == []
    run.drop()


@pytest.mark.parametrize("blank", [None, 0], ids=["null", "zero"])
@pytest.mark.parametrize("account, direction", SIDES, ids=SIDE_IDS)
def test_a_fill_before_any_valid_price_is_valued_and_margined_at_its_own_price(account, direction, blank):
    """Snapshots without a last price still carry a book a limit order fills against: the position is worth
    what it was paid, never 0, until a quotation gives the symbol a price."""
    symbol, contract, row = ACCOUNTS[account]
    run = CryptoRun([lambda e: submit(e, order(symbol, 100, 2, direction), account=account)], ref=reference(row))
    run.feed(snapshots(snapshot("2024-01-02 09:30:00", symbol, contract, last=blank, bids=BOOK, offers=BOOK),
                       snapshot("2024-01-02 09:31:00", symbol, contract, last=blank, bids=BOOK, offers=BOOK)))
    assert [(t["tradePrice"], t["tradeQty"]) for t in run.trades] == [(D(100), D(2))]
    eq = run.equity(account)
    if account == "spot":
        assert (eq["marketValue"], eq["floatingPnl"], eq["margin"]) == (D(200), 0, 0)
    else:
        assert (eq["marketValue"], eq["floatingPnl"], eq["margin"]) == (0, 0, D(20))
    assert eq["totalEquity"] == D(10000) - eq["totalFee"]
    # The first price a quotation gives takes over.
    run.feed(snapshots(snapshot("2024-01-02 09:32:00", symbol, contract, last=110)))
    eq = run.equity(account)
    moved = D(20) if direction == 1 else D(-20)
    if account == "spot":
        assert (eq["marketValue"], eq["floatingPnl"]) == (D(220), moved)
    else:
        assert (eq["margin"], eq["floatingPnl"]) == (D(22), moved)
    run.drop()


# ---- funding rows without a rate

PERP_SYMBOL = dict(PERP, symbol="BTC-PERP")


@pytest.mark.parametrize("direction", [1, 2], ids=["long", "short"])
@pytest.mark.parametrize("gap", [
    ("BTC-PERP", "2024-01-02 10:00:00", None),
    ("BTC-PERP", "2024-01-02 10:00:00", None, 201),
    ("BTC-PERP", "2024-01-03 09:30:00", None),      # due with the next day's first row
], ids=["no-rate", "no-rate-with-mark", "next-day"])
def test_a_funding_row_without_a_rate_settles_nothing(direction, gap):
    book = ((201, 10),)
    settled = [("BTC-PERP", "2024-01-02 12:00:00", "0.0001" if direction == 1 else "-0.0001")]

    def run_of(rates):
        run = CryptoRun([lambda e: submit(e, order("BTC-PERP", 201, 5, direction), account="futures")],
                        ref=reference(SPOT, PERP_SYMBOL), fundingRate=funding(rates))
        run.feed(snapshots(snapshot("2024-01-02 09:30:00", "BTC-PERP", 2, last=201, bids=book, offers=book),
                           snapshot("2024-01-02 10:00:00", "BTC-PERP", 2, last=201),
                           snapshot("2024-01-02 12:00:00", "BTC-PERP", 2, last=201),
                           snapshot("2024-01-03 09:30:00", "BTC-PERP", 2, last=202),
                           snapshot("2024-01-04 09:30:00", "BTC-PERP", 2, last=203)))
        run.end()
        figures = days(run, "futures")
        run.drop()
        return figures

    with_gap = run_of(sorted(settled + [gap], key=lambda r: r[1]))
    assert with_gap == run_of(settled)
    portfolios, _ = with_gap
    assert len(portfolios) == 3
    # Only the row with a rate was paid: 0.0001 x 201 x 5.
    assert [r["totalFundingFee"] for r in portfolios] == [D("0.1005")] * 3


# ---- funding tables refused when the engine is made

ISSUE_PERP = dict(PERP, symbol="BTCUSDT-PERP")
MORNING, EVENING = "2024-01-02 08:00:00", "2024-01-02 16:00:00"


@pytest.mark.parametrize("rates, message", [
    ([("BTCUSDT-PERP", MORNING, "0.0001", 42500), ("BTCUSDT-PERP", MORNING, "0.0001", 42500),
      ("BTCUSDT-PERP", EVENING, "0.0003", 43000)],
     "fundingRate has more than one row for symbol BTCUSDT-PERP at settlementTime 2024.01.02T08:00:00.000"),
    ([("BTCUSDT-PERP", MORNING, "0.0001", 42500), ("BTCUSDT-PERP", EVENING, "0.0003", 43000),
      ("BTCUSDT-PERP", MORNING, "0.0002", 42500)],
     "fundingRate has more than one row for symbol BTCUSDT-PERP at settlementTime 2024.01.02T08:00:00.000"),
    # Symbols that are not listed repeat too: the schedule is the caller's to fix.
    ([("ETHUSDT-PERP", EVENING, "0.0001"), ("ETHUSDT-PERP", EVENING, "0.0002")],
     "fundingRate has more than one row for symbol ETHUSDT-PERP at settlementTime 2024.01.02T16:00:00.000"),
    ([("btcusdt-perp", MORNING, "0.0001", 42500), ("btcusdt-perp", EVENING, "0.0003", 43000)],
     "fundingRate symbol 'btcusdt-perp' is not spelt as the listed perpetual 'BTCUSDT-PERP'"),
    ([("BTCUSDT-PERP", MORNING, "0.0001", 42500), (" BTCUSDT-PERP ", EVENING, "0.0003", 43000)],
     "fundingRate symbol ' BTCUSDT-PERP ' is not spelt as the listed perpetual 'BTCUSDT-PERP'"),
    ([("BtcUsdt-Perp\t", MORNING, "0.0001")],
     "fundingRate symbol 'BtcUsdt-Perp\t' is not spelt as the listed perpetual 'BTCUSDT-PERP'"),
    # Newest first, as some vendors list them: settlement would charge both rows at 16:00.
    ([("BTCUSDT-PERP", EVENING, "0.0003", 43000), ("BTCUSDT-PERP", MORNING, "0.0001", 42500)],
     "fundingRate rows of symbol BTCUSDT-PERP are not in time order: settlementTime 2024.01.02T08:00:00.000 comes "
     "after 2024.01.02T16:00:00.000"),
    ([("BTCUSDT-PERP", MORNING, "0.0001", 42500), ("ETHUSDT-PERP", EVENING, "0.0001"),
      ("BTCUSDT-PERP", EVENING, "0.0003", 43000), ("ETHUSDT-PERP", "2024-01-02 15:59:00", "0.0001")],
     "fundingRate rows of symbol ETHUSDT-PERP are not in time order: settlementTime 2024.01.02T15:59:00.000 comes "
     "after 2024.01.02T16:00:00.000"),
    # A row without its time would be due at once, whether listed first or last.
    ([("BTCUSDT-PERP", None, "0.0003", 43000), ("BTCUSDT-PERP", MORNING, "0.0001", 42500)],
     "fundingRate row 0 of symbol BTCUSDT-PERP has no settlementTime"),
    ([("BTCUSDT-PERP", MORNING, "0.0001", 42500), ("BTCUSDT-PERP", None, "0.0003", 43000)],
     "fundingRate row 1 of symbol BTCUSDT-PERP has no settlementTime"),
    # A mark no market carries would be settled on as given.
    ([("BTCUSDT-PERP", MORNING, "0.0001", 42500), ("BTCUSDT-PERP", EVENING, "0.0003", 10 ** 11)],
     "fundingRate row 1 of symbol BTCUSDT-PERP, column markPrice: price must lie in [0, 10000000000], but it is "
     "1e+11."),
    ([("BTCUSDT-PERP", MORNING, "0.0001", "10000000000.5")],
     "fundingRate row 0 of symbol BTCUSDT-PERP, column markPrice: price must lie in [0, 10000000000], but it is "
     "10000000000.5."),
], ids=["repeated-row", "corrected-repeat", "unlisted-repeat", "lower-case", "spaces", "mixed-case-tab",
        "newest-first", "one-symbol-out-of-order", "no-time-first", "no-time-last", "mark-above", "mark-half-above"])
def test_a_funding_table_the_engine_would_misread_is_refused_and_creates_nothing(rates, message):
    name = "bt_crypto_funding_refused"
    with pytest.raises(Exception, match=re.escape("[PLUGIN::BACKTEST] Invalid config: " + message)):
        BT["createBacktester"](name, config(fundingRate=funding(rates)), {"onSnapshot": m.FunctionDef(
            lambda ctx, msg, ind: None)}, False, reference(SPOT, ISSUE_PERP))
    # Nothing was made: the name is free and a good schedule charges both settlements.
    run = CryptoRun([lambda e: submit(e, order("BTCUSDT-PERP", 42500, 1), account="futures")],
                    ref=reference(SPOT, ISSUE_PERP),
                    fundingRate=funding([("BTCUSDT-PERP", MORNING, "0.0001", 42500),
                                         ("BTCUSDT-PERP", EVENING, "0.0003", 43000)]))
    book = ((42500, 10),)
    run.feed(snapshots(snapshot("2024-01-02 07:00:00", "BTCUSDT-PERP", 2, last=42500, bids=book, offers=book),
                       snapshot("2024-01-02 17:00:00", "BTCUSDT-PERP", 2, last=42500)))
    assert run.equity("futures")["totalFundingFee"] == D("17.15")
    run.drop()
    fresh = BT["createBacktester"](name, config(), {"onSnapshot": m.FunctionDef(lambda ctx, msg, ind: None)},
                                   False, reference(SPOT, ISSUE_PERP))
    BT["dropBacktestEngine"](fresh)


@pytest.mark.parametrize("rates", [
    [("BTCUSDT-PERP", MORNING, "0.0001", 42500), ("BTCUSDT-PERP", EVENING, "0.0003", 43000)],
    # Each symbol's rows in time order, the symbols interleaved whatever their times.
    [("ETHUSDT-PERP", EVENING, "0.0002"), ("BTCUSDT-PERP", MORNING, "0.0001", 42500),
     ("ETHUSDT-PERP", "2024-01-03 00:00:00", "0.0002"), ("BTCUSDT-PERP", EVENING, "0.0003", 43000)],
], ids=["one-symbol", "interleaved"])
def test_a_funding_table_in_time_order_per_symbol_is_taken_as_it_is(rates):
    run = CryptoRun([lambda e: submit(e, order("BTCUSDT-PERP", 42500, 1), account="futures")],
                    ref=reference(SPOT, ISSUE_PERP), fundingRate=funding(rates))
    book = ((42500, 10),)
    run.feed(snapshots(snapshot("2024-01-02 07:00:00", "BTCUSDT-PERP", 2, last=42500, bids=book, offers=book),
                       snapshot("2024-01-02 17:00:00", "BTCUSDT-PERP", 2, last=42500)))
    # 0.0001 x 42,500 + 0.0003 x 43,000: each settlement on what was held at its own time.
    assert run.equity("futures")["totalFundingFee"] == D("17.15")
    run.drop()


@pytest.mark.parametrize("rates, listed", [
    ([("ETHUSDT-PERP", MORNING, "0.0001")], (SPOT, ISSUE_PERP)),           # a perpetual not listed
    ([("btcusdt", MORNING, "0.0001")], (SPOT, ISSUE_PERP)),                # a listed spot symbol, not a perpetual
    ([("BTCUSDT-PERP", MORNING, "0.0001")], (SPOT, dict(ISSUE_PERP, contractType=1))),  # listed as dated futures
    ([("BTCUSDT-PERP", MORNING, "0.0001"), ("ETHUSDT-PERP", MORNING, "0.0001")], (SPOT, ISSUE_PERP)),
], ids=["unlisted-perpetual", "spot-symbol", "dated-futures", "listed-and-unlisted"])
def test_funding_rows_of_symbols_not_listed_as_perpetuals_are_ignored(rates, listed):
    run = CryptoRun(ref=reference(*listed), fundingRate=funding(rates))
    run.feed(snapshots(snapshot("2024-01-02 07:00:00")))
    run.end()
    assert run.equity("futures")["totalFundingFee"] == 0
    run.drop()


@pytest.mark.parametrize("mark, fee", [(None, "0.1"), (0, "0.1"), (-5, "0.1"), (210, "0.105")],
                         ids=["null", "zero", "negative", "given"])
def test_a_funding_row_without_a_positive_mark_settles_at_the_last_price(mark, fee):
    # A long of 5 at 200, a rate of 0.0001 at noon.
    book = ((200, 10),)
    run = CryptoRun([lambda e: submit(e, order("BTC-PERP", 200, 5), account="futures")],
                    ref=reference(SPOT, PERP_SYMBOL),
                    fundingRate=funding([("BTC-PERP", "2024-01-02 12:00:00", "0.0001", mark)]))
    run.feed(snapshots(snapshot("2024-01-02 09:30:00", "BTC-PERP", 2, last=200, bids=book, offers=book),
                       snapshot("2024-01-02 13:00:00", "BTC-PERP", 2, last=200)))
    run.end()
    assert run.equity("futures")["totalFundingFee"] == D(fee)
    run.drop()
