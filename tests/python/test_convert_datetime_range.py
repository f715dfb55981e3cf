"""Times DATETIME's 32-bit seconds cannot hold (before 1901.12.13T20:45:53 or after 2038.01.19T03:14:07),
on the roads into DATETIME, and datetime64 counts asked for as another temporal type."""
import datetime as dt

import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m

LATE = dt.datetime(2040, 6, 1, 12)
EARLY = dt.datetime(1900, 1, 1)
RANGE = "cannot be converted because it exceeds the range of DATETIME"


@pytest.fixture(scope="module")
def s():
    m.pn_init([])
    return m.Session()


def two_rows(late, kind):
    """A frame whose second row DATETIME cannot hold; v comes first, so it grows before c is refused."""
    times = pd.Series([dt.datetime(2030, 1, 2, 3, 4, 5), late])
    times = times.astype(object) if kind == "object" else times.astype("datetime64[ms]")
    return pd.DataFrame({"v": np.array([2, 3], dtype=np.int32), "c": times})


@pytest.fixture
def table(s):
    t = m.create_table({"v": "INT", "c": "DATETIME"}, 0, 0)
    m._tableInsert(t, pd.DataFrame({"v": np.array([1], dtype=np.int32),
                                    "c": pd.Series([dt.datetime(2020, 6, 1, 12)]).astype("datetime64[ms]")}))
    s.variable({"t": t})
    return t


APPENDS = {
    "_tableInsert of datetime64[ms]": lambda s, t, late: m._tableInsert(t, two_rows(late, "ms")),
    "_tableInsert of datetime objects": lambda s, t, late: m._tableInsert(t, two_rows(late, "object")),
    "append! of a frame variable": lambda s, t, late: s.exec("t.append!(x)", vars={"x": two_rows(late, "ms")}),
    "a script's append! of TIMESTAMPs": lambda s, t, late: s.exec(
        f"t.append!(table(2 3 as v, [2030.01.02T03:04:05.000, {late:%Y.%m.%dT%H:%M:%S}.000] as c))"),
    "tableInsert": lambda s, t, late: s.exec(
        f"tableInsert(t, 2 3, [2030.01.02T03:04:05.000, {late:%Y.%m.%dT%H:%M:%S}.000])"),
}


@pytest.mark.parametrize("late", [LATE, EARLY])
@pytest.mark.parametrize("road", list(APPENDS))
def test_appending_a_time_datetime_cannot_hold_is_refused_naming_the_column(s, table, road, late):
    with pytest.raises(RuntimeError) as err:
        APPENDS[road](s, table, late)
    text = str(err.value)
    assert "to column c of type DATETIME" in text and RANGE in text, text
    assert f"{late:%Y.%m.%dT%H:%M:%S}.000" in text
    # Nothing of the refused rows stays, in any column.
    assert table.to_pandas().to_dict("list") == {"v": [1], "c": [pd.Timestamp(2020, 6, 1, 12)]}
    assert s.exec("select count(*) from t").to_pandas().iloc[0, 0] == 1


def test_appends_within_the_range_keep_their_seconds(s, table):
    m._tableInsert(table, pd.DataFrame({
        "v": np.array([2, 3], dtype=np.int32),
        "c": pd.Series([dt.datetime(2038, 1, 19, 3, 14, 7, 999000), dt.datetime(1901, 12, 13, 20, 45, 53)])
        .astype("datetime64[ms]")}))
    assert table.to_pandas()["c"].tolist()[1:] == [pd.Timestamp(2038, 1, 19, 3, 14, 7),
                                                   pd.Timestamp(1901, 12, 13, 20, 45, 53)]


@pytest.mark.parametrize(
    "script, value",
    [
        ("datetime(2040.06.01T12:00:00.000)", "TIMESTAMP 2040.06.01T12:00:00.000"),
        ("datetime([2020.06.01T12:00:00.000, NULL, 1900.01.01T00:00:00.000])", "TIMESTAMP 1900.01.01T00:00:00.000"),
        ("cast(2038.01.19T03:14:08.000, DATETIME)", "TIMESTAMP 2038.01.19T03:14:08.000"),
        ("datetime(1901.12.13T20:45:52.999)", "TIMESTAMP 1901.12.13T20:45:52.999"),
        ("datetime(2040.06.01)", "DATE 2040.06.01"),
        ("datetime(2040.06.01T12:00:00.000000000)", "NANOTIMESTAMP 2040.06.01T12:00:00.000000000"),
        ("datetime(2040.06M)", "MONTH 2040.06M"),
    ],
)
def test_the_cast_into_datetime_refuses_a_time_it_cannot_hold(s, script, value):
    with pytest.raises(RuntimeError) as err:
        s.exec(script)
    assert str(err.value) == f"{value} {RANGE}."


@pytest.mark.parametrize("script, text", [
    ('datetime("2040.06.01T12:00:00")', "2040.06.01T12:00:00"),
    ('datetime(["2030.01.01T00:00:00", "", "1900.01.01 00:00:00"])', "1900.01.01 00:00:00"),
    ('datetime("2038.01.19T03:14:08")', "2038.01.19T03:14:08"),
])
def test_the_cast_of_text_into_datetime_refuses_a_time_it_cannot_hold(s, script, text):
    with pytest.raises(RuntimeError) as err:
        s.exec(script)
    assert str(err.value) == f"STRING {text} {RANGE}."


def test_the_cast_of_text_into_datetime_keeps_bad_text_null(s):
    got = s.exec('datetime(["2038.01.19T03:14:07", "garbage", "", "1901.12.13T20:45:53"])').to_list()
    assert got == [dt.datetime(2038, 1, 19, 3, 14, 7), None, None, dt.datetime(1901, 12, 13, 20, 45, 53)]



@pytest.mark.parametrize("script, time", [
    # Arithmetic on DATETIME's 32-bit seconds wrapped from 2038 into 1901.
    ("2038.01.19T03:14:07 + 10", "2038.01.19T03:14:17"),
    ("2038.01.19T03:14:07 + 10l", "2038.01.19T03:14:17"),
    ("10 + 2038.01.19T03:14:07", "2038.01.19T03:14:17"),
    ("1901.12.13T20:45:53 - 10", "1901.12.13T20:45:43"),
    ("[2038.01.19T03:14:00, NULL, 2038.01.19T03:14:07] + 10", "2038.01.19T03:14:10"),
    ("x = 2038.01.19T03:14:00 2038.01.19T03:14:07; x + 0 1", "2038.01.19T03:14:08"),
    ("2038.01.19T03:14:07 + 2147483647", "2106.02.07T06:28:14"),
    # Functions that compute a DATETIME gave a null.
    ('temporalAdd(2038.01.19T03:14:07, 1, "d")', "2038.01.20T03:14:07"),
    ('temporalParse("2040.06.01 12:00:00", "yyyy.MM.dd HH:mm:ss")', "2040.06.01T12:00:00"),
    ('convertTZ(2038.01.19T00:00:00, "UTC", "Asia/Shanghai")', "2038.01.19T08:00:00"),
])
def test_a_datetime_computed_past_its_range_is_refused(s, script, time):
    with pytest.raises(RuntimeError) as err:
        s.exec(script)
    assert str(err.value) == (f"The time {time} exceeds the range of DATETIME (1901.12.13T20:45:53 to "
                              f"2038.01.19T03:14:07); a TIMESTAMP holds it ({time}.000)")


@pytest.mark.parametrize("script, want", [
    ("2038.01.19T03:14:00 + 7", dt.datetime(2038, 1, 19, 3, 14, 7)),
    ("1901.12.13T20:46:00 - 7", dt.datetime(1901, 12, 13, 20, 45, 53)),
    ("2038.01.19T03:14:07 + int(NULL)", None),
    ('temporalAdd(2038.01.19T03:14:07, -1, "d")', dt.datetime(2038, 1, 18, 3, 14, 7)),
    ('temporalParse("2038.01.19 03:14:07", "yyyy.MM.dd HH:mm:ss")', dt.datetime(2038, 1, 19, 3, 14, 7)),
    ('temporalParse("garbage", "yyyy.MM.dd HH:mm:ss")', None),
    # TIMESTAMP and DATE arithmetic reach past 2038 as before.
    ("2038.01.19T03:14:07.000 + 10000", dt.datetime(2038, 1, 19, 3, 14, 17)),
])
def test_a_datetime_computed_within_its_range_keeps_its_value(s, script, want):
    got = s.exec(script)
    assert (got.to_python() if hasattr(got, "to_python") else got) == want


def test_the_cast_into_datetime_keeps_the_edges_and_nulls(s):
    got = s.exec("datetime([2038.01.19T03:14:07.999, 1901.12.13T20:45:53.000, NULL])").to_list()
    assert got == [dt.datetime(2038, 1, 19, 3, 14, 7), dt.datetime(1901, 12, 13, 20, 45, 53), None]


TWO = [dt.datetime(2020, 1, 1), dt.datetime(2021, 1, 1)]


@pytest.mark.parametrize(
    "script, kept, expected",
    [
        ("w = [2020.01.01T00:00:00, 2021.01.01T00:00:00]; w[0 1] = [2022.01.01T00:00:00.000, 2040.01.01T00:00:00.000]",
         "w", TWO),
        ("w = [2020.01.01T00:00:00, 2021.01.01T00:00:00]; w.append!(2040.01.01T00:00:00.000)", "w", TWO),
        ("w = [2020.01.01T00:00:00, NULL, NULL]; nullFill!(w, 2040.01.01T00:00:00.000)",
         "w", [dt.datetime(2020, 1, 1), None, None]),
        ("u = table(1 2 as v, [2020.01.01T00:00:00, 2021.01.01T00:00:00] as c); "
         "update u set c = timestamp(c) + 600000000000", "u.c", TWO),
        ("d = dict(INT, DATETIME); d[1] = 2020.01.01T00:00:00; d[2] = 2040.01.01T00:00:00.000", "d.keys()", [1]),
        ("d = dict(INT, DATETIME); d[1] = 2020.01.01T00:00:00; d[2 3] = [2030.01.01T00:00:00.000, 1900.01.01T00:00:00.000]",
         "d.values()", [dt.datetime(2020, 1, 1)]),
    ],
)
def test_a_refused_write_into_datetime_changes_nothing(s, script, kept, expected):
    with pytest.raises(RuntimeError, match=RANGE):
        s.exec(script)
    assert s.exec(kept).to_list() == expected


@pytest.mark.parametrize("late", ["2040.06.01T12:00:00", "1900.01.01T00:00:00"])
def test_a_text_file_read_as_datetime_refuses_a_time_it_cannot_hold(s, tmp_path, late):
    path = tmp_path / "times.csv"
    path.write_text(f"c,v\n2030.06.01T12:00:00,1\n{late},2\n")
    schema = "table(`c`v as name, `DATETIME`INT as type)"
    with pytest.raises(RuntimeError, match=f'Cannot read "{late}" as DATETIME in column c \\(data row 2\\)'):
        s.exec(f'loadText("{path.as_posix()}", ",", {schema})')
    path.write_text("c,v\n2038.01.19T03:14:07,1\n1901.12.13T20:45:53,2\n")
    got = s.exec(f'loadText("{path.as_posix()}", ",", {schema})').to_pandas()["c"].tolist()
    assert got == [pd.Timestamp(2038, 1, 19, 3, 14, 7), pd.Timestamp(1901, 12, 13, 20, 45, 53)]


def test_a_datetime_literal_past_its_range_does_not_parse(s):
    with pytest.raises(RuntimeError, match="The time 2040.06.01T12:00:00 exceeds the range of DATETIME"):
        s.exec("x = 2040.06.01T12:00:00")
    assert s.exec("2038.01.19T03:14:07").to_python() == dt.datetime(2038, 1, 19, 3, 14, 7)
    assert s.exec("2040.06.01T12:00:00.000").to_python() == LATE


def frame(values, dtype):
    return pd.DataFrame({"c": pd.Series(values, dtype=dtype)})


@pytest.mark.parametrize(
    "convert, message",
    [
        (lambda: m.convert_scalar(LATE, m.DATETIME), f"datetime.datetime {RANGE}."),
        (lambda: m.convert_scalar(dt.date(1901, 12, 13), "DATETIME"), f"datetime.date {RANGE}."),
        (lambda: m.convert_scalar(pd.Timestamp(LATE), "DATETIME"), f"datetime.datetime {RANGE}."),
        (lambda: m.convert_scalar(np.datetime64(LATE, "ms"), "DATETIME"), f"datetime64[ms] {RANGE}."),
        (lambda: m.Vector.from_list([dt.datetime(2020, 1, 1), LATE], type=m.DATETIME), f"datetime.datetime {RANGE}."),
        (lambda: m.Vector.from_numpy(np.array([EARLY], dtype="datetime64[ns]"), type=m.DATETIME),
         f"datetime64[ns] {RANGE}."),
        (lambda: m.Table.from_pandas(frame([dt.datetime(2020, 1, 1), LATE], "datetime64[ns]"), types={"c": "DATETIME"}),
         f'datetime64[ns] {RANGE} (column "c", row 1).'),
        (lambda: m.convert_table(frame([EARLY], "datetime64[us]"), {"c": "DATETIME"}),
         f'datetime64[us] {RANGE} (column "c", row 0).'),
        (lambda: m.Table.from_pandas(frame([dt.datetime(2020, 1, 1), None, LATE], object), types={"c": "DATETIME"}),
         f'datetime.datetime {RANGE} (column "c", row 2).'),
        (lambda: m.Table.from_pandas(frame([LATE], "timestamp[ns][pyarrow]"), types={"c": "DATETIME"}),
         f'datetime64[ns] {RANGE} (column "c", row 0).'),
        (lambda: m.Table.from_pandas(frame([dt.date(2030, 1, 1), LATE.date()], "date32[pyarrow]"),
                                     types={"c": "DATETIME"}),
         f'Cannot convert date32[day][pyarrow] to DATETIME (column "c"): DATE 2040.06.01 {RANGE}.'),
    ],
)
def test_python_values_datetime_cannot_hold_are_refused(s, convert, message):
    with pytest.raises(m.DataError) as err:
        convert()
    assert str(err.value) == message


def test_python_values_within_the_range_become_datetime(s):
    edges = [dt.datetime(2038, 1, 19, 3, 14, 7), dt.datetime(1901, 12, 13, 20, 45, 53)]
    assert m.Vector.from_list(edges + [None], type=m.DATETIME).to_list() == edges + [None]
    assert m.Table.from_pandas(frame(edges, "datetime64[ns]"), types={"c": "DATETIME"})["c"].to_list() == edges


@pytest.fixture(scope="module")
def far_days(s):
    """Days DATETIME cannot hold, as the engine hands them to pandas: a datetime64[s] column."""
    df = s.exec("table(2045.03.15 1899.06.30 NULL as d)").to_pandas()
    assert str(df["d"].dtype) == "datetime64[s]"
    return df


NAMED = {
    "DATE": [dt.date(2045, 3, 15), dt.date(1899, 6, 30), None],
    "MONTH": [dt.date(2045, 3, 1), dt.date(1899, 6, 1), None],
    "TIMESTAMP": [dt.datetime(2045, 3, 15), dt.datetime(1899, 6, 30), None],
    "NANOTIMESTAMP": [pd.Timestamp(2045, 3, 15).value, pd.Timestamp(1899, 6, 30).value, None],  # ns counts
    "DATEHOUR": [dt.datetime(2045, 3, 15), dt.datetime(1899, 6, 30), None],
}
ROADS = {
    "Table.from_pandas": lambda s, df, type_: m.Table.from_pandas(df, types={"d": type_})["d"],
    "convert_table": lambda s, df, type_: m.convert_table(df, {"d": type_})["d"],
    "a variable of the named type": lambda s, df, type_: s.exec(
        "exec d from x", vars={"x": m.Table.from_pandas(df, types={"d": type_})}),
    "Vector.from_numpy": lambda s, df, type_: m.Vector.from_numpy(df["d"].to_numpy(), type=type_),
}


@pytest.mark.parametrize("road", list(ROADS))
@pytest.mark.parametrize("type_", list(NAMED))
def test_seconds_past_datetime_convert_to_a_named_type_that_holds_them(s, far_days, road, type_):
    v = ROADS[road](s, far_days, type_)
    assert v.to_list() == NAMED[type_]


def test_seconds_past_datetime_stay_refused_where_datetime_is_the_result(s, far_days):
    text = f'datetime64[s] {RANGE} (column "d", row 0).'
    with pytest.raises(m.DataError) as err:
        m.Table.from_pandas(far_days, types={"d": "DATETIME"})
    assert str(err.value) == text
    with pytest.raises(m.DataError) as err:
        s.exec("x", vars={"x": far_days})  # inferred: DATETIME
    assert str(err.value) == text


@pytest.mark.parametrize(
    "value, type_, expected",
    [
        (np.datetime64("2045-03-15T10:11:12", "s"), "DATE", dt.date(2045, 3, 15)),
        (np.datetime64("2045-03-15T10:11:12", "s"), "MONTH", dt.date(2045, 3, 1)),
        (np.datetime64("2045-03-15T10:11:12", "s"), "TIME", dt.time(10, 11, 12)),
        (np.datetime64("2045-03-15T10:11:12", "s"), "TIMESTAMP", dt.datetime(2045, 3, 15, 10, 11, 12)),
        (np.datetime64("2045-03-15T10:11:12", "s"), "LONG", 2373185472),
        (np.datetime64("1899-06-30T23:59:59", "s"), "DATE", dt.date(1899, 6, 30)),
        (np.datetime64("9999-12-31", "us"), "DATE", dt.date(9999, 12, 31)),
        (np.datetime64("2300-01-02T03:04:05.123456", "us"), "TIMESTAMP", dt.datetime(2300, 1, 2, 3, 4, 5, 123000)),
    ],
)
def test_datetime64_scalars_convert_from_their_own_count(s, value, type_, expected):
    assert m.convert_scalar(value, type_).to_python() == expected


@pytest.mark.parametrize(
    "values, dtype, type_, expected",
    [
        (["9999-12-31", "NaT", "1600-02-29T23:59:59"], "datetime64[s]", "DATE",
         [dt.date(9999, 12, 31), None, dt.date(1600, 2, 29)]),
        (["9999-12-31T23:59:59.999999"], "datetime64[us]", "DATE", [dt.date(9999, 12, 31)]),
        (["2300-01-02T03:04:05.123456"], "datetime64[us]", "TIMESTAMP", [dt.datetime(2300, 1, 2, 3, 4, 5, 123000)]),
        (["2045-03-15T10:11:12", "NaT"], "datetime64[s]", "SECOND", [dt.time(10, 11, 12), None]),
        (["2045-03-15T10:11:12.123456"], "datetime64[us]", "NANOTIME", [36672123456000]),
    ],
)
def test_datetime64_arrays_convert_from_their_own_count(values, dtype, type_, expected):
    assert m.Vector.from_numpy(np.array(values, dtype=dtype), type=type_).to_list() == expected
