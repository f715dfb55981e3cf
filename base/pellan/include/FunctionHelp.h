// What help texts say about a function: the one-line signature and the
// one-line description its family row registered.
#pragma once

#include <string>

#include "FunctionDef.h"

namespace qrn::builtin {

// "name(a, b, [c])": the registered signature, else the declared parameters,
// else numbered parameters from the counts.
std::string functionSyntax(const FunctionDef& f);
// The registered one-line signature of a built-in name; empty when none.
std::string registeredSignature(const std::string& name);
// The registered one-line description of a built-in name; empty when none.
std::string registeredDescription(const std::string& name);

}  // namespace qrn::builtin
