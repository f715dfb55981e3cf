// Questions about engine functions and values that call nothing.
#include "DerevoDOLib.h"
#include "FunctionDef.h"
#include "Session.h"
#include "functions/FunctionRegistration.h"
#include "functions/PellanFunctionDef.h"
#include "module/BindExceptions.h"
#include "module/Runtime.h"

namespace py = pybind11;

namespace vudore_vadezizi {

namespace {

// Anything but a FunctionDef wrapper is refused before the cast, so a wrong argument raises
// BindProgrammingException rather than a pybind11 cast error.
const PellanFunctionDef& asFunctionDef(const py::object& func) {
    if (!py::isinstance<PellanFunctionDef>(func)) throw BindProgrammingException("Except FunctionDef.");
    return func.cast<const PellanFunctionDef&>();
}

// With the default argNums of -1 it answers only whether the function aggregates. Otherwise the
// function must also aggregate, and its aggregate argument count must equal argNums, with a count
// of 0 accepting any argNums. For example, a count of 2 gives true for argNums 2 and false for 3.
bool checkAggregateFunction(const py::object& func, int argNums) {
    const qrn::FunctionDef* fn = asFunctionDef(func).function();
    bool aggregation = fn->isAggregatedFunction();
    if (argNums == -1) return aggregation;
    if (!aggregation) return false;
    unsigned count = fn->getAggregateArgCount();
    return count == 0 || static_cast<long long>(argNums) == count;
}

bool checkBuiltinFunction(const py::object& func) { return asFunctionDef(func).isBuiltin(); }

// Only wrapped engine values are accepted; the answer is the engine's own isNothing test on the
// held constant.
bool checkIsNothing(const py::object& obj) {
    if (!py::isinstance<PellanConstant>(obj)) throw BindProgrammingException("Except Constant.");
    return obj.cast<const PellanConstant&>().getConstant()->isNothing();
}

// An unknown name gives None, not an error; a known one gives a dict of its aggregate and
// sequential flags and its parameter counts.
py::object getFunctionInfo(const std::string& name) {
    checkRuntimeInitialized();
    // A session of its own, so the caller's user functions do not answer.
    qrn::SessionSP session = qrn::DerevoDOLib::createSession();
    qrn::FunctionDefSP fn = session->getFunctionDef(name);
    if (fn.isNull()) return py::none();
    py::dict info;
    info["is_agg"] = py::bool_(fn->isAggregatedFunction());
    info["is_seq"] = py::bool_(fn->isSequentialFunction());
    info["min_param"] = py::int_(fn->getMinParamCount());
    info["max_param"] = py::int_(fn->getMaxParamCount());
    info["agg_count"] = py::int_(static_cast<int>(fn->getAggregateArgCount()));
    return info;
}

}  // namespace

void registerFunctionQueries(py::module_& m) {
    PyErr_Clear();
    m.def("check_aggregate_function", &checkAggregateFunction, py::arg("func"), py::arg("arg_nums") = -1);
    m.def("check_builtin_function", &checkBuiltinFunction, py::arg("func"));
    m.def("check_is_nothing", &checkIsNothing, py::arg("obj"));
    m.def("get_function_info", &getFunctionInfo, py::arg("name"));
}

}  // namespace vudore_vadezizi
