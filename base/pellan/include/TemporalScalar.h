// Temporal scalars: integer counts of a fixed unit with their own text forms,
// and DURATION (a length and a unit).
//
//   Date days since 1970-01-01       "2024.01.02"
//   Month year*12 + month - 1        "2024.01M"
//   Time ms since midnight           "13:30:10.008"
//   Minute minutes since midnight    "13:30m"
//   Second seconds since midnight    "13:30:10"
//   DateTime seconds since epoch     "2024.01.02T13:30:10"
//   DateHour hours since epoch       "2024.01.02T13"
//   Timestamp ms since epoch         "2024.01.02T13:30:10.008"
//   NanoTime ns since midnight       "13:30:10.008000000"
//   NanoTimestamp ns since epoch     "2024.01.02T13:30:10.008000000"
//
// Null is INT_MIN (32-bit kinds) or LLONG_MIN (64-bit kinds); the text of a
// null is "". Each parseX returns a new scalar, or nullptr when the text is
// not of that type. Field constructors give the null value for fields outside
// the calendar (or a count outside the type's range).
#pragma once

#include <string>

#include "Scalar.h"
#include "ValueText.h"

namespace qrn {

// Base of the 32-bit temporal scalars.
class TemporalScalar : public Int {
public:
    ~TemporalScalar() override;
    // Same type code and the same count.
    bool equal(const ConstantSP& other) const override;

protected:
    TemporalScalar(DATA_TYPE type, int val) noexcept : Int(type, TEMPORAL, val) {}
};

// Base of the 64-bit temporal scalars.
class LongTemporalScalar : public Long {
public:
    ~LongTemporalScalar() override;
    bool equal(const ConstantSP& other) const override;

protected:
    LongTemporalScalar(DATA_TYPE type, long long val) noexcept : Long(type, TEMPORAL, val) {}
};

#define QRN_TEMPORAL_COMMON(CLASS, RAW)                       \
    ~CLASS() override;                                        \
    using Constant::getString;                                \
    std::string getString() const override { return toString(val_); } \
    ConstantSP getInstance() const override;                  \
    ConstantSP getValue() const override;                     \
    static std::string toString(RAW val);

class Date : public TemporalScalar {
public:
    explicit Date(int days) noexcept : TemporalScalar(DT_DATE, days) {}
    Date(int year, int month, int day) noexcept;
    QRN_TEMPORAL_COMMON(Date, int)
    static Date* parseDate(const std::string& text);
};

class Month : public TemporalScalar {
public:
    explicit Month(int months) noexcept : TemporalScalar(DT_MONTH, months) {}
    Month(int year, int month) noexcept : TemporalScalar(DT_MONTH, year * 12 + month - 1) {}
    QRN_TEMPORAL_COMMON(Month, int)
    static Month* parseMonth(const std::string& text);
};

class Time : public TemporalScalar {
public:
    explicit Time(int ms) noexcept : TemporalScalar(DT_TIME, ms) {}
    Time(int hour, int minute, int second, int ms) noexcept
        : TemporalScalar(DT_TIME, ((hour * 60 + minute) * 60 + second) * 1000 + ms) {}
    QRN_TEMPORAL_COMMON(Time, int)
    static Time* parseTime(const std::string& text);
};

class Minute : public TemporalScalar {
public:
    explicit Minute(int minutes) noexcept : TemporalScalar(DT_MINUTE, minutes) {}
    Minute(int hour, int minute) noexcept : TemporalScalar(DT_MINUTE, hour * 60 + minute) {}
    QRN_TEMPORAL_COMMON(Minute, int)
    static Minute* parseMinute(const std::string& text);
};

class Second : public TemporalScalar {
public:
    explicit Second(int seconds) noexcept : TemporalScalar(DT_SECOND, seconds) {}
    Second(int hour, int minute, int second) noexcept
        : TemporalScalar(DT_SECOND, (hour * 60 + minute) * 60 + second) {}
    QRN_TEMPORAL_COMMON(Second, int)
    static Second* parseSecond(const std::string& text);
};

class DateTime : public TemporalScalar {
public:
    explicit DateTime(int seconds) noexcept : TemporalScalar(DT_DATETIME, seconds) {}
    DateTime(int year, int month, int day, int hour, int minute, int second) noexcept;
    QRN_TEMPORAL_COMMON(DateTime, int)
    static DateTime* parseDateTime(const std::string& text);
};

class DateHour : public TemporalScalar {
public:
    explicit DateHour(int hours) noexcept : TemporalScalar(DT_DATEHOUR, hours) {}
    DateHour(int year, int month, int day, int hour) noexcept;
    QRN_TEMPORAL_COMMON(DateHour, int)
    static DateHour* parseDateHour(const std::string& text);
};

class Timestamp : public LongTemporalScalar {
public:
    explicit Timestamp(long long ms) noexcept : LongTemporalScalar(DT_TIMESTAMP, ms) {}
    Timestamp(int year, int month, int day, int hour, int minute, int second, int ms) noexcept;
    QRN_TEMPORAL_COMMON(Timestamp, long long)
    static Timestamp* parseTimestamp(const std::string& text);
};

class NanoTime : public LongTemporalScalar {
public:
    explicit NanoTime(long long ns) noexcept : LongTemporalScalar(DT_NANOTIME, ns) {}
    NanoTime(int hour, int minute, int second, int ns) noexcept
        : LongTemporalScalar(DT_NANOTIME,
                             ((hour * 60LL + minute) * 60 + second) * 1000000000LL + ns) {}
    QRN_TEMPORAL_COMMON(NanoTime, long long)
    static NanoTime* parseNanoTime(const std::string& text);
};

class NanoTimestamp : public LongTemporalScalar {
public:
    explicit NanoTimestamp(long long ns) noexcept : LongTemporalScalar(DT_NANOTIMESTAMP, ns) {}
    NanoTimestamp(int year, int month, int day, int hour, int minute, int second, int ns) noexcept;
    QRN_TEMPORAL_COMMON(NanoTimestamp, long long)
    static NanoTimestamp* parseNanoTimestamp(const std::string& text);
};

#undef QRN_TEMPORAL_COMMON

// A length in one of the DURATION units ("5d", "3H", "10ms"); null when the
// length is INT_MIN.
class Duration : public Constant {
public:
    Duration(DURATION unit, int length) noexcept
        : Constant(DF_SCALAR, DT_DURATION, SYSTEM), unit_(unit), length_(length) {}
    ~Duration() override;

    DURATION getUnit() const noexcept { return unit_; }
    int getLength() const noexcept { return length_; }

    // Unit text to code; throws RuntimeException for an unknown unit.
    static DURATION getDuration(const std::string& unit);
    // nullptr when the text is not a duration.
    static Duration* parseDuration(const std::string& text);
    static std::string toString(DURATION unit, int length);

    using Constant::getScript;
    using Constant::getString;
    using Constant::getValue;
    using Constant::isNull;
    using Constant::setNull;
    using Constant::compare;

    bool isNull() const override { return length_ == INT_NULL; }
    void setNull() override { length_ = INT_NULL; }
    std::string getString() const override { return toString(unit_, length_); }
    std::string getScript() const override { return getString(); }
    DATA_TYPE getRawType() const override { return DT_DURATION; }
    ConstantSP getInstance() const override;
    ConstantSP getValue() const override;
    long long getAllocatedMemory() const override { return sizeof(Duration); }
    uint64_t hash() const override;
    // Same unit and length.
    bool equal(const ConstantSP& other) const override;
    bool assign(const ConstantSP& value) override;

private:
    DURATION unit_;
    int length_;
};

}  // namespace qrn
