"""Values an interpreted strategy keeps from a step: a row, a field, a whole step dictionary, an entry of
items(), kept past the step, read what they read at their step, in every engine form that hands the
strategy dictionaries; reads within a step read that step."""
import pytest

import _ziraduzuz as m
import test_backtest_futures as futures
import test_backtest_multi as multi
import test_backtest_stock as stock
from backtest_helpers import BT, context_log, py
from crypto_backtest_helpers import CryptoRun, snapshot as crypto_snapshot, snapshots as crypto_snapshots


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


# Three steps of two symbols, each row's price differing from every other one.
A, B = "600000.XSHG", "600001.XSHG"
TIMES = ["2024-04-01 09:31", "2024-04-01 09:32", "2024-04-01 09:33"]
PRICES = [(10.0, 20.0), (11.0, 21.0), (12.0, 22.0)]


def steps(symbols):
    """(time, symbol, price) of every row, step after step."""
    return [(t, s, p) for t, prices in zip(TIMES, PRICES) for s, p in zip(symbols, prices)]


def subscriber(kind, metrics):
    def initialize(ctx):
        BT["subscribeIndicator"](ctx["engine"], kind, {k: m.Session().exec(v) for k, v in metrics.items()})
    return initialize


def stock_bars(on_step, symbols):
    run = stock.Run({"onBar": on_step, "initialize": subscriber("kline", {"twice": "<close*2>"})})
    run.feed(stock.bars([(s, t, p) for t, s, p in steps(symbols)]))
    run.end()
    run.drop()


def stock_snapshots(on_step, symbols):
    run = stock.Run({"onBar": None, "onSnapshot": on_step,
                     "initialize": subscriber("snapshot", {"twice": "<lastPrice*2>"})},
                    dataType=m.Int(1), matchingMode=m.Int(1))
    run.feed(stock.snapshots([(s, t + ":00", p, p - 0.01, p + 0.01) for t, s, p in steps(symbols)]))
    run.end()
    run.drop()


def futures_snapshots(on_step, symbols):
    run = futures.Run({"onBar": None, "onSnapshot": on_step,
                       "initialize": subscriber("snapshot", {"twice": "<lastPrice*2>"})},
                      dataType=m.Int(1), matchingMode=m.Int(1))
    run.feed(futures.snapshots([(t + ":00", p, p - 1, p + 1) for t, s, p in steps(symbols)], symbol=symbols[0]))
    run.end()
    run.drop()


def futures_bars(on_step, symbols):
    run = futures.Run({"onBar": on_step, "initialize": subscriber("kline", {"twice": "<close*2>"})})
    run.feed(futures.bars([(t, p) for t, s, p in steps(symbols)], symbol=symbols[0]))
    run.end()
    run.drop()


def crypto_rows(on_step, symbols):
    run = CryptoRun(callbacks={"onSnapshot": on_step}, msgAsPiecesOnSnapshot=True)
    contracts = {"BTCUSDT": 0, "BTCPERP": 2}
    run.feed(crypto_snapshots(*[crypto_snapshot(t + ":00", symbol=s, contract=contracts[s], last=p)
                                for t, s, p in steps(symbols)]))
    run.end()
    run.drop()


def multi_asset(on_step, symbols):
    run = multi.Run({"onBar": on_step, "initialize": subscriber("kline", {"twice": "<close*2>"})},
                    ref=multi.futures_reference(symbols[0]))
    # The first symbol a futures contract, the second a stock.
    run.feed({"multiAsset": multi.unified([(s, 1 if s == symbols[0] else 0, t, p) for t, s, p in steps(symbols)])})
    run.end()
    run.drop()


class Rows(dict):
    """A step of a form that hands its rows one call each, as the symbol -> row dictionary of the others."""

    def to_dict(self):
        return self


# name: (runner, the symbols of each step, price field, whether an indicator comes with the step, whether
#        each call gets one symbol's row rather than the step's symbol -> row dictionary)
FORMS = {
    "stock bars": (stock_bars, (A, B), "close", True, False),
    "stock snapshots": (stock_snapshots, (A, B), "lastPrice", True, True),
    "futures snapshots": (futures_snapshots, ("rb2405",), "lastPrice", True, True),
    "futures bars": (futures_bars, ("rb2405",), "close", True, False),
    "crypto snapshot rows": (crypto_rows, ("BTCUSDT", "BTCPERP"), "lastPrice", False, False),
    "multi-asset bars": (multi_asset, ("IF2404", A), "close", True, False),
}


def entry(d, symbol):
    """The (key, value) pair items() gives for the symbol."""
    return next(pair for pair in d.items() if py(pair[0]) == symbol)


# name: (keep(msg, ind, symbol, field) -> the kept thing, read(thing, symbol, field) -> a number or text,
#        whether it reads the indicator (whose field is "twice", read as half))
KEPT = {
    "row": (lambda msg, ind, s, f: msg[s], lambda r, s, f: py(r[f]), False),
    "field": (lambda msg, ind, s, f: msg[s][f], lambda v, s, f: py(v), False),
    "field read twice": (lambda msg, ind, s, f: (msg[s][f], msg[s][f]), lambda v, s, f: (py(v[0]), py(v[1])), False),
    "whole message": (lambda msg, ind, s, f: msg, lambda d, s, f: py(d[s][f]), False),
    "items() value": (lambda msg, ind, s, f: entry(msg, s)[1], lambda r, s, f: py(r[f]), False),
    "items() key": (lambda msg, ind, s, f: entry(msg, s)[0], lambda k, s, f: py(k), False),
    "items() pair": (lambda msg, ind, s, f: entry(msg, s), lambda p, s, f: (py(p[0]), py(p[1][f])), False),
    "unpacked items() value's field": (lambda msg, ind, s, f: [v[f] for k, v in msg.items() if py(k) == s][0],
                                       lambda v, s, f: py(v), False),
    "to_dict() row": (lambda msg, ind, s, f: msg.to_dict()[s], lambda r, s, f: py(r[f]), False),
    "row's items()": (lambda msg, ind, s, f: dict(msg[s].items()),
                      lambda d, s, f: {py(k): py(v) for k, v in d.items()}[f], False),
    "indicator row": (lambda msg, ind, s, f: ind[s], lambda r, s, f: py(r["twice"]) / 2, True),
    "indicator field": (lambda msg, ind, s, f: ind[s]["twice"], lambda v, s, f: py(v) / 2, True),
    "indicator items() value": (lambda msg, ind, s, f: [v for k, v in ind.items() if py(k) == s][0],
                                lambda r, s, f: py(r["twice"]) / 2, True),
    "indicator items() value's field": (lambda msg, ind, s, f: [v["twice"] for k, v in ind.items() if py(k) == s][0],
                                        lambda v, s, f: py(v) / 2, True),
    "whole indicator dictionary": (lambda msg, ind, s, f: ind, lambda d, s, f: py(d[s]["twice"]) / 2, True),
}


def want_reading(kept, symbol, field, price):
    if kept == "items() key":
        return symbol
    if kept == "items() pair":
        return (symbol, price)
    if kept == "field read twice":
        return (price, price)
    return price


@pytest.mark.parametrize("keep_every", [1, 2], ids=["kept every step", "kept every other step"])
@pytest.mark.parametrize("kept", list(KEPT))
@pytest.mark.parametrize("form", list(FORMS))
def test_a_kept_value_reads_its_own_step(form, kept, keep_every):
    runner, symbols, field, has_indicator, per_row = FORMS[form]
    keep, read, of_indicator = KEPT[kept]
    if of_indicator and not has_indicator:
        pytest.skip("no indicator comes with this form's steps")
    held, at_step = [], []

    def on_step(ctx, msg, ind):
        if per_row:
            symbol = py(msg["symbol"])
            msg, ind = Rows({symbol: msg}), Rows({symbol: ind})
        step = len(at_step) // (len(symbols) if per_row else 1)
        readings = {}
        # A multi-asset step's indicator rows are those of the accounts that subscribed; the other
        # accounts' symbols map to null.
        present = ({py(k) for k, v in ind.items() if not isinstance(v, m.Void)} if of_indicator
                   else {py(k) for k in msg.keys()})
        for symbol in [s for s in symbols if s in present]:
            thing = keep(msg, ind, symbol, field)
            readings[symbol] = read(thing, symbol, field)
            if step % keep_every == 0:
                held.append((step, symbol, thing))
        at_step.append(readings)

    runner(on_step, symbols)
    want = [{s: want_reading(kept, s, field, p) for s, p in zip(symbols, prices)} for prices in PRICES]
    if per_row:
        at_step = [{k: v for r in at_step[i:i + len(symbols)] for k, v in r.items()}
                   for i in range(0, len(at_step), len(symbols))]
    assert at_step == [{s: w[s] for s in got} for got, w in zip(at_step, want)]
    assert all(at_step) and len(at_step) == len(want)
    assert [(step, s, read(thing, s, field)) for step, s, thing in held] == \
        [(step, s, want[step][s]) for step, s, _ in held]


def test_a_kept_field_is_not_changed_by_a_later_read_of_the_same_row():
    """A field kept while the strategy keeps reading the same row's field by the same key object:
    the later reads show the later steps, the kept one its own."""
    kept, later = [], []
    key = "close"

    def on_bar(ctx, msg, ind):
        if not kept:
            kept.append(msg[A][key])
        later.append(py(msg[A][key]))

    stock_bars(on_bar, (A, B))
    assert later == [p[0] for p in PRICES]
    assert py(kept[0]) == PRICES[0][0]


# name: (write(row, field), whether it writes the indicator row (field "twice"))
WRITES = {
    "field set": (lambda row, f: row.__setitem__(f, 1000.0), False),
    "field scaled": (lambda row, f: row.__setitem__(f, float(py(row[f])) * 3), False),
    "new key": (lambda row, f: row.__setitem__("mine", 1.0), False),
    "indicator field set": (lambda row, f: row.__setitem__("twice", 1000.0), True),
}


@pytest.mark.parametrize("write", list(WRITES))
@pytest.mark.parametrize("form", list(FORMS))
def test_a_write_to_a_steps_row_reaches_no_later_step(form, write):
    """A strategy writing to the row (or indicator row) it was handed changes that step's dictionary only:
    every later step brings its own values and keys."""
    runner, symbols, field, has_indicator, per_row = FORMS[form]
    change, of_indicator = WRITES[write]
    if of_indicator and not has_indicator:
        pytest.skip("no indicator comes with this form's steps")
    seen = []

    def on_step(ctx, msg, ind):
        if per_row:
            symbol = py(msg["symbol"])
            msg, ind = Rows({symbol: msg}), Rows({symbol: ind})
        rows = ind if of_indicator else msg
        for symbol in [py(k) for k, v in rows.items() if not isinstance(v, m.Void)]:
            row = rows[symbol]
            seen.append((symbol, float(py(row["twice"])) / 2 if of_indicator else float(py(row[field])),
                         "mine" in [py(k) for k in row.keys()]))
            change(row, "twice" if of_indicator else field)

    runner(on_step, symbols)
    want = [(s, p, False) for t, s, p in steps(symbols)]
    assert sorted(seen) == sorted(w for w in want if w[0] in {s for s, _, _ in seen})
    assert len(seen) == len(want) or of_indicator


# (what onBar does after logging the close and the indicator on the second bar)
SCRIPT_WRITES = {
    "close set": "msg[s][`close] = 1000.0",
    "close erased": "erase!(msg[s], `close)",
    "close doubled": "msg[s][`close] = msg[s][`close] * 2.0",
    "indicator set": "ind[s][`ma] = 1000.0",
    "indicator erased": "erase!(ind[s], `ma)",
}


@pytest.mark.parametrize("write", list(SCRIPT_WRITES))
def test_a_script_strategys_write_to_a_bar_reaches_no_later_bar(write):
    closes = [10.0, 11.0, 12.0, 13.0, 14.0]
    on_bar = m.FunctionDef("""def (mutable ctx, mutable msg, mutable ind) {
        s = "600000.XSHG"
        ctx.log.append!(string(msg[s][`close]) + "/" + string(ind[s][`ma]))
        if (ctx.bars == 1) { %s }
        ctx.bars = ctx.bars + 1
    }""" % SCRIPT_WRITES[write])
    initialize = m.FunctionDef(subscriber("kline", {"ma": "<mavg(close, 2)>"}))
    engine = BT["createBacktester"](next(stock.Run.names),
                                    stock.config(context={"log": [""], "bars": 0}),
                                    {"onBar": on_bar, "initialize": initialize}, False)
    BT["appendQuotationMsg"](engine, stock.daily(closes))
    BT["appendEndMarker"](engine)
    ma = [""] + [str(round((a + b) / 2, 1)) for a, b in zip(closes, closes[1:])]
    assert context_log(engine) == [f"{c:g}/{a}" for c, a in zip(closes, ma)]
    BT["dropBacktestEngine"](engine)


def tick_messages(on_tick):
    import test_backtest_stock_tick as tick
    run = tick.Run({"onTick": on_tick})
    run.feed(tick.two_days())
    run.end()
    run.drop()


def test_tick_messages_kept_or_written_keep_their_own_rows():
    """Each entrust or trade message onTick is handed is its own: one kept keeps its row, a write to one
    reaches no later message."""
    unwritten, seen, kept = [], [], []
    tick_messages(lambda ctx, msg, ind: unwritten.append((py(msg["symbol"]), py(msg["price"]), py(msg["seqNum"]))))

    def on_tick(ctx, msg, ind):
        seen.append((py(msg["symbol"]), py(msg["price"]), py(msg["seqNum"])))
        kept.append((msg, msg["price"]))
        msg["price"] = -1.0
        msg["mine"] = 1

    tick_messages(on_tick)
    assert len(unwritten) == 6 and seen == unwritten
    assert [(py(k["symbol"]), py(price), py(k["seqNum"])) for k, price in kept] == unwritten
    assert all(py(k["price"]) == -1.0 for k, _ in kept)
