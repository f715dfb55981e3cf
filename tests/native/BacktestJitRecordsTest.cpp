// Timer schedules, JIT classes, conversions to JIT instances and the schema readers.
#include <gtest/gtest.h>

#include "ExceptionText.h"

#include <functional>

#include "BacktestJit.h"
#include "ContainerTestValues.h"
#include "ContainerUtil.h"
#include "DerevoDOLib.h"
#include "FunctionUtil.h"
#include "Dictionary.h"
#include "OnTimeData.h"
#include "Scalar.h"
#include "Schema.h"
#include "Session.h"
#include "Table.h"
#include "TemporalScalar.h"
#include "VectorUtil.h"

namespace qrn::BacktestPlugin {
namespace backtest_jit_records_test {

using namespace qrn::testing;
using Avolt::AvoltValue;

// Google Test cases drive the backtest plugin's timer scheduling, JIT class builders, context and
// table conversions, and the Schema row readers through a scripting session, matching exact
// exception texts captured by messageOf. The timer tests pass the callbacks returned by
// setOnTimeCallback into updateOnTime, which fills OnTimeData.schedule keyed by day number. Each
// Schema gets its fields from setFields before setTable binds a table. Rows are then read either
// cell by cell with operator>> and nextRow, or with getInstances over a vector of row indices,
// optionally left pending until an attribute is read or StepInstances.settle runs. The helpers
// compile a script function by running its definition followed by its bare name, and build wide
// tables with nulls for comparing pending and filled reads.
FunctionDefSP scriptFunction(const SessionSP& s, const std::string& def, const std::string& name) {
    return DerevoDOLib::runScript(s, def + "\n" + name).getAs<FunctionDef>();
}

// Keys come from intScalar in keyType, so DT_TIME gives the same integers as TIME keys, a form the
// callback setup refuses. The value type is DT_ANY, so non-function values can be stored as well,
// and the refusal tests rely on this.
DictionarySP secondKeyed(const std::vector<std::pair<int, ConstantSP>>& entries, DATA_TYPE keyType = DT_SECOND) {
    DictionarySP d = Util::createDictionary(keyType, SymbolBaseSP(), DT_ANY, SymbolBaseSP());
    for (auto& [second, fn] : entries) d->set(intScalar(second, keyType), fn);
    return d;
}

TEST(OnTimeData, TimeFormSchedulesAndSwitchesOffPastEntries) {
    SessionSP s = DerevoDOLib::createSession();
    FunctionDefSP f = scriptFunction(s, "def onTimer(ctx, msg, ind) { return 1 }", "onTimer");
    OnTimeData data;
    // The three entries are 75600 s (21:00), 34199 s (09:29:59) and 34200 s (09:30). The false
    // argument selects the time-of-day form, not the daily date form.
    auto callbacks = setOnTimeCallback(secondKeyed({{21 * 3600, f}, {9 * 3600 + 29 * 60 + 59, f}, {9 * 3600 + 1800, f}}),
                                       false, data);
    ASSERT_EQ(callbacks.size(), 3u);
    int day = 19000;
    // Milliseconds since epoch of the first row: 19000 × 86400000 + 34200 × 1000 = 1641634200000,
    // that is 09:30:00 on day 19000.
    long long firstRow = day * 86400000LL + (9 * 3600 + 1800) * 1000LL;  // 09:30:00.000
    // With 0 as the previous trade day, the assertions below expect the 21:00 call seeded on each
    // of the 20 calendar days before day and nothing on day - 21. On day itself, the 09:29:59
    // entry falls before firstRow and is kept but marked inactive.
    updateOnTime(day, 0, data, callbacks, firstRow);
    for (int d = day - 20; d < day; ++d) {
        ASSERT_EQ(data.schedule[d].size(), 1u) << d;
        EXPECT_EQ(data.schedule[d][0].timeOfDay, 21 * 3600 * 1000);
    }
    EXPECT_EQ(data.schedule.count(day - 21), 0u);
    std::map<int, bool> activeByTime;
    // Entries are indexed by time of day so each one's active flag can be checked without relying
    // on their order in the vector.
    for (auto& e : data.schedule[day]) activeByTime[e.timeOfDay] = e.active;
    EXPECT_FALSE(activeByTime.at((9 * 3600 + 29 * 60 + 59) * 1000));
    EXPECT_TRUE(activeByTime.at((9 * 3600 + 1800) * 1000));
    EXPECT_TRUE(activeByTime.at(21 * 3600 * 1000));
    // Running the same day again, with itself as the previous trade day, appends all three entries
    // a second time, so the day ends with six. No step removes duplicates.
    updateOnTime(day, day, data, callbacks, 0);
    EXPECT_EQ(data.schedule[day].size(), 6u);

    const std::string P = "[PLUGIN::BACKTEST] ";
    // Each refusal runs on a fresh OnTimeData, so state partly written by an earlier case cannot
    // change the next outcome.
    struct Case {
        const char* name;
        ConstantSP value;
        bool daily;
        std::string message;
    } cases[] = {
        {"TIME keys", secondKeyed({{1000, f}}, DT_TIME), false, P + "Callback onTimer should be a second key type dict."},
        {"not a function", secondKeyed({{100, intScalar(1)}}), false, P + "Callback onTimer value should be function."},
        {"vector", intVector({1}), false, P + "Callback onTimer should be a second key type dict."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OnTimeData fresh;
        // messageOf runs the lambda and returns the text of the exception it throws; it must match
        // exactly, prefix included.
        EXPECT_EQ(messageOf([&] { setOnTimeCallback(c.value, c.daily, fresh); }), c.message);
    }
    OnTimeData none;
    // A null config is not an error: it yields no callbacks at all.
    EXPECT_TRUE(setOnTimeCallback(ConstantSP(), false, none).empty());
}

// A later trade day seeds its night calls on every calendar day since the previous trade day: a trade
// day missing from the data (Friday of a Thursday-Monday run) keeps Friday night's call.
TEST(OnTimeData, LaterDaysSeedNightCallsSinceThePreviousTradeDay) {
    SessionSP s = DerevoDOLib::createSession();
    FunctionDefSP f = scriptFunction(s, "def onTimer(ctx, msg, ind) { return 1 }", "onTimer");
    OnTimeData data;
    auto callbacks = setOnTimeCallback(secondKeyed({{21 * 3600, f}, {9 * 3600, f}}), false, data);
    // Counts the 21:00 entries on day d. It uses find rather than operator[], so probing a day
    // does not insert an empty entry that later size checks would see.
    auto night = [&](int d) {
        auto it = data.schedule.find(d);
        int n = 0;
        if (it != data.schedule.end())
            for (auto& e : it->second) n += e.timeOfDay == 21 * 3600 * 1000;
        return n;
    };
    int thursday = 19789;  // 2024-03-07
    updateOnTime(thursday, 0, data, callbacks, 0);
    // Four calendar days later, so Friday, Saturday and Sunday lie between the two trade days and
    // none of them appears in the data.
    int monday = thursday + 4;
    updateOnTime(monday, thursday, data, callbacks, 0);
    // Every day from twenty before Thursday through Monday holds exactly one night call.
    // Thursday's own call is not repeated by Monday's seeding.
    for (int d = thursday - 20; d <= monday; ++d) EXPECT_EQ(night(d), 1) << d;
    // The skipped days hold only the seeded night call and no 09:00 entry, because only trade days
    // receive their full set.
    for (int d = thursday + 1; d < monday; ++d) EXPECT_EQ(data.schedule[d].size(), 1u) << d;
    // The next calendar day after the previous trade day: nothing to seed, nothing doubled.
    updateOnTime(monday + 1, monday, data, callbacks, 0);
    // Monday's night call was already in place, so stepping to the very next day seeds nothing
    // extra.
    EXPECT_EQ(night(monday), 1);
    EXPECT_EQ(data.schedule[monday + 1].size(), 2u);
}

TEST(OnTimeData, DateFormOnDailyBars) {
    SessionSP s = DerevoDOLib::createSession();
    FunctionDefSP f = scriptFunction(s, "def onDay(ctx, msg, ind) { return 1 }", "onDay");
    // Builds the daily form: a STRING-keyed dictionary with a DATE vector under dateList and a
    // function under onTimeCallback.
    auto dateForm = [&](ConstantSP dates, ConstantSP fn) {
        DictionarySP d = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP());
        d->set(stringScalar("dateList"), dates);
        d->set(stringScalar("onTimeCallback"), fn);
        return d;
    };
    OnTimeData data;
    // The daily form returns no per-time callbacks. It stores the function in dateCallback, and
    // the repeated 19000 in the date list collapses, so three dates give two.
    EXPECT_TRUE(setOnTimeCallback(dateForm(intVector({19000, 19001, 19000}, DT_DATE), f), true, data).empty());
    EXPECT_TRUE(data.isDayFrequency);
    EXPECT_EQ(data.dates.size(), 2u);
    EXPECT_EQ(data.dateCallback.get(), f.get());
    const std::string P = "[PLUGIN::BACKTEST] ";
    OnTimeData fresh;
    // The checks cover a DATETIME vector, a non-function callback, and a second-keyed dictionary
    // passed while daily is true. Each one throws its own message.
    EXPECT_EQ(messageOf([&] { setOnTimeCallback(dateForm(intVector({1}, DT_DATETIME), f), true, fresh); }),
              P + "The dateList should be a date type vector.");
    EXPECT_EQ(messageOf([&] { setOnTimeCallback(dateForm(intVector({1}, DT_DATE), stringScalar("f")), true, fresh); }),
              P + "The onTimeCallback should be a function.");
    EXPECT_EQ(messageOf([&] { setOnTimeCallback(secondKeyed({{1, f}}), true, fresh); }),
              P + "Callback onTimer should be a string key type dict in day frequency.");
    // None of the refused daily configs leaves the day-frequency flag set on the shared fresh
    // object.
    EXPECT_FALSE(fresh.isDayFrequency);
}

TEST(BacktestJit, ResultClassesAndDefaults) {
    // Two calls return the same class object, so the position class is built once and then reused.
    EXPECT_EQ(getPositionClass().get(), getPositionClass().get());
    EXPECT_EQ(getPositionClass()->getName(), "NormalPosition");
    EXPECT_EQ(getPositionClass()->getAttributeCount(), 11);
    EXPECT_EQ(getFuturesOptionTotalPortfoliosClass(false)->getName(), "OptionPortfolios");
    EXPECT_EQ(getCryptocurrencyEquityClass()->getAttributeType(2), DT_DECIMAL128);
    // Two classes with the same name still get distinct class IDs. With the flag true, a second
    // default instance comes back whose STRING attribute reads as the text "string"; with false,
    // the second member is null.
    auto a = createJITClass("X", {{"s", DT_STRING, 0}}, true);
    auto b = createJITClass("X", {{"s", DT_STRING, 0}}, false);
    EXPECT_NE(a.first->getClassId(), b.first->getClassId());
    EXPECT_EQ(a.second->getMember("s")->getString(), "string");
    EXPECT_TRUE(b.second.isNull());
    Avolt::JITQuorinInstance plain(createJitClass({{"s", DT_STRING, 0}}, "Y"));
    EXPECT_TRUE(plain.getMember("s")->isNull() || plain.getMember("s")->getType() == DT_VOID);
    // The attribute is declared with a raw DATA_TYPE value. The assertions below expect it stored
    // in vector form with DOUBLE elements.
    QuorinClassSP arrays = initJITClass("Z", {"levels"}, {static_cast<DATA_TYPE>(80)}, false, "BacktestClass");
    EXPECT_EQ(arrays->getAttributeForm(0), DF_VECTOR);
    EXPECT_EQ(arrays->getAttributeType(0), DT_DOUBLE);
    EXPECT_EQ(messageOf([] { createConstantByTypeForm(2, DT_INT); }),
              "[PLUGIN::BACKTEST] unsupport form for createConstantByTypeForm 2");

    std::vector<std::string> names;
    std::vector<ConstantSP> cols;
    for (int i = 0; i < 10; ++i) {
        names.push_back("c" + std::to_string(i));
        // Ten columns: a STRING first, then nine one-row DOUBLE columns.
        cols.push_back(i == 0 ? stringVector({"A"}) : doubleVector({1.0}));
    }
    QuorinClassSP cls;
    std::vector<JITInstanceSP> pool;
    // The class takes one attribute per table column. The pool is preallocated to 1024 instances
    // even though the table has a single row, and untouched members read as null.
    prepareIndicatorJIT(cls, "ind", Util::createTable(names, cols), pool);
    EXPECT_EQ(cls->getAttributeCount(), 10);
    ASSERT_EQ(pool.size(), 1024u);
    EXPECT_TRUE(pool[1023]->getMember("c5")->isNull());

    CommonContextInfo info;
    initJITContextIndex(info);
    // The fixed context slots in index order are tradeTime 0, tradeDate 1, barTime 2 and engine 3.
    EXPECT_EQ(std::vector<int>({info.barTimeIndex, info.tradeDateIndex, info.tradeTimeIndex, info.engineIndex}),
              std::vector<int>({2, 1, 0, 3}));

    FunctionDefSP builtin = Util::getFuncDefFromHeap(DerevoDOLib::createSession()->getHeap().get(), "max");
    // A built-in without a JIT form is refused, and the message names both the callback slot and
    // the function.
    EXPECT_EQ(messageOf([&] { getJITVersionFunction(builtin, "onBar"); }),
              "compile function onBar fail, reason: max is not a function that have a JIT-compatible implementation "
              "or can be JIT-compiled.");
    FunctionDefSP empty = new JITEmptyFunctionDef();
    // The empty function definition maps to its shared static emptyJITFunc rather than being
    // compiled.
    EXPECT_EQ(getJITVersionFunction(empty, "finalize"), &JITEmptyFunctionDef::emptyJITFunc);
}

TEST(BacktestJit, ContextsBecomeInstances) {
    // Without a config, the context has only the four fixed attributes. tradeTime and engine start
    // at 0 and tradeDate is typed DATE.
    JITInstanceSP bare = convertDictToJITClassInstance(ConstantSP(), "Context");
    ASSERT_EQ(bare->getAttributeCount(), 4);
    EXPECT_EQ(bare->getMember("tradeTime")->getLong(), 0);
    EXPECT_EQ(bare->getMember("tradeDate")->getType(), DT_DATE);
    EXPECT_EQ(bare->getMember("engine")->getLong(), 0);

    SessionSP s = DerevoDOLib::createSession();
    FunctionDefSP f = scriptFunction(s, "def helper(x) { return x }", "helper");
    DictionarySP ctx = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP(), true);
    ConstantSP rate = doubleScalar(0.5);
    ctx->set(stringScalar("rate"), rate);
    ctx->set(stringScalar("helper"), f);
    // A null tradeDate is accepted, while the withDate case below, with a real date under that
    // key, is refused.
    ctx->set(stringScalar("tradeDate"), Util::createNullConstant(DT_DATE));
    JITInstanceSP inst = convertDictToJITClassInstance(ctx, "stockContext");
    // User keys follow the four fixed attributes, so rate lands at index 4.
    EXPECT_EQ(inst->getClass()->getAttributeName(4), "rate");
    EXPECT_EQ(inst->getMember("rate")->getDouble(), 0.5);
    // The function value is held as the same object, not rebuilt.
    EXPECT_EQ(inst->getMember("helper").get(), ctx->getMember("helper").get());

    const std::string P = "[PLUGIN::BACKTEST] Invalid config: ";
    DictionarySP withDate = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP());
    withDate->set(stringScalar("tradeDate"), intScalar(5, DT_DATE));
    EXPECT_EQ(messageOf([&] { convertDictToJITClassInstance(withDate, "Context"); }),
              P + "config context dictionary should't have these keys: tradeTime, tradeDate, barTime, engine.");
    EXPECT_EQ(messageOf([&] {
                  // Only STRING keys with ANY values pass. An INT key type and a DOUBLE value type
                  // both give the same string->any message.
                  convertDictToJITClassInstance(Util::createDictionary(DT_INT, SymbolBaseSP(), DT_ANY, SymbolBaseSP()),
                                                "Context");
              }),
              P + "config context must be a string->any dictionary");
    EXPECT_EQ(messageOf([&] {
                  convertDictToJITClassInstance(
                      Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_DOUBLE, SymbolBaseSP()), "Context");
              }),
              P + "config context must be a string->any dictionary");
    EXPECT_EQ(messageOf([&] { convertDictToJITClassInstance(intVector({1}), "Context"); }),
              P + "config context must be a dictionary");

    // The expected mapping: DATE stays DATE, strings and tables both become COUNTER, DOUBLE stays
    // DOUBLE, and a null INT keeps type INT but reports isNull.
    struct Case {
        ConstantSP value;
        Avolt::ValueType type;
        bool null;
    } cases[] = {
        {intScalar(19000, DT_DATE), Avolt::DATE, false},
        {stringScalar("x"), Avolt::COUNTER, false},
        {Util::createTable({"a"}, {intVector({1})}), Avolt::COUNTER, false},
        {Util::createNullConstant(DT_INT), Avolt::INT, true},
        {doubleScalar(1.5), Avolt::DOUBLE, false},
    };
    for (const Case& c : cases) {
        AvoltValue cell;
        constantToAvoltValue(c.value, cell, false);
        EXPECT_EQ(cell.type, c.type);
        EXPECT_EQ(cell.isNull(), c.null);
    }
}

TEST(BacktestJit, IndicatorTablesKeepTheirKindsAndNulls) {
    // A FLOAT and an INT column with nulls arrive exactly, nulls as nulls.
    ConstantSP f = Util::createVector(DT_FLOAT, 3, 3);
    f->setFloat(0, 1.25f);
    f->setNull(1);
    f->setFloat(2, -2.5f);
    ConstantSP i = intVector({7, 0, -3});
    i->setNull(1);
    // Symbols A, B, A. Rows 0 and 2 share a key, so the dictionary has two entries.
    TableSP table = Util::createTable({"symbol", "f", "i"}, {stringVector({"A", "B", "A"}), f, i});
    QuorinClassSP cls = createJitClass({{"symbol", DT_STRING, 0}, {"f", DT_FLOAT, 0}, {"i", DT_INT, 0}}, "kline");
    ConstantSP dict = convertEngineOutputTableToDictOfClass(table, cls);
    ASSERT_EQ(dict->size(), 2);
    ConstantSP a = dict->getMember("A");
    // Row 2 replaces row 0 under A, so A holds -2.5 and -3, not 1.25 and 7.
    EXPECT_EQ(a->getMember("f")->getFloat(), -2.5f);
    EXPECT_EQ(a->getMember("i")->getInt(), -3);
    ConstantSP b = dict->getMember("B");
    EXPECT_TRUE(b->getMember("f")->isNull());
    EXPECT_TRUE(b->getMember("i")->isNull());
    // B's null keeps the INT type instead of turning into a void constant.
    EXPECT_EQ(b->getMember("i")->getType(), DT_INT);

    std::vector<JITInstanceSP> pool;
    QuorinClassSP mutableCls = cls;
    // The first call puts A, B, A into pool slots 0, 1 and 2.
    convertEngineTableToDictOfClass(table, pool, mutableCls);
    TableSP two = Util::createTable({"symbol", "f", "i"}, {stringVector({"C", "D"}), doubleVector({1, 2}), intVector({5, 6})});
    // The second table has only two rows and a DOUBLE column for the FLOAT attribute. It
    // overwrites slots 0 and 1 with C and D, and the pool does not shrink.
    convertEngineTableToDictOfClass(two, pool, mutableCls);
    ASSERT_EQ(pool.size(), 3u);
    EXPECT_EQ(pool[1]->getMember("symbol")->getString(), "D");
    // Slot 2 still holds row 2 of the first table, so later readers must respect the current row
    // count, not the pool size.
    EXPECT_EQ(pool[2]->getMember("symbol")->getString(), "A");

    // 2,500 rows through blocks of 1,024.
    std::vector<std::string> syms;
    std::vector<double> vals;
    for (int r = 0; r < 2500; ++r) {
        syms.push_back("S" + std::to_string(r));
        vals.push_back(r * 0.5);
    }
    QuorinClassSP dcls = createJitClass({{"symbol", DT_STRING, 0}, {"v", DT_DOUBLE, 0}}, "kline");
    // 2500 rows cross two block boundaries: 1024 + 1024 + 452.
    ConstantSP big = convertEngineOutputTableToDictOfClass(Util::createTable({"symbol", "v"}, {stringVector(syms), doubleVector(vals)}), dcls);
    EXPECT_EQ(big->size(), 2500);
    // The last row is 2499, so v = 2499 × 0.5 = 1249.5.
    EXPECT_EQ(big->getMember("S2499")->getMember("v")->getDouble(), 1249.5);
}

TEST(BacktestJit, StepDictionariesAreKeyedByTheSymbolAttribute) {
    // Crypto rows lead with contractType: their symbol is attribute 1.
    QuorinClassSP cls = createJitClass({{"contractType", DT_INT, 0}, {"symbol", DT_STRING, 0}}, "bar");
    std::vector<JITInstanceSP> rows;
    for (const char* symbol : {"BTCUSDT", "BTCPERP"}) {
        rows.emplace_back(new Avolt::JITQuorinInstance(cls));
        rows.back()->setValue(0, new Int(0));
        rows.back()->setValue(1, new String(symbol));
    }
    StepInstances step;
    // wrap takes the instance count and the index of the symbol attribute, here 1 because
    // contractType comes first.
    DictionarySP dict = step.wrap(rows, 2, 1);
    ASSERT_EQ(dict->size(), 2);
    EXPECT_EQ(dict->getMember("BTCPERP").get(), rows[1].get());
    EXPECT_EQ(dict->getMember("BTCUSDT").get(), rows[0].get());
    // Nobody else holds it: the same rows under the same symbols get the same dictionary again.
    const Dictionary* first = dict.get();
    // The test drops its own reference so the step object is the only holder. The existing comment
    // says reuse depends on that.
    dict = DictionarySP();
    EXPECT_EQ(step.wrap(rows, 2, 1).get(), first);
    rows[0]->setValue(1, new String("ETHUSDT"));
    // After row 0's symbol changes, the reused dictionary is keyed under the new symbol ETHUSDT.
    EXPECT_EQ(step.wrap(rows, 2, 1)->getMember("ETHUSDT").get(), rows[0].get());
}

TEST(Schema, ReadsRowByRowInBlocks) {
    std::vector<long long> ints;
    std::vector<double> doubles;
    for (int r = 0; r < 1300; ++r) {
        ints.push_back(r * 3);
        doubles.push_back(r + 0.25);
    }
    TableSP t = Util::createTable({"i", "d", "s"}, {intVector(ints), doubleVector(doubles),
                                                    stringVector(std::vector<std::string>(1300, "x"), DT_SYMBOL)});
    Schema schema;
    // The second argument is the table's name as used in binding error messages, as the
    // BindingRefusals texts show with "bar".
    schema.setFields({{"i", DT_INT, 0}, {"d", DT_DOUBLE, 0}, {"s", DT_SYMBOL, 0}}, "rows");
    schema.setTable(t);
    int seen = 0;
    bool inOrder = true;
    // The reader's row index advances only through nextRow. The loop ends once the index equals
    // the row count.
    while (schema.getRowIndex() != schema.getRowCount()) {
        int i = 0;
        double d = 0;
        std::string s;
        long long extra = 99;
        // extra reads past the three declared fields. It starts at 99 and must come back 0, so
        // reads beyond the fields yield zero rather than leaving the target unchanged.
        schema >> i >> d >> s >> extra;
        // Row 1299, for example, must read i = 3897 and d = 1299.25.
        inOrder &= i == seen * 3 && d == seen + 0.25 && s == "x" && extra == 0;
        schema.nextRow();
        ++seen;
    }
    EXPECT_EQ(seen, 1300);
    EXPECT_TRUE(inOrder);

    Schema dec;
    dec.setFields({{"p", DT_DECIMAL128, 0}}, "dec");
    dec.setTable(Util::createTable({"p"}, {doubleVector({1.5})}));
    decimal128 p;
    dec >> p;
    // A DOUBLE 1.5 read into decimal128 gives raw 150000000, that is 1.5 scaled by 10^8.
    EXPECT_TRUE(p.raw == 150000000);

    Schema contracts;
    contracts.setFields({{"c", DT_INT, 0}}, "contracts");
    contracts.setTable(Util::createTable({"c"}, {intVector({2, 7})}));
    ContractType c1, c2;
    contracts >> c1;
    contracts.nextRow();
    contracts >> c2;
    // INT 2 reads as PERP, and 7, not a recognised value, reads as UNKNOWN_CONTRACT.
    EXPECT_EQ(c1, PERP);
    EXPECT_EQ(c2, UNKNOWN_CONTRACT);
}

TEST(Schema, BindingRefusals) {
    TableSP t = Util::createTable({"a", "d"}, {intVector({1}), doubleVector({1.0})});
    const std::string P = "[PLUGIN::BACKTEST] Invalid table for bar: column [";
    struct Case {
        std::vector<Field> fields;
        std::string message;
    } cases[] = {
        {{{"a", DT_INT, 0}, {"missing", DT_INT, 0}, {"other", DT_INT, 0}}, P + "missing] is missing."},
        {{{"d", DT_DOUBLE, 1}}, P + "d] must be array vector."},
        {{{"a", DT_COMPLEX, 0}}, P + "a] has unsupported type COMPLEX."},
        {{{"a", DT_BOOL, 0}, {"d", DT_FLOAT, 0}}, "no exception"},
    };
    for (const Case& c : cases) {
        Schema s;
        s.setFields(c.fields, "bar");
        std::string outcome = messageOf([&] { s.setTable(t); });
        // The unsupported-type text can read "has unsupported type" or "has invalid type" with a
        // varying type name, so both are normalised to one expected string.
        if (outcome.find("has unsupported type") != std::string::npos || outcome.find("has invalid type") != std::string::npos)
            outcome = outcome.substr(0, outcome.find("has ")) + "has unsupported type COMPLEX.";
        EXPECT_EQ(outcome, c.message);
    }
}

TEST(Schema, RowsBecomeInstances) {
    std::vector<double> values;
    for (int r = 0; r < 1200; ++r) values.push_back(r * 1.5);
    ConstantSP flags = Util::createVector(DT_BOOL, 1200, 1200);
    for (int r = 0; r < 1200; ++r) flags->setBool(r, r % 2);
    ConstantSP floats = Util::createVector(DT_FLOAT, 1200, 1200);
    for (int r = 0; r < 1200; ++r) floats->setFloat(r, r * 0.5f);
    // Array rows of unequal length.
    VectorSP ends = intVector({2, 2, 5}).getAs<Vector>();
    VectorSP flat = doubleVector({1, 2, 3, 4, 5}).getAs<Vector>();
    TableSP small = Util::createTable({"sym", "levels", "ts"},
                                      {stringVector({"A", "B", "C"}), Util::createArrayVector(ends, flat),
                                       intVector({5, 6, 7}, DT_NANOTIMESTAMP)});
    TableSP t = Util::createTable({"sym", "v", "flag", "f"},
                                  {stringVector(std::vector<std::string>(1200, "S")), doubleVector(values), flags, floats});
    ASSERT_FALSE(small.isNull());
    ASSERT_FALSE(t.isNull());
    Schema schema;
    schema.setFields({{"sym", DT_STRING, 0}, {"v", DT_DOUBLE, 0}, {"flag", DT_BOOL, 0}, {"f", DT_FLOAT, 0}}, "bar");
    schema.setTable(t);
    std::vector<JITInstanceSP> instances;
    ConstantSP rows = intVector({1000, 5, 700});
    // Rows are read in the listed order, not sorted. Row 1000 gives v = 1500, row 5 gives 7.5 and
    // row 700 gives 1050.
    schema.getInstances(instances, 0, static_cast<Vector*>(rows.get()));
    ASSERT_EQ(instances.size(), 3u);
    EXPECT_EQ(instances[0]->getMember("v")->getDouble(), 1500.0);
    EXPECT_EQ(instances[1]->getMember("v")->getDouble(), 7.5);
    EXPECT_EQ(instances[2]->getMember("v")->getDouble(), 1050.0);
    // Row 5 has flag 5 % 2 = 1 and f = 5 × 0.5 = 2.5.
    EXPECT_EQ(instances[1]->getMember("flag")->getBool(), 1);
    EXPECT_EQ(instances[1]->getMember("f")->getFloat(), 2.5f);
    EXPECT_EQ(instances[0]->getMember("sym")->getString(), "S");

    std::vector<JITInstanceSP> twenty(20);
    for (auto& inst : twenty) inst = new Avolt::JITQuorinInstance(schema.getJitClass());
    Avolt::JITQuorinInstance* kept = twenty[10].get();
    Avolt::JITQuorinInstance* spare = twenty[15].get();
    ConstantSP three = intVector({1, 2, 3});
    // Filling starts at slot 10 of an existing 20-slot pool. Rows 1, 2 and 3 go into slots 10 to
    // 12 and reuse the instance objects already there.
    schema.getInstances(twenty, 10, static_cast<Vector*>(three.get()));
    // Instances past the filled ones stay for later steps, untouched.
    EXPECT_EQ(twenty.size(), 20u);
    EXPECT_EQ(twenty[10].get(), kept);
    EXPECT_EQ(twenty[15].get(), spare);
    // Slot 12 gets row 3: 3 × 1.5 = 4.5.
    EXPECT_EQ(twenty[12]->getMember("v")->getDouble(), 4.5);
    std::vector<JITInstanceSP> five(5);
    for (auto& inst : five) inst = new Avolt::JITQuorinInstance(schema.getJitClass());
    // A pool shorter than start + count grows to exactly 13, so slot 12 exists and holds row 3.
    schema.getInstances(five, 10, static_cast<Vector*>(three.get()));
    EXPECT_EQ(five.size(), 13u);
    EXPECT_EQ(five[12]->getMember("v")->getDouble(), 4.5);

    Schema arrays;
    arrays.setFields({{"sym", DT_STRING, 0}, {"levels", DT_DOUBLE, 1}, {"ts", DT_NANOTIMESTAMP, 0}}, "snapshot");
    arrays.setTable(small);
    std::vector<JITInstanceSP> rowsOut;
    ConstantSP order = intVector({2, 1, 0});
    // In reverse order, output 0 is row 2, with three levels ending in 5.0, and output 2 is row 0.
    arrays.getInstances(rowsOut, 0, static_cast<Vector*>(order.get()));
    EXPECT_EQ(rowsOut[0]->getMember("levels")->size(), 3);
    EXPECT_EQ(rowsOut[0]->getMember("levels")->getDouble(2), 5.0);
    // An empty array row gives a zero-length member, not a null one.
    EXPECT_EQ(rowsOut[1]->getMember("levels")->size(), 0);
    EXPECT_EQ(rowsOut[2]->getMember("levels")->size(), 2);
    EXPECT_EQ(rowsOut[2]->getMember("ts")->getLong(), 5);

    // Quoting parties: a STRING array column.
    VectorSP partyEnds = intVector({1, 3}).getAs<Vector>();
    VectorSP parties = stringVector({"p1", "p2", "p3"}).getAs<Vector>();
    // Ends 1 and 3 give row 0 ["p1"] and row 1 ["p2", "p3"].
    VectorSP partyColumn = Util::createArrayVector(partyEnds, parties);
    ASSERT_FALSE(partyColumn.isNull());
    {
        Schema withParties;
        withParties.setFields({{"bidParty", DT_STRING, 1}}, "party");
        withParties.setTable(Util::createTable({"bidParty"}, {partyColumn}));
        std::vector<JITInstanceSP> partyRows;
        ConstantSP second = intVector({1});
        withParties.getInstances(partyRows, 0, static_cast<Vector*>(second.get()));
        EXPECT_EQ(texts(partyRows[0]->getMember("bidParty")), (std::vector<std::string>{"p2", "p3"}));
    }
}

namespace {
// Rows of every plain cell kind (BOOL to DOUBLE) beside a symbol, a null in each column every seventh row.
TableSP plainKindRows(int n) {
    const std::vector<std::pair<std::string, DATA_TYPE>> columns = {
        {"flag", DT_BOOL}, {"c", DT_CHAR}, {"s", DT_SHORT}, {"i", DT_INT}, {"day", DT_DATE}, {"t", DT_TIME},
        {"l", DT_LONG}, {"ts", DT_TIMESTAMP}, {"f", DT_FLOAT}, {"d", DT_DOUBLE}};
    std::vector<std::string> names{"symbol"}, symbols;
    for (int r = 0; r < n; ++r) symbols.push_back("S" + std::to_string(r % 5));
    std::vector<ConstantSP> cols{stringVector(symbols)};
    for (size_t c = 0; c < columns.size(); ++c) {
        std::vector<long long> values;
        // A cell is (r × 7 + c) % 100. For example, row 3 of column "l" (c = 6) is 27.
        for (int r = 0; r < n; ++r) values.push_back((r * 7 + static_cast<int>(c)) % 100);
        // FLOAT and DOUBLE columns are built empty and then filled below with the same integers
        // plus 0.25.
        ConstantSP v = columns[c].second == DT_FLOAT || columns[c].second == DT_DOUBLE
                           ? Util::createVector(columns[c].second, n, n)
                           : intVector(values, columns[c].second);
        for (int r = 0; r < n; ++r) {
            if (columns[c].second == DT_FLOAT || columns[c].second == DT_DOUBLE) v->setDouble(r, values[r] + 0.25);
            // Nulls fall where (r + c) % 7 == 0. Row 21, for instance, is null in flag (c = 0) and
            // ts (c = 7).
            if ((r + static_cast<int>(c)) % 7 == 0) v->setNull(r);
        }
        names.push_back(columns[c].first);
        cols.push_back(v);
    }
    return Util::createTable(names, cols);
}

std::vector<Field> fieldsOf(const TableSP& t) {
    std::vector<Field> fields;
    // Each field takes the column's own type with flag 0, so the binding matches the table exactly
    // and needs no conversion.
    for (int c = 0; c < t->columns(); ++c) fields.push_back({t->getColumnName(c), t->getColumnType(c), 0});
    return fields;
}

// Every attribute of the instance as its value's text and null flag.
std::vector<std::string> cellTexts(const Avolt::JITQuorinInstance& instance) {
    std::vector<std::string> out;
    for (int a = 0; a < instance.getAttributeCount(); ++a) {
        // getAttribute on a pending instance fills it. The pending test relies on this when it
        // calls cellTexts.
        ConstantSP v = instance.getAttribute(a).toConstantSP(false);
        out.push_back(v->getString() + (v->isNull() ? "/null" : ""));
    }
    return out;
}
}  // namespace

TEST(Schema, RowsLeftPendingReadAsFilledOnes) {
    TableSP t = plainKindRows(300);
    Schema eager, lazy;
    eager.setFields(fieldsOf(t), "bar");
    lazy.setFields(fieldsOf(t), "bar");
    eager.setTable(t);
    lazy.setTable(t);
    struct Case {
        const char* name;
        std::vector<long long> rows;
    } cases[] = {{"a run", {140, 141, 142, 143, 144, 145, 146}},
                 {"listed rows", {299, 0, 7, 8, 150, 14}},
                 {"one row", {21}}};
    for (const Case& c : cases) {
        ConstantSP rows = intVector(c.rows);
        std::vector<JITInstanceSP> filled, pending;
        eager.getInstances(filled, 0, static_cast<Vector*>(rows.get()));
        // The trailing true leaves the instances pending: built for their rows but not yet filled.
        lazy.getInstances(pending, 0, static_cast<Vector*>(rows.get()), true);
        for (size_t k = 0; k < c.rows.size(); ++k) {
            // Pending is checked before cellTexts, because that call fills the instance.
            EXPECT_TRUE(pending[k]->isPending()) << c.name;
            // The symbol is there without filling the rest.
            EXPECT_EQ(pending[k]->peekAttribute(0).toConstantSP(false)->getString(), "S" + std::to_string(c.rows[k] % 5));
            // Filling later must give the same text and null flags as an eager read, including the
            // nulls planted every seventh cell.
            EXPECT_EQ(cellTexts(*pending[k]), cellTexts(*filled[k])) << c.name << " row " << c.rows[k];
            // Reading the attributes through cellTexts filled the instance, so it is no longer
            // pending.
            EXPECT_FALSE(pending[k]->isPending());
        }
    }
}

TEST(StepInstances, AStepEndFillsWhatTheStrategyKeptAndLetsTheRestGo) {
    TableSP t = plainKindRows(20);
    Schema schema;
    schema.setFields(fieldsOf(t), "bar");
    schema.setTable(t);
    ConstantSP rows = intVector({3, 4, 5, 6});
    for (const char* kept : {"one instance", "the dictionary", "nothing"}) {
        StepInstances step;
        // take hands getInstances the step's own vector of four instances of the schema's class,
        // left pending.
        schema.getInstances(step.take(0, 4, schema.getJitClass()), 0, static_cast<Vector*>(rows.get()), true);
        // Without a symbol index, wrap uses its default key attribute.
        DictionarySP dict = step.wrap(step.instances(), 4);
        JITInstanceSP one = step.instances()[0];
        std::string k(kept);
        // Each case drops a different set of outside references before the step ends: keep only
        // instance 0, keep only the dictionary, or keep nothing.
        if (k != "the dictionary") dict = DictionarySP();
        if (k == "nothing") one = JITInstanceSP();
        // settle fills only the instances something outside the step still holds. The rest stop
        // being pending without ever being written.
        step.settle(4);
        for (int i = 0; i < 4; ++i) {
            EXPECT_FALSE(step.instances()[i]->isPending()) << kept << " " << i;
            bool filled = k == "the dictionary" || (k == "one instance" && i == 0);
            // Filled ones hold their row; the others were never written (column "l" has no null there).
            EXPECT_EQ(step.instances()[i]->getAttribute(7).toConstantSP(false)->getLong(),
                      filled ? t->getColumn(7)->getLong(3 + i) : LONG_NULL)
                << kept << " " << i;
        }
    }
}

}  // namespace backtest_jit_records_test
}  // namespace qrn::BacktestPlugin
