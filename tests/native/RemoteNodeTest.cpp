/*
 * Starts the runtime as a node serving sessions on a loopback port and drives it from a local
 * session through the client operators xdb and remoteRun. The fixture restarts the runtime for
 * every test with a fresh temporary home directory, a free port and an admin password, then
 * restores the home and deletes the directory afterwards. connect and run wrap the operators with
 * the local session's heap. The tests cover one session per handle, calls by function name or
 * value, variables bound by runSQL, refusal messages, node errors, a stopped node, a listener that
 * never answers and a bad port argument.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "../../base/pellan/src/runtime/RemoteNode.h"
#include "DerevoDOLib.h"
#include "LoopbackPort.h"
#include "ContainerUtil.h"
#include "Dictionary.h"
#include "Expression.h"
#include "FunctionDef.h"
#include "Heap.h"
#include "OperatorImp.h"
#include "Scalar.h"
#include "Session.h"
#include "SystemUtil.h"

// Its own namespace: the file may share a unity batch with other tests.
namespace remote_node_test {

using namespace qrn;

namespace {

// A process that serves its sessions on a loopback port, and a local session
// to call the client operators from.
class RemoteNodeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Stops any runtime still running so this test's arguments take effect in the initialize
        // below.
        DerevoDOLib::finalizeRuntime();
        // The node keeps its users under its home directory: a fresh one per test.
        char dir[] = "/tmp/remote-node-test-XXXXXX";
        // mkdtemp rewrites the trailing XXXXXX of dir in place, so dir then holds the created
        // path; nullptr means it failed.
        ASSERT_NE(::mkdtemp(dir), nullptr);
        home = dir;
        // Saved so TearDown can restore the process-wide home for later tests.
        savedHome = Util::HOME_DIR;
        Util::HOME_DIR = home;
        port = freeLoopbackPort();
        std::string portText = std::to_string(port);
        std::vector<std::string> args{"node", "-port", portText, "-adminPassword", "pw"};
        std::vector<char*> argv;
        // argv points into the strings of args, so args must outlive the call; argc is 5 and
        // leaves out the closing nullptr.
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        DerevoDOLib::initializeRuntime(static_cast<int>(args.size()), argv.data());
        local = DerevoDOLib::createSession();
    }
    void TearDown() override {
        // The node is stopped before the home is restored and its directory deleted.
        DerevoDOLib::finalizeRuntime();
        Util::HOME_DIR = savedHome;
        std::filesystem::remove_all(home);
    }

    // The defaults log in as the admin set up in SetUp; each call is a new login with its own
    // handle.
    ConstantSP connect(const std::string& user = "admin", const std::string& password = "pw") {
        std::vector<ConstantSP> args{new String("localhost"), new Int(port), new String(user), new String(password)};
        return OperatorImp::xdb(heap(), args);
    }
    ConstantSP run(const ConstantSP& handle, const std::string& script) {
        std::vector<ConstantSP> args{handle, new String(script)};
        return OperatorImp::remoteRun(heap(), args);
    }
    // Borrowed from the local session, valid only while `local` lives.
    Heap* heap() { return local->getHeap().get(); }

    int port = 0;
    SessionSP local;
    std::string home, savedHome;
};

TEST_F(RemoteNodeTest, ScriptsRunInTheHandlesOwnSessionOnTheNode) {
    ConstantSP h = connect();
    EXPECT_EQ(h->getType(), DT_RESOURCE);
    // The second call sees x = 41 left by the first and returns 82, so state persists within a
    // handle.
    EXPECT_EQ(run(h, "x = 41\nx + 1")->getLong(), 42);
    EXPECT_EQ(run(h, "x * 2")->getLong(), 82);
    // A second login is a second session: x is unknown there.
    ConstantSP other = connect();
    EXPECT_THROW(run(other, "x"), RuntimeException);
    // Nothing reached the local session.
    EXPECT_FALSE(local->isDefined("x"));
}

TEST_F(RemoteNodeTest, FunctionsAreCalledByNameOrValueWithMarshalledArguments) {
    ConstantSP h = connect();
    run(h, "def addOn(a, b) { return a + b }");
    // A function named by string, followed by its arguments, which are sent to the node.
    std::vector<ConstantSP> byName{h, new String("addOn"), new Int(1), new Int(2)};
    EXPECT_EQ(OperatorImp::remoteRun(heap(), byName)->getLong(), 3);
    ConstantSP runSql = local->getFunctionDef("runSQL");
    ASSERT_FALSE(runSql.isNull());
    // runSQL is passed as a function value; the node evaluates the text 7 * 6 and returns 42.
    std::vector<ConstantSP> noVars{h, runSql, new String("7 * 6"), Expression::void_};
    EXPECT_EQ(OperatorImp::remoteRun(heap(), noVars)->getLong(), 42);
}

TEST_F(RemoteNodeTest, RunSqlBindsItsVariablesOnTheNode) {
    ConstantSP h = connect();
    // The dictionary binds y = 5 for `y + 1`, giving 6; the later `y` shows the binding stays in
    // the handle's session.
    ConstantSP vars = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP());
    vars->set(new String("y"), new Int(5));
    std::vector<ConstantSP> args{h, local->getFunctionDef("runSQL"), new String("y + 1"), Expression::void_, vars};
    EXPECT_EQ(OperatorImp::remoteRun(heap(), args)->getLong(), 6);
    EXPECT_EQ(run(h, "y")->getLong(), 5);
}

TEST_F(RemoteNodeTest, RefusalsAndNodeErrorsArriveAsExceptions) {
    EXPECT_THROW(connect(""), RuntimeException);  // no user name
    // Wrong password, unknown user and empty password must all give this same message.
    for (auto [user, password] : {std::pair<std::string, std::string>{"admin", "wrong"}, {"nobody", "pw"}, {"admin", ""}}) {
        try {
            connect(user, password);
            FAIL() << "logged in as " << user;
        } catch (const RuntimeException& e) {
            EXPECT_STREQ(e.what(), "The user name or password is incorrect");
        }
    }
    ConstantSP h = connect();
    try {
        run(h, "undefinedName + 1");
        FAIL() << "expected the node's error";
    } catch (const RuntimeException& e) {
        // The node's error text has to name the undefined identifier.
        EXPECT_NE(std::string(e.what()).find("undefinedName"), std::string::npos) << e.what();
    }
    // The connection survives an error.
    EXPECT_EQ(run(h, "1 + 1")->getLong(), 2);
    // An Int in the handle's place must be rejected.
    std::vector<ConstantSP> notAHandle{new Int(1), new String("1")};
    EXPECT_ANY_THROW(OperatorImp::remoteRun(heap(), notAHandle));
}

TEST_F(RemoteNodeTest, AStoppedNodeRefusesNewLoginsAndClosesOldOnes) {
    ConstantSP h = connect();
    // Stopping the runtime both refuses new logins and breaks the existing handle.
    DerevoDOLib::finalizeRuntime();
    EXPECT_THROW(connect(), RuntimeException);
    EXPECT_THROW(run(h, "1"), RuntimeException);
}

// A listener that never answers (a node out of descriptors leaves connections in its backlog): the
// login waits its bounded time and then fails in words, and the socket is let go.
TEST(RemoteNodeClient, ALoginTheNodeNeverAnswersFailsAfterItsWait) {
    // Bound to port 0, so the system picks a free port, read back with getsockname; it never
    // accepts, so connections only sit in the backlog.
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(addr);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length), 0);
    int port = ntohs(addr.sin_port);
    std::string message;
    try {
        // The last argument is the wait in milliseconds, which the expected message quotes as 300
        // ms.
        remote::NodeClient client("127.0.0.1", port, "admin", "pw", 300);
    } catch (const RuntimeException& e) {
        message = e.what();
    }
    ::close(listener);
    EXPECT_EQ(message, "Couldn't log in to 127.0.0.1:" + std::to_string(port) + ": the node did not answer within 300 ms");
}

// A port that is not a number must throw and leave the runtime not started.
TEST(RemoteNodeStart, ABadPortArgumentFailsTheStart) {
    DerevoDOLib::finalizeRuntime();
    std::string a0 = "node", a1 = "-port", a2 = "notaport";
    char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
    EXPECT_THROW(DerevoDOLib::initializeRuntime(3, argv), RuntimeException);
    EXPECT_FALSE(DerevoDOLib::isRuntimeStarted());
}

}  // namespace

}  // namespace remote_node_test
