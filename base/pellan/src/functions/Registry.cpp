#include "Registry.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <typeinfo>

#include "Concurrent.h"
#include "AnyVector.h"
#include "BasicTable.h"
#include "Dictionary.h"
#include "Exceptions.h"
#include "FunctionSupport.h"
#include "FunctionUtil.h"
#include "ReadingCalls.h"
#include "ScriptInterpreter.h"
#include "SystemFunction.h"
#include "SystemUtil.h"

namespace qrn::builtin {

namespace {

struct RegistryRows {
    qrn::Mutex mutex;
    // Moves on each change of the rows below, so that a thread's cache of them (howCalled) is dropped.
    std::atomic<unsigned> generation{0};
    std::vector<FunctionInfo> rows;
    std::vector<SysFunc> entries;  // entries of every row, sorted
    std::vector<SysFunc> writers;  // entries of the functions that change their first argument, sorted
    std::vector<SysFunc> keepers;  // entries of the functions given all their tables themselves, sorted
    std::vector<SysFunc> underLock;  // those that read a table's shape or keys under its lock, sorted
    std::vector<SysFunc> elements;   // those that answer an element of a container (takesAnElement), sorted
    std::vector<SysFunc> finds;      // find, which looks a key up in a dictionary
    // Plugin entries declared writers or keepers; every other plugin entry reads. Sorted by entry.
    std::vector<std::pair<SysFunc, Util::PluginTables>> plugins;
};

bool named(const char* name, std::initializer_list<const char*> names) {
    for (const char* n : names)
        if (std::strcmp(n, name) == 0) return true;
    return false;
}

// Read under the table's lock, with no view: a shape costs less than a view, and a view has no keys.
bool readsUnderLock(const char* name) {
    return named(name, {"columnNames", "form", "rows", "size", "sliceByKey", "type", "typestr"});
}

// Given a tuple or dictionary, answers one of its elements (by position, or a dictionary's by key)
// and reads none of the tables in it: the tables need no lock. find given a tuple compares its
// elements, so it counts only given a dictionary.
bool takesAnElement(const char* name) { return named(name, {"at", "first", "isVoid", "last", "member"}); }

void insertSorted(std::vector<SysFunc>& entries, SysFunc entry) {
    auto at = std::lower_bound(entries.begin(), entries.end(), entry, std::less<SysFunc>());
    if (at == entries.end() || *at != entry) entries.insert(at, entry);
}

bool contains(const std::vector<SysFunc>& entries, SysFunc entry) {
    return std::binary_search(entries.begin(), entries.end(), entry, std::less<SysFunc>());
}

}  // namespace

bool writesFirstArgument(const char* name) {
    return std::strchr(name, '!') != nullptr ||
           named(name, {"addColumn", "appendMsg", "setColumnComment", "tableInsert", "tableUpsert"});
}

bool keepsTables(const char* name) {
    return named(name, {
        // kept, to read or write later: a share, meta-code, an engine's output, a subscription
        "share", "binaryExpr", "expr", "makeCall", "makeUnifiedCall", "sql", "sqlCol", "sqlColAlias",
        "sqlDelete", "sqlUpdate", "unifiedExpr", "createCrossSectionalEngine", "createReactiveStateEngine",
        "createStreamBroadcastEngine", "createTimeSeriesEngine", "streamFilter", "replay", "subscribeTable",
        "unsubscribeTable",
        // a partial application keeps its arguments for the function it calls later
        "partial",
        // a dictionary made of the tables holds them, as one they are assigned into does
        "dict", "syncDict",
        // read for what a view does not hold: a stream table's persistence and properties, the object
        "clearTablePersistence", "disableTablePersistence", "enableTableCachePurge", "enableTablePersistence",
        "getPersistenceMeta", "getStreamTableProperty", "publishTableRows", "setStreamTableFilterColumn",
        "setStreamTableTimestamp", "constantDesc", "refCount"});
}

bool givenTablesThemselves(const char* name) { return writesFirstArgument(name) || keepsTables(name); }

namespace {

// Built on first use: families register during the library's static
// initialisation, in no fixed order.
RegistryRows& rows() {
    static RegistryRows r;
    return r;
}

}  // namespace

void Call::fail(const std::string& message) const { builtin::fail(name, message); }

void nameNestingRefusal(const char* fn, const Util::ValueNestingException& e) {
    if (!e.function().empty()) throw e;
    throw Util::ValueNestingException(fn, e.limit());
}

Family::Family(std::initializer_list<FunctionInfo> list) {
    script::FunctionRegistry& registry = script::FunctionRegistry::global();
    RegistryRows& r = rows();
    std::lock_guard lock(r.mutex);
    for (const FunctionInfo& f : list) {
        registry.add(f.name, f.entry, f.minArgs, f.maxArgs, f.kind == Kind::Aggregate);
        r.rows.push_back(f);
        insertSorted(r.entries, f.entry);
        // One entry under several names is a writer (a keeper) if any of them is.
        if (writesFirstArgument(f.name)) insertSorted(r.writers, f.entry);
        if (keepsTables(f.name)) insertSorted(r.keepers, f.entry);
        if (readsUnderLock(f.name)) insertSorted(r.underLock, f.entry);
        if (takesAnElement(f.name)) insertSorted(r.elements, f.entry);
        if (std::strcmp(f.name, "find") == 0) insertSorted(r.finds, f.entry);
    }
    r.generation.fetch_add(1, std::memory_order_release);
}

namespace {

// A tuple (an ANY vector) that holds a table among its elements now, at any depth.
const AnyVector* tupleWithTables(const ConstantSP& value) {
    if (value.isNull() || value->getForm() != DF_VECTOR || value->getType() != DT_ANY) return nullptr;
    // No class derives from AnyVector: a type test costs less than a cast on every call.
    if (typeid(*value) != typeid(AnyVector)) return nullptr;
    const auto* any = static_cast<const AnyVector*>(value.get());
    return any->mayHoldTables() ? any : nullptr;
}

// A container a table may be in: such a tuple, or such a dictionary of ANY values.
bool mayHoldTables(const ConstantSP& value) {
    if (tupleWithTables(value) != nullptr) return true;
    return !value.isNull() && value->isDictionary() && value->getType() == DT_ANY &&
           static_cast<const Dictionary*>(value.get())->mayHoldTables();
}

// Calls visit(element) for each element of a tuple, or value of an ANY dictionary, that may hold a
// table: the positions the container keeps, so the walk costs the tables, not the size.
template <class Visit>
void forEachHolding(const ConstantSP& container, Visit&& visit) {
    if (const AnyVector* tuple = tupleWithTables(container)) {
        tuple->forEachHolding([&](INDEX, const ConstantSP& item) { visit(item); });
    } else if (container->isDictionary() && container->getType() == DT_ANY) {
        struct Context {
            Visit* visit;
            static void call(void* c, const ConstantSP& value) { (*static_cast<Context*>(c)->visit)(value); }
        } context{&visit};
        static_cast<const Dictionary*>(container.get())->visitValuesHoldingTables(&Context::call, &context);
    }
}

// The locks of the locked tables inside a container, at any depth (lockAll drops repeats).
template <class Locks>
void collectLocks(const ConstantSP& value, Locks& locks) {
    if (value.isNull()) return;
    if (value->isTable()) {
        if (Mutex* lock = tableLock(value.get())) locks.add(lock);
        return;
    }
    if (!mayHoldTables(value)) return;
    Util::checkValueNesting();
    forEachHolding(value, [&](const ConstantSP& item) { collectLocks(item, locks); });
}

// Takes every lock, in address order, without waiting on one while holding another: a lock found
// taken lets the others go and is waited for first, so that two calls (or a query holding its
// table's lock) never wait on each other.
template <class Locks>
void lockAll(Locks& held) {
    if (held.size() == 0) return;
    Mutex** locks = held.begin();
    std::sort(held.begin(), held.end(), std::less<Mutex*>());
    const size_t n = static_cast<size_t>(std::unique(held.begin(), held.end()) - locks);
    held.cut(n);
    size_t first = 0;
    for (;;) {
        locks[first]->lock();
        size_t failed = n;
        for (size_t i = 0; i < n; ++i) {
            if (i == first) continue;
            if (!locks[i]->tryLock()) {
                failed = i;
                break;
            }
        }
        if (failed == n) return;
        for (size_t i = 0; i < failed; ++i)
            if (i != first) locks[i]->unlock();
        locks[first]->unlock();
        first = failed;
    }
}

}  // namespace

// The views of one call: each distinct table is read once, wherever it stands among the arguments,
// so the same table twice (eq(sh, sh), [sh, sh]) is one moment.
class CallViews {
public:
    // The value with each locked table in it replaced by its view: a table, or the elements of a
    // tuple and the values of a dictionary at any depth, in a new tuple or dictionary of the same
    // other elements. The value itself when it holds no locked table.
    ConstantSP of(const ConstantSP& value) {
        if (value.isNull()) return value;
        if (value->isTable()) return viewOf(value);
        if (!mayHoldTables(value)) return value;
        Util::checkValueNesting();
        if (value->isDictionary()) {
            const auto* dictionary = static_cast<const Dictionary*>(value.get());
            ConstantSP copy = dictionary->withValuesReplaced(&CallViews::replace, this);
            return copy.isNull() ? value : copy;
        }
        const AnyVector* tuple = tupleWithTables(value);
        std::vector<std::pair<INDEX, ConstantSP>> changes;
        tuple->forEachHolding([&](INDEX i, const ConstantSP& item) {
            ConstantSP viewed = of(item);
            if (viewed.get() != item.get()) changes.emplace_back(i, std::move(viewed));
        });
        if (changes.empty()) return value;
        std::vector<ConstantSP> items = tuple->items();
        for (auto& [i, viewed] : changes) items[i] = std::move(viewed);
        auto* copy = new AnyVector(std::move(items), tuple->isTuple(), tuple->getType());
        copy->setForm(tuple->getForm());
        return copy;
    }

    std::vector<std::pair<ConstantSP, ConstantSP>> taken() && { return std::move(viewed_); }

private:
    static ConstantSP replace(void* context, const ConstantSP& value) {
        return static_cast<CallViews*>(context)->of(value);
    }

    ConstantSP viewOf(const ConstantSP& table) {
        for (const auto& [view, seen] : viewed_)
            if (seen.get() == table.get()) return view;
        ConstantSP view = readView(table);
        if (view.get() == table.get()) return table;
        if (auto* basic = dynamic_cast<BasicTable*>(view.get())) basic->markCallViewOf(table);
        viewed_.emplace_back(view, table);
        return view;
    }

    std::vector<std::pair<ConstantSP, ConstantSP>> viewed_;  // a view and the table it reads
};

namespace {

bool pluginOrder(const std::pair<SysFunc, Util::PluginTables>& a, SysFunc b) {
    return std::less<SysFunc>()(a.first, b);
}

}  // namespace

void declarePluginTables(SysFunc entry, Util::PluginTables tables) {
    RegistryRows& r = rows();
    std::lock_guard lock(r.mutex);
    auto at = std::lower_bound(r.plugins.begin(), r.plugins.end(), entry, pluginOrder);
    if (at != r.plugins.end() && at->first == entry)
        at->second = tables;
    else
        r.plugins.insert(at, {entry, tables});
    r.generation.fetch_add(1, std::memory_order_release);
}

namespace {

struct How {
    bool keeps = false, writer = false, underLock = false, element = false, find = false;
};

How lookUp(SysFunc entry) {
    How how;
    RegistryRows& r = rows();
    std::lock_guard lock(r.mutex);
    if (contains(r.entries, entry)) {
        how.keeps = contains(r.keepers, entry);
        // A writer changes its first argument and reads the others.
        how.writer = contains(r.writers, entry);
        how.underLock = contains(r.underLock, entry);
        how.element = contains(r.elements, entry);
        how.find = contains(r.finds, entry);
    } else {
        // A plugin's function reads what it is given, unless it declared otherwise.
        auto at = std::lower_bound(r.plugins.begin(), r.plugins.end(), entry, pluginOrder);
        bool declared = at != r.plugins.end() && at->first == entry;
        Util::PluginTables tables = declared ? at->second : Util::PluginTables::READS;
        how.keeps = tables == Util::PluginTables::KEEPS;
        how.writer = tables == Util::PluginTables::WRITES_FIRST;
    }
    return how;
}

// How a built-in takes its tables, from a small cache of the thread's own: a call given a table
// takes no lock of the registry.
How howCalled(SysFunc entry) {
    struct Slot {
        SysFunc entry = nullptr;
        unsigned generation = 0;
        How how;
    };
    thread_local Slot cache[64];
    const unsigned generation = rows().generation.load(std::memory_order_acquire);
    Slot& slot = cache[(reinterpret_cast<std::uintptr_t>(entry) >> 4) & 63];
    if (slot.entry != entry || slot.generation != generation) slot = Slot{entry, generation, lookUp(entry)};
    return slot.how;
}

}  // namespace

CallTables::~CallTables() {
    if (!locked_) return;
    for (Mutex* lock : held_) lock->unlock();
}

namespace {

// The value with each call's view in it replaced by its table (BasicTable::callViewOf). The
// tuples holding views are a call's own (CallViews made them), so they change in place.
ConstantSP tablesOfViews(const ConstantSP& value) {
    if (value.isNull()) return value;
    if (value->isTable()) return tableOfCallView(value);
    if (!mayHoldTables(value)) return value;
    Util::checkValueNesting();
    if (value->isDictionary()) {
        ConstantSP copy = static_cast<const Dictionary*>(value.get())->withValuesReplaced(
            [](void*, const ConstantSP& v) { return tablesOfViews(v); }, nullptr);
        return copy.isNull() ? value : copy;
    }
    auto* tuple = const_cast<AnyVector*>(tupleWithTables(value));
    std::vector<std::pair<INDEX, ConstantSP>> changes;
    tuple->forEachHolding([&](INDEX i, const ConstantSP& item) {
        ConstantSP table = tablesOfViews(item);
        if (table.get() != item.get()) changes.emplace_back(i, std::move(table));
    });
    for (auto& [i, table] : changes) tuple->set(i, table);
    return value;
}

}  // namespace

ConstantSP tablesOfCallViews(const ConstantSP& value) {
    if (value.isNull() || (!value->isTable() && !mayHoldTables(value))) return value;
    return tablesOfViews(value);
}

ConstantSP CallTables::answer(ConstantSP result) const {
    if (views_.empty() || result.isNull()) return result;
    return tablesOfCallViews(result);
}

void viewTablesOfCall(SysFunc entry, std::vector<ConstantSP>& args, CallTables& tables) {
    int direct = 0;
    bool nested = false;
    for (const ConstantSP& a : args) {
        if (a.isNull()) continue;
        if (a->isTable())
            ++direct;
        else if (mayHoldTables(a))
            nested = true;
    }
    if (direct == 0 && !nested) return;
    const How how = howCalled(entry);
    if (how.keeps) return;
    const bool underLock = how.underLock, writer = how.writer;
    const size_t first = writer ? 1 : 0;
    // Handed a view by a higher-order call (call(tableInsert, t, ...)), a writer writes the table.
    if (writer && !args.empty()) args[0] = tableOfCallView(args[0]);
    if (underLock) {
        if (direct == 1 && !args.empty()) {
            if (Mutex* lock = tableLock(args[0].get())) {
                tables.shape_ = LockGuard<Mutex>(lock);
                return;
            }
        }
        // The shape of a tuple or dictionary reads none of the tables in it.
        if (direct == 0) return;
    }
    bool function = false;
    for (const ConstantSP& a : args)
        if (!a.isNull() && a->getType() == DT_FUNCTIONDEF) function = true;
    // Tables inside containers are read under their locks, held for the call; a writer into a
    // tuple or dictionary keeps what it is given, so its tables are locked, never viewed. A call
    // that runs a function views them instead: the function may hand a table to another thread.
    const bool storing = writer && !args.empty() && !args[0].isNull() && !args[0]->isTable();
    const bool holdNested = tables.mayHold_ && (storing || (!writer && !function));
    // An element taken out of a container (first(tp), find(d, k)) is the table itself, read by no one.
    const bool elementOnly =
        how.element || (how.find && !args.empty() && !args[0].isNull() && args[0]->isDictionary());
    if (elementOnly && direct == 0 && !function) return;
    for (size_t i = first; i < args.size(); ++i) {
        if (args[i].isNull()) continue;
        if (storing || (holdNested && !args[i]->isTable())) collectLocks(args[i], tables.held_);
    }
    lockAll(tables.held_);
    tables.locked_ = true;
    if (storing) return;
    CallViews views;
    for (size_t i = first; i < args.size(); ++i) {
        if (args[i].isNull()) continue;
        if (args[i]->isTable() || !holdNested) args[i] = views.of(args[i]);
    }
    tables.views_ = std::move(views).taken();
}

ConstantSP viewedValue(const ConstantSP& value) {
    if (value.isNull() || (!value->isTable() && !mayHoldTables(value))) return value;
    CallViews views;
    return views.of(value);
}

const std::vector<FunctionInfo>& registeredFunctions() { return rows().rows; }

FunctionInfo groupedRow(const std::string& name) {
    FunctionInfo none{nullptr, nullptr, 0, 0, Kind::Scalar};
    const script::SystemFunction* current = script::FunctionRegistry::global().find(name);
    if (!current) return none;
    RegistryRows& r = rows();
    std::lock_guard lock(r.mutex);
    for (auto it = r.rows.rbegin(); it != r.rows.rend(); ++it)
        if (it->name == name) return it->entry == current->entry ? *it : none;
    return none;
}

}  // namespace qrn::builtin
