// Times the engine adding two DOUBLE vectors and summing one, best of several runs.
// Prints "name milliseconds" lines for bench_vector_ops.py to read.
#include <cstdio>

#include "BenchCommon.h"
#include "Expression.h"
#include "OperatorImp.h"
#include "Vector.h"
#include "VectorUtil.h"

using namespace qrn;
using bench::bestMs;

int main(int argc, char** argv) {
    // argv[1] gives the element count, defaulting to 10,000,000. argv[2] gives the number of timed
    // runs, defaulting to 7, of which the best is reported.
    int n = bench::intArg(argc, argv, 1, 10000000);
    int runs = bench::intArg(argc, argv, 2, 7);
    VectorSP a = Util::createVector(DT_DOUBLE, n, n);
    VectorSP b = Util::createVector(DT_DOUBLE, n, n);
    double* pa = (double*)a->getDataArray();
    double* pb = (double*)b->getDataArray();
    // Both vectors get fixed values, so the checksum stays the same from run to run.
    for (int i = 0; i < n; ++i) {
        pa[i] = i * 0.5;
        pb[i] = (n - i) * 0.25;
    }
    ConstantSP ca = a, cb = b;
    // Each timed run folds a result into check, which is printed, so every run's output is read.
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
    bench::printMs("add_ms", addMs);
    bench::printMs("sum_ms", sumMs);
    std::printf("check %.6g\n", check);
    return 0;
}
