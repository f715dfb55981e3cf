// The timer thread a stream engine runs on its own (see StreamEngineThreads.h).
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <new>

namespace qrn::stream {

// Until stop(), sleeps waitMilliseconds() (asked each round) and then runs
// tick() outside the timer's lock. The engine owning the timer must be held by
// tick, which keeps it alive until the thread has ended.
class EngineTimer {
public:
    void start(std::function<long long()> waitMilliseconds, std::function<void()> tick);
    // Tells the thread to stop without waiting for it.
    void stop();
    // In a child made by fork the thread is the parent's: the lock it may
    // have held is made anew, and start() may be called again.
    void forgetThread() {
        new (&mutex_) std::mutex();
        new (&cv_) std::condition_variable();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool stopping_ = false;
};

}  // namespace qrn::stream
