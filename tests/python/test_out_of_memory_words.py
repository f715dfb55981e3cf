"""An allocation refused where a failure's text is caught and passed on (a script's try/catch, a
subscription handler's lastErrMsg, a stream engine's cast of a batch, an error reaching Python) reads "Out of memory", never
"std::bad_alloc" or a type mismatch, and the step's refusal changes nothing.

Each case runs in a child process under a soft RLIMIT_AS a little above what it holds, at a few
margins; at each the step is refused, the words are read back with the limit lifted, and so is the
state the step would have changed."""
import json
import subprocess
import sys
import textwrap

import pytest

CHILD = r"""
import json, resource, sys, time
import numpy, pandas  # imported here: an import under the limit would fail first
import _ziraduzuz as m

spec = json.loads(sys.argv[1])
m.pn_init([])
s = m.Session()
soft, hard = resource.getrlimit(resource.RLIMIT_AS)


def mapped():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024


s.exec(spec["setup"])
args = {"v": ["x" * 10000] * spec["strings"]} if spec.get("strings") else {}
# Values handed over from Python once before, so that the road is warm.
s.exec("0", {"w": ["a", "b"]})
before = s.exec(spec["probe"]).to_python()
for mb in spec["margins"]:
    error = None
    resource.setrlimit(resource.RLIMIT_AS, (mapped() + (mb << 20), hard))
    try:
        s.exec(spec["step"], args) if args else s.exec(spec["step"])
        # A worker thread runs the step's handler meanwhile, under the same limit.
        time.sleep(spec.get("settle", 0))
    except BaseException as e:
        error = "%s: %s" % (type(e).__name__, e)
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    deadline = time.time() + 10
    while spec.get("ready") and not s.exec(spec["ready"]) and time.time() < deadline:
        time.sleep(0.01)
    # No script to read them with: the words are the step's own error.
    words = s.exec(spec["words"]).to_python() if spec.get("words") else error
    after = s.exec(spec["probe"]).to_python()
    print(json.dumps([mb, error, words, after == before, repr(after)[:200]]), flush=True)
"""

SYMBOLS = "symbol(string(seq(1, 3000000)))"

CASES = {
    # The catch variable holds the failure's text.
    "script catch, a symbol vector": dict(
        setup="x = 1; msg = ''", step=f"try {{ x = {SYMBOLS} }} catch(ex) {{ msg = ex }}",
        words="msg", probe="x"),
    # A refused cast of the batch to the engine's column types is no type mismatch.
    "stream engine, a batch cast to its columns": dict(
        setup="d = table(1:0, `sym`v, [SYMBOL, LONG]); out = table(1:0, `sym`total, [SYMBOL, LONG]); "
              "e = createReactiveStateEngine('oomCast', [<cumsum(v)>], d, out, `sym); "
              "u = table(take(`a`b`c, 3000000) as sym, int(seq(1, 3000000)) as v); 0",
        step="e.append!(u); 0", probe="size(out)"),
    "script catch, a long text": dict(
        setup="x = 1; msg = ''", step="try { x = concat(string(seq(1, 300)), repeat('x', 100000)) } catch(ex) { msg = ex }",
        words="msg", probe="x"),
    # Python texts packed into an engine vector on their way in: a std::bad_alloc reaching Python.
    "Python strings handed to a script": dict(
        setup="x = 1", step="x = size(v)", strings=3000, probe="x"),
    # A handler that fails on a worker thread: the subscription's lastErrMsg keeps its text.
    "subscription handler": dict(
        setup="share streamTable(100:0, `a, [INT]) as oomSt; share table(100:0, `a, [INT]) as oomSeen; "
              f"def oomHandler(msg) {{ n = size({SYMBOLS}); oomSeen.append!(msg) }}; "
              "subscribeTable('', `oomSt, `oomSub, 0, oomHandler, true); 0",
        step="oomSt.append!(table(1 as a)); 0", settle=0.5,
        ready="exec last(processedMsgCount) == size(oomSt) from getStreamingStat().subWorkers where topic like '%oomSub%'",
        words="exec last(lastErrMsg) from getStreamingStat().subWorkers where topic like '%oomSub%'",
        probe="size(oomSeen)"),
}


@pytest.mark.parametrize("name", list(CASES))
def test_a_refused_allocation_reads_out_of_memory_and_changes_nothing(name):
    spec = dict(CASES[name], margins=[1, 4, 16])
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(CHILD), json.dumps(spec)], capture_output=True,
                          text=True, timeout=120)
    rows = [json.loads(line) for line in proc.stdout.splitlines() if line.startswith("[")]
    misnamed = [r for r in rows if "Out of memory" not in str(r[2]) or "bad_" in str(r[2])]
    changed = [r for r in rows if not r[3]]
    raised = [r for r in rows if r[1] is not None and spec.get("words")]
    assert (proc.returncode, len(rows), misnamed, changed, raised) == (0, 3, [], [], []), proc.stderr[-1500:]
