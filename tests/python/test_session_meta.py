"""summary against pandas describe, objectChecksum over equal and different values."""
import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m


@pytest.fixture(scope="module")
def s():
    m.pn_init([])
    return m.Session()


@pytest.mark.parametrize("seed, scale", [(0, 1.0), (1, 1e12), (2, 1e-9), (3, 1.0)])
def test_summary_agrees_with_pandas_describe(s, seed, scale):
    rng = np.random.default_rng(seed)
    n = 301
    x = rng.normal(5, 3, n) * scale
    x[rng.random(n) < 0.2] = np.nan
    k = rng.integers(-1000, 1000, n).astype(float)
    k[rng.random(n) < 0.3] = np.nan
    frame = pd.DataFrame({"x": x, "k": pd.array(k, dtype="Int64"), "tag": rng.choice(["p", "q"], n)})
    got = s.exec("summary(t)", {"t": frame}).to_pandas().set_index("name")
    want = frame.describe()
    assert list(got.index) == ["x", "k"]
    for col in ["x", "k"]:
        for stat in ["count", "mean", "std", "min", "25%", "50%", "75%", "max"]:
            assert got.loc[col, stat] == pytest.approx(float(want.loc[stat, col]), rel=1e-9, abs=0), (col, stat)


@pytest.mark.parametrize(
    "values",
    [[7.0], [np.nan, 1.0], [np.nan, np.nan]],
)
def test_summary_short_columns(s, values):
    v = np.array(values)
    got = s.exec("summary(v)", {"v": v}).to_pandas().iloc[0]
    want = pd.Series(v).describe()
    for stat in ["count", "mean", "std", "min", "50%", "max"]:
        if np.isnan(want[stat]):
            assert pd.isna(got[stat])
        else:
            assert got[stat] == pytest.approx(want[stat])


@pytest.mark.parametrize("seed", range(3))
def test_object_checksum_equal_values_agree_and_changes_differ(s, seed):
    rng = np.random.default_rng(seed)
    a = rng.normal(0, 1e6, 500)
    a[rng.random(500) < 0.1] = np.nan
    frame = pd.DataFrame({"a": a, "s": rng.choice(["u", "v", "w"], 500)})
    same = s.exec("objectChecksum(t) == objectChecksum(select * from t)", {"t": frame})
    assert bool(same)
    first = int(s.exec("objectChecksum(t)", {"t": frame}))
    assert first == int(s.exec("objectChecksum(t)", {"t": frame.copy()}))
    changed = frame.copy()
    changed.loc[int(rng.integers(0, 500)), "a"] = 12345.5
    assert first != int(s.exec("objectChecksum(t)", {"t": changed}))
    renamed = frame.rename(columns={"a": "b"})
    assert first != int(s.exec("objectChecksum(t)", {"t": renamed}))


def test_defs_lists_builtin_and_own_functions(s):
    s.exec("def addTwo(a, b = 2) { return a + b }")
    own = s.exec('defs("addTw%")').to_pandas()
    assert own.to_dict("records") == [
        {"name": "addTwo", "userDefined": True, "minParamCount": 1, "maxParamCount": 2, "syntax": "addTwo(a, [b])"}
    ]
    every = s.exec("defs()").to_pandas()
    assert every.name.is_monotonic_increasing and every.name.is_unique
    row = every.set_index("name").loc["summary"]
    assert (bool(row.userDefined), int(row.minParamCount), row.syntax) == (False, 1, "summary(X)")


@pytest.mark.parametrize(
    "script, expected",
    [
        ('syntax("addThree")', "addThree(a, b, [c])"),
        ("syntax(addThree)", "addThree(a, b, [c])"),
        ('syntax("tmavg")', "tmavg(T, X, window)"),
    ],
)
def test_syntax(s, script, expected):
    s.exec("def addThree(a, b, c = 1) { return a + b + c }")
    assert s.exec(script) == expected


def test_objs_lists_variables_with_shape(s):
    s.exec("v = 1 2 3; tb = table(1.0 2.0 as a, `x`y as b)")
    got = s.exec("objs()").to_pandas().set_index("name")
    assert got.loc["v", ["type", "form", "rows", "columns"]].tolist() == ["INT", "VECTOR", 3, 1]
    assert got.loc["tb", ["form", "rows", "columns"]].tolist() == ["TABLE", 2, 2]
    assert (got.bytes > 0).all() and not got.shared.any()


@pytest.mark.parametrize(
    "script, fragment",
    [
        ('refCount("noSuchVariable")', "no variable is named noSuchVariable"),
        ('syntax("noSuchFunction")', "no function is named noSuchFunction"),
        ("defs(1)", "pattern"),
    ],
)
def test_session_errors(s, script, fragment):
    with pytest.raises(Exception, match=fragment):
        s.exec(script)


def test_ref_count_counts_holders(s):
    s.exec("rc = 1 2 3")
    assert int(s.exec('refCount("rc")')) == 1


def test_mem_frees_and_reports(s):
    got = s.exec("mem(true)").to_dict()
    assert set(got) == {"allocatedBytes", "freeBytes"}


def test_write_log_reaches_the_log(tmp_path):
    import subprocess
    import sys

    code = (
        "import _ziraduzuz as m; m.pn_init([]); s = m.Session();"
        "s.exec('writeLog(\"hello\", 42)'); s.exec('writeLogLevel(\"WARNING\", \"careful\")');"
        "s.exec('writeLogLevel(0, \"hidden below the level\")')"
    )
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert "hello 42" in run.stderr
    assert "careful" in run.stderr
    assert "hidden below the level" not in run.stderr


def test_remote_run_compatible_runs_scripts_and_calls_on_a_loopback_node(tmp_path):
    import os
    import subprocess
    import sys
    import textwrap

    code = textwrap.dedent("""
        import socket
        import _ziraduzuz as m
        s = socket.socket(); s.bind(("127.0.0.1", 0)); port = s.getsockname()[1]; s.close()
        m.pn_init(["node", "-port", str(port), "-adminPassword", "123456"])
        s = m.Session()
        s.exec(f'h = xdb("127.0.0.1", {port}, "admin", "123456")')
        print(s.exec('remoteRunCompatible(h, "x = 1 2 3; sum(x)")').to_python())
        print(s.exec('remoteRunCompatible(h, "add", 2, 40)').to_python())
        print(s.exec('eqObj(remoteRunCompatible(h, add, 1 2, 10), 11 12)').to_python())
        try:
            s.exec('remoteRunCompatible(1, "1")')
        except Exception as e:
            print("handle returned by xdb" in str(e))
    """)
    r = subprocess.run([sys.executable, "-c", code], env=dict(os.environ, HOME=str(tmp_path)), capture_output=True,
                       text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ["6", "42", "True", "True"]
