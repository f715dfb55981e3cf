"""Prices a strategy computes from float32 market data (a vendor's float32 columns cast with
`astype("float64")`): a price one tick from a float32 close, a limit as close x 1.1, a stop or a target a
few ticks off, carries float32's rounding and must trade as the decimal price does. Each run on
float32-cast data is checked against its decimal twin, the same run on the literal prices, on every
engine, at low, middle and high magnitudes; prices truly finer than the unit still go toward their side."""
import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m
import test_backtest_futures as fut
import test_backtest_margin as margin
import test_backtest_multi as multi
import test_backtest_option as opt
import test_backtest_stock as stock
import test_backtest_stock_tick as tick
import test_backtest_stock_tick_messages as tick_msg
from backtest_helpers import BT, float32, py


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


def decimal(price):
    return price


CASTS = [decimal, float32]
SYM = stock.SYM
BUY, SELL = 1, 3


def outcome(run, cash, held=lambda: None):
    """What a run did, less the order price the strategy gave (which differs between the twins): its trade
    rows, its cash and what it holds."""
    details = run.frame("getTradeDetails")
    rows = details[["direction", "tradePrice", "tradeQty", "orderStatus"]].values.tolist()
    got = (rows, py(cash()), held())
    run.drop()
    return got


def filled(rows):
    return [r for r in rows if r[-1] == 1]


def assert_same(cast, twin, digits=6):
    """The same trade rows (prices to `digits` decimals: matching mode 3 fills at the price given) and holdings;
    cash within a cent or 1e-9 of it, since a futures or option account values margin at the float32 last price."""
    def rounded(rows):
        return [[r[0], round(r[1], digits), *r[2:]] for r in rows]
    assert (rounded(cast[0]), *cast[2:]) == (rounded(twin[0]), *twin[2:])
    assert cast[1] == pytest.approx(twin[1], rel=1e-9, abs=0.01)


def assert_twins(go, close, tick_size, side):
    """`go(price, market)` run on the decimal prices and on their float32 casts, the price one tick from the
    close (`side` +1 up, -1 down) against a market at the price itself: both fill, and alike."""
    target = round(close + side * tick_size, 6)
    twin, cast = (go(c(close) + side * tick_size, c(target)) for c in CASTS)
    assert any(r[2] > 0 for r in twin[0]), f"the decimal twin did not fill: {twin}"
    assert_same(cast, twin)


# ---- one tick from the close: buys one tick above a close, sales one tick below it

# (side, close, tick): low (5-50), middle (50-512) and high (1,024-8,192) magnitudes, each a close whose float32
# plus or less the tick lands outside float32's own rounding of the unit.
STOCK_CASES = [
    pytest.param(-1, 32.54, 0.01, id="sale-32.54"), pytest.param(+1, 39.37, 0.01, id="buy-39.37"),
    pytest.param(-1, 249.94, 0.01, id="sale-249.94"), pytest.param(+1, 167.84, 0.01, id="buy-167.84"),
    pytest.param(-1, 1750.66, 0.01, id="sale-1750.66"), pytest.param(+1, 1862.69, 0.01, id="buy-1862.69"),
]


def direction_of(side):
    return BUY if side > 0 else SELL


class Made(stock.Run):
    """An engine createBacktestEngine made, driven as a Run."""

    def __init__(self, engine):
        self.engine = engine


def stock_bars_run(mode, side, close, tick_size, cast, strategy="python"):
    """Minute bars: the first at the close, the next two at the close one tick away. The strategy keeps the
    first bar's close and at the second sends a limit of 100 one tick from it."""
    target = round(close + side * tick_size, 6)
    direction = direction_of(side)
    data = stock.bars([(SYM, t, cast(p)) for t, p in
                       [("2024-01-02 09:31", close), ("2024-01-02 09:32", target), ("2024-01-02 09:33", target)]])
    data["volume"] = np.full(3, 100000, dtype=np.int64)
    cfg = dict(dataType=m.Int(3), matchingMode=m.Int(mode), context={"closes": [0.0]})
    if strategy in ("script", "jit"):
        on_bar = m.FunctionDef(f"""def (mutable ctx, msg, ind) {{
            bar = msg["{SYM}"]
            ctx.closes.append!(bar.close)
            if (size(ctx.closes) == 3) submitOrder(ctx.engine, ("{SYM}", bar.tradeTime, 5,
                ctx.closes[1] {'+' if side > 0 else '-'} {tick_size!r}, 100, {direction}))
        }}""")
    else:
        closes = []

        def on_bar(ctx, msg, ind):
            bar = msg[SYM]
            closes.append(py(bar["close"]))
            if len(closes) == 2:
                BT["submitOrder"](ctx["engine"], (SYM, bar["tradeTime"], m.Int(5), closes[0] + side * tick_size,
                                                  100, m.Int(direction)))
    if strategy == "positional":
        one, two = m.FunctionDef(lambda ctx: None), m.FunctionDef(lambda ctx, x: None)
        run = Made(BT["createBacktestEngine"](next(stock.Run.names), stock.config(**cfg), None, one, one,
                                              m.FunctionDef(on_bar), None, two, two, one, one))
    else:
        run = stock.Run({"onBar": on_bar}, jit=strategy == "jit", **cfg)
    if direction == SELL:
        run.call("setPosition", SYM, 100, 10.0)
    run.feed(data)
    run.end()
    return outcome(run, lambda: run.call("getAvailableCash"),
                   lambda: run.frame("getDailyPosition")["longPosition"].tolist())


@pytest.mark.parametrize("mode", [1, 2])
@pytest.mark.parametrize("side, close, tick_size", STOCK_CASES)
def test_stock_bars_one_tick_from_a_float32_close_trade_as_the_decimal_twin(mode, side, close, tick_size):
    twin, cast = (stock_bars_run(mode, side, close, tick_size, c) for c in CASTS)
    assert filled(twin[0]) == [[direction_of(side), round(close + side * tick_size, 6), 100, 1]]
    assert_same(cast, twin)


@pytest.mark.parametrize("strategy", ["script", "jit", "positional"])
@pytest.mark.parametrize("side, close, tick_size", [STOCK_CASES[0], STOCK_CASES[3], STOCK_CASES[4]])
def test_script_jit_and_positional_strategies_trade_as_the_decimal_twin(strategy, side, close, tick_size):
    twin, cast = (stock_bars_run(1, side, close, tick_size, c, strategy) for c in CASTS)
    assert filled(twin[0]) == [[direction_of(side), round(close + side * tick_size, 6), 100, 1]]
    assert_same(cast, twin)


def stock_snapshots(kind):
    def go(price, market, direction):
        def submit(ctx, msg, ind):
            if not sent:
                sent.append(BT["submitOrder"](ctx["engine"], (SYM, msg["timestamp"], m.Int(kind), price, 100,
                                                              m.Int(direction))))
        sent = []
        run = stock.Run({"onBar": None, "onSnapshot": submit}, dataType=m.Int(1), matchingMode=m.Int(1))
        if direction == SELL:
            run.call("setPosition", SYM, 100, 10.0)
        frame = stock.snapshots([(SYM, t, market, market, market)
                                 for t in ["2024-01-02 10:00:00", "2024-01-02 10:00:03"]]).to_pandas()
        frame["upLimitPrice"], frame["downLimitPrice"] = round(market * 1.1, 2), round(market * 0.9, 2)
        run.feed(m.Table.from_pandas(frame, types=stock.SNAP_TYPES))
        run.end()
        return outcome(run, lambda: run.call("getAvailableCash"))
    return go


def tick_road(data_type, kind):
    def go(price, market, direction):
        def on_tick(ctx, msg, ind):
            # A bounded market order needs the symbol's last price: the order goes after the first deal.
            if py(msg["sourceType"]) == 1:
                deals.append(1)
            elif deals and not sent:
                sent.append(BT["submitOrder"](ctx["engine"], tick.order(SYM, msg["timestamp"], price, 100, direction,
                                                                        kind)))
        sent, deals = [], []
        run = tick.Run({"onTick": on_tick}, dataType=m.Int(data_type),
                       **(dict(frequency=None) if data_type == 6 else {}))
        if direction == SELL:
            run.call("setPosition", SYM, 100, 10.0)
        side = 2 if direction == BUY else 1
        rows = [tick.entrust(SYM, f"{tick.D1} 09:30:00.100", market, 500, side, 1),
                tick.entrust(SYM, f"{tick.D1} 09:30:00.200", market, 100, 3 - side, 2),
                tick.trade(SYM, f"{tick.D1} 09:30:00.300", market, 100, *((2, 1) if side == 2 else (1, 2))),
                tick.entrust(SYM, f"{tick.D1} 09:30:01.100", round(market * (1.05 if side == 2 else 0.95), 2), 500,
                             side, 3)]
        if data_type == 6:
            rows.insert(0, tick.snapshot(SYM, f"{tick.D1} 09:30:00.000", market, round(market * 1.1, 2),
                                         round(market * 0.9, 2)))
        run.feed(tick.frame(rows, with_snapshots=data_type == 6))
        run.end()
        return outcome(run, lambda: run.call("getAvailableCash"))
    return go


def tick_messages(price, market, direction):
    """Data type 0: records as text, the float32 price as its float64 text (32.529998779296875)."""
    def on_tick(ctx, msg, ind):
        if not sent:
            sent.append(BT["submitOrder"](ctx["engine"], (SYM, pd.Timestamp(f"{tick.D1} 09:30:01"), m.Int(5), price,
                                                          100, m.Int(direction))))
    sent = []
    run = tick_msg.Run({"onTick": on_tick}, frequency=None)
    if direction == SELL:
        run.call("setPosition", SYM, 100, 10.0)
    side = 2 if direction == BUY else 1
    run.feed(tick_msg.messages([
        tick_msg.entrust(SYM, f"{tick.D1} 09:30:00.100", repr(market), 500, side, 1, 1),
        tick_msg.entrust(SYM, f"{tick.D1} 09:30:07", round(market * (1.05 if side == 2 else 0.95), 2), 100, side, 2,
                         2),
        tick_msg.end_row(f"{tick.D1} 09:31:00")]))
    return outcome(run, lambda: run.call("getAvailableCash"))


STOCK_ROADS = {
    "ticks type 0": tick_messages,
    "snapshots": stock_snapshots(5),
    "snapshots bound 7": stock_snapshots(7),
    "snapshots bound 8": stock_snapshots(8),
    "ticks type 5": tick_road(5, 5),
    "ticks type 6": tick_road(6, 5),
    "ticks type 5 bound 10": tick_road(5, 10),
}


@pytest.mark.parametrize("road", list(STOCK_ROADS))
@pytest.mark.parametrize("side, close, tick_size", STOCK_CASES)
def test_stock_snapshots_and_ticks_trade_as_the_decimal_twin(road, side, close, tick_size):
    assert_twins(lambda p, mk: STOCK_ROADS[road](p, mk, direction_of(side)), close, tick_size, side)


@pytest.mark.parametrize("mode", [1, 2])
@pytest.mark.parametrize("side, close, tick_size", STOCK_CASES)
def test_securities_credit_trades_as_the_decimal_twin(mode, side, close, tick_size):
    # A buy on collateral and a short sale.
    direction = 1 if side > 0 else 4

    def go(price, market):
        run = margin.Run({margin.FRI: [margin.order(price, 100, direction)]}, matchingMode=m.Int(mode))
        run.feed(margin.two_days(market, market))
        run.end()
        return outcome(run, lambda: run.call("getAvailableCash"))
    assert_twins(go, close, tick_size, side)


# Futures at units of 0.001: index futures at a tick of 0.2 near 3,700, others lower.
FUTURES_CASES = [
    pytest.param(-1, 6.3, 0.2, id="sale-6.3"), pytest.param(-1, 111.3, 0.2, id="sale-111.3"),
    pytest.param(-1, 3706.8, 0.2, id="sale-3706.8"), pytest.param(+1, 3977.9, 0.2, id="buy-3977.9"),
]


@pytest.mark.parametrize("road", ["bars mode 1", "bars mode 2", "snapshots"])
@pytest.mark.parametrize("side, close, tick_size", FUTURES_CASES)
def test_futures_trade_as_the_decimal_twin(road, side, close, tick_size):
    direction = 1 if side > 0 else 2

    def go(price, market):
        def submit(ctx, msg, ind):
            if not run.orders:
                BT["submitOrder"](ctx["engine"], fut.order("2024-01-02 10:00:00", price, 1, direction, 5))
        on = {"onBar": None, "onSnapshot": submit} if road == "snapshots" else {"onBar": submit}
        run = fut.Run(on, matchingMode=m.Int(2 if road == "bars mode 2" else 1), ref=fut.reference(commission=0.0),
                      cash=1e8, **(dict(dataType=m.Int(1)) if road == "snapshots" else {}))
        limits = (market * 1.1, market * 0.9)
        if road == "snapshots":
            times = ["2024-01-02 10:00:00", "2024-01-02 10:00:03"]
            run.feed(fut.snapshots([(t, market, market, market) for t in times], limits=limits))
        else:
            run.feed(fut.bars([(t, market, *limits) for t in ["2024-01-02 10:00", "2024-01-02 10:01"]]))
        run.end()
        return outcome(run, lambda: run.call("getAvailableCash"), lambda: fut.held_lots(run))
    assert_twins(go, close, tick_size, side)


# Options at units of 0.0001, below 512.
OPTION_CASES = [
    pytest.param(-1, 0.4611, 0.0001, id="sale-0.4611"), pytest.param(-1, 25.2763, 0.0001, id="sale-25.2763"),
    pytest.param(-1, 438.9735, 0.0001, id="sale-438.9735"),
]


@pytest.mark.parametrize("mode", [1, 2])
@pytest.mark.parametrize("side, close, tick_size", OPTION_CASES)
def test_options_trade_as_the_decimal_twin(mode, side, close, tick_size):
    def go(price, market):
        def submit(ctx, msg, ind):
            if not run.orders:
                BT["submitOrder"](ctx["engine"], opt.order("2024-01-02 09:31", price, 1, 2, 5))
        run = opt.Run({"onBar": submit}, matchingMode=m.Int(mode), ref=opt.reference(multiplier=10.0), cash=1e8)
        run.feed(opt.bars([(t, market, 2.9) for t in ["2024-01-02 09:31", "2024-01-02 09:32"]]))
        run.end()
        return outcome(run, lambda: run.call("getAvailableCash"))
    assert_twins(go, close, tick_size, side)


@pytest.mark.parametrize("leg, side, close, tick_size", [
    ("stock", *STOCK_CASES[0].values), ("stock", *STOCK_CASES[3].values), ("stock", *STOCK_CASES[4].values),
    ("futures", *FUTURES_CASES[2].values), ("option", *OPTION_CASES[1].values),
])
def test_multi_asset_legs_trade_as_the_decimal_twin(leg, side, close, tick_size):
    symbol, asset = {"stock": (multi.STOCK, 0), "futures": (multi.FUT, 1), "option": (multi.CALL, 2)}[leg]
    direction = (1 if side > 0 else 3) if leg == "stock" else (1 if side > 0 else 2)
    qty = 100 if leg == "stock" else 1

    def go(price, market):
        def submit(ctx, msg, ind):
            if not run.orders:
                BT["submitOrder"](ctx["engine"], multi.order(symbol, "2024-04-01 09:30:00", price, qty, direction))
        if leg == "stock":
            run = multi.Run({"onBar": submit}, cash={"stock": 1e8}, matchingMode=m.Int(1))
        elif leg == "futures":
            run = multi.Run({"onBar": submit}, ref=multi.futures_reference(), cash={"stock": 1e6, "futures": 1e8},
                            matchingMode=m.Int(1))
        else:
            run = multi.Run({"onBar": submit}, ref=multi.mixed_reference(), cash={"stock,futures,option": 1e8},
                            matchingMode=m.Int(1))
        if leg == "stock" and direction == 3:
            run.call("setPosition", symbol, 100, 10.0, 10.0, "stock")
        times = ["2024-04-01 09:30", "2024-04-01 09:31"]
        rows = [(symbol, asset, t, market, 3550.0) for t in times]
        run.feed({"multiAsset": multi.unified(rows, underlying=leg == "option")})
        run.end()
        return outcome(run, lambda: run.call("getAvailableCash", leg))
    assert_twins(go, close, tick_size, side)


# ---- stops and take-profits a few ticks off a float32 close

@pytest.mark.parametrize("mode", [3, 1, 2])
@pytest.mark.parametrize("closes, stop, take_profit", [
    # A stop of the day-1 close less 0.3, reached by bars at it.
    pytest.param([10.07, 9.9, 9.77, 9.77], lambda c: c(10.07) - 0.3, lambda c: 11.0, id="stop-9.77"),
    # A take-profit of the day-1 close plus 0.3.
    pytest.param([10.14, 10.2, 10.44, 10.44], lambda c: 9.0, lambda c: c(10.14) + 0.3, id="take-profit-10.44"),
    pytest.param([2960.87, 2961.0, 2961.17, 2961.17], lambda c: 2000.0, lambda c: c(2960.87) + 0.3,
                 id="take-profit-2961.17"),
])
def test_stops_and_take_profits_off_a_float32_close_trigger_as_the_decimal_twin(mode, closes, stop, take_profit):
    def go(c):
        def on_bar(ctx, msg, ind):
            t = msg[SYM]["tradeTime"]
            if pd.Timestamp(py(t)).day == 2:
                BT["submitOrder"](ctx["engine"], stock.algo_order(t, c(closes[0]), 100, 1, stop(c), take_profit(c)),
                                  "", m.Int(5))
        frame = stock.daily([c(x) for x in closes])
        frame["upLimitPrice"], frame["downLimitPrice"] = c(closes[0] * 2), c(closes[0] / 2)
        frame["volume"] = np.full(len(frame), 100000, dtype=np.int64)
        run = stock.Run({"onBar": on_bar}, enableAlgoOrder=True, matchingMode=m.Int(mode), cash=1e7)
        run.feed(frame)
        run.end()
        return outcome(run, lambda: run.call("getAvailableCash"),
                       lambda: py(run.call("getPosition", SYM)["longPosition"]))
    twin, cast = go(decimal), go(float32)
    # The order fills and its close is triggered on the third day.
    assert [r[0] for r in twin[0] if r[-1] == 1] == [1, 3] and twin[2] == 0
    assert_same(cast, twin, digits=3)


# ---- matching mode 3's price limits

@pytest.mark.parametrize("side, close, ratio", [
    (+1, 15.69, 1.1), (+1, 11.95, 1.1), (+1, 27.65, 1.1), (+1, 1141.69, 1.1), (-1, 3195.05, 0.9),
])
def test_an_order_at_a_limit_computed_from_a_float32_close_is_refused_as_the_decimal_twin(side, close, ratio):
    direction = direction_of(side)

    def go(c):
        def on_bar(ctx, msg, ind):
            BT["submitOrder"](ctx["engine"], stock.order(SYM, "2024-01-02 15:00", c(close) * ratio, 100, direction))
        run = stock.Run({"onBar": on_bar}, outputOrderInfo=True, cash=1e7)
        if direction == SELL:
            run.call("setPosition", SYM, 100, 10.0)
        limit = c(close * ratio)
        run.feed(stock.bars([(SYM, "2024-01-02 15:00", c(close), *((limit, c(close * 0.9)) if side > 0 else
                                                                    (c(close * 1.1), limit)))]))
        run.end()
        reasons = run.frame("getTradeDetails").orderInfo.tolist()
        return outcome(run, lambda: run.call("getAvailableCash"),
                       lambda: py(run.call("getPosition", SYM)["longPosition"])) + (reasons,)
    twin, cast = go(decimal), go(float32)
    assert [r[-1] for r in twin[0]] == [-1]
    assert twin[3] == ["[PLUGIN::BACKTEST] The order price is " +
                       ("greater than or equal to the limit up price." if side > 0 else
                        "less than or equal to the limit down price.")]
    assert_same(cast, twin, digits=3)


# ---- what stays as it was

def limit_on_bars(price, direction, market):
    """A limit of 100 at `price` sent at the first of two minute bars flat at `market`, in matching mode 1: the
    fills (trade price, quantity) and the position."""
    def submit(ctx, msg, ind):
        if not sent:
            sent.append(BT["submitOrder"](ctx["engine"], (SYM, msg[SYM]["tradeTime"], m.Int(5), price, 100,
                                                          m.Int(direction))))
    sent = []
    run = stock.Run({"onBar": submit}, dataType=m.Int(3), matchingMode=m.Int(1), cash=1e7)
    if direction == SELL:
        run.call("setPosition", SYM, 100, 10.0)
    data = stock.bars([(SYM, t, market) for t in ["2024-01-02 09:31", "2024-01-02 09:32"]])
    data["volume"] = np.full(2, 100000, dtype=np.int64)
    run.feed(data)
    run.end()
    rows, _, held = outcome(run, lambda: 0.0, lambda: py(run.call("getPosition", SYM)["longPosition"]) or 0)
    return [r[1:3] for r in filled(rows)], held


@pytest.mark.parametrize("direction, price, market, fill", [
    # Truly finer than the unit, further from it than a float32 step: toward the order's side.
    (SELL, 10.00001, 10.0, None),
    (SELL, 32.5305, 32.531, 32.531), (SELL, 32.5305, 32.53, None),
    (BUY, 10.9995, 11.0, None), (BUY, 10.9995, 10.999, 10.999),
    # Within float32's step of the unit (9.5e-7 at 10): the unit, where float32 data can't tell them apart.
    (SELL, 10.0000005, 10.0, 10.0),
    # Past 8,192 a float32 step is half a unit or more: only the unit's own float32 is on it.
    (SELL, float32(9000.12) - 0.01, float32(9000.11), None), (SELL, float32(9000.12), float32(9000.12), 9000.12),
])
def test_a_price_further_than_a_float32_step_from_its_unit_goes_toward_its_side(direction, price, market, fill):
    fills, held = limit_on_bars(price, direction, market)
    assert fills == ([] if fill is None else [[fill, 100]])
    assert held == (100 if (fill is None) != (direction == BUY) else 0)
