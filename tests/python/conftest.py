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
