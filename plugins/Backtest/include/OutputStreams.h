// Writers of typed values into engine objects, field by field in a field
// list's order: OTableStream builds a result table row by row; ODictStream
// refills one dictionary of preallocated scalars for every answer (a caller
// keeping an earlier answer sees it change).
#pragma once

#include <string>
#include <vector>

#include "Decimal128.h"
#include "Schema.h"

namespace qrn {

class OTableStream {
public:
    explicit OTableStream(const Schema& schema);

    OTableStream& setValue(int v);
    OTableStream& setValue(long long v);
    OTableStream& setValue(double v);
    OTableStream& setValue(const std::string& v);
    OTableStream& setValue(decimal128 v);
    // The null of the column's type.
    OTableStream& setNull();
    void endRow() { cursor = 0; }
    // A table over the stream's own columns (no copy).
    TableSP getTable() const;
    size_t getCursor() const { return cursor; }

private:
    Vector* next();

    Schema schema;
    std::vector<VectorSP> columns;
    size_t cursor = 0;
};

class ODictStream {
public:
    explicit ODictStream(const std::vector<Field>& fields);

    void rewind() { cursor = 0; }
    ODictStream& setValue(const std::string& v);
    ODictStream& setValue(decimal128 v);
    const DictionarySP& getDict() const { return dict; }

private:
    std::vector<Field> fields;
    std::vector<ConstantSP> values;
    size_t cursor = 0;
    DictionarySP dict;
};

}  // namespace qrn
