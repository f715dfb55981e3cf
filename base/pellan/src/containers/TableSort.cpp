// In-place sort of a basic table: one typed read of the key column, a stable
// sort of row positions, then one gather per column.
#include <algorithm>
#include <numeric>

#include "BasicTable.h"
#include "Concurrent.h"
#include "ContainerOps.h"
#include "Exceptions.h"

namespace qrn {

namespace {

// Rows read per typed call: 2500 rows are read as 1024, 1024 and 452.
constexpr int BLOCK = 1024;

template <class T, class Read>
std::vector<T> readAll(const Constant& col, int n, Read read) {
    std::vector<T> out(n);
    for (int start = 0; start < n; start += BLOCK) {
        int count = std::min(BLOCK, n - start);
        read(start, count, out.data() + start);
    }
    return out;
}

template <class T>
void sortPositions(std::vector<INDEX>& order, const std::vector<T>& keys, bool ascending) {
    if (ascending) {
        std::stable_sort(order.begin(), order.end(), [&](INDEX a, INDEX b) { return keys[a] < keys[b]; });
    } else {
        std::stable_sort(order.begin(), order.end(), [&](INDEX a, INDEX b) { return keys[b] < keys[a]; });
    }
}

// Starts from the order 0..n-1 and sorts positions, not values; the key type is chosen by the
// column's category.
std::vector<INDEX> sortedOrder(const Constant& col, int n, bool ascending) {
    std::vector<INDEX> order(n);
    std::iota(order.begin(), order.end(), 0);
    DATA_TYPE type = col.getType();
    switch (col.getCategory()) {
        case LOGICAL:
        case INTEGRAL:
        case TEMPORAL: {
            auto keys = readAll<long long>(col, n, [&](int s, int c, long long* buf) { col.getLong(s, c, buf); });
            sortPositions(order, keys, ascending);
            return order;
        }
        case FLOATING: {
            auto keys = readAll<double>(col, n, [&](int s, int c, double* buf) { col.getDouble(s, c, buf); });
            sortPositions(order, keys, ascending);
            return order;
        }
        case DENARY: {
            // Every key is read at the column's own scale, so all keys compare on one scale.
            int scale = col.getExtraParam();
            auto keys = readAll<int128>(col, n, [&](int s, int c, int128* buf) { col.getDecimal128(s, c, scale, buf); });
            sortPositions(order, keys, ascending);
            return order;
        }
        case LITERAL: {
            // Strings are read one row at a time, not in blocks.
            std::vector<std::string> keys(n);
            for (int i = 0; i < n; ++i) keys[i] = col.getString(i);
            sortPositions(order, keys, ascending);
            return order;
        }
        case BINARY: {
            // Each row's 16 bytes are copied into one int128 and compared as that number.
            auto keys = readAll<int128>(col, n, [&](int s, int c, int128* buf) {
                col.getBinary(s, c, 16, reinterpret_cast<unsigned char*>(buf));
            });
            sortPositions(order, keys, ascending);
            return order;
        }
        default:
            throw RuntimeException("Can't sort a table by a column of type " + containers::typeName(type) + ".");
    }
}

}  // namespace

void BasicTable::sort(int column, bool ascending, Heap*) {
    refuseWriteThroughCallView(*this);
    // The table's lock is taken before the range check and the key read, so the column list and
    // row count stay fixed through the sort.
    LockGuard<Mutex> guard(getLock());
    if (column < 0 || column >= columns()) {
        throw RuntimeException("Sort column index " + std::to_string(column) + " is out of range.");
    }
    std::vector<INDEX> order = sortedOrder(*columns_[column], rows_, ascending);
    bool identity = true;
    // An order that is still 0..n-1 means no row moves, so no column is copied.
    for (int i = 0; i < rows_ && identity; ++i) identity = order[i] == i;
    if (identity) return;
    // Every sorted column made aside, then all swapped in.
    std::vector<ConstantSP> sorted;
    sorted.reserve(columns_.size());
    for (const ConstantSP& col : columns_) sorted.push_back(containers::gather(col, order));
    commitColumns(sorted);
}

}  // namespace qrn
