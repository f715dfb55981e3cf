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

}  // namespace qrn::builtin
