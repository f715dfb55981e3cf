"""An engine with several outputs (a broadcast's tables, a filter's routes) appends a batch to all of them or
to none: a batch one output refuses reaches no other, whichever its place, and a retry once it takes the rows
puts them in each once. A cross-sectional engine given a batch its output refuses is left as it was: twin
engines, one of which never saw the refused batches, answer the same from then on."""
import threading
import time

import numpy as np
import pytest

import _ziraduzuz as m

REFUSED = "Can't append a value of type"

# The outputs' layout; reversing its columns puts SYMBOL values where DOUBLE ones go, which the table refuses.
LAYOUT = "(1:0, `sym`v, [SYMBOL, DOUBLE])"
MAKERS = {
    "broadcast": "createStreamBroadcastEngine('{name}', d, [{outs}])",
    "filter": "streamFilter('{name}', d, [{routes}])",
}
# The outputs besides the refusing one, which is a table whose columns are reordered (a stream table's
# columns never change); a subscribed stream table has told its subscriber of an append it can't take back.
OUTPUTS = {
    "tables": "table" + LAYOUT,
    "stream tables": "streamTable" + LAYOUT,
    "subscribed stream tables": "streamTable" + LAYOUT,
}


def make(s, kind, name, outputs):
    s.exec("; ".join("o%d = %s" % (i, o) for i, o in enumerate(outputs)) + "; 0")
    outs = ", ".join("o%d" % i for i in range(len(outputs)))
    routes = ", ".join("dict(`condition`handler, [<gt(v, 0.0)>, o%d])" % i for i in range(len(outputs)))
    s.exec("d = table%s; e = %s; 0" % (LAYOUT, MAKERS[kind].format(name=name, outs=outs, routes=routes)))


def sizes(s, n):
    return [s.exec("size(o%d)" % i) for i in range(n)]


@pytest.mark.parametrize("outputs", sorted(OUTPUTS))
@pytest.mark.parametrize("refusing", [0, 1, 2])
@pytest.mark.parametrize("kind", sorted(MAKERS))
def test_a_batch_one_output_refuses_reaches_none(kind, refusing, outputs):
    s = m.Session()
    name = "all_%s_%d_%d" % (kind, refusing, sorted(OUTPUTS).index(outputs))
    others = [i for i in range(3) if i != refusing]
    subscribed = outputs.startswith("subscribed")
    make(s, kind, name, [OUTPUTS[outputs] if i in others else "table" + LAYOUT for i in range(3)])
    if subscribed:
        s.exec("share o%d as %s_st; seen = table%s; subscribeTable('', `%s_st, `sub, 0, seen, true); 0"
               % (others[0], name, LAYOUT, name))
    try:
        s.exec("e.append!(table(`a`b`c as sym, 1.0 2.0 3.0 as v))")
        s.exec("reorderColumns!(o%d, `v`sym)" % refusing)
        with pytest.raises(RuntimeError, match=REFUSED) as refusal:
            s.exec("e.append!(table(`x`y as sym, 4.0 5.0 as v))")
        after_refusal = sizes(s, 3)
        s.exec("reorderColumns!(o%d, `sym`v)" % refusing)
        # The retry puts the rows in each output once.
        s.exec("e.append!(table(`x`y as sym, 4.0 5.0 as v))")
        got = (after_refusal, [s.exec("exec sym from o%d" % i).to_list() for i in range(3)],
               "Engine '%s' failed to append to" % name in str(refusal.value))
        assert got == ([3, 3, 3], [["a", "b", "c", "x", "y"]] * 3, True)
        if subscribed:
            for _ in range(500):
                if s.exec("size(seen)") >= 5:
                    break
                time.sleep(0.01)
            assert s.exec("exec sym from seen").to_list() == ["a", "b", "c", "x", "y"]
    finally:
        if subscribed:
            s.exec("unsubscribeTable('', `%s_st, `sub); undef(`%s_st, SHARED); 0" % (name, name))
        s.exec("dropStreamEngine('%s'); 0" % name)


@pytest.mark.parametrize("outputs", sorted(OUTPUTS))
@pytest.mark.parametrize("kind", sorted(MAKERS))
def test_an_engine_output_that_refuses_takes_the_tables_back(kind, outputs):
    # The last output is an engine whose own output refuses: the tables before it take their rows back, and a
    # subscriber of one hears of the batch only once every output has it.
    s = m.Session()
    name = "all_engine_%s_%d" % (kind, sorted(OUTPUTS).index(outputs))
    subscribed = outputs.startswith("subscribed")
    s.exec("inner = table(1:0, `sym`c, [SYMBOL, DOUBLE]); "
           "r = createReactiveStateEngine('%s_r', <cumsum(v)>, table%s, inner, `sym); 0" % (name, LAYOUT))
    make(s, kind, name, [OUTPUTS[outputs], OUTPUTS[outputs]])
    if subscribed:
        s.exec("share o0 as %s_st; seen = table%s; subscribeTable('', `%s_st, `sub, 0, seen, true); 0"
               % (name, LAYOUT, name))
    try:
        outs = "o0, o1, r" if kind == "broadcast" else ", ".join(
            "dict(`condition`handler, [<gt(v, 0.0)>, %s])" % o for o in ("o0", "o1", "r"))
        s.exec("dropStreamEngine('%s'); e = %s; 0" % (name, MAKERS[kind].format(name=name, outs=outs, routes=outs)))
        s.exec("e.append!(table(`a`b as sym, 1.0 2.0 as v))")
        s.exec("reorderColumns!(inner, `c`sym)")
        with pytest.raises(RuntimeError, match=REFUSED):
            s.exec("e.append!(table(`a`c as sym, 3.0 4.0 as v))")
        got = [s.exec("size(o0)"), s.exec("size(o1)"), s.exec("size(inner)")]
        heard = None
        if subscribed:
            time.sleep(0.2)
            heard = s.exec("exec sym from seen").to_list()
        s.exec("reorderColumns!(inner, `sym`c)")
        s.exec("e.append!(table(`a`c as sym, 3.0 4.0 as v))")
        heard_after = None
        if subscribed:
            for _ in range(500):
                if s.exec("size(seen)") >= 4:
                    break
                time.sleep(0.01)
            time.sleep(0.05)
            heard_after = s.exec("exec sym from seen").to_list()
        expected_heard = (["a", "b"], ["a", "b", "a", "c"]) if subscribed else (None, None)
        assert (got, s.exec("exec c from inner").to_list(), [s.exec("exec sym from o%d" % i).to_list() for i in (0, 1)],
                (heard, heard_after)) == ([2, 2, 2], [1.0, 2.0, 4.0, 4.0], [["a", "b", "a", "c"]] * 2, expected_heard)
    finally:
        if subscribed:
            s.exec("unsubscribeTable('', `%s_st, `sub); undef(`%s_st, SHARED); 0" % (name, name))
        s.exec("dropStreamEngine('%s'); dropStreamEngine('%s_r'); 0" % (name, name))


# ---- twins over random cases: one engine is given batches its output refuses, its twin never sees them

CROSS = ("createCrossSectionalEngine('{name}', [<sum(q)>, <count(q)>, <max(q)>, <last(tag)>], d, {out}, `sym, "
         "'{trigger}', "
         "{interval}, false, `t)")
CROSS_OUT = "table(1000:0, `t`total`n`top`tag, [TIMESTAMP, DOUBLE, INT, DOUBLE, STRING])"
KINDS = {
    "cross-sectional perBatch": dict(trigger="perBatch"),
    "cross-sectional perRow": dict(trigger="perRow"),
    "cross-sectional keyCount": dict(trigger="keyCount"),
    "broadcast": {},
    "filter": {},
}


def twin_case(s, kind, seed):
    rng = np.random.default_rng(seed)
    names = ["twin%d_%d" % (seed, i) for i in (1, 2)]
    s.exec("d = table(1:0, `t`sym`q`tag, [TIMESTAMP, SYMBOL, DOUBLE, STRING]); 0")
    if kind.startswith("cross"):
        interval = int(rng.integers(2, 6))
        s.exec("a1 = %s; a2 = %s; b1 = %s; b2 = %s; 0" % ((CROSS_OUT,) * 4))
        for i, name in enumerate(names):
            s.exec("e%d = %s; 0" % (i + 1, CROSS.format(name=name, out="a%d" % (i + 1), interval=interval,
                                                     **KINDS[kind])))
        refuse, restore = "reorderColumns!(a1, `total`t`n`top`tag)", "reorderColumns!(a1, `t`total`n`top`tag)"
    else:
        layout = "(1000:0, `t`sym`q`tag, [TIMESTAMP, SYMBOL, DOUBLE, STRING])"
        s.exec("a1 = table%s; a2 = table%s; b1 = table%s; b2 = table%s; 0" % ((layout,) * 4))
        for i, name in enumerate(names):
            outs = "a%d, b%d" % (i + 1, i + 1)
            if kind == "broadcast":
                s.exec("e%d = createStreamBroadcastEngine('%s', d, [%s]); 0" % (i + 1, name, outs))
            else:
                s.exec("e%d = streamFilter('%s', d, [dict(`condition`handler, [<gt(q, 3.0)>, a%d]), "
                       "dict(`condition`handler, [<lt(q, 6.0)>, b%d])]); 0" % (i + 1, name, i + 1, i + 1))
        # Either output refuses: SYMBOL values where DOUBLE ones go.
        target = ["a1", "b1"][int(rng.integers(0, 2))]
        refuse, restore = "reorderColumns!(%s, `t`q`sym`tag)" % target, "reorderColumns!(%s, `t`sym`q`tag)" % target
    clock, refusals = 0, 0
    try:
        for step in range(int(rng.integers(4, 9))):
            n = int(rng.integers(1, 12))
            keys = rng.integers(0, int(rng.integers(2, 8)), n)
            # Times never go back; several rows may share one.
            times = clock + np.cumsum(rng.integers(0, 3, n))
            clock = int(times[-1])
            batch = ("table(2024.01.02T09:30:00.000 + %s as t, symbol(%s) as sym, %s as q, %s as tag)"
                     % (" ".join(str(int(x) * 100) for x in times) if n > 1 else "[%d]" % (int(times[0]) * 100),
                        "[" + ", ".join('"k%d"' % k for k in keys) + "]",
                        "[" + ", ".join("%.1f" % x for x in rng.integers(0, 10, n)) + "]",
                        "[" + ", ".join('"note %d of a longer text"' % x for x in rng.integers(0, 50, n)) + "]"))
            if rng.random() < 0.4:
                s.exec("x = %s; %s" % (batch, refuse))
                try:
                    s.exec("e1.append!(x)")
                    # Nothing reached the refusing output: the batch is in, the twin takes it too.
                    s.exec("e2.append!(x)")
                except RuntimeError as e:
                    assert REFUSED in str(e)
                    refusals += 1
                s.exec(restore)
            else:
                s.exec("x = %s; e1.append!(x); e2.append!(x); 0" % batch)
        same = s.exec("all(each(c -> eqObj(a1[c], a2[c]), columnNames(a1))) and "
                      "all(each(c -> eqObj(b1[c], b2[c]), columnNames(b1)))")
        return same, refusals
    finally:
        for name in names:
            s.exec("dropStreamEngine('%s'); 0" % name)


@pytest.mark.parametrize("kind", sorted(KINDS))
def test_twins_answer_alike_after_refused_batches(kind):
    s = m.Session()
    results = {seed: twin_case(s, kind, seed) for seed in range(1000, 1010)}
    differ = [seed for seed, (same, _) in results.items() if not same]
    # Refusals must have happened, or the cases prove nothing.
    assert (differ, sum(r for _, r in results.values()) > 5) == ([], True)


# ---- engines among the outputs: their state and what they wrote wait for the batch's end

TICKS = "(1:0, `t`sym`v, [TIMESTAMP, SYMBOL, DOUBLE])"
# Each engine kind over the ticks, its output, and a reorder of that output that refuses what the engine writes.
ENGINES = {
    "reactive": ("createReactiveStateEngine('{name}', <cumsum(v)>, d, {out}, `sym)",
                 "table(1:0, `sym`c, [SYMBOL, DOUBLE])", "`c`sym", "`sym`c"),
    "time-series": ("createTimeSeriesEngine('{name}', 1000, 1000, [<sum(v)>], d, {out}, `t, false, `sym)",
                    "table(1:0, `t`sym`s, [TIMESTAMP, SYMBOL, DOUBLE])", "`sym`t`s", "`t`sym`s"),
    "cross-sectional": ("createCrossSectionalEngine('{name}', [<sum(v)>, <count(v)>], d, {out}, `sym, 'perBatch', "
                        "1000, false, `t)",
                        "table(1:0, `t`total`n, [TIMESTAMP, DOUBLE, INT])", "`total`t`n", "`t`total`n"),
}
# Four batches over several windows; the third is refused once, then taken.
BATCHES = ["table(2024.01.02T09:30:00.000 + %s as t, symbol(%s) as sym, %s as v)" % b for b in [
    ("[0, 300, 900]", "`a`b`a", "[1.0, 2.0, 3.0]"),
    ("[1200, 1500, 2100]", "`b`a`c", "[4.0, 5.0, 6.0]"),
    ("[2400, 3300, 3400]", "`a`c`d", "[7.0, 8.0, 9.0]"),
    ("[4600, 5100, 6200]", "`d`a`b", "[10.0, 11.0, 12.0]"),
]]


def route(kind, outs):
    if kind == "broadcast":
        return "[%s]" % ", ".join(outs)
    return "[%s]" % ", ".join("dict(`condition`handler, [<gt(v, 0.0)>, %s])" % o for o in outs)


@pytest.mark.parametrize("refusing", [0, 1])
@pytest.mark.parametrize("engines", sorted(ENGINES))
@pytest.mark.parametrize("kind", sorted(MAKERS))
def test_engines_take_a_batch_another_output_refuses_back(kind, engines, refusing):
    # Two engines of a kind under a broadcast or filter, the output of one of them refusing: the other engine
    # keeps neither rows nor state of the batch, so after the retry both answer as a twin that saw each batch once.
    s = m.Session()
    maker, out, refuse, restore = ENGINES[engines]
    name = "eng_%s_%s_%d" % (kind, engines.replace("-", ""), refusing)
    names = [name + suffix for suffix in ("_0", "_1", "_twin")]
    s.exec("d = table%s; o0 = %s; o1 = %s; ot = %s; 0" % (TICKS, out, out, out))
    for n, o in zip(names, ("o0", "o1", "ot")):
        s.exec("%s = %s; 0" % (o.replace("o", "x"), maker.format(name=n, out=o)))
    s.exec("e = %s; 0" % MAKERS[kind].format(name=name, outs=route(kind, ["x0", "x1"])[1:-1],
                                              routes=route(kind, ["x0", "x1"])[1:-1]))
    try:
        sizes_at_refusal = None
        for i, batch in enumerate(BATCHES):
            if i == 2:
                s.exec("reorderColumns!(o%d, %s)" % (refusing, refuse))
                with pytest.raises(RuntimeError, match=REFUSED):
                    s.exec("e.append!(%s)" % batch)
                sizes_at_refusal = [s.exec("size(o%d)" % j) for j in (0, 1)] + [s.exec("size(ot)")]
                s.exec("reorderColumns!(o%d, %s)" % (refusing, restore))
            s.exec("e.append!(%s); xt.append!(%s); 0" % (batch, batch))
        twin = s.exec("select * from ot").to_pandas()
        got = [s.exec("select * from o%d" % j).to_pandas().equals(twin) for j in (0, 1)]
        assert (sizes_at_refusal[0] == sizes_at_refusal[2] and sizes_at_refusal[1] == sizes_at_refusal[2],
                got, len(twin) > 0) == (True, [True, True], True)
    finally:
        for n in names + [name]:
            s.exec("dropStreamEngine('%s'); 0" % n)


@pytest.mark.parametrize("kind", sorted(MAKERS))
def test_a_refusal_below_an_inner_router_takes_back_every_table_it_held(kind):
    # A broadcast or filter over another broadcast (writing a subscribed stream table and an engine) and an engine
    # whose own output refuses: nothing reaches the inner tables, the subscriber hears of nothing until the retry,
    # and then of each row once.
    s = m.Session()
    name = "nested_%s" % kind
    s.exec("d = table%s; share streamTable%s as %s_st; inner = %s_st; c = table(1:0, `sym`c, [SYMBOL, DOUBLE]); "
           "c2 = table(1:0, `sym`c, [SYMBOL, DOUBLE]); seen = table%s; "
           "subscribeTable('', `%s_st, `sub, 0, seen, true); "
           "r = createReactiveStateEngine('%s_r', <cumsum(v)>, d, c, `sym); "
           "r2 = createReactiveStateEngine('%s_r2', <cumsum(v)>, d, c2, `sym); "
           "b = createStreamBroadcastEngine('%s_b', d, [inner, r]); 0"
           % (TICKS, TICKS, name, name, TICKS, name, name, name, name))
    s.exec("e = %s; 0" % MAKERS[kind].format(name=name, outs="b, r2", routes=route(kind, ["b", "r2"])[1:-1]))
    try:
        s.exec("e.append!(%s)" % BATCHES[0])
        s.exec("reorderColumns!(c2, `c`sym)")
        with pytest.raises(RuntimeError, match=REFUSED):
            s.exec("e.append!(%s)" % BATCHES[1])
        time.sleep(0.2)
        at_refusal = [s.exec("size(%s)" % t) for t in ("inner", "c", "seen", "c2")]
        s.exec("reorderColumns!(c2, `sym`c); e.append!(%s)" % BATCHES[1])
        for _ in range(500):
            if s.exec("size(seen)") >= 6:
                break
            time.sleep(0.01)
        time.sleep(0.05)
        sums = [1.0, 2.0, 4.0, 6.0, 9.0, 6.0]
        assert (at_refusal, s.exec("exec c from c").to_list(), s.exec("exec c from c2").to_list(),
                s.exec("exec sym from seen").to_list()) == ([3, 3, 3, 3], sums, sums, ["a", "b", "a", "b", "a", "c"])
    finally:
        s.exec("unsubscribeTable('', `%s_st, `sub); undef(`%s_st, SHARED); 0" % (name, name))
        for n in (name, name + "_b", name + "_r", name + "_r2"):
            s.exec("dropStreamEngine('%s'); 0" % n)


def test_a_handler_that_raises_takes_the_batch_back_from_tables_and_engines():
    # Function handlers are called once every table and engine has the batch (the handler sees them), and one
    # that raises puts the batch back from all of them.
    s = m.Session()
    s.exec("d = table%s; o = table%s; c = table(1:0, `sym`c, [SYMBOL, DOUBLE]); heard = table(1:0, `o`c, [INT, INT]); "
           "r = createReactiveStateEngine('handled_r', <cumsum(v)>, d, c, `sym); "
           "def h(rows) { heard.tableInsert(size(o), size(c)); if (max(rows.v) > 5.0) { x = cumsum(`too_big) } }; "
           "e = streamFilter('handled', d, [dict(`condition`handler, [<gt(v, 0.0)>, h]), "
           "dict(`condition`handler, [<gt(v, 0.0)>, o]), dict(`condition`handler, [<gt(v, 0.0)>, r])]); 0"
           % (TICKS, TICKS))
    try:
        s.exec("e.append!(%s)" % BATCHES[0])
        with pytest.raises(RuntimeError, match="cumsum: The argument must be a vector"):
            s.exec("e.append!(%s)" % BATCHES[1])
        at_refusal = [s.exec("size(o)"), s.exec("size(c)")]
        s.exec("e.append!(%s)" % BATCHES[0].replace("1.0, 2.0, 3.0", "0.5, 0.5, 0.5"))
        assert (at_refusal, s.exec("exec c from c").to_list(), s.exec("select * from heard").to_pandas().values.tolist()) == (
            [3, 3], [1.0, 2.0, 4.0, 4.5, 2.5, 5.0], [[3, 3], [6, 6], [6, 6]])
    finally:
        s.exec("dropStreamEngine('handled'); dropStreamEngine('handled_r'); 0")


def test_routers_reaching_the_same_engines_in_other_orders_never_wait_on_each_other():
    # Two broadcasts over the same two engines, in opposite orders, fed from two threads at once: every batch
    # reaches both engines once, and neither thread waits for ever on the other.
    s = m.Session()
    s.exec("d = table%s; c1 = table(1:0, `sym`c, [SYMBOL, DOUBLE]); c2 = table(1:0, `sym`c, [SYMBOL, DOUBLE]); "
           "r1 = createReactiveStateEngine('cross_r1', <cumsum(v)>, d, c1, `sym); "
           "r2 = createReactiveStateEngine('cross_r2', <cumsum(v)>, d, c2, `sym); "
           "createStreamBroadcastEngine('cross_b1', d, [r1, r2]); createStreamBroadcastEngine('cross_b2', d, [r2, r1]); 0"
           % TICKS)
    batches, errors = 400, []

    def feed(engine):
        try:
            t = m.Session()
            t.exec("e = getStreamEngine('%s'); 0" % engine)
            for i in range(batches):
                t.exec("e.append!(table([now()] as t, symbol(['k%d']) as sym, [1.0] as v))" % (i % 7))
        except Exception as e:  # pragma: no cover - reported below
            errors.append(repr(e))

    threads = [threading.Thread(target=feed, args=(b,), daemon=True) for b in ("cross_b1", "cross_b2")]
    try:
        for th in threads:
            th.start()
        for th in threads:
            th.join(120)
        alive = [th.is_alive() for th in threads]
        assert (alive, errors, s.exec("size(c1)"), s.exec("size(c2)"),
                s.exec("select last(c) as c from c1 group by sym").to_pandas().c.sum()) \
            == ([False, False], [], 2 * batches, 2 * batches, 2.0 * batches)
    finally:
        if not any(th.is_alive() for th in threads):
            for n in ("cross_b1", "cross_b2", "cross_r1", "cross_r2"):
                s.exec("dropStreamEngine('%s'); 0" % n)


def test_a_handler_feeding_an_engine_its_batch_holds_is_refused_and_changes_nothing():
    # The engine's state waits on the batch the handler belongs to: building on it would leave nothing to put back.
    s = m.Session()
    s.exec("d = table%s; c = table(1:0, `sym`c, [SYMBOL, DOUBLE]); "
           "r = createReactiveStateEngine('feedback_r', <cumsum(v)>, d, c, `sym); "
           "def h(rows) { r.append!(rows) }; "
           "e = streamFilter('feedback', d, [dict(`condition`handler, [<gt(v, 0.0)>, r]), "
           "dict(`condition`handler, [<gt(v, 2.0)>, h])]); 0" % TICKS)
    try:
        s.exec("e.append!(%s)" % BATCHES[0].replace("3.0]", "0.5]"))
        with pytest.raises(RuntimeError, match="can't take rows from a handler of a batch it is taking"):
            s.exec("e.append!(%s)" % BATCHES[1])
        assert s.exec("exec c from c").to_list() == [1.0, 2.0, 1.5]
    finally:
        s.exec("dropStreamEngine('feedback'); dropStreamEngine('feedback_r'); 0")


KEYED = {
    "keyed": ("keyedStreamTable(`sym, 1:0, `t`sym`v, [TIMESTAMP, SYMBOL, DOUBLE])", ["a", "b", "c"]),
    "latest keyed": ("latestKeyedStreamTable(`sym, `t, 1:0, `t`sym`v, [TIMESTAMP, SYMBOL, DOUBLE])",
                     ["a", "b", "a", "b", "a", "c"]),
}


@pytest.mark.parametrize("keyed", sorted(KEYED))
@pytest.mark.parametrize("kind", sorted(MAKERS))
def test_keyed_stream_outputs_keep_no_key_of_a_refused_batch(kind, keyed):
    # A keyed stream table beside an engine whose output refuses: the table keeps neither the rows nor the keys of
    # the batch, so the retry's rows are taken (a key left behind would drop them as repeats).
    s = m.Session()
    name = "keyed_%s_%s" % (kind, keyed.replace(" ", ""))
    maker, expected = KEYED[keyed]
    s.exec("d = table%s; k = %s; c = table(1:0, `sym`c, [SYMBOL, DOUBLE]); "
           "r = createReactiveStateEngine('%s_r', <cumsum(v)>, d, c, `sym); 0" % (TICKS, maker, name))
    s.exec("e = %s; 0" % MAKERS[kind].format(name=name, outs="k, r", routes=route(kind, ["k", "r"])[1:-1]))
    try:
        s.exec("e.append!(%s)" % BATCHES[0])
        s.exec("reorderColumns!(c, `c`sym)")
        with pytest.raises(RuntimeError, match=REFUSED):
            s.exec("e.append!(%s)" % BATCHES[1])
        at_refusal = [s.exec("size(k)"), s.exec("size(c)")]
        s.exec("reorderColumns!(c, `sym`c); e.append!(%s)" % BATCHES[1])
        kept_before = len(expected) - (1 if keyed == "keyed" else 3)
        assert (at_refusal, s.exec("exec sym from k").to_list(), s.exec("exec c from c").to_list()) == (
            [kept_before, 3], expected, [1.0, 2.0, 4.0, 6.0, 9.0, 6.0])
    finally:
        s.exec("dropStreamEngine('%s'); dropStreamEngine('%s_r'); 0" % (name, name))


def test_a_refusal_after_an_output_that_cant_take_the_batch_back_says_where_it_stays():
    # A keyed table keeps what it took; it takes a batch after every output that can give it back, and a refusal
    # after it says the batch stays there. The plain table gives its rows back.
    s = m.Session()
    s.exec("d = table%s; o = table%s; kt = keyedTable(`sym, 1:0, `t`sym`v, [TIMESTAMP, SYMBOL, DOUBLE]); "
           "def h(rows) { if (max(rows.v) > 5.0) { x = cumsum(`too_big) } }; "
           "e = streamFilter('stays', d, [dict(`condition`handler, [<gt(v, 0.0)>, h]), "
           "dict(`condition`handler, [<gt(v, 0.0)>, kt]), dict(`condition`handler, [<gt(v, 0.0)>, o])]); 0"
           % (TICKS, TICKS))
    try:
        s.exec("e.append!(%s)" % BATCHES[0])
        with pytest.raises(RuntimeError) as refusal:
            s.exec("e.append!(%s)" % BATCHES[1])
        said = str(refusal.value)
        assert (said.startswith("cumsum: The argument must be a vector. The batch stays in "),
                said.endswith(", which can't take it back."),
                s.exec("size(o)"), s.exec("size(kt)")) == (True, True, 3, 3)
    finally:
        s.exec("dropStreamEngine('stays'); 0")
