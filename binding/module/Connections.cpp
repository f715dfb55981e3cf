/*
 * Implements the connections that scripts run through: one owning an engine session, one borrowing
 * a heap during an engine callback into Python, and one forwarding to a remote node. For a script
 * to reach the right heap, the connection must be on top of the thread's context stack. That
 * happens either through an entered `with` block or through a TemporaryContext pushed for the one
 * call. BaseConnection's __enter__ and __exit__ must pair, since __exit__ pops whatever entry is
 * on top. The remote connection drops the interpreter lock while it waits on the node and converts
 * values only while holding it.
 */
#include "module/Connections.h"

#include "DerevoDOLib.h"
#include "Expression.h"
#include "FunctionDef.h"
#include "Heap.h"
#include "OperatorImp.h"
#include "Scalar.h"
#include "Session.h"
#include "convert/Converter.h"
#include "module/BindExceptions.h"
#include "module/ContextStack.h"
#include "module/InterpreterExit.h"
#include "values/WrapConstant.h"

namespace vudore_vadezizi {

namespace {

// An entry pushed for the length of one call; removed however the call ends.
class TemporaryContext {
public:
    // The stack owns the DefaultContext and deletes it on removal, but a DefaultContext does not
    // delete its connection, so the connection itself survives the call.
    explicit TemporaryContext(PellanConnection* connection) : context_(new DefaultContext(connection)) {
        ContextStack::current().push(context_, true);
    }
    // Removes by pointer rather than popping, so entries pushed above it and not yet removed are
    // left in place.
    ~TemporaryContext() { ContextStack::current().remove(context_); }

private:
    DefaultContext* context_;
};

}  // namespace

PellanConnection::~PellanConnection() = default;

// ---------------------------------------------------------------- Python subclasses

py::object PyPellanConnection::__enter__() { PYBIND11_OVERRIDE_PURE(py::object, PellanConnection, __enter__); }

void PyPellanConnection::__exit__(py::object type, py::object value, py::object traceback) {
    PYBIND11_OVERRIDE_PURE(void, PellanConnection, __exit__, type, value, traceback);
}

py::object PyPellanConnection::sql(const std::string& script, const py::object& vars) {
    PYBIND11_OVERRIDE_PURE(py::object, PellanConnection, sql, script, vars);
}

// A Python subclass has no engine session or heap; made current, it makes getCurrentHeap throw.
SessionGuard PyPellanConnection::getSessionGuard() {
    throw BindProgrammingException("Unsupported getSessionGuard method.");
}

qrn::Heap* PyPellanConnection::getHeap() { throw BindProgrammingException("Unsupported getHeap method."); }

py::object PyPellanConnection::session() { PYBIND11_OVERRIDE_PURE(py::object, PellanConnection, session); }

// ---------------------------------------------------------------- BaseConnection

BaseConnection::BaseConnection(qrn::SessionSP session)
    : session_(std::move(session)), heap_(session_->getHeap().get()) {}

BaseConnection::~BaseConnection() = default;

py::object BaseConnection::__enter__() {
    // Python gets a non-owning reference; the push below increfs it so the object outlives the
    // `with` block.
    py::object self = py::cast(static_cast<PellanConnection*>(this), py::return_value_policy::reference);
    // The stack holds the connection's Python object while the entry is on it.
    ContextStack::current().push(new DefaultContext(this), true, self);
    // Tells sql that a context is already pushed, so it pushes none of its own.
    entered_ = true;
    return self;
}

void BaseConnection::__exit__(py::object, py::object, py::object) {
    // With only the thread's bottom entry left, pop removes nothing.
    ContextStack::current().pop();
    entered_ = false;
}

py::object BaseConnection::sql(const std::string& script, const py::object& vars) {
    // Pushes nothing and runs with the stack as it stands.
    if (entered_) return runScript(session_, script, vars);
    TemporaryContext current(this);
    return runScript(session_, script, vars);
}

py::object BaseConnection::session() {
    // The wrapper shares session_'s count; take_ownership hands the wrapper to Python to free.
    return py::cast(new PellanSession(session_, false), py::return_value_policy::take_ownership);
}

DefaultSessionConnection::~DefaultSessionConnection() = default;

DefaultSessionConnection* DefaultSessionConnection::create() { return new DefaultSessionConnection(createOwnedSession()); }

// ---------------------------------------------------------------- HeapConnection

HeapConnection::~HeapConnection() = default;

py::object HeapConnection::__enter__() { throw BindNotSupportedException("Unsupported __enter__ method."); }

void HeapConnection::__exit__(py::object, py::object, py::object) {
    throw BindNotSupportedException("Unsupported __exit__ method.");
}

SessionGuard HeapConnection::getSessionGuard() {
    // A count block of its own, detached before release: the engine owns the session.
    return SessionGuard(qrn::SessionSP(heap_->currentSession()), true);
}

py::object HeapConnection::sql(const std::string& script, const py::object& vars) {
    // Pushed before the guard exists, so the guard is destroyed first and the context is removed
    // last.
    TemporaryContext current(this);
    SessionGuard guard = getSessionGuard();
    return runScript(guard.session, script, vars);
}

py::object HeapConnection::session() {
    return py::cast(new PellanSession(qrn::SessionSP(heap_->currentSession()), true),
                    py::return_value_policy::take_ownership);
}

// ---------------------------------------------------------------- RemoteConnection

RemoteConnection::RemoteConnection(RemoteSession session, qrn::ConstantSP runSqlFunction)
    : session_(std::move(session)), runSqlFunction_(std::move(runSqlFunction)) {}

RemoteConnection::~RemoteConnection() = default;

RemoteConnection* RemoteConnection::connect(const std::string& host, int port, const std::string& user,
                                            const std::string& password) {
    // Declared outside the block so the handle outlives the login session, which is freed there
    // with the lock already retaken.
    qrn::ConstantSP handle;
    {
        // A session for the login alone.
        qrn::SessionSP login = qrn::DerevoDOLib::createSession();
        std::vector<qrn::ConstantSP> args{new qrn::String(host), new qrn::Int(port), new qrn::String(user),
                                          new qrn::String(password)};
        // Connecting and logging in wait on the node, which may be served by a Python thread of this process.
        ReleasedInterpreter unlocked;
        handle = qrn::OperatorImp::xdb(login->getHeap().get(), args);
    }
    // A separate owned session keeps the handle for later sql calls.
    qrn::SessionSP session = createOwnedSession();
    qrn::ConstantSP runSql = session->getFunctionDef("runSQL");
    // Thrown before anything is built; the handle is released as it leaves scope.
    if (runSql.isNull()) throw BindInternalException("The engine offers no runSQL function.");
    return new RemoteConnection(RemoteSession(std::move(session), std::move(handle)), std::move(runSql));
}

py::object RemoteConnection::__enter__() { throw BindProgrammingException("Unsupported __enter__ method."); }

void RemoteConnection::__exit__(py::object, py::object, py::object) {
    throw BindProgrammingException("Unsupported __exit__ method.");
}

py::object RemoteConnection::sql(const std::string& script, const py::object& vars) {
    // Handle, function, script and a void placeholder; vars are appended only when not None.
    std::vector<qrn::ConstantSP> args{getRemoteHandle(), runSqlFunction_, new qrn::String(script),
                                      qrn::Expression::void_};
    // Conversion touches Python objects, so it runs before the lock is let go.
    if (!vars.is_none()) args.push_back(converter::Converter::toConstant(vars));
    // Counts this thread as inside a span, so an interpreter exit waits for it for up to its grace
    // period; if another thread already began the exit, the thread parks here.
    PythonSpan span;
    qrn::ConstantSP result;
    {
        // Read while still holding the lock.
        qrn::Heap* heap = session_.getSession()->getHeap().get();
        // The node's reply may take long: Python's other threads run meanwhile.
        ReleasedInterpreter unlocked;
        result = qrn::OperatorImp::remoteRun(heap, args);
    }
    // Wrapped after the lock is retaken.
    return wrapConstant(result);
}

SessionGuard RemoteConnection::getSessionGuard() {
    throw BindProgrammingException("Unsupported getSessionGuard method.");
}

qrn::Heap* RemoteConnection::getHeap() { throw BindProgrammingException("Unsupported getHeap method."); }

py::object RemoteConnection::session() {
    return py::cast(new RemoteSession(session_), py::return_value_policy::take_ownership);
}

}  // namespace vudore_vadezizi
