// Native entries for script functions. There is no code generator: a JIT
// caller gets a plain function pointer of the native-entry shape that turns
// its argument cells into values, runs the function in the interpreter and
// writes the result cell. A plain pointer carries no state, so the entries
// are generated here ahead of time, each bound to one slot that holds its
// function.
#include <array>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "Jit.h"
#include "ScriptNodes.h"
#include "Void.h"

namespace qrn::script {

namespace {

constexpr int JIT_ENTRY_COUNT = 4096;

struct EntrySlot {
    FunctionDefSP function;
    ConstantSP lastResult;  // an object result stays alive until the entry's next call
};

EntrySlot slots[JIT_ENTRY_COUNT];
std::mutex slotsMutex;
std::unordered_map<const void*, int> slotOfFunction;

void runSlot(int slot, char* result, Heap* heap, char* args, int argCount) {
    EntrySlot& s = slots[slot];
    auto* cells = reinterpret_cast<const Avolt::AvoltValue*>(args);
    std::vector<ConstantSP> values;
    values.reserve(argCount > 0 ? argCount : 0);
    for (int i = 0; i < argCount; ++i) {
        // A kind outside the cell kinds marks an absent argument.
        if (static_cast<uint32_t>(cells[i].type) > Avolt::COUNTER)
            values.emplace_back(new Void(true));
        else
            values.push_back(cells[i].toConstantSP(false));
    }
    ConstantSP r;
    {
        Avolt::JitVersionScope version;
        r = s.function->call(heap, values);
    }
    if (!result) return;
    if (r.isNull()) r = new Void(true);
    *reinterpret_cast<Avolt::AvoltValue*>(result) = Avolt::AvoltValue::fromConstantSP(r);
    s.lastResult = r;
}

template <int N>
void entry(char* result, Heap* heap, char* args, int argCount) {
    runSlot(N, result, heap, args, argCount);
}

template <int... N>
constexpr std::array<AvoltJitFuncPtr, sizeof...(N)> makeEntries(std::integer_sequence<int, N...>) {
    return {&entry<N>...};
}

constexpr std::array<AvoltJitFuncPtr, JIT_ENTRY_COUNT> entries =
    makeEntries(std::make_integer_sequence<int, JIT_ENTRY_COUNT>());

}  // namespace

AvoltJitFuncPtr ScriptFunctionDef::getAvoltJitFuncPtr() {
    std::lock_guard<std::mutex> guard(slotsMutex);
    auto [it, added] = slotOfFunction.try_emplace(jitIdentity(), static_cast<int>(slotOfFunction.size()));
    if (added) {
        if (it->second >= JIT_ENTRY_COUNT) {
            slotOfFunction.erase(it);
            throw RuntimeException("Cannot give " + getName() + " a JIT entry: all " +
                                   std::to_string(JIT_ENTRY_COUNT) + " entries for script functions are taken.");
        }
        slots[it->second].function = FunctionDefSP(this);
    }
    return entries[it->second];
}

}  // namespace qrn::script
