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

namespace qrn::builtin {

namespace {

struct RegistryRows {
    std::mutex mutex;
    std::vector<FunctionInfo> rows;
    std::vector<SysFunc> readers;  // entries of the functions that only read their tables, sorted
    std::vector<SysFunc> shapeReaders;  // those of them that read only a table's shape, sorted
};

bool readsOnlyShape(const char* name) {
    static const char* const kShape[] = {"columnNames", "form", "rows", "size", "type", "typestr"};
    for (const char* r : kShape)
        if (std::strcmp(r, name) == 0) return true;
    return false;
}

void insertSorted(std::vector<SysFunc>& entries, SysFunc entry) {
    entries.insert(std::upper_bound(entries.begin(), entries.end(), entry, std::less<SysFunc>()), entry);
}

// Functions of kind Table that read the tables they are given and change none.
bool readsTablesOfKindTable(const char* name) {
    static const char* const kReaders[] = {
        "cell", "cells", "col", "cols", "columnNames", "deepCopy", "groupby", "keys", "loc", "merge",
        "panel", "pivot", "regroup", "row", "rows", "schema", "slice", "stat", "summary", "unionAll",
        "unpivot", "values"};
    for (const char* r : kReaders)
        if (std::strcmp(r, name) == 0) return true;
    return false;
}

bool onlyReads(const FunctionInfo& f) {
    if (std::strchr(f.name, '!') != nullptr) return false;
    if (f.kind == Kind::Table) return readsTablesOfKindTable(f.name);
    return f.kind == Kind::Scalar || f.kind == Kind::Aggregate || f.kind == Kind::Series;
}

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
        if (!onlyReads(f)) continue;
        insertSorted(r.readers, f.entry);
        if (readsOnlyShape(f.name)) insertSorted(r.shapeReaders, f.entry);
    }
}

void viewTablesOfCall(SysFunc entry, std::vector<ConstantSP>& args, LockGuard<Mutex>& shape) {
    bool table = false;
    for (const ConstantSP& a : args) {
        if (a.isNull()) continue;
        if (a->getType() == DT_FUNCTIONDEF) return;
        table |= a->isTable();
    }
    if (!table) return;
    bool shapeOnly = false;
    {
        RegistryRows& r = rows();
        std::lock_guard lock(r.mutex);
        if (!std::binary_search(r.readers.begin(), r.readers.end(), entry, std::less<SysFunc>())) return;
        shapeOnly = std::binary_search(r.shapeReaders.begin(), r.shapeReaders.end(), entry, std::less<SysFunc>());
    }
    // A shape is read under the lock, with no view of the columns.
    if (shapeOnly && args.size() == 1) {
        if (auto* basic = dynamic_cast<const BasicTable*>(args[0].get()); basic != nullptr && basic->getLock()) {
            shape = LockGuard<Mutex>(basic->getLock());
            return;
        }
    }
    for (ConstantSP& a : args)
        if (!a.isNull() && a->isTable()) a = readView(a);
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
