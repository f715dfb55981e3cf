/*
 * Wraps an engine function for Python, keeping an inspect.Signature in signature_ beside the
 * engine value. The constructors take an existing engine value, script text run in the current
 * session, or a Python callable wrapped as a PythonFunctionDef. Built-in objects are instead
 * filled by bind with the session's function of their name and registered for pn_uninit, whose
 * emptySignatureSlot makes signature() raise until the next bind restores None. setMeta replaces
 * the signature and keyword aliases and recounts the parameters. The destructor lets go of the
 * signature without a decrement once the interpreter is gone.
 */
#include "functions/PellanFunctionDef.h"

#include <pybind11/stl.h>

#include "FunctionDef.h"
#include "Heap.h"
#include "Session.h"
#include "Types.h"
#include "convert/Converter.h"
#include "functions/BuiltinFunctions.h"
#include "functions/PythonFunctionDef.h"
#include "module/BindExceptions.h"
#include "module/CurrentHeap.h"
#include "module/Runtime.h"
#include "values/EnumValues.h"
#include "values/ScalarValues.h"

namespace vudore_vadezizi {

namespace {

// The value of inspect.Parameter.POSITIONAL_OR_KEYWORD; every generated parameter takes it, so any
// argument may be given by position or by name.
constexpr int kPositionalOrKeyword = 1;

// inspect.Parameter objects of an engine function's parameters. A defaulted
// parameter shows the DFLT_VALUE placeholder: the call strips it again and
// the engine applies its own default.
py::object signatureOfEngineFunction(const qrn::FunctionDef& fn) {
    py::module_ inspect = py::module_::import("inspect");
    py::object parameterClass = inspect.attr("Parameter");
    py::list parameters;
    // Runs to the maximum count. A function with a maximum of 3 and no parameter list gets arg0,
    // arg1 and arg2.
    for (int i = 0; i < fn.getMaxParamCount(); ++i) {
        qrn::ParamSP param = fn.getParam(i);
        // Functions described by counts only have no parameter list.
        std::string name = param.isNull() ? "arg" + std::to_string(i) : param->getName();
        // Strict decoding: a name that is not valid UTF-8 raises the Python error instead of being
        // silently altered.
        PyObject* decoded = PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), "strict");
        if (decoded == nullptr) throw py::error_already_set();
        auto pyName = py::reinterpret_steal<py::str>(decoded);  // a new reference: adopted, not shared
        // A default that is the engine's nothing counts as no default, so that parameter is
        // required in the signature.
        if (param.isNull() || !param->hasDefaultValue() || param->getDefaultValue()->isNothing()) {
            parameters.append(parameterClass(pyName, kPositionalOrKeyword));
        } else {
            py::object placeholder = py::cast(PellanVoid::DFLT_VALUE, py::return_value_policy::copy);
            parameters.append(parameterClass(pyName, kPositionalOrKeyword, py::arg("default") = placeholder));
        }
    }
    return inspect.attr("Signature")(parameters);
}

long long lengthOfParameters(const py::object& signature) { return py::len(signature.attr("parameters")); }

}  // namespace

PellanFunctionDef::PellanFunctionDef() : signature_(py::none()) {}

PellanFunctionDef::PellanFunctionDef(const ConstantSP& function, int kind, const py::object& signature, bool isBuiltin)
    : PellanScalar(function), functionKind_(kind), signature_(signature), isBuiltin_(isBuiltin) {
    // Without a signature parameterCount_ keeps its initial value.
    if (!signature_.is_none()) parameterCount_ = lengthOfParameters(signature_);
}

PellanFunctionDef::PellanFunctionDef(const std::string& code, bool state)
    : functionKind_(KIND_USER), signature_(py::none()) {
    qrn::Heap* heap = getCurrentHeap();
    qrn::Session* session = heap ? heap->currentSession() : nullptr;
    // With no current session, an unstarted runtime is reported first; otherwise the reference is
    // treated as invalid.
    if (session == nullptr) {
        checkRuntimeInitialized();
        throw BindInterfaceException("Invalid Reference of Object.");
    }
    ConstantSP value = session->run(code);
    // Only a scalar FUNCTIONDEF result is accepted; code such as "1+1" yields an INT scalar and is
    // refused.
    if (!value || value->getForm() != qrn::DF_SCALAR || value->getType() != qrn::DT_FUNCTIONDEF)
        throw BindProgrammingException("Invalid user defined function code.");
    auto* fn = static_cast<qrn::FunctionDef*>(value.get());
    // The sequential flag is set from state on the engine function itself, before its signature is
    // built.
    fn->setSequentialFunction(state);
    signature_ = signatureOfEngineFunction(*fn);
    value_ = value;
    value_->setTemporary(false);
}

PellanFunctionDef::PellanFunctionDef(const py::function& func, const std::string& name, bool aggregation)
    : functionKind_(KIND_USER), signature_(py::none()) {
    py::module_ inspect = py::module_::import("inspect");
    py::object sig = inspect.attr("signature")(func);
    py::object empty = inspect.attr("_empty");
    std::vector<qrn::ParamSP> params;
    for (py::handle p : sig.attr("parameters").attr("values")()) {
        std::string paramName = py::cast<std::string>(p.attr("name"));
        py::object defaultValue = p.attr("default");
        ConstantSP engineDefault;
        // A parameter without a Python default gets a null engine default; any other default is
        // converted once here, at construction.
        if (!defaultValue.equal(empty)) engineDefault = converter::Converter::toConstant(defaultValue);
        params.emplace_back(new qrn::Param(paramName, false, engineDefault));
    }
    value_ = ConstantSP(new PythonFunctionDef(name, params, aggregation, func.ptr()));
    value_->setTemporary(false);
    signature_ = sig;
}

PellanFunctionDef::~PellanFunctionDef() {
    // The built-in objects outlive the interpreter: leave their reference be.
    if (!Py_IsInitialized() || _Py_IsFinalizing()) signature_.release();
}

qrn::FunctionDef* PellanFunctionDef::function() const {
    return static_cast<qrn::FunctionDef*>(getConstant().get());
}

const py::object& PellanFunctionDef::signature() const {
    // An empty slot, left by pn_uninit, differs from None, which means no signature: call then
    // passes arguments positionally and refuses keywords.
    if (!signature_) throw BindInterfaceException("Invalid Reference of Object.");
    return signature_;
}

py::object PellanFunctionDef::getDataType() const { return makeDataTypeObject(qrn::DT_FUNCTIONDEF); }

std::string PellanFunctionDef::OperatorStr() const { return getEscapedString(); }

std::string PellanFunctionDef::OperatorRepr() const { return "FunctionDef(" + getEscapedString() + ")"; }

py::object PellanFunctionDef::toPython() const {
    // Hands out this very wrapper by reference, not a copy.
    return py::cast(const_cast<PellanFunctionDef*>(this), py::return_value_policy::reference);
}

void PellanFunctionDef::setMeta(const py::object& signature, const py::object& aliases) {
    // None aliases keep the current ones; the signature is always replaced, and it must have a
    // parameters attribute for the recount.
    if (!aliases.is_none()) keywordAliases_ = aliases.cast<std::unordered_map<std::string, std::string>>();
    signature_ = signature;
    parameterCount_ = lengthOfParameters(signature_);
}

void PellanFunctionDef::bind(const std::string& name, qrn::Session* session) {
    qrn::FunctionDefSP fn = session->getFunctionDef(name);
    // A name the session does not know leaves the object holding no function.
    if (fn.isNull()) {
        value_.clear();
    } else {
        fn->setTemporary(false);
        value_ = fn;
    }
    isBuiltin_ = true;
    // A slot emptied by pn_uninit takes None again: the function is usable once more.
    if (!signature_) signature_ = py::none();
    // Registered on each bind so that unbindBuiltinFunctions reaches this object.
    registerBuiltinObject(name, this);
}

void PellanFunctionDef::emptySignatureSlot() { signature_ = py::object(); }

py::object wrapFunctionDef(const ConstantSP& function) {
    // Engine values arrive with no signature, so their calls go positionally and accept no
    // keywords.
    return py::cast(PellanFunctionDef(function, PellanFunctionDef::KIND_ENGINE, py::none(), false),
                    py::return_value_policy::move);
}

}  // namespace vudore_vadezizi
