// The crypto backtest owner: construction with its three accounts, the
// security reference and funding schedules, the starting cash and callbacks,
// and the heap the owner and its accounts work on.
#include "Crypto/Cryptocurrency.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <map>
#include <set>
#include <unordered_map>

#include "BacktestEngineRegistry.h"
#include "BacktestService.h"
#include "ContainerUtil.h"
#include "Crypto/CryptoFunding.h"
#include "Dictionary.h"
#include "Exceptions.h"
#include "Scalar.h"
#include "Table.h"
#include "TemporalScalar.h"
#include "UserPolicy.h"
#include "PluginBasics.h"
#include "PriceUnits.h"
#include "ReferenceValues.h"

namespace qrn::BacktestPlugin {

namespace {
const char* const ACCOUNT_NAMES[3] = {"spot", "futures", "option"};

BacktestEngine* buildCryptoEngine(const EngineCreation& c) {
    auto* engine = new Cryptocurrency(c.heap, c.name, c.config, c.id);
    try {
        engine->setSecurityInfo(c.securityReference.getAs<Table>());
    } catch (...) {
        delete engine;
        throw;
    }
    return engine;
}

const BacktestEngineRegistration cryptoRegistration(CRYPTO, buildCryptoEngine);

// A symbol as a vendor may spell it: surrounding spaces dropped, letters in upper case.
std::string looseSpelling(const std::string& symbol) {
    size_t first = symbol.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return std::string();
    size_t last = symbol.find_last_not_of(" \t\r\n");
    std::string out = symbol.substr(first, last - first + 1);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}
}  // namespace

Cryptocurrency::Cryptocurrency(Heap* h, const std::string& engineName, const BacktestConfig& cfg, long long engineId)
    : BacktestEngine(h, engineName, cfg, engineId), quotationType(crypto::quotationTypeOf(cfg.dataType)) {
    accountTypeMap = {
        {"spot", crypto::SPOT_ACCOUNT}, {"futures", crypto::FUTURES_ACCOUNT}, {"option", crypto::OPTION_ACCOUNT}};
    contractTypeMap = {{"spot", SPOT}, {"futures", FUTURES_CONTRACT}, {"perp", PERP}, {"option", OPTION_CONTRACT}};
    contractAccountMap = {{SPOT, crypto::SPOT_ACCOUNT},
                          {FUTURES_CONTRACT, crypto::FUTURES_ACCOUNT},
                          {PERP, crypto::FUTURES_ACCOUNT},
                          {OPTION_CONTRACT, crypto::OPTION_ACCOUNT}};
    startDay = config.startDate;
    endDay = config.endDate;
    for (int j = 0; j < 3; ++j) {
        accounts[j].init(h, engineName + "_" + ACCOUNT_NAMES[j], config, static_cast<AccountType>(j), quotationType);
        accounts[j].context = context;
    }
    addSettlementPart<crypto::CryptoFunding>(accounts);
    positionSchema.setFields(gCryptocurrencyPositionFields, "CryptocurrencyPosition");
    positionHistorySchema.setFields(gCryptocurrencyPositionHistoryFields, "DailyPosition");
    equitySchema.setFields(gCryptocurrencyEquityFields, "CryptocurrencyEquity");
    auto kept = std::make_shared<crypto::KeptAnswers>();
    kept->positionDict = std::make_unique<ODictStream>(gCryptocurrencyPositionFields);
    for (CryptocurrencyEngine& a : accounts) {
        a.setKeptAnswers(kept);
        a.setOrderIdCounter(nextOrderId);
    }
    const DATA_TYPE DEC = DT_DECIMAL128;
    tradeSchema.setFields({{"orderId", DT_LONG, 0},
                           {"symbol", DT_SYMBOL, 0},
                           {"direction", DT_INT, 0},
                           {"sendTime", DT_TIMESTAMP, 0},
                           {"orderPrice", DEC, 0},
                           {"orderQty", DEC, 0},
                           {"tradeTime", DT_TIMESTAMP, 0},
                           {"tradePrice", DEC, 0},
                           {"tradeQty", DEC, 0},
                           {"orderStatus", DT_INT, 0},
                           {"label", DT_STRING, 0},
                           {"accountType", DT_STRING, 0}},
                          "Trade");
    for (CryptocurrencyEngine& a : accounts) a.setSchemas(tradeSchema, positionSchema, positionHistorySchema, equitySchema);
    // Subscriptions are taken until the first quotation; indicator rows carry their time.
    inInitialize = true;
    config.addTimeColumnInIndicator = true;
}

Cryptocurrency::~Cryptocurrency() = default;

// ---- heaps

void Cryptocurrency::pushHeap(Heap* h) {
    heapStack.push_back(heap);
    if (h == heap) return;
    heap = h;
    for (CryptocurrencyEngine& a : accounts) a.setHeap(h);
    if (policy) policy->heap = h;
}

void Cryptocurrency::popHeap() {
    if (heapStack.empty()) return;
    Heap* h = heapStack.back();
    heapStack.pop_back();
    if (h == heap) return;
    heap = h;
    for (CryptocurrencyEngine& a : accounts) a.setHeap(h);
    if (policy) policy->heap = h;
}

// ---- reference data

void Cryptocurrency::setSecurityInfo(const TableSP& reference) {
    ConstantSP funding = config.configDict.isNull() ? ConstantSP() : config.configDict->getMember("fundingRate");
    if (funding.isNull() || !funding->isTable())
        throw IllegalArgumentException("setSecurityInfo", PREFIX + "Invalid config: fundingRate must be a table.");
    TableSP fundingTable = funding.getAs<Table>();
    Fields fundingFields{{"symbol", DT_SYMBOL, 0}, {"settlementTime", DT_TIMESTAMP, 0},
                         {"lastFundingRate", DT_DECIMAL128, 0}};
    bool withMark = fundingTable->columns() > 3;
    if (withMark) fundingFields.push_back(Field{"markPrice", DT_DECIMAL128, 0});
    Schema fundingSchema;
    fundingSchema.setFields(fundingFields, "fundingRate");
    fundingSchema.setTable(fundingTable);
    std::set<std::pair<std::string, long long>> settlements;
    std::unordered_map<std::string, long long> lastSettlements;
    for (int i = 0; i < fundingTable->size(); ++i) {
        std::string symbol;
        FundingRate row;
        fundingSchema >> symbol >> row.settlementTime >> row.lastFundingRate;
        if (withMark) fundingSchema >> row.markPrice;
        fundingSchema.nextRow();
        // A row without its time would be due at the first step, on whatever is held then.
        if (row.settlementTime == LONG_NULL)
            throw IllegalArgumentException("setSecurityInfo", PREFIX + "Invalid config: fundingRate row " +
                                                                  std::to_string(i) + " of symbol " + symbol +
                                                                  " has no settlementTime: every row needs one.");
        // Two rows of one settlement would both be charged: which one holds is the caller's to say.
        if (!settlements.emplace(symbol, row.settlementTime).second)
            throw IllegalArgumentException(
                "setSecurityInfo", PREFIX + "Invalid config: fundingRate has more than one row for symbol " + symbol +
                                       " at settlementTime " + Timestamp(row.settlementTime).getString() +
                                       ": give one rate per symbol and settlement time.");
        // Settlement walks a symbol's rows in table order while they are due: a row listed after a
        // later one would be charged on what is held at that later time.
        auto [last, first] = lastSettlements.try_emplace(symbol, row.settlementTime);
        if (!first && row.settlementTime < last->second)
            throw IllegalArgumentException(
                "setSecurityInfo", PREFIX + "Invalid config: fundingRate rows of symbol " + symbol +
                                       " are not in time order: settlementTime " +
                                       Timestamp(row.settlementTime).getString() + " comes after " +
                                       Timestamp(last->second).getString() +
                                       ": give the rows of each symbol in time order.");
        last->second = row.settlementTime;
        // A mark no market carries would be settled on as given; null and non-positive marks are
        // none (the last price is used).
        if (withMark && row.markPrice.raw > static_cast<int128>(MatchingEnginePlugin::MAX_PRICE) * decimal128::UNIT)
            throw IllegalArgumentException("setSecurityInfo",
                                           PREFIX + "Invalid config: fundingRate row " + std::to_string(i) +
                                               " of symbol " + symbol + ", column markPrice: " +
                                               MatchingEnginePlugin::priceRangeText(row.markPrice.raw, decimal128::SCALE));
        // A null mark price is the smallest count: no mark price.
        row.hasMarkPrice = withMark && row.markPrice.raw > 0;
        fundingSchedules[symbol].push_back(row);
    }

    const DATA_TYPE DEC = DT_DECIMAL128;
    Schema info;
    info.setFields({{"symbol", DT_SYMBOL, 0},
                    {"contractType", DT_INT, 0},
                    {"contractSize", DEC, 0},
                    {"marginRatio", DEC, 0},
                    {"tradeUnit", DEC, 0},
                    {"takerRate", DEC, 0},
                    {"makerRate", DEC, 0},
                    {"deliveryCommissionMode", DT_INT, 0}},
                   "SecurityInfo");
    info.setTable(reference);
    refuseUnusableSecurityRows(reference);
    const decimal128 one(decimal128::UNIT);
    std::set<std::string> perpetuals;
    for (int i = 0; i < reference->size(); ++i) {
        std::string symbol;
        int code = 0;
        decimal128 contractSize, marginRatio, tradeUnit, takerRate, makerRate;
        int mode = 0;
        info >> symbol >> code >> contractSize >> marginRatio >> tradeUnit >> takerRate >> makerRate >> mode;
        info.nextRow();
        // No account trades another contract type: refused here, naming it, rather than failing a lookup.
        if (code < SPOT || code > OPTION_CONTRACT)
            throw IllegalArgumentException("setSecurityInfo",
                                           PREFIX + "Invalid security info: contractType of " + symbol +
                                               " must be 0 (spot), 1 (futures), 2 (perp) or 3 (option), not " +
                                               (code == INT_MIN ? std::string("null") : std::to_string(code)) + ".");
        auto contract = static_cast<ContractType>(code);
        decimal128 multiplier = contractSize * tradeUnit;
        requireDeliveryCommissionMode(symbol, mode);
        std::vector<FundingRate> schedule;
        if (contract == PERP) {
            schedule = fundingSchedules[symbol];
            perpetuals.insert(symbol);
        }
        AccountType account = contractAccountMap.at(contract);
        if (account == crypto::SPOT_ACCOUNT && (contractSize != one || tradeUnit != one))
            throw RuntimeException("For spot account type, both contractSize and tradeUnit must be set to 1.");
        // Positions divide by the multiplier: a zero or negative one would stop or turn every figure later.
        auto refuse = [&](const std::string& what) {
            throw IllegalArgumentException("setSecurityInfo", PREFIX + "Invalid security info: " + what + ".");
        };
        if (contractSize.raw <= 0) refuse("contractSize of " + symbol + " must be positive");
        if (tradeUnit.raw <= 0) refuse("tradeUnit of " + symbol + " must be positive");
        if (multiplier.raw == 0) refuse("contractSize x tradeUnit of " + symbol + " is below 0.00000001");
        if (!marginRatio.isNull()) checkReferenceValue(SECURITY_INFO, "marginRatio", symbol, marginRatio.toDouble());
        crypto::Security& s = accounts[account].book().securities[symbol];
        s.multiplier = multiplier;
        s.makerRate = makerRate;
        s.takerRate = takerRate;
        s.maxFeeRate = takerRate >= makerRate ? takerRate : makerRate;
        s.feePerQty = mode == 1 ? one : decimal128();
        s.marginPerValue = marginRatio * multiplier;
        s.feePerValue = (mode == 2 ? one : decimal128()) * multiplier;
        s.fundingRates = std::move(schedule);
        s.nextFunding = 0;
    }
    refuseMisspeltFunding(perpetuals);
    if (!config.benchmark.empty())
        for (CryptocurrencyEngine& a : accounts) a.setBenchmarkTracked(a.book().securities.count(config.benchmark) > 0);
}

// Before any account takes a row: a figure every order or position reads must be a number (a null
// would fail the first decimal operation naming nothing), and an account lists a symbol once (a
// later row would replace the earlier one). One symbol may be listed under two contract types,
// whose accounts keep it apart.
void Cryptocurrency::refuseUnusableSecurityRows(const TableSP& reference) const {
    const ConstantSP symbols = reference->getColumn("symbol"), types = reference->getColumn("contractType");
    // Here only that each is a number: their values are checked as each row is taken (a fee rate takes
    // any, a negative one being a rebate).
    std::vector<std::pair<ReferenceColumn, ConstantSP>> required;
    for (const char* name : {"contractSize", "marginRatio", "tradeUnit", "takerRate", "makerRate"})
        required.emplace_back(ReferenceColumn{SECURITY_INFO, name, ReferenceAccepts::ANY, false},
                              reference->getColumn(name));
    std::map<std::pair<int, std::string>, INDEX> firstRows;
    for (INDEX r = 0; r < reference->size(); ++r) {
        std::string symbol = symbols->getString(r);
        int code = types->getInt(r);
        // An unknown contract type is refused with its own text as the row is taken.
        if (code < SPOT || code > OPTION_CONTRACT) continue;
        int account = contractAccountMap.at(static_cast<ContractType>(code));
        if (auto [at, fresh] = firstRows.emplace(std::make_pair(account, symbol), r); !fresh)
            refuseRepeatedRow(SECURITY_INFO, symbol, at->second, r);
        for (auto& [rule, column] : required) rule.require(symbol, column, r);
    }
}

// Funding rows of a symbol that is not listed stay unused (a vendor file may list every perpetual), but
// a listed perpetual spelt in another case or with spaces would lose all its funding without a word.
void Cryptocurrency::refuseMisspeltFunding(const std::set<std::string>& listed) const {
    std::map<std::string, std::string> perpetuals;  // loose spelling -> the listed symbol
    for (const std::string& symbol : listed) perpetuals.emplace(looseSpelling(symbol), symbol);
    std::vector<std::string> fundingSymbols;
    for (const auto& [symbol, rows] : fundingSchedules)
        if (!rows.empty()) fundingSymbols.push_back(symbol);
    std::sort(fundingSymbols.begin(), fundingSymbols.end());
    for (const std::string& symbol : fundingSymbols) {
        if (listed.count(symbol)) continue;
        auto it = perpetuals.find(looseSpelling(symbol));
        if (it == perpetuals.end()) continue;
        throw IllegalArgumentException("setSecurityInfo",
                                       PREFIX + "Invalid config: fundingRate symbol '" + symbol +
                                           "' is not spelt as the listed perpetual '" + it->second +
                                           "': its funding rows would reach no position.");
    }
}

// ---- callbacks and cash

void Cryptocurrency::initializeEngine(Heap* h, const StrategyCallbacks& given) {
    // No step of this engine runs timers: one taken would never be called.
    if (!given.onTimer.isNull() && !given.onTimer->isNull())
        fail("Not support onTimer in cryptocurrency backtest yet.");
    callbacks = given;
    CallbackMap map;
    map[INITIALIZE] = given.initialize;
    map[FINALIZE] = given.finalize;
    map[BEFORE_TRADING] = given.beforeTrading;
    map[AFTER_TRADING] = given.afterTrading;
    map[ON_BAR] = given.onBar;
    map[ON_SNAPSHOT] = given.onSnapshot;
    map[ON_ORDER] = given.onOrder;
    map[ON_TRADE] = given.onTrade;
    pushHeap(h);
    try {
        setCallbacks(map);
        policy->initialize(h);
    } catch (...) {
        popHeap();
        throw;
    }
    popHeap();
}

void Cryptocurrency::setCallbacks(const CallbackMap& given) {
    CallbackMap map = given;
    std::string dataType = std::to_string(config.dataType);
    if (quotationType == crypto::BAR_QUOTES && map[ON_BAR].isNull())
        throw IllegalArgumentException("setCallbacks", PREFIX + "onBar is needed when dataType is " + dataType);
    if ((quotationType == crypto::SNAPSHOT_QUOTES || quotationType == crypto::SNAPSHOT_TRADE_QUOTES) &&
        map[ON_SNAPSHOT].isNull())
        throw IllegalArgumentException("setCallbacks", PREFIX + "onSnapshot is needed when dataType is " + dataType);
    std::map<std::string, int128> cash = readCryptoCash(config.configDict);
    for (CryptocurrencyEngine& a : accounts) {
        auto it = cash.find(a.accountTypeName());
        if (it == cash.end())
            throw IllegalArgumentException("setCash", PREFIX + "please set cash for " + a.accountTypeName());
        a.setInitialCash(decimal128(it->second));
    }
    createStrategyCaller(heap);
    bindStrategyCaller(map);
    for (CryptocurrencyEngine& a : accounts) a.setPolicy(policy);
}

// Each account's simulator engine is stopped and the indicators dropped even when one account's
// engine is gone already; the first failure is raised after.
void Cryptocurrency::uninitialize(Heap* h) {
    pushHeap(h);
    std::string failure;
    for (CryptocurrencyEngine& a : accounts) {
        try {
            a.Uninit();
        } catch (const std::exception& e) {
            if (failure.empty()) failure = qrn::errorText(e);
        }
    }
    if (policy) policy->dropIndicators(h);
    if (!failure.empty()) throw RuntimeException(failure);
}

std::pair<crypto::CryptocurrencyEngine*, crypto::CryptocurrencyEngine*> Cryptocurrency::getAccount(
    const std::string& name) {
    if (name.empty()) return {&accounts[0], &accounts[0] + 3};
    auto it = accountTypeMap.find(name);
    if (it == accountTypeMap.end())
        throw IllegalArgumentException("getAccount", PREFIX + "unknown accountType: " + name);
    return {&accounts[it->second], &accounts[it->second] + 1};
}

crypto::CryptocurrencyEngine& Cryptocurrency::accountOfContract(int contractType, const std::string& symbol) {
    auto it = contractAccountMap.find(contractType);
    if (it == contractAccountMap.end())
        throw RuntimeException(PREFIX + "Invalid quotation: contractType of " + symbol +
                               " must be 0 (spot), 1 (futures), 2 (perp) or 3 (option).");
    return accounts[it->second];
}

}  // namespace qrn::BacktestPlugin
