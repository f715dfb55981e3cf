"""Every method and property of every Python class that holds a table answers while another thread's script
holds that table and calls a Python function: no call waits for the table's lock with the interpreter lock
held. The classes and their members are found by introspection of the module, so a new one is covered."""
import os
import queue
import subprocess
import sys
import textwrap
import threading

import pytest

import _ziraduzuz as m

# A child runs the calls, one per round of thread B, from the index it is given, and prints each name
# before and after its call: a call that hangs takes B and the interpreter with it, so the parent kills
# the child and starts another past that call.
CHILD = textwrap.dedent(r'''
    import io, sys, threading
    import pandas as pd
    import _ziraduzuz as m

    m.pn_init([])
    b = m.Session()
    inside, gate = threading.Event(), threading.Event()

    def f(x):
        inside.set()
        gate.wait()
        return x

    ROWS = "1 + til(20), take(`a`b, 20), double(1 + til(20)), take(timestamp(0), 20)"
    b.exec(f"""
        pt = table(100:0, `id`sym`price`ts, [INT, SYMBOL, DOUBLE, TIMESTAMP]); share pt as lockWaitsPlain
        tableInsert(lockWaitsPlain, {ROWS})
        st = streamTable(100:0, `id`sym`price`ts, [INT, SYMBOL, DOUBLE, TIMESTAMP]); share st as lockWaitsStream
        tableInsert(lockWaitsStream, {ROWS}); 0""")
    a = m.Session()
    TABLES = {"plain": a.exec("lockWaitsPlain"), "stream": a.exec("lockWaitsStream")}
    NAMES = {"plain": "lockWaitsPlain", "stream": "lockWaitsStream"}
    FRAME = pd.DataFrame({"id": [99], "sym": ["z"], "price": [9.0], "ts": pd.to_datetime([0])})

    def holding(kind, call):
        """call() while B's update of the table holds its lock and waits in f; B goes on 20 ms later."""
        inside.clear()
        gate.clear()
        outcome = []
        script = f"update {NAMES[kind]} set price = each(f, price); 1"
        B = threading.Thread(target=lambda: outcome.append(attempt(lambda: b.exec(script, {"f": m.FunctionDef(f)}))))
        B.start()
        if not inside.wait(10):
            raise RuntimeError("thread B never called f")
        threading.Timer(0.02, gate.set).start()
        answer = attempt(call)
        B.join()
        return answer

    def attempt(call):
        try:
            return call()
        except Exception as e:
            return e

    exec(sys.stdin.read())
    start = int(sys.argv[1])
    for i, (name, kind, call) in enumerate(CASES):
        if i < start:
            continue
        print("call", i, name, flush=True)
        answer = holding(kind, call)
        print("answered", i, name, type(answer).__name__, str(answer)[:200].replace("\n", " "), flush=True)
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
})
# Members that hold no table of the instance: Python's own and the constructor.
NOT_TABLE_MEMBERS = {"__init__", "_pybind11_conduit_v1_"}
# The instance a class's members are called on, by the table it wraps.
INSTANCE_OF = {"Table": "plain", "StreamTable": "stream"}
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
]


def table_classes():
    return sorted((c for c in vars(m).values() if isinstance(c, type) and issubclass(c, m.Table)),
                  key=lambda c: c.__name__)


def members(cls):
    """The class's own members and those of the module's classes it derives from."""
    names = set()
    for klass in cls.__mro__:
        if klass.__module__ == m.__name__:
            names.update(vars(klass))
    return sorted(n for n in names - NOT_TABLE_MEMBERS if n not in ("__module__", "__doc__", "__dict__"))


def call_text(cls, name):
    member = vars(next(k for k in cls.__mro__ if name in vars(k)))[name]
    target = f"TABLES[{INSTANCE_OF[cls.__name__]!r}]"
    if isinstance(member, property):
        return f"lambda: getattr({target}, {name!r})"
    if name == "__iter__":
        return f"lambda: next(iter({target}))"
    return f"lambda: getattr({target}, {name!r})(*{ARGUMENTS.get(name, '()')})"


def all_cases():
    cases = []
    for cls in table_classes():
        if cls.__name__ not in INSTANCE_OF:
            continue
        for name in members(cls):
            cases.append((f"{cls.__name__}.{name}", INSTANCE_OF[cls.__name__], call_text(cls, name)))
    return cases + MODULE_ROADS


def run_all(cases, limit=10.0):
    """(answers by name, names that hung), each call given `limit` seconds."""
    source = "CASES = [\n" + "".join(f"    ({n!r}, {k!r}, {c}),\n" for n, k, c in cases) + "]\n"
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


def test_every_table_class_has_an_instance_held_by_another_threads_script():
    assert sorted(c.__name__ for c in table_classes() if c.__name__ not in INSTANCE_OF) == sorted(
        c.__name__ for c in table_classes() if issubclass(c, m.StreamEngine))


def test_every_member_of_a_table_class_and_every_module_road_answers_while_a_script_holds_the_table():
    cases = all_cases()
    answers, hung = run_all(cases)
    print(f"\n{len(answers)} answered, {len(hung)} hung: {hung}")
    # A member called with arguments it does not take is no test of it: it must be given them above.
    unknown = [n for n, a in answers.items() if "incompatible function arguments" in a or "positional argument" in a]
    assert (hung, unknown, len(answers)) == ([], [], len(cases))
