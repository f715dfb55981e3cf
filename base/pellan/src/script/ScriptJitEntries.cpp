// Native entries for script functions. There is no code generator: a JIT
// caller gets a plain function pointer of the native-entry shape that turns
// its argument cells into values, runs the function in the interpreter and
// writes the result cell. A plain pointer carries no state, so the entries
// are generated here ahead of time, each bound to one slot that names the
// function it runs now.
//
// A slot belongs to the function values holding its entry: the last of them
// to go gives it back, and the next function asking reuses it. A call takes
// its own hold for as long as it runs.
#include <array>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "Concurrent.h"
#include "Jit.h"
#include "ScriptNodes.h"
#include "Void.h"

namespace qrn::script {

namespace {

constexpr int JIT_ENTRY_COUNT = 4096;

struct EntrySlot {
    qrn::Mutex mutex;                    // the entry's own calls read `entry` under it
    std::weak_ptr<ScriptJitEntry> entry;  // empty while the slot is free
};

struct EntryTable {
    qrn::Mutex mutex;        // free slots, sharing and binding; taken before a slot's mutex
    std::vector<int> free;  // given-back slots are reused first
    // Values of one function without captured values share its entry.
    std::unordered_map<const UserFunction*, int> slotOfFunction;
    EntrySlot slots[JIT_ENTRY_COUNT];

    EntryTable() {
        free.reserve(JIT_ENTRY_COUNT);
        for (int i = JIT_ENTRY_COUNT - 1; i >= 0; --i) free.push_back(i);
    }
};

// Never destroyed: function values kept by other statics may give entries back at exit.
EntryTable& table() {
    static EntryTable* t = new EntryTable();
    return *t;
}

}  // namespace

struct ScriptJitEntry {
    ScriptJitEntry(int slot, const UserFunction* sharedBy, FunctionDefSP function)
        : slot(slot), sharedBy(sharedBy), function(std::move(function)) {}
    ~ScriptJitEntry();

    const int slot;
    const UserFunction* const sharedBy;  // null for a function with captured values
    // A copy that runs the calls: it holds no entry, so the entry holds nothing that holds it.
    const FunctionDefSP function;
    qrn::Mutex resultMutex;
    ConstantSP lastResult;  // an object result stays alive until the entry's next call
};

ScriptJitEntry::~ScriptJitEntry() {
    EntryTable& t = table();
    std::lock_guard<qrn::Mutex> guard(t.mutex);
    {
        std::lock_guard<qrn::Mutex> slotGuard(t.slots[slot].mutex);
        t.slots[slot].entry.reset();
    }
    if (sharedBy) {
        auto it = t.slotOfFunction.find(sharedBy);
        if (it != t.slotOfFunction.end() && it->second == slot) t.slotOfFunction.erase(it);
    }
    t.free.push_back(slot);
    // The function and the last result go after the lock: they may give back other entries.
}

namespace {

void runSlot(int slot, char* result, Heap* heap, char* args, int argCount) {
    std::shared_ptr<ScriptJitEntry> e;
    {
        EntrySlot& s = table().slots[slot];
        std::lock_guard<qrn::Mutex> guard(s.mutex);
        e = s.entry.lock();
    }
    if (!e) throw RuntimeException("A JIT entry was called after the function it ran was released.");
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
        r = e->function->call(heap, values);
    }
    if (!result) return;
    if (r.isNull()) r = new Void(true);
    *reinterpret_cast<Avolt::AvoltValue*>(result) = Avolt::AvoltValue::fromConstantSP(r);
    std::lock_guard<qrn::Mutex> guard(e->resultMutex);
    std::swap(e->lastResult, r);  // the previous result goes after the lock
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
    EntryTable& t = table();
    std::lock_guard<qrn::Mutex> guard(t.mutex);
    if (jitEntry_) return entries[jitEntry_->slot];
    const UserFunction* sharedBy = captured_.empty() ? fn_.get() : nullptr;
    if (sharedBy) {
        auto it = t.slotOfFunction.find(sharedBy);
        if (it != t.slotOfFunction.end()) {
            // An expired one is being given back: this function takes another.
            if (std::shared_ptr<ScriptJitEntry> held = t.slots[it->second].entry.lock()) {
                jitEntry_ = std::move(held);
                return entries[jitEntry_->slot];
            }
        }
    }
    if (t.free.empty())
        throw RuntimeException("Cannot give " + getName() + " a JIT entry: all " + std::to_string(JIT_ENTRY_COUNT) +
                               " entries for script functions are taken (" + std::to_string(JIT_ENTRY_COUNT) +
                               " JIT functions are live); dropping engines that hold JIT functions frees "
                               "their entries.");
    auto made = std::make_shared<ScriptJitEntry>(t.free.back(), sharedBy, FunctionDefSP(new ScriptFunctionDef(*this)));
    const int slot = made->slot;
    t.free.pop_back();
    {
        std::lock_guard<qrn::Mutex> slotGuard(t.slots[slot].mutex);
        t.slots[slot].entry = made;
    }
    jitEntry_ = std::move(made);  // held before anything else may throw: it must not go under the lock
    if (sharedBy) t.slotOfFunction[sharedBy] = slot;
    return entries[slot];
}

}  // namespace qrn::script

namespace qrn::Avolt {

int liveScriptJitEntries() {
    script::EntryTable& t = script::table();
    std::lock_guard<qrn::Mutex> guard(t.mutex);
    return script::JIT_ENTRY_COUNT - static_cast<int>(t.free.size());
}

}  // namespace qrn::Avolt
