// The engine configuration and the small shared records that every backtest
// engine, result builder and callback caller reads: the strategy group, the
// account's money record and the configuration flags.
#pragma once

#include <memory>
#include <string>

#include "SmartPointer.h"

namespace qrn::BacktestPlugin {

// Strategy-group codes.
enum StrategyGroup : int {
    STOCK = 0,
    MARGIN = 1,  // "securityCreditAccount"
    FUTURES = 2,
    OPTION = 3,
    BOND = 4,
    CRYPTO = 5,
    MULTI_ASSET = 6,
};

enum BOND_TYPE : int {
    CFETS_BOND = 0,
    XSHG_BOND = 1,
};

// Market-data type codes ("dataType").
enum MarketDataType : int {
    TICK = 0,
    SNAPSHOT = 1,
    SNAPSHOT_WITH_TRADES = 2,
    MINUTE_BAR = 3,
    DAILY_BAR = 4,
    TICK_WITH_BARS = 5,
    TICK_WITH_SNAPSHOTS = 6,
};

// A strategy group; ordered by its code so that it can key ordered maps.
struct Strategy {
    int code = STOCK;
    // The configured group name ("XSHGBond", "CFETSBond", ...); empty when given by code.
    std::string name;

    Strategy() = default;
    Strategy(int c) : code(c) {}
    bool operator<(const Strategy& o) const { return code < o.code; }
    bool operator==(const Strategy& o) const { return code == o.code; }
};

// Money of one account; shared between a multi-asset engine and its account engines.
struct AccountInfo {
    double initialCash = 0;
    double cash = 0;
    double optionMargin = 0;       // short options: real-time plus reserved for open orders
    double futuresFloatingPnl = 0;  // not yet settled into cash
    double futuresMargin = 0;
};

struct BacktestConfig {
    Strategy strategy;
    int bondType = CFETS_BOND;
    int dataType = SNAPSHOT;
    long long frequency = 0;  // bar frequency in ms
    bool frequencyUnset = false;  // the configured frequency was not positive
    bool jit = false;
    bool createdByCreateBacktester = false;
    bool msgAsTable = false;
    std::string benchmark;
    bool outputOrderInfo = false;
    bool outputSeqNum = false;
    bool outputTradeSeqNum = false;
    bool enableAlgoOrder = false;
    int outputQueuePosition = 0;
    ConstantSP stockDividend;
    bool hasBottomPosition = false;    // a "setLastDayPosition" table was configured
    bool isMultiAssetAccount = false;  // an account engine of a multi-asset engine
    double initialCash = 0;
};

}  // namespace qrn::BacktestPlugin
