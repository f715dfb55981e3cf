// Built-ins that do not write a table see it at one moment: a table another thread may change is
// passed as its readView(), so a call never reads columns of different lengths or storage freed
// under it.
#pragma once

#include <vector>

#include "Concurrent.h"
#include "FunctionUtil.h"
#include "SystemFunction.h"

namespace qrn::builtin {

// A built-in that changes its first argument: a name with a '!', or one of the few writers without
// one (tableInsert, addColumn...). It reads its other arguments.
bool writesFirstArgument(const char* name);
// A built-in given every table among its arguments itself: it keeps them to read or write later
// (share, meta-code, an engine's output, a subscription) or reads what a read view does not hold
// (a stream table's persistence).
bool keepsTables(const char* name);
// Either of the above.
bool givenTablesThemselves(const char* name);

// Replaces every locked table among the arguments of a call of `entry` by its readView(), one view
// per distinct table, whether an argument or an element of a tuple argument (to a few levels of
// tuples: the tuple is handed on as a new one of the same other elements), but for a writer's first
// argument; none when the built-in keeps its tables (above, or a plugin's function declared so), or a
// function among the arguments is given the tables themselves (a writer, a partial application of
// one, a script function with a mutable parameter), as it may change the tables it is handed. A
// plugin's function reads unless it declared otherwise (declarePluginTables).
// A function that reads only a table's shape (rows, size, columnNames, its type) or its keys
// (sliceByKey) takes no view of its one table: `shape` then holds that table's lock for the call.
void viewTablesOfCall(SysFunc entry, std::vector<ConstantSP>& args, LockGuard<Mutex>& shape);

// The value with each locked table in it replaced by its view, as viewTablesOfCall replaces an
// argument: for a reader that is not a built-in (the print statement).
ConstantSP viewedValue(const ConstantSP& value);

// How a plugin's entry point takes its tables (Util::registerPluginFunction).
void declarePluginTables(SysFunc entry, Util::PluginTables tables);

}  // namespace qrn::builtin
