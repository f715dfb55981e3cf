/*
 * A stream engine that feeds market data into order matching and keeps counters for its statistics
 * table. The constructor fixes a local-time offset, picks the open-order column names and types by
 * whether queue positions are on, and sizes the read buffers. append and appendMsg both end in
 * handleQuote; append first shapes loose columns into a table of the configured quote columns.
 * Limit prices are checked for a whole table before any is stored, and previous close prices are
 * held in a dictionary.
 */
#include <cmath>

#include "ContainerUtil.h"
#include "Dictionary.h"
#include "Expression.h"
#include "Scalar.h"
#include "ScalarUtil.h"
#include "SimulatorFramework.h"
#include "SystemUtil.h"
#include "Table.h"
#include "TemporalScalar.h"
#include "VectorUtil.h"

namespace qrn {
namespace MatchingEnginePlugin {

const ConstantSP MatchEngine::void_ = Expression::void_;

namespace {

SmartPointer<std::vector<std::string>> columnNamesOf(const TableSP& table) {
    SmartPointer<std::vector<std::string>> names(new std::vector<std::string>());
    // A null table gives an empty name list rather than an error.
    if (table.isNull()) return names;
    for (int i = 0; i < table->columns(); ++i) names->push_back(table->getColumnName(i));
    return names;
}

// A null cell (how a NaN arrives) is passed on as the null double, for the engine to refuse.
double limitValue(const ConstantSP& column, int row) {
    return column->isNull(row) ? DOUBLE_NULL : column->getDouble(row);
}

}  // namespace

MatchEngine::MatchEngine(const std::string& engineType, const std::string& name, const std::string& userName,
                         const TableSP& dummyTable, const EngineArgument& argument)
    : AbstractStreamEngine(engineType, name, userName, columnNamesOf(dummyTable), dummyTable,
                           argument.outputTables.orderDetailsTable),
      argument_(argument) {
    long long now = Util::getNanoEpochTime();
    // The offset is taken once, from a single clock reading, as the local timestamp minus the
    // epoch timestamp.
    localTimeOffset_ = Util::toLocalNanoTimestamp(now) - now;
    bool withPosition = argument_.config.queuePositionOn != 0;
    openOrderNames_ =
        withPosition ? SimulatorManager::OPEN_ORDER_NAMES_WITH_POSITION : SimulatorManager::OPEN_ORDER_NAMES;
    openOrderTypes_ =
        withPosition ? SimulatorManager::OPEN_ORDER_TYPES_WITH_POSITION : SimulatorManager::OPEN_ORDER_TYPES;
    // Every long, int, double and string read buffer starts at READ_BUFFER_SIZE entries.
    for (auto& buffer : longBuffers_) buffer.resize(READ_BUFFER_SIZE);
    for (auto& buffer : intBuffers_) buffer.resize(READ_BUFFER_SIZE);
    doubleBuffer_.resize(READ_BUFFER_SIZE);
    stringBuffer_.resize(READ_BUFFER_SIZE);
}

MatchEngine::~MatchEngine() = default;

void MatchEngine::initEngineStat() { createTime_ = Util::getEpochTime(); }

void MatchEngine::countMessages(long long quoteRows, long long userOrderRows) {
    // The counters only grow; generateEngineStatTable reads them with load.
    quoteRows_ += quoteRows;
    userOrderRows_ += userOrderRows;
}

TableSP MatchEngine::generateEngineStatTable() {
    std::vector<std::string> names{"name", "engineType", "user", "createTime", "quoteRows", "userOrderRows"};
    std::vector<ConstantSP> values{new String(getEngineName()), new String(getEngineType()),
                                   new String(getEngineCreator()), new Timestamp(createTime_),
                                   new Long(quoteRows_.load()), new Long(userOrderRows_.load())};
    // Six columns with one value each give a one-row table.
    return Util::createTable(names, values);
}

bool MatchEngine::appendMsg(const ConstantSP& msg, long long) {
    // The timestamp argument is ignored and the result is always true; an exception from
    // handleQuote propagates to the caller.
    handleQuote(msg);
    return true;
}

bool MatchEngine::append(std::vector<ConstantSP>& values, int& insertedRows, std::string& errMsg) {
    // Zeroed first, so every failed path reports no rows inserted.
    insertedRows = 0;
    try {
        ConstantSP data;
        // A single table argument is used as it is. Anything else is taken as columns named by
        // quoteColumnNames, and it fails when they do not match.
        if (values.size() == 1 && values[0]->isTable()) {
            data = values[0];
        } else {
            TableSP table = Util::createTable(argument_.quoteColumnNames, values);
            if (table.isNull()) {
                errMsg = "The appended data does not match the market-data columns of the engine.";
                return false;
            }
            data = table;
        }
        handleQuote(data);
        insertedRows = data->rows();
        return true;
    } catch (const std::exception& e) {
        // Exceptions become errMsg with a false result, so callers see failure only through the
        // return value.
        errMsg = errorText(e);
        return false;
    }
}

ConstantSP MatchEngine::getSnapshotTable(const std::vector<std::string>&, bool) {
    throw RuntimeException("getSnapshot is only be supported in tick matching. ");
}

void MatchEngine::setLimitData(const TableSP& table) {
    // Columns are read by position: symbol, up limit, down limit.
    if (table->columns() != 3) throw RuntimeException("the columns of data must be equal to 3");
    ConstantSP symbols = table->getColumn(0);
    ConstantSP ups = table->getColumn(1);
    ConstantSP downs = table->getColumn(2);
    if (symbols->getCategory() != LITERAL || symbols->isArray())
        throw RuntimeException("the symbol column must be a string vector or symbol vector");
    auto numeric = [](const ConstantSP& c) {
        DATA_CATEGORY cat = c->getCategory();
        // Accepts the integer, floating and decimal categories, but not array vectors.
        return !c->isArray() && (cat == INTEGRAL || cat == FLOATING || cat == DENARY);
    };
    if (!numeric(ups)) throw RuntimeException("the upLimitPrice column must be a numeric vector");
    if (!numeric(downs)) throw RuntimeException("the downLimitPrice column must be a numeric vector");
    int rows = table->rows();
    // Every row is checked before any is applied: a refused table changes no limit.
    for (int i = 0; i < rows; ++i) checkLimitData(limitValue(ups, i), limitValue(downs, i));
    for (int i = 0; i < rows; ++i) setLimitDataWithSymbol(symbols->getString(i), limitValue(ups, i), limitValue(downs, i));
}

void MatchEngine::checkLimitData(double upLimitPrice, double downLimitPrice) const {
    // An up limit of 0 is exempt from the check: up 0 with down 5 passes, while up 9.5 with down
    // 10 throws.
    if (upLimitPrice != 0.0 && upLimitPrice < downLimitPrice)
        throw RuntimeException("upLimitPrice must be not less than downLimitPrice");
}

// Replaces any earlier dictionary; no keys are checked here.
void MatchEngine::setPrevClosePrices(const ObjectPtr<Dictionary>& prices) { prevClose_ = prices; }

void MatchEngine::getColumnForTick(std::vector<ConstantSP>& columns, const ConstantSP& data,
                                   const EngineArgument& argument) {
    // The column count passed on is the number of configured quote columns, not the number of
    // data's own columns.
    columnsOfInsertedData(data, argument.quoteColumnNames.size(), columns);
}

}  // namespace MatchingEnginePlugin
}  // namespace qrn
