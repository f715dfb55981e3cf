#include "module/Sessions.h"

#include <pybind11/stl.h>

#include <algorithm>
#include <exception>
#include <string>
#include <unordered_set>
#include <vector>

#include "Concurrent.h"
#include "DerevoDOLib.h"
#include "Expression.h"
#include "HeldStorage.h"
#include "OperatorImp.h"
#include "Scalar.h"
#include "ScriptInterpreter.h"
#include "Session.h"
#include "convert/Converter.h"
#include "module/BindExceptions.h"
#include "module/InterpreterExit.h"
#include "values/WrapConstant.h"

namespace vudore_vadezizi {

qrn::SessionSP createOwnedSession() {
    qrn::SessionSP session = qrn::DerevoDOLib::createSession();
    session->setSelfLink(session.get());
    return session;
}

// ---------------------------------------------------------------- the four roads

namespace {

// A borrowed session can be gone (the heap of a finished callback).
qrn::Session& requireSession(const qrn::SessionSP& session) {
    if (session.isNull()) throw qrn::RuntimeException("The session is invalid");
    return *session;
}

// The names and converted values of `variable`'s dictionary, in its order.
void readVariables(const py::dict& variables, std::vector<std::string>& names, std::vector<qrn::ConstantSP>& values) {
    names.reserve(variables.size());
    values.reserve(variables.size());
    for (auto item : variables) {
        py::handle key = item.first;
        if (!py::isinstance<py::str>(key) && !py::isinstance<py::bytes>(key))
            throw BindProgrammingException("non-string key in upload dictionary is not allowed.");
        names.push_back(key.cast<std::string>());
        values.push_back(converter::Converter::toConstant(item.second));
    }
}

// The names and converted values of a script's variables (keys already known to be text), as a map
// ordered by name: a str and a bytes key of the same text bind once, to the value of the key that
// comes first in the dictionary, and the values convert in ascending byte order of their names, so
// the first that fails does not depend on the dictionary's order.
void readScriptVariables(const py::dict& variables, std::vector<std::string>& names,
                         std::vector<qrn::ConstantSP>& values) {
    std::vector<std::pair<std::string, py::handle>> byName;
    byName.reserve(variables.size());
    std::unordered_set<std::string> seen;
    for (auto item : variables) {
        std::string name = item.first.cast<std::string>();
        if (seen.insert(name).second) byName.emplace_back(std::move(name), item.second);
    }
    std::sort(byName.begin(), byName.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    names.reserve(byName.size());
    values.reserve(byName.size());
    for (auto& [name, value] : byName) {
        values.push_back(converter::Converter::toConstant(value));
        names.push_back(std::move(name));
    }
}

// bytes, or a str with a UTF-8 form.
bool isEncodableKey(py::handle key) {
    if (PyBytes_Check(key.ptr())) return true;
    if (!PyUnicode_Check(key.ptr())) return false;
    if (PyUnicode_AsUTF8AndSize(key.ptr(), nullptr) != nullptr) return true;
    PyErr_Clear();
    return false;
}

bool scriptAnsweredVariable(const qrn::SessionSP& session) {
    return !session.isNull() && session->getInterpreter()->answeredVariable();
}

}  // namespace

py::object runScript(const qrn::SessionSP& session, const std::string& script, const py::object& vars) {
    PythonSpan span;
    reserveHandOver();
    qrn::ConstantSP result;
    if (vars.is_none()) {
        ReleasedInterpreter unlocked;
        // The answer's tables get their lock before the session's next script may append to them.
        EngineLockHold serial(session.isNull() ? nullptr : session->getMutex());
        result = qrn::DerevoDOLib::runScript(session, script);
        handOver([&] {
            lockReachedTables(result);
            ownAnswer(result, scriptAnsweredVariable(session));
        });
    } else {
        std::vector<std::string> names;
        std::vector<qrn::ConstantSP> values;
        // Refused as a failed cast to a map of text keys, before anything converts: a key that is
        // no text, or a str that has no UTF-8 form (a lone surrogate), fails that cast.
        bool textKeys = py::isinstance<py::dict>(vars);
        if (textKeys)
            for (auto item : vars.cast<py::dict>())
                textKeys = textKeys && isEncodableKey(item.first);
        if (!textKeys)
            throw py::cast_error("Unable to cast Python instance of type " + py::str(py::type::of(vars)).cast<std::string>() +
                                 " to C++ type 'map of str to object'");
        readScriptVariables(vars.cast<py::dict>(), names, values);
        ReleasedInterpreter unlocked;
        EngineLockHold serial(session.isNull() ? nullptr : session->getMutex());
        result = qrn::DerevoDOLib::runScriptWithVariables(session, script, names, values);
        handOver([&] {
            lockReachedTables(result);
            ownAnswer(result, scriptAnsweredVariable(session));
        });
    }
    return handOver([&] { return wrapConstant(result); });
}

py::object callSessionFunction(const qrn::SessionSP& session, const std::string& name, const py::tuple& args) {
    PythonSpan span;
    std::vector<qrn::ConstantSP> arguments;
    arguments.reserve(args.size());
    requireSession(session);
    for (py::handle arg : args) arguments.push_back(converter::Converter::toConstant(arg));
    reserveHandOver();

    qrn::ConstantSP result;
    std::string error;
    // Released with the interpreter lock held again: it may hold a Python exception.
    std::exception_ptr failure;
    bool ok;
    {
        ReleasedInterpreter unlocked;
        // One call at a time per session: the output swap below must not
        // interleave with another thread's call on the same session.
        EngineLockHold serial(session->getMutex());
        qrn::OutputSP previous = session->getOutput();
        DummyOutput* capture = new DummyOutput();
        session->setOutput(qrn::OutputSP(capture));
        struct Restore {
            const qrn::SessionSP& session;
            const qrn::OutputSP& previous;
            ~Restore() { session->setOutput(previous); }
        } restore{session, previous};
        ok = session->callFunction(name, arguments, failure);
        if (ok) {
            result = capture->takeLastValue();
            handOver([&] {
                lockReachedTables(result);
                ownAnswer(result, false);
            });
        } else
            error = session->getLastErrorMessage();
    }
    if (!ok) {
        rethrowPythonCallbackError(failure);
        throw BindDatabaseException(error);
    }
    return handOver([&] { return wrapConstant(result); });
}

bool uploadVariables(const qrn::SessionSP& session, const py::dict& variables) {
    PythonSpan span;
    requireSession(session);
    std::vector<std::string> names;
    std::vector<qrn::ConstantSP> values;
    readVariables(variables, names, values);
    // The session's lock is never waited for with the interpreter lock held:
    // a script running in the session may be calling back into Python.
    ReleasedInterpreter unlocked;
    return session->upload(names, values);
}

void undefineVariable(const qrn::SessionSP& session, const std::string& name) {
    PythonSpan span;
    requireSession(session);
    qrn::ConstantSP value;  // released with the interpreter lock held again
    ReleasedInterpreter unlocked;
    if (!session->isDefined(name)) return;
    value = session->getVariable(name);
    session->undefine(name, value.isNull() ? 0 : value->getObjectType(), false);
}

// ---------------------------------------------------------------- Session

PellanSession::PellanSession() : session_(createOwnedSession()), borrowed_(false) {}

PellanSession::PellanSession(const PellanSession& other) : session_(other.session_), borrowed_(other.borrowed_) {}

PellanSession::~PellanSession() {
    if (borrowed_ && !session_.isNull()) session_.detach();
}

py::object PellanSession::exec(const std::string& script, const py::object& vars) {
    qrn::SessionSP session = session_;
    return runScript(session, script, vars);
}

py::object PellanSession::call(const std::string& name, const py::tuple& args) {
    qrn::SessionSP session = session_;
    return callSessionFunction(session, name, args);
}

bool PellanSession::vars(const py::dict& variables) {
    qrn::SessionSP session = session_;
    return uploadVariables(session, variables);
}

void PellanSession::undef(const std::string& name) {
    qrn::SessionSP session = session_;
    undefineVariable(session, name);
}

// ---------------------------------------------------------------- RemoteSession

RemoteSession::RemoteSession(qrn::SessionSP session, qrn::ConstantSP remoteHandle)
    : PellanSession(std::move(session), false), remoteHandle_(std::move(remoteHandle)) {}

RemoteSession::RemoteSession(RemoteSession&& other) noexcept
    : PellanSession(other), remoteHandle_(std::move(other.remoteHandle_)) {}

RemoteSession::~RemoteSession() { remoteHandle_.clear(); }

py::object RemoteSession::exec(const std::string& script, const py::object& vars) {
    if (!vars.is_none()) throw BindProgrammingException("RemoteSession.exec does not support the vars parameter.");
    PythonSpan span;
    qrn::ConstantSP result;
    {
        std::vector<qrn::ConstantSP> args{remoteHandle_, new qrn::String(script)};
        qrn::Heap* heap = session_->getHeap().get();
        // The node's reply may take long: Python's other threads run meanwhile.
        ReleasedInterpreter unlocked;
        result = qrn::OperatorImp::remoteRun(heap, args);
    }
    return wrapConstant(result);
}

py::object RemoteSession::call(const std::string&, const py::tuple&) {
    throw BindProgrammingException("Unsupported call method.");
}

bool RemoteSession::vars(const py::dict&) { throw BindProgrammingException("Unsupported variable method."); }

void RemoteSession::undef(const std::string&) { throw BindProgrammingException("Unsupported undef method."); }

// ---------------------------------------------------------------- Python subclasses

py::object PyPellanSession::exec(const std::string& script, const py::object& vars) {
    PYBIND11_OVERRIDE_PURE_NAME(py::object, PellanSession, "exec", exec, script, vars);
}

py::object PyPellanSession::call(const std::string& name, const py::tuple& args) {
    PYBIND11_OVERRIDE_PURE_NAME(py::object, PellanSession, "call", call, name, args);
}

bool PyPellanSession::vars(const py::dict& variables) {
    PYBIND11_OVERRIDE_PURE_NAME(bool, PellanSession, "vars", vars, variables);
}

void PyPellanSession::undef(const std::string& name) {
    PYBIND11_OVERRIDE_PURE_NAME(void, PellanSession, "undef", undef, name);
}

// ---------------------------------------------------------------- DummyOutput

DummyOutput::DummyOutput() : lastValue_(qrn::Expression::void_) {}

DummyOutput::~DummyOutput() = default;

bool DummyOutput::write(const qrn::ConstantSP& obj) {
    lastValue_ = obj;
    return true;
}

qrn::ConstantSP DummyOutput::takeLastValue() {
    qrn::ConstantSP value = lastValue_;
    lastValue_ = qrn::Expression::void_;
    return value;
}

}  // namespace vudore_vadezizi
