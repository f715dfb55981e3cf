"""decimalFormat, decimalMultiply, convertEncode, the short genome codes and
convertExcelFormula, against Python's decimal and codecs modules, plain-Python
oracles and pandas rolling windows."""
import decimal

import numpy as np
import pandas as pd
import pytest

import _ziraduzuz as m


@pytest.fixture(scope="module")
def s():
    m.pn_init([])
    return m.Session()


@pytest.mark.parametrize(
    "x, pattern, expected",
    [
        ("1234567.891", "#,###.##", "1,234,567.89"),
        ("1234567.891", "#,##0.00", "1,234,567.89"),
        ("0.5", "#.##", ".5"),
        ("0", "#.##", "0"),
        ("0.125", "0.00", "0.12"),  # half to even on the exact binary value
        ("2.5", "0", "2"),
        ("3.5", "0", "4"),
        ("1.5", "#", "2"),
        ("0.256", "0.0%", "25.6%"),
        ("-0.256", "0.0%", "-25.6%"),
        ("12345", "0.00E0", "1.23E4"),
        ("0.00012345", "0.00E0", "1.23E-4"),
        ("-12345", "0.###E00", "-1.234E04"),
        ("-1234.5", "#,##0.00", "-1,234.50"),
        ("-0.001", "0.00", "0.00"),
        ("42", "000000", "000042"),
        ("1234.5", "$#,##0.00", "$1,234.50"),
        ("-5", "0.0;(0.0)", "(5.0)"),
        ("5", "0.0;(0.0)", "5.0"),
        ("7", "0 'units'", "7 units"),
        ("1e20", "#,###", "100,000,000,000,000,000,000"),
        ("1e300", "0", "1" + "0" * 300),
        ("-1e-300", "0.00E000", "-1.00E-300"),
        ("1.25", "0.0####", "1.25"),
        ("NULL", "0.00", None),
    ],
)
def test_decimal_format_patterns(s, x, pattern, expected):
    got = s.exec(f'decimalFormat({x}, "{pattern}")').to_python()
    assert (got or None) == expected


def test_decimal_format_vectors_with_nulls_and_errors(s):
    # a null number gives the empty (null) string
    assert s.exec('decimalFormat(1 NULL 1234, "#,##0.0")').to_list() == ["1.0", "", "1,234.0"]
    for script, message in [('decimalFormat(1.0, "abc")', "not a valid number pattern"),
                            ('decimalFormat(1.0, "0.#0")', "not a valid number pattern"),
                            ('decimalFormat(1.0, "##0.#E0")', "not a valid number pattern"),
                            ('decimalFormat(`a, "0")', "numeric")]:
        with pytest.raises(Exception, match=message):
            s.exec(script)


def half_up(v, scale):
    return v.quantize(decimal.Decimal(1).scaleb(-scale), rounding=decimal.ROUND_HALF_UP)


@pytest.mark.parametrize("seed", [0, 1, 2])
@pytest.mark.parametrize("scale", [0, 2, 5])
def test_decimal_multiply_rounds_the_exact_product(s, seed, scale):
    rng = np.random.default_rng(seed)
    a = [decimal.Decimal(int(v)).scaleb(-4) for v in rng.integers(-10**9, 10**9, 50)]
    b = [decimal.Decimal(int(v)).scaleb(-3) for v in rng.integers(-10**6, 10**6, 50)]
    sa = " ".join(str(x) for x in a)
    sb = " ".join(str(x) for x in b)
    got = s.exec(f"decimalMultiply(decimal64([{sa.replace(' ', ',')}], 4), decimal64([{sb.replace(' ', ',')}], 3), {scale})")
    assert s.exec("typestr(decimalMultiply(decimal64(1.5, 1), decimal32(2, 0), 2))").to_python() == "DECIMAL64"
    want = [half_up(x * y, scale) for x, y in zip(a, b)]
    assert [decimal.Decimal(str(g)) for g in got.to_list()] == want


def test_decimal_multiply_nulls_scalars_and_overflow(s):
    assert str(s.exec("decimalMultiply(decimal32(1.25, 2), 3, 1)").to_python()) == "3.8"
    assert str(s.exec("decimalMultiply(decimal32(-1.25, 2), 3, 1)").to_python()) == "-3.8"
    got = s.exec("decimalMultiply(decimal64([1.5, NULL], 1), decimal64(2.25, 2), 3)").to_list()
    assert str(got[0]) == "3.375" and got[1] is None
    for script, message in [("decimalMultiply(decimal32(99999.0, 1), decimal32(99999.0, 1), 2)", "overflow"),
                            ("decimalMultiply(1.5, 2, 1)", "X must be"),
                            ("decimalMultiply(decimal32(1, 0), 2, 10)", "scale")]:
        with pytest.raises(Exception, match=message):
            s.exec(script)


TEXTS = ["中文测试", "abc 123", "", "混合 mixed 文本！", "ü and ß"]


@pytest.mark.parametrize("src, dst", [("utf-8", "gbk"), ("utf-8", "gb18030"), ("utf-8", "utf-16le"),
                                      ("utf-8", "big5"), ("utf-8", "latin1")])
def test_convert_encode_agrees_with_python_codecs(s, src, dst):
    for text in TEXTS + (["€ 5"] if dst in ("gb18030", "utf-16le") else []):
        try:
            want = text.encode(dst)
        except UnicodeEncodeError:
            with pytest.raises(Exception, match="cannot be written in"):
                s.exec(f"convertEncode(x, '{src}', '{dst}')", {"x": text})
            continue
        got = s.exec(f"blob(convertEncode(x, '{src}', '{dst}'))", {"x": text}).to_python()
        assert bytes(got) == want
        back = s.exec(f"convertEncode(convertEncode(x, '{src}', '{dst}'), '{dst}', '{src}')", {"x": text}).to_python()
        assert (back or "") == text


def test_convert_encode_vectors_nulls_and_errors(s):
    got = s.exec("convertEncode(['中文', NULL, 'a'], 'utf-8', 'gbk')")
    assert s.exec("strlen(x)", {"x": got}).to_list() == [4, 0, 1]
    with pytest.raises(Exception, match="not supported"):
        s.exec("convertEncode('a', 'utf-8', 'no-such-encoding')")
    with pytest.raises(Exception, match="not valid"):
        s.exec("convertEncode(convertEncode('中文', 'utf-8', 'gbk'), 'utf-8', 'gbk')")


def encode_genome(seq):
    if not seq or len(seq) > 28 or any(ch not in "ACGTacgt" for ch in seq):
        return None
    code = 0
    for ch in seq.upper():
        code = code << 2 | "ACGT".index(ch)
    return code | len(seq) << 56


def test_short_genome_codes_round_trip_against_python(s):
    rng = np.random.default_rng(4)
    seqs = ["".join(rng.choice(list("ACGT"), int(k))) for k in rng.integers(1, 29, 200)]
    seqs += ["", "ACGN", "A" * 29, "acgt", "T" * 28]
    codes = s.exec("encodeShortGenomeSeq(x)", {"x": seqs}).to_list()
    assert codes == [encode_genome(q) for q in seqs]
    back = s.exec("decodeShortGenomeSeq(encodeShortGenomeSeq(x))", {"x": seqs}).to_list()
    assert [b or None for b in back] == [q.upper() if encode_genome(q) is not None else None for q in seqs]
    assert s.exec("decodeShortGenomeSeq(-1 0 NULL)").to_list() == ["", "", ""]


@pytest.mark.parametrize("window", [1, 4, 28])
def test_gen_short_genome_seq_windows(s, window):
    rng = np.random.default_rng(window)
    seq = "".join(rng.choice(list("ACGTN"), 300, p=[0.24, 0.24, 0.24, 0.24, 0.04]))
    got = s.exec(f"genShortGenomeSeq(x, {window})", {"x": seq}).to_list()
    want = [encode_genome(seq[i - window + 1:i + 1]) if i >= window - 1 else None for i in range(len(seq))]
    assert got == want
    for script, message in [("genShortGenomeSeq('ACGT', 29)", "28"), ("genShortGenomeSeq('ACGT', 0)", "window"),
                            ("genShortGenomeSeq(`a`b, 2)", "scalar")]:
        with pytest.raises(Exception, match=message):
            s.exec(script)


@pytest.mark.parametrize(
    "formula, expected",
    [
        ("=B2*2+C2", "((B * 2) + C)"),
        ("=B1", "move(B, 1)"),
        ("=B3-B2", "(move(B, -1) - B)"),
        ("=SUM(B1:B2)", "msum(B, 2, 1)"),
        ("=AVERAGE(B2:B6)", "move(mavg(B, 5, 1), -4)"),
        ("=B2/SUM($B$2:$B$10)", "(B \\ sum(B))"),
        ("=IF(B2>C2,1,0)", "iif((B > C), 1, 0)"),
        ("=ROUND(B2^2, 3)", "round(pow(B, 2), 3)"),
        ("=MAX(B2, C2, 0)", "max(max(B, C), 0)"),
        ('=IF(B2<>0,"up","flat")', 'iif((B != 0), "up", "flat")'),
    ],
)
def test_convert_excel_formula_cases(s, formula, expected):
    assert s.exec(f"convertExcelFormula('{formula}', 'A', 'C', 2, 10)").to_python() == expected


def test_converted_formulas_compute_what_the_sheet_computes(s):
    rng = np.random.default_rng(8)
    b = rng.normal(100, 5, 40)
    c = rng.normal(0, 1, 40)
    s.exec("B = b; C = c", {"b": b, "c": c})
    # a five-row average filled down from the first data row, and a change against the row above
    expr = s.exec("convertExcelFormula('=AVERAGE(B1:B5)/C5', 'A', 'C', 5, 44)").to_python()
    got = s.exec(expr).to_numpy()
    want = (pd.Series(b).rolling(5, min_periods=1).mean() / pd.Series(c)).to_numpy()
    np.testing.assert_allclose(got, want, rtol=1e-12)
    ahead = s.exec(s.exec("convertExcelFormula('=B6-B5', 'A', 'C', 5, 44)").to_python()).to_numpy()
    np.testing.assert_allclose(ahead[:-1], np.diff(b), rtol=1e-12)


@pytest.mark.parametrize("formula, message", [("=SUM(B1:C3)", "one column"), ("=D2", "outside"),
                                              ("=FOO(B2)", "not supported"), ("=B2+", "ends too early"),
                                              ("=B1:B3", "argument of a function")])
def test_convert_excel_formula_errors(s, formula, message):
    with pytest.raises(Exception, match=message):
        s.exec(f"convertExcelFormula('{formula}', 'A', 'C', 2, 10)")
