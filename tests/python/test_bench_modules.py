"""Every bench script imports cleanly: a renamed helper in a shared bench module breaks them silently otherwise."""
import importlib
import pathlib
import sys

import pytest

BENCH = pathlib.Path(__file__).resolve().parents[2] / "bench"
PEERS = {"hftbacktest", "numba", "backtrader", "nautilus_trader"}  # rivals and their needs live in their own environments


@pytest.mark.parametrize("name", sorted(p.stem for p in BENCH.glob("bench_*.py")))
def test_bench_module_imports(name, monkeypatch):
    monkeypatch.syspath_prepend(str(BENCH))
    try:
        module = importlib.import_module(name)
    except ModuleNotFoundError as e:
        if e.name.split(".")[0] in PEERS:
            pytest.skip(f"peer {e.name} not installed")
        raise
    assert module.__name__ == name


def test_multi_asset_bench_runs_its_strategy_at_a_small_size(monkeypatch):
    """Its strategy reads the step's bars in the form the multi-asset engine hands them."""
    monkeypatch.syspath_prepend(str(BENCH))
    bench = importlib.import_module("bench_backtest_multi")
    bench.m.pn_init([])
    frames, _, futures_syms = bench.make_days(2, 2, 2, 60)
    _, fills = bench.run_multi(frames, futures_syms)
    assert fills > 0
