// Temporal scalars and DURATION.
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cstring>
#include <functional>
#include <vector>

#include "ScalarUtil.h"
#include "TemporalScalar.h"

// Its own namespace: the file may share a unity batch with other tests.
namespace temporal_scalar_test {

using namespace qrn;

namespace {

struct TemporalCase {
    ConstantSP value;
    DATA_TYPE type;
    DATA_TYPE rawType;
    const char* text;
    std::function<ConstantSP(const std::string&)> parse;
};

// Builds fresh scalars on each call. TextFormsParsersAndHeaders nulls every value it gets, so
// DefaultInstances, which calls this again, still sees values built from their fields.
std::vector<TemporalCase> temporalCases() {
    // The last field means different things by type. Time and Timestamp take milliseconds, so 8
    // shows as ".008". NanoTime takes nanoseconds, so 8 shows as ".000000008". NanoTimestamp needs
    // 8000000 to print ".008000000".
    return {
        {new Date(2024, 1, 2), DT_DATE, DT_INT, "2024.01.02",
         [](const std::string& t) { return ConstantSP(Date::parseDate(t)); }},
        {new Month(2024, 1), DT_MONTH, DT_INT, "2024.01M",
         [](const std::string& t) { return ConstantSP(Month::parseMonth(t)); }},
        {new Time(13, 30, 10, 8), DT_TIME, DT_INT, "13:30:10.008",
         [](const std::string& t) { return ConstantSP(Time::parseTime(t)); }},
        {new Minute(13, 30), DT_MINUTE, DT_INT, "13:30m",
         [](const std::string& t) { return ConstantSP(Minute::parseMinute(t)); }},
        {new Second(13, 30, 10), DT_SECOND, DT_INT, "13:30:10",
         [](const std::string& t) { return ConstantSP(Second::parseSecond(t)); }},
        {new DateTime(2024, 1, 2, 13, 30, 10), DT_DATETIME, DT_INT, "2024.01.02T13:30:10",
         [](const std::string& t) { return ConstantSP(DateTime::parseDateTime(t)); }},
        {new DateHour(2024, 1, 2, 13), DT_DATEHOUR, DT_INT, "2024.01.02T13",
         [](const std::string& t) { return ConstantSP(DateHour::parseDateHour(t)); }},
        {new Timestamp(2024, 1, 2, 13, 30, 10, 8), DT_TIMESTAMP, DT_LONG, "2024.01.02T13:30:10.008",
         [](const std::string& t) { return ConstantSP(Timestamp::parseTimestamp(t)); }},
        {new NanoTime(13, 30, 10, 8), DT_NANOTIME, DT_LONG, "13:30:10.000000008",
         [](const std::string& t) { return ConstantSP(NanoTime::parseNanoTime(t)); }},
        {new NanoTimestamp(2024, 1, 2, 13, 30, 10, 8000000), DT_NANOTIMESTAMP, DT_LONG,
         "2024.01.02T13:30:10.008000000",
         [](const std::string& t) { return ConstantSP(NanoTimestamp::parseNanoTimestamp(t)); }},
    };
}

// Checks each case's headers and its single text form. It then reads that text back through the
// parser and copies the value with getValue. Finally it nulls the value in place and checks every
// null reading.
TEST(TemporalScalar, TextFormsParsersAndHeaders) {
    for (const TemporalCase& c : temporalCases()) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.value->getType(), c.type);
        EXPECT_EQ(c.value->getCategory(), TEMPORAL);
        EXPECT_EQ(c.value->getRawType(), c.rawType);
        EXPECT_EQ(c.value->getString(), c.text);
        EXPECT_EQ(c.value->getScript(), c.text);
        ConstantSP parsed = c.parse(c.text);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->getType(), c.type);
        // Compares the raw count through getLong and also through equal, so both the stored number
        // and the type must match.
        EXPECT_EQ(parsed->getLong(), c.value->getLong());
        EXPECT_TRUE(parsed->equal(c.value));
        // A parser given text it cannot read returns an empty pointer rather than throwing.
        EXPECT_FALSE(c.parse("not a time"));
        ConstantSP copy = c.value->getValue();
        EXPECT_NE(copy.get(), c.value.get());
        EXPECT_TRUE(copy->equal(c.value));
        // This mutates the case's own object, so the lines after it test the null form of that
        // same type.
        c.value->setNull();
        EXPECT_TRUE(c.value->isNull());
        EXPECT_EQ(c.value->getString(), "");
        EXPECT_EQ(c.value->getScript(), std::string("00") + Util::getDataTypeSymbol(c.type));
        // Null reads as the widest sentinel of each getter, whatever the raw type. For example, an
        // INT-backed DATE null gives LLONG_MIN from getLong, not the number INT_MIN.
        EXPECT_EQ(c.value->getLong(), LLONG_MIN);
        EXPECT_EQ(c.value->getInt(), INT_MIN);
        EXPECT_EQ(c.value->getDouble(), -DBL_MAX);
    }
}

TEST(TemporalScalar, DefaultInstances) {
    // The month is stored as year*12 + month-1. 1999*12 + 11 = 23999, which prints as 1999.12M.
    // The argument 5 plays no part in the default instance.
    EXPECT_EQ(Month(5).getInstance()->getInt(), 23999);
    EXPECT_EQ(Month(5).getInstance()->getString(), "1999.12M");
    for (const TemporalCase& c : temporalCases())
        if (c.type != DT_MONTH) EXPECT_EQ(c.value->getInstance()->getLong(), 0) << c.text;
}

// Equality compares the type code as well as the raw number. Timestamp(5) and NanoTimestamp(5)
// share the raw value 5 yet differ, and so do Date(3), Month(3) and Int(3).
TEST(TemporalScalar, EqualChecksTheTypeCode) {
    ConstantSP ts = new Timestamp(5), ts2 = new Timestamp(5), nts = new NanoTimestamp(5);
    EXPECT_FALSE(ts->equal(nts));
    EXPECT_TRUE(ts->equal(ts2));
    EXPECT_FALSE(ConstantSP(new Date(3))->equal(new Month(3)));
    EXPECT_FALSE(ConstantSP(new Date(3))->equal(new Int(3)));
}

TEST(TemporalScalar, ConversionsAndWrites) {
    Date d(7);
    // 1e12 does not fit the INT raw type, so the date becomes null. -1.5 is then stored as -1,
    // which is truncation toward zero rather than floor.
    d.setDouble(1e12);
    EXPECT_TRUE(d.isNull());
    d.setDouble(-1.5);
    EXPECT_EQ(d.getInt(), -1);
    EXPECT_EQ(Timestamp(LLONG_MIN).getInt(), INT_MIN);
    // getInt on a LONG-backed value keeps only the low 32 bits: 2^32 + 3 reads as 3.
    EXPECT_EQ(Timestamp((1LL << 32) + 3).getInt(), 3);  // low 32 bits
    Timestamp t(9);
    // An INT_MIN written through setInt becomes the LONG null. Any other int, such as -4, is
    // widened as is.
    t.setInt(INT_MIN);
    EXPECT_TRUE(t.isNull());
    t.setInt(-4);
    EXPECT_EQ(t.getLong(), -4);
    DateTime nullDt(INT_MIN);
    // add on a null DateTime reports failure and leaves it null.
    EXPECT_FALSE(nullDt.add(0, 1, 1LL));
    EXPECT_TRUE(nullDt.isNull());
    Second s(10);
    const int three[3] = {1, 2, 3};
    // A range write of three ints into a single scalar fails and keeps the old value 10.
    EXPECT_FALSE(s.setInt(0, 3, three));
    EXPECT_EQ(s.getInt(), 10);
    // In compare, two nulls are equal and a null sorts below any value.
    EXPECT_EQ(Date(INT_MIN).compare(0, new Date(INT_MIN)), 0);
    EXPECT_EQ(Date(INT_MIN).compare(0, new Date(1)), -1);
    EXPECT_EQ(Date(1).compare(0, new Date(INT_MIN)), 1);
    EXPECT_EQ(Date(1).compare(0, new Date(2)), -1);
}

TEST(TemporalScalar, SerializeTimestampInPieces) {
    // The memcmp against &v and the check buf[0] == 6 expect the eight bytes in native
    // little-endian order, byte k holding k+1.
    const long long v = 0x0807060504030201LL;
    Timestamp t(v);
    char buf[8] = {};
    int done = -1, partial = -1;
    // With a 5-byte buffer from byte offset 0, the call writes 5 bytes and reports 0 whole
    // elements done and 5 bytes of the element written.
    EXPECT_EQ(t.serialize(buf, 5, 0, 0, done, partial), 5);
    EXPECT_EQ(done, 0);
    EXPECT_EQ(partial, 5);
    EXPECT_EQ(std::memcmp(buf, &v, 5), 0);
    // Resuming at byte 5 writes the last 3 bytes and completes the element. Byte 5 holds 6.
    EXPECT_EQ(t.serialize(buf, 5, 0, 5, done, partial), 3);
    EXPECT_EQ(done, 1);
    EXPECT_EQ(buf[0], 6);
    // An offset of 9 is past the 8-byte element, so the call returns -1.
    EXPECT_EQ(t.serialize(buf, 5, 0, 9, done, partial), -1);
}

TEST(TemporalScalar, FieldConstructorsOutsideTheCalendarGiveNull) {
    // 2023 is not a leap year, so February 29 is rejected.
    EXPECT_TRUE(Date(2023, 2, 29).isNull());
    EXPECT_TRUE(DateTime(2024, 1, 2, 24, 0, 0).isNull());
    EXPECT_TRUE(Timestamp(2024, 13, 1, 0, 0, 0, 0).isNull());
    EXPECT_TRUE(NanoTimestamp(2024, 1, 1, 0, 0, 0, 1000000000).isNull());
    EXPECT_TRUE(DateHour(0, 0, 1, 0).isNull());
    // Day 0 is 1970-01-01.
    EXPECT_EQ(Date(1970, 1, 1).getInt(), 0);
    // Clock fields are not range-checked: 25 h = 25 * 3,600,000 ms = 90,000,000.
    EXPECT_EQ(Time(25, 0, 0, 0).getInt(), 90000000);  // no range check on clock fields
    EXPECT_EQ(NanoTime(0, 0, 1, 0).getLong(), 1000000000LL);
}

// Each text parses to a unit and a length and prints back unchanged. Unit letters are
// case-sensitive: "M" is month, "m" is minute.
TEST(DurationScalar, UnitsTextAndNull) {
    struct Case { const char* text; DURATION unit; int length; };
    const Case cases[] = {{"5d", DU_DAY, 5}, {"3H", DU_HOUR, 3}, {"10ms", DU_MS, 10},
                          {"-2M", DU_MONTH, -2}, {"1B", DU_BUSINESS_DAY, 1}};
    for (const Case& c : cases) {
        ConstantSP d = Duration::parseDuration(c.text);
        ASSERT_TRUE(d) << c.text;
        EXPECT_EQ(d->getType(), DT_DURATION);
        EXPECT_EQ(d->getString(), c.text);
        EXPECT_TRUE(d->equal(new Duration(c.unit, c.length)));
        EXPECT_FALSE(d->isNull());
    }
    // For unknown text, parseDuration returns null while getDuration throws.
    EXPECT_EQ(Duration::parseDuration("xyz"), nullptr);
    EXPECT_EQ(Duration::getDuration("ns"), DU_NS);
    EXPECT_EQ(Duration::getDuration("m"), DU_MINUTE);
    EXPECT_THROW(Duration::getDuration("xyz"), RuntimeException);
    // A length of INT_MIN is the null duration, which prints as empty.
    Duration null(DU_NS, INT_MIN);
    EXPECT_TRUE(null.isNull());
    EXPECT_EQ(null.getString(), "");
    Duration d(DU_SECOND, 1);
    // assign replaces the unit as well as the length, so 1 second becomes "2d".
    EXPECT_TRUE(d.assign(new Duration(DU_DAY, 2)));
    EXPECT_EQ(d.getString(), "2d");
    // Same length with a different unit is not equal.
    EXPECT_FALSE(ConstantSP(new Duration(DU_SECOND, 1))->equal(new Duration(DU_MS, 1)));
}

}  // namespace

}  // namespace temporal_scalar_test
