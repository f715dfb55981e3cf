// Shared helpers of the built-in function library: argument checks, numeric
// reads as doubles and typed result vectors.
#pragma once

#include <climits>
#include <cstddef>
#include <string>
#include <vector>

#include "Constant.h"
#include "Registry.h"
#include "SmartPointer.h"
#include "SystemFunction.h"
#include "Vector.h"

namespace qrn::builtin {

// The message as the library reports it: "fn: message", the name given once
// (a message that already starts with it is kept).
std::string named(const char* fn, const std::string& message);
// IllegalArgumentException(fn, named(fn, message)).
[[noreturn]] void fail(const char* fn, const std::string& message);
// Fails, naming n, when `what` would need more than `limit` rows: rows are addressed by INDEX.
void requireRowCount(size_t n, const char* fn, const char* what, size_t limit = INT_MAX);

inline bool isNullDouble(double x) { return x == DOUBLE_NULL; }

// BOOL..DOUBLE and the decimals.
bool isNumericType(DATA_TYPE type);
// Numeric, or temporal when allowTemporal.
bool isNumeric(const ConstantSP& v, bool allowTemporal = false);
// A numeric scalar or vector, else fail(fn, "... must be numeric").
void requireNumeric(const ConstantSP& v, const char* fn, const char* what = "The argument");
// A scalar integer, else fail.
long long requireInteger(const ConstantSP& v, const char* fn, const char* what);
// A numeric vector, else fail.
const ConstantSP& numericVector(const ConstantSP& x, const char* fn);
// An integer scalar above zero, else fail.
long long positiveInt(const ConstantSP& v, const char* fn, const char* what);
// An element count: a non-null integer scalar no longer than the longest vector
// (INT_MAX elements); negative counts pass only when allowNegative, with the same bound.
long long requireCount(const ConstantSP& v, const char* fn, const char* what, bool allowNegative = false);
std::string requireText(const ConstantSP& v, const char* fn, const char* what);
bool isText(const ConstantSP& v);
bool isVectorLike(const ConstantSP& v);  // vector or pair

// The numbers of a scalar or vector as doubles, nulls as DOUBLE_NULL. Reads a
// DOUBLE vector's storage in place; other types are converted once.
class Doubles {
public:
    Doubles(const ConstantSP& v, const char* fn);
    const double* data() const { return data_; }
    INDEX size() const { return size_; }
    double operator[](INDEX i) const { return data_[i]; }

private:
    ConstantSP src_;  // keeps borrowed storage alive
    std::vector<double> own_;
    const double* data_ = nullptr;
    INDEX size_ = 0;
};

// A DOUBLE vector of n elements and its storage; MemoryException when it cannot be had.
VectorSP newDoubles(INDEX n, double*& out);
// Marks the vector as holding nulls when any element is DOUBLE_NULL.
void markDoubleNulls(const VectorSP& v, const double* data, INDEX n);
// A DOUBLE scalar; NaN and infinities become null.
ConstantSP doubleScalar(double v);
ConstantSP doubleNull();
ConstantSP intScalar(int v);
ConstantSP longScalar(long long v);
ConstantSP boolScalar(bool v);

// Element count of a vector (1 for a scalar).
INDEX lengthOf(const ConstantSP& v);
// Element i of the lengthOf(v) elements (a scalar gives itself): a matrix's cell in column-major
// order, where v->get(i) would be its column i.
ConstantSP elementAt(const ConstantSP& v, INDEX i);

// The date (days since epoch) moved by whole months, the day clamped to the target month's end.
int addMonthsTo(int days, long long months);

// Calls a function value (FUNCTIONDEF) with the arguments.
// Calls fn with args; a function that is not a built-in gets the tables a call's read views stand
// for (handTablesToFunction): a view is the calling built-in's own read.
ConstantSP callFunction(Heap* heap, const ConstantSP& fn, Args& args);
void handTablesToFunction(const FunctionDef& fn, Args& args);
// A value a new container keeps, or a built-in hands out as its answer: a vector, pair or matrix
// that something else also holds (a table's column, a matrix's labels, an argument's element) is
// copied, so an edit of the answer never reaches its source. `ownRefs` counts the handles of the
// caller's own.
ConstantSP ownedCopy(ConstantSP v, int ownRefs = 1);
// Calls the built-in registered under name with the arguments.
ConstantSP callBuiltin(Heap* heap, const char* name, Args args);

}  // namespace qrn::builtin
