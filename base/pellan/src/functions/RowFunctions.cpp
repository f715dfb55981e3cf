// Row-wise statistics: each argument is a column (a vector, or a scalar
// repeated), or one table or matrix gives its columns; the statistic runs
// over the values present in each row.
#include <algorithm>
#include <cmath>

#include "FunctionSupport.h"
#include "Scalar.h"
#include "VectorUtil.h"

namespace qrn::builtin {

namespace {

struct Rows {
    std::vector<Doubles> cols;
    std::vector<bool> scalar;
    INDEX n = 0;
};

Rows rowsOf(Args& a, const char* fn) {
    Rows r;
    std::vector<ConstantSP> cols;
    if (a.size() == 1 && (a[0]->isTable() || a[0]->isMatrix())) {
        for (INDEX c = 0; c < a[0]->columns(); ++c) cols.push_back(a[0]->getColumn(c));
    } else if (a.size() == 1 && a[0]->isVector() && a[0]->getType() == DT_ANY) {
        for (INDEX c = 0; c < a[0]->size(); ++c) cols.push_back(a[0]->get(c));
    } else {
        cols.assign(a.begin(), a.end());
    }
    r.n = -1;
    for (const ConstantSP& c : cols) {
        requireNumeric(c, fn);
        if (!c->isScalar()) {
            if (r.n >= 0 && c->size() != r.n) fail(fn, "The columns must have the same length");
            r.n = c->size();
        }
    }
    if (r.n < 0) r.n = 1;
    r.cols.reserve(cols.size());
    for (const ConstantSP& c : cols) {
        r.cols.emplace_back(c, fn);
        r.scalar.push_back(c->isScalar());
    }
    return r;
}

bool allScalars(Args& a) {
    for (const ConstantSP& x : a)
        if (!x->isScalar()) return false;
    return true;
}

// f(values present in the row) -> double.
template <class F>
ConstantSP byRow(Args& a, const char* fn, F f) {
    Rows r = rowsOf(a, fn);
    double* out;
    VectorSP v = newDoubles(r.n, out);
    std::vector<double> vals;
    for (INDEX i = 0; i < r.n; ++i) {
        vals.clear();
        for (size_t c = 0; c < r.cols.size(); ++c) {
            double x = r.cols[c][r.scalar[c] ? 0 : i];
            if (!isNullDouble(x)) vals.push_back(x);
        }
        double y = vals.empty() ? NAN : f(vals);
        out[i] = std::isfinite(y) ? y : DOUBLE_NULL;
    }
    markDoubleNulls(v, out, r.n);
    if (allScalars(a)) return doubleScalar(r.n ? (out[0] == DOUBLE_NULL ? NAN : out[0]) : NAN);
    return v;
}

double sumOf(std::vector<double>& v) {
    double s = 0;
    for (double x : v) s += x;
    return s;
}
double moment(std::vector<double>& v, int k) {
    double m = sumOf(v) / v.size(), s = 0;
    for (double x : v) s += std::pow(x - m, k);
    return s / v.size();
}

ConstantSP rowSumFn(Heap*, Args& a) { return byRow(a, "rowSum", sumOf); }
ConstantSP rowSum2Fn(Heap*, Args& a) {
    return byRow(a, "rowSum2", [](std::vector<double>& v) { double s = 0; for (double x : v) s += x * x; return s; });
}
ConstantSP rowAvgFn(Heap*, Args& a) { return byRow(a, "rowAvg", [](std::vector<double>& v) { return sumOf(v) / v.size(); }); }
ConstantSP rowMaxFn(Heap*, Args& a) { return byRow(a, "rowMax", [](std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }); }
ConstantSP rowMinFn(Heap*, Args& a) { return byRow(a, "rowMin", [](std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }); }
ConstantSP rowProdFn(Heap*, Args& a) {
    return byRow(a, "rowProd", [](std::vector<double>& v) { double p = 1; for (double x : v) p *= x; return p; });
}
ConstantSP rowVarFn(Heap*, Args& a) {
    return byRow(a, "rowVar", [](std::vector<double>& v) { return v.size() < 2 ? NAN : moment(v, 2) * v.size() / (v.size() - 1); });
}
ConstantSP rowVarpFn(Heap*, Args& a) { return byRow(a, "rowVarp", [](std::vector<double>& v) { return moment(v, 2); }); }
ConstantSP rowStdFn(Heap*, Args& a) {
    return byRow(a, "rowStd", [](std::vector<double>& v) { return v.size() < 2 ? NAN : std::sqrt(moment(v, 2) * v.size() / (v.size() - 1)); });
}
ConstantSP rowStdpFn(Heap*, Args& a) { return byRow(a, "rowStdp", [](std::vector<double>& v) { return std::sqrt(moment(v, 2)); }); }
ConstantSP rowSkewFn(Heap*, Args& a) {
    return byRow(a, "rowSkew", [](std::vector<double>& v) { double m2 = moment(v, 2); return m2 == 0 ? NAN : moment(v, 3) / std::pow(m2, 1.5); });
}
ConstantSP rowKurtosisFn(Heap*, Args& a) {
    return byRow(a, "rowKurtosis", [](std::vector<double>& v) { double m2 = moment(v, 2); return m2 == 0 ? NAN : moment(v, 4) / (m2 * m2); });
}

// rowCount: the values present per row (INT).
ConstantSP rowCountFn(Heap*, Args& a) {
    Rows r = rowsOf(a, "rowCount");
    VectorSP v = Util::createVector(DT_INT, r.n);
    int* out = static_cast<int*>(v->getDataArray());
    for (INDEX i = 0; i < r.n; ++i) {
        int c = 0;
        for (size_t k = 0; k < r.cols.size(); ++k) c += !isNullDouble(r.cols[k][r.scalar[k] ? 0 : i]);
        out[i] = c;
    }
    if (allScalars(a)) return intScalar(out[0]);
    return v;
}
ConstantSP rowSizeFn(Heap*, Args& a) {
    Rows r = rowsOf(a, "rowSize");
    VectorSP v = Util::createVector(DT_INT, r.n);
    std::fill_n(static_cast<int*>(v->getDataArray()), r.n, static_cast<int>(r.cols.size()));
    return allScalars(a) ? intScalar(static_cast<int>(r.cols.size())) : ConstantSP(v);
}

// rowImax / rowImin: the column of the row's first extreme (null when the row
// is empty); rowImaxLast / rowIminLast: of its last extreme.
template <bool MAX, bool LAST = false>
ConstantSP rowExtremeIndex(Heap*, Args& a) {
    Rows r = rowsOf(a, LAST ? (MAX ? "rowImaxLast" : "rowIminLast") : (MAX ? "rowImax" : "rowImin"));
    VectorSP v = Util::createVector(DT_INT, r.n);
    int* out = static_cast<int*>(v->getDataArray());
    bool nulls = false;
    for (INDEX i = 0; i < r.n; ++i) {
        int best = -1;
        double bv = 0;
        for (size_t k = 0; k < r.cols.size(); ++k) {
            double x = r.cols[k][r.scalar[k] ? 0 : i];
            if (isNullDouble(x)) continue;
            bool better = LAST ? (MAX ? x >= bv : x <= bv) : (MAX ? x > bv : x < bv);
            if (best < 0 || better) best = static_cast<int>(k), bv = x;
        }
        out[i] = best < 0 ? INT_NULL : best;
        nulls |= best < 0;
    }
    v->setNullFlag(nulls);
    return allScalars(a) ? intScalar(out[0]) : ConstantSP(v);
}

// rowAnd / rowOr / rowXor over BOOL or integral columns.
template <int OP>
ConstantSP rowLogic(Heap*, Args& a) {
    Rows r = rowsOf(a, OP == 0 ? "rowAnd" : OP == 1 ? "rowOr" : "rowXor");
    VectorSP v = Util::createVector(DT_BOOL, r.n);
    char* out = static_cast<char*>(v->getDataArray());
    for (INDEX i = 0; i < r.n; ++i) {
        bool acc = OP == 0;
        bool any = false;
        for (size_t k = 0; k < r.cols.size(); ++k) {
            double x = r.cols[k][r.scalar[k] ? 0 : i];
            if (isNullDouble(x)) continue;
            any = true;
            bool b = x != 0;
            acc = OP == 0 ? (acc && b) : OP == 1 ? (acc || b) : (acc != b);
        }
        out[i] = any ? acc : BOOL_NULL;
    }
    v->setNullFlag(true);
    return allScalars(a) ? ConstantSP(new Bool(out[0])) : ConstantSP(v);
}

// Two-sided row statistics: rowX(x, y) where x and y are tables, matrices
// or tuples of columns of one shape; the pairs present in each row.
template <class F>
ConstantSP byRowPairs(Args& a, const char* fn, F f) {
    Args left{a[0]}, right{a[1]};
    Rows x = rowsOf(left, fn), y = rowsOf(right, fn);
    if (x.n != y.n || x.cols.size() != y.cols.size()) fail(fn, "X and Y must have the same shape");
    double* out;
    VectorSP v = newDoubles(x.n, out);
    std::vector<double> xs, ys;
    for (INDEX i = 0; i < x.n; ++i) {
        xs.clear(), ys.clear();
        for (size_t k = 0; k < x.cols.size(); ++k) {
            double p = x.cols[k][x.scalar[k] ? 0 : i], q = y.cols[k][y.scalar[k] ? 0 : i];
            if (isNullDouble(p) || isNullDouble(q)) continue;
            xs.push_back(p), ys.push_back(q);
        }
        double r = xs.empty() ? NAN : f(xs, ys);
        out[i] = std::isfinite(r) ? r : DOUBLE_NULL;
    }
    markDoubleNulls(v, out, x.n);
    return v;
}
double covOf(std::vector<double>& x, std::vector<double>& y) {
    if (x.size() < 2) return NAN;
    double mx = sumOf(x) / x.size(), my = sumOf(y) / y.size(), s = 0;
    for (size_t i = 0; i < x.size(); ++i) s += (x[i] - mx) * (y[i] - my);
    return s / (x.size() - 1);
}
ConstantSP rowDotFn(Heap*, Args& a) {
    return byRowPairs(a, "rowDot", [](std::vector<double>& x, std::vector<double>& y) { double s = 0; for (size_t i = 0; i < x.size(); ++i) s += x[i] * y[i]; return s; });
}
ConstantSP rowWsumFn(Heap*, Args& a) {
    return byRowPairs(a, "rowWsum", [](std::vector<double>& x, std::vector<double>& y) { double s = 0; for (size_t i = 0; i < x.size(); ++i) s += x[i] * y[i]; return s; });
}
ConstantSP rowWavgFn(Heap*, Args& a) {
    return byRowPairs(a, "rowWavg", [](std::vector<double>& x, std::vector<double>& y) {
        double s = 0, w = 0;
        for (size_t i = 0; i < x.size(); ++i) s += x[i] * y[i], w += y[i];
        return w == 0 ? NAN : s / w;
    });
}
ConstantSP rowEuclideanFn(Heap*, Args& a) {
    return byRowPairs(a, "rowEuclidean", [](std::vector<double>& x, std::vector<double>& y) { double s = 0; for (size_t i = 0; i < x.size(); ++i) s += (x[i] - y[i]) * (x[i] - y[i]); return std::sqrt(s); });
}
ConstantSP rowCovarFn(Heap*, Args& a) { return byRowPairs(a, "rowCovar", covOf); }
ConstantSP rowCorrFn(Heap*, Args& a) {
    return byRowPairs(a, "rowCorr", [](std::vector<double>& x, std::vector<double>& y) {
        double sx = std::sqrt(covOf(x, x)), sy = std::sqrt(covOf(y, y));
        return sx > 0 && sy > 0 ? covOf(x, y) / (sx * sy) : NAN;
    });
}
// rowBeta(y, x): the slope of y on x per row.
ConstantSP rowBetaFn(Heap*, Args& a) {
    return byRowPairs(a, "rowBeta", [](std::vector<double>& y, std::vector<double>& x) {
        double vx = covOf(x, x);
        return vx > 0 ? covOf(x, y) / vx : NAN;
    });
}

// rowTanimoto(x, y): x.y / (x.x + y.y - x.y) per row.
ConstantSP rowTanimotoFn(Heap*, Args& a) {
    return byRowPairs(a, "rowTanimoto", [](std::vector<double>& x, std::vector<double>& y) {
        double xy = 0, xx = 0, yy = 0;
        for (size_t i = 0; i < x.size(); ++i) xy += x[i] * y[i], xx += x[i] * x[i], yy += y[i] * y[i];
        double d = xx + yy - xy;
        return d == 0 ? NAN : xy / d;
    });
}

}  // namespace

const Family rowFunctions{{
    {"rowSum", &rowSumFn, 1, 64, Kind::Scalar},
    {"rowSum2", &rowSum2Fn, 1, 64, Kind::Scalar},
    {"rowAvg", &rowAvgFn, 1, 64, Kind::Scalar},
    {"rowMax", &rowMaxFn, 1, 64, Kind::Scalar},
    {"rowMin", &rowMinFn, 1, 64, Kind::Scalar},
    {"rowProd", &rowProdFn, 1, 64, Kind::Scalar},
    {"rowVar", &rowVarFn, 1, 64, Kind::Scalar},
    {"rowVarp", &rowVarpFn, 1, 64, Kind::Scalar},
    {"rowStd", &rowStdFn, 1, 64, Kind::Scalar},
    {"rowStdp", &rowStdpFn, 1, 64, Kind::Scalar},
    {"rowSkew", &rowSkewFn, 1, 64, Kind::Scalar},
    {"rowKurtosis", &rowKurtosisFn, 1, 64, Kind::Scalar},
    {"rowCount", &rowCountFn, 1, 64, Kind::Scalar},
    {"rowSize", &rowSizeFn, 1, 64, Kind::Scalar},
    {"rowImax", &rowExtremeIndex<true>, 1, 64, Kind::Scalar},
    {"rowImin", &rowExtremeIndex<false>, 1, 64, Kind::Scalar},
    {"rowImaxLast", &rowExtremeIndex<true, true>, 1, 64, Kind::Scalar},
    {"rowIminLast", &rowExtremeIndex<false, true>, 1, 64, Kind::Scalar},
    {"rowAnd", &rowLogic<0>, 1, 64, Kind::Scalar},
    {"rowOr", &rowLogic<1>, 1, 64, Kind::Scalar},
    {"rowXor", &rowLogic<2>, 1, 64, Kind::Scalar},
    {"rowDot", &rowDotFn, 2, 2, Kind::Scalar},
    {"rowWsum", &rowWsumFn, 2, 2, Kind::Scalar},
    {"rowWavg", &rowWavgFn, 2, 2, Kind::Scalar},
    {"rowEuclidean", &rowEuclideanFn, 2, 2, Kind::Scalar},
    {"rowCovar", &rowCovarFn, 2, 2, Kind::Scalar},
    {"rowCorr", &rowCorrFn, 2, 2, Kind::Scalar},
    {"rowBeta", &rowBetaFn, 2, 2, Kind::Scalar},
    {"rowTanimoto", &rowTanimotoFn, 2, 2, Kind::Scalar},
}};

}  // namespace qrn::builtin
