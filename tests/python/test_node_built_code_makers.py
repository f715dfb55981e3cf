"""Code a login hands over inside a list, a tuple or a text keeps its maker and stays what it is: the
administrator's queries, updates and engines built with it run it as that login, and a text inside
built code is a value, never code. The node runs in a child process with a fresh home."""
import pytest

from node_helpers import ADMIN_PW, node_with_first_password  # noqa: F401 (the node fixture)

BOB_PW = "bobs-pw"
VICTIM_PW = "pw-v"
REFUSED = "The user name or password is incorrect"


@pytest.fixture
def admin(node):
    c = node.connect("admin", ADMIN_PW)
    c.sql(f"""createUser("bob", "{BOB_PW}")
        createUser("victim", "{VICTIM_PW}")
        share syncDict(STRING, ANY) as hooks
        share table(1 2 as x) as st""")
    return c


@pytest.fixture
def bob(node, admin):
    return node.connect("bob", BOB_PW)


def victim_keeps_the_password(node):
    node.connect("victim", VICTIM_PW)
    with pytest.raises(RuntimeError, match=REFUSED):
        node.connect("victim", "pwned-9")


# What bob leaves in the shared dictionary: a call, a filter, and metrics over a window's rows.
BOB_HOOKS = """
hooks[`c] = <resetPwd("victim", "pwned-9")>
hooks[`b] = <gt(size(each(resetPwd{"victim"}, ["pwned-9"])), 0)>
hooks[`v] = <size(loop(resetPwd{"victim"}, take("pwned-9", size(x))))>
hooks[`m] = [<size(loop(resetPwd{"victim"}, take("pwned-9", size(x))))>]
"""

TICKS = ("table(2024.01.01T00:00:00.001 2024.01.01T00:00:00.002 2024.01.01T00:00:00.025 as t, `a`b`a as sym, "
         "9 9 9 as x)")
STREAM_IN = "table(1:0, `t`sym`x, [TIMESTAMP, SYMBOL, INT])"


def time_series(metrics):
    return f"""out = table(1000:0, `t`sym`n, [TIMESTAMP, SYMBOL, INT])
        e = createTimeSeriesEngine("adminTs", 10, 10, {metrics}, {STREAM_IN}, out, `t, false, `sym)
        e.append!({TICKS})"""


def cross_sectional(metrics):
    return f"""out = table(1000:0, `t`n, [TIMESTAMP, INT])
        e = createCrossSectionalEngine("adminCs", {metrics}, {STREAM_IN}, out, `sym, `perRow)
        e.append!({TICKS})"""


# The administrator's own calls that take bob's code inside a list, each road a builder or engine has.
ADMIN_ROADS = {
    "select list": "eval(sql([hooks[`c]], st))",
    "where list": "eval(sql(sqlCol(`x), st, [hooks[`b]]))",
    "group by list": "eval(sql(sqlColAlias(<count(x)>, `n), st, NULL, [hooks[`c]]))",
    "order by list": "eval(sql(sqlCol(`x), st, NULL, NULL, NULL, NULL, NULL, NULL, [hooks[`c]]))",
    "sqlDelete where list": "u = table(1 2 as x); eval(sqlDelete(u, [hooks[`b]]))",
    "sqlUpdate where list": "u = table(1 2 as x); eval(sqlUpdate(u, sqlColAlias(<x + 1>, `x), [hooks[`b]]))",
    "update! where list": "u = table(1 2 as x, 1 2 as w); update!(u, `w, <1>, [hooks[`b]])",
    "unifiedExpr of a joined list": "eval(unifiedExpr(hooks[`c] join hooks[`c], [add]))",
    "mr over sqlDS": "mr(sqlDS(sql(sqlCol(`x), st, [hooks[`b]])), x -> x)",
    "time-series engine, bob's list": time_series("hooks[`m]"),
    "time-series engine, admin's list": time_series("[hooks[`v]]"),
    "cross-sectional engine, bob's list": cross_sectional("hooks[`m]"),
    "cross-sectional engine, admin's list": cross_sectional("[hooks[`v]]"),
}


@pytest.mark.parametrize("road", list(ADMIN_ROADS))
def test_code_in_a_list_runs_as_the_login_that_made_it(node, admin, bob, road):
    bob.sql(BOB_HOOKS)
    with pytest.raises(RuntimeError, match="only for the administrator"):
        admin.sql(ADMIN_ROADS[road])
    victim_keeps_the_password(node)


def test_a_login_s_code_in_a_list_answers_that_login(admin, bob):
    bob.sql("hooks[`w] = <getCurrentSessionAndUser()[1]>")
    assert admin.sql("exec * from eval(sql([hooks[`w]], st))").to_list() == ["bob"]
    assert admin.sql("exec * from eval(sql([<getCurrentSessionAndUser()[1]>], st))").to_list() == ["admin"]


# A text that would close its quotes and call resetPwd were it compiled as code.
LAB = 'x", resetPwd("victim", "pwned-9"), "y'

TEXT_ROADS = {
    "a tuple in a select": ('exec n from eval(sql(sqlColAlias(makeCall(size, (hooks["lab"], "b")), "n"), st))', [2]),
    "a vector in a select": ('exec n from eval(sql(sqlColAlias(makeCall(size, [hooks["lab"], "b"]), "n"), st))', [2]),
    "a symbol vector in a where": (
        'exec x from eval(sql(sqlCol(`x), st, makeCall(eq, makeCall(size, symbol([hooks["lab"], "b"])), 2)))', [1, 2]),
    "a time-series metric": (time_series('[makeCall(size, (hooks["lab"], "b"))]') + "; exec n from out", [2]),
}


@pytest.mark.parametrize("road", list(TEXT_ROADS))
def test_a_login_s_text_inside_the_administrator_s_code_stays_a_text(node, admin, bob, road):
    script, answer = TEXT_ROADS[road]
    bob.sql("hooks[`lab] = " + '"' + LAB.replace('"', '\\"') + '"')
    assert admin.sql('hooks["lab"]').to_python() == LAB
    assert admin.sql(script).to_list() == answer
    victim_keeps_the_password(node)
