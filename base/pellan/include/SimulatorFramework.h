// The host's matching-engine simulator framework: the engine base every simulator engine
// derives from, the simulator manager that owns the engine registry and serves the generic
// entry points (message routing, open orders, engine and symbol lists), the configuration
// reader and the column resolution of the market-data and user-order tables.
#pragma once

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "Concurrent.h"
#include "SimulatorRecords.h"
#include "StreamEngine.h"

namespace qrn {

class Dictionary;

namespace MatchingEnginePlugin {

// Base of every simulator engine. A stream engine only in name: rows appended to it are market
// data. Concrete engines define the simulator operations; the host routes messages to them.
class MatchEngine : public AbstractStreamEngine {
public:
    // Keeps a copy of the argument; dummyTable is the engine's own table face.
    MatchEngine(const std::string& engineType, const std::string& name, const std::string& userName,
                const TableSP& dummyTable, const EngineArgument& argument);
    ~MatchEngine() override;

    // Unregisters the engine and releases its per-symbol state; the object lives on while
    // others hold it.
    virtual void finalize() = 0;
    virtual int snapshotState(const DataOutputStreamSP& out) { return 0; }
    virtual int restoreState(const DataInputStreamSP& in) { return 0; }
    // One row: name, engineType, user, createTime, quoteRows, userOrderRows.
    virtual TableSP generateEngineStatTable();
    virtual void initEngineStat();
    virtual void updateEngineStat() {}
    // Market data through the stream-engine path.
    virtual bool appendMsg(const ConstantSP& msg, long long id);

    // ---- simulator operations ----
    virtual void reset(bool cancelOpenOrders) = 0;
    virtual ConstantSP getAllSymbol() = 0;
    virtual void stopMatchEngine(const std::string& symbol) = 0;
    // The empty symbol asks for every symbol's open orders.
    virtual ConstantSP getOpenOrders(const std::string& symbol) = 0;
    // Limits in price units.
    virtual void setLimitDataWithSymbol(const std::string& symbol, double upLimitPrice, double downLimitPrice) = 0;
    virtual void handleQuote(const ConstantSP& msg) = 0;
    // With returnIds, a LONG vector of the order numbers of the rows; else void_.
    virtual ConstantSP handleUserOrder(const ConstantSP& msg, bool returnIds) = 0;
    // Throws unless a tick engine overrides it.
    virtual ConstantSP getSnapshotTable(const std::vector<std::string>& symbols, bool all);
    using AbstractStreamEngine::getSnapshotTable;

    // Appending rows to the engine is inserting market data.
    bool append(std::vector<ConstantSP>& values, int& insertedRows, std::string& errMsg) override;
    using Table::append;

    // Refuses a pair setLimitDataWithSymbol would refuse, storing nothing. The default compares
    // the prices as given.
    virtual void checkLimitData(double upLimitPrice, double downLimitPrice) const;
    // setLimitDataWithSymbol for every row of (symbol, upLimitPrice, downLimitPrice), once every
    // row passed checkLimitData: a refused table changes no limit. A null cell is DOUBLE_NULL.
    void setLimitData(const TableSP& table);
    // The symbol -> previous close price dictionary (STRING -> DOUBLE); may be empty.
    virtual void setPrevClosePrices(const ObjectPtr<Dictionary>& prices);
    // Columns of inserted market data (a table, or a tuple of one row), reusing `columns`.
    static void getColumnForTick(std::vector<ConstantSP>& columns, const ConstantSP& data,
                                 const EngineArgument& argument);

    const EngineArgument& getArgument() const { return argument_; }
    const OutputTableList& getOutputTableList() const { return argument_.outputTables; }
    bool isRegisteredAsStreamEngine() const { return registeredAsStreamEngine_; }
    void setRegisteredAsStreamEngine(bool registered) { registeredAsStreamEngine_ = registered; }
    void countMessages(long long quoteRows, long long userOrderRows);

    // The empty result (the nothing value).
    static const ConstantSP void_;
    // Rows per bulk read of the engines' buffers.
    static constexpr int READ_BUFFER_SIZE = 1024;

protected:
    EngineArgument argument_;
    // The number the next new user order gets; engines reset it to 1.
    long long nextOrderId_ = 1;
    // Local time minus UTC in ns, added to the host clock for receive stamps.
    long long localTimeOffset_ = 0;
    ObjectPtr<Dictionary> prevClose_;
    std::vector<std::string> openOrderNames_;
    std::vector<DATA_TYPE> openOrderTypes_;
    // Bulk-read buffers of READ_BUFFER_SIZE elements each.
    std::vector<long long> longBuffers_[5];
    std::vector<int> intBuffers_[3];
    std::vector<double> doubleBuffer_;
    std::vector<QuorinString*> stringBuffer_;

private:
    bool registeredAsStreamEngine_ = false;
    long long createTime_ = 0;
    // Counted by the host's message entry, outside the engine's lock.
    std::atomic<long long> quoteRows_{0};
    std::atomic<long long> userOrderRows_{0};
};

typedef std::map<long long, ObjectPtr<MatchEngine>> MatchEngineMap;

// Owns the process-wide engine registry and serves the entry points shared by every engine.
// The plugin's manager derives from it; each manager object has its own re-entrant mutex,
// while the registry has one lock of its own shared by all of them.
class SimulatorManager {
public:
    SimulatorManager();
    virtual ~SimulatorManager();
    SimulatorManager(const SimulatorManager&) = delete;
    SimulatorManager& operator=(const SimulatorManager&) = delete;

    virtual ConstantSP createMatchEngine(Heap* heap, std::vector<ConstantSP>& args);

    // The manager whose registry holds every engine.
    static SimulatorManager* getInstance();

    // ---- registry ----
    // The registry key of an engine: its address.
    static long long engineKey(const Constant* engine) { return reinterpret_cast<long long>(engine); }
    // Adds or replaces the entry of the engine's address.
    static void registerEngine(const ObjectPtr<MatchEngine>& engine);
    // Erases the entry; an unknown key is no error.
    static void unregisterEngine(long long key);
    // The registered engine behind a handle; empty when it is not registered.
    static ObjectPtr<MatchEngine> findEngine(const ConstantSP& handle);
    // A copy of the registry, taken under its lock.
    static MatchEngineMap getEngines();

    // ---- configuration and column resolution ----
    // Fills config from a STRING -> DOUBLE dictionary over the caller's defaults.
    static void getConfigFromArgument(const ConstantSP& configDict, Config& config);
    // Resolves the market-data columns of args[3] through the map args[4] into the index record
    // of the configured data type (tick 0, snapshot 1, bars 4, 5, 7, 8) and records the column
    // names, indices, categories and array flags the inserted tables are checked against.
    static void getQuoteTableIndex(EngineArgument& argument, std::vector<ConstantSP>& args);
    // Resolves the user-order columns of args[5] through the map args[6].
    static void getUserOrderTableIndex(UserOrderTableIndex& index, std::vector<std::string>& names,
                                       std::vector<ConstantSP>& args, Config& config, std::vector<int>& indices,
                                       std::vector<DATA_CATEGORY>& categories, std::vector<bool>& isArray);
    // Futures snapshots (data type 6): the quote columns of args[3] and the user-order columns
    // of args[5] (with timeInForce) into argument's futures index records.
    static void getFutureSnapshotTableIndex(std::vector<ConstantSP>& args, Config& config, EngineArgument& argument);
    // Crypto snapshots (13) and bars (14, 15): the index records and the one decimal scale of the
    // dummy quote table's DECIMAL128 columns, which is returned (and kept in the argument). A
    // dummy table without decimal columns, or with decimal columns of different scales, is refused.
    static int getCryptoSnapshotTableIndex(std::vector<ConstantSP>& args, Config& config, EngineArgument& argument,
                                           CryptoSnapshotQuoteTableIndex& quoteIndex,
                                           CryptoUserOrderTableIndex& orderIndex);
    static int getCryptoMidLowTableIndex(std::vector<ConstantSP>& args, Config& config, EngineArgument& argument,
                                         CryptoMidLowFreqTableIndex& quoteIndex, CryptoUserOrderTableIndex& orderIndex);
    // Position in `table` of the column mapped to `name` (the name itself when the map has
    // no entry for it).
    static int getColumnIndexFromDummyTable(const TableSP& table, const ObjectPtr<Dictionary>& columnMap,
                                            const std::string& name, const std::string& tableName);
    // Writes each resolved position through indexPtrs and checks the column against its type
    // (and array flag). `scale` receives the scale of the last decimal column, else stays.
    static void setIndexAndCheckColumnType(const std::vector<int*>& indexPtrs, const std::vector<DATA_TYPE>& types,
                                           const std::vector<std::string>& names, const std::vector<bool>& isArray,
                                           int& scale, const TableSP& table, const ObjectPtr<Dictionary>& columnMap,
                                           const std::string& tableName);

    // ---- entry points served for every engine: (heap, args), engine in args[0] ----
    ConstantSP insertMsg(Heap* heap, std::vector<ConstantSP>& args);
    ConstantSP getOpenOrders(Heap* heap, std::vector<ConstantSP>& args);
    ConstantSP resetMatchEngine(Heap* heap, std::vector<ConstantSP>& args);
    ConstantSP getAllMatchEngine(Heap* heap, std::vector<ConstantSP>& args);
    ConstantSP getAllSymbol(Heap* heap, std::vector<ConstantSP>& args);
    ConstantSP extractInfo(Heap* heap, std::vector<ConstantSP>& args);
    ConstantSP setPrevClose(Heap* heap, std::vector<ConstantSP>& args);
    ConstantSP getSnapshotTable(Heap* heap, std::vector<ConstantSP>& args);

    // Open-order columns, without and with the queue-position columns.
    static const std::vector<std::string> OPEN_ORDER_NAMES;
    static const std::vector<DATA_TYPE> OPEN_ORDER_TYPES;
    static const std::vector<std::string> OPEN_ORDER_NAMES_WITH_POSITION;
    static const std::vector<DATA_TYPE> OPEN_ORDER_TYPES_WITH_POSITION;
    // Open-order columns of the crypto engines: prices and quantities DECIMAL128 at the engine's
    // scale, queue positions too.
    static const std::vector<DATA_TYPE> CRYPTO_OPEN_ORDER_TYPES;
    static const std::vector<DATA_TYPE> CRYPTO_OPEN_ORDER_TYPES_WITH_POSITION;
    // Columns of the tables getSnapshotTable returns.
    static const std::vector<std::string> SNAPSHOT_OUTPUT_NAMES;

protected:
    Mutex mutex;
    // The process-wide registry map, shared by every manager object.
    SmartPointer<MatchEngineMap> engines;
};

// Throws unless the table's column types are exactly `types`.
void checkTableStructure(const ConstantSP& table, const std::vector<DATA_TYPE>& types, const std::string& tableName);
// Checks the category of the listed columns (of their elements for array columns). With a
// scale other than -1, decimal columns must have that scale.
void checkColumnsType(const TableSP& table, const std::vector<int>& indices,
                      const std::vector<DATA_CATEGORY>& categories, const std::vector<bool>& isArray, int scale);
// The columns of inserted data: a table's own columns, or one single-row column per item of a
// tuple of columnCount items (a scalar becomes a one-element vector, a numeric tuple an array
// row). Throws "[PLUGIN::MatchingEngineSimulator]: ..." for anything else.
void columnsOfInsertedData(const ConstantSP& data, size_t columnCount, std::vector<ConstantSP>& columns);

}  // namespace MatchingEnginePlugin
}  // namespace qrn
