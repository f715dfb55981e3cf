// Local subscriptions to stream tables: a registry of topics, and worker
// threads that deliver appended rows to each subscription's handler.
//
// Locks, outermost first: the registry lock, a table's lock, a worker's lock,
// a subscription's lock. None is held while a handler runs, and no call made
// by a client (subscribe, unsubscribe, statistics, offsets) waits for a
// worker: a handler may be waiting for a lock the client holds. A
// subscription over a connection has a worker of its own; unsubscribing shuts
// its connection and tells it to stop, and the next of those calls that finds
// it ended joins it; stopping them all joins every worker.
#pragma once

#include <atomic>
#include <climits>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Concurrent.h"
#include "StreamTable.h"

namespace qrn::remote {
class NodeClient;
}

namespace qrn::streaming {

struct SubscriptionOptions {
    long long offset = -1;
    bool msgAsTable = false;
    long long batchSize = 0;
    double throttle = 1;  // seconds
    long long hash = -1;
    bool reconnect = false;
    ConstantSP handler;
    ConstantSP filter;  // empty: none
    bool persistOffset = false;
    bool timeTrigger = false;
    bool handlerNeedMsgId = false;
    // The subscriber's user: the worker runs the handler and the filter as that user.
    std::string user = "admin";
};

class Worker;

// Where a subscription over a connection reads its rows.
struct RemoteSource {
    std::string host;
    int port = 0;
    std::string user;
    std::string password;
    std::string tableName;
};

class Subscription : public StreamListener {
public:
    Subscription(std::string topic, std::string action, ObjectPtr<StreamTable> table, SubscriptionOptions options)
        : topic(std::move(topic)), action(std::move(action)), table(std::move(table)), options(std::move(options)) {}
    bool isRemote() const { return !remote.host.empty(); }

    void onAppend(const StreamTable& table, long long first, int count) override;
    // Rows are kept until copied into messages, not merely handed out; an
    // ended subscription still listening (a forked child's copy) keeps none.
    long long neededOffset() const override { return cancelled.load() ? LLONG_MAX : copiedOffset.load(); }

    const std::string topic;
    const std::string action;
    const ObjectPtr<StreamTable> table;
    const SubscriptionOptions options;
    RemoteSource remote;  // host empty: a local table
    // The connection in use (made at subscribe time, then by the worker on a
    // reconnect); guarded by mutex, so that an unsubscribe can shut it.
    std::shared_ptr<remote::NodeClient> remoteClient;
    int workerId = 0;
    Worker* worker = nullptr;
    std::atomic<bool> cancelled{false};
    // Next offset to hand out; rows below it have been copied into messages.
    std::atomic<long long> nextOffset{0};
    // Rows below it have been read out of the table; a purge may drop them.
    std::atomic<long long> copiedOffset{0};
    std::atomic<long long> processedOffset{-1};

    // Guarded by mutex.
    qrn::Mutex mutex;
    long long endOffset = 0;              // offset after the last row appended
    std::deque<long long> appendEnds;     // end offsets of appends not yet handed out
    long long oldestPendingMs = -1;       // steady-clock time the oldest pending row came
    long long lastCallMs = 0;
    long long processedCount = 0;
    long long lastMsgId = -1;
    long long failedCount = 0;
    long long lastFailedMsgId = -1;
    long long lastFailedTimestamp = LLONG_MIN;
    std::string lastErrMsg;
};

using SubscriptionSP = std::shared_ptr<Subscription>;

// "<local>", or the node's alias (start argument -alias).
std::string nodeAlias();
// Starts a subscription and answers its topic; an identical one already
// there answers its topic and starts nothing.
std::string subscribe(const ObjectPtr<StreamTable>& table, const std::string& tableName, const std::string& action,
                      SubscriptionOptions options);
// The same over a connection: a thread of its own asks the node for new rows.
std::string subscribeRemote(const RemoteSource& source, const std::string& action, SubscriptionOptions options);
// What a node answers a remote subscriber: (first offset, rows or VOID, end
// offset), waiting up to waitMs (at most 1 s) for rows from offset on; offset
// -1 answers the end. With oneAppend the rows stop at the end of the append
// that wrote the first. A first offset past the one asked means the rows
// between were purged before they were asked for. Rows from the offset a
// session asked last stay in memory, as for a local subscriber, until that
// session asks past them or ends; an append wakes the wait.
ConstantSP publishRows(Heap* heap, const std::string& tableName, long long offset, long long maxRows, int waitMs,
                       const ConstantSP& filter, bool oneAppend = false);
// Every session's wait for rows returns now and keeps nothing: the node stops.
void endRemoteReads();
// Lets go of the tables read by sessions that ended; called holding no table's lock.
void forgetEndedRemoteReads();
// False when there is no such subscription.
bool unsubscribe(const std::string& tableName, const std::string& action, bool removeOffset);
// The last offset the topic's handler was given, or -1.
long long processedOffset(const std::string& topic);
void removeOffset(const std::string& topic);

// A snapshot of one subscription's statistics.
struct SubscriptionRow {
    std::string topic;
    int workerId = 0;
    bool remote = false;
    const SubscriptionOptions* options = nullptr;  // valid while keep lives
    SubscriptionSP keep;
    long long queueDepth = 0;
    long long processedCount = 0;
    long long lastMsgId = -1;
    long long failedCount = 0;
    long long lastFailedMsgId = -1;
    long long lastFailedTimestamp = LLONG_MIN;
    std::string lastErrMsg;
};
std::vector<SubscriptionRow> subscriptionRows();

// Milliseconds of a steady clock.
long long steadyMillis();

// stopAll without closing the persistence logs: the runtime's stop closes
// them after the engines that may still append to them.
void stopSubscriptions();

}  // namespace qrn::streaming
