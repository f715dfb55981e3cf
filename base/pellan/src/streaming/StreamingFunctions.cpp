// The built-ins of stream tables and subscriptions, and the OperatorImp
// entries the binding calls.
#include <climits>
#include <cmath>

#include "AnyVector.h"
#include "ContainerUtil.h"
#include "Dictionary.h"
#include "Exceptions.h"
#include "Expression.h"
#include "FunctionDef.h"
#include "OperatorImp.h"
#include "Persistence.h"
#include "Scalar.h"
#include "ScriptInterpreter.h"
#include "StreamTable.h"
#include "Subscriptions.h"
#include "SystemFunction.h"
#include "TemporalScalar.h"
#include "Util.h"
#include "../runtime/RemoteNode.h"
#include "VectorUtil.h"
#include "../functions/FunctionSupport.h"

namespace qrn {

namespace {

using builtin::fail;

bool given(const ConstantSP& v) { return !v.isNull() && !v->isNothing(); }

StreamTable& streamTableArg(const ConstantSP& v, const char* fn) {
    auto* t = v.isNull() ? nullptr : dynamic_cast<StreamTable*>(v.get());
    if (!t) fail(fn, "The first argument must be a stream table");
    return *t;
}

ObjectPtr<StreamTable> streamTablePtr(const ConstantSP& v, const char* fn) {
    return ObjectPtr<StreamTable>(&streamTableArg(v, fn));
}

std::string textArg(const ConstantSP& v, const char* fn, const char* what) {
    if (v.isNull() || !v->isScalar() || v->getCategory() != LITERAL) fail(fn, std::string(what) + " must be a string");
    return v->getString();
}

bool boolArg(const ConstantSP& v, const char* fn, const char* what, bool otherwise) {
    if (!given(v)) return otherwise;
    if (!v->isScalar() || v->isNull()) fail(fn, std::string(what) + " must be a boolean");
    return v->getBool() != 0;
}

long long longArg(const ConstantSP& v, const char* fn, const char* what, long long otherwise) {
    if (!given(v)) return otherwise;
    if (!v->isScalar() || v->getCategory() != INTEGRAL && v->getCategory() != LOGICAL || v->isNull())
        fail(fn, std::string(what) + " must be an integer");
    return v->getLong();
}

ObjectPtr<StreamTable> newStreamTable(const ObjectPtr<Table>& shape) {
    std::vector<ConstantSP> cols;
    std::vector<std::string> names;
    for (INDEX i = 0; i < shape->columns(); ++i) {
        cols.push_back(shape->getColumn(i));
        names.push_back(shape->getColumnName(static_cast<int>(i)));
    }
    auto* t = new StreamTable(cols, names);
    ObjectPtr<StreamTable> result(t);
    t->setName(Table::generateName());
    t->setUnnamed(true);
    return result;
}

DictionarySP newDictionary() {
    return Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr, true);
}

void put(const DictionarySP& d, const std::string& key, const ConstantSP& value) { d->set(new String(key), value); }

}  // namespace

ConstantSP OperatorImp::streamTable(Heap*, std::vector<ConstantSP>& args) {
    const char* fn = "streamTable";
    if (args.size() == 1) {
        if (args[0].isNull() || !args[0]->isTable()) fail(fn, "The argument must be a table");
        const Table& source = static_cast<const Table&>(*args[0]);
        ObjectPtr<Table> copy;
        if (auto* basic = dynamic_cast<const AbstractTable*>(&source))
            copy = basic->getSubTable(0, source.size());
        else
            fail(fn, "The argument must be an in-memory table");
        return newStreamTable(copy);
    }
    if (args.size() != 3 || args[0].isNull() || !args[0]->isPair())
        fail(fn, "The arguments must be capacity:size, the column names and the column types");
    long long capacity = args[0]->getLong(0), size = args[0]->getLong(1);
    if (capacity == LLONG_MIN || size == LLONG_MIN || size < 0 || capacity < 0 || size > INT_MAX ||
        capacity > INT_MAX)
        fail(fn, "The size and capacity must be non-negative integers below 2^31");
    if (capacity < size) capacity = size;
    std::vector<std::string> names;
    std::vector<int> types;
    const ConstantSP& n = args[1];
    const ConstantSP& t = args[2];
    if (n.isNull() || n->getCategory() != LITERAL) fail(fn, "The column names must be strings");
    INDEX count = n->isScalar() ? 1 : n->size();
    INDEX typeCount = t->isScalar() ? 1 : t->size();
    if (count != typeCount) fail(fn, "The column names and types must have the same length");
    for (INDEX i = 0; i < count; ++i) {
        names.push_back(n->isScalar() ? n->getString() : n->getString(i));
        ConstantSP type = t->isScalar() ? t : t->get(i);
        if (type->getCategory() == LITERAL) {
            DATA_TYPE code = Util::getDataType(type->getString());
            if (code == DT_VOID) fail(fn, "Unknown data type " + type->getString());
            types.push_back(code);
        } else {
            types.push_back(type->getInt());
        }
    }
    ObjectPtr<Table> shape =
        Util::createTable(names, types, static_cast<int>(size), static_cast<int>(capacity));
    if (shape.isNull()) fail(fn, "Invalid column names or types");
    return newStreamTable(shape);
}

ConstantSP OperatorImp::setStreamTableTimestamp(Heap*, std::vector<ConstantSP>& args) {
    const char* fn = "setStreamTableTimestamp";
    if (args.size() != 2) fail(fn, "It takes a stream table and a column name");
    streamTableArg(args[0], fn).setTimestampColumn(textArg(args[1], fn, "The column name"));
    return Expression::void_;
}

ConstantSP OperatorImp::setStreamTableFilterColumn(Heap*, std::vector<ConstantSP>& args) {
    const char* fn = "setStreamTableFilterColumn";
    if (args.size() != 2) fail(fn, "It takes a stream table and a column name");
    streamTableArg(args[0], fn).setFilterColumn(textArg(args[1], fn, "The column name"));
    return Expression::void_;
}

ConstantSP OperatorImp::enableTableCachePurge(Heap*, std::vector<ConstantSP>& args) {
    const char* fn = "enableTableCachePurge";
    if (args.size() != 2 && args.size() != 5) fail(fn, "It takes (table, size) or (table, void, column, interval, retention)");
    StreamTable& table = streamTableArg(args[0], fn);
    CachePurge purge;
    if (given(args[1])) {
        purge.size = longArg(args[1], fn, "The cache size", 0);
        if (purge.size <= 0) fail(fn, "The cache size must be positive");
    } else {
        if (args.size() != 5 || !given(args[2]) || args[2]->isNull() || !given(args[3]) || args[3]->isNull() ||
            !given(args[4]) || args[4]->isNull())
            fail(fn, "A cache purge needs a size, or a time column, a purge interval and a retention time");
        purge.timeColumn = textArg(args[2], fn, "The time column");
        if (args[3]->getType() != DT_DURATION || args[4]->getType() != DT_DURATION)
            fail(fn, "The purge interval and retention time must be durations");
        purge.interval = args[3];
        purge.retention = args[4];
    }
    table.setCachePurge(purge);
    return Expression::void_;
}

ConstantSP OperatorImp::getStreamTableProperty(Heap*, std::vector<ConstantSP>& args) {
    const char* fn = "getStreamTableProperty";
    if (args.size() != 1) fail(fn, "It takes a stream table");
    StreamTable& table = streamTableArg(args[0], fn);
    CachePurge purge = table.getCachePurge();
    DictionarySP d = newDictionary();
    PersistenceInfo info = persistenceInfo(table);
    long long total = table.totalRows(), first = table.firstOffset();
    put(d, "persisted", new Bool(info.enabled));
    put(d, "cachePurgeEnabled", new Bool(purge.enabled));
    put(d, "filterColumn", new String(table.getFilterColumn()));
    put(d, "timeStampColumn", new String(table.getTimestampColumn()));
    put(d, "cacheSize", new Long(purge.enabled ? purge.size : info.cacheSize));
    put(d, "cachePurgeTimeColumn", new String(purge.timeColumn));
    put(d, "cachePurgeInterval", purge.interval.isNull() ? Util::createNullConstant(DT_DURATION) : purge.interval);
    put(d, "cacheRetentionTime", purge.retention.isNull() ? Util::createNullConstant(DT_DURATION) : purge.retention);
    put(d, "rowsInMemory", new Long(total - first));
    put(d, "totalRows", new Long(total));
    put(d, "memoryUsed", new Long(table.getAllocatedMemory()));
    return d;
}

ConstantSP OperatorImp::getPersistenceMeta(Heap*, std::vector<ConstantSP>& args) {
    const char* fn = "getPersistenceMeta";
    if (args.size() != 1) fail(fn, "It takes a stream table");
    StreamTable& table = streamTableArg(args[0], fn);
    PersistenceInfo info = persistenceInfo(table);
    DictionarySP d = newDictionary();
    long long total = table.totalRows(), first = table.firstOffset();
    put(d, "sizeInMemory", new Long(total - first));
    put(d, "asynWrite", new Bool(info.asynWrite));
    put(d, "totalSize", new Long(info.enabled ? info.totalRows : total));
    put(d, "compress", new Bool(info.compress));
    put(d, "memoryOffset", new Long(first));
    put(d, "retentionMinutes", new Long(info.retentionMinutes));
    put(d, "persistenceDir", new String(info.directory));
    put(d, "hashValue", new Long(info.hashValue));
    put(d, "diskOffset", new Long(info.diskOffset));
    return d;
}

ConstantSP OperatorImp::enableTablePersistence(Heap*, std::vector<ConstantSP>& args) {
    const char* fn = "enableTablePersistence";
    if (args.empty() || args.size() > 10) fail(fn, "It takes a stream table and up to nine settings");
    args.resize(10, Expression::void_);
    ObjectPtr<StreamTable> table = streamTablePtr(args[0], fn);
    PersistenceSettings s;
    s.asynWrite = boolArg(args[1], fn, "asynWrite", true);
    s.compress = boolArg(args[2], fn, "compress", true);
    s.cacheSize = longArg(args[3], fn, "cacheSize", 0);
    s.retentionMinutes = longArg(args[4], fn, "retentionMinutes", 1440);
    long long mode = longArg(args[5], fn, "The flush mode", 0);
    if (mode != 0 && mode != 1) fail(fn, "The flush mode must be 0 (async) or 1 (sync)");
    s.sync = mode == 1;
    s.preCache = longArg(args[9], fn, "preCache", -1);
    if (s.cacheSize < 0) fail(fn, "The cache size must not be negative");
    if (given(args[6]) || given(args[7]) || given(args[8])) {
        std::vector<ConstantSP> purge{args[0], Expression::void_, args[6], args[7], args[8]};
        CachePurge p;
        if (!given(args[6]) || !given(args[7]) || !given(args[8]) || args[6]->isNull() || args[7]->isNull() ||
            args[8]->isNull())
            fail(fn, "The purge time column, interval and retention time must be given together");
        p.timeColumn = textArg(args[6], fn, "The purge time column");
        p.interval = args[7];
        p.retention = args[8];
        s.purge = p;
    }
    enablePersistence(table, s);
    return Expression::void_;
}

ConstantSP OperatorImp::disableTablePersistence(Heap*, std::vector<ConstantSP>& args) {
    const char* fn = "disableTablePersistence";
    if (args.size() != 1) fail(fn, "It takes a stream table");
    disablePersistence(streamTableArg(args[0], fn), false);
    return Expression::void_;
}

ConstantSP OperatorImp::clearTablePersistence(Heap*, std::vector<ConstantSP>& args) {
    const char* fn = "clearTablePersistence";
    if (args.size() != 1) fail(fn, "It takes a stream table");
    disablePersistence(streamTableArg(args[0], fn), true);
    return Expression::void_;
}

// ---------------------------------------------------------------- subscriptions

ConstantSP OperatorImp::subscribeTable(Heap*, std::vector<ConstantSP>& args) {
    const char* fn = "subscribeTable";
    if (args.size() < 3) fail(fn, "It takes at least a server, a table name and an action name");
    args.resize(18, Expression::void_);
    streaming::RemoteSource source;
    if (given(args[0]) && !(args[0]->getCategory() == LITERAL && args[0]->getString().empty())) {
        if (!remote::handleAddress(args[0], source.host, source.port))
            fail(fn, "The server must be an xdb handle, or empty for a local table");
    }
    std::string tableName = textArg(args[1], fn, "The table name");
    if (tableName.empty()) throw RuntimeException("The table name must not be empty.");
    std::string action = given(args[2]) ? textArg(args[2], fn, "The action name") : std::string();
    ObjectPtr<StreamTable> table;
    if (source.host.empty()) {
        ConstantSP shared = script::SharedObjects::global().get(tableName);
        if (shared.isNull() || !shared->isTable())
            throw RuntimeException("Can't find shared table '" + tableName + "'.");
        table = ObjectPtr<StreamTable>(dynamic_cast<StreamTable*>(shared.get()));
        if (table.isNull()) throw RuntimeException("Table '" + tableName + "' is not a stream table.");
    }

    streaming::SubscriptionOptions o;
    o.offset = longArg(args[3], fn, "The offset", -1);
    if (o.offset < -1) fail(fn, "The offset must be -1 or a row offset");
    o.handler = args[4];
    if (!given(o.handler) || (o.handler->getType() != DT_FUNCTIONDEF && !o.handler->isTable()))
        fail(fn, "The handler must be a function or a table");
    o.msgAsTable = boolArg(args[5], fn, "msgAsTable", false);
    o.batchSize = longArg(args[6], fn, "The batch size", 0);
    if (o.batchSize < 0) fail(fn, "The batch size must not be negative");
    if (given(args[7])) {
        if (!args[7]->isScalar() || args[7]->isNull() ||
            (args[7]->getCategory() != FLOATING && args[7]->getCategory() != INTEGRAL))
            fail(fn, "The throttle must be a number of seconds");
        o.throttle = args[7]->getDouble();
        if (!(o.throttle >= 0) || !std::isfinite(o.throttle)) fail(fn, "The throttle must not be negative");
    }
    o.hash = longArg(args[8], fn, "The hash", -1);
    o.reconnect = boolArg(args[9], fn, "reconnect", false);
    const ConstantSP& filter = args[10];
    if (given(filter) && !(filter->isScalar() && filter->getCategory() == LITERAL && filter->getString().empty())) {
        if (table.isNull()) {
            // A function runs on this side; values are tested by the node.
            if (filter->getType() != DT_FUNCTIONDEF && filter->isScalar())
                fail(fn, "Over a connection the filter must be a function or a vector of filter-column values");
        } else if (filter->getType() != DT_FUNCTIONDEF && table->getFilterColumnIndex() < 0)
            fail(fn, "Table '" + tableName + "' has no filter column; set one with setStreamTableFilterColumn");
        o.filter = filter;
    }
    o.persistOffset = boolArg(args[11], fn, "persistOffset", false);
    o.timeTrigger = boolArg(args[12], fn, "timeTrigger", false);
    o.handlerNeedMsgId = boolArg(args[13], fn, "handlerNeedMsgId", false);
    if (o.timeTrigger && o.throttle <= 0) fail(fn, "A time trigger needs a positive throttle");
    if (table.isNull()) {
        source.tableName = tableName;
        // The helper's user and password when given, else those the connection logged in with.
        std::string handleUser = "admin", handlePassword;
        remote::handleLogin(args[0], handleUser, handlePassword);
        bool userGiven = given(args[15]) && !args[15]->getString().empty();
        bool passwordGiven = given(args[16]) && !args[16]->getString().empty();
        source.user = userGiven ? args[15]->getString() : handleUser;
        source.password = passwordGiven ? args[16]->getString() : userGiven ? std::string() : handlePassword;
        return new String(streaming::subscribeRemote(source, action, o));
    }
    if (o.offset >= 0 && o.offset < table->firstOffset() && !persistenceInfo(*table).enabled)
        throw RuntimeException("The rows from offset " + std::to_string(o.offset) + " of table '" + tableName +
                               "' are no longer kept.");
    return new String(streaming::subscribe(table, tableName, action, o));
}

ConstantSP OperatorImp::unsubscribeTable(Heap*, std::vector<ConstantSP>& args) {
    const char* fn = "unsubscribeTable";
    if (args.size() < 2) fail(fn, "It takes a server, a table name and an action name");
    args.resize(4, Expression::void_);
    std::string tableName = textArg(args[1], fn, "The table name");
    std::string action = given(args[2]) ? textArg(args[2], fn, "The action name") : std::string();
    bool removeOffset = boolArg(args[3], fn, "removeOffset", true);
    if (!streaming::unsubscribe(tableName, action, removeOffset))
        throw RuntimeException("Table '" + tableName + "' has no subscription named '" + action + "'.");
    return Expression::void_;
}

ConstantSP OperatorImp::getTopicProcessedOffset(Heap*, std::vector<ConstantSP>& args) {
    const char* fn = "getTopicProcessedOffset";
    if (args.size() != 1) fail(fn, "It takes a topic");
    return new Long(streaming::processedOffset(textArg(args[0], fn, "The topic")));
}

ConstantSP OperatorImp::removeTopicOffset(Heap*, std::vector<ConstantSP>& args) {
    const char* fn = "removeTopicOffset";
    if (args.size() != 1) fail(fn, "It takes a topic");
    streaming::removeOffset(textArg(args[0], fn, "The topic"));
    return Expression::void_;
}

ConstantSP OperatorImp::getStreamingStat(Heap*, std::vector<ConstantSP>&) {
    std::vector<streaming::SubscriptionRow> rows = streaming::subscriptionRows();
    int n = static_cast<int>(rows.size());
    auto column = [&](DATA_TYPE type) { return Util::createVector(type, n, n); };
    VectorSP topic = column(DT_STRING), worker = column(DT_INT), type = column(DT_STRING),
             limit = column(DT_LONG), depth = column(DT_LONG), processed = column(DT_LONG),
             lastId = column(DT_LONG), failed = column(DT_LONG), lastFailedId = column(DT_LONG),
             lastFailedTs = column(DT_TIMESTAMP), lastErr = column(DT_STRING), asTable = column(DT_BOOL),
             batch = column(DT_LONG), throttle = column(DT_LONG), hash = column(DT_LONG), filter = column(DT_STRING),
             persist = column(DT_BOOL), timer = column(DT_BOOL), needId = column(DT_BOOL);
    for (int i = 0; i < n; ++i) {
        const streaming::SubscriptionRow& r = rows[i];
        const streaming::SubscriptionOptions& o = *r.options;
        topic->setString(i, r.topic);
        worker->setInt(i, r.workerId);
        type->setString(i, r.remote ? "tcp" : "local");
        // Pending rows stay in the table (or its log) until handed out: appends
        // never wait and nothing is dropped, so no depth short of the offsets bounds them.
        limit->setLong(i, LLONG_MAX);
        depth->setLong(i, r.queueDepth);
        processed->setLong(i, r.processedCount);
        lastId->setLong(i, r.lastMsgId);
        failed->setLong(i, r.failedCount);
        lastFailedId->setLong(i, r.lastFailedMsgId);
        if (r.lastFailedTimestamp == LLONG_MIN)
            lastFailedTs->setNull(i);
        else
            lastFailedTs->setLong(i, r.lastFailedTimestamp);
        lastErr->setString(i, r.lastErrMsg);
        asTable->setBool(i, o.msgAsTable);
        batch->setLong(i, o.batchSize);
        throttle->setLong(i, std::llround(o.throttle * 1000));
        hash->setLong(i, o.hash);
        filter->setString(i, given(o.filter) ? o.filter->getString() : std::string());
        persist->setBool(i, o.persistOffset);
        timer->setBool(i, o.timeTrigger);
        needId->setBool(i, o.handlerNeedMsgId);
    }
    std::vector<std::string> names{"topic",          "workerId",        "type",          "queueDepthLimit",
                                   "queueDepth",     "processedMsgCount", "lastMsgId",   "failedMsgCount",
                                   "lastFailedMsgId", "lastFailedTimestamp", "lastErrMsg", "msgAsTable",
                                   "batchSize",      "throttle",        "hash",          "filter",
                                   "persistOffset",  "timeTrigger",     "handlerNeedMsgId"};
    std::vector<ConstantSP> cols{topic, worker, type,   limit,   depth, processed, lastId,  failed, lastFailedId,
                                 lastFailedTs, lastErr, asTable, batch, throttle, hash, filter, persist, timer, needId};
    DictionarySP d = newDictionary();
    put(d, "subWorkers", Util::createTable(names, cols));
    return d;
}

namespace builtin {

namespace {

ConstantSP publishTableRowsFn(Heap*, Args& a) {
    const char* fn = "publishTableRows";
    return streaming::publishRows(textArg(a[0], fn, "The table name"), longArg(a[1], fn, "The offset", -1),
                                  longArg(a[2], fn, "The row count", 65536),
                                  static_cast<int>(longArg(a[3], fn, "The wait", 100)),
                                  a.size() > 4 ? a[4] : Expression::void_,
                                  a.size() > 5 && boolArg(a[5], fn, "oneAppend", false));
}

template <ConstantSP (*F)(Heap*, std::vector<ConstantSP>&)>
ConstantSP entry(Heap* heap, Args& a) {
    return F(heap, a);
}

}  // namespace

const Family streamingFunctions{{
    {"streamTable", &entry<&OperatorImp::streamTable>, 1, 3, Kind::System},
    {"setStreamTableTimestamp", &entry<&OperatorImp::setStreamTableTimestamp>, 2, 2, Kind::System},
    {"setStreamTableFilterColumn", &entry<&OperatorImp::setStreamTableFilterColumn>, 2, 2, Kind::System},
    {"getStreamTableProperty", &entry<&OperatorImp::getStreamTableProperty>, 1, 1, Kind::System},
    {"getPersistenceMeta", &entry<&OperatorImp::getPersistenceMeta>, 1, 1, Kind::System},
    {"enableTablePersistence", &entry<&OperatorImp::enableTablePersistence>, 1, 10, Kind::System},
    {"disableTablePersistence", &entry<&OperatorImp::disableTablePersistence>, 1, 1, Kind::System},
    {"clearTablePersistence", &entry<&OperatorImp::clearTablePersistence>, 1, 1, Kind::System},
    {"enableTableCachePurge", &entry<&OperatorImp::enableTableCachePurge>, 2, 5, Kind::System},
    {"subscribeTable", &entry<&OperatorImp::subscribeTable>, 3, 18, Kind::System},
    {"unsubscribeTable", &entry<&OperatorImp::unsubscribeTable>, 2, 4, Kind::System},
    {"getTopicProcessedOffset", &entry<&OperatorImp::getTopicProcessedOffset>, 1, 1, Kind::System},
    {"removeTopicOffset", &entry<&OperatorImp::removeTopicOffset>, 1, 1, Kind::System},
    {"getStreamingStat", &entry<&OperatorImp::getStreamingStat>, 0, 0, Kind::System},
    // What a node answers subscribers over a connection:
    // publishTableRows(table, offset, maxRows, waitMs, [filter], [oneAppend]).
    {"publishTableRows", &publishTableRowsFn, 4, 6, Kind::System},
}};

}  // namespace builtin
}  // namespace qrn
