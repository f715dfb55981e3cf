// Creation by strategy group through the engine registry, the base engine's account set-up
// (default construction, a shared account record, initial-position and dividend rules), and the
// service's dispatch of the asset-class operations to engines of each strategy group.
#include <gtest/gtest.h>

#include "ExceptionText.h"

#include <memory>
#include <string>
#include <vector>

#include "BacktestEngine.h"
#include "BacktestEngineRegistry.h"
#include "BacktestService.h"
#include "ContainerUtil.h"
#include "DerevoDOLib.h"
#include "Dictionary.h"
#include "Margin/MarginBacktestEngine.h"
#include "Scalar.h"
#include "Session.h"
#include "Stock/StockBacktestEngine.h"
#include "Table.h"
#include "TemporalScalar.h"
#include "Util.h"
#include "Void.h"

namespace qrn::BacktestPlugin {
namespace backtest_account_test {

// The prefix on every plugin refusal; expected messages are P followed by the text.
const std::string P = "[PLUGIN::BACKTEST] ";

// Every probe and base engine in these tests starts from this config: the given strategy group and
// 1e6 cash.
BacktestConfig configOf(int group) {
    BacktestConfig config;
    config.strategy = Strategy(group);
    config.initialCash = 1e6;
    return config;
}

// An engine of any strategy group that records what the service hands it.
class ProbeEngine : public BacktestEngine {
public:
    ProbeEngine(Heap* heap, const std::string& name, int group, long long id)
        : BacktestEngine(heap, name, configOf(group), id) {}

    // What the engine kind of the probe's group declares to the service.
    const AccountArguments& accountArguments() const override {
        // Only multi-asset engines read an account argument.
        return group() == MULTI_ASSET ? AccountArguments::namedAccounts() : AccountArguments::oneAccount();
    }
    std::string portfolioAssetClass() const override {
        // The per-asset portfolio getters check this. A futures engine is refused by
        // getOptionTotalPortfolios, and a multi-asset engine, which answers "", by
        // getStockTotalPortfolios.
        return group() == STOCK ? "stock" : group() == FUTURES ? "futures" : group() == OPTION ? "option" : "";
    }
    bool keepsCreditPositions() const override { return group() == MARGIN; }
    bool takesPositionUpdates() const override { return group() == BOND; }
    // Margin, crypto and multi-asset engines get the "only support setPosition interface" refusal.
    bool takesInitialPositions() const override {
        return group() != MARGIN && group() != CRYPTO && group() != MULTI_ASSET;
    }
    // Futures and option accept a negative initial quantity but refuse zero. Stock and bond refuse
    // anything that is not above zero.
    bool positionsMayBeShort() const override { return group() == FUTURES || group() == OPTION; }
    bool takesDividends() const override { return group() == STOCK || group() == MARGIN; }
    // Margin tables go through the margin layout check of ten typed columns. Futures and
    // multi-asset accept any table, and every other group uses the base check.
    void checkSecurityReference(const TableSP& table) const override {
        if (group() == MARGIN)
            MarginBacktestEngine::checkReferenceLayout(table);
        else if (group() != FUTURES && group() != MULTI_ASSET)
            BacktestEngine::checkSecurityReference(table);
    }

    void setSecurityReferenceData(const TableSP& table, const std::string& account) override {
        reference = table;
        referenceAccount = account;
    }
    ConstantSP getMarginSecuPosition(const ConstantSP& symbols) override { return symbols; }
    ConstantSP getMarginBuyPosition(const ConstantSP& symbols) override { return symbols; }
    ConstantSP getSecuLendingSecuPosition(const ConstantSP& symbols) override { return symbols; }
    ConstantSP computeRealTimeTotalPortfolios() override { return new String("portfolios of " + name); }
    // Echoes its arguments and answers 7, so a test can check both the passed values and the
    // returned handle.
    ConstantSP updatePosition(Heap*, const std::string& symbol, long long qty, double price) override {
        updated = symbol + " " + std::to_string(qty) + " " + std::to_string(price);
        return new Long(7);
    }
    void setPositionImpl(const std::string& symbol, long long qty, double price, double lastPrice, bool,
                         bool beforeFirstFeed) override {
        positions.push_back(symbol + " " + std::to_string(qty) + " " + std::to_string(price) + " " +
                            std::to_string(lastPrice) + (beforeFirstFeed ? " before" : " after"));
    }
    // Records the account for multi-asset before the base runs its rules. The account stays
    // visible even when the base then refuses the group.
    void setPosition(const std::string& symbol, long long qty, double price, double lastPrice,
                     const std::string& account) override {
        if (config.strategy.code == MULTI_ASSET) positionAccount = account;
        BacktestEngine::setPosition(symbol, qty, price, lastPrice, account);
    }
    void subscribeIndicator(Heap*, const std::string& kind, const ConstantSP&, const std::string& account) override {
        subscribed = kind + " " + account;
    }
    // With resubscribePending cleared, the base treats quotations as started, and setPosition is
    // refused.
    void feedStarted() { resubscribePending = false; }
    // While resubscribing is set, a late setPosition is ignored without a refusal.
    void rerunningInitialize(bool on) { resubscribing = on; }
    // setStockDividend fills the index keyed by ex-date that this reads.
    bool hasDividends() const { return !dividendInfo.byExDate.isNull(); }

    TableSP reference;
    std::string referenceAccount, positionAccount, updated, subscribed;
    std::vector<std::string> positions;

private:
    int group() const { return config.strategy.code; }
};

// Registers the host functions on construction. The destructor drops every engine it registered by
// name, so a later test can reuse a name.
struct Fixture {
    SessionSP session = DerevoDOLib::createSession();
    Heap* heap = session->getHeap().get();
    std::vector<std::string> names;

    Fixture() { registerBacktestHostFunctions(); }
    ~Fixture() {
        for (const std::string& name : names) {
            std::vector<ConstantSP> args{new String(name)};
            dropBacktestEngine(heap, args);
        }
    }

    // Registers a probe of `group`; answers its handle and the engine.
    std::pair<ConstantSP, ProbeEngine*> probe(const std::string& name, int group) {
        // The factory runs inside the registration with the id it is given. The raw pointer is
        // kept so a test can inspect the engine after registration; the engine leaves with its
        // name in ~Fixture.
        ProbeEngine* engine = nullptr;
        ConstantSP handle = registerBacktestEngine(heap, name, [&](long long id) {
            engine = new ProbeEngine(heap, name, group, id);
            return engine;
        });
        names.push_back(name);
        return {handle, engine};
    }
};

TableSP table(const std::vector<std::string>& names, const std::vector<DATA_TYPE>& types) {
    // An empty table with the given columns and room for one row.
    return Util::createTable(names, types, 0, 1);
}

TableSP marginReference() {
    // The ten-column layout that the margin reference check accepts.
    return table({"symbol", "tradeDate", "symbolSource", "securityRating", "marginable", "conversionRatio",
                  "tradingMargin", "lendingMargin", "eligibleForMarginTrading", "eligibleForLending"},
                 {DT_STRING, DT_DATE, DT_STRING, DT_STRING, DT_BOOL, DT_DOUBLE, DT_DOUBLE, DT_DOUBLE, DT_BOOL, DT_BOOL});
}

// ---------------------------------------------------------------- registry

TEST(BacktestEngineRegistry, TheStockFamilyRegistersItsEngineAndOtherGroupsAreNotBuiltYet) {
    // The config dictionary is read by getBacktestConfig. The registry then builds a stock engine
    // from it, and with no reference table passed, the engine's securityReference stays null.
    Fixture fx;
    DictionarySP dict = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP());
    dict->set(new String("startDate"), new Date(19723));
    dict->set(new String("endDate"), new Date(20088));
    dict->set(new String("strategyGroup"), new String("stock"));
    dict->set(new String("cash"), new Double(1e6));
    dict->set(new String("dataType"), new Int(4));
    dict->set(new String("matchingMode"), new Int(3));
    BacktestConfig config;
    config.configDict = dict;
    getBacktestConfig(config, dict, true, false);
    ConstantSP none;
    // Arguments are heap, name, config, security reference and id.
    std::unique_ptr<BacktestEngine> stock(BacktestEngineRegistry::create({fx.heap, "reg_stock", config, none, 1}));
    EXPECT_NE(dynamic_cast<StockBacktestEngine*>(stock.get()), nullptr);
    EXPECT_TRUE(stock->securityReference.isNull());

    struct Case {
        int group;
        std::string message;
    };
    // The crypto and multi-asset engines are built: their own refusals of configurations without
    // funding and without a cash dictionary.
    for (const Case& c : {Case{CRYPTO, "Invalid config: fundingRate must be a table."},
                          Case{MULTI_ASSET,
                               "Invalid config: cash should be a dictionary and the type of key is string."},
                          Case{7, "Invalid config: can't recognize strategyGroup."}}) {
        SCOPED_TRACE(c.group);
        // Each group gets its own refusal message. Group 7 is not a strategy group the registry
        // recognizes.
        BacktestConfig other = configOf(c.group);
        ConstantSP reference = marginReference();
        EXPECT_EQ(messageOf([&] { BacktestEngineRegistry::create({fx.heap, "reg_other", other, reference, 2}); }),
                  P + c.message);
    }
    // Registering an existing group again throws std::logic_error, even with that group's own
    // factory.
    EXPECT_THROW(BacktestEngineRegistry::add(STOCK, BacktestEngineRegistry::find(STOCK)), std::logic_error);
    // Dropped as the manager drops engines: its simulator leaves the process-wide registry.
    stock->uninitialize(fx.heap);
}

// ---------------------------------------------------------------- base engine

TEST(BacktestEngineBase, ADefaultEngineTakesItsConfigurationFromInitAndMayShareAnAccount) {
    Fixture fx;
    // The parent's account record starts from configOf's 1e6 cash.
    ProbeEngine parent(fx.heap, "parent", MULTI_ASSET, 1);
    BacktestEngine child;
    // A default-constructed engine has zero cash until init.
    EXPECT_EQ(child.getAccountInfo()->cash, 0.0);
    BacktestConfig config = configOf(STOCK);
    config.initialCash = 5e5;
    // init supplies the name, the initial cash, and the name in the first column of the status
    // table.
    child.init(fx.heap, "child", config);
    EXPECT_EQ(child.getName(), "child");
    EXPECT_EQ(child.getAccountInfo()->initialCash, 5e5);
    EXPECT_EQ(child.getStatusTable().getAs<Table>()->getColumn(0)->getString(0), "child");

    BacktestEngine shared;
    // With a shared record, init keeps the parent's record object and its 1e6 cash instead of the
    // 5e5 from config.
    shared.setAccountInfo(parent.getAccountInfo(), true);
    shared.init(fx.heap, "shared", config);  // a shared record keeps the parent's money
    EXPECT_EQ(shared.getAccountInfo().get(), parent.getAccountInfo().get());
    EXPECT_EQ(shared.getAccountInfo()->cash, 1e6);
    parent.getAccountInfo()->cash = 42;
    parent.getAccountInfo()->futuresMargin = 2;
    // Consistent with cash minus futuresMargin: 42 minus 2 gives 40. The child's own record is
    // untouched, at 5e5 with no margin.
    EXPECT_EQ(shared.getAvailableCash(), 40);
    EXPECT_EQ(child.getAvailableCash(), 5e5);
}

TEST(BacktestEngineBase, OperationsAnEngineKindLacksAreRefusedByName) {
    Fixture fx;
    // A plain base engine, with none of the group overrides.
    BacktestEngine engine(fx.heap, "bare", configOf(STOCK), 1);
    ConstantSP all = new Void();
    TableSP reference = marginReference();
    struct Case {
        const char* name;
        std::function<void()> call;
    };
    std::vector<Case> cases{
        {"getMarginSecuPosition", [&] { engine.getMarginSecuPosition(all); }},
        {"getMarginBuyPosition", [&] { engine.getMarginBuyPosition(all); }},
        {"getSecuLendingSecuPosition", [&] { engine.getSecuLendingSecuPosition(all); }},
        {"getTodayTradingStatistics", [&] { engine.getTodayTradingStatistics("a"); }},
        {"setSecurityReferenceData", [&] { engine.setSecurityReferenceData(reference, ""); }},
        {"updatePosition", [&] { engine.updatePosition(fx.heap, "a", 1, 1.0); }},
        {"setPositionImpl", [&] { engine.setPosition("a", 1, 1.0, 1.0, ""); }},
    };
    // Each refusal names the operation. setPosition reports setPositionImpl, the step it reaches
    // after its checks pass.
    for (const Case& c : cases)
        EXPECT_EQ(messageOf(c.call), P + "Not implement function " + c.name + " in current strategy.") << c.name;
    // This refusal carries no plugin prefix.
    EXPECT_EQ(messageOf([&] { engine.getDailyTradingStatistics(""); }), "Not support getDailyTradingStatistics interface.");
}

TEST(BacktestEngineBase, InitialPositionRulesByStrategyGroupAndFeedState) {
    Fixture fx;
    struct Case {
        int group;
        long long qty;
        double price, lastPrice;
        std::string message;  // empty: accepted
    };
    const std::string groups = "only support setPosition interface in stock, bond, futures, option and multi backtest.";
    // Accepted cases record exactly one position, and refused cases record none. Price and last
    // price must be above zero in every group that takes positions.
    for (const Case& c : std::vector<Case>{{STOCK, 100, 10, 10, ""},
                                           {STOCK, -5, 10, 10, "OrderQty in initial position should greater than zero."},
                                           {BOND, 0, 10, 10, "OrderQty in initial position should greater than zero."},
                                           {FUTURES, -5, 10, 10, ""},
                                           {OPTION, 0, 10, 10, "OrderQty in initial position can't equal to zero."},
                                           {STOCK, 100, 0, 10, "OrderPrice in initial position should greater than zero."},
                                           {STOCK, 100, 10, 0, "LastPrice in initial position should greater than zero."},
                                           {MARGIN, 100, 10, 10, groups},
                                           {CRYPTO, 100, 10, 10, groups},
                                           {MULTI_ASSET, 100, 10, 10, groups}}) {
        SCOPED_TRACE(std::to_string(c.group) + " " + std::to_string(c.qty));
        ProbeEngine engine(fx.heap, "rules", c.group, 1);
        EXPECT_EQ(messageOf([&] { engine.setPosition("a", c.qty, c.price, c.lastPrice, ""); }),
                  c.message.empty() ? "no exception" : P + c.message);
        EXPECT_EQ(engine.positions.size(), c.message.empty() ? 1u : 0u);
    }
    // Once the feed has started, a setPosition during a rerun of initialize is silently dropped,
    // and one after the rerun is refused. Neither records a position.
    ProbeEngine engine(fx.heap, "feeds", STOCK, 1);
    engine.feedStarted();
    engine.rerunningInitialize(true);
    engine.setPosition("a", 100, 10, 10, "");  // the second run of initialize: ignored
    engine.rerunningInitialize(false);
    EXPECT_EQ(messageOf([&] { engine.setPosition("a", 100, 10, 10, ""); }),
              P + "Invoke setPosition should before appendQuotationMsg.");
    EXPECT_TRUE(engine.positions.empty());
}

TEST(BacktestEngineBase, DividendTablesOnlyForStockAndMargin) {
    Fixture fx;
    // The twelve-column dividend layout passed to setStockDividend.
    TableSP dividends = table({"symbol", "endDate", "annDate", "recordDate", "exDate", "payDate", "divListDate",
                               "bonusRatio", "capitalConversion", "afterTaxCashDiv", "allotPrice", "allotRatio"},
                              {DT_STRING, DT_DATE, DT_DATE, DT_DATE, DT_DATE, DT_DATE, DT_DATE, DT_DOUBLE, DT_DOUBLE,
                               DT_DOUBLE, DT_DOUBLE, DT_DOUBLE});
    // Stock and margin build the dividend index and keep the table itself in config.stockDividend.
    for (int group : {STOCK, MARGIN}) {
        ProbeEngine engine(fx.heap, "dividends", group, 1);
        engine.setStockDividend(dividends);
        EXPECT_TRUE(engine.hasDividends());
        EXPECT_EQ(engine.config.stockDividend.get(), dividends.get());
    }
    ProbeEngine futures(fx.heap, "dividends", FUTURES, 1);
    EXPECT_EQ(messageOf([&] { futures.setStockDividend(dividends); }),
              P + "only support setStockDividend interface in stock and margin.");
}

// ---------------------------------------------------------------- service dispatch

TEST(BacktestAccountService, SecurityReferenceReachesMarginFuturesAndMultiAssetEngines) {
    // The service looks up each engine by its handle and hands the table on, or refuses it.
    Fixture fx;
    auto [margin, marginEngine] = fx.probe("svc_ref_margin", MARGIN);
    auto [futures, futuresEngine] = fx.probe("svc_ref_futures", FUTURES);
    auto [multi, multiEngine] = fx.probe("svc_ref_multi", MULTI_ASSET);
    auto call = [&](std::vector<ConstantSP> args) { return messageOf([&] { setSecurityReferenceData(fx.heap, args); }); };

    TableSP good = marginReference();
    EXPECT_EQ(call({margin, good}), "no exception");
    EXPECT_EQ(marginEngine->reference.get(), good.get());
    // One extra column is enough for the margin check to refuse.
    TableSP eleven = table({"symbol", "tradeDate", "symbolSource", "securityRating", "marginable", "conversionRatio",
                    "tradingMargin", "lendingMargin", "eligibleForMarginTrading", "eligibleForLending", "x"},
                   {DT_STRING, DT_DATE, DT_STRING, DT_STRING, DT_BOOL, DT_DOUBLE, DT_DOUBLE, DT_DOUBLE, DT_BOOL,
                    DT_BOOL, DT_INT});
    EXPECT_EQ(call({margin, eleven}), P + "Invalid security info: the num of margin trading table columns should be 10.");
    // Column 1 must be DATE; a TIMESTAMP there is refused.
    TableSP timestamp = table({"symbol", "tradeDate", "symbolSource", "securityRating", "marginable",
                               "conversionRatio", "tradingMargin", "lendingMargin", "eligibleForMarginTrading",
                               "eligibleForLending"},
                              {DT_STRING, DT_TIMESTAMP, DT_STRING, DT_STRING, DT_BOOL, DT_DOUBLE, DT_DOUBLE, DT_DOUBLE,
                               DT_BOOL, DT_BOOL});
    EXPECT_EQ(call({margin, timestamp}), P + "Invalid security info: column 1 is invalid, should be tradeDate (DATE type).");

    // The futures check accepts even a one-column table.
    TableSP any = table({"symbol"}, {DT_STRING});
    EXPECT_EQ(call({futures, any}), "no exception");
    EXPECT_EQ(futuresEngine->reference.get(), any.get());
    // A multi-asset engine needs the account as the third argument. Without it, the call is
    // refused before the table reaches the engine.
    EXPECT_EQ(call({multi, any}), P + "Fail to get account argumnet, should be string scalar type.");
    EXPECT_EQ(call({multi, any, new String("futures")}), "no exception");
    EXPECT_EQ(multiEngine->referenceAccount, "futures");
    // A non-table is refused for every group.
    EXPECT_EQ(call({futures, new Int(1)}), P + "argument security reference data must be a table.");
}

// The probe echoes its symbol argument. With the engine alone, the service passes VOID to mean
// every symbol; with a symbol vector, it passes that same vector object.
TEST(BacktestAccountService, MarginGettersPassTheSymbolListOrNothingForAll) {
    Fixture fx;
    auto [margin, engine] = fx.probe("svc_margin", MARGIN);
    VectorSP symbols = Util::createVector(DT_SYMBOL, 0, 2);
    symbols->append(new String("a"));
    for (auto getter : {getMarginSecuPosition, getMarginTradingPosition, getSecuLendingPosition}) {
        std::vector<ConstantSP> all{margin};
        EXPECT_EQ(getter(fx.heap, all)->getType(), DT_VOID);
        std::vector<ConstantSP> some{margin, symbols};
        EXPECT_EQ(getter(fx.heap, some).get(), symbols.get());
        std::vector<ConstantSP> scalar{margin, new String("a")};
        // A string scalar is refused; the list must be a vector.
        EXPECT_EQ(messageOf([&] { getter(fx.heap, scalar); }), P + "Symbol list should be a string or symbol vector.");
    }
}

// Each service call finds its engine by handle and checks the group before dispatching.
TEST(BacktestAccountService, PerAssetPortfoliosUpdatesAndPositionsReachTheirEngines) {
    Fixture fx;
    auto [futures, futuresEngine] = fx.probe("svc_futures", FUTURES);
    auto [option, optionEngine] = fx.probe("svc_option", OPTION);
    auto [bond, bondEngine] = fx.probe("svc_bond", BOND);
    auto [multi, multiEngine] = fx.probe("svc_multi", MULTI_ASSET);
    std::vector<ConstantSP> f{futures}, o{option};
    EXPECT_EQ(getFuturesTotalPortfolios(fx.heap, f)->getString(), "portfolios of svc_futures");
    EXPECT_EQ(getOptionTotalPortfolios(fx.heap, o)->getString(), "portfolios of svc_option");
    EXPECT_EQ(messageOf([&] { getOptionTotalPortfolios(fx.heap, f); }),
              P + "only option engine support getOptionTotalPortfolios");
    std::vector<ConstantSP> m{multi};
    EXPECT_EQ(messageOf([&] { getStockTotalPortfolios(fx.heap, m); }),
              P + "only stock engine support getStockTotalPortfolios");

    std::vector<ConstantSP> update{bond, new String("b"), new Int(-3)};
    // With no price given, the bond update passes 0, and the negative quantity -3 is passed
    // through unchanged.
    EXPECT_EQ(updatePosition(fx.heap, update)->getLong(), 7);
    EXPECT_EQ(bondEngine->updated, "b -3 0.000000");

    std::vector<ConstantSP> position{futures, new String("f"), new Long(-5), new Double(3.5)};
    // With no last price given, the order price 3.5 is used for it too. Since no feed has started,
    // the position is recorded as "before".
    setPosition(fx.heap, position);
    EXPECT_EQ(futuresEngine->positions, std::vector<std::string>{"f -5 3.500000 3.500000 before"});
    std::vector<ConstantSP> withAccount{multi, new String("s"), new Long(5), new Double(3.5), new Double(0.0),
                                        new String("stock")};
    // The account reached the multi-asset engine before the base refused the group.
    EXPECT_EQ(messageOf([&] { setPosition(fx.heap, withAccount); }),
              P + "only support setPosition interface in stock, bond, futures, option and multi backtest.");
    EXPECT_EQ(multiEngine->positionAccount, "stock");

    DictionarySP metrics = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP());
    std::vector<ConstantSP> subscribe{multi, new String("snapshot_ohlc"), metrics, new String("futures")};
    // The service renames "snapshot_ohlc" to "snapshot_kline" and hands the account through with
    // it.
    EXPECT_EQ(subscribeIndicator(fx.heap, subscribe)->getString(), "SubscribeIndicator finished.");
    EXPECT_EQ(multiEngine->subscribed, "snapshot_kline futures");

    std::vector<ConstantSP> mode{option, new Bool(false)};
    // Passing false turns off the engine's backtest mode.
    setSimulatorTradingMode(fx.heap, mode);
    EXPECT_FALSE(optionEngine->isBacktestMode);
}

}  // namespace backtest_account_test
}  // namespace qrn::BacktestPlugin
