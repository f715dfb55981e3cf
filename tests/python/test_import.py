import os
import subprocess
import sys

import pytest

import _ziraduzuz


def test_module_doc():
    assert _ziraduzuz.__doc__ == "_ziraduzuz: this is a C++ boosted DerevoDO Python API"


def test_import_refused_under_other_interpreter_version():
    build = os.environ.get("ZIRA_BUILD_DIR")
    vercheck = build and os.path.join(build, "vercheck")
    if not vercheck or not os.path.isdir(vercheck):
        pytest.skip("needs the build tree's vercheck module (ZIRA_BUILD_DIR)")
    code = "import _ziraduzuz"
    env = dict(os.environ, PYTHONPATH=vercheck)
    r = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)
    assert r.returncode != 0
    expected = ("ImportError: Python version mismatch: module was compiled for Python 3.10, "
                "but the interpreter version is incompatible: " + sys.version + ".")
    assert expected in r.stderr
