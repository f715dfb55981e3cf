// The engine's library of built-in functions (statistics, vectors, temporal,
// strings, tables, types, higher-order, bonds, calendars), registered in the
// script evaluator's function table under their script names.
#pragma once

namespace qrn {

// The library registers itself when the engine library loads: each family
// file registers its own table. Calling this is harmless and does nothing.
void registerBuiltinFunctions();

}  // namespace qrn
