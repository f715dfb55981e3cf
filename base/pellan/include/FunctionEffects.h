// What calling a function value does, for callers that may skip calls without effect.
#pragma once

#include "FunctionDef.h"

namespace qrn {

// Whether calling `fn` with an argument for every parameter has no effect and yields nothing: the empty
// function, or a script def whose body has no statement.
bool callDoesNothing(const FunctionDef& fn);

}  // namespace qrn
