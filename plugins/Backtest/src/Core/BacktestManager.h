// The engine registry and the engine locks the plugin functions share: the registry maps ids to
// engines (ids are never reused), a function takes its engine's lock without waiting, and a feed
// marks its engine as running on its thread so that the callbacks' calls find it directly.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Concurrent.h"
#include "BacktestEngine.h"
#include "BacktestService.h"
#include "Heap.h"
#include "Exceptions.h"
#include "Void.h"
#include "PluginBasics.h"

namespace qrn::BacktestPlugin::service {

inline ConstantSP voidResult() { return new Void(); }

[[noreturn]] inline void badArg(const std::string& fn, const std::string& message) {
    throw IllegalArgumentException(fn, PREFIX + message);
}

inline bool absent(const std::vector<ConstantSP>& args, size_t i) {
    return args.size() <= i || args[i].isNull() || args[i]->getType() == DT_VOID;
}

inline bool isStringScalar(const ConstantSP& v) { return v->isScalar() && v->getType() == DT_STRING; }

std::string sessionUser(Heap* heap);
bool userHasAdminAccess(Heap* heap, const std::string& user);
// An engine without a recorded owner belongs to everybody.
bool ownedByAnother(Heap* heap, const BacktestEngine& engine);

FunctionDefSP closeProcedure();

// The registry: ids come from a counter and are never reused, so a stale
// handle can never reach a newer engine.
class BacktestManager {
public:
    static BacktestManager& instance() {
        static BacktestManager manager;
        return manager;
    }

    qrn::Mutex managerMutex;  // creation, removal and stopping

    long long nextId() { return ++idCounter; }

    void add(long long id, const std::string& name, const BacktestEngineSP& engine) {
        std::lock_guard<qrn::Mutex> g(registryMutex);
        names[id] = name;
        engines[id] = engine;
    }
    void remove(long long id) {
        std::lock_guard<qrn::Mutex> g(registryMutex);
        names.erase(id);
        engines.erase(id);
    }
    BacktestEngineSP find(long long id) {
        std::lock_guard<qrn::Mutex> g(registryMutex);
        auto it = engines.find(id);
        return it == engines.end() ? BacktestEngineSP() : it->second;
    }
    std::vector<std::pair<long long, std::string>> list() {
        std::lock_guard<qrn::Mutex> g(registryMutex);
        return {names.begin(), names.end()};
    }
    // True when a live engine keeps its results in `table`. Result tables are made with their engine
    // and never replaced, so another engine's feed may run meanwhile.
    bool holdsResultTable(const Table* table) {
        std::lock_guard<qrn::Mutex> g(registryMutex);
        for (const auto& [id, engine] : engines)
            if (engine->keepsResultTable(table)) return true;
        return false;
    }

private:
    std::atomic<long long> idCounter{0};
    qrn::Mutex registryMutex;  // held only for the map operations themselves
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
    // An entry that works on an engine may call its strategy's callbacks.
    StrategyCallbackScope callbacks;
};

BacktestEngineSP findEngineById(long long id, const char* fn);

// The engine whose feed runs on this thread: its callbacks' calls (orders, positions) find it
// without the registry. The feed holds the engine and its lock for the whole run, so it can
// neither go nor be dropped meanwhile.
struct RunningEngine {
    long long id = -1;
    const BacktestEngineSP* engine = nullptr;
};

// Marks `engine` as running on this thread for its scope; a feed started from a callback of
// another engine's feed restores that one after it.
class RunningEngineScope {
public:
    explicit RunningEngineScope(const BacktestEngineSP& engine);
    ~RunningEngineScope();
    RunningEngineScope(const RunningEngineScope&) = delete;
    RunningEngineScope& operator=(const RunningEngineScope&) = delete;

private:
    RunningEngine previous;
    // A feed runs the engine's callbacks as its creator, whoever feeds it.
    ActingAs creator;
};

BacktestEngineSP findEngine(const ConstantSP& handle, const char* fn);
const BacktestEngineSP& lockFound(const BacktestEngineSP& engine, EngineLock& lock);
BacktestEngineSP lockEngine(const std::vector<ConstantSP>& args, EngineLock& lock);
BacktestEngineSP lockEngine(const ConstantSP& handle, EngineLock& lock);

}  // namespace qrn::BacktestPlugin::service
