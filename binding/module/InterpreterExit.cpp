#include "module/InterpreterExit.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "Exceptions.h"

namespace py = pybind11;

namespace vudore_vadezizi {

namespace {

// Set by the exit hook when it starts.
std::atomic<bool> exiting{false};
// The thread that runs the exit: it goes on normally to the end.
std::atomic<std::thread::id> exitThread{};
// Threads inside a span, and callbacks holding or about to take the lock.
std::atomic<int> inside{0};
thread_local int spanDepth = 0;

std::vector<std::function<void()>>& exitCleanups() {
    static auto* cleanups = new std::vector<std::function<void()>>();
    return *cleanups;
}

// How long the exit waits for spans in progress.
constexpr auto kExitGrace = std::chrono::seconds(10);

bool otherThreadExiting() noexcept {
    return exiting.load() && exitThread.load() != std::this_thread::get_id();
}

// The thread leaves the count and sleeps until the process ends: it never
// touches the interpreter again.
[[noreturn]] void parkForever() noexcept {
    if (spanDepth > 0) inside.fetch_sub(1);
    spanDepth = 0;
    for (;;) ::pause();
}

// A child made by fork has only the thread that forked: the spans other
// threads were in are not its own to wait for at exit.
void forgetOtherThreadsInChild() { inside.store(spanDepth > 0 ? 1 : 0); }

void onInterpreterExit() {
    exitThread.store(std::this_thread::get_id());
    exiting.store(true);
    if (inside.load() > 0) {
        py::gil_scoped_release unlocked;
        auto until = std::chrono::steady_clock::now() + kExitGrace;
        while (inside.load() > 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (const auto& cleanup : exitCleanups()) cleanup();
}

}  // namespace

void installInterpreterExitHook(py::module_& m) {
    (void)m;
    pthread_atfork(nullptr, nullptr, &forgetOtherThreadsInChild);
    py::module_::import("atexit").attr("register")(py::cpp_function(&onInterpreterExit));
}

void atInterpreterExit(std::function<void()> cleanup) { exitCleanups().push_back(std::move(cleanup)); }

bool interpreterExiting() noexcept { return exiting.load(); }

PythonSpan::PythonSpan() {
    if (spanDepth++ > 0) return;
    inside.fetch_add(1);
    if (otherThreadExiting()) {
        // A new call from a Python thread after the exit began: let go of the
        // lock (taken by the caller) for good.
        PyEval_SaveThread();
        parkForever();
    }
}

PythonSpan::~PythonSpan() {
    if (--spanDepth == 0) inside.fetch_sub(1);
}

ReleasedInterpreter::ReleasedInterpreter() : state_(PyEval_SaveThread()) {}

ReleasedInterpreter::~ReleasedInterpreter() {
    // Back from engine work after the exit began: taking the lock could end
    // this thread inside frames that cannot unwind.
    if (otherThreadExiting()) parkForever();
    PyEval_RestoreThread(state_);
}

AcquiredInterpreter::AcquiredInterpreter() {
    inside.fetch_add(1);
    if (otherThreadExiting()) {
        inside.fetch_sub(1);
        throw qrn::RuntimeException("The Python interpreter has stopped.");
    }
    state_ = PyGILState_Ensure();
}

AcquiredInterpreter::~AcquiredInterpreter() {
    PyGILState_Release(state_);
    inside.fetch_sub(1);
}

}  // namespace vudore_vadezizi
