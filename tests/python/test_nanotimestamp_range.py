"""NANOTIMESTAMP holds 64-bit nanoseconds, 1677.09.21T00:12:43.145224193 to 2262.04.11T23:47:16.854775807 (pandas'
Timestamp.min and max, the null below): a time past that is refused naming the value on every road (a literal, a
text cast, a cast from another time type, an append, a sum with a count, the time functions), not wrapped by 2^64 ns
into another date or made a null, and a text file's end-of-time marker is read as TIMESTAMP."""
import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m

RANGE = "exceeds the range of NANOTIMESTAMP (1677.09.21T00:12:43.145224193 to 2262.04.11T23:47:16.854775807)"


@pytest.fixture(scope="module")
def s():
    m.pn_init([])
    return m.Session()


def test_the_range_is_pandas_timestamp_range(s):
    assert str(s.exec("2262.04.11T23:47:16.854775807")) == "2262.04.11T23:47:16.854775807"
    assert str(s.exec("1677.09.21T00:12:43.145224193")) == "1677.09.21T00:12:43.145224193"
    assert pd.Timestamp.max.value == np.iinfo(np.int64).max
    assert pd.Timestamp.min.value == np.iinfo(np.int64).min + 1
    with pytest.raises(pd.errors.OutOfBoundsDatetime):
        pd.Timestamp("2262-04-13").as_unit("ns")


# (script, the time the refusal names)
COMPUTED = [
    ("2262.04.13T00:00:00.000000000", "2262.04.13T00:00:00.000000000"),
    ("1677.09.21T00:12:43.145224192", "1677.09.21T00:12:43.145224192"),
    ("2262.04.11T23:47:16.854775807 + 1", "2262.04.11T23:47:16.854775808"),
    ("[2000.01.01T00:00:00.000000000, 2200.01.01T00:00:00.000000000] + 2000000000000000000",
     "2263.05.19T03:33:20.000000000"),
    ("1700.01.01T00:00:00.000000000 - 9000000000000000000", "1414.10.21T08:00:00.000000000"),
    ('temporalAdd(2200.01.01T00:00:00.000000000, 100, "y")', "2300.01.01T00:00:00.000000000"),
    ("concatDateTime(2263.01.01, 00:00:00.000000000)", "2263.01.01T00:00:00.000000000"),
    ('temporalParse("2263.01.01 00:00:00.000000000", "yyyy.MM.dd HH:mm:ss.nnnnnnnnn")',
     "2263.01.01T00:00:00.000000000"),
    ('convertTZ(2262.04.11T23:00:00.000000000, "UTC", "Asia/Shanghai")', "2262.04.12T07:00:00.000000000"),
]


@pytest.mark.parametrize("script,time", COMPUTED, ids=[c[0][:40] for c in COMPUTED])
def test_a_computed_time_past_the_range_is_refused_naming_it(s, script, time):
    with pytest.raises(RuntimeError) as e:
        s.exec(script)
    assert f"The time {time} {RANGE}; a TIMESTAMP holds it ({time[:23]})" in str(e.value)


CONVERSIONS = [
    ('nanotimestamp("2262.04.13T00:00:00.000000000")', "STRING 2262.04.13T00:00:00.000000000"),
    ('nanotimestamp(["2000.01.01T00:00:00.000000000", "9999.12.31T23:59:59.000000000"])',
     "STRING 9999.12.31T23:59:59.000000000"),
    ("nanotimestamp(9999.12.31T00:00:00.000)", "TIMESTAMP 9999.12.31T00:00:00.000"),
    ("cast(9999.12.31, NANOTIMESTAMP)", "DATE 9999.12.31"),
    ("x = [2262.04.11T00:00:00.000000000]; x.append!(9999.12.31T00:00:00.000)", "TIMESTAMP 9999.12.31T00:00:00.000"),
    ("x = [2262.04.11T00:00:00.000000000]; x[0] = 9999.12.31T00:00:00.000", "TIMESTAMP 9999.12.31T00:00:00.000"),
]


@pytest.mark.parametrize("script,value", CONVERSIONS, ids=[c[0][:40] for c in CONVERSIONS])
def test_a_conversion_past_the_range_is_refused_naming_the_value(s, script, value):
    with pytest.raises(RuntimeError, match=f"{value} cannot be converted because it exceeds the range of NANOTIMESTAMP"):
        s.exec(script)


def test_an_append_past_the_range_leaves_the_table_as_it_was(s):
    s.exec("t = table(1:0, `id`a, [INT, NANOTIMESTAMP]); tableInsert(t, 1, 2000.01.01T00:00:00.000000000)")
    with pytest.raises(RuntimeError, match="column a of type NANOTIMESTAMP: TIMESTAMP 9999.12.31T00:00:00.000 cannot"):
        s.exec("tableInsert(t, 2, 9999.12.31T00:00:00.000)")
    assert s.exec("size(t)").to_python() == 1


def test_times_within_the_range_are_unchanged(s):
    assert str(s.exec('temporalAdd(2200.01.01T00:00:00.000000000, 10, "y")')) == "2210.01.01T00:00:00.000000000"
    assert str(s.exec("nanotimestamp(2000.01.01)")) == "2000.01.01T00:00:00.000000000"
    assert str(s.exec('nanotimestamp("bad")')) == ""


@pytest.fixture
def csv(tmp_path):
    def write(*stamps):
        p = tmp_path / "t.csv"
        p.write_text("id,ts\n" + "".join(f"{i},{v}\n" for i, v in enumerate(stamps)))
        return str(p)
    return write


def test_a_text_file_with_an_end_of_time_marker_reads_it_as_a_timestamp(s, csv):
    path = csv("2024.01.01T10:00:00.000000000", "9999.12.31T23:59:59.000000000")
    t = s.exec("loadText(p)", {"p": path})
    assert str(s.exec("typestr(t.ts)", {"t": t})) == "TIMESTAMP VECTOR"
    assert s.exec("string(t.ts)", {"t": t}).to_list() == ["2024.01.01T10:00:00.000", "9999.12.31T23:59:59.000"]
    # pandas reads the marker as a time only at a coarser unit, as TIMESTAMP's milliseconds hold it
    assert str(pd.Timestamp("9999-12-31 23:59:59").as_unit("ms")) == "9999-12-31 23:59:59"


@pytest.mark.parametrize("stamps,bad", [
    (("2024.01.01T10:00:00.123456789", "9999.12.31T23:59:59.000000000"), "9999.12.31T23:59:59.000000000"),
    (("2024.01.01T10:00:00.123456789", "2262.04.12T00:00:00.000000001"), "2262.04.12T00:00:00.000000001"),
])
def test_a_text_column_needing_nanoseconds_and_past_the_range_is_refused_naming_the_row(s, csv, stamps, bad):
    with pytest.raises(RuntimeError) as e:
        s.exec("loadText(p)", {"p": csv(*stamps)})
    assert f'Cannot read "{bad}" as NANOTIMESTAMP in column ts (data row 2): The time {bad} {RANGE}' in str(e.value)


def test_a_schema_nanotimestamp_column_refuses_the_marker_naming_the_row(s, csv):
    with pytest.raises(RuntimeError, match=r'Cannot read "9999.12.31T23:59:59.000000000" as NANOTIMESTAMP in column '
                                           r'ts \(data row 2\)'):
        s.exec('loadText(p, ",", table(`id`ts as name, `INT`NANOTIMESTAMP as type))',
               {"p": csv("2024.01.01T10:00:00.000000000", "9999.12.31T23:59:59.000000000")})
