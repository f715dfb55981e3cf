// Creating and dropping engines: the configuration and reference checks of creation, the
// strategy's callbacks attached under the new engine's lock, removal by name.
#include <functional>
#include <mutex>

#include "Concurrent.h"
#include "BacktestEngine.h"
#include "BacktestEngineConstants.h"
#include "BacktestEngineRegistry.h"
#include "BacktestService.h"
#include "ContainerUtil.h"
#include "Dictionary.h"
#include "Exceptions.h"
#include "ForeignException.h"
#include "FunctionDef.h"
#include "FunctionUtil.h"
#include "Scalar.h"
#include "ScalarUtil.h"
#include "ScriptInterpreter.h"
#include "SystemFunction.h"
#include "Table.h"
#include "PluginBasics.h"
#include "BacktestManager.h"

namespace qrn::BacktestPlugin {

using namespace service;

namespace {

void checkNewName(BacktestManager& manager, const std::string& name) {
    if (name.empty()) badArg("createBacktestEngine", "Name cannot be empty.");
    for (const auto& [id, existing] : manager.list())
        if (existing == name) badArg("createBacktestEngine", "Already have a engine with the same name " + name + ".");
}

// ---- creation

ConstantSP createEngineImpl(Heap* heap, std::vector<ConstantSP>& args, bool jit, bool createdByCreateBacktester) {
    // The whole creation runs under managerMutex. The name check, the id from nextId and the add
    // therefore cannot interleave with another creation or drop. args holds the name at 0, the
    // configuration dictionary at 1 and an optional security reference at 2.
    BacktestManager& manager = BacktestManager::instance();
    std::lock_guard<qrn::Mutex> guard(manager.managerMutex);
    if (args.size() < 2) badArg("createBacktestEngine", "An engine needs a name and a configuration.");
    if (!isStringScalar(args[0])) badArg("createBacktestEngine", "Name must be a string scalar.");
    std::string name = args[0]->getString();
    checkNewName(manager, name);
    const ConstantSP& dict = args[1];
    if (!dict->isDictionary()) badArg("createBacktestEngine", "Config must be a dictionary.");
    // The configuration must be keyed by strings with values of any type, so a <string, int>
    // dictionary is refused even though it has string keys.
    if (dict->getKeyType() != DT_STRING || dict->getType() != DT_ANY)
        badArg("createBacktestEngine", "Config must be a <string, any> dictionary.");
    BacktestConfig config;
    config.configDict = dict->getValue();
    getBacktestConfig(config, config.configDict, createdByCreateBacktester, jit);
    // With JIT, creation fails only if the builtin isJIT exists and returns false. If
    // setGlobalAVCompilable exists, it is called with true. When either builtin is absent, its
    // step is skipped silently.
    if (jit) {
        FunctionDefSP isJit = Util::getBuiltinFunction("isJIT");
        if (!isJit.isNull()) {
            std::vector<ConstantSP> none;
            if (!isJit->call(heap, none)->getBool()) fail("This version of quorindb doesn't support JIT function.");
        }
        FunctionDefSP compilable = Util::getBuiltinFunction("setGlobalAVCompilable");
        if (!compilable.isNull()) {
            std::vector<ConstantSP> yes{new Bool(true)};
            compilable->call(heap, yes);
        }
    }
    ConstantSP reference;
    // The strategy code decides whether args[2] is read. NONE ignores it. ANY_VALUE takes it if
    // present and otherwise uses a void value. TABLE requires a non-null table and fails when it
    // is missing.
    switch (BacktestEngineRegistry::referenceNeed(config.strategy.code)) {
        case SecurityReferenceNeed::NONE:
            break;
        case SecurityReferenceNeed::ANY_VALUE:
            reference = args.size() >= 3 ? args[2] : voidResult();
            break;
        case SecurityReferenceNeed::TABLE:
            if (args.size() < 3) fail("Missings security reference data.");
            if (args[2]->isNull() || !args[2]->isTable()) fail("Invalid security reference data, should be a table.");
            reference = args[2];
            break;
    }
    // The id is requested only after every check above has passed. The engine is then built with
    // it, stamped with the session user as owner and registered under the same id and name that
    // the returned resource carries.
    long long id = manager.nextId();
    BacktestEngineSP engine(BacktestEngineRegistry::create({heap, name, config, reference, id}));
    engine->owner = sessionUser(heap);
    manager.add(id, name, engine);
    return Util::createResource(id, name, closeProcedure(), heap);
}

// Removal by name, or through a handle by its engine's id; the caller holds no engine lock.
ConstantSP destroyImpl(Heap* heap, const ConstantSP& target) {
    // Takes managerMutex for the whole drop. attachOrDrop therefore calls this only after its own
    // engine lock has been released.
    BacktestManager& manager = BacktestManager::instance();
    std::lock_guard<qrn::Mutex> guard(manager.managerMutex);
    if (target.isNull() || !target->isScalar() ||
        (target->getType() != DT_STRING && target->getType() != DT_RESOURCE))
        badArg("destroyBacktestEngine", "Must pass a resource or a string in destroyBacktestEngine.");
    std::string name = target->getString();
    // A handle finds only its own engine: once that is gone, a new engine of its name is not it.
    const bool byHandle = target->getType() == DT_RESOURCE;
    const long long handleId = byHandle ? target->getLong() : -1;
    long long id = -1;
    // By handle, the key must equal the handle's id. By name, the stored name must match. The
    // first match ends the search.
    for (const auto& [key, value] : manager.list())
        if (byHandle ? key == handleId : value == name) {
            id = key;
            break;
        }
    if (id < 0) fail("There is currently no engine named " + name + ".");
    // An id can be listed yet yield no engine from find; that case is refused separately.
    BacktestEngineSP engine = manager.find(id);
    if (engine.isNull()) fail("Can't get engine with name " + name + ".");
    EngineLock lock;
    // tryLock rather than waiting, so a drop while another thread holds the engine fails at once
    // instead of blocking with managerMutex held.
    if (!engine->mutex.tryLock()) fail("Other threads is using this backtest engine.");
    lock.adopt(&engine->mutex);
    if (engine->isRunning) fail("Can't dropBacktestEngine during appendQuotationMsg.");
    // Dropping an engine owned by a different user needs admin access for the session user.
    if (ownedByAnother(heap, *engine) && !userHasAdminAccess(heap, sessionUser(heap)))
        fail("Can't delete a backtest engine created by another user.");
    // Removed first, then stopped; a failure to stop is reported, never hidden.
    manager.remove(id);
    try {
        engine->uninitialize(heap);
    } catch (const std::exception& e) {
        fail("Fail to uninitialize backtest engine " + name + ", " + qrn::errorText(e));
    }
    return voidResult();
}

// Hands a just-created engine to `attach` under its lock; on any failure the engine is dropped
// (after the lock is released) and the error raised, so a refused creation leaves no engine.
ConstantSP attachOrDrop(Heap* heap, const ConstantSP& handle, const std::function<void(BacktestEngine&)>& attach) {
    // The lock lives only inside the try block, so it is already released when a handler calls
    // destroyImpl, which takes the engine's mutex itself.
    try {
        EngineLock lock;
        BacktestEngineSP engine = lockEngine({handle}, lock);
        attach(*engine);
    } catch (const ForeignException&) {
        // A callback's own error (initialize raised) goes back to its caller as it was raised.
        destroyImpl(heap, handle);
        throw;
    } catch (const std::exception& e) {
        // The message is read before destroyImpl runs. The caller then sees the attach failure
        // rather than anything from the drop, unless destroyImpl itself throws, which replaces it.
        std::string message = qrn::errorText(e);
        destroyImpl(heap, handle);
        throw RuntimeException(message);
    }
    return handle;
}

// A value is missing when the pointer is null, the value is null or it is void. An optional
// missing callback yields an empty FunctionDefSP. Otherwise the value must be a function scalar
// whose maximum parameter count equals params exactly, so a 3-parameter function given for onOrder
// (2) is refused.
FunctionDefSP checkCallback(const ConstantSP& value, const std::string& name, int params, bool optional) {
    bool missing = value.isNull() || value->isNull() || value->getType() == DT_VOID;
    if (optional && missing) return FunctionDefSP();
    if (missing || !value->isScalar() || value->getType() != DT_FUNCTIONDEF ||
        value.getAs<FunctionDef>()->getMaxParamCount() != params)
        throw IllegalArgumentException("operator()", PREFIX + "The " + name + " param must be a function scalar with " +
                                                         std::to_string(params) + " parameter.");
    return value.getAs<FunctionDef>();
}

// Unlike checkCallback, a required callback absent from the dictionary is not an error: it becomes
// a JITEmptyFunctionDef. A present value is checked strictly with checkCallback.
FunctionDefSP callbackFromDict(const ConstantSP& dict, const std::string& name, int params, bool optional) {
    ConstantSP value = dict->getMember(name);
    bool missing = value.isNull() || value->isNull() || value->getType() == DT_VOID;
    if (optional && missing) return FunctionDefSP();
    if (missing) return new JITEmptyFunctionDef("emptyJIT");
    return checkCallback(value, name, params, false);
}

// The crypto group reads its positional afterTrading as a callback map does: anything but a
// function is no callback, a function must take one parameter.
FunctionDefSP cryptoAfterTrading(const ConstantSP& value) {
    // Any non-function value, including null, gives no callback instead of an error.
    if (value.isNull() || !value->isScalar() || value->getType() != DT_FUNCTIONDEF) return FunctionDefSP();
    FunctionDefSP fn = value.getAs<FunctionDef>();
    if (fn->getMaxParamCount() != 1)
        throw IllegalArgumentException("operator>>", PREFIX + "afterTrading expect 1 parameter(s), but " +
                                                         fn->getName() + " has " +
                                                         std::to_string(fn->getMaxParamCount()));
    return fn;
}

// The tick data types name the bar callback onTick; every other data type uses onBar. The name
// serves as the lookup key, the error text and the events key.
std::string barCallbackName(const BacktestConfig& config) {
    int t = config.dataType;
    return t == TICK || t == TICK_WITH_BARS || t == TICK_WITH_SNAPSHOTS ? "onTick" : "onBar";
}


}  // namespace

// Shares the name check and id allocation with createEngineImpl under the same mutex. However, no
// configuration or reference checks run here: the caller's make builds the engine from the given
// id.
ConstantSP registerBacktestEngine(Heap* heap, const std::string& name,
                                  const std::function<BacktestEngine*(long long id)>& make) {
    BacktestManager& manager = BacktestManager::instance();
    std::lock_guard<qrn::Mutex> guard(manager.managerMutex);
    checkNewName(manager, name);
    long long id = manager.nextId();
    BacktestEngineSP engine(make(id));
    manager.add(id, name, engine);
    return Util::createResource(id, name, closeProcedure(), heap);
}

// Positions 3 to 10 hold initialize, beforeTrading, the bar callback, onSnapshot, onOrder,
// onTrade, afterTrading and finalize. A null args[2] is not forwarded, so a TABLE strategy then
// fails as missing its reference.
ConstantSP createBacktestEngine(Heap* heap, std::vector<ConstantSP>& args) {
    if (args.size() < 11)
        badArg("createBacktestEngine", "createBacktestEngine needs a name, a config, a security reference and eight "
                                       "callbacks.");
    std::vector<ConstantSP> creation{args[0], args[1]};
    if (!args[2]->isNull()) creation.push_back(args[2]);
    ConstantSP handle = createEngineImpl(heap, creation, false, false);
    // The lambda captures args by reference. attachOrDrop calls it before returning, while args is
    // still alive.
    return attachOrDrop(heap, handle, [&](BacktestEngine& e) {
        BacktestEngine* engine = &e;
        std::string bar = barCallbackName(engine->config);
        StrategyCallbacks cb;
        cb.initialize = checkCallback(args[3], "initialize", 1, false);
        cb.beforeTrading = checkCallback(args[4], "beforeTrading", 1, false);
        // Only the bar callback and onSnapshot may be omitted; the other six must be functions of
        // the stated arity.
        cb.onBar = checkCallback(args[5], bar, 3, true);
        cb.onSnapshot = checkCallback(args[6], "onSnapshot", 3, true);
        cb.onOrder = checkCallback(args[7], "onOrder", 2, false);
        cb.onTrade = checkCallback(args[8], "onTrade", 2, false);
        cb.finalize = checkCallback(args[10], "finalize", 1, false);
        bool crypto = engine->config.strategy.code == CRYPTO;
        // For crypto strategies, afterTrading is read leniently and is also kept out of the events
        // dictionary below.
        cb.afterTrading = crypto ? cryptoAfterTrading(args[9]) : checkCallback(args[9], "afterTrading", 1, false);
        // events records only the callbacks that were accepted, keyed by name, with the bar
        // callback stored under onTick or onBar.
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
        if (!crypto) put("afterTrading", cb.afterTrading);
        engine->config.eventCallbacks = events;
        // Runs last, after eventCallbacks is set. A throw here makes attachOrDrop drop the new
        // engine.
        engine->initializeEngine(heap, cb);
    });
}

// The arguments are the name, the config and the eventCallbacks dictionary, then an optional jit
// bool at 3 and an optional security reference at 4.
ConstantSP createBacktester(Heap* heap, std::vector<ConstantSP>& args) {
    if (args.size() < 3) badArg("createBacktester", "createBacktester needs a name, a config and eventCallbacks.");
    const ConstantSP& events = args[2];
    if (!events->isDictionary() || events->getKeyType() != DT_STRING)
        badArg("createBacktester", "param eventCallbacks should be a dictionary with string as key type.");
    bool jit = false;
    // A null jit argument counts as false.
    if (args.size() > 3 && !args[3]->isNull()) {
        if (!args[3]->isScalar() || args[3]->getType() != DT_BOOL) badArg("createBacktester", "param jit should be a bool scalar.");
        jit = args[3]->getBool();
    }
    std::vector<ConstantSP> creation{args[0], args[1]};
    // args[4] is forwarded even when null, so a TABLE strategy then fails as invalid rather than
    // missing.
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
        // onTransaction is read only on this path; it is optional with 3 parameters.
        cb.onTransaction = callbackFromDict(events, "onTransaction", 3, true);
        cb.onOrder = callbackFromDict(events, "onOrder", 2, false);
        cb.onTrade = callbackFromDict(events, "onTrade", 2, false);
        cb.finalize = callbackFromDict(events, "finalize", 1, false);
        cb.afterTrading = callbackFromDict(events, "afterTrading", 1, false);
        // onTimer is taken as stored, without any type or arity check, and may be null.
        cb.onTimer = events->getMember("onTimer");
        engine->initializeEngine(heap, cb);
    });
}

ConstantSP dropBacktestEngine(Heap* heap, std::vector<ConstantSP>& args) {
    // With no arguments the target is null, which destroyImpl refuses as a bad argument.
    return destroyImpl(heap, args.empty() ? ConstantSP() : args[0]);
}

void dropAllBacktestEngines(Heap* heap) {
    // Each engine is dropped by name, and each drop takes managerMutex anew. The first refusal (in
    // use, running, another owner) throws and stops the loop.
    for (const auto& [id, name] : BacktestManager::instance().list()) destroyImpl(heap, new String(name));
}

}  // namespace qrn::BacktestPlugin
