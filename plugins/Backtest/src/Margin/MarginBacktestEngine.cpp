// Margin engine: construction, the margin reference data, the trading calendar, the day
// cycle (its calendar-day charges are a settlement part: CreditCharges.cpp), initial
// (bottom) positions and registration.
#include "Margin/MarginBacktestEngine.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "BacktestEngineRegistry.h"
#include "BacktestSchema.h"
#include "BacktestTableUtil.h"
#include "Dictionary.h"
#include "Exceptions.h"
#include "Scalar.h"
#include "Table.h"
#include "TemporalScalar.h"
#include "UserPolicy.h"
#include "Util.h"
#include "PluginBasics.h"
#include "PluginTypeUtils.h"
#include "ReferenceValues.h"

namespace qrn::BacktestPlugin {

namespace {

// The ten reference columns by name, in the layout's order.
TableSP marginReference(const TableSP& table) {
    // Columns are picked by name, so the incoming table's column order does not matter.
    return Util::createTable(marginSecurityRefColNames,
                             securityReferenceColumns(table, marginSecurityRefColNames, marginSecurityRefColTypes));
}
}  // namespace

// ---- construction

MarginBacktestEngine::MarginBacktestEngine(Heap* heap, const std::string& name, const BacktestConfig& cfg,
                                           long long id, const ConstantSP& reference)
    : BacktestEngine(heap, name, cfg, id), creditCharges(addSettlementPart<CreditCharges>(*this)) {
    jitContextClass = "marginContext";
    // A margin engine cannot be built without a reference table.
    if (reference.isNull() || !reference->isTable())
        fail("Miss security reference data for margin trading.");
    // Maps a symbol to a dictionary keyed by date, whose values hold that day's ratios.
    marginTradingInfo = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP());
    addReferenceRows(marginReference(reference.getAs<Table>()));

    readIndicatorOptimize();
    checkImmediateFillConfig();
    readSnapshotMode();  // checked only: margin snapshots run in mode 0
    // Snapshot, minute bars and daily bars are the only data types accepted.
    if (config.dataType != SNAPSHOT && config.dataType != MINUTE_BAR && config.dataType != DAILY_BAR)
        fail("Invalid dataType for margin engine, only support 1, 3, 4.");
    if (config.outputQueuePosition != 0)
        fail("Invalid config: not support outputQueuePosition in margin backtest.");
    if (!config.stockDividend.isNull()) setStockDividend(config.stockDividend.getAs<Table>());
    quotationBuffer.setStockSchema(config, SnapshotMode());
    snapshots = config.dataType == SNAPSHOT;
    // Level columns are bound only for snapshot data.
    if (snapshots) bindLevelColumns();
    accountName = "securityCreditAccount";
    // This makes daily turnover use the position rows.
    turnoverWithPositionRows = true;
    dailyPositionTable = Util::createTable(marginDailyPositionColNames, marginDailyPositionColTypes, 0, 16);
    dailyPositionLayout = ResultLayout(dailyPositionTable, "getDailyPosition");
    if (config.hasBottomPosition) {
        // A negative quantity is refused before anything of the table is applied.
        TableSP t = config.initialPosition.getAs<Table>();
        // Columns 1, 3 and 5 are the collateral, margin-buy and lending quantities that
        // initBottomPosition reads.
        for (int c : {1, 3, 5})
            for (INDEX r = 0; r < t->size(); ++r)
                if (t->getColumn(c)->getLong(r) < 0) fail("Bottom position quantity can't be negative.");
        // A price or value the row uses must be one: a null or NaN would be valued, margined and charged.
        // The close always is (it is the symbol's first price); the others where their quantity is held.
        struct Priced {
            int column, qtyColumn;
            const char* name;
        };
        static const Priced priced[] = {{7, -1, "closePrice"},
                                        {2, 1, "marginSecuAvgPrice"},
                                        {4, 3, "marginBuyValue"},
                                        {6, 5, "secuLendingSellValue"}};
        for (INDEX r = 0; r < t->size(); ++r)
            for (const Priced& p : priced) {
                // A tranche with zero quantity skips its price check. The close price has no
                // quantity column, so it is always checked.
                if (p.qtyColumn >= 0 && t->getColumn(p.qtyColumn)->getLong(r) == 0) continue;
                double v = t->getColumn(p.column)->getDouble(r);
                // The form !(v > 0) also rejects NaN, because any comparison with NaN is false;
                // isfinite rejects infinities.
                if (!(v > 0) || !std::isfinite(v)) fail(std::string(p.name) + " in initial position should greater than zero.");
            }
    }
    loadTradeCalendar(heap);
    // Last: nothing after it may fail, or the simulator engine would outlive a refused creation.
    createSimulators(heap);
}

MarginBacktestEngine::~MarginBacktestEngine() = default;

void MarginBacktestEngine::initializeEngine(Heap* h, const StrategyCallbacks& given) {
    initializeEngineHelper(h, given);
}

// ---- reference data

void MarginBacktestEngine::addReferenceRows(const TableSP& table) {
    ConstantSP symbols = table->getColumn(0), dates = table->getColumn(1);
    // Flag columns 4, 8 and 9 feed the marginable, margin-trading and lending date sets.
    const std::pair<int, std::unordered_map<std::string, std::unordered_set<int>>*> flags[] = {
        {4, &marginableDates}, {8, &marginTradingDates}, {9, &secuLendingDates}};
    // Every row is checked before anything changes: a refused table leaves the reference as it was.
    const ReferenceColumn& tradingMargin = referenceColumn(SECURITY_INFO, marginSecurityRefColNames[6]);
    const ReferenceColumn& lendingMargin = referenceColumn(SECURITY_INFO, marginSecurityRefColNames[7]);
    // A null flag anywhere in the three columns refuses the whole table.
    for (const auto& flag : flags) {
        ConstantSP values = table->getColumn(flag.first);
        if (!values->hasNull()) continue;
        for (INDEX r = 0; r < values->size(); ++r)
            if (values->isNull(r)) fail("Fail to init margin trading info table.");
    }
    auto symbolOf = [&](INDEX r) { return symbols->getString(r); };
    // The ratio columns are checked as columns before the per-row requirements below.
    checkReferenceColumn(tradingMargin, table->getColumn(6), symbolOf);
    checkReferenceColumn(lendingMargin, table->getColumn(7), symbolOf);
    // A day's ratios are read for the orders and positions its flags allow, so they must be there;
    // and a symbol has one row a day, which a later row would replace without a word.
    const ConstantSP marginable = table->getColumn(4), marginTrading = table->getColumn(8), lending = table->getColumn(9);
    static const ReferenceColumn conversionRatio{SECURITY_INFO, marginSecurityRefColNames[5], ReferenceAccepts::ANY,
                                                 false};
    std::unordered_map<std::string, std::unordered_map<int, INDEX>> firstRows;
    for (INDEX r = 0; r < table->size(); ++r) {
        std::string symbol = symbols->getString(r);
        int date = dates->getInt(r);
        // A second row for the same symbol and date is refused, and the message gives both row
        // positions.
        if (auto [at, fresh] = firstRows[symbol].emplace(date, r); !fresh)
            refuseRepeatedRow(SECURITY_INFO, symbol + " on " + Date(date).getString(), at->second, r,
                              "symbol and tradeDate");
        // A ratio is required only on rows whose flag allows that kind of trade.
        if (marginable->getBool(r)) conversionRatio.require(symbol, table->getColumn(5), r);
        if (marginTrading->getBool(r)) tradingMargin.require(symbol, table->getColumn(6), r);
        if (lending->getBool(r)) lendingMargin.require(symbol, table->getColumn(7), r);
    }
    // A day's row keeps the three figures the positions and checks read.
    static const int kept[] = {5, 6, 7};
    // The three key strings are built once and shared by every row dictionary.
    std::vector<ConstantSP> keys;
    for (int c : kept) keys.push_back(new String(table->getColumnName(c)));
    // Rows come grouped by symbol: the symbol's entries are found once per group.
    std::string symbol;
    ConstantSP byDate;
    std::unordered_set<int>* dateSets[3] = {nullptr, nullptr, nullptr};
    for (INDEX r = 0; r < table->size(); ++r) {
        std::string next = symbols->getString(r);
        // The symbol's dictionary is looked up only when the symbol changes. Ungrouped rows stay
        // correct but cost extra lookups, because the lookup finds the existing dictionary.
        if (byDate.isNull() || next != symbol) {
            symbol = std::move(next);
            byDate = marginTradingInfo->getMember(symbol);
            // A symbol seen for the first time gets a new date dictionary.
            if (byDate.isNull() || byDate->isNull() || !byDate->isDictionary()) {
                byDate = Util::createDictionary(DT_INT, SymbolBaseSP(), DT_ANY, SymbolBaseSP());
                marginTradingInfo->set(new String(symbol), byDate);
            }
            // Cached date-set pointers belong to the previous symbol and must be reset.
            for (int f = 0; f < 3; ++f) dateSets[f] = nullptr;
        }
        int date = dates->getInt(r);
        // Every reference date is recorded for the holiday walk in tradeDaysBefore.
        referenceDates.insert(date);
        DictionarySP row = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP());
        for (int k = 0; k < 3; ++k) row->set(keys[k], table->getColumn(kept[k])->get(r));
        // A later call carrying the same symbol and date replaces that day's row.
        byDate->set(new Int(date), row);
        // A date once eligible stays eligible: later rows only add.
        for (int f = 0; f < 3; ++f) {
            if (!table->getColumn(flags[f].first)->getBool(r)) continue;
            // The symbol's date set is created only when some row first flags it.
            if (dateSets[f] == nullptr) dateSets[f] = &(*flags[f].second)[symbol];
            dateSets[f]->insert(date);
        }
    }
}

void MarginBacktestEngine::checkReferenceLayout(const TableSP& table) {
    const size_t count = marginSecurityRefColNames.size();
    // The count is checked first, and then each column's name and type in order.
    if (table->columns() != static_cast<int>(count))
        fail("Invalid security info: the num of margin trading table columns should be " + std::to_string(count) + ".");
    for (size_t i = 0; i < count; ++i) {
        const std::string& name = marginSecurityRefColNames[i];
        DATA_TYPE type = marginSecurityRefColTypes[i];
        if (table->getColumnType(i) != type || table->getColumnName(i) != name)
            fail("Invalid security info: column " + std::to_string(i) + " is invalid, should be " + name + " (" +
                 Util::getDataTypeString(type) + " type).");
    }
}

void MarginBacktestEngine::setSecurityReferenceData(const TableSP& table, const std::string&) {
    // New rows are merged into the existing reference; nothing is cleared first.
    addReferenceRows(table);
}

bool MarginBacktestEngine::eligible(const std::unordered_map<std::string, std::unordered_set<int>>& dates,
                                    const std::string& symbol) const {
    auto it = dates.find(symbol);
    // A symbol is eligible only for the current trade date, not for the date passed elsewhere.
    return it != dates.end() && it->second.count(tradeDate) > 0;
}

double MarginBacktestEngine::tradingOrLendingMargin(const std::string& symbol, int date, bool trading) const {
    ConstantSP byDate = marginTradingInfo->getMember(symbol);
    // A missing symbol, a missing date, or a ratio that is not a double each fail with a distinct
    // message.
    if (byDate.isNull() || byDate->isNull() || !byDate->isDictionary())
        fail("Can't get margin trading infomation of symbol " + symbol + ".");
    ConstantSP row = byDate->getMember(ConstantSP(new Int(date)));
    if (row.isNull() || row->isNull() || !row->isDictionary())
        fail("Can't get margin trading infomation of " + symbol + " at date " + Date(date).getString() + ".");
    ConstantSP v = row->getMember(trading ? "tradingMargin" : "lendingMargin");
    if (v.isNull() || v->isNull() || v->getType() != DT_DOUBLE) fail("Invalid margin trading infomation.");
    return v->getDouble();
}

CollateralPosition& MarginBacktestEngine::collateralOf(const std::string& symbol) {
    // The position is created on first request with the current trade date.
    auto it = collateralPositions.find(symbol);
    if (it == collateralPositions.end())
        it = collateralPositions
                 .emplace(symbol, std::make_shared<CollateralPosition>(symbol, marginTradingInfo, tradeDate))
                 .first;
    // Whoever asks for a position may change it.
    creditTotals.touch(symbol);
    return *it->second;
}

MarginBuyPosition& MarginBacktestEngine::marginBuyOf(const std::string& symbol) {
    auto it = marginBuyPositions.find(symbol);
    if (it == marginBuyPositions.end())
        it = marginBuyPositions
                 .emplace(symbol, std::make_shared<MarginBuyPosition>(symbol, marginTradingInfo, tradeDate,
                                                                      config.marginTradingInterestRate))
                 .first;
    creditTotals.touch(symbol);
    return *it->second;
}

SecuLendingPosition& MarginBacktestEngine::secuLendingOf(const std::string& symbol) {
    auto it = secuLendingPositions.find(symbol);
    if (it == secuLendingPositions.end())
        it = secuLendingPositions
                 .emplace(symbol, std::make_shared<SecuLendingPosition>(symbol, marginTradingInfo, tradeDate,
                                                                        config.secuLendingInterestRate))
                 .first;
    creditTotals.touch(symbol);
    return *it->second;
}

// ---- trading calendar

void MarginBacktestEngine::loadTradeCalendar(Heap* h) {
    // The host calendar is asked for the days from start to end date.
    std::vector<ConstantSP> args{new String("XSHG"), new Date(config.startDate), new Date(config.endDate)};
    ConstantSP days = callServerFunc(h, "getMarketCalendar", args);
    // A vector, pair or matrix of dates is accepted; anything else fails.
    bool valid = !days.isNull() && !days->isNull() && days->getType() == DT_DATE &&
                 (days->isVector() || days->isPair() || days->isMatrix());
    if (!valid)
        fail("Fail to get the trading calendar of XSHG from " + Date(config.startDate).getString() + " to " +
             Date(config.endDate).getString() + ".");
    tradeCalendar.reserve(days->size());
    for (INDEX i = 0; i < days->size(); ++i)
        if (!days->isNull(i)) tradeCalendar.push_back(days->getInt(i));
    // Sorting and deduplicating let the binary and bound searches below work.
    std::sort(tradeCalendar.begin(), tradeCalendar.end());
    tradeCalendar.erase(std::unique(tradeCalendar.begin(), tradeCalendar.end()), tradeCalendar.end());
}

std::vector<int> MarginBacktestEngine::tradeDaysBefore(int date) const {
    if (tradeCalendar.empty()) fail("The num of trade days can't be zero");
    // The host calendar answers every weekday: one on which neither the quotes nor the reference rows
    // fall is an exchange holiday, never walked; its charges accrue at the next day's start.
    auto walked = [&](int day) { return day == date || referenceDates.count(day) > 0; };
    // On the first day the first walked calendar day must be the quote date itself, and no day
    // precedes it.
    if (tradeDate == 0) {
        auto first = std::find_if(tradeCalendar.begin(), tradeCalendar.end(), walked);
        if (first == tradeCalendar.end() || *first != date)
            fail("The date of first quotation should be the same with first trade date, can't be empty.");
        return {};
    }
    // Refused before any day is walked: nothing of the run changes.
    if (!std::binary_search(tradeCalendar.begin(), tradeCalendar.end(), date))
        fail("Invalid trade date: " + Date(date).getString() + ".");
    // For example, with calendar 1 to 6, tradeDate 2, date 6 and reference dates {4}, the range is
    // 3..5 and only 4 is kept.
    auto from = std::upper_bound(tradeCalendar.begin(), tradeCalendar.end(), tradeDate);
    auto to = std::lower_bound(from, tradeCalendar.end(), date);
    std::vector<int> days;
    std::copy_if(from, to, std::back_inserter(days), walked);
    return days;
}

// ---- day cycle

void MarginBacktestEngine::onDayStart(Heap*, int previousDate, int date) {
    // Dividends move every position (the days' charges ran before: CreditCharges).
    creditTotals.touchAll();
    // The dividend days between the two dates are applied.
    walkDividendDays(previousDate, date);
}

void MarginBacktestEngine::afterBeforeTrading(Heap*, int date) {
    // The day's reference rows apply once its beforeTrading has run.
    creditTotals.touchAll();
    // The reference day is applied after every part has been marked, so totals recompute from the
    // new ratios.
    updateReferenceDay(date);
}

void MarginBacktestEngine::updateReferenceDay(int date) {
    // A symbol's three positions read the same row: it is looked up once, by the first kind that
    // holds the symbol. The maps share their order, so a cursor finds it again.
    std::vector<std::pair<const std::string*, DictionarySP>> rows;
    // Collateral lookups are cached so the other two kinds can reuse them.
    for (auto& [symbol, p] : collateralPositions) {
        rows.emplace_back(&symbol, p->findDayInfo(date));
        p->updateDateSecurityReferenceData(date, rows.back().second);
    }
    auto update = [&](auto& positions) {
        size_t at = 0;
        for (auto& [symbol, p] : positions) {
            while (at < rows.size() && *rows[at].first < symbol) ++at;
            bool known = at < rows.size() && *rows[at].first == symbol;
            // A symbol without collateral does its own lookup.
            p->updateDateSecurityReferenceData(date, known ? rows[at].second : p->findDayInfo(date));
        }
    };
    update(marginBuyPositions);
    update(secuLendingPositions);
}

void MarginBacktestEngine::updateAllDates() {
    creditTotals.touchAll();
    for (auto& [symbol, p] : collateralPositions) p->updateDate();
    for (auto& [symbol, p] : marginBuyPositions) p->updateDate();
    // Lending positions also take the current price when their date advances.
    for (auto& [symbol, p] : secuLendingPositions) p->updateDate(priceOf(symbol));
}

void MarginBacktestEngine::releaseAtDayEnd(GeneralOrderInfo& order) {
    // Frozen cash goes back to cash and is zeroed, so a second release adds nothing.
    cash() += order.frozenCash;
    order.frozenCash = 0;
}

void MarginBacktestEngine::settleDay(Heap*) {
    creditTotals.touchAll();
    // Open orders are gone at the day end: nothing is being closed any more.
    for (auto& [symbol, p] : collateralPositions) p->unfinishedCloseNum = 0;
    for (auto& [symbol, p] : marginBuyPositions) p->clearUnfinishedTrade();
    for (auto& [symbol, p] : secuLendingPositions) p->clearUnfinishedTrade();
    // Advancing bottom equity records today's prices and profit for the next day's difference.
    if (config.hasBottomPosition) bottomEquity(true);
}

double MarginBacktestEngine::checkMaintenanceRatio(Heap* h) {
    double ratio = orderMaintenanceRatio();
    double line = config.maintenanceMarginLine;
    if (ratio > line || std::fabs(ratio - line) < 1e-5) return ratio;
    // While orders are being tried, a special exception replaces ending the run.
    if (tryingOrders) throw MaintenanceCallAhead{};
    ratio = maintenanceRatio();  // the text reports the rescanned ratio
    // The run is ended, after-trade handling runs, and it is finalized when a policy exists, all
    // before the failure is raised.
    setEnd(false, "");
    handleAfterTrade(h, false);
    if (policy) finalizeRun(h);
    char text[160];
    std::snprintf(text, sizeof text, "maintenanceMargin is %f, which is less than margin call line %f at ", ratio, line);
    fail(text + Date(tradeDate).getString() + ".");
}

// ---- initial (bottom) positions

void MarginBacktestEngine::initBottomPosition() {
    // The flag is set before any work, so a failure partway does not allow a second attempt.
    if (bottomApplied || !config.hasBottomPosition) return;
    bottomApplied = true;
    creditTotals.touchAll();
    TableSP t = config.initialPosition.getAs<Table>();
    std::vector<std::string> symbols;
    double sum = 0;
    for (INDEX r = 0; r < t->size(); ++r) {
        std::string symbol = t->getColumn(0)->getString(r);
        auto num = [&](int c) { return t->getColumn(c)->getDouble(r); };
        auto qty = [&](int c) { return t->getColumn(c)->getLong(r); };
        double close = num(7);
        // The close price becomes the symbol's first known price.
        lastPrices[symbol] = close;
        noteBenchmarkPrice(symbol, close);
        symbols.push_back(symbol);
        if (long long q = qty(1); q != 0) {
            collateralOf(symbol).initPosition(q, num(2), num(8));
            bottomCollateral[symbol] = BottomTradeData{q, close, num(2)};
            // A collateral tranche adds its market value: q × close.
            sum += q * close;
        }
        if (long long q = qty(3); q != 0) {
            marginBuyOf(symbol).initPosition(q, num(4), num(8), num(9));
            // For example, marginBuyValue 10,000 on 1,000 shares gives avg 10; with close 12 it
            // adds 1000 × 2 = 2000.
            double avg = num(4) / q;
            bottomMarginBuy[symbol] = BottomTradeData{q, close, avg};
            sum += q * (close - avg);
        }
        if (long long q = qty(5); q != 0) {
            secuLendingOf(symbol).initPosition(q, num(6), num(8), num(10), close);
            double avg = num(6) / q;
            bottomSecuLending[symbol] = BottomTradeData{q, close, avg};
            // For example, a lent value of 5,000 on 500 shares gives avg 10; with close 9 it adds
            // 500 × 1 = 500.
            sum += q * (avg - close);
        }
    }
    initialBottomEquity = bottomPnl = cash() + sum;
    // The capital base of net values is the initial account's equity.
    cashAdjustment = initialBottomEquity - config.initialCash;
    // The first day's charges are applied at once, before the limits below are checked.
    creditCharges.chargeDay();

    Heap* h = policy ? policy->heap : heap;
    // Debt including charges must stay within the line of credit.
    if (totalDebtWithInterestAndFee() > config.lineOfCredit) fail("Bottom position exceeds the line of credit limit.");
    // This may end the run and fail when the ratio is below the call line.
    double ratio = checkMaintenanceRatio(h);
    for (const std::string& symbol : symbols) {
        double concentration = 0;
        // Concentration is checked with no added quantity, for each symbol in the table.
        if (!checkLongConcentration(ratio, 0, 0, symbol, concentration))
            fail("Bottom position long position concentration exceeds the limit.");
        if (!checkShortConcentration(ratio, 0, 0, symbol, concentration))
            fail("Bottom position short position concentration exceeds the limit.");
    }
}

double MarginBacktestEngine::bottomEquity(bool advance) {
    double sum = 0, pending = 0;
    // Each tranche adds its price move since the last advance, signed by side. For example, qty
    // 100 moving from 10 to 11 gives +100 for a long tranche and −100 for a lent one.
    auto walk = [&](std::map<std::string, BottomTradeData>& tranches, double sign) {
        for (auto& [symbol, b] : tranches) {
            double p = priceOf(symbol);
            sum += sign * b.qty * (p - b.lastPrice);
            pending += b.pendingShares * p;
            if (advance) b.lastPrice = p;
        }
    };
    walk(bottomCollateral, 1);
    walk(bottomMarginBuy, 1);
    walk(bottomSecuLending, -1);
    sum += bottomPnl;
    // Only an advancing call stores the new profit, so plain reads leave the state unchanged.
    if (advance) bottomPnl = sum;
    // Accrued charges are subtracted; bottom cash and the value of pending shares are added.
    return sum - bottomInterestAndFee + bottomCash + pending;
}

namespace {
BacktestEngine* buildMarginEngine(const EngineCreation& c) {
    return new MarginBacktestEngine(c.heap, c.name, c.config, c.id, c.securityReference);
}
// The registry builds this engine for the MARGIN kind.
const BacktestEngineRegistration marginRegistration(MARGIN, buildMarginEngine);
}  // namespace

}  // namespace qrn::BacktestPlugin
