"""Vendor files write 0 for "no value": a bar priced at 0 fills no resting order in matching modes 1 and 2
(futures, options, crypto and stock minute bars), as the same bar without a price or the data without it;
in snapshot matching (mode 1) a snapshot whose level prices are all missing on both sides leaves the
matcher's previous snapshot as the data without that row would, while levels at 0 are empty levels and a
side without levels is an empty side."""
import math

import pandas as pd
import pytest

import _ziraduzuz as m
from backtest_helpers import BT
import crypto_backtest_helpers as crypto
import test_backtest_futures as futures
import test_backtest_option as option
import test_backtest_stock as stock

NAN = math.nan


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


def fills_of(run):
    details = run.frame("getTradeDetails")
    return details[details.orderStatus.isin([0, 1])][["tradePrice", "tradeQty"]].values.tolist()


def blanked(frame, blank):
    """The three-bar `frame` with its middle bar's prices `blank`, or that bar left out when `blank` is None."""
    if blank is None:
        return frame.drop(index=1).reset_index(drop=True)
    frame = frame.copy()
    frame.loc[1, ["open", "low", "high", "close"]] = blank
    return frame


def contract_bars(kit, rows, price, blank, mode):
    """A buy of 1 at `price` rests under the three bars `rows` of the futures or option `kit`."""
    frame = kit.bars(rows).to_pandas()
    sent = []

    def on_bar(ctx, msg, ind):
        if not sent:
            sent.append(BT["submitOrder"](ctx["engine"], kit.order("2024-01-02 09:31", price, 1, 1, 5)))

    run = kit.Run({"onBar": on_bar}, matchingMode=m.Int(mode))
    run.feed(m.Table.from_pandas(blanked(frame, blank), types={"tradingDay": "DATE"}))
    run.end()
    got = fills_of(run)
    run.drop()
    return got


def futures_bars(blank, mode):
    """A buy of 1 at 3,450 rests under bars at 3,500."""
    return contract_bars(futures, [(f"2024-01-02 09:3{i}", 3500.0, 4000.0, 3000.0) for i in (1, 2, 3)], 3450.0,
                         blank, mode)


def option_bars(blank, mode):
    """A buy of 1 at 0.05 rests under bars at 0.06."""
    return contract_bars(option, [(f"2024-01-02 09:3{i}", 0.06, 2.9) for i in (1, 2, 3)], 0.05, blank, mode)


def stock_bars(blank, mode):
    """A buy of 100 at 9.9 rests under bars at 10."""
    frame = stock.bars([(stock.SYM, f"2024-01-02 09:3{i}", 10.0, 11.0, 9.0) for i in (1, 2, 3)])
    sent = []

    def on_bar(ctx, msg, ind):
        if not sent:
            sent.append(BT["submitOrder"](ctx["engine"], stock.order(stock.SYM, "2024-01-02 09:31", 9.9, 100, 1)))

    run = stock.Run({"onBar": on_bar}, matchingMode=m.Int(mode), dataType=m.Int(3))
    run.feed(blanked(frame, blank))
    run.end()
    got = fills_of(run)
    run.drop()
    return got


def crypto_bars(blank, mode):
    """A perpetual: a buy of 1 at 41,000 rests under bars at 41,500 (decimals have no NaN: a missing bar's
    prices are nulls)."""
    symbol = crypto.PERP["symbol"]
    middle = crypto.bar("2024-01-02 09:32:00", symbol, 2, close=0 if blank == 0 else None)
    rows = [crypto.bar("2024-01-02 09:31:00", symbol, 2, close=41500)] + ([] if blank is None else [middle]) + \
        [crypto.bar("2024-01-02 09:33:00", symbol, 2, close=41500)]
    run = crypto.CryptoRun([lambda e: crypto.submit(e, crypto.order(symbol, 41000, 1, 1), account="futures")],
                           ref=crypto.reference(crypto.PERP), bar_data=True, dataType=m.Int(3),
                           matchingMode=m.Int(mode))
    run.feed(crypto.bars(*rows))
    run.end()
    got = [(float(t["tradePrice"]), float(t["tradeQty"])) for t in run.trades]
    run.drop()
    return got


BAR_ROADS = {"futures": futures_bars, "option": option_bars, "stock": stock_bars, "crypto": crypto_bars}


@pytest.mark.parametrize("blank", [0.0, NAN], ids=["zero", "missing"])
@pytest.mark.parametrize("mode", [1, 2])
@pytest.mark.parametrize("road", BAR_ROADS)
def test_a_bar_priced_at_zero_fills_no_resting_order(road, mode, blank):
    # A resting buy filled at its limit against a bar of 0s on futures, options and crypto.
    got = BAR_ROADS[road](blank, mode)
    assert got == BAR_ROADS[road](None, mode) == []


# ---- snapshot levels in matching mode 1

def level_frame(rows, types, symbol, source, qty, extra):
    """rows: (time, last, bid prices, offer prices), `qty` at each level and in each side's total."""
    n = len(rows)
    data = {"symbol": [symbol] * n, "symbolSource": [source] * n, "lastPrice": [r[1] for r in rows],
            "upLimitPrice": [extra[0]] * n, "downLimitPrice": [extra[1]] * n, "totalBidQty": [qty] * n,
            "totalOfferQty": [qty] * n, "bidPrice": [list(r[2]) for r in rows],
            "bidQty": [[qty] * len(r[2]) for r in rows], "offerPrice": [list(r[3]) for r in rows],
            "offerQty": [[qty] * len(r[3]) for r in rows]}
    if "highPrice" in types:
        data["highPrice"] = data["lowPrice"] = [r[1] for r in rows]
    frame = pd.DataFrame({k: pd.Series(v, dtype=object if types[k].endswith("[]") or types[k] == "STRING" else None)
                          for k, v in data.items()})
    times = pd.to_datetime([r[0] for r in rows]).astype("datetime64[ms]")
    frame.insert(2, "timestamp", times)
    if "tradingDay" in types:
        frame.insert(3, "tradingDay", times.normalize())
    return m.Table.from_pandas(frame, types=types)


def stock_levels(middle):
    """A buy of 500 at 10.10 rests behind the 10,000 the book shows at 10.10; `middle` (bid and offer prices)
    is a snapshot between that one and one trading 10,000 at 10.10."""
    rows = [("2024-01-02 10:00:00", 10.11, [10.10], [10.11])]
    if middle is not None:
        rows.append(("2024-01-02 10:00:03", 10.11) + middle)
    rows.append(("2024-01-02 10:00:06", 10.10, [10.09], [10.11]))
    sent = []

    def on_snapshot(ctx, msg, ind):
        if not sent:
            sent.append(BT["submitOrder"](ctx["engine"], (stock.SYM, msg["timestamp"], m.Int(5), 10.10, 500, m.Int(1))))

    run = stock.Run({"onBar": None, "onSnapshot": on_snapshot}, dataType=m.Int(1), matchingMode=m.Int(1))
    run.feed(level_frame(rows, stock.SNAP_TYPES, stock.SYM, "XSHG", 10000, (20.0, 1.0)))
    run.end()
    got = fills_of(run)
    run.drop()
    return got


def futures_levels(middle):
    """A sale of 2 rests at the best offer 101; `middle` is a snapshot between that one and one whose best
    offer is 102 (the level at 101 consumed) with its last price below the sale."""
    rows = [("2024-01-02 10:00:00", 100.5, [100.0], [101.0])]
    if middle is not None:
        rows.append(("2024-01-02 10:00:03", 100.5) + middle)
    rows.append(("2024-01-02 10:00:06", 100.5, [100.0], [102.0]))
    sent = []

    def on_snapshot(ctx, msg, ind):
        if not sent:
            sent.append(BT["submitOrder"](ctx["engine"], futures.order("2024-01-02 10:00:00", 101.0, 2, 2, 5)))

    run = futures.Run({"onBar": None, "onSnapshot": on_snapshot}, dataType=m.Int(1), matchingMode=m.Int(1))
    run.feed(level_frame(rows, futures.SNAP_TYPES, futures.SYM, "SHFE", 100, (110.0, 90.0)))
    run.end()
    got = fills_of(run)
    run.drop()
    return got


def crypto_levels(middle):
    """A perpetual: a sale of 2 rests at the best offer 101; `middle` is a snapshot between that one and one
    whose best offer is 102 (decimal levels have no NaN: a missing level price is a null)."""
    symbol = crypto.PERP["symbol"]
    book = dict(bids=((100, 100),), offers=((101, 100),))
    rows = [crypto.snapshot("2024-01-02 10:00:00", symbol, 2, last=100.5, **book)]
    if middle is not None:
        bids, offers = ([None if p is None or p != p else p for p in side] for side in middle)
        rows.append(crypto.snapshot("2024-01-02 10:00:03", symbol, 2, last=100.5, bids=[(p, 100) for p in bids],
                                    offers=[(p, 100) for p in offers]))
    rows.append(crypto.snapshot("2024-01-02 10:00:06", symbol, 2, last=100.5, bids=((100, 100),),
                                offers=((102, 100),)))
    run = crypto.CryptoRun([lambda e: crypto.submit(e, crypto.order(symbol, 101, 2, 2, time="2024-01-02 10:00:00"),
                                                    account="futures")],
                           ref=crypto.reference(crypto.PERP), cash={"spot": 1e5, "futures": 1e5, "option": 1e5})
    run.feed(crypto.snapshots(*rows))
    run.end()
    got = [[float(t["tradePrice"]), float(t["tradeQty"])] for t in run.trades]
    run.drop()
    return got


@pytest.mark.parametrize("road, middle, fills", [
    # Prices all missing on both sides: the previous snapshot stands, as without the row.
    ("stock", ([NAN], [NAN]), "as without"),
    ("stock", ([NAN, NAN], [NAN]), "as without"),
    ("futures", ([NAN], [NAN]), "as without"),
    ("crypto", ([NAN], [NAN]), "as without"),
    ("crypto", ([NAN, NAN], [NAN]), "as without"),
    # Levels at 0 are an empty book, which becomes the previous snapshot.
    ("stock", ([0.0], [0.0]), [[10.1, 500]]),        # nothing stands ahead at 10.10 any more
    ("futures", ([0.0], [0.0]), []),                 # no level at 101 was consumed
    ("stock", ([], []), [[10.1, 500]]),
    ("futures", ([], []), []),
    ("crypto", ([0.0], [0.0]), []),
    ("crypto", ([], []), []),
    # A side without levels while the other has some is an empty side.
    ("stock", ([NAN], [10.11]), [[10.1, 500]]),
    ("stock", ([10.10], [NAN]), []),
    ("futures", ([100.0], [NAN]), []),
    ("futures", ([NAN], [101.0]), [[101.0, 2]]),
    ("crypto", ([NAN], [101.0]), [[101.0, 2]]),
])
def test_a_snapshot_without_level_prices_leaves_the_previous_one(road, middle, fills):
    run = {"stock": stock_levels, "futures": futures_levels, "crypto": crypto_levels}[road]
    without = run(None)
    assert without == {"stock": [], "futures": [[101.0, 2]], "crypto": [[101.0, 2]]}[road]
    assert run(middle) == (without if fills == "as without" else fills)
