// The market data one matching simulator receives from a backtest engine: snapshot rows of the
// bound quotation table, handed over in blocks, or the bars of a step in the simulator's bar layout.
// The engine says which columns go (its layout) and when the rows must be in (flush); the feed
// makes the tables.
#pragma once

#include <string>
#include <vector>

#include "Table.h"
#include "Types.h"
#include "Vector.h"

namespace qrn::BacktestPlugin {

class SimulatorFeed {
public:
    // Where the simulator's bar fields are among the bound columns.
    struct BarColumns {
        int symbol = 0, time = -1, open = -1, low = -1, high = -1, close = -1, volume = -1;
        int upLimit = -1, downLimit = -1;
    };
    struct Layout {
        bool snapshots = false;
        // snapshots: the bound columns that go, in the simulator's order, and their names there
        std::vector<int> forwarded;
        std::vector<std::string> names;
        // bars: the fields, named as the simulator's bar table
        BarColumns bar;
    };

    // The rows of an appended table: waiting rows of an earlier one are dropped (they can only be
    // left by a walk that failed), so flush before binding another table.
    void bind(const std::vector<ConstantSP>& columns, const Layout& layout);
    bool snapshots() const { return layout_.snapshots; }

    void addSnapshot(int row) { pendingRows_.push_back(row); }
    void addBar(int row);
    bool empty() const { return pendingRows_.empty() && barSymbols_.empty(); }

    // The waiting rows as one table for the simulator, then forgotten; null when none wait. A run of
    // snapshot rows is a table of windows on the bound columns (no copy); the simulator reads it
    // during its insert and keeps nothing.
    TableSP take();

private:
    TableSP snapshotRows(int first, int count);
    TableSP takeBars();

    Layout layout_;
    std::vector<ConstantSP> columns_;  // bound: the engine's schema columns of the current table
    TableSP quotes_;                   // snapshots: the forwarded columns as one table
    std::vector<int> pendingRows_;     // rows of the bound table not yet handed over
    struct Windows {
        int count = 0;
        TableSP table;
        std::vector<VectorSP> cells;
    };
    std::vector<Windows> windows_;  // by row count: one row while an order rests, runs otherwise
    // bars of the step, field by field
    std::vector<std::string> barSymbols_;
    std::vector<long long> barTimes_, barVolumes_;
    std::vector<double> barOpen_, barLow_, barHigh_, barClose_, barUp_, barDown_;
};

}  // namespace qrn::BacktestPlugin
