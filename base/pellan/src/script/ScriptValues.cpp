/*
 * Turns parsed literals and reserved names into runtime values, builds vectors, tuples and
 * dictionaries from evaluated items, and maps operators to their kernels. Its core is an unboxed
 * scalar path: plainRaw and rawOf read INT, LONG, DOUBLE and BOOL scalars into a RawScalar,
 * rawArithmetic computes or declines, and box or assignRawInPlace turn the result back into an
 * object, reusing an existing one only when nothing else holds it. Lookups into text-keyed
 * dictionaries and JIT class instances keep per-site guesses in SlotHint, MemberCache and
 * EntryCache, updated through atomics so threads may share them. Each fast routine reports a miss
 * by false, None or an empty result, and the caller then takes the general OperatorImp route,
 * which index, readIndex, writeIndex and assignIndex wrap with table locking and write refusals.
 */
#include "ScriptValues.h"

#include <cmath>
#include <typeinfo>
#include <unordered_map>

#include "AnyVector.h"
#include "BasicTable.h"
#include "Concurrent.h"
#include "ContainerUtil.h"
#include "Dictionary.h"
#include "Exceptions.h"
#include "Expression.h"
#include "Jit.h"
#include "OOClass.h"
#include "OperatorImp.h"
#include "Scalar.h"
#include "ScalarUtil.h"
#include "Session.h"
#include "StringVector.h"
#include "Table.h"
#include "TemporalScalar.h"
#include "Vector.h"
#include "VectorUtil.h"
#include "../containers/TextKeyedEntries.h"

namespace qrn::script {

namespace {

std::unordered_map<std::string, int> buildConstants() {
    std::unordered_map<std::string, int> out;
    // Forms and categories first, so a type of the same name (DICTIONARY,
    // COMPLEX) takes its place.
    for (int form = DF_SCALAR; form <= DF_CHUNK; ++form)
        if (form != DF_DICTIONARY) out[Util::getDataFormString(form)] = form;
    // The loop skips the dictionary form's own name, so the form is reachable only as DICT.
    out["DICT"] = DF_DICTIONARY;
    for (int c = NOTHING; c <= DENARY; ++c) out[Util::getCategoryString(c)] = c;
    out["VAR"] = VAR;
    out["SHARED"] = SHARED;
    out["DEF"] = DEF;
    for (int type = DT_VOID; type <= DT_OBJECT; ++type) {
        std::string name = Util::getDataTypeString(type);
        // Placeholder type names are skipped so that UNKNOWN never resolves to a constant.
        if (name == "UNKNOWN") continue;
        out[name] = type;
        // Every type but VOID also gets an array name; for example INT adds INT[] mapped to
        // ARRAY_TYPE_BASE plus the INT code.
        if (type != DT_VOID) out[name + "[]"] = ARRAY_TYPE_BASE + type;
    }
    return out;
}

}  // namespace

// Returns a new INT scalar holding the code for a reserved name, or an empty pointer when the name
// is not one. The table is built once, on the first call, as a function-local static, whose
// initialisation C++ makes thread-safe.
ConstantSP namedConstant(const std::string& name) {
    static const std::unordered_map<std::string, int> kConstants = buildConstants();
    auto it = kConstants.find(name);
    if (it == kConstants.end()) return ConstantSP();
    return new Int(it->second);
}

// Names the columns of a table assembled from args: a table argument supplies all of its columns
// and keeps their names, any other argument supplies one column and takes names[i] if non-empty.
// For args (t with 3 columns, x, y) and names ("", "a", "b"), x lands in column 3 and gets "a", y
// in column 4 and gets "b". Non-tables are ignored, and positions past the table's end are never
// named.
void nameColumns(const ConstantSP& table, const std::vector<ConstantSP>& args, const std::vector<std::string>& names) {
    if (table.isNull() || !table->isTable()) return;
    auto* t = static_cast<Table*>(table.get());
    int column = 0;
    for (size_t i = 0; i < args.size(); ++i) {
        bool isTable = !args[i].isNull() && args[i]->isTable();
        if (!isTable && i < names.size() && !names[i].empty() && column < t->columns())
            t->setColumnName(column, names[i]);
        // column advances by the width each argument contributed, so it always points at the next
        // argument's first column.
        column += isTable ? static_cast<Table*>(args[i].get())->columns() : 1;
    }
}

// Null literals become typed nulls, with the LitType value passed as the data type code, so the
// two enumerations must keep the same numbering; a null VOID is the shared null object.
ConstantSP literalValue(const Literal& lit) {
    if (lit.isNull) {
        if (lit.type == LitType::Void) return Expression::null_;
        return Util::createNullConstant(static_cast<int>(lit.type));
    }
    // Integral, boolean and temporal literals carry their payload in i, narrowed by the casts
    // below except for Long, Timestamp, NanoTime and NanoTimestamp, which keep all 64 bits; Float
    // and Double read d, and String, Symbol and Duration read s.
    const long long i = lit.i;
    switch (lit.type) {
        case LitType::Void: return Expression::null_;
        case LitType::Bool: return new Bool(static_cast<char>(i));
        case LitType::Char: return new Char(static_cast<char>(i));
        case LitType::Short: return new Short(static_cast<short>(i));
        case LitType::Int: return new Int(static_cast<int>(i));
        case LitType::Long: return new Long(i);
        case LitType::Date: return new Date(static_cast<int>(i));
        case LitType::Month: return new Month(static_cast<int>(i));
        case LitType::Time: return new Time(static_cast<int>(i));
        case LitType::Minute: return new Minute(static_cast<int>(i));
        case LitType::Second: return new Second(static_cast<int>(i));
        case LitType::DateTime: return new DateTime(static_cast<int>(i));
        case LitType::DateHour: return new DateHour(static_cast<int>(i));
        case LitType::Timestamp: return new Timestamp(i);
        case LitType::NanoTime: return new NanoTime(i);
        case LitType::NanoTimestamp: return new NanoTimestamp(i);
        case LitType::Float: return new Float(static_cast<float>(lit.d));
        case LitType::Double: return new Double(lit.d);
        case LitType::String: return new String(lit.s);
        case LitType::Symbol: return String::createSymbol(lit.s);
        case LitType::Duration: return new Duration(Duration::getDuration(lit.s), static_cast<int>(i));
    }
    // Reached only when lit.type holds a value outside the enumerators handled above.
    throw RuntimeException("Unknown literal type");
}

namespace {

// Rank in the numeric widening order, -1 for other types.
int numericRank(DATA_TYPE t) {
    // Widening order BOOL < CHAR < SHORT < INT < LONG < FLOAT < DOUBLE; of two numeric types,
    // commonScalarType keeps the higher.
    switch (t) {
        case DT_BOOL: return 0;
        case DT_CHAR: return 1;
        case DT_SHORT: return 2;
        case DT_INT: return 3;
        case DT_LONG: return 4;
        case DT_FLOAT: return 5;
        case DT_DOUBLE: return 6;
        default: return -1;
    }
}

// The one type scalars of these types share; DT_ANY when there is none.
// VOID items (untyped nulls) take the type of the others.
DATA_TYPE commonScalarType(const std::vector<ConstantSP>& items) {
    // Equal types pass whatever their kind, so two STRING items give STRING, while STRING mixed
    // with INT gives DT_ANY. For [1, 2.5, NULL] the INT seeds common, DOUBLE ranks higher and
    // replaces it, and the VOID is skipped, giving DT_DOUBLE. An empty list, a list of only
    // untyped nulls, or any non-scalar item also gives DT_ANY.
    DATA_TYPE common = DT_VOID;
    for (const ConstantSP& v : items) {
        if (!v->isScalar()) return DT_ANY;
        DATA_TYPE t = v->getType();
        if (t == DT_VOID || t == common) continue;
        if (common == DT_VOID) {
            common = t;
            continue;
        }
        int a = numericRank(common), b = numericRank(t);
        if (a < 0 || b < 0) return DT_ANY;
        if (b > a) common = t;
    }
    return common == DT_VOID ? DT_ANY : common;
}

// Keeps each item as its own object in a DT_ANY vector of the same length, the fallback when the
// items share no scalar type.
ConstantSP anyVector(std::vector<ConstantSP>& items) {
    VectorSP v = Util::createVector(DT_ANY, static_cast<INDEX>(items.size()));
    for (size_t k = 0; k < items.size(); ++k) v->set(static_cast<INDEX>(k), items[k]);
    return v;
}

}  // namespace

ConstantSP makeVector(std::vector<ConstantSP>& items) {
    DATA_TYPE t = commonScalarType(items);
    if (t == DT_ANY) return anyVector(items);
    // Only the first item's extra parameter becomes the vector's scale; the vector starts empty
    // with room for every item and is filled by append.
    int scale = items.empty() ? 0 : items[0]->getExtraParam();
    VectorSP v = Util::createVector(t, 0, static_cast<INDEX>(items.size()), true, scale);
    // A type createVector cannot build as a typed vector falls back to an any-vector rather than
    // failing.
    if (!v) return anyVector(items);
    for (const ConstantSP& item : items)
        if (!v->append(item)) throw RuntimeException("A vector item does not fit the vector's type");
    return v;
}

// The caller's vector is handed over with std::move and should not be read afterwards.
ConstantSP makeTuple(std::vector<ConstantSP>& items) { return new AnyVector(std::move(items), false); }

// Keys must be scalars of one shared type, while values may mix, which gives a DT_ANY value type.
// keys and values are read in parallel, so values needs at least as many items as keys.
ConstantSP makeDictionary(std::vector<ConstantSP>& keys, std::vector<ConstantSP>& values) {
    // An empty literal is the usual string -> any context dictionary.
    DATA_TYPE keyType = DT_STRING;
    DATA_TYPE valueType = DT_ANY;
    if (!keys.empty()) {
        keyType = commonScalarType(keys);
        if (keyType == DT_ANY) throw RuntimeException("The keys of a dictionary must be scalars of one type");
        valueType = commonScalarType(values);
    }
    // Each SYMBOL side gets its own new symbol base; any other type passes an empty pointer.
    SymbolBaseSP keySymbols = keyType == DT_SYMBOL ? Util::createSymbolBase() : SymbolBaseSP();
    SymbolBaseSP valueSymbols = valueType == DT_SYMBOL ? Util::createSymbolBase() : SymbolBaseSP();
    ObjectPtr<Dictionary> d = Util::createDictionary(keyType, keySymbols, valueType, valueSymbols);
    // createDictionary gives null for a key type it cannot build a dictionary on, reported here by
    // name.
    if (!d) throw RuntimeException("A dictionary cannot have keys of type " + Util::getDataTypeString(keyType));
    // An entry the dictionary refuses aborts the whole literal with an exception.
    for (size_t k = 0; k < keys.size(); ++k)
        if (!d->set(keys[k], values[k])) throw RuntimeException("A dictionary entry does not fit the dictionary's types");
    return d;
}

ConstantSP makeString(const std::string& text) { return new String(text); }
ConstantSP makeBool(bool value) { return new Bool(value ? 1 : 0); }
// Both return shared singletons by reference, so no object is allocated per use; openEnd's null is
// also the second operand assignIndex passes to OperatorImp::at for a mask.
const ConstantSP& openEnd() { return Expression::null_; }
const ConstantSP& nothing() { return Expression::void_; }

// Returns nullptr for any Op without a kernel here, which the caller has to check before calling.
OperatorFn operatorFunction(Op op) {
    switch (op) {
        case Op::Add: return &OperatorImp::add;
        case Op::Sub: return &OperatorImp::sub;
        case Op::Mul: return &OperatorImp::multiply;
        case Op::Div: return &OperatorImp::divide;
        case Op::Ratio: return &OperatorImp::ratio;
        case Op::Mod: return &OperatorImp::mod;
        case Op::Pow: return &OperatorImp::power;
        case Op::Lt: return &OperatorImp::lt;
        case Op::Le: return &OperatorImp::le;
        case Op::Gt: return &OperatorImp::gt;
        case Op::Ge: return &OperatorImp::ge;
        case Op::Eq: return &OperatorImp::equal;
        case Op::Ne: return &OperatorImp::ne;
        case Op::And: return &OperatorImp::logicalAnd;
        case Op::Or: return &OperatorImp::logicalOr;
        case Op::BitAnd: return &OperatorImp::bitAnd;
        case Op::BitOr: return &OperatorImp::bitOr;
        case Op::BitXor: return &OperatorImp::bitXor;
        case Op::In: return &OperatorImp::in;
        case Op::Neg: return &OperatorImp::neg;
        case Op::Not: return &OperatorImp::logicalNot;
        default: return nullptr;
    }
}

namespace {

// Stores a comparison's outcome as a BOOL of 0 or 1 in out.l. Any other op returns false with out
// untouched, which is how Div, Pow and the rest, falling into rawArithmetic's default branches,
// are sent back to the kernels.
template <class T>
bool compareRaw(Op op, T x, T y, RawScalar& out) {
    bool r;
    switch (op) {
        case Op::Lt: r = x < y; break;
        case Op::Le: r = x <= y; break;
        case Op::Gt: r = x > y; break;
        case Op::Ge: r = x >= y; break;
        case Op::Eq: r = x == y; break;
        case Op::Ne: r = x != y; break;
        default: return false;
    }
    out.type = DT_BOOL;
    out.l = r;
    return true;
}

}  // namespace

// The operators rawArithmetic can answer; this list has to match the cases there and in
// compareRaw, or callers would try the raw path for ops it always declines.
bool isRawOperator(Op op) {
    switch (op) {
        case Op::Add: case Op::Sub: case Op::Mul:
        case Op::Lt: case Op::Le: case Op::Gt: case Op::Ge: case Op::Eq: case Op::Ne:
            return true;
        default:
            return false;
    }
}

namespace {
// typeid gives the dynamic class, so a subclass fails the address test and is left to rawOf's
// virtual reads. On a null value out's type and value are written before false is returned, so out
// must not be read after false. Example: an Int holding INT_MIN is INT's null and gives false.
[[gnu::always_inline]] inline bool plainRaw(const Constant& v, RawScalar& out) {
    // The type field picks the one plain class to compare with; the type objects are compared by
    // address (a miss only costs the slow path); the null of each plain class is its sentinel value.
    const std::type_info* cls = &typeid(v);
    switch (v.getType()) {
        case DT_DOUBLE:
            if (cls != &typeid(Double)) return false;
            out.d = static_cast<const Double&>(v).getRawValue();
            out.type = DT_DOUBLE;
            return out.d != DOUBLE_NULL;
        case DT_LONG:
            if (cls != &typeid(Long)) return false;
            out.l = static_cast<const Long&>(v).getRawValue();
            out.type = DT_LONG;
            return out.l != LLONG_MIN;
        case DT_INT: {
            if (cls != &typeid(Int)) return false;
            const int x = static_cast<const Int&>(v).getRawValue();
            out.l = x;
            out.type = DT_INT;
            return x != INT_MIN;
        }
        case DT_BOOL: {
            if (cls != &typeid(Bool)) return false;
            const char x = static_cast<const Bool&>(v).getRawValue();
            out.l = x;
            out.type = DT_BOOL;
            return x != CHAR_NULL;
        }
        default: return false;
    }
}
}  // namespace

bool rawOfPlain(const Constant& v, RawScalar& out) { return plainRaw(v, out); }

bool rawOf(const ConstantSP& value, RawScalar& out) {
    // The plain classes are read directly; classes built on them may override the reads.
    if (plainRaw(*value, out)) return true;
    if (!value->isScalar()) return false;
    const DATA_TYPE t = value->getType();
    // CHAR, SHORT, FLOAT and every other type are declined and go to the kernels.
    if (t != DT_INT && t != DT_LONG && t != DT_DOUBLE && t != DT_BOOL) return false;
    // Nulls are declined, so after a true result out never holds a null marker.
    if (value->isNull()) return false;
    out.type = t;
    if (t == DT_DOUBLE) out.d = value->getDouble();
    else if (t == DT_BOOL) out.l = value->getBool() != 0;
    else out.l = value->getLong();
    return true;
}

// The common scalar cases without the kernels' block machinery; anything
// unusual (overflow, non-finite results, other types) goes to them.
bool rawArithmetic(Op op, const RawScalar& a, const RawScalar& b, RawScalar& out) {
    // BOOL compares as 0 and 1; its arithmetic gives other types, which the kernels decide.
    if ((a.type == DT_BOOL || b.type == DT_BOOL) && (op == Op::Add || op == Op::Sub || op == Op::Mul)) return false;
    // Integer path for INT, LONG and BOOL operands; BOOL only reaches it for comparisons, the
    // arithmetic case having returned above.
    if (a.type != DT_DOUBLE && b.type != DT_DOUBLE) {
        const long long x = a.l, y = b.l;
        long long r;
        bool overflow;
        switch (op) {
            case Op::Add: overflow = __builtin_add_overflow(x, y, &r); break;
            case Op::Sub: overflow = __builtin_sub_overflow(x, y, &r); break;
            case Op::Mul: overflow = __builtin_mul_overflow(x, y, &r); break;
            default: return compareRaw(op, x, y, out);
        }
        // An overflow of 64-bit arithmetic is declined, leaving the result to the kernels.
        if (overflow) return false;
        if (a.type == DT_INT && b.type == DT_INT) {
            // Two INTs must stay within INT: 2147483647 + 1 exceeds INT_MAX and is declined, and
            // -2147483647 - 1 equals INT_MIN, INT's null marker, so it is declined too rather than
            // read back as null.
            if (r <= INT_MIN || r > INT_MAX) return false;
            out.type = DT_INT;
        } else {
            // Mixed INT and LONG operands give LONG, and LLONG_MIN, LONG's null marker, is
            // declined.
            if (r == LLONG_MIN) return false;
            out.type = DT_LONG;
        }
        out.l = r;
        return true;
    }
    // With either side DOUBLE the integer operand is converted to double, so 3 < 3.5 is compared
    // in double.
    const double x = a.type == DT_DOUBLE ? a.d : static_cast<double>(a.l);
    const double y = b.type == DT_DOUBLE ? b.d : static_cast<double>(b.l);
    double r;
    switch (op) {
        case Op::Add: r = x + y; break;
        case Op::Sub: r = x - y; break;
        case Op::Mul: r = x * y; break;
        default: return compareRaw(op, x, y, out);
    }
    // Infinite or NaN results, such as 1e308 * 10, are declined so the kernels decide how to
    // represent them.
    if (!std::isfinite(r)) return false;
    out.type = DT_DOUBLE;
    out.d = r;
    return true;
}

// Anything but INT, LONG and BOOL is boxed as a DOUBLE from r.d, so r.type must be one of the four
// types rawArithmetic produces.
ConstantSP box(const RawScalar& r) {
    switch (r.type) {
        case DT_INT: return new Int(static_cast<int>(r.l));
        case DT_LONG: return new Long(r.l);
        case DT_BOOL: return new Bool(r.l ? 1 : 0);
        default: return new Double(r.d);
    }
}

namespace {

// Overwrites the value inside an existing scalar object instead of allocating one. count is the
// object's reference count and holders the references the caller knows of; any extra reference
// means another holder shares the object and would see the change, so the write is refused. The
// type must match exactly: an Int cannot take a LONG result. With holders 1, an Int also held by a
// second variable has count 2 and is left alone.
bool assignRawInPlace(Constant& v, int count, const RawScalar& r, int holders) {
    if (count != holders || v.getType() != r.type) return false;
    // Only the plain classes: an EnumInt is an INT with a name. The type
    // objects are compared by address (a miss only costs the slow path).
    const std::type_info* cls = &typeid(v);
    switch (r.type) {
        case DT_INT:
            if (cls != &typeid(Int)) return false;
            static_cast<Int&>(v).setRawValue(static_cast<int>(r.l));
            return true;
        case DT_LONG:
            if (cls != &typeid(Long)) return false;
            static_cast<Long&>(v).setRawValue(r.l);
            return true;
        case DT_DOUBLE:
            if (cls != &typeid(Double)) return false;
            static_cast<Double&>(v).setRawValue(r.d);
            return true;
        case DT_BOOL:
            if (cls != &typeid(Bool)) return false;
            static_cast<Bool&>(v).setRawValue(r.l ? 1 : 0);
            return true;
        default:
            return false;
    }
}

}  // namespace

// An empty pointer gives false; otherwise the smart pointer's own reference count is passed as
// count.
bool assignRawInPlace(const ConstantSP& value, const RawScalar& r, int holders) {
    return value && assignRawInPlace(*value, value.count(), r, holders);
}

namespace {
// The text of a STRING or SYMBOL scalar object, for lookups by text; false for any other key.
bool keyText(const ConstantSP& key, std::string_view& text) {
    // Only the exact String class qualifies, and blobs are refused. The view points into the key's
    // storage, so it is valid only while key is alive and unchanged.
    if (typeid(*key) != typeid(String)) return false;
    const auto& s = static_cast<const String&>(*key);
    if (s.isBlob()) return false;
    text = std::string_view(s.getText().data(), s.getText().size());
    return true;
}

// dict[key] through the site's hint when dict is a text-keyed dictionary and key a text; false
// when the general read must answer.
bool readHinted(const ConstantSP& dict, std::string_view text, SlotHint& hint, ConstantSP& value) {
    // The slot guess is read and written with relaxed ordering and stored back only when the
    // lookup moved it, so repeated hits on one slot leave the shared hint untouched. dict is cast
    // without a check; callers must already know it is a dictionary.
    int h = hint.slot.load(std::memory_order_relaxed);
    const int before = h;
    if (!containers::readTextEntry(static_cast<const Dictionary&>(*dict), text, h, value)) return false;
    if (h != before) hint.slot.store(h, std::memory_order_relaxed);
    return true;
}

// Returns the address of the ConstantSP stored for text, or nullptr when the lookup finds none,
// with the same hint handling as readHinted.
const ConstantSP* hintedRef(const ConstantSP& dict, std::string_view text, SlotHint& hint) {
    int h = hint.slot.load(std::memory_order_relaxed);
    const int before = h;
    const ConstantSP* e = containers::textEntryRef(*dict, text, h);
    if (h != before) hint.slot.store(h, std::memory_order_relaxed);
    return e;
}

// The hinted read is tried only with a hint and a text key; a miss there, or any other key, goes
// to getMember.
ConstantSP memberOf(const ConstantSP& dict, const ConstantSP& key, SlotHint* hint) {
    std::string_view text;
    ConstantSP v;
    if (hint != nullptr && keyText(key, text) && readHinted(dict, text, *hint, v)) return v;
    return dict->getMember(key);
}
}  // namespace

const ConstantSP* entryRef(const ConstantSP& dict, const ConstantSP& key, SlotHint& hint) {
    std::string_view text;
    if (!dict->isDictionary() || !keyText(key, text)) return nullptr;
    return hintedRef(dict, text, hint);
}

namespace {
// Reads a numeric entry straight into a RawScalar without creating a scalar object; n.type decides
// whether d or l is filled.
bool readNumberText(const ConstantSP& dict, std::string_view text, SlotHint& hint, RawScalar& out) {
    int h = hint.slot.load(std::memory_order_relaxed);
    const int before = h;
    containers::TextEntryNumber n;
    if (!containers::readTextEntryNumber(*dict, text, h, n)) return false;
    if (h != before) hint.slot.store(h, std::memory_order_relaxed);
    out.type = n.type;
    if (n.type == DT_DOUBLE)
        out.d = n.d;
    else
        out.l = n.l;
    return true;
}
}  // namespace

bool readNumberEntry(const ConstantSP& dict, const ConstantSP& key, SlotHint& hint, RawScalar& out) {
    std::string_view text;
    return dict->isDictionary() && keyText(key, text) && readNumberText(dict, text, hint, out);
}

// Raw when raw holds the unboxed value, from a plain stored scalar or a number read; Entry when
// entry points at a stored object that is not plain; None for a non-dictionary, a non-text key or
// an entry found neither way. entry is overwritten once the first check passes, and is null
// whenever the number read answers.
TextRead readTextKeyed(const ConstantSP& dict, const ConstantSP& key, SlotHint& hint, const ConstantSP*& entry,
                       RawScalar& raw) {
    std::string_view text;
    if (!dict->isDictionary() || !keyText(key, text)) return TextRead::None;
    if ((entry = hintedRef(dict, text, hint))) return plainRaw(**entry, raw) ? TextRead::Raw : TextRead::Entry;
    return readNumberText(dict, text, hint, raw) ? TextRead::Raw : TextRead::None;
}

// Replaces a numeric entry in place for a scalar text key; false sends the caller to the general
// assignment.
bool writeNumberEntry(const ConstantSP& dict, const ConstantSP& key, SlotHint& hint, const RawScalar& r) {
    std::string_view text;
    if (!dict->isDictionary() || !key->isScalar() || !keyText(key, text)) return false;
    containers::TextEntryNumber n{r.type, 0, 0.0};
    if (r.type == DT_DOUBLE)
        n.d = r.d;
    else
        n.l = r.l;
    int h = hint.slot.load(std::memory_order_relaxed);
    const int before = h;
    if (!containers::replaceTextEntryNumber(static_cast<Dictionary&>(*dict), text, h, n)) return false;
    if (h != before) hint.slot.store(h, std::memory_order_relaxed);
    return true;
}

// Writes r in place into the object a DT_ANY dictionary stores under key. It first tries the
// object remembered in cache, then the hinted entry or a member read, and after a successful write
// publishes that object to cache. The cache is a sequence lock: an odd seq marks a writer in
// progress, and readers accept the fields only when seq is even and unchanged across their reads.
// The cached pointer holds no reference and is used only while the dictionary and its version
// match the recorded ones.
bool assignEntryRaw(EntryCache* cache, const ConstantSP& dict, const ConstantSP& key, const RawScalar& r,
                    SlotHint* hint) {
    const auto* d = static_cast<const Dictionary*>(dict.get());
    // A typed dictionary answers each read with a new scalar: nothing to write into.
    if (d->getType() != DT_ANY) return false;
    if (cache) {
        // The acquire load of seq before the fields, and the fence and second seq load after them,
        // detect a concurrent publish; any mismatch just falls through to the lookup below.
        unsigned seq = cache->seq.load(std::memory_order_acquire);
        if (!(seq & 1) && cache->dict.load(std::memory_order_relaxed) == d &&
            cache->version.load(std::memory_order_relaxed) == d->version()) {
            Constant* v = cache->value.load(std::memory_order_relaxed);
            std::atomic_thread_fence(std::memory_order_acquire);
            // The dictionary alone holds the entry.
            if (cache->seq.load(std::memory_order_relaxed) == seq && assignRawInPlace(*v, v->getRefCount(), r, 1))
                return true;
        }
    }
    ConstantSP cur;
    // The entry address is sought only with a hint; without one, or when entryRef declines, the
    // member read below answers.
    if (const ConstantSP* e = hint != nullptr ? entryRef(dict, key, *hint) : nullptr) {
        // Held by the dictionary alone.
        if (!assignRawInPlace(*e, r, 1)) return false;
        // Without a cache there is nothing to publish, so no extra reference to the entry is
        // taken.
        if (!cache) return true;
        cur = *e;
    } else {
        cur = memberOf(dict, key, hint);
        // Held by the dictionary and by cur.
        if (!assignRawInPlace(cur, r, 2)) return false;
    }
    if (cache) {
        unsigned seq = cache->seq.load(std::memory_order_relaxed);
        // The compare-exchange from an even seq to seq + 1 claims the writer role; when another
        // thread holds it or got there first, this publish is skipped, as the lookup path still
        // works without it.
        if (!(seq & 1) && cache->seq.compare_exchange_strong(seq, seq + 1, std::memory_order_acquire)) {
            std::atomic_thread_fence(std::memory_order_release);
            cache->dict.store(d, std::memory_order_relaxed);
            cache->version.store(d->version(), std::memory_order_relaxed);
            cache->value.store(cur.get(), std::memory_order_relaxed);
            // seq + 2 is even again and is stored with release ordering, so a reader that sees it
            // also sees the new dict, version and value.
            cache->seq.store(seq + 2, std::memory_order_release);
        }
    }
    return true;
}

// An empty result means an operand is not an unboxable scalar or rawArithmetic declined, and the
// caller must use the kernels.
ConstantSP scalarArithmetic(Op op, const ConstantSP& a, const ConstantSP& b) {
    RawScalar x, y, r;
    if (!rawOf(a, x) || !rawOf(b, y) || !rawArithmetic(op, x, y, r)) return nullptr;
    return box(r);
}

namespace {
// obj.name and obj["name"] of a class instance.
bool isInstanceMember(const ConstantSP& value, const ConstantSP& idx) {
    // True for a LITERAL-category scalar index on an OOInstance, the form obj.name and obj["name"]
    // take.
    return value->getType() == DT_OBJECT && idx->isScalar() && idx->getCategory() == LITERAL &&
           dynamic_cast<OOInstance*>(value.get()) != nullptr;
}
}  // namespace

// Returns the element itself where it can, so a following write changes it in place. An empty
// dictionary read falls through to OperatorImp::at along with every other case.
ConstantSP index(Heap* heap, const ConstantSP& value, const ConstantSP& idx, SlotHint* hint) {
    if (isInstanceMember(value, idx)) return value->getMember(idx->getString());
    // A dictionary entry is the stored object itself, so that nested writes
    // (msg[sym]["close"] = x) reach it.
    if (value->isDictionary() && idx->isScalar()) {
        ConstantSP v = memberOf(value, idx, hint);
        if (v) return v;
    }
    return OperatorImp::at(heap, value, idx);
}

// Applies to tables that carry a lock; non-tables and unlocked tables go straight to index. A
// column by name is found and read in one readColumn call, keyed tables and integer row indexes
// are read under the lock, and any other index is applied to readView's result without holding it.
// The hint is not passed on these locked paths.
ConstantSP readIndex(Heap* heap, const ConstantSP& value, const ConstantSP& idx, SlotHint* hint) {
    auto* basic = !value.isNull() && value->isTable() ? dynamic_cast<BasicTable*>(value.get()) : nullptr;
    if (basic == nullptr || basic->getLock() == nullptr) return index(heap, value, idx, hint);
    if (idx->isScalar() && idx->getCategory() == LITERAL) {
        // Found and read in one step: another thread may rename or drop columns meanwhile.
        if (ConstantSP column = basic->readColumn(idx->getString())) return column;
    }
    // A keyed table answers its keys itself, and one row is a few scalars: read under the lock.
    if (basic->getKeyColumnCount() > 0 || (idx->isScalar() && idx->getCategory() == INTEGRAL)) {
        LockGuard<Mutex> guard(basic->getLock());
        return index(heap, value, idx);
    }
    return index(heap, ConstantSP(basic->readView()), idx);
}

// Resolves value[idx] as the target of a write and returns what index gives, after refusing tables
// where the write would be lost or would break the key index.
ConstantSP writeIndex(Heap* heap, const ConstantSP& value, const ConstantSP& idx, SlotHint* hint) {
    if (value->isTable()) {
        const auto& t = static_cast<const Table&>(*value);
        // Columns that are copies of rows kept elsewhere: the write would land nowhere.
        if (auto* copies = dynamic_cast<const AbstractTable*>(&t)) {
            std::string refusal = copies->elementWriteRefusal();
            if (!refusal.empty()) throw RuntimeException(refusal);
        }
        // The key index of a keyed table would keep pointing at the old keys.
        if (t.getKeyColumnCount() > 0 && idx->isScalar() && idx->getCategory() == LITERAL) {
            int column = t.getColumnIndex(idx->getString());
            // column >= 0 in the loop condition skips the check when the name is not a column at
            // all.
            for (int k = 0; column >= 0 && k < t.getKeyColumnCount(); ++k)
                if (t.getKeyColumnIndex(k) == column)
                    throw RuntimeException("The key column " + t.getColumnName(column) +
                                           " of a keyed table can't be updated.");
        }
        // Its columns are copies for readers: a write there would change nothing, silently.
        if (t.getTableType() == STREAMTBL)
            throw RuntimeException("The rows of stream table " + t.getName() + " can't be updated.");
    }
    return index(heap, value, idx, hint);
}

// The guard is returned by value, so the caller holds the table's lock for as long as it keeps the
// guard; non-tables and tables that are not BasicTable get an empty guard.
LockGuard<Mutex> lockTableForWrite(const ConstantSP& value) {
    if (value.isNull() || !value->isTable()) return LockGuard<Mutex>();
    auto* basic = dynamic_cast<BasicTable*>(value.get());
    return LockGuard<Mutex>(basic == nullptr ? nullptr : basic->getLock());
}

// Tries, in order, an instance member set, a hinted replace of a text-keyed dictionary entry, the
// dictionary's own set, and finally OperatorImp::fillInPlace on (value, idx, item); a dictionary
// whose set refuses the pair also reaches fillInPlace.
void assignIndex(Heap* heap, const ConstantSP& value, const ConstantSP& idx, const ConstantSP& item,
                 SlotHint* hint) {
    if (isInstanceMember(value, idx)) {
        value->set(idx, item);
        return;
    }
    if (value->isDictionary() && idx->isScalar()) {
        std::string_view text;
        if (hint != nullptr && keyText(idx, text)) {
            int h = hint->slot.load(std::memory_order_relaxed);
            if (containers::replaceTextEntry(static_cast<Dictionary&>(*value), text, h, item)) {
                // Unlike the read paths, the hint is stored back after every successful replace,
                // moved or not.
                hint->slot.store(h, std::memory_order_relaxed);
                return;
            }
        }
        if (value->set(idx, item)) return;
    }
    std::vector<ConstantSP> args{value, idx, item};
    // A mask writes through the positions where it is true.
    if (idx->isVector() && idx->getType() == DT_BOOL && !value->isDictionary())
        args[1] = OperatorImp::at(idx, openEnd());
    OperatorImp::fillInPlace(heap, args);
}

ConstantSP makePair(Heap* heap, const ConstantSP& first, const ConstantSP& second) {
    return OperatorImp::pair(heap, first, second);
}

namespace {

// The instance's attribute position for `name`, found through the cache when the class is the
// one read last; -1 when the instance has no such attribute (a method, or no member).
int attributeOf(const Avolt::JITQuorinInstance& inst, const ConstantSP& name, MemberCache& cache) {
    // The cache packs the class id plus one into the high 32 bits and the attribute position into
    // the low 32, in one atomic word so both are read together. Class 4 with attribute 2 is stored
    // as (5 << 32) | 2; the added one keeps the high half nonzero, so a zero word matches no
    // class.
    const unsigned long long id = static_cast<unsigned long long>(static_cast<unsigned>(inst.getClassId())) + 1;
    const unsigned long long packed = cache.packed.load(std::memory_order_relaxed);
    int index;
    if ((packed >> 32) == id) {
        index = static_cast<int>(packed & 0xFFFFFFFFu);
    } else {
        index = inst.getClass()->getAttributeIndex(static_cast<const String&>(*name).getText().getString());
        // Only hits are cached; a name that is no attribute is looked up again on each call.
        if (index >= 0) cache.packed.store((id << 32) | static_cast<unsigned>(index), std::memory_order_relaxed);
    }
    // A negative position, or one at or beyond this instance's attribute count, gives -1.
    return index < inst.getAttributeCount() ? index : -1;
}

// Both checks compare exact classes, so subclasses of either are declined.
const Avolt::JITQuorinInstance* jitInstanceOf(const ConstantSP& obj, const ConstantSP& name) {
    if (typeid(*obj) != typeid(Avolt::JITQuorinInstance)) return nullptr;
    if (typeid(*name) != typeid(String)) return nullptr;
    return static_cast<const Avolt::JITQuorinInstance*>(obj.get());
}

}  // namespace

// On true raw holds the member as an unboxed scalar and value may also be set; on false the member
// is only in value. The order is a hinted dictionary entry, a JIT instance attribute, a text-keyed
// dictionary read, then the general readIndex.
bool readMember(Heap* heap, const ConstantSP& obj, const ConstantSP& name, const std::string& text, MemberCache& cache,
                RawScalar& raw, ConstantSP& value) {
    // A dictionary is never a JIT instance: its entry is looked up first. The name is a STRING (the
    // member reads make it so), so an instance is told by its class alone.
    if (obj->isDictionary()) {
        if (const ConstantSP* e = hintedRef(obj, text, cache.entry)) {
            if (plainRaw(**e, raw)) return true;
            value = *e;
            return false;
        }
    } else if (typeid(*obj) == typeid(Avolt::JITQuorinInstance)) {
        const auto* inst = static_cast<const Avolt::JITQuorinInstance*>(obj.get());
        int index = attributeOf(*inst, name, cache);
        if (index >= 0) {
            const Avolt::AvoltValue& cell = inst->getAttribute(index);
            // A null cell, or a cell of any other type, is converted to a scalar object instead,
            // which may still unbox.
            if (!cell.isNull()) {
                switch (cell.type) {
                    case Avolt::DOUBLE: raw.type = DT_DOUBLE; raw.d = cell.payload.d; return true;
                    case Avolt::LONG: raw.type = DT_LONG; raw.l = cell.payload.l; return true;
                    case Avolt::INT: raw.type = DT_INT; raw.l = cell.payload.i; return true;
                    case Avolt::BOOL: raw.type = DT_BOOL; raw.l = cell.payload.b != 0; return true;
                    default: break;
                }
            }
            value = cell.toConstantSP(false);
            return rawOfPlain(*value, raw);
        }
    }
    if (obj->isDictionary()) {
        const auto& d = static_cast<const Dictionary&>(*obj);
        const DATA_TYPE keyType = d.getKeyType();
        if (keyType == DT_STRING || keyType == DT_SYMBOL) {
            // A failed hinted read falls back to getMember on the text; an empty result goes on to
            // readIndex.
            if (!readHinted(obj, text, cache.entry, value)) value = d.getMember(text);
            if (value) return rawOfPlain(*value, raw);
        }
    }
    value = readIndex(heap, obj, name);
    return rawOfPlain(*value, raw);
}

// Writes r into a JIT instance's attribute by position, tagging the cell with the matching type;
// any other object, an unknown attribute or another raw type gives false.
bool writeMemberRaw(const ConstantSP& obj, const ConstantSP& name, MemberCache& cache, const RawScalar& r) {
    const Avolt::JITQuorinInstance* inst = jitInstanceOf(obj, name);
    if (!inst) return false;
    int index = attributeOf(*inst, name, cache);
    if (index < 0) return false;
    Avolt::AvoltValue cell;
    switch (r.type) {
        case DT_DOUBLE: cell.type = Avolt::DOUBLE; cell.payload.d = r.d; break;
        case DT_LONG: cell.type = Avolt::LONG; cell.payload.l = r.l; break;
        case DT_INT: cell.type = Avolt::INT; cell.payload.i = static_cast<int>(r.l); break;
        case DT_BOOL: cell.type = Avolt::BOOL; cell.payload.b = static_cast<char>(r.l != 0); break;
        default: return false;
    }
    const_cast<Avolt::JITQuorinInstance*>(inst)->setAttribute(index, cell);
    return true;
}

// Refills cur, a STRING or SYMBOL scalar only the caller holds, with the text of vec[i], so
// walking a text vector needs no new scalar per element. It declines unless cur's type equals the
// vector's and vec has vector form.
bool rewriteTextElement(const ConstantSP& cur, const ConstantSP& vec, INDEX i) {
    if (!cur || cur.count() != 1 || typeid(*cur) != typeid(String)) return false;
    const DATA_TYPE t = vec->getType();
    if ((t != DT_STRING && t != DT_SYMBOL) || cur->getType() != t || vec->getForm() != DF_VECTOR) return false;
    // A plain string vector lends its element's text; other layouts (symbols) make it.
    if (typeid(*vec) == typeid(StringVector) && i >= 0 && i < vec->size()) {
        // The qualified call runs String's own setString without virtual dispatch.
        static_cast<String&>(*cur).String::setString(static_cast<const StringVector&>(*vec).data()[i]);
    } else {
        cur->setString(QuorinString(vec->getString(i)));
    }
    return true;
}

// A null of any type is false, a non-scalar condition throws, and any other scalar is true when
// getBool is nonzero.
bool isTrue(const ConstantSP& value) {
    if (!value->isScalar()) throw RuntimeException("A condition must be a scalar");
    if (value->isNull()) return false;
    return value->getBool() != 0;
}

}  // namespace qrn::script
