#include "functions/BuiltinFunctions.h"

#include <unordered_map>
#include <vector>

#include "functions/PellanFunctionDef.h"
#include "module/BindExceptions.h"
#include "module/CurrentHeap.h"
#include "module/Runtime.h"

namespace vudore_vadezizi {

namespace {

// Never destroyed: Python refers to these objects by reference until the
// process ends, after the interpreter is gone.
std::vector<PellanFunctionDef>& builtinObjects() {
    static auto* objects = new std::vector<PellanFunctionDef>(kBuiltinFunctionCount);
    return *objects;
}

std::unordered_map<std::string, PellanFunctionDef*>& builtinFunctionRegistry() {
    static auto* registry = new std::unordered_map<std::string, PellanFunctionDef*>();
    return *registry;
}

}  // namespace

std::string builtinAttributeName(const std::string& engineName) {
    std::string name = "_" + engineName;
    for (char& c : name) {
        if (c == '!') c = '_';
    }
    return name;
}

PellanFunctionDef& builtinFunctionObject(size_t index) { return builtinObjects().at(index); }

void bindBuiltinFunctions() {
    checkRuntimeInitialized();
    qrn::Session* session = getCurrentSession();
    if (session == nullptr) throw BindInterfaceException("Invalid Reference of Object.");
    std::vector<PellanFunctionDef>& objects = builtinObjects();
    for (size_t i = 0; i < kBuiltinFunctionCount; ++i) objects[i].bind(kBuiltinFunctionNames[i], session);
}

void unbindBuiltinFunctions() {
    for (auto& entry : builtinFunctionRegistry()) entry.second->emptySignatureSlot();
}

void registerBuiltinObject(const std::string& name, PellanFunctionDef* object) {
    builtinFunctionRegistry()[name] = object;
}

}  // namespace vudore_vadezizi
