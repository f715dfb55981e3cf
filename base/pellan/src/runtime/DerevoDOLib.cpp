#include "DerevoDOLib.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>

#include "Concurrent.h"
#include "../streaming/Persistence.h"
#include "Logger.h"
#include "DerevoDOFunctions.h"
#include "FunctionDef.h"
#include "RemoteNode.h"
#include "Scalar.h"
#include "ScriptInterpreter.h"
#include "Session.h"
#include "StreamEngineThreads.h"
#include "../streaming/Subscriptions.h"
#include "WorkerPool.h"

namespace qrn {

namespace {

struct RuntimeState {
    Mutex mutex;  // start and stop
    std::atomic<bool> started{false};
    Mutex configMutex;
    std::map<std::string, ConstantSP> config;
};

RuntimeState& runtimeState() {
    static RuntimeState* state = new RuntimeState();  // never destroyed: usable from exit handlers
    return *state;
}

// Built-ins reachable by id, for callers that cache ids (statistics code).
const char* const FUNCTION_IDS[] = {"max", "imax", "deltas", "prev", "cummax", "sub",
                                    "ratio", "std", "skew", "kurtosis", "covar"};

void registerFunctionIds() {
    script::FunctionRegistry& r = script::FunctionRegistry::global();
    for (QRNfunc id = 0; id < static_cast<QRNfunc>(sizeof(FUNCTION_IDS) / sizeof(FUNCTION_IDS[0])); ++id) {
        const script::SystemFunction* fn = r.find(FUNCTION_IDS[id]);
        if (fn != nullptr && !fn->def.isNull()) DerevoDOFunctions::registerFunction(id, fn->def);
    }
}

// A start argument "-name" followed by a value that does not start with '-'.
void readStartArguments(int argc, char** argv) {
    if (argv == nullptr) return;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (arg == nullptr || arg[0] != '-' || arg[1] == '\0') continue;
        // The first administrator password goes to the user store only, never to the readable configuration.
        if (std::strcmp(arg, "-adminPassword") == 0) {
            ++i;
            continue;
        }
        if (i + 1 < argc && argv[i + 1] != nullptr && argv[i + 1][0] != '-') {
            DerevoDOLib::setDynamicConfig(std::string(arg + 1), new String(std::string(argv[i + 1])));
            ++i;
        }
    }
}

// The value of a start argument "-port", 0 when there is none; this call's
// arguments only, so a later start without it serves nothing.
int nodePortArgument(int argc, char** argv) {
    if (argv == nullptr) return 0;
    for (int i = 1; i + 1 < argc; ++i) {
        if (argv[i] == nullptr || std::strcmp(argv[i], "-port") != 0 || argv[i + 1] == nullptr) continue;
        char* end = nullptr;
        long port = std::strtol(argv[i + 1], &end, 10);
        if (*argv[i + 1] == '\0' || *end != '\0' || port <= 0 || port > 65535)
            throw RuntimeException(std::string("The port must be a number from 1 to 65535: ") + argv[i + 1]);
        return static_cast<int>(port);
    }
    return 0;
}

// The value of "-adminPassword" (whatever it starts with), empty when absent.
std::string adminPasswordArgument(int argc, char** argv) {
    if (argv == nullptr) return std::string();
    for (int i = 1; i + 1 < argc; ++i)
        if (argv[i] != nullptr && std::strcmp(argv[i], "-adminPassword") == 0 && argv[i + 1] != nullptr)
            return argv[i + 1];
    return std::string();
}

Session& checkedSession(const SessionSP& session) {
    if (session.isNull()) throw RuntimeException("The session is invalid");
    return *session;
}

}  // namespace

void DerevoDOLib::initializeRuntime(int argc, char** argv) {
    RuntimeState& st = runtimeState();
    LockGuard<Mutex> guard(&st.mutex);
    if (st.started.load()) return;
    readStartArguments(argc, argv);
    registerFunctionIds();
    // "-port n" makes this process a node serving its sessions on 127.0.0.1:n.
    if (int port = nodePortArgument(argc, argv); port != 0)
        remote::startNodeServer(port, adminPasswordArgument(argc, argv));
    st.started.store(true);
}

// Joins every thread the runtime runs: the node's, the subscription workers,
// the built-in stream engines' (which are dropped) and the persistence
// writers' (logs are flushed and closed). Called holding no lock a handler
// may wait for.
void DerevoDOLib::finalizeRuntime() {
    RuntimeState& st = runtimeState();
    LockGuard<Mutex> guard(&st.mutex);
    // No thread of the runtime outlives it: requests from outside end first,
    // then subscription handlers, which may append to engines, then engine
    // timers, which may append to persisted tables, then the log writers.
    remote::stopNodeServer();
    streaming::stopSubscriptions();
    if (!stopStreamEngines(60000)) LOG_WARN("A stream engine thread was still running a minute after the runtime stopped");
    closeAllPersistence();
    st.started.store(false);
}

void DerevoDOLib::stopServing() { remote::stopNodeServer(); }

bool DerevoDOLib::isRuntimeStarted() { return runtimeState().started.load(); }

SessionSP DerevoDOLib::createSession() { return SessionSP(new Session()); }

SessionSP DerevoDOLib::createSession(const std::string& user) {
    SessionSP session(new Session());
    session->setUser(user);
    return session;
}

ConstantSP DerevoDOLib::runScript(const SessionSP& session, const std::string& script) {
    return checkedSession(session).run(script);
}

ConstantSP DerevoDOLib::runScriptWithVariables(const SessionSP& session, const std::string& script,
                                               const std::vector<std::string>& names,
                                               const std::vector<ConstantSP>& values) {
    Session& s = checkedSession(session);
    LockGuard<Mutex> guard(s.getMutex());
    if (!s.upload(names, values)) throw RuntimeException(s.getLastErrorMessage());
    return s.run(script);
}

ConstantSP DerevoDOLib::callFunction(const SessionSP& session, const std::string& functionName,
                                     std::vector<ConstantSP>& arguments) {
    Session& s = checkedSession(session);
    LockGuard<Mutex> guard(s.getMutex());
    FunctionDefSP fn = s.getFunctionDef(functionName);
    if (fn.isNull()) throw RuntimeException("Can't recognize function name " + functionName);
    ConstantSP result = fn->call(s.getHeap().get(), arguments);
    return result;
}

ConstantSP DerevoDOLib::getDynamicConfig(const std::string& key) {
    RuntimeState& st = runtimeState();
    LockGuard<Mutex> guard(&st.configMutex);
    auto it = st.config.find(key);
    return it == st.config.end() ? ConstantSP() : it->second;
}

void DerevoDOLib::setDynamicConfig(const std::string& key, const ConstantSP& value) {
    if (key.empty()) throw RuntimeException("The configuration key is empty");
    if (value.isNull() || !value->isScalar())
        throw RuntimeException("The value of configuration parameter " + key + " must be a scalar");
    ConstantSP stored = value->getValue();
    if (key == parallel::kWorkersKey) parallel::configureWorkers(stored->getString());
    if (key == parallel::kChunkRowsKey) parallel::configureChunkRows(stored->getString());
    RuntimeState& st = runtimeState();
    LockGuard<Mutex> guard(&st.configMutex);
    st.config[key] = stored;
}

}  // namespace qrn
