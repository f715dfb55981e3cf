// A fixed-capacity column buffer that becomes an engine vector in one step. Numeric
// buffers are adopted by the vector without a copy; texts are copied once.
#pragma once

#include <string>

#include "SmartPointer.h"
#include "Types.h"

namespace qrn {

// Instantiated for long long, __int128, int, std::string and char.
template <class T>
class QrnVector {
public:
    // A capacity below the size is raised to it. Throws RuntimeException when the capacity
    // is zero or less, or when the buffer cannot be allocated.
    QrnVector(int size, int capacity);
    ~QrnVector();
    QrnVector(const QrnVector&) = delete;
    QrnVector& operator=(const QrnVector&) = delete;

    // Callers write elements straight into the buffer and raise the size; nothing checks the
    // size against the capacity.
    T* data() { return buffer_; }
    int size() const { return size_; }
    void setSize(int size) { size_ = size; }
    int capacity() const { return capacity_; }
    void push_back(const T& value) { buffer_[size_++] = value; }
    // Set when a null value was stored; handed on to the engine vector.
    void setContainsNull(bool containsNull) { containsNull_ = containsNull; }
    bool ownsBuffer() const { return ownsBuffer_; }

    // Numeric types: the vector adopts the buffer, so this can be called once. Text types
    // (SYMBOL, STRING, BLOB): the texts are copied into a new vector on every call.
    ConstantSP createVector(DATA_TYPE type, int extraParam = 0);

private:
    T* buffer_;
    int size_;
    int capacity_;
    bool ownsBuffer_;
    bool containsNull_;
};

extern template class QrnVector<long long>;
extern template class QrnVector<__int128>;
extern template class QrnVector<int>;
extern template class QrnVector<std::string>;
extern template class QrnVector<char>;

}  // namespace qrn
