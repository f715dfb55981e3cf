// createReactiveStateEngine: one output row per input row, the key columns
// then one column per metric, computed from per-key state as rows arrive.
#include "HeldBatch.h"
#include "StreamEngines.h"

#include "ReactiveNodes.h"

#include <filesystem>

#include "EngineState.h"
#include "SystemUtil.h"
#include "Exceptions.h"
#include "Scalar.h"
#include "ScalarUtil.h"
#include "Session.h"
#include "Vector.h"
#include "../functions/Registry.h"
#include "../storage/FileAccess.h"

namespace qrn::stream {

namespace {

// Compiles the metrics (and the filter, when given) over the dummy table's columns and runs them once
// over no rows, which finds names the input lacks before any row arrives; answers, by column position,
// whether a metric reads the column.
std::vector<bool> compileMetrics(const std::vector<std::string>& columns, const TableSP& dummy, ExpressionRunner* runner,
                                 const std::vector<std::string>& metrics, const std::string& filter,
                                 std::vector<ReactiveNodePtr>& nodes, ReactiveNodePtr& filterNode) {
    // The filter is compiled by the same compiler as the metrics, after them, so its column reads
    // join theirs in columnsRead.
    ReactiveCompiler compiler(columns, runner);
    for (const std::string& m : metrics) nodes.push_back(compiler.compile(m));
    if (!filter.empty()) filterNode = compiler.compile(filter);
    std::vector<ConstantSP> none;
    std::vector<INDEX> noRows;
    for (int c = 0; c < dummy->columns(); ++c) {
        ConstantSP col = dummy->getColumn(c);
        // A column that is already empty is used as it is; any other is gathered with no row
        // positions, giving a zero-length vector of the same column, so the trial run sees the
        // dummy's column types but none of its rows.
        none.push_back(col->size() == 0 ? col : static_cast<Vector*>(col.get())->gather(noRows.data(), 0));
    }
    std::vector<int> noGroups;
    ReactiveBatch empty{none, 0, noGroups, 0};
    // Slot nodes.size(), one past the last metric, stands for the filter; with no filter that slot
    // is null and skipped.
    for (size_t i = 0; i <= nodes.size(); ++i) {
        ReactiveNode* node = i < nodes.size() ? nodes[i].get() : filterNode.get();
        if (node == nullptr) continue;
        try {
            node->eval(empty);
            // The trial eval is closed by commit, as the node interface asks of every batch's
            // evals.
            node->commit();
        } catch (const std::exception& e) {
            // A slot at or past metrics.size() is the filter's, so the message names the filter
            // text; the node's own error text follows it.
            throw RuntimeException("Invalid metric " + (i < metrics.size() ? metrics[i] : filter) + ": " + errorText(e));
        }
    }
    return compiler.columnsRead();
}

// A batch flows through process: an optional filter picks rows, the key columns map each kept row
// to a key group, and every metric node evaluates over the batch; the output row is the key
// columns and then one column per metric. The filter has its own groups (filterGroups_), since it
// sees every row while the metrics see only the kept ones.
class ReactiveStateEngine : public StreamEngineBase {
public:
    ReactiveStateEngine(const std::string& name, const std::string& user, const TableSP& dummy, const TableSP& output,
                        std::vector<std::string> keys)
        : StreamEngineBase("ReactiveStreamEngine", name, user, dummy, output), keys_(std::move(keys)) {
        // The engine's private session evaluates expressions as the creating user.
        runner_.runAs(user);
        // Key positions are looked up once in the dummy table; input batches have the same column
        // layout.
        for (const std::string& k : keys_) keyIndex_.push_back(dummy->getColumnIndex(k));
    }

    void compile(const std::vector<std::string>& metrics, const std::string& filter) {
        std::vector<bool> read = compileMetrics(*columnNames_, dummyTable_, &runner_, metrics, filter, metrics_, filter_);
        // Batches bring only the columns the keys and metrics read; a filter gathers every column.
        if (!filter_) {
            // read covers only the columns the compiler saw; resize pads it to the full width with
            // false, and the keys are then marked, since the output copies them.
            read.resize(columnNames_->size(), false);
            for (int k : keyIndex_) read[k] = true;
            setColumnsRead(std::move(read));
        }
        metricCount_ = static_cast<int>(metrics.size());
        // For example, 2 keys and 3 metrics need an output table of exactly 5 columns.
        if (outputTable_->columns() != static_cast<int>(keys_.size()) + metricCount_)
            throw IllegalArgumentException(
                "createReactiveStateEngine",
                "The output table must have " + std::to_string(keys_.size() + metricCount_) +
                    " columns: the key columns, then one column per metric.");
    }

    void setSnapshot(const std::string& dir, long long interval, const std::vector<std::string>& metrics,
                     const std::string& filter) {
        snapshotDir_ = dir;
        snapshotInterval_ = interval;
        // An empty dir turns snapshots off: no name check, no directory and no restore.
        if (dir.empty()) return;
        // The name becomes a file name inside dir: a slash would point elsewhere, and '.' or '..'
        // name directories.
        if (name_.find('/') != std::string::npos || name_ == "." || name_ == "..")
            throw IllegalArgumentException("createReactiveStateEngine",
                                           "An engine with a snapshotDir names its snapshot file: its name can't be '" +
                                               name_ + "'.");
        // What the state belongs to: a snapshot of another definition is refused.
        definition_ = "keys:";
        // Each key ends with a comma, each input column is its name and numeric type, and metrics
        // are split by the 0x1f separator, so any change to keys, schema, metrics or filter
        // changes the text that restore compares.
        for (const std::string& k : keys_) definition_ += k + ",";
        definition_ += "\ninput:";
        for (int c = 0; c < dummyTable_->columns(); ++c)
            definition_ += dummyTable_->getColumnName(c) + " " + std::to_string(dummyTable_->getColumnType(c)) + ",";
        definition_ += "\nmetrics:";
        for (const std::string& m : metrics) definition_ += m + "\x1f";
        definition_ += "\nfilter:" + filter;
        std::error_code ec;
        // The error code is not checked; the is_directory test after it decides whether dir is
        // usable.
        std::filesystem::create_directories(dir, ec);
        if (!std::filesystem::is_directory(dir))
            throw IllegalArgumentException("createReactiveStateEngine",
                                           "snapshotDir '" + dir + "' is not a directory and can't be created.");
        // Restore runs before the engine is registered, so loaded state is in place before any
        // batch arrives.
        restore();
    }

    const std::vector<StatColumn>& statColumns() const override {
        // Built once, as a function-local static shared by every engine.
        static const std::vector<StatColumn> cols = statLayout(
            {{"numGroups", DT_LONG}, {"numRows", DT_LONG}, {"numMetrics", DT_LONG}}, {{"memoryInUsed", DT_LONG}});
        return cols;
    }

    void statRow(std::vector<ConstantSP>& row) const override {
        commonStat(row);
        row.push_back(new Long(groups_.size()));
        row.push_back(new Long(numRows_));
        row.push_back(new Long(metricCount_));
        snapshotStat(row, snapshotDir_, snapshotInterval_, snapshotMsgId_, snapshotTime_);
        long long memory = 0;
        // Only the metric nodes' state is counted; the filter's and the key groups' are not.
        for (auto& m : metrics_) memory += m->memoryUsed();
        row.push_back(new Long(memory));
    }

protected:
    // A snapshot each time the rows received pass a multiple of the interval.
    void afterBatch() override {
        // A snapshot needs both a dir and an interval.
        if (snapshotDir_.empty() || snapshotInterval_ == LONG_NULL) return;
        // Integer division compares which multiple each count has reached: with interval 1000,
        // snapshotRows_ 1500 and numRows_ 1999 both give 1 and nothing is written; at numRows_
        // 2100 it is 2 against 1, so a snapshot is written. A batch that passes several multiples
        // writes one.
        if (numRows_ / snapshotInterval_ == snapshotRows_ / snapshotInterval_) return;
        try {
            const long long time = Util::toLocalTimestamp(Util::getEpochTime());
            // The message id saved is the index of the last row received, numRows_ - 1, which
            // restore checks.
            writeSnapshotFile(snapshotPath(), state(numRows_ - 1, time));
            // Counters move only after the file is written, so a failed write is retried at a
            // later batch.
            snapshotRows_ = numRows_;
            snapshotMsgId_ = numRows_ - 1;
            snapshotTime_ = time;
        } catch (const std::exception& e) {
            // The rows are in; a later snapshot may succeed.
            lastErrMsg_ = std::string("Failed to write the snapshot: ") + errorText(e);
        }
    }

    void process(const std::vector<ConstantSP>& input, INDEX rows) override {
        // A batch is taken whole or not at all: what it changed of the keys and the metrics' state
        // is put back when any step refuses it, the output's append included.
        const int groups = groups_.size(), filterGroups = filterGroups_.size();
        auto rollback = [this, groups, filterGroups] {
            for (auto& m : metrics_) m->rollback();
            if (filter_) filter_->rollback();
            groups_.truncate(groups);
            filterGroups_.truncate(filterGroups);
        };
        try {
            // On any throw the nodes and groups are put back before the error goes on to the
            // caller.
            processRows(input, rows);
        } catch (...) {
            rollback();
            throw;
        }
        // Whether the batch's changes are kept or put back is left to HeldBatch::settle, which
        // gets both the rollback and a commit of every node; both node calls are noexcept.
        HeldBatch::settle(rollback, [this] {
            for (auto& m : metrics_) m->commit();
            if (filter_) filter_->commit();
        });
    }

    void processRows(const std::vector<ConstantSP>& input, INDEX rows) {
        // Without a filter the batch's columns are read where they are.
        std::vector<ConstantSP> filtered;
        if (filter_) {
            // A copy of the column pointers, so gathering the kept rows replaces entries here and
            // leaves input as it was.
            filtered = input;
            std::vector<ConstantSP> keyColumns;
            for (int k : keyIndex_) keyColumns.push_back(filtered[k]);
            // The filter is evaluated over every row of the batch, with row groups of its own.
            int count = filterGroups_.assign(keyColumns, rows, filterRowGroups_);
            ReactiveBatch all{filtered, rows, filterRowGroups_, count};
            // asColumn makes the filter's result readable row by row, also when it is a scalar
            // that stands for all rows.
            ConstantSP keep = asColumn(filter_->eval(all), rows);
            std::vector<INDEX> kept;
            for (INDEX i = 0; i < rows; ++i)
                if (keep->getBool(i) == 1) kept.push_back(i);
            // When every row passed, the columns are used as they are, without a gather.
            if (static_cast<INDEX>(kept.size()) != rows) {
                for (ConstantSP& c : filtered)
                    c = static_cast<Vector*>(c.get())->gather(kept.data(), static_cast<int>(kept.size()));
                rows = static_cast<INDEX>(kept.size());
            }
            // With no row left nothing is appended and the metrics are not evaluated.
            if (rows == 0) return;
        }
        const std::vector<ConstantSP>& columns = filter_ ? filtered : input;
        std::vector<ConstantSP> out;
        out.reserve(keyIndex_.size() + metrics_.size());
        // The key columns come first in the output, as the width check in compile requires.
        for (int k : keyIndex_) out.push_back(columns[k]);
        // Maps each row to its key group, adding groups for keys not seen before; the returned
        // count goes into the batch.
        int groupCount = groups_.assign(out, rows, rowGroups_);
        ReactiveBatch batch{columns, rows, rowGroups_, groupCount};
        // Metric columns follow the keys, in the order the metrics were given.
        for (auto& m : metrics_) out.push_back(m->eval(batch));
        appendToOutput(out);
    }

private:
    std::string snapshotPath() const { return (std::filesystem::path(snapshotDir_) / (name_ + ".snapshot")).string(); }

    // Payload layout: definition text, row count, message id, time, both group sets, each metric's
    // state, then the filter's; restore reads them back in this same order.
    std::string state(long long msgId, long long time) const {
        StateWriter w;
        w.text(definition_);
        w.pod<long long>(numRows_);
        w.pod<long long>(msgId);
        w.pod<long long>(time);
        groups_.save(w);
        filterGroups_.save(w);
        for (const auto& m : metrics_) m->save(w);
        if (filter_) filter_->save(w);
        return w.bytes();
    }

    // Reads the engine's last snapshot into this engine, which no one sees yet;
    // any fault throws and the engine is not created.
    void restore() {
        const std::string path = snapshotPath();
        std::string payload;
        // No snapshot file: the engine starts empty.
        if (!readSnapshotFile(path, payload)) return;
        try {
            StateReader r(payload.data(), payload.size());
            if (r.text() != definition_)
                throw RuntimeException("it was taken by an engine with other keys, input columns, metrics or filter");
            numRows_ = r.pod<long long>();
            snapshotMsgId_ = r.pod<long long>();
            snapshotTime_ = r.pod<long long>();
            // A negative count, or an id other than the last row's index, means the file is
            // damaged.
            if (numRows_ < 0 || snapshotMsgId_ != numRows_ - 1) StateReader::damaged();
            groups_.load(r);
            filterGroups_.load(r);
            for (auto& m : metrics_) m->load(r);
            if (filter_) filter_->load(r);
            // Bytes left after the last node's state also mark the file as damaged.
            if (!r.atEnd()) StateReader::damaged();
            snapshotRows_ = numRows_;
        } catch (const std::exception& e) {
            throw RuntimeException("The snapshot file '" + path + "' can't be restored (" + errorText(e) +
                                   "); the engine was not created.");
        }
    }

    std::string definition_;
    // Rows received when the last snapshot was written or restored; afterBatch compares against
    // it.
    long long snapshotRows_ = 0;
    // -1 and LONG_NULL mean no snapshot yet.
    long long snapshotMsgId_ = -1;
    long long snapshotTime_ = LONG_NULL;
    std::vector<std::string> keys_;
    std::vector<int> keyIndex_;
    ExpressionRunner runner_;
    std::vector<ReactiveNodePtr> metrics_;
    ReactiveNodePtr filter_;
    int metricCount_ = 0;
    KeyGroups groups_;
    // Scratch buffer for each row's group index, refilled every batch; filterRowGroups_ plays the
    // same role for the filter.
    std::vector<int> rowGroups_;
    KeyGroups filterGroups_;
    std::vector<int> filterRowGroups_;
    std::string snapshotDir_;
    long long snapshotInterval_ = LONG_NULL;
};

}  // namespace

// createReactiveStateEngine(name, metrics, dummyTable, outputTable, keyColumn,
// [filter], [snapshotDir], [snapshotIntervalInMsgCount], [keepOrder])
ConstantSP createReactiveStateEngine(builtin::Call& c) {
    const char* fn = c.name;
    EngineArgs a(c);
    std::string name = a.name(0);
    std::vector<std::string> metrics = metricTexts(c[1], fn);
    TableSP dummy = a.dummyTable(2);
    TableSP output = a.table(3, "outputTable");
    std::vector<std::string> keys = keyColumnNames(c[4], dummy, fn);
    std::string filter;
    if (!isVoidArg(c.args, 5)) filter = codeTextOf(c[5], fn);
    ObjectPtr<ReactiveStateEngine> engine = new ReactiveStateEngine(name, a.user(), dummy, output, keys);
    // Compiling comes before the snapshot setup, because restore loads state into the compiled
    // nodes.
    engine->compile(metrics, filter);
    std::string snapshotDir = a.text(6, "", "snapshotDir");
    if (!snapshotDir.empty()) dfs::checkFileAccess(c.heap, snapshotDir, fn);
    long long interval = a.integer(7, LONG_NULL, "snapshotIntervalInMsgCount");
    // LONG_NULL means not given; any given value must be above zero.
    if (interval != LONG_NULL && interval <= 0)
        c.fail("snapshotIntervalInMsgCount must be a positive integer.");
    if (interval != LONG_NULL && snapshotDir.empty())
        c.fail("snapshotIntervalInMsgCount needs a snapshotDir.");
    engine->setSnapshot(snapshotDir, interval, metrics, filter);
    // Registration comes last, so a failure in any earlier step leaves no engine behind.
    registerEngine(engine);
    return engine;
}

}  // namespace qrn::stream

namespace qrn {

// Runs the same compile and empty trial run as the engine, so a bad metric raises the same errors
// without any engine being created; no filter is checked.
void checkReactiveStateMetrics(const ConstantSP& metrics, const TableSP& dummyTable) {
    std::vector<std::string> texts = stream::metricTexts(metrics, "createReactiveStateEngine");
    std::vector<std::string> columns;
    for (int c = 0; c < dummyTable->columns(); ++c) columns.push_back(dummyTable->getColumnName(c));
    stream::ExpressionRunner runner;
    std::vector<stream::ReactiveNodePtr> nodes;
    stream::ReactiveNodePtr filter;
    stream::compileMetrics(columns, dummyTable, &runner, texts, "", nodes, filter);
}

void checkSingleSeriesMetrics(const ConstantSP& metrics) {
    std::vector<std::string> texts;
    try {
        texts = stream::metricTexts(metrics, "createReactiveStateEngine");
    } catch (const std::exception&) {
        return;  // what is not meta-code is refused by the engine that takes it, with its own text
    }
    // The first text that calls a several-series function is refused with its own text.
    for (const std::string& text : texts)
        if (stream::callsSeveralSeries(text))
            throw RuntimeException("Unsupported metric for the reactive state engine: " + text);
}

}  // namespace qrn
