// The engine core's construction, run status, and the refusals of operations
// an engine kind does not have.
#include "BacktestEngine.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>

#include "BacktestSchema.h"
#include "BacktestTableUtil.h"
#include "CallbackArgs.h"
#include "ContainerUtil.h"
#include "Dictionary.h"
#include "EngineDefaults.h"
#include "Exceptions.h"
#include "Scalar.h"
#include "Table.h"
#include "TemporalScalar.h"
#include "UserPolicy.h"
#include "Util.h"
#include "PluginBasics.h"

namespace qrn::BacktestPlugin {

namespace {

// Marked noreturn so that operations with a return type need no return statement after calling it.
[[noreturn]] void notImplemented(const char* function) { throwNotImplemented(function); }

// The fresh context the strategy sees: string keys, values of any type.
DictionarySP newContext() { return Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP()); }
}  // namespace

BacktestEngine::BacktestEngine(Heap* heap, const std::string& name, const BacktestConfig& cfg, long long id)
    : config(cfg), heap(heap), name(name), id(id), statusData(heap, name) {

    // A non-positive frequency becomes 1000, and frequencyUnset records that it was defaulted
    // rather than given.
    if (config.frequency <= 0) {
        config.frequency = 1000;
        config.frequencyUnset = true;
    }
    accountInfo = std::make_shared<AccountInfo>();
    accountInfo->initialCash = accountInfo->cash = config.initialCash;

    // isBacktestMode is optional; absent or null keeps the member's default, and anything other
    // than a bool scalar is refused.
    ConstantSP mode = configMember(config.configDict, "isBacktestMode");
    if (!mode.isNull()) {
        if (!mode->isScalar() || mode->getType() != DT_BOOL)
            throw IllegalArgumentException("setIndicatorComputationConfig",
                                           PREFIX + "Invalid config: isBacktestMode should be a bool scalar.");
        isBacktestMode = mode->getBool();
    }
    // dataRetentionWindow is allowed only in backtest mode. "None" becomes "0", "ALL" becomes
    // "2147483647", and any other text such as "20" is kept as given.
    ConstantSP window = configMember(config.configDict, "dataRetentionWindow");
    if (!window.isNull()) {
        if (!isBacktestMode)
            fail("Invalid config: can't set backtestModeWindow config if isBacktestMode is false.");
        if (!window->isScalar() || window->getType() != DT_STRING)
            fail("Invalid config: backtestModeWindow should be a string scalar.");
        std::string text = window->getString();
        indicatorWindow = text == "None" ? "0" : text == "ALL" ? "2147483647" : text;
    }

    // Runs last so that it reads the configuration after the frequency default and the window
    // settings above.
    setUpFromConfig();
}

// A message the strategy kept outlives the engine with the values of its last row.
BacktestEngine::~BacktestEngine() {
    // Each record's kept message is detached before the engine goes. Errors are swallowed so the
    // destructor never throws.
    for (auto& entry : symbolRecords) {
        if (entry.second.message.isNull()) continue;
        try {
            entry.second.message->detach();
        } catch (const std::exception&) {
        }
    }
}

// A null dictionary, an absent key and an explicit null value all give an empty pointer, so
// callers treat a null entry as unset.
ConstantSP BacktestEngine::configMember(const ConstantSP& dict, const std::string& key) {
    if (dict.isNull()) return ConstantSP();
    ConstantSP v = dict->getMember(key);
    if (v.isNull() || v->isNull()) return ConstantSP();
    return v;
}

// Without the key, the configured value is returned unchanged. A given value is stored, and true
// is refused for tick data type, outside backtest mode and for XSHG bonds.
bool BacktestEngine::readIndicatorOptimize() {
    ConstantSP optimize = configMember(config.configDict, "enableIndicatorOptimize");
    if (optimize.isNull()) return config.enableIndicatorOptimize;
    if (!optimize->isScalar() || optimize->getType() != DT_BOOL)
        fail("Invalid config: enableIndicatorOptimize should be a bool scalar.");
    config.enableIndicatorOptimize = optimize->getBool();
    if (!config.enableIndicatorOptimize) return false;
    if (config.dataType == TICK) fail("Can't enable indicator optimize in data type 0.");
    if (!isBacktestMode) fail("Can't enable indicator optimize when isBacktestMode is false.");
    if (config.strategy.code == BOND && config.bondType == XSHG_BOND)
        fail("Can't enable indicator optimize in cffex bond backtest.");
    return true;
}

void BacktestEngine::checkImmediateFillConfig() const {
    // Matching mode 3 cannot be combined with queue-position output.
    if (config.matchingMode == 3 && config.outputQueuePosition != 0)
        fail("Invalid config: config outputQueuePosition can't be true when matching mode is 3.");
}

// Only snapshot data types read these keys; other types return a default SnapshotMode. A nonzero
// callbackForSnapshot must be 1 or 2, needs a positive frequency and is refused for bond and
// margin. A zero value forbids a nonzero frequency. For example, callbackForSnapshot 1 with
// frequency 0 fails, and callbackForSnapshot 0 with frequency 500 fails.
SnapshotMode BacktestEngine::readSnapshotMode() const {
    SnapshotMode mode;
    if (config.dataType != SNAPSHOT && config.dataType != SNAPSHOT_WITH_TRADES) return mode;
    const ConstantSP& dict = config.configDict;
    ConstantSP freq = configMember(dict, "frequency");
    if (!freq.isNull()) {
        if (!freq->isScalar() || freq->getCategory() != INTEGRAL)
            fail("Invalid config: frequency must be a INTEGRAL scalar.");
        mode.frequency = freq->getLong();
    }
    ConstantSP cb = configMember(dict, "callbackForSnapshot");
    if (!cb.isNull()) {
        if (!cb->isScalar() || cb->getType() != DT_INT) fail("Invalid config: callbackForSnapshot should be a int scalar.");
        mode.callbackForSnapshot = cb->getInt();
    }
    if (mode.callbackForSnapshot != 0) {
        if (mode.frequency <= 0) fail("Must set frequency when callbackForSnapshot is not zero.");
        if (mode.callbackForSnapshot < 0 || mode.callbackForSnapshot > 2)
            fail("Invalid callbackForSnapshot value, should be 0, 1, 2.");
        if (config.strategy.code == BOND || config.strategy.code == MARGIN)
            fail("Bond and margin backtest don't support callbackForSnapshot value 1 and 2 yet.");
    } else if (mode.frequency != 0) {
        fail("Can not set frequency when callbackForSnapshot is zero.");
    }
    return mode;
}

// Switches the window to day units and recomputes it from the current dates.
void BacktestEngine::windowInTradeDays() {
    windowInDays = true;
    placeWindow();
}

void BacktestEngine::windowClosingAt(long long dayEnd) {
    // Stores the offset added to the end date and recomputes the window.
    windowDayEnd = dayEnd;
    placeWindow();
}

// In day units the dates are used as given. Otherwise they are scaled by MS_PER_DAY, and the end
// also gets windowDayEnd added, so endDate d ends at d * MS_PER_DAY + windowDayEnd. A date of 0
// opens that side to LLONG_MIN or LLONG_MAX.
void BacktestEngine::placeWindow() {
    // An unset date leaves that side open.
    if (windowInDays) {
        windowStart = config.startDate == 0 ? LLONG_MIN : config.startDate;
        windowEnd = config.endDate == 0 ? LLONG_MAX : config.endDate;
    } else {
        windowStart = config.startDate == 0 ? LLONG_MIN : config.startDate * MS_PER_DAY;
        windowEnd = config.endDate == 0 ? LLONG_MAX : config.endDate * MS_PER_DAY + windowDayEnd;
    }
}

// Shared by the constructor and init, so it must derive everything only from config and id.
void BacktestEngine::setUpFromConfig() {
    placeWindow();

    // The strategy's context: the caller's dictionary (createBacktester) plus the engine's entries.
    context = config.context.isNull() ? ConstantSP(newContext()) : config.context->getValue();
    context->set(new String("engine"), new Long(id));
    context->set(new String("tradeDate"), new Date(config.startDate));
    context->set(new String("tradeTime"), new Timestamp(0));
    context->set(new String("barTime"), new Timestamp(0));

    // Trade details: the base columns, then the groups the configuration switches on.
    tradeDetailNames = tradeDetailColNames;
    tradeDetailTypes = tradeDetailColTypes;
    // A bond fill's yield; on exchange bonds also the party of the quote it met.
    const bool withYield = config.strategy.code == BOND;
    const bool withQuoteParty = withYield && config.bondType == XSHG_BOND;
    if (withYield) {
        tradeDetailNames.push_back("yield");
        tradeDetailTypes.push_back(DT_DOUBLE);
    }
    if (withQuoteParty) {
        tradeDetailNames.push_back("quoteParty");
        tradeDetailTypes.push_back(DT_STRING);
    }
    if (config.outputOrderInfo) {
        tradeDetailNames.push_back("orderInfo");
        tradeDetailTypes.push_back(DT_STRING);
    }
    if (config.outputQueuePosition != 0) {
        for (const char* n : {"openVolumeWithBetterPrice", "openVolumeWithWorsePrice", "openVolumeAtOrderPrice",
                              "priorOpenVolumeAtOrderPrice"}) {
            tradeDetailNames.push_back(n);
            tradeDetailTypes.push_back(DT_LONG);
        }
        tradeDetailNames.push_back("depthWithBetterPrice");
        tradeDetailTypes.push_back(DT_INT);
    }
    if (config.outputSeqNum) {
        tradeDetailNames.push_back("seqNum");
        tradeDetailTypes.push_back(DT_LONG);
    }
    if (config.outputTradeSeqNum) {
        tradeDetailNames.push_back("tradeSeqNum");
        tradeDetailTypes.push_back(DT_LONG);
    }
    if (config.enableAlgoOrder) {
        for (const Field& f : openOrderAlgoFields) {
            tradeDetailNames.push_back(f.name);
            tradeDetailTypes.push_back(f.type);
        }
    }
    // Starts empty, with room reserved for 16 rows.
    tradeDetailTable = Util::createTable(tradeDetailNames, tradeDetailTypes, 0, 16);
    tradeDetailLayout = ResultLayout(tradeDetailTable, "getTradeDetails");
    tradeDetailRows.setLayout(withYield, withQuoteParty, config.outputOrderInfo, config.outputQueuePosition != 0, config.outputSeqNum,
                              config.outputTradeSeqNum, config.enableAlgoOrder);
    // The daily portfolio table comes from the portfolio data built here, and its layout is bound
    // to that table.
    portfolios = std::make_unique<PortfoliosData>(config.strategy, config);
    dailyPortfolioTable = portfolios->getDailyTable();
    dailyPortfolioLayout = ResultLayout(dailyPortfolioTable, "getDailyTotalPortfolios");
    // The order and trade callback arguments are built from the final config.
    orderArgs = OnOrderData(config);
    tradeArgs = OnTradeData(config);
}

// Leaves heap null and id 0 with a bare context and account; init supplies heap, name and
// configuration later.
BacktestEngine::BacktestEngine() : heap(nullptr), id(0) {
    context = newContext();
    accountInfo = std::make_shared<AccountInfo>();
}

void BacktestEngine::init(Heap* h, const std::string& engineName, const BacktestConfig& cfg) {
    heap = h;
    name = engineName;
    config = cfg;
    statusData = BacktestStatusData(h, engineName);
    // A shared account keeps its balance; only a private one is reset to the configured
    // initialCash. setAccountInfo must therefore be called before init for sharing to take effect.
    if (!sharedAccount) accountInfo->initialCash = accountInfo->cash = cfg.initialCash;
    setUpFromConfig();
}

void BacktestEngine::setAccountInfo(const std::shared_ptr<AccountInfo>& account, bool shared) {
    accountInfo = account;
    sharedAccount = shared;
}

// settlementParts owns each part, and the per-point lists hold raw pointers to it. A part whose
// points are DAY_START|STEP lands in both dayStartParts and stepParts. Moving the unique_ptr into
// the vector leaves the pointee, and so those pointers, unchanged.
void BacktestEngine::addSettlementPart(std::unique_ptr<SettlementPart> part) {
    SettlementPart* added = part.get();
    settlementParts.push_back(std::move(part));
    unsigned points = added->points();
    if (points & SettlementPart::DAY_START) dayStartParts.push_back(added);
    if (points & SettlementPart::DAY_CLOSE) dayCloseParts.push_back(added);
    if (points & SettlementPart::DAY_END) dayEndParts.push_back(added);
    if (points & SettlementPart::STEP) stepParts.push_back(added);
}

// Only a fatal end records the message; a normal end keeps any earlier lastError.
void BacktestEngine::setEnd(bool fatal, const std::string& message) {
    status = fatal ? STATUS_FATAL : STATUS_END;
    statusData.updateStatus(status);
    if (fatal) {
        lastError = message;
        statusData.updateLastErrMsg(message);
    }
}

ConstantSP BacktestEngine::getStatusTable() { return statusData.getStatusTable(); }

void BacktestEngine::failStopped() { fail("Engine has been stopped by other thread."); }

// ---- account set-up

void BacktestEngine::setPosition(const std::string& symbol, long long qty, double price, double lastPrice,
                                 const std::string&) {
    // initialize runs a second time at the first feed; its positions were set by the first run.
    if (resubscribing) return;
    // Refused for engine kinds without initial positions. It is then allowed only while
    // resubscribePending holds, which is also passed through to setPositionImpl.
    if (!takesInitialPositions())
        fail("only support setPosition interface in stock, bond, futures, option and multi backtest.");
    if (!resubscribePending) fail("Invoke setPosition should before appendQuotationMsg.");
    checkSetPosition(qty, price, lastPrice, false);
    setPositionImpl(symbol, qty, price, lastPrice, true, resubscribePending);
}

void BacktestEngine::checkSetPosition(long long qty, double price, double lastPrice, bool withoutLastPrice) const {
    // The checks are written as !(x > 0), so a NaN price fails as well as zero or a negative one.
    // Engines allowing short positions reject only zero quantity; all others require a positive
    // one. withoutLastPrice skips the last-price check.
    if (!(price > 0)) fail("OrderPrice in initial position should greater than zero.");
    if (!withoutLastPrice && !(lastPrice > 0)) fail("LastPrice in initial position should greater than zero.");
    if (positionsMayBeShort()) {
        if (qty == 0) fail("OrderQty in initial position can't equal to zero.");
    } else if (qty <= 0) {
        fail("OrderQty in initial position should greater than zero.");
    }
}

void BacktestEngine::setPositionImpl(const std::string&, long long, double, double, bool, bool) {
    // The core keeps no positions; engine kinds that take them override this.
    notImplemented("setPositionImpl");
}

void BacktestEngine::setStockDividend(const TableSP& table) {
    // Refused for engine kinds without dividends. Otherwise the table is converted into the date
    // indexes of dividendInfo and kept in config.
    if (!takesDividends()) fail("only support setStockDividend interface in stock and margin.");
    convertDividendTb(table, dividendInfo);
    config.stockDividend = table;
}

ConstantSP BacktestEngine::dividendRowsOfDay(const DictionarySP& byDate, int day) {
    // Looks rows up by integer date; a missing or non-dictionary entry gives an empty pointer.
    ConstantSP rows = byDate->getMember(new Int(day));
    return rows.isNull() || !rows->isDictionary() ? ConstantSP() : rows;
}

ConstantSP BacktestEngine::dividendRowOf(const ConstantSP& rows, const std::string& symbol) {
    // Looks one symbol's row up within a day's rows; an empty rows pointer or a non-dictionary row
    // gives an empty pointer.
    if (rows.isNull()) return ConstantSP();
    ConstantSP row = rows->getMember(new String(symbol));
    return row.isNull() || !row->isDictionary() ? ConstantSP() : row;
}

// Without a record-date index nothing is walked. Record dates run from previousDate to date - 1,
// and ex, pay and list events from previousDate + 1 to date. With previousDate 5 and date 8,
// records cover 5, 6 and 7, and events cover 6, 7 and 8. On the first call (previousDate 0),
// records come from recordBeforeFirstDay and events cover only date.
void BacktestEngine::walkDividendDays(int previousDate, int date) {
    if (dividendInfo.byRecordDate.isNull()) return;
    if (previousDate == 0) {
        recordBeforeFirstDay(date);
    } else {
        for (int day = previousDate; day < date; ++day) {
            ConstantSP rows = dividendRowsOfDay(dividendInfo.byRecordDate, day);
            if (!rows.isNull()) dividendRecords(rows);
        }
    }
    int eventFrom = previousDate == 0 ? date : previousDate + 1;
    for (int day = eventFrom; day <= date; ++day) {
        ConstantSP ex = dividendRowsOfDay(dividendInfo.byExDate, day), pay = dividendRowsOfDay(dividendInfo.byPayDate, day),
                   list = dividendRowsOfDay(dividendInfo.byListDate, day);
        if (!ex.isNull() || !pay.isNull() || !list.isNull()) dividendEvents(ex, pay, list);
    }
}

void BacktestEngine::recordBeforeFirstDay(int date) {
    // The holdings given at the start are held at every earlier close, however many days without
    // sessions lie before the first trade day; an event already gone ex is in them already.
    ConstantSP keys = dividendInfo.byRecordDate->keys();
    // Collects the record days before date, skipping the null INT_MIN key, and sorts them so
    // earlier records apply first.
    std::vector<int> days;
    for (INDEX i = 0; i < keys->size(); ++i) {
        int day = keys->getInt(i);
        if (day != INT_MIN && day < date) days.push_back(day);
    }
    std::sort(days.begin(), days.end());
    for (int day : days) {
        ConstantSP rows = dividendRowsOfDay(dividendInfo.byRecordDate, day);
        if (rows.isNull()) continue;
        ConstantSP symbols = rows->keys();
        DictionarySP due = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP());
        for (INDEX i = 0; i < symbols->size(); ++i) {
            ConstantSP symbol = symbols->get(i);
            ConstantSP row = rows->getMember(symbol);
            if (row.isNull() || !row->isDictionary()) continue;
            ConstantSP ex = row->getMember("exDate");
            // Only rows whose exDate is on or after the first day are due. With first day 8, a row
            // with exDate 5 is skipped and one with exDate 8 is kept.
            if (!ex.isNull() && !ex->isNull() && ex->getInt() >= date) due->set(symbol, row);
        }
        if (due->size() > 0) dividendRecords(due);
    }
}

// With JIT enabled and a policy present, the context comes from the policy; otherwise the engine's
// own dictionary is returned.
ConstantSP BacktestEngine::getContextDict() const { return config.jit && policy ? policy->getContext() : context; }

// ---- hooks an engine without them refuses or ignores

std::string BacktestEngine::reserveOrder(GeneralOrderInfo&, double, bool) { notImplemented("submitOrder"); }
double BacktestEngine::bookFill(GeneralOrderInfo&, int, long long, double, bool) { notImplemented("submitOrder"); }
// Directions 2 and 3 map to simulator direction 2; any other direction maps to 1.
int BacktestEngine::simulatorDirection(const GeneralOrderInfo& order) const {
    return order.direction == 2 || order.direction == 3 ? 2 : 1;
}
// Sums frozenCash over all open orders, giving 0 when there are none.
double BacktestEngine::frozenCashOfOrders() const {
    double v = 0;
    for (const auto& [orderId, order] : openOrders) v += order.frozenCash;
    return v;
}

// ---- operations

// The operations below with a body of the core serve every engine that does not override them.
void BacktestEngine::initializeEngine(Heap* h, const StrategyCallbacks& given) { initializeEngineHelper(h, given); }
void BacktestEngine::appendQuotationMsg(Heap* h, const TableSP& table) { appendQuotationMsgHelper(h, table); }
void BacktestEngine::appendEndMarker(Heap* h) { appendEndMarkerHelper(h); }
void BacktestEngine::uninitialize(Heap* h) { uninitializeHelper(h); }
// An engine without order hooks refuses an order at its reservation.
ConstantSP BacktestEngine::submitUserOrder(Heap* h, const std::string& label, const ConstantSP& msg, int algoType,
                                           const std::string&) {
    return submitUserOrderHelper(h, label, msg, algoType);
}
void BacktestEngine::cancelOrder(Heap* h, const std::string& symbol, const std::vector<long long>& orders,
                                 const std::string& label) {
    cancelOrderHelper(h, symbol, orders, label);
}
ConstantSP BacktestEngine::getOpenOrders(Heap*, const std::string&, const std::vector<long long>&, const std::string&,
                                         bool) {
    notImplemented("getOpenOrders");
}
ConstantSP BacktestEngine::getPosition(Heap*, const std::string&) { notImplemented("getPosition"); }
// Engines that keep a daily position table: its rows, or the symbol's.
ConstantSP BacktestEngine::getDailyPosition(Heap*, const std::string& symbol) {
    // Refused when no daily position table exists. An empty symbol returns the whole table;
    // otherwise rows are filtered on the table's first result column.
    if (dailyPositionTable.isNull()) notImplemented("getDailyPosition");
    if (symbol.empty()) return dailyPositionTable;
    return getSubTableFilterBySymbol(
        dailyPositionTable, resultColumn(dailyPositionTable, dailyPositionLayout, 0),
        symbol);
}
// Engines that keep their money in the account record; a non-finite amount reads as null.
double BacktestEngine::getAvailableCash() const {
    // For example, an infinite enable-cash value returns -DBL_MAX.
    double cash = getEnableCash(*accountInfo)->getDouble();
    return std::isfinite(cash) ? cash : -DBL_MAX;
}
ConstantSP BacktestEngine::getTodayPnl(const std::string&) { notImplemented("getTodayPnl"); }
ConstantSP BacktestEngine::getTradeDetails() { return tradeDetailsTable(); }
ConstantSP BacktestEngine::getDailyTotalPortfolios() { return dailyPortfolioTable; }
ConstantSP BacktestEngine::getTotalPortfolios() { return totalPortfoliosHelper(); }
ConstantSP BacktestEngine::computeRealTimeTotalPortfolios() { notImplemented("computeRealTimeTotalPortfolios"); }
ConstantSP BacktestEngine::getPositionByJIT(Heap*, const std::string&) { notImplemented("getPositionJIT"); }
ConstantSP BacktestEngine::getReturnSummary(Heap*) { notImplemented("getReturnSummary"); }
ConstantSP BacktestEngine::getLatestPrices(const std::string& symbol) { return latestPricesHelper(symbol); }
void BacktestEngine::setUniverse(const std::vector<std::string>&) { notImplemented("setUniverse"); }
ConstantSP BacktestEngine::updatePosition(Heap*, const std::string&, long long, double) {
    notImplemented("updatePosition");
}
void BacktestEngine::setSecurityReferenceData(const TableSP&, const std::string&) {
    notImplemented("setSecurityReferenceData");
}
void BacktestEngine::checkSecurityReference(const TableSP&) const {
    // The core always refuses; engine kinds that accept a security reference override this.
    throw IllegalArgumentException(
        "setSecurityReferenceData",
        PREFIX + "Only securityCreditAccount or futures backtest engine support setSecurityReference interface.");
}
ConstantSP BacktestEngine::assetClassTotalPortfolios(const std::string& assetClass, const std::string& fn) {
    // A mismatch names the requested function. A match defers to computeRealTimeTotalPortfolios,
    // which the core also refuses unless overridden.
    if (portfolioAssetClass() != assetClass) fail("only " + assetClass + " engine support " + fn);
    return computeRealTimeTotalPortfolios();
}
ConstantSP BacktestEngine::getMarginSecuPosition(const ConstantSP&) { notImplemented("getMarginSecuPosition"); }
ConstantSP BacktestEngine::getMarginBuyPosition(const ConstantSP&) { notImplemented("getMarginBuyPosition"); }
ConstantSP BacktestEngine::getSecuLendingSecuPosition(const ConstantSP&) {
    notImplemented("getSecuLendingSecuPosition");
}
ConstantSP BacktestEngine::getTodayTradingStatistics(const std::string&) {
    notImplemented("getTodayTradingStatistics");
}
void BacktestEngine::updateAccountPortfolios(AccountPortfoliosInfo&) { notImplemented("updateAccountPortfolios"); }
// Only the futures and option engines keep daily statistics.
ConstantSP BacktestEngine::getDailyTradingStatistics(const std::string&) {
    // The core always throws; the futures and option engines override this.
    throw RuntimeException("Not support getDailyTradingStatistics interface.");
}
// The core delegates settlement to its helper; engine kinds may override this.
void BacktestEngine::triggerDailySettlement(Heap* h) { triggerDailySettlementHelper(h); }
void BacktestEngine::subscribeIndicator(Heap* h, const std::string& kind, const ConstantSP& metrics,
                                        const std::string&) {
    subscribeIndicatorHelper(h, kind, metrics);
}
ConstantSP BacktestEngine::genIndicatorColumns(Heap* h, const std::string& kind) {
    return genIndicatorColumnsHelper(h, kind);
}
// The core delegates the real-time output tables to its helper; engine kinds may override this.
void BacktestEngine::setRealTimeOutputTable(const ConstantSP& tables) { setRealTimeOutputTableHelper(tables); }

}  // namespace qrn::BacktestPlugin
