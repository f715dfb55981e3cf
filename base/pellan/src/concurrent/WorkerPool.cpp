// The query worker pool. Threads start on first need and are kept; a loop
// posts one job that idle threads join until it has as many helpers as the
// worker count allows. Tasks are claimed in ascending order from one counter,
// so when task i fails every task below i has already started: waiting for
// them and rethrowing the lowest failure gives the error of a loop in order.
#include "WorkerPool.h"

#if defined(__linux__)
#include <sched.h>
#endif
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "Exceptions.h"

namespace qrn::parallel {

namespace {

constexpr int kMaxWorkers = 1024;

int defaultWorkers() { return std::min(availableCores(), kMaxWorkers); }

std::atomic<int>& workerCount() {
    static std::atomic<int> count{defaultWorkers()};
    return count;
}

std::atomic<size_t>& chunkRowCount() {
    static std::atomic<size_t> rows{size_t(1) << 16};
    return rows;
}

long parseCount(const std::string& text, const char* key, long most) {
    char* end = nullptr;
    long n = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || n < 1 || n > most)
        throw RuntimeException(std::string("The value of configuration parameter ") + key +
                               " must be an integer from 1 to " + std::to_string(most));
    return n;
}

thread_local bool insideTask = false;

struct Job {
    const std::function<void(size_t)>* body;
    size_t count;
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    int slots;                 // helpers that may still join
    int active = 0;            // helpers inside the job
    std::mutex m;
    std::condition_variable done;
    size_t failedAt = SIZE_MAX;
    std::exception_ptr error;

    void work() {
        for (;;) {
            if (failed.load(std::memory_order_relaxed)) return;
            size_t i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= count) return;
            try {
                (*body)(i);
            } catch (...) {
                std::lock_guard<std::mutex> g(m);
                if (i < failedAt) failedAt = i, error = std::current_exception();
                failed.store(true, std::memory_order_relaxed);
            }
        }
    }
};

class Pool {
public:
    void run(Job& job) {
        {
            std::lock_guard<std::mutex> g(m_);
            while (static_cast<int>(threads_.size()) < job.slots) {
                threads_.emplace_back([this] { loop(); });
                threads_.back().detach();
            }
            jobs_.push_back(&job);
        }
        wake_.notify_all();
        insideTask = true;
        job.work();
        insideTask = false;
        {
            std::lock_guard<std::mutex> g(m_);
            auto it = std::find(jobs_.begin(), jobs_.end(), &job);
            if (it != jobs_.end()) jobs_.erase(it);
        }
        std::unique_lock<std::mutex> lk(job.m);
        job.done.wait(lk, [&] { return job.active == 0; });
    }

private:
    void loop() {
        insideTask = true;
        std::unique_lock<std::mutex> lk(m_);
        for (;;) {
            wake_.wait(lk, [&] { return !jobs_.empty(); });
            Job* job = jobs_.front();
            if (--job->slots == 0) jobs_.pop_front();
            {
                std::lock_guard<std::mutex> g(job->m);
                ++job->active;
            }
            lk.unlock();
            job->work();
            {
                std::lock_guard<std::mutex> g(job->m);
                if (--job->active == 0) job->done.notify_all();
            }
            lk.lock();
        }
    }

    std::mutex m_;
    std::condition_variable wake_;
    std::deque<Job*> jobs_;
    std::vector<std::thread> threads_;
};

// Never destroyed: its threads may still wait on it while the process exits.
Pool*& poolSlot() {
    static Pool* p = new Pool();
    return p;
}

Pool& pool() { return *poolSlot(); }

// A child made by fork has none of the pool's threads, and its lock may have
// been held by one of them: it leaves the parent's pool behind and starts its own.
void forgetPoolInChild() { poolSlot() = new Pool(); }

[[maybe_unused]] const int poolForkHandler = pthread_atfork(nullptr, nullptr, &forgetPoolInChild);

}  // namespace

int availableCores() {
#if defined(__linux__)
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
#endif
    unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : static_cast<int>(n);
}

int workers() { return workerCount().load(std::memory_order_relaxed); }

void configureWorkers(const std::string& text) {
    workerCount().store(static_cast<int>(parseCount(text, kWorkersKey, kMaxWorkers)), std::memory_order_relaxed);
}

size_t chunkRows() { return chunkRowCount().load(std::memory_order_relaxed); }

void configureChunkRows(const std::string& text) {
    chunkRowCount().store(static_cast<size_t>(parseCount(text, kChunkRowsKey, 1L << 30)), std::memory_order_relaxed);
}

void forEach(size_t count, const std::function<void(size_t)>& body) {
    int w = workers();
    if (count == 0) return;
    if (w <= 1 || count == 1 || insideTask) {
        for (size_t i = 0; i < count; ++i) body(i);
        return;
    }
    Job job;
    job.body = &body;
    job.count = count;
    job.slots = static_cast<int>(std::min<size_t>(static_cast<size_t>(w - 1), count - 1));
    pool().run(job);
    if (job.error) std::rethrow_exception(job.error);
}

bool overRanges(size_t n, const std::function<bool(size_t, size_t)>& part) {
    if (!worthSpreading(n)) return part(0, n);
    Chunks chunks(n, chunkRows());
    std::vector<char> flags(chunks.count, 0);
    forEach(chunks.count, [&](size_t c) { flags[c] = part(chunks.begin(c), chunks.end(c)) ? 1 : 0; });
    return std::any_of(flags.begin(), flags.end(), [](char f) { return f != 0; });
}

}  // namespace qrn::parallel
