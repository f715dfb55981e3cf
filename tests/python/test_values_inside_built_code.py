"""A value inside built meta-code stays that value whatever it holds: a text with quotes in a vector, a
tuple or a dictionary is never compiled as code, on every road that compiles built code (queries,
updates, deletes, filters, engines' metrics), and the code's text reads back as the same values."""
import pytest

import _ziraduzuz as m


@pytest.fixture(scope="module", autouse=True)
def init():
    m.pn_init([])


@pytest.fixture
def s():
    s = m.Session()
    s.exec(f"""injlog = table(100:0, `v, [INT])
        st = table(1 2 3 4 as x)
        lab = "x\\", tableInsert(objByName(\\"injlog\\"), 7), \\"y"
        """)
    yield s
    for name in ("injTs", "injCs", "injFilter"):
        try:
            s.exec(f"dropStreamEngine('{name}')")
        except RuntimeError:
            pass


# Holders of the text that would run tableInsert were their text compiled as code.
HOLDERS = {
    "string vector": '["a", lab]',
    "symbol vector": 'symbol(["a", lab])',
    "tuple": '("a", lab)',
    "tuple in a tuple": '(("a", lab), 1)[0]',
    "dictionary": 'dict(["a", "b"], ["a", lab])',
    "dictionary of tuples": 'dict(["a", "b"], [("a", lab), 1])',
}


@pytest.mark.parametrize("holder", list(HOLDERS))
def test_a_text_in_a_select_stays_a_text(s, holder):
    got = s.exec(f'exec n from eval(sql(sqlColAlias(makeCall(size, {HOLDERS[holder]}), "n"), st))').to_list()
    assert got == [2] and s.exec("size(injlog)").to_python() == 0


# Roads that compile built code from its text; each answers as if the holder were [a, b].
ROADS = {
    "where": ('exec x from eval(sql(sqlCol("x"), st, makeCall(eq, makeCall(size, V), 4)))', []),
    "delete": ('u = table(1 2 3 4 as x); eval(sqlDelete(u, makeCall(eq, makeCall(size, V), 4))); exec x from u',
               [1, 2, 3, 4]),
    "update": ('u = table(1 2 3 4 as x); eval(sqlUpdate(u, sqlColAlias(makeCall(size, V), "x"))); exec x from u',
               [2, 2, 2, 2]),
    "update! filter": ('u = table(1 2 3 4 as x); update!(u, `x, <0>, makeCall(eq, makeCall(size, V), 4)); exec x from u',
                       [1, 2, 3, 4]),
    "case of a built expression": ('exec n from eval(sql(sqlColAlias(binaryExpr(makeCall(size, V), 1, add), "n"), st))',
                                   [3]),
    "stream filter": ("""out = table(100:0, `x, [INT])
        e = streamFilter("injFilter", table(1:0, `x, [INT]), dict(`condition`handler,
            [makeCall(eq, makeCall(size, V), 4), out]))
        e.append!(table(1 2 as x)); exec x from out""", []),
    "time-series metric": ("""out = table(100:0, `t`n, [TIMESTAMP, INT])
        e = createTimeSeriesEngine("injTs", 10, 10, [makeCall(size, V)], table(1:0, `t`x, [TIMESTAMP, INT]), out, `t)
        e.append!(table(2024.01.01T00:00:00.001 2024.01.01T00:00:00.020 as t, 1 2 as x)); exec n from out""", [2]),
    "cross-sectional metric": ("""out = table(100:0, `t`n, [TIMESTAMP, INT])
        e = createCrossSectionalEngine("injCs", [makeCall(size, V)], table(1:0, `sym`x, [SYMBOL, INT]), out, `sym,
            `perBatch)
        e.append!(table(`a`b as sym, 1 2 as x)); exec n from out""", [2]),
}


@pytest.mark.parametrize("holder", ["string vector", "symbol vector", "tuple", "dictionary"])
@pytest.mark.parametrize("road", list(ROADS))
def test_built_code_compiles_no_text_it_holds(s, road, holder):
    script, answer = ROADS[road]
    assert s.exec(script.replace("V", HOLDERS[holder])).to_list() == answer
    assert s.exec("size(injlog)").to_python() == 0


# Values whose code text must read back as themselves.
ROUND_TRIPS = [
    '["a", lab, "", "\\\\", "\\n\\t"]',
    'symbol(["a", lab])',
    '("a", lab, (lab, 1, 2.5), [1, 2])',
    '(lab,)',
    'dict(["a", "b"], [lab, "c"])',
    'dict(`a`b, [(lab, 1), 2])',
    'array(STRING, 0)',
    '[1l, 00l, -5l]',
    '[0.1, 1e300, -2.0, 00F]',
    '[1.5f, 00f]',
    '[3h, 00h]',
    '[2024.01.01, 00d]',
    'set(["a", lab])',
    'decimal64(["1.25", ""], 3)',
    'uuid(["5d212a78-cc48-e3b1-4235-b4d91473ee87", ""])',
    'ipaddr(["192.168.1.13"])',
    'matrix([1, 2], [3, 4])',
    '3.0',
    '1.5f',
    '5h',
    'uuid("5d212a78-cc48-e3b1-4235-b4d91473ee87")',
    'ipaddr("192.168.1.13")',
]


@pytest.mark.parametrize("value", ROUND_TRIPS)
def test_the_text_of_a_value_in_code_reads_back_as_that_value(s, value):
    s.exec(f"v = {value}; t = string(makeCall(asis, v)); w = eval(parseExpr(substr(t, 2, strlen(t) - 4)))")
    assert s.exec("typestr(w) == typestr(v) and eqObj(w, v)").to_python() is True
    assert s.exec("size(injlog)").to_python() == 0


def test_a_call_of_in_evaluates_in_a_query(s):
    assert s.exec('exec x from eval(sql(sqlCol("x"), st, makeCall(in, sqlCol("x"), [2, 4])))').to_list() == [2, 4]
    assert s.exec('exec x from eval(sql(sqlCol("x"), st, binaryExpr(sqlCol("x"), [1, 3], in)))').to_list() == [1, 3]
    assert s.exec('eval(makeCall(in, 2, [2, 4]))').to_python() is True


@pytest.mark.parametrize("script, answer", [
    ("eval(binaryExpr(1, 2, sub{10}))", "sub{10}(1, 2)"),
    ("eval(expr(1, sub{10}, 2))", "sub{10}(1, 2)"),
    ('exec n from eval(sql(sqlColAlias(makeCall(sub{10}, sqlCol("x")), "n"), st))', "sub{10}(st.x)"),
])
def test_a_partial_application_keeps_its_fixed_arguments_in_code(s, script, answer):
    def outcome(text):
        try:
            got = s.exec(text)
            return got.to_list() if hasattr(got, "to_list") else got.to_python()
        except RuntimeError as e:
            return str(e)
    assert outcome(script) == outcome(answer)


@pytest.mark.parametrize("build", [
    "sqlColAlias(makeCall(size, (ds, 1)), `n)",
    "binaryExpr((ds, 1), 1, add)",
    "expr(makeCall(size, [ds]), add, 1)",
])
def test_code_that_would_hold_a_data_source_is_refused_in_words(s, build):
    s.exec("ds = sqlDS(<select * from st>)")
    with pytest.raises(RuntimeError, match="A data source cannot be written in meta-code"):
        s.exec(build)
    # a call eval makes with the value itself needs no text
    assert s.exec("eval(makeCall(size, (ds, 1)))").to_python() == 2
