#include "Registry.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>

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

namespace qrn::builtin {

namespace {

struct RegistryRows {
    qrn::Mutex mutex;
    std::vector<FunctionInfo> rows;
    std::vector<SysFunc> entries;  // entries of every row, sorted
    std::vector<SysFunc> writers;  // entries of the functions that change their first argument, sorted
    std::vector<SysFunc> keepers;  // entries of the functions given all their tables themselves, sorted
    std::vector<SysFunc> underLock;  // those that read a table's shape or keys under its lock, sorted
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
    }
}

namespace {

// A function argument that changes what it is given: a writer, a partial application of one, or a
// script function with a mutable parameter. Its caller hands it the tables themselves.
bool writesItsArguments(const ConstantSP& value) {
    const auto* fn = static_cast<const FunctionDef*>(value.get());
    for (int depth = 0; fn != nullptr && depth < 64; ++depth) {
        switch (fn->getDefType()) {
            case SYSFUNC:
            case SYSPROC:
            case OPERATORFUNC: return givenTablesThemselves(fn->getName().c_str());
            case PARTIALFUNC: fn = static_cast<const PartialFunctionDef*>(fn)->getFunction().get(); break;
            case USERDEFFUNC:
                for (const ParamSP& p : fn->getParams())
                    if (!p.isNull() && !p->isReadOnly()) return true;
                return false;
            default: return false;
        }
    }
    return false;
}

// Tuples and dictionaries nested deeper than this are handed on as they are.
constexpr int kViewedDepth = 8;

// A tuple (an ANY vector) that may hold a table among its elements, at any depth.
const AnyVector* tupleWithTables(const ConstantSP& value) {
    if (value.isNull() || value->getForm() != DF_VECTOR || value->getType() != DT_ANY) return nullptr;
    const auto* any = dynamic_cast<const AnyVector*>(value.get());
    return any != nullptr && any->mayHoldTables() ? any : nullptr;
}

// A container a table may be in: such a tuple, or such a dictionary of ANY values.
bool mayHoldTables(const ConstantSP& value) {
    if (tupleWithTables(value) != nullptr) return true;
    return !value.isNull() && value->isDictionary() && value->getType() == DT_ANY &&
           static_cast<const Dictionary*>(value.get())->mayHoldTables();
}

// The views of one call: each distinct table is read once, wherever it stands among the arguments,
// so the same table twice (eq(sh, sh), [sh, sh]) is one moment.
class CallViews {
public:
    // The value with each locked table in it replaced by its view: a table, or the elements of a
    // tuple and the values of a dictionary, to kViewedDepth levels, in a new tuple or dictionary of
    // the same other elements. The value itself when it holds no locked table.
    ConstantSP of(const ConstantSP& value, int depth) {
        if (value.isNull()) return value;
        if (value->isTable()) return viewOf(value);
        if (depth >= kViewedDepth) return value;
        if (value->isDictionary()) {
            if (value->getType() != DT_ANY) return value;
            Nested nested{this, depth + 1};
            const auto* dictionary = static_cast<const Dictionary*>(value.get());
            ConstantSP copy = dictionary->withValuesReplaced(&Nested::replace, &nested);
            return copy.isNull() ? value : copy;
        }
        const AnyVector* tuple = tupleWithTables(value);
        if (tuple == nullptr) return value;
        const std::vector<ConstantSP>& items = tuple->items();
        std::vector<ConstantSP> viewed;
        for (size_t i = 0; i < items.size(); ++i) {
            ConstantSP item = of(items[i], depth + 1);
            if (viewed.empty() && item.get() == items[i].get()) continue;
            if (viewed.empty()) viewed.assign(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(i));
            viewed.push_back(std::move(item));
        }
        if (viewed.empty()) return value;
        auto* copy = new AnyVector(std::move(viewed), tuple->isTuple(), tuple->getType());
        copy->setForm(tuple->getForm());
        return copy;
    }

private:
    struct Nested {
        CallViews* views;
        int depth;
        static ConstantSP replace(void* context, const ConstantSP& value) {
            auto* n = static_cast<Nested*>(context);
            return n->views->of(value, n->depth);
        }
    };

    ConstantSP viewOf(const ConstantSP& table) {
        for (const auto& [seen, view] : viewed_)
            if (seen == table.get()) return view;
        ConstantSP view = readView(table);
        viewed_.emplace_back(table.get(), view);
        return view;
    }

    std::vector<std::pair<const Constant*, ConstantSP>> viewed_;
};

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
}

void viewTablesOfCall(SysFunc entry, std::vector<ConstantSP>& args, LockGuard<Mutex>& shape) {
    int tables = 0;
    bool nested = false;
    for (const ConstantSP& a : args) {
        if (a.isNull()) continue;
        if (a->isTable())
            ++tables;
        else if (mayHoldTables(a))
            nested = true;
    }
    if (tables == 0 && !nested) return;
    bool underLock = false;
    size_t first = 0;
    {
        RegistryRows& r = rows();
        std::lock_guard lock(r.mutex);
        if (contains(r.entries, entry)) {
            if (contains(r.keepers, entry)) return;
            // A writer changes its first argument and reads the others.
            if (contains(r.writers, entry)) first = 1;
            underLock = contains(r.underLock, entry);
        } else {
            // A plugin's function reads what it is given, unless it declared otherwise.
            auto at = std::lower_bound(r.plugins.begin(), r.plugins.end(), entry, pluginOrder);
            bool declared = at != r.plugins.end() && at->first == entry;
            Util::PluginTables how = declared ? at->second : Util::PluginTables::READS;
            if (how == Util::PluginTables::KEEPS) return;
            if (how == Util::PluginTables::WRITES_FIRST) first = 1;
        }
    }
    for (const ConstantSP& a : args)
        if (!a.isNull() && a->getType() == DT_FUNCTIONDEF && a->isScalar() && writesItsArguments(a)) return;
    if (underLock) {
        if (tables == 1 && !args.empty()) {
            if (auto* basic = dynamic_cast<const BasicTable*>(args[0].get()); basic != nullptr && basic->getLock()) {
                shape = LockGuard<Mutex>(basic->getLock());
                return;
            }
        }
        // The shape of a tuple or dictionary reads none of the tables in it.
        if (tables == 0) return;
    }
    CallViews views;
    for (size_t i = first; i < args.size(); ++i) args[i] = views.of(args[i], 0);
}

ConstantSP viewedValue(const ConstantSP& value) {
    if (value.isNull() || (!value->isTable() && !mayHoldTables(value))) return value;
    CallViews views;
    return views.of(value, 0);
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
