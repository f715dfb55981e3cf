// Autocorrelation: acf (the sample autocorrelation function, each lag's
// autocovariance over the whole series divided by the variance) and autocorr
// (the Pearson correlation of a series with itself shifted by a lag).
#include <cmath>

#include "NumericSupport.h"

namespace qrn::builtin {

namespace {

// acf(X, maxLag): autocorrelations at lags 0..maxLag.
ConstantSP acfFn(Call& c) {
    const char* fn = c.name;
    std::vector<double> x = readVector(c[0], fn, "X");
    long long maxLag = readInteger(c[1], fn, "maxLag");
    if (maxLag < 0 || maxLag >= static_cast<long long>(x.size())) reject(fn, "maxLag must be 0 to size(X) - 1");
    double mean = 0;
    for (double v : x) mean += v;
    mean /= x.size();
    std::vector<double> out(maxLag + 1);
    double c0 = 0;
    for (double v : x) c0 += (v - mean) * (v - mean);
    for (long long k = 0; k <= maxLag; ++k) {
        double s = 0;
        for (size_t i = k; i < x.size(); ++i) s += (x[i] - mean) * (x[i - k] - mean);
        out[k] = c0 > 0 ? s / c0 : NAN;
    }
    return vectorValue(out);
}

// autocorr(X, lag): corr(X[lag:], X[:-lag]) over the pairs where both are present.
ConstantSP autocorrFn(Call& c) {
    const char* fn = c.name;
    std::vector<double> x = readVectorWithNulls(c[0], fn, "X");
    long long lag = readInteger(c[1], fn, "lag");
    if (lag < 0) reject(fn, "lag must not be negative");
    std::vector<double> p, q;
    for (size_t i = lag; i < x.size(); ++i)
        if (!isNullDouble(x[i]) && !isNullDouble(x[i - lag])) p.push_back(x[i]), q.push_back(x[i - lag]);
    if (p.size() < 2) return doubleNull();
    double mp = 0, mq = 0;
    for (size_t i = 0; i < p.size(); ++i) mp += p[i], mq += q[i];
    mp /= p.size(), mq /= q.size();
    double spq = 0, spp = 0, sqq = 0;
    for (size_t i = 0; i < p.size(); ++i)
        spq += (p[i] - mp) * (q[i] - mq), spp += (p[i] - mp) * (p[i] - mp), sqq += (q[i] - mq) * (q[i] - mq);
    return doubleScalar(spp > 0 && sqq > 0 ? spq / std::sqrt(spp * sqq) : NAN);
}

}  // namespace

const Family timeSeriesStatistics{{
    fn<"acf", &acfFn>(2, 2, Kind::Scalar, "acf(X, maxLag)"),
    fn<"autocorr", &autocorrFn>(2, 2, Kind::Scalar, "autocorr(X, lag)"),
}};

}  // namespace qrn::builtin
