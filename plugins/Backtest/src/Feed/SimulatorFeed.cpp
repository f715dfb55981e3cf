/*
 * Turns quotation rows into tables for a simulator. bind fixes the column layout and, for snapshot
 * layouts, wraps the forwarded columns into one quote table. addBar buffers a bar row's fields one
 * column at a time. take first hands out the buffered bars as a new table and clears the buffers;
 * otherwise it turns the pending snapshot row numbers into the whole quote table, a cached window
 * or a gathered copy. Windows are views kept per row count and moved in place, so a table returned
 * earlier can change on a later take.
 */
#include "SimulatorFeed.h"

#include <limits>

#include "BacktestSchema.h"
#include "AnyVector.h"
#include "CoreRows.h"
#include "Util.h"

namespace qrn::BacktestPlugin {

namespace {

VectorSP doubles(const std::vector<double>& v) {
    VectorSP out = Util::createVector(DT_DOUBLE, 0, static_cast<INDEX>(v.size()));
    out->appendDouble(v.data(), static_cast<int>(v.size()));
    return out;
}

VectorSP longs(DATA_TYPE type, const std::vector<long long>& v) {
    VectorSP out = Util::createVector(type, 0, static_cast<INDEX>(v.size()));
    out->appendLong(v.data(), static_cast<int>(v.size()));
    return out;
}

}  // namespace

// The pending rows, the cached windows and the quote table of the previous binding are dropped;
// without snapshots quotes_ stays null, so take hands out bars only.
void SimulatorFeed::bind(const std::vector<ConstantSP>& columns, const Layout& layout) {
    layout_ = layout;
    columns_ = columns;
    pendingRows_.clear();
    windows_.clear();
    quotes_ = TableSP();
    if (!layout_.snapshots) return;
    std::vector<ConstantSP> forwarded;
    for (int j : layout_.forwarded) forwarded.push_back(columns_[j]);
    quotes_ = Util::createTable(layout_.names, forwarded);
}

void SimulatorFeed::addBar(int r) {
    const BarColumns& at = layout_.bar;
    barSymbols_.push_back(columns_[at.symbol]->getString(r));
    barTimes_.push_back(columns_[at.time]->getLong(r));
    // A bar price of 0 is no price: the simulator fills nothing against it (its limits of 0 stay no limit).
    auto price = [&](int column) {
        double v = columns_[column]->getDouble(r);
        return corerows::isPrice(v) ? v : std::numeric_limits<double>::quiet_NaN();
    };
    barOpen_.push_back(price(at.open));
    barLow_.push_back(price(at.low));
    barHigh_.push_back(price(at.high));
    barClose_.push_back(price(at.close));
    barVolumes_.push_back(columns_[at.volume]->getLong(r));
    // Limits are kept as read, so a limit of 0 stays 0.
    barUp_.push_back(columns_[at.upLimit]->getDouble(r));
    barDown_.push_back(columns_[at.downLimit]->getDouble(r));
}

TableSP SimulatorFeed::take() {
    // Buffered bars come first; pending snapshot rows wait for a later call.
    if (!barSymbols_.empty()) return takeBars();
    if (pendingRows_.empty() || quotes_.isNull()) return TableSP();
    int count = static_cast<int>(pendingRows_.size());
    // Example: in a 5-row table, rows 0..4 give the table itself, rows 2..4 give a 3-row window
    // starting at 2, and rows 1, 3, 4 give a gathered copy.
    bool wholeTable = count == quotes_->size() && pendingRows_.front() == 0 && pendingRows_.back() == count - 1;
    // Rows only grow: the last minus the first spans the count when no row was skipped.
    bool contiguous = pendingRows_.back() - pendingRows_.front() == count - 1;
    TableSP rows;
    if (wholeTable) {
        rows = quotes_;
    } else if (contiguous) {
        rows = snapshotRows(pendingRows_.front(), count);
    } else {
        VectorSP index = Util::createVector(DT_INT, 0, count);
        index->appendInt(pendingRows_.data(), count);
        // Array columns stay array vectors.
        std::vector<ConstantSP> cols;
        for (int j = 0; j < quotes_->columns(); ++j) cols.push_back(quotes_->getColumn(j)->get(index));
        rows = Util::createTable(layout_.names, cols);
    }
    pendingRows_.clear();
    return rows;
}

// A kept window with the same row count is moved to start at first and returned, so a table handed
// out earlier with that count now shows these rows. At most four counts are kept, and the oldest
// is dropped when a fifth arrives.
TableSP SimulatorFeed::snapshotRows(int first, int count) {
    for (Windows& kept : windows_) {
        if (kept.count != count) continue;
        for (const VectorSP& cell : kept.cells) static_cast<SubVector*>(cell.get())->reset(first, count);
        return kept.table;
    }
    constexpr size_t kKept = 4;
    if (windows_.size() >= kKept) windows_.erase(windows_.begin());
    Windows made;
    made.count = count;
    std::vector<ConstantSP> cols;
    for (int j = 0; j < quotes_->columns(); ++j) {
        made.cells.push_back(new SubVector(quotes_->getColumn(j).getAs<Vector>(), first, count));
        cols.push_back(made.cells.back());
    }
    made.table = Util::createTable(layout_.names, cols);
    windows_.push_back(std::move(made));
    return windows_.back().table;
}

// Builds the columns in simFuturesBarColNames order; the eighth column is zeros, one per bar.
TableSP SimulatorFeed::takeBars() {
    size_t n = barSymbols_.size();
    VectorSP symbols = Util::createVector(DT_STRING, 0, static_cast<INDEX>(n));
    symbols->appendString(barSymbols_.data(), static_cast<int>(n));
    std::vector<ConstantSP> cols{symbols,
                                 longs(DT_TIMESTAMP, barTimes_),
                                 doubles(barOpen_),
                                 doubles(barLow_),
                                 doubles(barHigh_),
                                 doubles(barClose_),
                                 longs(DT_LONG, barVolumes_),
                                 doubles(std::vector<double>(n, 0.0)),
                                 doubles(barUp_),
                                 doubles(barDown_)};
    // The buffers are cleared so the next bars start a new table.
    barSymbols_.clear(), barTimes_.clear(), barVolumes_.clear();
    barOpen_.clear(), barLow_.clear(), barHigh_.clear(), barClose_.clear(), barUp_.clear(), barDown_.clear();
    return Util::createTable(simFuturesBarColNames, cols);
}

}  // namespace qrn::BacktestPlugin
