/*
 * Checks the session built-ins (current session and user, user access, the JIT flag and version,
 * dynamic configuration, defined/undef/objByName, shared objects and the id-indexed function
 * table), mostly by calling each one both as a plugin would and from script. The fixture gives
 * every test a new session. call looks a built-in up on that session's heap and invokes it with
 * the given arguments, while run goes through the script runner, so many checks compare the two
 * routes. Dynamic config keys, the shared-object registry and the runtime are process-wide, so
 * tests work with values they set themselves.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DerevoDOFunctions.h"
#include "DerevoDOLib.h"
#include "FunctionUtil.h"
#include "Heap.h"
#include "OperatorImp.h"
#include "Scalar.h"
#include "ScriptInterpreter.h"
#include "Session.h"
#include "SystemUtil.h"
#include "Table.h"
#include "VectorUtil.h"
#include "Version.h"

// Its own namespace: the file may share a unity batch with other tests.
namespace session_builtin_test {

using namespace qrn;

namespace {

class SessionBuiltins : public ::testing::Test {
protected:
    // Default member initializer: gtest builds a new fixture for each test, so each test starts
    // with its own session, whose user the tests expect to be admin.
    SessionSP s = DerevoDOLib::createSession();
    Heap* heap() { return s->getHeap().get(); }

    // Calls a built-in as the plugins do: looked up on the heap, then called.
    ConstantSP call(const std::string& name, std::vector<ConstantSP> args = {}) {
        FunctionDefSP fn = Util::getFuncDefFromHeap(heap(), name);
        // A missing name becomes a RuntimeException carrying that name, so a test fails with a
        // readable message instead of using a null definition.
        if (fn.isNull()) throw RuntimeException("no function " + name);
        return fn->call(heap(), args);
    }
    ConstantSP run(const std::string& script) { return DerevoDOLib::runScript(s, script); }
    static ConstantSP text(const std::string& t) { return new String(t); }
};

}  // namespace

TEST_F(SessionBuiltins, SessionAndUser) {
    ConstantSP r = call("getCurrentSessionAndUser");
    ASSERT_TRUE(r->isVector());
    ASSERT_GT(r->size(), 1);
    // Element 0 is the session id and element 1 is the user as text.
    EXPECT_EQ(r->get(0)->getLong(), s->getSessionID());
    EXPECT_EQ(r->get(1)->getType(), DT_STRING);
    EXPECT_EQ(r->get(1)->getString(), "admin");
    EXPECT_EQ(run("getCurrentSessionAndUser()[1]")->getString(), "admin");
}

TEST_F(SessionBuiltins, UserAccessIsOneRowWithIsAdminInColumnTwo) {
    ConstantSP t = call("getUserAccess", {text("admin")});
    ASSERT_TRUE(t->isTable());
    EXPECT_EQ(t->rows(), 1);
    ASSERT_GE(t->columns(), 3);
    auto* table = static_cast<Table*>(t.get());
    EXPECT_EQ(table->getColumnName(2), "isAdmin");
    EXPECT_EQ(table->getColumnType(2), DT_BOOL);
    EXPECT_EQ(table->getColumn(2)->getBool(0), 1);
    // With no argument, getUserAccess reports on the session's own user, which is admin here.
    EXPECT_EQ(static_cast<Table*>(call("getUserAccess").get())->getColumn(2)->getBool(0), 1);
    // An unknown user is a runtime error, while an argument that is not text is an argument error.
    EXPECT_THROW(call("getUserAccess", {text("somebodyElse")}), RuntimeException);
    EXPECT_THROW(call("getUserAccess", {new Int(1)}), IllegalArgumentException);

    // A session of another user: known, not an administrator.
    s->setUser("guest");
    EXPECT_EQ(call("getCurrentSessionAndUser")->get(1)->getString(), "guest");
    // After setUser, the no-argument form follows the new user, so isAdmin reads false, while
    // naming admin explicitly still reads true.
    EXPECT_EQ(static_cast<Table*>(call("getUserAccess").get())->getColumn(2)->getBool(0), 0);
    EXPECT_EQ(static_cast<Table*>(call("getUserAccess", {text("admin")}).get())->getColumn(2)->getBool(0), 1);
}

TEST_F(SessionBuiltins, JitAndVersion) {
    ConstantSP jit = call("isJIT");
    EXPECT_EQ(jit->getType(), DT_BOOL);
    EXPECT_EQ(jit->getBool(), 1);
    std::string v = call("version")->getString();
    EXPECT_EQ(v, hostVersion());
    std::vector<std::string> pieces = Util::split(v, ' ');
    ASSERT_FALSE(pieces.empty());
    // The first space-separated piece must hold exactly two dots, as "2.0.14" does.
    EXPECT_EQ(std::count(pieces[0].begin(), pieces[0].end(), '.'), 2);
    EXPECT_EQ(run("version()")->getString(), v);
    // The operator is also called directly with two null arguments and must give the same text.
    EXPECT_EQ(OperatorImp::version(heap(), ConstantSP(), ConstantSP())->getString(), v);
}

TEST_F(SessionBuiltins, DynamicConfig) {
    call("setDynamicConfig", {text("testLimit"), new Int(12)});
    ASSERT_FALSE(DerevoDOLib::getDynamicConfig("testLimit").isNull());
    EXPECT_EQ(DerevoDOLib::getDynamicConfig("testLimit")->getInt(), 12);
    run("setDynamicConfig(\"testLimit\", 13)");
    EXPECT_EQ(DerevoDOLib::getDynamicConfig("testLimit")->getInt(), 13);
    // A key that is not text is an argument error; an empty key and a missing value are runtime
    // errors.
    EXPECT_THROW(call("setDynamicConfig", {new Int(1), new Int(1)}), IllegalArgumentException);
    EXPECT_THROW(call("setDynamicConfig", {text(""), new Int(1)}), RuntimeException);
    EXPECT_THROW(call("setDynamicConfig", {text("k")}), RuntimeException);

    // 1LL << 40 = 1099511627776 lies beyond the int range, so reading it back as a long checks
    // that the stored value was not narrowed.
    std::vector<ConstantSP> args{text("testLimit"), new Long(1LL << 40)};
    OperatorImp::setDynamicConfig(heap(), args);
    EXPECT_EQ(DerevoDOLib::getDynamicConfig("testLimit")->getLong(), 1LL << 40);
    std::vector<ConstantSP> one{text("testLimit")};
    // Calling the operator directly with only the key fails the same way as going through the
    // function table.
    EXPECT_THROW(OperatorImp::setDynamicConfig(heap(), one), RuntimeException);
}

TEST_F(SessionBuiltins, DefinedUndefAndObjByName) {
    run("a = 1; b = 2; def f() { return 3 }");
    EXPECT_EQ(run("defined(\"a\")")->getBool(), 1);
    EXPECT_EQ(run("defined(\"zz\")")->getBool(), 0);
    // A second argument of 2 limits the lookup to functions, so f is found and the variable a is
    // not.
    EXPECT_EQ(run("defined(\"f\", 2)")->getBool(), 1);
    EXPECT_EQ(run("defined(\"a\", 2)")->getBool(), 0);
    // A vector of names gives one flag per name, in the same order.
    ConstantSP many = run("defined([\"a\", \"zz\", \"b\"])");
    ASSERT_TRUE(many->isVector());
    EXPECT_EQ(many->getBool(0), 1);
    EXPECT_EQ(many->getBool(1), 0);
    EXPECT_EQ(many->getBool(2), 1);

    EXPECT_EQ(run("objByName(\"b\")")->getInt(), 2);
    EXPECT_EQ(call("objByName", {text("a")})->getInt(), 1);
    EXPECT_THROW(call("objByName", {text("zz")}), RuntimeException);

    run("undef(\"a\")");
    EXPECT_FALSE(s->isDefined("a"));
    run("undef([\"b\", \"zz\"])");  // missing names are ignored
    EXPECT_FALSE(s->isDefined("b"));
    run("undef(\"f\", 2)");
    EXPECT_FALSE(s->isFunctionDefined("f"));
    // Kind 7 is refused as an argument error.
    EXPECT_THROW(run("undef(\"a\", 7)"), IllegalArgumentException);
}

TEST_F(SessionBuiltins, SharedObjectsAreSeenByNameAndRemovedAsShared) {
    // The registry is process-wide; the test removes the value itself near the end so that later
    // tests do not see it.
    script::SharedObjects::global().share("runtimeSharedValue", new Int(77));
    run("local = 1");
    EXPECT_TRUE(s->isDefined("runtimeSharedValue"));
    EXPECT_EQ(s->getVariable("runtimeSharedValue")->getInt(), 77);
    // Kind 1 asks about shared objects only: the shared value counts and the session variable
    // local does not.
    EXPECT_EQ(run("defined(\"runtimeSharedValue\", 1)")->getBool(), 1);
    EXPECT_EQ(run("defined(\"local\", 1)")->getBool(), 0);
    EXPECT_EQ(run("objByName(\"runtimeSharedValue\")")->getInt(), 77);
    EXPECT_EQ(run("objByName(\"runtimeSharedValue\", true)")->getInt(), 77);
    // With true, objByName looks only among shared objects, so a plain session variable is not
    // found.
    EXPECT_THROW(run("objByName(\"local\", true)"), RuntimeException);

    // Undefining it as a variable leaves the shared object; as SHARED removes it.
    EXPECT_FALSE(s->undefine("runtimeSharedValue", VAR, false));
    run("undef(\"runtimeSharedValue\", 1)");
    EXPECT_FALSE(s->isDefined("runtimeSharedValue"));
    EXPECT_TRUE(script::SharedObjects::global().get("runtimeSharedValue").isNull());
    // Once the value is removed, undefining it as SHARED with the throw flag set raises an
    // exception instead of returning false.
    EXPECT_THROW(s->undefine("runtimeSharedValue", SHARED, true), RuntimeException);
}

TEST_F(SessionBuiltins, BuiltInsCachedByIdFollowTheTable) {
    DerevoDOLib::initializeRuntime(0, nullptr);
    const char* names[] = {"max", "imax", "deltas", "prev", "cummax", "sub",
                           "ratio", "std", "skew", "kurtosis", "covar"};
    // Ids run from 0 to 10 and index names, so the bound must match the array's eleven entries;
    // for each id, find returns a definition exactly when the registry knows the name.
    for (QRNfunc id = 0; id < 11; ++id) {
        SCOPED_TRACE(names[id]);
        bool known = script::FunctionRegistry::global().find(names[id]) != nullptr;
        EXPECT_EQ(!DerevoDOFunctions::find(id).isNull(), known);
    }
    // max (id 0) and sub (id 5) answer through the id table.
    if (DerevoDOFunctions::find(0).isNull() || DerevoDOFunctions::find(5).isNull()) GTEST_SKIP();
    // Reached only when both ids resolved. max over the five-element index vector starting at 0 is
    // 4, and sub(7, 2) is 5.
    EXPECT_EQ(DerevoDOFunctions::call(heap(), 0, {Util::createIndexVector(0, 5)})->getInt(), 4);
    EXPECT_EQ(DerevoDOFunctions::call(heap(), 5, {new Int(7), new Int(2)})->getInt(), 5);
}

}  // namespace session_builtin_test
