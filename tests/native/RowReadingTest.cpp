// Which rows a built-in reads: what the registry tells callers that run functions over rows of several keys.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ScriptInterpreter.h"

// Its own namespace: the file may share a unity batch with other tests.
namespace row_reading_test {

using namespace qrn::script;

TEST(RowReading, BuiltInsSayWhichRowsTheyRead) {
    struct Case {
        const char* name;
        RowReading rows;
    };
    const std::vector<Case> cases{
        {"abs", RowReading::SameRow},          {"iif", RowReading::SameRow},
        {"concat", RowReading::SameRow},       {"temporalFormat", RowReading::SameRow},
        {"rowSum", RowReading::SameRow},       {"bar", RowReading::SameRow},
        {"moving", RowReading::EarlierRows},   {"ma", RowReading::EarlierRows},
        {"msumTopN", RowReading::EarlierRows}, {"tmoving", RowReading::EarlierRows},
        {"tmrank", RowReading::EarlierRows},   {"tmTopRange", RowReading::EarlierRows},
        {"trueRange", RowReading::EarlierRows}, {"rowNo", RowReading::EarlierRows},
        {"cumsum", RowReading::EarlierRows},   {"ema", RowReading::EarlierRows},
        // each row from its own values, with constant tables (bins, coefficients, sessions, a dictionary)
        {"hashBucket", RowReading::SameRow},   {"makeSortedKey", RowReading::SameRow},
        {"deepCopy", RowReading::SameRow},     {"repeat", RowReading::SameRow},
        {"split", RowReading::SameRow},        {"jsonExtract", RowReading::SameRow},
        {"decimalMultiply", RowReading::SameRow}, {"dailyAlignedBar", RowReading::SameRow},
        {"poly1d", RowReading::SameRow},       {"polynomial", RowReading::SameRow},
        {"polyPredict", RowReading::SameRow},  {"derivative", RowReading::SameRow},
        {"each", RowReading::SameRow},         {"loop", RowReading::SameRow},
        {"ploop", RowReading::SameRow},        {"conditionalFilter", RowReading::SameRow},
        {"byRow", RowReading::SameRow},
        // from the results before the row
        {"iterate", RowReading::EarlierRows},  {"accumulate", RowReading::EarlierRows},
        {"stateIterate", RowReading::EarlierRows}, {"conditionalIterate", RowReading::EarlierRows},
        {"genericStateIterate", RowReading::EarlierRows}, {"genericTStateIterate", RowReading::EarlierRows},
        {"dynamicGroupCumcount", RowReading::EarlierRows}, {"dynamicGroupCumsum", RowReading::EarlierRows},
        {"talibNull", RowReading::EarlierRows}, {"linearTimeTrend", RowReading::EarlierRows},
        // later rows, the whole series, one value from many, positions in the series
        {"next", RowReading::Unknown},         {"bfill", RowReading::Unknown},
        {"zscore", RowReading::Unknown},       {"sum", RowReading::Unknown},
        {"movingTopNIndex", RowReading::Unknown}, {"rolling", RowReading::Unknown},
        {"rand", RowReading::Unknown},
        // a whole other vector per row, rows dropped or added, the whole vector described
        {"eachLeft", RowReading::Unknown},     {"eachRight", RowReading::Unknown},
        {"cross", RowReading::Unknown},        {"join", RowReading::Unknown},
        {"dropna", RowReading::Unknown},       {"flatten", RowReading::Unknown},
        {"type", RowReading::Unknown},         {"toJson", RowReading::Unknown},
        {"eqObj", RowReading::Unknown},        {"subarray", RowReading::Unknown},
        // buckets from the earliest day given, codes in the order symbols came, scalars only
        {"transFreq", RowReading::Unknown},    {"symbolCode", RowReading::Unknown},
        {"stringFormat", RowReading::Unknown}, {"reduce", RowReading::Unknown},
        // a tuple's elements by position are rows of the batch
        {"eachAt", RowReading::Unknown},
    };
    for (const Case& c : cases) {
        const SystemFunction* f = FunctionRegistry::global().find(c.name);
        ASSERT_NE(f, nullptr) << c.name;
        EXPECT_EQ(f->rows, c.rows) << c.name;
    }
}

TEST(RowReading, TheRegistryHoldsWhatEachNameTells) {
    int known = 0;
    for (const std::string& name : FunctionRegistry::global().names()) {
        EXPECT_EQ(FunctionRegistry::global().find(name)->rows, rowReadingOf(name)) << name;
        known += rowReadingOf(name) != RowReading::Unknown;
    }
    EXPECT_GT(known, 300);
    // a name nobody listed: neither element-wise nor of earlier rows
    EXPECT_EQ(rowReadingOf("aFunctionAddedLater"), RowReading::Unknown);
}

TEST(RowReading, MaxAndMinOfTwoValuesAreElementWise) {
    struct Case {
        const char* name;
        size_t argCount;
        RowReading rows;
    };
    const std::vector<Case> cases{
        {"max", 2, RowReading::SameRow}, {"min", 2, RowReading::SameRow},   // max(x, y): row by row
        {"max", 1, RowReading::Unknown}, {"min", 1, RowReading::Unknown},   // max(x): one value from many
        {"abs", 1, RowReading::SameRow}, {"mavg", 2, RowReading::EarlierRows}, {"sum", 2, RowReading::Unknown},
    };
    for (const Case& c : cases) EXPECT_EQ(rowReadingOfCall(c.name, c.argCount), c.rows) << c.name << "/" << c.argCount;
}

}  // namespace row_reading_test
