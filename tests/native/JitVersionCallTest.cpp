// Calls the interpreter makes while a JIT version runs: functions with a
// registered native entry are reached through it, with cells, and what the
// entry keeps alive lives until that version returns.
#include <gtest/gtest.h>

#include "ExceptionText.h"

#include <string>

#include "DerevoDOLib.h"
#include "FunctionDef.h"
#include "FunctionUtil.h"
#include "Jit.h"
#include "Scalar.h"
#include "ScriptInterpreter.h"
#include "Session.h"

// Its own namespace: the file may share a unity batch with other tests.
namespace jit_version_call_test {

using namespace qrn;
using namespace qrn::Avolt;

namespace {

bool trackedDestroyed = false;

// A text whose end the test can see.
class Tracked : public String {
public:
    explicit Tracked(const std::string& s) : String(s) { trackedDestroyed = false; }
    ~Tracked() override { trackedDestroyed = true; }
};

ConstantSP interpretedProbe(Heap*, std::vector<ConstantSP>&) { return new String("interpreted"); }

ConstantSP aliveProbe(Heap*, std::vector<ConstantSP>&) { return new Bool(!trackedDestroyed); }

// Answers the kinds of its cells; the answer has no other owner than the keeping.
void probeEntry(char* result, Heap*, char* args, int count) {
    auto* cells = reinterpret_cast<const AvoltValue*>(args);
    std::string kinds = "entry";
    for (int i = 0; i < count; ++i) kinds += ":" + ValueTypeToString(cells[i].type);
    ConstantSP answer = new Tracked(kinds);
    keepUntilJitVersionReturns(answer);
    auto* cell = reinterpret_cast<AvoltValue*>(result);
    cell->type = COUNTER;
    cell->flags = 0;
    cell->payload.obj = answer.get();
}

void silentEntry(char*, Heap*, char*, int) {}

struct Probe {
    FunctionDefSP def;
    Probe() {
        static FunctionDefSP made = [] {
            FunctionDefSP fn = Util::registerPluginFunction("JitProbe", "probe", interpretedProbe, 0, 3);
            script::FunctionRegistry::global().add("jitProbe", fn);
            Util::registerPluginFunction("JitProbe", "alive", aliveProbe, 0, 0);
            Util::registerPluginFunction("JitProbe", "silent", interpretedProbe, 0, 0)
                ->registerAvoltImplementation(reinterpret_cast<void*>(&silentEntry));
            return fn;
        }();
        def = made;
    }
};

ConstantSP runJitVersion(const FunctionDefSP& fn, Heap* heap, std::vector<AvoltValue> args = {}) {
    AvoltValue result;
    fn->getAvoltJitFuncPtr()(reinterpret_cast<char*>(&result), heap, reinterpret_cast<char*>(args.data()),
                             static_cast<int>(args.size()));
    return result.toConstantSP(false);
}

AvoltValue intCell(int v) {
    AvoltValue c;
    c.type = INT;
    c.payload.i = v;
    return c;
}

TEST(JitVersionCall, RegisteredEntriesServeCallsMadeWhileAJitVersionRuns) {
    Probe probe;
    SessionSP s = DerevoDOLib::createSession();
    Heap* heap = s->getHeap().get();
    FunctionDefSP byName = DerevoDOLib::runScript(s, "def byName(x) { return JitProbe::probe(x, 2.5, \"s\") }\nbyName")
                               .getAs<FunctionDef>();
    FunctionDefSP byAlias = DerevoDOLib::runScript(s, "def byAlias(x) { return jitProbe(x) }\nbyAlias").getAs<FunctionDef>();
    FunctionDefSP byValue =
        DerevoDOLib::runScript(s, "def byValue(x) { g = jitProbe\nreturn g(x, x) }\nbyValue").getAs<FunctionDef>();

    // Before a registration, and outside a JIT version, the interpreted body answers.
    EXPECT_EQ(runJitVersion(byName, heap, {intCell(1)})->getString(), "interpreted");
    probe.def->registerAvoltImplementation(reinterpret_cast<void*>(&probeEntry));
    std::vector<ConstantSP> one{new Int(1)};
    EXPECT_EQ(byName->call(heap, one)->getString(), "interpreted");
    EXPECT_EQ(DerevoDOLib::runScript(s, "jitProbe(1)")->getString(), "interpreted");

    EXPECT_EQ(runJitVersion(byName, heap, {intCell(1)})->getString(), "entry:INT:DOUBLE:COUNTER");
    EXPECT_EQ(runJitVersion(byAlias, heap, {intCell(1)})->getString(), "entry:INT");
    EXPECT_EQ(runJitVersion(byValue, heap, {intCell(1)})->getString(), "entry:INT:INT");
    // The argument count is checked as for an interpreted call.
    FunctionDefSP tooMany =
        DerevoDOLib::runScript(s, "def tooMany() { return jitProbe(1, 2, 3, 4) }\ntooMany").getAs<FunctionDef>();
    EXPECT_NE(messageOf([&] { runJitVersion(tooMany, heap); }).find("takes 0 to 3 arguments but got 4"),
              std::string::npos);
    // An entry that writes no cell answers the nothing value.
    FunctionDefSP silent =
        DerevoDOLib::runScript(s, "def quiet() { return isVoid(JitProbe::silent()) }\nquiet").getAs<FunctionDef>();
    EXPECT_TRUE(runJitVersion(silent, heap)->getBool());

    EXPECT_EQ(probe.def->getAvoltJitFuncPtr(), &probeEntry);
    EXPECT_EQ(Util::getFuncDefFromHeap(heap, "jitProbe")->getAvoltJitFuncPtr(), &probeEntry);
    EXPECT_EQ(probe.def->getValue().getAs<FunctionDef>()->registeredAvoltEntry(), &probeEntry);
}

TEST(JitVersionCall, AKeptResultLivesUntilTheCallingVersionReturns) {
    Probe probe;
    probe.def->registerAvoltImplementation(reinterpret_cast<void*>(&probeEntry));
    SessionSP s = DerevoDOLib::createSession();
    Heap* heap = s->getHeap().get();
    // The probe's answer is dropped by the statement; only the keeping holds it.
    FunctionDefSP drops =
        DerevoDOLib::runScript(s, "def drops() { jitProbe()\nreturn JitProbe::alive() }\ndrops").getAs<FunctionDef>();
    EXPECT_TRUE(runJitVersion(drops, heap)->getBool());
    EXPECT_TRUE(trackedDestroyed);

    // Outside a JIT version the last kept value stays until the next one is kept.
    std::vector<ConstantSP> none;
    ConstantSP first = callAvoltEntry(&probeEntry, heap, none);
    EXPECT_EQ(first->getString(), "entry");
    first = ConstantSP();
    EXPECT_FALSE(trackedDestroyed);
    callAvoltEntry(&probeEntry, heap, none);
    EXPECT_TRUE(trackedDestroyed);  // the first, given up for the second
    EXPECT_FALSE(inJitVersion());
}

TEST(JitVersionCall, ReturnClassesNeedARegistration) {
    Probe probe;
    QuorinClassSP cls = new QuorinClass("test", "Answer");
    cls->finishJit();
    probe.def->registerAvoltImplementation(reinterpret_cast<void*>(&probeEntry));
    probe.def->setAvoltReturnClass(cls);
    EXPECT_EQ(probe.def->getAvoltReturnClass().get(), cls.get());
    FunctionDefSP plain = Util::createSystemFunction("plain", interpretedProbe, 0, 0, false);
    EXPECT_TRUE(plain->getAvoltReturnClass().isNull());
    EXPECT_EQ(messageOf([&] { plain->setAvoltReturnClass(cls); }),
              "setAvoltReturnClass needs a registered implementation.");
    EXPECT_EQ(messageOf([&] { plain->getAvoltJitFuncPtr(); }),
              "plain is not a function that have a JIT-compatible implementation or can be JIT-compiled.");
}

TEST(JitVersionCall, CopiesKeepTheRegistrationTheOriginalGaveUp) {
    // Under the sanitizers this also checks the registration goes with its last copy.
    FunctionDefSP original = Util::createSystemFunction("copied", interpretedProbe, 0, 0, false);
    original->registerAvoltImplementation(reinterpret_cast<void*>(&silentEntry));
    QuorinClassSP cls = new QuorinClass("test", "Copied");
    cls->finishJit();
    original->setAvoltReturnClass(cls);
    FunctionDefSP copy = original->getValue().getAs<FunctionDef>();
    FunctionDefSP assigned = Util::createSystemFunction("assigned", interpretedProbe, 0, 0, false);
    assigned->registerAvoltImplementation(reinterpret_cast<void*>(&probeEntry));
    *static_cast<FunctionDef*>(assigned.get()) = *copy;  // gives up its own registration
    original = FunctionDefSP();
    EXPECT_EQ(copy->getAvoltJitFuncPtr(), &silentEntry);
    EXPECT_EQ(copy->getAvoltReturnClass().get(), cls.get());
    copy = FunctionDefSP();
    EXPECT_EQ(assigned->getAvoltJitFuncPtr(), &silentEntry);
    EXPECT_EQ(assigned->getAvoltReturnClass().get(), cls.get());
}

}  // namespace

}  // namespace jit_version_call_test
