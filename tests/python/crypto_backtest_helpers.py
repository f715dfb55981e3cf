"""What the crypto backtest tests share: security reference and funding tables, configurations,
snapshot and bar tables in exact decimals, order tuples and one engine with Python callbacks."""
import datetime as dt
from decimal import Decimal as D

import pandas as pd

import _ziraduzuz as m
from backtest_helpers import BT, config_from, engine_namer, py

DEC = "DECIMAL128(8)"
DAY = dt.date(2024, 1, 2)
SPOT = dict(symbol="BTCUSDT", contractType=0, contractSize=1, marginRatio=0, tradeUnit=1, takerRate="0.001",
            makerRate="0.0005", deliveryCommissionMode=2)
PERP = dict(symbol="BTCPERP", contractType=2, contractSize=1, marginRatio="0.1", tradeUnit=1, takerRate=0,
            makerRate=0, deliveryCommissionMode=2)
FUT = dict(symbol="BTC0329", contractType=1, contractSize=1, marginRatio="0.1", tradeUnit=1, takerRate=0,
           makerRate=0, deliveryCommissionMode=2)
REFERENCE_TYPES = {"symbol": "SYMBOL", "contractType": "INT", "contractSize": DEC, "marginRatio": DEC,
                   "tradeUnit": DEC, "takerRate": DEC, "makerRate": DEC, "deliveryCommissionMode": "INT"}
SNAPSHOT_TYPES = {"contractType": "INT", "symbol": "SYMBOL", "symbolSource": "SYMBOL", "timestamp": "TIMESTAMP",
                  "tradingDay": "DATE", "lastPrice": DEC, "upLimitPrice": DEC, "downLimitPrice": DEC,
                  "totalBidQty": DEC, "totalOfferQty": DEC, "bidPrice": DEC + "[]", "bidQty": DEC + "[]",
                  "offerPrice": DEC + "[]", "offerQty": DEC + "[]", "highPrice": DEC, "lowPrice": DEC}
BAR_TYPES = {"contractType": "INT", "symbol": "SYMBOL", "symbolSource": "SYMBOL", "tradeTime": "TIMESTAMP",
             "tradingDay": "DATE", "open": DEC, "low": DEC, "high": DEC, "close": DEC, "volume": DEC,
             "amount": DEC, "upLimitPrice": DEC, "downLimitPrice": DEC}


def dec(v):
    return None if v is None else D(str(v))


def frame_of(types, rows):
    frame = pd.DataFrame({name: pd.Series([r[name] for r in rows], dtype=object) for name in types})
    for name, kind in types.items():
        if kind == "TIMESTAMP":
            frame[name] = pd.to_datetime([r[name] for r in rows]).astype("datetime64[ms]")
        elif kind == "DATE":
            frame[name] = pd.to_datetime([r[name] for r in rows]).astype("datetime64[s]")
        elif kind == "INT":
            frame[name] = frame[name].astype("int32")
    return m.Table.from_pandas(frame, types=types)


def reference(*rows):
    rows = rows or (SPOT, PERP, FUT)
    return frame_of(REFERENCE_TYPES, [{k: dec(v) if REFERENCE_TYPES[k] == DEC else v for k, v in r.items()}
                                      for r in rows])


def funding(rows=(), mark=True):
    """rows: (symbol, time, rate[, mark])."""
    types = {"symbol": "SYMBOL", "settlementTime": "TIMESTAMP", "lastFundingRate": DEC}
    if mark:
        types["markPrice"] = DEC
    data = [{"symbol": r[0], "settlementTime": r[1], "lastFundingRate": dec(r[2]),
             "markPrice": dec(r[3]) if len(r) > 3 else None} for r in rows]
    if not data:
        data = [{"symbol": "NONE", "settlementTime": "2000-01-01", "lastFundingRate": D(0), "markPrice": None}]
    return frame_of(types, data)


def config(**over):
    return config_from({"startDate": DAY, "endDate": dt.date(2024, 12, 31), "strategyGroup": "cryptocurrency",
                        "cash": {"spot": 10000.0, "futures": 10000.0, "option": 10000.0},
                        "dataType": m.Int(1), "matchingMode": m.Int(1), "fundingRate": funding()}, over)


def snapshot(time, symbol="BTCUSDT", contract=0, last=100, bids=((99, 5),), offers=((101, 5),), day=None):
    return {"contractType": contract, "symbol": symbol, "symbolSource": "X", "timestamp": time,
            "tradingDay": day or time[:10], "lastPrice": dec(last), "upLimitPrice": None, "downLimitPrice": None,
            "totalBidQty": dec(sum(q for _, q in bids)), "totalOfferQty": dec(sum(q for _, q in offers)),
            "bidPrice": [dec(p) for p, _ in bids], "bidQty": [dec(q) for _, q in bids],
            "offerPrice": [dec(p) for p, _ in offers], "offerQty": [dec(q) for _, q in offers],
            "highPrice": None, "lowPrice": None}


def snapshots(*rows):
    return frame_of(SNAPSHOT_TYPES, list(rows))


def bar(time, symbol="BTCUSDT", contract=0, close=100, low=None, high=None, volume=1000, day=None):
    return {"contractType": contract, "symbol": symbol, "symbolSource": "X", "tradeTime": time,
            "tradingDay": day or time[:10], "open": dec(close), "low": dec(close if low is None else low),
            "high": dec(close if high is None else high), "close": dec(close), "volume": dec(volume),
            "amount": None, "upLimitPrice": None, "downLimitPrice": None}


def bars(*rows):
    return frame_of(BAR_TYPES, list(rows))


def order(symbol, price, qty, direction=1, order_type=5, time="2024-01-02 09:30:00"):
    """The twelve-field order tuple."""
    return (symbol, "X", pd.Timestamp(time), m.Int(order_type), dec(price), dec(0), dec(0), dec(qty),
            m.Int(direction), dec(0), m.Int(0), pd.Timestamp(time))


def as_python(d):
    return {py(k): py(v) for k, v in d.items()}


names = engine_namer("bt_crypto")


class CryptoRun:
    """One cryptocurrency engine; steps[i](engine) runs inside the i-th delivery to onSnapshot/onBar."""

    def __init__(self, steps=(), callbacks=None, ref=None, bar_data=False, **cfg):
        self.orders, self.trades, self.deliveries, self.calls = [], [], [], []
        self.steps = list(steps)
        self.errors = []

        def on_quote(ctx, msg, ind):
            self.deliveries.append(sorted(py(k) for k, _ in msg.items()) if hasattr(msg, "items") else msg)
            i = len(self.deliveries) - 1
            if i < len(self.steps) and self.steps[i] is not None:
                self.steps[i](ctx["engine"])

        fns = {"initialize": lambda ctx: self.calls.append("initialize"),
               "beforeTrading": lambda ctx: self.calls.append("beforeTrading"),
               "finalize": lambda ctx: self.calls.append("finalize"),
               "onOrder": lambda ctx, o: self.orders.append(as_python(o)),
               "onTrade": lambda ctx, t: self.trades.append(as_python(t))}
        fns["onBar" if bar_data else "onSnapshot"] = on_quote
        fns.update(callbacks or {})
        fns = {k: m.FunctionDef(v) for k, v in fns.items() if v is not None}
        self.engine = BT["createBacktester"](next(names), config(**cfg), fns, False,
                                             reference() if ref is None else ref)

    def feed(self, table):
        BT["appendQuotationMsg"](self.engine, table)

    def end(self):
        BT["appendEndMarker"](self.engine)

    def call(self, fn, *args):
        return BT[fn](self.engine, *args)

    def equity(self, account):
        row = self.call("getTotalPortfolios", account).to_pandas()
        return row.iloc[0].to_dict()

    def cash(self, account="spot"):
        return py(self.call("getAvailableCash", account))

    def drop(self):
        BT["dropBacktestEngine"](self.engine)


def submit(engine, tuple_, account="", label=""):
    """The ids the engine gave the order, as a list."""
    ids = BT["submitOrder"](engine, tuple_, label, m.Int(0), account)
    return [int(py(ids[i])) for i in range(len(ids))]
