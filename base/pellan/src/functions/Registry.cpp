#include "Registry.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>

#include "BasicTable.h"
#include "Exceptions.h"
#include "FunctionSupport.h"
#include "ReadingCalls.h"
#include "ScriptInterpreter.h"
#include "SystemFunction.h"

namespace qrn::builtin {

namespace {

struct RegistryRows {
    std::mutex mutex;
    std::vector<FunctionInfo> rows;
    std::vector<SysFunc> entries;  // entries of every row, sorted
    std::vector<SysFunc> writers;  // entries of the functions that change their first argument, sorted
    std::vector<SysFunc> keepers;  // entries of the functions given all their tables themselves, sorted
    std::vector<SysFunc> underLock;  // those that read a table's shape or keys under its lock, sorted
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

}  // namespace

void viewTablesOfCall(SysFunc entry, std::vector<ConstantSP>& args, LockGuard<Mutex>& shape) {
    int tables = 0;
    for (const ConstantSP& a : args) {
        if (!a.isNull() && a->isTable()) ++tables;
    }
    if (tables == 0) return;
    bool underLock = false;
    size_t first = 0;
    {
        RegistryRows& r = rows();
        std::lock_guard lock(r.mutex);
        // A function the library does not list (a plugin's) keeps what it is given.
        if (!contains(r.entries, entry) || contains(r.keepers, entry)) return;
        // A writer changes its first argument and reads the others.
        if (contains(r.writers, entry)) first = 1;
        underLock = contains(r.underLock, entry);
    }
    for (const ConstantSP& a : args)
        if (!a.isNull() && a->getType() == DT_FUNCTIONDEF && a->isScalar() && writesItsArguments(a)) return;
    if (underLock && tables == 1 && !args.empty()) {
        if (auto* basic = dynamic_cast<const BasicTable*>(args[0].get()); basic != nullptr && basic->getLock()) {
            shape = LockGuard<Mutex>(basic->getLock());
            return;
        }
    }
    // One view per table: the same table twice in one call is read at one moment.
    std::vector<std::pair<const Constant*, ConstantSP>> viewed;
    for (size_t i = first; i < args.size(); ++i) {
        ConstantSP& a = args[i];
        if (a.isNull() || !a->isTable()) continue;
        const Constant* table = a.get();
        auto seen = std::find_if(viewed.begin(), viewed.end(), [table](const auto& v) { return v.first == table; });
        if (seen != viewed.end()) {
            a = seen->second;
            continue;
        }
        ConstantSP view = readView(a);
        viewed.emplace_back(table, view);
        a = std::move(view);
    }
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
