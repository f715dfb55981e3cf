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

// A multi-asset engine's sum of its accounts' figures; each account engine adds its own.
struct AccountPortfoliosInfo {
    double initialPositionValue = 0;  // of the initial positions set before the run
    double margin = 0;
    double floatingPnl = 0;
    double realizedPnl = 0;
    double marketValue = 0;
    double heldEquity = 0;        // what the account holds besides the shared available cash
    double shortFloatingPnl = 0;  // of the option account's short positions (set, not added)
    double totalFee = 0;
    double frozenFunds = 0;
};

// Dividend rows filed by record date, ex-date, pay date and listing date: INT day -> symbol -> row.
struct DividendInfo {
    DictionarySP byRecordDate;
    DictionarySP byExDate;
    DictionarySP byPayDate;
    DictionarySP byListDate;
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

    // Read from the configuration dictionary by the service's reader.
    int startDate = 0;
    int endDate = 0;
    long long depth = 5;
    double commission = 0;
    double tax = 0;
    int matchingMode = 0;
    int latency = 0;
    bool enableSubscriptionToTickQuotes = false;
    double matchingRatio = -1.7976931348623157e308;  // the lowest double marks "not set"
    double orderBookMatchingRatio = -1.7976931348623157e308;
    double maintenanceMargin = 0;
    bool addTimeColumnInIndicator = false;
    bool enableIndicatorOptimize = false;
    bool settlementTriggered = false;
    std::string futuresType = "commodity";
    bool tradeInLots = true;
    bool multiAssetQuoteUnifiedInput = true;
    bool msgAsPiecesOnSnapshot = false;
    bool enableMinimumPerTransactionFee = false;
    bool enableSellCloseRestrict = false;
    bool mutualTrigger = false;
    bool immediateOrderConfirmation = false;
    bool immediateCancel = false;
    double lineOfCredit = 0, marginTradingInterestRate = 0, secuLendingInterestRate = 0;
    bool hasLongConcentration = false, hasShortConcentration = false, repayWithoutMarginBuy = false;
    double longConcentration[3] = {0, 0, 0};
    double shortConcentration[3] = {0, 0, 0};
    double maintenanceCautionLine = 0, maintenanceMarginLine = 0, maintenanceBottomLine = 0;
    ConstantSP prevClosePrices;
    ConstantSP configDict;      // the caller's dictionary, copied at creation
    ConstantSP context;         // createBacktester's "context"
    ConstantSP initialPosition;  // "setLastDayPosition"
    ConstantSP eventCallbacks;
};

}  // namespace qrn::BacktestPlugin
