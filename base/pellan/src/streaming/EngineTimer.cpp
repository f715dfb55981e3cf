#include "EngineTimer.h"

#include <chrono>

#include "StreamEngineBase.h"

namespace qrn::stream {

void EngineTimer::start(std::function<long long()> waitMilliseconds, std::function<void()> tick) {
    startStreamEngineThread([this, waitMilliseconds = std::move(waitMilliseconds), tick = std::move(tick)]() mutable {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            while (!stopping_) {
                cv_.wait_for(lock, std::chrono::milliseconds(waitMilliseconds()));
                if (stopping_) break;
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

}  // namespace qrn::stream
