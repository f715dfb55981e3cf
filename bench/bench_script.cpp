// Times the script interpreter: a loop of scalar arithmetic and a dictionary
// update, and a user function called from C++ through FunctionDef::call.
// Prints "name value" lines for bench_script.py to read.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "FunctionDef.h"
#include "Scalar.h"
#include "ScriptInterpreter.h"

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
    int n = argc > 1 ? std::atoi(argv[1]) : 1000000;
    int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    script::Interpreter in;

    // The same loop as bench_script.py runs in CPython.
    std::string loop = "s = 0l; d = {}; for (i in 0:" + std::to_string(n) +
                       ") { s = s + i * 2 - 1; d[\"k\"] = s }; s";
    std::string result;
    double loopMs = bestMs(runs, [&] { result = in.run(loop)->getString(); });

    in.run("def onBar(x) { return x * 2 + 1 }");
    ConstantSP fn = in.getFunction("onBar");
    auto* def = static_cast<FunctionDef*>(fn.get());
    std::vector<ConstantSP> args{new Int(20)};
    long long check = 0;
    double callMs = bestMs(runs, [&] {
        for (int i = 0; i < n; ++i) check += def->call(nullptr, args)->getLong();
    });

    std::printf("iterations %d\n", n);
    std::printf("loop_ms %.3f\n", loopMs);
    std::printf("loop_result %s\n", result.c_str());
    std::printf("call_ms %.3f\n", callMs);
    std::printf("check %lld\n", check);
    return 0;
}
