#include "Registry.h"

#include <mutex>

#include "Exceptions.h"
#include "FunctionSupport.h"
#include "ScriptInterpreter.h"

namespace qrn::builtin {

namespace {

struct Rows {
    std::mutex mutex;
    std::vector<FunctionInfo> rows;
};

// Built on first use: families register during the library's static
// initialisation, in no fixed order.
Rows& rows() {
    static Rows r;
    return r;
}

}  // namespace

void Call::fail(const std::string& message) const { builtin::fail(name, message); }

Family::Family(std::initializer_list<FunctionInfo> list) {
    script::FunctionRegistry& registry = script::FunctionRegistry::global();
    Rows& r = rows();
    std::lock_guard lock(r.mutex);
    for (const FunctionInfo& f : list) {
        registry.add(f.name, f.entry, f.minArgs, f.maxArgs, f.kind == Kind::Aggregate);
        r.rows.push_back(f);
    }
}

const std::vector<FunctionInfo>& registeredFunctions() { return rows().rows; }

FunctionInfo groupedRow(const std::string& name) {
    FunctionInfo none{nullptr, nullptr, 0, 0, Kind::Scalar};
    const script::SystemFunction* current = script::FunctionRegistry::global().find(name);
    if (!current) return none;
    Rows& r = rows();
    std::lock_guard lock(r.mutex);
    for (auto it = r.rows.rbegin(); it != r.rows.rend(); ++it)
        if (it->name == name) return it->entry == current->entry ? *it : none;
    return none;
}

}  // namespace qrn::builtin
