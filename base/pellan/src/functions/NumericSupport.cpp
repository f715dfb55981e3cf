/*
 * Shared argument readers and result builders for numeric builtins. The readers turn script values
 * into doubles, vectors or a column-major Dense, rejecting wrong shapes, types and nulls with
 * messages such as "Y must be a numeric matrix". The opt helpers use given to tell a supplied
 * argument from an omitted one. The builders turn double arrays back into vectors and matrices,
 * mapping every non-finite value to null. Results collects named outputs in a dictionary.
 * callScalar and callVector run a script function on a vector and check what it returns.
 */
#include "NumericSupport.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "ContainerUtil.h"
#include "Exceptions.h"
#include "Scalar.h"
#include "Table.h"
#include "VectorUtil.h"

namespace qrn::builtin {

void reject(const char* fn, const std::string& message) { fail(fn, message); }

namespace {

[[noreturn]] void mustBe(const char* fn, const char* what, const char* kind) {
    reject(fn, std::string(what) + " must be " + kind);
}

// Appends the column's values to m.v in order. Called once per table column, this lays the table
// out column-major. Any null rejects the whole argument.
void appendColumn(const ConstantSP& col, Dense& m, const char* fn, const char* what) {
    if (!isNumeric(col) || col->getType() == DT_VOID) mustBe(fn, what, "a numeric matrix");
    Doubles d(col, fn);
    for (INDEX i = 0; i < d.size(); ++i) {
        if (isNullDouble(d[i])) reject(fn, std::string(what) + " must not contain nulls");
        m.v.push_back(d[i]);
    }
}

}  // namespace

// When both arguments are absent, m and b are left untouched, and giving only one is rejected. A
// plain vector with n greater than 1 reads as n rows by 1 column and is reshaped to one constraint
// row. For example, n = 3 and [1, 2, 3] give a 1×3 matrix.
void readConstraints(const Args& a, size_t at, INDEX n, const char* fn, const char* matrix, const char* rhs, Dense& m,
                     std::vector<double>& b, const char* variables) {
    if (!given(a, at) && !given(a, at + 1)) return;
    if (!given(a, at) || !given(a, at + 1)) reject(fn, std::string(matrix) + " and " + rhs + " must be given together");
    m = readMatrix(a[at], fn, matrix);
    if (!a[at]->isMatrix() && n != 1 && m.cols == 1) m = Dense{1, m.rows, m.v};  // one row given as a vector
    b = readVector(a[at + 1], fn, rhs);
    if (m.cols != n)
        reject(fn, std::string(matrix) + " must have as many columns as " + variables + " has elements");
    if (m.rows != static_cast<INDEX>(b.size())) reject(fn, std::string(rhs) + " must have one element per row of " + matrix);
}

// Tables are read column by column, a matrix as it is stored, and a vector, pair or scalar as a
// single column. Anything else is rejected.
Dense readMatrix(const ConstantSP& x, const char* fn, const char* what) {
    Dense m;
    if (x.isNull()) mustBe(fn, what, "a numeric matrix");
    if (x->isTable()) {
        m.cols = x->columns();
        m.rows = x->rows();
        m.v.reserve(static_cast<size_t>(m.rows) * m.cols);
        for (INDEX c = 0; c < m.cols; ++c) appendColumn(x->getColumn(c), m, fn, what);
        return m;
    }
    if (x->isMatrix()) {
        m.cols = x->columns();
        m.rows = x->rows();
    } else if (x->isVector() || x->isPair() || x->isScalar()) {
        m.cols = 1;
        m.rows = x->isScalar() ? 1 : x->size();
    } else {
        mustBe(fn, what, "a numeric matrix");
    }
    // For tables, the numeric check is made per column in appendColumn. Here it applies to the
    // single object.
    if (!isNumeric(x) || x->getType() == DT_VOID) mustBe(fn, what, "a numeric matrix");
    m.v.reserve(static_cast<size_t>(m.rows) * m.cols);
    appendColumn(x, m, fn, what);
    return m;
}

// Nulls are kept as the double null value for the caller to handle.
std::vector<double> readVectorWithNulls(const ConstantSP& x, const char* fn, const char* what) {
    if (x.isNull() || !(x->isScalar() || x->isVector() || x->isPair()) || !isNumeric(x) || x->getType() == DT_VOID)
        mustBe(fn, what, "a numeric vector");
    Doubles d(x, fn);
    return std::vector<double>(d.data(), d.data() + d.size());
}

std::vector<double> readVector(const ConstantSP& x, const char* fn, const char* what) {
    std::vector<double> v = readVectorWithNulls(x, fn, what);
    for (double e : v)
        if (isNullDouble(e)) reject(fn, std::string(what) + " must not contain nulls");
    return v;
}

double readDouble(const ConstantSP& x, const char* fn, const char* what) {
    // A null scalar is rejected as well as a non-numeric one.
    if (x.isNull() || !x->isScalar() || !isNumeric(x) || x->isNull()) mustBe(fn, what, "a numeric scalar");
    return x->getDouble();
}

long long readInteger(const ConstantSP& x, const char* fn, const char* what) {
    // Only integral or logical scalars are accepted, so a floating 3.0 is rejected.
    if (x.isNull() || !x->isScalar() || x->isNull() || (x->getCategory() != INTEGRAL && x->getCategory() != LOGICAL))
        mustBe(fn, what, "an integer scalar");
    return x->getLong();
}

std::string readText(const ConstantSP& x, const char* fn, const char* what) {
    if (x.isNull() || !x->isScalar() || !isText(x)) mustBe(fn, what, "a string");
    return x->getString();
}

// An argument counts as given only if it is present, non-null and not a VOID scalar.
bool given(const Args& a, size_t i) { return a.size() > i && !a[i].isNull() && !(a[i]->isScalar() && a[i]->getType() == DT_VOID); }

double optDouble(const Args& a, size_t i, double dflt, const char* fn, const char* what) {
    return given(a, i) ? readDouble(a[i], fn, what) : dflt;
}

long long optInteger(const Args& a, size_t i, long long dflt, const char* fn, const char* what) {
    return given(a, i) ? readInteger(a[i], fn, what) : dflt;
}

// Unlike the other opt helpers, the argument's type is not checked. getBool decides the value.
bool optBool(const Args& a, size_t i, bool dflt) { return given(a, i) ? a[i]->getBool() : dflt; }

std::string optText(const Args& a, size_t i, const std::string& dflt, const char* fn, const char* what) {
    return given(a, i) ? readText(a[i], fn, what) : dflt;
}

// Values are taken column-major, rows * cols of them. The buffer holds at least one double so
// malloc never gets a zero size. It is handed to the new matrix and freed here only if creation
// fails.
ConstantSP matrixValue(const double* data, INDEX rows, INDEX cols) {
    size_t n = static_cast<size_t>(rows) * cols;
    auto* buf = static_cast<double*>(std::malloc(std::max<size_t>(n, 1) * sizeof(double)));
    if (buf == nullptr) throw MemoryException();
    bool nulls = false;
    for (size_t i = 0; i < n; ++i) {
        buf[i] = std::isfinite(data[i]) ? data[i] : DOUBLE_NULL;
        // The null flag also covers a finite input that happens to equal DOUBLE_NULL.
        nulls |= buf[i] == DOUBLE_NULL;
    }
    VectorSP m = Util::createMatrix(DT_DOUBLE, static_cast<int>(cols), static_cast<int>(rows), static_cast<int>(cols), 0,
                                    buf, nullptr, 0, nulls);
    if (m.isNull()) {
        std::free(buf);
        throw MemoryException();
    }
    return m;
}

ConstantSP matrixValue(const Dense& m) { return matrixValue(m.data(), m.rows, m.cols); }

ConstantSP vectorValue(const double* data, INDEX n) {
    double* out;
    VectorSP r = newDoubles(n, out);
    // Every non-finite value becomes null, as in matrixValue.
    for (INDEX i = 0; i < n; ++i) out[i] = std::isfinite(data[i]) ? data[i] : DOUBLE_NULL;
    markDoubleNulls(r, out, n);
    return r;
}

ConstantSP vectorValue(const std::vector<double>& v) { return vectorValue(v.data(), static_cast<INDEX>(v.size())); }

// Values are stored as they are, with no null mapping.
ConstantSP intVectorValue(const std::vector<int>& v) {
    VectorSP r = Util::createVector(DT_INT, static_cast<INDEX>(v.size()));
    if (r.isNull()) throw MemoryException();
    for (size_t i = 0; i < v.size(); ++i) r->setInt(static_cast<INDEX>(i), v[i]);
    return r;
}

Results::Results() : d_(Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr, true)) {}

// Returns itself so calls can be chained, as in set(...).set(...).value().
Results& Results::set(const char* key, const ConstantSP& value) {
    d_->set(new String(std::string(key)), value);
    return *this;
}

Results& Results::set(const char* key, double value) { return set(key, doubleScalar(value)); }

const ConstantSP& requireFunction(const ConstantSP& f, const char* fn, const char* what) {
    if (f.isNull() || f->getType() != DT_FUNCTIONDEF) reject(fn, std::string(what) + " must be a function");
    return f;
}

// x is passed as one vector argument, so a non-finite element arrives as null. A null scalar
// result comes back as NaN, so the caller always gets a double.
double callScalar(Heap* heap, const ConstantSP& f, const double* x, INDEX n, const char* fn) {
    Args args{vectorValue(x, n)};
    ConstantSP r = callFunction(heap, f, args);
    if (r.isNull() || !r->isScalar() || !isNumeric(r))
        reject(fn, "the objective must return a numeric scalar");
    return r->isNull() ? NAN : r->getDouble();
}

// The result must have exactly want elements. Null elements become NaN.
std::vector<double> callVector(Heap* heap, const ConstantSP& f, const double* x, INDEX n, INDEX want, const char* fn,
                               const char* what) {
    Args args{vectorValue(x, n)};
    ConstantSP r = callFunction(heap, f, args);
    if (r.isNull() || !isNumeric(r) || !(r->isScalar() || r->isVector()) || lengthOf(r) != want)
        reject(fn, std::string(what) + " must return a numeric vector of " + std::to_string(want) + " elements");
    Doubles d(r, fn);
    std::vector<double> out(d.data(), d.data() + d.size());
    for (double& e : out)
        if (isNullDouble(e)) e = NAN;
    return out;
}

}  // namespace qrn::builtin
