// Times the engine adding two DOUBLE vectors and summing one, best of several runs.
// Prints "name milliseconds" lines for bench_vector_ops.py to read.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "Expression.h"
#include "OperatorImp.h"
#include "Vector.h"
#include "VectorUtil.h"

using namespace qrn;

namespace {

template <class F> double bestMs(int runs, F f) {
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

}  // namespace

int main(int argc, char** argv) {
    int n = argc > 1 ? std::atoi(argv[1]) : 10000000;
    int runs = argc > 2 ? std::atoi(argv[2]) : 7;
    VectorSP a = Util::createVector(DT_DOUBLE, n, n);
    VectorSP b = Util::createVector(DT_DOUBLE, n, n);
    double* pa = (double*)a->getDataArray();
    double* pb = (double*)b->getDataArray();
    for (int i = 0; i < n; ++i) {
        pa[i] = i * 0.5;
        pb[i] = (n - i) * 0.25;
    }
    ConstantSP ca = a, cb = b;
    double check = 0;
    double addMs = bestMs(runs, [&] {
        ConstantSP c = OperatorImp::add(nullptr, ca, cb);
        check += c->getDouble(n - 1);
    });
    double sumMs = bestMs(runs, [&] {
        ConstantSP s = OperatorImp::sum(nullptr, ca, Expression::void_);
        check += s->getDouble();
    });
    std::printf("elements %d\n", n);
    std::printf("add_ms %.3f\n", addMs);
    std::printf("sum_ms %.3f\n", sumMs);
    std::printf("check %.6g\n", check);
    return 0;
}
