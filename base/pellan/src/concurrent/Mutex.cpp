#include <algorithm>

#include "Concurrent.h"

namespace qrn {

// The live locks and conditions, linked through themselves (a lock never allocates). The guard is held
// only to link or unlink one, never while waiting for anything else, so the fork's prepare step can
// always take it: the child then finds the list whole.
struct ForkRemadeList {
    pthread_mutex_t guard = PTHREAD_MUTEX_INITIALIZER;
    ForkRemade* head = nullptr;
    long long count = 0;

    void link(ForkRemade* node) {
        pthread_mutex_lock(&guard);
        node->next_ = head;
        if (head != nullptr) head->prev_ = node;
        head = node;
        ++count;
        pthread_mutex_unlock(&guard);
    }
    void unlink(ForkRemade* node) {
        pthread_mutex_lock(&guard);
        if (node->prev_ != nullptr) node->prev_->next_ = node->next_;
        else head = node->next_;
        if (node->next_ != nullptr) node->next_->prev_ = node->prev_;
        --count;
        pthread_mutex_unlock(&guard);
    }
    void remakeAll() {
        pthread_mutex_init(&guard, nullptr);
        for (ForkRemade* node = head; node != nullptr; node = node->next_) node->remake_(node);
    }
};

namespace {

// Constant-initialised: locks made during static initialisation find it ready.
constinit ForkRemadeList forkRemade;

// The read holds of RWLocks by this thread, which a forked child takes again. Deeper nesting than this
// is not kept (no lock of the engine is read so deep).
constexpr int kReadHeld = 32;
thread_local RWLock* readHeld[kReadHeld];
thread_local int readHeldCount = 0;

void noteReadHeld(RWLock* lock) {
    if (readHeldCount < kReadHeld) readHeld[readHeldCount] = lock;
    ++readHeldCount;
}

void forgetReadHeld(RWLock* lock) {
    if (readHeldCount == 0) return;
    int n = std::min(readHeldCount, kReadHeld);
    for (int i = n - 1; i >= 0; --i) {
        if (readHeld[i] == lock) {
            std::copy(readHeld + i + 1, readHeld + n, readHeld + i);
            break;
        }
    }
    --readHeldCount;
}

void lockForkRemadeList() { pthread_mutex_lock(&forkRemade.guard); }
void unlockForkRemadeList() { pthread_mutex_unlock(&forkRemade.guard); }
void remakeForkRemadeInChild() { forkRemade.remakeAll(); }

// Before the library's other initialisers, so that this child handler runs before any other (child
// handlers run in the order they were registered) and they find every lock free.
[[gnu::constructor(101)]] void registerForkRemadeHandlers() { pthread_atfork(&lockForkRemadeList, &unlockForkRemadeList, &remakeForkRemadeInChild); }

bool heldByForkingThread(pthread_t owner) { return owner != pthread_t{} && pthread_equal(owner, pthread_self()); }

void initRecursiveMutex(pthread_mutex_t& mutex) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&mutex, &attr);
    pthread_mutexattr_destroy(&attr);
}

}  // namespace

ForkRemade::ForkRemade(Remake remake) noexcept : remake_(remake) { forkRemade.link(this); }

ForkRemade::~ForkRemade() { forkRemade.unlink(this); }

long long ForkRemade::count() {
    pthread_mutex_lock(&forkRemade.guard);
    long long n = forkRemade.count;
    pthread_mutex_unlock(&forkRemade.guard);
    return n;
}

Mutex::Mutex() : ForkRemade(&Mutex::remakeInChild) { initRecursiveMutex(mutex_); }

Mutex::~Mutex() { pthread_mutex_destroy(&mutex_); }

void Mutex::lock() {
    pthread_mutex_lock(&mutex_);
    if (depth_++ == 0) owner_ = pthread_self();
}

void Mutex::unlock() {
    // Another thread's unlock is refused by the mutex itself and leaves the record alone.
    if (depth_ > 0 && pthread_equal(owner_, pthread_self()) && --depth_ == 0) owner_ = pthread_t{};
    pthread_mutex_unlock(&mutex_);
}

bool Mutex::tryLock() {
    if (pthread_mutex_trylock(&mutex_) != 0) return false;
    if (depth_++ == 0) owner_ = pthread_self();
    return true;
}

// Free, or held as often as the forking thread held it.
void Mutex::remakeInChild(ForkRemade* self) {
    auto* m = static_cast<Mutex*>(self);
    const int depth = heldByForkingThread(m->owner_) ? m->depth_ : 0;
    initRecursiveMutex(m->mutex_);
    for (int i = 0; i < depth; ++i) pthread_mutex_lock(&m->mutex_);
    m->depth_ = depth;
    if (depth == 0) m->owner_ = pthread_t{};
}

RWLock::RWLock() : ForkRemade(&RWLock::remakeInChild) { pthread_rwlock_init(&lock_, nullptr); }

RWLock::~RWLock() { pthread_rwlock_destroy(&lock_); }

void RWLock::acquireRead() {
    pthread_rwlock_rdlock(&lock_);
    noteReadHeld(this);
}

void RWLock::releaseRead() {
    forgetReadHeld(this);
    pthread_rwlock_unlock(&lock_);
}

void RWLock::acquireWrite() {
    pthread_rwlock_wrlock(&lock_);
    writer_ = pthread_self();
}

void RWLock::releaseWrite() {
    writer_ = pthread_t{};
    pthread_rwlock_unlock(&lock_);
}

bool RWLock::tryAcquireRead() {
    if (pthread_rwlock_tryrdlock(&lock_) != 0) return false;
    noteReadHeld(this);
    return true;
}

bool RWLock::tryAcquireWrite() {
    if (pthread_rwlock_trywrlock(&lock_) != 0) return false;
    writer_ = pthread_self();
    return true;
}

// Free, or held as the forking thread held it (written, or read as many times).
void RWLock::remakeInChild(ForkRemade* self) {
    auto* l = static_cast<RWLock*>(self);
    const bool written = heldByForkingThread(l->writer_);
    pthread_rwlock_init(&l->lock_, nullptr);
    if (written) {
        pthread_rwlock_wrlock(&l->lock_);
        return;
    }
    l->writer_ = pthread_t{};
    for (int i = 0, n = std::min(readHeldCount, kReadHeld); i < n; ++i) {
        if (readHeld[i] == l) pthread_rwlock_rdlock(&l->lock_);
    }
}

}  // namespace qrn
