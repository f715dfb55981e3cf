"""Nelson-Siegel and Svensson fits: exact recovery of known curves and no worse a fit than SciPy's least squares."""
import numpy as np
import pytest
from scipy.optimize import least_squares

import _ziraduzuz as m


@pytest.fixture(scope="module", autouse=True)
def runtime():
    m.pn_init([])


T = np.array([0.25, 0.5, 1, 2, 3, 5, 7, 10, 15, 20, 30.0])


def curve(p, t):
    """Nelson-Siegel for 4 parameters (b0, b1, b2, tau), Svensson for 6 (b0..b3, tau1, tau2)."""
    def slope(tau):
        return (1 - np.exp(-t / tau)) / (t / tau)

    def hump(tau):
        return slope(tau) - np.exp(-t / tau)

    tau1 = p[3] if len(p) == 4 else p[4]
    y = p[0] + p[1] * slope(tau1) + p[2] * hump(tau1)
    return y + p[3] * hump(p[5]) if len(p) == 6 else y


@pytest.mark.parametrize("name,params", [
    ("ns", [0.045, -0.02, 0.01, 1.8]),
    ("ns", [0.03, 0.01, -0.03, 4.0]),
    ("nss", [0.04, -0.015, 0.02, -0.01, 1.2, 8.0]),
])
def test_known_curves_are_recovered(name, params):
    y = curve(params, T)
    model = getattr(m, "_" + name)(T, y)
    got = model.to_dict()["params"].to_numpy()
    np.testing.assert_allclose(got, params, rtol=1e-6, atol=1e-8)
    np.testing.assert_allclose(m._nssPredict(model, T).to_numpy(), y, atol=1e-10)


@pytest.mark.parametrize("name,start", [("ns", [0.04, -0.01, 0.01, 2.0]), ("nss", [0.04, -0.01, 0.01, 0.0, 1.0, 5.0])])
def test_noisy_fit_is_no_worse_than_scipy(name, start):
    rng = np.random.default_rng(1)
    truth = [0.04, -0.02, 0.015, -0.01, 1.5, 6.0] if name == "nss" else [0.04, -0.02, 0.015, 1.5]
    y = curve(truth, T) + rng.normal(scale=5e-4, size=T.size)
    got = getattr(m, "_" + name)(T, y).to_dict()
    taus = 2 if name == "nss" else 1
    bounds = ([-1] * (len(start) - taus) + [0.05] * taus, [1] * (len(start) - taus) + [30] * taus)
    peer = least_squares(lambda p: curve(p, T) - y, start, bounds=bounds)
    assert got["sse"].to_python() <= 2 * peer.cost * (1 + 1e-6)


@pytest.mark.parametrize("name,args,message", [
    ("ns", (T, T[:4]), "ns: maturity and yield must have the same length"),
    ("ns", (-T, T), "ns: maturity must hold positive times"),
    ("nss", (T[:5], T[:5]), "nss: there must be more maturities than parameters"),
    ("nssPredict", (np.ones(3), T), r"nssPredict: model must hold 4 \(ns\) or 6 \(nss\) parameters"),
])
def test_bad_input_is_refused(name, args, message):
    with pytest.raises(Exception, match=message):
        getattr(m, "_" + name)(*args)
