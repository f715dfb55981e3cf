// The reactive-state engine's compiled metrics: a tree of nodes evaluated
// once per batch. Stateful nodes (moving windows, ema, lags, cumulative
// functions) keep per-key state and walk the batch's rows in order; every
// other expression runs over whole columns in the engine's private session.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Constant.h"
#include "EngineState.h"
#include "StreamEngineBase.h"

namespace qrn::stream {

struct ReactiveBatch {
    const std::vector<ConstantSP>& columns;   // the batch's input columns
    INDEX rows;
    const std::vector<int>& groups;           // key group of each row
    int groupCount;
};

class ReactiveNode {
public:
    virtual ~ReactiveNode() = default;
    // A vector of batch.rows values (or a scalar that stands for all rows).
    virtual ConstantSP eval(const ReactiveBatch& batch) = 0;
    // Bytes of per-key state held.
    virtual long long memoryUsed() const { return 0; }
    // The node's state and its inputs', for a snapshot; load reads what save
    // wrote into a node compiled from the same text.
    virtual void save(StateWriter&) const {}
    virtual void load(StateReader&) {}
    // Each batch's evals end in one of these: commit keeps what the batch changed, rollback puts
    // the node's state back as it was before the batch. Rollback swaps and cuts what was kept
    // aside as the batch went, so it needs no memory and can't fail.
    virtual void commit() noexcept {}
    virtual void rollback() noexcept {}
};

using ReactiveNodePtr = std::unique_ptr<ReactiveNode>;

// Whether a metric text calls a function whose result is several series (linearTimeTrend): no input
// schema makes it one metric column.
bool callsSeveralSeries(const std::string& text);

// Compiles metric texts over the input columns. Throws RuntimeException
// "Unsupported metric for the reactive state engine: <text>" for aggregates
// and for built-ins of the columns the registry knows neither as element-wise
// nor as functions of earlier rows (script::RowReading).
class ReactiveCompiler {
public:
    ReactiveCompiler(const std::vector<std::string>& columnNames, ExpressionRunner* runner);
    ReactiveNodePtr compile(const std::string& text);
    // By column position: whether a metric compiled so far reads the column (missing: no).
    const std::vector<bool>& columnsRead() const { return read_; }

private:
    std::vector<std::string> columns_;
    ExpressionRunner* runner_;
    std::vector<bool> read_;
};

}  // namespace qrn::stream
