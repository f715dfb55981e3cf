// Row iterators over market-data columns, fetching them in windows of Util::BUF_SIZE rows:
// QRNVectorIter over a plain column, QRNArrayVectorIter over an array-vector column (one list
// per row, such as the price levels of a depth snapshot). Instances for double and long long.
#pragma once

#include <string>
#include <vector>

#include "Constant.h"
#include "SmartPointer.h"
#include "Vector.h"

namespace qrn {
namespace MatchingEnginePlugin {
namespace MESUtil {

// count values of the vector from start, in its own storage or in buffer (which must hold
// at least count elements already).
const char* getConstQRNData(const VectorSP& vector, int start, int count, std::vector<char>& buffer);
const int* getConstQRNData(const VectorSP& vector, int start, int count, std::vector<int>& buffer);
const long long* getConstQRNData(const VectorSP& vector, int start, int count, std::vector<long long>& buffer);
const float* getConstQRNData(const VectorSP& vector, int start, int count, std::vector<float>& buffer);
const double* getConstQRNData(const VectorSP& vector, int start, int count, std::vector<double>& buffer);
QuorinString* const* getConstQRNData(const VectorSP& vector, int start, int count,
                                     std::vector<QuorinString*>& buffer);

template <class T>
class QRNVectorIter {
public:
    explicit QRNVectorIter(ConstantSP vector = ConstantSP());
    // Starts the new vector at row 0 on the next step.
    void setVector(ConstantSP vector);
    // To the next row; raises "... QRNVectorIter out of range" past the last one.
    void next() {
        ++row;
        if (row == windowEnd && !vector.isNull()) loadWindow();
    }
    T value() const { return values[row - windowStart]; }
    int getRow() const { return row; }

private:
    void loadWindow();

    ConstantSP vector;
    std::vector<T> buffer;
    const T* values = nullptr;
    int windowStart = 0;
    int windowEnd = 0;
    int row = -1;
};

template <class T>
class QRNArrayVectorIter {
public:
    // limit: the most elements a row may have on average over a window.
    QRNArrayVectorIter(int limit, const std::string& name, ConstantSP arrayVector = ConstantSP());
    void next();
    // Steps forward to row `target`, which must lie after the current row.
    void moveTo(int target);
    // The current row's list.
    const T* rowValues() const { return values + rowBegin(); }
    int rowLength() const { return rowEnd() - rowBegin(); }
    int getRow() const { return row; }

private:
    void loadWindow();
    int rowBegin() const { return row == windowStart ? 0 : offsets[row - windowStart - 1] - valueStart; }
    int rowEnd() const { return offsets[row - windowStart] - valueStart; }

    ConstantSP arrayVector;
    VectorSP indexColumn;
    VectorSP valueColumn;
    std::vector<int> offsetBuffer;
    std::vector<T> valueBuffer;
    const int* offsets = nullptr;
    const T* values = nullptr;
    int windowStart = 0;
    int windowEnd = 0;
    int row = -1;
    int valueStart = 0;
    int rowOffset = 0;   // rows of the source before a window's first row
    int firstValue = 0;  // where that first row's values begin
    int limit;
    std::string name;
};

extern template class QRNVectorIter<double>;
extern template class QRNVectorIter<long long>;
extern template class QRNArrayVectorIter<double>;
extern template class QRNArrayVectorIter<long long>;
extern template class QRNArrayVectorIter<int128>;

}  // namespace MESUtil
}  // namespace MatchingEnginePlugin
}  // namespace qrn
