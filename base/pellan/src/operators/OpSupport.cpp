// Type facts, block readers and result vectors of the operators.
#include "OpSupport.h"

#include "WorkerPool.h"

#include <sys/mman.h>

#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <type_traits>

#include "Exceptions.h"
#include "FixedVector.h"
#include "ScalarUtil.h"
#include "VectorUtil.h"
#include "Vector.h"
#include "Void.h"

namespace qrn {
namespace op {

using kernel::In;
using kernel::int128;

// Ranks run from BOOL at 0 to DOUBLE at 6; any other type, decimals included, gets -1.
int numericRank(DATA_TYPE t) {
    switch (t) {
        case DT_BOOL: return 0;
        case DT_CHAR: return 1;
        case DT_SHORT: return 2;
        case DT_INT: return 3;
        case DT_LONG: return 4;
        case DT_FLOAT: return 5;
        case DT_DOUBLE: return 6;
        default: return -1;
    }
}

// The higher rank wins and a tie keeps a, so LONG with FLOAT gives FLOAT.
DATA_TYPE maxNumeric(DATA_TYPE a, DATA_TYPE b) { return numericRank(a) >= numericRank(b) ? a : b; }

// Any type other than DECIMAL32 and DECIMAL64 gets 38.
int decimalMaxScale(DATA_TYPE t) { return t == DT_DECIMAL32 ? 9 : t == DT_DECIMAL64 ? 18 : 38; }

// Decimals are returned unchanged, LONG maps to DECIMAL64 and any other type to DECIMAL32.
DATA_TYPE decimalFor(DATA_TYPE integral) {
    if (isDecimal(integral)) return integral;
    return integral == DT_LONG ? DT_DECIMAL64 : DT_DECIMAL32;
}

// After both are mapped by decimalFor, the larger DATA_TYPE value is taken.
DATA_TYPE widerDecimal(DATA_TYPE a, DATA_TYPE b) {
    a = decimalFor(a);
    b = decimalFor(b);
    return a >= b ? a : b;
}

// Any type other than DECIMAL32 and DECIMAL64 maps to P_INT128.
Phys decimalPhys(DATA_TYPE t) { return t == DT_DECIMAL32 ? P_INT : t == DT_DECIMAL64 ? P_LONG : P_INT128; }

std::string typeName(DATA_TYPE t) { return Util::getDataTypeString(t); }

void throwIncompatible(DATA_TYPE left, DATA_TYPE right) { throw IncompatibleTypeException(left, right); }

void throwRuntime(const std::string& message) { throw RuntimeException(message); }

// Scale is kept only for decimal types. A scalar has size 1 and may hold a null only if it is
// null; a matrix counts rows * columns.
Operand operandOf(const ConstantSP& v) {
    if (v.isNull()) throwRuntime("The operand of an operator is empty.");
    Operand o;
    o.obj = v.get();
    o.type = v->getType();
    o.scale = isDecimal(o.type) ? v->getExtraParam() : 0;
    DATA_FORM f = v->getForm();
    if (f == DF_SCALAR) {
        o.scalar = true;
        o.size = 1;
        o.mayHaveNull = v->isNull();
    } else {
        o.scalar = false;
        o.size = f == DF_MATRIX ? v->rows() * v->columns() : v->size();
        const Vector* vec = dynamic_cast<const Vector*>(v.get());
        // A non-scalar that is not a Vector is treated as possibly holding nulls.
        o.mayHaveNull = vec ? vec->getNullFlag() : true;
    }
    return o;
}

// ---------------------------------------------------------------------------------------------
// Block reads

namespace {

template <class T> constexpr Phys physOfT() {
    // Any unlisted type maps to P_INT128; Reader compares the result with the operand's physical
    // kind to decide on direct access.
    if constexpr (std::is_same_v<T, char>) return P_CHAR;
    else if constexpr (std::is_same_v<T, short>) return P_SHORT;
    else if constexpr (std::is_same_v<T, int>) return P_INT;
    else if constexpr (std::is_same_v<T, long long>) return P_LONG;
    else if constexpr (std::is_same_v<T, float>) return P_FLOAT;
    else if constexpr (std::is_same_v<T, double>) return P_DOUBLE;
    else return P_INT128;
}

template <class T> constexpr bool isDecimalRaw = std::is_same_v<T, int> || std::is_same_v<T, long long> ||
                                                 std::is_same_v<T, int128>;

void checkConversion(unsigned flags) {
    // Only overflow throws; the null bit is left for the caller.
    if (flags & kernel::K_OVERFLOW) throwRuntime("Decimal overflow: the value does not fit the decimal type.");
}

// Converts n source values (the operand's own physical type S) into T, following the rules of
// Reader: decimal raws are rescaled, integers scaled into decimals, floating values rounded.
// Returns K_NULL when the converted values hold a null (a conversion can make new ones).
template <class S, class T>
unsigned convertBlock(const S* src, int n, T* dst, const Operand& o, int decimalScale, bool mayHaveNull) {
    unsigned f = 0;
    // With a decimal target scale the raws shift by the difference of scales, so scale 2 read at
    // scale 4 shifts by 2. With a negative target scale, the value goes to a floating type through
    // double and to an integral type by rescaling to scale 0, through long long when the target is
    // not a decimal raw.
    if (isDecimal(o.type)) {
        if constexpr (isDecimalRaw<S>) {
            if (decimalScale >= 0) {
                if constexpr (isDecimalRaw<T>) f = kernel::rescale<S, T>(src, n, decimalScale - o.scale, dst, mayHaveNull);
                else throwRuntime("internal: decimal raws read into a floating type");
            } else if constexpr (std::is_floating_point_v<T>) {
                std::vector<double> tmp(n);
                kernel::decimalToDouble<S>(src, n, o.scale, tmp.data(), mayHaveNull);
                f = kernel::convert<double, T>(tmp.data(), n, dst, mayHaveNull);
            } else if constexpr (isDecimalRaw<T>) {
                f = kernel::rescale<S, T>(src, n, -o.scale, dst, mayHaveNull);
            } else {
                std::vector<long long> tmp(n);
                f = kernel::rescale<S, long long>(src, n, -o.scale, tmp.data(), mayHaveNull);
                // The first step's null bit serves as mayHaveNull for the second, so the
                // conversion looks for nulls only when the rescale made some.
                f |= kernel::convert<long long, T>(tmp.data(), n, dst, (f & kernel::K_NULL) != 0);
            }
        }
    } else if (decimalScale >= 0) {
        if constexpr (isDecimalRaw<T>) {
            if constexpr (std::is_floating_point_v<S>) {
                std::vector<double> tmp(n);
                kernel::convert<S, double>(src, n, tmp.data(), mayHaveNull);
                f = kernel::doubleToDecimal<T>(tmp.data(), n, decimalScale, dst, mayHaveNull);
            } else {
                f = kernel::rescale<S, T>(src, n, decimalScale, dst, mayHaveNull);
            }
        } else {
            throwRuntime("internal: decimal raws read into a non-decimal type");
        }
    } else {
        f = kernel::convert<S, T>(src, n, dst, mayHaveNull);
    }
    checkConversion(f);
    // Overflow has already thrown, so only the null bit is returned.
    return f & kernel::K_NULL;
}

template <class S> S scalarRaw(const Constant* c);
// BOOL is stored as char and read through getBool; decimal scalars are read as raws at their own
// scale.
template <> char scalarRaw<char>(const Constant* c) { return c->getType() == DT_BOOL ? c->getBool() : c->getChar(); }
template <> short scalarRaw<short>(const Constant* c) { return c->getShort(); }
template <> int scalarRaw<int>(const Constant* c) {
    return c->getType() == DT_DECIMAL32 ? c->getDecimal32(c->getExtraParam()) : c->getInt();
}
template <> long long scalarRaw<long long>(const Constant* c) {
    return c->getType() == DT_DECIMAL64 ? c->getDecimal64(c->getExtraParam()) : c->getLong();
}
template <> float scalarRaw<float>(const Constant* c) { return c->getFloat(); }
template <> double scalarRaw<double>(const Constant* c) { return c->getDouble(); }
template <> int128 scalarRaw<int128>(const Constant* c) { return c->getDecimal128(c->getExtraParam()); }

// Each specialisation asks the object for len raw values from start, offering buf as scratch
// space.
template <class S> const S* blockRaw(const Operand& o, int start, int len, void* buf);
template <> const char* blockRaw<char>(const Operand& o, int start, int len, void* buf) {
    return o.type == DT_BOOL ? o.obj->getBoolConst(start, len, (char*)buf) : o.obj->getCharConst(start, len, (char*)buf);
}
template <> const short* blockRaw<short>(const Operand& o, int start, int len, void* buf) {
    return o.obj->getShortConst(start, len, (short*)buf);
}
template <> const int* blockRaw<int>(const Operand& o, int start, int len, void* buf) {
    return o.type == DT_DECIMAL32 ? o.obj->getDecimal32Const(start, len, o.scale, (int*)buf)
                                  : o.obj->getIntConst(start, len, (int*)buf);
}
template <> const long long* blockRaw<long long>(const Operand& o, int start, int len, void* buf) {
    return o.type == DT_DECIMAL64 ? o.obj->getDecimal64Const(start, len, o.scale, (long long*)buf)
                                  : o.obj->getLongConst(start, len, (long long*)buf);
}
template <> const float* blockRaw<float>(const Operand& o, int start, int len, void* buf) {
    return o.obj->getFloatConst(start, len, (float*)buf);
}
template <> const double* blockRaw<double>(const Operand& o, int start, int len, void* buf) {
    return o.obj->getDoubleConst(start, len, (double*)buf);
}
template <> const int128* blockRaw<int128>(const Operand& o, int start, int len, void* buf) {
    return o.obj->getDecimal128Const(start, len, o.scale, (int128*)buf);
}

template <class S, class T> void readScalar(const Operand& o, int decimalScale, T& out) {
    S v = scalarRaw<S>(o.obj);
    // mayHaveNull is true so a null scalar is recognised; Reader::block detects it again through
    // kernel::isNull.
    convertBlock<S, T>(&v, 1, &out, o, decimalScale, true);
}

template <class S, class T> unsigned readBlock(const Operand& o, int start, int len, void* raw, T* out, int decimalScale) {
    const S* s = blockRaw<S>(o, start, len, raw);
    return convertBlock<S, T>(s, len, out, o, decimalScale, o.mayHaveNull);
}

}  // namespace

template <class T> Reader<T>::Reader(const Operand& o, int decimalScale) : o_(o), decimalScale_(decimalScale) {
    // A VOID operand is served as a single null of T.
    if (o.type == DT_VOID) {
        one_ = kernel::nullOf<T>();
        return;
    }
    Phys p = physOf(o.type);
    if (p == P_NONE) throwRuntime("Cannot read a " + typeName(o.type) + " value as a number.");
    // Scalars are converted once here into one_, and every block call returns that value.
    if (o.scalar) {
        switch (p) {
            case P_CHAR: readScalar<char, T>(o, decimalScale, one_); break;
            case P_SHORT: readScalar<short, T>(o, decimalScale, one_); break;
            case P_INT: readScalar<int, T>(o, decimalScale, one_); break;
            case P_LONG: readScalar<long long, T>(o, decimalScale, one_); break;
            case P_FLOAT: readScalar<float, T>(o, decimalScale, one_); break;
            case P_DOUBLE: readScalar<double, T>(o, decimalScale, one_); break;
            case P_INT128: readScalar<int128, T>(o, decimalScale, one_); break;
            default: break;
        }
        return;
    }
    // Direct access needs no rescale and the same physical kind as T: an INT vector read as int
    // with a negative scale qualifies, while a DECIMAL32 at scale 2 read at scale 4 is buffered.
    bool sameScale = isDecimal(o.type) ? decimalScale == o.scale : decimalScale < 0;
    if (p == physOfT<T>() && sameScale) {
        const Vector* vec = dynamic_cast<const Vector*>(o.obj);
        base_ = vec ? (const T*)vec->getDataArray() : nullptr;
        direct_ = base_ != nullptr;
    }
    if (!direct_) {
        // Uninitialised scratch, sized to what the operand can need.
        size_t m = (size_t)std::max(1, std::min(BLOCK, o.size));
        buf_.reset(new T[m]);
        raw_.reset(new char[m * 16]);
    }
}

template <class T> In<T> Reader<T>::block(int start, int len, T* into) {
    // The second In field is true only for scalar and void operands; a direct read points into
    // storage at start and keeps the operand's own null flag.
    if (o_.scalar || o_.type == DT_VOID) return In<T>{&one_, true, kernel::isNull(one_)};
    if (direct_) return In<T>{base_ + start, false, o_.mayHaveNull};
    // buf_ holds at most BLOCK values, so a longer block needs a caller buffer in into.
    if (len > BLOCK && !into) throwRuntime("internal: block too long");
    T* out = into ? into : buf_.get();
    unsigned flags = 0;
    switch (physOf(o_.type)) {
        case P_CHAR: flags = readBlock<char, T>(o_, start, len, raw_.get(), out, decimalScale_); break;
        case P_SHORT: flags = readBlock<short, T>(o_, start, len, raw_.get(), out, decimalScale_); break;
        case P_INT: flags = readBlock<int, T>(o_, start, len, raw_.get(), out, decimalScale_); break;
        case P_LONG: flags = readBlock<long long, T>(o_, start, len, raw_.get(), out, decimalScale_); break;
        case P_FLOAT: flags = readBlock<float, T>(o_, start, len, raw_.get(), out, decimalScale_); break;
        case P_DOUBLE: flags = readBlock<double, T>(o_, start, len, raw_.get(), out, decimalScale_); break;
        case P_INT128: flags = readBlock<int128, T>(o_, start, len, raw_.get(), out, decimalScale_); break;
        default: break;
    }
    // The conversion tells exactly whether this block holds a null.
    return In<T>{out, false, (flags & kernel::K_NULL) != 0};
}

unsigned overBlockRuns(int n, const std::function<unsigned(int, int)>& run) {
    // n is split into BLOCK-sized runs; 2.5 blocks give 3 runs, the last from 2 * BLOCK to n. With
    // fewer than 2 runs, or when worthSpreading declines, one run covers everything, including n =
    // 0.
    size_t blocks = (static_cast<size_t>(n) + BLOCK - 1) / BLOCK;
    if (blocks < 2 || !parallel::worthSpreading(static_cast<size_t>(n))) return run(0, n);
    std::vector<unsigned> flags(blocks, 0);
    // Each run writes only its own slot in flags, and the slots are ORed after all runs finish.
    parallel::forEach(blocks, [&](size_t b) {
        int from = static_cast<int>(b) * BLOCK;
        flags[b] = run(from, std::min(n, from + BLOCK));
    });
    unsigned all = 0;
    for (unsigned f : flags) all |= f;
    return all;
}

// Reader's members are defined in this file, so each of the seven raw types it is used with is
// instantiated here.
template class Reader<char>;
template class Reader<short>;
template class Reader<int>;
template class Reader<long long>;
template class Reader<float>;
template class Reader<double>;
template class Reader<int128>;

// ---------------------------------------------------------------------------------------------
// Results

namespace {

template <class T> ConstantSP adopt(DATA_TYPE type, int n, int scale, void* data, bool nulls) {
    // The FixedVector is built over data rather than over a copy; Result::finish clears raw_
    // before calling this, so the destructor does not free it.
    return ConstantSP(new FixedVector<T>(type, n, n, scale, (T*)data, nulls));
}

}  // namespace

ConstantSP newVector(DATA_TYPE type, int n, int scale) {
    ConstantSP v = Util::createVector(type, n, n, true, scale);
    if (v.isNull()) throwRuntime("Cannot create a vector of type " + typeName(type) + ".");
    return v;
}

// Types with no physical kind get an ordinary vector; the others get an uninitialised raw column
// of width * n bytes for the operator to fill through data().
Result::Result(DATA_TYPE type, int n, int scale) : type_(type), n_(n), scale_(scale) {
    Phys p = physOf(type);
    if (p == P_NONE) {
        vec_ = newVector(type, n, scale);
        return;
    }
    static const size_t width[] = {0, 1, 2, 4, 8, 4, 8, 16};
    raw_ = allocColumn(width[p] * (size_t)n);
}

Result::~Result() {
    // Frees the buffer only when finish never handed it to a vector.
    if (raw_) free(raw_);
}

// K_NULL in flags sets the vector's null flag; scalarResult returns element 0 as a scalar instead
// of the vector.
ConstantSP Result::finish(unsigned flags, bool scalarResult) {
    bool nulls = (flags & kernel::K_NULL) != 0;
    if (raw_) {
        void* data = raw_;
        raw_ = nullptr;  // the vector owns the storage from here on
        vec_ = withPhys(physOf(type_), [&](auto z) { return adopt<decltype(z)>(type_, n_, scale_, data, nulls); });
    } else {
        static_cast<Vector*>(vec_.get())->setNullFlag(nulls);
    }
    if (scalarResult) return vec_->get(0);
    return vec_;
}

ConstantSP nullScalar(DATA_TYPE type, int scale) {
    ConstantSP s = Util::createNullConstant(type, scale);
    if (s.isNull()) throwRuntime("Cannot create a null of type " + typeName(type) + ".");
    return s;
}

ConstantSP voidNull() { return ConstantSP(new Void(true)); }

std::vector<std::string> textsOf(const Operand& o, int n) {
    // A scalar gives one string and a vector n; a VOID operand leaves them empty.
    std::vector<std::string> out(o.scalar ? 1 : n);
    if (o.type == DT_VOID) return out;
    if (o.scalar) {
        out[0] = o.obj->getString();
        return out;
    }
    for (int i = 0; i < n; ++i) out[i] = o.obj->getString(i);
    return out;
}

ConstantSP indexVector(const std::vector<int>& positions) {
    int n = (int)positions.size();
    Result r(DT_INT, n, 0);
    // An empty list skips the copy and gives an empty INT vector without a null flag.
    if (n) std::memcpy(r.data(), positions.data(), sizeof(int) * n);
    return r.finish(0, false);
}

}  // namespace op
}  // namespace qrn
