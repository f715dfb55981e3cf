// The per-thread context stack. Each OS thread has its own stack; the
// connection of the top entry is the thread's current connection. The bottom
// entry, made on the thread's first engine use, owns the thread's default
// session and is released when the thread ends (or by pn_uninit).
#pragma once

#include <pybind11/pybind11.h>

#include <deque>
#include <memory>

#include "module/Connections.h"
#include "module/CurrentHeap.h"

namespace vudore_vadezizi {

namespace py = pybind11;

// Python class ContextImpl.
class PellanContext {
public:
    PellanContext(int kind, PellanConnection* connection)
        : contextKind(kind), connection(connection),
          connectionAlive_(connection ? connection->watch() : std::weak_ptr<const bool>()) {}
    virtual ~PellanContext();
    virtual py::object __enter__() = 0;
    virtual void __exit__(py::object type, py::object value, py::object traceback) = 0;
    PellanConnection* getConnection() const { return connection; }
    // The connection for work outside the stack; BindProgrammingException
    // once the connection has been released.
    PellanConnection* liveConnection() const;

    // 0 an ordinary context, 1 meta-code mode.
    int contextKind;
    PellanConnection* connection;

private:
    std::weak_ptr<const bool> connectionAlive_;
};

class PyPellanContext : public PellanContext {
public:
    using PellanContext::PellanContext;
    py::object __enter__() override;
    void __exit__(py::object type, py::object value, py::object traceback) override;
};

// Contexts entered by `with`: push themselves, pop on exit, free nothing.
class StackedContext : public PellanContext {
public:
    using PellanContext::PellanContext;
    py::object __enter__() override;
    void __exit__(py::object type, py::object value, py::object traceback) override;

protected:
    // The Python object of a captured connection, so that the connection
    // outlives a context made while it was entered. Empty for the others.
    py::object connectionOwner_;
};

// The bottom entry of a thread's stack; owns the thread's default connection.
class BaseContext : public StackedContext {
public:
    explicit BaseContext(DefaultSessionConnection* connection) : StackedContext(0, connection) {}
    ~BaseContext() override;
};

// Pushed by a connection's `with` block and by `sql`; owned by the stack.
class DefaultContext : public StackedContext {
public:
    explicit DefaultContext(PellanConnection* connection) : StackedContext(0, connection) {}
    ~DefaultContext() override;
};

// Python class EmptyContextImpl: keeps a connection current with meta-code
// mode off.
class EmptyContext : public StackedContext {
public:
    explicit EmptyContext(PellanConnection* connection) : StackedContext(0, connection) {}
    ~EmptyContext() override;
    static EmptyContext* create();
};

// Python class MetaCodeContextImpl: switches meta-code mode on.
class MetaCodeContext : public StackedContext {
public:
    explicit MetaCodeContext(PellanConnection* connection) : StackedContext(1, connection) {}
    ~MetaCodeContext() override;
    static MetaCodeContext* create();
};

// Pushed over a borrowed engine heap while the engine runs a Python
// function; owns its HeapConnection; cannot be entered from Python.
class HeapContext : public PellanContext {
public:
    explicit HeapContext(qrn::Heap* heap) : PellanContext(0, new HeapConnection(heap)) {}
    // Nothing but this context kept its connection: it may serve another callback.
    bool unshared() const { return connection->watchers() == 1; }
    ~HeapContext() override;
    py::object __enter__() override;
    void __exit__(py::object type, py::object value, py::object traceback) override;
};

class ContextStack {
public:
    // The calling thread's stack, set up on first use.
    static ContextStack& current();

    // `owned`: freed when popped. `keepAlive`: a Python object held while
    // the entry is on the stack (the interpreter lock must be held).
    void push(PellanContext* context, bool owned, py::handle keepAlive = py::handle());
    // Removes the top entry unless only the bottom entry is left; answers
    // whether it removed one. Needs the interpreter lock when the entry holds
    // a Python object.
    bool pop();
    // Removes that entry wherever it is (callbacks that return out of order).
    void remove(PellanContext* context);
    PellanContext* top() const { return entries_.back().context; }
    // The Python object the top entry holds (an entered connection's), if any.
    py::handle topOwner() const { return entries_.back().keepAlive; }
    size_t size() const { return entries_.size(); }

    // pn_uninit: drops every entry and the default session of the calling
    // thread; the next engine use on the thread sets up a new stack.
    static void releaseCurrentThread();

private:
    struct Entry {
        PellanContext* context;
        bool owned;
        PyObject* keepAlive;
    };

    friend void releaseContextStack(ContextStack* stack, bool holdsInterpreterLock);
    static void unlink(Entry& entry, bool holdsInterpreterLock);

    std::deque<Entry> entries_;
    std::unique_ptr<BaseContext> defaultContext_;
    // The last callback's context when nothing else kept it: the next callback's, without allocations.
    std::unique_ptr<HeapContext> spareHeapContext_;
    friend class HeapContextScope;
};

// Pushes a HeapContext for the length of one engine callback into Python and
// removes it whether the callable returned or raised. The interpreter lock is
// held by the caller.
class HeapContextScope {
public:
    explicit HeapContextScope(qrn::Heap* heap);
    ~HeapContextScope();
    HeapContextScope(const HeapContextScope&) = delete;
    HeapContextScope& operator=(const HeapContextScope&) = delete;

private:
    HeapContext* context_;
};

}  // namespace vudore_vadezizi
