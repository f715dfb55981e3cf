"""sum and avg of decimals at the edge of their type: a sum past the type is refused as + refuses it, a mean (a
DOUBLE) is taken from the exact total, on every road (the function, select with and without group by, context by,
groupby, contextby), against Python's decimal module and DuckDB."""
from decimal import Decimal, localcontext

import duckdb
import numpy as np
import pytest

import _ziraduzuz as m


@pytest.fixture(scope="module")
def s():
    m.pn_init([])
    return m.Session()


def py(v):
    return v.to_python() if hasattr(v, "to_python") else v


OVERFLOW = "Decimal overflow: the result does not fit {}."

# (constructor, texts, scale, the output type)
PAST_THE_TYPE = [
    ("decimal64", ["5000000000000000000", "5000000000000000000"], 0, "DECIMAL64"),
    ("decimal64", ["-9000000000000000000", "-1000000000000000000"], 0, "DECIMAL64"),
    ("decimal128", ["0.9", "0.9"], 38, "DECIMAL128"),
    ("decimal128", ["-1.5", "-0.5"], 38, "DECIMAL128"),
]


@pytest.mark.parametrize("ctor,texts,scale,out", PAST_THE_TYPE)
def test_a_decimal_sum_past_its_type_is_refused_on_every_road(s, ctor, texts, scale, out):
    s.exec(f"x = {ctor}(t, {scale}); tt = table(take(1, size(x)) as k, x as v)", {"t": texts})
    expected = OVERFLOW.format(out)
    with pytest.raises(RuntimeError, match="Decimal overflow"):
        s.exec("x[0] + x[1]")
    for call in ["sum(x)", "select sum(v) from tt", "select sum(v) from tt group by k",
                 "select sum(v) from tt context by k", "groupby(sum, tt.v, tt.k)", "contextby(sum, tt.v, tt.k)"]:
        with pytest.raises(RuntimeError) as e:
            s.exec(call)
        assert str(e.value).endswith(expected), (call, str(e.value))
    raw = sum(int(Decimal(t).scaleb(scale)) for t in texts)
    bits = 128 if out == "DECIMAL128" else 64
    assert not -(2 ** (bits - 1)) < raw < 2 ** (bits - 1)


def test_a_sum_within_the_type_is_exact_even_when_a_partial_total_leaves_it(s):
    texts = ["0.9", "0.9", "-0.9", None]
    got = py(s.exec("string(sum(decimal128(t, 38)))", {"t": texts}))
    assert Decimal(got) == Decimal("0.9")
    big = ["9000000000000000000", "9000000000000000000", "-9000000000000000000", "1"]
    assert py(s.exec("string(sum(decimal64(t, 0)))", {"t": big})) == "9000000000000000001"


# (constructor, texts, scale)
MEANS = [
    ("decimal128", ["0.9", "0.9"], 38),
    ("decimal128", ["60000.5"] * 10000, 30),
    ("decimal128", ["1e20", "-3", "7.25"], 10),
    ("decimal64", ["5000000000000000000", "5000000000000000000"], 0),
    ("decimal64", ["0.1", "0.2", "0.4"], 5),
    ("decimal32", ["0.1", "0.2", "0.4", None], 5),
]


@pytest.mark.parametrize("ctor,texts,scale", MEANS, ids=lambda v: v if isinstance(v, (str, int)) else len(v))
def test_a_decimal_mean_is_taken_from_the_exact_total_on_every_road(s, ctor, texts, scale):
    values = [Decimal(t) for t in texts if t is not None]
    with localcontext() as ctx:
        ctx.prec = 100
        expected = float(sum(values) / len(values))
    s.exec(f"x = {ctor}(t, {scale}); tt = table(take(1, size(x)) as k, x as v)", {"t": texts})
    assert py(s.exec("avg(x)")) == pytest.approx(expected, rel=1e-15)
    for call in ["exec avg(v) from tt", "last(values(select avg(v) from tt group by k))",
                 "last(values(select avg(v) from tt context by k))", "last(values(groupby(avg, tt.v, tt.k)))",
                 "contextby(avg, tt.v, tt.k)"]:
        got = s.exec(call)
        got = got.to_list() if hasattr(got, "to_list") else [py(got)]
        assert got and all(g == pytest.approx(expected, rel=1e-15) for g in got), (call, got)
    assert py(s.exec("last(cumavg(x))")) == pytest.approx(expected, rel=1e-12)


@pytest.mark.parametrize("texts,scale", [(["0.9", "0.9"], 37), (["60000.5"] * 500, 30), (["1e20", "-3", "7.25"], 10)],
                         ids=["0.9", "60000.5", "mixed"])
def test_decimal_means_agree_with_duckdb(s, texts, scale):
    con = duckdb.connect()
    con.execute(f"create table t(v decimal(38, {scale}))")
    con.executemany("insert into t values (?)", [[Decimal(t)] for t in texts])
    expected = con.execute("select avg(v) from t").fetchone()[0]
    assert py(s.exec(f"avg(decimal128(t, {scale}))", {"t": texts})) == pytest.approx(float(expected), rel=1e-15)


def long_vector(kind, n):
    """Raws of n values over many blocks whose running 64-bit (or 128-bit) sums leave the type again and
    again, with a null every 97th; the total is small or past the output type."""
    big = {32: 2 ** 31 - 1, 64: 2 ** 63 - 1, 128: 2 ** 127 - 1}[kind[0]]
    step = big - big // 7
    half = n // 2
    raws = [step if i < half else -step for i in range(n)]
    raws = [None if i % 97 == 5 else r for i, r in enumerate(raws)]
    if kind[1] == "past":
        raws += [step] * (4 if kind[0] == 32 else 2)
    elif kind[1] == "odd":
        raws[-1] = 12345
    return raws


# (bits, how the total ends) over 300,000 values: several blocks, on the worker pool.
@pytest.mark.parametrize("kind", [(32, "small"), (32, "odd"), (64, "small"), (64, "odd"), (64, "past"),
                                  (128, "small"), (128, "odd"), (128, "past")], ids=str)
def test_a_long_decimal_sum_is_exact_or_refused(s, kind):
    raws = long_vector(kind, 300_000)
    total = sum(r for r in raws if r is not None)
    out_bits = 128 if kind[0] == 128 else 64
    ctor = {32: "decimal32", 64: "decimal64", 128: "decimal128"}[kind[0]]
    texts = [None if r is None else str(r) for r in raws]
    s.exec(f"x = {ctor}(t, 0)", {"t": texts})
    assert py(s.exec("count(x)")) == sum(r is not None for r in raws)
    if -(2 ** (out_bits - 1)) < total < 2 ** (out_bits - 1):
        assert py(s.exec("string(sum(x))")) == str(total)
        assert py(s.exec("string(exec sum(v) from table(x as v))")) == str(total)
    else:
        with pytest.raises(RuntimeError) as e:
            s.exec("sum(x)")
        assert str(e.value).endswith(OVERFLOW.format("DECIMAL128" if out_bits == 128 else "DECIMAL64"))


# (values, null share): raws anywhere in the 64-bit range, at block edges (65,536 values a block).
@pytest.mark.parametrize("n,nulls", [(1, 0.0), (7, 0.3), (65535, 0.0), (65536, 0.5), (65537, 0.01), (200003, 0.1)])
def test_a_decimal64_sum_of_raws_of_every_size_is_their_exact_total(s, n, nulls):
    rng = np.random.default_rng(n)
    raws = rng.integers(-(2 ** 63) + 1, 2 ** 63, size=n, dtype=np.int64)
    # Raws of one size class each, so some totals fit and others leave the type.
    raws >>= rng.integers(0, 63, size=n)
    null = rng.random(n) < nulls
    raws[null] = np.iinfo(np.int64).min  # the null
    s.exec("x = decimal64(r, 0); 0", {"r": raws})
    total = sum(int(r) for r in raws[~null])
    assert py(s.exec("count(x)")) == int((~null).sum())
    if -(2 ** 63) < total < 2 ** 63:
        assert py(s.exec("string(sum(x))")) == str(total)
    else:
        with pytest.raises(RuntimeError) as e:
            s.exec("sum(x)")
        assert str(e.value).endswith(OVERFLOW.format("DECIMAL64"))
    if (~null).any():
        assert py(s.exec("avg(x)")) == pytest.approx(total / int((~null).sum()), rel=1e-12)
