// An engine function whose body is a Python callable. The engine may call it
// on any thread: each call takes the interpreter lock, makes the calling heap
// current for binding code run by the callable, and converts both ways.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <array>
#include <string>
#include <vector>

#include "FunctionDef.h"
#include "values/WrapConstant.h"

namespace vudore_vadezizi {

class PythonFunctionDef : public qrn::FunctionDef {
public:
    // Takes a new reference to callable; the interpreter lock must be held.
    PythonFunctionDef(const std::string& name, const std::vector<qrn::ParamSP>& params, bool aggregation,
                      PyObject* callable);
    // Releases the callable under the interpreter lock (the engine may drop
    // its last reference on any thread).
    ~PythonFunctionDef() override;

    PyObject* getCallable() const noexcept { return callable_; }

    using qrn::FunctionDef::call;
    // Arguments reach the callable wrapped in their value classes, not converted.
    qrn::ConstantSP call(qrn::Heap* heap, std::vector<qrn::ConstantSP>& arguments) override;
    qrn::ConstantSP call(qrn::Heap* heap, const qrn::ConstantSP& a, const qrn::ConstantSP& b) override;
    qrn::ConstantSP call(qrn::Heap* heap, std::vector<qrn::ObjectPtr<qrn::Object>>& arguments) override;

    // A copy sharing the parameters and the callable.
    qrn::ConstantSP getValue() const override;
    qrn::ConstantSP getInstance() const override;
    int serialize(qrn::Heap* heap, const qrn::ByteArrayCodeBufferSP& buffer) const override;
    using qrn::Constant::getValue;
    using qrn::Constant::serialize;

private:
    // The wrapper of argument i: a kept one when an earlier call passed the same dictionary,
    // table or tuple there (a strategy's context, step table, refilled order tuple).
    PyObject* wrapArgument(size_t i, const qrn::ConstantSP& value);
    // Keeps the wrappers of arguments that live on after the call; a temporary's is not kept.
    void keepWrappers(const std::vector<qrn::ConstantSP>& arguments, const pybind11::tuple& wrapped);

    // Keeps as spares the dictionary wrappers of a finished call that nothing else holds.
    void keepSpareWrappers(PyObject* arguments);
    // Marks the values of kept dictionary and tuple wrappers nothing else holds as held by a cache.
    void settleKeptWrappers();
    // Stops the mark the tuple wrapper in slot j of position i set, if it set one.
    void unmarkKeptTuple(size_t i, size_t j);

    PyObject* callable_;
    // New references, used under the interpreter lock: per position the last two kept, and the
    // wrapper of every VOID argument.
    std::vector<std::array<PyObject*, 2>> kept_;
    // Whether the kept wrapper in that slot marked its tuple (ANY vector) as held by a cache: its
    // maker may then refill it (an order notice's tuple) while only this cache holds it.
    std::vector<std::array<bool, 2>> keptMarks_;
    PyObject* voidWrapper_ = nullptr;
    // By position: a spare wrapper (see wrapWithSpare) for the next call's dictionary there when
    // no kept one holds it (a step's new message).
    std::vector<SpareWrapper> spares_;
    bool constructorFlag_ = true;
    bool aggregation_;
};

}  // namespace vudore_vadezizi
