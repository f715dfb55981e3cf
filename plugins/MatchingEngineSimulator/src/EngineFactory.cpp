// The engine factory: createMatchEngine and the output-table check it runs.
#include <climits>

#include "ContainerUtil.h"
#include "EngineRegistry.h"
#include "MatchingEngineImp.h"
#include "ScalarUtil.h"
#include "SimulatorPlugin.h"
#include "StreamEngineManager.h"
#include "Table.h"

#if __has_include("Session.h")
#include "Heap.h"
#include "Session.h"
// Defined only when Session.h can be included.
#define SIMULATOR_HAS_SESSION 1
#endif

namespace qrn {
namespace MatchingEnginePlugin {

namespace {

const char* FUNCTION = "createMatchEngine";

// Every argument error raised here carries the function name createMatchEngine.
[[noreturn]] void refuse(const std::string& message) { throw IllegalArgumentException(FUNCTION, message); }

// Eleven columns; the crypto list below is the same except positions 4, 5, 7 and 8, which become
// DECIMAL128.
const std::vector<DATA_TYPE> ORDER_DETAILS_BASE{DT_LONG,      DT_STRING, DT_INT,  DT_TIMESTAMP,
                                                DT_DOUBLE,    DT_LONG,   DT_TIMESTAMP, DT_DOUBLE,
                                                DT_LONG,      DT_INT,    DT_NANOTIMESTAMP};
const std::vector<DATA_TYPE> CRYPTO_ORDER_DETAILS_BASE{DT_LONG,       DT_STRING, DT_INT,        DT_TIMESTAMP,
                                                       DT_DECIMAL128, DT_DECIMAL128, DT_TIMESTAMP, DT_DECIMAL128,
                                                       DT_DECIMAL128, DT_INT,    DT_NANOTIMESTAMP};


// Out-of-range, null and Nothing arguments all count as absent.
bool given(const std::vector<ConstantSP>& args, size_t position) {
    return args.size() > position && !args[position].isNull() && !args[position]->isNothing();
}

// Refuses anything except a scalar STRING at the position.
std::string stringArgument(const std::vector<ConstantSP>& args, size_t position, const std::string& message) {
    if (args.size() <= position || args[position].isNull() || !args[position]->isScalar() ||
        args[position]->getType() != DT_STRING)
        refuse(message);
    return args[position]->getString();
}

std::string userOf(Heap* heap) { return actingUser(heap); }

}  // namespace

const std::vector<DATA_TYPE> MatchingEngineSimulatorPlugin::COMPOSITE_OUTPUT_TYPES{DT_INT, DT_BLOB};
// Thirteen columns; the four level columns are array vectors, typed ARRAY_TYPE_BASE plus the
// element type.
const std::vector<DATA_TYPE> MatchingEngineSimulatorPlugin::SNAPSHOT_OUTPUT_TYPES{
    DT_STRING,
    DT_TIMESTAMP,
    DT_DOUBLE,
    DT_DOUBLE,
    DT_LONG,
    DT_LONG,
    static_cast<DATA_TYPE>(ARRAY_TYPE_BASE + DT_DOUBLE),
    static_cast<DATA_TYPE>(ARRAY_TYPE_BASE + DT_LONG),
    static_cast<DATA_TYPE>(ARRAY_TYPE_BASE + DT_DOUBLE),
    static_cast<DATA_TYPE>(ARRAY_TYPE_BASE + DT_LONG),
    DT_DOUBLE,
    DT_DOUBLE,
    DT_DOUBLE};

// Optional columns are appended in a fixed order, and checkTableStructure compares against this
// exact list. Example: stock data with only userOrderIdOn and reasonColumnOn gives 11 + LONG +
// STRING = 13 columns. The queue-position option adds five columns: four volumes and an INT.
std::vector<DATA_TYPE> MatchingEngineSimulatorPlugin::orderDetailsTypes(const EngineArgument& argument,
                                                                        const ExtraType::MESExtraConfig& extra) {
    const Config& c = argument.config;
    bool crypto = isCryptoData(c.dataType);
    std::vector<DATA_TYPE> types = crypto ? CRYPTO_ORDER_DETAILS_BASE : ORDER_DETAILS_BASE;
    if (c.dataType == static_cast<int>(DataType::XBond) && c.xbondYieldOn) types.push_back(DT_DOUBLE);
    if (argument.exchange == "CFFEX") types.push_back(DT_STRING);
    if (c.userOrderIdOn) types.push_back(DT_LONG);
    if (c.reasonColumnOn) types.push_back(DT_STRING);
    if (c.queuePositionOn != 0) {
        DATA_TYPE volume = crypto ? DT_DECIMAL128 : DT_LONG;
        types.insert(types.end(), {volume, volume, volume, volume, DT_INT});
    }
    if (c.matchTypeColumnOn) types.push_back(DT_INT);
    if (c.timeColumnsOn) types.insert(types.end(), {DT_TIMESTAMP, DT_NANOTIMESTAMP, DT_NANOTIMESTAMP});
    if (extra.outputSeqNum) types.push_back(DT_LONG);
    return types;
}

void MatchingEngineSimulatorPlugin::getOutputTables(EngineArgument& argument, std::vector<ConstantSP>& args,
                                                    const ExtraType::MESExtraConfig& extra) {
    // Argument 7 is required.
    if (args.size() <= 7 || args[7].isNull() || !args[7]->isTable())
        refuse("orderDetailsOutput must be a table object.");
    checkTableStructure(args[7], orderDetailsTypes(argument, extra), "orderDetailsOutput");
    OutputTableList& tables = argument.outputTables;
    tables.orderDetailsTable = TableSP(static_cast<Table*>(args[7].get()));

    // compositeOutputOn follows only whether argument 8 is given, overriding any value the config
    // set.
    if (!given(args, 8)) {
        argument.config.compositeOutputOn = false;
    } else {
        if (!args[8]->isTable()) refuse("orderDetailsAndSnapshotOutput must be a table object.");
        checkTableStructure(args[8], COMPOSITE_OUTPUT_TYPES, "orderDetailsAndSnapshotOutput");
        tables.compositeTable = TableSP(static_cast<Table*>(args[8].get()));
        argument.config.compositeOutputOn = true;
    }
    if (given(args, 9)) {
        if (!args[9]->isTable()) refuse("snapshotOutput must be a table object.");
        checkTableStructure(args[9], SNAPSHOT_OUTPUT_TYPES, "snapshotOutput");
        tables.snapshotTable = TableSP(static_cast<Table*>(args[9].get()));
    }
    // Enabling snapshot output without passing argument 9 is refused.
    if (argument.config.snapshotOutputOn && tables.snapshotTable.isNull()) refuse("snapshotOutput is not set up. ");
}

// The steps run in a fixed order: name and exchange, config, extra config, data-type checks,
// convertConfig, output tables, builder lookup, build, then registration. The plugin mutex is held
// for the whole call.
ConstantSP MatchingEngineSimulatorPlugin::createMatchEngine(Heap* heap, std::vector<ConstantSP>& args) {
    LockGuard<Mutex> guard(&mutex);
    EngineArgument argument;
    Config& config = argument.config;
    argument.name = stringArgument(args, 0, "name must be a scalar string");
    argument.exchange = stringArgument(args, 1, "exchange must be a scalar string");

    ConstantSP configDict = args.size() > 2 ? args[2] : ConstantSP();
    getConfigFromArgument(configDict, config);
    ExtraType::MESExtraConfig extra = getExtraConfig(argument, configDict);

    // Read before convertConfig, so the checks below see the caller's data type.
    int dataType = config.dataType;
    // These three names are the exchange kinds futuresExchangeKind recognises.
    if (isFuturesData(dataType) && argument.exchange != "commodity" &&
        argument.exchange != "equity" && argument.exchange != "universal")
        refuse("exchange must be commodity, equity or universal for future data type");
    // Only the snapshot-like families model latency; the marker of "no latency" is allowed anywhere.
    if (config.latency != 0 && config.latency != NO_LATENCY_MODEL && dataType != 0 && dataType != 1 &&
        dataType != 3 && dataType != 6 && dataType != 13)
        refuse("latency only support tick, snapshot, x_bond, future snapshot, generic snapshot, crypto snapshot");
    // Checked before convertConfig, which holds mode 2 as another value.
    if (dataType == static_cast<int>(DataType::CryptoSnapshot) && config.matchingMode == 2)
        refuse("matchMode 2 is not supported for crypto snapshot");
    convertConfig(config);

    // An empty six-column table with capacity 1, handed to every builder.
    TableSP dummyTable = Util::createTable({"id", "symbol", "type", "direction", "price", "volume"},
                                           std::vector<DATA_TYPE>{DT_LONG, DT_STRING, DT_INT, DT_INT, DT_DOUBLE, DT_LONG},
                                           0, 1);
    // Runs after convertConfig, so orderDetailsTypes sees the converted config.
    getOutputTables(argument, args, extra);

    std::string user = userOf(heap);
    // Tries the exact exchange first, then the ANY_EXCHANGE entry.
    EngineBuilder build = EngineRegistry::find(dataType, argument.exchange);
    if (build == nullptr) refuse("unsupported data type " + std::to_string(dataType));
    EngineBuildContext context{*this, args, argument, extra, user, dummyTable};
    ObjectPtr<MatchEngine> engine = build(context);

    engine->initEngineStat();
    if (config.registerStreamEngine) {
        MatchEngine* raw = engine.get();
        // The finalize callback captures the raw pointer; insert returns false for a duplicate
        // name, which is refused.
        if (!StreamEngineManager::instance()->insert(engine, [raw] { raw->finalize(); }))
            refuse("name " + argument.name + " already exists");
        engine->setRegisteredAsStreamEngine(true);
    }
    registerEngine(engine);
    return engine;
}

}  // namespace MatchingEnginePlugin
}  // namespace qrn
