#include "streaming/Backtest.h"

#include <datetime.h>

#include <cfloat>
#include <cmath>
#include <optional>
#include <string>

#include "AnyVector.h"
#include "Scalar.h"
#include "TemporalScalar.h"
#include "Util.h"
#include "BacktestService.h"
#include "FunctionUtil.h"
#include "convert/Converter.h"
#include "convert/PyObjs.h"
#include "convert/ValueAccess.h"
#include "functions/PellanFunctionDef.h"
#include "module/CurrentHeap.h"
#include "module/InterpreterExit.h"
#include "module/Runtime.h"
#include "values/PellanConstant.h"
#include "values/WrapConstant.h"

namespace py = pybind11;

namespace vudore_vadezizi {

namespace {
const char* const ATTRIBUTE_PREFIX = "plugin_backtest_";

// An engine value a Python wrapper holds.
bool heldValue(PyObject* p, ConstantSP& out) { return converter::heldEngineValue(p, out) && !out.isNull(); }

// A Python int that fits 64 bits; a larger one goes the general road.
bool exactLong(PyObject* p, long long& v) {
    int overflow = 0;
    v = PyLong_AsLongLongAndOverflow(p, &overflow);
    if (overflow == 0 && !(v == -1 && PyErr_Occurred())) return true;
    PyErr_Clear();
    return false;
}

// One field of an order tuple as the general conversion makes it, for the kinds order fields
// come in; `mixed` is set by a field that is neither text nor null, which makes a tuple that
// starts with text an ANY vector. False for any other kind: the call then takes the general
// road, errors included.
bool orderField(PyObject* p, ConstantSP& out, bool& mixed) {
    if (PyUnicode_CheckExact(p)) {
        Py_ssize_t length = 0;
        const char* text = PyUnicode_AsUTF8AndSize(p, &length);
        if (text == nullptr) {
            PyErr_Clear();
            return false;
        }
        // Empty text is a null string, as the general conversion makes it.
        out = length == 0 ? converter::Converter::toScalar(p, converter::kInferType, false)
                          : ConstantSP(new qrn::String(std::string(text, static_cast<size_t>(length))));
        return true;
    }
    if (PyFloat_CheckExact(p)) {
        double x = PyFloat_AS_DOUBLE(p);
        // NaN and infinities are nulls, as the general conversion makes them.
        out = std::fabs(x) <= DBL_MAX ? ConstantSP(new qrn::Double(x))
                                      : converter::Converter::toScalar(p, converter::kInferType, false);
        if (!out->isNull()) mixed = true;
        return true;
    }
    if (PyLong_CheckExact(p)) {
        long long v = 0;
        if (!exactLong(p, v)) return false;
        out = new qrn::Long(v);
        if (!out->isNull()) mixed = true;
        return true;
    }
    const converter::PyObjs& o = converter::pyObjs();
    if (Py_TYPE(p) != reinterpret_cast<PyTypeObject*>(o.datetime64Scalar.ptr()) && !PyDateTime_CheckExact(p) &&
        Py_TYPE(p) != reinterpret_cast<PyTypeObject*>(o.timestampType.ptr()) &&
        Py_TYPE(p) != reinterpret_cast<PyTypeObject*>(o.decimalType.ptr())) {
        ConstantSP held;
        if (!heldValue(p, held) || !held->isScalar()) return false;
        qrn::DATA_CATEGORY category = qrn::Util::getCategory(held->getType());
        if (category != qrn::LITERAL && !held->isNull()) mixed = true;
        out = held;
        return true;
    }
    out = converter::Converter::toScalar(p, converter::kInferType, false);
    if (!out->isNull()) mixed = true;
    return true;
}

// The engine handle, the first argument of every call.
ConstantSP engineArgument(py::handle engine) {
    ConstantSP held;
    if (heldValue(engine.ptr(), held)) return held;
    return converter::Converter::toConstant(engine);
}

// The order type of the five-argument form: an engine scalar or a Python int, converted as the
// general road converts it.
bool orderTypeArgument(PyObject* p) {
    if (PyLong_CheckExact(p)) return true;
    ConstantSP held;
    return converter::heldEngineValue(p, held) && !held.isNull() && held->isScalar();
}

// submitOrder(engine, tuple[, label]) and the cryptocurrency form (engine, tuple, label, orderType,
// account): a tuple of a text field and fields of plain kinds is an ANY vector of its converted
// fields, as the general conversion would infer it.
bool orderArguments(const py::args& args, std::vector<ConstantSP>& out) {
    size_t n = args.size();
    if (n < 2 || n == 4 || n > 5) return false;
    PyObject* msg = args[1].ptr();
    if (!PyTuple_CheckExact(msg)) return false;
    Py_ssize_t fields = PyTuple_GET_SIZE(msg);
    PyObject* first = fields < 2 ? nullptr : PyTuple_GET_ITEM(msg, 0);
    if (first == nullptr || !PyUnicode_CheckExact(first) || PyUnicode_GET_LENGTH(first) == 0) return false;
    if (n >= 3 && !PyUnicode_CheckExact(args[2].ptr())) return false;
    if (n == 5 && (!orderTypeArgument(args[3].ptr()) || !PyUnicode_CheckExact(args[4].ptr()))) return false;
    if (PyDateTimeAPI == nullptr) {
        PyDateTime_IMPORT;
        if (PyDateTimeAPI == nullptr) throw py::error_already_set();
    }
    std::vector<ConstantSP> items(static_cast<size_t>(fields));
    bool mixed = false;
    for (Py_ssize_t i = 0; i < fields; ++i)
        if (!orderField(PyTuple_GET_ITEM(msg, i), items[static_cast<size_t>(i)], mixed)) return false;
    if (!mixed) return false;
    out.reserve(n);
    out.push_back(engineArgument(args[0]));
    out.push_back(new qrn::AnyVector(std::move(items), false));
    if (n >= 3) out.push_back(converter::Converter::toScalar(args[2], converter::kInferType, false));
    for (size_t i = 3; i < n; ++i) out.push_back(converter::Converter::toConstant(args[i]));
    return true;
}

// A numeric field of an order tuple as the engine scalar the general conversion would make of it,
// kept here without an allocation: a Python int or finite float in a scalar of this holder, an
// engine value as held. False for any other kind (the call then takes the general road).
struct NumberField {
    std::optional<qrn::Long> integer;  // made only for a Python int
    std::optional<qrn::Double> real;   // made only for a Python float
    const qrn::Constant* value = nullptr;  // or the value an engine wrapper of the tuple holds
};

bool numberField(PyObject* p, NumberField& field, bool& mixed) {
    if (PyLong_CheckExact(p)) {
        long long v = 0;
        if (!exactLong(p, v)) return false;
        field.value = &field.integer.emplace(v);
    } else if (PyFloat_CheckExact(p)) {
        double x = PyFloat_AS_DOUBLE(p);
        // NaN and infinities become nulls on the general road.
        if (!(std::fabs(x) <= DBL_MAX)) return false;
        field.value = &field.real.emplace(x);
    } else {
        const PellanConstant* wrapper = converter::engineWrapper(p);
        const qrn::Constant* held = wrapper == nullptr ? nullptr : wrapper->heldValue().get();
        if (held == nullptr || !held->isScalar()) return false;
        qrn::DATA_CATEGORY category = qrn::Util::getCategory(held->getType());
        if (category != qrn::INTEGRAL && category != qrn::FLOATING) return false;
        field.value = held;
    }
    if (!field.value->isNull()) mixed = true;
    return true;
}

// The id vector submitOrder returned last: a strategy loop that drops each result gets it back.
KeptVector submittedIds;

// The timestamp field as the scalar the general conversion makes of it, kept here without an
// allocation for the kinds strategies pass (numpy.datetime64 of s, ms, us or ns, datetime and
// pandas.Timestamp); another kind is converted the general way and must be temporal. False when
// it is not (the call then takes the general road).
struct TimeField {
    std::optional<qrn::DateTime> seconds;
    std::optional<qrn::Timestamp> millis;
    std::optional<qrn::NanoTimestamp> nanos;
    ConstantSP converted;
    const qrn::Constant* value = nullptr;
};

bool timeField(PyObject* p, TimeField& field, bool& mixed) {
    int type = 0;
    long long count = 0;
    if (converter::datetime64Count(p, type, count)) {
        if (type == qrn::DT_DATETIME)
            field.value = &field.seconds.emplace(static_cast<int>(count));
        else if (type == qrn::DT_TIMESTAMP)
            field.value = &field.millis.emplace(count);
        else
            field.value = &field.nanos.emplace(count);
        mixed = true;
        return true;
    }
    // pandas.Timestamp converts by its datetime fields, as a datetime does (time zone ignored).
    if (PyDateTime_CheckExact(p) || Py_TYPE(p) == reinterpret_cast<PyTypeObject*>(converter::pyObjs().timestampType.ptr())) {
        field.value = &field.millis.emplace(PyDateTime_GET_YEAR(p), PyDateTime_GET_MONTH(p), PyDateTime_GET_DAY(p),
                                            PyDateTime_DATE_GET_HOUR(p), PyDateTime_DATE_GET_MINUTE(p),
                                            PyDateTime_DATE_GET_SECOND(p), PyDateTime_DATE_GET_MICROSECOND(p) / 1000);
        mixed = true;
        return true;
    }
    if (!orderField(p, field.converted, mixed) || !field.converted->isScalar() ||
        qrn::Util::getCategory(field.converted->getType()) != qrn::TEMPORAL)
        return false;
    field.value = field.converted.get();
    return true;
}

// Non-empty text of a tuple field, as the general conversion reads it; false for anything else.
bool textField(PyObject* p, std::string& out) {
    if (!PyUnicode_CheckExact(p) || PyUnicode_GET_LENGTH(p) == 0) return false;
    Py_ssize_t length = 0;
    const char* text = PyUnicode_AsUTF8AndSize(p, &length);
    if (text == nullptr) {
        PyErr_Clear();
        return false;
    }
    out.assign(text, static_cast<size_t>(length));
    return true;
}

// submitOrder(engine, (symbol, timestamp, orderType, price, qty, direction)[, label]) or, for
// futures and options, (symbol, symbolSource, timestamp, orderType, price, stopPrice, qty, direction,
// timeInForce) with plain fields: read here into the engine's order record, with no tuple value,
// when the engine takes its orders so; false (nothing done) for any other call.
bool submitReadOrderCall(const py::args& args, py::object& result) {
    size_t n = args.size();
    if (n < 2 || n > 3) return false;
    PyObject* msg = args[1].ptr();
    if (!PyTuple_CheckExact(msg)) return false;
    Py_ssize_t size = PyTuple_GET_SIZE(msg);
    if (size != 6 && size != 9) return false;
    const bool nine = size == 9;
    if (n == 3 && !PyUnicode_CheckExact(args[2].ptr())) return false;
    qrn::BacktestPlugin::ReadOrderFields fields;
    if (!textField(PyTuple_GET_ITEM(msg, 0), fields.symbol)) return false;
    // An empty symbolSource is a null text on the general road: it goes there.
    if (nine && !textField(PyTuple_GET_ITEM(msg, 1), fields.symbolSource)) return false;
    if (PyDateTimeAPI == nullptr) {
        PyDateTime_IMPORT;
        if (PyDateTimeAPI == nullptr) throw py::error_already_set();
    }
    bool mixed = false;
    TimeField stamp;
    Py_ssize_t at = nine ? 2 : 1;
    if (!timeField(PyTuple_GET_ITEM(msg, at), stamp, mixed)) return false;
    fields.timestamp = stamp.value;
    // orderType, price[, stopPrice], qty, direction[, timeInForce]
    NumberField numbers[6];
    Py_ssize_t count = size - at - 1;
    for (Py_ssize_t i = 0; i < count; ++i)
        if (!numberField(PyTuple_GET_ITEM(msg, at + 1 + i), numbers[i], mixed)) return false;
    // All-null fields make a text vector on the general road, which refuses it.
    if (!mixed) return false;
    fields.orderType = numbers[0].value;
    fields.price = numbers[1].value;
    if (nine) {
        fields.stopPrice = numbers[2].value;
        fields.orderQty = numbers[3].value;
        fields.direction = numbers[4].value;
        fields.timeInForce = numbers[5].value;
    } else {
        fields.orderQty = numbers[2].value;
        fields.direction = numbers[3].value;
    }
    Py_ssize_t length = 0;
    std::string label;
    if (n == 3) {
        const char* labelText = PyUnicode_AsUTF8AndSize(args[2].ptr(), &length);
        if (labelText == nullptr) {
            PyErr_Clear();
            return false;
        }
        label.assign(labelText, static_cast<size_t>(length));
    }
    ConstantSP engine = engineArgument(args[0]);
    ConstantSP ids;
    // The interpreter lock stays held unless the intake may wait for another thread, which may
    // need it; the engine's own lock is never waited for.
    using qrn::BacktestPlugin::ReadOrderOutcome;
    qrn::Heap* heap = getCurrentHeap();
    releaseKeptValue(submittedIds);
    ReadOrderOutcome outcome = qrn::BacktestPlugin::submitReadOrder(heap, engine, label, fields, ids, false);
    if (outcome == ReadOrderOutcome::WOULD_WAIT) {
        ReleasedInterpreter release;
        outcome = qrn::BacktestPlugin::submitReadOrder(heap, engine, label, fields, ids, true);
    }
    if (outcome == ReadOrderOutcome::NOT_TAKEN) return false;
    result = wrapVectorAgain(ids, submittedIds);
    return true;
}

// cancelOrder(engine, symbol[, orders[, label]]): the symbol and label as text, the orders as
// the general conversion makes them; what the engine refuses it refuses with its own messages.
bool cancelArguments(const py::args& args, std::vector<ConstantSP>& out) {
    size_t n = args.size();
    if (n < 2 || n > 4 || !PyUnicode_CheckExact(args[1].ptr())) return false;
    if (n == 4 && !PyUnicode_CheckExact(args[3].ptr())) return false;
    out.reserve(n);
    out.push_back(engineArgument(args[0]));
    for (size_t i = 1; i < n; ++i) out.push_back(converter::Converter::toConstant(args[i]));
    return true;
}
}  // namespace

void registerBacktestPluginFunctions(py::module_& m) {
    qrn::BacktestPlugin::registerBacktestHostFunctions();
    for (const auto& [name, entry] : qrn::BacktestPlugin::publishedBacktestFunctions()) {
        std::string attribute = ATTRIBUTE_PREFIX + name;
        if (py::hasattr(m, attribute.c_str()))
            throw std::runtime_error("Error during initialization: multiple incompatible definitions with name \"" +
                                     attribute + "\"");
        qrn::FunctionDefSP fn = qrn::Util::createSystemFunction(name, entry, 0, 128, false);
        fn->setSequentialFunction(false);
        fn->setAggregateArgCount(0);
        PellanFunctionDef def(fn, PellanFunctionDef::KIND_PLUGIN, py::none(), true);
        if (name == "submitOrder") {
            def.setDirectCall(&submitReadOrderCall);
            def.setDirectArguments(&orderArguments);
        }
        if (name == "cancelOrder") def.setDirectArguments(&cancelArguments);
        py::object object = py::cast(std::move(def), py::return_value_policy::move);
        object.attr("__doc__") = name + "(...)\n\nA backtest plugin function; docs/backtest.md lists its arguments, "
                                        "configuration keys and codes.";
        m.attr(attribute.c_str()) = object;
    }
    // pn_uninit drops every engine while the runtime still runs.
    addRuntimeCleanupCallback([] {
        releaseKept(submittedIds);
        qrn::BacktestPlugin::dropAllBacktestEngines(getCurrentHeap());
    });
}

}  // namespace vudore_vadezizi
