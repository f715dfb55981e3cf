/*
 * Exercises the engine's own threading primitives: a re-entrant Mutex, lock guards, a
 * reader-writer lock, a condition variable, Thread with its per-thread ids, a countdown latch and
 * the ForkRemade count of live locks. A re-entrant lock always lets its holder in, so most checks
 * ask whether another thread can take the lock. onOtherThread runs such a probe on a fresh Thread
 * and joins before returning. The last test forks while locks are held, and the child reports
 * through its exit status while the parent bounds its wait.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "Concurrent.h"

// Its own namespace: the file may share a unity batch with other tests.
namespace concurrent_test {

using namespace qrn;

namespace {

// Runs fn on another thread and returns its result.
template <class F>
auto onOtherThread(F fn) {
    // The other thread writes result, and it is read only after join, so capturing it by reference
    // is enough.
    decltype(fn()) result{};
    Thread t([&] { result = fn(); });
    t.start();
    t.join();
    return result;
}

}  // namespace

TEST(Mutex, HolderMayLockAgainAndOthersWaitForTheLastUnlock) {
    Mutex m;
    m.lock();
    m.lock();
    // The holder's own tryLock succeeds and adds a third hold.
    EXPECT_TRUE(m.tryLock());
    EXPECT_FALSE(onOtherThread([&] { return m.tryLock(); }));
    m.unlock();
    m.unlock();
    // Three holds need three unlocks: after two, another thread is still shut out.
    EXPECT_FALSE(onOtherThread([&] { return m.tryLock(); }));
    m.unlock();
    EXPECT_TRUE(onOtherThread([&] {
        bool ok = m.tryLock();
        if (ok) m.unlock();
        return ok;
    }));
}

TEST(LockGuard, NullResourceIsANoOpAndMovedGuardUnlocksOnce) {
    { LockGuard<Mutex> none(nullptr); }
    Mutex m;
    {
        LockGuard<Mutex> outer;
        EXPECT_FALSE(outer.ownsLock());
        ASSERT_TRUE(m.tryLock());
        outer = LockGuard<Mutex>(&m, false);  // adopts the lock taken above
        EXPECT_TRUE(outer.ownsLock());
        // The adopted lock is really held while outer lives.
        EXPECT_FALSE(onOtherThread([&] { return m.tryLock(); }));
    }
    // Once outer is destroyed the mutex is free, which shows the guard moved into outer did not
    // leave it locked.
    EXPECT_TRUE(onOtherThread([&] {
        TryLockGuard<Mutex> g(&m);
        return g.isLocked();
    }));
}

TEST(RWLock, ReadersShareWritersExclude) {
    RWLock lock;
    {
        // false asks for a read lock: another reader still gets in, a writer does not.
        RWLockGuard<RWLock> reader(&lock, false);
        EXPECT_TRUE(onOtherThread([&] {
            bool ok = lock.tryAcquireRead();
            if (ok) lock.releaseRead();
            return ok;
        }));
        EXPECT_FALSE(onOtherThread([&] { return lock.tryAcquireWrite(); }));
    }
    {
        // true takes the write lock, which shuts out readers as well.
        RWLockGuard<RWLock> writer(&lock, true);
        EXPECT_FALSE(onOtherThread([&] { return lock.tryAcquireRead(); }));
    }
    EXPECT_TRUE(lock.tryAcquireWrite());
    lock.releaseWrite();
}

TEST(ConditionalVariable, NotifiedWaiterWakesAndTimedWaitRunsOut) {
    Mutex m;
    ConditionalVariable cv;
    bool ready = false;
    Thread t([&] {
        LockGuard<Mutex> g(&m);
        ready = true;
        cv.notifyAll();
    });
    {
        LockGuard<Mutex> g(&m);
        // The thread starts while m is held, so it cannot set ready until wait releases m; the
        // loop also covers a wake-up before ready is true.
        t.start();
        while (!ready) cv.wait(m);
    }
    t.join();
    EXPECT_TRUE(ready);

    LockGuard<Mutex> g(&m);
    // With nobody to notify, the timed wait runs out and returns false.
    EXPECT_FALSE(cv.wait(m, 1));
}

TEST(Thread, IdsAreSmallStableAndDistinct) {
    int mine = Thread::getID();
    EXPECT_EQ(Thread::getID(), mine);
    const int n = 8;
    std::vector<int> ids(n, -1);
    std::vector<std::unique_ptr<Thread>> threads;
    for (int i = 0; i < n; ++i) {
        threads.emplace_back(new Thread([&ids, i] {
            int first = Thread::getID();
            // -2 marks a thread whose id changed between two calls, which then fails the >= 0
            // check below.
            ids[i] = Thread::getID() == first ? first : -2;
        }));
        threads.back()->start();
    }
    for (auto& t : threads) t->join();
    std::set<int> distinct(ids.begin(), ids.end());
    distinct.insert(mine);
    // The n thread ids and the main thread's id must all differ.
    EXPECT_EQ(distinct.size(), n + 1u);
    for (int id : ids) EXPECT_GE(id, 0);
}

TEST(Thread, RunsARunnableOnceAndRefusesASecondStart) {
    struct Counter : Runnable {
        std::atomic<int> runs{0};
        void run() override { ++runs; }
    };
    auto counter = std::make_shared<Counter>();
    Thread t(counter);
    EXPECT_TRUE(t.start());
    // A second start on the same Thread is refused, and the runnable runs only once.
    EXPECT_FALSE(t.start());
    t.join();
    EXPECT_EQ(counter->runs.load(), 1);
}

TEST(CountDownLatch, ReleasesWaitersAtZero) {
    CountDownLatch latch(3);
    std::vector<std::unique_ptr<Thread>> threads;
    for (int i = 0; i < 3; ++i) {
        threads.emplace_back(new Thread([&] { latch.countDown(); }));
        threads.back()->start();
    }
    latch.wait();
    EXPECT_EQ(latch.getCount(), 0);
    // Once the count is zero, even a zero-timeout wait succeeds at once.
    EXPECT_TRUE(latch.wait(0));
    for (auto& t : threads) t->join();
    CountDownLatch never(1);
    EXPECT_FALSE(never.wait(1));
}

TEST(ForkRemade, CountsTheLocksAlive) {
    long long before = ForkRemade::count();
    {
        Mutex m;
        RWLock l;
        ConditionalVariable c;
        // Each of the three lock objects counts one while alive and nothing after destruction.
        EXPECT_EQ(ForkRemade::count(), before + 3);
    }
    EXPECT_EQ(ForkRemade::count(), before);
}

// A child made while another thread holds a mutex, a written and a read lock and waits on a condition finds them
// free; the locks the forking thread held stay held by it, as often as it took them.
TEST(ForkRemade, ChildFindsOtherThreadsLocksFreeAndKeepsItsOwn) {
    Mutex other, waited, mine;
    RWLock written, read, mineRead;
    ConditionalVariable condition;
    std::atomic<int> ready{0};
    std::atomic<bool> release{false};
    // holder keeps other, written (for writing) and read (for reading) until release is set.
    std::thread holder([&] {
        other.lock();
        written.acquireWrite();
        read.acquireRead();
        ready.fetch_add(1);
        while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        read.releaseRead();
        written.releaseWrite();
        other.unlock();
    });
    // waiter holds waited and waits on condition with a short timeout, looping until release is
    // set.
    std::thread waiter([&] {
        waited.lock();
        ready.fetch_add(1);
        while (!release.load()) condition.wait(waited, 5);
        waited.unlock();
    });
    while (ready.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The forking thread takes mine twice and mineRead once, so the child must find both still
    // held, mine at that depth.
    mine.lock();
    mine.lock();
    mineRead.acquireRead();
    pid_t pid = fork();
    if (pid == 0) {
        auto fromOtherThread = [](auto fn) {
            bool got = false;
            std::thread t([&] { got = fn(); });
            t.join();
            return got;
        };
        // Only the forking thread exists in the child, so locks held by the other threads must
        // come back free, and notifying their condition must return.
        bool free = other.tryLock() && written.tryAcquireWrite() && read.tryAcquireWrite() && waited.tryLock();
        condition.notifyAll();
        // Each probe runs on a new child thread, because the forking thread would get in to its
        // own re-entrant mutex.
        bool kept = !fromOtherThread([&] { return mine.tryLock(); }) &&
                    !fromOtherThread([&] { return mineRead.tryAcquireWrite(); });
        mine.unlock();
        // One unlock of a mutex taken twice still leaves it held.
        bool stillOnce = !fromOtherThread([&] { return mine.tryLock(); });
        mine.unlock();
        mineRead.releaseRead();
        bool released = fromOtherThread([&] {
            bool ok = mine.tryLock() && mineRead.tryAcquireWrite();
            return ok;
        });
        // _exit ends the child without running exit handlers or the test framework's teardown; the
        // exit status carries the result.
        _exit(free && kept && stillOnce && released ? 0 : 1);
    }
    // The parent drops its own holds; these affect only the parent's copies, not the child's.
    mineRead.releaseRead();
    mine.unlock();
    mine.unlock();
    int status = -1;
    // Polls for up to 1000 × 10 ms; a child still running after that is killed and reported as
    // stuck.
    for (int i = 0; i < 1000 && waitpid(pid, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "the child still waits";
    } else {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // The holder and waiter are let go only after the child has been checked, so their locks stay
    // held across the fork.
    release.store(true);
    holder.join();
    waiter.join();
}

}  // namespace concurrent_test
