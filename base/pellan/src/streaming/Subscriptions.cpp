#include "WorkerPool.h"
#include "Subscriptions.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <new>
#include <pthread.h>
#include <thread>
#include <unordered_set>
#include <vector>

#include "Concurrent.h"
#include "AnyVector.h"
#include "Expression.h"
#include "BasicTable.h"
#include "Vector.h"
#include "DerevoDOLib.h"
#include "Exceptions.h"
#include "FunctionDef.h"
#include "Heap.h"
#include "Logger.h"
#include "SystemFunction.h"
#include "../runtime/RemoteNode.h"
#include "Persistence.h"
#include "Scalar.h"
#include "ScriptInterpreter.h"
#include "Session.h"
#include "SystemUtil.h"
#include "Util.h"
#include "VectorUtil.h"
#include "../util/WholeFiles.h"

namespace qrn::streaming {

long long steadyMillis() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Offsets kept for subscriptions with persistOffset: in memory, and in a
// file under the persistence directory when one is set.
long long loadOffset(const std::string& table, const std::string& action);
void saveOffset(const std::string& table, const std::string& action, long long offset);
void forgetOffset(const std::string& table, const std::string& action);

namespace {

thread_local const std::atomic<bool>* currentCancel = nullptr;

HandlerScope& handlerScope() {
    static HandlerScope scope;
    return scope;
}

bool isEmbeddedFunction(const ConstantSP& handler) {
    return handler->getType() == DT_FUNCTIONDEF &&
           static_cast<FunctionDef*>(handler.get())->getDefType() == PYTHONFUNC;
}

// One message: rows [first, first + rows) of the table, already filtered.
ObjectPtr<Table> tableOf(const ConstantSP& value) { return ObjectPtr<Table>(static_cast<Table*>(value.get())); }

ConstantSP tupleOf(const ObjectPtr<Table>& table) {
    std::vector<ConstantSP> cols;
    cols.reserve(table->columns());
    for (INDEX i = 0; i < table->columns(); ++i) cols.push_back(table->getColumn(i));
    return new AnyVector(std::move(cols), true);
}

ObjectPtr<Table> pickRows(const ObjectPtr<Table>& rows, const std::vector<int>& keep) {
    if (static_cast<INDEX>(keep.size()) == rows->size()) return rows;
    return static_cast<AbstractTable*>(rows.get())->getSubTable(keep);
}

// The rows whose filter-column value is one of values.
ObjectPtr<Table> filterByValues(const ObjectPtr<Table>& rows, int column, const ConstantSP& values) {
    if (column < 0) throw RuntimeException("The filter column of the subscribed table is not set.");
    ConstantSP col = rows->getColumn(column);
    std::vector<int> keep;
    INDEX n = col->size(), m = values->isScalar() ? 1 : values->size();
    auto valueAt = [&](INDEX i) { return values->isScalar() ? values : values->get(i); };
    if (col->getCategory() == LITERAL) {
        std::unordered_set<std::string> wanted;
        for (INDEX i = 0; i < m; ++i) wanted.insert(valueAt(i)->getString());
        for (INDEX i = 0; i < n; ++i)
            if (wanted.count(col->getString(i))) keep.push_back(static_cast<int>(i));
    } else if (col->getCategory() == FLOATING) {
        std::unordered_set<double> wanted;
        for (INDEX i = 0; i < m; ++i) wanted.insert(valueAt(i)->getDouble());
        for (INDEX i = 0; i < n; ++i)
            if (wanted.count(col->getDouble(i))) keep.push_back(static_cast<int>(i));
    } else {
        std::unordered_set<long long> wanted;
        for (INDEX i = 0; i < m; ++i) wanted.insert(valueAt(i)->getLong());
        for (INDEX i = 0; i < n; ++i)
            if (wanted.count(col->getLong(i))) keep.push_back(static_cast<int>(i));
    }
    return pickRows(rows, keep);
}

// What a filter function answered: the rows kept as a table, a BOOL mask or row indices.
ObjectPtr<Table> filterResult(const ObjectPtr<Table>& rows, const ConstantSP& result) {
    if (result.isNull() || result->isNothing()) return ObjectPtr<Table>();
    if (result->isTable()) return tableOf(result);
    if (result->isVector() && result->getType() == DT_BOOL && result->size() == rows->size()) {
        std::vector<int> keep;
        for (INDEX i = 0; i < result->size(); ++i)
            if (result->getBool(i) == 1) keep.push_back(static_cast<int>(i));
        return pickRows(rows, keep);
    }
    if ((result->isVector() || result->isScalar()) && result->getCategory() == INTEGRAL) {
        std::vector<int> keep;
        INDEX n = result->isScalar() ? 1 : result->size();
        for (INDEX i = 0; i < n; ++i) {
            long long k = result->isScalar() ? result->getLong() : result->getLong(i);
            if (k >= 0 && k < rows->size()) keep.push_back(static_cast<int>(k));
        }
        return pickRows(rows, keep);
    }
    throw RuntimeException("A subscription filter function must return a table, a BOOL vector or row indices.");
}

struct Message {
    long long first = 0;
    long long rows = 0;
    ConstantSP value;  // a table or a tuple of columns; empty when the filter kept nothing
    bool lost = false;  // the rows were gone from the table before they were read
};

}  // namespace

class Worker {
public:
    explicit Worker(int id) : id_(id), session_(DerevoDOLib::createSession(std::string())) {
        thread_ = parallel::startThread([this] {
            setUp();
            keepRunning([this] { run(); });
            ended_.store(true);
        });
        waitForSetUp();
    }
    // A worker of one subscription over a connection.
    Worker(int id, const SubscriptionSP& sub) : id_(id), session_(DerevoDOLib::createSession(sub->options.user)) {
        thread_ = parallel::startThread([this, sub] {
            setUp();
            keepRunning([this, &sub] { runRemote(sub); });
            ended_.store(true);
        });
        waitForSetUp();
    }
    ~Worker() {
        if (thread_.joinable()) stop();
    }

    void add(const SubscriptionSP& sub) {
        std::lock_guard<std::mutex> guard(mutex_);
        subs_.push_back(sub);
        signalled_.store(true);
        cv_.notify_one();
    }
    void remove(const Subscription* sub) {
        std::lock_guard<std::mutex> guard(mutex_);
        subs_.erase(std::remove_if(subs_.begin(), subs_.end(), [&](const auto& s) { return s.get() == sub; }),
                    subs_.end());
    }
    // Called on every append: a worker already woken is not woken again.
    void wake() {
        if (signalled_.exchange(true)) return;
        std::lock_guard<std::mutex> guard(mutex_);
        cv_.notify_one();
    }
    size_t load() {
        std::lock_guard<std::mutex> guard(mutex_);
        return subs_.size();
    }
    // Tells the thread to stop without waiting for it.
    void requestStop() {
        std::lock_guard<std::mutex> guard(mutex_);
        stop_ = true;
        cv_.notify_one();
    }
    // False when called from the worker's own thread (a handler): the
    // thread then ends by itself and the worker must outlive it.
    bool stop() {
        requestStop();
        if (!thread_.joinable()) return true;
        if (thread_.get_id() == std::this_thread::get_id()) return false;
        thread_.join();
        return true;
    }
    // True once the thread has nothing left to run but its return.
    bool ended() const { return ended_.load(); }
    // Lets the thread go on by itself; the worker is then never freed.
    void abandon() {
        if (thread_.joinable()) thread_.detach();
    }
    int id() const { return id_; }

private:
    // The thread's own storage is made (by its start) before the worker is handed out, so that
    // none is made inside a delivery, where memory may be refused (which would end the process).
    void setUp() {
        std::lock_guard<std::mutex> guard(mutex_);
        setUp_ = true;
        cv_.notify_all();
    }
    void waitForSetUp() {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [this] { return setUp_; });
    }
    // Runs a worker's loop to its end: a failure that escapes it (memory refused while a failure
    // is being noted) is logged and the loop starts again, as an exception leaving the thread
    // would end the process.
    template <class Loop>
    void keepRunning(const Loop& loop) noexcept {
        while (true) {
            try {
                loop();
                return;
            } catch (...) {
            }
            try {
                LOG_ERR("Subscription worker ", id_, ": a failure left its loop; it goes on.");
            } catch (...) {
            }
            std::unique_lock<std::mutex> lock(mutex_);
            if (stop_) return;
            cv_.wait_for(lock, std::chrono::milliseconds(10));
            if (stop_) return;
        }
    }
    void run();
    void runRemote(const SubscriptionSP& sub);
    // Hands out what is due for one subscription; lowers wait to the time
    // until its next deadline.
    void serve(const SubscriptionSP& sub, long long now, long long& wait);
    std::vector<Message> takeMessages(Subscription& sub, long long now, long long& wait, bool& timerCall);
    ConstantSP buildMessage(Subscription& sub, const ObjectPtr<Table>& rows);
    void deliver(Subscription& sub, std::vector<Message>& messages, bool timerCall);
    void callHandler(Subscription& sub, Message& msg);
    void noteUndelivered(Subscription& sub, const std::vector<Message>& messages, const std::exception& e) noexcept;

    const int id_;
    SessionSP session_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::atomic<bool> signalled_{false};
    std::atomic<bool> ended_{false};
    bool stop_ = false;
    bool setUp_ = false;
    long long waitMs_ = 100;
    std::vector<SubscriptionSP> subs_;
};

namespace {

// How long a node holds a subscriber's request for rows that have not come yet.
constexpr int REMOTE_WAIT_MS = 1000;

// The words of a failure; when memory for them is refused too, the words of that (short enough
// to need none).
std::string failureWords(const std::exception& e) noexcept {
    try {
        std::string text = errorText(e);
        return text.empty() ? std::string("The handler failed.") : text;
    } catch (...) {
        return std::string("Out of memory");
    }
}

std::string lostRowsText(long long first, long long last) {
    return "Rows " + std::to_string(first) + " to " + std::to_string(last) +
           " were purged from the table before they were delivered.";
}

// Rows [from, to) of a table over a connection were gone before the node was
// asked for them: counted as failed and handled, never skipped in silence.
void noteRowsLost(Subscription& sub, const std::string& table, long long from, long long to) {
    std::string error = lostRowsText(from, to - 1);
    LOG_WARN("Subscription ", sub.topic, " to table '", table, "': ", error);
    std::lock_guard<Mutex> guard(sub.mutex);
    sub.processedCount += to - from;
    sub.lastMsgId = to - 1;
    sub.failedCount += to - from;
    sub.lastFailedMsgId = to - 1;
    sub.lastErrMsg = std::move(error);
    sub.lastFailedTimestamp = Util::toLocalTimestamp(Util::getEpochTime());
    sub.processedOffset.store(to - 1);
}

}  // namespace

void Worker::runRemote(const SubscriptionSP& sub) {
    const RemoteSource& source = sub->remote;
    std::shared_ptr<remote::NodeClient> client;
    {
        std::lock_guard<Mutex> guard(sub->mutex);
        client = sub->remoteClient;
    }
    long long next = sub->options.offset;
    long long maxRows = sub->options.batchSize > 0 ? sub->options.batchSize : 65536;
    // Without a batch size every append is a message of its own, as for a local table.
    bool oneAppend = sub->options.batchSize <= 0;
    // A function filter runs here, in the subscriber's session; the node only knows value filters.
    const ConstantSP& filter = sub->options.filter;
    bool functionFilter = !filter.isNull() && filter->getType() == DT_FUNCTIONDEF;
    auto stopped = [&] {
        std::lock_guard<std::mutex> guard(mutex_);
        return stop_ || sub->cancelled.load();
    };
    while (!stopped()) {
        try {
            if (!client) {
                auto fresh = std::make_shared<remote::NodeClient>(source.host, source.port, source.user, source.password);
                std::lock_guard<Mutex> guard(sub->mutex);
                // An unsubscribe shuts the connection it finds here; one that came first ends the loop.
                if (sub->cancelled.load()) break;
                client = sub->remoteClient = std::move(fresh);
            }
            // The node answers as soon as rows come, else after the wait: an idle subscription asks once a second.
            std::vector<ConstantSP> args{new String(source.tableName), new Long(next), new Long(maxRows),
                                         new Int(REMOTE_WAIT_MS),
                                         filter.isNull() || functionFilter ? Expression::void_ : filter,
                                         new Bool(oneAppend)};
            ConstantSP reply = client->callFunction("publishTableRows", args);
            long long first = reply->get(0)->getLong();
            ConstantSP rows = reply->get(1);
            // The offset after the rows read; the filter may have kept fewer.
            long long end = reply->size() > 2 ? reply->get(2)->getLong() : first;
            if (first > next) noteRowsLost(*sub, source.tableName, next, first);
            if (functionFilter && !rows.isNull() && rows->isTable() && rows->size() > 0) {
                try {
                    std::vector<ConstantSP> fargs{rows};
                    ConstantSP kept = static_cast<FunctionDef*>(filter.get())->call(session_->getHeap().get(), fargs);
                    ObjectPtr<Table> table = filterResult(tableOf(rows), kept);
                    rows = table.isNull() ? ConstantSP() : ConstantSP(table);
                } catch (const std::exception& e) {
                    // The rows are skipped and counted as failed; the connection stays.
                    std::string words = failureWords(e);
                    std::lock_guard<Mutex> guard(sub->mutex);
                    ++sub->failedCount;
                    sub->lastFailedMsgId = end - 1;
                    sub->lastErrMsg = std::move(words);
                    sub->lastFailedTimestamp = Util::toLocalTimestamp(Util::getEpochTime());
                    rows = ConstantSP();
                }
            }
            if (rows.isNull() || !rows->isTable() || rows->size() == 0) {
                next = std::max(next, end);
                continue;
            }
            Message msg;
            msg.first = first;
            msg.rows = end - first;
            msg.value = sub->options.msgAsTable ? rows : tupleOf(tableOf(rows));
            {
                std::lock_guard<Mutex> guard(sub->mutex);
                sub->endOffset = end;
            }
            sub->nextOffset.store(end);
            std::vector<Message> messages;
            messages.push_back(std::move(msg));
            deliver(*sub, messages, false);
            next = end;
        } catch (const std::exception& e) {
            client.reset();
            {
                std::lock_guard<Mutex> guard(sub->mutex);
                sub->remoteClient.reset();
                if (!sub->cancelled.load()) {
                    sub->lastErrMsg = failureWords(e);
                    sub->lastFailedTimestamp = Util::toLocalTimestamp(Util::getEpochTime());
                }
            }
            if (!sub->options.reconnect) break;
            // A broken connection is tried again every second, from the row after the last one handled.
            {
                std::unique_lock<std::mutex> lock(mutex_);
                cv_.wait_for(lock, std::chrono::seconds(1), [&] { return stop_ || sub->cancelled.load(); });
            }
            next = std::max(sub->processedOffset.load() + 1, sub->options.offset);
        }
    }
    // The connection, and with it the session on the node, goes with the worker's loop.
    client.reset();
    std::lock_guard<Mutex> guard(sub->mutex);
    sub->remoteClient.reset();
}

void Subscription::onAppend(const StreamTable&, long long first, int count) {
    if (cancelled.load()) return;
    {
        std::lock_guard<Mutex> guard(mutex);
        endOffset = first + count;
        // The rows are in the table already: a boundary that finds no memory is lost, and the
        // rows go out with the next append's.
        try {
            appendEnds.push_back(endOffset);
        } catch (const std::bad_alloc&) {
        }
        if (oldestPendingMs < 0) oldestPendingMs = steadyMillis();
    }
    if (worker) worker->wake();
}

void Worker::run() {
    while (true) {
        std::vector<SubscriptionSP> subs;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (!signalled_.load() && !stop_) cv_.wait_for(lock, std::chrono::milliseconds(waitMs_));
            if (stop_) break;
            signalled_.store(false);
            subs = subs_;
        }
        long long wait = 100;
        long long now = steadyMillis();
        for (const SubscriptionSP& sub : subs) {
            if (sub->cancelled.load()) continue;
            serve(sub, now, wait);
        }
        waitMs_ = std::max<long long>(1, wait);
    }
}

std::vector<Message> Worker::takeMessages(Subscription& sub, long long now, long long& wait, bool& timerCall) {
    std::vector<std::pair<long long, long long>> ranges;
    const SubscriptionOptions& o = sub.options;
    long long throttleMs = static_cast<long long>(std::llround(o.throttle * 1000));
    timerCall = false;
    {
        std::lock_guard<Mutex> guard(sub.mutex);
        long long next = sub.nextOffset.load();
        long long pending = sub.endOffset - next;
        if (o.batchSize <= 0) {
            while (!sub.appendEnds.empty()) {
                long long end = sub.appendEnds.front();
                sub.appendEnds.pop_front();
                if (end > next) {
                    ranges.emplace_back(next, end);
                    next = end;
                }
            }
            // Rows whose boundary was lost (no memory to note it, or a take that failed after it
            // read the boundaries) go out as one message.
            if (sub.endOffset > next) {
                ranges.emplace_back(next, sub.endOffset);
                next = sub.endOffset;
            }
        } else if (pending > 0) {
            bool due = pending >= o.batchSize || now - sub.oldestPendingMs >= throttleMs;
            if (due) {
                ranges.emplace_back(next, sub.endOffset);
                next = sub.endOffset;
                sub.appendEnds.clear();
            } else {
                wait = std::min(wait, sub.oldestPendingMs + throttleMs - now);
            }
        }
        if (ranges.empty() && o.timeTrigger) {
            if (now - sub.lastCallMs >= throttleMs)
                timerCall = true;
            else
                wait = std::min(wait, sub.lastCallMs + throttleMs - now);
        }
        if (o.timeTrigger) wait = std::min(wait, std::max<long long>(1, throttleMs));
        if (!ranges.empty() || timerCall) sub.lastCallMs = now;
        if (!ranges.empty()) sub.oldestPendingMs = -1;
        sub.nextOffset.store(next);
    }
    // Only once the rows are copied may a purge drop them, also when a filter throws.
    struct MarkCopied {
        Subscription& sub;
        long long upTo;
        ~MarkCopied() { sub.copiedOffset.store(upTo); }
    } markCopied{sub, ranges.empty() ? sub.copiedOffset.load() : ranges.back().second};
    std::vector<Message> messages;
    bool plainTuples = !o.msgAsTable && (o.filter.isNull() || o.filter->isNothing());
    if (plainTuples && ranges.size() > 1) {
        // Many appends at once: one read under the table's lock, then a slice per append.
        long long first = ranges.front().first;
        std::vector<ConstantSP> all = sub.table->readColumns(first, ranges.back().second - first, first);
        if (!all.empty() && first == ranges.front().first && all[0]->size() == ranges.back().second - first) {
            for (auto [from, to] : ranges) {
                std::vector<ConstantSP> cols;
                cols.reserve(all.size());
                for (const ConstantSP& c : all)
                    cols.push_back(static_cast<const Vector*>(c.get())->getSubVector(
                        static_cast<INDEX>(from - first), static_cast<int>(to - from)));
                Message msg;
                msg.first = from;
                msg.rows = to - from;
                msg.value = new AnyVector(std::move(cols), true);
                messages.push_back(std::move(msg));
            }
            return messages;
        }
    }
    for (auto [from, to] : ranges) {
        // Rows read back from storage and rows in memory come in separate reads.
        while (from < to) {
            long long first = from;
            if (!o.msgAsTable && (o.filter.isNull() || o.filter->isNothing())) {
                // A tuple of columns needs no table around them.
                std::vector<ConstantSP> cols = sub.table->readColumns(from, to - from, first);
                if (!cols.empty() && cols[0]->size() > 0) {
                    Message msg;
                    msg.first = from;
                    msg.rows = cols[0]->size();
                    msg.value = new AnyVector(std::move(cols), true);
                    from += msg.rows;
                    messages.push_back(std::move(msg));
                    continue;
                }
            }
            ObjectPtr<Table> rows = sub.table->readRows(from, to - from, first);
            Message msg;
            msg.first = from;
            if (first > from || rows.isNull() || rows->size() == 0) {
                // Rows purged before this subscription came: reported as failed, never as other rows.
                long long lostEnd = rows.isNull() || rows->size() == 0 ? to : std::min(to, first);
                msg.rows = lostEnd - from;
                msg.lost = true;
                messages.push_back(std::move(msg));
                from = lostEnd;
                continue;
            }
            long long end = std::min(to, first + rows->size());
            msg.rows = end - from;
            msg.value = buildMessage(sub, rows);
            messages.push_back(std::move(msg));
            from = end;
        }
    }
    return messages;
}

ConstantSP Worker::buildMessage(Subscription& sub, const ObjectPtr<Table>& rows) {
    ObjectPtr<Table> kept = rows;
    const ConstantSP& filter = sub.options.filter;
    if (!filter.isNull() && !filter->isNothing()) {
        if (filter->getType() == DT_FUNCTIONDEF) {
            std::vector<ConstantSP> args{ConstantSP(rows)};
            ConstantSP result = static_cast<FunctionDef*>(filter.get())->call(session_->getHeap().get(), args);
            kept = filterResult(rows, result);
        } else {
            kept = filterByValues(rows, sub.table->getFilterColumnIndex(), filter);
        }
    }
    if (kept.isNull() || kept->size() == 0) return ConstantSP();
    if (sub.options.msgAsTable) return kept;
    return tupleOf(kept);
}

void Worker::serve(const SubscriptionSP& sub, long long now, long long& wait) {
    // The worker's session serves subscriptions of several users, one at a time.
    session_->setUser(sub->options.user);
    bool timerCall = false;
    std::vector<Message> messages;
    // Only this worker moves the offset: what a failed take moved it past was never handed over.
    const long long taken = sub->nextOffset.load();
    try {
        messages = takeMessages(*sub, now, wait, timerCall);
    } catch (const std::exception& e) {
        std::string words = failureWords(e);
        std::lock_guard<Mutex> guard(sub->mutex);
        const long long end = sub->nextOffset.load();
        if (end > taken) {
            // Counted as handled and failed, as rows a handler refused are.
            sub->processedCount += end - taken;
            sub->failedCount += end - taken;
            sub->lastMsgId = end - 1;
            sub->lastFailedMsgId = end - 1;
            sub->processedOffset.store(end - 1);
        }
        // Rows the take did not move past are taken again at the worker's next round.
        sub->lastErrMsg = std::move(words);
        sub->lastFailedTimestamp = Util::toLocalTimestamp(Util::getEpochTime());
        return;
    }
    if (messages.empty() && !timerCall) return;
    try {
        deliver(*sub, messages, timerCall);
    } catch (const std::exception& e) {
        // The handler's own failures are noted by callHandler; what is left here is memory refused
        // while noting one. The rows not yet handed over count as failed, never as skipped.
        noteUndelivered(*sub, messages, e);
    }
}

void Worker::deliver(Subscription& sub, std::vector<Message>& messages, bool timerCall) {
    auto round = [&] {
        currentCancel = &sub.cancelled;
        for (Message& msg : messages) {
            if (sub.cancelled.load()) break;
            callHandler(sub, msg);
        }
        if (timerCall && messages.empty() && !sub.cancelled.load()) {
            Message empty;
            empty.first = sub.nextOffset.load();
            callHandler(sub, empty);
        }
        currentCancel = nullptr;
    };
    const HandlerScope& scope = handlerScope();
    if (scope && isEmbeddedFunction(sub.options.handler))
        scope(round);
    else
        round();
    if (sub.options.persistOffset && !sub.cancelled.load() && sub.processedOffset.load() >= 0) {
        const std::string& table = sub.isRemote() ? sub.remote.tableName : sub.table->getName();
        saveOffset(table, sub.action, sub.processedOffset.load());
    }
}

void Worker::noteUndelivered(Subscription& sub, const std::vector<Message>& messages, const std::exception& e) noexcept {
    long long handled = sub.processedOffset.load();
    long long last = handled;
    long long rows = 0;
    for (const Message& msg : messages) {
        long long end = msg.first + msg.rows - 1;
        if (msg.rows <= 0 || end <= handled) continue;
        rows += end - std::max(handled, msg.first - 1);
        last = std::max(last, end);
    }
    std::string words = failureWords(e);
    std::lock_guard<Mutex> guard(sub.mutex);
    sub.lastErrMsg = std::move(words);
    if (rows == 0) return;
    sub.processedCount += rows;
    sub.failedCount += rows;
    sub.lastMsgId = last;
    sub.lastFailedMsgId = last;
    sub.lastFailedTimestamp = Util::toLocalTimestamp(Util::getEpochTime());
    sub.processedOffset.store(last);
}

void Worker::callHandler(Subscription& sub, Message& msg) {
    const ConstantSP& handler = sub.options.handler;
    long long last = msg.first + msg.rows - 1;
    std::string error;
    if (msg.lost) error = lostRowsText(msg.first, last);
    bool timerOnly = msg.rows == 0;
    if (!msg.value.isNull() || timerOnly) {
        try {
            ConstantSP value = msg.value;
            if (value.isNull()) {
                // A time trigger with no new rows hands over an empty message.
                ObjectPtr<Table> none = tableOf(sub.table->getInstance(0));
                value = sub.options.msgAsTable ? ConstantSP(none) : tupleOf(none);
            }
            if (handler->getType() == DT_FUNCTIONDEF) {
                std::vector<ConstantSP> args{value};
                if (sub.options.handlerNeedMsgId) args.push_back(new Long(last));
                static_cast<FunctionDef*>(handler.get())->call(session_->getHeap().get(), args);
            } else if (handler->isTable()) {
                ConstantSP rows = value->isTable() ? value : ConstantSP();
                std::vector<ConstantSP> args;
                if (rows.isNull()) {
                    for (INDEX i = 0; i < value->size(); ++i) args.push_back(value->get(i));
                } else {
                    args.push_back(rows);
                }
                int inserted = 0;
                std::string errMsg;
                if (!static_cast<Table*>(handler.get())->append(args, inserted, errMsg))
                    throw RuntimeException(errMsg);
            }
        } catch (const std::exception& e) {
            error = failureWords(e);
        }
    }
    if (timerOnly) return;
    std::lock_guard<Mutex> guard(sub.mutex);
    sub.processedCount += msg.rows;
    sub.lastMsgId = last;
    if (!error.empty()) {
        sub.failedCount += msg.rows;
        sub.lastFailedMsgId = last;
        sub.lastErrMsg = error;
        sub.lastFailedTimestamp = Util::toLocalTimestamp(Util::getEpochTime());
    }
    sub.processedOffset.store(last);
}

// ---------------------------------------------------------------- registry

namespace {

struct Registry {
    std::mutex mutex;
    std::map<std::string, SubscriptionSP> topics;  // keyed by "<table>/<action>"
    std::vector<std::unique_ptr<Worker>> workers;
    // One worker per subscription over a connection.
    std::vector<std::unique_ptr<Worker>> remoteWorkers;
    // Workers of subscriptions over a connection that were unsubscribed: each
    // is joined, and its session freed, by the first call that finds it ended.
    std::vector<std::unique_ptr<Worker>> retired;
    int nextRemoteId = 0;
};

// Moves the retired workers whose thread has ended to `ended`, for the
// caller to free (join) outside the registry lock; r.mutex held.
void takeEnded(Registry& r, std::vector<std::unique_ptr<Worker>>& ended) {
    for (auto it = r.retired.begin(); it != r.retired.end();) {
        if ((*it)->ended()) {
            ended.push_back(std::move(*it));
            it = r.retired.erase(it);
        } else {
            ++it;
        }
    }
}

// Shuts the connection of a subscription over one, so that a request
// waiting for rows ends now rather than at its timeout.
void interruptRemote(Subscription& sub) {
    std::lock_guard<Mutex> guard(sub.mutex);
    if (sub.remoteClient) sub.remoteClient->interrupt();
}

Registry*& registrySlot() {
    static Registry* r = new Registry();
    return r;
}

Registry& registry() { return *registrySlot(); }

int workerCount() {
    ConstantSP n = DerevoDOLib::getDynamicConfig("subExecutors");
    int count = 1;
    if (!n.isNull() && !n->isNothing()) {
        try {
            count = std::stoi(n->getString());
        } catch (...) {
            count = 1;
        }
    }
    return std::clamp(count, 1, 64);
}

std::string key(const std::string& table, const std::string& action) { return table + "/" + action; }

bool sameFilter(const ConstantSP& a, const ConstantSP& b) {
    bool aNone = a.isNull() || a->isNothing(), bNone = b.isNull() || b->isNothing();
    if (aNone || bNone) return aNone == bNone;
    if (a.get() == b.get()) return true;
    return a->getForm() == b->getForm() && a->getType() == b->getType() && a->getString() == b->getString();
}

bool sameOptions(const SubscriptionOptions& a, const SubscriptionOptions& b) {
    return a.offset == b.offset && a.msgAsTable == b.msgAsTable && a.batchSize == b.batchSize &&
           a.throttle == b.throttle && a.hash == b.hash && a.reconnect == b.reconnect &&
           a.handler.get() == b.handler.get() && sameFilter(a.filter, b.filter) &&
           a.persistOffset == b.persistOffset && a.timeTrigger == b.timeTrigger &&
           a.handlerNeedMsgId == b.handlerNeedMsgId && a.user == b.user;
}

}  // namespace

namespace {

Mutex& offsetMutex() {
    static Mutex* m = new Mutex();
    return *m;
}

// A child made by fork has none of the workers' threads, and any lock here
// may have been held by one of them. It leaves the parent's subscriptions
// behind (their workers and connections are never freed: a thread of theirs
// may be in them) and subscribes anew as a fresh process does; the parent's
// subscriptions stop listening in it.
void forgetSubscriptionsInChild() {
    Registry* parent = registrySlot();
    for (auto& [name, sub] : parent->topics) {
        sub->cancelled.store(true);
        sub->worker = nullptr;
    }
    registrySlot() = new Registry();
}

[[maybe_unused]] const int subscriptionForkHandler = pthread_atfork(nullptr, nullptr, &forgetSubscriptionsInChild);

std::map<std::string, long long>& savedOffsets() {
    static auto* offsets = new std::map<std::string, long long>();
    return *offsets;
}

// <persistenceDir>/subscriptionOffsets/<table>/<action>; "" without a directory.
std::string offsetPath(const std::string& table, const std::string& action) {
    ConstantSP dir = DerevoDOLib::getDynamicConfig("persistenceDir");
    if (dir.isNull() || dir->isNothing() || dir->getString().empty()) return std::string();
    return dir->getString() + "/subscriptionOffsets/" + table + "/" + (action.empty() ? "_" : action);
}

// Turns on the lock of a handler that is a table, or of the tables a
// partial application binds (tableInsert{out}), at any depth.
void enableLocksOfHandler(const ConstantSP& handler) {
    if (handler.isNull()) return;
    if (auto* basic = dynamic_cast<BasicTable*>(handler.get())) {
        basic->enableLock();
    } else if (auto* partial = dynamic_cast<PartialFunctionDef*>(handler.get())) {
        enableLocksOfHandler(partial->getFunction());
        for (const ConstantSP& arg : partial->getArguments()) enableLocksOfHandler(arg);
    }
}

}  // namespace

long long loadOffset(const std::string& table, const std::string& action) {
    std::lock_guard<Mutex> guard(offsetMutex());
    auto it = savedOffsets().find(key(table, action));
    if (it != savedOffsets().end()) return it->second;
    std::string path = offsetPath(table, action);
    if (path.empty()) return -1;
    // -1 ("never saved") only for a file that is not there: an offset that was saved but
    // cannot be read is refused, never taken for "start at the newest rows".
    std::string text;
    try {
        if (!files::readWholeIfPresent(path, text)) return -1;
    } catch (const std::exception& e) {
        throw RuntimeException("The saved offset of table '" + table + "' for action '" + action +
                               "' cannot be read: " + errorText(e));
    }
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    long long offset = std::strtoll(begin, &end, 10);
    while (end != nullptr && (*end == '\n' || *end == '\r' || *end == ' ')) ++end;
    if (end == begin || errno != 0 || *end != '\0' || offset < -1 ||
        static_cast<size_t>(end - begin) != text.size())
        throw RuntimeException("The saved offset of table '" + table + "' for action '" + action + "' in " + path +
                               " is damaged: give the offset to start from.");
    return offset;
}

void saveOffset(const std::string& table, const std::string& action, long long offset) {
    std::lock_guard<Mutex> guard(offsetMutex());
    savedOffsets()[key(table, action)] = offset;
    std::string path = offsetPath(table, action);
    if (path.empty()) return;
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    // Written aside and renamed, so a crash leaves the old offset or the new one.
    std::string temp = path + ".tmp";
    {
        errno = 0;
        std::ofstream out(temp, std::ios::trunc);
        out << offset << '\n';
        out.close();
        if (out.fail()) {
            int error = errno != 0 ? errno : EIO;
            // The saved offset stays as it was: the rows since are handed over again after a restart.
            std::filesystem::remove(temp, ec);
            LOG_ERR("Failed to save the offset of table '" + table + "' for action '" + action + "' in " + temp + ": " +
                    std::strerror(error));
            return;
        }
    }
    std::filesystem::rename(temp, path, ec);
    if (ec)
        LOG_ERR("Failed to save the offset of table '" + table + "' for action '" + action + "' in " + path + ": " +
                ec.message());
}

void forgetOffset(const std::string& table, const std::string& action) {
    std::lock_guard<Mutex> guard(offsetMutex());
    savedOffsets().erase(key(table, action));
    std::string path = offsetPath(table, action);
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove(path, ec);
}

std::string nodeAlias() {
    ConstantSP alias = DerevoDOLib::getDynamicConfig("alias");
    if (alias.isNull() || alias->isNothing() || alias->getString().empty()) return "<local>";
    return alias->getString();
}

std::string subscribe(const ObjectPtr<StreamTable>& table, const std::string& tableName, const std::string& action,
                      SubscriptionOptions options) {
    Registry& r = registry();
    std::string topic = nodeAlias() + "/" + tableName + (action.empty() ? "" : "/" + action);
    std::vector<std::unique_ptr<Worker>> ended;  // freed after the lock is let go
    std::lock_guard<std::mutex> guard(r.mutex);
    takeEnded(r, ended);
    auto found = r.topics.find(key(tableName, action));
    if (found != r.topics.end()) {
        const Subscription& old = *found->second;
        if (old.table.get() == table.get() && sameOptions(old.options, options)) return old.topic;
        throw RuntimeException("Table '" + tableName + "' already has a subscription named '" + action + "'.");
    }
    if (options.persistOffset && options.offset == -1) {
        long long saved = loadOffset(tableName, action);
        if (saved >= 0) options.offset = std::min(saved + 1, table->totalRows());
    }
    if (r.workers.empty()) {
        int n = workerCount();
        for (int i = 0; i < n; ++i) r.workers.push_back(std::make_unique<Worker>(i));
    }
    Worker* worker = nullptr;
    if (options.hash < 0) {
        size_t best = SIZE_MAX;
        for (auto& w : r.workers) {
            size_t load = w->load();
            if (load < best) {
                best = load;
                worker = w.get();
            }
        }
    } else {
        worker = r.workers[static_cast<size_t>(options.hash % static_cast<long long>(r.workers.size()))].get();
    }
    // The worker appends to a handler table (or one its partial application
    // holds) on its own thread; the lock makes readers elsewhere see whole appends.
    enableLocksOfHandler(options.handler);
    auto sub = std::make_shared<Subscription>(topic, action, table, options);
    sub->worker = worker;
    sub->workerId = worker->id();
    {
        // Under the table's lock, so no append falls between the start and the listening.
        LockGuard<Mutex> tableGuard(table->getLock());
        long long total = table->totalRows();
        long long start = options.offset < 0 ? total : options.offset;
        if (start > total)
            throw RuntimeException("The offset " + std::to_string(start) + " is beyond the last row of table '" +
                                   tableName + "'.");
        sub->nextOffset.store(start);
        sub->copiedOffset.store(start);
        sub->endOffset = total;
        if (total > start) {
            sub->appendEnds.push_back(total);
            sub->oldestPendingMs = steadyMillis();
        }
        sub->lastCallMs = steadyMillis();
        table->addListener(sub);
    }
    r.topics.emplace(key(tableName, action), sub);
    worker->add(sub);
    return topic;
}

std::string subscribeRemote(const RemoteSource& source, const std::string& action, SubscriptionOptions options) {
    Registry& r = registry();
    std::string node = source.host + ":" + std::to_string(source.port);
    std::string topic = node + "/" + source.tableName + (action.empty() ? "" : "/" + action);
    std::vector<std::unique_ptr<Worker>> ended;  // freed after the lock is let go
    std::lock_guard<std::mutex> guard(r.mutex);
    takeEnded(r, ended);
    auto found = r.topics.find(key(source.tableName, action));
    if (found != r.topics.end()) {
        const Subscription& old = *found->second;
        if (old.remote.host == source.host && old.remote.port == source.port && sameOptions(old.options, options))
            return old.topic;
        throw RuntimeException("Table '" + source.tableName + "' already has a subscription named '" + action + "'.");
    }
    if (options.persistOffset && options.offset == -1) {
        long long saved = loadOffset(source.tableName, action);
        if (saved >= 0) options.offset = saved + 1;
    }
    // Connect now: a missing node or table fails here, and -1 means the rows
    // appended after this call returns.
    auto client = std::make_shared<remote::NodeClient>(source.host, source.port, source.user, source.password);
    std::vector<ConstantSP> probe{new String(source.tableName), new Long(-1), new Long(0), new Int(0)};
    long long end = client->callFunction("publishTableRows", probe)->get(0)->getLong();
    if (options.offset > end)
        throw RuntimeException("The offset " + std::to_string(options.offset) + " is beyond the last row of table '" +
                               source.tableName + "'.");
    if (options.offset < 0) options.offset = end;
    auto sub = std::make_shared<Subscription>(topic, action, ObjectPtr<StreamTable>(), options);
    sub->remote = source;
    sub->remoteClient = client;
    sub->nextOffset.store(std::max(0LL, options.offset));
    sub->workerId = r.nextRemoteId++;
    auto worker = std::make_unique<Worker>(-1 - sub->workerId, sub);
    sub->worker = worker.get();
    r.remoteWorkers.push_back(std::move(worker));
    r.topics.emplace(key(source.tableName, action), sub);
    return topic;
}

namespace {

// What a node keeps for one session reading a table over a connection (a
// remote subscriber's): rows from the offset it asked last stay in memory, as
// for a local subscriber, and an append wakes the session's wait for rows.
class RemoteReader : public StreamListener {
public:
    RemoteReader(long long asked, long long end) : asked(asked), end_(end) {}

    void onAppend(const StreamTable&, long long first, int count) override {
        if (ended.load()) return;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            end_ = first + count;
        }
        appended_.notify_all();
    }
    long long neededOffset() const override { return ended.load() ? LLONG_MAX : asked.load(); }

    // Waits until the table holds rows past offset, or until the deadline.
    void waitPast(long long offset, std::chrono::steady_clock::time_point deadline) {
        std::unique_lock<std::mutex> lock(mutex_);
        appended_.wait_until(lock, deadline, [&] { return end_ > offset || ended.load(); });
    }
    // Keeps nothing more, and a wait for rows returns now.
    void end() {
        ended.store(true);
        std::lock_guard<std::mutex> guard(mutex_);
        appended_.notify_all();
    }
    // In a child made by fork: a thread of the parent may have held the lock.
    void forgetInChild() {
        ended.store(true);
        new (&mutex_) std::mutex();
        new (&appended_) std::condition_variable();
    }

    std::atomic<long long> asked;
    // Its session ended: it keeps nothing and waits for nothing.
    std::atomic<bool> ended{false};

private:
    std::mutex mutex_;
    std::condition_variable appended_;
    long long end_;
};

struct ReaderEntry {
    std::shared_ptr<RemoteReader> reader;
    ObjectPtr<StreamTable> table;
};

struct RemoteReaders {
    std::mutex mutex;
    // By session id and table name.
    std::map<std::pair<long long, std::string>, ReaderEntry> bySession;
};

RemoteReaders*& remoteReadersSlot() {
    static RemoteReaders* readers = new RemoteReaders();
    return readers;
}

// A reader goes with its session: marked here, without memory or a table's
// lock (a session may end anywhere), and taken off its table by the next read.
[[maybe_unused]] const bool readersEndWithTheirSessions = [] {
    remoteReadersSlot();
    Session::onSessionEnd([](long long id) {
        RemoteReaders& r = *remoteReadersSlot();
        std::lock_guard<std::mutex> guard(r.mutex);
        for (auto it = r.bySession.lower_bound({id, std::string()}); it != r.bySession.end() && it->first.first == id;
             ++it)
            it->second.reader->ended.store(true);
    });
    return true;
}();

void forgetRemoteReadersInChild() {
    RemoteReaders* parent = remoteReadersSlot();
    for (auto& [key, entry] : parent->bySession) entry.reader->forgetInChild();
    remoteReadersSlot() = new RemoteReaders();
}

[[maybe_unused]] const int remoteReadersForkHandler = pthread_atfork(nullptr, nullptr, &forgetRemoteReadersInChild);

// Takes the readers whose session ended, or whose key (when given) now names another table, off
// their tables. The registry's lock is never held while a table's is waited for: a session may end
// under a table's lock.
void dropEndedReaders(const std::pair<long long, std::string>* key, const StreamTable* table) {
    RemoteReaders& r = *remoteReadersSlot();
    std::vector<ReaderEntry> gone;
    {
        std::lock_guard<std::mutex> guard(r.mutex);
        for (auto it = r.bySession.begin(); it != r.bySession.end();) {
            bool replaced = key != nullptr && it->first == *key && it->second.table.get() != table;
            if (it->second.reader->ended.load() || replaced) {
                it->second.reader->ended.store(true);
                gone.push_back(std::move(it->second));
                it = r.bySession.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (ReaderEntry& entry : gone) entry.table->removeListener(entry.reader.get());
}

// The session's reader of the table, now asking from offset; none for a call outside a session.
std::shared_ptr<RemoteReader> readerOf(Heap* heap, const std::string& tableName, StreamTable* table,
                                       long long offset) {
    Session* session = heap != nullptr ? heap->currentSession() : nullptr;
    if (session == nullptr) return nullptr;
    RemoteReaders& r = *remoteReadersSlot();
    auto key = std::make_pair(session->getSessionID(), tableName);
    dropEndedReaders(&key, table);
    std::shared_ptr<RemoteReader> reader;
    {
        std::lock_guard<std::mutex> guard(r.mutex);
        auto found = r.bySession.find(key);
        if (found != r.bySession.end()) {
            reader = found->second.reader;
            reader->asked.store(offset);
        }
    }
    if (reader) return reader;
    {
        // Under the table's lock, so that no purge falls between the offset and the listening.
        LockGuard<Mutex> tableGuard(table->getLock());
        reader = std::make_shared<RemoteReader>(offset, table->totalRows());
        table->addListener(reader);
    }
    try {
        // The session's calls come one at a time: no other call adds this key meanwhile.
        std::lock_guard<std::mutex> guard(r.mutex);
        r.bySession.emplace(key, ReaderEntry{reader, ObjectPtr<StreamTable>(table)});
    } catch (...) {
        table->removeListener(reader.get());
        throw;
    }
    return reader;
}

}  // namespace

void forgetEndedRemoteReads() { dropEndedReaders(nullptr, nullptr); }

void endRemoteReads() {
    RemoteReaders& r = *remoteReadersSlot();
    std::lock_guard<std::mutex> guard(r.mutex);
    for (auto& [key, entry] : r.bySession) entry.reader->end();
}

ConstantSP publishRows(Heap* heap, const std::string& tableName, long long offset, long long maxRows, int waitMs,
                       const ConstantSP& filter, bool oneAppend) {
    ConstantSP shared = script::SharedObjects::global().get(tableName);
    auto* table = shared.isNull() ? nullptr : dynamic_cast<StreamTable*>(shared.get());
    if (!table) throw RuntimeException("Can't find shared stream table '" + tableName + "'.");
    long long total = table->totalRows();
    if (offset < 0) return new AnyVector(std::vector<ConstantSP>{new Long(total), Expression::void_}, true);
    if (offset > total)
        throw RuntimeException("The offset " + std::to_string(offset) + " is beyond the last row of table '" +
                               tableName + "'.");
    std::shared_ptr<RemoteReader> reader = readerOf(heap, tableName, table, offset);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::clamp(waitMs, 0, 1000));
    if (reader) {
        reader->waitPast(offset, deadline);
    } else {
        while (table->totalRows() <= offset && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (oneAppend && table->totalRows() > offset) maxRows = std::min(maxRows, table->appendEnd(offset) - offset);
    long long first = offset;
    ObjectPtr<Table> rows = table->readRows(offset, maxRows, first);
    // Rows gone before they were asked for: the first offset held tells the subscriber so.
    if (rows.isNull() || rows->size() == 0)
        return new AnyVector(std::vector<ConstantSP>{new Long(std::max(offset, first)), Expression::void_}, true);
    long long end = first + rows->size();
    if (!filter.isNull() && !filter->isNothing() && filter->getType() != DT_FUNCTIONDEF)
        rows = filterByValues(rows, table->getFilterColumnIndex(), filter);
    ConstantSP value = rows.isNull() ? ConstantSP(table->getInstance(0)) : ConstantSP(rows);
    return new AnyVector(std::vector<ConstantSP>{new Long(first), value, new Long(end)}, true);
}

namespace {

// The subscription of "<node>/<table>/<action>" or of (table, action); the
// node part may be the alias or "<local>".
std::pair<std::string, std::string> splitTopic(const std::string& topic) {
    size_t a = topic.find('/');
    if (a == std::string::npos) return {topic, ""};
    size_t b = topic.find('/', a + 1);
    if (b == std::string::npos) return {topic.substr(a + 1), ""};
    return {topic.substr(a + 1, b - a - 1), topic.substr(b + 1)};
}

}  // namespace

bool unsubscribe(const std::string& tableName, const std::string& action, bool removeOffset) {
    Registry& r = registry();
    SubscriptionSP sub;
    {
        std::lock_guard<std::mutex> guard(r.mutex);
        auto it = r.topics.find(key(tableName, action));
        if (it == r.topics.end()) return false;
        sub = it->second;
        r.topics.erase(it);
        sub->cancelled.store(true);
        if (sub->options.persistOffset && !removeOffset && sub->processedOffset.load() >= 0)
            saveOffset(tableName, action, sub->processedOffset.load());
        if (removeOffset) forgetOffset(tableName, action);
    }
    std::vector<std::unique_ptr<Worker>> ended;  // freed after the lock is let go
    if (sub->isRemote()) {
        // Its worker ends at once, the connection shut, or after a handler it
        // is running, which may wait for a lock the caller holds (the session
        // of a script function): it is not waited for here but joined by a
        // later call once it has ended.
        interruptRemote(*sub);
        std::lock_guard<std::mutex> guard(r.mutex);
        auto it = std::find_if(r.remoteWorkers.begin(), r.remoteWorkers.end(),
                               [&](const auto& w) { return w.get() == sub->worker; });
        if (it != r.remoteWorkers.end()) {
            (*it)->requestStop();
            r.retired.push_back(std::move(*it));
            r.remoteWorkers.erase(it);
        }
        takeEnded(r, ended);
        return true;
    }
    sub->table->removeListener(sub.get());
    if (sub->worker) sub->worker->remove(sub.get());
    std::lock_guard<std::mutex> guard(r.mutex);
    takeEnded(r, ended);
    return true;
}

long long processedOffset(const std::string& topic) {
    auto [table, action] = splitTopic(topic);
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    auto it = r.topics.find(key(table, action));
    if (it != r.topics.end()) return it->second->processedOffset.load();
    return loadOffset(table, action);
}

void removeOffset(const std::string& topic) {
    auto [table, action] = splitTopic(topic);
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    forgetOffset(table, action);
}

std::vector<SubscriptionRow> subscriptionRows() {
    Registry& r = registry();
    std::vector<SubscriptionSP> subs;
    std::vector<std::unique_ptr<Worker>> ended;
    {
        std::lock_guard<std::mutex> guard(r.mutex);
        for (auto& [k, sub] : r.topics) subs.push_back(sub);
        takeEnded(r, ended);
    }
    std::vector<SubscriptionRow> rows;
    for (const SubscriptionSP& sub : subs) {
        SubscriptionRow row;
        row.topic = sub->topic;
        row.workerId = sub->workerId;
        row.remote = sub->isRemote();
        row.options = &sub->options;
        row.keep = sub;
        std::lock_guard<Mutex> guard(sub->mutex);
        row.queueDepth = std::max<long long>(0, sub->endOffset - sub->nextOffset.load());
        row.processedCount = sub->processedCount;
        row.lastMsgId = sub->lastMsgId;
        row.failedCount = sub->failedCount;
        row.lastFailedMsgId = sub->lastFailedMsgId;
        row.lastFailedTimestamp = sub->lastFailedTimestamp;
        row.lastErrMsg = sub->lastErrMsg;
        rows.push_back(std::move(row));
    }
    return rows;
}

void setHandlerScope(HandlerScope scope) { handlerScope() = std::move(scope); }

namespace {
HandlerScope& waitScope() {
    static HandlerScope scope;
    return scope;
}
}  // namespace

void setWaitScope(HandlerScope scope) { waitScope() = std::move(scope); }

void waitOutside(const std::function<void()>& wait) {
    const HandlerScope& scope = waitScope();
    if (scope)
        scope(wait);
    else
        wait();
}

bool deliveryCancelled() { return currentCancel != nullptr && currentCancel->load(); }

void stopSubscriptions() {
    Registry& r = registry();
    std::vector<SubscriptionSP> subs;
    std::vector<std::unique_ptr<Worker>> workers;
    {
        std::lock_guard<std::mutex> guard(r.mutex);
        for (auto& [k, sub] : r.topics) {
            sub->cancelled.store(true);
            subs.push_back(sub);
        }
        r.topics.clear();
        workers.swap(r.workers);
        for (auto& w : r.remoteWorkers) workers.push_back(std::move(w));
        r.remoteWorkers.clear();
        for (auto& w : r.retired) workers.push_back(std::move(w));
        r.retired.clear();
    }
    for (const SubscriptionSP& sub : subs) {
        if (sub->isRemote())
            interruptRemote(*sub);
        else
            sub->table->removeListener(sub.get());
    }
    for (auto& w : workers) {
        // Called from a handler: that worker's thread runs on, and the worker with it.
        if (!w->stop()) {
            w->abandon();
            w.release();
        }
    }
}

void stopAll() {
    stopSubscriptions();
    closeAllPersistence();
}

}  // namespace qrn::streaming
