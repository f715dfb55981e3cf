// The simulator's windowed readers: the table row reader and the column iterators.
#include <gtest/gtest.h>

#include "ExceptionText.h"

#include <functional>

#include "AnyVector.h"
#include "MESUtil.h"
#include "ResultSet.h"
#include "SimulatorTestTables.h"

namespace qrn::MatchingEnginePlugin {
namespace simulator_readers_test {

using namespace qrn::testing;
using namespace qrn::MatchingEnginePlugin::MESUtil;

// Array vector whose rows hold the given lists.
ConstantSP arrayOf(const std::vector<std::vector<double>>& rows) {
    // The index holds each row's end offset in the flat values. Rows {1} and {2, 3} give ends 1
    // and 3 over the values 1, 2, 3. An empty row repeats the previous end.
    std::vector<long long> ends;
    std::vector<double> values;
    for (auto& r : rows) {
        values.insert(values.end(), r.begin(), r.end());
        // This is pushed after the insert so that the entry is the running total, which is where
        // this row stops.
        ends.push_back(static_cast<long long>(values.size()));
    }
    VectorSP index = intVector(ends).getAs<Vector>();
    VectorSP flat = doubleVector(values).getAs<Vector>();
    // The index splits the flat values into rows, giving one array vector with a row for each
    // input list.
    return Util::createArrayVector(index, flat);
}

TEST(SimulatorResultSet, TypedReadsByStorageType) {
    ConstantSP symbols = stringVector({"A", "B"}, DT_SYMBOL);
    // The FLOAT column is filled from ints, so 1 and 2 are read back as 1.0 and 2.0. The DATE and
    // TIMESTAMP columns are read as their stored integers through getLong.
    std::vector<ConstantSP> cols{symbols, intVector({19724, 19725}, DT_DATE), intVector({1, 2}, DT_FLOAT),
                                 doubleVector({1.5, 2.5}), intVector({7, 8}, DT_TIMESTAMP), arrayOf({{1}, {2, 3}})};
    TableSP table = Util::createTable({"sym", "day", "f", "d", "ts", "levels"}, cols);
    // The reader starts on row 0, so the reads below need no next() first.
    ResultSet rs(table);
    EXPECT_EQ(rs.getString(0), "A");
    EXPECT_EQ(rs.getLong(1), 19724);
    EXPECT_DOUBLE_EQ(rs.getDouble(2), 1.0);
    EXPECT_EQ(rs.getLong(4), 7);
    // Moves to row 1, the last of the two rows.
    rs.next();
    EXPECT_EQ(rs.getString(0), "B");
    EXPECT_DOUBLE_EQ(rs.getDouble(3), 2.5);

    // Each case is a read of the wrong kind on row 1 and the text it must raise: an int from a
    // symbol, a long from a double, a double or a string from the array column, and a decimal128
    // from a double.
    struct Case {
        std::function<void()> read;
        std::string message;
    } cases[] = {
        {[&] { rs.getInt(0); }, "the data for index 0 must be type of int"},
        {[&] { rs.getLong(3); }, "the data for index 3 must be type of long or int"},
        {[&] { rs.getDouble(5); }, "the data for index 5 must be type of double or float"},
        {[&] { rs.getString(5); }, "the data for index 5 must be type of string"},
        {[&] { rs.getDecimal128(3); }, "the data for index 3 must be type of decimal128"},
    };
    // A refused read leaves the reader on row 1, and the next() below relies on that to reach the
    // end.
    for (auto& c : cases) EXPECT_EQ(messageOf(c.read), c.message);
    rs.next();
    // Position 2 equals the row count, so the reader is at its end.
    EXPECT_TRUE(rs.atEnd());
    rs.next();
    // A next() at the end does not move the position past the row count.
    EXPECT_EQ(rs.position(), 2);
    EXPECT_EQ(messageOf([&] { rs.getString(0); }), "Position is out of range.");
}

TEST(SimulatorResultSet, EmptyTableAndSecondWindow) {
    // With no rows, even the first read at position 0 is out of range.
    TableSP empty = Util::createTable({"x"}, std::vector<ConstantSP>{doubleVector({})});
    ResultSet none(empty);
    EXPECT_EQ(messageOf([&] { none.getDouble(0); }), "Position is out of range.");

    // This is one row more than a buffer window holds, so the last row is read from a second
    // window. Each value is its row times 3, so the last one is BUF_SIZE * 3.
    std::vector<long long> values(Util::BUF_SIZE + 1);
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<long long>(i) * 3;
    TableSP big = Util::createTable({"x"}, std::vector<ConstantSP>{intVector(values, DT_LONG)});
    ResultSet rs(big);
    long long last = 0;
    while (!rs.atEnd()) {
        last = rs.getLong(0);
        rs.next();
    }
    // This is only the right value if the loop crossed into the second window and read its single
    // row.
    EXPECT_EQ(last, Util::BUF_SIZE * 3LL);
}

TEST(SimulatorResultSet, RefusesUnreadableTypes) {
    // The DT_ANY column is refused while the reader is being built, before any read.
    TableSP table = Util::createTable({"m"}, std::vector<ConstantSP>{Util::createVector(DT_ANY, 1, 1)});
    EXPECT_EQ(messageOf([&] { ResultSet rs(table); }), "ResultSet doesn't support data type ANY");
}

TEST(SimulatorColumnIterators, PlainVectorSteps) {
    // The iterator starts before the first element, so each value() needs a next() first.
    QRNVectorIter<double> it(doubleVector({1.0, 2.0, 3.0}));
    std::vector<double> seen;
    for (int i = 0; i < 3; ++i) {
        it.next();
        seen.push_back(it.value());
    }
    EXPECT_EQ(seen, (std::vector<double>{1.0, 2.0, 3.0}));
    // A fourth next() on three elements raises instead of wrapping around.
    EXPECT_EQ(messageOf([&] { it.next(); }), "[PLUGIN::MatchingEngineSimulator]: QRNVectorIter out of range");

    // A new vector resets the position, so one next() lands on row 0 of it.
    it.setVector(doubleVector({9.0}));
    it.next();
    EXPECT_EQ(it.getRow(), 0);
    EXPECT_EQ(it.value(), 9.0);
}

TEST(SimulatorColumnIterators, ArrayRowsAndLimits) {
    // The limit is 50 and the name is bidPrice; the name appears in the iterator's error texts.
    // The empty middle row has length 0.
    QRNArrayVectorIter<double> it(50, "bidPrice", arrayOf({{1, 2}, {}, {3, 4, 5}}));
    std::vector<int> lengths;
    for (int i = 0; i < 3; ++i) {
        it.next();
        lengths.push_back(it.rowLength());
    }
    EXPECT_EQ(lengths, (std::vector<int>{2, 0, 3}));
    EXPECT_EQ(it.rowValues()[2], 5.0);
    EXPECT_EQ(messageOf([&] { it.next(); }), "[PLUGIN::MatchingEngineSimulator]: QRNArrayVectorIter out of range");

    // The limit is not checked row by row. A three-value row passes limit 1 below, but this vector
    // of three rows and four values is refused. The refusal comes from the first next(), not from
    // the constructor.
    QRNArrayVectorIter<double> tight(1, "bidPrice", arrayOf({{1, 2}, {}, {3, 4}}));
    EXPECT_EQ(messageOf([&] { tight.next(); }),
              "[PLUGIN::MatchingEngineSimulator]: bidPrice value size exceed limit size 1");
    QRNArrayVectorIter<double> oneLong(1, "bidPrice", arrayOf({{1, 2, 3}, {}, {}}));
    oneLong.next();
    EXPECT_EQ(oneLong.rowLength(), 3);

    // Seven rows, each holding its own index; the last row is two values long.
    QRNArrayVectorIter<double> moving(50, "p", arrayOf({{0}, {1}, {2}, {3}, {4}, {5}, {6, 7}}));
    moving.moveTo(4);
    EXPECT_EQ(moving.rowValues()[0], 4.0);
    // Moving to the row the iterator is already on is refused, while moving forward to 6
    // afterwards works.
    EXPECT_EQ(messageOf([&] { moving.moveTo(4); }), "[PLUGIN::MatchingEngineSimulator]: set QRNArrayVectorIter idx wrong");
    moving.moveTo(6);
    EXPECT_EQ(moving.rowLength(), 2);
    EXPECT_EQ(moving.rowValues()[1], 7.0);
}

TEST(SimulatorColumnIterators, ArrayRowsThroughAWindow) {
    // A window on rows of an array vector is read from its first row, across buffer windows too.
    std::vector<std::vector<double>> lists;
    // Of 3000 rows, every third one (r = 0, 3, 6, ...) is empty and the rest hold r and 0.5, so a
    // row's content tells which source row was read.
    for (int r = 0; r < 3000; ++r)
        lists.push_back(r % 3 == 0 ? std::vector<double>{} : std::vector<double>{1.0 * r, 0.5});
    ConstantSP source = arrayOf(lists);
    struct Case {
        const char* what;
        int offset, length;
    } cases[] = {
        {"from the start", 0, 5}, {"from an empty row", 3, 4}, {"inside", 7, 2}, {"past a buffer", 10, 2900}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The SubVector shows rows offset to offset + length - 1 of the source. The iterator must
        // begin at the window's first row, and offset 3 begins on an empty row.
        QRNArrayVectorIter<double> it(50, "bidPrice", new SubVector(source.getAs<Vector>(), c.offset, c.length));
        for (int i = 0; i < c.length; ++i) {
            it.next();
            const std::vector<double>& expected = lists[c.offset + i];
            // This is an ASSERT so that a wrong length stops the test before rowValues() is
            // indexed past the row.
            ASSERT_EQ(it.rowLength(), static_cast<int>(expected.size())) << "row " << i;
            for (size_t k = 0; k < expected.size(); ++k) EXPECT_EQ(it.rowValues()[k], expected[k]) << "row " << i;
        }
        // The end of the window, not the end of the source, ends the iteration.
        EXPECT_EQ(messageOf([&] { it.next(); }), "[PLUGIN::MatchingEngineSimulator]: QRNArrayVectorIter out of range");
    }
    // This is a window on a plain double vector, which the iterator refuses while being built.
    ConstantSP plain = new SubVector(doubleVector({1, 2}).getAs<Vector>(), 0, 1);
    EXPECT_EQ(messageOf([&] { QRNArrayVectorIter<double> bad(50, "bidPrice", plain); }),
              "[PLUGIN::MatchingEngineSimulator]: bidPrice must be an array vector");
}

}  // namespace simulator_readers_test
}  // namespace qrn::MatchingEnginePlugin
