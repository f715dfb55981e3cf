"""Values read from a table Python can reach (its lock on) share the table's text columns: a write
on either side afterwards leaves the other with the values it had. Shape and one-row reads answer
the table's current state."""
import pytest

import _ziraduzuz as m

LONG = "a text longer than twenty-two bytes"
START = ["a", LONG, ""]

WRITES = {
    "update": "update t set s = 'w'",
    "element": "t[`s][1] = 'w'",
    "append": "t.append!(table(['z'] as s, [4] as n))",
    "delete": "delete from t where n = 1",
    "clear": "t.clear!()",
}


def texts(v):
    return ["" if x is None else (x.decode() if isinstance(x, bytes) else str(x)) for x in v.to_list()]


@pytest.fixture(params=["string", "symbol", "blob"])
def locked(request):
    s = m.Session()
    s.exec(f"t = table({request.param}({START!r}) as s, 1 2 3 as n)")
    return s, s.exec("t")  # answered to Python: the table takes its lock


@pytest.mark.parametrize("write", list(WRITES))
def test_values_taken_from_a_locked_table_keep_theirs_when_it_is_written(locked, write):
    s, tv = locked
    column = tv["s"]
    row = tv[1]
    s.exec("vs = values(t); w = vs[0]")
    s.exec(WRITES[write])
    assert texts(column) == START
    assert texts(s.exec("w")) == START
    assert row["s"].to_python() in (LONG, LONG.encode())
    # The table has what the write made of it.
    expected = {
        "update": ["w"] * 3,
        "element": ["a", "w", ""],
        "append": START + ["z"],
        "delete": START[1:],
        "clear": [],
    }[write]
    assert texts(s.exec("exec s from t")) == expected


def test_a_write_into_a_value_taken_from_a_locked_table_leaves_the_table(locked):
    s, tv = locked
    s.exec("vs = values(t); w = vs[0]; w[0] = 'mine'; w.append!('more')")
    assert texts(s.exec("w")) == ["mine", LONG, "", "more"]
    assert texts(s.exec("exec s from t")) == START
    assert texts(tv["s"]) == START


@pytest.mark.parametrize("rows", [0, 1, 5000])
def test_shape_and_one_row_reads_follow_the_table(rows):
    s = m.Session()
    s.exec(f"t = table(string(til({rows + 1})) as s, symbol(string(til({rows + 1}))) as y, til({rows + 1}) as n)")
    s.exec("t")
    for appended in range(2):
        n = s.exec("rows(t)")
        assert n == s.exec("size(t)") == rows + 1 + appended
        assert texts(s.exec("columnNames(t)")) == ["s", "y", "n"]
        last = s.exec(f"t[{n.to_python() - 1}]")
        assert last["n"].to_python() == (-1 if appended else rows)
        s.exec("t.append!(table(['x'] as s, [`x] as y, [-1] as n))")
    assert s.exec("rows(t)") == rows + 3
    answer = s.exec("select * from t")
    assert texts(s.exec("exec s from t"))[-1] == "x"
    assert answer[rows + 2]["s"].to_python() == "x"
