#include "HeldStorage.h"

#include <typeinfo>

#include "AnyVector.h"
#include "ArrayVector.h"
#include "Dictionary.h"
#include "FixedVector.h"
#include "Matrix.h"
#include "StringVector.h"
#include "TypeTraits.h"

namespace qrn {

namespace {

// The exact class, not a dynamic cast: a strategy takes a few arrays every step, and no class
// derives from the fixed-width vector.
template <class T>
const FixedVector<T>* asFixed(const Constant* value) {
    return value != nullptr && typeid(*value) == typeid(FixedVector<T>) ? static_cast<const FixedVector<T>*>(value)
                                                                         : nullptr;
}

template <class T>
bool holdFixed(const Constant* vector, INDEX length, ConstantSP& hold, void*& data, bool writer) {
    auto* fixed = asFixed<T>(vector);
    if (fixed == nullptr) return false;
    if (fixed->data() == nullptr || length > fixed->size()) {
        hold = ConstantSP();
        return true;
    }
    // A sharer of this storage already holding the rows is kept (a window moved along the same
    // column); else a new reader of the prefix: the vector leaves this storage to it when it
    // grows and copies it before writing over the prefix.
    auto* held = asFixed<T>(hold.get());
    if (writer || held == nullptr || held == fixed || !held->isShared() || held->data() != fixed->data() ||
        held->size() < length)
        hold = fixed->sharePrefix(length, writer);
    // Storage written through from outside is not shared with a reader: it gets a copy, which
    // the caller makes.
    if (!writer && (hold.isNull() || static_cast<const FixedVector<T>&>(*hold).data() != fixed->data())) {
        hold = ConstantSP();
        return true;
    }
    data = fixed->data();
    return true;
}

}  // namespace

void* holdStorage(const ConstantSP& vector, INDEX length, ConstantSP& hold, bool writer) {
    if (vector.isNull() || length <= 0) {
        hold = ConstantSP();
        return nullptr;
    }
    const Constant* v = vector.get();
    void* data = nullptr;
    // One cast, of the element type the data type is stored as (the 16-byte types as int128).
    if (withPhys(physOf(v->getType()), [&](auto zero) { return holdFixed<decltype(zero)>(v, length, hold, data, writer); }))
        return data;
    if (auto* window = dynamic_cast<const SubVector*>(v)) {
        if (length > window->size()) {
            hold = ConstantSP();
            return nullptr;
        }
        const VectorSP& source = window->getSource();
        auto* start = static_cast<char*>(holdStorage(source, window->getOffset() + length, hold, writer));
        return start == nullptr ? nullptr : start + static_cast<size_t>(window->getOffset()) * source->getUnitLength();
    }
    if (auto* matrix = dynamic_cast<const Matrix*>(v)) return holdStorage(matrix->getData(), length, hold, writer);
    hold = ConstantSP();
    return nullptr;
}

namespace {

template <class T>
bool shareFixed(const Constant* v, ConstantSP& out) {
    auto* fixed = asFixed<T>(v);
    if (fixed == nullptr) return false;
    if (fixed->size() == 0 || fixed->data() == nullptr) return false;
    out = fixed->sharePrefix(fixed->size());
    out->setForm(v->getForm());
    return true;
}

}  // namespace

bool isShareable(const Constant& v) {
    switch (v.getForm()) {
        case DF_VECTOR:
        case DF_PAIR:
        case DF_MATRIX: {
            DATA_TYPE t = v.getType();
            return !(t == DT_FUNCTIONDEF || t == DT_HANDLE || t == DT_CODE || t == DT_DATASOURCE ||
                     t == DT_RESOURCE || t == DT_VOID);
        }
        default: return false;
    }
}

ConstantSP shareValue(const ConstantSP& value) {
    if (value.isNull() || !isShareable(*value)) return value;
    const Constant* v = value.get();
    ConstantSP out;
    if (withPhys(physOf(v->getType()), [&](auto zero) { return shareFixed<decltype(zero)>(v, out); })) return out;
    if (typeid(*v) == typeid(StringVector)) {
        out = static_cast<const StringVector*>(v)->sharePrefix(v->size());
        out->setForm(v->getForm());
        return out;
    }
    if (typeid(*v) == typeid(SymbolVector)) {
        out = static_cast<const SymbolVector*>(v)->sharePrefix(v->size());
        out->setForm(v->getForm());
        return out;
    }
    if (auto* matrix = dynamic_cast<const Matrix*>(v)) return matrix->share();
    if (typeid(*v) == typeid(FastArrayVector)) {
        // The row ends and the values are shared each as a vector of their own.
        auto* array = static_cast<const FastArrayVector*>(v);
        ConstantSP out = new FastArrayVector(shareValue(array->getIndexVector()).getAs<Vector>(),
                                             shareValue(array->getValueVector()).getAs<Vector>());
        out->setForm(v->getForm());
        return out;
    }
    if (auto* any = dynamic_cast<const AnyVector*>(v)) {
        // One level: the elements stay shared until a change reaches one (ownedElement).
        auto* copy = new AnyVector(any->items(), any->isTuple(), any->getType());
        copy->setForm(any->getForm());
        return copy;
    }
    return value->getValue();
}

ConstantSP ownedElement(const ConstantSP& container, const ConstantSP& key, ConstantSP item, int handles) {
    if (item.isNull() || container.isNull()) return item;
    // A tuple or dictionary taken to be changed may come to hold a table, which the readers its
    // container is handed must then find (AnyVector::mayHoldTables).
    if (item->getType() == DT_ANY && (item->isVector() || item->isDictionary())) {
        if (auto* any = dynamic_cast<AnyVector*>(container.get()))
            any->markMayHoldTables();
        else if (container->isDictionary())
            static_cast<Dictionary*>(container.get())->markMayHoldTables();
    }
    if (!isShareable(*item)) return item;
    // The container's own reference and the caller's.
    if (item.count() <= handles + 1) return item;
    if (container->isDictionary()) {
        ConstantSP own = shareValue(item);
        container->set(key, own);
        return own;
    }
    auto* any = dynamic_cast<AnyVector*>(container.get());
    if (any == nullptr || key.isNull() || !key->isScalar()) return item;
    INDEX i = key->getIndex();
    if (i < 0 || i >= any->size() || any->items()[i].get() != item.get()) return item;
    ConstantSP own = shareValue(item);
    any->set(i, own);
    return own;
}

}  // namespace qrn
