// The built-ins of stream tables and subscriptions, and the OperatorImp
// entries the binding calls.
#include <climits>
#include <cmath>

#include "AnyVector.h"
#include "Concurrent.h"
#include "ContainerUtil.h"
#include "Dictionary.h"
#include "Exceptions.h"
#include "Expression.h"
#include "FunctionDef.h"
#include "Heap.h"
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

using builtin::Call;

using builtin::fail;

// True only when the pointer is set and the value does not report isNothing; the argument helpers
// below use it to tell an omitted argument, which takes the caller's default, from one that was
// written out.
bool given(const ConstantSP& v) { return !v.isNull() && !v->isNothing(); }

// Accepts only a StreamTable, so an ordinary in-memory table fails here too. The message names the
// first argument because every caller passes the table first; fail is expected not to return, so
// the dereference below only runs on a match.
StreamTable& streamTableArg(const ConstantSP& v, const char* fn) {
    auto* t = v.isNull() ? nullptr : dynamic_cast<StreamTable*>(v.get());
    if (!t) fail(fn, "The first argument must be a stream table");
    return *t;
}

// The same check as streamTableArg, but the checked table comes back as an ObjectPtr for calls
// such as enablePersistence that take one.
ObjectPtr<StreamTable> streamTablePtr(const ConstantSP& v, const char* fn) {
    return ObjectPtr<StreamTable>(&streamTableArg(v, fn));
}

// Only a scalar of the LITERAL category passes; an empty string is accepted, so callers that need
// a non-empty name check for it themselves.
std::string textArg(const ConstantSP& v, const char* fn, const char* what) {
    if (v.isNull() || !v->isScalar() || v->getCategory() != LITERAL) fail(fn, std::string(what) + " must be a string");
    return v->getString();
}

// An omitted value yields the default; a null scalar fails rather than falling back. The category
// is not checked, so any non-zero scalar, for example the integer 2, reads as true.
bool streamBoolArg(const ConstantSP& v, const char* fn, const char* what, bool otherwise) {
    if (!given(v)) return otherwise;
    if (!v->isScalar() || v->isNull()) fail(fn, std::string(what) + " must be a boolean");
    return v->getBool() != 0;
}

// Integral and logical scalars pass (true gives 1); a floating value such as 1.5 or a null integer
// fails instead of being truncated or defaulted.
long long longArg(const ConstantSP& v, const char* fn, const char* what, long long otherwise) {
    if (!given(v)) return otherwise;
    if (!v->isScalar() || v->getCategory() != INTEGRAL && v->getCategory() != LOGICAL || v->isNull())
        fail(fn, std::string(what) + " must be an integer");
    return v->getLong();
}

// Builds the stream table from the column objects of the given table, in its column order and
// under its names. The result takes hold of the new object before setName runs, so the table is
// still owned if a later call throws. The generated name with setUnnamed marks a table the script
// has not named.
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

// Keys are strings and values of any type, the shape that the property and statistics built-ins
// return.
DictionarySP newDictionary() {
    return Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr, true);
}

// Wraps the key in a String scalar, which is the form the dictionary's set expects.
void put(const DictionarySP& d, const std::string& key, const ConstantSP& value) { d->set(new String(key), value); }

// Two call forms, told apart by the argument count: one table to copy, or capacity:size with
// column names and types. Any other count reaches the three-argument checks and fails there.
ConstantSP streamTableFn(Call& c) {
    const char* fn = c.name;
    if (c.size() == 1) {
        if (c[0].isNull() || !c[0]->isTable()) c.fail("The argument must be a table");
        // Rows of one moment: another thread may be appending to the table.
        ConstantSP view = readView(c[0]);
        const Table& source = static_cast<const Table&>(*view);
        ObjectPtr<Table> copy;
        // getSubTable(0, size) takes every row of the snapshot, so rows appended after readView
        // returned are not copied; tables that are not AbstractTable are refused.
        if (auto* basic = dynamic_cast<const AbstractTable*>(&source))
            copy = basic->getSubTable(0, source.size());
        else
            c.fail("The argument must be an in-memory table");
        return newStreamTable(copy);
    }
    if (c.size() != 3 || c[0].isNull() || !c[0]->isPair())
        c.fail("The arguments must be capacity:size, the column names and the column types");
    // The pair gives the capacity first and the size second, read as two longs.
    long long capacity = c[0]->getLong(0), size = c[0]->getLong(1);
    // Both values are later cast to int, so anything outside 0..INT_MAX is refused before the
    // cast; LLONG_MIN is refused together with the negative values.
    if (capacity == LLONG_MIN || size == LLONG_MIN || size < 0 || capacity < 0 || size > INT_MAX ||
        capacity > INT_MAX)
        c.fail("The size and capacity must be non-negative integers below 2^31");
    // A capacity below the size is raised to it: 0:100 becomes capacity 100 with 100 rows.
    if (capacity < size) capacity = size;
    std::vector<std::string> names;
    std::vector<int> types;
    const ConstantSP& n = c[1];
    const ConstantSP& t = c[2];
    if (n.isNull() || n->getCategory() != LITERAL) c.fail("The column names must be strings");
    // A scalar name or type counts as one column, so a single column can be declared without
    // vectors. Names ["a","b"] with a scalar type give 2 against 1 and fail.
    INDEX count = n->isScalar() ? 1 : n->size();
    INDEX typeCount = t->isScalar() ? 1 : t->size();
    if (count != typeCount) c.fail("The column names and types must have the same length");
    for (INDEX i = 0; i < count; ++i) {
        names.push_back(n->isScalar() ? n->getString() : n->getString(i));
        ConstantSP type = t->isScalar() ? t : t->get(i);
        // A type given as text is looked up by name, and DT_VOID from the lookup means the name is
        // unknown. A type given as a number is taken as a type code as it stands.
        if (type->getCategory() == LITERAL) {
            DATA_TYPE code = Util::getDataType(type->getString());
            if (code == DT_VOID) c.fail("Unknown data type " + type->getString());
            types.push_back(code);
        } else {
            types.push_back(type->getInt());
        }
    }
    ObjectPtr<Table> shape =
        Util::createTable(names, types, static_cast<int>(size), static_cast<int>(capacity));
    // A null from createTable covers name or type combinations it cannot build, such as duplicate
    // names.
    if (shape.isNull()) c.fail("Invalid column names or types");
    return newStreamTable(shape);
}

// Records the column on the table itself; this built-in only checks that a column name text was
// given.
ConstantSP setStreamTableTimestampFn(Call& c) {
    const char* fn = c.name;
    if (c.size() != 2) c.fail("It takes a stream table and a column name");
    streamTableArg(c[0], fn).setTimestampColumn(textArg(c[1], fn, "The column name"));
    return Expression::void_;
}

// Records the filter column that subscribeTable later requires, through getFilterColumnIndex,
// before it accepts a value filter on a local table.
ConstantSP setStreamTableFilterColumnFn(Call& c) {
    const char* fn = c.name;
    if (c.size() != 2) c.fail("It takes a stream table and a column name");
    streamTableArg(c[0], fn).setFilterColumn(textArg(c[1], fn, "The column name"));
    return Expression::void_;
}

// Two modes: purge by row count (table, size), or purge by time (table, NULL, column, interval,
// retention). Each call builds a fresh CachePurge, so it replaces the whole earlier setting rather
// than merging into it.
ConstantSP enableTableCachePurgeFn(Call& c) {
    const char* fn = c.name;
    if (c.size() != 2 && c.size() != 5) c.fail("It takes (table, size) or (table, void, column, interval, retention)");
    StreamTable& table = streamTableArg(c[0], fn);
    CachePurge purge;
    // NULL for the size, as the signature shows, asks for the purge by time.
    if (given(c[1]) && c[1]->getType() != DT_VOID) {
        purge.size = longArg(c[1], fn, "The cache size", 0);
        // Zero is refused, so a size purge always keeps at least one row.
        if (purge.size <= 0) c.fail("The cache size must be positive");
    } else {
        // The time route needs all five arguments, each present and non-null; a missing one fails
        // before any type check runs.
        if (c.size() != 5 || !given(c[2]) || c[2]->isNull() || !given(c[3]) || c[3]->isNull() ||
            !given(c[4]) || c[4]->isNull())
            c.fail("A cache purge needs a size, or a time column, a purge interval and a retention time");
        purge.timeColumn = textArg(c[2], fn, "The time column");
        // Both spans must be durations; a plain integer such as 60 is refused here instead of
        // being read in some unit.
        if (c[3]->getType() != DT_DURATION || c[4]->getType() != DT_DURATION)
            c.fail("The purge interval and retention time must be durations");
        purge.interval = c[3];
        purge.retention = c[4];
    }
    table.setCachePurge(purge);
    return Expression::void_;
}

// Collects the table's settings and row counts into a dictionary with fixed key names.
ConstantSP getStreamTablePropertyFn(Call& c) {
    const char* fn = c.name;
    if (c.size() != 1) c.fail("It takes a stream table");
    StreamTable& table = streamTableArg(c[0], fn);
    // One moment's figures: an append may add rows, purge them and move their storage meanwhile.
    LockGuard<Mutex> guard(table.getLock());
    // Purge settings, persistence figures and offsets are all read under the table lock taken just
    // above.
    CachePurge purge = table.getCachePurge();
    DictionarySP d = newDictionary();
    PersistenceInfo info = persistenceInfo(table);
    long long total = table.totalRows(), first = table.firstOffset();
    put(d, "persisted", new Bool(info.enabled));
    put(d, "cachePurgeEnabled", new Bool(purge.enabled));
    put(d, "filterColumn", new String(table.getFilterColumn()));
    put(d, "timeStampColumn", new String(table.getTimestampColumn()));
    // The purge size is reported when a purge is enabled; otherwise the persistence cache size is.
    put(d, "cacheSize", new Long(purge.enabled ? purge.size : info.cacheSize));
    put(d, "cachePurgeTimeColumn", new String(purge.timeColumn));
    // Interval and retention are unset for a size purge, so they are reported as null durations,
    // not as missing keys.
    put(d, "cachePurgeInterval", purge.interval.isNull() ? Util::createNullConstant(DT_DURATION) : purge.interval);
    put(d, "cacheRetentionTime", purge.retention.isNull() ? Util::createNullConstant(DT_DURATION) : purge.retention);
    // Rows before firstOffset are no longer in memory: with 1000 rows in total and a first offset
    // of 400, 600 are reported.
    put(d, "rowsInMemory", new Long(total - first));
    put(d, "totalRows", new Long(total));
    put(d, "memoryUsed", new Long(table.getAllocatedMemory()));
    return d;
}

// The same locked snapshot as getStreamTableProperty, but with the persistence figures added.
ConstantSP getPersistenceMetaFn(Call& c) {
    const char* fn = c.name;
    if (c.size() != 1) c.fail("It takes a stream table");
    StreamTable& table = streamTableArg(c[0], fn);
    LockGuard<Mutex> guard(table.getLock());
    PersistenceInfo info = persistenceInfo(table);
    DictionarySP d = newDictionary();
    long long total = table.totalRows(), first = table.firstOffset();
    put(d, "sizeInMemory", new Long(total - first));
    put(d, "asynWrite", new Bool(info.asynWrite));
    // With persistence on, the persisted row count is reported; without it, the table's own total.
    put(d, "totalSize", new Long(info.enabled ? info.totalRows : total));
    put(d, "compress", new Bool(info.compress));
    put(d, "memoryOffset", new Long(first));
    put(d, "retentionMinutes", new Long(info.retentionMinutes));
    put(d, "persistenceDir", new String(info.directory));
    put(d, "hashValue", new Long(info.hashValue));
    put(d, "diskOffset", new Long(info.diskOffset));
    return d;
}

ConstantSP enableTablePersistenceFn(Call& c) {
    const char* fn = c.name;
    // Padding to ten with void lets every optional setting be read by index, where given() turns
    // the gap into its default.
    if (c.args.empty() || c.size() > 10) c.fail("It takes a stream table and up to nine settings");
    c.args.resize(10, Expression::void_);
    ObjectPtr<StreamTable> table = streamTablePtr(c[0], fn);
    PersistenceSettings s;
    s.asynWrite = streamBoolArg(c[1], fn, "asynWrite", true);
    s.compress = streamBoolArg(c[2], fn, "compress", true);
    s.cacheSize = longArg(c[3], fn, "cacheSize", 0);
    s.retentionMinutes = longArg(c[4], fn, "retentionMinutes", 1440);
    // The flush mode is read as an integer and mapped to the sync flag; only 0 and 1 pass, so 2
    // fails.
    long long mode = longArg(c[5], fn, "The flush mode", 0);
    if (mode != 0 && mode != 1) c.fail("The flush mode must be 0 (async) or 1 (sync)");
    s.sync = mode == 1;
    s.preCache = longArg(c[9], fn, "preCache", -1);
    // Zero, the default, passes; only a negative size fails.
    if (s.cacheSize < 0) c.fail("The cache size must not be negative");
    // The three purge settings are all or none: any one given requires the other two, and none of
    // them may be null.
    if (given(c[6]) || given(c[7]) || given(c[8])) {
        std::vector<ConstantSP> purge{c[0], Expression::void_, c[6], c[7], c[8]};
        CachePurge p;
        if (!given(c[6]) || !given(c[7]) || !given(c[8]) || c[6]->isNull() || c[7]->isNull() ||
            c[8]->isNull())
            c.fail("The purge time column, interval and retention time must be given together");
        // Interval and retention are stored as given, without the duration check that
        // enableTableCachePurge applies.
        p.timeColumn = textArg(c[6], fn, "The purge time column");
        p.interval = c[7];
        p.retention = c[8];
        s.purge = p;
    }
    enablePersistence(table, s);
    return Expression::void_;
}

// Passes false as the second argument to disablePersistence; clearTablePersistence makes the same
// call with true.
ConstantSP disableTablePersistenceFn(Call& c) {
    const char* fn = c.name;
    if (c.size() != 1) c.fail("It takes a stream table");
    disablePersistence(streamTableArg(c[0], fn), false);
    return Expression::void_;
}

ConstantSP clearTablePersistenceFn(Call& c) {
    const char* fn = c.name;
    if (c.size() != 1) c.fail("It takes a stream table");
    disablePersistence(streamTableArg(c[0], fn), true);
    return Expression::void_;
}

// ---------------------------------------------------------------- subscriptions

ConstantSP subscribeTableFn(Call& c) {
    // Validates the eighteen possible settings, then subscribes either to a local shared stream
    // table or through a remote handle. The choice between the two depends only on whether a
    // server host was found.
    const char* fn = c.name;
    if (c.size() < 3) c.fail("It takes at least a server, a table name and an action name");
    // Padding to 18 keeps the reads up to c[16] in range even for a three-argument call.
    c.args.resize(18, Expression::void_);
    streaming::RemoteSource source;
    // An omitted server or an empty string leaves source.host empty, which selects the local path
    // below; anything else must resolve through handleAddress.
    if (given(c[0]) && !(c[0]->getCategory() == LITERAL && c[0]->getString().empty())) {
        if (!remote::handleAddress(c[0], source.host, source.port))
            c.fail("The server must be an xdb handle, or empty for a local table");
    }
    std::string tableName = textArg(c[1], fn, "The table name");
    if (tableName.empty()) throw RuntimeException("The table name must not be empty.");
    std::string action = given(c[2]) ? textArg(c[2], fn, "The action name") : std::string();
    ObjectPtr<StreamTable> table;
    if (source.host.empty()) {
        // Local subscriptions find the table by its shared name, so a table that was never shared
        // cannot be subscribed this way.
        ConstantSP shared = script::SharedObjects::global().get(tableName);
        if (shared.isNull() || !shared->isTable())
            throw RuntimeException("Can't find shared table '" + tableName + "'.");
        table = ObjectPtr<StreamTable>(dynamic_cast<StreamTable*>(shared.get()));
        if (table.isNull()) throw RuntimeException("Table '" + tableName + "' is not a stream table.");
    }

    streaming::SubscriptionOptions o;
    // -1, the default, is the only negative offset allowed; -2 fails.
    o.offset = longArg(c[3], fn, "The offset", -1);
    if (o.offset < -1) c.fail("The offset must be -1 or a row offset");
    o.handler = c[4];
    // The handler is required even though it is the fifth argument; a function or a table is
    // accepted.
    if (!given(o.handler) || (o.handler->getType() != DT_FUNCTIONDEF && !o.handler->isTable()))
        c.fail("The handler must be a function or a table");
    o.msgAsTable = streamBoolArg(c[5], fn, "msgAsTable", false);
    o.batchSize = longArg(c[6], fn, "The batch size", 0);
    if (o.batchSize < 0) c.fail("The batch size must not be negative");
    // The throttle is in seconds and may be fractional, for example 0.5. A NaN fails the >= 0 test
    // and an infinity fails isfinite, so both reach the error.
    if (given(c[7])) {
        if (!c[7]->isScalar() || c[7]->isNull() ||
            (c[7]->getCategory() != FLOATING && c[7]->getCategory() != INTEGRAL))
            c.fail("The throttle must be a number of seconds");
        o.throttle = c[7]->getDouble();
        if (!(o.throttle >= 0) || !std::isfinite(o.throttle)) c.fail("The throttle must not be negative");
    }
    o.hash = longArg(c[8], fn, "The hash", -1);
    o.reconnect = streamBoolArg(c[9], fn, "reconnect", false);
    const ConstantSP& filter = c[10];
    // NULL, as for any argument left out, and an empty text ask for no filter.
    const bool noFilter = !given(filter) || (filter->isScalar() && filter->getType() == DT_VOID) ||
                          (filter->isScalar() && filter->getCategory() == LITERAL && filter->getString().empty());
    if (!noFilter) {
        // Over a connection, any non-scalar (a vector of values) or a function passes. A local
        // table instead needs a function or an existing filter column.
        if (table.isNull()) {
            // A function runs on this side; values are tested by the node.
            if (filter->getType() != DT_FUNCTIONDEF && filter->isScalar())
                c.fail("Over a connection the filter must be a function or a vector of filter-column values");
        } else if (filter->getType() != DT_FUNCTIONDEF && table->getFilterColumnIndex() < 0)
            c.fail("Table '" + tableName + "' has no filter column; set one with setStreamTableFilterColumn");
        o.filter = filter;
    }
    o.persistOffset = streamBoolArg(c[11], fn, "persistOffset", false);
    o.timeTrigger = streamBoolArg(c[12], fn, "timeTrigger", false);
    o.handlerNeedMsgId = streamBoolArg(c[13], fn, "handlerNeedMsgId", false);
    // The subscription records the user acting on this heap.
    o.user = actingUser(c.heap);
    // Runs after both values are parsed, so a time trigger with the throttle omitted or set to 0
    // is refused.
    if (o.timeTrigger && o.throttle <= 0) c.fail("A time trigger needs a positive throttle");
    if (table.isNull()) {
        source.tableName = tableName;
        // The helper's user and password when given, else those the connection logged in with.
        std::string handleUser = "admin", handlePassword;
        remote::handleLogin(c[0], handleUser, handlePassword);
        // A user or password given as an empty string counts as not given.
        bool userGiven = given(c[15]) && !c[15]->getString().empty();
        bool passwordGiven = given(c[16]) && !c[16]->getString().empty();
        source.user = userGiven ? c[15]->getString() : handleUser;
        // A given user without a password gets an empty password, not the handle's. For example,
        // user "u1" with password "" sends u1 with an empty password, so the handle's password
        // never goes with a different user.
        source.password = passwordGiven ? c[16]->getString() : userGiven ? std::string() : handlePassword;
        return new String(streaming::subscribeRemote(source, action, o));
    }
    // Rows before firstOffset can only be replayed from persistence. With a first offset of 400,
    // asking for offset 100 fails unless persistence is on; -1 skips the check.
    if (o.offset >= 0 && o.offset < table->firstOffset() && !persistenceInfo(*table).enabled)
        throw RuntimeException("The rows from offset " + std::to_string(o.offset) + " of table '" + tableName +
                               "' are no longer kept.");
    return new String(streaming::subscribe(table, tableName, action, o));
}

// Removes the subscription named by table and action; the server argument is not read here.
ConstantSP unsubscribeTableFn(Call& c) {
    const char* fn = c.name;
    if (c.size() < 2) c.fail("It takes a server, a table name and an action name");
    c.args.resize(4, Expression::void_);
    std::string tableName = textArg(c[1], fn, "The table name");
    // An omitted action means the empty name, which is what subscribeTable stores when its action
    // is omitted.
    std::string action = given(c[2]) ? textArg(c[2], fn, "The action name") : std::string();
    bool removeOffset = streamBoolArg(c[3], fn, "removeOffset", true);
    // A false result means no subscription matched, and that becomes an error naming both the
    // table and the action.
    if (!streaming::unsubscribe(tableName, action, removeOffset))
        throw RuntimeException("Table '" + tableName + "' has no subscription named '" + action + "'.");
    return Expression::void_;
}

ConstantSP getTopicProcessedOffsetFn(Call& c) {
    const char* fn = c.name;
    if (c.size() != 1) c.fail("It takes a topic");
    // Returns the offset that streaming::processedOffset reports for the topic text.
    return new Long(streaming::processedOffset(textArg(c[0], fn, "The topic")));
}

ConstantSP removeTopicOffsetFn(Call& c) {
    const char* fn = c.name;
    if (c.size() != 1) c.fail("It takes a topic");
    // The topic is the only argument and must be text.
    streaming::removeOffset(textArg(c[0], fn, "The topic"));
    return Expression::void_;
}

// Builds one row per subscription from a single call to subscriptionRows, so all columns describe
// the same moment.
ConstantSP getStreamingStatFn(Call& c) {
    std::vector<streaming::SubscriptionRow> rows = streaming::subscriptionRows();
    int n = static_cast<int>(rows.size());
    // Each column is created with length and capacity n, so the loop fills positions 0..n-1 with
    // setters instead of appending.
    auto column = [&](DATA_TYPE type) { return Util::createVector(type, n, n); };
    VectorSP topic = column(DT_STRING), worker = column(DT_INT), type = column(DT_STRING),
             limit = column(DT_LONG), depth = column(DT_LONG), processed = column(DT_LONG),
             lastId = column(DT_LONG), failed = column(DT_LONG), lastFailedId = column(DT_LONG),
             lastFailedTs = column(DT_TIMESTAMP), lastErr = column(DT_STRING), asTable = column(DT_BOOL),
             batch = column(DT_LONG), throttle = column(DT_LONG), hash = column(DT_LONG), filter = column(DT_STRING),
             persist = column(DT_BOOL), timer = column(DT_BOOL), needId = column(DT_BOOL);
    for (int i = 0; i < n; ++i) {
        const streaming::SubscriptionRow& r = rows[i];
        // Every row is expected to carry its options, since they are dereferenced without a check.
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
        // LLONG_MIN marks a subscription that has never failed; it is stored as a null timestamp.
        if (r.lastFailedTimestamp == LLONG_MIN)
            lastFailedTs->setNull(i);
        else
            lastFailedTs->setLong(i, r.lastFailedTimestamp);
        lastErr->setString(i, r.lastErrMsg);
        asTable->setBool(i, o.msgAsTable);
        batch->setLong(i, o.batchSize);
        // The throttle is kept in seconds but shown in milliseconds, rounded: 0.25 becomes 250.
        throttle->setLong(i, std::llround(o.throttle * 1000));
        hash->setLong(i, o.hash);
        // A function filter, like a value filter, is shown through getString; no filter shows an
        // empty string.
        filter->setString(i, given(o.filter) ? o.filter->getString() : std::string());
        persist->setBool(i, o.persistOffset);
        timer->setBool(i, o.timeTrigger);
        needId->setBool(i, o.handlerNeedMsgId);
    }
    // Names and columns pair up by position, so a new column must be added at the same place in
    // both lists.
    std::vector<std::string> names{"topic",          "workerId",        "type",          "queueDepthLimit",
                                   "queueDepth",     "processedMsgCount", "lastMsgId",   "failedMsgCount",
                                   "lastFailedMsgId", "lastFailedTimestamp", "lastErrMsg", "msgAsTable",
                                   "batchSize",      "throttle",        "hash",          "filter",
                                   "persistOffset",  "timeTrigger",     "handlerNeedMsgId"};
    std::vector<ConstantSP> cols{topic, worker, type,   limit,   depth, processed, lastId,  failed, lastFailedId,
                                 lastFailedTs, lastErr, asTable, batch, throttle, hash, filter, persist, timer, needId};
    DictionarySP d = newDictionary();
    // The table is returned inside a dictionary under the single key subWorkers.
    put(d, "subWorkers", Util::createTable(names, cols));
    return d;
}

// The binding and other engines call these through OperatorImp; they keep their registered names.
template <builtin::Body F>
ConstantSP callStreamingAs(const char* name, Heap* heap, std::vector<ConstantSP>& args) {
    // The name travels with the call and is used in failure messages and as fn for the argument
    // helpers.
    Call c{heap, args, name};
    return F(c);
}

}  // namespace

// Each entry below forwards to the same body the script built-in uses, under the built-in's own
// name, so the errors read the same whichever way the call arrives.
ConstantSP OperatorImp::streamTable(Heap* heap, std::vector<ConstantSP>& args) {
    return callStreamingAs<&streamTableFn>("streamTable", heap, args);
}
ConstantSP OperatorImp::setStreamTableTimestamp(Heap* heap, std::vector<ConstantSP>& args) {
    return callStreamingAs<&setStreamTableTimestampFn>("setStreamTableTimestamp", heap, args);
}
ConstantSP OperatorImp::setStreamTableFilterColumn(Heap* heap, std::vector<ConstantSP>& args) {
    return callStreamingAs<&setStreamTableFilterColumnFn>("setStreamTableFilterColumn", heap, args);
}
ConstantSP OperatorImp::enableTableCachePurge(Heap* heap, std::vector<ConstantSP>& args) {
    return callStreamingAs<&enableTableCachePurgeFn>("enableTableCachePurge", heap, args);
}
ConstantSP OperatorImp::getStreamTableProperty(Heap* heap, std::vector<ConstantSP>& args) {
    return callStreamingAs<&getStreamTablePropertyFn>("getStreamTableProperty", heap, args);
}
ConstantSP OperatorImp::getPersistenceMeta(Heap* heap, std::vector<ConstantSP>& args) {
    return callStreamingAs<&getPersistenceMetaFn>("getPersistenceMeta", heap, args);
}
ConstantSP OperatorImp::enableTablePersistence(Heap* heap, std::vector<ConstantSP>& args) {
    return callStreamingAs<&enableTablePersistenceFn>("enableTablePersistence", heap, args);
}
ConstantSP OperatorImp::disableTablePersistence(Heap* heap, std::vector<ConstantSP>& args) {
    return callStreamingAs<&disableTablePersistenceFn>("disableTablePersistence", heap, args);
}
ConstantSP OperatorImp::clearTablePersistence(Heap* heap, std::vector<ConstantSP>& args) {
    return callStreamingAs<&clearTablePersistenceFn>("clearTablePersistence", heap, args);
}
ConstantSP OperatorImp::subscribeTable(Heap* heap, std::vector<ConstantSP>& args) {
    return callStreamingAs<&subscribeTableFn>("subscribeTable", heap, args);
}
ConstantSP OperatorImp::unsubscribeTable(Heap* heap, std::vector<ConstantSP>& args) {
    return callStreamingAs<&unsubscribeTableFn>("unsubscribeTable", heap, args);
}
ConstantSP OperatorImp::getTopicProcessedOffset(Heap* heap, std::vector<ConstantSP>& args) {
    return callStreamingAs<&getTopicProcessedOffsetFn>("getTopicProcessedOffset", heap, args);
}
ConstantSP OperatorImp::removeTopicOffset(Heap* heap, std::vector<ConstantSP>& args) {
    return callStreamingAs<&removeTopicOffsetFn>("removeTopicOffset", heap, args);
}
ConstantSP OperatorImp::getStreamingStat(Heap* heap, std::vector<ConstantSP>& args) {
    return callStreamingAs<&getStreamingStatFn>("getStreamingStat", heap, args);
}

namespace builtin {

namespace {

// There is no padding here, so arguments 4 and 5 are read only when present. The first four rely
// on the registered minimum of four, with defaults of offset -1, 65536 rows and a wait of 100.
ConstantSP publishTableRowsFn(Call& c) {
    const char* fn = c.name;
    return streaming::publishRows(c.heap, textArg(c[0], fn, "The table name"), longArg(c[1], fn, "The offset", -1),
                                  longArg(c[2], fn, "The row count", 65536),
                                  static_cast<int>(longArg(c[3], fn, "The wait", 100)),
                                  c.size() > 4 ? c[4] : Expression::void_,
                                  c.size() > 5 && streamBoolArg(c[5], fn, "oneAppend", false));
}

}  // namespace

// In each registration the two numbers bound the argument count, matching the checks in its body:
// 1 to 3 for streamTable, 3 to 18 for subscribeTable, 4 to 6 for publishTableRows.
const Family streamingFunctions{{
    fn<"streamTable", &streamTableFn>(1, 3, Kind::System,
                                      "streamTable(table) or streamTable(capacity:size, colNames, colTypes)"),
    fn<"setStreamTableTimestamp", &setStreamTableTimestampFn>(2, 2, Kind::System,
                                                              "setStreamTableTimestamp(table, column)"),
    fn<"setStreamTableFilterColumn", &setStreamTableFilterColumnFn>(2, 2, Kind::System,
                                                                    "setStreamTableFilterColumn(table, column)"),
    fn<"getStreamTableProperty", &getStreamTablePropertyFn>(1, 1, Kind::System, "getStreamTableProperty(table)"),
    fn<"getPersistenceMeta", &getPersistenceMetaFn>(1, 1, Kind::System, "getPersistenceMeta(table)"),
    fn<"enableTablePersistence", &enableTablePersistenceFn>(1, 10, Kind::System,
                                                            "enableTablePersistence(table, [asynWrite=true], [compress=true], [cacheSize], [retentionMinutes=1440], [flushMode=0], [timeColumn], [purgeInterval], [purgeRetention], [preCache])"),
    fn<"disableTablePersistence", &disableTablePersistenceFn>(1, 1, Kind::System, "disableTablePersistence(table)"),
    fn<"clearTablePersistence", &clearTablePersistenceFn>(1, 1, Kind::System, "clearTablePersistence(table)"),
    fn<"enableTableCachePurge", &enableTableCachePurgeFn>(2, 5, Kind::System,
                                                          "enableTableCachePurge(table, cacheSize) or enableTableCachePurge(table, NULL, timeColumn, interval, retention)"),
    fn<"subscribeTable", &subscribeTableFn>(3, 18, Kind::System,
                                            "subscribeTable([server], tableName, [actionName], [offset=-1], handler, [msgAsTable=false], [batchSize=0], [throttle], [hash], [reconnect=false], [filter], [persistOffset=false], [timeTrigger=false], [handlerNeedMsgId=false], ..., [userName], [password])"),
    fn<"unsubscribeTable", &unsubscribeTableFn>(2, 4, Kind::System,
                                                "unsubscribeTable([server], tableName, [actionName], [removeOffset=true])"),
    fn<"getTopicProcessedOffset", &getTopicProcessedOffsetFn>(1, 1, Kind::System, "getTopicProcessedOffset(topic)"),
    fn<"removeTopicOffset", &removeTopicOffsetFn>(1, 1, Kind::System, "removeTopicOffset(topic)"),
    fn<"getStreamingStat", &getStreamingStatFn>(0, 0, Kind::System, "getStreamingStat()"),
    // What a node answers subscribers over a connection:
    // publishTableRows(table, offset, maxRows, waitMs, [filter], [oneAppend]).
    fn<"publishTableRows", &publishTableRowsFn>(4, 6, Kind::System,
                                                "publishTableRows(table, offset, maxRows, waitMs, [filter], [oneAppend])"),
}};

}  // namespace builtin
}  // namespace qrn
