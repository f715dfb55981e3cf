// Plugin functions of the simulator and the registry operations of the plugin object.
#include "SimulatorPlugin.h"

#include "ContainerUtil.h"
#include "Crypto/CryptoEngine.h"
#include "Dictionary.h"
#include "FunctionUtil.h"
#include "Scalar.h"
#include "StreamEngineManager.h"
#include "Table.h"

namespace qrn {
namespace MatchingEnginePlugin {

namespace {

// Every mutating plugin call below returns this same true result on success.
ConstantSP trueScalar() { return new Bool(1); }

}  // namespace

// A function-local static gives one plugin object per process, built on first use; every exported
// function below goes through it.
MatchingEngineSimulatorPlugin* MatchingEngineSimulatorPlugin::getInstance() {
    static MatchingEngineSimulatorPlugin instance;
    return &instance;
}

// Resolves args[0] through findEngine. An empty argument list and an unknown handle end in the
// same "must pass a engine" error.
ObjectPtr<MatchEngine> MatchingEngineSimulatorPlugin::lookUp(std::vector<ConstantSP>& args,
                                                             const std::string& operation) {
    ObjectPtr<MatchEngine> engine;
    if (!args.empty()) engine = findEngine(args[0]);
    if (engine.isNull()) throw RuntimeException("must pass a engine to " + operation);
    return engine;
}

void MatchingEngineSimulatorPlugin::stopWholeEngine(const ObjectPtr<MatchEngine>& engine) {
    // A stream-registered engine that the stream manager removes by name counts as stopped, and
    // finalize is not called here. In every other case finalize runs directly.
    if (engine->isRegisteredAsStreamEngine() && StreamEngineManager::instance()->remove(engine->getEngineName()))
        return;
    engine->finalize();
}

ConstantSP MatchingEngineSimulatorPlugin::dropMatchEngine(Heap*, std::vector<ConstantSP>& args) {
    // The plugin mutex covers both the lookup and the shutdown; removeEngine takes the same lock.
    LockGuard<Mutex> guard(&mutex);
    stopWholeEngine(lookUp(args, "dropMatchEngine"));
    return trueScalar();
}

ConstantSP MatchingEngineSimulatorPlugin::stopMatchEngine2(Heap*, std::vector<ConstantSP>& args) {
    LockGuard<Mutex> guard(&mutex);
    ObjectPtr<MatchEngine> engine = lookUp(args, "stopMatchEngine");
    // A missing, null or Nothing second argument stops the whole engine, so stopMatchEngine(e) and
    // stopMatchEngine(e, NULL) behave alike. Only a scalar string narrows the stop to that symbol
    // list.
    if (args.size() != 2 || args[1].isNull() || args[1]->isNothing()) {
        stopWholeEngine(engine);
        return trueScalar();
    }
    if (!args[1]->isScalar() || args[1]->getType() != DT_STRING)
        throw IllegalArgumentException("stopMatchEngine", "symbolList must be a scalar string");
    engine->stopMatchEngine(args[1]->getString());
    return trueScalar();
}

ConstantSP MatchingEngineSimulatorPlugin::setLimitPrice(Heap*, std::vector<ConstantSP>& args) {
    LockGuard<Mutex> guard(&mutex);
    ObjectPtr<MatchEngine> engine = lookUp(args, "setLimitPrice");
    if (args.size() < 2 || args[1].isNull() || !args[1]->isTable()) throw RuntimeException("data must be a table.");
    // Engines that implement DecimalLimitTarget receive the table through setDecimalLimitData;
    // every other engine receives it through setLimitData.
    TableSP table(static_cast<Table*>(args[1].get()));
    // The crypto engines take exact decimals: (symbol, upLimitPrice, downLimitPrice) by position.
    if (auto* decimal = dynamic_cast<DecimalLimitTarget*>(engine.get()))
        decimal->setDecimalLimitData(table);
    else
        engine->setLimitData(table);
    return trueScalar();
}

// Takes the same plugin mutex as the calls above before unregistering the engine under key.
void MatchingEngineSimulatorPlugin::removeEngine(long long key) {
    LockGuard<Mutex> guard(&mutex);
    unregisterEngine(key);
}

// Exported entry points forward heap and args unchanged to the singleton. stopMatchEngine maps to
// stopMatchEngine2; getEngineList and getSymbolList map to getAllMatchEngine and getAllSymbol.
ConstantSP createMatchEngine(Heap* heap, std::vector<ConstantSP>& args) {
    return MatchingEngineSimulatorPlugin::getInstance()->createMatchEngine(heap, args);
}

ConstantSP dropMatchEngine(Heap* heap, std::vector<ConstantSP>& args) {
    return MatchingEngineSimulatorPlugin::getInstance()->dropMatchEngine(heap, args);
}

ConstantSP stopMatchEngine(Heap* heap, std::vector<ConstantSP>& args) {
    return MatchingEngineSimulatorPlugin::getInstance()->stopMatchEngine2(heap, args);
}

ConstantSP setLimitPrice(Heap* heap, std::vector<ConstantSP>& args) {
    return MatchingEngineSimulatorPlugin::getInstance()->setLimitPrice(heap, args);
}

ConstantSP pluginInfo(Heap*, std::vector<ConstantSP>&) {
    // Builds a fresh STRING to ANY dictionary on each call; every value is a string, and some are
    // empty.
    ObjectPtr<Dictionary> info = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP(), true);
    const char* entries[][2] = {{"pluginName", "MatchingEngineSimulator"},
                                {"repositoryUrl", ""},
                                {"pluginVersion", "3.00.4.3"},
                                {"serverVersion", "3.00.4"},
                                {"architecture", "x86_64"},
                                {"platform", "Linux"},
                                {"feature", ""}};
    // Keys are set in table order, one String pair per entry.
    for (auto& entry : entries) info->set(new String(entry[0]), new String(entry[1]));
    return info;
}

ConstantSP getOpenOrders(Heap* heap, std::vector<ConstantSP>& args) {
    return MatchingEngineSimulatorPlugin::getInstance()->getOpenOrders(heap, args);
}

ConstantSP resetMatchEngine(Heap* heap, std::vector<ConstantSP>& args) {
    return MatchingEngineSimulatorPlugin::getInstance()->resetMatchEngine(heap, args);
}

ConstantSP getEngineList(Heap* heap, std::vector<ConstantSP>& args) {
    return MatchingEngineSimulatorPlugin::getInstance()->getAllMatchEngine(heap, args);
}

ConstantSP getSymbolList(Heap* heap, std::vector<ConstantSP>& args) {
    return MatchingEngineSimulatorPlugin::getInstance()->getAllSymbol(heap, args);
}

ConstantSP extractInfo(Heap* heap, std::vector<ConstantSP>& args) {
    return MatchingEngineSimulatorPlugin::getInstance()->extractInfo(heap, args);
}

ConstantSP insertMsg(Heap* heap, std::vector<ConstantSP>& args) {
    return MatchingEngineSimulatorPlugin::getInstance()->insertMsg(heap, args);
}

ConstantSP setPrevClose(Heap* heap, std::vector<ConstantSP>& args) {
    return MatchingEngineSimulatorPlugin::getInstance()->setPrevClose(heap, args);
}

ConstantSP getSnapshotTable(Heap* heap, std::vector<ConstantSP>& args) {
    return MatchingEngineSimulatorPlugin::getInstance()->getSnapshotTable(heap, args);
}

// Declares the table arguments of createMatchEngine through Util::declarePluginTables with the
// KEEPS option.
void declareTableArguments() { Util::declarePluginTables(createMatchEngine, Util::PluginTables::KEEPS); }

}  // namespace MatchingEnginePlugin
}  // namespace qrn
