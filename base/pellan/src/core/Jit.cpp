/*
 * Moves values between the engine and JIT cells. An AvoltValue is a tagged cell with a kind, a
 * null flag and a payload: a fixed-width scalar, or a pointer to an engine object for DECIMAL64
 * and COUNTER. cellTypeOf and fromConstantSP turn engine values into cells, toConstantSP and
 * makeCellScalar turn them back, and castAssignment converts between scalar kinds when the
 * destination kind is fixed. JITQuorinInstance keeps a class instance's attributes as cells, each
 * paired with a ConstantSP holder that keeps an assigned object referenced. setValue and set both
 * pass through setAttribute, so casting, holder updates and null flags change together.
 */
#include "Jit.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "Void.h"

namespace qrn {
namespace Avolt {

// Engine scalar of a plain cell kind (0..10) holding the cell's payload.
ConstantSP makeCellScalar(const AvoltValue& cell);

namespace {

// Static so that ValueTypeToString can return a reference that stays valid for unknown codes.
const std::string UNKNOWN_TYPE = "UNKNOWN";

bool isEightBit(ValueType t) { return t == BOOL || t == CHAR; }
bool isThirtyTwoBit(ValueType t) { return t == INT || t == TIME || t == SECOND || t == DATE; }
bool isSixtyFourBit(ValueType t) { return t == LONG || t == TIMESTAMP; }
bool isFloating(ValueType t) { return t == FLOAT || t == DOUBLE; }

// Truncation toward zero; values a 64-bit integer cannot hold (NaN, the
// infinities, huge magnitudes) become the 64-bit null instead of undefined bits.
long long truncateToLong(double v) {
    // The negated range test also rejects NaN, because every comparison with NaN is false. For
    // example, 3.9 gives 3, -3.9 gives -3, and 1e20 gives LONG_NULL.
    if (!(v > -9223372036854775808.0 && v < 9223372036854775808.0)) return LONG_NULL;
    return static_cast<long long>(v);
}

// The payload as a signed integer of its kind's width.
long long integerOf(const AvoltValue& c) {
    // Anything that is not eight-bit, SHORT or a 32-bit kind is read from the 64-bit field.
    if (isEightBit(c.type)) return c.payload.b;
    if (c.type == SHORT) return c.payload.s;
    if (isThirtyTwoBit(c.type)) return c.payload.i;
    return c.payload.l;
}

// Integral kinds go through integerOf, so an INT 7 yields 7.0.
double floatingOf(const AvoltValue& c) {
    if (c.type == FLOAT) return c.payload.f;
    if (c.type == DOUBLE) return c.payload.d;
    return static_cast<double>(integerOf(c));
}

std::string attributeName(QuorinClass* cls, int index) {
    // Falls back to the index as text, such as "7", when the class is null or the index is out of
    // range, so error messages can always be built.
    if (!cls || index < 0 || index >= cls->getAttributeCount()) return std::to_string(index);
    return cls->getAttributeName(index);
}

}  // namespace

const std::string& ValueTypeToString(int code) {
    static const std::vector<std::string> names = {"BOOL",   "CHAR",  "SHORT",  "INT",       "LONG",
                                                   "TIME",   "TIMESTAMP", "SECOND", "DATE",  "FLOAT",
                                                   "DOUBLE", "DECIMAL64", "COUNTER"};
    // Codes outside the table, including negatives, map to "UNKNOWN" instead of indexing out of
    // bounds.
    if (code < 0 || code >= static_cast<int>(names.size())) return UNKNOWN_TYPE;
    return names[code];
}

ValueType cellTypeOf(DATA_TYPE type, DATA_FORM form) {
    // Every non-scalar form, and every scalar type not listed below, is held as a COUNTER object
    // cell.
    if (form != DF_SCALAR) return COUNTER;
    switch (type) {
        case DT_BOOL: return BOOL;
        case DT_CHAR: return CHAR;
        case DT_SHORT: return SHORT;
        case DT_INT: return INT;
        case DT_LONG: return LONG;
        case DT_DATE: return DATE;
        case DT_TIME: return TIME;
        case DT_SECOND: return SECOND;
        case DT_TIMESTAMP: return TIMESTAMP;
        case DT_FLOAT: return FLOAT;
        case DT_DOUBLE: return DOUBLE;
        default: return COUNTER;
    }
}

void AvoltValue::setNull(bool isNull) {
    // Clearing only drops the flag and leaves the payload as it was.
    if (!isNull) {
        flags &= ~NULL_FLAG;
        return;
    }
    if (static_cast<uint32_t>(type) > COUNTER)
        throw RuntimeException("AvoltValue::setNull not support type: " + ValueTypeToString(type));
    flags |= NULL_FLAG;
    // Setting writes the kind's null sentinel into the payload. The object kinds instead pass the
    // request to the held object, and only when there is one.
    switch (type) {
        case BOOL:
        case CHAR: payload.b = CHAR_NULL; break;
        case SHORT: payload.s = SHORT_NULL; break;
        case INT:
        case TIME:
        case SECOND:
        case DATE: payload.i = INT_NULL; break;
        case LONG:
        case TIMESTAMP: payload.l = LONG_NULL; break;
        case FLOAT: payload.f = FLOAT_NULL; break;
        case DOUBLE: payload.d = DOUBLE_NULL; break;
        case DECIMAL64:
        case COUNTER:
            if (payload.obj) payload.obj->setNull();
            break;
    }
}

ConstantSP AvoltValue::toConstantSP(bool release) const {
    ConstantSP result;
    if (static_cast<uint32_t>(type) > COUNTER) throw RuntimeException("JIT internal error.");
    // For the object kinds the held object itself is returned, or a fresh Void when there is none.
    // When release is set, ConstantSP::release is called on the payload after result has taken it.
    if (type == DECIMAL64 || type == COUNTER) {
        if (!payload.obj) return new Void(false, false);
        result = payload.obj;
        if (release) ConstantSP::release(payload.obj);
    } else {
        result = makeCellScalar(*this);
    }
    // For object kinds this marks the shared object itself as null, not a copy.
    if (isNull()) result->setNull();
    return result;
}

void AvoltValue::castAssignment(AvoltValue& destination, const AvoltValue& source, QuorinClass* cls,
                                int attributeIndex) {
    // Same kinds copy the whole cell, flags included.
    if (destination.type == source.type) {
        destination = source;
        return;
    }
    // Kinds after DOUBLE, such as DECIMAL64 and COUNTER, cannot be the target of a conversion, so
    // assigning a different kind to them is a type error.
    if (destination.type > DOUBLE) {
        throw RuntimeException("JIT: Data type does not match when assign value to attribute '" +
                               attributeName(cls, attributeIndex) + "' in class '" + (cls ? cls->getName() : "") +
                               "'.");
    }
    if (source.type > DOUBLE) throw RuntimeException("JIT internal error");

    ValueType to = destination.type, from = source.type;
    uint64_t bits = 0;
    // Floating sources are truncated first and then cut to the low byte. For example, 300.7
    // becomes 300, then 300 & 0xFF = 44. Integral sources keep the low byte of the raw payload
    // bits.
    if (isEightBit(to)) {
        long long v = isFloating(from) ? truncateToLong(floatingOf(source)) : static_cast<long long>(source.payload.bits);
        bits = static_cast<unsigned char>(v);
    } else if (to == SHORT) {
        // Eight-bit sources are read from their own field, not from the raw bits, before being cut
        // to 16 bits.
        long long v = isFloating(from) ? truncateToLong(floatingOf(source))
                      : isEightBit(from) ? source.payload.b
                                         : static_cast<long long>(source.payload.bits);
        bits = static_cast<unsigned short>(v);
    } else if (isThirtyTwoBit(to)) {
        // Eight-bit and SHORT sources are widened by kind through integerOf; wider integral
        // sources keep the low 32 raw bits.
        long long v = isFloating(from) ? truncateToLong(floatingOf(source))
                      : (isEightBit(from) || from == SHORT) ? integerOf(source)
                                                            : static_cast<long long>(source.payload.bits);
        bits = static_cast<uint32_t>(v);
    } else if (isSixtyFourBit(to)) {
        // Every integral source is widened by kind, so a SHORT -1 becomes the 64-bit value -1.
        long long v = isFloating(from) ? truncateToLong(floatingOf(source)) : integerOf(source);
        bits = static_cast<uint64_t>(v);
    } else if (to == FLOAT) {
        // Sources go through double before narrowing to float, so integral values round once at
        // the narrowing.
        float f = static_cast<float>(floatingOf(source));
        std::memcpy(&bits, &f, sizeof(f));
    } else {
        double d = floatingOf(source);
        std::memcpy(&bits, &d, sizeof(d));
    }
    // Only the payload changes here; setAttribute copies the flags afterwards.
    destination.payload.bits = bits;
}

void JITQuorinInstance::allocateExtraAttributes() {
    // Attributes up to INLINE_ATTRIBUTES need no heap arrays.
    int extra = attributeCount_ - INLINE_ATTRIBUTES;
    if (extra <= 0) return;
    extraCells_ = new AvoltValue[extra];
    try {
        extraHolders_ = new ConstantSP[extra];
    } catch (...) {
        delete[] extraCells_;
        throw;
    }
}

JITQuorinInstance::JITQuorinInstance(const QuorinClassSP& cls)
    : OOInstance(cls, SYSOBJ_INSTANCE), classId_(cls->getClassId()), attributeCount_(cls->getAttributeCount()) {
    allocateExtraAttributes();
    for (int i = 0; i < attributeCount_; ++i) {
        AvoltValue* c = cell(i);
        c->type = cellTypeOf(cls->getAttributeType(i), cls->getAttributeForm(i));
        // COUNTER cells keep their default payload until something is assigned.
        if (c->type != COUNTER) c->setNull(true);  // scalar attributes start null
    }
}

JITQuorinInstance::JITQuorinInstance(const JITQuorinInstance& other)
    : OOInstance(other.class_, other.sysObjType_), classId_(other.classId_), attributeCount_(other.attributeCount_) {
    allocateExtraAttributes();
    for (int i = 0; i < attributeCount_; ++i) {
        *cell(i) = *other.cell(i);
        *holder(i) = *other.holder(i);
    }
}

JITQuorinInstance::~JITQuorinInstance() {
    delete[] extraHolders_;  // array destruction runs from the last to the first
    delete[] extraCells_;
}

ConstantSP* JITQuorinInstance::holder(int index) const {
    // Index INLINE_ATTRIBUTES maps to extraHolders_[0]. No bounds check is made here, so callers
    // validate the index first.
    return index < INLINE_ATTRIBUTES ? &holders_[index] : &extraHolders_[index - INLINE_ATTRIBUTES];
}

void JITQuorinInstance::fillPending() const {
    const JitRowSource* source = pendingSource_;
    // Cleared before the fill so the pending row is filled once, even though the source writes
    // back through this instance.
    pendingSource_ = nullptr;  // the source writes through the same accessors
    source->fillRow(const_cast<JITQuorinInstance&>(*this), pendingRow_);
}

void JITQuorinInstance::missingMember(const std::string& name) const {
    throw RuntimeException("JIT: member '" + name + "' not found in '" + class_->getFullName() + "'.");
}

void JITQuorinInstance::setAttribute(int index, const AvoltValue& value) {
    // Flow: validate the index, convert into the cell's fixed kind, let the holder keep a COUNTER
    // object and mark it non-temporary, then take the source's flags so its null state carries
    // over.
    checkIndex(index);
    AvoltValue* c = cell(index);
    AvoltValue::castAssignment(*c, value, class_.get(), index);
    if (value.type == COUNTER) {
        ConstantSP* h = holder(index);
        *h = value.payload.obj;
        if (!h->isNull()) (*h)->setTemporary(false);
    }
    c->flags = value.flags;
}

// Returns a fresh copy, so later writes to this instance do not reach the returned value.
ConstantSP JITQuorinInstance::getValue() const { return new JITQuorinInstance(*this); }

std::string JITQuorinInstance::getString() const {
    std::string text = "<Instance of " + class_->getModule() + "::" + class_->getName() + " " +
                       std::to_string(reinterpret_cast<uintptr_t>(this)) + ">\n";
    for (int i = 0; i < attributeCount_; ++i)
        text += class_->getAttributeName(i) + ": " + cell(i)->toConstantSP(false)->getString() + "\n";
    return text;
}

ConstantSP JITQuorinInstance::getMember(const std::string& name) const {
    int code;
    // Member codes up to 0xFFFF are attribute indices and larger ones are method codes. With 5
    // attributes, code 2 returns cell 2, code 9 falls through to the throw, and code 0x10000 looks
    // up a method.
    if (class_->findMember(name, code) && code >= 0) {
        if (code <= 0xFFFF) {
            if (code < attributeCount_) return cell(code)->toConstantSP(false);
        } else {
            FunctionDefSP method = class_->getMethodByCode(code);
            if (!method.isNull()) return method;
        }
    }
    throw RuntimeException("JIT: member '" + name + "' not found in '" + class_->getFullName() + "'.");
}

AvoltValue AvoltValue::fromConstantSP(const ConstantSP& value) {
    AvoltValue v;
    // Non-scalar values become COUNTER cells that hold the raw pointer without taking a reference.
    ValueType kind = cellTypeOf(value->getType(), value->getForm());
    v.type = kind;
    switch (kind) {
        case BOOL: v.payload.b = value->getBool(); break;
        case CHAR: v.payload.b = value->getChar(); break;
        case SHORT: v.payload.s = value->getShort(); break;
        case LONG:
        case TIMESTAMP: v.payload.l = value->getLong(); break;
        case FLOAT: v.payload.f = value->getFloat(); break;
        case DOUBLE: v.payload.d = value->getDouble(); break;
        case DECIMAL64:
        case COUNTER: v.payload.obj = value.get(); break;
        // INT, TIME, SECOND and DATE all take this branch through getInt.
        default: v.payload.i = value->getInt(); break;
    }
    // Only scalar kinds get their null sentinel here; cellOfValue sets the flag for object kinds.
    if (kind != COUNTER && kind != DECIMAL64 && value->isNull()) v.setNull(true);
    return v;
}

namespace {
AvoltValue cellOfValue(const ConstantSP& value) {
    AvoltValue v = AvoltValue::fromConstantSP(value);
    // Object kinds keep their pointer and only gain the null flag, because setNull would also null
    // the object.
    if ((v.type == COUNTER || v.type == DECIMAL64) && value->isNull()) v.flags |= AvoltValue::NULL_FLAG;
    // The value is marked non-temporary before it is stored.
    value->setTemporary(false);
    return v;
}
}  // namespace

void JITQuorinInstance::setValue(int index, const ConstantSP& value) { setAttribute(index, cellOfValue(value)); }

bool JITQuorinInstance::set(const ConstantSP& key, const ConstantSP& value) {
    AvoltValue v = cellOfValue(value);

    int index;
    DATA_CATEGORY category = key->getCategory();
    std::string name;
    // Numeric keys, floating ones included, are truncated by getInt to an index; any other key is
    // looked up as an attribute name. The name is kept only for the error message.
    if (category == INTEGRAL || category == FLOATING || category == DENARY) {
        index = key->getInt();
        name = std::to_string(index);
    } else {
        name = key->getString();
        index = class_->getAttributeIndex(name);
    }
    // The return is always true; bad keys throw from checkIndex instead of returning false.
    checkIndex(index, name);
    setAttribute(index, v);
    return true;
}

// OOP instances cannot be serialized in JIT mode, so every call throws.
int JITQuorinInstance::serialize(const ByteArrayCodeBufferSP&) const {
    throw RuntimeException("serialize for OOP instance is not supported in JIT.");
}

}  // namespace Avolt
}  // namespace qrn
