#include "module/Runtime.h"

#include <pybind11/pybind11.h>

#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "Concurrent.h"
#include "DerevoDOLib.h"
#include "module/BindExceptions.h"
#include "module/ContextStack.h"
#include "module/InterpreterExit.h"

namespace py = pybind11;

namespace vudore_vadezizi {

namespace {

qrn::Mutex runtimeMutex;
// Written under runtimeMutex and the interpreter lock; read without the mutex.
bool runtimeStarted = false;
std::vector<std::function<void()>> runtimeCleanupCallbacks;
std::string defaultNodeName;
void (*builtinBinder)() = nullptr;
void (*builtinUnbinder)() = nullptr;
void (*buildPyObjs)() = nullptr;
void (*releasePyObjs)() = nullptr;

// runtimeMutex, waited for without the interpreter lock: its holder may be
// stopping the runtime, which waits for handlers that need that lock.
class RuntimeLock {
public:
    RuntimeLock() {
        ReleasedInterpreter released;
        runtimeMutex.lock();
    }
    ~RuntimeLock() { runtimeMutex.unlock(); }
    RuntimeLock(const RuntimeLock&) = delete;
    RuntimeLock& operator=(const RuntimeLock&) = delete;
};

// A process that ends with the runtime started stops it once.
struct ReleaseRuntimeAtExit {
    ~ReleaseRuntimeAtExit() {
        if (runtimeStarted) qrn::DerevoDOLib::finalizeRuntime();
    }
} releaseRuntimeAtExit;

// argv as the runtime expects it: n copies, each cut at its first NUL, then a
// null pointer; freed whatever the runtime does.
class ArgumentVector {
public:
    explicit ArgumentVector(const std::vector<std::string>& args) : argv_(new char*[args.size() + 1]) {
        for (size_t i = 0; i < args.size(); ++i) argv_[i] = strdup(args[i].c_str());
        argv_[args.size()] = nullptr;
        argc_ = static_cast<int>(args.size());
    }
    ~ArgumentVector() {
        for (int i = 0; i < argc_; ++i) free(argv_[i]);
    }
    ArgumentVector(const ArgumentVector&) = delete;
    ArgumentVector& operator=(const ArgumentVector&) = delete;
    int argc() const { return argc_; }
    char** argv() const { return argv_.get(); }

private:
    std::unique_ptr<char*[]> argv_;
    int argc_ = 0;
};

}  // namespace

void checkRuntimeInitialized() {
    if (!runtimeStarted) throw BindInterfaceException("Please initialize DerevoDO runtime first");
}

bool isRuntimeStarted() { return runtimeStarted; }

void addRuntimeCleanupCallback(std::function<void()> callback) {
    runtimeCleanupCallbacks.push_back(std::move(callback));
}

const std::string& getDefaultNodeName() { return defaultNodeName; }

void setBuiltinFunctionBinder(void (*bind)()) { builtinBinder = bind; }

void setBuiltinFunctionUnbinder(void (*unbind)()) { builtinUnbinder = unbind; }

void setPyObjsCache(void (*build)(), void (*release)()) {
    buildPyObjs = build;
    releasePyObjs = release;
}

void pyobjsInit() {
    py::gil_scoped_acquire locked;
    if (buildPyObjs) buildPyObjs();
}

void pnInit(const std::vector<std::string>& args) {
    py::gil_scoped_acquire locked;
    {
        RuntimeLock guard;
        if (!runtimeStarted) {
            ArgumentVector argv(args);
            qrn::DerevoDOLib::initializeRuntime(argv.argc(), argv.argv());
            // Marked only once started: a failed start is tried again by the next call.
            runtimeStarted = true;
        }
    }
    if (builtinBinder) builtinBinder();
}

void pnUninit() {
    py::gil_scoped_acquire locked;
    if (releasePyObjs) releasePyObjs();
    {
        RuntimeLock guard;
        if (runtimeStarted)
            for (const auto& callback : runtimeCleanupCallbacks) callback();
    }
    ContextStack::releaseCurrentThread();
    {
        RuntimeLock guard;
        if (runtimeStarted) {
            {
                // The runtime joins its threads, whose Python handlers may wait for the interpreter lock.
                ReleasedInterpreter released;
                qrn::DerevoDOLib::finalizeRuntime();
            }
            runtimeStarted = false;
        }
    }
    if (builtinUnbinder) builtinUnbinder();
}

void pnInfo(const std::string&, int, const std::string& nodeName) { defaultNodeName = nodeName; }

}  // namespace vudore_vadezizi
