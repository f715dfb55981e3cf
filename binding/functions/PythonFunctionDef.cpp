#include "functions/PythonFunctionDef.h"

#include <pybind11/pybind11.h>

#include <array>
#include <utility>

#include "AnyVector.h"
#include "BacktestService.h"
#include "BasicTable.h"
#include "Exceptions.h"
#include "Expression.h"
#include "HeldStorage.h"
#include "StreamTable.h"
#include "convert/Converter.h"
#include "convert/ValueAccess.h"
#include "module/BindExceptions.h"
#include "module/ContextStack.h"
#include "module/InterpreterExit.h"
#include "values/Containers.h"
#include "values/PellanConstant.h"
#include "values/WrapConstant.h"

namespace py = pybind11;

namespace vudore_vadezizi {

namespace {

// At process exit the interpreter may already be gone: a reference left then
// is leaked rather than released into a dead interpreter.
bool interpreterAlive() { return !interpreterExiting() && Py_IsInitialized() && !_Py_IsFinalizing(); }

// The wrapper classes a kept wrapper may have: those of wrapConstant's plain containers, which read
// the value they hold (a stream table or engine wrapper is not kept).
bool plainContainer(PyObject* wrapper) {
    static PyTypeObject* const types[] = {
        reinterpret_cast<PyTypeObject*>(py::type::of<PellanDictionary>().ptr()),
        reinterpret_cast<PyTypeObject*>(py::type::of<PellanTable>().ptr()),
        reinterpret_cast<PyTypeObject*>(py::type::of<PellanAnyVector>().ptr())};
    for (PyTypeObject* type : types)
        if (Py_TYPE(wrapper) == type) return true;
    return false;
}

PyTypeObject* dictionaryClass() {
    static PyTypeObject* const type = reinterpret_cast<PyTypeObject*>(py::type::of<PellanDictionary>().ptr());
    return type;
}

PyTypeObject* tupleClass() {
    static PyTypeObject* const type = reinterpret_cast<PyTypeObject*>(py::type::of<PellanAnyVector>().ptr());
    return type;
}

int releaseReference(void* object) {
    Py_DECREF(static_cast<PyObject*>(object));
    return 0;
}

// What a script hands a Python function in place of a value it still holds (a variable, a read-only
// parameter passed on, an element `each` hands out): a share of the callable's own, which its
// writes separate, whatever the kind. A value nothing else holds is handed as it is.
qrn::ConstantSP argumentShare(const qrn::ConstantSP& value) {
    if (!value) return value;
    // A tuple or dictionary made for the call may still hold the caller's own values, at any depth.
    return nestedShare(value, value.count() > 1);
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
    if (!interpreterAlive()) return;
    const bool locked = PyGILState_Check();
    auto release = [locked](PyObject*& object) {
        if (object == nullptr) return;
        // Without the lock (an engine thread, or a thread releasing its default session at exit,
        // after its Python state is gone) waiting for it can end the thread inside this destructor
        // when the interpreter is shutting down. The interpreter releases the reference instead;
        // if it cannot take the request, the reference is leaked.
        if (locked)
            Py_DECREF(object);
        else
            Py_AddPendingCall(&releaseReference, object);
        object = nullptr;
    };
    release(callable_);
    release(voidWrapper_);
    if (locked)
        for (size_t i = 0; i < keptMarks_.size(); ++i)
            for (size_t j = 0; j < 2; ++j) unmarkKeptTuple(i, j);
    for (auto& slots : kept_)
        for (PyObject*& wrapper : slots) release(wrapper);
    for (SpareWrapper& spare : spares_) release(spare.object);
}

PyObject* PythonFunctionDef::wrapArgument(size_t i, const qrn::ConstantSP& value) {
    // Every VOID comes back as the same null VOID: one wrapper serves them all.
    if (value->getType() == qrn::DT_VOID && value->isScalar()) {
        if (voidWrapper_ == nullptr) voidWrapper_ = wrapConstant(value).release().ptr();
        Py_INCREF(voidWrapper_);
        return voidWrapper_;
    }
    if (i < kept_.size()) {
        for (PyObject* wrapper : kept_[i]) {
            // The wrapper still holds this very value (no operation rebinds it to another).
            const PellanConstant* held = wrapper != nullptr ? converter::engineWrapper(wrapper) : nullptr;
            if (held != nullptr && held->heldValue().get() == value.get()) {
                Py_INCREF(wrapper);
                return wrapper;
            }
        }
    }
    if (i < spares_.size()) return wrapWithSpare(value, spares_[i]).release().ptr();
    return wrapConstant(value).release().ptr();
}

void PythonFunctionDef::keepSpareWrappers(PyObject* arguments) {
    // Anything the callable kept (the arguments, a wrapper, a weak reference to one) stays its own.
    if (Py_REFCNT(arguments) != 1) return;
    size_t count = static_cast<size_t>(PyTuple_GET_SIZE(arguments));
    if (spares_.size() < count) spares_.resize(count);
    for (size_t i = 0; i < count; ++i) keepSpare(PyTuple_GET_ITEM(arguments, static_cast<Py_ssize_t>(i)), spares_[i]);
}

void PythonFunctionDef::keepWrappers(const std::vector<qrn::ConstantSP>& arguments, const py::tuple& wrapped) {
    if (kept_.size() < arguments.size()) kept_.resize(arguments.size(), {nullptr, nullptr});
    if (keptMarks_.size() < kept_.size()) keptMarks_.resize(kept_.size(), {false, false});
    for (size_t i = 0; i < arguments.size(); ++i) {
        const qrn::ConstantSP& value = arguments[i];
        const int form = value->getForm();
        // Held elsewhere than by this call and its wrapper: it may come again. A temporary is not
        // kept alive by a cache.
        const bool container = form == qrn::DF_DICTIONARY || form == qrn::DF_TABLE ||
                               (form == qrn::DF_VECTOR && value->getType() == qrn::DT_ANY);
        if (!container || value->getRefCount() <= 2) continue;
        PyObject* next = wrapped[i].ptr();
        // The wrapper of a share the call was handed holds no value that comes again.
        const PellanConstant* held = converter::engineWrapper(next);
        if (held == nullptr || held->heldValue().get() != value.get()) continue;
        std::array<PyObject*, 2>& slots = kept_[i];
        if (slots[0] == next) continue;
        // Two per position: one function may serve two callbacks (onOrder and onTrade).
        if (slots[1] == next) {
            std::swap(slots[0], slots[1]);
            std::swap(keptMarks_[i][0], keptMarks_[i][1]);
            continue;
        }
        if (!plainContainer(next)) continue;
        Py_INCREF(next);
        if (slots[1] != nullptr && Py_TYPE(slots[1]) == dictionaryClass())
            py::handle(slots[1]).cast<PellanDictionary&>().unmarkValue();
        unmarkKeptTuple(i, 1);
        Py_XDECREF(slots[1]);
        slots[1] = slots[0];
        slots[0] = next;
        keptMarks_[i][1] = keptMarks_[i][0];
        keptMarks_[i][0] = false;
    }
}

qrn::ConstantSP PythonFunctionDef::call(qrn::Heap* heap, std::vector<qrn::ConstantSP>& arguments) {
    // A strategy's callback is handed the engine's context, messages and indicators themselves (a
    // strategy writes its context by design, and the kept wrappers below know them by identity);
    // the Python functions it calls in turn are not callbacks.
    const bool callback = qrn::BacktestPlugin::StrategyCallbackScope::active();
    qrn::BacktestPlugin::StrategyCallbackScope::Suspended nested;
    // Any other value the caller still holds (a variable, a query's column, a read-only parameter
    // passed on, an element each hands out) is given as a share of the callable's own. Made before
    // the interpreter lock is taken: a locked table's share waits for its lock.
    std::vector<qrn::ConstantSP> shares;
    for (size_t i = 0; i < arguments.size() && !callback; ++i) {
        qrn::ConstantSP share = argumentShare(arguments[i]);
        if (share.get() == arguments[i].get()) continue;
        if (shares.empty()) shares = arguments;
        shares[i] = std::move(share);
    }
    // An engine thread still running at exit must not wait for a lock that
    // no interpreter will hand out again: the guard refuses once the exit has begun.
    AcquiredInterpreter gil;
    // A subscription cancelled while this delivery waited for the lock gets nothing more.
    if (qrn::streaming::deliveryCancelled()) return qrn::Expression::void_;
    std::vector<qrn::ConstantSP>& given = shares.empty() ? arguments : shares;
    py::tuple wrapped(given.size());
    for (size_t i = 0; i < given.size(); ++i) {
        if (!given[i]) throw BindInterfaceException("Invalid Reference of Object.");
        PyTuple_SET_ITEM(wrapped.ptr(), static_cast<Py_ssize_t>(i), wrapArgument(i, given[i]));
    }
    py::object result;
    {
        // Popped on every exit, also when the callable raises.
        HeapContextScope scope(heap);
        // The argument tuple as it stands: unpacking it into a call would build another.
        PyObject* returned = PyObject_Call(callable_, wrapped.ptr(), nullptr);
        // The exception itself travels back through the engine to whoever called into it.
        if (returned == nullptr) throw PythonCallbackError();
        result = py::reinterpret_steal<py::object>(returned);
    }
    // The containers are the caller's own at the same places; the shares' copies of them would
    // count as holders.
    shares.clear();
    keepWrappers(arguments, wrapped);
    keepSpareWrappers(wrapped.ptr());
    wrapped.release().dec_ref();
    settleKeptWrappers();
    settleHandedOutWrappers();
    return converter::Converter::toConstant(result);
}

void PythonFunctionDef::unmarkKeptTuple(size_t i, size_t j) {
    if (i >= keptMarks_.size() || !keptMarks_[i][j]) return;
    keptMarks_[i][j] = false;
    const PellanConstant* held = kept_[i][j] != nullptr ? converter::engineWrapper(kept_[i][j]) : nullptr;
    if (held != nullptr && held->heldValue()) held->heldValue()->setHeldByCache(false);
}

void PythonFunctionDef::settleKeptWrappers() {
    // A kept dictionary wrapper nothing else holds is this cache's alone: the dictionary's owner may
    // refill the dictionary in place. One the callable kept is its own. Likewise a tuple's.
    for (size_t i = 0; i < kept_.size(); ++i)
        for (size_t j = 0; j < 2; ++j) {
            PyObject* wrapper = kept_[i][j];
            if (wrapper == nullptr || Py_TYPE(wrapper) != tupleClass()) continue;
            const PellanConstant* held = converter::engineWrapper(wrapper);
            const qrn::ConstantSP value = held != nullptr ? held->heldValue() : qrn::ConstantSP();
            if (Py_REFCNT(wrapper) == 1 && !weaklyReferenced(wrapper)) {
                if (value && !keptMarks_[i][j] && !value->heldByCache()) {
                    value->setHeldByCache(true);
                    keptMarks_[i][j] = true;
                }
            } else {
                unmarkKeptTuple(i, j);
            }
        }
    for (auto& slots : kept_)
        for (PyObject* wrapper : slots) {
            if (wrapper == nullptr || Py_TYPE(wrapper) != dictionaryClass()) continue;
            // Read once per call of the callable: the wrapper's value without the caster's type lookups.
            const PellanConstant* held = converter::engineWrapper(wrapper);
            auto& dictionary = held != nullptr ? const_cast<PellanDictionary&>(static_cast<const PellanDictionary&>(*held))
                                               : py::handle(wrapper).cast<PellanDictionary&>();
            const qrn::ConstantSP& value = dictionary.heldValue();
            if (Py_REFCNT(wrapper) == 1 && !weaklyReferenced(wrapper)) {
                if (value && !dictionary.marksValue && !value->heldByCache()) {
                    value->setHeldByCache(true);
                    dictionary.marksValue = true;
                }
            } else {
                dictionary.unmarkValue();
            }
        }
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
