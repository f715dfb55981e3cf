// Times the script interpreter: a loop of scalar arithmetic and a dictionary
// update, and a user function called from C++ through FunctionDef::call.
// Prints "name value" lines for bench_script.py to read.
#include <cstdio>
#include <string>
#include <vector>

#include "BenchCommon.h"
#include "FunctionDef.h"
#include "Scalar.h"
#include "ScriptInterpreter.h"

using namespace qrn;
using bench::bestMs;

int main(int argc, char** argv) {
    int n = bench::intArg(argc, argv, 1, 1000000);
    int runs = bench::intArg(argc, argv, 2, 5);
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
    bench::printMs("loop_ms", loopMs);
    std::printf("loop_result %s\n", result.c_str());
    bench::printMs("call_ms", callMs);
    std::printf("check %lld\n", check);
    return 0;
}
