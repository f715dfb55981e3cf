// Built-ins of the stream engines: the creators, dropStreamEngine,
// getStreamEngine, appendMsg, getStreamEngineStat and bar.
#include <climits>
#include <cmath>
#include <map>

#include "../functions/FunctionSupport.h"
#include "BasicTable.h"
#include "ContainerUtil.h"
#include "Dictionary.h"
#include "Exceptions.h"
#include "Expression.h"
#include "Heap.h"
#include "MetaCode.h"
#include "OperatorImp.h"
#include "Scalar.h"
#include "ScalarUtil.h"
#include "Session.h"
#include "StreamEngineManager.h"
#include "StreamEngines.h"
#include "VectorUtil.h"

namespace qrn {

namespace stream {

// Holds a reference to the call's argument vector, not a copy, so an EngineArgs must not outlive
// the Call it reads.
EngineArgs::EngineArgs(const builtin::Call& c) : fn_(c.name), args_(c.args), heap_(c.heap) {}

std::string EngineArgs::name(size_t i) const {
    // A missing, non-scalar or non-STRING argument is a usage failure; SYMBOL is refused here,
    // though text() accepts it.
    if (isVoidArg(args_, i) || !args_[i]->isScalar() || args_[i]->getType() != DT_STRING)
        builtin::fail(fn_, "The engine name must be a STRING scalar.");
    std::string n = args_[i]->getString();
    if (n.empty()) builtin::fail(fn_, "The engine name must not be empty.");
    // A name that is already registered throws a RuntimeException rather than a usage failure.
    if (!StreamEngineManager::instance()->find(n).isNull())
        throw RuntimeException("An engine named '" + n + "' already exists.");
    return n;
}

TableSP EngineArgs::table(size_t i, const char* what) const {
    if (isVoidArg(args_, i) || !args_[i]->isTable())
        builtin::fail(fn_, std::string(what) + " must be a table.");
    return static_cast<Table*>(args_[i].get());
}

// Checks the argument through table(), so a non-table fails with the "dummyTable must be a table."
// message, and hands back its readView rather than the live table.
TableSP EngineArgs::dummyTable(size_t i) const {
    // Only its layout is read, but another thread may be appending to it.
    ConstantSP view = readView(table(i, "dummyTable"));
    return static_cast<Table*>(view.get());
}

bool EngineArgs::flag(size_t i, bool otherwise) const {
    if (isVoidArg(args_, i)) return otherwise;
    // Only scalar and non-null are checked, not the BOOL type; the value then goes through
    // getBool, so any nonzero result reads as true.
    if (!args_[i]->isScalar() || args_[i]->isNull()) builtin::fail(fn_, "A flag must be a BOOL scalar.");
    return args_[i]->getBool() != 0;
}

long long EngineArgs::integer(size_t i, long long otherwise, const char* what) const {
    // A void argument gives the default, but a null integer fails instead of falling back to it.
    if (isVoidArg(args_, i)) return otherwise;
    const ConstantSP& v = args_[i];
    if (!v->isScalar() || v->isNull() || v->getCategory() != INTEGRAL)
        builtin::fail(fn_, std::string(what) + " must be an integer.");
    return v->getLong();
}

std::string EngineArgs::text(size_t i, const std::string& otherwise, const char* what) const {
    if (isVoidArg(args_, i)) return otherwise;
    if (!args_[i]->isScalar() || (args_[i]->getType() != DT_STRING && args_[i]->getType() != DT_SYMBOL))
        builtin::fail(fn_, std::string(what) + " must be a STRING scalar.");
    return args_[i]->getString();
}

// The engine's code runs as its creator, or as the login that made its meta-code (metrics, filters)
// when another made it.
std::string EngineArgs::user() const {
    // Starts from the session's acting user; each argument is then passed to makerOfCode together
    // with the result so far, and the last call's result is returned.
    std::string user = actingUser(heap_);
    for (const ConstantSP& a : args_) user = makerOfCode(a, user);
    return user;
}

}  // namespace stream

namespace {

using builtin::Args;
using builtin::Call;

// Resolves an engine from an engine object or from a STRING or SYMBOL name: a wrong kind of
// argument is a usage failure, while a well-formed name with no registered engine throws a
// RuntimeException.
ObjectPtr<AbstractStreamEngine> findEngine(const ConstantSP& ref, const char* fn) {
    if (ref.isNull()) builtin::fail(fn, "Expect a stream engine or its name.");
    if (ref->isTable()) {
        if (auto* e = dynamic_cast<AbstractStreamEngine*>(ref.get())) return e;
        builtin::fail(fn, "Expect a stream engine or its name.");
    }
    if (!ref->isScalar() || (ref->getType() != DT_STRING && ref->getType() != DT_SYMBOL))
        builtin::fail(fn, "Expect a stream engine or its name.");
    std::string name = ref->getString();
    ObjectPtr<AbstractStreamEngine> engine = StreamEngineManager::instance()->find(name);
    if (engine.isNull()) throw RuntimeException("Can't find stream engine '" + name + "'.");
    return engine;
}

// Accepts the same two forms as findEngine, but an engine object is used only for its name:
// removal always goes through the registry entry under that name, and the manager runs that
// entry's finalizer.
ConstantSP dropStreamEngineFn(Call& c) {
    std::string name;
    if (!c[0].isNull() && c[0]->isTable()) {
        auto* e = dynamic_cast<AbstractStreamEngine*>(c[0].get());
        if (!e) c.fail("Expect a stream engine or its name.");
        name = e->getEngineName();
    } else if (!c[0].isNull() && c[0]->isScalar() && (c[0]->getType() == DT_STRING || c[0]->getType() == DT_SYMBOL)) {
        name = c[0]->getString();
    } else {
        c.fail("Expect a stream engine or its name.");
    }
    if (!StreamEngineManager::instance()->remove(name))
        throw RuntimeException("Can't find stream engine '" + name + "'.");
    return Expression::void_;
}

ConstantSP getStreamEngineFn(Call& c) { return findEngine(c[0], c.name); }

// appendMsg(engine, msg, [msgType]): msg is a table, or a tuple of columns.
ConstantSP appendMsgFn(Call& c) {
    ObjectPtr<AbstractStreamEngine> engine = findEngine(c[0], c.name);
    std::vector<ConstantSP> values;
    const ConstantSP& msg = c[1];
    if (msg.isNull()) c.fail("The message must be a table or a tuple of columns.");
    if (msg->isTable()) {
        // A table message goes in as one value, its readView, so the engine sees a fixed set of
        // rows even while the source table grows.
        values.push_back(readView(msg));
    } else if (msg->isVector() && msg->getType() == DT_ANY) {
        // A tuple (a DT_ANY vector) is spread into one value per element, each taken as a column.
        for (INDEX i = 0; i < msg->size(); ++i) values.push_back(msg->get(i));
    } else {
        c.fail("The message must be a table or a tuple of columns.");
    }
    int inserted = 0;
    std::string err;
    // The inserted-row count is discarded; a refusal turns the engine's error text into a
    // RuntimeException prefixed with the function name.
    if (!engine->append(c.heap, values, inserted, err)) throw RuntimeException(std::string(c.name) + ": " + err);
    return Expression::void_;
}

// bar(x, interval): x - x mod interval, the label of x's bucket.
ConstantSP barFn(Call& call) {
    // bar rounds x down to a multiple of interval, towards minus infinity for negative values as
    // well.
    const ConstantSP& x = call[0];
    ConstantSP step = call[1];
    DATA_CATEGORY c = x->getCategory();
    // A duration counts the units of x: bar(ts, 1m) on a TIMESTAMP is bar(ts, 60000).
    if (!step.isNull() && step->getType() == DT_DURATION) {
        if (c != TEMPORAL) call.fail("a duration interval needs a temporal x");
        // After conversion the interval is a Long count of x's units, so it takes the integral
        // path below.
        step = new Long(stream::lengthInUnits(step, c == TEMPORAL ? x->getType() : DT_VOID, call.name, "interval"));
    }
    // This check runs after any duration conversion: the interval must be a non-null INTEGRAL or
    // FLOATING scalar, and its sign is checked on each path below.
    if (step.isNull() || !step->isScalar() || step->isNull() ||
        (step->getCategory() != INTEGRAL && step->getCategory() != FLOATING))
        call.fail("interval must be a positive number");
    if (c != INTEGRAL && c != TEMPORAL && c != FLOATING) call.fail("x must be numeric or temporal");
    const INDEX n = x->isScalar() ? 1 : x->size();
    // Floating arithmetic is chosen when x or the interval is floating, but an integral or
    // temporal x with a floating interval is refused, so in effect only a FLOATING x is computed
    // here.
    if (c == FLOATING || step->getCategory() == FLOATING) {
        double s = step->getDouble();
        if (!(s > 0)) call.fail("interval must be a positive number");
        if (c != FLOATING) call.fail("an integral or temporal x needs an integral interval");
        std::vector<double> v(n);
        if (x->isScalar()) v[0] = x->getDouble();
        else if (n) x->getDouble(0, static_cast<int>(n), v.data());
        // Example: d = 7.5 and s = 2.0 give floor(3.75) * 2 = 6, so 7.5 - 1.5 = 6.0; d = -1.5 and
        // s = 1.0 give -2.0. Nulls are left untouched.
        for (double& d : v)
            if (d != DOUBLE_NULL) d = d - (d - std::floor(d / s) * s);
        if (x->isScalar()) return new Double(v[0]);
        VectorSP r = Util::createVector(DT_DOUBLE, n);
        if (n) r->setDouble(0, static_cast<int>(n), v.data());
        r->setNullFlag(x->hasNull());
        return r;
    }
    long long s = step->getLong();
    if (s <= 0) call.fail("interval must be a positive number");
    std::vector<long long> v(n);
    if (x->isScalar()) v[0] = x->getLong();
    else if (n) x->getLong(0, static_cast<int>(n), v.data());
    // A bucket that starts below x's type's lowest value has no label there: null, not a wrap.
    long long lowest;
    // The lowest value that can be labelled depends on x's raw storage type, so a temporal x is
    // bounded by the integer type it is stored in.
    switch (x->getRawType()) {
        case DT_CHAR: lowest = CHAR_MIN + 1; break;
        case DT_SHORT: lowest = SHRT_MIN + 1; break;
        case DT_INT: lowest = INT_MIN + 1; break;
        default: lowest = LLONG_MIN + 1; break;
    }
    bool belowLowest = false;
    for (long long& d : v)
        if (d != LONG_NULL) {
            // C++ % keeps the sign of d, so a negative remainder is shifted into [0, s): d = -7
            // and s = 5 give -2, then 3, and the label is -10.
            long long m = d % s;
            if (m < 0) m += s;
            // Unsigned subtraction measures how far d sits above lowest without signed overflow;
            // if that distance is below m, d - m would fall under lowest. Example: an INT d =
            // INT_MIN + 1 with s = 10 has m = 3 and distance 0, so it becomes null.
            if (static_cast<unsigned long long>(d) - static_cast<unsigned long long>(lowest) <
                static_cast<unsigned long long>(m)) {
                d = LONG_NULL;
                belowLowest = true;
            } else {
                d -= m;
            }
        }
    if (x->isScalar()) {
        ConstantSP r = Util::createConstant(x->getType(), x->getExtraParam());
        if (v[0] == LONG_NULL) r->setNull();
        else r->setLong(v[0]);
        return r;
    }
    VectorSP r = Util::createVector(x->getType(), n, -1, true, x->getExtraParam());
    if (n) r->setLong(0, static_cast<int>(n), v.data());
    // The null flag also covers the nulls this call produced.
    r->setNullFlag(x->hasNull() || belowLowest);
    return r;
}

// The engine builders take their arguments as the interpreter passes them.
template <ConstantSP (*F)(Heap*, std::vector<ConstantSP>&)>
ConstantSP engine(Call& c) {
    // F is called with the call's heap and argument vector, which adapts that signature to the
    // Call form the registry uses.
    return F(c.heap, c.args);
}

}  // namespace

// engine-type text -> table of that kind's engines: "name", then the kind's statistics.
ConstantSP OperatorImp::getStreamEngineStat(Heap*, std::vector<ConstantSP>&) {
    ObjectPtr<Dictionary> result = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
    // A std::map groups engines by type, so the dictionary is filled in type order; only engines
    // that are StreamEngineBase are counted, and the others are skipped.
    std::map<std::string, std::vector<ObjectPtr<stream::StreamEngineBase>>> byType;
    StreamEngineManager* manager = StreamEngineManager::instance();
    for (const std::string& name : manager->getEngineNames()) {
        // Names are listed first and looked up one by one, so an engine dropped in between comes
        // back null and the dynamic_cast skips it.
        ObjectPtr<AbstractStreamEngine> e = manager->find(name);
        if (auto* engine = dynamic_cast<stream::StreamEngineBase*>(e.get())) byType[engine->getEngineType()].push_back(engine);
    }
    for (auto& [type, engines] : byType) {
        // The first engine's statColumns fixes the table layout for its whole type.
        const std::vector<stream::StatColumn>& layout = engines.front()->statColumns();
        std::vector<std::string> names{"name"};
        std::vector<ConstantSP> columns{Util::createVector(DT_STRING, 0, engines.size())};
        for (const stream::StatColumn& c : layout) {
            names.push_back(c.name);
            columns.push_back(Util::createVector(c.type, 0, engines.size()));
        }
        for (auto& engine : engines) {
            std::vector<ConstantSP> row = engine->statSnapshot();
            static_cast<Vector*>(columns[0].get())->append(ConstantSP(new String(engine->getEngineName())));
            // Values beyond the layout's column count are ignored.
            for (size_t i = 0; i < row.size() && i + 1 < columns.size(); ++i)
                static_cast<Vector*>(columns[i + 1].get())->append(row[i]);
        }
        result->set(new String(type), Util::createTable(names, columns));
    }
    return result;
}

namespace builtin {

// Each entry binds a script name to its handler, with the minimum and maximum argument counts and
// the usage text; getStreamEngineStat is the only one reached through the engine adapter.
const Family streamEngineFunctions{{
    fn<"createReactiveStateEngine", &stream::createReactiveStateEngine>(5, 9, Kind::System,
                                                                                 "createReactiveStateEngine(name, metrics, dummyTable, outputTable, keyColumn, [filter], [snapshotDir], [snapshotIntervalInMsgCount], [keepOrder])"),
    fn<"createTimeSeriesEngine", &stream::createTimeSeriesEngine>(7, 12, Kind::System,
                                                                           "createTimeSeriesEngine(name, windowSize, step, metrics, dummyTable, outputTable, timeColumn, [useSystemTime=false], [keyColumn], [garbageSize], [updateTime], [useWindowStartTime=false])"),
    fn<"createCrossSectionalEngine", &stream::createCrossSectionalEngine>(5, 9, Kind::System,
                                                                                   "createCrossSectionalEngine(name, metrics, dummyTable, outputTable, keyColumn, [triggeringPattern=\"perBatch\"], [triggeringInterval=1000], [useSystemTime=true], [timeColumn])"),
    fn<"createStreamBroadcastEngine", &stream::createStreamBroadcastEngine>(3, 3, Kind::System,
                                                                                     "createStreamBroadcastEngine(name, dummyTable, outputTables)"),
    fn<"streamFilter", &stream::streamFilter>(3, 3, Kind::System, "streamFilter(name, dummyTable, filter)"),
    fn<"dropStreamEngine", &dropStreamEngineFn>(1, 1, Kind::System, "dropStreamEngine(engine)"),
    fn<"getStreamEngine", &getStreamEngineFn>(1, 1, Kind::System, "getStreamEngine(name)"),
    fn<"appendMsg", &appendMsgFn>(2, 3, Kind::System, "appendMsg(engine, msg, [msgType])"),
    fn<"getStreamEngineStat", &engine<&OperatorImp::getStreamEngineStat>>(0, 0, Kind::System, "getStreamEngineStat()"),
    fn<"bar", &barFn>(2, 2, Kind::System, "bar(X, interval)"),
}};

}  // namespace builtin
}  // namespace qrn
