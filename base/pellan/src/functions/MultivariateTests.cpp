// Multivariate analysis of variance on Eigen: manova, the one-way test of
// equal mean vectors across groups by the eigenvalues of the hypothesis and
// error sums of squares and cross-products, with the usual F approximations
// of Wilks' lambda, Pillai's trace, the Hotelling-Lawley trace (McKeon's) and
// Roy's greatest root (an upper bound).
#define EIGEN_USE_BLAS
#include <Eigen/Dense>

#include <boost/math/distributions/fisher_f.hpp>

#include <algorithm>
#include <cmath>

#include "NumericSupport.h"
#include "VectorSupport.h"

namespace qrn::builtin {

namespace {

using Mat = Eigen::MatrixXd;
using Vec = Eigen::VectorXd;

ConstantSP statRow(double value, double df1, double df2, double f) {
    double p = std::isfinite(f) && df1 > 0 && df2 > 0
                   ? boost::math::cdf(boost::math::complement(boost::math::fisher_f(df1, df2), std::max(f, 0.0)))
                   : NAN;
    return Results().set("value", value).set("numDf", df1).set("denDf", df2).set("F", f).set("pValue", p).value();
}

// manova(Y, group): the columns of Y (a matrix or table, one row per
// observation) across the groups named by group (a vector of any type, no
// nulls). A dictionary of "wilksLambda", "pillaiTrace",
// "hotellingLawleyTrace" and "roysGreatestRoot", each with "value", "numDf",
// "denDf", "F" and "pValue".
ConstantSP manovaFn(Call& c) {
    Dense yd = readMatrix(c[0], c.name, "Y");
    const ConstantSP& g = c[1];
    if (g.isNull() || !(g->isVector() || g->isPair()) || g->getType() == DT_VOID || g->getType() == DT_ANY)
        reject(c.name, "group must be a vector of labels");
    if (g->size() != yd.rows) reject(c.name, "Y and group must have the same number of rows");
    for (INDEX i = 0; i < g->size(); ++i)
        if (isNullOrNaN(g, i)) reject(c.name, "group must not contain nulls");
    std::vector<INDEX> group, first;
    INDEX k = groupNumbers(g, group, first);
    Eigen::Index n = yd.rows, p = yd.cols;
    if (k < 2) reject(c.name, "group must hold at least two groups");
    if (p < 1) reject(c.name, "Y must have at least one column");
    if (n - k < p) reject(c.name, "there must be at least as many observations as groups plus columns of Y");
    Eigen::Map<Mat> y(yd.data(), n, p);
    Mat sums = Mat::Zero(k, p);
    Vec counts = Vec::Zero(k);
    for (Eigen::Index i = 0; i < n; ++i) sums.row(group[i]) += y.row(i), counts[group[i]] += 1;
    Mat means = counts.cwiseInverse().asDiagonal() * sums;
    Eigen::RowVectorXd grand = y.colwise().mean();
    Mat within = y;
    for (Eigen::Index i = 0; i < n; ++i) within.row(i) -= means.row(group[i]);
    Mat e = within.transpose() * within;
    Mat dev = means.rowwise() - grand;
    Mat h = dev.transpose() * counts.asDiagonal() * dev;
    // E must be of full rank: a column that is a combination of others within the groups has no test.
    Eigen::SelfAdjointEigenSolver<Mat> errors(e, Eigen::EigenvaluesOnly);
    if (!(errors.eigenvalues()[0] > 1e-12 * errors.eigenvalues()[p - 1]))
        reject(c.name, "the columns of Y are collinear");
    // theta: eigenvalues of (E + H)^-1 H, each in [0, 1).
    Eigen::GeneralizedSelfAdjointEigenSolver<Mat> eig(h, e + h, Eigen::EigenvaluesOnly);
    if (eig.info() != Eigen::Success) reject(c.name, "the columns of Y are collinear");
    double pd = static_cast<double>(p), q = static_cast<double>(k - 1), v = static_cast<double>(n - k);
    double wilks = 1, pillai = 0, hotelling = 0, roy = 0;
    for (Eigen::Index i = 0; i < eig.eigenvalues().size(); ++i) {
        double theta = eig.eigenvalues()[i];
        if (!(theta > 1e-8)) continue;
        wilks *= 1 - theta, pillai += theta, hotelling += theta / (1 - theta);
        roy = std::max(roy, theta / (1 - theta));
    }
    double s = std::min(pd, q), m = (std::fabs(pd - q) - 1) / 2, nn = (v - pd - 1) / 2;
    Results r;
    {
        double rr = v - (pd - q + 1) / 2, u = (pd * q - 2) / 4, df1 = pd * q;
        double t = pd * pd + q * q - 5 > 0 ? std::sqrt((pd * pd * q * q - 4) / (pd * pd + q * q - 5)) : 1;
        double df2 = rr * t - 2 * u, l = std::pow(wilks, 1 / t);
        r.set("wilksLambda", statRow(wilks, df1, df2, (1 - l) / l * df2 / df1));
    }
    {
        double df1 = s * (2 * m + s + 1), df2 = s * (2 * nn + s + 1);
        r.set("pillaiTrace", statRow(pillai, df1, df2, df2 / df1 * pillai / (s - pillai)));
    }
    {
        double df1, df2, f;
        if (nn > 0) {
            double b = (pd + 2 * nn) * (q + 2 * nn) / 2 / (2 * nn + 1) / (nn - 1);
            df1 = pd * q, df2 = 4 + (pd * q + 2) / (b - 1);
            double cc = (df2 - 2) / 2 / nn;
            f = df2 / df1 * hotelling / cc;
        } else {
            df1 = s * (2 * m + s + 1), df2 = s * (s * nn + 1);
            f = df2 / df1 / s * hotelling / s;
        }
        r.set("hotellingLawleyTrace", statRow(hotelling, df1, df2, f));
    }
    {
        double big = std::max(pd, q), df1 = big, df2 = v - big + q;
        r.set("roysGreatestRoot", statRow(roy, df1, df2, df2 / df1 * roy));
    }
    return r.value();
}

}  // namespace

const Family multivariateTests{{
    fn<"manova", &manovaFn>(2, 2, Kind::Table, "manova(Y, group)"),
}};

}  // namespace qrn::builtin
