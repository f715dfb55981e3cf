// What the native benchmarks share: best-of-runs timing, positional integer
// arguments and the "name value" lines the Python drivers read back.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace bench {

// Wall time of the fastest of `runs` calls of f, in milliseconds.
template <class F>
double bestMs(int runs, F f) {
    double best = 1e300;
    for (int r = 0; r < runs; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        f();
        auto t1 = std::chrono::steady_clock::now();
        double ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
        if (ms < best) best = ms;
    }
    return best;
}

// argv[i] as an integer, or `fallback` when it is not given.
inline int intArg(int argc, char** argv, int i, int fallback) { return argc > i ? std::atoi(argv[i]) : fallback; }

// One "name milliseconds" line for bench_common.run_native.
inline void printMs(const char* name, double ms) { std::printf("%s %.3f\n", name, ms); }

}  // namespace bench
