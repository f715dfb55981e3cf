/*
 * Builds vectors, array vectors, matrices, pairs and index vectors from a type, a size and an
 * optional raw buffer or segment list, routing each element type to its storage class: FixedVector
 * for fixed-width types, StringVector, SymbolVector or AnyVector for the others, FastArrayVector
 * for arrays. Factories answer with an empty VectorSP for bad arguments such as a negative size, a
 * decimal scale out of range, or a buffer offered for a type that cannot take one, but turn
 * allocation failures into MemoryException. createMatrix, createPair and createNullVector all go
 * through createVector, and a plain createVector call with an array type goes on to
 * createArrayVector.
 */
#include "VectorUtil.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "AnyVector.h"
#include "ArrayVector.h"
#include "FixedVector.h"
#include "Matrix.h"
#include "ScalarUtil.h"
#include "StringVector.h"
#include "TypeTraits.h"

namespace qrn {
namespace Util {

namespace {

// Only decimal types constrain extraParam, as a scale of 0–9, 0–18 or 0–38 digits; every other
// type accepts any value.
bool validScale(DATA_TYPE type, int scale) {
    switch (type) {
        case DT_DECIMAL32: return scale >= 0 && scale <= 9;
        case DT_DECIMAL64: return scale >= 0 && scale <= 18;
        case DT_DECIMAL128: return scale >= 0 && scale <= 38;
        default: return true;
    }
}

// Joins adopted segments into one malloc'd buffer and frees them.
void* joinSegments(void** segments, int segmentSizeInBit, INDEX capacity, int width) {
    // per is the element count of one segment and count rounds up, so capacity 10 with
    // segmentSizeInBit 2 gives per 4 and count 3, the last copy moving 2 elements.
    size_t per = size_t(1) << segmentSizeInBit;
    size_t count = (static_cast<size_t>(capacity) + per - 1) / per;
    // At least one byte is requested so a zero capacity still gets a non-null buffer to adopt.
    void* data = std::malloc(std::max<size_t>(1, static_cast<size_t>(capacity) * width));
    if (data == nullptr) throw MemoryException();
    for (size_t i = 0; i < count; ++i) {
        size_t n = std::min(per, static_cast<size_t>(capacity) - i * per);
        // A null segment is skipped, leaving its slice of the new buffer unwritten; every segment
        // and the pointer array itself are then freed, so the caller gives up all of them.
        if (segments[i]) std::memcpy(static_cast<char*>(data) + i * per * width, segments[i], n * width);
        std::free(segments[i]);
    }
    std::free(segments);
    return data;
}

template <class T>
VectorSP makeFixed(DATA_TYPE type, INDEX size, INDEX capacity, int scale, void* data, bool containsNull) {
    if (data == nullptr) return new FixedVector<T>(type, size, capacity, scale);
    // The caller's flag is only a hint here: a buffer holding nulls but handed
    // over as null-free would make every conversion read the sentinels as
    // numbers, so one read pass over the adopted data decides.
    (void)containsNull;
    VectorSP v = new FixedVector<T>(type, size, capacity, scale, static_cast<T*>(data), true);
    // The scan covers only [0, size), not the spare capacity beyond it.
    v->setNullFlag(v->hasNull(0, size));
    return v;
}

// The element type a fixed-width vector stores: the physical type, or one
// word of the type's width for the types kept as raw words (DURATION, UUID,
// IPADDR, INT128, COMPLEX, POINT).
Phys storageOf(DATA_TYPE type, int width) {
    Phys p = physOf(type);
    if (p != P_NONE) return p;
    // Any width other than 4 or 8 is taken as a 16-byte word.
    return width == 4 ? P_INT : width == 8 ? P_LONG : P_INT128;
}

}  // namespace

// Types whose vectors hold arbitrary objects and are therefore built as AnyVector.
bool isAnyVectorType(int type) {
    switch (type) {
        case DT_ANY:
        case DT_CODE:
        case DT_FUNCTIONDEF:
        case DT_HANDLE:
        case DT_RESOURCE:
        case DT_DATASOURCE:
        case DT_DICTIONARY:
        case DT_OBJECT: return true;
        default: return false;
    }
}

VectorSP createVector(DATA_TYPE type, INDEX size, INDEX capacity, bool fast, int extraParam, void* data,
                      void** segments, int segmentSizeInBit, bool containsNull) {
    (void)fast;
    if (size < 0) return VectorSP();
    if (capacity < size) capacity = size;
    // Array types take no buffers; they become a FastArrayVector whose value count is 0, so every
    // row starts empty.
    if (type >= ARRAY_TYPE_BASE) {
        if (data != nullptr || segments != nullptr) return VectorSP();
        return createArrayVector(type, size, 0, capacity, 0, true, extraParam);
    }
    if (!validScale(type, extraParam)) return VectorSP();
    // Storage that can't be had raises here: an empty answer would make every caller a crash site.
    try {
        int width = getTypeWidth(type);
        // Width 0 marks variable-width or object types, which cannot adopt a raw buffer.
        if (width == 0) {
            if (data != nullptr || segments != nullptr) return VectorSP();
            switch (type) {
                case DT_STRING:
                case DT_BLOB: return new StringVector(type, size, capacity);
                // Each symbol vector gets its own fresh SymbolBase.
                case DT_SYMBOL: return new SymbolVector(SymbolBaseSP(new SymbolBase()), size, capacity);
                default:
                    if (isAnyVectorType(type)) {
                        VectorSP v = new AnyVector(size, false, type);
                        v->reserve(capacity);
                        return v;
                    }
                    return VectorSP();
            }
        }
        // A data pointer wins over segments; segments are joined only when no data is given, and
        // the shift must lie in 1–30.
        if (data == nullptr && segments != nullptr) {
            if (segmentSizeInBit <= 0 || segmentSizeInBit > 30) return VectorSP();
            data = joinSegments(segments, segmentSizeInBit, capacity, width);
        }
        return withPhys(storageOf(type, width), [&](auto zero) {
            return makeFixed<decltype(zero)>(type, size, capacity, extraParam, data, containsNull);
        });
    } catch (const std::bad_alloc&) {
        throw MemoryException();
    }
}

VectorSP adoptVector(DATA_TYPE type, INDEX size, int extraParam, void* data, bool containsNull) {
    if (size < 0 || data == nullptr || type >= ARRAY_TYPE_BASE || !validScale(type, extraParam)) return VectorSP();
    int width = getTypeWidth(type);
    // Unlike createVector, DURATION and SYMBOL are refused, size doubles as capacity, and
    // containsNull is passed through unchecked rather than rescanned.
    if (width == 0 || type == DT_SYMBOL || type == DT_DURATION) return VectorSP();
    return withPhys(storageOf(type, width), [&](auto zero) -> VectorSP {
        using T = decltype(zero);
        return new FixedVector<T>(type, size, size, extraParam, static_cast<T*>(data), containsNull);
    });
}

VectorSP borrowVector(DATA_TYPE type, INDEX size, int extraParam, const void* data, bool containsNull,
                      void (*release)(void*), void* owner) {
    // A null pointer is accepted only for an empty vector; release is required so the vector can
    // hand the memory back together with owner.
    if (size < 0 || (data == nullptr && size > 0) || release == nullptr || type >= ARRAY_TYPE_BASE ||
        !validScale(type, extraParam))
        return VectorSP();
    int width = getTypeWidth(type);
    if (width == 0 || type == DT_SYMBOL || type == DT_DURATION) return VectorSP();
    return withPhys(storageOf(type, width), [&](auto zero) -> VectorSP {
        using T = decltype(zero);
        return new FixedVector<T>(type, size, extraParam, static_cast<const T*>(data), containsNull, release, owner);
    });
}

VectorSP createArrayVector(DATA_TYPE type, INDEX size, INDEX valueSize, INDEX capacity, INDEX valueCapacity, bool fast,
                           int extraParam) {
    (void)fast;
    // The element type may be given either as itself or as its array type.
    DATA_TYPE element = static_cast<DATA_TYPE>(type >= ARRAY_TYPE_BASE ? type - ARRAY_TYPE_BASE : type);
    // Rows must share the values evenly: size 3 with valueSize 6 passes, valueSize 7 does not, and
    // values without rows are refused.
    if (size < 0 || valueSize < 0 || (size == 0 && valueSize > 0) || (size > 0 && valueSize % size != 0))
        return VectorSP();
    const bool text = element == DT_STRING || element == DT_SYMBOL || element == DT_BLOB;
    if (element >= ARRAY_TYPE_BASE || (getTypeWidth(element) == 0 && !text)) return VectorSP();
    if (!validScale(element, extraParam)) return VectorSP();
    try {
        FastArrayVector* v = new FastArrayVector(element, extraParam, std::max(size, capacity),
                                                 std::max(valueSize, valueCapacity));
        VectorSP result(v);
        if (size > 0) {
            VectorSP values = v->getValueVector();
            values->resize(valueSize);
            // Every row gets per values, so size 3 and valueSize 6 give row ends 2, 4, 6.
            INDEX per = valueSize / size;
            std::vector<INDEX> ends(size);
            for (INDEX i = 0; i < size; ++i) ends[i] = (i + 1) * per;
            v->getIndexVector()->appendInt(ends.data(), size);
            // With per 0 every row is empty, which is recorded as a null.
            v->setNullFlag(per == 0 || values->hasNull());
        }
        return result;
    } catch (const MemoryException&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw MemoryException();
    } catch (const TraceableException&) {
        return VectorSP();
    }
}

VectorSP createArrayVector(DATA_TYPE type, int extraParam) { return createArrayVector(type, 0, 0, 0, 0, true, extraParam); }

VectorSP createArrayVector(const VectorSP& index, const VectorSP& values) {
    if (!FastArrayVector::isValidLayout(index, values)) return VectorSP();
    return new FastArrayVector(index, values);
}

VectorSP createMatrix(DATA_TYPE type, int cols, int rows, int colCapacity, int extraParam, void* data,
                      void** segments, int segmentSizeInBit, bool containsNull) {
    if (cols < 0 || rows < 0 || type >= ARRAY_TYPE_BASE || type == DT_ANY) return VectorSP();
    long long n = static_cast<long long>(cols) * rows;
    // Capacity counts whole columns: cols 3, rows 4, colCapacity 5 give 12 elements and room for
    // 20; since n never exceeds cap, one check bounds both.
    long long cap = static_cast<long long>(std::max(cols, colCapacity)) * rows;
    if (cap > INT32_MAX) return VectorSP();
    VectorSP v = createVector(type, static_cast<INDEX>(n), static_cast<INDEX>(cap), true, extraParam, data, segments,
                              segmentSizeInBit, containsNull);
    if (v.isNull()) return v;
    return new Matrix(v, cols, rows);
}

VectorSP createIndexVector(INDEX start, INDEX len) {
    if (len < 0) return VectorSP();
    FixedVector<int>* v = new FixedVector<int>(DT_INT, len, len);
    VectorSP result(v);
    int* p = v->data();
    // Fills start, start+1, …, start+len-1.
    for (INDEX i = 0; i < len; ++i) p[i] = start + i;
    return result;
}

VectorSP createPair(DATA_TYPE type, int extraParam) {
    VectorSP v = createVector(type, 2, 2, true, extraParam);
    if (v.isNull()) return v;
    // The typed pair starts as two nulls.
    v->setNull(0);
    v->setNull(1);
    v->setForm(DF_PAIR);
    return v;
}

VectorSP createPair(const ConstantSP& first, const ConstantSP& second) {
    if (first.isNull() || second.isNull() || !first->isScalar() || !second->isScalar()) return VectorSP();
    // The first non-VOID scalar sets the type and scale, so (VOID, 3.5) becomes a DOUBLE pair, and
    // two VOIDs fall back to INT.
    const ConstantSP& typed = first->getType() != DT_VOID ? first : second;
    DATA_TYPE type = typed->getType() == DT_VOID ? DT_INT : typed->getType();
    VectorSP v = createVector(type, 0, 2, true, typed->getExtraParam());
    if (v.isNull() || !v->append(first) || !v->append(second)) return VectorSP();
    v->setForm(DF_PAIR);
    return v;
}

SymbolBaseSP createSymbolBase() { return SymbolBaseSP(new SymbolBase()); }

VectorSP createNullVector(DATA_TYPE type, INDEX len, int extraParam) {
    VectorSP v = createVector(type, 0, len, true, extraParam);
    // Capacity is reserved at len first, then resize grows the vector to len; a failing resize
    // gives an empty answer.
    if (v.isNull() || !v->resize(len)) return VectorSP();
    return v;
}

}  // namespace Util
}  // namespace qrn
