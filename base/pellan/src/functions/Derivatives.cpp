// Option pricing: vanillaOption prices European options by Black-Scholes-Merton
// (Boost.Math's normal distribution) with their Greeks, and American options on
// a Cox-Ross-Rubinstein binomial tree.
#include <boost/math/distributions/normal.hpp>

#include <cmath>

#include "NumericSupport.h"

namespace qrn::builtin {

namespace {

struct Contract {
    bool call;
    double spot, strike, rate, dividend, vol, expiry;
};

struct Valuation {
    double price, delta, gamma, vega, theta, rho;
};

// Vega is per unit of volatility and theta per year. The dividend is a continuous yield,
// discounted by dq.
Valuation blackScholes(const Contract& c) {
    boost::math::normal n;
    double sq = c.vol * std::sqrt(c.expiry);
    double d1 = (std::log(c.spot / c.strike) + (c.rate - c.dividend + c.vol * c.vol / 2) * c.expiry) / sq;
    double d2 = d1 - sq;
    double dq = std::exp(-c.dividend * c.expiry), dr = std::exp(-c.rate * c.expiry);
    double pdf = boost::math::pdf(n, d1);
    Valuation v;
    // Gamma and vega are the same for a call and a put, so they are set before the branch.
    v.gamma = dq * pdf / (c.spot * sq);
    v.vega = c.spot * dq * pdf * std::sqrt(c.expiry);
    if (c.call) {
        double nd1 = boost::math::cdf(n, d1), nd2 = boost::math::cdf(n, d2);
        v.price = c.spot * dq * nd1 - c.strike * dr * nd2;
        v.delta = dq * nd1;
        v.theta = -c.spot * dq * pdf * c.vol / (2 * std::sqrt(c.expiry)) - c.rate * c.strike * dr * nd2 +
                  c.dividend * c.spot * dq * nd1;
        v.rho = c.strike * c.expiry * dr * nd2;
    } else {
        // The put mirrors the call with N(-d1) and N(-d2) and swapped signs.
        double nd1 = boost::math::cdf(n, -d1), nd2 = boost::math::cdf(n, -d2);
        v.price = c.strike * dr * nd2 - c.spot * dq * nd1;
        v.delta = -dq * nd1;
        v.theta = -c.spot * dq * pdf * c.vol / (2 * std::sqrt(c.expiry)) + c.rate * c.strike * dr * nd2 -
                  c.dividend * c.spot * dq * nd1;
        v.rho = -c.strike * c.expiry * dr * nd2;
    }
    return v;
}

// The American price on a CRR tree of `steps` steps; delta and gamma from its first levels.
Valuation binomial(const Contract& c, int steps) {
    // Cox-Ross-Rubinstein steps use d = 1/u, so up-then-down returns to the same price. For
    // example, vol 0.2, expiry 1 and 4 steps give dt 0.25, u = e^0.1 ≈ 1.105 and d ≈ 0.905. p is
    // the risk-neutral up probability under the rate net of dividend.
    double dt = c.expiry / steps, u = std::exp(c.vol * std::sqrt(dt)), d = 1 / u;
    double p = (std::exp((c.rate - c.dividend) * dt) - d) / (u - d), disc = std::exp(-c.rate * dt);
    auto payoff = [&](double s) { return std::max(c.call ? s - c.strike : c.strike - s, 0.0); };
    std::vector<double> v(steps + 1);
    // v[i] is the payoff at the maturity node with i up-moves.
    for (int i = 0; i <= steps; ++i) v[i] = payoff(c.spot * std::pow(u, i) * std::pow(d, steps - i));
    double level2[3] = {0, 0, 0}, level1[2] = {0, 0};
    for (int n = steps - 1; n >= 0; --n) {
        for (int i = 0; i <= n; ++i) {
            // The induction runs in place. v[i] reads v[i] and v[i+1] of the later level, and
            // v[i+1] is overwritten only after v[i] has read it.
            double cont = disc * (p * v[i + 1] + (1 - p) * v[i]);
            // Early exercise: each node takes the larger of holding and exercising now.
            v[i] = std::max(cont, payoff(c.spot * std::pow(u, i) * std::pow(d, n - i)));
        }
        // The node values at steps 2 and 1 are kept for gamma and delta. This needs at least 3
        // steps so that n reaches 2 inside the loop.
        if (n == 2) std::copy(v.begin(), v.begin() + 3, level2);
        if (n == 1) std::copy(v.begin(), v.begin() + 2, level1);
    }
    Valuation r{};
    r.price = v[0];
    // Delta is the value difference over the two step-1 prices spot·u and spot·d.
    r.delta = (level1[1] - level1[0]) / (c.spot * u - c.spot * d);
    double su2 = c.spot * u * u, s0 = c.spot, sd2 = c.spot * d * d;
    // Gamma is the change between the two step-2 slopes, with nodes at spot·u², spot and spot·d².
    // It is divided by half the spread of the outer nodes.
    r.gamma = ((level2[2] - level2[1]) / (su2 - s0) - (level2[1] - level2[0]) / (s0 - sd2)) / ((su2 - sd2) / 2);
    r.vega = r.theta = r.rho = NAN;
    return r;
}

// vanillaOption(type, spot, strike, rate, dividend, volatility, expiry,
// [style="european"], [steps=500]): "price", "delta", "gamma", "vega", "theta"
// (per year) and "rho" of a "call" or "put"; rates continuously compounded,
// expiry in years. American ("american") options come from the binomial tree
// with price, delta and gamma.
ConstantSP vanillaOptionFn(Call& call) {
    const char* fn = call.name;
    std::string type = readText(call[0], fn, "type");
    if (type != "call" && type != "put") reject(fn, "type must be \"call\" or \"put\"");
    Contract c{type == "call", readDouble(call[1], fn, "spot"), readDouble(call[2], fn, "strike"), readDouble(call[3], fn, "rate"),
               readDouble(call[4], fn, "dividend"), readDouble(call[5], fn, "volatility"), readDouble(call[6], fn, "expiry")};
    // The !(x > 0) tests also reject NaN inputs.
    if (!(c.spot > 0) || !(c.strike > 0)) reject(fn, "spot and strike must be positive");
    if (!(c.vol > 0)) reject(fn, "volatility must be positive");
    if (!(c.expiry > 0)) reject(fn, "expiry must be positive");
    std::string style = optText(call.args, 7, "european", fn, "style");
    if (style != "european" && style != "american") reject(fn, "style must be \"european\" or \"american\"");
    long long steps = optInteger(call.args, 8, 500, fn, "steps");
    // The lower bound keeps the tree deep enough for gamma's step-2 values.
    if (steps < 3 || steps > 100000) reject(fn, "steps must be 3 to 100000");
    Valuation v = style == "european" ? blackScholes(c) : binomial(c, static_cast<int>(steps));
    Results r;
    r.set("price", v.price).set("delta", v.delta).set("gamma", v.gamma);
    if (style == "european") r.set("vega", v.vega).set("theta", v.theta).set("rho", v.rho);
    return r.value();
}

}  // namespace

const Family derivatives{{
    fn<"vanillaOption", &vanillaOptionFn>(7, 9, Kind::Table,
                                          "vanillaOption(type, spot, strike, rate, dividend, volatility, expiry, [style=\"european\"], [steps=500])"),
}};

}  // namespace qrn::builtin
