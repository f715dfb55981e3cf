// The query worker pool: parallel loops over numbered tasks for the engine's
// kernels. The pool is sized by the configuration value "queryWorkers" (the
// start argument "-queryWorkers n" or setDynamicConfig), by default the
// cores the process may run on; with 1 every loop runs on the calling thread.
//
// Tasks run only compiled kernels over raw column data: no script code, so no
// Python callback, ever runs on a pool thread. Work that runs script code has
// helpers of its own (Helpers).
//
// Threads are started the first time a pool is needed, as many as it may use,
// and kept: a later loop starts none. A thread that cannot be started leaves
// the pool smaller, and the caller does what no thread took.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <thread>

namespace qrn::parallel {

// The configuration key of the worker count.
inline constexpr const char* kWorkersKey = "queryWorkers";

// The worker count in force (the calling thread counts as one), at least 1.
int workers();

// The cores the calling thread may run on, at least 1: its CPU affinity where
// the system has one (taskset, a container's CPU set), else the machine's.
// More workers than that would only take turns on them.
int availableCores();

// Sets the worker count from the text of a configuration value; throws,
// changing nothing, when it is not an integer from 1 to 1024.
void configureWorkers(const std::string& text);

// Runs body(0) .. body(count - 1), spread over the pool; the calling thread
// takes tasks too and returns when all have ended. A task that throws stops
// the tasks not yet started; the error rethrown is the one of the lowest
// failing task, the one a loop in task order would have met first. Called
// from inside a task, the loop runs on that task's thread.
void forEach(size_t count, const std::function<void(size_t)>& body);

// Helpers for work that runs script code (mr's map workers), on long-lived
// threads of a pool of their own: up to `count` of its idle threads each run
// body() once while the caller goes on (count() of them are promised; none
// waits for a busy thread); join() (and the destructor) returns once those
// that started have ended, and one not started by then never starts. Helpers
// that cannot be had are missing, never an error: with count() 0 the caller
// does the work alone.
class Helpers {
public:
    Helpers(int count, std::function<void()> body);
    ~Helpers();
    Helpers(const Helpers&) = delete;
    Helpers& operator=(const Helpers&) = delete;
    int count() const { return count_; }
    void join();

private:
    struct State;
    State* state_ = nullptr;
    int count_ = 0;
};

// Fixed chunks of a range of n rows: chunk c is [c * rows, min(n, (c + 1) * rows)).
// Chunk sizes depend on n only, never on the worker count, so results built
// from per-chunk partials (floating sums) are the same with any pool size.
struct Chunks {
    size_t n = 0, rows = 1, count = 0;
    Chunks(size_t total, size_t chunkRows)
        : n(total), rows(chunkRows ? chunkRows : 1), count((total + rows - 1) / rows) {}
    size_t begin(size_t c) const { return c * rows; }
    size_t end(size_t c) const { return c + 1 == count ? n : (c + 1) * rows; }
};

// Rows per chunk of the parallel kernels: the configuration value
// "queryChunkRows", by default 65536. Results with floating sums depend on it
// (never on the worker count); small values let tests spread small tables.
inline constexpr const char* kChunkRowsKey = "queryChunkRows";
size_t chunkRows();
// Sets it from a configuration value's text; throws, changing nothing, unless
// it is an integer from 1 to 2^30.
void configureChunkRows(const std::string& text);

// Whether a loop over n rows is worth spreading: more than one worker and at
// least two chunks of rows.
inline bool worthSpreading(size_t n) { return workers() > 1 && n >= 2 * chunkRows(); }

// part(b, e) over ranges covering [0, n): one range on the calling thread for
// few rows, else chunks on the pool. For loops whose result does not depend
// on the split (copies, gathers); answers whether any part answered true.
bool overRanges(size_t n, const std::function<bool(size_t, size_t)>& part);

// Makes the calling thread's block of thread-local storage of every library loaded at run time,
// which the loader would otherwise make at the first touch and end the process if that allocation
// failed. Every engine thread calls it first, before it takes work that may be refused memory.
void setUpThreadStorage();

// Held while a thread of the engine is created or sets up its storage; the process forks only
// between them. A child made by fork while another thread was being created may free that thread's
// storage a second time when it reuses its stack, and the loader's lock held while storage is set
// up is never made anew in the child.
class ThreadStartGuard {
public:
    ThreadStartGuard();
    ~ThreadStartGuard();
    ThreadStartGuard(const ThreadStartGuard&) = delete;
    ThreadStartGuard& operator=(const ThreadStartGuard&) = delete;
};

// A thread that sets up its storage, then runs body: how the engine starts every thread of its own.
std::thread startThread(std::function<void()> body);

}  // namespace qrn::parallel
