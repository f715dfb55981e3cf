// Reading the configuration dictionary of a new engine into its record. Keys
// are read in a fixed order and the first bad one raises, so no engine exists
// with a half-read configuration.
#include <cfloat>
#include <cmath>

#include "BacktestService.h"
#include "ContainerUtil.h"
#include "MarketRowRefusals.h"
#include "PriceUnits.h"
#include "Dictionary.h"
#include "Exceptions.h"
#include "Scalar.h"
#include "ScalarUtil.h"
#include "Table.h"
#include "PluginBasics.h"
#include "ReferenceValues.h"

namespace qrn::BacktestPlugin {

namespace {
// Marks a ratio as not given; the range checks compare against it with != so that an absent ratio
// is not refused.
constexpr double UNSET_RATIO = -DBL_MAX;

// A missing key and a null value are treated alike, which lets every reader's default and optional
// handling cover both.
ConstantSP member(const ConstantSP& dict, const std::string& key) {
    ConstantSP v = dict->getMember(key);
    if (v.isNull() || v->isNull()) return ConstantSP();
    return v;
}

// Always throws. The message names the key and the scalar type it expects.
[[noreturn]] void badType(const std::string& key, int type) {
    throw IllegalArgumentException("setConfig", PREFIX + "Invalid config: " + key + " must be a " +
                                                    Util::getDataTypeString(type) + " scalar.");
}

// A missing key gives null when it is optional and throws otherwise. A present value must be a
// scalar of exactly `type`, so a long scalar given for a DT_INT key is refused.
ConstantSP scalarOf(const ConstantSP& dict, const std::string& key, int type, bool optional) {
    ConstantSP v = member(dict, key);
    if (v.isNull()) {
        if (optional) return v;
        badType(key, type);
    }
    if (!v->isScalar() || v->getType() != type) badType(key, type);
    return v;
}

// The value is always optional and must be DT_INT; it is widened to long long.
void readInteger(long long& out, const ConstantSP& dict, const std::string& key, long long dflt) {
    ConstantSP v = scalarOf(dict, key, DT_INT, true);
    out = v.isNull() ? dflt : v->getLong();
}

// Also used for DT_DATE keys, where getInt yields the date's integer value.
void readScalar(int& out, const ConstantSP& dict, const std::string& key, DATA_TYPE type, int dflt, bool optional) {
    ConstantSP v = scalarOf(dict, key, type, optional);
    out = v.isNull() ? dflt : v->getInt();
}

// With `numeric`, integral, floating and denary scalars are all accepted, so a cash of 1000000
// given as an int passes. Otherwise the scalar must be exactly DT_DOUBLE, so a commission written
// as an integer 0 is refused.
void readDouble(double& out, const ConstantSP& dict, const std::string& key, bool optional, bool numeric,
                double dflt) {
    ConstantSP v = member(dict, key);
    if (v.isNull()) {
        if (!optional) badType(key, DT_DOUBLE);
        out = dflt;
        return;
    }
    DATA_CATEGORY c = v->getCategory();
    bool ok = v->isScalar() &&
              (numeric ? (c == INTEGRAL || c == FLOATING || c == DENARY) : v->getType() == DT_DOUBLE);
    if (!ok) badType(key, DT_DOUBLE);
    out = v->getDouble();
}

void readBool(bool& out, const ConstantSP& dict, const std::string& key, bool dflt) {
    ConstantSP v = scalarOf(dict, key, DT_BOOL, true);
    out = v.isNull() ? dflt : v->getBool();
}

void readString(std::string& out, const ConstantSP& dict, const std::string& key, const std::string& dflt,
                bool optional) {
    ConstantSP v = scalarOf(dict, key, DT_STRING, optional);
    out = v.isNull() ? dflt : v->getString();
}

// String-keyed; the values are any by default, or DT_DOUBLE for the per-date price maps.
DictionarySP newAnyDict(DATA_TYPE valueType = DT_ANY) {
    return Util::createDictionary(DT_STRING, SymbolBaseSP(), valueType, SymbolBaseSP());
}

// The expected columns depend on the strategy code, and only stock, bond and margin are allowed.
// The column count must match exactly. Each column is matched by position and by category, not by
// exact type, and the column names are never compared.
void checkInitialPosition(BacktestConfig& config, const ConstantSP& value) {
    if (!value->isTable() || value.getAs<Table>()->getTableType() != BASICTBL)
        throw IllegalArgumentException("setPosition", PREFIX + "Invalid config: initialPosition must be a basic table.");
    static const std::vector<std::pair<std::string, DATA_TYPE>> stock{
        {"symbol", DT_STRING}, {"longPosition", DT_LONG}, {"costPrice", DT_DOUBLE}, {"closePrice", DT_DOUBLE}};
    static const std::vector<std::pair<std::string, DATA_TYPE>> bond{
        {"symbol", DT_STRING}, {"longPosition", DT_LONG}, {"longPositionAvgPrice", DT_DOUBLE}};
    static const std::vector<std::pair<std::string, DATA_TYPE>> margin{
        {"symbol", DT_STRING},          {"marginSecuPosition", DT_LONG},  {"marginSecuAvgPrice", DT_DOUBLE},
        {"marginPosition", DT_LONG},    {"marginBuyValue", DT_DOUBLE},    {"secuLendingPosition", DT_LONG},
        {"secuLendingSellValue", DT_DOUBLE}, {"closePrice", DT_DOUBLE},   {"conversionRatio", DT_DOUBLE},
        {"tradingMargin", DT_DOUBLE},   {"lendingMargin", DT_DOUBLE}};
    const std::vector<std::pair<std::string, DATA_TYPE>>* list = nullptr;
    switch (config.strategy.code) {
        case STOCK: list = &stock; break;
        case BOND: list = &bond; break;
        case MARGIN: list = &margin; break;
        default:
            throw IllegalArgumentException("setPosition",
                                           PREFIX + "Invalid config: initialPosition only support bond, stock and margin.");
    }
    TableSP table = value.getAs<Table>();
    if (table->columns() != static_cast<int>(list->size()))
        throw RuntimeException(PREFIX + "Invalid config: invalid num of setPositions table.");
    for (size_t i = 0; i < list->size(); ++i) {
        const auto& [colName, type] = (*list)[i];
        if (Util::getCategory(table->getColumnType(static_cast<int>(i))) != Util::getCategory(type))
            throw RuntimeException(PREFIX + "Invalid config: invalid column of setPositions table, should be " + colName +
                                   "(" + Util::getDataTypeString(type) + ").");
    }
    config.initialPosition = value;
    // Set only once the whole table has passed the checks.
    config.hasBottomPosition = true;
}

ConstantSP convertPreClosePrice(const TableSP& table) {
    static const std::string longMessage =
        PREFIX +
        "Invalid prevClosePrice table schema. The schema should only include three columns in the following order: "
        "symbol (string/symbol type), tradeDate (date type), and prevClose (double type).";
    // The first column's type is read only when there are three columns; otherwise DT_VOID stands
    // in, so getColumnType is never called on a missing column.
    DATA_TYPE symbolType = table->columns() == 3 ? table->getColumnType(0) : DT_VOID;
    if (table->columns() != 3 || table->getColumnName(0) != "symbol" || table->getColumnName(1) != "tradeDate" ||
        table->getColumnName(2) != "prevClose" || (symbolType != DT_STRING && symbolType != DT_SYMBOL) ||
        table->getColumnType(1) != DT_DATE || table->getColumnType(2) != DT_DOUBLE)
        throw RuntimeException(longMessage);
    // The result maps each date's string form to an inner map from symbol to prevClose. A later
    // row with the same date and symbol overwrites an earlier one.
    DictionarySP outer = newAnyDict();
    ConstantSP symbols = table->getColumn(0), dates = table->getColumn(1), prices = table->getColumn(2);
    for (INDEX r = 0; r < table->size(); ++r) {
        ConstantSP date = dates->get(r);
        if (date->isNull()) throw RuntimeException(PREFIX + "Invalid prevClosePrice table schema.");
        // The date's string form is the key, so lookups must use the same form.
        ConstantSP key = new String(date->getString());
        ConstantSP inner = outer->getMember(key);
        // The inner map for a date is created on the first row with that date.
        if (inner.isNull() || inner->isNull()) {
            inner = newAnyDict(DT_DOUBLE);
            outer->set(key, inner);
        }
        ConstantSP symbol = symbols->get(r), price = prices->get(r);
        if (symbol->isNull() || price->isNull())
            throw RuntimeException(PREFIX + "Invalid prevClosePrice table schema.");
        // The day's price limits are drawn from it: a price no market carries is refused here,
        // where the table can still be named.
        if (priceOutOfRange(price->getDouble()))
            throw RuntimeException(PREFIX + "Invalid config: prevClosePrice row " + std::to_string(r) + " (symbol " +
                                   symbol->getString() + ", tradeDate " + date->getString() +
                                   "), column prevClose: " + MatchingEnginePlugin::priceRangeText(price->getDouble()));
        inner->set(new String(symbol->getString()), price);
    }
    return outer;
}

// A missing key leaves `has` and `values` unchanged. The three doubles must not increase and are
// stored reversed: [0.5, 0.3, 0.1] gives values {0.1, 0.3, 0.5}.
void readConcentration(const ConstantSP& dict, const std::string& key, bool& has, double* values) {
    ConstantSP v = member(dict, key);
    if (v.isNull()) return;
    if (!v->isVector() || v->getType() != DT_DOUBLE)
        throw IllegalArgumentException("getMarginTradingConfig",
                                       PREFIX + "Invalid config: " + key + " must be a double vector.");
    if (v->size() != 3)
        throw RuntimeException(PREFIX + "Invalid config: " + key + " should be a double vector with 3 elements.");
    has = true;
    values[2] = v->getDouble(0);
    values[1] = v->getDouble(1);
    values[0] = v->getDouble(2);
    if (v->getDouble(1) > v->getDouble(0))
        throw RuntimeException(PREFIX + "The third value of " + key + " can't less than the second value.");
    if (v->getDouble(2) > v->getDouble(1))
        throw RuntimeException(PREFIX + "The second value of " + key + " can't less than the first value.");
}

// What the crypto accounts read; their cash is read per account when the callbacks are bound.
void readCryptoConfig(BacktestConfig& config, const ConstantSP& dict) {
    // No cash, commission, tax or position keys are read here; readCryptoCash reads the cash per
    // currency.
    readInteger(config.depth, dict, "depth", 10);
    readString(config.benchmark, dict, "benchmark", "", true);
    readDouble(config.matchingRatio, dict, "matchingRatio", true, false, UNSET_RATIO);
    readDouble(config.orderBookMatchingRatio, dict, "orderBookMatchingRatio", true, false, UNSET_RATIO);
    readScalar(config.outputQueuePosition, dict, "outputQueuePosition", DT_INT, 0, true);
    readBool(config.mutualTrigger, dict, "mutualTrigger", false);
    readBool(config.immediateOrderConfirmation, dict, "immediateOrderConfirmation", false);
    readBool(config.immediateCancel, dict, "immediateCancel", false);
}

// lineOfCredit is required and is passed to checkReferenceValue. maintenanceMargin is required as
// three non-increasing doubles (caution, margin and bottom lines), for example [1.5, 1.3, 1.1].
// The concentration vectors are optional.
void getMarginTradingConfig(BacktestConfig& config, const ConstantSP& dict) {
    readDouble(config.lineOfCredit, dict, "lineOfCredit", false, false, 0);
    checkReferenceValue(CONFIG, "lineOfCredit", "", config.lineOfCredit);
    readDouble(config.marginTradingInterestRate, dict, "marginTradingInterestRate", false, false, 0);
    readDouble(config.secuLendingInterestRate, dict, "secuLendingInterestRate", false, false, 0);
    readBool(config.repayWithoutMarginBuy, dict, "repayWithoutMarginBuy", false);
    ConstantSP m = member(dict, "maintenanceMargin");
    if (m.isNull() || !m->isVector() || m->getType() != DT_DOUBLE)
        throw IllegalArgumentException("getMarginTradingConfig",
                                       PREFIX + "Invalid config: maintenanceMargin must be a double vector.");
    if (m->size() != 3)
        throw RuntimeException(PREFIX + "Invalid config: maintenanceMargin should be a double vector with 3 elements.");
    config.maintenanceCautionLine = m->getDouble(0);
    config.maintenanceMarginLine = m->getDouble(1);
    config.maintenanceBottomLine = m->getDouble(2);
    if (m->getDouble(1) > m->getDouble(0))
        throw RuntimeException(PREFIX + "The caution line of marginCallRatio can't less than the margin line.");
    if (m->getDouble(2) > m->getDouble(1))
        throw RuntimeException(PREFIX + "The margin line of marginCallRatio can't less than the bottom line.");
    readConcentration(dict, "longConcentration", config.hasLongConcentration, config.longConcentration);
    readConcentration(dict, "shortConcentration", config.hasShortConcentration, config.shortConcentration);
}
}  // namespace

// Keys are read in a fixed order: the common keys, the strategy group, the cross-key checks and
// context, then the crypto early return, and finally the remaining keys. A strategy group that is
// missing or unrecognised throws.
void getBacktestConfig(BacktestConfig& config, const ConstantSP& dict, bool createdByCreateBacktester, bool jit) {
    config.createdByCreateBacktester = createdByCreateBacktester;
    config.jit = jit;
    readScalar(config.startDate, dict, "startDate", DT_DATE, 0, false);
    readScalar(config.endDate, dict, "endDate", DT_DATE, 0, false);
    readScalar(config.dataType, dict, "dataType", DT_INT, 0, false);
    readScalar(config.latency, dict, "latency", DT_INT, 0, true);
    readScalar(config.matchingMode, dict, "matchingMode", DT_INT, 1, true);
    readBool(config.msgAsTable, dict, "msgAsTable", false);
    readBool(config.enableAlgoOrder, dict, "enableAlgoOrder", false);
    // The "universal" group below overrides whatever was read here.
    readString(config.futuresType, dict, "futuresType", "commodity", true);
    readBool(config.msgAsPiecesOnSnapshot, dict, "msgAsPiecesOnSnapshot", false);

    std::string group;
    readString(group, dict, "strategyGroup", "", false);
    // The alias is normalised before it is stored, so strategy.name holds "CFETSBond" for either
    // spelling.
    if (group == "cfets_bond") group = "CFETSBond";
    config.strategy.name = group;
    if (group == "stock" || group == "stocks") {
        config.strategy.code = STOCK;
    } else if (group == "securityCreditAccount") {
        config.strategy.code = MARGIN;
    } else if (group == "futures") {
        config.strategy.code = FUTURES;
    } else if (group == "universal") {
        config.strategy.code = FUTURES;
        config.futuresType = "universal";
    } else if (group == "option" || group == "options") {
        config.strategy.code = OPTION;
    } else if (group == "CFETSBond") {
        config.strategy.code = BOND;
    } else if (group == "XSHGBond") {
        config.strategy.code = BOND;
        config.bondType = XSHG_BOND;
    } else if (group == "cryptocurrency") {
        config.strategy.code = CRYPTO;
    } else if (group == "multiAsset") {
        config.strategy.code = MULTI_ASSET;
    } else {
        throw RuntimeException(PREFIX + "Invalid config: can't recognize strategyGroup " + group + ".");
    }

    if (config.dataType < 0 || config.dataType > 6)
        throw IllegalArgumentException("checkDataTypeInvalid", PREFIX + "Invalid config: dataType must from 0 to 6.");
    // Mode 3 is accepted with any dataType. For dataType 3 to 6 only modes 1 and 2 are also
    // allowed. Below 3, only mode 1 is allowed, or mode 4 for crypto: dataType 1 with mode 4
    // passes only for crypto, and dataType 4 with mode 4 is refused.
    if (config.matchingMode != 3) {
        if (config.dataType >= 3) {
            if (config.matchingMode != 1 && config.matchingMode != 2)
                throw IllegalArgumentException("checkMatchingModeInvalid",
                                               PREFIX + "Invalid config: matchingMode must be 1, 2 or 3.");
        } else if (config.matchingMode != 1 && !(config.matchingMode == 4 && config.strategy.code == CRYPTO)) {
            throw RuntimeException(PREFIX + "Invalid config: matchingMode " + std::to_string(config.matchingMode) +
                                   " is invalid in data type" + std::to_string(config.dataType) + ".");
        }
    }
    // Runs before the createBacktester override below, so a bond engine with msgAsTable true is
    // refused even when it is created that way.
    if (config.msgAsTable && config.strategy.code == BOND)
        throw RuntimeException(PREFIX + "StrategyGroup CCFX_bond only support msgAsTable is false.");
    int code = config.strategy.code;
    if (config.enableAlgoOrder && code != STOCK && code != FUTURES && code != OPTION)
        throw RuntimeException(PREFIX +
                               "Invalid config: only support enableAlgoOrder in stock, futures, and option type.");
    // Engines from createBacktester always end with msgAsTable false. Their context must be a
    // string-to-any dictionary, and a missing one becomes an empty dictionary.
    if (createdByCreateBacktester) {
        config.msgAsTable = false;
        ConstantSP ctx = member(dict, "context");
        if (ctx.isNull()) {
            config.context = newAnyDict();
        } else {
            if (!ctx->isDictionary() || ctx->getKeyType() != DT_STRING || ctx->getType() != DT_ANY)
                throw RuntimeException(PREFIX + "Invalid context type, must be a dictionary with string -> any type.");
            config.context = ctx;
        }
    }
    // Crypto reads only its own keys and returns; every key below is ignored for it.
    if (code == CRYPTO) {
        readCryptoConfig(config, dict);
        return;
    }

    if (code != MULTI_ASSET) {
        // multiAsset reads no single cash value. The negated comparison also refuses NaN.
        readDouble(config.initialCash, dict, "cash", false, true, 0);
        if (!(config.initialCash > 0)) throw RuntimeException(PREFIX + "Initial cash must greater than zero.");
    }
    readDouble(config.commission, dict, "commission", true, false, 0);
    readDouble(config.tax, dict, "tax", true, false, 0);
    readInteger(config.frequency, dict, "frequency", 0);
    readInteger(config.depth, dict, "depth", 10);
    readString(config.benchmark, dict, "benchmark", "", true);
    readBool(config.enableSubscriptionToTickQuotes, dict, "enableSubscriptionToTickQuotes", false);
    readBool(config.addTimeColumnInIndicator, dict, "addTimeColumnInIndicator", false);
    readDouble(config.matchingRatio, dict, "matchingRatio", true, false, UNSET_RATIO);
    readDouble(config.orderBookMatchingRatio, dict, "orderBookMatchingRatio", true, false, UNSET_RATIO);
    readScalar(config.outputQueuePosition, dict, "outputQueuePosition", DT_INT, 0, true);
    readBool(config.outputOrderInfo, dict, "outputOrderInfo", false);
    readBool(config.tradeInLots, dict, "tradeInLots", true);
    readBool(config.outputSeqNum, dict, "outputSeqNum", false);
    readBool(config.outputTradeSeqNum, dict, "outputTradeSeqNum", false);
    readBool(config.multiAssetQuoteUnifiedInput, dict, "multiAssetQuoteUnifiedInput", true);
    readBool(config.enableMinimumPerTransactionFee, dict, "enableMinimumPerTransactionFee", false);
    readBool(config.enableSellCloseRestrict, dict, "enableSellCloseRestrict", false);
    readBool(config.mutualTrigger, dict, "mutualTrigger", false);
    readBool(config.immediateOrderConfirmation, dict, "immediateOrderConfirmation", false);
    readBool(config.immediateCancel, dict, "immediateCancel", false);
    if (config.enableMinimumPerTransactionFee && code != STOCK)
        throw IllegalArgumentException("getBacktestConfig",
                                       PREFIX + "Invalid config: only stock support enableMinimumPerTransactionFee.");
    if (config.enableSellCloseRestrict && code != STOCK)
        throw IllegalArgumentException("getBacktestConfig",
                                       PREFIX + "Invalid config: only stock support enableSellCloseRestrict.");
    // Validated against the strategy code that was set above, so it must come after the strategy
    // group is read.
    ConstantSP lastDay = member(dict, "setLastDayPosition");
    if (!lastDay.isNull()) checkInitialPosition(config, lastDay);
    // A ratio left at UNSET_RATIO skips this range check, as does the order-book ratio below.
    if (config.matchingRatio != UNSET_RATIO && (config.matchingRatio < 0 || config.matchingRatio > 1))
        throw IllegalArgumentException("checkMatchingRatioInvalid",
                                       PREFIX + "Invalid config: matchingRatio must not larger than 1 or less than 0");
    if (config.orderBookMatchingRatio != UNSET_RATIO && config.orderBookMatchingRatio < 0)
        throw IllegalArgumentException("checkOrderBookMatchingRatioInvalid",
                                       PREFIX + "Invalid config: orderBookMatchingRatio must not less than 0");
    if (config.outputQueuePosition != 0 && config.enableAlgoOrder)
        throw RuntimeException(PREFIX + "Not support outputQueuePosition when enableAlgoOrder is true yet. ");
    ConstantSP prevClose = member(dict, "prevClosePrice");
    if (!prevClose.isNull()) {
        if (!prevClose->isTable())
            throw IllegalArgumentException("getBacktestConfig", PREFIX + "Invalid config: prevClosePrice must be a table.");
        // prevClosePrice is accepted only with the tick data types.
        if (config.dataType != TICK && config.dataType != TICK_WITH_BARS && config.dataType != TICK_WITH_SNAPSHOTS)
            throw RuntimeException(PREFIX + "Invalid config: prevClosePrice must be set in dataType 0.");
        config.prevClosePrices = convertPreClosePrice(prevClose.getAs<Table>());
    }
    ConstantSP dividend = member(dict, "stockDividend");
    if (!dividend.isNull()) {
        if (!dividend->isTable())
            throw IllegalArgumentException("getBacktestConfig", PREFIX + "Invalid config: stockDividend must be a table.");
        config.stockDividend = dividend;
    }
    // Margin accounts read the full credit configuration; futures and options read one
    // maintenanceMargin that defaults to 0.75.
    if (code == MARGIN)
        getMarginTradingConfig(config, dict);
    else if (code == FUTURES || code == OPTION)
        readDouble(config.maintenanceMargin, dict, "maintenanceMargin", true, false, 0.75);
}

// Throws when the configuration is null or its cash is not a dictionary. Each currency is stored
// as an int128 count of 1e-8 units. Values that are neither double nor decimal128 are skipped
// without an error.
std::map<std::string, int128> readCryptoCash(const ConstantSP& configDict) {
    ConstantSP cash = configDict.isNull() ? ConstantSP() : member(configDict, "cash");
    if (cash.isNull() || !cash->isDictionary())
        throw IllegalArgumentException("setCallbacks",
                                       PREFIX + "Invalid config: cash must be a dict type in cryptocurrency.");
    std::map<std::string, int128> amounts;
    ConstantSP keys = cash->keys();
    for (INDEX i = 0; i < keys->size(); ++i) {
        std::string name = keys->getString(i);
        ConstantSP value = cash->getMember(name);
        if (value.isNull()) continue;
        if (value->getType() == DT_DOUBLE) {
            // The nearest count of 1e-8: 5.75 stays 5.75.
            amounts[name] = static_cast<int128>(std::roundl(static_cast<long double>(value->getDouble()) * 1e8L));
        } else if (value->getType() == DT_DECIMAL128) {
            // A decimal128 is read directly at scale 8, without going through a double.
            amounts[name] = value->getDecimal128(8);
        }
    }
    return amounts;
}

}  // namespace qrn::BacktestPlugin
