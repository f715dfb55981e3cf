// Python handles on engine sessions, and the four roads through which Python
// works in a session: run a script, call a function by name, define and
// remove variables. The roads are plain functions over a counted session so
// that connections and the module-level functions share them.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "Output.h"
#include "SmartPointer.h"

namespace vudore_vadezizi {

namespace py = pybind11;

// Converts `vars` (None or a dict of text keys), releases the interpreter
// lock around the engine's execution, wraps the result.
py::object runScript(const qrn::SessionSP& session, const std::string& script, const py::object& vars);
// Converts the arguments first; the engine call runs without the interpreter
// lock, its result captured from the session's output.
py::object callSessionFunction(const qrn::SessionSP& session, const std::string& name, const py::tuple& args);
// Nothing is defined unless every key and value converts.
bool uploadVariables(const qrn::SessionSP& session, const py::dict& variables);
// A name that is not defined is no error.
void undefineVariable(const qrn::SessionSP& session, const std::string& name);

// Python class Session. A borrowed session (an engine heap's own session
// during a callback into Python) is never freed through this handle.
class PellanSession {
public:
    PellanSession();
    PellanSession(qrn::SessionSP session, bool borrowed) : session_(std::move(session)), borrowed_(borrowed) {}
    PellanSession(const PellanSession& other);
    PellanSession& operator=(const PellanSession&) = delete;
    virtual ~PellanSession();

    virtual py::object exec(const std::string& script, const py::object& vars);
    virtual py::object call(const std::string& name, const py::tuple& args);
    virtual bool vars(const py::dict& variables);
    virtual void undef(const std::string& name);

    const qrn::SessionSP& getSession() const { return session_; }
    bool isBorrowed() const { return borrowed_; }

protected:
    qrn::SessionSP session_;
    bool borrowed_ = false;
};

// The session of a remote connection: scripts run on the remote node through
// the handle that `xdb` returned; nothing else is offered.
class RemoteSession : public PellanSession {
public:
    RemoteSession(qrn::SessionSP session, qrn::ConstantSP remoteHandle);
    RemoteSession(const RemoteSession& other) = default;
    RemoteSession(RemoteSession&& other) noexcept;
    ~RemoteSession() override;

    py::object exec(const std::string& script, const py::object& vars) override;
    py::object call(const std::string& name, const py::tuple& args) override;
    bool vars(const py::dict& variables) override;
    void undef(const std::string& name) override;

    const qrn::ConstantSP& getRemoteHandle() const { return remoteHandle_; }

private:
    qrn::ConstantSP remoteHandle_;
};

// Python subclasses of Session replace the four operations by name.
class PyPellanSession : public PellanSession {
public:
    using PellanSession::PellanSession;
    py::object exec(const std::string& script, const py::object& vars) override;
    py::object call(const std::string& name, const py::tuple& args) override;
    bool vars(const py::dict& variables) override;
    void undef(const std::string& name) override;
};

// Output put in place for one function call: keeps the value written last.
class DummyOutput : public qrn::Output {
public:
    DummyOutput();
    ~DummyOutput() override;

    bool timeElapsed(long long nanoSeconds) override { return true; }
    bool write(const qrn::ConstantSP& obj) override;
    bool message(const std::string& msg) override { return true; }
    void enableIntermediateMessage(bool enabled) override {}
    bool start() override { return true; }
    bool start(const std::string& message) override { return true; }
    bool done() override { return false; }
    bool done(const std::string& message) override { return false; }
    bool writeReady() override { return false; }
    void close() override {}
    qrn::OUTPUT_TYPE getOutputType() const override { return -1; }
    void setWindow(int index, int size) override {}
    bool flush() override { return false; }

    // The value written last (the void value when nothing was); resets it.
    qrn::ConstantSP takeLastValue();

private:
    qrn::ConstantSP lastValue_;
};

// A new engine session for the module to hold, its self link set.
qrn::SessionSP createOwnedSession();

}  // namespace vudore_vadezizi
