// Factories of engine function objects, the lookup of a function through a
// heap, and the registration of plugin entry points.
#pragma once

#include <string>
#include <vector>

#include "SystemFunction.h"

namespace qrn {
namespace Util {

// A system function taking minParamCount to maxParamCount arguments. Usable
// during static initialisation (plugins build theirs at load).
FunctionDefSP createSystemFunction(const std::string& name, SysFunc entry, int minParamCount, int maxParamCount,
                                   bool aggregation);
// A system procedure: its calls answer the nothing value.
FunctionDefSP createSystemProcedure(const std::string& name, SysProc entry, int minParamCount, int maxParamCount);
// The function with the arguments fixed; VOID nothing values stay open
// (PartialFunctionDef). Throws for an empty function. Its calls run as the user that `heap`'s code
// runs as now (actingUser); a null heap leaves them to the caller's rights.
FunctionDefSP createPartialFunction(const FunctionDefSP& function, const std::vector<ConstantSP>& arguments,
                                    Heap* heap = nullptr);
// A RESOURCE handle: getLong() is the id, getString() the description. The
// close procedure runs when the handle is closed, not when it is released.
ConstantSP createResource(long long id, const std::string& description, const FunctionDefSP& onClose, Heap* heap);

// The function of that name as the heap's session sees it (user-defined,
// built-in, or "Plugin::name"); empty when there is none or the heap is null.
FunctionDefSP getFuncDefFromHeap(Heap* heap, const std::string& name);
// A built-in or plugin function by name, whatever the session defines: for the checks and the
// engine's own calls that a script's function of the same name must not answer.
FunctionDefSP getBuiltinFunction(const std::string& name);

// How a plugin function is handed the locked tables among its arguments (a table another thread
// may change) and the tables inside its tuple arguments. READS: a read view of each, one moment of
// every distinct table, as the library's built-ins are; WRITES_FIRST: its first argument itself,
// views of the others; KEEPS: the tables themselves, for one that keeps them to write or read later
// (an engine's output tables).
enum class PluginTables { READS, WRITES_FIRST, KEEPS };

// Makes a plugin entry point a function of every session, under
// "pluginName::functionName" (its module is the plugin name). A second
// registration of the same name replaces the first. Returns the function.
FunctionDefSP registerPluginFunction(const std::string& pluginName, const std::string& functionName, SysFunc entry,
                                     int minParamCount, int maxParamCount, bool aggregation = false,
                                     PluginTables tables = PluginTables::READS);
// Declares how a plugin entry point takes its tables, for one its plugin calls from a face of its
// own (Python) as well as one registered; an entry never declared reads.
void declarePluginTables(SysFunc entry, PluginTables tables);
// A call of a plugin entry point made directly, not through its function value: the locked tables
// among `args` replaced as its declaration says. Takes the tables' locks: let the interpreter lock
// go first.
void viewTablesOfPluginCall(SysFunc entry, std::vector<ConstantSP>& args);
// The registered plugin function of a qualified name; empty when none.
FunctionDefSP getPluginFunction(const std::string& qualifiedName);

}  // namespace Util
}  // namespace qrn
