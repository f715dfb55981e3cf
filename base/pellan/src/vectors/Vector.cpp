/*
 * Default behaviour for all vector kinds. Typed appends refuse by returning false. fill, remove,
 * clear and the indexed get and set are built on a few per-element primitives that subclasses
 * override: set, get, resize, getSubVector and gather. Vectors render as display text through
 * getString and as script text through getScript, which wraps lists in a type conversion where the
 * bracketed form alone would read back as another type.
 */
#include "Vector.h"

#include <vector>

#include "Matrix.h"
#include "ScalarUtil.h"
#include "SystemUtil.h"
#include "VectorCommon.h"
#include "VectorUtil.h"

namespace qrn {

Vector::~Vector() = default;

bool Vector::append(const ConstantSP& value) {
    if (value.isNull()) return false;
    // A scalar counts as one element.
    return append(value, 0, value->isScalar() ? 1 : value->size());
}

bool Vector::appendBool(const char*, int) { return false; }
bool Vector::appendChar(const char*, int) { return false; }
bool Vector::appendShort(const short*, int) { return false; }
bool Vector::appendInt(const int*, int) { return false; }
bool Vector::appendLong(const long long*, int) { return false; }
bool Vector::appendIndex(const INDEX*, int) { return false; }
bool Vector::appendFloat(const float*, int) { return false; }
bool Vector::appendDouble(const double*, int) { return false; }
bool Vector::appendString(const std::string*, int) { return false; }
bool Vector::appendString(const char**, int) { return false; }
bool Vector::appendString(const QuorinString*, int) { return false; }
bool Vector::appendBinary(const unsigned char*, int) { return false; }

// Grows by resize when the run passes the end, then sets each element in turn. A one-element
// vector value repeats like a scalar. A failing set stops the loop and leaves the earlier elements
// written.
bool Vector::fill(INDEX start, int len, const ConstantSP& value, INDEX valueOffset) {
    if (value.isNull() || start < 0 || len < 0) return false;
    if (static_cast<long long>(start) + len > size() && !resize(start + len)) return false;
    const bool repeat = value->isScalar() || value->size() == 1;
    for (int i = 0; i < len; ++i) {
        if (!set(start + i, repeat ? (value->isScalar() ? value : value->get(0)) : value->get(valueOffset + i)))
            return false;
    }
    return true;
}

void Vector::reserve(INDEX) {}

bool Vector::remove(INDEX count) {
    if (count < 0) return false;
    return resize(count >= size() ? 0 : size() - count);
}

void Vector::clear() { resize(0); }

// By default there is no spare room, so capacity equals size.
INDEX Vector::getCapacity() const { return size(); }

bool Vector::hash(INDEX, int, uint64_t*) const { return false; }

// Compares element i with element j taken as a scalar.
int Vector::compare(INDEX i, INDEX j) const { return compare(i, get(j)); }

std::string Vector::getElementText(INDEX index) const {
    ConstantSP e = get(index);
    // A null element prints as the empty string.
    return e.isNull() ? std::string() : e->getString();
}

std::string Vector::getString() const {
    INDEX n = size();
    // A two-element pair prints as "a : b", without brackets.
    if (getForm() == DF_PAIR && n == 2) return getElementText(0) + " : " + getElementText(1);
    std::string s;
    // The reservation guesses four characters per element plus the brackets.
    s.reserve(static_cast<size_t>(n) * 4 + 2);
    s.push_back('[');
    for (INDEX i = 0; i < n; ++i) {
        if (i) s.push_back(',');
        s += getElementText(i);
    }
    s.push_back(']');
    return s;
}

namespace {

std::string elementScript(const ConstantSP& e, DATA_TYPE type) {
    // A null or a VOID scalar, and any element whose script is empty, is written as NULL.
    if (e.isNull() || (e->getType() == DT_VOID && e->isScalar())) return "NULL";
    // A UUID, an address or a 128-bit integer reads back from its text through the list's conversion.
    if ((type == DT_UUID || type == DT_IPADDR || type == DT_INT128) && e->isScalar())
        return Util::literalConstant(e->isNull() ? std::string() : e->getString());
    // A list of LONGs stays one however small its numbers.
    if (type == DT_LONG && e->isScalar() && !e->isNull()) return std::to_string(e->getLong()) + "l";
    std::string text = e->getScript();
    return text.empty() ? std::string("NULL") : text;
}

// The conversion a bracketed list needs to read back as a vector of this type.
const char* listConversion(DATA_TYPE type) {
    switch (type) {
        case DT_SYMBOL: return "symbol";
        case DT_UUID: return "uuid";
        case DT_IPADDR: return "ipaddr";
        case DT_INT128: return "int128";
        case DT_BLOB: return "blob";
        default: return nullptr;
    }
}

}  // namespace

std::string Vector::getScript() const {
    Util::checkValueNesting();
    const DATA_TYPE type = getType();
    const INDEX n = size();
    // A matrix is written column by column from its flat data; column c is `rows` elements from c
    // * rows. Example: in a 2x3 matrix, column 1 is elements 2 and 3.
    if (getForm() == DF_MATRIX) {
        auto* m = dynamic_cast<const Matrix*>(this);
        if (m == nullptr || m->getData().isNull()) return getString();
        if (m->columns() == 0) return getString();
        std::string s = "matrix(";
        for (INDEX c = 0; c < m->columns(); ++c) {
            ConstantSP column = m->getData()->getSubVector(c * m->rows(), m->rows());
            s += (c ? ", " : "") + (column.isNull() ? std::string("NULL") : column->getScript());
        }
        return s + ")";
    }
    if (getForm() == DF_PAIR && n == 2) return elementScript(get(0), type) + " : " + elementScript(get(1), type);
    // Array vectors fall back to their display text.
    if (type >= ARRAY_TYPE_BASE) return getString();
    const bool tuple = type == DT_ANY;
    // An empty vector is written as array(type, 0), since an empty bracket list carries no type.
    if (n == 0) return "array(" + Util::getDataTypeString(type) + ", 0)";
    std::string s = tuple ? "(" : "[";
    for (INDEX i = 0; i < n; ++i) {
        if (i) s += ",";
        ConstantSP e = get(i);
        // In an ANY vector each element is scripted by its own type.
        s += elementScript(e, Util::isAnyVectorType(type) && !e.isNull() ? e->getType() : type);
    }
    // One element in parentheses is that element, not a tuple of it.
    s += tuple ? (n == 1 ? ",)" : ")") : "]";
    if (const char* conversion = listConversion(type)) return std::string(conversion) + "(" + s + ")";
    return s;
}

ConstantSP Vector::getValue() const {
    ConstantSP copy = getSubVector(0, size());
    if (!copy.isNull()) copy->setForm(getForm());
    return copy;
}

// A scalar picks one element. A pair a:b gives the clamped range [a, b), a null end meaning the
// vector's own end; example: 2:NULL on 5 elements gives elements 2 to 4. A bool mask keeps
// positions where it is 1, up to size(). Any other index is read as positions and passed to
// gather.
ConstantSP Vector::get(const ConstantSP& index) const {
    if (index.isNull()) return ConstantSP();
    if (index->isScalar()) return get(index->getIndex());
    INDEX n = size();
    if (index->isPair()) {
        // start:end with a null end meaning the vector's own end.
        INDEX a = index->isNull(0) ? 0 : index->getIndex(0);
        INDEX b = index->isNull(1) ? n : index->getIndex(1);
        if (a < 0) a = 0;
        if (b > n) b = n;
        return getSubVector(a, b > a ? b - a : 0);
    }
    INDEX len = index->size();
    std::vector<INDEX> positions;
    if (index->getType() == DT_BOOL) {
        // A mask selects the positions where it is true.
        std::vector<char> mask(len);
        if (!index->getBool(0, len, mask.data())) return ConstantSP();
        for (INDEX i = 0; i < len && i < n; ++i)
            if (mask[i] == 1) positions.push_back(i);
    } else {
        positions.resize(len);
        if (len && !index->getIndex(0, len, positions.data())) return ConstantSP();
    }
    return gather(positions.data(), static_cast<int>(positions.size()));
}

// Positions outside the vector are skipped. A scalar value repeats, while a vector value must
// match the index length. Each position is written through fill, and the first failure stops the
// loop with earlier writes kept.
bool Vector::set(const ConstantSP& index, const ConstantSP& value) {
    if (index.isNull() || value.isNull()) return false;
    if (index->isScalar()) return set(index->getIndex(), value);
    INDEX len = index->size();
    std::vector<INDEX> positions(len);
    if (len && !index->getIndex(0, len, positions.data())) return false;
    const bool repeat = value->isScalar();
    if (!repeat && value->size() != len) return false;
    ConstantSP source = value;
    if (!repeat && getForm() == DF_VECTOR && value->getForm() == DF_VECTOR && getCategory() == TEMPORAL &&
        value->getCategory() == TEMPORAL && value->getType() != getType()) {
        // Other units converted whole first: a time this type refuses leaves the vector as it was.
        VectorSP converted = Util::createVector(getType(), 0, len, true, getExtraParam());
        if (converted.isNull() || !converted->append(value)) return false;
        source = converted;
    }
    INDEX n = size();
    for (INDEX i = 0; i < len; ++i) {
        INDEX k = positions[i];
        if (k < 0 || k >= n) continue;
        if (!fill(k, 1, source, repeat ? 0 : i)) return false;
    }
    return true;
}

// Writes element valueIndex of value at index; positions outside the vector fail.
bool Vector::set(INDEX index, const ConstantSP& value, INDEX valueIndex) {
    if (index < 0 || index >= size() || value.isNull()) return false;
    return fill(index, 1, value, valueIndex);
}

}  // namespace qrn
