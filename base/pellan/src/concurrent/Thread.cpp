/*
 * Runs a runnable or a function on a pthread of its own. start creates the thread under the
 * thread-start guard, so no fork falls while it is being made. entry sets up the thread's storage
 * before the body runs. join, which the destructor also calls, waits for the thread once.
 */
#include <atomic>
#include <cerrno>
#include <ctime>

#include "Concurrent.h"
#include "WorkerPool.h"

namespace qrn {

namespace {
std::atomic<int> nextThreadId{0};
}

Thread::Thread(RunnableSP runnable) : runnable_(std::move(runnable)) {}

Thread::Thread(std::function<void()> body) : body_(std::move(body)) {}

Thread::~Thread() { join(); }

bool Thread::start() {
    if (started_) return false;
    {
        parallel::ThreadStartGuard guard;
        // A failed create leaves started_ false, so join does nothing and a later start may try
        // again.
        if (pthread_create(&handle_, nullptr, &Thread::entry, this) != 0) return false;
    }
    started_ = true;
    return true;
}

void Thread::join() {
    if (!started_ || joined_) return;
    pthread_join(handle_, nullptr);
    joined_ = true;
}

void* Thread::entry(void* self) {
    Thread* thread = static_cast<Thread*>(self);
    parallel::setUpThreadStorage();
    // An escaping exception would terminate the whole process; the thread just ends instead.
    try {
        if (thread->runnable_)
            thread->runnable_->run();
        else if (thread->body_)
            thread->body_();
    } catch (...) {
    }
    return nullptr;
}

int Thread::getID() {
    thread_local int id = nextThreadId.fetch_add(1, std::memory_order_relaxed);
    return id;
}

void Thread::sleep(int milliSeconds) {
    if (milliSeconds <= 0) return;
    timespec rest{milliSeconds / 1000, static_cast<long>(milliSeconds % 1000) * 1000000L};
    // nanosleep writes the time left into rest, so an interrupted sleep resumes for the remainder
    // only.
    while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
}

}  // namespace qrn
