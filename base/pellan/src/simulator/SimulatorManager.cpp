// The simulator manager: the engine registry and the entry points served for every engine.
#include <climits>
#include <utility>

#include "BasicTable.h"
#include "ContainerUtil.h"
#include "Dictionary.h"
#include "Scalar.h"
#include "ScalarUtil.h"
#include "SimulatorFramework.h"
#include "VectorUtil.h"

namespace qrn {
namespace MatchingEnginePlugin {

// Serves the script-facing engine functions on top of a process-wide registry of match engines
// keyed by engineKey. registerEngine and unregisterEngine add and remove entries under the
// registry mutex. findEngine maps the first argument of every entry point to an engine, and
// engineArgument refuses calls without a registered one. Each entry point then validates its
// remaining arguments and forwards them to the engine. The static vectors hold open-order column
// names and types, with and without queue-position columns and in double or DECIMAL128 form, plus
// the snapshot output names.
const std::vector<std::string> SimulatorManager::OPEN_ORDER_NAMES{
    "orderId", "timestamp", "symbol", "price", "totalQty", "openQty", "direction", "isMatching"};
const std::vector<DATA_TYPE> SimulatorManager::OPEN_ORDER_TYPES{DT_LONG, DT_TIMESTAMP, DT_STRING, DT_DOUBLE,
                                                                DT_LONG, DT_LONG,      DT_INT,    DT_BOOL};
const std::vector<std::string> SimulatorManager::OPEN_ORDER_NAMES_WITH_POSITION{
    "orderId",           "timestamp",
    "symbol",            "price",
    "totalQty",          "openQty",
    "direction",         "isMatching",
    "openVolumeWithBetterPrice", "openVolumeWithWorsePrice",
    "openVolumeAtOrderPrice",    "priorOpenVolumeAtOrderPrice",
    "depthWithBetterPrice",      "updateTime"};
// The first eight types match OPEN_ORDER_TYPES; the six added ones follow the added names in
// order, giving 14 entries.
const std::vector<DATA_TYPE> SimulatorManager::OPEN_ORDER_TYPES_WITH_POSITION{
    DT_LONG, DT_TIMESTAMP, DT_STRING, DT_DOUBLE, DT_LONG, DT_LONG, DT_INT,
    DT_BOOL, DT_LONG,      DT_LONG,   DT_LONG,   DT_LONG, DT_INT,  DT_TIMESTAMP};
// Same order as OPEN_ORDER_TYPES, with price, totalQty and openQty as DECIMAL128.
const std::vector<DATA_TYPE> SimulatorManager::CRYPTO_OPEN_ORDER_TYPES{
    DT_LONG, DT_TIMESTAMP, DT_STRING, DT_DECIMAL128, DT_DECIMAL128, DT_DECIMAL128, DT_INT, DT_BOOL};
// Same order as OPEN_ORDER_TYPES_WITH_POSITION, with the quantity and volume columns as
// DECIMAL128.
const std::vector<DATA_TYPE> SimulatorManager::CRYPTO_OPEN_ORDER_TYPES_WITH_POSITION{
    DT_LONG,       DT_TIMESTAMP,  DT_STRING,     DT_DECIMAL128, DT_DECIMAL128, DT_DECIMAL128, DT_INT,
    DT_BOOL,       DT_DECIMAL128, DT_DECIMAL128, DT_DECIMAL128, DT_DECIMAL128, DT_INT,        DT_TIMESTAMP};
const std::vector<std::string> SimulatorManager::SNAPSHOT_OUTPUT_NAMES{
    "symbol",   "timestamp", "avgBidPrice", "avgOfferPrice", "totalBidQty", "totalOfferQty", "bidPrice",
    "bidQty",   "offerPrice", "offerQty",   "lastPrice",     "highPrice",   "lowPrice"};

namespace {

// The one registry of every manager object, under one lock of its own. Never destroyed, so
// engines finalized by other static destructors at exit still find it.
struct Registry {
    Mutex mutex;
    // Every SimulatorManager shares this map pointer through its constructor.
    SmartPointer<MatchEngineMap> map{new MatchEngineMap()};
};

Registry& registry() {
    // Allocated on the first call and never deleted.
    static Registry* instance = new Registry();
    return *instance;
}

// Throws both when no arguments are given and when the handle is not in the registry; function
// only names the call in the message.
ObjectPtr<MatchEngine> engineArgument(std::vector<ConstantSP>& args, const std::string& function) {
    ObjectPtr<MatchEngine> engine;
    if (!args.empty()) engine = SimulatorManager::findEngine(args[0]);
    if (engine.isNull()) throw RuntimeException("must pass a engine to " + function);
    return engine;
}

// An argument that is absent, null or Nothing counts as omitted, so callers fall back to their
// defaults.
bool isGiven(const std::vector<ConstantSP>& args, size_t position) {
    return args.size() > position && !args[position].isNull() && !args[position]->isNothing();
}

ConstantSP boolScalar(bool value) { return new Bool(value ? 1 : 0); }

}  // namespace

SimulatorManager::SimulatorManager() : engines(registry().map) {}

SimulatorManager::~SimulatorManager() = default;

ConstantSP SimulatorManager::createMatchEngine(Heap*, std::vector<ConstantSP>&) {
    throw RuntimeException("createMatchEngine method in SimulatorManager not supported.");
}

SimulatorManager* SimulatorManager::getInstance() {
    // Also allocated once and never deleted.
    static SimulatorManager* instance = new SimulatorManager();
    return instance;
}

void SimulatorManager::registerEngine(const ObjectPtr<MatchEngine>& engine) {
    if (engine.isNull()) return;
    // Declared before the guard, so it is destroyed after the guard unlocks, and any engine it
    // held is released outside the lock.
    ObjectPtr<MatchEngine> replaced;  // released after the lock, like every registry release
    Registry& r = registry();
    LockGuard<Mutex> guard(&r.mutex);
    // operator[] creates the slot on first registration; registering another engine under the same
    // key replaces the earlier one.
    ObjectPtr<MatchEngine>& slot = (*r.map)[engineKey(engine.get())];
    replaced = std::move(slot);
    slot = engine;
}

void SimulatorManager::unregisterEngine(long long key) {
    ObjectPtr<MatchEngine> released;
    Registry& r = registry();
    {
        LockGuard<Mutex> guard(&r.mutex);
        auto it = r.map->find(key);
        // An unknown key is a no-op.
        if (it == r.map->end()) return;
        released = std::move(it->second);
        r.map->erase(it);
    }
    // The last reference may go here, outside the registry lock.
}

ObjectPtr<MatchEngine> SimulatorManager::findEngine(const ConstantSP& handle) {
    if (handle.isNull()) return ObjectPtr<MatchEngine>();
    Registry& r = registry();
    LockGuard<Mutex> guard(&r.mutex);
    // lower_bound followed by the equality test acts as an exact lookup; any other key returns an
    // empty pointer.
    auto it = r.map->lower_bound(engineKey(handle.get()));
    if (it == r.map->end() || it->first != engineKey(handle.get())) return ObjectPtr<MatchEngine>();
    return it->second;
}

MatchEngineMap SimulatorManager::getEngines() {
    Registry& r = registry();
    LockGuard<Mutex> guard(&r.mutex);
    // Returns a copy made under the lock, so callers can iterate it without holding the registry
    // mutex.
    return *r.map;
}

ConstantSP SimulatorManager::insertMsg(Heap*, std::vector<ConstantSP>& args) {
    ObjectPtr<MatchEngine> engine = engineArgument(args, "insertMsg");
    // Checked after the engine, so a missing engine is reported before a wrong argument count.
    if (args.size() != 3) throw RuntimeException("insertMsg takes an engine, the data and the message kind.");
    const ConstantSP& kind = args[2];
    if (kind.isNull() || !kind->isScalar() || kind->getCategory() != INTEGRAL ||
        (kind->getInt() != 1 && kind->getInt() != 2))
        throw RuntimeException("msgType must be 1 for market data or 2 for user orders.");
    // Read at one length: another thread may append to the table meanwhile.
    const ConstantSP msg = readView(args[1]);
    // A null message counts as zero rows, a table as its row count and anything else as one row;
    // counts are updated before the engine handles the message.
    long long rows = msg.isNull() ? 0 : (msg->isTable() ? msg->rows() : 1);
    if (kind->getInt() == 1) {
        engine->countMessages(rows, 0);
        engine->handleQuote(msg);
        return MatchEngine::void_;
    }
    engine->countMessages(0, rows);
    // User orders return whatever handleUserOrder produces; market data always returns void_.
    return engine->handleUserOrder(msg, true);
}

ConstantSP SimulatorManager::getOpenOrders(Heap*, std::vector<ConstantSP>& args) {
    ObjectPtr<MatchEngine> engine = engineArgument(args, "getOpenOrders");
    // Left empty when the symbol is omitted and passed on unchanged.
    std::string symbol;
    if (isGiven(args, 1)) {
        if (!args[1]->isScalar() || args[1]->getCategory() != LITERAL)
            throw RuntimeException("symbol must be a scalar string.");
        symbol = args[1]->getString();
    }
    return engine->getOpenOrders(symbol);
}

ConstantSP SimulatorManager::resetMatchEngine(Heap*, std::vector<ConstantSP>& args) {
    ObjectPtr<MatchEngine> engine = engineArgument(args, "resetMatchEngine");
    // Omitting the flag resets without cancelling open orders.
    bool cancelOpenOrders = false;
    if (isGiven(args, 1)) {
        if (!args[1]->isScalar() || args[1]->getCategory() != LOGICAL)
            throw RuntimeException("cancelOrder must be a boolean scalar.");
        cancelOpenOrders = args[1]->getBool() == 1;
    }
    engine->reset(cancelOpenOrders);
    return MatchEngine::void_;
}

ConstantSP SimulatorManager::getAllMatchEngine(Heap*, std::vector<ConstantSP>&) {
    std::map<std::string, ObjectPtr<MatchEngine>> byName;
    // byName sorts engines by name; because emplace keeps the first entry, only the first engine
    // seen under a shared name appears.
    for (auto& kv : getEngines()) byName.emplace(kv.second->getEngineName(), kv.second);
    ObjectPtr<Dictionary> result = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP(), true);
    for (auto& kv : byName) result->set(new String(kv.first), ConstantSP(kv.second));
    return result;
}

ConstantSP SimulatorManager::getAllSymbol(Heap*, std::vector<ConstantSP>& args) {
    // The error message names getSymbolList rather than getAllSymbol.
    return engineArgument(args, "getSymbolList")->getAllSymbol();
}

ConstantSP SimulatorManager::extractInfo(Heap*, std::vector<ConstantSP>& args) {
    ObjectPtr<MatchEngine> engine = engineArgument(args, "extractInfo");
    const EngineArgument& argument = engine->getArgument();
    const Config& config = argument.config;
    ObjectPtr<Dictionary> info = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP(), true);
    auto put = [&](const char* key, Constant* value) { info->set(new String(key), ConstantSP(value)); };
    put("name", new String(engine->getEngineName()));
    put("engineType", new String(engine->getEngineType()));
    put("user", new String(engine->getEngineCreator()));
    put("exchange", new String(argument.exchange));
    put("dataType", new Int(config.dataType));
    put("matchingMode", new Int(config.matchingMode));
    // NO_LATENCY_MODEL is reported as -1, the value the config reader accepts for it.
    put("latency", new Int(config.latency == NO_LATENCY_MODEL ? -1 : config.latency));
    put("orderBookMatchingRatio", new Double(config.orderBookMatchingRatio));
    put("matchingRatio", new Double(config.matchingRatio));
    put("depth", new Int(config.depth));
    put("outputInterval", new Long(config.outputInterval));
    put("outputQueuePosition", new Int(config.queuePositionOn));
    put("registeredAsStreamEngine", new Bool(engine->isRegisteredAsStreamEngine() ? 1 : 0));
    return info;
}

ConstantSP SimulatorManager::setPrevClose(Heap*, std::vector<ConstantSP>& args) {
    ObjectPtr<MatchEngine> engine = engineArgument(args, "setPrevClose");
    if (args.size() < 2 || args[1].isNull() || !args[1]->isDictionary())
        throw RuntimeException("prevClose must be a dictionary from STRING to DOUBLE.");
    ObjectPtr<Dictionary> prices(static_cast<Dictionary*>(args[1].get()));
    // Keys must be of a literal category, and the dictionary's category, checked here, must be
    // floating, integral or decimal.
    DATA_CATEGORY valueCategory = prices->getCategory();
    if (Util::getCategory(prices->getKeyType()) != LITERAL ||
        (valueCategory != FLOATING && valueCategory != INTEGRAL && valueCategory != DENARY))
        throw RuntimeException("prevClose must be a dictionary from STRING to DOUBLE.");
    engine->setPrevClosePrices(prices);
    return boolScalar(true);
}

ConstantSP SimulatorManager::getSnapshotTable(Heap*, std::vector<ConstantSP>& args) {
    ObjectPtr<MatchEngine> engine = engineArgument(args, "getSnapshotTable");
    std::vector<std::string> symbols;
    // Omitted symbols give an empty list with the all-symbols flag set.
    if (!isGiven(args, 1)) return engine->getSnapshotTable(symbols, true);
    const ConstantSP& list = args[1];
    if (list->getCategory() != LITERAL || !(list->isScalar() || list->isVector()))
        throw RuntimeException("symbols must be a string scalar or a string vector.");
    if (list->isScalar()) {
        symbols.push_back(list->getString());
    } else {
        for (int i = 0; i < list->size(); ++i) symbols.push_back(list->getString(i));
    }
    // Example: "A" gives {"A"}, and a two-string vector gives both strings, each with the flag
    // false.
    return engine->getSnapshotTable(symbols, false);
}

}  // namespace MatchingEnginePlugin
}  // namespace qrn
