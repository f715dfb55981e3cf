// Built-ins that only read their arguments see every table among them at one
// length: a table another thread appends to is passed as its readView(), so a
// call never reads columns of different lengths or storage freed under it.
#pragma once

#include <vector>

#include "Concurrent.h"
#include "SystemFunction.h"

namespace qrn::builtin {

// Replaces the tables among the arguments of a call of `entry` by their
// readView() when the function only reads them: a row of the library of
// kind Scalar, Aggregate or Series whose name has no '!' (or one of the
// table readers of kind Table), called with no function among its
// arguments, which it might hand the tables to.
// A function that reads only a table's shape (rows, size, columnNames, its type) takes no view
// of its one table: `shape` then holds that table's lock for the call.
void viewTablesOfCall(SysFunc entry, std::vector<ConstantSP>& args, LockGuard<Mutex>& shape);

}  // namespace qrn::builtin
