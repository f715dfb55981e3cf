"""Bond cash flows, conversion factors and flat-curve swaps against closed forms computed here."""
import datetime as dt

import numpy as np
import pytest
from scipy.integrate import quad

import _ziraduzuz as m


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


def d(s):
    return np.datetime64(s)


def months_back(date, months):
    """The date `months` before, a day past the month's end moved to that end."""
    total = date.year * 12 + date.month - 1 - months
    y, mo = divmod(total, 12)
    nxt = dt.date(y + (mo + 1) // 12, (mo + 1) % 12 + 1, 1)
    return dt.date(y, mo + 1, min(date.day, (nxt - dt.timedelta(days=1)).day))


def coupon_dates(after, maturity, f):
    out, k = [], 0
    while (c := months_back(maturity, k * 12 // f)) > after:
        out.append(c)
        k += 1
    return out[::-1]


def as_dict(v):
    return {k: x.to_python() for k, x in v.to_dict().items()}


@pytest.mark.parametrize("start,maturity,coupon,freq,bond_type", [
    ("2024-01-15", "2027-03-31", 0.05, 2, "FixedRate"),
    ("2023-11-30", "2033-08-31", 0.0375, 4, "FixedRate"),
    ("2024-02-29", "2026-02-28", 0.021, 1, "FixedRate"),
    ("2024-05-01", "2025-05-31", 0.06, 12, "FixedRate"),
    ("2024-01-15", "2029-01-15", 0.05, 2, "ZeroCoupon"),
])
def test_bond_cashflow_lays_out_coupons_and_prices_like_the_bond_functions(start, maturity, coupon, freq, bond_type):
    t = m._bondCashflow(d(start), d(maturity), coupon, freq, bond_type).to_pandas()
    s, e = dt.date.fromisoformat(start), dt.date.fromisoformat(maturity)
    dates = coupon_dates(s, e, freq) if bond_type == "FixedRate" else [e]
    c = 100 * coupon / freq if bond_type == "FixedRate" else 0.0
    assert [x.date() for x in t["paymentDate"]] == dates
    np.testing.assert_allclose(t["coupon"], c, rtol=1e-15)
    np.testing.assert_allclose(t["principal"], [0.0] * (len(dates) - 1) + [100.0])
    np.testing.assert_allclose(t["total"], t["coupon"] + t["principal"])
    if bond_type == "FixedRate":
        # Discounting the flows at a yield gives the dirty price of the bond functions.
        y, settle = 0.043, s
        prev = months_back(e, len(dates) * 12 // freq)
        w = (dates[0] - settle).days / (dates[0] - prev).days
        pv = sum(cf / (1 + y / freq) ** (k + w) for k, cf in enumerate(t["total"]))
        assert m._bondDirtyPrice(d(start), d(maturity), coupon, y, freq).to_python() == pytest.approx(pv, rel=1e-12)


@pytest.mark.parametrize("args,message", [
    (("2027-01-01", "2024-01-01", 0.05, 2), "maturity must be after"),
    (("2024-01-01", "2027-01-01", 0.05, 3), "frequency must be 1, 2, 4 or 12"),
    (("2024-01-01", "2027-01-01", 0.05, 2, "Floating"), "bondType must be"),
])
def test_bond_cashflow_rejects_bad_input(args, message):
    a = [d(x) if i < 2 else x for i, x in enumerate(args)]
    with pytest.raises(Exception, match=message):
        m._bondCashflow(*a)


def conversion_factor(r, delivery, maturity, c, f):
    first = delivery.replace(day=1)
    dates = coupon_dates(first, maturity, f)
    x = (dates[0].year - first.year) * 12 + dates[0].month - first.month
    n, g, xf = len(dates), 1 + r / f, x * f / 12
    cf = (c / f + c / r + (1 - c / r) / g ** (n - 1)) / g ** xf - c / f * (1 - xf)
    return round(cf, 4)


@pytest.mark.parametrize("r,delivery,maturity,c,f", [
    (0.03, "2024-06-14", "2031-11-15", 0.04, 1),
    (0.03, "2024-09-13", "2034-05-25", 0.0262, 1),
    (0.06, "2024-12-20", "2044-08-15", 0.04125, 2),
    (0.06, "2025-03-21", "2049-02-15", 0.0775, 2),
])
def test_conversion_factor_matches_its_closed_form(r, delivery, maturity, c, f):
    want = conversion_factor(r, dt.date.fromisoformat(delivery), dt.date.fromisoformat(maturity), c, f)
    assert m._treasuryConversionFactor(r, d(delivery), d(maturity), c, f).to_python() == pytest.approx(want, abs=1e-12)


def test_conversion_factor_is_one_at_the_notional_coupon_on_a_coupon_month():
    assert m._treasuryConversionFactor(0.06, d("2025-02-20"), d("2040-02-01"), 0.06).to_python() == 1.0


@pytest.mark.parametrize("valuation,maturity,k,f,r,fixing", [
    ("2024-01-15", "2029-01-15", 0.03, 4, 0.03, None),
    ("2024-03-07", "2034-01-15", 0.045, 2, 0.038, 0.041),
    ("2024-06-30", "2026-12-31", 0.01, 12, -0.002, None),
])
def test_irs_legs_and_par_rate(valuation, maturity, k, f, r, fixing):
    v, e, n = dt.date.fromisoformat(valuation), dt.date.fromisoformat(maturity), 2.5e7
    dates = coupon_dates(v, e, f)
    prev = [months_back(e, len(dates) * 12 // f)] + dates[:-1]
    t = np.array([(x - v).days / 365 for x in dates])
    tau = np.array([(x - p).days / 365 for x, p in zip(dates, prev)])
    df = np.exp(-r * t)
    annuity = float(tau @ df)
    fix = fixing if fixing is not None else (np.exp(r * tau[0]) - 1) / tau[0]
    floating = n * (fix * tau[0] * df[0] + df[0] - df[-1])
    extra = () if fixing is None else (fixing,)
    got = as_dict(m._irs(d(valuation), d(maturity), n, k, f, r, *extra))
    assert got["fixedLeg"] == pytest.approx(n * k * annuity, rel=1e-12)
    assert got["floatingLeg"] == pytest.approx(floating, rel=1e-12)
    assert got["value"] == pytest.approx(floating - n * k * annuity, rel=1e-9, abs=1e-6)
    receiver = as_dict(m._irs(d(valuation), d(maturity), n, k, f, r, fixing, False))
    assert receiver["value"] == pytest.approx(-got["value"], rel=1e-12, abs=1e-9)
    # At the par rate the swap is worth nothing.
    par = as_dict(m._irs(d(valuation), d(maturity), n, got["parRate"], f, r, *extra))
    assert par["value"] == pytest.approx(0, abs=1e-6)
    if fixing is None and v in [months_back(e, j * 12 // f) for j in range(200)]:
        # On a reset date the floating leg is a par floater.
        assert got["floatingLeg"] == pytest.approx(n * (1 - df[-1]), rel=1e-12)


@pytest.mark.parametrize("valuation,maturity,spread,lam,rec,r,f", [
    ("2024-01-15", "2029-03-20", 0.01, 0.02, 0.4, 0.03, 4),
    ("2024-06-20", "2034-06-20", 0.0525, 0.09, 0.25, 0.045, 4),
    ("2024-02-01", "2027-12-20", 0.003, 0.0, 0.4, 0.01, 2),
])
def test_cds_legs_against_integrals(valuation, maturity, spread, lam, rec, r, f):
    v, e, n = dt.date.fromisoformat(valuation), dt.date.fromisoformat(maturity), 1e7
    dates = coupon_dates(v, e, f)
    prev = [months_back(e, len(dates) * 12 // f)] + dates[:-1]
    t = np.array([(x - v).days / 365 for x in dates])
    tau = np.array([(x - p).days / 365 for x, p in zip(dates, prev)])
    q = np.exp(-lam * t)
    q0 = np.exp(-lam * np.concatenate([[0.0], t[:-1]]))
    annuity = float(np.sum(tau * np.exp(-r * t) * (q + (q0 - q) / 2)))
    protection = n * (1 - rec) * quad(lambda s: lam * np.exp(-(lam + r) * s), 0, t[-1], epsabs=1e-14)[0]
    got = as_dict(m._cds(d(valuation), d(maturity), n, spread, lam, rec, r, f))
    assert got["riskyAnnuity"] == pytest.approx(annuity, rel=1e-12)
    assert got["premiumLeg"] == pytest.approx(n * spread * annuity, rel=1e-12)
    assert got["protectionLeg"] == pytest.approx(protection, rel=1e-9, abs=1e-9)
    assert got["value"] == pytest.approx(got["protectionLeg"] - got["premiumLeg"], rel=1e-12, abs=1e-9)
    seller = as_dict(m._cds(d(valuation), d(maturity), n, spread, lam, rec, r, f, False))
    assert seller["value"] == pytest.approx(-got["value"], abs=1e-9)
    at_par = as_dict(m._cds(d(valuation), d(maturity), n, got["parSpread"], lam, rec, r, f))
    assert at_par["value"] == pytest.approx(0, abs=1e-6)


@pytest.mark.parametrize("lam,rec,message", [(-0.01, 0.4, "hazardRate must not be negative"),
                                             (0.02, 1.5, r"recovery must be in \[0, 1\]")])
def test_cds_rejects_bad_input(lam, rec, message):
    with pytest.raises(Exception, match=message):
        m._cds(d("2024-01-15"), d("2029-03-20"), 1e7, 0.01, lam, rec, 0.03)


@pytest.mark.parametrize("valuation,maturity,coupon,f,lam,rec,r", [
    ("2024-01-15", "2029-03-20", 0.045, 2, 0.02, 0.4, 0.03),
    ("2023-06-30", "2026-06-30", 0.0, 1, 0.05, 0.0, 0.01),
    ("2024-02-29", "2034-02-28", 0.06, 4, 0.0, 0.3, 0.025),
    ("2024-01-15", "2025-01-15", 0.03, 12, 0.1, 1.0, 0.0),
])
def test_crmw_on_a_credit_bond_against_integrals(valuation, maturity, coupon, f, lam, rec, r):
    val = dt.date.fromisoformat(valuation)
    t = np.array([(c - val).days / 365.0 for c in coupon_dates(val, dt.date.fromisoformat(maturity), f)])
    flows = np.full(len(t), 100 * coupon / f)
    flows[-1] += 100
    at_default = 100 * quad(lambda s: lam * np.exp(-(lam + r) * s), 0, t[-1], epsabs=1e-14)[0]
    bond = (flows * np.exp(-(lam + r) * t)).sum() + rec * at_default
    got = as_dict(m._crmwCBond(d(valuation), d(maturity), coupon, f, lam, rec, r))
    assert got["riskFreePrice"] == pytest.approx((flows * np.exp(-r * t)).sum(), rel=1e-12)
    assert got["bondPrice"] == pytest.approx(bond, rel=1e-9)
    assert got["crmwPrice"] == pytest.approx((1 - rec) * at_default, rel=1e-9, abs=1e-12)
    assert got["protectedPrice"] == pytest.approx(bond + (1 - rec) * at_default, rel=1e-9)
    if lam == 0:
        assert got["bondPrice"] == pytest.approx(got["riskFreePrice"], rel=1e-12)


@pytest.mark.parametrize("args,message", [
    ((0.03, 2, -0.1, 0.4, 0.03), "crmwCBond: hazardRate must not be negative"),
    ((0.03, 2, 0.02, 1.5, 0.03), r"crmwCBond: recovery must be in \[0, 1\]"),
    ((0.03, 3, 0.02, 0.4, 0.03), "crmwCBond: frequency must be 1, 2, 4 or 12"),
    ((-0.01, 2, 0.02, 0.4, 0.03), "crmwCBond: coupon must not be negative"),
])
def test_crmw_rejects_bad_input(args, message):
    with pytest.raises(Exception, match=message):
        m._crmwCBond(d("2024-01-15"), d("2029-03-20"), *args)
