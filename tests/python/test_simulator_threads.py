"""A backtest fed on one thread while other threads reset the backtest's own simulator engines (found by
MatchingEngineSimulator.list()): the process neither crashes nor hangs, and the feed runs to its end. The
reset's cancellations reach the backtest while the feed books its own rows. Each run is a child process with
a timeout, since the fault is a crash; a test's repeated runs share one child."""
import threading

import pandas as pd
import pytest

import _ziraduzuz as m
from backtest_helpers import BT, run_case_in_child

DAYS = 60
ORDER_TIME = pd.Timestamp("2024-01-02 09:31")
# An append refused while another thread books the reset's rows on the idle engine is tried again.
BUSY = "Other threads is using this backtest engine."

# Every quotation submits an order and cancels what is open, so the simulators always hold orders to reset.
STRATEGY = ("def (mutable ctx, msg, ind) {{ msgTime = 2024.01.02T09:31:00.000\n"
            " try {{ submitOrder(ctx.engine, {order}, \"x\") }} catch(ex) {{}}\n"
            " try {{ cancelOrder(ctx.engine) }} catch(ex) {{}} }}")


def base(group):
    """config, quotation parts, the callbacks to give the strategy, the order tuple as script text and as
    Python values (then the security reference, for a group that takes one)."""
    if group == "stock snapshots":
        import test_backtest_stock as t
        rows = [(s, f"{d} 10:00:0{i}", 10.0 + i * .01, 9.99 + i * .01, 10.01 + i * .01)
                for d in ("2024-01-02", "2024-01-03") for i in range(3) for s in (t.SYM, "600036.XSHG")]
        return (t.config(dataType=m.Int(1), matchingMode=m.Int(1)), [t.snapshots(rows)], ["onSnapshot"],
                f'("{t.SYM}", msgTime, 5, 10.0, 100, 1)', (t.SYM, ORDER_TIME, m.Int(5), 10.0, 100, m.Int(1)))
    if group == "stock ticks":
        import test_backtest_stock_tick as t
        rows = []
        for d in ("2024-01-02", "2024-01-03"):
            rows += [t.entrust(t.SH, f"{d} 09:30:00.000", 10.0, 100, 1, 1),
                     t.entrust(t.SH, f"{d} 09:30:00.100", 10.0, 100, 2, 2),
                     t.trade(t.SH, f"{d} 09:30:01.000", 10.0, 100, 1, 2),
                     t.entrust(t.SZ, f"{d} 09:30:01.500", 20.0, 200, 1, 3)]
        table = t.frame(rows, with_snapshots=False)
        if not isinstance(table, m.Table):
            table = m.Table.from_pandas(table, types=t.TICK_TYPES)
        return (t.config(dataType=m.Int(5)), [table], ["onTick", "onSnapshot"], f'("{t.SH}", msgTime, 5, 10.0, 100, 1)',
                (t.SH, ORDER_TIME, m.Int(5), 10.0, 100, m.Int(1)))
    if group == "stock tick messages":
        import test_backtest_stock_tick_messages as t
        rows = []
        for d, seq in (("2024-01-02", 1), ("2024-01-03", 10)):
            rows += [t.entrust(t.SH, f"{d} 09:30:00.000", 10.0, 100, 1, 1, seq),
                     t.entrust(t.SH, f"{d} 09:30:00.100", 10.0, 100, 2, 2, seq + 1),
                     t.trade(t.SH, f"{d} 09:30:01.000", 10.0, 100, 1, 2, seq + 2),
                     t.entrust(t.SZ, f"{d} 09:32:00.000", 20.0, 100, 1, 3, seq + 3)]
        return (t.config(), [m.Table.from_pandas(t.messages(rows))], ["onTick", "onSnapshot"],
                f'("{t.SH}", msgTime, 5, 10.0, 100, 1)', (t.SH, ORDER_TIME, m.Int(5), 10.0, 100, m.Int(1)))
    if group == "futures snapshots":
        import test_backtest_futures as t
        table = t.snapshots([("2024-01-02 09:30:00", 100.0, 99.0, 101.0), ("2024-01-02 09:30:03", 101.0, 100.0, 102.0),
                             ("2024-01-03 09:30:00", 102.0, 101.0, 103.0)])
        return (t.config(dataType=m.Int(1), matchingMode=m.Int(1)), [table], ["onSnapshot"],
                f'("{t.SYM}", "SHFE", msgTime, 5, 100.0, 0.0, 1, 1, 0)',
                (t.SYM, "SHFE", ORDER_TIME, m.Int(5), 100.0, 0.0, 1, m.Int(1), m.Int(0)), t.reference())
    raise KeyError(group)


def shifted(table, days):
    frame, types = table.to_pandas(), {k: str(v) for k, v in table.types.items()}
    for column, kind in types.items():
        if kind in ("TIMESTAMP", "DATE"):
            frame[column] = frame[column] + pd.Timedelta(days=days)
    return m.Table.from_pandas(frame, types=types)


def python_strategy(order):
    def on_quote(ctx, msg, ind):
        try:
            BT["submitOrder"](ctx["engine"], order, "x")
        except Exception:  # noqa: BLE001 - refused orders are part of the run
            pass
        try:
            BT["cancelOrder"](ctx["engine"], "")
        except Exception:  # noqa: BLE001
            pass
    return on_quote


def appended(function, *args):
    for _ in range(1000):
        try:
            return function(*args)
        except Exception as exc:  # noqa: BLE001
            if BUSY not in str(exc):
                raise
    raise RuntimeError(BUSY)


def run_once(group, cancel, name, strategy="script"):
    config, parts, callbacks, order, py_order, *reference = base(group)
    if strategy == "script":
        functions = {k: m.FunctionDef(STRATEGY.format(order=order)) for k in callbacks}
    else:
        functions = {k: m.FunctionDef(python_strategy(py_order)) for k in callbacks}
        functions["onOrder"] = m.FunctionDef(lambda ctx, orders: None)
    engine = BT["createBacktester"](name, config, functions, False, *reference)
    own = [n for n, _, _ in m.MatchingEngineSimulator.list() if n.startswith(name + "_")]
    assert own, m.MatchingEngineSimulator.list()
    tables = [shifted(p, k) for k in range(0, DAYS, 2) for p in parts]  # each part covers two days
    stop, resets, faults = threading.Event(), [0], []

    def resetting(k):
        while not stop.is_set():
            try:
                m.MatchingEngineSimulator.get(own[k % len(own)]).reset(cancel)
                resets[0] += 1
            except Exception as exc:  # noqa: BLE001 - reported to the parent
                faults.append(str(exc))
            k += 1

    threads = [threading.Thread(target=resetting, args=(k,)) for k in range(2)]
    for thread in threads:
        thread.start()
    error = None
    try:
        for table in tables:
            appended(BT["appendQuotationMsg"], engine, table)
        appended(BT["appendEndMarker"], engine)
    except Exception as exc:  # noqa: BLE001 - reported to the parent
        error = str(exc)
    finally:
        stop.set()
        for thread in threads:
            thread.join()
    details = BT["getTradeDetails"](engine).to_pandas()
    BT["dropBacktestEngine"](engine)
    left = [n for n, _, _ in m.MatchingEngineSimulator.list() if n.startswith(name + "_")]
    return {"error": error, "faults": sorted(set(faults)), "resets": resets[0], "rows": len(details), "left": left}


def run_case(group, cancel, name, strategy, times):
    """`times` runs one after another; each creates the engine anew and drops it."""
    return [run_once(group, cancel, name, strategy) for _ in range(times)]


def in_child(group, cancel, name, strategy, times, timeout=30):
    return run_case_in_child(__file__, (group, cancel, name, strategy, times), timeout * times, group)


GROUPS = ["stock snapshots", "stock ticks", "stock tick messages", "futures snapshots"]


# A Python strategy needs the interpreter lock inside the simulator's work, which a resetting thread
# waiting for the simulator must not hold.
@pytest.mark.parametrize("strategy", ["script", "python"])
@pytest.mark.parametrize("cancel", [True, False], ids=["cancelling", "keeping"])
@pytest.mark.parametrize("group", GROUPS)
def test_resetting_a_feeding_backtests_simulators_from_other_threads(group, cancel, strategy):
    name = "simthr_" + group.replace(" ", "_") + ("_c" if cancel else "_k")
    for out in in_child(group, cancel, name, strategy, 3 if strategy == "script" else 2):
        assert out["error"] is None, out
        assert out["faults"] == [], out
        assert out["resets"] > 0 and out["rows"] > 0, out
        assert out["left"] == [], out
