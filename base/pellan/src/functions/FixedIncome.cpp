// Fixed income beyond the bond analytics: a bond's cash flows, the conversion
// factor of a bond deliverable into a bond future, and plain-vanilla interest
// rate and credit default swaps on flat continuously compounded curves, and
// credit risk mitigation warrants on credit bonds.
//
// Coupon dates are laid out as for the bond functions: the maturity date and
// every 12 / frequency months before it (a day past a month's end moves to that
// end), each paying coupon / frequency of the face. Swap times are Actual/365
// year fractions from the valuation date.
#include <algorithm>
#include <cmath>

#include "ContainerUtil.h"
#include "Table.h"
#include "Expression.h"
#include "NumericSupport.h"
#include "OperatorImp.h"
#include "Scalar.h"
#include "Util.h"
#include "VectorUtil.h"

namespace qrn::builtin {

namespace {

int readDate(const ConstantSP& v, const char* fn, const char* what) {
    if (v->isScalar() && !v->isNull()) {
        if (v->getType() == DT_DATE) return v->getInt();
        if (v->getCategory() == TEMPORAL) {
            ConstantSP d = OperatorImp::date(v, Expression::void_);
            if (!d->isNull()) return d->getInt();
        }
        if (v->getCategory() == INTEGRAL) return v->getInt();
    }
    reject(fn, std::string(what) + " must be a non-null date scalar");
}

int readFrequency(const Args& a, size_t i, const char* fn) {
    long long f = readInteger(a[i], fn, "frequency");
    if (f != 1 && f != 2 && f != 4 && f != 12) reject(fn, "frequency must be 1, 2, 4 or 12");
    return static_cast<int>(f);
}

// Coupon dates after `after` up to maturity, earliest first.
std::vector<int> couponDates(int after, int maturity, int frequency, const char* fn) {
    if (after >= maturity) reject(fn, "maturity must be after the start date");
    // the coupons are walked one by one: a date far past the calendar never ends the walk
    if (static_cast<long long>(maturity) - after > 366LL * 1000)
        reject(fn, "maturity must lie within 1000 years of the start date");
    std::vector<int> dates;
    int step = 12 / frequency;
    for (int k = 0;; ++k) {
        int d = addMonthsTo(maturity, -k * step);
        if (d <= after) break;
        dates.push_back(d);
    }
    std::reverse(dates.begin(), dates.end());
    return dates;
}

ConstantSP dateVector(const std::vector<int>& dates) {
    VectorSP v = Util::createVector(DT_DATE, static_cast<INDEX>(dates.size()));
    for (size_t i = 0; i < dates.size(); ++i) v->setInt(static_cast<INDEX>(i), dates[i]);
    return v;
}

// bondCashflow(start, maturity, coupon, frequency, [bondType]): a table of the
// payment dates with the coupon, principal and total paid per 100 of face.
ConstantSP bondCashflowFn(Call& call) {
    const char* fn = call.name;
    int start = readDate(call[0], fn, "start"), maturity = readDate(call[1], fn, "maturity");
    double coupon = readDouble(call[2], fn, "coupon");
    int f = readFrequency(call.args, 3, fn);
    std::string type = optText(call.args, 4, "FixedRate", fn, "bondType");
    if (type == "Discount" || type == "ZeroCoupon")
        coupon = 0;
    else if (type != "FixedRate")
        reject(fn, "bondType must be FixedRate, Discount or ZeroCoupon");
    std::vector<int> dates = couponDates(start, maturity, f, fn);
    if (coupon == 0) dates.assign(1, maturity);
    size_t n = dates.size();
    std::vector<double> c(n, 100.0 * coupon / f), p(n, 0.0), t(n);
    p[n - 1] = 100.0;
    for (size_t i = 0; i < n; ++i) t[i] = c[i] + p[i];
    return Util::createTable({"paymentDate", "coupon", "principal", "total"},
                             {dateVector(dates), vectorValue(c), vectorValue(p), vectorValue(t)});
}

// treasuryConversionFactor(contractCoupon, deliveryDate, maturity, coupon,
// [frequency=2]): the clean price per 1 of face of the bond at a yield of the
// contract's notional coupon, on the first day of the delivery month, counting
// whole months to the next coupon; rounded to 4 decimals.
ConstantSP treasuryConversionFactorFn(Call& call) {
    const char* fn = call.name;
    double r = readDouble(call[0], fn, "contractCoupon");
    int delivery = readDate(call[1], fn, "deliveryDate"), maturity = readDate(call[2], fn, "maturity");
    double c = readDouble(call[3], fn, "coupon");
    int f = given(call.args, 4) ? readFrequency(call.args, 4, fn) : 2;
    if (!(r > 0)) reject(fn, "contractCoupon must be positive");
    int y, m, d;
    Util::getYearMonthDay(delivery, y, m, d);
    int monthStart = Util::countDays(y, m, 1);
    std::vector<int> dates = couponDates(monthStart, maturity, f, fn);
    int ny, nm, nd;
    Util::getYearMonthDay(dates[0], ny, nm, nd);
    double x = (ny - y) * 12 + (nm - m);  // whole months to the next coupon
    double n = static_cast<double>(dates.size()), g = 1 + r / f, xf = x * f / 12.0;
    double cf = (c / f + c / r + (1 - c / r) / std::pow(g, n - 1)) / std::pow(g, xf) - c / f * (1 - xf);
    return doubleScalar(std::round(cf * 1e4) / 1e4);
}

struct SwapLegs {
    std::vector<double> times;   // payment times in years
    std::vector<double> accrual; // accrual of each period in years
};

SwapLegs swapSchedule(int valuation, int maturity, int frequency, const char* fn) {
    std::vector<int> dates = couponDates(valuation, maturity, frequency, fn);
    SwapLegs s;
    int prev = addMonthsTo(maturity, -static_cast<int>(dates.size()) * (12 / frequency));
    for (int d : dates) {
        s.times.push_back((static_cast<double>(d) - valuation) / 365.0);
        s.accrual.push_back((static_cast<double>(d) - prev) / 365.0);
        prev = d;
    }
    return s;
}

// irs(valuationDate, maturity, notional, fixedRate, frequency, zeroRate,
// [currentFixing], [payFixed=true]): a dictionary of the fixed and floating
// legs' values, the par rate and the swap's value to the side named by
// payFixed. The floating leg is worth the notional at the next reset less the
// discounted notional at maturity, plus the current period's coupon (at
// currentFixing, else at the curve's forward rate for the period).
ConstantSP irsFn(Call& c) {
    const char* fn = c.name;
    int valuation = readDate(c[0], fn, "valuationDate"), maturity = readDate(c[1], fn, "maturity");
    double notional = readDouble(c[2], fn, "notional"), k = readDouble(c[3], fn, "fixedRate");
    int f = readFrequency(c.args, 4, fn);
    double r = readDouble(c[5], fn, "zeroRate");
    bool payFixed = optBool(c.args, 7, true);
    SwapLegs s = swapSchedule(valuation, maturity, f, fn);
    auto df = [r](double t) { return std::exp(-r * t); };
    double annuity = 0;
    for (size_t i = 0; i < s.times.size(); ++i) annuity += s.accrual[i] * df(s.times[i]);
    double t1 = s.times[0], tau1 = s.accrual[0], tn = s.times.back();
    double fixing = given(c.args, 6) ? readDouble(c[6], fn, "currentFixing") : (std::exp(r * tau1) - 1) / tau1;
    // Coupon of the running period, then the par floater from the next reset.
    double floating = notional * (fixing * tau1 * df(t1) + df(t1) - df(tn));
    double fixed = notional * k * annuity;
    double value = payFixed ? floating - fixed : fixed - floating;
    Results res;
    res.set("value", value).set("fixedLeg", fixed).set("floatingLeg", floating);
    res.set("parRate", floating / (notional * annuity)).set("annuity", annuity);
    return res.value();
}

// cds(valuationDate, maturity, notional, spread, hazardRate, recovery,
// zeroRate, [frequency=4], [buyProtection=true]): a dictionary of the premium
// and protection legs and the contract's value, with a flat hazard rate and
// flat continuous zero rate. Premiums accrued up to a default are paid (half a
// period on average).
ConstantSP cdsFn(Call& c) {
    const char* fn = c.name;
    int valuation = readDate(c[0], fn, "valuationDate"), maturity = readDate(c[1], fn, "maturity");
    double notional = readDouble(c[2], fn, "notional"), spread = readDouble(c[3], fn, "spread");
    double lambda = readDouble(c[4], fn, "hazardRate"), recovery = readDouble(c[5], fn, "recovery");
    double r = readDouble(c[6], fn, "zeroRate");
    int f = given(c.args, 7) ? readFrequency(c.args, 7, fn) : 4;
    bool buy = optBool(c.args, 8, true);
    if (lambda < 0) reject(fn, "hazardRate must not be negative");
    if (recovery < 0 || recovery > 1) reject(fn, "recovery must be in [0, 1]");
    SwapLegs s = swapSchedule(valuation, maturity, f, fn);
    double riskyAnnuity = 0, prevT = 0;
    for (size_t i = 0; i < s.times.size(); ++i) {
        double t = s.times[i], q0 = std::exp(-lambda * prevT), q1 = std::exp(-lambda * t);
        riskyAnnuity += s.accrual[i] * std::exp(-r * t) * (q1 + (q0 - q1) / 2);
        prevT = t;
    }
    double T = s.times.back(), h = lambda + r;
    double protection = notional * (1 - recovery) * (h > 0 ? lambda / h * (1 - std::exp(-h * T)) : 0.0);
    double premium = notional * spread * riskyAnnuity;
    Results res;
    res.set("value", buy ? protection - premium : premium - protection);
    res.set("premiumLeg", premium).set("protectionLeg", protection);
    res.set("parSpread", riskyAnnuity > 0 ? protection / (notional * riskyAnnuity) : NAN);
    res.set("riskyAnnuity", riskyAnnuity);
    return res.value();
}

// crmwCBond(valuationDate, maturity, coupon, frequency, hazardRate, recovery,
// zeroRate): a credit risk mitigation warrant written on a credit bond, which
// pays (1 - recovery) of the bond's face if the bond defaults before maturity.
// With a flat hazard rate and a flat continuous zero rate, per 100 of face (no
// accrued interest taken out): "bondPrice" (coupons and principal while the
// issuer survives, recovery of face at default), "riskFreePrice" (the same
// cash flows without default), "crmwPrice" (the warrant's value) and
// "protectedPrice" (the bond with the warrant).
ConstantSP crmwCBondFn(Call& c) {
    int valuation = readDate(c[0], c.name, "valuationDate"), maturity = readDate(c[1], c.name, "maturity");
    double coupon = readDouble(c[2], c.name, "coupon");
    int f = readFrequency(c.args, 3, c.name);
    double lambda = readDouble(c[4], c.name, "hazardRate"), recovery = readDouble(c[5], c.name, "recovery");
    double r = readDouble(c[6], c.name, "zeroRate");
    if (coupon < 0) reject(c.name, "coupon must not be negative");
    if (lambda < 0) reject(c.name, "hazardRate must not be negative");
    if (recovery < 0 || recovery > 1) reject(c.name, "recovery must be in [0, 1]");
    SwapLegs s = swapSchedule(valuation, maturity, f, c.name);
    double T = s.times.back(), h = lambda + r, risky = 0, riskFree = 0;
    for (double t : s.times) {
        risky += 100 * coupon / f * std::exp(-h * t);
        riskFree += 100 * coupon / f * std::exp(-r * t);
    }
    risky += 100 * std::exp(-h * T);
    riskFree += 100 * std::exp(-r * T);
    // 100 * integral of lambda e^(-(lambda + r) t) over [0, T]: face lost or recovered at default.
    double atDefault = 100 * (h != 0 ? lambda / h * (1 - std::exp(-h * T)) : lambda * T);
    double warrant = (1 - recovery) * atDefault;
    risky += recovery * atDefault;
    Results res;
    res.set("bondPrice", risky).set("riskFreePrice", riskFree).set("crmwPrice", warrant);
    res.set("protectedPrice", risky + warrant);
    return res.value();
}

}  // namespace

const Family fixedIncome{{
    fn<"bondCashflow", &bondCashflowFn>(4, 5, Kind::Table,
                                        "bondCashflow(start, maturity, coupon, frequency, [bondType])"),
    fn<"treasuryConversionFactor", &treasuryConversionFactorFn>(4, 5, Kind::Scalar,
                                                                "treasuryConversionFactor(contractCoupon, deliveryDate, maturity, coupon, [frequency])"),
    fn<"irs", &irsFn>(6, 8, Kind::Table,
                      "irs(valuationDate, maturity, notional, fixedRate, frequency, zeroRate, [currentFixing], [payFixed])"),
    fn<"cds", &cdsFn>(7, 9, Kind::Table,
                      "cds(valuationDate, maturity, notional, spread, hazardRate, recovery, zeroRate, [frequency], [buyProtection])"),
    fn<"crmwCBond", &crmwCBondFn>(7, 7, Kind::Table,
                                  "crmwCBond(valuationDate, maturity, coupon, frequency, hazardRate, recovery, zeroRate)"),
}};

}  // namespace qrn::builtin
