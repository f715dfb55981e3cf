/*
 * Runs an engine's periodic tick on its own thread until stopped, and answers the engine's system
 * time so that it never goes back.
 */
#include "EngineTimer.h"

#include <chrono>

#include "StreamEngineBase.h"
#include "SystemUtil.h"

namespace qrn::stream {

void EngineTimer::start(std::function<long long()> waitMilliseconds, std::function<void()> tick) {
    startStreamEngineThread([this, waitMilliseconds = std::move(waitMilliseconds), tick = std::move(tick)]() mutable {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            while (!stopping_) {
                // A notify or a spurious wakeup also ends the wait, so tick may run before the
                // full wait has passed.
                cv_.wait_for(lock, std::chrono::milliseconds(waitMilliseconds()));
                if (stopping_) break;
                // The lock is released while tick runs, so stop() never waits for a tick to
                // finish.
                lock.unlock();
                tick();
                lock.lock();
            }
        }
        // The timer lives in the engine that tick holds: touch neither after this.
        waitMilliseconds = nullptr;
        tick = nullptr;
    });
}

void EngineTimer::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    cv_.notify_all();
}

long long SystemTimeClock::now() {
    std::lock_guard<std::mutex> lock(mutex_);
    const long long wall = Util::getEpochTime(), monotonic = Util::getMonotonicTime();
    // When the wall clock has been set back, time moves on by monotonic progress: with last 1000,
    // wall 900 and 50 ms elapsed, the answer is 1050.
    if (last_ == LLONG_MIN || wall >= last_)
        last_ = wall;
    else
        last_ += monotonic - lastMonotonic_;
    lastMonotonic_ = monotonic;
    return last_;
}

}  // namespace qrn::stream
