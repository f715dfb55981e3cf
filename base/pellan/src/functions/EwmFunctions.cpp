// Exponentially weighted statistics: ewmMean, ewmVar, ewmStd, ewmCov and
// ewmCorr (X, [com], [span], [halfLife], [alpha], [minPeriods=0],
// [adjust=true], [ignoreNA=false]); exactly one of com, span, halfLife and
// alpha is given (the others void).
//
// With adjust the weight of the observation k steps back is (1 - alpha)^k;
// without it the recursive form mean = (1 - alpha) mean + alpha x. Unless
// ignoreNA, weights follow absolute positions (a null still ages the earlier
// observations). The variance and covariance are bias-corrected by
// (sum w)^2 / ((sum w)^2 - sum w^2). A row shows the statistic of the
// observations so far once minPeriods of them are present.
#include <cmath>

#include "FunctionSupport.h"
#include "Scalar.h"
#include "VectorUtil.h"

namespace qrn::builtin {

namespace {

struct EwmParams {
    double alpha = 0;
    long long minPeriods = 0;
    bool adjust = true;
    bool ignoreNA = false;
};

bool given(Args& a, size_t i) { return a.size() > i && !a[i]->isNothing() && !(a[i]->getType() == DT_VOID); }

EwmParams ewmParams(Args& a, size_t first, const char* fn) {
    EwmParams s;
    int count = 0;
    if (given(a, first)) {
        double com = a[first]->getDouble();
        if (!(com >= 0)) fail(fn, "com must not be negative");
        s.alpha = 1 / (1 + com), ++count;
    }
    if (given(a, first + 1)) {
        double span = a[first + 1]->getDouble();
        if (!(span >= 1)) fail(fn, "span must be at least 1");
        s.alpha = 2 / (span + 1), ++count;
    }
    if (given(a, first + 2)) {
        double h = a[first + 2]->getDouble();
        if (!(h > 0)) fail(fn, "halfLife must be positive");
        s.alpha = 1 - std::exp(std::log(0.5) / h), ++count;
    }
    if (given(a, first + 3)) {
        double al = a[first + 3]->getDouble();
        if (!(al > 0 && al <= 1)) fail(fn, "alpha must be in (0, 1]");
        s.alpha = al, ++count;
    }
    if (count != 1) fail(fn, "Give exactly one of com, span, halfLife and alpha");
    if (given(a, first + 4)) s.minPeriods = requireInteger(a[first + 4], fn, "minPeriods");
    if (given(a, first + 5)) s.adjust = a[first + 5]->getBool() != 0;
    if (given(a, first + 6)) s.ignoreNA = a[first + 6]->getBool() != 0;
    return s;
}

enum class Stat { Mean, Var, Std, Cov, Corr };

ConstantSP ewm(Args& a, Stat stat, const char* fn) {
    bool pair = stat == Stat::Cov || stat == Stat::Corr;
    const ConstantSP& xv = a[0];
    if (!xv->isVector()) fail(fn, "X must be a vector");
    requireNumeric(xv, fn, "X");
    if (pair && (!a[1]->isVector() || a[1]->size() != xv->size())) fail(fn, "X and Y must be vectors of one length");
    EwmParams s = ewmParams(a, pair ? 2 : 1, fn);
    Doubles x(xv, fn);
    std::unique_ptr<Doubles> yp(pair ? new Doubles(a[1], fn) : nullptr);
    const Doubles& y = pair ? *yp : x;
    INDEX n = x.size();
    double* out;
    VectorSP r = newDoubles(n, out);
    double decay = 1 - s.alpha;
    double sw = 0, sw2 = 0, sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
    long long seen = 0;
    for (INDEX i = 0; i < n; ++i) {
        bool present = !isNullDouble(x[i]) && !isNullDouble(y[i]);
        if (seen > 0 && (present || !s.ignoreNA)) {
            sw *= decay, sw2 *= decay * decay, sx *= decay, sy *= decay;
            sxx *= decay, syy *= decay, sxy *= decay;
        }
        if (present) {
            // the recursive form gives each new observation alpha, the first one 1
            double w = s.adjust || seen == 0 ? 1.0 : s.alpha;
            sw += w, sw2 += w * w, sx += w * x[i], sy += w * y[i];
            sxx += w * x[i] * x[i], syy += w * y[i] * y[i], sxy += w * x[i] * y[i];
            ++seen;
            if (!s.adjust) {
                // the recursive form carries the past as one observation of weight 1
                double k = 1 / sw;
                sx *= k, sy *= k, sxx *= k, syy *= k, sxy *= k, sw2 *= k * k, sw = 1;
            }
        }
        double v = NAN;
        if (seen > 0 && seen >= s.minPeriods) {
            double mx = sx / sw, my = sy / sw;
            double corr = sw * sw - sw2;
            double cxx = (sxx / sw - mx * mx), cyy = (syy / sw - my * my), cxy = (sxy / sw - mx * my);
            double unbias = corr > 0 ? sw * sw / corr : NAN;
            switch (stat) {
                case Stat::Mean: v = mx; break;
                case Stat::Var: v = cxx * unbias; break;
                case Stat::Std: v = cxx * unbias; v = v < 0 ? 0 : std::sqrt(v); break;
                case Stat::Cov: v = cxy * unbias; break;
                case Stat::Corr: v = cxx > 0 && cyy > 0 ? cxy / std::sqrt(cxx * cyy) : NAN; break;
            }
        }
        out[i] = std::isfinite(v) ? v : DOUBLE_NULL;
    }
    markDoubleNulls(r, out, n);
    return r;
}

ConstantSP ewmMeanFn(Call& c) { return ewm(c.args, Stat::Mean, c.name); }
ConstantSP ewmVarFn(Call& c) { return ewm(c.args, Stat::Var, c.name); }
ConstantSP ewmStdFn(Call& c) { return ewm(c.args, Stat::Std, c.name); }
ConstantSP ewmCovFn(Call& c) { return ewm(c.args, Stat::Cov, c.name); }
ConstantSP ewmCorrFn(Call& c) { return ewm(c.args, Stat::Corr, c.name); }

}  // namespace

const Family ewmFunctions{{
    fn<"ewmMean", &ewmMeanFn>(2, 8, Kind::Series,
                              "ewmMean(X, [com], [span], [halfLife], [alpha], [minPeriods=0], [adjust=true], [ignoreNA=false])"),
    fn<"ewmVar", &ewmVarFn>(2, 8, Kind::Series,
                            "ewmVar(X, [com], [span], [halfLife], [alpha], [minPeriods=0], [adjust=true], [ignoreNA=false])"),
    fn<"ewmStd", &ewmStdFn>(2, 8, Kind::Series,
                            "ewmStd(X, [com], [span], [halfLife], [alpha], [minPeriods=0], [adjust=true], [ignoreNA=false])"),
    fn<"ewmCov", &ewmCovFn>(3, 9, Kind::Series,
                            "ewmCov(X, Y, [com], [span], [halfLife], [alpha], [minPeriods=0], [adjust=true], [ignoreNA=false])"),
    fn<"ewmCorr", &ewmCorrFn>(3, 9, Kind::Series,
                              "ewmCorr(X, Y, [com], [span], [halfLife], [alpha], [minPeriods=0], [adjust=true], [ignoreNA=false])"),
}};

}  // namespace qrn::builtin
