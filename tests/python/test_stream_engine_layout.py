"""An engine read as a table answers its input layout, the one its appends are read in: names and types
from that one table, position by position, whatever its output table holds (narrower, wider or in another
order), and holding no rows. No table-style call on an engine crashes: each answers or is refused in words."""
import pytest

import _ziraduzuz as m

INPUT = "table(1:0, `time`sym`price`qty, [TIMESTAMP, SYMBOL, DOUBLE, INT])"
INPUT_TYPES = {"time": "TIMESTAMP", "sym": "SYMBOL", "price": "DOUBLE", "qty": "INT"}

# Each engine kind over the same input, writing fewer columns than it reads, or as many in another order.
ENGINES = {
    "time series by key": "createTimeSeriesEngine('{name}', 60000, 60000, [<sum(price)>], d, "
                          "table(1:0, `time`sym`v, [TIMESTAMP, SYMBOL, DOUBLE]), `time, false, `sym)",
    "time series": "createTimeSeriesEngine('{name}', 60000, 60000, [<sum(price)>], d, "
                   "table(1:0, `time`v, [TIMESTAMP, DOUBLE]), `time)",
    "reactive": "createReactiveStateEngine('{name}', [<cumcount(price)>], d, table(1:0, `sym`c, [SYMBOL, LONG]), `sym)",
    "reactive, as wide, reordered": "createReactiveStateEngine('{name}', [<time>, <price>, <qty>], d, "
                                    "table(1:0, `sym`time`price`qty, [SYMBOL, TIMESTAMP, DOUBLE, INT]), `sym)",
    "cross-sectional": "createCrossSectionalEngine('{name}', [<sum(price)>], d, "
                       "table(1:0, `time`v, [TIMESTAMP, DOUBLE]), `sym, 'perBatch')",
    "broadcast": "createStreamBroadcastEngine('{name}', d, [table(1:0, `a`b, [INT, DATE])])",
    "filter": "streamFilter('{name}', d, dict(`condition`handler, [<gt(price, 0.0)>, "
              "table(1:0, `sym`time, [SYMBOL, TIMESTAMP])]))",
}


@pytest.fixture
def engine(request):
    s = m.Session()
    name = "layout_%d" % ALL.index(request.param)
    s.exec("d = %s; e = %s; 0" % (INPUT, ENGINES[request.param].format(name=name)))
    yield s
    s.exec("dropStreamEngine('%s'); 0" % name)


# Script calls over the engine and what each answers.
SCRIPT = [
    ("exec name from schema(e).colDefs", list(INPUT_TYPES)),
    ("exec typeString from schema(e).colDefs", list(INPUT_TYPES.values())),
    ("columnNames(e)", list(INPUT_TYPES)),
    ("keys(e)", list(INPUT_TYPES)),
    ("[size(e), rows(e), cols(e)]", [0, 0, 4]),
    ("each(x -> size(x), values(e))", [0, 0, 0, 0]),
    ("each(x -> typestr(x), values(e))", ["TIMESTAMP VECTOR", "SYMBOL VECTOR", "DOUBLE VECTOR", "INT VECTOR"]),
]


def as_list(value):
    if hasattr(value, "to_list"):
        return value.to_list()
    try:
        return list(value)
    except TypeError:
        return repr(value)


ALL = sorted(ENGINES)


@pytest.mark.parametrize("engine", ALL, indirect=True)
def test_script_calls_answer_the_input_layout(engine):
    got = {script: as_list(engine.exec(script)) for script, _ in SCRIPT}
    assert got == {script: want for script, want in SCRIPT}


@pytest.mark.parametrize("engine", ALL, indirect=True)
def test_python_reads_the_input_layout(engine):
    e = engine.exec("e")
    frame = e.to_pandas()
    got = ({k: str(v) for k, v in e.types.items()}, list(frame.columns), len(frame), len(e), list(e))
    assert got == (INPUT_TYPES, list(INPUT_TYPES), 0, 0, [])


# Calls whose answer is not the point: each answers or raises a RuntimeError, and the process lives.
OTHER = ["select * from e", "select price from e", "e[0]", "e.price", "e[`price]", "head(e)", "first(e)",
         "typestr(e)", "form(e)", "string(e)", "schema(e)", "e.qty", "columnNames(e)[3]", "toJson(e)",
         "each(x -> x, e)", "exec count(*) from e"]


@pytest.mark.parametrize("engine", ALL, indirect=True)
def test_other_table_calls_answer_or_are_refused(engine):
    for script in OTHER:
        try:
            engine.exec(script)
        except RuntimeError:
            pass
    e = engine.exec("e")
    for read in (str, repr, lambda x: "price" in x, lambda x: x["price"], lambda x: x.price, lambda x: x[0]):
        try:
            read(e)
        except Exception:  # a refusal in words, of whichever class
            pass
    # Still whole after them all.
    assert as_list(engine.exec("columnNames(e)")) == list(INPUT_TYPES)


# The layout is fixed when the engine is made: a column added to or dropped from the dummy table later
# changes neither what the engine answers nor what it takes.
@pytest.mark.parametrize("engine", ["reactive", "cross-sectional", "time series by key"], indirect=True)
@pytest.mark.parametrize("change", ["addColumn(d, `extra, INT)", "dropColumns!(d, `qty)"])
def test_a_later_change_of_the_dummy_table_reaches_no_engine(engine, change):
    engine.exec(change)
    engine.exec("e.append!(table([2024.01.02T09:30:00.000] as time, [`a] as sym, [1.0] as price, [5] as qty))")
    got = (as_list(engine.exec("columnNames(e)")), as_list(engine.exec("exec typeString from schema(e).colDefs")))
    assert got == (list(INPUT_TYPES), list(INPUT_TYPES.values()))
