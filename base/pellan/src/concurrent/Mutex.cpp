#include "Concurrent.h"

namespace qrn {

Mutex::Mutex() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&mutex_, &attr);
    pthread_mutexattr_destroy(&attr);
}

Mutex::~Mutex() { pthread_mutex_destroy(&mutex_); }

void Mutex::lock() { pthread_mutex_lock(&mutex_); }

void Mutex::unlock() { pthread_mutex_unlock(&mutex_); }

bool Mutex::tryLock() { return pthread_mutex_trylock(&mutex_) == 0; }

RWLock::RWLock() { pthread_rwlock_init(&lock_, nullptr); }

RWLock::~RWLock() { pthread_rwlock_destroy(&lock_); }

void RWLock::acquireRead() { pthread_rwlock_rdlock(&lock_); }

void RWLock::releaseRead() { pthread_rwlock_unlock(&lock_); }

void RWLock::acquireWrite() { pthread_rwlock_wrlock(&lock_); }

void RWLock::releaseWrite() { pthread_rwlock_unlock(&lock_); }

bool RWLock::tryAcquireRead() { return pthread_rwlock_tryrdlock(&lock_) == 0; }

bool RWLock::tryAcquireWrite() { return pthread_rwlock_trywrlock(&lock_) == 0; }

}  // namespace qrn
