"""Built-ins at the edges the sweep reaches: order functions on tuples holding empty vectors, bar at a
type's lowest values, DECIMAL128 of scale 38 converted to whole numbers, moving-window positions over a
window past INT, weekOfYear of a month past DATE, and ensembles asked for more trees than can be grown.
Each answers or refuses; none ends the process or wraps to the far end of its type."""
from decimal import ROUND_HALF_UP, Decimal

import pytest

import _ziraduzuz as m


@pytest.fixture(scope="module")
def s():
    m.pn_init([])
    return m.Session()


def py(v):
    if hasattr(v, "to_list"):
        return v.to_list()
    return v.to_python() if hasattr(v, "to_python") else v


EMPTY_TYPES = ["BOOL", "CHAR", "SHORT", "INT", "LONG", "DOUBLE", "DATE", "TIMESTAMP", "NANOTIMESTAMP", "SYMBOL",
               "STRING", "UUID", "INT128", "BLOB", "decimal64(array(INT, 0), 2)", "decimal128(array(INT, 0), 4)"]


# An element with no values ranks with the nulls, below every value.
@pytest.mark.parametrize("etype", EMPTY_TYPES)
@pytest.mark.parametrize("call, want", [
    ("isSorted((E, 1))", True),
    ("isSorted((1, E))", False),
    ("isSorted((1, E), false)", True),
    ("isMonotonic((E, 1))", True),
    ("isMonotonicIncreasing((1, E))", False),
    ("isMonotonicDecreasing((1, E))", True),
    ("isMonotonicIncreasing((E, E))", True),
    ("size(sort((1, E)))", 2),
    ("size(sort((1, E)).first())", 0),
    ("sort((1, E), false).first()", 1),
    ("valueChanged((1, E, E, 2))", [False, True, False, True]),
    ("size(prevState((1, E, 2)))", 3),
])
def test_order_functions_take_a_tuple_holding_an_empty_vector(s, etype, call, want):
    empty = etype if "(" in etype else f"array({etype}, 0)"
    assert py(s.exec(call.replace("E", empty))) == want


def test_an_empty_text_vector_sorts_before_the_texts(s):
    assert py(s.exec('sort(("a", array(STRING, 0)))[1]')) == "a"
    assert py(s.exec('size(sort(("a", array(STRING, 0)))[0])')) == 0
    # a tuple whose elements cannot be ordered is still refused
    with pytest.raises(RuntimeError):
        s.exec("sort((2 3, 1))")


# bar at a type's lowest value: a bucket that would start below the type is null, never the far end.
@pytest.mark.parametrize("expr, want", [
    ("bar(-2147483647, 10)", None),
    ("bar(-2147483647, 1)", -2147483647),
    ("bar(-2147483641, 10)", None),
    ("bar(-2147483641, 7)", -2147483646),
    ("bar(-2147483640, 10)", -2147483640),
    ("bar(-9223372036854775807l, 1000l)", None),
    ("bar(-9223372036854775000l, 1000l)", -9223372036854775000),
    ("bar(-32767h, 10h)", None),
    ("bar(-127c, 10c)", None),
    ("bar(2147483647, 10)", 2147483640),
    ("bar(9223372036854775807l, 1000l)", 9223372036854775000),
    ("long(bar(date(-2147483647), 7))", None),
    ("long(bar(month(-2147483647), 12))", None),
    ("long(bar(nanotimestamp(-9223372036854775807l), 86400000000000l))", None),
    ("long(bar(timestamp(-9223372036854775807l), 60000))", None),
    ("bar([-2147483647, 15, NULL, -2147483640], 10)", [None, 10, None, -2147483640]),
])
def test_bar_at_a_types_lowest_values_is_null(s, expr, want):
    assert py(s.exec(expr)) == want


def rounded(text):
    return int(Decimal(text).quantize(Decimal(1), rounding=ROUND_HALF_UP))


NEAR_WHOLE = ["0.86", "-0.86", "0.8507", "0.85", "0.5", "-0.5", "0.49999999999999999999999999999999999999",
              "0.99", "-0.99999999999999999999999999999999999999", "1.5", "-1.5", "1.49", "0.9",
              "1.70141183460469231731687303715884105727"]


# A DECIMAL128 of scale 38 read as a whole number rounds half away from zero on every road.
@pytest.mark.parametrize("text", NEAR_WHOLE)
@pytest.mark.parametrize("road", [
    "int(decimal128(T, 38))",
    "long(decimal128(T, 38))",
    "short(decimal128(T, 38))",
    "long(decimal128(decimal128(T, 38), 0))",
    "long(decimal64(decimal128(T, 38), 0))",
    "long(decimal32(decimal128(T, 38), 0))",
    "int(decimal128([T], 38))[0]",
    "long(decimal128([T, NULL], 38))[0]",
    "x = 7 8; x.append!(decimal128(T, 38)); x[2]",
    "x = [7l]; x.append!(decimal128([T], 38)); x[1]",
    "long(decimalMultiply(decimal128(T, 38), 1, 0))",
    "long(cast(decimal128(T, 38), LONG))",
])
def test_a_scale_38_decimal_rounds_to_the_nearest_whole_number(s, road, text):
    assert py(s.exec(road.replace("T", f'"{text}"'))) == rounded(text)


def test_a_scale_38_decimal_rescaled_keeps_its_digits(s):
    assert py(s.exec('string(decimal128(decimal128("0.86", 38), 1))')) == "0.9"
    assert py(s.exec('string(decimal128(decimal128("-0.99", 38), 0))')) == "-1"
    assert py(s.exec('string(decimal64(decimal128("0.123456789012345678901234567890", 38), 2))')) == "0.12"


@pytest.mark.parametrize("fn", ["mimax", "mimin"])
@pytest.mark.parametrize("window", ["2147483648l", "4294967296l", "9223372036854775807l", "4"])
def test_window_positions_over_a_window_longer_than_x_are_null(s, fn, window):
    assert py(s.exec(f"{fn}(1 2 3, {window})")) == [None, None, None]


def test_window_positions_within_x_are_unchanged(s):
    assert py(s.exec("mimax(1 3 2 5 4, 2)")) == [None, 1, 0, 1, 0]
    assert py(s.exec("mimin(1 3 2 5 4, 3)")) == [None, None, 0, 1, 0]


@pytest.mark.parametrize("expr, want", [
    ("weekOfYear(month(2147483647))", None),
    ("weekOfYear(month(-2147483647))", None),
    ("weekOfYear(month([2147483647, 24288]))", [None, 1]),
    ("weekOfYear(2024.01M)", 1),
    ("weekOfYear(2024.12M)", 48),
    ("monthEnd(month(2147483647))", None),
])
def test_a_month_past_dates_range_has_no_week(s, expr, want):
    assert py(s.exec(expr)) == want


@pytest.mark.parametrize("fn, y", [("randomForestRegressor", "1.0 2.0 3.0 4.0"),
                                   ("randomForestClassifier", "0 1 0 1"),
                                   ("adaBoostRegressor", "1.0 2.0 3.0 4.0"),
                                   ("adaBoostClassifier", "0 1 0 1")])
@pytest.mark.parametrize("trees", ["2147483648l", "2147483647", "100001"])
def test_an_ensemble_of_more_trees_than_can_be_grown_is_refused(s, fn, y, trees):
    with pytest.raises(RuntimeError, match=f"{fn}: numTrees must be a positive integer of at most 100000"):
        s.exec(f"{fn}(matrix(1.0 2.0 3.0 4.0), {y}, {trees})")


def test_an_ensemble_within_the_bound_is_grown(s):
    model = s.exec("randomForestRegressor(matrix(1.0 2.0 3.0 4.0), 1.0 2.0 3.0 4.0, 3)")
    assert model is not None


# Found by the sweep beside these: the same ends reached by other functions.
@pytest.mark.parametrize("expr, want", [
    ("long(interval(timestamp(-9223372036854775807l), 10))", None),
    ("long(interval(nanotimestamp([-9223372036854775807l, 25]), 10))", [None, 20]),
    ("interval(-9223372036854775807l, 10)", None),
    ("interval(9223372036854775807l, 10, NULL, \"left\", \"right\")", None),
    ("interval(9223372036854775790l, 10, NULL, \"left\", \"right\")", 9223372036854775800),
    ("interval(25l, 10)", 20),
    ("long(sessionWindow(nanotimestamp([-9223372036854775807l, 9223372036854775807l]), 10))",
     [-9223372036854775807, 9223372036854775807]),
    ("weekOfYear(date(-2147483647))", None),
    ("weekOfYear(date(2147483647))", 28),
    ("weekOfYear(2024.12.30)", 1),
    ("businessDay(minute(-2147483647))", None),
    ("hour(minute(-2147483647))", None),
    ("transFreq([-9223372036854775807l, 25l, 9223372036854775807l], 10)", [None, 20, 9223372036854775800]),
    ("transFreq([9223372036854775807l], 10, \"left\", \"right\")", [None]),
    ("hour(timestamp(9223372036854775807l))", None),
    ("hour(2024.01.01T13:00:00.000)", 13),
])
def test_more_functions_at_a_types_ends_answer(s, expr, want):
    assert py(s.exec(expr)) == want


# With no regressor the fit is its intercept alone: the mean of Y, or nothing without one.
@pytest.mark.parametrize("fit, beta", [("lasso(1 2 3, X, 2)", [2.0]), ("lassoBasic(1 2 3, X, 2)", []),
                                       ("elasticNet(1 2 3, X, 2, 0.5)", [2.0])])
def test_a_penalised_fit_without_regressors_answers(s, fit, beta):
    assert py(s.exec(fit.replace("X", "reshape(array(INT, 0), 3:0)") + "[`beta]")) == beta


def test_a_search_in_a_tuple_nested_100000_deep_answers_or_refuses(s):
    s.exec("VAR = 1; for (i in 0:100000) { VAR = [VAR] }; 0")
    try:
        s.exec("binsrch(VAR, 1 2 3)")
    except RuntimeError as e:
        assert "nested too deeply" in str(e)
