"""saveAsNpy / loadNpy round trips both ways with numpy.save and numpy.load."""
import numpy as np
import pytest

import _ziraduzuz as m


@pytest.fixture(scope="module")
def s():
    m.pn_init([])
    return m.Session()


DTYPES = [np.int8, np.int16, np.int32, np.int64, np.float32, np.float64, np.bool_]


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("shape", [(0,), (257,), (13, 7), (1, 5)])
def test_numpy_save_then_load_npy(s, tmp_path, dtype, shape):
    rng = np.random.default_rng(len(shape) * 10 + DTYPES.index(dtype))
    if dtype == np.bool_:
        a = rng.random(shape) < 0.5
    elif np.issubdtype(dtype, np.integer):
        info = np.iinfo(dtype)
        a = rng.integers(info.min + 1, info.max, shape, dtype=dtype)
    else:
        a = (rng.normal(0, 1, shape) * 10.0 ** rng.integers(-30, 30, shape)).astype(dtype)
        a[rng.random(shape) < 0.1] = np.nan
    path = tmp_path / "a.npy"
    np.save(path, a)
    got = s.exec(f"loadNpy('{path}')").to_numpy()
    assert got.shape == a.shape
    np.testing.assert_array_equal(got, a)


@pytest.mark.parametrize(
    "script",
    ["1 2 NULL 4", "1.5 NULL -2e300", "float(1.5 NULL)", "matrix(1 2 3, 4 5 6)", "matrix(1.0 NULL, 3.0 4.0)",
     "true false true", "short(1 -2 3)"],
)
def test_save_as_npy_then_numpy_load(s, tmp_path, script):
    path = tmp_path / "b.npy"
    s.exec(f"x = {script}; saveAsNpy(x, '{path}')")
    want = s.exec("x").to_numpy()
    got = np.load(path)
    assert got.shape == want.shape
    if got.dtype != bool and np.issubdtype(got.dtype, np.integer):
        # an integer null is the type's smallest value in the file; NaN in the converted vector
        got = np.where(got == np.iinfo(got.dtype).min, np.nan, got.astype(np.float64))
    np.testing.assert_array_equal(got, want)
    assert s.exec(f"eqObj(loadNpy('{path}'), x)")


def test_npy_errors(s, tmp_path):
    bad = tmp_path / "bad.npy"
    bad.write_bytes(b"not numpy")
    np.save(tmp_path / "c.npy", np.zeros((2, 2, 2)))
    np.save(tmp_path / "u.npy", np.array(["a", "b"]))
    for script, message in [(f"loadNpy('{bad}')", "not a .npy file"),
                            (f"loadNpy('{tmp_path / 'c.npy'}')", "1-D and 2-D"),
                            (f"loadNpy('{tmp_path / 'u.npy'}')", "not supported"),
                            ("saveAsNpy(`a`b, '/tmp/x.npy')", "obj must be"),
                            ("loadNpy('/nonexistent/x.npy')", "cannot open")]:
        with pytest.raises(Exception, match=message):
            s.exec(script)
