// linearTimeTrend: the least-squares line through each moving window of a
// series against the positions 0..window-1 inside the window.
#include <cmath>

#include "NumericSupport.h"

namespace qrn::builtin {

namespace {

// linearTimeTrend(X, window): a dictionary of "intercept" (the line's value at
// the window's oldest position) and "slope" (change per position), one per
// element; null before the first full window and where a window holds fewer
// than two non-null values.
ConstantSP linearTimeTrendFn(Call& c) {
    const char* fn = c.name;
    std::vector<double> x = readVectorWithNulls(c[0], fn, "X");
    long long w = readInteger(c[1], fn, "window");
    if (w < 2) reject(fn, "window must be at least 2");
    auto n = static_cast<long long>(x.size());
    std::vector<double> intercept(x.size(), NAN), slope(x.size(), NAN);
    for (long long end = w - 1; end < n; ++end) {
        double k = 0, st = 0, sy = 0;
        long long start = end - w + 1;
        for (long long i = start; i <= end; ++i) {
            if (isNullDouble(x[i]) || !std::isfinite(x[i])) continue;
            k += 1, st += static_cast<double>(i - start), sy += x[i];
        }
        if (k < 2) continue;
        double mt = st / k, my = sy / k, stt = 0, sty = 0;
        for (long long i = start; i <= end; ++i) {
            if (isNullDouble(x[i]) || !std::isfinite(x[i])) continue;
            double t = static_cast<double>(i - start) - mt;
            stt += t * t, sty += t * (x[i] - my);
        }
        slope[end] = sty / stt;
        intercept[end] = my - slope[end] * mt;
    }
    return Results().set("intercept", vectorValue(intercept)).set("slope", vectorValue(slope)).value();
}

}  // namespace

const Family timeTrend{{
    fn<"linearTimeTrend", &linearTimeTrendFn>(2, 2, Kind::Scalar, "linearTimeTrend(X, window)"),
}};

}  // namespace qrn::builtin
