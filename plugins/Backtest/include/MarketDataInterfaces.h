// What the callback callers need of the market-data sources and indicators:
// the messages of one time step, and the batch-computation state of an
// indicator subscription. The sources fill them; the callers read them.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "SmartPointer.h"
#include "SubTable.h"

namespace qrn::BacktestPlugin {

// The messages of one time step: `count` entries of `messages` (dictionaries) with their symbols.
class MsgDict {
public:
    virtual ~MsgDict() = default;
    // Symbol -> message for the first `count` entries; with `reset` the count goes back to 0.
    DictionarySP getWrapperDict(bool reset);
    // Lets go of a wrapper something else kept (the next step gets a new one); whether it did.
    bool releaseKeptWrapper();
    // Whether the wrapper shows `message` as its entry `i`.
    bool wrapperHolds(int i, const Constant* message) const {
        return !wrapper.isNull() && i < static_cast<int>(shownMessages.size()) && shownMessages[i] == message;
    }

    int count = 0;
    std::vector<ConstantSP> messages;
    std::vector<std::string> symbols;

private:
    DictionarySP wrapper;
    // What the wrapper was last filled with; an unchanged wrapper is not filled again.
    std::vector<const Constant*> shownMessages;
    std::vector<std::string> shownSymbols;
    unsigned long long shownVersion = 0;
};

class BarMsgDict : public MsgDict {};
class SnapshotMsgDict : public MsgDict {};

// The rows of an appended table a batch computation sees: by "sourceType" (0 entrust, 1 trade,
// 2 snapshot) for tick data, or all of them for bar and snapshot data.
enum TickComputationType : int {
    ENTRUST_AND_TRADE_ROWS = 0,
    ENTRUST_ROWS = 1,
    TRADE_ROWS = 2,
    SNAPSHOT_ROWS = 3,
    BAR_AND_SNAPSHOT_INDICATOR = 4,
};

struct IndicatorComputation;
// A computation of its own in place of the per-symbol query (fills the result table).
typedef std::function<void(Heap*, IndicatorComputation&, const TableSP&, const TickComputationType&)> BatchCompute;

// The batch-computation state of one indicator subscription; copies share the tables.
struct IndicatorComputation {
    bool batch = false;                // the subscription is computed over each appended table
    ConstantSP metrics;                // output column name -> meta code
    std::string timeColumn = "timestamp";
    bool windowByRows = false;         // the retention window counts rows per symbol, else days
    int windowSize = 0;                // 0 keeps no earlier rows
    TableSP history;                   // input rows kept for the next table's computation
    TableSP outputSchema;              // column types of the indicator rows the callbacks get
    TableSP resultTable;               // indicator rows of the current quotation table, row by row
    ObjectPtr<SubTable> currentRows;   // the rows of a step, re-pointed with reset
    BatchCompute compute;              // empty: the per-symbol query over the metrics
};

// Parses a retention window ("5": rows, "3d": days) into the computation.
void setIndicatorWindowSize(const std::string& window, IndicatorComputation& computation);

// Takes "snapshot" on snapshot data (types 1, 2) into `snapshot` and "kline" on data types 1 to 4
// into `bar`; false, nothing changed, for anything else.
bool subscribeIndicatorByComputation(const std::string& kind, const ConstantSP& metrics, int dataType,
                                     const std::string& window, IndicatorComputation& snapshot,
                                     IndicatorComputation& bar, long long& indicatorCount);

// The stock engine's variant, also over tick data (5, 6): "snapshot" on snapshot data and on data
// type 6, "kline" on bars, "entrust" and "trade" on data types 5 and 6 go to their computation; any
// other kind of those data types is refused. False for data type 0, the kind "tick", "snapshot" on
// data type 5 and kinds outside these five.
bool subscribeTickIndicatorByComputation(const std::string& kind, const ConstantSP& metrics, int dataType,
                                         const std::string& window, IndicatorComputation& snapshot,
                                         IndicatorComputation& bar, IndicatorComputation& entrust,
                                         IndicatorComputation& trade, long long& indicatorCount);

// Computes each batch one of bar and snapshot over all rows of an appended table.
void batchComputeIndicator(Heap* heap, const TableSP& table, IndicatorComputation& snapshot, IndicatorComputation& bar);

// The stock engine's variant: snapshot (over the snapshot rows of tick data), bar, tick, entrust
// and trade, in this order, each batch one over its rows.
void batchComputeTickIndicator(Heap* heap, const TableSP& table, IndicatorComputation& snapshot,
                               IndicatorComputation& bar, IndicatorComputation& tick, IndicatorComputation& entrust,
                               IndicatorComputation& trade, bool tickData);

// Computes the subscription's indicator rows of a whole appended table (of its rows of the given
// type), one per row, each symbol's rows in row order, after the rows its retention window kept; host errors pass through.
void batchComputeIndicatorHelper(Heap* heap, IndicatorComputation& computation, const TableSP& table,
                                 const TickComputationType& type);

}  // namespace qrn::BacktestPlugin
