// The securities-credit engine keeps the account-wide sums its order checks
// read (cash owed, the maintenance ratio's assets and debts, the margin
// guarantee, the debt with interest and fees) as running totals. After
// random sequences of orders of every direction, fills, repayments, price
// moves and day ends they equal a full rescan of every position.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "BacktestEngine.h"
#include "BacktestService.h"
#include "BacktestTestCallbacks.h"
#include "DerevoDOLib.h"
#include "Dictionary.h"
#include "FunctionDef.h"
#include "Margin/MarginBacktestEngine.h"
#include "Scalar.h"
#include "Session.h"
#include "Table.h"
#include "TemporalScalar.h"
#include "Util.h"
#include "Vector.h"
#include "Void.h"

namespace qrn::BacktestPlugin {
namespace backtest_margin_totals_test {

using testing::OnBar;

// Milliseconds in a day; every bar and order time below is a day number times this plus minutes
// into that day.
constexpr long long DAY_MS = 86400000LL;
constexpr int FRI = 19783;  // 2024-03-01
const std::vector<std::string> SYMBOLS{"600000.XSHG", "600001.XSHG", "600002.XSHG", "600003.XSHG"};
// Only trading days get bars: the gaps of 3 after the first and the sixth entries leave two
// calendar days out, so some day ends pass over days without quotes.
const std::vector<int> DAYS{FRI, FRI + 3, FRI + 4, FRI + 5, FRI + 6, FRI + 7, FRI + 10};
// Six one-minute bars per trading day give 7 * 6 = 42 steps in all.
constexpr int BARS_PER_DAY = 6;

// Reference rows for every calendar day of the run; the ratios change from day to day.
TableSP reference(std::mt19937& rng) {
    // ratio draws each row's conversionRatio; margin is drawn twice per row, once for
    // tradingMargin and once for lendingMargin.
    std::uniform_real_distribution<double> ratio(0.5, 0.8), margin(0.5, 1.0);
    std::vector<std::string> names{"symbol",          "tradeDate",     "symbolSource",  "securityRating",
                                   "marginable",      "conversionRatio", "tradingMargin", "lendingMargin",
                                   "eligibleForMarginTrading", "eligibleForLending"};
    std::vector<DATA_TYPE> types{DT_STRING, DT_DATE,   DT_STRING, DT_STRING, DT_BOOL,
                                 DT_DOUBLE, DT_DOUBLE, DT_DOUBLE, DT_BOOL,   DT_BOOL};
    // Rows cover every calendar day from FRI to the last trading day, weekends included: 18 days,
    // so 18 * 4 = 72 rows.
    int days = DAYS.back() - FRI + 1;
    int n = days * static_cast<int>(SYMBOLS.size());
    TableSP t = Util::createTable(names, types, n, n);
    int r = 0;
    // Rows are ordered by symbol, then by day; r advances together with d, so it ends at exactly
    // n.
    for (const std::string& s : SYMBOLS)
        for (int d = FRI; d <= DAYS.back(); ++d, ++r) {
            t->getColumn(0)->setString(r, s);
            t->getColumn(1)->setInt(r, d);
            t->getColumn(2)->setString(r, std::string("XSHG"));
            t->getColumn(3)->setString(r, std::string("A"));
            // Columns 4, 8 and 9 are marginable, eligibleForMarginTrading and eligibleForLending,
            // all true, so reference data never bars a symbol from any direction.
            for (int c : {4, 8, 9}) t->getColumn(c)->setBool(r, true);
            t->getColumn(5)->setDouble(r, ratio(rng));
            t->getColumn(6)->setDouble(r, margin(rng));
            t->getColumn(7)->setDouble(r, margin(rng));
        }
    return t;
}

// Minute bars of every symbol, a random walk; closes[step][symbol].
TableSP bars(std::mt19937& rng, std::vector<std::vector<double>>& closes) {
    std::vector<std::string> names{"symbol", "tradeTime", "open", "low", "high", "close", "volume",
                                   "upLimitPrice", "downLimitPrice"};
    std::vector<DATA_TYPE> types{DT_STRING, DT_TIMESTAMP, DT_DOUBLE, DT_DOUBLE, DT_DOUBLE,
                                 DT_DOUBLE, DT_LONG,      DT_DOUBLE, DT_DOUBLE};
    std::normal_distribution<double> move(0, 0.04);
    std::vector<double> price(SYMBOLS.size(), 10.0);
    // 42 steps, each holding one row per symbol.
    int steps = static_cast<int>(DAYS.size()) * BARS_PER_DAY;
    // One row more than the bars, for the END row appended after the loop.
    int n = steps * static_cast<int>(SYMBOLS.size()) + 1;
    TableSP t = Util::createTable(names, types, n, n);
    int r = 0;
    for (int step = 0; step < steps; ++step) {
        // 570 minutes after midnight is 9:30, and each bar of a day adds one minute: step 7 falls
        // on DAYS[1] at minute 571.
        long long time = DAYS[step / BARS_PER_DAY] * DAY_MS + (570 + step % BARS_PER_DAY) * 60000LL;
        closes.emplace_back();
        for (size_t i = 0; i < SYMBOLS.size(); ++i, ++r) {
            // A log-normal step keeps prices positive; rounding to cents keeps them on a tick.
            price[i] = std::round(price[i] * std::exp(move(rng)) * 100) / 100;
            closes.back().push_back(price[i]);
            t->getColumn(0)->setString(r, SYMBOLS[i]);
            t->getColumn(1)->setLong(r, time);
            for (int c = 2; c <= 5; ++c) t->getColumn(c)->setDouble(r, price[i]);
            t->getColumn(6)->setLong(r, 10000000);
            // Limits at 10% above and below the close, so the close itself always lies inside its
            // bar's limits.
            t->getColumn(7)->setDouble(r, price[i] * 1.1);
            t->getColumn(8)->setDouble(r, price[i] * 0.9);
        }
    }
    // The END row, timed at the start of the day after the last trading day with every other cell
    // null; the test later expects the engine to have ended on it.
    t->getColumn(0)->setString(r, std::string("END"));
    t->getColumn(1)->setLong(r, (DAYS.back() + 1) * DAY_MS);
    for (int c = 2; c <= 8; ++c) t->getColumn(c)->setNull(r);
    return t;
}

// Builds the six-field order tuple: symbol, time, the fixed 5, price, quantity and direction.
ConstantSP order(const std::string& symbol, long long time, double price, long long qty, int direction) {
    VectorSP o = Util::createVector(DT_ANY, 0, 6);
    o->append(new String(symbol));
    o->append(new Timestamp(time));
    o->append(new Int(5));
    o->append(new Double(price));
    o->append(new Long(qty));
    o->append(new Int(direction));
    return o;
}

// Compares the engine's running totals with a full rescan; the tolerance is relative for values
// above 1 in size and absolute (1e-9) below.
void expectSame(MarginBacktestEngine& engine, const std::string& where) {
    MarginBacktestEngine::AccountFigures running = engine.runningFigures();
    MarginBacktestEngine::AccountFigures rescan = engine.rescannedFigures();
    auto near = [&](double a, double b, const char* what) {
        EXPECT_NEAR(a, b, 1e-9 * std::max(1.0, std::fabs(b))) << what << " " << where;
    };
    near(running.availableCash, rescan.availableCash, "available cash");
    near(running.maintenanceRatio, rescan.maintenanceRatio, "maintenance ratio");
    near(running.marginGuarantee, rescan.marginGuarantee, "margin guarantee");
    near(running.debtWithInterestAndFee, rescan.debtWithInterestAndFee, "debt");
}

class RunningTotals : public ::testing::TestWithParam<unsigned> {};

TEST_P(RunningTotals, EqualAFullRescanAfterRandomOrdersFillsRepaymentsAndPriceMoves) {
    SessionSP session = DerevoDOLib::createSession();
    Heap* heap = session->getHeap().get();
    registerBacktestHostFunctions();
    // Seeding from the test parameter makes each run repeatable; reference data is drawn before
    // the bars, so both depend on this one generator in that order.
    std::mt19937 rng(GetParam());

    DictionarySP dict = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP());
    dict->set(new String("startDate"), new Date(FRI));
    dict->set(new String("endDate"), new Date(DAYS.back()));
    dict->set(new String("strategyGroup"), new String("securityCreditAccount"));
    // Starting cash of 200000 and a line of credit of 300000, so that both margin buys and short
    // sales can fill.
    dict->set(new String("cash"), new Double(2e5));
    dict->set(new String("dataType"), new Int(3));
    dict->set(new String("matchingMode"), new Int(3));
    dict->set(new String("lineOfCredit"), new Double(3e5));
    dict->set(new String("marginTradingInterestRate"), new Double(0.0835));
    dict->set(new String("secuLendingInterestRate"), new Double(0.1));
    dict->set(new String("commission"), new Double(0.0003));
    dict->set(new String("tax"), new Double(0.001));
    // Three maintenanceMargin tiers.
    VectorSP maintenance = Util::createVector(DT_DOUBLE, 0, 3);
    for (double v : {1.5, 1.3, 1.1}) maintenance->append(new Double(v));
    dict->set(new String("maintenanceMargin"), maintenance);
    // Concentration limits make the checks read the maintenance ratio's tier too.
    VectorSP concentration = Util::createVector(DT_DOUBLE, 0, 3);
    for (double v : {1.0, 0.95, 0.9}) concentration->append(new Double(v));
    dict->set(new String("longConcentration"), concentration);
    BacktestConfig config;
    config.configDict = dict;
    // Fills config from dict.
    getBacktestConfig(config, dict, true, false);

    MarginBacktestEngine engine(heap, "margin_totals_" + std::to_string(GetParam()), config, 1, reference(rng));
    std::vector<std::vector<double>> closes;
    TableSP quotes = bars(rng, closes);

    // step is shared with the onBar callback by reference; the callback advances it once for each
    // bar it handles.
    int step = 0, submitted = 0;
    // Directions 1 to 8; opens take 1 to 20 lots of 100, closes 1 to 3 lots, and each bar submits
    // 0 to 6 orders.
    std::uniform_int_distribution<int> symbolOf(0, static_cast<int>(SYMBOLS.size()) - 1), directionOf(1, 8),
        opening(1, 20), closing(1, 3), count(0, 6);
    std::uniform_real_distribution<double> repay(500, 30000);
    StrategyCallbacks callbacks;
    callbacks.onBar = new OnBar([&] {
        // The same time formula as in bars(), so each order is stamped with the bar being handled.
        long long time = DAYS[step / BARS_PER_DAY] * DAY_MS + (570 + step % BARS_PER_DAY) * 60000LL;
        // Checked before any order of this bar, so price moves alone are compared too.
        expectSame(engine, "after the prices of step " + std::to_string(step));
        for (int k = count(rng); k > 0; --k) {
            int s = symbolOf(rng), direction = directionOf(rng);
            double price = closes[step][s];
            // Closes ask for less, so that some find enough to close.
            bool opens = direction == 1 || direction == 3 || direction == 4;
            long long qty = 100LL * (opens ? opening(rng) : closing(rng));
            // Direction 5 carries a cash amount in the price field and no quantity.
            if (direction == 5) {
                price = repay(rng);
                qty = 0;
            }
            engine.submitUserOrder(heap, "", order(SYMBOLS[s], time, price, qty, direction), 0, "");
            ++submitted;
            expectSame(engine, "after order " + std::to_string(submitted) + " (direction " +
                                   std::to_string(direction) + ")");
        }
        // Advanced after the orders, so closes[step] always holds the prices of the bar being
        // handled; at the end step must equal the number of bars.
        ++step;
    });
    engine.initializeEngine(heap, callbacks);
    engine.appendQuotationMsg(heap, quotes);
    ASSERT_TRUE(engine.isEnded());
    EXPECT_EQ(step, static_cast<int>(closes.size()));
    expectSame(engine, "after the run");

    // The sequence filled orders of every direction, and refused some.
    TableSP details = engine.getTradeDetails().getAs<Table>();
    ConstantSP directions = details->getColumn("direction"), status = details->getColumn("orderStatus");
    std::map<int, int> fills;
    int refused = 0;
    for (INDEX r = 0; r < details->size(); ++r) {
        // Status 1 counts as a fill of that direction, -1 as a refusal; other statuses are
        // ignored.
        if (status->getInt(r) == 1) ++fills[directions->getInt(r)];
        if (status->getInt(r) == -1) ++refused;
    }
    // Every direction from 1 to 8 must have filled at least once in the run, so the totals were
    // compared after every kind of trade.
    for (int d = 1; d <= 8; ++d) EXPECT_GT(fills[d], 0) << "direction " << d;
    EXPECT_GT(refused, 0);
}

// Three seeds, each giving a different random sequence.
INSTANTIATE_TEST_SUITE_P(Seeds, RunningTotals, ::testing::Values(1u, 2u, 3u));

}  // namespace backtest_margin_totals_test
}  // namespace qrn::BacktestPlugin
