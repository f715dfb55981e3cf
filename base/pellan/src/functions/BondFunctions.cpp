// Fixed-rate bond analytics per 100 of face value.
//
// Coupons fall on the maturity date and every 12 / frequency months before it
// (a day past a month's end moves to that end). With a settlement date between
// two coupon dates, the period fraction to the next coupon is w (the day-count
// of [settlement, next coupon] over the period's) and cash flow k (0-based) is
// discounted by (1 + y / f)^(k + w). Durations are in years:
//   dirty price P = sum CF_k v^(k+w), v = 1 / (1 + y / f)
//   Macaulay duration D = sum t_k CF_k v^(k+w) / P, t_k = (k + w) / f
//   convexity = sum t_k (t_k + 1 / f) CF_k v^(k+w) / (P (1 + y / f)^2)
//   accrued interest = coupon / f * 100 * (1 - w)
//
// Forms (every argument a scalar):
//   long:  (start, maturity, issuePrice, coupon, frequency, dayCountConvention,
//           bondType, settlement, price, priceType, [benchmark]); priceType
//           "YTM" gives a yield, "CleanPrice" / "DirtyPrice" a price per 100.
//   short: (settlement, maturity, coupon, yield, frequency).
// bondAccrInt: long (start, maturity, issuePrice, coupon, frequency,
// dayCountConvention, bondType, settlement, [benchmark]) or short
// (settlement, maturity, coupon, frequency). bondYield: the long form with a
// price, or short (settlement, maturity, coupon, dirtyPrice, frequency).
// Coupon and yield are fractions (0.03 for 3%).
#include <cmath>

#include "Expression.h"
#include "FunctionSupport.h"
#include "OperatorImp.h"
#include "Scalar.h"
#include "ValueText.h"

namespace qrn::builtin {

namespace {

enum class DayCount { ActualActual, Actual365, Actual360, Thirty360 };

struct Bond {
    int start = 0;        // interest start date; coupons before it are not paid
    int maturity = 0;
    int settlement = 0;
    double coupon = 0;    // annual rate, fraction
    int frequency = 1;
    DayCount dayCount = DayCount::ActualActual;
};

int days30360(int from, int to) {
    int y1, m1, d1, y2, m2, d2;
    Util::getYearMonthDay(from, y1, m1, d1);
    Util::getYearMonthDay(to, y2, m2, d2);
    if (d1 == 31) d1 = 30;
    if (d2 == 31 && d1 == 30) d2 = 30;
    return (y2 - y1) * 360 + (m2 - m1) * 30 + (d2 - d1);
}

struct Schedule {
    int prev = 0, next = 0;  // coupon dates around the settlement
    int remaining = 0;       // coupons from next to maturity
    double w = 1;            // fraction of a period from settlement to next
};

Schedule schedule(const Bond& b, const char* fn) {
    if (b.settlement >= b.maturity) fail(fn, "The settlement date must be before the maturity date");
    // the coupons are walked one by one, and a date far past the calendar never ends the walk
    if (static_cast<long long>(b.maturity) - b.settlement > 366LL * 1000)
        fail(fn, "The maturity date must lie within 1000 years of the settlement date");
    int step = 12 / b.frequency;
    Schedule s;
    int k = 0;
    s.next = b.maturity;
    for (;;) {
        int d = addMonthsTo(b.maturity, -(k + 1) * step);
        if (d <= b.settlement) {
            s.prev = d;
            break;
        }
        s.next = d;
        ++k;
    }
    s.remaining = k + 1;
    int period = s.next - s.prev;
    switch (b.dayCount) {
        case DayCount::ActualActual: s.w = static_cast<double>(s.next - b.settlement) / period; break;
        case DayCount::Actual365: s.w = (s.next - b.settlement) * b.frequency / 365.0; break;
        case DayCount::Actual360: s.w = (s.next - b.settlement) * b.frequency / 360.0; break;
        case DayCount::Thirty360: s.w = days30360(b.settlement, s.next) * b.frequency / 360.0; break;
    }
    return s;
}

struct Analytics {
    double price = 0, duration = 0, convexity = 0;
};

Analytics analyse(const Bond& b, double y, const char* fn) {
    Schedule s = schedule(b, fn);
    double f = b.frequency, c = 100.0 * b.coupon / f, g = 1 + y / f;
    if (g <= 0) fail(fn, "The yield must be greater than -frequency");
    Analytics r;
    double sumT = 0, sumC = 0;
    for (int k = 0; k < s.remaining; ++k) {
        double cf = c + (k == s.remaining - 1 ? 100.0 : 0.0);
        double e = k + s.w, pv = cf * std::pow(g, -e), t = e / f;
        r.price += pv;
        sumT += t * pv;
        sumC += t * (t + 1 / f) * pv;
    }
    r.duration = sumT / r.price;
    r.convexity = sumC / (r.price * g * g);
    return r;
}

double accruedInterest(const Bond& b, const char* fn) {
    Schedule s = schedule(b, fn);
    return 100.0 * b.coupon / b.frequency * (1 - s.w);
}

// The yield whose dirty price is the given one (bisection on a monotone price).
double solveYield(const Bond& b, double dirty, const char* fn) {
    if (!(dirty > 0)) fail(fn, "The price must be positive");
    double lo = -0.99 * b.frequency, hi = 10.0;
    for (int i = 0; i < 200; ++i) {
        double mid = (lo + hi) / 2;
        if (analyse(b, mid, fn).price > dirty) lo = mid; else hi = mid;
        if (hi - lo < 1e-14) break;
    }
    return (lo + hi) / 2;
}

int dateArg(const ConstantSP& v, const char* fn, const char* what) {
    if (!v->isScalar() || v->isNull()) fail(fn, std::string(what) + " must be a non-null date scalar");
    if (v->getType() == DT_DATE) return v->getInt();
    if (v->getCategory() == TEMPORAL) {
        ConstantSP d = OperatorImp::date(v, Expression::void_);
        if (!d->isNull()) return d->getInt();
    }
    if (v->getCategory() == INTEGRAL) return v->getInt();
    fail(fn, std::string(what) + " must be a date");
}

double numberArg(const ConstantSP& v, const char* fn, const char* what) {
    if (!v->isScalar() || !isNumeric(v) || v->isNull()) fail(fn, std::string(what) + " must be a non-null number");
    return v->getDouble();
}

int frequencyArg(const ConstantSP& v, const char* fn) {
    long long f = requireInteger(v, fn, "frequency");
    if (f != 1 && f != 2 && f != 4 && f != 12) fail(fn, "frequency must be 1, 2, 4 or 12");
    return static_cast<int>(f);
}

DayCount dayCountArg(const ConstantSP& v, const char* fn) {
    std::string s = requireText(v, fn, "dayCountConvention");
    if (s == "ActualActual") return DayCount::ActualActual;
    if (s == "Actual365") return DayCount::Actual365;
    if (s == "Actual360") return DayCount::Actual360;
    if (s == "Thirty360") return DayCount::Thirty360;
    fail(fn, "dayCountConvention must be ActualActual, Actual365, Actual360 or Thirty360");
}

double couponOfType(const ConstantSP& type, double coupon, const char* fn) {
    std::string s = requireText(type, fn, "bondType");
    if (s == "FixedRate") return coupon;
    if (s == "Discount" || s == "ZeroCoupon") return 0;
    fail(fn, "bondType must be FixedRate, Discount or ZeroCoupon");
}

// The bond of the long form's first eight arguments.
Bond longBond(Args& a, const char* fn) {
    Bond b;
    b.start = dateArg(a[0], fn, "start");
    b.maturity = dateArg(a[1], fn, "maturity");
    b.coupon = numberArg(a[3], fn, "coupon");
    b.frequency = frequencyArg(a[4], fn);
    b.dayCount = dayCountArg(a[5], fn);
    b.coupon = couponOfType(a[6], b.coupon, fn);
    b.settlement = dateArg(a[7], fn, "settlement");
    if (b.settlement < b.start) fail(fn, "The settlement date must not be before the start date");
    return b;
}

// The yield of the long form's price and priceType.
double longYield(const Bond& b, Args& a, const char* fn) {
    double price = numberArg(a[8], fn, "price");
    std::string type = requireText(a[9], fn, "priceType");
    if (type == "YTM") return price;
    if (type == "DirtyPrice") return solveYield(b, price, fn);
    if (type == "CleanPrice") return solveYield(b, price + accruedInterest(b, fn), fn);
    fail(fn, "priceType must be YTM, CleanPrice or DirtyPrice");
}

// (bond, yield) of either pricing form.
void pricingArgs(Args& a, const char* fn, Bond& b, double& y) {
    if (a.size() == 5) {
        b.settlement = dateArg(a[0], fn, "settlement");
        b.maturity = dateArg(a[1], fn, "maturity");
        b.coupon = numberArg(a[2], fn, "coupon");
        y = numberArg(a[3], fn, "yield");
        b.frequency = frequencyArg(a[4], fn);
        return;
    }
    if (a.size() < 10) fail(fn, "Expect 5 arguments or 10 to 11 arguments");
    b = longBond(a, fn);
    y = longYield(b, a, fn);
}

ConstantSP bondDuration(Call& c) {
    Bond b;
    double y;
    pricingArgs(c.args, c.name, b, y);
    return doubleScalar(analyse(b, y, c.name).duration);
}

ConstantSP bondConvexity(Call& c) {
    Bond b;
    double y;
    pricingArgs(c.args, c.name, b, y);
    return doubleScalar(analyse(b, y, c.name).convexity);
}

ConstantSP bondDirtyPrice(Call& c) {
    Bond b;
    double y;
    pricingArgs(c.args, c.name, b, y);
    return doubleScalar(analyse(b, y, c.name).price);
}

ConstantSP bondAccrInt(Call& c) {
    const char* fn = c.name;
    Bond b;
    if (c.size() == 4) {
        b.settlement = dateArg(c[0], fn, "settlement");
        b.maturity = dateArg(c[1], fn, "maturity");
        b.coupon = numberArg(c[2], fn, "coupon");
        b.frequency = frequencyArg(c[3], fn);
    } else if (c.size() >= 8) {
        b = longBond(c.args, fn);
    } else {
        c.fail("Expect 4 arguments or 8 to 9 arguments");
    }
    return doubleScalar(accruedInterest(b, fn));
}

ConstantSP bondYield(Call& c) {
    const char* fn = c.name;
    Bond b;
    if (c.size() == 5) {
        b.settlement = dateArg(c[0], fn, "settlement");
        b.maturity = dateArg(c[1], fn, "maturity");
        b.coupon = numberArg(c[2], fn, "coupon");
        double dirty = numberArg(c[3], fn, "dirtyPrice");
        b.frequency = frequencyArg(c[4], fn);
        return doubleScalar(solveYield(b, dirty, fn));
    }
    if (c.size() < 10) c.fail("Expect 5 arguments or 10 to 11 arguments");
    b = longBond(c.args, fn);
    return doubleScalar(longYield(b, c.args, fn));
}

}  // namespace

const Family bondFunctions{{
    fn<"bondDuration", &bondDuration>(5, 11, Kind::Scalar,
                                      "bondDuration(settlement, maturity, coupon, yield, frequency, ...)"),
    fn<"bondConvexity", &bondConvexity>(5, 11, Kind::Scalar,
                                        "bondConvexity(settlement, maturity, coupon, yield, frequency, ...)"),
    fn<"bondDirtyPrice", &bondDirtyPrice>(5, 11, Kind::Scalar,
                                          "bondDirtyPrice(settlement, maturity, coupon, yield, frequency, ...)"),
    fn<"bondAccrInt", &bondAccrInt>(4, 9, Kind::Scalar, "bondAccrInt(settlement, maturity, coupon, frequency, ...)"),
    fn<"bondYield", &bondYield>(5, 11, Kind::Scalar,
                                "bondYield(settlement, maturity, coupon, dirtyPrice, frequency, ...)"),
}};

}  // namespace qrn::builtin
