#include "module/ContextStack.h"

#include "Heap.h"
#include "module/BindExceptions.h"

namespace vudore_vadezizi {

void releaseContextStack(ContextStack* stack, bool holdsInterpreterLock);

namespace {

// A plain pointer keeps getCurrentHeap to one thread-local read; the hook
// below only exists to run the release when the thread ends.
thread_local ContextStack* threadStack = nullptr;

struct ThreadExitHook {
    bool armed = false;
    ~ThreadExitHook() {
        ContextStack* stack = threadStack;
        threadStack = nullptr;
        // Python may be gone (or this thread may hold no thread state): Python
        // objects still referenced by entries are left alone.
        if (stack) releaseContextStack(stack, false);
    }
};
thread_local ThreadExitHook threadExitHook;

}  // namespace

PellanContext::~PellanContext() = default;

PellanConnection* PellanContext::liveConnection() const {
    if (connection == nullptr || connectionAlive_.expired())
        throw BindProgrammingException("The connection of this context has been released.");
    return connection;
}
BaseContext::~BaseContext() { delete connection; }
DefaultContext::~DefaultContext() = default;
EmptyContext::~EmptyContext() = default;
MetaCodeContext::~MetaCodeContext() = default;
HeapContext::~HeapContext() { delete connection; }

py::object PyPellanContext::__enter__() { PYBIND11_OVERRIDE_PURE(py::object, PellanContext, __enter__); }

void PyPellanContext::__exit__(py::object type, py::object value, py::object traceback) {
    PYBIND11_OVERRIDE_PURE(void, PellanContext, __exit__, type, value, traceback);
}

py::object StackedContext::__enter__() {
    liveConnection();  // never push a connection that is gone
    py::object self = py::cast(static_cast<PellanContext*>(this), py::return_value_policy::reference);
    ContextStack::current().push(this, false, self);
    return self;
}

void StackedContext::__exit__(py::object, py::object, py::object) { ContextStack::current().pop(); }

EmptyContext* EmptyContext::create() {
    ContextStack& stack = ContextStack::current();
    auto* context = new EmptyContext(stack.top()->getConnection());
    context->connectionOwner_ = py::reinterpret_borrow<py::object>(stack.topOwner());
    return context;
}

MetaCodeContext* MetaCodeContext::create() {
    ContextStack& stack = ContextStack::current();
    auto* context = new MetaCodeContext(stack.top()->getConnection());
    context->connectionOwner_ = py::reinterpret_borrow<py::object>(stack.topOwner());
    return context;
}

py::object HeapContext::__enter__() { throw BindNotSupportedException("Unsupported __enter__ method."); }

void HeapContext::__exit__(py::object, py::object, py::object) {
    throw BindNotSupportedException("Unsupported __exit__ method.");
}

// ---------------------------------------------------------------- the stack

ContextStack& ContextStack::current() {
    if (threadStack) return *threadStack;
    // The thread counts as set up only once its default session exists, so a
    // failing session creation is tried again on the next use.
    auto stack = std::make_unique<ContextStack>();
    stack->defaultContext_ = std::make_unique<BaseContext>(new DefaultSessionConnection(createOwnedSession()));
    stack->entries_.push_back(Entry{stack->defaultContext_.get(), false, nullptr});
    threadExitHook.armed = true;
    threadStack = stack.release();
    return *threadStack;
}

void ContextStack::push(PellanContext* context, bool owned, py::handle keepAlive) {
    PyObject* held = keepAlive.ptr();
    Py_XINCREF(held);
    entries_.push_back(Entry{context, owned, held});
}

bool ContextStack::pop() {
    // The bottom entry belongs to the thread, not to any `with` block.
    if (entries_.size() <= 1) return false;
    Entry entry = entries_.back();
    entries_.pop_back();
    unlink(entry, true);
    return true;
}

void ContextStack::remove(PellanContext* context) {
    for (size_t i = entries_.size(); i > 1; --i) {
        if (entries_[i - 1].context != context) continue;
        Entry entry = entries_[i - 1];
        entries_.erase(entries_.begin() + (i - 1));
        unlink(entry, true);
        return;
    }
}

void ContextStack::unlink(Entry& entry, bool holdsInterpreterLock) {
    if (entry.owned) delete entry.context;
    if (entry.keepAlive && holdsInterpreterLock) Py_DECREF(entry.keepAlive);
}

void releaseContextStack(ContextStack* stack, bool holdsInterpreterLock) {
    while (stack->entries_.size() > 1) {
        ContextStack::Entry entry = stack->entries_.back();
        stack->entries_.pop_back();
        ContextStack::unlink(entry, holdsInterpreterLock);
    }
    stack->entries_.clear();
    // Frees the default connection and with it the thread's default session.
    stack->defaultContext_.reset();
    delete stack;
}

void ContextStack::releaseCurrentThread() {
    ContextStack* stack = threadStack;
    if (!stack) return;
    threadStack = nullptr;
    releaseContextStack(stack, true);
}

// ---------------------------------------------------------------- accessors

qrn::Heap* getCurrentHeap() { return ContextStack::current().top()->getConnection()->getHeap(); }

qrn::Session* getCurrentSession() {
    qrn::Heap* heap = getCurrentHeap();
    return heap ? heap->currentSession() : nullptr;
}

int getCurrentContextKind() { return ContextStack::current().top()->contextKind; }

HeapContextScope::HeapContextScope(qrn::Heap* heap) {
    ContextStack& stack = ContextStack::current();
    if (stack.spareHeapContext_) {
        context_ = stack.spareHeapContext_.release();
        static_cast<HeapConnection*>(context_->connection)->rebind(heap);
    } else {
        context_ = new HeapContext(heap);
    }
    stack.push(context_, false);
}

HeapContextScope::~HeapContextScope() {
    if (threadStack) {
        threadStack->remove(context_);
        // A context captured its connection: it goes, so that the capture sees it gone.
        if (!threadStack->spareHeapContext_ && context_->unshared()) {
            threadStack->spareHeapContext_.reset(context_);
            return;
        }
    }
    delete context_;
}

}  // namespace vudore_vadezizi
