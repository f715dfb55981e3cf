/*
 * Provides the shared machinery of the stream engines. Each engine joins a process-wide set of
 * live engines so that a child made by fork can reset their threads and locks. `append` normalises
 * one batch against the input layout frozen at construction, hands it to the subclass's `process`
 * under the engine's lock, and settles row counts and follow-up work with any open `HeldBatch`.
 * Statistics rows are rebuilt lazily when a reader finds them stale and the engine free. Engine
 * threads are tracked by number and joined after they end. Helpers group rows by key, compile and
 * run metric expressions, and parse engine arguments.
 */
#include "WorkerPool.h"
#include "StreamEngineBase.h"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <map>
#include <new>
#include <optional>
#include <set>
#include <pthread.h>
#include <thread>
#include <cstring>

#include "Concurrent.h"
#include "../containers/ContainerOps.h"
#include "../functions/TemporalSupport.h"
#include "../util/Regex.h"
#include "BasicTable.h"
#include "ContainerUtil.h"
#include "EngineState.h"
#include "HeldBatch.h"
#include "Heap.h"
#include "TemporalScalar.h"
#include "ValueText.h"
#include "Exceptions.h"
#include "MetaCode.h"
#include "OperatorImp.h"
#include "Scalar.h"
#include "ScalarUtil.h"
#include "ScriptInterpreter.h"
#include "ScriptParser.h"
#include "Session.h"
#include "SqlEngine.h"
#include "StreamEngineManager.h"
#include "StreamEngineThreads.h"
#include "TextCompare.h"
#include "VectorUtil.h"

namespace qrn::stream {

namespace {

// The engines alive, which a child made by fork takes over.
struct LiveEngines {
    // Guards `engines`; the constructor inserts and the destructor erases under it.
    Mutex mutex;
    std::set<StreamEngineBase*> engines;
};

// Allocated once and never deleted, so the set is never destroyed at exit and still exists for any
// engine destroyed late.
LiveEngines& liveEngines() {
    static LiveEngines* live = new LiveEngines();
    return *live;
}

// An empty table of the dummy's layout as it is now: the engine's input layout, which a later change
// of the caller's table (a column added or dropped) must not reach.
TableSP layoutOf(const TableSP& dummy) {
    // Names and empty columns are copied here, so the engine keeps this layout even if the
    // caller's dummy table changes later.
    std::vector<std::string> names;
    std::vector<ConstantSP> columns;
    for (int i = 0; i < dummy->columns(); ++i) {
        names.push_back(dummy->getColumnName(i));
        // A null vector means the type can't be held in a column, so such a dummy is refused
        // outright.
        VectorSP column = Util::createVector(dummy->getColumnType(i), 0, 0, true, dummy->getColumnExtraParam(i));
        if (column.isNull()) throw RuntimeException("A column of type " + Util::getDataTypeString(dummy->getColumnType(i)) +
                                                    " can't be an engine's input.");
        columns.push_back(column);
    }
    return Util::createTable(names, columns);
}

std::vector<std::string> dummyNames(const TableSP& dummy) {
    std::vector<std::string> names;
    for (int i = 0; i < dummy->columns(); ++i) names.push_back(dummy->getColumnName(i));
    return names;
}

// The value as a vector of the column's type (a scalar counts as one row).
ConstantSP castTo(const ConstantSP& value, DATA_TYPE type, int extra, INDEX rows) {
    // A scalar first becomes a column of `rows` copies, so a cast always yields a vector.
    ConstantSP v = asColumn(value, rows);
    // Decimal columns must also match in their extra parameter; matching values are returned
    // uncast.
    if (v->getType() == type && (v->getCategory() != DENARY || v->getExtraParam() == extra)) return v;
    // For decimals, the type and its extra parameter are packed into one cast code; other types
    // cast by their own code.
    int code = Util::getCategory(type) == DENARY ? Util::packDecimalType(type, extra) : static_cast<int>(type);
    return OperatorImp::cast(v, new Int(code));
}

}  // namespace

// The name list and the input layout are both taken from the dummy as it is now; the engine then
// registers itself as live.
StreamEngineBase::StreamEngineBase(const std::string& engineType, const std::string& name, const std::string& user,
                                   const TableSP& dummyTable, const TableSP& outputTable)
    : AbstractStreamEngine(engineType, name, user,
                           SmartPointer<std::vector<std::string>>(new std::vector<std::string>(dummyNames(dummyTable))),
                           layoutOf(dummyTable), outputTable),
      user_(user) {
    // Rows reach the output on whichever thread appends (a subscription
    // worker, the timer); readers on other threads copy it under this lock.
    if (auto* basic = dynamic_cast<BasicTable*>(outputTable.get())) basic->enableLock();
    LiveEngines& live = liveEngines();
    std::lock_guard<Mutex> guard(live.mutex);
    live.engines.insert(this);
}

// Leaving the live set here means a later fork never visits a destroyed engine.
StreamEngineBase::~StreamEngineBase() {
    LiveEngines& live = liveEngines();
    std::lock_guard<Mutex> guard(live.mutex);
    live.engines.erase(this);
}

// The engine's locks and its output table's are remade with every lock of the engine (ForkRemade).
void StreamEngineBase::forgetThreadsInChild() {
    forgetTimerInChild();
    threadsForked_.store(true);
}

// Returns false with `errMsg` set, rather than throwing, for a dropped engine, a refused nested
// append or any exception in processing; `insertedRows` is zero in those cases.
bool StreamEngineBase::append(std::vector<ConstantSP>& values, int& insertedRows, std::string& errMsg) {
    // A table another thread appends to gives its rows of one moment, taken before the engine's lock.
    std::vector<ConstantSP> view;
    // The view is taken before this engine's lock and appended by a recursive call, which then
    // takes the normal path.
    if (viewOfAppendedTable(values, view)) return append(view, insertedRows, errMsg);
    // Set before any check, so every failure reports zero rows inserted.
    insertedRows = 0;
    LockGuard<Mutex> guard(&mutex_);
    if (dropped_) {
        errMsg = "The stream engine '" + name_ + "' has been dropped.";
        return false;
    }
    // `exchange` clears the flag, so only the first append after a fork restarts threads.
    if (threadsForked_.exchange(false)) restartThreads();
    // The statistics are built when read (small batches would pay for a row each).
    struct Appending {
        StreamEngineBase& engine;
        explicit Appending(StreamEngineBase& e) : engine(e) { ++engine.appending_; }
        ~Appending() {
            --engine.appending_;
            engine.statStale_.store(true, std::memory_order_release);
        }
    } appending(*this);
    // In a batch bound for several outputs that locked this engine, what it changes waits for that
    // batch's end and goes back with a refusal there; an engine the batch did not lock takes the rows
    // at once, as with no batch.
    if (HeldBatch::heldOutside(&mutex_)) {
        errMsg = "The stream engine '" + name_ + "' can't take rows from a handler of a batch it is taking.";
        lastErrMsg_ = errMsg;
        return false;
    }
    // Exactly one of these applies: `part` when an open batch locked this engine (its changes wait
    // for `part->end`), `outside` when a batch is open but did not lock it, and neither when no
    // batch is open.
    std::optional<HeldBatch> part;
    std::optional<HeldBatch::Outside> outside;
    if (HeldBatch::holding(&mutex_)) part.emplace();
    else if (HeldBatch::isOpen()) outside.emplace();
    try {
        INDEX rows = 0;
        // `columnsRead_`, when non-empty, lets `batchColumns` skip columns this engine never
        // reads.
        std::vector<ConstantSP> columns =
            batchColumns(dummyTable_, values, rows, columnsRead_.empty() ? nullptr : &columnsRead_);
        // An empty batch skips `process` and the counters but still succeeds.
        if (rows > 0) {
            process(columns, rows);
            numRows_ += rows;
            // The first callback takes the rows back off `numRows_` if the batch is refused; the
            // second runs `afterBatch` once the batch is settled.
            HeldBatch::settle([this, rows] { numRows_ -= rows; }, [this] { afterBatch(); });
        }
        if (part) part->end();
        insertedRows = static_cast<int>(rows);
        return true;
    } catch (const std::exception& e) {
        lastErrMsg_ = errorText(e);
        errMsg = lastErrMsg_;
        return false;
    }
}

// Only sets the flag; appends check it under the engine's lock and refuse from then on.
void StreamEngineBase::drop() { dropped_.store(true, std::memory_order_release); }

// `tryLock` keeps a statistics reader from waiting behind a long append.
std::vector<ConstantSP> StreamEngineBase::statSnapshot() const {
    // Rebuilt after appends when the engine is free; a busy engine answers the row last built.
    if (statStale_.load(std::memory_order_acquire) && mutex_.tryLock()) {
        // The row is rebuilt only when no append is counted as running; `exchange` lets just one
        // reader rebuild per stale mark.
        if (appending_ == 0 && statStale_.exchange(false, std::memory_order_acq_rel))
            const_cast<StreamEngineBase*>(this)->refreshStat();
        mutex_.unlock();
    }
    std::lock_guard<Mutex> guard(statMutex_);
    return stat_;
}

// The row is built outside `statMutex_` and swapped in under it, so readers see either the whole
// old row or the whole new one.
void StreamEngineBase::refreshStat() {
    std::vector<ConstantSP> row;
    statRow(row);
    std::lock_guard<Mutex> guard(statMutex_);
    stat_.swap(row);
}

namespace {

// Engine threads by number while they run, then kept until joined. Never
// destroyed: a thread ending while the process exits touches live memory only.
struct EngineThreads {
    // Guards every field below, including while a thread moves itself from `running` to `ended`.
    std::mutex mutex;
    std::condition_variable done;
    // Increasing id of the next thread, used as its key in `running`.
    long long next = 0;
    std::map<long long, std::thread> running;
    std::vector<std::thread> ended;
};

// Returns a reference to the pointer so the fork handler can replace the registry in the child.
EngineThreads*& engineThreadsSlot() {
    static EngineThreads* threads = new EngineThreads();
    return threads;
}

EngineThreads& engineThreads() { return *engineThreadsSlot(); }

// A child made by fork runs none of the parent's engine threads: it never
// joins them (their records stay behind, never freed), and each engine's
// locks are made anew, as one of those threads may have held them.
void forgetEngineThreadsInChild() {
    // The old registry is abandoned, not destroyed: destroying a joinable `std::thread` calls
    // `std::terminate`, and the parent's threads don't exist in the child.
    engineThreadsSlot() = new EngineThreads();
    LiveEngines& live = liveEngines();
    for (StreamEngineBase* engine : live.engines) engine->forgetThreadsInChild();
}

// Registered during static initialisation; only the child-side hook is set.
[[maybe_unused]] const int engineForkHandler = pthread_atfork(nullptr, nullptr, &forgetEngineThreadsInChild);

// An ended thread has only its return left, so the join is short.
void joinEnded(std::vector<std::thread>& ended) {
    for (std::thread& t : ended) {
        if (t.get_id() == std::this_thread::get_id())
            t.detach();
        else
            t.join();
    }
    // Leaves the vector empty so the caller can reuse it.
    ended.clear();
}

}  // namespace

// Starts `body` on a new thread and records it as running; any threads already ended are collected
// and joined after the lock is released.
void startStreamEngineThread(std::function<void()> body) {
    EngineThreads& r = engineThreads();
    std::vector<std::thread> ended;
    {
        std::lock_guard<std::mutex> guard(r.mutex);
        ended.swap(r.ended);
        long long id = r.next++;
        // The starter holds `r.mutex` until `emplace` is done, and the new thread takes the same
        // mutex before `find`, so its entry is always present when it looks.
        r.running.emplace(id, parallel::startThread([id, body = std::move(body)]() mutable {
            body();
            // Releases the captured state on this thread before the thread is recorded as ended.
            body = nullptr;
            EngineThreads& r = engineThreads();
            std::lock_guard<std::mutex> guard(r.mutex);
            auto self = r.running.find(id);
            r.ended.push_back(std::move(self->second));
            r.running.erase(self);
            // Wakes `waitForStreamEngineThreads`, whose predicate is an empty `running`.
            if (r.running.empty()) r.done.notify_all();
        }));
    }
    joinEnded(ended);
}

// Writes one result batch to the engine's output: scalars are expanded to the row count, each
// value is checked and cast for a plain table, or only expanded for an engine, and the rows are
// held when an open batch allows it.
void StreamEngineBase::appendToOutput(std::vector<ConstantSP>& columns) {
    const TableSP& out = outputTable_;
    // The layout read and the rows written in one step: another thread may add, drop or reorder
    // the output table's columns meanwhile.
    LockGuard<Mutex> layout(tableLock(out.get()));
    if (static_cast<int>(columns.size()) != out->columns())
        throw RuntimeException("The output table of engine '" + name_ + "' has " + std::to_string(out->columns()) +
                               " columns, but the engine makes " + std::to_string(columns.size()) + ".");
    INDEX rows = 0;
    // The row count is the longest vector; for example a scalar beside a 3-row vector is expanded
    // to 3 rows.
    for (const ConstantSP& c : columns)
        if (!c->isScalar()) rows = std::max(rows, c->size());
    // All-scalar results count as one row; results whose vectors are all empty write nothing.
    if (rows == 0 && !columns.empty() && columns[0]->isScalar()) rows = 1;
    if (rows == 0) return;
    // Another engine casts what it receives to its own input types.
    if (outputIsEngine_ < 0) outputIsEngine_ = dynamic_cast<const AbstractStreamEngine*>(out.get()) != nullptr;
    const bool toEngine = outputIsEngine_ == 1;
    // A value goes to the column at its position only when its type fits there, as an append to
    // the table refuses: a table whose columns were reordered or replaced gets no values mixed up.
    if (!toEngine)
        for (int i = 0; i < out->columns(); ++i) {
            const DATA_TYPE type = out->getColumnType(i);
            if (!containers::typeFits(type, Util::getCategory(type), *columns[i]))
                throw RuntimeException("Failed to append to the output table of engine '" + name_ +
                                       "': Can't append a value of type " + containers::typeName(columns[i]->getType()) +
                                       " to column " + out->getColumnName(i) + " of type " +
                                       containers::typeName(type) + ".");
        }
    for (int i = 0; i < out->columns(); ++i)
        columns[i] = toEngine ? asColumn(columns[i], rows)
                              : castTo(columns[i], out->getColumnType(i), out->getColumnExtraParam(i), rows);
    int inserted = 0;
    std::string err;
    // In a batch bound for several outputs a table that can hold the rows keeps them from everyone
    // until the batch ends, and gives them back if it is refused.
    auto* basic = HeldBatch::isOpen() && !toEngine ? dynamic_cast<BasicTable*>(out.get()) : nullptr;
    // Only a `BasicTable` that says its append can be held goes through `HeldBatch`; any other
    // output takes the rows at once.
    if (basic != nullptr && basic->appendCanBeHeld()) {
        if (!HeldBatch::appendHeld(*basic, columns, err))
            throw RuntimeException("Failed to append to the output table of engine '" + name_ + "': " + err);
        return;
    }
    if (!out->append(columns, inserted, err))
        throw RuntimeException("Failed to append to the output table of engine '" + name_ + "': " + err);
}

// Column order is the three common columns, the engine's own, four snapshot columns, then `tail`;
// `commonStat` and `snapshotStat` push values in the same order.
std::vector<StatColumn> statLayout(std::initializer_list<StatColumn> own, std::initializer_list<StatColumn> tail) {
    std::vector<StatColumn> cols{{"user", DT_STRING}, {"status", DT_STRING}, {"lastErrMsg", DT_STRING}};
    cols.insert(cols.end(), own);
    cols.insert(cols.end(), {{"snapshotDir", DT_STRING},
                             {"snapshotInterval", DT_LONG},
                             {"snapshotMsgId", DT_LONG},
                             {"snapshotTimestamp", DT_TIMESTAMP}});
    cols.insert(cols.end(), tail);
    return cols;
}

// Three values matching the first three columns of `statLayout`.
void StreamEngineBase::commonStat(std::vector<ConstantSP>& row) const {
    row.push_back(new String(user_));
    row.push_back(new String(isDropped() ? "dropped" : "OK"));
    row.push_back(new String(lastErrMsg_));
}

// Four values matching the snapshot columns of `statLayout`; `LONG_NULL` for interval or timestamp
// becomes a typed null.
void StreamEngineBase::snapshotStat(std::vector<ConstantSP>& row, const std::string& dir, long long interval,
                                    long long msgId, long long timestamp) const {
    row.push_back(new String(dir));
    row.push_back(interval == LONG_NULL ? Util::createNullConstant(DT_LONG) : ConstantSP(new Long(interval)));
    row.push_back(new Long(msgId));
    ConstantSP time = Util::createNullConstant(DT_TIMESTAMP);
    if (timestamp != LONG_NULL) time->setLong(timestamp);
    row.push_back(time);
}

// ---- key groups ----

int KeyGroups::assign(const std::vector<ConstantSP>& keyColumns, INDEX rows, std::vector<int>& groups) {
    // Sets `groups[i]` to the group of row i; a key not seen before gets the next number and keeps
    // its first row's values in `firstRows_`. The return value is `size()` afterwards.
    groups.resize(rows);
    auto remember = [&](INDEX row) {
        std::vector<ConstantSP> key;
        for (const ConstantSP& c : keyColumns) key.push_back(c->get(row));
        firstRows_.push_back(std::move(key));
        return static_cast<int>(firstRows_.size() - 1);
    };
    // One key column gets a fast path by kind; anything else falls through to the text form at the
    // end.
    if (keyColumns.size() == 1) {
        const ConstantSP& k = keyColumns[0];
        DATA_CATEGORY cat = k->getCategory();
        // Integer-like keys are grouped by their long value in `byLong_`.
        if (cat == INTEGRAL || cat == TEMPORAL || cat == LOGICAL) {
            std::vector<long long> buf(rows);
            const long long* p = k->getLongConst(0, static_cast<int>(rows), buf.data());
            for (INDEX i = 0; i < rows; ++i) {
                auto it = byLong_.find(p[i]);
                if (it == byLong_.end()) it = byLong_.emplace(p[i], remember(i)).first;
                groups[i] = it->second;
            }
            return size();
        }
        // Symbols by code: a code seen before is its group, no text read.
        SymbolBaseSP base = k->getType() == DT_SYMBOL ? k->getSymbolBase() : SymbolBaseSP();
        if (!base.isNull()) {
            if (base.get() != codeBase_.get()) {
                codeBase_ = base;
                groupOfCode_.clear();
            }
            codeScratch_.resize(rows);
            const int* codes = k->getIntConst(0, static_cast<int>(rows), codeScratch_.data());
            std::string text;
            for (INDEX i = 0; i < rows; ++i) {
                const int code = codes[i];
                // A cached code gives its group with no text read.
                if (code >= 0 && code < static_cast<int>(groupOfCode_.size()) && groupOfCode_[code] >= 0) {
                    groups[i] = groupOfCode_[code];
                    continue;
                }
                // On a miss, the text decides the group through `byText_`, so the same text under
                // a different base gets the same group.
                text = k->getString(i);
                auto it = byText_.find(text);
                if (it == byText_.end()) it = byText_.emplace(text, remember(i)).first;
                groups[i] = it->second;
                // A negative code is grouped by its text but never cached.
                if (code < 0) continue;
                if (code >= static_cast<int>(groupOfCode_.size())) groupOfCode_.resize(code + 1, -1);
                groupOfCode_[code] = it->second;
            }
            return size();
        }
        // Each row position remembers the key it had last time; if row i carries the same text as
        // row i of the previous batch, no map lookup is needed.
        if (k->getType() == DT_STRING || k->getType() == DT_SYMBOL) {
            textScratch_.resize(rows);
            QuorinString** p = k->getStringConst(0, static_cast<int>(rows), textScratch_.data());
            std::string text;
            if (static_cast<INDEX>(lastKeys_.size()) < rows) lastKeys_.resize(rows);
            for (INDEX i = 0; i < rows; ++i) {
                const std::string_view key = p[i]->view();
                LastKey& last = lastKeys_[i];
                if (last.group >= 0 && sameText(last.text.view(), key)) {
                    groups[i] = last.group;
                    continue;
                }
                text.assign(key);
                auto it = byText_.find(text);
                if (it == byText_.end()) it = byText_.emplace(text, remember(i)).first;
                groups[i] = it->second;
                last.text.assign(key.data(), key.size());
                last.group = it->second;
            }
            return size();
        }
    }
    // Multi-column keys are joined with a `\x01` after each part: ("a","bc") gives "a\x01bc\x01"
    // and ("ab","c") gives "ab\x01c\x01", so these two keys stay distinct.
    std::string text;
    for (INDEX i = 0; i < rows; ++i) {
        text.clear();
        for (const ConstantSP& c : keyColumns) {
            text += c->getString(i);
            text.push_back('\x01');
        }
        auto it = byText_.find(text);
        if (it == byText_.end()) it = byText_.emplace(text, remember(i)).first;
        groups[i] = it->second;
    }
    return size();
}

// Forgets groups numbered `n` and above in every map and cache, leaving groups 0 to n-1 as they
// were; does nothing when `n` is at least `size()`.
void KeyGroups::truncate(int n) noexcept {
    if (n >= size()) return;
    for (auto it = byLong_.begin(); it != byLong_.end();) it = it->second >= n ? byLong_.erase(it) : std::next(it);
    for (auto it = byText_.begin(); it != byText_.end();) it = it->second >= n ? byText_.erase(it) : std::next(it);
    // Position and code caches pointing at a dropped group are set to -1 (unset) rather than
    // erased.
    for (LastKey& last : lastKeys_)
        if (last.group >= n) last.group = -1;
    for (int& g : groupOfCode_)
        if (g >= n) g = -1;
    firstRows_.erase(firstRows_.begin() + n, firstRows_.end());
}

// Writes the group count, then each group's key width and values, in group order.
void KeyGroups::save(StateWriter& w) const {
    w.pod<unsigned long long>(firstRows_.size());
    for (const auto& key : firstRows_) {
        w.pod<unsigned long long>(key.size());
        for (const ConstantSP& k : key) w.value(k);
    }
}

// Rebuilds the groups by replaying each saved key through `assign` as a one-row batch, so every
// map and cache is refilled the same way as live grouping.
void KeyGroups::load(StateReader& r) {
    unsigned long long n = r.pod<unsigned long long>();
    std::vector<int> groups;
    for (unsigned long long g = 0; g < n; ++g) {
        unsigned long long width = r.pod<unsigned long long>();
        // A width outside 1 to 64 is treated as damaged state.
        if (width == 0 || width > 64) StateReader::damaged();
        std::vector<ConstantSP> columns;
        for (unsigned long long c = 0; c < width; ++c) {
            ConstantSP k = r.value();
            if (k.isNull() || !k->isScalar()) StateReader::damaged();
            columns.push_back(asColumn(k, 1));
        }
        // Each replayed key must create exactly the next group; a duplicate key, or a `KeyGroups`
        // that was not empty, fails this check.
        if (assign(columns, 1, groups) != static_cast<int>(g + 1)) StateReader::damaged();
    }
}

// ---- expressions ----

ExpressionRunner::ExpressionRunner() : session_(new Session()) { session_->setUser(std::string()); }

// Later definitions and calls run in the session of this user.
void ExpressionRunner::runAs(const std::string& user) { session_->setUser(user); }

ExpressionRunner::~ExpressionRunner() = default;

// Defines a function in the runner's session and returns its name. For example, params {price,
// qty} and "price*qty" give "def __engineExpr0(mutable price, mutable qty) { return price*qty }".
std::string ExpressionRunner::define(const std::vector<std::string>& params, const std::string& expression) {
    std::string name = "__engineExpr" + std::to_string(next_++);
    std::string script = "def " + name + "(";
    // Mutable: an in-place call in a metric changes the metric's own share of its input (a call by
    // value shares what the engine holds), never the engine's rows, state or another metric's input.
    for (size_t i = 0; i < params.size(); ++i) script += (i ? ", mutable " : "mutable ") + params[i];
    script += ") { return " + expression + " }";
    session_->getInterpreter()->run(script);
    return name;
}

// The engine's code is its creator's: it runs with the creator's rights whoever's code feeds the
// engine (a handler of another login that appends to it).
ConstantSP ExpressionRunner::call(const std::string& function, std::vector<ConstantSP>& args) {
    // `ActingAs` is scoped to the call, so the creator's heap applies only while the function
    // runs.
    ActingAs creator(heap());
    return session_->getInterpreter()->callFunction(function, args);
}

ConstantSP ExpressionRunner::evaluate(const std::string& expression) {
    ActingAs creator(heap());
    return session_->getInterpreter()->run(expression);
}

// The heap of the runner's own session, which `ActingAs` and function handlers use.
Heap* ExpressionRunner::heap() const { return session_->getHeap().get(); }

// ---- aggregate metrics ----

namespace {

// Collects the indices of the columns an expression names, each once, in first-seen order; for
// example "sum(qty*price)/qty" over [sym, price, qty] gives [2, 1]. Node kinds not listed add
// nothing.
void collectColumns(const script::Node* n, const std::vector<std::string>& names, std::vector<int>& used) {
    using script::NodeKind;
    if (!n) return;
    auto visit = [&](const script::Node* c) { collectColumns(c, names, used); };
    switch (n->kind) {
        case NodeKind::Var: {
            const std::string& name = n->as<script::VarExpr>()->name;
            for (size_t i = 0; i < names.size(); ++i)
                if (names[i] == name && std::find(used.begin(), used.end(), static_cast<int>(i)) == used.end())
                    used.push_back(static_cast<int>(i));
            return;
        }
        case NodeKind::Unary: return visit(n->as<script::UnaryExpr>()->operand);
        case NodeKind::Binary:
            visit(n->as<script::BinaryExpr>()->left);
            return visit(n->as<script::BinaryExpr>()->right);
        case NodeKind::Pair:
            visit(n->as<script::PairExpr>()->first);
            return visit(n->as<script::PairExpr>()->second);
        case NodeKind::Call:
            for (const script::Node* a : n->as<script::CallExpr>()->args) visit(a);
            return;
        case NodeKind::Partial:
            for (const script::Node* a : n->as<script::PartialExpr>()->args) visit(a);
            return;
        case NodeKind::Vector:
            for (const script::Node* a : n->as<script::VectorExpr>()->items) visit(a);
            return;
        case NodeKind::Tuple:
            for (const script::Node* a : n->as<script::TupleExpr>()->items) visit(a);
            return;
        case NodeKind::Index:
            visit(n->as<script::IndexExpr>()->object);
            return visit(n->as<script::IndexExpr>()->index);
        case NodeKind::Member: return visit(n->as<script::MemberExpr>()->object);
        default: return;
    }
}

}  // namespace

// Each metric is parsed only to find the columns it uses, then defined with just those as
// parameters, so `evaluate` hands each metric only its own columns.
AggregateMetrics::AggregateMetrics(ExpressionRunner* runner, const std::vector<std::string>& columnNames,
                                   const std::vector<std::string>& texts, const char* fn)
    : runner_(runner), texts_(texts) {
    for (const std::string& text : texts) {
        script::ScriptAst ast;
        try {
            ast = script::parseExpression(text);
        } catch (const std::exception& e) {
            throw IllegalArgumentException(fn, "Invalid metric " + text + ": " + errorText(e));
        }
        std::vector<int> used;
        collectColumns(ast.root->stmts[0]->as<script::ExprStmt>()->expr, columnNames, used);
        std::vector<std::string> params;
        for (int c : used) params.push_back(columnNames[c]);
        functions_.push_back(runner_->define(params, text));
        inputs_.push_back(used);
    }
}

// Returns one scalar per metric, in metric order; a one-element vector is unwrapped, so [5] gives
// 5, and any longer result is refused.
std::vector<ConstantSP> AggregateMetrics::evaluate(const std::vector<ConstantSP>& columns) {
    std::vector<ConstantSP> out;
    for (size_t m = 0; m < functions_.size(); ++m) {
        std::vector<ConstantSP> args;
        for (int c : inputs_[m]) args.push_back(handedValue(columns[c]));
        ConstantSP v = runner_->call(functions_[m], args);
        if (v.isNull()) throw RuntimeException("The metric " + texts_[m] + " gave no value.");
        if (!v->isScalar()) {
            if (v->isVector() && v->size() == 1) v = v->get(0);
            else throw RuntimeException("The metric " + texts_[m] + " must give one value for a set of rows.");
        }
        out.push_back(v);
    }
    return out;
}

// Comma-joined metric texts, as shown in the statistics.
std::string AggregateMetrics::text() const {
    std::string all;
    for (size_t i = 0; i < texts_.size(); ++i) all += (i ? "," : "") + texts_[i];
    return all;
}

// Vectors are handed over as a shared prefix of their full length and scalars as a copy of their
// value; anything else is returned unchanged.
ConstantSP handedValue(const ConstantSP& value) {
    if (value.isNull()) return value;
    if (value->isVector()) return containers::sharePrefix(value, value->size());
    if (value->isScalar()) return value->getValue();
    return value;
}

// Every column is treated as a `Vector`, and the same row indices, in the same order, are taken
// from each.
std::vector<ConstantSP> gatherRows(const std::vector<ConstantSP>& columns, const std::vector<INDEX>& rows) {
    std::vector<ConstantSP> out;
    for (const ConstantSP& c : columns)
        out.push_back(static_cast<Vector*>(c.get())->gather(rows.data(), static_cast<int>(rows.size())));
    return out;
}

// A column's type comes from its first non-void value, and other values are cast to it; a column
// of all void values becomes DOUBLE. For example [void, 1 as INT, 2.5 as DOUBLE] makes an INT
// column and 2.5 is cast to INT.
std::vector<ConstantSP> columnsOfRows(const std::vector<std::vector<ConstantSP>>& rows, size_t columnCount) {
    std::vector<ConstantSP> cols;
    for (size_t c = 0; c < columnCount; ++c) {
        DATA_TYPE type = DT_VOID;
        int extra = 0;
        for (const auto& r : rows)
            if (r[c]->getType() != DT_VOID) {
                type = r[c]->getType();
                extra = r[c]->getExtraParam();
                break;
            }
        if (type == DT_VOID) type = DT_DOUBLE;
        VectorSP v = Util::createVector(type, 0, static_cast<INDEX>(rows.size()), true, extra);
        if (v.isNull()) throw MemoryException();
        for (const auto& r : rows) {
            ConstantSP x = r[c];
            if (x->getType() != type) x = OperatorImp::cast(x, new Int(type));
            if (!v->append(x)) throw RuntimeException("A result can't be gathered into a column.");
        }
        cols.push_back(v);
    }
    return cols;
}

// ---- arguments ----

std::string codeTextOf(const ConstantSP& code, const char* fn) {
    // Accepts meta-code, returning its text, or a string scalar, returned as is.
    if (code.isNull()) throw IllegalArgumentException(fn, "A metric must be meta-code.");
    if (code->getType() == DT_CODE || dynamic_cast<const MetaCode*>(code.get()) != nullptr) {
        std::string text = sql::codeText(code);
        if (text.empty()) throw IllegalArgumentException(fn, "A metric must not be empty.");
        // A column alias ("expr as name") names an output column the output table already names.
        static const regex::Pattern alias(R"(^([\s\S]*\S)\s+as\s+[A-Za-z_][A-Za-z0-9_]*\s*$)");
        regex::Match match;
        if (alias.fullMatch(text, match, fn)) {
            try {
                script::parseExpression(text);
            } catch (const std::exception&) {
                return match.group(text, 1);
            }
        }
        return text;
    }
    if (code->isScalar() && code->getType() == DT_STRING) return code->getString();
    throw IllegalArgumentException(fn, "A metric must be meta-code.");
}

// A scalar gives one metric and a vector gives one per element; an empty vector is refused.
std::vector<std::string> metricTexts(const ConstantSP& metrics, const char* fn) {
    std::vector<std::string> texts;
    if (metrics.isNull() || metrics->getType() == DT_VOID)
        throw IllegalArgumentException(fn, "The metrics must be meta-code or a tuple of meta-code.");
    if (metrics->isScalar()) {
        texts.push_back(codeTextOf(metrics, fn));
    } else if (metrics->isVector()) {
        for (INDEX i = 0; i < metrics->size(); ++i) texts.push_back(codeTextOf(metrics->get(i), fn));
    } else {
        throw IllegalArgumentException(fn, "The metrics must be meta-code or a tuple of meta-code.");
    }
    if (texts.empty()) throw IllegalArgumentException(fn, "At least one metric is required.");
    return texts;
}

// A scalar becomes `rows` copies (7 with rows 3 gives [7, 7, 7]; rows 0 gives an empty column); a
// non-scalar is returned unchanged.
ConstantSP asColumn(const ConstantSP& value, INDEX rows) {
    if (!value->isScalar()) return value;
    VectorSP v = Util::createVector(value->getType(), 0, rows, true, value->getExtraParam());
    if (v.isNull()) throw RuntimeException("A value of type " + Util::getDataTypeString(value->getType()) +
                                           " can't be a column.");
    for (INDEX i = 0; i < rows; ++i) v->append(value);
    return v;
}

// Turns `values`, either one table or a list of columns, into columns of the dummy's types with
// one common row count written to `rows`.
std::vector<ConstantSP> batchColumns(const TableSP& dummy, std::vector<ConstantSP>& values, INDEX& rows,
                                     const std::vector<bool>* read) {
    std::vector<ConstantSP> cols;
    // A column left out: not read, and of the input's type already (nothing to refuse).
    std::vector<bool> left;
    if (values.size() == 1 && !values[0].isNull() && values[0]->isTable()) {
        const auto& t = static_cast<const Table&>(*values[0]);
        const int count = t.columns();
        // Skipping is possible only when the table has exactly the dummy's column count, so
        // positions line up.
        if (read != nullptr && count == dummy->columns()) left.assign(count, false);
        for (int i = 0; i < count; ++i) {
            // A column is left out only if it is not read and already exactly of the input's type;
            // its slot stays a null placeholder.
            if (!left.empty() && (i >= static_cast<int>(read->size()) || !(*read)[i]) &&
                t.getColumnType(i) == dummy->getColumnType(i) &&
                t.getColumnExtraParam(i) == dummy->getColumnExtraParam(i)) {
                left[i] = true;
                cols.emplace_back();
                continue;
            }
            cols.push_back(t.getColumn(i));
        }
    } else {
        cols = values;
    }
    const int n = dummy->columns();
    if (static_cast<int>(cols.size()) != n)
        throw RuntimeException("The number of columns to append (" + std::to_string(cols.size()) +
                               ") doesn't match the " + std::to_string(n) + " columns of the engine's input.");
    // -1 means no column has been counted yet.
    rows = -1;
    for (int i = 0; i < n; ++i) {
        if (!left.empty() && left[i]) continue;
        if (cols[i].isNull()) throw RuntimeException("The value of column " + dummy->getColumnName(i) + " is empty.");
        // A scalar counts as one row, so a scalar beside a 4-row vector is refused as a length
        // mismatch; all-scalar input gives one row.
        INDEX r = cols[i]->isScalar() ? 1 : cols[i]->size();
        if (rows >= 0 && r != rows)
            throw RuntimeException("The columns to append have different lengths: column " + dummy->getColumnName(i) +
                                   " has " + std::to_string(r) + ", the first column " + std::to_string(rows) + ".");
        rows = r;
    }
    // If every column was left out, `rows` becomes zero.
    if (rows < 0) rows = 0;
    for (int i = 0; i < n; ++i) {
        if (!left.empty() && left[i]) continue;
        DATA_TYPE type = dummy->getColumnType(i);
        int extra = dummy->getColumnExtraParam(i);
        ConstantSP v = asColumn(cols[i], rows);
        if (v->getType() != type || (v->getCategory() == DENARY && v->getExtraParam() != extra)) {
            int code = Util::getCategory(type) == DENARY ? Util::packDecimalType(type, extra) : static_cast<int>(type);
            try {
                v = OperatorImp::cast(v, new Int(code));
            } catch (const std::bad_alloc&) {
                throw;  // a refused allocation is no type mismatch
            } catch (const MemoryException&) {
                throw;
            } catch (const std::exception&) {
                throw RuntimeException("Can't append a value of type " + Util::getDataTypeString(v->getType()) +
                                       " to column " + dummy->getColumnName(i) + " of type " +
                                       Util::getDataTypeString(type) + ".");
            }
        }
        cols[i] = v;
    }
    return cols;
}

// A key given as a scalar names one column, a vector names one per element; every name must be a
// column of the dummy.
std::vector<std::string> keyColumnNames(const ConstantSP& key, const TableSP& dummy, const char* fn) {
    std::vector<std::string> names;
    if (key.isNull() || (key->getType() != DT_STRING && key->getType() != DT_SYMBOL))
        throw IllegalArgumentException(fn, "keyColumn must be a STRING scalar or vector.");
    for (INDEX i = 0; i < key->size(); ++i) {
        std::string name = key->isScalar() ? key->getString() : key->getString(i);
        if (dummy->getColumnIndex(name) < 0)
            throw IllegalArgumentException(fn, "The key column " + name + " is not a column of the dummy table.");
        names.push_back(name);
    }
    if (names.empty()) throw IllegalArgumentException(fn, "keyColumn must name at least one column.");
    return names;
}

// The statistics row is built before registration, so the first snapshot already has one. The
// manager is given a callback that drops the engine; a duplicate name throws.
void registerEngine(const ObjectPtr<StreamEngineBase>& engine) {
    engine->refreshStat();
    StreamEngineBase* raw = engine.get();
    if (!StreamEngineManager::instance()->insert(engine, [raw] { raw->drop(); }))
        throw RuntimeException("An engine named '" + engine->getEngineName() + "' already exists.");
}

// An integer is returned unchanged. A duration's length in nanoseconds is divided by the
// nanoseconds per unit of `timeType`, with 1,000,000 used when `timeType` is void. For example, a
// total of 3,000,000,000 with a per of 1,000,000 gives 3000, while 1,500 is refused as not a whole
// number of units.
long long lengthInUnits(const ConstantSP& value, DATA_TYPE timeType, const char* fn, const char* what) {
    if (value.isNull() || !value->isScalar() || value->isNull())
        throw IllegalArgumentException(fn, std::string(what) + " must be an integer or a duration.");
    if (value->getCategory() == INTEGRAL) return value->getLong();
    auto* d = dynamic_cast<const Duration*>(value.get());
    if (d == nullptr) throw IllegalArgumentException(fn, std::string(what) + " must be an integer or a duration.");
    static const long long nanos[] = {1LL, 1000LL, 1000000LL, 1000000000LL, 60000000000LL, 3600000000000LL,
                                      86400000000000LL, 604800000000000LL};
    const int unit = d->getUnit();
    if (unit < DU_NS || unit > DU_WEEK)
        throw IllegalArgumentException(fn, std::string(what) + " must be a duration of a fixed length.");
    const long long per = timeType == DT_VOID ? 1000000LL : builtin::nanosPerUnit(timeType);
    if (per <= 0) throw IllegalArgumentException(fn, std::string(what) + " as a duration needs a temporal time column.");
    const long long total = nanos[unit] * d->getLength();
    if (total % per != 0)
        throw IllegalArgumentException(fn, std::string(what) + " must be a whole number of the time column's units.");
    return total / per;
}

// An index past the end, a null argument or a VOID argument all count as not given.
bool isVoidArg(const std::vector<ConstantSP>& args, size_t i) {
    return i >= args.size() || args[i].isNull() || args[i]->getType() == DT_VOID;
}

}  // namespace qrn::stream

namespace qrn {

// Waits up to the timeout for the running set to empty. Threads that ended are taken and joined
// even after a timeout, and the result says whether every thread had ended.
bool waitForStreamEngineThreads(int timeoutMilliseconds) {
    stream::EngineThreads& r = stream::engineThreads();
    std::vector<std::thread> ended;
    bool all;
    {
        std::unique_lock<std::mutex> lock(r.mutex);
        all = r.done.wait_for(lock, std::chrono::milliseconds(timeoutMilliseconds), [&] { return r.running.empty(); });
        ended.swap(r.ended);
    }
    stream::joinEnded(ended);
    return all;
}

// Only engines built on `StreamEngineBase` are removed from the manager; the call then waits for
// their threads within the timeout.
bool stopStreamEngines(int timeoutMilliseconds) {
    StreamEngineManager* manager = StreamEngineManager::instance();
    for (const std::string& name : manager->getEngineNames()) {
        ObjectPtr<AbstractStreamEngine> engine = manager->find(name);
        if (!engine.isNull() && dynamic_cast<stream::StreamEngineBase*>(engine.get()) != nullptr) manager->remove(name);
    }
    return waitForStreamEngineThreads(timeoutMilliseconds);
}

}  // namespace qrn
