/*
 * Gives each script session a process-unique id, a Heap that its values live on, an interpreter
 * bound to that heap, and an output that receives printed text and call results. Every interpreter
 * operation (runs, calls, variable reads and writes, undefines) takes the session's mutex_, which
 * is also handed to the interpreter so that function values called from other threads queue behind
 * them; the output is swapped under a separate lock. The Heap finds its session until the
 * session's destructor clears that link, after which lookups through the heap find no session.
 * Thread-local ActingAs scopes decide which user a thread acts as, over the heap's own user.
 */
#include "Session.h"

#include <atomic>
#include <mutex>

#include "Concurrent.h"
#include "Expression.h"
#include "FunctionDef.h"
#include "FunctionUtil.h"
#include "Heap.h"
#include "Output.h"
#include "ScalarUtil.h"
#include "ScriptInterpreter.h"

namespace qrn {

namespace {

// Ids start at 1, so 0 is free to mean no session (getCurrentSessionAndUser reports 0 then);
// relaxed order suffices because only uniqueness of the ids matters.
std::atomic<long long> nextSessionId{1};

// Never destroyed: sessions may end while the process exits.
qrn::Mutex& endListenersLock() {
    static auto* m = new qrn::Mutex;
    return *m;
}
// Read without a copy when a session ends: a destructor must not allocate (it cannot refuse).
struct EndListeners {
    // A fixed array, so the destructor can walk it without locking or allocating; a registration
    // beyond kMost fails in onSessionEnd instead.
    static constexpr int kMost = 16;
    std::function<void(long long)> each[kMost];
    // Stored with release only after its slot is filled, so a reader that loads it with acquire
    // sees every slot below it complete.
    std::atomic<int> count{0};
};
EndListeners& endListeners() {
    static auto* v = new EndListeners;
    return *v;
}

// Returns an empty pointer for a null or non-function value so callers can test isNull; the
// static_cast relies on the DT_FUNCTIONDEF check before it.
FunctionDefSP asFunctionDef(const ConstantSP& value) {
    if (value.isNull() || value->getType() != DT_FUNCTIONDEF) return FunctionDefSP();
    return FunctionDefSP(static_cast<FunctionDef*>(value.get()));
}

// Only names containing "::" are tried among plugin functions.
bool isQualified(const std::string& name) { return name.find("::") != std::string::npos; }

}  // namespace

Session::Session()
    : sessionId_(nextSessionId.fetch_add(1, std::memory_order_relaxed)),
      heap_(new Heap(this)),
      output_(new DummyOutput()) {
    // The interpreter keeps a raw heap pointer; the destructor resets interpreter_ before heap_
    // goes, so that pointer never dangles while the interpreter lives.
    interpreter_ = std::make_unique<script::Interpreter>(heap_.get());
    // Function values made by scripts may be called from other threads (engine
    // callbacks); they take the session's lock like every session operation.
    interpreter_->setCallLock(&mutex_);
    // `print` goes to the output as a message. Function values made by scripts
    // may outlive the session; the printer keeps the heap (which they run on)
    // alive and finds the session through it, so it never reaches a dead one.
    interpreter_->setPrinter([heap = heap_](const std::string& text) {
        // The session is null once the destructor has cleared the heap's link, and a muted heap
        // drops prints.
        Session* session = heap->currentSession();
        if (session == nullptr || heap->isMute()) return;
        session->getOutput()->message(text);
    });
}

Session::~Session() {
    // The interpreter goes first, while the heap and the session it reaches through the heap are
    // still whole.
    interpreter_.reset();
    // Anyone still holding the heap sees an orphan, not a dangling session.
    heap_->session_.store(nullptr, std::memory_order_release);
    EndListeners& listeners = endListeners();
    // Listeners run after the heap is orphaned, each given this session's id; count is read once,
    // so a listener added during the loop is not called for this session.
    for (int i = 0, n = listeners.count.load(std::memory_order_acquire); i < n; ++i) listeners.each[i](sessionId_);
}

void Session::onSessionEnd(std::function<void(long long)> listener) {
    std::lock_guard<qrn::Mutex> lock(endListenersLock());
    EndListeners& listeners = endListeners();
    int n = listeners.count.load(std::memory_order_relaxed);
    // Slots are never freed, so the limit counts every registration over the life of the process;
    // the seventeenth throws.
    if (n == EndListeners::kMost) throw RuntimeException("Too many listeners of session ends");
    listeners.each[n] = std::move(listener);
    // Pairs with the destructor's acquire load of count.
    listeners.count.store(n + 1, std::memory_order_release);
}

std::string Session::getUser() const { return heap_->user(); }

void Session::setUser(const std::string& user) { heap_->setUser(user); }

OutputSP Session::getOutput() const {
    LockGuard<Mutex> guard(&outputMutex_);
    return output_;
}

void Session::setOutput(const OutputSP& output) {
    // A null output becomes a DummyOutput, so getOutput never hands back null.
    OutputSP next = output.isNull() ? OutputSP(new DummyOutput()) : output;
    OutputSP previous;
    {
        LockGuard<Mutex> guard(&outputMutex_);
        previous = std::move(output_);
        output_ = std::move(next);
    }
    // `previous` is released outside the lock: an output's destructor may be slow.
}

// ---------------------------------------------------------------- functions

FunctionDefSP Session::findFunctionDef(const std::string& name, bool& isBuiltin) {
    // Reset first so that it is false whenever the result is empty.
    isBuiltin = false;
    if (isQualified(name)) {
        FunctionDefSP plugin = Util::getPluginFunction(name);
        if (!plugin.isNull()) {
            isBuiltin = true;
            return plugin;
        }
    }
    // The plugin lookup runs before the lock; a qualified name missing among plugins still falls
    // through to the interpreter.
    LockGuard<Mutex> guard(&mutex_);
    FunctionDefSP fn = asFunctionDef(interpreter_->getFunction(name));
    // A function the interpreter finds but does not hold as a user function counts as built-in.
    if (!fn.isNull()) isBuiltin = !interpreter_->hasUserFunction(name);
    return fn;
}

FunctionDefSP Session::getFunctionDef(const std::string& name) {
    bool isBuiltin;
    return findFunctionDef(name, isBuiltin);
}

bool Session::isFunctionDefined(const std::string& name) const {
    LockGuard<Mutex> guard(&mutex_);
    return interpreter_->hasUserFunction(name);
}

bool Session::callFunction(const std::string& functionName, std::vector<ConstantSP>& arguments) {
    std::exception_ptr failure;
    return callFunction(functionName, arguments, failure);
}

bool Session::callFunction(const std::string& functionName, std::vector<ConstantSP>& arguments,
                           std::exception_ptr& failure) {
    // The lock covers the whole call, including writing the result to the output.
    LockGuard<Mutex> guard(&mutex_);
    try {
        ConstantSP result;
        FunctionDefSP plugin = isQualified(functionName) ? Util::getPluginFunction(functionName) : FunctionDefSP();
        if (!plugin.isNull()) {
            result = plugin->call(heap_.get(), arguments);
        } else {
            // The interpreter calls a user function or built-in without
            // making a function value first.
            result = interpreter_->callFunction(functionName, arguments);
        }
        // A call that yields nothing reports void, so the output and callers always get a value.
        if (result.isNull()) result = Expression::void_;
        if (!heap_->isMute()) getOutput()->write(result);
        // Cleared on success, so getLastErrorMessage reports only the latest call's failure.
        lastError_.clear();
        return true;
    } catch (const std::exception& e) {
        // The failure is recorded and returned through failure and false instead of thrown, so
        // callers choose whether to rethrow it.
        lastError_ = errorText(e);
        failure = std::current_exception();
        return false;
    }
}

ConstantSP Session::run(const std::string& script) {
    LockGuard<Mutex> guard(&mutex_);
    try {
        // Every failure records lastError_ first; traceable exceptions pass unchanged,
        // out-of-memory becomes MemoryException, and any other becomes a RuntimeException with the
        // same text.
        ConstantSP result = interpreter_->run(script);
        lastError_.clear();
        return result.isNull() ? Expression::void_ : result;
    } catch (const TraceableException& e) {
        lastError_ = e.what();
        throw;
    } catch (const std::bad_alloc&) {
        lastError_ = "Out of memory";
        throw MemoryException();
    } catch (const std::exception& e) {
        // Syntax errors and the like reach callers as host exceptions.
        lastError_ = e.what();
        throw RuntimeException(lastError_);
    }
}

std::string Session::getLastErrorMessage() const {
    LockGuard<Mutex> guard(&mutex_);
    return lastError_;
}

// Takes no lock: its callers here (upload) already hold mutex_.
void Session::recordError(const std::string& message) { lastError_ = message; }

// ---------------------------------------------------------------- variables

bool Session::upload(const std::vector<std::string>& names, const std::vector<ConstantSP>& values) {
    LockGuard<Mutex> guard(&mutex_);
    // For two names and three values the message reads "The number of variable names (2) doesn't
    // match the number of values (3)" and nothing is bound.
    if (names.size() != values.size()) {
        recordError("The number of variable names (" + std::to_string(names.size()) +
                    ") doesn't match the number of values (" + std::to_string(values.size()) + ")");
        return false;
    }
    // All names and values are checked before anything is bound.
    for (size_t i = 0; i < names.size(); ++i) {
        if (!Util::isVariableCandidate(names[i])) {
            recordError("'" + names[i] + "' is not a valid variable name");
            return false;
        }
        if (values[i].isNull()) {
            recordError("The value of variable '" + names[i] + "' is empty");
            return false;
        }
    }
    // Reached only when every pair passed both checks; an empty list binds nothing and still
    // returns true.
    for (size_t i = 0; i < names.size(); ++i) interpreter_->setVariable(names[i], values[i]);
    return true;
}

bool Session::isDefined(const std::string& name) const {
    // Lookup order is the interpreter's own bindings, then the resolver, then shared objects; any
    // hit counts.
    LockGuard<Mutex> guard(&mutex_);
    // Scripts read a name the session does not bind as a shared object.
    return interpreter_->isDefined(name) || !resolveName(name).isNull() ||
           !script::SharedObjects::global().get(name).isNull();
}

ConstantSP Session::getVariable(const std::string& name) const {
    LockGuard<Mutex> guard(&mutex_);
    // Same order as isDefined; the first non-null value wins.
    ConstantSP value = interpreter_->getVariable(name);
    if (value.isNull()) value = resolveName(name);
    return value.isNull() ? script::SharedObjects::global().get(name) : value;
}

void Session::setNameResolver(NameResolver resolver) {
    LockGuard<Mutex> guard(&mutex_);
    resolver_ = std::move(resolver);
}

ConstantSP Session::resolveName(const std::string& name) const {
    LockGuard<Mutex> guard(&mutex_);
    // With no resolver set, every name resolves to empty.
    return resolver_ ? resolver_(name) : ConstantSP();
}

void Session::setVariable(const std::string& name, const ConstantSP& value) {
    // Unlike upload, bad input throws here, and it is checked before the lock is taken.
    if (!Util::isVariableCandidate(name)) throw RuntimeException("'" + name + "' is not a valid variable name");
    if (value.isNull()) throw RuntimeException("The value of variable '" + name + "' is empty");
    LockGuard<Mutex> guard(&mutex_);
    interpreter_->setVariable(name, value);
}

bool Session::undefine(const std::string& name, int objType, bool mustExist) {
    LockGuard<Mutex> guard(&mutex_);
    // DEF removes a user function, SHARED a shared object, and any other type a variable.
    bool removed = objType == DEF      ? interpreter_->undefineFunction(name)
                   : objType == SHARED ? script::SharedObjects::global().remove(name)
                                       : interpreter_->undefine(name);
    // With mustExist false a missing name just returns false; undef relies on that to ignore
    // missing names.
    if (!removed && mustExist)
        throw RuntimeException((objType == DEF ? "Function '" : objType == SHARED ? "Shared object '" : "Variable '") +
                               name + "' is not defined");
    return removed;
}

std::vector<std::string> Session::getVariableNames() const {
    LockGuard<Mutex> guard(&mutex_);
    return interpreter_->variableNames();
}

// ---------------------------------------------------------------- heap

Heap::~Heap() = default;

std::string Heap::user() const {
    std::lock_guard<qrn::Mutex> lock(userMutex_);
    return user_;
}

void Heap::setUser(const std::string& user) {
    std::lock_guard<qrn::Mutex> lock(userMutex_);
    user_ = user;
}

namespace {
// At most one of them is set: the innermost ActingAs decides.
thread_local Heap* tActingHeap = nullptr;
thread_local const std::string* tActingUser = nullptr;
}  // namespace

// The innermost ActingAs wins: a user name set directly, else the user of the acting heap, else
// the caller's heap user.
std::string actingUser(Heap* heap) {
    if (tActingUser) return *tActingUser;
    if (tActingHeap) return tActingHeap->user();
    // With no override and no heap the caller counts as admin.
    return heap ? heap->user() : std::string("admin");
}

bool actsAsAdmin(Heap* heap) { return actingUser(heap) == "admin"; }

std::string actingApartFrom(Heap* home) {
    // Empty when nothing overrides the thread, or the only override is the home heap itself.
    if (tActingUser == nullptr && (tActingHeap == nullptr || tActingHeap == home)) return std::string();
    std::string user = actingUser(home);
    // Also empty when the override names the home heap's own user, so only a different user is
    // reported.
    return home != nullptr && user == home->user() ? std::string() : user;
}

// A null owner sets nothing, and the destructor then restores nothing.
ActingAs::ActingAs(Heap* owner) : previousHeap_(tActingHeap), previousUser_(tActingUser), set_(owner != nullptr) {
    if (!set_) return;
    tActingHeap = owner;
    // Clearing the other pointer keeps at most one of the two set.
    tActingUser = nullptr;
}

// An empty user name is treated like null; only the pointer is kept, so the string must outlive
// this scope.
ActingAs::ActingAs(const std::string* user)
    : previousHeap_(tActingHeap), previousUser_(tActingUser), set_(user != nullptr && !user->empty()) {
    if (!set_) return;
    tActingHeap = nullptr;
    tActingUser = user;
}

ActingAs::~ActingAs() {
    if (!set_) return;
    // Restoring both saved pointers unwinds nested scopes to the enclosing one.
    tActingHeap = previousHeap_;
    tActingUser = previousUser_;
}
bool Heap::contains(const std::string& name) const {
    // Heap lookups forward to the session and its lock; with no session contains is false,
    // getValue empty and removeVariable false, while setVariable throws.
    Session* s = currentSession();
    return s && s->isDefined(name);
}

ConstantSP Heap::getValue(const std::string& name) const {
    Session* s = currentSession();
    return s ? s->getVariable(name) : ConstantSP();
}

void Heap::setVariable(const std::string& name, const ConstantSP& value) {
    Session* s = currentSession();
    if (!s) throw RuntimeException("The heap's session is gone");
    s->setVariable(name, value);
}

bool Heap::removeVariable(const std::string& name) {
    Session* s = currentSession();
    return s && s->undefine(name, VAR, false);
}

}  // namespace qrn
