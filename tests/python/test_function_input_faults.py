"""Script functions given awkward input: they answer or refuse, never crash or read freed memory.

Cases that used to crash the process run in a child process."""
import os
import re
import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pytest

import _ziraduzuz as m


@pytest.fixture(scope="module")
def s():
    m.pn_init([])
    return m.Session()


def run_child(code, timeout=120, preexec_fn=None):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=dict(os.environ),
                          capture_output=True, text=True, timeout=timeout, preexec_fn=preexec_fn)


# Each script runs in its own child; the child prints "ok <value>" or "err <class>: <text>".
CHILD = """
import sys
import _ziraduzuz as m
m.pn_init([])
s = m.Session()
try:
    v = s.exec(sys.argv[1])
    print("ok", repr(v.to_list() if hasattr(v, "to_list") else v.to_python()))
except (RuntimeError, m.Error) as e:
    print("err", type(e).__name__ + ":", e)
"""


def outcome(script, **kw):
    r = subprocess.run([sys.executable, "-c", CHILD, script], env=dict(os.environ), capture_output=True, text=True,
                       timeout=120, **kw)
    assert r.returncode == 0, (script, r.returncode, r.stderr[-2000:])
    return r.stdout.strip()


ROW_FUNCTIONS = [
    ("rowSum", lambda a: np.nansum(a, axis=1)),
    ("rowAvg", lambda a: np.nanmean(a, axis=1)),
    ("rowMax", lambda a: np.nanmax(a, axis=1)),
    ("rowMin", lambda a: np.nanmin(a, axis=1)),
    ("rowStdp", lambda a: np.nanstd(a, axis=1)),
    ("rowVar", lambda a: np.nanvar(a, axis=1, ddof=1)),
    ("rowProd", lambda a: np.nanprod(a, axis=1)),
]


@pytest.mark.parametrize("name,oracle", ROW_FUNCTIONS)
def test_row_functions_over_double_matrices_read_their_columns(s, name, oracle):
    assert s.exec("rowSum(matrix([1.0, 2.0], [3.0, 4.0]))").to_list() == [4.0, 6.0]
    rng = np.random.default_rng(7)
    cols = rng.normal(scale=1e6, size=(4, 50))
    cols[rng.random(cols.shape) < 0.1] = np.nan
    cols[:, 3] = np.nan  # a row with nothing present
    got = s.exec(f"{name}(matrix(c0, c1, c2, c3))",
                 vars={f"c{i}": cols[i] for i in range(4)}).to_numpy()
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore", RuntimeWarning)
        want = oracle(cols.T)
    want[np.isnan(cols).all(axis=0)] = np.nan
    np.testing.assert_allclose(np.asarray(got, dtype=float), want, rtol=1e-9, equal_nan=True)


@pytest.mark.parametrize("script,expected", [
    ("find(array(ANY, 0), [\"a\", \"\", \"ccc\"])", "ok [-1, -1, -1]"),
    ("find(arrayVector(1 2, 1 2), 1 2 3 4 5 6 7 8)", "err"),
    ("find(1 2 3, 3 1 9)", "ok [2, 0, -1]"),
])
def test_find_stays_inside_its_values(script, expected):
    out = outcome(script)
    assert out.startswith(expected), out
    if expected == "ok [2, 0, -1]":
        return
    if expected == "err":
        assert "find" in out


LONGEST = "2147483647"


@pytest.mark.parametrize("script,function", [
    ("rand(1.0, 2147483648)", "rand"),
    ("rand(10, 4294967297)", "rand"),
    ("rand(1.0, 4294967297)", "rand"),
    ("randNormal(0.0, 1.0, 2147483648)", "randNormal"),
    ("randPoisson(1.0, 9223372036854775807)", "randPoisson"),
    ("size(seq(1, 4294967297))", "seq"),
    ("seq(-9223372036854775807, 9223372036854775807)", "seq"),
    ("array(INT, 4294967297)", "array"),
    ("array(INT, 0, 4294967297)", "array"),
    ("take(1, 4294967298)", "take"),
    ("take(1 2 3, -9223372036854775807)", "take"),
    ("til(4294967296)", "til"),
])
def test_counts_beyond_the_longest_vector_are_refused_by_name(script, function):
    out = outcome(script)
    assert out.startswith("err"), out
    assert function in out and LONGEST in out, out


@pytest.mark.parametrize("script", ["take(1 2 3, 00i)", "take(`a`b, 00b)", "take(1, 00l)", "rand(1.0, 00l)",
                                    "array(INT, 00i)"])
def test_null_counts_are_refused(script):
    out = outcome(script)
    assert out.startswith("err") and "must not be null" in out, out
    assert "max_size" not in out


def test_a_draw_that_cannot_be_allocated_is_out_of_memory():
    import resource

    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))

    for script in ["rand(1.0, 1000000000)", "randNormal(0.0, 1.0, 1000000000)", "rand(10, 1000000000)",
                   "take(1.5, 1000000000)"]:
        out = outcome(script, preexec_fn=limit)
        assert out.startswith("err") and "Out of memory" in out, (script, out)


@pytest.mark.parametrize("script,expected", [
    ("seq(2147483646, 2147483648)", [2147483646, 2147483647, 2147483648]),
    ("seq(-3, -1)", [-3, -2, -1]),
    ("take(1 2 3, -4)", [3, 1, 2, 3]),
    ("size(array(INT, 5, -1))", 5),
])
def test_counts_in_range_keep_working(s, script, expected):
    got = s.exec(script)
    assert (got.to_list() if hasattr(got, "to_list") else got.to_python()) == expected


@pytest.mark.parametrize("script", ["wsum(array(INT, 0), 1)", "wavg(array(INT, 0), 1)", "wsum(1, array(INT, 0))",
                                    "wavg(array(DOUBLE, 0), array(DOUBLE, 0))"])
def test_weighted_sums_of_nothing_are_null(script):
    assert outcome(script) == "ok None"


@pytest.mark.parametrize("script,expected", [
    ("lastNot(matrix(1 2 3, 4 5 6), 9)", "ok [3, 6]"),
    ("lastNot(matrix(1 2 3, 4 5 6), 6)", "ok [3, 5]"),
    ("firstNot(matrix(1 2 3, 4 5 6), 1)", "ok [2, 4]"),
    ("lastNot(matrix(1 2 NULL, 4 5 6))", "ok [2, 6]"),
])
def test_last_and_first_not_of_a_matrix_answer_per_column(script, expected):
    assert outcome(script) == expected


def test_appending_to_a_pair_is_refused(s):
    with pytest.raises(RuntimeError, match="Cannot append to a pair"):
        s.exec("p = 1:2; append!(p, 3)")
    assert s.exec("size(p)").to_python() == 2
    with pytest.raises(RuntimeError, match="Cannot append to a pair"):
        s.exec("p = 1:2; push!(p, 3)")


@pytest.mark.parametrize("script", [
    "string(timestamp(-9223372036854775807))",
    "string(timestamp(9223372036854775807))",
    "string(nanotimestamp(-9223372036854775807))",
    "string(nanotimestamp(9223372036854775807))",
    "string(datetime(-2147483647))",
    "string(date(-2147483647))",
    "string(date(2147483647))",
    "string(month(-2147483647))",
    "string(datehour(-2147483647))",
    "string(second(-2147483647))",
    "string(time(-2147483647))",
    "string(nanotime(-9223372036854775807))",
])
def test_extreme_temporal_values_print(script):
    out = outcome(script)
    assert out.startswith(("ok '", "err")), out


# A matrix's get(i) is its column i: these read element i by its flat position.
@pytest.mark.parametrize("script,expected", [
    ("datetime(matrix([2024.01.01T00:00:00.000, 2040.06.01T12:00:00.000]))",
     "err RuntimeError: TIMESTAMP 2040.06.01T12:00:00.000 cannot be converted because it exceeds the range of DATETIME."),
    ("datetime(matrix([2040.06.01T12:00:00.000, 2024.01.01T00:00:00.000]))",
     "err RuntimeError: TIMESTAMP 2040.06.01T12:00:00.000 cannot be converted because it exceeds the range of DATETIME."),
    ("cast(matrix([2024.01.01T00:00:00.000, 2024.01.02T00:00:00.000], [2024.01.02T00:00:00.000, 2040.06.01T12:00:00.000]),"
     " DATETIME)",
     "err RuntimeError: TIMESTAMP 2040.06.01T12:00:00.000 cannot be converted because it exceeds the range of DATETIME."),
    ("datetime(indexedSeries(2024.01.01 2024.01.02, [2024.01.01T00:00:00.000, 2040.06.01T12:00:00.000]))",
     "err RuntimeError: TIMESTAMP 2040.06.01T12:00:00.000 cannot be converted because it exceeds the range of DATETIME."),
    ("string(sqlColAlias(sqlCol(`a`b), matrix(1 2))[1])", "ok '< b as 2 >'"),
    ("binsrch(1 3 5, matrix(1 2 3, 4 5 6))", "ok [0, -1, 1, -1, 2, -1]"),
    ("binsrch([\"a\", \"\", \"c\"], matrix(1 2 3, 4 5 6))", "ok [-1, -1, -1, -1, -1, -1]"),
    ("toStdJson(matrix([2020.01.01, 2020.01.02], [2021.01.01, 2021.01.02]))",
     "ok '[[\"2020.01.01\",\"2021.01.01\"],[\"2020.01.02\",\"2021.01.02\"]]'"),
    ("coalesce(matrix([1, NULL], [NULL, 4]), 0)", "ok [[1, 0], [0, 4]]"),
])
def test_matrix_elements_are_read_by_position(script, expected):
    assert outcome(script) == expected


# A pair, matrix or indexed series has its own length: never the other argument's.
@pytest.mark.parametrize("script,expected", [
    ("eqPercent(1:3, 1 2 3)", "eqPercent: X and Y must have the same length"),
    ("eqPercent(indexedSeries(array(DATE, 0), array(DOUBLE, 0)), 1 2 3)",
     "eqPercent: X and Y must have the same length"),
    ("eqPercent(1 2 3, matrix(1 2))", "eqPercent: X and Y must have the same length"),
    ("crossStat(1:3, 1 2 3)", "crossStat: X and Y must be vectors of one length"),
    ("crossStat(indexedSeries(array(DATE, 0), array(DOUBLE, 0)), 1 2 3)", "crossStat: X and Y must be vectors or scalars"),
    ("sumbars(1 2 3, 1:3)", "sumbars: Y must be a number or a vector of the length of X"),
    ("genericStateIterate((), 1 2 3, 0, add)", "genericStateIterate: X must be a vector or a tuple of vectors of one length"),
    ("genericStateIterate((1 2 3, 1 2), 0, 0, add)",
     "genericStateIterate: X must be a vector or a tuple of vectors of one length"),
    ("genericStateIterate(1 2 3, 1:2, 1, add)",
     "genericStateIterate: initial must be a scalar or a vector of the input's length"),
    ("coalesce(arrayVector(1 2, [1, NULL]), 1 2 3 4 5 6 7 8)",
     "coalesce: The arguments must be scalars or vectors of one length"),
    ("coalesce([1, NULL], 1 2 3)", "coalesce: The arguments must be scalars or vectors of one length"),
])
def test_lengths_of_both_arguments_must_agree(script, expected):
    assert outcome(script) == "err RuntimeError: " + expected


@pytest.mark.parametrize("script,expected", [
    ("eqPercent(1:3, 1 3)", "ok [True, True]"),
    ("eqPercent(1.0, 1 2)", "ok [True, False]"),
    ("crossStat(1:3, 1 3)[0]", "ok 2"),
    ("sumbars(1 2 3, 2)", "ok [None, 1, 1]"),
    ("genericStateIterate(1 2 3, 0, 0, add)", "ok [1.0, 3.0, 6.0]"),
    ("genericStateIterate((1 2 3, 10 20 30), 0, 0, def(s, a, b) { return s + a + b })", "ok [11.0, 33.0, 66.0]"),
    ("coalesce(1 NULL 3, 9)", "ok [1, 9, 3]"),
    ("coalesce(NULL, 00i, 2)", "ok 2"),
])
def test_arguments_of_one_length_keep_working(script, expected):
    assert outcome(script) == expected


@pytest.mark.parametrize("script,expected", [
    ("invPoisson(1e308, 0.5)", "err RuntimeError: invPoisson: mean must be at most 1e18"),
    ("randPoisson(1e308, 1)", "err RuntimeError: randPoisson: mean must be at most 1e18"),
    ("invPoisson(3, [0.0, 0.1, 0.5, 0.9])", "ok [0.0, 1.0, 3.0, 5.0]"),
    ("invPoisson(100, 0.5)", "ok 100.0"),
    ("invBinomial(10, 0.5, [0.0, 0.5, 1.0])", "ok [0.0, 5.0, 10.0]"),
    ("typestr(invBinomial(1e300, 0.5, 0.5))", "ok 'DOUBLE'"),
    ("size(randPoisson(1e15, 2))", "ok 2"),
])
def test_poisson_and_binomial_quantiles_end_for_any_mean(script, expected):
    assert outcome(script) == expected


@pytest.mark.parametrize("script,expected", [
    ("move(1 2 3, 00i)", "err RuntimeError: move: steps must not be null"),
    ("percentChange(1 2 3, 00l)", "err RuntimeError: percentChange: steps must not be null"),
    ("drop(1 2 3, 00l)", "err RuntimeError: drop: The count of drop must not be null"),
    ("move(1 2 3, -9223372036854775807)", "ok [None, None, None]"),
    ("move(1 2 3, 9223372036854775807)", "ok [None, None, None]"),
    ("move(1 2 3, -1)", "ok [2, 3, None]"),
    ("drop(1 2 3, -9223372036854775807)", "ok []"),
    ("distinct([-9223372036854775807l, 9223372036854775807l, 1, 9223372036854775807l]).sort()",
     "ok [-9223372036854775807, 1, 9223372036854775807]"),
    ("nunique([-9223372036854775807l, 9223372036854775807l, 00l])", "ok 2"),
    ("isDuplicated([-9223372036854775807l, 9223372036854775807l, -9223372036854775807l])", "ok [False, False, True]"),
    ("tmsum([2024.01.01T00:00:00.000, NULL, 2024.01.01T00:00:01.000], 1 2 3, 2s)", "ok [1, 2, 3]"),
    ("tmsum(timestamp([-9223372036854775807, -9223372036854775806]), 1 2, 5)", "ok [1, 3]"),
    ("tmsum(2024.01.01T00:00:00.000 2024.01.01T00:00:01.000, 1 2, 2000000000w)",
     "err RuntimeError: tmsum: The window is longer than any time T can hold"),
])
def test_extreme_counts_and_keys_do_not_overflow(script, expected):
    # each of these was a signed overflow: an abort under the undefined-behaviour sanitizer
    assert outcome(script) == expected


@pytest.mark.parametrize("script,expected", [
    ("each(sum, matrix(1 2 3, 4 5 6))", "ok [6, 15]"),
    ("each(def(x) { return size(x) }, matrix(1 2 3, 4 5 6))", "ok [3, 3]"),
    ("each(add, matrix(1 2, 3 4), 10 20)[1]", "ok [23, 24]"),
    ("each(sum, reshape(array(INT, 0), 3:0))", "ok []"),
    ("reduce(add, matrix(1 2, 3 4))", "ok [4, 6]"),
    ("size(loop(def(x) { return x }, matrix(1 2, 3 4, 5 6)))", "ok 3"),
    ("each(add, matrix(1 2, 3 4), 1 2 3)", "err RuntimeError: each: The arguments must have the same length"),
])
def test_each_over_a_matrix_gives_one_result_per_column(script, expected):
    assert outcome(script) == expected


NESTED = "x = 1; for (i in 0:100000) { x = [x] }; "


@pytest.mark.parametrize("call", ["deepCopy(x)", "objectChecksum(x)", "member(x, 1)", "eqObj(x, x)"])
def test_values_nested_past_the_guard_are_refused(call):
    name = call.split("(")[0]
    assert re.fullmatch(f"err RuntimeError: {name}: The value is nested too deeply "
                        r"\(more levels than the thread's \d+ [KM]iB stack holds\)", outcome(NESTED + call + "; 0"))


@pytest.mark.parametrize("script,expected", [
    (NESTED + "at(1 2 3, x)", "ok [2]"),
    (NESTED + "y = 1 2 3; fill!(y, x, 9); y", "ok [1, 9, 3]"),
    ("cut(1 2 3, 9223372036854775807).size()", "ok 1"),
    ("cut(1 2 3 4 5, 2).size()", "ok 3"),
    ("gramSchmidt(reshape(array(DOUBLE, 0), 0:0)).shape()", "ok [0, 0]"),
    ("eye(32767)", "err RuntimeError: eye: the result would be too large"),
    ("bondYield(2024.01.01, date(2147483647), 0.05, 100.0, 1)",
     "err RuntimeError: bondYield: The maturity date must lie within 1000 years of the settlement date"),
])
def test_extreme_shapes_and_sizes_answer_or_refuse(script, expected):
    assert outcome(script) == expected


@pytest.mark.parametrize("script,expected", [
    ("ema(1.0 2.0 3.0, 9223372036854775807)", "ok [None, None, None]"),
    ("mavg(1 2 3, 9223372036854775807)", "ok [None, None, None]"),
    ("mavg(1 2 3, 9223372036854775807, 2)", "ok [None, 1.5, 2.0]"),
    ("mcorr(1 2 3, 1 2 3, 9223372036854775807)", "ok [None, None, None]"),
    ("mfirstNot(1 2 3, 9223372036854775807, 1)", "ok [1, 1, 1]"),
    ("msum(1 2 3, 4294967297, 1)", "ok [1, 3, 6]"),
    ("randBinomial(1e308, 0.5, 1)", "err RuntimeError: randBinomial: trials must be at most 1e18"),
    ("wma(1 2 3, 9223372036854775807)", "ok [None, None, None]"),
    ("trima(1 2 3, 9223372036854775807)", "ok [None, None, None]"),
    ("vectorAR(1.0 2.0 3.0, 9223372036854775807)", "err RuntimeError: vectorAR: data has too few rows for maxLag"),
    ("window(add, 1, 1)", "err RuntimeError: window: funcArgs must be vectors as long as T"),
    ("dayOfWeek(nanotimestamp(-9223372036854775807))", "ok 1"),
    ("dayOfWeek(date(2147483647))", "ok 4"),
    ("histogram2d(1 2 3, 1 2 3, decimal64(999999999999999999, 0))",
     "err RuntimeError: histogram2d: bins must be positive integers"),
    ("histogram2d(1 2 3, 1 2 3, 1e308)", "err RuntimeError: histogram2d: bins must be positive integers"),
    ("histogram2d(1 2 3, 1 2 3, 2).shape()", "ok [2, 2]"),
    ("weekEnd(date(2147483647))", "err RuntimeError: weekEnd: The day is past the range of DATE"),
    ("weekBegin(date(-2147483647))", "err RuntimeError: weekBegin: The day is past the range of DATE"),
    ("string(weekEnd(2024.01.03))", "ok '2024.01.07'"),
    ("cds(-2147483647, 1, 1, 1, 1, 1, 1)", "err RuntimeError: cds: maturity must lie within 1000 years of the start date"),
    ("irs(-2147483647, 1, 1, 1, 1, 1)", "err RuntimeError: irs: maturity must lie within 1000 years of the start date"),
    # refused either by the nesting guard or, where the stack holds it, by its shape
    (NESTED + "expression(x)", "err RuntimeError: "),
])
def test_limits_of_windows_and_dates_are_answered_or_refused(script, expected):
    assert outcome(script).startswith(expected)
