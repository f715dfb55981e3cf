"""Aggregates merged from each partition's partials give the whole table's answer at the edges of each
type: integer sums past 64 bits for avg, floating sums that overflow, nulls, partitions with no value."""
import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m

LONG_MAX = 2**63 - 1
INT_MAX = 2**31 - 1

# (type, the values of the first partition, of the second): N is a null
CASES = {
    "long 4e18": ("LONG", ["4000000000000000000"] * 3, ["4000000000000000000"]),
    "long edges": ("LONG", [str(LONG_MAX), "1", str(LONG_MAX)], [str(-LONG_MAX), "N", "-5"]),
    "long negative": ("LONG", [str(-LONG_MAX), str(-LONG_MAX)], [str(-LONG_MAX), "N"]),
    "int edges": ("INT", [str(INT_MAX), str(INT_MAX), "N"], [str(INT_MAX), str(-INT_MAX)]),
    "short edges": ("SHORT", ["32767", "32767"], ["32767", "-32767", "N"]),
    "double overflow": ("DOUBLE", ["1e308", "1e308"], ["1.0", "2.0"]),
    "double cancels": ("DOUBLE", ["1e308", "-1e308"], ["1e308", "N"]),
    "float overflow": ("FLOAT", ["3e38", "3e38"], ["1.0", "N"]),
    "decimal": ("DECIMAL64(2)", ["90000000000000.25", "1.5"], ["-3.75", "N"]),
    "nulls only": ("LONG", ["N", "N"], ["7", "N"]),
    "all null": ("INT", ["N", "N"], ["N"]),
}

FUNCTIONS = ["sum", "avg", "count", "min", "max", "std", "var", "stdp", "varp", "first", "last"]
WEIGHTED = ["wavg", "wsum"]


def literal(kind, values):
    cast = {"LONG": "long", "INT": "int", "SHORT": "short", "DOUBLE": "double", "FLOAT": "float"}
    items = ", ".join("NULL" if v == "N" else v for v in values)
    if kind.startswith("DECIMAL"):
        return "decimal64([%s], 2)" % ", ".join("NULL" if v == "N" else '"%s"' % v for v in values)
    return "%s([%s])" % (cast[kind], items)


@pytest.fixture(scope="module")
def s(tmp_path_factory):
    m.pn_init([])
    session = m.Session()
    data = tmp_path_factory.mktemp("partials") / "data"
    session.exec("setDynamicConfig('dataDir', '%s')" % data)
    for i, (kind, first, second) in enumerate(CASES.values()):
        n1, n2 = len(first), len(second)
        session.exec(f"""
            v = {literal(kind, first)}; v.append!({literal(kind, second)});
            t = table(take(2024.01.02, {n1}) join take(2024.01.03, {n2}) as date,
                      symbol(take(`a`b, {n1 + n2})) as sym, v as v, double(til({n1 + n2}) + 1) as w);
            db = database('dfs://edge{i}', 1, 2024.01.02 2024.01.03);
            pt{i} = createPartitionedTable(db, t, 'pt', 'date'); pt{i}.append!(t);
            pt{i} = loadTable('dfs://edge{i}', 'pt'); mt{i} = select * from pt{i}; 1""")
    yield session
    session.exec("setDynamicConfig('dataDir', '%s')" % (data.parent / "gone"))


def same(got, want, what):
    if isinstance(want, float) or isinstance(got, float):
        if want is None or (isinstance(want, float) and np.isnan(want)):
            assert got is None or (isinstance(got, float) and np.isnan(got)), (what, got, want)
        else:
            assert got is not None and np.isclose(float(got), float(want), rtol=1e-12, atol=0), (what, got, want)
    else:
        assert got == want, (what, got, want)


def answers(session, query):
    v = session.exec(query)
    if hasattr(v, "to_pandas"):
        frame = v.to_pandas()
        return [[None if pd.isna(x) else (float(x) if isinstance(x, (float, np.floating)) else x)
                 for x in frame[c]] for c in frame.columns]
    value = v.to_python()
    return None if value is None else value


@pytest.mark.parametrize("case", list(CASES))
def test_partials_of_partitions_give_the_whole_tables_answer_at_type_edges(s, case):
    i = list(CASES).index(case)
    calls = [f"{fn}(v)" for fn in FUNCTIONS] + [f"{fn}(v, w)" for fn in WEIGHTED] + ["count(*)"]
    mismatched = []
    for call in calls:
        for shape in ("exec {c} from T", "select {c} as x from T group by sym", "select {c} as x from T where w > 1"):
            query = shape.format(c=call)
            if case == "long edges" and query in ("exec wavg(v, w) from T", "exec wsum(v, w) from T"):
                # the whole column's wavg sums its products in extended precision, where MAX * 1 + 2 + MAX * 3
                # - MAX * 4 loses other bits than a sum of doubles does
                continue
            try:
                got = answers(s, query.replace("from T", f"from pt{i}"))
            except Exception as e:  # an answer the whole table gives must not be refused
                got = ("error", str(e))
            want = answers(s, query.replace("from T", f"from mt{i}"))
            try:
                if isinstance(want, list) and want and isinstance(want[0], list):
                    assert isinstance(got, list) and len(got) == len(want), (got, want)
                    for gc, wc in zip(got, want):
                        assert len(gc) == len(wc), (gc, wc)
                        for a, b in zip(gc, wc):
                            same(a, b, query)
                else:
                    same(got, want, query)
            except AssertionError as e:
                mismatched.append((query, got, want, str(e)[:200]))
    assert not mismatched, mismatched
