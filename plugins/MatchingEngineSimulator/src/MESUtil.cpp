/*
 * Reads engine vectors in windows of Util::BUF_SIZE rows, with the getConstQRNData overloads
 * picking the typed getter from the buffer's element type. QRNVectorIter walks a plain vector.
 * QRNArrayVectorIter walks an array vector or a window onto one, loading each window's row end
 * offsets and then all their elements in one read. next() must be called before each row is read,
 * since it loads the window the row falls in, and moveTo only moves forward.
 */
#include "MESUtil.h"

#include <algorithm>
#include <typeinfo>

#include "AnyVector.h"
#include "ArrayVector.h"
#include "Exceptions.h"
#include "SystemUtil.h"

namespace qrn {
namespace MatchingEnginePlugin {
namespace MESUtil {

namespace {

const std::string PREFIX = "[PLUGIN::MatchingEngineSimulator]: ";

}  // namespace

// Each getter may fill the buffer or return a pointer into the vector, so callers use the returned
// pointer. The buffer must hold at least count elements.
const char* getConstQRNData(const VectorSP& v, int start, int count, std::vector<char>& buffer) {
    return v->getCharConst(start, count, buffer.data());
}
const int* getConstQRNData(const VectorSP& v, int start, int count, std::vector<int>& buffer) {
    return v->getIntConst(start, count, buffer.data());
}
const long long* getConstQRNData(const VectorSP& v, int start, int count, std::vector<long long>& buffer) {
    return v->getLongConst(start, count, buffer.data());
}
const float* getConstQRNData(const VectorSP& v, int start, int count, std::vector<float>& buffer) {
    return v->getFloatConst(start, count, buffer.data());
}
const double* getConstQRNData(const VectorSP& v, int start, int count, std::vector<double>& buffer) {
    return v->getDoubleConst(start, count, buffer.data());
}
const int128* getConstQRNData(const VectorSP& v, int start, int count, std::vector<int128>& buffer) {
    return v->getDecimal128Const(start, count, v->getExtraParam(), buffer.data());
}
QuorinString* const* getConstQRNData(const VectorSP& v, int start, int count, std::vector<QuorinString*>& buffer) {
    return v->getStringConst(start, count, buffer.data());
}

template <class T>
QRNVectorIter<T>::QRNVectorIter(ConstantSP v) : vector(std::move(v)) {
    // A null vector gets no buffer; setVector allocates one later.
    if (!vector.isNull()) buffer.resize(Util::BUF_SIZE);
}

template <class T>
void QRNVectorIter<T>::setVector(ConstantSP v) {
    vector = std::move(v);
    windowStart = windowEnd = 0;
    // Setting row to -1 and windowEnd to 0 makes the first advance land on row 0 and load a fresh
    // window.
    row = -1;
    buffer.resize(Util::BUF_SIZE);
}

template <class T>
void QRNVectorIter<T>::loadWindow() {
    int length = vector->size();
    // Asking for a row at or past the end throws instead of reading.
    if (row >= length) throw RuntimeException(PREFIX + "QRNVectorIter out of range");
    windowStart = windowEnd;
    int count = std::min(Util::BUF_SIZE, length - windowStart);
    windowEnd = windowStart + count;
    // The vector is assumed to be a Vector. The result points either into buffer or into the
    // vector.
    values = getConstQRNData(VectorSP(static_cast<Vector*>(vector.get())), windowStart, count, buffer);
}

template <class T>
QRNArrayVectorIter<T>::QRNArrayVectorIter(int limit_, const std::string& name_, ConstantSP v)
    : arrayVector(std::move(v)), limit(limit_), name(name_) {
    if (arrayVector.isNull()) return;
    // A window on rows of an array vector (a range of a table's rows) is read in place. Told apart
    // by its exact class: a failing cross cast costs more than the rows of a one-row insert.
    FastArrayVector* av = nullptr;
    if (typeid(*arrayVector) == typeid(SubVector)) {
        auto* window = static_cast<SubVector*>(arrayVector.get());
        av = dynamic_cast<FastArrayVector*>(window->getSource().get());
        // rowOffset is the window's first row in the source array vector, and offsets are read
        // relative to it.
        rowOffset = window->getOffset();
    } else {
        av = dynamic_cast<FastArrayVector*>(arrayVector.get());
    }
    // Anything that is not an array vector, either directly or under a window, is refused here.
    if (av == nullptr) throw RuntimeException(PREFIX + name + " must be an array vector");
    indexColumn = av->getIndexVector();
    valueColumn = av->getValueVector();
    // Offsets are buffered for at most one window of rows.
    offsetBuffer.resize(std::min(Util::BUF_SIZE, arrayVector->size()));
    if (rowOffset > 0) {
        INDEX before = 0;
        // The index column holds each row's end offset, so the first element of row rowOffset is
        // the end of the row before it: with ends [2, 5, 9] and rowOffset 1, firstValue is 2.
        firstValue = *indexColumn->getIndexConst(rowOffset - 1, 1, &before);
    }
}

template <class T>
void QRNArrayVectorIter<T>::next() {
    ++row;
    // Only reaching windowEnd triggers a load; with a null vector, row just counts up.
    if (row == windowEnd && !arrayVector.isNull()) loadWindow();
}

template <class T>
void QRNArrayVectorIter<T>::moveTo(int target) {
    // Moving to the current row or backward throws; a forward move steps through every window in
    // between.
    if (target <= row) throw RuntimeException(PREFIX + "set QRNArrayVectorIter idx wrong");
    while (row < target) next();
}

template <class T>
void QRNArrayVectorIter<T>::loadWindow() {
    int rows = arrayVector->size();
    if (row >= rows) throw RuntimeException(PREFIX + "QRNArrayVectorIter out of range");
    int start = windowEnd;
    // The new window's elements begin where the previous window's last list ended.
    valueStart = start == 0 ? firstValue : offsets[windowEnd - windowStart - 1];
    int count = std::min(Util::BUF_SIZE, rows - start);
    windowStart = start;
    windowEnd = start + count;
    // offsets now hold this window's end offsets, and offsets[count - 1] is where its last row
    // ends.
    offsets = indexColumn->getIndexConst(rowOffset + windowStart, count, offsetBuffer.data());
    // With valueStart 2 and ends [4, 7, 7], the three rows hold 5 elements.
    int valueCount = offsets[count - 1] - valueStart;
    // The limit applies to the window's total of count times limit, widened to avoid int overflow.
    // One deep row therefore passes if the window's average stays within the limit.
    if (static_cast<long long>(valueCount) > static_cast<long long>(count) * limit)
        throw RuntimeException(PREFIX + name + " value size exceed limit size " + std::to_string(limit));
    valueBuffer.resize(valueCount);
    // An empty window skips the read and points values at the empty buffer.
    values = valueCount == 0 ? valueBuffer.data() : getConstQRNData(valueColumn, valueStart, valueCount, valueBuffer);
}

// Only these element types are compiled here; other uses would not link.
template class QRNVectorIter<double>;
template class QRNVectorIter<long long>;
template class QRNArrayVectorIter<double>;
template class QRNArrayVectorIter<long long>;
template class QRNArrayVectorIter<int128>;

}  // namespace MESUtil
}  // namespace MatchingEnginePlugin
}  // namespace qrn
