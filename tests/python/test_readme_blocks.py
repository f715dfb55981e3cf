"""Every Python block of README.md runs as a user would paste it: each in a
fresh interpreter of its own, from an empty directory."""
import pathlib
import re
import subprocess
import sys

import pytest

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"
BLOCKS = re.findall(r"^```python\n(.*?)^```$", README.read_text(encoding="utf-8"), re.S | re.M)


def _name(code):
    line = README.read_text(encoding="utf-8")[:README.read_text(encoding="utf-8").index(code)].count("\n") + 1
    return f"line{line}"


def test_the_readme_has_its_tour():
    assert len(BLOCKS) >= 5


@pytest.mark.parametrize("code", BLOCKS, ids=[_name(code) for code in BLOCKS])
def test_block_runs_in_a_fresh_interpreter(code, tmp_path, child_env):
    done = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=child_env, capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, done.stdout[-2000:] + done.stderr[-4000:]
