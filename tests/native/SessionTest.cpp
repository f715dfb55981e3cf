/*
 * Exercises the embedding interface: starting and stopping the runtime, creating sessions, running
 * scripts with bound variables, calling functions by name, uploading and undefining variables,
 * routing results and printed text to an output, and handing errors back to the host. Helper entry
 * points registered as TestPlugin functions either throw a runtime error, throw the embedder's own
 * exception type, or report the user of the heap they are called with. Several tests drive
 * sessions from more than one thread and count increments, so a missing lock shows up as a total
 * below the expected one.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "DerevoDOLib.h"
#include "Expression.h"
#include "ForeignException.h"
#include "FunctionUtil.h"
#include "Heap.h"
#include "Output.h"
#include "Scalar.h"
#include "Session.h"

// Its own namespace: the file may share a unity batch with other tests.
namespace session_test {

using namespace qrn;

namespace {

// Keeps what a session sends to its output.
class RecordingOutput : public DummyOutput {
public:
    // Each result the session writes, in arrival order; tests count these to see which calls
    // reached the output.
    std::vector<ConstantSP> written;
    // Text passed to message, which is where print output lands in these tests.
    std::vector<std::string> messages;
    bool write(const ConstantSP& obj) override {
        written.push_back(obj);
        return true;
    }
    bool message(const std::string& msg) override {
        messages.push_back(msg);
        return true;
    }
};

// Its text is what getLastErrorMessage must show after the failing call.
ConstantSP failingEntry(Heap*, std::vector<ConstantSP>&) { throw RuntimeException("the plugin refused"); }

// An error of the embedding program's own, with something beyond its text.
class EmbedderError : public ForeignException {
public:
    // code survives only if the same object reaches the catch, so reading 42 proves the exception
    // was not rewrapped into a runtime error.
    EmbedderError(const std::string& text, int code) : ForeignException(text), code(code) {}
    int code;
};

ConstantSP embedderEntry(Heap*, std::vector<ConstantSP>&) { throw EmbedderError("raised by the embedder", 42); }

// Reports the user of the session bound to the given heap, or "none" when the heap is null or has
// no session.
ConstantSP heapUser(Heap* heap, std::vector<ConstantSP>&) {
    return new String(heap && heap->currentSession() ? heap->currentSession()->getUser() : std::string("none"));
}

ConstantSP intValue(int v) { return new Int(v); }

// Any script failure escapes as an exception; on success only the text of the result is kept.
std::string exec(const SessionSP& s, const std::string& script) {
    return DerevoDOLib::runScript(s, script)->getString();
}

}  // namespace

TEST(Runtime, StartsOnceCopiesItsArgumentsAndStops) {
    char program[] = "engine";
    char key[] = "-maxConnections";
    char value[] = "64";
    char* argv[] = {program, key, value, nullptr};
    DerevoDOLib::finalizeRuntime();  // whatever ran before in this process
    // argc is 3; the pair "-maxConnections" "64" is expected to show up as the dynamic config key
    // maxConnections with the text "64".
    DerevoDOLib::initializeRuntime(3, argv);
    // The arguments are not kept: overwriting them changes nothing.
    std::strcpy(value, "xx");
    EXPECT_TRUE(DerevoDOLib::isRuntimeStarted());
    ASSERT_FALSE(DerevoDOLib::getDynamicConfig("maxConnections").isNull());
    EXPECT_EQ(DerevoDOLib::getDynamicConfig("maxConnections")->getString(), "64");

    DerevoDOLib::initializeRuntime(0, nullptr);  // a second start is harmless
    EXPECT_TRUE(DerevoDOLib::isRuntimeStarted());

    DerevoDOLib::finalizeRuntime();
    EXPECT_FALSE(DerevoDOLib::isRuntimeStarted());
    // Sessions do not need a started runtime.
    SessionSP s = DerevoDOLib::createSession();
    EXPECT_EQ(exec(s, "1 + 2"), "3");

    // Restarted so that later tests in the process find a running runtime.
    DerevoDOLib::initializeRuntime(0, nullptr);
    EXPECT_TRUE(DerevoDOLib::isRuntimeStarted());
}

TEST(Session, IdsUserAndTheSelfLinkSlot) {
    SessionSP a = DerevoDOLib::createSession();
    SessionSP b = DerevoDOLib::createSession();
    EXPECT_NE(a->getSessionID(), b->getSessionID());
    EXPECT_EQ(a->getUser(), "admin");
    // The session's heap points back at the session.
    EXPECT_EQ(a->getHeap()->currentSession(), a.get());

    // Creators write the session's address right after the virtual-table pointer.
    Session* raw = a.get();
    std::memcpy(reinterpret_cast<char*>(raw) + sizeof(void*), &raw, sizeof(raw));
    // getSelfLink reads the slot just written, so it must use the same offset.
    EXPECT_EQ(a->getSelfLink(), raw);
}

TEST(Session, ExecuteWithVariablesAndByFunctionName) {
    SessionSP s = DerevoDOLib::createSession();
    // Names and values pair by position: x = 40 and y = 2 give 42.
    EXPECT_EQ(DerevoDOLib::runScriptWithVariables(s, "x + y", {"x", "y"}, {intValue(40), intValue(2)})->getInt(), 42);
    EXPECT_EQ(DerevoDOLib::runScriptWithVariables(s, "x * 10", {}, {})->getInt(), 400);  // variables stay bound

    exec(s, "def scale(v, k = 3) { return v * k }");
    std::vector<ConstantSP> args{intValue(5)};
    // Only v is passed, so k takes its default of 3, and 5 * 3 = 15.
    EXPECT_EQ(DerevoDOLib::callFunction(s, "scale", args)->getInt(), 15);
    std::vector<ConstantSP> none;
    EXPECT_THROW(DerevoDOLib::callFunction(s, "noSuchFunction", none), RuntimeException);

    // A bad variable name binds nothing and runs nothing.
    EXPECT_THROW(DerevoDOLib::runScriptWithVariables(s, "z", {"1st", "z"}, {intValue(1), intValue(1)}), RuntimeException);
    EXPECT_FALSE(s->isDefined("z"));
    // A null session is reported as an error.
    EXPECT_THROW(DerevoDOLib::runScript(SessionSP(), "1"), RuntimeException);
}

TEST(Session, ScriptErrorsAreHostExceptionsAndLeaveTheSessionUsable) {
    SessionSP s = DerevoDOLib::createSession();
    exec(s, "kept = 7");
    const char* failing[] = {"1 +", "undefinedName + 1", "kept = (1"};
    for (const char* script : failing) {
        SCOPED_TRACE(script);
        // Parse errors and unknown names both throw and record a message; the broken assignment
        // "kept = (1" leaves kept untouched.
        EXPECT_THROW(DerevoDOLib::runScript(s, script), RuntimeException);
        EXPECT_FALSE(s->getLastErrorMessage().empty());
    }
    EXPECT_EQ(exec(s, "kept"), "7");
    // A successful run clears the last error.
    EXPECT_TRUE(s->getLastErrorMessage().empty());
}

TEST(Session, UploadIsAllOrNothingAndUndefineRemoves) {
    SessionSP s = DerevoDOLib::createSession();
    EXPECT_TRUE(s->upload({"a", "b"}, {intValue(1), new String(std::string("two"))}));
    EXPECT_TRUE(s->isDefined("a"));
    EXPECT_EQ(s->getVariable("b")->getString(), "two");

    struct Case {
        std::vector<std::string> names;
        std::vector<ConstantSP> values;
    };
    // A count mismatch, a name containing a space and a null value are each refused as a whole, so
    // the valid name c is not bound either.
    const Case refused[] = {
        {{"c", "d"}, {intValue(1)}},
        {{"c", "bad name"}, {intValue(1), intValue(2)}},
        {{"c", "d"}, {intValue(1), ConstantSP()}},
    };
    for (const Case& c : refused) {
        EXPECT_FALSE(s->upload(c.names, c.values));
        EXPECT_FALSE(s->getLastErrorMessage().empty());
        EXPECT_FALSE(s->isDefined("c"));
    }

    ConstantSP a = s->getVariable("a");
    // The kind passed is the variable's own object type.
    EXPECT_TRUE(s->undefine("a", a->getObjectType(), false));
    EXPECT_FALSE(s->isDefined("a"));
    EXPECT_TRUE(s->getVariable("a").isNull());
    // Undefining an absent name returns false when not asked to throw, and throws when asked.
    EXPECT_FALSE(s->undefine("a", VAR, false));
    EXPECT_THROW(s->undefine("a", VAR, true), RuntimeException);
    EXPECT_THROW(DerevoDOLib::runScript(s, "a"), RuntimeException);

    exec(s, "def f() { return 1 }");
    EXPECT_TRUE(s->isFunctionDefined("f"));
    EXPECT_TRUE(s->undefine("f", DEF, false));
    EXPECT_FALSE(s->isFunctionDefined("f"));
}

TEST(Session, RunWritesTheResultToTheOutputAndKeepsTheLastError) {
    SessionSP s = DerevoDOLib::createSession();
    SmartPointer<RecordingOutput> out(new RecordingOutput());
    s->setOutput(OutputSP(out));
    exec(s, "def twice(x) { return x * 2 }");

    std::vector<ConstantSP> args{intValue(21)};
    // callFunction returns success and sends the result to the output: twice(21) writes 42.
    ASSERT_TRUE(s->callFunction("twice", args));
    ASSERT_EQ(out->written.size(), 1u);
    EXPECT_EQ(out->written[0]->getInt(), 42);

    std::vector<ConstantSP> none;
    // Calling twice without its argument fails and records a message, and no result is written.
    EXPECT_FALSE(s->callFunction("twice", none));
    EXPECT_NE(s->getLastErrorMessage(), "");
    EXPECT_FALSE(s->callFunction("missingFunction", none));
    // The message for an unknown function names that function.
    EXPECT_NE(s->getLastErrorMessage().find("missingFunction"), std::string::npos);
    Util::registerPluginFunction("TestPlugin", "refuse", &failingEntry, 0, 0);
    EXPECT_FALSE(s->callFunction("TestPlugin::refuse", none));
    // A plugin's RuntimeException text becomes the last error word for word, and none of these
    // failures wrote anything to the output.
    EXPECT_EQ(s->getLastErrorMessage(), "the plugin refused");
    EXPECT_EQ(out->written.size(), 1u);

    // A muted heap keeps results and printed text away from the output.
    s->getHeap()->setMute(true);
    EXPECT_TRUE(s->callFunction("twice", args));
    exec(s, "print(\"hidden\")");
    s->getHeap()->setMute(false);
    exec(s, "print(\"shown\")");
    // Neither the muted callFunction result nor the hidden print arrived; only "shown" did, and
    // the scripts run through exec added no written results.
    EXPECT_EQ(out->written.size(), 1u);
    ASSERT_EQ(out->messages.size(), 1u);
    EXPECT_EQ(out->messages[0], "shown");

    // Swapping the output back to none puts a discarding one in place.
    s->setOutput(OutputSP());
    EXPECT_FALSE(s->getOutput().isNull());
    EXPECT_TRUE(s->callFunction("twice", args));
    // The call succeeds, but the recording output is no longer attached and sees nothing.
    EXPECT_EQ(out->written.size(), 1u);
}

TEST(Session, ACallbacksOwnErrorLeavesRunAndCallFunctionAsItWasThrown) {
    SessionSP s = DerevoDOLib::createSession();
    Util::registerPluginFunction("TestPlugin", "embedder", &embedderEntry, 0, 1);
    exec(s, "def through(f, x) { return f(x) }");
    // The same callback, thrown from a direct call, through each, through a user function and
    // inside a select, must reach the host unchanged.
    const char* scripts[] = {"TestPlugin::embedder()", "each(TestPlugin::embedder, 1 2)",
                             "through(TestPlugin::embedder, 1)", "select TestPlugin::embedder(x) from table(1 2 as x)"};
    for (const char* script : scripts) {
        SCOPED_TRACE(script);
        try {
            DerevoDOLib::runScript(s, script);
            ADD_FAILURE() << "no error";
        } catch (const EmbedderError& e) {
            EXPECT_EQ(e.code, 42);
        }
        // The session still records the text as its last error.
        EXPECT_EQ(s->getLastErrorMessage(), "raised by the embedder");
    }
    // A script that catches it reads its text.
    EXPECT_EQ(exec(s, "try { TestPlugin::embedder() } catch (ex) { r = ex }; r"), "raised by the embedder");

    std::vector<ConstantSP> none;
    std::exception_ptr failure;
    // This overload reports failure through its return value and hands the thrown exception out
    // through failure instead of rethrowing it.
    EXPECT_FALSE(s->callFunction("TestPlugin::embedder", none, failure));
    EXPECT_EQ(s->getLastErrorMessage(), "raised by the embedder");
    ASSERT_TRUE(failure);
    try {
        std::rethrow_exception(failure);
    } catch (const EmbedderError& e) {
        EXPECT_EQ(e.code, 42);
    }
    // Any other failure is handed out as well, and the session goes on.
    failure = nullptr;
    EXPECT_FALSE(s->callFunction("missingFunction", none, failure));
    EXPECT_TRUE(failure);
    EXPECT_EQ(exec(s, "1 + 1"), "2");
}

TEST(Session, FunctionLookupTellsBuiltInsFromUserFunctions) {
    SessionSP s = DerevoDOLib::createSession();
    exec(s, "def mine(a, b = 1) { return a + b }");
    Util::registerPluginFunction("TestPlugin", "user", &heapUser, 0, 0);

    struct Case {
        const char* name;
        bool found;
        bool builtin;
    };
    const Case cases[] = {
        {"mine", true, false},
        {"version", true, true},
        {"TestPlugin::user", true, true},
        {"TestPlugin::absent", false, false},
        {"nothingByThisName", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Seeded with the opposite of the expected answer, so the check below proves that
        // findFunctionDef wrote the out-flag.
        bool builtin = !c.builtin;
        FunctionDefSP fn = s->findFunctionDef(c.name, builtin);
        EXPECT_EQ(!fn.isNull(), c.found);
        // Plugin functions count as built-ins; functions defined in script do not.
        if (c.found) EXPECT_EQ(builtin, c.builtin);
        EXPECT_EQ(s->getFunctionDef(c.name).isNull(), !c.found);
        // Lookup through the heap agrees with both session lookups.
        EXPECT_EQ(Util::getFuncDefFromHeap(s->getHeap().get(), c.name).isNull(), !c.found);
    }
    FunctionDefSP mine = s->getFunctionDef("mine");
    EXPECT_EQ(mine->getMinParamCount(), 1);
    // b has a default, so mine takes one or two arguments, and mine(1) = 1 + 1 = 2.
    EXPECT_EQ(mine->getMaxParamCount(), 2);
    std::vector<ConstantSP> args{intValue(1)};
    EXPECT_EQ(mine->call(s->getHeap().get(), args)->getInt(), 2);

    FunctionDefSP plugin = s->getFunctionDef("TestPlugin::user");
    EXPECT_EQ(plugin->getName(), "user");
    EXPECT_EQ(plugin->getModule(), "TestPlugin");
    EXPECT_EQ(plugin->getFullName(), "TestPlugin::user");
    std::vector<ConstantSP> none;
    // Called with the session's heap, the plugin sees that session's user, admin.
    EXPECT_EQ(plugin->call(s->getHeap().get(), none)->getString(), "admin");
    // A null heap finds nothing, even for a name the session defines.
    EXPECT_TRUE(Util::getFuncDefFromHeap(nullptr, "mine").isNull());
}

TEST(Session, PartialFunctionOverAUserFunction) {
    SessionSP s = DerevoDOLib::createSession();
    exec(s, "def affine(a, x, b) { return a * x + b }");
    FunctionDefSP p = Util::createPartialFunction(s->getFunctionDef("affine"),
                                                  {intValue(3), Expression::void_, intValue(1)});
    std::vector<ConstantSP> args{intValue(5)};
    EXPECT_EQ(p->call(s->getHeap().get(), args)->getInt(), 16);
}

TEST(Heap, ReachesTheSessionVariablesUntilTheSessionIsGone) {
    // Declared outside the block so that the heap outlives its session.
    HeapSP heap;
    {
        SessionSP s = DerevoDOLib::createSession();
        heap = s->getHeap();
        heap->setVariable("v", intValue(5));
        EXPECT_TRUE(heap->contains("v"));
        EXPECT_EQ(heap->getValue("v")->getInt(), 5);
        EXPECT_EQ(exec(s, "v + 1"), "6");
        // removeVariable reports true the first time and false once the name is already gone.
        EXPECT_TRUE(heap->removeVariable("v"));
        EXPECT_FALSE(heap->contains("v"));
        EXPECT_FALSE(heap->removeVariable("v"));
        EXPECT_THROW(heap->setVariable("not valid", intValue(1)), RuntimeException);
        heap->setVariable("w", intValue(1));
    }
    // With the session destroyed, the heap no longer reaches its variables and refuses new ones.
    EXPECT_EQ(heap->currentSession(), nullptr);
    EXPECT_FALSE(heap->contains("w"));
    EXPECT_TRUE(heap->getValue("w").isNull());
    EXPECT_THROW(heap->setVariable("w", intValue(1)), RuntimeException);
}

TEST(Session, FunctionValuesCalledFromAnotherThreadTakeTheSessionLock) {
    constexpr int rounds = 5000;
    SessionSP s = DerevoDOLib::createSession();
    exec(s, "hits = {}; hits[\"n\"] = 0; def hit() { hits[\"n\"] = hits[\"n\"] + 1 }");
    FunctionDefSP hit = s->getFunctionDef("hit");
    // Calls the function value directly with the session's heap from a second thread, while the
    // main thread runs scripts that change the same entry.
    std::thread callback([&] {
        for (int i = 0; i < rounds; ++i) {
            std::vector<ConstantSP> none;
            hit->call(s->getHeap().get(), none);
        }
    });
    for (int i = 0; i < rounds; ++i) exec(s, "hits[\"n\"] = hits[\"n\"] + 1");
    callback.join();
    // Each side adds 5000, so the total of 10000 holds only if the two never interleave inside an
    // increment.
    EXPECT_EQ(exec(s, "hits[\"n\"]"), std::to_string(2 * rounds));
}

TEST(Session, AFunctionValueOutlivesItsSession) {
    ConstantSP fn;
    {
        SessionSP s = DerevoDOLib::createSession();
        s->setOutput(OutputSP(new RecordingOutput()));
        // The script's result is an anonymous function value; the session is destroyed at the end
        // of the block.
        fn = DerevoDOLib::runScript(s, "def (x) { print(x); return x + 1 }");
    }
    ASSERT_EQ(fn->getType(), DT_FUNCTIONDEF);
    std::vector<ConstantSP> args{intValue(1)};
    // Called with a null heap after its session is gone: 1 + 1 = 2.
    EXPECT_EQ(static_cast<FunctionDef*>(fn.get())->call(nullptr, args)->getInt(), 2);
}

TEST(Session, TwoSessionsOnTwoThreadsStayApart) {
    constexpr int rounds = 300;
    SessionSP sessions[2] = {DerevoDOLib::createSession(), DerevoDOLib::createSession()};
    std::vector<std::thread> threads;
    std::string failures[2];
    for (int t = 0; t < 2; ++t) {
        // Exceptions are caught inside the thread and kept as text, because one escaping a
        // thread's function would end the process.
        threads.emplace_back([&, t] {
            try {
                SessionSP s = sessions[t];
                exec(s, "n = 0; def bump(k) { return k + 1 }");
                // Each session counts to 300 and tags itself with its thread's number, so any
                // crossed state shows up in n or tag.
                for (int i = 0; i < rounds; ++i) exec(s, "n = bump(n); tag = " + std::to_string(t));
            } catch (const std::exception& e) {
                failures[t] = e.what();
            }
        });
    }
    for (std::thread& th : threads) th.join();
    for (int t = 0; t < 2; ++t) {
        EXPECT_EQ(failures[t], "");
        EXPECT_EQ(sessions[t]->getVariable("n")->getInt(), rounds);
        EXPECT_EQ(sessions[t]->getVariable("tag")->getInt(), t);
    }
}

TEST(Session, OneSessionFromTwoThreadsIsSerialised) {
    constexpr int rounds = 500;
    SessionSP s = DerevoDOLib::createSession();
    exec(s, "n = 0");
    // One worker only runs scripts; the other also calls a built-in and uploads between its
    // increments, so n reaches 1000 only if each of these entry points is serialised against the
    // others.
    auto work = [&](bool byScript) {
        for (int i = 0; i < rounds; ++i) {
            if (byScript) {
                exec(s, "n = n + 1");
            } else {
                std::vector<ConstantSP> args{new String(std::string("n"))};
                s->callFunction("defined", args);
                s->upload({"other"}, {intValue(i)});
                exec(s, "n = n + 1");
            }
        }
    };
    std::thread a(work, true), b(work, false);
    a.join();
    b.join();
    EXPECT_EQ(s->getVariable("n")->getInt(), 2 * rounds);
}

}  // namespace session_test
