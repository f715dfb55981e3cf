/*
 * Holds a fixed-size typed buffer that callers fill and then hand to Util::createVector as a
 * vector of a requested type. Non-text element types pass their malloc'd buffer on and stop owning
 * it, so a second createVector throws. std::string elements are instead appended into a new
 * vector, and the buffer stays owned. Only the five instantiated element types are compiled.
 */
#include "QrnVector.h"

#include <cstdlib>
#include <new>
#include <type_traits>

#include "Exceptions.h"
#include "Vector.h"
#include "ScalarUtil.h"
#include "VectorUtil.h"

namespace qrn {

namespace {

bool isTextType(DATA_TYPE type) { return type == DT_SYMBOL || type == DT_STRING || type == DT_BLOB; }

}  // namespace

template <class T>
QrnVector<T>::QrnVector(int size, int capacity)
    : buffer_(nullptr), size_(size), capacity_(capacity < size ? size : capacity), ownsBuffer_(true), containsNull_(false) {
    if (capacity_ <= 0) throw RuntimeException("can't create empty QrnVector.");
    size_t bytes = static_cast<size_t>(capacity_) * sizeof(T);
    buffer_ = static_cast<T*>(std::malloc(bytes));
    if (buffer_ == nullptr) throw MemoryException();
    // Text elements are objects: they must exist before callers assign to them.
    if constexpr (!std::is_trivially_default_constructible_v<T>) {
        // Every slot up to capacity_, not just size_, is constructed, matching the destructor,
        // which destroys capacity_ slots.
        for (int i = 0; i < capacity_; ++i) new (buffer_ + i) T();
    }
}

template <class T>
QrnVector<T>::~QrnVector() {
    // After a non-text createVector the buffer is no longer this object's to destroy or free.
    if (!ownsBuffer_) return;
    if constexpr (!std::is_trivially_destructible_v<T>) {
        for (int i = 0; i < capacity_; ++i) buffer_[i].~T();
    }
    std::free(buffer_);
}

template <class T>
ConstantSP QrnVector<T>::createVector(DATA_TYPE type, int extraParam) {
    if (!ownsBuffer_) throw RuntimeException(Util::getDataTypeString(type) + "'s createVector can only be called once.");
    if (isTextType(type)) {
        if constexpr (std::is_same_v<T, std::string>) {
            VectorSP vec = Util::createVector(type, 0, size_, true, extraParam, nullptr, nullptr, 0, false);
            vec->appendString(buffer_, size_);
            return vec;
        } else {
            throw RuntimeException(Util::getDataTypeString(type) + " can't be built from a QrnVector of non-text elements.");
        }
    }
    if constexpr (std::is_same_v<T, std::string>) {
        throw RuntimeException(Util::getDataTypeString(type) + " can't be built from a QrnVector of texts.");
    } else {
        ConstantSP vec = Util::createVector(type, size_, size_, true, extraParam, buffer_, nullptr, 0, containsNull_);
        ownsBuffer_ = false;
        return vec;
    }
}

template class QrnVector<long long>;
template class QrnVector<__int128>;
template class QrnVector<int>;
template class QrnVector<std::string>;
template class QrnVector<char>;

}  // namespace qrn
