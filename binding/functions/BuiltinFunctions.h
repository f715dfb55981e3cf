// The engine's built-in functions as module attributes: one FunctionDef
// object per name, published empty at import and bound to the engine
// function of its name by every pn_init.
#pragma once

#include <cstddef>
#include <string>

namespace qrn {
class FunctionDef;
}

namespace vudore_vadezizi {

class PellanFunctionDef;

extern const char* const kBuiltinFunctionNames[];
extern const size_t kBuiltinFunctionCount;

// "_" + name with "!" replaced by "_".
std::string builtinAttributeName(const std::string& engineName);

// The object published for kBuiltinFunctionNames[index]; lives until exit.
PellanFunctionDef& builtinFunctionObject(size_t index);

// help()'s text of a built-in: its one-line signature (that of the function
// when given, else the registered one) and its one-line description.
std::string builtinHelpText(const std::string& engineName, const qrn::FunctionDef* function);
// Puts that text in the published object's __doc__.
void setBuiltinHelpText(size_t index);

// Binds every object in the calling thread's current session (pn_init).
// InterfaceError when the runtime is not started.
void bindBuiltinFunctions();
// Empties the signature slot of every bound object (pn_uninit).
void unbindBuiltinFunctions();
// Enters a bound object in the registry walked by unbindBuiltinFunctions.
void registerBuiltinObject(const std::string& name, PellanFunctionDef* object);

}  // namespace vudore_vadezizi
