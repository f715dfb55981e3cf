// Row-by-row typed reading of an engine table. Every column is fetched in windows of
// Util::BUF_SIZE rows through the vector's bulk read, so a full scan costs one virtual read
// per window and column; reading inside the window is an index computation.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "BinaryScalar.h"
#include "Exceptions.h"
#include "SmartPointer.h"
#include "SystemUtil.h"
#include "Types.h"
#include "Vector.h"

namespace qrn {

class Table;

namespace MatchingEnginePlugin {

// One column read through a window of its values.
template <class T>
class Column {
public:
    // Returns count values from start: in the vector's own storage or in buf.
    typedef const T* (*Fetch)(const Vector* vector, int start, int count, T* buf);

    Column(const VectorSP& vector, Fetch fetch)
        : vector_(vector), fetch_(fetch), buffer_(Util::BUF_SIZE), length_(vector->size()) {}

    // Position of `row` in the current data, refilling the window when needed.
    int offsetConst(int row) {
        if (windowStart_ <= row && row < windowEnd_) return row - windowStart_;
        if (row < 0 || row >= length_) throw RuntimeException("Position is out of range.");
        int count = std::min(Util::BUF_SIZE, length_ - row);
        data_ = fetch_(vector_.get(), row, count, buffer_.data());
        windowStart_ = row;
        windowEnd_ = row + count;
        return 0;
    }
    const T& at(int row) {
        int offset = offsetConst(row);  // may move data_ to a new window
        return data_[offset];
    }

private:
    VectorSP vector_;
    Fetch fetch_;
    std::vector<T> buffer_;
    const T* data_ = nullptr;
    int windowStart_ = 0;
    int windowEnd_ = 0;
    int length_;
};

class ResultSet {
public:
    // Throws "ResultSet doesn't support data type <name>" for a column it cannot read;
    // array-vector columns get no reader and fail only when read.
    explicit ResultSet(const ObjectPtr<Table>& table);
    ~ResultSet();
    ResultSet(const ResultSet&) = delete;
    ResultSet& operator=(const ResultSet&) = delete;

    // Values of the current row. A column number below the column count is trusted.
    long long getLong(int column);
    double getDouble(int column);
    int getInt(int column);
    std::string getString(int column);
    int128 getDecimal128(int column);

    long long position() const { return row_; }
    int rows() const { return rows_; }
    bool atEnd() const { return row_ >= rows_; }
    // Moves to the next row; stays at the end.
    void next() {
        if (row_ < rows_) ++row_;
    }
    const std::vector<DATA_TYPE>& getRawTypes() const { return rawTypes_; }

private:
    // One reader slot per kind; at most one is filled.
    struct Entry {
        VectorSP column;
        std::unique_ptr<Column<char>> charReader;
        std::unique_ptr<Column<short>> shortReader;
        std::unique_ptr<Column<int>> intReader;
        std::unique_ptr<Column<long long>> longReader;
        std::unique_ptr<Column<float>> floatReader;
        std::unique_ptr<Column<double>> doubleReader;
        std::unique_ptr<Column<QuorinString*>> stringReader;
        std::unique_ptr<Column<Guid>> guidReader;
        std::unique_ptr<Column<int>> code4Reader;
        std::unique_ptr<Column<long long>> code8Reader;
        std::unique_ptr<Column<int128>> decimal128Reader;
    };

    [[noreturn]] void wrongType(int column, const char* expected) const;

    ObjectPtr<Table> table_;
    long long row_ = 0;
    int rows_;
    int columnCount_;
    std::vector<Entry> columns_;
    std::vector<DATA_TYPE> rawTypes_;
};

}  // namespace MatchingEnginePlugin
}  // namespace qrn
