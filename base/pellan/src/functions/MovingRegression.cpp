// Least-squares lines of Y on X through each moving window: mslr (intercept
// and slope) and mmse (the same linear minimum-mean-squared-error estimator
// with its error). Each window is the row and the window - 1 rows before it,
// over the pairs where both Y and X are present; results are null before
// minPeriods rows and where a window has fewer than two pairs or X does not
// vary. Windows are summed about their own means, so large offsets cost no
// precision, and updated as they slide, so a row costs the same at any window.
#include <cmath>

#include "Executors.h"
#include "NumericSupport.h"

namespace qrn::builtin {

namespace {

struct Lines {
    std::vector<double> alpha, beta, mse;
};

// Count, means and co-moments of the pairs in a window, updated as pairs enter
// and leave (Welford's updates run both ways).
struct PairMoments {
    double k = 0, mx = 0, my = 0, cxx = 0, cxy = 0, cyy = 0;
    void add(double x, double y) {
        k += 1;
        double dx = x - mx, dy = y - my;
        mx += dx / k, my += dy / k;
        cxx += dx * (x - mx), cxy += dx * (y - my), cyy += dy * (y - my);
    }
    void remove(double x, double y) {
        if (k <= 1) {
            *this = PairMoments();
            return;
        }
        k -= 1;
        double dx = x - mx, dy = y - my;
        mx -= dx / k, my -= dy / k;
        cxx -= dx * (x - mx), cxy -= dx * (y - my), cyy -= dy * (y - my);
    }
};

Lines movingLines(Call& c) {
    std::vector<double> y = readVectorWithNulls(c[0], c.name, "Y"), x = readVectorWithNulls(c[1], c.name, "X");
    if (c[0]->isScalar() || c[1]->isScalar()) reject(c.name, "Y and X must be vectors");
    if (x.size() != y.size()) reject(c.name, "Y and X must have the same length");
    Window w = windowArgs(c.args, 2, c.name);
    size_t n = x.size(), size = static_cast<size_t>(w.size);
    Lines r{std::vector<double>(n, NAN), std::vector<double>(n, NAN), std::vector<double>(n, NAN)};
    auto present = [&](size_t i) {
        return !isNullDouble(x[i]) && !isNullDouble(y[i]) && std::isfinite(x[i]) && std::isfinite(y[i]);
    };
    PairMoments m;
    for (size_t i = 0; i < n; ++i) {
        size_t from = i + 1 > size ? i + 1 - size : 0;
        auto afresh = [&] {
            m = PairMoments();
            for (size_t j = from; j <= i; ++j)
                if (present(j)) m.add(x[j], y[j]);
        };
        // Summed afresh once per window length, so that rounding from the
        // updates never builds up over more than one window, and wherever X
        // barely varies, so that a constant X is told apart from rounding.
        if (i % size == 0) {
            afresh();
        } else {
            if (present(i)) m.add(x[i], y[i]);
            if (from > 0 && present(from - 1)) m.remove(x[from - 1], y[from - 1]);
            if (m.k >= 2 && !(m.cxx > 1e-14 * m.k * m.mx * m.mx)) afresh();
        }
        if (static_cast<INDEX>(i + 1) < w.minPeriods || m.k < 2 || !(m.cxx > 0)) continue;
        r.beta[i] = m.cxy / m.cxx;
        r.alpha[i] = m.my - r.beta[i] * m.mx;
        r.mse[i] = std::max(0.0, m.cyy - m.cxy * m.cxy / m.cxx) / m.k;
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
