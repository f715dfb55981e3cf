// Engine threads and the interpreter's exit. Once Python starts to exit, a
// thread that takes the interpreter lock can be ended by the interpreter
// (unwound through C++ frames that must not unwind) or handed a freed thread
// state. So the binding's calls that release the lock run as spans that the
// exit waits for; callbacks into Python are refused once the exit has begun,
// and a thread that comes back from engine work after the exit stopped
// waiting sleeps until the process ends instead of taking the lock.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

namespace vudore_vadezizi {

// Registers the exit hook: an atexit handler, run while the interpreter still
// works, that marks the exit and waits (ten seconds at most) for the spans
// and callbacks in progress to end.
void installInterpreterExitHook(pybind11::module_& m);

// Adds a clean-up the exit hook runs, in the order added, once the exit is
// marked and the spans in progress ended; run with the lock held. Engine
// threads still working then are refused the lock instead of being served.
void atInterpreterExit(std::function<void()> cleanup);

// True once the interpreter has begun to exit.
bool interpreterExiting() noexcept;

// A binding call that releases the interpreter lock, from its first to its
// last touch of Python objects; made with the lock held. Nested spans of one
// thread count once. A new span of another thread than the exiting one, once
// the exit has begun, lets go of the lock and sleeps until the process ends.
class PythonSpan {
public:
    PythonSpan();
    ~PythonSpan();
    PythonSpan(const PythonSpan&) = delete;
    PythonSpan& operator=(const PythonSpan&) = delete;
};

// Releases the interpreter lock around engine work, like gil_scoped_release,
// inside a span of its own. A thread coming back after the exit began sleeps
// until the process ends instead of taking the lock again.
class ReleasedInterpreter {
public:
    ReleasedInterpreter();
    ~ReleasedInterpreter();
    ReleasedInterpreter(const ReleasedInterpreter&) = delete;
    ReleasedInterpreter& operator=(const ReleasedInterpreter&) = delete;

private:
    PythonSpan span_;
    PyThreadState* state_;
};

// Takes the interpreter lock from any thread, like gil_scoped_acquire; throws
// RuntimeException "The Python interpreter has stopped." once it is exiting
// (but on the exiting thread itself).
class AcquiredInterpreter {
public:
    AcquiredInterpreter();
    ~AcquiredInterpreter();
    AcquiredInterpreter(const AcquiredInterpreter&) = delete;
    AcquiredInterpreter& operator=(const AcquiredInterpreter&) = delete;

private:
    PyGILState_STATE state_;
};

}  // namespace vudore_vadezizi
