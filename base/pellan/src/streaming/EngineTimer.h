// The timer thread a stream engine runs on its own (see StreamEngineThreads.h),
// and the clock of an engine on system time.
#pragma once

#include <climits>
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

// The time of an engine on system time, in epoch milliseconds: the wall
// clock, except that it never goes back. While the wall clock is behind the
// last time answered (the host's clock was set back), the time moves on from
// that one by a monotonic clock, so windows go on closing at their pace.
class SystemTimeClock {
public:
    long long now();
    // In a child made by fork: a thread of the parent may have held the lock.
    void forgetInChild() { new (&mutex_) std::mutex(); }

private:
    std::mutex mutex_;
    long long last_ = LLONG_MIN;
    long long lastMonotonic_ = 0;
};

}  // namespace qrn::stream
