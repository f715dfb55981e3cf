"""The bar walk over appended tables: each step's rows and the latest price per symbol, read block by block,
against pandas: symbols of every length (short, usual, longer than an inline engine string), text and
symbol-typed columns, prices with nulls, steps of varying symbols and steps split
across two appended tables, in tables longer than a block of rows."""
import datetime as dt

import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m
from backtest_helpers import BT, config_from, engine_namer, py

SYMBOLS = ["A", "600000.XSHG", "000001.XSHE.LONGER", "A_SYMBOL_TEXT_LONGER_THAN_ANY_INLINE_ONE.XSHG", "ZZ"]


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


def config(**over):
    return config_from({"startDate": dt.date(2024, 1, 1), "endDate": dt.date(2024, 12, 31), "strategyGroup": "stock",
                        "cash": 1e6, "dataType": m.Int(3), "matchingMode": m.Int(3), "commission": 0.0,
                        "tax": 0.0, "msgAsTable": True}, over)


NAMES = engine_namer("bt_bar_walk")


def table_engine(on_bar):
    """An engine whose Python onBar gets each step's bars as a table; the other callbacks do nothing."""
    nothing1, nothing2 = m.FunctionDef(lambda ctx: None), m.FunctionDef(lambda ctx, x: None)
    return BT["createBacktestEngine"](next(NAMES), config(), None, nothing1, nothing1, m.FunctionDef(on_bar), None,
                                      nothing2, nothing2, nothing1, nothing1)


def random_bars(seed, steps, nulls):
    """`steps` minute steps over two days, each listing a random subset of SYMBOLS in a random order."""
    rng = np.random.default_rng(seed)
    times, symbols = [], []
    day_starts = [pd.Timestamp("2024-01-02 09:31"), pd.Timestamp("2024-01-03 09:31")]
    for k in range(steps):
        t = day_starts[k * 2 // steps] + pd.Timedelta(minutes=k)
        chosen = rng.permutation(len(SYMBOLS))[: rng.integers(1, len(SYMBOLS) + 1)]
        times += [t] * len(chosen)
        symbols += [SYMBOLS[i] for i in chosen]
    n = len(times)
    close = np.round(rng.uniform(5, 15, n), 3)
    if nulls:
        close[rng.random(n) < 0.1] = np.nan
    return pd.DataFrame({"symbol": pd.Series(symbols, dtype=object),
                         "tradeTime": pd.DatetimeIndex(times).astype("datetime64[ms]"),
                         "open": close, "low": close, "high": close, "close": close,
                         "volume": np.full(n, 100, dtype=np.int64), "upLimitPrice": np.full(n, 20.0),
                         "downLimitPrice": np.full(n, 1.0)})


def expected_steps(frame):
    """Per step: its symbols in row order and every priced symbol's latest valid close (a null close keeps the
    one before; a symbol with none yet has no price)."""
    steps, latest = [], {}
    for _, step in frame.groupby("tradeTime", sort=True):
        for s, c in zip(step["symbol"], step["close"].astype(float)):
            if not np.isnan(c):
                latest[s] = c
        steps.append((list(step["symbol"]), dict(latest)))
    return steps


CASES = [  # (id, symbol type, null prices, rows per appended table)
    ("string", "STRING", False, 600),
    ("symbol", "SYMBOL", False, 600),
    ("string nulls", "STRING", True, 300),
    ("symbol nulls small tables", "SYMBOL", True, 7),
]


@pytest.mark.parametrize("symbol_type, nulls, table_rows", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_steps_and_latest_prices_follow_the_rows(symbol_type, nulls, table_rows):
    frame = random_bars(len(symbol_type) + table_rows, 400, nulls)
    seen = []

    def on_bar(ctx, msg, ind):
        prices = {py(k): py(v) for k, v in BT["getLastestPrices"](ctx["engine"]).items()}
        seen.append((list(msg["symbol"].to_list()), prices))

    engine = table_engine(on_bar)
    types = {"symbol": symbol_type}
    # Table boundaries fall anywhere, inside steps too.
    for start in range(0, len(frame), table_rows):
        BT["appendQuotationMsg"](engine, m.Table.from_pandas(frame.iloc[start:start + table_rows].reset_index(drop=True),
                                                             types=types))
    BT["appendEndMarker"](engine)
    BT["dropBacktestEngine"](engine)
    expected = expected_steps(frame)
    assert len(seen) == len(expected)
    for (symbols, prices), (want_symbols, want_prices) in zip(seen, expected):
        assert symbols == want_symbols
        assert prices == pytest.approx(want_prices)


def test_a_strategy_rewriting_the_walked_symbols_leaves_the_rows_read_their_symbols():
    # The rows of the table are read a block at a time: the texts of a block outlive a change the
    # strategy makes to the column meanwhile, whatever form the column held them in.
    n = 6
    close = np.arange(n) + 10.0
    frame = pd.DataFrame({"symbol": pd.Series(["600000.XSHG", "000001.XSHE"] * 3, dtype=object),
                          "tradeTime": pd.DatetimeIndex(np.repeat(pd.date_range("2024-01-02 09:31", periods=3,
                                                                                freq="min"), 2)).astype("datetime64[ms]"),
                          "open": close, "low": close, "high": close, "close": close,
                          "volume": np.full(n, 100, dtype=np.int64), "upLimitPrice": np.full(n, 20.0),
                          "downLimitPrice": np.full(n, 1.0)})
    table = m.Table.from_pandas(frame)
    session = m.Session()
    session.variable({"t": table})
    steps = []

    def on_bar(ctx, msg, ind):
        steps.append(len(msg["symbol"].to_list()))
        session.exec('update t set symbol = "RENAMED_TO_A_TEXT_LONGER_THAN_ANY_INLINE_ONE"')

    engine = table_engine(on_bar)
    BT["appendQuotationMsg"](engine, table)
    BT["appendEndMarker"](engine)
    prices = {py(k): py(v) for k, v in BT["getLastestPrices"](engine).items()}
    BT["dropBacktestEngine"](engine)
    assert steps == [2, 2, 2]
    assert prices == {"600000.XSHG": 14.0, "000001.XSHE": 15.0}
