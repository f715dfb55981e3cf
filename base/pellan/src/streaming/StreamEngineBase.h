// What the built-in stream engines share: the locked append road, refusal
// after drop, the statistics row, grouping rows by key, and expressions over
// a batch's columns evaluated by an engine-private session.
#pragma once

#include <atomic>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Concurrent.h"
#include "StreamEngine.h"
#include "Types.h"

namespace qrn {

class Session;

namespace stream {

class StateWriter;
class StateReader;

// One column of an engine kind's statistics table.
struct StatColumn {
    const char* name;
    DATA_TYPE type;
};

// The layout of a kind that keeps state: user, status, lastErrMsg, its own columns, the four
// snapshot columns, then its tail; in the order commonStat, snapshotStat and the rest write them.
std::vector<StatColumn> statLayout(std::initializer_list<StatColumn> own, std::initializer_list<StatColumn> tail);

class StreamEngineBase : public AbstractStreamEngine {
public:
    StreamEngineBase(const std::string& engineType, const std::string& name, const std::string& user,
                     const TableSP& dummyTable, const TableSP& outputTable);
    ~StreamEngineBase() override;

    // Rows in the dummy table's layout (one value per column, or one table);
    // processed at once on the calling thread under the engine's lock. False
    // with errMsg set when refused; a refused batch changes nothing.
    bool append(std::vector<ConstantSP>& values, int& insertedRows, std::string& errMsg) override;
    using Table::append;

    // After this every append is refused. Engines with threads tell them to
    // stop; nothing here waits, so it may be called holding any lock.
    virtual void drop();
    bool isDropped() const { return dropped_.load(std::memory_order_acquire); }

    // The kind's statistics layout and this engine's values in that order.
    virtual const std::vector<StatColumn>& statColumns() const = 0;
    virtual void statRow(std::vector<ConstantSP>& row) const = 0;

    const std::string& getUser() const { return user_; }
    // In a child made by fork, which has none of the parent's threads: the
    // locks they may have held are made anew, and the engine's own threads
    // start again with its next append.
    void forgetThreadsInChild();
    // The statistics as of the engine's last append: never waits for the
    // engine's lock, which a handler call may hold for long (then the row
    // built before that call is the answer).
    std::vector<ConstantSP> statSnapshot() const;
    // Takes the snapshot; the caller holds the engine's lock (or is creating it).
    void refreshStat();
    // The tables and engines this engine writes its results to; false when it also hands rows to
    // code (a function handler), which nothing can take back.
    virtual bool outputsOf(std::vector<TableSP>& into) const {
        into.push_back(outputTable_);
        return true;
    }
    // The lock every append holds; a batch to several outputs holds it until the batch ends.
    Mutex& engineLock() const { return mutex_; }

protected:
    // columns: the batch, one vector per dummy column, cast to its type (empty for a column
    // setColumnsRead left out).
    virtual void process(const std::vector<ConstantSP>& columns, INDEX rows) = 0;
    // By column position, the columns process reads; the others are not taken from a table batch.
    void setColumnsRead(std::vector<bool> read) { columnsRead_ = std::move(read); }
    // After a batch was processed and counted, under the engine's lock.
    virtual void afterBatch() {}
    // An engine with a thread of its own: its timer's lock made anew in a
    // forked child, and the thread started again (under the engine's lock).
    virtual void forgetTimerInChild() {}
    virtual void restartThreads() {}
    // Casts each result to the output column's type and appends the row set.
    void appendToOutput(std::vector<ConstantSP>& columns);
    // The common leading statistics: user, status, lastErrMsg.
    void commonStat(std::vector<ConstantSP>& row) const;
    // The snapshot statistics: directory, interval (null when not set), last message id, time.
    void snapshotStat(std::vector<ConstantSP>& row, const std::string& dir = std::string(),
                      long long interval = LONG_NULL, long long msgId = -1, long long timestamp = LONG_NULL) const;

    mutable Mutex mutex_;
    std::atomic<bool> dropped_{false};
    std::atomic<bool> threadsForked_{false};
    mutable Mutex statMutex_;
    std::vector<ConstantSP> stat_;
    // Set after each append; statSnapshot rebuilds the row when it finds the engine free.
    mutable std::atomic<bool> statStale_{false};
    int appending_ = 0;  // appends under way on the thread holding the lock
    std::vector<bool> columnsRead_;  // empty: all
    int outputIsEngine_ = -1;        // whether the output table is another engine; -1: not asked yet
    std::string user_;
    std::string lastErrMsg_;
    long long numRows_ = 0;
};

// Group numbers of rows by one or more key columns, stable over the engine's
// life: 0, 1, 2 ... in order of first appearance.
class KeyGroups {
public:
    // Fills groups (one per row) and answers the number of groups known now.
    int assign(const std::vector<ConstantSP>& keyColumns, INDEX rows, std::vector<int>& groups);
    int size() const { return static_cast<int>(firstRows_.size()); }
    // Forgets the groups numbered from n on (those a refused batch brought): erases and cuts
    // only, so it can't fail.
    void truncate(int n) noexcept;
    // The key values of each group (one scalar per key column), for output.
    const std::vector<ConstantSP>& keyOf(int group) const { return firstRows_[group]; }
    // The groups' keys in number order; load numbers them alike again.
    void save(StateWriter& w) const;
    void load(StateReader& r);

private:
    std::unordered_map<long long, int> byLong_;
    std::unordered_map<std::string, int> byText_;
    std::vector<std::vector<ConstantSP>> firstRows_;
    // A single text key's text and group per row position of the last batch: batches often list
    // the same keys in the same order, and one comparison is cheaper than a lookup.
    struct LastKey {
        QuorinString text;
        int group = -1;
    };
    std::vector<LastKey> lastKeys_;
    // A single SYMBOL key: the group of each code of the base last seen (-1: none yet).
    SymbolBaseSP codeBase_;
    std::vector<int> groupOfCode_;
    std::vector<int> codeScratch_;
    std::vector<QuorinString*> textScratch_;
};

// Script expressions over named inputs, compiled once into functions of an
// engine-private session and called with whole vectors.
class ExpressionRunner {
public:
    // Runs as no user until runAs names the engine creator's.
    ExpressionRunner();
    ~ExpressionRunner();
    // The metrics run as this user: the login that created the engine.
    void runAs(const std::string& user);
    // Defines a function of the parameters with the expression as its body;
    // answers its name.
    std::string define(const std::vector<std::string>& params, const std::string& expression);
    ConstantSP call(const std::string& function, std::vector<ConstantSP>& args);
    // Evaluates an expression that needs no inputs (window sizes, constants).
    ConstantSP evaluate(const std::string& expression);
    Heap* heap() const;

private:
    std::unique_ptr<Session> session_;
    int next_ = 0;
};

// Metrics that give one value for a set of rows (first, sum, avg, wavg ...),
// each a function of the input columns it reads.
class AggregateMetrics {
public:
    AggregateMetrics(ExpressionRunner* runner, const std::vector<std::string>& columnNames,
                     const std::vector<std::string>& texts, const char* fn);
    // One scalar per metric over the rows of the columns given (the input's
    // columns, all of the same length).
    std::vector<ConstantSP> evaluate(const std::vector<ConstantSP>& columns);
    size_t size() const { return functions_.size(); }
    std::string text() const;

private:
    ExpressionRunner* runner_;
    std::vector<std::string> texts_;
    std::vector<std::string> functions_;
    std::vector<std::vector<int>> inputs_;
};

// What a metric or handler is handed of an engine's column or value: its own, so that nothing it
// does reaches the engine's state, another metric or the caller's table. Fixed-width storage is
// shared until either side writes over it; other vectors and scalars are copied.
ConstantSP handedValue(const ConstantSP& value);

// Rows of `columns` at the positions, as new vectors.
std::vector<ConstantSP> gatherRows(const std::vector<ConstantSP>& columns, const std::vector<INDEX>& rows);
// Columns made from row-wise scalars (rows[r][c]).
std::vector<ConstantSP> columnsOfRows(const std::vector<std::vector<ConstantSP>>& rows, size_t columnCount);

// Script texts of a metric argument: one meta-code value or a tuple of them.
// Throws IllegalArgumentException(fn, ...) for anything else.
std::vector<std::string> metricTexts(const ConstantSP& metrics, const char* fn);
// The text of one meta-code value (or a STRING holding script).
std::string codeTextOf(const ConstantSP& code, const char* fn);

// The input columns of values, in the dummy table's layout and types.
// values: one value per column or a single table (matched by position). With `read`, a table's
// columns marked false are left empty (neither taken nor checked).
std::vector<ConstantSP> batchColumns(const TableSP& dummy, std::vector<ConstantSP>& values, INDEX& rows,
                                     const std::vector<bool>* read = nullptr);

// Column names of a key argument: a STRING scalar or vector; each must be a
// column of the dummy table.
std::vector<std::string> keyColumnNames(const ConstantSP& key, const TableSP& dummy, const char* fn);

// A vector of n copies of a scalar, or the vector itself.
ConstantSP asColumn(const ConstantSP& value, INDEX rows);

// Runs body on a thread of its own, counted and joined by
// waitForStreamEngineThreads; threads that have ended are joined here too.
void startStreamEngineThread(std::function<void()> body);

// Names the engine in the registry; refuses a name in use.
void registerEngine(const ObjectPtr<StreamEngineBase>& engine);

bool isVoidArg(const std::vector<ConstantSP>& args, size_t i);

// An integer, or a DURATION ("60s", "1m") as a count of timeType's units
// (milliseconds for DT_VOID). Throws IllegalArgumentException(fn, ...) for
// anything else, a calendar unit or a length that is not a whole number of units.
long long lengthInUnits(const ConstantSP& value, DATA_TYPE timeType, const char* fn, const char* what);

}  // namespace stream
}  // namespace qrn
