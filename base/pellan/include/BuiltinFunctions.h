// The engine's library of built-in functions (statistics, vectors, temporal,
// strings, tables, types, higher-order, bonds, calendars), registered in the
// script evaluator's function table under their script names.
#pragma once

namespace qrn {

// Registers every built-in of the library once per process; later calls do
// nothing. Call it before compiling scripts that use the names: sessions and
// the runtime start-up call it.
void registerBuiltinFunctions();

}  // namespace qrn
