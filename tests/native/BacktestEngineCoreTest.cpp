// The engine core hosts an asset engine that supplies only hooks: a contract
// with a multiplier of 10 and a flat fee per fill runs minute bars through the
// core's walk, day cycle, immediate fills (matching mode 3), portfolio rows and
// return summary. Also the core's processing window and its fill-flow rules.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>

#include "BacktestEngine.h"
#include "BacktestService.h"
#include "BacktestTestCallbacks.h"
#include "DerevoDOLib.h"
#include "Dictionary.h"
#include "ExceptionText.h"
#include "FunctionDef.h"
#include "Scalar.h"
#include "Session.h"
#include "Table.h"
#include "TemporalScalar.h"
#include "Util.h"
#include "Vector.h"
#include "VectorUtil.h"
#include "ContainerUtil.h"
#include "Void.h"

namespace qrn::BacktestPlugin {
namespace backtest_engine_core_test {

using testing::OnBar;

// A contract's value is price x quantity x MULTIPLIER, so 2 lots at 100 are worth 2000.
constexpr double MULTIPLIER = 10;
// bookFill charges this once per fill, whatever the quantity.
constexpr double FLAT_FEE = 2.5;
// Bar times are date x DAY + minute x 60000 milliseconds.
constexpr long long DAY = 86400000LL;
constexpr int JAN_02 = 19724;  // 2024-01-02

// A contract account: long positions only, margin-free for the sake of the test.
class ContractEngine : public BacktestEngine {
public:
    // The quotation schema is set before createSimulators runs.
    ContractEngine(Heap* heap, const BacktestConfig& config) : BacktestEngine(heap, "core_contract", config, 1) {
        quotationBuffer.setStockSchema(this->config, SnapshotMode());
        createSimulators(heap);
    }
    // These overrides hand straight to the core's helpers. The core does the walk, day cycle and
    // fills, and this class supplies only the protected hooks below.
    void initializeEngine(Heap* h, const StrategyCallbacks& c) override { initializeEngineHelper(h, c); }
    void appendQuotationMsg(Heap* h, const TableSP& t) override { appendQuotationMsgHelper(h, t); }
    void appendEndMarker(Heap* h) override { appendEndMarkerHelper(h); }
    ConstantSP submitUserOrder(Heap* h, const std::string& label, const ConstantSP& msg, int algoType,
                               const std::string&) override {
        return submitUserOrderHelper(h, label, msg, algoType);
    }
    double getAvailableCash() const override { return cash(); }
    ConstantSP getTradeDetails() override { return tradeDetailsTable(); }
    ConstantSP getDailyTotalPortfolios() override { return dailyPortfolioTable; }
    // The core fills a ReturnSummary through calcReturnSummary, and returnSummaryTable shapes it
    // with returnSummarySchema.
    ConstantSP getReturnSummary(Heap* h) override {
        ReturnSummary s;
        calcReturnSummary(h, s, false);
        return returnSummaryTable(s, returnSummarySchema);
    }

    // Cost grows by price x qty x MULTIPLIER on each fill and is never reduced, since only buys
    // are booked.
    std::map<std::string, std::pair<long long, double>> held;  // symbol -> quantity, cost
    // Counts onDayStart calls. Only days inside the window that have bars reach it.
    int dayStarts = 0;
    // When null, the hooks log nothing. CycleEngine::beforeFinalize, however, writes to it without
    // checking.
    std::vector<std::string>* log = nullptr;  // the hooks' and parts' calls, when set
    // Lets a test attach a settlement part of type P, built from args, through addSettlementPart.
    template <class P, class... Args>
    void addPart(Args&&... args) {
        addSettlementPart<P>(std::forward<Args>(args)...);
    }

protected:
    // An empty string accepts the order, and any other string is the refusal reason. For example,
    // 2 lots at 100 need 2 x 100 x 10 + 2.5 = 2002.5, which is within the 1e6 cash.
    std::string reserveOrder(GeneralOrderInfo& order, double price, bool) override {
        if (order.direction != 1) return "long only";
        if (order.orderQty * price * MULTIPLIER + FLAT_FEE > cash()) return "no cash";
        return "";
    }
    // A fill of 2 at 100 takes 2000 + 2.5 from cash. It records the fee as negative realized PnL
    // and in summary.totalFee, and adds 2 lots and a cost of 2000 to the symbol.
    double bookFill(GeneralOrderInfo& order, int, long long qty, double price, bool) override {
        double value = price * qty * MULTIPLIER;
        cash() -= value + FLAT_FEE;
        realizedPnl -= FLAT_FEE;
        summary.totalFee += FLAT_FEE;
        auto& [q, cost] = held[order.symbol];
        q += qty;
        cost += value;
        return FLAT_FEE;
    }
    // Logs the day as an offset from JAN_02, so JAN_02 + 3 logs as 3.
    void onDayStart(Heap*, int, int date) override {
        ++dayStarts;
        if (log != nullptr) log->push_back("onDayStart " + std::to_string(date - JAN_02));
    }
    void settleDay(Heap*) override {
        if (log != nullptr) log->push_back("settleDay");
    }
    // Values each holding at priceOf, the symbol's current price. For example, 2 lots at 101 give
    // 2020.
    double marketValue() const override {
        double v = 0;
        for (auto& [symbol, h] : held) v += h.first * priceOf(symbol) * MULTIPLIER;
        return v;
    }
    // Market value less cost. For example, 2 x 101 x 10 - 2000 = 20.
    double floatingPnl() const override {
        double v = 0;
        for (auto& [symbol, h] : held) v += h.first * priceOf(symbol) * MULTIPLIER - h.second;
        return v;
    }
    // Symbols whose quantity is zero are left out.
    std::unordered_set<std::string> heldSymbols() const override {
        std::unordered_set<std::string> out;
        for (auto& [symbol, h] : held)
            if (h.first != 0) out.insert(symbol);
        return out;
    }
    // A day gets position rows only while something is held.
    bool writeDailyPositions() override { return !heldSymbols().empty(); }
};

struct Bar {
    int date;
    int minute;  // of the day
    double close;
};

// One row per bar, with open, low, high and close all set to the bar's close, volume 10 and zero
// price limits. With end set, a trailing "END" row copies the last bar's prices one minute after
// it.
TableSP minuteBars(const std::vector<Bar>& bars, bool end = false) {
    std::vector<std::string> names{"symbol", "tradeTime", "open", "low", "high", "close", "volume",
                                   "upLimitPrice", "downLimitPrice"};
    std::vector<DATA_TYPE> types{DT_STRING, DT_TIMESTAMP, DT_DOUBLE, DT_DOUBLE, DT_DOUBLE,
                                 DT_DOUBLE, DT_LONG,      DT_DOUBLE, DT_DOUBLE};
    int n = static_cast<int>(bars.size()) + (end ? 1 : 0);
    TableSP t = Util::createTable(names, types, n, n);
    for (int i = 0; i < n; ++i) {
        bool last = i == static_cast<int>(bars.size());
        const Bar& b = last ? bars.back() : bars[i];
        t->getColumn(0)->setString(i, std::string(last ? "END" : "IF.TEST"));
        // Minute 571 of JAN_02 is JAN_02 x 86400000 + 571 x 60000.
        t->getColumn(1)->setLong(i, b.date * DAY + b.minute * 60000LL + (last ? 60000 : 0));
        for (int c = 2; c <= 5; ++c) t->getColumn(c)->setDouble(i, b.close);
        t->getColumn(6)->setLong(i, 10);
        t->getColumn(7)->setDouble(i, 0.0);
        t->getColumn(8)->setDouble(i, 0.0);
    }
    return t;
}

// A stock-group config over JAN_02 to JAN_02 + 3 with 1e6 cash, data type 3 and matching mode 3.
// getBacktestConfig parses the dictionary into config.
struct CoreFixture {
    SessionSP session = DerevoDOLib::createSession();
    Heap* heap = session->getHeap().get();
    BacktestConfig config;

    CoreFixture() {
        registerBacktestHostFunctions();
        DictionarySP dict = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP());
        dict->set(new String("startDate"), new Date(JAN_02));
        dict->set(new String("endDate"), new Date(JAN_02 + 3));
        dict->set(new String("strategyGroup"), new String("stock"));
        dict->set(new String("cash"), new Double(1e6));
        dict->set(new String("dataType"), new Int(3));
        dict->set(new String("matchingMode"), new Int(3));
        config.configDict = dict;
        getBacktestConfig(config, dict, true, false);
    }

    // An order as a six-item list: symbol, time, 5, price, quantity and 1.
    ConstantSP order(long long time, double price, long long qty) {
        VectorSP o = Util::createVector(DT_ANY, 0, 6);
        o->append(new String("IF.TEST"));
        o->append(new Timestamp(time));
        o->append(new Int(5));
        o->append(new Double(price));
        o->append(new Long(qty));
        o->append(new Int(1));
        return o;
    }
};

// The bar before the window and the bar after endDate are never delivered, leaving three bars over
// two days. The first in-window onBar places 2 lots at 100, which fill at 100. Day 1 closes at 101
// with floating PnL 20. Day 2 closes at 102 with floating PnL 40, so its pnl is 20. The total
// return is (40 - 2.5) / 1e6.
TEST(BacktestEngineCore, AnAssetOfHooksOnlyRunsMinuteBarsThroughTheCore) {
    CoreFixture fx;
    ContractEngine engine(fx.heap, fx.config);
    int bars = 0;
    StrategyCallbacks callbacks;
    callbacks.onBar = new OnBar([&] {
        if (bars++ == 0) engine.submitUserOrder(fx.heap, "", fx.order(JAN_02 * DAY + 571 * 60000LL, 100.0, 2), 0, "");
    });
    engine.initializeEngine(fx.heap, callbacks);
    // A day before the window, two days inside it, a day after it, then END.
    engine.appendQuotationMsg(fx.heap, minuteBars({{JAN_02 - 1, 571, 50.0},
                                                   {JAN_02, 571, 100.0},
                                                   {JAN_02, 572, 101.0},
                                                   {JAN_02 + 1, 571, 102.0},
                                                   {JAN_02 + 5, 571, 150.0}},
                                                  true));
    EXPECT_EQ(engine.dayStarts, 2);
    EXPECT_EQ(bars, 3);
    EXPECT_TRUE(engine.isEnded());

    TableSP details = engine.getTradeDetails().getAs<Table>();
    ASSERT_EQ(details->size(), 1);
    // Columns 7, 8 and 9 are read by position.
    EXPECT_EQ(details->getColumn(8)->getLong(0), 2);         // tradeQty
    EXPECT_DOUBLE_EQ(details->getColumn(7)->getDouble(0), 100.0);
    EXPECT_EQ(details->getColumn(9)->getInt(0), 1);          // filled
    // 2 lots at 100 with a multiplier of 10, and the flat fee.
    EXPECT_DOUBLE_EQ(engine.getAvailableCash(), 1e6 - 2000 - 2.5);

    TableSP daily = engine.getDailyTotalPortfolios().getAs<Table>();
    ASSERT_EQ(daily->size(), 2);
    auto col = [&](const char* name) { return daily->getColumn(daily->getColumnIndex(name)); };
    EXPECT_EQ(col("tradeDate")->getInt(0), JAN_02);
    EXPECT_DOUBLE_EQ(col("floatingPnl")->getDouble(0), 20.0);  // 2 x (101 - 100) x 10
    EXPECT_DOUBLE_EQ(col("realizedPnl")->getDouble(0), -2.5);
    EXPECT_DOUBLE_EQ(col("totalMarketValue")->getDouble(0), 2020.0);
    EXPECT_DOUBLE_EQ(col("totalEquity")->getDouble(0), 1e6 - 2.5 + 20);
    EXPECT_DOUBLE_EQ(col("totalEquity")->getDouble(1), 1e6 - 2.5 + 40);
    EXPECT_DOUBLE_EQ(col("pnl")->getDouble(1), 20.0);
    EXPECT_DOUBLE_EQ(col("totalFee")->getDouble(1), 2.5);

    TableSP summary = engine.getReturnSummary(fx.heap).getAs<Table>();
    EXPECT_NEAR(summary->getColumn(summary->getColumnIndex("totalReturn"))->getDouble(0), 37.5 / 1e6, 1e-15);
}

// ContractEngine overrides neither getPosition nor getOpenOrders, so the core's own versions throw
// the "Not implement" message.
TEST(BacktestEngineCore, OperationsAnEngineLacksRefuse) {
    CoreFixture fx;
    ContractEngine engine(fx.heap, fx.config);
    EXPECT_EQ(messageOf([&] { engine.getPosition(fx.heap, "IF.TEST"); }),
              "[PLUGIN::BACKTEST] Not implement function getPosition in current strategy.");
    EXPECT_EQ(messageOf([&] { engine.getOpenOrders(fx.heap, "", {}, "", false); }),
              "[PLUGIN::BACKTEST] Not implement function getOpenOrders in current strategy.");
}

// A strategy callback that notes its name.
class Noting : public FunctionDef {
public:
    // Takes one to three arguments and logs only its own name, whatever it is given.
    Noting(const std::string& name, std::vector<std::string>& log)
        : FunctionDef(USERDEFFUNC, name, 1, 3), log_(log) {}
    ConstantSP call(Heap*, std::vector<ConstantSP>&) override {
        log_.push_back(getName());
        return new Void();
    }
    ConstantSP getInstance() const override { return new Void(); }
    ConstantSP getValue() const override { return new Void(); }

private:
    std::vector<std::string>& log_;
};

// Two bars of the first day, a weekend, one bar of the next trade day and END, each callback noting its call.
void runTwoTradeDays(Heap* heap, BacktestEngine& engine, std::vector<std::string>& log, FunctionDef* beforeTrading) {
    // The END row falls at minute 572 of JAN_02 + 3, after that day's single bar.
    StrategyCallbacks callbacks;
    callbacks.onBar = new Noting("onBar", log);
    callbacks.beforeTrading = beforeTrading;
    callbacks.afterTrading = new Noting("afterTrading", log);
    callbacks.finalize = new Noting("finalize", log);
    engine.initializeEngine(heap, callbacks);
    engine.appendQuotationMsg(heap,
                              minuteBars({{JAN_02, 571, 100.0}, {JAN_02, 572, 101.0}, {JAN_02 + 3, 571, 102.0}}, true));
}

// A settlement part that notes where the core runs it.
class NotingPart : public SettlementPart {
public:
    // points is a mask of SettlementPart points, and the core runs each hook only at the points
    // the mask names.
    NotingPart(std::string name, unsigned points, std::vector<std::string>& log)
        : name_(std::move(name)), points_(points), log_(log) {}
    unsigned points() const override { return points_; }
    // previousDate is 0 on the first day, which is logged as -1.
    void onDayStart(Heap*, int previousDate, int date) override {
        log_.push_back(name_ + " dayStart " + std::to_string(previousDate == 0 ? -1 : previousDate - JAN_02) + " " +
                       std::to_string(date - JAN_02));
    }
    void onDayClose(Heap*) override { log_.push_back(name_ + " dayClose"); }
    void onDayEnd(Heap*) override { log_.push_back(name_ + " dayEnd"); }
    // Logs the minute of the day, so a step at 09:31 logs 571.
    void onStep(Heap*, long long time) override {
        log_.push_back(name_ + " step " + std::to_string(time % DAY / 60000));
    }

private:
    std::string name_;
    unsigned points_;
    std::vector<std::string>& log_;
};

TEST(BacktestEngineCore, SettlementPartsRunAtTheirPointsOfTheDayCycle) {
    using P = SettlementPart;
    // Where a part of every point runs among the hooks and callbacks: "*" lines expand to the
    // case's parts of that point, in the order they were added.
    const std::vector<std::string> cycle{
        "* dayStart -1 0", "onDayStart 0", "beforeTrading", "* step 571", "onBar", "* step 572",
        "onBar", "* dayClose", "* dayEnd", "settleDay", "afterTrading", "* dayStart 0 3", "onDayStart 3",
        "beforeTrading", "* step 571", "onBar", "* dayClose", "* dayEnd", "settleDay", "afterTrading", "finalize"};
    // The cases cover no parts, one part at three points, and several parts sharing a point, which
    // shows parts of one point run in the order they were added.
    struct Case {
        std::vector<std::pair<std::string, unsigned>> parts;
    };
    const std::vector<Case> cases{
        {{}},
        {{{"a", P::DAY_START | P::DAY_END | P::STEP}}},
        {{{"a", P::DAY_END}, {"b", P::DAY_START | P::DAY_END}}},
        {{{"s", P::STEP}, {"d", P::DAY_START}}},
        {{{"c", P::DAY_CLOSE | P::DAY_END}, {"e", P::DAY_END}, {"f", P::DAY_CLOSE}}},
    };
    // A fresh fixture and engine per case keep one case's parts and log out of the next.
    for (const Case& c : cases) {
        CoreFixture fx;
        ContractEngine engine(fx.heap, fx.config);
        std::vector<std::string> log;
        engine.log = &log;
        for (auto& [name, points] : c.parts) engine.addPart<NotingPart>(name, points, log);
        std::vector<std::string> expected;
        for (const std::string& line : cycle) {
            if (line[0] != '*') {
                expected.push_back(line);
                continue;
            }
            // The point is chosen by the keyword in the line, and step lines fall through to STEP.
            unsigned point = line.find("dayStart") != std::string::npos   ? P::DAY_START
                             : line.find("dayClose") != std::string::npos ? P::DAY_CLOSE
                             : line.find("dayEnd") != std::string::npos   ? P::DAY_END
                                                                           : P::STEP;
            // Replaces the "*" with the part's name. For example, part "a" turns "* dayStart -1 0"
            // into "a dayStart -1 0".
            for (auto& [name, points] : c.parts)
                if (points & point) expected.push_back(name + line.substr(1));
        }
        // The cycle expects beforeTrading to run after onDayStart and before the day's first step.
        runTwoTradeDays(fx.heap, engine, log, new Noting("beforeTrading", log));
        EXPECT_EQ(log, expected) << "parts: " << c.parts.size();
    }
}

// beforeTrading noting the minute of the context's trade time (-1 while null).
class NotingTime : public FunctionDef {
public:
    // The first argument's tradeTime member is the context's trade time, logged as its minute of
    // the day.
    NotingTime(const std::string& name, std::vector<std::string>& log)
        : FunctionDef(USERDEFFUNC, name, 1, 3), log_(log) {}
    ConstantSP call(Heap*, std::vector<ConstantSP>& args) override {
        // With no arguments, or a null time, the log reads -1.
        ConstantSP time = args.empty() ? ConstantSP() : args[0]->getMember("tradeTime");
        bool known = !time.isNull() && !time->isNull();
        log_.push_back(getName() + " " + std::to_string(known ? time->getLong() % DAY / 60000 : -1));
        return new Void();
    }
    ConstantSP getInstance() const override { return new Void(); }
    ConstantSP getValue() const override { return new Void(); }

private:
    std::vector<std::string>& log_;
};

// The day cycle's order hooks, each switched away from the core's order.
struct CycleOrder {
    // The defaults reproduce the core's order, so the first case of the test below expects the
    // plain cycle.
    bool stepBeforeDayEnd = true, timeAtDayStart = true, afterTrading = true, endLast = false;
};

// Each override returns or obeys the matching CycleOrder flag. beforeFinalize logs whether the
// engine has already ended when finalize is about to run.
class CycleEngine : public ContractEngine {
public:
    CycleEngine(Heap* heap, const BacktestConfig& config, CycleOrder order)
        : ContractEngine(heap, config), order(order) {}

protected:
    bool deliversStepBeforeDayEnd() const override { return order.stepBeforeDayEnd; }
    bool dayStartSetsTradeTime() const override { return order.timeAtDayStart; }
    // With the flag off, the base call is skipped and no afterTrading callback runs.
    void callAfterTrading(Heap* h) override {
        if (order.afterTrading) BacktestEngine::callAfterTrading(h);
    }
    bool endsAfterFinalize() const override { return order.endLast; }
    void beforeFinalize(Heap*) override { log->push_back(isEnded() ? "beforeFinalize ended" : "beforeFinalize running"); }

private:
    CycleOrder order;
};

// With stepBeforeDayEnd off, the 572 bar of day 1 reaches onBar only after day 3's beforeTrading.
// With timeAtDayStart off, beforeTrading sees the time left by the previous step: minute 0 on the
// first day and 572 on the next. With afterTrading off and endLast on, afterTrading never logs,
// and beforeFinalize still sees the engine running.
TEST(BacktestEngineCore, TheDayCycleOrderHooksMoveOnlyWhatTheyName) {
    struct Case {
        const char* name;
        CycleOrder order;
        std::vector<std::string> log;
    };
    const std::vector<Case> cases{
        {"the core's order", {},
         {"onDayStart 0", "beforeTrading 571", "onBar", "onBar", "settleDay", "afterTrading", "onDayStart 3",
          "beforeTrading 571", "onBar", "settleDay", "afterTrading", "beforeFinalize ended", "finalize"}},
        {"the step after the next day's beforeTrading", {false, true, true, false},
         {"onDayStart 0", "beforeTrading 571", "onBar", "settleDay", "afterTrading", "onDayStart 3",
          "beforeTrading 571", "onBar", "onBar", "settleDay", "afterTrading", "beforeFinalize ended", "finalize"}},
        {"the time with the day's first step", {true, false, true, false},
         {"onDayStart 0", "beforeTrading 0", "onBar", "onBar", "settleDay", "afterTrading", "onDayStart 3",
          "beforeTrading 572", "onBar", "settleDay", "afterTrading", "beforeFinalize ended", "finalize"}},
        {"no afterTrading, ended after finalize", {true, true, false, true},
         {"onDayStart 0", "beforeTrading 571", "onBar", "onBar", "settleDay", "onDayStart 3", "beforeTrading 571",
          "onBar", "settleDay", "beforeFinalize running", "finalize"}},
    };
    for (const Case& c : cases) {
        CoreFixture fx;
        CycleEngine engine(fx.heap, fx.config, c.order);
        std::vector<std::string> log;
        engine.log = &log;
        runTwoTradeDays(fx.heap, engine, log, new NotingTime("beforeTrading", log));
        EXPECT_EQ(log, c.log) << c.name;
        // However the order is switched, every run ends.
        EXPECT_TRUE(engine.isEnded()) << c.name;
    }
}

}  // namespace backtest_engine_core_test
}  // namespace qrn::BacktestPlugin
