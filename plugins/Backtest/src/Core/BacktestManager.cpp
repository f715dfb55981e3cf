// The engine registry and the engine locks: ownership, lookup by handle, the running engine of a
// feed, the engine list and stopping an engine another thread feeds.
#include "BacktestManager.h"

#include <mutex>

#include "Concurrent.h"
#include "BacktestService.h"
#include "BacktestTableUtil.h"
#include "ContainerUtil.h"
#include "Dictionary.h"
#include "FunctionDef.h"
#include "FunctionUtil.h"
#include "Scalar.h"
#include "ScalarUtil.h"
#include "Heap.h"
#include "Session.h"
#include "SystemFunction.h"
#include "Table.h"

namespace qrn::BacktestPlugin {

namespace service {

std::string sessionUser(Heap* heap) { return actingUser(heap); }

// Calls the built-in getUserAccess with the user name and reads the first cell of its isAdmin
// column. Any exception inside the try, including the two thrown here, is passed to fail with a
// message naming the user.
bool userHasAdminAccess(Heap* heap, const std::string& user) {
    try {
        // The built-in itself: a script's function of the same name must not answer for it.
        FunctionDefSP access = Util::getBuiltinFunction("getUserAccess");
        if (access.isNull()) throw RuntimeException("getUserAccess is not available.");
        std::vector<ConstantSP> args{new String(user)};
        ConstantSP row = access->call(heap, args);
        if (!row->isTable()) throw RuntimeException("getUserAccess did not answer a table.");
        ConstantSP admin = row.getAs<Table>()->getColumn("isAdmin");
        // False when the answer has no isAdmin column or no rows; only the first row counts.
        return !admin.isNull() && admin->size() > 0 && admin->getBool(0);
    } catch (const std::exception& e) {
        fail("Fail to get access info for user: " + user + ", " + qrn::errorText(e));
    }
}


bool ownedByAnother(Heap* heap, const BacktestEngine& engine) {
    return !engine.owner.empty() && engine.owner != sessionUser(heap);
}

namespace {
void engineCloseProcedure(Heap*, std::vector<ConstantSP>&) {}
// Per thread, so feeds on different threads each see only their own engine. The default id of -1
// with a null engine means no feed runs here.
thread_local RunningEngine runningEngine;
}  // namespace

// Made once and shared by every resource handle that getBacktestEngineList hands out; the
// procedure's body does nothing.
FunctionDefSP closeProcedure() {
    static FunctionDefSP proc = Util::createSystemProcedure("backtestEngine onClose()", engineCloseProcedure, 1, 1);
    return proc;
}

// badArg throws, so a null engine is never returned.
BacktestEngineSP findEngineById(long long id, const char* fn) {
    BacktestEngineSP engine = BacktestManager::instance().find(id);
    if (engine.isNull()) badArg(fn, "The first arg must be a valid backtest engine.");
    return engine;
}

// Saves the thread's current running engine so that a nested feed restores it when it ends. Only a
// pointer to the caller's BacktestEngineSP is kept, so that SP must outlive this scope.
RunningEngineScope::RunningEngineScope(const BacktestEngineSP& engine)
    : previous(runningEngine), creator(&engine->owner) {
    runningEngine = {engine->getId(), &engine};
}

RunningEngineScope::~RunningEngineScope() { runningEngine = previous; }

// A handle is accepted as either a resource scalar or a LONG scalar; both are read as the engine
// id through getLong.
BacktestEngineSP findEngine(const ConstantSP& handle, const char* fn) {
    if (handle.isNull() || !handle->isScalar() || (handle->getType() != DT_RESOURCE && handle->getType() != DT_LONG))
        badArg(fn, "The first arg must be a valid backtest engine.");
    long long id = handle->getLong();
    // No feed runs on this thread when engine is null; its id then matches no handle.
    if (runningEngine.engine != nullptr && id == runningEngine.id) return *runningEngine.engine;
    return findEngineById(id, fn);
}

// Never waits: if another holder has the engine's mutex, this fails at once. Otherwise the
// EngineLock adopts the mutex and unlocks it at its scope end. The same reference is returned so
// that calls can be chained.
const BacktestEngineSP& lockFound(const BacktestEngineSP& engine, EngineLock& lock) {
    if (!engine->mutex.tryLock()) fail("Other threads is using this backtest engine.");
    lock.adopt(&engine->mutex);
    return engine;
}

BacktestEngineSP lockEngine(const std::vector<ConstantSP>& args, EngineLock& lock) {
    // No arguments give a null handle, which findEngine refuses with badArg.
    return lockFound(findEngine(args.empty() ? ConstantSP() : args[0], "lockBacktestEngine"), lock);
}

BacktestEngineSP lockEngine(const ConstantSP& handle, EngineLock& lock) {
    return lockFound(findEngine(handle, "lockBacktestEngine"), lock);
}

}  // namespace service

using namespace service;

// The engine's mutex stays locked after return; the caller must unlock engine->mutex itself.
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

// Maps each engine name to a new resource handle carrying its id. list() is ordered by id, so for
// two engines named "a" with ids 3 and 5, only the handle for id 5 remains.
ConstantSP getBacktestEngineList(Heap* heap, std::vector<ConstantSP>&) {
    DictionarySP result = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP());
    for (const auto& [id, name] : BacktestManager::instance().list())
        result->set(new String(name), Util::createResource(id, name, closeProcedure(), heap));
    return result;
}

ConstantSP stopBacktestEngine(Heap*, std::vector<ConstantSP>& args) {
    BacktestManager& manager = BacktestManager::instance();
    // Held while the engine is looked up, so the engine can't be created or removed meanwhile.
    std::unique_lock<qrn::Mutex> guard(manager.managerMutex);
    BacktestEngineSP engine = findEngine(args.empty() ? ConstantSP() : args[0], "stopBacktestEngine");
    // A free lock means no feed holds the engine on another thread, so its status is answered
    // right away.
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
    // Blocks until the feeding thread releases the engine's lock.
    engine->mutex.lock();
    // Cleared under the lock, so the engine's next feed starts without the stop request.
    engine->stopRequested = false;
    ConstantSP status = engine->getStatusTable();
    engine->mutex.unlock();
    return status;
}

// Fails at the first listed slot whose table is a result table of any live engine, including this
// one. For slot "trade" and account "A1", the message names "trade of account A1"; with an empty
// account it names just "trade".
void refuseEngineResultTables(const ConstantSP& record, const std::string& account) {
    if (record.isNull() || !record->isDictionary()) return;
    static const char* const slots[] = {"position", "totalPortfolios", "tradeDetails", "dailyPosition",
                                        "dailyTotalPortfolios", "snapshot", "ohlc", "snapshot_ohlc",
                                        "transaction", "trade", "entrust", "tick", "secuPosition",
                                        "tradingPosition", "secuLendingPosition"};
    for (const char* slot : slots) {
        ConstantSP table = record->getMember(slot);
        if (table.isNull() || table->isNull() || !table->isTable()) continue;
        if (!service::BacktestManager::instance().holdsResultTable(table.getAs<Table>().get())) continue;
        std::string named = account.empty() ? std::string(slot) : std::string(slot) + " of account " + account;
        fail("The table given for " + named + " is a result table of a backtest engine; give " + named +
             " a table of its own.");
    }
}

}  // namespace qrn::BacktestPlugin
