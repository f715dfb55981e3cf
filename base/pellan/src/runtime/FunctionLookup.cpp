/*
 * Finds function definitions by name and registers plugin functions. A lookup goes through the
 * heap's current session when there is one, and otherwise to the process-wide built-ins. Plugin
 * functions live in the same global registry as the built-ins, filed under their qualified name,
 * so getPluginFunction and getBuiltinFunction both end in one registry find.
 */
#include "FunctionUtil.h"

#include "../functions/ReadingCalls.h"
#include "Heap.h"
#include "ScriptInterpreter.h"
#include "Session.h"

namespace qrn {
namespace Util {

FunctionDefSP getFuncDefFromHeap(Heap* heap, const std::string& name) {
    Session* session = heap ? heap->currentSession() : nullptr;
    // The session answers with its own view of the functions; the built-in path below is used only
    // when no session is reachable.
    if (session) return session->getFunctionDef(name);
    // Without a session only the process-wide functions are known.
    return getBuiltinFunction(name);
}

FunctionDefSP getBuiltinFunction(const std::string& name) {
    // A qualified name found as a plugin is returned at once; a miss falls through to a second
    // find of the same full name in the registry.
    if (name.find("::") != std::string::npos) {
        FunctionDefSP plugin = getPluginFunction(name);
        if (!plugin.isNull()) return plugin;
    }
    const script::SystemFunction* fn = script::FunctionRegistry::global().find(name);
    return fn == nullptr ? FunctionDefSP() : fn->def;
}

// ---------------------------------------------------------------- plugin functions

FunctionDefSP registerPluginFunction(const std::string& pluginName, const std::string& functionName, SysFunc entry,
                                     int minParamCount, int maxParamCount, bool aggregation, PluginTables tables) {
    // Empty names throw before anything is declared or added, so a refused registration leaves the
    // registry unchanged.
    if (pluginName.empty() || functionName.empty())
        throw RuntimeException("A plugin function needs a plugin name and a function name");
    // The entry's tables are declared before the definition is added, so they are already known
    // when the registry can first find the function.
    declarePluginTables(entry, tables);
    FunctionDefSP fn = createSystemFunction(functionName, entry, minParamCount, maxParamCount, aggregation);
    fn->setModule(pluginName);
    // The built-in table files it under its full name, "pluginName::functionName".
    script::FunctionRegistry::global().add(fn);
    return fn;
}

void declarePluginTables(SysFunc entry, PluginTables tables) { builtin::declarePluginTables(entry, tables); }

void viewTablesOfPluginCall(SysFunc entry, std::vector<ConstantSP>& args) {
    // The call runs after this returns: nothing can be held across it.
    builtin::CallTables tables(false);
    builtin::viewTablesOfCall(entry, args, tables);
}

FunctionDefSP getPluginFunction(const std::string& qualifiedName) {
    // A name without "::" answers null without searching the registry.
    if (qualifiedName.find("::") == std::string::npos) return FunctionDefSP();
    const script::SystemFunction* fn = script::FunctionRegistry::global().find(qualifiedName);
    return fn == nullptr ? FunctionDefSP() : fn->def;
}

}  // namespace Util
}  // namespace qrn
