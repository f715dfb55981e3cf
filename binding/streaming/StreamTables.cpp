/*
 * Exposes host stream tables and subscriptions to Python. Creating or converting a table, reading
 * its properties and persistence state, and changing its persistence or cache purge all go through
 * call(), which holds the table's lock through TableHold while a host operator runs. A
 * subscription starts as a PellanSubscribeHelper, built from a shared local table or a connection
 * plus options. It is submitted with the interpreter lock released and gives back a PellanTopic,
 * whose node/table/action text is used for statistics, offsets and unsubscribing.
 * registerStreamTables installs scopes that take or release the interpreter lock around host
 * streaming work, and stops all streaming at runtime cleanup, at interpreter exit and through
 * atexit.
 */
#include "streaming/StreamTables.h"

#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <tuple>
#include <vector>

#include "Dictionary.h"
#include "Expression.h"
#include "FunctionDef.h"
#include "OperatorImp.h"
#include "Scalar.h"
#include "ScalarUtil.h"
#include "StreamTable.h"
#include "Table.h"
#include "Util.h"
#include "VectorUtil.h"
#include "convert/Converter.h"
#include "functions/PellanFunctionDef.h"
#include "module/BindExceptions.h"
#include "module/CurrentHeap.h"
#include "module/InterpreterExit.h"
#include "module/Runtime.h"
#include "values/WrapConstant.h"

namespace vudore_vadezizi {

namespace {

using converter::Converter;
using converter::TableChecker;

// The host's shared void value, used below for omitted arguments and for members missing from host
// dictionaries.
ConstantSP voidValue() { return qrn::Expression::void_; }
ConstantSP str(const std::string& s) { return new qrn::String(s); }
ConstantSP boolean(bool b) { return new qrn::Bool(b ? 1 : 0); }
ConstantSP longValue(long long v) { return new qrn::Long(v); }

// A call on a stream table holds the table's lock the binding's one way first (TableHold): a script
// holding it may be calling a Python function, which needs the interpreter lock this thread holds.
ConstantSP call(qrn::ConstantSP (*op)(qrn::Heap*, std::vector<ConstantSP>&), std::vector<ConstantSP> args) {
    // The first argument is taken as the table to hold. An empty argument list, as for
    // getStreamingStat, holds nothing.
    TableHold hold(args.empty() ? ConstantSP() : args[0]);
    return op(getCurrentHeap(), args);
}

// An empty host string becomes None, so Python sees an unset column name as None rather than "".
py::object optionalText(const std::string& s) {
    if (s.empty()) return py::none();
    return py::str(s);
}

// A key absent from the host dictionary reads as the void value, so the accessors below convert
// void instead of failing on a null pointer.
ConstantSP member(const ConstantSP& dict, const char* key) {
    ConstantSP v = dict->getMember(std::string(key));
    return v.isNull() ? voidValue() : v;
}

long long memberLong(const ConstantSP& dict, const char* key) { return member(dict, key)->getLong(); }
bool memberBool(const ConstantSP& dict, const char* key) { return member(dict, key)->getBool() != 0; }
std::string memberText(const ConstantSP& dict, const char* key) { return member(dict, key)->getString(); }

// Casts self to the stream-table wrapper; a self of any other type raises pybind11's cast error.
const ConstantSP& tableOf(const py::object& self) { return self.cast<const PellanStreamingTable&>().getConstant(); }

// ---- create_stream_table / convert_stream_table

py::object createStreamTable(const py::dict& schema, unsigned long long second, unsigned long long third) {
    // Both counts are stored as 32-bit ints in the host pair, so values from 2^31 up are rejected
    // here. The unsigned parameters make pybind11 refuse negative Python ints before this runs.
    if (second >= (1ULL << 31) || third >= (1ULL << 31))
        throw BindProgrammingException("The size and capacity of a stream table must be less than 2^31.");
    // TableChecker turns the Python schema into column specs in order. The name and type vectors
    // start empty with room for that many columns.
    TableChecker checker(schema);
    qrn::VectorSP names = qrn::Util::createVector(qrn::DT_STRING, 0, static_cast<qrn::INDEX>(checker.columns().size()));
    qrn::VectorSP types = qrn::Util::createVector(qrn::DT_INT, 0, static_cast<qrn::INDEX>(checker.columns().size()));
    for (const auto& [name, spec] : checker.columns()) {
        names->append(str(name));
        int code = spec.type;
        // A column whose element type is in the DENARY category carries its scale inside the type
        // code. The low 16 bits keep the code, the scale moves to bit 16 and up, and the top bit
        // is set, e.g. code c with scale 2 becomes 0x80000000 | (2 << 16) | c.
        if (qrn::Util::getCategory(spec.elementType()) == qrn::DENARY)
            code = static_cast<int>((static_cast<uint32_t>(code) & 0xFFFFu) |
                                    (static_cast<uint32_t>(spec.scaleOrZero()) << 16) | 0x80000000u);
        types->append(ConstantSP(new qrn::Int(code)));
    }
    // The host takes a two-int pair holding capacity first and size second, the reverse of the
    // Python parameters (size, capacity).
    qrn::VectorSP pair = qrn::Util::createVector(qrn::DT_INT, 2, 2);
    pair->setForm(qrn::DF_PAIR);
    pair->setInt(0, static_cast<int>(third));
    pair->setInt(1, static_cast<int>(second));
    // wrapTable gives the new host table the Python class registered for its table type; for
    // stream tables that is set at the end of registerStreamTables.
    return wrapTable(call(&qrn::OperatorImp::streamTable, {pair, names, types}));
}

py::object convertStreamTable(const py::object& data, const py::dict& schema) {
    ConstantSP table;
    {
        TableChecker checker(schema);
        // The Python data is converted under the checked schema first. The checker's scope ends
        // before the host call, which then gets the converted table as its only argument.
        table = Converter::toTable(data, checker);
    }
    return wrapTable(call(&qrn::OperatorImp::streamTable, {table}));
}

// ---- subscriptions

ConstantSP toSubscriptionHandler(const py::object& handler) {
    // Host function wrappers and wrapped tables are passed on as their host values. Any other
    // callable is wrapped as a new host function, and a non-callable raises TypeError naming its
    // type.
    if (py::isinstance<PellanFunctionDef>(handler)) return handler.cast<const PellanFunctionDef&>().getConstant();
    if (py::isinstance<PellanTable>(handler)) return handler.cast<const PellanTable&>().getConstant();
    if (!PyCallable_Check(handler.ptr()))
        throw py::type_error("Object of type '" + std::string(Py_TYPE(handler.ptr())->tp_name) +
                             "' is not an instance of 'function'");
    // Each plain Python callable, named functions included, is wrapped under the name "<lambda>".
    PellanFunctionDef temporary(py::reinterpret_borrow<py::function>(handler), "<lambda>", false);
    return temporary.getConstant();
}

void setFilter(PellanSubscribeHelper& helper, const py::object& val) {
    // None clears the filter to the void value. A host value wrapper is passed as it is, and a
    // Python str goes as host text. Anything else, e.g. a list or an int, raises "Invalid
    // filter.".
    if (val.is_none()) {
        helper.filter = voidValue();
        return;
    }
    if (py::isinstance<PellanConstant>(val)) {
        helper.filter = val.cast<const PellanConstant&>().getConstant();
        return;
    }
    if (py::isinstance<py::str>(val)) {
        helper.filter = str(val.cast<std::string>());
        return;
    }
    throw BindProgrammingException("Invalid filter.");
}

void applySubscribeOptions(PellanSubscribeHelper& helper, const py::kwargs& kwargs) {
    // Unknown keys are skipped without error. Each known key is cast to its field's type, so e.g.
    // batch_size="5" raises a cast error. handler_need_msg_id is read as an integer, so True gives
    // 1 and any non-zero int counts as true.
    for (auto item : kwargs) {
        std::string key = py::str(item.first);
        py::handle value = item.second;
        if (key == "offset") helper.offset = value.cast<long long>();
        else if (key == "msg_as_table") helper.msgAsTable = value.cast<bool>();
        else if (key == "batch_size") helper.batchSize = value.cast<long long>();
        else if (key == "throttle") helper.throttle = value.cast<double>();
        else if (key == "hash") helper.hash = value.cast<long long>();
        else if (key == "reconnect") helper.reconnect = value.cast<bool>();
        else if (key == "filter") setFilter(helper, py::reinterpret_borrow<py::object>(value));
        else if (key == "persist_offset") helper.persistOffset = value.cast<bool>();
        else if (key == "time_trigger") helper.timeTrigger = value.cast<bool>();
        else if (key == "handler_need_msg_id") helper.handlerNeedMsgId = value.cast<long long>() != 0;
    }
}

PellanSubscribeHelper subscribeWithTable(const ConstantSP& table, const std::string& action, const py::object& handler,
                                         const py::kwargs& kwargs) {
    // A null value and a value that is not a table both fail the shared check, just as an unshared
    // table does.
    auto* t = table.isNull() ? nullptr : dynamic_cast<qrn::Table*>(table.get());
    if (t == nullptr || !t->isShared()) throw BindProgrammingException("Must subscribe shared streaming table.");
    PellanSubscribeHelper helper;
    helper.handler = toSubscriptionHandler(handler);
    // The server stays void and tableName stays empty; submitSubscription then takes the name from
    // the table itself.
    helper.server = voidValue();
    helper.table = table;
    helper.actionName = action;
    helper.filter = voidValue();
    applySubscribeOptions(helper, kwargs);
    return helper;
}

PellanSubscribeHelper subscribeWithConn(const py::object& conn, const std::string& table, const std::string& action,
                                        const py::object& handler, const py::kwargs& kwargs) {
    PellanSubscribeHelper helper;
    helper.handler = toSubscriptionHandler(handler);
    // Only the connection's host value and the table name are kept. Nothing checks that the table
    // exists until submit.
    helper.server = Converter::toConstant(conn);
    helper.tableName = table;
    helper.actionName = action;
    helper.filter = voidValue();
    applySubscribeOptions(helper, kwargs);
    return helper;
}

// ---- topics

void fillNodeAlias(PellanTopic& topic) {
    // An empty alias is filled from the default node name and stays on the topic for later calls.
    // Without a default name it stays empty, and buildTopicText shows "<local>".
    if (topic.nodeAlias.empty() && !getDefaultNodeName().empty()) topic.nodeAlias = getDefaultNodeName();
}

std::string topicText(PellanTopic& topic) {
    fillNodeAlias(topic);
    // The alias is filled first, so e.g. node "n1", table "t", action "a" give "n1/t/a", while an
    // unset node without a default gives "<local>/t/a".
    return buildTopicText(topic.nodeAlias, topic.tableName, topic.actionName);
}

// The row of table whose text column equals key, as a dictionary; empty when none.
ConstantSP findRowByText(const ConstantSP& table, const std::string& column, const std::string& key) {
    // Unlike findRowByKey, a missing table or column gives an empty pointer instead of throwing,
    // and the row is read with table->get(i).
    if (table.isNull() || !table->isTable()) return ConstantSP();
    ConstantSP col = static_cast<qrn::Table*>(table.get())->findColumn(column);
    if (col.isNull()) return ConstantSP();
    for (qrn::INDEX i = 0; i < col->size(); ++i)
        if (col->getString(i) == key) return table->get(i);
    return ConstantSP();
}

PellanSubscribeStat topicStat(PellanTopic& topic) {
    std::string text = topicText(topic);
    // Reads the streaming statistics with no table to lock, then looks for the topic text in the
    // topic column of their subWorkers table; the first match wins.
    ConstantSP stat = call(&qrn::OperatorImp::getStreamingStat, {});
    ConstantSP row = findRowByText(stat->getMember(std::string("subWorkers")), "topic", text);
    if (row.isNull() || row->isNull())
        throw BindProgrammingException("Subscription topic: '" + text + "' does not exist.");
    // Each access to Topic.stat repeats this lookup, so a topic that was unsubscribed meanwhile
    // raises "does not exist".
    return PellanSubscribeStat{row};
}

// The time column, purge interval and retention time of a purge by time, as the engine takes them.
std::tuple<ConstantSP, ConstantSP, ConstantSP> purgeByTime(const py::object& column, const py::object& interval,
                                                           const py::object& retention) {
    // Each argument is converted to a fixed type: the column to a string scalar and both times to
    // durations. A value the converter cannot turn into that type raises here.
    const converter::TypeSpec duration{qrn::DT_DURATION, converter::kNoScale};
    return {Converter::toScalar(column, converter::TypeSpec{qrn::DT_STRING, converter::kNoScale}),
            Converter::toScalar(interval, duration), Converter::toScalar(retention, duration)};
}

// A helper setter that stores its value and hands back the helper's own object.
template <class T>
std::function<py::object(const py::object&, T)> chain(void (*setter)(PellanSubscribeHelper&, T)) {
    // Lets SubscriptionHelper setters chain: each one returns the same Python object, so e.g.
    // helper.offset(0).batch_size(100).submit() sets up one helper.
    return [setter](const py::object& self, T val) {
        setter(self.cast<PellanSubscribeHelper&>(), std::move(val));
        return self;
    };
}

}  // namespace

StreamTableProperty readStreamTableProperty(const ConstantSP& table) {
    // Runs under the table's lock and copies each field, with absent keys read through member() as
    // void. The purge interval and retention time stay host values, to be turned into Python
    // scalars later by wrapScalar.
    ConstantSP d = call(&qrn::OperatorImp::getStreamTableProperty, {table});
    StreamTableProperty p;
    p.persisted = memberBool(d, "persisted");
    p.cachePurgeEnabled = memberBool(d, "cachePurgeEnabled");
    p.filterColumn = memberText(d, "filterColumn");
    // The host dictionary spells this key "timeStampColumn"; the field keeps the camel-case
    // spelling used elsewhere.
    p.timestampColumn = memberText(d, "timeStampColumn");
    p.cacheSize = memberLong(d, "cacheSize");
    p.cachePurgeTimeColumn = memberText(d, "cachePurgeTimeColumn");
    p.cachePurgeInterval = member(d, "cachePurgeInterval");
    p.cacheRetentionTime = member(d, "cacheRetentionTime");
    p.rowsInMemory = memberLong(d, "rowsInMemory");
    p.totalRows = memberLong(d, "totalRows");
    p.memoryUsed = memberLong(d, "memoryUsed");
    return p;
}

PersistenceMetaInfo readPersistenceMeta(const ConstantSP& table) {
    // Same pattern for the persistence metadata. Each StreamTable.persistence_meta access calls
    // the host again.
    ConstantSP d = call(&qrn::OperatorImp::getPersistenceMeta, {table});
    PersistenceMetaInfo p;
    p.sizeInMemory = memberLong(d, "sizeInMemory");
    p.asynWrite = memberBool(d, "asynWrite");
    p.totalSize = memberLong(d, "totalSize");
    p.compress = memberBool(d, "compress");
    p.memoryOffset = memberLong(d, "memoryOffset");
    p.retentionMinutes = memberLong(d, "retentionMinutes");
    p.persistenceDir = memberText(d, "persistenceDir");
    p.hashValue = memberLong(d, "hashValue");
    p.diskOffset = memberLong(d, "diskOffset");
    return p;
}

PellanTopic topicFromText(const std::string& text) {
    PellanTopic topic;
    // Splits on each '/', keeping empty parts, and takes the first three as node alias, table and
    // action; further parts are ignored. E.g. "n1/t/a" gives ("n1", "t", "a"), "t" sets only the
    // alias to "t", and "<local>/t" keeps "<local>" as the alias.
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        size_t slash = text.find('/', start);
        parts.push_back(text.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    if (!parts.empty()) topic.nodeAlias = parts[0];
    if (parts.size() > 1) topic.tableName = parts[1];
    if (parts.size() > 2) topic.actionName = parts[2];
    return topic;
}

std::string buildTopicText(const std::string& node, const std::string& table, const std::string& action) {
    // An empty node prints as "<local>" and an empty action is left off, e.g. ("", "t", "") gives
    // "<local>/t" and ("n1", "t", "a") gives "n1/t/a".
    std::string text = (node.empty() ? std::string("<local>") : node) + "/" + table;
    if (!action.empty()) text += "/" + action;
    return text;
}

PellanTopic submitSubscription(const PellanSubscribeHelper& h) {
    std::string tableName = h.tableName;
    // A helper built from a local table has no name yet, so the table's own name is used. A helper
    // with an empty name and no table raises.
    if (tableName.empty()) {
        auto* t = h.table.isNull() ? nullptr : dynamic_cast<qrn::Table*>(h.table.get());
        if (t == nullptr) throw BindProgrammingException("The table name must not be empty.");
        tableName = t->getName();
    }
    // Infinity and NaN become the host's double null, e.g. throttle(float("inf")); finite values
    // pass through unchanged.
    double throttle = std::isfinite(h.throttle) ? h.throttle : qrn::DOUBLE_NULL;
    // Each slot is a positional argument of the host operator, so moving one field shifts every
    // later argument. The slot after handlerNeedMsgId is always void.
    std::vector<ConstantSP> args{h.server.isNull() ? voidValue() : h.server,
                                 str(tableName),
                                 str(h.actionName),
                                 longValue(h.offset),
                                 h.handler,
                                 boolean(h.msgAsTable),
                                 longValue(h.batchSize),
                                 ConstantSP(new qrn::Double(throttle)),
                                 longValue(h.hash),
                                 boolean(h.reconnect),
                                 h.filter.isNull() ? voidValue() : h.filter,
                                 boolean(h.persistOffset),
                                 boolean(h.timeTrigger),
                                 boolean(h.handlerNeedMsgId),
                                 voidValue(),
                                 str(h.userId),
                                 str(h.password),
                                 boolean(h.udp)};
    ConstantSP topic;
    {
        // The heap is read while the interpreter lock is still held, before it is released below.
        qrn::Heap* heap = getCurrentHeap();
        // A subscription over a connection connects and asks the node first; a local one waits for
        // the table's lock: neither wait holds the interpreter lock.
        ReleasedInterpreter unlocked;
        topic = qrn::OperatorImp::subscribeTable(heap, args);
    }
    // The host returns the topic as text, which is parsed back into node, table and action, e.g.
    // "n1/t/a".
    return topicFromText(topic->getString());
}

// Registered for runtime cleanup, interpreter exit and Python's atexit, so it can run more than
// once. It releases the lock only when this thread holds it.
void stopStreaming() {
    // The workers may be waiting for the lock to call a Python handler.
    if (PyGILState_Check()) {
        // Releasing the lock lets workers blocked on it finish their round so stopAll can stop
        // them. Holding it would make this thread wait on threads that wait on it.
        ReleasedInterpreter unlocked;
        qrn::streaming::stopAll();
    } else {
        qrn::streaming::stopAll();
    }
}

void registerStreamTables(py::module_& m) {
    // Python handlers of one delivery round run under one hold of the interpreter lock.
    // Once the interpreter exits, the worker drops the round: nothing is delivered to
    // Python any more, and the worker thread goes on until it is stopped.
    qrn::streaming::setHandlerScope([](const std::function<void()>& round) {
        // The lock is optional so that only its acquisition is inside the try. An exception thrown
        // by round() itself is not caught here and propagates.
        std::optional<AcquiredInterpreter> gil;
        try {
            gil.emplace();
        } catch (const qrn::RuntimeException&) {
            return;
        }
        round();
    });
    // A paced replay called from Python lets Python run while it waits for its next rows.
    qrn::streaming::setWaitScope([](const std::function<void()>& wait) {
        // The lock is released only if this thread holds it; a wait started from a thread that
        // does not hold it runs directly.
        if (PyGILState_Check()) {
            ReleasedInterpreter unlocked;
            wait();
        } else {
            wait();
        }
    });
    // Registering with the runtime too means a runtime cleanup stops workers that could still call
    // Python handlers.
    addRuntimeCleanupCallback(&stopStreaming);
    // Workers are joined while Python still runs, so none outlives the interpreter
    // and the process's static state.
    atInterpreterExit(&stopStreaming);

    // The Python names are types, size and capacity, while createStreamTable's own parameters are
    // second and third; pos_only leaves order as the only way to bind them.
    m.def("convert_stream_table", &convertStreamTable, py::arg("data"), py::arg("types"), py::pos_only());
    m.def("create_stream_table", &createStreamTable, py::arg("types"), py::arg("size"), py::arg("capacity"),
          py::pos_only());
    // The subscription options come in as keyword arguments after the positional ones and are
    // applied by applySubscribeOptions.
    m.def("subscribe_impl_with_conn", &subscribeWithConn, py::arg("conn"), py::arg("table"), py::arg("action"),
          py::arg("handler"), py::pos_only());
    m.def("subscribe_impl_with_table",
          [](const py::object& table, const std::string& action, const py::object& handler, const py::kwargs& kwargs) {
              // A non-table object raises the same error as an unshared table.
              if (!py::isinstance<PellanTable>(table)) throw BindProgrammingException("Must subscribe shared streaming table.");
              return subscribeWithTable(table.cast<const PellanTable&>().getConstant(), action, handler, kwargs);
          },
          py::arg("table"), py::arg("action"), py::arg("handler"), py::pos_only());

    // StreamTableInfo holds the values read when StreamTable.info was accessed. Its properties
    // return those fields and do not ask the host again.
    py::class_<StreamTableProperty>(m, "StreamTableInfo",
            "Properties of a stream table: cache size, persistence and its shared name.")
        .def_property_readonly("cache_size", [](const StreamTableProperty& p) { return p.cacheSize; })
        .def_property_readonly("cache_purge_time_column",
                               [](const StreamTableProperty& p) { return optionalText(p.cachePurgeTimeColumn); })
        .def_property_readonly("cache_purge_interval",
                               [](const StreamTableProperty& p) { return wrapScalar(p.cachePurgeInterval); })
        .def_property_readonly("cache_retention_time",
                               [](const StreamTableProperty& p) { return wrapScalar(p.cacheRetentionTime); })
        .def_property_readonly("rows_in_memory", [](const StreamTableProperty& p) { return p.rowsInMemory; })
        .def_property_readonly("total_rows", [](const StreamTableProperty& p) { return p.totalRows; })
        .def_property_readonly("memory_used", [](const StreamTableProperty& p) { return p.memoryUsed; });

    // Like StreamTableInfo, these values are read once by readPersistenceMeta when
    // persistence_meta is accessed.
    py::class_<PersistenceMetaInfo>(m, "PersistenceMetaInfo",
            "The state of a persisted stream table's log: rows in memory and on disk, offsets.")
        .def_property_readonly("size_in_memory", [](const PersistenceMetaInfo& p) { return p.sizeInMemory; })
        .def_property_readonly("asyn_write", [](const PersistenceMetaInfo& p) { return p.asynWrite; })
        .def_property_readonly("total_size", [](const PersistenceMetaInfo& p) { return p.totalSize; })
        .def_property_readonly("compress", [](const PersistenceMetaInfo& p) { return p.compress; })
        .def_property_readonly("memory_offset", [](const PersistenceMetaInfo& p) { return p.memoryOffset; })
        .def_property_readonly("retention_minutes", [](const PersistenceMetaInfo& p) { return p.retentionMinutes; })
        .def_property_readonly("persistence_dir", [](const PersistenceMetaInfo& p) { return p.persistenceDir; })
        .def_property_readonly("hash_value", [](const PersistenceMetaInfo& p) { return p.hashValue; })
        .def_property_readonly("disk_offset", [](const PersistenceMetaInfo& p) { return p.diskOffset; });

    py::class_<PellanStreamingTable, PellanTable>(m, "StreamTable",
            "A stream table: rows appended over time, shared under a name, persisted and subscribed to.")
        .def(
            "subscribe",
            [](const py::object& self, const std::string& action, const py::object& handler,
               const py::kwargs& kwargs) { return subscribeWithTable(tableOf(self), action, handler, kwargs); },
            py::arg("action_name"), py::arg("handler"))
        .def(
            "enable_persistence",
            [](const py::object& self, bool asynWrite, bool compress, long long cacheSize, long long retentionMinutes,
               const std::string& flushMode, const py::object& preCache, const py::object& purgeColumn,
               const py::object& purgeInterval, const py::object& retentionTime) {
                // pre_cache takes only an int or None. A Python bool is an int subclass, so True
                // passes as 1.
                ConstantSP pre;
                if (preCache.is_none())
                    pre = voidValue();
                else if (py::isinstance<py::int_>(preCache))
                    pre = longValue(preCache.cast<long long>());
                else
                    throw BindProgrammingException("pre_cache must be an int or None.");
                // The flush mode text becomes the host's integer mode: "async" is 0 and "sync" is
                // 1. Any other text raises before anything reaches the host.
                long long mode;
                if (flushMode == "async")
                    mode = 0;
                else if (flushMode == "sync")
                    mode = 1;
                else
                    throw BindProgrammingException("The flush mode must be 'async' or 'sync'.");
                // Positional arguments for enableTablePersistence: table, asynchronous write,
                // compress, cache size, retention minutes, mode, purge column, interval, retention
                // time, pre-cache.
                std::vector<ConstantSP> args{tableOf(self), boolean(asynWrite), boolean(compress)};
                ConstantSP column = voidValue(), interval = voidValue(), retention = voidValue();
                // A non-zero cache_size (negative included) leaves the purge arguments void. With
                // cache_size 0 the three purge arguments must all be given or all be None, e.g.
                // giving only cache_purge_interval raises.
                if (cacheSize != 0) {
                    args.push_back(longValue(cacheSize));
                } else {
                    int given = !purgeColumn.is_none() + !purgeInterval.is_none() + !retentionTime.is_none();
                    if (given == 3) {
                        std::tie(column, interval, retention) = purgeByTime(purgeColumn, purgeInterval, retentionTime);
                    } else if (given != 0) {
                        throw BindDataException(
                            "cache_purge_time_column, cache_purge_interval, cache_retention_time must be specified at "
                            "the same time.");
                    }
                    // The cache-size slot is void whenever the size is 0, whether or not the cache
                    // is purged by time.
                    args.push_back(voidValue());
                }
                args.push_back(longValue(retentionMinutes));
                args.push_back(longValue(mode));
                args.push_back(column);
                args.push_back(interval);
                args.push_back(retention);
                args.push_back(pre);
                call(&qrn::OperatorImp::enableTablePersistence, args);
                // Returning self lets calls chain, e.g.
                // table.enable_persistence().set_timestamp_column("t").
                return self;
            },
            py::kw_only(), py::arg("asyn_write") = true, py::arg("compress") = true, py::arg("cache_size") = 0,
            py::arg("retention_minutes") = 1440, py::arg("flush_mode") = "async", py::arg("pre_cache") = py::none(),
            py::arg("cache_purge_time_column") = py::none(), py::arg("cache_purge_interval") = py::none(),
            py::arg("cache_retention_time") = py::none())
        .def(
            "enable_cache_purge",
            [](const py::object& self, long long cacheSize, const py::object& purgeColumn,
               const py::object& purgeInterval, const py::object& retentionTime) {
                // The purge arguments are converted before the cache_size branch, but the
                // converted values are sent only when cache_size is 0.
                auto [column, interval, retention] = purgeByTime(purgeColumn, purgeInterval, retentionTime);
                if (cacheSize != 0)
                    call(&qrn::OperatorImp::enableTableCachePurge, {tableOf(self), longValue(cacheSize)});
                else
                    call(&qrn::OperatorImp::enableTableCachePurge,
                         {tableOf(self), voidValue(), column, interval, retention});
                return self;
            },
            py::kw_only(), py::arg("cache_size") = 0, py::arg("cache_purge_time_column") = py::none(),
            py::arg("cache_purge_interval") = py::none(), py::arg("cache_retention_time") = py::none())
        .def("disable_persistence",
             [](const py::object& self) {
                 // Like the setters below, these run the host operator under the table's lock and
                 // return self so calls chain.
                 call(&qrn::OperatorImp::disableTablePersistence, {tableOf(self)});
                 return self;
             })
        .def("clear_persistence",
             [](const py::object& self) {
                 call(&qrn::OperatorImp::clearTablePersistence, {tableOf(self)});
                 return self;
             })
        .def(
            "set_timestamp_column",
            [](const py::object& self, const std::string& name) {
                call(&qrn::OperatorImp::setStreamTableTimestamp, {tableOf(self), str(name)});
                return self;
            },
            py::arg("name"))
        .def(
            "set_filter_column",
            [](const py::object& self, const std::string& name) {
                call(&qrn::OperatorImp::setStreamTableFilterColumn, {tableOf(self), str(name)});
                return self;
            },
            py::arg("name"))
        .def_property_readonly("is_persisted",
                               [](const py::object& self) { return py::bool_(readStreamTableProperty(tableOf(self)).persisted); })
        .def_property_readonly(
            "is_cache_purge",
            [](const py::object& self) { return py::bool_(readStreamTableProperty(tableOf(self)).cachePurgeEnabled); })
        .def_property_readonly("persistence_meta",
                               [](const py::object& self) { return readPersistenceMeta(tableOf(self)); })
        .def_property_readonly("info", [](const py::object& self) { return readStreamTableProperty(tableOf(self)); })
        .def_property_readonly(
            "timestamp_column",
            [](const py::object& self) { return optionalText(readStreamTableProperty(tableOf(self)).timestampColumn); })
        .def_property_readonly(
            "filter_column",
            [](const py::object& self) { return optionalText(readStreamTableProperty(tableOf(self)).filterColumn); })
        .def("to_pandas", [](const py::object& self) { return self.cast<const PellanTable&>().toPandas(); });

    // A setter's default applies when it is called with no argument, e.g. .offset() sets -1 and
    // .throttle() sets 1.0.
    py::class_<PellanSubscribeHelper>(m, "SubscriptionHelper",
            "The options of a subscription being made (offset, batch size, throttle, ...); submit() starts it.")
        .def("offset", chain<long long>([](PellanSubscribeHelper& h, long long v) { h.offset = v; }), py::arg("val") = -1)
        .def("msg_as_table", chain<bool>([](PellanSubscribeHelper& h, bool v) { h.msgAsTable = v; }),
             py::arg("val") = false)
        .def("batch_size", chain<long long>([](PellanSubscribeHelper& h, long long v) { h.batchSize = v; }), py::arg("val") = 0)
        .def("throttle", chain<double>([](PellanSubscribeHelper& h, double v) { h.throttle = v; }), py::arg("val") = 1)
        .def("hash", chain<long long>([](PellanSubscribeHelper& h, long long v) { h.hash = v; }), py::arg("val") = -1)
        .def("reconnect", chain<bool>([](PellanSubscribeHelper& h, bool v) { h.reconnect = v; }), py::arg("val") = false)
        .def("filter", chain<py::object>([](PellanSubscribeHelper& h, py::object v) { setFilter(h, v); }),
             py::arg("val") = py::none())
        .def("persist_offset", chain<bool>([](PellanSubscribeHelper& h, bool v) { h.persistOffset = v; }),
             py::arg("val") = false)
        .def("time_trigger", chain<bool>([](PellanSubscribeHelper& h, bool v) { h.timeTrigger = v; }),
             py::arg("val") = false)
        .def("handler_need_msg_id", chain<bool>([](PellanSubscribeHelper& h, bool v) { h.handlerNeedMsgId = v; }),
             py::arg("val") = false)
        .def("user_id", chain<std::string>([](PellanSubscribeHelper& h, std::string v) { h.userId = std::move(v); }),
             py::arg("val") = "")
        .def("password", chain<std::string>([](PellanSubscribeHelper& h, std::string v) { h.password = std::move(v); }),
             py::arg("val") = "")
        .def("udp", chain<bool>([](PellanSubscribeHelper& h, bool v) { h.udp = v; }), py::arg("val") = false)
        .def("submit", [](const PellanSubscribeHelper& h) { return submitSubscription(h); });

    // Values copied from the topic, with the node alias already filled from the default node name.
    py::class_<PellanTopicInfo>(m, "TopicInfo", "What a subscription topic names: node alias, table and action.")
        .def_property_readonly("node_alias", [](const PellanTopicInfo& t) { return t.nodeAlias; })
        .def_property_readonly("table_name", [](const PellanTopicInfo& t) { return t.tableName; })
        .def_property_readonly("action_name", [](const PellanTopicInfo& t) { return t.actionName; });

    // Each factory returns a getter that reads one key from the stat row. The keys are string
    // literals, so the captured pointers stay valid for the life of the module.
    auto statLong = [](const char* key) {
        return [key](const PellanSubscribeStat& s) { return memberLong(s.row, key); };
    };
    auto statBool = [](const char* key) {
        return [key](const PellanSubscribeStat& s) { return memberBool(s.row, key); };
    };
    auto statText = [](const char* key) {
        return [key](const PellanSubscribeStat& s) { return memberText(s.row, key); };
    };
    // Each property reads the row kept in the stat; a key missing from it reads through member()
    // as void.
    py::class_<PellanSubscribeStat>(m, "SubscriptionStat",
            "Delivery statistics of a subscription: worker, messages processed, queue depth, last error.")
        .def_property_readonly("worker_id", statText("workerId"))
        .def_property_readonly("type", statText("type"))
        .def_property_readonly("queue_depth_limit", statLong("queueDepthLimit"))
        .def_property_readonly("queue_depth", statLong("queueDepth"))
        .def_property_readonly("processed_msg_count", statLong("processedMsgCount"))
        .def_property_readonly("last_msg_id", statLong("lastMsgId"))
        .def_property_readonly("failed_msg_count", statLong("failedMsgCount"))
        .def_property_readonly("last_failed_msg_id", statLong("lastFailedMsgId"))
        .def_property_readonly("last_failed_timestamp",
                               [](const PellanSubscribeStat& s) { return wrapScalar(member(s.row, "lastFailedTimestamp")); })
        .def_property_readonly("last_err_msg", statText("lastErrMsg"))
        .def_property_readonly("msg_as_table", statBool("msgAsTable"))
        .def_property_readonly("batch_size", statLong("batchSize"))
        .def_property_readonly("throttle", statLong("throttle"))
        .def_property_readonly("hash", statLong("hash"))
        .def_property_readonly("filter", statText("filter"))
        .def_property_readonly("persist_offset", statBool("persistOffset"))
        .def_property_readonly("time_trigger", statBool("timeTrigger"))
        .def_property_readonly("handler_need_msg_id", statBool("handlerNeedMsgId"));

    py::class_<PellanTopic>(m, "Topic", "A subscription: its topic, statistics and offsets; unsubscribe() ends it.")
        .def_property_readonly("info",
                               [](PellanTopic& t) {
                                   // Filling the alias changes the Topic itself, so later str()
                                   // and stat use the same alias.
                                   fillNodeAlias(t);
                                   return PellanTopicInfo{t.nodeAlias, t.tableName, t.actionName};
                               })
        .def_property_readonly("stat", [](PellanTopic& t) { return topicStat(t); })
        .def(
            "unsubscribe",
            [](PellanTopic& t, bool removeOffset) {
                // The host call gets an empty text in the server slot, plus the table and action
                // names. remove_offset decides whether the stored offset is dropped too.
                fillNodeAlias(t);
                call(&qrn::OperatorImp::unsubscribeTable,
                     {str(""), str(t.tableName), str(t.actionName), boolean(removeOffset)});
            },
            py::arg("remove_offset") = true)
        .def("remove_offset",
             [](PellanTopic& t) { call(&qrn::OperatorImp::removeTopicOffset, {str(topicText(t))}); })
        .def_property_readonly(
            "processed_offset",
            [](PellanTopic& t) { return call(&qrn::OperatorImp::getTopicProcessedOffset, {str(topicText(t))})->getLong(); })
        .def("__str__", [](PellanTopic& t) { return topicText(t); })
        .def_static(
            "get_with_detail",
            [](const std::string& table, const std::string& action, const std::string& node) {
                // Builds a topic without asking the host. With the default empty node_alias, the
                // default node name is filled in on first use.
                return PellanTopic{node, table, action};
            },
            py::arg("table_name"), py::arg("action_name"), py::arg("node_alias") = "")
        .def_static("get_with_topic", &topicFromText, py::arg("topic"));

    // Each host stream table that reaches Python becomes a StreamTable wrapping it, moved into
    // pybind11's ownership.
    setTableWrapper(qrn::STREAMTBL, [](const ConstantSP& table) -> py::object {
        return py::cast(PellanStreamingTable(table), py::return_value_policy::move);
    });

    // Subscriptions stop before the interpreter goes: their handlers need it.
    py::module_::import("atexit").attr("register")(py::cpp_function([] { stopStreaming(); }));
}

}  // namespace vudore_vadezizi
