/*
 * Implements the argument checks and value helpers the built-ins share. Each check either returns
 * the value it read or throws IllegalArgumentException through fail, whose message named()
 * prefixes with the function name once. Doubles gives one double view of scalars, vectors, pairs
 * and matrices: it borrows a DOUBLE vector's storage and converts anything else into its own
 * buffer. The other helpers build scalars and DOUBLE vectors, walk elements, shift dates by whole
 * months and call function values; read views are turned into tables only for functions that are
 * not built-ins.
 */
#include "FunctionSupport.h"

#include <cmath>
#include <cstring>
#include <mutex>

#include "FunctionDef.h"
#include "HeldStorage.h"
#include "Matrix.h"
#include "Scalar.h"
#include "ReadingCalls.h"
#include "ScriptInterpreter.h"
#include "ValueText.h"
#include "VectorUtil.h"

namespace qrn {

namespace builtin {

std::string named(const char* fn, const std::string& message) {
    if (fn == nullptr || *fn == '\0') return message;
    const size_t n = std::strlen(fn);
    // A message already of the form "fn: ..." is returned unchanged, so a message passed through
    // fail twice is not prefixed twice. For example, with fn "avg", "avg: bad" stays as it is,
    // while "avgx: bad" gets the prefix because the two characters after the name are not ": ".
    if (message.size() > n + 1 && message.compare(0, n, fn) == 0 && message.compare(n, 2, ": ") == 0) return message;
    return std::string(fn) + ": " + message;
}

void fail(const char* fn, const std::string& message) { throw IllegalArgumentException(fn, named(fn, message)); }

void requireRowCount(size_t n, const char* fn, const char* what, size_t limit) {
    if (n > limit)
        fail(fn, std::string(what) + " would hold " + std::to_string(n) + " rows, more than the longest table (" +
                     std::to_string(limit) + " rows)");
}

bool isNumericType(DATA_TYPE type) {
    switch (type) {
        case DT_BOOL: case DT_CHAR: case DT_SHORT: case DT_INT: case DT_LONG: case DT_FLOAT: case DT_DOUBLE:
        case DT_DECIMAL32: case DT_DECIMAL64: case DT_DECIMAL128:
            return true;
        default:
            return false;
    }
}

bool isNumeric(const ConstantSP& v, bool allowTemporal) {
    if (v.isNull()) return false;
    DATA_CATEGORY c = v->getCategory();
    // DT_VOID is tested before the category, so an untyped null counts as numeric even when
    // allowTemporal is false.
    if (v->getType() == DT_VOID) return true;  // a null of no type
    if (c == TEMPORAL) return allowTemporal;
    return isNumericType(v->getType());
}

void requireNumeric(const ConstantSP& v, const char* fn, const char* what) {
    // The form test comes after the type test, so a value of numeric type that is not a scalar,
    // vector, pair or matrix still fails.
    if (!isNumeric(v) || !(v->isScalar() || v->isVector() || v->isPair() || v->isMatrix()))
        fail(fn, std::string(what) + " must be a numeric scalar or vector");
}

long long requireInteger(const ConstantSP& v, const char* fn, const char* what) {
    // LOGICAL passes as well, so a boolean scalar is accepted and read through getLong.
    if (v.isNull() || !v->isScalar() || (v->getCategory() != INTEGRAL && v->getCategory() != LOGICAL))
        fail(fn, std::string(what) + " must be an integer scalar");
    return v->getLong();
}

const ConstantSP& numericVector(const ConstantSP& x, const char* fn) {
    if (x.isNull() || !x->isVector()) fail(fn, "The argument must be a vector");
    requireNumeric(x, fn);
    return x;
}

long long positiveInt(const ConstantSP& v, const char* fn, const char* what) {
    long long w = requireInteger(v, fn, what);
    if (w <= 0) fail(fn, std::string(what) + " must be positive");
    return w;
}

long long requireCount(const ConstantSP& v, const char* fn, const char* what, bool allowNegative) {
    long long n = requireInteger(v, fn, what);
    std::string subject = std::string(what) + " of " + fn;
    // requireInteger lets an integer-typed null scalar through, so this second check is the one
    // that rejects it; the subject reads as "what of fn".
    if (v->isNull()) fail(fn, subject + " must not be null");
    if (n < 0 && !allowNegative) fail(fn, subject + " must not be negative");
    // The bound is symmetric: the lowest count allowed is -INT_MAX, not INT_MIN.
    if (n > INT_MAX || n < -static_cast<long long>(INT_MAX))
        fail(fn, subject + " exceeds the longest vector (2147483647 elements)");
    return n;
}

bool isText(const ConstantSP& v) {
    return !v.isNull() && (v->getType() == DT_STRING || v->getType() == DT_SYMBOL || v->getType() == DT_BLOB);
}

std::string requireText(const ConstantSP& v, const char* fn, const char* what) {
    if (!isText(v) || !v->isScalar()) fail(fn, std::string(what) + " must be a string scalar");
    return v->getString();
}

bool isVectorLike(const ConstantSP& v) { return !v.isNull() && (v->isVector() || v->isPair()); }

Doubles::Doubles(const ConstantSP& v, const char* fn) {
    // A scalar becomes a one-element buffer; a null scalar is stored as DOUBLE_NULL instead of
    // being read through getDouble.
    if (v->isScalar()) {
        own_.assign(1, v->isNull() ? DOUBLE_NULL : v->getDouble());
        data_ = own_.data();
        size_ = 1;
        return;
    }
    if (!v->isVector() && !v->isPair() && !v->isMatrix()) fail(fn, "Expect a scalar or a vector");
    size_ = v->size();
    // An empty vector leaves data_ null, so callers must check size() before reading.
    if (size_ == 0) return;
    if (v->getType() == DT_DOUBLE) {
        // The array of a DOUBLE value is borrowed, and src_ keeps a reference so the array lives
        // as long as this object; when getDataArray returns null, the values are copied below
        // instead.
        if (auto* p = static_cast<const double*>(static_cast<Vector*>(v.get())->getDataArray())) {
            src_ = v;
            data_ = p;
            return;
        }
    }
    own_.resize(size_);
    // getDoubleConst may return a pointer to other storage instead of filling the buffer, so in
    // that case the values are copied into own_.
    const double* p = v->getDoubleConst(0, static_cast<int>(size_), own_.data());
    if (p != own_.data()) std::copy(p, p + size_, own_.begin());
    data_ = own_.data();
}

VectorSP newDoubles(INDEX n, double*& out) {
    VectorSP v = Util::createVector(DT_DOUBLE, n);
    // A failed creation becomes a MemoryException, so out is set only when there is a real vector.
    if (v.isNull()) throw MemoryException();
    out = static_cast<double*>(v->getDataArray());
    return v;
}

void markDoubleNulls(const VectorSP& v, const double* data, INDEX n) {
    for (INDEX i = 0; i < n; ++i) {
        // The scan stops at the first DOUBLE_NULL; the flag is cleared only after a full scan
        // finds none.
        if (data[i] == DOUBLE_NULL) {
            v->setNullFlag(true);
            return;
        }
    }
    v->setNullFlag(false);
}

// Non-finite results, such as NaN from 0/0 or an infinity from overflow, are reported as null.
ConstantSP doubleScalar(double v) { return new Double(std::isfinite(v) ? v : DOUBLE_NULL); }
ConstantSP doubleNull() { return new Double(DOUBLE_NULL); }
ConstantSP intScalar(int v) { return new Int(v); }
ConstantSP longScalar(long long v) { return new Long(v); }
ConstantSP boolScalar(bool v) { return new Bool(v ? 1 : 0); }

INDEX lengthOf(const ConstantSP& v) { return v->isScalar() ? 1 : v->size(); }

ConstantSP elementAt(const ConstantSP& v, INDEX i) {
    if (v->isScalar()) return v;
    // A matrix's getData() is its flat column-major storage, so i counts cells. For example, i = 4
    // in a 3-row matrix is row 1 of column 1.
    if (v->isMatrix()) return static_cast<const Matrix*>(v.get())->getData()->get(i);
    return v->get(i);
}

ConstantSP callBuiltin(Heap* heap, const char* name, Args args) {
    const script::SystemFunction* fn = script::FunctionRegistry::global().find(name);
    // The name is looked up in the global registry on every call, and its definition is called
    // with the heap.
    return fn->def->call(heap, args);
}

ConstantSP ownedCopy(ConstantSP v, int ownRefs) {
    // v is returned unchanged when its reference count is at most ownRefs, that is, when no handle
    // beyond the caller's holds it.
    if (v.isNull() || v.count() <= ownRefs) return v;
    switch (v->getForm()) {
        case DF_VECTOR:
        case DF_PAIR:
        case DF_MATRIX: {
            DATA_TYPE t = v->getType();
            // Vectors of functions, handles, code, data sources, resources and untyped values are
            // handed back shared rather than passed to shareValue.
            if (t == DT_FUNCTIONDEF || t == DT_HANDLE || t == DT_CODE || t == DT_DATASOURCE || t == DT_RESOURCE ||
                t == DT_VOID)
                return v;
            return shareValue(v);
        }
        default: return v;
    }
}

void handTablesToFunction(const FunctionDef& fn, Args& args) {
    switch (fn.getDefType()) {
        // A built-in reads the view it is handed at the caller's moment (a writer takes the table).
        case SYSFUNC:
        case SYSPROC:
        case OPERATORFUNC: return;
        default:
            // Each argument is replaced in place in args, so the caller's vector holds the
            // converted values after the call.
            for (ConstantSP& a : args) a = tablesOfCallViews(a);
    }
}

ConstantSP callFunction(Heap* heap, const ConstantSP& fn, Args& args) {
    // Any value that is not a FUNCTIONDEF is rejected before the static cast below.
    if (fn.isNull() || fn->getType() != DT_FUNCTIONDEF) throw RuntimeException("The value called is not a function");
    auto* def = static_cast<FunctionDef*>(fn.get());
    handTablesToFunction(*def, args);
    ConstantSP r = def->call(heap, args);
    return r;
}

int addMonthsTo(int days, long long months) {
    int y, m, d;
    Util::getYearMonthDay(days, y, m, d);
    // The date is counted as months since year 0 and shifted, then split back into year and month.
    // Floor division for negative totals keeps nm in 1..12: a total of -1 gives year -1 and month
    // 12. The day then clamps to the month's end, so 31 March minus one month lands on the last
    // day of February.
    long long total = y * 12LL + (m - 1) + months;
    int ny = static_cast<int>(total >= 0 ? total / 12 : (total - 11) / 12);
    int nm = static_cast<int>(total - ny * 12LL + 1);
    int last = Util::getDaysOfMonth(ny, nm);
    return Util::countDays(ny, nm, d > last ? last : d);
}

}  // namespace builtin
}  // namespace qrn
