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
