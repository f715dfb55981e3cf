// Connections: the module's handles on engine sessions. The connection on
// top of a thread's context stack is that thread's current connection.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <string>

#include "SmartPointer.h"
#include "module/Sessions.h"

namespace qrn {
class Heap;
}

namespace vudore_vadezizi {

namespace py = pybind11;

// A counted session handed to a caller for one operation. A borrowed session
// is detached before the release, so the guard never frees it.
struct SessionGuard {
    qrn::SessionSP session;
    bool borrowed = false;

    SessionGuard(qrn::SessionSP s, bool b) : session(std::move(s)), borrowed(b) {}
    SessionGuard(SessionGuard&& other) noexcept = default;
    SessionGuard(const SessionGuard&) = delete;
    SessionGuard& operator=(const SessionGuard&) = delete;
    ~SessionGuard() {
        if (borrowed && !session.isNull()) session.detach();
    }
};

// Python class ConnectionImpl.
class PellanConnection {
public:
    virtual ~PellanConnection();
    virtual py::object __enter__() = 0;
    virtual void __exit__(py::object type, py::object value, py::object traceback) = 0;
    virtual py::object sql(const std::string& script, const py::object& vars) = 0;
    virtual SessionGuard getSessionGuard() = 0;
    virtual qrn::Heap* getHeap() = 0;
    virtual py::object session() = 0;

    // Lives exactly as long as the connection: contexts that captured it
    // watch this to refuse use once it is gone (pn_uninit, a finished callback).
    const std::shared_ptr<const bool>& aliveToken() const { return alive_; }
    // The token for a context that keeps this connection, counted: a connection that no context but
    // its first one kept can serve again unseen.
    std::weak_ptr<const bool> watch() {
        ++watchers_;
        return alive_;
    }
    unsigned long long watchers() const { return watchers_; }

private:
    std::shared_ptr<const bool> alive_ = std::make_shared<const bool>(true);
    unsigned long long watchers_ = 0;  // 64 bits: a count per context made never wraps
};

class PyPellanConnection : public PellanConnection {
public:
    py::object __enter__() override;
    void __exit__(py::object type, py::object value, py::object traceback) override;
    py::object sql(const std::string& script, const py::object& vars) override;
    SessionGuard getSessionGuard() override;
    qrn::Heap* getHeap() override;
    py::object session() override;
};

// Owns one reference to one engine session.
class BaseConnection : public PellanConnection {
public:
    explicit BaseConnection(qrn::SessionSP session);
    ~BaseConnection() override;

    // Pushes a context over this connection on the calling thread's stack.
    py::object __enter__() override;
    void __exit__(py::object type, py::object value, py::object traceback) override;
    // Runs in the own session, this connection current for the call.
    py::object sql(const std::string& script, const py::object& vars) override;
    SessionGuard getSessionGuard() override { return SessionGuard(session_, false); }
    qrn::Heap* getHeap() override { return heap_; }
    // A new Session object sharing the engine session.
    py::object session() override;

    bool isEntered() const { return entered_; }

protected:
    qrn::SessionSP session_;
    bool entered_ = false;
    // A session keeps its heap for life; cached so that getCurrentHeap, on
    // nearly every engine call, touches no count.
    qrn::Heap* heap_;
};

// Python class DefaultSessionConnectionImpl, and every thread's default
// connection: a BaseConnection over a fresh session.
class DefaultSessionConnection : public BaseConnection {
public:
    using BaseConnection::BaseConnection;
    ~DefaultSessionConnection() override;
    static DefaultSessionConnection* create();
};

// Borrows an engine heap while the engine runs a Python function; never
// visible to Python and never entered.
class HeapConnection : public PellanConnection {
public:
    explicit HeapConnection(qrn::Heap* heap) : heap_(heap) {}
    void rebind(qrn::Heap* heap) { heap_ = heap; }
    ~HeapConnection() override;

    py::object __enter__() override;
    void __exit__(py::object type, py::object value, py::object traceback) override;
    py::object sql(const std::string& script, const py::object& vars) override;
    SessionGuard getSessionGuard() override;
    qrn::Heap* getHeap() override { return heap_; }
    py::object session() override;

private:
    qrn::Heap* heap_;
};

// Python class RemoteConnectionImpl: runs scripts on a remote node through
// the host's xdb / remoteRun operators and refuses everything else.
class RemoteConnection : public PellanConnection {
public:
    RemoteConnection(RemoteSession session, qrn::ConstantSP runSqlFunction);
    ~RemoteConnection() override;

    static RemoteConnection* connect(const std::string& host, int port, const std::string& user,
                                     const std::string& password);

    py::object __enter__() override;
    void __exit__(py::object type, py::object value, py::object traceback) override;
    py::object sql(const std::string& script, const py::object& vars) override;
    SessionGuard getSessionGuard() override;
    qrn::Heap* getHeap() override;
    py::object session() override;

    const qrn::ConstantSP& getRemoteHandle() const { return session_.getRemoteHandle(); }

private:
    RemoteSession session_;
    qrn::ConstantSP runSqlFunction_;
};

}  // namespace vudore_vadezizi
