"""Every method and property of every Python class that can hold a table answers while another thread's script
holds that table and calls a Python function: no call waits for the table's lock with the interpreter lock
held. The classes and their members are found by introspection of the module: a new class must be placed
among the holders or those that hold no table, and a new member is called."""
import os
import queue
import subprocess
import sys
import textwrap
import threading

import pytest

import _ziraduzuz as m

# A child runs the calls from the index it is given, each while thread B's script holds the instance's table
# and waits in a Python function, and prints each name before and after its call. A call that waits for the
# table lets B go on 20 ms later (B then starts again for the next call); a call that hangs takes B and the
# interpreter with it, so the parent kills the child and starts another past that call.
CHILD = textwrap.dedent(r'''
    import io, itertools, sys, threading
    import numpy as np, pandas as pd
    import _ziraduzuz as m

    m.pn_init([])
    b, a = m.Session(), m.Session()
    ctx = m.MetaCodeContextImpl.create()
    inside, gate = threading.Event(), threading.Event()

    def f(x):
        inside.set()
        gate.wait()
        return x

    def empty(types):
        kinds = {"SYMBOL": object, "STRING": object, "TIMESTAMP": "datetime64[ms]", "DOUBLE": np.float64,
                 "INT": np.int32, "LONG": np.int64}
        frame = pd.DataFrame({k: pd.Series([], dtype=kinds[v]) for k, v in types.items()})
        return m.Table.from_pandas(frame, types=types)

    def handled(name, types):
        return m._create_engine(m.EngineType.StreamFilterEngine, name, empty(types),
                                {"condition": None, "handler": m.FunctionDef(f)})

    IN = {"ts": "TIMESTAMP", "sym": "SYMBOL", "price": "DOUBLE"}
    ROWS = "1 + til(20), take(`a`b, 20), double(1 + til(20)), take(timestamp(0), 20)"
    b.exec(f"""
        pt = table(100:0, `id`sym`price`ts, [INT, SYMBOL, DOUBLE, TIMESTAMP]); share pt as lockWaitsPlain
        tableInsert(lockWaitsPlain, {ROWS})
        st = streamTable(100:0, `id`sym`price`ts, [INT, SYMBOL, DOUBLE, TIMESTAMP]); share st as lockWaitsStream
        tableInsert(lockWaitsStream, {ROWS}); 0""")
    TABLES = {"plain": a.exec("lockWaitsPlain"), "stream": a.exec("lockWaitsStream")}
    # Outputs as wide as the input: an engine reads its layout from both.
    TABLES["filter"] = handled("lockWaitsFilter", {"sym": "SYMBOL", "m0": "DOUBLE", "m1": "DOUBLE"})
    TABLES["reactive"] = m._create_engine(m.EngineType.ReactiveStateEngine, "lockWaitsReactive",
                                          [ctx.parse("price"), ctx.parse("price")], empty(IN), TABLES["filter"], "sym")
    TABLES["broadcast"] = m._create_engine(m.EngineType.StreamBroadcastEngine, "lockWaitsBroadcast", empty(IN),
                                           [handled("lockWaitsBroadcastOut", IN)])
    TABLES["cross"] = m._create_engine(m.EngineType.CrossSectionalEngine, "lockWaitsCross",
                                       [ctx.parse("avg(price)"), ctx.parse("sum(price)")], empty(IN),
                                       handled("lockWaitsCrossOut", {"ts": "TIMESTAMP", "m0": "DOUBLE", "m1": "DOUBLE"}),
                                       "sym", "perBatch")
    TABLES["series"] = m._create_engine(m.EngineType.TimeSeriesEngine, "lockWaitsSeries", 60000, 60000,
                                        [ctx.parse("sum(price)")], empty(IN),
                                        handled("lockWaitsSeriesOut", {"ts": "TIMESTAMP", "sym": "SYMBOL", "m0": "DOUBLE"}),
                                        "ts", False, "sym")
    TICKS = {"symbol": "STRING", "symbolSource": "STRING", "timestamp": "TIMESTAMP", "sourceType": "INT",
             "orderType": "INT", "price": "DOUBLE", "qty": "LONG", "buyNo": "LONG", "sellNo": "LONG",
             "direction": "INT", "seqNum": "LONG"}
    ORDERS = {"symbol": "STRING", "timestamp": "TIMESTAMP", "orderType": "INT", "price": "DOUBLE",
              "orderQty": "LONG", "direction": "INT", "orderId": "LONG"}
    DETAILS = {"orderId": "LONG", "symbol": "STRING", "direction": "INT", "sendTime": "TIMESTAMP",
               "orderPrice": "DOUBLE", "orderQty": "LONG", "tradeTime": "TIMESTAMP", "tradePrice": "DOUBLE",
               "tradeQty": "LONG", "orderStatus": "INT", "sysReceiveTime": "NANOTIMESTAMP"}
    # A row of its own, for B's update to call f on.
    t0 = pd.to_datetime(["2024-01-02 10:00"])
    details = m.Table.from_pandas(pd.DataFrame({
        "orderId": np.int64([1]), "symbol": ["000001"], "direction": np.int32([1]), "sendTime": t0.astype("datetime64[ms]"),
        "orderPrice": [10.0], "orderQty": np.int64([100]), "tradeTime": t0.astype("datetime64[ms]"),
        "tradePrice": [10.0], "tradeQty": np.int64([0]), "orderStatus": np.int32([0]), "sysReceiveTime": t0}),
        types=DETAILS)
    TABLES["simulator"] = m.createMatchingEngineSimulator(
        "lockWaitsSimulator", "XSHE", {"latency": -1.0}, empty(TICKS), {n: n for n in TICKS}, empty(ORDERS),
        {n: n for n in ORDERS}, details)
    ORDER = pd.DataFrame({"symbol": ["000001"], "timestamp": pd.to_datetime(["2024-01-02 10:00"]).astype("datetime64[ms]"),
                          "orderType": np.int32([5]), "price": [10.0], "orderQty": np.int64([100]),
                          "direction": np.int32([1]), "orderId": np.int64([0])})
    TABLES["simulator"].insert_order(m.Table.from_pandas(ORDER, types=ORDERS))
    b.exec("share details as lockWaitsDetails; 0", {"details": details})
    FRAME = pd.DataFrame({"id": [99], "sym": ["z"], "price": [9.0], "ts": pd.to_datetime([0])})
    rounds = itertools.count(1)

    def script_of(kind):
        # What B runs: an update of a table calling f per row, or an append to an engine whose output calls f.
        if kind in ("plain", "stream"):
            return f"update {TABLES[kind].name} set price = each(f, price); 1"
        if kind == "simulator":
            return "update lockWaitsDetails set orderPrice = each(f, orderPrice); 1"
        n = next(rounds) * 120000
        engine = {"filter": "lockWaitsReactive"}.get(kind, TABLES[kind].name)
        return (f"tableInsert(getStreamEngine('{engine}'), table(timestamp([{n}, {n + 60000}]) as ts, `a`a as sym, "
                f"1.0 2.0 as price)); 1")

    def attempt(call):
        try:
            return call()
        except Exception as e:
            return e

    a.exec("d = dict(STRING, ANY); d[`k] = lockWaitsPlain; 0")
    HELD = a.exec("d")
    made = {}

    def instance(name):
        # Each class's instance, made once: the members of one class change one instance.
        if name not in made:
            made[name] = eval(HOLDERS[name])
        return made[name]

    exec(sys.stdin.read())
    B, held = None, None

    def let_go():
        global B
        gate.set()
        if B is not None:
            B.join()
        B = None

    for i, (name, kind, call) in enumerate(CASES):
        if i < int(sys.argv[1]):
            continue
        if held != kind or gate.is_set():
            let_go()
            inside.clear()
            gate.clear()
            script = script_of(kind)
            B = threading.Thread(target=attempt, args=(lambda: b.exec(script, {"f": m.FunctionDef(f)}),))
            B.start()
            held = kind
            if not inside.wait(10):
                raise RuntimeError(f"thread B never called f for {kind}")
        print("call", i, name, flush=True)
        timer = threading.Timer(0.02, gate.set)
        timer.start()
        answer = attempt(call)
        timer.cancel()
        # Only an error is shown: the text of an answer may read the table B still holds.
        shown = str(answer)[:200].replace("\n", " ") if isinstance(answer, BaseException) else ""
        print("answered", i, name, type(answer).__name__, shown, flush=True)
    let_go()
''')

# The calls: what each class member takes (anything but these is called with no argument).
OPERATORS = ["add", "radd", "sub", "rsub", "mul", "rmul", "truediv", "rtruediv", "floordiv", "rfloordiv", "mod",
             "rmod", "pow", "rpow", "and", "rand", "or", "ror", "xor", "rxor", "eq", "ne", "lt", "le", "gt", "ge"]
ARGUMENTS = {f"__{op}__": "(1,)" for op in OPERATORS}
ARGUMENTS.update({
    "__contains__": "('price',)", "__getattr__": "('price',)", "__getitem__": "('price',)",
    "__setitem__": "((0, 'price'), 1.0)", "__deepcopy__": "({},)", "share": "('lockWaitsShared',)",
    "subscribe": "('lockWaitsAction', lambda msg: None)", "set_filter_column": "('sym',)",
    "set_timestamp_column": "('ts',)", "enable_cache_purge": "()", "from_pandas": "(FRAME,)",
    "get": "('lockWaitsSimulator',)", "insert_market": "(empty(TICKS),)",
    "insert_order": "(m.Table.from_pandas(ORDER, types=ORDERS),)", "set_prev_close": "({'000001': 10.0},)",
    "set_limit_price": "(pd.DataFrame({'symbol': ['000001'], 'up': [11.0], 'down': [9.0]}),)",
    "from_list": "([1, 2],)", "from_tuple": "((1, 2),)", "from_numpy": "(np.array([1.0]),)",
    "from_dict": "({'a': 1},)", "__call__": "(FRAME,)", "__get__": "(None, None)", "set_meta": "(None, None)",
})
# Called after the others of their class: what ends the instance.
LAST = {"drop"}
# Members that hold no table of the instance: Python's own and the constructor.
NOT_TABLE_MEMBERS = {"__init__", "_pybind11_conduit_v1_"}
# The classes whose instances can hold a table: (the table B holds, the instance their members are called on).
HOLDERS = {
    "Table": ("plain", "TABLES['plain']"), "StreamTable": ("stream", "TABLES['stream']"),
    "StreamEngine": ("reactive", "TABLES['reactive']"), "ReactiveStateEngine": ("reactive", "TABLES['reactive']"),
    "StreamFilterEngine": ("filter", "TABLES['filter']"), "StreamBroadcastEngine": ("broadcast", "TABLES['broadcast']"),
    "CrossSectionalEngine": ("cross", "TABLES['cross']"), "TimeSeriesEngine": ("series", "TABLES['series']"),
    "MatchingEngineSimulator": ("simulator", "TABLES['simulator']"),
    "AnyVector": ("plain", "a.exec('(lockWaitsPlain, 1)')"),
    "Dictionary": ("plain", "HELD"), "DictionaryKeys": ("plain", "HELD.keys()"),
    "DictionaryValues": ("plain", "HELD.values()"), "DictionaryItems": ("plain", "HELD.items()"),
    "DictionaryValuesIterator": ("plain", "iter(HELD.values())"),
    "DictionaryItemsIterator": ("plain", "iter(HELD.items())"),
    "Iterator": ("plain", "iter(a.exec('(lockWaitsPlain, lockWaitsStream)'))"),
    "FunctionDef": ("stream", "a.exec('tableInsert{lockWaitsStream}')"),
    "SubscriptionHelper": ("stream", "TABLES['stream'].subscribe('lockWaitsHelper', lambda msg: None)"),
}
# Classes whose instances hold no table (errors aside): values of one kind, enumerations, records of figures and
# names, sessions, connections and contexts (whose calls let the interpreter lock go around their engine work).
NO_TABLE = {
    "ArrayVector", "Matrix", "Pair", "Set", "Vector", "Constant", "Scalar", "Unknown", "MetaCode", "Void",
    "Blob", "Bool", "Char", "Date", "DateHour", "DateTime", "Decimal128", "Decimal32", "Decimal64", "Double",
    "Duration", "Float", "Handle", "Int", "Int128", "Ipaddr", "Long", "Minute", "Month", "NanoTime", "NanoTimestamp",
    "Point", "Resource", "Second", "Short", "String", "Time", "Timestamp", "Uuid",
    "DataForm", "DataType", "EngineType", "EnumInt", "LogLevel", "ObjectType", "PartitionType", "StorageType",
    "PersistenceMetaInfo", "StreamTableInfo", "SubscriptionStat", "Topic", "TopicInfo", "SchemaImpl",
    "Session", "RemoteSession", "ConnectionImpl", "BaseConnectionImpl", "CatalogConnectionImpl",
    "DefaultSessionConnectionImpl", "OLTPConnectionImpl", "RemoteConnectionImpl",
    "ContextImpl", "EmptyContextImpl", "MetaCodeContextImpl",
}
# Module functions over a table.
MODULE_ROADS = [
    ("m._tableInsert(stream)", "stream", "lambda: m._tableInsert(TABLES['stream'], FRAME)"),
    ("m._append_(stream)", "stream", "lambda: m._append_(TABLES['stream'], FRAME)"),
    ("m._tableInsert(plain)", "plain", "lambda: m._tableInsert(TABLES['plain'], FRAME)"),
    ("m.dumps(plain)", "plain", "lambda: m.dumps(TABLES['plain'])"),
    ("m.dumps(stream)", "stream", "lambda: m.dumps(TABLES['stream'])"),
    ("m.dumps(tuple)", "plain", "lambda: m.dumps(a.exec('(lockWaitsPlain, 1)'))"),
    ("m.dump(plain)", "plain", "lambda: m.dump(TABLES['plain'], io.BytesIO())"),
    ("m.dump(stream)", "stream", "lambda: m.dump(TABLES['stream'], io.BytesIO())"),
    ("m.dump(tuple)", "plain", "lambda: m.dump(a.exec('(lockWaitsPlain, 1)'), io.BytesIO())"),
    ("a Python function handed the table", "plain", "lambda: a.exec('g(lockWaitsPlain)', {'g': m.FunctionDef(len)})"),
    ("a Python function handed the stream table", "stream",
     "lambda: a.exec('g(lockWaitsStream)', {'g': m.FunctionDef(len)})"),
]


def module_classes():
    return sorted((c for c in vars(m).values() if isinstance(c, type) and not issubclass(c, BaseException)),
                  key=lambda c: c.__name__)


def members(cls):
    """The class's own members and those of the module's classes it derives from."""
    names = set()
    for klass in cls.__mro__:
        if klass.__module__ == m.__name__:
            names.update(vars(klass))
    return sorted((n for n in names - NOT_TABLE_MEMBERS if n not in ("__module__", "__doc__", "__dict__")),
                  key=lambda n: (n in LAST, n))


def call_text(cls, name):
    member = vars(next(k for k in cls.__mro__ if name in vars(k)))[name]
    target = f"instance({cls.__name__!r})"
    if isinstance(member, property):
        return f"lambda: getattr({target}, {name!r})"
    if name == "__iter__":
        return f"lambda: next(iter({target}))"
    return f"lambda: getattr({target}, {name!r})(*{ARGUMENTS.get(name, '()')})"


def all_cases():
    cases = []
    for cls in module_classes():
        if cls.__name__ in NO_TABLE:
            continue
        assert cls.__name__ in HOLDERS, f"{cls.__name__} is neither a holder of a table nor known to hold none"
        for name in members(cls):
            cases.append((f"{cls.__name__}.{name}", HOLDERS[cls.__name__][0], call_text(cls, name)))
    return cases + MODULE_ROADS


def run_all(cases, limit=10.0):
    """(answers by name, names that hung), each call given `limit` seconds."""
    source = ("HOLDERS = " + repr({k: e for k, (_, e) in HOLDERS.items()}) + "\n" +
              "CASES = [\n" + "".join(f"    ({n!r}, {k!r}, {c}),\n" for n, k, c in cases) + "]\n")
    answers, hung, start = {}, [], 0
    while start < len(cases):
        child = subprocess.Popen([sys.executable, "-c", CHILD, str(start)], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=dict(os.environ))
        child.stdin.write(source)
        child.stdin.close()
        lines = queue.Queue()
        threading.Thread(target=lambda: [lines.put(line) for line in child.stdout] + [lines.put(None)],
                         daemon=True).start()
        pending = None
        while True:
            try:
                line = lines.get(timeout=limit)
            except queue.Empty:
                child.kill()
                hung.append(cases[pending][0] if pending is not None else cases[start][0])
                start = (pending if pending is not None else start) + 1
                break
            if line is None:
                child.wait()
                if pending is not None or child.returncode != 0:
                    raise AssertionError(f"the child ended (status {child.returncode}) at {pending}: "
                                         f"{child.stderr.read()[-2000:]}")
                start = len(cases)
                break
            word, index, rest = line.rstrip("\n").split(" ", 2)
            if word == "call":
                pending = int(index)
            else:
                answers[cases[int(index)][0]] = rest[len(cases[int(index)][0]) + 1:]
                pending = None
        child.wait()
    return answers, hung


def test_every_member_of_a_table_class_and_every_module_road_answers_while_a_script_holds_the_table():
    cases = all_cases()
    answers, hung = run_all(cases)
    print(f"\n{len(answers)} answered, {len(hung)} hung: {hung}")
    # A member called with arguments it does not take is no test of it: it must be given them above.
    unknown = [n for n, a in answers.items() if "incompatible function arguments" in a or "positional argument" in a]
    assert (hung, unknown, len(answers)) == ([], [], len(cases))
