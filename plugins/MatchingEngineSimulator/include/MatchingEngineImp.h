// Base of every simulator engine of the plugin: the engine mutex, the engine's copy of the
// plugin switches, and the builders that turn inserted messages into tables of the layout the
// engine reads.
#pragma once

#include <string>
#include <vector>

#include "Concurrent.h"
#include "SimulatorConfig.h"
#include "SimulatorFramework.h"

namespace qrn {
namespace MatchingEnginePlugin {

class MatchingEngineImp : public MatchEngine {
public:
    MatchingEngineImp(const std::string& engineType, const std::string& name, const std::string& userName,
                      const TableSP& dummyTable, const EngineArgument& argument,
                      const ExtraType::MESExtraConfig& extraConfig);
    ~MatchingEngineImp() override;

    // A table is returned as it is; a tuple of one row becomes a table named by columnNames.
    static TableSP createTableWithDataExtra(const ConstantSP& data, const std::vector<std::string>& columnNames);
    // The inserted data as a table, its columns checked against the categories the index
    // builders recorded (market data for the first two, user orders for the third).
    static TableSP getStockTableForSnapshot(const ConstantSP& data, const EngineArgument& argument);
    static TableSP getTableForStockFuturesMinuteSnapshot(const ConstantSP& data, const EngineArgument& argument);
    static TableSP getTableForStockFuturesUserOrder(const ConstantSP& data, const EngineArgument& argument);

    void setPrevClosePrices(const ObjectPtr<Dictionary>& prices) override;
    // For a caller that reads what the engine keeps (a book's last price) between its operations,
    // while another thread may be resetting it.
    Mutex& engineMutex() { return mutex; }

protected:
    // Takes the engine out of the plugin's registry; the first step of every finalize, done
    // before the engine mutex is taken.
    void unregister();

    // Re-entrant; held for the whole of every engine operation.
    Mutex mutex;
    // Shared by every handler of the engine.
    ExtraType::MESExtraConfig extraConfig;
};

}  // namespace MatchingEnginePlugin
}  // namespace qrn
