// The client side of remote nodes: xdb logs in and returns a handle,
// remoteRun runs a script or calls a function on the node behind a handle,
// runSQL runs a script with variables in the calling session (what a remote
// connection asks the node to call).
#include <memory>
#include <mutex>

#include "DerevoDOLib.h"
#include "Expression.h"
#include "FunctionDef.h"
#include "Heap.h"
#include "OperatorImp.h"
#include "RemoteNode.h"
#include "Scalar.h"
#include "ScriptInterpreter.h"
#include "Session.h"
#include "SystemFunction.h"
#include "../functions/FunctionSupport.h"
#include "../functions/Registry.h"

namespace qrn {

namespace {

using builtin::Call;

// A RESOURCE scalar holding one logged-in connection; copies share it and the
// connection closes with the last of them.
class RemoteHandle : public Constant {
public:
    // The handle takes one share of the client; it never opens or closes a connection itself, and
    // the NodeClient goes when its last share does.
    explicit RemoteHandle(std::shared_ptr<remote::NodeClient> client)
        : Constant(DF_SCALAR, DT_RESOURCE, SYSTEM), client_(std::move(client)) {}
    ~RemoteHandle() override = default;

    using Constant::getScript;
    using Constant::getString;
    using Constant::getValue;

    // The script text is the call that made the handle, without user or password: host "localhost"
    // and port 8848 give xdb("localhost", 8848).
    std::string getScript() const override { return getString(); }
    std::string getString() const override {
        return "xdb(\"" + client_->host() + "\", " + std::to_string(client_->port()) + ")";
    }
    DATA_TYPE getRawType() const override { return DT_RESOURCE; }
    // Both make a new handle over the same shared client rather than a second connection.
    ConstantSP getInstance() const override { return new RemoteHandle(client_); }
    ConstantSP getValue() const override { return new RemoteHandle(client_); }
    bool isRemote() const override { return true; }

    remote::NodeClient& client() const { return *client_; }

private:
    std::shared_ptr<remote::NodeClient> client_;
};

// Accepts only a non-null STRING or SYMBOL scalar; anything else fails through builtin::fail with
// the function's name and, for example, "The host must be a string".
std::string textArgument(const ConstantSP& arg, const char* function, const char* what) {
    if (arg.isNull() || !arg->isScalar() || (arg->getType() != DT_STRING && arg->getType() != DT_SYMBOL))
        builtin::fail(function, std::string(what) + " must be a string");
    return arg->getString();
}

RemoteHandle& handleArgument(const ConstantSP& arg, const char* function) {
    // dynamic_cast turns away every other RESOURCE scalar, so only a handle made by xdb gets
    // through; a null argument fails the same way.
    RemoteHandle* handle = arg.isNull() ? nullptr : dynamic_cast<RemoteHandle*>(arg.get());
    if (!handle) builtin::fail(function, "The first argument must be a handle returned by xdb");
    return *handle;
}

// ---- xdb(host, port, [user], [password]) -> handle

ConstantSP xdb(Call& c) {
    std::string host = textArgument(c[0], c.name, "The host");
    // Only a non-null integral scalar passes here; the range 1 to 65535 is enforced by the
    // NodeClient constructor, which throws "Invalid port".
    if (c[1].isNull() || !c[1]->isScalar() || c[1]->getCategory() != INTEGRAL || c[1]->isNull())
        c.fail("The port must be an integer");
    // Without a third argument the user is "admin".
    std::string user = c.size() > 2 ? textArgument(c[2], c.name, "The user name") : std::string("admin");
    std::string password = c.size() > 3 ? textArgument(c[3], c.name, "The password") : std::string();
    // The NodeClient constructor connects and logs in before returning, so a bad host, a refused
    // login or a timeout makes xdb throw instead of returning a dead handle.
    return new RemoteHandle(std::make_shared<remote::NodeClient>(host, c[1]->getInt(), user, password));
}

// ---- remoteRun(handle, script) or remoteRun(handle, function, args...)

ConstantSP runOnNode(std::vector<ConstantSP>& args, const char* fn, bool compressed = false) {
    RemoteHandle& handle = handleArgument(args[0], fn);
    const ConstantSP& target = args[1];
    if (target.isNull()) builtin::fail(fn, "The script or function is empty");
    std::string name;
    // A function definition is always sent as a call by its name, even with no further arguments;
    // a text target is a script only when there are exactly two arguments.
    if (target->getType() == DT_FUNCTIONDEF) {
        name = static_cast<FunctionDef*>(target.get())->getName();
    } else {
        name = textArgument(target, fn, "The script or function name");
        if (args.size() == 2) return handle.client().runScript(name, compressed);
    }
    // Arguments after the second are passed in order: remoteRun(h, "add", 1, 2) calls add with 1
    // and 2 on the node.
    std::vector<ConstantSP> callArgs(args.begin() + 2, args.end());
    return handle.client().callFunction(name, callArgs, compressed);
}

ConstantSP remoteRun(Call& c) { return runOnNode(c.args, c.name); }

// remoteRunWithCompression(handle, script) or (handle, function, args...): remoteRun with the request and
// the reply LZ4-compressed on the wire, for large arguments and results.
ConstantSP remoteRunWithCompression(Call& c) {
    return runOnNode(c.args, c.name, true);
}

// Nodes speak one wire version, so the compatible form runs as remoteRun does.
ConstantSP remoteRunCompatible(Call& c) {
    return runOnNode(c.args, c.name);
}

// ---- runSQL(script, [unused], [variables]) -> the script's value in the calling session

ConstantSP runSQL(Call& c) {
    std::string script = textArgument(c[0], c.name, "The script");
    // runSQL uses no connection: it runs in the caller's own session and throws when the call has
    // no heap or the heap has no session.
    Session* session = c.heap ? c.heap->currentSession() : nullptr;
    if (!session) throw RuntimeException(std::string(c.name) + "() needs a session");
    // The second argument is never read; a missing, null or nothing third argument binds no
    // variables.
    if (c.size() > 2 && !c[2].isNull() && !c[2]->isNothing()) {
        const ConstantSP& vars = c[2];
        if (!vars->isDictionary() || (vars->getKeyType() != DT_STRING && vars->getKeyType() != DT_SYMBOL))
            c.fail("The variables must be a dictionary with string keys");
        ConstantSP keys = vars->keys();
        ConstantSP values = vars->values();
        std::vector<std::string> names;
        std::vector<ConstantSP> bound;
        // Keys and values are walked by position, so each name is bound to the value at the same
        // index.
        for (INDEX i = 0; i < keys->size(); ++i) {
            names.push_back(keys->getString(i));
            bound.push_back(values->get(i));
        }
        // Variables are uploaded before the script runs so that it sees them; a failed upload
        // throws the session's message and the script is not run.
        if (!session->upload(names, bound)) throw RuntimeException(session->getLastErrorMessage());
    }
    return session->run(script);
}

}  // namespace

namespace remote {

// Fills host and port from an xdb handle; for anything else it answers false and leaves both
// untouched.
bool handleAddress(const ConstantSP& handle, std::string& host, int& port) {
    auto* h = handle.isNull() ? nullptr : dynamic_cast<RemoteHandle*>(handle.get());
    if (!h) return false;
    host = h->client().host();
    port = h->client().port();
    return true;
}

// Hands out the login the handle was made with, password included; false, with nothing written,
// for anything but an xdb handle.
bool handleLogin(const ConstantSP& handle, std::string& user, std::string& password) {
    auto* h = handle.isNull() ? nullptr : dynamic_cast<RemoteHandle*>(handle.get());
    if (!h) return false;
    user = h->client().user();
    password = h->client().password();
    return true;
}

}  // namespace remote

ConstantSP OperatorImp::xdb(Heap* heap, std::vector<ConstantSP>& args) {
    // These entry points check the argument count, wrap heap and arguments in a Call and forward
    // to the same functions the family below registers.
    checkFunctionArgumentCount("xdb", 2, 4, args.size());
    Call c{heap, args, "xdb"};
    return qrn::xdb(c);
}

ConstantSP OperatorImp::remoteRun(Heap* heap, std::vector<ConstantSP>& args) {
    checkFunctionArgumentCount("remoteRun", 2, 1024, args.size());
    Call c{heap, args, "remoteRun"};
    return qrn::remoteRun(c);
}

// Each entry ties a script name to its function, its minimum and maximum argument counts and the
// usage text.
const builtin::Family remoteFunctions{{
    builtin::fn<"xdb", &xdb>(2, 4, builtin::Kind::System, "xdb(host, port, [userId], [password])"),
    builtin::fn<"remoteRun", &remoteRun>(2, 1024, builtin::Kind::System,
                                         "remoteRun(handle, script) or remoteRun(handle, function, args...)"),
    builtin::fn<"remoteRunCompatible", &remoteRunCompatible>(2, 1024, builtin::Kind::System,
                                                             "remoteRunCompatible(handle, script) or remoteRunCompatible(handle, function, args...)"),
    builtin::fn<"remoteRunWithCompression", &remoteRunWithCompression>(2, 1024, builtin::Kind::System,
                                                                       "remoteRunWithCompression(handle, script) or remoteRunWithCompression(handle, function, args...)"),
    builtin::fn<"runSQL", &runSQL>(1, 3, builtin::Kind::System, "runSQL(script, [unused], [variables])"),
}};

}  // namespace qrn
