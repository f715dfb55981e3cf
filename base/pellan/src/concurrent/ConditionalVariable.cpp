#include <cerrno>
#include <ctime>

#include "Concurrent.h"

namespace qrn {

ConditionalVariable::ConditionalVariable() {
    // Timed waits measure against the monotonic clock so that setting the wall clock
    // neither cuts a wait short nor stretches it.
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&cond_, &attr);
    pthread_condattr_destroy(&attr);
}

ConditionalVariable::~ConditionalVariable() { pthread_cond_destroy(&cond_); }

void ConditionalVariable::wait(Mutex& mutex) { pthread_cond_wait(&cond_, &mutex.mutex_); }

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
