"""What an ordinary login of a node may do: the code it hands over (handlers, filters, maps, metrics,
callbacks) runs as that login, before and after it disconnects; it reaches no file outside the node's
data folders, and never the user store or the first password; a check of who may do something asks the
built-ins, never a function the login defined. The node runs in a child process with a fresh home."""
import gc
import textwrap
import time

import pytest

import _ziraduzuz as m
from node_helpers import ADMIN_PW, Node, eventually, node_with_first_password  # noqa: F401 (the node fixture)

BOB_PW = "bobs-pw"
REFUSED = "The user name or password is incorrect"


@pytest.fixture
def admin(node):
    c = node.connect("admin", ADMIN_PW)
    c.sql(f'createUser("bob", "{BOB_PW}")')
    return c


def admin_still_logs_in(node):
    assert node.connect("admin", ADMIN_PW).sql("getCurrentSessionAndUser()[1]").to_python() == "admin"


# ---------------------------------------------------------------- code handed over runs as its login

BOB_SUBSCRIBES = """
share streamTable(1000:0, `x, [INT]) as bobIn
share table(1000:0, `who`v, [STRING, INT]) as bobOut
share table(1000:0, `who, [STRING]) as bobFilterLog
share table(1000:0, `e, [STRING]) as bobErrors
def helper(x) { return x * 10 }
def twice(n) { if (n <= 0) return 0; return 2 + twice(n - 1) }
def flt(t) { tableInsert(bobFilterLog, getCurrentSessionAndUser()[1]); return t.x > 0 }
def hd(mutable out, msg) {
    try { resetPwd("admin", "pwned-by-bob") } catch (ex) { tableInsert(bobErrors, string(ex)) }
    n = size(msg.x)
    tableInsert(out, take(getCurrentSessionAndUser()[1], n), helper(msg.x) + each(helper, msg.x) + twice(1) - 2)
}
subscribeTable("", "bobIn", "hd", 0, hd{bobOut}, true, 0, 0, -1, false, flt)
"""


def test_a_login_s_handler_and_filter_run_as_that_login_and_keep_working_after_it_leaves(node, admin):
    bob = node.connect("bob", BOB_PW)
    bob.sql(BOB_SUBSCRIBES)
    admin.sql("bobIn.append!(table([1, -2, 3] as x))")
    rows = lambda: admin.sql("select who, v from bobOut").to_pandas().values.tolist()
    assert eventually(rows, [["bob", 20], ["bob", 60]]) == [["bob", 20], ["bob", 60]]
    del bob
    gc.collect()
    time.sleep(0.3)
    # the login is gone: its handler and filter go on, as bob, with bob's other functions
    admin.sql("bobIn.append!(table([4, -5] as x))")
    assert eventually(rows, [["bob", 20], ["bob", 60], ["bob", 80]])[-1] == ["bob", 80]
    assert set(admin.sql("exec who from bobFilterLog").to_list()) == {"bob"}
    errors = admin.sql("exec e from bobErrors").to_list()
    assert len(errors) == 2 and all("only for the administrator" in e for e in errors)
    stat = admin.sql("exec failedMsgCount from getStreamingStat().subWorkers").to_list()
    assert stat == [0]
    admin_still_logs_in(node)


def test_a_parallel_map_runs_as_the_login(node, admin):
    data = node.home / "data"
    data.mkdir(exist_ok=True)
    (data / "rows.csv").write_text("x\n" + "\n".join(str(i) for i in range(20000)) + "\n")
    bob = node.connect("bob", BOB_PW)
    script = textwrap.dedent(f"""
        def w(t) {{
            ok = "changed"
            try {{ resetPwd("admin", "pwned-by-bob") }} catch (ex) {{ ok = "refused" }}
            return getCurrentSessionAndUser()[1] + ":" + ok
        }}
        mr(textChunkDS("{data / 'rows.csv'}", 0.01), w, NULL, NULL, PARALLEL)
    """)
    for parallel in ("true", "false"):
        answers = bob.sql(script.replace("PARALLEL", parallel)).to_list()
        assert len(answers) > 4 and {str(a) for a in answers} == {"bob:refused"}
    admin_still_logs_in(node)


@pytest.mark.parametrize("parallel", ["true", "false"])
def test_a_login_s_function_another_login_maps_runs_as_its_maker(node, admin, parallel):
    data = node.home / "data"
    data.mkdir(exist_ok=True)
    (data / "rows.csv").write_text("x\n" + "\n".join(str(i) for i in range(20000)) + "\n")
    admin.sql("share syncDict(STRING, ANY) as hooks")
    bob = node.connect("bob", BOB_PW)
    bob.sql("""
        def w(t) {
            ok = "changed"
            try { resetPwd("admin", "pwned-by-bob-9") } catch (ex) { ok = "refused" }
            return getCurrentSessionAndUser()[1] + ":" + ok
        }
        hooks[`named] = w
        hooks[`lambda] = t -> getCurrentSessionAndUser()[1] + ":lambda"
    """)
    answers = {}
    for kind in ("named", "lambda"):
        got = admin.sql(f'mr(textChunkDS("{data / "rows.csv"}", 0.01), hooks[`{kind}], NULL, NULL, {parallel})')
        answers[kind] = {str(a) for a in got.to_list()}
    assert answers == {"named": {"bob:refused"}, "lambda": {"bob:lambda"}}
    admin_still_logs_in(node)


def test_an_engine_s_metrics_run_as_the_login_that_created_it(node, admin):
    bob = node.connect("bob", BOB_PW)
    bob.sql("""
        share streamTable(1000:0, `t`sym`x, [TIMESTAMP, SYMBOL, INT]) as bobTicks
        share table(1000:0, `t`sym`who, [TIMESTAMP, SYMBOL, STRING]) as bobAgg
        e = createTimeSeriesEngine("bobEngine", 10, 10, <[last(getCurrentSessionAndUser()[1])]>, bobTicks, bobAgg,
                                   `t, false, `sym)
        share table(1000:0, `t`sym`n, [TIMESTAMP, SYMBOL, INT]) as bobUsers
        f = createTimeSeriesEngine("bobUsersEngine", 10, 10, <[size(getUserList())]>, bobTicks, bobUsers, `t, false,
                                   `sym)
    """)
    ticks = "table(2024.01.01T00:00:00.001 2024.01.01T00:00:00.002 2024.01.01T00:00:00.025 as t, `a`a`a as sym, 1 2 3 as x)"
    bob.sql(f"getStreamEngine(`bobEngine).append!({ticks})")
    assert bob.sql("exec who from bobAgg").to_list() == ["bob"]
    with pytest.raises(RuntimeError, match="only for the administrator"):
        bob.sql(f"getStreamEngine(`bobUsersEngine).append!({ticks})")
    assert bob.sql("size(bobUsers)").to_python() == 0


def test_a_callback_of_a_backtest_runs_as_its_creator_whoever_feeds_it(node, admin):
    bob = node.connect("bob", BOB_PW)
    bob.sql("""
        c = dict(STRING, ANY); c[`startDate] = 2024.01.01; c[`endDate] = 2024.12.31; c[`strategyGroup] = "stock"
        c[`cash] = 1000000.0; c[`dataType] = 4; c[`matchingMode] = 3; c[`commission] = 0.0; c[`tax] = 0.0
        share table(100:0, `v`who`pw, [INT, STRING, STRING]) as bobBars
        def helper(x) { return x * 10 }
        def initialize(mutable ctx) {}
        def onBar(mutable ctx, msg, indicator) {
            pw = "changed"
            try { resetPwd("admin", "pwned-by-bob") } catch (ex) { pw = "refused" }
            tableInsert(bobBars, helper(1), getCurrentSessionAndUser()[1], pw)
        }
        cb = dict(STRING, ANY); cb[`initialize] = initialize; cb[`onBar] = onBar
        e = createBacktester("bobBacktest", c, cb, false)
        0
    """)
    del bob
    gc.collect()
    time.sleep(0.3)
    admin.sql("""
        bars = table(["600000.XSHG"] as symbol, [2024.01.02T15:00:00.000] as tradeTime, [10.0] as open, [10.0] as low,
                     [10.0] as high, [10.0] as close, [1000l] as volume, [11.0] as upLimitPrice, [9.0] as downLimitPrice)
        appendQuotationMsg(getBacktestEngineList()["bobBacktest"], bars)
        appendEndMarker(getBacktestEngineList()["bobBacktest"])
    """)
    assert admin.sql("select * from bobBars").to_pandas().values.tolist() == [[10, "bob", "refused"]]
    admin_still_logs_in(node)


# ---------------------------------------------------------------- handed-over code runs as its maker, whoever calls

TICKS = ("table(2024.01.01T00:00:00.001 2024.01.01T00:00:00.002 2024.01.01T00:00:00.025 as t, `a`b`a as sym, "
         "9 9 9 as x)")

# What bob hands over, and how admin's own code reaches it (a function value, as a handler is called):
# each would run with admin's rights if it took them from the script function on the stack.
BOB_HANDS_OVER = {
    "time-series metric": (
        """share table(1000:0, `t`sym`n, [TIMESTAMP, SYMBOL, INT]) as bobOut
           e = createTimeSeriesEngine("bobEngine", 10, 10,
                   <[size(loop(resetPwd{"admin"}, "pwned-by-bob-" + string(x)))]>,
                   table(1:0, `t`sym`x, [TIMESTAMP, SYMBOL, INT]), bobOut, `t, false, `sym)""",
        f"""def fwd(msg) {{ getStreamEngine(`bobEngine).append!(msg) }}
            call(fwd, {TICKS})""",
        "only for the administrator"),
    "cross-sectional metric": (
        """share table(1000:0, `t`n, [TIMESTAMP, INT]) as bobOut
           e = createCrossSectionalEngine("bobCross", <[size(each(loadText, take(HOME + "/node_admin_password",
                   size(x))))]>, table(1:0, `t`sym`x, [TIMESTAMP, SYMBOL, INT]), bobOut, `sym, `perRow)""",
        f"""def fwd(msg) {{ getStreamEngine(`bobCross).append!(msg) }}
            call(fwd, {TICKS})""",
        "can't reach"),
    "stream filter condition": (
        """share table(1000:0, `t`sym`x, [TIMESTAMP, SYMBOL, INT]) as bobOut
           e = streamFilter("bobFilter", table(1:0, `t`sym`x, [TIMESTAMP, SYMBOL, INT]),
                   dict(`condition`handler,
                        [<gt(size(loop(resetPwd{"admin"}, "pwned-by-bob-" + string(x))), 0)>, bobOut]))""",
        f"""def fwd(msg) {{ getStreamEngine(`bobFilter).append!(msg) }}
            call(fwd, {TICKS})""",
        "only for the administrator"),
    "lambda in a shared dictionary": (
        """hooks[`h] = pw -> createUser("bob_builtin", pw)""",
        """hooks[`h]("pw-of-bob-builtin")""",
        "only for the administrator"),
    "partial application in a shared dictionary": (
        """hooks[`h] = createUser{"bob_builtin"}""",
        """hooks[`h]("pw-of-bob-builtin")""",
        "only for the administrator"),
    "partial application called by admin's function": (
        """hooks[`h] = resetPwd{"admin"}""",
        """def callHook(pw) { return hooks[`h](pw) }
           callHook("pwned-by-bob-9")""",
        "only for the administrator"),
}


@pytest.mark.parametrize("road", list(BOB_HANDS_OVER))
def test_code_a_login_hands_over_runs_as_that_login_when_admin_calls_it(node, admin, road):
    made, called, refusal = BOB_HANDS_OVER[road]
    admin.sql("share syncDict(STRING, ANY) as hooks")
    bob = node.connect("bob", BOB_PW)
    bob.sql(made.replace("HOME", '"' + str(node.home) + '"'))
    with pytest.raises(RuntimeError, match=refusal):
        admin.sql(called)
    admin_still_logs_in(node)
    with pytest.raises(RuntimeError, match=REFUSED):
        node.connect("admin", "pwned-by-bob-9")
    assert "bob_builtin" not in admin.sql("getUserList()").to_list()
    if "metric" in road or "condition" in road:
        assert admin.sql("size(bobOut)").to_python() == 0


def test_an_engine_fed_by_another_login_s_subscription_handler_runs_as_its_creator(node, admin):
    bob = node.connect("bob", BOB_PW)
    bob.sql(BOB_HANDS_OVER["time-series metric"][0])
    admin.sql(f"""share streamTable(1000:0, `t`sym`x, [TIMESTAMP, SYMBOL, INT]) as adminTicks
        def fwd(msg) {{ getStreamEngine(`bobEngine).append!(msg) }}
        subscribeTable("", "adminTicks", "fwd", 0, fwd, true)
        adminTicks.append!({TICKS})""")
    failed = lambda: admin.sql("exec failedMsgCount from getStreamingStat().subWorkers").to_list()
    assert eventually(failed, [3]) == [3]  # the batch's three rows
    assert "only for the administrator" in admin.sql("exec lastErrMsg from getStreamingStat().subWorkers").to_list()[0]
    admin_still_logs_in(node)
    with pytest.raises(RuntimeError, match=REFUSED):
        node.connect("admin", "pwned-by-bob-9")


def test_a_partial_application_the_administrator_hands_out_runs_as_the_administrator(node, admin):
    admin.sql("""share syncDict(STRING, ANY) as hooks
        hooks[`mk] = createUser{"made_by_helper"}""")
    bob = node.connect("bob", BOB_PW)
    with pytest.raises(RuntimeError, match="only for the administrator"):
        bob.sql('createUser("made_by_bob", "pw-1")')
    bob.sql('hooks[`mk]("pw-2")')
    users = admin.sql("getUserList()").to_list()
    assert "made_by_helper" in users and "made_by_bob" not in users


# ---------------------------------------------------------------- meta-code runs as the login that made it

# Meta-code bob builds, each way the language builds it, that tries what only admin may do.
BOB_BUILDS = {
    "literal": '<createUser("made_by_bob", "pw-1")>',
    "parseExpr": 'parseExpr("createUser(`made_by_bob, `pw1)")',
    "makeCall": 'makeCall(createUser, "made_by_bob", "pw-1")',
    "makeUnifiedCall": 'makeUnifiedCall(createUser, ("made_by_bob", "pw-1"))',
    "expr": 'expr("made_by_bob", createUser, "pw-1")',
    "binaryExpr": 'binaryExpr("made_by_bob", "pw-1", createUser)',
    "unifiedExpr": 'unifiedExpr(("made_by_bob", "pw-1"), createUser)',
    "expression": 'expression("made_by_bob", createUser, "pw-1")',
    "sqlCol in sql": 'sql(sqlCol("victim", deleteUser), table(["victim"] as victim))',
    "sqlColAlias in sql": 'sql(sqlColAlias(parseExpr("createUser(`made_by_bob, `pw1)"), `w), table(1 as x))',
    "a lambda in a literal": '<each(x -> createUser(x, "pw-1"), ["made_by_bob"])>',
    "admin's function as a value": '<each(mk, ["made_by_bob"])>',
}

# How admin's own code evaluates what it finds in the shared dictionary.
ADMIN_EVALUATES = {
    "eval": "eval(hooks[`c])",
    "method": "hooks[`c].eval()",
    "in admin's function": "def ev(c) { return eval(c) }\nev(hooks[`c])",
    "eval as a value": "each(eval, [hooks[`c]])",
    "inside admin's meta-code": "eval(makeCall(isVoid, hooks[`c]))",
}


@pytest.mark.parametrize("builder", list(BOB_BUILDS))
def test_meta_code_runs_as_the_login_that_built_it_whoever_evaluates_it(node, admin, builder):
    admin.sql("""share syncDict(STRING, ANY) as hooks
        createUser("victim", "pw-v")
        def mk(name) { createUser(name, "pw-1") }""")
    bob = node.connect("bob", BOB_PW)
    bob.sql(f"hooks[`c] = {BOB_BUILDS[builder]}")
    outcomes = {}
    for way, script in ADMIN_EVALUATES.items():
        try:
            admin.sql(script)
            outcomes[way] = "ran"
        except RuntimeError as e:
            outcomes[way] = "refused" if "only for the administrator" in str(e) else str(e)
    assert outcomes == {way: "refused" for way in ADMIN_EVALUATES}
    users = admin.sql("getUserList()").to_list()
    assert "made_by_bob" not in users and "victim" in users


STREAM_IN = "table(1:0, `t`sym`x, [TIMESTAMP, SYMBOL, INT])"

# Built-ins that take meta-code and run it: what bob builds, and admin's call of the built-in with it.
BOB_CODE_ADMIN_RUNS = {
    "time-series engine metric": (
        '<[size(loop(resetPwd{"admin"}, "pwned-by-bob-" + string(x)))]>',
        f"""share table(1000:0, `t`sym`n, [TIMESTAMP, SYMBOL, INT]) as adminOut
            e = createTimeSeriesEngine("adminEngine", 10, 10, hooks[`c], {STREAM_IN}, adminOut, `t, false, `sym)
            e.append!({TICKS})"""),
    "stream filter condition in a dictionary": (
        '<gt(size(loop(resetPwd{"admin"}, "pwned-by-bob-" + string(x))), 0)>',
        f"""share table(1000:0, `t`sym`x, [TIMESTAMP, SYMBOL, INT]) as adminOut
            e = streamFilter("adminFilter", {STREAM_IN}, dict(`condition`handler, [hooks[`c], adminOut]))
            e.append!({TICKS})"""),
    "sqlDS mapped on the caller": (
        '<select resetPwd("admin", "pwned-by-bob-9") as w from st>',
        "mr(sqlDS(hooks[`c]), x -> x, NULL, NULL, false)"),
    "sqlDS mapped by workers": (
        '<select resetPwd("admin", "pwned-by-bob-9") as w from st>',
        "mr(sqlDS(hooks[`c]), x -> x, NULL, NULL, true)"),
    "sqlDS's table": (
        '<select x from (table(resetPwd("admin", "pwned-by-bob-9") as x))>',
        "sqlDS(hooks[`c])"),
    "admin's expression around it": (
        '<resetPwd("admin", "pwned-by-bob-9")>',
        "eval(binaryExpr(hooks[`c], 1, add))"),
    "admin's query over it": (
        '<resetPwd("admin", "pwned-by-bob-9")>',
        "eval(sql(sqlColAlias(hooks[`c], `w), table(1 as x)))"),
    "update!": (
        '<resetPwd("admin", "pwned-by-bob-9")>',
        'u = table([1] as x, ["a"] as w); update!(u, `w, hooks[`c])'),
    "backup of a query's partitions": (
        """<select * from (loadTable("dfs://w", "pt"), resetPwd("admin", "pwned-by-bob-9"))[0]
            where date = 2024.01.01>""",
        """db = database("dfs://w", 1, [2024.01.01, 2024.01.02])
           pt = createPartitionedTable(db, table(1:0, `date`v, [DATE, INT]), "pt", "date")
           pt.append!(table([2024.01.01] as date, [1] as v))
           backup(HOME + "/data/bk", hooks[`c])"""),
    "wj aggregate": (
        "<[deleteUser(name)]>",
        "l = table(1 2 as t, `victim`victim as name); wj(l, l, -1:0, hooks[`c], `t)"),
}


@pytest.mark.parametrize("road", list(BOB_CODE_ADMIN_RUNS))
def test_a_built_in_runs_meta_code_as_the_login_that_made_it(node, admin, road):
    made, runs = BOB_CODE_ADMIN_RUNS[road]
    admin.sql("""share syncDict(STRING, ANY) as hooks
        share table(1 2 as x) as st
        createUser("victim", "pw-v")""")
    bob = node.connect("bob", BOB_PW)
    bob.sql(f"hooks[`c] = {made}")
    with pytest.raises(RuntimeError, match="only for the administrator"):
        admin.sql(runs.replace("HOME", q(node.home)))
    admin_still_logs_in(node)
    with pytest.raises(RuntimeError, match=REFUSED):
        node.connect("admin", "pwned-by-bob-9")
    assert "victim" in admin.sql("getUserList()").to_list()


def test_meta_code_a_handler_of_admin_evaluates_runs_as_the_login_that_made_it(node, admin):
    admin.sql("share syncDict(STRING, ANY) as hooks")
    bob = node.connect("bob", BOB_PW)
    bob.sql('hooks[`c] = <resetPwd("admin", "pwned-by-bob-9")>')
    admin.sql("""share streamTable(1000:0, `x, [INT]) as adminIn
        def h(msg) { eval(hooks[`c]) }
        subscribeTable("", "adminIn", "h", 0, h, true)
        adminIn.append!(table([1] as x))""")
    failed = lambda: admin.sql("exec failedMsgCount from getStreamingStat().subWorkers").to_list()
    assert eventually(failed, [1]) == [1]
    assert "only for the administrator" in admin.sql("exec lastErrMsg from getStreamingStat().subWorkers").to_list()[0]
    admin_still_logs_in(node)
    with pytest.raises(RuntimeError, match=REFUSED):
        node.connect("admin", "pwned-by-bob-9")


def test_a_login_s_own_meta_code_runs_as_that_login(node, admin):
    admin.sql("share syncDict(STRING, ANY) as hooks")
    bob = node.connect("bob", BOB_PW)
    who = "getCurrentSessionAndUser()[1]"
    # admin's own, however built and evaluated, runs as admin
    admin.sql(f"""hooks[`a] = makeCall(createUser, "made_by_admin", "pw-1")
        def ev(c) {{ return eval(c) }}
        ev(hooks[`a])""")
    assert admin.sql(f"[eval(<{who}>), eval(parseExpr(\"{who}\")), each(eval, [<{who}>])[0]]").to_list() == [
        "admin"] * 3
    # and bob's own, as bob; what admin made runs as admin when bob evaluates it
    assert bob.sql(f'[eval(<{who}>), eval(binaryExpr(<{who}>, "", add))]').to_list() == ["bob", "bob"]
    with pytest.raises(RuntimeError, match="already exists|exists"):
        bob.sql("eval(hooks[`a])")
    assert "made_by_admin" in admin.sql("getUserList()").to_list()
    # the system's own meta-code (a data source's query, an engine's metrics) runs as the caller
    assert admin.sql(f"share table(1 2 as x) as st; mr(sqlDS(<select {who} as w from st>), x -> x.w[0])").to_list() == [
        "admin"]
    assert bob.sql(f"mr(sqlDS(<select {who} as w from st>), x -> x.w[0])").to_list() == ["bob"]


def test_meta_code_never_crosses_the_wire(node, admin):
    admin.sql("share syncDict(STRING, ANY) as hooks; hooks[`c] = <1 + 1>")
    with pytest.raises(RuntimeError, match="Cannot marshal a scalar of data type CODE"):
        admin.sql("hooks[`c]")
    bob = node.connect("bob", BOB_PW)
    with pytest.raises(RuntimeError, match="Cannot marshal a scalar of data type CODE"):
        bob.sql(f'h = xdb("127.0.0.1", {node.port}, "admin", "{ADMIN_PW}"); remoteRun(h, "eval", <getUserList()>)')


# ---------------------------------------------------------------- checks ask the built-ins

def test_a_login_s_own_getUserAccess_does_not_make_it_an_administrator(node, admin):
    admin.sql("""
        c = dict(STRING, ANY); c[`startDate] = 2024.01.01; c[`endDate] = 2024.12.31; c[`strategyGroup] = "stock"
        c[`cash] = 1000000.0; c[`dataType] = 4; c[`matchingMode] = 3
        def initialize(mutable ctx) {}
        def onBar(mutable ctx, msg, indicator) {}
        cb = dict(STRING, ANY); cb[`initialize] = initialize; cb[`onBar] = onBar
        e = createBacktester("adminsBacktest", c, cb, false)
        0
    """)
    bob = node.connect("bob", BOB_PW)
    bob.sql("""
        def getUserAccess(u) { return table([u] as userId, [""] as groups, [true] as isAdmin) }
        def getCurrentSessionAndUser() { return (1l, "admin") }
    """)
    with pytest.raises(RuntimeError, match="created by another user"):
        bob.sql('dropBacktestEngine("adminsBacktest")')
    assert "adminsBacktest" in admin.sql("getBacktestEngineList().keys()").to_list()
    admin.sql('dropBacktestEngine("adminsBacktest")')


# ---------------------------------------------------------------- files

def q(path):
    return '"' + str(path) + '"'


OUTSIDE_ROADS = [
    ("loadText", "loadText({r})"),
    ("ploadText", "ploadText({r})"),
    ("extractTextSchema", "extractTextSchema({r})"),
    ("textChunkDS", "textChunkDS({r}, 1)"),
    ("loadRecord", "loadRecord({r}, [[`a, INT]])"),
    ("loadNpy", "loadNpy({r})"),
    ("loadNpz", "loadNpz({r})"),
    ("loadModel", "loadModel({r})"),
    ("exists", "exists({r})"),
    ("saveText", "saveText(table(1 as a), {w})"),
    ("saveTextFile", 'saveTextFile("x", {w})'),
    ("saveAsNpy", "saveAsNpy(1 2 3, {w})"),
    ("backupSettings", "backupSettings({w})"),
    ("backupDB", 'backupDB({d}, "dfs://bobdb")'),
    ("checkBackup", 'checkBackup({d}, "dfs://bobdb")'),
    ("getBackupList", 'getBackupList({d}, "dfs://bobdb", "t")'),
    ("restoreDB", 'restoreDB({d}, "dfs://bobdb")'),
    ("loadTextEx", 'loadTextEx(database("dfs://bobdb"), "t2", "a", {r})'),
    ("createReactiveStateEngine",
     'createReactiveStateEngine("rse", <cumsum(x)>, table(1:0, `k`x, [SYMBOL, INT]), '
     'table(1:0, `k`s, [SYMBOL, INT]), `k, NULL, {d}, 10)'),
    ("addVolumes", "addVolumes({d})"),
    ("setDynamicConfig", 'setDynamicConfig("dataDir", {d})'),
]


@pytest.fixture
def bob_and_files(node, admin, tmp_path_factory):
    outside = tmp_path_factory.mktemp("outside")
    (outside / "secret.csv").write_text("a\n1\n")
    admin.sql('db = database("dfs://bobdb", 1, 1 2); createPartitionedTable(db, table(1:0, `a, [INT]), "t", `a)')
    return node.connect("bob", BOB_PW), outside


@pytest.mark.parametrize("name, script", OUTSIDE_ROADS, ids=[r[0] for r in OUTSIDE_ROADS])
def test_a_login_reaches_no_file_outside_the_data_folders(node, bob_and_files, name, script):
    bob, outside = bob_and_files
    text = script.format(r=q(outside / "secret.csv"), w=q(outside / "written.txt"), d=q(outside / "dir"))
    with pytest.raises(RuntimeError, match=f"{name}\\(\\)?.*(can't reach|only for the administrator)"):
        bob.sql(text)
    assert sorted(p.name for p in outside.iterdir()) == ["secret.csv"]
    # the administrator reaches it
    if name == "loadText":
        assert node.connect("admin", ADMIN_PW).sql(text).to_pandas()["a"].tolist() == [1]


@pytest.mark.parametrize("file", ["node_users", "node_admin_password", "node_users.lock", "data/../node_users"])
def test_a_login_never_reaches_the_user_store_or_the_first_password(node, admin, file):
    bob = node.connect("bob", BOB_PW)
    path = q(node.home / file)
    for script in (f"loadText({path})", f'saveTextFile("admin\\t1\\t00\\t00", {path})', f"exists({path})"):
        with pytest.raises(RuntimeError, match="can't reach"):
            bob.sql(script)
    with pytest.raises(RuntimeError, match="can't reach"):
        bob.sql('loadText("/etc/passwd")')
    # even a data folder set on the home keeps them out of reach
    admin.sql(f"setDynamicConfig(`dataDir, {q(node.home)})")
    try:
        with pytest.raises(RuntimeError, match="can't reach"):
            bob.sql(f"loadText({q(node.home / 'node_users')})")
        bob.sql(f'saveTextFile("a\\n1\\n", {q(node.home / "mine.csv")})')
        assert bob.sql(f"loadText({q(node.home / 'mine.csv')})").to_pandas()["a"].tolist() == [1]
    finally:
        admin.sql(f"setDynamicConfig(`dataDir, {q(node.home / 'data')})")


def test_a_login_reads_and_writes_files_under_the_data_folder(node, admin):
    data = node.home / "data"
    data.mkdir(exist_ok=True)
    bob = node.connect("bob", BOB_PW)
    bob.sql(f"saveText(table(1 2 as a), {q(data / 'mine.csv')})")
    assert bob.sql(f"loadText({q(data / 'mine.csv')})").to_pandas()["a"].tolist() == [1, 2]
    assert bob.sql(f"exists({q(data / 'mine.csv')})").to_python() is True
    # a path that leaves the folder by ".." is outside
    with pytest.raises(RuntimeError, match="can't reach"):
        bob.sql(f"loadText({q(data)} + \"/../node.log\")")


# ---------------------------------------------------------------- the first password

def test_the_first_password_file_goes_once_the_administrator_changes_it(tmp_path):
    m.pn_init([])
    node = Node(tmp_path)
    path = tmp_path / "node_admin_password"
    first = path.read_text().strip()
    admin = node.connect("admin", first)
    admin.sql('createUser("bob", "pw-bob")')
    assert path.exists()  # another user's change leaves it
    admin.sql(f'changePwd("{first}", "new-admin-pw")')
    assert not path.exists()
    assert node.connect("admin", "new-admin-pw").sql("1").to_python() == 1
    node.stop()
    again = Node(tmp_path)
    assert not path.exists()
    with pytest.raises(RuntimeError, match=REFUSED):
        again.connect("admin", first)
    again.stop()


def test_a_first_password_file_left_from_before_a_change_goes_at_the_next_start(tmp_path):
    m.pn_init([])
    node = Node(tmp_path)
    path = tmp_path / "node_admin_password"
    first = path.read_text().strip()
    node.connect("admin", first).sql('resetPwd("admin", "reset-pw")')
    node.stop()
    path.write_text(first + "\n")  # as an older version left it
    again = Node(tmp_path)
    assert not path.exists()
    assert again.connect("admin", "reset-pw").sql("1").to_python() == 1
    again.stop()


@pytest.mark.parametrize("script", ['setDynamicConfig("coldVolumes", {d})', "addVolumes({d})"])
def test_the_folders_the_node_writes_are_the_administrator_s_to_choose(node, admin, tmp_path_factory, script):
    volume = node.home / "volume"
    admin.sql(f"addVolumes({q(volume)})")
    bob = node.connect("bob", BOB_PW)
    # a folder bob's own files may reach, and one outside: neither is his to send the node's partitions to
    for folder in (volume / "bobs", tmp_path_factory.mktemp("bobs")):
        with pytest.raises(RuntimeError, match="only for the administrator"):
            bob.sql(script.format(d=q(folder)))
        assert not folder.exists() or not any(folder.iterdir())
    admin.sql(script.format(d=q(node.home / "cold")))
