/*
 * Common base for the matching engines. It removes the engine from the plugin, locks the setting
 * of previous close prices, and turns inserted data into a table whose columns are checked against
 * the quote or user-order schema in the engine's argument.
 */
#include "MatchingEngineImp.h"

#include "ContainerUtil.h"
#include "Dictionary.h"
#include "SimulatorPlugin.h"
#include "Table.h"

namespace qrn {
namespace MatchingEnginePlugin {

MatchingEngineImp::MatchingEngineImp(const std::string& engineType, const std::string& name,
                                     const std::string& userName, const TableSP& dummyTable,
                                     const EngineArgument& argument, const ExtraType::MESExtraConfig& extra)
    : MatchEngine(engineType, name, userName, dummyTable, argument), extraConfig(extra) {}

MatchingEngineImp::~MatchingEngineImp() = default;

// The engine is removed under the key SimulatorManager derives from this object.
void MatchingEngineImp::unregister() { MatchingEngineSimulatorPlugin::getInstance()->removeEngine(SimulatorManager::engineKey(this)); }

void MatchingEngineImp::setPrevClosePrices(const ObjectPtr<Dictionary>& prices) {
    // Taken on the same mutex as quote and order handling, so prices do not change mid-batch.
    LockGuard<Mutex> guard(&mutex);
    MatchEngine::setPrevClosePrices(prices);
}

TableSP MatchingEngineImp::createTableWithDataExtra(const ConstantSP& data, const std::vector<std::string>& names) {
    // A table is used as is; anything else is split into as many columns as there are names.
    if (!data.isNull() && data->isTable()) return TableSP(static_cast<Table*>(data.get()));
    std::vector<ConstantSP> columns;
    columnsOfInsertedData(data, names.size(), columns);
    TableSP table = Util::createTable(names, columns);
    // A null result means the columns could not form a table.
    if (table.isNull())
        throw RuntimeException("[PLUGIN::MatchingEngineSimulator]: The inserted data cannot form a table. ");
    return table;
}

TableSP MatchingEngineImp::getStockTableForSnapshot(const ConstantSP& data, const EngineArgument& argument) {
    TableSP table = createTableWithDataExtra(data, argument.quoteColumnNames);
    // Types are checked only at the listed indices, against the argument's categories and array
    // flags.
    checkColumnsType(table, argument.quoteColumnIndices, argument.quoteColumnCategories, argument.quoteColumnIsArray,
                     -1);
    return table;
}

TableSP MatchingEngineImp::getTableForStockFuturesMinuteSnapshot(const ConstantSP& data,
                                                                 const EngineArgument& argument) {
    // Minute snapshots use the same quote schema and checks.
    return getStockTableForSnapshot(data, argument);
}

TableSP MatchingEngineImp::getTableForStockFuturesUserOrder(const ConstantSP& data, const EngineArgument& argument) {
    TableSP table = createTableWithDataExtra(data, argument.userOrderColumnNames);
    checkColumnsType(table, argument.userOrderColumnIndices, argument.userOrderColumnCategories,
                     argument.userOrderColumnIsArray, -1);
    return table;
}

}  // namespace MatchingEnginePlugin
}  // namespace qrn
