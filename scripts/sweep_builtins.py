#!/usr/bin/env python3
"""Calls every built-in of defs() with awkward argument shapes, in child processes, and reports the
calls that end the process or hang. It runs outside CI's time (a full sweep takes a while).

    scripts/sweep_builtins.py [--build build/sanitize] [--jobs 4] [--timeout 30] [--names 'm%,cum%']
                              [--quick] [--report sweep.json]

--build names a build directory whose python/ holds the module; the address+undefined sanitizer
build is the one meant (`cmake -S . -B build/sanitize -DZIRA_SANITIZE=ON -DZIRA_SANITIZE_UNDEFINED=ON
... && ninja -C build/sanitize _ziraduzuz`), whose runtime is preloaded into the children. Each
shape below is passed alone, and beside a vector, a scalar, a vector of another length and the scalar
10 (in every position of a function that needs three or more arguments), and in every position of a
call of three and of four arguments where the function takes them, beside rows of other arguments led
by a vector, a matrix or a table. A call that ends its child (a sanitizer
report, a signal) is a death; one that takes longer than --timeout seconds is a hang; both are
grouped by function and signature, with the sanitizer's headline and first frame of the engine's
own code. Everything else (an answer or a refusal) is fine here. The exit status is 1 when anything
died or hung.
"""
import argparse
import collections
import json
import os
import re
import select
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Names left out, each with why: the sweep must neither block, sleep, touch files or the network,
# change the process for the calls after it, nor leave threads running.
SKIP = {
    # sleeps for its argument
    "sleep": "blocks",
    # files and storage
    **{n: "reads or writes files" for n in (
        "loadText ploadText extractTextSchema saveText saveTextFile loadTextEx saveTable savePartition "
        "saveDualPartition saveDatabase saveAsNpy loadNpy loadNpz loadRecord saveModel loadModel textChunkDS "
        "database createPartitionedTable createDimensionTable loadTable getTables dropTable truncate "
        "existsDatabase dropDatabase createCatalog dropCatalog existsCatalog getAllCatalogs setDefaultCatalog "
        "getCurrentCatalog createSchema dropSchema getSchemaByCatalog backup backupDB backupTable "
        "backupSettings restore restoreDB restoreTable checkBackup getBackupList getBackupMeta loadBackup "
        "getBackupStatus migrate sqlDS repartitionDS multiTableRepartitionDS transDS! cacheDS! cacheDSNow "
        "clearDSCache! clearDSCacheNow getChunkPath partition replayDS mr imr addValuePartitions "
        "addRangePartitions dropPartition setRetentionPolicy moveHotDataToColdVolume addVolumes "
        "enableActivePartition disableActivePartition renameTable getChunksMeta getTabletsMeta getTablet "
        "getTSDBMetaData getPKEYMetaData getTSDBDataStat getTSDBCompactionTaskStatus "
        "getPKEYCompactionTaskStatus triggerTSDBCompaction getRecoveryTaskStatus flushTSDBCache flushOLAPCache "
        "getOLAPCacheEngineStat getTSDBTableIndexCacheStatus getLevelFileIndexCacheStatus "
        "getTSDBCachedSymbolBaseMemSize getOLAPCachedSymbolBaseMemSize clearAllCache clearAllTSDBSymbolBaseCache "
        "clearAllIOTDBLatestKeyCache clearAllIOTDBStaticTableCache enableTSDBAsyncSorting "
        "disableTSDBAsyncSorting enableTablePersistence disableTablePersistence clearTablePersistence "
        "getPersistenceMeta writeLog writeLogLevel").split()},
    # the network
    **{n: "connects to a node" for n in "xdb remoteRun remoteRunCompatible remoteRunWithCompression runSQL".split()},
    # threads left running, subscriptions, process-wide state
    **{n: "starts threads or subscriptions" for n in (
        "subscribeTable unsubscribeTable createReactiveStateEngine createTimeSeriesEngine "
        "createCrossSectionalEngine createStreamBroadcastEngine streamFilter replay").split()},
    **{n: "changes the process for the calls after it" for n in (
        "setDynamicConfig createUser deleteUser resetPwd changePwd").split()},
}

# Calls of these rebuild their arguments first: they change them (or the session's variables).
def changes_arguments(name):
    return name.endswith("!") or name in {"undef", "tableInsert", "tableUpsert", "appendMsg", "share"}

# name -> script expression. A few come from Python (NaN and the infinities have no literal).
SHAPES = [
    # scalars, nulls and every type's limits
    ("int", "7"), ("zero", "0"), ("negInt", "-3"), ("double", "2.5"), ("void", "NULL"),
    ("intNull", "00i"), ("longNull", "00l"), ("doubleNull", "00F"), ("floatNull", "00f"), ("boolNull", "00b"),
    ("nan", "PY:nan"), ("inf", "PY:inf"), ("negInf", "PY:-inf"), ("bigDouble", "1e308"), ("negBigDouble", "-1e308"),
    ("tinyDouble", "PY:5e-324"), ("floatMax", "3.4028235e38f"), ("charLimits", "127c"), ("charMin", "-127c"),
    ("shortMax", "32767h"), ("shortMin", "-32767h"), ("intMax", "2147483647"), ("intMin", "-2147483647"),
    ("longMax", "9223372036854775807l"), ("longMin", "-9223372036854775807l"), ("true", "true"),
    ("string", '"ab,c"'), ("emptyString", '""'), ("symbol", "`a"), ("text100k", "concat(take(\"x\", 100000))"),
    # times, some past their type's range
    ("date", "2024.01.31"), ("month", "2024.01M"), ("time", "13:30:10.008"), ("datetime", "2024.01.01T00:00:00"),
    ("timestamp", "2024.01.01T00:00:00.000"), ("farTimestamp", "2040.06.01T12:00:00.000"),
    ("nanotimestamp", "2024.01.01T00:00:00.000000001"), ("timestampMax", "timestamp(9223372036854775807l)"),
    ("nanoMin", "nanotimestamp(-9223372036854775807l)"), ("dateMax", "date(2147483647)"),
    ("duration", "duration(\"3d\")"),
    # decimals
    ("decimal32", "decimal32(1.25, 2)"), ("decimal64", "decimal64(\"123456789.123\", 6)"),
    ("decimal128", "decimal128(\"1e30\", 6)"), ("decimalVector", "decimal64([1.5, NULL, -2.25], 3)"),
    ("decimal32Max", "decimal32(999999999, 0)"), ("decimal64Max", "decimal64(999999999999999999, 0)"),
    ("decimal32Scaled", "decimal32(\"-9.99999999\", 8)"),
    ("decimal128Max", "decimal128(\"99999999999999999999999999999999999999\", 0)"),
    ("int128", "int128(\"e1671797c52e15f763380b45e841ec32\")"), ("ipaddr", "ipaddr(\"192.168.1.13\")"),
    # vectors
    ("intVector", "1 2 3"), ("doubleVector", "[1.5, NULL, -2.0]"), ("emptyVector", "array(INT, 0)"),
    ("emptyDoubles", "array(DOUBLE, 0)"), ("nullVector", "take(00i, 3)"), ("boolVector", "[true, false, NULL]"),
    ("stringVector", '["a", "", "c"]'), ("symbolVector", "symbol(`b`a`b)"),
    ("longLimits", "[9223372036854775807l, -9223372036854775807l, 00l]"),
    ("doubleLimits", "[1e308, -1e308, 00F]"), ("dateVector", "[2024.01.01, NULL, 2024.01.03]"),
    ("timestampVector", "[2024.01.01T00:00:00.000, NULL, 2040.06.01T12:00:00.000]"),
    ("datetimeVector", "[2024.01.01T00:00:00, 2024.01.01T00:00:01, NULL]"),
    ("longVector1000", "long(1 + til(1000))"), ("uuidVector", "uuid([\"5d212a78-cc48-e3b1-4235-b4d91473ee87\", \"\"])"),
    # pairs
    ("pair", "1:3"), ("emptyPair", "0:0"), ("textPair", "\"a\":\"b\""),
    ("pairToLongMax", "0:9223372036854775807l"), ("pairLongEnds", "-9223372036854775807l:9223372036854775807l"),
    ("pairAtLongMin", "-9223372036854775807l:-9223372036854775807l"),
    # matrices, labelled or not, with no rows or columns
    ("matrix", "matrix(1 2 3, 4 5 6)"), ("doubleMatrix", "matrix([1.0, NULL], [3.0, 4.0])"),
    ("labelledMatrix", "m = matrix(1 2, 3 4); m.rename!(`r1`r2, `c1`c2); m"),
    ("noRows", "matrix(array(INT, 0), array(INT, 0))"), ("noColumns", "reshape(array(INT, 0), 3:0)"),
    ("emptyMatrix", "reshape(array(DOUBLE, 0), 0:0)"),
    ("timeMatrix", "matrix([2024.01.01T00:00:00.000, 2040.06.01T12:00:00.000])"),
    ("dateMatrix", "matrix([2020.01.01, 2020.01.02], [2021.01.01, 2021.01.02])"),
    # indexed series and matrices
    ("indexedSeries", "indexedSeries(2024.01.01 2024.01.02 2024.01.03, 1.0 2.0 3.0)"),
    ("emptyIndexedSeries", "indexedSeries(array(DATE, 0), array(DOUBLE, 0))"),
    ("indexedMatrix", "m = matrix(1.0 2.0, 3.0 4.0); m.rename!(2024.01.01 2024.01.02, `a`b); m.setIndexedMatrix!(); m"),
    # array vectors
    ("arrayVector", "arrayVector(1 2, [1, NULL])"), ("arrayVector3", "arrayVector(2 3 5, 1 2 3 4 5)"),
    ("emptyArrayVector", "arrayVector(array(INT, 0), array(INT, 0))"),
    # tuples, nested values
    ("emptyTuple", "()"), ("tuple", "(1, \"a\", 2.5)"), ("tupleOfVectors", "(1 2 3, 4 5 6)"),
    ("nestedTuple", "((1, (2, 3)), 4)"),
    ("nested100k", "VAR = 1; for (i in 0:100000) { VAR = [VAR] }"),
    ("nestedDict100k", "VAR = dict(STRING, ANY); for (i in 0:100000) { y = dict(STRING, ANY); y[\"k\"] = VAR; VAR = y }"),
    # dictionaries and sets
    ("dict", "dict(`a`b, 1 2)"), ("emptyDict", "dict(INT, DOUBLE)"), ("anyDict", "d = dict(STRING, ANY); d[\"x\"] = 1 2; d"),
    ("set", "set(1 2 3)"),
    # tables
    ("table", "table(1 2 3 as a, `x`y`z as b, [1.5, NULL, 2.5] as c)"), ("emptyTable", "table(1:0, `a`b, [INT, DOUBLE])"),
    ("keyedTable", "keyedTable(`a, table(1 2 as a, 3 4 as b))"),
    # functions and code
    ("function", "add"), ("lambda", "def (x) { return x }"), ("code", "<1 + 2>"),
    # every type's lowest and highest values (beside the filler 10, an interval that divides neither)
    *[(f"{t}{end}", f"{t}({v})") for t, vals in (
        ("date", ("2147483647", "-2147483647")), ("month", ("2147483647", "-2147483647")),
        ("time", ("86399999", "-2147483647")), ("minute", ("1439", "-2147483647")), ("second", ("86399", "-2147483647")),
        ("datetime", ("2147483647", "-2147483647")), ("datehour", ("2147483647", "-2147483647")),
        ("timestamp", ("9223372036854775807l", "-9223372036854775807l")),
        ("nanotime", ("86399999999999l", "-9223372036854775807l")),
        ("nanotimestamp", ("9223372036854775807l", "-9223372036854775807l"))) for end, v in zip(("Max", "Min"), vals)],
    ("charMinVector", "[-127c, 127c, 00c]"), ("shortLimits", "[-32767h, 32767h, 00h]"),
    ("intLimits", "[-2147483647, 2147483647, 00i]"), ("pastInt", "2147483648l"), ("negPastInt", "-2147483648l"),
    ("pastUint", "4294967296l"), ("floatMin", "-3.4028235e38f"), ("decimal32Min", "decimal32(-999999999, 0)"),
    ("decimal64Min", "decimal64(-999999999999999999, 0)"),
    ("decimal128Min", "decimal128(\"-99999999999999999999999999999999999999\", 0)"),
    ("dateLimits", "date([-2147483647, 2147483647, NULL])"),
    ("nanoLimits", "nanotimestamp([-9223372036854775807l, 9223372036854775807l, NULL])"),
    # DECIMAL128 at scale 38 (and 37) beside every whole number it can hold: 0, 1, -1 (halves, just under and over)
    *[(f"dec38_{n}", f"decimal128(\"{v}\", 38)") for n, v in (
        ("p86", "0.86"), ("m86", "-0.86"), ("half", "0.5"), ("mhalf", "-0.5"), ("p49", "0.49999999999999999999999999999999999999"),
        ("p99", "0.99999999999999999999999999999999999999"), ("m99", "-0.99999999999999999999999999999999999999"),
        ("one", "1.00000000000000000000000000000000000001"), ("p15", "1.5"), ("m15", "-1.5"),
        ("max", "1.70141183460469231731687303715884105727"))],
    ("dec38Vector", "decimal128([\"0.86\", \"-0.99\", \"1.5\", NULL, \"0.5\"], 38)"),
    ("dec37Near", "decimal128([\"16.99999999999999999999999999999999999\", \"-16.5\", \"0.86\"], 37)"),
    # tuples holding an empty vector of each type, first or beside other values
    *[(f"tupleEmpty{t.capitalize()}", f"(array({t}, 0), 1)") for t in (
        "BOOL CHAR SHORT INT LONG FLOAT DOUBLE DATE MONTH TIME MINUTE SECOND DATETIME TIMESTAMP NANOTIME "
        "NANOTIMESTAMP DATEHOUR SYMBOL STRING UUID IPADDR INT128 BLOB").split()],
    *[(f"tupleEmpty{t.capitalize()}", f"({t}(array(INT, 0), 2), 1)") for t in ("decimal32", "decimal64", "decimal128")],
    ("tupleEmptySecond", "(1, array(INT, 0))"), ("tupleTextEmpty", "(\"a\", array(STRING, 0))"),
    ("tupleEmpties", "(array(INT, 0), array(DOUBLE, 0), array(STRING, 0))"),
    ("tupleEmptyMatrix", "(1, reshape(array(INT, 0), 0:0))"), ("tupleEmptyDict", "(dict(INT, INT), 1)"),
    ("tupleEmptyTable", "(table(1:0, [`a], [INT]), 1)"),
]

BAD_SHAPES = {}   # shapes whose definition the engine refused (their calls are refused too)

FILLERS = [("vec3", "1 2 3"), ("scalar", "1"), ("vec7", "1 2 3 4 5 6 7"), ("ten", "10")]

# The other arguments of a call of three or four: rows led by shapes other than a vector (a matrix of
# observations beside its targets, a table beside a column name), then counts.
ROWS = [
    ("vectors", ["1 2 3", "1 2 3", "2", "1"]),
    ("matrix", ["matrix(1.0 2.0 3.0, 4.0 5.0 6.0)", "1.0 2.0 3.0", "2", "1"]),
    ("table", ["table(1 2 3 as a, 4.0 5.0 6.0 as b)", "`a", "2", "1"]),
]

CHILD = r"""
import json, math, os, sys
import _ziraduzuz as m
m.pn_init([])
s = m.Session()
out = os.fdopen(int(sys.argv[1]), "w", buffering=1)
shapes = json.loads(sys.stdin.readline())
PY = {"nan": math.nan, "inf": math.inf, "-inf": -math.inf, "5e-324": 5e-324}
def define(var, expr):
    if expr.startswith("PY:"):
        s.exec(var + " = pyval", vars={"pyval": PY[expr[3:]]})
    elif "VAR" in expr:
        # built in place: assigning a value nested this deep to another name copies it, which is refused
        s.exec(expr.replace("VAR", var) + "; 0")
    elif ";" in expr:
        # a block: its last statement is the value
        body, last = expr.rsplit(";", 1)
        s.exec(body + "; " + var + " = " + last + "; 0")
    else:
        s.exec(var + " = " + expr + "; 0")
for var, expr in shapes:
    out.write(json.dumps({"defining": var}) + "\n")
    try:
        define(var, expr)
    except Exception as e:
        out.write(json.dumps({"badShape": var, "err": str(e)[:300]}) + "\n")
out.write(json.dumps({"ready": True}) + "\n")
for line in sys.stdin:
    req = json.loads(line)
    for var in req.get("redefine", ()):
        define(var, dict(shapes)[var])
    try:
        # the answer stays in the engine: converting it to Python is not what is swept
        r = s.exec(req["script"] + "; 0")
        res = "ok"
        del r
    except Exception as e:
        res = "refused: " + type(e).__name__ + ": " + str(e)[:200]
    out.write(json.dumps({"done": req["id"], "res": res}) + "\n")
"""


def child_env(build):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.path.join(build, "python")
    env["ZIRA_BUILD_DIR"] = build
    cache = open(os.path.join(build, "CMakeCache.txt")).read() if os.path.exists(os.path.join(build, "CMakeCache.txt")) else ""
    if re.search(r"ZIRA_SANITIZE:BOOL=ON", cache):
        cxx = os.environ.get("CXX", "c++")
        libs = [subprocess.run([cxx, f"-print-file-name={lib}"], capture_output=True, text=True).stdout.strip()
                for lib in ("libasan.so", "libstdc++.so")]
        env["LD_PRELOAD"] = " ".join(libs)
        # allocations past these sizes fail as the engine's out of memory, not the machine's
        env["ASAN_OPTIONS"] = ("detect_leaks=0:abort_on_error=1:allocator_may_return_null=1:"
                               "max_allocation_size_mb=2048:soft_rss_limit_mb=4096:detect_stack_use_after_return=0:"
                               "malloc_context_size=4")
        env["UBSAN_OPTIONS"] = "print_stacktrace=1:halt_on_error=1"
    return env


def list_functions(python, env):
    code = ("import json, _ziraduzuz as m\nm.pn_init([])\ns = m.Session()\n"
            "t = s.exec('select name, minParamCount, maxParamCount from defs() where userDefined == false')\n"
            "print(json.dumps(t.to_pandas().values.tolist()))")
    r = subprocess.run([python, "-c", code], env=env, capture_output=True, text=True, timeout=600)
    if r.returncode:
        sys.exit("listing defs() failed:\n" + r.stderr[-3000:])
    return [(n, int(lo), int(hi)) for n, lo, hi in json.loads(r.stdout.strip().splitlines()[-1])]


def calls_for(name, lo, hi, shapes):
    """(signature, script, variables used) for every call of name."""
    hi = min(hi, 64)
    if hi == 0:
        yield f"{name}()", f"{name}()", []
        return
    for var, _ in shapes:
        if lo <= 1:
            yield f"{name}({var})", f"{name}(s_{var})", [var]
        if lo <= 2 <= hi:
            for fname, fexpr in FILLERS:
                yield f"{name}({var}, {fname})", f"{name}(s_{var}, {fexpr})", [var]
                yield f"{name}({fname}, {var})", f"{name}({fexpr}, s_{var})", [var]
        if lo >= 3:
            for pos in range(lo):
                for fname, fexpr in FILLERS:
                    args = [fexpr] * lo
                    sig = [fname] * lo
                    args[pos], sig[pos] = f"s_{var}", var
                    yield f"{name}({', '.join(sig)})", f"{name}({', '.join(args)})", [var]
        # three and four arguments, also where they are optional, beside the rows above
        for k in (3, 4):
            if not lo <= k <= hi:
                continue
            for pos in range(k):
                for rname, row in ROWS:
                    args = (row + ["1"] * k)[:k]
                    sig = [f"{rname}{j}" for j in range(k)]
                    args[pos], sig[pos] = f"s_{var}", var
                    yield f"{name}({', '.join(sig)})", f"{name}({', '.join(args)})", [var]


class Worker:
    def __init__(self, python, env, shapes):
        self.python, self.env, self.shapes = python, env, shapes
        self.proc = None

    def start(self):
        self.err = tempfile.TemporaryFile()
        r, w = os.pipe()
        # answers come back over a pipe of their own: print() and the engine's output go to stdout
        self.proc = subprocess.Popen([self.python, "-c", CHILD, str(w)], stdin=subprocess.PIPE,
                                     stdout=subprocess.DEVNULL, stderr=self.err, env=self.env, pass_fds=(w,))
        os.close(w)
        self.fd, self.buf = r, b""
        self.proc.stdin.write((json.dumps([[f"s_{v}", e] for v, e in self.shapes]) + "\n").encode())
        self.proc.stdin.flush()
        last = None
        while True:
            msg = self.read(600)
            if msg is None:
                return f"the setup died while defining {last}: " + self.cause()
            if msg == "timeout":
                self.kill()
                return f"the setup hung while defining {last}"
            if msg.get("ready"):
                return None
            if "badShape" in msg:
                BAD_SHAPES[msg["badShape"]] = msg["err"]
            last = msg.get("defining")

    def read(self, timeout):
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buf:
            left = deadline - time.monotonic()
            if left <= 0:
                return "timeout"
            ready, _, _ = select.select([self.fd], [], [], left)
            if not ready:
                continue
            chunk = os.read(self.fd, 65536)
            if not chunk:
                return None
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return json.loads(line)

    def call(self, cid, script, redefine, timeout):
        try:
            self.proc.stdin.write((json.dumps({"id": cid, "script": script, "redefine": redefine}) + "\n").encode())
            self.proc.stdin.flush()
        except BrokenPipeError:
            return "death", self.cause()
        msg = self.read(timeout)
        if msg is None:
            return "death", self.cause()
        if msg == "timeout":
            self.kill()
            return "hang", ""
        return "fine", msg["res"]

    def cause(self):
        try:
            self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.err.seek(0)
        text = self.err.read().decode(errors="replace")
        rc = self.proc.returncode
        self.close()
        return summarise(text, rc)

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.close()

    def close(self):
        if self.proc is not None:
            try:
                os.close(self.fd)
            except OSError:
                pass
            try:
                self.proc.stdin.close()
            except OSError:
                pass
            self.err.close()
            self.proc = None


def summarise(text, rc):
    """The sanitizer's headline and the first frame in the engine's code."""
    head = ""
    for pat in (r"ERROR: AddressSanitizer: [^\n]*", r"runtime error: [^\n]*", r"AddressSanitizer: [^\n]*",
                r"Fatal Python error: [^\n]*", r"terminate called [^\n]*", r"[^\n]*Segmentation fault[^\n]*"):
        mt = re.search(pat, text)
        if mt:
            head = mt.group(0)
            break
    head = re.sub(r"0x[0-9a-f]+", "0x…", head)
    frame = ""
    for mt in re.finditer(r"#\d+ 0x[0-9a-f]+ in ([^\n]*)", text):
        f = mt.group(1)
        if ("qrn::" in f or "/base/pellan/" in f or "/plugins/" in f or "/binding/" in f) and "Exception" not in f:
            frame = re.sub(r"\(.*?\)", "(…)", f, count=1)
            frame = frame[frame.find(" ") + 1:] if " /" in frame else frame
            break
    if not head:
        head = f"exit status {rc}" + (": " + text.strip().splitlines()[-1][:200] if text.strip() else "")
    return (head + (" at " + frame if frame else ""))[:400]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "sanitize"))
    ap.add_argument("--python", default=os.path.join(ROOT, ".venv", "bin", "python")
                    if os.path.exists(os.path.join(ROOT, ".venv", "bin", "python")) else sys.executable)
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--timeout", type=float, default=30, help="seconds one call may take before it counts as a hang")
    ap.add_argument("--names", default="%", help="comma-separated like-patterns of the names to call")
    ap.add_argument("--shapes", default="", help="comma-separated shape names to use (default: all)")
    ap.add_argument("--quick", action="store_true", help="each shape alone and beside one vector only")
    ap.add_argument("--report", default="", help="write the deaths and hangs as JSON here")
    ap.add_argument("--log", default="", help="write every call and its outcome here")
    args = ap.parse_args()

    build = os.path.abspath(args.build)
    env = child_env(build)
    shapes = [s for s in SHAPES if not args.shapes or s[0] in args.shapes.split(",")]
    pats = [re.compile("^" + re.escape(p).replace("%", ".*").replace("_", ".") + "$") for p in args.names.split(",")]
    funcs = [f for f in list_functions(args.python, env) if any(p.match(f[0]) for p in pats)]
    skipped = [f[0] for f in funcs if f[0] in SKIP]
    funcs = [f for f in funcs if f[0] not in SKIP]
    if args.quick:
        FILLERS[:] = FILLERS[:1]
        ROWS[:] = ROWS[:1]
    work = []
    for name, lo, hi in funcs:
        for sig, script, used in calls_for(name, lo, hi, shapes):
            work.append((name, sig, script, used if changes_arguments(name) else []))
    print(f"{len(funcs)} functions ({len(skipped)} skipped), {len(shapes)} shapes, {len(work)} calls, "
          f"{args.jobs} children", flush=True)

    lock = threading.Lock()
    counts = collections.Counter()
    deaths = collections.defaultdict(list)   # (name, cause) -> signatures
    hangs = collections.defaultdict(list)
    setup_failures = []
    nxt = [0]
    started = time.monotonic()
    log = open(args.log, "w") if args.log else None

    def run():
        w = Worker(args.python, env, shapes)
        need_start = True
        while True:
            with lock:
                i = nxt[0]
                nxt[0] += 1
            if i >= len(work):
                break
            name, sig, script, used = work[i]
            if need_start:
                problem = w.start()
                if problem:
                    with lock:
                        setup_failures.append(problem)
                    return
                need_start = False
            # after undef or an in-place call the session's variables may be gone or changed
            kind, detail = w.call(i, script, [f"s_{v}" for v in used] if used else [], args.timeout)
            with lock:
                if log:
                    log.write(f"{sig}\t{kind}\t{detail}\n")
                counts["calls"] += 1
                if kind == "death" and "allocator is out of memory" in detail:
                    # past the sweep's allocation caps; the shipped build allocates or fails by MemoryException
                    counts["capped"] += 1
                    need_start = True
                elif kind == "death":
                    counts["deaths"] += 1
                    deaths[(name, detail)].append((sig, script))
                    need_start = True
                elif kind == "hang":
                    counts["hangs"] += 1
                    hangs[name].append((sig, script))
                    need_start = True
                elif detail.startswith("refused"):
                    counts["refused"] += 1
                else:
                    counts["answered"] += 1
                done = counts["calls"]
                if done % 5000 == 0:
                    rate = done / (time.monotonic() - started)
                    print(f"  {done}/{len(work)} calls, {counts['deaths']} deaths, {counts['hangs']} hangs "
                          f"({rate:.0f} calls/s)", flush=True)
        w.kill()

    threads = [threading.Thread(target=run) for _ in range(args.jobs)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()

    elapsed = time.monotonic() - started
    print(f"\n{counts['calls']} calls in {elapsed:.0f} s: {counts['answered']} answered, {counts['refused']} refused, "
          f"{counts['deaths']} deaths, {counts['hangs']} hangs, {counts['capped']} past the allocation caps")
    for p in setup_failures:
        print("SETUP:", p)
    for v, e in BAD_SHAPES.items():
        print(f"shape {v} could not be made: {e}")
    if deaths:
        print("\nDeaths by function and cause:")
        for (name, cause), sigs in sorted(deaths.items()):
            print(f"  {name}: {cause}\n    {len(sigs)} call(s), e.g. " + "; ".join(s for s, _ in sigs[:4]) +
                  f"\n    script: {sigs[0][1]}")
    if hangs:
        print("\nHangs:")
        for name, sigs in sorted(hangs.items()):
            print(f"  {name}: {len(sigs)} call(s), e.g. " + "; ".join(s for s, _ in sigs[:4]))
    if args.report:
        with open(args.report, "w") as f:
            json.dump({"calls": counts["calls"], "deaths": counts["deaths"], "hangs": counts["hangs"],
                       "skipped": {n: SKIP[n] for n in skipped}, "setupFailures": setup_failures,
                       "deathsByCause": [{"function": n, "cause": c, "calls": [s for s, _ in v],
                                          "script": v[0][1]} for (n, c), v in sorted(deaths.items())],
                       "hangs": [{"function": n, "calls": [s for s, _ in v]} for n, v in sorted(hangs.items())]},
                      f, indent=1)
    return 1 if deaths or hangs or setup_failures else 0


if __name__ == "__main__":
    sys.exit(main())
