// Table, dictionary and default-value helpers of the backtest engines.
#include <gtest/gtest.h>

#include "ExceptionText.h"

#include <functional>

#include "BacktestTableUtil.h"
#include "ContainerTestValues.h"
#include "ContainerUtil.h"
#include "Dictionary.h"
#include "Table.h"
#include "Void.h"

namespace qrn::BacktestPlugin {
namespace backtest_table_util_test {

using namespace qrn::testing;

// Builds a symbol and price table in which each row's price is its own row index, so a filtered
// row's price text says which source row it came from: row 999 reads "999".
TableSP quotes(const std::vector<std::string>& symbols) {
    std::vector<double> prices;
    for (size_t i = 0; i < symbols.size(); ++i) prices.push_back(static_cast<double>(i));
    return Util::createTable({"symbol", "price"}, {stringVector(symbols), doubleVector(prices)});
}

// Reads column c as text, so that tests can compare whole columns as vectors of strings.
std::vector<std::string> column(const TableSP& t, int c) { return texts(t->getColumn(c)); }

TEST(BacktestTableUtil, SplitsAndCopiesSchemas) {
    TableSP empty = Util::createTable(std::vector<std::string>{}, std::vector<ConstantSP>{});
    // A table with no columns may come back null, so either a null handle or a split into zero
    // columns is accepted.
    EXPECT_TRUE(empty.isNull() || splitTableCols(empty).empty());
    // Three rows, with the second column typed by the raw code 80. The schema checks below expect
    // that exact code to survive the copy.
    TableSP t = Util::createTable({"symbol", "levels"}, std::vector<DATA_TYPE>{DT_STRING, static_cast<DATA_TYPE>(80)},
                                  3, 3);
    EXPECT_EQ(splitTableCols(t).size(), 2u);
    // The empty quotation schema has no rows but keeps each column's name and type from t.
    TableSP schema = getEmptyQuotationSchema(t);
    EXPECT_EQ(schema->size(), 0);
    EXPECT_EQ(schema->getColumnName(1), "levels");
    EXPECT_EQ(schema->getColumnType(1), 80);
}

TEST(BacktestTableUtil, ViewsBySymbolAndLastRows) {
    std::vector<std::string> many;
    // Rows 999, 1999 and 2999 are X and the rest are Y. Since price is the row index, the prices
    // of the filtered view are exactly those row numbers, in table order.
    for (int i = 0; i < 3000; ++i) many.push_back(i % 1000 == 999 ? "X" : "Y");
    TableSP big = quotes(many);
    TableSP xs = getSubTableFilterBySymbol(big, big->getColumn(0), "X");
    EXPECT_EQ(column(xs, 1), (std::vector<std::string>{"999", "1999", "2999"}));
    // A symbol with no rows gives an empty table, not a null one, so size() can be read directly.
    EXPECT_EQ(getSubTableFilterBySymbol(big, big->getColumn(0), "Z")->size(), 0);

    TableSP bab = quotes({"B", "A", "B"});
    // The index vector starts empty. The call fills it with the row numbers it keeps.
    ConstantSP index = intVector({});
    // With true, only the last row of each symbol is kept. For B, A, B that is row 1 for A and row
    // 2 for B, listed A then B, and index receives 1 and 2.
    TableSP last = filterTable(bab, index, true);
    EXPECT_EQ(column(last, 0), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(texts(index), (std::vector<std::string>{"1", "2"}));

    TableSP aaba = quotes({"A", "A", "B", "A"});
    TableSP previous;
    ConstantSP untouched = intVector({42});
    // In A, A, B, A the last rows are 3 for A and 2 for B, listed in the order each symbol first
    // appears. previous gets the row before the last for A (row 1) and B's only row (row 2). With
    // false, the index argument keeps its 42.
    TableSP lastRows = filterTableWithIndicator(aaba, untouched, false, previous);
    EXPECT_EQ(column(lastRows, 1), (std::vector<std::string>{"3", "2"}));
    EXPECT_EQ(column(previous, 1), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(texts(untouched), (std::vector<std::string>{"42"}));

    ConstantSP emptyIndex = intVector({5});
    // An empty table gives an empty result and empties the index too: the 5 placed in it
    // beforehand is removed.
    EXPECT_EQ(filterTable(quotes({}), emptyIndex, true)->size(), 0);
    EXPECT_EQ(emptyIndex->size(), 0);
}

TEST(BacktestTableUtil, MessageTablesBecomeSymbolKeyedDictionaries) {
    // Two rows of A fold into one key. Its row is the later one, whose price is 1.0 (row 1), and a
    // null table gives a VOID constant.
    ConstantSP dict = parseTableMsgToDict(quotes({"A", "A"}));
    ASSERT_TRUE(dict->isDictionary());
    EXPECT_EQ(dict->size(), 1);
    EXPECT_EQ(dict->getMember("A")->getMember("price")->getDouble(), 1.0);
    EXPECT_EQ(parseTableMsgToDict(TableSP())->getType(), DT_VOID);
}

TEST(BacktestTableUtil, StepRowDictionariesListTheirRowsInStepOrderUntilChanged) {
    RowDictionaries rows;
    // Steps repeat a set, reorder it, shrink it, and bring in a duplicate B and a new D, all
    // through one RowDictionaries reused across the loop.
    for (const std::vector<std::string>& step : std::vector<std::vector<std::string>>{
             {"A", "B", "C"}, {"A", "B", "C"}, {"C", "A"}, {"B", "B", "D"}}) {
        TableSP table = quotes(step);
        ConstantSP dict = rows.fill(table);
        std::vector<std::pair<std::string, double>> listed;
        // The visitor receives the opaque out pointer it was given and casts it back to the vector
        // of key and price pairs.
        auto add = [](void* out, std::string_view key, const ConstantSP& row) {
            static_cast<std::vector<std::pair<std::string, double>>*>(out)->emplace_back(
                std::string(key), row->getMember("price")->getDouble());
        };
        // visitTextEntries belongs to the concrete Dictionary, hence the cast. A true result means
        // it listed every entry itself.
        ASSERT_TRUE(static_cast<Dictionary&>(*dict).visitTextEntries(add, &listed));
        // The keys in the dictionary's own order, each with the row the lookup answers.
        std::vector<std::string> keys = texts(dict->keys());
        ASSERT_EQ(listed.size(), keys.size());
        for (size_t i = 0; i < keys.size(); ++i) {
            EXPECT_EQ(listed[i].first, keys[i]);
            // Each listed row must be the same row that a key lookup returns, at the same position
            // as in keys().
            EXPECT_EQ(listed[i].second, dict->getMember(keys[i])->getMember("price")->getDouble());
        }
        EXPECT_FALSE(static_cast<Dictionary&>(*dict).membersFollowVersion());
        // Changed, it lists nothing itself: its own keys go the general way.
        ASSERT_TRUE(dict->set(stringScalar("EXTRA"), intScalar(1)));
        listed.clear();
        EXPECT_FALSE(static_cast<Dictionary&>(*dict).visitTextEntries(add, &listed));
        EXPECT_TRUE(listed.empty());
        // keepRows is called at the end of each step, before the next fill.
        rows.keepRows();
    }
}

TEST(BacktestTableUtil, AppendsRowsAndRealtimeRows) {
    // The target is empty with room for 4 rows. The appends below bring it to 2 rows and then 3.
    TableSP target = Util::createTable({"symbol", "price"}, std::vector<DATA_TYPE>{DT_STRING, DT_DOUBLE}, 0, 4);
    appendTable(target, quotes({"A", "B"}));
    EXPECT_EQ(target->size(), 2);
    std::vector<ConstantSP> wrong{intVector({1})};
    // A single INT column appended to a two-column table throws. Only the message prefix is fixed,
    // so the test searches for it.
    EXPECT_NE(messageOf([&] { appendTableCols(target, wrong); }).find("[PLUGIN::BACKTEST] Append table failed: "),
              std::string::npos);
    // A null target and a Void target are both accepted without effect, as is an empty column list
    // given to a Void target.
    appendRealtimeTable(ConstantSP(), quotes({"C"}));
    appendRealtimeTable(new Void(), quotes({"C"}));
    appendRealtimeCols(ConstantSP(new Void()), {}, true, "stock");

    TableSP named = Util::createTable({"symbol", "account", "price"},
                                      std::vector<DATA_TYPE>{DT_STRING, DT_STRING, DT_DOUBLE}, 0, 8);
    TableSP five = quotes({"A", "B", "C", "D", "E"});
    // With true, the given name fills the second, account column of each appended row. Five rows
    // all read "stock", and the symbol column keeps E as the fifth.
    appendRealtimeCols(named, {five}, true, "stock");
    ASSERT_EQ(named->size(), 5);
    EXPECT_EQ(column(named, 1), std::vector<std::string>(5, "stock"));
    EXPECT_EQ(column(named, 0)[4], "E");
    // A later call with another name labels only its own rows: row 5 reads "futures".
    appendRealtimeCols(named, splitTableCols(quotes({"F"})), true, "futures");
    EXPECT_EQ(column(named, 1)[5], "futures");
    // With false and no name, the two source columns map straight onto the two-column target.
    appendRealtimeCols(target, splitTableCols(quotes({"G"})), false, "");
    EXPECT_EQ(target->size(), 3);
}

TEST(BacktestTableUtil, SchemaChecks) {
    TableSP t = Util::createTable({"s", "p"}, std::vector<DATA_TYPE>{DT_STRING, DT_DOUBLE}, 0, 1);
    // Only the types are compared. Too few types, or SYMBOL where the table has STRING, both give
    // the structure message naming the table.
    checkTableSchema(t, {DT_STRING, DT_DOUBLE}, "out");
    EXPECT_EQ(messageOf([&] { checkTableSchema(t, {DT_STRING}, "out"); }),
              "[PLUGIN::BACKTEST] wrong table structure for out");
    EXPECT_EQ(messageOf([&] { checkTableSchema(t, {DT_SYMBOL, DT_DOUBLE}, "out"); }),
              "[PLUGIN::BACKTEST] wrong table structure for out");

    // Names every column c0, c1 and so on, so only the listed types distinguish the tables.
    auto table = [](std::vector<DATA_TYPE> types) {
        std::vector<std::string> names;
        for (size_t i = 0; i < types.size(); ++i) names.push_back("c" + std::to_string(i));
        return Util::createTable(names, types, 0, 1);
    };
    TableSP expected = table({DT_STRING, DT_DOUBLE});
    // With withName, the user table carries an extra second column that must be STRING, and the
    // remaining columns must match expected. Without it, the types must match exactly, and SYMBOL
    // does not pass for STRING.
    struct Case {
        std::vector<DATA_TYPE> user;
        bool withName;
        const char* message;
    } cases[] = {
        {{DT_STRING, DT_STRING, DT_DOUBLE}, true, "no exception"},
        {{DT_STRING, DT_INT, DT_DOUBLE}, true, "[PLUGIN::BACKTEST] the first column must be STRING for rt"},
        {{DT_STRING, DT_STRING, DT_INT}, true, "[PLUGIN::BACKTEST] wrong table structure for rt"},
        {{DT_STRING, DT_DOUBLE}, true, "[PLUGIN::BACKTEST] wrong table structure for rt"},
        {{DT_STRING, DT_DOUBLE}, false, "no exception"},
        {{DT_SYMBOL, DT_DOUBLE}, false, "[PLUGIN::BACKTEST] wrong table structure for rt"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(messageOf([&] { checkRealtimeTableSchema(table(c.user), expected, "rt", c.withName); }), c.message);

    std::vector<std::string> names{"symbol"};
    std::vector<DATA_TYPE> types{DT_STRING};
    // A table without exDate leaves names at its one entry.
    checkAdjustSecuInfo(t, names, types);
    EXPECT_EQ(names.size(), 1u);
    // With symbol and exDate columns, the check appends exDate plus adjStrikePrice and
    // adjMultiplier, the last typed DOUBLE.
    checkAdjustSecuInfo(Util::createTable({"symbol", "exDate"}, std::vector<DATA_TYPE>{DT_STRING, DT_DATE}, 0, 1),
                        names, types);
    EXPECT_EQ(names, (std::vector<std::string>{"symbol", "exDate", "adjStrikePrice", "adjMultiplier"}));
    EXPECT_EQ(types.back(), DT_DOUBLE);
}

TEST(BacktestTableUtil, DictionariesAndDefaults) {
    DictionarySP d = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP());
    EXPECT_EQ(messageOf([&] {
                  // Three keys against two values throw before anything is inserted, so d stays
                  // empty.
                  setDictionary(d, {stringScalar("a"), stringScalar("b"), stringScalar("c")},
                                {intScalar(1), intScalar(2)});
              }),
              "[PLUGIN::BACKTEST] The sizes of dictionary keys and values are not consistent.");
    EXPECT_EQ(d->size(), 0);
    // A repeated key keeps the later value, so a maps to 2.
    setDictionary(d, {stringScalar("a"), stringScalar("a")}, {intScalar(1), intScalar(2)});
    EXPECT_EQ(d->getMember("a")->getInt(), 2);
    setDictionaryStr(d, {"k"}, {"v"});
    EXPECT_EQ(d->getMember("k")->getType(), DT_STRING);
    EXPECT_EQ(messageOf([&] { setDictionaryStr(d, {"k"}, {}); }),
              "[PLUGIN::BACKTEST] The sizes of dictionary keys and values are not consistent.");

    // Each supported type writes z as a value of that same type, replacing the previous one. INT
    // is not supported and throws.
    for (DATA_TYPE t : {DT_LONG, DT_DATE, DT_DOUBLE, DT_STRING}) {
        setPositionDictHelper(d, "z", t);
        EXPECT_EQ(d->getMember("z")->getType(), t);
    }
    EXPECT_EQ(messageOf([&] { setPositionDictHelper(d, "z", DT_INT); }), "[PLUGIN::BACKTEST] Init position table failed.");

    // The copy's values are separate objects: setting a to 99 in the copy leaves the original a at
    // 2.
    DictionarySP copy = deppcopyDictionary(d);
    copy->getMember("a")->setInt(99);
    EXPECT_EQ(d->getMember("a")->getInt(), 2);
    EXPECT_EQ(copy->size(), d->size());

    // For each type the default value's result type is listed, with either its text or a null
    // flag. SYMBOL gives STRING, TIMESTAMP gives a null, and FLOAT throws.
    struct Case {
        DATA_TYPE type;
        DATA_TYPE resultType;
        const char* text;
        bool null;
    } cases[] = {
        {DT_BOOL, DT_BOOL, "false", false},          {DT_INT, DT_INT, "0", false},
        {DT_LONG, DT_LONG, "0", false},          {DT_DATE, DT_DATE, "1970.01.01", false},
        {DT_TIMESTAMP, DT_TIMESTAMP, "", true},  {DT_DOUBLE, DT_DOUBLE, "0", false},
        {DT_SYMBOL, DT_STRING, "", false},       {DT_STRING, DT_STRING, "", false},
    };
    for (const Case& c : cases) {
        ConstantSP v = getDefaultValue(c.type);
        EXPECT_EQ(v->getType(), c.resultType);
        if (c.null)
            EXPECT_TRUE(v->isNull());
        else
            EXPECT_EQ(v->getString(), c.text);
    }
    EXPECT_EQ(messageOf([&] { getDefaultValue(DT_FLOAT); }),
              "[PLUGIN::BACKTEST] Invalid type in getting data type's default value.");
}

}  // namespace backtest_table_util_test
}  // namespace qrn::BacktestPlugin
