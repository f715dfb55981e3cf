// The thread's running JIT versions, and calls of native entries from the interpreter.
#include "Jit.h"
#include "Void.h"

namespace qrn {
namespace Avolt {

namespace {

thread_local JitVersionScope* innermost = nullptr;
thread_local ConstantSP keptOutside;

// A cell kind no value has: the entry wrote no result, or an argument is absent.
constexpr ValueType NO_CELL = static_cast<ValueType>(-128);

}  // namespace

JitVersionScope::JitVersionScope() : outer_(innermost) { innermost = this; }

JitVersionScope::~JitVersionScope() { innermost = outer_; }

bool inJitVersion() { return innermost != nullptr; }

void keepUntilJitVersionReturns(const ConstantSP& value) {
    if (innermost)
        innermost->kept_.push_back(value);
    else
        keptOutside = value;
}

ConstantSP callAvoltEntry(AvoltJitFuncPtr entry, Heap* heap, const std::vector<ConstantSP>& args) {
    // Calls of a few arguments (nearly all) keep their cells on the stack.
    constexpr size_t FEW = 8;
    AvoltValue few[FEW];
    std::vector<AvoltValue> many(args.size() > FEW ? args.size() : 0);
    AvoltValue* cells = args.size() > FEW ? many.data() : few;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i].isNull())
            cells[i].type = NO_CELL;
        else
            cells[i] = AvoltValue::fromConstantSP(args[i]);
    }
    AvoltValue result;
    result.type = NO_CELL;
    entry(reinterpret_cast<char*>(&result), heap, reinterpret_cast<char*>(cells), static_cast<int>(args.size()));
    if (static_cast<uint32_t>(result.type) > COUNTER) return new Void();
    return result.toConstantSP(false);
}

}  // namespace Avolt
}  // namespace qrn
