"""A step whose memory is refused raises "Out of memory" and leaves every table, key index and dictionary as it
was, or runs whole; it never ends the process.

Each case runs in a child process: the data is made, then the step runs again and again under a soft RLIMIT_AS
a little above what the process holds, at several margins, and each time the child reads back what the step
reads or writes. A margin where the step fits must give what an unlimited run gives."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

CHILD = r"""
import json, resource, sys
import _ziraduzuz as m

spec = json.loads(sys.argv[1])
m.pn_init(spec.get("init", []))
soft, hard = resource.getrlimit(resource.RLIMIT_AS)


def mapped():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024


def plain(v):
    if hasattr(v, "to_list"):
        return [plain(x) for x in v.to_list()]
    return v.to_python() if hasattr(v, "to_python") else v


def probe(s):
    try:
        return plain(s.exec(spec["probe"])) if spec["probe"] else None
    except Exception as e:
        return "unreadable: " + str(e)


def run(limit_mb):
    s = m.Session()
    s.exec(spec["setup"])
    before = probe(s)
    error = None
    if limit_mb is not None:
        resource.setrlimit(resource.RLIMIT_AS, (mapped() + (limit_mb << 20), hard))
    try:
        s.exec(spec["step"])
    except BaseException as e:
        error = "%s: %s" % (type(e).__name__, e)
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    after = probe(s)
    try:
        follow = plain(s.exec(spec["follow"])) if spec.get("follow") else None
    except Exception as e:
        follow = "unreadable: " + str(e)
    return before, after, error, follow


_, expected, _, _ = run(None)
run(None)
for mb in spec["margins"]:
    before, after, error, follow = run(mb)
    whole = follow is None or follow is True
    if error is None:
        road = "done" if after == expected and whole else "torn"
    elif after == before and whole:
        road = "refused" if "Out of memory" in error or "MemoryError" in error else "misnamed"
    else:
        road = "torn"
    print(json.dumps([mb, road, error, repr(after)[:200]]), flush=True)
"""

N = 500_000
K = 50_000  # rows of keyed tables and dictionaries, whose keys cost more each
TABLE = f"t = table(int(til({N})) as a, long(til({N})) as b, double(til({N})) as c)"

CASES = {
    # Each column grows in turn: the first grew while the second was refused.
    "append": dict(setup=TABLE + f"; u = table(int(til({N // 2})) as a, long(til({N // 2})) as b, double(til({N // 2})) as c)",
                   step="t.append!(u)", probe="[size(t), size(t.a), size(t.b), size(t.c), sum(t.b)]",
                   margins=list(range(0, 24, 3))),
    "tableInsert": dict(setup=TABLE, step=f"tableInsert(t, int(til({N // 2})), long(til({N // 2})), double(til({N // 2})))",
                        probe="[size(t), size(t.a), size(t.b), size(t.c)]", margins=list(range(0, 24, 3))),
    # The key index follows the rows: the table's own rows upserted again leave its size as it was.
    "keyed upsert": dict(setup=f"t = keyedTable(`k, table(long(til({K})) as k, double(til({K})) as v)); "
                               f"u = table(long({K // 2} + til({K})) as k, double(til({K})) as v)",
                         step="t.append!(u)", probe="[size(t), size(t.k), size(t.v)]",
                         follow="n0 = size(t); tableInsert(t, select * from t); size(t) == n0",
                         margins=list(range(0, 24, 3))),
    "delete": dict(setup=TABLE, step="delete from t where a = 5", probe="[size(t), size(t.a), size(t.b), size(t.c)]",
                   margins=list(range(0, 24, 3))),
    # Two columns set where a reader holds both: each is copied before it is written.
    "update two columns": dict(setup=TABLE + "; vb = t.b; vc = t.c", step="update t set b = 0, c = 0.0 where a = 5",
                               probe="[t.b[5], t.c[5], size(t.b), size(t.c)]", margins=list(range(0, 24, 3))),
    "update new column": dict(setup=TABLE, step="update t set z = a + 1", probe="[columnNames(t), size(t.a)]",
                              margins=list(range(0, 24, 3))),
    "update context by": dict(setup=TABLE + f"; sym = take(`x`y`z, {N}); t = table(sym, t.b as b)",
                              step="update t set b = cumsum(b) context by sym", probe="[sum(t.b), size(t.b)]",
                              margins=list(range(0, 32, 4))),
    "addColumn": dict(setup=TABLE, step="addColumn(t, `z`y, [LONG, LONG])", probe="[columnNames(t), size(t.a)]",
                      margins=list(range(0, 24, 3))),
    "dictUpdate!": dict(setup=f"d = dict(long(til({K})), double(til({K}))); k = long(til({2 * K})); "
                              f"v = double(til({2 * K}))",
                        step="dictUpdate!(d, add, k, v)", probe="[size(d), sum(d.values())]",
                        margins=list(range(0, 24, 3))),
}

BUILTINS = ["cumsum(v)", "msum(v, 5)", "cumcount(v)", "mcount(v, 5)", "bucket(double(v), 0.0 : 1000.0, 10)"]


# Large blocks always mapped afresh and given back when freed: otherwise the allocator serves a step from
# memory an earlier run left mapped, and no margin is tight.
MALLOC = "glibc.malloc.mmap_threshold=131072:glibc.malloc.trim_threshold=131072:glibc.malloc.arena_max=1"


def run_child(spec):
    env = dict(os.environ, GLIBC_TUNABLES=MALLOC)
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(CHILD), json.dumps(spec)], capture_output=True,
                          text=True, timeout=120, env=env)
    rows = [json.loads(line) for line in proc.stdout.splitlines() if line.startswith("[")]
    return proc, rows


def check(spec, allowed=("refused", "done")):
    proc, rows = run_child(spec)
    died = proc.returncode != 0
    bad = [r for r in rows if r[1] not in allowed]
    roads = {r[1] for r in rows}
    assert not died and not bad and len(rows) == len(spec["margins"]), (proc.returncode, proc.stderr[-1500:], bad)
    return roads


@pytest.mark.parametrize("name", list(CASES))
def test_a_refused_change_leaves_the_table_as_it_was(name):
    roads = check(CASES[name])
    # The margins reach from refusal to a whole change.
    assert roads == {"refused", "done"}, roads


@pytest.mark.parametrize("call", BUILTINS)
def test_a_built_in_whose_answer_cannot_be_allocated_raises(call):
    spec = dict(setup=f"v = long(til({N * 2}) % 1000)", step=f"r = {call}", probe="size(v)",
                margins=list(range(0, 24, 4)))
    roads = check(spec)
    assert "refused" in roads, roads


def test_a_text_file_too_large_for_memory_is_refused_in_words(tmp_path):
    path = tmp_path / "rows.csv"
    with open(path, "w") as f:
        f.write("a,b,c\n")
        f.writelines(f"{i},{i * 7},{i % 1000 * 0.25}\n" for i in range(400_000))
    spec = dict(setup=f"p = {json.dumps(str(path))}", step="r = loadText(p)",
                probe="", margins=list(range(0, 60, 5)))
    roads = check(spec)
    assert "refused" in roads, roads


def test_map_reduce_workers_that_cannot_all_start_are_joined(tmp_path):
    # Each worker's stack is mapped when it starts: under the limit some cannot, and those that did
    # do the work (or the caller alone). What a partition read says when refused is not checked here.
    spec = dict(init=["node", "-dataDir", str(tmp_path)],
                setup="if (existsDatabase('dfs://mr')) dropDatabase('dfs://mr'); "
                      "db = database('dfs://mr', 1, 2024.01.01 + til(8)); "
                      "pt = createPartitionedTable(db, table(1:0, `date`v, [DATE, DOUBLE]), 'pt', 'date'); "
                      "tableInsert(pt, table(2024.01.01 + til(80000) % 8 as date, double(til(80000)) as v))",
                step="r = mr(sqlDS(<select sum(v) as v from pt>), def(t){ return t }, def(a, b){ return a + b }, NULL, true)",
                probe="r.v", margins=[0, 8, 16, 32, 64])
    roads = check(spec, allowed=("refused", "misnamed", "done"))
    assert "done" in roads, roads
