"""Crypto accounts keep their cash to the last 1e-8 of the trade rows: an order filled in truncated
shares gives back all it froze, an order with a quantity below zero or an unknown direction is refused
leaving every figure as it was, and a fill the cash cannot pay for is never booked."""
import random
import re
from decimal import Decimal as D

import pandas as pd
import pytest

import _ziraduzuz as m
from backtest_helpers import BT, py
from crypto_backtest_helpers import (PERP, SPOT, CryptoRun, bar, bars, order, reference, snapshot, snapshots,
                                     submit)

T0, T1, T2 = "2024-01-02 09:30:00", "2024-01-02 09:30:01", "2024-01-02 09:30:02"
TAKER_PERP = dict(PERP, takerRate="0.001", makerRate="0.0005")


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


def figures(engine, account, symbol):
    """Every figure an account shows: cash, the portfolio row, the position and the trade rows."""
    portfolio = BT["getTotalPortfolios"](engine, account).to_pandas().iloc[0].to_dict()
    position = {py(k): py(v) for k, v in BT["getPosition"](engine, symbol, account).items()}
    details = BT["getTradeDetails"](engine, account).to_pandas()
    return (py(BT["getAvailableCash"](engine, account)), portfolio, position,
            details.drop(columns=[c for c in details.columns if "Time" in c]).to_dict("records"))


def fills_of(run, account):
    details = run.call("getTradeDetails", account).to_pandas()
    fills = details[details["orderStatus"].isin([0, 1])]
    return list(zip(fills["tradeQty"], fills["tradePrice"]))


# ---- what an order froze comes back to the last unit

@pytest.mark.parametrize("account, symbol, ref", [
    ("spot", "BTCUSDT", SPOT),
    ("futures", "BTCPERP", TAKER_PERP),
])
@pytest.mark.parametrize("offers, price", [
    (((D("99.99999999"), D("0.33333333")), (100, 10)), 100),    # two shares, each truncated on its own
    (((D("99.99999997"), D("0.33333333")), (D("99.99999999"), D("0.33333333")), (100, 10)), 100),
    (((D("33.33333333"), D("1.11111111")), (D("33.33333334"), 10)), D("33.33333334")),
], ids=["two-levels", "three-levels", "thirds"])
def test_an_order_filled_in_shares_leaves_cash_exact_against_its_trade_rows(account, symbol, ref, offers, price):
    run = CryptoRun([lambda e: submit(e, order(symbol, price, 3), account=account)],
                    ref=reference(ref))
    run.feed(snapshots(snapshot(T0, symbol, ref["contractType"], last=price, offers=offers)))
    fills = fills_of(run, account)
    assert len(fills) >= 2 and sum(q for q, _ in fills) == 3
    rate = D(ref["takerRate"])
    fees = sum(((q * p).quantize(D("1e-8"), rounding="ROUND_DOWN") * rate).quantize(D("1e-8"), rounding="ROUND_DOWN")
               for q, p in fills)
    eq = run.equity(account)
    assert eq["totalFee"] == fees
    if account == "spot":
        values = sum((q * p).quantize(D("1e-8"), rounding="ROUND_DOWN") for q, p in fills)
        assert run.cash(account) == D(10000) - values - fees
        assert eq["cash"] == run.cash(account)
    else:
        # Margin is held at the last price; the rest of the frozen margin and fee comes back.
        assert run.cash(account) + eq["margin"] == D(10000) - fees
        assert eq["totalEquity"] == D(10000) - fees + eq["floatingPnl"]
    run.drop()


# ---- refused orders change nothing

@pytest.mark.parametrize("account, symbol, bad, message, then, then_status", [
    # A sale of -1 would raise the closable quantity: a later sale with nothing held must still be refused.
    ("spot", "BTCUSDT", order("BTCUSDT", 100, -1, direction=3), "[PLUGIN::BACKTEST] Order qty must greater than zero.",
     order("BTCUSDT", 100, "0.5", direction=3), -1),
    ("spot", "BTCUSDT", order("BTCUSDT", 100, 0), "[PLUGIN::BACKTEST] Order qty must greater than zero.", None, None),
    ("spot", "BTCUSDT", order("BTCUSDT", 100, 1, direction=0), "[PLUGIN::BACKTEST] Invalid order direction 0.",
     None, None),
    # A buy-open of -1000 would free margin: a later open beyond the cash must still be refused.
    ("futures", "BTCPERP", order("BTCPERP", 100, -1000), "[PLUGIN::BACKTEST] Order qty must greater than zero.",
     order("BTCPERP", 100, 1500), -1),
    ("futures", "BTCPERP", order("BTCPERP", 100, 1, direction=0), "[PLUGIN::BACKTEST] Invalid order direction 0.",
     None, None),
    ("futures", "BTCPERP", order("BTCPERP", 100, 1, direction=5), "[PLUGIN::BACKTEST] Invalid order direction 5.",
     None, None),
    ("futures", "BTCPERP", order("BTCPERP", 100, 2, direction=-1), "[PLUGIN::BACKTEST] Invalid order direction -1.",
     None, None),
])
def test_a_refused_order_leaves_every_figure_as_it_was(account, symbol, bad, message, then, then_status):
    seen = {}

    def step(e):
        seen["before"] = figures(e, account, symbol)
        with pytest.raises(Exception, match=re.escape(message)):
            submit(e, bad, account=account)
        seen["after"] = figures(e, account, symbol)
        if then is not None:
            seen["then"] = submit(e, then, account=account)

    run = CryptoRun([step])
    run.feed(snapshots(snapshot(T0, symbol, 0 if account == "spot" else 2, offers=((100, 5000),),
                                bids=((100, 5000),))))
    assert seen["after"] == seen["before"]
    if then is not None:
        assert [o["status"] for o in run.orders] == [then_status]
        assert run.trades == []
        assert run.cash(account) == D(10000)
    run.drop()


# ---- fills the cash cannot pay for

def test_a_market_buy_sweeping_past_its_reservation_books_only_the_fills_it_paid_for():
    # Reserved at the last price (100 x 99 and the fee); the second level costs far more.
    errors = []

    def buy(e):
        try:
            submit(e, order("BTCUSDT", 0, 99, order_type=0))
        except Exception as exc:  # noqa: BLE001 - the text is checked below
            errors.append(str(exc))

    run = CryptoRun([buy])
    run.feed(snapshots(snapshot(T0, offers=((101, 5), (200, 500)))))
    stamp = str(pd.Timestamp(T0).value // 10**6)
    assert len(errors) == 1 and "[PLUGIN::BACKTEST] run out of cash when opening position at timestamp " + stamp \
        in errors[0]
    # The paid fill is booked and reported; the unpaid one is neither.
    assert [(t["tradePrice"], t["tradeQty"]) for t in run.trades] == [(D(101), D(5))]
    assert fills_of(run, "spot") == [(D(5), D(101))]
    assert py(run.call("getPosition", "BTCUSDT", "spot")["longPosition"]) == D(5)
    assert run.cash() == D(10000) - D(505) - D("0.505")
    details = run.call("getTradeDetails", "spot").to_pandas()
    assert list(details["orderStatus"]) == [4, 0, 2] and details["tradeQty"].iloc[-1] == D(94)
    # The order is over: nothing stays frozen and nothing else fills later.
    run.feed(snapshots(snapshot(T1, offers=((100, 500),))))
    assert run.cash() == D(10000) - D(505) - D("0.505")
    eq = run.equity("spot")
    assert eq["cash"] == run.cash()
    run.end()
    assert run.cash() == D(10000) - D(505) - D("0.505")
    run.drop()


@pytest.mark.parametrize("offered", [5000, 1000], ids=["whole-order", "part-of-it"])
def test_a_futures_fill_held_at_a_last_price_the_cash_cannot_pay_is_not_booked(offered):
    # A limit buy at 50 freezes margin at 50; it fills when the last price is 100, where the margin is held.
    run = CryptoRun([lambda e: submit(e, order("BTCPERP", 50, 1900), account="futures")])
    run.feed(snapshots(snapshot(T0, "BTCPERP", 2, last=50, offers=((51, 5),))))
    assert run.cash("futures") == D(10000) - D(9500)
    stamp = str(pd.Timestamp(T1).value // 10**6)
    with pytest.raises(Exception, match=re.escape("[PLUGIN::BACKTEST] run out of cash when opening position at "
                                                  "timestamp " + stamp)):
        run.feed(snapshots(snapshot(T1, "BTCPERP", 2, last=100, offers=((50, offered),))))
    # The order is over in the matcher too: no remainder rests there.
    assert len(BT["backtestGetOpenOrders"](run.engine, "", None, "", "futures").to_pandas()) == 0
    details = run.call("getTradeDetails", "futures").to_pandas()
    assert list(details["orderStatus"])[-1] == 2 and details["tradeQty"].iloc[-1] == D(1900)
    assert fills_of(run, "futures") == []
    assert run.trades == []
    assert run.cash("futures") == D(10000)
    eq = run.equity("futures")
    assert (eq["margin"], eq["floatingPnl"]) == (0, 0)
    run.drop()


def test_a_mark_that_leaves_the_futures_cash_negative_fails_with_the_engine_prefix():
    run = CryptoRun([lambda e: submit(e, order("BTCPERP", 100, 900), account="futures")])
    run.feed(snapshots(snapshot(T0, "BTCPERP", 2, offers=((100, 900),))))
    assert run.cash("futures") == D(1000)
    with pytest.raises(Exception, match=re.escape("[PLUGIN::BACKTEST] accout futures no enough cash at timestamp ")):
        run.feed(snapshots(snapshot(T1, "BTCPERP", 2, last=200)))
    run.drop()



# ---- orders before an account's first quotation

def whole_state(run):
    """Every account's cash, portfolio row, positions, open orders and trade rows (order ids left out: a refusal
    before data may spend one)."""
    state = {}
    for account in ("spot", "futures", "option"):
        details = run.call("getTradeDetails", account).to_pandas().drop(columns=["orderId"])
        opened = BT["backtestGetOpenOrders"](run.engine, "", [], "", account).to_pandas().drop(columns=["orderId"])
        state[account] = (run.cash(account), run.equity(account), run.call("getPosition", "", account).to_pandas()
                          .to_dict("records"), opened.to_dict("records"), details.to_dict("records"))
    return state


@pytest.mark.parametrize("bar_data", [False, True], ids=["snapshots", "bars"])
@pytest.mark.parametrize("account, symbol, contract", [("spot", "BTCUSDT", 0), ("futures", "BTCPERP", 2)])
@pytest.mark.parametrize("when", ["initialize", "before-the-first-append"])
def test_an_order_before_any_market_data_is_refused_leaving_every_figure_as_it_was(account, symbol, contract,
                                                                                    bar_data, when):
    """The account's matcher comes with the first quotation: an order before it is refused before anything is
    reserved or recorded, and a cancel then, of any id, does nothing."""
    seen = {}

    def early(e):
        with pytest.raises(Exception) as refused:
            submit(e, order(symbol, 90, 1), account=account)
        seen["error"] = str(refused.value)
        seen["cash"] = py(BT["getAvailableCash"](e, account))
        for ids in ([1], [7], []):
            for named in (account, ""):
                BT["cancelOrder"](e, "", ids, "", named)

    def buy(e):
        seen.setdefault("ids", []).append(submit(e, order(symbol, 101, 1), account=account))

    def make(refuse):
        callbacks = {"initialize": lambda ctx: early(ctx["engine"])} if refuse and when == "initialize" else {}
        cfg = dict(bar_data=True, dataType=m.Int(3)) if bar_data else {}
        run = CryptoRun([buy, None], callbacks=callbacks, **cfg)
        if refuse and when != "initialize":
            early(run.engine)
        quotes = ([bar(T0, symbol, contract, close=101), bar("2024-01-02 09:31:00", symbol, contract, close=100)]
                  if bar_data else [snapshot(T0, symbol, contract), snapshot(T1, symbol, contract)])
        run.feed((bars if bar_data else snapshots)(*quotes))
        return run

    control = make(False)
    run = make(True)
    assert seen["error"].endswith(f"[PLUGIN::BACKTEST] The {account} account has had no market data yet.")
    assert seen["cash"] == D(10000)
    assert control.trades and whole_state(run) == whole_state(control)
    assert run.orders == [dict(o, orderId=o["orderId"] + 1) for o in control.orders]
    # The control's buy is order 1; after the refusal, which spent its id as the owner's other refusals do, it is 2.
    assert seen["ids"] == [[1], [2]]
    for r in (run, control):
        r.drop()



@pytest.mark.parametrize("account, message, refusal", [
    ("spot", order("XXX", 90, 1), "unknown symbol XXX in spot account"),
    ("option", order("BTCPERP", 90, 1), "unknown symbol BTCPERP in option account"),
    ("spot", order("BTCUSDT", 90, 1, direction=2), "spot does not support sell_open/buy_close"),
    ("futures", order("BTCPERP", 90, 0), "Order qty must greater than zero."),
    # An opening market order is priced at a last price there is not yet.
    ("spot", order("BTCUSDT", 0, 1, order_type=0), "order price should greater than zero."),
    ("futures", order("BTCPERP", 0, 1, direction=4), "order price should greater than zero."),
    ("futures", order("BTCPERP", 90, 1), "The futures account has had no market data yet."),
], ids=["unknown-symbol", "option-symbol", "spot-direction", "quantity", "market-price", "close-price", "no-data"])
def test_before_any_market_data_an_orders_own_faults_are_named_first(account, message, refusal):
    run = CryptoRun()
    with pytest.raises(Exception, match=re.escape("[PLUGIN::BACKTEST] " + refusal) + "$"):
        submit(run.engine, message, account=account)
    run.drop()


# ---- the maintenance-margin check

BREACH = "[PLUGIN::BACKTEST] Maintainance margin has exceeded. futures"


@pytest.mark.parametrize("rest, act, last, offers, error, statuses, long_qty", [
    # 18 of margin frozen at the acceptance row would breach; after the fill the account passes.
    (None, lambda e: submit(e, order("BTCPERP", 90, 2), account="futures"), 90, ((90, 5),), None, [4, 1], 12),
    # At 88 the account is below its maintenance margin already: a cancel that went through still gives its
    # money back and reaches onOrder.
    (order("BTCPERP", 85, 2), lambda e: BT["cancelOrder"](e, "", [2], "", "futures"), 88, ((96, 5),), None, [4, 2],
     10),
    # A breach found at a fill: the fill stays booked and the error is raised.
    (None, lambda e: submit(e, order("BTCPERP", 90, 3), account="futures"), 90, ((90, 5),), BREACH, [4, 1], 13),
], ids=["accepted-then-filled", "cancelled", "breach-at-the-fill"])
def test_the_maintenance_margin_is_checked_after_fills_only(rest, act, last, offers, error, statuses, long_qty):
    """Long 10 BTCPERP at 100 on 127 of cash, then the price falls: only a fill row is checked."""
    seen = {}

    def open_long(e):
        submit(e, order("BTCPERP", 100, 10), account="futures")
        if rest is not None:
            submit(e, rest, account="futures")

    def step(e):
        try:
            act(e)
        except Exception as exc:
            seen["error"] = str(exc)

    run = CryptoRun([open_long, step], cash={"spot": 10000.0, "futures": 127.0, "option": 10000.0})
    run.feed(snapshots(snapshot(T0, "BTCPERP", 2, last=100, offers=((100, 10),))))
    run.feed(snapshots(snapshot(T1, "BTCPERP", 2, last=last, bids=((80, 5),), offers=offers)))
    assert seen.get("error", "").endswith(error or "") and ("error" in seen) == (error is not None)
    details = run.call("getTradeDetails", "futures").to_pandas()
    assert list(details[details["orderId"] == 2]["orderStatus"]) == statuses
    position = {py(k): py(v) for k, v in run.call("getPosition", "BTCPERP", "futures").items()}
    assert position["longPosition"] == long_qty
    eq = run.equity("futures")
    # Nothing stays frozen: the cash is what the margin at the last price leaves.
    assert run.cash("futures") == D(127) - eq["margin"]
    assert BT["backtestGetOpenOrders"](run.engine, "", [], "", "futures").to_pandas().empty
    if error is None:
        assert [o["status"] for o in run.orders if o["orderId"] == 2] == statuses
    run.drop()


# ---- a flat account balances

def six_decimal_prices(seed, n):
    """n prices around 42,500 with six decimals, as exchanges quote them."""
    rng = random.Random(seed)
    return [D(42500) + D(rng.randint(-5_000_000_000, 5_000_000_000)) / D(10**6) for _ in range(n)]


@pytest.mark.parametrize("account, symbol, contract, opening, closing", [
    ("spot", "BTCUSDT", 0, 1, 3),
    ("futures", "BTCPERP", 2, 1, 3),
    ("futures", "BTCPERP", 2, 2, 4),
    ("option", "BTC-C-100", 3, 1, 3),
    ("option", "BTC-C-100", 3, 2, 4),
], ids=["spot", "futures-long", "futures-short", "option-long", "option-written"])
@pytest.mark.parametrize("trips, quantity", [(1, "0.001"), (24, "0.001"), (12, "0.00123457")],
                         ids=["one-round-trip", "24-round-trips", "odd-quantity"])
def test_a_flat_account_holds_nothing_and_its_equity_is_its_cash(account, symbol, contract, opening, closing, trips,
                                                                 quantity):
    """Each round trip opens at one price, is marked at others and closed at another, all with six decimals; the
    flat account's day rows show margin and market value exactly 0 and totalEquity equal to cash, and the cash is
    the trade rows' own sum."""
    qty = D(quantity)
    prices = six_decimal_prices(trips, 4 * trips)
    steps, rows = [], []
    for k in range(trips):
        open_at, marks, close_at = prices[4 * k], prices[4 * k + 1:4 * k + 3], prices[4 * k + 3]
        day = f"2024-01-{2 + k // 8:02d}"
        base = f"{day} {9 + k % 8:02d}:"
        level = ((open_at, 10),)
        rows.append(snapshot(base + "00:00", symbol, contract, last=open_at, bids=level, offers=level))
        steps.append(lambda e, p=open_at: submit(e, order(symbol, p, qty, opening), account=account))
        for i, mark in enumerate(marks):
            rows.append(snapshot(base + f"0{i + 1}:00", symbol, contract, last=mark))
            steps.append(None)
        level = ((close_at, 10),)
        rows.append(snapshot(base + "03:00", symbol, contract, last=close_at, bids=level, offers=level))
        steps.append(lambda e, p=close_at: submit(e, order(symbol, p, qty, closing), account=account))
        rows.append(snapshot(base + "04:00", symbol, contract, last=close_at))
        steps.append(None)
    row = {"spot": dict(SPOT, takerRate="0.000123", makerRate="0.000123"),
           "futures": dict(TAKER_PERP, marginRatio="0.0333"),
           "option": dict(TAKER_PERP, symbol=symbol, contractType=contract, marginRatio="0.0333")}[account]
    run = CryptoRun(steps, ref=reference(row))
    run.feed(snapshots(*rows))
    run.end()
    assert len(fills_of(run, account)) == 2 * trips
    daily = run.call("getDailyTotalPortfolios", account).to_pandas()
    assert len(daily) == (trips + 7) // 8
    for _, day in daily.iterrows():
        assert (day["margin"], day["marketValue"], day["floatingPnl"]) == (0, 0, 0)
        assert day["totalEquity"] == day["cash"]
    # The cash is the start, the fills' values and the fees, to the last unit.
    details = run.call("getTradeDetails", account).to_pandas()
    fills = details[details["orderStatus"].isin([0, 1])]
    truncate = lambda v: v.quantize(D("1e-8"), rounding="ROUND_DOWN")
    moved = D(0)
    for direction, q, p in zip(fills["direction"], fills["tradeQty"], fills["tradePrice"]):
        moved += truncate(q * p) * (1 if direction in (3, 2) else -1)
    eq = run.equity(account)
    assert eq["cash"] == D(10000) + moved - eq["totalFee"] == eq["totalEquity"]
    run.drop()
