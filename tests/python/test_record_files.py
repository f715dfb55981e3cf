"""loadNpz against numpy.savez / savez_compressed, loadRecord against records
written with struct, loadTextEx against CSV files written by pandas."""
import struct

import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


@pytest.fixture
def s():
    return m.Session()


def arrays(seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(0, 1, 300) * 10.0 ** rng.integers(-30, 30, 300)
    x[rng.random(300) < 0.1] = np.nan
    return {
        "prices": x,
        "qty": rng.integers(-2**62, 2**62, 300, dtype=np.int64),
        "small": rng.integers(-100, 100, (7, 5), dtype=np.int16),
        "flags": rng.random(11) < 0.5,
        "f32": rng.normal(0, 1, (3, 4)).astype(np.float32),
        "empty": np.zeros(0, dtype=np.int32),
        "one": np.float64(2.5),
    }


@pytest.mark.parametrize("save", [np.savez, np.savez_compressed])
@pytest.mark.parametrize("seed", [0, 1])
def test_load_npz_round_trips_numpy_savez(s, tmp_path, save, seed):
    want = arrays(seed)
    path = tmp_path / "a.npz"
    save(path, **want)
    got = s.exec(f"loadNpz('{path}')")
    keys = s.exec("keys(d)", {"d": got}).to_list()
    assert keys == list(want)
    for name, a in want.items():
        v = s.exec(f"d[`{name}]", {"d": got})
        if a.ndim == 0:
            assert v.to_python() == a
            continue
        arr = v.to_numpy()
        assert arr.shape == a.shape
        np.testing.assert_array_equal(arr, a)


def test_load_npz_positional_names_and_errors(s, tmp_path):
    path = tmp_path / "p.npz"
    np.savez(path, np.arange(3), np.ones((2, 2)))
    assert s.exec(f"keys(loadNpz('{path}'))").to_list() == ["arr_0", "arr_1"]
    bad = tmp_path / "bad.npz"
    bad.write_bytes(b"not a zip archive at all")
    with pytest.raises(Exception, match="not a .npz"):
        s.exec(f"loadNpz('{bad}')")
    with pytest.raises(Exception, match="loadNpz.*cannot open"):
        s.exec(f"loadNpz('{tmp_path / 'missing.npz'}')")
    strings = tmp_path / "s.npz"
    np.savez(strings, names=np.array(["a", "b"]))
    with pytest.raises(Exception, match="not supported"):
        s.exec(f"loadNpz('{strings}')")


SCHEMA = "table(`id`px`qty`side`flag`sym`t as name, `INT`DOUBLE`LONG`SHORT`BOOL`SYMBOL`TIMESTAMP as type, " \
         "[NULL, NULL, NULL, NULL, NULL, 6, NULL] as length)"


def records(seed, n):
    rng = np.random.default_rng(seed)
    rows = []
    for i in range(n):
        px = float(rng.normal(100, 10)) if rng.random() > 0.1 else float("nan")
        qty = int(rng.integers(-2**62, 2**62)) if rng.random() > 0.1 else -2**63
        rows.append((int(rng.integers(-2**31 + 1, 2**31)), px, qty, int(rng.integers(-5, 5)), bool(rng.random() < 0.5),
                     rng.choice(["IBM", "MSFT", "ABCDEF", ""]), int(rng.integers(0, 2**40))))
    return rows


FORMAT = "<idqh?6sq"


@pytest.mark.parametrize("seed, n", [(0, 0), (1, 1), (2, 500)])
def test_load_record_reads_struct_packed_records(s, tmp_path, seed, n):
    rows = records(seed, n)
    path = tmp_path / "r.bin"
    header = b"HDR!"
    path.write_bytes(header + b"".join(struct.pack(FORMAT, *(r[:5] + (r[5].encode(),) + r[6:])) for r in rows))
    table = s.exec(f"loadRecord('{path}', {SCHEMA}, 4)")
    got = table.to_pandas()
    assert list(got.columns) == ["id", "px", "qty", "side", "flag", "sym", "t"]
    assert len(got) == n
    if n == 0:
        return
    want = pd.DataFrame(rows, columns=got.columns)
    np.testing.assert_array_equal(got.id.to_numpy(), want.id.to_numpy())
    np.testing.assert_array_equal(got.px.to_numpy(dtype=float), want.px.to_numpy())
    # the smallest LONG is the null
    qty = [None if q == -2**63 else q for q in want.qty]
    assert table.qty.to_list() == qty
    assert got.side.tolist() == want.side.tolist()
    assert got.flag.tolist() == want.flag.tolist()
    assert [x or "" for x in got.sym.tolist()] == want.sym.tolist()
    np.testing.assert_array_equal(got.t.to_numpy().astype("datetime64[ms]").astype(np.int64), want.t.to_numpy())
    two = s.exec(f"loadRecord('{path}', {SCHEMA}, 4, 2)").to_pandas()
    assert len(two) == min(2, n)


def test_load_record_errors(s, tmp_path):
    path = tmp_path / "r.bin"
    path.write_bytes(struct.pack("<ii", 1, 2) + b"\x01")
    schema = "table(`a`b as name, `INT`INT as type)"
    with pytest.raises(Exception, match="whole records"):
        s.exec(f"loadRecord('{path}', {schema})")
    assert s.exec(f"loadRecord('{path}', {schema}, 0, 1)").to_pandas().a.tolist() == [1]
    for bad, message in [("table(`a as name, `STRING as type)", "length"),
                         ("table(`a as name, `INT128 as type)", "cannot be read"), ("1 2", "schema must be")]:
        with pytest.raises(Exception, match=message):
            s.exec(f"loadRecord('{path}', {bad})")
    with pytest.raises(Exception, match="skipBytes"):
        s.exec(f"loadRecord('{path}', {schema}, -1)")


@pytest.fixture
def db_session(tmp_path):
    s = m.Session()
    s.exec("setDynamicConfig('dataDir', '%s')" % (tmp_path / "data"))
    yield s
    s.exec("setDynamicConfig('dataDir', '%s')" % (tmp_path / "gone"))


def trades(seed, n):
    rng = np.random.default_rng(seed)
    px = rng.normal(100, 10, n)
    px[rng.random(n) < 0.1] = np.nan
    return pd.DataFrame({
        "date": np.resize(np.array(["2024-01-01", "2024-01-02", "2024-01-03"], dtype="datetime64[D]"), n),
        "sym": rng.choice(["a", "b", "c"], n), "px": px, "qty": rng.integers(-10**12, 10**12, n)})


def test_load_text_ex_appends_csv_into_a_partitioned_table(db_session, tmp_path):
    s = db_session
    s.exec("db = database('dfs://ltx', 1, [2024.01.01, 2024.01.02, 2024.01.03])")
    first, second = trades(0, 400), trades(1, 250)
    for k, df in enumerate([first, second]):
        df.to_csv(tmp_path / f"t{k}.csv", index=False, date_format="%Y.%m.%d")
        s.exec(f"loadTextEx(db, 'pt', 'date', '{tmp_path / f't{k}.csv'}')")
    got = s.exec("select * from loadTable('dfs://ltx', 'pt') order by date, sym, qty").to_pandas()
    want = pd.concat([first, second]).sort_values(["date", "sym", "qty"]).reset_index(drop=True)
    np.testing.assert_array_equal(got.date.to_numpy().astype("datetime64[D]"), want.date.to_numpy())
    assert got.sym.tolist() == want.sym.tolist()
    np.testing.assert_array_equal(got.qty.to_numpy(), want.qty.to_numpy())
    np.testing.assert_allclose(got.px.to_numpy(dtype=float), want.px.to_numpy(), rtol=1e-15)


def test_load_text_ex_transform_dimension_table_and_errors(db_session, tmp_path):
    s = db_session
    s.exec("db = database('dfs://ltd', 1, [2024.01.01, 2024.01.02, 2024.01.03])")
    df = trades(2, 30)
    path = tmp_path / "d.csv"
    df.to_csv(path, index=False, sep=";", date_format="%Y.%m.%d")
    s.exec(f"t = loadTextEx(db, 'dim', '', '{path}', ';', NULL, 0, def(t) {{ return select date, sym, px * 2 as px2 from t }})")
    got = s.exec("select * from t").to_pandas()
    assert list(got.columns) == ["date", "sym", "px2"]
    np.testing.assert_allclose(got.px2.to_numpy(dtype=float), df.px.to_numpy() * 2, rtol=1e-15)
    with pytest.raises(Exception, match="no column"):
        s.exec(f"loadTextEx(db, 'pt2', 'day', '{path}', ';')")
    with pytest.raises(Exception, match="dbHandle"):
        s.exec(f"loadTextEx(1, 'pt2', 'date', '{path}', ';')")


@pytest.mark.parametrize("table, partition", [("pt", "date"), ("dim", "")])
def test_load_text_ex_refuses_a_quote_that_never_closes_and_writes_nothing(db_session, tmp_path, table, partition):
    s = db_session
    s.exec("db = database('dfs://ltq', 1, [2024.01.01, 2024.01.02, 2024.01.03])")
    good, bad = tmp_path / "good.csv", tmp_path / "bad.csv"
    good.write_text("date,sym,px\n2024.01.01,A,1.5\n2024.01.02,B,2.5\n")
    bad.write_text('date,sym,px\n2024.01.01,A,1.5\n2024.01.02,"B,2.5\n2024.01.03,C,3.5\n')
    # into a new table, then into one that holds rows
    with pytest.raises(RuntimeError, match=f"column sym in data row 2 of {bad} never closes"):
        s.exec(f"loadTextEx(db, '{table}', '{partition}', '{bad}')")
    assert table not in s.exec("getTables(db)").to_list()
    s.exec(f"loadTextEx(db, '{table}', '{partition}', '{good}')")
    with pytest.raises(RuntimeError, match="data row 2"):
        s.exec(f"loadTextEx(db, '{table}', '{partition}', '{bad}')")
    assert s.exec(f"exec sym from loadTable('dfs://ltq', '{table}') order by date").to_list() == ["A", "B"]
