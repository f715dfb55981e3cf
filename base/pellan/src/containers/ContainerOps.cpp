/*
 * These are the vector operations that tables, sets and dictionaries share: creating columns,
 * appending, cutting back and undoing appends, gathering and slicing rows, and handing prefixes to
 * readers. Layout checks use exact typeid matches against FixedVector<T>, where T comes from
 * physOf and withPhys, and against a few named vector classes. A class derived from one of these
 * therefore takes the general path. Creation turns engine errors into an empty result, except
 * MemoryException, which is passed on.
 */
#include "ContainerOps.h"

#include <algorithm>
#include <typeinfo>

#include "ArrayVector.h"
#include "Exceptions.h"
#include "FixedVector.h"
#include "HeldStorage.h"
#include "KeyCodec.h"
#include "ScalarUtil.h"
#include "StringVector.h"
#include "TypeTraits.h"
#include "Vector.h"
#include "VectorUtil.h"
#include "Void.h"

namespace qrn::containers {

namespace {
// The cast is unchecked, so callers must pass only vectors.
Vector& asVector(const ConstantSP& vec) { return static_cast<Vector&>(*vec); }
}  // namespace

ConstantSP newEmptyColumn(DATA_TYPE type, int extraParam, INDEX capacity) {
    return newColumn(type, extraParam, 0, capacity);
}

// Capacity is raised to at least size: size 5 with capacity 2 allocates room for 5. The vector
// starts empty and is then resized, so its first size elements are nulls.
ConstantSP newColumn(DATA_TYPE type, int extraParam, INDEX size, INDEX capacity) {
    if (capacity < size) capacity = size;
    VectorSP vec;
    try {
        vec = Util::createVector(type, 0, capacity, true, extraParam);
        // New elements of a resize are nulls.
        if (!vec.isNull() && size > 0 && !vec->resize(size)) return ConstantSP();
    } catch (const MemoryException&) {
        // Running out of memory reaches the caller. Any other engine error, in creation or resize,
        // becomes an empty result.
        throw;
    } catch (const TraceableException&) {
        return ConstantSP();
    }
    return vec;
}

bool appendTo(const ConstantSP& dest, const ConstantSP& values) { return asVector(dest).append(values); }

void truncate(const ConstantSP& vec, INDEX size) {
    // This only shrinks: a size at or above the current one leaves the vector alone.
    if (vec->size() > size) asVector(vec).resize(size);
}

void dropAppended(const ConstantSP& vec, INDEX size) noexcept {
    if (vec->size() <= size) return;
    // This is an exact class match, so only a true StringVector uses its own non-allocating drop.
    // Everything else goes through truncate, and truncate's exceptions are swallowed to keep this
    // noexcept.
    if (typeid(*vec) == typeid(StringVector)) {
        static_cast<StringVector*>(vec.get())->dropAppended(size);
        return;
    }
    try {
        truncate(vec, size);
    } catch (...) {
        // Fixed-width, symbol and tuple vectors shrink in place without allocating.
    }
}

bool isFixedColumn(const ConstantSP& vec) {
    const Phys phys = physOf(vec->getType());
    if (phys == P_NONE) return false;
    // A type with no storage kind (P_NONE) is false without any class lookup.
    return withPhys(phys, [&](auto zero) { return typeid(*vec) == typeid(FixedVector<decltype(zero)>); });
}

bool ownFixedStorage(const ConstantSP& vec) {
    const Phys phys = physOf(vec->getType());
    if (phys == P_NONE) return false;
    return withPhys(phys, [&](auto zero) {
        using T = decltype(zero);
        if (typeid(*vec) != typeid(FixedVector<T>)) return false;
        // Per the header, this moves the vector to storage of its own, so later in-place writes
        // don't reach readers holding a share.
        static_cast<FixedVector<T>*>(vec.get())->unshare();
        return true;
    });
}

ConstantSP gather(const ConstantSP& vec, const std::vector<INDEX>& rows) {
    // The row count is narrowed to int for the vector's gather.
    return static_cast<const Vector&>(*vec).gather(rows.data(), static_cast<int>(rows.size()));
}

ConstantSP gather(const ConstantSP& vec, const ConstantSP& index) { return gather(vec, readIndexes(index)); }

ConstantSP copyRange(const ConstantSP& vec, INDEX start, INDEX length) {
    return static_cast<const Vector&>(*vec).getSubVector(start, length);
}

namespace {

template <class T>
bool shareAs(const Constant* vec, INDEX length, ConstantSP& out) {
    // If the class is not exactly FixedVector<T>, `out` is left untouched and false sends the
    // caller on to the other layouts.
    if (typeid(*vec) != typeid(FixedVector<T>)) return false;
    out = static_cast<const FixedVector<T>*>(vec)->sharePrefix(length);
    return true;
}

}  // namespace

ConstantSP sharePrefix(const ConstantSP& vec, INDEX length) {
    // One look at the storage type and one exact class check (no class derives from the
    // fixed-width vector): a strategy reads a few columns of a shared table every step, where a
    // chain of dynamic casts cost more than the share itself.
    const Constant* v = vec.get();
    const Phys phys = physOf(v->getType());
    ConstantSP out;
    if (phys != P_NONE && withPhys(phys, [&](auto zero) { return shareAs<decltype(zero)>(v, length, out); }))
        return out;
    // Text columns are counted as numbers are.
    if (typeid(*v) == typeid(StringVector)) return static_cast<const StringVector*>(v)->sharePrefix(length);
    if (typeid(*v) == typeid(SymbolVector)) return static_cast<const SymbolVector*>(v)->sharePrefix(length);
    // An array vector is shared whole only when the whole of it is asked for. Any shorter prefix
    // falls through to a copy.
    if (typeid(*v) == typeid(FastArrayVector) && length == v->size()) return shareValue(vec);
    return copyRange(vec, 0, length);
}

ConstantSP indexVector(const std::vector<INDEX>& rows) {
    INDEX n = static_cast<INDEX>(rows.size());
    VectorSP vec = Util::createVector(DT_INT, 0, n);
    if (n > 0) vec->appendInt(rows.data(), n);
    return vec;
}

std::vector<INDEX> readIndexes(const ConstantSP& index) {
    // A scalar gives a one-element list holding its position.
    if (index->isScalar()) return {index->getIndex()};
    INDEX n = index->size();
    std::vector<INDEX> out(n);
    // This reads in blocks of KEY_BLOCK. With n at 2.5 blocks, the third call reads half a block.
    // getIndexConst may fill the buffer or return its own storage, and only the second case needs
    // the copy.
    for (INDEX start = 0; start < n; start += KEY_BLOCK) {
        int count = std::min<INDEX>(KEY_BLOCK, n - start);
        const INDEX* p = index->getIndexConst(start, count, out.data() + start);
        if (p != out.data() + start) std::copy(p, p + count, out.data() + start);
    }
    return out;
}

ConstantSP stringVector(const std::vector<std::string>& texts) {
    INDEX n = static_cast<INDEX>(texts.size());
    VectorSP vec = Util::createVector(DT_STRING, 0, n);
    if (n > 0) vec->appendString(texts.data(), n);
    return vec;
}

ConstantSP anyVector(const std::vector<ConstantSP>& items) {
    INDEX n = static_cast<INDEX>(items.size());
    // An ANY vector is created at full size and filled slot by slot, not appended to.
    VectorSP vec = Util::createVector(DT_ANY, n, n);
    for (INDEX i = 0; i < n; ++i) vec->set(i, items[i]);
    return vec;
}

ConstantSP nullScalar(DATA_TYPE type, int extraParam) {
    // VOID and ANY both give a Void null. Other types get the engine's null of that type and
    // scale.
    if (type == DT_VOID || type == DT_ANY) return new Void(true, false);
    return Util::createNullConstant(type, extraParam);
}

std::string typeName(DATA_TYPE type) { return Util::getDataTypeString(type); }

// An exact type match, an ANY target or a VOID value fits at once. Otherwise the target category
// decides: the four numeric categories accept one another, so an INTEGRAL value fits a FLOATING
// column, while temporal, literal and binary accept only their own category, and any other
// category refuses.
bool typeFits(DATA_TYPE targetType, DATA_CATEGORY targetCategory, const Constant& value) {
    DATA_TYPE t = value.getType();
    if (t == targetType || targetType == DT_ANY || t == DT_VOID) return true;
    DATA_CATEGORY c = value.getCategory();
    switch (targetCategory) {
        case LOGICAL:
        case INTEGRAL:
        case FLOATING:
        case DENARY: return c == LOGICAL || c == INTEGRAL || c == FLOATING || c == DENARY;
        case TEMPORAL: return c == TEMPORAL;
        case LITERAL: return c == LITERAL;
        case BINARY: return c == BINARY;
        default: return false;
    }
}

}  // namespace qrn::containers
