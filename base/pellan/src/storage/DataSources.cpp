// Data sources and map-reduce over them.
//
// A data source is a query's text and the part of its table it runs over:
// some partitions of a table of a partitioned database, or an in-memory
// table, optionally cut down to the rows of one range or value of a column.
// Materialising one reads those rows and runs the query over them; functions
// added by transDS! then transform the result, and a data source marked by
// cacheDS! keeps it. mr and imr materialise the sources on a pool of worker
// threads, each with a session of its own; what needs the caller's session
// (queries naming its variables or functions, script functions) runs on the
// calling thread, which reduces the results in the sources' order.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "Concurrent.h"
#include "../functions/FunctionSupport.h"
#include "../functions/Registry.h"
#include "../functions/TextRead.h"
#include "../functions/VectorSupport.h"
#include "AdminSupport.h"
#include "AnyVector.h"
#include "ContainerUtil.h"
#include "DerevoDOLib.h"
#include "Exceptions.h"
#include "Expression.h"
#include "FunctionDef.h"
#include "Heap.h"
#include "MetaCode.h"
#include "OperatorImp.h"
#include "Scalar.h"
#include "ScalarUtil.h"
#include "ScriptInterpreter.h"
#include "Session.h"
#include "SqlEngine.h"
#include "SystemUtil.h"
#include "WorkerPool.h"
#include "VectorUtil.h"
#include "WorkerPool.h"
#include "FileAccess.h"

namespace qrn::dfs {

using builtin::Call;
using builtin::Family;
using builtin::fn;
using builtin::Kind;

namespace {

// Rows of a column kept by a data source: [low, high), equal to low, at
// least low (from), or below high (low null).
struct RowCut {
    std::string column;
    ConstantSP low, high;  // high null: equal to low, or at least low with from
    bool from = false;
};

class DataSource : public Constant, public HoldsCode {
public:
    DataSource() : Constant(DF_SCALAR, DT_DATASOURCE, SYSTEM) {}

    std::string query;              // select or exec text
    std::string url, table;         // a table of a database, or
    ConstantSP memoryTable;         // an in-memory table
    std::vector<std::string> keys;  // the database partitions read
    std::vector<std::string> paths; // their dfs paths
    std::vector<RowCut> cuts;
    // A chunk of a text file: whole records, read as loadText reads them.
    std::string textFile, delimiter;
    builtin::TextChunk chunk;
    ConstantSP schema;
    std::vector<ConstantSP> transforms;
    bool cache = false;
    ConstantSP cached;
    Mutex mutex;
    std::string maker;  // the login whose query meta-code it runs; empty: the caller's

    using Constant::getScript;
    using Constant::getString;
    using Constant::getValue;
    std::string getString() const override {
        std::string where;
        for (const std::string& p : paths) where += (where.empty() ? "" : ", ") + p;
        if (!textFile.empty())
            return "DataSource< loadText(" + textFile + ") [" + std::to_string(chunk.begin) + ", " +
                   std::to_string(chunk.end) + ") >";
        return "DataSource< " + query + (where.empty() ? "" : " [" + where + "]") + " >";
    }
    // Its text is a description, not code: built code that would hold it is refused, never left to
    // fail as a syntax error later.
    std::string getScript() const override {
        throw RuntimeException("A data source cannot be written in meta-code; pass it to a function value instead");
    }
    std::string codeMaker() const override { return maker; }
    std::vector<ConstantSP> heldValues() const override {
        std::vector<ConstantSP> held = transforms;
        held.push_back(memoryTable);
        return held;
    }
    DATA_TYPE getRawType() const override { return DT_DATASOURCE; }
    // Shared, not copied: transDS! and cacheDS! change the source itself.
    ConstantSP getInstance() const override { return const_cast<DataSource*>(this); }
    ConstantSP getValue() const override { return const_cast<DataSource*>(this); }
};

DataSource* asSource(const ConstantSP& v) { return dynamic_cast<DataSource*>(v.get()); }

// The data sources of an argument: one, or a tuple of them.
std::vector<ObjectPtr<DataSource>> sourcesOf(const Call& c, const ConstantSP& v) {
    std::vector<ObjectPtr<DataSource>> out;
    if (DataSource* d = asSource(v)) {
        out.emplace_back(d);
        return out;
    }
    if (!v.isNull() && v->isVector() && v->getType() == DT_ANY) {
        for (INDEX i = 0; i < v->size(); ++i) {
            DataSource* d = asSource(v->get(i));
            if (!d) c.fail("ds must be a data source or a tuple of data sources");
            out.emplace_back(d);
        }
        return out;
    }
    c.fail("ds must be a data source or a tuple of data sources");
}

std::string queryText(const Call& c, const ConstantSP& v) {
    if (v.isNull() || v->getType() != DT_CODE) c.fail("sqlObj must be the meta-code of a select or exec query");
    return sql::codeText(v);
}

script::Interpreter& callerInterpreter(const Call& c) {
    Session* s = c.heap ? c.heap->currentSession() : nullptr;
    if (!s || !s->getInterpreter()) throw RuntimeException(std::string(c.name) + " runs in a session");
    return *s->getInterpreter();
}

// Rows of a table whose column meets a cut.
ConstantSP cutRows(const ConstantSP& table, const RowCut& cut) {
    auto* t = static_cast<Table*>(table.get());
    int col = t->getColumnIndex(cut.column);
    if (col < 0) throw RuntimeException("The table has no column " + cut.column);
    ConstantSP values = t->getColumn(col);
    ConstantSP keep;
    if (cut.low.isNull())
        keep = OperatorImp::lt(nullptr, values, cut.high);
    else if (cut.high.isNull())
        keep = cut.from ? OperatorImp::ge(nullptr, values, cut.low) : OperatorImp::equal(nullptr, values, cut.low);
    else
        keep = OperatorImp::logicalAnd(nullptr, OperatorImp::ge(nullptr, values, cut.low),
                                       OperatorImp::lt(nullptr, values, cut.high));
    std::vector<INDEX> rows;
    for (INDEX i = 0; i < keep->size(); ++i)
        if (keep->getBool(i) && !keep->isNull(i)) rows.push_back(i);
    std::vector<ConstantSP> cols;
    std::vector<std::string> names;
    for (int i = 0; i < t->columns(); ++i) {
        cols.push_back(builtin::gatherPositions(t->getColumn(i), rows));
        names.push_back(t->getColumnName(i));
    }
    return Util::createTable(names, cols);
}

ConstantSP callBuiltin(const char* name, std::vector<ConstantSP> args) {
    const script::SystemFunction* f = script::FunctionRegistry::global().find(name);
    if (!f) throw RuntimeException(std::string(name) + " is not registered");
    return f->entry ? f->entry(nullptr, args) : f->def->call(nullptr, args);
}

// A chunk of a text file: its records read with the schema of the whole file.
ConstantSP textChunkRows(const DataSource& d) {
    return builtin::loadTextChunk(d.textFile, d.delimiter.empty() ? ',' : d.delimiter[0], d.schema, d.chunk, "loadText");
}

// The rows a data source's query runs over.
ConstantSP sourceRows(const DataSource& d) {
    ConstantSP rows;
    if (!d.textFile.empty()) {
        rows = textChunkRows(d);
    } else if (!d.memoryTable.isNull()) {
        rows = d.memoryTable;
    } else {
        std::string dir = tableDirectory(d.url, d.table);
        TableManifest m = readManifest(dir);
        std::vector<ConstantSP> cols;
        for (size_t i = 0; i < m.columns.size(); ++i)
            cols.push_back(Util::createVector(Util::unpackTypeCode(m.types[i]), 0, 0, true, Util::unpackTypeScale(m.types[i])));
        for (const PartitionEntry& p : m.partitions) {
            if (std::find(d.keys.begin(), d.keys.end(), p.key) == d.keys.end()) continue;
            std::vector<ConstantSP> part = readPartition(dir, m, p);
            if (d.keys.size() == 1) {
                cols = part;
                break;
            }
            for (size_t i = 0; i < cols.size(); ++i) static_cast<Vector*>(cols[i].get())->append(part[i]);
        }
        rows = Util::createTable(m.columns, cols);
    }
    for (const RowCut& cut : d.cuts) rows = cutRows(rows, cut);
    return rows;
}

bool runsAnywhere(const ConstantSP& f) {
    return !f.isNull() && f->getType() == DT_FUNCTIONDEF && static_cast<FunctionDef*>(f.get())->getDefType() == SYSFUNC;
}

ConstantSP call(Heap* heap, const ConstantSP& f, std::vector<ConstantSP> args) {
    return builtin::callFunction(heap, f, args);
}

// One source's value through its transforms; `worker` is a private session
// or null for the caller's. Answers null when the work needs the caller.
ConstantSP materialise(DataSource& d, script::Interpreter* worker, script::Interpreter& caller, Heap* heap) {
    {
        std::lock_guard<Mutex> lock(d.mutex);
        if (d.cache && !d.cached.isNull()) return d.cached;
    }
    if (worker)
        for (const ConstantSP& t : d.transforms)
            if (!runsAnywhere(t)) return ConstantSP();
    // The query runs as the login that made its meta-code.
    ActingAs maker(&d.maker);
    // A query over partitions of a database reads them as a query of the table does: the
    // columns it names, and what it selects is its own.
    bool atSource = !d.query.empty() && d.textFile.empty() && d.memoryTable.isNull() && d.cuts.empty();
    ConstantSP rows = atSource ? ConstantSP(new DfsTable(d.url, d.table, d.keys)) : sourceRows(d);
    ConstantSP value;
    if (d.query.empty()) {
        value = rows;
    } else if (worker) {
        try {
            value = worker->runQueryOver(d.query, rows);
        } catch (const std::exception&) {
            return ConstantSP();  // names something only the caller's session knows
        }
    } else {
        value = caller.runQueryOver(d.query, rows);
    }
    for (const ConstantSP& t : d.transforms) value = call(worker ? worker->getHeap() : heap, t, {value});
    std::lock_guard<Mutex> lock(d.mutex);
    if (d.cache) d.cached = value;
    return value;
}

int workerCount(size_t tasks) {
    // more workers than the cores the process may run on would only take turns on them
    long long n = parallel::availableCores();
    ConstantSP v = DerevoDOLib::getDynamicConfig("workerNum");
    if (!v.isNull() && v->isScalar()) {
        try {
            n = std::max(1LL, std::stoll(v->getString()));
        } catch (...) {
        }
    }
    return static_cast<int>(std::min<long long>(n, static_cast<long long>(tasks)));
}

// The arguments of the map for source i given its data.
using MapArgs = std::function<std::vector<ConstantSP>(size_t, const ConstantSP&)>;

// Maps every source: helpers (long-lived threads, parallel::Helpers) take them in turn, the caller
// finishes what they could not and hands each result to `take` in order. A script map function runs
// on the helpers as a copy each compiles for itself when it reaches nothing of the caller's session;
// otherwise it runs on the caller. No thread starts here once the helpers' pool has its threads: a
// thread started inside a step could fail for memory in ways that end the process.
void mapAll(const Call& c, const std::vector<ObjectPtr<DataSource>>& sources, const ConstantSP& map, bool parallel,
            const MapArgs& argsOf, const std::function<void(size_t, const ConstantSP&)>& take) {
    script::Interpreter& caller = callerInterpreter(c);
    size_t n = sources.size();
    struct Slot {
        ConstantSP value;   // the mapped value
        ConstantSP data;    // materialised, not yet mapped
        bool done = false;
        std::exception_ptr error;
    };
    std::vector<Slot> slots(n);
    std::mutex mutex;
    std::condition_variable ready;
    std::atomic<size_t> next{0};
    std::atomic<bool> stop{false};
    bool mapBuiltin = runsAnywhere(map);
    bool mapApart = !mapBuiltin && script::runsApart(map);
    int helpers = parallel && n > 1 ? workerCount(n) : 0;
    // The helpers run the map as the caller's user.
    std::string user = actingUser(c.heap);
    auto work = [&] {
        if (stop || next.load() >= n) return;  // the other helpers took them all
        // A helper that can't set itself up (no memory for its session) hands its sources to the
        // caller untouched: every source taken is answered, so the caller never waits for ever.
        SessionSP session;
        script::Interpreter* in = nullptr;
        Heap* heap = nullptr;
        ConstantSP mine;
        try {
            session = DerevoDOLib::createSession(user);
            in = session->getInterpreter();
            heap = session->getHeap().get();
            mine = mapBuiltin ? map : ConstantSP();
            if (mapApart) {
                try {
                    mine = script::copyApart(map, heap);
                } catch (const std::exception&) {
                    mine.clear();  // the caller maps
                }
            }
        } catch (...) {
            in = nullptr;
            mine.clear();
        }
        for (size_t i; !stop && (i = next++) < n;) {
            Slot s;
            if (in != nullptr) {
                try {
                    s.data = materialise(*sources[i], in, caller, nullptr);
                    if (!s.data.isNull() && !mine.isNull()) s.value = call(heap, mine, argsOf(i, s.data));
                } catch (...) {
                    s.error = std::current_exception();
                }
            }
            std::lock_guard<std::mutex> lock(mutex);
            slots[i].value = s.value, slots[i].data = s.data, slots[i].error = s.error;
            slots[i].done = true;
            ready.notify_all();
        }
    };
    // Made last, so it is joined before what its helpers use goes.
    parallel::Helpers team(helpers, work);
    const bool helped = team.count() > 0;
    auto finish = [&] {
        stop = true;
        team.join();
    };
    try {
        for (size_t i = 0; i < n; ++i) {
            Slot s;
            if (!helped) {
                s.done = true;
            } else {
                std::unique_lock<std::mutex> lock(mutex);
                ready.wait(lock, [&] { return slots[i].done; });
                s = slots[i];
                slots[i] = Slot();
            }
            if (s.error) std::rethrow_exception(s.error);
            if (s.value.isNull()) {
                if (s.data.isNull()) s.data = materialise(*sources[i], nullptr, caller, c.heap);
                s.value = call(c.heap, map, argsOf(i, s.data));
            }
            take(i, s.value);
        }
    } catch (...) {
        finish();
        throw;
    }
    finish();
}

ConstantSP functionArg(const Call& c, size_t at, const char* what, bool optional) {
    if (c.size() <= at || isVoidArg(c[at])) {
        if (!optional) c.fail(std::string(what) + " must be a function");
        return ConstantSP();
    }
    if (c[at]->getType() != DT_FUNCTIONDEF) c.fail(std::string(what) + " must be a function");
    return c[at];
}

// mr(ds, mapFunc, [reduceFunc], [finalFunc], [parallel])
ConstantSP mrFn(Call& c) {
    std::vector<ObjectPtr<DataSource>> sources = sourcesOf(c, c[0]);
    ConstantSP map = functionArg(c, 1, "mapFunc", false);
    ConstantSP reduce = functionArg(c, 2, "reduceFunc", true);
    ConstantSP final = functionArg(c, 3, "finalFunc", true);
    bool parallel = c.size() <= 4 || isVoidArg(c[4]) || c[4]->getBool();
    ConstantSP acc;
    std::vector<ConstantSP> all;
    auto args = [](size_t, const ConstantSP& data) { return std::vector<ConstantSP>{data}; };
    mapAll(c, sources, map, parallel, args, [&](size_t i, const ConstantSP& v) {
        if (reduce.isNull()) all.push_back(v);
        else acc = i == 0 ? v : call(c.heap, reduce, {acc, v});
    });
    ConstantSP result = reduce.isNull() ? ConstantSP(new AnyVector(all, false)) : acc;
    if (result.isNull()) result = Expression::void_;
    return final.isNull() ? result : call(c.heap, final, {result});
}

// imr(ds, initValue, mapFunc, [reduceFunc], [finalFunc], terminateFunc, [carryover]):
// maps with the previous round's result until terminateFunc says to stop.
ConstantSP imrFn(Call& c) {
    std::vector<ObjectPtr<DataSource>> sources = sourcesOf(c, c[0]);
    ConstantSP value = c[1];
    ConstantSP map = functionArg(c, 2, "mapFunc", false);
    ConstantSP reduce = functionArg(c, 3, "reduceFunc", true);
    ConstantSP final = functionArg(c, 4, "finalFunc", true);
    ConstantSP terminate = functionArg(c, 5, "terminateFunc", false);
    bool carry = c.size() > 6 && !isVoidArg(c[6]) && c[6]->getBool();
    std::vector<ConstantSP> carried(sources.size());
    for (int round = 0; round < 1000000; ++round) {
        ConstantSP acc;
        std::vector<ConstantSP> all;
        // Each round maps with the last round's value; the sources' rows are
        // read once each when cached.
        auto args = [&](size_t i, const ConstantSP& data) {
            std::vector<ConstantSP> a{data, value};
            if (carry) a.push_back(carried[i].isNull() ? ConstantSP(Expression::void_) : carried[i]);
            return a;
        };
        mapAll(c, sources, map, true, args, [&](size_t i, ConstantSP v) {
            if (carry) {
                if (!v->isVector() || v->getType() != DT_ANY || v->size() != 2)
                    c.fail("with carryover, mapFunc must answer a tuple of its result and the value to carry");
                carried[i] = v->get(1);
                v = v->get(0);
            }
            if (reduce.isNull()) all.push_back(v);
            else acc = i == 0 ? v : call(c.heap, reduce, {acc, v});
        });
        ConstantSP result = reduce.isNull() ? ConstantSP(new AnyVector(all, false)) : acc;
        ConstantSP next = final.isNull() ? result : call(c.heap, final, {result});
        ConstantSP done = call(c.heap, terminate, {value, next});
        value = next;
        if (done->getBool()) return value;
    }
    throw RuntimeException("imr: terminateFunc never said to stop");
}

// ---------------------------------------------------------------- making data sources

ObjectPtr<DataSource> sourceOver(const std::string& query, const ConstantSP& table) {
    ObjectPtr<DataSource> d = new DataSource();
    d->query = query;
    if (auto* t = dynamic_cast<DfsTable*>(table.get())) {
        d->url = t->getChunkPath();
        d->table = t->getName();
    } else {
        d->memoryTable = table;
    }
    return d;
}

// The data sources of a query: one per partition of a database table, one for an in-memory table.
std::vector<ObjectPtr<DataSource>> splitByPartition(const std::string& query, const ConstantSP& table) {
    std::vector<ObjectPtr<DataSource>> out;
    auto* t = dynamic_cast<DfsTable*>(table.get());
    if (!t) {
        out.push_back(sourceOver(query, table));
        return out;
    }
    std::string url = t->getChunkPath(), name = t->getName();
    DatabaseMeta db = readDatabase(url);
    TableManifest m = readManifest(tableDirectory(url, name));
    for (const PartitionEntry& p : m.partitions) {
        ObjectPtr<DataSource> d = sourceOver(query, table);
        d->keys.push_back(p.key);
        d->paths.push_back(dfsPath(url, db, m, name, p.key));
        out.push_back(d);
    }
    return out;
}

ConstantSP tupleOf(const std::vector<ObjectPtr<DataSource>>& sources) {
    std::vector<ConstantSP> items(sources.begin(), sources.end());
    return new AnyVector(items, true);
}

ConstantSP queryTableOf(const Call& c, const std::string& query) {
    ConstantSP table = callerInterpreter(c).queryTable(query);
    if (table.isNull() || !table->isTable()) c.fail("the query must select from a table");
    return table;
}

// The sources of those partitions the query's conditions can reach, as select prunes them: a
// source of a partition they exclude would still answer its aggregates (a sum of no rows is null)
// and so change what mr reduces. None reached: one source of no rows, answering as the query does.
std::vector<ObjectPtr<DataSource>> reachedPartitions(const Call& c, const ConstantSP& code,
                                                     std::vector<ObjectPtr<DataSource>> sources,
                                                     const ConstantSP& table) {
    auto* t = dynamic_cast<DfsTable*>(table.get());
    if (!t || sources.empty()) return sources;
    std::string url = t->getChunkPath(), name = t->getName();
    std::vector<ScanCondition> conditions;
    {
        // The query runs as queries do, up to where it would read partitions.
        ScanCapture capture(url, name);
        try {
            callerInterpreter(c).evalCode(code);
        } catch (const std::exception&) {
            if (!capture.taken) return sources;  // refused before it reads: mr shows the refusal
        }
        if (!capture.taken) return sources;
        conditions = capture.conditions;
    }
    TableManifest m = readManifest(tableDirectory(url, name));
    std::set<std::string> reached;
    for (const PartitionEntry* p : partitionsMeeting(url, m, conditions)) reached.insert(p->key);
    std::vector<ObjectPtr<DataSource>> kept;
    for (ObjectPtr<DataSource>& d : sources)
        if (reached.count(d->keys.front())) kept.push_back(d);
    if (kept.empty()) {
        kept.push_back(sources.front());
        kept.back()->keys.clear();
        kept.back()->paths.clear();
    }
    return kept;
}

// sqlDS(sqlObj, [forcePartition]): one data source per partition of the query's table on disk
// that the query's conditions can reach.
ConstantSP sqlDSFn(Call& c) {
    std::string query = queryText(c, c[0]);
    ConstantSP table = queryTableOf(c, query);
    return tupleOf(reachedPartitions(c, c[0], splitByPartition(query, table), table));
}

// Sources cutting a table by a new scheme on a column.
std::vector<ObjectPtr<DataSource>> repartition(const Call& c, const std::string& query, const ConstantSP& table,
                                               size_t at) {
    if (c.size() <= at || isVoidArg(c[at])) return splitByPartition(query, table);
    std::string column = textArg(c[at], c.name, "column");
    if (static_cast<Table*>(table.get())->getColumnIndex(column) < 0) c.fail("the table has no column " + column);
    if (c.size() <= at + 2) c.fail("partitionType and partitionScheme must be given with column");
    long long type = builtin::requireInteger(c[at + 1], c.name, "partitionType");
    ConstantSP scheme = c[at + 2];
    if (scheme.isNull() || !scheme->isVector()) c.fail("partitionScheme must be a vector");
    std::vector<ObjectPtr<DataSource>> out;
    auto base = [&] {
        ObjectPtr<DataSource> d = sourceOver(query, table);
        if (auto* t = dynamic_cast<DfsTable*>(table.get())) {
            TableManifest m = readManifest(tableDirectory(t->getChunkPath(), t->getName()));
            for (const PartitionEntry& p : m.partitions) d->keys.push_back(p.key);
        }
        return d;
    };
    if (type == PARTITION_RANGE) {
        if (scheme->size() < 2) c.fail("a RANGE scheme needs at least two bounds");
        for (INDEX i = 0; i + 1 < scheme->size(); ++i) {
            ObjectPtr<DataSource> d = base();
            d->cuts.push_back({column, scheme->get(i), scheme->get(i + 1)});
            d->paths.push_back(column + " in [" + scheme->get(i)->getString() + ", " + scheme->get(i + 1)->getString() + ")");
            out.push_back(d);
        }
    } else if (type == PARTITION_VALUE) {
        for (INDEX i = 0; i < scheme->size(); ++i) {
            ObjectPtr<DataSource> d = base();
            d->cuts.push_back({column, scheme->get(i), ConstantSP()});
            d->paths.push_back(column + " = " + scheme->get(i)->getString());
            out.push_back(d);
        }
    } else {
        c.fail("partitionType must be RANGE or VALUE");
    }
    return out;
}

// repartitionDS(query, [column], [partitionType], [partitionScheme], [local])
ConstantSP repartitionDSFn(Call& c) {
    std::string query = queryText(c, c[0]);
    return tupleOf(repartition(c, query, queryTableOf(c, query), 1));
}

// multiTableRepartitionDS(queries, [column], [partitionType], [partitionScheme], [local]):
// a tuple per query, the k-th sources of each covering the same rows.
ConstantSP multiTableRepartitionDSFn(Call& c) {
    if (c[0].isNull() || !c[0]->isVector() || c[0]->size() == 0)
        c.fail("queries must be a tuple of query meta-code");
    std::vector<ConstantSP> perQuery;
    for (INDEX i = 0; i < c[0]->size(); ++i) {
        std::string query = queryText(c, c[0]->get(i));
        perQuery.push_back(tupleOf(repartition(c, query, queryTableOf(c, query), 1)));
    }
    return new AnyVector(perQuery, true);
}

// transDS!(ds, func): func transforms what each source gives from now on.
ConstantSP transDSFn(Call& c) {
    ConstantSP f = functionArg(c, 1, "transFunc", false);
    for (ObjectPtr<DataSource>& d : sourcesOf(c, c[0])) {
        std::lock_guard<Mutex> lock(d->mutex);
        d->transforms.push_back(f);
        d->cached.clear();
    }
    return c[0];
}

ConstantSP cacheDSFn(Call& c) {
    for (ObjectPtr<DataSource>& d : sourcesOf(c, c[0])) {
        std::lock_guard<Mutex> lock(d->mutex);
        d->cache = true;
    }
    return c[0];
}

// cacheDSNow(ds): materialises and keeps every source now; answers the rows kept.
ConstantSP cacheDSNowFn(Call& c) {
    long long rows = 0;
    script::Interpreter& caller = callerInterpreter(c);
    for (ObjectPtr<DataSource>& d : sourcesOf(c, c[0])) {
        {
            std::lock_guard<Mutex> lock(d->mutex);
            d->cache = true;
        }
        ConstantSP v = materialise(*d, nullptr, caller, c.heap);
        rows += v->isTable() ? static_cast<Table*>(v.get())->rows() : builtin::lengthOf(v);
    }
    return builtin::longScalar(rows);
}

ConstantSP clearDSCache(Call& c, bool unmark) {
    for (ObjectPtr<DataSource>& d : sourcesOf(c, c[0])) {
        std::lock_guard<Mutex> lock(d->mutex);
        d->cached.clear();
        if (unmark) d->cache = false;
    }
    return c[0];
}
ConstantSP clearDSCacheFn(Call& c) { return clearDSCache(c, true); }
ConstantSP clearDSCacheNowFn(Call& c) {
    clearDSCache(c, true);
    return Expression::void_;
}

// textChunkDS(filename, chunkSize, [delimiter], [schema]): one source per
// chunkSize MB of whole records after the header record.
ConstantSP textChunkDSFn(Call& c) {
    std::string file = textArg(c[0], c.name, "filename");
    checkFileAccess(c.heap, file, c.name);
    double mb = c[1].isNull() || !c[1]->isScalar() ? -1 : c[1]->getDouble();
    if (!(mb > 0)) c.fail("chunkSize must be a positive number of MB");
    std::string delimiter = c.size() > 2 && !isVoidArg(c[2]) ? textArg(c[2], c.name, "delimiter") : ",";
    if (delimiter.size() != 1 || delimiter[0] == '"' || delimiter[0] == '\n' || delimiter[0] == '\r')
        c.fail("delimiter must be one character other than a quote or a line end");
    long long step = std::max(1LL, static_cast<long long>(mb * 1048576.0));
    ConstantSP given = c.size() > 3 && !isVoidArg(c[3]) ? c[3] : ConstantSP();
    if (!given.isNull() && !given->isTable()) c.fail("schema must be a table");
    // Cut where records end, as loadText reads them, so no chunk ends inside a quoted field; without a
    // schema the types are those loadText gives the whole file, so every chunk reads its rows alike.
    builtin::TextChunks chunks =
        builtin::textFileChunks(file, delimiter.empty() ? ',' : delimiter[0], step, given, c.name);
    std::vector<ObjectPtr<DataSource>> out;
    for (const builtin::TextChunk& chunk : chunks.chunks) {
        ObjectPtr<DataSource> d = new DataSource();
        d->textFile = file, d->delimiter = delimiter, d->schema = chunks.schema, d->chunk = chunk;
        d->paths.push_back(file + ":" + std::to_string(chunk.begin));
        out.push_back(d);
    }
    return tupleOf(out);
}

// getChunkPath(ds): the partitions each source reads.
ConstantSP getChunkPathFn(Call& c) {
    std::vector<std::string> paths;
    for (ObjectPtr<DataSource>& d : sourcesOf(c, c[0])) {
        std::string all;
        for (const std::string& p : d->paths) all += (all.empty() ? "" : ",") + p;
        paths.push_back(all);
    }
    return stringColumn(paths);
}

// replayDS(sqlObj, [dateColumn], [timeColumn], [timeRepartitionSchema]): the
// query's sources in time order for replay: one per partition, each cut by the
// schema's bounds on timeColumn (or dateColumn) into the rows below the first
// bound, between each two bounds and from the last bound on, so none is lost.
ConstantSP replayDSFn(Call& c) {
    std::string query = queryText(c, c[0]);
    ConstantSP table = queryTableOf(c, query);
    auto* t = static_cast<Table*>(table.get());
    std::string dateColumn, timeColumn;
    auto column = [&](size_t at, const char* what) {
        if (c.size() <= at || isVoidArg(c[at])) return std::string();
        std::string name = textArg(c[at], c.name, what);
        if (t->getColumnIndex(name) < 0) c.fail(std::string(what) + " " + name + " is not a column of the table");
        return name;
    };
    dateColumn = column(1, "dateColumn");
    timeColumn = column(2, "timeColumn");
    std::vector<ObjectPtr<DataSource>> parts = splitByPartition(query, table);
    if (c.size() <= 3 || isVoidArg(c[3])) return tupleOf(parts);
    const ConstantSP& scheme = c[3];
    if (!scheme->isVector() || scheme->size() == 0) c.fail("timeRepartitionSchema must be a non-empty vector");
    std::string cutColumn = timeColumn.empty() ? dateColumn : timeColumn;
    if (cutColumn.empty()) c.fail("timeRepartitionSchema needs dateColumn or timeColumn");
    for (INDEX i = 0; i < scheme->size(); ++i) {
        if (scheme->isNull(i)) c.fail("timeRepartitionSchema must not hold nulls");
        if (i > 0 && OperatorImp::le(nullptr, scheme->get(i), scheme->get(i - 1))->getBool())
            c.fail("timeRepartitionSchema must be strictly increasing");
    }
    std::vector<ObjectPtr<DataSource>> out;
    for (const ObjectPtr<DataSource>& part : parts) {
        for (INDEX i = 0; i <= scheme->size(); ++i) {
            ObjectPtr<DataSource> d = new DataSource();
            d->query = part->query;
            d->url = part->url;
            d->table = part->table;
            d->memoryTable = part->memoryTable;
            d->keys = part->keys;
            d->paths = part->paths;
            RowCut cut;
            cut.column = cutColumn;
            if (i > 0) cut.low = scheme->get(i - 1);
            if (i < scheme->size()) cut.high = scheme->get(i);
            cut.from = i == scheme->size();
            std::string range = i == 0 ? cutColumn + " < " + scheme->get(0)->getString()
                                : i == scheme->size() ? cutColumn + " >= " + scheme->get(i - 1)->getString()
                                                      : cutColumn + " in [" + scheme->get(i - 1)->getString() + ", " +
                                                            scheme->get(i)->getString() + ")";
            d->paths.push_back(range);
            d->cuts.push_back(cut);
            out.push_back(d);
        }
    }
    return tupleOf(out);
}

// partition(partitionCol, keys): inside a query, the rows whose partitioning value is among keys.
ConstantSP partitionFn(Call& c) {
    if (c[0].isNull() || (!c[0]->isVector() && !c[0]->isScalar())) c.fail("partitionCol must be a column");
    return OperatorImp::in(c.heap, c[0], c[1]);
}

}  // namespace

bool isDataSource(const ConstantSP& v) { return !v.isNull() && asSource(v) != nullptr; }

ConstantSP dataSourceValue(Heap* heap, const ConstantSP& v) {
    DataSource* d = asSource(v);
    if (!d) throw RuntimeException("Not a data source.");
    Session* s = heap ? heap->currentSession() : nullptr;
    if (!s || !s->getInterpreter()) throw RuntimeException("A data source is read in a session.");
    return materialise(*d, nullptr, *s->getInterpreter(), heap);
}

namespace {

// Sources of query meta-code (one, or tuples of them) run their query as the login that made it.
void stampSources(const ConstantSP& v, const std::string& maker, int depth = 0) {
    if (DataSource* d = asSource(v)) {
        d->maker = maker;
    } else if (depth < 2 && !v.isNull() && v->isVector() && v->getType() == DT_ANY) {
        for (INDEX i = 0; i < v->size(); ++i) stampSources(v->get(i), maker, depth + 1);
    }
}

// A built-in that reads the table of query meta-code (evaluating its from part) and makes sources
// of it: both as the login that made the meta-code.
template <builtin::Body F>
ConstantSP asQueryMaker(Call& c) {
    const std::string maker = makerOfCode(c[0]);
    ActingAs as(&maker);
    ConstantSP out = F(c);
    if (!maker.empty()) stampSources(out, maker);
    return out;
}

}  // namespace

const Family dataSourceFunctions{{
    fn<"sqlDS", &asQueryMaker<&sqlDSFn>>(1, 2, Kind::System, "sqlDS(sqlObj, [forcePartition])"),
    fn<"repartitionDS", &asQueryMaker<&repartitionDSFn>>(
        1, 5, Kind::System, "repartitionDS(query, [column], [partitionType], [partitionScheme], [local])"),
    fn<"multiTableRepartitionDS", &asQueryMaker<&multiTableRepartitionDSFn>>(
        1, 5, Kind::System, "multiTableRepartitionDS(queries, [column], [partitionType], [partitionScheme], [local])"),
    fn<"transDS!", &transDSFn>(2, 2, Kind::System, "transDS!(ds, transFunc)"),
    fn<"cacheDS!", &cacheDSFn>(1, 1, Kind::System, "cacheDS!(ds)"),
    fn<"cacheDSNow", &cacheDSNowFn>(1, 1, Kind::System, "cacheDSNow(ds)"),
    fn<"clearDSCache!", &clearDSCacheFn>(1, 1, Kind::System, "clearDSCache!(ds)"),
    fn<"clearDSCacheNow", &clearDSCacheNowFn>(1, 1, Kind::System, "clearDSCacheNow(ds)"),
    fn<"textChunkDS", &textChunkDSFn>(2, 4, Kind::System, "textChunkDS(filename, chunkSize, [delimiter], [schema])"),
    fn<"getChunkPath", &getChunkPathFn>(1, 1, Kind::System, "getChunkPath(ds)"),
    fn<"partition", &partitionFn>(2, 2, Kind::Scalar, "partition(partitionCol, keys)"),
    fn<"replayDS", &asQueryMaker<&replayDSFn>>(1, 4, Kind::System,
                                "replayDS(sqlObj, [dateColumn], [timeColumn], [timeRepartitionSchema])"),
    fn<"mr", &mrFn>(2, 5, Kind::System, "mr(ds, mapFunc, [reduceFunc], [finalFunc], [parallel])"),
    fn<"imr", &imrFn>(6, 7, Kind::System, "imr(ds, initValue, mapFunc, [reduceFunc], [finalFunc], terminateFunc, [carryover])"),
}};

}  // namespace qrn::dfs
