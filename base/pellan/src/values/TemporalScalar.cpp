// Temporal scalars and DURATION: text forms, parsers, field constructors.
#include "TemporalScalar.h"

namespace qrn {

TemporalScalar::~TemporalScalar() = default;
LongTemporalScalar::~LongTemporalScalar() = default;

bool TemporalScalar::equal(const ConstantSP& other) const {
    // Besides the form, the type codes must match, so a DATE and a MONTH holding the same count
    // are not equal. The count is compared through getInt.
    return other && other->getForm() == DF_SCALAR && other->getType() == getType() &&
           val_ == other->getInt();
}

bool LongTemporalScalar::equal(const ConstantSP& other) const {
    // Same test for the 64-bit temporal types, compared through getLong.
    return other && other->getForm() == DF_SCALAR && other->getType() == getType() &&
           val_ == other->getLong();
}

// The day count comes from Util::countDays, which answers INT_MIN for an impossible date such as
// February 30.
Date::Date(int year, int month, int day) noexcept
    : TemporalScalar(DT_DATE, Util::countDays(year, month, day)) {}
DateTime::DateTime(int year, int month, int day, int hour, int minute, int second) noexcept
    : TemporalScalar(DT_DATETIME, Util::countDateTime(year, month, day, hour, minute, second)) {}
DateHour::DateHour(int year, int month, int day, int hour) noexcept
    : TemporalScalar(DT_DATEHOUR, Util::countDateHour(year, month, day, hour)) {}
// Util::countTimestamp answers LLONG_MIN when a field is out of range, for example when ms is
// above 999.
Timestamp::Timestamp(int year, int month, int day, int hour, int minute, int second, int ms) noexcept
    : LongTemporalScalar(DT_TIMESTAMP,
                         Util::countTimestamp(year, month, day, hour, minute, second, ms)) {}
NanoTimestamp::NanoTimestamp(int year, int month, int day, int hour, int minute, int second,
                             int ns) noexcept
    : LongTemporalScalar(DT_NANOTIMESTAMP,
                         Util::countNanoTimestamp(year, month, day, hour, minute, second, ns)) {}

// Destructor, factories, text function and parser of one class.
#define QRN_TEMPORAL_MEMBERS(CLASS, RAW, NULLV, DEFAULT, FORMAT, PARSE)      \
    CLASS::~CLASS() = default;                                               \
    ConstantSP CLASS::getInstance() const { return new CLASS(DEFAULT); }     \
    ConstantSP CLASS::getValue() const { return new CLASS(val_); }           \
    std::string CLASS::toString(RAW val) { return Util::FORMAT(val); }       \
    CLASS* CLASS::PARSE(const std::string& text) {                           \
        const RAW v = Util::PARSE(text);                                     \
        return v == NULLV ? nullptr : new CLASS(v);                          \
    }

// Each row defines a destructor, a default and a copy factory, a formatter and a parser for one
// class. The parser answers nullptr when the text gives the null value, and otherwise a new object
// owned by the caller. MONTH's default 23999 is year * 12 + month - 1, which is 1999 * 12 + 11.
QRN_TEMPORAL_MEMBERS(Date, int, INT_NULL, 0, formatDate, parseDate)
QRN_TEMPORAL_MEMBERS(Month, int, INT_NULL, 23999, formatMonth, parseMonth)  // 1999.12M
QRN_TEMPORAL_MEMBERS(Time, int, INT_NULL, 0, formatTime, parseTime)
QRN_TEMPORAL_MEMBERS(Minute, int, INT_NULL, 0, formatMinute, parseMinute)
QRN_TEMPORAL_MEMBERS(Second, int, INT_NULL, 0, formatSecond, parseSecond)
QRN_TEMPORAL_MEMBERS(DateTime, int, INT_NULL, 0, formatDateTime, parseDateTime)
QRN_TEMPORAL_MEMBERS(DateHour, int, INT_NULL, 0, formatDateHour, parseDateHour)
QRN_TEMPORAL_MEMBERS(Timestamp, long long, LONG_NULL, 0, formatTimestamp, parseTimestamp)
QRN_TEMPORAL_MEMBERS(NanoTime, long long, LONG_NULL, 0, formatNanoTime, parseNanoTime)
QRN_TEMPORAL_MEMBERS(NanoTimestamp, long long, LONG_NULL, 0, formatNanoTimestamp,
                     parseNanoTimestamp)
#undef QRN_TEMPORAL_MEMBERS

// ---- Duration ----

Duration::~Duration() = default;

// An unrecognised unit name throws rather than returning DU_UNKNOWN.
DURATION Duration::getDuration(const std::string& unit) {
    const DURATION u = Util::getDurationUnit(unit);
    if (u == DU_UNKNOWN) throw RuntimeException("Unrecognized duration unit: " + unit);
    return u;
}

// A parse failure answers nullptr. On success the caller owns the new Duration.
Duration* Duration::parseDuration(const std::string& text) {
    DURATION unit;
    int length;
    if (!Util::parseDuration(text, unit, length)) return nullptr;
    return new Duration(unit, length);
}

std::string Duration::toString(DURATION unit, int length) {
    return Util::formatDuration(unit, length);
}

// Keeps the unit and resets the length to zero.
ConstantSP Duration::getInstance() const { return new Duration(unit_, 0); }
ConstantSP Duration::getValue() const { return new Duration(unit_, length_); }

uint64_t Duration::hash() const {
    // The length is widened through unsigned, so -1 becomes 0xFFFFFFFF and is not sign-extended.
    // The unit is mixed into the low bits, so equal unit and length pairs always hash alike.
    return (static_cast<uint64_t>(static_cast<unsigned>(length_)) * 0x9E3779B97F4A7C15ULL) ^
           static_cast<uint64_t>(unit_);
}

bool Duration::equal(const ConstantSP& other) const {
    // Any value that is not a Duration compares unequal. The unit and length are compared as
    // given, so 1 day and 24 hours are distinct.
    const Duration* d = dynamic_cast<const Duration*>(other.get());
    return d && d->unit_ == unit_ && d->length_ == length_;
}

bool Duration::assign(const ConstantSP& value) {
    // A Duration source copies both fields directly.
    if (const Duration* d = dynamic_cast<const Duration*>(value.get())) {
        unit_ = d->unit_;
        length_ = d->length_;
        return true;
    }
    // Text is accepted only from a LITERAL value. Other categories, and text that does not parse,
    // return false and leave both fields unchanged.
    if (value->getCategory() != LITERAL) return false;
    DURATION unit;
    int length;
    if (!Util::parseDuration(value->getString(), unit, length)) return false;
    unit_ = unit;
    length_ = length;
    return true;
}

}  // namespace qrn
