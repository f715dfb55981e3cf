// cast and the as* conversions.
//
// Numbers convert with null mapping (out of range gives null, floating to integral truncates);
// decimals round half away from zero when they lose digits; temporals change units with floor
// semantics (a moment before the epoch stays on its own day); integers become temporals as raw
// units and back; any value becomes its text; text parses into numbers (bad text is null).
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ArrayVector.h"
#include "OpSupport.h"
#include "OperatorImp.h"
#include "QuorinString.h"
#include "Scalar.h"
#include "TemporalScalar.h"
#include "ValueText.h"
#include "Vector.h"
#include "ScalarUtil.h"
#include "SystemUtil.h"
#include "VectorUtil.h"
#include "../vectors/VectorCommon.h"

namespace qrn {
namespace op {
namespace {

using kernel::int128;

// Nanoseconds per unit. Moments count from the epoch, clock types from midnight.
struct TemporalUnit {
    // true for moments counted from the epoch, false for clock types counted from midnight.
    bool moment;
    // MONTH has no fixed length in nanoseconds, so it is marked 0 and converted through days.
    long long ns;  // 0 for MONTH
};

// Any non-temporal type gives ns -1, which temporalConvertible and finerTemporal use to reject it.
TemporalUnit unitOf(DATA_TYPE t) {
    switch (t) {
        case DT_DATE: return {true, 86400000000000LL};
        case DT_MONTH: return {true, 0};
        case DT_DATETIME: return {true, 1000000000LL};
        case DT_DATEHOUR: return {true, 3600000000000LL};
        case DT_TIMESTAMP: return {true, 1000000LL};
        case DT_NANOTIMESTAMP: return {true, 1};
        case DT_TIME: return {false, 1000000LL};
        case DT_MINUTE: return {false, 60000000000LL};
        case DT_SECOND: return {false, 1000000000LL};
        case DT_NANOTIME: return {false, 1};
        default: return {false, -1};
    }
}

// Nanoseconds in one day.
constexpr long long DAY_NS = 86400000000000LL;

// Changes n values from one unit to another (both in ns), into D.
template <class D> unsigned changeUnits(const long long* src, int n, long long fromNs, long long toNs, D* dst, bool nulls) {
    // Coarse to fine multiplies by the exact ratio: DATE to DATETIME multiplies by 86400. Fine to
    // coarse floor-divides, so TIMESTAMP to DATETIME divides by 1000, and -1 ms becomes -1 s
    // rather than 0. This keeps a moment before the epoch on its own day.
    if (fromNs >= toNs) return kernel::mulUnits<D>(src, n, fromNs / toNs, dst, nulls);
    return kernel::floorUnits<D>(src, n, toNs / fromNs, dst, nulls);
}

template <class D> unsigned temporalBlock(DATA_TYPE from, DATA_TYPE to, const long long* src, int n, D* dst, bool nulls) {
    TemporalUnit f = unitOf(from), t = unitOf(to);
    std::vector<long long> tmp;
    // A MONTH source goes month to first day as int vectors, then back to long long. From there it
    // is treated as a DATE.
    if (from == DT_MONTH) {
        // Months become the days they start on, then go on as dates.
        std::vector<int> months(n), days(n);
        kernel::convert<long long, int>(src, n, months.data(), nulls);
        kernel::monthsToDays(months.data(), n, days.data(), nulls);
        tmp.resize(n);
        kernel::convert<int, long long>(days.data(), n, tmp.data(), nulls);
        src = tmp.data();
        f = unitOf(DT_DATE);
    }
    // A MONTH target first floors the source to whole days, then maps days to months in int.
    if (to == DT_MONTH) {
        std::vector<long long> days(n);
        changeUnits<long long>(src, n, f.ns, DAY_NS, days.data(), nulls);
        if constexpr (std::is_same_v<D, int>) return kernel::daysToMonths(days.data(), n, dst, nulls);
        else return kernel::K_NULL;
    }
    // Moment to moment and clock to clock are a plain unit change.
    if (f.moment && t.moment) return changeUnits<D>(src, n, f.ns, t.ns, dst, nulls);
    if (!f.moment && !t.moment) return changeUnits<D>(src, n, f.ns, t.ns, dst, nulls);
    // Moment to clock: the part of the day, then the clock's unit.
    std::vector<long long> ofDay(n);
    kernel::timeOfDay<long long>(src, n, DAY_NS / f.ns, 1, ofDay.data(), nulls);
    return changeUnits<D>(ofDay.data(), n, f.ns, t.ns, dst, nulls);
}

// Clock to moment, such as TIME to DATE, is refused because f.moment is false while t.moment is
// true.
bool temporalConvertible(DATA_TYPE from, DATA_TYPE to) {
    TemporalUnit f = unitOf(from), t = unitOf(to);
    if (f.ns < 0 || t.ns < 0) return false;
    if (f.moment && !t.moment) return from != DT_DATE && from != DT_MONTH;  // a date has no clock
    return f.moment == t.moment;
}

// The source is read as long long whatever its width. Only INT or LONG targets are produced.
ConstantSP castTemporal(const Operand& o, DATA_TYPE to, int n, bool sr) {
    return withPhys(physOf(to), [&](auto z) -> ConstantSP {
        using D = decltype(z);
        if constexpr (std::is_same_v<D, int> || std::is_same_v<D, long long>) {
            Result res(to, n, 0);
            D* out = (D*)res.data();
            Reader<long long> r(o, -1);
            unsigned flags = 0;
            for (int start = 0; start < n; start += BLOCK) {
                int len = std::min(BLOCK, n - start);
                kernel::In<long long> in = r.block(start, len);
                // A scalar source is converted once and copied across the block.
                if (in.scalar) {
                    flags |= temporalBlock<D>(o.type, to, in.data, 1, out + start, true);
                    std::fill(out + start + 1, out + start + len, out[start]);
                } else {
                    flags |= temporalBlock<D>(o.type, to, in.data, len, out + start, in.mayHaveNull);
                }
                // A time DATETIME's seconds or NANOTIMESTAMP's nanoseconds cannot hold is refused, not made a null.
                if ((flags & kernel::K_OVERFLOW) && (to == DT_DATETIME || to == DT_NANOTIMESTAMP)) {
                    for (int i = start; i < start + len; ++i) {
                        bool sourceNull = in.scalar ? o.obj->isNull() : o.obj->isNull(i);
                        if (out[i] == kernel::nullOf<D>() && !sourceNull) vec::throwTemporalRange(*o.obj, i, to);
                    }
                }
            }
            return res.finish(flags, sr);
        } else {
            return ConstantSP();
        }
    });
}

// Reads each element as T (decimalScale as for Reader) into a new vector of type `to`.
template <class T> ConstantSP castNumeric(const Operand& o, DATA_TYPE to, int scale, int decimalScale, int n, bool sr) {
    // The Reader may decode straight into out + start, so data is copied only when it came back
    // from somewhere else. Any block that may hold nulls sets K_NULL.
    Result res(to, n, scale);
    T* out = (T*)res.data();
    Reader<T> r(o, decimalScale);
    unsigned flags = 0;
    for (int start = 0; start < n; start += BLOCK) {
        int len = std::min(BLOCK, n - start);
        kernel::In<T> in = r.block(start, len, out + start);
        if (in.scalar) std::fill(out + start, out + start + len, in.data[0]);
        else if (in.data != out + start) std::copy(in.data, in.data + len, out + start);
        flags |= in.mayHaveNull ? kernel::K_NULL : 0;
    }
    return res.finish(flags, sr);
}

// Every numeric or temporal source goes through DOUBLE and then toBool. A scalar is converted once
// and then filled across the block.
ConstantSP castBool(const Operand& o, int n, bool sr) {
    Result res(DT_BOOL, n, 0);
    char* out = (char*)res.data();
    Reader<double> r(o, -1);
    unsigned flags = 0;
    for (int start = 0; start < n; start += BLOCK) {
        int len = std::min(BLOCK, n - start);
        kernel::In<double> in = r.block(start, len);
        int m = in.scalar ? 1 : len;
        flags |= kernel::toBool<double>(in.data, m, out + start, in.mayHaveNull);
        if (in.scalar) std::fill(out + start + 1, out + start + len, out[start]);
    }
    return res.finish(flags, sr);
}

// Any source becomes its text form. An empty text counts as null when setting the flag.
ConstantSP castText(const Operand& o, DATA_TYPE to, int n, bool sr) {
    std::vector<std::string> texts = textsOf(o, n);
    // A SYMBOL vector's element reads back as a STRING; a scalar target keeps its type.
    if (sr && to == DT_SYMBOL) return String::createSymbol(texts[0]);
    Result res(to, n, 0);
    bool anyNull = false;
    for (int i = 0; i < n; ++i) {
        const std::string& s = texts[o.scalar ? 0 : i];
        anyNull |= s.empty();
        res->setString(i, QuorinString(s.data(), s.size()));
    }
    return res.finish(anyNull ? kernel::K_NULL : 0, sr);
}

// Text to numbers: the whole text must be a number (blanks around it allowed), else null.
// Integral targets read integers exactly; other text goes through DOUBLE.
ConstantSP parseNumbers(const Operand& o, DATA_TYPE to, int n, bool sr) {
    std::vector<std::string> texts = textsOf(o, n);
    // A scalar source is parsed only once.
    int m = o.scalar ? 1 : n;
    bool integral = categoryOf(to) == INTEGRAL;
    // Text parses into LONG for integral targets and DOUBLE otherwise. The final castTo then
    // narrows to the target, so out-of-range values follow the numeric cast's null mapping.
    Result tmp(integral ? DT_LONG : DT_DOUBLE, m, 0);
    long long* li = (long long*)tmp.data();
    // li and di are two views of the same buffer; which one is used depends on integral.
    double* di = (double*)tmp.data();
    for (int i = 0; i < m; ++i) {
        const char* s = texts[i].c_str();
        // The text forms of BOOL read back as themselves.
        if (to == DT_BOOL && (texts[i] == "true" || texts[i] == "false")) {
            li[i] = texts[i][0] == 't';
            continue;
        }
        char* end = nullptr;
        errno = 0;
        // Integral targets try strtoll first, so "9007199254740993" stays exact instead of
        // rounding through a double. strtoll skips leading blanks, and a range error sets errno,
        // which sends the text on to strtod.
        long long iv = integral ? std::strtoll(s, &end, 10) : 0;
        bool exact = integral && end != s && errno == 0;
        while (exact && *end == ' ') ++end;
        if (exact && *end == 0) {
            li[i] = iv;
            continue;
        }
        errno = 0;
        // The fallback for integral text such as "12.7" parses it as a double, then truncates it
        // to 12. Values outside about ±9.2e18 become null instead of being cast.
        double v = std::strtod(s, &end);
        bool ok = end != s && errno == 0;
        while (ok && *end == ' ') ++end;
        ok = ok && *end == 0;
        if (integral) li[i] = ok && v > -9.2e18 && v < 9.2e18 ? (long long)v : kernel::nullOf<long long>();
        else di[i] = ok ? v : kernel::nullOf<double>();
    }
    // K_NULL is always passed because any element may have failed to parse. A scalar result is
    // taken from the single parsed element.
    ConstantSP r = castTo(tmp.finish(kernel::K_NULL, false), to, 0);
    return sr ? r->get(0) : r;
}

// Any type not listed is parsed as NANOTIMESTAMP.
long long parseTemporal(DATA_TYPE t, std::string_view s) {
    switch (t) {
        case DT_DATE: return Util::parseDate(s);
        case DT_MONTH: return Util::parseMonth(s);
        case DT_TIME: return Util::parseTime(s);
        case DT_MINUTE: return Util::parseMinute(s);
        case DT_SECOND: return Util::parseSecond(s);
        case DT_DATETIME: return Util::parseDateTime(s);
        case DT_DATEHOUR: return Util::parseDateHour(s);
        case DT_TIMESTAMP: return Util::parseTimestamp(s);
        case DT_NANOTIME: return Util::parseNanoTime(s);
        default: return Util::parseNanoTimestamp(s);
    }
}

// Each text through the type's own parser; text it refuses is null.
ConstantSP parseTemporals(const Operand& o, DATA_TYPE to, int n, bool sr) {
    std::vector<std::string> texts = textsOf(o, n);
    Result res(to, n, 0);
    bool wide = physOf(to) == P_LONG;
    bool anyNull = false;
    for (int i = 0; i < n; ++i) {
        long long v;
        // For DATETIME, well-formed text outside DATETIME's range throws, while badly formed text
        // stores INT_MIN.
        if (to == DT_DATETIME) {
            // Well-formed text of a time DATETIME cannot hold is refused; bad text is null.
            long long seconds;
            bool wellFormed = Util::parseDateTimeSeconds(texts[o.scalar ? 0 : i], seconds);
            if (wellFormed && !vec::fitsDateTime(seconds)) vec::throwTemporalRange(*o.obj, o.scalar ? 0 : i, to);
            v = wellFormed ? seconds : INT_MIN;
        } else if (to == DT_NANOTIMESTAMP) {
            // Likewise for 64-bit nanoseconds, which would otherwise be null without a word.
            __int128 ns;
            // Parses into 128 bits so that an out-of-range nanosecond count is detected before
            // narrowing to 64 bits.
            bool wellFormed = Util::parseNanoTimestampNs(texts[o.scalar ? 0 : i], ns);
            if (wellFormed && !vec::fitsNanoTimestamp(ns)) vec::throwTemporalRange(*o.obj, o.scalar ? 0 : i, to);
            v = wellFormed ? static_cast<long long>(ns) : LLONG_MIN;
        } else {
            v = parseTemporal(to, texts[o.scalar ? 0 : i]);
        }
        // 32-bit temporals keep only the int part of v; the null check is then made on that int.
        if (wide) {
            ((long long*)res.data())[i] = v;
            anyNull |= kernel::isNull(v);
        } else {
            int w = (int)v;
            ((int*)res.data())[i] = w;
            anyNull |= kernel::isNull(w);
        }
    }
    return res.finish(anyNull ? kernel::K_NULL : 0, sr);
}

// UUID, IPADDR and INT128 from text, through each scalar's own parser; bad text is null.
ConstantSP parseBinaries(const Operand& o, DATA_TYPE to, int n, bool sr) {
    std::vector<std::string> texts = textsOf(o, n);
    ConstantSP res = newVector(to, n, 0);
    ConstantSP cell = Util::createConstant(to);
    bool anyNull = false;
    for (int i = 0; i < n; ++i) {
        const std::string& s = texts[o.scalar ? 0 : i];
        // Empty text is set to null without parsing. Otherwise the scalar's own assign decides,
        // and a refusal leaves the cell null.
        if (s.empty() || !cell->assign(ConstantSP(new String(s)))) cell->setNull();
        anyNull |= cell->isNull();
        res->set(i, cell);
    }
    // The null flag is set directly from what the loop saw.
    static_cast<Vector*>(res.get())->setNullFlag(anyNull);
    return sr ? res->get(0) : res;
}

// Each text is parsed at the target scale through the parser for its width. A failed parse stores
// that width's null.
ConstantSP parseDecimals(const Operand& o, DATA_TYPE to, int scale, int n, bool sr) {
    std::vector<std::string> texts = textsOf(o, n);
    Result res(to, n, scale);
    bool anyNull = false;
    for (int i = 0; i < n; ++i) {
        const std::string& s = texts[o.scalar ? 0 : i];
        bool ok;
        if (to == DT_DECIMAL32) {
            int raw;
            ok = Util::parseDecimal32(s, scale, raw);
            ((int*)res.data())[i] = ok ? raw : kernel::nullOf<int>();
        } else if (to == DT_DECIMAL64) {
            long long raw;
            ok = Util::parseDecimal64(s, scale, raw);
            ((long long*)res.data())[i] = ok ? raw : kernel::nullOf<long long>();
        } else {
            int128 raw;
            ok = Util::parseDecimal128(s, scale, raw);
            ((int128*)res.data())[i] = ok ? raw : kernel::nullOf<int128>();
        }
        anyNull |= !ok;
    }
    return res.finish(anyNull ? kernel::K_NULL : 0, sr);
}

// The order of these checks matters: text targets accept any source first; then text sources are
// parsed by target; then numeric and temporal conversions. Anything left is refused.
ConstantSP castFlat(const Operand& o, DATA_TYPE to, int scale, int n, bool sr) {
    DATA_TYPE from = o.type;
    DATA_CATEGORY cf = categoryOf(from), ct = categoryOf(to);
    // A VOID source gives a null of the target type at the requested scale, as a scalar or as n
    // nulls.
    if (from == DT_VOID) {
        if (sr) return nullScalar(to, scale);
        ConstantSP res = Util::createVector(to, n, n, true, scale);
        for (int i = 0; i < n; ++i) res->setNull(i);
        res->setNullFlag(true);
        return res;
    }
    // BLOB is reached here only from text; other sources to BLOB fall through to the refusal.
    if (to == DT_STRING || to == DT_SYMBOL || (to == DT_BLOB && cf == LITERAL)) return castText(o, to, n, sr);
    if (ct == BINARY && cf == LITERAL) return parseBinaries(o, to, n, sr);
    // DURATION is parsed only from a scalar text. Empty or unparsable text gives a null DURATION.
    if (to == DT_DURATION && cf == LITERAL && sr) {
        std::string text = o.obj->getString();
        if (text.empty()) return nullScalar(DT_DURATION, 0);
        Duration* d = Duration::parseDuration(text);
        return d ? ConstantSP(d) : nullScalar(DT_DURATION, 0);
    }
    if (cf == LITERAL && (ct == LOGICAL || ct == INTEGRAL || ct == FLOATING))
        return parseNumbers(o, to, n, sr);
    bool numericSource = cf == LOGICAL || cf == INTEGRAL || cf == FLOATING || cf == DENARY;
    if (to == DT_BOOL && (numericSource || cf == TEMPORAL)) return castBool(o, n, sr);
    // Integral and floating targets read numbers and temporals with scale -1, as plain values. A
    // temporal therefore yields its raw units.
    if ((ct == INTEGRAL || ct == FLOATING) && (numericSource || cf == TEMPORAL)) {
        return withPhys(physOf(to), [&](auto z) { return castNumeric<decltype(z)>(o, to, 0, -1, n, sr); });
    }
    if (ct == DENARY && numericSource) {
        // Decimal targets read at the target scale; by the file's rule, lost digits round half
        // away from zero, so 1.25 at scale 1 becomes 1.3.
        return withPhys(decimalPhys(to), [&](auto z) -> ConstantSP {
            using T = decltype(z);
            if constexpr (std::is_same_v<T, int> || std::is_same_v<T, long long> || std::is_same_v<T, int128>)
                return castNumeric<T>(o, to, scale, scale, n, sr);
            else
                return ConstantSP();
        });
    }
    // Temporal targets come from a convertible temporal, from an integer or BOOL as raw units (5
    // as DATE is raw 5), or from text through the type's parser.
    if (ct == TEMPORAL) {
        if (cf == TEMPORAL && temporalConvertible(from, to)) return castTemporal(o, to, n, sr);
        if (cf == INTEGRAL || cf == LOGICAL)
            return withPhys(physOf(to), [&](auto z) { return castNumeric<decltype(z)>(o, to, 0, -1, n, sr); });
        if (cf == LITERAL) return parseTemporals(o, to, n, sr);
    }
    if (ct == DENARY && cf == LITERAL) return parseDecimals(o, to, scale, n, sr);
    // Everything else is refused, including clock to moment and text to a temporal that is not
    // convertible.
    throwIncompatible(to, from);
}

// An array vector's values change type; its row offsets stay.
ConstantSP castArrayVector(const ConstantSP& v, DATA_TYPE element, int scale) {
    // Only FastArrayVector is handled. Its values are cast recursively, and a copy of its row
    // offsets is reused, so row lengths stay the same.
    const FastArrayVector* av = dynamic_cast<const FastArrayVector*>(v.get());
    if (!av) throwIncompatible((DATA_TYPE)(element + ARRAY_TYPE_BASE), v->getType());
    ConstantSP values = castTo(av->getValueVector(), element, scale);
    VectorSP r = Util::createArrayVector(av->copyIndexVector(), VectorSP(static_cast<Vector*>(values.get())));
    if (r.isNull()) throwIncompatible((DATA_TYPE)(element + ARRAY_TYPE_BASE), v->getType());
    return r;
}

}  // namespace

// Gives the finer of two temporals of the same kind, or VOID when either is not temporal or one is
// a moment and the other a clock. For DATE and TIMESTAMP, 86400e9 ns against 1e6 ns picks
// TIMESTAMP. MONTH always loses, so MONTH and DATE give DATE.
DATA_TYPE finerTemporal(DATA_TYPE a, DATA_TYPE b) {
    TemporalUnit ua = unitOf(a), ub = unitOf(b);
    if (ua.ns < 0 || ub.ns < 0 || ua.moment != ub.moment) return DT_VOID;
    if (ua.ns == 0) return b;  // MONTH is the coarsest moment
    if (ub.ns == 0) return a;
    return ua.ns <= ub.ns ? a : b;
}

ConstantSP castTo(const ConstantSP& v, DATA_TYPE type, int scale) {
    if (v.isNull()) throwRuntime("The value to cast is empty.");
    Util::checkValueNesting();  // tuples cast element by element
    // An array of decimals keeps its scale: it is the scale of every element.
    DATA_TYPE element = (int)type >= ARRAY_TYPE_BASE ? (DATA_TYPE)(type - ARRAY_TYPE_BASE) : type;
    // Non-decimal targets force scale 0, so the same-type check below ignores whatever scale was
    // passed.
    if (!isDecimal(element)) scale = 0;
    if (isDecimal(element) && (scale < 0 || scale > decimalMaxScale(element)))
        throwRuntime("Scale out of bound (valid range: [0, " + std::to_string(decimalMaxScale(element)) +
                     "], but get: " + std::to_string(scale) + ")");
    DATA_FORM form = v->getForm();
    if (form == DF_TABLE || form == DF_DICTIONARY || form == DF_SET)
        throwRuntime("cast does not accept a " + Util::getDataFormString(form) + ".");
    if ((int)type >= ARRAY_TYPE_BASE) {
        // Same type and, for decimals, same scale: the value is returned through getValue without
        // any conversion.
        if (v->getType() == type && (!isDecimal(element) || v->getExtraParam() == scale)) return v->getValue();
        return castArrayVector(v, element, scale);
    }
    if (v->getType() == type && (!isDecimal(type) || v->getExtraParam() == scale)) return v->getValue();
    // An ANY target keeps each element as an item of its own. A scalar is returned as its value.
    if (type == DT_ANY) {
        // Every element becomes an item of its own.
        if (v->isScalar()) return v->getValue();
        int n = v->size();
        ConstantSP res = Util::createVector(DT_ANY, n, n);
        for (int i = 0; i < n; ++i) res->set(i, v->get(i));
        return res;
    }
    // A tuple is cast one element at a time through this function. The null flag is set regardless
    // of content.
    if (isTuple(v)) {
        // Elements one by one into a typed vector.
        int n = v->size();
        ConstantSP res = Util::createVector(type, n, n, true, scale);
        if (res.isNull()) throwIncompatible(type, DT_ANY);
        for (int i = 0; i < n; ++i) res->set(i, castTo(v->get(i), type, scale));
        res->setNullFlag(true);
        return res;
    }
    // Flat data runs through castFlat. A pair gets its form back, and a matrix is rebuilt with the
    // source's shape.
    Operand o = operandOf(v);
    ConstantSP r = castFlat(o, type, scale, o.size, o.scalar);
    if (v->isPair()) r->setForm(DF_PAIR);
    else if (v->isMatrix()) r = matrixLike(r, v);
    return r;
}

}  // namespace op

// A negative code packs the type in its low 16 bits and the scale in bits 16 to 30: a code
// carrying scale 4 gives (packed >> 16) & 0x7FFF = 4. A non-negative code is the type itself, with
// scale 0.
ConstantSP OperatorImp::cast(const ConstantSP& v, const ConstantSP& code) {
    if (code.isNull() || !code->isScalar()) throw RuntimeException("The target of cast must be a type code.");
    int packed = code->getInt();
    DATA_TYPE type = (DATA_TYPE)(packed < 0 ? packed & 0xFFFF : packed);
    int scale = packed < 0 ? (packed >> 16) & 0x7FFF : 0;
    return op::castTo(v, type, scale);
}
ConstantSP OperatorImp::cast(Heap*, const ConstantSP& v, const ConstantSP& code) { return cast(v, code); }

// Fixed-type shortcuts into castTo, all with scale 0.
ConstantSP OperatorImp::asInt(const ConstantSP& v, const ConstantSP&) { return op::castTo(v, DT_INT, 0); }
ConstantSP OperatorImp::asLong(const ConstantSP& v, const ConstantSP&) { return op::castTo(v, DT_LONG, 0); }
ConstantSP OperatorImp::date(const ConstantSP& v, const ConstantSP&) { return op::castTo(v, DT_DATE, 0); }
ConstantSP OperatorImp::timestamp(const ConstantSP& v, const ConstantSP&) { return op::castTo(v, DT_TIMESTAMP, 0); }
ConstantSP OperatorImp::asDouble(const ConstantSP& v, const ConstantSP&) { return op::castTo(v, DT_DOUBLE, 0); }
ConstantSP OperatorImp::asSymbol(const ConstantSP& v, const ConstantSP&) { return op::castTo(v, DT_SYMBOL, 0); }
ConstantSP OperatorImp::asString(const ConstantSP& v, const ConstantSP&) { return op::castTo(v, DT_STRING, 0); }
ConstantSP OperatorImp::asDecimal128(const ConstantSP& v, const ConstantSP& scale) {
    // The scale must be a non-null scalar. Its range is checked in castTo against DECIMAL128's
    // maximum scale.
    if (scale.isNull() || !scale->isScalar() || scale->isNull())
        throw RuntimeException("asDecimal128 needs an integer scale.");
    return op::castTo(v, DT_DECIMAL128, scale->getInt());
}

}  // namespace qrn
