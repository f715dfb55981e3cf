import os
import pathlib

import pytest


@pytest.fixture
def child_env():
    """The environment of a child interpreter run in another directory: relative PYTHONPATH entries made absolute,
    so it loads the same module as these tests."""
    env = dict(os.environ)
    paths = [str(pathlib.Path(p).resolve()) for p in env.get("PYTHONPATH", "").split(os.pathsep) if p]
    if paths:
        env["PYTHONPATH"] = os.pathsep.join(paths)
    return env


# The files that take longest (under the address sanitizer most of all), longest first. The test runs hand
# each file whole to one worker (--dist loadfile): started first, they leave no worker running one of them
# alone at the end while the others wait.
LONGEST_FILES = [
    "test_table_layout_threads.py", "test_node_login_rights.py", "test_simulator_threads.py",
    "test_backtest_crypto_property.py", "test_concurrent_table_reads.py", "test_stream_persistence.py",
    "test_stream_subscriptions.py", "test_table_to_pandas_texts.py", "test_parallel_plans.py",
    "test_backup_interrupted.py", "test_stream_reactive_history.py", "test_table_to_pandas_columns.py",
    "test_simulator_properties.py", "test_backtest_jit_entries.py", "test_context_by_series.py",
    "test_function_input_faults.py", "test_backtest_futures_option_property.py", "test_convert_held_storage.py",
    "test_node_users.py", "test_stream_cache_purge.py", "test_window_joins.py", "test_node_limits.py",
    "test_convert_round_trip_property.py", "test_nested_values.py", "test_text_io.py",
    "test_backtest_missing_prices.py", "test_oltp_store.py", "test_interpreter_exit.py",
]


def pytest_configure(config):
    # pytest-xdist would order the files by their number of tests instead.
    if hasattr(config.option, "loadscopereorder"):
        config.option.loadscopereorder = False


def pytest_collection_modifyitems(config, items):
    """The longest files first, then the others by their number of tests, most first; each file's tests keep
    their order."""
    rank = {name: i for i, name in enumerate(LONGEST_FILES)}
    count = {}
    for item in items:
        count[item.path] = count.get(item.path, 0) + 1
    items.sort(key=lambda item: (rank.get(item.path.name, len(rank)), -count[item.path], str(item.path)))
