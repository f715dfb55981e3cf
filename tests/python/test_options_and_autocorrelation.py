"""Option prices against closed forms and a NumPy binomial tree; autocorrelation against statsmodels and pandas."""
import numpy as np
import pandas as pd
import pytest
from scipy.stats import norm
from statsmodels.tsa.stattools import acf

import _ziraduzuz as m


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


def out(r):
    return {k: v.to_python() for k, v in r.to_dict().items()}


def bsm(call, s, k, r, q, v, t):
    d1 = (np.log(s / k) + (r - q + v * v / 2) * t) / (v * np.sqrt(t))
    d2 = d1 - v * np.sqrt(t)
    if call:
        price = s * np.exp(-q * t) * norm.cdf(d1) - k * np.exp(-r * t) * norm.cdf(d2)
        delta = np.exp(-q * t) * norm.cdf(d1)
        rho = k * t * np.exp(-r * t) * norm.cdf(d2)
    else:
        price = k * np.exp(-r * t) * norm.cdf(-d2) - s * np.exp(-q * t) * norm.cdf(-d1)
        delta = -np.exp(-q * t) * norm.cdf(-d1)
        rho = -k * t * np.exp(-r * t) * norm.cdf(-d2)
    gamma = np.exp(-q * t) * norm.pdf(d1) / (s * v * np.sqrt(t))
    vega = s * np.exp(-q * t) * norm.pdf(d1) * np.sqrt(t)
    return {"price": price, "delta": delta, "gamma": gamma, "vega": vega, "rho": rho}


def crr(call, s, k, r, q, v, t, n):
    dt = t / n
    u = np.exp(v * np.sqrt(dt))
    d = 1 / u
    p = (np.exp((r - q) * dt) - d) / (u - d)
    disc = np.exp(-r * dt)
    pay = (lambda x: np.maximum(x - k, 0)) if call else (lambda x: np.maximum(k - x, 0))
    values = pay(s * u ** np.arange(n + 1) * d ** (n - np.arange(n + 1)))
    for level in range(n - 1, -1, -1):
        i = np.arange(level + 1)
        values = np.maximum(disc * (p * values[1:] + (1 - p) * values[:-1]), pay(s * u ** i * d ** (level - i)))
    return values[0]


CASES = [("call", 100.0, 95.0, 0.03, 0.01, 0.2, 0.5), ("put", 100.0, 105.0, 0.05, 0.0, 0.35, 2.0),
         ("call", 1e-2, 1.2e-2, 0.0, 0.02, 0.8, 0.1), ("put", 5e3, 4e3, 0.01, 0.03, 0.15, 10.0)]


@pytest.mark.parametrize("case", CASES)
def test_european_prices_and_greeks_match_the_closed_form(case):
    got = out(m._vanillaOption(*case))
    want = bsm(case[0] == "call", *case[1:])
    for key, w in want.items():
        assert got[key] == pytest.approx(w, rel=1e-9, abs=1e-14)
    # theta against a central difference in calendar time
    t = case[-1]
    h = 1e-5 * t
    up, down = (bsm(case[0] == "call", *case[1:-1], t + h)["price"], bsm(case[0] == "call", *case[1:-1], t - h)["price"])
    assert got["theta"] == pytest.approx(-(up - down) / (2 * h), rel=1e-5, abs=1e-10)


@pytest.mark.parametrize("case", CASES)
def test_american_prices_match_a_binomial_tree(case):
    got = out(m._vanillaOption(*case, "american", 300))
    assert got["price"] == pytest.approx(crr(case[0] == "call", *case[1:], 300), rel=1e-9)
    assert got["price"] >= out(m._vanillaOption(*case))["price"] - 1e-3 * case[2]


def test_acf_and_autocorr():
    x = np.cumsum(np.random.default_rng(4).normal(size=300)) * 1e3
    np.testing.assert_allclose(m._acf(x, 20).to_numpy(), acf(x, nlags=20, fft=False), rtol=1e-9)
    s = pd.Series(x)
    s[[5, 40]] = np.nan
    for lag in [1, 3, 17]:
        assert m._autocorr(s.to_numpy(), lag).to_python() == pytest.approx(s.autocorr(lag), rel=1e-9)


@pytest.mark.parametrize("name,args,message", [
    ("vanillaOption", ("swap", 1.0, 1.0, 0.0, 0.0, 0.2, 1.0), 'vanillaOption: type must be "call" or "put"'),
    ("vanillaOption", ("call", 1.0, 1.0, 0.0, 0.0, 0.0, 1.0), "vanillaOption: volatility must be positive"),
    ("vanillaOption", ("call", 1.0, 1.0, 0.0, 0.0, 0.2, 1.0, "bermudan"), "vanillaOption: style must be"),
    ("acf", (np.arange(5.0), 5), r"acf: maxLag must be 0 to size\(X\) - 1"),
    ("autocorr", (np.arange(5.0), -1), "autocorr: lag must not be negative"),
])
def test_bad_input_is_refused(name, args, message):
    with pytest.raises(Exception, match=message):
        getattr(m, "_" + name)(*args)
