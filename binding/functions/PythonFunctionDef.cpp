#include "functions/PythonFunctionDef.h"

#include <pybind11/pybind11.h>

#include "Exceptions.h"
#include "Expression.h"
#include "StreamTable.h"
#include "convert/Converter.h"
#include "module/BindExceptions.h"
#include "module/ContextStack.h"
#include "module/InterpreterExit.h"
#include "values/WrapConstant.h"

namespace py = pybind11;

namespace vudore_vadezizi {

namespace {

// At process exit the interpreter may already be gone: a reference left then
// is leaked rather than released into a dead interpreter.
bool interpreterAlive() { return !interpreterExiting() && Py_IsInitialized() && !_Py_IsFinalizing(); }

int releaseReference(void* object) {
    Py_DECREF(static_cast<PyObject*>(object));
    return 0;
}

}  // namespace

PythonFunctionDef::PythonFunctionDef(const std::string& name, const std::vector<qrn::ParamSP>& params,
                                     bool aggregation, PyObject* callable)
    : qrn::FunctionDef(qrn::PYTHONFUNC, name, params, true, aggregation, false, false),
      callable_(callable),
      aggregation_(aggregation) {
    Py_XINCREF(callable_);
}

PythonFunctionDef::~PythonFunctionDef() {
    if (callable_ == nullptr || !interpreterAlive()) return;
    if (PyGILState_Check()) {
        Py_CLEAR(callable_);
        return;
    }
    // Without the lock (an engine thread, or a thread releasing its default session at exit,
    // after its Python state is gone) waiting for it can end the thread inside this destructor
    // when the interpreter is shutting down. The interpreter releases the reference instead;
    // if it cannot take the request, the reference is leaked.
    Py_AddPendingCall(&releaseReference, callable_);
    callable_ = nullptr;
}

qrn::ConstantSP PythonFunctionDef::call(qrn::Heap* heap, std::vector<qrn::ConstantSP>& arguments) {
    // An engine thread still running at exit must not wait for a lock that
    // no interpreter will hand out again: the guard refuses once the exit has begun.
    AcquiredInterpreter gil;
    // A subscription cancelled while this delivery waited for the lock gets nothing more.
    if (qrn::streaming::deliveryCancelled()) return qrn::Expression::void_;
    py::tuple wrapped(arguments.size());
    for (size_t i = 0; i < arguments.size(); ++i) wrapped[i] = wrapConstant(arguments[i]);
    py::object result;
    {
        // Popped on every exit, also when the callable raises.
        HeapContextScope scope(heap);
        // The argument tuple as it stands: unpacking it into a call would build another.
        PyObject* returned = PyObject_Call(callable_, wrapped.ptr(), nullptr);
        if (returned == nullptr) throw py::error_already_set();
        result = py::reinterpret_steal<py::object>(returned);
    }
    return converter::Converter::toConstant(result);
}

qrn::ConstantSP PythonFunctionDef::call(qrn::Heap* heap, const qrn::ConstantSP& a, const qrn::ConstantSP& b) {
    std::vector<qrn::ConstantSP> arguments{a, b};
    return call(heap, arguments);
}

qrn::ConstantSP PythonFunctionDef::call(qrn::Heap* heap, std::vector<qrn::ObjectPtr<qrn::Object>>& arguments) {
    std::vector<qrn::ConstantSP> values;
    values.reserve(arguments.size());
    for (auto& object : arguments) {
        auto* value = dynamic_cast<qrn::Constant*>(object.get());
        values.push_back(value ? value->getValue(heap) : qrn::ConstantSP());
    }
    return call(heap, values);
}

qrn::ConstantSP PythonFunctionDef::getValue() const {
    AcquiredInterpreter gil;
    auto* copy = new PythonFunctionDef(getName(), getParams(), aggregation_, callable_);
    copy->constructorFlag_ = constructorFlag_;
    return qrn::ConstantSP(copy);
}

qrn::ConstantSP PythonFunctionDef::getInstance() const {
    throw BindNotSupportedException("unsupport getInstance of PythonFunctionDef.");
}

int PythonFunctionDef::serialize(qrn::Heap*, const qrn::ByteArrayCodeBufferSP&) const {
    throw BindNotSupportedException("unsupport serialize PythonFunctionDef.");
}

}  // namespace vudore_vadezizi
