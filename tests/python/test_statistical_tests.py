"""Hypothesis tests and distribution functions against SciPy on fixed-seed samples."""
import numpy as np
import pytest
import scipy.stats as st
from scipy.special import kolmogorov

import _ziraduzuz as m


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


RNG = np.random.default_rng(5)
X = RNG.normal(0.3, 2.0, 40)
Y = RNG.normal(-0.2, 0.5, 31) * 1e3 / 1e3
Z = RNG.normal(1.0, 1.0, 25)
XN = X.copy()
XN[[2, 9]] = np.nan  # nulls are left out of samples


def result(v):
    return {k: x.to_python() for k, x in v.to_dict().items()}


def close(a, b, rtol=1e-9):
    assert a == pytest.approx(b, rel=rtol, abs=1e-300)


def ttest(x, y=None, mu=0.0, alt="two-sided", equal=False):
    x = x[~np.isnan(x)]
    if y is None:
        r = st.ttest_1samp(x, mu, alternative=alt)
    else:
        r = st.ttest_ind(x - mu, y, equal_var=equal, alternative=alt)
    ci = r.confidence_interval(0.9)
    shift = 0.0 if y is None else mu  # the engine's interval is of the difference itself
    return r.statistic, r.pvalue, r.df, ci.low + shift, ci.high + shift


@pytest.mark.parametrize("args,want", [
    ((XN, None, 0.5, 0.9, False, "two-sided"), ttest(XN, mu=0.5)),
    ((X, None, 0.0, 0.9, False, "less"), ttest(X, alt="less")),
    ((X, Y, 0.1, 0.9, False, "two-sided"), ttest(X, Y, mu=0.1)),
    ((X, Y, 0.0, 0.9, True, "greater"), ttest(X, Y, alt="greater", equal=True)),
    ((X, Z, 0.0, 0.9, True, "two-sided"), ttest(X, Z, equal=True)),
])
def test_t_test_matches_scipy(args, want):
    r = result(m._tTest(*args))
    for key, w in zip(["stat", "pValue", "df", "lowerBound", "upperBound"], want):
        if np.isinf(w):
            assert r[key] is None
        else:
            close(r[key], w)
    if args[1] is not None:
        # the interval is of the difference, not shifted by mu
        assert r["estimate"] == pytest.approx(np.mean(X) - np.mean(args[1]))


def test_z_f_chi_square_anova_match_scipy():
    r = result(m._zTest(X, Y, 0.0, 2.0, 0.5))
    z = (X.mean() - Y.mean()) / np.sqrt(4 / len(X) + 0.25 / len(Y))
    close(r["stat"], z)
    close(r["pValue"], 2 * st.norm.sf(abs(z)))
    f = result(m._fTest(X, Y))
    ratio = X.var(ddof=1) / Y.var(ddof=1)
    close(f["stat"], ratio)
    close(f["pValue"], 2 * min(st.f.cdf(ratio, 39, 30), st.f.sf(ratio, 39, 30)))
    close(f["lowerBound"], ratio / st.f.ppf(0.975, 39, 30))
    counts = np.array([18.0, 22, 31, 29])
    expected = np.array([1.0, 1, 2, 2])
    g = result(m._chiSquareTest(counts, expected))
    want = st.chisquare(counts, expected * counts.sum() / expected.sum())
    close(g["stat"], want.statistic)
    close(g["pValue"], want.pvalue)
    table = np.array([[12.0, 5, 9], [7, 14, 3]])
    c = result(m._chiSquareTest(table))
    want = st.chi2_contingency(table, correction=False)
    close(c["stat"], want.statistic)
    close(c["pValue"], want.pvalue)
    s = m.Session()
    a = result(s.exec("anova([x, y, z])", {"x": X, "y": Y, "z": Z}))
    want = st.f_oneway(X, Y, Z)
    close(a["stat"], want.statistic)
    close(a["pValue"], want.pvalue)


@pytest.mark.parametrize("x,y,alt", [
    (X, Y, "two-sided"),
    (np.round(X), np.round(Z), "two-sided"),  # ties
    (X, Z, "less"),
    (X, Z, "greater"),
])
def test_mann_whitney_and_ks_match_scipy(x, y, alt):
    r = result(m._mannWhitneyUTest(x, y, alt))
    want = st.mannwhitneyu(x, y, alternative=alt, method="asymptotic")
    close(r["stat"], want.statistic)
    close(r["pValue"], want.pvalue)
    k = result(m._ksTest(x, y))
    d = st.ks_2samp(x, y).statistic
    close(k["stat"], d)
    en = len(x) * len(y) / (len(x) + len(y))
    close(k["pValue"], min(1.0, kolmogorov(d * np.sqrt(en))))


@pytest.mark.parametrize("x", [0.05, 0.3, 0.8, 1.0, 1.5, 3.0, 6.0])
def test_kolmogorov_and_zipf_distributions(x):
    close(m._cdfKolmogorov(x).to_python(), st.kstwobign.cdf(x), rtol=1e-12)
    close(m._cdfZipf(50, 1.3, x * 7).to_python(), st.zipfian.cdf(np.floor(x * 7), 1.3, 50), rtol=1e-12)


def generalized_esd(x, k, alpha):
    """Rosner's procedure written out in NumPy/SciPy."""
    idx = np.flatnonzero(~np.isnan(x))
    n, removed, found = len(idx), [], 0
    for i in range(1, k + 1):
        v = x[idx]
        at = np.argmax(np.abs(v - v.mean()))
        r = abs(v[at] - v.mean()) / v.std(ddof=1)
        t = st.t.ppf(1 - alpha / (2 * (n - i + 1)), n - i - 1)
        lam = (n - i) * t / np.sqrt((n - i - 1 + t * t) * (n - i + 1))
        removed.append(idx[at])
        idx = np.delete(idx, at)
        if r > lam:
            found = i
    return removed[:found]


@pytest.mark.parametrize("k,alpha", [(1, 0.05), (5, 0.05), (10, 0.01)])
def test_generalised_esd_finds_the_planted_outliers(k, alpha):
    x = RNG.normal(size=60)
    x[[4, 17, 33]] = [6.0, -7.5, 5.2]
    x[50] = np.nan
    got = list(m._esd(x, k, alpha).to_numpy())
    assert got == generalized_esd(x, k, alpha)
    if k >= 3:
        assert sorted(got) == [4, 17, 33]


@pytest.mark.parametrize("x", [
    X,
    XN,
    Y * 1e6 + 3e9,
    RNG.exponential(size=200),
    RNG.uniform(size=11),
    RNG.normal(size=5),
    np.array([1.0, 2.5, 2.0]),
    RNG.standard_t(3, size=4000),
])
def test_shapiro_matches_scipy(x):
    r = result(m._shapiroTest(x))
    want = st.shapiro(x[~np.isnan(x)])
    # SciPy takes the expected normal scores from an approximation of the normal
    # quantile good to about 1e-7; the engine's are exact, which moves W by up to
    # about 1e-9 and the p-value, a steep function of W, by more.
    close(r["stat"], want.statistic, 1e-8)
    close(r["pValue"], want.pvalue, 1e-6)


MV_G = np.repeat(["a", "b", "c", "d"], [15, 20, 12, 18])
MV_Y = RNG.normal(size=(65, 3)) * np.array([1.0, 1e3, 1e-2]) + np.where(MV_G == "b", 0.8, 0.0)[:, None]


@pytest.mark.parametrize("cols,groups", [([0, 1, 2], MV_G), ([0, 1], MV_G), ([1, 2], MV_G), ([0, 1, 2], MV_G[::-1] == "a")])
def test_manova_matches_statsmodels(cols, groups):
    import pandas as pd
    from statsmodels.multivariate.manova import MANOVA

    y = MV_Y[:, cols]
    df = pd.DataFrame(y, columns=[f"y{i}" for i in range(len(cols))])
    df["g"] = groups
    peer = MANOVA.from_formula(" + ".join(df.columns[:-1]) + " ~ C(g)", df).mv_test().results["C(g)"]["stat"]
    r = m._manova(y, groups).to_dict()
    keys = {"wilksLambda": "Wilks' lambda", "pillaiTrace": "Pillai's trace",
            "hotellingLawleyTrace": "Hotelling-Lawley trace", "roysGreatestRoot": "Roy's greatest root"}
    for key, row in keys.items():
        got = result(r[key])
        want = peer.loc[row]
        for mine, theirs in [("value", "Value"), ("numDf", "Num DF"), ("denDf", "Den DF"), ("F", "F Value"),
                             ("pValue", "Pr > F")]:
            close(got[mine], float(want[theirs]), 1e-8)


@pytest.mark.parametrize("name,args,message", [
    ("tTest", (np.array([1.0]),), "tTest: X must hold at least 2 values"),
    ("tTest", (np.ones(5),), "tTest: the samples have no variance"),
    ("tTest", (X, None, 0.0, 1.5), r"tTest: confLevel must lie in \(0, 1\)"),
    ("tTest", (X, None, 0.0, 0.9, False, "sideways"), "tTest: alternative must be"),
    ("chiSquareTest", (np.array([1.0, 2]), np.array([1.0])), "chiSquareTest: X and Y must have the same length"),
    ("anova", (X,), "anova: samples must be a tuple"),
    ("cdfZipf", (0, 1.0, 1.0), "cdfZipf: num must be 1 to"),
    ("esd", (np.arange(5.0), 3), "esd: maxOutliers must be 0 to the number of values - 3"),
    ("ksTest", (np.array(["a"]), X), "ksTest: X must be a numeric vector"),
    ("shapiroTest", (np.array([1.0, 2.0]),), "shapiroTest: X must hold at least 3 values"),
    ("shapiroTest", (np.full(10, 3.0),), "shapiroTest: X must not be constant"),
    ("shapiroTest", (np.arange(5001.0),), "shapiroTest: X must hold at most 5000 values"),
    ("manova", (MV_Y, MV_G[:10]), "manova: Y and group must have the same number of rows"),
    ("manova", (MV_Y, np.zeros(len(MV_G))), "manova: group must hold at least two groups"),
    ("manova", (np.column_stack([MV_Y[:, 0], MV_Y[:, 0]]), MV_G), "manova: the columns of Y are collinear"),
])
def test_bad_input_is_refused(name, args, message):
    with pytest.raises(Exception, match=message):
        getattr(m, "_" + name)(*args)
