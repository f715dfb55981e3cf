"""Reactive state engine: a key's value comes from its own rows whatever the batches.

Every metric the engine takes is fed all at once, in random batches and a row at a time, with keys
interleaved, nulls and awkward magnitudes, and held to `select ... context by sym` over the same rows;
what it cannot stream so is refused when the engine is made."""
import itertools
import re

import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m
from stream_engine_helpers import ctx, dropped  # noqa: F401 (fixtures)

LAYOUT = {"sym": "SYMBOL", "id": "LONG", "time": "TIMESTAMP", "price": "DOUBLE", "vol": "DOUBLE", "qty": "INT"}
_names = (f"se_hist_{i}" for i in itertools.count())


def frame(n=240, seed=5):
    """Keys interleaved at random, nulls in the prices, prices near 1e9 for one key and near 1e-3 for another."""
    rng = np.random.default_rng(seed)
    sym = rng.choice(["A", "B", "C", "D"], n)
    scale = np.select([sym == "A", sym == "B"], [1e9, 1e-3], 100.0)
    price = scale + rng.standard_normal(n) * np.where(sym == "A", 1.0, scale / 10)
    price[rng.integers(0, n, n // 9)] = np.nan
    vol = rng.standard_normal(n) * 50 + 200
    vol[rng.integers(0, n, n // 13)] = np.nan
    time = pd.Timestamp("2024-01-02 09:30") + pd.to_timedelta(np.cumsum(rng.integers(0, 3, n)), unit="ms")
    return pd.DataFrame({"sym": sym, "id": np.arange(n, dtype=np.int64), "time": time.astype("datetime64[ms]"),
                         "price": price, "vol": vol, "qty": rng.integers(1, 100, n).astype(np.int32)})


def batchings(n, seed=9):
    rng = np.random.default_rng(seed)
    sizes, left = [], n
    while left:
        sizes.append(min(left, int(rng.integers(1, 18))))
        left -= sizes[-1]
    return {"at once": [n], "random batches": sizes, "a row at a time": [1] * n}


PLAIN = {"BOOL", "CHAR", "SHORT", "INT", "LONG", "FLOAT", "DOUBLE", "DATE", "MONTH", "TIME", "MINUTE", "SECOND",
         "DATETIME", "TIMESTAMP", "NANOTIME", "NANOTIMESTAMP", "SYMBOL", "STRING"}


def oracle(session, data, metric):
    """The metric over each key's rows, in input order, and its column type."""
    session.exec(f"r = select id, {metric} as c0 from t context by sym", {"t": data})
    kind = str(session.exec("exec typeString from schema(r).colDefs where name == `c0")[0])
    if kind not in PLAIN:
        return None, kind
    got = session.exec("select * from r order by id").to_pandas()
    return got["c0"], kind


def run(session, ctx, dropped, data, metric, kind, sizes, seen=None):
    """The metric's rows with the data fed in batches of `sizes`; seen(engine, rows fed) after each."""
    name = next(_names)
    dropped.append(name)
    names = "`" + "`".join(LAYOUT)
    session.exec(f"inp = table(1:0, {names}, [{', '.join(LAYOUT.values())}])")
    inp = session.exec("inp")
    out = session.exec(f"table(1:0, `sym`m0, [\"SYMBOL\", \"{kind}\"])")
    engine = m._create_engine(m.EngineType.ReactiveStateEngine, name, [ctx.parse(metric)], inp, out, "sym")
    start = 0
    for size in sizes:
        m._tableInsert(engine, m.Table.from_pandas(data.iloc[start:start + size].reset_index(drop=True), types=LAYOUT))
        start += size
        if seen:
            seen(engine, start)
    return out.to_pandas()["m0"]


def same(got, want, rtol=1e-9, atol=1e-12):
    """The same values and nulls; floats within rtol (or atol)."""
    if len(got) != len(want):
        return False
    numeric = pd.api.types.is_numeric_dtype
    if not (numeric(got.dtype) and numeric(want.dtype)):
        def plain(v):
            return [None if pd.isna(x) else x for x in v]
        return plain(got) == plain(want)
    a, b = got.to_numpy(dtype=float, na_value=np.nan), want.to_numpy(dtype=float, na_value=np.nan)
    if not np.array_equal(np.isnan(a), np.isnan(b)):
        return False
    ok = ~np.isnan(a)
    return bool(np.allclose(a[ok], b[ok], rtol=rtol, atol=atol))


# Every function of a key's earlier rows, with arguments that make it read several rows.
HISTORY = [
    "moving(sum, price, 2)", "moving(avg, vol, 3, 1)", "ma(price, 4, 0)", "ma(vol, 3, 2)", "ma(vol, 3, 3)",
    "trueRange(price + 1, price - 1, price)", "msumTopN(price, qty, 4, 2)", "mavgTopN(price, qty, 4, 2, false)",
    "mstdTopN(vol, qty, 5, 3)", "mstdpTopN(vol, qty, 5, 3)", "mvarTopN(vol, qty, 5, 3)", "mvarpTopN(vol, qty, 5, 3)",
    "mcorrTopN(price, vol, qty, 5, 3)", "mcovarTopN(price, vol, qty, 5, 3)", "mbetaTopN(price, vol, qty, 5, 3)",
    "mwsumTopN(price, vol, qty, 5, 3)", "mpercentileTopN(vol, qty, 50, 5, 3)",
    "tmoving(sum, time, price, 5)", "tmoving(max, time, vol, 4)", "tmrank(time, price, true, 5)",
    "tmrank(time, vol, false, 6, true)", "tmTopRange(time, price, 6)", "tmLowRange(time, vol, 6)",
    "tmsum(time, price, 5)", "tmavg(time, vol, 5)", "tmpercentile(time, vol, 50, 6)", "tmcorr(time, price, vol, 6)",
    "tmwavg(time, price, vol, 6)", "tmfirst(time, price, 4)", "tmlast(time, price, 4)", "tmove(time, price, 3)",
    "mavg(price, 3)", "msum(qty, 4)", "mvar(price, 4)", "mstd(vol, 3)", "mcount(price, 3)", "mfirst(vol, 3)",
    "mlast(vol, 3)", "mmax(price, 3)", "mmin(qty, 3)", "msum2(vol, 3)", "mprod(vol / 200, 3)", "mskew(vol, 5)",
    "mkurtosis(vol, 5)", "mmed(price, 4)", "mpercentile(vol, 25, 4)", "mwsum(price, vol, 3)", "mcorr(price, vol, 5)",
    "mrank(price, true, 4)", "mimax(vol, 4)", "mmad(vol, 4)", "mTopRange(price, 5)", "mmaxPositiveStreak(vol - 200, 4)",
    "cumsum(qty)", "cumavg(price)", "cumvar(price)", "cummax(vol)", "cumsum2(vol)", "cumwavg(price, vol)",
    "cumcorr(price, vol)", "cumnunique(qty % 7)", "cummed(vol)", "cumrank(price)", "cumPositiveStreak(vol - 200)",
    "cumlastNot(price)", "ema(price, 3)", "ewmMean(vol, 2)", "sma(price, 3)", "wma(vol, 3)", "dema(vol, 3)",
    "tema(vol, 3)", "trima(vol, 4)", "wilder(vol, 3)", "kama(vol, 4)", "t3(vol, 3)", "gema(vol, 3, 0.4)",
    "prev(price)", "move(vol, 2)", "deltas(price)", "ratios(vol)", "percentChange(vol, 2)", "ffill(price)",
    "topRange(vol)", "sumbars(qty, 150)", "valueChanged(qty % 3)", "segment(qty % 3)", "rowNo(price)",
    "prevState(qty % 3)", "volumeBar(qty, 300)", "eachPre(sub, price)", "eachPre(add, vol, 1.5)",
    # recursive over the results before the row
    "iterate(0, [0.5, 0.2], vol)", "iterate([1.0, 2.0], [0.5, 0.2], price)", "accumulate(add, vol)",
    "accumulate(max, price)", "accumulate(add, qty, 0)", "stateIterate(vol, price, 3, avg, [0.5, 0.5])",
    "conditionalIterate(price > 100, price, last)", "genericStateIterate(vol, 1.0, 0, add)",
    "genericStateIterate(vol, price, 2, wavg)", "genericTStateIterate(time, vol, price, 5, wavg)", "talibNull(price)",
    # composed: history of history, element-wise over history
    "moving(sum, price, 2) - mavg(price, 3)", "trueRange(price + 1, price - 1, mavg(price, 2))",
    "iif(isNull(tmoving(sum, time, price, 5)), 0.0, 1.0)",
]


@pytest.fixture(scope="module")
def session(ctx):
    return m.Session()


@pytest.mark.parametrize("metric", HISTORY)
def test_functions_of_earlier_rows_read_the_keys_own_rows_however_batched(session, ctx, dropped, metric):
    data = frame()
    want, kind = oracle(session, data, metric)
    for way, sizes in batchings(len(data)).items():
        got = run(session, ctx, dropped, data, metric, kind, sizes)
        assert same(got, want), f"{metric} fed {way}: {got.tolist()[:12]} != {want.tolist()[:12]}"


# Element-wise functions whose other arguments are constants: bins, coefficients, sessions, a dictionary.
ELEMENT_WISE = [
    "hashBucket(price, 4)", "hashBucket(string(qty), 5)", "crc32(makeSortedKey(qty, price))", "deepCopy(price)",
    "repeat(string(qty), 2)", 'jsonExtract("{\\"a\\":" + string(price) + "}", "$.a", "DOUBLE")',
    "double(decimalMultiply(decimal64(price, 3), decimal64(vol, 2), 4))", "dailyAlignedBar(time, 09:30:00.000, 5)",
    "dailyAlignedBar(time, [09:30:00.000, 13:00:00.000], 7)", "poly1d([1.0, 2.0], price)",
    "polynomial(vol, [1.0, 2.0, 0.5])", "polyPredict([1.0, 2.0], vol)", "derivative(sin, vol / 100)",
    "derivative(exp, vol / 100, 2)", "each(abs, price)", "each(add, price, vol)", "each(mul, qty, 2)",
    "conditionalFilter(qty, qty % 3, dict([0, 1], [3, 4]))", "digitize(qty, [10, 50, 90])",
    "byRow(sum, fixedLengthArrayVector(price, vol))", "byRow(max, fixedLengthArrayVector(vol, price))",
    # called as methods of the values looked up or of the constant looked in
    "qty.digitize([10, 50, 90])", "[1.0, 2.0].poly1d(price)", "[10, 20, 30].find(qty)", "qty.in([1, 2, 3])",
]


@pytest.mark.parametrize("metric", ELEMENT_WISE)
def test_element_wise_functions_read_the_row_alone_however_batched(session, ctx, dropped, metric):
    data = frame()
    want, kind = oracle(session, data, metric)
    assert want is not None, kind
    for way, sizes in batchings(len(data)).items():
        got = run(session, ctx, dropped, data, metric, kind, sizes)
        assert same(got, want), f"{metric} fed {way}: {got.tolist()[:12]} != {want.tolist()[:12]}"


def test_the_rows_of_the_issue_key_by_key():
    """A 1, B 100, A 2, B 200, A 3, B 300: moving(sum, price, 2) gives A null 3 5 and B null 300 500."""
    s = m.Session()
    data = pd.DataFrame({"sym": list("ABABAB"), "price": [1.0, 100, 2, 200, 3, 300]})
    want = [np.nan, np.nan, 3.0, 300.0, 5.0, 500.0]
    c = m.MetaCodeContextImpl.create()
    for sizes in ([6], [1] * 6, [2, 3, 1]):
        name = next(_names)
        inp = s.exec("table(1:0, `sym`price, [SYMBOL, DOUBLE])")
        out = s.exec("table(1:0, `sym`m0, [SYMBOL, DOUBLE])")
        engine = m._create_engine(m.EngineType.ReactiveStateEngine, name, [c.parse("moving(sum, price, 2)")], inp,
                                  out, "sym")
        try:
            start = 0
            for size in sizes:
                m._tableInsert(engine, data.iloc[start:start + size].reset_index(drop=True))
                start += size
            np.testing.assert_array_equal(out.to_pandas()["m0"].to_numpy(), want)
        finally:
            s.exec(f"dropStreamEngine('{name}')")


@pytest.mark.parametrize("metric", ["moving(sum, price, 2)", "msumTopN(price, qty, 4, 2)", "eachPre(sub, price)",
                                    "trueRange(price + 1, price - 1, price)", "tmoving(sum, time, price, 5)",
                                    "tmrank(time, price, true, 5)", "tmpercentile(time, vol, 50, 6)"])
def test_windowed_history_keeps_the_window_not_the_keys_rows(session, ctx, dropped, metric):
    """Fed a row at a time, a key's kept rows stay within its window: the state at the end is no larger than
    twice that after a quarter of the rows (all of a key's rows would be four times)."""
    data = frame(1200, seed=3)
    used = {}

    def seen(engine, rows):
        if rows in (300, 1200):
            used[rows] = engine.stat["memory_used"]

    want, kind = oracle(session, data, metric)
    got = run(session, ctx, dropped, data, metric, kind, [1] * len(data), seen)
    assert same(got, want)
    assert used[1200] <= 2 * used[300]


# What a required parameter of a built-in's signature is given in the sweep below.
ARGS = {"X": "price", "Y": "vol", "S": "qty", "T": "time", "window": "3", "top": "2", "ascending": "true",
        "percent": "50", "func": "sum", "steps": "2", "alpha": "0.5", "high": "price + 1", "low": "price - 1",
        "close": "price", "maType": "0", "interval": "300", "X1": "price", "X2": "vol", "Z": "qty", "obj": "price",
        "mean": "2", "stdev": "3", "scale": "3", "shape": "2", "p": "0.3", "beta": "2", "df": "4", "trials": "10",
        "numeratorDF": "3", "denominatorDF": "5", "lower": "0", "upper": "1000", "num": "10", "exponent": "1.5",
        "cond": "price > 100", "trueResult": "price", "falseResult": "vol", "oldValue": "1", "newValue": "2",
        "bits": "1", "index": "1", "real": "price", "imag": "vol", "str": "string(qty)", "pattern": '"1"',
        "suffix": '"1"', "prefix": '"1"', "substring": '"1"', "replacement": '"x"', "length": "3", "start": "1",
        "range": "0:1000", "dataRange": "0:1000", "bucketNum": "5", "bins": "[0, 50, 100, 150]", "type": "INT",
        "rowIndex": "qty % 3", "duration": "1", "unit": '"d"', "date": "date(time)", "time": "second(time)",
        "buckets": "4", "coeffs": "[1.0, 2.0]", "coefficients": "[1.0, 2.0]", "init": "0", "input": "vol"}


def sweep_calls():
    """A call of every built-in whose required parameters all have an argument above (none that changes its
    arguments or the system)."""
    s = m.Session()
    defs = s.exec("select name, syntax from defs() where userDefined == false").to_pandas()
    calls = []
    for name, syntax in zip(defs["name"], defs["syntax"]):
        if "!" in name or "::" in name or not re.fullmatch(r"[A-Za-z]\w*", name):
            continue
        params = re.fullmatch(re.escape(name) + r"\((.*)\)", syntax)
        if not params:
            continue
        required = [p.strip() for p in params.group(1).split(",")
                    if p.strip() and not p.strip().startswith("[") and p.strip() != "..."]
        if not required or any(p not in ARGS for p in required):
            continue
        calls.append(f"{name}({', '.join(ARGS[p] for p in required)})")
    return calls


def test_every_built_in_the_engine_takes_reads_the_keys_own_rows(session, ctx, dropped):
    """Each built-in called on the columns: made into a metric it is refused, or fed all at once and in
    random batches it gives what `context by` gives. The functions of earlier rows are among those taken."""
    data = frame(120, seed=2)
    taken, wrong = set(), []
    for metric in sweep_calls():
        try:
            want, kind = oracle(session, data, metric)
        except RuntimeError:
            continue   # no answer over a key's rows to hold it to
        if want is None:
            continue
        try:
            got = {way: run(session, ctx, dropped, data, metric, kind, sizes)
                   for way, sizes in list(batchings(len(data)).items())[:2]}
        except RuntimeError as e:
            if "Unsupported metric for the reactive state engine" in str(e):
                continue
            raise
        taken.add(metric.split("(")[0])
        # higher moments of a few rows (skew near 0, kurtosis near 1) differ in their last digits with where the
        # sums began
        wrong += [f"{metric} fed {way}" for way, g in got.items() if not same(g, want, rtol=1e-6, atol=1e-8)]
    assert wrong == []
    assert {"moving", "ma", "msumTopN", "mavgTopN", "tmoving", "tmrank", "tmTopRange", "trueRange", "msum",
            "cumsum", "ema", "abs", "sqrt", "hashBucket", "deepCopy", "derivative", "poly1d", "polynomial",
            "polyPredict", "iterate"} <= taken


@pytest.mark.parametrize("metric", [
    # not known to read one row or earlier rows only
    "movingTopNIndex(price, 3, 2)", "movingWindowIndex(price, 3)", "rolling(sum, price, 3)",
    "window(sum, price, -1:1)", "denseRank(price)", "eachPost(sub, price)", "sessionWindow(time, 5)",
    "rand(price, 3)", "shuffle(price) + 1", "mslr(price, vol, 3)",
    # history functions called other than by name
    "msum{, 3}(price)", "price.msum(3)", "price.cumsum()", "(x -> x)(price)",
    # a whole-series function over a history function
    "zscore(msum(price, 3))", "sort(cumsum(qty))",
    # a whole other vector per row, rows dropped or added, the whole vector described
    "eachLeft(add, price, vol)", "eachRight(add, price, vol)", "cross(add, price, vol)", "join(price, vol)",
    "dropna(price)", "type(price)", "toJson(price)", "eqObj(price, vol)", "subarray(price, 0:2)",
    "reduce(add, vol)",
    # buckets from the earliest day of the rows given; codes in the order the symbols came
    "transFreq(time, 25200000)", "symbolCode(sym)",
    # a column as the bins, the coefficients or the sessions
    "digitize(qty, price)", "poly1d(price, vol)", "polyPredict(price, vol)", "polynomial(vol, price)",
    "dailyAlignedBar(time, time, 5)", "qty.digitize(price)", "price.find(qty)", "price.binsrch(qty)", "qty.in(price)",
    "price.poly1d(vol)",
    # a column as a recursion's start, coefficients or session ends
    "accumulate(add, qty, price)", "iterate(0, price, vol)", "iterate(price, [0.5], vol)",
    "stateIterate(vol, price, 3, avg, price)", "dailyAlignedBar(time, 09:30:00.000, 5, time)",
])
def test_metrics_that_would_read_other_keys_rows_are_refused(ctx, dropped, metric):
    s = m.Session()
    name = next(_names)
    dropped.append(name)
    names = "`" + "`".join(LAYOUT)
    inp = s.exec(f"table(1:0, {names}, [{', '.join(LAYOUT.values())}])")
    out = s.exec("table(1:0, `sym`m0, [SYMBOL, DOUBLE])")
    with pytest.raises(RuntimeError, match="Unsupported metric for the reactive state engine: "):
        m._create_engine(m.EngineType.ReactiveStateEngine, name, [ctx.parse(metric)], inp, out, "sym")


def test_element_wise_methods_and_one_vector_concat(session, ctx, dropped):
    """A method call of an element-wise function stays a metric; concat of one column (the whole batch's
    text) is refused instead of giving every row the batch's text."""
    data = frame(40)
    got = run(session, ctx, dropped, data, "price.abs()", "DOUBLE", [7] * 5 + [5])
    np.testing.assert_array_equal(got.to_numpy(), data["price"].abs().to_numpy())
    with pytest.raises(RuntimeError, match="Unsupported metric for the reactive state engine: "):
        run(session, ctx, dropped, data, "concat(string(qty))", "STRING", [len(data)])
