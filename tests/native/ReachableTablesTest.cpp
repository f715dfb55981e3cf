/*
 * Checks that a table held by one session gets a lock once a script makes it reachable from other
 * sessions through the shared name `reached`. Each Reach row is one way of reaching it: sharing a
 * dictionary or tuple before or after the table is stored, nesting it, appending to a shared
 * tuple, or having a second session store its own table. The parameterized test makes two sessions
 * with a table each, confirms the first starts unlocked, runs the row's script and then, if given,
 * the other script, and checks the lock. TearDown removes the shared name after every case.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "BasicTable.h"
#include "DerevoDOLib.h"
#include "ScriptInterpreter.h"
#include "Session.h"

// Its own namespace: the file may share a unity batch with other tests.
namespace reachable_tables_test {

using namespace qrn;

namespace {

// A script run by a session that ends with its table `t` reachable by other sessions, by the shared name
// `reached`; a second session may then write through that name (`other`, which has a table `t2` of its own).
struct Reach {
    const char* name;
    const char* script;
    const char* other;
};

// Lets gtest print a parameter by its name in failure messages instead of as raw bytes.
void PrintTo(const Reach& r, std::ostream* os) { *os << r.name; }

const Reach kReaches[] = {
    {"SyncDictSharedThenSet", "gd = syncDict(STRING, ANY); share gd as reached; reached[`k] = t", ""},
    {"DictSharedThenSet", "gd = dict(STRING, ANY); share gd as reached; reached[`k] = t", ""},
    {"DictFilledBeforeShare", "gd = dict(STRING, ANY); gd[`k] = t; share gd as reached", ""},
    {"SyncDictFilledBeforeShare", "gd = syncDict(STRING, ANY); gd[`k] = t; share gd as reached", ""},
    {"SymbolKeys", "gd = dict(SYMBOL, ANY); share gd as reached; reached[`k] = t", ""},
    {"ManyKeysAtOnce", "gd = dict(STRING, ANY); share gd as reached; reached[`k`j] = (t, 1)", ""},
    {"NestedBeforeShare",
     "inner = dict(STRING, ANY); inner[`x] = t; gd = dict(STRING, ANY); gd[`k] = (1, (2, [inner])); "
     "share gd as reached",
     ""},
    {"TupleSetAfterShare", "gd = dict(STRING, ANY); share gd as reached; reached[`k] = (1, (2, t))", ""},
    {"DictionarySetAfterShare",
     "gd = dict(STRING, ANY); share gd as reached; inner = dict(STRING, ANY); inner[`x] = t; reached[`k] = inner",
     ""},
    {"SetIntoAHeldDictionary",
     "inner = dict(STRING, ANY); gd = dict(STRING, ANY); gd[`k] = inner; share gd as reached; inner[`x] = t", ""},
    {"SharedTuple", "share (1, [t]) as reached", ""},
    {"AppendedToASharedTuple", "tp = (1, 2); share tp as reached; reached.append!(t)", ""},
    {"AppendedToATupleInASharedDictionary",
     "gd = dict(STRING, ANY); gd[`k] = (1, 2); share gd as reached; reached[`k].append!(t)", ""},
    {"SetByAnotherSession", "gd = syncDict(STRING, ANY); share gd as reached", "reached[`k] = t2"},
};

class ReachableTables : public ::testing::TestWithParam<Reach> {
protected:
    // Frees the global name `reached` so the next case's `share ... as reached` starts without it.
    void TearDown() override { script::SharedObjects::global().remove("reached"); }

    // True only when the variable is a BasicTable that holds a lock; any other kind of value
    // counts as unlocked.
    static bool locked(const SessionSP& s, const std::string& name) {
        ConstantSP t = s->getVariable(name);
        auto* table = dynamic_cast<BasicTable*>(t.get());
        return table != nullptr && table->getLock() != nullptr;
    }
};

}  // namespace

TEST_P(ReachableTables, TableIsLockedOnceAnotherSessionCanReachIt) {
    const Reach& r = GetParam();
    SessionSP a = DerevoDOLib::createSession();
    SessionSP b = DerevoDOLib::createSession();
    DerevoDOLib::runScript(a, "t = table(1 2 3 as a, 1.0 2.0 3.0 as b)");
    DerevoDOLib::runScript(b, "t2 = table(1 2 3 as a)");
    // Proves the table starts unlocked, so a lock seen afterwards comes from the row's script.
    ASSERT_FALSE(locked(a, "t"));
    DerevoDOLib::runScript(a, r.script);
    // An empty `other` checks the first session's `t`; otherwise the second session stores `t2`
    // through the shared name and `t2` is the table checked.
    if (*r.other != '\0') {
        DerevoDOLib::runScript(b, r.other);
        EXPECT_TRUE(locked(b, "t2"));
    } else {
        EXPECT_TRUE(locked(a, "t"));
    }
}

// The lambda ends each generated test name with the row's name, e.g. `.../SyncDictSharedThenSet`.
INSTANTIATE_TEST_SUITE_P(Containers, ReachableTables, ::testing::ValuesIn(kReaches),
                         [](const ::testing::TestParamInfo<Reach>& info) { return std::string(info.param.name); });

}  // namespace reachable_tables_test
