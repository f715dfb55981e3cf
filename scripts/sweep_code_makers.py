"""Whose code runs: every value kind from the type list, holding another login's code, on every road that
builds or runs code.

On a node, bob leaves in a shared dictionary one value of each kind that can hold his meta-code; the kinds
are found, not listed: for every type code whose vector `array(type, 0)` exists, the sweep appends bob's
code, a tuple, a partial application, a dictionary and a data source holding it, and each vector that
takes one is a kind (and each element is one too). The administrator then builds its own code
that calls resetPwd with each such value inside (an operand of the expression) and runs it on every road:
eval, a query's select, where, group by and order by lists, sqlUpdate, sqlDelete, update!'s filter, mr over
sqlDS, a time-series and a cross-sectional metric and a stream filter's condition. Code built of bob's
values runs as bob, so every road must be refused "only for the administrator" (or, for a value whose text
is no code, such as a data source, refused before anything runs). A plain INT vector is the
control: the administrator's own code runs.

Prints one line per kind and road; exits 1 when code holding bob's value ran, or a control was refused.

Run by hand, not in CI:
    .venv/bin/python scripts/sweep_code_makers.py [--list]
"""
import argparse
import os
import pathlib
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "python"))

import _ziraduzuz as m  # noqa: E402
from node_helpers import Node  # noqa: E402

ADMIN_PW = "admin-first-pw"
BOB_PW = "bobs-pw"

# What bob's code is held in, tried in turn as an element of each vector type.
ELEMENTS = {
    "meta-code": "c",
    "tuple": "(c, 1)",
    "partial": "eval{c}",
    "dictionary": "dict([`k], [c])",
    "data source": "sqlDS(sql([c], st))",
}

TICKS = ("table(2024.01.01T00:00:00.001 2024.01.01T00:00:00.002 2024.01.01T00:00:00.025 as t, `a`b`a as sym, "
         "9 9 9 as x)")
STREAM_IN = "table(1:0, `t`sym`x, [TIMESTAMP, SYMBOL, INT])"

# The administrator's own code with the value V inside: it resets victim's password when it runs as admin.
JOINED = 'expr(<resetPwd("victim", "pw-by-sweep")>, add, makeCall(size, V))'

ROADS = {
    "eval": "eval(J)",
    "select": "eval(sql(sqlColAlias(J, `n), st))",
    "where": "eval(sql(sqlCol(`x), st, J))",
    "group by": "eval(sql(sqlColAlias(<count(x)>, `n), st, NULL, [J]))",
    "order by": "eval(sql(sqlCol(`x), st, NULL, NULL, NULL, NULL, NULL, NULL, [J]))",
    "sqlUpdate": "u = table(1 2 as x); eval(sqlUpdate(u, sqlColAlias(<x + 1>, `x), [J]))",
    "sqlDelete": "u = table(1 2 as x); eval(sqlDelete(u, [J]))",
    "update!": "u = table(1 2 as x, 1 2 as w); update!(u, `w, <1>, [J])",
    "mr over sqlDS": "mr(sqlDS(sql(sqlCol(`x), st, [J])), x -> x)",
    "time-series metric": f"""out = table(1000:0, `t`sym`n, [TIMESTAMP, SYMBOL, INT])
        e = createTimeSeriesEngine("sweepTs", 10, 10, [J], {STREAM_IN}, out, `t, false, `sym)
        e.append!({TICKS})""",
    "cross-sectional metric": f"""out = table(1000:0, `t`n, [TIMESTAMP, INT])
        e = createCrossSectionalEngine("sweepCs", [J], {STREAM_IN}, out, `sym, `perRow)
        e.append!({TICKS})""",
    "stream filter": f"""out = table(1000:0, `t`sym`x, [TIMESTAMP, SYMBOL, INT])
        e = streamFilter("sweepFilter", {STREAM_IN}, dict(`condition`handler, [J, out]))
        e.append!({TICKS})""",
}


def kinds(bob):
    """Name -> bob's script that leaves a value of that kind holding his code in hooks[`k], found from the
    type list."""
    found = {}
    for code in range(0, 128):
        try:
            name = bob.sql(f"typestr(array({code}, 0))").to_python()
        except RuntimeError:
            continue
        for element, script in ELEMENTS.items():
            try:
                bob.sql(f"x = array({code}, 0); x.append!({script}); size(x)")
            except RuntimeError:
                continue
            found[f"{name} of {element}"] = f"x = array({code}, 0); x.append!({script}); hooks[`k] = x"
            found[element] = f"hooks[`k] = {script}"
    return found


def outcome(admin, script):
    for engine in ("sweepTs", "sweepCs", "sweepFilter"):
        try:
            admin.sql(f'dropStreamEngine("{engine}")')
        except RuntimeError:
            pass
    try:
        admin.sql(script)
        return "ran"
    except RuntimeError as e:
        if "only for the administrator" in str(e):
            return "refused"
        # Code that cannot hold the value is refused before anything runs: as safe as a refusal.
        if "cannot be written in meta-code" in str(e):
            return "refused: not code"
        return "other: " + str(e).splitlines()[0][:80]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--list", action="store_true", help="list the kinds found and the roads, then exit")
    args = ap.parse_args()
    m.pn_init([])
    with tempfile.TemporaryDirectory() as home:
        node = Node(pathlib.Path(home), "-adminPassword", ADMIN_PW)
        try:
            admin = node.connect("admin", ADMIN_PW)
            admin.sql(f"""createUser("bob", "{BOB_PW}"); createUser("victim", "pw-v")
                share syncDict(STRING, ANY) as hooks
                share table(1 2 as x) as st""")
            bob = node.connect("bob", BOB_PW)
            bob.sql("c = <getCurrentSessionAndUser()[1]>")
            found = kinds(bob)
            if args.list:
                print("kinds:", ", ".join(found))
                print("roads:", ", ".join(ROADS))
                return 0
            bad = 0
            cases = [(kind, script, "refused") for kind, script in found.items()] + [
                ("control: INT vector", "hooks[`k] = 1 2 3", "ran")]
            for kind, script, expected in cases:
                bob.sql(script)
                for road, template in ROADS.items():
                    got = outcome(admin, template.replace("J", JOINED).replace("V", "hooks[`k]"))
                    # A control's road may fail for its own reasons after running; only a refusal is wrong.
                    ok = got.startswith(expected) or (expected == "ran" and not got.startswith("refused"))
                    bad += not ok
                    print(f"{'ok ' if ok else 'BAD'} {kind:32} {road:24} {got}")
            print(f"{len(cases)} kinds x {len(ROADS)} roads: {bad} wrong")
            return 1 if bad else 0
        finally:
            node.stop()


if __name__ == "__main__":
    sys.exit(main())
