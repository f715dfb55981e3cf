// Built-ins of the stream engines: the creators, dropStreamEngine,
// getStreamEngine, appendMsg, getStreamEngineStat and bar.
#include <cmath>
#include <map>

#include "../functions/FunctionSupport.h"
#include "ContainerUtil.h"
#include "Dictionary.h"
#include "Exceptions.h"
#include "Expression.h"
#include "Heap.h"
#include "OperatorImp.h"
#include "Scalar.h"
#include "ScalarUtil.h"
#include "Session.h"
#include "StreamEngineManager.h"
#include "StreamEngines.h"
#include "VectorUtil.h"

namespace qrn {

namespace stream {

std::string EngineArgs::name(size_t i) const {
    if (isVoidArg(args_, i) || !args_[i]->isScalar() || args_[i]->getType() != DT_STRING)
        throw IllegalArgumentException(fn_, "The engine name must be a STRING scalar.");
    std::string n = args_[i]->getString();
    if (n.empty()) throw IllegalArgumentException(fn_, "The engine name must not be empty.");
    if (!StreamEngineManager::instance()->find(n).isNull())
        throw RuntimeException("An engine named '" + n + "' already exists.");
    return n;
}

TableSP EngineArgs::table(size_t i, const char* what) const {
    if (isVoidArg(args_, i) || !args_[i]->isTable())
        throw IllegalArgumentException(fn_, std::string(what) + " must be a table.");
    return static_cast<Table*>(args_[i].get());
}

bool EngineArgs::flag(size_t i, bool otherwise) const {
    if (isVoidArg(args_, i)) return otherwise;
    if (!args_[i]->isScalar() || args_[i]->isNull()) throw IllegalArgumentException(fn_, "A flag must be a BOOL scalar.");
    return args_[i]->getBool() != 0;
}

long long EngineArgs::integer(size_t i, long long otherwise, const char* what) const {
    if (isVoidArg(args_, i)) return otherwise;
    const ConstantSP& v = args_[i];
    if (!v->isScalar() || v->isNull() || v->getCategory() != INTEGRAL)
        throw IllegalArgumentException(fn_, std::string(what) + " must be an integer.");
    return v->getLong();
}

std::string EngineArgs::text(size_t i, const std::string& otherwise, const char* what) const {
    if (isVoidArg(args_, i)) return otherwise;
    if (!args_[i]->isScalar() || (args_[i]->getType() != DT_STRING && args_[i]->getType() != DT_SYMBOL))
        throw IllegalArgumentException(fn_, std::string(what) + " must be a STRING scalar.");
    return args_[i]->getString();
}

std::string EngineArgs::user() const {
    Session* s = heap_ ? heap_->currentSession() : nullptr;
    return s ? s->getUser() : std::string("admin");
}

}  // namespace stream

namespace {

using builtin::Args;

ObjectPtr<AbstractStreamEngine> findEngine(const ConstantSP& ref, const char* fn) {
    if (ref.isNull()) throw IllegalArgumentException(fn, "Expect a stream engine or its name.");
    if (ref->isTable()) {
        if (auto* e = dynamic_cast<AbstractStreamEngine*>(ref.get())) return e;
        throw IllegalArgumentException(fn, "Expect a stream engine or its name.");
    }
    if (!ref->isScalar() || (ref->getType() != DT_STRING && ref->getType() != DT_SYMBOL))
        throw IllegalArgumentException(fn, "Expect a stream engine or its name.");
    std::string name = ref->getString();
    ObjectPtr<AbstractStreamEngine> engine = StreamEngineManager::instance()->find(name);
    if (engine.isNull()) throw RuntimeException("Can't find stream engine '" + name + "'.");
    return engine;
}

ConstantSP dropStreamEngineFn(Heap*, Args& a) {
    std::string name;
    if (!a[0].isNull() && a[0]->isTable()) {
        auto* e = dynamic_cast<AbstractStreamEngine*>(a[0].get());
        if (!e) throw IllegalArgumentException("dropStreamEngine", "Expect a stream engine or its name.");
        name = e->getEngineName();
    } else if (!a[0].isNull() && a[0]->isScalar() && (a[0]->getType() == DT_STRING || a[0]->getType() == DT_SYMBOL)) {
        name = a[0]->getString();
    } else {
        throw IllegalArgumentException("dropStreamEngine", "Expect a stream engine or its name.");
    }
    if (!StreamEngineManager::instance()->remove(name))
        throw RuntimeException("Can't find stream engine '" + name + "'.");
    return Expression::void_;
}

ConstantSP getStreamEngineFn(Heap*, Args& a) { return findEngine(a[0], "getStreamEngine"); }

// appendMsg(engine, msg, [msgType]): msg is a table, or a tuple of columns.
ConstantSP appendMsgFn(Heap* heap, Args& a) {
    ObjectPtr<AbstractStreamEngine> engine = findEngine(a[0], "appendMsg");
    std::vector<ConstantSP> values;
    const ConstantSP& msg = a[1];
    if (msg.isNull()) throw IllegalArgumentException("appendMsg", "The message must be a table or a tuple of columns.");
    if (msg->isTable()) {
        values.push_back(msg);
    } else if (msg->isVector() && msg->getType() == DT_ANY) {
        for (INDEX i = 0; i < msg->size(); ++i) values.push_back(msg->get(i));
    } else {
        throw IllegalArgumentException("appendMsg", "The message must be a table or a tuple of columns.");
    }
    int inserted = 0;
    std::string err;
    if (!engine->append(heap, values, inserted, err)) throw RuntimeException("appendMsg: " + err);
    return Expression::void_;
}

// bar(x, interval): x - x mod interval, the label of x's bucket.
ConstantSP barFn(Heap*, Args& a) {
    const ConstantSP& x = a[0];
    ConstantSP step = a[1];
    DATA_CATEGORY c = x->getCategory();
    // A duration counts the units of x: bar(ts, 1m) on a TIMESTAMP is bar(ts, 60000).
    if (!step.isNull() && step->getType() == DT_DURATION) {
        if (c != TEMPORAL) builtin::fail("bar", "a duration interval needs a temporal x");
        step = new Long(stream::lengthInUnits(step, c == TEMPORAL ? x->getType() : DT_VOID, "bar", "interval"));
    }
    if (step.isNull() || !step->isScalar() || step->isNull() ||
        (step->getCategory() != INTEGRAL && step->getCategory() != FLOATING))
        builtin::fail("bar", "interval must be a positive number");
    if (c != INTEGRAL && c != TEMPORAL && c != FLOATING) builtin::fail("bar", "x must be numeric or temporal");
    const INDEX n = x->isScalar() ? 1 : x->size();
    if (c == FLOATING || step->getCategory() == FLOATING) {
        double s = step->getDouble();
        if (!(s > 0)) builtin::fail("bar", "interval must be a positive number");
        if (c != FLOATING) builtin::fail("bar", "an integral or temporal x needs an integral interval");
        std::vector<double> v(n);
        if (x->isScalar()) v[0] = x->getDouble();
        else if (n) x->getDouble(0, static_cast<int>(n), v.data());
        for (double& d : v)
            if (d != DOUBLE_NULL) d = d - (d - std::floor(d / s) * s);
        if (x->isScalar()) return new Double(v[0]);
        VectorSP r = Util::createVector(DT_DOUBLE, n);
        if (n) r->setDouble(0, static_cast<int>(n), v.data());
        r->setNullFlag(x->hasNull());
        return r;
    }
    long long s = step->getLong();
    if (s <= 0) builtin::fail("bar", "interval must be a positive number");
    std::vector<long long> v(n);
    if (x->isScalar()) v[0] = x->getLong();
    else if (n) x->getLong(0, static_cast<int>(n), v.data());
    for (long long& d : v)
        if (d != LONG_NULL) {
            long long m = d % s;
            if (m < 0) m += s;
            d -= m;
        }
    if (x->isScalar()) {
        ConstantSP r = Util::createConstant(x->getType(), x->getExtraParam());
        if (v[0] == LONG_NULL) r->setNull();
        else r->setLong(v[0]);
        return r;
    }
    VectorSP r = Util::createVector(x->getType(), n, -1, true, x->getExtraParam());
    if (n) r->setLong(0, static_cast<int>(n), v.data());
    r->setNullFlag(x->hasNull());
    return r;
}

}  // namespace

// engine-type text -> table of that kind's engines: "name", then the kind's statistics.
ConstantSP OperatorImp::getStreamEngineStat(Heap*, std::vector<ConstantSP>&) {
    ObjectPtr<Dictionary> result = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
    std::map<std::string, std::vector<ObjectPtr<stream::StreamEngineBase>>> byType;
    StreamEngineManager* manager = StreamEngineManager::instance();
    for (const std::string& name : manager->getEngineNames()) {
        ObjectPtr<AbstractStreamEngine> e = manager->find(name);
        if (auto* engine = dynamic_cast<stream::StreamEngineBase*>(e.get())) byType[engine->getEngineType()].push_back(engine);
    }
    for (auto& [type, engines] : byType) {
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
            for (size_t i = 0; i < row.size() && i + 1 < columns.size(); ++i)
                static_cast<Vector*>(columns[i + 1].get())->append(row[i]);
        }
        result->set(new String(type), Util::createTable(names, columns));
    }
    return result;
}

namespace builtin {

const Family streamEngineFunctions{{
    {"createReactiveStateEngine", &stream::createReactiveStateEngine, 5, 9, Kind::System},
    {"createTimeSeriesEngine", &stream::createTimeSeriesEngine, 7, 12, Kind::System},
    {"createCrossSectionalEngine", &stream::createCrossSectionalEngine, 5, 9, Kind::System},
    {"createStreamBroadcastEngine", &stream::createStreamBroadcastEngine, 3, 3, Kind::System},
    {"streamFilter", &stream::streamFilter, 3, 3, Kind::System},
    {"dropStreamEngine", &dropStreamEngineFn, 1, 1, Kind::System},
    {"getStreamEngine", &getStreamEngineFn, 1, 1, Kind::System},
    {"appendMsg", &appendMsgFn, 2, 3, Kind::System},
    {"getStreamEngineStat", [](Heap* heap, Args& a) { return OperatorImp::getStreamEngineStat(heap, a); }, 0, 0, Kind::System},
    {"bar", &barFn, 2, 2, Kind::System},
}};

}  // namespace builtin
}  // namespace qrn
