// Unit-root and cointegration tests on Eigen: adfuller (the augmented
// Dickey-Fuller test, lags chosen by an information criterion) and coint (the
// augmented Engle-Granger test). p-values are MacKinnon's (1994) approximate
// asymptotic distribution functions, critical values his (2010) response
// surfaces in the sample size; the tables below are the coefficients
// published there.
#define EIGEN_USE_BLAS
#include <Eigen/Dense>

#include <boost/math/distributions/normal.hpp>

#include <cmath>
#include <limits>

#include "NumericSupport.h"
#include "Scalar.h"

namespace qrn::builtin {

namespace {

using Mat = Eigen::MatrixXd;
using Vec = Eigen::VectorXd;

namespace mackinnon {
// Rows: regression "n", "c", "ct", "ctt"; columns: N = 1..6 series.
constexpr double tauMax[4][6] = {
    {INFINITY, 1.51, 0.86, 0.88, 1.05, 1.24},
    {2.74, 0.92, 0.55, 0.61, 0.79, 1.0},
    {0.7, 0.63, 0.71, 0.93, 1.19, 1.42},
    {0.54, 0.79, 1.08, 1.43, 3.49, 1.92},
};
// mackinnonP returns 0 below this bound, just as it returns 1 above tauMax; the polynomials are
// only evaluated between the two.
constexpr double tauMin[4][6] = {
    {-19.04, -19.62, -21.21, -23.25, -21.63, -25.74},
    {-18.83, -18.86, -23.48, -28.07, -25.96, -23.27},
    {-16.18, -21.15, -25.37, -26.63, -26.53, -26.18},
    {-17.17, -21.1, -24.33, -24.03, -24.33, -28.22},
};
// The switch point in mackinnonP: a statistic at or below it uses the three tauSmallP terms, and
// one above it uses the four tauLargeP terms.
constexpr double tauStar[4][6] = {
    {-1.04, -1.53, -2.68, -3.09, -3.07, -3.77},
    {-1.61, -2.62, -3.13, -3.47, -3.78, -3.93},
    {-2.89, -3.19, -3.5, -3.65, -3.8, -4.36},
    {-3.21, -3.51, -3.81, -3.83, -4.12, -4.63},
};
// Polynomial in the statistic, lowest power first: below tauStar (three terms), above it (four).
constexpr double tauSmallP[4][6][3] = {
    {{0.6344, 1.2378, 0.032496000000000004}, {1.9129, 1.3857, 0.035322}, {2.7648, 1.4502, 0.034186}, {3.4336, 1.4835, 0.0319}, {4.0999, 1.5533, 0.0359}, {4.5388, 1.5344, 0.029807}},
    {{2.1659, 1.4412, 0.038269000000000004}, {2.92, 1.5012, 0.039796}, {3.4699, 1.4856, 0.03164}, {3.9673, 1.4777, 0.026315}, {4.5509, 1.5338, 0.029545}, {5.1399, 1.6036, 0.034445}},
    {{3.2512, 1.6047, 0.049588}, {3.6646, 1.5419, 0.036448}, {4.0983, 1.5173, 0.029897999999999997}, {4.5844, 1.5338, 0.028796}, {5.0722, 1.5634, 0.029472}, {5.53, 1.5914, 0.030392000000000002}},
    {{4.0003, 1.658, 0.048288000000000005}, {4.3534, 1.6016, 0.037947}, {4.7343, 1.5768, 0.032396}, {5.214, 1.6077, 0.033449}, {5.6481, 1.6274, 0.033455}, {5.9296, 1.5929, 0.028222999999999998}},
};
// Indexed like tauSmallP, as [regression row][N - 1][power].
constexpr double tauLargeP[4][6][4] = {
    {{0.4797, 0.9355700000000001, -0.06999, 0.033066}, {1.5578, 0.8558, -0.20830000000000004, -0.033549}, {2.2268, 0.68093, -0.32362, -0.054447999999999996}, {2.7654, 0.64502, -0.30811000000000005, -0.044946}, {3.2684, 0.6805100000000001, -0.26778, -0.034971999999999996}, {3.7268, 0.7167, -0.23648, -0.028288000000000004}},
    {{1.7339, 0.9320200000000001, -0.12745, -0.010368}, {2.1945, 0.64695, -0.29198, -0.042377000000000005}, {2.5893, 0.45168, -0.36529, -0.050074}, {3.0387, 0.45452000000000004, -0.33666, -0.041921}, {3.5049, 0.5209800000000001, -0.29158, -0.033468}, {3.9489, 0.58933, -0.25359, -0.02721}},
    {{2.5261, 0.6165400000000001, -0.37956, -0.060285000000000005}, {2.85, 0.5272, -0.36622, -0.051695000000000005}, {3.221, 0.5255, -0.32685000000000003, -0.041501}, {3.652, 0.59758, -0.27483, -0.032081}, {4.0712, 0.6642800000000001, -0.23464000000000002, -0.02546}, {4.4735, 0.71757, -0.20681, -0.021196000000000003}},
    {{3.0778, 0.49529, -0.4147700000000001, -0.059359}, {3.4713, 0.5967, -0.32507, -0.042286000000000004}, {3.8637, 0.67852, -0.26286000000000004, -0.031381}, {4.2736, 0.7619900000000001, -0.21534, -0.024026000000000002}, {4.6679, 0.8261799999999999, -0.18220000000000003, -0.019147}, {5.0009, 0.83735, -0.16994, -0.016928000000000002}},
};
// Critical values at 1%, 5%, 10%: polynomials in 1 / nobs, lowest power first, N = 1..12
// (no-constant regressions: N = 1 only).
constexpr double critN[1][3][4] = {
    {{-2.56574, -2.2358, -3.627, 0.0}, {-1.941, -0.2686, -3.365, 31.223}, {-1.61682, 0.2656, -2.714, 25.364}},
};
// Row N - 1 holds, for each of 1%, 5% and 10%, the coefficients of b0 + b1/nobs + b2/nobs^2 +
// b3/nobs^3. The callers in this file only read rows 1 to 6, because coint allows at most 5
// columns plus Y0.
constexpr double critC[12][3][4] = {
    {{-3.43035, -6.5393, -16.786, -79.433}, {-2.86154, -2.8903, -4.234, -40.04}, {-2.56677, -1.5384, -2.809, 0.0}},
    {{-3.89644, -10.9519, -33.527, 0.0}, {-3.33613, -6.1101, -6.823, 0.0}, {-3.04445, -4.2412, -2.72, 0.0}},
    {{-4.29374, -14.4354, -33.195, 47.433}, {-3.74066, -8.5632, -10.852, 27.982}, {-3.45218, -6.2143, -3.718, 0.0}},
    {{-4.64332, -18.1031, -37.972, 0.0}, {-4.096, -11.2349, -11.175, 0.0}, {-3.8102, -8.3931, -4.137, 0.0}},
    {{-4.95756, -21.8883, -45.142, 0.0}, {-4.41519, -14.0405, -12.575, 0.0}, {-4.13157, -10.7417, -3.784, 0.0}},
    {{-5.24568, -25.6688, -57.737, 88.639}, {-4.70693, -16.9178, -17.492, 60.007}, {-4.42501, -13.1875, -5.104, 27.877}},
    {{-5.51233, -29.576, -69.398, 164.295}, {-4.97684, -19.9021, -22.045, 110.761}, {-4.69648, -15.7315, -5.104, 27.877}},
    {{-5.76202, -33.5258, -82.189, 256.289}, {-5.22924, -23.0023, -24.646, 144.479}, {-4.95007, -18.3959, -7.344, 94.872}},
    {{-5.99742, -37.6572, -87.365, 248.316}, {-5.46697, -26.2057, -26.627, 176.382}, {-5.18897, -21.1377, -9.484, 172.704}},
    {{-6.22103, -41.7154, -102.68, 389.33}, {-5.69244, -29.4521, -30.994, 251.016}, {-5.41533, -24.0006, -7.514, 163.049}},
    {{-6.43377, -46.0084, -106.809, 352.752}, {-5.90714, -32.8336, -30.275, 249.994}, {-5.63086, -26.9693, -4.083, 151.427}},
    {{-6.6379, -50.2095, -124.156, 579.622}, {-6.11279, -36.2681, -32.505, 314.802}, {-5.83724, -29.9864, -2.686, 184.116}},
};
// Same layout as critC, for the "ct" regression.
constexpr double critCt[12][3][4] = {
    {{-3.95877, -9.0531, -28.428, -134.155}, {-3.41049, -4.3904, -9.036, -45.374}, {-3.12705, -2.5856, -3.925, -22.38}},
    {{-4.32762, -15.4387, -35.679, 0.0}, {-3.78057, -9.5106, -12.074, 0.0}, {-3.49631, -7.0815, -7.538, 21.892}},
    {{-4.66305, -18.7688, -49.793, 104.244}, {-4.1189, -11.8922, -19.031, 77.332}, {-3.83511, -9.0723, -8.504, 35.403}},
    {{-4.9694, -22.4694, -52.599, 51.314}, {-4.42871, -14.5876, -18.228, 39.647}, {-4.14633, -11.25, -9.873, 54.109}},
    {{-5.25276, -26.2183, -59.631, 50.646}, {-4.71537, -17.3569, -22.66, 91.359}, {-4.43422, -13.6078, -10.238, 76.781}},
    {{-5.51727, -29.976, -75.222, 202.253}, {-4.98228, -20.305, -25.224, 132.03}, {-4.70233, -16.1253, -9.836, 94.272}},
    {{-5.76537, -33.9165, -84.312, 245.394}, {-5.23299, -23.3328, -28.955, 182.342}, {-4.95405, -18.7352, -10.168, 120.575}},
    {{-6.00003, -37.8892, -96.428, 335.92}, {-5.46971, -26.4771, -31.034, 220.165}, {-5.19183, -21.4328, -10.726, 157.955}},
    {{-6.22288, -41.9496, -109.881, 466.068}, {-5.69447, -29.7152, -33.784, 273.002}, {-5.41738, -24.2882, -8.584, 169.891}},
    {{-6.43551, -46.1151, -120.814, 566.823}, {-5.90887, -33.0251, -37.208, 346.189}, {-5.63255, -27.2042, -6.792, 177.666}},
    {{-6.63894, -50.4287, -128.997, 642.781}, {-6.11404, -36.461, -36.246, 348.554}, {-5.8385, -30.1995, -5.163, 210.338}},
    {{-6.83488, -54.7119, -139.8, 736.376}, {-6.31127, -39.9676, -37.021, 406.051}, {-6.0365, -33.2381, -6.606, 317.776}},
};
// Same layout as critC, for the "ctt" regression.
constexpr double critCtt[12][3][4] = {
    {{-4.37113, -11.5882, -35.819, -334.047}, {-3.83239, -5.9057, -12.49, -118.284}, {-3.55326, -3.6596, -5.293, -63.559}},
    {{-4.69276, -20.2284, -64.919, 88.884}, {-4.15387, -13.3114, -28.402, 72.741}, {-3.87346, -10.4637, -17.408, 66.313}},
    {{-4.99071, -23.5873, -76.924, 184.782}, {-4.45311, -15.7732, -32.316, 122.705}, {-4.1728, -12.4909, -17.912, 83.285}},
    {{-5.2678, -27.2836, -78.971, 137.871}, {-4.73244, -18.4833, -31.875, 111.817}, {-4.45268, -14.7199, -17.969, 101.92}},
    {{-5.52826, -30.9051, -92.49, 248.096}, {-4.99491, -21.236, -37.685, 194.208}, {-4.71587, -17.082, -18.631, 136.672}},
    {{-5.77379, -34.701, -105.937, 393.991}, {-5.24217, -24.2177, -39.153, 232.528}, {-4.96397, -19.6064, -18.858, 174.919}},
    {{-6.00609, -38.7383, -108.605, 365.208}, {-5.47664, -27.3005, -39.498, 246.918}, {-5.19921, -22.2617, -17.91, 208.494}},
    {{-6.22758, -42.7154, -119.622, 421.395}, {-5.69983, -30.4365, -44.3, 345.48}, {-5.4232, -24.9686, -19.688, 274.462}},
    {{-6.43933, -46.7581, -136.691, 651.38}, {-5.91298, -33.7584, -42.686, 346.629}, {-5.63704, -27.8965, -13.88, 236.975}},
    {{-6.64235, -50.9783, -145.462, 752.228}, {-6.11753, -37.056, -48.719, 473.905}, {-5.84215, -30.8119, -14.938, 316.006}},
    {{-6.83743, -55.2861, -152.651, 792.577}, {-6.31396, -40.5507, -46.771, 487.185}, {-6.03921, -33.895, -9.122, 285.164}},
    {{-7.02582, -59.6037, -166.368, 989.879}, {-6.50353, -44.0797, -47.242, 543.889}, {-6.22941, -36.9673, -10.868, 418.414}},
};
}  // namespace mackinnon

// Each value equals both the number of deterministic columns it adds and the row index into the
// tau tables, in the order n, c, ct, ctt.
enum class Trend { None = 0, Constant = 1, Linear = 2, Quadratic = 3 };

// optText supplies dflt when the argument is absent; any other text is rejected.
Trend trendArg(const Args& a, size_t i, const char* dflt, const char* fn, const char* what) {
    std::string s = optText(a, i, dflt, fn, what);
    if (s == "n") return Trend::None;
    if (s == "c") return Trend::Constant;
    if (s == "ct") return Trend::Linear;
    if (s == "ctt") return Trend::Quadratic;
    reject(fn, std::string(what) + " must be \"c\", \"ct\", \"ctt\" or \"n\"");
}

// Gives 0, 1, 2 or 3 columns: a constant, then t, then t^2.
int trendTerms(Trend t) { return t == Trend::None ? 0 : static_cast<int>(t); }

// MacKinnon's approximate p-value of the statistic for n integrated series.
double mackinnonP(double stat, Trend t, int n) {
    // With "c" and n = 1, a statistic of -3 is at or below tauStar (-1.61), so z = 2.1659 +
    // 1.4412·(-3) + 0.038269·9 ≈ -1.813, and the p-value is about 0.035.
    int r = static_cast<int>(t), c = n - 1;
    if (stat > mackinnon::tauMax[r][c]) return 1.0;
    if (stat < mackinnon::tauMin[r][c]) return 0.0;
    double z = 0, power = 1;
    if (stat <= mackinnon::tauStar[r][c]) {
        for (double k : mackinnon::tauSmallP[r][c]) z += k * power, power *= stat;
    } else {
        for (double k : mackinnon::tauLargeP[r][c]) z += k * power, power *= stat;
    }
    // The polynomial value is treated as a standard normal quantile, so its normal CDF is the
    // p-value.
    return boost::math::cdf(boost::math::normal(), z);
}

// Critical values at 1%, 5% and 10% for n series and nobs observations.
ConstantSP mackinnonCrit(Trend t, int n, double nobs) {
    // critN has only one row, so the no-constant case with more than one series is answered with
    // NaN below instead of being read from the table.
    const double(*table)[3][4] = t == Trend::None       ? mackinnon::critN
                                 : t == Trend::Constant ? mackinnon::critC
                                 : t == Trend::Linear   ? mackinnon::critCt
                                                        : mackinnon::critCtt;
    Results r;
    const char* keys[] = {"1%", "5%", "10%"};
    for (int level = 0; level < 3; ++level) {
        if (t == Trend::None && n > 1) {
            r.set(keys[level], NAN);
            continue;
        }
        double v = 0, power = 1;
        // power runs 1, 1/nobs, 1/nobs^2 and so on. For "c", n = 1, 5% and nobs = 100: -2.86154 -
        // 0.028903 - 0.000423 - 0.00004 ≈ -2.8909.
        for (double k : table[n - 1][level]) v += k * power, power /= nobs;
        r.set(keys[level], v);
    }
    return r.value();
}

// beta holds the coefficients and ssr the residual sum of squares. se stays empty when rank is
// below the column count, so callers check rank before reading se.
struct Fit {
    Vec beta;
    Vec se;
    double ssr;
    Eigen::Index rank;
};

// Column-pivoted QR solves the system even when the design is rank-deficient. Standard errors come
// from (R^T R)^-1, permuted back to the original column order and scaled by ssr / (rows - p).
Fit leastSquares(const Mat& x, const Vec& y) {
    Eigen::ColPivHouseholderQR<Mat> qr(x);
    Fit f;
    f.rank = qr.rank();
    f.beta = qr.solve(y);
    f.ssr = (y - x * f.beta).squaredNorm();
    Eigen::Index p = x.cols();
    // With deficient rank R is singular and cannot be inverted, so the fit returns without se.
    if (f.rank < p) return f;
    Mat r = qr.matrixR().topLeftCorner(p, p).triangularView<Eigen::Upper>();
    Mat rinv = r.triangularView<Eigen::Upper>().solve(Mat::Identity(p, p));
    Mat cov = qr.colsPermutation() * (rinv * rinv.transpose()) * qr.colsPermutation().transpose();
    f.se = (cov.diagonal() * (f.ssr / static_cast<double>(x.rows() - p))).cwiseSqrt();
    return f;
}

// Deterministic columns: a constant, t and t^2 for t = 1..rows.
void fillTrend(Mat& m, Eigen::Index at, Trend t) {
    // Writes only columns at .. at + terms - 1, and "n" writes none; the caller sizes the matrix.
    // Time starts at 1, not 0.
    for (Eigen::Index i = 0; i < m.rows(); ++i) {
        double s = static_cast<double>(i + 1);
        if (t != Trend::None) m(i, at) = 1;
        if (t == Trend::Linear || t == Trend::Quadratic) m(i, at + 1) = s;
        if (t == Trend::Quadratic) m(i, at + 2) = s * s;
    }
}

// None skips the search and fits exactly maxLag lags.
enum class AutoLag { None, Aic, Bic, TStat };

// The regression of dx[t] on x[t-1] and lags dx[t-1..t-lags] over the last
// `rows` differences; the trend columns first when `trendFirst`.
Mat adfDesign(const std::vector<double>& x, const std::vector<double>& dx, int lags, Eigen::Index rows, Trend t,
              bool trendFirst) {
    int nt = trendTerms(t);
    Mat m(rows, lags + 1 + nt);
    // Column order is the trend block, then x[t-1], then dx lags 1..lags, or x[t-1] first with the
    // trend last. The first order lets leftCols drop only trailing lags; the second puts the
    // tested coefficient at index 0.
    Eigen::Index off = trendFirst ? nt : 0, trendAt = trendFirst ? 0 : lags + 1;
    // Uses the last rows differences. With rows = dx.size() - lags, first equals lags, so d - k
    // never goes below 0.
    auto first = static_cast<Eigen::Index>(dx.size()) - rows;
    for (Eigen::Index i = 0; i < rows; ++i) {
        Eigen::Index d = first + i;
        // dx[d] = x[d+1] - x[d], so x[d] is the level just before that difference.
        m(i, off) = x[d];
        for (int k = 1; k <= lags; ++k) m(i, off + k) = dx[d - k];
    }
    if (nt) {
        Mat trend(rows, nt);
        fillTrend(trend, 0, t);
        m.middleCols(trendAt, nt) = trend;
    }
    return m;
}

// Copies the last rows entries of v into a Vec, aligned with the rows of adfDesign.
Vec tail(const std::vector<double>& v, Eigen::Index rows) {
    return Eigen::Map<const Vec>(v.data() + v.size() - rows, rows);
}

// stat is the t-statistic of the x[t-1] coefficient, and nobs is the row count of the final
// regression. icBest stays NaN when no automatic search runs.
struct Adf {
    double stat;
    int usedLag;
    Eigen::Index nobs;
    double icBest;
};

Adf augmentedDickeyFuller(const std::vector<double>& x, long long maxLag, bool lagGiven, Trend t, AutoLag autoLag,
                          const char* fn) {
    auto n = static_cast<long long>(x.size());
    int nt = trendTerms(t);
    // Integer division: n = 20 with "c" gives 20/2 - 1 - 1 = 8.
    long long bound = n / 2 - nt - 1;
    if (!lagGiven) {
        // n = 100 gives ceil(12·1) = 12. n = 20 gives ceil(12·0.2^0.25) = ceil(8.02) = 9, which is
        // capped at the bound of 8.
        maxLag = std::min(bound, static_cast<long long>(std::ceil(12.0 * std::pow(n / 100.0, 0.25))));
        if (maxLag < 0) reject(fn, "X is too short for the regression's deterministic terms");
    } else if (maxLag < 0 || maxLag > bound) {
        reject(fn, "maxLag must be 0 to " + std::to_string(std::max(bound, 0LL)) +
                       " (half the length of X less the deterministic terms and 1)");
    }
    // dx has n - 1 entries, where dx[i] = x[i+1] - x[i].
    std::vector<double> dx(x.size() - 1);
    for (size_t i = 0; i + 1 < x.size(); ++i) dx[i] = x[i + 1] - x[i];
    int lag = static_cast<int>(maxLag);
    double icBest = NAN;
    if (autoLag != AutoLag::None) {
        // Every candidate is fitted on the sample of the longest lag.
        Eigen::Index rows = static_cast<Eigen::Index>(dx.size()) - maxLag;
        Mat full = adfDesign(x, dx, lag, rows, t, true);
        Vec y = tail(dx, rows);
        std::vector<Fit> fits;
        std::vector<double> ic;
        for (int k = 0; k <= maxLag; ++k) {
            Fit f = leastSquares(full.leftCols(nt + 1 + k), y);
            double p = static_cast<double>(nt + 1 + k), r = static_cast<double>(rows);
            // The Gaussian log-likelihood with variance ssr/rows. AIC adds 2p and BIC adds
            // log(rows)·p to -2·llf.
            double llf = -r / 2 * (std::log(2 * M_PI) + std::log(f.ssr / r) + 1);
            ic.push_back(autoLag == AutoLag::Aic ? -2 * llf + 2 * p : -2 * llf + std::log(r) * p);
            fits.push_back(std::move(f));
        }
        if (autoLag == AutoLag::TStat) {
            // The longest lag whose own coefficient is significant at 5% (one-sided normal).
            for (lag = static_cast<int>(maxLag); lag >= 0; --lag) {
                const Fit& f = fits[lag];
                icBest = std::fabs(f.beta[f.beta.size() - 1] / f.se[f.se.size() - 1]);
                if (icBest >= 1.6448536269514722) break;
            }
            // The loop leaves lag at -1 when no candidate passes, so it falls back to 0 lags.
            if (lag < 0) lag = 0;
        } else {
            // The strict < keeps the shorter lag when two criteria tie.
            lag = 0;
            for (int k = 1; k <= maxLag; ++k)
                if (ic[k] < ic[lag]) lag = k;
            icBest = ic[lag];
        }
    }
    // The chosen lag is refitted on every difference it allows, so this sample can be longer than
    // the one used in the search.
    Eigen::Index rows = static_cast<Eigen::Index>(dx.size()) - lag;
    Mat design = adfDesign(x, dx, lag, rows, t, false);
    // At least one residual degree of freedom is needed, because leastSquares divides ssr by rows
    // - columns.
    if (rows <= design.cols()) reject(fn, "X is too short for the regression");
    Fit f = leastSquares(design, tail(dx, rows));
    if (f.rank < design.cols()) reject(fn, "the regression's columns are collinear");
    // With the trend placed last, column 0 is x[t-1], so beta[0]/se[0] is the Dickey-Fuller
    // statistic.
    return {f.beta[0] / f.se[0], lag, rows, icBest};
}

AutoLag autoLagArg(const Args& a, size_t i, const char* fn) {
    // The comparison ignores case, and an absent argument means AIC.
    if (!given(a, i)) return AutoLag::Aic;
    std::string s = readText(a[i], fn, "autoLag");
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (s == "aic") return AutoLag::Aic;
    if (s == "bic") return AutoLag::Bic;
    if (s == "t-stat") return AutoLag::TStat;
    if (s == "none") return AutoLag::None;
    reject(fn, "autoLag must be \"AIC\", \"BIC\", \"t-stat\" or \"none\"");
}

std::vector<double> series(const ConstantSP& v, const char* fn, const char* what) {
    std::vector<double> x = readVector(v, fn, what);
    // Four values are required and a constant series is refused; a constant series would leave the
    // levels and differences without variation to regress on.
    if (x.size() < 4) reject(fn, std::string(what) + " must hold at least 4 values");
    double lo = x[0], hi = x[0];
    for (double e : x) lo = std::min(lo, e), hi = std::max(hi, e);
    if (lo == hi) reject(fn, std::string(what) + " must not be constant");
    return x;
}

// adfuller(X, [maxLag], [regression="c"], [autoLag="AIC"]): the augmented
// Dickey-Fuller test of a unit root in X: "stat", "pValue", "usedLag", "nobs",
// "criticalValues" ("1%", "5%", "10%") and "icBest" (null without autoLag).
// maxLag defaults to ceil(12 (n / 100)^(1/4)); regression is "c", "ct", "ctt"
// or "n"; autoLag "AIC", "BIC", "t-stat" or "none" (use maxLag lags).
ConstantSP adfullerFn(Call& c) {
    std::vector<double> x = series(c[0], c.name, "X");
    bool lagGiven = given(c.args, 1);
    long long maxLag = lagGiven ? readInteger(c[1], c.name, "maxLag") : 0;
    Trend t = trendArg(c.args, 2, "c", c.name, "regression");
    AutoLag autoLag = autoLagArg(c.args, 3, c.name);
    Adf r = augmentedDickeyFuller(x, maxLag, lagGiven, t, autoLag, c.name);
    Results res;
    // One integrated series selects column 1 of the MacKinnon tables, and the trend selects the
    // row.
    res.set("stat", r.stat).set("pValue", mackinnonP(r.stat, t, 1));
    res.set("usedLag", longScalar(r.usedLag)).set("nobs", longScalar(r.nobs));
    // The critical values use the final regression's row count as nobs.
    res.set("criticalValues", mackinnonCrit(t, 1, static_cast<double>(r.nobs))).set("icBest", r.icBest);
    return res.value();
}

// coint(Y0, Y1, [trend="c"], [maxLag], [autoLag="AIC"]): the augmented
// Engle-Granger test of no cointegration between Y0 and the columns of Y1
// (up to 5): the ADF statistic of the residuals of Y0 on Y1 and the trend,
// "stat", "pValue" and "criticalValues" (null for trend "n").
ConstantSP cointFn(Call& c) {
    std::vector<double> y0 = series(c[0], c.name, "Y0");
    // y1 is then viewed as column-major data of rows × cols through Eigen::Map.
    Dense y1 = readMatrix(c[1], c.name, "Y1");
    if (y1.rows != static_cast<INDEX>(y0.size())) reject(c.name, "Y0 and Y1 must have the same number of rows");
    if (y1.cols < 1 || y1.cols > 5) reject(c.name, "Y1 must have 1 to 5 columns");
    Trend t = trendArg(c.args, 2, "c", c.name, "trend");
    bool lagGiven = given(c.args, 3);
    long long maxLag = lagGiven ? readInteger(c[3], c.name, "maxLag") : 0;
    AutoLag autoLag = autoLagArg(c.args, 4, c.name);
    auto n = static_cast<Eigen::Index>(y0.size());
    int nt = trendTerms(t);
    // The design is the Y1 columns followed by the deterministic columns; the intercept is placed
    // after the data.
    Mat x(n, y1.cols + nt);
    x.leftCols(y1.cols) = Eigen::Map<Mat>(y1.data(), y1.rows, y1.cols);
    if (nt) {
        Mat trend(n, nt);
        fillTrend(trend, 0, t);
        x.rightCols(nt) = trend;
    }
    Vec y = Eigen::Map<Vec>(y0.data(), n);
    if (n <= x.cols()) reject(c.name, "Y0 is too short for the regression");
    Fit f = leastSquares(x, y);
    if (f.rank < x.cols()) reject(c.name, "the columns of Y1 and the trend are collinear");
    Vec resid = y - x * f.beta;
    // Without a constant, the total sum of squares is uncentred, matching a regression without an
    // intercept.
    double tss = t == Trend::None ? y.squaredNorm() : (y.array() - y.mean()).matrix().squaredNorm();
    // Rejects when R² = 1 - ssr/tss reaches about 1 - 1.5e-6. The negated comparison also rejects
    // a NaN ratio.
    if (!(1 - f.ssr / tss < 1 - 100 * std::sqrt(std::numeric_limits<double>::epsilon())))
        reject(c.name, "Y0 and Y1 are almost perfectly collinear; the test is not reliable");
    std::vector<double> e(resid.data(), resid.data() + n);
    // The residuals already have the trend removed, so the ADF step adds no deterministic terms.
    Adf r = augmentedDickeyFuller(e, maxLag, lagGiven, Trend::None, autoLag, c.name);
    // The number of series in the cointegrating relation: Y0 plus each Y1 column, which is 2 to 6
    // and matches the table columns.
    int k = static_cast<int>(y1.cols) + 1;
    Results res;
    res.set("stat", r.stat).set("pValue", mackinnonP(r.stat, t, k));
    // The critical values use n - 1 as nobs rather than the ADF row count.
    res.set("criticalValues", mackinnonCrit(t, k, static_cast<double>(n - 1)));
    return res.value();
}

}  // namespace

const Family unitRootTests{{
    fn<"adfuller", &adfullerFn>(1, 4, Kind::Table, "adfuller(X, [maxLag], [regression=\"c\"], [autoLag=\"AIC\"])"),
    fn<"coint", &cointFn>(2, 5, Kind::Table, "coint(Y0, Y1, [trend=\"c\"], [maxLag], [autoLag=\"AIC\"])"),
}};

}  // namespace qrn::builtin
