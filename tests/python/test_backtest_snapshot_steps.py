"""Level-2 snapshot steps read as tables: what the strategy sees of each step's rows, and the fills,
whatever way the rows reach the engine (one table, several appends cutting steps, a universe that
skips rows)."""
import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m
from backtest_helpers import BT, STOCK_YEAR, BacktestRun, config_from, engine_namer

SYMBOLS = ["600000.XSHG", "600036.XSHG", "601318.XSHG"]
SNAP_TYPES = {"symbol": "STRING", "symbolSource": "STRING", "timestamp": "TIMESTAMP", "lastPrice": "DOUBLE",
              "upLimitPrice": "DOUBLE", "downLimitPrice": "DOUBLE", "totalBidQty": "LONG", "totalOfferQty": "LONG",
              "bidPrice": "DOUBLE[]", "bidQty": "LONG[]", "offerPrice": "DOUBLE[]", "offerQty": "LONG[]"}
ARRAYS = [k for k, t in SNAP_TYPES.items() if t.endswith("[]")]


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


def config(**over):
    return config_from(dict(STOCK_YEAR, dataType=m.Int(1), matchingMode=m.Int(1), commission=0.0, tax=0.0,
                            msgAsTable=True), over)


def as_def(fn):
    return fn if isinstance(fn, m.FunctionDef) else m.FunctionDef(fn)


class Run(BacktestRun):
    """An engine of createBacktestEngine (its steps come as tables) whose only strategy callback is onSnapshot."""
    names = engine_namer("bt_snapshot_steps")

    def __init__(self, on_snapshot, on_order=None, on_trade=None):
        self.name = next(self.names)
        one, two = m.FunctionDef(lambda ctx: None), m.FunctionDef(lambda ctx, x: None)
        self.engine = BT["createBacktestEngine"](self.name, config(), None, one, one, None,
                                                 m.FunctionDef(on_snapshot),
                                                 two if on_order is None else as_def(on_order),
                                                 two if on_trade is None else as_def(on_trade), one, one)


def snapshot_frame(rounds=30, seed=3):
    """Every symbol once per 3-second round; books of 1 to 5 levels (a side may be empty)."""
    rng = np.random.default_rng(seed)
    rows = []
    start = pd.Timestamp("2024-01-02 09:30:00")
    for r in range(rounds):
        for s, symbol in enumerate(SYMBOLS):
            bid = round(10.0 * (s + 1) + 0.01 * rng.integers(-5, 6), 2)
            levels = int(rng.integers(0, 6)) if r % 7 == 3 else 5
            rows.append({
                "symbol": symbol, "symbolSource": "XSHG", "timestamp": start + pd.Timedelta(seconds=3 * r),
                "lastPrice": bid, "upLimitPrice": bid * 1.1, "downLimitPrice": bid * 0.9,
                "totalBidQty": 100 * levels, "totalOfferQty": 100 * levels,
                "bidPrice": [round(bid - 0.01 * k, 2) for k in range(levels)],
                "bidQty": [int(q) for q in rng.integers(1, 9, levels) * 100],
                "offerPrice": [round(bid + 0.01 * (k + 1), 2) for k in range(levels)],
                "offerQty": [int(q) for q in rng.integers(1, 9, levels) * 100]})
    frame = pd.DataFrame(rows)
    frame["timestamp"] = frame["timestamp"].astype("datetime64[ms]")
    return frame


def table(frame):
    data = frame.copy()
    for k in ARRAYS + ["symbol", "symbolSource"]:
        data[k] = pd.Series(list(data[k]), dtype=object, index=data.index)
    return m.Table.from_pandas(data, types=SNAP_TYPES)


def pieces(frame, cuts):
    return [frame.iloc[a:b] for a, b in zip([0] + cuts, cuts + [len(frame)])]


FEEDS = [
    ("one table", [], None),
    ("appends cutting steps", [1, 17, 40, 41], None),
    ("a universe skipping rows", [], SYMBOLS[::2]),
    ("both", [8, 50], SYMBOLS[1:]),
]


@pytest.mark.parametrize("cuts, universe", [f[1:] for f in FEEDS], ids=[f[0] for f in FEEDS])
def test_each_step_table_holds_the_rows_of_its_time(cuts, universe):
    frame = snapshot_frame()
    seen = []

    def on_snapshot(ctx, msg, ind):
        whole = msg.to_pandas()
        seen.append({
            "rows": whole.assign(**{k: whole[k].map(list) for k in ARRAYS}).to_dict("list"),
            "symbol": msg["symbol"].to_list(),
            "timestamp": msg["timestamp"].to_numpy(),
            **{k: [row.tolist() for row in msg[k].to_numpy()] for k in ARRAYS},
            "best": [float(row[0]) if len(row) else None for row in msg["bidPrice"].to_numpy()],
            "last": msg["lastPrice"].to_numpy().tolist()})

    run = Run(on_snapshot)
    if universe is not None:
        run.call("setUniverse", universe)
    for part in pieces(frame, cuts):
        run.feed(table(part))
    run.end()
    run.drop()

    kept = frame if universe is None else frame[frame["symbol"].isin(universe)]
    steps = [group for _, group in kept.groupby("timestamp", sort=True)]
    assert len(seen) == len(steps)
    for step, got in zip(steps, seen):
        expected = {k: list(step[k]) for k in SNAP_TYPES}
        assert got["rows"]["symbol"] == expected["symbol"]
        for k in SNAP_TYPES:
            values = got["rows"][k]
            if k == "timestamp":
                values = [pd.Timestamp(v) for v in values]
            assert values == expected[k], k
        assert got["symbol"] == expected["symbol"]
        assert got["timestamp"].dtype == np.dtype("datetime64[ms]")
        assert list(got["timestamp"]) == list(step["timestamp"].to_numpy())
        for k in ARRAYS:
            assert got[k] == expected[k], k
        assert got["best"] == [row[0] if row else None for row in expected["bidPrice"]]
        assert got["last"] == expected["lastPrice"]


@pytest.mark.parametrize("cuts, universe", [f[1:] for f in FEEDS[1:]], ids=[f[0] for f in FEEDS[1:]])
def test_fills_do_not_depend_on_how_the_rows_arrive(cuts, universe):
    """Orders that rest over later rows (each row then meets them) and orders that fill at once: the trade
    details equal those of the same rows, less the skipped ones, appended as one table."""
    frame = snapshot_frame(rounds=40, seed=11)

    def run_with(parts, universe):
        sent = []

        def on_snapshot(ctx, msg, ind):
            rows = msg.to_pandas()
            for symbol, stamp, bids, offers in zip(rows["symbol"], rows["timestamp"], rows["bidPrice"],
                                                   rows["offerPrice"]):
                if not len(bids) or not len(offers):
                    continue
                # a buy at the offer fills at once; one two ticks under the bid rests until the offer falls
                price = float(offers[0]) if len(sent) % 2 == 0 else round(float(bids[0]) - 0.02, 2)
                sent.append(symbol)
                BT["submitOrder"](ctx["engine"], (symbol, stamp, m.Int(5), price, 100, m.Int(1)))

        run = Run(on_snapshot)
        if universe is not None:
            run.call("setUniverse", universe)
        for part in parts:
            run.feed(table(part))
        run.end()
        details = run.frame("getTradeDetails")
        run.drop()
        return details

    got = run_with(pieces(frame, cuts), universe)
    kept = frame if universe is None else frame[frame["symbol"].isin(universe)].reset_index(drop=True)
    expected = run_with([kept], None)
    filled = got[got["orderStatus"].isin([0, 1])]
    assert len(filled) > 5 and (filled["tradeTime"] > filled["sendTime"]).any()
    pd.testing.assert_frame_equal(got, expected)


def book_rows(rows):
    """rows: (symbol, "HH:MM:SS" on 2024-01-02, best bid, best offer), 1,000 shares a level, one level a side."""
    frame = pd.DataFrame({
        "symbol": [r[0] for r in rows], "symbolSource": "XSHG",
        "timestamp": pd.to_datetime([f"2024-01-02 {r[1]}" for r in rows]).astype("datetime64[ms]"),
        "lastPrice": [r[2] for r in rows], "upLimitPrice": [r[2] * 1.1 for r in rows],
        "downLimitPrice": [r[2] * 0.9 for r in rows], "totalBidQty": 1000, "totalOfferQty": 1000,
        "bidPrice": [[r[2]] for r in rows], "bidQty": [[1000]] * len(rows), "offerPrice": [[r[3]] for r in rows],
        "offerQty": [[1000]] * len(rows)})
    return frame


def test_a_resting_order_fills_at_the_row_whose_offer_reaches_it():
    # the buy at 9.98 rests from 09:30:00; other symbols' rows come between; the offer of 600000 reaches
    # 9.98 at 09:30:06
    a, b = SYMBOLS[:2]
    frame = book_rows([(a, "09:30:00", 9.99, 10.00), (b, "09:30:00", 20.0, 20.01), (b, "09:30:03", 20.0, 20.01),
                       (a, "09:30:03", 9.99, 10.00), (b, "09:30:06", 20.0, 20.01), (a, "09:30:06", 9.97, 9.98),
                       (a, "09:30:09", 9.96, 9.97)])
    sent = []

    def on_snapshot(ctx, msg, ind):
        if not sent:
            sent.append(BT["submitOrder"](ctx["engine"], (a, msg["timestamp"].to_numpy()[0], m.Int(5), 9.98, 100,
                                                          m.Int(1))))

    run = Run(on_snapshot)
    run.feed(table(frame))
    run.end()
    details = run.frame("getTradeDetails")
    run.drop()
    fills = details[details["orderStatus"].isin([0, 1])]
    assert fills["tradeTime"].tolist() == [pd.Timestamp("2024-01-02 09:30:06")]
    assert fills["tradeQty"].tolist() == [100] and fills["tradePrice"].tolist() == [9.98]


def test_trades_kept_by_the_strategy_read_their_own_fill_after_later_ones():
    """Large buys at the best offer fill over several rows; the trade arguments onTrade kept are read only
    at the end, after every later fill and order: each holds its own fill, as the trade details do."""
    frame = snapshot_frame(rounds=40, seed=5)
    kept, steps = [], []

    def on_snapshot(ctx, msg, ind):
        steps.append(1)
        if len(steps) % 5 == 1:
            offers = msg["offerPrice"].to_numpy()
            symbols = msg["symbol"].to_list()
            for symbol, stamp, offer in zip(symbols, msg["timestamp"].to_numpy(), offers):
                if len(offer):
                    BT["submitOrder"](ctx["engine"], (symbol, stamp, m.Int(5), float(offer[0]), 1500, m.Int(1)))

    run = Run(on_snapshot, on_trade=lambda ctx, trades: kept.append(trades))
    run.feed(table(frame))
    run.end()
    details = run.frame("getTradeDetails")
    run.drop()

    fills = details[details["orderStatus"].isin([0, 1])].reset_index(drop=True)
    read = pd.DataFrame([{k: trade[k].to_python() for k in ("orderId", "symbol", "tradeQty", "tradePrice",
                                                            "totalVolume", "tradeTime")}
                         for batch in kept for trade in (batch[i] for i in range(len(batch)))])
    assert len(read) == len(fills) and fills["orderId"].duplicated().any()
    assert read["orderId"].tolist() == fills["orderId"].tolist()
    assert read["symbol"].tolist() == fills["symbol"].tolist()
    assert read["tradeQty"].tolist() == fills["tradeQty"].tolist()
    assert read["tradePrice"].tolist() == fills["tradePrice"].tolist()
    assert read["totalVolume"].tolist() == fills.groupby("orderId")["tradeQty"].cumsum().tolist()
    assert [pd.Timestamp(t) for t in read["tradeTime"]] == fills["tradeTime"].tolist()


def test_one_function_serving_onorder_and_ontrade_reads_each_calls_own_argument():
    """The same function object is onOrder and onTrade: every call reads the notice or the fills it was
    given (an order's status and traded quantity, a batch's fills), in the order the trade details list them."""
    frame = snapshot_frame(rounds=30, seed=9)
    calls, steps = [], []

    def on_snapshot(ctx, msg, ind):
        steps.append(1)
        if len(steps) % 4 == 1:
            symbols, stamps, offers = msg["symbol"].to_list(), msg["timestamp"].to_numpy(), msg["offerPrice"].to_list()
            for symbol, stamp, offer in zip(symbols, stamps, offers):
                if offer:
                    BT["submitOrder"](ctx["engine"], (symbol, stamp, m.Int(5), offer[0], 1200, m.Int(1)))

    def plain(item):
        return {k: v.to_python() for k, v in item.to_dict().items()}

    def on_event(ctx, arg):
        first = plain(arg[0])
        if "status" in first:
            calls.append(("order", first["orderId"], first["status"], first["tradeQty"]))
        else:
            for i in range(len(arg)):
                trade = plain(arg[i])
                calls.append(("trade", trade["orderId"], trade["tradeQty"]))

    shared = m.FunctionDef(on_event)
    run = Run(on_snapshot, on_order=shared, on_trade=shared)
    run.feed(table(frame))
    run.end()
    details = run.frame("getTradeDetails")
    run.drop()

    fills = details[details["orderStatus"].isin([0, 1])]
    trades = [c[1:] for c in calls if c[0] == "trade"]
    assert trades == list(zip(fills["orderId"], fills["tradeQty"]))
    orders = [c[1:] for c in calls if c[0] == "order"]
    assert len(orders) > len(trades) > 10
    done = {}
    for order_id, status, traded in orders:
        assert traded >= done.get(order_id, 0)
        done[order_id] = traded
    assert done == fills.groupby("orderId")["tradeQty"].sum().to_dict()
