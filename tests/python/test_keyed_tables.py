"""Keyed and latest-keyed tables checked against pandas on random batches with
repeated keys and nulls: a keyed table keeps each key once, at the place the
key first came, with the values of its last row; a latest-keyed table keeps the
row with the newest time (a null time is the oldest, ties go to the later row)."""
import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m


@pytest.fixture(scope="module")
def s():
    m.pn_init([])
    return m.Session()


def random_frame(seed, n=400):
    rng = np.random.default_rng(seed)
    df = pd.DataFrame({
        "sym": rng.choice(["a", "bb", "c", "dd", "e"], n),
        "id": rng.integers(-3, 4, n).astype(np.int64),
        "time": pd.to_datetime(rng.integers(0, 50, n), unit="s"),
        "price": rng.normal(0, 1e9, n),
    })
    df.loc[rng.random(n) < 0.1, "time"] = pd.NaT
    df.loc[rng.random(n) < 0.2, "price"] = np.nan
    return df


def oracle(df, keys, time=None):
    order = df.drop_duplicates(keys, keep="first")[keys]
    if time is None:
        last = df.drop_duplicates(keys, keep="last")
    else:
        ranked = df.assign(_t=df[time].fillna(pd.Timestamp("1900-01-01"))).sort_values("_t", kind="stable")
        last = ranked.drop_duplicates(keys, keep="last").drop(columns="_t")
    return order.merge(last, on=keys, how="left")[list(df.columns)].reset_index(drop=True)


def same(got, want):
    got = got.reset_index(drop=True)
    assert list(got.columns) == list(want.columns)
    assert len(got) == len(want)
    for c in want.columns:
        g, w = got[c].to_numpy(), want[c].to_numpy()
        if c == "price":
            np.testing.assert_allclose(g.astype(float), w.astype(float), rtol=0, equal_nan=True)
        elif c == "time":
            assert pd.Series(g).astype("datetime64[ns]").equals(pd.Series(w).astype("datetime64[ns]")), c
        else:
            assert list(g) == list(w), c


@pytest.mark.parametrize("create, time", [
    ("keyedTable(KEYS, EMPTY)", None),
    ("indexedTable(KEYS, EMPTY)", None),
    ("latestKeyedTable(KEYS, `time, EMPTY)", "time"),
    ("latestIndexedTable(KEYS, `time, EMPTY)", "time"),
])
@pytest.mark.parametrize("keys", [["sym"], ["sym", "id"], ["id"]])
@pytest.mark.parametrize("seed", [1, 2])
def test_batches_upsert_by_key_like_pandas(s, create, time, keys, seed):
    df = random_frame(seed)
    key_text = "`" + "`".join(keys)
    s.exec("EMPTY = select * from first where 1 == 0", {"first": df})
    s.exec("kt = " + create.replace("KEYS", key_text).replace("EMPTY", "EMPTY"))
    # Batches through each road that appends to a table, including one row
    # repeated inside a batch.
    bounds = [0, 1, 60, 61, 200, 330, len(df)]
    for i, (a, b) in enumerate(zip(bounds, bounds[1:])):
        road = ["append!(kt, batch)", "tableInsert(kt, batch)", "tableUpsert(kt, batch)",
                "kt.append!(batch)"][i % 4]
        s.exec(road, {"batch": df.iloc[a:b]})
    same(s.exec("kt").to_pandas(), oracle(df, keys, time))
    # Queries see the table as any other.
    want = oracle(df, keys, time)
    assert s.exec("exec count(*) from kt") == len(want)
    assert s.exec("exec count(*) from kt where sym == `a") == int((want.sym == "a").sum())


@pytest.mark.parametrize("seed", [3, 4])
def test_rows_given_at_creation_are_upserted(s, seed):
    df = random_frame(seed)
    same(s.exec("keyedTable(`sym`id, t)", {"t": df}).to_pandas(), oracle(df, ["sym", "id"]))
    same(s.exec("latestKeyedTable(`sym, `time, t)", {"t": df}).to_pandas(), oracle(df, ["sym"], "time"))


def test_schema_form_and_upsert_counts(s):
    s.exec("kt = keyedTable(`sym, 1:0, `sym`qty, [SYMBOL, INT])")
    # The count is of the table's rows inserted or replaced: a key repeated in
    # one batch counts once.
    assert s.exec("tableUpsert(kt, table(`a`b`a as sym, 1 2 3 as qty))") == 2
    assert s.exec("tableUpsert(kt, table(`b`c as sym, 5 6 as qty))") == 2
    got = s.exec("kt").to_pandas()
    assert got.sym.tolist() == ["a", "b", "c"] and got.qty.tolist() == [3, 5, 6]
    # A copy keeps its key.
    s.exec("k2 = kt; append!(k2, table(`a as sym, 9 as qty))")
    assert s.exec("exec qty from k2").to_list() == [9, 5, 6]


@pytest.mark.parametrize("script, message", [
    ("keyedTable(`sym`sym, table(`a as sym, 1 as x))", "The key column \"sym\" is given twice."),
    ("keyedTable(`nope, table(`a as sym, 1 as x))", "The key column \"nope\" does not exist."),
    ("keyedTable(1, table(`a as sym, 1 as x))", "The key columns must be a string scalar or vector."),
    ("keyedTable(`sym, 1 2 3)", "The data must be a table."),
    ("latestKeyedTable(`sym, `x, table(`a as sym, 1.5 as x))",
     "The time column must be temporal or integral."),
    ("latestKeyedTable(`sym, `t, table(`a as sym, 1 as x))", "The time column \"t\" does not exist."),
    ("latestKeyedTable(`sym, `sym, table(`a as sym, 1 as x))", "The time column"),
    ("tableUpsert(table(1 as x), table(2 as x))", "The first argument must be a keyed table."),
    ("kt = keyedTable(`sym, table(`a as sym, 1 as x)); append!(kt, table(1 2 as y))", ""),
    ("kt = keyedTable(`sym, table(`a as sym, 1 as x)); update kt set sym = `b", "can't be updated"),
])
def test_refusals(s, script, message):
    with pytest.raises(Exception) as e:
        s.exec(script)
    assert message in str(e.value)


KEYED = [
    "keyedTable(`id, table(1 2 3 as id, 1.5 2.5 3.5 as v))",
    "indexedTable(`id, table(1 2 3 as id, 1.5 2.5 3.5 as v))",
]


@pytest.mark.parametrize("make", KEYED + ["keyedStreamTable(`id, table(1 2 3 as id, 1.5 2.5 3.5 as v))"])
@pytest.mark.parametrize("write", ["kt[`id] = 1", "kt[`id] = 5 6 7", "kt[0] = 9", "kt.id[0] = 9", "kt[`id][1] = 9"])
def test_assigning_a_key_column_is_refused_and_keeps_the_keys(s, make, write):
    s.exec("kt = " + make)
    with pytest.raises(RuntimeError, match="^The key column id of a keyed table can't be updated.$"):
        s.exec(write)
    assert s.exec("exec id from kt").to_list() == [1, 2, 3]
    assert s.exec("exec v from kt").to_list() == [1.5, 2.5, 3.5]


@pytest.mark.parametrize("make", KEYED)
def test_assigning_a_value_column_of_a_keyed_table_keeps_its_index(s, make):
    s.exec("kt = " + make)
    s.exec("kt[`v] = 7.0 8.0 9.0")
    s.exec("append!(kt, table(2 as id, 0.5 as v))")
    assert s.exec("exec v from kt").to_list() == [7.0, 0.5, 9.0]
