"""What a stream engine hands a metric, a condition or a handler is its own: sorting it, appending to it or
clearing it reaches neither the engine's state, nor another metric, nor the next trigger, nor the table
the caller appended."""
import itertools

import pytest

import _ziraduzuz as m


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


_names = (f"handed{i}" for i in itertools.count())


class Engines:
    """A session and the names of the engines a test made, dropped after it."""

    def __init__(self):
        self.session = m.Session()
        self.made = []

    def exec(self, script):
        return self.session.exec(script)

    def engine(self):
        self.made.append(next(_names))
        return self.made[-1]


@pytest.fixture
def s():
    engines = Engines()
    yield engines
    for name in engines.made:
        try:
            engines.exec(f"dropStreamEngine('{name}')")
        except Exception:
            pass


# Metrics that change what they are given, each beside sum(v); all answer 0.
WRITERS = {
    "sort!": "(def(mutable x){ sort!(x, false); return 0 })(v)",
    "append!": "(def(mutable x){ append!(x, 100.0); return 0 })(v)",
    "clear!": "(def(mutable x){ clear!(x); return 0 })(v)",
    "element write": "(def(mutable x){ x[0] = -1000.0; return 0 })(v)",
}

ROWS = [("a", 1.0), ("b", 2.0), ("a", 10.0), ("c", 5.0), ("b", 20.0), ("a", 100.0)]


def feed(s, engine, rows):
    for sym, v in rows:
        s.exec(f"{engine}.append!(table(`{sym} as sym, {v} as v))")


@pytest.mark.parametrize("writer_first", [True, False], ids=["writer first", "sum first"])
@pytest.mark.parametrize("writer", list(WRITERS))
def test_cross_sectional_metrics_see_the_latest_rows_whatever_another_metric_does(s, writer, writer_first):
    name = s.engine()
    metrics = [WRITERS[writer], "sum(v)"] if writer_first else ["sum(v)", WRITERS[writer]]
    sum_col = "m1" if writer_first else "m0"
    s.exec(f"""dummy = table(1:0, `sym`v, [SYMBOL, DOUBLE])
        out = table(100:0, `time`m0`m1, [TIMESTAMP, DOUBLE, DOUBLE])
        e = createCrossSectionalEngine('{name}', [{', '.join('<' + x + '>' for x in metrics)}], dummy, out, `sym, 'perRow')""")
    feed(s, "e", ROWS)
    assert s.exec(f"exec {sum_col} from out").to_list() == [1, 3, 12, 17, 35, 125]


def test_time_series_metrics_each_get_the_windows_rows(s):
    name = s.engine()
    s.exec(f"""dummy = table(1:0, `ts`sym`v, [TIMESTAMP, SYMBOL, DOUBLE])
        out = table(100:0, `ts`sym`before`sorted`after`n, [TIMESTAMP, SYMBOL, DOUBLE, DOUBLE, DOUBLE, LONG])
        e = createTimeSeriesEngine('{name}', 60000, 60000,
            [<first(v)>, <(def(mutable x){{ sort!(x); return first(x) }})(v)>, <first(v)>,
             <(def(mutable x){{ append!(x, 1.0 2.0); return size(x) }})(v)>], dummy, out, `ts, false, `sym)
        t0 = 2024.01.01T09:30:00.000
        e.append!(table(t0 + 1000 2000 3000 as ts, `a`a`a as sym, 3.0 1.0 2.0 as v))
        e.append!(table(t0 + 61000 62000 63000 as ts, `a`a`a as sym, 5.0 4.0 6.0 as v))
        e.append!(table([t0 + 121000] as ts, [`a] as sym, [7.0] as v))""")
    got = s.exec("select before, sorted, after, n from out").to_pandas()
    assert got.values.tolist() == [[3.0, 1.0, 3.0, 5], [5.0, 4.0, 5.0, 5]]


def test_a_filter_handler_writing_its_rows_changes_neither_the_next_route_nor_the_caller(s):
    name = s.engine()
    s.exec(f"""dummy = table(1:0, `sym`v, [SYMBOL, DOUBLE])
        second = table(100:0, `sym`v, [SYMBOL, DOUBLE])
        def scramble(mutable t) {{ update t set v = -v; sort!(t[`v]) }}
        e = streamFilter('{name}', dummy, [dict(`condition`handler, [<gt(v, 0.0)>, scramble]),
                                          dict(`condition`handler, [<gt(v, 0.0)>, second])])
        batch = table(`a`b`c as sym, 1.0 3.0 2.0 as v)
        e.append!(batch)""")
    assert s.exec("exec v from second").to_list() == [1.0, 3.0, 2.0]
    assert s.exec("exec v from batch").to_list() == [1.0, 3.0, 2.0]
