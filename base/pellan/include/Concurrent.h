// Locks, condition variables and threads of the host: thin wrappers over pthreads.
#pragma once

#include <pthread.h>

#include <functional>
#include <memory>
#include <utility>

namespace qrn {

// Every lock and condition of the engine (Mutex, RWLock, ConditionalVariable) is on one list while it
// lives. A child made by fork has only the thread that forked: it remakes each of them free, whichever
// thread of the parent held it, and takes again what the forking thread itself held. The fork never
// waits for an engine lock (its holder may be waiting for Python's lock, which the forking thread
// holds); a table another thread was changing is then as that thread left it, which only a child
// that reads that table sees.
class ForkRemade {
public:
    ForkRemade(const ForkRemade&) = delete;
    ForkRemade& operator=(const ForkRemade&) = delete;

    // How many are alive now (tests).
    static long long count();

protected:
    using Remake = void (*)(ForkRemade*);
    explicit ForkRemade(Remake remake) noexcept;
    ~ForkRemade();

private:
    friend struct ForkRemadeList;
    Remake remake_;
    ForkRemade* prev_ = nullptr;
    ForkRemade* next_ = nullptr;
};

// Re-entrant: the holder may lock again and must unlock as often as it locked.
class Mutex : private ForkRemade {
public:
    Mutex();
    ~Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock();
    void unlock();
    // True when the calling thread now holds the lock (also when it already did).
    bool tryLock();
    bool try_lock() { return tryLock(); }

private:
    friend class ConditionalVariable;
    static void remakeInChild(ForkRemade* self);
    pthread_mutex_t mutex_;
    // Written by the holder only: who holds it and how many times, for a forked child.
    pthread_t owner_{};
    int depth_ = 0;
};

// Holds a lock for its scope. A null resource makes the guard a no-op, so callers can
// lock conditionally without branching around the guard.
template <class T>
class LockGuard {
public:
    LockGuard() : res_(nullptr) {}
    // acquireLock = false adopts a lock the caller already holds.
    explicit LockGuard(T* res, bool acquireLock = true) : res_(res) {
        if (res_ != nullptr && acquireLock) res_->lock();
    }
    ~LockGuard() { unlock(); }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;
    LockGuard(LockGuard&& other) noexcept : res_(std::exchange(other.res_, nullptr)) {}
    LockGuard& operator=(LockGuard&& other) noexcept {
        if (this != &other) {
            unlock();
            res_ = std::exchange(other.res_, nullptr);
        }
        return *this;
    }

    // Releases early; the destructor then does nothing.
    void unlock() {
        if (res_ != nullptr) {
            res_->unlock();
            res_ = nullptr;
        }
    }
    bool ownsLock() const { return res_ != nullptr; }

private:
    T* res_;
};

// Takes the lock only if it is free; isLocked() tells whether it did.
template <class T>
class TryLockGuard {
public:
    explicit TryLockGuard(T* res) : res_(res != nullptr && res->tryLock() ? res : nullptr) {}
    ~TryLockGuard() {
        if (res_ != nullptr) res_->unlock();
    }
    TryLockGuard(const TryLockGuard&) = delete;
    TryLockGuard& operator=(const TryLockGuard&) = delete;
    bool isLocked() const { return res_ != nullptr; }

private:
    T* res_;
};

// Many readers or one writer. Not re-entrant for writers. Also a shared mutex for std::shared_lock
// and std::unique_lock.
class RWLock : private ForkRemade {
public:
    RWLock();
    ~RWLock();
    RWLock(const RWLock&) = delete;
    RWLock& operator=(const RWLock&) = delete;

    void acquireRead();
    void releaseRead();
    void acquireWrite();
    void releaseWrite();
    bool tryAcquireRead();
    bool tryAcquireWrite();

    void lock() { acquireWrite(); }
    void unlock() { releaseWrite(); }
    bool try_lock() { return tryAcquireWrite(); }
    void lock_shared() { acquireRead(); }
    void unlock_shared() { releaseRead(); }
    bool try_lock_shared() { return tryAcquireRead(); }

private:
    static void remakeInChild(ForkRemade* self);
    pthread_rwlock_t lock_;
    pthread_t writer_{};  // written by the writer only, for a forked child
};

// Holds a read (shared) or write (exclusive) lock for its scope; null is a no-op.
template <class T>
class RWLockGuard {
public:
    RWLockGuard(T* res, bool exclusive, bool acquireLock = true) : res_(res), exclusive_(exclusive) {
        if (res_ == nullptr || !acquireLock) return;
        if (exclusive_)
            res_->acquireWrite();
        else
            res_->acquireRead();
    }
    ~RWLockGuard() { unlock(); }
    RWLockGuard(const RWLockGuard&) = delete;
    RWLockGuard& operator=(const RWLockGuard&) = delete;

    void unlock() {
        if (res_ == nullptr) return;
        if (exclusive_)
            res_->releaseWrite();
        else
            res_->releaseRead();
        res_ = nullptr;
    }

private:
    T* res_;
    bool exclusive_;
};

class ConditionalVariable : private ForkRemade {
public:
    ConditionalVariable();
    ~ConditionalVariable();
    ConditionalVariable(const ConditionalVariable&) = delete;
    ConditionalVariable& operator=(const ConditionalVariable&) = delete;

    // The caller holds the mutex exactly once; spurious wake-ups are possible, so wait in a loop.
    void wait(Mutex& mutex);
    // Returns false when the time (milliseconds) ran out before a notification.
    bool wait(Mutex& mutex, int milliSeconds);
    void notify();
    void notifyAll();

private:
    static void remakeInChild(ForkRemade* self);
    static void init(pthread_cond_t& cond);
    pthread_cond_t cond_;
};

// Counts down to zero once; waiters are released at zero.
class CountDownLatch {
public:
    explicit CountDownLatch(long long count) : count_(count) {}
    void countDown();
    void wait();
    // Returns false when the time (milliseconds) ran out first.
    bool wait(int milliSeconds);
    long long getCount();

private:
    Mutex mutex_;
    ConditionalVariable cond_;
    long long count_;
};

class Runnable {
public:
    virtual ~Runnable() = default;
    virtual void run() = 0;
};

typedef std::shared_ptr<Runnable> RunnableSP;

// One OS thread running one runnable. Not restartable; join before destruction
// (the destructor joins a thread that was started and not joined).
class Thread {
public:
    explicit Thread(RunnableSP runnable);
    explicit Thread(std::function<void()> body);
    ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Returns false when the thread was already started or could not be created.
    bool start();
    void join();
    bool isStarted() const { return started_; }

    // A small number of the calling thread, stable for its life: 0, 1, 2... in order of first use.
    static int getID();
    static void sleep(int milliSeconds);

private:
    static void* entry(void* self);

    RunnableSP runnable_;
    std::function<void()> body_;
    pthread_t handle_;
    bool started_ = false;
    bool joined_ = false;
};

typedef std::shared_ptr<Thread> ThreadSP;

}  // namespace qrn
