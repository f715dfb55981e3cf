"""NumPy arrays and pandas frames over engine storage hold that storage, not the engine value they came
from: whatever the engine does to the owner afterwards (grows it to new storage, clears it, writes over
it, drops it), an array keeps the values it had and never reads or writes freed memory. Zero copy
stays: each road is still a view at first."""
import gc
import threading

import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m
from backtest_helpers import BT, STOCK_YEAR, BacktestRun, config_from, engine_namer, py


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


GROW = "double(seq(1, 100000))"
ROWS = "table(double(seq(1, 100000)) as p, seq(1, 100000) as q, timestamp(seq(1, 100000)) as ts)"


def churn(s):
    """Allocations of every size, which would take any storage freed under an array."""
    for _ in range(3):
        s.exec("junk = rand(1.0, 300000); small = rand(100, 8); mid = table(rand(1.0, 5000) as a); junk = 0")
    gc.collect()


def assert_kept(array, expected):
    # Read by the engine first: its copy of the values is checked by the address sanitizer too.
    assert m.Session().exec("x", {"x": array}).to_list() == expected
    assert array.tolist() == expected


# A table of three fixed-width columns, answered as the script's value.
TABLE = "t = table(1.0 2 3 4 as p, 1 2 3 4 as q, timestamp(1 2 3 4) as ts); t"

# Each road: the script that makes the owner, how Python takes its array, the change the engine makes
# after, and the values the array had.
ROADS = [
    ("DOUBLE column, append",
     TABLE, lambda t: t["p"].to_numpy(),
     f"t.append!({ROWS})", [1.0, 2.0, 3.0, 4.0]),
    ("INT column, append",
     TABLE, lambda t: t["q"].to_numpy(),
     f"t.append!({ROWS})", [1, 2, 3, 4]),
    ("TIMESTAMP column, append",
     TABLE,
     lambda t: t["ts"].to_numpy().view(np.int64), f"t.append!({ROWS})", [1, 2, 3, 4]),
    ("column read as an attribute, append",
     TABLE, lambda t: t.p.to_numpy(),
     f"t.append!({ROWS})", [1.0, 2.0, 3.0, 4.0]),
    ("column, clear then append",
     TABLE, lambda t: t["p"].to_numpy(),
     f"t.clear!(); t.append!({ROWS})", [1.0, 2.0, 3.0, 4.0]),
    ("column, clear then a short append in the same room",
     TABLE, lambda t: t["p"].to_numpy(),
     "t.clear!(); t.append!(table(9.0 8 as p, 9 8 as q, timestamp(9 8) as ts))", [1.0, 2.0, 3.0, 4.0]),
    ("column, update in place",
     TABLE, lambda t: t["p"].to_numpy(),
     "update t set p = p * 10", [1.0, 2.0, 3.0, 4.0]),
    ("column, sorted in place",
     TABLE, lambda t: t["p"].to_numpy(),
     "sortBy!(t, `p, false)", [1.0, 2.0, 3.0, 4.0]),
    ("column, dropped with its table",
     TABLE, lambda t: t["p"].to_numpy(),
     "dropColumns!(t, `p); undef(`t)", [1.0, 2.0, 3.0, 4.0]),
    ("session variable, append",
     "v = 1.0 2 3 4; v", lambda v: v.to_numpy(), f"append!(v, {GROW})", [1.0, 2.0, 3.0, 4.0]),
    ("session variable, sorted in place",
     "v = 4.0 3 2 1; v", lambda v: v.to_numpy(), "sort!(v)", [4.0, 3.0, 2.0, 1.0]),
    ("session variable, element written",
     "v = 1.0 2 3 4; v", lambda v: v.to_numpy(), "v[0] = 100.0", [1.0, 2.0, 3.0, 4.0]),
    ("dictionary member, append",
     "d = dict(STRING, ANY); d[`a] = 1.0 2 3 4; d", lambda d: d["a"].to_numpy(),
     f"append!(d[`a], {GROW})", [1.0, 2.0, 3.0, 4.0]),
    ("memoryview of a column's array",
     TABLE,
     lambda t: np.asarray(memoryview(t["p"].to_numpy())), f"t.append!({ROWS})", [1.0, 2.0, 3.0, 4.0]),
    ("matrix, element written",
     "x = matrix(1.0 2, 3.0 4); x", lambda x: x.to_numpy().T.ravel(), "x[0] = 100.0", [1.0, 2.0, 3.0, 4.0]),
]


@pytest.mark.parametrize("make, take, change, values", [r[1:] for r in ROADS], ids=[r[0] for r in ROADS])
def test_an_array_keeps_its_values_whatever_the_engine_does_to_the_owner(make, take, change, values):
    s = m.Session()
    array = take(s.exec(make))
    gc.collect()
    s.exec(change)
    churn(s)
    assert_kept(array, values)
    assert not array.flags.writeable


def test_the_array_is_a_view_until_the_engine_moves_and_a_later_read_shows_the_change():
    s = m.Session()
    t = s.exec("t = table(1.0 2 3 4 as p); t")
    first = t["p"].to_numpy()
    assert np.shares_memory(first, t["p"].to_numpy())
    s.exec(f"t.append!(table({GROW} as p))")
    churn(s)
    assert_kept(first, [1.0, 2.0, 3.0, 4.0])
    again = s.exec("t")["p"].to_numpy()
    assert len(again) == 100004 and again[:6].tolist() == [1.0, 2.0, 3.0, 4.0, 1.0, 2.0]
    assert not np.shares_memory(first, again)


def test_the_rows_of_an_array_vector_keep_their_values_after_it_grows():
    s = m.Session()
    rows = s.exec("av = arrayVector(2 4, 1.0 2 3 4); av").to_numpy()
    s.exec("for (i in 0:2000) { av.append!([double(seq(1, 100))]) }")
    churn(s)
    assert [r.tolist() for r in rows] == [[1.0, 2.0], [3.0, 4.0]]
    assert s.exec("av").to_numpy()[1].tolist() == [3.0, 4.0]


def test_a_vector_wrapper_read_again_follows_its_value_and_the_kept_array_keeps_its_own():
    s = m.Session()
    v = s.exec("v = 1.0 2 3 4; v")
    held = v.to_numpy()
    s.exec(f"append!(v, {GROW})")
    churn(s)
    # The wrapper holds the engine vector itself: it reads its rows of now, and the array its own.
    assert len(v.to_numpy()) == 100004
    assert_kept(held, [1.0, 2.0, 3.0, 4.0])


def test_to_pandas_frames_keep_their_values_after_the_table_grows():
    s = m.Session()
    frame = s.exec("t = table(1.0 2 3 4 as p, 1 2 3 4 as q); t").to_pandas()
    s.exec(f"t.append!(table({GROW} as p, seq(1, 100000) as q))")
    churn(s)
    assert frame.p.tolist() == [1.0, 2.0, 3.0, 4.0] and frame.q.tolist() == [1, 2, 3, 4]


def test_a_shared_tables_column_is_read_at_its_rows_of_one_moment():
    s = m.Session()
    t = s.exec("share table(1.0 2 3 4 as p) as held_storage_shared; held_storage_shared")
    array = t["p"].to_numpy()
    s.exec(f"held_storage_shared.append!(table({GROW} as p))")
    churn(s)
    assert_kept(array, [1.0, 2.0, 3.0, 4.0])
    assert len(t["p"].to_numpy()) == 100004
    s.exec("undef(`held_storage_shared, SHARED)")


def test_arrays_of_a_shared_table_read_while_another_thread_appends_hold_whole_prefixes():
    s = m.Session()
    t = s.exec("share table(100:0, [`x], [DOUBLE]) as held_storage_appended; held_storage_appended")
    done = threading.Event()

    def append():
        writer = m.Session()
        for k in range(300):
            writer.exec(f"held_storage_appended.append!(table(double({k * 50} + til(50)) as x))")
        done.set()

    thread = threading.Thread(target=append)
    thread.start()
    held = []
    while not done.is_set() or not held:
        held.append(t["x"].to_numpy())
    thread.join()
    churn(s)
    for array in held:
        # Every array is a prefix of whole appends, with the values they had.
        assert len(array) % 50 == 0
        assert np.array_equal(array, np.arange(len(array), dtype=np.float64))
    assert len(t["x"].to_numpy()) == 15000
    s.exec("undef(`held_storage_appended, SHARED)")


# ---- fast_convert: writable frames ----

def long_table(s):
    return s.exec("t = table(long(1 2 3 4) as a, long(10 20 30 40) as q); t")


def test_fast_convert_writes_reach_the_table_while_it_has_not_moved():
    s = m.Session()
    # Room for 100 rows: the appends below fit in it, so the table stays where it is.
    t = s.exec("t = table(100:0, `a`q, [LONG, LONG]); t.append!(table(1 2 3 4 as a, 10 20 30 40 as q)); t")
    df = m.fast_convert(t)
    assert np.shares_memory(df.a.to_numpy(), m.fast_convert(t).a.to_numpy())
    df.iloc[0, 0] = -1
    assert s.exec("t.a").to_list() == [-1, 2, 3, 4]
    s.exec("t.append!(table(5 6 as a, 50 60 as q))")
    df.iloc[1, 0] = -2
    assert s.exec("t.a").to_list() == [-1, -2, 3, 4, 5, 6]
    assert df.a.tolist() == [-1, -2, 3, 4]


@pytest.mark.parametrize("change", [
    "t.append!(table(long(seq(1, 100000)) as a, long(seq(1, 100000)) as q))",
    "t.clear!(); t.append!(table(long(seq(1, 100000)) as a, long(seq(1, 100000)) as q))",
    "update t set q = q + 1",
    "dropColumns!(t, `q); undef(`t)",
], ids=["append", "clear then append", "update", "drop"])
def test_fast_convert_frames_keep_their_storage_after_the_table_moves(change):
    s = m.Session()
    df = m.fast_convert(long_table(s))
    gc.collect()
    s.exec(change)
    churn(s)
    assert_kept(df.q.to_numpy(), [10, 20, 30, 40])
    # A write after the move stays in the frame: the table has other storage now.
    for i in range(4):
        df.iloc[i, 1] = -1
    churn(s)
    assert df.q.tolist() == [-1, -1, -1, -1]
    if "undef" not in change:
        assert s.exec("exec count(*) from t where q = -1").to_python() == 0


@pytest.mark.parametrize("take", [lambda t: t["a"].to_numpy(), lambda t: t.a.to_numpy()],
                         ids=["t[name]", "t.name"])
def test_a_read_only_array_keeps_its_values_when_a_later_frame_writes_the_table(take):
    """The frame still writes into the table; the array taken before it keeps the rows of its moment."""
    s = m.Session()
    t = long_table(s)
    kept = take(t)
    df = m.fast_convert(t)
    df.iloc[0, 0] = 99
    assert kept.tolist() == [1, 2, 3, 4]
    assert s.exec("t.a").to_list() == [99, 2, 3, 4]
    assert df.a.tolist() == [99, 2, 3, 4]
    # Frames made later still write through to the table and to each other.
    other = m.fast_convert(t)
    other.iloc[1, 0] = -2
    assert s.exec("t.a").to_list() == [99, -2, 3, 4] and df.a.tolist() == [99, -2, 3, 4]
    assert kept.tolist() == [1, 2, 3, 4]


def test_fast_convert_frame_outlives_its_table_wrapper():
    s = m.Session()
    df = m.fast_convert(long_table(s))
    s.exec("undef(`t)")
    gc.collect()
    churn(s)
    assert df.a.tolist() == [1, 2, 3, 4]


# ---- backtest results held between appends ----

SYM = "600000.XSHG"


def daily_bars(closes, start):
    days = pd.bdate_range(start, periods=len(closes))
    n = len(closes)
    return pd.DataFrame({
        "symbol": pd.Series([SYM] * n, dtype=object),
        "tradeTime": pd.to_datetime([f"{d.date()} 15:00" for d in days]).astype("datetime64[ms]"),
        "open": closes, "low": closes, "high": closes, "close": closes, "volume": np.full(n, 1000, dtype=np.int64),
        "upLimitPrice": [c * 1.1 for c in closes], "downLimitPrice": [c * 0.9 for c in closes]})


class StockRun(BacktestRun):
    names = engine_namer("bt_held_storage")

    @staticmethod
    def config(**over):
        return config_from(dict(STOCK_YEAR, dataType=m.Int(4), matchingMode=m.Int(3), commission=0.0, tax=0.0,
                                cash=1e8), over)


def buy_each_bar(ctx, msg, ind):
    bar = msg[SYM]
    BT["submitOrder"](ctx["engine"], (SYM, bar["tradeTime"], m.Int(5), float(py(bar["close"])), 100, m.Int(1)))


@pytest.mark.parametrize("getter", ["getDailyTotalPortfolios", "getDailyPosition"])
def test_backtest_result_arrays_keep_their_values_after_the_next_append(getter):
    run = StockRun({"onBar": buy_each_bar})
    closes = [10.0 + 0.01 * i for i in range(20)]
    run.feed(daily_bars(closes, "2024-01-02"))
    table = run.call(getter)
    names = [name for name, kind in table.types.items()
             if str(kind) in ("DOUBLE", "LONG", "INT") and name != "symbol"]
    assert len(names) >= 10
    arrays = {name: table[name].to_numpy() for name in names}
    before = {name: array.tolist() for name, array in arrays.items()}
    del table
    gc.collect()
    run.feed(daily_bars([12.0 + 0.01 * i for i in range(200)], "2024-02-01"))
    churn(m.Session())
    for name, array in arrays.items():
        assert_kept(array, before[name])
    assert len(run.call(getter)[names[0]].to_numpy()) > len(closes)
    run.drop()
