/*
 * Keeps a fixed vector of Python function objects, one per built-in name, that lasts for the whole
 * process. bindBuiltinFunctions needs an initialized runtime and a current session. It binds each
 * object by its engine name to that session and then sets the object's Python __doc__ from the
 * engine's syntax and description. A separate name registry records objects through
 * registerBuiltinObject, and unbindBuiltinFunctions empties the signature slot of each registered
 * object. builtinAttributeName maps an engine name to a Python attribute name.
 */
#include "functions/BuiltinFunctions.h"

#include <unordered_map>
#include <vector>

#include "FunctionDef.h"
#include "FunctionHelp.h"
#include "functions/PellanFunctionDef.h"
#include "module/BindExceptions.h"
#include "module/CurrentHeap.h"
#include "module/Runtime.h"

namespace vudore_vadezizi {

namespace {

// Never destroyed: Python refers to these objects by reference until the
// process ends, after the interpreter is gone.
std::vector<PellanFunctionDef>& builtinObjects() {
    // The vector is sized once to kBuiltinFunctionCount and never resized, so references to its
    // elements stay valid.
    static auto* objects = new std::vector<PellanFunctionDef>(kBuiltinFunctionCount);
    return *objects;
}

// Registering a name a second time replaces the earlier object.
std::unordered_map<std::string, PellanFunctionDef*>& builtinFunctionRegistry() {
    static auto* registry = new std::unordered_map<std::string, PellanFunctionDef*>();
    return *registry;
}

}  // namespace

std::string builtinAttributeName(const std::string& engineName) {
    // For example, "foo!" becomes "_foo_".
    std::string name = "_" + engineName;
    for (char& c : name) {
        if (c == '!') c = '_';
    }
    return name;
}

// An index of kBuiltinFunctionCount or more throws std::out_of_range from at().
PellanFunctionDef& builtinFunctionObject(size_t index) { return builtinObjects().at(index); }

std::string builtinHelpText(const std::string& engineName, const qrn::FunctionDef* function) {
    // The bound function's own syntax is preferred. Without a function, the registered signature
    // is used, and if that is empty too the text is "name(...)".
    std::string syntax =
        function ? qrn::builtin::functionSyntax(*function) : qrn::builtin::registeredSignature(engineName);
    if (syntax.empty()) syntax = engineName + "(...)";
    std::string description = qrn::builtin::registeredDescription(engineName);
    // Any description follows the syntax after a blank line.
    return description.empty() ? syntax : syntax + "\n\n" + description;
}

void setBuiltinHelpText(size_t index) {
    PellanFunctionDef& object = builtinObjects().at(index);
    const ConstantSP& held = object.heldValue();
    // The cast assumes that a non-empty held value is a function definition.
    const qrn::FunctionDef* function = held.isNull() ? nullptr : static_cast<const qrn::FunctionDef*>(held.get());
    // With the reference policy, the Python wrapper points at the vector's element without owning
    // it.
    py::object wrapper = py::cast(&object, py::return_value_policy::reference);
    wrapper.attr("__doc__") = py::str(builtinHelpText(kBuiltinFunctionNames[index], function));
}

void bindBuiltinFunctions() {
    // Binding starts only once the runtime is initialized and a current session exists, so a
    // failure leaves every object unbound.
    checkRuntimeInitialized();
    qrn::Session* session = getCurrentSession();
    if (session == nullptr) throw BindInterfaceException("Invalid Reference of Object.");
    std::vector<PellanFunctionDef>& objects = builtinObjects();
    for (size_t i = 0; i < kBuiltinFunctionCount; ++i) {
        objects[i].bind(kBuiltinFunctionNames[i], session);
        // The session's own function may describe itself better than the row.
        setBuiltinHelpText(i);
    }
}

void unbindBuiltinFunctions() {
    // Only objects in the registry are emptied, not every element of builtinObjects.
    for (auto& entry : builtinFunctionRegistry()) entry.second->emptySignatureSlot();
}

void registerBuiltinObject(const std::string& name, PellanFunctionDef* object) {
    builtinFunctionRegistry()[name] = object;
}

}  // namespace vudore_vadezizi
