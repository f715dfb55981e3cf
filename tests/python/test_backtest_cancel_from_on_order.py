"""A strategy that cancels its order from onOrder as soon as it is accepted: the run ends, onOrder sees the
cancel's outcome (cancelled, or refused with status -2 and the simulator's reason) once, and a refused cancel
leaves the order resting at its own price. Each run is a child process with a timeout, since a strategy
shown its accepted order again after every refused cancel would cancel without end."""

import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m
from backtest_helpers import BT, STOCK_YEAR, BacktestRun, config_from, engine_namer, open_orders, py, run_case_in_child

STOCK = "600000.XSHG"
LATER = "The cancelation of an order must be made later than the order time."
# Far more notices than any of these runs makes: past it the strategy is looping.
MAX_NOTICES = 20


class Looping(Exception):
    pass


def stock_snapshots(times, bid=9.99, offer=10.01):
    n = len(times)
    frame = pd.DataFrame({
        "symbol": pd.Series([STOCK] * n, dtype=object), "symbolSource": pd.Series(["XSHG"] * n, dtype=object),
        "timestamp": pd.to_datetime([f"2024-01-02 {t}" for t in times]).astype("datetime64[ms]"),
        "lastPrice": 10.0, "upLimitPrice": 11.0, "downLimitPrice": 9.0, "totalBidQty": 1000, "totalOfferQty": 1000,
        "bidPrice": pd.Series([[bid]] * n, dtype=object), "bidQty": pd.Series([[1000]] * n, dtype=object),
        "offerPrice": pd.Series([[offer]] * n, dtype=object), "offerQty": pd.Series([[1000]] * n, dtype=object)})
    return m.Table.from_pandas(frame, types={"timestamp": "TIMESTAMP", "bidPrice": "DOUBLE[]", "bidQty": "LONG[]",
                                             "offerPrice": "DOUBLE[]", "offerQty": "LONG[]"})


def stock_bars(times):
    n = len(times)
    frame = pd.DataFrame({
        "symbol": pd.Series([STOCK] * n, dtype=object),
        "tradeTime": pd.to_datetime([f"2024-01-02 {t}" for t in times]).astype("datetime64[ms]"),
        "open": 10.0, "low": 10.0, "high": 10.0, "close": 10.0, "volume": np.full(n, 1000, dtype=np.int64),
        "upLimitPrice": 11.0, "downLimitPrice": 9.0})
    return m.Table.from_pandas(frame)


class StockRun(BacktestRun):
    names = engine_namer("bt_cancel_stock")

    @staticmethod
    def config(**over):
        return config_from(dict(STOCK_YEAR, commission=0.0, tax=0.0, outputOrderInfo=True), over)


def stock_case(data_type, order_time):
    """Snapshots (data type 1) or minute bars (3) of one day; the buy at 9.5 is placed at the first step, stamped
    `order_time`."""
    times = ["09:30:00", "09:30:03", "09:30:06"] if data_type == 1 else ["09:31:00", "09:32:00", "09:33:00"]
    data = stock_snapshots(times) if data_type == 1 else stock_bars(times)
    buy = (STOCK, pd.Timestamp(f"2024-01-02 {order_time}"), m.Int(5), 9.5, 100, m.Int(1))
    quote = "onSnapshot" if data_type == 1 else "onBar"
    return StockRun, dict(dataType=m.Int(data_type)), data, lambda e: BT["submitOrder"](e, buy), quote


def futures_case():
    from test_backtest_futures import Run, order, snapshots
    data = snapshots([("2024-01-02 09:30:00", 100.0, 99.5, 100.5), ("2024-01-02 09:30:03", 100.0, 99.5, 100.5),
                      ("2024-01-02 09:30:06", 100.0, 99.5, 100.5)])
    buy = order("2024-01-02 09:30:00", 99.0, 2, 1, order_type=5)
    return Run, dict(dataType=m.Int(1)), data, lambda e: BT["submitOrder"](e, buy), "onSnapshot"


def bond_case():
    from test_backtest_bond import Run, bond_order, snapshots
    data = snapshots([("2024-04-10 10:00:00", 100.0, 100.5), ("2024-04-10 10:01:00", 100.0, 100.4),
                      ("2024-04-10 10:02:00", 100.0, 100.4)])
    buy = bond_order("2024-04-10 10:00:00", 1, 99.0, 1_000_000, channel="X_BOND")
    return Run, dict(dataType=m.Int(2), cash=1e9), data, lambda e: BT["submitOrder"](e, buy), "onSnapshot"


CASES = {
    "stock snapshots": lambda: stock_case(1, "09:30:00"),
    "stock snapshots, order stamped before the quote": lambda: stock_case(1, "09:29:59"),
    "stock minute bars": lambda: stock_case(3, "09:31:00"),
    "futures snapshots": futures_case,
    "bond snapshots": bond_case,
}


def run_case(case, mode, confirm, retry):
    """Runs `case` in matching mode `mode`; onOrder cancels the order whenever it is shown accepted (status 4), and
    with `retry` the next quote step cancels a refused order once more. Gives what onOrder saw (status, price),
    with `retry` the open orders' prices at the later steps, the trade details' (status, orderPrice, orderInfo) and the
    error that ended the run, if any."""
    run_class, over, data, submit, quote = CASES[case]()
    seen, opened, sent, retried = [], [], [], []

    def on_quote(ctx, msg, ind):
        e = ctx["engine"]
        if not sent:
            sent.append(submit(e))
            return
        if not retry:
            return
        opened.append([float(p) for p in open_orders(BT["backtestGetOpenOrders"](e))["price"]])
        if not retried and seen and seen[-1][0] == -2:
            retried.append(1)
            BT["cancelOrder"](e, "", [1])

    def on_order(ctx, order):
        notice = {py(k): py(v) for k, v in order.items()}
        seen.append((notice["status"], notice.get("price")))
        if len(seen) > MAX_NOTICES:
            raise Looping(f"onOrder called {len(seen)} times")
        if notice["status"] == 4:
            BT["cancelOrder"](ctx["engine"], "", [notice["orderId"]])

    callbacks = {"onBar": None, quote: on_quote, "onOrder": on_order}
    run = run_class(callbacks, matchingMode=m.Int(mode), immediateOrderConfirmation=confirm, outputOrderInfo=True,
                    **over)
    error = None
    try:
        run.feed(data)
        run.end()
    except Exception as exc:  # noqa: BLE001 - reported to the parent
        error = str(exc)
    details = run.call("getTradeDetails").to_pandas()
    rows = [[int(s), float(p), str(i)] for s, p, i in zip(details["orderStatus"], details["orderPrice"],
                                                          details["orderInfo"])]
    return {"seen": seen, "open": opened, "details": rows, "error": error}


def in_child(case, mode, confirm, retry=False, timeout=60):
    return run_case_in_child(__file__, (case, mode, confirm, retry), timeout, f"{case}, mode {mode}")


ACCEPTED, REFUSED, CANCELLED, FILLED, OPEN_AT_DAY_END = 4, -2, 2, 1, -3
# case, matchingMode, immediateOrderConfirmation, onOrder's statuses, trade details' (status, reason)
RUNS = [
    # The cancel is stamped with the quote the order was placed at: too early, refused.
    ("stock snapshots", 1, False, [ACCEPTED, REFUSED], [(ACCEPTED, ""), (REFUSED, LATER), (OPEN_AT_DAY_END, "")]),
    ("stock snapshots", 1, True, [ACCEPTED, REFUSED], [(ACCEPTED, ""), (REFUSED, LATER), (OPEN_AT_DAY_END, "")]),
    ("stock snapshots, order stamped before the quote", 1, False, [ACCEPTED, CANCELLED],
     [(ACCEPTED, ""), (CANCELLED, "")]),
    ("stock snapshots, order stamped before the quote", 1, True, [ACCEPTED, CANCELLED],
     [(ACCEPTED, ""), (CANCELLED, "")]),
    ("futures snapshots", 1, False, [ACCEPTED, REFUSED], [(ACCEPTED, ""), (REFUSED, LATER), (OPEN_AT_DAY_END, "")]),
    ("bond snapshots", 1, False, [ACCEPTED, REFUSED], [(ACCEPTED, ""), (REFUSED, LATER), (OPEN_AT_DAY_END, "")]),
    ("bond snapshots", 1, True, [ACCEPTED, REFUSED], [(ACCEPTED, ""), (REFUSED, LATER), (OPEN_AT_DAY_END, "")]),
    # A bar order's cancel waits for the next bar, by which time it is later than the order.
    ("stock minute bars", 1, False, [ACCEPTED, CANCELLED], [(ACCEPTED, ""), (CANCELLED, "")]),
    # Filled at once: the fill is under way when onOrder hears of the acceptance; the cancel finds nothing open.
    ("stock snapshots", 3, False, [ACCEPTED, FILLED], [(FILLED, "")]),
    ("stock snapshots", 3, True, [ACCEPTED, FILLED], [(FILLED, "")]),
    ("stock minute bars", 3, False, [ACCEPTED, FILLED], [(FILLED, "")]),
    ("futures snapshots", 3, False, [ACCEPTED, FILLED], [(FILLED, "")]),
]


@pytest.mark.parametrize("case, mode, confirm, statuses, details", RUNS,
                         ids=[f"{r[0]}-mode{r[1]}-{'confirm' if r[2] else 'noconfirm'}" for r in RUNS])
def test_cancelling_on_acceptance_ends_with_one_outcome(case, mode, confirm, statuses, details):
    out = in_child(case, mode, confirm)
    assert out["error"] is None
    assert [s for s, _ in out["seen"]] == statuses
    assert [(s, i) for s, _, i in out["details"]] == details


@pytest.mark.parametrize("case, price", [("stock snapshots", 9.5), ("futures snapshots", 99.0)])
def test_a_refused_cancel_leaves_the_order_resting_at_its_price_and_a_later_cancel_takes(case, price):
    out = in_child(case, 1, False, retry=True)
    assert out["error"] is None
    assert out["seen"] == [[ACCEPTED, price], [REFUSED, price], [CANCELLED, price]]
    # Listed at its own price after the refusal, gone after the second cancel.
    assert out["open"] == [[price], []]
    # The refusal's row reports no order price, as the simulator gives it.
    assert [(s, p) for s, p, _ in out["details"]] == [(ACCEPTED, price), (REFUSED, 0.0), (CANCELLED, price)]
