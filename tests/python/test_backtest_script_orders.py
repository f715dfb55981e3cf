"""The script's own backtest calls: submitOrder with order tuples of every field type a script
writes, getPosition answers handed out again, and calls reaching the right engine while one
engine's feed runs another's."""
import datetime as dt

import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m
from backtest_helpers import BT, STOCK_YEAR, config_from, context_log, engine_namer, py

SYM = "600000.XSHG"
OTHER = "000001.XSHE"
T = pd.Timestamp("2024-01-02 09:31")
_names = engine_namer("bt_script_orders")


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


def bars(steps=2, symbols=(SYM,)):
    times = np.repeat((T + pd.to_timedelta(np.arange(steps), unit="min")).values.astype("datetime64[ms]"),
                      len(symbols))
    close = np.full(times.size, 10.0)
    return pd.DataFrame({"symbol": np.tile(np.array(symbols, dtype=object), steps), "tradeTime": times,
                         "open": close, "low": close * 0.99, "high": close * 1.01, "close": close,
                         "volume": np.full(times.size, 1000, dtype=np.int64), "upLimitPrice": close * 1.1,
                         "downLimitPrice": close * 0.9})


def config(mode=3):
    return config_from(STOCK_YEAR, {"dataType": m.Int(3), "matchingMode": m.Int(mode), "commission": 0.0,
                                   "tax": 0.0, "context": {"log": [""]}})


def script_run(on_bar, data, mode=3):
    """Trade details and context log of a script strategy over `data`."""
    engine = BT["createBacktester"](next(_names), config(mode), {"onBar": m.FunctionDef(on_bar)}, False)
    BT["appendQuotationMsg"](engine, data)
    BT["appendEndMarker"](engine)
    details = BT["getTradeDetails"](engine).to_pandas()
    log = context_log(engine)
    BT["dropBacktestEngine"](engine)
    return details, log


FIRST_BAR_ORDER = """def (mutable ctx, msg, ind) {{
    if (size(ctx["log"]) > 1) return
    s = "{sym}"
    t = msg[s]["tradeTime"]
    try {{
        ids = submitOrder(ctx["engine"], {order})
        ctx["log"].append!("ids " + concat(string(ids), " "))
    }} catch (ex) {{
        ctx["log"].append!("error " + string(ex))
    }}
}}"""


# (order tuple in script text with `s` the symbol and `t` the bar's TIMESTAMP; price, quantity and
# direction the trade-detail row shows)
ORDERS = [
    ("(s, t, 5, 10.0, 100, 1)", 10.0, 100, 1),
    ("(s, nanotimestamp(t) + 999999, 5, 10.0, 100, 1)", 10.0, 100, 1),   # nanoseconds round down
    ("(s, datetime(t), 5, 10.0, 100, 1)", 10.0, 100, 1),
    ("(s, t, 5h, 10, 100l, 1c)", 10.0, 100, 1),
    ("(s, t, 5l, 9.5f, 200.0, 1)", 9.5, 200, 1),
    ("(s, t, 5.0, 10.25, 300h, 1l)", 10.25, 300, 1),
    ("(symbol([s])[0], t, 5, 10.0, 100, 1)", 10.0, 100, 1),
    ("(s, t, 5, 10.0, 100, 1, 7)[0:6]", 10.0, 100, 1),                   # a window of a longer tuple
    ("(s, t, 5, 10.0, [100], 1)", 10.0, 100, 1),                         # a one-row vector field
]


@pytest.mark.parametrize("order, price, qty, direction", ORDERS, ids=[o[0] for o in ORDERS])
def test_script_orders_of_every_field_type_fill_as_written(order, price, qty, direction):
    details, log = script_run(FIRST_BAR_ORDER.format(sym=SYM, order=order), bars())
    assert log == ["ids 1"]
    assert len(details) == 1
    row = details.iloc[0]
    assert (row["orderId"], row["symbol"], row["direction"], row["orderPrice"], row["orderQty"]) == \
        (1, SYM, direction, price, qty)
    assert row["sendTime"] == T and row["orderStatus"] == 1 and row["tradeQty"] == qty


@pytest.mark.parametrize("order, message", [
    ("(s, long(t), 5, 10.0, 100, 1)",
     "Invalid type of column 1 in user order info, should be TEMPORAL category, but the real category is INTEGRAL."),
    ("(s, t, 5, \"10.0\", 100, 1)",
     "Invalid type of column 3 in user order info, should be FLOATING category, but the real category is LITERAL."),
    ("(s, t, 5, 10.0, NULL, 1)",
     "Invalid type of column 4 in user order info, should be INTEGRAL category, but the real category is NOTHING."),
    ("(s, t, 5, 10.0, 100)",
     "User order msg need symbol, timestamp, order type, price, order quantity and order flag"),
    ("(s, t, 5, 10.0, 0, 1)", "Order qty must greater than zero."),
    ("(s, t, 5, 10.0, 100, 9)", "Invalid order direction 9."),
])
def test_script_orders_refused_leave_no_order(order, message):
    details, log = script_run(FIRST_BAR_ORDER.format(sym=SYM, order=order), bars())
    text = ",".join(log)   # the log splits its text at commas
    assert text.startswith("error ") and "ids" not in text
    if message is not None:
        assert message in text
    assert details.empty or (details["orderStatus"] != 1).all()


def test_script_orders_from_every_step_keep_their_own_fields():
    # Orders sent one after another reuse the engine's intake: each row shows its own step's fields.
    on_bar = """def (mutable ctx, msg, ind) {
        for (s in msg.keys()) {
            bar = msg[s]
            n = size(ctx["log"]) - 1
            submitOrder(ctx["engine"], (s, bar["tradeTime"], 5, bar["close"] + n, 100 * (1 + n), 1))
            ctx["log"].append!(s)
        }
    }"""
    data = bars(steps=3, symbols=(SYM, OTHER))
    details, log = script_run(on_bar, data)
    assert len(details) == 6
    expected = pd.DataFrame({"symbol": data["symbol"].values, "sendTime": data["tradeTime"].values,
                             "orderPrice": 10.0 + np.arange(6), "orderQty": 100 * (1 + np.arange(6))})
    got = details[["symbol", "sendTime", "orderPrice", "orderQty"]].reset_index(drop=True)
    pd.testing.assert_frame_equal(got, expected, check_dtype=False)
    assert details["orderId"].tolist() == list(range(1, 7))


def test_never_held_positions_kept_changed_or_dropped_each_read_their_own_moment():
    # Empty answers are handed out again only while nothing holds them and they are still empty.
    on_bar = f"""def (mutable ctx, msg, ind) {{
        e = ctx["engine"]
        if (size(ctx["log"]) == 1) {{
            ctx["kept"] = getPosition(e, "{OTHER}")
            changed = getPosition(e, "{OTHER}")
            changed["mine"] = 1
            ctx["changed"] = changed
            dropped = getPosition(e, "{OTHER}")
            dropped = 0
            again = getPosition(e, "{OTHER}")
            ctx["log"].append!(string(size(ctx["kept"])) + " " + string(size(ctx["changed"])) + " " +
                               string(size(again)))
            submitOrder(e, ("{SYM}", msg["{SYM}"]["tradeTime"], 5, 10.0, 100, 1))
            return
        }}
        fresh = getPosition(e, "{OTHER}")
        held = getPosition(e, "{SYM}")
        ctx["log"].append!(string(size(ctx["kept"])) + " " + string(ctx["changed"]["mine"]) + " " +
                           string(size(fresh)) + " " + string(held["longPosition"]))
    }}"""
    _, log = script_run(on_bar, bars(steps=2))
    assert log == ["0 1 0", "0 1 0 100"]


def test_position_answers_held_across_orders_show_the_moment_they_were_read():
    on_bar = f"""def (mutable ctx, msg, ind) {{
        e = ctx["engine"]
        t = msg["{SYM}"]["tradeTime"]
        submitOrder(e, ("{SYM}", t, 5, 10.0, 100, 1))
        before = getPosition(e, "{SYM}")
        submitOrder(e, ("{SYM}", t, 5, 10.0, 100, 1))
        after = getPosition(e, "{SYM}")
        ctx["log"].append!(string(before["longPosition"]) + " " + string(after["longPosition"]))
    }}"""
    _, log = script_run(on_bar, bars(steps=3))
    assert log == ["100 200", "300 400", "500 600"]


def test_a_feed_inside_another_engines_callback_sends_each_order_to_its_own_engine():
    inner_on_bar = f"""def (mutable ctx, msg, ind) {{
        submitOrder(ctx["engine"], ("{SYM}", msg["{SYM}"]["tradeTime"], 5, 10.0, 100, 1))
    }}"""
    inner = BT["createBacktester"](next(_names), config(), {"onBar": m.FunctionDef(inner_on_bar)}, False)
    inner_bars = m.Table.from_pandas(bars(steps=2))
    idle = BT["createBacktester"](next(_names), config(), {"onBar": m.FunctionDef(inner_on_bar)}, False)
    BT["appendQuotationMsg"](idle, bars(steps=2))
    dropped = BT["createBacktester"](next(_names), config(), {"onBar": m.FunctionDef(inner_on_bar)}, False)
    BT["dropBacktestEngine"](dropped)
    errors = []

    def outer_on_bar(ctx, msg, ind):
        engine = ctx["engine"]
        t = msg[SYM]["tradeTime"]
        BT["submitOrder"](engine, (SYM, t, m.Int(5), 10.0, 200, m.Int(1)))
        BT["appendQuotationMsg"](inner, inner_bars)          # the inner feed's orders go to the inner engine
        BT["submitOrder"](engine, (SYM, t, m.Int(5), 10.0, 300, m.Int(1)))
        BT["submitOrder"](idle, (SYM, t, m.Int(5), 10.0, 400, m.Int(1)), "L", m.Int(0))   # an engine not running
        try:
            BT["submitOrder"](dropped, (SYM, t, m.Int(5), 10.0, 500, m.Int(1)))
        except Exception as e:  # noqa: BLE001 - its text is checked below
            errors.append(str(e))

    outer = BT["createBacktester"](next(_names), config(), {"onBar": m.FunctionDef(outer_on_bar)}, False)
    BT["appendQuotationMsg"](outer, bars(steps=2))
    quantities = {}
    for name, engine in (("outer", outer), ("inner", inner), ("idle", idle)):
        quantities[name] = BT["getTradeDetails"](engine).to_pandas()["orderQty"].tolist()
        BT["dropBacktestEngine"](engine)
    assert quantities == {"outer": [200, 300], "inner": [100], "idle": [100, 400]}
    assert len(errors) == 1 and "The first arg must be a valid backtest engine." in errors[0]


def test_positions_of_symbols_traded_in_turn_follow_their_own_fills():
    # Orders and position reads hop between symbols: each read is its own symbol's running total.
    symbols = ("600000.XSHG", "600004.XSHG", "000001.XSHE")
    rng = np.random.default_rng(5)
    plan = [(symbols[k], int(q)) for k, q in zip(rng.integers(0, 3, 30), rng.integers(1, 5, 30) * 100)]
    orders = ", ".join(f'("{s}", {q})' for s, q in plan)
    on_bar = f"""def (mutable ctx, msg, ind) {{
        if (size(ctx["log"]) > 1) return
        e = ctx["engine"]
        t = msg["{symbols[0]}"]["tradeTime"]
        plan = [{orders}]
        for (p in plan) {{
            before = getPosition(e, p[0])
            submitOrder(e, (p[0], t, 5, 10.0, p[1], 1))
            ctx["log"].append!(p[0] + " " + string(getPosition(e, p[0])["longPosition"]))
        }}
    }}"""
    details, log = script_run(on_bar, bars(steps=2, symbols=symbols))
    held = pd.DataFrame(plan, columns=["symbol", "qty"]).groupby("symbol")["qty"].cumsum()
    assert log == [f"{s} {h}" for (s, _), h in zip(plan, held)]
    assert (details["orderStatus"] == 1).all() and len(details) == len(plan)


NO_ENGINE = "[PLUGIN::BACKTEST] The first arg must be a valid backtest engine."


@pytest.mark.parametrize("handle", [-1, 0, 2**62])
@pytest.mark.parametrize("fn", ["getConfig", "getAvailableCash", "appendEndMarker", "submitOrder"])
def test_a_number_naming_no_engine_is_refused_with_or_without_a_feed_running(handle, fn):
    """A LONG handle names an engine by its id: one that names none is refused, also while this thread runs
    another engine's feed."""
    refusals = []

    def on_bar(ctx, msg, ind):
        try:
            BT[fn](handle)
        except Exception as e:  # noqa: BLE001 - its text is checked below
            refusals.append(str(e))

    with pytest.raises(Exception, match=NO_ENGINE.replace("[", r"\[").replace(".", r"\.")):
        BT[fn](handle)
    engine = BT["createBacktester"](next(_names), config(), {"onBar": m.FunctionDef(on_bar)}, False)
    BT["appendQuotationMsg"](engine, bars(steps=2))
    BT["dropBacktestEngine"](engine)
    assert len(refusals) == 1 and refusals[0].endswith(NO_ENGINE)
