/*
 * Converts temporal values between raw counts and a (day, nanosecond-of-day) pair. splitTemporal
 * breaks a raw count of one type into that pair and joinTemporal builds a raw count of any type
 * from it, so a caller can split from one type and join into another. rawCounts and makeTemporal
 * move values between engine scalars or vectors and plain LONG_NULL-marked vectors. nanosPerUnit
 * sets the scale in both directions.
 */
#include "TemporalSupport.h"

#include "ScalarUtil.h"
#include "ValueText.h"
#include "../vectors/VectorCommon.h"
#include "VectorUtil.h"

namespace qrn::builtin {

namespace {
}  // namespace

// TIME and TIMESTAMP count milliseconds, DATETIME and SECOND seconds, DATEHOUR hours. Zero means
// the type has no fixed unit.
long long nanosPerUnit(DATA_TYPE type) {
    switch (type) {
        case DT_DATE: return NS_PER_DAY;
        case DT_TIME: case DT_TIMESTAMP: return 1000000LL;
        case DT_MINUTE: return 60000000000LL;
        case DT_SECOND: case DT_DATETIME: return 1000000000LL;
        case DT_DATEHOUR: return 3600000000000LL;
        case DT_NANOTIME: case DT_NANOTIMESTAMP: return 1;
        default: return 0;
    }
}

bool hasDate(DATA_TYPE t) {
    return t == DT_DATE || t == DT_MONTH || t == DT_DATETIME || t == DT_DATEHOUR || t == DT_TIMESTAMP ||
           t == DT_NANOTIMESTAMP;
}

bool hasTime(DATA_TYPE t) {
    return t == DT_TIME || t == DT_MINUTE || t == DT_SECOND || t == DT_NANOTIME || t == DT_DATETIME ||
           t == DT_DATEHOUR || t == DT_TIMESTAMP || t == DT_NANOTIMESTAMP;
}

bool splitTemporal(DATA_TYPE type, long long raw, int& days, long long& nanos) {
    if (raw == LONG_NULL || raw == INT_NULL) return false;
    // MONTH counts year*12 + month-1: raw 24241 gives y 2020 and month 2, so days is the first of
    // February 2020.
    if (type == DT_MONTH) {
        long long y = floorDiv(raw, 12);
        if (y > INT_MAX || y < INT_MIN) return false;
        days = Util::countDays(static_cast<int>(y), static_cast<int>(raw - y * 12 + 1), 1);
        nanos = 0;
        return days != INT_MIN;  // a month whose first day is past DATE's range
    }
    long long unit = nanosPerUnit(type);
    if (unit == 0) return false;
    // A time-only type keeps its whole count in nanos, not reduced modulo a day.
    if (!hasDate(type)) {
        days = INT_MIN;
        return !__builtin_mul_overflow(raw, unit, &nanos);  // a clock far outside its day has no time
    }
    if (unit >= NS_PER_DAY) {
        days = static_cast<int>(raw);
        nanos = 0;
        return true;
    }
    long long perDay = NS_PER_DAY / unit;
    // the remainder taken directly: d * perDay overflows for the earliest NANOTIMESTAMPs
    long long d = raw / perDay, rem = raw % perDay;
    if (rem < 0) rem += perDay, --d;
    // INT_MIN is excluded because it marks the days of time-only types.
    if (d > INT_MAX || d <= INT_MIN) return false;  // a moment whose day is past DATE's range
    days = static_cast<int>(d);
    nanos = rem * unit;
    return true;
}

long long joinTemporal(DATA_TYPE type, int days, long long nanos) {
    if (type == DT_MONTH) {
        int y, m, d;
        if (!Util::getYearMonthDay(days, y, m, d)) return LONG_NULL;
        return y * 12LL + m - 1;
    }
    long long unit = nanosPerUnit(type);
    if (unit == 0) return LONG_NULL;
    // The nanoseconds are wrapped into one day first, so 25 hours joined as TIME gives 3600000 ms.
    if (!hasDate(type)) return floorDiv(((nanos % NS_PER_DAY) + NS_PER_DAY) % NS_PER_DAY, unit);
    if (unit >= NS_PER_DAY) return days;
    // Done in 128 bits so days * perDay cannot wrap before the range check.
    __int128 raw = static_cast<__int128>(days) * (NS_PER_DAY / unit) + floorDiv(nanos, unit);
    // 64-bit nanoseconds would wrap past 2262 into 1677.
    if (type == DT_NANOTIMESTAMP && !vec::fitsNanoTimestamp(raw)) vec::throwNanoTimestampRange(raw);
    return static_cast<long long>(raw);
}

std::vector<long long> rawCounts(const ConstantSP& v) {
    INDEX n = v->isScalar() ? 1 : v->size();
    std::vector<long long> out(n);
    if (v->isScalar()) {
        out[0] = v->isNull() ? LONG_NULL : v->getLong();
    } else if (n > 0) {
        // getLongConst may return a pointer other than the buffer it was given, in which case the
        // values are copied in.
        const long long* p = v->getLongConst(0, static_cast<int>(n), out.data());
        if (p != out.data()) std::copy(p, p + n, out.begin());
    }
    return out;
}

ConstantSP makeTemporal(DATA_TYPE type, const std::vector<long long>& raw, bool scalar) {
    bool wide = type == DT_TIMESTAMP || type == DT_NANOTIMESTAMP || type == DT_NANOTIME;
    // A time DATETIME cannot hold would otherwise be a null without a word.
    if (type == DT_DATETIME)
        for (long long r : raw)
            if (r != LONG_NULL && !vec::fitsDateTime(r)) vec::throwDateTimeRange(r);
    // Narrow 32-bit types refuse INT_MIN and anything outside int, and both are stored as null.
    // Wide types refuse only LONG_NULL.
    auto fits = [wide](long long x) { return x != LONG_NULL && (wide || (x > INT_MIN && x <= INT_MAX)); };
    if (scalar) {
        ConstantSP s = Util::createConstant(type);
        if (!fits(raw[0])) s->setNull();
        else if (wide) s->setLong(raw[0]);
        else s->setInt(static_cast<int>(raw[0]));
        return s;
    }
    INDEX n = static_cast<INDEX>(raw.size());
    VectorSP v = Util::createVector(type, n);
    bool nulls = false;
    if (wide) {
        long long* p = static_cast<long long*>(v->getDataArray());
        for (INDEX i = 0; i < n; ++i) p[i] = raw[i], nulls |= raw[i] == LONG_NULL;
    } else {
        int* p = static_cast<int*>(v->getDataArray());
        for (INDEX i = 0; i < n; ++i) {
            p[i] = fits(raw[i]) ? static_cast<int>(raw[i]) : INT_NULL;
            nulls |= p[i] == INT_NULL;
        }
    }
    // The null flag is set only when some element ended up null.
    v->setNullFlag(nulls);
    return v;
}

}  // namespace qrn::builtin
