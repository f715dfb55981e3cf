"""The result tables a backtest hands out as its own (getDailyPosition, getDailyTotalPortfolios,
getTradeDetails, getDailyTradingStatistics) after the user edits them between two appends: the engine
writes its rows by column name, so a column the user added stays (null in the engine's rows) and an
order change is harmless; a column the engine writes that was dropped or retyped makes the engine's
next write fail naming the table and the column, and changes nothing."""
import datetime as dt

import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m
import test_backtest_bond as bnd
import test_backtest_futures as fut
import test_backtest_margin as mar
import test_backtest_multi as mul
import test_backtest_option as opt
from backtest_helpers import BT, STOCK_YEAR, BacktestRun, config_from, engine_namer, py

SYM = "600000.XSHG"
P = "[PLUGIN::BACKTEST] "


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


def stock_config(**over):
    return config_from(dict(STOCK_YEAR, dataType=m.Int(4), matchingMode=m.Int(3), commission=0.0, tax=0.0), over)


def day_bars(days, closes):
    n = len(days)
    return pd.DataFrame({
        "symbol": pd.Series([SYM] * n, dtype=object),
        "tradeTime": pd.to_datetime([f"{d} 15:00" for d in days]).astype("datetime64[ms]"),
        "open": closes, "low": closes, "high": closes, "close": closes,
        "volume": np.full(n, 1000, dtype=np.int64),
        "upLimitPrice": [c * 1.1 for c in closes], "downLimitPrice": [c * 0.9 for c in closes]})


FIRST = day_bars(["2024-01-02", "2024-01-03"], [10.0, 10.5])
LATER = day_bars(["2024-01-04", "2024-01-05"], [11.0, 11.5])
BUY_DAYS = {dt.date(2024, 1, 2), dt.date(2024, 1, 4)}


class StockRun(BacktestRun):
    """Buys 100 shares at the close of the first and the third day."""
    config = stock_config
    names = engine_namer("bt_result_edits")

    def __init__(self, **cfg):
        super().__init__({"onBar": self.on_bar}, **cfg)

    def on_bar(self, ctx, msg, ind):
        if py(ctx["tradeDate"]) in BUY_DAYS:
            bar = msg[SYM]
            BT["submitOrder"](ctx["engine"], (SYM, bar["tradeTime"], m.Int(5), py(bar["close"]), 100, m.Int(1)))


def edit(engine, script):
    m.Session().exec(script, {"e": engine})


def frames(run):
    return {name: run.frame(name) for name in ("getDailyPosition", "getDailyTotalPortfolios", "getTradeDetails")}


@pytest.fixture(scope="module")
def twin():
    """What an untouched engine answers after both appends."""
    run = StockRun()
    run.feed(FIRST)
    run.feed(LATER)
    run.end()
    out = frames(run)
    out["summary"] = run.frame("getReturnSummary")
    run.drop()
    return out


@pytest.mark.parametrize("getter, script, added", [
    ("getDailyPosition", "c = getDailyPosition(e); update c set mv = longPosition * longPositionAvgPrice", "mv"),
    ("getDailyPosition", "addColumn(getDailyPosition(e), `note, INT)", "note"),
    ("getDailyTotalPortfolios", "c = getDailyTotalPortfolios(e); update c set twice = cash * 2", "twice"),
    ("getTradeDetails", "addColumn(getTradeDetails(e), `tag, DOUBLE)", "tag"),
    ("getDailyPosition", "c = getDailyPosition(e); reorderColumns!(c, reverse(columnNames(c)))", None),
    ("getDailyTotalPortfolios", "c = getDailyTotalPortfolios(e); reorderColumns!(c, reverse(columnNames(c)))", None),
    ("getTradeDetails", "c = getTradeDetails(e); reorderColumns!(c, reverse(columnNames(c)))", None),
])
def test_an_added_or_reordered_column_leaves_the_run_as_its_twin(twin, getter, script, added):
    run = StockRun()
    run.feed(FIRST)
    edit(run.engine, script)
    before = len(run.frame(getter))
    run.feed(LATER)
    run.end()
    got = frames(run)
    for name, frame in got.items():
        expected = twin[name]
        if added and name == getter:
            # The engine's later rows leave the user's column null; the rows it had keep their values.
            assert frame[added].iloc[before:].isna().all()
            frame = frame.drop(columns=[added])
        pd.testing.assert_frame_equal(frame[list(expected.columns)], expected, check_dtype=False)
    pd.testing.assert_frame_equal(run.frame("getReturnSummary"), twin["summary"])
    assert len(got["getTradeDetails"].query("orderStatus == 1")) == 2
    run.drop()


@pytest.mark.parametrize("getter, script, column, why", [
    ("getDailyPosition", "dropColumns!(getDailyPosition(e), `longPosition)", "longPosition", "is missing."),
    ("getDailyPosition", "rename!(getDailyPosition(e), `longPosition, `held)", "longPosition", "is missing."),
    ("getDailyTotalPortfolios", "c = getDailyTotalPortfolios(e); replaceColumn!(c, `cash, string(c.cash))", "cash",
     "is of type STRING but the engine writes DOUBLE."),
    ("getTradeDetails", "dropColumns!(getTradeDetails(e), `tradeQty)", "tradeQty", "is missing."),
])
def test_a_dropped_or_retyped_column_refuses_the_next_write_naming_the_table_and_column(getter, script, column,
                                                                                          why):
    run = StockRun()
    run.feed(FIRST)
    edit(run.engine, script)
    kept = {name: run.frame(name) for name in (getter,)} if getter != "getTradeDetails" else {}
    with pytest.raises(RuntimeError) as refused:
        run.feed(LATER)
        run.end()
        run.frame(getter)
    text = str(refused.value)
    assert f"{P}The engine can't write its rows to the table of {getter}: its column {column} {why}" in text
    for name, frame in kept.items():
        pd.testing.assert_frame_equal(run.frame(name), frame)
    run.drop()


def test_the_trade_details_getter_names_the_column_while_its_rows_wait():
    run = StockRun()
    run.feed(FIRST)
    edit(run.engine, "dropColumns!(getTradeDetails(e), `tradePrice)")
    with pytest.raises(RuntimeError, match="table of getTradeDetails: its column tradePrice is missing"):
        run.feed(LATER)
        run.end()
        run.frame("getTradeDetails")
    run.drop()


# ---- futures (daily positions and trading statistics) and securities credit

class FuturesRun(fut.Run):
    pass


def futures_days():
    rows = [(f"2024-01-0{d} 14:59", 100.0 + d) for d in (2, 3, 4, 5)]
    return fut.bars(rows[:2]), fut.bars(rows[2:])


@pytest.mark.parametrize("script, getter, column", [
    ("c = getDailyPosition(e); update c set mv = longPosition * 10", "getDailyPosition", "mv"),
    ("addColumn(getDailyTradingStatistics(e), `note, DOUBLE)", "getDailyTradingStatistics", "note"),
])
def test_futures_result_tables_take_a_user_column(script, getter, column):
    first, later = futures_days()
    bought = []

    def on_bar(ctx, msg, ind):
        day = py(ctx["tradeDate"])
        if day in (dt.date(2024, 1, 2), dt.date(2024, 1, 4)):
            bar = msg[fut.SYM]
            bought.append(BT["submitOrder"](ctx["engine"], fut.order(py(bar["tradeTime"]), py(bar["close"]), 1, 1)))
    run = FuturesRun({"onBar": on_bar}, dataType=m.Int(4))
    run.feed(first)
    edit(run.engine, script)
    run.feed(later)
    run.end()
    assert len(bought) == 2
    positions = run.frame("getDailyPosition")
    assert list(positions["longPosition"]) == [1, 1, 2, 2]
    assert column in m.Session().exec(f"{getter}(e)", {"e": run.engine}).to_pandas().columns
    run.drop()


def test_futures_refuse_a_dropped_position_column_before_either_table_is_written():
    first, later = futures_days()
    run = FuturesRun({"onBar": lambda ctx, msg, ind: None}, dataType=m.Int(4))
    run.feed(first)
    edit(run.engine, "dropColumns!(getDailyTradingStatistics(e), `symbol)")
    positions = run.frame("getDailyPosition")
    with pytest.raises(RuntimeError, match="table of getDailyTradingStatistics: its column symbol is missing"):
        run.feed(later)
    pd.testing.assert_frame_equal(run.frame("getDailyPosition"), positions)
    run.drop()


def test_securities_credit_daily_positions_take_a_user_column_and_answer_one_symbol():
    run = mar.Run({mar.FRI: [mar.order(10.0, 100, 1)], mar.MON: [mar.order(10.0, 100, 1, time="2024-03-04 15:00")]})
    run.feed(mar.bars([(mar.SYM, "2024-03-01", 10.0)]))
    edit(run.engine, "c = getDailyPosition(e); update c set mv = 1.0")
    run.feed(mar.bars([(mar.SYM, "2024-03-04", 10.0)]))
    run.end()
    positions = run.frame("getDailyPosition")
    assert "mv" in positions.columns and positions["mv"].iloc[-1] != positions["mv"].iloc[-1]
    one = run.frame("getDailyPosition", mar.SYM)
    assert list(one.columns) == list(positions.columns) and len(one) == len(positions)
    run.drop()


def test_a_refused_feed_moves_nothing_and_the_run_goes_on_once_the_column_is_back(twin):
    run = StockRun()
    run.feed(FIRST)
    edit(run.engine, "dropColumns!(getDailyPosition(e), `todayBuyValue)")
    before = frames(run)
    with pytest.raises(RuntimeError, match="table of getDailyPosition: its column todayBuyValue is missing"):
        run.feed(LATER)
    for name, frame in frames(run).items():
        pd.testing.assert_frame_equal(frame, before[name])
    edit(run.engine, "addColumn(getDailyPosition(e), `todayBuyValue, DOUBLE)")
    run.feed(LATER)
    run.end()
    got = frames(run)
    pd.testing.assert_frame_equal(got["getTradeDetails"], twin["getTradeDetails"])
    positions = got["getDailyPosition"]
    assert list(positions["longPosition"]) == list(twin["getDailyPosition"]["longPosition"])
    assert list(positions["todayBuyValue"].iloc[len(before["getDailyPosition"]):]) == \
        list(twin["getDailyPosition"]["todayBuyValue"].iloc[len(before["getDailyPosition"]):])
    run.drop()


# ---- the multi-asset engine's "strategy" portfolio

def multi_days(days):
    return {"multiAsset": mul.unified([(mul.STOCK, 0, f"2024-04-0{d} 09:31", 10.0 + d) for d in days])}


@pytest.mark.parametrize("script, refused", [
    ("c = getDailyTotalPortfolios(e, \"strategy\"); update c set twice = 2.0", None),
    ("c = getDailyTotalPortfolios(e, \"strategy\"); reorderColumns!(c, reverse(columnNames(c)))", None),
    ("c = getDailyTotalPortfolios(e, \"strategy\"); dropColumns!(c, columnNames(c)[2])", True),
])
def test_the_multi_asset_strategy_portfolio_takes_user_columns(script, refused):
    run = mul.Run(cash={"stock": 1e6})
    run.feed(multi_days([1, 2]))
    edit(run.engine, script)
    table = lambda: m.Session().exec("select * from getDailyTotalPortfolios(e, \"strategy\")", {"e": run.engine})
    before = table().to_pandas()
    if refused:
        with pytest.raises(RuntimeError, match="table of getDailyTotalPortfolios: its column "):
            run.feed(multi_days([3, 4]))
        pd.testing.assert_frame_equal(table().to_pandas(), before)
    else:
        run.feed(multi_days([3, 4]))
        run.end()
        after = table().to_pandas()
        assert len(after) == 4 and sorted(after.columns) == sorted(before.columns)
        pd.testing.assert_frame_equal(after.iloc[:len(before)][list(before.columns)], before)
    run.drop()


# ---- option and bond engines

def option_days(days):
    return opt.bars([(f"2024-01-0{d} 09:31", 0.05, 2.9) for d in days])


def bond_days(days):
    return bnd.bars([(f"2024-01-0{d}", bnd.SYM, 100.0 + d, 0.02) for d in days])


@pytest.mark.parametrize("make, days", [
    (lambda: opt.Run({"onBar": lambda ctx, msg, ind: None}), option_days),
    (lambda: bnd.Run(), bond_days),
])
@pytest.mark.parametrize("script", [
    "c = getDailyTotalPortfolios(e); update c set twice = cash * 2",
    "c = getDailyTotalPortfolios(e); reorderColumns!(c, reverse(columnNames(c)))",
    "addColumn(getDailyPosition(e), `note, DOUBLE)",
])
def test_option_and_bond_result_tables_take_user_columns(make, days, script):
    run = make()
    run.feed(days([2, 3]))
    edit(run.engine, script)
    before = run.frame("getDailyTotalPortfolios")
    run.feed(days([4, 5]))
    run.end()
    after = run.frame("getDailyTotalPortfolios")
    assert len(after) == 4 and sorted(after.columns) == sorted(before.columns)
    pd.testing.assert_frame_equal(after.iloc[:len(before)][list(before.columns)], before)
    run.drop()


@pytest.mark.parametrize("script", ["clear!(getDailyPosition(e))", "delete from getDailyPosition(e) where tradeDate < 2024.01.03"])
def test_a_symbols_daily_positions_keep_their_rows_when_the_engines_table_changes_after(script):
    run = StockRun()
    run.feed(FIRST)
    one = run.call("getDailyPosition", SYM)
    before = one.to_pandas()
    assert len(before) == 1
    edit(run.engine, script)
    run.feed(LATER)
    run.end()
    # The answer holds the rows of the moment it was given, not positions in the engine's table.
    pd.testing.assert_frame_equal(one.to_pandas(), before)
    assert len(run.frame("getDailyPosition")) > 1
    run.drop()
