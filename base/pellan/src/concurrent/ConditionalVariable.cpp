#include <cerrno>
#include <ctime>

#include "Concurrent.h"

namespace qrn {

void ConditionalVariable::init(pthread_cond_t& cond) {
    // Timed waits measure against the monotonic clock so that setting the wall clock
    // neither cuts a wait short nor stretches it.
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&cond, &attr);
    pthread_condattr_destroy(&attr);
}

ConditionalVariable::ConditionalVariable() : ForkRemade(&ConditionalVariable::remakeInChild) { init(cond_); }

ConditionalVariable::~ConditionalVariable() { pthread_cond_destroy(&cond_); }

// The parent's waiters are not in a forked child: a notice there must not wait for them.
void ConditionalVariable::remakeInChild(ForkRemade* self) { init(static_cast<ConditionalVariable*>(self)->cond_); }

namespace {

// The mutex is let go while waiting: its holder's record is put back once it is held again.
class HolderWhileWaiting {
public:
    HolderWhileWaiting(int& depth, pthread_t& owner) : depth_(depth), owner_(owner), savedDepth_(depth), savedOwner_(owner) {
        depth_ = 0;
        owner_ = pthread_t{};
    }
    ~HolderWhileWaiting() {
        depth_ = savedDepth_;
        owner_ = savedOwner_;
    }
    HolderWhileWaiting(const HolderWhileWaiting&) = delete;
    HolderWhileWaiting& operator=(const HolderWhileWaiting&) = delete;

private:
    int& depth_;
    pthread_t& owner_;
    int savedDepth_;
    pthread_t savedOwner_;
};

}  // namespace

void ConditionalVariable::wait(Mutex& mutex) {
    HolderWhileWaiting holder(mutex.depth_, mutex.owner_);
    pthread_cond_wait(&cond_, &mutex.mutex_);
}

bool ConditionalVariable::wait(Mutex& mutex, int milliSeconds) {
    if (milliSeconds < 0) milliSeconds = 0;
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += milliSeconds / 1000;
    deadline.tv_nsec += static_cast<long>(milliSeconds % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    HolderWhileWaiting holder(mutex.depth_, mutex.owner_);
    return pthread_cond_timedwait(&cond_, &mutex.mutex_, &deadline) != ETIMEDOUT;
}

void ConditionalVariable::notify() { pthread_cond_signal(&cond_); }

void ConditionalVariable::notifyAll() { pthread_cond_broadcast(&cond_); }

void CountDownLatch::countDown() {
    LockGuard<Mutex> guard(&mutex_);
    if (count_ <= 0) return;
    if (--count_ == 0) cond_.notifyAll();
}

void CountDownLatch::wait() {
    LockGuard<Mutex> guard(&mutex_);
    while (count_ > 0) cond_.wait(mutex_);
}

bool CountDownLatch::wait(int milliSeconds) {
    LockGuard<Mutex> guard(&mutex_);
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    while (count_ > 0) {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        long long elapsed = (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000LL;
        if (elapsed >= milliSeconds) return false;
        cond_.wait(mutex_, static_cast<int>(milliSeconds - elapsed));
    }
    return true;
}

long long CountDownLatch::getCount() {
    LockGuard<Mutex> guard(&mutex_);
    return count_;
}

}  // namespace qrn
