// Least-squares lines of Y on X through each moving window: mslr (intercept
// and slope) and mmse (the same linear minimum-mean-squared-error estimator
// with its error). Each window is the row and the window - 1 rows before it,
// over the pairs where both Y and X are present; results are null before
// minPeriods rows and where a window has fewer than two pairs or X does not
// vary. Windows are summed about their own means, so large offsets cost no
// precision.
#include <cmath>

#include "Executors.h"
#include "NumericSupport.h"

namespace qrn::builtin {

namespace {

struct Lines {
    std::vector<double> alpha, beta, mse;
};

Lines movingLines(Call& c) {
    std::vector<double> y = readVectorWithNulls(c[0], c.name, "Y"), x = readVectorWithNulls(c[1], c.name, "X");
    if (c[0]->isScalar() || c[1]->isScalar()) reject(c.name, "Y and X must be vectors");
    if (x.size() != y.size()) reject(c.name, "Y and X must have the same length");
    Window w = windowArgs(c.args, 2, c.name);
    size_t n = x.size();
    Lines r{std::vector<double>(n, NAN), std::vector<double>(n, NAN), std::vector<double>(n, NAN)};
    auto present = [&](size_t i) {
        return !isNullDouble(x[i]) && !isNullDouble(y[i]) && std::isfinite(x[i]) && std::isfinite(y[i]);
    };
    for (size_t i = 0; i < n; ++i) {
        if (static_cast<INDEX>(i + 1) < w.minPeriods) continue;
        size_t from = i + 1 > static_cast<size_t>(w.size) ? i + 1 - w.size : 0;
        double k = 0, sx = 0, sy = 0;
        for (size_t j = from; j <= i; ++j)
            if (present(j)) k += 1, sx += x[j], sy += y[j];
        if (k < 2) continue;
        double mx = sx / k, my = sy / k, sxx = 0, sxy = 0, syy = 0;
        for (size_t j = from; j <= i; ++j) {
            if (!present(j)) continue;
            double dx = x[j] - mx, dy = y[j] - my;
            sxx += dx * dx, sxy += dx * dy, syy += dy * dy;
        }
        if (!(sxx > 0)) continue;
        r.beta[i] = sxy / sxx;
        r.alpha[i] = my - r.beta[i] * mx;
        r.mse[i] = std::max(0.0, syy - sxy * sxy / sxx) / k;
    }
    return r;
}

// mslr(Y, X, window, [minPeriods]): a dictionary of "alpha" (intercept) and
// "beta" (slope) of the simple linear regression in each window.
ConstantSP mslrFn(Call& c) {
    Lines l = movingLines(c);
    return Results().set("alpha", vectorValue(l.alpha)).set("beta", vectorValue(l.beta)).value();
}

// mmse(Y, X, window, [minPeriods]): the linear minimum-mean-squared-error
// estimator alpha + beta X of Y in each window: "alpha", "beta" and "mse", the
// mean squared error of the estimate over the window's pairs.
ConstantSP mmseFn(Call& c) {
    Lines l = movingLines(c);
    Results r;
    r.set("alpha", vectorValue(l.alpha)).set("beta", vectorValue(l.beta)).set("mse", vectorValue(l.mse));
    return r.value();
}

}  // namespace

const Family movingRegression{{
    fn<"mslr", &mslrFn>(3, 4, Kind::Scalar, "mslr(Y, X, window, [minPeriods])"),
    fn<"mmse", &mmseFn>(3, 4, Kind::Scalar, "mmse(Y, X, window, [minPeriods])"),
}};

}  // namespace qrn::builtin
