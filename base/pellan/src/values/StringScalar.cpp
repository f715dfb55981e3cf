// The text scalar: STRING, BLOB, and SYMBOL scalars.
#include <algorithm>
#include <cstring>

#include "Scalar.h"
#include "ScalarUtil.h"
#include "SymbolBase.h"

namespace qrn {

// Holds one text value for the STRING, BLOB and SYMBOL scalar types; one class serves all three,
// and the type tag set after construction tells them apart. Copies made by getInstance and
// getValue carry over the tag and the blob flag. The set, assign and nullFill methods replace the
// text with another constant's text read through getString, and each of them skips the copy when
// the source is this object. A scalar has only one value, so the bulk readers ignore the start
// index and write the same answer into every one of the caller's len slots. Every numeric and
// decimal read throws IncompatibleTypeException.
String* String::createSymbol(std::string_view val) {
    String* s = new String(val);
    s->setType(DT_SYMBOL);
    return s;
}

String::~String() = default;

// Gives a new scalar with empty text and the same blob flag. The type is copied explicitly, so a
// SYMBOL or BLOB instance keeps its tag instead of whatever tag the constructor sets.
ConstantSP String::getInstance() const {
    String* s = new String(QuorinString(), blob_);
    s->setType(getType());
    return s;
}

ConstantSP String::getValue() const {
    // Copies the current bytes by pointer and size, so embedded zero bytes survive the copy.
    String* s = new String(QuorinString(val_.data(), val_.size()), blob_);
    s->setType(getType());
    return s;
}

// Inline text adds nothing beyond the object itself. Heap text adds its capacity plus one
// terminator byte, so a capacity of 31 reports sizeof(String) + 32.
long long String::getAllocatedMemory() const {
    return sizeof(String) + (val_.isInline() ? 0 : static_cast<long long>(val_.capacity()) + 1);
}

std::string String::getScript() const { return Util::literalConstant(getString()); }

void String::setString(const QuorinString& val) {
    // The copy is skipped when val is this object's own storage.
    if (&val != &val_) val_.assign(val.data(), val.size());
}

bool String::set(INDEX, const ConstantSP& value, INDEX valueIndex) {
    // The element index is ignored because a scalar has a single slot. A self-source returns
    // success without reading anything.
    if (value.get() == this) return true;
    val_.assign(value->getString(valueIndex));
    return true;
}

void String::nullFill(const ConstantSP& value) {
    // Only a null value is overwritten. A non-null value is left as it is, and so is a null one
    // whose source is itself.
    if (isNull() && value.get() != this) val_.assign(value->getString());
}

bool String::assign(const ConstantSP& value) {
    if (value.get() == this) return true;
    // A null source leaves empty text behind, and any other source is read as text. Either way the
    // call answers true.
    if (value->isNull(0)) val_.clear();
    else val_.assign(value->getString());
    return true;
}

// Orders by unsigned bytes over the common prefix and then by length; the index is ignored and the
// target is read as text. "ab" against "abc": memcmp of 2 bytes gives 0, the sizes differ, and the
// shorter sorts first, giving -1. The memcmp result is always reduced to -1, 0 or 1.
int String::compare(INDEX, const ConstantSP& target) const {
    const std::string other = target->getString();
    const size_t n = std::min(val_.size(), other.size());
    const int c = std::memcmp(val_.data(), other.data(), n);  // memcmp compares unsigned bytes
    if (c != 0) return c < 0 ? -1 : 1;
    if (val_.size() == other.size()) return 0;
    return val_.size() < other.size() ? -1 : 1;
}

bool String::equal(const ConstantSP& other) const {
    // The form and the type tag must match as well as the bytes, so a STRING "a" is not equal to a
    // SYMBOL "a".
    if (!other || other->getForm() != DF_SCALAR || other->getType() != getType()) return false;
    return compare(0, other) == 0;
}

namespace {
template <class B>
void fillStringBuffer(B* buf, int len, B v) {
    for (int i = 0; i < len; ++i) buf[i] = v;
}
}  // namespace

// Every slot gets 1 when the text is null and 0 otherwise. isValid below writes the opposite
// values.
bool String::isNull(INDEX, int len, char* buf) const {
    fillStringBuffer<char>(buf, len, isNull() ? 1 : 0);
    return true;
}
bool String::isValid(INDEX, int len, char* buf) const {
    fillStringBuffer<char>(buf, len, isNull() ? 0 : 1);
    return true;
}
bool String::getString(INDEX, int len, char** buf) const {
    // Every slot receives a pointer into this object's own buffer, so the pointers are usable only
    // while this scalar lives and its text is unchanged.
    fillStringBuffer<char*>(buf, len, const_cast<char*>(val_.data()));
    return true;
}
bool String::getString(INDEX, int len, QuorinString** buf) const {
    fillStringBuffer<QuorinString*>(buf, len, const_cast<QuorinString*>(&val_));
    return true;
}
// Fills the caller's buffer through getString and returns that same buffer.
char** String::getStringConst(INDEX start, int len, char** buf) const {
    getString(start, len, buf);
    return buf;
}
QuorinString** String::getStringConst(INDEX start, int len, QuorinString** buf) const {
    getString(start, len, buf);
    return buf;
}

bool String::getSymbol(INDEX, int len, int* buf, SymbolBase* symBase, bool insertIfNotThere) const {
    // Returns before any lookup when there is nothing to fill.
    if (len <= 0) return true;
    // The symbol code is looked up once. findAndInsert adds the text when it is missing, while
    // find only searches. The single code then fills every slot.
    const int code = insertIfNotThere ? symBase->findAndInsert(val_) : symBase->find(val_);
    fillStringBuffer<int>(buf, len, code);
    return true;
}

bool String::getSymbol(const INDEX* indices, int len, int* buf, SymbolBase* symBase,
                       bool insertIfNotThere) const {
    if (len <= 0) return true;
    const int code = insertIfNotThere ? symBase->findAndInsert(val_) : symBase->find(val_);
    // A negative index marks an absent row and gets code 0. For indices {0,-1,2} the output is
    // {code,0,code}.
    for (int i = 0; i < len; ++i) buf[i] = indices[i] < 0 ? 0 : code;
    return true;
}

const int* String::getSymbolConst(INDEX start, int len, int* buf, SymbolBase* symBase,
                                  bool insertIfNotThere) const {
    getSymbol(start, len, buf, symBase, insertIfNotThere);
    return buf;
}

// ---- numeric reads are refused ----

#define QRN_REFUSE(R, NAME, EXPECTED) \
    R String::NAME() const { throw IncompatibleTypeException(EXPECTED, getType()); }
// Each expansion defines a getter that throws with the type it was asked for and this scalar's
// actual type.
QRN_REFUSE(char, getBool, DT_BOOL)
QRN_REFUSE(char, getChar, DT_CHAR)
QRN_REFUSE(short, getShort, DT_SHORT)
QRN_REFUSE(int, getInt, DT_INT)
QRN_REFUSE(long long, getLong, DT_LONG)
QRN_REFUSE(INDEX, getIndex, DT_INT)
QRN_REFUSE(float, getFloat, DT_FLOAT)
QRN_REFUSE(double, getDouble, DT_DOUBLE)
#undef QRN_REFUSE

#define QRN_REFUSE_DECIMAL(U, BITS, EXPECTED)                                                   \
    U String::getDecimal##BITS(INDEX, int) const { throw IncompatibleTypeException(EXPECTED, getType()); } \
    bool String::getDecimal##BITS(INDEX, int, int, U*) const {                                  \
        throw IncompatibleTypeException(EXPECTED, getType());                                   \
    }                                                                                           \
    bool String::getDecimal##BITS(const INDEX*, int, int, U*) const {                           \
        throw IncompatibleTypeException(EXPECTED, getType());                                   \
    }                                                                                           \
    const U* String::getDecimal##BITS##Const(INDEX, int, int, U*) const {                       \
        throw IncompatibleTypeException(EXPECTED, getType());                                   \
    }                                                                                           \
    U* String::getDecimal##BITS##Buffer(INDEX, int, int, U*) const {                            \
        throw IncompatibleTypeException(EXPECTED, getType());                                   \
    }
QRN_REFUSE_DECIMAL(int, 32, DT_DECIMAL32)
QRN_REFUSE_DECIMAL(long long, 64, DT_DECIMAL64)
QRN_REFUSE_DECIMAL(int128, 128, DT_DECIMAL128)
#undef QRN_REFUSE_DECIMAL

}  // namespace qrn
