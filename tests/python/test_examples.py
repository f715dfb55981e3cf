"""The scripts of examples/ run to the end, each in a fresh interpreter."""
import pathlib
import subprocess
import sys

import pytest

EXAMPLES = sorted((pathlib.Path(__file__).resolve().parents[2] / "examples").glob("*.py"))


def test_every_tour_job_has_a_script():
    names = {p.stem for p in EXAMPLES}
    assert {"sql_pandas", "backtest_stock", "snapshot_limit_orders", "stream_reactive_state", "oltp_store"} <= names


@pytest.mark.parametrize("script", EXAMPLES, ids=[p.stem for p in EXAMPLES])
def test_example_runs(script, tmp_path, child_env):
    done = subprocess.run([sys.executable, str(script)], cwd=tmp_path, env=child_env, capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stdout[-2000:] + done.stderr[-4000:]
