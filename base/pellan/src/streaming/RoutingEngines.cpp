// Engines that pass rows on unchanged: createStreamBroadcastEngine appends
// every batch to each of its tables; streamFilter sends each row to every
// handler whose condition it meets.
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "BasicTable.h"
#include "Concurrent.h"
#include "ContainerUtil.h"
#include "../containers/ContainerOps.h"
#include "OperatorImp.h"
#include "Dictionary.h"
#include "Exceptions.h"
#include "FunctionDef.h"
#include "Heap.h"
#include "Scalar.h"
#include "ScalarUtil.h"
#include "HeldBatch.h"
#include "StreamEngines.h"
#include "../functions/Registry.h"

namespace qrn::stream {

namespace {

// One batch for several targets (a broadcast's tables, a filter's routes), appended to all or
// none. Every target's rows are made and checked against its layout first, changing nothing. Then,
// in one batch that locked every engine (and keyed stream table) it can reach, the targets whose
// parts can all be put back take theirs undecided (plain and stream tables, logged or keyed ones
// included, and engines writing only to such tables or engines); the others follow (a keyed or
// partitioned table, a simulator engine, an engine reaching one), and function handlers come last,
// once every table and engine has the rows. A refusal anywhere puts back every held part; only once
// every target has the rows do the held tables' subscribers and logs hear of them and the engines
// keep what they changed. Only a target that can't be held refusing after another such target (or
// a handler after another handler) took the rows leaves them there, and the refusal says where; or
// another writer appending to a held table meanwhile (its rows then go out with that append's).
class TargetBatch {
public:
    TargetBatch(const std::string& engine, const HeldBatch::Reach& reach) : engine_(engine), reach_(reach) {}

    // whole: whether every part this target takes can be put back (the reach's answer for it).
    void add(const TableSP& table, const std::vector<ConstantSP>& columns, INDEX rows, bool whole) {
        Target t;
        t.table = table;
        t.columns = fitted(table, columns, rows);
        auto* basic = dynamic_cast<BasicTable*>(table.get());
        t.basic = whole && basic != nullptr ? basic : nullptr;
        (whole ? held_ : rest_).push_back(std::move(t));
    }

    void add(std::string handler, std::function<void()> call) { calls_.emplace_back(std::move(handler), std::move(call)); }

    void appendAll() {
        HeldBatch batch;
        batch.lock(reach_);
        // Room first in the tables that can't take rows back: memory short there refuses the batch
        // before any output has it.
        for (Target& t : rest_)
            if (auto* basic = dynamic_cast<BasicTable*>(t.table.get()))
                basic->makeRoomFor(t.columns.empty() ? 0 : static_cast<int>(t.columns[0]->size()));
        for (Target& t : held_) {
            std::string err;
            if (t.basic != nullptr) {
                if (!HeldBatch::appendHeld(*t.basic, t.columns, err)) refuse(t.table, err);
                continue;
            }
            int inserted = 0;
            if (!t.table->append(t.columns, inserted, err)) refuse(t.table, err);
        }
        // What took the batch for good, said with a refusal after it.
        std::vector<std::string> kept;
        for (Target& t : rest_) {
            int inserted = 0;
            std::string err;
            if (!t.table->append(t.columns, inserted, err)) refuse(t.table, staysIn(err, kept));
            kept.push_back(t.table->getName());
        }
        for (const auto& [handler, call] : calls_) {
            // A handler's own appends are its doing, out at once: no batch of ours holds them.
            HeldBatch::Outside outside;
            if (kept.empty()) {
                call();
            } else {
                try {
                    call();
                } catch (const MemoryException&) {
                    throw;
                } catch (const std::exception& e) {
                    throw RuntimeException(staysIn(errorText(e), kept));
                }
            }
            kept.push_back("handler " + handler);
        }
        batch.end();
    }

private:
    struct Target {
        TableSP table;
        BasicTable* basic = nullptr;  // when its append can be held
        std::vector<ConstantSP> columns;
    };

    // The refusal's text, and where the batch stays.
    static std::string staysIn(const std::string& err, const std::vector<std::string>& kept) {
        if (kept.empty()) return err;
        std::string names;
        for (const std::string& k : kept) names += (names.empty() ? "" : ", ") + k;
        return err + (!err.empty() && err.back() == '.' ? " " : ". ") + "The batch stays in " + names +
               ", which can't take it back.";
    }

    [[noreturn]] void refuse(const TableSP& table, const std::string& err) const {
        throw RuntimeException("Engine '" + engine_ + "' failed to append to " + table->getName() + ": " + err);
    }

    // The columns in the target's types: an engine's input layout, a table's columns (read with
    // its layout in one step), refused as the target would refuse them.
    std::vector<ConstantSP> fitted(const TableSP& table, const std::vector<ConstantSP>& columns, INDEX rows) const {
        const bool engine = dynamic_cast<const AbstractStreamEngine*>(table.get()) != nullptr;
        LockGuard<Mutex> layout(tableLock(table.get()));
        if (static_cast<int>(columns.size()) != table->columns())
            refuse(table, "The number of columns to append (" + std::to_string(columns.size()) +
                              ") doesn't match the " + std::to_string(table->columns()) + " columns of " +
                              table->getName() + ".");
        std::vector<ConstantSP> out = columns;
        for (int i = 0; i < table->columns(); ++i) {
            const DATA_TYPE type = table->getColumnType(i);
            const int extra = table->getColumnExtraParam(i);
            ConstantSP& v = out[i];
            if (v->getType() == type && (v->getCategory() != DENARY || v->getExtraParam() == extra)) continue;
            const std::string refusal = "Can't append a value of type " + containers::typeName(v->getType()) +
                                        " to column " + table->getColumnName(i) + " of type " +
                                        containers::typeName(type) + ".";
            if (!engine && !containers::typeFits(type, Util::getCategory(type), *v)) refuse(table, refusal);
            const int code = Util::getCategory(type) == DENARY ? Util::packDecimalType(type, extra) : static_cast<int>(type);
            try {
                v = OperatorImp::cast(asColumn(v, rows), new Int(code));
            } catch (const std::bad_alloc&) {
                throw;
            } catch (const MemoryException&) {
                throw;
            } catch (const std::exception&) {
                refuse(table, refusal);
            }
        }
        return out;
    }

    const std::string& engine_;
    const HeldBatch::Reach& reach_;
    std::vector<Target> held_;
    std::vector<Target> rest_;
    std::vector<std::pair<std::string, std::function<void()>>> calls_;
};

class StreamBroadcastEngine : public StreamEngineBase {
public:
    StreamBroadcastEngine(const std::string& name, const std::string& user, const TableSP& dummy,
                          std::vector<TableSP> outputs)
        : StreamEngineBase("StreamBroadcastEngine", name, user, dummy, outputs.front()), outputs_(std::move(outputs)) {
        // Every output is written on whichever thread appends, as the first is.
        for (const TableSP& t : outputs_)
            if (auto* basic = dynamic_cast<BasicTable*>(t.get())) basic->enableLock();
    }

    const std::vector<StatColumn>& statColumns() const override {
        static const std::vector<StatColumn> cols =
            statLayout({{"numGroups", DT_LONG}, {"numRows", DT_LONG}, {"numMetrics", DT_LONG}, {"metrics", DT_STRING}},
                       {{"garbageSize", DT_LONG}, {"memoryUsed", DT_LONG}});
        return cols;
    }

    void statRow(std::vector<ConstantSP>& row) const override {
        commonStat(row);
        row.push_back(new Long(0));
        row.push_back(new Long(numRows_));
        row.push_back(new Long(0));
        row.push_back(new String(""));
        snapshotStat(row);
        row.push_back(new Long(0));
        row.push_back(new Long(0));
    }

    bool outputsOf(std::vector<TableSP>& into) const override {
        into.insert(into.end(), outputs_.begin(), outputs_.end());
        return true;
    }

protected:
    void process(const std::vector<ConstantSP>& columns, INDEX rows) override {
        if (!reach_.known) HeldBatch::reach(outputs_, reach_);
        TargetBatch batch(name_, reach_);
        for (size_t i = 0; i < outputs_.size(); ++i) batch.add(outputs_[i], columns, rows, reach_.whole[i] != 0);
        batch.appendAll();
    }

private:
    std::vector<TableSP> outputs_;
    HeldBatch::Reach reach_;  // made at the first batch, under the engine's lock
};

struct Route {
    std::string condition;        // empty: every row
    std::string function;         // the condition as a function of the input columns
    std::vector<int> inputs;
    TableSP table;                // a table or engine handler
    FunctionDefSP handler;        // or a function handler, given a table of the rows
};

class StreamFilterEngine : public StreamEngineBase {
public:
    StreamFilterEngine(const std::string& name, const std::string& user, const TableSP& dummy, const TableSP& first)
        : StreamEngineBase("StreamFilter", name, user, dummy, first) {
        runner_.runAs(user);
    }

    ExpressionRunner& runner() { return runner_; }
    void addRoute(Route route) {
        // A route's table is written on whichever thread appends.
        if (auto* basic = dynamic_cast<BasicTable*>(route.table.get())) basic->enableLock();
        routes_.push_back(std::move(route));
    }

    const std::vector<StatColumn>& statColumns() const override {
        static const std::vector<StatColumn> cols{{"user", DT_STRING},
                                                  {"status", DT_STRING},
                                                  {"lastErrMsg", DT_STRING},
                                                  {"numRows", DT_LONG},
                                                  {"filters", DT_STRING}};
        return cols;
    }

    void statRow(std::vector<ConstantSP>& row) const override {
        commonStat(row);
        row.push_back(new Long(numRows_));
        std::string filters;
        for (size_t i = 0; i < routes_.size(); ++i) {
            const Route& r = routes_[i];
            filters += (i ? ";" : "") + (r.condition.empty() ? std::string("true") : r.condition) + " -> " +
                       (r.table.isNull() ? r.handler->getName() : r.table->getName());
        }
        row.push_back(new String(filters));
    }

    bool outputsOf(std::vector<TableSP>& into) const override {
        bool tablesOnly = true;
        for (const Route& r : routes_) {
            if (r.table.isNull()) tablesOnly = false;
            else into.push_back(r.table);
        }
        return tablesOnly;
    }

protected:
    void process(const std::vector<ConstantSP>& columns, INDEX rows) override {
        // Every condition runs and every route's rows are made before any route gets them.
        if (!reach_.known) {
            std::vector<TableSP> tables;
            for (const Route& r : routes_) tables.push_back(r.table);
            HeldBatch::reach(tables, reach_);
        }
        TargetBatch batch(name_, reach_);
        for (size_t i = 0; i < routes_.size(); ++i) {
            const Route& r = routes_[i];
            std::vector<ConstantSP> part = columns;
            if (!r.function.empty()) {
                std::vector<ConstantSP> args;
                for (int c : r.inputs) args.push_back(handedValue(columns[c]));
                ConstantSP keep = asColumn(runner_.call(r.function, args), rows);
                if (keep->size() != rows) throw RuntimeException("The condition " + r.condition + " must give one value per row.");
                std::vector<INDEX> kept;
                for (INDEX i = 0; i < rows; ++i)
                    if (keep->getBool(i) == 1) kept.push_back(i);
                if (kept.empty()) continue;
                if (static_cast<INDEX>(kept.size()) != rows) part = gatherRows(columns, kept);
            }
            if (!r.table.isNull()) {
                batch.add(r.table, part, static_cast<INDEX>(part.empty() ? 0 : part[0]->size()), reach_.whole[i] != 0);
            } else {
                for (ConstantSP& column : part) column = handedValue(column);
                ConstantSP rowsOf = Util::createTable(*columnNames_, part);
                FunctionDefSP handler = r.handler;
                batch.add(handler->getName(), [this, handler, rowsOf] {
                    std::vector<ConstantSP> args{rowsOf};
                    ActingAs creator(runner_.heap());
                    handler->call(runner_.heap(), args);
                });
            }
        }
        batch.appendAll();
    }

private:
    ExpressionRunner runner_;
    std::vector<Route> routes_;
    HeldBatch::Reach reach_;  // made at the first batch, under the engine's lock
};

}  // namespace

// createStreamBroadcastEngine(name, dummyTable, outputTables)
ConstantSP createStreamBroadcastEngine(builtin::Call& c) {
    EngineArgs a(c);
    std::string name = a.name(0);
    TableSP dummy = a.dummyTable(1);
    std::vector<TableSP> outputs;
    const ConstantSP& out = c[2];
    if (!out.isNull() && out->isTable()) {
        outputs.push_back(static_cast<Table*>(out.get()));
    } else if (!out.isNull() && out->isVector() && out->getType() == DT_ANY) {
        for (INDEX i = 0; i < out->size(); ++i) {
            ConstantSP t = out->get(i);
            if (t.isNull() || !t->isTable()) c.fail("outputTables must be tables or engines.");
            outputs.push_back(static_cast<Table*>(t.get()));
        }
    }
    if (outputs.empty()) c.fail("outputTables must be tables or engines.");
    ObjectPtr<StreamBroadcastEngine> engine = new StreamBroadcastEngine(name, a.user(), dummy, outputs);
    registerEngine(engine);
    return engine;
}

// streamFilter(name, dummyTable, filter): filter is a dictionary
// {"condition": meta-code, "handler": table, engine or function}, or a tuple of them.
ConstantSP streamFilter(builtin::Call& call) {
    const char* fn = call.name;
    EngineArgs a(call);
    std::string name = a.name(0);
    TableSP dummy = a.dummyTable(1);
    std::vector<ConstantSP> specs;
    const ConstantSP& filter = call[2];
    if (!filter.isNull() && filter->isDictionary()) {
        specs.push_back(filter);
    } else if (!filter.isNull() && filter->isVector() && filter->getType() == DT_ANY) {
        for (INDEX i = 0; i < filter->size(); ++i) specs.push_back(filter->get(i));
    }
    if (specs.empty()) call.fail("filter must be a dictionary of condition and handler, or a tuple of them.");
    std::vector<std::string> names;
    for (int c = 0; c < dummy->columns(); ++c) names.push_back(dummy->getColumnName(c));
    std::vector<Route> routes;
    TableSP first;
    ObjectPtr<StreamFilterEngine> engine;
    for (const ConstantSP& spec : specs) {
        if (spec.isNull() || !spec->isDictionary())
            call.fail("Each filter must be a dictionary of condition and handler.");
        ConstantSP handler = spec->getMember(std::string("handler"));
        ConstantSP condition = spec->getMember(std::string("condition"));
        Route route;
        if (handler.isNull() || handler->isNull()) call.fail("Each filter needs a handler.");
        if (handler->isTable()) {
            route.table = static_cast<Table*>(handler.get());
            if (first.isNull()) first = route.table;
        } else if (handler->getType() == DT_FUNCTIONDEF) {
            route.handler = static_cast<FunctionDef*>(handler.get());
        } else {
            call.fail("A handler must be a table, an engine or a function.");
        }
        if (!condition.isNull() && condition->getType() != DT_VOID && !condition->isNull())
            route.condition = codeTextOf(condition, fn);
        routes.push_back(std::move(route));
    }
    engine = new StreamFilterEngine(name, a.user(), dummy, first.isNull() ? dummy : first);
    for (Route& r : routes) {
        if (!r.condition.empty()) {
            // The condition runs over whole columns: a function of every input column.
            for (size_t c = 0; c < names.size(); ++c) r.inputs.push_back(static_cast<int>(c));
            r.function = engine->runner().define(names, r.condition);
        }
        engine->addRoute(std::move(r));
    }
    registerEngine(engine);
    return engine;
}

}  // namespace qrn::stream
