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

// The kind of a batch computation; 4 computes bar and snapshot indicators.
enum TickComputationType : int { BAR_AND_SNAPSHOT_INDICATOR = 4 };

struct IndicatorComputation;
// Computes the indicator over a quotation table into the computation's result table.
typedef std::function<void(Heap*, IndicatorComputation&, const TableSP&, const TickComputationType&)> BatchCompute;

// The batch-computation state of one indicator subscription; copies share the tables.
struct IndicatorComputation {
    long long stepKey = 0;
    std::string timeColumn = "timestamp";
    bool batch = false;
    TableSP resultTable;                // indicator rows of the current quotation table
    ObjectPtr<SubTable> currentRows;     // the rows of a step, re-pointed with reset
    TableSP lastRows;                    // rows of an unfinished step carried into the next table
    BatchCompute compute;                // set by the indicator's source
};

// Runs the computation's batch step; host errors pass through.
void batchComputeIndicatorHelper(Heap* heap, IndicatorComputation& computation, const TableSP& table,
                                 const TickComputationType& type);

}  // namespace qrn::BacktestPlugin
