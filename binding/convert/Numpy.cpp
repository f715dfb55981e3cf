// NumPy arrays to vectors and matrices. Numeric arrays move into the engine
// with one pass over their memory (copy, null scan and range checks
// together, without the interpreter lock for large arrays); object arrays
// follow the rules of Python sequences.
#include <pybind11/numpy.h>

#include <emmintrin.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "OperatorImp.h"
#include "ScalarUtil.h"
#include "TypeTraits.h"
#include "Vector.h"
#include "convert/Converter.h"
#include "convert/Decimals.h"
#include "convert/Fill.h"
#include "convert/NumpyColumns.h"
#include "convert/PyObjs.h"
#include "module/BindExceptions.h"
#include "module/InterpreterExit.h"

namespace converter {

using vudore_vadezizi::BindDataException;

namespace {

// Above this many elements the copy loops run without the interpreter lock.
constexpr INDEX kReleaseThreshold = 1 << 15;

// Each source layout comes from the dtype's kind and item size. datetime64 ('M') and timedelta64
// ('m') are read as signed integers of their width. Anything else, such as text, objects, float16
// or complex, is SK_OTHER.
enum SourceKind { SK_BOOL, SK_I8, SK_I16, SK_I32, SK_I64, SK_U8, SK_U16, SK_U32, SK_U64, SK_F32, SK_F64, SK_OTHER };

SourceKind sourceKind(const py::dtype& dtype) {
    char kind = dtype.kind();
    int size = static_cast<int>(dtype.itemsize());
    if (kind == 'b') return SK_BOOL;
    if (kind == 'i' || kind == 'M' || kind == 'm') {
        switch (size) {
            case 1: return SK_I8;
            case 2: return SK_I16;
            case 4: return SK_I32;
            case 8: return SK_I64;
        }
    }
    if (kind == 'u') {
        switch (size) {
            case 1: return SK_U8;
            case 2: return SK_U16;
            case 4: return SK_U32;
            case 8: return SK_U64;
        }
    }
    if (kind == 'f') {
        if (size == 4) return SK_F32;
        if (size == 8) return SK_F64;
    }
    return SK_OTHER;
}

using qrn::nullOf;

// Outcome of a copy loop: nulls seen, and the first element that does not
// fit the target (-1 when none).
struct CopyResult {
    bool hasNull = false;
    INDEX badIndex = -1;
};

// Copy of a contiguous run of the target's own type and the null scan in
// one pass (vectorised): NaN and infinities become the float null.
template <class D>
bool copySame(const D* __restrict src, INDEX n, D* __restrict dst) {
    // Floats use the target's null bit pattern both as the replacement for NaN and infinities and
    // as a marker to detect. Integers only detect their null.
    const D nullValue = nullOf<D>();
    bool hasNull = false;
    if constexpr (std::is_floating_point_v<D>) {
        // On the bits, 16 bytes at a time: an all-ones exponent is NaN or an
        // infinity, replaced by the null without a branch.
        using Bits = std::conditional_t<sizeof(D) == 8, uint64_t, uint32_t>;
        constexpr Bits exponent = sizeof(D) == 8 ? Bits(0x7FF0000000000000ull) : Bits(0x7F800000u);
        Bits nullBits;
        std::memcpy(&nullBits, &nullValue, sizeof(D));
        // One 16-byte load covers two doubles or four floats.
        constexpr INDEX perVector = 16 / sizeof(D);
        const __m128i expMask = sizeof(D) == 8 ? _mm_set1_epi64x(static_cast<long long>(exponent))
                                               : _mm_set1_epi32(static_cast<int>(exponent));
        const __m128i nullVec = sizeof(D) == 8 ? _mm_set1_epi64x(static_cast<long long>(nullBits))
                                               : _mm_set1_epi32(static_cast<int>(nullBits));
        __m128i seen = _mm_setzero_si128();
        INDEX i = 0;
        for (; i + perVector <= n; i += perVector) {
            __m128i u = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
            // The comparison works on 32-bit lanes. For floats each lane is one value, so it
            // answers directly. For doubles only lanes 1 and 3 hold exponent bits, and the shuffle
            // below copies them over lanes 0 and 2.
            __m128i bad = _mm_cmpeq_epi32(_mm_and_si128(u, expMask), expMask);
            // A double's exponent sits in its high half; spread that answer.
            if constexpr (sizeof(D) == 8) bad = _mm_shuffle_epi32(bad, _MM_SHUFFLE(3, 3, 1, 1));
            // A branch-free select: lanes flagged bad take the null bits, and all other lanes keep
            // the source bits unchanged.
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i),
                             _mm_or_si128(_mm_andnot_si128(bad, u), _mm_and_si128(bad, nullVec)));
            // The lowest finite value is the engine's null marker: it arrives as a null too.
            __m128i marker = _mm_cmpeq_epi32(u, nullVec);
            // A double matches the marker only when both of its 32-bit halves match. Swapping the
            // halves within each pair and ANDing demands both.
            if constexpr (sizeof(D) == 8) marker = _mm_and_si128(marker, _mm_shuffle_epi32(marker, _MM_SHUFFLE(2, 3, 0, 1)));
            seen = _mm_or_si128(seen, _mm_or_si128(bad, marker));
        }
        // Any set byte in the accumulated mask means a null was either written or copied.
        hasNull = _mm_movemask_epi8(seen) != 0;
        // The remaining elements, fewer than one load, follow the same rules one at a time on
        // their bits.
        for (; i < n; ++i) {
            Bits u;
            std::memcpy(&u, src + i, sizeof(D));
            bool bad = (u & exponent) == exponent;
            if (bad) u = nullBits;
            std::memcpy(dst + i, &u, sizeof(D));
            hasNull |= bad || u == nullBits;
        }
    } else {
        // Copy and look for the null sentinel, 16 bytes at a time.
        constexpr INDEX perVector = 16 / sizeof(D);
        __m128i nullVec;
        if constexpr (sizeof(D) == 8) nullVec = _mm_set1_epi64x(static_cast<long long>(nullValue));
        else if constexpr (sizeof(D) == 4) nullVec = _mm_set1_epi32(static_cast<int>(nullValue));
        else if constexpr (sizeof(D) == 2) nullVec = _mm_set1_epi16(static_cast<short>(nullValue));
        else nullVec = _mm_set1_epi8(static_cast<char>(nullValue));
        __m128i seen = _mm_setzero_si128();
        INDEX i = 0;
        for (; i + perVector <= n; i += perVector) {
            __m128i u = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), u);
            __m128i eq;
            if constexpr (sizeof(D) == 8) {
                eq = _mm_cmpeq_epi32(u, nullVec);
                // SSE2 has no 64-bit equality, so two 32-bit matches within the pair must both
                // hold, as for the double marker above.
                eq = _mm_and_si128(eq, _mm_shuffle_epi32(eq, _MM_SHUFFLE(2, 3, 0, 1)));
            } else if constexpr (sizeof(D) == 4) {
                eq = _mm_cmpeq_epi32(u, nullVec);
            } else if constexpr (sizeof(D) == 2) {
                eq = _mm_cmpeq_epi16(u, nullVec);
            } else {
                eq = _mm_cmpeq_epi8(u, nullVec);
            }
            seen = _mm_or_si128(seen, eq);
        }
        hasNull = _mm_movemask_epi8(seen) != 0;
        for (; i < n; ++i) {
            dst[i] = src[i];
            hasNull |= src[i] == nullValue;
        }
    }
    return hasNull;
}

// The target's own null sentinel is refused too: it would read as a null.
template <class D>
inline bool fitsTarget(long long w) {
    // Both bounds are checked in long long. For short, -32768 is refused while -32767 through
    // 32767 are accepted.
    return w > static_cast<long long>(std::numeric_limits<D>::min()) &&
           w <= static_cast<long long>(std::numeric_limits<D>::max());
}

// One pass: read S (strided), write D, mark nulls, stop at a value that
// cannot be represented. Floats: NaN and infinities are nulls. Integer
// sources: their own null sentinel stays a null of the target.
template <class S, class D>
CopyResult copyConvert(const char* src, ssize_t stride, INDEX n, D* dst, long long factor, long long offset) {
    // On the first refused value, badIndex is set and the loop stops. Elements before it are
    // already written; elements after it are not.
    CopyResult r;
    bool hasNull = false;
    if constexpr (std::is_same_v<S, D>) {
        // Only the same type, packed tightly, with no factor or offset takes the vectorised copy.
        // A strided view of the same type goes through the loop below.
        if (stride == static_cast<ssize_t>(sizeof(S)) && factor == 1 && offset == 0) {
            r.hasNull = copySame(reinterpret_cast<const D*>(src), n, dst);
            return r;
        }
    }
    for (INDEX i = 0; i < n; ++i) {
        S v;
        std::memcpy(&v, src + i * stride, sizeof(S));
        if constexpr (std::is_floating_point_v<S>) {
            if (!(std::fabs(v) <= std::numeric_limits<S>::max())) {
                dst[i] = nullOf<D>();
                hasNull = true;
                continue;
            }
            if constexpr (std::is_floating_point_v<D>) {
                // A double above FLT_MAX is refused rather than becoming an infinity. A finite
                // value that lands on the target's null pattern still counts as a null.
                if (std::is_same_v<D, float> && std::fabs(static_cast<double>(v)) > FLT_MAX) {
                    r.badIndex = i;
                    break;
                }
                dst[i] = static_cast<D>(v);
                hasNull |= dst[i] == nullOf<D>();
            } else {
                // Values are truncated toward zero: for int, 2.9 gives 2 and -2.9 gives -2.
                // 2147483648.0 fails t < 2^31 and is refused, and so does any value whose
                // truncation equals the int null.
                double t = std::trunc(static_cast<double>(v));
                // Exclusive upper bound 2^(bits-1); the minimum is the null.
                double hi = std::ldexp(1.0, static_cast<int>(sizeof(D) * 8 - 1));
                if (!(t > -hi && t < hi) || static_cast<D>(t) == nullOf<D>()) {
                    r.badIndex = i;
                    break;
                }
                long long w = static_cast<long long>(t);
                dst[i] = static_cast<D>(w);
            }
        } else {
            if constexpr (std::is_signed_v<S>) {
                // The source's own null (NaT for datetime64) stays a null.
                if (v == std::numeric_limits<S>::min()) {
                    dst[i] = nullOf<D>();
                    hasNull = true;
                    continue;
                }
            }
            if constexpr (std::is_floating_point_v<D>) {
                dst[i] = static_cast<D>(v);
            } else {
                if constexpr (std::is_unsigned_v<S>) {
                    // A uint64 above LLONG_MAX, for example 2^63, is refused before the signed
                    // conversion could wrap it.
                    if (static_cast<unsigned long long>(v) > static_cast<unsigned long long>(LLONG_MAX)) {
                        r.badIndex = i;
                        break;
                    }
                }
                long long w = static_cast<long long>(v);
                // Scaling and shifting use overflow-checked arithmetic, so a result past long long
                // is refused instead of wrapping. The month path uses the offset to move
                // 1970-based counts.
                if (factor != 1 && __builtin_mul_overflow(w, factor, &w)) {
                    r.badIndex = i;
                    break;
                }
                if (offset != 0 && __builtin_add_overflow(w, offset, &w)) {
                    r.badIndex = i;
                    break;
                }
                if (!fitsTarget<D>(w)) {
                    r.badIndex = i;
                    break;
                }
                dst[i] = static_cast<D>(w);
            }
        }
    }
    r.hasNull = hasNull;
    return r;
}

template <class D>
CopyResult copyFrom(SourceKind kind, const char* src, ssize_t stride, INDEX n, D* dst, long long factor,
                    long long offset) {
    switch (kind) {
        case SK_BOOL:
        // NumPy bools are single bytes holding 0 or 1, read as unsigned char.
        case SK_U8: return copyConvert<unsigned char, D>(src, stride, n, dst, factor, offset);
        case SK_I8: return copyConvert<signed char, D>(src, stride, n, dst, factor, offset);
        case SK_I16: return copyConvert<short, D>(src, stride, n, dst, factor, offset);
        case SK_I32: return copyConvert<int, D>(src, stride, n, dst, factor, offset);
        case SK_I64: return copyConvert<long long, D>(src, stride, n, dst, factor, offset);
        case SK_U16: return copyConvert<unsigned short, D>(src, stride, n, dst, factor, offset);
        case SK_U32: return copyConvert<unsigned int, D>(src, stride, n, dst, factor, offset);
        case SK_U64: return copyConvert<unsigned long long, D>(src, stride, n, dst, factor, offset);
        case SK_F32: return copyConvert<float, D>(src, stride, n, dst, factor, offset);
        case SK_F64: return copyConvert<double, D>(src, stride, n, dst, factor, offset);
        default: return CopyResult{false, 0};
    }
}

// The name an error gives the source: a fixed one, or the dtype's text,
// made only when an error needs it.
struct SourceName {
    py::handle dtype;
    // When set, this text names the source in range refusals instead of the dtype's text.
    const char* fixed = nullptr;
    // Without this pointer, the refusal carries no row or column.
    const VectorInfo* info = nullptr;  // where a refusal says which column and row it met
    std::string text() const { return fixed != nullptr ? std::string(fixed) : pyText(dtype); }
};

// With a VectorInfo, the refusal goes through throwRangeRefusalAt together with the row. Otherwise
// the bare RangeRefusal is thrown.
[[noreturn]] void refuseRange(const SourceName& sourceName, int type, INDEX row) {
    RangeRefusal refusal(sourceName.text(), getHelperTypeString(type));
    if (sourceName.info != nullptr) throwRangeRefusalAt(refusal, row, *sourceName.info);
    throw refusal;
}

template <class D>
VectorSP buildFixed(const py::array& array, SourceKind kind, TypeSpec spec, long long factor, long long offset,
                    const SourceName& sourceName, int errorType) {
    INDEX n = static_cast<INDEX>(array.size());
    const char* src = static_cast<const char*>(array.data());
    // A 0-d array has no strides; stride 0 reads its single element at offset 0.
    ssize_t stride = array.ndim() == 0 ? 0 : array.strides(0);
    // On success adoptBuffer takes this buffer over. On a refusal it is released with std::free
    // before the error is raised.
    D* buffer = static_cast<D*>(qrn::allocColumn(sizeof(D) * static_cast<size_t>(n)));
    CopyResult r;
    // The lock stays released only for the copy's scope, so refuseRange, which builds Python text,
    // runs with it held again.
    if (n >= kReleaseThreshold) {
        vudore_vadezizi::ReleasedInterpreter release;
        r = copyFrom<D>(kind, src, stride, n, buffer, factor, offset);
    } else {
        r = copyFrom<D>(kind, src, stride, n, buffer, factor, offset);
    }
    if (r.badIndex >= 0) {
        std::free(buffer);
        refuseRange(sourceName, errorType, r.badIndex);
    }
    if constexpr (std::is_same_v<D, char>) {
        // BOOL holds 0, 1 or the null.
        if (spec.type == qrn::DT_BOOL && kind != SK_BOOL)
            for (INDEX i = 0; i < n; ++i)
                if (buffer[i] != nullOf<char>()) buffer[i] = buffer[i] != 0;
    }
    // The source's null count is passed along as hasNull, so adoptBuffer needs no second scan.
    return adoptBuffer(spec.type, 0, n, buffer, r.hasNull);
}

VectorSP buildNumeric(const py::array& array, SourceKind kind, TypeSpec spec, long long factor, long long offset,
                      const SourceName& sourceName);

// datetime64 counts (int64, NaT the null) in another unit: count * factor or
// floor(count / divisor), stopping at a value D cannot hold.
template <class D>
CopyResult copyCounts(const char* src, ssize_t stride, INDEX n, D* dst, long long factor, long long divisor) {
    // NaT, the int64 minimum, becomes the target's null before any scaling.
    CopyResult r;
    for (INDEX i = 0; i < n; ++i) {
        long long v;
        std::memcpy(&v, src + i * stride, sizeof v);
        if (v == LLONG_MIN) {
            dst[i] = nullOf<D>();
            r.hasNull = true;
            continue;
        }
        if (divisor != 1) {
            long long q = v / divisor;
            // Counts are floor-divided, not truncated: -1500 ms to seconds gives q = -1 with a
            // remainder of -500, hence -2, the earlier second.
            v = (v % divisor != 0 && v < 0) ? q - 1 : q;
        } else if (factor != 1 && __builtin_mul_overflow(v, factor, &v)) {
            r.badIndex = i;
            break;
        }
        // After scaling, the count must fit D and must not be D's own null.
        if (!fitsTarget<D>(v)) {
            r.badIndex = i;
            break;
        }
        dst[i] = static_cast<D>(v);
    }
    return r;
}

template <class D>
VectorSP buildCountsOf(const py::array& array, int type, long long factor, long long divisor, int rangeType,
                       const SourceName& sourceName) {
    INDEX n = static_cast<INDEX>(array.size());
    const char* src = static_cast<const char*>(array.data());
    ssize_t stride = array.ndim() == 0 ? 0 : array.strides(0);
    D* buffer = static_cast<D*>(qrn::allocColumn(sizeof(D) * static_cast<size_t>(n)));
    CopyResult r;
    if (n >= kReleaseThreshold) {
        vudore_vadezizi::ReleasedInterpreter release;
        r = copyCounts<D>(src, stride, n, buffer, factor, divisor);
    } else {
        r = copyCounts<D>(src, stride, n, buffer, factor, divisor);
    }
    if (r.badIndex >= 0) {
        std::free(buffer);
        refuseRange(sourceName, rangeType, r.badIndex);
    }
    return adoptBuffer(type, 0, n, buffer, r.hasNull);
}

// A datetime64 array whose counts are of unitNs nanoseconds as the moment type `type`, converted
// from the counts themselves (2040 in seconds is a DATE, though DATETIME cannot hold it); a value
// the type cannot hold is refused as one that `rangeType`, the type asked for, cannot hold.
VectorSP buildCounts(const py::array& array, long long unitNs, int type, int rangeType, const SourceName& sourceName) {
    // For example, datetime64[s] to TIMESTAMP gives factor 1e9/1e6 = 1000 and divisor 1.
    // datetime64[ns] to DATE gives factor 1 and divisor 86400e9.
    const long long typeNs = momentUnitNs(type);
    const long long factor = unitNs >= typeNs ? unitNs / typeNs : 1;
    const long long divisor = unitNs < typeNs ? typeNs / unitNs : 1;
    // The type's own unit: the plain copy (vectorised where the widths match).
    if (factor == 1 && divisor == 1 && rangeType == type)
        return buildNumeric(array, SK_I64, TypeSpec{type, kNoScale}, 1, 0, sourceName);
    // The storage width follows the type's physical type: int for P_INT types, long long
    // otherwise.
    if (qrn::physOf(static_cast<qrn::DATA_TYPE>(type)) == qrn::P_INT)
        return buildCountsOf<int>(array, type, factor, divisor, rangeType, sourceName);
    return buildCountsOf<long long>(array, type, factor, divisor, rangeType, sourceName);
}

VectorSP buildNumeric(const py::array& array, SourceKind kind, TypeSpec spec, long long factor, long long offset,
                      const SourceName& sourceName) {
    // Each engine type gets the C type its column stores. Every type not listed here is stored as
    // long long.
    switch (spec.type) {
        case qrn::DT_BOOL:
        case qrn::DT_CHAR: return buildFixed<char>(array, kind, spec, factor, offset, sourceName, spec.type);
        case qrn::DT_SHORT: return buildFixed<short>(array, kind, spec, factor, offset, sourceName, spec.type);
        case qrn::DT_FLOAT: return buildFixed<float>(array, kind, spec, factor, offset, sourceName, spec.type);
        case qrn::DT_DOUBLE: return buildFixed<double>(array, kind, spec, factor, offset, sourceName, spec.type);
        case qrn::DT_INT:
        case qrn::DT_DATE:
        case qrn::DT_MONTH:
        case qrn::DT_TIME:
        case qrn::DT_MINUTE:
        case qrn::DT_SECOND:
        case qrn::DT_DATETIME:
        case qrn::DT_DATEHOUR: return buildFixed<int>(array, kind, spec, factor, offset, sourceName, spec.type);
        default: return buildFixed<long long>(array, kind, spec, factor, offset, sourceName, spec.type);
    }
}

// The same equality test as in inference: Python's ==, with any raised error rethrown.
bool sameNumpyDtype(py::handle dtype, const py::object& cached) {
    int r = PyObject_RichCompareBool(dtype.ptr(), cached.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool isTemporalType(int type) { return qrn::Util::getCategory(type) == qrn::TEMPORAL; }

// Pointers to the elements of an object array (strided views copied).
std::vector<PyObject*> objectItems(const py::array& array) {
    // The pointers are borrowed from the array, which must outlive the returned vector; no
    // reference is taken.
    INDEX n = static_cast<INDEX>(array.size());
    std::vector<PyObject*> items(n);
    const char* base = static_cast<const char*>(array.data());
    ssize_t stride = array.ndim() == 0 ? 0 : array.strides(0);
    for (INDEX i = 0; i < n; ++i) std::memcpy(&items[i], base + i * stride, sizeof(PyObject*));
    for (PyObject*& p : items)
        if (p == nullptr) p = Py_None;
    return items;
}

// A float32 or float64 NaN or infinity is null-like: its slot among the
// element texts becomes None (the empty text) instead of "nan" or "inf".
// Other float widths are not null-like and keep their texts.
void nullNonFiniteTexts(const py::array& array, SourceKind kind, py::list& texts) {
    // Only float32 and float64 sources can hold non-finite values that this function nulls. Slot i
    // of texts corresponds to element i of the array.
    if (kind != SK_F32 && kind != SK_F64) return;
    const char* base = static_cast<const char*>(array.data());
    ssize_t stride = array.ndim() == 0 ? 0 : array.strides(0);
    const INDEX n = static_cast<INDEX>(texts.size());
    for (INDEX i = 0; i < n; ++i) {
        double value;
        if (kind == SK_F32) {
            float f;
            std::memcpy(&f, base + i * stride, sizeof f);
            value = f;
        } else {
            std::memcpy(&value, base + i * stride, sizeof value);
        }
        if (!std::isfinite(value)) texts[i] = py::none();
    }
}

// Fixed-width NumPy text (U: UCS4, S: bytes) to engine texts, no Python objects.
VectorSP buildText(const py::array& array, TypeSpec spec) {
    py::dtype dtype = array.dtype();
    char kind = dtype.kind();
    INDEX n = static_cast<INDEX>(array.size());
    ssize_t width = dtype.itemsize();
    const char* base = static_cast<const char*>(array.data());
    ssize_t stride = array.ndim() == 0 ? 0 : array.strides(0);
    std::vector<qrn::QuorinString> texts(n);
    bool hasNull = false;
    std::string utf8;
    for (INDEX i = 0; i < n; ++i) {
        const char* cell = base + i * stride;
        // NumPy pads with zeros at the end only; zeros inside are data.
        if (kind == 'S') {
            // Bytes cells keep every byte up to the last nonzero one. A cell of only zeros becomes
            // empty and therefore null.
            ssize_t len = width;
            while (len > 0 && cell[len - 1] == 0) --len;
            texts[i].assign(cell, len);
        } else {
            ssize_t chars = width / 4;
            uint32_t last = 0;
            while (chars > 0 && (std::memcpy(&last, cell + (chars - 1) * 4, 4), last == 0)) --chars;
            utf8.clear();
            bool encodable = true;
            for (ssize_t c = 0; c < chars; ++c) {
                uint32_t cp;
                std::memcpy(&cp, cell + c * 4, 4);
                // Surrogates and code points above U+10FFFF have no UTF-8 form. The element stays
                // empty text, which makes it a null.
                if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
                    encodable = false;
                    break;
                }
                // Standard UTF-8 encoding: for example, U+00E9 becomes 0xC3 0xA9 (0xC0 | 0x03,
                // then 0x80 | 0x29).
                if (cp < 0x80) utf8 += static_cast<char>(cp);
                else if (cp < 0x800) {
                    utf8 += static_cast<char>(0xC0 | (cp >> 6));
                    utf8 += static_cast<char>(0x80 | (cp & 0x3F));
                } else if (cp < 0x10000) {
                    utf8 += static_cast<char>(0xE0 | (cp >> 12));
                    utf8 += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                    utf8 += static_cast<char>(0x80 | (cp & 0x3F));
                } else {
                    utf8 += static_cast<char>(0xF0 | (cp >> 18));
                    utf8 += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
                    utf8 += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                    utf8 += static_cast<char>(0x80 | (cp & 0x3F));
                }
            }
            if (encodable) {
                texts[i].assign(utf8.data(), utf8.size());
            } else {
                // Not UTF-8 text: a null, as for such a str in an object array.
                logUnencodableText();
            }
        }
        // Any empty text marks the vector as having nulls: an empty string, an all-padding cell,
        // or an unencodable element.
        if (texts[i].empty()) hasNull = true;
    }
    VectorSP vector = createVector(spec, 0, n);
    // appendString converts the texts into the vector's type. A refusal is reported with the dtype
    // and the target type.
    if (n > 0 && !vector->appendString(texts.data(), static_cast<int>(n)))
        throw BindDataException("Cannot convert " + pyText(dtype) + " to " + getHelperTypeString(spec));
    vector->setNullFlag(hasNull);
    return vector;
}

// array.astype(target); NumPy's refusal (a text that is no number, bytes that
// are no ASCII) becomes a DataError naming the dtype and the type asked for.
py::object astypeForConversion(const py::array& array, const char* target, const SourceName& dtypeText,
                               TypeSpec spec) {
    // The astype result can be a new array. The caller keeps that object alive while reading it.
    try {
        return array.attr("astype")(target);
    } catch (py::error_already_set& e) {
        // Only NumPy's refusals of values become DataErrors. Every other Python error propagates
        // unchanged.
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError) && !e.matches(PyExc_UnicodeError)) throw;
        std::string reason = py::str(e.value());
        throw BindDataException("Cannot convert " + dtypeText.text() + " to " + getHelperTypeString(spec) + ": " + reason);
    }
}

// castTo for a whole converted vector; an engine refusal becomes a DataError.
ConstantSP castConverted(const ConstantSP& v, TypeSpec spec, const SourceName& dtypeText) {
    // The module's own exceptions pass through untouched; any other std::exception is reworded as
    // a DataError.
    try {
        return castTo(v, spec);
    } catch (const vudore_vadezizi::BindBaseException&) {
        throw;
    } catch (const std::exception& e) {
        throw BindDataException("Cannot convert " + dtypeText.text() + " to " + getHelperTypeString(spec) + ": " + qrn::errorText(e));
    }
}

}  // namespace

// A result of 0 means the type is not one of these five moment types. vectorFromTypedArray routes
// such types through a TIMESTAMP or NANOTIMESTAMP moment instead.
long long momentUnitNs(int type) {
    switch (type) {
        case qrn::DT_NANOTIMESTAMP: return 1;
        case qrn::DT_TIMESTAMP: return 1000000LL;
        case qrn::DT_DATETIME: return 1000000000LL;
        case qrn::DT_DATEHOUR: return 3600000000000LL;
        case qrn::DT_DATE: return 86400000000000LL;
        default: return 0;
    }
}

ConstantSP vectorFromTypedArray(const py::array& arrayArg, TypeSpec spec, const VectorInfo& info,
                                const char* sourceName) {
    const PyObjs& o = pyObjs();
    py::array array = arrayArg;
    // The copy loops read values in native byte order.
    if (!py::object(array.dtype().attr("isnative")).cast<bool>()) {
        // Foreign byte order: NumPy swaps it once, the loops read native values.
        array = py::array::ensure(array.attr("astype")(array.dtype().attr("newbyteorder")("=")));
    }
    py::dtype dtype = array.dtype();
    SourceKind kind = sourceKind(dtype);
    const SourceName dtypeText{dtype};
    // dtypeText names only the dtype, for conversion errors. rangeName may carry a caller's name
    // and locates range refusals through info.
    const SourceName rangeName{dtype, sourceName, &info};
    const int T = spec.type;
    switch (T) {
        case qrn::DT_BOOL:
        case qrn::DT_CHAR:
        case qrn::DT_SHORT:
        case qrn::DT_INT:
        case qrn::DT_LONG:
        case qrn::DT_FLOAT:
        case qrn::DT_DOUBLE:
            // NumPy's astype converts first: a str array to int64, for example, or float16 to
            // float64. The result then goes through the same range-checked copy.
            if (kind == SK_OTHER) {
                py::array converted = py::array::ensure(astypeForConversion(
                    array, T == qrn::DT_DOUBLE || T == qrn::DT_FLOAT ? "float64" : "int64", dtypeText, spec));
                return buildNumeric(converted, sourceKind(converted.dtype()), spec, 1, 0, rangeName);
            }
            return buildNumeric(array, kind, spec, 1, 0, rangeName);
        default: break;
    }
    if (isTemporalType(T)) {
        if (kind == SK_OTHER) {
            // A str dtype is read as STRING texts and then cast, so the engine parses each text
            // into the moment type.
            if (py::object(dtype.attr("type")).is(o.strScalar))
                return castConverted(buildText(array, TypeSpec{qrn::DT_STRING, kNoScale}), spec, dtypeText);
            throw BindDataException("Cannot convert " + dtypeText.text() + " to " + getHelperTypeString(spec));
        }
        const SourceName countName{dtype, nullptr, &info};
        // Months alone carry an offset. Every other datetime64 unit is handled through the units
        // table.
        if (dtype.kind() == 'M' && sameNumpyDtype(dtype, o.dtM)) {
            // Months count from 1970.01M, the engine's from 0000.01M.
            ConstantSP natural = buildNumeric(array, SK_I64, TypeSpec{qrn::DT_MONTH, kNoScale}, 1, 23640, countName);
            if (T == qrn::DT_MONTH) return natural;
            return castConverted(natural, spec, dtypeText);
        }
        struct Unit {
            const py::object* dtype;
            long long ns;
        };
        // Nanoseconds per count of each datetime64 unit.
        const Unit units[] = {{&o.dtNs, 1},          {&o.dtUs, 1000},           {&o.dtMs, 1000000LL},
                              {&o.dtS, 1000000000LL}, {&o.dtMinute, 60000000000LL}, {&o.dtH, 3600000000000LL},
                              {&o.dtD, 86400000000000LL}};
        if (dtype.kind() == 'M') {
            for (const Unit& unit : units) {
                if (!sameNumpyDtype(dtype, *unit.dtype)) continue;
                // A moment from the counts in their own unit, range-checked in the type asked for.
                if (momentUnitNs(T) != 0) return buildCounts(array, unit.ns, T, T, countName);
                // MONTH and times of day through a moment that keeps what they need.
                int natural = T == qrn::DT_NANOTIME && unit.ns < 1000000LL ? qrn::DT_NANOTIMESTAMP : qrn::DT_TIMESTAMP;
                // For example, a seconds array asked as SECOND goes through TIMESTAMP with factor
                // 1000 and is then cast. Range refusals still name SECOND, and the plain-copy
                // shortcut is skipped because rangeType differs from the moment type. A us array
                // asked as NANOTIME goes through NANOTIMESTAMP.
                return castConverted(buildCounts(array, unit.ns, natural, T, countName), spec, dtypeText);
            }
        }
        // Counts taken in the requested type's unit.
        return buildNumeric(array, kind, spec, 1, 0, dtypeText);
    }
    switch (T) {
        case qrn::DT_SYMBOL:
        case qrn::DT_STRING:
        case qrn::DT_BLOB:
            // Fixed-width text is read directly, with no Python objects.
            if (dtype.kind() == 'U' || dtype.kind() == 'S') return buildText(array, spec);
            if (T == qrn::DT_BLOB) {
                // Float NaN and infinities are nulls; any other element is not text.
                py::list items = array.attr("tolist")();
                nullNonFiniteTexts(array, kind, items);
                const INDEX n = static_cast<INDEX>(items.size());
                for (INDEX i = 0; i < n; ++i)
                    if (!items[i].is_none()) throwValueTypeError(i, pyText(items[i]), getHelperTypeString(spec), info);
                return fillTextVector(PySequence_Fast_ITEMS(items.ptr()), n, spec, info, TR_OBJECT_ARRAY);
            } else {
                // Other dtypes: the text form of each element.
                py::list items(array.attr("astype")("str").attr("tolist")());
                // For example, float64 [1.5, nan] gives the texts "1.5" and None.
                nullNonFiniteTexts(array, kind, items);
                return fillTextVector(PySequence_Fast_ITEMS(items.ptr()), static_cast<INDEX>(items.size()), spec, info);
            }
        case qrn::DT_UUID:
        case qrn::DT_IPADDR:
        case qrn::DT_INT128: {
            // Each element is parsed from its str form, and failures are reported with their row
            // through locate.
            py::list items(astypeForConversion(array, "str", dtypeText, spec).attr("tolist")());
            nullNonFiniteTexts(array, kind, items);
            return fillTyped(PySequence_Fast_ITEMS(items.ptr()), static_cast<INDEX>(items.size()), spec, info, true);
        }
        case qrn::DT_ANY:
        case qrn::DT_DECIMAL32:
        case qrn::DT_DECIMAL64:
        case qrn::DT_DECIMAL128: {
            // ANY infers each element on its own. A decimal target uses spec, whose scale
            // checkDecimalScale validates before any element is read.
            TypeSpec element = T == qrn::DT_ANY ? kInferType : spec;
            if (T != qrn::DT_ANY) checkDecimalScale(spec);
            VectorSP vector = createVector(spec, 0, static_cast<INDEX>(array.size()));
            INDEX i = 0;
            for (py::handle item : array) {
                try {
                    ConstantSP s = Converter::toScalar(item, element, true);
                    if (!vector->append(s)) throw BindDataException("append");
                } catch (...) {
                    throwValueTypeError(i, pyText(item), getHelperTypeString(spec), info);
                }
                ++i;
            }
            // Only decimal vectors get their null flag recomputed here. ANY vectors keep whatever
            // flag appending left.
            if (T != qrn::DT_ANY) vector->setNullFlag(vector->hasNull(0, vector->size()));
            return vector;
        }
        default: throw BindDataException("Cannot convert " + dtypeText.text() + " to " + getHelperTypeString(spec));
    }
}

ConstantSP vectorFromObjectArray(const py::array& array, TypeSpec spec, VectorKind kind, const VectorInfo& info) {
    // The element pointers are borrowed from the array, which the caller keeps alive.
    std::vector<PyObject*> items = objectItems(array);
    INDEX n = static_cast<INDEX>(items.size());
    // Unknown, OBJECT, array and ANY targets go through inference over the elements, as a Python
    // list would.
    if (spec.unknown() || spec.type == qrn::DT_OBJECT || spec.type > 63 || spec.type == qrn::DT_ANY)
        return vectorFromItems(items.data(), n, py::handle(), spec, kind, info, true);
    const int T = spec.type;
    // These types are refused as targets of an object array before any element is read.
    if (T == qrn::DT_VOID || (T >= 20 && T <= 24) || T == 26 || T == 27 || T == 29 || (T >= 33 && T <= 36) || T > 39)
        throw BindDataException("Cannot convert to data type " + getHelperTypeString(spec) + ".");
    switch (T) {
        case qrn::DT_SYMBOL:
        case qrn::DT_STRING: return fillTextVector(items.data(), n, spec, info, TR_OBJECT_ARRAY);
        case qrn::DT_BLOB: {
            // Text and bytes only: other objects are the element's error.
            bool plain = true;
            // Text, bytes and null-like objects alone qualify for the text fill.
            for (PyObject* p : items)
                if (!(PyUnicode_Check(p) || PyBytes_Check(p) || isNullLike(p))) {
                    plain = false;
                    break;
                }
            if (plain) return fillTextVector(items.data(), n, spec, info, TR_OBJECT_ARRAY);
            // Any other mix falls through to typedFill, where each element is converted or
            // reported.
            break;
        }
        case qrn::DT_BOOL:
        case qrn::DT_CHAR:
        case qrn::DT_SHORT:
        case qrn::DT_INT:
        case qrn::DT_LONG:
        case qrn::DT_FLOAT:
        case qrn::DT_DOUBLE: return fillNumericObjects(items.data(), n, spec, info);
        default: break;
    }
    // typedFill also settles a decimal spec's missing scale from the first non-null decimal.
    return typedFill(items.data(), n, spec, info, true);
}

namespace {

// Where a row's values lie; read under the interpreter lock, copied without it.
struct RowSpan {
    const char* data;
    ssize_t stride;
    INDEX length;
};

template <class D>
ConstantSP numpyRowsInto(PyObject* const* rows, INDEX n, INDEX total, SourceKind kind, TypeSpec element) {
    std::vector<RowSpan> spans(n);
    // The rows stay alive while the lock is released, whatever happens to the sequence holding them.
    py::tuple held(n);
    for (INDEX i = 0; i < n; ++i) {
        const auto* a = py::detail::array_proxy(rows[i]);
        spans[i] = RowSpan{a->data, a->strides[0], static_cast<INDEX>(a->dimensions[0])};
        // PyTuple_SET_ITEM steals the new reference, so held owns one reference per row and drops
        // them all when it goes.
        Py_INCREF(rows[i]);
        PyTuple_SET_ITEM(held.ptr(), i, rows[i]);
    }
    D* buffer = static_cast<D*>(qrn::allocColumn(sizeof(D) * static_cast<size_t>(total)));
    // ends holds cumulative row ends: rows of lengths 2, 0 and 3 give 2, 2, 5, which become the
    // INT index of the array vector.
    std::vector<int> ends(n);
    bool hasNull = false, fits = true;
    auto copyRows = [&] {
        INDEX at = 0;
        for (INDEX i = 0; i < n; ++i) {
            const INDEX len = spans[i].length;
            // Each row lands at its running offset. A contiguous row of the target's own type
            // takes copySame.
            CopyResult r = copyFrom<D>(kind, spans[i].data, spans[i].stride, len, buffer + at, 1, 0);
            // The first refused value abandons every row, leaving no partial result.
            if (r.badIndex >= 0) {
                fits = false;
                return;
            }
            hasNull |= r.hasNull;
            at += len;
            ends[i] = static_cast<int>(at);
        }
    };
    if (total >= kReleaseThreshold) {
        vudore_vadezizi::ReleasedInterpreter release;
        copyRows();
    } else {
        copyRows();
    }
    if (!fits) {
        std::free(buffer);
        // The empty handle here means these rows produced no array vector.
        return ConstantSP();
    }
    if constexpr (std::is_same_v<D, char>) {
        // BOOL holds 0, 1 or the null.
        if (element.type == qrn::DT_BOOL && kind != SK_BOOL)
            for (INDEX i = 0; i < total; ++i)
                if (buffer[i] != nullOf<char>()) buffer[i] = buffer[i] != 0;
    }
    VectorSP values = adoptBuffer(element.type, 0, total, buffer, hasNull);
    VectorSP index = createVector(TypeSpec{qrn::DT_INT, kNoScale}, 0, n);
    index->appendInt(ends.data(), static_cast<int>(n));
    return qrn::OperatorImp::arrayVector(index, values);
}

}  // namespace

// Converts only this shape: one or more rows, each an exact 1-d ndarray sharing one native
// integer, bool or float dtype object, with a plain numeric element type and INT-sized totals. Any
// other input returns the empty handle.
ConstantSP arrayVectorFromNumpyRows(PyObject* const* rows, INDEX n, TypeSpec element) {
    const int T = element.type;
    if (n == 0 || n > INT_MAX ||
        !(T == qrn::DT_BOOL || T == qrn::DT_CHAR || T == qrn::DT_SHORT || T == qrn::DT_INT || T == qrn::DT_LONG ||
          T == qrn::DT_FLOAT || T == qrn::DT_DOUBLE))
        return ConstantSP();
    auto* ndarray = reinterpret_cast<PyTypeObject*>(pyObjs().ndarrayType.ptr());
    PyObject* descr = nullptr;
    INDEX total = 0;
    for (INDEX i = 0; i < n; ++i) {
        // Only exact ndarray rows are taken; subclasses are declined.
        if (Py_TYPE(rows[i]) != ndarray) return ConstantSP();
        const auto* a = py::detail::array_proxy(rows[i]);
        if (a->nd != 1) return ConstantSP();
        // One dtype object for every row: NumPy shares the builtin ones.
        if (descr == nullptr) descr = a->descr;
        else if (a->descr != descr) return ConstantSP();
        total += static_cast<INDEX>(a->dimensions[0]);
    }
    // ends holds ints, so the total element count must also fit INT_MAX.
    if (total > INT_MAX) return ConstantSP();
    py::dtype dtype = py::reinterpret_borrow<py::dtype>(descr);
    // Foreign byte order and datetime or timedelta rows are declined: the copy loops read native
    // plain numbers only.
    if (!py::object(dtype.attr("isnative")).cast<bool>() || dtype.kind() == 'M' || dtype.kind() == 'm')
        return ConstantSP();
    const SourceKind kind = sourceKind(dtype);
    if (kind == SK_OTHER) return ConstantSP();
    switch (T) {
        case qrn::DT_BOOL:
        case qrn::DT_CHAR: return numpyRowsInto<char>(rows, n, total, kind, element);
        case qrn::DT_SHORT: return numpyRowsInto<short>(rows, n, total, kind, element);
        case qrn::DT_INT: return numpyRowsInto<int>(rows, n, total, kind, element);
        case qrn::DT_LONG: return numpyRowsInto<long long>(rows, n, total, kind, element);
        case qrn::DT_FLOAT: return numpyRowsInto<float>(rows, n, total, kind, element);
        // DOUBLE is the only type left for this default case.
        default: return numpyRowsInto<double>(rows, n, total, kind, element);
    }
}

ConstantSP Converter::toVector_Numpy(py::handle arrayArg, TypeSpec spec, VectorKind kind) {
    const PyObjs& o = pyObjs();
    py::array array = py::reinterpret_borrow<py::array>(arrayArg);
    if (!py::object(array.dtype().attr("isnative")).cast<bool>())
        array = py::array::ensure(array.attr("astype")(array.dtype().attr("newbyteorder")("=")));
    py::object dtype = array.dtype();
    // Object arrays follow the sequence rules and keep the requested vector kind.
    if (sameNumpyDtype(dtype, o.dtObject)) return vectorFromObjectArray(array, spec, kind, VectorInfo{});
    if (spec.unknown()) {
        bool isArrow = false, isExtension = false;
        // An unknown spec takes the engine type that matches the dtype.
        spec = dtypeToHelperType(dtype, isArrow, isExtension, false);
    }
    if (spec.type == qrn::DT_ANY && kind == VK_ARRAY_VECTOR)
        throw BindDataException("Cannot create an ArrayVector with mixing incompatible types.");
    // Type codes above 63 cannot be requested here: for an array vector the ndarray must have
    // object dtype.
    if (spec.type > 63) {
        if (kind == VK_ARRAY_VECTOR)
            throw BindDataException("To create an ArrayVector from numpy.ndarray, dtype must be 'object'.");
        throw BindDataException("Vector types cannot be specified as arrays (e.g., BOOL[], INT[]).");
    }
    return vectorFromTypedArray(array, spec, VectorInfo{});
}

// form 1 accepts only 1-d arrays. Forms 2 and 3 turn a 1-d array into a matrix and differ only for
// a typed flat array. Any other form returns a 1-d array as a vector. A 2-d array becomes a matrix
// under every form except 1.
ConstantSP Converter::toConstant_Numpy(py::handle arrayArg, TypeSpec spec, VectorKind kind, int form) {
    const PyObjs& o = pyObjs();
    py::object arrayObj = py::reinterpret_borrow<py::object>(arrayArg);
    // An np.matrix is first turned into a plain ndarray with numpy.asarray.
    if (PyObject_IsInstance(arrayObj.ptr(), o.matrixType.ptr()) == 1) arrayObj = o.numpy.attr("asarray")(arrayObj);
    py::array array = py::reinterpret_borrow<py::array>(arrayObj);
    int ndim = static_cast<int>(array.ndim());
    // A 0-d array raises an IndexError in NumPy's own wording.
    if (ndim == 0) throw py::index_error("invalid axis: 0 (ndim = 0)");
    if (ndim > 2)
        throw BindDataException("Cannot create a Matrix from the given numpy.ndarray with dimension greater than 2.");
    if (ndim == 2) {
        if (form == 1) throw BindDataException("Cannot create a Vector from numpy.ndarray with dimension greater than 1.");
        INDEX rows = static_cast<INDEX>(array.shape(0)), cols = static_cast<INDEX>(array.shape(1));
        // Column-major flattening: the matrix's own layout.
        py::object flat = array.attr("ravel")(py::arg("order") = "F");
        ConstantSP vector = toVector_Numpy(flat, spec, kind);
        return createMatrixLike(vector, static_cast<int>(cols), static_cast<int>(rows));
    }
    if (form != 2 && form != 3) return toVector_Numpy(array, spec, kind);
    INDEX n = static_cast<INDEX>(array.shape(0));
    if (n == 0) throw BindDataException("Cannot create a Matrix with 0 rows or 0 columns.");
    // The first element decides whether the rows are nested, as for a list.
    py::object first = array.attr("__getitem__")(0);
    if (spec.unknown()) {
        // An object array of rows is turned into lists and built like a nested list.
        if (isArrayLike(first)) return toMatrix(array.attr("tolist")(), static_cast<INDEX>(py::len(first)), n);
        ConstantSP vector = toVector(array, TypeSpec{HT_UNKNOWN, spec.scale}, VK_VECTOR);
        return createMatrixLike(vector, 1, static_cast<int>(n));
    }
    if (spec.type > 63 || spec.type == qrn::DT_ANY)
        throw BindDataException("Cannot create a Matrix with " + getHelperTypeString(spec) + " type.");
    if (isArrayLike(first)) return toMatrix_Typed(array.attr("tolist")(), spec, static_cast<INDEX>(py::len(first)), n);
    // A typed flat array is one row of n columns, as a typed flat list is;
    // convert_matrix keeps it one column of n rows.
    ConstantSP vector = toVector(array, spec, VK_VECTOR);
    if (form == 3) return createMatrixLike(vector, 1, static_cast<int>(n));
    return createMatrixLike(vector, static_cast<int>(n), 1);
}

}  // namespace converter
