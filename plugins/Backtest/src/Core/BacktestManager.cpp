// The engine registry and the plugin functions: creation with its callbacks,
// locking, feeding, ending, stopping and removing engines, orders and getters.
#include <atomic>
#include <map>
#include <mutex>

#include "AccountOperations.h"
#include "ArgStream.h"
#include "BacktestEngine.h"
#include "BacktestEngineConstants.h"
#include "BacktestEngineRegistry.h"
#include "BacktestService.h"
#include "BasicTable.h"
#include "ContainerUtil.h"
#include "Dictionary.h"
#include "Exceptions.h"
#include "FunctionDef.h"
#include "FunctionUtil.h"
#include "Scalar.h"
#include "ScalarUtil.h"
#include "Heap.h"
#include "ScriptInterpreter.h"
#include "Session.h"
#include "SystemFunction.h"
#include "Table.h"
#include "VectorUtil.h"
#include "Crypto/Cryptocurrency.h"
#include "Void.h"
#include "PluginBasics.h"

namespace qrn::BacktestPlugin {

namespace {

ConstantSP voidResult() { return new Void(); }

[[noreturn]] void badArg(const std::string& fn, const std::string& message) {
    throw IllegalArgumentException(fn, PREFIX + message);
}

bool absent(const std::vector<ConstantSP>& args, size_t i) {
    return args.size() <= i || args[i].isNull() || args[i]->getType() == DT_VOID;
}

bool isStringScalar(const ConstantSP& v) { return v->isScalar() && v->getType() == DT_STRING; }

std::string sessionUser(Heap* heap) {
    return heap != nullptr && heap->currentSession() != nullptr ? heap->currentSession()->getUser() : std::string();
}

bool isAdminUser(Heap* heap, const std::string& user) {
    try {
        FunctionDefSP access = Util::getFuncDefFromHeap(heap, "getUserAccess");
        if (access.isNull()) throw RuntimeException("getUserAccess is not available.");
        std::vector<ConstantSP> args{new String(user)};
        ConstantSP row = access->call(heap, args);
        if (!row->isTable()) throw RuntimeException("getUserAccess did not answer a table.");
        ConstantSP admin = row.getAs<Table>()->getColumn("isAdmin");
        return !admin.isNull() && admin->size() > 0 && admin->getBool(0);
    } catch (const std::exception& e) {
        fail("Fail to get access info for user: " + user + ", " + e.what());
    }
}

// An engine without a recorded owner belongs to everybody.
bool ownedByAnother(Heap* heap, const BacktestEngine& engine) {
    return !engine.owner.empty() && engine.owner != sessionUser(heap);
}

void engineCloseProcedure(Heap*, std::vector<ConstantSP>&) {}

FunctionDefSP closeProcedure() {
    static FunctionDefSP proc = Util::createSystemProcedure("backtestEngine onClose()", engineCloseProcedure, 1, 1);
    return proc;
}

// The registry: ids come from a counter and are never reused, so a stale
// handle can never reach a newer engine.
class BacktestManager {
public:
    static BacktestManager& instance() {
        static BacktestManager manager;
        return manager;
    }

    std::mutex managerMutex;  // creation, removal and stopping

    long long nextId() { return ++idCounter; }

    void add(long long id, const std::string& name, const BacktestEngineSP& engine) {
        std::lock_guard<std::mutex> g(registryMutex);
        names[id] = name;
        engines[id] = engine;
    }
    void remove(long long id) {
        std::lock_guard<std::mutex> g(registryMutex);
        names.erase(id);
        engines.erase(id);
    }
    BacktestEngineSP find(long long id) {
        std::lock_guard<std::mutex> g(registryMutex);
        auto it = engines.find(id);
        return it == engines.end() ? BacktestEngineSP() : it->second;
    }
    std::vector<std::pair<long long, std::string>> list() {
        std::lock_guard<std::mutex> g(registryMutex);
        return {names.begin(), names.end()};
    }

private:
    std::atomic<long long> idCounter{0};
    std::mutex registryMutex;  // held only for the map operations themselves
    std::map<long long, std::string> names;
    std::map<long long, BacktestEngineSP> engines;
};

// Holds one engine lock taken with tryLock; released at scope end.
class EngineLock {
public:
    EngineLock() = default;
    EngineLock(const EngineLock&) = delete;
    EngineLock& operator=(const EngineLock&) = delete;
    ~EngineLock() { release(); }
    void adopt(Mutex* m) {
        release();
        mutex = m;
    }
    void release() {
        if (mutex) mutex->unlock();
        mutex = nullptr;
    }
    // Hands the held lock to the caller.
    void detach() { mutex = nullptr; }

private:
    Mutex* mutex = nullptr;
};

BacktestEngineSP findEngineById(long long id, const char* fn) {
    BacktestEngineSP engine = BacktestManager::instance().find(id);
    if (engine.isNull()) badArg(fn, "The first arg must be a valid backtest engine.");
    return engine;
}

// The engine whose feed runs on this thread: its callbacks' calls (orders, positions) find it
// without the registry. The feed holds the engine and its lock for the whole run, so it can
// neither go nor be dropped meanwhile.
struct RunningEngine {
    long long id = -1;
    const BacktestEngineSP* engine = nullptr;
};
thread_local RunningEngine runningEngine;

// Marks `engine` as running on this thread for its scope; a feed started from a callback of
// another engine's feed restores that one after it.
class RunningEngineScope {
public:
    explicit RunningEngineScope(const BacktestEngineSP& engine) : previous(runningEngine) {
        runningEngine = {engine->getId(), &engine};
    }
    ~RunningEngineScope() { runningEngine = previous; }
    RunningEngineScope(const RunningEngineScope&) = delete;
    RunningEngineScope& operator=(const RunningEngineScope&) = delete;

private:
    RunningEngine previous;
};

BacktestEngineSP findEngine(const ConstantSP& handle, const char* fn) {
    if (handle.isNull() || !handle->isScalar() || (handle->getType() != DT_RESOURCE && handle->getType() != DT_LONG))
        badArg(fn, "The first arg must be a valid backtest engine.");
    long long id = handle->getLong();
    if (id == runningEngine.id) return *runningEngine.engine;
    return findEngineById(id, fn);
}

const BacktestEngineSP& lockFound(const BacktestEngineSP& engine, EngineLock& lock) {
    if (!engine->mutex.tryLock()) fail("Other threads is using this backtest engine.");
    lock.adopt(&engine->mutex);
    return engine;
}

BacktestEngineSP lockEngine(const std::vector<ConstantSP>& args, EngineLock& lock) {
    return lockFound(findEngine(args.empty() ? ConstantSP() : args[0], "lockBacktestEngine"), lock);
}

BacktestEngineSP lockEngine(const ConstantSP& handle, EngineLock& lock) {
    return lockFound(findEngine(handle, "lockBacktestEngine"), lock);
}

void checkEngineStatus(const BacktestEngineSP& engine) {
    if (!engine->isEnded()) return;
    ConstantSP status = engine->getStatusTable();
    std::string message = status.getAs<Table>()->getColumn(3)->getString(0);
    if (status.getAs<Table>()->getColumn(2)->getString(0) == "FATAL")
        fail("The engine was terminated due to receiving an error.(Error msg: " + message + ")");
    fail("The engine was terminated due to receiving the END quotation.");
}

// Texts as literals: the message is made only for a refusal (an order or getPosition asks this per call).
std::string optionalString(const std::vector<ConstantSP>& args, size_t i, const char* fn, const char* message) {
    if (absent(args, i)) return "";
    if (!isStringScalar(args[i])) badArg(fn, message);
    return args[i]->getString();
}

// The engine's per-account operations when it keeps several accounts; null otherwise.
AccountOperations* accountsOf(const BacktestEngineSP& engine) {
    // Only the multi-asset group keeps accounts: other engines answer without a cast.
    if (engine->config.strategy.code != MULTI_ASSET) return nullptr;
    return dynamic_cast<AccountOperations*>(engine.get());
}

std::string accountArg(const std::vector<ConstantSP>& args, size_t index, const char* fn) {
    return optionalString(args, index, fn, "account should be string scalar.");
}

void checkNewName(BacktestManager& manager, const std::string& name) {
    if (name.empty()) badArg("createBacktestEngine", "Name cannot be empty.");
    for (const auto& [id, existing] : manager.list())
        if (existing == name) badArg("createBacktestEngine", "Already have a engine with the same name " + name + ".");
}

// ---- creation

ConstantSP createEngineImpl(Heap* heap, std::vector<ConstantSP>& args, bool jit, bool createdByCreateBacktester) {
    BacktestManager& manager = BacktestManager::instance();
    std::lock_guard<std::mutex> guard(manager.managerMutex);
    if (args.size() < 2) badArg("createBacktestEngine", "An engine needs a name and a configuration.");
    if (!isStringScalar(args[0])) badArg("createBacktestEngine", "Name must be a string scalar.");
    std::string name = args[0]->getString();
    checkNewName(manager, name);
    const ConstantSP& dict = args[1];
    if (!dict->isDictionary()) badArg("createBacktestEngine", "Config must be a dictionary.");
    if (dict->getKeyType() != DT_STRING || dict->getType() != DT_ANY)
        badArg("createBacktestEngine", "Config must be a <string, any> dictionary.");
    BacktestConfig config;
    config.configDict = dict->getValue();
    getBacktestConfig(config, config.configDict, createdByCreateBacktester, jit);
    if (jit) {
        FunctionDefSP isJit = Util::getFuncDefFromHeap(heap, "isJIT");
        if (!isJit.isNull()) {
            std::vector<ConstantSP> none;
            if (!isJit->call(heap, none)->getBool()) fail("This version of quorindb doesn't support JIT function.");
        }
        FunctionDefSP compilable = Util::getFuncDefFromHeap(heap, "setGlobalAVCompilable");
        if (!compilable.isNull()) {
            std::vector<ConstantSP> yes{new Bool(true)};
            compilable->call(heap, yes);
        }
    }
    int group = config.strategy.code;
    ConstantSP reference;
    if (group == MULTI_ASSET) {
        reference = args.size() >= 3 ? args[2] : voidResult();
    } else if (group != STOCK) {
        if (args.size() < 3) fail("Missings security reference data.");
        if (args[2]->isNull() || !args[2]->isTable()) fail("Invalid security reference data, should be a table.");
        reference = args[2];
    }
    long long id = manager.nextId();
    BacktestEngineSP engine(BacktestEngineRegistry::create({heap, name, config, reference, id}));
    engine->owner = sessionUser(heap);
    manager.add(id, name, engine);
    return Util::createResource(id, name, closeProcedure(), heap);
}

// Removal by name; the caller holds no engine lock.
ConstantSP destroyImpl(Heap* heap, const ConstantSP& target) {
    BacktestManager& manager = BacktestManager::instance();
    std::lock_guard<std::mutex> guard(manager.managerMutex);
    if (target.isNull() || !target->isScalar() ||
        (target->getType() != DT_STRING && target->getType() != DT_RESOURCE))
        badArg("destroyBacktestEngine", "Must pass a resource or a string in destroyBacktestEngine.");
    std::string name = target->getString();
    long long id = -1;
    for (const auto& [key, value] : manager.list())
        if (value == name) {
            id = key;
            break;
        }
    if (id < 0) fail("There is currently no engine named " + name + ".");
    BacktestEngineSP engine = manager.find(id);
    if (engine.isNull()) fail("Can't get engine with name " + name + ".");
    EngineLock lock;
    if (!engine->mutex.tryLock()) fail("Other threads is using this backtest engine.");
    lock.adopt(&engine->mutex);
    if (engine->isRunning) fail("Can't dropBacktestEngine during appendQuotationMsg.");
    if (ownedByAnother(heap, *engine) && !isAdminUser(heap, sessionUser(heap)))
        fail("Can't delete a backtest engine created by another user.");
    // Removed first, then stopped; a failure to stop is reported, never hidden.
    manager.remove(id);
    try {
        engine->uninitialize(heap);
    } catch (const std::exception& e) {
        fail("Fail to uninitialize backtest engine " + name + ", " + e.what());
    }
    return voidResult();
}

// Hands a just-created engine to `attach` under its lock; on any failure the engine is dropped
// (after the lock is released) and the error raised, so a refused creation leaves no engine.
ConstantSP attachOrDrop(Heap* heap, const ConstantSP& handle, const std::function<void(BacktestEngine&)>& attach) {
    try {
        EngineLock lock;
        BacktestEngineSP engine = lockEngine({handle}, lock);
        attach(*engine);
    } catch (const std::exception& e) {
        std::string message = e.what();
        destroyImpl(heap, ConstantSP(new String(handle->getString())));
        throw RuntimeException(message);
    }
    return handle;
}

FunctionDefSP checkCallback(const ConstantSP& value, const std::string& name, int params, bool optional) {
    bool missing = value.isNull() || value->isNull() || value->getType() == DT_VOID;
    if (optional && missing) return FunctionDefSP();
    if (missing || !value->isScalar() || value->getType() != DT_FUNCTIONDEF ||
        value.getAs<FunctionDef>()->getMaxParamCount() != params)
        throw IllegalArgumentException("operator()", PREFIX + "The " + name + " param must be a function scalar with " +
                                                         std::to_string(params) + " parameter.");
    return value.getAs<FunctionDef>();
}

FunctionDefSP callbackFromDict(const ConstantSP& dict, const std::string& name, int params, bool optional) {
    ConstantSP value = dict->getMember(name);
    bool missing = value.isNull() || value->isNull() || value->getType() == DT_VOID;
    if (optional && missing) return FunctionDefSP();
    if (missing) return new JITEmptyFunctionDef("emptyJIT");
    return checkCallback(value, name, params, false);
}

std::string barCallbackName(const BacktestConfig& config) {
    int t = config.dataType;
    return t == TICK || t == TICK_WITH_BARS || t == TICK_WITH_SNAPSHOTS ? "onTick" : "onBar";
}

// A cryptocurrency engine answers by account through its own operations.
crypto::Cryptocurrency* asCrypto(const BacktestEngineSP& engine) {
    return engine->config.strategy.code == CRYPTO ? static_cast<crypto::Cryptocurrency*>(engine.get()) : nullptr;
}

// The caller's heap for a crypto engine's call, restored however the call ends.
class CryptoHeap {
public:
    CryptoHeap(crypto::Cryptocurrency* engine, Heap* heap) : engine(engine) { engine->pushHeap(heap); }
    ~CryptoHeap() { engine->popHeap(); }
    CryptoHeap(const CryptoHeap&) = delete;
    CryptoHeap& operator=(const CryptoHeap&) = delete;

private:
    crypto::Cryptocurrency* engine;
};

const std::vector<ArgField>& engineSymbolAccountArgs() {
    static const std::vector<ArgField> fields{{"engine", DT_RESOURCE, DF_SCALAR, NOTHING},
                                              {"symbol", DT_STRING, DF_SCALAR, NOTHING},
                                              {"account", DT_STRING, DF_SCALAR, NOTHING}};
    return fields;
}

const std::vector<ArgField>& engineAccountArgs() {
    static const std::vector<ArgField> fields{{"engine", DT_RESOURCE, DF_SCALAR, NOTHING},
                                              {"account", DT_STRING, DF_SCALAR, NOTHING}};
    return fields;
}

std::string accountArg(const std::vector<ConstantSP>& args) {
    long long handle = 0;
    std::string account;
    IArgStream stream(args, engineAccountArgs(), {1, 2});
    stream >> handle >> account;
    return account;
}
}  // namespace

BacktestEngineSP lockBacktestEngine(const ConstantSP& handle) {
    EngineLock lock;
    BacktestEngineSP engine = lockFound(findEngine(handle, "lockBacktestEngine"), lock);
    lock.detach();  // the caller releases it
    return engine;
}

BacktestEngineSP lockBacktestEngine(long long id) {
    EngineLock lock;
    BacktestEngineSP engine = lockFound(findEngineById(id, "lockBacktestEngine"), lock);
    lock.detach();
    return engine;
}

BacktestEngineSP findBacktestEngine(const ConstantSP& handle) { return findEngine(handle, "findBacktestEngine"); }

ConstantSP registerBacktestEngine(Heap* heap, const std::string& name,
                                  const std::function<BacktestEngine*(long long id)>& make) {
    BacktestManager& manager = BacktestManager::instance();
    std::lock_guard<std::mutex> guard(manager.managerMutex);
    checkNewName(manager, name);
    long long id = manager.nextId();
    BacktestEngineSP engine(make(id));
    manager.add(id, name, engine);
    return Util::createResource(id, name, closeProcedure(), heap);
}

// ---- plugin functions

ConstantSP createBacktestEngine(Heap* heap, std::vector<ConstantSP>& args) {
    if (args.size() < 11)
        badArg("createBacktestEngine", "createBacktestEngine needs a name, a config, a security reference and eight "
                                       "callbacks.");
    std::vector<ConstantSP> creation{args[0], args[1]};
    if (!args[2]->isNull()) creation.push_back(args[2]);
    ConstantSP handle = createEngineImpl(heap, creation, false, false);
    return attachOrDrop(heap, handle, [&](BacktestEngine& e) {
        BacktestEngine* engine = &e;
        std::string bar = barCallbackName(engine->config);
        StrategyCallbacks cb;
        cb.initialize = checkCallback(args[3], "initialize", 1, false);
        cb.beforeTrading = checkCallback(args[4], "beforeTrading", 1, false);
        cb.onBar = checkCallback(args[5], bar, 3, true);
        cb.onSnapshot = checkCallback(args[6], "onSnapshot", 3, true);
        cb.onOrder = checkCallback(args[7], "onOrder", 2, false);
        cb.onTrade = checkCallback(args[8], "onTrade", 2, false);
        cb.finalize = checkCallback(args[10], "finalize", 1, false);
        cb.afterTrading = checkCallback(args[9], "afterTrading", 1, false);
        DictionarySP events = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP());
        auto put = [&](const char* key, const FunctionDefSP& fn) {
            if (!fn.isNull()) events->set(new String(key), fn);
        };
        put("initialize", cb.initialize);
        put("beforeTrading", cb.beforeTrading);
        put("onOrder", cb.onOrder);
        put("onTrade", cb.onTrade);
        put("finalize", cb.finalize);
        put("onSnapshot", cb.onSnapshot);
        put(bar.c_str(), cb.onBar);
        put("afterTrading", cb.afterTrading);
        engine->config.eventCallbacks = events;
        engine->initializeEngine(heap, cb);
    });
}

ConstantSP createBacktester(Heap* heap, std::vector<ConstantSP>& args) {
    if (args.size() < 3) badArg("createBacktester", "createBacktester needs a name, a config and eventCallbacks.");
    const ConstantSP& events = args[2];
    if (!events->isDictionary() || events->getKeyType() != DT_STRING)
        badArg("createBacktester", "param eventCallbacks should be a dictionary with string as key type.");
    bool jit = false;
    if (args.size() > 3 && !args[3]->isNull()) {
        if (!args[3]->isScalar() || args[3]->getType() != DT_BOOL) badArg("createBacktester", "param jit should be a bool scalar.");
        jit = args[3]->getBool();
    }
    std::vector<ConstantSP> creation{args[0], args[1]};
    if (args.size() >= 5) creation.push_back(args[4]);
    ConstantSP handle = createEngineImpl(heap, creation, jit, true);
    return attachOrDrop(heap, handle, [&](BacktestEngine& e) {
        BacktestEngine* engine = &e;
        engine->config.eventCallbacks = events->getValue();
        std::string bar = barCallbackName(engine->config);
        StrategyCallbacks cb;
        cb.initialize = callbackFromDict(events, "initialize", 1, false);
        cb.beforeTrading = callbackFromDict(events, "beforeTrading", 1, false);
        cb.onBar = callbackFromDict(events, bar, 3, true);
        cb.onSnapshot = callbackFromDict(events, "onSnapshot", 3, true);
        cb.onTransaction = callbackFromDict(events, "onTransaction", 3, true);
        cb.onOrder = callbackFromDict(events, "onOrder", 2, false);
        cb.onTrade = callbackFromDict(events, "onTrade", 2, false);
        cb.finalize = callbackFromDict(events, "finalize", 1, false);
        cb.afterTrading = callbackFromDict(events, "afterTrading", 1, false);
        cb.onTimer = events->getMember("onTimer");
        engine->initializeEngine(heap, cb);
    });
}

ConstantSP dropBacktestEngine(Heap* heap, std::vector<ConstantSP>& args) {
    return destroyImpl(heap, args.empty() ? ConstantSP() : args[0]);
}

ConstantSP getBacktestEngineList(Heap* heap, std::vector<ConstantSP>&) {
    DictionarySP result = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP());
    for (const auto& [id, name] : BacktestManager::instance().list())
        result->set(new String(name), Util::createResource(id, name, closeProcedure(), heap));
    return result;
}

void dropAllBacktestEngines(Heap* heap) {
    for (const auto& [id, name] : BacktestManager::instance().list()) destroyImpl(heap, new String(name));
}

ConstantSP appendQuotationMsg(Heap* heap, std::vector<ConstantSP>& args) {
    EngineLock lock;
    BacktestEngineSP engine = lockEngine(args, lock);
    checkEngineStatus(engine);
    RunningEngineScope running(engine);
    try {
        // An engine of several accounts takes a dictionary of tables.
        if (AccountOperations* accounts = accountsOf(engine)) {
            if (args.size() < 2 || !args[1]->isDictionary())
                badArg("appendQuotationMsg", "The 2nd arg must be a dictionary.");
            if (args[1]->size() > 0) {
                engine->isRunning = true;
                accounts->appendMultiQuotationMsg(heap, args[1]);
                engine->isRunning = false;
            }
            return voidResult();
        }
        if (args.size() < 2 || !args[1]->isTable()) badArg("appendQuotationMsg", "The 2nd arg must be a table.");
        // Read at one length: another thread may append to the table meanwhile.
        TableSP table = readView(args[1]).getAs<Table>();
        if (table->size() > 0) {
            engine->isRunning = true;
            engine->appendQuotationMsg(heap, table);
            engine->isRunning = false;
        }
    } catch (const std::exception& e) {
        engine->isRunning = false;
        engine->setEnd(true, e.what());
        throw;
    }
    return voidResult();
}

ConstantSP appendEndMarker(Heap* heap, std::vector<ConstantSP>& args) {
    EngineLock lock;
    BacktestEngineSP engine = lockEngine(args, lock);
    checkEngineStatus(engine);
    if (engine->isRunning) fail("Can't appendEndMarker during appendQuotationMsg.");
    RunningEngineScope running(engine);
    engine->appendEndMarker(heap);
    return voidResult();
}

ConstantSP stopBacktestEngine(Heap*, std::vector<ConstantSP>& args) {
    BacktestManager& manager = BacktestManager::instance();
    std::unique_lock<std::mutex> guard(manager.managerMutex);
    BacktestEngineSP engine = findEngine(args.empty() ? ConstantSP() : args[0], "stopBacktestEngine");
    if (engine->mutex.tryLock()) {
        EngineLock lock;
        lock.adopt(&engine->mutex);
        if (engine->isRunning) fail("Engine has been stopped by itself on callback.");
        return engine->getStatusTable();
    }
    // Wait for the feed without holding the manager: a callback of that feed
    // may create or drop engines.
    engine->stopRequested = true;
    guard.unlock();
    engine->mutex.lock();
    engine->stopRequested = false;
    ConstantSP status = engine->getStatusTable();
    engine->mutex.unlock();
    return status;
}

ConstantSP getBacktestEngineStat(Heap*, std::vector<ConstantSP>& args) {
    EngineLock lock;
    return lockEngine(args, lock)->getStatusTable();
}

ConstantSP getConfig(Heap*, std::vector<ConstantSP>& args) {
    EngineLock lock;
    return lockEngine(args, lock)->config.configDict;
}

ConstantSP getEventCallbacks(Heap* heap, std::vector<ConstantSP>& args) {
    EngineLock lock;
    BacktestEngineSP engine = lockEngine(args, lock);
    if (ownedByAnother(heap, *engine)) fail("Can't get event callbacks from a backtest engine created by another user.");
    return engine->config.eventCallbacks.isNull() ? ConstantSP(voidResult()) : engine->config.eventCallbacks;
}

ConstantSP submitOrder(Heap* heap, std::vector<ConstantSP>& args) {
    EngineLock lock;
    BacktestEngineSP engine = lockEngine(args, lock);
    crypto::Cryptocurrency* cryptoEngine = asCrypto(engine);
    if (cryptoEngine && args.size() != 5)
        badArg("submitOrder", "cryptocurrency submitOrder(engine, msg, label, algoType, account) need 5 arguments");
    if (args.size() < 2) badArg("submitOrder", "submitOrder needs an engine and an order message.");
    const ConstantSP& msg = args[1];
    bool tuple = msg->isVector() && msg->getType() == DT_ANY;
    if (!msg->isTable() && !tuple) badArg("submitOrder", "Msg must be a table or a tuple.");
    std::string label = optionalString(args, 2, "submitOrder", "Label must be a string scalar.");
    int orderType = 0;
    if (!absent(args, 3)) {
        if (!args[3]->isScalar() || args[3]->getType() != DT_INT) badArg("submitOrder", "OrderType must be a int scalar.");
        orderType = args[3]->getInt();
    }
    std::string account = optionalString(args, 4, "submitOrder", "Strategy must be a string scalar.");
    if (cryptoEngine) {
        CryptoHeap scope(cryptoEngine, heap);
        return cryptoEngine->submitOrder(account, label, msg);
    }
    return engine->submitUserOrder(heap, label, msg, orderType, account);
}

ReadOrderOutcome submitReadOrder(Heap* heap, const ConstantSP& handle, const std::string& label,
                                 const ReadOrderFields& fields, ConstantSP& ids, bool mayWait) {
    EngineLock lock;
    BacktestEngineSP engine = lockEngine(handle, lock);
    if (asCrypto(engine) || accountsOf(engine) || !engine->takeReadOrders()) return ReadOrderOutcome::NOT_TAKEN;
    if (!mayWait && engine->orderIntakeMayWait()) return ReadOrderOutcome::WOULD_WAIT;
    ids = engine->submitReadOrder(heap, label, fields);
    return ReadOrderOutcome::SUBMITTED;
}

namespace {
const std::vector<ArgField>& orderFilterArgs() {
    static const std::vector<ArgField> fields{{"engine", DT_RESOURCE, DF_SCALAR, NOTHING},
                                              {"symbol", DT_STRING, DF_SCALAR, NOTHING},
                                              {"orders", DT_INT, DF_VECTOR, INTEGRAL},
                                              {"label", DT_STRING, DF_SCALAR, NOTHING},
                                              {"account", DT_STRING, DF_SCALAR, NOTHING}};
    return fields;
}
const std::vector<ArgField>& openOrderFilterArgs() {
    static const std::vector<ArgField> fields{{"engine", DT_RESOURCE, DF_SCALAR, NOTHING},
                                              {"symbol", DT_STRING, DF_SCALAR, NOTHING},
                                              {"orders", DT_INT, DF_VECTOR, INTEGRAL},
                                              {"label", DT_STRING, DF_SCALAR, NOTHING},
                                              {"outputQueuePosition", DT_BOOL, DF_SCALAR, NOTHING},
                                              {"account", DT_STRING, DF_SCALAR, NOTHING}};
    return fields;
}
}  // namespace

ConstantSP cancelOrder(Heap* heap, std::vector<ConstantSP>& args) {
    EngineLock lock;
    BacktestEngineSP engine = lockEngine(args, lock);
    long long handle = 0;
    std::string symbol, label, account;
    std::vector<long> orders;
    crypto::Cryptocurrency* cryptoEngine = asCrypto(engine);
    IArgStream stream(args, orderFilterArgs(), {1, cryptoEngine || accountsOf(engine) ? 5 : 4});
    stream >> handle >> symbol >> orders >> label >> account;
    if (cryptoEngine) {
        CryptoHeap scope(cryptoEngine, heap);
        cryptoEngine->cancelOrder(account, label, std::vector<long long>(orders.begin(), orders.end()), symbol);
        return voidResult();
    }
    if (symbol.empty() && orders.empty() && label.empty())
        badArg("cancelOrder", "Must specify at least one condition in cancelOrder.");
    std::vector<long long> ids(orders.begin(), orders.end());
    if (AccountOperations* accounts = accountsOf(engine))
        accounts->cancelAccountOrder(heap, symbol, ids, label, account);
    else
        engine->cancelOrder(heap, symbol, ids, label);
    return voidResult();
}

ConstantSP backtestGetOpenOrders(Heap* heap, std::vector<ConstantSP>& args) {
    EngineLock lock;
    BacktestEngineSP engine = lockEngine(args, lock);
    long long handle = 0;
    std::string symbol, label, account;
    std::vector<long> orders;
    bool queue = false;
    if (crypto::Cryptocurrency* cryptoEngine = asCrypto(engine)) {
        IArgStream stream(args, orderFilterArgs(), {1, 5});
        stream >> handle >> symbol >> orders >> label >> account;
        CryptoHeap scope(cryptoEngine, heap);
        return cryptoEngine->getOpenOrders(account, std::vector<long long>(orders.begin(), orders.end()), symbol,
                                           label);
    }
    IArgStream stream(args, openOrderFilterArgs(), {1, accountsOf(engine) ? 6 : 5});
    stream >> handle >> symbol >> orders >> label >> queue >> account;
    std::vector<long long> ids(orders.begin(), orders.end());
    if (AccountOperations* accounts = accountsOf(engine))
        return accounts->getAccountOpenOrders(heap, symbol, ids, label, queue, account);
    return engine->getOpenOrders(heap, symbol, ids, label, queue);
}

ConstantSP getPosition(Heap* heap, std::vector<ConstantSP>& args) {
    EngineLock lock;
    BacktestEngineSP engine = lockEngine(args, lock);
    if (crypto::Cryptocurrency* cryptoEngine = asCrypto(engine)) {
        long long handle = 0;
        std::string symbol, account;
        IArgStream stream(args, engineSymbolAccountArgs(), {1, 3});
        stream >> handle >> symbol >> account;
        CryptoHeap scope(cryptoEngine, heap);
        return cryptoEngine->getAccountPosition(account, symbol);
    }
    std::string symbol = optionalString(args, 1, "getPosition", "The 2nd arg symbol must be a string scalar.");
    if (AccountOperations* accounts = accountsOf(engine))
        return accounts->getAccountPosition(heap, symbol, accountArg(args, 2, "getPosition"));
    return engine->getPosition(heap, symbol);
}

ConstantSP getCryptocurrencyPosition(Heap* heap, std::vector<ConstantSP>& args) { return getPosition(heap, args); }

ConstantSP getDailyPosition(Heap* heap, std::vector<ConstantSP>& args) {
    EngineLock lock;
    BacktestEngineSP engine = lockEngine(args, lock);
    if (crypto::Cryptocurrency* cryptoEngine = asCrypto(engine)) {
        CryptoHeap scope(cryptoEngine, heap);
        return cryptoEngine->getPositionHistory(accountArg(args));
    }
    std::string symbol = optionalString(args, 1, "getDailyPosition", "The 2nd arg symbol must be a string scalar.");
    if (AccountOperations* accounts = accountsOf(engine))
        return accounts->getAccountDailyPosition(heap, symbol, accountArg(args, 2, "getDailyPosition"));
    return engine->getDailyPosition(heap, symbol);
}

ConstantSP getAvailableCash(Heap* heap, std::vector<ConstantSP>& args) {
    EngineLock lock;
    BacktestEngineSP engine = lockEngine(args, lock);
    if (crypto::Cryptocurrency* cryptoEngine = asCrypto(engine)) {
        CryptoHeap scope(cryptoEngine, heap);
        return cryptoEngine->getCash(accountArg(args));
    }
    if (AccountOperations* accounts = accountsOf(engine))
        return accounts->getAccountEnableCash(accountArg(args, 1, "getAvailableCash"));
    return new Double(engine->getAvailableCash());
}

ConstantSP getTodayPnl(Heap*, std::vector<ConstantSP>& args) {
    EngineLock lock;
    BacktestEngineSP engine = lockEngine(args, lock);
    std::string symbol = optionalString(args, 1, "getTodayPnl", "The 2nd arg symbol must be a string scalar.");
    if (AccountOperations* accounts = accountsOf(engine))
        return accounts->getAccountTodayPnl(symbol, accountArg(args, 2, "getTodayPnl"));
    return engine->getTodayPnl(symbol);
}

ConstantSP getTradeDetails(Heap* heap, std::vector<ConstantSP>& args) {
    EngineLock lock;
    BacktestEngineSP engine = lockEngine(args, lock);
    if (crypto::Cryptocurrency* cryptoEngine = asCrypto(engine)) {
        std::string account;
        if (args.size() >= 2 && !args[1]->isNothing()) {
            if (!isStringScalar(args[1])) fail("Param account should be string scalar.");
            account = args[1]->getString();
        }
        CryptoHeap scope(cryptoEngine, heap);
        return cryptoEngine->getTradeHistory(account);
    }
    if (AccountOperations* accounts = accountsOf(engine))
        return accounts->getAccountTradeDetails(heap, accountArg(args, 1, "getTradeDetails"));
    return engine->getTradeDetails();
}

ConstantSP getContextDict(Heap*, std::vector<ConstantSP>& args) {
    EngineLock lock;
    return lockEngine(args, lock)->getContextDict();
}

ConstantSP getDailyTotalPortfolios(Heap* heap, std::vector<ConstantSP>& args) {
    EngineLock lock;
    BacktestEngineSP engine = lockEngine(args, lock);
    if (crypto::Cryptocurrency* cryptoEngine = asCrypto(engine)) {
        CryptoHeap scope(cryptoEngine, heap);
        return cryptoEngine->getEquityHistory(accountArg(args));
    }
    if (AccountOperations* accounts = accountsOf(engine))
        return accounts->getAccountDailyTotalPortfolios(heap, accountArg(args, 1, "getDailyTotalPortfolios"));
    return engine->getDailyTotalPortfolios();
}

ConstantSP getTotalPortfolios(Heap* heap, std::vector<ConstantSP>& args) {
    EngineLock lock;
    BacktestEngineSP engine = lockEngine(args, lock);
    if (crypto::Cryptocurrency* cryptoEngine = asCrypto(engine)) {
        std::string account = accountArg(args);
        CryptoHeap scope(cryptoEngine, heap);
        return cryptoEngine->getEquity(account.empty() ? "spot" : account);
    }
    if (AccountOperations* accounts = accountsOf(engine))
        return accounts->getAccountTotalPortfolios(heap, accountArg(args, 1, "getTotalPortfolios"));
    return engine->computeRealTimeTotalPortfolios();
}

ConstantSP getCryptocurrencyTotalPortfolios(Heap* heap, std::vector<ConstantSP>& args) {
    return getTotalPortfolios(heap, args);
}

namespace {
// The real-time portfolio row of an engine of one strategy group only.
ConstantSP groupTotalPortfolios(const std::vector<ConstantSP>& args, int group, const std::string& fn,
                                const std::string& kind) {
    EngineLock lock;
    BacktestEngineSP engine = lockEngine(args, lock);
    if (engine->config.strategy.code != group) fail("only " + kind + " engine support " + fn);
    return engine->computeRealTimeTotalPortfolios();
}
}  // namespace

ConstantSP getStockTotalPortfolios(Heap*, std::vector<ConstantSP>& args) {
    return groupTotalPortfolios(args, STOCK, "getStockTotalPortfolios", "stock");
}

ConstantSP getFuturesTotalPortfolios(Heap*, std::vector<ConstantSP>& args) {
    return groupTotalPortfolios(args, FUTURES, "getFuturesTotalPortfolios", "futures");
}

ConstantSP getOptionTotalPortfolios(Heap*, std::vector<ConstantSP>& args) {
    return groupTotalPortfolios(args, OPTION, "getOptionTotalPortfolios", "option");
}

ConstantSP getReturnSummary(Heap* heap, std::vector<ConstantSP>& args) {
    EngineLock lock;
    BacktestEngineSP engine = lockEngine(args, lock);
    if (crypto::Cryptocurrency* cryptoEngine = asCrypto(engine)) {
        CryptoHeap scope(cryptoEngine, heap);
        return cryptoEngine->getSummary(accountArg(args));
    }
    if (AccountOperations* accounts = accountsOf(engine))
        return accounts->getAccountReturnSummary(heap, accountArg(args, 1, "getReturnSummary"));
    return engine->getReturnSummary(heap);
}

ConstantSP getLastestPrices(Heap*, std::vector<ConstantSP>& args) {
    EngineLock lock;
    BacktestEngineSP engine = lockEngine(args, lock);
    std::string symbol = optionalString(args, 1, "getLastestPrices", "The 2nd arg symbol must be a string scalar.");
    if (AccountOperations* accounts = accountsOf(engine))
        return accounts->getAccountLastestPrices(symbol, accountArg(args, 2, "getLastestPrices"));
    return engine->getLatestPrices(symbol);
}

namespace {
// The symbol of the trading-statistics getters; a multi-asset engine's account is read and checked only.
std::string statisticsSymbol(const BacktestEngineSP& engine, const std::vector<ConstantSP>& args) {
    long long handle = 0;
    std::string symbol, account;
    IArgStream stream(args, engineSymbolAccountArgs(), {1, engine->config.strategy.code == MULTI_ASSET ? 3 : 2});
    stream >> handle >> symbol >> account;
    return symbol;
}

// The symbol list a margin getter hands on: the nothing value for all symbols.
ConstantSP marginSymbols(const BacktestEngineSP& engine, const std::vector<ConstantSP>& args) {
    const char* fn = "checkGetMarginPostionHelper";
    if (engine->config.strategy.code != MARGIN) badArg(fn, "Only margin backtest support this interface.");
    if (absent(args, 1)) return voidResult();
    const ConstantSP& list = args[1];
    bool text = list->getType() == DT_SYMBOL || list->getType() == DT_STRING;
    bool shape = list->isVector() || list->isPair() || list->isMatrix();
    if (!text || !shape) badArg(fn, "Symbol list should be a string or symbol vector.");
    return list;
}

ConstantSP tradingStatistics(const std::vector<ConstantSP>& args,
                             ConstantSP (BacktestEngine::*getter)(const std::string&)) {
    EngineLock lock;
    BacktestEngineSP engine = lockEngine(args, lock);
    return ((*engine).*getter)(statisticsSymbol(engine, args));
}

ConstantSP marginPositions(const std::vector<ConstantSP>& args,
                           ConstantSP (BacktestEngine::*getter)(const ConstantSP&)) {
    EngineLock lock;
    BacktestEngineSP engine = lockEngine(args, lock);
    return ((*engine).*getter)(marginSymbols(engine, args));
}
}  // namespace

ConstantSP getTodayTradingStatistics(Heap*, std::vector<ConstantSP>& args) {
    return tradingStatistics(args, &BacktestEngine::getTodayTradingStatistics);
}

ConstantSP getDailyTradingStatistics(Heap*, std::vector<ConstantSP>& args) {
    return tradingStatistics(args, &BacktestEngine::getDailyTradingStatistics);
}

ConstantSP getMarginSecuPosition(Heap*, std::vector<ConstantSP>& args) {
    return marginPositions(args, &BacktestEngine::getMarginSecuPosition);
}

ConstantSP getMarginTradingPosition(Heap*, std::vector<ConstantSP>& args) {
    return marginPositions(args, &BacktestEngine::getMarginBuyPosition);
}

ConstantSP getSecuLendingPosition(Heap*, std::vector<ConstantSP>& args) {
    return marginPositions(args, &BacktestEngine::getSecuLendingSecuPosition);
}

ConstantSP setUniverse(Heap*, std::vector<ConstantSP>& args) {
    EngineLock lock;
    BacktestEngineSP engine = lockEngine(args, lock);
    if (args.size() < 2 || !args[1]->isVector() ||
        (args[1]->getType() != DT_STRING && args[1]->getType() != DT_SYMBOL))
        badArg("setUniverse", "Symbol list must be a string vector in setUniverse.");
    std::vector<std::string> symbols;
    for (INDEX i = 0; i < args[1]->size(); ++i) symbols.push_back(args[1]->getString(i));
    engine->setUniverse(symbols);
    return voidResult();
}

namespace {
const std::vector<ArgField>& setPositionArgs() {
    static const std::vector<ArgField> fields{{"engine", DT_RESOURCE, DF_SCALAR, NOTHING},
                                              {"symbol", DT_STRING, DF_SCALAR, NOTHING},
                                              {"qty", DT_LONG, DF_SCALAR, NOTHING},
                                              {"orderPrice", DT_DOUBLE, DF_SCALAR, NOTHING},
                                              {"lastPrice", DT_DOUBLE, DF_SCALAR, NOTHING},
                                              {"account", DT_STRING, DF_SCALAR, NOTHING}};
    return fields;
}

// The layout a margin engine's security reference must have, column by column.
const std::vector<std::pair<std::string, DATA_TYPE>>& marginReferenceColumns() {
    static const std::vector<std::pair<std::string, DATA_TYPE>> columns{
        {"symbol", DT_STRING},         {"tradeDate", DT_DATE},          {"symbolSource", DT_STRING},
        {"securityRating", DT_STRING}, {"marginable", DT_BOOL},         {"conversionRatio", DT_DOUBLE},
        {"tradingMargin", DT_DOUBLE},  {"lendingMargin", DT_DOUBLE},    {"eligibleForMarginTrading", DT_BOOL},
        {"eligibleForLending", DT_BOOL}};
    return columns;
}

void checkMarginReference(const TableSP& table) {
    const auto& layout = marginReferenceColumns();
    if (table->columns() != static_cast<int>(layout.size()))
        fail("Invalid security info: the num of margin trading table columns should be " +
             std::to_string(layout.size()) + ".");
    for (size_t i = 0; i < layout.size(); ++i) {
        const auto& [name, type] = layout[i];
        if (table->getColumnType(i) != type || table->getColumnName(i) != name)
            fail("Invalid security info: column " + std::to_string(i) + " is invalid, should be " + name + " (" +
                 Util::getDataTypeString(type) + " type).");
    }
}
}  // namespace

ConstantSP setPosition(Heap*, std::vector<ConstantSP>& args) {
    EngineLock lock;
    BacktestEngineSP engine = lockEngine(args, lock);
    bool multi = engine->config.strategy.code == MULTI_ASSET;
    long long handle = 0, qty = 0;
    double price = 0, lastPrice = 0;
    std::string symbol, account;
    IArgStream stream(args, setPositionArgs(), {4, multi ? 6 : 5});
    stream >> handle >> symbol >> qty >> price >> lastPrice >> account;
    if (lastPrice == 0.0) lastPrice = price;
    engine->setPosition(symbol, qty, price, lastPrice, account);
    return voidResult();
}

ConstantSP updatePosition(Heap* heap, std::vector<ConstantSP>& args) {
    const char* fn = "updatePosition";
    if (args.size() < 3) badArg(fn, "updatePosition needs an engine, a symbol and a quantity.");
    if (!isStringScalar(args[1])) badArg(fn, "The 2nd arg symbol must be a string scalar.");
    if (!args[2]->isScalar() || args[2]->getCategory() != INTEGRAL) badArg(fn, "The 3rd arg qty must be a integral scalar.");
    double price = 0.0;
    if (!absent(args, 3)) {
        if (!args[3]->isScalar() || args[3]->getType() != DT_DOUBLE) badArg(fn, "The 4th arg price must be a double scalar.");
        price = args[3]->getDouble();
    }
    std::string symbol = args[1]->getString();
    long long qty = args[2]->getLong();
    if (qty == 0) badArg(fn, "in updatePosition, qty cannot be 0.");
    EngineLock lock;
    BacktestEngineSP engine = lockEngine(args, lock);
    if (engine->config.strategy.code != BOND) badArg(fn, "only bond backtest support updatePosition.");
    return engine->updatePosition(heap, symbol, qty, price);
}

ConstantSP setStockDividend(Heap*, std::vector<ConstantSP>& args) {
    EngineLock lock;
    BacktestEngineSP engine = lockEngine(args, lock);
    if (args.size() < 2 || !args[1]->isTable() || args[1].getAs<Table>()->getTableType() != BASICTBL)
        fail("param stockDividend should be a basic table.");
    engine->setStockDividend(args[1].getAs<Table>());
    return voidResult();
}

ConstantSP setSecurityReferenceData(Heap*, std::vector<ConstantSP>& args) {
    const char* fn = "setSecurityReferenceData";
    EngineLock lock;
    BacktestEngineSP engine = lockEngine(args, lock);
    if (args.size() < 2 || !args[1]->isTable()) badArg(fn, "argument security reference data must be a table.");
    TableSP table = args[1].getAs<Table>();
    switch (engine->config.strategy.code) {
        case MARGIN:
            checkMarginReference(table);
            engine->setSecurityReferenceData(table, "");
            break;
        case FUTURES:
            engine->setSecurityReferenceData(table, "");
            break;
        case MULTI_ASSET:
            if (args.size() < 3 || !isStringScalar(args[2]))
                badArg(fn, "Fail to get account argumnet, should be string scalar type.");
            engine->setSecurityReferenceData(table, args[2]->getString());
            break;
        default:
            badArg(fn, "Only securityCreditAccount or futures backtest engine support setSecurityReference interface.");
    }
    return voidResult();
}

ConstantSP setSimulatorTradingMode(Heap*, std::vector<ConstantSP>& args) {
    if (args.size() < 2 || !args[1]->isScalar() || args[1]->getType() != DT_BOOL)
        badArg("setSimulatorTradingMode", "mode should be a bool scalar.");
    EngineLock lock;
    lockEngine(args, lock)->isBacktestMode = args[1]->getBool();
    return voidResult();
}

ConstantSP triggerDailySettlement(Heap* heap, std::vector<ConstantSP>& args) {
    EngineLock lock;
    lockEngine(args, lock)->triggerDailySettlement(heap);
    return voidResult();
}

namespace {
std::string indicatorKind(std::string kind) {
    if (kind == "ohlc") return "kline";
    if (kind == "snapshot_ohlc") return "snapshot_kline";
    return kind;
}
}  // namespace

ConstantSP subscribeIndicator(Heap* heap, std::vector<ConstantSP>& args) {
    const char* fn = "subscribeIndicator";
    EngineLock lock;
    BacktestEngineSP engine = lockEngine(args, lock);
    if (args.size() < 3) badArg(fn, "subscribeIndicator needs an engine, a marketDataType and a dictionary.");
    if (crypto::Cryptocurrency* cryptoEngine = asCrypto(engine)) {
        std::string contract = args.size() > 3 && !args[3]->isNothing() ? args[3]->getString() : std::string();
        CryptoHeap scope(cryptoEngine, heap);
        cryptoEngine->accountSubscribeIndicator(args[1]->getString(), args[2], contract);
        return voidResult();
    }
    if (!isStringScalar(args[1])) badArg(fn, "marketDataType should be a string scalar.");
    std::string kind = indicatorKind(args[1]->getString());
    if (!args[2]->isDictionary()) badArg(fn, "dict should be a dictionary.");
    std::string account = optionalString(args, 3, fn, "account should be string scalar.");
    engine->subscribeIndicator(heap, kind, args[2], account);
    return new String("SubscribeIndicator finished.");
}

ConstantSP genIndicatorColumns(Heap* heap, std::vector<ConstantSP>& args) {
    const char* fn = "genIndicatorColumns";
    std::string given = optionalString(args, 1, fn, "marketDataType must be a string scalar.");
    std::string kind = indicatorKind(given);
    std::string accountType = optionalString(args, 2, fn, "accountType must be a string scalar.");
    EngineLock lock;
    BacktestEngineSP engine = lockEngine(args, lock);
    if (crypto::Cryptocurrency* cryptoEngine = asCrypto(engine))
        return cryptoEngine->genCryptoIndicatorColumns(heap, given, accountType.empty() ? "stock" : accountType);
    if (AccountOperations* accounts = accountsOf(engine))
        return accounts->genAccountIndicatorColumns(kind, accountType.empty() ? "stock" : accountType);
    if (kind.empty()) kind = "kline";
    return engine->genIndicatorColumns(heap, kind);
}

ConstantSP setRealTimeOutputTable(Heap* heap, std::vector<ConstantSP>& args) {
    EngineLock lock;
    BacktestEngineSP engine = lockEngine(args, lock);
    if (args.size() < 2 || !args[1]->isDictionary() || args[1]->getKeyType() != DT_STRING ||
        args[1]->getType() != DT_ANY)
        badArg("setRealTimeOutputTable", "output must be a <string, any> dictionary.");
    if (crypto::Cryptocurrency* cryptoEngine = asCrypto(engine)) {
        const ConstantSP& output = args[1];
        auto record = [&](const char* key) {
            ConstantSP v = output->getMember(key);
            return v.isNull() || v->isNothing() ? ConstantSP() : v;
        };
        cryptoEngine->setRealTimeOutputTables(heap, record("spot"), record("futures"), record("option"));
        return voidResult();
    }
    engine->setRealTimeOutputTable(args[1]);
    return voidResult();
}

ConstantSP endWaitAPI(Heap*, std::vector<ConstantSP>&) { return voidResult(); }

ConstantSP pluginInfo(Heap*, std::vector<ConstantSP>&) {
    DictionarySP info = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP());
    info->set(new String("name"), new String("Backtest"));
    info->set(new String("version"), new String("3.00.4.3"));
    return info;
}

// ---- registration

const std::vector<std::pair<std::string, PluginEntry>>& publishedBacktestFunctions() {
    static const std::vector<std::pair<std::string, PluginEntry>> table{
        {"setUniverse", setUniverse},
        {"createBacktestEngine", createBacktestEngine},
        {"dropBacktestEngine", dropBacktestEngine},
        {"submitOrder", submitOrder},
        {"cancelOrder", cancelOrder},
        {"getPosition", getPosition},
        {"getDailyPosition", getDailyPosition},
        {"appendQuotationMsg", appendQuotationMsg},
        {"getAvailableCash", getAvailableCash},
        {"getTodayPnl", getTodayPnl},
        {"getTradeDetails", getTradeDetails},
        {"getContextDict", getContextDict},
        {"getDailyTotalPortfolios", getDailyTotalPortfolios},
        {"getReturnSummary", getReturnSummary},
        {"backtestGetOpenOrders", backtestGetOpenOrders},
        {"getBacktestEngineList", getBacktestEngineList},
        {"subscribeIndicator", subscribeIndicator},
        {"getLastestPrices", getLastestPrices},
        {"getTotalPortfolios", getTotalPortfolios},
        {"getMarginSecuPosition", getMarginSecuPosition},
        {"getMarginTradingPosition", getMarginTradingPosition},
        {"getSecuLendingPosition", getSecuLendingPosition},
        {"setSecurityReferenceData", setSecurityReferenceData},
        {"endWaitAPI", endWaitAPI},
        {"initialize", initialize},
        {"setRealTimeOutputTable", setRealTimeOutputTable},
        {"genIndicatorColumns", genIndicatorColumns},
        {"createBacktester", createBacktester},
        {"triggerDailySettlement", triggerDailySettlement},
        {"getStockTotalPortfolios", getStockTotalPortfolios},
        {"getFuturesTotalPortfolios", getFuturesTotalPortfolios},
        {"getOptionTotalPortfolios", getOptionTotalPortfolios},
        {"setSimulatorTradingMode", setSimulatorTradingMode},
        {"updatePosition", updatePosition},
        {"getCryptocurrencyPosition", getCryptocurrencyPosition},
        {"getCryptocurrencyTotalPortfolios", getCryptocurrencyTotalPortfolios},
        {"setPosition", setPosition},
        {"getConfig", getConfig},
        {"appendEndMarker", appendEndMarker},
    };
    return table;
}

void registerBacktestHostFunctions() {
    static std::once_flag once;
    std::call_once(once, [] {
        std::vector<std::pair<std::string, PluginEntry>> all = publishedBacktestFunctions();
        all.insert(all.end(), {{"stopBacktestEngine", stopBacktestEngine},
                               {"getBacktestEngineStat", getBacktestEngineStat},
                               {"getEventCallbacks", getEventCallbacks},
                               {"setStockDividend", setStockDividend},
                               {"getTodayTradingStatistics", getTodayTradingStatistics},
                               {"getDailyTradingStatistics", getDailyTradingStatistics}});
        for (const auto& [name, entry] : jitGetterFunctions()) all.emplace_back(name, entry);
        for (const auto& [name, entry] : all) {
            // One function under both names, so that what initialize attaches to
            // "BacktestPlugin::name" also serves calls of the plain name.
            FunctionDefSP fn = Util::registerPluginFunction("BacktestPlugin", name, entry, 0, 128);
            script::FunctionRegistry::global().add(name, fn);
        }
        // The simulator plugin has a pluginInfo too: this one only under its qualified name.
        Util::registerPluginFunction("BacktestPlugin", "pluginInfo", pluginInfo, 0, 128);
    });
}

}  // namespace qrn::BacktestPlugin
