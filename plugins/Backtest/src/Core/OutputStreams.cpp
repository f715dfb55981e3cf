/*
 * Builds output one field at a time. OTableStream keeps one growing column per schema field, and
 * ODictStream keeps one preset scalar per field inside a string-keyed dictionary. Each setValue
 * writes the field at the stream's cursor and moves the cursor on, so calls must follow the field
 * order; each returns the stream for chaining. getTable wraps the collected columns under the
 * schema's names.
 */
#include "OutputStreams.h"


#include <typeinfo>

#include "ContainerUtil.h"
#include "DecimalScalar.h"
#include "Dictionary.h"
#include "Exceptions.h"
#include "Table.h"
#include "Scalar.h"
#include "ScalarUtil.h"
#include "Vector.h"
#include "VectorUtil.h"

namespace qrn {

namespace {
std::string typeName(const std::type_info& info) {
    const char* name = info.name();
    // Drops a leading '*' that some implementations put in type names, so error messages stay
    // readable.
    return name[0] == '*' ? name + 1 : name;
}

template <class Expected>
Expected* castScalar(const ConstantSP& value) {
    auto* typed = dynamic_cast<Expected*>(value.get());
    if (!typed)
        throw RuntimeException("cast from type<" + typeName(typeid(Constant)) + "> to type<" + typeName(typeid(Expected)) +
                               "> is not allowed");
    return typed;
}
}  // namespace

OTableStream::OTableStream(const Schema& s) : schema(s) {
    for (const Field& f : schema.getFields()) {
        int scale = f.type == DT_DECIMAL128 ? decimal128::SCALE : 0;
        // Array fields become array vectors of ARRAY_TYPE_BASE plus the element type; decimal128
        // fields, scalar or array, use decimal128::SCALE.
        columns.push_back(f.isArray ? Util::createArrayVector(static_cast<DATA_TYPE>(ARRAY_TYPE_BASE + f.type), scale)
                                    : Util::createVector(f.type, 0, 0, true, scale));
    }
}

// at() throws once the cursor passes the last column, instead of writing past the end.
Vector* OTableStream::next() { return columns.at(cursor++).get(); }

OTableStream& OTableStream::setValue(int v) {
    next()->appendInt(&v, 1);
    return *this;
}

OTableStream& OTableStream::setValue(long long v) {
    next()->appendLong(&v, 1);
    return *this;
}

OTableStream& OTableStream::setValue(double v) {
    next()->appendDouble(&v, 1);
    return *this;
}

OTableStream& OTableStream::setValue(const std::string& v) {
    next()->appendString(&v, 1);
    return *this;
}

OTableStream& OTableStream::setValue(decimal128 v) {
    next()->append(ConstantSP(new Decimal128(decimal128::SCALE, v.raw)));
    return *this;
}

OTableStream& OTableStream::setNull() {
    // The field is read before next() moves the cursor, so the null has the type of the column it
    // lands in.
    const Field& f = schema.getFields().at(cursor);
    next()->append(Util::createNullConstant(f.type, f.type == DT_DECIMAL128 ? decimal128::SCALE : 0));
    return *this;
}

TableSP OTableStream::getTable() const {
    std::vector<ConstantSP> cols(columns.begin(), columns.end());
    return Util::createTable(schema.getNames(), cols);
}

ODictStream::ODictStream(const std::vector<Field>& f) : fields(f) {
    dict = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP(), true);
    for (const Field& field : fields) {
        ConstantSP value = Util::createConstant(field.type, decimal128::SCALE);
        // When the scaled form gives null, the constant is made again without a scale.
        if (value.isNull()) value = Util::createConstant(field.type);
        dict->set(new String(field.name), value);
        // setValue writes into these held members by cursor position, in field order.
        values.push_back(dict->getMember(field.name));
    }
}

ODictStream& ODictStream::setValue(const std::string& v) {
    ConstantSP& value = values.at(cursor++);
    // castScalar throws when the field's member is not a String, e.g. for a field declared with
    // another type.
    castScalar<String>(value)->setString(QuorinString(v));
    return *this;
}

ODictStream& ODictStream::setValue(decimal128 v) {
    ConstantSP& value = values.at(cursor++);
    castScalar<Decimal128>(value)->setDecimal128(0, decimal128::SCALE, v.raw);
    return *this;
}

}  // namespace qrn
