#include "FunctionUtil.h"

#include <unordered_map>

#include "Concurrent.h"
#include "Heap.h"
#include "ScriptInterpreter.h"
#include "Session.h"

namespace qrn {
namespace Util {

FunctionDefSP getFuncDefFromHeap(Heap* heap, const std::string& name) {
    Session* session = heap ? heap->currentSession() : nullptr;
    if (session) return session->getFunctionDef(name);
    // Without a session only the process-wide functions are known.
    if (name.find("::") != std::string::npos) {
        FunctionDefSP plugin = getPluginFunction(name);
        if (!plugin.isNull()) return plugin;
    }
    const script::SystemFunction* fn = script::FunctionRegistry::global().find(name);
    if (fn == nullptr || fn->value.isNull()) return FunctionDefSP();
    return FunctionDefSP(static_cast<FunctionDef*>(fn->value.get()));
}

// ---------------------------------------------------------------- plugin functions

namespace {

struct PluginTable {
    Mutex mutex;
    std::unordered_map<std::string, FunctionDefSP> functions;
};

PluginTable& pluginTable() {
    static PluginTable* table = new PluginTable();  // never destroyed: plugins may unload late
    return *table;
}

}  // namespace

FunctionDefSP registerPluginFunction(const std::string& pluginName, const std::string& functionName, SysFunc entry,
                                     int minParamCount, int maxParamCount, bool aggregation) {
    if (pluginName.empty() || functionName.empty())
        throw RuntimeException("A plugin function needs a plugin name and a function name");
    FunctionDefSP fn = createSystemFunction(functionName, entry, minParamCount, maxParamCount, aggregation);
    fn->setModule(pluginName);
    std::string qualified = fn->getFullName();
    {
        PluginTable& t = pluginTable();
        LockGuard<Mutex> guard(&t.mutex);
        t.functions[qualified] = fn;
    }
    // Scripts reach it through the built-in table under its qualified name.
    script::FunctionRegistry::global().add(qualified, entry, minParamCount, maxParamCount);
    return fn;
}

FunctionDefSP getPluginFunction(const std::string& qualifiedName) {
    PluginTable& t = pluginTable();
    LockGuard<Mutex> guard(&t.mutex);
    auto it = t.functions.find(qualifiedName);
    return it == t.functions.end() ? FunctionDefSP() : it->second;
}

}  // namespace Util
}  // namespace qrn
