"""A limit at 0 (a price computed from a missing value): matching mode 3, which fills a limit at once at its
own price, rejects it with a row of its own and moves nothing; the simulator of modes 1 and 2 rests such a
buy until the day end and trades such a sell at the market, as before."""
import pytest

import _ziraduzuz as m
import test_backtest_bond as bond_t
import test_backtest_futures as futures_t
import test_backtest_margin as margin_t
import test_backtest_option as option_t
import test_backtest_stock as stock_t
from backtest_helpers import BT, RecordingRun, engine_namer, py
from test_backtest_immediate_prices import FuturesRun, MarginRun, OptionRun, StockRun, as_message

ZERO = "[PLUGIN::BACKTEST] The order price must be greater than zero."
DOWN = "[PLUGIN::BACKTEST] The order price is less than or equal to the limit down price."
LENDING = ("Security lending price must be greater than or equal to the latest price. (order price: 0.000000, "
           "lastest price: 10.000000)")


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


def no_down_limit(bars):
    """Option bars without a down limit (0 is none)."""
    frame = bars.to_pandas()
    frame["downLimitPrice"] = 0.0
    return m.Table.from_pandas(frame, types={"tradingDay": "DATE"})


def plain(v):
    if isinstance(v, m.Table):
        return v.to_pandas().to_dict("records")
    return v.to_list() if isinstance(v, m.Vector) else py(v)


class Kit:
    """One engine kind: a run holding long positions before its first bar, its bars (the first with or
    without a down limit), an order of `price` for `qty` in `direction` at the first bar, the getters of
    what it holds, the price its bars trade at, and a sale (direction, quantity) of a whole holding."""

    def __init__(self, run, hold, data, order, getters, qty, market, sale):
        self.run, self.hold, self.data, self.order = run, hold, data, order
        self.getters, self.qty, self.market, self.sale = getters, qty, market, sale

    def holding(self, e):
        return plain(BT["getAvailableCash"](e)), [plain(BT[g](e)) for g in self.getters]


class BondRun(RecordingRun):
    config = bond_t.config
    names = engine_namer("bt_zero_limit_bond")
    reference = bond_t.reference


def set_position(symbol, qty, price):
    return lambda e: BT["setPosition"](e, symbol, qty, price)


# collateral, margin-bought and lent shares of 1,000 each
MARGIN_HELD = margin_t.bottom([(margin_t.SYM, 1000, 10.0, 1000, 10000.0, 1000, 10000.0, 10.0, 0.7, 0.5, 0.5)])
STOCK_TIME, FUTURES_TIME = "2024-01-02 15:00", "2024-01-02 09:31"
# Minute bars: an order resting in the simulator meets the bar after the one it was sent at.
MINUTES = (FUTURES_TIME, "2024-01-02 09:32")

KITS = {
    "stock": Kit(StockRun, set_position(stock_t.SYM, 1000, 10.0),
                 lambda down: stock_t.bars([(stock_t.SYM, STOCK_TIME, 10.0, 11.0, 9.0 if down else 0.0)]),
                 lambda p, q, d: stock_t.order(stock_t.SYM, STOCK_TIME, p, q, d), ["getPosition"], 100, 10.0,
                 (3, 1000)),
    "securities credit": Kit(
        lambda cb, **kw: MarginRun(cb, setLastDayPosition=MARGIN_HELD, **kw), None,
        lambda down: margin_t.two_days(), lambda p, q, d: margin_t.order(p, q, d),
        ["getMarginSecuPosition", "getMarginTradingPosition", "getSecuLendingPosition"], 100, 10.0, (6, 1000)),
    "futures": Kit(FuturesRun, set_position(futures_t.SYM, 2, 100.0),
                   lambda down: futures_t.bars([(t, 100.0, 110.0, 90.0 if down else 0.0) for t in MINUTES]),
                   lambda p, q, d: futures_t.order(FUTURES_TIME, p, q, d, order_type=5), ["getPosition"], 1,
                   100.0, (3, 2)),
    "option": Kit(OptionRun, set_position(option_t.SYM, 2, 0.1),
                  lambda down: (lambda bars: bars if down else no_down_limit(bars))(
                      option_t.bars([(t, 0.1, 3.0) for t in MINUTES])),
                  lambda p, q, d: option_t.order(FUTURES_TIME, p, q, d, order_type=5), ["getPosition"], 1, 0.1,
                  (3, 2)),
    "bond": Kit(BondRun, set_position(bond_t.SYM, 1000, 100.0),
                lambda down: bond_t.bars([("2024-01-02", bond_t.SYM, 100.0, 2.5)]),
                lambda p, q, d: bond_t.bond_order("2024-01-02 10:00", d, p, q), ["getPosition"], 100, 100.0,
                (2, 1000)),
}


def first_bar(kit, orders, mode=3, down=False):
    """Holds the kit's positions, submits `orders` (one message) at the first bar and answers what the
    engine held before and after, the ids or error the submission gave, the onOrder records and the trade
    detail rows of the whole run."""
    seen = {}

    def on_bar(ctx, msg, ind):
        if seen:
            return
        e = ctx["engine"]
        seen["before"] = kit.holding(e)
        try:
            seen["ids"] = plain(BT["submitOrder"](e, orders))
        except Exception as ex:
            seen["error"] = str(ex)
        seen["after"] = kit.holding(e)

    run = kit.run({"onBar": on_bar}, matchingMode=m.Int(mode), outputOrderInfo=True)
    if kit.hold:
        kit.hold(run.engine)
    run.feed(kit.data(down))
    run.end()
    seen["orders"], seen["details"] = run.orders, run.frame("getTradeDetails")
    run.drop()
    return seen


@pytest.mark.parametrize("engine, direction, down, price, reason", [
    ("stock", 1, False, 0.0, ZERO),
    ("stock", 1, True, 0.0, ZERO),            # a buy meets no down limit
    ("stock", 3, False, 0.0, ZERO),
    ("stock", 3, True, 0.0, DOWN),            # the price limits come first
    ("stock", 1, False, 0.0004, None),        # finer than the unit, still a price
    ("securities credit", 1, False, 0.0, ZERO),   # collateral buy
    ("securities credit", 2, False, 0.0, ZERO),   # collateral sell
    ("securities credit", 3, False, 0.0, ZERO),   # margin buy
    ("securities credit", 4, False, 0.0, LENDING),  # short sale: below the latest price
    ("securities credit", 6, False, 0.0, ZERO),   # sell to repay
    ("securities credit", 8, False, 0.0, ZERO),   # buy to repay securities
    ("futures", 1, False, 0.0, ZERO),
    ("futures", 2, False, 0.0, ZERO),
    ("futures", 3, False, 0.0, ZERO),
    ("futures", 3, True, 0.0, DOWN),
    ("option", 1, False, 0.0, ZERO),
    ("option", 3, False, 0.0, ZERO),
    ("option", 3, True, 0.0, DOWN),
    ("bond", 1, False, 0.0, ZERO),
    ("bond", 2, False, 0.0, ZERO),
])
def test_mode_3_rejects_a_limit_not_above_zero_and_moves_nothing(engine, direction, down, price, reason):
    kit = KITS[engine]
    seen = first_bar(kit, kit.order(price, kit.qty, direction), down=down)
    assert "error" not in seen
    rows = seen["details"]
    if reason is None:
        assert rows["orderStatus"].tolist() == [1]
        assert rows["tradePrice"].tolist() == [price]
        return
    assert rows["orderStatus"].tolist() == [-1]
    assert rows["orderId"].tolist() == seen["ids"]
    assert rows["orderInfo"].tolist() == [reason]
    assert rows["tradeQty"].tolist() == [0]
    assert [(o["orderId"], o["status"]) for o in seen["orders"]] == [(seen["ids"][0], -1)]
    # No cash, position or fee moved.
    assert seen["after"] == seen["before"]


@pytest.mark.parametrize("sale", [False, True])
@pytest.mark.parametrize("engine", ["stock", "securities credit", "futures", "option", "bond"])
def test_a_message_with_a_zero_limit_takes_its_id_and_holds_nothing_back(engine, sale):
    kit = KITS[engine]
    # A sale at 0 of the whole holding, then one at the market: the first one keeps nothing of it.
    direction, qty = kit.sale if sale else (1, kit.qty)
    seen = first_bar(kit, as_message([kit.order(0.0, qty, direction), kit.order(kit.market, qty, direction)]))
    assert "error" not in seen
    first = seen["ids"][0]
    assert seen["ids"] == [first, first + 1]
    rows = seen["details"]
    assert rows[["orderId", "orderStatus"]].values.tolist() == [[first, -1], [first + 1, 1]]
    assert rows["orderInfo"].tolist() == [ZERO, ""]


@pytest.mark.parametrize("mode", [1, 2])
@pytest.mark.parametrize("engine, direction", [
    ("stock", 1), ("stock", 3), ("securities credit", 1), ("securities credit", 2), ("futures", 1),
    ("futures", 3), ("option", 1), ("option", 3)])
def test_the_simulator_rests_a_buy_at_zero_and_sells_at_zero_at_the_market(engine, direction, mode):
    kit = KITS[engine]
    seen = first_bar(kit, kit.order(0.0, kit.qty, direction), mode=mode)
    assert "error" not in seen
    rows = seen["details"]
    fills = rows[rows.orderStatus.isin([0, 1])]
    if direction == 1:
        # Rests under the market until the day end: cancelled, or left open (futures and options).
        assert fills.empty
        assert rows["orderStatus"].tolist()[-1] in (2, -3)
    else:
        # A marketable limit: it trades at the market's price, never at 0.
        assert not fills.empty
        assert (fills["tradePrice"] == kit.market).all()
