// Multi-asset engine: construction (the accounts of the cash dictionary, the
// security reference split per account, the sub-engines), initialisation and
// the routing of orders and per-account operations to the sub-engines.
#include "MultiAsset/MultiBacktestEngine.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <unordered_map>

#include "BacktestEngineRegistry.h"
#include "BacktestSchema.h"
#include "BacktestTableUtil.h"
#include "Dictionary.h"
#include "Exceptions.h"
#include "FunctionDef.h"
#include "Futures/FuturesBacktestEngine.h"
#include "Options/OptionBacktestEngine.h"
#include "Scalar.h"
#include "Stock/StockBacktestEngine.h"
#include "SubTable.h"
#include "Table.h"
#include "Util.h"
#include "PluginBasics.h"
#include "ReferenceValues.h"

namespace qrn::BacktestPlugin {

namespace {

std::string withoutBlanks(const std::string& s) {
    std::string out;
    for (char c : s)
        if (!std::isspace(static_cast<unsigned char>(c))) out += c;
    return out;
}

bool isNullValue(const ConstantSP& v) { return v.isNull() || v->isNull() || v->getType() == DT_VOID; }

// Every account lives on the engine's clock, rows of its own in the step or not: what it books (a
// cancel, the closes and exercises of its day end) carries the time of the step, not of its last row.
class AccountClock : public SettlementPart {
public:
    explicit AccountClock(const std::map<Strategy, BacktestEngineSP>& accounts) : accounts(accounts) {}
    unsigned points() const override { return STEP; }
    void onStep(Heap* h, long long time) override {
        for (auto& [code, sub] : accounts) sub->accountStepStart(h, time);
    }

private:
    const std::map<Strategy, BacktestEngineSP>& accounts;
};

// The order tuple: default types and the fields each account cannot do without.
const char* const ORDER_FIELDS[12] = {"symbol",   "symbolSource", "timestamp", "orderType",
                                      "price",    "stopLossPrice", "takeProfitPrice", "orderQty",
                                      "direction", "slippage",    "timeInForce", "expireTime"};
const bool STOCK_REQUIRED[12] = {true, false, true, true, true, false, false, true, true, false, false, false};
const bool FUTURES_REQUIRED[12] = {true, true, true, true, true, false, false, true, true, false, false, false};
const bool EXERCISE_REQUIRED[12] = {true, true, true, false, false, false, false, false, true, false, false, false};

ConstantSP orderDefault(int i) {
    switch (i) {
        case 0:
        case 1: return new String("");
        case 2:
        case 11: {
            ConstantSP t = Util::createConstant(DT_TIMESTAMP);
            t->setNull();
            return t;
        }
        case 3:
        case 7:
        case 8:
        case 10: return new Int(0);
        default: return new Double(0.0);
    }
}

// The columns of `layout` taken from `table` by name, in layout order; refused like a reference
// table whose column is missing or of another type (SYMBOL stands for STRING).
TableSP takeColumns(const TableSP& table, const ColNames& names, const ColTypes& types) {
    std::vector<ConstantSP> cols;
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string& name = names[i];
        if (!table->contain(name)) fail("Invalid security info: can't get column " + name + ".");
        ConstantSP col = table->getColumn(name);
        DATA_TYPE want = types[i] == DT_SYMBOL ? DT_STRING : types[i];
        DATA_TYPE got = col->getType();
        if (got != want && !(want == DT_STRING && got == DT_SYMBOL))
            fail("Invalid security info: invalid type of column " + name + ", should be " +
                 Util::getDataTypeString(want) + " type.");
        cols.push_back(col->getValue());
    }
    return Util::createTable(names, cols);
}
}  // namespace

// ---- account names

int MultiBacktestEngine::parseAccountType(const std::string& name, bool allowEmpty) {
    if (name == "stock" || name == "stocks") return STOCK;
    if (name == "futures") return FUTURES;
    if (name == "option" || name == "options") return OPTION;
    if (name.empty()) {
        if (allowEmpty) return STOCK;
        fail("Argument account can't be empty.");
    }
    fail("Invalid account string " + name + ".");
}

std::string MultiBacktestEngine::accountString(int code, bool plural) {
    switch (code) {
        case STOCK: return plural ? "stocks" : "stock";
        case FUTURES: return "futures";
        case OPTION: return plural ? "options" : "option";
        default: return "bond";
    }
}

BacktestEngine& MultiBacktestEngine::getAccountEngine(int code, const std::string& api) const {
    auto it = subEngines.find(Strategy(code));
    if (it == subEngines.end())
        fail(api + ": the engine of strategy " + accountString(code, false) + " doesn't exist.");
    return *it->second;
}

// ---- construction

MultiBacktestEngine::MultiBacktestEngine(Heap* h, const std::string& engineName, const BacktestConfig& cfg,
                                         long long engineId, const ConstantSP& reference)
    : BacktestEngine(h, engineName, cfg, engineId) {
    windowInTradeDays();
    checkIfSupport();
    // Callbacks get a step of all accounts as message dictionaries keyed by symbol, in either input
    // form: the accounts' tables have layouts of their own, so no one table holds a step.
    config.msgAsTable = false;
    snapshots = config.dataType == SNAPSHOT;
    if (snapshots)
        quotationBuffer.setSchema(multiSnapshotColNames, multiSnapshotColTypes, false);
    else
        quotationBuffer.setSchema(multiBarColNames, multiBarColTypes, false);
    assetTypeIndex = static_cast<int>(quotationBuffer.expectedColNames.size()) - 1;

    ConstantSP cash = configMember(config.configDict, "cash");
    if (cash.isNull() || !cash->isDictionary() || cash->getKeyType() != DT_STRING)
        fail("Invalid config: cash should be a dictionary and the type of key is string.");
    std::map<int, std::shared_ptr<AccountInfo>> parsed = parseAccountCash(cash);
    std::vector<int> codes;
    for (auto& [code, account] : parsed)
        if (code != STOCK) codes.push_back(code);
    std::vector<std::pair<int, ConstantSP>> references = parseStrategyRef(reference, codes);
    for (auto& [code, ref] : references) {
        if (code != FUTURES || isNullValue(ref)) continue;
        ConstantSP symbols = ref.getAs<Table>()->getColumn(0);
        for (INDEX i = 0; i < symbols->size(); ++i) referenceFutures.insert(symbols->getString(i));
    }

    BacktestConfig subConfig = cfg;
    subConfig.isMultiAssetAccount = true;
    subConfig.msgAsTable = false;
    subConfig.benchmark = "";
    ConstantSP maintenance = configMember(config.configDict, "maintenanceMargin");
    subConfig.maintenanceMargin = maintenance.isNull() ? 0.75 : maintenance->getDouble();
    try {
        for (auto& [code, ref] : references) {
            auto it = parsed.find(code);
            if (it == parsed.end() || !(it->second->cash > 0)) continue;
            if (code != STOCK && isNullValue(ref))
                fail("Miss security reference data of strategy " + accountString(code, false) + ".");
            createAccount(code, it->second, ref, subConfig);
        }
    } catch (...) {
        for (auto& [code, sub] : subEngines) {
            try {
                sub->uninitialize(h);
            } catch (...) {
            }
        }
        throw;
    }
    double initial = 0;
    if (sharedAccount) {
        initial = accountInfo->initialCash;
    } else {
        for (auto& [code, account] : accounts) initial += account->initialCash;
    }
    config.initialCash = initial;
    if (!sharedAccount) accountInfo->initialCash = accountInfo->cash = initial;
    // Every row of the engine's portfolio tables is the whole strategy's; each account has its own table.
    portfolios->getDailyColumns()[1]->setString(0, "strategy");
    portfolios->getRealTimeColumns()[1]->setString(0, "strategy");
    addSettlementPart<AccountClock>(subEngines);
}

MultiBacktestEngine::~MultiBacktestEngine() = default;

void MultiBacktestEngine::checkIfSupport() const {
    int t = config.dataType;
    if (t == TICK || t == TICK_WITH_BARS || t == TICK_WITH_SNAPSHOTS)
        fail("Not support tick data type in multi backtest engine.");
    if (t != SNAPSHOT && t != MINUTE_BAR && t != DAILY_BAR) fail("Only support dataType 1, 3 and 4 in multiAsset backtest.");
    if (!configMember(config.configDict, "callbackForSnapshot").isNull())
        fail("Not support callbackForSnapshot in multiAsset backtest yet.");
    ConstantSP optimize = configMember(config.configDict, "enableIndicatorOptimize");
    if (!optimize.isNull() && optimize->isScalar() && optimize->getBool())
        fail("Not support enableIndicatorOptimize in multiAsset backtest yet.");
    if (config.matchingMode == 3) fail("Not support matching mode 3 in multiAsset backtest yet.");
    if (config.jit) fail("Not support JIT mode  in multiAsset backtest yet.");
}

std::map<int, std::shared_ptr<AccountInfo>> MultiBacktestEngine::parseAccountCash(const ConstantSP& cash) {
    std::map<int, std::shared_ptr<AccountInfo>> result;
    ConstantSP keys = cash->keys();
    for (INDEX k = 0; k < keys->size(); ++k) {
        std::string key = keys->getString(k);
        ConstantSP value = cash->getMember(key);
        if (!value->isNull() && value->getType() != DT_DOUBLE) fail("The value of cash dictionary should be double.");
        auto account = std::make_shared<AccountInfo>();
        account->initialCash = account->cash = value->isNull() ? -DBL_MAX : value->getDouble();
        std::string text = withoutBlanks(key);
        std::vector<std::string> tokens;
        size_t start = 0;
        while (start < text.size()) {
            size_t comma = text.find(',', start);
            if (comma == std::string::npos) comma = text.size();
            tokens.push_back(text.substr(start, comma - start));
            start = comma + 1;
        }
        for (const std::string& token : tokens) {
            int code = parseAccountType(token, false);
            if (result.count(code)) fail("Asset " + token + " is already used for other account.");
            result[code] = account;
        }
        if (tokens.size() > 1) {
            sharedAccount = true;
            accountInfo = account;
        }
    }
    if (sharedAccount && keys->size() > 1)
        fail("When account sharing is exists, all asset types must share the same account.");
    return result;
}

std::vector<std::pair<int, ConstantSP>> MultiBacktestEngine::parseStrategyRef(const ConstantSP& reference,
                                                                              const std::vector<int>& codes) const {
    std::vector<std::pair<int, ConstantSP>> result{{STOCK, ConstantSP()}};
    if (isNullValue(reference)) {
        result.emplace_back(FUTURES, ConstantSP());
        result.emplace_back(OPTION, ConstantSP());
        return result;
    }
    if (!reference->isTable() || reference.getAs<Table>()->getTableType() != BASICTBL)
        fail("SecurityReference should be a basic table.");
    TableSP table = reference.getAs<Table>();
    bool withCode = table->contain("underlyingCode");
    bool onlyOption = codes.size() == 1 && codes[0] == OPTION;
    bool onlyFutures = codes.size() == 1 && codes[0] == FUTURES;
    if (onlyFutures) {
        result.emplace_back(FUTURES, takeColumns(table, futuresSecurityRefColNames, futuresSecurityRefColTypes));
        result.emplace_back(OPTION, ConstantSP());
        return result;
    }
    ColNames optionNames = optionSecurityRefColNames;
    ColTypes optionTypes = optionSecurityRefColTypes;
    // An option account adjusts its contracts whether or not they name their underlying.
    auto addOptional = [&](ColNames& names, ColTypes& types) {
        if (withCode) names.push_back("underlyingCode"), types.push_back(DT_STRING);
        checkAdjustSecuInfo(table, names, types);
    };
    if (onlyOption && !table->contain("assetType") && !table->contain("optType")) {
        addOptional(optionNames, optionTypes);
        result.emplace_back(FUTURES, ConstantSP());
        result.emplace_back(OPTION, takeColumns(table, optionNames, optionTypes));
        return result;
    }
    // One table of futures and options: assetType 1 a futures contract, 2 to 4 an option whose
    // underlying kind is one less; stocks (0) need no reference.
    ColNames mixedNames = multiSecurityRefColNames;
    ColTypes mixedTypes = multiSecurityRefColTypes;
    addOptional(mixedNames, mixedTypes);
    TableSP work = takeColumns(table, mixedNames, mixedTypes);
    VectorSP kinds = work->getColumn("assetType").getAs<Vector>();
    std::vector<int> futuresRows, optionRows;
    // A contract listed twice, as futures and as an option too, would be booked by whichever account
    // was made last.
    const ConstantSP symbols = work->getColumn(0);
    std::unordered_map<std::string, INDEX> firstRows;
    for (INDEX r = 0; r < work->size(); ++r) {
        int kind = kinds->isNull(r) ? -1 : kinds->getInt(r);
        if (kind < 0 || kind > 4) fail("Invalid contract type, should be 0, 1, 2, 3, 4.");
        if (kind >= 1)
            if (auto [at, fresh] = firstRows.emplace(symbols->getString(r), r); !fresh)
                refuseRepeatedRow(SECURITY_INFO, symbols->getString(r), at->second, r);
        if (kind == 1) futuresRows.push_back(r);
        if (kind >= 2) {
            kinds->setInt(r, kind - 1);
            optionRows.push_back(r);
        }
    }
    auto rowsOf = [](const std::vector<int>& rows) {
        VectorSP v = Util::createVector(DT_INT, 0, static_cast<INDEX>(rows.size()));
        v->appendInt(rows.data(), static_cast<int>(rows.size()));
        return v;
    };
    ConstantSP futuresRef, optionRef;
    if (!futuresRows.empty())
        futuresRef = extractFuturesRef(TableSP(new SubTable(work, rowsOf(futuresRows)))->getValue().getAs<Table>());
    if (!optionRows.empty()) {
        TableSP rows = TableSP(new SubTable(work, rowsOf(optionRows)))->getValue().getAs<Table>();
        // The option layout's names over the mixed columns: symbol, assetType, multiplier, optType,
        // strikePrice, then marginRatio to exerciseSettlementDate, then the optional columns.
        static const int order[] = {0, 1, 4, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13};
        std::vector<std::string> names = optionSecurityRefColNames;
        std::vector<ConstantSP> cols;
        for (int p : order) cols.push_back(rows->getColumn(p));
        for (int p = 14; p < rows->columns(); ++p) {
            names.push_back(rows->getColumnName(p));
            cols.push_back(rows->getColumn(p));
        }
        optionRef = Util::createTable(names, cols);
    }
    result.emplace_back(FUTURES, futuresRef);
    result.emplace_back(OPTION, optionRef);
    return result;
}

void MultiBacktestEngine::createAccount(int code, const std::shared_ptr<AccountInfo>& account,
                                        const ConstantSP& reference, BacktestConfig& subConfig) {
    subConfig.strategy = Strategy(code);
    subConfig.strategy.name = accountString(code, false);
    subConfig.initialCash = account->initialCash;
    BacktestConfig accountConfig = subConfig;
    // Dividends and last-day positions are the stock account's.
    if (code != STOCK) {
        accountConfig.stockDividend = ConstantSP();
        accountConfig.initialPosition = ConstantSP();
        accountConfig.hasBottomPosition = false;
    }
    std::string subName = name + "_" + accountString(code, false);
    BacktestEngineSP sub;
    if (code == STOCK) {
        stockEngine = new StockBacktestEngine(heap, subName, accountConfig, id);
        sub = BacktestEngineSP(stockEngine);
    } else if (code == FUTURES) {
        futuresEngine = new FuturesBacktestEngine(heap, subName, accountConfig, id, reference);
        sub = BacktestEngineSP(futuresEngine);
    } else {
        optionEngine = new OptionBacktestEngine(heap, subName, accountConfig, id, reference);
        sub = BacktestEngineSP(optionEngine);
    }
    sub->setAccountInfo(account, sharedAccount);
    sub->setSymbolAssetMap(symbolAssetMap);
    // The account's simulator rows are booked under the feed that drives it: this engine's.
    sub->feedLock = &mutex;
    subEngines[Strategy(code)] = sub;
    accounts[Strategy(code)] = account;
    // Expiring options are exercised only in the money, judged at the futures account's prices.
    if (optionEngine != nullptr) {
        optionEngine->setUnderlyingAccount(futuresEngine);
        optionEngine->setExerciseCheck([this](const std::vector<ExerciseOptionInfo>& legs, double proceeds) {
            checkExerciseLegs(legs, proceeds, false);
        });
        optionEngine->setFuturesContractTest([this](const std::string& code) { return isFuturesContract(code); });
    }
}

// ---- lifecycle

void MultiBacktestEngine::initializeEngine(Heap* h, const StrategyCallbacks& given) {
    // The accounts call onOrder and onTrade; every other callback is this engine's, once per step.
    FunctionDefSP none = new JITEmptyFunctionDef("emptyJIT");
    StrategyCallbacks accountCallbacks;
    accountCallbacks.initialize = accountCallbacks.beforeTrading = accountCallbacks.onBar = none;
    accountCallbacks.onSnapshot = accountCallbacks.afterTrading = accountCallbacks.finalize = none;
    accountCallbacks.onOrder = given.onOrder;
    accountCallbacks.onTrade = given.onTrade;
    for (auto& [code, sub] : subEngines) {
        sub->adoptContext(context);
        sub->initializeEngine(h, accountCallbacks);
    }
    initializeEngineHelper(h, given);
}

void MultiBacktestEngine::uninitialize(Heap* h) {
    std::string failure;
    for (auto& [code, sub] : subEngines) {
        try {
            sub->uninitialize(h);
        } catch (const std::exception& e) {
            if (failure.empty()) failure = qrn::errorText(e);
        }
    }
    dropAccountIndicators();
    uninitializeHelper(h);
    if (!failure.empty()) throw RuntimeException(failure);
}

// ---- orders

ConstantSP MultiBacktestEngine::submitUserOrder(Heap* h, const std::string& label, const ConstantSP& msg, int algoType,
                                                const std::string& account) {
    if (algoType != 0) fail("Algorithm order type only support 0 in multi backtest.");
    if (!msg->isVector() || msg->getForm() != DF_VECTOR || msg->getType() != DT_ANY)
        fail("Only support tuple data form to submit order in multi backtest.");
    if (msg->size() != 12) fail("Invalid num of order tuple.");
    ConstantSP symbol = msg->get(0);
    if (!symbol->isScalar() || (symbol->getType() != DT_STRING && symbol->getType() != DT_SYMBOL))
        fail("Symbol field shoule be a string scalar.");
    int code;
    if (!account.empty()) {
        code = parseAccountType(account, false);
    } else {
        auto it = symbolAssetMap.find(symbol->getString());
        if (it != symbolAssetMap.end())
            code = it->second.code;
        else if (stockEngine != nullptr)
            code = STOCK;
        else
            fail("Can't get assetType from security reference data and there's no stock asset, please specify the "
                 "assetType argument.");
    }
    ConstantSP direction = msg->get(8);
    bool exercise = code == OPTION && direction->isScalar() && direction->getType() == DT_INT && !direction->isNull() &&
                    direction->getInt() == 5;
    const bool* required = exercise ? EXERCISE_REQUIRED : code == STOCK ? STOCK_REQUIRED : FUTURES_REQUIRED;
    for (int i = 0; i < 12; ++i) {
        if (!isNullValue(msg->get(i))) continue;
        if (required[i]) {
            std::string field = ORDER_FIELDS[i];
            if (exercise) fail("Can't ignore param " + field + " in exercise option in option account .");
            if (code == STOCK) fail("Can't ignore param " + field + " in stock account.");
            fail("Can't ignore param " + field + " in futures or option account.");
        }
        msg->set(i, orderDefault(i));
    }
    BacktestEngine& sub = getAccountEngine(code, "submitOrder");
    // The order is checked against the figures of the moment, and leaves them current whether it
    // is taken or refused.
    refreshAccountFigures();
    struct Refresh {
        MultiBacktestEngine& engine;
        ~Refresh() {
            try {
                engine.refreshAccountFigures();
            } catch (...) {
            }
        }
    } refresh{*this};
    // The account reads the twelve fields itself, defaults in place of the ones left out.
    if (code != OPTION) return sub.submitUserOrder(h, label, msg, 0, "");
    std::vector<ExerciseOptionInfo> exercises;
    ConstantSP ids = optionEngine->insertAccountUserOrder(h, label, msg, 0, exercises);
    bool anyLeg = false;
    for (const ExerciseOptionInfo& e : exercises) anyLeg = anyLeg || e.longQty > 0 || e.shortQty > 0;
    if (anyLeg) {
        getAccountEngine(FUTURES, "submitOrder");
        // The written options bought back hold no more margin when the futures legs open.
        optionEngine->updateAccountCash();
        for (const ExerciseOptionInfo& e : exercises)
            if (e.longQty > 0 || e.shortQty > 0) futuresEngine->insertExerciseOptionOrder(h, e);
    }
    return ids;
}

bool MultiBacktestEngine::isFuturesContract(const std::string& code) const {
    // Without a futures account no leg could open: an option on a futures row of the reference is
    // closed at its last price, as an option on a fund is.
    if (futuresEngine == nullptr) return false;
    if (referenceFutures.count(code)) return true;
    auto it = symbolAssetMap.find(code);
    return it != symbolAssetMap.end() && it->second.code == FUTURES;
}

void MultiBacktestEngine::checkExerciseLegs(const std::vector<ExerciseOptionInfo>& legs, double optionCash,
                                            bool dayEnd) {
    bool anyLeg = false;
    for (const ExerciseOptionInfo& e : legs) anyLeg = anyLeg || e.longQty > 0 || e.shortQty > 0;
    if (!anyLeg) return;
    getAccountEngine(FUTURES, "submitOrder");
    refreshAccountFigures();
    // What reaches the futures account's cash before its legs open: at the day end the reserves of the
    // open orders the accounts withdraw first, and with one cash what the option account brings.
    double extra = dayEnd ? futuresEngine->dayEndReleasedCash() : 0;
    if (sharedAccount) {
        extra += optionCash;
        if (dayEnd && stockEngine != nullptr) extra += stockEngine->dayEndReleasedCash();
    }
    futuresEngine->checkExerciseOptionOrders(legs, extra);
}

void MultiBacktestEngine::refreshAccountFigures() {
    if (optionEngine != nullptr) optionEngine->updateAccountCash();
    if (futuresEngine != nullptr) futuresEngine->updateAccountCash();
}

void MultiBacktestEngine::setPosition(const std::string& symbol, long long qty, double price, double lastPrice,
                                      const std::string& account) {
    if (resubscribing) return;
    if (!resubscribePending) fail("Invoke setPosition should before appendQuotationMsg.");
    int code = parseAccountType(account, false);
    getAccountEngine(code, "setPosition").setPosition(symbol, qty, price, lastPrice, "");
}

void MultiBacktestEngine::setSecurityReferenceData(const TableSP& table, const std::string& account) {
    if (account != "futures") fail("Only futures account support setSecurityReferenceData.");
    if (futuresEngine == nullptr) fail("The engine of futures account doesn't exist.");
    TableSP futuresRows = table;
    if (table->contain("assetType")) {
        // A table of futures and options, as at creation: the futures account takes its futures rows;
        // the option rows stay with the option account, which keeps its figures, and are checked as at
        // creation.
        if (table->getTableType() != BASICTBL) fail("SecurityReference should be a basic table.");
        std::vector<std::pair<int, ConstantSP>> parts = parseStrategyRef(table, {FUTURES, OPTION});
        ConstantSP futuresRef, optionRef;
        for (auto& [code, ref] : parts) {
            if (code == FUTURES) futuresRef = ref;
            if (code == OPTION) optionRef = ref;
        }
        if (!isNullValue(optionRef)) {
            if (optionEngine == nullptr) {
                ConstantSP symbols = optionRef.getAs<Table>()->getColumn(0);
                fail("Invalid security info: " + symbols->getString(0) +
                     " is an option, and this engine has no option account to keep it.");
            }
            optionEngine->checkOptionReference(optionRef.getAs<Table>());
        }
        futuresRows = isNullValue(futuresRef) ? TableSP() : futuresRef.getAs<Table>();
    }
    if (futuresRows.isNull()) return;
    // A contract of the option account never moves to the futures account: its positions would be
    // left where no order reaches them.
    ConstantSP symbols = futuresRows->getColumn(0);
    for (INDEX r = 0; r < futuresRows->size(); ++r) {
        auto it = symbolAssetMap.find(symbols->getString(r));
        if (it != symbolAssetMap.end() && it->second.code == OPTION)
            fail("Invalid security info: " + symbols->getString(r) +
                 " is a contract of the option account; a futures row can't take it.");
    }
    futuresEngine->setSecurityReferenceData(futuresRows, account);
    futuresEngine->setSymbolAssetMap(symbolAssetMap);
}

namespace {
BacktestEngine* buildMultiEngine(const EngineCreation& c) {
    return new MultiBacktestEngine(c.heap, c.name, c.config, c.id, c.securityReference);
}
const BacktestEngineRegistration multiRegistration(MULTI_ASSET, buildMultiEngine, SecurityReferenceNeed::ANY_VALUE);
}  // namespace

}  // namespace qrn::BacktestPlugin
