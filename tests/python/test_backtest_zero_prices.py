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


# ---- deals priced 0 in snapshots, quotes and tick records

import test_backtest_bond as bond  # noqa: E402
import test_backtest_stock_tick as tick  # noqa: E402
import test_backtest_stock_tick_messages as records  # noqa: E402


def rows_of(frame):
    """A result table's rows, missing cells as None, so that two runs compare whole."""
    return frame.astype(object).where(frame.notna(), None).values.tolist()


def outcome(run, *extra):
    """Everything a deal could have moved: the trade details, the days' portfolios and `extra` (onOrder and
    onTrade rows, last prices)."""
    try:
        return rows_of(run.frame("getTradeDetails")), rows_of(run.frame("getDailyTotalPortfolios")), list(extra)
    finally:
        run.drop()


STOCK_DEAL_TYPES = dict(stock.SNAP_TYPES, tradePrice="DOUBLE[]", tradeQty="LONG[]")


def stock_snapshot_deals(deals):
    """Data type 2: 600000.XSHG at 10.00 between 9.99 and 10.01 with a buy of 100 at 9.995 resting from the
    first row; the middle row trades `deals`, 1,000 each."""
    rows = [("2024-01-02 10:00:0{}".format(s), 10.0, [9.99], [10.01]) for s in (0, 3, 6)]
    frame = level_frame(rows, stock.SNAP_TYPES, stock.SYM, "XSHG", 10000, (20.0, 1.0)).to_pandas()
    frame["tradePrice"] = pd.Series([[], list(deals), []], dtype=object)
    frame["tradeQty"] = pd.Series([[], [1000] * len(deals), []], dtype=object)
    sent = []

    def on_snapshot(ctx, msg, ind):
        if not sent:
            sent.append(BT["submitOrder"](ctx["engine"], (stock.SYM, msg["timestamp"], m.Int(5), 9.995, 100,
                                                          m.Int(1))))

    run = stock.Run({"onBar": None, "onSnapshot": on_snapshot}, dataType=m.Int(2), matchingMode=m.Int(1))
    run.feed(m.Table.from_pandas(frame, types=STOCK_DEAL_TYPES))
    run.end()
    return outcome(run)


def interbank_deals(channel):
    def run_with(deals):
        """240001.IB quoted 100.0 / 100.5 on `channel`, a buy of 1,000,000 at 100.2 resting from the first row;
        the middle row trades `deals`, 1,000,000 each."""
        rows = [("10:00:00", [100.0], [100.5], []), ("10:01:00", [100.0], [100.5], list(deals)),
                ("10:02:00", [100.0], [100.5], [])]
        frame = bond.interbank_levels(rows, NAN).to_pandas()
        frame["symbolSource"] = channel
        sent, lasts = [], []

        def on_snapshot(ctx, msg, ind):
            e = ctx["engine"]
            if not sent:
                sent.append(BT["submitOrder"](e, bond.bond_order("2024-04-10 10:00:00", 1, 100.2, 1_000_000,
                                                                 channel=channel)))
            lasts.append(bond.as_dict(BT["getLastestPrices"](e, bond.SYM)).get(bond.SYM))

        run = bond.Run({"onBar": None, "onSnapshot": on_snapshot}, dataType=m.Int(2), matchingMode=m.Int(1),
                       cash=1e9)
        run.feed(m.Table.from_pandas(frame, types=bond.SNAP_TYPES))
        run.end()
        return outcome(run, run.orders, run.trades, lasts)
    return run_with


def exchange_bond_deals(deals, dirty_of_zero=0.0):
    """019547.SH offered 98.0 / 100.5, a buy of 100 at 99.0 resting; a trade message for each of `deals` at
    10:00:05 (a deal's dirty price is its clean one plus 1.1, `dirty_of_zero` with a clean 0)."""
    lasts = []

    def on_snapshot(ctx, msg, ind):
        e = ctx["engine"]
        if not lasts:
            BT["submitOrder"](e, bond.bond_order("2024-04-10 10:00:01", 1, 99.0, 100, symbol=bond.XSYM, settl=2))
        lasts.append(bond.as_dict(BT["getLastestPrices"](e, bond.XSYM)).get(bond.XSYM))

    trades = [dict(bond.trade("10:00:05", p), tradeDirty=dirty_of_zero if p == 0 else p + 1.1) for p in deals]
    rows = [bond.offer(t, bid=98.0, ask=100.5) for t in ("10:00:00", "10:00:03")] + trades + \
        [bond.offer(t, bid=98.0, ask=100.5) for t in ("10:00:10", "10:00:15")]
    run = bond.xshg_run(onSnapshot=on_snapshot)
    run.feed(bond.xshg(rows))
    run.end()
    return outcome(run, run.orders, run.trades, lasts)


def tick_deals(data_type):
    def run_with(deals):
        """600000.XSHG: an exchange offer of 1,000 at 10.2 and a bid of 1,000 at 10.0 rest from 09:30:00.100;
        the user's buy of 500 at 10.1 rests from the first step; `deals` of a market sale (its number in no
        book) against the bid at 09:30:01.500, 100 each, and an entrust at 09:30:03.000 closes the step."""
        at = "2024-01-02 09:30:0"
        rows = [tick.entrust(tick.SH, at + "0.100", 10.2, 1000, 2, 1),
                tick.entrust(tick.SH, at + "0.100", 10.0, 1000, 1, 2)]
        rows += [tick.trade(tick.SH, at + "1.500", p, 100, 2, 99) for p in deals]
        rows += [tick.entrust(tick.SH, at + "3.000", 10.3, 100, 2, 3)]
        if data_type == 6:
            rows.insert(0, tick.snapshot(tick.SH, at + "0.100", 10.1))
        sent = []

        def on_tick(ctx, msg, ind):
            if not sent:
                sent.append(BT["submitOrder"](ctx["engine"], tick.order(tick.SH, msg["timestamp"], 10.1, 500, 1)))

        over = dict(dataType=m.Int(6), frequency=None) if data_type == 6 else {}
        run = tick.Run({"onTick": on_tick}, **over)
        data = tick.frame(rows, with_snapshots=data_type == 6)
        run.feed(data if data_type == 6 else m.Table.from_pandas(data, types=tick.TICK_TYPES))
        run.end()
        return outcome(run)
    return run_with


def record_deals(deals):
    """Data type 0 (records as text), the tick road's book and buy."""
    at = "2024-01-02 09:30:0"
    rows = [records.entrust(records.SH, at + "0.100", 10.2, 1000, 2, 1, 1),
            records.entrust(records.SH, at + "0.100", 10.0, 1000, 1, 2, 2)]
    # A record's text holds a missing price as an empty field.
    rows += [records.trade(records.SH, at + "1.500", "" if p != p else p, 100, 2, 99, 3 + i)
             for i, p in enumerate(deals)]
    rows += [records.entrust(records.SH, at + "3.000", 10.3, 100, 2, 3, 9)]
    sent = []

    def on_tick(ctx, msg, ind):
        if not sent:
            sent.append(BT["submitOrder"](ctx["engine"], tick.order(records.SH, pd.Timestamp(at + "0.100"), 10.1,
                                                                    500, 1)))

    run = records.Run({"onTick": on_tick}, frequency=m.Int(1000))
    run.feed(records.messages(rows))
    run.end()
    return outcome(run)


def crypto_deals(deals):
    """Data type 2: BTCUSDT at 100 between 99 and 101, a buy of 2 at 100 resting from the first row; the middle
    row trades `deals`, 1 each (decimals have no NaN: a missing deal is a null)."""
    from crypto_backtest_helpers import DEC, SNAPSHOT_TYPES, frame_of
    rows = [crypto.snapshot(f"2024-01-02 09:30:0{s}") for s in (0, 3, 6)]
    for row, traded in zip(rows, ([], deals, [])):
        row.update(tradePrice=[None if p != p else crypto.dec(p) for p in traded],
                   tradeQty=[crypto.dec(1)] * len(traded))
    run = crypto.CryptoRun([lambda e: crypto.submit(e, crypto.order("BTCUSDT", 100, 2))], dataType=m.Int(2))
    run.feed(frame_of(dict(SNAPSHOT_TYPES, tradePrice=DEC + "[]", tradeQty=DEC + "[]"), rows))
    run.end()
    got = (run.orders, run.trades, run.equity("spot"))
    run.drop()
    return got


# road: (run of a list of deal prices, a deal price below the resting buy, or None where deals meet no order)
DEAL_ROADS = {
    "stock snapshots": (stock_snapshot_deals, 9.99),
    "interbank X_BOND": (interbank_deals("X_BOND"), 100.1),
    "interbank ESP": (interbank_deals("ESP"), 100.1),
    "exchange bonds": (exchange_bond_deals, 98.9),
    "exchange bonds, dirty given": (lambda deals: exchange_bond_deals(deals, 101.1), 98.9),
    "ticks, data type 5": (tick_deals(5), 10.05),
    "ticks, data type 6": (tick_deals(6), 10.05),
    "records, data type 0": (record_deals, 10.05),
    "crypto snapshots": (crypto_deals, None),
}


@pytest.mark.parametrize("road, deals", [
    ("stock snapshots", [0.0]), ("stock snapshots", [10.0, 0.0]), ("stock snapshots", [0.0, 10.0]),
    ("interbank X_BOND", [0.0]), ("interbank ESP", [0.0]), ("interbank X_BOND", [100.6, 0.0]),
    ("exchange bonds", [0.0]), ("exchange bonds", [100.0, 0.0]), ("exchange bonds, dirty given", [0.0]),
    ("ticks, data type 5", [0.0]), ("ticks, data type 6", [0.0]), ("records, data type 0", [0.0]),
    ("crypto snapshots", [0.0]), ("crypto snapshots", [100.0, 0.0]),
])
def test_a_deal_priced_0_is_left_out_as_a_missing_one_is(road, deals):
    run, below = DEAL_ROADS[road]
    removed = run([p for p in deals if p != 0])
    assert run(deals) == removed
    assert run([NAN if p == 0 else p for p in deals]) == removed
    # The same deal below the resting buy fills it: the deals reach the matcher on this road.
    if below is not None:
        assert run([below if p == 0 else p for p in deals]) != removed
