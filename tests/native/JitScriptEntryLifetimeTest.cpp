// The native entries of script functions belong to the function values holding them: the last
// value to go gives its entry back, a later function reuses it, and a running call keeps it.
#include <gtest/gtest.h>

#include "ExceptionText.h"

#include <string>
#include <vector>

#include "DerevoDOLib.h"
#include "FunctionDef.h"
#include "FunctionUtil.h"
#include "Jit.h"
#include "Scalar.h"
#include "Session.h"

// Its own namespace: the file may share a unity batch with other tests.
namespace jit_script_entry_lifetime_test {

using namespace qrn;
using namespace qrn::Avolt;

namespace {

const std::string GIVEN_BACK = "A JIT entry was called after the function it ran was released.";

FunctionDefSP functionOf(const SessionSP& s, const std::string& script) {
    return DerevoDOLib::runScript(s, script).getAs<FunctionDef>();
}

long long callEntry(AvoltJitFuncPtr entry, Heap* heap, int x) {
    AvoltValue arg, result;
    arg.type = INT;
    arg.payload.i = x;
    entry(reinterpret_cast<char*>(&result), heap, reinterpret_cast<char*>(&arg), 1);
    return result.toConstantSP(false)->getLong();
}

struct HolderCase {
    const char* name;
    const char* script;  // answers the function; x + 1 of its argument
};

class JitEntryHolders : public ::testing::TestWithParam<HolderCase> {};

TEST_P(JitEntryHolders, TheLastValueGivesTheEntryBackAndTheNextFunctionReusesIt) {
    SessionSP s = DerevoDOLib::createSession();
    Heap* heap = s->getHeap().get();
    const int before = liveScriptJitEntries();
    FunctionDefSP f = functionOf(s, GetParam().script);
    AvoltJitFuncPtr entry = f->getAvoltJitFuncPtr();
    EXPECT_EQ(liveScriptJitEntries(), before + 1);
    EXPECT_EQ(callEntry(entry, heap, 4), 5);

    f = FunctionDefSP();
    EXPECT_EQ(liveScriptJitEntries(), before);
    EXPECT_EQ(messageOf([&] { callEntry(entry, heap, 4); }), GIVEN_BACK);

    FunctionDefSP next = functionOf(s, GetParam().script);
    EXPECT_EQ(next->getAvoltJitFuncPtr(), entry);
    EXPECT_EQ(callEntry(entry, heap, 9), 10);
    next = FunctionDefSP();
    EXPECT_EQ(liveScriptJitEntries(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Functions, JitEntryHolders,
    ::testing::Values(HolderCase{"lambda", "def (x) { return x + 1 }"},
                      HolderCase{"named", "def addOne(x) { return x + 1 }\naddOne"},
                      HolderCase{"captured", "def adder(y) { return def (x) { return x + y } }\nadder(1)"}),
    [](const ::testing::TestParamInfo<HolderCase>& info) { return std::string(info.param.name); });

TEST(JitEntryLifetime, EveryValueHoldingTheEntryKeepsIt) {
    SessionSP s = DerevoDOLib::createSession();
    Heap* heap = s->getHeap().get();
    const int before = liveScriptJitEntries();

    // Copies of a function without captured values share its entry; the last of them gives it back.
    FunctionDefSP f = functionOf(s, "def (x) { return x + 1 }");
    FunctionDefSP copy = f->getValue().getAs<FunctionDef>();
    AvoltJitFuncPtr entry = f->getAvoltJitFuncPtr();
    EXPECT_EQ(copy->getAvoltJitFuncPtr(), entry);
    EXPECT_EQ(liveScriptJitEntries(), before + 1);
    f = FunctionDefSP();
    EXPECT_EQ(callEntry(entry, heap, 1), 2);
    copy = FunctionDefSP();
    EXPECT_EQ(liveScriptJitEntries(), before);

    // A session variable holds the value it was asked of.
    DerevoDOLib::runScript(s, "h = def (x) { return x * 3 }");
    entry = functionOf(s, "h")->getAvoltJitFuncPtr();
    EXPECT_EQ(callEntry(entry, heap, 2), 6);
    EXPECT_EQ(liveScriptJitEntries(), before + 1);
    DerevoDOLib::runScript(s, "h = 0");
    EXPECT_EQ(liveScriptJitEntries(), before);
    EXPECT_EQ(messageOf([&] { callEntry(entry, heap, 2); }), GIVEN_BACK);
}

// The only value of the function runs through its entry and lets itself go midway.
FunctionDefSP selfReleasing;

ConstantSP releaseHolder(Heap*, std::vector<ConstantSP>&) {
    selfReleasing = FunctionDefSP();
    return new Int(liveScriptJitEntries());
}

TEST(JitEntryLifetime, ARunningFunctionKeepsItsEntryUntilItReturns) {
    static bool registered = (Util::registerPluginFunction("JitEntryTest", "release", releaseHolder, 0, 0), true);
    ASSERT_TRUE(registered);
    SessionSP s = DerevoDOLib::createSession();
    Heap* heap = s->getHeap().get();
    const int before = liveScriptJitEntries();
    selfReleasing = functionOf(s, "def (x) { live = JitEntryTest::release()\nreturn x + live }");
    AvoltJitFuncPtr entry = selfReleasing->getAvoltJitFuncPtr();
    // Inside the call the entry still counts as live.
    EXPECT_EQ(callEntry(entry, heap, 0), before + 1);
    EXPECT_EQ(liveScriptJitEntries(), before);
    EXPECT_EQ(messageOf([&] { callEntry(entry, heap, 0); }), GIVEN_BACK);
}

TEST(JitEntryLifetime, AFullTableNamesTheLiveFunctionsAndAGivenBackEntryServesTheNext) {
    SessionSP s = DerevoDOLib::createSession();
    Heap* heap = s->getHeap().get();
    const int before = liveScriptJitEntries();
    std::vector<FunctionDefSP> held;
    std::string refusal;
    while (refusal.empty() && held.size() <= 4096) {
        FunctionDefSP f = functionOf(s, "def (x) { return x + 1 }");
        refusal = messageOf([&] { f->getAvoltJitFuncPtr(); });
        if (refusal == "no exception") {
            held.push_back(f);
            refusal.clear();
        }
    }
    EXPECT_EQ(refusal,
              "Cannot give lambda a JIT entry: all 4096 entries for script functions are taken (4096 JIT functions "
              "are live); dropping engines that hold JIT functions frees their entries.");
    EXPECT_EQ(liveScriptJitEntries(), 4096);

    AvoltJitFuncPtr freed = held[17]->getAvoltJitFuncPtr();
    held[17] = FunctionDefSP();
    FunctionDefSP next = functionOf(s, "def (x) { return x * 2 }");
    EXPECT_EQ(next->getAvoltJitFuncPtr(), freed);
    EXPECT_EQ(callEntry(freed, heap, 21), 42);
    EXPECT_EQ(callEntry(held.back()->getAvoltJitFuncPtr(), heap, 1), 2);
    next = FunctionDefSP();
    held.clear();
    EXPECT_EQ(liveScriptJitEntries(), before);
}

}  // namespace

}  // namespace jit_script_entry_lifetime_test
