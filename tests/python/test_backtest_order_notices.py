"""The order notices a strategy's onOrder is handed are its own: a notice it keeps keeps the values of its
call, and a write to one reaches no later notice, in every engine and in the list form of
createBacktestEngine."""
import pandas as pd
import pytest

import _ziraduzuz as m
import crypto_backtest_helpers as crypto
import test_backtest_stock as stock
from backtest_helpers import BT, context_log, py


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


SYM = stock.SYM


def buy_on_the_first_two_days(ctx, msg, ind):
    day = pd.Timestamp(py(msg[SYM]["tradeTime"])).day
    if day in (2, 3):
        BT["submitOrder"](ctx["engine"], stock.order(SYM, f"2024-01-0{day} 15:00", 10 + day, 100, 1))


# Each order is accepted (4), then filled (1).
NOTICES = [(1, 4), (1, 1), (2, 4), (2, 1)]


def dictionary_form(on_order):
    run = stock.Run({"onBar": buy_on_the_first_two_days, "onOrder": on_order})
    run.feed(stock.daily([12.0, 13.0, 14.0]))
    run.end()
    run.drop()


def list_form(on_order, whole=False):
    """on_order gets each notice of the list, or with `whole` the list itself."""
    one, two = m.FunctionDef(lambda ctx: None), m.FunctionDef(lambda ctx, x: None)
    on_list = on_order if whole else (lambda ctx, orders: [on_order(ctx, o) for o in orders])
    engine = BT["createBacktestEngine"](next(stock.Run.names), stock.config(), None, one, one,
                                        m.FunctionDef(buy_on_the_first_two_days), None, m.FunctionDef(on_list),
                                        two, one, one)
    BT["appendQuotationMsg"](engine, stock.daily([12.0, 13.0, 14.0]))
    BT["appendEndMarker"](engine)
    BT["dropBacktestEngine"](engine)


def crypto_form(on_order, on_trade=None):
    """Two spot buys at two snapshots, each filled at once."""
    buy = lambda e: crypto.submit(e, crypto.order("BTCUSDT", 100, "0.5"))
    run = crypto.CryptoRun([buy, buy], callbacks={"onOrder": on_order,
                                                  "onTrade": on_trade or (lambda ctx, t: None)})
    run.feed(crypto.snapshots(crypto.snapshot("2024-01-02 09:30:00", offers=((100, 5),)),
                              crypto.snapshot("2024-01-02 09:30:01", offers=((100, 5),))))
    run.end()
    run.drop()


FORMS = {"createBacktester": dictionary_form, "createBacktestEngine list": list_form, "crypto": crypto_form}


def notice(o):
    return py(o["orderId"]), py(o["status"])


@pytest.mark.parametrize("form", list(FORMS))
def test_kept_notices_keep_their_own_values(form):
    kept, seen = {}, []

    def on_order(ctx, o):
        seen.append(notice(o))
        kept[len(seen)] = o

    FORMS[form](on_order)
    assert [i for i, _ in seen] == [1, 1, 2, 2]
    assert seen == NOTICES or form == "crypto"
    assert [notice(kept[i + 1]) for i in range(len(seen))] == seen


@pytest.mark.parametrize("form", list(FORMS))
def test_a_write_to_a_notice_reaches_no_later_notice(form):
    unwritten, seen = [], []
    FORMS[form](lambda ctx, o: unwritten.append(notice(o)))

    def on_order(ctx, o):
        seen.append(notice(o))
        o["status"] = 99
        o["extra"] = 1

    FORMS[form](on_order)
    assert seen == unwritten and len(seen) == 4


def test_kept_lists_of_notices_keep_their_own_values():
    kept, seen = [], []

    def on_orders(ctx, orders):
        seen.append(notice(orders[0]))
        kept.append(orders)

    list_form(on_orders, whole=True)
    assert seen == NOTICES
    assert [notice(orders[0]) for orders in kept] == NOTICES


def test_kept_crypto_trades_keep_their_own_values():
    kept, seen = [], []

    def on_trade(ctx, t):
        seen.append(py(t["orderId"]))
        kept.append(t)
        t["orderId"] = -1

    crypto_form(lambda ctx, o: None, on_trade)
    assert seen == [1, 2]
    assert [py(t["orderId"]) for t in kept] == [-1, -1]


def test_a_script_strategy_keeps_and_writes_notices_of_its_own():
    on_order = m.FunctionDef("""def (mutable ctx, mutable orders) {
        ctx.held.append!(orders)
        ctx.log.append!(string(orders.orderId) + "/" + string(orders.status))
        orders[`status] = 99
    }""")
    engine = BT["createBacktester"](next(stock.Run.names), stock.config(context={"log": [""], "held": [None]}),
                                    {"onBar": m.FunctionDef(buy_on_the_first_two_days), "onOrder": on_order}, False)
    BT["appendQuotationMsg"](engine, stock.daily([12.0, 13.0, 14.0]))
    BT["appendEndMarker"](engine)
    assert context_log(engine) == [f"{i}/{s}" for i, s in NOTICES]
    held = BT["getContextDict"](engine)["held"]
    assert [notice(held[i + 1])[0] for i in range(4)] == [i for i, _ in NOTICES]
    assert [notice(held[i + 1])[1] for i in range(4)] == [99] * 4
    BT["dropBacktestEngine"](engine)
