// Shared helpers of the numerical families (linear algebra, tests, fits,
// minimisers): dense column-major reads of engine matrices and vectors, result
// values and dictionaries, and calls of objective functions. Library headers
// (Eigen, Boost, NLopt) stay in the family files; this header is light.
#pragma once

#include <string>
#include <vector>

#include "Dictionary.h"
#include "FunctionSupport.h"

namespace qrn::builtin {

// fail(fn, message): the numeric families' older name for it.
[[noreturn]] void reject(const char* fn, const std::string& message);

// A dense matrix of doubles, column-major like the engine's matrices.
struct Dense {
    INDEX rows = 0;
    INDEX cols = 0;
    std::vector<double> v;
    double* data() { return v.data(); }
    const double* data() const { return v.data(); }
    double& operator()(INDEX r, INDEX c) { return v[c * rows + r]; }
    double operator()(INDEX r, INDEX c) const { return v[c * rows + r]; }
};

// A numeric matrix (or a vector as one column, a table as its columns) without
// nulls, else fail(fn, "<what> must be ...").
Dense readMatrix(const ConstantSP& x, const char* fn, const char* what);
// A numeric vector (or scalar) without nulls.
std::vector<double> readVector(const ConstantSP& x, const char* fn, const char* what);
// A numeric vector; nulls kept as DOUBLE_NULL.
std::vector<double> readVectorWithNulls(const ConstantSP& x, const char* fn, const char* what);
// A non-null numeric scalar.
double readDouble(const ConstantSP& x, const char* fn, const char* what);
// A non-null integer scalar; a text scalar.
long long readInteger(const ConstantSP& x, const char* fn, const char* what);
std::string readText(const ConstantSP& x, const char* fn, const char* what);
// Whether the optional argument at i was given (present and not a null of no type).
bool given(const Args& a, size_t i);
double optDouble(const Args& a, size_t i, double dflt, const char* fn, const char* what);
long long optInteger(const Args& a, size_t i, long long dflt, const char* fn, const char* what);
bool optBool(const Args& a, size_t i, bool dflt);
std::string optText(const Args& a, size_t i, const std::string& dflt, const char* fn, const char* what);

// An optional constraint pair at a[at], a[at + 1]: a matrix of n columns (one
// row may be given as a vector) and its right-hand side; both or neither.
// `variables` names what fixes n in the error ("c", "f").
void readConstraints(const Args& a, size_t at, INDEX n, const char* fn, const char* matrix, const char* rhs, Dense& m,
                     std::vector<double>& b, const char* variables = "c");

// Engine values of results; non-finite numbers become nulls.
ConstantSP matrixValue(const double* data, INDEX rows, INDEX cols);
ConstantSP matrixValue(const Dense& m);
ConstantSP vectorValue(const double* data, INDEX n);
ConstantSP vectorValue(const std::vector<double>& v);
ConstantSP intVectorValue(const std::vector<int>& v);

// A dictionary of named results (STRING -> ANY), in insertion order.
class Results {
public:
    Results();
    Results& set(const char* key, const ConstantSP& value);
    Results& set(const char* key, double value);
    ConstantSP value() const { return d_; }

private:
    DictionarySP d_;
};

// Calls fn(x) with x as a DOUBLE vector and requires a finite-or-null numeric
// scalar back: "<fn>: the objective must return a numeric scalar".
double callScalar(Heap* heap, const ConstantSP& f, const double* x, INDEX n, const char* fn);
// Calls fn(x) and requires a numeric vector of n elements back.
std::vector<double> callVector(Heap* heap, const ConstantSP& f, const double* x, INDEX n, INDEX want, const char* fn,
                               const char* what);
// A function value argument, else fail.
const ConstantSP& requireFunction(const ConstantSP& f, const char* fn, const char* what);

// X = U diag(s) Vt by LAPACK's dgesdd; job 'A' (full U and Vt), 'S' (thin) or
// 'N' (values only), singular values descending.
struct SingularValues {
    std::vector<double> s;
    Dense u, vt;
};
SingularValues singularValues(const Dense& x, char job, const char* fn);

// Models: dictionaries naming their kind in "modelName"; predict dispatches on it.
std::string modelName(const ConstantSP& model, const char* fn);
// A model's entry, else fail(fn, "the model has no \"<key>\"").
ConstantSP modelMember(const ConstantSP& model, const char* key, const char* fn);
bool predictsInterpolation(const std::string& name);
ConstantSP predictInterpolationModel(const ConstantSP& model, const ConstantSP& x, const char* fn);
bool predictsLinear(const std::string& name);
ConstantSP predictGlm(const ConstantSP& model, const ConstantSP& x, const char* fn);
ConstantSP predictMultinomialNB(const ConstantSP& model, const ConstantSP& x, const char* fn);
ConstantSP predictGaussianNB(const ConstantSP& model, const ConstantSP& x, const char* fn);
bool predictsForest(const std::string& name);
ConstantSP predictForest(const ConstantSP& model, const std::string& name, const ConstantSP& x, const char* fn);
ConstantSP predictPiecewiseLinear(const ConstantSP& model, const ConstantSP& x, const char* fn);
ConstantSP predictLinearModel(const ConstantSP& model, const std::string& name, const ConstantSP& x, const char* fn);

}  // namespace qrn::builtin
