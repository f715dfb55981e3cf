/*
 * Parses comma-separated quotation records into per-column stores shaped by an empty table's
 * schema, and hands the counted rows back as a table, as dictionaries grouped by a symbol column,
 * or as raw value arrays. setSchema turns each schema column into a Column with a kind and, for
 * integers, a stored null and a valid range, and buildPlan makes one Step per column.
 * appendCombineQuotation calls reserveRow whenever the per-record slots are full, which also
 * repoints the steps at them, then tries readPlanned on a padded copy of the record. If that
 * declines, dropPartial undoes the partial row and readGeneral rereads it field by field through
 * takeField, throwing through refuse on a bad field. Text and array columns append to growing
 * buffers and keep cumulative end offsets per record, which dropPartial, columnVector and the
 * accessors all read back.
 */
#include "QuotationHandler.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <unordered_map>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "ContainerUtil.h"
#include "QuorinString.h"
#include "Dictionary.h"
#include "Exceptions.h"
#include "Scalar.h"
#include "SubTable.h"
#include "Table.h"
#include "TypeTraits.h"
#include "Util.h"
#include "Vector.h"
#include "VectorUtil.h"

namespace qrn {

namespace {

bool isText(DATA_TYPE t) { return t == DT_STRING || t == DT_SYMBOL; }

// Integral and temporal types, stored as integers of their width.
bool isIntegral(DATA_TYPE t) {
    if (t == DT_DECIMAL32 || t == DT_DECIMAL64) return false;  // scaled: not an integer count
    Phys p = physOf(t);
    return p == P_CHAR || p == P_SHORT || p == P_INT || p == P_LONG;
}

bool isFloating(DATA_TYPE t) { return t == DT_FLOAT || t == DT_DOUBLE; }

// Whole-text decimal integer within the type's range; the null sentinel is not a value.
bool inRange(DATA_TYPE t, long long v) {
    // DT_BOOL gets its own range of 0 and 1, since its char storage would otherwise allow any char
    // value.
    if (t == DT_BOOL) return v == 0 || v == 1;
    bool ok = true;
    // Element types without integer storage leave ok true, so only integer storage gets a bound
    // check; the lower bound excludes the type's null, so a text equal to the null's number is
    // refused.
    withPhys(physOf(t), [&](auto zero) {
        using T = decltype(zero);
        if constexpr (std::is_integral_v<T> && sizeof(T) <= 8) {
            ok = v > static_cast<long long>(nullOf<T>()) && v <= static_cast<long long>(std::numeric_limits<T>::max());
        }
    });
    return ok;
}

// Full reading for texts the fast path gives up on: the field is copied so strtoll has a
// terminated string, only signs and digits may appear, and strtoll must take the whole text
// without a range error.
bool parseIntegerSlow(DATA_TYPE t, const char* begin, const char* end, long long& out) {
    std::string text(begin, end);
    // The filter refuses whitespace, which strtoll would otherwise skip.
    if (text.empty() || text.find_first_not_of("+-0123456789") != std::string::npos) return false;
    errno = 0;
    char* stop = nullptr;
    long long v = std::strtoll(text.c_str(), &stop, 10);
    // errno catches values beyond long long; stop catches texts such as "1-2" that strtoll reads
    // only in part.
    if (errno != 0 || stop != text.c_str() + text.size()) return false;
    if (!inRange(t, v)) return false;
    out = v;
    return true;
}

// Fast path: at most 18 digits are accumulated directly, for example "-42" gives v = 42 and then
// -42, which is range checked. An empty field, a lone sign, more than 18 digits or any non-digit
// goes to parseIntegerSlow, which decides them.
bool parseInteger(DATA_TYPE t, const char* begin, const char* end, long long& out) {
    // A sign and up to 18 digits cannot overflow; anything else takes the general reading.
    const char* p = begin;
    bool negative = p < end && *p == '-';
    if (p < end && (*p == '-' || *p == '+')) ++p;
    // p == end covers both an empty field and a sign with no digits after it.
    if (p == end || end - p > 18) return parseIntegerSlow(t, begin, end, out);
    long long v = 0;
    for (; p < end; ++p) {
        // Unsigned arithmetic makes any char below '0' wrap to a large value, so one comparison
        // rejects chars on both sides of the digit range.
        unsigned digit = static_cast<unsigned char>(*p) - '0';
        if (digit > 9) return parseIntegerSlow(t, begin, end, out);
        v = v * 10 + digit;
    }
    if (negative) v = -v;
    if (!inRange(t, v)) return false;
    out = v;
    return true;
}

// Full reading for fields the digits-first road in parseFloating declines: only signs, digits, a
// point and exponent letters reach strtod, and acceptance rests on the whole text being read and
// the result being finite.
bool parseFloatingSlow(const char* begin, const char* end, double& out) {
    std::string text(begin, end);
    if (text.empty() || text.find_first_not_of("+-.0123456789eE") != std::string::npos) return false;
    errno = 0;
    char* stop = nullptr;
    double v = std::strtod(text.c_str(), &stop);
    if (stop != text.c_str() + text.size() || !std::isfinite(v)) return false;
    out = v;
    return true;
}

bool parseFloating(const char* begin, const char* end, double& out) {
    // Digits first (after one sign): no text form of a non-number, both readings round alike.
    const char* p = begin;
    const char* digits = p;
    // A '+' is stepped over because from_chars does not accept it; a '-' stays in p since
    // from_chars reads it itself.
    if (p < end && *p == '+')
        digits = ++p;  // then no second sign
    else if (p < end && *p == '-')
        digits = p + 1;
    if (digits < end && ((*digits >= '0' && *digits <= '9') || *digits == '.')) {
        double v;
        auto [stop, error] = std::from_chars(p, end, v);
        // The field must be read whole and be finite; otherwise the slower reading gets the
        // original text, sign included.
        if (error == std::errc() && stop == end && std::isfinite(v)) {
            out = v;
            return true;
        }
    }
    return parseFloatingSlow(begin, end, out);
}

// The column's integral values narrowed to the element type, as a vector of it.
VectorSP integralVector(DATA_TYPE t, const long long* values, int n) {
    // Integer columns are kept as long long and narrowed here element by element; values were
    // range checked on parsing and nulls are the type's own null, so each stored value fits T.
    VectorSP v = Util::createVector(t, 0, n);
    withPhys(physOf(t), [&](auto zero) {
        using T = decltype(zero);
        if constexpr (std::is_integral_v<T> && sizeof(T) <= 8) {
            std::vector<T> narrow(values, values + n);
            if constexpr (std::is_same_v<T, char>) {
                // DT_BOOL shares char storage with DT_CHAR but is appended through appendBool.
                if (t == DT_BOOL)
                    v->appendBool(narrow.data(), n);
                else
                    v->appendChar(narrow.data(), n);
            } else if constexpr (std::is_same_v<T, short>) {
                v->appendShort(narrow.data(), n);
            } else if constexpr (std::is_same_v<T, int>) {
                v->appendInt(narrow.data(), n);
            } else {
                v->appendLong(narrow.data(), n);
            }
        }
    });
    return v;
}

// The largest value of an integral element type.
long long integralMax(DATA_TYPE t) {
    // Stays 0 for element types without integer storage.
    long long max = 0;
    withPhys(physOf(t), [&](auto zero) {
        using T = decltype(zero);
        if constexpr (std::is_integral_v<T> && sizeof(T) <= 8) max = static_cast<long long>(std::numeric_limits<T>::max());
    });
    return max;
}

// Exact short decimals: at most 15 digits and no exponent make an integer below 2^53 and a
// power of ten that doubles hold exactly, so one division rounds as a full reading does.
// Read up to the field's end (a "," or `end`, returned in stop); anything else is left to the
// full reading (false, nothing read).
inline bool shortDecimal(const char* p, const char* end, double& out, const char*& stop) {
    static constexpr double POWERS[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    bool negative = *p == '-';
    if (negative) ++p;
    unsigned long long m = 0;
    int digits = 0, fraction = 0;
    const char* q = p;
    while (q < end && static_cast<unsigned>(*q - '0') <= 9) m = m * 10 + static_cast<unsigned>(*q++ - '0');
    digits = static_cast<int>(q - p);
    if (q < end && *q == '.') {
        const char* f = ++q;
        while (q < end && static_cast<unsigned>(*q - '0') <= 9) m = m * 10 + static_cast<unsigned>(*q++ - '0');
        fraction = static_cast<int>(q - f);
        digits += fraction;
    }
    // Rejects no digits at all (a lone "-" or "."), more than 15, and any other char at the
    // field's end such as an exponent or a second point. Example: "-12.50" gives m = 1250 and
    // fraction 2, so v = 1250 / 100 = 12.5 and out = -12.5.
    if (digits == 0 || digits > 15 || (q < end && *q != ',')) return false;
    double v = static_cast<double>(m) / POWERS[fraction];
    out = negative ? -v : v;
    stop = q;
    return true;
}

// The number of eight digit values (0..9, the first in the lowest byte) of a word.
inline unsigned long long wordDigitsValue(uint64_t x) {
    x = (x * 10) + (x >> 8);  // pairs, the first byte the most significant (little endian)
    // The two masked products join the pairs into four digit values and those into the eight digit
    // value, left in the upper 32 bits; for example digit values 1 to 8, the first in the lowest
    // byte, give 12345678.
    return (((x & 0x000000FF000000FFull) * (100 + (1000000ull << 32))) +
            (((x >> 16) & 0x000000FF000000FFull) * (1 + (10000ull << 32)))) >>
           32;
}

// Eight digit characters in one word (the first character in the lowest byte), read at once:
// false (nothing read) unless all eight are digits.
inline bool eightDigits(uint64_t x, unsigned long long& out) {
    // Every byte 0x30..0x39: high nibble 3, and adding 6 keeps it there.
    if (((x & 0xF0F0F0F0F0F0F0F0ull) | (((x + 0x0606060606060606ull) & 0xF0F0F0F0F0F0F0F0ull) >> 4)) !=
        0x3333333333333333ull)
        return false;
    // Subtracting '0' from every byte at once causes no borrow between bytes, because each byte
    // was just checked to be a digit.
    out = wordDigitsValue(x - 0x3030303030303030ull);
    return true;
}

// The null of an integral element type, as stored.
long long integralNull(DATA_TYPE t) {
    // Bool columns store CHAR_NULL for an empty field; setSchema gives them the range 0..1 apart
    // from this null.
    if (t == DT_BOOL) return CHAR_NULL;
    long long null = 0;
    withPhys(physOf(t), [&](auto zero) {
        using T = decltype(zero);
        if constexpr (std::is_integral_v<T> && sizeof(T) <= 8) null = static_cast<long long>(nullOf<T>());
    });
    return null;
}

// Row numbers narrowed to int, used by dictOfTables as an index vector into each column.
VectorSP rowIndexVector(const std::vector<INDEX>& rows) {
    VectorSP v = Util::createVector(DT_INT, 0, static_cast<INDEX>(rows.size()));
    std::vector<int> ints(rows.begin(), rows.end());
    v->appendInt(ints.data(), static_cast<int>(ints.size()));
    return v;
}

// Raised when an indicator table's row count does not match the records it is joined to.
[[noreturn]] void wrongSize() { throw RuntimeException("Wrong indicator size."); }

}  // namespace

// A new Column list is built first and members are assigned only after every column is accepted,
// so a refused type throws with the handler's earlier schema and records untouched.
void QuotationHandler::setSchema(Heap*, const TableSP& emptyTable, int symbolColumn, int sourceTypeColumn,
                                 int reserved) {
    std::vector<Column> columns;
    for (int i = 0; i < emptyTable->columns(); ++i) {
        Column c;
        c.name = emptyTable->getColumnName(i);
        c.type = emptyTable->getColumnType(i);
        c.isArray = isArrayType(c.type);
        // Array type codes sit ARRAY_TYPE_BASE above their element type.
        c.element = c.isArray ? static_cast<DATA_TYPE>(c.type - ARRAY_TYPE_BASE) : c.type;
        // Symbols are parsed and stored as text; columnVector turns them back into a symbol vector
        // from the column's original type.
        if (c.element == DT_SYMBOL) c.element = DT_STRING;
        // Arrays accept only numeric elements; scalar columns also accept text.
        bool known = c.isArray ? isIntegral(c.element) || isFloating(c.element)
                               : isText(c.element) || isIntegral(c.element) || isFloating(c.element);
        if (!known)
            throw RuntimeException("Quotation records can't hold column " + c.name + " of type " +
                                   Util::getDataTypeString(c.type) + ".");
        c.kind = isText(c.element)          ? Kind::Text
                 : c.element == DT_FLOAT    ? Kind::Float
                 : c.element == DT_DOUBLE   ? Kind::Double
                                            : Kind::Integral;
        if (c.kind == Kind::Integral) {
            c.null = integralNull(c.element);
            // The accepted range runs from one above the stored null to the storage maximum; bool
            // is 0..1.
            c.low = c.element == DT_BOOL ? 0 : c.null + 1;
            c.high = c.element == DT_BOOL ? 1 : integralMax(c.element);
        }
        columns.push_back(std::move(c));
    }
    schema_ = emptyTable;
    symbolIndex_ = symbolColumn;
    sourceTypeIndex_ = sourceTypeColumn;
    reserved_ = reserved;
    columns_ = std::move(columns);
    // The new columns have no storage yet; capacity_ 0 makes the next append call reserveRow,
    // which sizes the slots and points the plan's steps at them.
    rows_ = 0;
    capacity_ = 0;
    nulledNow_.clear();
    // buildPlan runs after columns_ is assigned because each step keeps a pointer into that
    // vector.
    buildPlan();
}

// One step per column, in column order, for readPlanned. Scalar text, double and integer columns
// get their own op; float and array columns get none here and keep the op a Step starts with.
void QuotationHandler::buildPlan() {
    plan_.clear();
    for (Column& c : columns_) {
        Step s;
        s.column = &c;
        if (!c.isArray && c.kind == Kind::Text) s.op = Op::Text;
        if (!c.isArray && c.kind == Kind::Double) s.op = Op::Double;
        if (!c.isArray && c.kind == Kind::Integral) {
            s.op = Op::Integral;
            // Temporal columns are marked wide, so readPlanned first tries eight digits at once
            // for them.
            s.wide = categoryOf(c.element) == TEMPORAL;
            s.low = c.low;
            s.high = c.high;
            s.null = c.null;
        }
        plan_.push_back(s);
    }
}

// Full reading of one field between begin and end into out: text as a view into the record, an
// integer, a double, or for arrays the list of blank-separated elements. Returns false on text
// that does not read; an empty scalar field sets out.null and returns true.
bool QuotationHandler::parseField(const Column& column, const char* begin, const char* end, Field& out) {
    out.null = begin == end;
    if (column.isArray) {
        // An empty array field is not null: it is a record with zero elements.
        out.null = false;
        out.ints.clear();
        out.doubles.clear();
        const char* p = begin;
        while (p < end) {
            // Elements are split at single blanks; a leading blank or two blanks in a row make an
            // empty element that the number readers refuse.
            const char* q = p;
            while (q < end && *q != ' ') ++q;
            // Float and double arrays both read as doubles here; takeField narrows floats when
            // appending.
            if (column.kind != Kind::Integral) {
                double d;
                if (!parseFloating(p, q, d)) return false;
                out.doubles.push_back(d);
            } else {
                long long i;
                if (!parseInteger(column.element, p, q, i)) return false;
                out.ints.push_back(i);
            }
            if (q == end) break;
            p = q + 1;
            if (p == end) return false;  // a trailing blank leaves an empty element
        }
        return true;
    }
    switch (column.kind) {
        // The view points into the caller's record and is valid only while that record is.
        case Kind::Text: out.s = std::string_view(begin, static_cast<size_t>(end - begin)); return true;
        case Kind::Integral: return out.null || parseInteger(column.element, begin, end, out.i);
        default: return out.null || parseFloating(begin, end, out.d);
    }
}

// Only a column's first null is recorded, so nulledNow_ lists exactly the columns whose hasNull
// this record turned on and dropPartial can turn just those off.
inline void QuotationHandler::markNull(Column& column) {
    if (column.hasNull) return;
    column.hasNull = true;
    nulledNow_.push_back(&column);
}

// Grows the per-record slots of scalar columns and the ends of array columns to 64 rows or double
// the capacity; array values and text characters grow separately as they append.
void QuotationHandler::reserveRow() {
    if (rows_ < capacity_) return;
    capacity_ = std::max<INDEX>(64, capacity_ * 2);
    size_t size = static_cast<size_t>(capacity_);
    for (Column& c : columns_) {
        if (c.isArray) {
            c.ends.resize(size);
            continue;
        }
        switch (c.kind) {
            case Kind::Text: c.textEnds.resize(size); break;
            case Kind::Integral: c.ints.resize(size); break;
            case Kind::Float: c.floats.resize(size); break;
            case Kind::Double: c.doubles.resize(size); break;
        }
    }
    // Resizing can move slot storage, so every step's slots pointer is set again; readPlanned
    // writes through these pointers without further checks.
    for (Step& s : plan_) {
        switch (s.op) {
            case Op::Text: s.slots = s.column->textEnds.data(); break;
            case Op::Integral: s.slots = s.column->ints.data(); break;
            case Op::Double: s.slots = s.column->doubles.data(); break;
            case Op::Other: break;
        }
    }
}

// Reads the field starting at p for record row and stores it; the field ends at the first ','
// before end. Returns the position of that ',' or end, or nullptr when the field does not read.
// Scalar integers and floating values first try short roads, and whatever they decline falls to
// parseField at the bottom.
[[gnu::always_inline]] inline const char* QuotationHandler::takeField(Column& column, INDEX row, const char* p,
                                                                     const char* end) {
    if (!column.isArray && column.kind == Kind::Integral) {
        // One digit (flags, kinds, a zero order number) needs no loop.
        if (end - p >= 2 && p[1] == ',' && static_cast<unsigned>(*p - '0') <= 9) {
            long long value = *p - '0';
            // Example: a '7' in a bool column is above high 1 and refuses the record.
            if (value < column.low || value > column.high) return nullptr;
            column.ints[row] = value;
            return p + 1;
        }
        // Sign and digits read in one pass up to the field's end; anything else is read whole below.
        const char* q = p;
        bool negative = q < end && *q == '-';
        if (q < end && (*q == '-' || *q == '+')) ++q;
        const char* digits = q;
        unsigned long long v = 0, eight;
        // Long numbers (times) eight digits at a time; up to 18 digits cannot overflow.
        for (int round = 0; round < 2 && end - q >= 8; ++round, q += 8) {
            // The loop runs only while eight bytes remain before end, so these loads read nothing
            // past the body.
            uint64_t word;
            std::memcpy(&word, q, sizeof(word));
            if (!eightDigits(word, eight)) break;
            v = v * 100000000 + eight;
        }
        while (q < end && static_cast<unsigned>(*q - '0') <= 9) v = v * 10 + static_cast<unsigned>(*q++ - '0');
        // Accepted only when the digits reach the field's end and number at most 18; a sign with
        // no digits, other chars or longer numbers fall through to the full reading. Example:
        // "-300" gives v = 300 and value -300, which a short column takes and a char column
        // refuses.
        if ((q == end || *q == ',') && q - digits <= 18) {
            // q == p means no sign and no digits, so the field is empty and stores the column's
            // null.
            if (q == p) {
                column.ints[row] = column.null;
                markNull(column);
                return q;
            }
            if (q > digits) {
                long long value = negative ? -static_cast<long long>(v) : static_cast<long long>(v);
                // An out-of-range value refuses the record directly; the full reading would refuse
                // it too.
                if (value < column.low || value > column.high) return nullptr;
                column.ints[row] = value;
                return q;
            }
        }
    } else if (!column.isArray && column.kind != Kind::Text) {
        const char* q = p;
        double v;
        const char* stop = nullptr;
        // An empty field reads as DOUBLE_NULL; float columns get FLOAT_NULL below instead.
        if (q == end || *q == ',') {
            stop = q;
            v = DOUBLE_NULL;
        } else {
            // Digits first (after one sign): no text form of a non-number takes the short roads.
            const char* digits = q;
            if (*q == '+')
                digits = ++q;
            else if (*q == '-')
                digits = q + 1;
            if (digits < end && (static_cast<unsigned>(*digits - '0') <= 9 || *digits == '.')) {
                // shortDecimal gets q, which still holds a '-' but not a '+'; when it declines,
                // from_chars reads exponents and longer numbers, and must end at the field's end
                // with a finite value.
                if (!shortDecimal(q, end, v, stop)) {
                    auto [last, error] = std::from_chars(q, end, v);
                    if (error == std::errc() && (last == end || *last == ',') && std::isfinite(v)) stop = last;
                }
            }
        }
        // stop stays null when neither road took the field, which then goes to the full reading
        // below.
        if (stop != nullptr) {
            bool null = stop == p;
            if (null) markNull(column);
            if (column.kind == Kind::Double)
                column.doubles[row] = v;
            else
                column.floats[row] = null ? FLOAT_NULL : static_cast<float>(v);
            return stop;
        }
    } else if (!column.isArray) {
        // A text field is everything up to the next ','. Its characters append to the column's
        // buffer and textEnds[row] holds the cumulative end, so "AB" then "C" give ends 2 and 3.
        const char* q = static_cast<const char*>(std::memchr(p, ',', static_cast<size_t>(end - p)));
        if (q == nullptr) q = end;
        if (q == p) markNull(column);
        size_t size = static_cast<size_t>(q - p);
        if (column.chars.size() - column.charsUsed < size)
            column.chars.resize(std::max(column.chars.size() * 2, column.charsUsed + size + 64));
        std::memcpy(column.chars.data() + column.charsUsed, p, size);
        column.charsUsed += size;
        column.textEnds[row] = column.charsUsed;
        return q;
    }
    // Arrays, and numbers the short roads do not take: the field whole, read in full.
    const char* q = static_cast<const char*>(std::memchr(p, ',', static_cast<size_t>(end - p)));
    if (q == nullptr) q = end;
    if (!parseField(column, p, q, scratch_)) return nullptr;
    if (!column.isArray) {
        if (scratch_.null) markNull(column);
        switch (column.kind) {
            case Kind::Integral: column.ints[row] = scratch_.null ? column.null : scratch_.i; break;
            case Kind::Float: column.floats[row] = scratch_.null ? FLOAT_NULL : static_cast<float>(scratch_.d); break;
            default: column.doubles[row] = scratch_.null ? DOUBLE_NULL : scratch_.d; break;
        }
        return q;
    }
    // Values append only after parseField has read the whole field into scratch_, so a bad element
    // adds nothing; values of earlier fields of a refused record are left for dropPartial.
    switch (column.kind) {
        case Kind::Integral: column.ints.insert(column.ints.end(), scratch_.ints.begin(), scratch_.ints.end()); break;
        case Kind::Float:
            for (double d : scratch_.doubles) column.floats.push_back(static_cast<float>(d));
            break;
        default: column.doubles.insert(column.doubles.end(), scratch_.doubles.begin(), scratch_.doubles.end()); break;
    }
    size_t size = column.kind == Kind::Integral ? column.ints.size()
                  : column.kind == Kind::Float  ? column.floats.size()
                                                : column.doubles.size();
    // ends[row] is the cumulative element count: rows of 2, 0 and 3 elements give ends 2, 2 and 5.
    column.ends[row] = static_cast<int>(size);
    return q;
}

// Undoes what a record being read appended before it was counted: array values past the last
// counted row's end, text characters past the last counted text end, and null flags this record
// turned on. Scalar slots need no undo, since the uncounted row is overwritten by the next record.
void QuotationHandler::dropPartial() {
    for (Column& c : columns_) {
        if (c.isArray) {
            size_t keep = rows_ == 0 ? 0 : static_cast<size_t>(c.ends[rows_ - 1]);
            c.ints.resize(std::min(c.ints.size(), keep));
            c.floats.resize(std::min(c.floats.size(), keep));
            c.doubles.resize(std::min(c.doubles.size(), keep));
        } else if (c.kind == Kind::Text) {
            c.charsUsed = rows_ == 0 ? 0 : c.textEnds[rows_ - 1];
        }
    }
    for (Column* c : nulledNow_) c->hasNull = false;
}

// The partial row is undone before throwing, so the handler keeps its last complete record.
void QuotationHandler::refuse(std::string_view body) {
    dropPartial();
    throw RuntimeException("Invalid quotation record: " + std::string(body));
}

// takeField kept out of the planned reader's loop (arrays and FLOAT columns).
const char* QuotationHandler::takeOtherField(Column& column, INDEX row, const char* p, const char* end) {
    return takeField(column, row, p, end);
}

namespace {
// Room kept after a copied record for the added ',' and zeros, so the 8- and 16-byte loads and
// copies past a field's end stay inside the buffer.
constexpr size_t RECORD_PADDING = 32;
// The exact powers of ten also used by shortDecimal, indexed by the number of fraction digits.
constexpr double DECIMAL_POWERS[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                     1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

// The first "," or zero at or after p (there is one within the padding).
inline const char* quotationFieldEnd(const char* p) {
#if defined(__SSE2__)
    // Each 16-byte block gives a bit mask of its ',' and zero bytes, and the lowest set bit is the
    // first match. On a padded record a match comes before the buffer ends.
    const __m128i comma = _mm_set1_epi8(','), zero = _mm_setzero_si128();
    for (;; p += 16) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        unsigned mask = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(x, comma), _mm_cmpeq_epi8(x, zero))));
        if (mask != 0) return p + __builtin_ctz(mask);
    }
#else
    while (*p != ',' && *p != '\0') ++p;
    return p;
#endif
}
}  // namespace

// Reads a whole record in one pass over the plan, writing straight into row rows_'s slots. Returns
// false, leaving partial writes to dropPartial, on anything its short roads do not take, instead
// of refusing the record.
bool QuotationHandler::readPlanned(std::string_view body) {
    // The record is copied and ended with a "," and zeros: every field ends at a ",", the last at
    // the added one, and loads of a word past a field stay inside the buffer.
    size_t size = body.size();
    // 64 extra bytes let records of similar size reuse the buffer without resizing.
    if (record_.size() < size + RECORD_PADDING) record_.resize(size + RECORD_PADDING + 64);
    char* buffer = record_.data();
    std::memcpy(buffer, body.data(), size);
    buffer[size] = ',';
    std::memset(buffer + size + 1, 0, 16);
    const char* recordEnd = buffer + size;
    const char* p = buffer;
    INDEX row = rows_;
    // A char less "0", in 64 bits: a digit is at most 9, a "," is COMMA (no widening in the loops).
    auto digitAt = [](const char* at) { return static_cast<uint64_t>(static_cast<unsigned char>(*at)) - '0'; };
    constexpr uint64_t COMMA = static_cast<uint64_t>(',') - '0';
    // Steps and fields pair one to one; after each field p moves past its ','.
    for (const Step *s = plan_.data(), *stepsEnd = s + plan_.size(); s != stepsEnd; ++s) {
        const char* q = p;
        unsigned long long v = 0;
        switch (s->op) {
            case Op::Integral: {
                // Up to 18 digits cannot overflow; a sign, more digits or an empty field are read
                // below. Time counts: eight digits at once first.
                if (s->wide) {
                    // The padding makes this 8-byte load valid even for the record's last field.
                    uint64_t x;
                    std::memcpy(&x, q, sizeof(x));
                    if (eightDigits(x, v)) q += 8;
                } else if (q[1] == ',' && digitAt(q) <= 9) {
                    // One digit (flags, kinds, a zero order number) needs no loop.
                    v = digitAt(q);
                    if (v > static_cast<unsigned long long>(s->high)) return false;
                    static_cast<long long*>(s->slots)[row] = static_cast<long long>(v);
                    ++q;
                    break;
                }
                // After a wide read the loop continues with the digits that follow; the length
                // test below counts from p, so the first eight are among the 18.
                uint64_t d = digitAt(q);
                for (; d <= 9; d = digitAt(++q)) v = v * 10 + d;
                if (q != p) {
                    // Digits must end exactly at a ','; more than 18 digits or a value above high
                    // fail here, and the general reader then decides.
                    if (d != COMMA || q - p > 18 || v > static_cast<unsigned long long>(s->high)) return false;
                    static_cast<long long*>(s->slots)[row] = static_cast<long long>(v);
                    break;
                }
                // No digit and an immediate ',' is an empty field.
                if (d == COMMA) {
                    static_cast<long long*>(s->slots)[row] = s->null;
                    markNull(*s->column);
                    break;
                }
                // A sign: the range tested both ways.
                bool negative = *q == '-';
                // A '+' is not stepped over, so it meets no digits and fails to the general
                // reader.
                q += negative;
                const char* digits = q;
                for (; (d = digitAt(q)) <= 9; ++q) v = v * 10 + d;
                // Subtracting 1 wraps a digit count of 0 to the largest size_t, so one test
                // refuses both no digits and more than 18.
                if (d != COMMA || static_cast<size_t>(q - digits) - 1 >= 18) return false;
                long long value = negative ? -static_cast<long long>(v) : static_cast<long long>(v);
                if (value < s->low || value > s->high) return false;
                static_cast<long long*>(s->slots)[row] = value;
                break;
            }
            case Op::Double: {
                // At most 15 digits and no exponent: an exact integer divided by an exact power of
                // ten, as the general reader's short road reads them.
                bool negative = *q == '-';
                q += negative;
                const char* digits = q;
                unsigned long long m = 0;
                uint64_t d;
                for (; (d = digitAt(q)) <= 9; ++q) m = m * 10 + d;
                size_t count = static_cast<size_t>(q - digits), fraction = 0;
                if (*q == '.') {
                    const char* f = ++q;
                    for (; (d = digitAt(q)) <= 9; ++q) m = m * 10 + d;
                    fraction = static_cast<size_t>(q - f);
                    count += fraction;
                }
                // d holds the char after the last digit run, so the field must end there; an
                // exponent, a second point or a '+' fails here.
                if (d != COMMA) return false;
                double* slot = static_cast<double*>(s->slots) + row;
                // count - 1 < 15 keeps 1 to 15 digits, a count of 0 wrapping to a large value.
                // Example: "3.25" gives m = 325 and fraction 2, so 325 / 100 = 3.25.
                if (count - 1 < 15) {
                    // (below 10^15: the signed conversion is exact and shorter)
                    double value = static_cast<double>(static_cast<long long>(m)) / DECIMAL_POWERS[fraction];
                    *slot = negative ? -value : value;
                } else if (q == p) {
                    *slot = DOUBLE_NULL;
                    markNull(*s->column);
                } else {
                    return false;
                }
                break;
            }
            case Op::Text: {
                Column& c = *s->column;
                // A zero byte inside the body also stops the scan, and the test below then fails
                // the record to the general reader.
                q = quotationFieldEnd(p);
                if (*q != ',') return false;
                size_t n = static_cast<size_t>(q - p);
                if (n == 0) markNull(c);
                // Copied 16 bytes at a time: room for the overshoot.
                if (c.chars.size() - c.charsUsed < n + 16) c.chars.resize(std::max(c.chars.size() * 2, c.charsUsed + n + 64));
                char* to = c.chars.data() + c.charsUsed;
                // Whole 16-byte blocks are copied, so up to 15 bytes past the field are read from
                // the padded record and written into the room reserved above; charsUsed counts
                // only the n real ones.
                for (size_t k = 0; k < n; k += 16) std::memcpy(to + k, p + k, 16);
                c.charsUsed += n;
                static_cast<size_t*>(s->slots)[row] = c.charsUsed;
                break;
            }
            case Op::Other:
                // recordEnd is the added ',', so takeField sees the same field end as in the body.
                q = takeOtherField(*s->column, row, p, recordEnd);
                if (q == nullptr || *q != ',') return false;
                break;
        }
        p = q + 1;
    }
    // True only when the last step ended at the added ','; extra fields leave p short of it, and
    // missing fields make a later step read the zeros and fail.
    return p == recordEnd + 1;
}

// Field-by-field reading straight from body, without padding, used when the planned pass is off or
// declined; any bad field or wrong field count refuses the record with an exception.
void QuotationHandler::readGeneral(std::string_view body) {
    const char* p = body.data();
    const char* end = p + body.size();
    // Every field but the last ends at a ",", the last at the record's end: tested apart, no
    // per-field test of which one it is.
    Column* column = columns_.data();
    // columns_ is not empty here; appendCombineQuotation counts records of an empty schema without
    // reading them.
    Column* last = column + (columns_.size() - 1);
    INDEX row = rows_;
    for (;; ++column) {
        const char* q = takeField(*column, row, p, end);
        // A field reaching end before the last column means too few fields; a last field stopping
        // at a ',' means too many.
        if (q == nullptr || (q == end) != (column == last)) refuse(body);
        if (column == last) break;
        p = q + 1;
    }
}

// Appends one record as row rows_.
void QuotationHandler::appendCombineQuotation(std::string_view body) {
    if (schema_.isNull()) throw RuntimeException("The quotation handler has no schema.");
    // Growing before any field is read keeps every slot write in range.
    if (rows_ == capacity_) reserveRow();
    // Only this record's null marks are kept in nulledNow_, so a refusal undoes just them.
    nulledNow_.clear();
    // Fields go to the slots of row rows_ as they parse, and count once all have read; a refused
    // record takes back what it appended to texts and arrays.
    if (columns_.empty()) {
        ++rows_;
        return;
    }
    if (!planned_ || !readPlanned(body)) {
        // The planned pass may have appended text and array values and set null flags; they are
        // taken back and the marks forgotten before the full reading starts again.
        dropPartial();
        nulledNow_.clear();
        readGeneral(body);
    }
    // The row counts only after every field has read; a refused record has already thrown.
    ++rows_;
}

// Builds a library vector from a column's stored values, count being rows_ for scalar columns and
// the total element count for arrays; array columns are then wrapped with their cumulative ends.
VectorSP QuotationHandler::columnVector(const Column& column) const {
    VectorSP values;
    // An array column's elements, else one value per record.
    int count = static_cast<int>(!column.isArray ? rows_ : rows_ == 0 ? 0 : column.ends[rows_ - 1]);
    switch (column.kind) {
        case Kind::Text: {
            std::vector<QuorinString> texts;
            texts.reserve(static_cast<size_t>(count));
            size_t from = 0;
            // Each text is rebuilt from cumulative ends: row r spans from the previous end to
            // textEnds[r].
            for (int r = 0; r < count; ++r) {
                size_t to = column.textEnds[r];
                texts.emplace_back(column.chars.data() + from, to - from);
                from = to;
            }
            values = Util::createVector(DT_STRING, 0, count);
            if (count != 0) values->appendString(texts.data(), count);
            break;
        }
        case Kind::Integral: values = integralVector(column.element, column.ints.data(), count); break;
        case Kind::Float:
            values = Util::createVector(DT_FLOAT, 0, count);
            values->appendFloat(column.floats.data(), count);
            break;
        case Kind::Double:
            values = Util::createVector(DT_DOUBLE, 0, count);
            values->appendDouble(column.doubles.data(), count);
            break;
    }
    // The null flag is set only when some record had an empty field in this column.
    if (column.hasNull) values->setNullFlag(true);
    if (column.isArray) {
        VectorSP ends = Util::createVector(DT_INT, 0, rows_);
        ends->appendInt(column.ends.data(), static_cast<int>(rows_));
        VectorSP array = Util::createArrayVector(ends, values);
        if (array.isNull()) throw RuntimeException("Quotation records: inconsistent array column " + column.name + ".");
        return array;
    }
    // Symbol columns were held as text; the strings are appended to a new symbol vector.
    if (column.type == DT_SYMBOL) {
        VectorSP symbols = Util::createVector(DT_SYMBOL, 0, values->size());
        symbols->append(values);
        return symbols;
    }
    return values;
}

// Builds a new table of all counted records, one vector per column in schema order.
TableSP QuotationHandler::getTable() const {
    if (schema_.isNull()) throw RuntimeException("The quotation handler has no schema.");
    std::vector<std::string> names;
    std::vector<ConstantSP> cols;
    for (const Column& c : columns_) {
        names.push_back(c.name);
        cols.push_back(columnVector(c));
    }
    return Util::createTable(names, cols);
}

// Groups record numbers by the symbol column's value in order of first appearance: symbols A, B, A
// give symbols A, B with rows {0, 2} and {1}. Results are appended to the given vectors, so
// callers pass them empty.
void QuotationHandler::rowsBySymbol(std::vector<std::string>& symbols, std::vector<std::vector<INDEX>>& rows) const {
    std::unordered_map<std::string, size_t> slot;
    const Column& column = columns_.at(symbolIndex_);
    // A text column is read as views without building a vector; other types go through a built
    // vector's string form.
    VectorSP other = column.kind == Kind::Text ? VectorSP() : columnVector(column);
    std::vector<std::string_view> texts;
    if (other.isNull()) textValues(symbolIndex_, texts);
    for (INDEX r = 0; r < rows_; ++r) {
        std::string s = other.isNull() ? std::string(texts[r]) : other->getString(r);
        auto [it, fresh] = slot.emplace(s, symbols.size());
        if (fresh) {
            symbols.push_back(s);
            rows.emplace_back();
        }
        rows[it->second].push_back(r);
    }
}

// Maps each symbol to a dictionary of its latest record, from column name to value.
DictionarySP QuotationHandler::getDict() const {
    TableSP table = getTable();
    std::vector<std::string> symbols;
    std::vector<std::vector<INDEX>> rows;
    rowsBySymbol(symbols, rows);
    DictionarySP out = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP());
    for (size_t i = 0; i < symbols.size(); ++i) {
        // rows[i] is ascending, so its back is the symbol's last record.
        INDEX last = rows[i].back();
        DictionarySP row = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP());
        for (int c = 0; c < table->columns(); ++c)
            row->set(new String(table->getColumnName(c)), table->getColumn(c)->get(last));
        out->set(new String(symbols[i]), row);
    }
    return out;
}

// Maps each symbol to a table of its rows taken from table; the grouping comes from the handler's
// own symbol column, so table must hold one row per record in record order.
DictionarySP QuotationHandler::dictOfTables(const TableSP& table) const {
    std::vector<std::string> symbols;
    std::vector<std::vector<INDEX>> rows;
    rowsBySymbol(symbols, rows);
    DictionarySP out = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP());
    for (size_t i = 0; i < symbols.size(); ++i) {
        ConstantSP index = rowIndexVector(rows[i]);
        std::vector<std::string> names;
        std::vector<ConstantSP> cols;
        for (int c = 0; c < table->columns(); ++c) {
            names.push_back(table->getColumnName(c));
            cols.push_back(table->getColumn(c)->get(index));
        }
        out->set(new String(symbols[i]), Util::createTable(names, cols));
    }
    return out;
}

DictionarySP QuotationHandler::getTickDict() const { return dictOfTables(getTable()); }

// Returns table extended by every column of out after its first; out must have exactly one row per
// record, and a null out leaves table as it is.
TableSP QuotationHandler::withColumnsOf(const TableSP& table, const TableSP& out) const {
    if (out.isNull()) return table;
    if (out->size() != table->size()) wrongSize();
    std::vector<std::string> names;
    std::vector<ConstantSP> cols;
    for (int c = 0; c < table->columns(); ++c) {
        names.push_back(table->getColumnName(c));
        cols.push_back(table->getColumn(c));
    }
    // Column 0 of out is not taken.
    for (int c = 1; c < out->columns(); ++c) {
        names.push_back(out->getColumnName(c));
        cols.push_back(out->getColumn(c)->getValue());
    }
    return Util::createTable(names, cols);
}

TableSP QuotationHandler::getTickTableWithIndicator(const TableSP& out) const { return withColumnsOf(getTable(), out); }

TableSP QuotationHandler::getSnapshotBarTableWithIndicator(const TableSP& out) const {
    return withColumnsOf(getTable(), out);
}

DictionarySP QuotationHandler::getTickDictWithIndicator(const TableSP& out) const {
    return dictOfTables(getTickTableWithIndicator(out));
}

DictionarySP QuotationHandler::getSnapshotBarDictWithIndicator(const TableSP& out) const {
    return dictOfTables(getSnapshotBarTableWithIndicator(out));
}

// Joins two indicator tables of different lengths to the records: entrustOut holds one row per
// record whose source type reads 0, tradeOut one per other record, each in record order. Each
// indicator column is spread over all records, with nulls for records of the other kind, and the
// result is grouped by symbol.
DictionarySP QuotationHandler::getEntrustTradeDictWithIndicator(const TableSP& entrustOut,
                                                                 const TableSP& tradeOut) const {
    TableSP table = getTable();
    // Which output row each record takes: entrust records the next of entrustOut, the others of tradeOut.
    std::vector<INDEX> entrustRow(rows_, -1), tradeRow(rows_, -1);
    INDEX entrusts = 0, trades = 0;
    const ConstantSP& kinds = table->getColumn(sourceTypeIndex_);
    // Example: kinds 0, 1, 0 give entrustRow 0, -1, 1 and tradeRow -1, 0, -1, so entrustOut needs
    // 2 rows and tradeOut 1.
    for (INDEX r = 0; r < rows_; ++r) {
        if (kinds->getInt(r) == 0)
            entrustRow[r] = entrusts++;
        else
            tradeRow[r] = trades++;
    }
    if (!entrustOut.isNull() && entrustOut->size() != entrusts) wrongSize();
    if (!tradeOut.isNull() && tradeOut->size() != trades) wrongSize();
    std::vector<std::string> names;
    std::vector<ConstantSP> cols;
    for (int c = 0; c < table->columns(); ++c) {
        names.push_back(table->getColumnName(c));
        cols.push_back(table->getColumn(c));
    }
    // A null out table adds no columns; column 0 of each out is skipped as in withColumnsOf.
    for (const auto& [out, take] : {std::make_pair(entrustOut, &entrustRow), std::make_pair(tradeOut, &tradeRow)}) {
        if (out.isNull()) continue;
        for (int c = 1; c < out->columns(); ++c) {
            // The record of the other kind gets a null cell.
            const ConstantSP& source = out->getColumn(c);
            // One null constant of the column's type fills every cell for records of the other
            // kind.
            ConstantSP null = Util::createConstant(source->getType());
            null->setNull();
            VectorSP column = Util::createVector(source->getType(), 0, rows_);
            for (INDEX r = 0; r < rows_; ++r) column->append((*take)[r] < 0 ? null : source->get((*take)[r]));
            names.push_back(out->getColumnName(c));
            cols.push_back(column);
        }
    }
    return dictOfTables(Util::createTable(names, cols));
}

namespace {
[[noreturn]] void notOfKind(const std::string& name) {
    throw RuntimeException("Quotation records: column " + name + " is not of the kind asked for.");
}
}  // namespace

// Raw per-record slots of a scalar integer column; only the first rows_ entries are records, nulls
// as the column's stored null.
const long long* QuotationHandler::integralValues(int column) const {
    const Column& c = columns_.at(column);
    if (c.isArray || c.kind != Kind::Integral) notOfKind(c.name);
    return c.ints.data();
}

// Raw per-record slots of a scalar double column; only the first rows_ entries are records.
const double* QuotationHandler::doubleValues(int column) const {
    const Column& c = columns_.at(column);
    if (c.isArray || c.kind != Kind::Double) notOfKind(c.name);
    return c.doubles.data();
}

// Returns one record's elements of a double array column and their count, from the cumulative
// ends. Example: with ends 2, 2 and 5, row 2 starts at 2 with count 3 and row 1 has count 0.
const double* QuotationHandler::doubleArrayValues(int column, INDEX row, int& count) const {
    const Column& c = columns_.at(column);
    if (!c.isArray || c.kind != Kind::Double || row < 0 || row >= rows_) notOfKind(c.name);
    const int begin = row == 0 ? 0 : c.ends[row - 1];
    count = c.ends[row] - begin;
    return c.doubles.data() + begin;
}

// Fills out with views into the column's character buffer, one per record; they hold only until
// later appends grow or overwrite that buffer.
void QuotationHandler::textValues(int column, std::vector<std::string_view>& out) const {
    const Column& c = columns_.at(column);
    if (c.isArray || c.kind != Kind::Text) notOfKind(c.name);
    out.clear();
    size_t from = 0;
    for (INDEX r = 0; r < rows_; ++r) {
        size_t to = c.textEnds[r];
        out.emplace_back(c.chars.data() + from, to - from);
        from = to;
    }
}

// Forgets all records but keeps the schema, the plan and the reserved storage.
void QuotationHandler::clear() {
    // The per-record slots stay for the next records.
    for (Column& c : columns_) {
        if (c.isArray) {
            c.ints.clear();
            c.floats.clear();
            c.doubles.clear();
        }
        // Text characters are overwritten from the start by the next records.
        c.charsUsed = 0;
        c.hasNull = false;
    }
    rows_ = 0;
}

}  // namespace qrn
