// The query worker pool. Threads start on first need and are kept; a loop
// posts one job that idle threads join until it has as many helpers as the
// worker count allows. Tasks are claimed in ascending order from one counter,
// so when task i fails every task below i has already started: waiting for
// them and rethrowing the lowest failure gives the error of a loop in order.
#include "WorkerPool.h"

#if defined(__linux__)
#include <sched.h>
#endif
#include <link.h>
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


// Two kinds: the kernels' pool, whose threads run only compiled kernels (a loop inside one of its
// tasks stays on that thread) and whose jobs wait for busy threads while the caller works too; and
// the helpers' pool, whose jobs get only idle threads, each promised to the job when it is posted,
// so that a caller waiting for its helpers never waits for a thread busy elsewhere (a map that calls
// mr again, on a helper, maps alone when no thread is idle).
class Pool {
public:
    explicit Pool(bool kernels) : kernels_(kernels) {}

    // The job with the calling thread among its workers; returns once every worker has left it.
    void run(Job& job, int size) {
        bool posted = post(job, size) > 0;
        const bool outer = insideTask;
        insideTask = true;
        job.work();
        insideTask = outer;
        if (posted) retire(job);
    }

    // Offers the job to the pool's threads, the pool grown to `size` threads first (once: its
    // threads are kept); in the helpers' pool the job's slots are cut to the idle threads. Answers
    // the slots offered (read before any thread takes one), 0 when no thread will join: the caller
    // does it all.
    int post(Job& job, int size) {
        int offered = 0;
        try {
            std::lock_guard<std::mutex> g(m_);
            grow(size);
            if (!kernels_) job.slots = std::min(job.slots, idle_);
            if (job.slots <= 0) return 0;
            jobs_.push_back(&job);
            offered = job.slots;
            if (!kernels_) idle_ -= offered;
        } catch (const std::exception&) {
            return 0;
        }
        wake_.notify_all();
        return offered;
    }

    // No thread joins the job any more; returns once those that joined have left it.
    void retire(Job& job) {
        {
            std::lock_guard<std::mutex> g(m_);
            auto it = std::find(jobs_.begin(), jobs_.end(), &job);
            if (it != jobs_.end()) {
                if (!kernels_) idle_ += job.slots;  // promised threads that had not joined yet
                jobs_.erase(it);
            }
        }
        std::unique_lock<std::mutex> lk(job.m);
        job.done.wait(lk, [&] { return job.active == 0; });
    }

private:
    // A thread that cannot be started (no memory for its stack) leaves the pool smaller: the job's
    // caller takes the tasks no thread took. Returns once the threads started have set themselves
    // up, so that none does so later, inside a step that may be refused memory.
    void grow(int size) {
        try {
            while (threads_ < size) {
                startThread([this] { loop(); }).detach();
                ++threads_;
                ++idle_;
            }
        } catch (const std::exception&) {
        }
        std::unique_lock<std::mutex> lk(startLock_);
        ready_.wait(lk, [&] { return started_ == threads_; });
    }

    void loop() {
        insideTask = kernels_;
        {
            std::lock_guard<std::mutex> g(startLock_);
            ++started_;
        }
        ready_.notify_all();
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
            if (!kernels_) ++idle_;
        }
    }

    const bool kernels_;
    std::mutex m_;
    std::condition_variable wake_;
    std::deque<Job*> jobs_;
    int threads_ = 0;
    int idle_ = 0;  // the helpers' pool: threads neither in a job nor promised to one
    std::mutex startLock_;
    std::condition_variable ready_;
    int started_ = 0;  // threads that have set themselves up
};

// Never destroyed: their threads may still wait on them while the process exits.
Pool*& poolSlot() {
    static Pool* p = new Pool(true);
    return p;
}

Pool*& helperPoolSlot() {
    static Pool* p = new Pool(false);
    return p;
}

Pool& pool() { return *poolSlot(); }

// A child made by fork has none of the pools' threads, and their locks may have been held by one
// of them: it leaves the parent's pools behind and starts its own.
void forgetPoolInChild() {
    poolSlot() = new Pool(true);
    helperPoolSlot() = new Pool(false);
}

[[maybe_unused]] const int poolForkHandler = pthread_atfork(nullptr, nullptr, &forgetPoolInChild);

}  // namespace

namespace {

pthread_mutex_t threadStarts = PTHREAD_MUTEX_INITIALIZER;

void holdThreadStarts() { pthread_mutex_lock(&threadStarts); }
void releaseThreadStarts() { pthread_mutex_unlock(&threadStarts); }
void remakeThreadStartsInChild() { pthread_mutex_init(&threadStarts, nullptr); }

[[maybe_unused]] const int threadStartsForkHandler =
    pthread_atfork(&holdThreadStarts, &releaseThreadStarts, &remakeThreadStartsInChild);

}  // namespace

ThreadStartGuard::ThreadStartGuard() { holdThreadStarts(); }

ThreadStartGuard::~ThreadStartGuard() { releaseThreadStarts(); }

std::thread startThread(std::function<void()> body) {
    ThreadStartGuard guard;
    return std::thread([body = std::move(body)]() mutable {
        setUpThreadStorage();
        body();
    });
}

// The calling thread's block of every loaded library's thread-local storage. The loader makes a
// thread's block of a library loaded at run time (this one, the Python module) when the thread first
// touches it, and ends the process when that allocation fails: a pool thread makes them all before
// it takes any work, so that work may fail for memory and be refused.
#if defined(__GLIBC__) && defined(__x86_64__)
struct TlsIndex {
    unsigned long module;
    unsigned long offset;
};
extern "C" void* __tls_get_addr(TlsIndex* index);

void setUpThreadStorage() {
    ThreadStartGuard guard;
    // The blocks are made after each walk, never inside it: the walk holds the loader's list lock,
    // and making a block takes its storage lock, which a library being loaded holds while it waits
    // for the list lock. A walk notes so many modules at most; the next one finds the rest.
    constexpr int kRounds = 16;
    struct Missing {
        unsigned long modules[64];
        int count = 0;
        bool more = false;
    };
    for (int round = 0; round < kRounds; ++round) {
        Missing missing;
        dl_iterate_phdr(
            [](dl_phdr_info* info, size_t, void* data) {
                auto* m = static_cast<Missing*>(data);
                if (info->dlpi_tls_modid == 0 || info->dlpi_tls_data != nullptr) return 0;
                if (m->count == 64) {
                    m->more = true;
                    return 1;
                }
                m->modules[m->count++] = info->dlpi_tls_modid;
                return 0;
            },
            &missing);
        for (int i = 0; i < missing.count; ++i) {
            TlsIndex index{missing.modules[i], 0};
            __tls_get_addr(&index);
        }
        if (!missing.more) return;
    }
}
#else
void setUpThreadStorage() {}
#endif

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
    pool().run(job, w - 1);
    if (job.error) std::rethrow_exception(job.error);
}

bool overRanges(size_t n, const std::function<bool(size_t, size_t)>& part) {
    if (!worthSpreading(n)) return part(0, n);
    Chunks chunks(n, chunkRows());
    std::vector<char> flags(chunks.count, 0);
    forEach(chunks.count, [&](size_t c) { flags[c] = part(chunks.begin(c), chunks.end(c)) ? 1 : 0; });
    return std::any_of(flags.begin(), flags.end(), [](char f) { return f != 0; });
}

struct Helpers::State {
    std::function<void(size_t)> body;
    Job job;
};

Helpers::Helpers(int count, std::function<void()> body) {
    if (count <= 0) return;
    try {
        state_ = new State();
        state_->body = [body = std::move(body)](size_t) { body(); };
    } catch (const std::exception&) {
        delete state_;
        state_ = nullptr;
        return;
    }
    Job& job = state_->job;
    job.body = &state_->body;
    job.count = static_cast<size_t>(count);
    job.slots = count;
    count_ = helperPoolSlot()->post(job, std::max(count, availableCores()));
    if (count_ == 0) {
        delete state_;
        state_ = nullptr;
    }
}

Helpers::~Helpers() { join(); }

void Helpers::join() {
    if (state_ == nullptr) return;
    helperPoolSlot()->retire(state_->job);
    delete state_;
    state_ = nullptr;
}

}  // namespace qrn::parallel
