/*
 * Helpers shared by the vector code: a table of powers of ten up to 10^38 in int128, and throwers
 * that build range messages for temporal and decimal failures. elementText renders one raw element
 * by its type, and convertTemporal rescales arrays of temporal values in place between units.
 * packDuration and unpackDuration store a duration as one int word, and scalarOf builds a scalar
 * from an element of any vector.
 */
#include "VectorCommon.h"

#include <algorithm>
#include <cstring>

#include "ElementConvert.h"
#include "ScalarUtil.h"
#include "TemporalScalar.h"
#include "ValueText.h"

namespace qrn {

namespace vec {

// POW10[k] is 10^k for k from 0 to 38. Entries past 10^18 are multiplied in int128, because long
// long holds no larger power of ten.
const int128 POW10[39] = {
    static_cast<int128>(1LL),
    static_cast<int128>(10LL),
    static_cast<int128>(100LL),
    static_cast<int128>(1000LL),
    static_cast<int128>(10000LL),
    static_cast<int128>(100000LL),
    static_cast<int128>(1000000LL),
    static_cast<int128>(10000000LL),
    static_cast<int128>(100000000LL),
    static_cast<int128>(1000000000LL),
    static_cast<int128>(10000000000LL),
    static_cast<int128>(100000000000LL),
    static_cast<int128>(1000000000000LL),
    static_cast<int128>(10000000000000LL),
    static_cast<int128>(100000000000000LL),
    static_cast<int128>(1000000000000000LL),
    static_cast<int128>(10000000000000000LL),
    static_cast<int128>(100000000000000000LL),
    static_cast<int128>(1000000000000000000LL),
    static_cast<int128>(1000000000000000000LL) * 10,
    static_cast<int128>(1000000000000000000LL) * 100,
    static_cast<int128>(1000000000000000000LL) * 1000,
    static_cast<int128>(1000000000000000000LL) * 10000,
    static_cast<int128>(1000000000000000000LL) * 100000,
    static_cast<int128>(1000000000000000000LL) * 1000000,
    static_cast<int128>(1000000000000000000LL) * 10000000,
    static_cast<int128>(1000000000000000000LL) * 100000000,
    static_cast<int128>(1000000000000000000LL) * 1000000000,
    static_cast<int128>(1000000000000000000LL) * 10000000000LL,
    static_cast<int128>(1000000000000000000LL) * 100000000000LL,
    static_cast<int128>(1000000000000000000LL) * 1000000000000LL,
    static_cast<int128>(1000000000000000000LL) * 10000000000000LL,
    static_cast<int128>(1000000000000000000LL) * 100000000000000LL,
    static_cast<int128>(1000000000000000000LL) * 1000000000000000LL,
    static_cast<int128>(1000000000000000000LL) * 10000000000000000LL,
    static_cast<int128>(1000000000000000000LL) * 100000000000000000LL,
    static_cast<int128>(1000000000000000000LL) * 1000000000000000000LL,
    static_cast<int128>(1000000000000000000LL) * 1000000000000000000LL * 10,
    static_cast<int128>(1000000000000000000LL) * 1000000000000000000LL * 100,
};

void throwDecimalOverflow() { throw MathException("Decimal math overflow"); }

void throwTemporalRange(const Constant& value, INDEX index, DATA_TYPE to) {
    // element by flat position: get(index) of a matrix is a whole column
    std::string text = value.isScalar() ? value.getString() : value.getString(index);
    throw RuntimeException(Util::getDataTypeString(value.getType()) + " " + text +
                           " cannot be converted because it exceeds the range of " + Util::getDataTypeString(to) +
                           ".");
}

std::string dateTimeRangeText(long long seconds) {
    // Seconds past what milliseconds hold are past every calendar the engine prints.
    const bool printable = seconds > -9000000000000LL && seconds < 9000000000000LL;
    // The bound keeps seconds * 1000 within long long. Seconds past it are printed as a count of
    // seconds without the TIMESTAMP hint.
    std::string ms = printable ? Util::formatTimestamp(seconds * 1000) : std::to_string(seconds) + " seconds";
    // The last four characters of the millisecond text are dropped for the DATETIME message.
    std::string text = printable ? ms.substr(0, ms.size() - 4) : ms;
    return "The time " + text + " exceeds the range of DATETIME (1901.12.13T20:45:53 to 2038.01.19T03:14:07)" +
           (printable ? "; a TIMESTAMP holds it (" + ms + ")" : std::string());
}

void throwDateTimeRange(long long seconds) { throw RuntimeException(dateTimeRangeText(seconds)); }

std::string nanoTimestampRangeText(__int128 ns) {
    // Splits into milliseconds and a sub-millisecond remainder, rounding down. Example: ns = -1
    // gives ms = -1 and sub = 999999.
    __int128 ms = ns / 1000000, sub = ns % 1000000;
    if (sub < 0) sub += 1000000, --ms;
    // Milliseconds the calendar prints: a TIMESTAMP holds them.
    const bool printable = ms > -9000000000000000LL && ms < 9000000000000000LL;
    std::string range = " exceeds the range of NANOTIMESTAMP (1677.09.21T00:12:43.145224193 to 2262.04.11T23:47:16.854775807)";
    if (!printable) {
        // Out of the printable range the time is given in whole seconds, truncated toward zero.
        long long seconds = static_cast<long long>(ns / 1000000000);
        return "The time " + std::to_string(seconds) + " seconds" + range;
    }
    std::string msText = Util::formatTimestamp(static_cast<long long>(ms));
    std::string micro = std::to_string(static_cast<long long>(sub));
    // The remainder is padded to six digits after the millisecond text. Example: sub 42 appends
    // "000042".
    std::string nsText = msText + std::string(6 - micro.size(), '0') + micro;
    return "The time " + nsText + range + "; a TIMESTAMP holds it (" + msText + ")";
}

void throwNanoTimestampRange(__int128 ns) { throw RuntimeException(nanoTimestampRangeText(ns)); }

void throwCannotConvert(const char* word) {
    throw RuntimeException(std::string("The object can't be converted to ") + word + " scalar.");
}

void throwBadScale(DATA_TYPE type, int scale) {
    throw RuntimeException("Scale " + std::to_string(scale) + " is out of bounds for data type " +
                           std::to_string(static_cast<int>(type)));
}

namespace {

template <class T>
T load(const void* p) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}

std::string pairText(const void* p) {
    double xy[2];
    std::memcpy(xy, p, sizeof(xy));
    // A point or complex whose two parts are both null prints as empty.
    if (xy[0] == DOUBLE_NULL && xy[1] == DOUBLE_NULL) return std::string();
    return "(" + Util::formatDouble(xy[0]) + ", " + Util::formatDouble(xy[1]) + ")";
}

}  // namespace

// Renders one element read from raw bytes. A type's null prints as the empty string, and types
// without a case print empty too. Temporal words go to their formatters as they are, while a
// duration is unpacked first. scale matters only for decimals.
std::string elementText(DATA_TYPE type, int scale, const void* e) {
    const unsigned char* bytes = static_cast<const unsigned char*>(e);
    switch (type) {
        case DT_BOOL: {
            char v = load<char>(e);
            return v == BOOL_NULL ? std::string() : Util::formatBool(v);
        }
        case DT_CHAR: {
            char v = load<char>(e);
            return v == CHAR_NULL ? std::string() : Util::formatChar(v);
        }
        case DT_SHORT: {
            short v = load<short>(e);
            return v == SHORT_NULL ? std::string() : Util::formatShort(v);
        }
        case DT_DURATION: {
            int unit, length;
            unpackDuration(load<int>(e), unit, length);
            return Util::formatDuration(static_cast<DURATION>(unit), length);
        }
        case DT_INT:
        case DT_DATEMINUTE: {
            int v = load<int>(e);
            return v == INT_NULL ? std::string() : Util::formatInt(v);
        }
        case DT_DATE: return Util::formatDate(load<int>(e));
        case DT_MONTH: return Util::formatMonth(load<int>(e));
        case DT_TIME: return Util::formatTime(load<int>(e));
        case DT_MINUTE: return Util::formatMinute(load<int>(e));
        case DT_SECOND: return Util::formatSecond(load<int>(e));
        case DT_DATETIME: return Util::formatDateTime(load<int>(e));
        case DT_DATEHOUR: return Util::formatDateHour(load<int>(e));
        case DT_LONG: {
            long long v = load<long long>(e);
            return v == LONG_NULL ? std::string() : Util::formatLong(v);
        }
        case DT_TIMESTAMP: return Util::formatTimestamp(load<long long>(e));
        case DT_NANOTIME: return Util::formatNanoTime(load<long long>(e));
        case DT_NANOTIMESTAMP: return Util::formatNanoTimestamp(load<long long>(e));
        case DT_FLOAT: {
            float v = load<float>(e);
            return v == FLOAT_NULL ? std::string() : Util::formatFloat(v);
        }
        case DT_DOUBLE: {
            double v = load<double>(e);
            return v == DOUBLE_NULL ? std::string() : Util::formatDouble(v);
        }
        case DT_DECIMAL32: {
            int v = load<int>(e);
            return v == INT_NULL ? std::string() : Util::formatDecimal32(v, scale);
        }
        case DT_DECIMAL64: {
            long long v = load<long long>(e);
            return v == LONG_NULL ? std::string() : Util::formatDecimal64(v, scale);
        }
        case DT_DECIMAL128: {
            int128 v = load<int128>(e);
            return v == INT128_NULL ? std::string() : Util::formatDecimal128(v, scale);
        }
        case DT_UUID: return Util::formatUuid(bytes);
        case DT_IPADDR: return Util::formatIPAddr(bytes);
        case DT_INT128: {
            int128 v = load<int128>(e);
            // For INT128 an all-zero value is the null.
            return v == 0 ? std::string() : Util::formatInt128(bytes);
        }
        case DT_POINT:
        case DT_COMPLEX: return pairText(e);
        default: return std::string();
    }
}

namespace {

constexpr long long NS_PER_DAY = 86400LL * 1000000000LL;

// Nanoseconds per unit; 0 for a type that is not a plain count of a unit.
long long unitOf(DATA_TYPE t, bool& clock) {
    clock = false;
    switch (t) {
        case DT_DATE: return NS_PER_DAY;
        case DT_DATEHOUR: return 3600LL * 1000000000LL;
        case DT_DATEMINUTE: return 60LL * 1000000000LL;
        case DT_DATETIME: return 1000000000LL;
        case DT_TIMESTAMP: return 1000000LL;
        case DT_NANOTIMESTAMP: return 1;
        default: break;
    }
    clock = true;
    switch (t) {
        case DT_MINUTE: return 60LL * 1000000000LL;
        case DT_SECOND: return 1000000000LL;
        case DT_TIME: return 1000000LL;
        case DT_NANOTIME: return 1;
        default: return 0;
    }
}

// Rounds toward minus infinity where C++ truncates. Example: floorDiv(-7, 2) is -4, where -7 / 2
// is -3.
long long floorDiv(long long a, long long b) {
    long long q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// v in units of `from` ns to units of `to` ns, rounding down; null on overflow.
long long rescaleUnits(long long v, long long from, long long to) {
    // A coarser source is multiplied up. Example: DATETIME 5 to TIMESTAMP gives 5000, with
    // overflow or a result equal to LONG_NULL giving null. A finer source is floor-divided, so
    // TIMESTAMP -1 to DATETIME gives -1.
    if (from == to) return v;
    if (from > to) {
        long long r;
        if (__builtin_mul_overflow(v, from / to, &r) || r == LONG_NULL) return LONG_NULL;
        return r;
    }
    return floorDiv(v, to / from);
}

}  // namespace

// Converts n values in place, passing LONG_NULL through. Returns false for a pair it cannot
// convert, such as a time of day to any dated type. Months are counted as year * 12 + month - 1.
// Example: 24241 is year 2020, month index 1, so it becomes the day of February 1, 2020.
bool convertTemporal(DATA_TYPE from, DATA_TYPE to, long long* v, int n) {
    if (from == to) return true;
    bool fromClock, toClock;
    // Months go through their first day.
    if (from == DT_MONTH) {
        for (int i = 0; i < n; ++i) {
            if (v[i] == LONG_NULL) continue;
            long long y = floorDiv(v[i], 12);
            int days = Util::countDays(static_cast<int>(y), static_cast<int>(v[i] - y * 12) + 1, 1);
            v[i] = days == INT_NULL ? LONG_NULL : days;
        }
        return convertTemporal(DT_DATE, to, v, n);
    }
    long long uf = unitOf(from, fromClock);
    if (to == DT_MONTH) {
        // Only a dated type can become a month; it goes through DATE and then its year and month.
        if (uf == 0 || fromClock) return false;
        if (!convertTemporal(from, DT_DATE, v, n)) return false;
        for (int i = 0; i < n; ++i) {
            int y, m, d;
            if (v[i] == LONG_NULL || v[i] < INT_MIN || v[i] > INT_MAX ||
                !Util::getYearMonthDay(static_cast<int>(v[i]), y, m, d))
                v[i] = LONG_NULL;
            else
                v[i] = y * 12LL + m - 1;
        }
        return true;
    }
    long long ut = unitOf(to, toClock);
    // A dated value may become a time of day, keeping only its clock part; the reverse is refused.
    if (uf == 0 || ut == 0 || (fromClock && !toClock)) return false;
    for (int i = 0; i < n; ++i) {
        if (v[i] == LONG_NULL) continue;
        long long x = v[i];
        if (!fromClock && toClock) {
            // The clock part of the moment, in the moment's unit.
            long long perDay = NS_PER_DAY / uf;
            // Example: DATETIME 90000 with perDay 86400 leaves 3600, which becomes 3600 as a
            // SECOND.
            x = x - floorDiv(x, perDay) * perDay;
        }
        v[i] = rescaleUnits(x, uf, ut);
    }
    return true;
}

std::string quoteText(const char* data, size_t len) {
    std::string s;
    s.reserve(len + 2);
    s.push_back('"');
    s.append(data, len);
    s.push_back('"');
    return s;
}

// The length goes in the high 28 bits and the unit in the low 4. Example: unit 3 with length 5
// packs to 5 << 4 | 3 = 83. A null length packs to INT_NULL, and an out-of-range unit or length
// returns false, leaving word untouched.
bool packDuration(int unit, int length, int& word) noexcept {
    if (length == INT_NULL) {
        word = INT_NULL;
        return true;
    }
    if (unit < DU_NS || unit > DU_BUSINESS_DAY || length < -DURATION_LENGTH_MAX || length > DURATION_LENGTH_MAX)
        return false;
    word = static_cast<int>(static_cast<unsigned>(length) << 4) | unit;
    return true;
}

void unpackDuration(int word, int& unit, int& length) noexcept {
    if (word == INT_NULL) {
        unit = DU_NS;
        length = INT_NULL;
        return;
    }
    // The unit is the low 4 bits.
    unit = word & 0xF;
    length = word >> 4;  // arithmetic shift keeps the sign
}

// VOID fills nulls. A Duration scalar is read only when one word is asked for, and a DURATION
// vector copies its words. A MIXED vector is read element by element through this same function.
// Anything else returns false.
bool readDurations(const Constant& value, INDEX start, int len, int* dst) {
    const int type = value.getType();
    if (type == DT_VOID) {
        std::fill(dst, dst + len, INT_NULL);
        return true;
    }
    if (value.isScalar()) {
        const Duration* d = dynamic_cast<const Duration*>(&value);
        if (d == nullptr || len != 1) return false;
        return packDuration(d->getUnit(), d->getLength(), dst[0]);
    }
    // Another DURATION vector holds the same words.
    if (type == DT_DURATION) return value.getInt(start, len, dst);
    if (value.getCategory() != MIXED) return false;
    for (int i = 0; i < len; ++i) {
        ConstantSP e = value.get(start + i);
        if (e.isNull() || !e->isScalar() || !readDurations(*e, 0, 1, dst + i)) return false;
    }
    return true;
}

ConstantSP scalarOf(const Constant& v, INDEX i) {
    DATA_TYPE type = v.getType();
    if (type == DT_DURATION) {
        int word = INT_NULL, unit, length;
        // An index outside v leaves the word null, giving a null duration.
        if (i >= 0 && i < v.size()) word = v.getInt(i);
        unpackDuration(word, unit, length);
        return new Duration(static_cast<DURATION>(unit), length);
    }
    int scale = v.getExtraParam();
    // A symbol element becomes a STRING scalar, and decimals keep v's scale.
    ConstantSP s = Util::createConstant(type == DT_SYMBOL ? DT_STRING : type, scale);
    if (s.isNull()) return s;
    switch (type) {
        case DT_BOOL: s->setBool(v.getBool(i)); return s;
        case DT_DECIMAL32: s->setDecimal32(0, scale, v.getDecimal32(i, scale)); return s;
        case DT_DECIMAL64: s->setDecimal64(0, scale, v.getDecimal64(i, scale)); return s;
        case DT_DECIMAL128: s->setDecimal128(0, scale, v.getDecimal128(i, scale)); return s;
        default: break;
    }
    switch (physOf(type)) {
        case P_CHAR: s->setChar(v.getChar(i)); return s;
        case P_SHORT: s->setShort(v.getShort(i)); return s;
        case P_INT: s->setInt(v.getInt(i)); return s;
        case P_LONG: s->setLong(v.getLong(i)); return s;
        case P_FLOAT: s->setFloat(v.getFloat(i)); return s;
        case P_DOUBLE: s->setDouble(v.getDouble(i)); return s;
        default: break;
    }
    switch (type) {
        case DT_UUID:
        case DT_IPADDR:
        case DT_INT128:
        case DT_POINT:
        // These types are read as 16 raw bytes.
        case DT_COMPLEX: s->setBinary(v.getBinary(i), 16); break;
        case DT_SYMBOL:
        case DT_STRING:
        case DT_BLOB: s->setString(QuorinString(v.getString(i))); break;
        default: return ConstantSP();
    }
    return s;
}

}  // namespace vec
}  // namespace qrn
