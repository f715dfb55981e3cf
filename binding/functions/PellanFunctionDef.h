// The Python face of an engine function: class "FunctionDef".
//
// A wrapper holds one engine function value (type FUNCTIONDEF) plus what a
// Python call needs: an "inspect" signature to bind arguments with, keyword
// aliases, where the function came from, and whether it is a built-in.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "values/PellanConstant.h"

namespace qrn {
class FunctionDef;
class Session;
}  // namespace qrn

namespace vudore_vadezizi {

class PellanFunctionDef : public PellanScalar {
public:
    // Converts the positional arguments of calls it knows straight to engine values, the same
    // values the general conversion gives; false leaves the call to the general road.
    using DirectArguments = bool (*)(const py::args& args, std::vector<ConstantSP>& out);
    // Makes the whole call of arguments it knows without engine argument values; false leaves the
    // call to the direct argument reader or the general road, with nothing done.
    using DirectCall = bool (*)(const py::args& args, py::object& result);

    // Where a wrapper came from.
    enum Kind {
        KIND_ENGINE = 0,   // built-in objects and engine function values
        KIND_PLUGIN = 3,   // plugin entry points
        KIND_USER = 4,     // script text or a Python callable
        KIND_PARTIAL = 5,  // create_partial
    };

    // The empty built-in object: no function until the runtime binds it.
    PellanFunctionDef();
    // Takes one reference to the function and, unless None, to the signature.
    PellanFunctionDef(const ConstantSP& function, int kind, const py::object& signature, bool isBuiltin);
    // FunctionDef(code, state): script text that evaluates to a function;
    // state sets (or clears) its sequential mark.
    PellanFunctionDef(const std::string& code, bool state);
    // FunctionDef(func, name, aggregation): a Python callable as an engine function.
    PellanFunctionDef(const py::function& func, const std::string& name, bool aggregation);
    PellanFunctionDef(const PellanFunctionDef&) = default;
    ~PellanFunctionDef() override;

    py::object getDataType() const override;  // FUNCTIONDEF
    std::string OperatorStr() const override;
    std::string OperatorRepr() const override;
    // The wrapper's own Python object, never a copy.
    py::object toPython() const override;

    // Python "__call__": the engine function over the converted arguments.
    py::object call(const py::args& args, const py::kwargs& kwargs) const;
    // The call through the direct argument reader, when there is one and it takes these
    // arguments; false leaves the call to `call`.
    bool callDirect(const py::args& args, py::object& result) const;
    // Python "set_meta": a new signature and, unless None, new aliases.
    void setMeta(const py::object& signature, const py::object& aliases);

    // Binds a built-in object to the session's function of that name (or to
    // nothing) and enters it in the built-in registry.
    void bind(const std::string& name, qrn::Session* session);
    // pn_uninit: the signature slot becomes empty; using the wrapper then
    // raises InterfaceError until the runtime binds it again.
    void emptySignatureSlot();

    // The engine function; InterfaceError "Invalid Reference of Object." when none.
    qrn::FunctionDef* function() const;
    bool isBuiltin() const noexcept { return isBuiltin_; }
    int functionKind() const noexcept { return functionKind_; }
    long long parameterCount() const noexcept { return parameterCount_; }
    // The signature; InterfaceError when the slot was emptied by pn_uninit.
    const py::object& signature() const;
    const std::unordered_map<std::string, std::string>& keywordAliases() const noexcept { return keywordAliases_; }
    // For a plugin entry called from strategy loops: no signature binding, no type inference.
    void setDirectArguments(DirectArguments reader) { directArguments_ = reader; }
    void setDirectCall(DirectCall call) { directCall_ = call; }

private:
    DirectArguments directArguments_ = nullptr;
    DirectCall directCall_ = nullptr;
    std::unordered_map<std::string, std::string> keywordAliases_;
    int functionKind_ = KIND_ENGINE;
    // None, an "inspect" signature, or empty (null handle) after pn_uninit.
    py::object signature_;
    long long parameterCount_ = 0;
    bool isBuiltin_ = false;
};

// wrapConstant's branch for FUNCTIONDEF values: a new wrapper of kind 0.
py::object wrapFunctionDef(const ConstantSP& function);

// Python "create_partial"(f, *args, **kwargs).
py::object createPartial(const PellanFunctionDef& f, const py::args& args, const py::kwargs& kwargs);

}  // namespace vudore_vadezizi
